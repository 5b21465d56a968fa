// The update check, the status-bar link line, the web-site pages and the
// About box, against a local HTTP stub on 127.0.0.1.
#include "standins/fakeadb.h"
#include "store/datafolder.h"
#include "store/errorreport.h"
#include "store/messagebox.h"
#include "store/quitrequest.h"
#include "tests/support/fifofeeder.h"
#include "tests/support/httpstub.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/windowtest.h"
#include "ui/aboutusform.h"
#include "ui/mainwindow.h"
#include "ui/updatecheck.h"

#include <QDate>
#include <QDesktopServices>
#include <QGraphicsView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QUrlQuery>

#include <memory>

// Gives the tests direct use of MainWindow's status-bar link label and its Help-menu handlers, so
// each can be driven without opening menus; this compiles only while MainWindow grants this class
// access to those members.
class MainWindowTestAccess
{
public:
    static QLabel *advLink(MainWindow &w) { return w.advLinkLabel; }
    static void checkUpdate(MainWindow &w) { w.miCheckUpdate(); }
    static void help(MainWindow &w) { w.miHelp(); }
    static void feedback(MainWindow &w) { w.miFeedback(); }
    static void home(MainWindow &w) { w.miHome(); }
    static void about(MainWindow &w) { w.miAbout(); }
};

// Sees the window close.
class CloseWatcher : public QObject
{
public:
    // How many Close events reached the watched window; a test expects exactly one after the user
    // agrees to download.
    int closes = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Close)
            ++closes;
        // Returning false lets the window go on to handle the event, so the window still really
        // closes while it is being counted.
        return false;
    }
};

namespace {

// Fixed time that init hands to the update check as its clock, so each stamp in the data rows is
// written relative to it and the rows do not depend on when the test runs.
constexpr qint64 kNow = 1700000000;

// Paths of the three service requests as the stub sees them: the update check, the link line and
// the error report.
const QString kCheck = QStringLiteral("/sms_check_update.php");
const QString kAdv = QStringLiteral("/adv.php");
const QString kReport = QStringLiteral("/err_report.php");

// Path of one of the window's kept files in the data folder; init removes the stamp and link-line
// files through it before each row.
QString dataFile(const char *name)
{
    return dataFolder().absoluteFilePath(QLatin1String(name));
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // An unreadable or absent file reads as "<missing>", so a test can state with one comparison
    // that nothing was ever written.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // QVERIFY inside a helper records the failure and returns from the helper only, so the calling
    // test carries on and fails at its own checks.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Text of the download question; tests compare it with what the answerer saw to tell the question
// apart from other boxes.
QString question()
{
    return QStringLiteral("A new version of Pelicorde is available. Would you like to download it "
                          "now?");
}

} // namespace

// Qt Test object. Each private slot is one test, each *_data slot supplies the rows for the slot
// of the same name, and init and cleanup wrap every row.
class TestUpdateCheck : public QObject
{
    Q_OBJECT

    WindowTestEnv env;
    // Created once in initTestCase and kept for the whole run, so every window built by the tests
    // finds the same fake adb.
    std::unique_ptr<FakeAdb> adb;
    // Installed as the handler for http, https and file links, so every page the code asks to open
    // is recorded here and no browser starts.
    UrlRecorder recorder;

    // The window reads the service host from this variable; useHost(QString()) is how tests leave
    // no web site configured.
    void useHost(const QString &host) { qputenv("PELICORDE_SERVICE_HOST", host.toUtf8()); }
    // Builds a window, lets the start-up requests finish, and hands it over.
    std::unique_ptr<MainWindow> startWindow(HttpStub &stub, int expectedRequests);

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void timeRule_data();
    void timeRule();
    void downloadAddress_data();
    void downloadAddress();
    void linkLine_data();
    void linkLine();

