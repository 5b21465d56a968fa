/*
 * Qt Test checks for the program's message boxes, style sheet, error reporting, window dragging
 * and progress dialog, run with an English translation loaded. Most tests show a modal box or
 * dialog and let a ModalAnswerer act on it once it appears. The answerer records what each window
 * showed and lists any window left open past its time limit as stuck, and the test compares those
 * records with the expected text, icon, buttons or result. Error-report tests point the service
 * host at a local QTcpServer and read the single HTTP request back with readRequest and
 * decodeForm. Progress tests run the job body on a Worker thread that posts to a ProgressForm
 * while the GUI thread runs the dialog's loop.
 */
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <atomic>
#include <sys/mount.h>
#include <unistd.h>
#include <functional>
#include <memory>

#include "buildconfig.h"
#include "store/errorreport.h"
#include "store/messagebox.h"
#include "store/messagerecycledb.h"
#include "store/progressform.h"
#include "store/quitrequest.h"
#include "store/sqlite3db.h"
#include "store/stylesheet.h"
#include "store/winmovable.h"
#include "store/ios6messagedb.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/readonlyfolder.h"
#include "tests/support/screenshot.h"

namespace {

// The text a label shows, read as Qt reads it: markup when its format says
// so or, left to Qt, when the text looks like markup.
QString labelShows(const QLabel *label)
{
    // AutoText leaves the choice to Qt::mightBeRichText, so text holding a tag is read as markup
    // and turned into plain text below, while other text is returned as it stands.
    const bool rich = label->textFormat() == Qt::RichText
            || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich)
        return label->text();
    QTextDocument doc;
    doc.setHtml(label->text());
    // toPlainText gives what the reader sees: a '<br/>' comes back as a newline and an entity such
    // as '&amp;' as its character.
    return doc.toPlainText();
}

// A job whose run is the given function.
class Worker : public QThread
{
public:
    // The body usually captures the test's locals by reference, so the thread must have finished
    // before those locals go out of scope.
    explicit Worker(std::function<void()> body)
        : m_body(std::move(body))
    { }
    // Runs on the new thread after start(), calling the body once.
    void run() override { m_body(); }

private:
    std::function<void()> m_body;
};

// What a peer does with a form value: form-decode it ("+" is a blank), then
// undo the URL-safe alphabet and the Base64.
QString decodeFormValue(QByteArray value)
{
    // Form decoding turns '+' into a blank before percent-decoding, so a '+' survives only if the
    // sender wrote it as %2B. A raw '+' in the Base64 becomes a blank and makes the strict decode
    // below fail.
    value.replace('+', ' ');
    QByteArray b64 = QByteArray::fromPercentEncoding(value);
    // Undo the URL-safe alphabet: '!' goes back to '/' and '-' back to '=' padding. For example
    // 'YQ--' becomes 'YQ==', which decodes to 'a'.
    b64.replace('!', '/');
    b64.replace('-', '=');
    // Strict decoding treats a stray blank or any character outside the Base64 alphabet as a
    // failure instead of skipping it.
    const auto decoded
            = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
    // On failure the raw text is returned inside a marker, so a failing QCOMPARE shows what
    // actually arrived.
    if (!decoded)
        return QStringLiteral("<not base64: %1>").arg(QString::fromLatin1(b64));
    return QString::fromUtf8(*decoded);
}

// Splits a form-encoded body on '&' and each pair at its first '=', decoding every value with
// decodeFormValue. A repeated name replaces the earlier value, because QMap::insert overwrites.
QMap<QString, QString> decodeForm(const QByteArray &body)
{
    QMap<QString, QString> fields;
    for (const QByteArray &pair : body.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        fields.insert(QString::fromLatin1(pair.left(eq)), decodeFormValue(pair.mid(eq + 1)));
    }
    return fields;
}

// One HTTP request read off a local server.
struct HttpRequest
{
    // The request line and headers, without the blank line that ends them.
    QByteArray head;
    // Exactly Content-Length bytes taken after the blank line.
    QByteArray body;
};

// Waits for one client, then reads until the headers and Content-Length bytes of body are in,
// answers 200 with an empty body and disconnects. One timer covers both the wait and the reads, so
// a late connection leaves less time for reading. Returns false if no client came or the request
// stayed incomplete.
bool readRequest(QTcpServer &server, HttpRequest &req, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // qWait runs the event loop, which the server needs in order to notice the incoming
    // connection; a plain sleep would not see it.
    while (!server.hasPendingConnections() && t.elapsed() < timeoutMs)
        QTest::qWait(10);
    QTcpSocket *sock = server.nextPendingConnection();
    if (!sock)
        return false;
    QByteArray data;
    while (t.elapsed() < timeoutMs) {
        // waitForReadyRead(20) blocks briefly only when nothing is buffered, so the loop neither
        // spins hot nor stalls on bytes already received.
        if (sock->bytesAvailable() || sock->waitForReadyRead(20))
            data += sock->readAll();
        // Lets queued work on this thread run between reads.
        QCoreApplication::processEvents();
        // The headers end at the first CR LF CR LF; until it has arrived, keep reading.
        const qsizetype end = data.indexOf("\r\n\r\n");
        if (end < 0)
            continue;
        req.head = data.left(end);
        qsizetype length = 0;
        // Header names match in any case. 15 is the length of 'content-length:', and trimmed()
        // drops the line's trailing CR. Without the header the length stays 0 and the body is
        // empty.
        for (const QByteArray &line : req.head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        // end + 4 skips the blank line. For example, with the headers ending at 100 and
        // Content-Length 30, the body is complete once data holds 134 bytes.
        if (data.size() - end - 4 >= length) {
            req.body = data.mid(end + 4, length);
            // A complete reply with Connection: close gives the sender a finished exchange.
            sock->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            sock->flush();
            sock->disconnectFromHost();
            return true;
        }
    }
    return false;
}

// Builds one mouse event at a point local to the widget and delivers it synchronously, with the
// global point taken from mapToGlobal. A move names no changing button but keeps the pressed one
// in the button state. A release names the released button with no buttons left held, as a real
// mouse reports it.
void sendMouse(QWidget *w, QEvent::Type type, QPoint pos, Qt::MouseButton button)
{
    const Qt::MouseButtons buttons
            = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent ev(type, QPointF(pos), QPointF(w->mapToGlobal(pos)),
                   type == QEvent::MouseMove ? Qt::NoButton : button, buttons, Qt::NoModifier);
    // sendEvent delivers at once, so the window's position can be checked right after each call.
    QApplication::sendEvent(w, &ev);
}

// Counts the presses and moves that still reach the widget's own handlers while a drag helper
// watches it.
class CountingWidget : public QWidget
{
public:
    int presses = 0;
    int moves = 0;

protected:
    void mousePressEvent(QMouseEvent *) override { ++presses; }
    void mouseMoveEvent(QMouseEvent *) override { ++moves; }
};

} // namespace

// QtTest runs these private slots in declaration order, and runs each slot that has a *_data
// partner once per row the partner adds.
class TestGui : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void urlSafeBase64_data();
    void urlSafeBase64();
    void styleSheetAndPictures();
    void messageBoxes_data();
    void messageBoxes();
    void errorBoxNamesTheSupportAddress();
    void boxesShowTextAsTyped_data();
    void boxesShowTextAsTyped();
    void boxesAreFramelessAndStyled();
    void returnKeyAnswersQuestions_data();
    void returnKeyAnswersQuestions();
    void databaseFailuresReadAsSentences_data();
    void databaseFailuresReadAsSentences();
    void noBoxWiderThanTheScreen_data();
    void noBoxWiderThanTheScreen();
    void errorReportReachesServer();
    void errorReportNeedsHost();
    void errorReportFromWorker();
    void dragWithLeftButton();
    void dragIgnoresOtherButtonsAndOrigin();
    void progressUpdates_data();
    void progressUpdates();
    void progressFromWorker();
    void progressPacing();
    void succeedWithText();
    void errorEndsAsFailed();
    void cancelStopsWorker();
    void keysAndCloseDoNotEnd();
    void reportBeforeExec();
    void tipsWaitAnswered();
    void tipsWaitAfterEnd();
    void silentWorkerEndsDialog();
    void disabledCancelWaitsForReport();
    void commitHandshake_data();
    void commitHandshake();
    void lateSuccessCounts();
    void cancelKeepsDialogPainting();
    void quitRequestAnswersAsCancel_data();
    void quitRequestAnswersAsCancel();
    void quitRequestStartsNoJob();

