#pragma once

// Reads an SQLite 3 database file directly, without the SQLite library, so
// that deleted rows can be found where the library no longer looks: freelist
// pages, freeblocks, the unallocated space of b-tree pages. The whole file is
// mapped read-only once; every record below points into that mapping and is
// valid only while its Sqlite3File lives.
//
// The file is treated as hostile throughout: every read is checked against
// the end of the mapping (or of a smaller region), every chain and tree walk
// is bounded, and nothing is allocated beyond what the file itself holds.
// Unreadable fields read as 0; nothing but opening throws.

#include "store/sqlite3db.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>

#include <functional>
#include <utility>
#include <vector>

// ---------------------------------------------------------------- raw reads

// Big-endian reads without a bound.
qint16 readBE16(const uchar *p);
qint32 readBE32(const uchar *p);
qint64 readBE64(const uchar *p);

// Checked reads: a value is read only when all of its bytes lie in [p, end);
// a null p or end fails. A read that is not made gives 0.
int boundedByte(const uchar *p, const uchar *end);
qint16 boundedBE16(const uchar *p, const uchar *end);
qint32 boundedBE32(const uchar *p, const uchar *end);
qint64 boundedBE64(const uchar *p, const uchar *end);
// Copies min(n, end - p) bytes to dest (nothing when n <= 0 or p >= end);
// returns the count copied.
qint64 boundedCopy(uchar *dest, qint64 n, const uchar *p, const uchar *end);
QByteArray boundedBytes(qint64 n, const uchar *p, const uchar *end);

// The file format's variable-length integer at p: 1 to 9 bytes, seven bits
// each, the ninth all eight. Returns the bytes read, 0 when the varint does
// not lie wholly before end (value is then left as it was).
int readVarint(qint64 &value, const uchar *p, const uchar *end);
// Bytes the varint encoding of value (taken as unsigned) takes: 1 to 9.
int varintLength(qint64 value);

// ---------------------------------------------------------------- records

// One b-tree page as its header describes it.
struct Sqlite3FilePage
{
    enum Type : quint8 {
        InteriorIndex = 2,
        InteriorTable = 5,
        LeafIndex = 10,
        LeafTable = 13,
    };

    int firstFreeblock = 0; // offset in the page, 0 when none
    int cellContentStart = 0; // offset in the page where the cell content area begins
    quint8 pageType = 0; // 2, 5, 10, 13; anything else: not a b-tree page
    quint8 fragmentedBytes = 0;
    qint32 rightMostPointer = 0; // interior pages only
    qint32 pageNumber = 0;
    const uchar *page = nullptr; // first byte of the page; null when it lies past the file
    const uchar *header = nullptr; // b-tree header (page + 100 on page 1)
    QList<const uchar *> cells; // in the order of the cell pointer array
    QList<const uchar *> freeblocks; // in chain order

    bool isBtreePage() const
    {
        return pageType == InteriorIndex || pageType == InteriorTable || pageType == LeafIndex
                || pageType == LeafTable;
    }
    bool isIndexPage() const { return pageType & 2; }
    bool isLeafPage() const { return pageType & 8; }
};

// One freelist trunk page.
struct Sqlite3FileTrunk
{
    qint32 pageNumber = 0;
    const uchar *page = nullptr;
    qint32 nextTrunk = 0; // 0 at the end of the chain
    QList<qint32> leaves; // leaf page numbers, in stored order
};

// One parsed cell.
struct Sqlite3FileCell
{
    qint64 rowid = 0; // table pages only
    qint64 payloadSize = 0; // 0 on interior table pages
    qint32 localSize = 0; // payload bytes held in the cell itself
    qint32 leftChild = 0; // interior pages only
    qint32 firstOverflow = 0; // 0 when the whole payload is local
    const uchar *payload = nullptr; // first payload byte
    // One past the last byte of the page the cell lies on that can hold
    // cell content: the local payload is read no further (null: the map end).
    const uchar *pageEnd = nullptr;
};

