#pragma once

#include "store/filelock.h"
#include "tests/support/lockholder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>

#include <cerrno>
#include <memory>

#include <unistd.h>

// Makes a store lock impossible or busy in one of the ways a user's disk
// can: another process holding it ("busy"), a folder at its name, a
// dangling link at it, a read-only folder around it, a file system that
// refuses the lock call. Everything is put back when it goes.
class LockFailure
{
public:
    enum class Result { Arranged, Unsupported, Failed };

    LockFailure(const QString &lock, const QString &parent) : m_lock(lock), m_parent(parent) { }
    ~LockFailure()
    {
        FileLock::setRefusalForTesting({});
        if (m_readOnly) {
            if (m_root)
                QProcess::execute("chattr", {"-i", m_parent});
            else
                QFile::setPermissions(m_parent,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        m_holder.reset();
        QFile::remove(m_lock);
        QDir().rmdir(m_lock);
    }
    LockFailure(const LockFailure &) = delete;
    LockFailure &operator=(const LockFailure &) = delete;

    // Arranges the named way; any other name arranges nothing. For root,
    // permissions do not make a folder read-only: it is made immutable,
    // which a file system without that attribute cannot do (Unsupported).
    Result arrange(const QString &way)
    {
        if (way == "busy") {
            m_holder = std::make_unique<LockHolder>(m_lock);
            return m_holder->holds() ? Result::Arranged : fail("the other process did not take the lock");
        }
        if (way == "folder at its name")
            return QDir().mkpath(m_lock) ? Result::Arranged : fail("no folder at the lock's name");
        if (way == "dangling link")
            return QFile::link(m_parent + "/no such lock target", m_lock)
                    ? Result::Arranged
                    : fail("no link at the lock's name");
        if (way == "read-only parent") {
            if (m_root) {
                if (QProcess::execute("chattr", {"+i", m_parent}) != 0)
                    return Result::Unsupported;
            } else if (!QFile::setPermissions(m_parent, QFile::ReadOwner | QFile::ExeOwner)) {
                return fail("the folder could not be made read-only");
            }
            m_readOnly = true;
            return Result::Arranged;
        }
        if (way == "refused lock call") {
            const QString lock = m_lock;
            FileLock::setRefusalForTesting(
                    [lock](const QString &path) { return path == lock ? ENOLCK : 0; });
        }
        return Result::Arranged;
    }

    // The other process that holds the lock, while it does.
    bool holding() const { return bool(m_holder); }
    // The other process ends, and its lock with it.
    void release() { m_holder.reset(); }
    QString error;

private:
    Result fail(const char *why)
    {
        error = QString::fromUtf8(why);
        return Result::Failed;
    }

    const QString m_lock;
    const QString m_parent;
    const bool m_root = ::geteuid() == 0;
    std::unique_ptr<LockHolder> m_holder;
    bool m_readOnly = false;
};

// Arranges a way for a test function: fails or skips the test where it
// cannot be arranged.
#define ARRANGE_LOCK_FAILURE(failure, way)                                                  \
    do {                                                                                   \
        const LockFailure::Result arranged_ = (failure).arrange(way);                      \
        if (arranged_ == LockFailure::Result::Unsupported)                                 \
            QSKIP("no immutable folders here");                                            \
        QVERIFY2(arranged_ == LockFailure::Result::Arranged, qPrintable((failure).error)); \
    } while (false)
