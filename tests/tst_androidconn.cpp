// Connecting an Android phone: the USB job through the fake adb and the
// simulated companion app, the Wi-Fi job against the simulated app on
// 127.0.0.1, cancelling, the device record and the Wi-Fi dialog.

#include "android/androidconnect.h"
#include "android/androiddevice.h"
#include "android/androidwifiform.h"
#include "android/simpleprotocol.h"
#include "standins/companionpeer.h"
#include "standins/fakeadb.h"
#include "store/datafolder.h"
#include "store/progressform.h"
#include "store/texts.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/screenshot.h"
#include "tests/support/testenv.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTranslator>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Serial that every USB job here uses, apart from the two-phone test; the fake adb rules below
// match their calls on it.
const QString kSerial = QStringLiteral("0123ABCD");

// What a job run under its dialog came to.
struct Outcome
{
    // What ProgressForm::runJob returned: true only when the job reported success.
    bool ok = false;
    QStringList boxes; // texts of the message boxes shown, in order
    // Copied from ModalAnswerer::stuck() after the run; the tests require it empty and print it
    // when it is not.
    QStringList stuck;
    // The job's device as it stood when the job ended, copied even when the job failed.
    AndroidDevice device;
    // Time spent in form.runJob, in milliseconds; the tests set upper bounds on it for timeouts
    // and cancels, and a lower bound for the ten-second opening.
    qint64 ms = 0;
};

// Runs a connection job under a progress dialog, pressing OK on every box.
// prepare may queue answers of its own (a Cancel, for one).
template<typename Job>
Outcome runJob(const std::function<Job *(ProgressForm *)> &make,
               const std::function<void(ModalAnswerer &, ProgressForm &)> &prepare = {})
{
    // The answerer exists before the form and the job, so every dialog they open while the job
    // runs is seen and answered.
    Outcome out;
    ModalAnswerer answerer;
    // With OK as the default answer, an error box never blocks the run. Only boxes that prepare
    // handles get another answer.
    answerer.setDefaultBoxAnswer(QStringLiteral("btnOk"));
    ProgressForm form(ids("IDS_CONNECTING_ANDROID_DEVICE"));
    // make builds the job with the form passed in. The unique_ptr destroys the job when runJob
    // returns, after its device has been copied into the outcome.
    std::unique_ptr<Job> job(make(&form));
    // prepare runs before runJob, so any action it queues is in place when the progress form
    // appears.
    if (prepare)
        prepare(answerer, form);
    QElapsedTimer timer;
    timer.start();
    // Returns when the job has ended. Meanwhile the answerer handles the progress form and any
    // boxes opened over it.
    out.ok = form.runJob(job.get());
    out.ms = timer.elapsed();
    QTest::qWait(20); // boxes of late reports, if any
    // Only message boxes are kept. Other dialogs the answerer saw, such as the progress form it
    // acted on, are left out of boxes.
    for (const ModalAnswerer::Seen &s : answerer.seen())
        if (s.className == QLatin1String("QMessageBox"))
            out.boxes << s.text;
    out.stuck = answerer.stuck();
    out.device = job->device;
    return out;
}

// USB job for kSerial with a zero install settle time, so a run that installs the app still fits
// the time bounds the tests check.
Outcome runUsb(const std::function<void(ModalAnswerer &, ProgressForm &)> &prepare = {})
{
    return runJob<AndroidConnectWithUSBThread>(
            [](ProgressForm *form) {
                auto *job = new AndroidConnectWithUSBThread(kSerial, form);
                job->setInstallSettleTime(0);
                return job;
            },
            prepare);
}

// Wi-Fi job that always dials 127.0.0.1. The control port is set on the job's device before the
// run, because the job reads it from there.
Outcome runWifi(int controlPort,
                const std::function<void(ModalAnswerer &, ProgressForm &)> &prepare = {})
{
    return runJob<AndroidConnectWithWiFiThread>(
            [controlPort](ProgressForm *form) {
                auto *job = new AndroidConnectWithWiFiThread(QStringLiteral("127.0.0.1"), form);
                job->device.port = controlPort;
                return job;
            },
            prepare);
}

// Presses Cancel on the progress dialog once ready() holds.
std::function<void(ModalAnswerer &, ProgressForm &)> cancelWhen(std::function<bool()> ready)
{
    // The returned prepare ignores the form. It queues an action that runs when a widget named
    // ProgressForm appears and receives that widget.
    return [ready](ModalAnswerer &answerer, ProgressForm &) {
        answerer.act(QStringLiteral("ProgressForm"), [ready](QWidget *w) {
            // Waits up to 20 s for the condition, failing the test otherwise, so a job that never
            // reaches the step makes the test fail instead of hang.
            QTRY_VERIFY_WITH_TIMEOUT(ready(), 20000);
            // The 200 ms pause lets the job move on into the step that ready() detected before
            // Cancel is pressed.
            QTest::qWait(200);
            QVERIFY(ModalAnswerer::clickButton(w, QStringLiteral("btnCancel")));
        });
    };
}

// A TCP port on 127.0.0.1 on which nothing listens.
quint16 closedPort()
{
    // Listening on port 0 makes the system pick a free port. The server closes when the function
    // returns, so nothing listens there afterwards. The result is 0 if listening fails.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

QByteArray resourceBytes(const QString &path)
{
    // Gives an empty array when the file cannot be opened, so callers check isEmpty() before
    // comparing contents.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString helpStart()
{
    // Translated help text. USB failure boxes contain it; the install-failure box and every Wi-Fi
    // box must not.
    return ids("IDS_ANDROID_CONNECT_HELP");
}

} // namespace

// QtTest runs the private slots in declaration order, and each slot ending in _data supplies the
// rows for the slot of the same name.
class TestAndroidConn : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void parseHello_data();
    void parseHello();
    void nameAndId();
    void cacheFolder_data();
    void cacheFolder();

    void usbConnect_data();
    void usbConnect();
    void usbInstallsMissingApp();
    void usbInstallsOnTwoPhonesAtOnce();
    void usbAppNeverAnswers();
    void usbCancelWhileOpening();
    void usbCancelDuringInstall();
    void usbCancelDuringForward();

    void wifiConnect_data();
    void wifiConnect();
    void wifiEndlessControlReply();
    void wifiSessionPortUnreachable();
    void wifiAddressAsTyped_data();
    void wifiAddressAsTyped();
    void wifiCancelWhileWaitingForHello();

    void dialogRefusesBadAddresses_data();
    void dialogRefusesBadAddresses();
    void dialogConnects();
    void dialogCancelKeepsItOpen();

private:
    // Created in initTestCase and kept for the whole run, so every test shares one environment.
    std::unique_ptr<TestEnv> m_env;
    // A member, so the translator outlives installTranslator and stays in use for every test.
    QTranslator m_translator;
};

