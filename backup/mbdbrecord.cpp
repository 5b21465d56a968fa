/*
 * Reads and writes the Manifest.mbdb backup index. Parsing works on the whole file in memory
 * through Cursor, which checks every field against the bytes left, and collects records into a set
 * keyed by fileId(). Writing sorts the records by domain and path, checks every string and
 * property count, and appends the fields through Appender in the same order readRecord reads them.
 * Next to these are device-level big-endian readers and writers and file helpers. Every failure is
 * a std::runtime_error whose text names what was being read or written.
 */
#include "backup/mbdbrecord.h"

#include "store/datafolder.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toUtf8().toStdString());
}

// Exactly n bytes or an error: a short read means the data ends inside a field.
QByteArray readExactly(QIODevice &device, qint64 n, const char *what)
{
    // The position is taken before the read so that the message points at the start of the field.
    const qint64 at = device.pos();
    QByteArray bytes = device.read(n);
    if (bytes.size() != n) {
        QString text
                = QStringLiteral("the data ends inside %1 at byte %2 (%3 bytes needed, %4 left)")
                          .arg(QLatin1String(what))
                          .arg(at)
                          .arg(n)
                          .arg(qMax<qint64>(0, bytes.size()));
        // The device's error is appended unless it is empty or only the generic text.
        if (!device.errorString().isEmpty()
            && device.errorString() != QLatin1String("Unknown error"))
            text += QStringLiteral(": ") + device.errorString();
        fail(text);
    }
    return bytes;
}

quint64 bigEndian(const QByteArray &bytes)
{
    quint64 v = 0;
    // Most significant byte first: 01 00 gives 256.
    for (char c : bytes)
        v = (v << 8) | quint8(c);
    return v;
}

void writeExactly(QIODevice &device, const QByteArray &bytes, const char *what)
{
    // A write returning -1 or fewer bytes than given both throw.
    if (device.write(bytes) != bytes.size())
        fail(QStringLiteral("Cannot write %1: %2").arg(QLatin1String(what), device.errorString()));
}

QByteArray bigEndianBytes(quint64 value, int width)
{
    QByteArray bytes(width, '\0');
    // Filled from the last byte, so bits above width bytes are dropped: 0x1234 at width 1 gives
    // 0x34.
    for (int i = width - 1; i >= 0; --i) {
        bytes[i] = char(value & 0xFF);
        value >>= 8;
    }
    return bytes;
}

// Bounds-checked reading of the index held in memory: every field is checked
// against the bytes left before it is read.
class Cursor
{
public:
    // Only a reference is kept: the data must outlive the cursor and stay unchanged while it
    // reads.
    explicit Cursor(const QByteArray &data)
        : m_data(data)
    { }

    qsizetype pos() const { return m_pos; }
    bool atEnd() const { return m_pos >= m_data.size(); }

    const char *take(qsizetype n, const char *what)
    {
        const qsizetype left = m_data.size() - m_pos;
        // A refused take throws without moving the position.
        if (n > left)
            fail(QStringLiteral("the data ends inside %1 at byte %2 (%3 bytes needed, %4 left)")
                         .arg(QLatin1String(what))
                         .arg(m_pos)
                         .arg(n)
                         .arg(left));
        const char *p = m_data.constData() + m_pos;
        m_pos += n;
        return p;
    }
    quint64 number(int width, const char *what)
    {
        const char *p = take(width, what);
        quint64 v = 0;
        for (int i = 0; i < width; ++i)
            v = (v << 8) | quint8(p[i]);
        return v;
    }
    MbdbString string()
    {
        MbdbString s;
        // Lengths 0 and 0xFFFF read no bytes, so an absent or empty string takes two bytes.
        s.length = quint16(number(2, "a string length"));
        if (s.isValid())
            s.bytes = QByteArray(take(s.length, "a string"), s.length);
        return s;
    }

private:
    const QByteArray &m_data;
    qsizetype m_pos = 0;
};

