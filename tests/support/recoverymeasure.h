#pragma once

// Measures what the recovery of deleted messages makes of a phone history
// (phonehistory.h): runs the real scans into the store's recycle.db, reads
// the salvaged messages back as the window shows them, and holds each one
// against the truth the history kept.

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

struct PhoneHistory;

struct RecoveryTally
{
    int histories = 0;
    int deleted = 0; // deleted messages
    int textInFile = 0; // ... whose text (its first 256 bytes) is still in the file
    int whole = 0; // ... whose whole record is still in the file
    int wholeElsewhere = 0; // ... of them only on pages the scans do not read
                            // (interior pages, other tables' pages)
    int longDeleted = 0; // deleted messages whose record spills onto overflow pages
    int longWhole = 0;
    int longRight = 0;

    int salvaged = 0; // salvaged rows shown
    int right = 0; // ... each a deleted message, field by field
    int rightWithoutCorrespondent = 0; // ... of them with no correspondent known
    int wrong = 0; // ... a deleted message with at least one wrong field:
    int wrongText = 0;
    int wrongDate = 0;
    int wrongCorrespondent = 0; // another conversation's (an unknown one is not wrong)
    int wrongDirection = 0;
    int wrongGuid = 0; // matched by text alone
    int madeUp = 0; // ... matching no message ever written
    int live = 0; // ... a message that is still live
    int twice = 0; // ... a deleted message shown already

    int missedWhole = 0; // whole records on pages the scans read, not salvaged right
    int historiesWrong = 0; // histories with a wrong or made-up row

    RecoveryTally &operator+=(const RecoveryTally &o);
    // One line per figure, for a report.
    QString summary() const;
};

// Runs the scans over the history's store and counts. notes, when given,
// gets a line for every wrong, made-up or missed row.
RecoveryTally measureRecovery(const PhoneHistory &history, QStringList *notes = nullptr);

// The database file as a reader sees it: with a write-ahead log, the log
// folded into a copy (the file itself is left as it is).
QByteArray databaseBytes(const QString &smsDbPath);

// The pages the recovery scans read: those of the freelist and the leaves
// of the message table's b-tree. Walked by the file format alone, bounded
// by the file's pages.
struct ScannedPages
{
    QSet<qint64> freelist;
    QSet<qint64> tableLeaves;
    bool contains(qint64 page) const
    {
        return freelist.contains(page) || tableLeaves.contains(page);
    }
};
ScannedPages scannedPages(const QByteArray &file, int tableRootPage);

// What a database file (pages of 4096 bytes) still holds of a record
// (header and body) of a table leaf cell.
struct RecordTrace
{
    // 0 nowhere, 1 whole on a page the scans read, 2 whole only elsewhere
    // (an interior page, a page of another table, an index). The record's first byte (its header's
    // length) may lie under a freeblock header; its serial types and body
    // must be there, a record that spills every overflow piece at the start
    // of some page's content.
    int whole = 0;
    // Its first 64 bytes after the header's length are on a page the scans
    // read, the first such copy at file offset headAt (or the first that
    // is cut, below).
    bool head = false;
    qint64 headAt = -1;
    // For a record that spills: the part its cell keeps is there, and names
    // this first overflow page, whose page type byte is now pageTypeNow.
    qint32 firstOverflow = 0;
    int pageTypeNow = -1;
    // The first copy of its head on those pages that stops being the
    // record before the part its cell keeps ends: where it stops, in bytes
    // of the record, and the rowid of the cell that begins there (0 when no
    // cell of a plausible size begins within a few bytes before).
    qint64 cutAt = -1;
    qint64 cutByRowid = 0;
    // For a whole record: the file offset of its copy (of its second byte)
    // and where on its page it lies (pageRegion).
    qint64 wholeAt = -1;
    QString region;
};
RecordTrace traceRecord(const QByteArray &file, const QByteArray &record,
                        const ScannedPages &scanned);

// Where a file offset lies, by the file format alone: "freelist page",
// "interior table", "index", "another table's leaf", and on a leaf of the
// scanned table "unallocated", "freeblock" or "cell" (in the cell content
// area but in no freeblock); "other" for anything else.
QString pageRegion(const QByteArray &file, qint64 offset, const ScannedPages &scanned);
