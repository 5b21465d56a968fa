#include "ui/mainwindow.h"
#include "ui_mainwindow.h"

#include "android/androidmonitor.h"
#include "iphone/applelibrary.h"
#include "iphone/mobiledevice.h"
#include "store/datafolder.h"
#include "store/ios6messagedb.h"
#include "store/messagebox.h"
#include "store/msgutil.h"
#include "store/stylesheet.h"
#include "store/texts.h"
#include "ui/itemmodelsms.h"
#include "ui/updatecheck.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QTreeView>

#include <algorithm>

namespace {

int usbTipsDelay = 10000;

// The Date column shows the service icon and the date in the short format
// of the user's locale: it is made as wide as the widest of those dates
// (two-digit days and hours, every month's name) at the list's own font.
int dateColumnWidth(QTreeView *view)
{
    view->ensurePolished();
    const QFontMetrics metrics(view->font());
    const QLocale locale = QLocale::system();
    int text = 0;
    for (int month = 1; month <= 12; ++month) {
        for (int hour : {11, 23}) {
            const QDateTime when(QDate(2028, month, 28), QTime(hour, 58, 58));
            text = std::max(text,
                            metrics.horizontalAdvance(locale.toString(when, QLocale::ShortFormat)));
        }
    }
    // The view's indentation, the 18-pixel icon, the item's margins around
    // icon and text, and a little air.
    const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    return view->indentation() + 18 + text + 4 * margin + 8;
}

// The subfolders of a folder: directories only, without "." and "..".
QStringList subfolders(const QDir &dir)
{
    return dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
}

// A local database: the program's own archive, upgraded to the columns it
// writes when first opened.
QSharedPointer<AbsIOSMessageDb> storeFolderDb(const QString &path)
{
    auto *db = new IOS6MessageDb(QDir(path), QString(), true);
    // A folder removed meanwhile is a database gone, not one to make anew.
    db->setStoreFolderMustExist(true);
    return QSharedPointer<AbsIOSMessageDb>(db);
}

// A saved copy of a phone's database is shown as it is: any write into it
// could reuse the free pages where "Recover Deleted Messages" finds deleted
// messages. The jobs that change it open it themselves.
QSharedPointer<AbsIOSMessageDb> savedCopyDb(const QString &path)
{
    return AbsIOSMessageDb::phoneCopyReader(QDir(path), QString());
}

} // namespace

bool MainWindow::focusNextPrevChild(bool next)
{
    // The window's own chain cannot give this order at its ends: each pane
    // stands in it ahead of its search field and hands the focus to its
    // view, so that Tab from the last control would come round to the
    // first view, not to the first field; and the conversation view's
    // inner widget is made after the chain was set.
    QWidget *focus = QApplication::focusWidget();
    qsizetype at = -1;
    for (qsizetype i = 0; focus && i < tabCycle.size() && at < 0; ++i)
        if (tabCycle.at(i) == focus || tabCycle.at(i)->isAncestorOf(focus))
            at = i;
    if (at < 0)
        return QMainWindow::focusNextPrevChild(next);
    const qsizetype n = tabCycle.size();
    for (qsizetype step = 1; step < n; ++step) {
        QWidget *w = tabCycle.at((at + (next ? step : n - step)) % n);
        QWidget *takes = w;
        while (takes->focusProxy())
            takes = takes->focusProxy();
        if (w->isVisible() && w->isEnabled() && takes->isEnabled()
            && (takes->focusPolicy() & Qt::TabFocus)) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    }
    return true;
}