// Five strings, then 40 bytes of fixed fields (2 + 7×4 + 8 + 1 + 1), then the properties; this
// order is the file's layout and must match writeRecord.
MbdbRecord readRecord(Cursor &in)
{
    MbdbRecord r;
    r.domain = in.string();
    r.path = in.string();
    r.linkTarget = in.string();
    r.dataHash = in.string();
    r.encryptionKey = in.string();
    r.mode = quint16(in.number(2, "the mode"));
    r.inodeHigh = quint32(in.number(4, "the inode number"));
    r.inodeLow = quint32(in.number(4, "the inode number"));
    r.userId = quint32(in.number(4, "the user id"));
    r.groupId = quint32(in.number(4, "the group id"));
    r.lastModified = quint32(in.number(4, "the modification time"));
    r.lastAccessed = quint32(in.number(4, "the access time"));
    r.created = quint32(in.number(4, "the creation time"));
    r.size = qint64(in.number(8, "the size"));
    r.protectionClass = quint8(in.number(1, "the protection class"));
    // One byte, so a record has at most 255 properties.
    const int count = int(in.number(1, "the property count"));
    r.properties.reserve(count);
    for (int i = 0; i < count; ++i) {
        MbdbProperty p;
        p.name = in.string();
        p.value = in.string();
        r.properties.append(p);
    }
    return r;
}

MbdbRecordSet readRecords(const QByteArray &data, const QString &name)
{
    MbdbRecordSet set;
    // Data shorter than the header is an empty index, not an error.
    if (data.size() < 6)
        return set;
    Cursor in(data);
    // The header is skipped without checking its bytes.
    in.take(6, "the header");
    int index = 0;
    while (!in.atEnd()) {
        const qsizetype start = in.pos();
        try {
            MbdbRecord r = readRecord(in);
            // A later record with the same id replaces the earlier one.
            set.insert(r.fileId(), std::move(r));
        } catch (const std::runtime_error &e) {
            // The inner error is thrown again with the record's 1-based number and its start
            // offset; index also counts replaced records.
            fail(QStringLiteral(
                         "%1 is damaged: record %2, which starts at byte %3, is cut short (%4).")
                         .arg(name)
                         .arg(index + 1)
                         .arg(start)
                         .arg(QString::fromUtf8(e.what())));
        }
        ++index;
    }
    return set;
}

void checkString(const MbdbString &s, const char *what)
{
    // Absent and empty strings must carry no bytes, and others exactly length bytes. setData on
    // 70000 bytes stores the length 4464, and on 65535 bytes the absent mark with bytes, so both
    // are refused.
    const bool hasNoBytes = s.length == 0 || s.length == MbdbString::kAbsent;
    if (hasNoBytes ? !s.bytes.isEmpty() : s.bytes.size() != s.length)
        fail(QStringLiteral(
                     "Cannot write Manifest.mbdb: the %1 string holds %2 bytes but its length "
                     "says %3 (at most 65534 bytes fit).")
                     .arg(QLatin1String(what))
                     .arg(s.bytes.size())
                     .arg(s.length));
}

// Big-endian appends to the bytes of a new index.
class Appender
{
public:
    void number(quint64 v, int width)
    {
        // Most significant byte first, keeping only the low width bytes of v.
        for (int i = width - 1; i >= 0; --i)
            m_out.append(char((v >> (8 * i)) & 0xFF));
    }
    void string(const MbdbString &s)
    {
        number(s.length, 2);
        if (s.isValid())
            m_out.append(s.bytes);
    }
    QByteArray &bytes() { return m_out; }

private:
    QByteArray m_out;
};

void writeRecord(Appender &out, const MbdbRecord &r)
{
    // All checks come before the first append, so a refused record throws before any of its bytes
    // are added.
    checkString(r.domain, "domain");
    checkString(r.path, "path");
    checkString(r.linkTarget, "link target");
    checkString(r.dataHash, "data hash");
    checkString(r.encryptionKey, "encryption key");
    if (r.properties.size() > 255)
        fail(QStringLiteral("Cannot write Manifest.mbdb: the record of %1 has %2 properties, "
                            "at most 255 fit.")
                     .arg(r.path.toString())
                     .arg(r.properties.size()));
    for (const MbdbProperty &p : r.properties) {
        checkString(p.name, "property name");
        checkString(p.value, "property value");
    }
    out.string(r.domain);
    out.string(r.path);
    out.string(r.linkTarget);
    out.string(r.dataHash);
    out.string(r.encryptionKey);
    out.number(r.mode, 2);
    out.number(r.inodeHigh, 4);
    out.number(r.inodeLow, 4);
    out.number(r.userId, 4);
    out.number(r.groupId, 4);
    out.number(r.lastModified, 4);
    out.number(r.lastAccessed, 4);
    out.number(r.created, 4);
    out.number(quint64(r.size), 8);
    out.number(r.protectionClass, 1);
    // Fits one byte because more than 255 properties was refused above.
    out.number(quint64(r.properties.size()), 1);
    for (const MbdbProperty &p : r.properties) {
        out.string(p.name);
        out.string(p.value);
    }
}

