// The message commands of the main window (export, print, attachment
// extraction, deletion) and the backup of messages into local databases,
// driven through the real window with its dialogs answered.
#include "backup/backupmanifest.h"
#include "standins/fakeadb.h"
#include "store/datafolder.h"
#include "store/swapjournal.h"
#include "store/ios6messagedb.h"
#include "store/logfile.h"
#include "store/messagerecycledb.h"
#include "store/sqlite3db.h"
#include "store/texts.h"
#include "tests/support/demodata.h"
#include "tests/support/encryptedbackup.h"
#include "tests/support/fakebackup.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/phonesmsdb.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/screenshot.h"
#include "tests/support/windowtest.h"
#include "ui/exporttarget.h"
#include "ui/itemmodelmain.h"
#include "ui/itemmodelsms.h"
#include "ui/localdbselform.h"
#include "ui/mainwindow.h"
#include "ui/mytreeview.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFileDialog>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <sqlite3.h>

#include <memory>

class MainWindowTestAccess
{
public:
    // Backup, A2I, Db2I, Extract, Export, Print, Delete; 1 on, 0 off.
    static QString actionState(MainWindow &w)
    {
        QString s;
        for (QAction *a : {w.actBackup, w.actA2I, w.actDb2I, w.actExtractMedia, w.actExport,
                           w.actPrint, w.actDelete})
            s += a->isEnabled() ? '1' : '0';
        return s;
    }
    static QAction *deleteAction(MainWindow &w) { return w.actDelete; }
    // The entries of a tree node's context menu, as a right click shows them.
    static QStringList treeMenuEntries(MainWindow &w, AbsTreeItemModel::_ItemNode *node)
    {
        std::unique_ptr<QMenu> menu(w.buildTreeContextMenu(node));
        QStringList entries;
        if (menu)
            for (const QAction *a : menu->actions())
                if (!a->isSeparator())
                    entries << a->text();
        return entries;
    }
    // Runs the entry of the tree node's context menu, as a click on it does.
    static bool runTreeMenuEntry(MainWindow &w, AbsTreeItemModel::_ItemNode *node,
                                 const QString &text)
    {
        std::unique_ptr<QMenu> menu(w.buildTreeContextMenu(node));
        if (!menu)
            return false;
        for (QAction *a : menu->actions()) {
            if (a->text() == text && a->isEnabled()) {
                a->trigger();
                return true;
            }
        }
        return false;
    }
};

namespace {

// The export of the family database to PDF: its two attachments hold no
// picture, and the box names them.
const QString kExportedWithPlaceholders = QStringLiteral(
        "Successfully exported 23 Messages.<br/>2 attachment file(s) could not be shown: they "
        "are no picture this program reads, or cannot be read. A placeholder stands in their "
        "place, or nothing.");

// Runs the answer from the event loop rather than inside the answerer's
// timer slot, so that boxes it opens are answered too.
std::function<void(QWidget *)> later(std::function<void(QWidget *)> fn)
{
    return [fn](QWidget *w) { QTimer::singleShot(0, w, [fn, w] { fn(w); }); };
}

// Types a path into the file dialog's name field, as a user would.
void typePath(QFileDialog *d, const QString &path)
{
    auto *edit = d->findChild<QLineEdit *>("fileNameEdit");
    QVERIFY(edit);
    edit->setText(path);
}

// Answers the export's save dialog: the filter, the typed path, Save.
std::function<void(QWidget *)> saveAs(int filter, const QString &path)
{
    return later([filter, path](QWidget *w) {
        auto *d = qobject_cast<QFileDialog *>(w);
        QVERIFY(d);
        d->selectNameFilter(exportFilterTexts().at(filter));
        typePath(d, path);
        saveShot(d, QStringLiteral("exportfiledialog"));
        QMetaObject::invokeMethod(d, "accept");
    });
}

std::function<void(QWidget *)> pickFolder(const QString &path)
{
    return later([path](QWidget *w) {
        auto *d = qobject_cast<QFileDialog *>(w);
        QVERIFY(d);
        typePath(d, path);
        QMetaObject::invokeMethod(d, "accept");
    });
}

// Answers the database dialog with a typed name; seen receives the name it
// proposed.
std::function<void(QWidget *)> chooseDb(const QString &name, QString *seen = nullptr)
{
    return later([name, seen](QWidget *w) {
        auto *form = qobject_cast<LocalDbSelForm *>(w);
        QVERIFY(form);
        auto *combo = form->findChild<QComboBox *>("cbLocalDbNames");
        QVERIFY(combo);
        if (seen)
            *seen = combo->currentText();
        combo->setEditText(name);
        ModalAnswerer::clickButton(form, QStringLiteral("btnOK"));
    });
}

// Runs a command slot as its menu entry would.
void call(MainWindow &w, const char *slot)
{
    QVERIFY2(QMetaObject::invokeMethod(&w, slot, Qt::DirectConnection), slot);
}

QString readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

QStringList filesBelow(const QString &folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

qint64 countRows(const QString &dbPath, const QString &sql)
{
    RawSqlite db(dbPath);
    return db.scalar(sql).toLongLong();
}

// The entries of the message list's context menu, as a right click on the
// list shows them; empty when it shows none.
// The one database file below a folder (a saved phone copy's sms.db).
QString smsDbBelow(const QString &folder)
{
    QDirIterator it(folder, {"sms.db"}, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

QByteArray fileHash(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// The saved phone copy of that name below "Devices", or null.
_AbsDBItemNode *savedCopy(MainWindow &w, const QString &name)
{
    for (auto *n : w.treeModelObject()->devicesRoot->children)
        if (n->text == name)
            return static_cast<_AbsDBItemNode *>(n);
    return nullptr;
}

// A local database whose sms.db is not a database.
void makeBrokenDb(const QString &store)
{
    const QString path = PhoneSmsDb::smsDbPathOf(store);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(8192, 'x'));
}

// The message table's right-most leaf page (the one of its last rows)
// overwritten with an invalid page type, found from the b-tree pages as the
// file format lays them out. The table must span more than one page.
void damageLastMessagePage(const QString &dbPath)
{
    qint64 root = 0;
    int pageSize = 0;
    {
        RawSqlite db(dbPath);
        root = db.scalar("select rootpage from sqlite_master where name='message'").toLongLong();
        pageSize = db.scalar("pragma page_size").toInt();
    }
    QFile f(dbPath);
    QVERIFY(f.open(QIODevice::ReadWrite));
    qint64 page = root;
    for (int depth = 0; depth < 8; ++depth) {
        QVERIFY(f.seek((page - 1) * pageSize));
        const QByteArray header = f.read(12);
        QCOMPARE(header.size(), 12);
        if (quint8(header.at(0)) == 0x0d)
            break; // a table leaf
        QCOMPARE(quint8(header.at(0)), quint8(0x05)); // an interior table page
        page = (qint64(quint8(header.at(8))) << 24) | (quint8(header.at(9)) << 16)
                | (quint8(header.at(10)) << 8) | quint8(header.at(11));
    }
    QVERIFY2(page != root, "the message table fits one page");
    QVERIFY(f.seek((page - 1) * pageSize));
    QCOMPARE(f.write(QByteArray(1, '\x00')), qint64(1));
}

// Queues answers to the next n modal widgets: a message box gets the first
// of the buttons that it has, any other dialog is cancelled.
void answerBoxes(ModalAnswerer &answerer, const QStringList &buttons, int n = 4)
{
    const auto answer = [buttons](QWidget *w) {
        if (qobject_cast<QMessageBox *>(w)) {
            for (const QString &b : buttons)
                if (ModalAnswerer::clickButton(w, b))
                    return;
        }
        if (auto *d = qobject_cast<QDialog *>(w))
            d->reject();
        else
            w->close();
    };
    for (int i = 0; i < n; ++i)
        answerer.act(QString(), later(answer));
}

// Presses Return where the box has its focus, as a person would.
void pressReturn(QWidget *box)
{
    QTest::keyClick(ModalAnswerer::keyTarget(box), Qt::Key_Return);
}

// Return alone on the delete question answers its default, No: one box,
// and the database keeps its rows.
void returnAnswersNo(MainWindow &w, const QString &dbPath, int rows)
{
    ModalAnswerer answerer;
    answerer.act("QMessageBox", pressReturn, "Return");
    call(w, "miDel");
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(countRows(dbPath, "select count(*) from message"), rows);
}

QStringList listMenuEntries(MainWindow &w)
{
    QStringList entries;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu)
            return;
        for (const QAction *a : menu->actions())
            if (!a->isSeparator())
                entries << a->text();
        menu->close();
    });
    closer.start(20);
    QMetaObject::invokeMethod(&w, "onSMSContextMenu");
    return entries;
}

} // namespace

class TestCommands : public QObject
{
    Q_OBJECT

    WindowTestEnv env;
    std::unique_ptr<FakeAdb> adb;
    QString out; // a fresh output folder per test