private:
    // A member so that it outlives every test; installTranslator keeps only a pointer to it.
    QTranslator m_translator;
};

// Runs once before any test. The English catalogue fixes the texts compared below, and a failed
// load stops the whole run. With an empty service host no URL exists and no report is sent
// (errorReportNeedsHost checks this). With an empty support address error boxes name no address.
// Tests that set either variable reset it to empty.
void TestGui::initTestCase()
{
    QVERIFY(m_translator.load(QStringLiteral(":/en.qm")));
    QCoreApplication::installTranslator(&m_translator);
    // Whatever the build says, no test talks to a real service.
    qputenv("PELICORDE_SERVICE_HOST", "");
    qputenv("PELICORDE_SUPPORT_ADDRESS", "");
}

// Each row pairs a text with its URL-safe Base64: the standard Base64 of its UTF-8 bytes, with '/'
// written as '!' and each '=' as '-', while '+' is kept. For example, 'a' is 'YQ==' in standard
// Base64 and so 'YQ--' here.
void TestGui::urlSafeBase64_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("three bytes") << "abc"
                                 << "YWJj";
    QTest::newRow("padding becomes minus") << "a"
                                           << "YQ--";
    QTest::newRow("slash becomes bang") << "???"
                                        << "Pz8!";
    QTest::newRow("plus stays") << "~~~"
                                << "fn5+";
    QTest::newRow("utf-8") << QString::fromUtf8("é") << "w6k-";
    QTest::newRow("empty") << ""
                           << "";
}

void TestGui::urlSafeBase64()
{
    QFETCH(QString, text);
    QFETCH(QString, encoded);
    // The leading '::' calls the free function, not this slot of the same name.
    QCOMPARE(::urlSafeBase64(text), encoded);
}

// Checks that the style sheet names both background pictures, the message box and the progress
// form, is the same on every call and parses, and that the pictures load from the resources.
void TestGui::styleSheetAndPictures()
{
    const QString css = appStyleSheet();
    QVERIFY(css.contains("url(:sub_bg.jpg)"));
    QVERIFY(css.contains("url(:main_bg.jpg)"));
    QVERIFY(css.contains("QMessageBox"));
    QVERIFY(css.contains("#ProgressForm"));
    // A second call must give the same text, so callers may compare a widget's sheet against it,
    // as boxesAreFramelessAndStyled does.
    QCOMPARE(appStyleSheet(), css);
    // The style sheet parses: a widget that uses it gets the stylesheet style.
    QWidget w;
    w.setStyleSheet(css);
    w.ensurePolished();
    // Qt installs a QStyleSheetStyle when a sheet is applied and the widget is polished. The check
    // goes through inherits() because that class is private to Qt.
    QVERIFY(w.style()->inherits("QStyleSheetStyle"));

    const QPixmap about(QStringLiteral(":main"));
    // The ':main' picture must be exactly 256 by 256 pixels.
    QCOMPARE(about.size(), QSize(256, 256));
    QVERIFY(!QPixmap(QStringLiteral(":main_bg.jpg")).isNull());
    QVERIFY(!QPixmap(QStringLiteral(":sub_bg.jpg")).isNull());
}

// Chooses which box helper a messageBoxes row calls; Mask means showMessageBox with the row's
// button mask. Rows store it as an int.
enum class Box { Info, Warning, Error, Critical, Question, Mask };

// Columns: the helper to call, the button mask for Mask rows, the object name of the button to
// click, whether to close the box instead, and the expected icon and return value. Error and
// Critical both show the Critical icon. Info, warning, error and critical return nothing, so the
// result stays 0. A question gives 1 for Yes and 0 for No or a close. Mask rows return the
// StandardButton that was clicked, and an empty mask still gets an Ok button.
void TestGui::messageBoxes_data()
{
    QTest::addColumn<int>("box");
    QTest::addColumn<int>("mask");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("closeInstead");
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("result");

    const int info = QMessageBox::Information, warn = QMessageBox::Warning,
              crit = QMessageBox::Critical, quest = QMessageBox::Question;
    QTest::newRow("info") << int(Box::Info) << 0 << "btnOk" << false << info << 0;
    QTest::newRow("warning") << int(Box::Warning) << 0 << "btnOk" << false << warn << 0;
    QTest::newRow("error") << int(Box::Error) << 0 << "btnOk" << false << crit << 0;
    QTest::newRow("critical") << int(Box::Critical) << 0 << "btnOk" << false << crit << 0;
    QTest::newRow("question yes") << int(Box::Question) << 0 << "btnYes" << false << quest << 1;
    QTest::newRow("question no") << int(Box::Question) << 0 << "btnNo" << false << quest << 0;
    QTest::newRow("question closed") << int(Box::Question) << 0 << "" << true << quest << 0;
    QTest::newRow("empty mask gets Qt's Ok")
            << int(Box::Mask) << 0 << "btnOk" << false << info << int(QMessageBox::Ok);
    QTest::newRow("ok cancel, cancel")
            << int(Box::Mask) << int(QMessageBox::Ok | QMessageBox::Cancel) << "btnCancel" << false
            << info << int(QMessageBox::Cancel);
    QTest::newRow("unknown bits ignored")
            << int(Box::Mask) << int(QMessageBox::Save | QMessageBox::Yes) << "btnYes" << false
            << info << int(QMessageBox::Yes);
}

void TestGui::messageBoxes()
{
    QFETCH(int, box);
    QFETCH(int, mask);
    QFETCH(QString, button);
    QFETCH(bool, closeInstead);
    QFETCH(int, icon);
    QFETCH(int, result);

    // act tells the answerer what to do with a QMessageBox when one appears. The handler runs
    // while the helper below is still blocked showing the box, and it collects the buttons' object
    // names before answering.
    ModalAnswerer answerer;
    QStringList buttonNames;
    answerer.act("QMessageBox", [&](QWidget *w) {
        for (auto *b : w->findChildren<QAbstractButton *>())
            buttonNames << b->objectName();
        if (closeInstead)
            w->close();
        else
            QVERIFY(ModalAnswerer::clickButton(w, button));
    });

    // The '<br/>' checks that the program's own markup passes through unchanged.
    const QString text = QStringLiteral("first line<br/>second line");
    int got = 0;
    switch (Box(box)) {
    case Box::Info:
        showInfo(text);
        break;
    case Box::Warning:
        showWarning(text);
        break;
    case Box::Error:
        showError(text);
        break;
    case Box::Critical:
        showCritical(text);
        break;
    case Box::Question:
        got = askQuestion(text) ? 1 : 0;
        break;
    case Box::Mask:
        got = showMessageBox(QMessageBox::Information, text, mask);
        break;
    }
    QCOMPARE(got, result);
    // Every act handler was used, no box was left open until the time limit, and exactly one box
    // was shown.
    QCOMPARE(answerer.pending(), 0);
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().size(), 1);
    const ModalAnswerer::Seen &seen = answerer.seen().first();
    QCOMPARE(seen.icon, icon);
    // Every box carries the program's name as its title.
    QCOMPARE(seen.title, QString("Pelicorde"));
    // showError puts a fixed sentence and two breaks in front of the caller's text.
    if (Box(box) == Box::Error) {
        // No support address in this build: no sentence naming one.
        QCOMPARE(seen.text, QString("An Error Occurred. <br/><br/>first line<br/>second line"));
    } else {
        QCOMPARE(seen.text, text);
    }
    // A question has exactly two buttons, Yes and No.
    if (Box(box) == Box::Question)
        QCOMPARE(buttonNames.size(), 2);
    if (Box(box) == Box::Mask && mask == 0)
        QCOMPARE(buttonNames.size(), 1); // the one Qt adds when there is none
}

