#pragma once

#include <QString>

#include <functional>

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
//
// The lock belongs to the file, not to its name: a lock file that something
// outside the program removes or renames while it is held lets the next
// opener make a new file under the name and take that one. The holder
// cannot prevent it; it can notice (stillHeld) and stop before it commits.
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
    // Locked, and the file held is still the one at the path.
    bool stillHeld() const;
    // Removes the lock file (when the folder allows it) and lets go.
    void unlock() noexcept;

    QString path() const { return m_path; }
    QString errorString() const { return m_error; }

    // For tests: asked before each lock call with the lock file's path; a
    // non-zero errno is taken as that call's refusal. Empty: none refused.
    static void setRefusalForTesting(std::function<int(const QString &path)> refuse);

private:
    QString m_path;
    QString m_error;
    int m_fd = -1;
    bool m_writable = false;
};
