// Backing an iPhone up and restoring it with the maker's backup tool, played
// by the stand-in program "mobilebackup": the runner's command lines,
// estimate, output rules and cancel; the backup and restore jobs under their
// progress dialog; reuse of an earlier backup; the temporary backup root and
// its marker file.

#include "buildconfig.h"
#include "iphone/backup2tool.h"
#include "iphone/iosdevice.h"
#include "iphone/iosmobilebackup.h"
#include "store/datafolder.h"
#include "store/progressform.h"
#include "store/texts.h"
#include "tests/support/fakebackup.h"
#include "tests/support/fifofeeder.h"
#include "tests/support/iphonesim.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/testenv.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

// Device identifier used by every test; each backup lands in a folder of this name under the root,
// and the run marker in the root is this name plus ".pending".
const QString kUdid = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
// Version given to the test device; isReusableBackup compares an earlier backup's version with it,
// so a backup made under "6.1.3" is not reused.
const QString kVersion = QStringLiteral("6.1.4");
// Text that failure boxes from the jobs carry; failedBackupIsDeleted checks that each such box
// contains it, and restore's generic error ends with it.
const QString kNote = QStringLiteral("<br/><br/>Note: You can restart your device to try again.");

// Path of the tool built with the tests; initTestCase checks that it is executable before any test
// runs it.
QString toolPath()
{
    return QStringLiteral(PEL_BINARY_DIR "/bin/mobilebackup");
}

// Creates the parent folders first. A failed QVERIFY or QCOMPARE here only returns from this
// helper: the failure is recorded, but the calling test goes on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A file that cannot be opened reads as an empty array, so a missing file and an empty one compare
// the same.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Smallest XML plist that holds only SnapshotState set to the given text; earlierBackupReuse
// writes "new" or "FINISHED" with it and expects the backup to be refused.
QByteArray statusPlistXml(const QString &state)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<plist version=\"1.0\"><dict><key>SnapshotState</key>"
                          "<string>%1</string></dict></plist>\n")
            .arg(state)
            .toUtf8();
}

// Signal 0 sends nothing and only checks that the process exists. A zombie still exists for kill,
// so false means the process was killed and also reaped. The pid > 0 guard matters because kill
// with 0 or a negative pid addresses a process group.
bool processAlive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// The stand-in tool's scenario and the log of its runs.
class Tool
{
public:
    // Points the job at the built tool, then writes a scenario that holds only the log path and
    // the default duration, so every Tool starts from the same state.
    Tool()
    {
        qputenv("PELICORDE_MOBILEBACKUP_TOOL", toolPath().toLocal8Bit());
        set({});
    }
    // Only the scenario variable is cleared; the tool path stays set, and the next Tool's
    // constructor sets it again.
    ~Tool() { qunsetenv("PELICORDE_MOBILEBACKUP_SCENARIO"); }

    // Replaces the whole scenario each time: keys from an earlier call such as "stall" are gone
    // unless passed again. The log path is always added, and durationMs defaults to 100 ms.
    void set(QJsonObject scenario)
    {
        scenario.insert("log", logPath());
        if (!scenario.contains("durationMs"))
            scenario.insert("durationMs", 100);
        writeFile(m_dir.filePath("scenario.json"), QJsonDocument(scenario).toJson());
        qputenv("PELICORDE_MOBILEBACKUP_SCENARIO", m_dir.filePath("scenario.json").toLocal8Bit());
    }
    // The tool appends one JSON object per run to this file, one line each.
    QString logPath() const { return m_dir.filePath("runs.jsonl"); }
    // Reads the log again on every call. Blank lines, such as the one after the final newline, are
    // skipped. A log that was never written gives an empty list, which tests use to prove that the
    // tool never started.
    QList<QJsonObject> runs() const
    {
        QList<QJsonObject> out;
        for (const QByteArray &line : readFile(logPath()).split('\n'))
            if (!line.isEmpty())
                out << QJsonDocument::fromJson(line).object();
        return out;
    }
    // An empty object when nothing ran, so value("pid") turns into 0 and processAlive on it
    // returns false.
    QJsonObject lastRun() const
    {
        const QList<QJsonObject> all = runs();
        return all.isEmpty() ? QJsonObject() : all.last();
    }

private:
    // Holds scenario.json and runs.jsonl and is deleted with the Tool, so each Tool starts with an
    // empty run log.
    QTemporaryDir m_dir;
};

// A BackupDevice with only its identifier and version set; the jobs in these tests need nothing
// more from it.
BackupDevice device(const QString &version = kVersion)
{
    BackupDevice d;
    d.UniqueDeviceID = kUdid;
    d.ProductVersion = version;
    return d;
}

// What a job run under its dialog came to.
struct Outcome
{
    // What ProgressForm::runJob returned; the tests expect false both for a failure and for a
    // cancel.
    bool ok = false;
    // Texts of the message boxes the answerer saw, in the order they appeared.
    QStringList boxes;
    // Whatever the answerer reports as stuck; tests that cancel expect this to be empty.
    QStringList stuck;
};

// Runs a job under a progress dialog, pressing OK on every box; cancelAfter
// (ms, -1 never) presses Cancel once the tool has been started that long.
template<typename Job>
Outcome runJob(Job &job, ProgressForm &form, int cancelAfterMs = -1, Tool *tool = nullptr)
{
    // Every message box is answered with btnOk, so a job that shows an error box still ends and
    // its text is collected.
    Outcome out;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer(QStringLiteral("btnOk"));
    // When the progress form appears, the callback first waits up to 20 s for the tool's first
    // logged run if a Tool is given, so the delay counts from the tool's start; without a Tool it
    // counts from the form's appearance.
    if (cancelAfterMs >= 0) {
        answerer.act(QStringLiteral("ProgressForm"), [cancelAfterMs, tool](QWidget *w) {
            if (tool)
                QTRY_VERIFY_WITH_TIMEOUT(!tool->runs().isEmpty(), 20000);
            QTest::qWait(cancelAfterMs);
            QVERIFY(ModalAnswerer::clickButton(w, QStringLiteral("btnCancel")));
        });
    }
    // Runs the job under the modal form and blocks until it ends.
    out.ok = form.runJob(&job);
    // Lets pending events run before the answerer's record is read.
    QTest::qWait(20);
    // The answerer also sees the progress form itself; only QMessageBox entries count as boxes.
    for (const ModalAnswerer::Seen &s : answerer.seen())
        if (s.className == QLatin1String("QMessageBox"))
            out.boxes << s.text;
    out.stuck = answerer.stuck();
    return out;
}

// Delivers the deleteLater events queued for every object, so objects a finished job left for
// deletion are gone before the next test; cleanup calls it.
void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Backs up into the given root instead of the temporary root; the device defaults to the test
// device.
Outcome backupInto(const QDir &root, Tool *tool = nullptr, int cancelAfterMs = -1,
                   const BackupDevice &d = device())
{
    ProgressForm form(ids("IDS_BACKING_UP_IOS"));
    IOSMobileBackupThread job(d, root, &form);
    Outcome out = runJob(job, form, cancelAfterMs, tool);
    return out;
}

