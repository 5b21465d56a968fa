/*
 * Builds a fake phone backup folder for tests: entries are collected in memory through the add
 * methods, then write() lays out the two property lists, the binary index and one content file per
 * eligible entry. The index is a fixed header followed by each entry's record, encoded in order by
 * recordBytes through the big-endian Writer. Content files are named by the SHA-1 hex of domain, a
 * dash and path, the same name fileId gives for UTF-8 names. Entries can be changed through the
 * reference the add methods return, but only until the next add.
 */
#include "tests/support/fakebackup.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

namespace {

// Big-endian byte writer of the index format.
class Writer
{
public:
    // Appends to one growing buffer; every wider writer below is built from this, so the most
    // significant byte always comes first.
    void u8(quint8 v) { m_out.append(char(v)); }
    void u16(quint16 v)
    {
        u8(quint8(v >> 8));
        u8(quint8(v));
    }
    // For example u32(0x01020304) writes the bytes 01 02 03 04.
    void u32(quint32 v)
    {
        u16(quint16(v >> 16));
        u16(quint16(v));
    }
    void u64(quint64 v)
    {
        u32(quint32(v >> 32));
        u32(quint32(v));
    }
    // An absent string is written as the length 0xFFFF with no bytes after it, so it stays
    // distinct from an empty string, which is written as length 0. "ab" becomes 00 02 followed by
    // its two bytes.
    void str(const std::optional<QByteArray> &s)
    {
        if (!s) {
            u16(0xFFFF);
            return;
        }
        // The length is cut to 16 bits by the cast, so the string's size must stay below 0xFFFF
        // for the record to read back.
        u16(quint16(s->size()));
        m_out.append(*s);
    }
    QByteArray bytes() const { return m_out; }

private:
    QByteArray m_out;
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // A fixture that cannot be written ends the test program instead of leaving a test to fail on
    // half-written data.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write fixture %s", qPrintable(path));
}

QString pyText(const QString &s)
{
    return PyPlist::quote(s);
}

// Yields the text of a Python datetime call in UTC; anything finer than a second is dropped.
QString pyDate(const QDateTime &d)
{
    const QDateTime u = d.toUTC();
    return QStringLiteral("datetime.datetime(%1, %2, %3, %4, %5, %6)")
            .arg(u.date().year())
            .arg(u.date().month())
            .arg(u.date().day())
            .arg(u.time().hour())
            .arg(u.time().minute())
            .arg(u.time().second());
}

} // namespace

// Folder entries carry no contents, size or hash.
FakeBackup::Entry &FakeBackup::addFolder(const QString &domain, const QString &path)
{
    Entry e;
    e.domain = domain.toUtf8();
    e.path = path.toUtf8();
    e.mode = 040755;
    return addRaw(e);
}

// The hash is the SHA-1 of the contents, so it always matches what write() puts in the content
// file; the mode is left as the entry's default.
FakeBackup::Entry &FakeBackup::addFile(const QString &domain, const QString &path,
                                       const QByteArray &contents)
{
    Entry e;
    e.domain = domain.toUtf8();
    e.path = path.toUtf8();
    e.contents = contents;
    e.size = contents.size();
    e.dataHash = QCryptographicHash::hash(contents, QCryptographicHash::Sha1);
    e.protectionClass = 4;
    return addRaw(e);
}

FakeBackup::Entry &FakeBackup::addLink(const QString &domain, const QString &path,
                                       const QString &target)
{
    Entry e;
    e.domain = domain.toUtf8();
    e.path = path.toUtf8();
    e.linkTarget = target.toUtf8();
    e.mode = 0120755;
    return addRaw(e);
}

// The returned reference points into m_entries and may dangle after the next append, so callers
// must finish changing the entry before adding another.
FakeBackup::Entry &FakeBackup::addRaw(const Entry &entry)
{
    m_entries.append(entry);
    return m_entries.last();
}

