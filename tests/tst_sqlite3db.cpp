#include "store/sqlite3db.h"
#include "tests/support/fifofeeder.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/readonlyfolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <memory>

// Fixtures are written with SQLite's C interface directly, independent of the
// wrapper under test.
namespace {

// Read-only folders for root are read-only mounts in a namespace of the
// test's own.
const bool g_mountNamespace = enterPrivateMountNamespace();

// Every file of a folder by name, with its bytes.
QMap<QString, QByteArray> folderFiles(const QString &dir)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        QFile f(it.next());
        files.insert(it.fileName(), f.open(QIODevice::ReadOnly) ? f.readAll() : "unreadable");
    }
    return files;
}

// What table t of the fixtures below holds, in one line.
const char *kDigestSql = "select count(*) || '/' || sum(id) || '/' || sum(length(v)) || '/' || "
                         "sum(v like 'uncommitted%') from t";

// The same read through a raw URI opening (or its
// error).
QString rawUriDigest(const QByteArray &uri)
{
    sqlite3 *db = nullptr;
    QString out;
    if (sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr)
        == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, kDigestSql, -1, &st, nullptr) == SQLITE_OK
            && sqlite3_step(st) == SQLITE_ROW)
            out = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        else
            out = QStringLiteral("error: ") + QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_finalize(st);
    } else {
        out = QStringLiteral("error: ") + QString::fromUtf8(sqlite3_errmsg(db));
    }
    sqlite3_close(db);
    return out;
}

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

