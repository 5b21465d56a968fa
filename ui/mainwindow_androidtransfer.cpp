// Transfers into connected Android phones.
#include "ui/mainwindow.h"
#include "ui_mainwindow.h"

#include "android/androidloadsmsthread.h"
#include "android/androidrestoresmsthread.h"
#include "store/exportmessagesdb.h"
#include "store/messagebox.h"
#include "store/progressform.h"
#include "store/quitrequest.h"
#include "store/texts.h"
#include "ui/datasourceselform.h"

#include <QScopeGuard>

#include <optional>

namespace {

// What the phone can take: one-to-one messages with a correspondent in a
// known conversation (the restore job leaves the others out).
bool phoneCanTake(const _MsgMessage *m)
{
    return m && m->item_type == 0 && m->handle && m->chat
            && m->chat->ROWID > ExportMessagesDb::kUnknownChatRowid;
}

} // namespace

// The three families share the operation: they differ only in the source
// they are offered for.
void MainWindow::miI2ASel()
{
    transferToAndroid(collectSelectedMessages(), RowCommand::IPhoneToAndroid);
}
void MainWindow::miI2AChat()
{
    transferToAndroid(shownMessages(), RowCommand::IPhoneToAndroid);
}
void MainWindow::miI2AAll()
{
    const MsgMessageList list = collectNodeMessages();
    if (!list.isEmpty())
        transferToAndroid(list, RowCommand::IPhoneToAndroid);
}
void MainWindow::miA2ASel()
{
    transferToAndroid(collectSelectedMessages(), RowCommand::AndroidToAndroid);
}
void MainWindow::miA2AChat()
{
    transferToAndroid(shownMessages(), RowCommand::AndroidToAndroid);
}
void MainWindow::miA2AAll()
{
    const MsgMessageList list = collectNodeMessages();
    if (!list.isEmpty())
        transferToAndroid(list, RowCommand::AndroidToAndroid);
}
void MainWindow::miDb2ASel()
{
    transferToAndroid(collectSelectedMessages(), RowCommand::DbToAndroid);
}
void MainWindow::miDb2AChat()
{
    transferToAndroid(shownMessages(), RowCommand::DbToAndroid);
}
void MainWindow::miDb2AAll()
{
    const MsgMessageList list = collectNodeMessages();
    if (!list.isEmpty())
        transferToAndroid(list, RowCommand::DbToAndroid);
}

void MainWindow::transferToAndroid(const MsgMessageList &messages, RowCommand command)
{
    JobWork phones(this);
    if (!currentNode() || !startRowCommand(command, messages, phones))
        return;
    // The source of the records, which need not be the current node's.
    _AbsDBItemNode *source = sourceOfRecords(messages);
    const TreeNodeRef sourceRef = nodeRef(source);
    // The records stay alive while the job reads them, whatever happens to
    // the source's node meanwhile.
    const MsgDataSet keepRecords = source ? source->dataSet : MsgDataSet();
    std::optional<AndroidDevice> sourcePhone;
    if (source && source->kind == kNodeAndroidDevice)
        sourcePhone = static_cast<_AndroidDeviceItemNode *>(source)->device;

    if (std::none_of(messages.cbegin(), messages.cend(), phoneCanTake)) {
        showInfo(ids("IDS_NOTHING_TO_TRANSFER_TO_ANDROID"));
        return;
    }

    // Attached phones only, never the one the messages come from.
    QList<DataSourceEntry> entries;
    QList<TreeNodeRef> targets;
    for (AbsTreeItemModel::_ItemNode *n : std::as_const(treeModel->devicesRoot->children)) {
        if (n->kind != kNodeAndroidDevice || !ItemModelMain::isConnectedDevice(n))
            continue;
        const AndroidDevice &d = static_cast<_AndroidDeviceItemNode *>(n)->device;
        if (sourcePhone && samePhone(d, *sourcePhone))
            continue;
        entries.append({QStringLiteral(":/res/android.png"), d.displayName(),
                        QString::number(targets.size())});
        targets.append(nodeRef(n));
    }
    if (entries.isEmpty()) {
        showInfo(ids("IDS_NO_ANDROID_TARGET"));
        return;
    }

    QString key;
    {
        DataSourceSelForm chooser(this);
        key = chooser.chooseDataSource(ids("IDS_SEL_ONE_ANDROID_DEVICE"), entries);
    }
    if (key.isEmpty())
        return;
    auto target = [&] { return targets.value(key.toInt()).resolveAs<_AndroidDeviceItemNode>(); };
    // The tree may have changed while a dialog or a job ran: a phone that
    // went meanwhile (unplugged) is neither read from nor written to.
    auto gone = [&]() -> bool {
        if (source && !sourceRef.resolve()) {
            showWarning(ids("IDS_ANDROID_TRANSFER_SOURCE_GONE"));
            return true;
        }
        if (!target()) {
            showWarning(ids("IDS_ANDROID_TRANSFER_TARGET_GONE"));
            return true;
        }
        return false;
    };
    if (gone())
        return;
    // The load and the transfer write the phone's cache: an arrival of the
    // same phone meanwhile waits until the transfer has ended. The phone is
    // known by all its names: at work over Wi-Fi, it is busy as a target
    // over USB too.
    if (!phones.hold(target()))
        return;
    // The job works on a copy: the node may go while it runs.
    AndroidDevice device = target()->device;

    // The phone's node shows its store as the jobs below leave it, however
    // they end: a load that ran, or a transfer that failed after the phone
    // saved some batches, has written the store the node was read from.
    bool storeWritten = false;
    auto showStore = qScopeGuard([&] {
        // Once the program is ending the phone's store is not read again:
        // its next start reads it.
        if (!storeWritten || quitRequested())
            return;
        _AndroidDeviceItemNode *t = target();
        if (!t)
            return; // disconnected meanwhile: its next load shows the messages
        if (showsRecordsOf(t))
            clearMessageView();
        treeModel->removeChildren(t);
        t->dataSet.reset();
        // The phone's store as the jobs left it, whole or not at all.
        const TreeNodeRef ref = nodeRef(t);
        const bool read = readSourceNode(t, SourceRead::Chats);
        if (AbsTreeItemModel::_ItemNode *still = ref.resolve(); still && read)
            selectTreeNode(still);
    });

    // The transfer leaves out what the cache says the phone holds. A cache
    // that holds no load of the phone (cleared meanwhile) knows nothing of
    // it, and the app cannot say what it holds: load the phone first.
    if (!androidCacheHoldsLoad(device)) {
        if (_AndroidDeviceItemNode *t = target())
            t->db->close();
        ProgressForm form(QString(), this);
        AndroidLoadSMSThread job(&device, &form, this);
        const bool loaded = form.runJob(&job);
        storeWritten = !form.notStarted();
        if (!loaded)
            return;
    }

    // Checked once more right before the transfer starts.
    if (gone())
        return;
    target()->db->close(); // the job's connection is the only one while it runs
    {
        ProgressForm form(QString(), this);
        AndroidRestoreSMSThread job(&device, messages, &form, this);
        form.runJob(&job);
        storeWritten = storeWritten || !form.notStarted();
    }
}
