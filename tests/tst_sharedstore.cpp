// Two backups into one local database at the same time, as two windows or
// two running copies of the program can start them: each job has its own
// connection to the database, as the other program would. Neither may hang,
// and no message that a job reports as stored may be missing afterwards;
// a job that cannot get at the database says so and leaves it as it was.

#include "jobs/backupsmsthread.h"
#include "jobs/newstoreguard.h"
#include "store/datafolder.h"
#include "store/filelock.h"
#include "store/ios6messagedb.h"
#include "store/progressform.h"
#include "tests/support/deadline.h"
#include "tests/support/jobrun.h"
#include "tests/support/lockfailure.h"
#include "tests/support/lockholder.h"
#include "tests/support/messagefixture.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/testenv.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTranslator>
#include <QtTest>

#include <atomic>
#include <memory>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {

// n messages of one conversation of its own, texts unique to the batch.
struct Batch
{
    MessageFixture fx;
    MsgMessageList list;

    Batch(const QString &tag, const QString &number, int n)
    {
        _MsgHandle *h = fx.handle(number, tag);
        h->service = "SMS";
        _MsgChat *chat = fx.chat({h});
        chat->guid = "SMS;-;" + number;
        chat->chat_identifier = number;
        chat->service_name = "SMS";
        for (int i = 0; i < n; ++i) {
            _MsgMessage *m = fx.message(chat, h, QString("%1 message %2").arg(tag).arg(i),
                                        500000000 + i * 60, i % 2);
            m->guid = QString("%1-%2").arg(tag).arg(i);
        }
        list = fx.list();
    }
};

QString smsDb(const QString &store)
{
    return store + "/file-relay/var/mobile/Library/SMS/sms.db";
}

int storedCount(const QString &store, const QString &tag)
{
    return sqliteRows(smsDb(store), "select count(*) from message where text like ?",
                      {tag + " message %"})
            .value(0)
            .value(0)
            .toInt();
}

// The content a lock file of a writer that is gone may have.
QByteArray staleLockContent(const QString &kind)
{
    if (kind == "empty")
        return QByteArray();
    QByteArray name = QCoreApplication::applicationName().toUtf8();
    QByteArray pid = QByteArray::number(qint64(::getpid()));
    if (kind == "previous boot") {
        // A process of an earlier boot: pid 1 runs now, under another name.
        pid = "1";
        name = "pelicorde";
    }
    return pid + '\n' + name + '\n' + QSysInfo::machineHostName().toUtf8() + '\n';
}

struct Run
{
    bool ok = false;
    QStringList boxes;
    qint64 ms = 0;
};

} // namespace

class TestSharedStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void twoBackupsAtOnce_data();
    void twoBackupsAtOnce();
    void cancelWhileWaiting();
    void backupWhileTheOtherWindowReads();
    void staleLockIsTaken_data();
    void staleLockIsTaken();
    void liveLockIsWaitedFor();
    void lockThatCannotBeTaken_data();
    void lockThatCannotBeTaken();
    void lockFileTakenAwayWhileHeld_data();
    void lockFileTakenAwayWhileHeld();

private:
    std::unique_ptr<TestEnv> m_env;
    QTranslator m_translator;
};

void TestSharedStore::initTestCase()
{
    m_env = std::make_unique<TestEnv>();
    resetDataFolderCache();
    QVERIFY(m_translator.load(QStringLiteral(":/en.qm")));
    QCoreApplication::installTranslator(&m_translator);
}

void TestSharedStore::init()
{
    removeFolderRecursively(localDatabasesFolder().absolutePath());
}

void TestSharedStore::twoBackupsAtOnce_data()
{
    QTest::addColumn<bool>("existing");
    QTest::addColumn<int>("size");
    QTest::newRow("existing database") << true << 3000;
    QTest::newRow("new database") << false << 3000;
    QTest::newRow("existing database, large") << true << 20000;
}