    void noHostSendsNothing();
    void startupRequestsFollowTimeRule_data();
    void startupRequestsFollowTimeRule();
    void updateReplies_data();
    void updateReplies();
    void newerVersionYesOpensAndCloses();
    void slowReplyActedOnOnceFinished();
    void redirectToAnotherHostRefused();
    void hostileServerBounded_data();
    void hostileServerBounded();
    void replyAfterQuitActsOnNothing();
    void replyAfterWindowClosedAsksNothing();
    void questionWaitsForOpenDialog();
    void linkReplies_data();
    void linkReplies();
    void savedLinkLineIsSanitisedAtStart();
    void keptFilesNotWrittenThroughLinks_data();
    void keptFilesNotWrittenThroughLinks();
    void keptFilesOfOtherKindsNotRead_data();
    void keptFilesOfOtherKindsNotRead();
    void windowGoesWithRequestsPending();
    void webPagesGoToConfiguredHost();
    void aboutBox();
};

void TestUpdateCheck::initTestCase()
{
    // The hint about a missing Android phone would come up in the middle
    // of rows that take more than its 10 s.
    MainWindow::setUsbTipsDelayMs(-1);
    QVERIFY(env.installTranslator());
    env.hideAppleLibraries();
    adb = std::make_unique<FakeAdb>();
    QVERIFY(adb->isValid());
    // The file scheme is caught too, so a file link handed out by the code would also land in the
    // recorder instead of being opened.
    for (const char *scheme : {"http", "https", "file"})
        QDesktopServices::setUrlHandler(QLatin1String(scheme), &recorder, "open");
}

// Runs before every row. It clears the host, pins the clock and removes the stamp and link-line
// files, so each row starts with the check due and no saved line.
void TestUpdateCheck::init()
{
    useHost(QString());
    setUpdateCheckClock([] { return kNow; });
    QFile::remove(dataFile("last-check-version-time"));
    QFile::remove(dataFile("last-adv"));
    recorder.opened.clear();
}

void TestUpdateCheck::cleanup()
{
    // Puts back the real clock and the reply deadline that hostileServerBounded shortens, so later
    // tests are unaffected.
    setUpdateCheckClock({});
    setServiceReplyDeadlineForTesting(0);
}

std::unique_ptr<MainWindow> TestUpdateCheck::startWindow(HttpStub &stub, int expectedRequests)
{
    // The host must be set before the window is built, because the constructor is what sends the
    // start-up requests.
    useHost(stub.hostAndPort());
    auto w = std::make_unique<MainWindow>();
    // Waits up to 5 s for the requests to reach the stub. A caller expecting none passes 1, which
    // makes this wait its full time so that any stray request would still turn up.
    stub.waitForRequests(expectedRequests, 5000);
    QTest::qWait(200); // the replies' finished() arrive
    return w;
}

// ---- The pieces without a window ----

void TestUpdateCheck::timeRule_data()
{
    // Rule under test: the check is due when there is no stamp, it cannot be read as a number, it
    // is zero, or it lies in the future; otherwise only when more than 86400 s have passed.
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("stamp");
    QTest::addColumn<bool>("due");
    const QByteArray now = QByteArray::number(kNow);
    QTest::newRow("no file") << false << QByteArray() << true;
    QTest::newRow("an hour ago") << true << QByteArray::number(kNow - 3600) << false;
    // The limit itself is not due: kNow - 86400 is exactly one day old, while kNow - 86401 in the
    // next row is due.
    QTest::newRow("exactly a day ago") << true << QByteArray::number(kNow - 86400) << false;
    QTest::newRow("a day and a second ago") << true << QByteArray::number(kNow - 86401) << true;
    QTest::newRow("zero") << true << QByteArray("0") << true;
    QTest::newRow("empty") << true << QByteArray() << true;
    QTest::newRow("letters") << true << QByteArray("soon") << true;
    QTest::newRow("an hour ahead") << true << QByteArray::number(kNow + 3600) << true;
    // The number is read only up to the zero byte, so this stamp counts as 10 s old and no check
    // is due.
    QTest::newRow("number then zero byte then junk")
            << true << QByteArray::number(kNow - 10) + QByteArray("\0xyz", 4) << false;
}

void TestUpdateCheck::timeRule()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, stamp);
    QFETCH(bool, due);
    // A missing file is passed as nullopt, which differs from an empty file passed as an empty
    // byte array; both rows still come out due.
    QCOMPARE(updateCheckDue(exists ? std::optional<QByteArray>(stamp) : std::nullopt, kNow), due);
}

void TestUpdateCheck::downloadAddress_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("url");
    // The body is the download address. Only an http or https address with a host and no blanks is
    // accepted, and "0", empty or anything else gives an empty URL.
    QTest::newRow("http") << QByteArray("http://example.org/get/new.exe")
                          << "http://example.org/get/new.exe";
    // The scheme and host come back in lower case while the path keeps its capitals.
    QTest::newRow("capitals") << QByteArray("HTTP://EXAMPLE.ORG/New.exe")
                              << "http://example.org/New.exe";
    QTest::newRow("https") << QByteArray("https://example.org/a") << "https://example.org/a";
    // Everything from the zero byte on is dropped before the address is checked.
    QTest::newRow("cut at zero byte") << QByteArray("http://example.org/a\0evil", 25)
                                      << "http://example.org/a";
    QTest::newRow("same version") << QByteArray("0") << QString();
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("file link") << QByteArray("file:///etc/passwd") << QString();
    QTest::newRow("javascript") << QByteArray("javascript:alert(1)") << QString();
    QTest::newRow("no host") << QByteArray("http:///path") << QString();
    QTest::newRow("blanks inside") << QByteArray("http://exa mple.org/") << QString();
    QTest::newRow("binary") << QByteArray("\x89PNG\r\n\x1a\n", 8) << QString();
}

void TestUpdateCheck::downloadAddress()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, url);
    // A refused body gives an empty QUrl, whose toString() is empty, so those rows compare with
    // QString().
    QCOMPARE(updateDownloadUrl(body).toString(), url);
}

