/*
 * For each deleted message a phone history kept, finds what the database file, with any
 * write-ahead log folded in, still holds of its record. scannedPages walks the freelist and the
 * message table's b-tree to find the pages the scans read, traceRecord looks for copies of a
 * record and whether one lies whole on those pages, and pageRegion names where on its page a copy
 * lies. measureRecovery then runs the real scans on the store, reads the salvaged rows back as
 * IOS6MessageDb shows them, matches each against the history by guid or else by text, and counts
 * right, wrong, made-up, live and repeated rows in a RecoveryTally. Whole records on scanned pages
 * that were not salvaged right are counted and noted with their trace.
 */
#include "tests/support/recoverymeasure.h"

#include "recovery/messagescans.h"
#include "store/ios6messagedb.h"
#include "store/messagerecycledb.h"
#include "tests/support/phonehistory.h"
#include "tests/support/rawsqlite.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include <sqlite3.h>

namespace {

// Every offset and page number below assumes pages of this size; the file header's page size is
// not read.
constexpr int kPageSize = 4096;

// A file that cannot be opened gives an empty array.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The file format's varint at p (bytes read, 0 when it runs past end).
int sqliteReadVarint(const uchar *p, const uchar *end, quint64 &value)
{
    // Each of the first eight bytes adds seven bits, its high bit saying more follows; a ninth
    // adds all eight. For example 0x81 0x00 gives 1, then (1 << 7) | 0 = 128, in 2 bytes.
    value = 0;
    for (int i = 0; i < 9; ++i) {
        if (p + i >= end)
            return 0;
        if (i == 8) {
            value = (value << 8) | p[i];
            return 9;
        }
        value = (value << 7) | (p[i] & 0x7f);
        if (!(p[i] & 0x80))
            return i + 1;
    }
    return 0;
}

// The b-tree type byte of the page holding offset; on page 1 it follows the 100-byte file header.
// The callers treat 2 and 10 as index pages, 5 as an interior table page and 13 as a table leaf.
int pageType(const QByteArray &file, qsizetype offset)
{
    const qsizetype page = offset / kPageSize;
    return uchar(file[page * kPageSize + (page == 0 ? 100 : 0)]);
}

// A correspondent as the store shows it: numbers by their digits,
// addresses in lower case.
QString canonical(const QString &id)
{
    // For example "+33 6-12" keeps only "33612", so two spellings of one number compare equal.
    if (id.contains(QLatin1Char('@')))
        return id.toLower();
    QString digits;
    for (QChar c : id)
        if (c.isDigit())
            digits += c;
    return digits;
}

// The fields of a salvaged row that are held against the history.
struct Shown
{
    QString guid, text, correspondent;
    qint64 date = 0;
    bool fromMe = false;
};

QList<Shown> salvagedAsShown(const QString &store)
{
    // The live chats and the recycled ones go into one set, so the salvaged messages come back
    // together with the live ones.
    IOS6MessageDb reader(QDir(store), "310", false);
    MsgDataSet set;
    set.reset();
    reader.chats(set);
    reader.loadRecycledChats(set);
    QList<Shown> out;
    for (const _MsgMessage *m : std::as_const(set.data()->messages)) {
        // Only rows with a negative ROWID are kept as salvaged.
        if (m->ROWID >= 0)
            continue;
        Shown s;
        s.guid = m->guid;
        s.text = m->text;
        s.date = m->date;
        s.fromMe = m->is_from_me != 0;
        // A message in the conversation of unknown correspondents keeps an empty correspondent,
        // which the comparison never counts as wrong.
        if (m->chat && !isUnknownRecoveredChat(m->chat->ROWID))
            s.correspondent = m->chat->chat_identifier;
        out << s;
    }
    return out;
}

} // namespace

QByteArray databaseBytes(const QString &path)
{
    // QFile::size gives 0 for a missing log as for an empty one; either way the main file alone is
    // what a reader sees.
    if (QFile(path + "-wal").size() == 0)
        return readAll(path);
    // The checkpoint runs on copies in a temporary folder so the history's own files stay as they
    // were; a failed copy gives an empty array.
    QTemporaryDir dir;
    const QString copy = dir.filePath("sms.db");
    if (!QFile::copy(path, copy) || !QFile::copy(path + "-wal", copy + "-wal"))
        return {};
    {
        // Scoped so the connection is closed before the copy is read; TRUNCATE folds the whole log
        // into the file and empties the log.
        RawSqlite db(copy);
        db.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    }
    return readAll(copy);
}

