/*
 * Drives the backup picker dialog and the passcode dialog the way a user would, against fake
 * iTunes backups that initTestCase writes once under the folder the picker lists and under a
 * second folder reached only through "add other". Every modal window is answered through a
 * ModalAnswerer: a test queues answers per window class with act and press before calling exec.
 * Afterwards it reads seen() for the windows that came up, in order, and stuck() to check that
 * none was left waiting. The passcode tests build manifests in memory with keybags from the
 * encbackup fixtures instead of reading them from disk.
 */
#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QLineEdit>
#include <QTextDocument>
#include <QTranslator>
#include <QTreeView>
#include <QtTest>

#include <sys/time.h>

#include "backup/backupmanifest.h"
#include "backup/itemmodelloadbk.h"
#include "backup/loaditunesbackupdlg.h"
#include "backup/passcodedlg.h"
#include "tests/support/encryptedbackup.h"
#include "tests/support/fakebackup.h"
#include "tests/support/fifofeeder.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/screenshot.h"
#include "tests/support/testenv.h"
#include "store/quitrequest.h"

namespace {

// Runs the answer from the event loop instead of inside the answerer's timer
// slot: an answer that opens another box runs a nested loop, and the
// answerer's timer does not fire again while its own slot runs.
std::function<void(QWidget *)> later(std::function<void(QWidget *)> fn)
{
    // The single shot uses w as its context, so if the window is gone before the event loop gets
    // to it the answer is dropped rather than run on a dead widget.
    return [fn](QWidget *w) { QTimer::singleShot(0, w, [fn, w] { fn(w); }); };
}

// The press is deferred through later, so a button that opens a message box still gets that box
// answered.
std::function<void(QWidget *)> click(const QString &button)
{
    return later([button](QWidget *w) { ModalAnswerer::clickButton(w, button); });
}

// Gives the folder a modification time, so that the listing's folder order
// differs from the backups' own dates.
void setFolderTime(const QString &path, qint64 secs)
{
    // The first element is the access time and the second the modification time; both are set to
    // the same second count.
    struct timeval tv[2] = {{time_t(secs), 0}, {time_t(secs), 0}};
    QCOMPARE(::utimes(QFile::encodeName(path).constData(), tv), 0);
}

// Returns the folder unchanged so the call can be nested straight into setFolderTime.
QString makeBackup(const QString &folder, const QString &name, const QDateTime &date)
{
    FakeBackup b(folder);
    b.device.name = name;
    b.device.date = date;
    b.addFile("HomeDomain", "Library/SMS/sms.db", "not really a database");
    b.write();
    return folder;
}

// Reads the display text of column 0 row by row, so the list keeps the model's own order.
QStringList names(ItemModelLoadBk &model)
{
    QStringList out;
    for (int r = 0; r < model.rowCount(); ++r)
        out << model.index(r, 0).data().toString();
    return out;
}

// What a view shows for a tooltip or label text: Qt reads a text that looks
// like markup as markup.
QString shownText(const QString &text)
{
    // Plain text is returned untouched; only text Qt would treat as markup is rendered, then read
    // back as the user would see it.
    if (!Qt::mightBeRichText(text))
        return text;
    QTextDocument doc;
    doc.setHtml(text);
    return doc.toPlainText();
}

// Fixed UTC instants one day apart; as device dates they order Monday, Tuesday, Wednesday, unlike
// the folder times set below.
const QDateTime kMonday(QDate(2013, 6, 3), QTime(10, 0), Qt::UTC);
const QDateTime kTuesday(QDate(2013, 6, 4), QTime(10, 0), Qt::UTC);
const QDateTime kWednesday(QDate(2013, 6, 5), QTime(10, 0), Qt::UTC);

} // namespace

class TestBackupPicker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void listsNewestFirstWithRowData();
    void namesAndPathsShowAsTyped();
    void newerKindIsListedGreyedAndCannotBeLoaded();
    void loadNeedsAChoiceAndTakesButtonOrDoubleClick();
    void addOtherRefusesDuplicatesAndBadFolders();
    void addOtherReadsNoManifestOfAnotherKind();
    void cancelLeavesNothingSelected();
    void folderChooserEndsWithTheProgram();
    void passcodeEmptyWrongRight();
    void passcodeTriesBlanksUnchanged();
    void passcodeDamagedKeybagShowsTheError();
    void passcodeOpensKeybagWithADamagedClass();