void TestUpdateCheck::linkLine_data()
{
    // sanitizeAdvLink keeps a single leading anchor with an http or https address. It rebuilds the
    // tag with the fixed style, keeps href only, and escapes everything else; a refused reply
    // gives an empty string.
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("shown");
    const QString style = QStringLiteral("<a style=\"color:#2762DA;text-decoration:none;\" ");
    QTest::newRow("plain link") << "<a href=\"http://example.org/x\">New offer</a>"
                                << style + "href=\"http://example.org/x\">New offer</a>";
    QTest::newRow("capital tag, single quotes, extra attributes dropped")
            << "<A HREF='https://example.org/y' target=_blank onclick=\"steal()\">Go</A>"
            << style + "href=\"https://example.org/y\">Go</a>";
    QTest::newRow("markup in the label is escaped")
            << "<a href=\"http://example.org/\"><img src=\"file:///etc/passwd\">hi</a>"
            << style + "href=\"http://example.org/\">&lt;img src=&quot;file:///etc/passwd&quot;&gt;hi</a>";
    QTest::newRow("text after the link is escaped")
            << "<a href=\"http://example.org/\">a</a><script>x()</script><a href=\"file:///\">b</a>"
            << style
                    + "href=\"http://example.org/\">a</a>&lt;script&gt;x()&lt;/script&gt;&lt;a "
                      "href=&quot;file:///&quot;&gt;b&lt;/a&gt;";
    QTest::newRow("entities in the label stay text")
            << "<a href=\"http://example.org/?a=1&amp;b=2\">Tom &amp; Jerry</a>"
            << style + "href=\"http://example.org/?a=1&amp;b=2\">Tom &amp; Jerry</a>";
    QTest::newRow("quote in the address refused")
            << "<a href='http://example.org/\"onmouseover=x'>a</a>" << QString();
    QTest::newRow("javascript link") << "<a href=\"javascript:alert(1)\">x</a>" << QString();
    QTest::newRow("file link") << "<a href=\"file:///etc/passwd\">x</a>" << QString();
    QTest::newRow("no address") << "<a name=\"x\">x</a>" << QString();
    // The anchor has to open the reply: a single leading blank is enough to refuse it.
    QTest::newRow("blank before the tag") << " <a href=\"http://example.org/\">x</a>" << QString();
    QTest::newRow("not a link") << "<b>bold</b>" << QString();
    QTest::newRow("unclosed") << "<a href=\"http://example.org/\">x" << QString();
}

void TestUpdateCheck::linkLine()
{
    QFETCH(QString, reply);
    QFETCH(QString, shown);
    // The window saves this sanitized form and passes it through sanitizeAdvLink again at start,
    // so a second pass must give back the same line; the check below holds that.
    const QString line = sanitizeAdvLink(reply);
    QCOMPARE(line, shown);
    // What is shown stays the same when read back from "last-adv".
    if (!line.isEmpty())
        QCOMPARE(sanitizeAdvLink(line), line);
}

// ---- The window ----

void TestUpdateCheck::noHostSendsNothing()
{
    // The stub is given a valid newer-version answer, so any request that went out would show up
    // in the checks below.
    HttpStub stub;
    QVERIFY(stub.isListening());
    stub.setAnswer(kCheck, HttpStub::answer(200, "http://127.0.0.1/new.exe"));
    // Only the environment names no host; the stub listens all the same.
    useHost(QString());
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer(QStringLiteral("btnOk"));
    {
        MainWindow w;
        // Gives the window time to send its start-up requests, had it any host to send them to.
        QTest::qWait(500);
        // With no host each of the four menu actions shows the same box, answered OK by the
        // answerer, which is why four identical texts are expected.
        MainWindowTestAccess::checkUpdate(w);
        MainWindowTestAccess::help(w);
        MainWindowTestAccess::feedback(w);
        MainWindowTestAccess::home(w);
    }
    QVERIFY(stub.requests().isEmpty());
    QVERIFY(recorder.opened.isEmpty());
    QCOMPARE(seenTexts(answerer),
             QStringList(4, QStringLiteral("No web site is configured for this copy of Pelicorde, "
                                           "so there is no page to open.")));
    // No request was answered, so no stamp was written.
    QVERIFY(!QFile::exists(dataFile("last-check-version-time")));
}

void TestUpdateCheck::startupRequestsFollowTimeRule_data()
{
    // Whether the start-up sends both requests (update check and link line) or neither depends
    // only on the stamp, following the rule in timeRule.
    QTest::addColumn<QByteArray>("stamp");
    QTest::addColumn<int>("requests");
    QTest::newRow("an hour ago") << QByteArray::number(kNow - 3600) << 0;
    QTest::newRow("exactly a day ago") << QByteArray::number(kNow - 86400) << 0;
    QTest::newRow("a day and a second ago") << QByteArray::number(kNow - 86401) << 2;
    QTest::newRow("an hour ahead") << QByteArray::number(kNow + 3600) << 2;
    QTest::newRow("letters") << QByteArray("abc") << 2;
}

void TestUpdateCheck::startupRequestsFollowTimeRule()
{
    QFETCH(QByteArray, stamp);
    QFETCH(int, requests);
    writeFile(dataFile("last-check-version-time"), stamp);
    // A saved link line is written as well, to show that it appears whether or not requests are
    // sent.
    writeFile(dataFile("last-adv"), "<a href=\"http://example.org/saved\">Saved line</a>");
    HttpStub stub;
    auto w = startWindow(stub, requests ? requests : 1);
    QCOMPARE(stub.requests().size(), requests);
    // The saved line shows from the start.
    QVERIFY(MainWindowTestAccess::advLink(*w)->text().contains("Saved line"));
    if (requests) {
        QStringList targets;
        for (const auto &r : stub.requests()) {
            targets << QString::fromLatin1(r.target);
            QCOMPARE(r.host, stub.hostAndPort().toLatin1());
        }
        // The two requests may reach the stub in either order, so they are sorted before being
        // compared.
        targets.sort();
        QCOMPARE(targets,
                 QStringList({"/adv.php?pid=A4E1C07B95D2368F0B7C4E19D3A5F826",
                              "/sms_check_update.php?pid=A4E1C07B95D2368F0B7C4E19D3A5F826&ver=31&q=1"}));
        // Answered (both 404 here): the stamp now holds the clock's time.
        QCOMPARE(readFile(dataFile("last-check-version-time")), QByteArray::number(kNow));
    } else {
        // When no check was due the stamp is left exactly as it was written.
        QCOMPARE(readFile(dataFile("last-check-version-time")), stamp);
    }
}

