// Menus, toolbar and context menus of the main window, the enabling of the
// kept actions, and the dispatchers of the command families.
#include "ui/mainwindow.h"
#include "ui_mainwindow.h"

#include "store/messagebox.h"
#include "store/messagerecycledb.h"
#include "store/texts.h"
#include "ui/itemmodelsms.h"

#include <QMenu>
#include <QMenuBar>
#include <QToolBar>

#include <memory>
#include <span>

namespace {

// One entry of a menu: text key, icon path (may be empty), slot.
struct MenuEntry
{
    // Passed through ids() for the text that is shown.
    const char *text;
    // A null pointer and an empty string both leave the entry without an icon: addEntry tests for
    // both.
    const char *icon;
    // Run on the window when the entry is chosen, and looked up in slotCommand's families to
    // decide whether the entry is offered at all.
    void (MainWindow::*slot)();
    bool needsIPhone = false; // enabled only while an iPhone node exists
};

// Adds one entry, connected to the window's slot, and returns its action. Entries that need an
// iPhone are still listed when none is attached, only disabled; the state is fixed when the menu
// is built.
QAction *addEntry(QMenu *menu, MainWindow *w, const MenuEntry &e, int iphones)
{
    // The icon overload is used only for a non-null, non-empty path, so a null icon is never read.
    QAction *a = e.icon && *e.icon
            ? menu->addAction(QIcon(QString::fromLatin1(e.icon)), ids(e.text), w, e.slot)
            : menu->addAction(ids(e.text), w, e.slot);
    // Entries without the flag keep the enabled state a new action starts with.
    if (e.needsIPhone)
        a->setEnabled(iphones > 0);
    return a;
}

} // namespace

// Builds the File, Tools and Help menus and the toolbar. The seven actions kept in members start
// disabled and are switched on and off by updateActions. The toolbar adds those same QAction
// objects, so one setEnabled call changes the menu entry and the toolbar button together.
void MainWindow::createMenus()
{
    // Adds an action with an icon and disables it. The returned pointer is stored in a member so
    // that updateActions can reach it later.
    auto kept = [this](QMenu *menu, const char *text, const char *icon, void (MainWindow::*slot)()) {
        QAction *a = menu->addAction(QIcon(QString::fromLatin1(icon)), ids(text), this, slot);
        // Disabled until updateActions finds a current node whose source offers the command.
        a->setEnabled(false);
        return a;
    };

    // Menu titles are literal strings, while the entries go through ids().
    QMenu *file = ui->menuBar->addMenu(QStringLiteral("File"));
    file->setObjectName(QStringLiteral("menuFile"));
    actBackup = kept(file, "Backup Messages to Local Database", ":/res/backup.png", &MainWindow::miBackup);
    actA2I = kept(file, "Transfer Android Messages to iPhone", ":/res/a2i.png", &MainWindow::miA2I);
    actDb2I = kept(file, "Transfer Messages from Database to iPhone", ":/res/db2i.png",
                   &MainWindow::miDb2I);
    file->addSeparator();
    actExtractMedia = kept(file, "Extract MMS attachment", ":/res/extract_media.png",
                           &MainWindow::miExtractMedia);
    actExport = kept(file, "Export Messages to File", ":/res/export.png", &MainWindow::miExport);
    actPrint = kept(file, "Print Messages", ":/res/print.png", &MainWindow::miPrint);
    actDelete = kept(file, "Delete Messages", ":/res/delete.png", &MainWindow::miDel);
    file->addSeparator();
    // Not kept: Open Database Folder, Exit and the Tools and Help entries are never disabled by
    // updateActions.
    file->addAction(QIcon(QStringLiteral(":/res/open_db_folder.png")), ids("Open Database Folder"),
                    this, &MainWindow::miOpenDbFolder);
    // Exit goes through QWidget::close, so it takes the same path as closing the window by its
    // frame.
    file->addAction(QIcon(QStringLiteral(":/res/exit.png")), ids("Exit"), this, &QWidget::close);

    QMenu *tools = ui->menuBar->addMenu(QStringLiteral("Tools"));
    tools->setObjectName(QStringLiteral("menuTools"));
    tools->addAction(ids("Check for Update"), this, &MainWindow::miCheckUpdate);
    tools->addAction(ids("Clear Cache files"), this, &MainWindow::miClearCache);
    tools->addAction(ids("Connect Android Phone via WiFi"), this, &MainWindow::miConnectWifi);
    tools->addAction(ids("Recover Deleted Messages"), this, &MainWindow::miRecoverDeleted);

    QMenu *help = ui->menuBar->addMenu(QStringLiteral("Help"));
    help->setObjectName(QStringLiteral("menuHelp"));
    help->addAction(QIcon(QStringLiteral(":/res/help.png")), ids("Help"), this, &MainWindow::miHelp);
    help->addAction(ids("Feedback and Support"), this, &MainWindow::miFeedback);
    help->addAction(ids("About"), this, &MainWindow::miAbout);

    // The toolbar holds only the kept actions, in the same order and with the same separators as
    // the File menu.
    ui->mainToolBar->addAction(actBackup);
    ui->mainToolBar->addAction(actA2I);
    ui->mainToolBar->addAction(actDb2I);
    ui->mainToolBar->addSeparator();
    ui->mainToolBar->addAction(actExtractMedia);
    ui->mainToolBar->addAction(actExport);
    ui->mainToolBar->addAction(actPrint);
    ui->mainToolBar->addAction(actDelete);
    // The toolbar is always there: no context menu (the main window's own
    // would offer a nameless entry that hides it, with no way back).
    ui->mainToolBar->setContextMenuPolicy(Qt::PreventContextMenu);
}