    QString localStore(const QString &name) const
    {
        return localDatabasesFolder().absoluteFilePath(name);
    }
    // The store folder of a source "Twelve" of the kind a table row names:
    // "local database", "saved iPhone copy" or "saved Android copy".
    QString twelveStore(const QString &kind) const
    {
        if (kind == "local database")
            return localStore("Twelve");
        return dataFolder().absoluteFilePath(kind == "saved iPhone copy" ? "virtual_ios/Twelve"
                                                                         : "virtual_android/Twelve");
    }
    // "Family": Alice (20 messages, two with a picture), a group (2) and
    // Bob (1).
    void makeFamilyDb();
    AbsTreeItemModel::_ItemNode *chatNode(_AbsDBItemNode *db, const QString &name)
    {
        for (auto *n : db->children)
            if (n->text == name)
                return n;
        return nullptr;
    }
    void selectRows(MainWindow &w, const QList<int> &rows)
    {
        QItemSelection sel;
        for (int r : rows) {
            const QModelIndex i = w.smsModelObject()->rowIndex(r);
            sel.select(i, i);
        }
        treeSMS(w)->selectionModel()->select(
                sel, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

private slots:
    void initTestCase();
    void init();

    void exportTargetRules_data();
    void exportTargetRules();
    void attachmentFolderNames();

    void exportEveryFormat_data();
    void exportEveryFormat();
    void exportAsksAboutTheRealTarget();
    void exportDialogOfferedAfresh();
    void variantsPickTheirLists();
    void printThroughPreview();
    void extractTwiceInOneSecond();

    void deleteSelectedMessages();
    void deleteConversation();
    void deleteRecoveredConversation();
    void failedReadLeavesNothingBehind_data();
    void failedReadLeavesNothingBehind();
    void damageSkippedByTheReaderIsTold_data();
    void damageSkippedByTheReaderIsTold();
    void conversationOfAnUnreadSourceReadsItFirst_data();
    void conversationOfAnUnreadSourceReadsItFirst();
    void removingANodeChoosesNoOther_data();
    void removingANodeChoosesNoOther();
    void failedOpenLeavesNothingToActOn_data();
    void failedOpenLeavesNothingToActOn();
    void commandsFollowTheRowsOwnSource_data();
    void commandsFollowTheRowsOwnSource();
    void deleteRowsOfNoListedSource();
    void conversationOfTwoChatsListsEachMessageOnce();
    void boxesAndFailedJobsAreLogged();
    void deleteReportsWhatWentWhenRecycleDbStaysLocked();
    void deleteMessageOfTwoConversations();
    void deleteCountsWhatTheDatabaseDeleted();
    void deleteLeavesRowsOfADatabaseReplacedMeanwhile_data();
    void deleteConversationWithoutMessages_data();
    void deleteConversationWithoutMessages();
    void deleteLeavesRowsOfADatabaseReplacedMeanwhile();

    void backupIntoNewAndExistingDatabase();
    void backupIntoTheDatabaseOfTheNameChosen();
    void failedBackupAddsNoDatabase();
    void backupIntoADatabaseWhoseFolderWent();
    void importITunesBackup();
    void importAsksThePasswordWhenRecordsAreEncrypted();
};

void TestCommands::initTestCase()
{
    // The hint about a missing Android phone would come up in the middle
    // of rows that take more than its 10 s.
    MainWindow::setUsbTipsDelayMs(-1);
    QVERIFY(env.setUp());
    adb = std::make_unique<FakeAdb>();
    QVERIFY(adb->isValid());
}

void TestCommands::init()
{
    clearDataSubfolders({"local_databases", "virtual_ios", "virtual_android", "itunes_cache"});
    removeFolderRecursively(itunesBackupFolder().absolutePath());
    static int n = 0;
    out = env.makeDir(QStringLiteral("out%1").arg(++n));
}

void TestCommands::makeFamilyDb()
{
    PhoneSmsDb db(localStore("Family"), PhoneSchema::olderLocal());
    const qint64 alice = db.addHandle("+15550001", "SMS", "us", {}, "Alice");
    const qint64 bob = db.addHandle("+15550002", "SMS", "us", {}, "Bob");
    const qint64 carol = db.addHandle("+15550003");
    const qint64 aliceChat = db.addChat(alice);
    for (int i = 0; i < 20; ++i) {
        const qint64 m = db.addText(aliceChat, QStringLiteral("alice says %1").arg(i), alice,
                                    10000 + i * 1000, i % 3 == 0);
        if (i == 4)
            db.addAttachment(m, "beach.jpg", "jpeg bytes of the beach");
        if (i == 9)
            db.addAttachment(m, "cake.jpg", "jpeg bytes of the cake");
    }
    const qint64 group = db.addGroupChat({bob, carol}, "iMessage", "Weekend club");
    db.addText(group, "group hello", bob, 500000);
    db.addText(group, "group reply", carol, 500100);
    db.addText(db.addChat(bob), "bob only", bob, 5000);
    db.close();
    fillChatLastDates(db.path());
}

// ---- Path rules ----

void TestCommands::exportTargetRules_data()
{
    QTest::addColumn<int>("filter");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("existing"); // made first; "x/" a folder
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("format");

    QTest::newRow("text keeps its suffix") << 0 << "notes.log" << QStringList() << "notes.log" << 0;
    QTest::newRow("text gets .txt") << 0 << "notes" << QStringList() << "notes.txt" << 0;
    QTest::newRow("doc is text") << 1 << "letter" << QStringList() << "letter.doc" << 0;
    QTest::newRow("csv gets .csv") << 2 << "table" << QStringList() << "table.csv" << 1;
    QTest::newRow("csv keeps .txt") << 2 << "table.txt" << QStringList() << "table.txt" << 1;
    QTest::newRow("pdf base name") << 3 << "report.final.pdf" << QStringList() << "report-pdf" << 2;
    QTest::newRow("html no suffix") << 4 << "chat" << QStringList() << "chat-html" << 3;
    QTest::newRow("pdf of a dot name") << 3 << ".pdf" << QStringList() << "messages-pdf" << 2;
    QTest::newRow("html folder taken")
            << 4 << "chat.html" << QStringList {"chat-html/"} << "chat-html(1)" << 3;
    QTest::newRow("two taken") << 4 << "chat" << QStringList {"chat-html/", "chat-html(1)/"}
                               << "chat-html(2)" << 3;
    QTest::newRow("pdf name taken by a file")
            << 3 << "report" << QStringList {"report-pdf"} << "report-pdf(1)" << 2;
    QTest::newRow("unknown filter") << 7 << "x" << QStringList() << "" << -1;
}

void TestCommands::exportTargetRules()
{
    QFETCH(int, filter);
    QFETCH(QString, typed);
    QFETCH(QStringList, existing);
    QFETCH(QString, target);
    QFETCH(int, format);
    const QDir dir(out);
    for (const QString &e : existing) {
        if (e.endsWith('/')) {
            QVERIFY(dir.mkpath(e));
        } else {
            QFile f(dir.absoluteFilePath(e));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
    }
    const ExportTarget t = exportTargetFor(dir.absoluteFilePath(typed), filter);
    QCOMPARE(t.format, format);
    QCOMPARE(t.path, target.isEmpty() ? QString() : dir.absoluteFilePath(target));
}

void TestCommands::attachmentFolderNames()
{
    const QDateTime now(QDate(2013, 6, 2), QTime(9, 41, 7));
    const QString first = attachmentFolderFor(out, now);
    QCOMPARE(first, QDir(out).absoluteFilePath("attachments(20130602-094107)"));
    QVERIFY(QDir().mkpath(first));
    // A second run in the same second gets a folder of its own.
    const QString second = attachmentFolderFor(out, now);
    QVERIFY(second != first);
    QCOMPARE(QFileInfo(second).absolutePath(), out);
    QVERIFY(!QFileInfo::exists(second));
}

// ---- Export, print, extraction from the window ----

void TestCommands::exportEveryFormat_data()
{
    QTest::addColumn<int>("filter");
    QTest::newRow("txt") << int(ExportFilterTxt);
    QTest::newRow("doc") << int(ExportFilterDoc);
    QTest::newRow("csv") << int(ExportFilterCsv);
    QTest::newRow("pdf") << int(ExportFilterPdf);
    QTest::newRow("html") << int(ExportFilterHtml);
}

void TestCommands::exportEveryFormat()
{
    QFETCH(int, filter);
    makeFamilyDb();
    MainWindow w;
    w.show();
    selectNode(w, localDb(w, "Family"));
    QCOMPARE(w.smsModelObject()->rowCount(), 23);

    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    answerer.act("QFileDialog", saveAs(filter, out + "/family"));
    answerer.act("QMessageBox", later([filter](QWidget *box) {
        saveShot(box, QStringLiteral("exported-box-%1").arg(filter));
        ModalAnswerer::clickButton(box, "btnOk");
    }));
    call(w, "miExport"); // no row selected, a database current: every message
    QVERIFY(answerer.stuck().isEmpty());
    // The family's two pictures hold no picture: the PDF names them.
    QCOMPARE(answerer.seen().last().text,
             filter == ExportFilterPdf ? kExportedWithPlaceholders
                                       : QString("Successfully exported 23 Messages."));

    if (filter <= ExportFilterCsv) {
        const QString file = out + "/family." + exportFilterSuffix(filter);
        QCOMPARE(filesBelow(out), QStringList {QFileInfo(file).fileName()});
        const QString text = readAll(file);
        for (const char *t : {"alice says 0", "alice says 19", "group reply", "bob only"})
            QVERIFY2(text.contains(t), t);
        return;
    }

    const QString folder = out + (filter == ExportFilterPdf ? "/family-pdf" : "/family-html");
    QVERIFY(QFileInfo(folder).isDir());
    if (filter == ExportFilterPdf) {
        const QStringList pdfs = QDir(folder).entryList({"*.pdf"}, QDir::Files);
        QCOMPARE(pdfs.size(), 3);
        const QString pdftotext = QStandardPaths::findExecutable("pdftotext");
        if (pdftotext.isEmpty())
            QSKIP("pdftotext (poppler-utils) is not installed");
        QString all;
        for (const QString &pdf : pdfs) {
            QProcess p;
            p.start(pdftotext, {QDir(folder).absoluteFilePath(pdf), "-"});
            QVERIFY(p.waitForFinished(30000));
            QCOMPARE(p.exitCode(), 0);
            all += QString::fromUtf8(p.readAllStandardOutput());
        }
        // The bubbles are pictures; the time line of every message is text.
        QCOMPARE(all.count("Jan 2001"), 23);
        for (const char *t : {"01 Jan 2001 1:23 AM", "01 Jan 2001 2:46 AM", "06 Jan 2001 6:53 PM"})
            QVERIFY2(all.contains(t), t);
        return;
    }

    const QStringList pages = QDir(folder).entryList({"*.html"}, QDir::Files);
    QCOMPARE(pages.size(), 3);
    QString alicePage;
    for (const QString &p : pages) {
        const QString html = readAll(QDir(folder).absoluteFilePath(p));
        if (html.contains("alice says 3"))
            alicePage = html;
    }
    QVERIFY(alicePage.contains("class=\"bb1\"")); // received
    QVERIFY(alicePage.contains("class=\"bb2\"")); // sent
    // Every picture is linked and its copy sits where the link points.
    for (const char *name : {"beach.jpg", "cake.jpg"}) {
        const QString href = QStringLiteral("href=\"files/%1\"").arg(QLatin1String(name));
        QVERIFY2(alicePage.contains(href), name);
        QVERIFY(QFile::exists(folder + "/files/" + name));
    }
    QCOMPARE(readAll(folder + "/files/beach.jpg"), QString("jpeg bytes of the beach"));
}

void TestCommands::exportAsksAboutTheRealTarget()
{
    makeFamilyDb();
    const QString report = out + "/report.txt";
    {
        QFile f(report);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    {
        QFile f(out + "/report.pdf");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("an unrelated pdf");
    }
    MainWindow w;
    w.show();
    selectNode(w, localDb(w, "Family"));

    // "report" under the text filter is report.txt: the dialog asks about
    // that file; No keeps the dialog open and the file as it was.
    {
    ModalAnswerer answerer;
    answerer.act("QFileDialog", saveAs(ExportFilterTxt, out + "/report"));
    answerer.press("QMessageBox", "btnNo");
    answerer.act("QFileDialog", later([](QWidget *d) { static_cast<QDialog *>(d)->reject(); }));
    call(w, "miExport");
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().size(), 3);
    QVERIFY2(answerer.seen().at(1).text.contains("report.txt"),
             qPrintable(answerer.seen().at(1).text));
    QCOMPARE(readAll(report), QString("keep me"));
    }

    // Yes replaces it with the export.
    {
        ModalAnswerer yes;
        yes.setDefaultBoxAnswer("btnOk");
        yes.act("QFileDialog", saveAs(ExportFilterTxt, out + "/report"));
        yes.press("QMessageBox", "btnYes");
        call(w, "miExport");
        QVERIFY(yes.stuck().isEmpty());
        QVERIFY(readAll(report).contains("bob only"));
    }

    // The PDF export writes into a new folder: nothing is asked about
    // report.pdf, which stays as it was; a second run gets a folder of its
    // own instead of mixing its files into the first.
    for (int run = 0; run < 2; ++run) {
        ModalAnswerer pdf;
        pdf.setDefaultBoxAnswer("btnOk");
        pdf.act("QFileDialog", saveAs(ExportFilterPdf, out + "/report.pdf"));
        call(w, "miExport");
        QVERIFY(pdf.stuck().isEmpty());
        QCOMPARE(seenTexts(pdf),
                 (QStringList {"Please select Save Path for messages.", kExportedWithPlaceholders}));
    }
    QCOMPARE(readAll(out + "/report.pdf"), QString("an unrelated pdf"));
    QCOMPARE(QDir(out + "/report-pdf").entryList({"*.pdf"}).size(), 3);
    QCOMPARE(QDir(out + "/report-pdf(1)").entryList({"*.pdf"}).size(), 3);
}

// The window keeps its export dialog between exports; each export offers
// it as a new one would be: nothing the user chose or typed last time (a
// folder, a name, a filter) is offered again.
void TestCommands::exportDialogOfferedAfresh()
{
    makeFamilyDb();
    MainWindow w;
    w.show();
    selectNode(w, localDb(w, "Family"));

    struct Offer
    {
        QPointer<QFileDialog> dialog;
        QString title, filter, folder, name;
    };
    auto look = [](Offer *o, QWidget *d) {
        auto *files = qobject_cast<QFileDialog *>(d);
        QVERIFY(files);
        o->dialog = files;
        o->title = files->windowTitle();
        o->filter = files->selectedNameFilter();
        o->folder = files->directory().absolutePath();
        o->name = files->findChild<QLineEdit *>("fileNameEdit")->text();
    };
    auto check = [&](const Offer &o) {
        QCOMPARE(o.title, QString("Please select Save Path for messages."));
        QCOMPARE(o.filter, exportFilterTexts().constFirst());
        QCOMPARE(QDir(o.folder), QDir::home());
        QVERIFY2(QRegularExpression("^messages\\(\\d{8}-\\d{6}\\)$").match(o.name).hasMatch(),
                 qPrintable(o.name));
    };

    // A CSV export into another folder, then one the user leaves with
    // another folder, filter and name chosen.
    Offer first, second, third;
    {
        ModalAnswerer answerer;
        answerer.setDefaultBoxAnswer("btnOk");
        answerer.act("QFileDialog", later([&](QWidget *d) {
            look(&first, d);
            saveAs(ExportFilterCsv, out + "/family")(d);
        }));
        call(w, "miExport");
        QVERIFY(answerer.stuck().isEmpty());
        QVERIFY(QFile::exists(out + "/family.csv"));
    }
    {
        ModalAnswerer answerer;
        answerer.act("QFileDialog", later([&](QWidget *d) {
            look(&second, d);
            auto *files = static_cast<QFileDialog *>(d);
            files->setDirectory(out);
            files->selectNameFilter(exportFilterTexts().at(ExportFilterHtml));
            typePath(files, "left");
            files->reject();
        }));
        call(w, "miExport");
        QVERIFY(answerer.stuck().isEmpty());
    }
    {
        ModalAnswerer answerer;
        answerer.act("QFileDialog", later([&](QWidget *d) {
            look(&third, d);
            static_cast<QDialog *>(d)->reject();
        }));
        call(w, "miExport");
        QVERIFY(answerer.stuck().isEmpty());
    }
    for (const Offer *o : {&first, &second, &third})
        check(*o);
    // One dialog, made once: the first is still there after the others.
    QVERIFY(first.dialog);
    QCOMPARE(second.dialog.data(), first.dialog.data());
    QCOMPARE(third.dialog.data(), first.dialog.data());
    QCOMPARE(QDir(out).entryList(QDir::Files), QStringList {"family.csv"});
}

void TestCommands::variantsPickTheirLists()
{
    makeFamilyDb();
    // One window at a time: the second below replaces this one.
    auto first = std::make_unique<MainWindow>();
    MainWindow &w = *first;
    w.show();
    _AbsDBItemNode *family = localDb(w, "Family");
    selectNode(w, family);
    auto exportTxt = [&](const QString &name, const char *slot) {
        ModalAnswerer answerer;
        answerer.setDefaultBoxAnswer("btnOk");
        answerer.act("QFileDialog", saveAs(ExportFilterTxt, out + "/" + name));
        call(w, slot);
        return readAll(out + "/" + name + ".txt");
    };

    // Three selected rows, a whole database current: the three rows.
    selectRows(w, {0, 1, 2});
    const QString sel = exportTxt("sel", "miExport");
    QCOMPARE(sel.count("alice says"), 2);
    QVERIFY(sel.contains("bob only"));
    QVERIFY(!sel.contains("group"));

    // No selection, a conversation current: that conversation.
    selectNode(w, chatNode(family, "Alice"));
    treeSMS(w)->selectionModel()->clearSelection();
    const QString chat = exportTxt("chat", "miExport");
    QCOMPARE(chat.count("alice says"), 20);
    QVERIFY(!chat.contains("bob only"));

    // An empty selection asks nothing and starts nothing.
    for (auto slot : {"miExportSel", "miPrintSel",
                      "miExtractMediaSel", "miBackupSel",
                      "miDelSel"}) {
        ModalAnswerer answerer;
        answerer.act("QMessageBox", later([](QWidget *box) {
            saveShot(box, QStringLiteral("nomessagesbox"));
            ModalAnswerer::clickButton(box, "btnOk");
        }));
        call(w, slot);
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(answerer.seen().first().text,
                 QString("There are no messages to work on. Select some messages first."));
    }

    // The whole-node variants on an empty database do nothing at all.
    {
        PhoneSmsDb empty(localStore("Empty"), PhoneSchema::olderLocal());
    }
    first.reset();
    MainWindow w2;
    w2.show();
    selectNode(w2, localDb(w2, "Empty"));
    ModalAnswerer answerer;
    for (auto slot : {"miExportAll", "miPrintAll",
                      "miExtractMediaAll"})
        call(w2, slot);
    QCOMPARE(answerer.seen().size(), 0);
    QCOMPARE(filesBelow(out), (QStringList {"chat.txt", "sel.txt"}));
}

void TestCommands::printThroughPreview()
{
    makeFamilyDb();
    MainWindow w;
    w.show();
    _AbsDBItemNode *family = localDb(w, "Family");
    selectNode(w, family);
    selectNode(w, chatNode(family, "Alice"));

    ModalAnswerer answerer;
    int pages = -1;
    QString title;
    answerer.act("QPrintPreviewDialog", later([&](QWidget *d) {
        auto *preview = d->findChild<QPrintPreviewWidget *>();
        QVERIFY(preview);
        preview->updatePreview();
        pages = preview->pageCount();
        title = d->windowTitle();
        static_cast<QDialog *>(d)->reject();
    }));
    call(w, "miPrint");
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(title, QString("Print Messages"));
    QVERIFY2(pages >= 2, qPrintable(QString::number(pages))); // 20 bubbles fill pages

    // One selected row fits on one page.
    selectRows(w, {0});
    answerer.act("QPrintPreviewDialog", later([&](QWidget *d) {
        pages = d->findChild<QPrintPreviewWidget *>()->pageCount();
        static_cast<QDialog *>(d)->reject();
    }));
    call(w, "miPrint");
    QCOMPARE(pages, 1);
}

void TestCommands::extractTwiceInOneSecond()
{
    makeFamilyDb();
    MainWindow w;
    w.show();
    selectNode(w, localDb(w, "Family"));

    QStringList folders;
    for (int run = 0; run < 2; ++run) {
        ModalAnswerer answerer;
        answerer.setDefaultBoxAnswer("btnOk");
        answerer.act("QFileDialog", pickFolder(out));
        call(w, "miExtractMedia");
        QVERIFY(answerer.stuck().isEmpty());
        folders = QDir(out).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(folders.size(), run + 1);
    }
    // Each run has its own folder holding both pictures, whether or not the
    // two runs fell in one second.
    for (const QString &f : folders) {
        QVERIFY2(f.startsWith("attachments("), qPrintable(f));
        QCOMPARE(filesBelow(out + "/" + f), (QStringList {"beach.jpg", "cake.jpg"}));
    }
}

// ---- Deletion ----

void TestCommands::deleteSelectedMessages()
{
    makeFamilyDb();
    const QString dbPath = PhoneSmsDb::smsDbPathOf(localStore("Family"));
    MainWindow w;
    w.show();
    _AbsDBItemNode *family = localDb(w, "Family");
    selectNode(w, family);
    selectNode(w, chatNode(family, "Alice"));
    selectRows(w, {0, 1, 4});
    const MsgMessageList chosen = w.collectSelectedMessages();
    QList<qint64> rowids;
    for (auto *m : chosen)
        rowids << m->ROWID;

    // No: nothing happens.
    {
        ModalAnswerer answerer;
        answerer.press("QMessageBox", "btnNo");
        call(w, "miDel");
        // The question names the database the rows are deleted from.
        QCOMPARE(answerer.seen().first().shown,
                 QString("Confirm to delete the selected Messages?\nFamily"));
        QCOMPARE(countRows(dbPath, "select count(*) from message"), 23);
    }
    returnAnswersNo(w, dbPath, 23);

    ModalAnswerer answerer;
    answerer.press("QMessageBox", "btnYes");
    answerer.setDefaultBoxAnswer("btnOk");
    call(w, "miDel");
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().last().text, QString("Successfully Deleted 3 Messages."));
    QCOMPARE(countRows(dbPath, "select count(*) from message"), 20);
    // The beach picture went with its message; the cake stays.
    QCOMPARE(countRows(dbPath, "select count(*) from attachment"), 1);

    // The records are gone from the data set and the conversation; the
    // conversation node stays and the database is shown again.
    _MsgDataSet *set = family->dataSet.data();
    for (qint64 r : rowids)
        QVERIFY(!set->messages.contains(r));
    QVERIFY(chatNode(family, "Alice"));
    QTRY_COMPARE(w.currentNode(), static_cast<AbsTreeItemModel::_ItemNode *>(family));
    QCOMPARE(w.smsModelObject()->rowCount(), 20);
    for (auto *m : w.shownMessages())
        QCOMPARE(set->messages.value(m->ROWID), m);
    QCOMPARE(set->chats.first()->messages.size() + 3, 20); // Alice's chat lost three
}

void TestCommands::deleteConversation()
{
    makeFamilyDb();
    const QString dbPath = PhoneSmsDb::smsDbPathOf(localStore("Family"));
    MainWindow w;
    w.show();
    _AbsDBItemNode *family = localDb(w, "Family");
    selectNode(w, family);
    selectNode(w, chatNode(family, "Alice"));
    QCOMPARE(w.smsModelObject()->rowCount(), 20);
    returnAnswersNo(w, dbPath, 23);
    QVERIFY(chatNode(family, "Alice"));

    ModalAnswerer answerer;
    answerer.press("QMessageBox", "btnYes");
    answerer.setDefaultBoxAnswer("btnOk");
    call(w, "miDel"); // no row selected, a conversation current: the conversation
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().first().shown,
             QString("Confirm to delete Messages with this contact?\nAlice (Family)"));
    QCOMPARE(answerer.seen().last().text, QString("Successfully Deleted 20 Messages."));

    QCOMPARE(countRows(dbPath, "select count(*) from message"), 3);
    QCOMPARE(countRows(dbPath, "select count(*) from chat"), 2);
    QCOMPARE(countRows(dbPath, "select count(*) from attachment"), 0);
    QVERIFY(!chatNode(family, "Alice"));
    QCOMPARE(family->children.size(), 2);
    QCOMPARE(family->dataSet.data()->chats.size(), 2);
    QCOMPARE(family->dataSet.data()->messages.size(), 3);
    QCoreApplication::processEvents();
    QVERIFY(!w.currentNode());
    QCOMPARE(w.smsModelObject()->rowCount(), 0);
    // Nothing current: no command is offered.
    QCOMPARE(MainWindowTestAccess::actionState(w), QString("0000000"));
    saveShot(&w, QStringLiteral("mainwindow-after-delete"));

    // The database, shown again, lists what is left.
    selectNode(w, family);
    QCOMPARE(w.smsModelObject()->rowCount(), 3);
}

void TestCommands::deleteRecoveredConversation()
{
    makeFamilyDb();
    {
        // Two salvaged messages of a number the database no longer knows.
        IOS6MessageDb db(QDir(localStore("Family")), QString(), false);
        MessageRecycleDb &recycle = db.recycleStore();
        for (int i = 0; i < 2; ++i) {
            _MsgMessage m;
            m.text = QStringLiteral("salvaged %1").arg(i);
            m.date = 7000 + i;
            m.guid = PhoneSmsDb::newGuid();
            recycle.insertRecycledMessage(m, "+15559999", "+15559999", 40 + i);
        }
    }
    MainWindow w;
    w.show();
    _AbsDBItemNode *family = localDb(w, "Family");
    selectNode(w, family);
    // Shown beside the live ones, as the recovery command shows them.
    auto *db = dynamic_cast<IOS6MessageDb *>(family->db.data());
    QVERIFY(db);
    db->loadRecycledChats(family->dataSet);
    w.treeModelObject()->rebuildChatSessions(family);
    QCOMPARE(family->dataSet.data()->messages.size(), 25);
    AbsTreeItemModel::_ItemNode *red = chatNode(family, "+15559999");
    QVERIFY(red);
    selectNode(w, red);
    QCOMPARE(w.smsModelObject()->rowCount(), 2);

    ModalAnswerer answerer;
    answerer.press("QMessageBox", "btnYes");
    answerer.setDefaultBoxAnswer("btnOk");
    call(w, "miDel");
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().last().text, QString("Successfully Deleted 2 Messages."));
    QVERIFY(!chatNode(family, "+15559999"));
    QCOMPARE(family->dataSet.data()->messages.size(), 23);
    selectNode(w, family);
    QCOMPARE(w.smsModelObject()->rowCount(), 23);