// With a support address set, showError adds a sentence naming it after two more breaks; an
// address made only of blanks counts as none. Each box is saved as a screenshot before it is
// answered. The second check reads 'shown', the box's text as displayed, so the escaped path reads
// back exactly as typed and the breaks appear as newlines.
void TestGui::errorBoxNamesTheSupportAddress()
{
    ModalAnswerer answerer;
    // A fallback answer for any box that the handlers registered below do not take.
    answerer.setDefaultBoxAnswer("btnOk");
    // Registers one handler per expected box, so each box is saved under its own screenshot name.
    auto shoot = [&answerer](const QString &name) {
        answerer.act("QMessageBox", [name](QWidget *box) {
            saveShot(box, name);
            ModalAnswerer::clickButton(box, "btnOk");
        });
    };
    qputenv("PELICORDE_SUPPORT_ADDRESS", "help@example.org");
    shoot("errorbox-support");
    showError("It broke.");
    // Blanks are no address.
    qputenv("PELICORDE_SUPPORT_ADDRESS", "  ");
    shoot("errorbox");
    showError(escapeForBox("Cannot open /home/tom/R&D <work>/sms.db"));
    // Reset before the checks, because a failing QCOMPARE returns early and would otherwise leave
    // an address set for later tests.
    qputenv("PELICORDE_SUPPORT_ADDRESS", "");
    QCOMPARE(answerer.seen().size(), 2);
    QCOMPARE(answerer.seen().at(0).text,
             QString("An Error Occurred. <br/><br/>It broke.<br/><br/> Or you can contact "
                     "help@example.org for help."));
    QCOMPARE(answerer.seen().at(1).shown,
             QString("An Error Occurred. \n\nCannot open /home/tom/R&D <work>/sms.db"));
}

// Each row holds a box text built the way the program builds one, and the plain text a reader must
// see. Names passed through escapeForBox read back exactly, even with '&', an entity or tags.
// Plain-text line ends, CR LF included, become single newlines, and the program's own '<br/>' is a
// break. boxTextOf keeps the markup of a BoxTextError, so its entity and break render, and shows
// any other exception's message literally.
void TestGui::boxesShowTextAsTyped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("escaped name, no tag")
            << "Successfully Deleted Database " + escapeForBox("Tom & Jerry") + "."
            << "Successfully Deleted Database Tom & Jerry.";
    QTest::newRow("escaped entity")
            << "Find no Message with keyword " + escapeForBox("R&amp;D") + "."
            << "Find no Message with keyword R&amp;D.";
    QTest::newRow("escaped markup")
            << "Confirm to set the number as " + escapeForBox("<b>5550</b>") + "?"
            << "Confirm to set the number as <b>5550</b>?";
    QTest::newRow("line ends of a plain text") << escapeForBox("one\ntwo\r\nthree")
                                               << "one\ntwo\nthree";
    QTest::newRow("the program's own line breaks") << "one<br/>two"
                                                   << "one\ntwo";
    QTest::newRow("an error of a device, written for the box")
            << boxTextOf(BoxTextError("Unplug it -&gt; plug it in.<br/>Error code: 1"))
            << "Unplug it -> plug it in.\nError code: 1";
    QTest::newRow("any other error")
            << boxTextOf(std::runtime_error("cannot open /tmp/<x>&amp;.db"))
            << "cannot open /tmp/<x>&amp;.db";
}

void TestGui::boxesShowTextAsTyped()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    // What the box's label shows, read as Qt reads it.
    QString got;
    ModalAnswerer answerer;
    answerer.act("QMessageBox", [&got](QWidget *w) {
        // qt_msgbox_label is the QLabel that QMessageBox uses for its main text. labelShows reads
        // it as the label renders it.
        got = labelShows(w->findChild<QLabel *>("qt_msgbox_label"));
        ModalAnswerer::clickButton(w, "btnOk");
    });
    showInfo(text);
    QCOMPARE(got, shown);
}

// A box must be a frameless dialog that carries the application style sheet and can be dragged by
// its background with the left button.
void TestGui::boxesAreFramelessAndStyled()
{
    ModalAnswerer answerer;
    Qt::WindowFlags flags;
    QString css;
    QPoint before, after;
    answerer.act("QMessageBox", [&](QWidget *w) {
        flags = w->windowFlags();
        css = w->styleSheet();
        // Dragged by its background like every frameless window.
        before = w->pos();
        // Pressed at (5,5) and moved to (25,15), so the box must move by (20,10).
        sendMouse(w, QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton);
        sendMouse(w, QEvent::MouseMove, QPoint(25, 15), Qt::LeftButton);
        sendMouse(w, QEvent::MouseButtonRelease, QPoint(25, 15), Qt::LeftButton);
        after = w->pos();
        ModalAnswerer::clickButton(w, "btnOk");
    });
    showWarning("careful");
    QVERIFY(flags.testFlag(Qt::FramelessWindowHint));
    // WindowType_Mask keeps only the window type, so the frameless hint does not spoil the
    // comparison with Qt::Dialog.
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Dialog);
    QCOMPARE(css, appStyleSheet());
    QCOMPARE(after - before, QPoint(20, 10));
}

// Return alone answers a question with its default button: Yes for an
// ordinary question, No for one whose Yes deletes something. The focus sits
// on that button too, so that Space does the same.
void TestGui::returnKeyAnswersQuestions_data()
{
    QTest::addColumn<bool>("deletes");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("answer");
    QTest::newRow("question, Return") << false << int(Qt::Key_Return) << true;
    QTest::newRow("question, Space") << false << int(Qt::Key_Space) << true;
    QTest::newRow("deletion, Return") << true << int(Qt::Key_Return) << false;
    QTest::newRow("deletion, Enter") << true << int(Qt::Key_Enter) << false;
    QTest::newRow("deletion, Space") << true << int(Qt::Key_Space) << false;
}

void TestGui::returnKeyAnswersQuestions()
{
    QFETCH(bool, deletes);
    QFETCH(int, key);
    QFETCH(bool, answer);
    ModalAnswerer answerer;
    answerer.act("QMessageBox", [key](QWidget *w) {
        // The key goes to the widget that keyTarget picks in the box, as a real key press would.
        QTest::keyClick(ModalAnswerer::keyTarget(w), Qt::Key(key));
    });
    // askToDelete defaults to No, so every key must give false; askQuestion defaults to Yes and
    // must give true.
    const bool got = deletes ? askToDelete("Delete it?") : askQuestion("Go on?");
    // On failure the message lists the boxes the key did not answer.
    QVERIFY2(answerer.stuck().isEmpty(), qPrintable(answerer.stuck().join('\n')));
    QCOMPARE(got, answer);
}

namespace {

// Runs body and returns the database failure it throws (or a failure with
// code -1 when it throws none).
// Before any thread exists: root's read-only mounts stay in this process.
const bool g_mountNamespace = enterPrivateMountNamespace();

// Any other std::exception becomes code -2 with its message, so 'threw the wrong kind' can be told
// apart from 'threw nothing' (-1). Both codes are checked before the text.
Sqlite3Exception caughtFailure(const std::function<void()> &body)
{
    try {
        body();
    } catch (const Sqlite3Exception &e) {
        return e;
    } catch (const std::exception &e) {
        return Sqlite3Exception(QString::fromUtf8(e.what()), -2);
    }
    return Sqlite3Exception(QStringLiteral("nothing failed"), -1);
}

} // namespace

// A database failure reaches a box as one sentence of what failed and why;
// the statement, SQLite's words and class names go to the log only.
void TestGui::databaseFailuresReadAsSentences_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("because");
    QTest::newRow("disk full") << "full"
                               << "could not be written: the disk is full.";
    QTest::newRow("another program holds it") << "busy"
                                              << "another program is using the database.";
    QTest::newRow("no database") << "notadb"
                                 << "could not be read: the file is not a database.";
    QTest::newRow("the database's own refusal") << "trigger"
                                                << "refused the change: kept by the archive";
    QTest::newRow("a file of another layout") << "notable"
                                              << "could not be read: it has no table named gone";
    QTest::newRow("recovered-message store") << "recycle"
                                             << "the database reported an unexpected error";
    QTest::newRow("recovered-message store made on a full disk")
            << "recyclefull"
            << "could not be written: the disk is full.";
    QTest::newRow("recovered-message store removed while open")
            << "recyclegone"
            << "is no longer there: the file was removed or moved while the program was using it.";
    QTest::newRow("recovered-message store removed, not made anew")
            << "recyclenotmade"
            << "is no longer there: the file was removed or moved while the program was using it.";
    QTest::newRow("a store folder without its file, read-only")
            << "readonlystore"
            << "could not be written: the folder %1 is read-only.";
}

