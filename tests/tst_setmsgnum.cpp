/*
 * Tests the dialog that assigns a phone number or address to salvaged messages and writes it into
 * recycle.db through MessageRecycleDb. For each test, init builds a fresh store holding two
 * salvaged handles and two stored messages, keeps a third message that is never stored, and
 * prepares a set of given handles. cleanup deletes the store and restores the commit patience.
 * Modal tests queue answers on a ModalAnswerer in the order the dialog opens windows, then call
 * exec(). Other connections, a trigger, a read-only folder and a file size limit make the write
 * wait, fail or be cancelled, and those tests check that recycle.db keeps no number and that no
 * transaction is left open.
 */
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTranslator>
#include <QtTest>

#include "recovery/setmsgnumdialog.h"
#include "store/messagerecycledb.h"
#include "store/progressform.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/readonlyfolder.h"
#include "tests/support/screenshot.h"
#include "tests/support/testenv.h"

namespace {

// Read-only folders need a mount namespace of the process's own when it
// runs as root; made while the process has one thread.
const bool g_mountNamespace = enterPrivateMountNamespace();

// Runs the answer from the event loop instead of inside the answerer's timer
// slot: an answer that opens another box runs a nested loop, and the
// answerer's timer does not fire again while its own slot runs.
std::function<void(QWidget *)> later(std::function<void(QWidget *)> fn)
{
    return [fn](QWidget *w) { QTimer::singleShot(0, w, [fn, w] { fn(w); }); };
}

// The service defaults to SMS. Passing an empty service gives a handle that is listed with no " -
// service" suffix.
_MsgHandle handle(qint64 rowid, const QString &id, const QString &name = {},
                  const QString &service = "SMS")
{
    _MsgHandle h;
    h.ROWID = rowid;
    h.id = id;
    h.contactName = name;
    h.service = service;
    return h;
}

// Builds a received message, with is_from_me set to 0.
_MsgMessage message(const QString &guid, qint32 date, const QString &text)
{
    _MsgMessage m;
    m.guid = guid;
    m.date = date;
    m.text = text;
    m.is_from_me = 0;
    return m;
}

// Returns the texts of the list's rows in order, as the filter leaves them.
QStringList rows(QListWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// The chat identifier and handle of every stored message, by text.
QMap<QString, QString> storedNumbers(MessageRecycleDb &db)
{
    // Keyed by text, so every stored message needs a distinct text. A message with no number shows
    // as "|".
    QMap<QString, QString> out;
    for (const _MsgRecycleMessage &m : db.loadRecycledMessages())
        out.insert(m.text, m.chat_identifier + "|" + m.handleAddress);
    return out;
}

// The progress dialog of the number's job, when it is the modal widget.
ProgressForm *progressShown()
{
    // Returns null when the active modal widget is anything other than a progress form, and the
    // tests then fail on that null.
    return qobject_cast<ProgressForm *>(ModalAnswerer::activeModal());
}

// What the message boxes showed, in order.
QStringList boxesShown(const ModalAnswerer &answerer)
{
    // Only message boxes count; the dialog's own entries in the seen list are skipped.
    QStringList out;
    for (const ModalAnswerer::Seen &s : answerer.seen())
        if (s.className == "QMessageBox")
            out << s.shown;
    return out;
}

void pressOk(QWidget *w)
{
    // Presses the standard Ok of the dialog's button box, the way a user confirms the number.
    w->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Ok)->click();
}

} // namespace

// Each slot is one test, and init and cleanup run around each of them, so every test starts from a
// new recycle.db.
class TestSetMsgNum : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void listsSalvagedFirstThenGivenHandles();
    void filterAndPick();
    void refusesBlankNumbersAndNo();
    void storesTheTrimmedNumberAndSkipsUnknownMessages();
    void failedWriteRollsBackEverything();
    void messagesRemovedMeanwhileAreNamed_data();
    void messagesRemovedMeanwhileAreNamed();
    void aReaderIsWaitedOutWithTheWindowAnswering_data();
    void aReaderIsWaitedOutWithTheWindowAnswering();
    void cancelWhileAReaderHoldsTheDatabase();
    void anOtherProgramThatKeepsTheDatabaseIsToldInWords_data();
    void anOtherProgramThatKeepsTheDatabaseIsToldInWords();
    void unwritableStoreKeepsEverything_data();
    void unwritableStoreKeepsEverything();
    void worksWithoutAnyHandles();
    void unreadableRecycleDbListsGivenHandles();

