/*
 * Keeps other writers out of a store folder with a file lock beside it, and records what existed
 * when the lock was taken so that a failed job can remove only what it made. The constructor polls
 * tryLock every kPollMs until it holds the lock, or wait.stop answers true, or the limit runs out,
 * or the lock cannot be made at all (m_error). dropCacheRecord, finishBrokenOffChange and undo all
 * need m_locked, and undo also needs the lock file to be still the one taken. A job constructs the
 * guard and checks locked(). It calls finishBrokenOffChange before writing, and undo after closing
 * its connections if it fails.
 */
#include "store/newstoreguard.h"

#include "store/datafolder.h"
#include "store/filelock.h"
#include "store/swapjournal.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <stdexcept>

namespace {
// How often a waiting job looks whether it may go on or is cancelled.
constexpr int kPollMs = 100;
} // namespace

NewStoreGuard::NewStoreGuard(const QString &storeFolder, const QString &dbPath, const Wait &wait)
    : m_store(QDir::cleanPath(QDir(storeFolder).absolutePath()))
    , m_dbPath(QDir::cleanPath(QFileInfo(dbPath).absoluteFilePath()))
{
    const QString lock = lockPath(m_store);
    QDir().mkpath(QFileInfo(lock).absolutePath());
    auto file = std::make_unique<FileLock>(lock);
    // An explicit limitMs wins. Otherwise a wait with a stop callback has no limit (-1), and one
    // without gets kDefaultLimitMs. Wait{} waits 60000 ms; a Wait with only stop waits until stop
    // answers true.
    const int limit = wait.limitMs ? *wait.limitMs : wait.stop ? -1 : kDefaultLimitMs;
    QElapsedTimer waited;
    waited.start();
    bool told = false;
    for (;;) {
        const FileLock::Result r = file->tryLock();
        if (r == FileLock::Result::Locked)
            break;
        // Any result other than Locked or Failed means another writer holds the store: the loop
        // goes on to stop, the limit and the sleep.
        if (r == FileLock::Result::Failed) {
            // No writer could be kept out: the job must not write.
            qWarning("NewStoreGuard: %s", qUtf8Printable(file->errorString()));
            // A non-empty place lets the message name the read-only folder; otherwise the lock's
            // own error text is shown.
            const QString readOnly = readOnlyPlaceOf(lock);
            if (!readOnly.isEmpty())
                m_error = QStringLiteral("Nothing was written into %1: it cannot be locked "
                                                 "against other writers, because the folder %2 "
                                                 "is read-only.")
                                  .arg(QDir::toNativeSeparators(m_store),
                                       QDir::toNativeSeparators(readOnly));
            else
                m_error = QStringLiteral("Nothing was written into %1: it cannot be locked "
                                         "against other writers. %2")
                                  .arg(QDir::toNativeSeparators(m_store), file->errorString());
            return;
        }
        if (wait.stop && wait.stop())
            return; // not locked; nothing of the store was looked at
        if (limit >= 0 && waited.elapsed() >= limit) {
            m_timedOut = true;
            return;
        }
        if (!told && wait.waiting) {
            told = true;
            wait.waiting();
        }
        QThread::msleep(kPollMs);
    }
    m_lock = std::move(file);
    m_locked = true;

    // Looked at only now: a writer that went before may have made them.
    const QFileInfo store(m_store);
    // A dangling link counts as existing, so undo never takes it for something the job created.
    m_storeExisted = store.exists() || store.isSymLink();
    const QFileInfo db(m_dbPath);
    m_dbExisted = db.exists() || db.isSymLink();
    // The missing folders matter only for a new database in an existing store. Otherwise undo
    // removes the whole store folder or nothing.
    if (!m_storeExisted || m_dbExisted)
        return;
    // Walks up from the database's parent and stops at the store folder or at the first folder
    // that exists. For store /s and database /s/a/b/sms.db with /s/a missing, it records /s/a/b,
    // then /s/a.
    for (QString f = QFileInfo(m_dbPath).path();
         f.size() > m_store.size() && f.startsWith(m_store + QLatin1Char('/'));
         f = QFileInfo(f).path()) {
        if (QFileInfo::exists(f))
            break;
        m_missingFolders.append(f);
    }
}

