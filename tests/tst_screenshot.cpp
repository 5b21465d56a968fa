// The built program as a real X client: tools/screenshot.sh runs it under
// Xvfb on a generated data folder, opens a database and a conversation, and
// grabs the screen; the three panes must show something.
#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

struct RegionLook
{
    int colours = 0; // distinct colours
    double dark = 0; // share of dark pixels (text, outlines)
};

RegionLook look(const QImage &img, const QRect &r)
{
    QSet<QRgb> colours;
    qint64 dark = 0;
    qint64 all = 0;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = img.pixel(x, y);
            colours.insert(p);
            if (qGray(p) < 110)
                ++dark;
            ++all;
        }
    }
    return {int(colours.size()), all ? double(dark) / double(all) : 0};
}

bool writeScript(const QString &path, const QByteArray &text)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        return false;
    f.close();
    return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

class TestScreenshot : public QObject
{
    Q_OBJECT
private slots:
    // The demo-data generator writes into the data folder of whoever runs
    // it: what it does not understand stops it with its usage before
    // anything is made there; the counts it takes still fill the folder.
    void demoDataRefusesWhatItDoesNotKnow_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("writes");
        QTest::newRow("--help") << QStringList {"--help"} << false;
        QTest::newRow("-h") << QStringList {"-h"} << false;
        QTest::newRow("help after a count") << QStringList {"12", "--help"} << false;
        QTest::newRow("an unknown option") << QStringList {"--messages=12"} << false;
        QTest::newRow("a word") << QStringList {"many"} << false;
        QTest::newRow("a count with a tail") << QStringList {"12x"} << false;
        QTest::newRow("a negative count") << QStringList {"-12"} << false;
        QTest::newRow("an empty count") << QStringList {""} << false;
        QTest::newRow("a bad second count") << QStringList {"12", "two"} << false;
        QTest::newRow("a third argument") << QStringList {"12", "2", "3"} << false;
        QTest::newRow("a count too large") << QStringList {"99999999999"} << false;
        QTest::newRow("two counts") << QStringList {"12", "2"} << true;
    }

    void demoDataRefusesWhatItDoesNotKnow()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, writes);
        const QString bin = qEnvironmentVariable("PEL_TEST_BIN");
        QVERIFY2(!bin.isEmpty(), "PEL_TEST_BIN is not set");
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_CACHE_HOME", home.filePath("cache"));
        env.insert("ASAN_OPTIONS", "new_delete_type_mismatch=0:detect_leaks=0");
        p.setProcessEnvironment(env);
        p.start(bin + "/pel_demodata", args);
        QVERIFY(p.waitForFinished(120000));
        const QByteArray out = p.readAllStandardOutput();
        const QByteArray err = p.readAllStandardError();
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        const QStringList made = QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden
                                                             | QDir::NoDotAndDotDot);
        if (writes) {
            QVERIFY2(p.exitCode() == 0, err.constData());
            QVERIFY2(out.contains(" messages written below "
                                  + QFile::encodeName(home.filePath("data"))),
                     out.constData());
            QCOMPARE(made, QStringList {"data"});
            return;
        }
        // Asked for, the usage is an answer; anything else is a refusal.
        const bool asked = args.contains("--help") || args.contains("-h");
        QCOMPARE(p.exitCode() == 0, asked);
        QVERIFY2((out + err).contains("Usage: pel_demodata [messages] [chats]"),
                 (out + err).constData());
        QVERIFY2(made.isEmpty(), qPrintable(made.join(' ')));
    }

    // The README's start command on a machine without a display where
    // nothing is installed yet: run.sh installs first (which brings
    // xvfb-run), builds, and then starts the program on a virtual display.
    // The install, the build and xvfb-run are stand-ins here; the script is
    // the real one.
    void runScriptWorksWithoutDisplayOnAFreshMachine()
    {
        QTemporaryDir tree;
        QVERIFY(tree.isValid());
        const QString repo = tree.filePath("repo");
        const QString bin = tree.filePath("bin");
        const QString log = tree.filePath("steps.log");
        for (const QString &d : {repo + "/tools", repo + "/build/bin", bin})
            QVERIFY(QDir().mkpath(d));
        QVERIFY(QFile::copy(QStringLiteral(PEL_SOURCE_DIR "/tools/run.sh"),
                            repo + "/tools/run.sh"));
        const QByteArray logArg = QFile::encodeName(log);
        // The install step is what brings xvfb-run: a stand-in that notes
        // its call and runs the command with a display set.
        const QString pending = tree.filePath("xvfb-run");
        QVERIFY(writeScript(pending,
                            "#!/bin/sh\necho \"xvfb-run $*\" >> '" + logArg
                                    + "'\nwhile [ \"${1#-}\" != \"$1\" ]; do shift; done\n"
                                      "DISPLAY=:99 exec \"$@\"\n"));
        QVERIFY(writeScript(repo + "/tools/install-deps.sh",
                            "echo install >> '" + logArg + "'\ncp '" + QFile::encodeName(pending)
                                    + "' '" + QFile::encodeName(bin) + "/'\n"));
        QVERIFY(writeScript(bin + "/cmake", "#!/bin/sh\necho \"cmake $*\" >> '" + logArg + "'\n"));
        QVERIFY(writeScript(repo + "/build/bin/pelicorde",
                            "#!/bin/sh\necho \"pelicorde on '$DISPLAY' $*\" >> '" + logArg
                                    + "'\n"));

        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        // The stand-ins first, then the system's own tools.
        env.insert("PATH", bin + ":/usr/bin:/bin");
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("bash", {repo + "/tools/run.sh", "--flag"});
        QVERIFY2(p.waitForFinished(60000), "run.sh did not end within 60 s");
        const QByteArray output = p.readAll();
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, output.constData());
        QFile steps(log);
        QVERIFY(steps.open(QIODevice::ReadOnly));
        QStringList lines = QString::fromUtf8(steps.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines.at(0), QStringLiteral("install"));
        QVERIFY2(lines.at(1).startsWith("cmake -S . -B build"), qPrintable(lines.at(1)));
        QVERIFY2(lines.at(2).startsWith("cmake --build build"), qPrintable(lines.at(2)));
        QVERIFY2(lines.at(3).startsWith("xvfb-run -a "), qPrintable(lines.at(3)));
        QCOMPARE(lines.at(4), QStringLiteral("pelicorde on ':99' --flag"));
    }

    void windowShowsThreePanes()
    {
        for (const char *tool : {"xvfb-run", "xdotool"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
        }
        const QString bin = qEnvironmentVariable("PEL_TEST_BIN");
        QVERIFY2(!bin.isEmpty(), "PEL_TEST_BIN is not set");
        QTemporaryDir out;
        const QString png = out.filePath("window.png");

        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PEL_BUILD_DIR", QDir(bin).absoluteFilePath(".."));
        env.remove("QT_QPA_PLATFORM");
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("bash", {QStringLiteral(PEL_SOURCE_DIR "/tools/screenshot.sh"), png});
        QVERIFY(p.waitForFinished(240000));
        QVERIFY2(p.exitCode() == 0, p.readAll().constData());

        const QImage img(png);
        QVERIFY(!img.isNull());
        QVERIFY(img.width() >= 1000 && img.height() >= 680);
        // Tree (names of the sources and conversations), list (rows of
        // dates and texts), conversation view (bubbles).
        const RegionLook tree = look(img, QRect(5, 110, 190, 500));
        const RegionLook list = look(img, QRect(205, 130, 430, 480));
        const RegionLook bubbles = look(img, QRect(660, 120, 320, 520));
        qInfo("tree %d colours %.3f dark; list %d, %.3f; bubbles %d, %.3f", tree.colours, tree.dark,
              list.colours, list.dark, bubbles.colours, bubbles.dark);
        QVERIFY(tree.colours > 20 && tree.dark > 0.01);
        QVERIFY(list.colours > 20 && list.dark > 0.02);
        QVERIFY(bubbles.colours > 20 && bubbles.dark > 0.01);
    }

    // Started as root straight from the build (not through run.sh, and
    // without QTWEBENGINE_DISABLE_SANDBOX): the web engine's sandbox does
    // not run as root, so the program switches it off itself, says so in its
    // log, and its window comes up.
    void rootStartShowsTheWindow()
    {
        if (::geteuid() != 0)
            QSKIP("the start as root is what is tested here");
        for (const char *tool : {"xvfb-run", "xdotool"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
        }
        const QString bin = qEnvironmentVariable("PEL_TEST_BIN");
        QVERIFY2(!bin.isEmpty(), "PEL_TEST_BIN is not set");
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString png = work.filePath("root-window.png");
        QVERIFY(QDir().mkpath(work.filePath("path")));
        // No phone: the Android watcher finds an adb that lists none.
        QVERIFY(writeScript(work.filePath("path/adb"),
                            "#!/bin/sh\n[ \"$1\" = devices ] && echo \"List of devices attached\"\n"
                            "exit 0\n"));
        QVERIFY(writeScript(
                work.filePath("session.sh"),
                "set -u\n"
                "\"$BIN/pelicorde\" > \"$WORK/program.log\" 2>&1 &\n"
                "pid=$!\n"
                // A search can end in an X error when a window it looks at
                // goes meanwhile (the start's message boxes come and go): it
                // is asked again, for at most 180 s in all.
                "found=\n"
                "for i in $(seq 1 90); do\n"
                "  if xdotool search --onlyvisible --name '^Pelicorde$' > \"$WORK/window\" "
                "2>/dev/null && [ -s \"$WORK/window\" ]; then found=1; break; fi\n"
                "  sleep 2\n"
                "done\n"
                "if [ -n \"$found\" ]; then\n"
                "  sleep 5\n"
                "  \"$BIN/pel_xgrab\" \"$OUT\"\n"
                "fi\n"
                "kill $pid 2>/dev/null\n"
                "wait $pid 2>/dev/null\n"
                "exit 0\n"));

        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QTWEBENGINE_DISABLE_SANDBOX");
        env.remove("QT_QPA_PLATFORM");
        env.insert("HOME", work.path());
        env.insert("XDG_DATA_HOME", work.filePath("data"));
        env.insert("XDG_CONFIG_HOME", work.filePath("config"));
        env.insert("XDG_CACHE_HOME", work.filePath("cache"));
        env.insert("PELICORDE_SERVICE_HOST", "");
        env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        env.insert("ASAN_OPTIONS", "new_delete_type_mismatch=0:detect_leaks=0");
        env.insert("PATH", work.filePath("path") + ":" + env.value("PATH"));
        env.insert("BIN", bin);
        env.insert("WORK", work.path());
        env.insert("OUT", png);
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("xvfb-run",
                {"-a", "-s", "-screen 0 1000x700x24", "bash", work.filePath("session.sh")});
        QVERIFY(p.waitForFinished(300000));
        QFile programLog(work.filePath("program.log"));
        programLog.open(QIODevice::ReadOnly);
        const QByteArray output = p.readAll() + programLog.readAll();

        QFile window(work.filePath("window"));
        QVERIFY2(window.open(QIODevice::ReadOnly) && !window.readAll().trimmed().isEmpty(),
                 output.constData());
        const QImage img(png);
        QVERIFY2(!img.isNull(), output.constData());
        const RegionLook whole = look(img, QRect(0, 0, img.width(), img.height()));
        QVERIFY(whole.colours > 20);
        if (!qEnvironmentVariableIsEmpty("PEL_SHOT_DIR")) {
            const QString keep
                    = QDir(qEnvironmentVariable("PEL_SHOT_DIR")).absoluteFilePath("root-start.png");
            QFile::remove(keep);
            QFile::copy(png, keep);
        }

        // The log of the day says why the sandbox is off.
        QByteArray logs;
        QDirIterator it(work.filePath("data"), {"log-*.txt"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly))
                logs += f.readAll();
        }
        QVERIFY2(logs.contains("Running as root: the web engine's sandbox is switched off"),
                 logs.constData());
    }
};

QTEST_GUILESS_MAIN(TestScreenshot)
#include "tst_screenshot.moc"
