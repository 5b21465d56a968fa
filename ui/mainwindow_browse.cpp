// Browsing: what selecting a tree node or a list row shows, sorting and
// searching the list, and the commands on the data folder.
#include "ui/mainwindow.h"
#include "ui_mainwindow.h"

#include "android/androidmonitor.h"
#include "iphone/iosmobilebackup.h"
#include "store/datafolder.h"
#include "store/ios5messagedb.h"
#include "store/ios6messagedb.h"
#include "store/messagebox.h"
#include "store/msgutil.h"
#include "store/sqlite3db.h"
#include "store/texts.h"
#include "ui/itemmodelsms.h"
#include "ui/updatecheck.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>

namespace {

// " <a href=...>How to</a>?" for a page of the web site; nothing without one.
QString howToLink(const QString &path)
{
    const QUrl page = webSitePage(path);
    if (page.isEmpty())
        return {};
    return QStringLiteral(" <a href=\"%1\">How to</a>?")
            .arg(QString::fromUtf8(page.toEncoded()).toHtmlEscaped());
}

} // namespace

void MainWindow::onMainTreeSelected(const QItemSelection &selected, const QItemSelection &)
{
    // The panes show what the current node holds, or nothing: rows left
    // from another node would be taken for this one's by every command.
    updateActions();
    if (selected.isEmpty() || selected.first().indexes().isEmpty()) {
        clearMessageView();
        return;
    }
    AbsTreeItemModel::_ItemNode *node = AbsTreeItemModel::nodeOf(selected.first().indexes().first());
    if (!node) {
        clearMessageView();
        return;
    }
    // A local database whose folder went meanwhile (it or one of its
    // conversations chosen) is no longer offered, read before or not.
    if (forgetGoneDatabase(ItemModelMain::sourceNodeOf(node)))
        return;
    // A read that fails has emptied the panes, dropped what it read and
    // told the user (readSourceNode); the node offers nothing then.
    switch (node->kind) {
    case kNodeIOSDevice:
    case kNodeAndroidDevice: {
        auto *src = static_cast<_AbsDBItemNode *>(node);
        if (!readSourceNode(src, SourceRead::Messages))
            return;
        showNodeMessages(src->dataSet.data()->messages.values(), nullptr);
        break;
    }
    case kNodeLocalDb: {
        auto *src = static_cast<_AbsDBItemNode *>(node);
        if (!src->children.isEmpty()) {
            // Read before, and not again.
            showNodeMessages(src->dataSet.data()->messages.values(), nullptr);
            break;
        }
        if (!readSourceNode(src, SourceRead::Chats))
            return;
        const QPersistentModelIndex index(treeModel->indexForNode(src));
        QMetaObject::invokeMethod(
                this,
                [this, index] {
                    if (ui && index.isValid())
                        ui->treeViewDS->expand(index);
                },
                Qt::QueuedConnection);
        if (src->children.isEmpty()) {
            // A database without conversations shows nothing.
            clearMessageView();
            break;
        }
        if (!readSourceNode(src, SourceRead::Messages))
            return;
        showNodeMessages(src->dataSet.data()->messages.values(), nullptr);
        break;
    }
    case kNodeChatSession: {
        // A conversation shows its messages once its source's are read:
        // before that (a saved copy or a phone of which only the
        // conversations were read) it would show none, and offer commands
        // on none. A read that fails takes the node away.
        _AbsDBItemNode *src = ItemModelMain::sourceNodeOf(node);
        if (!sourceMessagesRead(src)) {
            const TreeNodeRef ref = nodeRef(node);
            if (!readSourceNode(src, SourceRead::Messages))
                return;
            if (ref.resolve() != node)
                return;
            updateActions();
        }
        auto *chat = static_cast<_ChatSessionItemNode *>(node);
        if (chat->chats.isEmpty()) {
            clearMessageView();
            break;
        }
        showNodeMessages(chat->messages(), chat->chats.first());
        break;
    }
    default:
        clearMessageView();
        break;
    }
}

bool MainWindow::forgetGoneDatabase(_AbsDBItemNode *node)
{
    if (!node || node->kind != kNodeLocalDb)
        return false;
    const QString folder = ItemModelMain::storeFolderOf(node);
    if (folder.isEmpty() || QFileInfo(folder).isDir())
        return false;
    const QString name = node->text;
    node->db->close();
    removeSourceNode(node);
    updateActions();
    showWarning(ids("IDS_LOCALDB_GONE_%1_%2")
                        .arg(escapeForBox(name), escapeForBox(QDir::toNativeSeparators(folder))));
    return true;
}