private:
    TestEnv m_env;
    QTranslator m_translator;
    // Created in init and deleted in cleanup.
    MessageRecycleDb *m_db = nullptr;
    // The message list given to the dialog; it points into m_store.
    MsgMessageList m_messages;
    // Points into m_handleStore and is rebuilt in init after that store is filled.
    QList<_MsgHandle *> m_handles;
    // Owns the messages that m_messages points to, so it must not be reassigned or grown while a
    // dialog holds those pointers.
    QList<_MsgMessage> m_store;
    QList<_MsgHandle> m_handleStore;
};

void TestSetMsgNum::initTestCase()
{
    QVERIFY(m_translator.load(":/en.qm"));
    QCoreApplication::installTranslator(&m_translator);
}

void TestSetMsgNum::init()
{
    // A random folder name keeps each test's recycle.db apart from the others in the same run.
    const QString dir = m_env.makeDir(QString("store%1").arg(QRandomGenerator::global()->generate()));
    m_db = new MessageRecycleDb(dir + "/recycle.db");
    // These are the two salvaged handles that the list shows first, in red.
    m_db->insertRecycledHandle(handle(0, "+15551230000"), 7);
    m_db->insertRecycledHandle(handle(0, "+14441230000", {}, "iMessage"), 8);
    // The third message is never inserted, so recycle.db does not hold it.
    m_store = {message("11111111-2222-3333-4444-555555555555", 1000, "first"),
               message("11111111-2222-3333-4444-666666666666", 2000, "second"),
               message("11111111-2222-3333-4444-777777777777", 3000, "never stored")};
    m_db->insertRecycledMessage(m_store[0], {}, {}, 1);
    m_db->insertRecycledMessage(m_store[1], {}, {}, 2);
    // The messages as the dialog is given them: those recycle.db holds.
    m_messages = {&m_store[0], &m_store[1]};
    // The handle with id "unknown" is not listed, and the last handle has no service.
    m_handleStore = {handle(3, "anna@example.com", "Anna Lee", "iMessage"),
                     handle(2, "+15550001111", "Bob"),
                     handle(-kUnknownChatBase, "unknown"),
                     handle(-kUnknownChatBase + 1, "+15559990000", {}, {})};
    // Cleared before refilling, because the previous test's pointers point into the handle store
    // that was just replaced.
    m_handles.clear();
    for (_MsgHandle &h : m_handleStore)
        m_handles << &h;
}

void TestSetMsgNum::cleanup()
{
    // Restores the patience that one test lowers, so the lower value does not carry over into the
    // next test.
    Sqlite3DB::setCommitPatienceMs(60000);
    // Deleting the store closes its connection before the next init opens a new one.
    delete m_db;
    m_db = nullptr;
}

