#pragma once

#include "android/androiddevice.h"
#include "android/androidsession.h"
#include "store/exportmessagesdb.h"
#include "store/progresspacer.h"

#include <QHash>
#include <QSet>
#include <QThread>
#include <QVarLengthArray>

#include <functional>
#include <limits>

class ProgressForm;
class QFile;
class QTcpSocket;
struct _CountryInfo;

// Whether the phone's cache database holds a load from the phone (its
// tables of phone hashes exist): false for a cache that was never loaded
// or was cleared. Only then does it know what the phone holds. Never throws.
bool androidCacheHoldsLoad(const AndroidDevice &device);

// Loads an Android phone's messages, with their attachments, from the
// companion app into the phone's cache database (androidCacheDir): a local
// message database with two tables of its own:
//   parent_hash(child, parent, phone_id, phone_line): one row per stored
//     message that came from the phone; child is the stored row's logic
//     hash, parent the logic hash of the message as the phone sent it (one
//     phone message can yield several stored ones: its text, a plain-text
//     part, one per picture; a phone message whose parts stored nothing
//     has one row with an empty child);
//     phone_id tells apart the phone's messages under one parent hash and
//     phone_line keeps what the listing said of the message beyond its hash
//     (see ensureParentHashTable); files_missing marks the rows of a
//     message whose file could not be copied (a full disk): the next load
//     fetches its parts again and fills in what is missing;
//   valid_hash(hash, phone_id): the phone messages offered in this load.
// A later load stores only what is new, and the messages of the phone that
// are gone from it leave the cache: only after a load whose distinct phone
// messages are as many as the phone announced (when it announced a number;
// an announcement that is no number proves nothing, and so does a listing
// of nothing without an announcement), and never the messages the transfer
// wrote that no load has listed yet. A message line that arrives damaged,
// and a line the phone sends after its goodbye, end the load with an error.
//
// Without the phone's ids, messages of one hash are told apart by their
// order in the listing. When such a group with parts changed on the phone in
// a way that makes its stored rows no longer sure to be whose they seemed
// (a message before others of the group deleted, lines that cannot be told
// apart fewer or more than before, rows kept from before the cache knew the
// order), the whole group leaves the cache after the listing and the phone
// is listed once more, in the same transaction, to fetch it again; a
// listing then that proves nothing (see above) undoes the load, since it
// may have left out a group taken out of the cache.
//
// The whole load is one transaction: a load that fails or is cancelled
// leaves the cache as it was. Runs under its ProgressForm (runJob); a
// success closes the dialog without a box.
class AndroidLoadSMSThread : public QThread
{
    Q_OBJECT
public:
    // device must outlive the job.
    AndroidLoadSMSThread(AndroidDevice *device, ProgressForm *form, QObject *parent = nullptr);
    ~AndroidLoadSMSThread() override;

    // The most bytes one attachment may bring by default; a larger one ends
    // the load with an error.
    static constexpr qint64 kMaxAttachmentBytes = qint64(1) << 30;
    void setMaxAttachmentBytes(qint64 bytes) { m_maxAttachmentBytes = bytes; }
    // A plain-text part up to this size becomes the message's text; a larger
    // one is kept as a file.
    static constexpr qint64 kMaxTextPartBytes = 4 << 20;

    // Told of every statement that writes bookkeeping rows, on the job's
    // thread: the message lines the listing has received so far and the
    // rows the statement wrote. For tests; unset otherwise.
    static inline std::function<void(int received, qsizetype rows)> bookkeepingObserver;

protected:
    void run() override;

private:
    struct Cancelled
    {
    };
    // One phone message being stored: the records every part shares.
    struct PhoneMessage;

