/*
 * Keeps one backup cache's list of copied files in an SQLite file, opened on demand by open(),
 * which makes a missing or unusable file anew from a bundled script and adds the columns an older
 * table lacks. Lookups log a failure and give a neutral answer (0, nothing), while setCachedDate,
 * setCachedFile and setFileOwners throw. begin, commit and rollback put a batch of writes into one
 * transaction; rollback logs its own failure and closes the connection instead of throwing.
 */
#include "backup/cachemanifestdb.h"

#include "store/cachefileowners.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStringList>

#include <sqlite3.h>

#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toUtf8().toStdString());
}

// A Qt resource path, read by create() each time a database is made.
const char *const kScript = ":/res/cache_db.sql";

} // namespace

CacheManifestDb::CacheManifestDb(const QString &filePath)
    : path(filePath)
{ }

CacheManifestDb::~CacheManifestDb()
{
    close();
}

void CacheManifestDb::open()
{
    // Every public call goes through open(), so an open connection makes this return at once.
    if (db.isOpen())
        return;
    // A missing file is created straight away, with no attempt to open it.
    if (!QFileInfo::exists(path)) {
        create();
        return;
    }
    try {
        db.openThrow(path, Sqlite3DB::ReadWrite);
        // Probes the table so that a damaged file fails here, not midway.
        db.queryThrow("select file_name, last_date from manifest limit 1").moveNext();
        // upgrade() runs inside the try, so a table that cannot gain its columns also gets the
        // file made anew.
        upgrade();
        return;
    } catch (const std::exception &e) {
        // The connection is closed first so that create() can remove the damaged file.
        db.close();
        qWarning("%s is no usable cache list (%s); it is made anew", qUtf8Printable(path),
                 e.what());
    }
    create();
}

void CacheManifestDb::upgrade()
{
    QStringList columns;
    {
        // Names are lowered because SQLite matches column names without regard to case. Example: a
        // table with only file_name and last_date leaves size, digest and decrypted missing, so
        // three ALTER statements run in one transaction.
        Sqlite3Cursor c = db.queryThrow("PRAGMA table_info(manifest)");
        while (c.moveNext())
            columns << c.getText("name").toLower();
    }
    static const char *const kColumns[][2] = {
            {"size", "INTEGER"}, {"digest", "BLOB"}, {"decrypted", "INTEGER"}};
    QList<const char *const *> missing;
    for (const auto &column : kColumns)
        if (!columns.contains(QLatin1String(column[0])))
            missing << column;
    if (missing.isEmpty())
        return;
    // All columns or none: the rows keep their file ids and dates, and the
    // new columns stay empty, which no backup record matches.
    db.beginTran();
    try {
        for (const char *const *column : missing)
            db.executeThrow(Sqlite3Sql(QStringLiteral("alter table manifest add column %1 %2")
                                               .arg(QLatin1String(column[0]),
                                                    QLatin1String(column[1]))));
        db.commitTran();
    } catch (...) {
        // A failed begin or commit may leave no transaction open. The rethrow lets open() replace
        // the file.
        if (db.inTran())
            db.rollbackTran();
        throw;
    }
}

void CacheManifestDb::create()
{
    db.close();
    // The database goes together with its journal and WAL side files, so the new file is never
    // read through stale ones. isSymLink also catches a dangling link, which exists() reports as
    // missing.
    for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
        const QString file = path + QLatin1String(suffix);
        if (QFileInfo(file).isSymLink() || QFileInfo::exists(file)) {
            if (!QFile::remove(file))
                fail(QStringLiteral("Cannot remove %1").arg(file));
        }
    }
    QFile script(QString::fromLatin1(kScript));
    if (!script.open(QIODevice::ReadOnly))
        fail(script.errorString());
    QByteArray sql = script.readAll();
    const qsizetype nul = sql.indexOf('\0');
    if (nul >= 0)
        sql.truncate(nul);

    db.openThrow(path, Sqlite3DB::ReadWriteCreate);
    char *error = nullptr;
    // sqlite3_exec runs every statement of the script. On failure the half-made file is removed so
    // that the next open() starts over.
    if (sqlite3_exec(db.handle(), sql.constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        const QString text = QString::fromUtf8(error ? error : "unknown error");
        sqlite3_free(error);
        db.close();
        QFile::remove(path);
        fail(text);
    }
}

qint64 CacheManifestDb::getCachedDate(const QString &fileId, bool *found)
{
    // found is cleared first, so it stays false on every path that reads no row, failures
    // included.
    if (found)
        *found = false;
    try {
        open();
        Sqlite3Sql sql("select last_date from manifest where file_name=?");
        sql.addTextParam(fileId);
        Sqlite3Cursor c = db.queryThrow(sql);
        if (!c.moveNext())
            return 0;
        if (found)
            *found = true;
        return c.getInt64("last_date");
    } catch (const std::exception &e) {
        qWarning("Cache list %s: %s", qUtf8Printable(path), e.what());
        return 0;
    }
}