// A typical phone across five domains. Some files are added without folder entries for their
// parents (the Preferences and Caches folders, the Parts subfolders, PhotoData and .THMB), one
// file is empty, one entry is a link, and only the app's document carries a property.
void FakeBackup::addTypicalPhone()
{
    const QString home = QStringLiteral("HomeDomain"), media = QStringLiteral("MediaDomain");
    addFolder(home, QString());
    addFolder(home, "Library");
    addFolder(home, "Library/SMS");
    // The explicit length keeps the embedded NUL and the bytes after it; without it the contents
    // would stop at the NUL.
    addFile(home, "Library/SMS/sms.db", QByteArray("SQLite format 3\0 sms", 20));
    addFolder(home, "Library/AddressBook");
    addFile(home, "Library/AddressBook/AddressBook.sqlitedb", "book");
    addFile(home, "Library/AddressBook/AddressBookImages.sqlitedb", "images");
    addFolder(home, "Library/Notes");
    addFile(home, "Library/Notes/notes.sqlite", "notes");
    addFolder(home, "Library/Calendar");
    addFile(home, "Library/Calendar/Calendar.sqlitedb", "cal");
    addFile(home, "Library/Calendar/Extras.db", "extras");
    addFolder(home, "Library/Voicemail");
    addFile(home, "Library/Voicemail/voicemail.db", "vm");
    addFile(home, "Library/Voicemail/12.amr", "amr12");
    addFile(home, "Library/Voicemail/7.amr", "amr7");
    addFolder(home, "Library/Safari");
    addFile(home, "Library/Safari/Bookmarks.db", "bm");
    addFolder(home, "Library/CallHistoryDB");
    addFile(home, "Library/CallHistoryDB/CallHistory.storedata", "calls");
    addFile(home, "Library/Preferences/com.apple.springboard.plist", "prefs");
    addLink(home, "Library/Caches/link", "/private/var/mobile/Library/Caches");

    addFolder(media, QString());
    addFolder(media, "Library");
    addFolder(media, "Library/SMS");
    addFolder(media, "Library/SMS/Attachments");
    addFolder(media, "Library/SMS/Attachments/ab");
    addFile(media, "Library/SMS/Attachments/ab/IMG_0001.JPG", "jpeg one");
    addFolder(media, "Library/SMS/Attachments/ab/CD1234");
    addFile(media, "Library/SMS/Attachments/ab/CD1234/IMG_0001-preview-left.jpg", "preview");
    addFile(media, "Library/SMS/Attachments/ab/CD1234/IMG_0001.MOV", "movie");
    addFolder(media, "Library/SMS/Parts");
    addFile(media, "Library/SMS/Parts/0f/3/3-1.jpg", "part");
    addFile(media, "Library/SMS/Attachments/ab/empty.txt", QByteArray());
    addFolder(media, "Media");
    addFolder(media, "Media/Recordings");
    addFile(media, "Media/Recordings/Recordings.db", "rec db");
    addFile(media, "Media/Recordings/memo 1.m4a", "memo");

    const QString roll = QStringLiteral("CameraRollDomain");
    addFolder(roll, "Media");
    addFolder(roll, "Media/DCIM");
    addFolder(roll, "Media/DCIM/100APPLE");
    addFile(roll, "Media/DCIM/100APPLE/IMG_0001.JPG", "photo 1");
    addFile(roll, "Media/DCIM/100APPLE/IMG_0002.MOV", "video 2");
    addFile(roll, "Media/DCIM/100APPLE/IMG_0003.png", "photo 3");
    addFile(roll, "Media/DCIM/100APPLE/IMG_0004.AAE", "sidecar");
    addFile(roll, "Media/PhotoData/MetaData/DCIM/100APPLE/IMG_0001.THM", "thm");
    addFile(roll, "Media/DCIM/.THMB/x/100APPLE___IMG_0003.jpg", "thumb");

    const QString wireless = QStringLiteral("WirelessDomain");
    addFolder(wireless, "Library");
    addFolder(wireless, "Library/CallHistory");
    addFile(wireless, "Library/CallHistory/call_history.db", "history");

    const QString app = QStringLiteral("AppDomain-com.example.notes");
    addFolder(app, QString());
    addFolder(app, "Documents");
    Entry &doc = addFile(app, "Documents/a.txt", "hello");
    doc.properties.append({QByteArray("com.apple.assetsd.UUID"), QByteArray("1234")});
}

// Field order here is the record layout: five strings, the mode, eight 32-bit numbers, the 64-bit
// size, the protection class, then a one-byte count of name and value pairs.
QByteArray FakeBackup::recordBytes(const Entry &e)
{
    Writer w;
    w.str(e.domain);
    w.str(e.path);
    w.str(e.linkTarget);
    w.str(e.dataHash);
    w.str(e.encryptionKey);
    w.u16(e.mode);
    w.u32(e.inodeHigh);
    w.u32(e.inodeLow);
    w.u32(e.userId);
    w.u32(e.groupId);
    w.u32(e.lastModified);
    w.u32(e.lastAccessed);
    w.u32(e.created);
    w.u64(quint64(e.size));
    w.u8(e.protectionClass);
    // The count is a single byte, so more than 255 properties would wrap and leave the record
    // unreadable.
    w.u8(quint8(e.properties.size()));
    for (const auto &[name, value] : e.properties) {
        w.str(name);
        w.str(value);
    }
    return w.bytes();
}