void TestSetMsgNum::listsSalvagedFirstThenGivenHandles()
{
    SetMsgNumDialog dlg(m_messages, m_handles, m_db);
    QVERIFY(dlg.windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(dlg.size(), QSize(434, 290));
    QCOMPARE(dlg.findChild<QLabel *>("lbTitle")->text(), QString("Set Contact Info for Message"));
    // Five rows: the two salvaged handles, then three of the four given handles, because the one
    // with id "unknown" is left out.
    QCOMPARE(rows(dlg.findChild<QListWidget *>("ltHandle")),
             QStringList({"+14441230000 - iMessage", "+15551230000 - SMS",
                          "Bob (+15550001111) - SMS", "+15559990000",
                          "Anna Lee (anna@example.com) - iMessage"}));
    // Salvaged rows are red, while given handles keep the default color.
    QCOMPARE(dlg.findChild<QListWidget *>("ltHandle")->item(0)->foreground().color(), QColor(255, 0, 0));
    QCOMPARE(dlg.findChild<QListWidget *>("ltHandle")->item(1)->foreground().color(), QColor(255, 0, 0));
    QVERIFY(dlg.findChild<QListWidget *>("ltHandle")->item(2)->foreground().color() != QColor(255, 0, 0));
    // Each row carries its handle and a checked flag as user data.
    const HandleItem item = dlg.findChild<QListWidget *>("ltHandle")->item(2)->data(Qt::UserRole).value<HandleItem>();
    QCOMPARE(item.handle.id, QString("+15550001111"));
    QVERIFY(!item.checked);
}

void TestSetMsgNum::filterAndPick()
{
    SetMsgNumDialog dlg(m_messages, m_handles, m_db);
    dlg.findChild<QLineEdit *>("txtNumber")->setText("aNNa");
    // The filter ignores case and matches the contact name as well as the id.
    QCOMPARE(rows(dlg.findChild<QListWidget *>("ltHandle")), QStringList({"Anna Lee (anna@example.com) - iMessage"}));
    dlg.findChild<QLineEdit *>("txtNumber")->setText("555");
    // "555" matches three rows: one salvaged handle and two given ones.
    QCOMPARE(dlg.findChild<QListWidget *>("ltHandle")->count(), 3);
    dlg.findChild<QLineEdit *>("txtNumber")->setText("");
    QCOMPARE(dlg.findChild<QListWidget *>("ltHandle")->count(), 5);
    // Picking a row puts its id in the field and narrows the list to it.
    dlg.findChild<QListWidget *>("ltHandle")->setCurrentRow(2);
    // Row 2 is the first given handle, coming after the two salvaged ones.
    QCOMPARE(dlg.findChild<QLineEdit *>("txtNumber")->text(), QString("+15550001111"));
    QCOMPARE(rows(dlg.findChild<QListWidget *>("ltHandle")), QStringList({"Bob (+15550001111) - SMS"}));
}

void TestSetMsgNum::refusesBlankNumbersAndNo()
{
    ModalAnswerer answerer;
    answerer.act("SetMsgNumDialog", later([](QWidget *w) {
        // Blanks and a tab count as no number: a warning box appears and the dialog stays open.
        w->findChild<QLineEdit *>("txtNumber")->setText("  \t ");
        pressOk(w);
    }));
    answerer.press("QMessageBox", "btnOk");
    answerer.act("SetMsgNumDialog", later([](QWidget *w) {
        // Markup in the number appears in the question as typed, not rendered.
        w->findChild<QLineEdit *>("txtNumber")->setText("+1 555 <b>000</b> &amp;");
        pressOk(w);
    }));
    // Answering No to the question leaves the dialog open and writes nothing.
    answerer.press("QMessageBox", "btnNo");
    // Escape closes the dialog as rejected.
    answerer.act("SetMsgNumDialog", later([](QWidget *w) { QTest::keyClick(w, Qt::Key_Escape); }));
    SetMsgNumDialog dlg(m_messages, m_handles, m_db);
    QCOMPARE(dlg.exec(), int(QDialog::Rejected));
    QCOMPARE(answerer.seen().at(1).text, QString("Phone number is required."));
    // The number reads as typed.
    QCOMPARE(answerer.seen().at(3).shown,
             QString("Confirm to set phone number as +1 555 <b>000</b> &amp; for the message?"));
    // Both messages keep an empty chat identifier and an empty handle.
    QCOMPARE(storedNumbers(*m_db), (QMap<QString, QString>{{"first", "|"}, {"second", "|"}}));
    QVERIFY(answerer.stuck().isEmpty());
}

void TestSetMsgNum::storesTheTrimmedNumberAndSkipsUnknownMessages()
{
    ModalAnswerer answerer;
    answerer.act("SetMsgNumDialog", later([](QWidget *w) {
        // The number is stored with its outer blanks trimmed, while inner spaces and signs are
        // kept.
        w->findChild<QLineEdit *>("txtNumber")->setText("  (555) 010-9999 ");
        saveShot(w, "setmsgnumdialog");
        pressOk(w);
    }));
    answerer.press("QMessageBox", "btnYes");
    // The report names the message that was not there to take the number.
    answerer.press("QMessageBox", "btnOk");
    // The third message is given to the dialog but is not in recycle.db, so only 2 of the 3 take
    // the number.
    m_messages << &m_store[2];
    SetMsgNumDialog dlg(m_messages, m_handles, m_db);
    QCOMPARE(dlg.exec(), int(QDialog::Accepted));
    // The trimmed number goes into both the chat identifier and the handle address.
    QCOMPARE(storedNumbers(*m_db),
             (QMap<QString, QString>{{"first", "(555) 010-9999|(555) 010-9999"},
                                     {"second", "(555) 010-9999|(555) 010-9999"}}));
    const QStringList boxes = boxesShown(answerer);
    QCOMPARE(boxes.size(), 2);
    QVERIFY2(boxes.at(1).startsWith("The number was assigned to 2 of the 3 "),
             qPrintable(boxes.at(1)));
    // No transaction is left open after a successful write.
    QVERIFY(!m_db->inTransaction());
    // The records in memory are left as they were.
    QCOMPARE(m_store[0].text, QString("first"));
    QVERIFY(answerer.stuck().isEmpty());
}

void TestSetMsgNum::failedWriteRollsBackEverything()
{
    // The second message's update fails after the first one was written.
    m_db->ensureOpen();
    // The trigger aborts only the update of the second message, so the test passes only if the
    // already written first update is undone.
    m_db->executeThrow("CREATE TRIGGER refuse BEFORE UPDATE ON message WHEN old.text='second' "
                       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    ModalAnswerer answerer;
    answerer.act("SetMsgNumDialog", later([](QWidget *w) {
        w->findChild<QLineEdit *>("txtNumber")->setText("+15557654321");
        pressOk(w);
    }));
    answerer.press("QMessageBox", "btnYes");
    answerer.act("SetMsgNumDialog", later([&](QWidget *w) {
        // Still open, with the text as typed; the user gives up.
        QCOMPARE(w->findChild<QLineEdit *>("txtNumber")->text(), QString("+15557654321"));
        w->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
    }));
    // Any box that is not queued, such as the error box, is answered with OK.
    answerer.setDefaultBoxAnswer("btnOk");
    SetMsgNumDialog dlg(m_messages, m_handles, m_db);
    QCOMPARE(dlg.exec(), int(QDialog::Rejected));
    // The error box carries the message raised by the trigger.
    const auto error = std::find_if(answerer.seen().begin(), answerer.seen().end(),
                                    [](const auto &s) { return s.text.contains("refused by the test"); });
    QVERIFY(error != answerer.seen().end());
    // The first message's update was rolled back along with the failed one.
    QCOMPARE(storedNumbers(*m_db), (QMap<QString, QString>{{"first", "|"}, {"second", "|"}}));
    QVERIFY(!m_db->inTransaction());
    QVERIFY(answerer.stuck().isEmpty());
}

// Another copy of the program removed salvaged messages from recycle.db
// after the dialog was opened on them: what could not take the number is
// named; when none could, nothing was assigned, the box says why and the
// dialog stays for the user to close.
void TestSetMsgNum::messagesRemovedMeanwhileAreNamed_data()
{
    QTest::addColumn<QStringList>("removed"); // texts of the rows removed
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("box");
    QTest::newRow("all of them") << QStringList {"first", "second"} << false
                                 << "Nothing was assigned: these messages are no longer among the "
                                    "salvaged messages of this database. Another window or copy "
                                    "of the program removed them";
    QTest::newRow("one of them") << QStringList {"first"} << true
                                 << "The number was assigned to 1 of the 2 messages. The others "
                                    "are no longer among the salvaged messages";
}

void TestSetMsgNum::messagesRemovedMeanwhileAreNamed()
{
    QFETCH(QStringList, removed);
    QFETCH(bool, accepted);
    QFETCH(QString, box);
    ModalAnswerer answerer;
    answerer.act("SetMsgNumDialog", later([&](QWidget *w) {
        {
            // Scoped so the other connection closes before OK is pressed and the dialog writes.
            RawSqlite other(m_db->filePath());
            for (const QString &text : removed)
                other.run("delete from message where text=?", {text});
        }
        w->findChild<QLineEdit *>("txtNumber")->setText("+15557654321");
        pressOk(w);
    }));
    answerer.press("QMessageBox", "btnYes");
    // The screenshot name differs per row, for example "setmsgnum-removed-all".
    const QString shot = QStringLiteral("setmsgnum-removed-") + (accepted ? "some" : "all");
    answerer.act("QMessageBox", [shot](QWidget *w) {
        saveShot(w, shot);
        ModalAnswerer::clickButton(w, "btnOk");
    });
    // When nothing was assigned the dialog stays open, so one more answer is needed to close it.
    if (!accepted) {
        answerer.act("SetMsgNumDialog", later([](QWidget *w) {
            w->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
        }));
    }
    SetMsgNumDialog dlg(m_messages, m_handles, m_db);
    QCOMPARE(dlg.exec(), int(accepted ? QDialog::Accepted : QDialog::Rejected));
    const QStringList boxes = boxesShown(answerer);
    QCOMPARE(boxes.size(), 2); // the question, then the report or error
    QVERIFY2(boxes.at(1).contains(box), qPrintable(boxes.at(1)));
    const QMap<QString, QString> stored = storedNumbers(*m_db);
    for (const QString &left : stored.keys())
        QCOMPARE(stored.value(left), QString("+15557654321|+15557654321"));
    // "all of them" leaves 0 rows and "one of them" leaves 1, and every row left holds the number.
    QCOMPARE(stored.size(), 2 - removed.size());
    QVERIFY(!m_db->inTransaction());
    QVERIFY(answerer.stuck().isEmpty());
}

void TestSetMsgNum::aReaderIsWaitedOutWithTheWindowAnswering_data()
{
    QTest::addColumn<int>("refusals");
    // Each refused try at the commit waits a quarter of a second for the
    // reader: 12 of them are a reader of 3 s, 120 one of 30 s.
    QTest::newRow("reader of 3 s") << 12;
    QTest::newRow("reader of 30 s") << 120;
}

void TestSetMsgNum::aReaderIsWaitedOutWithTheWindowAnswering()
{
    QFETCH(int, refusals);
    // Another connection (another window or copy of the program) reads
    // recycle.db; it lets go only when the window, from its event loop,
    // has seen the write refused that many times.
    RawSqlite reader(m_db->path(), false, true);
    // From the count on, the reader holds its transaction until COMMIT, which keeps the dialog's
    // commit from going through.
    reader.exec("BEGIN");
    QCOMPARE(reader.scalar("select count(*) from message").toInt(), 2);
    bool held = true;
    // Incremented by the hook on each refused commit and read by the timer.
    std::atomic_int refused {0};
    // Counts timer ticks while the reader holds, showing that the event loop kept running during
    // the wait.
    int answeredWhileHeld = 0;
    QString statusWhileHeld;
    QTimer window;
    // Every 10 ms the timer stands in for the window answering. Once enough commits have been
    // refused, it reads the progress status and then lets the reader go.
    window.setInterval(10);
    connect(&window, &QTimer::timeout, this, [&] {
        if (!held)
            return;
        ++answeredWhileHeld;
        if (refused < refusals)
            return;
        ProgressForm *progress = progressShown();
        QVERIFY(progress);
        statusWhileHeld = progress->findChild<QLabel *>("lbStatus")->text();
        // Only the 3-second row saves a screenshot.
        if (refusals == 12)
            saveShot(progress, "setmsgnum_waiting");
        reader.exec("COMMIT");
        held = false;
    });
    window.start();
    ModalAnswerer answerer;
    answerer.act("SetMsgNumDialog", later([](QWidget *w) {
                     w->findChild<QLineEdit *>("txtNumber")->setText("+15557654321");
                     pressOk(w);
                 }));
    answerer.press("QMessageBox", "btnYes");
    // Should the write give up instead, its box is answered and the
    // dialog closed, so that the test fails rather than hangs.
    answerer.setDefaultBoxAnswer("btnOk");
    answerer.act("SetMsgNumDialog", later([](QWidget *w) {
                     w->findChild<QDialogButtonBox *>("buttonBox")
                             ->button(QDialogButtonBox::Cancel)
                             ->click();
                 }));
    SetMsgNumDialog dlg(m_messages, m_handles, m_db);
    // Called on each refused commit, so the test knows how many tries failed.
    dlg.commitRefusedHook = [&] { ++refused; };
    const int result = dlg.exec();
    window.stop();
    // Releases the reader if the dialog ended before the timer did, so the checks below run
    // against a free database.
    if (held)
        reader.exec("COMMIT");
    // Only the question box may have appeared; any other box means the write gave up.
    for (const auto &seen : answerer.seen())
        QVERIFY2(seen.className != "QMessageBox" || seen.text.startsWith("Confirm"),
                 qPrintable(seen.text));
    QCOMPARE(result, int(QDialog::Accepted));
    QVERIFY(!held);
    // At least the given number of refusals happened before the reader let go.
    QVERIFY(refused >= refusals);
    // The window answered all along: once for every refusal at the least.
    QVERIFY2(answeredWhileHeld > 1, qPrintable(QString::number(answeredWhileHeld)));
    QCOMPARE(statusWhileHeld, QString("Waiting for another program to finish..."));
    QCOMPARE(storedNumbers(*m_db), (QMap<QString, QString>{{"first", "+15557654321|+15557654321"},
                                                           {"second", "+15557654321|+15557654321"}}));
    QVERIFY(!m_db->inTransaction());
    QVERIFY(answerer.stuck().isEmpty());
}

void TestSetMsgNum::cancelWhileAReaderHoldsTheDatabase()
{
    RawSqlite reader(m_db->path(), false, true);
    // The reader holds a read transaction from the count on.
    reader.exec("BEGIN");
    QCOMPARE(reader.scalar("select count(*) from message").toInt(), 2);
    std::atomic_int refused {0};
    int refusedAtCancel = 0;
    bool cancelled = false;
    QTimer window;
    window.setInterval(10);
    connect(&window, &QTimer::timeout, this, [&] {
        // Waits for two refused commits, then clicks the progress form's Cancel once and records
        // the count at that moment.
        if (cancelled || refused < 2)
            return;
        ProgressForm *progress = progressShown();
        QVERIFY(progress);
        refusedAtCancel = refused;
        progress->findChild<QPushButton *>("btnCancel")->click();
        cancelled = true;
    });
    window.start();
    ModalAnswerer answerer;
    answerer.act("SetMsgNumDialog", later([](QWidget *w) {
                     w->findChild<QLineEdit *>("txtNumber")->setText("+15557654321");
                     pressOk(w);
                 }));
    answerer.press("QMessageBox", "btnYes");
    // The box after the Cancel reports that nothing was assigned.
    answerer.press("QMessageBox", "btnOk");
    answerer.act("SetMsgNumDialog", later([&](QWidget *w) {
                     // Still open with the number as typed; the user gives up.
                     QCOMPARE(w->findChild<QLineEdit *>("txtNumber")->text(),
                              QString("+15557654321"));
                     w->findChild<QDialogButtonBox *>("buttonBox")
                             ->button(QDialogButtonBox::Cancel)
                             ->click();
                 }));
    SetMsgNumDialog dlg(m_messages, m_handles, m_db);
    dlg.commitRefusedHook = [&] { ++refused; };
    const int result = dlg.exec();
    window.stop();
    // The reader is still there: nothing was written meanwhile.
    QVERIFY(cancelled);
    // The job ended at the Cancel: a try or two under way at that moment
    // were the last, not the rest of its patience's worth.
    QVERIFY2(
            refused - refusedAtCancel <= 2,
            qPrintable(
                    QString("%1 commits refused after the Cancel").arg(refused - refusedAtCancel)));
    // Counted before COMMIT, from the snapshot the reader has held since the start.
    QCOMPARE(reader.scalar("select count(*) from message where chat_identifier is not null "
                           "and chat_identifier<>''")
                     .toInt(),
             0);
    reader.exec("COMMIT");
    QCOMPARE(result, int(QDialog::Rejected));
    QVERIFY2(answerer.seen().size() >= 3, qPrintable(QString::number(answerer.seen().size())));
    // Index 2 is the box that follows the question, after the dialog and the question.
    QCOMPARE(answerer.seen().at(2).text,
             QString("Cancelled: the number was not assigned and the messages are unchanged."));
    QCOMPARE(storedNumbers(*m_db), (QMap<QString, QString>{{"first", "|"}, {"second", "|"}}));
    QVERIFY(!m_db->inTransaction());
    QVERIFY(answerer.stuck().isEmpty());
}

void TestSetMsgNum::anOtherProgramThatKeepsTheDatabaseIsToldInWords_data()
{
    QTest::addColumn<QString>("hold");
    // A reader that outlasts the patience of the commit; a writer that
    // keeps the file for itself past the wait of a statement.
    QTest::newRow("reader") << "BEGIN; select count(*) from message;";
    // BEGIN IMMEDIATE takes the write lock at once, so the dialog's write cannot start.
    QTest::newRow("writer") << "BEGIN IMMEDIATE;";
}

void TestSetMsgNum::anOtherProgramThatKeepsTheDatabaseIsToldInWords()
{
    QFETCH(QString, hold);
    // A patience of 300 ms makes the commit give up quickly, rather than after the 60000 ms that
    // cleanup restores.
    Sqlite3DB::setCommitPatienceMs(300);
    RawSqlite other(m_db->path());
    // The hold lasts until after exec() returns.
    other.exec(hold);
    ModalAnswerer answerer;
    answerer.act("SetMsgNumDialog", later([](QWidget *w) {
                     w->findChild<QLineEdit *>("txtNumber")->setText("+15557654321");
                     pressOk(w);
                 }));
    answerer.press("QMessageBox", "btnYes");
    answerer.act("QMessageBox", later([](QWidget *w) {
                     saveShot(w, "setmsgnum_refused");
                     ModalAnswerer::clickButton(w, "btnOk");
                 }));
    answerer.act("SetMsgNumDialog", later([](QWidget *w) {
                     w->findChild<QDialogButtonBox *>("buttonBox")
                             ->button(QDialogButtonBox::Cancel)
                             ->click();
                 }));
    SetMsgNumDialog dlg(m_messages, m_handles, m_db);
    const int result = dlg.exec();
    other.exec("COMMIT");
    QCOMPARE(result, int(QDialog::Rejected));
    QVERIFY2(answerer.seen().size() >= 3, qPrintable(QString::number(answerer.seen().size())));
    const QString box = answerer.seen().at(2).text;
    // The box must say in plain words that another program holds the database, and must not use
    // the word "locked".
    QVERIFY2(box.contains("Another program is using the database of salvaged messages, so the "
                            "number was not assigned and the messages are unchanged.")
                     && box.contains("try again") && !box.contains("locked"),
             qPrintable(box));
    // The box is shown as an error, with the critical icon.
    QCOMPARE(answerer.seen().at(2).icon, int(QMessageBox::Critical));
    QCOMPARE(storedNumbers(*m_db), (QMap<QString, QString>{{"first", "|"}, {"second", "|"}}));
    QVERIFY(!m_db->inTransaction());
    QVERIFY(answerer.stuck().isEmpty());
}

void TestSetMsgNum::unwritableStoreKeepsEverything_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("read-only disk") << "read-only";
    QTest::newRow("disk full") << "full";
}

// A store that cannot take the number: the box says so, the dialog stays
// open with the number as typed, and recycle.db is as it was.
void TestSetMsgNum::unwritableStoreKeepsEverything()
{
    QFETCH(QString, how);
    // Fails at once if the mount namespace could not be made at start.
    QVERIFY(g_mountNamespace);
    // Closed so the file can be read whole now and compared byte for byte after the dialog.
    m_db->close();
    const QString folder = QFileInfo(m_db->filePath()).absolutePath();
    QFile file(m_db->filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    std::unique_ptr<ReadOnlyFolder> readOnly;
    std::unique_ptr<FileSizeLimit> full;
    ModalAnswerer answerer;
    answerer.act("SetMsgNumDialog", later([&](QWidget *w) {
        // The disk gives out while the dialog is open.
        if (how == "read-only") {
            readOnly = std::make_unique<ReadOnlyFolder>(folder);
            QVERIFY2(readOnly->isReadOnly(), qPrintable(readOnly->error()));
        } else {
            // The size limit of 0 is set only once the dialog is open, just like the read-only
            // folder in the other row.
            full = std::make_unique<FileSizeLimit>(0);
            QVERIFY(full->active());
        }
        w->findChild<QLineEdit *>("txtNumber")->setText("+15557654321");
        pressOk(w);
    }));
    answerer.press("QMessageBox", "btnYes");
    answerer.press("QMessageBox", "btnOk");
    QString typed;
    answerer.act("SetMsgNumDialog", later([&](QWidget *w) {
        typed = w->findChild<QLineEdit *>("txtNumber")->text();
        w->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
    }));
    SetMsgNumDialog dlg(m_messages, m_handles, m_db);
    const int result = dlg.exec();
    // Both limits are lifted before the file is read back, the size limit first.
    full.reset();
    readOnly.reset();
    QCOMPARE(result, int(QDialog::Rejected));
    QCOMPARE(typed, QString("+15557654321"));
    const QStringList boxes = boxesShown(answerer);
    QCOMPARE(boxes.size(), 2); // the question, then the error
    QCOMPARE(answerer.seen().at(2).icon, int(QMessageBox::Critical));
    QVERIFY(!m_db->inTransaction());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // recycle.db must be byte for byte what it was before the dialog.
    QCOMPARE(file.readAll(), before);
    file.close();
    QCOMPARE(storedNumbers(*m_db), (QMap<QString, QString>{{"first", "|"}, {"second", "|"}}));
    QVERIFY(answerer.stuck().isEmpty());
}

void TestSetMsgNum::worksWithoutAnyHandles()
{
    const QString dir = m_env.makeDir("bare");
    MessageRecycleDb empty(dir + "/recycle.db");
    // No messages, no handles and an empty store.
    SetMsgNumDialog dlg(MsgMessageList{}, {}, &empty);
    QCOMPARE(dlg.findChild<QListWidget *>("ltHandle")->count(), 0);
    ModalAnswerer answerer;
    answerer.act("SetMsgNumDialog", later([](QWidget *w) {
        w->findChild<QLineEdit *>("txtNumber")->setText("12345");
        pressOk(w);
    }));
    answerer.press("QMessageBox", "btnYes");
    // With nothing to assign, the dialog still accepts after the question.
    QCOMPARE(dlg.exec(), int(QDialog::Accepted));
    QVERIFY(answerer.stuck().isEmpty());
}

void TestSetMsgNum::unreadableRecycleDbListsGivenHandles()
{
    // A file where the store folder should be: recycle.db cannot be opened.
    QFile blocker(m_env.home() + "/blocker");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The path runs through a regular file, so the store cannot be opened.
    MessageRecycleDb broken(blocker.fileName() + "/recycle.db");
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    // No box is queued, so the error box is answered with the default OK.
    SetMsgNumDialog dlg(m_messages, m_handles, &broken);
    QCOMPARE(answerer.seen().size(), 1); // the error box, during construction
    QCOMPARE(answerer.seen().at(0).icon, int(QMessageBox::Critical));
    // Only the given handles are listed: four minus the one with id "unknown".
    QCOMPARE(dlg.findChild<QListWidget *>("ltHandle")->count(), 3);
}

// Creates the application and runs each test slot.
QTEST_MAIN(TestSetMsgNum)
#include "tst_setmsgnum.moc"
