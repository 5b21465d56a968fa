/*
 * Tests the SQLite wrapper AbsDb and the message-database interface AbsIOSMessageDb against real
 * files in temporary folders. A small subclass, FileDb, opens its file on first use and counts its
 * opens, so a test can tell when an operation opened the database. rawExec and rawValue reach the
 * same file through the SQLite C API, apart from the object under test, to set up tables and to
 * check what was really committed. The tests cover the transaction mark around commit, rollback,
 * close and SQLite's own rollback, the writing and reading of rows, and the schema check that
 * tells the two message-table layouts apart.
 */
#include "store/absdb.h"
#include "tests/support/filesizelimit.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

namespace {

// Runs a script on a connection of its own and closes it, so the object under test sees the result
// as another connection would. The error text is copied before sqlite3_free releases it.
void rawExec(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open_v2(path.toUtf8().constData(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
             SQLITE_OK);
    char *err = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    const QString msg = QString::fromUtf8(err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
    QVERIFY2(rc == SQLITE_OK, qPrintable(msg));
}

// The first column of the first row, as text; empty when the statement fails, yields no row or
// yields NULL (group_concat over no rows gives NULL).
QString rawValue(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *st = nullptr;
    QString out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK
        && sqlite3_step(st) == SQLITE_ROW)
        out = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// A database class that opens its file on first use and counts the opens.
class FileDb : public AbsDb
{
public:
    explicit FileDb(const QString &path)
        : m_path(path)
    { }
    void ensureOpen() override
    {
        // Returning early keeps opens at the number of real opens.
        if (handle())
            return;
        ++opens;
        openThrow(m_path, ReadWriteCreate);
        QString err;
        // SQLite leaves foreign keys off unless asked; failedCommitKeepsTransaction needs them on
        // to get a failing commit. The error text is ignored.
        exec("pragma foreign_keys=on", err);
    }
    int opens = 0;

private:
    QString m_path;
};

// The message-database interface can be implemented with the data set only
// declared.
class NullMessageDb : public AbsIOSMessageDb
{
public:
    void ensureOpen() override { }
    void chats(MsgDataSet &) override { }
    void messages(MsgDataSet &, qint64) override { }
    int iosVersion() override { return 6; }
};

// The five tables of the iOS 6 layout; ios6Schema_data leaves out each in turn.
const char *kIos6Tables[] = {"chat", "handle", "chat_handle_join", "message", "chat_message_join"};

} // namespace

class TestAbsDb : public QObject
{
    Q_OBJECT
private slots:
    void endTransactionWithoutTransaction()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("a.db");
        FileDb db(path);
        db.endTransaction(true);
        db.endTransaction(false);
        // Ending when nothing was begun must not open the database: no open is counted, there is
        // no handle, and no file is created.
        QCOMPARE(db.opens, 0);
        QVERIFY(db.handle() == nullptr);
        QVERIFY(!QFile::exists(path));
    }

    void transactions()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("a.db");
        rawExec(path, "create table t(a)");
        FileDb db(path);
        db.beginTransaction();
        // beginTransaction opens the file itself.
        QCOMPARE(db.opens, 1);
        QVERIFY(db.inTransaction());
        db.executeThrow(Sqlite3Sql("insert into t values(1)"));
        db.endTransaction(true);
        QVERIFY(!db.inTransaction());
        db.endTransaction(true); // a second end is harmless

        db.beginTransaction();
        db.executeThrow(Sqlite3Sql("insert into t values(2)"));
        db.endTransaction(false);
        // Only 1 is there: the rolled-back 2 left nothing.
        QCOMPARE(rawValue(path, "select group_concat(a) from t"), QString("1"));

        // Closed in the middle of a transaction: the work is discarded; a
        // later commit says so instead of committing nothing, a later
        // rollback has nothing left to do, and the object is usable again.
        db.beginTransaction();
        db.executeThrow(Sqlite3Sql("insert into t values(3)"));
        db.close();
        QCOMPARE(rawValue(path, "select group_concat(a) from t"), QString("1"));
        try {
            db.endTransaction(true);
            QFAIL("commit after close did not throw");
        } catch (const std::exception &e) {
            QVERIFY2(QString(e.what()).contains("discarded"), e.what());
        }
        QVERIFY(!db.inTransaction());
        QVERIFY(db.handle() == nullptr); // nothing was reopened for it

        db.beginTransaction();
        db.executeThrow(Sqlite3Sql("insert into t values(4)"));
        db.close();
        db.ensureOpen(); // reopened by a later operation
        db.endTransaction(false);
        QVERIFY(!db.inTransaction());
        db.beginTransaction();
        db.executeThrow(Sqlite3Sql("insert into t values(5)"));
        db.endTransaction(true);
        // 1,5: the 2 was rolled back and the 4 was lost with the close, while the 5 was committed.
        // The rollback after the reopen only cleared the mark.
        QCOMPARE(rawValue(path, "select group_concat(a) from t"), QString("1,5"));
    }

