#include "recovery/setmsgnumdialog.h"

#include "store/messagebox.h"
#include "store/messagerecycledb.h"
#include "store/progressform.h"
#include "store/stylesheet.h"
#include "ui_setmsgnumdialog.h"

#include <QElapsedTimer>
#include <QThread>

#include <sqlite3.h>

#include <algorithm>
#include <exception>

namespace {

// How long one try at the commit waits for readers on other connections
// before the job looks at Cancel again.
constexpr int kCommitTryMs = 250;

void rollBack(MessageRecycleDb &recycle) noexcept
{
    try {
        recycle.endTransaction(false);
    } catch (...) {
        // The connection discards an unfinished transaction when it closes.
    }
}

bool isBusy(const std::exception &e)
{
    const auto *db = dynamic_cast<const Sqlite3Exception *>(&e);
    return db && ((db->code() & 0xff) == SQLITE_BUSY || (db->code() & 0xff) == SQLITE_LOCKED);
}

// The write of the number, on a worker under a progress dialog: another
// window or copy of the program may read recycle.db for a long time, and
// the commit waits for it while the window goes on answering and Cancel
// stays open. Cancelled or refused, the transaction is rolled back: every
// message gets the number or none does.
class SetMsgNumThread : public QThread
{
public:
    SetMsgNumThread(MessageRecycleDb *recycle, QList<_MsgMessage> messages, QString number,
                    ProgressForm *form, std::function<void()> commitRefusedHook)
        : m_recycle(recycle)
        , m_messages(std::move(messages))
        , m_number(std::move(number))
        , m_form(form)
        , m_commitRefusedHook(std::move(commitRefusedHook))
    { }

protected:
    void run() override
    {
        MessageRecycleDb &recycle = *m_recycle;
        m_form->postUpdateProgress(QString(), 0, QString());
        try {
            recycle.beginTransaction();
            // Messages another window or copy of the program removed from
            // recycle.db since they were shown are not there to take it.
            qsizetype assigned = 0;
            for (const _MsgMessage &message : std::as_const(m_messages)) {
                if (m_form->failed) {
                    rollBack(recycle);
                    return;
                }
                if (recycle.setRecycledMessageChat(message, m_number, m_number))
                    ++assigned;
            }
            if (assigned == 0 && !m_messages.isEmpty()) {
                rollBack(recycle);
                m_form->postErrorOccurred(SetMsgNumDialog::tr("IDS_ASSIGN_NUMBER_NONE_LEFT"));
                return;
            }
            m_assigned = assigned;
            m_form->postUpdateProgress(QString(), 100, QString());
            // Readers on other connections hold the file until they are done:
            // the commit is tried again and again, Cancel heard between tries,
            // until the patience of a job's commit is spent.
            QElapsedTimer waited;
            waited.start();
            const qint64 patience = Sqlite3DB::commitPatienceMs();
            for (;;) {
                if (m_form->failed) {
                    rollBack(recycle);
                    return;
                }
                if (recycle.tryCommitTransaction(kCommitTryMs))
                    break;
                if (m_commitRefusedHook)
                    m_commitRefusedHook();
                if (waited.elapsed() >= patience) {
                    rollBack(recycle);
                    m_form->postErrorOccurred(SetMsgNumDialog::tr("IDS_ASSIGN_NUMBER_DB_IN_USE"));
                    return;
                }
                m_form->postUpdateProgress(SetMsgNumDialog::tr("IDS_ASSIGN_NUMBER_WAITING"), -1,
                                           SetMsgNumDialog::tr("IDS_ASSIGN_NUMBER_WAITED_%1")
                                                   .arg(waited.elapsed() / 1000));
            }
        } catch (const std::exception &e) {
            rollBack(recycle);
            m_form->postErrorOccurred(isBusy(e) ? SetMsgNumDialog::tr("IDS_ASSIGN_NUMBER_DB_IN_USE")
                                                : boxTextOf(e));
            return;
        }
        // What was left out is named.
        m_form->postSucceed(m_assigned == m_messages.size()
                                    ? QString()
                                    : SetMsgNumDialog::tr("IDS_ASSIGN_NUMBER_%1_OF_%2")
                                              .arg(m_assigned)
                                              .arg(m_messages.size()));
    }

private:
    qsizetype m_assigned = 0;
    MessageRecycleDb *m_recycle;
    QList<_MsgMessage> m_messages;
    QString m_number;
    ProgressForm *m_form;
    std::function<void()> m_commitRefusedHook;
};

} // namespace

