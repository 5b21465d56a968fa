#include "iphone/filerelay.h"

#include "store/logfile.h"
#include "store/swapjournal.h"
#include "store/texts.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QStorageInfo>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <stdexcept>

#ifdef Q_OS_LINUX
#include <fcntl.h>
#include <sys/statvfs.h>
#endif

namespace {

// Bytes of a file written between two starts of its disk writes.
constexpr qint64 kWritebackStep = qint64(8) << 20;

// The skipped entries a pull names in the log, each on a line of its own;
// the rest are counted on one line at the end. Their names (and the
// targets of links) are the phone's: one line each, of up to 64 KiB of
// name and 1 MiB of target for every one of 100,000 entries, would fill
// the disk through the log, which no room of the pull counts.
constexpr int kLoggedSkips = 10;

// Starts writing the bytes of file from offset on to the disk without
// waiting for it: the flush at the end of the job then finds most of the
// work done instead of starting it all at once.
void startWriteback(QFile &file, qint64 from)
{
#ifdef Q_OS_LINUX
    if (file.flush())
        ::sync_file_range(file.handle(), from, 0, SYNC_FILE_RANGE_WRITE);
#else
    Q_UNUSED(file);
    Q_UNUSED(from);
#endif
}

[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toUtf8().toStdString());
}

QString archiveError(archive *a)
{
    const char *text = archive_error_string(a);
    return text ? QString::fromUtf8(text) : QStringLiteral("it ends early");
}

// Frees the read archive on every way out.
class ReadArchive
{
public:
    ReadArchive()
        : m_archive(archive_read_new())
    { }
    ~ReadArchive()
    {
        if (m_archive)
            archive_read_free(m_archive);
    }
    ReadArchive(const ReadArchive &) = delete;
    ReadArchive &operator=(const ReadArchive &) = delete;
    archive *get() const { return m_archive; }

private:
    archive *m_archive;
};

// The longest name an entry of a newc archive may give: a few times what
// any file system takes for a whole path.
constexpr quint64 kLongestName = 64 * 1024;

// The fixed part of a newc header: "070701" (or "070702", which adds a
// checksum) and thirteen fields of eight hex digits.
constexpr int kNewcHeader = 110;

// Hands libarchive's cpio reader the unpacked bytes of the stream, as its
// read callback, and follows the entries of a newc archive on the way.
//
// The reader asks for an entry's whole name at once, sized from the
// header's eight hex digits (up to 4 GiB), and holds what arrives until it
// is all there: a header that lies would have it fill memory with whatever
// follows. Here a header giving a longer name than kLongestName is refused,
// and so is anything but a newc header where the next one must start (the
// reader would look further on for one, out of step with this count). The
// bytes up to the end of such a header still go to the reader, so that its
// next request, the one for the name, is the one that fails, before it has
// set any memory aside for it. Once the trailer entry has gone by, the
// reader reads no further and nothing is followed.
//
// The other layouts the reader takes give a name at most six octal digits
// (odc) or sixteen bits (binary, afio's large headers) long and are passed
// on as they are. A symbolic link's target, which the reader also asks for
// at once, it refuses itself above a megabyte.
class CpioFeed
{
public:
    // unpacked: the one entry of a raw-format reader over the stream; null
    // when the stream is empty.
    explicit CpioFeed(archive *unpacked)
        : m_in(unpacked)
    { }

    static la_ssize_t read(archive *reader, void *self, const void **block)
    {
        return static_cast<CpioFeed *>(self)->next(reader, block);
    }

    // Why the bytes stopped before their end (a refused header or the
    // unpacked stream's own error); empty when they did not.
    const QString &error() const { return m_error; }

private:
    enum class Stage { Header, Name, Skip, Untracked };

    la_ssize_t next(archive *reader, const void **block)
    {
        if (!m_error.isEmpty()) {
            archive_set_error(reader, EILSEQ, "%s", qUtf8Printable(m_error));
            return -1;
        }
        if (!m_in)
            return 0;
        for (;;) {
            const void *bytes = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int r = archive_read_data_block(m_in, &bytes, &size, &offset);
            if (r == ARCHIVE_EOF) {
                m_in = nullptr;
                return 0;
            }
            if (r < ARCHIVE_WARN) {
                m_error = archiveError(m_in);
                archive_set_error(reader, archive_errno(m_in), "%s", qUtf8Printable(m_error));
                return -1;
            }
            if (size == 0)
                continue;
            *block = bytes;
            return la_ssize_t(follow(static_cast<const char *>(bytes), size));
        }
    }