void TestGui::databaseFailuresReadAsSentences()
{
    QFETCH(QString, kind);
    QFETCH(QString, because);
    // Every file lives in a temporary folder that is removed when the test ends.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("sms.db");
    Sqlite3DB db;
    Sqlite3DB other;
    std::unique_ptr<MessageRecycleDb> recycle;
    std::unique_ptr<IOS6MessageDb> store;
    std::unique_ptr<ReadOnlyFolder> readOnly;
    const QString storeFolder = dir.filePath("store");
    const QString smallDisk = dir.filePath("small");
    // Only the recyclefull row puts the recovered-message store on the small disk mounted below;
    // every other row keeps it next to sms.db.
    const QString recyclePath
            = kind == "recyclefull" ? smallDisk + "/recycle.db" : dir.filePath("recycle.db");
    // Unmounts the small disk with a lazy detach however the test ends, QSKIP and failed checks
    // included. It is declared after dir, so it runs before the folder is removed.
    struct Unmount
    {
        QString at;
        ~Unmount()
        {
            if (!at.isEmpty())
                ::umount2(QFile::encodeName(at).constData(), MNT_DETACH);
        }
    } smallMounted;
    if (kind == "recyclefull") {
        // A disk with room for a few pages: a file system of its own in this
        // process's mounts.
        if (::geteuid() != 0)
            QSKIP("a small disk of its own is mounted as root only");
        // The private mount namespace must have been entered, or the row fails before anything is
        // mounted.
        QVERIFY(g_mountNamespace);
        QVERIFY(QDir().mkpath(smallDisk));
        // size=16k gives the tmpfs room for only a few pages, so making the recovered-message
        // store there runs out of space.
        QVERIFY(::mount("tmpfs", QFile::encodeName(smallDisk).constData(), "tmpfs", 0,
                        "size=16k")
                == 0);
        // Recorded only after the mount succeeded, so the guard never unmounts something that was
        // not mounted.
        smallMounted.at = smallDisk;
    }
    if (kind == "readonlystore") {
        // A store folder whose database file is not there, on a read-only
        // disk: making the file's folders fails.
        QVERIFY(g_mountNamespace);
        QVERIFY(QDir().mkpath(storeFolder));
        // error() explains why the folder could not be made read-only.
        readOnly = std::make_unique<ReadOnlyFolder>(storeFolder);
        QVERIFY2(readOnly->isReadOnly(), qPrintable(readOnly->error()));
        store = std::make_unique<IOS6MessageDb>(QDir(storeFolder), QString(), true);
        store->setStoreFolderMustExist(true);
    }
    // A file of 4096 'x' bytes is not a database. Every row except recycle first creates sms.db
    // with a message table for the failing calls below.
    if (kind == "notadb") {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    } else if (kind != "recycle") {
        db.openThrow(path, Sqlite3DB::ReadWriteCreate);
        db.executeThrow(Sqlite3Sql("create table message(ROWID integer primary key, text)"));
    }
    // The failing calls run inside caughtFailure, so the test receives the exception object
    // instead of leaving early.
    const Sqlite3Exception e = caughtFailure([&] {
        if (kind == "full") {
            // A disk with room for a few pages only.
            db.executeThrow(Sqlite3Sql("PRAGMA max_page_count=4"));
            for (int i = 0; i < 20; ++i)
                db.executeThrow(Sqlite3Sql("insert into \"message\"(text) values(?)")
                                        .addBlobParam(QByteArray(2000, 'm')));
        } else if (kind == "busy") {
            // A second connection opens a transaction first, so the first connection's insert
            // finds the database held by another program.
            other.openThrow(path, Sqlite3DB::ReadWrite);
            other.beginTran(true);
            db.executeThrow(Sqlite3Sql("insert into \"message\"(text) values('a')"));
        } else if (kind == "notadb") {
            db.openThrow(path, Sqlite3DB::ReadWrite);
        } else if (kind == "trigger") {
            db.executeThrow(Sqlite3Sql("insert into message(text) values('a')"));
            // The trigger aborts every delete with its own message, and that message must reach
            // the user as the reason.
            db.executeThrow(Sqlite3Sql("create trigger keep before delete on message begin "
                                       "select raise(abort, 'kept by the archive'); end"));
            db.executeThrow(Sqlite3Sql("delete from message"));
        } else if (kind == "notable") {
            // The table 'gone' does not exist, so the query fails and names it.
            db.queryThrow(Sqlite3Sql("select * from gone"));
        } else if (kind == "recyclefull") {
            recycle = std::make_unique<MessageRecycleDb>(recyclePath);
            recycle->ensureOpen();
        } else if (kind == "recyclegone") {
            recycle = std::make_unique<MessageRecycleDb>(recyclePath);
            recycle->ensureOpen();
            // The file is removed while the store is open. The next insert must report the file as
            // gone and must not make a new one.
            QFile::remove(recyclePath);
            recycle->insertRecycledHandle(_MsgHandle(), 0);
        } else if (kind == "recyclenotmade") {
            recycle = std::make_unique<MessageRecycleDb>(recyclePath);
            // With creation turned off, loading from a missing file must fail instead of creating
            // it.
            recycle->setCreateWhenMissing(false);
            recycle->loadRecycledMessages();
        } else if (kind == "readonlystore") {
            store->ensureOpen();
        } else {
            // The plain recycle row: an index on a table that does not exist makes SQLite report
            // an error the program has no specific sentence for.
            recycle = std::make_unique<MessageRecycleDb>(recyclePath);
            recycle->ensureOpen();
            recycle->restoreIndexes({"CREATE INDEX gone ON no_such_table(x)"});
        }
    });
    QVERIFY2(e.code() != -1, "nothing failed");
    QVERIFY2(e.code() != -2, qPrintable(QStringLiteral("not a database failure: ") + e.what()));
    // Ends the second connection's transaction so the file is not left held once the checks run.
    if (other.isOpen())
        other.rollbackTran();
    // The file the sentence must name: the recovered-message store for the recycle rows, the path
    // the store reports for readonlystore, and sms.db otherwise.
    const QString file = kind.startsWith("recycle") ? recyclePath
            : kind == "readonlystore"               ? store->smsDbPath()
                                                    : path;
    // Only the read-only row's clause holds %1; arg fills it with the store folder in native form.
    if (because.contains("%1"))
        because = because.arg(QDir::toNativeSeparators(storeFolder));

    // The whole text goes to the log once the box is made of it.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Database failure \\(code \\d+\\): .+"));
    // Builds the box text; making it logs the full failure once, which is the warning expected
    // above.
    const QString text = boxTextOf(e);
    QTextDocument doc;
    doc.setHtml(text);
    // Rendered the way a rich-text label shows it, so entities and breaks are checked as the user
    // reads them.
    const QString shown = doc.toPlainText();
    QVERIFY2(shown.contains(because), qPrintable(shown));
    // The text must begin with the failing file's native path, so the user knows which database
    // failed.
    QVERIFY2(shown.startsWith("The database " + QDir::toNativeSeparators(file) + " "),
             qPrintable(shown));
    // None of these may appear in any letter case: SQL words, library or class names, the missing
    // table or a '(code' marker.
    for (const char *detail :
         {"insert into", "SQL", "Sqlite3", "MessageRecycleDb", "CREATE", "no_such_table", "(code"})
        QVERIFY2(!shown.contains(QLatin1String(detail), Qt::CaseInsensitive), qPrintable(shown));
    // Nothing is made in the place of a removed file or a folder that
    // cannot be written.
    if (kind.startsWith("recycle") && kind != "recycle")
        QVERIFY(!QFileInfo::exists(recyclePath));
    // Nothing may have been written into the read-only folder.
    if (kind == "readonlystore")
        QVERIFY(QDir(storeFolder).isEmpty());
    // Two of the rows also show their text in a warning box and save a screenshot of it.
    if (kind == "recyclegone" || kind == "readonlystore") {
        ModalAnswerer answerer;
        answerer.act("QMessageBox", [kind](QWidget *box) {
            saveShot(box, "database-failure-" + kind);
            ModalAnswerer::clickButton(box, "btnOk");
        });
        showWarning(text);
    }
}

// Texts a box cannot break in the usual places: a path with a 300-character file name, a
// 600-character word between breaks, and 400 repeated words that must wrap.
void TestGui::noBoxWiderThanTheScreen_data()
{
    QTest::addColumn<QString>("text");
    const QString longPath = "/home/user/" + QString(40, 'x') + "/" + QString(300, 'y') + ".db";
    QTest::newRow("a long path") << boxTextOf(
            std::runtime_error("cannot open " + longPath.toStdString()));
    QTest::newRow("a long word in the program's own text")
            << "Failed:<br/>" + QString(600, 'z') + "<br/>end";
    QTest::newRow("a long line of words") << QString("word ").repeated(400);
}