ScannedPages scannedPages(const QByteArray &file, int tableRootPage)
{
    ScannedPages out;
    const uchar *b = reinterpret_cast<const uchar *>(file.constData());
    auto be16 = [&](qint64 at) { return (b[at] << 8) | b[at + 1]; };
    auto be32 = [&](qint64 at) {
        return qint64((quint32(b[at]) << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]);
    };
    const qint64 pages = file.size() / kPageSize;
    if (pages < 1)
        return out;
    // Offset 32 of the file header names the first freelist trunk; each trunk names the next at
    // its offset 0, its leaf count at 4 and the leaf pages from 8. The walk stops after as many
    // trunks as the file has pages, so a cycle ends.
    qint64 trunk = be32(32);
    for (qint64 walked = 0; trunk >= 1 && trunk <= pages && walked < pages; ++walked) {
        const qint64 at = (trunk - 1) * kPageSize;
        out.freelist << trunk;
        // The count is capped at what one page can hold: (4096 - 8) / 4 = 1022 leaf numbers.
        const qint64 leaves = qMin<qint64>(be32(at + 4), (kPageSize - 8) / 4);
        for (qint64 i = 0; i < leaves; ++i)
            out.freelist << be32(at + 8 + 4 * i);
        trunk = be32(at);
    }
    // A depth-first walk from the root; seen stops a page from being walked twice and so ends any
    // cycle.
    QList<qint64> todo {tableRootPage};
    QSet<qint64> seen;
    while (!todo.isEmpty() && seen.size() < pages) {
        const qint64 page = todo.takeLast();
        if (page < 1 || page > pages || seen.contains(page))
            continue;
        seen << page;
        const qint64 start = (page - 1) * kPageSize;
        const qint64 header = start + (page == 1 ? 100 : 0);
        // Only table pages are followed: 13 a leaf, kept, and 5 an interior page, whose children
        // are queued; any other type ends that branch.
        if (b[header] == 13) {
            out.tableLeaves << page;
        } else if (b[header] == 5) {
            // An interior page counts its cells at header offset 3 and lists their offsets from
            // header offset 12; each cell begins with its 4-byte left child. Offsets running past
            // the page are skipped.
            for (int i = 0, n = be16(header + 3); i < n && header + 12 + 2 * i < start + kPageSize;
                 ++i) {
                const qint64 cell = start + be16(header + 12 + 2 * i);
                if (cell + 4 <= start + kPageSize)
                    todo << be32(cell);
            }
            // The right-most child, at header offset 8, belongs to no cell.
            todo << be32(header + 8);
        }
    }
    return out;
}