// typeof() and quote() of one column of one row, read back with raw SQLite.
QString rawQuoted(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *st = nullptr;
    QString out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            if (!out.isEmpty())
                out += QLatin1Char('|');
            out += QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        }
    } else {
        out = QString::fromUtf8(sqlite3_errmsg(db));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

QString exceptionText(const std::function<void()> &f)
{
    try {
        f();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

const char *kTypesSchema = "create table vals(ROWID INTEGER PRIMARY KEY AUTOINCREMENT, t TEXT, "
                           "i INTEGER, b BLOB, n);"
                           "create table copy(ROWID INTEGER PRIMARY KEY AUTOINCREMENT, t TEXT, "
                           "i INTEGER, b BLOB, n);";

} // namespace

class TestSqlite3Db : public QObject
{
    Q_OBJECT
private slots:
    // SQLite keeps no allocation statistics in this process, also when
    // something else than our connection is its first use (here a database
    // opened directly, before any of ours): with them every allocation and
    // free of every connection takes one process-wide mutex. Runs first.
    void initTestCase()
    {
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr),
                 SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "create table t(x); insert into t values(randomblob(5000));",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        sqlite3_int64 used = -1;
        sqlite3_int64 highest = -1;
        QCOMPARE(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0), SQLITE_OK);
        sqlite3_close(db);
        QCOMPARE(used, 0);
        QCOMPARE(highest, 0);
    }

    // A file that must stay as it is (a saved copy of a phone's database)
    // is read as it was last committed, whatever lies beside it: as it is
    // when SQLite may read it read-only; as an immutable file when it may
    // not and neither a log nor a hot journal lies beside it (an empty
    // journal, or one whose header was zeroed at commit, is no hot one);
    // from a private copy where SQLite folds the log in or rolls the hot
    // journal back. A hot journal holds the pages of a transaction that
    // never committed, which the file holds: read as it lies, the file
    // gives rows that were never committed, or fails as damaged. No copy,
    // no reading. Nothing in the file's folder changes.
    void unchangedFileIsReadAsCommitted_data()
    {
        QTest::addColumn<QString>("beside");
        QTest::addColumn<bool>("walMode");
        QTest::addColumn<bool>("readOnlyFolder");
        QTest::addColumn<bool>("tempFolder");
        QTest::addColumn<int>("via"); // -1: refused
        const int file = int(Sqlite3DB::ReadVia::File);
        const int immutable = int(Sqlite3DB::ReadVia::Immutable);
        const int copy = int(Sqlite3DB::ReadVia::PrivateCopy);
        QTest::newRow("nothing beside") << "nothing" << false << true << true << file;
        QTest::newRow("nothing beside, log mode") << "nothing" << true << true << true << immutable;
        QTest::newRow("hot journal") << "hot journal" << false << true << true << copy;
        QTest::newRow("hot journal, writable folder")
                << "hot journal" << false << false << true << copy;
        QTest::newRow("hot journal, no temporary folder")
                << "hot journal" << false << true << false << -1;
        QTest::newRow("rows in a log without index") << "log" << true << true << true << copy;
        QTest::newRow("empty journal") << "empty journal" << false << true << true << file;
        QTest::newRow("empty journal, log mode")
                << "empty journal" << true << true << true << immutable;
        QTest::newRow("zeroed journal, log mode")
                << "zeroed journal" << true << true << true << immutable;
    }
    void unchangedFileIsReadAsCommitted()
    {
        QFETCH(QString, beside);
        QFETCH(bool, walMode);
        QFETCH(bool, readOnlyFolder);
        QFETCH(bool, tempFolder);
        QFETCH(int, via);
        QTemporaryDir top;
        QVERIFY(top.isValid());
        const QString src = top.filePath("src");
        const QString phone = top.filePath("phone");
        QVERIFY(QDir().mkpath(src) && QDir().mkpath(phone));
        const QString from = src + "/sms.db";
        const QString path = phone + "/sms.db";
        try {
            RawSqlite w(from, true);
            w.exec(QStringLiteral("pragma page_size=1024; pragma journal_mode=%1;"
                                  "create table t(id integer primary key, v text);"
                                  "with recursive n(i) as (select 1 union all select i + 1 "
                                  "from n where i < 100) "
                                  "insert into t select i, printf('row %d %0150d', i, i) from n;")
                           .arg(walMode ? "wal" : "delete"));
            if (beside == "log") {
                // Committed rows that are in the log only.
                w.exec("pragma wal_checkpoint(truncate);");
                sqlite3_db_config(w.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
                w.exec("insert into t select id + 100, v from t where id <= 20;");
                QVERIFY(QFileInfo(from + "-wal").size() > 0);
                QVERIFY(QFile::copy(from, path));
                QVERIFY(QFile::copy(from + "-wal", path + "-wal"));
            } else if (beside == "hot journal") {
                // The file and its journal as a copy taken in the middle of
                // a transaction finds them: the small cache has written
                // changed pages to the file.
                w.exec("pragma cache_size=2; begin;"
                       "update t set v = 'uncommitted ' || v where id % 2 = 0;"
                       "insert into t select id + 1000, v from t;"
                       "delete from t where id between 10 and 60;");
                QFile j(from + "-journal");
                QVERIFY(j.open(QIODevice::ReadOnly));
                const QByteArray head = j.read(8);
                QVERIFY2(j.size() > 512 && head.startsWith("\xd9\xd5\x05\xf9"),
                         qPrintable(QString::number(j.size()) + ' ' + head.toHex()));
                QVERIFY(QFile::copy(from, path));
                QVERIFY(QFile::copy(from + "-journal", path + "-journal"));
                w.exec("rollback;");
            }
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        if (!QFile::exists(path))
            QVERIFY(QFile::copy(from, path));
        if (beside == "empty journal" || beside == "zeroed journal") {
            QFile j(path + "-journal");
            QVERIFY(j.open(QIODevice::WriteOnly));
            if (beside == "zeroed journal")
                j.write(QByteArray(28, '\0') + QByteArray(996, '\xa5'));
        }
        // The scratch database the fixture came from, as SQLite reads it.
        QString committed;
        try {
            committed = RawSqlite(from).scalar(kDigestSql).toString();
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        QVERIFY2(committed.startsWith(beside == "log" ? "120/" : "100/"), qPrintable(committed));
        QVERIFY(committed.endsWith("/0"));
        if (beside == "hot journal") {
            // The file as it lies is not the committed database.
            QVERIFY(rawUriDigest("file:" + QFile::encodeName(path) + "?immutable=1") != committed);
        }

        const QMap<QString, QByteArray> before = folderFiles(phone);
        std::unique_ptr<ReadOnlyFolder> readOnly;
        if (readOnlyFolder) {
            readOnly = std::make_unique<ReadOnlyFolder>(phone);
            QVERIFY2(readOnly->isReadOnly(), qPrintable(readOnly->error()));
        }
        // The temporary folder on a read-only disk.
        const QByteArray tmp = qgetenv("TMPDIR");
        std::unique_ptr<ReadOnlyFolder> readOnlyTemp;
        if (!tempFolder) {
            const QString temp = top.filePath("temp");
            QVERIFY(QDir().mkpath(temp));
            readOnlyTemp = std::make_unique<ReadOnlyFolder>(temp);
            QVERIFY2(readOnlyTemp->isReadOnly(), qPrintable(readOnlyTemp->error()));
            qputenv("TMPDIR", QFile::encodeName(temp));
        }
        QString digest, error;
        int readVia = -1;
        {
            Sqlite3DB db;
            try {
                db.openUnchangedThrow(path);
                readVia = int(db.readVia());
                Sqlite3Cursor c = db.queryThrow(Sqlite3Sql(kDigestSql));
                if (c.moveNext())
                    digest = c.getText(0);
                // Read only, however it reads.
                QVERIFY(!exceptionText([&] {
                             db.executeThrow(Sqlite3Sql("delete from t"));
                         }).isEmpty());
            } catch (const Sqlite3Exception &e) {
                error = QString::fromUtf8(e.what());
                QCOMPARE(e.file(), path);
                QVERIFY(!db.isOpen());
            }
        }
        if (tmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmp);
        readOnlyTemp.reset();
        readOnly.reset();
        QCOMPARE(folderFiles(phone), before);
        if (via < 0) {
            QVERIFY2(error.contains("private copy") && error.contains(path), qPrintable(error));
            QVERIFY(digest.isEmpty());
        } else {
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QCOMPARE(readVia, via);
            QCOMPARE(digest, committed);
        }
    }

    // A private copy that cannot be made (its folder is missing, or a journal
    // that would be taken for the copy's own lies there) is refused naming
    // the file, with nothing open, nothing made and nothing there removed.
    void privateCopyThatCannotBeMadeIsRefused_data()
    {
        QTest::addColumn<bool>("folderThere");
        QTest::newRow("folder missing") << false;
        QTest::newRow("a journal there already") << true;
    }
    void privateCopyThatCannotBeMadeIsRefused()
    {
        QFETCH(bool, folderThere);
        QTemporaryDir dir;
        const QString path = dir.filePath("d.db");
        rawExec(path, "create table t(x); insert into t values(1);");
        const QString folder = dir.filePath("copies");
        QMap<QString, QByteArray> there;
        if (folderThere) {
            QVERIFY(QDir().mkpath(folder));
            QFile stale(folder + "/copy.db-journal");
            QVERIFY(stale.open(QIODevice::WriteOnly));
            QCOMPARE(stale.write(QByteArray(600, '\x5a')), qint64(600));
            stale.close();
            there = folderFiles(folder);
        }
        Sqlite3DB db;
        int code = 0;
        QString file, text;
        try {
            db.openPrivateCopyThrow(path, folder, "copy.db");
        } catch (const Sqlite3Exception &e) {
            code = e.code();
            file = e.file();
            text = QString::fromUtf8(e.what());
        }
        QCOMPARE(code, SQLITE_CANTOPEN);
        QCOMPARE(file, path);
        QVERIFY2(text.contains("private copy"), qPrintable(text));
        QVERIFY(!db.isOpen());
        QCOMPARE(QFileInfo::exists(folder), folderThere);
        QCOMPARE(folderFiles(folder), there);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList {"d.db"});
    }

    void version() { QCOMPARE(sqlite_qt_version(), 5); }

    // The file's check: a sound file passes; 200 bytes zeroed in a page of
    // the table, which a read passes over without an error, are found, in
    // place or beside a read, however the file was opened.
    void damageCheck_data()
    {
        QTest::addColumn<bool>("beside");
        QTest::addColumn<QString>("open");
        for (bool beside : {false, true})
            for (const char *open : {"read-write", "unchanged", "image"})
                QTest::addRow("%s, %s", beside ? "beside a read" : "in place", open)
                        << beside << QString(open);
    }
    void damageCheck()
    {
        QFETCH(bool, beside);
        QFETCH(QString, open);
        QTemporaryDir dir;
        const QString path = dir.filePath("d.db");
        rawExec(path,
                "pragma page_size=1024; create table t(id integer primary key, v text);"
                "with recursive n(i) as (select 1 union all select i + 1 from n where i < 200) "
                "insert into t select i, printf('%0100d', i) from n;");
        auto check = [&](Sqlite3DB &db) {
            if (beside) {
                Sqlite3DamageCheck c = db.startDamageCheck();
                QCOMPARE(rawQuoted(path, "select count(*) from t"), QString("200"));
                c.finish();
            } else {
                db.throwWhenDamaged();
            }
        };
        auto openDb = [&](Sqlite3DB &db) {
            if (open == "read-write")
                db.openThrow(path, Sqlite3DB::ReadWrite);
            else if (open == "unchanged")
                db.openUnchangedThrow(path);
            else {
                QFile f(path);
                QVERIFY(f.open(QIODevice::ReadOnly));
                db.openImageThrow("image", f.readAll());
            }
        };
        {
            Sqlite3DB db;
            openDb(db);
            check(db);
            check(db); // again: still sound
        }
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.seek(9 * 1024 + 400));
            QCOMPARE(f.write(QByteArray(200, '\0')), qint64(200));
        }
        QVERIFY(rawQuoted(path, "pragma quick_check") != "ok");
        Sqlite3DB db;
        openDb(db);
        int code = 0;
        QString file;
        try {
            check(db);
        } catch (const Sqlite3Exception &e) {
            code = e.code();
            file = e.file();
        }
        QCOMPARE(code, SQLITE_CORRUPT);
        QCOMPARE(file, open == "image" ? QString("image") : path);
        // A check left unfinished is stopped with its object.
        {
            Sqlite3DamageCheck dropped = db.startDamageCheck();
        }
    }

    // The check beside a read keeps a few pages of cache of its own, not
    // SQLite's usual 2 MB, however large the file: the read's memory stands
    // beside it meanwhile.
    void damageCheckBesideReadKeepsLittleCache()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("d.db");
        rawExec(path,
                "pragma page_size=4096; create table t(id integer primary key, v blob);"
                "create index tv on t(v);"
                "with recursive n(i) as (select 1 union all select i + 1 from n where i < 4000) "
                "insert into t select i, randomblob(1000) from n;");
        QVERIFY(QFileInfo(path).size() > 8 * 1024 * 1024);
        Sqlite3DB db;
        db.openThrow(path, Sqlite3DB::ReadOnly);
        Sqlite3DamageCheck c = db.startDamageCheck();
        const qint64 held = c.cacheBytesHeld();
        QVERIFY(held > 0);
        QVERIFY2(held <= 512 * 1024, qPrintable(QString::number(held)));
        c.finish();
    }

    void openModes_data()
    {
        QTest::addColumn<QString>("file"); // "missing", "db", "garbage", "dir"
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("error"); // empty: opens
        QTest::addColumn<bool>("existsAfter");

        QTest::newRow("read-only, missing") << "missing" << 1 << "unable to open" << false;
        QTest::newRow("read-write, missing") << "missing" << 2 << "unable to open" << false;
        QTest::newRow("create, missing") << "missing" << 6 << "" << true;
        QTest::newRow("read-only, database") << "db" << 1 << "" << true;
        QTest::newRow("read-write, database") << "db" << 2 << "" << true;
        QTest::newRow("create, database") << "db" << 6 << "" << true;
        QTest::newRow("not a database") << "garbage" << 2 << "not a database" << true;
        QTest::newRow("folder") << "dir" << 6 << "unable to open" << true;
        QTest::newRow("unknown mode") << "db" << 3 << "invalid open mode" << true;
        QTest::newRow("mode 4 alone") << "missing" << 4 << "invalid open mode" << false;
    }
    void openModes()
    {
        QFETCH(QString, file);
        QFETCH(int, mode);
        QFETCH(QString, error);
        QFETCH(bool, existsAfter);

        QTemporaryDir tmp;
        const QString path = tmp.filePath(file);
        if (file == "db")
            rawExec(path, "create table t(a)");
        else if (file == "garbage") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(4096, 'x'));
        } else if (file == "dir")
            QVERIFY(QDir().mkdir(path));

        Sqlite3DB db;
        const QString text = exceptionText([&] { db.openThrow(path, mode); });
        if (error.isEmpty()) {
            QVERIFY2(text.isEmpty(), qPrintable(text));
            QVERIFY(db.handle() != nullptr);
        } else {
            QVERIFY2(text.contains(error), qPrintable(text));
            QVERIFY2(text.contains("open database"), qPrintable(text));
            QVERIFY(db.handle() == nullptr);
        }
        QCOMPARE(QFileInfo::exists(path), existsAfter);
    }

    // A database file, or a file SQLite reads beside it, that is a pipe (or
    // a device) is refused before SQLite opens it: a pipe nobody writes to
    // holds the open forever, one that is fed passes for an empty database.
    void pipesAreNotOpened_data()
    {
        QTest::addColumn<QString>("pipe"); // the suffix of the pipe's name
        QTest::addColumn<QString>("open"); // "read-only", "read-write", "create", "unchanged"
        QTest::newRow("database, read-only") << "" << "read-only";
        QTest::newRow("database, read-write") << "" << "read-write";
        QTest::newRow("database, create") << "" << "create";
        QTest::newRow("database, unchanged") << "" << "unchanged";
        QTest::newRow("journal, read-only") << "-journal" << "read-only";
        QTest::newRow("journal, unchanged") << "-journal" << "unchanged";
        QTest::newRow("log, read-write") << "-wal" << "read-write";
    }
    void pipesAreNotOpened()
    {
        QFETCH(QString, pipe);
        QFETCH(QString, open);
        QTemporaryDir tmp;
        const QString path = tmp.filePath("sms.db");
        if (!pipe.isEmpty())
            rawExec(path, QByteArray(pipe == "-wal" ? "pragma journal_mode=wal; " : "")
                                  + "create table t(a); insert into t values(1)");
        // Fed something that looks like the start of a database, then zeros.
        FifoFeeder feeder(path + pipe, QByteArray("SQLite format 3", 16), QByteArray(4096, '\0'));
        QVERIFY(feeder.isValid());
        Sqlite3DB db;
        const QString text = exceptionText([&] {
            if (open == "unchanged")
                db.openUnchangedThrow(path);
            else
                db.openThrow(path, open == "read-only" ? Sqlite3DB::ReadOnly
                                       : open == "read-write" ? Sqlite3DB::ReadWrite
                                                              : Sqlite3DB::ReadWriteCreate);
        });
        feeder.stop();
        QCOMPARE(feeder.opens(), 0);
        QVERIFY2(text.contains("open database") && text.contains("not a regular file"),
                 qPrintable(text));
        QVERIFY(db.handle() == nullptr);
        QVERIFY(QFileInfo(path).isFile() == !pipe.isEmpty());
    }

    void readOnlyRefusesWrites()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("a.db");
        rawExec(path, "create table t(a)");
        Sqlite3DB db;
        db.openThrow(path, Sqlite3DB::ReadOnly);
        const QString text = exceptionText(
                [&] { db.executeThrow(Sqlite3Sql("insert into t values(?)").addIntParam(1)); });
        QVERIFY2(text.contains("readonly"), qPrintable(text));
    }

    void notOpenThrows()
    {
        Sqlite3DB db;
        QVERIFY(db.handle() == nullptr);
        QVERIFY(exceptionText([&] { db.queryThrow(Sqlite3Sql("select 1")); }).contains("not open"));
        QVERIFY(exceptionText([&] {
                    db.executeThrow(Sqlite3Sql("select 1"));
                }).contains("not open"));
        QVERIFY(exceptionText([&] { db.beginTran(); }).contains("not open"));
        QString err;
        QVERIFY(db.exec("select 1", err) != 0);
        QVERIFY(!err.isEmpty());
        QCOMPARE(db.lastInsertId(), 0);
        db.close(); // harmless
    }

    // Every parameter type is stored with its own SQLite type and value.
    void parameterTypes()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("p.db");
        rawExec(path, kTypesSchema);
        Sqlite3DB db;
        db.openThrow(path, Sqlite3DB::ReadWrite);
        const QByteArray blob("\x00\x01\xff\x00z", 5);
        const qint64 big = Q_INT64_C(1) << 40;
        db.executeThrow(Sqlite3Sql("insert into vals(t,i,b,n) values(?,?,?,?)")
                                .addTextParam(QString::fromUtf8("grüße 🙂 'x'"))
                                .addInt64Param(big)
                                .addBlobParam(blob)
                                .addNullParam());
        QCOMPARE(db.lastInsertId(), 1);
        db.executeThrow(Sqlite3Sql("insert into vals(t,i,b,n) values(?,?,?,?)")
                                .addTextParam(QString())
                                .addIntParam(-7)
                                .addBlobParam(QByteArray())
                                .addDoubleParam(1.5));
        QCOMPARE(db.lastInsertId(), 2);

        QCOMPARE(rawQuoted(path,
                           "select typeof(t)||','||typeof(i)||','||typeof(b)||','||typeof(n) "
                           "from vals order by rowid"),
                 QString("text,integer,blob,null|text,integer,blob,real"));
        QCOMPARE(rawQuoted(path, "select quote(t)||','||i||','||quote(b) from vals order by rowid"),
                 QString::fromUtf8("'grüße 🙂 ''x''',1099511627776,X'0001FF007A'|'',-7,X''"));

        Sqlite3Cursor c
                = db.queryThrow(Sqlite3Sql("select * from vals where i=?").addInt64Param(big));
        QVERIFY(c.moveNext());
        QCOMPARE(c.getText("t"), QString::fromUtf8("grüße 🙂 'x'"));
        QCOMPARE(c.getInt64("i"), big);
        QCOMPARE(c.getBlob("b"), blob);
        QVERIFY(c.isNull("n"));
        QCOMPARE(c.getText("n"), QString());
        QCOMPARE(c.getInt("n"), 0);
        QVERIFY(!c.moveNext());
    }

    // A row read with getRow and written back with insertSql keeps types.
    void rowRoundTrip()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("r.db");
        rawExec(path, kTypesSchema);
        rawExec(path,
                "insert into vals(t,i,b,n) values('a',1,x'00ff',null);"
                "insert into vals(t,i,b,n) values(null,9223372036854775807,x'',2.25);"
                "insert into vals(t,i,b,n) values('',null,null,'txt');");
        Sqlite3DB db;
        db.openThrow(path, Sqlite3DB::ReadWrite);
        Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select * from vals order by rowid"));
        QList<Sqlite3Row> rows;
        while (c.moveNext())
            rows.append(c.getRow());
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0].value("t"), QVariant(QString("a")));
        QCOMPARE(rows[0].value("ROWID"), QVariant(qint64(1)));
        QVERIFY(!rows[0].value("n").isValid());
        QCOMPARE(rows[1].value("b").typeId(), int(QMetaType::QByteArray));
        for (const Sqlite3Row &row : rows)
            db.executeThrow(row.insertSql("copy", {"ROWID"}));
        const char *probe = "select quote(t)||','||quote(i)||','||quote(b)||','||quote(n)||','||"
                            "typeof(b) from %1 order by rowid";
        QCOMPARE(rawQuoted(path, QString(probe).arg("copy").toUtf8().constData()),
                 rawQuoted(path, QString(probe).arg("vals").toUtf8().constData()));
        QCOMPARE(rawQuoted(path, "select count(*) from copy"), QString("3"));
    }

    void insertSqlQuotesColumnNames()
    {
        Sqlite3Row row;
        row.insert("a\"b", 1);
        row.insert("x", QString("v'); drop table t; --"));
        row.insert("skip", 2);
        const Sqlite3Sql sql = row.insertSql("t", {"skip"});
        QCOMPARE(sql.sql(), QString("insert into \"t\"(\"a\"\"b\",\"x\") values(?,?)"));
        QCOMPARE(sql.paramCount(), 2);

        Sqlite3DB db;
        db.openThrow(":memory:", Sqlite3DB::ReadWriteCreate);
        db.executeThrow(Sqlite3Sql("create table t(\"a\"\"b\", x)"));
        db.executeThrow(sql);
        Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select * from t"));
        QVERIFY(c.moveNext());
        QCOMPARE(c.getText("x"), QString("v'); drop table t; --"));
    }

    void columnLookup()
    {
        Sqlite3DB db;
        db.openThrow(":memory:", Sqlite3DB::ReadWriteCreate);
        db.executeThrow(Sqlite3Sql("create table m(ROWID INTEGER PRIMARY KEY, Guid TEXT, "
                                   "\"größe\" INTEGER, date INTEGER)"));
        db.executeThrow(Sqlite3Sql("insert into m values(42, 'g1', 7, 3)"));
        Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select * from m"));
        // Before the first row every getter gives the empty value.
        QCOMPARE(c.getInt64("rowid"), 0);
        QCOMPARE(c.getText("guid"), QString());
        QVERIFY(c.moveNext());
        QCOMPARE(c.getInt64("rowid"), 42);
        QCOMPARE(c.getInt64("RowId"), 42);
        QCOMPARE(c.getText("GUID"), QString("g1"));
        QCOMPARE(c.getText(QString("guid")), QString("g1"));
        QCOMPARE(c.getInt(QString::fromUtf8("GRÖSSE")), 0); // not the same name
        QCOMPARE(c.getInt(QString::fromUtf8("GRÖßE")), 7); // non-ASCII, case ignored
        QCOMPARE(c.getInt64(3), 3);
        QCOMPARE(c.getInt64(9), 0);
        QCOMPARE(c.getInt("missing"), 0);
        QCOMPARE(c.getText("missing"), QString());
        QCOMPARE(c.getBlob("missing"), QByteArray());
        QVERIFY(!c.moveNext());
        QVERIFY(!c.moveNext()); // stays at the end, does not start over
        QCOMPARE(c.getText("guid"), QString());

        // rowid of a table without a declared alias; a duplicated name takes
        // the first column.
        db.executeThrow(Sqlite3Sql("create table h(id TEXT)"));
        db.executeThrow(Sqlite3Sql("insert into h values('x')"));
        Sqlite3Cursor d = db.queryThrow(Sqlite3Sql("select rowid, id, 5 as ID from h"));
        QVERIFY(d.moveNext());
        QCOMPARE(d.getInt64("ROWID"), 1);
        QCOMPARE(d.getText("id"), QString("x"));
        QCOMPARE(d.getRow().value("id"), QVariant(QString("x")));
    }

    // The pool gives each row its own text: a value like the row before's,
    // one that differs in length or only in a later byte, empty beside NULL,
    // and values past the pool's bound, in two columns read alternately.
    void textPoolReadsEachRow()
    {
        Sqlite3DB db;
        db.openThrow(":memory:", Sqlite3DB::ReadWriteCreate);
        db.executeThrow(Sqlite3Sql("create table r(n INTEGER PRIMARY KEY, a TEXT, b TEXT)"));
        const QList<QVariant> values = {
                QString("SMS"), QString("SMS"), QString("iMessage"), QString("SMS"),
                QString("SMT"), QString("SMTX"), QString(""), QVariant(), QString(""),
                QString::fromUtf8("Zürich"), QString::fromUtf8("Zürich"), QString("SMS"),
        };
        for (qsizetype row = 0; row < values.size(); ++row) {
            Sqlite3Sql insert("insert into r(a, b) values(?, ?)");
            insert.addVariantParam(values.at(row));
            insert.addVariantParam(values.at(values.size() - 1 - row));
            db.executeThrow(insert);
        }
        // Far more distinct values than the pool keeps, each twice in a row.
        db.executeThrow(Sqlite3Sql("with recursive k(i) as (select 0 union all select i + 1 "
                                   "from k where i < 4999) insert into r(a, b) select 'v' || i, "
                                   "'SMS' from k, (select 1 union all select 2) order by i"));
        Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select a, b from r order by n"));
        Sqlite3TextPool pool;
        int rows = 0;
        while (c.moveNext()) {
            for (int col = 0; col < 2; ++col) {
                const QString pooled = pool(c, col);
                const QString plain = c.getText(col);
                QCOMPARE(pooled, plain);
                QCOMPARE(pooled.isNull(), plain.isNull());
            }
            ++rows;
        }
        QCOMPARE(rows, values.size() + 10000);
    }

    // One-value look-ups through the kept statements: a row, a NULL, no
    // row, a look-up after one that left rows unread, and a failure.
    void firstInt64Lookups()
    {
        Sqlite3DB db;
        db.openThrow(":memory:", Sqlite3DB::ReadWriteCreate);
        db.executeThrow(Sqlite3Sql("create table k(name TEXT, v INTEGER)"));
        for (const auto &[name, v] : {std::pair {"a", 5}, {"b", 0}, {"a", 9}})
            db.executeThrow(Sqlite3Sql("insert into k values(?,?)").addTextParam(name).addIntParam(v));
        db.executeThrow(Sqlite3Sql("insert into k values('n', NULL)"));
        struct Case
        {
            const char *name;
            bool found;
            qint64 value;
        };
        for (const Case &c : {Case {"a", true, 5}, Case {"b", true, 0}, Case {"n", true, 0},
                              Case {"z", false, -1}, Case {"a", true, 5}}) {
            qint64 value = -1;
            const bool found = db.firstInt64Throw(
                    Sqlite3Sql("select v from k where name=? order by rowid").addTextParam(c.name),
                    &value);
            QCOMPARE(found, c.found);
            QCOMPARE(value, c.value);
        }
        // Between look-ups the kept statement is reset: the table can change.
        db.executeThrow(Sqlite3Sql("delete from k where name='a'"));
        QVERIFY(!db.firstInt64Throw(Sqlite3Sql("select v from k where name=? order by rowid")
                                            .addTextParam(QStringLiteral("a"))));
        QVERIFY(exceptionText([&] { db.firstInt64Throw(Sqlite3Sql("select v from nowhere")); })
                        .contains("nowhere"));
        db.close();
        QVERIFY(!exceptionText([&] { db.firstInt64Throw(Sqlite3Sql("select 1")); }).isEmpty());
    }

    // getRow keys the columns by name: the first of equal names wins,
    // whatever the order of the result's columns.
    void getRowFirstOfEqualNames()
    {
        Sqlite3DB db;
        db.openThrow(":memory:", Sqlite3DB::ReadWriteCreate);
        Sqlite3Cursor c = db.queryThrow(
                Sqlite3Sql("select 2 as b, 'x' as c, 1 as a, 3 as b, 'y' as c, 4 as B"));
        QVERIFY(c.moveNext());
        for (int round = 0; round < 2; ++round) // made once, used again
            QCOMPARE(c.getRow(), Sqlite3Row({{"a", qint64(1)},
                                             {"b", qint64(2)},
                                             {"B", qint64(4)},
                                             {"c", QString("x")}}));
    }

    // Copies share one statement; count keeps the position.
    void cursorCopiesAndCount()
    {
        Sqlite3DB db;
        db.openThrow(":memory:", Sqlite3DB::ReadWriteCreate);
        db.executeThrow(Sqlite3Sql("create table n(v INTEGER)"));
        for (int i = 1; i <= 5; ++i)
            db.executeThrow(Sqlite3Sql("insert into n values(?)").addIntParam(i));
        Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select v from n order by v"));
        QCOMPARE(c.count(), 5);
        QVERIFY(c.moveNext());
        QVERIFY(c.moveNext());
        Sqlite3Cursor copy = c;
        QCOMPARE(copy.getInt("v"), 2);
        QCOMPARE(c.count(), 5);
        QCOMPARE(c.getInt("v"), 2);
        QVERIFY(copy.moveNext());
        QCOMPARE(c.getInt("v"), 3);
        Sqlite3Cursor empty
                = db.queryThrow(Sqlite3Sql("select v from n where v > ?").addIntParam(9));
        QCOMPARE(empty.count(), 0);
        QVERIFY(!empty.moveNext());
    }

    // Queries of one text share a prepared statement only one at a time:
    // cursors open together walk their own rows, and a statement handed
    // back keeps nothing of its last parameters or position.
    void repeatedQueries()
    {
        Sqlite3DB db;
        db.openThrow(":memory:", Sqlite3DB::ReadWriteCreate);
        db.executeThrow(Sqlite3Sql("create table n(v INTEGER)"));
        for (int i = 1; i <= 4; ++i)
            db.executeThrow(Sqlite3Sql("insert into n values(?)").addIntParam(i));
        const char *sql = "select v from n where v >= ? order by v";
        Sqlite3Cursor a = db.queryThrow(Sqlite3Sql(sql).addIntParam(2));
        Sqlite3Cursor b = db.queryThrow(Sqlite3Sql(sql).addIntParam(3));
        QVERIFY(a.moveNext() && b.moveNext());
        QCOMPARE(a.getInt(0), 2);
        QCOMPARE(b.getInt(0), 3);
        QVERIFY(a.moveNext());
        QCOMPARE(a.getInt(0), 3);
        a = Sqlite3Cursor(); // its statement goes back, half read
        for (int from : {1, 4, 9, 2}) {
            Sqlite3Cursor c = db.queryThrow(Sqlite3Sql(sql).addIntParam(from));
            QCOMPARE(c.count(), qMax(0, 5 - from));
            if (from <= 4) {
                QVERIFY(c.moveNext());
                QCOMPARE(c.getInt(0), from);
            }
        }
        QVERIFY(b.moveNext());
        QCOMPARE(b.getInt(0), 4);
        QVERIFY(!b.moveNext());

        // A statement kept across a change of the table sees the new table.
        { Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select * from n")); }
        db.executeThrow(Sqlite3Sql("drop table n"));
        db.executeThrow(Sqlite3Sql("create table n(w TEXT, v INTEGER)"));
        db.executeThrow(Sqlite3Sql("insert into n values('x', 7)"));
        Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select * from n"));
        QCOMPARE(c.columnCount(), 2);
        QVERIFY(c.moveNext());
        QCOMPARE(c.getText("w"), QString("x"));
        QCOMPARE(c.getInt("v"), 7);

        // A writer holding a kept statement does not keep others from the file.
        QTemporaryDir tmp;
        const QString path = tmp.filePath("r.db");
        rawExec(path, "create table t(a); insert into t values(1);");
        Sqlite3DB reader;
        reader.openThrow(path, Sqlite3DB::ReadWrite);
        {
            Sqlite3Cursor r = reader.queryThrow(Sqlite3Sql("select a from t"));
            QVERIFY(r.moveNext());
        }
        Sqlite3DB writer;
        writer.openThrow(path, Sqlite3DB::ReadWrite);
        writer.beginTran();
        writer.executeThrow(Sqlite3Sql("insert into t values(2)"));
        writer.commitTran();
        Sqlite3Cursor r = reader.queryThrow(Sqlite3Sql("select a from t"));
        QCOMPARE(r.count(), 2);
    }

    // A kept statement outlives the trimming of the other statements and
    // goes with the opening: after close and a new open it is prepared anew
    // on the new connection, and the old one leaves no connection behind.
    void keptStatementsLiveForTheOpening()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("k.db");
        rawExec(path, "create table t(a INTEGER);");
        Sqlite3DB db;
        db.openThrow(path, Sqlite3DB::ReadWrite);
        const quint64 serial = db.openSerial();
        sqlite3_stmt *kept = db.keptStatement("insert into t values(?)");
        QCOMPARE(db.keptStatement("insert into t values(?)"), kept);
        // More distinct texts than the statement cache holds.
        for (int i = 0; i < 100; ++i)
            db.executeThrow(Sqlite3Sql(QStringLiteral("select %1 from t").arg(i)));
        QCOMPARE(db.keptStatement("insert into t values(?)"), kept);
        sqlite3_bind_int(kept, 1, 41);
        QCOMPARE(sqlite3_step(kept), SQLITE_DONE);
        sqlite3_reset(kept);
        QCOMPARE(db.openSerial(), serial);

        db.close();
        QVERIFY_THROWS_EXCEPTION(Sqlite3Exception, db.keptStatement("insert into t values(?)"));
        // The first opening holds no lock: another connection may take the
        // file exclusively.
        rawExec(path, "pragma locking_mode=exclusive; begin exclusive; insert into t values(1); "
                      "commit;");
        db.openThrow(path, Sqlite3DB::ReadWrite);
        QVERIFY(db.openSerial() != serial);
        sqlite3_stmt *again = db.keptStatement("insert into t values(?)");
        sqlite3_bind_int(again, 1, 42);
        QCOMPARE(sqlite3_step(again), SQLITE_DONE);
        sqlite3_reset(again);
        QVERIFY_THROWS_EXCEPTION(Sqlite3Exception, db.keptStatement("insert into nowhere values(1)"));
        db.close();
        QCOMPARE(rawQuoted(path, "select a from t order by rowid"), QStringLiteral("41|1|42"));
    }

    void transactions()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("t.db");
        rawExec(path, "create table t(a)");
        Sqlite3DB db;
        db.openThrow(path, Sqlite3DB::ReadWrite);

        db.beginTran();
        QVERIFY(db.inTran());
        db.executeThrow(Sqlite3Sql("insert into t values(1)"));
        db.commitTran();
        QVERIFY(!db.inTran());

        db.beginTran();
        db.executeThrow(Sqlite3Sql("insert into t values(2)"));
        db.rollbackTran();
        QCOMPARE(rawQuoted(path, "select group_concat(a) from t"), QString("1"));

        QVERIFY(exceptionText([&] { db.commitTran(); }).contains("commit transaction failed"));
        db.beginTran();
        QVERIFY(exceptionText([&] { db.beginTran(); }).contains("begin transaction failed"));

        // Closing inside a transaction discards it, also with a cursor open.
        db.executeThrow(Sqlite3Sql("insert into t values(3)"));
        Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select a from t"));
        QVERIFY(c.moveNext());
        db.close();
        QVERIFY(db.handle() == nullptr);
        QCOMPARE(rawQuoted(path, "select group_concat(a) from t"), QString("1"));
        // The file is not left locked by the abandoned transaction.
        Sqlite3DB other;
        other.openThrow(path, Sqlite3DB::ReadWrite);
        other.executeThrow(Sqlite3Sql("insert into t values(4)"));
        QCOMPARE(rawQuoted(path, "select group_concat(a) from t"), QString("1,4"));
    }

    // Closing a connection ends its cursors: they hold no lock, report the
    // closing instead of a short result, and stay safe to keep and destroy.
    void cursorOutlivesDatabase()
    {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("c.db");
        rawExec(path, "create table t(a); insert into t values(1),(2),(3);");
        Sqlite3Cursor c;
        {
            Sqlite3DB db;
            db.openThrow(path, Sqlite3DB::ReadWrite);
            db.beginTran();
            db.executeThrow(Sqlite3Sql("insert into t values(4)"));
            c = db.queryThrow(Sqlite3Sql("select a from t order by a"));
            QVERIFY(c.moveNext());
            QCOMPARE(c.getInt("a"), 1);
        }
        QCOMPARE(c.getInt("a"), 0);
        QCOMPARE(c.getRow(), Sqlite3Row());
        Sqlite3Cursor copy = c;
        QVERIFY(exceptionText([&] { copy.moveNext(); }).contains("the database was closed"));
        QVERIFY(exceptionText([&] { c.count(); }).contains("the database was closed"));
        // No lock is left behind and the open transaction was discarded.
        Sqlite3DB other;
        other.openThrow(path, Sqlite3DB::ReadWrite);
        other.executeThrow(Sqlite3Sql("insert into t values(5)"));
        QCOMPARE(rawQuoted(path, "select group_concat(a) from t"), QString("1,2,3,5"));

        // Reopening an object while cursors of its earlier opening live.
        Sqlite3Cursor d = other.queryThrow(Sqlite3Sql("select a from t"));
        other.openThrow(path, Sqlite3DB::ReadOnly);
        QVERIFY(exceptionText([&] { d.moveNext(); }).contains("closed"));
        Sqlite3Cursor e = other.queryThrow(Sqlite3Sql("select a from t"));
        QCOMPARE(e.count(), 4);
    }

    void sqlErrors_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("params");
        QTest::addColumn<QString>("error");
        QTest::newRow("syntax") << "selec 1" << 0 << "syntax error";
        QTest::newRow("missing table") << "select * from nope" << 0 << "no such table: nope";
        QTest::newRow("two statements")
                << "select 1; drop table t" << 0 << "more than one statement";
        QTest::newRow("too few params") << "insert into t values(?,?)" << 1 << "takes 2, 1 given";
        QTest::newRow("too many params") << "insert into t(a) values(?)" << 2 << "takes 1, 2 given";
        QTest::newRow("constraint")
                << "insert into t values(?,?)" << 2 << "UNIQUE constraint failed";
        QTest::newRow("empty") << "  " << 0 << "empty statement";
    }
    void sqlErrors()
    {
        QFETCH(QString, sql);
        QFETCH(int, params);
        QFETCH(QString, error);
        Sqlite3DB db;
        db.openThrow(":memory:", Sqlite3DB::ReadWriteCreate);
        db.executeThrow(Sqlite3Sql("create table t(a unique, b)"));
        db.executeThrow(Sqlite3Sql("insert into t values(1, 1)"));
        Sqlite3Sql s(sql);
        for (int i = 0; i < params; ++i)
            s.addIntParam(1);
        const QString qtext = exceptionText([&] { db.queryThrow(s).moveNext(); });
        const QString etext = exceptionText([&] { db.executeThrow(s); });
        QVERIFY2(qtext.contains(error), qPrintable(qtext));
        QVERIFY2(etext.contains(error), qPrintable(etext));
        // The table is untouched and the connection still works.
        QCOMPARE(db.queryThrow(Sqlite3Sql("select count(*) as n from t")).count(), 1);
        try {
            db.executeThrow(s);
            QFAIL("no exception");
        } catch (const Sqlite3Exception &e) {
            QVERIFY(e.code() != 0);
        }
    }

    // exec runs a script and reports failure through its result only; the
    // raw handle takes SQLite's own functions.
    void execAndRawHandle()
    {
        Sqlite3DB db;
        db.openThrow(":memory:", Sqlite3DB::ReadWriteCreate);
        QString err;
        QCOMPARE(db.exec("create table a(x); create table b(y); insert into a values(1);", err), 0);
        QVERIFY(err.isEmpty());
        QVERIFY(db.exec("insert into nope values(1)", err) != 0);
        QVERIFY2(err.contains("no such table"), qPrintable(err));

        auto zero = [](sqlite3_context *ctx, int, sqlite3_value **v) {
            sqlite3_result_int(ctx, sqlite3_value_int(v[0]) * 0);
        };
        QCOMPARE(sqlite3_create_function_v2(db.handle(), "zero", 1, SQLITE_UTF8, nullptr, zero,
                                            nullptr, nullptr, nullptr),
                 SQLITE_OK);
        Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select zero(5) as z, x from a"));
        QVERIFY(c.moveNext());
        QCOMPARE(c.getInt("z"), 0);
        QCOMPARE(c.getInt("x"), 1);
    }

    void tableInfo()
    {
        Sqlite3DB db;
        db.openThrow(":memory:", Sqlite3DB::ReadWriteCreate);
        db.executeThrow(Sqlite3Sql("create table t(ROWID INTEGER PRIMARY KEY AUTOINCREMENT, "
                                   "guid TEXT UNIQUE NOT NULL, n INTEGER DEFAULT 0, data BLOB, "
                                   "r REAL, v VARCHAR(10), d DATETIME, x)"));
        const QMap<QString, _SqliteCol> info = db.tbInfo("t");
        QCOMPARE(info.size(), 8);
        QVERIFY(info["ROWID"].primaryKey && info["ROWID"].isInteger());
        QVERIFY(info["guid"].notNull && !info["guid"].hasDefault && info["guid"].isText());
        QVERIFY(info["n"].hasDefault && info["n"].isNumeric());
        QVERIFY(info["data"].isBlob() && !info["data"].isNumeric());
        QVERIFY(info["r"].isReal() && info["r"].isNumeric());
        QVERIFY(info["v"].isText());
        QVERIFY(info["d"].isNumeric() && !info["d"].isInteger());
        QVERIFY(info["x"].isBlob());
        QCOMPARE(db.tbColumns("t").first().name, QString("ROWID"));
        QVERIFY(db.tbInfo("nope").isEmpty());
        QVERIFY(db.tbInfo("t') or 1=1 --").isEmpty());
    }

    void variantParams()
    {
        Sqlite3DB db;
        db.openThrow(":memory:", Sqlite3DB::ReadWriteCreate);
        db.executeThrow(Sqlite3Sql("create table v(a)"));
        const QList<QVariant> values = {QVariant(),
                                        QVariant(true),
                                        QVariant(int(-3)),
                                        QVariant(uint(4000000000u)),
                                        QVariant(qint64(1) << 50),
                                        QVariant(0.5),
                                        QVariant(QString("s")),
                                        QVariant(QByteArray("b")),
                                        QVariant(QByteArray()),
                                        QVariant(QString())};
        for (const QVariant &v : values)
            db.executeThrow(Sqlite3Sql("insert into v values(?)").addVariantParam(v));
        Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select typeof(a) as t, quote(a) as q from v"));
        QStringList got;
        while (c.moveNext())
            got << c.getText("t") + ":" + c.getText("q");
        QCOMPARE(got,
                 QStringList({"null:NULL", "integer:1", "integer:-3", "integer:4000000000",
                              "integer:1125899906842624", "real:0.5", "text:'s'", "blob:X'62'",
                              "blob:X''", "text:''"}));
    }
};

QTEST_GUILESS_MAIN(TestSqlite3Db)
#include "tst_sqlite3db.moc"