void TestGui::noBoxWiderThanTheScreen()
{
    QFETCH(QString, text);
    QRect box;
    QRect screen;
    ModalAnswerer answerer;
    answerer.act("QMessageBox", [&](QWidget *w) {
        // frameGeometry includes the window frame, and availableGeometry leaves out the parts of
        // the screen that panels take, so the whole box must fit the usable area of its own
        // screen.
        box = w->frameGeometry();
        screen = w->screen()->availableGeometry();
        ModalAnswerer::clickButton(w, "btnOk");
    });
    showWarning(text);
    QVERIFY(screen.isValid());
    QVERIFY2(box.width() <= screen.width(),
             qPrintable(QString("%1 > %2").arg(box.width()).arg(screen.width())));
    QVERIFY2(box.height() <= screen.height(),
             qPrintable(QString("%1 > %2").arg(box.height()).arg(screen.height())));
}

// Points the service host at a local server, shows an error box, and checks the one POST that
// arrives: its path, form content type, Host header and three fields.
void TestGui::errorReportReachesServer()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QByteArray host = "127.0.0.1:" + QByteArray::number(server.serverPort());
    qputenv("PELICORDE_SERVICE_HOST", host);
    // Clears the host however the test ends, a failed check included, so later tests send nothing.
    auto restore = qScopeGuard([] { qputenv("PELICORDE_SERVICE_HOST", ""); });

    // "~~~" gives "+" in Base64, which a form decoder would read as a blank
    // unless it is percent-encoded; the tags become CR LF or entities.
    const QString message = QStringLiteral("first<BR >second<br/>third <b>~~~</b> a+b & c=d");
    ModalAnswerer answerer;
    // Clicks OK on the error box when it appears.
    answerer.press("QMessageBox", "btnOk");
    showError(message);
    QCOMPARE(answerer.seen().size(), 1);

    HttpRequest req;
    // The request is read only after the box was answered and showError returned, with up to ten
    // seconds for it to arrive.
    QVERIFY(readRequest(server, req, 10000));
    const QList<QByteArray> head = req.head.split('\n');
    QCOMPARE(head.first().trimmed(), QByteArray("POST /err_report.php HTTP/1.1"));
    QVERIFY2(req.head.toLower().contains("content-type: application/x-www-form-urlencoded"),
             req.head);
    QVERIFY2(req.head.contains("Host: " + host), req.head);

    // The body must start with the prod field. The order of the other fields is not checked,
    // because QMap sorts them by name.
    QVERIFY2(req.body.startsWith("prod="), req.body);
    // Every blank in a value must have been encoded.
    QVERIFY(!req.body.contains(' '));
    const auto fields = decodeForm(req.body);
    // keys() comes back sorted, so this means exactly these three field names were sent.
    QCOMPARE(fields.keys(), (QStringList {"err", "prod", "ver"}));
    QCOMPARE(fields.value("prod"), QString("Pelicorde"));
    // The version field is the build's version followed by its build number in parentheses.
    QCOMPARE(fields.value("ver"), QString("%1(%2)").arg(PEL_VERSION).arg(PEL_BUILD_NUMBER));
    // Each '<BR >' or '<br/>' tag, whatever its case or spacing, became CR LF, other tags were
    // escaped as entities, and '+', '&' and '=' came through as typed.
    QCOMPARE(fields.value("err"),
             QString("first\r\nsecond\r\nthird &lt;b&gt;~~~&lt;/b&gt; a+b & c=d"));
}

// With no host there is no URL, and neither sendErrorReport nor an error box contacts the
// listening server. Setting the host gives an http URL on that port.
void TestGui::errorReportNeedsHost()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    qputenv("PELICORDE_SERVICE_HOST", "");
    QVERIFY(serviceUrl("/err_report.php").isEmpty());
    QVERIFY(!sendErrorReport("nobody listens"));

    ModalAnswerer answerer;
    answerer.press("QMessageBox", "btnOk");
    showError("nobody listens");
    // Gives a report sent in the background 300 ms to arrive before checking that none did.
    QTest::qWait(300);
    QVERIFY(!server.hasPendingConnections());

    qputenv("PELICORDE_SERVICE_HOST", "127.0.0.1:" + QByteArray::number(server.serverPort()));
    QCOMPARE(serviceUrl("/x.php").toString(),
             QString("http://127.0.0.1:%1/x.php").arg(server.serverPort()));
    qputenv("PELICORDE_SERVICE_HOST", "");
}

// sendErrorReport called from a thread other than the GUI thread must still send its report and
// return true.
void TestGui::errorReportFromWorker()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    qputenv("PELICORDE_SERVICE_HOST", "127.0.0.1:" + QByteArray::number(server.serverPort()));
    auto restore = qScopeGuard([] { qputenv("PELICORDE_SERVICE_HOST", ""); });
    // Written on the worker and read here only after wait() has returned.
    std::atomic_bool sent {false};
    Worker worker([&] { sent = sendErrorReport("from a job"); });
    worker.start();
    // The worker has ended, so sendErrorReport returned true, before the server has read or
    // answered anything.
    QVERIFY(worker.wait(5000));
    QVERIFY(sent);
    HttpRequest req;
    QVERIFY(readRequest(server, req, 10000));
    QCOMPARE(decodeForm(req.body).value("err"), QString("from a job"));
}

// A WinMovable attached to a window moves it while the left button is held, keeping the pressed
// point under the cursor. Press at (10,10) and move to (30,25): the window moves by (20,15). The
// next move, at (5,10), is local to the moved window, so it shifts a further (-5,0), to start +
// (15,15). After the release a move changes nothing.
void TestGui::dragWithLeftButton()
{
    CountingWidget w;
    // Tracking delivers moves with no button held, so the move after the release also reaches the
    // widget: three moves in all.
    w.setMouseTracking(true);
    WinMovable movable(&w);
    w.setGeometry(200, 200, 100, 80);
    w.show();
    // The window must be shown on screen so that pos() and mapToGlobal give its real place.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QPoint start = w.pos();

    sendMouse(&w, QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton);
    sendMouse(&w, QEvent::MouseMove, QPoint(30, 25), Qt::LeftButton);
    QCOMPARE(w.pos(), start + QPoint(20, 15));
    // The pressed point stays under the cursor: the next move is relative to
    // the window's new place.
    sendMouse(&w, QEvent::MouseMove, QPoint(5, 10), Qt::LeftButton);
    QCOMPARE(w.pos(), start + QPoint(15, 15));
    sendMouse(&w, QEvent::MouseButtonRelease, QPoint(5, 10), Qt::LeftButton);
    sendMouse(&w, QEvent::MouseMove, QPoint(50, 50), Qt::NoButton);
    QCOMPARE(w.pos(), start + QPoint(15, 15));
    // The widget still gets its events.
    QCOMPARE(w.presses, 1);
    QCOMPARE(w.moves, 3);
}

// A right-button drag does nothing. A left press at the exact origin (0,0) does not drag either,
// but a press at (1,0), one pixel away, does: moving to (11,10) shifts the window by (10,10).
void TestGui::dragIgnoresOtherButtonsAndOrigin()
{
    QWidget w;
    WinMovable movable(&w);
    w.setGeometry(200, 200, 100, 80);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QPoint start = w.pos();

    sendMouse(&w, QEvent::MouseButtonPress, QPoint(10, 10), Qt::RightButton);
    sendMouse(&w, QEvent::MouseMove, QPoint(40, 40), Qt::RightButton);
    sendMouse(&w, QEvent::MouseButtonRelease, QPoint(40, 40), Qt::RightButton);
    QCOMPARE(w.pos(), start);

    sendMouse(&w, QEvent::MouseButtonPress, QPoint(0, 0), Qt::LeftButton);
    sendMouse(&w, QEvent::MouseMove, QPoint(40, 40), Qt::LeftButton);
    sendMouse(&w, QEvent::MouseButtonRelease, QPoint(40, 40), Qt::LeftButton);
    QCOMPARE(w.pos(), start);

    sendMouse(&w, QEvent::MouseButtonPress, QPoint(1, 0), Qt::LeftButton);
    sendMouse(&w, QEvent::MouseMove, QPoint(11, 10), Qt::LeftButton);
    QCOMPARE(w.pos(), start + QPoint(10, 10));
}

