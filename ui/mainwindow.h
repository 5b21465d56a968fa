#pragma once

#include "android/adbclient.h"
#include "android/androiddevice.h"
#include "store/msgdataset.h"
#include "ui/bubbleviewmgr.h"
#include "ui/itemmodelmain.h"

#include <QItemSelection>
#include <QMainWindow>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <QUrl>

#include <QSet>

#include <functional>
#include <list>
#include <optional>

class AndroidMonitor;
class ItemModelSms;
class QAction;
class QFileDialog;
class QLabel;
class QMenu;
class QNetworkReply;

namespace Ui {
class MainWindow;
}

// The one window of the program: the source tree, the message list and the
// paged conversation view side by side, with the menus, the toolbar and a
// status bar that carries a link line. It receives every command and every
// device notification.
//
// The implementation is split by concern:
//   mainwindow.cpp               construction, destruction, shared operations
//   mainwindow_menus.cpp         menus, toolbar, context menus, dispatchers
//   mainwindow_browse.cpp        selection, sorting, search, folder commands
//   mainwindow_update.cpp        update check, help, about
//   mainwindow_ios.cpp           iPhone arrival and removal
//   mainwindow_iostransfer.cpp   transfers to iPhones and iTunes backups
//   mainwindow_android.cpp       Android arrival, removal, Wi-Fi, disconnect
//   mainwindow_phonework.cpp     one arrival, load or transfer per phone at a time
//   mainwindow_androidtransfer.cpp  transfers to Android phones
//   mainwindow_commands.cpp      export, print, attachments, deletion
//   mainwindow_localdb.cpp       backup to local databases, imports
//   mainwindow_recovery.cpp      deleted-message recovery
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // ---- Shared operations of the command slots ----

    // Every message of the current source node (kinds 3 to 5), in no
    // particular order: the records the panes show when they show that whole
    // source, else loaded from its database. Empty for any other node, and
    // (after the error box) when the database fails.
    MsgMessageList collectNodeMessages();
    // The messages of the selected rows of the message list, in the order
    // the selection model lists them.
    MsgMessageList collectSelectedMessages() const;
    // The list the message list shows, in the shown order.
    MsgMessageList shownMessages() const;
    // Expands the node at once and makes it current once the event loop
    // runs (when it is still in the tree then).
    void selectTreeNode(AbsTreeItemModel::_ItemNode *node);
    // Shows the list, sorted by the list header's order, in the message list
    // and the conversation view; chat names the conversation (null: a whole
    // source).
    void showNodeMessages(const MsgMessageList &messages, _MsgChat *chat);
    // Empties both panes.
    void clearMessageView();
    // Sets the enabled state of the seven kept actions from the current node.
    void updateActions();

    // The node of treeViewDS's current index, or null.
    AbsTreeItemModel::_ItemNode *currentNode() const;
    // The source node (kind 3 to 5) of the current node, or null.
    _AbsDBItemNode *currentSourceNode() const;
    // A reference to the node that survives its removal (for use across a
    // modal dialog's exec()).
    TreeNodeRef nodeRef(AbsTreeItemModel::_ItemNode *node) const;
    // Removes a source node: the panes are emptied first when they show its
    // records, so that no list keeps pointers into its data set.
    void removeSourceNode(_AbsDBItemNode *node);
    // The source node whose data set holds these records (judged by the
    // first of them), or null when no source in the tree holds them.
    _AbsDBItemNode *sourceOfRecords(const MsgMessageList &list) const;
    // The first source node (devices, then local databases) whose data set
    // passes the test, or null.
    _AbsDBItemNode *sourceWhoseSet(const std::function<bool(const _MsgDataSet &)> &holds) const;
    // The source node whose records the panes show, or null.
    _AbsDBItemNode *shownSource() const;
    // Whether the panes show records of the node's data set.
    bool showsRecordsOf(const _AbsDBItemNode *node) const;
    // A hold on the data set of the records, for a command to keep them
    // alive while its dialogs and jobs run: their source's set, else the
    // set the panes show.
    MsgDataSet holdRecords(const MsgMessageList &list) const;

    ItemModelMain *treeModelObject() const { return treeModel; }
    ItemModelSms *smsModelObject() const { return smsModel; }
    BubbleViewMgr &bubbleViewMgr() { return bubbleMgr; }
    Ui::MainWindow *form() const { return ui; }
    _MsgChat *shownChat() const { return currentChat; }

    // The text that the chat-name label shows for a conversation: its
    // display name cut to 25 characters followed by "...", "All" for none.
    static QString chatLabelText(const _MsgChat *chat);

    // How long after start the hint about an Android phone not found waits
    // (10 s); negative: never shown (tests that do not look at it).
    static void setUsbTipsDelayMs(int ms);

