#include "store/logfile.h"

#include <QDate>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

QString todayName()
{
    return QStringLiteral("log-%1.txt").arg(QDate::currentDate().toString("yyyyMMdd"));
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void touch(const QString &path)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("old\n");
}

// Started as a child process (see main): logs, then ends as the mode says.
int childMain()
{
    // The signal of a write to a closed pipe as a program started from a
    // shell or a desktop finds it (a test's QProcess hands it on ignored).
    if (qEnvironmentVariable("PEL_LOG_CHILD") == "closed-output")
        std::signal(SIGPIPE, SIG_DFL);
    installLogHandler(qEnvironmentVariable("PEL_LOG_DIR"), 10);
    if (qEnvironmentVariable("PEL_LOG_CHILD") == "exit") {
        // Created after the handler: destroyed while it may still be in place.
        struct Late
        {
            ~Late() { qWarning("late message from a static object"); }
        };
        static Late late;
        qDebug("before exit");
        return 0;
    }
    if (qEnvironmentVariable("PEL_LOG_CHILD") == "blocked") {
        // The folder's parent is a file: no log file can be made.
        qWarning("first warning");
        qDebug("a debug line");
        // The way is free now: a handler that tried the folder again would
        // make it and its file.
        QFile::remove(qEnvironmentVariable("PEL_LOG_BLOCKER"));
        qCritical("second message");
        return 0;
    }
    if (qEnvironmentVariable("PEL_LOG_CHILD") == "closed-output") {
        // Standard output is a pipe whose reader is gone (a pager quit, a
        // session log restarted).
        int ends[2];
        if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0)
            return 2;
        ::close(ends[0]);
        ::close(ends[1]);
        for (int i = 0; i < 3; ++i)
            qDebug("debug line %d to a closed output", i);
        qWarning("still running");
        return 0;
    }
    qDebug("abc %s", "\xc3\xbc");
    qWarning("warned");
    qFatal("fatal at 100%% %s", "%1");
    std::fputs("after fatal\n", stdout);
    return 0;
}

// Runs this program again as the child of the given mode, logging into
// folder; true when it ended.
bool runLogChild(QProcess &child, const QString &mode, const QString &folder,
                 const QString &blocker = QString())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PEL_LOG_CHILD", mode);
    env.insert("PEL_LOG_DIR", folder);
    if (!blocker.isEmpty())
        env.insert("PEL_LOG_BLOCKER", blocker);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    return child.waitForFinished(60000);
}

} // namespace