void MainWindow::setUsbTipsDelayMs(int ms)
{
    usbTipsDelay = ms;
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui::MainWindow)
    , bubbleMgr(this)
{
    ui->setupUi(this);
    setStyleSheet(appStyleSheet());
    ui->lbSMSCount->setFixedHeight(24);
    ui->lbConversation->setFixedHeight(36);
    // The panes take the wheel's focus; what they show is their view: the
    // view receives it, and Tab passes over the pane instead of stopping on
    // a widget that shows no focus.
    ui->widget_5->setFocusProxy(ui->treeViewDS);
    ui->widget->setFocusProxy(ui->treeViewSMS);
    ui->widget_2->setFocusProxy(ui->webViewSMS);
    // A proxy joins the focus chain right after its pane, ahead of the
    // pane's search field: put the controls back in the order they are seen.
    tabCycle = {ui->txtHandleKeyword, ui->btnSearchHandle, ui->treeViewDS, ui->txtSMSKeyword,
                ui->btnSearchSMS,     ui->treeViewSMS,     ui->webViewSMS};
    for (qsizetype i = 1; i < tabCycle.size(); ++i)
        QWidget::setTabOrder(tabCycle.at(i - 1), tabCycle.at(i));

    connect(ui->treeViewDS, &MyTreeView::onSelectionChanged, this, &MainWindow::onMainTreeSelected);
    connect(ui->treeViewDS, &MyTreeView::createContextMenu, this, &MainWindow::onMainTreeContextMenu);
    connect(ui->treeViewSMS, &MyTreeView::onSelectionChanged, this, &MainWindow::onSMSItemSelected);
    connect(ui->treeViewSMS, &MyTreeView::createContextMenu, this, &MainWindow::onSMSContextMenu);
    connect(ui->btnSearchHandle, &QToolButton::pressed, this, &MainWindow::searchCotnact);
    connect(ui->txtHandleKeyword, &QLineEdit::returnPressed, this, &MainWindow::searchCotnact);
    connect(ui->btnSearchSMS, &QToolButton::pressed, this, &MainWindow::searchMessages);
    connect(ui->txtSMSKeyword, &QLineEdit::returnPressed, this, &MainWindow::searchMessages);

    ui->splitter->setSizes({200, 450, 350});

    // Attaching a model announces an empty selection: nothing to show yet,
    // and the slots' objects do not all exist.
    treeModel = new ItemModelMain(this);
    {
        const QSignalBlocker blocker(ui->treeViewDS);
        ui->treeViewDS->setModel(treeModel);
    }
    ui->treeViewDS->expandAll();

    smsModel = new ItemModelSms(this);
    {
        const QSignalBlocker blocker(ui->treeViewSMS);
        ui->treeViewSMS->setModel(smsModel);
    }
    ui->treeViewSMS->setSortingEnabled(true);
    QHeaderView *header = ui->treeViewSMS->header();
    header->setSectionsMovable(false);
    header->setSortIndicator(0, Qt::AscendingOrder);
    connect(header, &QHeaderView::sortIndicatorChanged, this,
            &MainWindow::onSMSSortIndicatorChanged);
    header->resizeSection(0, dateColumnWidth(ui->treeViewSMS));
    header->resizeSection(1, 50);
    header->resizeSection(2, 120);

    bubbleMgr.setWebView(ui->webViewSMS);

    createMenus();
    setWindowTitle(productName());

    advLinkLabel = new QLabel(ui->statusBar);
    advLinkLabel->setObjectName(QStringLiteral("advLinkLabel"));
    advLinkLabel->setOpenExternalLinks(true);
    ui->statusBar->setStyleSheet(QStringLiteral("QStatusBar::item{border: 0px}"));
    ui->statusBar->addWidget(advLinkLabel, 0);
    advLinkLabel->setTextFormat(Qt::RichText);
    showSavedAdvLink();

    if (mobiledevice_frameworks_loaded()) {
        try {
            mobiledevice_set_target(&deviceNotifyTarget, this, "iosDeviceConnected",
                                    "iosDeviceDisconnected");
            mobiledevice_subscribe(&deviceNotifyTarget);
        } catch (const std::exception &e) {
            qWarning().noquote() << QStringLiteral("MainWindow, iPhone notifications: %1")
                                            .arg(QString::fromUtf8(e.what()));
            showError(boxTextOf(e));
        }
    }

    registerAdbDeviceMetaType();
    androidMonitor = new AndroidMonitor(this);
    connect(androidMonitor, &AndroidMonitor::deviceConnected, this,
            &MainWindow::androidDeviceConnected);
    connect(androidMonitor, &AndroidMonitor::deviceDisconnected, this,
            &MainWindow::androidDeviceDisconnected);
    androidMonitor->start();

    if (usbTipsDelay >= 0)
        QTimer::singleShot(usbTipsDelay, this, &MainWindow::androidUsbTips);

    addLocalDatabases();
    sendStartupRequests();
    addSavedDevices();
}

MainWindow::~MainWindow()
{
    // Notifications that arrive from now on find no receiver.
    if (deviceNotifyTarget.receiver == this)
        mobiledevice_set_target(&deviceNotifyTarget, nullptr, nullptr, nullptr);
    // Replies still on their way must not reach a window being taken apart.
    abandonServiceRequests();
    // The panes hold pointers into the tree's data sets: empty them before
    // the tree goes.
    bubbleMgr.showBubble({});
    smsModel->clear();
    delete ui;
    ui = nullptr;
    delete androidMonitor;
    androidMonitor = nullptr;
}

void MainWindow::addLocalDatabases()
{
    const QDir root = localDatabasesFolder();
    for (const QString &name : subfolders(root)) {
        // Nothing is read now: the database opens when its node is chosen.
        treeModel->addLocalDbNode(storeFolderDb(root.absoluteFilePath(name)), name);
    }
    ui->treeViewDS->expand(treeModel->indexForNode(treeModel->localDbRoot));
}