NewStoreGuard::~NewStoreGuard() = default;

bool NewStoreGuard::locked() const
{
    return m_locked;
}

bool NewStoreGuard::stillHeld() const
{
    return m_locked && m_lock && m_lock->stillHeld();
}

bool NewStoreGuard::dropCacheRecord(QString *error) const
{
    if (!m_locked) {
        *error = QStringLiteral("%1 is not this job's to change.")
                         .arg(QDir::toNativeSeparators(m_store));
        return false;
    }
    const QDir store(m_store);
    // The database before its journal files: a journal left without its
    // database is no longer hot (SQLite removes it unread), while a
    // database left without its journal could hold half of a change.
    for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
        const QString path
                = store.filePath(QLatin1String(kCacheRecordName) + QLatin1String(suffix));
        const QFileInfo info(path);
        if (!info.exists() && !info.isSymLink())
            continue;
        QFile file(path);
        // A folder at the record's name is reported, not removed, and the loop stops there. Files
        // already removed stay removed.
        if (info.isDir() || !file.remove()) {
            *error = QStringLiteral("The record of the backup's files copied into %1 could not "
                                    "be removed (%2); nothing was replaced.")
                             .arg(QDir::toNativeSeparators(path),
                                  info.isDir() ? QStringLiteral("a folder stands there")
                                               : file.errorString());
            return false;
        }
    }
    return true;
}

void NewStoreGuard::finishBrokenOffChange() const
{
    if (!m_locked)
        throw std::logic_error("NewStoreGuard::finishBrokenOffChange without the lock");
    // Only Busy and Failed stop the job; any other outcome lets it write.
    const SwapJournal::Recovery recovery = SwapJournal::recover(m_store);
    if (recovery == SwapJournal::Recovery::Busy || recovery == SwapJournal::Recovery::Failed)
        throw std::runtime_error(storeChangeUnfinishedText(m_store).toUtf8().toStdString());
}

QString NewStoreGuard::storeChangeUnfinishedText(const QString &storeFolder)
{
    return QStringLiteral("An unfinished change of %1 could not be completed. Clear the cache "
                          "files (Tools menu) and try again.")
            .arg(QDir::toNativeSeparators(QDir(storeFolder).absolutePath()));
}

QString NewStoreGuard::lockPath(const QString &storeFolder)
{
    const QFileInfo store(QDir::cleanPath(QDir(storeFolder).absolutePath()));
    // For the store /home/u/store the lock is /home/u/.store.lock.
    return store.absoluteDir().absoluteFilePath(QLatin1Char('.') + store.fileName()
                                                + QStringLiteral(".lock"));
}

void NewStoreGuard::undo() noexcept
{
    // An existing database is kept by its own transaction. Without the lock, nothing in the store
    // is known to be the job's.
    if (m_dbExisted || !m_locked)
        return;
    if (!stillHeld()) {
        qWarning("NewStoreGuard: the lock file %s was taken away while held; nothing of %s is "
                 "removed",
                 qUtf8Printable(m_lock ? m_lock->path() : QString()), qUtf8Printable(m_store));
        return;
    }
    try {
        if (!m_storeExisted) {
            // Everything in it is the job's.
            removeFolderRecursively(m_store);
            return;
        }
        // Journal files that are not there make remove fail, which is ignored.
        for (const char *suffix : {"", "-journal", "-wal", "-shm"})
            QFile::remove(m_dbPath + QLatin1String(suffix));
        // Only folders left empty go.
        for (const QString &f : std::as_const(m_missingFolders))
            QDir().rmdir(f);
    } catch (...) {
        // Leaving a file behind is harmless; the job's report stands.
    }
}