void TestAndroidConn::initTestCase()
{
    m_env = std::make_unique<TestEnv>();
    // Loads the English translation, so the ids() texts and the message texts compared below are
    // the English ones.
    QVERIFY(m_translator.load(QStringLiteral(":/en.qm")));
    QCoreApplication::installTranslator(&m_translator);
    qputenv("PELICORDE_SERVICE_HOST", "");
    // Registered once, before any job is created.
    registerAndroidDeviceMetaType();
    // Every USB test and the fake adb run this program. If it is missing, the run stops here
    // instead of failing every USB test separately.
    QVERIFY2(QFileInfo(FakeAdb::programPath()).isExecutable(), "the fakeadb program is not built");
}

void TestAndroidConn::parseHello_data()
{
    // Hello passed to parseHello first.
    QTest::addColumn<QString>("first");
    // Second hello, applied to the same device after the first; an empty cell means there is none.
    QTest::addColumn<QString>("second");
    // version|model|manufacturer|imei|uid|sdk|sdk_id|root|storage1|mmc
    QTest::addColumn<QString>("fields");

    QTest::newRow("every key")
            << "version=10;model=Pixel 7;manufacturer=Google;imei=356938035643809;uid=a1b2;"
               "sdk=13;sdk_id=33;root=0;storage1=/storage/emulated/0;mmc=310"
            << QString()
            << "10|Pixel 7|Google|356938035643809|a1b2|13|33|0|/storage/emulated/0|310";
    // Unknown keys are ignored. root=2 still reads as set (printed 1), and sdk_id "abc" leaves 0,
    // printed as an empty field.
    QTest::newRow("unknown key, root 2, sdk_id not a number")
            << "colour=blue;root=2;sdk_id=abc;version=12" << QString() << "12|||||||1||";
    // With no version key, version keeps 0, and the second model wins.
    QTest::newRow("a key twice keeps the last")
            << "model=A;model=B;" << QString() << "0|B||||||0||";
    // The second parse overwrites only version and root; model A and imei 1 from the first stay.
    QTest::newRow("later hello keeps fields it does not give") << "model=A;imei=1;version=9"
                                                               << "version=11;root=1"
                                                               << "11|A||1||||1||";
    // The empty model= is skipped, while imei and mmc are read even without a final semicolon.
    QTest::newRow("no trailing semicolon, empty value skipped")
            << "model=;imei=77;mmc=262" << QString() << "0|||77||||0||262";
    // Text without any key=value pair leaves every field at its default.
    QTest::newRow("not a hello at all") << "garbage without pairs" << QString() << "0|||||||0||";
}

void TestAndroidConn::parseHello()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, fields);
    AndroidDevice d;
    d.parseHello(first);
    if (!second.isEmpty())
        d.parseHello(second);
    // Builds the same pipe-separated layout as the fields column. sdk_id 0 becomes an empty field
    // and root becomes 1 or 0, matching the rows above.
    const QString got = QStringList {QString::number(d.version),
                                     d.model,
                                     d.manufacturer,
                                     d.imei,
                                     d.uid,
                                     d.sdk,
                                     d.sdk_id ? QString::number(d.sdk_id) : QString(),
                                     d.root ? "1" : "0",
                                     d.storage1,
                                     d.mmc}
                                .join('|');
    QCOMPARE(got, fields);
    // parseHello must not touch tag or dateTime, even after two hellos.
    QVERIFY(d.tag.isEmpty());
    QVERIFY(d.dateTime.isNull());
}

void TestAndroidConn::nameAndId()
{
    AndroidDevice d;
    // Manufacturer alone: the blanks at both ends are dropped.
    d.manufacturer = QStringLiteral("  Samsung  ");
    QCOMPARE(d.displayName(), QStringLiteral("Samsung"));
    d.model = QStringLiteral("SM-G991B");
    // The expected text is the manufacturer, one blank and the model joined, then trimmed at the
    // ends only. The manufacturer's two trailing blanks plus the separator give the three blanks
    // inside.
    QCOMPARE(d.displayName(), QStringLiteral("Samsung   SM-G991B"));
    d.manufacturer.clear();
    // Without a manufacturer, no leading blank is left.
    QCOMPARE(d.displayName(), QStringLiteral("SM-G991B"));

    d.serial = kSerial;
    d.uid = QStringLiteral("u-1");
    // Over USB the serial is the device id, even though a uid is set.
    QCOMPARE(d.deviceId(), kSerial);
    d.viaWifi = true;
    // Over Wi-Fi the uid becomes the id instead.
    QCOMPARE(d.deviceId(), QStringLiteral("u-1"));
}