protected slots:
    // Update check and status-bar link (mainwindow_update.cpp).
    void onCheckVersionReadyRead(QNetworkReply *reply);
    void onGetAdvLinkRead(QNetworkReply *reply);
    // iPhone arrival and removal (mainwindow_ios.cpp).
    void iosDeviceConnected(void *device);
    void iosDeviceDisconnected(void *device);
    // Android arrival and removal (mainwindow_android.cpp).
    void androidDeviceConnected(AdbDevice device);
    void androidDeviceDisconnected(QString serial);
    void androidDeviceLoad(AndroidDevice device);
    // Browsing (mainwindow_browse.cpp).
    void androidUsbTips();
    void onMainTreeSelected(const QItemSelection &selected, const QItemSelection &deselected);
    void onMainTreeContextMenu();
    void onSMSItemSelected(const QItemSelection &selected, const QItemSelection &deselected);
    void onSMSSortIndicatorChanged(int section, Qt::SortOrder order);
    void onSMSContextMenu();
    void searchMessages();
    void searchCotnact();

    // Command families: the plain name dispatches (mainwindow_menus.cpp) to
    // Sel (selected rows), Chat (shown list) or All (whole source).
    void miI2A();
    void miI2ASel();
    void miI2AChat();
    void miI2AAll();
    void miI2I();
    void miI2ISel();
    void miI2IChat();
    void miI2IAll();
    void miDb2I();
    void miDb2ISel();
    void miDb2IChat();
    void miDb2IAll();
    void miExport2ITunesBKSel();
    void miExport2ITunesBKChat();
    void miExport2ITunesBKAll();
    void miExport2ITunesBK();
    void miImportItunes();
    void miImportToLocalDb();
    void miA2I();
    void miA2ISel();
    void miA2IChat();
    void miA2IAll();
    void miA2A();
    void miA2ASel();
    void miA2AChat();
    void miA2AAll();
    void miDb2A();
    void miDb2ASel();
    void miDb2AChat();
    void miDb2AAll();
    void miConnectWifi();
    void miBackup();
    void miBackupSel();
    void miBackupChat();
    void miBackupAll();
    void miPrint();
    void miPrintSel();
    void miPrintChat();
    void miPrintAll();
    void miExport();
    void miExportSel();
    void miExportChat();
    void miExportAll();
    void miExtractMedia();
    void miExtractMediaSel();
    void miExtractMediaChat();
    void miExtractMediaAll();
    void miDel();
    void miDelSel();
    void miDelChat();
    void miDelAll();
    void miCheckUpdate();
    void miHelp();
    void miFeedback();
    void miAbout();
    void miHome();
    void miUnmoutDevice();
    void miClearCache();
    void miViewCache();
    void miOpenDbFolder();
    // Deleted-message recovery (mainwindow_recovery.cpp).
    void miRecoverDeleted();
    void miAssignNumber();

protected:
    // Tab and Shift+Tab go round the panes' controls in the order they are
    // seen, from the last back to the first and the other way round.
    bool focusNextPrevChild(bool next) override;
    // A closed window acts on no web-service reply any more.
    void closeEvent(QCloseEvent *event) override;

