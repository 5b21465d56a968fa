#pragma once

#include "android/androiddevice.h"
#include "android/androidsession.h"
#include "store/exportmessagesdb.h"
#include "store/msgdataset.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QThread>

#include <memory>

class ProgressForm;

// The journal of a phone's transfers (in its cache folder): the logic hashes
// of the messages the phone has saved that the cache has not committed yet.
QString androidTransferJournalPath(const AndroidDevice &device);
class ProgressPacer;
struct _CountryInfo;

// Writes a list of messages from any source into an Android phone through
// the companion app, in batches of at most 100 with their attachment files,
// and records every message sent in the phone's cache database
// (AndroidLoadSMSThread), so that a message the cache holds already is not
// sent again.
//
// The app saves a batch when it answers its end. Every message of a batch
// is recorded in the cache before its line leaves, under a mark (one for
// the batches of a window) whose rows are kept once the phone has answered
// them; a batch it never answers is undone (and sent again by the next
// transfer). What the phone has answered is also written to a journal
// beside the cache the moment the answer comes (and flushed to the disk beside the transfer, as
// often as the disk allows): a transfer killed before the cache commits leaves it, and the next
// transfer reads it first, records those messages in the cache and does not send them again. The
// cache is held to the job alone from its start (a reader that holds it then makes the job fail
// before anything is sent), so that only the file system can still fail the commit; the cache is
// committed however the job ends (success, cancel, error), and a commit that fails with messages on
// the phone is reported as such, never as a success. Each message recorded is also entered in the
// cache's bookkeeping (parent_hash) under the hash the phone will list it by (its line breaks as
// the phone keeps them), so that a later load neither stores it a second time nor keeps it once the
// phone has deleted it.
//
// The caller closes its own connection to the cache database before the
// job and reads it again afterwards. Runs under its ProgressForm (runJob);
// a success shows a box with the number of messages transferred.
class AndroidRestoreSMSThread : public QThread
{
    Q_OBJECT
public:
    // device must outlive the job; the records of messages are read only.
    AndroidRestoreSMSThread(AndroidDevice *device, const MsgMessageList &messages,
                            ProgressForm *form, QObject *parent = nullptr);
    ~AndroidRestoreSMSThread() override;

    static constexpr int kBatchSize = 100;
    static constexpr qint64 kChunkSize = 0x80000;
    static constexpr int kMaxPictureSide = 1080;
    // Lines held back before they are handed to the socket.
    static constexpr qsizetype kHandOffSize = 4096;
    // The batches recorded under one mark (a window). The mark keeps a copy
    // of each page its batches change that the cache had when it was set,
    // made at the page's first change (in memory): batches that share a
    // mark share those copies, where a mark for each batch copies again the
    // pages every batch changes (the indexes of guids, hashes and
    // conversations take each batch's rows all over them). A window ends
    // when its last batch is answered; one whose batch the phone never
    // answers undoes the mark's rows, and those of the batches it answered
    // are recorded again.
    // On a cache of at most smallCacheBytes when the mark is set (a first
    // transfer), the copies cannot outgrow that, and the window takes any
    // number of batches; else at most kWindowBatches (its copies stay
    // within some 25 MB).
    static constexpr int kWindowBatches = 16;
    // How long, in milliseconds, the phone is given to close the session
    // after the goodbye.
    static constexpr int kGoodbyeWait = 2000;
    static inline qint64 smallCacheBytes = 8 * 1024 * 1024; // tests lower it