// Each row posts one update after the form was set to 'Working' at 40, then gives the status, bar
// value and progress text expected. An empty status or text keeps the old one, and -1 keeps the
// bar. A value the bar cannot take, such as 250, leaves it alone but still shows in the text. With
// no text given, the progress label reads 'Progress:<value>%'. Names that look like markup show
// literally.
void TestGui::progressUpdates_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shownStatus");
    QTest::addColumn<int>("shownValue");
    QTest::addColumn<QString>("shownText");
    // Every row starts from status "Working", bar at 40.
    QTest::newRow("keep all") << "" << -1 << ""
                              << "Working" << 40 << "Progress:40%";
    QTest::newRow("out of range") << "Next" << 250 << ""
                                  << "Next" << 40 << "Progress:250%";
    QTest::newRow("counts as text") << "" << 70 << "7 of 10 files"
                                    << "Working" << 70 << "7 of 10 files";
    QTest::newRow("zero") << "Start" << 0 << ""
                          << "Start" << 0 << "Progress:0%";
    // Names of databases and files show as the text they are.
    QTest::newRow("names that look like markup")
            << "Updating local database <b>Tom</b> &amp; Jerry messages..." << 50
            << "Saving <img src=\"x.png\">..."
            << "Updating local database <b>Tom</b> &amp; Jerry messages..." << 50
            << "Saving <img src=\"x.png\">...";
}

void TestGui::progressUpdates()
{
    QFETCH(QString, status);
    QFETCH(int, value);
    QFETCH(QString, text);
    QFETCH(QString, shownStatus);
    QFETCH(int, shownValue);
    QFETCH(QString, shownText);

    ProgressForm form("Title");
    auto *lbStatus = form.findChild<QLabel *>("lbStatus");
    auto *bar = form.findChild<QProgressBar *>("progressBar");
    auto *lbProgress = form.findChild<QLabel *>("lbProgress");
    // The form's widgets are found by object name, and all four must exist.
    QVERIFY(lbStatus && bar && lbProgress && form.findChild<QPushButton *>("btnCancel"));
    // Before any update the status label shows the title, which is also the window title.
    QCOMPARE(lbStatus->text(), QString("Title"));
    QCOMPARE(form.windowTitle(), QString("Title"));
    QCOMPARE(form.objectName(), QString("ProgressForm"));
    QCOMPARE(form.findChild<QPushButton *>("btnCancel")->text(), QString("Cancel"));

    // Sets the starting state every row assumes.
    form.postUpdateProgress("Working", 40, "");
    form.postUpdateProgress(status, value, text);
    // labelShows reads the labels as Qt renders them, so markup-like names must come back as
    // typed.
    QCOMPARE(labelShows(lbStatus), shownStatus);
    QCOMPARE(bar->value(), shownValue);
    QCOMPARE(labelShows(lbProgress), shownText);
}

void TestGui::progressPacing()
{
    // A long interval: only the first step, a moving percentage and the
    // last step make a report.
    ProgressPacer slow(3600 * 1000);
    QList<int> posted;
    for (int step = 1; step <= 1000; ++step) {
        // Integer division rounds down: steps 1 to 9 give 0, step 10 gives 1, and step 1000 gives
        // 100.
        const int percent = step * 100 / 1000;
        // With the hour-long interval a step is reported only on the first call, when the
        // percentage changed, or when it is the last step.
        if (slow.due(percent, step == 1000))
            posted << step;
    }
    QCOMPARE(posted.size(), 101); // 0% at step 1, then each of 1..100
    QCOMPARE(posted.first(), 1);
    QCOMPARE(posted.last(), 1000);
    // The last step is reported even when nothing else moved.
    ProgressPacer none(3600 * 1000);
    // The first call reports, a repeat of -1 does not, and a last step does.
    QVERIFY(none.due(-1, false));
    QVERIFY(!none.due(-1, false));
    QVERIFY(none.due(-1, true));
    // Without a percentage, the count is reported once the interval passed.
    ProgressPacer fast(20);
    QVERIFY(fast.due(-1, false));
    QVERIFY(!fast.due(-1, false));
    // 40 ms is twice the 20 ms interval, so the next count is due.
    QTest::qWait(40);
    QVERIFY(fast.due(-1, false));
}

// Updates posted from a worker thread must reach the widgets on the GUI thread, in order, and
// postSucceed must end the dialog accepted. The worker posts at 10, 50 and 90, sleeping 20 ms
// between posts. Its final update keeps the status and the bar and sets only the progress text.
void TestGui::progressFromWorker()
{
    ProgressForm form("Copying");
    QThread *guiThread = QThread::currentThread();
    QList<int> barSeen;
    QSignalSpy finished(&form, &QDialog::finished);
    auto *bar = form.findChild<QProgressBar *>("progressBar");
    connect(bar, &QProgressBar::valueChanged, this, [&](int v) {
        // A failing QCOMPARE here returns only from the lambda, but QtTest still records the
        // failure for this test.
        QCOMPARE(QThread::currentThread(), guiThread);
        barSeen << v;
    });

    Worker worker([&] {
        for (int v = 10; v <= 90; v += 40) {
            form.postUpdateProgress(QStringLiteral("Step %1").arg(v), v, {});
            QThread::msleep(20);
        }
        form.postUpdateProgress({}, -1, QStringLiteral("almost"));
        form.postSucceed({});
    });
    // runJob returns true because the job ended with postSucceed.
    QVERIFY(form.runJob(&worker));
    QVERIFY(!form.failed);
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(barSeen, (QList<int> {10, 50, 90}));
    QCOMPARE(form.findChild<QLabel *>("lbStatus")->text(), QString("Step 90"));
    QCOMPARE(form.findChild<QLabel *>("lbProgress")->text(), QString("almost"));
    // The dialog finished exactly once.
    QCOMPARE(finished.size(), 1);
}

// A message passed to postSucceed is shown in an Information box once the job ends.
void TestGui::succeedWithText()
{
    ModalAnswerer answerer;
    answerer.press("QMessageBox", "btnOk");
    ProgressForm form("Export");
    Worker worker([&] { form.postSucceed(QStringLiteral("Exported 3 messages.")); });
    QVERIFY(form.runJob(&worker));
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().icon, int(QMessageBox::Information));
    QCOMPARE(answerer.seen().first().text, QString("Exported 3 messages."));
}

// postErrorOccurred shows a Critical box with the message and sets failed, which the worker polls.
// runJob then returns false with the dialog rejected, and a postSucceed after that shows nothing.
void TestGui::errorEndsAsFailed()
{
    ModalAnswerer answerer;
    answerer.press("QMessageBox", "btnOk");
    ProgressForm form("Export");
    std::atomic_bool sawFailed {false};
    Worker worker([&] {
        form.postErrorOccurred(QStringLiteral("disk full"));
        // The worker learns of the failure through the flag.
        QDeadlineTimer deadline(10000);
        while (!form.failed && !deadline.hasExpired())
            QThread::msleep(5);
        sawFailed = bool(form.failed);
        form.postSucceed({}); // too late: no effect
    });
    QVERIFY(!form.runJob(&worker));
    QVERIFY(form.failed);
    QVERIFY(sawFailed);
    QCOMPARE(form.result(), int(QDialog::Rejected));
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().icon, int(QMessageBox::Critical));
    QVERIFY(answerer.seen().first().text.contains("disk full"));
    // Gives the late postSucceed time to be delivered before the boxes are counted again.
    QTest::qWait(50);
    QCOMPARE(answerer.seen().size(), 1); // no box for the late report
}

// Clicking Cancel sets failed, which the worker polls in order to stop early, and runJob returns
// false. The form's userCacel signal must fire while the dialog has not yet ended.
void TestGui::cancelStopsWorker()
{
    ModalAnswerer answerer;
    ProgressForm form("Backup");
    bool endedAtSignal = true;
    connect(&form, &ProgressForm::userCacel, this, [&] { endedAtSignal = form.hasEnded(); });
    std::atomic_bool started {false};
    std::atomic_int steps {0};
    Worker worker([&] {
        started = true;
        // 5000 steps of 2 ms is a ceiling of about ten seconds; stopping short of it shows the
        // cancel was seen.
        while (!form.failed && steps < 5000) {
            form.postUpdateProgress({}, steps % 100, {});
            ++steps;
            QThread::msleep(2);
        }
        // Cancelled: stop without a final report.
    });
    answerer.act("ProgressForm", [&](QWidget *w) {
        // Waits until the worker is running, so the click lands on a job in progress.
        QTRY_VERIFY(started);
        QVERIFY(ModalAnswerer::clickButton(w, "btnCancel"));
    });
    QVERIFY(!form.runJob(&worker));
    QVERIFY(form.failed);
    QVERIFY(!endedAtSignal);
    QVERIFY(steps < 5000);
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(answerer.seen().size(), 1); // no box after a cancel
}