    // Follows the n bytes at p; returns how many of them go to the reader:
    // n, or those up to the end of a header refused (m_error then says why).
    size_t follow(const char *p, size_t n)
    {
        size_t at = 0;
        while (at < n) {
            switch (m_stage) {
            case Stage::Untracked:
                return n;
            case Stage::Header: {
                const size_t take = qMin(n - at, size_t(kNewcHeader) - size_t(m_header.size()));
                m_header.append(p + at, qsizetype(take));
                at += take;
                if (m_first && m_header.size() >= 6) {
                    m_first = false;
                    if (!m_header.startsWith("070701") && !m_header.startsWith("070702")) {
                        m_stage = Stage::Untracked;
                        return n;
                    }
                }
                if (m_header.size() < kNewcHeader)
                    break;
                if (!startHeader())
                    return at;
                break;
            }
            case Stage::Name: {
                const size_t take = size_t(qMin<quint64>(n - at, m_left));
                const qsizetype keep = qMin<qsizetype>(qsizetype(take), 11 - m_name.size());
                if (keep > 0)
                    m_name.append(p + at, keep);
                at += take;
                m_left -= take;
                if (m_left > 0)
                    break;
                // libarchive ends the archive on this name, its NUL included.
                if (m_nameSize == 11 && m_name == QByteArray::fromRawData("TRAILER!!!\0", 11)) {
                    m_stage = Stage::Untracked;
                    return n;
                }
                m_left = m_afterName;
                m_stage = Stage::Skip;
                break;
            }
            case Stage::Skip: {
                const size_t take = size_t(qMin<quint64>(n - at, m_left));
                at += take;
                m_left -= take;
                if (m_left == 0) {
                    m_stage = Stage::Header;
                    m_header.clear();
                    m_headerAt += m_entrySize;
                }
                break;
            }
            }
        }
        return n;
    }

    // Reads the whole header in m_header; false (m_error set) when it is
    // refused.
    bool startHeader()
    {
        const auto isHex = [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        };
        bool valid = m_header.startsWith("070701") || m_header.startsWith("070702");
        for (int i = 6; valid && i < kNewcHeader; ++i)
            valid = isHex(m_header.at(i));
        if (!valid) {
            m_error = QStringLiteral("no entry header where one should start, at byte %1")
                              .arg(QLocale().toString(m_headerAt));
            return false;
        }
        const auto field = [this](int index) {
            return m_header.mid(6 + 8 * index, 8).toULongLong(nullptr, 16);
        };
        m_nameSize = field(11);
        const quint64 size = field(6);
        if (m_nameSize > kLongestName) {
            m_error = QStringLiteral("an entry's header gives a name of %1 bytes")
                              .arg(QLocale().toString(m_nameSize));
            return false;
        }
        // The name ends two bytes past a multiple of four (the header is
        // 110 bytes long), the data at one.
        m_afterName = ((2 - m_nameSize) & 3) + size + ((4 - size % 4) % 4);
        m_entrySize = quint64(kNewcHeader) + m_nameSize + m_afterName;
        m_left = m_nameSize;
        m_name.clear();
        m_stage = Stage::Name;
        return true;
    }

    archive *m_in;
    QString m_error;
    Stage m_stage = Stage::Header;
    bool m_first = true;
    QByteArray m_header;
    QByteArray m_name;
    quint64 m_nameSize = 0;
    quint64 m_afterName = 0;
    quint64 m_entrySize = 0;
    quint64 m_left = 0;
    quint64 m_headerAt = 0;
};