RecordTrace traceRecord(const QByteArray &file, const QByteArray &record,
                        const ScannedPages &scanned)
{
    RecordTrace out;
    // The part of the record its cell keeps; anything past it lies on overflow pages.
    const qint64 local = localPayloadSize(record.size(), kPageSize);
    // The copies of the record's head on the pages the scans read; the
    // first that does not run on as the record is looked at.
    const QByteArray head = record.mid(1, 64);
    const uchar *begin = reinterpret_cast<const uchar *>(file.constData());
    const uchar *end = begin + file.size();
    // Every copy of the head is tried in file order; copies on unscanned pages and on index pages
    // do not count.
    for (qsizetype at = file.indexOf(head); at >= 0; at = file.indexOf(head, at + 1)) {
        const int type = pageType(file, at);
        if (!scanned.contains(at / kPageSize + 1) || type == 2 || type == 10)
            continue;
        // same counts record bytes matched from the second on: file[at + same - 1] lines up with
        // record[same], up to local.
        qint64 same = 1;
        while (same < local && at + same - 1 < file.size() && file[at + same - 1] == record[same])
            ++same;
        // headAt is the first copy found, unless a cut copy turns up, which replaces it.
        if (!out.head)
            out.headAt = at;
        out.head = true;
        // This copy runs through the whole kept part, so it is not cut; the search goes on.
        if (same == local)
            continue;
        out.headAt = at;
        out.cutAt = same;
        // The cell may begin a byte or two before: its first bytes can
        // equal the record's by chance.
        for (qint64 back = 0; back <= 3 && !out.cutByRowid; ++back) {
            const uchar *p = begin + at + same - 1 - back;
            quint64 payload = 0, rowid = 0;
            const int n = sqliteReadVarint(p, end, payload);
            const int m = n ? sqliteReadVarint(p + n, end, rowid) : 0;
            if (n && m && payload >= 40 && payload < 20000)
                out.cutByRowid = qint64(rowid);
        }
        break;
    }
    // Without the first byte, which a freeblock header may have overwritten.
    const QByteArray kept = record.mid(1, local - 1);
    int place = 0;
    // A copy on a scanned page sets place 1 and ends the search; a copy elsewhere sets place 2 and
    // is kept until one on a scanned page turns up, later unscanned copies being skipped.
    for (qsizetype at = file.indexOf(kept); at >= 0 && place != 1;
         at = file.indexOf(kept, at + 1)) {
        const int type = pageType(file, at);
        const bool read = scanned.contains(at / kPageSize + 1) && type != 2 && type != 10;
        if (place == 2 && !read)
            continue;
        place = read ? 1 : 2;
        out.wholeAt = at;
        // For a record that spills, the 4 bytes right after the kept part hold the first overflow
        // page's number; pageTypeNow is the first byte of that page as the file holds it now.
        if (local < record.size() && at + kept.size() + 4 <= file.size()) {
            const uchar *link = reinterpret_cast<const uchar *>(file.constData()) + at + kept.size();
            out.firstOverflow = qint32((quint32(link[0]) << 24) | (link[1] << 16) | (link[2] << 8)
                                       | link[3]);
            const qint64 page = qint64(out.firstOverflow) - 1;
            out.pageTypeNow = page >= 0 && (page + 1) * kPageSize <= file.size()
                    ? int(uchar(file[page * kPageSize]))
                    : -1;
        }
    }
    if (!place)
        return out;
    // Each overflow piece of 4096 - 4 = 4092 bytes, the last shorter, must start right after the
    // 4-byte link of some page from the second on; neither the chain's order nor the page that
    // firstOverflow names is checked.
    for (qint64 from = local; from < record.size(); from += kPageSize - 4) {
        const QByteArray piece = record.mid(from, kPageSize - 4);
        bool found = false;
        for (qsizetype page = 1; !found && (page + 1) * kPageSize <= file.size(); ++page)
            found = memcmp(file.constData() + page * kPageSize + 4, piece.constData(),
                           size_t(piece.size()))
                    == 0;
        // One piece missing leaves whole at 0, though wholeAt stays set.
        if (!found)
            return out;
    }
    out.whole = place;
    out.region = pageRegion(file, out.wholeAt, scanned);
    return out;
}

QString pageRegion(const QByteArray &file, qint64 offset, const ScannedPages &scanned)
{
    const uchar *b = reinterpret_cast<const uchar *>(file.constData());
    auto be16 = [&](qint64 at) { return (b[at] << 8) | b[at + 1]; };
    const qint64 page = offset / kPageSize + 1;
    // Negative offsets and offsets past the last full page are "other".
    if (offset < 0 || page > file.size() / kPageSize)
        return QStringLiteral("other");
    if (scanned.freelist.contains(page))
        return QStringLiteral("freelist page");
    const qint64 start = (page - 1) * kPageSize;
    const qint64 header = start + (page == 1 ? 100 : 0);
    const int type = b[header];
    if (type == 5)
        return QStringLiteral("interior table");
    if (type == 2 || type == 10)
        return QStringLiteral("index");
    if (type != 13)
        return QStringLiteral("other");
    if (!scanned.tableLeaves.contains(page))
        return QStringLiteral("another table's leaf");
    const qint64 within = offset - start;
    // Bytes before the cell content area, whose start is at header offset 5, are reported as
    // unallocated; 0 there stands for 65536 in the file format.
    int content = be16(header + 5);
    if (content == 0)
        content = 65536;
    if (within < content)
        return QStringLiteral("unallocated");
    // Each freeblock begins with the offset of the next and then its own size; the walk stops
    // after 1024 blocks, so a cycle ends.
    for (int fb = be16(header + 1), walked = 0; fb > 0 && fb + 4 <= kPageSize && walked < 1024;
         fb = be16(start + fb), ++walked)
        if (within >= fb && within < fb + be16(start + fb + 2))
            return QStringLiteral("freeblock");
    return QStringLiteral("cell");
}

