/*
 * Tests the salvaged-message store (MessageRecycleDb) and how IOS6MessageDb uses it. The store
 * file is created on first use with a fixed schema; salvaged messages and handles are inserted,
 * found again and loaded; the loaded records are grouped into a MsgDataSet beside live chats; an
 * interrupted deletion is finished or undone; and records that need a lock refuse to be written
 * without one. Each test works in its own directory made by newStore under the TestEnv home, so
 * tests share nothing but the environment and the directory counter. The helpers in the anonymous
 * namespace build messages, salvaged records and live chats with only the fields the assertions
 * read. Several tests count SQL statements through sqlite3_trace_v2 on a store's handle to prove
 * which look-ups reach the file.
 */
#include "store/filelock.h"
#include "store/ios6messagedb.h"
#include "store/messagerecycledb.h"
#include "store/msgutil.h"
#include "store/swapjournal.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QLockFile>
#include <QRegularExpression>
#include <QtTest>

#include <sqlite3.h>
#include <cerrno>
#include <limits>
#include <memory>

namespace {

// Builds a message with only guid, text, date, direction, service and handle_id set; every other
// field keeps the value a default-constructed _MsgMessage has.
_MsgMessage message(const QString &guid, const QString &text, int date, int fromMe = 0,
                    const QString &service = "SMS", qint64 handleId = 0)
{
    _MsgMessage m;
    m.guid = guid;
    m.text = text;
    m.date = date;
    m.is_from_me = fromMe;
    m.service = service;
    m.handle_id = handleId;
    return m;
}

// Builds a salvaged record in the shape loadRecycledMessages returns it: highlighted, with text
// "recovered", and with a guid derived from the rowid so that distinct rowids give distinct guids.
_MsgRecycleMessage recycled(qint64 rowid, const QString &service, qint64 handleId,
                            const QString &chatIdentifier, const QString &handle = {},
                            int date = 400000000)
{
    _MsgRecycleMessage r;
    r.ROWID = rowid;
    // The rowid's magnitude modulo 10^12 is padded to 12 digits, so the guid keeps the 8-4-4-4-12
    // shape; e.g. -2047483649 gives "00000000-0000-0000-0000-002047483649".
    r.guid = QString("00000000-0000-0000-0000-%1")
                     .arg(qAbs(rowid) % 1000000000000LL, 12, 10, QChar('0'));
    r.text = "recovered";
    r.service = service;
    r.handle_id = handleId;
    r.date = date;
    r.highlight = true;
    r.chat_identifier = chatIdentifier;
    r.handleAddress = handle;
    return r;
}

// Inserts a live chat and its handles into the set's maps, allocated with new and handed to the
// set; the chat guid is "service;-;identifier", and each handle is keyed in the chat by its ROWID
// as a string.
_MsgChat *addLiveChat(_MsgDataSet &set, qint64 rowid, const QString &identifier,
                      const QString &service, const QStringList &handleIds)
{
    auto *chat = new _MsgChat;
    chat->ROWID = rowid;
    chat->chat_identifier = identifier;
    chat->service_name = service;
    chat->guid = service + ";-;" + identifier;
    // Below every salvaged date the tests use (400000000 and up), so a test can see grouping raise
    // lastDate.
    chat->lastDate = 300000000;
    set.chats.insert(rowid, chat);
    for (const QString &id : handleIds) {
        auto *h = new _MsgHandle;
        // Handle ids derive from the chat's rowid and the set's handle count: chat 1 in an empty
        // set gets 1*10+0+1 = 11, and chat 3 after two handles exist gets 33, 34 and 35.
        h->ROWID = rowid * 10 + set.handles.size() + 1;
        h->id = id;
        h->service = service;
        set.handles.insert(h->ROWID, h);
        chat->handles.insert(QString::number(h->ROWID), h);
    }
    return chat;
}

// An upper-case hex guid in 8-4-4-4-12 form; used to check that a guid of any other shape was
// replaced by a generated one of this form.
const QRegularExpression
        kUpperGuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");

} // namespace

// QtTest runs each private slot as a test; a slot with a _data twin runs once per row that the
// twin adds.
class TestRecycle : public QObject
{
    Q_OBJECT

private:
    // Made once in initTestCase and kept for every test; newStore derives its directories from its
    // home.
    std::unique_ptr<TestEnv> env;
    // Never reset, so every test and every data row gets a fresh directory s1, s2, and so on.
    int counter = 0;
    QString newStore()
    {
        const QString store
                = QDir(env->home()).absoluteFilePath(QString("stores/s%1").arg(++counter));
        QDir().mkpath(store);
        return store;
    }

private slots:
    // Sets up the shared environment before any test runs.
    void initTestCase() { env = std::make_unique<TestEnv>(); }

    // Opening sms.db must not create recycle.db; the first load does, with tables and indexes in a
    // fixed creation order and message columns in a fixed order.
    void createdOnFirstUseOnly()
    {
        const QString store = newStore();
        const QString path = store + "/recycle.db";
        IOS6MessageDb sms(QDir(store), "310", true);
        sms.ensureOpen();
        // ensureOpen touched only the live database.
        QVERIFY(!QFileInfo::exists(path));
        MessageRecycleDb &db = sms.recycleStore();
        QCOMPARE(db.filePath(), path);
        // The first load is what creates the file; an empty new store loads no messages and no
        // handles.
        QVERIFY(db.loadRecycledMessages().isEmpty());
        QVERIFY(db.loadRecycledHandles().isEmpty());
        QVERIFY(QFileInfo(path).isFile());

        RawSqlite raw(path, false, true);
        QStringList tables, indexes;
        // sqlite_master ordered by rowid lists objects in creation order; names starting with
        // sqlite_ (SQLite's own objects) are left out.
        for (const QVariantList &r : raw.rows("select type, name from sqlite_master where name "
                                              "not like 'sqlite_%' order by rowid"))
            (r.value(0) == "table" ? tables : indexes) << r.value(1).toString();
        QCOMPARE(tables, QStringList({"message", "chat", "handle"}));
        QCOMPARE(
                indexes,
                QStringList({"message_idx_chat_identifier", "message_idx_chat_date",
                             "message_idx_handle_id", "message_idx_src_rowid",
                             "chat_idx_identifier", "chat_idx_src_rowid", "handle_idx_src_rowid"}));
        const QStringList cols = raw.columns("message");
        QCOMPARE(cols.size(), 42);
        // The last six of the 42 message columns are the store's own additions, in this order.
        QCOMPARE(cols.mid(36),
                 QStringList({"was_data_detected", "was_deduplicated", "chat_identifier", "handle",
                              "src_rowid", "is_skip"}));
        QCOMPARE(raw.columns("handle"),
                 QStringList(
                         {"ROWID", "id", "country", "service", "uncanonicalized_id", "src_rowid"}));
        QCOMPARE(raw.columns("chat").last(), QString("src_rowid"));
    }

    // A failed creation must throw with a fixed message prefix, leave the store closed and remove
    // the half-made file; the same object then creates the file on its next use.
    void failedCreationLeavesNoFile()
    {
        const QString store = newStore();
        const QString path = store + "/recycle.db";
        MessageRecycleDb db(path);
        // A directory at the rollback journal's path keeps SQLite from writing the journal, so the
        // schema transaction fails.
        QVERIFY(QDir().mkpath(path + "-journal")); // the schema cannot be written
        try {
            db.loadRecycledMessages();
            QFAIL("creation should fail");
        } catch (const std::runtime_error &e) {
            QVERIFY2(QString::fromUtf8(e.what()).startsWith("create MessageRecycleDb error. "),
                     e.what());
        }
        // After the failure the store holds no open connection and no file at its path.
        QVERIFY(!db.isOpen());
        QVERIFY(!QFileInfo::exists(path));

        // With the obstacle gone, an insert through the same object recreates the file and returns
        // a positive rowid.
        QVERIFY(QDir(path + "-journal").removeRecursively());
        QVERIFY(db.insertRecycledHandle(_MsgHandle(), 0) > 0);
        QCOMPARE(db.loadRecycledHandles().size(), 1);
    }