// The entry's place below the unpack folder as clean components, or an
// empty list for the folder itself. Throws for a name that would leave it.
QStringList safeComponents(const QString &rawName, const QString &name)
{
    if (name.startsWith(QLatin1Char('/')))
        fail(QStringLiteral("The archive from the iPhone holds the absolute path \"%1\"; nothing "
                            "was changed.")
                     .arg(rawName));
    QStringList parts;
#ifdef Q_OS_WIN
    // A backslash stays in the name, but here it also separates folders.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList split = name.split(separators, Qt::SkipEmptyParts);
#else
    const QStringList split = name.split(QLatin1Char('/'), Qt::SkipEmptyParts);
#endif
    for (const QString &part : split) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String(".."))
            fail(QStringLiteral("The archive from the iPhone holds the path \"%1\", which leads "
                                "out of its folder; nothing was changed.")
                         .arg(rawName));
        parts.append(part);
    }
    return parts;
}

QString entryKind(const archive_entry *entry)
{
    if (archive_entry_hardlink(const_cast<archive_entry *>(entry)))
        return QStringLiteral("a hard link");
    switch (archive_entry_filetype(const_cast<archive_entry *>(entry))) {
    case AE_IFLNK:
        return QStringLiteral("a symbolic link");
    case AE_IFCHR:
    case AE_IFBLK:
        return QStringLiteral("a device file");
    case AE_IFIFO:
        return QStringLiteral("a pipe");
    case AE_IFSOCK:
        return QStringLiteral("a socket");
    default:
        return QStringLiteral("an entry of an unknown kind");
    }
}

// Removes what an unpack made, the paths in the order they were made:
// contents before the folders that hold them.
void removeMade(const QStringList &made)
{
    for (auto it = made.crbegin(); it != made.crend(); ++it) {
        const QFileInfo info(*it);
        if (info.isDir() && !info.isSymLink())
            QDir().rmdir(*it);
        else
            QFile::remove(*it);
    }
}

// The names of one set of hard-linked entries made so far, and those of
// them that came with data; the last of these holds the set's data.
struct LinkSet
{
    QSet<QString> names;
    QSet<QString> withData;
    QString lastWithData;
};

void setTimes(QFile &file, archive_entry *entry)
{
    const time_t mtime = archive_entry_mtime(entry);
    const time_t atime = archive_entry_atime_is_set(entry) ? archive_entry_atime(entry) : mtime;
    // Failures leave the times of the write; they do not matter.
    file.setFileTime(QDateTime::fromSecsSinceEpoch(qint64(atime), Qt::UTC),
                     QFileDevice::FileAccessTime);
    file.setFileTime(QDateTime::fromSecsSinceEpoch(qint64(mtime), Qt::UTC),
                     QFileDevice::FileModificationTime);
}

} // namespace

void mobiledevice_file_relay_start(AMDeviceRef device, int *socket)
{
    mobiledevice_start_service(device, "com.apple.mobile.file_relay", socket);
}

void mobiledevice_file_relay_request(int socket, const QStringList &sources)
{
    CFType list = CFType::newArray();
    for (const QString &source : sources)
        list.append(CFType::fromString(source));
    CFType request = CFType::newDictionary();
    request.setValue(QStringLiteral("Sources"), list);
    mobiledevice_sendmsg(socket, request, false, 60000);
    const CFType reply = mobiledevice_recmsg(socket, request, 3600000);
    const QString status = reply.value(QStringLiteral("Status")).toQString();
    if (status.compare(QLatin1String("Acknowledged"), Qt::CaseInsensitive) != 0)
        fail(QStringLiteral("invalid feedback.\n%1").arg(mobiledevice::shortXml(reply)));
}