// Both jobs store all their messages: the one that comes second waits for
// the first (it used to fail half-way with "database is locked", or, when
// both made a new database, could take away the one the other had filled).
void TestSharedStore::twoBackupsAtOnce()
{
    QFETCH(bool, existing);
    QFETCH(int, size);
    const QString store = localDatabasesFolder().absoluteFilePath("Shared");
    if (existing) {
        Batch first("first", "+15550100", 10);
        ProgressForm form {QString()};
        BackupSMSThread job(first.list, QDir(store), QString(), &form);
        QVERIFY(runJobPressingOk(form, &job).ok);
    }

    Batch a("alpha", "+15550101", size);
    Batch b("beta", "+15550102", size);
    ProgressForm formA {QString()};
    ProgressForm formB {QString()};
    BackupSMSThread jobA(a.list, QDir(store), QString(), &formA);
    BackupSMSThread jobB(b.list, QDir(store), QString(), &formB);

    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    Run runB;
    QElapsedTimer timer;
    timer.start();
    // The other window's job runs under its own dialog, started from the
    // event loop of the first one's.
    QTimer::singleShot(0, &formA, [&] {
        runB.ok = formB.runJob(&jobB);
        runB.ms = timer.elapsed();
    });
    const bool okA = formA.runJob(&jobA);
    const qint64 msA = timer.elapsed();
    QTRY_VERIFY_WITH_TIMEOUT(runB.ms > 0, 120000);
    QTest::qWait(50);
    for (const ModalAnswerer::Seen &s : answerer.seen())
        if (s.className == QLatin1String("QMessageBox"))
            runB.boxes << s.text;

    QVERIFY2(okA && runB.ok, qPrintable(runB.boxes.join('\n')));
    QCOMPARE(runB.boxes.size(), 2);
    for (const QString &box : std::as_const(runB.boxes))
        QCOMPARE(box, QString("Successfully Backup %1 Messages to local Database.").arg(size));
    QCOMPARE(storedCount(store, "alpha"), size);
    QCOMPARE(storedCount(store, "beta"), size);
    if (existing)
        QCOMPARE(storedCount(store, "first"), 10);
    QVERIFY2(msA < 120000 && runB.ms < 120000,
             qPrintable(QString("%1 %2").arg(msA).arg(runB.ms)));
}

// The job that waits can be cancelled while it waits: its dialog ends at
// once, it writes nothing, and the other job goes on.
void TestSharedStore::cancelWhileWaiting()
{
    const QString store = localDatabasesFolder().absoluteFilePath("Shared");
    Batch a("alpha", "+15550101", 20000);
    Batch b("beta", "+15550102", 100);
    ProgressForm formA {QString()};
    ProgressForm formB {QString()};
    BackupSMSThread jobA(a.list, QDir(store), QString(), &formA);
    BackupSMSThread jobB(b.list, QDir(store), QString(), &formB);
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    Run runB;
    QElapsedTimer timer;
    timer.start();
    // B starts once A is writing; A's last message tells when A's wait
    // ended for anyone queued behind it.
    std::atomic<bool> aWrites {false};
    std::atomic<qint64> aLastItemMs {0};
    jobA.itemHook = [&](int n) {
        aWrites = true;
        if (n == 20000)
            aLastItemMs = timer.elapsed();
    };
    QTimer::singleShot(0, &formA, [&] {
        QTRY_VERIFY_WITH_TIMEOUT(aWrites, 60000);
        // Cancel once B shows that it waits.
        QTimer::singleShot(0, &formB, [&] {
            QTRY_VERIFY_WITH_TIMEOUT(formB.findChild<QLabel *>("lbProgress")->text().startsWith(
                                             "Waiting"),
                                     60000);
            ModalAnswerer::clickButton(&formB, QStringLiteral("btnCancel"));
        });
        runB.ok = formB.runJob(&jobB);
        runB.ms = timer.elapsed();
    });
    bool okA = false;
    {
        // B runs inside A's dialog: a B that waited on after its Cancel
        // would hold A's dialog open for ever.
        Deadline deadline(180000, "cancelWhileWaiting: the waiting backup did not end after Cancel");
        okA = formA.runJob(&jobA);
    }
    QTRY_VERIFY_WITH_TIMEOUT(runB.ms > 0, 120000);
    QVERIFY(okA);
    QVERIFY(!runB.ok);
    // B ended while A still wrote: its Cancel ended the wait, not A's end.
    QVERIFY(aLastItemMs > 0);
    QVERIFY2(runB.ms < aLastItemMs,
             qPrintable(QString("B ended at %1 ms, A wrote its last message at %2 ms")
                                .arg(runB.ms)
                                .arg(aLastItemMs)));
    QCOMPARE(storedCount(store, "alpha"), 20000);
    QCOMPARE(storedCount(store, "beta"), 0);
    // Only A's success box: the cancelled job reports nothing.
    QTest::qWait(50);
    QStringList boxes;
    for (const ModalAnswerer::Seen &s : answerer.seen())
        if (s.className == QLatin1String("QMessageBox"))
            boxes << s.text;
    QCOMPARE(boxes, QStringList {"Successfully Backup 20000 Messages to local Database."});
}