void MainWindow::dropSourceRecords(_AbsDBItemNode *node)
{
    {
        // Removing the conversation nodes may move the current index: what
        // that would show is what is being dropped.
        const QSignalBlocker blocker(ui->treeViewDS);
        if (showsRecordsOf(node) || ItemModelMain::sourceNodeOf(currentNode()) == node)
            clearMessageView();
        treeModel->removeChildren(node);
    }
    // Holders of the old set (a command's dialog) keep it alive.
    node->dataSet.reset();
    node->readFailed = true;
}

bool MainWindow::sourceMessagesRead(const _AbsDBItemNode *node)
{
    return node && !node->readFailed && node->dataSet.data()
            && node->dataSet.data()->allMessagesRead;
}

qsizetype MainWindow::liveMessagesRead(const _AbsDBItemNode *node)
{
    const _MsgDataSet *set = node->dataSet.data();
    if (!set)
        return 0;
    // Salvaged messages come from recycle.db, not from the damaged file.
    return std::count_if(set->messages.cbegin(), set->messages.cend(),
                         [](const _MsgMessage *m) { return m && m->ROWID > 0; });
}

bool MainWindow::readSourceNode(_AbsDBItemNode *node, SourceRead what)
{
    if (!node || forgetGoneDatabase(node))
        return false;
    const bool wasFailed = node->readFailed;
    try {
        // The conversations first when the node has none (its first read,
        // or one after a failure dropped them).
        if (what == SourceRead::Chats || node->readFailed || node->children.isEmpty())
            loadSourceChats(node);
        if (what == SourceRead::Messages)
            node->db->messages(node->dataSet, 0);
    } catch (const std::exception &e) {
        QString text = boxTextOf(e);
        // The folder may have gone while it was read.
        if (forgetGoneDatabase(node))
            return false;
        if (const auto *db = dynamic_cast<const Sqlite3Exception *>(&e);
            db && (db->code() & 0xff) == SQLITE_CORRUPT) {
            // Damage: which source, and how much of it could be read.
            text = ids("IDS_SOURCE_DAMAGED_%1_%2_%3")
                           .arg(escapeForBox(node->text),
                                escapeForBox(QDir::toNativeSeparators(db->file())),
                                QString::number(liveMessagesRead(node)));
        }
        // The readers fill the set as they go: what a failed read put there
        // is no whole, and nothing may take it for one.
        dropSourceRecords(node);
        updateActions();
        showError(text);
        return false;
    }
    node->readFailed = false;
    if (wasFailed)
        updateActions();
    return true;
}

void MainWindow::onSMSItemSelected(const QItemSelection &selected, const QItemSelection &)
{
    if (selected.isEmpty() || selected.first().indexes().isEmpty())
        return;
    const QModelIndex first = selected.first().indexes().first();
    if (smsModel->messageAt(first))
        bubbleMgr.scrollToPos(first.row());
}

void MainWindow::onSMSSortIndicatorChanged(int section, Qt::SortOrder)
{
    if (section != 0) {
        // Only the date column sorts; this fires the slot again for it.
        ui->treeViewSMS->header()->setSortIndicator(0, Qt::AscendingOrder);
        return;
    }
    showNodeMessages(shownMessages(), currentChat);
}

const QStringList &MainWindow::shownSearchTexts()
{
    // The kept copy shares the model's list until that list is replaced or
    // changed, so comparing the data pointers tells whether the texts are
    // still those of the shown rows.
    const MsgMessageList &shown = smsModel->messages();
    if (m_searchList.constData() != shown.constData() || m_searchList.size() != shown.size()) {
        m_searchList = shown;
        m_searchTexts.clear();
        m_searchTexts.reserve(shown.size());
        for (const _MsgMessage *m : shown)
            m_searchTexts.append(m ? messagePlainText(*m) : QString());
    }
    return m_searchTexts;
}

void MainWindow::searchMessages()
{
    const QString keyword = ui->txtSMSKeyword->text().trimmed();
    if (keyword.isEmpty())
        return;
    const qsizetype count = smsModel->messages().size();
    if (count == 0) {
        showInfo(ids("IDS_CAN_NOT_FOUND_AND_MESSAGES"));
        return;
    }
    const QStringList &texts = shownSearchTexts();
    const QModelIndex current = ui->treeViewSMS->currentIndex();
    const qsizetype start = current.isValid() ? current.row() + 1 : 0;
    // From the row after the current one to the end, then from the top: the
    // current row is tried last.
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype row = (start + i) % count;
        if (texts.at(row).contains(keyword, Qt::CaseInsensitive)) {
            ui->treeViewSMS->setCurrentIndex(smsModel->rowIndex(int(row)));
            return;
        }
    }
    showInfo(ids("IDS_CAN_NOT_FOUNDSMS_KEYWORD_%0").arg(keyword.toHtmlEscaped()));
}