void TestUpdateCheck::updateReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("asks");
    // The question is asked only for a 200 reply whose body timeRule's sibling updateDownloadUrl
    // accepts; every other row is answered without any box.
    QTest::newRow("newer version") << 200 << QByteArray("http://example.org/new.exe") << true;
    QTest::newRow("newer version in capitals")
            << 200 << QByteArray("HTTP://EXAMPLE.ORG/NEW.EXE") << true;
    QTest::newRow("same version") << 200 << QByteArray() << false;
    QTest::newRow("not found") << 404 << QByteArray("http://example.org/new.exe") << false;
    QTest::newRow("server error") << 500 << QByteArray("http://example.org/new.exe") << false;
    QTest::newRow("garbage") << 200 << QByteArray("\x01\x02<html>oops</html>") << false;
    QTest::newRow("file link") << 200 << QByteArray("file:///bin/sh") << false;
    // A 200 reply whose body holds over 200000 characters is not acted on.
    QTest::newRow("too long") << 200 << "http://example.org/" + QByteArray(200000, 'a') << false;
}

void TestUpdateCheck::updateReplies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, asks);
    HttpStub stub;
    stub.setAnswer(kCheck, HttpStub::answer(status, body));
    ModalAnswerer answerer;
    // Should a question come up it is answered No, so nothing is ever opened in this test.
    answerer.setDefaultBoxAnswer(QStringLiteral("btnNo"));
    auto w = startWindow(stub, 2);
    // When a question is expected the test waits longer, giving it time to appear before the
    // answerer's record is read.
    QTest::qWait(asks ? 800 : 300);
    // Whatever the answer, the service was reached: no new check for a day.
    QCOMPARE(readFile(dataFile("last-check-version-time")), QByteArray::number(kNow));
    QCOMPARE(seenTexts(answerer), asks ? QStringList {question()} : QStringList());
    QVERIFY(recorder.opened.isEmpty());
}

void TestUpdateCheck::newerVersionYesOpensAndCloses()
{
    HttpStub stub;
    stub.setAnswer(kCheck, HttpStub::answer(200, "http://example.org/get/Pelicorde-3.3.exe"));
    ModalAnswerer answerer;
    // Yes is pressed on the question; the address is then opened and the window closes itself.
    answerer.press("QMessageBox", "btnYes");
    useHost(stub.hostAndPort());
    MainWindow w;
    CloseWatcher watcher;
    w.installEventFilter(&watcher);
    w.show();
    QVERIFY(answerer.waitAnswered(1, 5000));
    // QTRY_COMPARE keeps the event loop running until the close arrives, since it comes after the
    // answer.
    QTRY_COMPARE(watcher.closes, 1);
    QCOMPARE(recorder.opened, QList<QUrl>({QUrl("http://example.org/get/Pelicorde-3.3.exe")}));
    QVERIFY(!w.isVisible());
}

void TestUpdateCheck::slowReplyActedOnOnceFinished()
{
    HttpStub stub;
    HttpStub::Answer slow = HttpStub::answer(200, "http://example.org/a/rather/long/path/new-version.exe");
    // The body comes in 4 pieces 300 ms apart, about 1.2 s in all; the code has to act only once
    // the reply has finished, or it would ask about a part of the address.
    slow.chunks = 4;
    slow.chunkDelayMs = 300;
    stub.setAnswer(kCheck, slow);
    ModalAnswerer answerer;
    answerer.press("QMessageBox", "btnYes");
    useHost(stub.hostAndPort());
    MainWindow w;
    QVERIFY(answerer.waitAnswered(1, 5000));
    QTest::qWait(200);
    // One question, and the whole address opened (not the first piece).
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(recorder.opened,
             QList<QUrl>({QUrl("http://example.org/a/rather/long/path/new-version.exe")}));
}

