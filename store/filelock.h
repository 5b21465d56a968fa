#pragma once

#include <QString>

// A lock file that stands for a running writer of something on disk (a
// store, a record of an unfinished change).
//
// The holder keeps an advisory lock (flock) on the file's open description
// for as long as it runs; the operating system drops it when the process
// ends, however it ends. So a lock file that no process holds locked is
// stale, whatever it records: a crashed run whose pid went to another
// process (or to this one), a file left empty by a power cut, a lock of a
// previous boot. Taking a stale lock needs no removal of the old file, so
// a stale lock in a folder that became read-only is taken all the same.
//
// Two FileLocks on one path exclude each other also within one process.
class FileLock
{
public:
    enum class Result {
        Locked, // this object holds it now
        Busy, // another live holder has it
        Failed, // no lock can be made here (see errorString)
    };

    explicit FileLock(const QString &path);
    ~FileLock(); // unlock()
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Never waits.
    Result tryLock();
    bool isLocked() const { return m_fd >= 0; }
    // Removes the lock file (when the folder allows it) and lets go.
    void unlock() noexcept;

    QString path() const { return m_path; }
    QString errorString() const { return m_error; }

private:
    QString m_path;
    QString m_error;
    int m_fd = -1;
    bool m_writable = false;
};