    // They do not come back: they are gone from recycle.db, and the live
    // messages are all still there.
    const QString store = localStore("Family");
    QCOMPARE(countRows(store + "/recycle.db", "select count(*) from message"), 0);
    QCOMPARE(countRows(PhoneSmsDb::smsDbPathOf(store), "select count(*) from message"), 23);
    IOS6MessageDb again(QDir(store), QString(), false);
    MsgDataSet set;
    again.messages(set, 0);
    again.loadRecycledChats(set);
    QCOMPARE(set.data()->messages.size(), 23);
}

// sms.db commits, then recycle.db's commit fails (another connection reads
// it): the box says what was deleted and what was not, and the panes drop
// the live messages that are gone while they keep the recovered ones.
void TestCommands::deleteReportsWhatWentWhenRecycleDbStaysLocked()
{
    makeFamilyDb();
    const QString store = localStore("Family");
    {
        IOS6MessageDb db(QDir(store), QString(), false);
        MessageRecycleDb &recycle = db.recycleStore();
        for (int i = 0; i < 2; ++i) {
            _MsgMessage m;
            m.text = QStringLiteral("salvaged %1").arg(i);
            m.date = 7000 + i;
            m.guid = PhoneSmsDb::newGuid();
            recycle.insertRecycledMessage(m, "+15559999", "+15559999", 40 + i);
        }
    }
    MainWindow w;
    w.show();
    _AbsDBItemNode *family = localDb(w, "Family");
    selectNode(w, family);
    auto *db = dynamic_cast<IOS6MessageDb *>(family->db.data());
    QVERIFY(db);
    db->loadRecycledChats(family->dataSet);
    w.treeModelObject()->rebuildChatSessions(family);
    selectNode(w, family);
    // One live message and the two recovered ones.
    QList<int> rows;
    int liveIndex = -1;
    const QList<_MsgMessage *> shown = w.shownMessages();
    for (int i = 0; i < shown.size(); ++i) {
        if (shown.at(i)->text.startsWith("salvaged"))
            rows << i;
        else if (liveIndex < 0)
            liveIndex = i;
    }
    rows << liveIndex;
    std::sort(rows.begin(), rows.end());
    selectRows(w, rows);
    const MsgMessageList chosen = w.collectSelectedMessages();
    QCOMPARE(chosen.size(), 3);
    _MsgMessage *live = nullptr;
    for (_MsgMessage *m : chosen)
        if (!m->text.startsWith("salvaged"))
            live = m;
    QVERIFY(live);
    const qint64 liveRow = live->ROWID;
    const int before = int(family->dataSet.data()->messages.size());

    // Another connection reads recycle.db for longer than the commit waits.
    Sqlite3DB::setCommitPatienceMs(1000);
    auto patience = qScopeGuard([] { Sqlite3DB::setCommitPatienceMs(60000); });
    auto reader = std::make_unique<RawSqlite>(store + "/recycle.db", false, true);
    reader->exec("BEGIN");
    QCOMPARE(reader->scalar("select count(*) from message").toInt(), 2);

    ModalAnswerer answerer;
    answerer.press("QMessageBox", "btnYes");
    answerer.act("QMessageBox", later([](QWidget *box) {
                     saveShot(box, QStringLiteral("delete-partly-box"));
                     ModalAnswerer::clickButton(box, "btnOk");
                 }));
    call(w, "miDelSel");
    QVERIFY(answerer.stuck().isEmpty());
    const QString box = answerer.seen().last().text;
    QVERIFY2(box.contains("Deleted 1 of the 3 chosen Messages. The 2 recovered Messages among "
                          "them could not be deleted now"),
             qPrintable(box));
    QVERIFY2(box.contains("another program is using the database"), qPrintable(box));
    QCOMPARE(countRows(PhoneSmsDb::smsDbPathOf(store), "select count(*) from message"), 22);
    // The live message is gone from the panes; the recovered ones stay.
    _MsgDataSet *set = family->dataSet.data();
    QVERIFY(!set->messages.contains(liveRow));
    QCOMPARE(int(set->messages.size()), before - 1);
    selectNode(w, family);
    for (const _MsgMessage *m : w.shownMessages())
        QVERIFY(m->ROWID != liveRow);
    QCOMPARE(w.smsModelObject()->rowCount(), before - 1);
    reader.reset();

    // The recovered ones go at the next open of the database.
    IOS6MessageDb again(QDir(store), QString(), false);
    MsgDataSet again_set;
    again.messages(again_set, 0);
    again.loadRecycledChats(again_set);
    QCOMPARE(int(again_set.data()->messages.size()), 22);
    QCOMPARE(countRows(store + "/recycle.db", "select count(*) from message"), 0);
}

