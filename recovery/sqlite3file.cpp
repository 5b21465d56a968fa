#include "recovery/sqlite3file.h"

#include <QSet>

#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

// ---------------------------------------------------------------- raw reads

qint16 readBE16(const uchar *p)
{
    return qint16(quint16((quint16(p[0]) << 8) | p[1]));
}

qint32 readBE32(const uchar *p)
{
    return qint32((quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3]);
}

qint64 readBE64(const uchar *p)
{
    return qint64((quint64(quint32(readBE32(p))) << 32) | quint32(readBE32(p + 4)));
}

namespace {

// True when n bytes at p lie wholly before end.
bool fits(const uchar *p, qint64 n, const uchar *end)
{
    return p && end && p < end && end - p >= n;
}

// Unsigned 16-bit value (offsets and counts of a page header), 0 when unreadable.
int boundedU16(const uchar *p, const uchar *end)
{
    return fits(p, 2, end) ? int(quint16(readBE16(p))) : 0;
}

} // namespace

int boundedByte(const uchar *p, const uchar *end)
{
    return fits(p, 1, end) ? int(*p) : 0;
}

qint16 boundedBE16(const uchar *p, const uchar *end)
{
    return fits(p, 2, end) ? readBE16(p) : 0;
}

qint32 boundedBE32(const uchar *p, const uchar *end)
{
    return fits(p, 4, end) ? readBE32(p) : 0;
}

qint64 boundedBE64(const uchar *p, const uchar *end)
{
    return fits(p, 8, end) ? readBE64(p) : 0;
}

qint64 boundedCopy(uchar *dest, qint64 n, const uchar *p, const uchar *end)
{
    if (n <= 0 || !fits(p, 1, end))
        return 0;
    const qint64 take = qMin<qint64>(n, end - p);
    std::memcpy(dest, p, size_t(take));
    return take;
}

QByteArray boundedBytes(qint64 n, const uchar *p, const uchar *end)
{
    if (n <= 0 || !fits(p, 1, end))
        return {};
    const qint64 take = qMin<qint64>(n, end - p);
    return QByteArray(reinterpret_cast<const char *>(p), qsizetype(take));
}

int readVarint(qint64 &value, const uchar *p, const uchar *end)
{
    if (!fits(p, 1, end))
        return 0;
    quint64 v = p[0] & 0x7f;
    if (!(p[0] & 0x80)) {
        value = qint64(v);
        return 1;
    }
    for (int k = 1; k < 8; ++k) {
        if (end - p <= k)
            return 0;
        v = (v << 7) | (p[k] & 0x7f);
        if (!(p[k] & 0x80)) {
            value = qint64(v);
            return k + 1;
        }
    }
    if (end - p <= 8)
        return 0;
    v = (v << 8) | p[8];
    value = qint64(v);
    return 9;
}

int varintLength(qint64 value)
{
    const quint64 v = quint64(value);
    int n = 1;
    for (quint64 limit = quint64(1) << 7; n < 9 && v >= limit; limit <<= 7)
        ++n;
    return n;
}

// ---------------------------------------------------------------- the file

Sqlite3File::Sqlite3File(const QString &path)
    : m_file(path)
{ }

Sqlite3File::~Sqlite3File() = default;

namespace {
[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toUtf8().toStdString());
}
constexpr qint64 kMinHeader = 18; // through the page-size field
// Overflow bytes that may be gathered beyond eight times the file's size.
constexpr qint64 kOverflowAllowance = 32 << 20;
} // namespace

int Sqlite3File::openAndMap()
{
    if (!m_file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("open %1 failed. %2").arg(m_file.fileName(), m_file.errorString()));
    const qint64 size = m_file.size();
    // Nothing to map in a file too short to name its page size.
    if (size < kMinHeader)
        fail(QStringLiteral("invalid page size."));
    const uchar *begin = m_file.map(0, size);
    if (!begin)
        fail(QStringLiteral("map %1 failed. %2").arg(m_file.fileName(), m_file.errorString()));
    return setUpMapping(begin, size);
}

int Sqlite3File::openBytes(const QByteArray &bytes)
{
    m_bytes = bytes;
    if (m_bytes.size() < kMinHeader)
        fail(QStringLiteral("invalid page size."));
    return setUpMapping(reinterpret_cast<const uchar *>(m_bytes.constData()), m_bytes.size());
}