void MainWindow::addSavedDevices()
{
    auto readChats = [this](_AbsDBItemNode *node, const QString &folder) {
        // A folder without a database has nothing to show (and a copy is
        // read as it is: no database is made in it).
        if (!QFileInfo::exists(QDir(folder).absoluteFilePath(
                    QStringLiteral("file-relay/var/mobile/Library/SMS/sms.db"))))
            return;
        readSourceNode(node, SourceRead::Chats); // tells of a failure itself
    };

    const QDir iosRoot(dataFolder().absoluteFilePath(QStringLiteral("virtual_ios")));
    if (iosRoot.exists()) {
        for (const QString &name : subfolders(iosRoot)) {
            IOSDevice device;
            device.DeviceName = name;
            device.UniqueDeviceID = iosRoot.absoluteFilePath(name);
            readChats(treeModel->addIOSDeviceNode(savedCopyDb(device.UniqueDeviceID), device),
                      device.UniqueDeviceID);
        }
    }

    const QDir androidRoot(dataFolder().absoluteFilePath(QStringLiteral("virtual_android")));
    if (androidRoot.exists()) {
        for (const QString &name : subfolders(androidRoot)) {
            AndroidDevice device;
            device.model = name;
            device.uid = androidRoot.absoluteFilePath(name);
            readChats(treeModel->addAndroidDeviceNode(savedCopyDb(device.uid), device), device.uid);
        }
    }
}

AbsTreeItemModel::_ItemNode *MainWindow::currentNode() const
{
    return AbsTreeItemModel::nodeOf(ui->treeViewDS->currentIndex());
}

_AbsDBItemNode *MainWindow::currentSourceNode() const
{
    return ItemModelMain::sourceNodeOf(currentNode());
}

TreeNodeRef MainWindow::nodeRef(AbsTreeItemModel::_ItemNode *node) const
{
    return TreeNodeRef(treeModel, node);
}

MsgMessageList MainWindow::collectNodeMessages()
{
    // A source node itself, not one of its conversations.
    AbsTreeItemModel::_ItemNode *node = currentNode();
    _AbsDBItemNode *src = ItemModelMain::sourceNodeOf(node);
    if (!src || src != node)
        return {};
    // The panes show this whole source: its records were read when it was
    // chosen, and the window keeps them in step with what it writes (a
    // deletion prunes them, an import reads the new rows in). Reading the
    // database again would only find the same records, so the list shown
    // is taken as it is.
    const _MsgDataSet *set = src->dataSet.data();
    if (set && !src->readFailed && m_shownRecords.data() == set && !currentChat
        && smsModel->messages().size() == set->messages.size())
        return set->messages.values();
    // Whole or nothing: a read that fails leaves no part behind to act on.
    if (!readSourceNode(src, SourceRead::Messages))
        return {};
    return src->dataSet.data()->messages.values();
}

MsgMessageList MainWindow::collectSelectedMessages() const
{
    MsgMessageList list;
    QItemSelectionModel *sel = ui->treeViewSMS->selectionModel();
    if (!sel)
        return list;
    const QModelIndexList rows = sel->selectedRows(0);
    for (const QModelIndex &index : rows) {
        if (_MsgMessage *m = smsModel->messageAt(index))
            list.append(m);
    }
    return list;
}

MsgMessageList MainWindow::shownMessages() const
{
    return smsModel->messages();
}

void MainWindow::selectTreeNode(AbsTreeItemModel::_ItemNode *node)
{
    const QModelIndex index = treeModel->indexForNode(node);
    if (!index.isValid())
        return;
    ui->treeViewDS->expand(index);
    // The node may be gone (or rows above it) by the time the call arrives.
    const QPersistentModelIndex target(index);
    const TreeNodeRef ref = nodeRef(node);
    QMetaObject::invokeMethod(
            this,
            [this, target, ref] {
                if (!ui || !target.isValid() || !ref.resolve())
                    return;
                ui->treeViewDS->setCurrentIndex(target);
            },
            Qt::QueuedConnection);
}

QString MainWindow::chatLabelText(const _MsgChat *chat)
{
    if (!chat)
        return QStringLiteral("All");
    const QString name = chatDisplayName(*chat, false);
    // Names in right-to-left scripts come as isolates, so that the label
    // (which takes its direction from its text) keeps numbers and commas in
    // order; the cut counts only what is seen, and closes an isolate it
    // leaves open.
    const QString shown = chatDisplayName(*chat, false, NameLayout::IsolateRightToLeft);
    if (name.size() <= 25)
        return shown;
    if (shown.size() == name.size())
        return name.left(25) + QStringLiteral("...");
    const QChar isolate(0x2068);
    const QChar isolateEnd(0x2069);
    QString cut;
    qsizetype seen = 0;
    bool open = false;
    for (const QChar ch : shown) {
        if (ch == isolate || ch == isolateEnd) {
            open = ch == isolate;
            cut.append(ch);
            continue;
        }
        if (seen == 25)
            break;
        cut.append(ch);
        ++seen;
    }
    if (open)
        cut.append(isolateEnd);
    return cut + QStringLiteral("...");
}