QByteArray writeRecords(const QList<MbdbRecord> &records)
{
    // Sort once on decoded keys rather than decoding in every comparison.
    struct Key
    {
        QString domain, path;
        const MbdbRecord *record;
    };
    // Each Key points into records, which must not change until the records are written.
    std::vector<Key> keys;
    keys.reserve(records.size());
    for (const MbdbRecord &r : records)
        keys.push_back({r.domain.toString(), r.path.toString(), &r});
    // Compares decoded text, so records that differ only after a NUL or in invalid UTF-8 tie and
    // keep their input order.
    std::stable_sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
        return a.domain != b.domain ? a.domain < b.domain : a.path < b.path;
    });
    Appender out;
    // The six header bytes; readRecords skips them unchecked.
    out.bytes().append("mbdb\x05\x00", 6);
    for (const Key &k : keys)
        writeRecord(out, *k.record);
    return out.bytes();
}

} // namespace

MbdbString MbdbString::fromText(const QString &text)
{
    MbdbString s;
    // A text longer than 65534 UTF-8 bytes gets a length that the writer refuses.
    s.setData(text.toUtf8());
    return s;
}

MbdbString MbdbString::empty()
{
    MbdbString s;
    // Differs from a default-built string, which is absent (0xFFFF).
    s.length = 0;
    return s;
}

void MbdbString::setData(const QByteArray &data)
{
    bytes = data;
    length = quint16(data.size());
}

QString MbdbString::toString() const
{
    if (!isValid())
        return {};
    const qsizetype nul = bytes.indexOf('\0');
    // Bytes after the first NUL are dropped.
    return QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul));
}

bool MbdbString::isExactText() const
{
    if (!isValid())
        return true;
    bool ascii = true;
    for (const char c : bytes) {
        // A NUL means toString would cut the text short.
        if (c == '\0')
            return false;
        if (uchar(c) >= 0x80)
            ascii = false;
    }
    // Bytes such as C3 28 decode to U+FFFD and "(", which encode back to other bytes, so they give
    // false.
    return ascii || QString::fromUtf8(bytes).toUtf8() == bytes;
}

QString MbdbRecord::fileId() const
{
    // An absent string has no bytes, as an empty one.
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    sha1.addData(domain.isValid() ? domain.bytes : QByteArray());
    // For domain "HomeDomain" and path "Library/x" the hash covers "HomeDomain-Library/x".
    sha1.addData(QByteArrayView("-", 1));
    sha1.addData(path.isValid() ? path.bytes : QByteArray());
    return QString::fromLatin1(sha1.result().toHex());
}

QString backupFileId(const QString &domain, const QString &path)
{
    // Matches fileId() only for strings whose bytes are their UTF-8 text.
    return QString::fromLatin1(QCryptographicHash::hash((domain + QLatin1Char('-') + path).toUtf8(),
                                                        QCryptographicHash::Sha1)
                                       .toHex());
}

bool mbdbRecordsCarryKeys(const MbdbRecordSet &records)
{
    for (const MbdbRecord &r : records)
        if (r.encryptionKey.isValid())
            return true;
    return false;
}

bool mbdbRecordLessThan(const MbdbRecord &a, const MbdbRecord &b)
{
    const QString da = a.domain.toString(), db = b.domain.toString();
    if (da != db)
        return da < db;
    return a.path.toString() < b.path.toString();
}

