/*
 * Checks how IOS6MessageDb's ensureOpen treats sms.db. It creates the folders and the full schema
 * when the file is missing, adds columns to an existing phone copy when the upgrade flag is set,
 * and leaves a copy byte-identical when it is not. Each test builds its input with PhoneSmsDb, the
 * shared generator or raw files. It then inspects the result through a separate RawSqlite
 * connection, or through the database's own queries, and compares SHA-256 digests and folder
 * listings to prove that nothing was written. Races with another writer are staged through a
 * process-wide kill-point hook that ensureOpen calls at named points; each test clears it with a
 * scope guard. Every test works in a fresh store folder, so only the shared TestEnv carries over
 * between tests.
 */
#include "store/ios6messagedb.h"
#include "store/swapjournal.h"
#include "tests/support/phonesmsdb.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/testenv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QtTest>
#include <memory>

namespace {

// Ordered column list the message table must have after a fresh creation and after any upgrade.
// Because the comparison is by ordered list, columns an upgrade adds must land at the end in
// exactly this order.
const QStringList kMessageColumns = {"ROWID",
                                     "guid",
                                     "text",
                                     "replace",
                                     "service_center",
                                     "handle_id",
                                     "subject",
                                     "country",
                                     "attributedBody",
                                     "version",
                                     "type",
                                     "service",
                                     "account",
                                     "account_guid",
                                     "error",
                                     "date",
                                     "date_read",
                                     "date_delivered",
                                     "is_delivered",
                                     "is_finished",
                                     "is_emote",
                                     "is_from_me",
                                     "is_empty",
                                     "is_delayed",
                                     "is_auto_reply",
                                     "is_prepared",
                                     "is_read",
                                     "is_system_message",
                                     "is_sent",
                                     "has_dd_results",
                                     "is_service_message",
                                     "is_forward",
                                     "was_downgraded",
                                     "is_archive",
                                     "cache_has_attachments",
                                     "cache_roomnames",
                                     "was_data_detected",
                                     "was_deduplicated",
                                     "is_audio_message",
                                     "is_played",
                                     "date_played",
                                     "item_type",
                                     "other_handle",
                                     "group_title",
                                     "group_action_type",
                                     "share_status",
                                     "share_direction",
                                     "is_expirable",
                                     "expire_state",
                                     "message_action_type",
                                     "logic_hash"};
// Chat columns common to every schema here; callers append group_id and, for local databases,
// _last to form the expected list.
const QStringList kChatBaseColumns
        = {"ROWID",       "guid",          "style",           "state",
           "account_id",  "properties",    "chat_identifier", "service_name",
           "room_name",   "account_login", "is_archived",     "last_addressed_handle",
           "display_name"};

// SHA-256 of the whole file. An unreadable or missing file yields an empty array, so two missing
// files compare equal.
QByteArray fileDigest(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// Lists files, folders and hidden entries, sorted by name, so any journal, -wal or -shm file left
// next to sms.db shows up as a difference.
QStringList folderListing(const QString &path)
{
    return QDir(path).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                                QDir::Name);
}

// Runs the query on the database's own connection and returns the first column of the first row as
// text, or the literal "<no row>" when there is none.
QString queryText(IOS6MessageDb &db, const QString &sql)
{
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql(sql));
    return c.moveNext() ? c.getText(c.columnName(0)) : QString("<no row>");
}

// A small phone database with two chats, a group chat, a system item and an
// attachment with its file.
void fillPhoneDb(PhoneSmsDb &db)
{
    // Three handles on two services; the first also carries an uncanonicalized form of its id.
    qint64 anna = db.addHandle("+12025550143", "SMS", "us", "(202) 555-0143");
    qint64 ben = db.addHandle("ben@example.com", "iMessage", "us");
    qint64 carl = db.addHandle("+12025550177", "iMessage", "us");
    qint64 c1 = db.addChat(anna);
    // A group chat of the second and third handles, with a title.
    qint64 c2 = db.addGroupChat({ben, carl}, "iMessage", "Climbing");
    // The trailing true marks this first text differently from the rest; the second text carries
    // an emoji outside the Basic Multilingual Plane.
    db.addText(c1, "Hi Anna", anna, 400000000, true);
    qint64 m = db.addText(c1, QString::fromUtf8("See you \U0001F600"), anna, 400000100);
    db.addAttachment(m, "IMG_0001.JPG", QByteArray("jpeg bytes"));
    db.addText(c2, "Who brings the rope?", ben, 400000200);
    // A system item needs the item_type columns, so this fixture holds 4 messages with them and 3
    // without, which is what the byte-identity test counts.
    if (db.schema().itemTypeColumns)
        db.addSystemItem(c2, 2, 0, -1, 400000300, "Climbing");
}

} // namespace

