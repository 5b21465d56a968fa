/*
 * Checks and reshapes what the companion app sends during a load, and keeps the cache's
 * bookkeeping table in shape. Base64 fields and attachment lines are decoded strictly, and any bad
 * one throws a LocalException quoting at most 40 characters of it. Part names are cleaned into
 * storable file names, then made unique within a message through the caller's used set, the only
 * state carried between calls. A listed message gets the hash it is known by and its text as the
 * phone keeps it. parent_hash is created or given its later columns, and its two indexes can be
 * dropped and rebuilt.
 */
#include "android/androidmessagecodec.h"

#include "android/simpleprotocol.h"
#include "store/datafolder.h"
#include "store/msgdataset.h"
#include "store/msgutil.h"
#include "store/sqlite3db.h"

#include <QFileInfo>

using namespace simpleprotocol;

namespace {

// Counted in UTF-16 units (QString::size), the unit cutToLimits measures.
constexpr qsizetype kMaxNameLength = 128;
// File systems take names of up to 255 bytes; a part name stays well below,
// so that the "-2" ... of a repeated name still fits.
constexpr qsizetype kMaxNameBytes = 200;

// The longest start of text within both limits (UTF-16 units, UTF-8 bytes)
// that ends on a whole character.
QString cutToLimits(const QString &text, qsizetype maxUnits, qsizetype maxBytes)
{
    // Walks one character at a time, a surrogate pair taken as two units together, and stops
    // before the first character that would break either limit. Example: "aé" with maxBytes 2
    // gives "a", since 'é' needs 2 more bytes.
    qsizetype bytes = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const bool pair = text.at(i).isHighSurrogate() && i + 1 < text.size()
                && text.at(i + 1).isLowSurrogate();
        const qsizetype units = pair ? 2 : 1;
        const qsizetype size = text.mid(i, units).toUtf8().size();
        if (i + units > maxUnits || bytes + size > maxBytes)
            break;
        bytes += size;
        i += units;
    }
    return text.left(i);
}

bool decodeStrict(QStringView text, QByteArray *out)
{
    // Any character outside the base64 alphabet, or bad padding, fails the whole decode rather
    // than being skipped. A character that Latin-1 cannot hold becomes '?' and fails too.
    const auto result = QByteArray::fromBase64Encoding(text.toLatin1(),
                                                       QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    *out = *result;
    return true;
}

QString shown(QStringView text)
{
    return text.size() > 40 ? text.left(40).toString() + QLatin1String("...") : text.toString();
}

} // namespace

QString decodeArgumentText(QIODevice *peer, QStringView field)
{
    if (field.isEmpty()) // mostly the subject: nothing to decode
        return QString::fromUtf8(QByteArray());
    QByteArray bytes;
    if (!decodeStrict(field, &bytes))
        throw LocalException(peer, QStringLiteral("invalid base64 text [%1].").arg(shown(field)));
    return QString::fromUtf8(bytes);
}

QByteArray decodeAttachmentData(QIODevice *peer, QStringView line)
{
    QByteArray bytes;
    if (!decodeStrict(line, &bytes))
        throw LocalException(peer,
                             QStringLiteral("invalid attachment data [%1].").arg(shown(line)));
    return bytes;
}

QString attachmentPartName(const QString &raw)
{
    // raw holds one byte per character, so toLatin1 gets the original bytes back to be read as
    // UTF-8.
    const QByteArray bytes = raw.toLatin1();
    QString name = QString::fromUtf8(bytes);
    // Not UTF-8 after all: keep the bytes as Latin-1.
    if (name.contains(QChar::ReplacementCharacter))
        name = raw;
    QString clean;
    for (const QChar c : std::as_const(name))
        if (c.category() != QChar::Other_Control && c != QChar::Null)
            clean += c;
    clean = sanitizeFileName(clean);
    // A name of dots alone (".", "..") would name a folder, not a file.
    bool onlyDots = true;
    for (const QChar c : std::as_const(clean))
        onlyDots = onlyDots && c == QLatin1Char('.');
    if (clean.isEmpty() || onlyDots)
        return QStringLiteral("Unknown2");
    // Example: a 300-character ASCII name ending ".jpg" is cut to 124 units (128 less "jpg" and
    // its dot), then ".jpg" is put back, giving 128. The suffix is itself held to 16 units and 64
    // bytes so that it cannot use up the room.
    if (clean.size() > kMaxNameLength || clean.toUtf8().size() > kMaxNameBytes) {
        const QString suffix = cutToLimits(QFileInfo(clean).suffix(), 16, 64);
        const qsizetype dot = suffix.isEmpty() ? 0 : 1;
        clean = cutToLimits(clean, kMaxNameLength - suffix.size() - dot,
                            kMaxNameBytes - suffix.toUtf8().size() - dot)
                        .trimmed()
                + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
    }
    return clean;
}