// The other window reads the database (showing it takes one long read)
// while a backup into it ends: the backup waits for the read instead of
// failing at its commit and losing the whole run.
void TestSharedStore::backupWhileTheOtherWindowReads()
{
    const QString store = localDatabasesFolder().absoluteFilePath("Shared");
    {
        Batch first("first", "+15550100", 10);
        ProgressForm form {QString()};
        BackupSMSThread job(first.list, QDir(store), QString(), &form);
        QVERIFY(runJobPressingOk(form, &job).ok);
    }
    auto reader = std::make_unique<RawSqlite>(smsDb(store), false, true);
    reader->exec("BEGIN");
    QCOMPARE(reader->scalar("select count(*) from message").toInt(), 10);
    // The read ends after the default wait of a connection (5 s) is over.
    QTimer::singleShot(8000, [&reader] {
        reader->exec("COMMIT");
        reader.reset();
    });
    Batch a("alpha", "+15550101", 500);
    ProgressForm form {QString()};
    BackupSMSThread job(a.list, QDir(store), QString(), &form);
    const JobOutcome res = runJobPressingOk(form, &job);
    QVERIFY2(res.ok, qPrintable(res.boxes.join('\n')));
    QTRY_VERIFY_WITH_TIMEOUT(!reader, 20000);
    QCOMPARE(storedCount(store, "alpha"), 500);
}

void TestSharedStore::staleLockIsTaken_data()
{
    QTest::addColumn<QString>("kind");
    // A crashed copy's pid given to this copy (usual in PID namespaces).
    QTest::newRow("this program's own pid") << "own pid";
    // A crash or power cut between making the file and writing it.
    QTest::newRow("empty") << "empty";
    QTest::newRow("left by a previous boot") << "previous boot";
    // No stale lock file can be removed there: it is taken as it is.
    QTest::newRow("read-only folder") << "read-only";
}

// A lock file that no live writer holds does not hold up a backup: it goes
// on at once, instead of waiting until the user cancels.
void TestSharedStore::staleLockIsTaken()
{
    QFETCH(QString, kind);
    const QString store = localDatabasesFolder().absoluteFilePath("Shared");
    {
        Batch first("first", "+15550100", 10);
        ProgressForm form {QString()};
        BackupSMSThread job(first.list, QDir(store), QString(), &form);
        QVERIFY(runJobPressingOk(form, &job).ok);
    }
    const QString lock = NewStoreGuard::lockPath(store);
    {
        QFile f(lock);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(staleLockContent(kind));
    }
    const QString parent = QFileInfo(lock).absolutePath();
    const bool readOnly = kind == "read-only";
    // For root, permissions do not make a folder read-only: the folder is
    // made immutable instead.
    const bool root = ::geteuid() == 0;
    if (readOnly) {
        if (root) {
            if (QProcess::execute("chattr", {"+i", parent}) != 0)
                QSKIP("no immutable folders here");
        } else {
            QVERIFY(QFile::setPermissions(parent, QFile::ReadOwner | QFile::ExeOwner));
        }
    }
    auto restore = qScopeGuard([&] {
        if (!readOnly)
            return;
        if (root)
            QProcess::execute("chattr", {"-i", parent});
        else
            QFile::setPermissions(parent, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });

    Batch a("alpha", "+15550101", 20);
    ProgressForm form {QString()};
    BackupSMSThread job(a.list, QDir(store), QString(), &form);
    // A backup held up by the stale lock is cancelled after a while, so
    // that the test fails instead of hanging.
    bool waited = false;
    QTimer watch;
    watch.setInterval(50);
    QElapsedTimer timer;
    timer.start();
    QObject::connect(&watch, &QTimer::timeout, &form, [&] {
        if (form.findChild<QLabel *>("lbProgress")->text().startsWith("Waiting"))
            waited = true;
        if (timer.elapsed() > 10000)
            pressCancelNow(form);
    });
    watch.start();
    const JobOutcome res = runJobPressingOk(form, &job);
    watch.stop();
    QVERIFY2(!waited, "the backup waited for a stale lock");
    QVERIFY2(res.ok, qPrintable(res.boxes.join('\n')));
    QCOMPARE(storedCount(store, "alpha"), 20);
    QCOMPARE(storedCount(store, "first"), 10);
    // The lock file goes with the run where the folder lets it.
    QCOMPARE(QFileInfo::exists(lock), readOnly);
}

// A lock that a live process holds is waited for, whatever its file says
// (here: nothing), until that process lets go.
void TestSharedStore::liveLockIsWaitedFor()
{
    const QString store = localDatabasesFolder().absoluteFilePath("Shared");
    QVERIFY(QDir().mkpath(localDatabasesFolder().absolutePath()));
    const QString lock = NewStoreGuard::lockPath(store);
    auto holder = std::make_unique<LockHolder>(lock);
    QVERIFY2(holder->holds(), "the other process did not take the lock");

    Batch a("alpha", "+15550101", 20);
    ProgressForm form {QString()};
    BackupSMSThread job(a.list, QDir(store), QString(), &form);
    QElapsedTimer timer;
    timer.start();
    qint64 sawWaiting = -1;
    QTimer watch;
    watch.setInterval(50);
    QObject::connect(&watch, &QTimer::timeout, &form, [&] {
        if (sawWaiting < 0
            && form.findChild<QLabel *>("lbProgress")->text().startsWith("Waiting")) {
            sawWaiting = timer.elapsed();
            // The other writer ends a moment later.
            QTimer::singleShot(1500, &form, [&holder] { holder.reset(); });
        }
        if (timer.elapsed() > 30000)
            pressCancelNow(form);
    });
    watch.start();
    const JobOutcome res = runJobPressingOk(form, &job);
    watch.stop();
    QVERIFY2(sawWaiting >= 0, "the backup did not wait for the live lock");
    QVERIFY2(res.ok, qPrintable(res.boxes.join('\n')));
    QVERIFY2(res.ms >= sawWaiting + 1400, qPrintable(QString::number(res.ms)));
    QCOMPARE(storedCount(store, "alpha"), 20);
}

void TestSharedStore::lockThatCannotBeTaken_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<bool>("cancel");
    for (const char *way :
         {"busy", "folder at its name", "dangling link", "read-only parent", "refused lock call"})
        for (bool cancel : {false, true})
            QTest::newRow(qPrintable(QString("%1%2").arg(way, cancel ? ", Cancel" : "")))
                    << QString(way) << cancel;
}