// Restores from the backup that the given root holds for the test device.
Outcome restoreFrom(const QDir &root, Tool *tool = nullptr, int cancelAfterMs = -1)
{
    ProgressForm form(ids("IDS_RESTORING_BACKUP_TO_IOS"));
    IOSMobileRestoreThread job(device(), root, &form);
    return runJob(job, form, cancelAfterMs, tool);
}

// Name of the file that holds a domain and path in the backup folder: the hex SHA-1 of
// "domain-path", here of "HomeDomain-Library/SMS/sms.db".
QString sha1Name(const QString &domain, const QString &path)
{
    return QString::fromLatin1(
            QCryptographicHash::hash((domain + "-" + path).toUtf8(), QCryptographicHash::Sha1)
                    .toHex());
}

// An earlier backup of the device in root, as the tool leaves it, with a
// file of our own that shows whether the folder survived.
void earlierBackup(const QDir &root, const QString &version)
{
    // The backup goes into root/kUdid, the folder the jobs look at for this device.
    FakeBackup fb(root.filePath(kUdid));
    fb.device.udid = kUdid;
    fb.device.productVersion = version;
    fb.addFile("HomeDomain", "Library/SMS/sms.db", "old database");
    fb.write();
    // Not part of the backup: it survives only if the job keeps the folder instead of deleting and
    // remaking it.
    writeFile(root.filePath(kUdid + "/sentinel"), "kept");
}

} // namespace

// QtTest runs each private slot as a test; for a slot with a _data twin it runs the slot once per
// data row, with init and cleanup around each run.
class TestMobileBackup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void commandLines_data();
    void commandLines();
    void estimate_data();
    void estimate();
    void estimateFromDevice();
    void outputRules_data();
    void outputRules();

    void runnerReportsProgressAndSucceeds();
    void runnerFailures_data();
    void runnerFailures();
    void runnerCancelKillsAndReaps();
    void cancelBeforeRunStartsNothing();

    void backupIntoTempRoot();
    void earlierBackupReuse_data();
    void earlierBackupReuse();
    void cancelledBackupIsNoBase();
    void backupTheToolDidNotMakeFails();
    void backupOfAnotherDeviceFails_data();
    void backupOfAnotherDeviceFails();
    void failedBackupIsDeleted_data();
    void failedBackupIsDeleted();
    void unusableDeviceIdTouchesNothing();
    void plantedLinksInTheRoot_data();
    void plantedLinksInTheRoot();

    void restoreSucceeds();
    void restoreMessages_data();
    void restoreMessages();
    void restoreFailureThroughTheJob();
    void restoreRefusesAnUnfinishedBackup();
    void restoreCancel();
    void cancelInTheToolsLastPoll_data();
    void cancelInTheToolsLastPoll();

    void markerChoice_data();
    void markerChoice();
    void markerOfOtherKinds_data();
    void markerOfOtherKinds();
    void volumeChoice();
    void removeTempRoot();
    void removeLeavesForeignFolders();

private:
    // Built once in initTestCase and kept for the whole test case.
    std::unique_ptr<TestEnv> m_env;
    // Replaced in each init, so each test function and each data row gets a fresh folder; the old
    // folder is deleted when the pointer lets it go.
    std::unique_ptr<QTemporaryDir> m_work;
    QDir work() const { return QDir(m_work->path()); }
};

void TestMobileBackup::initTestCase()
{
    m_env = std::make_unique<TestEnv>();
    // Fails at once with a clear message if the tool was not built, rather than in every test.
    QVERIFY2(QFileInfo(toolPath()).isExecutable(), "the mobilebackup stand-in is not built");
    QString error;
    // The device library must load before any test asks it for a device.
    QVERIFY2(iphonesim::load(&error), qPrintable(error));
    // A shared static: 50 ms makes progress updates and cancels come quickly.
    // cancelInTheToolsLastPoll raises it and sets it back.
    backup2tool::pollIntervalMs = 50;
}

void TestMobileBackup::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
}

void TestMobileBackup::cleanup()
{
    // Objects a job queued for deletion must go while the test's widgets still exist.
    flushDeletes();
    // Drops the volume list a test installed, so the next test sees no leftover volumes.
    tempbackup::setVolumeSource({});
    // The marker lives in the data folder, outside the per-test work folder, so it has to be
    // removed here explicitly.
    QFile::remove(dataFolder().filePath(kTempBackupMarkerName));
    // restoreMessages sets this variable; leaving it set would change the messages other tests
    // get.
    qunsetenv("PELICORDE_SERVICE_HOST");
}

// --- the runner -------------------------------------------------------------

void TestMobileBackup::commandLines_data()
{
    // op 0 is backup, 1 is restore, and 2 is an unknown value; an empty expected list means an
    // exception is expected. "@" marks where the root's path goes.
    QTest::addColumn<int>("op");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("backup") << 0 << QStringList {"-u", "U1",     "--backup", "--target",
                                                 "U1", "--root", "@"};
    QTest::newRow("restore") << 1 << QStringList {"-u",     "U1", "--restore", "--target", "U1",
                                                  "--root", "@",  "--source",  "U1"};
    QTest::newRow("unknown") << 2 << QStringList();
}

void TestMobileBackup::commandLines()
{
    QFETCH(int, op);
    QFETCH(QStringList, expected);
    // The root is given with a space and "..", as work/a b/../root; the expected argument is the
    // cleaned absolute native path work/root, so arguments must clean the path and keep it as one
    // argument.
    const QDir root(work().filePath("a b/../root"));
    const QString native = QDir::toNativeSeparators(QDir::cleanPath(root.absolutePath()));
    // An unknown op must throw runtime_error with exactly this text, not return an empty list.
    if (expected.isEmpty()) {
        try {
            backup2tool::arguments(op, "U1", root);
            QFAIL("no exception");
        } catch (const std::runtime_error &e) {
            QCOMPARE(QString(e.what()), QString("unknown backup2tool_op."));
        }
        return;
    }
    // Each expected list has exactly one "@", so one replace is enough.
    expected.replace(expected.indexOf("@"), native);
    QCOMPARE(backup2tool::arguments(op, "U1", root), expected);
}

void TestMobileBackup::estimate_data()
{
    // The estimate is based on used = total - available. 32768 MiB used gives 983 s and 34 MiB
    // gives 1 s, and a positive result rounds down, so 1 MiB gives 0 s.
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("available");
    QTest::addColumn<qint64>("seconds");
    const qint64 mib = 1024 * 1024;
    QTest::newRow("32768 MiB used") << 64 * 1024 * mib << 32 * 1024 * mib << qint64(983);
    QTest::newRow("34 MiB") << 100 * mib << 66 * mib << qint64(1);
    QTest::newRow("1 MiB gives 0") << 2 * mib << mib << qint64(0);
    // When nothing is used, the used amount is negative, or the capacity is 0, the result is the
    // 60 s fallback.
    QTest::newRow("nothing used") << mib << mib << qint64(60);
    QTest::newRow("more free than total") << mib << 5 * mib << qint64(60);
    QTest::newRow("no capacity") << qint64(0) << 5 * mib << qint64(60);
    // The minimum minus the maximum would overflow a qint64; the expected result is still the 60 s
    // fallback, not a wrapped value.
    QTest::newRow("lying extremes") << std::numeric_limits<qint64>::min()
                                    << std::numeric_limits<qint64>::max() << qint64(60);
}

