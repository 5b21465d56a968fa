// The program ended by a termination signal (the desktop logging out, its
// terminal closing, Ctrl+C) ends as Exit ends it: the adb server it started
// is stopped. The built program runs in a child process against the adb
// stand-in, offscreen, with no Apple libraries (so the warning about them
// is open when the signal comes) and no web service.
#include "standins/companionpeer.h"
#include "standins/fakeadb.h"
#include "store/datafolder.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/windowtest.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QUrl>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <csignal>

namespace {

QString programPath()
{
    const QString bin = qEnvironmentVariable("PEL_TEST_BIN");
    return QDir(bin.isEmpty() ? QCoreApplication::applicationDirPath() + "/.." : bin)
            .absoluteFilePath("pelicorde");
}

// The built program started offscreen, its output beside the test's.
bool startProgram(QProcess &program)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(programPath(), {});
    return program.waitForStarted();
}

// A phone whose companion is the default SMS app, holding one message.
void holdOneMessage(CompanionScenario &phone)
{
    phone.defaultSmsApp = true;
    PhoneMessage m;
    m.dateMs = qint64(1600000000) * 1000;
    m.address = QStringLiteral("+12025550101");
    m.text = QStringLiteral("on the phone");
    phone.batches = {{m}};
}

// Whether a connection to 127.0.0.1:port is established (the far end of
// a listener of this process).
bool connectedTo(quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields.at(1) == local && fields.at(3) == "01")
            return true;
    }
    return false;
}

// What the program's log files say so far.
QByteArray programLog()
{
    QByteArray all;
    const QDir logs(dataFolder().absoluteFilePath("qlogs"));
    for (const QString &name : logs.entryList(QDir::Files, QDir::Name)) {
        QFile f(logs.absoluteFilePath(name));
        if (f.open(QIODevice::ReadOnly))
            all += f.readAll();
    }
    return all;
}

} // namespace

class TestQuitSignal : public QObject
{
    Q_OBJECT
    WindowTestEnv env;

private slots:
    void initTestCase();
    void signalStopsTheAdbServer_data();
    void signalStopsTheAdbServer();
    void signalDuringAJob();
    void signalWhileABoxIsOpen_data();
    void signalWhileABoxIsOpen();
};

void TestQuitSignal::initTestCase()
{
    QVERIFY(env.setUp());
    QVERIFY2(QFileInfo(programPath()).isExecutable(), qPrintable(programPath()));
}

void TestQuitSignal::signalStopsTheAdbServer_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void TestQuitSignal::signalStopsTheAdbServer()
{
    QFETCH(int, signal);
    FakeAdb adb; // first on PATH for the child too
    QVERIFY(adb.isValid());
    QProcess program;
    QVERIFY(startProgram(program));
    // The watcher has started the server and listed the phones.
    QTRY_VERIFY_WITH_TIMEOUT(!adb.calls({"devices"}).isEmpty(), 60000);
    QCOMPARE(adb.calls({"kill-server"}).size(), 0);

    QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(adb.calls({"kill-server"}).size(), 1);
}