int Sqlite3File::setUpMapping(const uchar *begin, qint64 size)
{
    // The format stores 65536 as 1; any other size is a power of two from
    // 512 to 32768. Anything else cannot be laid out as pages (and would make
    // the payload arithmetic divide by zero).
    const int raw = int(quint16(readBE16(begin + 16)));
    const int pageSize = raw == 1 ? 65536 : raw;
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0)
        fail(QStringLiteral("invalid page size."));
    // Only a file that opened is read: until here every reader finds nothing.
    m_begin = begin;
    m_size = size;
    m_end = begin + size;
    m_pageSize = pageSize;
    // Reserved bytes at the end of every page hold no b-tree content. The
    // format needs at least 480 usable bytes; a damaged field that leaves
    // fewer is ignored rather than trusted.
    const int reserved = boundedByte(begin + 20, m_end);
    m_usableSize = pageSize - reserved >= 480 ? pageSize - reserved : pageSize;
    m_overflowBudget = 8 * size + kOverflowAllowance;
    return m_pageSize;
}

const uchar *Sqlite3File::at(qint64 off) const
{
    if (!m_begin)
        return nullptr;
    if (off < 0)
        return m_begin;
    return off < m_size ? m_begin + off : m_end;
}

qint32 Sqlite3File::firstFreelistTrunk() const
{
    return m_size >= 36 ? readBE32(m_begin + 32) : 0;
}

qint32 Sqlite3File::freelistPageCount() const
{
    return m_size >= 40 ? readBE32(m_begin + 36) : 0;
}

qint32 Sqlite3File::pageCount() const
{
    if (m_pageSize <= 0)
        return 0;
    return qint32(qMin<qint64>(m_size / m_pageSize, std::numeric_limits<qint32>::max()));
}

Sqlite3FilePage Sqlite3File::readBtreePage(qint32 n) const
{
    Sqlite3FilePage r;
    if (n < 1 || m_pageSize <= 0)
        return r;
    r.pageNumber = n;
    const qint64 off = pageOffset(n);
    if (off >= m_size)
        return r;
    r.page = m_begin + off;
    const qint64 headerOff = off + (n == 1 ? 100 : 0);
    r.header = at(headerOff);
    if (headerOff >= m_size)
        return r;
    r.pageType = quint8(*r.header);
    if (!r.isBtreePage())
        return r;

    const uchar *pageEnd = at(off + m_pageSize);
    // Header fields at offsets from the header (pointers formed only inside
    // the mapping; a field past its end reads as 0).
    auto field = [&](int k) { return at(headerOff + k); };
    r.firstFreeblock = boundedU16(field(1), pageEnd);
    int cellCount = boundedU16(field(3), pageEnd);
    r.cellContentStart = boundedU16(field(5), pageEnd);
    // 0 stands for 65536, which only a page of that size can hold.
    if (r.cellContentStart == 0 && m_pageSize == 65536 && fits(field(5), 2, pageEnd))
        r.cellContentStart = 65536;
    r.fragmentedBytes = quint8(boundedByte(field(7), pageEnd));

    qint64 arrayOff = headerOff + 8;
    if (!r.isLeafPage()) {
        r.rightMostPointer = boundedBE32(field(8), pageEnd);
        arrayOff += 4;
    }
    // A cell pointer array never reaches past its page; a count that says
    // otherwise is cut to what the page holds.
    const qint64 room = qMax<qint64>(0, (pageEnd - at(arrayOff)) / 2);
    cellCount = int(qMin<qint64>(cellCount, room));
    const uchar *array = at(arrayOff);
    r.cells.reserve(cellCount);
    for (int i = 0; i < cellCount; ++i)
        r.cells.append(at(off + boundedU16(array + 2 * i, pageEnd)));

    // Freeblocks are chained in ascending order of offset; a link that does
    // not lead forward ends the chain, so a looping chain cannot.
    int f = r.firstFreeblock;
    while (f > 0) {
        r.freeblocks.append(at(off + f));
        if (f + 2 > m_pageSize)
            break;
        const int next = boundedU16(at(off + f), m_end);
        if (next <= f)
            break;
        f = next;
    }
    return r;
}