void TestAndroidConn::cacheFolder_data()
{
    QTest::addColumn<QString>("imei");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("uid");
    QTest::addColumn<bool>("wifi");
    // Example: "#.." means "id-" followed by the hex MD5 of "..".
    QTest::addColumn<QString>("folder"); // "#" + key: the hashed form of key

    // A plain IMEI is used as the folder name unchanged.
    QTest::newRow("an IMEI names the folder")
            << "356938035643809" << kSerial << QString() << false << "356938035643809";
    // An IMEI holding path parts is hashed, so the folder cannot land outside android_cache.
    QTest::newRow("a path in the IMEI stays inside")
            << "../../outside" << kSerial << QString() << false << "#../../outside";
    QTest::newRow("an absolute path in the IMEI")
            << "/tmp/x" << kSerial << QString() << false << "#/tmp/x";
    QTest::newRow("dot-dot alone") << ".." << kSerial << QString() << false << "#..";
    // A USB serial in host:port form is hashed, not used as a name.
    QTest::newRow("no IMEI over USB: the serial")
            << QString() << "192.168.1.5:5555" << QString() << false << "#192.168.1.5:5555";
    // Over Wi-Fi without an IMEI, the uid is used unchanged.
    QTest::newRow("no IMEI over Wi-Fi: the uid")
            << QString() << QString() << "a1b2c3" << true << "a1b2c3";
    // With no IMEI, serial or uid, the folder is "unknown".
    QTest::newRow("nothing at all") << QString() << QString() << QString() << true << "unknown";
}

void TestAndroidConn::cacheFolder()
{
    QFETCH(QString, imei);
    QFETCH(QString, serial);
    QFETCH(QString, uid);
    QFETCH(bool, wifi);
    QFETCH(QString, folder);
    AndroidDevice d;
    d.imei = imei;
    d.serial = serial;
    d.uid = uid;
    d.viaWifi = wifi;
    // Turns a '#' row into "id-" plus the 32 hex digits of the MD5 of the rest, the same
    // derivation the folder name is expected to follow.
    if (folder.startsWith('#'))
        folder = "id-"
                + QString::fromLatin1(
                         QCryptographicHash::hash(folder.mid(1).toUtf8(), QCryptographicHash::Md5)
                                 .toHex());
    QCOMPARE(androidCacheFolderName(d), folder);
    const QString root = dataFolder().absoluteFilePath("android_cache");
    const QDir dir = androidCacheDir(d);
    // androidCacheDir creates the folder, not just names it.
    QVERIFY(dir.exists());
    QCOMPARE(dir.absolutePath(), root + '/' + folder);
    // A second call for the same device gives the same folder and still succeeds on an existing
    // one.
    QCOMPARE(androidCacheDir(d).absolutePath(), dir.absolutePath());
}

void TestAndroidConn::usbConnect_data()
{
    QTest::addColumn<QString>("hello"); // empty: the peer's own
    QTest::addColumn<int>("faultKind"); // -1: none
    QTest::addColumn<int>("faultLine");
    QTest::addColumn<QString>("faultText");
    QTest::addColumn<QString>("packages"); // "pm -l" output; "-": the fake adb's own
    QTest::addColumn<bool>("unauthorized");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("boxParts"); // the error box holds each of these

    const QString none = QString();
    // Default scenario and the fake adb's own package list: the app counts as present and no
    // install runs.
    QTest::newRow("app present") << none << -1 << 0 << none << "-" << false << true
                                 << QStringList();
    // An empty package list also leads to no install, and the connection still succeeds.
    QTest::newRow("package list empty: no install")
            << none << -1 << 0 << none << "" << false << true << QStringList();
    // adb fails every call for the serial; the box shows the USB help and adb's first error line.
    QTest::newRow("unauthorized phone") << none << -1 << 0 << none << "-" << true << false
                                        << QStringList {helpStart(), "adb: device unauthorized."};
    // A hello with version 9 is refused, and the box names the version required.
    QTest::newRow("app too old")
            << "version=9;imei=1;uid=u" << -1 << 0 << none << "-" << false << false
            << QStringList {"Quillmarsh SMS Sync on Android is too old. 3.1.10 needed."};
    // The app's error text holds markup, and the box must show it escaped.
    QTest::newRow("app reports an error, markup shown as text")
            << none << int(CompanionFault::Error) << 1 << "<b>Storage</b> full"
            << "-" << false << false
            << QStringList {helpStart(), "&lt;b&gt;Storage&lt;/b&gt; full"};
    QTest::newRow("app closes before the hello")
            << none << int(CompanionFault::Close) << 1 << none << "-" << false << false
            << QStringList {helpStart(), "The remote host closed the connection"};
    QTest::newRow("app closes in the middle of the hello")
            << none << int(CompanionFault::CloseMidLine) << 1 << none << "-" << false << false
            << QStringList {helpStart(), "The remote host closed the connection"};
    // A 100 KiB hello line with no end is refused with a "line longer than" message instead of
    // being read whole.
    QTest::newRow("endless hello line")
            << QString(100 * 1024, QLatin1Char('x')) << -1 << 0 << none << "-" << false << false
            << QStringList {helpStart(), "line longer than"};
    QTest::newRow("wrong first line")
            << none << int(CompanionFault::RawLine) << 0 << "$hello:version=10"
            << "-" << false << false
            << QStringList {helpStart(), "invalid feedback [$hello:version=10], must be [$ready:]"};
}