// The header literal holds a NUL, so its length is given explicitly.
QByteArray FakeBackup::mbdbBytes() const
{
    QByteArray out("mbdb\x05\x00", 6);
    for (const Entry &e : m_entries)
        out += recordBytes(e);
    return out;
}

// The SHA-1 of the UTF-8 of domain, a dash and path, as 40 lowercase hex digits; for "HomeDomain"
// and "Library/SMS/sms.db" the hashed text is "HomeDomain-Library/SMS/sms.db".
QString FakeBackup::fileId(const QString &domain, const QString &path)
{
    return QString::fromLatin1(
            QCryptographicHash::hash((domain + "-" + path).toUtf8(), QCryptographicHash::Sha1)
                    .toHex());
}

// Builds the dictionary as Python literal text and hands it with the format to PyPlist::dump.
// Every item ends with a comma, which a Python dict literal allows, so the optional items can be
// left out freely.
void FakeBackup::writeManifestPlist(PyPlist::Format format) const
{
    const Device &d = device;
    QString expr = "{";
    if (d.withLockdown) {
        expr += QStringLiteral("'Lockdown': {'UniqueDeviceID': %1, 'DeviceName': %2,"
                               " 'ProductType': %3, 'ProductVersion': %4, 'SerialNumber': %5,"
                               " 'BuildVersion': '10B329'},")
                        .arg(pyText(d.udid), pyText(d.name), pyText(d.productType),
                             pyText(d.productVersion), pyText(d.serial));
    }
    // An invalid date leaves the key out altogether rather than writing a bad value.
    if (d.date.isValid())
        expr += "'Date': " + pyDate(d.date) + ",";
    expr += QStringLiteral("'IsEncrypted': %1, 'Version': '9.1', 'WasPasscodeSet': False,")
                    .arg(d.encrypted ? "True" : "False");
    // The key bag goes in as bytes built from hex, so arbitrary bytes survive the text expression.
    if (!d.keybag.isEmpty())
        expr += "'BackupKeyBag': bytes.fromhex('" + QString::fromLatin1(d.keybag.toHex()) + "'),";
    expr += "'Applications': {'com.example.notes': {'CFBundleIdentifier': 'com.example.notes'}}}";
    writeFile(QDir(m_folder).filePath("Manifest.plist"), PyPlist::dump(expr, format));
}

void FakeBackup::writeStatusPlist(PyPlist::Format format) const
{
    // When the device has no valid date a fixed one is used, so the status file always has a Date.
    const QString expr
            = QStringLiteral("{'SnapshotState': 'finished', 'IsFullBackup': False,"
                             " 'Version': '2.4', 'BackupState': 'new', 'Date': %1,"
                             " 'UUID': 'F1D2A3B4-0000-4000-8000-000000000001'}")
                      .arg(pyDate(device.date.isValid()
                                          ? device.date
                                          : QDateTime(QDate(2013, 6, 2), QTime(9, 0), Qt::UTC)));
    writeFile(QDir(m_folder).filePath("Status.plist"), PyPlist::dump(expr, format));
}

void FakeBackup::writeMbdb() const
{
    writeFile(QDir(m_folder).filePath("Manifest.mbdb"), mbdbBytes());
}

// The folder is made first, since writeFile fails on a missing folder and ends the program.
void FakeBackup::write(PyPlist::Format plistFormat) const
{
    QDir().mkpath(m_folder);
    writeManifestPlist(plistFormat);
    writeStatusPlist(plistFormat);
    writeMbdb();
    for (const Entry &e : m_entries) {
        // Only entries whose top four mode bits equal 0x8000 and that have both a domain and a
        // path get a content file; folders and links are skipped.
        if ((e.mode & 0xF000) != 0x8000 || !e.domain || !e.path)
            continue;
        // A phone names the file after the name's bytes as they stand.
        const QByteArray id = QCryptographicHash::hash(*e.domain + '-' + *e.path,
                                                       QCryptographicHash::Sha1)
                                      .toHex();
        writeFile(QDir(m_folder).filePath(QString::fromLatin1(id)), e.contents);
    }
}