void MainWindow::searchCotnact()
{
    AbsTreeItemModel::_ItemNode *node = currentNode();
    if (!node)
        return;
    _AbsDBItemNode *source = ItemModelMain::sourceNodeOf(node);
    if (!source)
        return;
    // From a conversation, the search goes on from the one after it.
    const qsizetype start = node == source ? 0 : source->children.indexOf(node) + 1;
    const QString keyword = ui->txtHandleKeyword->text().trimmed();
    if (keyword.isEmpty())
        return;
    const qsizetype count = source->children.size();
    for (qsizetype i = 0; i < count; ++i) {
        AbsTreeItemModel::_ItemNode *chat = source->children.at((start + i) % count);
        if (chat->text.contains(keyword, Qt::CaseInsensitive)) {
            ui->treeViewDS->setCurrentIndex(treeModel->indexForNode(chat));
            return;
        }
    }
    showInfo(ids("IDS_CAN_NOT_FOUNDCONTACT_KEYWORD_%0").arg(keyword.toHtmlEscaped()));
}

void MainWindow::androidUsbTips()
{
    if (m_usbTipsShown)
        return;
    // Not over a running job's dialog or a question: once they are gone.
    if (QApplication::activeModalWidget()) {
        QTimer::singleShot(1000, this, &MainWindow::androidUsbTips);
        return;
    }
    m_usbTipsShown = true;
    // Any listed serial, even one not yet allowed, means adb sees a phone.
    if (androidMonitor && !androidMonitor->seenSerials().isEmpty())
        return;

    QString text = QStringLiteral("<b>Android device not found.</b><br/><br/>"
                                  "Want to connect Android device? If yes, please follow these "
                                  "steps:<br/><br/>");
#ifdef Q_OS_WIN
    const QString debugging = howToLink(QStringLiteral("/tutorial/enable-usb-debugging-on-android.html"));
    const QString driver = howToLink(QStringLiteral("/install-usb-driver-software-for-android.html"));
    text += QStringLiteral("* Enable USB debugging on your Android device.%1<br/><br/>").arg(debugging);
    text += QStringLiteral("* Install USB driver software on your computer.%1<br/><br/>").arg(driver);
    const QString tool = QDir(QCoreApplication::applicationDirPath())
                                 .absoluteFilePath(QStringLiteral("QuillmarshDeviceManager.exe"));
    text += QStringLiteral("* Click <a href=\"file:///%1\">HERE</a> to run Quillmarsh Device "
                           "Manager to try again.<br/><br/>")
                    .arg(tool.toHtmlEscaped());
#else
    text += ids("IDS_ANDROID_TIPS_DEBUGGING_%1")
                    .arg(howToLink(QStringLiteral("/tutorial/enable-usb-debugging-on-android.html")));
    text += ids("IDS_ANDROID_TIPS_AUTHORIZE");
    text += ids("IDS_ANDROID_TIPS_UDEV");
#endif
    showInfo(text);
}

void MainWindow::miDelAll()
{
    AbsTreeItemModel::_ItemNode *current = currentNode();
    if (!current || current->kind != kNodeLocalDb)
        return;
    const TreeNodeRef ref = nodeRef(current);
    // The question names the database: after a deletion nothing else is
    // chosen, but a Yes must never be given to another one unawares.
    if (!askToDelete(ids("IDS_CONFIRM_DEL_THIS_LOCALDB")
                     + QStringLiteral("<br/><b>%1</b>").arg(escapeForBox(current->text))))
        return;
    // The node may have gone while the question was open.
    auto *node = ref.resolveAs<_AbsDBItemNode>();
    if (!node)
        return;
    const QString name = node->text;
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")
        || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return; // not a folder of the local databases
    const QString folder = localDatabasesFolder().absoluteFilePath(name);
    // A folder that cannot be written in (a read-only disk, missing
    // permission) is refused before anything of it is removed: otherwise its
    // files would go where they can and the database be left half there.
    QString readOnly = readOnlyPlaceOf(folder);
    if (readOnly.isEmpty())
        readOnly = readOnlyPlaceOf(localDatabasesFolder().absolutePath());
    if (!readOnly.isEmpty()) {
        showWarning(ids("IDS_DEL_LOCALDB_READONLY_%1_%2")
                            .arg(name.toHtmlEscaped(),
                                 QDir::toNativeSeparators(readOnly).toHtmlEscaped()));
        return;
    }

    node->db->close();
    removeFolderRecursively(folder);
    if (QFileInfo::exists(folder)) {
        // Kept in the tree, so that the user can try again.
        showWarning(ids("IDS_DEL_LOCALDB_FAILED_%1_%2")
                            .arg(name.toHtmlEscaped(), QDir::toNativeSeparators(folder).toHtmlEscaped()));
        return;
    }
    removeSourceNode(node);
    showInfo(ids("IDS_DEL_LOCALDB_SUC").arg(name.toHtmlEscaped()));
}

