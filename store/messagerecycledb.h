#pragma once

#include "store/absdb.h"
#include "store/msgdataset.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

struct sqlite3_stmt;

// One salvaged message as recycle.db keeps it: the message in the iOS 6
// column layout, with its conversation and correspondent named by text.
struct _MsgRecycleMessage : public _MsgMessage
{
    // The conversation's chat identifier (a number, an address or a room
    // name); empty when the message's chat is unknown.
    QString chat_identifier;
    // The address of the correspondent found with the deleted row (column
    // "handle"); empty when there is none.
    QString handleAddress;
};

// Row ids given to salvaged things in a loaded data set. They are negative
// and lie in ranges of their own so that they never meet live rows:
// - a salvaged message: -(its recycle.db rowid + kRecycledMessageBase), with
//   the opposite as its order key;
// - a recovered conversation with a chat identifier, and its one handle:
//   from -(handle_id + kRecoveredChatBase) downwards, always above
//   -kUnknownChatBase;
// - a conversation of unknown correspondents, and its handle:
//   -(handle_id + kUnknownChatBase) or below.
inline constexpr qint64 kRecycledMessageBase = 2047483648LL;
inline constexpr qint64 kRecoveredChatBase = 1947483647LL;
inline constexpr qint64 kUnknownChatBase = 2047483647LL;

// True for the chat that collects recovered messages whose correspondent is
// unknown (writers skip its messages).
inline bool isUnknownRecoveredChat(qint64 chatRowid)
{
    return chatRowid <= -kUnknownChatBase;
}
// True for every conversation made from salvaged messages.
inline bool isRecoveredChat(qint64 chatRowid)
{
    return chatRowid <= -kRecoveredChatBase;
}

// The store of salvaged messages and handles of one message database: the
// file "recycle.db" in the store folder. Nothing is opened or created until
// the first operation; then a missing file is created with its schema.
class MessageRecycleDb : public AbsDb
{
public:
    // Removes from a list of salvaged messages those that are rows of the
    // live message table again (or still), by the live table's own rule of
    // what the same message is, keeping the order of the others.
    using DropLiveAgain = std::function<void(QList<_MsgRecycleMessage> &)>;

    // path: the absolute path of "recycle.db" in the store folder. A store
    // without a live table shows every salvaged message it holds.
    explicit MessageRecycleDb(const QString &path);
    // The store of a message database: whatever it gives out has been
    // through dropLiveAgain first, so that no salvaged message is ever
    // shown beside the live row it is a copy of, whichever scan found it
    // and however long ago.
    MessageRecycleDb(const QString &path, DropLiveAgain dropLiveAgain);
    ~MessageRecycleDb() override;

    // Opens recycle.db read-write, creating it with its schema when missing
    // (in one transaction: a failed creation leaves no file behind). Throws
    // Sqlite3Exception "create MessageRecycleDb error. ..." when the schema
    // cannot be made, and the wrapper's exceptions when the file cannot be
    // opened. Without creation (setCreateWhenMissing), a missing file
    // throws Sqlite3Exception with SQLITE_READONLY_DBMOVED.
    void ensureOpen() override;
    // For work that only changes or removes salvaged rows (a deletion): a
    // recycle.db that is not there was removed, and is not made anew.
    void setCreateWhenMissing(bool create) { m_createWhenMissing = create; }

    QString filePath() const { return m_path; }

    // Inserts one handle row; src_rowid is stored only when srcRowid > 0.
    qint64 insertRecycledHandle(const _MsgHandle &handle, qint64 srcRowid);
    // Inserts one message row. A guid that is not 8-4-4-4-12 letters and
    // digits is replaced by a new GUID; empty optional texts are stored as
    // NULL; cache_has_attachments says whether the record has attachments.
    qint64 insertRecycledMessage(const _MsgMessage &message, const QString &chatIdentifier,
                                 const QString &handle, qint64 srcRowid);
    // The stored handle with the same id and service; 0 when none.
    qint64 findRecycledHandle(const _MsgHandle &handle);
    // A stored message that is the same message (same guid, or the same date,
    // direction, text and handle_id; a missing text counts as empty); 0 if none.
    qint64 findRecycledMessage(const _MsgMessage &message);
    // Moves the stored copy of message to another conversation and
    // correspondent; does nothing, and returns false, when it is not stored.
    bool setRecycledMessageChat(const _MsgMessage &message, const QString &chatIdentifier,
                                const QString &handle);
    // Removes the stored row of a salvaged message as a data set holds it
    // (row id -(recycle.db rowid + kRecycledMessageBase)); does nothing for
    // any other record or a row that is gone already.
    // False when its row was not there.
    bool deleteRecycledMessage(const _MsgMessage &message);
    // The recycle.db rowid of a salvaged message in a data set; 0 for a
    // message read from the live database.
    static qint64 recycleRowidOf(const _MsgMessage &message)
    {
        return message.ROWID <= -kRecycledMessageBase ? -message.ROWID - kRecycledMessageBase : 0;
    }
    // The stored handle that had srcRowid in sms.db, with that rowid; a
    // default handle when there is none, or when stored handles of more
    // than one id had it.
    _MsgHandle recycledHandleBySrcRowid(qint64 srcRowid);