// Decides which command families a source kind offers. Kind 0, or any kind not listed, offers
// nothing. offeredKindOf and recordsAllow return 0 for a source that failed to read, which is how
// such a source is shut out of every command.
bool MainWindow::kindOffers(int sourceKind, RowCommand command)
{
    switch (sourceKind) {
    case kNodeIOSDevice:
        // Only the families named after it, reached by name, and the
        // recovery: no action works on an iPhone's messages.
        return command == RowCommand::IPhoneToIPhone || command == RowCommand::IPhoneToAndroid
                || command == RowCommand::Recover;
    // For example, an Android phone offers Backup but not Delete or DbToIPhone.
    case kNodeAndroidDevice:
        switch (command) {
        case RowCommand::Backup:
        case RowCommand::AndroidToIPhone:
        case RowCommand::AndroidToAndroid:
        case RowCommand::Extract:
        case RowCommand::Export:
        case RowCommand::Print:
            return true;
        default:
            return false;
        }
    // Local databases are the only kind offering Delete and ToITunesBackup.
    case kNodeLocalDb:
        switch (command) {
        case RowCommand::DbToIPhone:
        case RowCommand::DbToAndroid:
        case RowCommand::ToITunesBackup:
        case RowCommand::Extract:
        case RowCommand::Export:
        case RowCommand::Print:
        case RowCommand::Delete:
        case RowCommand::Recover:
            return true;
        default:
            return false;
        }
    default:
        return false;
    }
}

// Returns the kind of the source the node belongs to, or 0 when its commands must not be offered.
// That happens when the node has no source, when the source's read failed, or when the node is a
// conversation whose source has no messages read yet and the conversation is not a recovered one.
int MainWindow::offeredKindOf(AbsTreeItemModel::_ItemNode *node)
{
    // The source may be the node itself; in that case the read check below is skipped.
    const _AbsDBItemNode *source = ItemModelMain::sourceNodeOf(node);
    if (!source || source->readFailed)
        return 0; // a source that failed to read offers nothing
    // A conversation acts on its messages: none before its source's are
    // read (selecting it reads them). A salvaged one's come whole with the
    // conversations, from recycle.db.
    if (node != source && !sourceMessagesRead(source)) {
        // A node that is neither the source nor a conversation gets null here, and so 0.
        const auto *chat = dynamic_cast<const _ChatSessionItemNode *>(node);
        // Only the first chat's ROWID decides whether the conversation counts as recovered.
        if (!chat || chat->chats.isEmpty() || !isRecoveredChat(chat->chats.first()->ROWID))
            return 0;
    }
    return source->kind;
}