namespace {

// A source of 12 messages in two conversations (Ann's 8, then Ben's 4),
// two with a picture, written in pages of 1 KiB so that the message table
// spans several pages. Returns its sms.db.
QString makeTwelve(const QString &store, const PhoneSchema &schema)
{
    {
        PhoneSmsDb db(store, schema);
        const qint64 ann = db.addHandle("+15550101", "SMS", "us", {}, "Ann");
        const qint64 ben = db.addHandle("+15550102", "SMS", "us", {}, "Ben");
        const qint64 annChat = db.addChat(ann);
        const qint64 benChat = db.addChat(ben);
        for (int i = 0; i < 12; ++i) {
            const qint64 who = i < 8 ? ann : ben;
            const qint64 m = db.addText(i < 8 ? annChat : benChat,
                                        QStringLiteral("message %1 ").arg(i)
                                                + QString(300, QChar(u'a' + i)),
                                        who, 10000 + i * 100, i % 2);
            if (i == 2 || i == 10)
                db.addAttachment(m, QStringLiteral("pic%1.jpg").arg(i), "jpeg bytes");
        }
        db.close();
    }
    const QString path = PhoneSmsDb::smsDbPathOf(store);
    if (schema.localColumns)
        fillChatLastDates(path);
    RawSqlite raw(path);
    raw.exec("PRAGMA page_size=1024");
    raw.exec("VACUUM");
    return path;
}

void spoilDb(const QString &path, const QString &failure)
{
    if (failure == "damaged page") {
        damageLastMessagePage(path);
    } else if (failure == "missing table") {
        RawSqlite(path).exec("DROP TABLE chat_message_join");
    } else if (failure == "missing join table") {
        RawSqlite(path).exec("DROP TABLE message_attachment_join");
    } else {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(8192, 'x'));
    }
}

// 200 bytes of a table's first leaf page zeroed from its middle cell on
// (within the page), found from the b-tree pages as the file format lays
// them out: damage that SQLite reads past without an error, skipping rows.
void overwriteCells(const QString &dbPath, const QString &table)
{
    qint64 page = 0;
    int pageSize = 0;
    {
        RawSqlite db(dbPath);
        page = db.scalar("select rootpage from sqlite_master where name=?", {table}).toLongLong();
        pageSize = db.scalar("pragma page_size").toInt();
    }
    QVERIFY(page > 1);
    QFile f(dbPath);
    QVERIFY(f.open(QIODevice::ReadWrite));
    auto be = [](const QByteArray &b, int at, int n) {
        qint64 v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | quint8(b.at(at + i));
        return v;
    };
    for (int depth = 0; depth < 8; ++depth) {
        QVERIFY(f.seek((page - 1) * pageSize));
        const QByteArray bytes = f.read(pageSize);
        QCOMPARE(bytes.size(), pageSize);
        const int type = quint8(bytes.at(0));
        if (type == 0x0d) {
            const int cells = int(be(bytes, 3, 2));
            QVERIFY2(cells >= 2, "the leaf holds one cell");
            const qint64 cell = be(bytes, 8 + 2 * (cells / 2), 2);
            const QByteArray junk(int(std::min<qint64>(200, pageSize - cell)), '\0');
            QVERIFY(f.seek((page - 1) * pageSize + cell));
            QCOMPARE(f.write(junk), qint64(junk.size()));
            return;
        }
        QCOMPARE(type, 0x05); // an interior table page: its left-most child
        page = be(bytes, int(be(bytes, 12, 2)), 4);
    }
    QFAIL("no leaf page found");
}

// The rows the reader's message query gives through SQLite itself, and
// whether it gave them without an error; and SQLite's own check.
struct RawRead
{
    int messages = 0;
    bool error = false;
    bool sound = true;
};

RawRead rawRead(const QString &dbPath)
{
    RawRead r;
    sqlite3 *db = nullptr;
    sqlite3_open_v2(dbPath.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *st = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "select m.rowid from chat_message_join as j inner join message "
                                "as m on j.message_id = m.rowid",
                                -1, &st, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW)
        rc = SQLITE_OK, ++r.messages;
    r.error = rc != SQLITE_DONE;
    sqlite3_finalize(st);
    st = nullptr;
    sqlite3_prepare_v2(db, "pragma quick_check", -1, &st, nullptr);
    r.sound = sqlite3_step(st) == SQLITE_ROW
            && qstrcmp(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)), "ok") == 0;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return r;
}

} // namespace

void TestCommands::failedReadLeavesNothingBehind_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("failure");
    for (const char *kind : {"local database", "saved iPhone copy", "saved Android copy"})
        for (const char *failure :
             {"damaged page", "missing table", "missing join table", "not a database"})
            QTest::addRow("%s, %s", kind, failure) << kind << failure;
}

// A source whose read fails part-way: each click on it reads again and
// tells the error again, with empty panes, no conversation nodes and no
// command, and no command run by name takes the part that was read. A
// later read that succeeds shows the whole again.
void TestCommands::failedReadLeavesNothingBehind()
{
    QFETCH(QString, kind);
    QFETCH(QString, failure);
    const bool local = kind == "local database";
    const QString store = twelveStore(kind);
    const PhoneSchema schema = local ? PhoneSchema::olderLocal() : PhoneSchema::ios6();
    const QString path = makeTwelve(store, schema);
    spoilDb(path, failure);
    if (QTest::currentTestFailed())
        return;

    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    MainWindow w;
    w.resize(1000, 680);
    w.show();
    _AbsDBItemNode *src = local ? localDb(w, "Twelve") : savedCopy(w, "Twelve");
    QVERIFY(src);
    // A saved copy's conversations are read at start, when they can be;
    // the first one chosen reads the copy's messages, and meets the failure.
    QList<TreeNodeRef> chats;
    for (auto *c : src->children)
        chats << w.nodeRef(c);
    if (!chats.isEmpty()) {
        const qsizetype boxes = answerer.seen().size();
        selectNode(w, chats.first().resolve());
        QVERIFY(answerer.stuck().isEmpty());
        QCOMPARE(answerer.seen().size(), boxes + 1);
        QCOMPARE(answerer.seen().last().icon, int(QMessageBox::Critical));
        QVERIFY(src->readFailed);
        QVERIFY(src->children.isEmpty());
        QCOMPARE(w.smsModelObject()->rowCount(), 0);
        QCOMPARE(MainWindowTestAccess::actionState(w), QString("0000000"));
    }
    const QStringList filesBefore = filesBelow(dataFolder().absolutePath());
    AbsTreeItemModel::_ItemNode *root = local
            ? static_cast<AbsTreeItemModel::_ItemNode *>(w.treeModelObject()->localDbRoot)
            : w.treeModelObject()->devicesRoot;
    const QStringList menuLeft
            = local ? QStringList {"Delete this Database"} : QStringList {"View Cache Files"};

    for (int click = 1; click <= 3; ++click) {
        selectNode(w, root);
        const qsizetype boxes = answerer.seen().size();
        selectNode(w, src);
        QVERIFY(answerer.stuck().isEmpty());
        QCOMPARE(answerer.seen().size(), boxes + 1);
        QCOMPARE(answerer.seen().last().icon, int(QMessageBox::Critical));
        QCOMPARE(w.currentNode(), static_cast<AbsTreeItemModel::_ItemNode *>(src));
        QVERIFY(src->readFailed);
        QCOMPARE(w.smsModelObject()->rowCount(), 0);
        QVERIFY(w.bubbleViewMgr().messages().isEmpty());
        QCOMPARE(child<QLabel>(w, "lbSMSCount")->text(), QString("Messages: 0"));
        QCOMPARE(MainWindowTestAccess::actionState(w), QString("0000000"));
        // Nothing of the read is left: no set, no conversation node.
        QVERIFY(src->children.isEmpty());
        QVERIFY(!src->dataSet.data() || src->dataSet.data()->messages.isEmpty());
        for (const TreeNodeRef &c : chats)
            QVERIFY(!c.resolve());
        // The menus offer what the toolbar offers.
        QCOMPARE(MainWindowTestAccess::treeMenuEntries(w, src), menuLeft);
        QVERIFY(listMenuEntries(w).isEmpty());
        if (click == 2 && kind == "local database" && failure == "damaged page")
            saveShot(&w, QStringLiteral("failed-read-second-click"));
        if (click == 3)
            break;

        // Every command on messages run by name ("Delete this Database" may
        // stay: it reads nothing): the error again, or a refusal; never
        // a dialog of the command, a success or a file.
        for (const char *slot :
             {"miExport", "miExportAll", "miPrint", "miPrintAll", "miExtractMedia",
              "miExtractMediaAll", "miExport2ITunesBKAll", "miDb2IAll", "miBackupAll", "miA2IAll",
              "miDb2AAll", "miDelSel", "miRecoverDeleted"}) {
            ModalAnswerer running;
            answerBoxes(running, {"btnOk", "btnNo"}, 3);
            call(w, slot);
            QVERIFY2(running.stuck().isEmpty(), slot);
            for (const auto &seen : running.seen()) {
                QVERIFY2(seen.className == "QMessageBox",
                         qPrintable(slot + (": " + seen.className)));
                QVERIFY2(!seen.shown.contains("Success"), qPrintable(seen.shown));
                QVERIFY2(seen.icon != int(QMessageBox::Question), qPrintable(seen.shown));
            }
            QVERIFY2(src->readFailed, slot);
            QVERIFY2(src->children.isEmpty(), slot);
        }
        QVERIFY(filesBelow(out).isEmpty());
        QCOMPARE(filesBelow(dataFolder().absolutePath()), filesBefore);
    }

    // Mended, it reads whole again. (A saved copy without that table was
    // listed as a copy of the older layout: it reads as one until the next
    // start.)
    if (!local && failure == "missing table")
        return;
    src->db->close();
    makeTwelve(store, schema);
    selectNode(w, root);
    selectNode(w, src);
    QVERIFY(answerer.stuck().isEmpty());
    QVERIFY2(!src->readFailed, qPrintable(answerer.seen().last().shown));
    QCOMPARE(w.smsModelObject()->rowCount(), 12);
    QCOMPARE(src->children.size(), 2);
    int withPicture = 0;
    for (const _MsgMessage *m : w.shownMessages())
        withPicture += m->attachments.isEmpty() ? 0 : 1;
    QCOMPARE(withPicture, 2);
    if (local)
        QCOMPARE(MainWindowTestAccess::actionState(w), QString("0001111"));
}