class TestLocalDb : public QObject
{
    Q_OBJECT

private:
    // Created once in initTestCase and kept for the whole run; newStore builds every store path
    // under its home folder.
    std::unique_ptr<TestEnv> env;
    int counter = 0;
    QString newStore()
    {
        // Each call returns a new path, stores/s1, stores/s2 and so on. Nothing is created here,
        // so tests can rely on the folder being absent.
        return QDir(env->home()).absoluteFilePath(QString("stores/s%1").arg(++counter));
    }

private slots:
    void initTestCase() { env = std::make_unique<TestEnv>(); }

    // Another writer (another window's or program's backup) makes the same
    // missing database in the instant this open makes it: the open takes
    // the other's database as it is, and nothing of it is lost.
    void openRacedByAnotherWriter_data()
    {
        // The race must end the same way whether or not this open would upgrade.
        QTest::addColumn<bool>("upgrade");
        QTest::newRow("with upgrade") << true;
        QTest::newRow("without upgrade") << false;
    }
    void openRacedByAnotherWriter()
    {
        QFETCH(bool, upgrade);
        const QString store = newStore();
        IOS6MessageDb db(QDir(store), "310", upgrade);
        bool raced = false;
        // The hook is process-wide and fires at every named point ensureOpen passes. It acts only
        // at "database-file-created". raced is set before the nested open, so the inner
        // ensureOpen's own kill points reach a hook that returns at once.
        setKillPointHook([&](const char *point) {
            if (qstrcmp(point, "database-file-created") != 0 || raced)
                return;
            raced = true;
            // The other writer opens the file this open has just made, gives
            // it the schema and commits a message.
            IOS6MessageDb other(QDir(store), "310", true);
            other.ensureOpen();
            other.executeThrow("insert into message (guid, text) values ('OTHER-1', 'kept')");
            other.close();
        });
        // Clears the hook on every exit, including a QVERIFY that returns early, so later tests
        // run without it.
        auto unhook = qScopeGuard([] { setKillPointHook({}); });
        db.ensureOpen();
        QVERIFY(raced);
        QVERIFY(db.isOpen());
        db.close();
        RawSqlite raw(db.smsDbPath(), false, true);
        QCOMPARE(raw.scalar("select text from message where guid='OTHER-1'").toString(),
                 QString("kept"));
        // The full column list is expected even in the no-upgrade row, because the schema came
        // from the other writer.
        QCOMPARE(raw.columns("message"), kMessageColumns);
    }

    // Another writer's file appears, still empty, between this open's look
    // for the database and its creating one; this open then cannot give it
    // a schema (the other writer holds it). The file is the other writer's:
    // it stays, whatever this open's failure.
    void openRacedByAnotherWriterKeepsItsEmptyFile()
    {
        const QString store = newStore();
        IOS6MessageDb db(QDir(store), "310", false);
        const QString path = db.smsDbPath();
        std::unique_ptr<RawSqlite> other;
        setKillPointHook([&](const char *point) {
            // Fires once at "database-file-creating", before this open makes the file. It creates
            // an empty file and takes the write lock with BEGIN IMMEDIATE, so this open's schema
            // script cannot write.
            if (qstrcmp(point, "database-file-creating") != 0 || other)
                return;
            QFile made(path);
            if (!made.open(QIODevice::WriteOnly))
                return;
            made.close();
            other = std::make_unique<RawSqlite>(path);
            other->exec("BEGIN IMMEDIATE");
        });
        auto unhook = qScopeGuard([] { setKillPointHook({}); });
        // The open must fail with an exception and stay closed.
        QVERIFY_THROWS_EXCEPTION(std::exception, db.ensureOpen());
        QVERIFY(other);
        QVERIFY(!db.isOpen());
        // Unlike failedCreationLeavesNoFile, the file is not this open's, so it must not be
        // deleted on failure.
        QVERIFY2(QFileInfo(path).isFile(), "the other writer's file was removed");
        // Still the other writer's to finish: it gives the file its schema.
        other->exec("CREATE TABLE mine(x); COMMIT");
        other.reset();
        RawSqlite raw(path, false, true);
        QCOMPARE(raw.columns("mine"), QStringList {"x"});
    }