// Finds the command family a menu slot belongs to and writes it to *command. A slot in no family
// (Help, View Cache Files, miDelAll, …) returns false and leaves *command unwritten.
bool MainWindow::slotCommand(void (MainWindow::*slot)(), RowCommand *command)
{
    using Slot = void (MainWindow::*)();
    // Each family lists up to four slots; shorter lists are padded with null pointers by aggregate
    // initialisation. Recover lists two and Delete three.
    struct Family
    {
        RowCommand command;
        Slot members[4];
    };
    // miDelAll is missing on purpose: "Delete this Database" removes the
    // database's folder, readable or not, and reads no message.
    static const Family families[] = {
            {RowCommand::Backup,
             {&MainWindow::miBackup, &MainWindow::miBackupSel, &MainWindow::miBackupChat,
              &MainWindow::miBackupAll}},
            {RowCommand::AndroidToIPhone,
             {&MainWindow::miA2I, &MainWindow::miA2ISel, &MainWindow::miA2IChat,
              &MainWindow::miA2IAll}},
            {RowCommand::DbToIPhone,
             {&MainWindow::miDb2I, &MainWindow::miDb2ISel, &MainWindow::miDb2IChat,
              &MainWindow::miDb2IAll}},
            {RowCommand::ToITunesBackup,
             {&MainWindow::miExport2ITunesBK, &MainWindow::miExport2ITunesBKSel,
              &MainWindow::miExport2ITunesBKChat, &MainWindow::miExport2ITunesBKAll}},
            {RowCommand::Extract,
             {&MainWindow::miExtractMedia, &MainWindow::miExtractMediaSel,
              &MainWindow::miExtractMediaChat, &MainWindow::miExtractMediaAll}},
            {RowCommand::Export,
             {&MainWindow::miExport, &MainWindow::miExportSel, &MainWindow::miExportChat,
              &MainWindow::miExportAll}},
            {RowCommand::Print,
             {&MainWindow::miPrint, &MainWindow::miPrintSel, &MainWindow::miPrintChat,
              &MainWindow::miPrintAll}},
            {RowCommand::Delete,
             {&MainWindow::miDel, &MainWindow::miDelSel, &MainWindow::miDelChat, nullptr}},
            {RowCommand::IPhoneToIPhone,
             {&MainWindow::miI2I, &MainWindow::miI2ISel, &MainWindow::miI2IChat,
              &MainWindow::miI2IAll}},
            {RowCommand::IPhoneToAndroid,
             {&MainWindow::miI2A, &MainWindow::miI2ASel, &MainWindow::miI2AChat,
              &MainWindow::miI2AAll}},
            {RowCommand::AndroidToAndroid,
             {&MainWindow::miA2A, &MainWindow::miA2ASel, &MainWindow::miA2AChat,
              &MainWindow::miA2AAll}},
            {RowCommand::DbToAndroid,
             {&MainWindow::miDb2A, &MainWindow::miDb2ASel, &MainWindow::miDb2AChat,
              &MainWindow::miDb2AAll}},
            {RowCommand::Recover, {&MainWindow::miRecoverDeleted, &MainWindow::miAssignNumber}},
    };
    // A linear search over the thirteen families, four slots each; the first match wins.
    for (const Family &f : families) {
        for (Slot s : f.members) {
            // The null check keeps padding entries from matching a null slot argument.
            if (s && s == slot) {
                *command = f.command;
                return true;
            }
        }
    }
    return false;
}

// Slots outside every family are always offered; the others only when the kind offers their
// command. For example, "Delete this Database" (miDelAll) stays in the menu even when its source
// failed to read, because slotCommand lists it nowhere.
bool MainWindow::entryOffered(int offeredKind, void (MainWindow::*slot)())
{
    // Only read when slotCommand returned true, which the short-circuit of the next line ensures.
    RowCommand command;
    return !slotCommand(slot, &command) || kindOffers(offeredKind, command);
}