bool isSafeBackupPath(const QString &path)
{
    // Rejects empty, absolute, backslash and NUL paths.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\'))
        || path.contains(QChar(0)))
        return false;
    // Counting slashes: "a/b" has one slash and two components, so 256 slashes would make 257
    // components.
    if (path.count(QLatin1Char('/')) >= kMaxBackupPathDepth)
        return false;
    for (const QStringView part : QStringView(path).split(QLatin1Char('/'))) {
        // An empty component catches "a//b" and a trailing slash.
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

quint8 readUInt8(QIODevice &device)
{
    return quint8(bigEndian(readExactly(device, 1, "an 8-bit number")));
}

quint16 readUInt16BE(QIODevice &device)
{
    return quint16(bigEndian(readExactly(device, 2, "a 16-bit number")));
}

quint32 readUInt32BE(QIODevice &device)
{
    return quint32(bigEndian(readExactly(device, 4, "a 32-bit number")));
}

qint64 readInt64BE(QIODevice &device)
{
    return qint64(bigEndian(readExactly(device, 8, "a 64-bit size")));
}

MbdbString readMbdbString(QIODevice &device)
{
    MbdbString s;
    // As in Cursor::string, lengths 0 and 0xFFFF read no bytes.
    s.length = quint16(bigEndian(readExactly(device, 2, "a string length")));
    if (s.isValid())
        s.bytes = readExactly(device, s.length, "a string");
    return s;
}

void writeUInt8(QIODevice &device, quint8 value)
{
    writeExactly(device, bigEndianBytes(value, 1), "an 8-bit number");
}

void writeUInt16BE(QIODevice &device, quint16 value)
{
    writeExactly(device, bigEndianBytes(value, 2), "a 16-bit number");
}

void writeUInt32BE(QIODevice &device, quint32 value)
{
    writeExactly(device, bigEndianBytes(value, 4), "a 32-bit number");
}

void writeInt64BE(QIODevice &device, qint64 value)
{
    writeExactly(device, bigEndianBytes(quint64(value), 8), "a 64-bit size");
}

void writeMbdbString(QIODevice &device, const MbdbString &value)
{
    // An absent or empty string writes its length only, whatever bytes it holds.
    writeUInt16BE(device, value.length);
    if (!value.isValid())
        return;
    if (value.bytes.size() != value.length)
        fail(QStringLiteral("Cannot write a string of %1 bytes whose length says %2.")
                     .arg(value.bytes.size())
                     .arg(value.length));
    writeExactly(device, value.bytes, "a string");
}

QByteArray readMbdbFile(const QString &path, MbdbFileIdentity *identity)
{
    QFile file(path);
    QString error;
    // A failed open throws with the error text that openRegularFile reports.
    if (!openRegularFile(file, &error))
        fail(QStringLiteral("Cannot open %1: %2").arg(path, error));
    // Far beyond any phone's index; refused rather than loaded into memory.
    constexpr qint64 kMaxSize = qint64(1) << 30;
    // The size is checked before anything is read.
    if (file.size() > kMaxSize)
        fail(QStringLiteral("%1 is too large to be a backup index (%2 bytes).")
                     .arg(path)
                     .arg(file.size()));
    // The time of the open file, taken before its bytes: a rewrite that
    // comes in between is a newer time, or other bytes, next time.
    const QDateTime modified
            = identity ? file.fileTime(QFileDevice::FileModificationTime) : QDateTime();
    const QByteArray data = file.readAll();
    if (file.error() != QFile::NoError)
        fail(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    if (identity) {
        // The identity is built from the bytes actually read, not from the size reported before
        // reading.
        identity->size = data.size();
        // An unreadable time is stored as 0.
        identity->modifiedMs = modified.isValid() ? modified.toMSecsSinceEpoch() : 0;
        identity->sha1 = QCryptographicHash::hash(data, QCryptographicHash::Sha1);
    }
    return data;
}

MbdbRecordSet readMbdb(const QString &path)
{
    return readRecords(readMbdbFile(path, nullptr), path);
}

MbdbRecordSet parseMbdb(const QByteArray &data, const QString &name)
{
    return readRecords(data, name);
}

void writeMbdb(const QList<MbdbRecord> &records, const QString &path)
{
    // The bytes are built first, so a refused record throws before the file is opened and the old
    // file stays.
    const QByteArray bytes = writeRecords(records);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        fail(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    // Only commit() replaces the old file; a short write throws before it, and an uncommitted
    // QSaveFile is discarded.
    if (file.write(bytes) != bytes.size() || !file.commit())
        fail(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

QByteArray serializeMbdb(const QList<MbdbRecord> &records)
{
    return writeRecords(records);
}