quint8 Sqlite3File::btreePageType(qint32 n) const
{
    if (n < 1 || m_pageSize <= 0)
        return 0;
    const qint64 headerOff = pageOffset(n) + (n == 1 ? 100 : 0);
    return headerOff < m_size ? quint8(*at(headerOff)) : 0;
}

Sqlite3FileTrunk Sqlite3File::readFreelistTrunk(qint32 n) const
{
    Sqlite3FileTrunk r;
    if (n < 1 || m_pageSize <= 0)
        return r;
    r.pageNumber = n;
    const qint64 off = pageOffset(n);
    if (off >= m_size)
        return r;
    r.page = m_begin + off;
    r.nextTrunk = boundedBE32(r.page, m_end);
    // A trunk holds at most usable / 4 - 2 leaf numbers.
    const qint32 count = qMin<qint32>(boundedBE32(at(off + 4), m_end), m_usableSize / 4 - 2);
    if (count > 0) {
        r.leaves.reserve(count);
        for (qint32 i = 0; i < count; ++i)
            r.leaves.append(boundedBE32(at(off + 8 + 4 * qint64(i)), m_end));
    }
    return r;
}

QList<Sqlite3FileTrunk> Sqlite3File::freelistTrunks() const
{
    QList<Sqlite3FileTrunk> out;
    QSet<qint32> seen;
    for (qint32 t = firstFreelistTrunk(); t >= 1 && pageOffset(t) < m_size && !seen.contains(t);) {
        seen.insert(t);
        out.append(readFreelistTrunk(t));
        t = out.last().nextTrunk;
    }
    return out;
}

Sqlite3FileCell Sqlite3File::parseCell(const Sqlite3FilePage &page, const uchar *cell) const
{
    Sqlite3FileCell r;
    // Only pointers into this file's mapping are read.
    const std::less<const uchar *> below;
    if (!cell || !m_begin || below(cell, m_begin) || below(m_end, cell) || m_pageSize <= 0)
        return r;
    // A cell lies wholly on its page, before the page's reserved bytes: a
    // pointer or a payload that reaches past them reaches into the next
    // page, whose bytes are another record's.
    const uchar *pageStart = page.page && !below(page.page, m_begin) && below(page.page, m_end)
            ? page.page
            : m_begin + ((cell - m_begin) / m_pageSize) * m_pageSize;
    const uchar *end = m_end - pageStart > m_usableSize ? pageStart + m_usableSize : m_end;
    if (below(cell, pageStart) || !below(cell, end))
        return r;
    r.pageEnd = end;
    const bool leaf = page.isLeafPage();
    const bool index = page.isIndexPage();
    const uchar *p = cell;
    if (!leaf) {
        r.leftChild = boundedBE32(p, end);
        p = end - p >= 4 ? p + 4 : end;
    }
    if (index || leaf) {
        qint64 v = 0;
        const int n = readVarint(v, p, end);
        if (n)
            r.payloadSize = v;
        p += n;
    }
    if (!index) {
        qint64 v = 0;
        const int n = readVarint(v, p, end);
        if (n)
            r.rowid = v;
        p += n;
    }
    r.payload = p;
    if (r.payloadSize <= 0)
        return r;

    const qint64 u = m_usableSize;
    const qint64 x = index ? (u - 12) * 64 / 255 - 23 : u - 35;
    const qint64 m = (u - 12) * 32 / 255 - 23;
    if (r.payloadSize <= x) {
        r.localSize = qint32(r.payloadSize);
        return r;
    }
    const qint64 k = m + (r.payloadSize - m) % (u - 4);
    r.localSize = qint32(k <= x ? k : m);
    if (end - p > r.localSize)
        r.firstOverflow = boundedBE32(p + r.localSize, end);
    return r;
}