void CacheManifestDb::setCachedDate(const QString &fileId, qint64 date)
{
    open();
    // A date stored alone nulls size, digest and decrypted. cachedFile then reads them back as -1,
    // empty and false, so an old digest can never vouch for the new date.
    Sqlite3Sql sql("insert into manifest(file_name,last_date,size,digest,decrypted) "
                   "values(?,?,null,null,null) on conflict(file_name) do update set "
                   "last_date=excluded.last_date, size=null, digest=null, decrypted=null");
    sql.addTextParam(fileId);
    sql.addInt64Param(date);
    db.executeThrow(sql);
}

std::optional<CachedFile> CacheManifestDb::cachedFile(const QString &fileId)
{
    try {
        open();
        Sqlite3Sql sql("select last_date, size, digest, decrypted from manifest where file_name=?");
        sql.addTextParam(fileId);
        Sqlite3Cursor c = db.queryThrow(sql);
        if (!c.moveNext())
            return std::nullopt;
        CachedFile file;
        file.date = c.getInt64("last_date");
        // NULL columns map to the defaults that CachedFile uses for "unknown".
        file.size = c.isNull("size") ? -1 : c.getInt64("size");
        file.digest = c.isNull("digest") ? QByteArray() : c.getBlob("digest");
        file.decrypted = !c.isNull("decrypted") && c.getInt64("decrypted") != 0;
        return file;
    } catch (const std::exception &e) {
        qWarning("Cache list %s: %s", qUtf8Printable(path), e.what());
        return std::nullopt;
    }
}

void CacheManifestDb::setCachedFile(const QString &fileId, const CachedFile &file)
{
    open();
    Sqlite3Sql sql("insert into manifest(file_name,last_date,size,digest,decrypted) "
                   "values(?,?,?,?,?) on conflict(file_name) do update set "
                   "last_date=excluded.last_date, size=excluded.size, digest=excluded.digest, "
                   "decrypted=excluded.decrypted");
    sql.addTextParam(fileId);
    sql.addInt64Param(file.date);
    // A size below 0 and an empty digest are stored as NULL, mirroring cachedFile, so a row reads
    // back as it was written.
    if (file.size < 0)
        sql.addNullParam();
    else
        sql.addInt64Param(file.size);
    if (file.digest.isEmpty())
        sql.addNullParam();
    else
        sql.addBlobParam(file.digest);
    sql.addIntParam(file.decrypted ? 1 : 0);
    db.executeThrow(sql);
}

void CacheManifestDb::removeCachedEntry(const QString &fileId)
{
    try {
        open();
        Sqlite3Sql sql("delete from manifest where file_name=?");
        sql.addTextParam(fileId);
        db.executeThrow(sql);
    } catch (const std::exception &e) {
        qWarning("Cache list %s: %s", qUtf8Printable(path), e.what());
    }
}

std::optional<QHash<QString, QString>> CacheManifestDb::fileOwners()
{
    try {
        open();
        // Any failure here, such as a missing owners table, is logged and gives nothing rather
        // than an error.
        return CacheFileOwners::readRows(db);
    } catch (const std::exception &e) {
        qWarning("Cache list %s: %s", qUtf8Printable(path), e.what());
        return std::nullopt;
    }
}

void CacheManifestDb::setFileOwners(const QHash<QString, QString> &owners)
{
    open();
    const QString table = QLatin1String(CacheFileOwners::kTable);
    db.executeThrow(Sqlite3Sql(QStringLiteral("create table if not exists %1 (place VARCHAR "
                                              "PRIMARY KEY, owner_path VARCHAR)")
                                       .arg(table)));
    // All rows are deleted and then written again, so the table holds exactly the given map.
    db.executeThrow(Sqlite3Sql(QStringLiteral("delete from %1").arg(table)));
    const QString insert
            = QStringLiteral("insert into %1(place, owner_path) values(?,?)").arg(table);
    for (auto it = owners.cbegin(); it != owners.cend(); ++it) {
        Sqlite3Sql sql(insert);
        sql.addTextParam(it.key());
        // A null owner is stored as SQL NULL, so it stays distinct from any owner path.
        if (it.value().isNull())
            sql.addNullParam();
        else
            sql.addTextParam(it.value());
        db.executeThrow(sql);
    }
}

void CacheManifestDb::begin()
{
    open();
    // open() comes first, so begin() works on a connection that was never used.
    db.beginTran();
}

void CacheManifestDb::commit()
{
    // commit() does not open the database: a begin() must come before it.
    db.commitTran();
}

void CacheManifestDb::rollback()
{
    try {
        // With no connection or no transaction, rollback does nothing.
        if (db.isOpen() && db.inTran())
            db.rollbackTran();
    } catch (const std::exception &e) {
        qWarning("Cache list %s: %s", qUtf8Printable(path), e.what());
        // Closing the connection drops whatever transaction is still open.
        db.close();
    }
}

void CacheManifestDb::close()
{
    db.close();
}