private:
    TestEnv m_env;
    QTranslator m_translator;
    // The default backup folder the dialog scans on construction.
    QString m_root;
    // A folder outside m_root, so its backups appear only when added by hand.
    QString m_elsewhere;
};

void TestBackupPicker::initTestCase()
{
    // Loads the English texts, so the labels, headers and box messages compared below match word
    // for word.
    QVERIFY(m_translator.load(":/en.qm"));
    QCoreApplication::installTranslator(&m_translator);
    m_root = itunesBackupFolder().absolutePath();
    QVERIFY(QDir().mkpath(m_root));
    // Folder order (by modification time) is Tuesday, Monday, Wednesday.
    setFolderTime(makeBackup(m_root + "/bbb", "Monday Phone", kMonday), 2000);
    setFolderTime(makeBackup(m_root + "/ccc", "Wednesday Phone", kWednesday), 3000);
    // Modification times 1000, 2000, 3000 give aaa, bbb, ccc in time order, while the device dates
    // run bbb, aaa, ccc; neither matches name order Tuesday, Monday, Wednesday.
    setFolderTime(makeBackup(m_root + "/aaa", "Tuesday Phone", kTuesday), 1000);
    // Not backups: a plain folder, and one with Manifest.plist only.
    QVERIFY(QDir().mkpath(m_root + "/empty"));
    FakeBackup plistOnly(m_root + "/plistonly");
    plistOnly.device.name = "Half Phone";
    QVERIFY(QDir().mkpath(plistOnly.folder()));
    // Only Manifest.plist is written, with no file list beside it, so this folder must not be
    // listed.
    plistOnly.writeManifestPlist(PyPlist::Xml);
    // A newer phone's backup: Manifest.db in place of Manifest.mbdb.
    FakeBackup newer(m_root + "/newer");
    newer.device.name = "Newer Phone";
    // Dated a day before Monday, so it sorts after the three ordinary backups at row 3.
    newer.device.date = kMonday.addDays(-1);
    QVERIFY(QDir().mkpath(newer.folder()));
    newer.writeManifestPlist(PyPlist::Xml);
    QFile db(newer.folder() + "/Manifest.db");
    QVERIFY(db.open(QIODevice::WriteOnly));
    // Only the SQLite header text, not a usable database: the dialog should react to the presence
    // of Manifest.db alone.
    db.write("SQLite format 3");
    db.close();

    m_elsewhere = m_env.makeDir("elsewhere");
    // Two years older than Monday, so once added it sorts below every listed row.
    makeBackup(m_elsewhere + "/old", "Old Phone", kMonday.addYears(-2));
}

