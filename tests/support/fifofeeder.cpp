#include "tests/support/fifofeeder.h"

#include <QFile>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

FifoFeeder::FifoFeeder(const QString &path, const QByteArray &head, const QByteArray &filler)
    : m_path(path)
    , m_head(head)
    , m_filler(filler)
{
    // A reader that goes away must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    m_valid = ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    if (m_valid)
        m_thread = std::thread([this] { run(); });
}

FifoFeeder::~FifoFeeder()
{
    stop();
    if (m_valid)
        ::unlink(QFile::encodeName(m_path).constData());
}

void FifoFeeder::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void FifoFeeder::run()
{
    const QByteArray name = QFile::encodeName(m_path);
    while (!m_stop) {
        // Without a reader the open fails at once (ENXIO): try again.
        const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            ::usleep(1000);
            continue;
        }
        struct stat st = {};
        if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
            // The program put a file of its own in the pipe's place.
            ::close(fd);
            return;
        }
        ++m_opens;
        QByteArray pending = m_head;
        qint64 sent = 0;
        while (!m_stop && sent < kCap) {
            if (pending.isEmpty()) {
                if (m_filler.isEmpty())
                    break;
                pending = m_filler;
            }
            pollfd p {fd, POLLOUT, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            if (p.revents & (POLLERR | POLLHUP))
                break; // the reader has closed its end
            const ssize_t n = ::write(fd, pending.constData(), size_t(pending.size()));
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                break;
            }
            sent += n;
            pending.remove(0, n);
        }
        // What the pipe still holds was not taken.
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0)
            sent -= queued;
        m_taken += sent;
        ::close(fd);
        // One reader at a time is fed; wait until it has gone before the
        // next open (an open now would find the same reader).
        while (!m_stop) {
            const int probe = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (probe < 0)
                break;
            ::close(probe);
            ::usleep(1000);
        }
    }
}
