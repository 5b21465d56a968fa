// Record decoding and carving of deleted records for Sqlite3File.

#include "recovery/sqlite3file.h"

#include <QByteArrayView>
#include <QVarLengthArray>
#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace {

// The format allows at most 32767 columns in a table, so no genuine record
// has more serial types; a header that claims more is damaged.
constexpr int kMaxColumns = 32767;

// Content bytes of a serial type.
qint64 contentSize(qint64 t)
{
    static const int fixed[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
    if (t < 0)
        return 0;
    if (t < 12)
        return fixed[t];
    return (t - 12) / 2;
}

// Signed big-endian integer of n bytes (1 to 8).
qint64 signedBE(const uchar *p, int n)
{
    quint64 v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    const int unused = 64 - 8 * n;
    return unused ? qint64(v << unused) >> unused : qint64(v);
}

// Decodes one value per serial type from body[0, len), appending them. A
// fixed-width value that does not lie wholly inside reads as 0 and still
// takes its full size; a text or blob is cut to the bytes that are there.
// Returns the position in values of the first value not wholly inside, -1
// when there is none.
qsizetype decodeValues(const qint64 *types, qsizetype count, const uchar *body, qint64 len,
                       QList<QVariant> &values)
{
    qint64 pos = 0;
    qsizetype firstCut = -1;
    for (qsizetype i = 0; i < count; ++i) {
        const qint64 t = types[i];
        const qint64 size = contentSize(t);
        const qint64 left = pos < len ? len - pos : 0;
        if (firstCut < 0 && left < size)
            firstCut = values.size();
        const uchar *p = body + (pos < len ? pos : len);
        if (t < 0 || t == 0 || t == 10 || t == 11) {
            values.append(QVariant());
        } else if (t == 8 || t == 9) {
            values.append(QVariant(int(t - 8)));
        } else if (t <= 7) {
            const bool there = left >= size;
            if (t == 7) {
                double d = 0;
                if (there) {
                    const quint64 bits = quint64(signedBE(p, 8));
                    std::memcpy(&d, &bits, sizeof d);
                }
                values.append(QVariant(d));
            } else {
                const qint64 v = there ? signedBE(p, int(size)) : 0;
                if (t <= 4)
                    values.append(QVariant(int(v)));
                else
                    values.append(QVariant::fromValue<qint64>(v));
            }
            pos += size;
            continue;
        } else {
            const qint64 take = qMin(size, left);
            const char *c = reinterpret_cast<const char *>(p);
            if (t % 2 == 0) {
                values.append(QVariant(QByteArray(c, qsizetype(take))));
            } else {
                const void *zero = std::memchr(c, 0, size_t(take));
                const qint64 n = zero ? static_cast<const char *>(zero) - c : take;
                values.append(QVariant(QString::fromUtf8(c, qsizetype(n))));
            }
            pos += take;
            continue;
        }
    }
    return firstCut;
}

// The position in values (first: that of types[0]) of the first value that
// takes a byte at or past offset from of the body, as decodeValues counts
// a value cut; -1 when none does.
qsizetype firstFieldFrom(const qint64 *types, qsizetype count, qint64 from, qsizetype first)
{
    qint64 pos = 0;
    for (qsizetype i = 0; i < count; ++i) {
        const qint64 size = contentSize(types[i]);
        if (size > 0 && pos + size > from)
            return first + i;
        pos += size;
    }
    return -1;
}

// The position in values (first: that of types[0]) of a text that takes
// the byte at offset join of the body (where the bytes of an overflow page
// begin) and whose bytes there are not UTF-8; -1 when there is none. The
// text of a record runs on from its cell onto its overflow page as one
// string: a page that another record's chain wrote since holds that
// record's bytes, which often begin inside a character.
qsizetype textBrokenAt(const qint64 *types, qsizetype count, const uchar *body, qint64 len,
                       qint64 join, qsizetype first)
{
    qint64 pos = 0;
    for (qsizetype i = 0; i < count && pos <= join; ++i) {
        const qint64 t = types[i];
        const qint64 size = contentSize(t);
        if (pos + size > join) {
            if (t < 13 || t % 2 == 0 || join >= len)
                return -1;
            const qint64 e = qMin(pos + size, len);
            const bool whole = QByteArrayView(body + pos, e - pos).isValidUtf8();
            return whole ? -1 : first + i;
        }
        pos += size;
    }
    return -1;
}

// The earlier of two field positions, -1 standing for none.
qsizetype earlierCut(qsizetype a, qsizetype b)
{
    return a < 0 ? b : b < 0 ? a : qMin(a, b);
}

// Which record an overflow chain is read for: its body's bytes before the
// chain and the chain's first page. Copies of one record (a cell a page
// balance copied, its old copy left in free space) give the same key;
// another record through the same pages gives another.
qint64 overflowKey(const uchar *localBody, qint64 length, qint32 firstPage)
{
    const qint64 key = qint64(
            qHashBits(localBody, size_t(qMax<qint64>(length, 0)), size_t(quint32(firstPage))));
    return key == -1 ? -2 : key;
}

} // namespace