void TestAndroidConn::usbConnect()
{
    QFETCH(QString, hello);
    QFETCH(int, faultKind);
    QFETCH(int, faultLine);
    QFETCH(QString, faultText);
    QFETCH(QString, packages);
    QFETCH(bool, unauthorized);
    QFETCH(bool, ok);
    QFETCH(QStringList, boxParts);

    // Rows with an empty hello keep the peer's default, whose fields the success branch checks:
    // IMEI, version 10 and the display name.
    CompanionScenario scenario;
    if (!hello.isEmpty())
        scenario.hello = hello;
    if (faultKind >= 0)
        scenario.faults = {{"device2", faultLine, CompanionFault::Kind(faultKind), faultText}};
    CompanionPeer peer(scenario);
    QVERIFY(peer.start());
    FakeAdb adb;
    QVERIFY(adb.isValid());
    // Connects the fake adb to the peer's control port before any job runs.
    adb.setCompanion(peer.controlPort());
    // "-" keeps the fake adb's own listing; any other value, even empty, replaces the reply to "pm
    // -l".
    if (packages != QLatin1String("-"))
        adb.on({"-s", kSerial, "shell", "pm", "-l"}, FakeAdbReply {packages});
    // "**" matches any further arguments, so every adb call for this serial fails with exit code 1
    // and the unauthorized text.
    if (unauthorized)
        adb.on({"-s", kSerial, "**"},
               FakeAdbReply {{},
                             "adb: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is "
                             "not set\n",
                             1});

    const Outcome out = runUsb();
    QCOMPARE(out.ok, ok);
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
    // 15 s bounds every row, so a failure path that waits too long fails the test.
    QVERIFY2(out.ms < 15000, qPrintable(QString::number(out.ms)));
    // No row installs, because the app is listed or the list is empty.
    QVERIFY(adb.calls({"-s", "*", "install", "**"}).isEmpty());
    if (ok) {
        QCOMPARE(out.boxes, QStringList());
        QCOMPARE(out.device.serial, kSerial);
        QVERIFY(!out.device.viaWifi);
        QCOMPARE(out.device.imei, QStringLiteral("356938035643809"));
        QCOMPARE(out.device.version, 10);
        QCOMPARE(out.device.displayName(), QStringLiteral("Google Pixel 7"));
        QCOMPARE(out.device.deviceId(), kSerial);
        // The session is checked only after the peer records it, since it may end just after the
        // job does.
        QVERIFY(peer.waitForSessions(1, 5000));
        QCOMPARE(peer.record().endings, QStringList {"bye"});
        QVERIFY(peer.record().sessions.value(0).startsWith("device2://127.0.0.1:"));
        // The session's port was forwarded to itself.
        const QString port = QString::number(QUrl(peer.record().sessions.value(0)).port());
        QCOMPARE(adb.calls({"-s", kSerial, "forward", "tcp:" + port, "tcp:" + port}).size(), 1);
        // ... and the forward went with the session.
        QCOMPARE(adb.calls({"-s", kSerial, "forward", "--remove", "tcp:" + port}).size(), 1);
    } else {
        // Exactly one box; it must contain every expected piece.
        QCOMPARE(out.boxes.size(), 1);
        for (const QString &part : boxParts)
            QVERIFY2(out.boxes.first().contains(part), qPrintable(out.boxes.first()));
        // Markup from outside is never shown as markup.
        QVERIFY(!out.boxes.first().contains("<b>Storage"));
    }
}

void TestAndroidConn::usbInstallsMissingApp()
{
    // One install scenario: the fake adb reply to install, the expected result and a piece the
    // failure box must hold.
    struct Case
    {
        const char *name;
        FakeAdbReply install;
        bool ok;
        QString boxPart;
    };
    // Success prints "Success"; the second fails with stderr and exit 1; the third exits 0 without
    // "Success" and must still count as a failure.
    const QList<Case> cases {
            {"install succeeds", FakeAdbReply {"Performing Streamed Install\nSuccess\n"}, true, {}},
            {"install fails",
             FakeAdbReply {"Performing Streamed Install\n",
                           "adb: failed to install: Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\n",
                           1},
             false, "Failure [INSTALL_FAILED_VERSION_DOWNGRADE]"},
            {"install says nothing useful", FakeAdbReply {"Performing Streamed Install\n"}, false,
             "Performing Streamed Install"},
    };
    for (const Case &c : cases) {
        CompanionPeer peer;
        QVERIFY(peer.start());
        FakeAdb adb;
        QVERIFY(adb.isValid());
        adb.setCompanion(peer.controlPort());
        // A package list without the app, so each case runs exactly one install.
        adb.on({"-s", kSerial, "shell", "pm", "-l"},
               FakeAdbReply {"package:com.android.phone\npackage:com.android.settings\n"});
        adb.on({"-s", kSerial, "install", "*"}, c.install);
        // A file of the package's usual name, left by an older version, is
        // neither used nor touched.
        const QString stale = dataFolder().absoluteFilePath("com.quillmarsh.smssync.apk");
        {
            QFile f(stale);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("stale");
        }

        const Outcome out = runUsb();
        QVERIFY2(out.ok == c.ok, c.name);
        // Argument 3 of the install call ("-s", serial, "install", path) is the package file the
        // job wrote.
        const auto installs = adb.calls({"-s", kSerial, "install", "*"});
        QCOMPARE(installs.size(), 1);
        // The job's own package file in the data folder, gone afterwards.
        const QFileInfo apk(installs.first().at(3));
        // The package file sits in the data folder, under a name that starts with the package name
        // followed by '-', and differs from the stale file's name.
        QCOMPARE(apk.absolutePath(), dataFolder().absolutePath());
        QVERIFY2(apk.fileName().startsWith("com.quillmarsh.smssync-"), qPrintable(apk.fileName()));
        QCOMPARE(apk.suffix(), QStringLiteral("apk"));
        // The job deletes its package file whether the install succeeded or failed.
        QVERIFY(!apk.exists());
        QCOMPARE(resourceBytes(stale), QByteArray("stale"));
        QFile::remove(stale);
        // The bytes installed must equal the packaged resource exactly, not the stale file's
        // content.
        const QByteArray package = resourceBytes(kCompanionPackageResource);
        QVERIFY(!package.isEmpty());
        if (c.ok)
            QCOMPARE(adb.installedPackage(kSerial), package);
        // The broadcast after install counts: exactly one after a good install, none after a
        // failed one.
        const auto broadcasts = adb.calls({"-s", kSerial, "shell", "am", "broadcast", "**"});
        if (c.ok) {
            QCOMPARE(out.boxes, QStringList());
            QCOMPARE(broadcasts.size(), 1);
            QCOMPARE(out.device.imei, QStringLiteral("356938035643809"));
        } else {
            // A failed install gives one box with the download advice and adb's detail, without
            // the USB help.
            QCOMPARE(out.boxes.size(), 1);
            QVERIFY2(out.boxes.first().contains("download and install Quillmarsh SMS Sync first"),
                     c.name);
            QVERIFY2(out.boxes.first().contains(c.boxPart), qPrintable(out.boxes.first()));
            QVERIFY(!out.boxes.first().contains(helpStart()));
            QVERIFY2(broadcasts.isEmpty(), c.name); // no hello after a failed install
        }
    }
}