// Checks, just before a command runs on a record list, that the records' source still exists and
// offers the command, warning the user otherwise.
bool MainWindow::recordsAllow(RowCommand command, const MsgMessageList &list)
{
    // A list that is empty or holds only null pointers has no source to check and is let through;
    // what happens with it is left to the command.
    if (std::none_of(list.cbegin(), list.cend(), [](const _MsgMessage *m) { return m; }))
        return true;
    // The panes show only records of a source in the tree: a source leaves
    // the tree, and its data set is emptied, only after the panes were
    // emptied of its records (removeSourceNode, reloadSourceNode, the
    // reload after a transfer). This answers all the same should that ever
    // not hold, rather than act on another source.
    const _AbsDBItemNode *source = sourceOfRecords(list);
    if (!source) {
        showWarning(ids(command == RowCommand::Delete ? "IDS_DELETE_SOURCE_GONE"
                                                      : "IDS_RECORDS_SOURCE_GONE"));
        return false;
    }
    // A source whose read failed is treated as kind 0, so it refuses every command.
    if (kindOffers(source->readFailed ? 0 : source->kind, command))
        return true;
    // The source name is escaped because the box text is rich text.
    showWarning(ids("IDS_COMMAND_NOT_OFFERED_FOR_%1").arg(escapeForBox(source->text)));
    return false;
}

// Recomputes the enabled state of the seven kept actions from the current node and from the number
// of attached device nodes. It runs after a phone's node is added or removed, and wherever the
// current node changes.
void MainWindow::updateActions()
{
    // Checking actBackup alone is enough, because createMenus assigns all seven actions together.
    if (!actBackup)
        return; // before the menus exist
    const int iphones = treeModel->countAttachedIPhones();
    const int androids = treeModel->countDeviceNodes(kNodeAndroidDevice);
    // A node whose source failed to read offers nothing.
    const int kind = offeredKindOf(currentNode());
    auto offers = [kind](RowCommand command) { return kindOffers(kind, command); };

    actBackup->setEnabled(offers(RowCommand::Backup));
    // The Android-to-iPhone action needs both kinds of node. For example, with an Android node
    // current and no iPhone attached, it stays disabled.
    actA2I->setEnabled(offers(RowCommand::AndroidToIPhone) && androids > 0 && iphones > 0);
    // Counts attached iPhones, not saved iPhone copies, the same count the context menus use.
    actDb2I->setEnabled(offers(RowCommand::DbToIPhone) && iphones > 0);
    actExtractMedia->setEnabled(offers(RowCommand::Extract));
    actExport->setEnabled(offers(RowCommand::Export));
    actPrint->setEnabled(offers(RowCommand::Print));
    actDelete->setEnabled(offers(RowCommand::Delete));
}