// ---------------------------------------------------------------- rowData

Sqlite3FileRow Sqlite3File::rowData(const Sqlite3FileCell &cell, Overflow overflow) const
{
    Sqlite3FileRow row;
    row.rowid = cell.rowid;
    std::vector<std::pair<qint32, qint64>> read;
    QByteArray payload;
    if (overflow == Overflow::FreePagesOnly && cell.payloadSize > 0 && m_begin) {
        payload = boundedBytes(cell.localSize, cell.payload, cell.pageEnd ? cell.pageEnd : m_end);
        appendOverflow(payload, cell.payloadSize - qMax<qint64>(cell.localSize, 0),
                       cell.firstOverflow, overflow, &read);
    } else {
        payload = cellPayload(cell, overflow);
    }
    if (payload.isEmpty())
        return row;
    const uchar *start = reinterpret_cast<const uchar *>(payload.constData());
    const uchar *end = start + payload.size();

    qint64 headerLength = 0;
    const int n = readVarint(headerLength, start, end);
    if (!n) {
        qWarning("Sqlite3File::rowData, read header length failed.");
        return row;
    }
    std::vector<qint64> types;
    const uchar *p = start + n;
    while (p - start < headerLength) {
        qint64 t = 0;
        const int k = readVarint(t, p, end);
        if (!k) {
            qWarning("Sqlite3File::rowData, read column type failed.");
            return row;
        }
        if (types.size() >= size_t(kMaxColumns)) {
            qWarning("Sqlite3File::rowData, too many columns.");
            return row;
        }
        types.push_back(t);
        p += k;
    }
    row.values.reserve(qsizetype(types.size()));
    row.firstCut = decodeValues(types.data(), qsizetype(types.size()), p, end - p, row.values);
    if (!read.empty()) {
        const qint64 headerBytes = p - start;
        row.overflowOwner
                = overflowKey(p, qMax<qint64>(cell.localSize - headerBytes, 0), cell.firstOverflow);
        for (size_t i = 0; i < read.size(); ++i) {
            const auto &[page, offset] = read[i];
            const qsizetype broken = textBrokenAt(types.data(), qsizetype(types.size()), p,
                                                  end - p, offset - (p - start), 0);
            const qint64 next = i + 1 < read.size() ? read[i + 1].second : payload.size();
            row.overflow.append({page,
                                 firstFieldFrom(types.data(), qsizetype(types.size()),
                                                offset - (p - start), 0),
                                 broken >= 0, next - offset});
            row.firstCut = earlierCut(row.firstCut, broken);
        }
        claimOverflow(row);
    }
    return row;
}

// ---------------------------------------------------------------- carving

namespace {

// The header length of a record whose serial types take typeBytes bytes:
// the length counts its own varint.
qint64 headerLengthFor(qint64 typeBytes)
{
    qint64 h = typeBytes + 1;
    while (varintLength(h) != h - typeBytes)
        ++h;
    return h;
}

// Whether the bytes right before a candidate are the record's header length
// and the rowid alias's NULL: [header length][0][serial types...].
bool headerAttested(const uchar *rangeStart, const uchar *pos, qint64 headerLength)
{
    const int hl = varintLength(headerLength);
    if (pos - rangeStart < 1 + hl || pos[-1] != 0)
        return false;
    qint64 v = 0;
    return readVarint(v, pos - 1 - hl, pos - 1) == hl && v == headerLength;
}

// The rowid of a carved record, when the cell's start survives in the range:
// [payload size][rowid][header length][0 for the rowid alias] right before
// the candidate at pos, with the payload size and header length the ones the
// match implies. 0 when any of it is missing or does not agree.
qint64 carvedRowid(const uchar *rangeStart, const uchar *pos, qint64 headerLength,
                   qint64 payloadSize)
{
    qint64 before = pos - rangeStart; // bytes of the range before pos
    if (before < 1 || pos[-1] != 0)
        return 0;
    const uchar *aliasType = pos - 1;
    const int hl = varintLength(headerLength);
    before -= 1;
    if (before < hl)
        return 0;
    const uchar *hp = aliasType - hl;
    qint64 v = 0;
    if (readVarint(v, hp, aliasType) != hl || v != headerLength)
        return 0;
    before -= hl;
    const int pl = varintLength(payloadSize);
    for (int r = 1; r <= 9 && r + pl <= before; ++r) {
        const uchar *rp = hp - r;
        qint64 rowid = 0;
        if (readVarint(rowid, rp, hp) != r)
            continue;
        const uchar *pp = rp - pl;
        if (readVarint(v, pp, rp) == pl && v == payloadSize)
            return rowid > 0 ? rowid : 0;
    }
    return 0;
}

} // namespace