    // Every message row that is not marked skipped and not live again (see
    // the constructor), in row order, with the
    // negative row ids described above and the highlight flag set. Given
    // the data set the messages are for, their own texts and bytes are kept
    // in its value blocks, as a reader of live rows keeps them.
    QList<_MsgRecycleMessage> loadRecycledMessages(_MsgDataSet *keepIn = nullptr);
    // Every handle row, with its recycle.db rowid.
    QList<_MsgHandle> loadRecycledHandles();

    // Adds a copy of each message to the set under its row id (skipping ids
    // the set already has) and files it into a conversation: the live chat
    // with the same identifier and service when there is one, else a
    // recovered conversation made for it, or for messages without a chat
    // identifier the conversation of unknown correspondents of its
    // handle_id. Row ids of new conversations never take the key of a
    // record already in the set. Needs no open store.
    static void groupRecycledMessages(MsgDataSet &set, const QList<_MsgRecycleMessage> &messages);
    // The same, taking the messages' contents instead of copying them.
    static void groupRecycledMessages(MsgDataSet &set, QList<_MsgRecycleMessage> &&messages);
    // Removes the messages whose guid the message table of live (an open
    // sms.db) holds again, keeping the order of the others.
    static void dropLiveAgain(Sqlite3DB &live, QList<_MsgRecycleMessage> &messages);
    // Removes the messages whose flag in gone is set; the others keep their
    // order. gone holds one flag a message.
    static void removeFlagged(QList<_MsgRecycleMessage> &messages, const std::vector<bool> &gone);
    // Makes an SMS conversation with one handle (id = chatIdentifier) in the
    // set, under rowid or, when the set already has a chat or handle there,
    // under the first free row id below it. Returns the chat.
    static _MsgChat *newRecoveredChat(MsgDataSet &set, qint64 rowid, const QString &chatIdentifier);

    // The schema script of recycle.db.
    static QString schemaScript();

    // For a scan that is about to fill an empty message table inside the
    // caller's transaction: drops the indexes of the table that no look-up
    // of a scan uses and returns the statements that made them (none when
    // the table holds rows). restoreIndexes makes them again, each in one
    // pass over the rows instead of one insert at a time; a rollback brings
    // them back as well. Until restoreIndexes, findRecycledMessage knows the
    // keys of every message stored meanwhile and asks the file only about
    // keys it has stored.
    QStringList setAsideScanFreeIndexes();
    void restoreIndexes(const QStringList &statements);

private:
    void createSchema(bool removeFileOnFailure);
    // Runs a schema statement; throws with SQLite's message when it fails.
    void runDdl(const QString &sql);
    // The statements a scan runs for every row, prepared once for each
    // opening of the file (a statement of an earlier opening is finalized
    // when the next one asks for it, or with this object).
    enum KeptSlot { InsertMessage, FindMessage, KeptSlots };
    sqlite3_stmt *keptStatement(KeptSlot slot, const char *sql);
    struct Kept
    {
        sqlite3_stmt *stmt = nullptr;
        quint64 serial = 0;
    };
    Kept m_kept[KeptSlots];

    // The look-up keys of the messages stored since a scan began on an
    // empty table (see setAsideScanFreeIndexes): hashes of the bytes the
    // look-up compares, the guid and the date, direction and text.
    struct StoredKeys
    {
        bool active = false;
        quint64 openSerial = 0;
        // Both kinds of key in one table of open addressing, each by 32 bits
        // of it (a slot of 0 is free; bits of 0 are kept as 1): 4 bytes a
        // key, which the scan holds for every row it stores. Keys that share
        // their bits (a guid key among content keys as well) only send a
        // look-up to the file, which decides.
        std::vector<quint32> table;
        size_t used = 0;
        bool contains(quint64 key) const;
        void insert(quint64 key);
    };
    static quint64 guidKey(QByteArrayView utf8);
    static quint64 contentKey(qint32 date, qint32 fromMe, QByteArrayView utf8);
    StoredKeys m_stored;

public:
    // Texts a kept statement binds in one run, at most.
    static constexpr int kBoundTexts = 16;

private:
    // The UTF-8 of the texts bound by a run of a kept statement; their room
    // serves every run.
    QByteArray m_boundTexts[kBoundTexts];

    QString m_path;
    DropLiveAgain m_dropLiveAgain;
    bool m_createWhenMissing = true;
};