void TestCommands::damageSkippedByTheReaderIsTold_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("table");
    for (const char *kind : {"local database", "saved iPhone copy", "saved Android copy"})
        for (const char *table : {"message", "chat_message_join"})
            QTest::addRow("%s, %s page", kind, table) << kind << table;
}

// A damaged page that SQLite reads past, skipping rows without an error: a
// click on the source tells which source is damaged and how many messages
// could be read, shows none of them, offers nothing and writes nothing; no
// command run by name passes the part off as the whole.
void TestCommands::damageSkippedByTheReaderIsTold()
{
    QFETCH(QString, kind);
    QFETCH(QString, table);
    const bool local = kind == "local database";
    const QString store = twelveStore(kind);
    const QString path = makeTwelve(store, local ? PhoneSchema::olderLocal() : PhoneSchema::ios6());
    overwriteCells(path, table);
    if (QTest::currentTestFailed())
        return;
    // The fixture: SQLite reads part of it without a word; its check sees it.
    const RawRead raw = rawRead(path);
    QVERIFY(!raw.error);
    QVERIFY2(raw.messages < 12, qPrintable(QString::number(raw.messages)));
    QVERIFY(!raw.sound);
    const QByteArray bytes = fileHash(path);

    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    MainWindow w;
    w.resize(1000, 680);
    w.show();
    _AbsDBItemNode *src = local ? localDb(w, "Twelve") : savedCopy(w, "Twelve");
    QVERIFY(src);
    if (local && table == "message")
        answerer.act("QMessageBox", [](QWidget *box) {
            saveShot(box, QStringLiteral("damaged-database-box"));
            ModalAnswerer::clickButton(box, "btnOk");
        });
    selectNode(w, src);
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().last().icon, int(QMessageBox::Critical));
    const QString box = answerer.seen().last().text;
    QVERIFY2(box.contains("Twelve is damaged"), qPrintable(box));
    QVERIFY2(box.contains(QStringLiteral("only %1 of its messages").arg(raw.messages)),
             qPrintable(box));
    QVERIFY2(box.contains(QDir::toNativeSeparators(path)), qPrintable(box));
    QVERIFY(src->readFailed);
    QVERIFY(src->children.isEmpty());
    QCOMPARE(w.smsModelObject()->rowCount(), 0);
    QCOMPARE(child<QLabel>(w, "lbSMSCount")->text(), QString("Messages: 0"));
    QCOMPARE(MainWindowTestAccess::actionState(w), QString("0000000"));
    if (local && table == "message")
        saveShot(&w, QStringLiteral("damaged-database-clicked"));
    const QStringList filesBefore = filesBelow(dataFolder().absolutePath());

    for (const char *slot : {"miExport", "miExportAll", "miBackupAll", "miRecoverDeleted"}) {
        ModalAnswerer running;
        answerBoxes(running, {"btnOk", "btnNo"}, 3);
        running.act("QFileDialog", saveAs(ExportFilterTxt, out + "/twelve"));
        call(w, slot);
        QVERIFY2(running.stuck().isEmpty(), slot);
        for (const QString &text : messageBoxTexts(running))
            QVERIFY2(!text.contains("Success"), qPrintable(slot + (": " + text)));
        QVERIFY2(src->readFailed, slot);
    }
    QVERIFY(filesBelow(out).isEmpty());
    QCOMPARE(filesBelow(dataFolder().absolutePath()), filesBefore);
    w.close();
    QCOMPARE(fileHash(path), bytes);
}

void TestCommands::conversationOfAnUnreadSourceReadsItFirst_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("way");
    for (const char *kind : {"saved iPhone copy", "saved Android copy"})
        for (const char *way : {"click", "contact search", "keyboard"})
            QTest::addRow("%s, %s", kind, way) << kind << way;
}

// A saved copy's conversations are read at start, their messages not: a
// conversation reached before the copy itself reads the copy first, and
// shows and offers what it holds.
void TestCommands::conversationOfAnUnreadSourceReadsItFirst()
{
    QFETCH(QString, kind);
    QFETCH(QString, way);
    const QString store = twelveStore(kind);
    makeTwelve(store, PhoneSchema::ios6());

    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    MainWindow w;
    w.resize(1000, 680);
    w.show();
    _AbsDBItemNode *src = savedCopy(w, "Twelve");
    QVERIFY(src);
    QCOMPARE(src->children.size(), 2); // Ben's (newer), then Ann's
    AbsTreeItemModel::_ItemNode *ann = src->children.at(1);
    QVERIFY2(ann->text.contains("5550101"), qPrintable(ann->text));
    // Nothing read yet, nothing to act on.
    const QRegularExpression command(QStringLiteral("^(Backup|Transfer|Extract|Export|Print)"));
    QCOMPARE(MainWindowTestAccess::treeMenuEntries(w, ann).filter(command), QStringList());

    MyTreeView *tree = treeDS(w);
    if (way == "click") {
        selectNode(w, ann);
    } else if (way == "contact search") {
        // The tree's current row on Ben's without selecting it, then Ann
        // searched for from there.
        tree->selectionModel()->setCurrentIndex(
                w.treeModelObject()->indexForNode(src->children.at(0)),
                QItemSelectionModel::NoUpdate);
        child<QLineEdit>(w, "txtHandleKeyword")->setText("0101");
        QMetaObject::invokeMethod(&w, "searchCotnact");
    } else {
        // The copy unfolded, then up from "Local Databases": the last row
        // above it, Ann's.
        tree->expand(w.treeModelObject()->indexForNode(src));
        selectNode(w, w.treeModelObject()->localDbRoot);
        tree->setFocus();
        QTest::keyClick(tree, Qt::Key_Up);
    }
    QCoreApplication::processEvents();
    QVERIFY2(w.currentNode() == ann, qPrintable(w.currentNode() ? w.currentNode()->text : "none"));
    QVERIFY(answerer.seen().isEmpty());
    QCOMPARE(w.smsModelObject()->rowCount(), 8);
    QCOMPARE(child<QLabel>(w, "lbSMSCount")->text(), QString("Messages: 8"));
    const QString offered = MainWindowTestAccess::actionState(w);
    if (way == "click")
        saveShot(&w,
                 QStringLiteral("%1-conversation-clicked-first")
                         .arg(kind == "saved iPhone copy" ? "saved-iphone" : "saved-android"));

    if (kind == "saved Android copy") {
        // (An iPhone's messages are offered to no command of this kind.)
        answerer.act("QFileDialog", saveAs(ExportFilterTxt, out + "/ann"));
        call(w, "miExport");
        QVERIFY(answerer.stuck().isEmpty());
        QCOMPARE(answerer.seen().last().text, QString("Successfully exported 8 Messages."));
        const QString text = readAll(out + "/ann.txt");
        QVERIFY(text.contains("message 7 ") && !text.contains("message 8 "));
    }

    // The conversation offers what its source offers, and the source,
    // read now, is not read again for it.
    selectNode(w, src);
    QCOMPARE(w.smsModelObject()->rowCount(), 12);
    QCOMPARE(offered, MainWindowTestAccess::actionState(w));
}

void TestCommands::removingANodeChoosesNoOther_data()
{
    QTest::addColumn<QString>("removed");
    QTest::addColumn<QString>("question");
    QTest::newRow("database") << "Family"
                              << "Confirm to delete this Database?\nFamily";
    QTest::newRow("conversation")
            << "Alice"
            << "Confirm to delete Messages with this contact?\nAlice (Family)";
    QTest::newRow("recovered conversation")
            << "+15559999"
            << "Confirm to delete Messages with this contact?\n+15559999 (Family)";
}

// A node removed through its menu: the question names it, and nothing is
// chosen afterwards, so that the toolbar's Delete with a Yes removes
// nothing more.
void TestCommands::removingANodeChoosesNoOther()
{
    QFETCH(QString, removed);
    QFETCH(QString, question);
    makeFamilyDb();
    {
        IOS6MessageDb db(QDir(localStore("Family")), QString(), false);
        _MsgMessage m;
        m.text = QStringLiteral("salvaged");
        m.date = 7000;
        m.guid = PhoneSmsDb::newGuid();
        db.recycleStore().insertRecycledMessage(m, "+15559999", "+15559999", 40);
    }
    QStringList others;
    for (const char *name : {"Aunts", "Cousins", "Uncles"}) {
        PhoneSmsDb db(localStore(name), PhoneSchema::olderLocal());
        const qint64 h = db.addHandle("+15550200", "SMS", "us", {}, "Kin");
        db.addText(db.addChat(h), "kept", h, 1000);
        db.close();
        fillChatLastDates(db.path());
        others << db.path();
    }

    MainWindow w;
    w.resize(1000, 680);
    w.show();
    _AbsDBItemNode *family = localDb(w, "Family");
    selectNode(w, family);
    AbsTreeItemModel::_ItemNode *node = family;
    if (removed != "Family") {
        node = nullptr;
        for (auto *c : family->children)
            if (c->text == removed)
                node = c;
        QVERIFY(node);
        selectNode(w, node);
    }
    QVERIFY(w.smsModelObject()->rowCount() > 0);

    ModalAnswerer answerer;
    answerer.act("QMessageBox", later([](QWidget *box) {
                     saveShot(box, QStringLiteral("delete-question-names-what"));
                     ModalAnswerer::clickButton(box, "btnYes");
                 }));
    answerer.setDefaultBoxAnswer("btnOk");
    QVERIFY(MainWindowTestAccess::runTreeMenuEntry(
            w, node,
            removed == "Family" ? "Delete this Database" : "Delete Messages with this contact"));
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().first().shown, question);
    QVERIFY(answerer.seen().last().shown.startsWith("Successfully"));
    QCoreApplication::processEvents();
    if (removed == "Family")
        saveShot(&w, QStringLiteral("tree-after-delete-database"));

    // Nothing chosen, nothing shown, nothing offered; no other database read.
    QVERIFY(!w.currentNode());
    QCOMPARE(w.smsModelObject()->rowCount(), 0);
    QCOMPARE(child<QLabel>(w, "lbSMSCount")->text(), QString("Messages: 0"));
    QCOMPARE(MainWindowTestAccess::actionState(w), QString("0000000"));
    for (const char *name : {"Aunts", "Cousins", "Uncles"})
        QVERIFY(localDb(w, name)->children.isEmpty());

    // Delete again, Yes to every question: nothing more goes.
    ModalAnswerer again;
    again.setDefaultBoxAnswer("btnYes");
    MainWindowTestAccess::deleteAction(w)->trigger();
    call(w, "miDel");
    QCoreApplication::processEvents();
    QVERIFY(again.seen().isEmpty());
    for (const QString &db : others)
        QCOMPARE(countRows(db, "select count(*) from message"), 1);
    if (removed != "Family")
        QVERIFY(localDb(w, "Family"));
}

void TestCommands::failedOpenLeavesNothingToActOn_data()
{
    QTest::addColumn<QString>("clicked");
    QTest::addColumn<QString>("actions"); // then
    QTest::newRow("database that is not a database") << "Broken"
                                                     << "0000000";
    QTest::newRow("database without conversations") << "Empty"
                                                    << "0001111";
}