// Chooses an entry table by the node's kind (and, for a conversation, by its source's kind),
// filters the entries, and returns a new menu the caller owns. It returns null for kinds with no
// table. The menu can end up holding no entry after filtering.
QMenu *MainWindow::buildTreeContextMenu(AbsTreeItemModel::_ItemNode *node)
{
    if (!node)
        return nullptr;
    // The tables are static: built once and shared by every call.
    static const MenuEntry localDbRoot[] = {
        {"Open Database Folder", ":/res/open_db_folder.png", &MainWindow::miOpenDbFolder},
    };
    static const MenuEntry iphone[] = {
        {"View Cache Files", nullptr, &MainWindow::miViewCache},
        {"Disconnect Device", ":/res/unmount.png", &MainWindow::miUnmoutDevice},
        {"Recover Deleted Messages", nullptr, &MainWindow::miRecoverDeleted},
    };
    // A saved iPhone copy is no attached phone: nothing to disconnect.
    static const MenuEntry savedIPhone[] = {
        {"View Cache Files", nullptr, &MainWindow::miViewCache},
        {"Recover Deleted Messages", nullptr, &MainWindow::miRecoverDeleted},
    };
    static const MenuEntry android[] = {
        {"Backup Messages to Local Database", ":/res/backup.png", &MainWindow::miBackupAll},
        {"Transfer Android Messages to iPhone", ":/res/a2i.png", &MainWindow::miA2IAll, true},
        {"Extract MMS attachment", ":/res/extract_media.png", &MainWindow::miExtractMediaAll},
        {"Export Messages to File", ":/res/export.png", &MainWindow::miExportAll},
        {"Print Messages", ":/res/print.png", &MainWindow::miPrintAll},
        {"View Cache Files", nullptr, &MainWindow::miViewCache},
        {"Disconnect Device", ":/res/unmount.png", &MainWindow::miUnmoutDevice},
    };
    // Nor is a saved Android copy.
    static const MenuEntry savedAndroid[] = {
        {"Backup Messages to Local Database", ":/res/backup.png", &MainWindow::miBackupAll},
        {"Transfer Android Messages to iPhone", ":/res/a2i.png", &MainWindow::miA2IAll, true},
        {"Extract MMS attachment", ":/res/extract_media.png", &MainWindow::miExtractMediaAll},
        {"Export Messages to File", ":/res/export.png", &MainWindow::miExportAll},
        {"Print Messages", ":/res/print.png", &MainWindow::miPrintAll},
        {"View Cache Files", nullptr, &MainWindow::miViewCache},
    };
    static const MenuEntry localDb[] = {
        {"Export Messages to iTunes Backup", nullptr, &MainWindow::miExport2ITunesBKAll},
        {"Transfer Messages from Database to iPhone", ":/res/db2i.png", &MainWindow::miDb2IAll, true},
        {"Extract MMS attachment", ":/res/extract_media.png", &MainWindow::miExtractMediaAll},
        {"Export Messages to File", ":/res/export.png", &MainWindow::miExportAll},
        {"Print Messages", ":/res/print.png", &MainWindow::miPrintAll},
        {"Recover Deleted Messages", nullptr, &MainWindow::miRecoverDeleted},
        {"Delete this Database", ":/res/delete.png", &MainWindow::miDelAll},
    };
    static const MenuEntry androidChat[] = {
        {"Backup Messages with this contact to Local Database", ":/res/backup.png",
         &MainWindow::miBackupChat},
        {"Transfer Messages with this contact to iPhone", ":/res/a2i.png", &MainWindow::miA2IChat,
         true},
        {"Extract attachment from MMS with this contact", ":/res/extract_media.png",
         &MainWindow::miExtractMediaChat},
        {"Export Messages with this contact to File", ":/res/export.png", &MainWindow::miExportChat},
        {"Print Messages with this contact", ":/res/print.png", &MainWindow::miPrintChat},
    };
    static const MenuEntry localDbChat[] = {
        {"Export Messages with this contact to iTunes Backup", nullptr,
         &MainWindow::miExport2ITunesBKChat},
        {"Transfer Messages with this contact to iPhone", ":/res/db2i.png",
         &MainWindow::miDb2IChat, true},
        {"Extract attachment from MMS with this contact", ":/res/extract_media.png",
         &MainWindow::miExtractMediaChat},
        {"Export Messages with this contact to File", ":/res/export.png", &MainWindow::miExportChat},
        {"Print Messages with this contact", ":/res/print.png", &MainWindow::miPrintChat},
        {"Assign Number...", nullptr, &MainWindow::miAssignNumber},
        {"Delete Messages with this contact", ":/res/delete.png", &MainWindow::miDelChat},
    };
    static const MenuEntry iphoneChat[] = {
        {"Assign Number...", nullptr, &MainWindow::miAssignNumber},
    };

    const MenuEntry *begin = nullptr;
    const MenuEntry *end = nullptr;
    // Generic over the array types, so tables of any length can be picked.
    auto use = [&](const auto &table) {
        begin = std::begin(table);
        end = std::end(table);
    };
    // "Assign Number..." only for a salvaged conversation of unknown number.
    bool unknownNumberChat = false;
    switch (node->kind) {
    case kNodeLocalDbRoot:
        use(localDbRoot);
        break;
    case kNodeIOSDevice:
        // A null device handle marks a saved copy rather than an attached phone.
        if (static_cast<_IOSDeviceItemNode *>(node)->device.deviceHandle)
            use(iphone);
        else
            use(savedIPhone);
        break;
    case kNodeAndroidDevice:
        if (ItemModelMain::isConnectedDevice(node))
            use(android);
        else
            use(savedAndroid);
        break;
    case kNodeLocalDb:
        use(localDb);
        break;
    case kNodeChatSession: {
        const auto *chat = static_cast<_ChatSessionItemNode *>(node);
        // A conversation counts as one of unknown number when its first chat's ROWID lies below
        // kRecoveredChatRowidLimit.
        unknownNumberChat = !chat->chats.isEmpty()
                && chat->chats.first()->ROWID < kRecoveredChatRowidLimit;
        // The table depends on the kind of the conversation's source; any other source kind gives
        // no menu.
        switch (ItemModelMain::sourceKindOf(node)) {
        case kNodeAndroidDevice:
            use(androidChat);
            break;
        case kNodeLocalDb:
            use(localDbChat);
            break;
        case kNodeIOSDevice:
            use(iphoneChat);
            break;
        default:
            return nullptr;
        }
        break;
    }
    default:
        return nullptr;
    }

    // The entries follow the same rule as the toolbar: a source that failed
    // to read offers no command on its messages.
    const int offered = offeredKindOf(node);
    const int iphones = treeModel->countAttachedIPhones();
    auto *menu = new QMenu;
    for (const MenuEntry *e = begin; e != end; ++e) {
        // In the iPhone conversation table this is the only entry, so for a conversation with a
        // known number that menu ends up empty.
        if (e->slot == &MainWindow::miAssignNumber && !unknownNumberChat)
            continue;
        // For example, miRecoverDeleted on an iPhone node is in the Recover family, which iPhones
        // offer, while miViewCache is in no family and always passes.
        if (!entryOffered(offered, e->slot))
            continue;
        addEntry(menu, this, *e, iphones);
    }
    return menu;
}