void TestMobileBackup::estimate()
{
    QFETCH(qint64, total);
    QFETCH(qint64, available);
    QFETCH(qint64, seconds);
    QCOMPARE(backup2tool::estimateFromUsage(total, available), seconds);
    // The bar stays within 0..99, also for an estimate of 0 s.
    for (qint64 elapsed : {qint64(0), seconds / 2, seconds, seconds * 3 + 5}) {
        const double p = backup2tool::progressFor(elapsed, seconds);
        QVERIFY2(p >= 0 && p <= 99, qPrintable(QString::number(p)));
    }
    // Once more than twice the estimate has passed, the bar stays at 99: for 983 s, an elapsed
    // 1967 gives 99.0.
    QCOMPARE(backup2tool::progressFor(seconds * 2 + 1, seconds), 99.0);
}

void TestMobileBackup::estimateFromDevice()
{
    // 64 GiB total and 32 GiB available, as doubles the way the device reports them, are the 32768
    // MiB used of the first estimate row, so the expected result is 983.
    const QJsonObject usage {{"TotalDataCapacity", 64.0 * 1024 * 1024 * 1024},
                             {"AmountDataAvailable", 32.0 * 1024 * 1024 * 1024}};
    // The first device has disk usage, the second has no values at all, and the third fails its
    // connect call; only the first gets an estimate other than 60.
    QJsonArray devices {QJsonObject {{"udid", "DISK"},
                                     {"attached", true},
                                     {"values", QJsonObject {{"com.apple.disk_usage", usage}}}},
                        QJsonObject {{"udid", "NODISK"}, {"attached", true}},
                        QJsonObject {{"udid", "BROKEN"},
                                     {"attached", true},
                                     {"errors", QJsonObject {{"AMDeviceConnect", -402653083}}}}};
    QVERIFY(iphonesim::setScenario(QJsonObject {{"devices", devices}}));
    QCOMPARE(backup2tool::estimateSeconds(iphonesim::device("DISK")), qint64(983));
    QCOMPARE(backup2tool::estimateSeconds(iphonesim::device("NODISK")), qint64(60));
    QCOMPARE(backup2tool::estimateSeconds(iphonesim::device("BROKEN")), qint64(60));
    // A null device handle also gets the 60 s fallback instead of a crash.
    QCOMPARE(backup2tool::estimateSeconds(nullptr), qint64(60));
}

void TestMobileBackup::outputRules_data()
{
    // Output fails when it holds "error" in any case anywhere, even inside a word such as
    // "terrors.txt"; "err or" with a space does not match.
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("failed");
    QTest::newRow("clean") << "\nBackup finished." << false;
    QTest::newRow("capital") << "ERROR: device locked\n" << true;
    QTest::newRow("mixed case") << "\nsome Error happened" << true;
    QTest::newRow("inside a word") << "\nterrors.txt" << true;
    QTest::newRow("near miss") << "\nerr or" << false;
}

void TestMobileBackup::outputRules()
{
    QFETCH(QString, output);
    QFETCH(bool, failed);
    QCOMPARE(backup2tool::outputFailed(output), failed);
}

void TestMobileBackup::runnerReportsProgressAndSucceeds()
{
    Tool tool;
    // A 600 ms run polled every 50 ms gives room for at least three progress updates.
    tool.set({{"durationMs", 600}, {"stdout", "all good"}});
    backup2tool runner(nullptr, kUdid, work(), nullptr);
    QSignalSpy updates(&runner, &backup2tool::update);
    // run blocks until the tool ends and throws on failure, so getting past this line means
    // success.
    runner.run(backup2tool_op(backup2tool_op::Backup));
    QVERIFY(!runner.wasCancelled());
    QVERIFY2(updates.size() >= 3, qPrintable(QString::number(updates.size())));
    for (const QList<QVariant> &u : updates) {
        // Each update carries a progress in 0..99, an empty second text, and a third text ending
        // in " seconds passed".
        QVERIFY(u.at(0).toDouble() >= 0 && u.at(0).toDouble() <= 99);
        QVERIFY(u.at(1).toString().isEmpty());
        QVERIFY(u.at(2).toString().endsWith(" seconds passed"));
    }
    const QJsonObject run = tool.lastRun();
    // The tool logs the arguments it got; they must match exactly what arguments builds for a
    // backup of this root.
    QCOMPARE(run.value("args").toVariant().toStringList(),
             backup2tool::arguments(0, kUdid, work()));
    // The tool leaves its backup in root/kUdid, so run succeeded with a real result.
    QVERIFY(QFileInfo(work().filePath(kUdid + "/Manifest.mbdb")).isFile());
}

void TestMobileBackup::runnerFailures_data()
{
    QTest::addColumn<QJsonObject>("scenario");
    QTest::addColumn<QString>("program");
    // The exception text is the message first, then the tool's output: stderr, a line end, then
    // stdout.
    QTest::addColumn<QString>("message"); // the exception text starts with this
    QTest::addColumn<QString>("contains");
    QTest::newRow("error on stderr")
            << QJsonObject {{"stderr", "Error: <the device> is locked"}, {"stdout", "tail"}}
            << toolPath() << "Error: <the device> is locked\n"
            << "tail";
    QTest::newRow("error on stdout")
            << QJsonObject {{"stdout", "An ERROR occurred"}} << toolPath() << "\n"
            << "An ERROR occurred";
    // Relative: below this run's own work folder, which init makes after
    // this table is built.
    QTest::newRow("missing program") << QJsonObject() << QString("no/such/tool")
                                     << "can not start AppleMobileBackup process."
                                     << "";
    // A failure the tool does not call an error: its exit status tells.
    QTest::newRow("exit status, no error word")
            << QJsonObject {{"locked", true}} << toolPath()
            << "AppleMobileBackup process ended with exit code 1.\n"
            << "Backup aborted: the device is locked.";
    // A nonzero exit fails even when the output is clean.
    QTest::newRow("exit status, silent")
            << QJsonObject {{"exitCode", 7}, {"stdout", "all good"}} << toolPath()
            << "AppleMobileBackup process ended with exit code 7."
            << "all good";
    // A tool killed by a signal has no exit code to report, so it gets its own message.
    QTest::newRow("crash") << QJsonObject {{"crash", true}} << toolPath()
                           << "AppleMobileBackup process ended abnormally."
                           << "";
}

