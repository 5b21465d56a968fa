#pragma once

// A phone's message history played out over time by SQLite itself, from a
// seed, for measuring what recovery salvages. The history is written the way
// a phone writes its sms.db: pages of 4096 bytes, no secure delete, no
// vacuum; messages arrive one after another in several one-to-one
// conversations, texts of every length (the long ones spill onto overflow
// pages); an incoming message is marked read, an outgoing one delivered, by
// an UPDATE a little later; now and then a message is deleted, or a whole
// conversation with its handle; some tables get columns part-way; some
// histories keep a write-ahead log (checkpointed at the end or not).
//
// The history keeps the truth of every message ever written: its rowid,
// guid, text, date, correspondent and, for the deleted ones, the record as
// SQLite last wrote it. Written apart from the recovery code it measures.

#include <QByteArray>
#include <QList>
#include <QString>

struct PhoneHistoryMessage
{
    qint64 rowid = 0;
    QString guid;
    QString text;
    qint64 date = 0; // seconds since 2001
    QString correspondent; // the id of the conversation's handle
    bool fromMe = false;
    bool deleted = false;
    // Deleted with its whole conversation (and its handle).
    bool withConversation = false;
    // The record (header and body) as SQLite last wrote it; deleted
    // messages only.
    QByteArray record;
    // Every record SQLite wrote for it, at its insert and at each mark, in
    // order (the last one is record); deleted messages only.
    QList<QByteArray> versions;
};

struct PhoneHistory
{
    quint32 seed = 0;
    QString storeFolder;
    QString smsDbPath;
    bool earlyTable = false; // the 38-column message table
    bool wal = false;
    bool walCheckpointed = false; // the log folded into the file at the end
    int addedColumns = 0; // columns added part-way (message and handle tables)
    int marks = 0; // read and delivery marks
    int conversationsDeleted = 0;
    int messageRootPage = 0; // the message table's root page

    // Every message ever written, in the order written.
    QList<PhoneHistoryMessage> messages;

    int deletedCount() const;
    int longCount(int bytes) const; // deleted messages of at least bytes of text
};

// Plays out the history of seed into <storeFolder>/file-relay/.../sms.db
// (replacing any file there). Throws std::runtime_error when SQLite fails.
PhoneHistory writePhoneHistory(const QString &storeFolder, quint32 seed);

// Where a record's payload lies in a table leaf cell with pages of
// usableSize bytes: the bytes kept in the cell, the rest on overflow pages
// (each holding usableSize - 4 of them after its 4-byte link).
qint64 localPayloadSize(qint64 payloadSize, int usableSize);