void TestUpdateCheck::redirectToAnotherHostRefused()
{
    HttpStub other;
    other.setAnswer(kCheck, HttpStub::answer(200, "http://evil.example/new.exe"));
    other.setAnswer(kAdv, HttpStub::answer(200, "<a href=\"http://evil.example/\">evil</a>"));
    HttpStub stub;
    // "localhost" is another host name for the same machine.
    const QByteArray elsewhere = "http://localhost:" + QByteArray::number(other.serverPort());
    // Each service path answers with a different redirect status (302, 301, 307), all pointing to
    // the other stub's port.
    stub.setAnswer(kCheck, HttpStub::answer(302, {}, {{"Location", elsewhere + "/sms_check_update.php"}}));
    stub.setAnswer(kAdv, HttpStub::answer(301, {}, {{"Location", elsewhere + "/adv.php"}}));
    // An error report carries the user's error text: it must not be posted
    // again to wherever the answer points.
    stub.setAnswer(kReport, HttpStub::answer(307, {}, {{"Location", elsewhere + "/err_report.php"}}));
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer(QStringLiteral("btnYes"));
    auto w = startWindow(stub, 2);
    // The report is accepted and sent; its redirect must not be followed either.
    QVERIFY(sendErrorReport(QStringLiteral("C:/Users/someone/private.db is damaged")));
    // Three requests: the two from start-up and the error report.
    QVERIFY(stub.waitForRequests(3));
    QTest::qWait(300);
    QVERIFY(other.requests().isEmpty());
    QVERIFY(answerer.seen().isEmpty());
    QVERIFY(recorder.opened.isEmpty());
    // The redirected link line is neither shown nor saved.
    QVERIFY(MainWindowTestAccess::advLink(*w)->text().isEmpty());
    QCOMPARE(readFile(dataFile("last-adv")), QByteArray("<missing>"));
}

void TestUpdateCheck::hostileServerBounded_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("endless");
    QTest::addColumn<int>("intervalMs");
    // Every row opens with a 200 status line; raw is what the stub sends first and endless is sent
    // again and again after it, every intervalMs.
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    // No length is declared, so the body never ends while 'a' keeps coming.
    QTest::newRow("body without end") << ok + "\r\nhttp://example.org/" << QByteArray("a") << 0;
    // A length of 40 is declared but the stub goes on sending past it.
    QTest::newRow("body beyond its length")
            << ok + "Content-Length: 40\r\n\r\nno address here " << QByteArray("a") << 0;
    // The declared length is far beyond what is sent and nothing follows, so the connection simply
    // goes silent.
    QTest::newRow("length never sent")
            << ok + "Content-Length: 9000000000\r\n\r\nhttp://example.org/new.exe" << QByteArray()
            << 0;
    QTest::newRow("body trickling")
            << ok + "Content-Length: 100000\r\n\r\nhttp://example.org/" << QByteArray("a") << 100;
    // The headers never end: a header line arrives every 100 ms.
    QTest::newRow("headers trickling") << ok << QByteArray("X-Slow: b\r\n") << 100;
}

// The most the kernel may hold of one loopback connection in its send and
// receive buffers: the largest sizes TCP's tuning grows them to.
static qint64 kernelBufferLimit()
{
    // Each file holds three numbers (minimum, default, maximum), and the largest is taken; for
    // "4096 131072 6291456" that is 6291456.
    qint64 total = 0;
    for (const char *name : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        QFile f(QString::fromLatin1(name));
        const QList<QByteArray> fields = f.open(QIODevice::ReadOnly)
                ? f.readAll().simplified().split(' ')
                : QList<QByteArray>();
        bool ok = false;
        const qint64 most = fields.size() == 3 ? fields.at(2).toLongLong(&ok) : 0;
        // A file that cannot be read or does not split into three numbers counts as 8 MiB.
        total += ok ? most : 8 * 1024 * 1024;
    }
    return total;
}

// Whatever the server does, every request to it (the update check, the link
// line and an error report) ends: the client hangs up, having taken little,
// and nothing is asked, opened or saved.
void TestUpdateCheck::hostileServerBounded()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, endless);
    QFETCH(int, intervalMs);
    // The transfer timeout sees only silence; what trickles or never ends is
    // stopped by the requests' deadline, here a short one.
    setServiceReplyDeadlineForTesting(1500);
    HttpStub stub;
    HttpStub::Answer hostile;
    hostile.raw = raw;
    hostile.endless = endless;
    hostile.endlessIntervalMs = intervalMs;
    // All three services answer the same way, so the update check, the link line and the error
    // report are each bounded.
    for (const QString &path : {kCheck, kAdv, kReport})
        stub.setAnswer(path, hostile);
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer(QStringLiteral("btnYes"));
    useHost(stub.hostAndPort());
    MainWindow w;
    QVERIFY(sendErrorReport(QStringLiteral("an error")));
    QVERIFY(stub.waitForRequests(3));
    // Each request ends: silence ends it after 30 s, anything else within
    // the deadline (1.5 s here).
    QTRY_COMPARE_WITH_TIMEOUT(stub.hangUps(), 3, 45000);
    // What the stub got out is what the client read (at most its cap, with
    // Qt's own buffer) and what the kernel holds for the connection: its
    // send and receive buffers grow up to the system's limits (32 MiB on
    // some machines). More than that, and the client kept on reading.
    const qint64 bound = kernelBufferLimit() + 1024 * 1024;
    QVERIFY2(stub.mostStreamed() < bound,
             QByteArray::number(stub.mostStreamed()) + " of " + QByteArray::number(bound));
    // Were the stub's own cap below the bound, it would stop before the bound and the check above
    // could never fail.
    QVERIFY(bound < HttpStub::kStreamCap);
    QTest::qWait(100);
    QVERIFY(answerer.seen().isEmpty());
    QVERIFY(recorder.opened.isEmpty());
    QVERIFY(MainWindowTestAccess::advLink(w)->text().isEmpty());
    QCOMPARE(readFile(dataFile("last-adv")), QByteArray("<missing>"));
}