// The signal while a job's progress dialog is open: here the load of an
// Android phone that has stopped answering part-way. The job is cancelled as
// by the user's Cancel, leaves no load behind, and the program then ends as
// Exit ends it, with the adb server stopped once.
void TestQuitSignal::signalDuringAJob()
{
    const QString serial = QStringLiteral("0123ABCD");
    CompanionScenario phone;
    holdOneMessage(phone);
    // The load session says nothing after its first line.
    phone.faults = {CompanionFault {QStringLiteral("backup2"), 1, CompanionFault::Silence, {}}};
    CompanionPeer peer(phone);
    QVERIFY(peer.start());
    FakeAdb adb;
    QVERIFY(adb.isValid());
    adb.setCompanion(peer.controlPort());
    adb.setListings({FakeAdb::listing({{serial, "device"}})});

    QProcess program;
    QVERIFY(startProgram(program));
    // The hello, then the load, which has connected and waits for the
    // phone under its progress dialog.
    auto loadWaits = [&peer] {
        const QStringList sessions = peer.record().sessions;
        return sessions.size() >= 2 && sessions.at(1).startsWith("backup2://")
                && connectedTo(quint16(QUrl(sessions.at(1)).port()));
    };
    QTRY_VERIFY_WITH_TIMEOUT(loadWaits(), 60000);
    QCOMPARE(adb.calls({"kill-server"}).size(), 0);

    QCOMPARE(::kill(pid_t(program.processId()), SIGTERM), 0);
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(adb.calls({"kill-server"}).size(), 1);
    // The job let go of the phone: its session was closed from our side,
    // and no other was asked for.
    QTRY_COMPARE(peer.record().endings.size(), 2);
    QCOMPARE(peer.record().sessions.size(), 2);
    QCOMPARE(peer.record().endings.at(1), QString("fault"));
    // Nothing of the cancelled load was kept.
    QDirIterator it(dataFolder().absoluteFilePath("android_cache"), {"sms.db"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString db = it.next();
        QCOMPARE(sqliteScalar(db, "select count(*) from message").toInt(), 0);
    }
}

// The signal while an arrival's box is open, before its next step, and while
// a failed job's error box is open, before its dialog ends: the box closes
// as by Cancel, nothing after it starts (the phone sees no further session),
// and the program ends as Exit ends it, with the adb server stopped once.
void TestQuitSignal::signalWhileABoxIsOpen_data()
{
    QTest::addColumn<QString>("mmc");
    QTest::addColumn<bool>("failingLoad");
    QTest::addColumn<QByteArray>("box"); // how the log tells that it is open
    QTest::addColumn<int>("sessions"); // the phone saw in all
    // Next would come the country dialog, then the load.
    QTest::newRow("missing-country box") << QString() << false << QByteArray("Information box: ")
                                         << 1;
    // The load's dialog is open under it.
    QTest::newRow("load's error box") << "310" << true << QByteArray("Error box: ") << 2;
}

void TestQuitSignal::signalWhileABoxIsOpen()
{
    QFETCH(QString, mmc);
    QFETCH(bool, failingLoad);
    QFETCH(QByteArray, box);
    QFETCH(int, sessions);
    removeFolderRecursively(dataFolder().absoluteFilePath("qlogs"));
    const QString serial = QStringLiteral("0123ABCD");
    CompanionScenario phone;
    phone.hello = QStringLiteral("version=10;model=Pixel 7;manufacturer=Google;"
                                 "imei=356938035643809;uid=a1b2c3d4e5;sdk=13;sdk_id=33;root=0;"
                                 "storage1=/storage/emulated/0;mmc=%1")
                          .arg(mmc);
    holdOneMessage(phone);
    if (failingLoad)
        phone.faults = {CompanionFault {QStringLiteral("backup2"), 1, CompanionFault::Error,
                                        QStringLiteral("no access")}};
    CompanionPeer peer(phone);
    QVERIFY(peer.start());
    FakeAdb adb;
    QVERIFY(adb.isValid());
    adb.setCompanion(peer.controlPort());
    adb.setListings({FakeAdb::listing({{serial, "device"}})});

    QProcess program;
    QVERIFY(startProgram(program));
    // The box is written to the log just before it is shown; the signal is
    // read only by an event loop, so by the box's own at the earliest.
    QTRY_VERIFY_WITH_TIMEOUT(programLog().contains(box), 60000);
    QCOMPARE(adb.calls({"kill-server"}).size(), 0);

    QCOMPARE(::kill(pid_t(program.processId()), SIGTERM), 0);
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(adb.calls({"kill-server"}).size(), 1);
    QCOMPARE(peer.record().sessions.size(), sessions);
    // Nothing was loaded.
    QDirIterator it(dataFolder().absoluteFilePath("android_cache"), {"sms.db"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        QCOMPARE(sqliteScalar(it.next(), "select count(*) from message").toInt(), 0);
}

QTEST_MAIN(TestQuitSignal)
#include "tst_quitsignal.moc"