void TestMobileBackup::runnerFailures()
{
    QFETCH(QJsonObject, scenario);
    QFETCH(QString, program);
    QFETCH(QString, message);
    QFETCH(QString, contains);
    // Resolved here, after init has made this row's work folder.
    if (QDir::isRelativePath(program))
        program = work().filePath(program);
    Tool tool;
    tool.set(scenario);
    // Set after Tool's constructor, which points the variable at the built tool.
    qputenv("PELICORDE_MOBILEBACKUP_TOOL", program.toLocal8Bit());
    backup2tool runner(nullptr, kUdid, work(), nullptr);
    try {
        runner.run(backup2tool_op(backup2tool_op::Backup));
        QFAIL("no exception");
    } catch (const std::runtime_error &e) {
        const QString text = QString::fromUtf8(e.what());
        QVERIFY2(text.startsWith(message), qPrintable(text));
        QVERIFY2(text.contains(contains), qPrintable(text));
    }
    // Puts the real tool back for the rest of this function; the next Tool constructor would do
    // the same.
    qputenv("PELICORDE_MOBILEBACKUP_TOOL", toolPath().toLocal8Bit());
}

void TestMobileBackup::runnerCancelKillsAndReaps()
{
    Tool tool;
    // With stall the tool keeps running until it is killed, so only the cancel can end this run.
    tool.set({{"stall", true}});
    backup2tool runner(nullptr, kUdid, work(), nullptr);
    // The cancel comes from another thread while run polls.
    std::thread canceller([&] {
        for (int i = 0; i < 2000 && tool.runs().isEmpty(); ++i)
            QThread::msleep(10);
        QThread::msleep(300);
        runner.cancel();
    });
    QElapsedTimer t;
    t.start();
    // A cancelled run returns without throwing; an exception here would end the test.
    runner.run(backup2tool_op(backup2tool_op::Backup));
    const qint64 afterCancel = t.elapsed();
    canceller.join();
    QVERIFY(runner.wasCancelled());
    // The 10 s bound shows that run returns after the cancel and does not wait for the stalled
    // tool.
    QVERIFY2(afterCancel < 10000, qPrintable(QString::number(afterCancel)));
    // Killed and reaped: the stand-in's process no longer exists at all.
    const qint64 pid = tool.lastRun().value("pid").toInteger();
    QVERIFY(pid > 0);
    QVERIFY(!processAlive(pid));
}

void TestMobileBackup::cancelBeforeRunStartsNothing()
{
    Tool tool;
    backup2tool runner(nullptr, kUdid, work(), nullptr);
    // A cancel made before run starts is kept: run returns at once as cancelled, and the empty log
    // shows that no process was started.
    runner.cancel();
    runner.run(backup2tool_op(backup2tool_op::Backup));
    QVERIFY(runner.wasCancelled());
    QVERIFY(tool.runs().isEmpty());
}

// --- the backup job ---------------------------------------------------------

void TestMobileBackup::backupIntoTempRoot()
{
    Tool tool;
    // 500 ms gives the tool time to run past its estimate of 0 s.
    tool.set({{"durationMs", 500}});
    const QString volume = work().filePath("volume");
    QDir().mkpath(volume);
    // One volume with free space 1000, plus the default folder used when no volume is usable; the
    // job's temporary root is picked from these.
    tempbackup::setVolumeSource(
            [volume] {
                return QList<BackupVolume> {{volume, 1000}};
            },
            work().filePath("default"));

    // A phone with 1 MiB in use: the estimate of 0 s is over at once, and
    // the bar shows 99 until the tool ends.
    const QJsonObject usage {{"TotalDataCapacity", 2.0 * 1024 * 1024},
                             {"AmountDataAvailable", 1.0 * 1024 * 1024}};
    QVERIFY(iphonesim::setScenario(
            QJsonObject {{"devices",
                          QJsonArray {QJsonObject {
                                  {"udid", "SIM"},
                                  {"attached", true},
                                  {"values", QJsonObject {{"com.apple.disk_usage", usage}}}}}}}));
    // A device with a live handle, so the job can read its disk usage for the estimate.
    IOSDevice phone;
    phone.UniqueDeviceID = kUdid;
    phone.ProductVersion = kVersion;
    phone.deviceHandle = iphonesim::device("SIM");
    QVERIFY(phone.deviceHandle);

    ProgressForm form(ids("IDS_BACKING_UP_IOS"));
    // Built without a root, this job uses the temporary backup root under the chosen volume.
    IOSMobileBackupThread job(&phone, &form);
    const QDir root(volume + "/__quillmarsh_iosbk_temp");
    // The root is settled when the job is built, before it runs.
    QCOMPARE(job.backupRoot().absolutePath(), root.absolutePath());
    const Outcome out = runJob(job, form);
    QVERIFY(out.ok);
    QVERIFY2(out.boxes.isEmpty(), qPrintable(out.boxes.join("|")));
    QVERIFY(out.stuck.isEmpty());

    // The marker remembers the choice; the tool got the root's path.
    QCOMPARE(readFile(dataFolder().filePath(kTempBackupMarkerName)), volume.toUtf8());
    QCOMPARE(tool.lastRun().value("args").toVariant().toStringList(),
             backup2tool::arguments(0, kUdid, root));
    const QDir folder(root.filePath(kUdid));
    // A successful backup is finished, has the phone's version, and has no run marker, so the next
    // backup can build on it.
    QVERIFY(isReusableBackup(root, kUdid, kVersion));
    QVERIFY(folder.exists(sha1Name("HomeDomain", "Library/SMS/sms.db")));
    // The owner file marks the root as this program's own; removeTempBackupRoot deletes only roots
    // that hold it.
    QVERIFY(root.exists(kTempBackupOwnerFile));
    // The run marker goes only when the run succeeds; while it exists the backup counts as
    // unfinished.
    QVERIFY(!QFileInfo::exists(pendingMarkerPath(root, kUdid)));
    // With an estimate of 0 s the bar reaches 99 at once and stays there; it never shows 100.
    QCOMPARE(form.findChild<QProgressBar *>()->value(), 99);
}

void TestMobileBackup::earlierBackupReuse_data()
{
    // Each change breaks one thing the reuse check needs; only the untouched backup of the same
    // version is kept.
    QTest::addColumn<QString>("version"); // of the earlier backup
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("kept");
    QTest::newRow("finished, same version") << kVersion << "" << true;
    QTest::newRow("phone updated since") << "6.1.3"
                                         << "" << false;
    QTest::newRow("no Manifest.mbdb") << kVersion << "drop Manifest.mbdb" << false;
    QTest::newRow("no Manifest.plist") << kVersion << "drop Manifest.plist" << false;
    QTest::newRow("no Status.plist") << kVersion << "drop Status.plist" << false;
    QTest::newRow("snapshot not finished") << kVersion << "status new" << false;
    // The state is compared case-sensitively: "FINISHED" does not count.
    QTest::newRow("snapshot state in capitals") << kVersion << "status FINISHED" << false;
    QTest::newRow("Status.plist garbage") << kVersion << "status garbage" << false;
    QTest::newRow("an earlier run never ended") << kVersion << "pending" << false;
}