    void emptyFileGetsTheSchema()
    {
        // What an interrupted creation of an older release leaves behind.
        const QString path = newStore() + "/recycle.db";
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // A zero-length file counts as an empty SQLite database, so the store must add its schema
        // rather than fail on the missing tables.
        MessageRecycleDb db(path);
        QVERIFY(db.loadRecycledMessages().isEmpty());
        // Inserting into the repaired file succeeds.
        QVERIFY(db.insertRecycledMessage(message("", "x", 1), "", "", 0) > 0);
    }

    // A guid is stored as given only in 8-4-4-4-12 hex form, in either case; empty, braced,
    // non-ASCII or newline-ended guids are replaced by a generated upper-case one.
    void insertsMessagesAsStored_data()
    {
        QTest::addColumn<QString>("guid");
        QTest::addColumn<bool>("kept");
        QTest::newRow("upper case") << "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D" << true;
        QTest::newRow("lower case") << "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("braces") << "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}" << false;
        QTest::newRow("non-ASCII letter")
                << QString::fromUtf8("0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5\u00C4") << false;
        QTest::newRow("trailing newline") << "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D\n" << false;
    }
    // Checks how one message maps to columns: guid kept or replaced, empty optional strings stored
    // as NULL, the attachment flag taken from the attachment map, src_rowid, is_skip, handle_id,
    // chat identifier and text.
    void insertsMessagesAsStored()
    {
        QFETCH(QString, guid);
        QFETCH(bool, kept);
        const QString path = newStore() + "/recycle.db";
        MessageRecycleDb db(path);
        _MsgMessage m = message(guid, "hello", 400000000, 1, "iMessage", 7);
        // The flag says no attachments, but the map below holds one, so the stored flag must be 1
        // (column 5 of the row).
        m.cache_has_attachments = 0;
        _MsgAttachment att;
        att.ROWID = 3;
        // The map keeps only a pointer to att, so att must stay alive while m is in use; both are
        // locals of this function.
        m.attachments.insert("3", &att);
        m.is_audio_message = 1; // newer columns are not stored
        // The arguments after the message are the chat identifier, the handle address and the
        // source rowid 42.
        const qint64 rowid = db.insertRecycledMessage(m, "+12025550143", "+12025550143", 42);
        QVERIFY(rowid > 0);
        // Columns by index: 0 guid, 1 to 4 the optional values, 5 the attachment flag, 6
        // src_rowid, 7 is_skip, 8 handle_id, 9 chat_identifier, 10 handle, 11 text.
        const QVariantList row
                = sqliteRows(path,
                             "select guid, service_center, subject, country, attributedBody, "
                             "cache_has_attachments, src_rowid, is_skip, handle_id, "
                             "chat_identifier, handle, text from message where rowid=?",
                             {rowid})
                          .value(0);
        // A well-shaped guid comes back unchanged; any other is replaced by one that kUpperGuid
        // accepts.
        if (kept)
            QCOMPARE(row.value(0).toString(), guid);
        else
            QVERIFY2(kUpperGuid.match(row.value(0).toString()).hasMatch(),
                     qPrintable(row.value(0).toString()));
        for (int i = 1; i <= 4; ++i) // empty optional values are NULL
            QVERIFY2(row.value(i).isNull(), qPrintable(QString::number(i)));
        QCOMPARE(row.value(5).toInt(), 1);
        QCOMPARE(row.value(6).toLongLong(), 42);
        QCOMPARE(row.value(7).toInt(), 0);
        QCOMPARE(row.value(8).toLongLong(), 7);
        QCOMPARE(row.value(9).toString(), QString("+12025550143"));
        QCOMPARE(row.value(11).toString(), QString("hello"));

        // src_rowid only for a positive source row id; a message without
        // attachments is stored without the flag whatever it says.
        _MsgMessage plain = message("", "x", 1);
        plain.cache_has_attachments = 1;
        // Source rowids 0 and -5 are not positive and must leave src_rowid NULL; 1 is stored as 1.
        const qint64 r0 = db.insertRecycledMessage(plain, "", "", 0);
        const qint64 r1 = db.insertRecycledMessage(message("", "y", 1), "", "", -5);
        const qint64 r2 = db.insertRecycledMessage(message("", "z", 1), "", "", 1);
        QVERIFY(sqliteScalar(path, "select src_rowid from message where rowid=?", {r0}).isNull());
        QVERIFY(sqliteScalar(path, "select src_rowid from message where rowid=?", {r1}).isNull());
        QCOMPARE(sqliteScalar(path, "select src_rowid from message where rowid=?", {r2}).toInt(),
                 1);
        // r0 claimed attachments but its map is empty, so the stored flag is 0.
        QCOMPARE(sqliteScalar(path, "select cache_has_attachments from message where rowid=?", {r0})
                         .toInt(),
                 0);
    }

    // A stored message is found by its guid, or by the same date, direction, text and
    // correspondent; a NULL text and an empty or null QString text count as the same.
    void findsTheSameMessage()
    {
        const QString path = newStore() + "/recycle.db";
        MessageRecycleDb db(path);
        const QString guid = "11111111-2222-3333-4444-555555555555";
        // The first row in a new file, so a is 1.
        const qint64 a = db.insertRecycledMessage(message(guid, "hello", 400000000, 1), "", "", 0);
        {
            // A row whose text is NULL, as salvaged rows without a body are.
            RawSqlite raw(path);
            raw.run("insert into message(guid, text, date, is_from_me) values(?, NULL, 400000500, "
                    "0)",
                    {"66666666-7777-8888-9999-000000000000"});
        }
        // The raw insert is the second row in the file, so its rowid is 2.
        const qint64 nullRow = 2;

        // Each case pairs a message with the rowid the look-up must return, where 0 means not
        // found.
        struct Case
        {
            const char *name;
            _MsgMessage m;
            qint64 expected;
        } cases[] = {
                {"same guid", message(guid, "other", 1, 0), a},
                {"same date, direction, text", message("new", "hello", 400000000, 1), a},
                // One text sent to two people: a message to each.
                {"same date, direction, text, other correspondent",
                 message("new", "hello", 400000000, 1, "SMS", 7), 0},
                {"other direction", message("new", "hello", 400000000, 0), 0},
                {"other text", message("new", "hello!", 400000000, 1), 0},
                {"no text against NULL", message("new", QString(), 400000500, 0), nullRow},
                {"empty text against NULL", message("new", "", 400000500, 0), nullRow},
        };
        // Each case is looked up before anything else is stored.
        for (const Case &c : cases)
            QVERIFY2(db.findRecycledMessage(c.m) == c.expected, c.name);

        // A rescan that meets the same salvaged rows stores nothing twice.
        int stored = 0;
        // Only cases that find nothing get stored; each one must then be found, so no case is
        // stored twice.
        for (const Case &c : cases) {
            if (db.findRecycledMessage(c.m) == 0) {
                db.insertRecycledMessage(c.m, "", "", 0);
                ++stored;
            }
            QVERIFY(db.findRecycledMessage(c.m) != 0);
        }
        // The three cases with an expected rowid of 0: another correspondent, another direction
        // and another text.
        QCOMPARE(stored, 3);
    }

    // While a scan fills an empty store, a look-up of keys it never stored
    // asks the file nothing, and every look-up answers as the file does
    // (the same rowids once the scan's indexes are back): by guid as
    // stored (a guid of the wrong shape is stored as a new one), by date,
    // direction and text (NULL and empty alike).
    void scanLookupsAskOnlyAboutStoredKeys()
    {
        // Inside a transaction with the indexes set aside, the store answers look-ups for keys it
        // never stored without running a statement, and keys it did store are still asked of the
        // file.
        const QString path = newStore() + "/recycle.db";
        MessageRecycleDb db(path);
        db.beginTransaction();
        // The names returned here are handed back to restoreIndexes before the transaction ends.
        const QStringList indexes = db.setAsideScanFreeIndexes();
        int asked = 0;
        // SQLITE_TRACE_STMT calls this each time a statement starts; only statements that begin
        // with the guid look-up text are counted, in the int passed as the context pointer.
        sqlite3_trace_v2(
                db.handle(), SQLITE_TRACE_STMT,
                [](unsigned, void *count, void *stmt, void *) -> int {
                    if (QByteArray(sqlite3_sql(static_cast<sqlite3_stmt *>(stmt)))
                                .startsWith("select rowid from message where guid=?"))
                        ++*static_cast<int *>(count);
                    return 0;
                },
                &asked);
        const QString guid = "11111111-2222-3333-4444-555555555555";
        // Covers a well-shaped guid, a guid stored under a generated one, a NULL text and a
        // non-ASCII text.
        const QList<_MsgMessage> stored = {
                message(guid, "hello", 400000000, 1),
                message("not a guid", "bonjour", 400000100, 0),
                message("22222222-3333-4444-5555-666666666666", QString(), 400000200, 0),
                message("33333333-4444-5555-6666-777777777777", QString::fromUtf8("\u00e9t\u00e9"),
                        400000300, 1),
        };
        for (const _MsgMessage &m : stored) {
            // Each key is new, so the look-up must return 0, and it must not run a statement.
            QCOMPARE(db.findRecycledMessage(m), 0);
            QVERIFY(db.insertRecycledMessage(m, "", "", 0) > 0);
        }
        // No look-up of a new key reached the file.
        QCOMPARE(asked, 0);

        // Each entry lines up with a flag in found; the third finds nothing because its guid was
        // replaced when stored and its date and text match nothing.
        const QList<_MsgMessage> looked = {
                message(guid, "other", 1, 0), // same guid
                message("new", "hello", 400000000, 1), // same date, direction, text
                message("not a guid", "other", 5, 0), // its guid was not stored as given
                message("new", "bonjour", 400000100, 0),
                message("new", "", 400000200, 0), // empty against NULL
                message("new", QString(), 400000200, 0),
                message("new", QString::fromUtf8("\u00e9t\u00e9"), 400000300, 1),
                message("new", "hello", 400000000, 0), // other direction
                message("new", "hello!", 400000000, 1), // other text
                message("new", "hello", 400000001, 1), // other date
                message("new", "hello", 400000000, 1, "SMS", 7), // other correspondent
        };
        const QList<bool> found = {true,  true,  false, true,  true, true,
                                   true,  false, false, false, false};
        QList<qint64> during;
        for (const _MsgMessage &m : looked)
            during << db.findRecycledMessage(m);
        for (qsizetype i = 0; i < looked.size(); ++i)
            QVERIFY2((during[i] != 0) == found[i], qPrintable(QString::number(i)));
        // Only the look-ups whose keys were stored asked the file.
        QCOMPARE(asked, int(found.count(true)));

        // Many more keys than the scan's table of keys first has room for:
        // each one stored is still known once the table grew, and new ones
        // still do not ask.
        QList<_MsgMessage> many;
        // Distinct guids (00000000 to 00002999 in the first group), texts and dates; the direction
        // alternates with i.
        for (int i = 0; i < 3000; ++i)
            many << message(QStringLiteral("%1-2222-3333-4444-555555555555")
                                    .arg(i, 8, 10, QLatin1Char('0')),
                            QStringLiteral("text %1").arg(i), 410000000 + i, i % 2);
        asked = 0;
        for (const _MsgMessage &m : std::as_const(many)) {
            // Each of the 3000 is new when looked up, and storing it must not make later misses
            // ask the file.
            QCOMPARE(db.findRecycledMessage(m), 0);
            QVERIFY(db.insertRecycledMessage(m, "", "", 0) > 0);
        }
        QCOMPARE(asked, 0);
        // Every stored key is found twice, by guid and by date, direction and text under the guid
        // "new", which runs 2 × 3000 counted statements.
        for (const _MsgMessage &m : std::as_const(many)) {
            _MsgMessage sameText = m;
            sameText.guid = QStringLiteral("new");
            QVERIFY(db.findRecycledMessage(m) != 0);
            QVERIFY(db.findRecycledMessage(sameText) != 0);
        }
        QCOMPARE(asked, 2 * int(many.size()));

        // Once the indexes are restored, every look-up runs a statement (asked equals
        // looked.size()) and answers exactly as it did during the scan, including the zeros.
        db.restoreIndexes(indexes);
        asked = 0;
        for (qsizetype i = 0; i < looked.size(); ++i)
            QCOMPARE(db.findRecycledMessage(looked[i]), during[i]);
        QCOMPARE(asked, int(looked.size()));
        // The trace is removed before asked leaves scope, since the callback writes through a
        // pointer to it.
        sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
        db.endTransaction(true);
    }

    // Inserts and look-ups keep their statements across the store being
    // closed, and across its file being replaced meanwhile.
    void insertsAndFindsAfterReopening()
    {
        // Closing the store does not lose its statements; removing the file makes the next use
        // create a new one, where rowids start again at 1.
        const QString path = newStore() + "/recycle.db";
        MessageRecycleDb db(path);
        const _MsgMessage first = message("11111111-2222-3333-4444-555555555555", "one", 400000000);
        const _MsgMessage second = message("21111111-2222-3333-4444-555555555555", "two", 400000100);
        QCOMPARE(db.insertRecycledMessage(first, "", "", 0), 1);
        QCOMPARE(db.findRecycledMessage(first), 1);
        // After close, the next look-up and insert reopen the store and still see rows 1 and 2.
        db.close();
        QCOMPARE(db.findRecycledMessage(first), 1);
        QCOMPARE(db.insertRecycledMessage(second, "", "", 0), 2);
        db.close();
        // With the file gone, the look-up finds nothing and the insert gets rowid 1 in the new
        // file.
        QVERIFY(QFile::remove(path));
        QCOMPARE(db.findRecycledMessage(second), 0);
        QCOMPARE(db.insertRecycledMessage(second, "", "", 0), 1);
        QCOMPARE(db.findRecycledMessage(second), 1);
        QCOMPARE(sqliteScalar(path, "select count(*) from message").toInt(), 1);
        // A failing insert (the guid is unique) leaves the statement usable.
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 db.insertRecycledMessage(message(second.guid, "x", 1), "", "", 0));
        // After the throwing insert, the next insert works and gets rowid 2.
        QCOMPARE(db.insertRecycledMessage(first, "", "", 0), 2);
    }

    // setRecycledMessageChat finds a stored message by its key and sets its chat identifier and
    // handle; for a message never stored it returns false and changes nothing.
    void movesMessagesToANumber()
    {
        const QString path = newStore() + "/recycle.db";
        MessageRecycleDb db(path);
        _MsgMessage m = message("", "lost", 400000000);
        db.insertRecycledMessage(m, "", "", 9);
        db.beginTransaction();
        QVERIFY(db.setRecycledMessageChat(m, "+12025550143", "+12025550143"));
        QVERIFY(!db.setRecycledMessageChat(message("", "never stored", 5), "+1", "+1"));
        db.endTransaction(true);
        // The single stored row now carries the given number in both columns.
        QCOMPARE(sqliteRows(path, "select chat_identifier, handle from message"),
                 QList<QVariantList>({{"+12025550143", "+12025550143"}}));
    }

    // Handles are found by id and service; recycledHandleBySrcRowid returns the handle stored with
    // that source rowid, under that rowid, and an empty SMS handle when no handle or more than one
    // handle has it.
    void storesAndFindsHandles()
    {
        const QString path = newStore() + "/recycle.db";
        MessageRecycleDb db(path);
        _MsgHandle h;
        h.id = "+12025550143";
        h.service = "iMessage";
        h.country = "us";
        h.uncanonicalized_id = "(202) 555-0143";
        // Nothing is stored yet, so the look-up returns 0.
        QCOMPARE(db.findRecycledHandle(h), 0);
        const qint64 r = db.insertRecycledHandle(h, 17);
        QCOMPARE(db.findRecycledHandle(h), r);
        _MsgHandle sms = h;
        sms.service = "SMS";
        // Same id under another service is a different handle.
        QCOMPARE(db.findRecycledHandle(sms), 0);
        db.insertRecycledHandle(sms, 0);

        _MsgHandle bySrc = db.recycledHandleBySrcRowid(17);
        QCOMPARE(bySrc.ROWID, 17);
        QCOMPARE(bySrc.id, h.id);
        QCOMPARE(bySrc.service, QString("iMessage"));
        QCOMPARE(bySrc.uncanonicalized_id, h.uncanonicalized_id);
        // The country is not filled in by the look-up by source rowid.
        QVERIFY(bySrc.country.isEmpty());
        // No handle has source rowid 18: ROWID 0, an empty id, and service "SMS".
        _MsgHandle none = db.recycledHandleBySrcRowid(18);
        QCOMPARE(none.ROWID, 0);
        QCOMPARE(none.service, QString("SMS"));
        QVERIFY(none.id.isEmpty());

        const QList<_MsgHandle> all = db.loadRecycledHandles();
        QCOMPARE(all.size(), 2);
        QCOMPARE(all.first().ROWID, r); // the recycle.db row id, not src_rowid
        // A source rowid of 0 is stored as NULL.
        QVERIFY(sqliteScalar(path, "select src_rowid from handle where service='SMS'").isNull());

        // Another correspondent's handle under the same rowid (an earlier
        // database of the phone): the rowid names neither.
        _MsgHandle other = h;
        other.id = "+12025550199";
        db.insertRecycledHandle(other, 17);
        const _MsgHandle ambiguous = db.recycledHandleBySrcRowid(17);
        QCOMPARE(ambiguous.ROWID, 0);
        QVERIFY(ambiguous.id.isEmpty());
    }

    // Rows marked is_skip are left out of the load, and each loaded record gets the negative id
    // -(2047483648 + rowid) with the stored values and highlight set.
    void loadsUnskippedMessagesWithNegativeIds()
    {
        const QString path = newStore() + "/recycle.db";
        MessageRecycleDb db(path);
        _MsgMessage m = message("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", "first", 400000000, 1,
                                "iMessage", 7);
        m.account_guid = "acc";
        db.insertRecycledMessage(m, "chat123", "+12025550143", 5);
        db.insertRecycledMessage(message("", "skipped", 1), "", "", 0);
        db.insertRecycledMessage(message("", "third", 2), "", "", 0);
        {
            RawSqlite raw(path);
            // Marks the second row so that the load skips it.
            raw.run("update message set is_skip=1 where rowid=2");
        }
        const QList<_MsgRecycleMessage> list = db.loadRecycledMessages();
        QCOMPARE(list.size(), 2);
        const _MsgRecycleMessage &r = list.first();
        // Stored rowid 1 gives -(2047483648 + 1) = -2047483649.
        QCOMPARE(r.ROWID, Q_INT64_C(-2047483649));
        QCOMPARE(r.guid, m.guid);
        QCOMPARE(r.text, QString("first"));
        QCOMPARE(r.is_from_me, 1);
        QCOMPARE(r.handle_id, 7);
        QCOMPARE(r.account_guid, QString("acc"));
        QCOMPARE(r.chat_identifier, QString("chat123"));
        QCOMPARE(r.handleAddress, QString("+12025550143"));
        QVERIFY(r.highlight);
        QCOMPARE(r.other_handle, -1); // columns recycle.db lacks keep a new record's values
        // Stored rowid 3 gives -2047483651; row 2 was skipped.
        QCOMPARE(list.last().ROWID, Q_INT64_C(-2047483651));
        QCOMPARE(list.last().text, QString("third"));
    }

    // A row whose rowid cannot be mapped into the negative id range is left out, and the load
    // still returns the others.
    void rowIdsBeyondTheRangeAreSkipped()
    {
        const QString path = newStore() + "/recycle.db";
        MessageRecycleDb db(path);
        db.insertRecycledMessage(message("", "ok", 1), "", "", 0);
        {
            RawSqlite raw(path);
            // -(2047483648 + 9223372036854775807) lies outside qint64, so this row has no negative
            // id.
            raw.run("insert into message(rowid, guid, text) values(9223372036854775807, 'x', "
                    "'huge')");
        }
        const QList<_MsgRecycleMessage> list = db.loadRecycledMessages();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().text, QString("ok"));
    }

    // Grouping puts each record into a live chat of the same identifier and service, or into a new
    // chat whose id comes from handle_id, or into the chat of unknown correspondents of its
    // handle_id; a second grouping of the same list adds nothing.
    void groupsIntoLiveAndRecoveredChats()
    {
        MsgDataSet ds;
        ds.reset();
        _MsgDataSet &set = *ds.data();
        // Live chats 1, 2 and 3 get handles 11, 22, and 33 to 35 from addLiveChat's numbering.
        _MsgChat *liveSms = addLiveChat(set, 1, "+12025550143", "SMS", {"+12025550143"});
        // Its service is written "imessage", yet the iMessage record below lands in it, so the
        // service comparison accepts this difference in case.
        _MsgChat *liveIm = addLiveChat(set, 2, "+12025550143", "imessage", {"+12025550143"});
        _MsgChat *group = addLiveChat(set, 3, "chat100", "iMessage", {"+1", "+2", "+3"});
        auto *live = new _MsgMessage(message("live", "live", 300000000));
        live->ROWID = 1;
        set.messages.insert(1, live);

        _MsgRecycleMessage imNew = recycled(-2047483652, "iMessage", 8, "x@example.com");
        imNew.account = "e:me@example.com";
        _MsgRecycleMessage imKnownAccount = recycled(-2047483653, "iMessage", 9, "y@example.com");
        imKnownAccount.account_guid = "ABCDEF01-2345-6789-ABCD-EF0123456789";
        // In order: an SMS and an iMessage record for live chats, a new SMS correspondent, two new
        // iMessage ones, two with no identifier under handle 12, and two for the live group, one
        // from a member and one from a stranger.
        const QList<_MsgRecycleMessage> list = {
                recycled(-2047483649, "SMS", 1, "+12025550143", "", 400000100),
                recycled(-2047483650, "iMessage", 1, "+12025550143"),
                recycled(-2047483651, "SMS", 7, "+12025550199", "", 400000300),
                imNew,
                imKnownAccount,
                recycled(-2047483654, "SMS", 12, "", "", 400000400),
                recycled(-2047483655, "SMS", 12, "", "", 400000500),
                recycled(-2047483656, "iMessage", 0, "chat100", "+2"),
                recycled(-2047483657, "iMessage", 0, "chat100", "+9"),
        };
        // Grouping adds the records' messages, chats and handles to the set's maps.
        MessageRecycleDb::groupRecycledMessages(ds, list);

        auto msg = [&](qint64 id) { return set.messages.value(id); };
        // Every record is in the set under its own id, with the opposite order key.
        QCOMPARE(set.messages.size(), list.size() + 1);
        // The order key is the negated id: -2047483649 gives 2047483649.
        QCOMPARE(msg(-2047483649)->orderKey, Q_INT64_C(2047483649));
        QVERIFY(msg(-2047483649)->highlight);
        QCOMPARE(msg(1), live);

        // Live chats of the same identifier and service take them.
        QCOMPARE(msg(-2047483649)->chat, liveSms);
        QCOMPARE(msg(-2047483649)->handle, liveSms->handles.first());
        // Raised from 300000000 to the date of the record it took.
        QCOMPARE(liveSms->lastDate, 400000100);
        QCOMPARE(msg(-2047483650)->chat, liveIm);
        QVERIFY(liveSms->messages.contains("-2047483649"));
        QVERIFY(liveIm->messages.contains("-2047483650"));

        // A new SMS conversation: row id from handle_id, one handle under its identifier.
        _MsgChat *smsNew = set.chats.value(-1947483654);
        QVERIFY(smsNew);
        QCOMPARE(smsNew->guid, QString("SMS;-;+12025550199"));
        QCOMPARE(smsNew->chat_identifier, QString("+12025550199"));
        QCOMPARE(smsNew->service_name, QString("SMS"));
        QCOMPARE(smsNew->account_login, QString("E:"));
        QCOMPARE(smsNew->style, 45);
        QCOMPARE(smsNew->lastDate, 400000300);
        QCOMPARE(smsNew->handles.keys(), QStringList("+12025550199"));
        QCOMPARE(smsNew->handles.first(), set.handles.value(-1947483654));
        QCOMPARE(set.handles.value(-1947483654)->id, QString("+12025550199"));
        QCOMPARE(msg(-2047483651)->handle, smsNew->handles.first());

        // New iMessage conversations.
        _MsgChat *im = set.chats.value(-1947483655);
        QVERIFY(im);
        QCOMPARE(im->guid, QString("iMessage;-;x@example.com"));
        QCOMPARE(im->service_name, QString("iMessage"));
        QCOMPARE(im->account_id, md5Guid("x@example.com"));
        QCOMPARE(im->account_login, QString("e:me@example.com"));
        QCOMPARE(set.handles.value(-1947483655)->service, QString("iMessage"));
        // The chat for handle_id 9 takes the record's account_guid as its account_id.
        QCOMPARE(set.chats.value(-1947483656)->account_id,
                 QString("ABCDEF01-2345-6789-ABCD-EF0123456789"));

        // The conversation of unknown correspondents of handle_id 12.
        _MsgChat *unknown = set.chats.value(-2047483659);
        QVERIFY(unknown);
        QCOMPARE(unknown->chat_identifier, QString("unknown12"));
        QCOMPARE(unknown->guid, QString("SMS;-;unknown12"));
        QCOMPARE(msg(-2047483654)->chat, unknown);
        QCOMPARE(msg(-2047483655)->chat, unknown);
        QCOMPARE(msg(-2047483655)->handle, set.handles.value(-2047483659));
        QCOMPARE(unknown->messages.size(), 2);
        QCOMPARE(unknown->lastDate, 400000500);
        QVERIFY(isUnknownRecoveredChat(unknown->ROWID));
        QVERIFY(!isUnknownRecoveredChat(smsNew->ROWID) && isRecoveredChat(smsNew->ROWID));

        // A live group chat: the sender is found by address, else none.
        QCOMPARE(msg(-2047483656)->chat, group);
        QVERIFY(msg(-2047483656)->handle);
        QCOMPARE(msg(-2047483656)->handle->id, QString("+2"));
        QCOMPARE(msg(-2047483657)->chat, group);
        QVERIFY(!msg(-2047483657)->handle);

        // Live records keep their ids; nothing else was made.
        QCOMPARE(set.chats.size(), 3 + 4);
        QCOMPARE(set.chats.value(1), liveSms);
        QCOMPARE(set.chats.value(2), liveIm);

        // Grouping the same list again adds nothing.
        const int chats = int(set.chats.size()), handles = int(set.handles.size()),
                  messages = int(set.messages.size());
        MessageRecycleDb::groupRecycledMessages(ds, list);
        QCOMPARE(int(set.chats.size()), chats);
        QCOMPARE(int(set.handles.size()), handles);
        QCOMPARE(int(set.messages.size()), messages);
        // The same records are not attached to their chat a second time.
        QCOMPARE(unknown->messages.size(), 2);
    }

    // The one handle of a conversation is a salvaged message's sender only
    // when the record names no other correspondent: a group that kept one
    // member, or a conversation made for a room, names no sender.
    void loneHandleIsTheSenderOnlyWhenNamed_data()
    {
        QTest::addColumn<QString>("chat"); // the record's chat identifier
        QTest::addColumn<QString>("address"); // the record's handle
        QTest::addColumn<QString>("sender"); // the handle's id, empty: none
        // A one-to-one chat's handle is the sender when the record names no address or names that
        // one.
        QTest::newRow("one-to-one, no address") << "+12025550143" << "" << "+12025550143";
        QTest::newRow("one-to-one, its address")
                << "+12025550143" << "+12025550143" << "+12025550143";
        // A live group of one member: a different address gets no sender; the member's address
        // gets the member.
        QTest::newRow("group of one, another sender") << "chat200" << "+5" << "";
        QTest::newRow("group of one, its member") << "chat200" << "+1" << "+1";
        // chat300 has no live chat, so a conversation is made; its lone handle is the sender only
        // when the record names no other address.
        QTest::newRow("room made for the record") << "chat300" << "+7" << "";
        QTest::newRow("room made, no address") << "chat300" << "" << "chat300";
        // An empty identifier goes to "unknown0", since the record's handle_id is 0.
        QTest::newRow("unknown correspondent") << "" << "" << "unknown0";
    }
    // Groups a single iMessage record into a set holding a live one-to-one chat and a live group
    // whose only member is "+1".
    void loneHandleIsTheSenderOnlyWhenNamed()
    {
        QFETCH(QString, chat);
        QFETCH(QString, address);
        QFETCH(QString, sender);
        MsgDataSet ds;
        ds.reset();
        addLiveChat(*ds.data(), 1, "+12025550143", "iMessage", {"+12025550143"});
        addLiveChat(*ds.data(), 2, "chat200", "iMessage", {"+1"});
        MessageRecycleDb::groupRecycledMessages(
                ds, {recycled(-2047483649, "iMessage", 0, chat, address)});
        const _MsgMessage *m = ds.data()->messages.value(-2047483649);
        QVERIFY(m && m->chat);
        // An empty identifier is replaced by "unknown" followed by the record's handle_id 0.
        QCOMPARE(m->chat->chat_identifier, chat.isEmpty() ? QString("unknown0") : chat);
        // A null handle compares as an empty sender.
        QCOMPARE(m->handle ? m->handle->id : QString(), sender);
    }

    void givenNumberThatReadsAsAnUnknownKey_data()
    {
        QTest::addColumn<bool>("assignedFirst"); // the renumbered row comes first
        QTest::addColumn<bool>("liveChat"); // a live SMS chat "unknown7" is there
        QTest::newRow("renumbered first") << true << false;
        QTest::newRow("unknown first") << false << false;
        QTest::newRow("renumbered first, beside a live chat of that name") << true << true;
        QTest::newRow("unknown first, beside a live chat of that name") << false << true;
    }

    // A number given to salvaged messages is stored as typed: "unknown7",
    // as the tree names the conversation of unknown number of handle_id 7,
    // is no way into that conversation, and the messages of no known
    // number stay in theirs, where they can still get a number.
    void givenNumberThatReadsAsAnUnknownKey()
    {
        // The assigned record's identifier is literally "unknown7" under handle_id 12; the unknown
        // record has no identifier and handle_id 7, whose generated name is also "unknown7". Both
        // orders and the presence of a live chat must keep them apart.
        QFETCH(bool, assignedFirst);
        QFETCH(bool, liveChat);
        MsgDataSet ds;
        ds.reset();
        _MsgDataSet &set = *ds.data();
        _MsgChat *live = liveChat ? addLiveChat(set, 5, "unknown7", "SMS", {"+1555"}) : nullptr;
        const _MsgRecycleMessage assigned = recycled(-2047483649, "SMS", 12, "unknown7");
        const _MsgRecycleMessage unknown = recycled(-2047483650, "SMS", 7, "");
        const QList<_MsgRecycleMessage> list = assignedFirst
                ? QList<_MsgRecycleMessage> {assigned, unknown}
                : QList<_MsgRecycleMessage> {unknown, assigned};
        MessageRecycleDb::groupRecycledMessages(ds, list);
        const _MsgChat *ofUnknown = set.messages.value(unknown.ROWID)->chat;
        const _MsgChat *ofAssigned = set.messages.value(assigned.ROWID)->chat;
        QVERIFY(ofUnknown && ofAssigned);
        QVERIFY(ofUnknown != ofAssigned);
        // The unknown record goes to -(7 + kUnknownChatBase), which isUnknownRecoveredChat
        // recognises.
        QCOMPARE(ofUnknown->ROWID, -(7 + kUnknownChatBase));
        QVERIFY(isUnknownRecoveredChat(ofUnknown->ROWID));
        QCOMPARE(ofAssigned->chat_identifier, QString("unknown7"));
        QVERIFY(!isUnknownRecoveredChat(ofAssigned->ROWID));
        // A live SMS chat named "unknown7" takes the assigned record; otherwise a new chat with id
        // -(12 + kRecoveredChatBase) is made from handle_id 12.
        if (live)
            QCOMPARE(ofAssigned, live);
        else
            QCOMPARE(ofAssigned->ROWID, -(12 + kRecoveredChatBase));
    }

    // New chats must never reuse an id held by another chat or handle, whatever handle_id the
    // records carry: zero, negative, or the qint64 extremes.
    void recoveredChatsNeverShareAnId()
    {
        MsgDataSet ds;
        ds.reset();
        _MsgDataSet &set = *ds.data();
        // Already taken: a chat and a lone handle where new conversations would go.
        addLiveChat(set, -1947483647, "earlier", "SMS", {});
        auto *h = new _MsgHandle;
        h->ROWID = -1947483648;
        set.handles.insert(h->ROWID, h);

        // The largest qint64 handle_id has no room in the id range and has to be placed some other
        // way.
        const qint64 big = std::numeric_limits<qint64>::max();
        // Salvaged rows of an iOS 5 database all carry handle_id 0; damaged
        // ones may carry anything.
        const QList<_MsgRecycleMessage> list = {
                recycled(-2047483649, "SMS", 0, "+111"),
                recycled(-2047483650, "SMS", 0, "+222"),
                recycled(-2047483651, "iMessage", 0, "a@example.com"),
                recycled(-2047483652, "SMS", -3, "+333"),
                recycled(-2047483653, "SMS", big, "+444"),
                recycled(-2047483654, "SMS", big, ""),
                recycled(-2047483655, "SMS", std::numeric_limits<qint64>::min(), ""),
                recycled(-2047483656, "SMS", 0, ""),
        };
        MessageRecycleDb::groupRecycledMessages(ds, list);

        QSet<qint64> ids;
        QSet<QString> identifiers;
        // Each record must have a chat that is in the set under the chat's own id.
        for (const _MsgRecycleMessage &r : list) {
            _MsgMessage *m = set.messages.value(r.ROWID);
            QVERIFY(m && m->chat);
            QCOMPARE(set.chats.value(m->chat->ROWID), m->chat);
            const QString ident = m->chat->chat_identifier;
            // Records with no identifier land at or below -2047483647, in the unknown range.
            if (r.chat_identifier.isEmpty()) {
                QVERIFY2(m->chat->ROWID <= -2047483647, qPrintable(ident));
            } else {
                QCOMPARE(ident, r.chat_identifier);
                QVERIFY2(m->chat->ROWID <= -1947483647 && m->chat->ROWID > -2047483647,
                         qPrintable(ident));
                QCOMPARE(m->handle, set.handles.value(m->chat->ROWID));
            }
            // On the first sight of each identifier, its chat id must not have been used by any
            // other identifier.
            if (!identifiers.contains(ident)) {
                identifiers.insert(ident);
                QVERIFY2(!ids.contains(m->chat->ROWID), qPrintable(ident));
                ids.insert(m->chat->ROWID);
            }
        }
        // The taken ids kept their records.
        QCOMPARE(set.chats.value(-1947483647)->chat_identifier, QString("earlier"));
        QCOMPARE(set.handles.value(-1947483648), h);
        // One conversation per identifier; out-of-range handle ids start at
        // the top of their range and move down to a free id.
        QCOMPARE(identifiers.size(), 8);
        // The one live chat plus eight new ones, one per identifier.
        QCOMPARE(set.chats.size(), 1 + 8);
    }

    // A deletion of salvaged and live messages killed between its two
    // commits left its record: the salvaged rows go only when sms.db shows
    // that its part was committed; whatever else is found keeps them.
    void interruptedDeletionIsFinishedOrDropped_data()
    {
        using R = IOS6MessageDb::RecycleDeletion;
        QTest::addColumn<QByteArray>("record"); // %1, %2: the live rows' rowids
        QTest::addColumn<int>("liveGone"); // live rows deleted before the finish
        QTest::addColumn<bool>("smsMissing");
        QTest::addColumn<bool>("locked"); // another run holds the record
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("salvagedLeft");
        QTest::addColumn<bool>("recordLeft");
        // Version 1, salvaged rowids 1 and 3, and the live rows as [rowid, guid] pairs; %1 and %2
        // are filled with the real live rowids when the record is written.
        const QByteArray good = R"({"version":1,"recycle":[1,3],"live":[[%1,"LIVE-1"],[%2,""]]})";
        // Both named live rows are gone, so the deletion is finished: salvaged rows 1 and 3 are
        // removed, leaving 2 of 4, and the record is removed.
        QTest::newRow("sms.db committed") << good << 2 << false << false << int(R::Finished) << 2
                                          << false;
        // None or only one of the live rows is gone: the salvaged rows stay and the record is
        // dropped.
        QTest::newRow("sms.db not committed")
                << good << 0 << false << false << int(R::Undone) << 4 << false;
        QTest::newRow("sms.db changed since")
                << good << 1 << false << false << int(R::Undone) << 4 << false;
        // The live rows exist but under other guids, which counts as gone, so the deletion is
        // finished.
        QTest::newRow("a live row under another guid")
                << QByteArray(R"({"version":1,"recycle":[1,3],"live":[[%1,"OTHER"],[%2,"X"]]})")
                << 0 << false << false << int(R::Finished) << 2 << false;
        // Cut-off JSON, an empty live list, a non-number rowid or another version all undo: every
        // salvaged row stays.
        QTest::newRow("damaged") << QByteArray("{\"version\":1,\"recy") << 2 << false << false
                                 << int(R::Undone) << 4 << false;
        QTest::newRow("no live rows named")
                << QByteArray(R"({"version":1,"recycle":[1],"live":[]})") << 2 << false << false
                << int(R::Undone) << 4 << false;
        QTest::newRow("a recycle row that is no number")
                << QByteArray(R"({"version":1,"recycle":["1"],"live":[[%1,"LIVE-1"]]})") << 2
                << false << false << int(R::Undone) << 4 << false;
        QTest::newRow("another version")
                << QByteArray(R"({"version":2,"recycle":[1],"live":[[%1,"LIVE-1"]]})") << 2
                << false << false << int(R::Undone) << 4 << false;
        // Without sms.db, or while another run holds the lock, nothing is decided: all rows and
        // the record stay.
        QTest::newRow("sms.db missing")
                << good << 2 << true << false << int(R::Kept) << 4 << true;
        QTest::newRow("held by a running deletion")
                << good << 2 << false << true << int(R::Kept) << 4 << true;
        // Lock files that no running deletion holds: a crashed run's whose
        // pid is now this process's, and one a power cut left empty.
        QTest::newRow("stale lock naming this process")
                << good << 2 << false << false << int(R::Finished) << 2 << false;
        QTest::newRow("stale empty lock")
                << good << 2 << false << false << int(R::Finished) << 2 << false;
        // No record, only the partial .new file written below: nothing to do, and the .new file
        // must be removed.
        QTest::newRow("no record") << QByteArray() << 2 << false << false << int(R::Nothing) << 4
                                   << false;
    }

    void interruptedDeletionIsFinishedOrDropped()
    {
        QFETCH(QByteArray, record);
        QFETCH(int, liveGone);
        QFETCH(bool, smsMissing);
        QFETCH(bool, locked);
        QFETCH(int, result);
        QFETCH(int, salvagedLeft);
        QFETCH(bool, recordLeft);

        const QString store = newStore();
        // The rowids of the two live rows the record names.
        qint64 live[2] = {};
        {
            // Stores four salvaged messages, rowids 1 to 4, then closes both databases so that the
            // raw writes below can reach the files.
            IOS6MessageDb sms(QDir(store), "310", true);
            sms.ensureOpen();
            MessageRecycleDb &db = sms.recycleStore();
            db.beginTransaction();
            for (int i = 0; i < 4; ++i)
                db.insertRecycledMessage(message("", QString("salvaged %1").arg(i), 400000000 + i),
                                         "+12025550143", "+12025550143", 0);
            db.endTransaction(true);
            db.close();
            sms.close();
        }
        const QString smsPath = store + "/file-relay/var/mobile/Library/SMS/sms.db";
        {
            RawSqlite raw(smsPath);
            // The value run returns is used as the inserted row's rowid.
            live[0] = raw.run("insert into message (guid, text) values ('LIVE-1', 'one')");
            live[1] = raw.run("insert into message (guid, text) values ('', 'two')");
            // Never named in any record, so it must survive every row; sms.db ends with 3 -
            // liveGone rows.
            raw.run("insert into message (guid, text) values ('LIVE-3', 'stays')");
            // Deletes the first liveGone named rows, as a committed or half-committed live
            // deletion would have.
            for (int i = 0; i < liveGone; ++i)
                raw.run("delete from message where rowid=?", {live[i]});
        }
        if (smsMissing)
            QVERIFY(QFile::remove(smsPath));
        const QString recordPath = store + "/.delete-recycle";
        if (!record.isEmpty()) {
            QFile f(recordPath);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Fills %1 and %2 with the live rowids; rows without placeholders are written as they
            // are.
            f.write(QString::fromUtf8(record).arg(live[0]).arg(live[1]).toUtf8());
        } else {
            // What a run killed while writing its record leaves.
            QFile f(recordPath + ".new");
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("{\"version\"");
        }
        // Holding the lock with tryLock(0) stands for another running deletion; it is released
        // when holder is destroyed at the end of the test.
        QLockFile holder(recordPath + ".lock");
        if (locked)
            QVERIFY(holder.tryLock(0));
        const QByteArray tag = QTest::currentDataTag();
        // Writes the lock file by hand, either with this process's pid and application name or
        // left empty; neither must keep finishRecycleDeletion from finishing.
        if (tag.startsWith("stale")) {
            QFile f(recordPath + ".lock");
            QVERIFY(f.open(QIODevice::WriteOnly));
            if (tag.contains("naming"))
                f.write(QByteArray::number(QCoreApplication::applicationPid()) + "\n"
                        + QCoreApplication::applicationName().toUtf8() + "\n");
        }

        IOS6MessageDb sms(QDir(store), "310", false);
        QCOMPARE(int(sms.finishRecycleDeletion()), result);
        sms.close();
        // Both databases are closed so that the counts below read the files as written.
        sms.recycleStore().close();
        QCOMPARE(sqliteScalar(store + "/recycle.db", "select count(*) from message").toInt(),
                 salvagedLeft);
        QCOMPARE(QFileInfo::exists(recordPath), recordLeft);
        // When not held by another run, any partial .new record is cleaned up.
        if (!locked)
            QVERIFY(!QFileInfo::exists(recordPath + ".new"));
        if (!smsMissing)
            QCOMPARE(sqliteScalar(smsPath, "select count(*) from message").toInt(), 3 - liveGone);
        // A finished deletion removes exactly the salvaged rows 1 and 3 that the record names.
        if (result == int(IOS6MessageDb::RecycleDeletion::Finished))
            QCOMPARE(sqliteRows(store + "/recycle.db", "select rowid from message where rowid in "
                                                       "(1, 3)"),
                     QList<QVariantList>());
    }

    // Salvaged messages shown beside live ones keep their values as the
    // live reader keeps its own: read as stored (texts of every kind, bytes,
    // empty values), each short text and byte value in the set's value
    // blocks rather than an allocation of its own (the blocks' reference
    // makes it shared), and the message's key in its chat's map as well.
    // Messages live again in sms.db are not shown twice.
    void salvagedValuesAreKeptInTheSet_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("chat");
        QTest::addColumn<QString>("handle");
        QTest::newRow("ascii, one-to-one") << "see you at 8" << QString() << QByteArray()
                                           << "+12025550143" << "+12025550143";
        QTest::newRow("accents and emoji")
                << QString::fromUtf8("caf\u00e9 \U0001F600 \uFFFC") << QString::fromUtf8("r\u00e9")
                << QByteArray("streamtyped\x81\xe8\x03", 14) << "+12025550143" << "+12025550143";
        QTest::newRow("empty text, other handle")
                << "" << "subject" << QByteArray("b") << "chat900" << "+12025550199";
        QTest::newRow("no text, unknown chat")
                << QString() << QString() << QByteArray() << QString() << QString();
        // Values longer than 2048 are exempt from the shared-block check in inBlocks.
        QTest::newRow("long text") << QString(5000, QChar('x')) << QString(3000, QChar('s'))
                                   << QByteArray(4000, 'b') << "+1" << "+1";
    }
    // Stores one salvaged message and one whose guid is then written into sms.db, loads live chats
    // and then salvaged chats, and checks that only the first is shown, with every value as
    // stored.
    void salvagedValuesAreKeptInTheSet()
    {
        QFETCH(QString, text);
        QFETCH(QString, subject);
        QFETCH(QByteArray, body);
        QFETCH(QString, chat);
        QFETCH(QString, handle);
        const QString store = newStore();
        IOS6MessageDb sms(QDir(store), "310", true);
        sms.ensureOpen();
        _MsgMessage m = message("", text, 400000000, 1, "SMS", 4);
        m.subject = subject;
        m.attributedBody = body;
        m.account = "e:";
        MessageRecycleDb &db = sms.recycleStore();
        db.beginTransaction();
        // The second message's guid is given to a live row below, so loading must drop it.
        db.insertRecycledMessage(m, chat, handle, 0);
        db.insertRecycledMessage(message("AAAAAAAA-0000-0000-0000-000000000001", "live again",
                                         400000001),
                                 chat, handle, 0);
        db.endTransaction(true);
        sms.close();
        {
            RawSqlite raw(store + "/file-relay/var/mobile/Library/SMS/sms.db");
            raw.run("insert into message (guid, text) values "
                    "('AAAAAAAA-0000-0000-0000-000000000001', 'live again')");
        }

        MsgDataSet ds;
        ds.reset();
        // Live chats are loaded first, then the salvaged records are grouped into that same set.
        sms.chats(ds);
        sms.loadRecycledChats(ds);
        _MsgDataSet &set = *ds.data();
        QCOMPARE(set.messages.size(), 1);
        const _MsgMessage *got = set.messages.value(-2047483649);
        QVERIFY(got && got->chat);
        QCOMPARE(got->text, text);
        QCOMPARE(got->subject, subject);
        QCOMPARE(got->subject.isEmpty(), subject.isEmpty());
        QCOMPARE(got->attributedBody, body);
        QCOMPARE(got->account, QString("e:"));
        QVERIFY(got->highlight);
        // An empty identifier becomes "unknown" followed by handle_id 4.
        QCOMPARE(got->chat->chat_identifier, chat.isEmpty() ? QString("unknown4") : chat);
        // The conversation made for the record holds one handle, its
        // identifier: the sender only when the record names no other.
        if (handle == chat) {
            QVERIFY(got->handle);
            QCOMPARE(got->handle->id, got->chat->chat_identifier);
        } else {
            QVERIFY(!got->handle);
        }

        // Held by the set's blocks beside the record: shared, not detached.
        auto inBlocks = [](const auto &value) {
            return value.isEmpty() || value.size() > 2048 || !value.isDetached();
        };
        QVERIFY(inBlocks(got->guid));
        QVERIFY(inBlocks(got->text));
        QVERIFY(inBlocks(got->subject));
        QVERIFY(inBlocks(got->attributedBody));
        QCOMPARE(got->chat->messages.size(), 1);
        const QString key = got->chat->messages.begin().key();
        QCOMPARE(key, QString("-2047483649"));
        QCOMPARE(got->chat->messages.value(key), got);
        // The chat's key for the message is shared as well, not a private copy.
        QVERIFY(!got->chat->messages.begin().key().isDetached());
    }

    // Salvaged messages whose guid a live row has again are dropped, the
    // others kept in their order; when the salvaged messages are many
    // beside the live rows, only guids some live row may have are asked for.
    void dropsMessagesLiveAgain_data()
    {
        QTest::addColumn<int>("live");
        QTest::addColumn<int>("asked");
        // With three live rows, three guid look-ups run; with forty, one look-up runs for each of
        // the six salvaged guids.
        QTest::newRow("few live rows: their guids read first") << 3 << 3;
        QTest::newRow("many live rows: each guid asked") << 40 << 6;
    }
    void dropsMessagesLiveAgain()
    {
        QFETCH(int, live);
        QFETCH(int, asked);
        const QString store = newStore();
        IOS6MessageDb sms(QDir(store), "310", true);
        sms.ensureOpen();
        sms.close();
        auto guid = [](int i) {
            return QString("BBBBBBBB-0000-0000-0000-%1").arg(i, 12, 10, QChar('0'));
        };
        {
            RawSqlite raw(store + "/file-relay/var/mobile/Library/SMS/sms.db");
            // Live guids are numbered 0 to live-1, so guids 1 and 2 are live in both rows, and
            // 1000 to 1002 never are.
            for (int i = 0; i < live; ++i)
                raw.run("insert into message (guid, text) values (?, 'live')", {guid(i)});
            // A live row without a guid matches a salvaged one with an empty guid.
            raw.run("insert into message (guid, text) values ('', 'no guid')");
        }
        // Live again: guids 1 and 2, and the empty one; the others are not.
        const QStringList salvaged = {guid(1), guid(1000), "", guid(2), guid(1001), guid(1002)};
        QList<_MsgRecycleMessage> list;
        for (qsizetype i = 0; i < salvaged.size(); ++i) {
            // Ids fall by one per record, from -2047483649, as a list read from the store would.
            _MsgRecycleMessage r = recycled(-2047483649 - i, "SMS", 1, "+1");
            r.guid = salvaged[i];
            list << r;
        }
        sms.ensureOpen();
        int steps = 0;
        sqlite3_trace_v2(
                sms.handle(), SQLITE_TRACE_STMT,
                [](unsigned, void *count, void *stmt, void *) -> int {
                    if (QByteArray(sqlite3_sql(static_cast<sqlite3_stmt *>(stmt)))
                                .startsWith("select rowid from message where guid=?"))
                        ++*static_cast<int *>(count);
                    return 0;
                },
                &steps);
        // The list is edited in place: records whose guid is live again are removed, and the
        // others keep their order.
        MessageRecycleDb::dropLiveAgain(sms, list);
        sqlite3_trace_v2(sms.handle(), 0, nullptr, nullptr);
        QStringList kept;
        for (const _MsgRecycleMessage &r : std::as_const(list))
            kept << r.guid;
        QCOMPARE(kept, QStringList({guid(1000), guid(1001), guid(1002)}));
        // Only the guid look-ups counted by the trace, which must match the row's expected number.
        QCOMPARE(steps, asked);
    }

    // Grouping keeps the first of messages that share a row id, whatever
    // the order of the list (a list read from the store comes with each id
    // below the one before; others may come in any order).
    void groupingKeepsTheFirstOfARowId_data()
    {
        QTest::addColumn<QList<qint64>>("ids");
        QTest::newRow("store order") << QList<qint64> {-1, -2, -3};
        QTest::newRow("repeated at once") << QList<qint64> {-1, -1, -2};
        QTest::newRow("repeated after the order breaks") << QList<qint64> {-2, -1, -2, -3};
        QTest::newRow("repeated before the order breaks") << QList<qint64> {-2, -3, -3, -1, -3};
        QTest::newRow("rising") << QList<qint64> {-3, -2, -1, -2, -3};
    }
    void groupingKeepsTheFirstOfARowId()
    {
        QFETCH(QList<qint64>, ids);
        MsgDataSet ds;
        ds.reset();
        QList<_MsgRecycleMessage> list;
        QMap<qint64, QString> first;
        for (qsizetype i = 0; i < ids.size(); ++i) {
            // Small ids become record ids: -1 gives -2047483649.
            const qint64 rowid = ids[i] - 2047483648;
            _MsgRecycleMessage r = recycled(rowid, "SMS", 1, "+12025550143");
            r.text = QString("number %1").arg(i);
            // The text of the first record with each id is the one grouping must keep.
            if (!first.contains(rowid))
                first.insert(rowid, r.text);
            list << r;
        }
        MessageRecycleDb::groupRecycledMessages(ds, list);
        _MsgDataSet &set = *ds.data();
        QCOMPARE(set.messages.size(), first.size());
        for (auto it = first.cbegin(); it != first.cend(); ++it) {
            const _MsgMessage *m = set.messages.value(it.key());
            QVERIFY(m);
            QCOMPARE(m->text, it.value());
        }
        // All records share a service, handle_id and identifier, so they form one new chat that
        // holds one message per distinct id.
        QCOMPARE(set.chats.size(), 1);
        QCOMPARE(set.chats.first()->messages.size(), first.size());
    }

    // Stores two messages without opening sms.db, loads them and groups them into a set that has
    // none yet.
    void loadedStoreGroupsEndToEnd()
    {
        const QString store = newStore();
        IOS6MessageDb sms(QDir(store), "310", true);
        MessageRecycleDb &db = sms.recycleStore();
        db.beginTransaction();
        db.insertRecycledMessage(message("", "to anna", 400000000, 1, "SMS", 4), "+12025550143",
                                 "+12025550143", 11);
        db.insertRecycledMessage(message("", "who?", 400000100, 0, "SMS", 5), "", "", 12);
        db.endTransaction(true);

        MsgDataSet ds; // no set yet: grouping makes one
        MessageRecycleDb::groupRecycledMessages(ds, db.loadRecycledMessages());
        _MsgDataSet &set = *ds.data();
        QCOMPARE(set.messages.size(), 2);
        // Stored rowid 1 is record -2047483649; with an identifier and handle_id 4 it goes to
        // -(1947483647 + 4) = -1947483651.
        QCOMPARE(set.messages.value(-2047483649)->chat, set.chats.value(-1947483651));
        // Rowid 2 has no identifier and handle_id 5, so it goes to -(2047483647 + 5) =
        // -2047483652, named "unknown5".
        QCOMPARE(set.messages.value(-2047483650)->chat, set.chats.value(-2047483652));
        QCOMPARE(set.chats.value(-2047483652)->chat_identifier, QString("unknown5"));
    }

    // The record of a deletion of salvaged and live messages, and the record
    // of a change of several files, are written only under their lock. One
    // that cannot be made (not a busy one) stops the run before it writes,
    // with the reason.
    void recordsNeedTheirLock_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QString>("way");
        // Four rows: each kind of record with each way of making its lock fail.
        for (const char *record : {"deletion", "file change"})
            for (const char *way : {"folder at its name", "refused lock call"})
                QTest::newRow(qPrintable(QString("%1, %2").arg(record, way)))
                        << QString(record) << QString(way);
    }
    void recordsNeedTheirLock()
    {
        QFETCH(QString, record);
        QFETCH(QString, way);
        const QString store = newStore();
        const bool deletion = record == "deletion";
        // The file-change record is the path SwapJournal reports for this store.
        const QString recordPath = deletion ? store + "/.delete-recycle"
                                            : SwapJournal::recordPath(store, QString());
        const QString lock = recordPath + ".lock";
        // Clears the refusal hook when the test returns, even when a check fails early.
        auto restore = qScopeGuard([] { FileLock::setRefusalForTesting({}); });
        QString reason;
        if (way == "folder at its name") {
            // A directory at the lock's path keeps the lock file from being made; the error must
            // carry the OS text for that case.
            QVERIFY(QDir().mkpath(lock));
            reason = "Is a directory";
        } else {
            // The hook refuses only this test's lock path, with ENOLCK, whose standard text is "No
            // locks available".
            FileLock::setRefusalForTesting(
                    [lock](const QString &path) { return path == lock ? ENOLCK : 0; });
            reason = "No locks available";
        }
        const QByteArray staged("new contents");
        QString error;
        try {
            if (deletion) {
                IOS6MessageDb sms(QDir(store), "310", true);
                // Recycle rowids 1 and 2, and one live row 5 with its guid.
                sms.writeRecycleDeletionRecord({1, 2}, {{5, "LIVE-5"}});
            } else {
                QFile f(store + "/staged");
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(staged);
                f.close();
                SwapJournal journal(store);
                journal.replace(store + "/target", store + "/staged");
                // The record is written when the journal begins, so the lock failure must surface
                // here.
                journal.begin();
            }
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        // The error must give both the general reason and the OS reason.
        QVERIFY2(error.contains("cannot be recorded safely") && error.contains(reason),
                 qPrintable(error));
        // Nothing was written: no record, no partial .new file, and no file at the replaced
        // target.
        QVERIFY(!QFileInfo::exists(recordPath));
        QVERIFY(!QFileInfo::exists(recordPath + ".new"));
        QVERIFY(!QFileInfo::exists(store + "/target"));
    }
};

// Runs the tests without a GUI application object; the moc include supplies the Q_OBJECT code for
// a class declared in this file.
QTEST_GUILESS_MAIN(TestRecycle)
#include "tst_recycle.moc"