// A free page an overflow chain was read through, and the position in the
// row's values of the first field that takes bytes from it on.
struct Sqlite3FileOverflowPage
{
    qint32 page = 0;
    qsizetype cutFrom = -1; // -1: no field takes bytes from it
    // Its bytes are shown not to be the record's (a text running onto it is
    // not UTF-8 there): the record does not claim it, nor the pages after.
    bool foreign = false;
    qint64 bytes = 0; // payload bytes read from it, after its link
};

// One decoded record: a value per serial type of its header, in column order
// (NULL as an invalid QVariant, integers as int or qint64, reals as double,
// texts as QString, blobs as QByteArray).
struct Sqlite3FileRow
{
    qint64 rowid = 0;
    QList<QVariant> values;
    // Position in values of the first field whose bytes the record's body
    // does not hold whole (a carved record whose tail another cell took, a
    // payload whose overflow chain ends early): from there on the values
    // read as 0 or cut texts. -1 when every field is whole.
    qsizetype firstCut = -1;
    // A deleted record's overflow chain, as far as it was read through free
    // pages (Overflow::FreePagesOnly); empty for a record read whole from
    // its cell or through pages in use. overflowOwner tells one record's
    // chain from another's: a key of the body's bytes before the chain and
    // of its first page, the same for copies of one record (a cell a page
    // balance copied, and the copy it left in free space).
    QList<Sqlite3FileOverflowPage> overflow;
    qint64 overflowOwner = 0;
    // File offset of a carved record's first serial type; -1 for a record
    // decoded from its cell.
    qint64 offset = -1;
};

// Which serial types a column may hold, by its declaration.
struct Sqlite3ColumnFit
{
    bool null = false;
    bool integer = false;
    bool real = false;
    bool text = false;
    bool blob = false;

    explicit Sqlite3ColumnFit(const _SqliteCol &c);
    bool accepts(qint64 serialType) const
    {
        if (serialType < 0 || serialType == 10 || serialType == 11)
            return true;
        if (serialType == 0)
            return null;
        if (serialType == 7)
            return real;
        if (serialType < 12)
            return integer;
        return serialType % 2 == 0 ? blob : text;
    }
};

// The columns a carving looks for (column 0 the rowid alias), their fits
// worked out once: a scan carves many ranges with the same columns.
//
// A table that got columns by ALTER TABLE ... ADD COLUMN keeps the records
// written before as they were, with fewer fields than it now declares;
// SQLite reads the missing trailing fields as their defaults. minimumCount
// (the alias included) lets such records fit: a record fits when its fields
// match a leading part of the list at least that long. 0, or a count not
// below the list's, asks for records of the whole list only.
class Sqlite3CarveColumns
{
public:
    explicit Sqlite3CarveColumns(const QList<_SqliteCol> &columns, int minimumCount = 0);
    int count() const { return m_count; }
    // Fewest fields a record may have, the alias included.
    int minimumCount() const { return m_minimumCount; }
    // The fits of the columns after the alias.
    const std::vector<Sqlite3ColumnFit> &fits() const { return m_fits; }

private:
    int m_count = 0;
    int m_minimumCount = 0;
    std::vector<Sqlite3ColumnFit> m_fits;
};

// Decides whether a carved row is kept; an empty filter keeps every row.
// The pointer is only valid during the call.
using Sqlite3RowFilter = std::function<bool(const Sqlite3FileRow *)>;

// ---------------------------------------------------------------- the file

class Sqlite3File
{
public:
    explicit Sqlite3File(const QString &path);
    ~Sqlite3File();
    Sqlite3File(const Sqlite3File &) = delete;
    Sqlite3File &operator=(const Sqlite3File &) = delete;

    // Opens the file read-only and maps all of it; returns the page size.
    // Throws std::runtime_error: "open %1 failed. %2", "map %1 failed. %2",
    // or "invalid page size." when the header's page size is not a power of
    // two from 512 to 65536 (the format stores 65536 as 1).
    int openAndMap();
    // The same over bytes already in memory (kept by reference while this
    // object lives); the path given to the constructor is not used.
    int openBytes(const QByteArray &bytes);