QStringList MainWindow::cacheFolders()
{
    const QDir data = dataFolder();
    return {data.absoluteFilePath(QStringLiteral("ios_cache")),
            data.absoluteFilePath(QStringLiteral("itunes_cache")),
            data.absoluteFilePath(QStringLiteral("android_cache"))};
}

bool MainWindow::isUnderFolder(const QString &path, const QString &folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return false;
    const QString p = QDir::cleanPath(path);
    const QString f = QDir::cleanPath(folder);
    return p == f || p.startsWith(f + QLatin1Char('/'));
}

void MainWindow::miClearCache()
{
    // The cache folders are the stores of the phones at work.
    if (!m_phoneWork.isEmpty()) {
        showWarning(ids("IDS_PHONE_BUSY"));
        return;
    }
    const QStringList folders = cacheFolders();

    // Sources whose store lies in a cache folder go first: their connections
    // are closed and their records leave the panes before the files go.
    QList<_AbsDBItemNode *> affected;
    for (AbsTreeItemModel::_ItemNode *n : treeModel->allNodes()) {
        _AbsDBItemNode *src = ItemModelMain::sourceNodeOf(n);
        if (!src || src != n)
            continue; // conversations are covered by their source
        const QString store = ItemModelMain::storeFolderOf(src);
        for (const QString &folder : folders) {
            if (isUnderFolder(store, folder)) {
                affected.append(src);
                break;
            }
        }
    }
    for (_AbsDBItemNode *src : std::as_const(affected)) {
        src->db->close();
        removeSourceNode(src);
    }

    QStringList left;
    for (const QString &folder : folders) {
        removeFolderRecursively(folder);
        if (QFileInfo::exists(folder))
            left.append(QDir::toNativeSeparators(folder).toHtmlEscaped());
    }
    removeTempBackupRoot();

    if (left.isEmpty())
        showInfo(ids("IDS_SUC_CLEAR_CACHE"));
    else
        showWarning(ids("IDS_CLEAR_CACHE_FAILED_%1").arg(left.join(QStringLiteral("<br/>"))));
}

void MainWindow::miViewCache()
{
    _AbsDBItemNode *node = nullptr;
    if (AbsTreeItemModel::_ItemNode *current = currentNode();
        current && (current->kind == kNodeIOSDevice || current->kind == kNodeAndroidDevice))
        node = static_cast<_AbsDBItemNode *>(current);
    if (!node)
        return;
    // The folder the node's database reads: the phone's cache folder, or the
    // saved copy's own folder.
    QString folder = ItemModelMain::storeFolderOf(node);
    if (folder.isEmpty()) {
        folder = node->kind == kNodeIOSDevice
                ? static_cast<_IOSDeviceItemNode *>(node)->device.cacheDir().absolutePath()
                : androidCacheDir(static_cast<_AndroidDeviceItemNode *>(node)->device)
                          .absolutePath();
    }
    // A folder removed since (by hand or by another copy of the program) is
    // not made anew: an empty one would pass for the phone's store at the
    // next start.
    if (!QFileInfo(folder).isDir()) {
        showWarning(ids("IDS_STORE_FOLDER_GONE_%1")
                            .arg(escapeForBox(QDir::toNativeSeparators(folder))));
        return;
    }
    openInExplorer(folder);
}

void MainWindow::miOpenDbFolder()
{
    const QString folder = localDatabasesFolder().absolutePath();
    // Something else in the folder's place (a file, a link to one) is not
    // handed to the desktop, which would open it with its program for it.
    if (!QFileInfo(folder).isDir()) {
        showWarning(ids("IDS_DB_FOLDER_NOT_A_FOLDER_%1")
                            .arg(escapeForBox(QDir::toNativeSeparators(folder))));
        return;
    }
    openInExplorer(folder);
}