    bool stopped() const;
    void checkCancel() const;
    void prepareTables();
    // The bookkeeping indexes the run set aside, built again.
    void createIndexes();
    void receiveBatch();
    void storeMessage(QStringView argument);
    void receiveAttachment(PhoneMessage &pm);
    // hash: the message's logic hash when the caller has it, else null.
    void writeAndRecord(PhoneMessage &pm, const QString *hash = nullptr);
    // Whether the cache has stored the phone message (parent, phoneKey);
    // takes over the rows of an earlier load without ids, or of a transfer,
    // that are this message's.
    bool isKnown(const QString &parent, const QString &phoneKey, const QString &marks);
    // One listing of the phone's messages, in a session of its own.
    void listPhone();
    // Whether the last listing offered every message the phone announced,
    // each once: one that repeated a line is not complete enough to remove
    // by what it left out.
    bool wholeListing() const;
    // The groups of messages the listing could not match for sure with
    // what the cache stored of them.
    QStringList unsureGroups();
    // Removes what the cache stored of the group of messages listed under
    // parent without the phone's ids, so that it is fetched again.
    void dropGroup(const QString &parent);
    // Takes back what the cache recorded of a phone message one of whose
    // files is missing, to fetch its parts again: pm then knows its rows.
    void refetchParts(PhoneMessage &pm);
    // Writes the bookkeeping rows gathered so far (at most the given
    // number); called for all before the bookkeeping tables are read or
    // changed otherwise, and at the end of each listing.
    void flushBookkeeping(qsizetype most = std::numeric_limits<qsizetype>::max());
    void clearBookkeeping();
    // Before a line is read: while the phone has sent nothing, writes
    // bookkeeping rows that are waiting.
    void writeWhileWaiting();
    // Records a phone message whose parts stored nothing.
    void recordNothingStored(PhoneMessage &pm);
    // Removes stored messages with their joins.
    void removeMessages(const QList<qint64> &rowids);
    // Room in the bookkeeping of one listing for the messages the phone
    // announced, so that it does not grow (and hash every key again) row by
    // row.
    void reserveListing();
    void prune();
    void vacuum();
    void reportCount();

    AndroidDevice *device;
    ProgressForm *form;
    QTcpSocket *socket = nullptr;
    int totalCount = -1;
    int receivedCount = 0;
    ExportMessagesDb cacheDb;

    IOS6MessageDb *m_db = nullptr;
    // The phone messages the cache has stored something of (listing keys of
    // its parent_hash rows), read when the run begins and kept up to date
    // by it.
    QSet<QString> m_known;
    // The phone messages of m_known one of whose files a load could not
    // copy: their parts are fetched again.
    QSet<QString> m_filesMissing;
    // Rows of transferred messages no load has listed yet: parent hash to
    // the row's mark.
    QMultiHash<QString, QString> m_transferred;
    // A listing line without a phone id: what it says beyond its hash
    // (lineMarks), its number of parts, and whether the cache had stored
    // its message.
    struct ListedLine
    {
        QString marks;
        int parts = 0;
        bool known = false;
        // Lines the previous load listed under the hash (0: none the cache
        // knows of), as the listing's first line of the hash found it.
        int listedBefore = 0;
    };
    // The lines without a phone id of this listing, by hash, in order. Most
    // hashes have one line: it is kept in place, without a list of its own.
    using ListedLines = QVarLengthArray<ListedLine, 1>;
    QHash<QString, ListedLines> m_groups;
    // Hashes under which the cache held messages without ids told apart by
    // their order ("#n") when the run began.
    QSet<QString> m_multiStored;
    // Hashes the previous load listed more than once, with the number of
    // their lines.
    QHash<QString, int> m_prevMulti;
    // Rows kept without an id that a message with an id took over, by hash.
    QHash<QString, QString> m_takenOver;
    // Correspondents' numbers as the phone sent them, canonicalised.
    QHash<QString, QString> m_addresses;
    // Rows of valid_hash and parent_hash not written yet (flushBookkeeping).
    struct ValidRow
    {
        QString hash, phoneKey;
    };
    QList<ValidRow> m_validRows;
    struct ParentRow
    {
        QString child, parent, phoneKey, marks;
        bool filesMissing = false;
    };
    QList<ParentRow> m_parentRows;
    // The rows of each list written so far.
    qsizetype m_validWritten = 0;
    qsizetype m_parentWritten = 0;
    static constexpr qsizetype kBookkeepingRows = 100; // rows a statement
    // Groups this listing found not to be told apart already.
    QSet<QString> m_unsure;
    // The distinct phone messages listed in this load.
    QSet<QString> m_listed;
    // This listing gave a line without an id again, word for word, under a
    // hash with more lines than the previous load listed under it: a line
    // sent twice cannot be told from another message, so the count of the
    // listing's messages proves nothing.
    bool m_repeatedLine = false;
    // The phone's "$count:" of this listing was no number (or below zero).
    bool m_countDamaged = false;
    // This listing had a "$count:" line.
    bool m_countSeen = false;
    ProgressPacer m_countPacer {0}; // paces the message count shown
    AndroidSession m_session;
    const _CountryInfo *m_country = nullptr;
    qint64 m_maxAttachmentBytes = kMaxAttachmentBytes;
    // The file every attachment part of a run is received into in turn
    // (the writer copies it before the next part comes); made at the first
    // part, open until the run ends and then removed.
    QFile *m_partFile = nullptr;
};
