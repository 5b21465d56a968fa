// Helpers shared by the far ends of the MobileDevice stand-in's services.

#include "standins/apple/servicekit.h"

#include <QDateTime>
#include <QJsonArray>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace standin {

using Clock = std::chrono::steady_clock;

// A new string the caller releases, made from the text's UTF-8 bytes.
CFStringRef makeString(const QString &text)
{
    const QByteArray u = text.toUtf8();
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>(u.constData()),
                                   u.size(), kCFStringEncodingUTF8, false);
}

QString stringOf(CFTypeRef ref)
{
    if (!ref || CFGetTypeID(ref) != CFStringGetTypeID())
        return {};
    CFIndex used = 0;
    const CFIndex n = CFStringGetLength(ref);
    // A first pass with no buffer measures the UTF-8 byte length, the second converts into a
    // buffer of that size; a null or non-string ref gives an empty string.
    CFStringGetBytes(ref, {0, n}, kCFStringEncodingUTF8, '?', false, nullptr, 0, &used);
    QByteArray bytes(used, Qt::Uninitialized);
    CFStringGetBytes(ref, {0, n}, kCFStringEncodingUTF8, '?', false,
                     reinterpret_cast<uint8_t *>(bytes.data()), used, &used);
    return QString::fromUtf8(bytes);
}

// Turns scenario JSON into property-list objects as new references the caller releases, or null
// for JSON null. Single-key objects $data, $real and $date stand for values JSON has no type for.
CFTypeRef fromJson(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Bool:
        return CFRetain(v.toBool() ? kCFBooleanTrue : kCFBooleanFalse);
    case QJsonValue::Double: {
        const double d = v.toDouble();
        // Whole numbers below 9e18 in magnitude become integers, e.g. 3.0 gives 3, while 3.5 and
        // 1e19 stay reals; the bound keeps the cast to int64_t in range.
        if (d == std::floor(d) && std::fabs(d) < 9.0e18) {
            const int64_t i = int64_t(d);
            return CFNumberCreate(nullptr, 4, &i);
        }
        return CFNumberCreate(nullptr, 6, &d);
    }
    case QJsonValue::String:
        return makeString(v.toString());
    case QJsonValue::Array: {
        CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (const QJsonValue &e : v.toArray()) {
            // Null elements are skipped, so [1, null, 2] gives two elements.
            if (CFTypeRef x = fromJson(e)) {
                CFArrayAppendValue(a, x);
                CFRelease(x);
            }
        }
        return a;
    }
    case QJsonValue::Object: {
        const QJsonObject o = v.toObject();
        // $data holds Base64 text of the bytes.
        if (o.size() == 1 && o.contains(QLatin1String("$data"))) {
            const QByteArray b
                    = QByteArray::fromBase64(o.value(QLatin1String("$data")).toString().toLatin1());
            return CFDataCreate(nullptr, reinterpret_cast<const uint8_t *>(b.constData()),
                                b.size());
        }
        // Keeps a whole number real, e.g. {"$real": 2}, where a plain 2 would become an integer.
        if (o.size() == 1 && o.contains(QLatin1String("$real"))) {
            const double d = o.value(QLatin1String("$real")).toDouble();
            return CFNumberCreate(nullptr, 6, &d);
        }
        if (o.size() == 1 && o.contains(QLatin1String("$date"))) {
            const QDateTime t = QDateTime::fromString(o.value(QLatin1String("$date")).toString(),
                                                      Qt::ISODate);
            // ISO text to milliseconds since 1970, to seconds, then shifted to the reference point
            // CFDate counts from.
            return CFDateCreate(nullptr, double(t.toMSecsSinceEpoch()) / 1000.0 - 978307200.0);
        }
        CFMutableDictionaryRef d = CFDictionaryCreateMutable(
                nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        for (auto it = o.begin(); it != o.end(); ++it) {
            CFTypeRef x = fromJson(it.value());
            // Keys with null values are left out.
            if (!x)
                continue;
            CFStringRef k = makeString(it.key());
            CFDictionarySetValue(d, k, x);
            CFRelease(k);
            CFRelease(x);
        }
        return d;
    }
    default:
        return nullptr;
    }
}