void TestMobileBackup::earlierBackupReuse()
{
    QFETCH(QString, version);
    QFETCH(QString, change);
    QFETCH(bool, kept);
    Tool tool;
    const QDir root(work().filePath("root"));
    earlierBackup(root, version);
    const QDir folder(root.filePath(kUdid));
    // "drop X" deletes file X from the backup folder; "status S" rewrites Status.plist with state
    // S; "pending" writes the run marker.
    if (change.startsWith("drop "))
        QVERIFY(QFile::remove(folder.filePath(change.mid(5))));
    else if (change == "status garbage")
        writeFile(folder.filePath("Status.plist"), "\x01\x02not a plist");
    else if (change.startsWith("status "))
        writeFile(folder.filePath("Status.plist"), statusPlistXml(change.mid(7)));
    else if (change == "pending")
        writeFile(pendingMarkerPath(root, kUdid), "running\n");
    // The check alone must already agree with the row before the job runs.
    QCOMPARE(isReusableBackup(root, kUdid, kVersion), kept);

    // The backup succeeds either way: a refused earlier backup is deleted and a fresh one is made.
    const Outcome out = backupInto(root, &tool);
    QVERIFY2(out.ok, qPrintable(out.boxes.join("|")));
    // The sentinel survives only when the folder was reused; otherwise the folder was deleted
    // first.
    QCOMPARE(folder.exists("sentinel"), kept);
    // The tool logs whether it found a backup to build on, which is true only when the earlier one
    // was kept.
    QCOMPARE(tool.lastRun().value("incremental").toBool(), kept);
    // Whichever path was taken, the result can be reused next time.
    QVERIFY(isReusableBackup(root, kUdid, kVersion));
}

void TestMobileBackup::cancelledBackupIsNoBase()
{
    // A finished earlier backup is being updated when the user cancels: its
    // old Status.plist still says "finished", yet the folder is half old,
    // half new and must not be built on.
    Tool tool;
    const QDir root(work().filePath("root"));
    earlierBackup(root, kVersion);
    // stall keeps the tool running until it is killed; the other key is read only by the tool.
    tool.set({{"stall", true}, {"markStart", false}});
    // The cancel comes 200 ms after the tool's first logged run.
    const Outcome cancelled = backupInto(root, &tool, 200);
    QVERIFY(!cancelled.ok);
    // A cancel shows no box.
    QVERIFY(cancelled.boxes.isEmpty());
    QVERIFY(!processAlive(tool.lastRun().value("pid").toInteger()));
    // Status.plist and the sentinel are still there, so the folder was not deleted; yet the check
    // below refuses it.
    QVERIFY(root.exists(kUdid + "/Status.plist"));
    QVERIFY(root.exists(kUdid + "/sentinel"));
    QVERIFY(!isReusableBackup(root, kUdid, kVersion));

    // Back to the default scenario: a short run that ends well.
    tool.set({});
    const Outcome again = backupInto(root, &tool);
    QVERIFY(again.ok);
    // The next backup does not build on the interrupted folder: it starts over, and the sentinel
    // is gone.
    QCOMPARE(tool.lastRun().value("incremental").toBool(), false);
    QVERIFY(!root.exists(kUdid + "/sentinel"));
    QVERIFY(isReusableBackup(root, kUdid, kVersion));
}

void TestMobileBackup::backupTheToolDidNotMakeFails()
{
    // The tool says it finished, yet wrote nothing: the finished backup in
    // the folder is an earlier one. Taken for the phone's present state, a
    // transfer would merge into it and restore it, and the phone would lose
    // whatever it gained since.
    Tool tool;
    const QDir root(work().filePath("root"));
    earlierBackup(root, kVersion);
    const QDir folder(root.filePath(kUdid));
    // Every file in the folder is dated an hour back, so files that this run leaves untouched look
    // older than its start.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-3600);
    for (const QString &name : folder.entryList(QDir::Files)) {
        QFile f(folder.filePath(name));
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(before, QFileDevice::FileModificationTime));
    }
    // Before the run the old backup passes the reuse check, so only the run's result can make the
    // job refuse it.
    QVERIFY(isReusableBackup(root, kUdid, kVersion));
    // idle makes the tool end without writing anything.
    tool.set({{"idle", true}});
    const Outcome out = backupInto(root, &tool);
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.at(0).contains("The backup of your device is incomplete."),
             qPrintable(out.boxes.at(0)));
    // The old backup is no longer offered for reuse, and the run marker is gone as well.
    QVERIFY(!isReusableBackup(root, kUdid, kVersion));
    QVERIFY(!QFileInfo::exists(pendingMarkerPath(root, kUdid)));

    // A tool that does its work makes a backup again.
    tool.set({});
    QVERIFY(backupInto(root, &tool).ok);
    QVERIFY(isReusableBackup(root, kUdid, kVersion));
}

void TestMobileBackup::backupOfAnotherDeviceFails_data()
{
    // Rows whose id equals the phone's in any case pass; the others must fail.
    QTest::addColumn<QString>("udid"); // in the backup's Manifest.plist; "-": none
    QTest::newRow("another device") << "ffffffffffffffffffffffffffffffffffffffff";
    QTest::newRow("no device named") << "-";
    QTest::newRow("the same in capitals") << kUdid.toUpper();
}

void TestMobileBackup::backupOfAnotherDeviceFails()
{
    // The tool ends well, but the backup it leaves in the phone's folder
    // names another device: merged into and restored, it would put that
    // device's messages in place of the phone's.
    QFETCH(QString, udid);
    // Compares without case, so the row in capitals counts as the phone's own backup.
    const bool same = udid.compare(kUdid, Qt::CaseInsensitive) == 0;
    // The tool is given this prepared backup through the "from" key of its scenario.
    const QString made = work().filePath("made");
    {
        FakeBackup fb(made);
        if (udid == "-")
            fb.device.withLockdown = false;
        else
            fb.device.udid = udid;
        fb.device.productVersion = kVersion;
        fb.addFile("HomeDomain", "Library/SMS/sms.db", "another phone's database");
        fb.write();
    }
    Tool tool;
    tool.set({{"from", made}});
    const QDir root(work().filePath("root"));
    const Outcome out = backupInto(root, &tool);
    // The job succeeds only when the backup names the phone; for the row in capitals the test ends
    // here.
    QCOMPARE(out.ok, same);
    if (same)
        return;
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.at(0).contains("The backup made is not of your device"),
             qPrintable(out.boxes.at(0)));
    // The foreign backup is deleted along with the run marker, so nothing can merge into it or
    // restore it.
    QVERIFY(!root.exists(kUdid));
    QVERIFY(!QFileInfo::exists(pendingMarkerPath(root, kUdid)));
}