// A newer version and a link line, each sent in two halves 400 ms apart.
static void answerBothSlowly(HttpStub &stub)
{
    // Both replies take about 400 ms to complete, which leaves tests a window in which to quit or
    // close.
    for (const auto &[path, body] :
         {std::pair {kCheck, QByteArray("http://example.org/new-version.exe")},
          std::pair {kAdv, QByteArray("<a href=\"http://example.org/deal\">Deal</a>")}}) {
        HttpStub::Answer slow = HttpStub::answer(200, body);
        slow.chunks = 2;
        slow.chunkDelayMs = 400;
        stub.setAnswer(path, slow);
    }
}

// The program's end is asked for while both replies are on their way: they
// are dropped (no question, no stamp, no link line), and no error report
// goes out after it.
void TestUpdateCheck::replyAfterQuitActsOnNothing()
{
    // The quit request is cleared however this test ends, including when a check fails, so later
    // tests do not start with it still set.
    const auto forget = qScopeGuard([] { forgetQuitRequestForTesting(); });
    HttpStub stub;
    answerBothSlowly(stub);
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer(QStringLiteral("btnYes"));
    useHost(stub.hostAndPort());
    MainWindow w;
    QVERIFY(stub.waitForRequests(2));
    // Sent once both requests are out and before their second halves arrive.
    requestQuit();
    QTest::qWait(900); // the stub's rest of both answers is due by now
    // After a quit request an error report is refused, and sendErrorReport reports this by
    // returning false.
    QVERIFY(!sendErrorReport(QStringLiteral("after the end")));
    // showError after the end must not start a report either; the request count staying at 2 below
    // checks this.
    showError(QStringLiteral("after the end"));
    QTest::qWait(200);
    QCOMPARE(stub.requests().size(), 2);
    QVERIFY(answerer.seen().isEmpty());
    QVERIFY(recorder.opened.isEmpty());
    // The dropped replies write no stamp, unlike the answered ones in updateReplies.
    QVERIFY(!QFile::exists(dataFile("last-check-version-time")));
    QVERIFY(MainWindowTestAccess::advLink(w)->text().isEmpty());
    QVERIFY(!QFile::exists(dataFile("last-adv")));
}

// The window is closed while the replies are on their way: what comes
// afterwards asks nothing and changes nothing.
void TestUpdateCheck::replyAfterWindowClosedAsksNothing()
{
    HttpStub stub;
    answerBothSlowly(stub);
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer(QStringLiteral("btnYes"));
    useHost(stub.hostAndPort());
    MainWindow w;
    w.show();
    QVERIFY(stub.waitForRequests(2));
    // The window accepts the close while both requests are still unanswered.
    QVERIFY(w.close());
    // Long enough for both second halves, sent 400 ms after the first, to have arrived.
    QTest::qWait(1200);
    QVERIFY(answerer.seen().isEmpty());
    QVERIFY(recorder.opened.isEmpty());
    QVERIFY(MainWindowTestAccess::advLink(w)->text().isEmpty());
    QVERIFY(!QFile::exists(dataFile("last-adv")));
}

void TestUpdateCheck::questionWaitsForOpenDialog()
{
    HttpStub stub;
    HttpStub::Answer late = HttpStub::answer(200, "http://example.org/new.exe");
    late.chunks = 2;
    late.chunkDelayMs = 200;
    stub.setAnswer(kCheck, late);
    useHost(stub.hostAndPort());
    MainWindow w;

    // A box (standing for a job's progress dialog) is open while the reply
    // arrives; the question must wait until it has closed.
    ModalAnswerer answerer;
    QWidget *questionDuringBusy = nullptr;
    // The first box to come up is the "Working" box. This handler keeps the event loop running for
    // 1.5 s while the reply arrives, notes any other modal widget that becomes active, and then
    // presses OK.
    answerer.act(
            "QMessageBox",
            [&](QWidget *busy) {
                QDeadlineTimer until(1500);
                while (!until.hasExpired()) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                    if (QApplication::activeModalWidget() != busy)
                        questionDuringBusy = QApplication::activeModalWidget();
                }
                ModalAnswerer::clickButton(busy, QStringLiteral("btnOk"));
            },
            "wait, then OK");
    // The second box, the question, is answered No, so nothing is opened.
    answerer.press("QMessageBox", "btnNo");
    // showInfo is queued so the test reaches waitAnswered, which runs the event loop while the box
    // is up.
    QTimer::singleShot(0, &w, [] { showInfo(QStringLiteral("Working")); });
    QVERIFY(answerer.waitAnswered(2, 8000));
    // Still null means no box came up while the "Working" box was open.
    QCOMPARE(questionDuringBusy, nullptr);
    QCOMPARE(stub.requests().size(), 2);
    // The question came second, after the "Working" box had closed.
    QCOMPARE(answerer.seen().at(1).text, question());
    QVERIFY(recorder.opened.isEmpty());
}