void TestAndroidConn::usbInstallsOnTwoPhonesAtOnce()
{
    // Two phones without the app connect at once: the second job prepares
    // its package while the first one's install is still reading its own.
    // Repeated, since the two jobs meet at a different moment each time.
    const QByteArray package = resourceBytes(kCompanionPackageResource);
    QVERIFY(!package.isEmpty());
    // Same job setup as runUsb, but for a chosen serial.
    auto runFor = [](const QString &serial,
                     const std::function<void(ModalAnswerer &, ProgressForm &)> &prepare) {
        return runJob<AndroidConnectWithUSBThread>(
                [serial](ProgressForm *form) {
                    auto *job = new AndroidConnectWithUSBThread(serial, form);
                    job->setInstallSettleTime(0);
                    return job;
                },
                prepare);
    };
    for (int round = 0; round < 3; ++round) {
        CompanionPeer peer;
        QVERIFY(peer.start());
        FakeAdb adb;
        QVERIFY(adb.isValid());
        adb.setCompanion(peer.controlPort());
        // The "*" serial lets one rule answer both phones.
        adb.on({"-s", "*", "shell", "pm", "-l"}, FakeAdbReply {"package:com.android.phone\n"});
        // The 1500 ms in the fourth field delays the reply, so the first install is still running
        // when the second job starts.
        adb.on({"-s", "*", "install", "*"},
               FakeAdbReply {"Performing Streamed Install\nSuccess\n", {}, 0, 1500});
        // The round number in the serials keeps each round's calls apart.
        const QString first = QStringLiteral("PHONE-A%1").arg(round);
        const QString second = QStringLiteral("PHONE-B%1").arg(round);
        Outcome inner;
        // The outer job's prepare waits until its install has started, then runs the second job to
        // its end from inside the first job's progress form.
        const Outcome outer = runFor(first, [&](ModalAnswerer &answerer, ProgressForm &) {
            answerer.act(QStringLiteral("ProgressForm"), [&](QWidget *) {
                QTRY_VERIFY_WITH_TIMEOUT(!adb.calls({"-s", first, "install", "*"}).isEmpty(),
                                         20000);
                inner = runFor(second, {});
            });
        });
        QVERIFY2(outer.ok, qPrintable(outer.boxes.join('\n')));
        QVERIFY2(inner.ok, qPrintable(inner.boxes.join('\n')));
        QCOMPARE(adb.installedPackage(first), package);
        QCOMPARE(adb.installedPackage(second), package);
        const auto installs = adb.calls({"-s", "*", "install", "*"});
        QCOMPARE(installs.size(), 2);
        // Each job uses its own package file.
        QVERIFY(installs.at(0).at(3) != installs.at(1).at(3));
        // Both package files are gone again.
        QCOMPARE(dataFolder().entryList({"*.apk"}, QDir::Files), QStringList());
    }
}

void TestAndroidConn::usbAppNeverAnswers()
{
    // The app never sends "$ready:": the opening tries for about ten
    // seconds, then gives up.
    CompanionScenario scenario;
    scenario.faults = {{"device2", 0, CompanionFault::Silence, {}}};
    CompanionPeer peer(scenario);
    QVERIFY(peer.start());
    FakeAdb adb;
    QVERIFY(adb.isValid());
    adb.setCompanion(peer.controlPort());

    const Outcome out = runUsb();
    QVERIFY(!out.ok);
    // A window from 9 to 16 s, around the roughly ten seconds the opening keeps trying.
    QVERIFY2(out.ms >= 9000 && out.ms < 16000, qPrintable(QString::number(out.ms)));
    QCOMPARE(out.boxes.size(), 1);
    // The session URL the job asked for; the box must name it with "start ... failed.".
    const QString url = peer.record().sessions.value(0);
    QVERIFY(url.startsWith("device2://"));
    QVERIFY2(out.boxes.first().contains(QStringLiteral("start %1 failed.").arg(url)),
             qPrintable(out.boxes.first()));
}

void TestAndroidConn::usbCancelWhileOpening()
{
    CompanionScenario scenario;
    scenario.faults = {{"device2", 0, CompanionFault::Silence, {}}};
    CompanionPeer peer(scenario);
    QVERIFY(peer.start());
    FakeAdb adb;
    QVERIFY(adb.isValid());
    adb.setCompanion(peer.controlPort());

    // Cancel is pressed once the job has asked for a session and waits on the silent app.
    const Outcome out = runUsb(cancelWhen([&] { return !peer.record().sessions.isEmpty(); }));
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes, QStringList()); // a cancel shows nothing
    // Well under the ten-second opening limit, so the cancel cut the wait short.
    QVERIFY2(out.ms < 5000, qPrintable(QString::number(out.ms)));
    QVERIFY(out.stuck.isEmpty());
}

void TestAndroidConn::usbCancelDuringInstall()
{
    CompanionPeer peer;
    QVERIFY(peer.start());
    FakeAdb adb;
    QVERIFY(adb.isValid());
    adb.setCompanion(peer.controlPort());
    adb.on({"-s", kSerial, "shell", "pm", "-l"}, FakeAdbReply {"package:com.android.phone\n"});
    // An install that takes 60 s, so only the cancel can end it within the test's bounds.
    adb.on({"-s", kSerial, "install", "*"}, FakeAdbReply {"Success\n", {}, 0, 60000});

    const Outcome out = runUsb(cancelWhen([&] {
        return !adb.calls({"-s", kSerial, "install", "*"}).isEmpty();
    }));
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes, QStringList());
    // The cancel ended the install instead of waiting for adb's end; no
    // session was asked for afterwards.
    QVERIFY2(out.ms < 10000, qPrintable(QString::number(out.ms)));
    QCOMPARE(adb.calls({"-s", kSerial, "install", "*"}).size(), 1);
    QVERIFY(adb.calls({"-s", kSerial, "shell", "am", "broadcast", "**"}).isEmpty());
    QVERIFY(peer.record().sessions.isEmpty());
}