void TestMobileBackup::failedBackupIsDeleted_data()
{
    QTest::addColumn<QJsonObject>("scenario");
    QTest::addColumn<QString>("box");
    // Markup and quotes in the tool's text reach the box escaped: <, >, & and " become entities.
    QTest::newRow("error in the output")
            << QJsonObject {{"stderr", "Error: <b>locked</b> & \"busy\""}}
            << "Error: &lt;b&gt;locked&lt;/b&gt; &amp; &quot;busy&quot;";
    // The tool ends without leaving a finished backup.
    QTest::newRow("tool ended without a finished backup")
            << QJsonObject {{"unfinished", true}} << "The backup of your device is incomplete.";
    QTest::newRow("tool crashed") << QJsonObject {{"crash", true}}
                                  << "AppleMobileBackup process ended abnormally.";
}

void TestMobileBackup::failedBackupIsDeleted()
{
    QFETCH(QJsonObject, scenario);
    QFETCH(QString, box);
    Tool tool;
    tool.set(scenario);
    const QDir root(work().filePath("root"));
    earlierBackup(root, kVersion);
    const Outcome out = backupInto(root, &tool);
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.at(0).contains(box), qPrintable(out.boxes.at(0)));
    // Each failure box also carries the note about restarting the device.
    QVERIFY(out.boxes.at(0).contains(kNote));
    QVERIFY(!out.boxes.at(0).contains("<b>"));
    // The earlier backup, reusable before the run, is deleted too: after a failed run nothing is
    // left to build on.
    QVERIFY(!root.exists(kUdid));
    QVERIFY(!QFileInfo::exists(pendingMarkerPath(root, kUdid)));
}

void TestMobileBackup::unusableDeviceIdTouchesNothing()
{
    // An identifier that names the root itself, or a folder beside it, must
    // never make the job delete anything.
    Tool tool;
    const QDir root(work().filePath("root"));
    writeFile(work().filePath("outside/keep"), "x");
    writeFile(root.filePath("other/keep"), "x");
    // An empty id, "..", "../outside" and "a/b" would put the device folder at the root itself, at
    // its parent, outside it, or one level deeper.
    for (const QString &udid : {QString(), QString(".."), QString("../outside"), QString("a/b")}) {
        BackupDevice d = device();
        d.UniqueDeviceID = udid;
        // Each attempt fails with exactly one box.
        const Outcome out = backupInto(root, &tool, -1, d);
        QVERIFY(!out.ok);
        QCOMPARE(out.boxes.size(), 1);
    }
    QVERIFY(QFileInfo::exists(work().filePath("outside/keep")));
    QVERIFY(QFileInfo::exists(root.filePath("other/keep")));
    // The tool was never started, so each id was refused before anything ran.
    QVERIFY(tool.runs().isEmpty());
}

void TestMobileBackup::plantedLinksInTheRoot_data()
{
    // entry is a name the job writes in the root; targetExists tells whether the link's target is
    // a real file or not there yet.
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("targetExists");
    // The run marker's name, as pendingMarkerPath forms it: the id plus ".pending".
    QTest::newRow("run marker to a file") << (kUdid + ".pending") << true;
    QTest::newRow("run marker to nothing yet") << (kUdid + ".pending") << false;
    QTest::newRow("owner mark to nothing yet") << QString(kTempBackupOwnerFile) << false;
}

void TestMobileBackup::plantedLinksInTheRoot()
{
    // The marks the job writes into the root, found there as links (left
    // behind, or placed by someone else on a shared volume): the job writes
    // no byte through them, whatever the link names.
    QFETCH(QString, entry);
    QFETCH(bool, targetExists);
    Tool tool;
    const QDir root(work().filePath("root"));
    QVERIFY(root.mkpath("."));
    const QString target = work().filePath("outside/victim");
    QVERIFY(QDir().mkpath(work().filePath("outside")));
    if (targetExists)
        writeFile(target, "the user's own file");
    // QFile::link makes a symbolic link on Unix, here from inside the root to a file outside it.
    QVERIFY(QFile::link(target, root.filePath(entry)));

    // The link goes, the job goes on: the marks are its own files now.
    const Outcome out = backupInto(root, &tool);
    QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));
    const QFileInfo owner(root.filePath(kTempBackupOwnerFile));
    // The owner file that is left is a regular file, not the planted link.
    QVERIFY(owner.isFile() && !owner.isSymLink());

    // A target that existed keeps its bytes; one that did not exist was never created through the
    // link.
    if (targetExists)
        QCOMPARE(readFile(target), QByteArray("the user's own file"));
    else
        QVERIFY2(!QFileInfo::exists(target), "a file was made outside the backup root");
}

// --- the restore job --------------------------------------------------------

void TestMobileBackup::restoreSucceeds()
{
    Tool tool;
    const QDir root(work().filePath("root"));
    // A backup made first gives the restore something to restore from.
    QVERIFY(backupInto(root, &tool).ok);
    tool.set({{"durationMs", 400}});
    const Outcome out = restoreFrom(root, &tool);
    QVERIFY(out.ok);
    QVERIFY(out.boxes.isEmpty());
    const QJsonObject run = tool.lastRun();
    // The tool logs which operation it ran.
    QCOMPARE(run.value("op").toString(), QString("restore"));
    // Restore arguments add --source with the id, as commandLines shows.
    QCOMPARE(run.value("args").toVariant().toStringList(), backup2tool::arguments(1, kUdid, root));
    // The tool logs how many files it restored from the backup; more than three shows that it read
    // the real backup.
    QVERIFY(run.value("restoredFiles").toInt() > 3);
}

void TestMobileBackup::restoreMessages_data()
{
    // host is put in PELICORDE_SERVICE_HOST; when it is set, the message links to a guide on that
    // host, and when it is empty the message is plain text.
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("toolText");
    QTest::addColumn<QString>("message");
    const QString fmi = QStringLiteral("Find My iPhone must be disabled");
    // The tool's text is matched without case: the message in capitals still counts.
    QTest::newRow("find my iphone, with host")
            << "127.0.0.1:8080"
            << "Error: " + fmi.toUpper() + " <now>"
            << "Please follow <a href=\"http://127.0.0.1:8080/guides/"
               "how-to-disable-find-my-iphone.html\"> this tutorial</a> to disable \"Find my "
               "iPhone\" first and then restart your iPhone to try again.<br/><br/>";
    QTest::newRow("find my iphone, no host")
            << ""
            << "Error: " + fmi
            << "Please disable \"Find my iPhone\" first and then restart your iPhone to try "
               "again.<br/><br/>";
    // The first %1 is filled with the required space in GB.
    const QString space = QStringLiteral("%1 GB free disk space on your device is required "
                                         "restore data.  Please remove some camera roll videos "
                                         "from your device to computer to free up disk space "
                                         "first and then try again.");
    // The required amount is the byte count that closes the parentheses: 2147483648 bytes is 2
    // GiB, shown as "2".
    QTest::newRow("2 GiB required")
            << ""
            << "Error: Insufficient free disk space on device to restore (1024 of 2147483648)"
            << space.arg("2");
    // 12884901888 bytes is 12 GiB, shown as "1e+01"; the wording is matched without case.
    QTest::newRow("12 GiB required, any case")
            << ""
            << "error: INSUFFICIENT FREE DISK SPACE ON DEVICE TO RESTORE (5 bytes, need "
               "12884901888)"
            << space.arg("1e+01");
    // When both texts appear, the message about the phone setting wins over the one about space.
    QTest::newRow("both: find my iphone first")
            << ""
            << "Error: Insufficient free disk space on device to restore (1 of 2147483648) " + fmi
            << "Please disable \"Find my iPhone\" first and then restart your iPhone to try "
               "again.<br/><br/>";
    // Any other text is escaped and followed by the restart note.
    QTest::newRow("anything else, escaped") << ""
                                            << "Error: <script>&"
                                            << "Error: &lt;script&gt;&amp;" + kNote;
}