    const uchar *mapBegin() const { return m_begin; }
    const uchar *mapEnd() const { return m_end; }
    qint64 size() const { return m_size; }
    int pageSize() const { return m_pageSize; }
    // Bytes of a page that hold b-tree content: the page size less the
    // reserved bytes the header names at offset 20.
    int usableSize() const { return m_usableSize; }

    // Header fields; 0 when the file is too short to hold them.
    qint32 firstFreelistTrunk() const;
    qint32 freelistPageCount() const;
    // Whole pages in the file; a partial page at the end is not counted.
    qint32 pageCount() const;

    // Page n as a b-tree page. n < 1 gives an empty record; a page past the
    // end of the file gives a record of type 0 with a null page pointer.
    Sqlite3FilePage readBtreePage(qint32 n) const;
    // Page n as a freelist trunk; the leaf count is capped at what a page
    // can hold.
    Sqlite3FileTrunk readFreelistTrunk(qint32 n) const;
    // The trunk chain from the header's first trunk: ends at a next trunk
    // outside the file or at a trunk already met.
    QList<Sqlite3FileTrunk> freelistTrunks() const;

    Sqlite3FileCell parseCell(const Sqlite3FilePage &page, const uchar *cell) const;
    // The whole payload, joined across overflow pages; shorter than the
    // payload size when the chain ends early, leaves the file or comes back
    // to a page it has already taken. In a genuine file every overflow page
    // belongs to one payload, so all payloads together hold less than the
    // file; a crafted one can send any number of cells (or carved records)
    // down one long chain. Overflow bytes gathered over the life of the
    // object are therefore capped at several times the file's size: past
    // that, payloads end after their local part.
    QByteArray cellPayload(const Sqlite3FileCell &cell) const;

    // Which pages an overflow chain is followed through. A deleted record's
    // overflow pages were freed with it and may since have been taken by
    // any b-tree: read on, its later fields would be another record's bytes.
    // FreePagesOnly follows the chain while its pages are not in use
    // (pageInUse) and each names a next page as a chain's page does (a
    // page of the file while bytes remain, 0 on the last); the payload ends
    // before the first page that is not so.
    enum class Overflow { AnyPage, FreePagesOnly };
    QByteArray cellPayload(const Sqlite3FileCell &cell, Overflow overflow) const;
    // Whether page n is part of the database as it now stands: a page of a
    // b-tree that sqlite_master names (its own among them), an overflow
    // page of one of their cells, a freelist trunk, a pointer-map page or
    // the lock-byte page. Worked out on first use by walking every tree,
    // then kept; a file whose sqlite_master cannot be walked has every page
    // in use. Pages outside the file are in use.
    bool pageInUse(qint32 n) const;

    // A free page holds one payload's bytes at a time, yet after a page was
    // freed, taken by another payload's chain and freed again, the chains of
    // both deleted records pass through it and either reads as its own.
    // Every record decoded through free pages (rowData with FreePagesOnly,
    // a row carveRecords keeps) claims the pages its chain read; a page
    // claimed by two records is theirs no more. ownFirstCut is the row's
    // firstCut with such pages counted: the fields from the first byte it
    // takes from a page another record claims read as cut. It is only
    // final once every record of a scan was decoded.
    //
    // A free page that is no b-tree page is an overflow page of a deleted
    // record: the bytes its chain read from it are that record's payload
    // (a text, a blob), whatever they look like. A record carved there is
    // its own only past the bytes the chains of claiming records read; one
    // carved from among them, or from a page no chain was read through,
    // reads as cut from its first field. A freelist trunk holds, past its
    // own header, what the page held when freed: a b-tree's cells, or a
    // deleted record's overflow bytes (the first page freed into an empty
    // freelist becomes the trunk). A record carved there reads as cut when
    // it lies among the bytes the overflow chain of a deleted record found
    // in the scan (kept or not) would read from the page.
    qsizetype ownFirstCut(const Sqlite3FileRow &row) const;
    // Whether ownFirstCut of the row can differ from its firstCut: it read
    // overflow pages, or it was carved from a free page that is no b-tree
    // page or from a freelist trunk (one a deleted record's overflow chain
    // may run through). Its verdict then waits for the end of the scan.
    bool ownedOnlyAtEnd(const Sqlite3FileRow &row) const;