// A saved iPhone copy's conversation is shown, its node folded, and a local
// database clicked that shows nothing (it fails to open, or holds no
// conversation): the panes empty, and nothing the user does then writes
// into the copy.
void TestCommands::failedOpenLeavesNothingToActOn()
{
    QFETCH(QString, clicked);
    QFETCH(QString, actions);
    DemoDataSpec demo;
    demo.messages = 300;
    demo.chats = 6;
    demo.deletedMessages = false;
    QVERIFY(fillDemoDataFolder(dataFolder().absolutePath(), demo) > 300);
    makeBrokenDb(localStore("Broken"));
    {
        PhoneSmsDb empty(localStore("Empty"), PhoneSchema::olderLocal());
    }
    const QString copyDb = smsDbBelow(dataFolder().absoluteFilePath("virtual_ios/Demo iPhone"));
    QVERIFY(!copyDb.isEmpty());
    const qint64 copyMessages = countRows(copyDb, "select count(*) from message");
    const QByteArray copyBytes = fileHash(copyDb);

    MainWindow w;
    w.resize(1000, 680);
    w.show();
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    _AbsDBItemNode *iphone = savedCopy(w, "Demo iPhone");
    QVERIFY(iphone && !iphone->children.isEmpty());
    selectNode(w, iphone);
    selectNode(w, iphone->children.first());
    QVERIFY(w.smsModelObject()->rowCount() > 0);
    QVERIFY(!child<QLabel>(w, "lbChatName")->text().isEmpty());
    treeDS(w)->collapse(w.treeModelObject()->indexForNode(iphone));
    QCoreApplication::processEvents();
    // Whatever folding showed, the header names what the panes show.
    if (w.smsModelObject()->rowCount() == 0)
        QCOMPARE(child<QLabel>(w, "lbChatName")->text(), QString());

    selectNode(w, localDb(w, clicked));
    QVERIFY(answerer.stuck().isEmpty());
    if (clicked == "Broken") {
        QCOMPARE(answerer.seen().size(), 1);
        QVERIFY2(answerer.seen().first().shown.contains("not a database"),
                 qPrintable(answerer.seen().first().shown));
    } else {
        QCOMPARE(answerer.seen().size(), 0);
    }
    QCOMPARE(w.currentNode(), static_cast<AbsTreeItemModel::_ItemNode *>(localDb(w, clicked)));
    QCOMPARE(w.smsModelObject()->rowCount(), 0);
    QVERIFY(w.bubbleViewMgr().messages().isEmpty());
    QVERIFY(!w.shownSource());
    QCOMPARE(child<QLabel>(w, "lbSMSCount")->text(), QString("Messages: 0"));
    QCOMPARE(child<QLabel>(w, "lbChatName")->text(), QString());
    QCOMPARE(MainWindowTestAccess::actionState(w), actions);
    if (clicked == "Broken") {
        QVERIFY(listMenuEntries(w).isEmpty());
        saveShot(&w, QStringLiteral("failed-open"));
    }

    // The user goes on: a row, the toolbar's Delete, Yes to every question;
    // the list's Delete entry.
    selectRows(w, {0});
    ModalAnswerer deleting;
    answerBoxes(deleting, {"btnYes", "btnOk"});
    MainWindowTestAccess::deleteAction(w)->trigger();
    call(w, "miDelSel");
    QVERIFY(deleting.stuck().isEmpty());
    for (const auto &seen : deleting.seen())
        QVERIFY2(!seen.text.contains("Messages."), qPrintable(seen.text));
    QCOMPARE(countRows(copyDb, "select count(*) from message"), copyMessages);
    QCOMPARE(fileHash(copyDb), copyBytes);
    QVERIFY(w.collectSelectedMessages().isEmpty());

    // Another node chosen afterwards shows and offers its own again.
    selectNode(w, iphone);
    QVERIFY(w.smsModelObject()->rowCount() > 0);
    QCOMPARE(MainWindowTestAccess::actionState(w), QString("0000000"));
}

void TestCommands::commandsFollowTheRowsOwnSource_data()
{
    QTest::addColumn<QString>("source"); // whose rows the list shows
    QTest::addColumn<QString>("slot");
    QTest::addColumn<bool>("allowed");
    for (const char *slot :
         {"miDelSel", "miExportSel", "miPrintSel", "miExtractMediaSel", "miBackupSel", "miDb2ISel",
          "miExport2ITunesBKSel", "miA2ISel", "miDb2ASel", "miA2ASel"})
        QTest::addRow("iPhone copy, %s", slot) << "Demo iPhone" << slot << false;
    for (const char *slot : {"miDelSel", "miDb2ISel", "miExport2ITunesBKSel", "miDb2ASel"})
        QTest::addRow("Android copy, %s", slot) << "Demo Android" << slot << false;
    QTest::newRow("Android copy, export") << "Demo Android"
                                          << "miExportSel" << true;
    QTest::newRow("local database, delete") << "Demo Archive"
                                            << "miDelSel" << true;
}

// Rows shown under another node than their source's (as a node that showed
// nothing new used to leave them): a command on them acts only where their
// own source offers it, whatever the current node offers.
void TestCommands::commandsFollowTheRowsOwnSource()
{
    QFETCH(QString, source);
    QFETCH(QString, slot);
    QFETCH(bool, allowed);
    DemoDataSpec demo;
    demo.messages = 300;
    demo.chats = 6;
    demo.deletedMessages = false;
    QVERIFY(fillDemoDataFolder(dataFolder().absolutePath(), demo) > 300);
    makeFamilyDb();
    QStringList dbs;
    for (QDirIterator it(dataFolder().absolutePath(), {"sms.db"}, QDir::Files,
                         QDirIterator::Subdirectories);
         it.hasNext();)
        dbs << it.next();
    QCOMPARE(dbs.size(), 4);
    QList<qint64> before;
    for (const QString &db : dbs)
        before << countRows(db, "select count(*) from message");

    MainWindow w;
    w.show();
    _AbsDBItemNode *src = source == "Demo Archive" ? localDb(w, source) : savedCopy(w, source);
    QVERIFY(src);
    selectNode(w, src);
    QVERIFY(w.smsModelObject()->rowCount() > 2);
    const MsgMessageList rows = w.shownMessages().mid(0, 2);
    // Family, a local database, is current: every command of its kind is on.
    _AbsDBItemNode *family = localDb(w, "Family");
    selectNode(w, family);
    QCOMPARE(MainWindowTestAccess::actionState(w), QString("0001111"));
    w.showNodeMessages(rows, nullptr);
    selectRows(w, {0, 1});
    QCOMPARE(w.collectSelectedMessages().size(), 2);

    ModalAnswerer answerer;
    answerBoxes(answerer, {"btnNo", "btnOk"});
    call(w, qPrintable(slot));
    QVERIFY2(answerer.stuck().isEmpty(), qPrintable(answerer.stuck().join('\n')));
    const QString refusal = ids("IDS_COMMAND_NOT_OFFERED_FOR_%1").arg(source);
    QVERIFY(!answerer.seen().isEmpty());
    if (allowed) {
        for (const auto &seen : answerer.seen())
            QVERIFY2(seen.shown != refusal, qPrintable(seen.shown));
    } else {
        QCOMPARE(answerer.seen().size(), 1);
        QCOMPARE(answerer.seen().first().shown, refusal);
    }
    for (int i = 0; i < dbs.size(); ++i)
        QVERIFY2(countRows(dbs.at(i), "select count(*) from message") == before.at(i),
                 qPrintable(dbs.at(i)));
}

// Rows whose records no listed source holds are deleted from nowhere: not
// from the current node's database, which holds rows of the same row ids.
// (The window's own paths empty the panes before a source leaves the tree;
// the rows here are put in the list by hand.)
void TestCommands::deleteRowsOfNoListedSource()
{
    makeFamilyDb();
    const QString familyPath = PhoneSmsDb::smsDbPathOf(localStore("Family"));
    // The same database read into a set of its own, as a source that left
    // the tree would leave its records.
    MsgDataSet gone;
    {
        IOS6MessageDb elsewhere(QDir(localStore("Family")), QString(), false);
        elsewhere.messages(gone, 0);
    }
    QCOMPARE(gone.data()->messages.size(), 23);
    MainWindow w;
    w.show();
    _AbsDBItemNode *family = localDb(w, "Family");
    selectNode(w, family);
    w.showNodeMessages(gone.data()->messages.values(), nullptr);
    selectRows(w, {0, 1, 2});
    QCOMPARE(w.collectSelectedMessages().size(), 3);

    for (const char *slot : {"miDelSel", "miDel"}) {
        ModalAnswerer answerer;
        answerer.setDefaultBoxAnswer("btnYes");
        answerer.press("QMessageBox", "btnOk");
        call(w, slot);
        QVERIFY(answerer.stuck().isEmpty());
        QCOMPARE(messageBoxTexts(answerer), QStringList {ids("IDS_DELETE_SOURCE_GONE")});
    }
    QCOMPARE(countRows(familyPath, "select count(*) from message"), 23);
    QCOMPARE(family->dataSet.data()->messages.size(), 23);
    w.clearMessageView();
}

// A number's SMS chat and iMessage chat make one conversation; a message
// joined to both is listed, counted and deleted once.
void TestCommands::conversationOfTwoChatsListsEachMessageOnce()
{
    const QString dbPath = PhoneSmsDb::smsDbPathOf(localStore("Twice"));
    {
        PhoneSmsDb db(localStore("Twice"), PhoneSchema::olderLocal());
        const qint64 sms = db.addHandle("+15550001", "SMS", "us", {}, "Alice");
        const qint64 im = db.addHandle("+15550001", "iMessage", "us", {}, "Alice");
        const qint64 smsChat = db.addChat(sms, "SMS");
        const qint64 imChat = db.addChat(im, "iMessage");
        db.addText(smsChat, "by sms", sms, 1000);
        const qint64 both = db.addText(smsChat, "filed twice", sms, 2000);
        db.addText(imChat, "by imessage", im, 3000);
        db.db().exec(QStringLiteral("insert into chat_message_join (chat_id, message_id) "
                                    "values (%1, %2)")
                             .arg(imChat)
                             .arg(both));
        db.close();
        fillChatLastDates(db.path());
    }
    MainWindow w;
    w.show();
    _AbsDBItemNode *twice = localDb(w, "Twice");
    selectNode(w, twice);
    QCOMPARE(twice->children.size(), 1);
    auto *conversation = static_cast<_ChatSessionItemNode *>(twice->children.first());
    QCOMPARE(conversation->chats.size(), 2);
    selectNode(w, conversation);
    QStringList texts;
    for (const _MsgMessage *m : w.shownMessages())
        texts << m->text;
    QCOMPARE(texts, (QStringList {"by sms", "filed twice", "by imessage"}));
    QCOMPARE(w.bubbleViewMgr().messages().size(), 3);
    QCOMPARE(child<QLabel>(w, "lbSMSCount")->text(), QString("Messages: 3"));

    ModalAnswerer answerer;
    answerer.press("QMessageBox", "btnYes");
    answerer.setDefaultBoxAnswer("btnOk");
    call(w, "miDel");
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().last().text, QString("Successfully Deleted 3 Messages."));
    QCOMPARE(countRows(dbPath, "select count(*) from message"), 0);
    QVERIFY(twice->children.isEmpty());
}

// A message filed in two conversations (a join row for each) leaves both
// when it is deleted; a conversation it leaves empty goes from the database.
void TestCommands::deleteMessageOfTwoConversations()
{
    const QString dbPath = PhoneSmsDb::smsDbPathOf(localStore("Shared"));
    {
        PhoneSmsDb db(localStore("Shared"), PhoneSchema::olderLocal());
        const qint64 alice = db.addHandle("+15550001", "SMS", "us", {}, "Alice");
        const qint64 bob = db.addHandle("+15550002", "SMS", "us", {}, "Bob");
        const qint64 dan = db.addHandle("+15550004", "SMS", "us", {}, "Dan");
        const qint64 aliceChat = db.addChat(alice);
        const qint64 bobChat = db.addChat(bob);
        const qint64 danChat = db.addChat(dan);
        qint64 shared = 0;
        for (int i = 0; i < 5; ++i)
            shared = db.addText(aliceChat, QStringLiteral("alice says %1").arg(i), alice,
                                10000 + i * 1000);
        db.addText(bobChat, "bob only", bob, 5000);
        // "alice says 4" is filed under Bob's and Dan's chats too.
        for (const qint64 chat : {bobChat, danChat})
            db.db().exec(QStringLiteral("insert into chat_message_join (chat_id, message_id) "
                                        "values (%1, %2)")
                                 .arg(chat)
                                 .arg(shared));
        db.close();
        fillChatLastDates(db.path());
    }
    MainWindow w;
    w.show();
    _AbsDBItemNode *source = localDb(w, "Shared");
    selectNode(w, source);
    QCOMPARE(source->children.size(), 3);
    selectNode(w, chatNode(source, "Alice"));
    QCOMPARE(w.smsModelObject()->rowCount(), 5);
    selectRows(w, {4});
    QCOMPARE(w.collectSelectedMessages().first()->text, QString("alice says 4"));

    ModalAnswerer answerer;
    answerer.press("QMessageBox", "btnYes");
    answerer.setDefaultBoxAnswer("btnOk");
    call(w, "miDelSel");
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().last().text, QString("Successfully Deleted 1 Messages."));

    // No conversation lists a record the set no longer holds.
    _MsgDataSet *set = source->dataSet.data();
    QCOMPARE(set->messages.size(), 5);
    for (const _MsgChat *c : std::as_const(set->chats))
        for (_MsgMessage *m : c->messages)
            QCOMPARE(set->messages.value(m->ROWID), m);
    QTRY_COMPARE(w.currentNode(), static_cast<AbsTreeItemModel::_ItemNode *>(source));
    selectNode(w, chatNode(source, "Bob"));
    QCOMPARE(w.smsModelObject()->rowCount(), 1);
    QCOMPARE(w.shownMessages().first()->text, QString("bob only"));
    selectNode(w, chatNode(source, "Alice"));
    QCOMPARE(w.smsModelObject()->rowCount(), 4);
    selectNode(w, chatNode(source, "Dan"));
    QCOMPARE(w.smsModelObject()->rowCount(), 0);

    // In the database: the message and its joins gone, and Dan's chat,
    // which it left empty.
    QCOMPARE(countRows(dbPath, "select count(*) from message"), 5);
    QCOMPARE(countRows(dbPath, "select count(*) from chat_message_join where message_id=5"), 0);
    QCOMPARE(countRows(dbPath, "select count(*) from chat"), 2);
}