    // What the last run did: messages sent and recorded, and those that the
    // cache held already (or that appeared twice in the list).
    int sentCount() const { return m_sent; }
    int alreadyThereCount() const { return m_alreadyThere; }
    int skipped() const { return skippedCount; }
    // The marks the last run set in the cache (one for each window).
    int marksSet() const { return m_marksSet; }

protected:
    void run() override;

private:
    struct Cancelled
    {
    };
    bool stopped() const;
    void checkCancel() const;
    void openCache();
    // body: the message's text without its attachment marks.
    bool alreadyStored(const _MsgMessage *m, const QString &hash, const QString &body);
    // Whether the batch from index may be recorded while the answer to the
    // one before is awaited.
    bool mayRecordAhead(int index, int total) const;
    // Records the batch from index (index moves past it) under the mark of
    // its window (set when there is none), with its lines, sent as they
    // come or, with hold, kept in the buffer; the number of messages
    // recorded and sent.
    int recordBatch(int &index, int total, bool hold, ProgressPacer &pacer,
                    const QString &counting);
    void sendMessage(const _MsgMessage *m, const QString &body);
    // Lines go out through one buffer of ours: a command that expects an
    // answer writes it all and flushes the socket.
    void sendLine(QLatin1StringView command, bool flush);
    // Every line of the transfer leaves here (the "$error:" that ends it
    // aside), after the check that the phone has sent nothing unasked.
    void writeOut(bool flush);
    // Whether the phone has sent a line; with pull, also one the socket
    // has not taken in yet.
    bool unaskedLineWaiting(bool pull) const;
    // Throws for a line the phone sent unasked (its own error text for an
    // "$error:" line), also when the phone went away in its middle: never
    // a SocketDataTransferException, which the goodbye's write may end
    // with. awaited: the batch whose answer the line follows, confirmed
    // only when the line cannot be the phone's own answer to it.
    [[noreturn]] void refuseUnaskedLine(int *awaited = nullptr);
    // The answer to the batch awaited (its number of messages sent; -1
    // after) holds: the batch is the phone's.
    void confirmAnswer(int &awaited);
    // After the goodbye, until the phone closes the session (kGoodbyeWait
    // at most): the last batch's answer holds when nothing came.
    void endSession(int &awaited);
    void handOff();
    // Sends a's file, whole, or counts it in m_attachmentsNotSent.
    void sendAttachment(const _MsgAttachment *a);
    // false (nothing sent) when the file is no picture that can be made
    // smaller; then it goes as it stands.
    bool sendPicture(const _MsgAttachment *a);
    // false when the file could not be opened or not be read to its end.
    bool sendFile(const _MsgAttachment *a);
    // m's correspondent's number as the cache writes numbers.
    const QString &correspondent(const _MsgMessage *m);
    // The journal: read at the start; the hashes of the batch just
    // answered written to it (the system has them), then flushed to the
    // disk; once the cache has committed, left with only what the cache
    // still lacks.
    void readJournal();
    void journalBatch();
    void syncJournal();
    void closeJournal() noexcept;
    void settleJournal() noexcept;
    // The logic hash under which the phone will list m (hash: m's own).
    QString phoneHash(const _MsgMessage *m, const QString &hash, const QString &body);
    void recordOne(_MsgMessage *m, const QString &hash, const QString &body);
    void flushParentRows();
    // Undoes the rows of the window's mark and records again the messages
    // of its batches the phone answered.
    void undoUnansweredBatches();
    // Ends the cache's run (the unconfirmed batch undone, the rest
    // committed); the text to report when messages that reached the phone
    // could not be recorded, else empty.
    QString finishCache() noexcept;

    AndroidDevice *device;
    MsgMessageList messages;
    ProgressForm *form;
    ExportMessagesDb cacheDb;
    int skippedCount = 0;
    QByteArray chunkBuffer;

    IOS6MessageDb *m_db = nullptr;
    const _CountryInfo *m_country = nullptr;
    AndroidSession m_session;
    QTcpSocket *m_socket = nullptr;
    // Lines not yet handed to the socket, and room for the UTF-8 of a field.
    QByteArray m_out;
    QByteArray m_scratch;
    // The batches recorded under the mark now set, oldest first: the places
    // (in messages) of the messages each recorded. The first
    // m_windowAnswered of them the phone has answered; those after them are
    // undone when the run ends.
    QList<QList<int>> m_window;
    int m_windowAnswered = 0;
    bool m_windowBounded = true; // at most kWindowBatches
    int m_marksSet = 0;
    // The lines of a batch recorded while the answer to the one before is
    // awaited stay in the buffer.
    bool m_holding = false;
    // Correspondents' numbers as the cache writes them.
    QHash<const _MsgHandle *, QString> m_addresses;
    // The rows of an unconfirmed batch could not be undone: the cache must
    // not be committed.
    bool m_cacheBroken = false;
    // The bookkeeping table was empty when the run began: its look-ups are
    // built once at the end, and the phone hashes of this run's rows are
    // looked up here meanwhile.
    bool m_parentIndexesDropped = false;
    // They are listed as they come, and entered in the sets (as their bits;
    // any other text as it stands) when one is looked up: most transfers
    // never look one up.
    QList<QString> m_runParentsListed;
    QSet<ExportMessagesDb::HashKey> m_runParents;
    QSet<QString> m_runParentTexts;
    bool isRunParent(const QString &parent);
    // The bookkeeping rows of the batch being recorded (child and phone
    // hash), entered together before the batch's end leaves.
    QList<std::pair<QString, QString>> m_parentRows;
    QByteArray m_bindBuffers[3]; // a row's values as UTF-8
    // Of each batch not yet answered: the hashes of the messages sent, and
    // of those the journal named.
    struct BatchHashes
    {
        QStringList sent;
        QStringList taken;
    };
    QList<BatchHashes> m_batchHashes;
    QFile m_journal;
    // Where this run's next lines go, and the room the file has.
    qint64 m_journalEnd = 0;
    qint64 m_journalRoom = 0;
    // Flushes the journal's lines to the disk beside the transfer.
    class JournalFlusher;
    std::unique_ptr<JournalFlusher> m_journalFlusher;
    // Messages the journal says the phone has, and those of them this run
    // recorded in the cache.
    QSet<QString> m_onPhone;
    QSet<QString> m_onPhoneTaken;
    // Whether the journal was read (or there was none): only then is it
    // settled when the cache has committed.
    bool m_journalRead = false;
    int m_sent = 0;
    // Batches the phone has answered in this session.
    int m_batchesAnswered = 0;
    int m_alreadyThere = 0;
    // Attachments that reached the phone without their file, or with only
    // a part of it: the file was missing or could not be read.
    int m_attachmentsNotSent = 0;
};