bool handleItemLessThan(const HandleItem &a, const HandleItem &b)
{
    if (a.checked != b.checked)
        return a.checked;
    return QString::compare(a.handle.id, b.handle.id, Qt::CaseSensitive) < 0;
}

SetMsgNumDialog::SetMsgNumDialog(const MsgMessageList &messages,
                                 const QList<_MsgHandle *> &handles, MessageRecycleDb *recycle,
                                 QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::SetMsgNumDialog)
    , m_movable(this)
    , m_messages(messages)
    , m_handles(handles)
    , m_recycle(recycle)
{
    registerRecordMetaTypes();
    ui->setupUi(this);
    QMetaObject::connectSlotsByName(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(appStyleSheet());
    connect(ui->ltHandle, &QListWidget::itemSelectionChanged, this,
            &SetMsgNumDialog::selectHandleList);
    connect(ui->txtNumber, &QLineEdit::textChanged, this, &SetMsgNumDialog::numberInputChanged);

    if (m_recycle) {
        try {
            const QList<_MsgHandle> salvaged = m_recycle->loadRecycledHandles();
            for (const _MsgHandle &h : salvaged)
                m_items.append(HandleItem{true, h});
        } catch (const std::exception &e) {
            showError(boxTextOf(e));
        }
    }
    for (const _MsgHandle *h : std::as_const(m_handles)) {
        // Conversations of unknown number have handles of their own below
        // this bound: they are no number to give.
        if (h && h->ROWID > -kUnknownChatBase)
            m_items.append(HandleItem{false, *h});
    }
    std::stable_sort(m_items.begin(), m_items.end(), handleItemLessThan);
    for (const HandleItem &item : std::as_const(m_items))
        addHandleItem(item);
}

SetMsgNumDialog::~SetMsgNumDialog()
{
    delete ui;
}

void SetMsgNumDialog::addHandleItem(const HandleItem &item)
{
    const _MsgHandle &h = item.handle;
    QString text = h.contactName.isEmpty() ? h.id
                                           : QStringLiteral("%1 (%2)").arg(h.contactName, h.id);
    if (!h.service.isEmpty())
        text += QStringLiteral(" - ") + h.service;
    auto *row = new QListWidgetItem(text, ui->ltHandle);
    if (item.checked)
        row->setForeground(QColor(255, 0, 0));
    row->setData(Qt::UserRole, QVariant::fromValue(item));
}

void SetMsgNumDialog::selectHandleList()
{
    QListWidgetItem *row = ui->ltHandle->currentItem();
    if (!row)
        return;
    const HandleItem item = row->data(Qt::UserRole).value<HandleItem>();
    ui->txtNumber->setText(item.handle.id);
}

void SetMsgNumDialog::numberInputChanged(const QString &text)
{
    // Rebuilding the list must not feed back into the number field.
    const QSignalBlocker block(ui->ltHandle);
    ui->ltHandle->clear();
    for (const HandleItem &item : std::as_const(m_items)) {
        if (item.handle.id.contains(text, Qt::CaseInsensitive)
            || item.handle.contactName.contains(text, Qt::CaseInsensitive))
            addHandleItem(item);
    }
}

void SetMsgNumDialog::accept()
{
    const QString number = ui->txtNumber->text().trimmed();
    if (number.isEmpty()) {
        showWarning(tr("IDS_EMPATY_PHONE_NUMNBER_PLEASE_INPUT"));
        return;
    }
    if (!askQuestion(tr("IDS_CONFIRM_SET_UNKNOWN_MSG_NUMBER_AS_%1").arg(escapeForBox(number))))
        return;
    if (!m_recycle) {
        showError(QStringLiteral("no recycle database"));
        return;
    }
    // The job works on copies: the records stay the caller's.
    QList<_MsgMessage> messages;
    for (const _MsgMessage *message : std::as_const(m_messages))
        if (message)
            messages.append(*message);
    ProgressForm form(tr("IDS_ASSIGNING_NUMBER"), this);
    SetMsgNumThread job(m_recycle, std::move(messages), number, &form, commitRefusedHook);
    if (!form.runJob(&job)) {
        // A refusal or failure had its box from the progress dialog; a
        // Cancel is told here. Either way nothing was written.
        if (form.cancelPressed())
            showInfo(tr("IDS_ASSIGN_NUMBER_CANCELLED"));
        return;
    }
    QDialog::accept();
}
