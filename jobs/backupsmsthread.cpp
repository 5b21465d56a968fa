#include "jobs/backupsmsthread.h"

#include "jobs/newstoreguard.h"
#include "store/jobstop.h"
#include "store/messagebox.h"
#include "store/msgutil.h"
#include "store/progressform.h"
#include "store/swapjournal.h"
#include "store/texts.h"

namespace {
// Thrown inside run when the dialog has ended; run catches it.
constexpr int kCancelled = 1;

QString lockLostText(const QString &store)
{
    return QStringLiteral("Nothing was written into %1: its lock file was removed while this "
                          "job held it, so another writer may be at work in it. Try again.")
            .arg(QDir::toNativeSeparators(store));
}
} // namespace

BackupSMSThread::BackupSMSThread(const MsgMessageList &messages, const QDir &folder,
                                 const QString &mcc, ProgressForm *form, QObject *parent)
    : QThread(parent)
    , m_messages(messages)
    , m_form(form)
    , m_writer(folder, mcc)
    , m_folder(folder)
{
    sortMessages(m_messages);
}

BackupSMSThread::~BackupSMSThread() = default;

void BackupSMSThread::setExistingStore(bool existing)
{
    m_writer.database().setStoreFolderMustExist(existing);
}

void BackupSMSThread::run()
{
    // The copy of one large attachment file sees Cancel too, between its
    // chunks (the writer throws kJobStopped, caught below as Cancel).
    const JobStopScope stopScope(m_form->failed);
    const QString status = ids("IDS_BACKING_UP_SMS");
    // Another backup into the same database (another window, another copy
    // of the program) goes first; Cancel still ends the wait.
    NewStoreGuard::Wait wait;
    wait.stop = [this] { return bool(m_form->failed); };
    wait.waiting = [this, &status] {
        m_form->postUpdateProgress(status, 0, ids("Waiting for another backup to finish..."));
    };
    NewStoreGuard guard(m_folder.absolutePath(), m_writer.database().smsDbPath(), wait);
    if (!guard.locked()) {
        // No lock can be made: nothing is written, and the user is told.
        if (guard.failed())
            m_form->postErrorOccurred(escapeForBox(guard.errorString()));
        return; // otherwise cancelled while waiting: nothing was written
    }
    const int total = int(m_messages.size());
    int count = 0;
    try {
        m_form->postUpdateProgress(status, 0, QString());
        killPoint("store-opening");
        m_writer.begin();
        for (_MsgMessage *m : std::as_const(m_messages)) {
            if (m_form->failed)
                throw kCancelled;
            ++count;
            m_form->postUpdateProgress(status, int(double(count) / total * 100.0),
                                       ids("SMS: %1/%2").arg(count).arg(total));
            m_writer.write(m);
            if (itemHook)
                itemHook(count);
        }
        // The commit: a Cancel that came first keeps nothing, one that comes
        // during it is refused.
        if (!m_form->beginCommit())
            throw kCancelled;
        if (!guard.stillHeld())
            throw std::runtime_error(lockLostText(m_folder.absolutePath()).toStdString());
        m_writer.end();
        m_counts = m_writer.counts();
    } catch (int) {
        m_counts = m_writer.counts();
        m_writer.abort();
        guard.undo();
        return;
    } catch (const std::exception &e) {
        m_counts = m_writer.counts();
        m_writer.abort();
        guard.undo();
        m_form->postErrorOccurred(boxTextOf(e));
        return;
    }
    // Only what the database holds now counts as backed up: a message the
    // writer could not store (a recovered one whose number is unknown, one
    // of no conversation) is named apart, not reported as copied.
    const int notStored = m_counts.skipped;
    QString text = ids("IDS_SUC_BACKUP_%1_SMS").arg(count - notStored);
    if (notStored > 0)
        text += QLatin1String("<br/>") + ids("IDS_BACKUP_NOT_STORED_%1").arg(notStored);
    if (m_counts.filesNotCopied > 0)
        text += QLatin1String("<br/>")
                + ids("IDS_ATTACHMENTS_NOT_COPIED_%1").arg(m_counts.filesNotCopied);
    m_form->postSucceed(text);
}
