#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class FileLock;

// Remembers whether a store folder and its message database existed before a
// job wrote into them, so that a job that fails or is cancelled can take away
// a database it created: the database file with its journal files, the
// folders made for it and, when the store folder itself was new, the whole
// store folder. A database that existed before is never touched: its own
// transaction keeps it as it was.
//
// The guard also keeps other writers out of the store for its life: two
// jobs (of two windows or two running copies of the program) that copy
// messages into one local database take turns. Otherwise the second one
// failed half-way on the locked database, or, when both made the database,
// took away the one the other had just filled.
//
// A store whose lock cannot be made at all (a folder or a dangling link at
// the lock's name, a parent folder that cannot be written, a file system
// without locks) is not written: without the lock a job cannot tell what
// in the store is its own, and its undo would take away what another job
// committed. The job stops with failed() before it writes anything.
class NewStoreGuard
{
public:
    struct Wait
    {
        // Polled while another writer holds the store: true gives up.
        std::function<bool()> stop;
        // Called once when the guard has to wait.
        std::function<void()> waiting;
        // The longest wait in ms; a wait with no stop (no Cancel) is
        // bounded by kDefaultLimitMs when none is given.
        std::optional<int> limitMs;
    };
    static constexpr int kDefaultLimitMs = 60000;

    // storeFolder: the local database's folder; dbPath: its sms.db. Waits
    // until no other writer holds the store, until wait.stop says so, or
    // until the wait's limit is over (then timedOut()). A lock left by a run
    // that is gone is taken at once, whatever it records.
    NewStoreGuard(const QString &storeFolder, const QString &dbPath, const Wait &wait = {});
    ~NewStoreGuard();

    // Whether the store is this job's to write (false: given up waiting,
    // or failed()).
    bool locked() const;
    // Not locked because no lock can be made for the store; errorString()
    // tells why, in a form for the user.
    bool failed() const { return !m_error.isEmpty(); }
    QString errorString() const { return m_error; }
    // Locked, and the lock file is still the one this guard took: a lock
    // file that something outside the program removed or renamed lets
    // another writer in (the lock goes with the file, not its name). A job
    // asks just before its commit and stops when it is gone.
    bool stillHeld() const;
    // Not locked because another writer held the store for the whole limit.
    bool timedOut() const { return m_timedOut; }
    bool databaseExisted() const { return m_dbExisted; }

    // For a job that holds the lock, before it writes into the store
    // folder: finishes or undoes a change of the folder that a job killed
    // in its swap left there (its SwapJournal record). Every job that
    // writes into a store folder shared by several kinds of job (a phone's
    // folder, filled by the file_relay pull or by the backup cache) asks
    // this first: a job that wrote over a change left halfway would have
    // its files mixed with that change's when the change is later
    // finished or undone. Throws std::runtime_error with
    // storeChangeUnfinishedText when the change can be neither finished
    // nor undone, or a writer outside this lock is making one: the folder
    // is then not written.
    void finishBrokenOffChange() const;
    static QString storeChangeUnfinishedText(const QString &storeFolder);
    // The backup road's record of the files its cache job copied into a
    // phone's folder, with the backup record each copy was made from: a
    // later run copies again only what changed in the backup since.
    static constexpr const char *kCacheRecordName = "manifest.db";
    // For a job that holds the lock and is about to put files of its own
    // in place of those copies (the file_relay pull): removes that record
    // and its journal files, so that the next cache run copies every file
    // again instead of taking the pulled files for its own copies. False,
    // with *error set for the user, when the record cannot be removed (or
    // the lock is not held): the job then does not replace the copies.
    bool dropCacheRecord(QString *error) const;

    // Removes what the job created, only while the lock is still held (see
    // stillHeld): otherwise another writer may have filled it. Call with
    // every connection to the database closed. Never throws.
    void undo() noexcept;

    // The lock file that stands for a store's writer: beside the store
    // folder, so that it neither needs the folder nor goes with it.
    static QString lockPath(const QString &storeFolder);

private:
    std::unique_ptr<FileLock> m_lock;
    bool m_locked = false;
    bool m_timedOut = false;
    QString m_error;
    QString m_store;
    QString m_dbPath;
    bool m_storeExisted = false;
    bool m_dbExisted = false;
    // Folders between the store folder and the database that were missing,
    // deepest first.
    QStringList m_missingFolders;
};