    void createsFoldersAndSchema_data()
    {
        QTest::addColumn<bool>("upgrade");
        QTest::newRow("with upgrade") << true;
        QTest::newRow("without upgrade") << false;
    }
    void createsFoldersAndSchema()
    {
        QFETCH(bool, upgrade);
        // Several levels that do not exist yet, to show ensureOpen makes every folder on the way.
        const QString store = newStore() + "/not/yet/there";
        IOS6MessageDb db(QDir(store), "310", upgrade);
        QCOMPARE(db.iosVersion(), 6);
        QVERIFY(!QFileInfo::exists(store)); // the constructor touches nothing
        // The database lives at a fixed path inside the store, under
        // file-relay/var/mobile/Library/SMS.
        QCOMPARE(db.smsDbPath(), store + "/file-relay/var/mobile/Library/SMS/sms.db");

        db.ensureOpen();
        QVERIFY(db.isOpen());
        QCOMPARE(db.iosVersion(), 6);
        QVERIFY(QFileInfo(db.smsDbPath()).isFile());
        // Opening the message database creates neither side file.
        QVERIFY(!QFileInfo::exists(store + "/recycle.db"));
        QVERIFY(!QFileInfo::exists(store + "/ct-phone.db"));

        RawSqlite raw(db.smsDbPath(), false, true);
        QCOMPARE(raw.columns("message"), kMessageColumns);
        QCOMPARE(raw.columns("handle"),
                 QStringList({"ROWID", "id", "country", "service", "uncanonicalized_id", "_ct_name",
                              "_photo"}));
        // A locally created database gets group_id and the local _last column on chat.
        QCOMPARE(raw.columns("chat"), kChatBaseColumns + QStringList({"group_id", "_last"}));
        QCOMPARE(raw.columns("attachment"),
                 QStringList({"ROWID", "guid", "created_date", "start_date", "filename", "uti",
                              "mime_type", "transfer_state", "is_outgoing", "user_info",
                              "transfer_name", "total_bytes"}));
        QCOMPARE(raw.columns("chat_handle_join"), QStringList({"chat_id", "handle_id"}));
        QCOMPARE(raw.columns("chat_message_join"), QStringList({"chat_id", "message_id"}));
        QCOMPARE(raw.columns("message_attachment_join"),
                 QStringList({"message_id", "attachment_id"}));

        // Statement order of the script, as sqlite_master records it.
        QStringList order;
        // Ordering sqlite_master by rowid gives creation order; automatic sqlite_ entries are
        // skipped.
        for (const QVariantList &r : raw.rows("select name from sqlite_master where name not "
                                              "like 'sqlite_%' order by rowid"))
            order << r.value(0).toString();
        QCOMPARE(order,
                 QStringList({"message", "message_idx_handle", "message_idx_logic_hash",
                              "clean_orphaned_handles2", "handle", "chat", "chat_idx_last",
                              "chat_idx_identifier", "attachment", "chat_handle_join",
                              "clean_orphaned_handles", "chat_message_join",
                              "chat_message_join_idx_message_id", "clean_orphaned_messages",
                              "message_attachment_join", "clean_orphaned_attachments",
                              "set_message_has_attachments", "clear_message_has_attachments"}));
        // Defaults a new row relies on.
        raw.close();
        // The raw connection is closed first and the row is written through the database's own
        // connection; only guid is given, so every other value comes from a column default.
        db.executeThrow(Sqlite3Sql("insert into message(guid) values('g')"));
        // Expected defaults: other_handle -1, item_type 0, version 0.
        QCOMPARE(queryText(db, "select other_handle||','||item_type||','||version from message"),
                 QString("-1,0,0"));

        // The cached definitions, searched by the readers and writers.
        const QHash<QString, QString> &schemas = db.tableSchemas();
        for (const char *t : {"message", "handle", "chat", "attachment", "chat_handle_join",
                              "chat_message_join", "message_attachment_join"})
            QVERIFY2(schemas.value(t).startsWith("CREATE TABLE", Qt::CaseInsensitive), t);
        QVERIFY(schemas.value("message").contains("logic_hash"));
        QVERIFY(schemas.value("message").contains("item_type"));
        QVERIFY(schemas.value("handle").contains("_ct_name TEXT", Qt::CaseInsensitive));
        QVERIFY(schemas.value("handle").contains("_photo BLOB", Qt::CaseInsensitive));
        QVERIFY(schemas.value("chat").contains("_last INTEGER", Qt::CaseInsensitive));
        QVERIFY(schemas.value("chat").contains("group_id"));

        // A second open returns at once and does not refresh the cache.
        db.executeThrow(Sqlite3Sql("create table later(a)"));
        db.ensureOpen();
        QVERIFY(!db.tableSchemas().contains("later"));
    }

