// A data folder on a read-only disk: the window shows what it can read (the
// saved phones, an archive of an older release as it is), and the commands
// that would write say which folder refuses them, changing nothing.
#include "standins/fakeadb.h"
#include "store/countrylibdb.h"
#include "store/datafolder.h"
#include "store/messagebox.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/phonesmsdb.h"
#include "tests/support/readonlyfolder.h"
#include "tests/support/screenshot.h"
#include "tests/support/windowtest.h"
#include "ui/itemmodelmain.h"
#include "ui/itemmodelsms.h"
#include "ui/localdbselform.h"
#include "ui/mainwindow.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTest>
#include <QTextDocument>

#include <memory>

namespace {

// Before any thread exists: root's read-only mounts stay in this process.
const bool g_mountNamespace = enterPrivateMountNamespace();

// Joins name onto parent as an absolute path, whether or not that path exists yet.
QString storeFolder(const QString &parent, const QString &name)
{
    return QDir(parent).absoluteFilePath(name);
}

// Every file below folder with the hash of its bytes.
QMap<QString, QByteArray> snapshot(const QString &folder)
{
    // Each key is a file's full path and each value is the SHA-1 of its bytes, or the text
    // "unreadable" if it cannot be opened. Comparing two snapshots therefore shows any file added,
    // removed, changed or turned unreadable; the Hidden and System flags make dot files count too.
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        files.insert(path,
                     f.open(QIODevice::ReadOnly)
                             ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1)
                             : QByteArray("unreadable"));
    }
    return files;
}

QString plain(const QString &html)
{
    // Box texts may be HTML, so they are turned into plain text before a pattern is matched
    // against words rather than tags.
    QTextDocument doc;
    doc.setHtml(html);
    return doc.toPlainText();
}

// Answers every box and the database dialog: Yes to a question, Ok to the
// rest; the dialog gets the name typed.
void answerAll(ModalAnswerer &answerer, const QString &dbName)
{
    // The same answer goes to act six times, and dbName is captured by value so each lambda keeps
    // its own copy of the name.
    for (int i = 0; i < 6; ++i) {
        answerer.act("QWidget", [dbName](QWidget *w) {
            if (auto *form = qobject_cast<LocalDbSelForm *>(w)) {
                form->findChild<QComboBox *>("cbLocalDbNames")->setEditText(dbName);
                ModalAnswerer::clickButton(form, QStringLiteral("btnOK"));
            } else if (!ModalAnswerer::clickButton(w, QStringLiteral("btnYes"))) {
                if (auto *box = qobject_cast<QMessageBox *>(w);
                    box && box->icon() == QMessageBox::Critical)
                    saveShot(w, QStringLiteral("readonly-refused"));
                ModalAnswerer::clickButton(w, QStringLiteral("btnOk"));
            }
        });
    }
}

} // namespace

// initTestCase fills the data folder, makes it read-only and records before; every later test
// relies on that state and checks the folder against before.
class TestReadOnly : public QObject
{
    Q_OBJECT
    WindowTestEnv env;
    std::unique_ptr<FakeAdb> adb;
    std::unique_ptr<ReadOnlyFolder> readOnly;
    // The snapshot taken right after the folder became read-only; the window tests compare the
    // folder with it after they run.
    QMap<QString, QByteArray> before;

private slots:
    void initTestCase();
    void cleanupTestCase();
    void readOnlyPlaces();
    void countryLibraryFromTheProgramsCopy();
    void windowShowsWhatCanBeRead();
    void writesAreRefusedNamingTheFolder_data();
    void writesAreRefusedNamingTheFolder();
};