void TestUpdateCheck::linkReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("shown"); // empty: the saved line stays
    QTest::newRow("capital link")
            << 200 << QByteArray("<A href=\"http://example.org/deal\">Deal</A>")
            << "<a style=\"color:#2762DA;text-decoration:none;\" href=\"http://example.org/deal\">Deal</a>";
    QTest::newRow("hostile markup escaped")
            << 200
            << QByteArray("<a href=\"http://example.org/\">Hi<img src=x onerror=y></a><iframe>")
            << "<a style=\"color:#2762DA;text-decoration:none;\" "
               "href=\"http://example.org/\">Hi&lt;img src=x onerror=y&gt;</a>&lt;iframe&gt;";
    QTest::newRow("javascript link ignored")
            << 200 << QByteArray("<a href=\"javascript:alert(1)\">x</a>") << QString();
    QTest::newRow("blank before the tag ignored")
            << 200 << QByteArray(" <a href=\"http://example.org/\">x</a>") << QString();
    // A 500 status is ignored even though its body holds a valid link.
    QTest::newRow("error status ignored")
            << 500 << QByteArray("<a href=\"http://example.org/\">x</a>") << QString();
}

void TestUpdateCheck::linkReplies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, shown);
    const QByteArray saved = "<a href=\"http://example.org/saved\">Saved</a>";
    writeFile(dataFile("last-adv"), saved);
    HttpStub stub;
    stub.setAnswer(kAdv, HttpStub::answer(status, body));
    auto w = startWindow(stub, 2);
    QLabel *label = MainWindowTestAccess::advLink(*w);
    if (shown.isEmpty()) {
        // When the reply is not taken, the label shows the saved line sanitized while the file
        // keeps its raw bytes.
        QCOMPARE(label->text(), sanitizeAdvLink(QString::fromUtf8(saved)));
        QCOMPARE(readFile(dataFile("last-adv")), saved);
    } else {
        QCOMPARE(label->text(), shown);
        QCOMPARE(readFile(dataFile("last-adv")), shown.toUtf8());
    }
    // The label renders rich text, which is why the escaping done by sanitizeAdvLink is what stops
    // markup from being drawn.
    QCOMPARE(label->textFormat(), Qt::RichText);
}

void TestUpdateCheck::savedLinkLineIsSanitisedAtStart()
{
    // A stamp from 60 s ago means no check is due and no host is set, so the label can come only
    // from the saved file.
    writeFile(dataFile("last-check-version-time"), QByteArray::number(kNow - 60));
    // A saved file link is dropped at start and the label stays empty.
    writeFile(dataFile("last-adv"), "<a href=\"file:///etc/passwd\">Open me</a>");
    {
        MainWindow w;
        QCOMPARE(MainWindowTestAccess::advLink(w)->text(), QString());
    }
    // A saved line that is partly valid keeps its anchor, and the tag after it is shown escaped.
    writeFile(dataFile("last-adv"), "<a href=\"http://example.org/\">Fine</a><img src=x>");
    MainWindow w;
    QCOMPARE(MainWindowTestAccess::advLink(w)->text(),
             QString("<a style=\"color:#2762DA;text-decoration:none;\" "
                     "href=\"http://example.org/\">Fine</a>&lt;img src=x&gt;"));
}

void TestUpdateCheck::keptFilesNotWrittenThroughLinks_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("time of the last check")
            << "last-check-version-time" << QByteArray::number(kNow);
    QTest::newRow("link line")
            << "last-adv"
            << QByteArray("<a style=\"color:#2762DA;text-decoration:none;\" "
                          "href=\"http://example.org/deal\">Deal</a>");
}

// A link put in the data folder in place of one of the window's files is
// replaced by the file; the user's file it names is left as it was.
void TestUpdateCheck::keptFilesNotWrittenThroughLinks()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, written);
    const QString mine = env.home() + QStringLiteral("/my-notes.txt");
    writeFile(mine, "my own notes");
    const QString kept = dataFile(name.toLatin1().constData());
    // A symbolic link pointing at the user's own file is put where the window keeps its file.
    QVERIFY(QFile::link(mine, kept));
    HttpStub stub;
    // An empty body means no newer version, so no question comes up and no answerer is needed.
    stub.setAnswer(kCheck, HttpStub::answer(200, QByteArray()));
    stub.setAnswer(kAdv, HttpStub::answer(200, "<a href=\"http://example.org/deal\">Deal</a>"));
    {
        // The inner scope destroys the window before the files are checked.
        auto w = startWindow(stub, 2);
        QCOMPARE(stub.requests().size(), 2);
    }
    QCOMPARE(readFile(mine), QByteArray("my own notes"));
    // The link itself has been replaced by a plain file holding what the window wrote.
    QVERIFY(!QFileInfo(kept).isSymLink());
    QCOMPARE(readFile(kept), written);
    QFile::remove(mine);
}

void TestUpdateCheck::keptFilesOfOtherKindsNotRead_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("filler");
    // A pipe fed a line without end, or nothing at all: the window would
    // never come up, or come up with whatever the pipe was fed.
    QTest::newRow("link line fed without end")
            << "last-adv" << QByteArray("<a href=\"http://example.org/x\">Fed</a>")
            << QByteArray(4096, ' ');
    QTest::newRow("time of the last check") << "last-check-version-time"
                                            << QByteArray::number(kNow - 60) << QByteArray();
}