    void failedCommitKeepsTransaction()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("fk.db");
        // The reference is checked only at commit (deferred), so inserting an orphan row succeeds
        // and the commit fails.
        rawExec(path,
                "create table p(id integer primary key);"
                "create table c(pid integer references p(id) deferrable initially deferred);");
        FileDb db(path);
        db.beginTransaction();
        db.executeThrow(Sqlite3Sql("insert into c values(?)").addIntParam(7));
        try {
            db.endTransaction(true);
            QFAIL("commit did not throw");
        } catch (const std::exception &e) {
            QVERIFY2(QString(e.what()).contains("FOREIGN KEY"), e.what());
        }
        // A failed commit leaves the transaction open, for the caller to roll back.
        QVERIFY(db.inTransaction());
        db.endTransaction(false);
        QVERIFY(!db.inTransaction());
        QCOMPARE(rawValue(path, "select count(*) from c"), QString("0"));
    }

    void transactionSqliteRolledBack_data()
    {
        QTest::addColumn<QString>("end"); // how the caller ends it
        QTest::newRow("rollback") << "rollback";
        QTest::newRow("commit") << "commit";
        QTest::newRow("one try at the commit") << "try";
    }

    // A full disk makes SQLite roll a transaction back of its own accord:
    // the mark follows, so that no later work joins a transaction that is
    // not there (and runs unguarded, each statement on its own). A
    // rollback asked for is done; a commit asked for fails.
    void transactionSqliteRolledBack()
    {
        QFETCH(QString, end);
        QTemporaryDir tmp;
        const QString path = tmp.filePath("full.db");
        rawExec(path, "create table t(a); insert into t values(1);");
        FileDb db(path);
        db.beginTransaction();
        {
            // The limit lives only inside this block and is gone again before the transaction is
            // ended.
            FileSizeLimit full(0);
            QVERIFY(full.active());
            QVERIFY_THROWS_EXCEPTION(std::exception,
                                     db.executeThrow(Sqlite3Sql("update t set a=2")));
        }
        QVERIFY(!db.inTran()); // SQLite ended it
        bool threw = false;
        try {
            if (end == "rollback")
                db.endTransaction(false);
            else if (end == "commit")
                db.endTransaction(true);
            else
                db.tryCommitTransaction(10);
        } catch (const std::exception &) {
            threw = true;
        }
        // Only the rollback asked for succeeds; the commit and the one try both throw.
        QCOMPARE(threw, end != "rollback");
        QVERIFY(!db.inTransaction());
        // Later work begins a transaction of its own and is atomic again.
        db.beginTransaction();
        db.executeThrow(Sqlite3Sql("update t set a=3"));
        db.endTransaction(false);
        // Still 1: neither the failed update nor the rolled-back one reached the file.
        QCOMPARE(rawValue(path, "select group_concat(a) from t"), QString("1"));
    }

    void insertRowAndSelectAll()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("r.db");
        rawExec(path,
                "create table h(ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT, "
                "photo BLOB, n INTEGER);"
                "create table empty(a);");
        FileDb db(path);
        // selectAll opens the file itself; an empty table gives an empty list.
        QVERIFY(db.selectAll("empty").isEmpty());
        QCOMPARE(db.opens, 1);

        Sqlite3Row row;
        row.insert("id", QString("+15550001"));
        row.insert("photo", QByteArray("\0\1", 2));
        row.insert("n", QVariant());
        row.insert("ROWID", qint64(99));
        // With ROWID in the exclusion list, the given 99 is not written: autoincrement assigns 1,
        // and insertRow returns the new row id.
        QCOMPARE(db.insertRow(row, "h", {"ROWID"}), 1);
        row.insert("id", QString("+15550002"));
        // The same row without the exclusion: ROWID 99 goes in as given and comes back.
        QCOMPARE(db.insertRow(row, "h"), 99); // ROWID given this time

        const QList<Sqlite3Row> rows = db.selectAll("h");
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].value("ROWID"), QVariant(qint64(1)));
        QCOMPARE(rows[0].value("id"), QVariant(QString("+15550001")));
        QCOMPARE(rows[0].value("photo"), QVariant(QByteArray("\0\1", 2)));
        // A null QVariant is written as NULL and read back as an invalid QVariant.
        QVERIFY(!rows[0].value("n").isValid());
        QCOMPARE(rows[1].value("ROWID"), QVariant(qint64(99)));
        QCOMPARE(rawValue(path, "select typeof(n)||typeof(photo) from h where rowid=99"),
                 QString("nullblob"));

        // A row read from one table goes into another as it is.
        rawExec(path,
                "create table h2(ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT, "
                "photo BLOB, n INTEGER)");
        for (const Sqlite3Row &r : rows)
            db.insertRow(r, "h2", {"ROWID"});
        // hex of the two bytes is 0001 and n is NULL, so each copied row reads id, 0001, null. The
        // ROWIDs are left to autoincrement.
        QCOMPARE(rawValue(path, "select group_concat(id||hex(photo)||ifnull(n,'null')) from h2"),
                 QString("+155500010001null,+155500020001null"));

        QVERIFY_THROWS_EXCEPTION(std::exception, db.selectAll("missing"));
        QVERIFY_THROWS_EXCEPTION(std::exception, db.insertRow(row, "missing"));
        // A hostile table name is a name, not SQL.
        QVERIFY_THROWS_EXCEPTION(std::exception, db.selectAll("h; drop table h2"));
        // h2 still has both rows: the name was not run as SQL.
        QCOMPARE(rawValue(path, "select count(*) from h2"), QString("2"));
    }

    void ios6Schema_data()
    {
        QTest::addColumn<QStringList>("tables");
        QTest::addColumn<int>("expected");
        const QStringList all
                = {"chat", "handle", "chat_handle_join", "message", "chat_message_join"};
        // 6 only when all five tables exist; other tables do not matter.
        QTest::newRow("all five") << all << 6;
        QTest::newRow("five among others") << (QStringList(all) << "attachment"
                                                                << "message_attachment_join"
                                                                << "_SqliteDatabaseProperties")
                                           << 6;
        for (const char *missing : kIos6Tables) {
            QStringList t = all;
            t.removeAll(missing);
            QTest::newRow(qPrintable(QString("without %1").arg(missing))) << t << 5;
        }
        QTest::newRow("iOS 5 layout")
                << QStringList({"message", "group_member", "msg_group", "msg_pieces"}) << 5;
        // Names count only in their exact case: Chat and HANDLE are not the tables looked for.
        QTest::newRow("names differ in case") << QStringList(
                {"Chat", "HANDLE", "chat_handle_join", "message", "chat_message_join"})
                                              << 5;
        QTest::newRow("no tables") << QStringList() << 5;
    }
    void ios6Schema()
    {
        QFETCH(QStringList, tables);
        QFETCH(int, expected);
        QTemporaryDir tmp;
        const QString path = tmp.filePath("sms.db");
        // The create and drop write the file as a database while leaving no table, so the
        // no-tables row checks a database with no tables.
        QString sql
                = "create table if not exists placeholder_never(a); drop table placeholder_never;";
        for (const QString &t : tables)
            sql += QString("create table \"%1\"(ROWID INTEGER PRIMARY KEY);").arg(t);
        // Views and indexes named like the tables do not count.
        if (tables.size() < 5)
            sql += "create view chat_message_join_v as select 1; create table other(x);"
                   "create index handle_ix on other(x);";
        rawExec(path, sql.toUtf8().constData());
        QCOMPARE(AbsIOSMessageDb::isIOS6Schema(path), expected);
    }

    void ios6SchemaFiles()
    {
        QTemporaryDir tmp;
        // An empty file is an empty database.
        const QString empty = tmp.filePath("empty.db");
        QFile f(empty);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        // A zero-length file counts as a database with no tables, so 5.
        QCOMPARE(AbsIOSMessageDb::isIOS6Schema(empty), 5);

        // A missing file throws and nothing is created.
        const QString missing = tmp.filePath("none/sms.db");
        const QString missing2 = tmp.filePath("sms.db");
        QVERIFY_THROWS_EXCEPTION(std::exception, AbsIOSMessageDb::isIOS6Schema(missing));
        QVERIFY_THROWS_EXCEPTION(std::exception, AbsIOSMessageDb::isIOS6Schema(missing2));
        // The failing check must not create a file or a folder on the way: the listing shows only
        // the file made above.
        QVERIFY(!QFile::exists(missing2));
        QVERIFY(!QFile::exists(tmp.filePath("none")));
        QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList({"empty.db"}));

        // Not a database: the wrapper's error.
        const QString junk = tmp.filePath("junk.db");
        QFile j(junk);
        QVERIFY(j.open(QIODevice::WriteOnly));
        // 2048 bytes that are no SQLite header.
        j.write(QByteArray(2048, '\x5a'));
        j.close();
        try {
            AbsIOSMessageDb::isIOS6Schema(junk);
            QFAIL("no exception");
        } catch (const std::exception &e) {
            QVERIFY2(QString(e.what()).contains("not a database"), e.what());
        }
    }

    void interfaceIsImplementable()
    {
        NullMessageDb db;
        AbsIOSMessageDb *base = &db;
        QCOMPARE(base->iosVersion(), 6);
        // Through the base pointer, ending with no transaction begun does not throw, even when
        // ensureOpen opens nothing.
        base->endTransaction(true);
    }
};

QTEST_GUILESS_MAIN(TestAbsDb)
#include "tst_absdb.moc"