QString uniqueAttachmentName(const QString &name, QSet<QString> *used)
{
    QString candidate = name;
    // completeSuffix starts at the first dot, so a second "a.tar.gz" becomes "a-2.tar.gz". The
    // match ignores case, so "Photo.JPG" after "photo.jpg" becomes "Photo-2.JPG".
    const QString suffix = QFileInfo(name).completeSuffix();
    const QString base = suffix.isEmpty() ? name : name.left(name.size() - suffix.size() - 1);
    for (int n = 2; used->contains(candidate.toLower()); ++n)
        candidate = base + QLatin1Char('-') + QString::number(n)
                + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
    used->insert(candidate.toLower());
    return candidate;
}

QString phoneListingHash(const QString &address, qint32 date, bool fromMe, const QString &text)
{
    // The handle lives on the stack only for this call; m sets only what the listing gives.
    _MsgHandle handle;
    handle.id = address;
    _MsgMessage m;
    m.handle = &handle;
    m.date = date;
    m.is_from_me = fromMe ? 1 : 0;
    m.text = text;
    return logicHash(m);
}

QString phoneStoredText(const QString &text)
{
    if (!text.contains(QLatin1Char('\r')))
        return text;
    QString stored = text;
    // CR LF is replaced first so that it becomes one LF, not two: "a\r\nb\rc" gives "a\nb\nc".
    stored.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    stored.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return stored;
}

QString protocolLineField(const QString &text, bool commaEnds)
{
    QString clean;
    clean.reserve(text.size());
    for (const QChar c : text) {
        // Other_Control covers CR, LF and tab. A comma is dropped only when another field follows
        // on the line.
        if (c.category() == QChar::Other_Control || (commaEnds && c == QLatin1Char(',')))
            continue;
        clean += c;
    }
    return clean;
}

void ensureParentHashTable(Sqlite3DB &db)
{
    if (!db.queryThrow(Sqlite3Sql("select 1 from sqlite_master where name='parent_hash' and "
                                  "type='table'"))
                 .moveNext()) {
        db.executeThrow(Sqlite3Sql("CREATE TABLE parent_hash(child TEXT, parent TEXT, "
                                   "phone_id TEXT, phone_line TEXT, files_missing INTEGER)"));
        createParentHashIndexes(db);
        return;
    }
    // A cache made before a column existed gets it here, with null in every existing row.
    const auto columns = db.tbInfo(QStringLiteral("parent_hash"));
    if (!columns.contains(QLatin1String("phone_id")))
        db.executeThrow(Sqlite3Sql("ALTER TABLE parent_hash ADD COLUMN phone_id TEXT"));
    if (!columns.contains(QLatin1String("phone_line")))
        db.executeThrow(Sqlite3Sql("ALTER TABLE parent_hash ADD COLUMN phone_line TEXT"));
    if (!columns.contains(QLatin1String("files_missing")))
        db.executeThrow(Sqlite3Sql("ALTER TABLE parent_hash ADD COLUMN files_missing INTEGER"));
    // A run that had dropped them may have ended without building them.
    createParentHashIndexes(db);
}

void createParentHashIndexes(Sqlite3DB &db)
{
    // IF NOT EXISTS lets this run on every open, whether or not a run dropped the indexes.
    db.executeThrow(
            Sqlite3Sql("CREATE INDEX IF NOT EXISTS idx_parent_hash_child on parent_hash(child)"));
    db.executeThrow(
            Sqlite3Sql("CREATE INDEX IF NOT EXISTS idx_parent_hash_parent on parent_hash(parent)"));
}

void dropParentHashIndexes(Sqlite3DB &db)
{
    db.executeThrow(Sqlite3Sql("drop index if exists idx_parent_hash_child"));
    db.executeThrow(Sqlite3Sql("drop index if exists idx_parent_hash_parent"));
}