void Sqlite3File::appendOverflow(QByteArray &out, qint64 remaining, qint32 next, Overflow overflow,
                                 std::vector<std::pair<qint32, qint64>> *read) const
{
    // Every overflow page belongs to one chain once: a page met again ends it,
    // so the bytes gathered never exceed the file.
    QSet<qint32> seen;
    const qint32 pages = pageCount();
    const qint64 perPage = m_usableSize - 4;
    const bool freeOnly = overflow == Overflow::FreePagesOnly;
    while (remaining > 0 && next > 1 && next <= pages && !seen.contains(next)
           && m_overflowBudget > 0) {
        seen.insert(next);
        const uchar *page = m_begin + pageOffset(next);
        const qint32 following = boundedBE32(page, m_end);
        if (freeOnly) {
            const bool last = remaining <= perPage;
            if (pageInUse(next) && isFreelistTrunk(next)) {
                // Freed into an empty freelist, the page became its trunk:
                // the chain's bytes there are lost to the trunk's header,
                // the rest are still the record's.
                qint64 &end = m_trunkChainEnds[next];
                end = qMax(end, 4 + qMin(remaining, perPage));
            }
            if (pageInUse(next) || (last ? following != 0 : following < 2 || following > pages))
                break;
        }
        const qint64 take = qMin(qMin(remaining, perPage), m_overflowBudget);
        if (read)
            read->emplace_back(next, out.size());
        out.append(boundedBytes(take, page + 4, m_end));
        m_overflowBudget -= take;
        remaining -= take;
        next = following;
    }
}

QByteArray Sqlite3File::cellPayload(const Sqlite3FileCell &cell) const
{
    return cellPayload(cell, Overflow::AnyPage);
}

QByteArray Sqlite3File::cellPayload(const Sqlite3FileCell &cell, Overflow overflow) const
{
    if (cell.payloadSize <= 0 || !m_begin)
        return {};
    QByteArray out = boundedBytes(cell.localSize, cell.payload, cell.pageEnd ? cell.pageEnd : m_end);
    appendOverflow(out, cell.payloadSize - qMax<qint64>(cell.localSize, 0), cell.firstOverflow,
                   overflow);
    return out;
}

void Sqlite3File::claimOverflow(const Sqlite3FileRow &row) const
{
    for (const Sqlite3FileOverflowPage &step : row.overflow) {
        if (step.foreign)
            break;
        auto it = m_claims.find(step.page);
        if (it == m_claims.end())
            m_claims.insert(step.page, row.overflowOwner);
        else if (it.value() != row.overflowOwner)
            it.value() = -1;
        qint64 &end = m_claimedEnds[step.page];
        end = qMax(end, 4 + step.bytes);
    }
}

qsizetype Sqlite3File::ownFirstCut(const Sqlite3FileRow &row) const
{
    if (row.offset >= 0 && onFreePageOfNoBtree(row.offset)) {
        // Such a page is an overflow page a record's chain left: its bytes
        // are that record's payload up to where the chain read them, and
        // only those past it, which the page held before, can be records
        // of their own. With no chain read through it, none of it can be
        // told from payload.
        const auto it = m_claimedEnds.constFind(qint32(row.offset / m_pageSize + 1));
        if (it == m_claimedEnds.constEnd() || row.offset % m_pageSize < it.value())
            return 0;
    }
    if (row.offset >= 0 && m_pageSize > 0) {
        // A freelist trunk holds, past its own header, what the page held
        // when it was freed: as often a b-tree page's cells as a deleted
        // record's overflow bytes (the first page freed into an empty
        // freelist becomes the trunk). Where a deleted record's overflow
        // chain names it, its bytes up to where that chain would read are
        // the record's text, not records.
        const auto it = m_trunkChainEnds.constFind(qint32(row.offset / m_pageSize + 1));
        if (it != m_trunkChainEnds.constEnd() && row.offset % m_pageSize < it.value())
            return 0;
    }
    for (const Sqlite3FileOverflowPage &step : row.overflow) {
        if (m_claims.value(step.page, -1) == row.overflowOwner)
            continue;
        if (step.cutFrom < 0)
            return row.firstCut;
        return row.firstCut < 0 ? step.cutFrom : qMin(row.firstCut, step.cutFrom);
    }
    return row.firstCut;
}

bool Sqlite3File::onFreePageOfNoBtree(qint64 offset) const
{
    if (offset < 0 || m_pageSize <= 0)
        return false;
    const qint32 n = qint32(offset / m_pageSize + 1);
    const quint8 type = btreePageType(n);
    const bool btree = type == Sqlite3FilePage::InteriorIndex
            || type == Sqlite3FilePage::InteriorTable || type == Sqlite3FilePage::LeafIndex
            || type == Sqlite3FilePage::LeafTable;
    return !btree && !pageInUse(n);
}