Sqlite3ColumnFit::Sqlite3ColumnFit(const _SqliteCol &c)
    : null(!c.notNull && !c.hasDefault && !c.primaryKey)
    , integer(c.isInteger() || c.isNumeric())
    , real(c.isReal() || c.isNumeric())
    , text(c.isText())
    , blob(c.isBlob())
{ }

Sqlite3CarveColumns::Sqlite3CarveColumns(const QList<_SqliteCol> &columns, int minimumCount)
    : m_count(int(columns.size()))
    , m_minimumCount(minimumCount <= 0 || minimumCount > int(columns.size())
                             ? int(columns.size())
                             : qMax(2, minimumCount))
{
    if (columns.size() < 2)
        return;
    m_fits.reserve(size_t(columns.size() - 1));
    for (qsizetype i = 1; i < columns.size(); ++i)
        m_fits.emplace_back(columns[i]);
}

QList<Sqlite3FileRow> Sqlite3File::carveRecords(const QList<_SqliteCol> &columns, int prefix,
                                                int usable, const uchar *start, const uchar *end,
                                                const Sqlite3RowFilter &filter) const
{
    return carveRecords(Sqlite3CarveColumns(columns), prefix, usable, start, end, filter);
}

QList<Sqlite3FileRow> Sqlite3File::carveRecords(const Sqlite3CarveColumns &columns, int prefix,
                                                int usable, const uchar *start, const uchar *end,
                                                const Sqlite3RowFilter &filter) const
{
    return carveRange(columns, prefix, usable, start, end, filter, {});
}