    void reopenLeavesCompleteDatabaseAlone()
    {
        const QString store = newStore();
        QString path;
        {
            IOS6MessageDb db(QDir(store), "310", true);
            db.ensureOpen();
            db.executeThrow(Sqlite3Sql("insert into message(guid, text) values('g1', 'kept')"));
            path = db.smsDbPath();
        }
        // Digest taken after the first connection closed; the second open must neither migrate nor
        // rewrite a database that already has the full schema.
        const QByteArray before = fileDigest(path);
        {
            IOS6MessageDb db(QDir(store), "310", true);
            db.ensureOpen();
            QCOMPARE(queryText(db, "select text from message where guid='g1'"), QString("kept"));
        }
        QCOMPARE(fileDigest(path), before);
        // Only sms.db may remain, so no journal is left behind by the reopen.
        QCOMPARE(folderListing(QFileInfo(path).absolutePath()), QStringList({"sms.db"}));
    }

    void upgradeAddsMissingColumnsAndKeepsRows_data()
    {
        QTest::addColumn<PhoneSchema>("schema");
        QTest::addColumn<QStringList>("chatColumns");
        // Phone schemas gain group_id only; the older local archive already had _last, which
        // stays.
        QTest::newRow("phone iOS 6")
                << PhoneSchema::ios6() << kChatBaseColumns + QStringList("group_id");
        QTest::newRow("phone without item_type")
                << PhoneSchema::ios6WithoutItemType() << kChatBaseColumns + QStringList("group_id");
        QTest::newRow("older archive") << PhoneSchema::olderLocal()
                                       << kChatBaseColumns + QStringList({"group_id", "_last"});
    }
    void upgradeAddsMissingColumnsAndKeepsRows()
    {
        QFETCH(PhoneSchema, schema);
        QFETCH(QStringList, chatColumns);
        const QString store = newStore();
        QString path;
        {
            PhoneSmsDb phone(store, schema);
            fillPhoneDb(phone);
            path = phone.path();
        }
        // Rows snapshot taken through a separate connection before the upgrade, compared after it
        // to show no row or value changed.
        const QList<QVariantList> rowsBefore = sqliteRows(
                path, "select rowid, guid, text, handle_id, date from message order by rowid");
        QVERIFY(rowsBefore.size() >= 3);

        IOS6MessageDb db(QDir(store), "310", true);
        db.ensureOpen();
        {
            RawSqlite raw(path, false, true);
            QCOMPARE(raw.columns("message"), kMessageColumns);
            QCOMPARE(raw.columns("chat"), chatColumns);
            // Local columns of handle and chat._last are never added.
            QCOMPARE(raw.columns("handle").contains("_ct_name"), schema.localColumns);
            QCOMPARE(raw.rows("select rowid, guid, text, handle_id, date from message order by "
                              "rowid"),
                     rowsBefore);
            // A column the upgrade adds gets its index as well.
            QCOMPARE(raw.scalar("select count(*) from sqlite_master where type='index' and "
                                "name='message_idx_logic_hash'")
                             .toInt(),
                     1);
            // For a schema without item_type, every old row must read the column defaults after
            // the upgrade, for example all 3 fixture messages.
            if (!schema.itemTypeColumns) // rows that predate the column get its default
                QCOMPARE(raw.scalar("select count(*) from message where other_handle=-1 and "
                                    "item_type=0")
                                 .toInt(),
                         int(rowsBefore.size()));
        }
        // The cache shows the added columns, so writers fill them.
        QVERIFY(db.tableSchemas().value("message").contains("logic_hash"));
        QVERIFY(db.tableSchemas().value("message").contains("item_type"));
        QVERIFY(db.tableSchemas().value("chat").contains("group_id"));
    }

    void upgradeKeepsExistingLogicHashWithoutIndex()
    {
        const QString store = newStore();
        QString path;
        {
            PhoneSmsDb phone(store, PhoneSchema::ios6());
            fillPhoneDb(phone);
            // logic_hash already exists without its index, so the upgrade leaves the column alone
            // and creates no index for it.
            phone.db().exec("ALTER TABLE message ADD COLUMN logic_hash TEXT;");
            path = phone.path();
        }
        IOS6MessageDb db(QDir(store), "310", true);
        db.ensureOpen();
        QCOMPARE(sqliteScalar(path,
                              "select count(*) from sqlite_master where "
                              "name='message_idx_logic_hash'")
                         .toInt(),
                 0);
        // The other missing columns are still added.
        QVERIFY(db.tableSchemas().value("chat").contains("group_id"));
    }