bool Sqlite3File::isFreelistTrunk(qint32 n) const
{
    if (!m_trunksKnown) {
        m_trunksKnown = true;
        for (const Sqlite3FileTrunk &trunk : freelistTrunks()) {
            if (trunk.pageNumber < 1)
                continue;
            if (m_trunk.size() <= size_t(trunk.pageNumber))
                m_trunk.resize(size_t(trunk.pageNumber) + 1, false);
            m_trunk[size_t(trunk.pageNumber)] = true;
        }
    }
    return n >= 1 && size_t(n) < m_trunk.size() && m_trunk[size_t(n)];
}

bool Sqlite3File::ownedOnlyAtEnd(const Sqlite3FileRow &row) const
{
    return !row.overflow.isEmpty()
            || (row.offset >= 0
                && (onFreePageOfNoBtree(row.offset)
                    || (m_pageSize > 0 && isFreelistTrunk(qint32(row.offset / m_pageSize + 1)))));
}

bool Sqlite3File::pageInUse(qint32 n) const
{
    if (!m_begin)
        return true;
    if (m_inUse.empty())
        markPagesInUse();
    return n < 1 || size_t(n) >= m_inUse.size() || m_inUse[size_t(n)];
}

namespace {

// Pre-order walk below a page without recursion: each page is visited at most
// once, so child pointers that form a cycle, or a chain as long as the file,
// cannot exhaust the stack or loop. With wholeLeaves false a leaf below the
// root is visited with its number and page type only.
//
// With visited given, the pages it marks are not entered (the root apart)
// and every page entered is marked in it: walks that share it read each
// page once between them, however many of their trees reach it. It must
// hold a flag for every page of the file (pageCount() + 1).
template<typename Visit>
void walkTree(const Sqlite3File &file, const Sqlite3FilePage &root, Visit visit,
              bool wholeLeaves = true, std::vector<bool> *visited = nullptr)
{
    struct Frame
    {
        Sqlite3FilePage page;
        qsizetype next = 0; // cells, then the right-most pointer
    };
    const qint32 pages = file.pageCount();
    std::vector<bool> own;
    std::vector<bool> &seen = visited ? *visited : own;
    if (!visited)
        own.assign(size_t(pages) + 1, false);
    if (root.pageNumber >= 1 && root.pageNumber <= pages)
        seen[size_t(root.pageNumber)] = true;
    std::vector<Frame> stack;
    visit(root);
    if (!root.isLeafPage())
        stack.push_back({root, 0});
    while (!stack.empty()) {
        Frame &top = stack.back();
        qint32 child = 0;
        if (top.next < top.page.cells.size())
            child = file.parseCell(top.page, top.page.cells[top.next]).leftChild;
        else if (top.next == top.page.cells.size())
            child = top.page.rightMostPointer;
        else {
            stack.pop_back();
            continue;
        }
        ++top.next;
        if (child < 1 || child > pages || seen[size_t(child)])
            continue;
        seen[size_t(child)] = true;
        if (!wholeLeaves) {
            Sqlite3FilePage leaf;
            leaf.pageNumber = child;
            leaf.pageType = file.btreePageType(child);
            if (leaf.isLeafPage()) {
                visit(leaf);
                continue;
            }
        }
        Sqlite3FilePage page = file.readBtreePage(child);
        visit(page);
        if (!page.isLeafPage())
            stack.push_back({std::move(page), 0});
    }
}

} // namespace

QList<Sqlite3FilePage> Sqlite3File::leafPages(const Sqlite3FilePage &page) const
{
    QList<Sqlite3FilePage> out;
    walkTree(*this, page, [&out](const Sqlite3FilePage &p) {
        if (p.isLeafPage())
            out.append(p);
    });
    return out;
}

QList<qint32> Sqlite3File::leafPageNumbers(const Sqlite3FilePage &page) const
{
    QList<qint32> out;
    walkTree(
            *this, page,
            [&out](const Sqlite3FilePage &p) {
                if (p.isLeafPage())
                    out.append(p.pageNumber);
            },
            false);
    return out;
}

QList<Sqlite3FilePage> Sqlite3File::allPages(const Sqlite3FilePage &page) const
{
    QList<Sqlite3FilePage> out;
    walkTree(*this, page, [&out](const Sqlite3FilePage &p) { out.append(p); });
    return out;
}