void TestMobileBackup::restoreMessages()
{
    QFETCH(QString, host);
    QFETCH(QString, toolText);
    QFETCH(QString, message);
    // Set even when empty; cleanup unsets it.
    qputenv("PELICORDE_SERVICE_HOST", host.toUtf8());
    QCOMPARE(restoreErrorMessage(toolText), message);
}

void TestMobileBackup::restoreFailureThroughTheJob()
{
    Tool tool;
    const QDir root(work().filePath("root"));
    QVERIFY(backupInto(root, &tool).ok);
    // 10 of 2147483648 bytes gives the "2 GB" message through the whole job, not only through
    // restoreErrorMessage.
    tool.set({{"stderr",
               "Error: Insufficient free disk space on device to restore (10 of "
               "2147483648)"}});
    const Outcome out = restoreFrom(root, &tool);
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.at(0).contains("2 GB free disk space"), qPrintable(out.boxes.at(0)));
    // The backup folder stays as it was.
    QVERIFY(isReusableBackup(root, kUdid, kVersion));

    // The tool path is left pointing at a file that does not exist; the next Tool constructor sets
    // it back.
    qputenv("PELICORDE_MOBILEBACKUP_TOOL", work().filePath("missing").toLocal8Bit());
    const Outcome missing = restoreFrom(root, &tool);
    QVERIFY(!missing.ok);
    QCOMPARE(missing.boxes.size(), 1);
    // The start failure is followed directly by the restart note.
    QVERIFY(missing.boxes.at(0).contains("can not start AppleMobileBackup process." + kNote));
}

void TestMobileBackup::restoreRefusesAnUnfinishedBackup()
{
    Tool tool;
    const QDir root(work().filePath("root"));
    earlierBackup(root, kVersion);
    // A run marker left by an unfinished backup makes the restore refuse, with a box that says the
    // backup is incomplete.
    writeFile(pendingMarkerPath(root, kUdid), "running\n");
    Outcome out = restoreFrom(root, &tool);
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY(out.boxes.at(0).contains("incomplete"));

    // Without the marker but also without Manifest.mbdb, the restore still refuses.
    QFile::remove(pendingMarkerPath(root, kUdid));
    QFile::remove(root.filePath(kUdid + "/Manifest.mbdb"));
    out = restoreFrom(root, &tool);
    QVERIFY(!out.ok);
    // Neither refusal started the tool.
    QVERIFY(tool.runs().isEmpty());
}

void TestMobileBackup::restoreCancel()
{
    Tool tool;
    const QDir root(work().filePath("root"));
    QVERIFY(backupInto(root, &tool).ok);
    // stall keeps the tool running until the cancel kills it.
    tool.set({{"stall", true}});
    QElapsedTimer t;
    t.start();
    const Outcome out = restoreFrom(root, &tool, 200);
    QVERIFY(!out.ok);
    QVERIFY(out.boxes.isEmpty());
    QVERIFY(out.stuck.isEmpty());
    // The 20 s bound shows that the cancel does not wait for the stalled tool.
    QVERIFY(t.elapsed() < 20000);
    QVERIFY(!processAlive(tool.lastRun().value("pid").toInteger()));
    // The backup stays.
    QVERIFY(isReusableBackup(root, kUdid, kVersion));
}

void TestMobileBackup::cancelInTheToolsLastPoll_data()
{
    QTest::addColumn<bool>("restore");
    QTest::newRow("backup") << false;
    QTest::newRow("restore") << true;
}

void TestMobileBackup::cancelInTheToolsLastPoll()
{
    // Cancel pressed during the poll in which the tool ends on its own: the
    // tool has done its work (the phone holds the restored backup), and the
    // job reports just that, never a failure the caller would undo.
    QFETCH(bool, restore);
    Tool tool;
    const QDir root(work().filePath("root"));
    if (restore)
        QVERIFY(backupInto(root, &tool).ok);
    // The tool runs 600 ms and ends well.
    tool.set({{"durationMs", 600}});
    const int poll = backup2tool::pollIntervalMs;
    // With a 30 s interval, the tool's whole run and the cancel 100 ms after its start fall into
    // the same single poll.
    backup2tool::pollIntervalMs = 30000; // one poll covers the whole run
    const Outcome out = restore ? restoreFrom(root, &tool, 100) : backupInto(root, &tool, 100);
    // Set back before the checks, so a failed check does not leave the long interval for later
    // tests.
    backup2tool::pollIntervalMs = poll;
    QCOMPARE(tool.lastRun().value("op").toString(), QString(restore ? "restore" : "backup"));
    QVERIFY(out.stuck.isEmpty());
    QVERIFY(out.boxes.isEmpty());
    // The job reports success even though Cancel was pressed.
    QVERIFY(out.ok);
    QVERIFY(isReusableBackup(root, kUdid, kVersion));
}

// --- the temporary backup root ------------------------------------------------

void TestMobileBackup::markerChoice_data()
{
    QTest::addColumn<QString>("marker"); // "@" stands for the remembered volume
    QTest::addColumn<bool>("kept");
    QTest::newRow("remembered volume") << "@" << true;
    QTest::newRow("no marker") << "<none>" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("relative path") << "some/where" << false;
    QTest::newRow("not clean") << "@/../x" << false;
    QTest::newRow("with line end") << "@\n" << false;
    QTest::newRow("folder gone") << "@/gone" << false;
    // A drive-letter path is not an absolute path here, so it is refused.
    QTest::newRow("drive letter") << "D:/" << false;
}

void TestMobileBackup::markerChoice()
{
    QFETCH(QString, marker);
    QFETCH(bool, kept);
    const QString remembered = work().filePath("remembered");
    const QString best = work().filePath("best");
    QDir().mkpath(remembered);
    QDir().mkpath(best);
    // The only volume listed is "best", with free space 5, so any refused marker leads there.
    tempbackup::setVolumeSource(
            [best] {
                return QList<BackupVolume> {{best, 5}};
            },
            work().filePath("default"));
    const QString markerFile = dataFolder().filePath(kTempBackupMarkerName);
    // The "@" in the row becomes the remembered folder's path.
    if (marker != "<none>")
        writeFile(markerFile, QString(marker).replace("@", remembered).toUtf8());

    const QString expectedRoot = kept ? remembered : best;
    // The root is the chosen volume plus the fixed folder name.
    QCOMPARE(tempBackupRoot().absolutePath(), expectedRoot + "/__quillmarsh_iosbk_temp");
    // A kept marker stays byte for byte; a refused or absent one is rewritten with the best
    // volume's path.
    QCOMPARE(readFile(markerFile), QString(kept ? marker : best).replace("@", remembered).toUtf8());
    // Asking for the root does not create it.
    QVERIFY(!QFileInfo::exists(expectedRoot + "/__quillmarsh_iosbk_temp"));
}

