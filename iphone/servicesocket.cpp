/*
 * Puts each socket call of Winsock or POSIX behind one set of functions with the same return rules
 * on both. Sends never block: POSIX passes MSG_DONTWAIT, and Windows switches the socket to
 * non-blocking for the one call. Either way "would block" becomes 0. POSIX calls are repeated only
 * when a signal interrupts them (EINTR). Each wait, send, receive and check of waiting bytes that
 * reaches the system adds one to a per-thread counter; close and interrupt do not.
 */
#include "iphone/servicesocket.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace servicesocket {

namespace {

// thread_local, so each thread counts only its own calls, and a transfer measured on one thread is
// not disturbed by another's.
thread_local long calls = 0;

} // namespace

long callsMade()
{
    return calls;
}

#ifdef Q_OS_WIN

int wait(int socket, int timeoutMs, bool forReading)
{
    ++calls;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(SOCKET(socket), &set);
    // Splits milliseconds into seconds and microseconds, e.g. 2500 gives {2, 500000}.
    timeval tv {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    // Winsock ignores the first argument. A null timeout, chosen for timeoutMs below 1, makes
    // select wait without limit.
    return ::select(0, forReading ? &set : nullptr, forReading ? nullptr : &set, nullptr,
                    timeoutMs >= 1 ? &tv : nullptr);
}

namespace {

// Winsock has no flag for a send that does not wait: the socket is made
// non-blocking for the one call. A blocking send could wait for room
// without limit once the socket had reported itself writable, past the
// deadline the caller keeps (mobiledevice_send_parts waits for room
// itself, within its time limit).
class NonBlockingSend
{
public:
    explicit NonBlockingSend(SOCKET socket)
        : m_socket(socket)
    {
        u_long on = 1;
        // Records whether the switch worked; the destructor sets the socket back to blocking only
        // in that case.
        m_switched = ::ioctlsocket(m_socket, FIONBIO, &on) == 0;
    }
    ~NonBlockingSend()
    {
        u_long off = 0;
        if (m_switched)
            ::ioctlsocket(m_socket, FIONBIO, &off);
    }
    NonBlockingSend(const NonBlockingSend &) = delete;
    NonBlockingSend &operator=(const NonBlockingSend &) = delete;
    // Without the switch the send would block: it is not made.
    bool switched() const { return m_switched; }

private:
    SOCKET m_socket;
    bool m_switched = false;
};

} // namespace

long sendSome(int socket, const char *data, long length)
{
    ++calls;
    const NonBlockingSend mode(SOCKET(socket));
    if (!mode.switched())
        return -1;
    const int n = ::send(SOCKET(socket), data, int(length), 0);
    // WSAEWOULDBLOCK maps to 0, like EAGAIN on POSIX, so callers wait for room and try again.
    if (n == SOCKET_ERROR)
        return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    return n;
}

long sendSome(int socket, const char *head, long headLength, const char *body, long bodyLength)
{
    ++calls;
    // WSABUF holds the length before the pointer. The two buffers go out as one stream, head
    // first.
    WSABUF parts[2] = {{ULONG(headLength), const_cast<char *>(head)},
                       {ULONG(bodyLength), const_cast<char *>(body)}};
    const NonBlockingSend mode(SOCKET(socket));
    if (!mode.switched())
        return -1;
    DWORD sent = 0;
    // With no overlapped structure the call completes at once, and sent holds the bytes accepted
    // from both buffers.
    if (::WSASend(SOCKET(socket), parts, 2, &sent, 0, nullptr, nullptr) == SOCKET_ERROR)
        return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
    return long(sent);
}

long receiveSome(int socket, char *buffer, long length)
{
    ++calls;
    // A closed peer gives 0, which passes through unchanged.
    const int n = ::recv(SOCKET(socket), buffer, int(length), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

long receiveSome(int socket, char *head, long headLength, char *body, long bodyLength)
{
    ++calls;
    WSABUF parts[2] = {{ULONG(headLength), head}, {ULONG(bodyLength), body}};
    DWORD received = 0;
    // WSARecv reads and writes flags, so it must start at zero.
    DWORD flags = 0;
    if (::WSARecv(SOCKET(socket), parts, 2, &received, &flags, nullptr, nullptr) == SOCKET_ERROR)
        return -1;
    return long(received);
}

long receiveNow(int, char *, long)
{
    // Makes no system call, so the counter stays as it is.
    return kWouldBlock;
}

bool bytesWaiting(int socket)
{
    ++calls;
    u_long count = 0;
    // A closed peer leaves the count at 0, so it reports no waiting bytes.
    return ::ioctlsocket(SOCKET(socket), FIONREAD, &count) == 0 && count > 0;
}

void close(int socket)
{
    ::closesocket(SOCKET(socket));
}

void interrupt(int socket)
{
    ::shutdown(SOCKET(socket), SD_BOTH);
}

#else

// poll rather than select: select cannot watch a descriptor numbered
// FD_SETSIZE (1024) or above.
int wait(int socket, int timeoutMs, bool forReading)
{
    ++calls;
    pollfd p {socket, short(forReading ? POLLIN : POLLOUT), 0};
    for (;;) {
        // poll takes -1 as no limit, matching "below 1 waits without limit".
        const int r = ::poll(&p, 1, timeoutMs >= 1 ? timeoutMs : -1);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

long sendSome(int socket, const char *data, long length)
{
    ++calls;
    for (;;) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the send fails with -1 instead.
        const ssize_t n = ::send(socket, data, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return long(n);
    }
}

long sendSome(int socket, const char *head, long headLength, const char *body, long bodyLength)
{
    ++calls;
    iovec parts[2] = {{const_cast<char *>(head), size_t(headLength)},
                      {const_cast<char *>(body), size_t(bodyLength)}};
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    for (;;) {
        // sendmsg gathers both buffers in one call, so head and body need no joined copy.
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return long(n);
    }
}

long receiveSome(int socket, char *buffer, long length)
{
    ++calls;
    for (;;) {
        const ssize_t n = ::recv(socket, buffer, size_t(length), 0);
        if (n < 0 && errno == EINTR)
            continue;
        return long(n);
    }
}

long receiveSome(int socket, char *head, long headLength, char *body, long bodyLength)
{
    ++calls;
    iovec parts[2] = {{head, size_t(headLength)}, {body, size_t(bodyLength)}};
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    for (;;) {
        const ssize_t n = ::recvmsg(socket, &message, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return long(n);
    }
}

long receiveNow(int socket, char *buffer, long length)
{
    ++calls;
    for (;;) {
        // EAGAIN and EWOULDBLOCK become kWouldBlock (-2), kept apart from -1 for a real error and
        // 0 for a closed peer.
        const ssize_t n = ::recv(socket, buffer, size_t(length), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return kWouldBlock;
        return long(n);
    }
}

bool bytesWaiting(int socket)
{
    ++calls;
    char byte;
    for (;;) {
        // MSG_PEEK leaves the byte for the next receive. A closed peer returns 0 and an error -1,
        // and both give false.
        const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

void close(int socket)
{
    ::close(socket);
}

// Shutting down wakes a poll or recv blocked in another thread, which then sees a closed peer. The
// descriptor stays valid until close.
void interrupt(int socket)
{
    ::shutdown(socket, SHUT_RDWR);
}

#endif

} // namespace servicesocket