// Escape, Return, Enter and a close request must all leave the running dialog open. Only the
// Cancel button then ends it and lets the worker stop.
void TestGui::keysAndCloseDoNotEnd()
{
    ModalAnswerer answerer;
    ProgressForm form("Busy");
    bool stillOpen = false;
    answerer.act("ProgressForm", [&](QWidget *w) {
        QTest::keyClick(w, Qt::Key_Escape);
        QTest::keyClick(w, Qt::Key_Return);
        QTest::keyClick(w, Qt::Key_Enter);
        w->close();
        stillOpen = w->isVisible() && !form.hasEnded();
        ModalAnswerer::clickButton(w, "btnCancel");
    });
    Worker worker([&] {
        while (!form.failed)
            QThread::msleep(5);
    });
    QVERIFY(!form.runJob(&worker));
    QVERIFY(stillOpen);
}

// watchWorker lets the dialog end when its worker ends, even if the worker finished before exec
// started. A queued success makes exec return Accepted; a worker that ended without a report makes
// it return Rejected with failed set.
void TestGui::reportBeforeExec()
{
    // Delivered in exec's own loop.
    {
        ProgressForm form("Quick");
        Worker worker([&] { form.postSucceed({}); });
        form.watchWorker(&worker);
        worker.start();
        QVERIFY(worker.wait(10000));
        QCOMPARE(form.exec(), int(QDialog::Accepted));
        QVERIFY(!form.failed);
    }
    // Delivered before exec ran at all: exec still ends at once.
    for (bool report : {true, false}) {
        ModalAnswerer answerer;
        // A five-second limit reports an exec that never returns as a stuck window.
        answerer.setStuckTimeout(5000);
        ProgressForm form("Quick");
        Worker worker([&] {
            if (report)
                form.postSucceed({});
        });
        form.watchWorker(&worker);
        worker.start();
        QVERIFY(worker.wait(10000));
        // Delivers what the finished worker left queued before exec is called; the dialog must
        // already have ended.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QVERIFY(form.hasEnded());
        QCOMPARE(form.exec(), report ? int(QDialog::Accepted) : int(QDialog::Rejected));
        QCOMPARE(bool(form.failed), !report);
        QVERIFY(answerer.stuck().isEmpty());
    }
}

void TestGui::tipsWaitAnswered()
{
    ModalAnswerer answerer;
    // Clicks OK on the tip's box when it appears.
    answerer.press("QMessageBox", "btnOk");
    ProgressForm form("Transfer");
    std::atomic_bool read {false};
    std::atomic_bool waitedForBox {false};
    Worker worker([&] {
        // waitTips, called on the worker, shows the tip in a box and blocks until it is answered,
        // then returns true. waiting must be false again by the time it returns.
        read = form.waitTips(QStringLiteral("Tap YES on the phone."));
        waitedForBox = !form.waiting;
        form.postSucceed({});
    });
    QVERIFY(form.runJob(&worker));
    QVERIFY(read);
    QVERIFY(waitedForBox);
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().first().text, QString("Tap YES on the phone."));
}

void TestGui::tipsWaitAfterEnd()
{
    // The user cancels; the action then waits for the worker, so the tip can
    // never be shown. The worker must not wait for it.
    ModalAnswerer answerer;
    answerer.setStuckTimeout(5000);
    // Cancel is pressed as soon as the dialog appears.
    answerer.press("ProgressForm", "btnCancel");
    ProgressForm form("Transfer");
    std::atomic_int read {-1};
    Worker worker([&] {
        while (!form.failed)
            QThread::msleep(5);
        // On an ended dialog waitTips must return false at once, without showing anything.
        read = form.waitTips(QStringLiteral("Tap YES on the phone.")) ? 1 : 0;
    });
    form.watchWorker(&worker);
    worker.start();
    // exec ends Rejected because of the cancel, while the worker may still be running.
    QCOMPARE(form.exec(), int(QDialog::Rejected));
    QVERIFY2(worker.wait(5000), "the worker still waits for a tip nobody will show");
    QCOMPARE(int(read), 0);
    // The tip posted to the ended dialog shows nothing later either.
    QTest::qWait(50);
    QCOMPARE(answerer.seen().size(), 1);
    QVERIFY(answerer.stuck().isEmpty());
}

void TestGui::silentWorkerEndsDialog()
{
    // Run through runJob, and by hand as an action would without telling the
    // dialog about its worker (which then posted progress before it ended).
    for (bool byHand : {false, true}) {
        ModalAnswerer answerer;
        answerer.setStuckTimeout(5000);
        ProgressForm form("Convert");
        // With Cancel disabled the user cannot end the dialog, so only the worker's end can.
        form.setCancelEnabled(false);
        Worker worker([&] {
            if (byHand)
                form.postUpdateProgress({}, 30, {});
            QThread::msleep(50);
        });
        QElapsedTimer t;
        t.start();
        if (byHand) {
            worker.start();
            // Run by hand, exec must still end Rejected once the silent worker stops.
            QCOMPARE(form.exec(), int(QDialog::Rejected));
            QVERIFY(worker.wait(5000));
        } else {
            QVERIFY(!form.runJob(&worker));
        }
        QVERIFY(form.failed);
        QVERIFY2(answerer.stuck().isEmpty(), "nothing ended the dialog");
        // Well under the 5000 ms stuck limit, so the dialog ended because the worker did, not
        // because of a timeout.
        QVERIFY(t.elapsed() < 4000);
    }
}

// With Cancel disabled, clicking it is refused (clickButton returns false) and the job still ends
// in success.
void TestGui::disabledCancelWaitsForReport()
{
    ModalAnswerer answerer;
    ProgressForm form("Convert");
    form.setCancelEnabled(false);
    std::atomic_bool pressed {false};
    answerer.act("ProgressForm", [&](QWidget *w) {
        QVERIFY(!ModalAnswerer::clickButton(w, "btnCancel"));
        pressed = true;
    });
    Worker worker([&] {
        // The worker reports only after the click was tried, so the refused click is checked while
        // the job is still running.
        while (!pressed)
            QThread::msleep(5);
        form.postUpdateProgress({}, 100, {});
        form.postSucceed({});
    });
    QVERIFY(form.runJob(&worker));
    QVERIFY(!form.failed);
}

void TestGui::commitHandshake_data()
{
    QTest::addColumn<bool>("cancelFirst");
    QTest::newRow("Cancel just before the point of no return") << true;
    QTest::newRow("Cancel just after it") << false;
}

void TestGui::commitHandshake()
{
    // The worker and the user meet at the job's point of no return: the
    // one that comes first decides, and the outcome is what the job did.
    QFETCH(bool, cancelFirst);
    ModalAnswerer answerer;
    answerer.setStuckTimeout(5000);
    ProgressForm form("Deleting");
    auto *button = form.findChild<QPushButton *>("btnCancel");
    // Calls the form's cancel slot on the GUI thread and waits for it, so the cancel has taken
    // effect before the worker goes on. Called from the GUI thread itself this would deadlock.
    auto press
            = [&form] { QMetaObject::invokeMethod(&form, "cancel", Qt::BlockingQueuedConnection); };
    std::atomic_int handshake {-1};
    std::atomic_bool committed {false};
    QString buttonAfter;
    bool enabledAfter = true;
    Worker worker([&] {
        if (cancelFirst)
            press();
        // beginCommit returns false when a cancel came first, and true once the job has passed the
        // point of no return.
        handshake = form.beginCommit() ? 1 : 0;
        if (!handshake)
            return; // stops as on any Cancel, reporting nothing
        // The press lands after the point of no return (the button may
        // still look enabled: the dialog itself refuses it).
        press();
        // Reads the button's state on the GUI thread after the late press.
        QMetaObject::invokeMethod(
                &form,
                [&] {
                    buttonAfter = button->text();
                    enabledAfter = button->isEnabled();
                },
                Qt::BlockingQueuedConnection);
        committed = true;
        form.postSucceed({});
    });
    const bool ok = form.runJob(&worker);
    // If the cancel came first, there is no commit, runJob returns false and failed is set.
    // Otherwise the job commits and succeeds; cancelPressed still records the press, but
    // cancelRequested stays false.
    QCOMPARE(handshake.load(), cancelFirst ? 0 : 1);
    QCOMPARE(ok, !cancelFirst);
    QCOMPARE(bool(committed), !cancelFirst);
    QCOMPARE(bool(form.failed), cancelFirst);
    QCOMPARE(form.cancelPressed(), cancelFirst);
    if (!cancelFirst) {
        QVERIFY(!form.cancelRequested());
        // After the commit the button reads 'Finishing…' and is disabled.
        QCOMPARE(buttonAfter, QString("Finishing…"));
        QVERIFY(!enabledAfter);
        // Asking again stays true.
        QVERIFY(form.beginCommit());
    }
    QVERIFY(answerer.stuck().isEmpty());
    QVERIFY(answerer.seen().isEmpty()); // no box
}