void TestAndroidConn::usbCancelDuringForward()
{
    CompanionPeer peer;
    QVERIFY(peer.start());
    FakeAdb adb;
    QVERIFY(adb.isValid());
    adb.setCompanion(peer.controlPort());
    // A forward that hangs (a phone that stopped answering); its removal
    // answers at once.
    adb.on({"-s", kSerial, "forward", "*", "*"}, FakeAdbReply {{}, {}, 0, 60000});
    adb.on({"-s", kSerial, "forward", "--remove", "*"}, FakeAdbReply());
    // The pattern also matches "forward --remove X", so removals are filtered out here to count
    // the real forwards.
    auto forwards = [&] {
        QList<QStringList> set;
        for (const QStringList &call : adb.calls({"-s", kSerial, "forward", "*", "*"}))
            if (call.at(3) != "--remove")
                set << call;
        return set;
    };

    const Outcome out = runUsb(cancelWhen([&] { return !forwards().isEmpty(); }));
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes, QStringList());
    QVERIFY2(out.ms < 10000, qPrintable(QString::number(out.ms)));
    // Whatever the cut-short forward did is undone.
    QCOMPARE(forwards().size(), 1);
    QCOMPARE(adb.calls({"-s", kSerial, "forward", "--remove", "*"}),
             (QList<QStringList> {{"-s", kSerial, "forward", "--remove", forwards().first().at(3)}}));
}

void TestAndroidConn::wifiConnect_data()
{
    QTest::addColumn<QString>("hello"); // empty: the peer's own
    QTest::addColumn<int>("faultKind");
    QTest::addColumn<int>("faultLine");
    QTest::addColumn<QString>("faultText");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<bool>("closedControlPort");
    QTest::addColumn<QString>("box"); // empty: success; "*" ends a prefix match

    // Columns: a hello to replace the default, an optional fault, a refusal the app sends, and
    // whether to dial a closed port.
    const QString none;
    QTest::newRow("connects") << none << -1 << 0 << none << none << false << none;
    QTest::newRow("names beyond ASCII") << QString::fromUtf8("version=11;manufacturer=Ünal;"
                                                             "model=Téléphone;uid=w1;imei=42")
                                        << -1 << 0 << none << none << false << none;
    // A first line of "$hallo:" is still parsed as a hello; the test removes its seven-character
    // prefix to get the expected fields.
    QTest::newRow("first line other than a hello is read as one")
            << none << int(CompanionFault::RawLine) << 1 << "$hallo:version=10;uid=w2;imei=7"
            << none << false << none;
    // %1 is replaced by the closed port the job dialled.
    QTest::newRow("control port closed")
            << none << -1 << 0 << none << none << true << "can not connect 127.0.0.1:%1.";
    // A refusal with markup comes after "start <session URL> failed.", escaped.
    QTest::newRow("app refuses") << none << -1 << 0 << none << "Busy <now>" << false
                                 << "start device2://127.0.0.1:*failed.Busy &lt;now&gt;";
    // Non-ASCII error text is shown as the app sent it.
    QTest::newRow("app reports an error")
            << none << int(CompanionFault::Error) << 1 << QString::fromUtf8("Kein Zugriff – 拒绝")
            << none << false << QString::fromUtf8("Kein Zugriff – 拒绝");
    // The trailing '*' allows any text after the message.
    QTest::newRow("app too old") << "version=3;uid=x" << -1 << 0 << none << none << false
                                 << "Quillmarsh SMS Sync on Android is too old. 3.1.10 needed.*";
}

void TestAndroidConn::wifiConnect()
{
    QFETCH(QString, hello);
    QFETCH(int, faultKind);
    QFETCH(int, faultLine);
    QFETCH(QString, faultText);
    QFETCH(QString, refusal);
    QFETCH(bool, closedControlPort);
    QFETCH(QString, box);

    CompanionScenario scenario;
    if (!hello.isEmpty())
        scenario.hello = hello;
    if (faultKind >= 0)
        scenario.faults = {{"device2", faultLine, CompanionFault::Kind(faultKind), faultText}};
    scenario.refusal = refusal;
    CompanionPeer peer(scenario);
    QVERIFY(peer.start());
    // A closed port tests the connect failure; otherwise the peer's control port is dialled.
    const quint16 port = closedControlPort ? closedPort() : peer.controlPort();

    const Outcome out = runWifi(port);
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
    if (box.isEmpty()) {
        QVERIFY(out.ok);
        QCOMPARE(out.boxes, QStringList());
        AndroidDevice expected;
        // The expected device comes from the same text the app sent: the raw line without
        // "$hallo:", or the scenario's hello.
        expected.parseHello(faultKind == int(CompanionFault::RawLine) ? faultText.mid(7)
                                                                      : scenario.hello);
        QVERIFY(out.device.viaWifi);
        QCOMPARE(out.device.host, QStringLiteral("127.0.0.1"));
        QCOMPARE(out.device.port, int(port));
        // A Wi-Fi device has no serial; its id is the uid, and host and port are kept as dialled.
        QVERIFY(out.device.serial.isEmpty());
        QCOMPARE(out.device.uid, expected.uid);
        QCOMPARE(out.device.deviceId(), expected.uid);
        QCOMPARE(out.device.displayName(), expected.displayName());
        QCOMPARE(out.device.imei, expected.imei);
        QVERIFY(peer.waitForSessions(1, 5000));
        QCOMPARE(peer.record().endings, QStringList {"bye"});
        return;
    }
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes.size(), 1);
    const QString shown = out.boxes.first();
    if (box.contains(QLatin1String("%1")))
        box = box.arg(port);
    const QStringList pieces = box.split('*');
    qsizetype at = 0;
    for (const QString &piece : pieces) {
        at = shown.indexOf(piece, at);
        QVERIFY2(at >= 0, qPrintable(shown));
        at += piece.size();
    }
    // The Wi-Fi job reports the failure alone, without the USB help.
    QVERIFY(!shown.contains(helpStart()));
}