void TestMobileBackup::markerOfOtherKinds_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("pipe") << "pipe";
    QTest::newRow("link to a user's file") << "link";
}

// The mark is the program's own file: a pipe in its place is not read (a
// pipe nobody writes to would hold the program for good, the first time
// the temporary folder is asked for), and a link in its place is replaced,
// not written through to the file it names.
void TestMobileBackup::markerOfOtherKinds()
{
    QFETCH(QString, kind);
    const QString remembered = work().filePath("remembered");
    const QString best = work().filePath("best");
    QDir().mkpath(remembered);
    QDir().mkpath(best);
    tempbackup::setVolumeSource(
            [best] {
                return QList<BackupVolume> {{best, 5}};
            },
            work().filePath("default"));
    const QString markerFile = dataFolder().filePath(kTempBackupMarkerName);
    if (kind == "pipe") {
        // Makes a named pipe at the marker's path, ready to feed the remembered path to anyone who
        // opens it.
        FifoFeeder feeder(markerFile, remembered.toUtf8());
        QVERIFY(feeder.isValid());
        QCOMPARE(tempBackupRoot().absolutePath(), best + "/__quillmarsh_iosbk_temp");
        feeder.stop();
        // opens() stays 0: the marker was not opened, and the choice fell on the best volume.
        QCOMPARE(feeder.opens(), 0);
    } else {
        const QString mine = work().filePath("notes.txt");
        writeFile(mine, "my own notes");
        // The marker's path becomes a symbolic link to a file of the user's.
        QVERIFY(QFile::link(mine, markerFile));
        QCOMPARE(tempBackupRoot().absolutePath(), best + "/__quillmarsh_iosbk_temp");
        QCOMPARE(readFile(mine), QByteArray("my own notes"));
        // The link is replaced by a regular file that holds the best volume's path, and the linked
        // file keeps its bytes.
        QVERIFY(!QFileInfo(markerFile).isSymLink());
        QCOMPARE(readFile(markerFile), best.toUtf8());
    }
    // Removes the pipe or file before the next row.
    QFile::remove(markerFile);
}

void TestMobileBackup::volumeChoice()
{
    const QString a = work().filePath("a"), b = work().filePath("b"), c = work().filePath("c");
    for (const QString &p : {a, b, c})
        QDir().mkpath(p);
    const QString file = work().filePath("plain-file");
    writeFile(file, "x");
    const QString def = work().filePath("default");
    // The largest quint64 is the free-space value this test marks as unknown; such a volume loses
    // even to one with 10.
    const quint64 failed = std::numeric_limits<quint64>::max();

    // The volume with the most free space wins: b with 30.
    QCOMPARE(chooseBackupVolume({{a, 10}, {b, 30}, {c, 20}}, def), b);
    QCOMPARE(chooseBackupVolume({{a, 30}, {b, 30}}, def), a); // ties keep the earlier
    // A path that does not exist and a plain file are skipped even though they list more free
    // space.
    QCOMPARE(chooseBackupVolume({{a, 10}, {work().filePath("none"), 99}, {file, 98}}, def), a);
    QCOMPARE(chooseBackupVolume({{b, 10}, {a, failed}}, def), b); // unknown free space
    // With no volumes, or none with free space above 0, the default folder is used.
    QCOMPARE(chooseBackupVolume({}, def), def);
    QCOMPARE(chooseBackupVolume({{a, 0}}, def), def);
    // The write test leaves nothing behind, and the volume's folder stays.
    for (const QString &p : {a, b, c}) {
        QVERIFY(QFileInfo(p).isDir());
        // Not even a hidden file is left behind, so the write test cleans up after itself.
        QVERIFY(QDir(p).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                        .isEmpty());
    }
}

void TestMobileBackup::removeTempRoot()
{
    Tool tool;
    const QString volume = work().filePath("volume");
    QDir().mkpath(volume);
    tempbackup::setVolumeSource(
            [volume] {
                // The only volume, so both the backup and the claim below use it.
                return QList<BackupVolume> {{volume, 1}};
            },
            work().filePath("default"));
    // After a backup: folder and marker go.
    {
        ProgressForm form(ids("IDS_BACKING_UP_IOS"));
        // Built without a root, the job uses the temporary root under the volume and writes the
        // marker.
        IOSMobileBackupThread job(device(), &form);
        QVERIFY(runJob(job, form).ok);
    }
    const QString markerFile = dataFolder().filePath(kTempBackupMarkerName);
    const QString folder = volume + "/__quillmarsh_iosbk_temp";
    QVERIFY(QFileInfo::exists(folder + "/" + kUdid + "/Manifest.plist"));
    // Removes the root with its backup and the marker, but not the volume folder itself.
    removeTempBackupRoot();
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(!QFileInfo::exists(markerFile));
    QVERIFY(QFileInfo(volume).isDir());

    // Without a marker: a choice is made and written, and then removed with
    // the folder.
    QVERIFY(claimTempBackupRoot(QDir(folder)));
    removeTempBackupRoot();
    QVERIFY(!QFileInfo::exists(folder));
    QVERIFY(!QFileInfo::exists(markerFile));
}

void TestMobileBackup::removeLeavesForeignFolders()
{
    const QString volume = work().filePath("volume");
    const QString elsewhere = work().filePath("elsewhere");
    writeFile(elsewhere + "/precious", "keep me");
    tempbackup::setVolumeSource(
            [volume] {
                return QList<BackupVolume> {{volume, 1}};
            },
            work().filePath("default"));
    QDir().mkpath(volume);
    const QString markerFile = dataFolder().filePath(kTempBackupMarkerName);
    const QString folder = volume + "/__quillmarsh_iosbk_temp";

    // A folder of that name that this program never marked as its own.
    writeFile(folder + "/user-file", "keep me");
    removeTempBackupRoot();
    QVERIFY(QFileInfo::exists(folder + "/user-file"));
    QVERIFY(!QFileInfo::exists(markerFile));
    // The test clears the folder itself to make room for the link.
    removeFolderRecursively(folder);

    // A link in its place: neither the link's target nor its files go.
    QVERIFY(QFile::link(elsewhere, folder));
    writeFile(elsewhere + "/" + kTempBackupOwnerFile, "");
    removeTempBackupRoot();
    QVERIFY(QFileInfo::exists(elsewhere + "/precious"));
    // The link is not accepted as a root to claim, even with an owner file behind it.
    QVERIFY(!claimTempBackupRoot(QDir(folder)));
}

// Builds the QApplication the widgets need and runs every slot of TestMobileBackup.
QTEST_MAIN(TestMobileBackup)
#include "tst_mobilebackup.moc"