class TestLogFile : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { uninstallLogHandler(); }

    void lineFormats_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("line");
        QTest::newRow("debug") << int(QtDebugMsg) << "abc"
                               << "(D 09:05:03) abc\n";
        QTest::newRow("warning") << int(QtWarningMsg) << "w"
                                 << "(W 09:05:03) w\n";
        QTest::newRow("critical") << int(QtCriticalMsg) << "c"
                                  << "(C 09:05:03) c\n";
        QTest::newRow("fatal") << int(QtFatalMsg) << "f"
                               << "(F 09:05:03) f\n";
        QTest::newRow("info") << int(QtInfoMsg) << "i"
                              << "(09:05:03) i\n";
        QTest::newRow("percent signs kept") << int(QtWarningMsg) << "100% %1 %2"
                                            << "(W 09:05:03) 100% %1 %2\n";
        QTest::newRow("line breaks kept") << int(QtDebugMsg) << "a\nb"
                                          << "(D 09:05:03) a\nb\n";
    }
    void lineFormats()
    {
        QFETCH(int, type);
        QFETCH(QString, message);
        QFETCH(QString, line);
        QCOMPARE(logLine(QtMsgType(type), "09:05:03", message), line);
    }

    // Outside text quoted into a message stays on its line and within its
    // length, whatever it holds.
    void outsideText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("max");
        QTest::addColumn<QString>("quoted");
        const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80"); // a surrogate pair
        QTest::newRow("plain") << QString::fromUtf8("Zo\xc3\xab 100% %1") << 300
                               << QString::fromUtf8("Zo\xc3\xab 100% %1");
        QTest::newRow("line breaks and tabs")
                << "a\n(W 09:00:00) b\r\nc\td" << 300 << "a\\n(W 09:00:00) b\\r\\nc\\td";
        QTest::newRow("other control characters")
                << QString("x") + QChar(0) + QChar(0x1b) + "[2J" + QChar(0x7f) + QChar(0x85) << 300
                << "x\\u0000\\u001b[2J\\u007f\\u0085";
        QTest::newRow("line and paragraph separators")
                << QString("a") + QChar(0x2028) + "b" + QChar(0x2029) << 300 << "a\\u2028b\\u2029";
        QTest::newRow("a backslash stays told apart from an escape")
                << "C:\\n\\x" << 300 << "C:\\\\n\\\\x";
        QTest::newRow("lone surrogate") << QString("a") + QChar(0xd800) + "b" << 300 << "a\\ud800b";
        QTest::newRow("emoji kept") << "a" + emoji << 300 << "a" + emoji;
        QTest::newRow("cut") << QString(1000, 'n') << 300
                             << QString(300, 'n') + "... (1000 characters in all)";
        QTest::newRow("cut before a pair, never through it")
                << "ab" + emoji + "c" << 3 << "ab... (5 characters in all)";
        QTest::newRow("pair just within")
                << "ab" + emoji + "c" << 4 << "ab" + emoji + "... (5 characters in all)";
        QTest::newRow("escapes count as one character")
                << QString(10, '\n') << 4 << "\\n\\n\\n\\n... (10 characters in all)";
    }
    void outsideText()
    {
        QFETCH(QString, text);
        QFETCH(int, max);
        QFETCH(QString, quoted);
        QCOMPARE(logSafe(text, max), quoted);
    }

    // Twelve days of logs: the two oldest go, other entries are left alone,
    // and the first message appends to today's file.
    void pruneAndWrite()
    {
        QTemporaryDir tmp;
        const QString dir = tmp.filePath("qlogs");
        QDir().mkpath(dir + "/subfolder");
        for (int day = 1; day <= 12; ++day)
            touch(QString("%1/log-202601%2.txt").arg(dir).arg(day, 2, 10, QChar('0')));
        touch(dir + "/.hidden");
        installLogHandler(dir, 10);
        QStringList left = QDir(dir).entryList(QDir::Files, QDir::Name);
        QCOMPARE(left.size(), 10);
        QCOMPARE(left.first(), QString("log-20260103.txt"));
        QVERIFY(QFileInfo(dir + "/subfolder").isDir());
        QVERIFY(QFileInfo::exists(dir + "/.hidden"));

        const QString today = dir + "/" + todayName();
        const bool existed = QFileInfo::exists(today);
        qWarning("%s",
                 "gr\xc3\xbc\xc3\x9f"
                 "e");
        qCritical("second");
        const QByteArray content = readFile(today);
        uninstallLogHandler();
        qWarning("not logged after uninstall");
        QCOMPARE(readFile(today), content);

        const QByteArray body = existed ? content.mid(4) : content;
        const QRegularExpression re(QString::fromUtf8(
                "^\\(W \\d\\d:\\d\\d:\\d\\d\\) grüße\\n\\(C \\d\\d:\\d\\d:\\d\\d\\) second\\n$"));
        QVERIFY2(re.match(QString::fromUtf8(body)).hasMatch(), body.constData());
        QVERIFY(!content.contains('\r'));
    }

    void pruningRemovesOnlyLogFiles()
    {
        // The folder may hold what is not ours (a user's file, a folder
        // linked elsewhere): only files named as the log's days count and go.
        QTemporaryDir tmp;
        const QString dir = tmp.filePath("qlogs");
        QDir().mkpath(dir);
        const QStringList others = {"a-notes.txt", "budget.ods", "log-2026.txt", "log-20260101.txt.bak",
                                    "log-2026010x.txt", "LOG-20260101.TXT", "zz-photo.jpg"};
        for (const QString &name : others)
            touch(dir + "/" + name);
        for (int day = 1; day <= 12; ++day)
            touch(QString("%1/log-202601%2.txt").arg(dir).arg(day, 2, 10, QChar('0')));
        installLogHandler(dir, 10);
        uninstallLogHandler();
        const QStringList left = QDir(dir).entryList(QDir::Files, QDir::Name);
        for (const QString &name : others)
            QVERIFY2(left.contains(name), qPrintable(name));
        QVERIFY(!left.contains("log-20260101.txt"));
        QVERIFY(!left.contains("log-20260102.txt"));
        QCOMPARE(left.size(), others.size() + 10);
    }

    // The day's file is the log's own: a link in its place (to a user's
    // file, a start-up script) is replaced by the log file, and what it
    // names gets no line.
    void dayFileLinkedElsewhereIsReplaced()
    {
        QTemporaryDir tmp;
        const QString dir = tmp.filePath("qlogs");
        QDir().mkpath(dir);
        const QString mine = tmp.filePath("profile.sh");
        touch(mine);
        QVERIFY(QFile::link(mine, dir + "/" + todayName()));
        installLogHandler(dir, 10);
        qWarning("a line of the log");
        uninstallLogHandler();
        QCOMPARE(readFile(mine), QByteArray("old\n"));
        QVERIFY(!QFileInfo(dir + "/" + todayName()).isSymLink());
        QVERIFY(readFile(dir + "/" + todayName()).endsWith(") a line of the log\n"));
    }

    void missingFolderIsMadeByFirstMessage()
    {
        QTemporaryDir tmp;
        const QString dir = tmp.filePath("a/b/qlogs");
        installLogHandler(dir, 10);
        QVERIFY(!QFileInfo::exists(dir));
        qInfo("first");
        QVERIFY(readFile(dir + "/" + todayName()).endsWith(") first\n"));
    }

    // Lines of two threads never mix.
    void twoThreads()
    {
        QTemporaryDir tmp;
        installLogHandler(tmp.path(), 10);
        const int n = 400;
        auto work = [n](char id) {
            for (int i = 0; i < n; ++i)
                qWarning("thread %c line %d %s", id, i, QByteArray(50, id).constData());
        };
        QThread *a = QThread::create(work, 'a');
        QThread *b = QThread::create(work, 'b');
        a->start();
        b->start();
        a->wait();
        b->wait();
        delete a;
        delete b;
        uninstallLogHandler();

        const QList<QByteArray> lines = readFile(tmp.filePath(todayName())).split('\n');
        QCOMPARE(lines.size(), 2 * n + 1);
        QVERIFY(lines.last().isEmpty());
        const QRegularExpression re(
                "^\\(W \\d\\d:\\d\\d:\\d\\d\\) thread ([ab]) line (\\d+) ([ab]{50})$");
        int next[2] = {0, 0};
        for (int i = 0; i < 2 * n; ++i) {
            const auto m = re.match(QString::fromLatin1(lines[i]));
            QVERIFY2(m.hasMatch(), lines[i].constData());
            const int t = m.captured(1) == "a" ? 0 : 1;
            QCOMPARE(m.captured(3), QString(50, m.captured(1)[0]));
            QCOMPARE(m.captured(2).toInt(), next[t]++);
        }
    }

    // A fatal message aborts the process once its line is on disk; debug
    // messages also reach standard output.
    void fatalAbortsAfterFlush()
    {
        QTemporaryDir tmp;
        QProcess child;
        QVERIFY(runLogChild(child, "fatal", tmp.filePath("qlogs")));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        const QByteArray out = child.readAllStandardOutput();
        QCOMPARE(out, QByteArray("abc \xc3\xbc\n"));
        const QByteArray log = readFile(tmp.filePath("qlogs/" + todayName()));
        const QRegularExpression re(QString::fromUtf8(
                "^\\(D \\d\\d:\\d\\d:\\d\\d\\) abc ü\\n\\(W \\d\\d:\\d\\d:\\d\\d\\) warned\\n"
                "\\(F \\d\\d:\\d\\d:\\d\\d\\) fatal at 100% %1\\n$"));
        QVERIFY2(re.match(QString::fromUtf8(log)).hasMatch(), log.constData());
    }

    // A log folder that cannot be made (a read-only data folder): the
    // messages go to standard error, and the folder is tried once only.
    void unwritableFolderWritesToStandardError()
    {
        QTemporaryDir tmp;
        const QString blocker = tmp.filePath("data");
        touch(blocker);
        QProcess child;
        QVERIFY(runLogChild(child, "blocked", blocker + "/qlogs", blocker));
        QCOMPARE(child.exitCode(), 0);
        const QString err = QString::fromUtf8(child.readAllStandardError());
        const QRegularExpression re(
                "^The log file .*qlogs/log-\\d{8}\\.txt cannot be written \\(.+\\); messages go to "
                "standard error\\.\\n\\(W \\d\\d:\\d\\d:\\d\\d\\) first warning\\n"
                "\\(C \\d\\d:\\d\\d:\\d\\d\\) second message\\n$");
        QVERIFY2(re.match(err).hasMatch(), qPrintable(err));
        QCOMPARE(child.readAllStandardOutput(), QByteArray("a debug line\n"));
        // Tried once: the second message did not try the folder again.
        QVERIFY(!QFileInfo::exists(blocker));
        QVERIFY(!QFileInfo::exists(blocker + "/qlogs"));
    }

    // Standard output that nobody reads any more (a closed pipe: a
    // terminal's pager quit, a session log restarted): the debug lines
    // that go there are lost, the process is not killed for them, and
    // every line still reaches the log file.
    void closedStandardOutput()
    {
        QTemporaryDir tmp;
        QProcess child;
        QVERIFY(runLogChild(child, "closed-output", tmp.path()));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        const QByteArray log = readFile(tmp.filePath(todayName()));
        QVERIFY2(log.contains(") debug line 2 to a closed output\n")
                         && log.contains(") still running\n"),
                 log.constData());
    }

    void messagesDuringExitAreSafe()
    {
        QTemporaryDir tmp;
        QProcess child;
        QVERIFY(runLogChild(child, "exit", tmp.path()));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        const QByteArray log = readFile(tmp.filePath(todayName()));
        QVERIFY2(log.contains(") before exit\n"), log.constData());
    }
};

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet("PEL_LOG_CHILD"))
        return childMain();
    QCoreApplication app(argc, argv);
    TestLogFile test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_logfile.moc"