QList<Sqlite3FileRow> Sqlite3File::carveRange(const Sqlite3CarveColumns &columns, int prefix,
                                              int usable, const uchar *start, const uchar *end,
                                              const Sqlite3RowFilter &filter,
                                              const std::vector<const uchar *> &cellStarts) const
{
    // The first cell the page itself says begins after p and before
    // cellEnd; null when none.
    auto pageCellStart = [&](const uchar *p, const uchar *cellEnd) -> const uchar * {
        const auto it = std::upper_bound(cellStarts.begin(), cellStarts.end(), p,
                                         std::less<const uchar *>());
        return it != cellStarts.end() && std::less<const uchar *>()(*it, cellEnd) ? *it : nullptr;
    };
    QList<Sqlite3FileRow> rows;
    if (columns.count() < 2) {
        qWarning("tbCols size < 2.");
        return rows;
    }
    if (!m_begin || !start || !end)
        return rows;
    // Only bytes of the mapping are carved.
    const std::less<const uchar *> below;
    if (below(start, m_begin))
        start = m_begin;
    if (below(m_end, end))
        end = m_end;
    if (!below(start, end))
        return rows;
    prefix = qMax(prefix, 0);
    // The payload arithmetic needs a usable size the format allows.
    usable = qBound(480, usable, 65536);
    const qint64 x = usable - 35;
    const qint64 m = (qint64(usable) - 12) * 32 / 255 - 23;

    const std::vector<Sqlite3ColumnFit> &fit = columns.fits();
    const qsizetype typeCount = qsizetype(fit.size());
    // Records older than columns added later stop after fewer serial types.
    const qsizetype minTypes = qsizetype(columns.minimumCount()) - 1;
    // Scratch of a column each, on the stack for any usual table: a page's
    // free space is carved a range (a freeblock) at a time.
    using Types = QVarLengthArray<qint64, 64>;
    using Ends = QVarLengthArray<const uchar *, 64>;
    Types types(qsizetype(fit.size()));
    Ends typeEnds(qsizetype(fit.size()));
    QVarLengthArray<qsizetype, 64> counts;
    std::vector<std::pair<qint32, qint64>> overflowRead; // pages a chain was read through
    counts.reserve(fit.size());

    // Serial types from p that fit the columns, one a column up to the first
    // misfit: their values and ends go to ts and ends; returns their count.
    auto matchTypes = [&](const uchar *p, Types &ts, Ends &ends) {
        qsizetype n = 0;
        for (; n < typeCount; ++n) {
            qint64 t = 0;
            // Most serial types are one byte: read here, the others (and
            // the end of the range) by readVarint.
            int taken = 1;
            if (p < end && *p < 0x80)
                t = *p;
            else
                taken = readVarint(t, p, end);
            if (!fit[size_t(n)].accepts(t))
                break;
            p += taken;
            ts[size_t(n)] = t;
            ends[size_t(n)] = p;
        }
        return n;
    };
    // Whether the 4 bytes at s can be a freeblock's link and size on the
    // page that holds them: the link 0 or a later offset of the page, the
    // size at least 4 and within the page.
    auto freeblockHeaderAt = [&](const uchar *s) {
        if (s < m_begin || m_end - s < 4)
            return false;
        // Most bytes fail on the link alone.
        const int link = int(quint16(readBE16(s)));
        if (link > m_pageSize - 4)
            return false;
        const int size = int(quint16(readBE16(s + 2)));
        if (size < 4)
            return false;
        const qint64 off = (s - m_begin) % m_pageSize;
        return (link == 0 || link > off) && off + size <= m_pageSize;
    };
    // Whether the freeblock header that fits at s ties into the page as it
    // stands: its size is that of the cell it took (cellBytes, -1 when not
    // known), as it is while nothing beside it was freed; or it links to a
    // freeblock or cell the page names, or ends where one begins or at the
    // page's end. A freeblock header that other bytes only look like
    // seldom does.
    auto anchoredFreeblock = [&](const uchar *s, qint64 cellBytes) {
        const qint64 off = (s - m_begin) % m_pageSize;
        const uchar *page = s - off;
        const int link = int(quint16(readBE16(s)));
        const int size = int(quint16(readBE16(s + 2)));
        auto named = [&](qint64 at) {
            return std::binary_search(cellStarts.begin(), cellStarts.end(), page + at,
                                      std::less<const uchar *>());
        };
        return size == cellBytes || (link != 0 && named(link)) || off + size == m_pageSize
                || named(off + size);
    };
    // Bytes of a table leaf cell from the end of its rowid on: the payload
    // it keeps (with the overflow page number when it overflows).
    auto cellTail = [&](qint64 payloadSize) {
        if (payloadSize <= x)
            return payloadSize;
        const qint64 k = m + (payloadSize - m) % (usable - 4);
        return (k <= x ? k : m) + 4;
    };
    // Where the cell of a record whose serial types begin at p began, when
    // the bytes before p still show it: [payload size][rowid][header
    // length][0 for the alias], as written, or with a freeblock's link and
    // size over its first 4 bytes (the cell freed on its own later) and the
    // rest as written. The rowid's length is unknown; a start the bytes
    // attest as written wins, else the earliest a freeblock header fits
    // that ties into the page (anchoredFreeblock), else the earliest a
    // freeblock header fits at all.
    // The payload size is the one given, or (a cell whose header was cut,
    // see laterCellStart) any from minPayload to the file's size. Null when
    // the bytes show no such start. asWritten, when given, tells whether
    // the start's payload size is there as written (not under a freeblock
    // header).
    auto shownCellStartIn = [&](const uchar *p, qint64 headerLength, qint64 minPayload,
                                qint64 maxPayload, bool *asWritten = nullptr) -> const uchar * {
        if (asWritten)
            *asWritten = false;
        const int hl = varintLength(headerLength);
        const uchar *alias = p - 1;
        const uchar *hp = alias - hl;
        const uchar *earliestFreed = nullptr;
        const uchar *earliestAnchored = nullptr;
        for (int pl = varintLength(minPayload); pl <= varintLength(maxPayload); ++pl) {
            for (int r = 9; r >= 1; --r) {
                const uchar *s = hp - r - pl;
                if (s < m_begin)
                    continue;
                const uchar *rp = s + pl;
                // Bytes from cover on are as written; those before it lie
                // under a freeblock header (cover = s) or not (cover = s + 4).
                auto check = [&](const uchar *cover) {
                    if (alias >= cover && *alias != 0)
                        return false;
                    qint64 v = 0;
                    if (hp >= cover && (readVarint(v, hp, alias) != hl || v != headerLength))
                        return false;
                    for (int k = 0; k < r; ++k) {
                        if (rp + k < cover)
                            continue;
                        const bool more = rp[k] & 0x80;
                        if (more != (k < r - 1))
                            return false;
                    }
                    return s < cover
                            || (readVarint(v, s, rp) == pl && v >= minPayload && v <= maxPayload);
                };
                if (check(s)) {
                    if (asWritten)
                        *asWritten = true;
                    return s;
                }
                if (!freeblockHeaderAt(s) || !check(s + 4))
                    continue;
                if (anchoredFreeblock(s, minPayload == maxPayload
                                                ? (hp - s) + cellTail(minPayload)
                                                : -1)) {
                    if (!earliestAnchored || s < earliestAnchored)
                        earliestAnchored = s;
                } else if (!earliestFreed || s < earliestFreed) {
                    earliestFreed = s;
                }
            }
        }
        return earliestAnchored ? earliestAnchored : earliestFreed;
    };
    auto shownCellStart = [&](const uchar *p, qint64 headerLength,
                              qint64 payloadSize) -> const uchar * {
        return shownCellStartIn(p, headerLength, payloadSize, payloadSize);
    };
    // Where the bytes of a record's cell, up to cellEnd, stop being its
    // own: the start of another cell of these columns that a later write
    // put over them. A record freed, then partly taken by a later cell that
    // was freed in turn, holds that cell's payload size, rowid and header
    // where its own last fields were (read as they stand they give a
    // message another date); the later cell's serial types may begin inside
    // the record's body or just past its end. Such a start counts only
    // where the bytes before the serial types show it (shownCellStart). A
    // start before from is taken as from. Null when no cell starts before
    // cellEnd.
    Types innerTypes(qsizetype(fit.size()));
    Ends innerEnds(qsizetype(fit.size()));
    // The serial types of another cell begin at most this far past the
    // start of its cell: payload size, rowid, header length, alias.
    constexpr qint64 kLongestCellPrefix = 9 + 9 + 9 + 1;
    // Whether a cell whose serial types are there in full begins at q, as
    // the bytes before its serial types show it.
    Types atTypes(qsizetype(fit.size()));
    Ends atEnds(qsizetype(fit.size()));
    auto cellShownAt = [&](const uchar *q) {
        const uchar *last = end - q > kLongestCellPrefix ? q + kLongestCellPrefix : end;
        for (const uchar *p = q + 4; p <= last; ++p) {
            if (p[-1] != 0 && !freeblockHeaderAt(p - 4))
                continue;
            const qsizetype n = matchTypes(p, atTypes, atEnds);
            qint64 bodySize = prefix;
            for (qsizetype i = 0; i < n && bodySize <= m_size; ++i)
                bodySize += contentSize(atTypes[size_t(i)]);
            if (n < minTypes || n < 1 || bodySize > m_size)
                continue;
            for (qsizetype c = n; c >= minTypes && c >= 1; --c) {
                const qint64 headerLength = headerLengthFor((atEnds[size_t(c - 1)] - p) + 1);
                if (shownCellStart(p, headerLength, headerLength + bodySize) == q)
                    return true;
                if (c > 1)
                    bodySize -= contentSize(atTypes[size_t(c - 1)]);
            }
        }
        return false;
    };
    // A cell another write may have put over a record's bytes: where it
    // begins, and where its bytes on the page end as its header tells
    // (reach).
    struct LaterCell
    {
        const uchar *start = nullptr;
        const uchar *reach = nullptr;
    };
    // The end on the page of a cell whose header length lies at hp and
    // whose payload is payloadSize bytes: the part of the payload the page
    // keeps, and the first overflow page number after it.
    auto reachOf = [&](const uchar *hp, qint64 payloadSize) {
        return hp + qMin<qint64>(cellTail(payloadSize), m_size);
    };
    // The end of the freeblock whose link and size lie at s.
    auto freeblockEnd = [&](const uchar *s) { return s + int(quint16(readBE16(s + 2))); };
    // The later cell whose serial types begin at p and whose cell starts
    // before cellEnd, as the bytes before p show it; none when they show
    // none.
    auto laterCellAt = [&](const uchar *p, const uchar *cellEnd) -> LaterCell {
        // The alias's NULL, or a freeblock header over the 4 bytes of
        // the shortest cell prefix.
        if (p[-1] != 0 && !freeblockHeaderAt(p - 4))
            return {};
        const qsizetype n = matchTypes(p, innerTypes, innerEnds);
        if (n < 1)
            return {};
        // As for any record: a body larger than the file (or beyond
        // 64 bits) is no record.
        qint64 bodySize = prefix;
        for (qsizetype i = 0; i < n && bodySize <= m_size; ++i)
            bodySize += contentSize(innerTypes[size_t(i)]);
        if (bodySize > m_size)
            return {};
        // A record older than the last columns stops after fewer
        // types than match; each count is tried.
        for (qsizetype c = n; c >= minTypes && c >= 1; --c) {
            const qint64 headerLength = headerLengthFor((innerEnds[size_t(c - 1)] - p) + 1);
            const uchar *s = shownCellStart(p, headerLength, headerLength + bodySize);
            if (s && s < cellEnd)
                return {s, reachOf(p - 1 - varintLength(headerLength),
                                   headerLength + bodySize)};
            if (c > 1)
                bodySize -= contentSize(innerTypes[size_t(c - 1)]);
        }
        // A cell whose header was itself cut: its header length names
        // serial types up to a byte where its bytes stop being its own
        // (the end of the range, or the start of a cell that took them
        // in turn), and those before it fit. Its payload size and rowid
        // are then only known to be large enough.
        if (p[-1] != 0 || n < 2)
            return {};
        // The serial types before the first byte, after the first two,
        // where another cell begins (or the range ends) short of the
        // declared bytes of serial types; -1 when there is none.
        auto typesBeforeCut = [&](qint64 declared) -> qsizetype {
            for (qsizetype before = 0; before < n; ++before) {
                const uchar *b = innerEnds[size_t(before)];
                if (b - p >= declared)
                    return -1;
                if (before >= 1
                    && (b >= end || pageCellStart(b - 1, b + 1) || cellShownAt(b)))
                    return before + 1;
            }
            return -1;
        };
        // Its payload size, rowid and header length all under the link
        // and size of a freeblock it became: fewer serial types than
        // any record has before the cut show that the cut lies inside
        // its header.
        if (freeblockHeaderAt(p - 5)) {
            const qsizetype before = typesBeforeCut(9 * qint64(typeCount));
            if (before > 0 && before < minTypes && p - 1 < cellEnd)
                return {p - 5, freeblockEnd(p - 5)};
        }
        for (int hl = 1; hl <= 2; ++hl) {
            qint64 headerLength = 0;
            if (p - 1 - hl < m_begin
                || readVarint(headerLength, p - 1 - hl, p - 1) != hl)
                continue;
            const qint64 declared = headerLength - hl - 1;
            if (declared < minTypes || declared > 9 * qint64(typeCount))
                continue;
            const qsizetype before = typesBeforeCut(declared);
            if (before < 0)
                continue;
            qint64 least = headerLength + prefix;
            for (qsizetype i = 0; i < before; ++i)
                least += contentSize(innerTypes[size_t(i)]);
            if (least > m_size)
                continue;
            // The payload size and rowid are any varints there: only a
            // header length inside the record's cell shows that the
            // cell took the record's bytes, not the record the cell's.
            bool asWritten = false;
            const uchar *s = shownCellStartIn(p, headerLength, least, m_size, &asWritten);
            if (!s || p - 1 - hl >= cellEnd)
                continue;
            qint64 payloadSize = 0;
            if (!asWritten || readVarint(payloadSize, s, p - 1 - hl) <= 0)
                return {s, freeblockEnd(s)};
            return {s, reachOf(p - 1 - hl, payloadSize)};
        }
        return {};
    };
    // The start of a later cell over the bytes from from up to cellEnd that
    // the page proves: SQLite puts a new cell at the end of the free space
    // it takes it from (at most 3 bytes short of it, left as fragments), so
    // a later cell reaches to where the record's bytes end (cellEnd), or to
    // where another such cell begins that does; and it ends on its own
    // page. A cell whose header lies inside the record's text and that
    // ends inside it is the text's bytes, not a cell. A start before from
    // is taken as from. Null when no cell is proven.
    std::vector<LaterCell> laterCells;
    std::set<const uchar *> provenStarts;
    auto laterCellStart = [&](const uchar *from, const uchar *cellEnd) -> const uchar * {
        const uchar *last = end - cellEnd > kLongestCellPrefix ? cellEnd + kLongestCellPrefix : end;
        constexpr qint64 kMostFragmentBytes = 3;
        const std::less<const uchar *> before;
        // A cell that ends on its own page, after its start.
        const auto endsOnItsPage = [&](const LaterCell &c) {
            const qint64 offInPage = (c.start - m_begin) % m_pageSize;
            const uchar *pageEnd = c.start - offInPage + m_pageSize;
            return !before(pageEnd, c.reach) && before(c.start, c.reach);
        };
        const auto reachesTheEnd = [&](const LaterCell &c) {
            return !before(c.reach, cellEnd - kMostFragmentBytes);
        };
        laterCells.clear();
        for (const uchar *p = from + 1; p < last; ++p) {
            // Most bytes are ruled out by the one below them, before a call.
            if (p[-1] != 0 && !freeblockHeaderAt(p - 4))
                continue;
            const LaterCell later = laterCellAt(p, cellEnd);
            if (!later.start || !endsOnItsPage(later))
                continue;
            // The usual case: the first cell found reaches the record's end
            // and so is proven by itself. No cell found after it can start
            // before it but one whose serial types lie within a cell prefix
            // of its start; when there is none, the search ends here.
            if (laterCells.empty() && reachesTheEnd(later)) {
                const uchar *window = later.start + 2 * kLongestCellPrefix + 4;
                const uchar *q = p + 1;
                for (; q < last && before(q, window); ++q) {
                    const LaterCell other = laterCellAt(q, cellEnd);
                    if (other.start && endsOnItsPage(other) && before(other.start, later.start))
                        break;
                }
                if (!(q < last && before(q, window)))
                    return before(later.start, from) ? from : later.start;
            }
            laterCells.push_back(later);
        }
        if (laterCells.empty())
            return nullptr;
        provenStarts.clear();
        const uchar *earliest = nullptr;
        for (auto it = laterCells.crbegin(); it != laterCells.crend(); ++it) {
            bool proven = reachesTheEnd(*it);
            if (!proven) {
                const auto next = provenStarts.lower_bound(it->reach);
                proven = next != provenStarts.end()
                        && !before(it->reach + kMostFragmentBytes, *next);
            }
            if (!proven)
                continue;
            provenStarts.insert(it->start);
            if (!earliest || before(it->start, earliest))
                earliest = it->start;
        }
        if (!earliest)
            return nullptr;
        return before(earliest, from) ? from : earliest;
    };

    // Where the bytes of the record whose serial types begin at candidate
    // and whose body begins at h stop being its own, up to its cell's end:
    // at the start of a cell the page names (live cells, freeblocks) or of
    // a later cell over its tail. The record's own cell start lies before
    // candidate. Null when they are its own.
    auto innerCellStart = [&](const uchar *candidate, const uchar *h,
                              const uchar *cellEnd) -> const uchar * {
        const uchar *s = pageCellStart(candidate, cellEnd);
        const uchar *later = laterCellStart(h, s ? s : cellEnd);
        if (later)
            return later;
        return s && std::less<const uchar *>()(s, h) ? h : s;
    };

    const qint64 length = end - start;
    // Real free space holds records side by side, so the bodies decoded in
    // one range add up to a few times its length. Bytes crafted so that
    // every position starts a full-page candidate would cost the square of
    // the range; the search ends when that budget is spent.
    qint64 decodeBudget = 16 * length + (1 << 20);
    // A byte below 0x80 is a whole serial type: where the first column
    // does not take it, matchTypes stops at once and no record begins.
    bool firstTakes[0x80];
    for (int b = 0; b < 0x80; ++b)
        firstTakes[b] = fit.front().accepts(b);
    qint64 pos = 0;
    while (pos < length && decodeBudget > 0) {
        if (start[pos] < 0x80 && !firstTakes[start[pos]]) {
            ++pos;
            continue;
        }
        const uchar *candidate = start + pos;
        // Match the serial types column by column; the first misfit ends the
        // run of columns that fit.
        const qsizetype matched = matchTypes(candidate, types, typeEnds);
        if (matched < minTypes) {
            ++pos;
            continue;
        }

        // The field counts to try: the one the record's header length
        // attests first (when the cell's start survives), then the others
        // from the longest down. With the whole list required there is one.
        counts.clear();
        for (qsizetype c = matched; c >= minTypes && c >= 1; --c) {
            const qint64 headerLength = headerLengthFor((typeEnds[size_t(c - 1)] - candidate) + 1);
            if (headerAttested(start, candidate, headerLength))
                counts.insert(counts.begin(), c);
            else
                counts.push_back(c);
        }

        bool kept = false;
        for (const qsizetype c : counts) {
            const uchar *h = typeEnds[size_t(c - 1)];
            // No record is larger than the file: a sum of content sizes
            // beyond it (or beyond 64 bits) is no record.
            qint64 bodySize = prefix;
            for (qsizetype i = 0; i < c && bodySize <= m_size; ++i)
                bodySize += contentSize(types[size_t(i)]);
            if (bodySize > m_size)
                continue;
            const qint64 headerLength = headerLengthFor((h - candidate) + 1);
            const qint64 payloadSize = headerLength + bodySize;
            const qint64 headerEnd = h - start; // offset of the body in the range

            // After a kept row the search goes on where the next cell can
            // begin: at the end of this one, or where a later cell that
            // took its tail begins (its serial types may then lie less than
            // 4 bytes past this body's end).
            QByteArray body;
            qint64 next = 0;
            overflowRead.clear();
            qint64 overflowOwner = 0;
            if (payloadSize <= x) {
                const qint64 inRange = qMin(bodySize, length - headerEnd);
                if (const uchar *inner = innerCellStart(candidate, h, h + inRange)) {
                    body = boundedBytes(inner - h, h, end);
                    next = inner - start;
                } else {
                    body = boundedBytes(bodySize, h, end);
                    next = headerEnd + bodySize;
                }
            } else {
                // The record overflows: its local part (header and the start
                // of the body) is followed by the first overflow page number.
                const qint64 k = m + (payloadSize - m) % (usable - 4);
                const qint64 local = k <= x ? k : m;
                const qint64 localBody = local - headerLength;
                if (localBody < 0 || length - headerEnd < localBody + 4)
                    continue;
                const qint32 first = readBE32(h + localBody);
                if (first < 2 || first > pageCount())
                    continue;
                // The local part ends with the overflow page number.
                if (const uchar *inner = innerCellStart(candidate, h, h + localBody + 4)) {
                    body = boundedBytes(inner - h, h, end);
                    next = inner - start;
                } else {
                    body = boundedBytes(localBody, h, end);
                    // Only through pages no b-tree holds now.
                    appendOverflow(body, bodySize - localBody, first, Overflow::FreePagesOnly,
                                   &overflowRead);
                    overflowOwner = overflowKey(h, localBody, first);
                    next = headerEnd + localBody + 4;
                }
            }

            decodeBudget -= body.size();
            Sqlite3FileRow row;
            row.rowid = carvedRowid(start, candidate, headerLength, payloadSize);
            row.values.reserve(c + 1);
            const uchar *b = reinterpret_cast<const uchar *>(body.constData());
            if (prefix > 0) {
                row.values.append(QVariant(body.left(prefix)));
                const qint64 skip = qMin<qint64>(prefix, body.size());
                row.firstCut
                        = decodeValues(types.data(), c, b + skip, body.size() - skip, row.values);
            } else {
                row.values.append(QVariant());
                row.firstCut = decodeValues(types.data(), c, b, body.size(), row.values);
            }
            for (size_t i = 0; i < overflowRead.size(); ++i) {
                const auto &[page, offset] = overflowRead[i];
                const qsizetype broken = offset < prefix
                        ? -1
                        : textBrokenAt(types.data(), c, b + prefix, body.size() - prefix,
                                       offset - prefix, 1);
                const qint64 nextOffset
                        = i + 1 < overflowRead.size() ? overflowRead[i + 1].second : body.size();
                row.overflow.append(
                        {page,
                         offset < prefix ? 0
                                         : firstFieldFrom(types.data(), c, offset - prefix, 1),
                         broken >= 0, nextOffset - offset});
                row.firstCut = earlierCut(row.firstCut, broken);
            }
            row.overflowOwner = overflowOwner;
            row.offset = candidate - m_begin;
            if (!filter || filter(&row)) {
                claimOverflow(row);
                rows.append(std::move(row));
                pos = next;
                kept = true;
                break;
            }
            if (decodeBudget <= 0)
                break;
        }
        if (!kept)
            ++pos;
    }
    return rows;
}