void TestBackupPicker::listsNewestFirstWithRowData()
{
    LoadItunesBackupDlg dlg;
    ItemModelLoadBk &model = dlg.model();
    // Four rows: ccc, aaa, bbb and the newer backup; "empty" and "plistonly" give none.
    QCOMPARE(model.rowCount(), 4);
    // Newest device date first: Wednesday 5 June, Tuesday 4 June, Monday 3 June, even though the
    // folder times would put Tuesday's folder oldest. Each display name is the device name, a
    // dash, then the folder name.
    QCOMPARE(names(model).mid(0, 3),
             QStringList({"Wednesday Phone-ccc", "Tuesday Phone-aaa", "Monday Phone-bbb"}));
    QCOMPARE(model.columnCount(), 3);
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QString("Name"));
    QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QString("Backup Date"));
    QCOMPARE(model.headerData(2, Qt::Horizontal).toString(), QString("Path"));
    QVERIFY(!model.headerData(0, Qt::Vertical).isValid());
    QCOMPARE(model.index(0, 2).data().toString(), m_root + "/ccc");
    QCOMPARE(model.index(0, 2).data(Qt::ToolTipRole).toString(), m_root + "/ccc");
    // The date column uses the system locale's short format, so the expected text is built the
    // same way rather than hard-coded.
    QCOMPARE(model.index(0, 1).data().toString(),
             QLocale::system().toString(kWednesday, QLocale::ShortFormat));
    const QPixmap icon = model.index(0, 0).data(Qt::DecorationRole).value<QPixmap>();
    QCOMPARE(icon.width(), 18);
    QVERIFY(!model.index(0, 1).data(Qt::DecorationRole).isValid());
    // Alternating backgrounds: even rows (250, 250, 250), odd rows plain white.
    QCOMPARE(model.index(0, 0).data(Qt::BackgroundRole).value<QBrush>().color(),
             QColor(250, 250, 250));
    QCOMPARE(model.index(1, 0).data(Qt::BackgroundRole).value<QBrush>().color(),
             QColor(255, 255, 255));
    // Only the height of 25 is hinted; a width of 0 leaves column widths to the header.
    QCOMPARE(model.index(0, 0).data(Qt::SizeHintRole).toSize(), QSize(0, 25));
    // Nothing is current on opening, which is why Load without a choice must warn.
    QVERIFY(!dlg.findChild<QTreeView *>("listBackups")->currentIndex().isValid());
    QVERIFY(dlg.windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(dlg.findChild<QPushButton *>("btnLoad")->text(), QString("Load"));
    QVERIFY(dlg.findChild<QLabel *>("lbTitle")->text().startsWith("Please select an iTunes Backup"));
    QVERIFY(dlg.findChild<QLabel *>("lbAddOther")->text().contains("<a href=\"#\">HERE</a>"));
}

void TestBackupPicker::namesAndPathsShowAsTyped()
{
    // The phone's name and the folder's come from outside: a picture tag in
    // them must not make a tooltip read that file, an entity must not turn
    // into a character.
    const QString picture = m_env.makeDir("pictures") + "/x.png";
    // The name holds a real image path in an img tag plus an entity; if either were rendered, the
    // shown text would differ from the typed one.
    const QString name = QStringLiteral("<img src=\"%1\"><b>Tom</b> &amp; Jerry").arg(picture);
    const QString folder = makeBackup(m_elsewhere + "/<b>R&amp;D", name, kMonday.addYears(-3));
    ModalAnswerer answerer;
    LoadItunesBackupDlg dlg;
    ItemModelLoadBk::_BKItemNode *node = dlg.addBackupFolder(folder);
    QVERIFY(node);
    const QModelIndex row = dlg.model().indexForNode(node);
    // Display text keeps the tags and the entity as literal characters.
    QCOMPARE(row.data().toString(), name + "-<b>R&amp;D");
    // Passed through shownText because a tooltip is rendered as rich text when it looks like
    // markup; equality proves the view would show exactly what was typed.
    QCOMPARE(shownText(row.data(Qt::ToolTipRole).toString()), name + "-<b>R&amp;D");
    const QModelIndex path = row.siblingAtColumn(2);
    QCOMPARE(path.data().toString(), folder);
    QCOMPARE(shownText(path.data(Qt::ToolTipRole).toString()), folder);
    // Adding this folder raised no box at all.
    QVERIFY(answerer.seen().isEmpty());
}