// Rows another window of the program deleted meanwhile are not counted as
// deleted by this one.
void TestCommands::deleteCountsWhatTheDatabaseDeleted()
{
    makeFamilyDb();
    const QString dbPath = PhoneSmsDb::smsDbPathOf(localStore("Family"));
    MainWindow w;
    w.show();
    _AbsDBItemNode *family = localDb(w, "Family");
    selectNode(w, family);
    selectNode(w, chatNode(family, "Alice"));
    selectRows(w, {0, 1, 2});
    QList<qint64> rowids;
    for (const _MsgMessage *m : w.collectSelectedMessages())
        rowids << m->ROWID;
    std::sort(rowids.begin(), rowids.end());
    {
        RawSqlite other(dbPath);
        other.exec(QStringLiteral("delete from message where rowid in (%1, %2)")
                           .arg(rowids.at(0))
                           .arg(rowids.at(2)));
    }

    ModalAnswerer answerer;
    answerer.press("QMessageBox", "btnYes");
    answerer.setDefaultBoxAnswer("btnOk");
    call(w, "miDel");
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().last().text,
             ids("IDS_SUC_DELETE_%1_OF_%2_MESSAGES").arg(1).arg(3));
    QVERIFY(answerer.seen().last().text.startsWith("Deleted 1 of the 3 chosen Messages."));
    QCOMPARE(countRows(dbPath, "select count(*) from message"), 20);
    // Nothing of the three is shown any more.
    QTRY_COMPARE(w.currentNode(), static_cast<AbsTreeItemModel::_ItemNode *>(family));
    QCOMPARE(w.smsModelObject()->rowCount(), 20);
}

// The database file replaced while the question was open (a copy put
// back by hand, or the database deleted and made anew by another window of
// the program): its rows under the same row ids are other messages, and the
// deletion leaves every one of them, with the empty conversation it holds
// under the row id of the shown one.
void TestCommands::deleteLeavesRowsOfADatabaseReplacedMeanwhile_data()
{
    QTest::addColumn<QString>("slot");
    QTest::addColumn<int>("chosen");
    QTest::addColumn<int>("others"); // messages of the other database
    QTest::newRow("selected rows") << "miDelSel" << 3 << 25;
    QTest::newRow("conversation") << "miDelChat" << 20 << 25;
    // Row ids past the other database's last: no row to match.
    QTest::newRow("conversation, fewer rows there") << "miDelChat" << 20 << 10;
}

void TestCommands::deleteLeavesRowsOfADatabaseReplacedMeanwhile()
{
    QFETCH(QString, slot);
    QFETCH(int, chosen);
    QFETCH(int, others);
    makeFamilyDb();
    const QString dbPath = PhoneSmsDb::smsDbPathOf(localStore("Family"));
    // The other database: an empty group conversation first (the row id of
    // Alice's), then the messages of one correspondent.
    const QString otherStore = env.makeDir(QStringLiteral("other-%1-%2").arg(slot).arg(others));
    {
        PhoneSmsDb db(otherStore, PhoneSchema::olderLocal());
        const qint64 zoe = db.addHandle("+15550009", "SMS", "us", {}, "Zoe");
        const qint64 yan = db.addHandle("+15550008", "SMS", "us", {}, "Yan");
        db.addGroupChat({zoe, yan}, "iMessage", "Empty club");
        const qint64 chat = db.addChat(zoe);
        for (int i = 0; i < others; ++i)
            db.addText(chat, QStringLiteral("zoe keeps %1").arg(i), zoe, 20000 + i * 1000);
        db.close();
    }
    const QString otherPath = PhoneSmsDb::smsDbPathOf(otherStore);
    const qint64 emptyChat = countRows(otherPath, "select min(rowid) from chat");

    MainWindow w;
    w.show();
    _AbsDBItemNode *family = localDb(w, "Family");
    selectNode(w, family);
    selectNode(w, chatNode(family, "Alice"));
    QCOMPARE(w.shownMessages().first()->chat->ROWID, emptyChat);
    if (slot == "miDelSel")
        selectRows(w, {0, 1, 2});

    ModalAnswerer answerer;
    answerer.act(
            "QMessageBox",
            [&](QWidget *box) {
                QVERIFY(QFile::remove(dbPath));
                QVERIFY(QFile::copy(otherPath, dbPath));
                QVERIFY(ModalAnswerer::clickButton(box, "btnYes"));
            },
            "replace, then Yes");
    answerer.setDefaultBoxAnswer("btnOk");
    call(w, slot.toLatin1().constData());
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().size(), 2);
    QCOMPARE(answerer.seen().last().text,
             ids("IDS_SUC_DELETE_%1_OF_%2_MESSAGES").arg(0).arg(chosen));
    QCOMPARE(countRows(dbPath, "select count(*) from message"), others);
    QCOMPARE(countRows(dbPath, "select count(*) from message where text like 'zoe keeps %'"),
             others);
    QCOMPARE(countRows(dbPath, "select count(*) from chat_message_join"), others);
    QCOMPARE(countRows(dbPath, "select count(*) from chat"), 2);
    QCOMPARE(countRows(dbPath, "select count(*) from handle"), 2);
}

// A conversation that shows no message (its last ones deleted as rows, or
// a chat without messages in the database) is deleted all the same when the
// user confirms it: its node goes, and its chat row with it.
void TestCommands::deleteConversationWithoutMessages_data()
{
    QTest::addColumn<bool>("emptiedByRows");
    QTest::newRow("its rows deleted before") << true;
    QTest::newRow("empty in the database") << false;
}

void TestCommands::deleteConversationWithoutMessages()
{
    QFETCH(bool, emptiedByRows);
    makeFamilyDb();
    const QString dbPath = PhoneSmsDb::smsDbPathOf(localStore("Family"));
    QString name = "Alice";
    if (!emptiedByRows) {
        // A group chat with Bob that holds no message.
        RawSqlite db(dbPath);
        const qint64 chat = db.run(
                "insert into chat (guid, style, state, chat_identifier, service_name, room_name, "
                "account_login, is_archived, display_name) values ('iMessage;+;chat999', 43, 3, "
                "'chat999', 'iMessage', 'chat999', 'E:', 0, 'Quiet club')");
        db.run("insert into chat_handle_join (chat_id, handle_id) values (?, 2)", {chat});
        name = "Quiet club";
    }
    const qint64 chatsBefore = countRows(dbPath, "select count(*) from chat");
    MainWindow w;
    w.show();
    _AbsDBItemNode *family = localDb(w, "Family");
    selectNode(w, family);
    const qsizetype nodesBefore = family->children.size();
    QVERIFY(chatNode(family, name));
    if (emptiedByRows) {
        selectNode(w, chatNode(family, name));
        QList<int> all;
        for (int r = 0; r < 20; ++r)
            all << r;
        selectRows(w, all);
        ModalAnswerer answerer;
        answerer.press("QMessageBox", "btnYes");
        answerer.setDefaultBoxAnswer("btnOk");
        call(w, "miDelSel");
        QVERIFY(answerer.stuck().isEmpty());
        QTRY_COMPARE(w.currentNode(), static_cast<AbsTreeItemModel::_ItemNode *>(family));
        // The node stays, without messages.
        QVERIFY(chatNode(family, name));
    }
    selectNode(w, chatNode(family, name));
    QCOMPARE(w.smsModelObject()->rowCount(), 0);

    ModalAnswerer answerer;
    answerer.press("QMessageBox", "btnYes");
    answerer.setDefaultBoxAnswer("btnOk");
    call(w, "miDel"); // a conversation current, no row: the conversation
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().size(), 2);
    QCOMPARE(answerer.seen().first().shown,
             QString("Confirm to delete Messages with this contact?\n%1 (Family)").arg(name));
    QCOMPARE(answerer.seen().last().text, QString("Successfully Deleted 0 Messages."));
    QVERIFY(!chatNode(family, name));
    QCOMPARE(family->children.size(), nodesBefore - 1);
    QCOMPARE(family->dataSet.data()->chats.size(), nodesBefore - 1);
    // (Alice's chat row went with its last message already.)
    QCOMPARE(countRows(dbPath, "select count(*) from chat"), chatsBefore - 1);
    QCOMPARE(countRows(dbPath, "select count(*) from message"), emptiedByRows ? 3 : 23);
    QCoreApplication::processEvents();
    QVERIFY(!w.currentNode());
    saveShot(&w, QStringLiteral("mainwindow-after-empty-conversation-delete"));
}

// What the user is told, errors above all, is in the program's log too: the
// box of a database that fails to open, the error of a failed export, the
// question and its answer.
void TestCommands::boxesAndFailedJobsAreLogged()
{
    makeFamilyDb();
    makeBrokenDb(localStore("Broken"));
    const QString logs = env.makeDir("qlogs-boxes");
    installLogHandler(logs, 10);
    struct Uninstall
    {
        ~Uninstall() { uninstallLogHandler(); }
    } uninstall;
    {
        MainWindow w;
        w.show();
        ModalAnswerer answerer;
        answerer.setDefaultBoxAnswer("btnOk");
        selectNode(w, localDb(w, "Broken"));
        _AbsDBItemNode *family = localDb(w, "Family");
        selectNode(w, family);
        selectNode(w, chatNode(family, "Bob"));
        // An export into a "folder" that is a file fails.
        QFile blocker(out + "/blocker");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        answerer.act("QFileDialog", saveAs(ExportFilterTxt, out + "/blocker/bob"));
        call(w, "miExport");
        answerer.press("QMessageBox", "btnNo");
        call(w, "miDel");
        QVERIFY(answerer.stuck().isEmpty());
        QCOMPARE(answerer.seen().size(), 4);
    }
    uninstallLogHandler();
    const QStringList files = QDir(logs).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    const QStringList lines = readAll(logs + "/" + files.first()).split('\n');
    auto logged = [&lines](const QString &start, const QString &part) {
        return std::any_of(lines.cbegin(), lines.cend(), [&](const QString &l) {
            const qsizetype at = l.indexOf(") ");
            return at > 0 && l.mid(at + 2).startsWith(start) && l.contains(part);
        });
    };
    QVERIFY2(logged("Error box: An Error Occurred.", "not a database"),
             qPrintable(lines.join('\n')));
    QVERIFY2(logged("Error box: An Error Occurred.", "Not a directory"),
             qPrintable(lines.join('\n')));
    QVERIFY2(lines.filter(QRegularExpression("^\\(C \\d\\d:\\d\\d:\\d\\d\\) Error box: ")).size()
                     == 2,
             qPrintable(lines.join('\n')));
    QVERIFY2(logged("Question box: Confirm to delete Messages with this contact?", ""),
             qPrintable(lines.join('\n')));
    QVERIFY2(logged("Question box answered: No", ""), qPrintable(lines.join('\n')));
}

// ---- Backup to local databases ----