private:
    // ---- Which commands a source offers (mainwindow_menus.cpp) ----
    // The commands that act on a list of messages, one per family.
    enum class RowCommand {
        Backup,
        AndroidToIPhone,
        DbToIPhone,
        ToITunesBackup,
        Extract,
        Export,
        Print,
        Delete,
        IPhoneToIPhone,
        IPhoneToAndroid,
        AndroidToAndroid,
        DbToAndroid,
        Recover, // the scan for deleted messages, and numbering what it found
    };
    // Whether a source node of that kind (kNodeIOSDevice, kNodeAndroidDevice,
    // kNodeLocalDb; any other kind offers nothing) offers the command: the
    // enabled actions and the menus follow it.
    static bool kindOffers(int sourceKind, RowCommand command);
    // Whether the command may act on the records: true when their own
    // source node offers it (a list without a record is left to the
    // command). Otherwise tells the user why not and returns false: the rows
    // may have been shown under another node than the current one.
    bool recordsAllow(RowCommand command, const MsgMessageList &list);
    // The kind whose commands the node offers: that of its source node,
    // 0 (nothing) when that source's last read failed or there is none.
    static int offeredKindOf(AbsTreeItemModel::_ItemNode *node);
    // The command a menu entry's slot runs on messages; false for an entry
    // that acts on no message (a folder, the device, the database's folder).
    static bool slotCommand(void (MainWindow::*slot)(), RowCommand *command);
    // Whether the menu entry's slot may be offered on a node of that
    // offered kind.
    static bool entryOffered(int offeredKind, void (MainWindow::*slot)());

    // mainwindow_menus.cpp
    void createMenus();
    // The context menu of a tree node; null when the node gets none.
    // (Kept apart from showing it so that tests can read its entries.)
    QMenu *buildTreeContextMenu(AbsTreeItemModel::_ItemNode *node);
    QMenu *buildSmsContextMenu(AbsTreeItemModel::_ItemNode *node);
    // Runs sel, chat or all by the dispatch rule of the command families.
    void dispatchCommand(void (MainWindow::*sel)(), void (MainWindow::*chat)(),
                         void (MainWindow::*all)());
    // mainwindow_update.cpp: the update check and the link request at start.
    void sendStartupRequests();
    // The link line saved from the last reply, shown until a new one comes.
    void showSavedAdvLink();
    // mainwindow.cpp
    void addLocalDatabases();
    void addSavedDevices();

    // ---- Work on one phone (mainwindow_phonework.cpp) ----
    // An arrival, load, transfer or job on a phone's store in progress,
    // kept on the stack of the slot that runs it while its dialogs and jobs
    // run. One at a time per phone: see PhoneWork below.
    struct PhoneWork;
    QList<PhoneWork *> m_phoneWork;
    // The names a phone is known by: any one shared means the same phone.
    // An Android phone by the app's uid, by its cache folder, and by its
    // connection (adb serial over USB; the address over Wi-Fi when the app
    // gave no uid); an iPhone by its UniqueDeviceID.
    static QStringList phoneNames(const AndroidDevice &device);
    static QStringList phoneNames(const IOSDevice &device);
    static QString usbName(const QString &serial);
    // The names of the phone whose store a device node shows: an attached
    // phone's, or a saved copy's own (by its folder). Empty for other nodes.
    static QStringList storeNames(const _AbsDBItemNode *node);
    // The earliest work in progress on a phone of that kind (kNodeIOSDevice
    // or kNodeAndroidDevice) known by any of names, or null.
    PhoneWork *phoneWorkOn(int kind, const QStringList &names) const;
    bool phoneWorkRuns(int kind) const;
    // A device announcement that came while phone work of its kind ran:
    // it runs once no work of that kind is left.
    struct HeldAnnouncement
    {
        int kind = 0;
        QString key; // adb serial, or the iPhone's handle
        std::function<void()> run;
        // The arrival on the very connection announced: when it ends, the
        // announcement is dropped as a repeat, unless that arrival could
        // not connect to a phone that had not allowed this computer and
        // this announcement says it now has (ready).
        const PhoneWork *repeatOf = nullptr;
        bool ready = false;
    };
    QList<HeldAnnouncement> m_heldAnnouncements;
    // A later announcement of the same key replaces one held before.
    void holdAnnouncement(HeldAnnouncement held);
    void dropHeldAnnouncement(int kind, const QString &key);
    void phoneWorkEnded(PhoneWork *work);
    // For a job that reads or writes the store of a phone's node (an
    // attached phone's cache, or a saved copy of a phone): takes that
    // phone's work into work, or says the phone is busy and returns false.
    // Other nodes (local databases, none) need none: true, work left empty.
    // Every job on a phone's store takes its work here.
    bool startStoreWork(const _AbsDBItemNode *node, std::optional<PhoneWork> &work);
    // The phones' work one job holds, one for each phone whose store it
    // reads or writes (its source, its target), until the job has ended.
    class JobWork;
    // Where every command on a list of records starts its job: the records
    // must come from a source that offers the command (recordsAllow), and
    // the phone whose store they come from is held in job; false, with the
    // user told why, when either fails.
    bool startRowCommand(RowCommand command, const MsgMessageList &list, JobWork &job);

    // ---- Android phones (mainwindow_android.cpp) ----
    // Settles the country, loads the phone and shows it; the phone's older
    // node goes only after a successful load. False when nothing was shown.
    bool loadAndroidPhone(AndroidDevice device);

    // ---- Transfer to Android (mainwindow_androidtransfer.cpp) ----
    void transferToAndroid(const MsgMessageList &messages, RowCommand command);

    // ---- Message commands (mainwindow_commands.cpp) ----
    void exportMessages(const MsgMessageList &list);
    void printMessages(const MsgMessageList &list);
    void extractMedia(const MsgMessageList &list);
    // The save dialog of the export: the chosen path (the filter's suffix
    // added to a name without one) and the chosen filter's ExportFilter
    // number; an empty path when cancelled.
    QString askExportPath(int *filter);
    // The export's save dialog, made at the first export and kept.
    QPointer<QFileDialog> m_exportDialog;
    // The folder dialog of the extraction; empty when cancelled.
    QString askExtractParentFolder();
    // Shows the information box and returns false for an empty list.
    bool confirmNotEmpty(const MsgMessageList &list);
    // Runs the deletion of list from the database of dbNode (closed first);
    // returns the messages that are gone from it (see DeleteMMSThread::gone).
    // The chats given go too when it leaves them without a message;
    // succeeded tells whether the job ran to its end without a failure.
    MsgMessageList runDeleteJob(_AbsDBItemNode *dbNode, MsgMessageList &list,
                                const QList<_MsgChat *> &chats = {}, bool *succeeded = nullptr);
    // Takes the deleted messages out of their conversations and the data set
    // and frees them (the panes must no longer show them).
    static void pruneMessages(_AbsDBItemNode *dbNode, const MsgMessageList &list);
    // Empties the panes and the tree's current node and selection.
    void clearTreeSelection();

    // ---- Backup to local databases (mainwindow_localdb.cpp) ----
    void backupToLocalDb(QString defaultName, const MsgMessageList &list);
    void backupNodeMessages(const MsgMessageList &list);
    void importITunesBackup(QString &name);

    // ---- Browsing and update check (mainwindow_browse.cpp, mainwindow_update.cpp) ----
    // Runs a GET to the web service on one of the two managers; the reply's
    // finished() calls slot. Replies larger than a few kilobytes are cut off.
    QNetworkReply *sendServiceRequest(QNetworkAccessManager &manager, const QUrl &url,
                                      void (MainWindow::*slot)(QNetworkReply *));
    // Detaches and drops the requests still running and forgets a pending
    // download question (the window has closed or is going): no reply is
    // acted on from then on. Replies are deleted at once, or later when one
    // of them may be the sender being handled.
    void abandonServiceRequests(bool deleteReplies = true);
    // Asks about the download once no modal dialog is open, closing the
    // window on Yes once no modal dialog is open.
    void offerDownloadWhenIdle();
    // No modal dialog is open and no nested event loop runs.
    static bool guiIdle();
    // Tells that no web site is configured; false when one is.
    bool noWebSite(const QUrl &page);
    // The plain texts of the shown list, in row order, made on first use
    // after the list changed.
    const QStringList &shownSearchTexts();
    // The folders miClearCache deletes, and whether a store folder lies in one.
    static QStringList cacheFolders();
    static bool isUnderFolder(const QString &path, const QString &folder);

    QPointer<QNetworkReply> m_versionReply;
    QPointer<QNetworkReply> m_advLinkReply;
    QUrl m_pendingDownload;
    bool m_closePending = false;
    bool m_serviceClosed = false; // no reply is acted on any more
    QTimer m_idleTimer; // retries offerDownloadWhenIdle; no network work
    bool m_usbTipsShown = false;
    MsgMessageList m_searchList; // the list m_searchTexts was made from
    QStringList m_searchTexts;

    // ---- iPhones: arrival, removal and transfers ----
    // mainwindow_ios.cpp
    // Brings the phone's messages into its store folder, by file_relay or
    // by way of a full backup; false when the load ended (with its message
    // shown, or quietly when the user cancelled or the phone left).
    bool loadIOSDeviceStore(IOSDevice &device);
    bool loadIOSDeviceThroughBackup(IOSDevice &device);
    // Opens the phone's store and shows it in place of an older node of the
    // same phone; false when the store could not be opened.
    bool addLoadedIOSDevice(const IOSDevice &device);
    // Whether the phone has not been reported as gone since it arrived.
    static bool iosDeviceAttached(const IOSDevice &device);
    // The phones that have been told this run to enter their passcode.
    QSet<QString> m_passcodeNoteShown;
    // mainwindow_iostransfer.cpp
    // Backs the chosen attached iPhone up, merges the messages into the
    // backup and restores it to the phone.
    void transferToIPhone(const MsgMessageList &messages, RowCommand command);
    // Merges the messages into an iTunes backup the user picks.
    void exportToITunesBackup(const MsgMessageList &messages);

    // ---- Recovered messages (mainwindow_recovery.cpp) ----
    // Reads the source's chats into its data set, then the salvaged messages
    // of its recycle.db when the store has one (none is made here), and
    // rebuilds its conversation nodes. Throws what the databases throw.
    void loadSourceChats(_AbsDBItemNode *node);
    // ---- Reading a source node (mainwindow_browse.cpp) ----
    // What readSourceNode reads: the conversations only, or the messages
    // too (with the conversations first when the node has none yet).
    enum class SourceRead { Chats, Messages };
    // The one read of a source node's data set. Success clears the node's
    // failure. A read that fails leaves nothing behind: the panes let go of
    // the node's records, its conversation nodes go and its set is emptied,
    // it is marked failed (readFailed: no command) and the error box is
    // shown. A local database whose folder is gone is taken off the tree
    // (nothing is made in its place) and the box says so. False after
    // either box; the node may be gone then.
    bool readSourceNode(_AbsDBItemNode *node, SourceRead what);
    // Whether every message of the source is in its set (a whole read that
    // ended well, the file found sound): only then do its conversations
    // show or offer anything.
    static bool sourceMessagesRead(const _AbsDBItemNode *node);
    // The source's own messages in its set (salvaged ones left out).
    static qsizetype liveMessagesRead(const _AbsDBItemNode *node);
    // Drops what a failed read left: the panes' records of the node, its
    // conversation nodes and its set; marks it failed.
    void dropSourceRecords(_AbsDBItemNode *node);
    // A local database whose folder is no longer there (removed by hand or
    // by another copy of the program): its node is taken off the tree, with
    // nothing selected, and a box says so. False for any other node.
    bool forgetGoneDatabase(_AbsDBItemNode *node);
    // Empties the source's data set and reads it again (chats, salvaged
    // messages, messages), then shows it when it is current. False when the
    // read failed (readSourceNode told the user).
    bool reloadSourceNode(_AbsDBItemNode *node);

    // Tests read the context menus through this friend.
    friend class MainWindowTestAccess;

    Ui::MainWindow *ui;
    // The controls Tab goes round, in order.
    QList<QWidget *> tabCycle;
    ItemModelMain *treeModel = nullptr;
    ItemModelSms *smsModel = nullptr;
    BubbleViewMgr bubbleMgr;
    QAction *actBackup = nullptr;
    QAction *actA2I = nullptr;
    QAction *actDb2I = nullptr;
    QAction *actExport = nullptr;
    QAction *actExtractMedia = nullptr;
    QAction *actPrint = nullptr;
    QAction *actDelete = nullptr;
    QNetworkAccessManager versionRequest;
    QNetworkAccessManager advLinkRequest;
    QLabel *advLinkLabel = nullptr;
    AndroidMonitor *androidMonitor = nullptr;
    _MsgChat *currentChat = nullptr;
    // The data set that holds the records the panes show, taken from the
    // records where the panes are filled (null when they show none, or
    // records of no source). Held, so that the records outlive their node
    // should it go before the panes are emptied.
    MsgDataSet m_shownRecords;
};

