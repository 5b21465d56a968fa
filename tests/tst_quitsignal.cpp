// The program ended by a termination signal (the desktop logging out, its
// terminal closing, Ctrl+C) ends as Exit ends it: the adb server it started
// is stopped. The built program runs in a child process against the adb
// stand-in, offscreen, with no Apple libraries (so the warning about them
// is open when the signal comes) and no web service.
#include "standins/fakeadb.h"
#include "tests/support/windowtest.h"

#include <QDir>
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

} // namespace

class TestQuitSignal : public QObject
{
    Q_OBJECT
    WindowTestEnv env;

private slots:
    void initTestCase();
    void signalStopsTheAdbServer_data();
    void signalStopsTheAdbServer();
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
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(programPath(), {});
    QVERIFY(program.waitForStarted());
    // The watcher has started the server and listed the phones.
    QTRY_VERIFY_WITH_TIMEOUT(!adb.calls({"devices"}).isEmpty(), 60000);
    QCOMPARE(adb.calls({"kill-server"}).size(), 0);

    QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(adb.calls({"kill-server"}).size(), 1);
}

QTEST_MAIN(TestQuitSignal)
#include "tst_quitsignal.moc"