void TestCommands::backupIntoNewAndExistingDatabase()
{
    const QString phone = dataFolder().absoluteFilePath("virtual_android/Pixel 9");
    {
        PhoneSmsDb db(phone);
        const qint64 h = db.addHandle("+15551234", "SMS", "us", {}, "Dana");
        const qint64 c = db.addChat(h);
        for (int i = 0; i < 5; ++i)
            db.addText(c, QStringLiteral("dana %1").arg(i), h, 1000 + i);
        db.addText(db.addChat(db.addHandle("+15554321")), "someone else", 0, 900);
    }
    makeFamilyDb();
    MainWindow w;
    w.show();
    AbsTreeItemModel::_ItemNode *android = w.treeModelObject()->devicesRoot->children.first();
    QCOMPARE(android->text, QString("Pixel 9"));
    selectNode(w, android);
    QCOMPARE(w.smsModelObject()->rowCount(), 6);
    const int before = w.treeModelObject()->localDbRoot->children.size();

    // A new name: the database is made and its node added and selected.
    QString proposed;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    answerer.act("LocalDbSelForm", chooseDb("Pixel 9_Backup", &proposed));
    call(w, "miBackup");
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(proposed, QString("Pixel 9_Backup"));
    QCOMPARE(answerer.seen().last().text,
             QString("Successfully Backup 6 Messages to local Database."));
    _AbsDBItemNode *backup = localDb(w, "Pixel 9_Backup");
    QVERIFY(backup);
    QCOMPARE(w.treeModelObject()->localDbRoot->children.size(), before + 1);
    QCOMPARE(backup->children.size(), 2);
    QTRY_COMPARE(w.currentNode(), static_cast<AbsTreeItemModel::_ItemNode *>(backup));
    const QString backupDb = PhoneSmsDb::smsDbPathOf(localStore("Pixel 9_Backup"));
    QCOMPARE(countRows(backupDb, "select count(*) from message"), 6);

    // One conversation, into the same database typed in another case: no
    // second node, nothing stored twice; the proposal names the phone, not
    // the conversation.
    selectNode(w, android);
    selectNode(w, android->children.first());
    ModalAnswerer again;
    again.setDefaultBoxAnswer("btnOk");
    again.act("LocalDbSelForm", chooseDb("pixel 9_BACKUP", &proposed));
    call(w, "miBackup");
    QVERIFY(again.stuck().isEmpty());
    QCOMPARE(proposed, QString("Pixel 9_Backup"));
    QCOMPARE(w.treeModelObject()->localDbRoot->children.size(), before + 1);
    QCOMPARE(countRows(backupDb, "select count(*) from message"), 6);
    QTRY_COMPARE(w.currentNode(), static_cast<AbsTreeItemModel::_ItemNode *>(backup));

    // Into an existing database shown in the panes: its node is refilled
    // with the new messages.
    selectNode(w, localDb(w, "Family"));
    selectNode(w, android);
    ModalAnswerer family;
    family.setDefaultBoxAnswer("btnOk");
    family.act("LocalDbSelForm", chooseDb("FAMILY"));
    call(w, "miBackupAll");
    QVERIFY(family.stuck().isEmpty());
    QCOMPARE(countRows(PhoneSmsDb::smsDbPathOf(localStore("Family")), "select count(*) from message"),
             29);
    _AbsDBItemNode *fam = localDb(w, "Family");
    QCOMPARE(fam->children.size(), 5);
    QTRY_COMPARE(w.currentNode(), static_cast<AbsTreeItemModel::_ItemNode *>(fam));
    QCOMPARE(w.smsModelObject()->rowCount(), 29);
}

// Two databases whose names differ only in letter case (two folders where
// names are told apart by case): the one chosen gets the messages, not the
// other one listed before it.
void TestCommands::backupIntoTheDatabaseOfTheNameChosen()
{
    const QString phone = dataFolder().absoluteFilePath("virtual_android/Pixel 9");
    {
        PhoneSmsDb db(phone);
        const qint64 h = db.addHandle("+15551234", "SMS", "us", {}, "Dana");
        db.addText(db.addChat(h), "dana says hello", h, 1000);
    }
    makeFamilyDb();
    {
        PhoneSmsDb db(localStore("FAMILY"), PhoneSchema::olderLocal());
        const qint64 h = db.addHandle("+15559999");
        db.addText(db.addChat(h), "the other family", h, 500);
    }
    MainWindow w;
    w.show();
    // The later of the two in the list is chosen.
    QString chosen;
    for (const AbsTreeItemModel::_ItemNode *n : w.treeModelObject()->localDbRoot->children)
        if (n->text.compare("family", Qt::CaseInsensitive) == 0)
            chosen = n->text;
    QVERIFY(!chosen.isEmpty());
    const QString other = chosen == "Family" ? "FAMILY" : "Family";
    const QString chosenDb = PhoneSmsDb::smsDbPathOf(localStore(chosen));
    const QString otherDb = PhoneSmsDb::smsDbPathOf(localStore(other));
    const qint64 chosenBefore = countRows(chosenDb, "select count(*) from message");
    const qint64 otherBefore = countRows(otherDb, "select count(*) from message");

    selectNode(w, w.treeModelObject()->devicesRoot->children.first());
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    answerer.act("LocalDbSelForm", chooseDb(chosen));
    call(w, "miBackupAll");
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(countRows(chosenDb, "select count(*) from message"), chosenBefore + 1);
    QCOMPARE(countRows(otherDb, "select count(*) from message"), otherBefore);
    QTRY_COMPARE(w.currentNode(),
                 static_cast<AbsTreeItemModel::_ItemNode *>(localDb(w, chosen)));
}

void TestCommands::failedBackupAddsNoDatabase()
{
    const QString phone = dataFolder().absoluteFilePath("virtual_android/Pixel 9");
    {
        PhoneSmsDb db(phone);
        const qint64 h = db.addHandle("+15551234");
        db.addText(db.addChat(h), "hello", h, 1000);
    }
    // A file where the new database's folder would go: the job fails.
    {
        QFile blocker(localStore("Blocked"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.write("not a folder");
    }
    MainWindow w;
    w.show();
    selectNode(w, w.treeModelObject()->devicesRoot->children.first());
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    answerer.act("LocalDbSelForm", chooseDb("Blocked"));
    call(w, "miBackupAll");
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().last().icon, int(QMessageBox::Critical));
    QVERIFY(!localDb(w, "Blocked"));
    QCOMPARE(readAll(localStore("Blocked")), QString("not a folder"));
}

// The chosen database's folder is removed (by hand, by another copy of the
// program) before the backup opens it: the window says it is gone, and
// neither makes it anew nor reports success.
void TestCommands::backupIntoADatabaseWhoseFolderWent()
{
    const QString phone = dataFolder().absoluteFilePath("virtual_android/Pixel 9");
    {
        PhoneSmsDb db(phone);
        const qint64 h = db.addHandle("+15551234");
        db.addText(db.addChat(h), "hello", h, 1000);
    }
    makeFamilyDb();
    MainWindow w;
    w.show();
    QVERIFY(localDb(w, "Family"));
    selectNode(w, w.treeModelObject()->devicesRoot->children.first());
    const QString store = localStore("Family");
    int opens = 0;
    setKillPointHook([&](const char *point) {
        if (QByteArray(point) == "store-opening" && ++opens == 1)
            removeFolderRecursively(store);
    });
    const auto unhook = qScopeGuard([] { setKillPointHook({}); });
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    answerer.act("LocalDbSelForm", chooseDb("Family"));
    call(w, "miBackupAll");
    setKillPointHook({});
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(opens, 1);
    QStringList boxes;
    for (const ModalAnswerer::Seen &s : answerer.seen())
        if (s.className == QLatin1String("QMessageBox"))
            boxes << s.text;
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains("is gone"), qPrintable(boxes.first()));
    QCOMPARE(answerer.seen().last().icon, int(QMessageBox::Critical));
    QVERIFY(!QFileInfo::exists(store));
}

void TestCommands::importITunesBackup()
{
    // A backup whose sms.db holds one conversation.
    const QString staging = env.makeDir("bk-staging");
    QByteArray smsDb;
    {
        PhoneSmsDb db(staging);
        const qint64 h = db.addHandle("+15557777", "SMS", "us", {}, "Eve");
        const qint64 c = db.addChat(h);
        db.addText(c, "from the backup 1", h, 2000);
        db.addText(c, "from the backup 2", h, 2100, true);
        db.close();
        QFile f(db.path());
        QVERIFY(f.open(QIODevice::ReadOnly));
        smsDb = f.readAll();
    }
    FakeBackup bk(itunesBackupFolder().absoluteFilePath("0123abcd"));
    bk.addFolder("HomeDomain", "");
    bk.addFolder("HomeDomain", "Library");
    bk.addFolder("HomeDomain", "Library/SMS");
    bk.addFile("HomeDomain", "Library/SMS/sms.db", smsDb).size = smsDb.size();
    bk.write();

    auto pickFirstBackup = later([](QWidget *d) {
        auto *list = d->findChild<QTreeView *>("listBackups");
        list->setCurrentIndex(list->model()->index(0, 0));
        ModalAnswerer::clickButton(d, "btnLoad");
    });

    MainWindow w;
    w.show();
    QString proposed;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    answerer.act("LoadItunesBackupDlg", pickFirstBackup);
    answerer.act("LocalDbSelForm", chooseDb("Archive", &proposed));
    call(w, "miImportItunes");
    QVERIFY(answerer.stuck().isEmpty());
    // No database current: the backup's device name.
    QCOMPARE(proposed, QString("Work Phone_Backup"));
    _AbsDBItemNode *imported = localDb(w, "Archive");
    QVERIFY(imported);
    QVERIFY(!localDb(w, "Work Phone_Backup"));
    const QString importedDb = PhoneSmsDb::smsDbPathOf(localStore("Archive"));
    QCOMPARE(countRows(importedDb, "select count(*) from message"), 2);
    QTRY_COMPARE(w.currentNode(), static_cast<AbsTreeItemModel::_ItemNode *>(imported));

    // Into the current local database: its own name is proposed, not the
    // backup's; the messages are there already.
    ModalAnswerer into;
    into.setDefaultBoxAnswer("btnOk");
    into.act("LoadItunesBackupDlg", pickFirstBackup);
    into.act("LocalDbSelForm", chooseDb("Archive", &proposed));
    call(w, "miImportToLocalDb");
    QVERIFY(into.stuck().isEmpty());
    QCOMPARE(proposed, QString("Archive"));
    QCOMPARE(countRows(importedDb, "select count(*) from message"), 2);
    QCOMPARE(w.treeModelObject()->localDbRoot->children.size(), 1);
}

void TestCommands::importAsksThePasswordWhenRecordsAreEncrypted()
{
    // An encrypted backup whose Manifest.plist does not say so: its file
    // records carry keys.
    const QString staging = env.makeDir("enc-staging");
    QByteArray smsDb;
    {
        PhoneSmsDb db(staging);
        const qint64 h = db.addHandle("+15558888", "SMS", "us", {}, "Zoe");
        db.addText(db.addChat(h), "kept secret", h, 2000);
        db.close();
        QFile f(db.path());
        QVERIFY(f.open(QIODevice::ReadOnly));
        smsDb = f.readAll();
    }
    const QByteArray password = "open sesame";
    FakeBackup bk(itunesBackupFolder().absoluteFilePath("0123cafe"));
    const encbackup::KeybagFixture keybag = encbackup::makeKeybag(password, 16, {{3, 2, 0}});
    bk.device.name = "Quiet Phone";
    bk.device.encrypted = false;
    bk.device.keybag = keybag.bytes;
    bk.addFolder("HomeDomain", "");
    bk.addFolder("HomeDomain", "Library");
    bk.addFolder("HomeDomain", "Library/SMS");
    const encbackup::EncryptedFile e = encbackup::encryptFile(smsDb, keybag.classKeys.value(3), 3, 7);
    FakeBackup::Entry &entry = bk.addFile("HomeDomain", "Library/SMS/sms.db", e.cipher);
    entry.size = smsDb.size();
    entry.dataHash = QCryptographicHash::hash(smsDb, QCryptographicHash::Sha1);
    entry.encryptionKey = e.storedKey;
    entry.protectionClass = 3;
    bk.write();

    MainWindow w;
    w.show();
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    answerer.act("LoadItunesBackupDlg", later([](QWidget *d) {
                     auto *list = d->findChild<QTreeView *>("listBackups");
                     list->setCurrentIndex(list->model()->index(0, 0));
                     ModalAnswerer::clickButton(d, "btnLoad");
                 }));
    answerer.act("PasscodeDlg", later([password](QWidget *d) {
                     d->findChild<QLineEdit *>("txtPasscode")->setText(QString::fromUtf8(password));
                     ModalAnswerer::clickButton(d, "btnOK");
                 }));
    answerer.act("LocalDbSelForm", chooseDb("Quiet"));
    call(w, "miImportItunes");
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.pending(), 0);
    QVERIFY(localDb(w, "Quiet"));
    const QString importedDb = PhoneSmsDb::smsDbPathOf(localStore("Quiet"));
    QCOMPARE(countRows(importedDb, "select count(*) from message"), 1);
}

QTEST_MAIN(TestCommands)
#include "tst_commands.moc"