    // The leaf pages at or below a page, left to right; each page at most
    // once, so a cycle of child pointers ends.
    QList<Sqlite3FilePage> leafPages(const Sqlite3FilePage &page) const;
    // The page type readBtreePage(n) gives (0 for a page past the file),
    // read alone.
    quint8 btreePageType(qint32 n) const;
    // The numbers of those pages, in the same order: the leaves themselves
    // are not read beyond their page type, and not kept.
    QList<qint32> leafPageNumbers(const Sqlite3FilePage &page) const;
    // The page and every page below it, each before its children.
    QList<Sqlite3FilePage> allPages(const Sqlite3FilePage &page) const;
    // The pages of the freelist a scan reads, trunk by trunk in chain
    // order: each trunk, then each page it lists that is no b-tree page,
    // or the leaf pages at or below a listed b-tree page (a freed interior
    // page still names its children). Each page once, however many listed
    // pages lead to it: the list never holds more than the file's pages.
    QList<qint32> freelistPages() const;
    // Whether page n is a trunk of the freelist chain.
    bool isFreelistTrunk(qint32 n) const;

    // ----- records (sqlite3filerecord.cpp)

    // Decodes the record of a parsed table cell.
    Sqlite3FileRow rowData(const Sqlite3FileCell &cell,
                           Overflow overflow = Overflow::AnyPage) const;