void TestAndroidConn::wifiEndlessControlReply()
{
    // A refusal far longer than any reply: cut short, not shown whole.
    CompanionScenario scenario;
    // A 200 KiB refusal with no line end.
    scenario.refusal = QString(200 * 1024, QLatin1Char('r'));
    CompanionPeer peer(scenario);
    QVERIFY(peer.start());
    const Outcome out = runWifi(peer.controlPort());
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes.size(), 1);
    // The box stays under 4096 characters and holds no long run of the refusal.
    QVERIFY2(out.boxes.first().size() < 4096, qPrintable(out.boxes.first().left(300)));
    QVERIFY(!out.boxes.first().contains("rrrrrrrr"));
}

void TestAndroidConn::wifiSessionPortUnreachable()
{
    // An app that accepts the session on its control port but never listens
    // on the session's port.
    QTcpServer control;
    QVERIFY(control.listen(QHostAddress::LocalHost, 0));
    QString asked;
    // A control port that reads one line, the session URL, replies "1" and closes, while nothing
    // listens on the session's port.
    connect(&control, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *s = control.nextPendingConnection();
        connect(s, &QTcpSocket::readyRead, s, [&, s] {
            if (!s->canReadLine())
                return;
            // The URL the job asked for, kept so the box can be checked for it.
            asked = QString::fromLatin1(s->readLine()).trimmed();
            s->write("1\n");
            s->disconnectFromHost();
        });
    });
    const Outcome out = runWifi(control.serverPort());
    QVERIFY(!out.ok);
    QVERIFY(asked.startsWith("device2://127.0.0.1:"));
    QCOMPARE(out.boxes.size(), 1);
    // The box names the session URL it could not reach.
    QVERIFY2(out.boxes.first().contains(QStringLiteral("connec %1 failed.").arg(asked)),
             qPrintable(out.boxes.first()));
}

// The address the user types is the four decimal numbers the app shows:
// leading zeros change no number, and nothing else (octal or hexadecimal
// parts, short forms, names) is looked up or reached. Control ports on
// several loopback addresses tell which one a connection reached.
void TestAndroidConn::wifiAddressAsTyped_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("reached"); // empty: refused, nothing reached

    // Reading a typed address, where 08 counts as eight, and rejecting any forms other than four
    // decimal parts.
    QTest::newRow("plain") << "127.0.0.10" << "127.0.0.10";
    QTest::newRow("a leading zero") << "127.0.0.010" << "127.0.0.10";
    QTest::newRow("leading zeros everywhere") << "127.000.000.010" << "127.0.0.10";
    QTest::newRow("a zero part") << "127.0.0.08" << "127.0.0.8";
    QTest::newRow("a part beyond 255") << "127.0.0.256" << "";
    QTest::newRow("a hexadecimal part") << "0x7f.0.0.1" << "";
    QTest::newRow("short form") << "127.1" << "";
    QTest::newRow("one number") << "2130706433" << "";
    QTest::newRow("a host name") << "localhost" << "";
    QTest::newRow("four digits in a part") << "0127.0.0.1" << "";
}

void TestAndroidConn::wifiAddressAsTyped()
{
    QFETCH(QString, typed);
    QFETCH(QString, reached);

    // Three loopback addresses, all on one port, so the job's single port can reach whichever one
    // it dials.
    const QStringList addresses {"127.0.0.1", "127.0.0.8", "127.0.0.10"};
    std::vector<std::unique_ptr<QTcpServer>> servers;
    QStringList connected;
    // The first server takes a free port (0 asks for one), and the others reuse it.
    quint16 port = 0;
    for (const QString &a : addresses) {
        auto server = std::make_unique<QTcpServer>();
        // Skipped where the system cannot listen on those loopback addresses.
        if (!server->listen(QHostAddress(a), port))
            QSKIP(qPrintable("cannot listen on " + a));
        port = server->serverPort();
        QTcpServer *raw = server.get();
        // The app refuses the session, naming the address it listens on.
        connect(raw, &QTcpServer::newConnection, this, [&connected, raw, a] {
            QTcpSocket *s = raw->nextPendingConnection();
            connected << a;
            connect(s, &QTcpSocket::readyRead, s, [s, a] {
                if (!s->canReadLine())
                    return;
                s->readLine();
                // The refusal is "0" followed by the Base64 of the listening address, so the box
                // ends with that address.
                s->write("0" + a.toUtf8().toBase64() + "\n");
                s->disconnectFromHost();
            });
        });
        servers.push_back(std::move(server));
    }

    // The typed text goes to the job unchanged; only the port is set.
    const Outcome out = runJob<AndroidConnectWithWiFiThread>([&](ProgressForm *form) {
        auto *job = new AndroidConnectWithWiFiThread(typed, form);
        job->device.port = port;
        return job;
    });
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes.size(), 1);
    if (reached.isEmpty()) {
        // A rejected form reaches no server, and the box names the text as typed, with the port.
        QCOMPARE(connected, QStringList());
        QVERIFY2(out.boxes.first().contains(QStringLiteral("can not connect %1:%2.").arg(typed).arg(port)),
                 qPrintable(out.boxes.first()));
        return;
    }
    // Exactly one connection, to the address the four decimal numbers give.
    QCOMPARE(connected, QStringList {reached});
    QVERIFY2(out.boxes.first().endsWith("failed." + reached), qPrintable(out.boxes.first()));
    // The phone is known by its address as the app shows it.
    QCOMPARE(out.device.host, reached);
}

void TestAndroidConn::wifiCancelWhileWaitingForHello()
{
    CompanionScenario scenario;
    scenario.faults = {{"device2", 1, CompanionFault::Silence, {}}};
    CompanionPeer peer(scenario);
    QVERIFY(peer.start());
    const Outcome out = runWifi(peer.controlPort(),
                                cancelWhen([&] { return !peer.record().sessions.isEmpty(); }));
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes, QStringList());
    QVERIFY2(out.ms < 5000, qPrintable(QString::number(out.ms)));
    // The peer did get the session, so the cancel happened while the job waited for the hello.
    QVERIFY(peer.waitForSessions(1, 10000));
}