// Two backups into one new database while its lock is held by another
// writer, or cannot be made at all. A lock that cannot be made stops both
// jobs with an error before they write: no lock means neither can tell
// what in the store is its own, and the undo of one (after a Cancel or a
// failure) took away what the other had committed. Whatever the way: no
// job reports success for messages that are not stored, and none of the
// messages it reports is lost.
void TestSharedStore::lockThatCannotBeTaken()
{
    QFETCH(QString, way);
    QFETCH(bool, cancel);
    const QString store = localDatabasesFolder().absoluteFilePath("Shared");
    const QString parent = localDatabasesFolder().absolutePath();
    const QString lock = NewStoreGuard::lockPath(store);
    QVERIFY(QDir().mkpath(parent));
    LockFailure failure(lock, parent);
    // The store is there and writable; the folder it lies in is not.
    if (way == "read-only parent")
        QVERIFY(QDir().mkpath(store));
    ARRANGE_LOCK_FAILURE(failure, way);
    const bool fails = way != "busy";

    Batch a("alpha", "+15550101", 3000);
    Batch b("beta", "+15550102", 2000);
    ProgressForm formA {QString()};
    ProgressForm formB {QString()};
    BackupSMSThread jobA(a.list, QDir(store), QString(), &formA);
    BackupSMSThread jobB(b.list, QDir(store), QString(), &formB);
    // B is cancelled half-way through, or while it waits.
    if (cancel)
        jobB.itemHook = cancelAfterItems(formB, 1000);
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    Run runB;
    bool runBDone = false;
    QTimer watch;
    watch.setInterval(50);
    bool aWaits = false;
    bool bWaits = false;
    QObject::connect(&watch, &QTimer::timeout, &formA, [&] {
        auto waits = [](ProgressForm &f) {
            return f.findChild<QLabel *>("lbProgress")->text().startsWith("Waiting");
        };
        aWaits = aWaits || waits(formA);
        bWaits = bWaits || waits(formB);
        if (!failure.holding() || !aWaits || !bWaits)
            return;
        if (cancel && !runBDone) {
            pressCancelNow(formB);
            return;
        }
        failure.release(); // the other writer ends
    });
    watch.start();
    QTimer::singleShot(0, &formA, [&] {
        runB.ok = formB.runJob(&jobB);
        runBDone = true;
    });
    bool okA = false;
    {
        Deadline deadline(240000, "lockThatCannotBeTaken: a job did not end");
        okA = formA.runJob(&jobA);
        QTRY_VERIFY_WITH_TIMEOUT(runBDone, 120000);
    }
    watch.stop();
    QTest::qWait(50);
    QStringList boxes;
    for (const ModalAnswerer::Seen &s : answerer.seen())
        if (s.className == QLatin1String("QMessageBox"))
            boxes << s.text;

    const int alpha = QFileInfo::exists(smsDb(store)) ? storedCount(store, "alpha") : 0;
    const int beta = QFileInfo::exists(smsDb(store)) ? storedCount(store, "beta") : 0;
    const QString seen = boxes.join('\n');
    // Success, and only then, with every message stored.
    QCOMPARE(okA ? 3000 : 0, alpha);
    QCOMPARE(runB.ok ? 2000 : 0, beta);
    QCOMPARE(boxes.contains("Successfully Backup 3000 Messages to local Database."), okA);
    QCOMPARE(boxes.contains("Successfully Backup 2000 Messages to local Database."), runB.ok);
    if (fails) {
        // Both refused, before writing anything, and each says why.
        QVERIFY2(!okA && !runB.ok, qPrintable(seen));
        QCOMPARE(boxes.size(), 2);
        for (const QString &box : std::as_const(boxes))
            QVERIFY2(box.contains("cannot be locked against other writers"), qPrintable(box));
        QVERIFY(!QFileInfo::exists(smsDb(store)));
        QCOMPARE(QFileInfo::exists(store), way == "read-only parent");
    } else {
        // The holder let go (or B was cancelled while it waited).
        QVERIFY2(okA, qPrintable(seen));
        QCOMPARE(runB.ok, !cancel);
        QCOMPARE(boxes.size(), cancel ? 1 : 2);
    }
}