QList<qint32> Sqlite3File::freelistPages() const
{
    QList<qint32> out;
    const qint32 pages = pageCount();
    // One flag a page for every walk below the listed pages: a page that
    // many freed interior pages lead to (or that is listed many times) is
    // read once.
    std::vector<bool> visited(size_t(pages) + 1, false);
    auto firstVisit = [&](qint32 n) {
        if (n < 1 || n > pages)
            return true; // outside the whole pages: read as nothing, once a listing
        if (visited[size_t(n)])
            return false;
        visited[size_t(n)] = true;
        return true;
    };
    for (const Sqlite3FileTrunk &trunk : freelistTrunks()) {
        if (firstVisit(trunk.pageNumber))
            out.append(trunk.pageNumber);
        for (qint32 n : trunk.leaves) {
            if (!firstVisit(n))
                continue;
            const Sqlite3FilePage page = readBtreePage(n);
            if (!page.isBtreePage()) {
                out.append(n);
                continue;
            }
            walkTree(
                    *this, page,
                    [&out](const Sqlite3FilePage &p) {
                        if (p.isLeafPage())
                            out.append(p.pageNumber);
                    },
                    false, &visited);
        }
    }
    return out;
}

void Sqlite3File::markPagesInUse() const
{
    const qint32 pages = pageCount();
    m_inUse.assign(size_t(pages) + 1, false);
    auto mark = [&](qint32 n) {
        if (n >= 1 && n <= pages)
            m_inUse[size_t(n)] = true;
    };
    // sqlite_master is the table b-tree rooted at page 1; without it no
    // page can be shown free.
    const Sqlite3FilePage master = readBtreePage(1);
    if (master.pageType != Sqlite3FilePage::LeafTable
        && master.pageType != Sqlite3FilePage::InteriorTable) {
        m_inUse.assign(size_t(pages) + 1, true);
        return;
    }
    // A chain ends at a page already marked: each page belongs to one
    // chain or tree, and a looping chain ends.
    auto markChain = [&](qint32 next) {
        while (next > 1 && next <= pages && !m_inUse[size_t(next)]) {
            m_inUse[size_t(next)] = true;
            next = boundedBE32(m_begin + pageOffset(next), m_end);
        }
    };
    QList<qint32> roots {1};
    QSet<qint32> rootsSeen {1};
    // The trees share one record of the pages walked: in a genuine file
    // they share no page, and trees a damaged one makes meet are walked
    // through their common pages once, not once a tree.
    std::vector<bool> walked(size_t(pages) + 1, false);
    for (qsizetype i = 0; i < roots.size(); ++i) {
        const bool isMaster = i == 0;
        if (roots[i] <= pages && walked[size_t(roots[i])])
            continue;
        QList<Sqlite3FilePage> tree;
        walkTree(
                *this, readBtreePage(roots[i]),
                [&tree](const Sqlite3FilePage &p) { tree.append(p); }, true, &walked);
        for (const Sqlite3FilePage &page : std::as_const(tree)) {
            mark(page.pageNumber);
            for (const uchar *c : page.cells) {
                const Sqlite3FileCell cell = parseCell(page, c);
                if (cell.firstOverflow)
                    markChain(cell.firstOverflow);
                if (!isMaster || page.pageType != Sqlite3FilePage::LeafTable)
                    continue;
                // type, name, tbl_name, rootpage, sql
                const Sqlite3FileRow row = rowData(cell);
                const qint64 root = row.values.value(3).toLongLong();
                if (root >= 2 && root <= pages && !rootsSeen.contains(qint32(root))) {
                    rootsSeen.insert(qint32(root));
                    roots.append(qint32(root));
                }
            }
        }
    }
    for (const Sqlite3FileTrunk &trunk : freelistTrunks())
        mark(trunk.pageNumber);
    // With auto-vacuum (a largest root page in the header), pointer-map
    // pages: page 2 and every usable / 5 + 1 pages after it.
    if (m_size >= 56 && readBE32(m_begin + 52) != 0)
        for (qint64 n = 2; n <= pages; n += m_usableSize / 5 + 1)
            mark(qint32(n));
    // The page holding the lock bytes at 1 GiB is never used.
    mark(qint32((qint64(1) << 30) / m_pageSize + 1));
}