void TestReadOnly::initTestCase()
{
    QVERIFY(g_mountNamespace);
    MainWindow::setUsbTipsDelayMs(-1);
    QVERIFY(env.setUp());
    adb = std::make_unique<FakeAdb>();
    QVERIFY(adb->isValid());

    // An archive of an older release (it would be upgraded when opened),
    // and two saved phones; no country library copied yet.
    {
        // Each block ends its PhoneSmsDb before ReadOnlyFolder is made below, so every write is
        // done while the folder can still be written.
        PhoneSmsDb db(storeFolder(localDatabasesFolder().absolutePath(), "Old Archive"),
                      PhoneSchema::olderLocal());
        const qint64 alice = db.addHandle("+15550001", "SMS", "us", {}, "Alice");
        const qint64 chat = db.addChat(alice);
        // Five texts dated 10000, 11000, ..., 14000, so the archive shows five rows later on.
        for (int i = 0; i < 5; ++i)
            db.addText(chat, QStringLiteral("alice says %1").arg(i), alice, 10000 + i * 1000);
    }
    {
        PhoneSmsDb phone(storeFolder(dataFolder().absoluteFilePath("virtual_ios"), "Old iPhone"));
        const qint64 h = phone.addHandle("5559999");
        phone.addText(phone.addChat(h), "from the old phone", h, 100);
    }
    {
        PhoneSmsDb phone(
                storeFolder(dataFolder().absoluteFilePath("virtual_android"), "Old Android"));
        const qint64 h = phone.addHandle("(555) 123-4567");
        phone.addText(phone.addChat(h), "from the android", h, 200);
    }
    // The library must be absent here so countryLibraryFromTheProgramsCopy can show that reading
    // it copies nothing into the data folder.
    QVERIFY(!QFile::exists(CountryLibDb::libraryPath()));

    // Made only after all the writes above; on failure, error() gives the reason in the test
    // output.
    readOnly = std::make_unique<ReadOnlyFolder>(dataFolder().absolutePath());
    QVERIFY2(readOnly->isReadOnly(), qPrintable(readOnly->error()));
    before = snapshot(dataFolder().absolutePath());
    // A non-empty snapshot keeps the later comparisons from passing on an empty folder.
    QVERIFY(!before.isEmpty());
}

void TestReadOnly::cleanupTestCase()
{
    // Ends the ReadOnlyFolder before the process finishes.
    readOnly.reset();
}

void TestReadOnly::readOnlyPlaces()
{
    const QString data = dataFolder().absolutePath();
    const QString archive = PhoneSmsDb::smsDbPathOf(
            storeFolder(localDatabasesFolder().absolutePath(), "Old Archive"));
    // A folder gives itself, and a file gives its own folder. A path not yet made gives its
    // nearest existing ancestor, as the next check shows. A writable place such as env.home()
    // gives an empty string.
    QCOMPARE(readOnlyPlaceOf(data), data);
    QCOMPARE(readOnlyPlaceOf(archive), QFileInfo(archive).absolutePath());
    // A folder still to be made: the nearest one that is there.
    QCOMPARE(readOnlyPlaceOf(data + "/local_databases/New/file-relay/x.db"),
             data + "/local_databases");
    QCOMPARE(readOnlyPlaceOf(env.home()), QString());
    QCOMPARE(readOnlyPlaceOf(env.home() + "/free.db"), QString());
}

void TestReadOnly::countryLibraryFromTheProgramsCopy()
{
    CountryLibDb lib(QStringLiteral("262"));
    QCOMPARE(lib.country().sn, QString("DE"));
    bool found = false;
    QCOMPARE(countryBySn(lib, "us", &found).pnum, QString("1"));
    QVERIFY(found);
    // The lookups above worked, yet no library file was written into the read-only folder.
    QVERIFY(!QFile::exists(CountryLibDb::libraryPath()));
}

void TestReadOnly::windowShowsWhatCanBeRead()
{
    ModalAnswerer answerer;
    MainWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // seenTexts lists the text of every box the answerer met; it must be empty.
    QCOMPARE(seenTexts(answerer), QStringList()); // no box before or with the window

    ItemModelMain *m = w.treeModelObject();
    // Two saved phones, each with one chat holding one message, as written in initTestCase.
    QCOMPARE(m->devicesRoot->children.size(), 2);
    for (auto *phone : m->devicesRoot->children) {
        QCOMPARE(phone->children.size(), 1);
        selectNode(w, phone);
        QCOMPARE(w.smsModelObject()->rowCount(), 1);
    }
    // The older archive as it is, not upgraded.
    _AbsDBItemNode *archive = localDb(w, "Old Archive");
    QVERIFY(archive);
    selectNode(w, archive);
    QCOMPARE(w.smsModelObject()->rowCount(), 5);
    QCOMPARE(archive->children.size(), 1);
    QCOMPARE(seenTexts(answerer), QStringList());
    // Opening and browsing left every file's bytes as they were.
    QCOMPARE(snapshot(dataFolder().absolutePath()), before);
}