// A copy that shares nothing with the original: what the device hands out.
CFTypeRef deepCopy(CFTypeRef v)
{
    // A round trip through the binary format; null when the value cannot be written as a property
    // list.
    CFDataRef bytes
            = CFPropertyListCreateData(nullptr, v, kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
    if (!bytes)
        return nullptr;
    CFTypeRef copy = CFPropertyListCreateWithData(nullptr, bytes, 0, nullptr, nullptr);
    CFRelease(bytes);
    return copy;
}

// XML text of a value, for the report; empty when it cannot be written.
QString xmlOf(CFTypeRef v)
{
    CFDataRef bytes
            = CFPropertyListCreateData(nullptr, v, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    if (!bytes)
        return {};
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(CFDataGetBytePtr(bytes)),
                                           CFDataGetLength(bytes));
    CFRelease(bytes);
    return text;
}

// Waits until the near end closes (or the library goes away), reading and
// dropping whatever arrives.
void stall(int fd)
{
    char sink[4096];
    while (!stopping()) {
        pollfd p {fd, POLLIN, 0};
        // The 100 ms timeout lets stopping() be checked about ten times a second even when nothing
        // arrives.
        const int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR)
            return;
        if (r > 0) {
            const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            // Zero means the near end closed.
            if (n <= 0)
                return;
        }
    }
}