    void phoneCopyWithoutUpgradeStaysByteIdentical_data()
    {
        QTest::addColumn<PhoneSchema>("schema");
        // The same phone schema with write-ahead logging, to show that no -wal or -shm files stay
        // behind either.
        PhoneSchema wal = PhoneSchema::ios6();
        wal.wal = true;
        QTest::newRow("rollback journal") << PhoneSchema::ios6();
        QTest::newRow("write-ahead log") << wal;
        QTest::newRow("without item_type") << PhoneSchema::ios6WithoutItemType();
    }
    void phoneCopyWithoutUpgradeStaysByteIdentical()
    {
        QFETCH(PhoneSchema, schema);
        const QString store = newStore();
        QString path;
        {
            PhoneSmsDb phone(store, schema);
            fillPhoneDb(phone);
            path = phone.path();
        }
        const QString folder = QFileInfo(path).absolutePath();
        const QByteArray before = fileDigest(path);
        const QStringList listing = folderListing(folder);
        {
            IOS6MessageDb db(QDir(store), "310", false);
            db.ensureOpen();
            // 4 messages when the system item could be written, 3 when it could not.
            QCOMPARE(queryText(db, "select count(*) from message"),
                     QString(schema.itemTypeColumns ? "4" : "3"));
            // Without upgrade, the cache mirrors the file as it is, so writers see no added
            // columns.
            QVERIFY(!db.tableSchemas().value("message").contains("logic_hash"));
            QCOMPARE(db.tableSchemas().value("message").contains("item_type"),
                     schema.itemTypeColumns);
            QVERIFY(!db.tableSchemas().value("handle").contains("_ct_name", Qt::CaseInsensitive));
            QVERIFY(!db.tableSchemas().value("chat").contains("group_id"));
        }
        // Both the bytes and the folder contents must match what was there before the open.
        QCOMPARE(fileDigest(path), before);
        QCOMPARE(folderListing(folder), listing);
    }

    void failedCreationLeavesNoFile()
    {
        const QString store = newStore();
        IOS6MessageDb db(QDir(store), "310", true);
        // A folder where SQLite wants its journal makes the script fail after
        // the file was created.
        const QString blocker = db.smsDbPath() + "-journal";
        // Creating a folder at the journal's path makes SQLite fail at the first write, after the
        // database file itself exists.
        QVERIFY(QDir().mkpath(blocker));
        try {
            db.ensureOpen();
            QFAIL("creation should fail");
        } catch (const std::runtime_error &e) {
            // Creation errors carry this fixed prefix before SQLite's message.
            QVERIFY2(QString::fromUtf8(e.what()).startsWith("create IOS6MessageDb error. "),
                     e.what());
        }
        QVERIFY(!db.isOpen());
        // The file this open made is removed, so no half-built database stays behind, and the
        // cache is emptied with it.
        QVERIFY(!QFileInfo::exists(db.smsDbPath()));
        QVERIFY(db.tableSchemas().isEmpty());

        // The next open starts afresh and makes a complete database.
        QVERIFY(QDir(blocker).removeRecursively());
        // With the blocker gone, the same object can open again and builds the full database.
        db.ensureOpen();
        QVERIFY(db.tableSchemas().value("message").contains("logic_hash"));
        // Six triggers: clean_orphaned_handles2, clean_orphaned_handles, clean_orphaned_messages,
        // clean_orphaned_attachments, set_message_has_attachments and
        // clear_message_has_attachments.
        QCOMPARE(sqliteScalar(db.smsDbPath(),
                              "select count(*) from sqlite_master where "
                              "type='trigger'")
                         .toInt(),
                 6);
    }

    void emptyFileIsGivenTheSchema_data()
    {
        QTest::addColumn<bool>("upgrade");
        QTest::newRow("local database") << true;
        QTest::newRow("phone copy") << false;
    }
    void emptyFileIsGivenTheSchema()
    {
        // What an interrupted creation used to leave: an sms.db without tables.
        QFETCH(bool, upgrade);
        const QString store = newStore();
        // A zero-byte sms.db at the store's usual path, with its folders made first.
        const QString path = PhoneSmsDb::smsDbPathOf(store);
        QDir().mkpath(QFileInfo(path).absolutePath());
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        IOS6MessageDb db(QDir(store), "310", upgrade);
        db.ensureOpen();
        // Only databases of our own are completed; a phone's copy is left as it is.
        QCOMPARE(db.tableSchemas().value("message").contains("logic_hash"), upgrade);
        // With upgrade the file is given the schema and grows; without it the file stays at zero
        // bytes.
        QCOMPARE(QFileInfo(path).size() > 0, upgrade);
    }