// Work on one phone: its arrival, a load, a transfer, or a job that writes
// its store. Only one runs per phone at a time, known by every name of the
// phone (phoneNames): a phone is the same phone over USB and over Wi-Fi, and
// names learnt while the work runs (the app's uid once a USB phone has
// answered) are added, never swapped. Each lives on the stack of the slot
// running it, for as long as its modal dialogs and jobs run; the device
// notifications delivered in their nested event loops find it here:
// - a removal of the phone's USB connection marks it gone (and drops an
//   announcement of that connection held before, which the removal made
//   stale);
// - while work of a kind runs, every announcement of a phone of that kind
//   is held without touching the phone (an announcement names a connection,
//   not yet the phone), and runs, queued, once no work of that kind is left.
//   One that repeats the connection an arrival works on is dropped when
//   that arrival ends (the phone shown, cancelled or failed alike), but
//   for the one that tells that a phone the arrival could not connect to,
//   not yet allowed, is allowed now; one that comes during a job on the
//   phone's store runs after the job.
// Leaving by return, exception or cancel ends the work alike.
struct MainWindow::PhoneWork
{
    PhoneWork(MainWindow *window, int kind, const QStringList &names);
    ~PhoneWork();
    PhoneWork(const PhoneWork &) = delete;
    PhoneWork &operator=(const PhoneWork &) = delete;

    // Adds names the phone turned out to have.
    void learn(const QStringList &more);
    bool knownAs(const QStringList &some) const;
    QStringList names() const { return m_names; }

    MainWindow *const window;
    const int kind;
    bool gone = false; // the phone was removed while the work ran
    // The work connects or loads the phone (its arrival): an announcement
    // of the connection it works on, held meanwhile, is a repeat of it.
    bool connects = false;
    // The arrival's connection failed (not cancelled) while the phone had
    // not allowed this computer yet.
    bool connectFailedUnallowed = false;

private:
    QStringList m_names;
};

class MainWindow::JobWork
{
public:
    explicit JobWork(MainWindow *window)
        : m_window(window)
    { }
    JobWork(const JobWork &) = delete;
    JobWork &operator=(const JobWork &) = delete;

    // Takes the work of the phone whose store node is (startStoreWork); a
    // phone this job holds already is not taken twice. False, after the
    // user was told, when another work holds that phone.
    bool hold(const _AbsDBItemNode *node);

private:
    MainWindow *const m_window;
    std::list<std::optional<PhoneWork>> m_work;
};