// Reads exactly len bytes; false on end of stream, error, library stop or the 30-second deadline,
// with what arrived left in buf.
bool readExactly(int fd, char *buf, size_t len)
{
    size_t got = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (got < len) {
        // What has arrived is taken without a wait.
        const ssize_t ready = ::recv(fd, buf + got, len - got, MSG_DONTWAIT);
        if (ready == 0 || (ready < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        if (ready > 0) {
            got += size_t(ready);
            continue;
        }
        // Checked only when nothing is waiting, so data still arriving is never cut off by the
        // deadline.
        if (stopping() || Clock::now() > deadline)
            return false;
        pollfd p {fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR)
            return false;
        if (r <= 0)
            continue;
        // poll reported data, so this recv returns at once with what is there.
        const ssize_t n = ::recv(fd, buf + got, len - got, 0);
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

// The first byte is waited for without a deadline; the rest goes through exactly, which has one.
bool StreamReader::next(char *buf, size_t len)
{
    if (len == 0)
        return true;
    // A request is waited for in the receive itself, as a phone's service
    // waits: the shutdown of the library shuts the socket down, which ends
    // the wait.
    while (m_at == m_end) {
        if (stopping())
            return false;
        const ssize_t n = ::recv(m_fd, m_buffer.data(), m_buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        m_at = 0;
        m_end = size_t(n);
    }
    return exactly(buf, len);
}

// Takes buffered bytes first, then refills; one 30-second deadline covers the whole call.
bool StreamReader::exactly(char *buf, size_t len)
{
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    size_t got = 0;
    for (;;) {
        const size_t kept = std::min(len - got, m_end - m_at);
        std::memcpy(buf + got, m_buffer.data() + m_at, kept);
        m_at += kept;
        got += kept;
        if (got == len)
            return true;
        // A large rest goes straight where it belongs.
        if (len - got >= kSize / 2)
            return readExactly(m_fd, buf + got, len - got);
        if (!fill(deadline))
            return false;
    }
}

// A pointer to len bytes already buffered, skipping past them, or null with nothing consumed when
// fewer are buffered; it points into the buffer, which the next fill overwrites.
const char *StreamReader::take(size_t len)
{
    if (m_end - m_at < len)
        return nullptr;
    const char *at = m_buffer.data() + m_at;
    m_at += len;
    return at;
}

// Drops what is buffered, then waits for at least one byte until the deadline.
bool StreamReader::fill(Clock::time_point deadline)
{
    m_at = m_end = 0;
    for (;;) {
        // What has arrived is taken without a wait.
        const ssize_t ready = ::recv(m_fd, m_buffer.data(), m_buffer.size(), MSG_DONTWAIT);
        if (ready > 0) {
            m_end = size_t(ready);
            return true;
        }
        // Zero is end of stream; errno is read only when recv failed.
        if (ready == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        if (stopping() || Clock::now() > deadline)
            return false;
        pollfd p {m_fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR)
            return false;
    }
}

// Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error return instead of a
// SIGPIPE.
bool sendAll(int fd, const char *buf, size_t len)
{
    size_t sent = 0;
    while (sent < len) {
        const ssize_t n = ::send(fd, buf + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

// Sends head and body with as few calls as it can; after a partial send both parts are advanced,
// e.g. head 4 and body 100 with 50 sent leaves the head empty and 54 body bytes from offset 46.
bool sendAll(int fd, const char *head, size_t headLen, const char *body, size_t bodyLen)
{
    iovec parts[2] = {{const_cast<char *>(head), headLen}, {const_cast<char *>(body), bodyLen}};
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    while (parts[1].iov_len > 0 || parts[0].iov_len > 0) {
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        size_t left = size_t(n);
        for (iovec &part : parts) {
            const size_t taken = std::min(left, part.iov_len);
            part.iov_base = static_cast<char *>(part.iov_base) + taken;
            part.iov_len -= taken;
            left -= taken;
        }
        // Once the head is done, only the body is offered to sendmsg.
        if (parts[0].iov_len == 0) {
            message.msg_iov = parts + 1;
            message.msg_iovlen = 1;
        }
    }
    return true;
}

// Sends a four-byte big-endian length, then the body; announced, when zero or more, replaces the
// real length, e.g. 10 with a 300-byte body sends 00 00 00 0A and then all 300 bytes.
bool sendMessage(int fd, CFTypeRef message, qint64 announced, CFIndex format)
{
    CFDataRef body = CFPropertyListCreateData(nullptr, message, format, 0, nullptr);
    if (!body)
        return false;
    const uint32_t n = uint32_t(announced >= 0 ? announced : CFDataGetLength(body));
    const unsigned char prefix[4] = {uchar(n >> 24), uchar(n >> 16), uchar(n >> 8), uchar(n)};
    const bool ok = sendAll(fd, reinterpret_cast<const char *>(prefix), 4)
            && sendAll(fd, reinterpret_cast<const char *>(CFDataGetBytePtr(body)),
                       size_t(CFDataGetLength(body)));
    CFRelease(body);
    return ok;
}

// Reads one length-prefixed message and returns a new reference, or null; format, when asked for,
// is "binary" for a body starting with "bplist" and "xml" otherwise.
CFTypeRef receiveMessage(int fd, QString *format)
{
    unsigned char prefix[4];
    // readNext waits for the first byte with no deadline, so an idle near end keeps the far end
    // waiting until it closes or the library stops.
    if (!readNext(fd, reinterpret_cast<char *>(prefix), 4))
        return nullptr;
    const uint32_t n = uint32_t(prefix[0]) << 24 | uint32_t(prefix[1]) << 16
            | uint32_t(prefix[2]) << 8 | prefix[3];
    // A zero length or one over 1048576 bytes is refused before any allocation.
    if (n == 0 || n > (1u << 20))
        return nullptr;
    QByteArray body(qsizetype(n), Qt::Uninitialized);
    if (!readExactly(fd, body.data(), n))
        return nullptr;
    if (format)
        *format = body.startsWith("bplist") ? QStringLiteral("binary") : QStringLiteral("xml");
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const uint8_t *>(body.constData()),
                                  body.size());
    CFTypeRef v = CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr);
    CFRelease(data);
    return v;
}

// A one-entry dictionary the caller releases.
CFTypeRef dictionaryWith(const char *key, const QString &value)
{
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFStringRef k = makeString(QString::fromLatin1(key));
    CFStringRef v = makeString(value);
    CFDictionarySetValue(d, k, v);
    CFRelease(k);
    CFRelease(v);
    return d;
}

// Waits for the near end to hang up without reading, so what it sends stays unread in the socket,
// unlike stall.
void stallSilently(int fd)
{
    while (!stopping()) {
        pollfd p {fd, POLLRDHUP, 0};
        const int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR)
            return;
        if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            return;
    }
}

// A first recv that finds data goes on through readExactly; otherwise it polls until data or a
// stop, then readExactly applies its 30-second deadline.
bool readNext(int fd, char *buf, size_t len)
{
    if (len == 0)
        return true;
    const ssize_t first = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (first == 0)
        return false;
    if (first > 0)
        return size_t(first) == len || readExactly(fd, buf + first, len - size_t(first));
    for (;;) {
        if (stopping())
            return false;
        pollfd p {fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 100);
        if (r < 0 && errno != EINTR)
            return false;
        if (r > 0)
            break;
    }
    return readExactly(fd, buf, len);
}

// A borrowed value, not retained, or null when the ref is not a dictionary or the key is absent.
CFTypeRef valueOf(CFTypeRef dictionary, const QString &key)
{
    if (!dictionary || CFGetTypeID(dictionary) != CFDictionaryGetTypeID())
        return nullptr;
    CFStringRef k = makeString(key);
    CFTypeRef v = CFDictionaryGetValue(dictionary, k);
    CFRelease(k);
    return v;
}

// A borrowed element, or null when the ref is not an array or the index is out of range.
CFTypeRef elementOf(CFTypeRef array, CFIndex index)
{
    if (!array || CFGetTypeID(array) != CFArrayGetTypeID() || index < 0
        || index >= CFArrayGetCount(array))
        return nullptr;
    return CFArrayGetValueAtIndex(array, index);
}

bool isReal(CFTypeRef number)
{
    if (!number || CFGetTypeID(number) != CFNumberGetTypeID())
        return false;
    const CFNumberType t = CFNumberGetType(number);
    return t == 5 || t == 6 || t == 12 || t == 13;
}

// Null and anything that is not a number are neither integer nor real.
bool isInteger(CFTypeRef number)
{
    return number && CFGetTypeID(number) == CFNumberGetTypeID() && !isReal(number);
}

} // namespace standin
