// Message commands: export, print, attachment extraction and deletion.
#include "ui/mainwindow.h"
#include "ui_mainwindow.h"

#include "jobs/attachmentextractthread.h"
#include "jobs/deletemmsthread.h"
#include "jobs/exportmessagesthread.h"
#include "jobs/mmsprinter.h"
#include "store/datafolder.h"
#include "store/ios6messagedb.h"
#include "store/messagebox.h"
#include "store/progressform.h"
#include "store/quitrequest.h"
#include "store/texts.h"
#include "ui/exporttarget.h"
#include "ui/itemmodelsms.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSet>

namespace {

// The export's save dialog. Before the dialog's own check of the chosen
// file, the chosen filter decides what that file is: for text, doc and CSV
// the filter's suffix is added to a name without one, so that the question
// about replacing a file is asked about the file that will be written; the
// PDF and HTML exports write into a new folder of a free name, so nothing
// is replaced and nothing is asked.
//
// The window keeps one such dialog for its life and offers it afresh for
// every export (title, filters, the first filter, the proposed path). Made
// anew each time, the dialog read Qt's settings file, set up its own model
// of the file system (a thread and a watch of the home folder) and, when
// destroyed, wrote that settings file again under a lock with two syncs to
// disk: tens of milliseconds the user waited for after pressing Save.
class ExportFileDialog : public QFileDialog
{
public:
    explicit ExportFileDialog(QWidget *parent) : QFileDialog(parent)
    {
        setObjectName(QStringLiteral("exportFileDialog"));
        setAcceptMode(QFileDialog::AcceptSave);
        setFileMode(QFileDialog::AnyFile);
        // The widget dialog on every platform: the suffix rule above needs
        // accept() to run before the file is checked.
        setOption(QFileDialog::DontUseNativeDialog);
    }

    // Sets the dialog up as a new one: nothing of an earlier export (its
    // folder, name, filter or answer) is offered again.
    void offer(const QString &title, const QString &path)
    {
        setWindowTitle(title);
        setNameFilters(exportFilterTexts());
        selectNameFilter(exportFilterTexts().constFirst());
        setDirectory(QFileInfo(path).absolutePath());
        selectFile(path);
    }

    int filterIndex() const { return int(exportFilterTexts().indexOf(selectedNameFilter())); }

    void accept() override
    {
        const int filter = filterIndex();
        setDefaultSuffix(exportFilterSuffix(filter));
        setOption(QFileDialog::DontConfirmOverwrite,
                  filter == ExportFilterPdf || filter == ExportFilterHtml);
        QFileDialog::accept();
    }
};

} // namespace

bool MainWindow::confirmNotEmpty(const MsgMessageList &list)
{
    if (!list.isEmpty())
        return true;
    showInfo(ids("IDS_NO_MESSAGES_CHOSEN"));
    return false;
}

// ---- Export ----

