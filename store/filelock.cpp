#include "store/filelock.h"

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

std::function<int(const QString &)> &refusal()
{
    static std::function<int(const QString &)> hook;
    return hook;
}

bool sameFile(int fd, const QByteArray &name)
{
    struct stat held = {};
    struct stat named = {};
    return ::fstat(fd, &held) == 0 && ::lstat(name.constData(), &named) == 0
            && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

FileLock::FileLock(const QString &path)
    : m_path(path)
{ }

FileLock::~FileLock()
{
    unlock();
}

FileLock::Result FileLock::tryLock()
{
    if (m_fd >= 0)
        return Result::Locked;
    m_error.clear();
    const QByteArray name = QFile::encodeName(m_path);
    // A holder that takes away its file while another opener waits for it
    // leaves that opener a lock on a name nobody sees: checked below, and
    // tried again with the file that is there now.
    for (int attempt = 0; attempt < 8; ++attempt) {
        bool writable = true;
        int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        int err = fd < 0 ? errno : 0;
        if (fd < 0 && (err == EACCES || err == EROFS || err == EPERM)) {
            // A folder (or file) this process may not write: a lock file
            // that is there can still be locked, and is then this run's.
            writable = false;
            fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            // None there: why none could be made is what tells.
            if (fd < 0 && errno != ENOENT)
                err = errno;
        }
        if (fd < 0) {
            m_error = QStringLiteral("Cannot open %1: %2").arg(m_path, errnoText(err));
            return Result::Failed;
        }
        int rc;
        if (const int refused = refusal() ? refusal()(m_path) : 0) {
            rc = -1;
            errno = refused;
        } else {
            do
                rc = ::flock(fd, LOCK_EX | LOCK_NB);
            while (rc != 0 && errno == EINTR);
        }
        if (rc != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                return Result::Busy;
            m_error = QStringLiteral("Cannot lock %1: %2").arg(m_path, errnoText(err));
            return Result::Failed;
        }
        if (!sameFile(fd, name)) {
            ::close(fd); // removed or replaced while we took it
            continue;
        }
        struct stat held = {};
        ::fstat(fd, &held);
        if (!S_ISREG(held.st_mode)) {
            ::close(fd);
            m_error = QStringLiteral("%1 is not a lock file.").arg(m_path);
            return Result::Failed;
        }
        m_fd = fd;
        m_writable = writable;
        if (writable) {
            // Who holds it, for a person who looks; nothing reads it back.
            const QByteArray who = QByteArray::number(qint64(::getpid())) + '\n'
                    + QCoreApplication::applicationName().toUtf8() + '\n'
                    + QSysInfo::machineHostName().toUtf8() + '\n';
            // The lock stands without its note when it cannot be written.
            if (::ftruncate(fd, 0) == 0) {
                [[maybe_unused]] const ssize_t n = ::write(fd, who.constData(), size_t(who.size()));
            }
        }
        return Result::Locked;
    }
    m_error = QStringLiteral("Cannot lock %1: it keeps changing.").arg(m_path);
    return Result::Failed;
}

void FileLock::unlock() noexcept
{
    if (m_fd < 0)
        return;
    // Removed while still held, so that nobody takes the old file after
    // it is gone; one that cannot be removed stays, free for the next.
    if (m_writable) {
        const QByteArray name = QFile::encodeName(m_path);
        if (sameFile(m_fd, name))
            ::unlink(name.constData());
    }
    ::close(m_fd);
    m_fd = -1;
    m_writable = false;
}

bool FileLock::stillHeld() const
{
    return m_fd >= 0 && sameFile(m_fd, QFile::encodeName(m_path));
}

void FileLock::setRefusalForTesting(std::function<int(const QString &path)> refuse)
{
    refusal() = std::move(refuse);
}