void TestGui::lateSuccessCounts()
{
    // A job that passed its last check before the Cancel did its work: its
    // success is reported as success, and the chain after it may still ask
    // whether the user wanted to stop.
    ModalAnswerer answerer;
    answerer.press("QMessageBox", "btnOk");
    answerer.setStuckTimeout(5000);
    ProgressForm form("Restoring");
    std::atomic_bool sawCancel {false};
    Worker worker([&] {
        QMetaObject::invokeMethod(&form, "cancel", Qt::BlockingQueuedConnection);
        // The cancel sets failed at once, as the worker sees here.
        sawCancel = bool(form.failed);
        // A success posted after the cancel still counts: failed is cleared and runJob returns
        // true, while cancelPressed stays true for later steps to check.
        form.postSucceed(QStringLiteral("Restored."));
    });
    QVERIFY(form.runJob(&worker));
    QVERIFY(sawCancel);
    QVERIFY(!form.failed);
    QVERIFY(form.cancelPressed());
    QCOMPARE(form.result(), int(QDialog::Accepted));
    QCOMPARE(answerer.seen().size(), 1);
    QCOMPARE(answerer.seen().last().text, QString("Restored."));
}

void TestGui::cancelKeepsDialogPainting()
{
    // After Cancel the worker takes a while to wind down: the dialog stays
    // open, says so, and its thread keeps running (painting, timers) rather
    // than blocking on the worker.
    ModalAnswerer answerer;
    answerer.setStuckTimeout(10000);
    ProgressForm form("Copying");
    auto *lbProgress = form.findChild<QLabel *>("lbProgress");
    std::atomic_bool windingDown {false};
    std::atomic_bool started {false};
    int ticksWhileWindingDown = 0;
    bool openWhileWindingDown = false;
    QString shownText;
    QTimer ticker;
    // Fires every 10 ms on the GUI thread but counts only while the worker winds down. At least
    // three ticks during the 400 ms pause show that the thread was not blocked.
    ticker.setInterval(10);
    connect(&ticker, &QTimer::timeout, this, [&] {
        if (!windingDown)
            return;
        ++ticksWhileWindingDown;
        openWhileWindingDown = form.isVisible() && !form.hasEnded();
        shownText = lbProgress->text();
    });
    ticker.start();
    answerer.act("ProgressForm", [&](QWidget *w) {
        QTRY_VERIFY(started);
        QVERIFY(ModalAnswerer::clickButton(w, "btnCancel"));
    });
    Worker worker([&] {
        started = true;
        while (!form.failed)
            QThread::msleep(2);
        windingDown = true;
        // Undoing what it wrote; its progress reports no longer show.
        form.postUpdateProgress({}, 50, QStringLiteral("undoing"));
        QThread::msleep(400);
        windingDown = false;
    });
    QVERIFY(!form.runJob(&worker));
    QVERIFY(form.failed);
    QVERIFY2(ticksWhileWindingDown >= 3, qPrintable(QString::number(ticksWhileWindingDown)));
    QVERIFY(openWhileWindingDown);
    // The 'undoing' update did not replace 'Cancelling…'.
    QCOMPARE(shownText, QString("Cancelling…"));
    QVERIFY(answerer.stuck().isEmpty());
}

// The program's end asked for: a box or dialog is not shown after it and is
// closed when it comes while open, answering what starts nothing.
void TestGui::quitRequestAnswersAsCancel_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<bool>("whileOpen"); // else asked for before
    QTest::addColumn<int>("result");
    // Each kind of window and the answer a quit request must give it: Ok for an Ok-only box, 0 for
    // a question, Cancel where the box has one, No for Yes/No, and Rejected for a dialog. Each
    // kind gets one row with the request made before the window and one with it made while the
    // window is open.
    const struct
    {
        const char *what;
        int result;
    } kinds[] = {
            {"info", int(QMessageBox::Ok)},
            {"question", 0},
            {"ok cancel", int(QMessageBox::Cancel)},
            {"yes no cancel", int(QMessageBox::Cancel)},
            {"yes no", int(QMessageBox::No)},
            {"dialog", int(QDialog::Rejected)},
    };
    for (const auto &k : kinds)
        for (bool open : {false, true})
            QTest::addRow("%s, %s", k.what, open ? "while open" : "before")
                    << QString::fromLatin1(k.what) << open << k.result;
}

void TestGui::quitRequestAnswersAsCancel()
{
    QFETCH(QString, what);
    QFETCH(bool, whileOpen);
    QFETCH(int, result);
    // Clears the request however the test ends, so later tests can show windows again.
    const auto forget = qScopeGuard([] { forgetQuitRequestForTesting(); });
    ModalAnswerer answerer;
    // While open, the handler requests the quit from inside the shown window; otherwise the
    // request is made before the helper runs.
    if (whileOpen)
        answerer.act(what == "dialog" ? "QDialog" : "QMessageBox", [](QWidget *) { requestQuit(); });
    else
        requestQuit();

    int got = -1;
    if (what == "info") {
        got = showMessageBox(QMessageBox::Information, "told", QMessageBox::Ok);
    } else if (what == "question") {
        got = askQuestion("go on?") ? 1 : 0;
    } else if (what == "ok cancel") {
        got = showMessageBox(QMessageBox::Warning, "go on?", QMessageBox::Ok | QMessageBox::Cancel);
    } else if (what == "yes no cancel") {
        got = showMessageBox(QMessageBox::Question, "go on?",
                             QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    } else if (what == "yes no") {
        got = showMessageBox(QMessageBox::Question, "go on?", QMessageBox::Yes | QMessageBox::No);
    } else {
        // runDialog must return Rejected and leave the dialog hidden.
        QDialog dialog;
        dialog.setObjectName("plain");
        got = runDialog(dialog);
        QVERIFY(!dialog.isVisible());
    }
    QCOMPARE(got, result);
    QVERIFY(quitRequested());
    // Closed by the request, not by the answerer's time limit; never shown
    // when asked for before.
    QVERIFY2(answerer.stuck().isEmpty(), qPrintable(answerer.stuck().join('\n')));
    // A window counts as seen only when it was actually shown.
    QCOMPARE(answerer.seen().size(), whileOpen ? 1 : 0);
}

// A job asked for after the request is not started, and counts as
// cancelled, never as done.
void TestGui::quitRequestStartsNoJob()
{
    const auto forget = qScopeGuard([] { forgetQuitRequestForTesting(); });
    requestQuit();
    ModalAnswerer answerer;
    ProgressForm form("Backup");
    std::atomic_bool ran {false};
    Worker worker([&] {
        ran = true;
        form.postSucceed({});
    });
    QVERIFY(!form.runJob(&worker));
    QVERIFY(!ran);
    // Neither running nor finished: the thread was never started.
    QVERIFY(!worker.isRunning() && !worker.isFinished());
    QVERIFY(form.notStarted());
    QVERIFY(form.cancelPressed());
    QVERIFY(form.failed);
    QVERIFY(form.hasEnded());
    QCOMPARE(answerer.seen().size(), 0);
}

// Creates the QApplication that widget tests need and runs every slot. The moc include below
// supplies TestGui's meta-object, because the class is declared in this .cpp file.
QTEST_MAIN(TestGui)
#include "tst_gui.moc"