RecoveryTally &RecoveryTally::operator+=(const RecoveryTally &o)
{
    static constexpr int RecoveryTally::*figures[] = {
            &RecoveryTally::histories,   &RecoveryTally::deleted,
            &RecoveryTally::textInFile,  &RecoveryTally::whole,
            &RecoveryTally::wholeElsewhere, &RecoveryTally::longDeleted,
            &RecoveryTally::longWhole,   &RecoveryTally::longRight,
            &RecoveryTally::salvaged,    &RecoveryTally::right,
            &RecoveryTally::rightWithoutCorrespondent,
            &RecoveryTally::wrong,       &RecoveryTally::wrongText,
            &RecoveryTally::wrongDate,   &RecoveryTally::wrongCorrespondent,
            &RecoveryTally::wrongDirection, &RecoveryTally::wrongGuid,
            &RecoveryTally::madeUp,      &RecoveryTally::live,
            &RecoveryTally::twice,       &RecoveryTally::missedWhole,
            &RecoveryTally::historiesWrong};
    // The list names every int figure: a figure added to the struct and not here changes its size
    // and fails this check at compile time (22 figures now).
    static_assert(sizeof(figures) / sizeof(figures[0]) * sizeof(int) == sizeof(RecoveryTally));
    for (int RecoveryTally::*f : figures)
        this->*f += o.*f;
    return *this;
}

QString RecoveryTally::summary() const
{
    // %22 sits in the middle, yet each arg fills the lowest placeholder left, so the calls follow
    // %1 to %22 in order and the last fills %22.
    return QString("histories %1 (with a wrong or made-up row: %2)\n"
                   "deleted messages %3: text in file %4, whole %5 (only on pages the scans do not read %6)\n"
                   "long deleted messages %7: whole %8, salvaged right %9\n"
                   "salvaged %10: right %11 (%22 of them in the conversation of unknown "
                   "correspondents), wrong %12 (text %13, date %14, correspondent %15, "
                   "direction %16, guid %17), made up %18, live %19, twice %20\n"
                   "whole records missed on the pages the scans read: %21")
            .arg(histories)
            .arg(historiesWrong)
            .arg(deleted)
            .arg(textInFile)
            .arg(whole)
            .arg(wholeElsewhere)
            .arg(longDeleted)
            .arg(longWhole)
            .arg(longRight)
            .arg(salvaged)
            .arg(right)
            .arg(wrong)
            .arg(wrongText)
            .arg(wrongDate)
            .arg(wrongCorrespondent)
            .arg(wrongDirection)
            .arg(wrongGuid)
            .arg(madeUp)
            .arg(live)
            .arg(twice)
            .arg(missedWhole)
            .arg(rightWithoutCorrespondent);
}