// Builds the menu for the message rows. Only Android and local-database sources have entries here;
// an iPhone source, a failed read or an unread conversation returns null.
QMenu *MainWindow::buildSmsContextMenu(AbsTreeItemModel::_ItemNode *node)
{
    static const MenuEntry android[] = {
        {"Backup selected Messages to Local Database", ":/res/backup.png", &MainWindow::miBackupSel},
        {"Transfer selected Messages to iPhone", ":/res/a2i.png", &MainWindow::miA2ISel, true},
        {"Extract attachment from selected Messages", ":/res/extract_media.png",
         &MainWindow::miExtractMediaSel},
        {"Export selected Messages to File", ":/res/export.png", &MainWindow::miExportSel},
        {"Print selected Messages", ":/res/print.png", &MainWindow::miPrintSel},
    };
    static const MenuEntry localDb[] = {
        {"Export selected Messages to iTunes Backup", nullptr, &MainWindow::miExport2ITunesBKSel},
        {"Transfer selected Messages to iPhone", ":/res/db2i.png", &MainWindow::miDb2ISel, true},
        {"Extract attachment from selected Messages", ":/res/extract_media.png",
         &MainWindow::miExtractMediaSel},
        {"Export selected Messages to File", ":/res/export.png", &MainWindow::miExportSel},
        {"Print selected Messages", ":/res/print.png", &MainWindow::miPrintSel},
        {"Delete selected Messages", ":/res/delete.png", &MainWindow::miDelSel},
    };
    const int kind = offeredKindOf(node);
    if (kind != kNodeAndroidDevice && kind != kNodeLocalDb)
        return nullptr;
    const int iphones = treeModel->countAttachedIPhones();
    auto *menu = new QMenu;
    // The span selects one of the two static tables without copying it.
    for (const MenuEntry &e : kind == kNodeAndroidDevice ? std::span<const MenuEntry>(android)
                                                         : std::span<const MenuEntry>(localDb)) {
        if (entryOffered(kind, e.slot))
            addEntry(menu, this, e, iphones);
    }
    return menu;
}