void MainWindow::showNodeMessages(const MsgMessageList &messages, _MsgChat *chat)
{
    // Which set the panes show is told by the records, not by the current
    // node: a selection that shows nothing new, or fails, keeps the panes
    // as they were while another node becomes current.
    _AbsDBItemNode *src = sourceOfRecords(messages);
    const MsgDataSet records = src ? src->dataSet : MsgDataSet();
    // Another conversation or source starts at the top of the list.
    const bool another = chat != currentChat || records.data() != m_shownRecords.data();
    currentChat = chat;
    m_shownRecords = records;

    MsgMessageList sorted = messages;
    if (ui->treeViewSMS->header()->sortIndicatorOrder() == Qt::DescendingOrder)
        sortMessagesNewestFirst(sorted);
    else
        sortMessages(sorted);

    smsModel->setMessages(sorted);
    if (another)
        ui->treeViewSMS->scrollToTop();
    bubbleMgr.showBubble(sorted);
    ui->lbSMSCount->setText(ids("Messages: %1").arg(sorted.size()));
    // The header names the conversation the bubbles show: over an empty
    // pane it names nothing.
    ui->lbChatName->setText(sorted.isEmpty() ? QString() : chatLabelText(chat));
}

void MainWindow::clearMessageView()
{
    currentChat = nullptr;
    smsModel->setMessages({});
    bubbleMgr.showBubble({});
    ui->lbSMSCount->setText(ids("Messages: 0"));
    ui->lbChatName->setText(QString());
    // Let go of the records only once nothing shows them.
    m_shownRecords = MsgDataSet();
}

void MainWindow::removeSourceNode(_AbsDBItemNode *node)
{
    if (!node)
        return;
    // Records of no known source are let go of too: they may be this one's.
    const bool showsIt = showsRecordsOf(node)
            || (m_shownRecords.isNull() && !smsModel->messages().isEmpty());
    // When the node or one of its conversations is current, the tree would
    // make a neighbour current in its place, shown with its commands on: a
    // second Delete meant for this node would hit that one. Nothing is
    // current afterwards until the user picks a node.
    if (ItemModelMain::sourceNodeOf(currentNode()) == node)
        clearTreeSelection();
    else if (showsIt)
        clearMessageView();
    treeModel->removeNode(node);
    updateActions();
}

_AbsDBItemNode *MainWindow::sourceWhoseSet(
        const std::function<bool(const _MsgDataSet &)> &holds) const
{
    for (const AbsTreeItemModel::_ItemNode *root :
         {static_cast<AbsTreeItemModel::_ItemNode *>(treeModel->devicesRoot),
          static_cast<AbsTreeItemModel::_ItemNode *>(treeModel->localDbRoot)}) {
        for (AbsTreeItemModel::_ItemNode *n : root->children) {
            _AbsDBItemNode *src = ItemModelMain::sourceNodeOf(n);
            if (src && src->dataSet.data() && holds(*src->dataSet.data()))
                return src;
        }
    }
    return nullptr;
}

_AbsDBItemNode *MainWindow::sourceOfRecords(const MsgMessageList &list) const
{
    const auto first = std::find_if(list.begin(), list.end(),
                                    [](const _MsgMessage *m) { return m != nullptr; });
    if (first == list.end())
        return nullptr;
    const _MsgMessage *m = *first;
    return sourceWhoseSet([m](const _MsgDataSet &set) { return set.messages.value(m->ROWID) == m; });
}

_AbsDBItemNode *MainWindow::shownSource() const
{
    if (m_shownRecords.isNull())
        return nullptr;
    const _MsgDataSet *shown = m_shownRecords.data();
    return sourceWhoseSet([shown](const _MsgDataSet &set) { return &set == shown; });
}

MsgDataSet MainWindow::holdRecords(const MsgMessageList &list) const
{
    if (_AbsDBItemNode *src = sourceOfRecords(list))
        return src->dataSet;
    return m_shownRecords;
}

bool MainWindow::showsRecordsOf(const _AbsDBItemNode *node) const
{
    return node && !m_shownRecords.isNull() && m_shownRecords.data() == node->dataSet.data();
}