QString MainWindow::askExportPath(int *filter)
{
    const QString proposed = QDir::home().absoluteFilePath(
            QStringLiteral("messages(%1)")
                    .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"))));
    if (!m_exportDialog)
        m_exportDialog = new ExportFileDialog(this);
    auto &dialog = static_cast<ExportFileDialog &>(*m_exportDialog);
    dialog.offer(ids("IDS_SEL_EXPORT_MESSAGES_PATH"), proposed);
    if (runDialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    *filter = dialog.filterIndex();
    return dialog.selectedFiles().first();
}

void MainWindow::exportMessages(const MsgMessageList &list)
{
    JobWork phones(this);
    if (!confirmNotEmpty(list) || !startRowCommand(RowCommand::Export, list, phones))
        return;
    // The records belong to the data set of their source, which a device
    // leaving during the dialogs would take away: hold it.
    const MsgDataSet keep = holdRecords(list);
    int filter = -1;
    const QString chosen = askExportPath(&filter);
    if (chosen.isEmpty())
        return;
    const ExportTarget target = exportTargetFor(chosen, filter);
    if (target.format < 0)
        return;
    ProgressForm form(QString(), this);
    ExportMessagesThread job(list, target.path, target.format, &form, this);
    form.runJob(&job);
}

void MainWindow::miExportSel()
{
    exportMessages(collectSelectedMessages());
}

void MainWindow::miExportChat()
{
    exportMessages(shownMessages());
}

void MainWindow::miExportAll()
{
    const MsgMessageList list = collectNodeMessages();
    if (!list.isEmpty())
        exportMessages(list);
}

// ---- Print ----

void MainWindow::printMessages(const MsgMessageList &list)
{
    JobWork phones(this);
    if (!confirmNotEmpty(list) || !startRowCommand(RowCommand::Print, list, phones))
        return;
    const MsgDataSet keep = holdRecords(list);
    MMSPrinter printer(this);
    printer.printPreview(list);
}

void MainWindow::miPrintSel()
{
    printMessages(collectSelectedMessages());
}

void MainWindow::miPrintChat()
{
    printMessages(shownMessages());
}

void MainWindow::miPrintAll()
{
    const MsgMessageList list = collectNodeMessages();
    if (!list.isEmpty())
        printMessages(list);
}

// ---- Attachment extraction ----

QString MainWindow::askExtractParentFolder()
{
    QFileDialog dialog(this, ids("IDS_TITLE_SEL_OUTPUT_FOLDER_EXTRACT_MEDIA_FILES"),
                       QDir::home().absolutePath());
    dialog.setObjectName(QStringLiteral("extractFolderDialog"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (runDialog(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}

void MainWindow::extractMedia(const MsgMessageList &list)
{
    JobWork phones(this);
    if (!confirmNotEmpty(list) || !startRowCommand(RowCommand::Extract, list, phones))
        return;
    const MsgDataSet keep = holdRecords(list);
    const QString parent = askExtractParentFolder();
    if (parent.isEmpty())
        return;
    const QString folder = attachmentFolderFor(parent, QDateTime::currentDateTime());
    ProgressForm form(ids("IDS_TITLE_EXTRACT_MEDIA_FILES"), this);
    AttachmentExtractThread job(&form, list, folder);
    form.runJob(&job);
}

void MainWindow::miExtractMediaSel()
{
    extractMedia(collectSelectedMessages());
}

void MainWindow::miExtractMediaChat()
{
    extractMedia(shownMessages());
}

void MainWindow::miExtractMediaAll()
{
    const MsgMessageList list = collectNodeMessages();
    if (!list.isEmpty())
        extractMedia(list);
}

// ---- Deletion ----

MsgMessageList MainWindow::runDeleteJob(_AbsDBItemNode *dbNode, MsgMessageList &list,
                                        const QList<_MsgChat *> &chats, bool *succeeded)
{
    if (succeeded)
        *succeeded = false;
    // A phone's cache is written by its loads too: the phone's arrival
    // meanwhile waits until the deletion has ended.
    std::optional<PhoneWork> storeWork;
    if (!startStoreWork(dbNode, storeWork))
        return {};
    // The job reads the records while the form's loop runs, in which a
    // device may leave: the data set and the database stay alive with us.
    const MsgDataSet keepSet = dbNode->dataSet;
    const QSharedPointer<AbsIOSMessageDb> keepDb = dbNode->db;
    const QString store = ItemModelMain::storeFolderOf(dbNode);
    QDir folder(store.isEmpty() ? localDatabasesFolder().absoluteFilePath(dbNode->text) : store);
    ProgressForm form(QString(), this);
    // The job's connection is the only one that writes; ours reopens by
    // itself at its next use.
    dbNode->db->close();
    DeleteMMSThread job(&folder, &list, &form, this);
    job.setChats(chats);
    const bool ran = form.runJob(&job);
    if (succeeded)
        *succeeded = ran;
    // A run that failed after its commit may have deleted some of them.
    return job.gone();
}

void MainWindow::clearTreeSelection()
{
    // The panes are emptied before any record they show goes away.
    clearMessageView();
    if (QItemSelectionModel *sel = ui->treeViewDS->selectionModel()) {
        sel->clearSelection();
        sel->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    }
    // Clearing the selection ran the selection handler while the node was
    // still current: the actions follow the node that is current now.
    updateActions();
}

void MainWindow::pruneMessages(_AbsDBItemNode *dbNode, const MsgMessageList &list)
{
    _MsgDataSet *set = dbNode->dataSet.data();
    if (!set)
        return;
    QSet<_MsgMessage *> gone;
    for (_MsgMessage *m : list)
        if (m && set->messages.value(m->ROWID) == m)
            gone.insert(m); // not a record of another set
    if (gone.isEmpty())
        return;
    // A message filed in more than one conversation (a join row per chat)
    // leaves every one of them, not only the chat it names last.
    auto prune = [&gone](_MsgChat *c) {
        const bool listsOne = std::any_of(c->messages.cbegin(), c->messages.cend(),
                                          [&gone](_MsgMessage *m) { return gone.contains(m); });
        if (!listsOne)
            return;
        FlatMap<QString, _MsgMessage *> kept;
        for (auto it = c->messages.cbegin(); it != c->messages.cend(); ++it)
            if (!gone.contains(it.value()))
                kept.insert(it.key(), it.value()); // in key order: appended
        c->messages = std::move(kept);
    };
    for (_MsgChat *c : std::as_const(set->chats))
        prune(c);
    for (_MsgMessage *m : std::as_const(gone))
        if (m->chat && set->chats.value(m->chat->ROWID) != m->chat)
            prune(m->chat); // a chat the set does not list
    for (_MsgMessage *m : list) {
        if (!gone.remove(m))
            continue; // listed twice
        set->messages.remove(m->ROWID);
        set->discardMessage(m);
    }
}

void MainWindow::miDelSel()
{
    if (!currentSourceNode())
        return;
    const MsgMessageList asked = collectSelectedMessages();
    if (!confirmNotEmpty(asked) || !recordsAllow(RowCommand::Delete, asked))
        return;
    // The question names the database the rows are deleted from.
    const _AbsDBItemNode *from = sourceOfRecords(asked);
    if (!askToDelete(ids("IDS_CONFIRM_DEL_SEL_MMS")
                     + QStringLiteral("<br/><b>%1</b>")
                               .arg(escapeForBox(from ? from->text : QString()))))
        return;
    // Taken after the question: the selection is what the user confirmed,
    // and what the panes show may have changed while it was open.
    MsgMessageList list = collectSelectedMessages();
    if (!confirmNotEmpty(list) || !recordsAllow(RowCommand::Delete, list))
        return;
    // The rows are deleted from the database they were read from.
    _AbsDBItemNode *dbNode = sourceOfRecords(list);
    if (!dbNode)
        return; // refused above
    const TreeNodeRef ref = nodeRef(dbNode);
    const MsgMessageList gone = runDeleteJob(dbNode, list);
    dbNode = ref.resolveAs<_AbsDBItemNode>();
    if (gone.isEmpty() || !dbNode)
        return;
    clearTreeSelection();
    pruneMessages(dbNode, gone);
    selectTreeNode(dbNode);
}

void MainWindow::miDelChat()
{
    AbsTreeItemModel::_ItemNode *node = currentNode();
    if (!node || node->kind != kNodeChatSession
        || !kindOffers(offeredKindOf(node), RowCommand::Delete))
        return;
    const TreeNodeRef chatRef = nodeRef(node);
    // The question names the conversation and its database.
    if (!askToDelete(ids("IDS_CONFIRM_DEL_CHAT_MMS")
                     + QStringLiteral("<br/><b>%1</b> (%2)")
                               .arg(escapeForBox(node->text),
                                    escapeForBox(ItemModelMain::sourceNodeOf(node)->text))))
        return;
    auto *chatNode = chatRef.resolveAs<_ChatSessionItemNode>();
    _AbsDBItemNode *dbNode = chatNode ? ItemModelMain::sourceNodeOf(chatNode) : nullptr;
    if (!dbNode)
        return;
    // Every message of the conversation's chats (each once): the chats
    // themselves go below, so no message of theirs may stay behind. A
    // conversation without messages (its last ones deleted as rows, or
    // none in the database) goes all the same, its chats with it.
    MsgMessageList list = chatNode->messages();
    if (!recordsAllow(RowCommand::Delete, list))
        return;
    const TreeNodeRef dbRef = nodeRef(dbNode);
    bool succeeded = false;
    const MsgMessageList gone = runDeleteJob(dbNode, list, chatNode->chats, &succeeded);
    chatNode = chatRef.resolveAs<_ChatSessionItemNode>();
    dbNode = dbRef.resolveAs<_AbsDBItemNode>();
    if (!chatNode || !dbNode)
        return;
    if (gone.isEmpty() && !(list.isEmpty() && succeeded))
        return;
    clearTreeSelection();
    pruneMessages(dbNode, gone);
    if (gone.size() != list.size()) {
        // Part of the conversation stays: its node shows what is left.
        selectTreeNode(dbNode);
        return;
    }
    _MsgDataSet *set = dbNode->dataSet.data();
    const QList<_MsgChat *> chats = chatNode->chats;
    chatNode->chats.clear();
    for (_MsgChat *c : chats) {
        if (set && set->chats.value(c->ROWID) == c) {
            set->chats.remove(c->ROWID);
            delete c;
        }
    }
    treeModel->removeNode(chatNode);
}
