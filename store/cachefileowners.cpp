#include "store/cachefileowners.h"

#include "store/newstoreguard.h"
#include "store/sqlite3db.h"

#include <QDir>
#include <QFileInfo>

CacheFileOwners CacheFileOwners::read(const QString &storeFolder)
{
    CacheFileOwners owners;
    const QString path
            = QDir(storeFolder).absoluteFilePath(QLatin1String(NewStoreGuard::kCacheRecordName));
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return owners; // no backup's cache: nothing to tell
    try {
        Sqlite3DB db;
        db.openThrow(path, Sqlite3DB::ReadOnly);
        std::optional<QHash<QString, QString>> rows = readRows(db);
        if (!rows)
            return owners; // written by a build that kept no owners
        owners.m_kept = true;
        owners.m_owners = std::move(*rows);
    } catch (const std::exception &e) {
        // What the cache says of its names cannot be had, so no place is
        // known to hold its own path's file: the file of a name that lost
        // characters stands at the place of the name it came to, and a
        // contested place holds whichever file was kept. No file is shown
        // until the job's next run writes the record again.
        qWarning("Cannot read the file owners of %s (%s): no attachment file of the cache is "
                 "shown",
                 qUtf8Printable(QDir::toNativeSeparators(path)), e.what());
        owners.m_kept = true;
        owners.m_unknown = true;
        owners.m_owners.clear();
    }
    return owners;
}

std::optional<QHash<QString, QString>> CacheFileOwners::readRows(Sqlite3DB &db)
{
    {
        Sqlite3Cursor c = db.queryThrow(
                Sqlite3Sql("select 1 from sqlite_master where type='table' and name=?")
                        .addTextParam(QLatin1String(kTable)));
        if (!c.moveNext())
            return std::nullopt;
    }
    QHash<QString, QString> rows;
    Sqlite3Cursor c = db.queryThrow(
            Sqlite3Sql(QStringLiteral("select place, owner_path, owner_path is null from %1")
                               .arg(QLatin1String(kTable))));
    while (c.moveNext())
        rows.insert(c.getText(0), c.getInt(2) ? QString() : c.getText(1));
    return rows;
}

CacheFileOwners CacheFileOwners::fromRows(const QHash<QString, QString> &rows)
{
    CacheFileOwners owners;
    owners.m_kept = true;
    owners.m_owners = rows;
    return owners;
}