void TestAndroidConn::dialogRefusesBadAddresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("three parts") << "10.0.0";
    QTest::newRow("a host name") << "phone.local";
    QTest::newRow("empty") << "";
    QTest::newRow("with a port") << "127.0.0.1:44441";
    QTest::newRow("four digits") << "1000.0.0.1";
    QTest::newRow("blank inside") << "127.0. 0.1";
}

void TestAndroidConn::dialogRefusesBadAddresses()
{
    QFETCH(QString, text);
    CompanionPeer peer;
    QVERIFY(peer.start());
    AndroidWIFIForm form;
    form.setControlPort(peer.controlPort());
    form.show();
    form.txtWifiSocket->setText(text);
    ModalAnswerer answerer;
    // Presses OK on the warning, so the click returns.
    answerer.press("QMessageBox", "btnOk");
    QTest::mouseClick(form.btnConnect, Qt::LeftButton);
    // Exactly one warning, the example text; no session is asked for.
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().icon, int(QMessageBox::Warning));
    QCOMPARE(answerer.seen().first().text, ids("IDS_WIFI_SOCK_WRONG_FOR_EXAMPLE"));
    // The dialog stays rejected, and the typed text is left as typed.
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QVERIFY(form.device.uid.isEmpty());
    QVERIFY(peer.record().sessions.isEmpty());
    QCOMPARE(form.txtWifiSocket->text(), text);
}

void TestAndroidConn::dialogConnects()
{
    // First the app refuses, then it accepts: the dialog stays open after
    // the failure and takes the phone of the second attempt only.
    CompanionScenario refusing;
    refusing.refusal = QStringLiteral("Not now");
    refusing.hello = QStringLiteral("version=10;uid=first;imei=111");
    CompanionPeer peer(refusing);
    QVERIFY(peer.start());

    AndroidWIFIForm form;
    QCOMPARE(form.objectName(), QStringLiteral("AndroidWIFIForm"));
    // The form is frameless, and its button uses the translated connect text.
    QVERIFY(form.windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(form.btnConnect->text(), ids("IDS_WIFI_FORM_CONNECT"));
    form.setControlPort(peer.controlPort());
    form.show();
    // The grey footer holds its whole text, inside the dialog.
    QLabel *footer = form.lbTipsDownloadWifiConnection;
    // heightForWidth at the label's width must not exceed its height, so the wrapped text is not
    // cut.
    QVERIFY2(footer->heightForWidth(footer->width()) <= footer->height(),
             qPrintable(QString::number(footer->heightForWidth(footer->width()))));
    QVERIFY(form.rect().contains(footer->geometry()));
    // A picture of the shown dialog, saved before any attempt.
    saveShot(&form, "androidwifiform");
    // Blanks around the address are accepted.
    form.txtWifiSocket->setText(QStringLiteral("  127.0.0.1 "));

    {
        ModalAnswerer answerer;
        answerer.press("QMessageBox", "btnOk");
        QTest::mouseClick(form.btnConnect, Qt::LeftButton);
        QCOMPARE(answerer.seen().size(), 1);
        QVERIFY2(answerer.seen().first().text.contains("failed.Not now"),
                 qPrintable(answerer.seen().first().text));
        // After the refusal the dialog stays open and takes no device.
        QVERIFY(form.isVisible());
        QCOMPARE(form.result(), int(QDialog::Rejected));
        QVERIFY(form.device.uid.isEmpty());
    }

    CompanionScenario accepting;
    accepting.hello = QStringLiteral("version=10;uid=second;imei=222;manufacturer=Acme");
    // The peer uses the new scenario for the next session.
    peer.setScenario(accepting);
    {
        ModalAnswerer answerer;
        QTest::mouseClick(form.btnConnect, Qt::LeftButton);
        QVERIFY(answerer.stuck().isEmpty());
        // A good connection shows no box at all.
        QCOMPARE(answerer.seen().size(), 0);
    }
    // Accepted and hidden, with the second hello's fields; the peer saw two sessions.
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QVERIFY(!form.isVisible());
    QCOMPARE(form.device.uid, QStringLiteral("second"));
    QCOMPARE(form.device.imei, QStringLiteral("222"));
    QCOMPARE(form.device.host, QStringLiteral("127.0.0.1"));
    QVERIFY(form.device.viaWifi);
    QCOMPARE(peer.record().sessions.size(), 2);
}

void TestAndroidConn::dialogCancelKeepsItOpen()
{
    CompanionScenario scenario;
    scenario.faults = {{"device2", 1, CompanionFault::Silence, {}}};
    CompanionPeer peer(scenario);
    QVERIFY(peer.start());
    AndroidWIFIForm form;
    form.setControlPort(peer.controlPort());
    form.show();
    form.txtWifiSocket->setText(QStringLiteral("127.0.0.1"));
    {
        ModalAnswerer answerer;
        // Cancel is pressed only after the peer has the session.
        answerer.act(QStringLiteral("ProgressForm"), [&](QWidget *w) {
            QTRY_VERIFY_WITH_TIMEOUT(!peer.record().sessions.isEmpty(), 20000);
            QVERIFY(ModalAnswerer::clickButton(w, QStringLiteral("btnCancel")));
        });
        QTest::mouseClick(form.btnConnect, Qt::LeftButton);
        QCOMPARE(answerer.seen().size(), 1); // the Cancel, and no box after it
    }
    // A cancelled attempt leaves the dialog open, with no device.
    QVERIFY(form.isVisible());
    QVERIFY(form.device.uid.isEmpty());

    // Cancel of the dialog itself closes it rejected.
    QTest::mouseClick(form.btnClose, Qt::LeftButton);
    // Closing through btnClose hides the dialog and leaves it rejected.
    QVERIFY(!form.isVisible());
    QCOMPARE(form.result(), int(QDialog::Rejected));
}

// Creates the application and runs the slots. The moc include is needed because the class with
// Q_OBJECT is in this .cpp file.
QTEST_MAIN(TestAndroidConn)
#include "tst_androidconn.moc"