void TestBackupPicker::newerKindIsListedGreyedAndCannotBeLoaded()
{
    ModalAnswerer answerer;
    LoadItunesBackupDlg dlg;
    ItemModelLoadBk &model = dlg.model();
    // Its date is the oldest.
    const QModelIndex row = model.index(3, 0);
    QVERIFY(row.data().toString().startsWith("Newer Phone"));
    QVERIFY(row.data().toString().contains("not supported"));
    QVERIFY(row.data(Qt::ToolTipRole).toString().contains("not supported"));
    // Neither enabled nor selectable, while an ordinary row is both.
    QCOMPARE(model.flags(row), Qt::NoItemFlags);
    QCOMPARE(model.flags(model.index(0, 0)), Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    // Even when made current by other means, Load refuses it.
    answerer.act("LoadItunesBackupDlg", later([&](QWidget *) {
        // setCurrentIndex is called directly to get past the view's refusal of a row without
        // flags.
        dlg.findChild<QTreeView *>("listBackups")->setCurrentIndex(row);
        ModalAnswerer::clickButton(&dlg, "btnLoad");
    }));
    answerer.press("QMessageBox", "btnOk");
    answerer.press("LoadItunesBackupDlg", "btnCancel");
    QCOMPARE(dlg.exec(), int(QDialog::Rejected));
    QVERIFY(dlg.selectedBackup.isNull());
    // Either the row cannot become current, or Load names the reason.
    QCOMPARE(answerer.seen().at(1).icon, int(QMessageBox::Warning));
    QVERIFY(answerer.stuck().isEmpty());
}

void TestBackupPicker::loadNeedsAChoiceAndTakesButtonOrDoubleClick()
{
    ModalAnswerer answerer;
    {
        LoadItunesBackupDlg dlg;
        // The first answer presses Load with nothing chosen; the second picks row 1 (Tuesday) and
        // presses it again.
        answerer.act("LoadItunesBackupDlg", click("btnLoad"));
        answerer.press("QMessageBox", "btnOk");
        answerer.act("LoadItunesBackupDlg", later([&](QWidget *) {
            dlg.findChild<QTreeView *>("listBackups")->setCurrentIndex(dlg.model().index(1, 0));
            saveShot(&dlg, "loaditunesbackupdlg");
            ModalAnswerer::clickButton(&dlg, "btnLoad");
        }));
        QCOMPARE(dlg.exec(), int(QDialog::Accepted));
        // The box from the first press sits at index 1, after the dialog at 0.
        QCOMPARE(answerer.seen().at(1).text,
                 QString("Need to select an iTunes Backup to continue."));
        QVERIFY(dlg.selectedBackup);
        QCOMPARE(dlg.selectedBackup->displayName, QString("Tuesday Phone-aaa"));
        QCOMPARE(dlg.selectedBackup->deviceInfo.Date, kTuesday);
    }
    {
        QSharedPointer<BackupManifest> kept;
        {
            LoadItunesBackupDlg dlg;
            // A fixed size makes the header width below predictable.
            dlg.resize(600, 400);
            answerer.act("LoadItunesBackupDlg", later([&](QWidget *) {
                QTreeView *view = dlg.findChild<QTreeView *>("listBackups");
                // What the view sends on a double click of a row.
                view->setCurrentIndex(dlg.model().index(2, 0));
                emit view->doubleClicked(dlg.model().index(2, 0));
            }));
            QCOMPARE(dlg.exec(), int(QDialog::Accepted));
            // Copies the shared pointer, so the manifest survives the dialog's destruction.
            kept = dlg.selectedBackup;
            // The column widths follow the dialog's width.
            QCOMPARE(dlg.findChild<QTreeView *>("listBackups")->header()->sectionSize(0), int((dlg.width() - 80) * 0.4));
        }
        // The chosen manifest outlives the dialog.
        QVERIFY(kept);
        QCOMPARE(kept->displayName, QString("Monday Phone-bbb"));
    }
    QVERIFY(answerer.stuck().isEmpty());
}

void TestBackupPicker::addOtherRefusesDuplicatesAndBadFolders()
{
    ModalAnswerer answerer;
    LoadItunesBackupDlg dlg;
    ItemModelLoadBk &model = dlg.model();

    answerer.press("QMessageBox", "btnOk");
    QVERIFY(!dlg.addBackupFolder(m_root + "/ccc"));
    QCOMPARE(answerer.seen().last().text, QString("This iTunes Backup has been listed on the left."));
    // The same folder written another way is the same backup.
    answerer.press("QMessageBox", "btnOk");
    // Resolves to the same folder as ccc, so it counts as a duplicate despite the dots and
    // trailing slash.
    QVERIFY(!dlg.addBackupFolder(m_root + "/aaa/../ccc/"));
    QCOMPARE(model.rowCount(), 4);

    // An older backup goes to the bottom and becomes current.
    auto *node = dlg.addBackupFolder(m_elsewhere + "/old");
    QVERIFY(node);
    QCOMPARE(model.rowCount(), 5);
    QCOMPARE(model.index(4, 0).data().toString(), QString("Old Phone-old"));
    QCOMPARE(dlg.findChild<QTreeView *>("listBackups")->currentIndex().row(), 4);

    // A folder without Manifest.plist: error box, no row.
    answerer.press("QMessageBox", "btnOk");
    QVERIFY(!dlg.addBackupFolder(m_env.makeDir("nothing")));
    // makeDir created the folder under the test home, so the message names that full path.
    QVERIFY(answerer.seen().last().text.contains("load " + m_env.home() + "/nothing error."));
    QCOMPARE(model.rowCount(), 5);
    QVERIFY(answerer.stuck().isEmpty());
}

// A folder picked by hand whose Manifest.plist is a pipe: not opened (one
// nobody writes to would hold the dialog for good, one fed without end
// would be read without end), but refused with the error box.
void TestBackupPicker::addOtherReadsNoManifestOfAnotherKind()
{
    const QString folder = m_env.makeDir("piped");
    QFile mbdb(folder + "/Manifest.mbdb");
    QVERIFY(mbdb.open(QIODevice::WriteOnly));
    // Gives the folder a file list, so that Manifest.plist is the only thing left for the dialog
    // to refuse.
    mbdb.write("mbdb\x05\x00");
    mbdb.close();
    // Manifest.plist becomes a pipe offering a valid plist followed by 4096 spaces at a time for
    // as long as someone reads.
    FifoFeeder feeder(folder + "/Manifest.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                      "<key>Lockdown</key><dict><key>DeviceName</key><string>Piped</string>"
                      "</dict></dict></plist>",
                      QByteArray(4096, ' '));
    QVERIFY(feeder.isValid());
    ModalAnswerer answerer;
    LoadItunesBackupDlg dlg;
    const int rows = dlg.model().rowCount();
    answerer.press("QMessageBox", "btnOk");
    QVERIFY(!dlg.addBackupFolder(folder));
    // Stopped before the count is read, so opens() is final.
    feeder.stop();
    // Zero opens: the pipe was refused without ever being opened for reading.
    QCOMPARE(feeder.opens(), 0);
    QCOMPARE(dlg.model().rowCount(), rows);
    QVERIFY(!answerer.seen().isEmpty());
    QVERIFY(answerer.seen().last().text.contains("load " + folder + " error."));
    QVERIFY(answerer.stuck().isEmpty());
}

void TestBackupPicker::cancelLeavesNothingSelected()
{
    ModalAnswerer answerer;
    LoadItunesBackupDlg dlg;
    answerer.act("LoadItunesBackupDlg", later([&](QWidget *) {
        dlg.findChild<QTreeView *>("listBackups")->setCurrentIndex(dlg.model().index(0, 0));
        // Escape rejects the dialog even with a row current.
        QTest::keyClick(&dlg, Qt::Key_Escape);
    }));
    QCOMPARE(dlg.exec(), int(QDialog::Rejected));
    QVERIFY(dlg.selectedBackup.isNull());
    QVERIFY(answerer.stuck().isEmpty());
}

// The program's end asked for while the folder chooser of "add other" is
// open closes it and the picker, and no folder is read afterwards.
void TestBackupPicker::folderChooserEndsWithTheProgram()
{
    // Clears the quit request however the test ends, so later tests do not start with a quit
    // pending.
    const auto forget = qScopeGuard([] { forgetQuitRequestForTesting(); });
    ModalAnswerer answerer;
    answerer.setStuckTimeout(5000);
    LoadItunesBackupDlg dlg;
    const int rows = dlg.model().rowCount();
    answerer.act("LoadItunesBackupDlg", later([&](QWidget *) {
        // Emitting linkActivated does what clicking the "HERE" link would, opening the folder
        // chooser.
        emit dlg.findChild<QLabel *>("lbAddOther")->linkActivated("#");
    }));
    bool openAfterQuit = true;
    answerer.act("QFileDialog", [&](QWidget *w) {
        auto *chooser = qobject_cast<QFileDialog *>(w);
        chooser->setDirectory(m_elsewhere);
        chooser->selectFile(m_elsewhere + "/old");
        requestQuit();
        // If the request did not close the chooser, the accept below plays a Choose made after it;
        // the test then fails on openAfterQuit.
        openAfterQuit = chooser->isVisible();
        if (openAfterQuit)
            QMetaObject::invokeMethod(chooser, "accept"); // the user's Choose, after the request
    });
    QCOMPARE(runDialog(dlg), int(QDialog::Rejected));
    QVERIFY(!openAfterQuit);
    QCOMPARE(dlg.model().rowCount(), rows);
    QVERIFY(answerer.stuck().isEmpty());
}

namespace {

void typeAndOk(ModalAnswerer &answerer, const QString &text)
{
    // Queues one answer for the next passcode dialog: type the text, then press OK.
    answerer.act("PasscodeDlg", later([text](QWidget *w) {
        w->findChild<QLineEdit *>("txtPasscode")->setText(text);
        ModalAnswerer::clickButton(w, "btnOK");
    }));
}

} // namespace

void TestBackupPicker::passcodeEmptyWrongRight()
{
    BackupManifest manifest(m_root + "/ccc");
    manifest.deviceInfo.IsEncrypted = true;
    manifest.deviceInfo.BackupKeyBag
            = encbackup::makeKeybag("s3cret", 16, {{1, 2, 0}, {3, 2, 0}}).bytes;
    ModalAnswerer answerer;
    QString afterWrong = "(not seen)";
    // The answers run in order: empty, then "s3cre" (one letter short), each followed by an OK on
    // its box, then the check and the right password.
    typeAndOk(answerer, "");
    answerer.press("QMessageBox", "btnOk");
    typeAndOk(answerer, "s3cre");
    answerer.press("QMessageBox", "btnOk");
    answerer.act("PasscodeDlg", later([&](QWidget *w) {
        afterWrong = w->findChild<QLineEdit *>("txtPasscode")->text();
        saveShot(w, "passcodedlg");
        // The wrong attempt left the keybag locked.
        QVERIFY(!manifest.keybag.isUnlocked());
        w->findChild<QLineEdit *>("txtPasscode")->setText("s3cret");
        ModalAnswerer::clickButton(w, "btnOK");
    }));
    PasscodeDlg dlg(&manifest);
    QCOMPARE(dlg.findChild<QLineEdit *>("txtPasscode")->echoMode(), QLineEdit::Password);
    QCOMPARE(dlg.findChild<QLineEdit *>("txtPasscode")->placeholderText(), QString("Enter password"));
    QCOMPARE(dlg.exec(), int(QDialog::Accepted));
    QVERIFY(manifest.keybag.isUnlocked());
    // The dialog and its boxes alternate in seen(), so the two boxes are at indexes 1 and 3.
    QCOMPARE(answerer.seen().at(1).text, QString("Password is required."));
    QCOMPARE(answerer.seen().at(3).text, QString("Invalid password."));
    // The field was emptied after the wrong password.
    QCOMPARE(afterWrong, QString());
    QVERIFY(answerer.stuck().isEmpty());
}

void TestBackupPicker::passcodeTriesBlanksUnchanged()
{
    BackupManifest manifest(m_root + "/ccc");
    manifest.deviceInfo.BackupKeyBag = encbackup::makeKeybag(" ", 16, {{1, 2, 0}}).bytes;
    ModalAnswerer answerer;
    // A single space is the password: it is accepted only if the typed space is passed on without
    // trimming.
    typeAndOk(answerer, " ");
    PasscodeDlg dlg(&manifest);
    QCOMPARE(dlg.exec(), int(QDialog::Accepted));

    // Cancel and Escape give up whatever was typed.
    answerer.act("PasscodeDlg", later([](QWidget *w) {
        w->findChild<QLineEdit *>("txtPasscode")->setText("typed");
        ModalAnswerer::clickButton(w, "btnCancel");
    }));
    // Answers are taken in queue order: the first dialog is cancelled with text typed, the second
    // is escaped.
    answerer.act("PasscodeDlg", later([](QWidget *w) { QTest::keyClick(w, Qt::Key_Escape); }));
    PasscodeDlg cancelled(&manifest);
    QCOMPARE(cancelled.exec(), int(QDialog::Rejected));
    PasscodeDlg escaped(&manifest);
    QCOMPARE(escaped.exec(), int(QDialog::Rejected));
    QVERIFY(answerer.stuck().isEmpty());
}

void TestBackupPicker::passcodeDamagedKeybagShowsTheError()
{
    const QByteArray good = encbackup::makeKeybag("pw", 16, {{1, 2, 0}}).bytes;
    // A phone's keybag followed by a megabyte of records: refused unread.
    const QByteArray huge
            = good + encbackup::KeybagWriter().add("PAD!", QByteArray(1 << 20, 'p')).bytes();
    for (const QByteArray &bag :
         {QByteArray(), good.left(good.size() / 2), QByteArray(300, 'x'), huge}) {
        BackupManifest manifest(m_root + "/ccc");
        manifest.deviceInfo.BackupKeyBag = bag;
        ModalAnswerer answerer;
        typeAndOk(answerer, "pw");
        answerer.act("QMessageBox", [&](QWidget *w) {
            // Size alone tells the huge bag apart from the others.
            if (bag.size() == huge.size())
                saveShot(w, "passcodedlg-keybag-too-large");
            ModalAnswerer::clickButton(w, "btnOk");
        });
        answerer.press("PasscodeDlg", "btnCancel");
        PasscodeDlg dlg(&manifest);
        QCOMPARE(dlg.exec(), int(QDialog::Rejected));
        // Three windows: the dialog, the error box, then the dialog again for Cancel.
        QCOMPARE(answerer.seen().size(), 3);
        QCOMPARE(answerer.seen().at(1).icon, int(QMessageBox::Critical));
        QVERIFY(!answerer.seen().at(1).text.isEmpty());
        // A damaged keybag must not be reported as a wrong password.
        QVERIFY(answerer.seen().at(1).text != "Invalid password.");
        QVERIFY(answerer.stuck().isEmpty());
    }
}

// The right password opens a keybag with one damaged class key: the
// dialog accepts it, with the other classes unlocked, where it used to call
// the password invalid however often it was typed.
void TestBackupPicker::passcodeOpensKeybagWithADamagedClass()
{
    const encbackup::KeybagFixture f = encbackup::makeKeybag("s3cret", 16, {{1, 2, 0}, {3, 2, 0}});
    QByteArray bag = f.bytes;
    // Finds class 1's wrapped key inside the serialized bag.
    const qsizetype wpky = bag.indexOf(f.wrappedKeys.value(1));
    QVERIFY(wpky > 0);
    // Flips one bit 30 bytes into class 1's wrapped key, so only that class fails to unwrap.
    bag[wpky + 30] = char(bag.at(wpky + 30) ^ 0x08);
    BackupManifest manifest(m_root + "/ccc");
    manifest.deviceInfo.IsEncrypted = true;
    manifest.deviceInfo.BackupKeyBag = bag;
    ModalAnswerer answerer;
    typeAndOk(answerer, "s3cret");
    PasscodeDlg dlg(&manifest);
    QCOMPARE(dlg.exec(), int(QDialog::Accepted));
    // Only the passcode dialog was seen, with no error box.
    QCOMPARE(answerer.seen().size(), 1); // the dialog alone, no box
    QCOMPARE(manifest.keybag.classes.value(3).value("KEY"), f.classKeys.value(3));
    // Class 3 unwrapped to its fixture key, while the damaged class 1 is left with no key.
    QVERIFY(manifest.keybag.classes.value(1).value("KEY").isEmpty());
    QVERIFY(answerer.stuck().isEmpty());
}

// Creates the QApplication the widgets need, then runs the private slots as test functions in
// declaration order.
QTEST_MAIN(TestBackupPicker)
#include "tst_backuppicker.moc"