// The window's files in the data folder are read only when they are files:
// a pipe (or a device) in their place is passed over as no file at all.
void TestUpdateCheck::keptFilesOfOtherKindsNotRead()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, filler);
    // Puts a pipe at the kept file's path and feeds it head and then filler for as long as someone
    // reads.
    FifoFeeder feeder(dataFile(name.toLatin1().constData()), head, filler);
    QVERIFY(feeder.isValid());
    HttpStub stub;
    auto w = startWindow(stub, 2);
    feeder.stop();
    // Neither an open nor a single byte read: the pipe was passed over without being touched.
    QCOMPARE(feeder.opens(), 0);
    QCOMPARE(feeder.bytesTaken(), 0);
    QCOMPARE(MainWindowTestAccess::advLink(*w)->text(), QString());
    // No time read: the check is due.
    QCOMPARE(stub.requests().size(), 2);
}

void TestUpdateCheck::windowGoesWithRequestsPending()
{
    HttpStub stub;
    // A hang answer never replies, so both requests are still open when the window is destroyed.
    HttpStub::Answer never;
    never.hang = true;
    stub.setAnswer(kCheck, never);
    stub.setAnswer(kAdv, never);
    useHost(stub.hostAndPort());
    ModalAnswerer answerer;
    {
        MainWindow w;
        QVERIFY(stub.waitForRequests(2));
    }
    QTest::qWait(200);
    // Neither a box nor a stamp comes after the window is gone.
    QVERIFY(answerer.seen().isEmpty());
    QVERIFY(!QFile::exists(dataFile("last-check-version-time")));
}

void TestUpdateCheck::webPagesGoToConfiguredHost()
{
    // A stamp from 60 s ago stops the start-up requests, so the stub's requests reflect only what
    // the menu actions send.
    writeFile(dataFile("last-check-version-time"), QByteArray::number(kNow - 60));
    HttpStub stub;
    useHost(stub.hostAndPort());
    MainWindow w;
    MainWindowTestAccess::checkUpdate(w);
    MainWindowTestAccess::help(w);
    MainWindowTestAccess::feedback(w);
    MainWindowTestAccess::home(w);
    // Every action opens its page in the browser on the configured host and port, in the order the
    // actions were called.
    QCOMPARE(recorder.opened.size(), 4);
    for (const QUrl &u : recorder.opened) {
        QCOMPARE(u.scheme(), QString("http"));
        QCOMPARE(u.host(), QString("127.0.0.1"));
        QCOMPARE(u.port(), int(stub.serverPort()));
    }
    const QUrl check = recorder.opened.at(0);
    QCOMPARE(check.path(), kCheck);
    const QUrlQuery q(check);
    // The check page carries three query items in a fixed order: pid, ver, and vs, whose value
    // must parse as a number.
    QCOMPARE(q.queryItems().size(), 3);
    QCOMPARE(q.queryItems().at(0), qMakePair(QString("pid"), QString(kProductId)));
    QCOMPARE(q.queryItems().at(1), qMakePair(QString("ver"), QString("31")));
    QCOMPARE(q.queryItems().at(2).first, QString("vs"));
    bool number = false;
    q.queryItems().at(2).second.toUInt(&number);
    QVERIFY(number);
    QCOMPARE(recorder.opened.at(1).path(), QString("/pelicorde/help.html"));
    QCOMPARE(recorder.opened.at(2).path(), QString("/support.html"));
    QCOMPARE(recorder.opened.at(3).path(), QString("/pelicorde.html"));
    // Opening pages sends nothing by itself.
    QVERIFY(stub.requests().isEmpty());
}

void TestUpdateCheck::aboutBox()
{
    HttpStub stub;
    useHost(stub.hostAndPort());
    writeFile(dataFile("last-check-version-time"), QByteArray::number(kNow - 60));
    {
        AboutUsForm box;
        QCOMPARE(box.size(), QSize(400, 194));
        QVERIFY(box.windowFlags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(box.findChild<QLabel *>("lbProduct")->text(), QString("Pelicorde v3.2.11"));
        QCOMPARE(box.findChild<QLabel *>("lbTitle")->text(), QString("About"));
        QVERIFY(box.findChild<QLabel *>("lbCopyRight")
                        ->text()
                        .contains(QString::number(QDate::currentDate().year())));
        QLabel *home = box.findChild<QLabel *>("lbHomePage");
        // The home-page label opens its own link, through the URL handlers set in initTestCase.
        QVERIFY(home->openExternalLinks());
        QVERIFY(home->text().contains(QStringLiteral("href=\"http://%1/\"").arg(stub.hostAndPort())));
        QGraphicsView *pic = box.findChild<QGraphicsView *>("picApp");
        QVERIFY(pic->scene());
        // The application picture is 64 units high.
        QCOMPARE(pic->scene()->itemsBoundingRect().height(), 64.0);
    }
    // Run from the Help menu: OK (on press) closes it.
    MainWindow w;
    ModalAnswerer answerer;
    // The answerer presses OK on the About box once the menu action brings it up.
    answerer.press("AboutUsForm", "btnOK");
    MainWindowTestAccess::about(w);
    QCOMPARE(answerer.seen().size(), 1);
    // No box was left unanswered.
    QVERIFY(answerer.stuck().isEmpty());

    // Without a web site the box shows no link.
    useHost(QString());
    // The box reads the host when it is built, so a box built after clearing the host shows no
    // link.
    AboutUsForm bare;
    QCOMPARE(bare.findChild<QLabel *>("lbHomePage")->text(), QString());
}

QTEST_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