    void failedUpgradeClosesConnection()
    {
        const QString store = newStore();
        QString path;
        {
            PhoneSmsDb phone(store, PhoneSchema::ios6());
            fillPhoneDb(phone);
            // The index name the upgrade needs is taken, so the last step fails.
            phone.db().exec("CREATE INDEX message_idx_logic_hash ON chat(guid);");
            path = phone.path();
        }
        const QByteArray before = fileDigest(path);
        IOS6MessageDb db(QDir(store), "310", true);
        // Two attempts show that a failed open leaves the object ready to try again, and that the
        // retry fails in the same way.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                db.ensureOpen();
                QFAIL("the upgrade should fail");
            } catch (const std::runtime_error &e) {
                // Upgrade errors have the form "line:…, sql:<statement>, error:<message>".
                const QString text = QString::fromLocal8Bit(e.what());
                QVERIFY2(text.startsWith("line:"), e.what());
                QVERIFY2(text.contains(", sql:CREATE INDEX message_idx_logic_hash ON "
                                       "message(logic_hash);, error:"),
                         e.what());
            }
            // Closed, so no later call works on a database with unknown columns.
            QVERIFY(!db.isOpen());
            QVERIFY(db.tableSchemas().isEmpty());
        }
        // Rolled back: the file is as it was.
        QCOMPARE(fileDigest(path), before);
    }

    void triggers_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("expected");
        // expected: message rowids | handle rowids | attachment rowids |
        // cache_has_attachments of messages 1, 2, 3
        QTest::newRow("insert join sets has-attachments") << ""
                                                          << "1,2,3|1,2,3|1,2|1,1,0";
        // Message 2 still has attachment 1, so its flag stays 1.
        QTest::newRow("flag stays while another attachment remains")
                << "delete from message_attachment_join where message_id=2 and attachment_id=2"
                << "1,2,3|1,2,3|1|1,1,0";
        QTest::newRow("flag cleared with the last attachment")
                << "delete from message_attachment_join where message_id=2"
                << "1,2,3|1,2,3|1|1,0,0";
        QTest::newRow("shared attachment kept")
                << "delete from message_attachment_join where message_id=2 and attachment_id=1"
                << "1,2,3|1,2,3|1,2|1,1,0";
        // Messages 2 and 3 both go, as neither has a chat join left. Handle 2 goes because it was
        // named only by message 2. Handle 3 stays through its chat join.
        QTest::newRow("orphaned messages and their handle go")
                << "delete from chat_message_join where message_id=2"
                << "1|1,3|1,2|1";
        // Handle 1 survives message 3's deletion because message 1 and the chat join still name
        // it.
        QTest::newRow("handle kept while a message names it") << "delete from message where rowid=3"
                                                              << "1,2|1,2,3|1,2|1,1";
        // Handle 2 was named only by message 2 and is in no chat, so it goes too.
        QTest::newRow("handle of the last message goes") << "delete from message where rowid=2"
                                                         << "1,3|1,3|1,2|1,0";
        // Handle 3 is named by no message, so losing its only chat join removes it.
        QTest::newRow("handle without chat or message goes")
                << "delete from chat_handle_join where handle_id=3"
                << "1,2,3|1,2|1,2|1,1,0";
        QTest::newRow("handle kept while its messages remain")
                << "delete from chat_handle_join where handle_id=1"
                << "1,2,3|1,2,3|1,2|1,1,0";
    }
    void triggers()
    {
        QFETCH(QString, action);
        QFETCH(QString, expected);
        IOS6MessageDb db(QDir(newStore()), "310", true);
        db.ensureOpen();
        QString error;
        // exec runs the whole multi-statement script and returns 0 on success, writing any error
        // text into error.
        QCOMPARE(db.exec("INSERT INTO handle (ROWID, id, service) VALUES (1, '+1', 'SMS'), "
                         "(2, '+2', 'SMS'), (3, '+3', 'SMS');"
                         "INSERT INTO chat (ROWID, guid) VALUES (1, 'SMS;-;+1');"
                         "INSERT INTO chat_handle_join VALUES (1, 1), (1, 3);"
                         "INSERT INTO message (ROWID, guid, handle_id, text) VALUES "
                         "(1, 'm1', 1, 'a'), (2, 'm2', 2, 'b'), (3, 'm3', 1, 'no chat');"
                         "INSERT INTO chat_message_join VALUES (1, 1), (1, 2);"
                         "INSERT INTO attachment (ROWID, guid) VALUES (1, 'a1'), (2, 'a2');"
                         "INSERT INTO message_attachment_join VALUES (1, 1), (2, 1), (2, 2);",
                         error),
                 0);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        if (!action.isEmpty())
            QVERIFY2(db.exec(action, error) == 0, qPrintable(error));
        // Joins four lists with '|': message rowids, handle rowids, attachment rowids, then each
        // message's cache_has_attachments in rowid order.
        QCOMPARE(queryText(db,
                           "select (select group_concat(rowid) from (select rowid from message "
                           "order by rowid)) || '|' || (select group_concat(rowid) from (select "
                           "rowid from handle order by rowid)) || '|' || (select "
                           "group_concat(rowid) from (select rowid from attachment order by "
                           "rowid)) || '|' || (select group_concat(cache_has_attachments) from "
                           "(select cache_has_attachments from message order by rowid))"),
                 expected);
    }

    void rejoiningKeepsMessageAndHandle()
    {
        IOS6MessageDb db(QDir(newStore()), "310", true);
        db.ensureOpen();
        QString error;
        // One chat, one handle and one message, all joined, so every row is reachable.
        QCOMPARE(db.exec("INSERT INTO handle (ROWID, id, service) VALUES (1, '+1', 'SMS');"
                         "INSERT INTO chat (ROWID, guid) VALUES (1, 'SMS;-;+1');"
                         "INSERT INTO chat_handle_join VALUES (1, 1);"
                         "INSERT INTO message (ROWID, guid, handle_id) VALUES (1, 'm1', 1);"
                         "INSERT INTO chat_message_join VALUES (1, 1);",
                         error),
                 0);
        // The writers join with "replace into", which deletes the old row
        // first; only with recursive triggers would that delete fire the
        // clean-up triggers.
        db.executeThrow(
                Sqlite3Sql("replace into chat_message_join(chat_id,message_id) values(1,1)"));
        // Re-joining the handle must likewise leave it in place.
        db.executeThrow(Sqlite3Sql("replace into chat_handle_join(chat_id,handle_id) values(1,1)"));
        QCOMPARE(queryText(db, "select count(*) from message"), QString("1"));
        QCOMPARE(queryText(db, "select count(*) from handle"), QString("1"));
        QCOMPARE(queryText(db, "select count(*) from chat_message_join"), QString("1"));

        // The same statement on a connection with recursive triggers loses the
        // message: what the connection settings guard against.
        const QString path = db.smsDbPath();
        // The database's connection is closed so a plain connection can open the file with
        // different settings.
        db.close();
        RawSqlite raw(path);
        raw.exec("PRAGMA recursive_triggers=ON;");
        // With recursive triggers, the delete half of the replace fires clean_orphaned_messages
        // and the message is removed.
        raw.exec("replace into chat_message_join(chat_id,message_id) values(1,1)");
        QCOMPARE(raw.scalar("select count(*) from message").toInt(), 0);
    }

    void phoneTriggersRunWithoutTouchingFiles()
    {
        const QString store = newStore();
        QString path, file;
        {
            PhoneSmsDb phone(store, PhoneSchema::ios6());
            qint64 h = phone.addHandle("+12025550143");
            qint64 m = phone.addText(phone.addChat(h), "pic", h, 400000000);
            // The attachment's file is written to disk, so its survival can be checked later.
            qint64 a = phone.addAttachment(m, "IMG_0002.JPG", QByteArray("bytes"));
            path = phone.path();
            file = phone.attachmentLocalFile(a);
        }
        QVERIFY(QFileInfo::exists(file));
        {
            // Without the functions the phone's triggers cannot run.
            RawSqlite raw(path);
            // The phone's triggers call before_delete_attachment_path and delete_attachment_path,
            // which a plain SQLite connection does not define, so the delete throws.
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, raw.exec("delete from attachment"));
        }
        IOS6MessageDb db(QDir(store), "310", false);
        db.ensureOpen();
        // On the database's own connection the same deletes succeed, yet the attachment file must
        // still exist afterwards.
        db.executeThrow(Sqlite3Sql("delete from attachment"));
        db.executeThrow(Sqlite3Sql("delete from message_attachment_join"));
        QCOMPARE(queryText(db, "select count(*) from attachment"), QString("0"));
        QVERIFY(QFileInfo::exists(file));
        // Both functions are callable and each returns 0, so their concatenation reads "00".
        QCOMPARE(queryText(db,
                           "select before_delete_attachment_path(1, 'g') || "
                           "delete_attachment_path('x')"),
                 QString("00"));
    }

    void generatedPhoneDatabase()
    {
        // The generator shared with the benchmarks makes what a phone holds,
        // and an upgrade keeps every row of it.
        const QString store = newStore();
        GeneratedSmsDbSpec spec;
        // With 3000 messages, a 0.05 share would give about 150 attachments and 150 system items;
        // the checks below use loose lower bounds because the shares are fractions.
        spec.messages = 3000;
        spec.chats = 15;
        spec.attachmentShare = 0.05;
        spec.systemItemShare = 0.05;
        const GeneratedSmsDbStats st = generatePhoneSmsDb(store, spec);
        QCOMPARE(st.messages, 3000);
        QCOMPARE(st.chats, 15);
        QVERIFY(st.groupChats >= 2);
        QVERIFY(st.attachments > 50 && st.systemItems > 5 && st.emojiMessages > 50);

        IOS6MessageDb db(QDir(store), "310", true);
        db.ensureOpen();
        QCOMPARE(queryText(db, "select count(*) from message"), QString::number(st.messages));
        QCOMPARE(queryText(db, "select count(*) from chat_message_join"),
                 QString::number(st.messages));
        // Group chats are counted by their style value, matching the generator's own group count.
        QCOMPARE(queryText(db, "select count(*) from chat where style=43"),
                 QString::number(st.groupChats));
        QCOMPARE(queryText(db, "select count(*) from message where item_type<>0"),
                 QString::number(st.systemItems));
        QCOMPARE(queryText(db, "select count(*) from message where cache_has_attachments=1"),
                 QString::number(st.attachments));
        QCOMPARE(queryText(db, "select count(*) from handle"), QString::number(st.handles));
        // The upgrade adds logic_hash but fills no row, so every message reads null.
        QCOMPARE(queryText(db, "select count(*) from message where logic_hash is null"),
                 QString::number(st.messages));
        // Every attachment's file lies where its phone path says.
        Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select filename, total_bytes from attachment"));
        int files = 0;
        while (c.moveNext()) {
            const QString name = c.getText("filename");
            QVERIFY(name.startsWith("~/Library/SMS/Attachments/"));
            // The filename begins with "~/". mid(2) strips those two characters, and the rest is
            // mapped under var/mobile in the file-relay folder. For example,
            // "~/Library/SMS/Attachments/a.jpg" maps to
            // file-relay/var/mobile/Library/SMS/Attachments/a.jpg.
            QFileInfo f(db.fileRelayDir().absoluteFilePath("var/mobile/" + name.mid(2)));
            QVERIFY2(f.isFile(), qPrintable(f.filePath()));
            // Each file's size must equal the total_bytes recorded for it.
            QCOMPARE(f.size(), c.getInt64("total_bytes"));
            ++files;
        }
        QCOMPARE(files, st.attachments);

        // The same seed gives the same database.
        const QString again = newStore();
        // A second store from the same spec must give identical first 50 texts, so the generator
        // is deterministic for a given spec.
        generatePhoneSmsDb(again, spec);
        QCOMPARE(sqliteScalar(PhoneSmsDb::smsDbPathOf(again),
                              "select group_concat(text, '|') from (select text from message "
                              "order by rowid limit 50)"),
                 sqliteScalar(db.smsDbPath(),
                              "select group_concat(text, '|') from (select text "
                              "from message order by rowid limit 50)"));
    }

    void otherSmsDbPath()
    {
        const QString store = newStore();
        const QString other = QDir(store).absoluteFilePath("work/copy.db");
        IOS6MessageDb db(QDir(store), "310", true);
        // A database path outside the store; ensureOpen creates it and its folder there.
        db.setSmsDbPath(other);
        db.ensureOpen();
        QVERIFY(QFileInfo(other).isFile());
        // Nothing is made under the store's file-relay folder, yet fileRelayDir still reports that
        // folder.
        QVERIFY(!QFileInfo::exists(store + "/file-relay"));
        QCOMPARE(db.fileRelayDir().absolutePath(), store + "/file-relay");
    }
};

// Runs the suite without a GUI application object.
QTEST_GUILESS_MAIN(TestLocalDb)
#include "tst_localdb.moc"