namespace filerelay {

namespace {
[[noreturn]] void failUnreadableRoom(const QString &folder)
{
    fail(QStringLiteral("The free disk space in %1 cannot be read; nothing was changed.")
                 .arg(folder));
}
} // namespace

DiskBudget::DiskBudget(std::function<DiskRoom()> measure, const QString &folder)
    : m_measure(std::move(measure))
    , m_folder(QDir::toNativeSeparators(folder))
{
    const DiskRoom room = m_measure();
    m_block = room.blockSize > 0 ? room.blockSize : 4096;
    m_bytesLeft = room.bytes - kSpareBytes;
    m_inodesLeft = room.inodes < 0 ? -1 : room.inodes - kSpareInodes;
    // Without the free space nothing bounds the pull: it is not begun.
    if (room.bytes < 0)
        failUnreadableRoom(m_folder);
}

void DiskBudget::measureAgain(qint64 pending)
{
    m_writtenSinceMeasure = 0;
    m_entriesSinceMeasure = 0;
    // What is free now holds what this pull wrote; what it took and has not
    // written yet is still to come out of it.
    const DiskRoom room = m_measure();
    if (room.bytes < 0)
        failUnreadableRoom(m_folder);
    m_bytesLeft = qMin(m_bytesLeft, room.bytes - kSpareBytes - qMax<qint64>(pending, 0));
    if (m_inodesLeft >= 0 && room.inodes >= 0)
        m_inodesLeft = qMin(m_inodesLeft, room.inodes - kSpareInodes);
    if (m_inodesLeft < 0 && room.inodes >= 0)
        failNoInodes();
    if (m_bytesLeft < 0)
        failNoSpace();
}

void DiskBudget::wrote(qint64 bytes, qint64 pending)
{
    m_writtenSinceMeasure += bytes;
    if (m_writtenSinceMeasure >= kMeasureEveryBytes)
        measureAgain(pending);
}

qint64 DiskBudget::blocksOf(qint64 bytes) const
{
    return bytes <= 0 ? 0 : (bytes + m_block - 1) / m_block * m_block;
}

void DiskBudget::takeEntry()
{
    // Between two entries nothing taken is still to be written.
    if (++m_entriesSinceMeasure >= kMeasureEveryEntries)
        measureAgain(0);
    if (m_inodesLeft >= 0 && --m_inodesLeft < 0)
        failNoInodes();
    takeBytes(m_block);
}

void DiskBudget::takeBytes(qint64 bytes)
{
    m_bytesLeft -= bytes;
    if (m_bytesLeft < 0)
        failNoSpace();
}

void DiskBudget::failNoSpace() const
{
    fail(QStringLiteral("Not enough disk space for the files from the iPhone in %1; "
                        "nothing was changed.")
                 .arg(m_folder));
}

void DiskBudget::failNoInodes() const
{
    fail(QStringLiteral("The archive from the iPhone holds more files than %1 has room "
                        "for; nothing was changed.")
                 .arg(m_folder));
}

QString cleanEntryName(const QString &name)
{
    static const QRegularExpression leadingDot(QStringLiteral("^\\./"));
    static const QRegularExpression unsafe(QStringLiteral("[:*?\"<>|]"));
    QString clean = name;
    clean.remove(leadingDot);
    clean.remove(unsafe);
    return clean;
}

namespace {

// unpackArchive up to the removal of what it made when it does not end:
// made receives every file and folder made.
bool unpackInto(const QString &archivePath, const QString &folder, QByteArray &buffer,
                const UnpackHooks &hooks, int *skipped, QStringList &made)
{
    // The folders made so far, as paths below folder.
    QSet<QString> madeFolders;
    // The regular files made so far, as paths below folder, with their sizes.
    QHash<QString, qint64> madeFiles;
    // Sets of hard-linked names by the first name of each, and the set of
    // every name in one.
    QHash<QString, LinkSet> linkSets;
    QHash<QString, QString> linkSetOf;
    const auto noteMade = [&made](const QString &path) { made.append(path); };
    int skippedEntries = 0;
    // Entries skipped, as paths below folder: what lies below them is
    // skipped too.
    QSet<QString> skippedPaths;
    if (skipped)
        *skipped = 0;
    // what: the entry, quoted for the log.
    const auto logSkip = [&skippedEntries](const QString &what) {
        if (++skippedEntries <= kLoggedSkips)
            qInfo("file_relay: skipped %s", qUtf8Printable(what));
    };
    const auto cancelled = [&hooks] { return hooks.cancelled && hooks.cancelled(); };
    const auto report = [&hooks](const QString &status, int value, const QString &text) {
        if (hooks.progress)
            hooks.progress(status, value, text);
    };
    if (buffer.size() < kChunkSize)
        buffer.resize(kChunkSize);
    const QDir root(folder);
    DiskBudget disk(
            [&hooks, &folder] { return hooks.room ? hooks.room(folder) : freeRoom(folder); },
            folder);
    // The copies of hard-linked names, taken together before the first is
    // made, that are not written yet.
    qint64 copiesPending = 0;

    // Copies the made file from over the made file to (paths below
    // folder), with its times; false when cancelled.
    // Every byte written below folder, copies included, counts against
    // hooks.maxBytes.
    qint64 unpacked = 0;
    const auto checkTotal = [&](qint64 more) {
        if (more > 0 && unpacked > hooks.maxBytes - more)
            fail(QStringLiteral("The archive from the iPhone would unpack to more than %1, "
                                "more than a phone's databases hold; nothing was changed.")
                         .arg(QLocale().formattedDataSize(hooks.maxBytes, 0)));
    };
    const auto count = [&](qint64 more) {
        checkTotal(more);
        unpacked += qMax<qint64>(more, 0);
    };
    // The data of an entry that is passed over (a folder's, a skipped
    // entry's) is unpacked all the same, only to be dropped: it counts as
    // what is written does, or a small stream could make the pull inflate
    // terabytes of it.
    const auto passOver = [&](archive_entry *entry) {
        if (archive_entry_size_is_set(entry))
            count(qint64(archive_entry_size(entry)));
    };

    const auto copyMade = [&](const QString &from, const QString &to) {
        const QString fromPath = root.absoluteFilePath(from);
        const QString toPath = root.absoluteFilePath(to);
        count(madeFiles.value(from));
        QFile in(fromPath);
        if (!in.open(QIODevice::ReadOnly))
            fail(QStringLiteral("open %1 error. %2").arg(fromPath, in.errorString()));
        QFile out(toPath);
        if (QFileInfo(toPath).isSymLink() || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail(QStringLiteral("create %1 error. %2").arg(toPath, out.errorString()));
        report(ids("Extracting %1").arg(to.section(QLatin1Char('/'), -1)), -1, QString());
        qint64 copied = 0;
        qint64 writtenBack = 0;
        for (;;) {
            if (cancelled())
                return false;
            const qint64 n = in.read(buffer.data(), kChunkSize);
            if (n == 0)
                break;
            if (n < 0)
                fail(QStringLiteral("read %1 error. %2").arg(fromPath, in.errorString()));
            if (out.write(buffer.constData(), n) != n)
                fail(QStringLiteral("write %1 error. %2").arg(toPath, out.errorString()));
            copied += n;
            copiesPending -= n;
            disk.wrote(n, copiesPending);
            if (copied - writtenBack >= kWritebackStep) {
                startWriteback(out, writtenBack);
                writtenBack = copied;
            }
        }
        if (!out.flush())
            fail(QStringLiteral("write %1 error. %2").arg(toPath, out.errorString()));
        startWriteback(out, writtenBack);
        for (const auto time : {QFileDevice::FileAccessTime, QFileDevice::FileModificationTime})
            out.setFileTime(in.fileTime(time), time);
        madeFiles.insert(to, copied);
        return true;
    };

    // What the service sends and nothing else: a cpio archive, compressed
    // with gzip or not ("empty" gives a clear answer to an empty stream).
    // Other filters may hand the bytes to outside programs and other
    // formats are parsers the phone has no reason to reach; gzip itself is
    // refused when libarchive could only do it through the gzip program.
    // One reader undoes the compression and hands its bytes as they are
    // ("raw") through a CpioFeed to the cpio reader.
    ReadArchive stream;
    archive *in = stream.get();
    ReadArchive reader;
    archive *a = reader.get();
    const auto unsupported = [&archivePath](archive *which) {
        fail(QStringLiteral("open %1 error. This build cannot read gzip-compressed cpio "
                            "archives by itself (%2).")
                     .arg(archivePath, archiveError(which)));
    };
    if (archive_read_support_filter_gzip(in) != ARCHIVE_OK
        || archive_read_support_format_raw(in) != ARCHIVE_OK
        || archive_read_support_format_empty(in) != ARCHIVE_OK)
        unsupported(in);
    if (archive_read_support_format_cpio(a) != ARCHIVE_OK
        || archive_read_support_format_empty(a) != ARCHIVE_OK)
        unsupported(a);
    int opened = archive_read_open_filename(in, QFile::encodeName(archivePath).constData(),
                                            size_t(kChunkSize));
    // The raw format makes the whole stream one entry; an empty one has none.
    archive_entry *whole = nullptr;
    if (opened == ARCHIVE_OK)
        opened = archive_read_next_header(in, &whole);
    if (opened != ARCHIVE_OK && opened != ARCHIVE_WARN && opened != ARCHIVE_EOF)
        fail(QStringLiteral("open %1(%2) error. %3")
                     .arg(archivePath, QString::number(opened), archiveError(in)));
    CpioFeed feed(opened == ARCHIVE_EOF ? nullptr : in);
    // Why the cpio reader failed: what stopped its bytes, if anything did.
    const auto readError
            = [&feed, a] { return feed.error().isEmpty() ? archiveError(a) : feed.error(); };
    opened = archive_read_open(a, &feed, nullptr, CpioFeed::read, nullptr);
    if (opened != ARCHIVE_OK)
        fail(QStringLiteral("open %1(%2) error. %3")
                     .arg(archivePath, QString::number(opened), readError()));

    int files = 0;
    int entries = 0;
    for (;;) {
        archive_entry *entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            fail(QStringLiteral("The archive from the iPhone is damaged or incomplete (%1); "
                                "nothing was changed.")
                         .arg(readError()));
        if (cancelled())
            return false;
        if (++entries > hooks.maxEntries)
            fail(QStringLiteral("The archive from the iPhone holds more than %1 entries, more "
                                "than a phone's databases come in; nothing was changed.")
                         .arg(QLocale().toString(hooks.maxEntries)));

        const char *raw = archive_entry_pathname(entry);
        const QString rawName = raw ? QString::fromUtf8(raw) : QString();
        const QString name = cleanEntryName(rawName);
        const QStringList parts = safeComponents(rawName, name);
        report(ids("Extracting %1").arg(parts.isEmpty() ? name : parts.last()), -1, QString());
        const QString path = parts.isEmpty() ? root.absolutePath()
                                             : root.absoluteFilePath(parts.join(QLatin1Char('/')));

        // Whatever a skipped entry would have held is skipped with it.
        const QString joined = parts.join(QLatin1Char('/'));
        bool belowSkipped = false;
        if (!skippedPaths.isEmpty()) {
            QString parent;
            for (qsizetype i = 0; i + 1 < parts.size() && !belowSkipped; ++i) {
                parent += i == 0 ? parts.at(i) : QLatin1Char('/') + parts.at(i);
                belowSkipped = skippedPaths.contains(parent);
            }
        }
        if (belowSkipped) {
            passOver(entry);
            logSkip(QStringLiteral("\"%1\", which lies below a skipped entry")
                            .arg(logSafe(rawName)));
            continue;
        }

        const bool hardLink = archive_entry_hardlink(entry) != nullptr;
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR && !hardLink) {
            passOver(entry);
            if (!parts.isEmpty() && !QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
                // mkpath makes every missing folder on the way, outermost
                // first; each is counted before any is made.
                QStringList missing;
                QString sofar;
                for (const QString &part : parts) {
                    sofar += sofar.isEmpty() ? part : QLatin1Char('/') + part;
                    if (!madeFolders.contains(sofar)) {
                        disk.takeEntry();
                        missing.append(sofar);
                    }
                }
                const bool madePath = root.mkpath(joined);
                for (const QString &m : std::as_const(missing)) {
                    if (QFileInfo(root.absoluteFilePath(m)).isDir()) {
                        madeFolders.insert(m);
                        noteMade(root.absoluteFilePath(m));
                    }
                }
                if (!madePath)
                    fail(QStringLiteral("create %1 error.").arg(path));
            }
            continue;
        }
        // A hard link to a file made here joins that file's set of names.
        // In the newc and odc layouts the data of a set travels with one of
        // its names only (newc: the last), the others come empty: once the
        // archive is read, each name that came empty gets a copy of the
        // data, never a link, which could lead a later write elsewhere.
        QString linkSet;
        if (hardLink && type == AE_IFREG) {
            const QString rawTarget = QString::fromUtf8(archive_entry_hardlink(entry));
            const QString target = safeComponents(rawTarget, cleanEntryName(rawTarget))
                                           .join(QLatin1Char('/'));
            if (madeFiles.contains(target))
                linkSet = linkSetOf.value(target, target);
        }
        if (type != AE_IFREG || (hardLink && linkSet.isEmpty())) {
            passOver(entry);
            // Only folders and regular files are made here: a symbolic link
            // could lead a later write out of the folder, and a hard link
            // to nothing made here has nothing to copy. Phones may well ship
            // such entries, and one of them is no reason to lose the rest.
            const char *target = hardLink ? archive_entry_hardlink(entry)
                                          : archive_entry_symlink(entry);
            logSkip(QStringLiteral("\"%1\", which is %2%3")
                            .arg(logSafe(rawName), entryKind(entry),
                                 target ? QStringLiteral(" to \"%1\"")
                                                  .arg(logSafe(QString::fromUtf8(target)))
                                        : QString()));
            if (!parts.isEmpty())
                skippedPaths.insert(joined);
            continue;
        }
        if (parts.isEmpty())
            fail(QStringLiteral("The archive from the iPhone holds a file without a name; "
                                "nothing was changed."));

        const qint64 size
                = archive_entry_size_is_set(entry) ? qint64(archive_entry_size(entry)) : -1;
        // An empty name of a set that has this name already adds nothing:
        // writing it again would empty what the set holds.
        if (!linkSet.isEmpty() && size <= 0 && linkSetOf.value(joined) == linkSet)
            continue;
        checkTotal(size);
        if (!madeFiles.contains(joined))
            disk.takeEntry();
        // The blocks of the size the entry gives; more as more bytes come.
        qint64 charged = disk.blocksOf(size);
        disk.takeBytes(charged);

        // The folder is new and only folders and regular files are made in
        // it, so no link can redirect this write.
        QFile out(path);
        if (QFileInfo(path).isSymLink() || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail(QStringLiteral("create %1 error. %2").arg(path, out.errorString()));
        if (!madeFiles.contains(joined))
            noteMade(path);
        qint64 written = 0;
        qint64 writtenBack = 0;
        for (;;) {
            if (cancelled())
                return false;
            report(QString(), -1,
                   ids("Extracted: %L1KB / %L2KB")
                           .arg(written / 1024)
                           .arg(qMax<qint64>(size, 0) / 1024));
            const la_ssize_t n = archive_read_data(a, buffer.data(), size_t(kChunkSize));
            if (n == 0)
                break;
            if (n < 0)
                fail(QStringLiteral("The archive from the iPhone is damaged or incomplete at "
                                    "%1 (%2); nothing was changed.")
                             .arg(rawName, readError()));
            count(qint64(n));
            if (written + n > charged) {
                const qint64 more = disk.blocksOf(written + n) - charged;
                disk.takeBytes(more);
                charged += more;
            }
            if (out.write(buffer.constData(), qint64(n)) != qint64(n))
                fail(QStringLiteral("write %1 error. %2").arg(path, out.errorString()));
            written += n;
            disk.wrote(n, charged - written);
            if (written - writtenBack >= kWritebackStep) {
                startWriteback(out, writtenBack);
                writtenBack = written;
            }
        }
        if (size >= 0 && written != size)
            fail(QStringLiteral("The archive from the iPhone is damaged or incomplete at %1 "
                                "(%2 of %3 bytes); nothing was changed.")
                         .arg(rawName, QLocale().toString(written), QLocale().toString(size)));
        if (!out.flush())
            fail(QStringLiteral("write %1 error. %2").arg(path, out.errorString()));
        startWriteback(out, writtenBack);
        setTimes(out, entry);
        out.close();
        ++files;
        madeFiles.insert(joined, written);

        // A name made again leaves the set it was in.
        const QString left = linkSetOf.take(joined);
        if (!left.isEmpty() && left != linkSet) {
            LinkSet &set = linkSets[left];
            set.names.remove(joined);
            set.withData.remove(joined);
            if (set.lastWithData == joined)
                set.lastWithData = set.withData.isEmpty() ? QString() : *set.withData.cbegin();
        }
        if (linkSet.isEmpty())
            continue;
        LinkSet &set = linkSets[linkSet];
        if (set.names.isEmpty()) {
            set.names.insert(linkSet);
            linkSetOf.insert(linkSet, linkSet);
            if (madeFiles.value(linkSet) > 0) {
                set.withData.insert(linkSet);
                set.lastWithData = linkSet;
            }
        }
        set.names.insert(joined);
        linkSetOf.insert(joined, linkSet);
        set.withData.remove(joined);
        if (written > 0) {
            set.withData.insert(joined);
            set.lastWithData = joined;
        } else if (set.lastWithData == joined) {
            set.lastWithData = set.withData.isEmpty() ? QString() : *set.withData.cbegin();
        }
    }
    // Every name of a set that came empty gets the set's data: one copy
    // each, however the names and the data were laid out, up to
    // kMaxLinkCopies copies a set; the names past them are skipped (and
    // removed, as they were made empty). The copies must fit on the disk
    // and within hooks.maxBytes together before the first is made.
    QList<std::pair<QString, QString>> copies;
    qint64 copyBytes = 0;
    qint64 copyBlocks = 0;
    for (const LinkSet &set : std::as_const(linkSets)) {
        if (set.lastWithData.isEmpty())
            continue;
        QStringList empty;
        for (const QString &name : set.names)
            if (!set.withData.contains(name))
                empty.append(name);
        empty.sort();
        for (qsizetype i = 0; i < empty.size(); ++i) {
            if (i < kMaxLinkCopies) {
                copies.append({set.lastWithData, empty.at(i)});
                copyBytes += madeFiles.value(set.lastWithData);
                copyBlocks += disk.blocksOf(madeFiles.value(set.lastWithData));
                continue;
            }
            logSkip(QStringLiteral("\"%1\", one more name of a file that has %2 copies already")
                            .arg(logSafe(empty.at(i)))
                            .arg(kMaxLinkCopies));
            QFile::remove(root.absoluteFilePath(empty.at(i)));
            made.removeAll(root.absoluteFilePath(empty.at(i)));
        }
    }
    if (!copies.isEmpty()) {
        checkTotal(copyBytes);
        disk.takeBytes(copyBlocks);
        copiesPending = copyBlocks;
    }
    for (const auto &[from, to] : std::as_const(copies))
        if (!copyMade(from, to))
            return false;
    if (files == 0)
        fail(QStringLiteral("The iPhone sent no files; nothing was changed."));
    if (skippedEntries > kLoggedSkips)
        qInfo("file_relay: skipped %d entries in all, the first %d of them named above",
              skippedEntries, kLoggedSkips);
    if (skipped)
        *skipped = skippedEntries;
    return true;
}

} // namespace

DiskRoom freeRoom(const QString &folder)
{
    DiskRoom room;
#ifdef Q_OS_LINUX
    struct statvfs fs
    {
    };
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return room;
    room.blockSize = qint64(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    room.bytes = qint64(fs.f_bavail) * room.blockSize;
    // A file system that makes inodes as it needs them reports none.
    room.inodes = fs.f_files == 0 ? -1 : qint64(fs.f_favail);
#else
    const QStorageInfo disk(folder);
    if (disk.isValid() && disk.bytesAvailable() >= 0) {
        room.bytes = disk.bytesAvailable();
        if (disk.blockSize() > 0)
            room.blockSize = disk.blockSize();
    }
#endif
    return room;
}

bool unpackArchive(const QString &archivePath, const QString &folder, QByteArray &buffer,
                   const UnpackHooks &hooks, int *skipped, QStringList *made)
{
    QStringList madeHere;
    bool done = false;
    try {
        done = unpackInto(archivePath, folder, buffer, hooks, skipped, madeHere);
    } catch (...) {
        removeMade(madeHere);
        throw;
    }
    if (!done) {
        removeMade(madeHere);
        return false;
    }
    if (made)
        made->append(madeHere);
    return true;
}

bool syncUnpacked(const QStringList &made, const QString &folder,
                  const std::function<bool()> &cancelled)
{
    for (auto it = made.crbegin(); it != made.crend(); ++it) {
        if (cancelled && cancelled()) {
            removeMade(made);
            return false;
        }
        if (!syncPath(*it)) {
            removeMade(made);
            fail(QStringLiteral("write %1 failed. The unpacked files cannot be flushed to the "
                                "disk.")
                         .arg(folder));
        }
    }
    if (!syncPath(folder)) {
        removeMade(made);
        fail(QStringLiteral("write %1 failed. The unpacked files cannot be flushed to the disk.")
                     .arg(folder));
    }
    return true;
}

} // namespace filerelay