    // Finds records of the given columns (column 0 the rowid alias) in the
    // byte range [start, end) of the mapping, one byte position at a time: a
    // candidate is a run of serial types, one per column after the alias,
    // each of a kind the column can hold (NULL only where the column has no
    // NOT NULL, default or primary key). A row the filter keeps is appended
    // and the search goes on where the next cell can begin (the end of its
    // body, or the start of a later cell that cut it); a rejected one, at
    // the next byte. Row values: one per column, the alias's NULL first (or the
    // prefix bytes when prefix > 0, a count of raw bytes before the column
    // contents of every body).
    //
    // With a minimum count below the list's (Sqlite3CarveColumns), a
    // candidate may stop after any column from the minimum on: its field
    // count is the one its header length attests when the bytes before the
    // serial types survive, else each count that fits is tried from the
    // longest down, and the first row the filter keeps is taken. Such a row
    // has one value per field the record holds, fewer than the list's
    // columns when the record is older than the last columns added.
    //
    // The record's payload size follows from the serial types; when it is
    // more than usable - 35 bytes, the body goes on after its local part on
    // overflow pages, named by the 4 bytes after that part (a name that is
    // not a page of the file other than page 1 drops the candidate). A row's
    // rowid is the cell's own when the bytes before the serial types still
    // hold the cell's start inside the range (payload size, rowid, header
    // length, alias NULL, all agreeing with the record); else 0.
    //
    // A record's bytes are its own only up to where another cell begins:
    // one its page names (carveFreeSpace passes the page's cells and
    // freeblocks), or a later cell of the same columns written over its
    // tail. A freed record whose tail a later cell took (an UPDATE that
    // moved a row puts the new cell's payload size, rowid and header over
    // the old copy's last fields, usually its date) holds that cell's
    // bytes; such a cell counts where the bytes before its serial types
    // still show its start, as written or under a freeblock's link and
    // size (see the carving code); also where only the cell's header
    // length, alias and first serial types show it, its header cut in turn
    // by the start of a third cell or by the range's end (its payload size
    // and rowid then any varints large enough, or all under a freeblock's
    // link and size), as long as that header length (or alias) lies inside
    // the record's cell. The body ends there, its later fields
    // read as cut (firstCut), and after a kept row the search goes on at
    // that cell, so that its record is carved too.
    //
    // An overflowing record's chain is followed only through pages that
    // are free now (Overflow::FreePagesOnly); where it stops, the fields
    // after read as cut. A text that runs onto a page and is not UTF-8
    // there shows the page holding another chain's bytes: it and the
    // fields after read as cut (rowData reads the same way).
    //
    // The bodies decoded in one range add up to at most 16 times its length
    // plus 1 MiB, far more than real free space needs: bytes crafted so that
    // every position starts a page-long candidate end the search early
    // instead of costing the square of the range.
    QList<Sqlite3FileRow> carveRecords(const QList<_SqliteCol> &columns, int prefix, int usable,
                                       const uchar *start, const uchar *end,
                                       const Sqlite3RowFilter &filter = {}) const;
    QList<Sqlite3FileRow> carveRecords(const Sqlite3CarveColumns &columns, int prefix, int usable,
                                       const uchar *start, const uchar *end,
                                       const Sqlite3RowFilter &filter = {}) const;
    // Carves page n from offset to the end of the page.
    QList<Sqlite3FileRow> carvePage(const QList<_SqliteCol> &columns, int prefix, qint32 n,
                                    int offset, const Sqlite3RowFilter &filter = {}) const;
    QList<Sqlite3FileRow> carvePage(const Sqlite3CarveColumns &columns, int prefix, qint32 n,
                                    int offset, const Sqlite3RowFilter &filter = {}) const;
    // Carves the free space of a b-tree page: on a leaf page the gap between
    // the cell pointer array and the cell content, then every freeblock; any
    // other page from byte 8 to its end.
    QList<Sqlite3FileRow> carveFreeSpace(const QList<_SqliteCol> &columns, int prefix,
                                         const Sqlite3FilePage &page,
                                         const Sqlite3RowFilter &filter = {}) const;
    QList<Sqlite3FileRow> carveFreeSpace(const Sqlite3CarveColumns &columns, int prefix,
                                         const Sqlite3FilePage &page,
                                         const Sqlite3RowFilter &filter = {}) const;

private:
    int setUpMapping(const uchar *begin, qint64 size);
    // Pointer to byte offset off of the mapping, or the map end when off lies
    // at or past it.
    const uchar *at(qint64 off) const;
    // Offset of page n's first byte (may lie past the file).
    qint64 pageOffset(qint32 n) const { return qint64(n - 1) * m_pageSize; }
    // Appends up to n bytes of the overflow chain starting at page next.
    // read, when given, gets each page taken with the size out had before.
    void appendOverflow(QByteArray &out, qint64 remaining, qint32 next,
                        Overflow overflow = Overflow::AnyPage,
                        std::vector<std::pair<qint32, qint64>> *read = nullptr) const;
    void claimOverflow(const Sqlite3FileRow &row) const;
    // Whether the byte at offset lies on a page that is free (pageInUse
    // false) and no b-tree page.
    bool onFreePageOfNoBtree(qint64 offset) const;
    void markPagesInUse() const;
    // carveRecords over a range of a page whose cells and freeblocks begin
    // at cellStarts (in ascending order): a record is not read across them.
    QList<Sqlite3FileRow> carveRange(const Sqlite3CarveColumns &columns, int prefix, int usable,
                                     const uchar *start, const uchar *end,
                                     const Sqlite3RowFilter &filter,
                                     const std::vector<const uchar *> &cellStarts) const;

    QFile m_file;
    QByteArray m_bytes; // keeps the bytes of openBytes alive
    qint64 m_size = 0;
    const uchar *m_begin = nullptr;
    const uchar *m_end = nullptr;
    int m_pageSize = 0;
    int m_usableSize = 0;
    mutable qint64 m_overflowBudget = 0; // overflow bytes still to be gathered
    mutable std::vector<bool> m_inUse; // by page number; empty until worked out
    mutable std::vector<bool> m_trunk; // freelist trunks by page number
    mutable bool m_trunksKnown = false;
    // Free pages overflow chains were read through: the claiming record's
    // overflowOwner, -1 once two records claimed the page.
    mutable QHash<qint32, qint64> m_claims;
    // The same pages: the offset in the page where the bytes that claiming
    // records' chains read from it end.
    mutable QHash<qint32, qint64> m_claimedEnds;
    // Freelist trunks a deleted record's overflow chain runs into: the
    // offset in the page where the bytes that chain would read end.
    mutable QHash<qint32, qint64> m_trunkChainEnds;
};