QList<Sqlite3FileRow> Sqlite3File::carvePage(const QList<_SqliteCol> &columns, int prefix, qint32 n,
                                             int offset, const Sqlite3RowFilter &filter) const
{
    return carvePage(Sqlite3CarveColumns(columns), prefix, n, offset, filter);
}

QList<Sqlite3FileRow> Sqlite3File::carvePage(const Sqlite3CarveColumns &columns, int prefix,
                                             qint32 n, int offset,
                                             const Sqlite3RowFilter &filter) const
{
    if (n < 1 || m_pageSize <= 0)
        return {};
    const qint64 off = pageOffset(n);
    return carveRecords(columns, prefix, m_usableSize, at(off + qMax(offset, 0)),
                        at(off + m_pageSize), filter);
}

QList<Sqlite3FileRow> Sqlite3File::carveFreeSpace(const QList<_SqliteCol> &columns, int prefix,
                                                  const Sqlite3FilePage &page,
                                                  const Sqlite3RowFilter &filter) const
{
    return carveFreeSpace(Sqlite3CarveColumns(columns), prefix, page, filter);
}

QList<Sqlite3FileRow> Sqlite3File::carveFreeSpace(const Sqlite3CarveColumns &columns, int prefix,
                                                  const Sqlite3FilePage &page,
                                                  const Sqlite3RowFilter &filter) const
{
    if (!page.page || m_pageSize <= 0)
        return page.isLeafPage() ? QList<Sqlite3FileRow>()
                                 : carvePage(columns, prefix, page.pageNumber, 8, filter);
    // The bytes where the page's cells and freeblocks begin are theirs: a
    // record carved over one is cut there.
    std::vector<const uchar *> starts;
    starts.reserve(size_t(page.cells.size() + page.freeblocks.size()));
    starts.insert(starts.end(), page.cells.cbegin(), page.cells.cend());
    starts.insert(starts.end(), page.freeblocks.cbegin(), page.freeblocks.cend());
    std::sort(starts.begin(), starts.end(), std::less<const uchar *>());
    const qint64 off = page.page - m_begin;
    if (!page.isLeafPage())
        return carveRange(columns, prefix, m_usableSize, at(off + 8), at(off + m_pageSize), filter,
                          starts);
    const qint64 pageEnd = qMin(off + m_pageSize, m_size);
    QList<Sqlite3FileRow> rows;
    // The gap between the cell pointer array and the cell content, with the
    // array itself (its stale entries cost nothing).
    if (page.cellContentStart > 0 && page.header) {
        const qint64 gapStart = page.header - m_begin + 8;
        const qint64 gapEnd = qMin(off + page.cellContentStart, pageEnd);
        if (gapStart < gapEnd)
            rows += carveRange(columns, prefix, m_usableSize, at(gapStart), at(gapEnd), filter,
                               starts);
    }
    // Each freeblock after its link and size.
    for (const uchar *f : page.freeblocks) {
        const qint64 fo = f - m_begin;
        const int size = fo + 4 <= pageEnd ? int(quint16(readBE16(f + 2))) : 0;
        const qint64 blockEnd = qMin(fo + size, pageEnd);
        if (fo + 4 < blockEnd)
            rows += carveRange(columns, prefix, m_usableSize, at(fo + 4), at(blockEnd), filter,
                               starts);
    }
    return rows;
}