RecoveryTally measureRecovery(const PhoneHistory &history, QStringList *notes)
{
    RecoveryTally t;
    t.histories = 1;
    const QString tag = QString("seed %1: ").arg(history.seed);
    auto note = [&](const QString &line) {
        if (notes)
            *notes << tag + line;
    };

    // What the file still holds of each deleted message.
    const QByteArray file = databaseBytes(history.smsDbPath);
    const ScannedPages scanned = scannedPages(file, history.messageRootPage);
    // With duplicate guids the last written wins; byText keeps every position of a text, in the
    // order written.
    QHash<QString, int> byGuid; // guid -> position in history.messages
    QHash<QString, QList<int>> byText;
    QHash<int, int> placeOf;
    for (int i = 0; i < history.messages.size(); ++i) {
        const PhoneHistoryMessage &m = history.messages[i];
        byGuid.insert(m.guid, i);
        byText[m.text] << i;
        if (!m.deleted)
            continue;
        ++t.deleted;
        const QByteArray text = m.text.toUtf8();
        if (file.contains(text.left(256)))
            ++t.textInFile;
        // Whole in any version SQLite wrote (one from before a mark shows
        // the same fields); best on a page the scans read.
        int place = 0;
        // The versions are tried newest first; a whole copy on a scanned page ends the search, and
        // one only elsewhere is kept while nothing better is found.
        for (qsizetype v = m.versions.size() - 1; v >= 0 && place != 1; --v) {
            const int w = traceRecord(file, m.versions[v], scanned).whole;
            if (w == 1 || (w == 2 && place == 0))
                place = w;
        }
        placeOf.insert(i, place);
        // The record spills when its cell cannot keep all of it.
        const bool spills = localPayloadSize(m.record.size(), kPageSize) < m.record.size();
        if (spills)
            ++t.longDeleted;
        if (place) {
            ++t.whole;
            t.wholeElsewhere += place == 2;
            t.longWhole += spills;
        }
    }

    // The scans, as the recovery command runs them.
    {
        // Scoped so the scans' database is closed before the salvaged rows are read back.
        IOS6MessageDb db(QDir(history.storeFolder), "310", false);
        MsgDataSet set;
        set.reset();
        db.chats(set);
        scanDeletedHandles(db);
        scanDeletedMessages(db, set.data()->chats.values());
    }

    QHash<int, bool> rightOnes;
    for (const Shown &s : salvagedAsShown(history.storeFolder)) {
        ++t.salvaged;
        int at = byGuid.value(s.guid, -1);
        bool guidWrong = false;
        if (at < 0) {
            // Matched by its text: the deleted message of that text nearest
            // in date.
            const QList<int> same = byText.value(s.text);
            // A deleted candidate beats a live one; between two alike, the one nearer in date
            // wins, a tie keeping the first written. For a row dated 1000 and deleted messages
            // dated 900 and 1200, 900 is taken (100 < 200).
            for (int i : same) {
                const PhoneHistoryMessage &candidate = history.messages[i];
                if (at < 0
                    || (candidate.deleted != history.messages[at].deleted
                                ? candidate.deleted
                                : qAbs(candidate.date - s.date)
                                        < qAbs(history.messages[at].date - s.date)))
                    at = i;
            }
            // The guid counts as wrong only when the match came from the text.
            guidWrong = at >= 0;
        }
        if (at < 0) {
            ++t.madeUp;
            note(QString("made up: %1 %2 \"%3\"").arg(s.guid).arg(s.date).arg(s.text.left(60)));
            continue;
        }
        const PhoneHistoryMessage &m = history.messages[at];
        if (!m.deleted) {
            ++t.live;
            note(QString("live row salvaged: %1 \"%2\"").arg(m.guid, m.text.left(60)));
            continue;
        }
        // rightOnes holds every message already matched, right or wrong, so any second showing
        // counts as twice.
        if (rightOnes.contains(at)) {
            ++t.twice;
            note(QString("salvaged twice: %1").arg(m.guid));
            continue;
        }
        const bool textWrong = s.text != m.text;
        const bool dateWrong = s.date != m.date;
        // An empty correspondent is never wrong; others are compared in canonical form.
        const bool whoWrong
                = !s.correspondent.isEmpty() && canonical(s.correspondent) != canonical(m.correspondent);
        const bool directionWrong = s.fromMe != m.fromMe;
        rightOnes.insert(at, !(textWrong || dateWrong || whoWrong || directionWrong || guidWrong));
        if (rightOnes.value(at)) {
            ++t.right;
            t.rightWithoutCorrespondent += s.correspondent.isEmpty();
            t.longRight += localPayloadSize(m.record.size(), kPageSize) < m.record.size();
            continue;
        }
        ++t.wrong;
        t.wrongText += textWrong;
        t.wrongDate += dateWrong;
        t.wrongCorrespondent += whoWrong;
        t.wrongDirection += directionWrong;
        t.wrongGuid += guidWrong;
        QStringList fields;
        if (textWrong)
            fields << QString("text of %1 characters, not %2").arg(s.text.size()).arg(m.text.size());
        if (dateWrong)
            fields << QString("date %1, not %2").arg(s.date).arg(m.date);
        if (whoWrong)
            fields << QString("correspondent %1, not %2").arg(s.correspondent, m.correspondent);
        if (directionWrong)
            fields << QStringLiteral("direction");
        if (guidWrong)
            fields << QString("guid %1, not %2").arg(s.guid, m.guid);
        note(QString("wrong: row %1 %2: %3").arg(m.rowid).arg(m.guid, fields.join("; ")));
    }
    for (auto it = placeOf.cbegin(); it != placeOf.cend(); ++it) {
        // Missed: whole on a scanned page, yet never salvaged or salvaged wrong.
        if (it.value() != 1 || rightOnes.value(it.key()))
            continue;
        ++t.missedWhole;
        const PhoneHistoryMessage &m = history.messages[it.key()];
        RecordTrace trace;
        // Traced again, newest version first, for the copy on a scanned page to name in the note.
        for (qsizetype v = m.versions.size() - 1; v >= 0 && trace.whole != 1; --v)
            trace = traceRecord(file, m.versions[v], scanned);
        note(QString("whole record missed: row %1 %2 (%3 bytes, page %4 at %5, %6)")
                     .arg(m.rowid)
                     .arg(m.guid)
                     .arg(m.record.size())
                     .arg(trace.wholeAt / kPageSize + 1)
                     .arg(trace.wholeAt % kPageSize)
                     .arg(trace.region));
    }
    // 0 or 1 per history, so tallies summed with += count the histories that went wrong.
    t.historiesWrong = t.wrong + t.madeUp > 0 ? 1 : 0;
    return t;
}