void TestReadOnly::writesAreRefusedNamingTheFolder_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("slot");
    QTest::addColumn<QString>("target");
    // Each row names the node to select, the slot to invoke and the name to type into the database
    // dialog; an empty target is used for the deletions.
    QTest::newRow("delete a conversation from an archive") << "Old Archive"
                                                           << "miDelChat" << QString();
    QTest::newRow("delete a whole archive") << "Old Archive"
                                            << "miDelAll" << QString();
    QTest::newRow("copy a phone into an archive") << "Old Android"
                                                  << "miBackupAll"
                                                  << "Old Archive";
    QTest::newRow("copy a phone into a new archive") << "Old Android"
                                                     << "miBackupAll"
                                                     << "Brand New";
}

void TestReadOnly::writesAreRefusedNamingTheFolder()
{
    QFETCH(QString, source);
    QFETCH(QString, slot);
    QFETCH(QString, target);
    MainWindow w;
    w.show();
    ItemModelMain *m = w.treeModelObject();
    // localDb finds archives only; when source names a phone, the loop below puts that phone's
    // node in its place.
    AbsTreeItemModel::_ItemNode *node = localDb(w, source);
    for (auto *phone : m->devicesRoot->children) {
        if (phone->text == source)
            node = phone;
    }
    QVERIFY(node);
    selectNode(w, node);
    QVERIFY(w.smsModelObject()->rowCount() > 0);
    // Deleting a conversation needs a chat selected, so the archive's first chat is chosen.
    if (slot == "miDelChat") {
        QVERIFY(!node->children.isEmpty());
        selectNode(w, node->children.first());
    }

    ModalAnswerer answerer;
    answerAll(answerer, target);
    // DirectConnection runs the slot at once, so every box it raises is answered before this call
    // returns.
    QVERIFY(QMetaObject::invokeMethod(&w, qPrintable(slot), Qt::DirectConnection));
    QVERIFY(answerer.stuck().isEmpty());
    const QString data = dataFolder().absolutePath();
    bool named = false;
    QStringList texts;
    for (const ModalAnswerer::Seen &seen : answerer.seen()) {
        texts << seen.text;
        if (seen.icon == QMessageBox::Critical || seen.icon == QMessageBox::Warning) {
            const QString shown = plain(seen.text);
            // The folder that refuses, by name: one of the data folder that
            // is there and cannot be written (not a file's path, which holds
            // the data folder's path as well).
            static const QRegularExpression folder("the folder (.+?) is read-only");
            for (auto it = folder.globalMatch(shown); it.hasNext();) {
                const QString place = QDir::fromNativeSeparators(it.next().captured(1));
                // A match counts only if the captured path is the data folder or lies inside it,
                // is an existing directory, and is its own read-only place. For example, data +
                // "/local_databases" passes, while a file's path fails isDir.
                named = named
                        || ((place == data || place.startsWith(data + "/"))
                            && QFileInfo(place).isDir() && readOnlyPlaceOf(place) == place);
            }
            // Refusals must read as plain words, without raw SQL or "error:" text.
            QVERIFY2(!shown.contains("SQL") && !shown.contains("error:"), qPrintable(shown));
        }
    }
    // On failure, every box text seen is printed.
    QVERIFY2(named, qPrintable(texts.join("\n")));
    // The refused command changed no file in the data folder.
    QCOMPARE(snapshot(dataFolder().absolutePath()), before);
}

QTEST_MAIN(TestReadOnly)
#include "tst_readonly.moc"