void TestSharedStore::lockFileTakenAwayWhileHeld_data()
{
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("rename");
    QTest::addColumn<bool>("cancel");
    QTest::newRow("new database, removed") << false << false << false;
    QTest::newRow("new database, renamed") << false << true << false;
    QTest::newRow("new database, removed, Cancel") << false << false << true;
    QTest::newRow("existing database, removed") << true << false << false;
    QTest::newRow("existing database, renamed, Cancel") << true << true << true;
}

// Something outside the program removes or renames the lock file while a
// backup holds it: another writer could now take a lock of its own and
// write into the store. The backup notices before its commit, stores
// nothing and says so; its undo (after that, or after a Cancel) removes
// nothing, since what is in the store may be the other writer's.
void TestSharedStore::lockFileTakenAwayWhileHeld()
{
    QFETCH(bool, existing);
    QFETCH(bool, rename);
    QFETCH(bool, cancel);
    const QString store = localDatabasesFolder().absoluteFilePath("Shared");
    const QString lock = NewStoreGuard::lockPath(store);
    if (existing) {
        Batch first("first", "+15550100", 10);
        ProgressForm form {QString()};
        BackupSMSThread job(first.list, QDir(store), QString(), &form);
        QVERIFY(runJobPressingOk(form, &job).ok);
    }
    Batch a("alpha", "+15550101", 200);
    ProgressForm form {QString()};
    BackupSMSThread job(a.list, QDir(store), QString(), &form);
    const std::function<void(int)> cancelLater = cancelAfterItems(form, 150);
    std::atomic<bool> tookAway {false};
    std::atomic<bool> theirs {false};
    job.itemHook = [&](int n) {
        if (cancel)
            cancelLater(n);
        if (n != 100)
            return;
        tookAway = rename ? QFile::rename(lock, lock + ".moved") : QFile::remove(lock);
        // Another writer comes in under the name and writes into the store.
        QFile other(store + "/theirs.txt");
        theirs = other.open(QIODevice::WriteOnly) && other.write("the other writer's") > 0;
    };
    const JobOutcome res = runJobPressingOk(form, &job);
    QFile::remove(lock + ".moved");
    QVERIFY(tookAway);
    QVERIFY(theirs);
    QVERIFY(!res.ok);
    if (cancel) {
        QVERIFY2(res.boxes.isEmpty(), qPrintable(res.boxes.join('\n')));
    } else {
        QCOMPARE(res.boxes.size(), 1);
        QVERIFY2(res.boxes.value(0).contains("its lock file was removed"),
                 qPrintable(res.boxes.value(0)));
    }
    QVERIFY(QFileInfo::exists(store + "/theirs.txt"));
    if (QFileInfo::exists(smsDb(store)))
        QCOMPARE(storedCount(store, "alpha"), 0);
    if (existing)
        QCOMPARE(storedCount(store, "first"), 10);
}

QTEST_MAIN(TestSharedStore)
#include "tst_sharedstore.moc"
