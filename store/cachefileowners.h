#pragma once

#include <QHash>
#include <QString>

#include <optional>

class Sqlite3DB;

// Which backup file a file of a backup's cache folder is. The cache job
// copies a backup file to the place its path gives, its name cleaned of the
// characters no file name may hold; two backup files can come to one place
// (a name that lost characters beside one that did not, one path in two
// domains), and only one of them is kept there. A record of the message
// database names its file by the phone's path, so the file at the place its
// path leads to is its own only when the kept backup file has that very
// path.
//
// The cache job writes, in its record "manifest.db", a row for every place
// whose file is not simply the backup file of the place's own path: a name
// that was changed (with the path it had), and a place that several backup
// files came to (with the kept one's path, or none when two backup files of
// one path were there). Every other place holds the file of its own path.
// A cache made before such rows were kept has no such table: its files are
// taken as they always were, until the job's next run writes it.
class CacheFileOwners
{
public:
    // The table in the cache's record, and its columns: place (the file's
    // path below the cache folder, "/"-separated) and owner_path (the path
    // it would have had if its owner's name had been kept, null when
    // several backup files own that path).
    static constexpr const char *kTable = "cache_owner";

    // The owners known in storeFolder's record; not kept (every file is
    // taken as its place's) when the folder has no record or its record no
    // such table. A record that cannot be read tells no owner: no place
    // then has a file of its own.
    static CacheFileOwners read(const QString &storeFolder);

    // Whether the store keeps owners at all.
    bool isKept() const { return m_kept; }

    // Whether the file at place (below the store folder) is the one of
    // path, the place a record's path names before its name is cleaned
    // (both "/"-separated, relative, without "." or ".." steps). Always true
    // when owners are not kept.
    bool isOwnFile(const QString &path, const QString &place) const
    {
        if (!m_kept)
            return true;
        if (m_unknown)
            return false;
        const auto it = m_owners.constFind(place);
        if (it == m_owners.constEnd())
            return path == place;
        return !it->isNull() && *it == path;
    }

    // The rows of the table in an open record: place -> owner path, a null
    // text for several owners; nothing when the record has no such table.
    // Throws std::runtime_error.
    static std::optional<QHash<QString, QString>> readRows(Sqlite3DB &db);

    // For tests and the job: owners from rows (place -> owner path, a null
    // text for several owners).
    static CacheFileOwners fromRows(const QHash<QString, QString> &rows);

private:
    bool m_kept = false;
    bool m_unknown = false; // kept, but the record could not be read
    QHash<QString, QString> m_owners;
};