// The unique_ptr deletes the menu once exec, which runs a nested event loop, returns; a null menu
// shows nothing.
void MainWindow::onMainTreeContextMenu()
{
    std::unique_ptr<QMenu> menu(buildTreeContextMenu(currentNode()));
    if (!menu)
        return;
    menu->exec(ui->treeViewDS->contextMenuPos());
}

void MainWindow::onSMSContextMenu()
{
    // The entries act on the rows: they are those of the source the rows
    // come from, which need not be the current node.
    // (A source that failed to read offers nothing: see buildSmsContextMenu.)
    _AbsDBItemNode *shown = shownSource();
    AbsTreeItemModel::_ItemNode *current = currentNode();
    // With no shown source, it falls back to the current node.
    std::unique_ptr<QMenu> menu(buildSmsContextMenu(shown ? shown : current));
    if (!menu)
        return;
    menu->exec(ui->treeViewSMS->contextMenuPos());
}

// Chooses among a family's three forms. Selected message rows go to the Sel form; otherwise a
// current conversation goes to Chat and any other current node goes to All. For example, miBackup
// with no row selected and a local database current runs miBackupAll.
void MainWindow::dispatchCommand(void (MainWindow::*sel)(), void (MainWindow::*chat)(),
                                 void (MainWindow::*all)())
{
    QItemSelectionModel *selection = ui->treeViewSMS->selectionModel();
    // selectedRows(0) is tested too: a selection that yields no row through column 0 falls through
    // to Chat or All.
    if (selection && selection->hasSelection() && !selection->selectedRows(0).isEmpty()) {
        (this->*sel)();
        return;
    }
    AbsTreeItemModel::_ItemNode *node = currentNode();
    // With no current node, nothing runs.
    if (!node)
        return;
    if (node->kind == kNodeChatSession)
        (this->*chat)();
    else
        (this->*all)();
}

// Like the other dispatchers below, it only picks the Sel, Chat or All form through
// dispatchCommand.
void MainWindow::miI2A()
{
    dispatchCommand(&MainWindow::miI2ASel, &MainWindow::miI2AChat, &MainWindow::miI2AAll);
}

void MainWindow::miI2I()
{
    dispatchCommand(&MainWindow::miI2ISel, &MainWindow::miI2IChat, &MainWindow::miI2IAll);
}

void MainWindow::miDb2I()
{
    dispatchCommand(&MainWindow::miDb2ISel, &MainWindow::miDb2IChat, &MainWindow::miDb2IAll);
}

void MainWindow::miExport2ITunesBK()
{
    dispatchCommand(&MainWindow::miExport2ITunesBKSel, &MainWindow::miExport2ITunesBKChat,
                    &MainWindow::miExport2ITunesBKAll);
}

void MainWindow::miA2I()
{
    dispatchCommand(&MainWindow::miA2ISel, &MainWindow::miA2IChat, &MainWindow::miA2IAll);
}

void MainWindow::miA2A()
{
    dispatchCommand(&MainWindow::miA2ASel, &MainWindow::miA2AChat, &MainWindow::miA2AAll);
}

void MainWindow::miDb2A()
{
    dispatchCommand(&MainWindow::miDb2ASel, &MainWindow::miDb2AChat, &MainWindow::miDb2AAll);
}

void MainWindow::miBackup()
{
    dispatchCommand(&MainWindow::miBackupSel, &MainWindow::miBackupChat, &MainWindow::miBackupAll);
}

void MainWindow::miPrint()
{
    dispatchCommand(&MainWindow::miPrintSel, &MainWindow::miPrintChat, &MainWindow::miPrintAll);
}

void MainWindow::miExport()
{
    dispatchCommand(&MainWindow::miExportSel, &MainWindow::miExportChat, &MainWindow::miExportAll);
}

void MainWindow::miExtractMedia()
{
    dispatchCommand(&MainWindow::miExtractMediaSel, &MainWindow::miExtractMediaChat,
                    &MainWindow::miExtractMediaAll);
}

void MainWindow::miDel()
{
    // With no row selected and a non-conversation node current, this reaches miDelAll, which
    // slotCommand lists in no family.
    dispatchCommand(&MainWindow::miDelSel, &MainWindow::miDelChat, &MainWindow::miDelAll);
}
