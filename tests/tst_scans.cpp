#include "recovery/messagescans.h"
#include "store/countrylibdb.h"
#include "store/ios5messagedb.h"
#include "store/ios6messagedb.h"
#include "store/messagerecycledb.h"
#include "tests/support/ios5smsdb.h"
#include "tests/support/phonesmsdb.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/testenv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtTest>
#include <functional>
#include <memory>
#include <sqlite3.h>

namespace {

// Hash of a file and of its write-ahead log, to show a scan wrote neither.
QByteArray fileState(const QString &path)
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    for (const QString &p : {path, path + "-wal", path + "-shm"}) {
        QFile f(p);
        h.addData(p.toUtf8());
        if (f.open(QIODevice::ReadOnly))
            h.addData(f.readAll());
    }
    return h.result();
}

// Keeps a write-ahead log as the phone leaves it: closing the builder's
// connection does not fold it into the database file.
void keepWalOnClose(RawSqlite &db)
{
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

struct Salvaged
{
    QString guid, text, chatIdentifier, handle;
    int date = 0, fromMe = 0;
    QVariant srcRowid;
    QString service;
};

QList<Salvaged> salvagedMessages(const QString &store)
{
    QList<Salvaged> out;
    for (const QVariantList &r : sqliteRows(store + "/recycle.db",
                                            "select guid, text, chat_identifier, handle, date, "
                                            "is_from_me, src_rowid, service from message "
                                            "order by rowid"))
        out.append({r[0].toString(), r[1].toString(), r[2].toString(), r[3].toString(),
                    r[4].toInt(), r[5].toInt(), r[6], r[7].toString()});
    return out;
}

// Salvaged messages recycle.db shows (not marked skipped).
int recoveryCountOf(const QString &store)
{
    return sqliteScalar(store + "/recycle.db", "select count(*) from message where is_skip=0")
            .toInt();
}

int recycleCount(const QString &store, const char *table)
{
    return sqliteScalar(store + "/recycle.db", QString("select count(*) from %1").arg(table))
            .toInt();
}

// The deleted messages whose guid and text still lie side by side in the
// file on a page that is not an index page.
QSet<QString> survivingRecords(const QString &path,
                               const QHash<QString, PhoneSmsDb::Message> &deleted)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = f.readAll();
    const int pageSize = (uchar(bytes[16]) << 8) | uchar(bytes[17]);
    QSet<QString> out;
    for (auto it = deleted.cbegin(); it != deleted.cend(); ++it) {
        const QByteArray probe = (it.key() + it->text).toUtf8();
        for (qsizetype k = bytes.indexOf(probe); k >= 0; k = bytes.indexOf(probe, k + 1)) {
            const qsizetype page = k / pageSize;
            const char type = bytes[page * pageSize + (page == 0 ? 100 : 0)];
            if (type != 2 && type != 10)
                out.insert(it.key());
        }
    }
    return out;
}

// The indexes of a recycle.db, name and statement, and whether SQLite
// finds them in step with the rows.
QStringList indexesOf(const QString &store)
{
    QStringList out;
    for (const QVariantList &row :
         sqliteRows(store + "/recycle.db",
                    "select name, sql from sqlite_master where type='index' and sql is not null "
                    "order by name"))
        out << row.value(0).toString() + ": " + row.value(1).toString();
    return out;
}

bool indexesSound(const QString &store)
{
    return sqliteScalar(store + "/recycle.db", "pragma integrity_check").toString() == "ok";
}

QString paddedText(const QString &head, int i)
{
    return QString("%1 %2 ").arg(head).arg(i) + QString("words of the day ").repeated(3 + i % 5);
}

// A table leaf cell as the file holds it, read by this test alone: where it
// lies, its size, its record header's length, and where each field's
// content begins and ends (offsets in the file).
struct LeafCell
{
    qint64 offset = -1;
    qint64 size = 0;
    qint64 headerLength = 0;
    QList<QPair<qint64, qint64>> fields;
};

qint64 readVarintAt(const QByteArray &b, qint64 &pos)
{
    qint64 v = 0;
    for (int i = 0; i < 9 && pos < b.size(); ++i) {
        const uchar c = uchar(b[pos++]);
        if (i == 8)
            return (v << 8) | c;
        v = (v << 7) | (c & 0x7f);
        if (!(c & 0x80))
            break;
    }
    return v;
}

qint64 fieldSize(qint64 type)
{
    static const int fixed[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
    return type < 12 ? fixed[type] : (type - 12) / 2;
}

// The cell of a row on the table's root page, which must be a leaf.
LeafCell leafCellOf(const QString &path, const QString &table, qint64 rowid)
{
    const int root = sqliteScalar(path, "select rootpage from sqlite_master where name=?", {table})
                             .toInt();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray b = f.readAll();
    int pageSize = (uchar(b[16]) << 8) | uchar(b[17]);
    if (pageSize == 1)
        pageSize = 65536;
    const qint64 base = qint64(root - 1) * pageSize;
    const qint64 header = base + (root == 1 ? 100 : 0);
    if (uchar(b[header]) != 13)
        return {};
    auto be16 = [&](qint64 at) { return (uchar(b[at]) << 8) | uchar(b[at + 1]); };
    for (int i = 0; i < be16(header + 3); ++i) {
        LeafCell cell;
        cell.offset = base + be16(header + 8 + 2 * i);
        qint64 pos = cell.offset;
        const qint64 payload = readVarintAt(b, pos);
        if (readVarintAt(b, pos) != rowid)
            continue;
        cell.size = pos - cell.offset + payload;
        const qint64 recordStart = pos;
        cell.headerLength = readVarintAt(b, pos);
        qint64 body = recordStart + cell.headerLength;
        while (pos < recordStart + cell.headerLength) {
            const qint64 size = fieldSize(readVarintAt(b, pos));
            cell.fields.append({body, body + size});
            body += size;
        }
        return cell;
    }
    return {};
}

// Bytes the varint at pos of b takes.
int varintBytes(const QByteArray &b, qint64 pos)
{
    const qint64 from = pos;
    readVarintAt(b, pos);
    return int(pos - from);
}

// Scans the phone's sms.db of a store for deleted handles, then messages,
// as the program does.
void scanIos6Store(const QString &store)
{
    IOS6MessageDb db(QDir(store), "310", false);
    MsgDataSet set;
    set.reset();
    db.chats(set);
    scanDeletedHandles(db);
    scanDeletedMessages(db, set.data()->chats.values());
}

QByteArray fileBytes(const QString &path, qint64 offset, qint64 count)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || !f.seek(offset))
        return {};
    return f.read(count);
}
} // namespace

class TestScans : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> env;
    int counter = 0;
    QString newStore()
    {
        const QString store
                = QDir(env->home()).absoluteFilePath(QString("stores/s%1").arg(++counter));
        QDir().mkpath(store);
        return store;
    }

private slots:
    void initTestCase() { env = std::make_unique<TestEnv>(); }

    void ios6ScansSalvageDeletedRows_data()
    {
        QTest::addColumn<PhoneSchema>("schema");
        // The phone's table of 50 columns (item_type .. message_action_type,
        // no message_source) and the early one of 38.
        QTest::newRow("item-type columns") << PhoneSchema::ios6();
        QTest::newRow("early table") << PhoneSchema::ios6WithoutItemType();
        PhoneSchema wal = PhoneSchema::ios6();
        wal.wal = true;
        QTest::newRow("write-ahead log") << wal;
    }

    void ios6ScansSalvageDeletedRows()
    {
        QFETCH(PhoneSchema, schema);
        const QString store = newStore();
        QSet<QString> liveGuids;
        QHash<QString, PhoneSmsDb::Message> deleted; // by guid
        QHash<QString, qint64> chatOfGuid;
        qint64 keptChat = 0, goneHandle = 0;
        {
            PhoneSmsDb sms(store, schema);
            sms.db().exec("PRAGMA secure_delete=0;");
            if (schema.wal)
                keepWalOnClose(sms.db());
            sms.begin();
            // Enough handles to fill pages, so that deleting most of them
            // frees whole pages with their cells intact.
            QList<qint64> handles;
            for (int i = 0; i < 300; ++i)
                handles << sms.addHandle(QString("+1202555%1").arg(1000 + i), "SMS", "us",
                                         QString("(202) 555-%1").arg(1000 + i));
            const qint64 kept = handles[0], gone = handles[1], other = handles[299];
            goneHandle = gone;
            keptChat = sms.addChat(kept);
            const qint64 goneChat = sms.addChat(gone);
            const qint64 otherChat = sms.addChat(other, "iMessage");
            int date = 400000000;
            auto add = [&](qint64 chat, qint64 handle, int i, const QString &head) {
                PhoneSmsDb::Message m;
                m.text = paddedText(head, i);
                m.handle = handle;
                m.date = date += 61;
                m.fromMe = i % 3 == 0;
                m.guid = PhoneSmsDb::newGuid();
                sms.addMessage(chat, m);
                chatOfGuid.insert(m.guid, chat);
                return m;
            };
            QList<PhoneSmsDb::Message> keptMessages;
            for (int i = 0; i < 150; ++i)
                keptMessages << add(keptChat, kept, i, "kept chat");
            for (int i = 0; i < 150; ++i) {
                const PhoneSmsDb::Message m = add(goneChat, gone, i, "gone chat");
                deleted.insert(m.guid, m);
            }
            QString lastGuid;
            for (int i = 0; i < 60; ++i)
                liveGuids << (lastGuid = add(otherChat, other, i, "other chat").guid);
            // A system item of a group is never salvaged.
            PhoneSmsDb::Message item;
            item.handle = kept;
            item.date = date += 61;
            item.itemType = schema.itemTypeColumns ? 1 : 0;
            item.text = schema.itemTypeColumns ? "system item" : "plain item";
            item.guid = PhoneSmsDb::newGuid();
            const qint64 itemRow = sms.addMessage(keptChat, item);
            sms.commit();

            sms.begin();
            // Every fifth message of the kept chat goes to free blocks.
            for (int i = 0; i < keptMessages.size(); ++i) {
                if (i % 5 == 2) {
                    sms.db().run("delete from message where guid=?", {keptMessages[i].guid});
                    deleted.insert(keptMessages[i].guid, keptMessages[i]);
                } else {
                    liveGuids << keptMessages[i].guid;
                }
            }
            // The other conversation goes whole, with its handle.
            sms.db().run("delete from message where handle_id=?", {gone});
            sms.db().run("delete from chat_message_join where chat_id=?", {goneChat});
            sms.db().run("delete from chat_handle_join where chat_id=?", {goneChat});
            sms.db().run("delete from chat where rowid=?", {goneChat});
            sms.db().run("delete from handle where rowid between ? and ?", {gone, handles[250]});
            if (schema.itemTypeColumns)
                sms.db().run("delete from message where rowid=?", {itemRow});
            else
                liveGuids << item.guid;
            sms.commit();
            // Updating a live row leaves its old copy in free space.
            sms.db().run("update message set text=text||'!' where guid=?", {lastGuid});
            sms.close();
        }
        const QString smsPath = PhoneSmsDb::smsDbPathOf(store);
        QCOMPARE(QFileInfo::exists(smsPath + "-wal"), schema.wal);

        IOS6MessageDb db(QDir(store), "310", false);
        MsgDataSet set;
        set.reset();
        db.chats(set);
        const QList<_MsgChat *> chats = set.data()->chats.values();
        const QString keptIdentifier = set.data()->chats.value(keptChat)->chat_identifier;
        const QByteArray before = fileState(smsPath);

        QStringList freshIndexes;
        {
            MessageRecycleDb fresh(newStore() + "/recycle.db");
            fresh.ensureOpen();
            freshIndexes = indexesOf(QFileInfo(fresh.filePath()).path());
        }
        QCOMPARE(freshIndexes.size(), 7);

        scanDeletedHandles(db);
        scanDeletedMessages(db, chats);
        QCOMPARE(fileState(smsPath), before);
        // A first scan makes some indexes after its rows: the store ends
        // with the schema's indexes, all in step with the rows.
        QCOMPARE(indexesOf(store), freshIndexes);
        QVERIFY(indexesSound(store));

        // The deleted handles are salvaged, with the rowid they had when
        // their page went to the freelist whole. (In write-ahead-log mode
        // the freed pages were written emptied; their rows live on only in
        // older frames of the log.)
        if (!schema.wal) {
            QCOMPARE(sqliteScalar(store + "/recycle.db",
                                  "select src_rowid from handle where id like ?", {"%2025551001"})
                             .toLongLong(),
                     goneHandle);
            QVERIFY(recycleCount(store, "handle") >= 200);
        }

        const QList<Salvaged> salvaged = salvagedMessages(store);
        QSet<QString> found;
        for (const Salvaged &s : salvaged) {
            QVERIFY2(!liveGuids.contains(s.guid), qPrintable(s.text));
            QVERIFY2(deleted.contains(s.guid), qPrintable(s.guid + " " + s.text));
            QVERIFY2(!found.contains(s.guid), qPrintable(s.guid));
            found.insert(s.guid);
            const PhoneSmsDb::Message &m = deleted[s.guid];
            QCOMPARE(s.text, m.text);
            QCOMPARE(s.date, m.date);
            QCOMPARE(s.fromMe, int(m.fromMe));
            if (chatOfGuid.value(s.guid) == keptChat) {
                // Its handle is still in a live one-to-one conversation.
                QCOMPARE(s.chatIdentifier, keptIdentifier);
                QCOMPARE(s.handle, keptIdentifier);
            } else if (!schema.wal || !s.chatIdentifier.isEmpty()) {
                // Named by the salvaged handle.
                QVERIFY2(s.chatIdentifier.endsWith("2025551001"), qPrintable(s.chatIdentifier));
                QCOMPARE(s.handle, s.chatIdentifier);
            }
        }
        if (schema.wal) {
            QVERIFY2(found.size() * 10 >= deleted.size() * 8,
                     qPrintable(QString("%1 of %2").arg(found.size()).arg(deleted.size())));
        } else {
            // Every deleted message whose record still lies whole outside
            // the guid index is found; the rest were overwritten when SQLite
            // rebuilt pages.
            const QSet<QString> surviving = survivingRecords(smsPath, deleted);
            QCOMPARE(found, surviving);
            QVERIFY2(found.size() * 10 >= deleted.size() * 8,
                     qPrintable(QString("%1 of %2").arg(found.size()).arg(deleted.size())));
        }

        // A rescan stores nothing twice.
        const int messages = recycleCount(store, "message");
        const int handleRows = recycleCount(store, "handle");
        scanDeletedHandles(db);
        scanDeletedMessages(db, chats);
        QCOMPARE(recycleCount(store, "message"), messages);
        QCOMPARE(recycleCount(store, "handle"), handleRows);
        QCOMPARE(fileState(smsPath), before);
        QCOMPARE(indexesOf(store), freshIndexes);
        QVERIFY(indexesSound(store));

        // The salvaged messages appear beside the live ones.
        IOS6MessageDb reader(QDir(store), "310", false);
        MsgDataSet shown;
        shown.reset();
        reader.chats(shown);
        reader.loadRecycledChats(shown);
        int inKept = 0, inRecovered = 0;
        for (const _MsgMessage *m : std::as_const(shown.data()->messages)) {
            if (m->ROWID >= 0)
                continue;
            QVERIFY(m->highlight);
            QVERIFY(m->chat);
            if (m->chat->ROWID == keptChat)
                ++inKept;
            else if (isRecoveredChat(m->chat->ROWID))
                ++inRecovered;
        }
        QCOMPARE(inKept + inRecovered, salvaged.size());
        QVERIFY(inKept > 0);
        QVERIFY(inRecovered > 100);
    }

    // Columns added to a table between the insertion of rows and their
    // deletion: the deleted records hold fewer fields than the table now
    // declares, and are salvaged whole all the same. The rows are deleted
    // sparsely, so that every record stays on a live page (in a freeblock
    // or the unallocated space), where only carving finds it.
    void ios6RowsOlderThanAddedColumns_data()
    {
        QTest::addColumn<PhoneSchema>("schema");
        QTest::addColumn<QString>("alter"); // empty: the local-database upgrade
        QTest::newRow("message table, upgraded") << PhoneSchema::ios6() << QString();
        QTest::newRow("early message table, upgraded")
                << PhoneSchema::ios6WithoutItemType() << QString();
        QTest::newRow("handle table, column added")
                << PhoneSchema::ios6() << "ALTER TABLE handle ADD COLUMN person_centric_id TEXT;";
        QTest::newRow("handle and message tables, columns added")
                << PhoneSchema::ios6()
                << "ALTER TABLE handle ADD COLUMN person_centric_id TEXT;"
                   "ALTER TABLE message ADD COLUMN message_source INTEGER DEFAULT 0;"
                   "ALTER TABLE message ADD COLUMN time_expressive_send_played INTEGER;";
    }

    void ios6RowsOlderThanAddedColumns()
    {
        QFETCH(PhoneSchema, schema);
        QFETCH(QString, alter);
        const QString store = newStore();
        const QString smsPath = PhoneSmsDb::smsDbPathOf(store);
        QHash<QString, PhoneSmsDb::Message> deleted; // by guid
        QSet<QString> deletedHandles; // uncanonicalized ids
        QList<qint64> messageRows, handleRows;
        QHash<qint64, PhoneSmsDb::Message> messageOf;
        QHash<qint64, QString> handleOf;
        qint64 chat = 0;
        int columnsBefore = 0;
        {
            PhoneSmsDb sms(store, schema);
            sms.begin();
            for (int i = 0; i < 120; ++i) {
                const QString shown = QString("(303) 555-%1").arg(1000 + i);
                const qint64 h
                        = sms.addHandle(QString("+1303555%1").arg(1000 + i), "SMS", "us", shown);
                handleRows << h;
                handleOf.insert(h, shown);
            }
            chat = sms.addChat(handleRows[0]);
            for (int i = 0; i < 150; ++i) {
                PhoneSmsDb::Message m;
                m.text = paddedText("older row", i);
                m.handle = handleRows[0];
                m.date = 410000000 + 73 * i;
                m.fromMe = i % 4 == 1;
                m.guid = QStringLiteral("0D1E7E0D-0000-4000-8000-%1")
                                 .arg(i, 12, 10, QLatin1Char('0'));
                const qint64 row = sms.addMessage(chat, m);
                messageRows << row;
                messageOf.insert(row, m);
            }
            sms.commit();
            columnsBefore = int(sms.db().columns("message").size());
            sms.close();
        }
        // The columns come after the rows.
        if (alter.isEmpty()) {
            IOS6MessageDb upgraded(QDir(store), "310", true);
            upgraded.ensureOpen();
        } else {
            RawSqlite(smsPath).exec(alter);
        }
        {
            RawSqlite raw(smsPath);
            if (alter.isEmpty() || alter.contains("message"))
                QVERIFY(raw.columns("message").size() > columnsBefore);
            // Deleted the way a phone deletes: the bytes stay. A third of
            // the rows of full pages, none of the last page, which SQLite
            // would merge into its neighbour.
            raw.exec("PRAGMA secure_delete=0; BEGIN;");
            for (int i = 1; i < messageRows.size() * 6 / 10; i += 3) {
                raw.run("delete from message where rowid=?", {messageRows[i]});
                raw.run("delete from chat_message_join where message_id=?", {messageRows[i]});
                const PhoneSmsDb::Message &m = messageOf[messageRows[i]];
                deleted.insert(m.guid, m);
            }
            for (int i = 2; i < handleRows.size() * 6 / 10; i += 3) {
                raw.run("delete from handle where rowid=?", {handleRows[i]});
                deletedHandles << handleOf.value(handleRows[i]);
            }
            raw.exec("COMMIT;");
            QCOMPARE(raw.scalar("PRAGMA freelist_count").toInt(), 0);
        }
        const QByteArray before = fileState(smsPath);

        IOS6MessageDb db(QDir(store), "310", false);
        MsgDataSet set;
        set.reset();
        db.chats(set);
        scanDeletedHandles(db);
        scanDeletedMessages(db, set.data()->chats.values());
        QCOMPARE(fileState(smsPath), before);

        QSet<QString> handlesFound;
        for (const QVariantList &r : sqliteRows(
                     store + "/recycle.db", "select uncanonicalized_id, id, service from handle"))
            if (handleOf.values().contains(r[0].toString())) {
                QVERIFY2(r[1].toString().endsWith(r[0].toString().right(4)),
                         qPrintable(r[1].toString()));
                QCOMPARE(r[2].toString(), QString("SMS"));
                handlesFound << r[0].toString();
            }
        // Stale copies of live handles, which SQLite left when it moved
        // rows, are salvaged too.
        QVERIFY(handlesFound.contains(deletedHandles));

        const QList<Salvaged> salvaged = salvagedMessages(store);
        QSet<QString> found;
        for (const Salvaged &s : salvaged) {
            QVERIFY2(deleted.contains(s.guid), qPrintable(s.guid + " " + s.text));
            const PhoneSmsDb::Message &m = deleted[s.guid];
            QCOMPARE(s.text, m.text);
            QCOMPARE(s.date, int(m.date));
            QCOMPARE(s.fromMe, int(m.fromMe));
            QCOMPARE(s.service, QString("SMS"));
            QVERIFY(!found.contains(s.guid));
            found << s.guid;
        }
        QCOMPARE(found.size(), deleted.size());
    }

    // Rows written before a column was added, some deleted, and then other
    // rows of the same pages grown by later writes, which makes SQLite move
    // cells and cut the deleted records lying in the pages' free space. A
    // record cut at its start must not come back with its fields read at a
    // wrong offset: every salvaged message is one of the deleted ones, field
    // by field, or is not salvaged at all.
    void ios6CutRecordsAfterAddedColumn_data()
    {
        QTest::addColumn<quint32>("seed");
        for (quint32 seed : {1u, 7u, 42u, 1234u, 99991u, 31337u, 2718u, 4242u})
            QTest::newRow(qPrintable(QString("seed %1").arg(seed))) << seed;
    }

    void ios6CutRecordsAfterAddedColumn()
    {
        QFETCH(quint32, seed);
        QRandomGenerator rng(seed);
        const QString store = newStore();
        const QString smsPath = PhoneSmsDb::smsDbPathOf(store);
        QHash<QString, PhoneSmsDb::Message> deleted; // by guid
        QList<qint64> rows;
        QHash<qint64, PhoneSmsDb::Message> messageOf;
        {
            PhoneSmsDb sms(store, PhoneSchema::ios6());
            sms.begin();
            const qint64 handle = sms.addHandle("+13035550177", "SMS", "us", "(303) 555-0177");
            const qint64 chat = sms.addChat(handle);
            for (int i = 0; i < 160; ++i) {
                PhoneSmsDb::Message m;
                m.text = QString("note %1 ").arg(i)
                        + QString("abcdefghij").repeated(1 + int(rng.bounded(12)));
                m.handle = handle;
                m.date = 420000000 + 61 * i;
                m.fromMe = rng.bounded(2) == 1;
                QString hex;
                for (int k = 0; k < 32; ++k)
                    hex += QChar("0123456789ABCDEF"[rng.bounded(16)]);
                m.guid = hex.left(8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-'
                        + hex.mid(16, 4) + '-' + hex.mid(20);
                const qint64 row = sms.addMessage(chat, m);
                rows << row;
                messageOf.insert(row, m);
            }
            sms.commit();
            sms.close();
        }
        RawSqlite raw(smsPath);
        // A system update adds columns; the rows keep their fields.
        raw.exec("ALTER TABLE message ADD COLUMN message_source INTEGER DEFAULT 0;"
                 "ALTER TABLE message ADD COLUMN destination_caller_id TEXT;");
        raw.exec("PRAGMA secure_delete=0; BEGIN;");
        QList<qint64> kept;
        for (int i = 0; i < rows.size() * 7 / 10; ++i) {
            if (rng.bounded(4) == 0) {
                raw.run("delete from message where rowid=?", {rows[i]});
                raw.run("delete from chat_message_join where message_id=?", {rows[i]});
                const PhoneSmsDb::Message &m = messageOf[rows[i]];
                deleted.insert(m.guid, m);
            } else {
                kept << rows[i];
            }
        }
        raw.exec("COMMIT;");
        // Later writes grow the rows around them: the new column gets a
        // value and the text a tail, so cells move into the free space.
        raw.exec("BEGIN;");
        for (qint64 row : kept)
            if (rng.bounded(3) == 0)
                raw.run("update message set destination_caller_id=?, text=text||? where rowid=?",
                        {QString("+1303555%1").arg(rng.bounded(10000), 4, 10, QLatin1Char('0')),
                         QString("z").repeated(1 + int(rng.bounded(40))), row});
        raw.exec("COMMIT;");
        raw.close();

        scanIos6Store(store);

        QSet<QString> found;
        for (const Salvaged &s : salvagedMessages(store)) {
            QVERIFY2(deleted.contains(s.guid), qPrintable(s.guid + " | " + s.text));
            const PhoneSmsDb::Message &m = deleted[s.guid];
            QCOMPARE(s.text, m.text);
            // A record whose date a moved cell overwrote is not offered.
            QCOMPARE(s.date, int(m.date));
            QCOMPARE(s.fromMe, int(m.fromMe));
            QVERIFY(!found.contains(s.guid));
            found << s.guid;
        }
        qDebug("seed %u: %lld of %lld deleted messages salvaged", seed, qint64(found.size()),
               qint64(deleted.size()));
        QVERIFY(!found.isEmpty());
    }

    // One page of a table that got columns after its rows were written; a
    // row is deleted and a later update grows another row of the page:
    //  - "start cut": the row written right after the deleted one grows too
    //    large for the freed space and goes elsewhere; its old cell joins the
    //    deleted one in one freeblock, whose header is written over the old
    //    cell's start, while the deleted record keeps the header of its own
    //    freeblock over its first 4 bytes. The text is padded so that the
    //    last of those bytes (the freeblock's size) reads as the record's
    //    header length less 4: the record then looks as if it held 4 fields
    //    fewer, which puts its body 4 bytes early, the end of its guid at the
    //    start of its text. Its text ends with "SMS", which that reading
    //    takes for the service.
    //  - "tail cut": the row written right before it is deleted as well, and
    //    the grown row is put at the end of their joint freeblock, over all
    //    of the one and the tail of the other, from its account guid on.
    // A salvaged message is a deleted one field by field, never a shifted
    // reading of it nor one whose date was cut.
    void ios6RecordCutInFreeSpace_data()
    {
        QTest::addColumn<bool>("tailCut");
        QTest::newRow("start cut") << false;
        QTest::newRow("tail cut") << true;
    }

    void ios6RecordCutInFreeSpace()
    {
        QFETCH(bool, tailCut);
        // The rows by rowid 1-10, each written before the next, so lying
        // below it in the page; 5 is the record looked at.
        QHash<qint64, PhoneSmsDb::Message> written;
        const QList<qint64> deletedRows = tailCut ? QList<qint64> {5, 4} : QList<qint64> {5};
        const qint64 grownRow = tailCut ? 8 : 6;
        struct Cells
        {
            LeafCell target, before, after, grown;
        };
        // pad lengthens the text of row 5, grow the grown row's.
        auto build = [&](int pad, int grow, Cells &cells) {
            const QString store = newStore();
            const QString smsPath = PhoneSmsDb::smsDbPathOf(store);
            PhoneSmsDb sms(store, PhoneSchema::ios6());
            sms.begin();
            // The first handle: its rowid 1 is a record field of no bytes.
            const qint64 handle = sms.addHandle("+13035550123", "SMS", "", "(303) 555-0123");
            const qint64 chat = sms.addChat(handle);
            for (int i = 1; i <= 10; ++i) {
                PhoneSmsDb::Message m;
                m.handle = handle;
                m.date = 429999000 + 60 * i;
                m.fromMe = i % 2 == 1;
                m.guid = QString("5F3A9C1E-7B2D-4E8F-A6C0-%1").arg(i, 12, 10, QLatin1Char('0'));
                m.text = QString("message %1, ").arg(i) + QString("so far so good ").repeated(3);
                if (i == 5)
                    m.text = "Meet me at the north gate of the park at six, "
                            + QString("bring the tickets ").repeated(15).left(pad)
                            + "I will send the door code by SMS";
                if (sms.addMessage(chat, m) != i)
                    return QString();
                written.insert(i, m);
            }
            sms.commit();
            RawSqlite &raw = sms.db();
            // A system update adds columns; the rows keep their fields.
            raw.exec("ALTER TABLE message ADD COLUMN message_source INTEGER DEFAULT 0;"
                     "ALTER TABLE message ADD COLUMN destination_caller_id TEXT;");
            cells.target = leafCellOf(smsPath, "message", 5);
            cells.before = leafCellOf(smsPath, "message", 4);
            cells.after = leafCellOf(smsPath, "message", 6);
            raw.exec("PRAGMA secure_delete=0;");
            for (qint64 row : deletedRows) {
                raw.run("delete from chat_message_join where message_id=?", {row});
                raw.run("delete from message where rowid=?", {row});
            }
            raw.run("update message set destination_caller_id='+13035550199', text=text||? "
                    "where rowid=?",
                    {QString("x").repeated(grow), grownRow});
            cells.grown = leafCellOf(smsPath, "message", grownRow);
            sms.close();
            return store;
        };

        // A first build measures the cells.
        Cells first;
        QVERIFY(!build(0, 10, first).isEmpty());
        const LeafCell &target = first.target;
        QVERIFY(target.offset > 0 && first.before.offset > 0 && first.after.offset > 0
                && first.grown.offset > 0);
        QCOMPARE(first.after.offset + first.after.size, target.offset);
        QCOMPARE(target.offset + target.size, first.before.offset);
        QVERIFY(target.headerLength < 128 && target.fields.size() == 50);
        const qint64 targetEnd = target.offset + target.size;
        const int pad
                = tailCut ? 0 : int(((target.headerLength - 4 - target.size) % 256 + 256) % 256);
        // The cut: inside the account guid, before the date.
        const qint64 cutAt = target.fields[13].first + 20;
        QVERIFY(cutAt > target.fields[2].second);
        const int grow = tailCut
                // Over the row before and the target's tail.
                ? int(10 + first.before.size + (targetEnd - cutAt) - first.grown.size)
                // Too large for the freed space.
                : int(10 + first.after.size + target.size + pad - first.grown.size + 40);
        QVERIFY(grow > 0);
        Cells cells;
        const QString store = build(pad, grow, cells);
        QVERIFY(!store.isEmpty());
        const QString smsPath = PhoneSmsDb::smsDbPathOf(store);
        if (tailCut) {
            QCOMPARE(cells.grown.offset, cutAt);
        } else {
            QVERIFY(cells.grown.offset + cells.grown.size <= cells.after.offset);
            // The freeblock header over the record's first bytes: its size's
            // low byte where the header length was, then the alias's 0.
            const QByteArray start = fileBytes(smsPath, cells.target.offset, 5);
            QCOMPARE(int(uchar(start[3])), int(cells.target.headerLength - 4));
            QCOMPARE(int(uchar(start[4])), 0);
        }

        scanIos6Store(store);
        QSet<QString> found;
        for (const Salvaged &s : salvagedMessages(store)) {
            const auto it = std::find_if(deletedRows.begin(), deletedRows.end(),
                                         [&](qint64 row) { return written[row].guid == s.guid; });
            QVERIFY2(it != deletedRows.end(), qPrintable(s.guid + " | " + s.text));
            const PhoneSmsDb::Message &m = written[*it];
            QCOMPARE(s.text, m.text);
            QCOMPARE(s.date, int(m.date));
            QCOMPARE(s.fromMe, int(m.fromMe));
            QCOMPARE(s.service, QString("SMS"));
            found << s.guid;
        }
        // Whole but for its start, the record is found at its true reading;
        // cut before its date, it is not offered at all.
        QCOMPARE(found.contains(written[5].guid), !tailCut);
    }

    // One page of a table that got columns after its rows; rows 301-310,
    // each written before the next and so lying below it in the page, 305
    // the record looked at ("the record"). Rowids of two bytes and payload
    // sizes of two: a freeblock header over a cell's first 4 bytes takes
    // exactly its payload size and rowid.
    //  - "start cut, unallocated": the record is deleted (a freeblock header
    //    over its first 4 bytes), then every row below it: the cell content
    //    start moves past it and it lies in the unallocated space with the
    //    header of its freed cell over its start.
    //  - "tail taken, freeblock": the record is deleted; a new row goes into
    //    the end of its freeblock, over the record's date and all after it;
    //    the new row is deleted too. The record's bytes hold the new row's
    //    whole cell where its date was.
    //  - "tail taken, unallocated": the same, then every row below them is
    //    deleted, so that both lie in the unallocated space.
    // A salvaged message is a deleted one field by field; the new row comes
    // back, and so does the record when its date is its own.
    void ios6RecordInFreedSpaceOfAPage_data()
    {
        QTest::addColumn<bool>("tailTaken");
        QTest::addColumn<bool>("absorbed");
        QTest::newRow("start cut, unallocated") << false << true;
        QTest::newRow("tail taken, freeblock") << true << false;
        QTest::newRow("tail taken, unallocated") << true << true;
    }

    void ios6RecordInFreedSpaceOfAPage()
    {
        QFETCH(bool, tailTaken);
        QFETCH(bool, absorbed);
        const qint64 target = 305;
        const qint64 newRow = 311;
        QHash<qint64, PhoneSmsDb::Message> written;
        struct Cells
        {
            LeafCell target, taker;
            QByteArray targetBytes; // as written
            int page = 0;
        };
        // takerText: length of the new row's text (-1: no new row).
        auto build = [&](int takerText, Cells &cells) {
            written.clear();
            const QString store = newStore();
            const QString smsPath = PhoneSmsDb::smsDbPathOf(store);
            PhoneSmsDb sms(store, PhoneSchema::ios6());
            RawSqlite &raw = sms.db();
            const qint64 handle = sms.addHandle("+13035550123", "SMS", "", "(303) 555-0123");
            sms.addChat(handle);
            raw.run("insert into sqlite_sequence(name, seq) values('message', 300)");
            auto add = [&](int i, const QString &text, const QVariant &roomnames) {
                PhoneSmsDb::Message m;
                m.handle = handle;
                m.date = 429999000 + 60 * i;
                m.fromMe = i % 2 == 1;
                m.guid = QString("5F3A9C1E-7B2D-4E8F-A6C0-%1").arg(i, 12, 10, QLatin1Char('0'));
                m.text = text;
                m.service = "SMS";
                const qint64 row = raw.run(
                        "insert into message(guid, text, handle_id, service, account, date, "
                        "date_read, date_delivered, is_from_me, is_finished, is_sent, "
                        "cache_roomnames) values(?,?,?,?,?,?,?,?,?,1,?,?)",
                        {m.guid, m.text, handle, m.service, "p:+12025550100", m.date,
                         m.fromMe ? 0 : m.date + 30, m.fromMe ? m.date + 5 : 0, int(m.fromMe),
                         int(m.fromMe), roomnames});
                written.insert(row, m);
                return row;
            };
            raw.exec("BEGIN");
            for (int i = 301; i <= 310; ++i) {
                // The record's long room names give its tail, after the
                // date, room for a whole new row's cell.
                const bool isTarget = i == target;
                if (add(i, QString("message %1, ").arg(i) + QString("so far so good ").repeated(isTarget ? 6 : 3),
                        isTarget ? QVariant(QString("chat%1").arg(QString("7").repeated(220))) : QVariant())
                    != i)
                    return QString();
            }
            raw.exec("COMMIT");
            raw.exec("ALTER TABLE message ADD COLUMN message_source INTEGER DEFAULT 0;"
                     "ALTER TABLE message ADD COLUMN destination_caller_id TEXT;");
            cells.target = leafCellOf(smsPath, "message", target);
            cells.targetBytes = fileBytes(smsPath, cells.target.offset, cells.target.size);
            raw.exec("PRAGMA secure_delete=0;");
            raw.run("delete from message where rowid=?", {target});
            if (takerText >= 0) {
                if (add(int(newRow), QString("n").repeated(takerText), QVariant()) != newRow)
                    return QString();
                cells.taker = leafCellOf(smsPath, "message", newRow);
                raw.run("delete from message where rowid=?", {newRow});
            }
            if (absorbed)
                raw.run("delete from message where rowid>? and rowid<=310", {target});
            cells.page = raw.scalar("select rootpage from sqlite_master where name='message'").toInt();
            sms.close();
            return store;
        };

        int takerText = -1;
        if (tailTaken) {
            // A first build measures the cells: the new row is to begin one
            // byte into the record's date, so that the date reads the new
            // row's first bytes and nothing before it changes.
            Cells first;
            // (A text of 60 bytes or more has a serial type of two bytes.)
            QVERIFY(!build(60, first).isEmpty());
            QVERIFY(first.target.offset > 0 && first.taker.offset > 0);
            const qint64 want = first.target.offset + first.target.size
                    - (first.target.fields[15].first + 1);
            takerText = int(60 + want - first.taker.size);
            QVERIFY(takerText >= 60);
        }
        Cells cells;
        const QString store = build(takerText, cells);
        QVERIFY(!store.isEmpty());
        const LeafCell &t = cells.target;
        QVERIFY(t.offset > 0 && t.headerLength < 128 && t.fields.size() == 50);
        const QString smsPath = PhoneSmsDb::smsDbPathOf(store);

        // The page shows the case: a freeblock header over the record's
        // payload size and rowid, its header length and serial types whole,
        // in the unallocated space or the first freeblock.
        const qint64 pageStart = qint64(cells.page - 1) * 4096;
        QCOMPARE(t.offset / 4096, pageStart / 4096);
        const QByteArray header = fileBytes(smsPath, pageStart, 8);
        auto be16 = [&](int at) { return (uchar(header[at]) << 8) | uchar(header[at + 1]); };
        QCOMPARE(int(uchar(header[0])), 13);
        const QByteArray now = fileBytes(smsPath, t.offset, t.size);
        const int sizeBytes = varintBytes(cells.targetBytes, 0);
        QCOMPARE(sizeBytes + varintBytes(cells.targetBytes, sizeBytes), 4);
        QVERIFY(now.left(4) != cells.targetBytes.left(4));
        if (absorbed) {
            QCOMPARE(be16(1) == 0 || be16(1) > t.offset + t.size - pageStart, true);
            QVERIFY(8 + 2 * be16(3) <= t.offset - pageStart);
            QVERIFY(t.offset + t.size - pageStart <= be16(5));
        } else {
            QCOMPARE(qint64(be16(1)), t.offset - pageStart);
        }
        if (tailTaken) {
            QCOMPARE(cells.taker.offset, t.fields[15].first + 1);
            const qint64 kept = cells.taker.offset - t.offset;
            QCOMPARE(now.mid(4, kept - 4), cells.targetBytes.mid(4, kept - 4));
            QCOMPARE(now.mid(kept), fileBytes(smsPath, cells.taker.offset, cells.taker.size));
        } else {
            QCOMPARE(now.mid(4), cells.targetBytes.mid(4));
        }

        scanIos6Store(store);
        QSet<qint64> found;
        for (const Salvaged &s : salvagedMessages(store)) {
            qint64 row = 0;
            for (auto it = written.cbegin(); it != written.cend(); ++it)
                if (it->guid == s.guid)
                    row = it.key();
            QVERIFY2(row > 0, qPrintable(s.guid + " | " + s.text));
            const PhoneSmsDb::Message &m = written[row];
            QCOMPARE(s.text, m.text);
            QCOMPARE(s.date, int(m.date));
            QCOMPARE(s.fromMe, int(m.fromMe));
            QCOMPARE(s.service, QString("SMS"));
            found << row;
        }
        QSet<qint64> expected;
        if (!tailTaken)
            expected << target;
        else
            expected << newRow;
        if (absorbed)
            for (qint64 row = target + 1; row <= 310; ++row)
                expected << row;
        QCOMPARE(found, expected);
    }

    // A long message goes on on overflow pages; it is deleted, and its
    // pages go to the freelist. Later steps:
    //  - "pages free since": none; the message is salvaged whole.
    //  - "pages taken by a later long message, freed again": another
    //    message as long takes the same pages for its own overflow, each
    //    naming the next as before, and is deleted in turn. The pages are
    //    free and chained, but hold the later message's text: neither
    //    record provably owns them, and neither is offered.
    void ios6OverflowPagesTakenAndFreedAgain_data()
    {
        QTest::addColumn<bool>("reused");
        QTest::newRow("pages free since") << false;
        QTest::newRow("pages taken by a later long message, freed again") << true;
    }

    void ios6OverflowPagesTakenAndFreedAgain()
    {
        QFETCH(bool, reused);
        const QString store = newStore();
        const QString smsPath = PhoneSmsDb::smsDbPathOf(store);
        QHash<QString, PhoneSmsDb::Message> written; // by guid
        // Each message takes one overflow page. The first keeps only some
        // 600 bytes in its cell; the later one some 2,600, more than the
        // first one's freed cell, so that it goes into the page's
        // unallocated space and leaves the first one's local part whole.
        auto longText = [](const char *word) {
            QString t;
            const int length = qstrcmp(word, "first") == 0 ? 4500 : 6500;
            for (int i = 0; t.size() < length; ++i)
                t += QString("%1 %2 ").arg(QLatin1String(word)).arg(i, 4, 10, QLatin1Char('0'));
            return t;
        };
        qint64 firstCell = 0;
        {
            PhoneSmsDb sms(store, PhoneSchema::ios6());
            RawSqlite &raw = sms.db();
            raw.exec("PRAGMA secure_delete=0;");
            const qint64 handle = sms.addHandle("+13035550123", "SMS", "", "(303) 555-0123");
            const qint64 chat = sms.addChat(handle);
            auto add = [&](int i, const QString &text) {
                PhoneSmsDb::Message m;
                m.handle = handle;
                m.date = 429999000 + 60 * i;
                m.fromMe = i % 2 == 1;
                m.guid = QString("6A1B2C3D-4E5F-4A7B-8C9D-%1").arg(i, 12, 10, QLatin1Char('0'));
                m.text = text;
                written.insert(m.guid, m);
                return sms.addMessage(chat, m);
            };
            // Short messages after it, below it in the page: its cell, once
            // freed, stays a freeblock instead of joining the unallocated
            // space.
            const qint64 first = add(7, longText("first"));
            for (int i = 1; i <= 2; ++i)
                add(i, QString("short message %1").arg(i));
            // A freelist trunk, so that the pages freed below become its
            // leaves and stay out of every b-tree.
            raw.exec("create table filler(x); drop table filler;");
            firstCell = leafCellOf(smsPath, "message", first).offset;
            raw.run("delete from chat_message_join where message_id=?", {first});
            raw.run("delete from message where rowid=?", {first});
            if (reused) {
                const qint64 later = add(8, longText("later"));
                raw.run("delete from chat_message_join where message_id=?", {later});
                raw.run("delete from message where rowid=?", {later});
            }
            sms.close();
        }
        // The fixture holds the case: the first message's local part is
        // there; its first overflow page holds its own text's next words,
        // or the later message's.
        const QByteArray bytes = fileBytes(smsPath, 0, QFileInfo(smsPath).size());
        QVERIFY(firstCell > 0);
        const QByteArray firstText = longText("first").toUtf8();
        QVERIFY(bytes.contains(firstText.left(200)));
        QCOMPARE(bytes.contains(firstText.mid(2000, 200)), !reused);
        QCOMPARE(bytes.contains(longText("later").toUtf8().mid(4000, 200)), reused);

        scanIos6Store(store);
        QSet<QString> found;
        for (const Salvaged &s : salvagedMessages(store)) {
            QVERIFY2(written.contains(s.guid), qPrintable(s.guid));
            const PhoneSmsDb::Message &m = written[s.guid];
            QCOMPARE(s.text, m.text);
            QCOMPARE(s.date, int(m.date));
            found << s.guid;
        }
        QCOMPARE(found.contains(
                         QString("6A1B2C3D-4E5F-4A7B-8C9D-%1").arg(7, 12, 10, QLatin1Char('0'))),
                 !reused);
    }

    void ios6RecordInsideADeletedText_data()
    {
        // Where in the long text the bytes that read as a record lie: on
        // its first overflow page (more follow), on its last one, or in the
        // part its cell keeps; and whether they read as a handle record
        // rather than a message record.
        QTest::addColumn<int>("at");
        QTest::addColumn<bool>("handle");
        // Whether the file has a freelist trunk before the message is
        // deleted. Without one, the first page freed (the text's first
        // overflow page) becomes the trunk: its first bytes are the
        // trunk's own, the rest are still the text's.
        QTest::addColumn<bool>("trunkBefore");
        for (const bool trunk : {true, false}) {
            const char *t = trunk ? "" : ", page made the trunk";
            QTest::addRow("on an overflow page the chain goes on from%s", t)
                    << 2500 << false << trunk;
            QTest::addRow("on the last overflow page%s", t) << 8000 << false << trunk;
            if (trunk)
                QTest::addRow("in the part the cell keeps") << 300 << false << trunk;
            QTest::addRow("a handle on an overflow page%s", t) << 2500 << true << trunk;
            QTest::addRow("a handle on the last overflow page%s", t) << 8000 << true << trunk;
        }
    }

    // A text holds whatever its sender typed, among it bytes that read as a
    // whole message record (serial types and a body with a guid, a handle,
    // "SMS" and a date) or handle record (a number and "SMS"). Deleted, the
    // text lies in free space, its overflow pages on the freelist; those
    // bytes are the text's, not a record: the scans salvage the deleted
    // message itself, and nothing made of its text.
    void ios6RecordInsideADeletedText()
    {
        QFETCH(int, at);
        QFETCH(bool, handle);
        QFETCH(bool, trunkBefore);
        const QString store = newStore();
        const QString smsPath = PhoneSmsDb::smsDbPathOf(store);
        // A record of the message table's first 37 columns after the
        // alias, every byte below 0x80 and none 0, so that it is plain
        // text: guid, text, handle 1, service "SMS", a date, is_from_me 1.
        const QByteArray fakeGuid = "DEADBEEF-0000-4000-8000-000000000001";
        const QByteArray fakeText = "Forged";
        QByteArray types;
        types += char(13 + 2 * 36); // guid
        types += char(13 + 2 * fakeText.size()); // text
        types += QByteArray::fromHex("080a010a0a0a0808"); // replace .. type
        types += char(13 + 2 * 3); // service
        types += QByteArray::fromHex("0a0a08"); // account, account_guid, error
        types += QByteArray::fromHex("040808"); // date, date_read, date_delivered
        types += QByteArray::fromHex("0909080908080808090809080808080808"); // the flags
        types += QByteArray::fromHex("0a0808"); // cache_roomnames .. was_deduplicated
        QCOMPARE(types.size(), 37);
        const QByteArray fakeId = "+12025550666";
        const QByteArray fake = handle
                // id, country, service, uncanonicalized_id (NULL)
                ? char(13 + 2 * 12) + QByteArray("\x11\x13\x0a") + fakeId + "usSMS"
                : types + fakeGuid + fakeText + char(1) + "SMS" + QByteArray::fromHex("18404040");
        QString longText;
        for (int i = 0; longText.size() < 9000; ++i)
            longText += QString("line %1 of a long text. ").arg(i, 4, 10, QLatin1Char('0'));
        longText.replace(at, fake.size(), QString::fromLatin1(fake));
        const QString realGuid = "6A1B2C3D-4E5F-4A7B-8C9D-000000000077";
        {
            PhoneSmsDb sms(store, PhoneSchema::ios6());
            RawSqlite &raw = sms.db();
            raw.exec("PRAGMA secure_delete=0;");
            const qint64 bank = sms.addHandle("+12025550101");
            QCOMPARE(bank, 1);
            sms.addText(sms.addChat(bank), "a message of the other chat", bank, 429990000);
            const qint64 sender = sms.addHandle("+12025550102");
            const qint64 chat = sms.addChat(sender);
            PhoneSmsDb::Message m;
            m.handle = sender;
            m.date = 429999000;
            m.guid = realGuid;
            m.text = longText;
            const qint64 id = sms.addMessage(chat, m);
            // Messages after it keep its freed cell a freeblock; a freelist
            // trunk keeps its overflow pages whole as the trunk's leaves.
            for (int i = 1; i <= 2; ++i)
                sms.addText(chat, QString("short message %1").arg(i), sender, 430000000 + i);
            if (trunkBefore)
                raw.exec("create table filler(x); drop table filler;");
            QCOMPARE(raw.scalar("PRAGMA freelist_count").toInt() > 0, trunkBefore);
            raw.run("delete from chat_message_join where message_id=?", {id});
            raw.run("delete from message where rowid=?", {id});
            sms.close();
        }
        QVERIFY(fileBytes(smsPath, 0, QFileInfo(smsPath).size()).contains(fake));

        scanIos6Store(store);
        QStringList guids;
        for (const Salvaged &s : salvagedMessages(store)) {
            guids << s.guid;
            if (s.guid == realGuid)
                QCOMPARE(s.text, longText);
        }
        QVERIFY2(!guids.contains(QString::fromLatin1(fakeGuid)), qPrintable(guids.join(' ')));
        // With its first overflow page made the trunk, the text's bytes
        // there are lost to the trunk's own: the message is not whole.
        QCOMPARE(guids, trunkBefore ? QStringList {realGuid} : QStringList());
        for (const QVariantList &r : sqliteRows(store + "/recycle.db", "select id from handle"))
            QVERIFY2(!r.value(0).toString().endsWith("2025550666"),
                     qPrintable(r.value(0).toString()));
    }

    void ios6FieldsOfAWrongType_data()
    {
        // A column of the deleted rows and the value they hold there when
        // deleted; whether they are salvaged as they were then.
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("salvaged");
        QTest::newRow("date an integer") << "date" << "date" << true;
        QTest::newRow("date a real") << "date" << "date + 0.25" << true;
        QTest::newRow("date a text") << "date" << "'yesterday'" << false;
        QTest::newRow("date a blob") << "date" << "x'18404040'" << false;
        QTest::newRow("date_read a text") << "date_read" << "'soon'" << false;
        QTest::newRow("handle_id a text") << "handle_id" << "'nobody'" << false;
        QTest::newRow("is_from_me a text") << "is_from_me" << "'yes'" << false;
    }

    // Rows whose pages went to the freelist whole are decoded from their
    // cells, with no column list to hold their fields to the types the
    // table declares. A text or blob where a number belongs would come back
    // as 0: a date of 1 January 2001, a message of no one, one received. A
    // number is the record's own (a real to the second). The copies the
    // update left in free space hold the values before it, the rows' own
    // as well.
    void ios6FieldsOfAWrongType()
    {
        QFETCH(QString, column);
        QFETCH(QString, value);
        QFETCH(bool, salvaged);
        const QString store = newStore();
        QHash<QString, PhoneSmsDb::Message> deleted; // by guid
        {
            PhoneSmsDb sms(store, PhoneSchema::ios6());
            sms.db().exec("PRAGMA secure_delete=0;");
            sms.begin();
            const qint64 h = sms.addHandle("+12025550111");
            const qint64 chat = sms.addChat(h);
            for (int i = 0; i < 150; ++i) {
                PhoneSmsDb::Message m;
                m.text = paddedText("typed", i);
                m.handle = h;
                m.date = 400000000 + 61 * i;
                m.fromMe = i % 2 == 1;
                m.guid = QString("7D0F2A10-0000-4000-8000-%1").arg(i, 12, 10, QChar('0'));
                sms.addMessage(chat, m);
                deleted.insert(m.guid, m);
            }
            for (int i = 0; i < 40; ++i)
                sms.addText(chat, paddedText("kept", i), h, 410000000 + i);
            sms.commit();
            sms.db().exec(QString("UPDATE message SET %1=%2 WHERE guid LIKE '7D0F2A10-%';"
                                  "DELETE FROM message WHERE guid LIKE '7D0F2A10-%';")
                                  .arg(column, value));
            sms.close();
        }
        scanIos6Store(store);
        int found = 0;
        for (const Salvaged &s : salvagedMessages(store)) {
            if (!deleted.contains(s.guid))
                continue;
            ++found;
            const PhoneSmsDb::Message &m = deleted[s.guid];
            QCOMPARE(s.text, m.text);
            QCOMPARE(s.date, int(m.date));
            QCOMPARE(s.chatIdentifier, QString("+12025550111"));
            QCOMPARE(s.fromMe, int(m.fromMe));
        }
        if (salvaged)
            QVERIFY2(found >= 100, qPrintable(QString::number(found)));
    }

    // The same for the older phone layout: SMS and iMessage rows written
    // before a column was added to the message table.
    void ios5RowsOlderThanAnAddedColumn()
    {
        const QString store = newStore();
        const QString smsPath = IOS5SmsDb::smsDbPathOf(store);
        QHash<qint64, QString> deletedSms; // date (seconds since 1970) -> text
        QHash<QString, QString> deletedIMessages; // guid -> text
        {
            IOS5SmsDb sms(store);
            sms.exec("BEGIN");
            const qint64 group = sms.addGroup(1);
            sms.addMember(group, "+12025550144");
            QList<IOS5SmsDb::IMessage> ims;
            for (int i = 0; i < 45; ++i) {
                IOS5SmsDb::IMessage m;
                m.handle = "+12025550155";
                m.date = 385000000 + 41 * i;
                m.dateDelivered = i % 2 ? m.date + 3 : 0;
                m.text = paddedText("older imessage", i);
                m.guid = QStringLiteral("7A11C0DE-0000-4000-8000-%1")
                                 .arg(i, 12, 10, QLatin1Char('0'));
                sms.addIMessage(m);
                ims << m;
            }
            QList<qint64> rows;
            QHash<qint64, QPair<qint64, QString>> sent;
            for (int i = 0; i < 150; ++i) {
                const QString text = paddedText("older sms", i);
                const qint64 date = 1350000000 + 97 * i;
                const qint64 id = sms.addSms(group, "+12025550144", date, i % 2 ? 3 : 2, text);
                rows << id;
                sent.insert(id, {date, text});
            }
            sms.exec("COMMIT");
            // A system update adds a column; the rows keep their fields.
            sms.exec("ALTER TABLE message ADD COLUMN sr_ck_sync_state INTEGER DEFAULT 0;");
            sms.exec("PRAGMA secure_delete=0;");
            sms.exec("BEGIN");
            for (int i = 1; i < rows.size() * 6 / 10; i += 3) {
                sms.db().run("delete from message where rowid=?", {rows[i]});
                deletedSms.insert(sent[rows[i]].first, sent[rows[i]].second);
            }
            for (int i = 0; i < ims.size(); i += 3) {
                sms.db().run("delete from message where madrid_guid=?", {ims[i].guid});
                deletedIMessages.insert(ims[i].guid, ims[i].text);
            }
            sms.exec("COMMIT");
            QCOMPARE(sms.db().scalar("PRAGMA freelist_count").toInt(), 0);
            sms.close();
        }
        const QByteArray before = fileState(smsPath);

        IOS5MessageDb db(QDir(store), "310");
        scanDeletedMessages(db);
        QCOMPARE(fileState(smsPath), before);

        QSet<qint64> smsFound;
        QSet<QString> imFound;
        for (const Salvaged &s : salvagedMessages(store)) {
            if (s.service == "SMS") {
                const qint64 date = s.date + 978307200LL;
                QVERIFY2(deletedSms.contains(date), qPrintable(s.text));
                QCOMPARE(s.text, deletedSms.value(date));
                QVERIFY(s.chatIdentifier.endsWith("2025550144"));
                QVERIFY(!smsFound.contains(date));
                smsFound << date;
            } else {
                QVERIFY2(deletedIMessages.contains(s.guid), qPrintable(s.guid));
                QCOMPARE(s.text, deletedIMessages.value(s.guid));
                QVERIFY(!imFound.contains(s.guid));
                imFound << s.guid;
            }
        }
        QCOMPARE(smsFound.size(), deletedSms.size());
        QCOMPARE(imFound.size(), deletedIMessages.size());
    }

    void ios5ScanSalvagesDeletedRows()
    {
        const QString store = newStore();
        QHash<QString, qint64> deletedSms; // text -> date (seconds since 1970)
        QHash<QString, int> deletedFlags;
        QHash<QString, QString> deletedIMessages; // guid -> text
        QSet<QString> liveTexts;
        {
            IOS5SmsDb sms(store);
            sms.exec("PRAGMA secure_delete=0;");
            sms.exec("BEGIN");
            const qint64 group = sms.addGroup(1);
            sms.addMember(group, "+12025550111");
            QList<qint64> rows;
            QHash<qint64, QString> textOf;
            for (int i = 0; i < 240; ++i) {
                const QString text = paddedText("sms", i);
                const qint64 date = 1350000000 + 90 * i;
                const int flags = i % 2 ? 3 : 2;
                const qint64 id = sms.addSms(group, "+12025550111", date, flags, text);
                rows << id;
                textOf.insert(id, text);
                if (i >= 60 && i < 180) {
                    deletedSms.insert(text, date);
                    deletedFlags.insert(text, flags);
                } else if (i % 4 == 1) {
                    deletedSms.insert(text, date);
                    deletedFlags.insert(text, flags);
                } else {
                    liveTexts << text;
                }
            }
            for (int i = 0; i < 40; ++i) {
                IOS5SmsDb::IMessage m;
                m.handle = "+12025550122";
                m.date = 380000000 + 50 * i;
                m.dateDelivered = i % 2 ? m.date + 5 : 0;
                m.text = paddedText("imessage", i);
                // Fixed guids, so that every run lays the pages out alike.
                m.guid = QStringLiteral("5C0F2A10-0000-4000-8000-%1")
                                 .arg(i, 12, 10, QLatin1Char('0'));
                m.accountGuid = "A1B2C3D4-1111-2222-3333-444455556666";
                sms.addIMessage(m);
                if (i % 2)
                    deletedIMessages.insert(m.guid, m.text);
                else
                    liveTexts << m.text;
            }
            sms.exec("COMMIT");
            sms.exec("BEGIN");
            // Deleted in the order they were written (a hash's order changes
            // from run to run, and with it what the free pages hold).
            for (const qint64 id : std::as_const(rows))
                if (deletedSms.contains(textOf.value(id)))
                    sms.db().run("delete from message where rowid=?", {id});
            for (int i = 1; i < 40; i += 2)
                sms.db().run("delete from message where madrid_guid=?",
                             {QStringLiteral("5C0F2A10-0000-4000-8000-%1")
                                      .arg(i, 12, 10, QLatin1Char('0'))});
            sms.exec("COMMIT");
            sms.close();
        }
        const QString smsPath = IOS5SmsDb::smsDbPathOf(store);
        const QByteArray before = fileState(smsPath);

        IOS5MessageDb db(QDir(store), "310");
        scanDeletedMessages(db);
        QCOMPARE(fileState(smsPath), before);

        // Rows are told apart by their dates, all different. The carving
        // of this layout tests little beyond two flag columns, so a record
        // that SQLite partly wrote over can come back damaged (a cut text,
        // other flags); such rows are tolerated in small number, but no row
        // may be a whole copy of a live message, and every whole row must
        // be a deleted one, as it was.
        QHash<qint64, QString> smsByDate;
        for (auto it = deletedSms.cbegin(); it != deletedSms.cend(); ++it)
            smsByDate.insert(it.value() - 978307200, it.key());
        const QList<Salvaged> salvaged = salvagedMessages(store);
        QSet<QString> smsFound, imFound;
        int damaged = 0;
        for (const Salvaged &s : salvaged) {
            QVERIFY2(!liveTexts.contains(s.text), qPrintable(s.text));
            if (s.service == "SMS") {
                QVERIFY2(s.chatIdentifier.endsWith("2025550111"), qPrintable(s.chatIdentifier));
                QCOMPARE(s.handle, s.chatIdentifier);
                const QString text = smsByDate.value(s.date);
                if (text.isEmpty() || s.text != text) {
                    QVERIFY2(!deletedSms.contains(s.text), qPrintable(s.text)); // wrong date
                    ++damaged;
                    continue;
                }
                QCOMPARE(s.fromMe, deletedFlags[text] == 3 ? 1 : 0);
                QVERIFY(!smsFound.contains(s.text));
                smsFound << s.text;
            } else {
                QCOMPARE(s.service, QString("iMessage"));
                QVERIFY2(s.chatIdentifier.endsWith("2025550122"), qPrintable(s.chatIdentifier));
                if (s.text != deletedIMessages.value(s.guid)) {
                    ++damaged;
                    continue;
                }
                QVERIFY(!imFound.contains(s.guid));
                imFound << s.guid;
            }
        }
        QVERIFY2(damaged * 10 <= salvaged.size(), qPrintable(QString::number(damaged)));
        // Pages freed by the deletes are taken again by the phone's triggers,
        // so some rows are gone for good.
        QVERIFY2(smsFound.size() * 10 >= deletedSms.size() * 7,
                 qPrintable(QString("%1 of %2").arg(smsFound.size()).arg(deletedSms.size())));
        QVERIFY2(imFound.size() * 2 >= deletedIMessages.size(),
                 qPrintable(QString("%1 of %2").arg(imFound.size()).arg(deletedIMessages.size())));

        scanDeletedMessages(db);
        QCOMPARE(recycleCount(store, "message"), salvaged.size());

        IOS5MessageDb reader(QDir(store), "310");
        MsgDataSet shown;
        shown.reset();
        reader.chats(shown);
        reader.loadRecycledChats(shown);
        int recovered = 0;
        for (const _MsgMessage *m : std::as_const(shown.data()->messages))
            if (m->ROWID < 0 && m->highlight) {
                QVERIFY(m->chat);
                ++recovered;
            }
        QCOMPARE(recovered, salvaged.size());
    }

    // How a decoded iOS 5 row becomes a message, or is turned away.
    void ios5RowConversion_data()
    {
        QTest::addColumn<QVariantMap>("changes"); // column -> value over a received SMS
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("service");
        QTest::addColumn<int>("fromMe");
        const QVariantMap sms;
        auto im = [](const QVariantMap &over) {
            QVariantMap m {{"is_madrid", 1},
                           {"madrid_service", "Madrid"},
                           {"madrid_guid", "A1B2C3D4-0000-1111-2222-333344445555"},
                           {"madrid_handle", "+12025550199"},
                           {"date", 380000000},
                           {"address", QVariant()}};
            for (auto it = over.cbegin(); it != over.cend(); ++it)
                m.insert(it.key(), it.value());
            return m;
        };
        QTest::newRow("received sms") << sms << true << "SMS" << 0;
        QTest::newRow("sent sms") << QVariantMap {{"flags", 3}} << true << "SMS" << 1;
        QTest::newRow("sms without address") << QVariantMap {{"address", ""}} << false << "" << 0;
        QTest::newRow("sms before 2001") << QVariantMap {{"date", 978307200}} << false << "" << 0;
        QTest::newRow("sms in the future")
                << QVariantMap {{"date", QDateTime::currentSecsSinceEpoch() + 86400}} << false << ""
                << 0;
        QTest::newRow("unknown country") << QVariantMap {{"country", "zz"}} << false << "" << 0;
        QTest::newRow("read flag 2") << QVariantMap {{"read", 2}} << false << "" << 0;
        QTest::newRow("ui flags 3") << QVariantMap {{"UIFlags", 3}} << false << "" << 0;
        QTest::newRow("sms with an iMessage guid")
                << QVariantMap {{"madrid_guid", "X"}} << false << "" << 0;
        QTest::newRow("imessage") << im({}) << true << "iMessage" << 0;
        QTest::newRow("delivered imessage is mine")
                << im({{"madrid_date_delivered", 380000010}}) << true << "iMessage" << 1;
        QTest::newRow("imessage service spelt otherwise")
                << im({{"madrid_service", "madrid"}}) << false << "" << 0;
        QTest::newRow("is_madrid 2") << im({{"is_madrid", 2}}) << false << "" << 0;
        // A cell decoded from a freed page holds any type in any column:
        // read as numbers, texts and blobs would give 0, a received message
        // or one of no date.
        QTest::newRow("sms flags a text") << QVariantMap {{"flags", "sent"}} << false << "" << 0;
        QTest::newRow("sms date a text of digits")
                << QVariantMap {{"date", "1350000000"}} << false << "" << 0;
        QTest::newRow("imessage delivered a text")
                << im({{"madrid_date_delivered", "soon"}}) << false << "" << 0;
        QTest::newRow("imessage read a blob")
                << im({{"madrid_date_read", QByteArray("\x16\xa6\x5b\x10")}}) << false << ""
                << 0;
        QTest::newRow("imessage dates reals")
                << im({{"date", 380000000.25}, {"madrid_date_delivered", 380000010.0}}) << true
                << "iMessage" << 1;
    }

    void ios5RowConversion()
    {
        QFETCH(QVariantMap, changes);
        QFETCH(bool, accepted);
        QFETCH(QString, service);
        QFETCH(int, fromMe);
        const ScanColumns cols(ios5MessageColumns(33));
        Sqlite3FileRow row;
        row.rowid = 7;
        row.values = QList<QVariant>(33);
        auto set = [&](const QString &name, const QVariant &v) {
            row.values[cols.indexOf(name)] = v;
        };
        set("address", "(202) 555-0177");
        set("date", qint64(1350000000));
        set("text", "hello");
        set("flags", 2);
        set("UIFlags", 0);
        set("read", 1);
        set("country", "us");
        set("is_madrid", 0);
        for (auto it = changes.cbegin(); it != changes.cend(); ++it)
            set(it.key(), it.value());
        CountryLibDb countries("310");
        _MsgRecycleMessage m;
        QCOMPARE(ios5RowToMessage(row, cols, countries, m), accepted);
        QCOMPARE(acceptIOS5MessageRow(&row),
                 !changes.contains("read") && !changes.contains("UIFlags")
                         && changes.value("is_madrid", 0).toInt() != 2);
        if (!accepted)
            return;
        QCOMPARE(m.service, service);
        QCOMPARE(m.is_from_me, fromMe);
        QCOMPARE(m.ROWID, 7);
        if (service == "SMS") {
            QCOMPARE(m.date, 1350000000 - 978307200);
            QVERIFY2(m.chat_identifier.endsWith("2025550177"), qPrintable(m.chat_identifier));
        } else {
            QCOMPARE(m.guid, QString("A1B2C3D4-0000-1111-2222-333344445555"));
            QCOMPARE(m.date, 380000000);
            QVERIFY2(m.handleAddress.endsWith("2025550199"), qPrintable(m.handleAddress));
            QCOMPARE(m.chat_identifier, m.handleAddress);
        }
    }

    // A table of 32 columns (no madrid_account_guid) keeps is_madrid at 29
    // like the table of 33: its iMessage rows have no address and an iOS
    // date, so they are read as iMessages; taking every such row for an SMS
    // would shift the date by 31 years and drop it for the missing address.
    void ios5RowsOf32Values_data()
    {
        QTest::addColumn<QVariantMap>("values");
        QTest::addColumn<QString>("service"); // empty: rejected
        const QVariantMap sms {
                {"address", "(202) 555-0177"}, {"date", qint64(1350000000)}, {"is_madrid", 0}};
        const QVariantMap im {{"address", QVariant()},
                              {"date", 380000000},
                              {"is_madrid", 1},
                              {"madrid_service", "Madrid"},
                              {"madrid_guid", "A1B2C3D4-0000-1111-2222-333344445555"},
                              {"madrid_handle", "+12025550199"},
                              {"madrid_account", "e:me@example.com"}};
        QVariantMap smsWithGuid = sms;
        smsWithGuid.insert("madrid_guid", "A1B2C3D4-0000-1111-2222-333344445555");
        QVariantMap smsNullMadrid = sms;
        smsNullMadrid.insert("is_madrid", QVariant());
        QTest::newRow("sms") << sms << "SMS";
        QTest::newRow("sms, is_madrid NULL") << smsNullMadrid << "SMS";
        QTest::newRow("imessage") << im << "iMessage";
        QTest::newRow("sms holding an iMessage column") << smsWithGuid << "";
    }

    void ios5RowsOf32Values()
    {
        QFETCH(QVariantMap, values);
        QFETCH(QString, service);
        const ScanColumns cols(ios5MessageColumns(32));
        QCOMPARE(cols.columns().size(), 32);
        Sqlite3FileRow row;
        row.rowid = 9;
        row.values = QList<QVariant>(32);
        auto set = [&](const QString &name, const QVariant &v) {
            QVERIFY(cols.indexOf(name) >= 0);
            row.values[cols.indexOf(name)] = v;
        };
        set("text", "hello");
        set("flags", 2);
        set("UIFlags", 0);
        set("read", 1);
        set("country", "us");
        for (auto it = values.cbegin(); it != values.cend(); ++it)
            set(it.key(), it.value());
        QVERIFY(acceptIOS5MessageRow(&row));
        CountryLibDb countries("310");
        _MsgRecycleMessage m;
        QCOMPARE(ios5RowToMessage(row, cols, countries, m), !service.isEmpty());
        if (service.isEmpty())
            return;
        QCOMPARE(m.service, service);
        if (service == "iMessage") {
            QCOMPARE(m.date, 380000000);
            QCOMPARE(m.guid, QString("A1B2C3D4-0000-1111-2222-333344445555"));
            QCOMPARE(m.account, QString("e:me@example.com"));
            QVERIFY(m.account_guid.isEmpty());
            QVERIFY2(m.chat_identifier.endsWith("2025550199"), qPrintable(m.chat_identifier));
        } else {
            QCOMPARE(m.date, 1350000000 - 978307200);
            QVERIFY2(m.chat_identifier.endsWith("2025550177"), qPrintable(m.chat_identifier));
        }
    }

    // A deleted message of a group chat names its room in cache_roomnames
    // (the phone's trigger on chat_message_join keeps it): it is salvaged
    // into that room, the live group or one named by the room when the
    // group went too, never into the one-to-one conversation its sender
    // also has. Messages of that conversation stay in it, with their
    // sender; when it went, they go to their sender's own conversation,
    // never into a group the sender is in (whose first member is another).
    void ios6GroupMessagesKeepTheirRoom_data()
    {
        QTest::addColumn<bool>("groupLive");
        QTest::addColumn<bool>("pairLive");
        QTest::newRow("group still there") << true << true;
        QTest::newRow("group deleted") << false << true;
        QTest::newRow("one-to-one conversation deleted") << true << false;
    }

    void ios6GroupMessagesKeepTheirRoom()
    {
        QFETCH(bool, groupLive);
        QFETCH(bool, pairLive);
        const QString store = newStore();
        QString room, oneToOne;
        QSet<QString> groupGuids, pairGuids;
        {
            PhoneSmsDb sms(store);
            sms.db().exec("PRAGMA secure_delete=0;");
            sms.begin();
            const qint64 first = sms.addHandle("+12025550100", "iMessage");
            const qint64 a = sms.addHandle("+12025550101", "iMessage");
            const qint64 b = sms.addHandle("+12025550102", "iMessage");
            const qint64 pair = sms.addChat(a, "iMessage");
            const qint64 group = sms.addGroupChat({first, a, b});
            room = sms.db().scalar("select room_name from chat where rowid=?", {group}).toString();
            oneToOne = sms.db().scalar("select chat_identifier from chat where rowid=?", {pair}).toString();
            QVERIFY(!room.isEmpty());
            int date = 410000000;
            QList<QPair<qint64, QString>> added;
            for (int i = 0; i < 80; ++i) {
                const bool inGroup = i % 2 == 0;
                PhoneSmsDb::Message m;
                m.text = paddedText(inGroup ? "group" : "pair", i);
                m.handle = a;
                m.date = date += 47;
                m.service = "iMessage";
                m.guid = PhoneSmsDb::newGuid();
                const qint64 row = sms.addMessage(inGroup ? group : pair, m);
                if (inGroup)
                    sms.db().run("update message set cache_roomnames=? where rowid=?", {room, row});
                added.append({row, m.guid});
                (inGroup ? groupGuids : pairGuids).insert(m.guid);
            }
            sms.commit();
            sms.begin();
            // Every third message goes, of both conversations.
            for (int i = 0; i < added.size(); ++i) {
                if (i % 3 == 1)
                    sms.db().run("delete from message where rowid=?", {added[i].first});
                else
                    groupGuids.remove(added[i].second) || pairGuids.remove(added[i].second);
            }
            for (const auto &[live, chat] :
                 {std::pair(groupLive, group), std::pair(pairLive, pair)}) {
                if (live)
                    continue;
                sms.db().run("delete from chat_handle_join where chat_id=?", {chat});
                sms.db().run("delete from chat where rowid=?", {chat});
            }
            sms.commit();
            sms.close();
        }
        scanIos6Store(store);
        int inGroup = 0, inPair = 0;
        for (const Salvaged &s : salvagedMessages(store)) {
            if (groupGuids.contains(s.guid)) {
                ++inGroup;
                QCOMPARE(s.chatIdentifier, room);
                QVERIFY2(s.handle.endsWith("2025550101"), qPrintable(s.handle));
            } else {
                QVERIFY2(pairGuids.contains(s.guid), qPrintable(s.text));
                ++inPair;
                QCOMPARE(s.chatIdentifier, oneToOne);
                QCOMPARE(s.handle, oneToOne);
            }
        }
        QVERIFY2(inGroup >= 5 && inPair >= 5, qPrintable(QString("%1 %2").arg(inGroup).arg(inPair)));

        // Shown in the room's conversation, not the sender's own.
        IOS6MessageDb reader(QDir(store), "310", false);
        MsgDataSet shown;
        shown.reset();
        reader.chats(shown);
        reader.loadRecycledChats(shown);
        for (const _MsgMessage *m : std::as_const(shown.data()->messages)) {
            if (m->ROWID >= 0)
                continue;
            QVERIFY(m->chat);
            QCOMPARE(m->chat->chat_identifier, groupGuids.contains(m->guid) ? room : oneToOne);
            if (pairGuids.contains(m->guid)) {
                QVERIFY(m->handle);
                QCOMPARE(m->handle->id, oneToOne);
            }
        }
    }

    // A salvaged message that is a row of the live table again (written
    // back to the phone since the scan) is not shown beside it, whichever
    // layout and scan found it. The same message: iOS 6 and iOS 5 iMessage
    // rows by their guid, iOS 5 SMS rows by address and date to the second;
    // a row edited since is still the same message. A message that is still
    // deleted is shown.
    void salvagedMessagesLiveAgainAreNotShown_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::newRow("iOS 6") << "ios6";
        QTest::newRow("iOS 6 without item_type") << "ios6 short";
        QTest::newRow("iOS 5 SMS") << "ios5 sms";
        QTest::newRow("iOS 5 iMessage") << "ios5 imessage";
    }
    void salvagedMessagesLiveAgainAreNotShown()
    {
        QFETCH(QString, layout);
        const bool five = layout.startsWith("ios5");
        const QString store = newStore();
        QString smsPath;
        // What tells a salvaged row's source apart: the guid, or for iOS 5
        // SMS rows (whose salvaged guid is made up) the date.
        QHash<QString, QString> textOf;
        auto keyOf = [&](const Salvaged &s) {
            return layout == "ios5 sms" ? QString::number(s.date) : s.guid;
        };
        auto build = [&](RawSqlite &db, const std::function<void(int)> &add) {
            db.exec("PRAGMA secure_delete=0;");
            db.exec("BEGIN");
            for (int i = 0; i < 120; ++i)
                add(i);
            db.exec("COMMIT");
            // Kept aside whole, to be written back after the scan.
            db.exec("CREATE TABLE kept AS SELECT * FROM message WHERE ROWID BETWEEN 40 AND 100;"
                    "DELETE FROM message WHERE ROWID BETWEEN 40 AND 100;");
        };
        if (!five) {
            PhoneSmsDb sms(store, layout == "ios6" ? PhoneSchema::ios6()
                                                   : PhoneSchema::ios6WithoutItemType());
            smsPath = sms.path();
            const qint64 h = sms.addHandle("+12025550111");
            const qint64 chat = sms.addChat(h);
            build(sms.db(), [&](int i) {
                PhoneSmsDb::Message m;
                m.text = paddedText("message", i);
                m.handle = h;
                m.date = 400000000 + 61 * i;
                m.guid = QString("6C0F2A10-0000-4000-8000-%1").arg(i, 12, 10, QChar('0'));
                sms.addMessage(chat, m);
                textOf.insert(m.guid, m.text);
            });
            sms.close();
        } else {
            IOS5SmsDb sms(store);
            smsPath = sms.path();
            const qint64 group = sms.addGroup(1);
            sms.addMember(group, "+12025550111");
            build(sms.db(), [&](int i) {
                const QString text = paddedText("message", i);
                if (layout == "ios5 sms") {
                    const qint64 date = 1350000000 + 90 * i;
                    sms.addSms(group, "+12025550111", date, i % 2 ? 3 : 2, text);
                    textOf.insert(QString::number(date - 978307200), text);
                } else {
                    IOS5SmsDb::IMessage m;
                    m.handle = "+12025550122";
                    m.date = 380000000 + 50 * i;
                    m.text = text;
                    m.guid = QString("5C0F2A10-0000-4000-8000-%1").arg(i, 12, 10, QChar('0'));
                    sms.addIMessage(m);
                    textOf.insert(m.guid, text);
                }
            });
            sms.close();
        }

        if (five) {
            IOS5MessageDb db(QDir(store), "310");
            scanDeletedMessages(db);
        } else {
            scanIos6Store(store);
        }
        // Three deleted rows salvaged whole: one written back as it was,
        // one written back and edited, one left deleted.
        QList<Salvaged> whole;
        for (const Salvaged &s : salvagedMessages(store))
            if (textOf.value(keyOf(s)) == s.text)
                whole << s;
        QVERIFY2(whole.size() >= 3, qPrintable(QString::number(whole.size())));
        const Salvaged copy = whole[0], edited = whole[1], deleted = whole[2];
        {
            RawSqlite raw(smsPath);
            for (const Salvaged &s : {copy, edited})
                raw.run("INSERT INTO message SELECT * FROM kept WHERE text=?", {s.text});
            raw.run("UPDATE message SET text='edited since' WHERE text=?", {edited.text});
            QCOMPARE(raw.scalar("select count(*) from message where text=?", {copy.text}).toInt(),
                     1);
        }

        auto shownRecovered = [&] {
            MsgDataSet shown;
            shown.reset();
            std::unique_ptr<IOS5MessageDb> five5;
            std::unique_ptr<IOS6MessageDb> six;
            if (five) {
                five5 = std::make_unique<IOS5MessageDb>(QDir(store), "310");
                five5->chats(shown);
                five5->loadRecycledChats(shown);
            } else {
                six = std::make_unique<IOS6MessageDb>(QDir(store), "310", false);
                six->chats(shown);
                six->loadRecycledChats(shown);
            }
            // The keys of the salvaged messages shown.
            QMultiHash<QString, QString> keys;
            for (const _MsgMessage *m : std::as_const(shown.data()->messages))
                if (m->ROWID < 0 && m->highlight) {
                    Salvaged s;
                    s.guid = m->guid;
                    s.date = m->date;
                    keys.insert(keyOf(s), m->text);
                }
            return keys;
        };
        const QMultiHash<QString, QString> recovered = shownRecovered();
        QCOMPARE(recovered.values(keyOf(deleted)), QStringList({deleted.text}));
        QVERIFY(!recovered.contains(keyOf(copy)));
        QVERIFY(!recovered.contains(keyOf(edited)));
        QCOMPARE(recovered.size(), recoveryCountOf(store) - 2);
        // recycle.db keeps them: deleted again, they are shown again.
        {
            RawSqlite raw(smsPath);
            raw.run("DELETE FROM message WHERE text in (?, 'edited since')", {copy.text});
        }
        const QMultiHash<QString, QString> again = shownRecovered();
        QCOMPARE(again.values(keyOf(copy)), QStringList({copy.text}));
        QCOMPARE(again.values(keyOf(edited)), QStringList({edited.text}));
        QCOMPARE(again.size(), recoveryCountOf(store));
    }

    // A saved copy of sms.db taken while the phone was writing: a hot
    // rollback journal beside it, the file holding pages of a transaction
    // that never committed (here, one that deleted most messages). The scan
    // reads the file as committed, rolled back in a private copy, leaving
    // both files as they were: none of the messages that transaction deleted comes back as
    // deleted, the ones deleted before it do.
    void ios6HotJournalIsRolledBackAside()
    {
        const QString origin = newStore();
        QSet<QString> committedDeleted, live;
        {
            PhoneSmsDb sms(origin);
            sms.db().exec("PRAGMA secure_delete=0;");
            sms.begin();
            const qint64 h = sms.addHandle("+12025550155");
            const qint64 chat = sms.addChat(h);
            QList<QPair<qint64, QString>> added;
            for (int i = 0; i < 300; ++i) {
                PhoneSmsDb::Message m;
                m.text = paddedText("journal", i);
                m.handle = h;
                m.date = 420000000 + 53 * i;
                m.guid = PhoneSmsDb::newGuid();
                added.append({sms.addMessage(chat, m), m.guid});
            }
            sms.commit();
            sms.begin();
            for (int i = 0; i < added.size(); ++i) {
                if (i % 7 == 3) {
                    sms.db().run("delete from message where rowid=?", {added[i].first});
                    committedDeleted.insert(added[i].second);
                } else {
                    live.insert(added[i].second);
                }
            }
            sms.commit();
            sms.close();
        }
        const QString path = PhoneSmsDb::smsDbPathOf(origin);
        const QString store = newStore();
        const QString copy = PhoneSmsDb::smsDbPathOf(store);
        QDir().mkpath(QFileInfo(copy).path());
        {
            RawSqlite writer(path);
            writer.exec("PRAGMA journal_mode=DELETE; PRAGMA cache_size=2; BEGIN;");
            writer.run("delete from message where rowid > 20");
            QVERIFY(QFileInfo(path + "-journal").size() > 0);
            QVERIFY(QFile::copy(path, copy));
            QVERIFY(QFile::copy(path + "-journal", copy + "-journal"));
            writer.exec("ROLLBACK;");
        }
        const QByteArray before = fileState(copy) + fileState(copy + "-journal");
        {
            // A saved copy of the phone's database, read as it is: its
            // reader does not roll the journal back either (nor can it read
            // the half-written file: the scans are run without its chats).
            IOS6MessageDb db(QDir(store), "310", false);
            db.setReadOnlyCopy();
            scanDeletedHandles(db);
            scanDeletedMessages(db, {});
        }
        QCOMPARE(fileState(copy) + fileState(copy + "-journal"), before);
        int found = 0;
        for (const Salvaged &s : salvagedMessages(store)) {
            QVERIFY2(!live.contains(s.guid), qPrintable(s.text));
            QVERIFY2(committedDeleted.contains(s.guid), qPrintable(s.text));
            ++found;
        }
        QVERIFY2(found >= committedDeleted.size() / 2,
                 qPrintable(QString("%1 of %2").arg(found).arg(committedDeleted.size())));
    }

    // Carved handle rows: the service in any letter case, the country known.
    // One text sent to several people at once is a message of its own to
    // each of them: the same text, date and direction, another guid and
    // correspondent. Deleted, each is salvaged into its own conversation,
    // none taken for a copy of another; a second scan adds none again.
    void ios6SameTextToSeveralPeople_data()
    {
        QTest::addColumn<bool>("fromMe");
        QTest::newRow("sent to three") << true;
        QTest::newRow("received from three in one second") << false;
    }

    void ios6SameTextToSeveralPeople()
    {
        QFETCH(bool, fromMe);
        const QString store = newStore();
        QHash<QString, QString> numberOf; // guid -> correspondent
        {
            PhoneSmsDb sms(store);
            sms.db().exec("PRAGMA secure_delete=0;");
            sms.begin();
            QList<qint64> rows;
            for (const char *number : {"+12025550141", "+12025550142", "+12025550143"}) {
                const qint64 h = sms.addHandle(number);
                const qint64 chat = sms.addChat(h);
                sms.addText(chat, QString("before, to %1").arg(number), h, 420000000);
                PhoneSmsDb::Message m;
                m.text = "Happy new year!";
                m.handle = h;
                m.date = 420000100;
                m.fromMe = fromMe;
                m.guid = PhoneSmsDb::newGuid();
                rows << sms.addMessage(chat, m);
                sms.addText(chat, QString("after, to %1").arg(number), h, 420000200);
                numberOf.insert(m.guid, number);
            }
            sms.commit();
            for (qint64 row : rows)
                sms.db().run("delete from message where rowid=?", {row});
            sms.close();
        }
        for (int scan = 0; scan < 2; ++scan) {
            scanIos6Store(store);
            QHash<QString, QString> salvaged;
            for (const Salvaged &s : salvagedMessages(store))
                salvaged.insert(s.guid, s.chatIdentifier);
            QCOMPARE(salvaged.size(), 3);
            for (auto it = numberOf.cbegin(); it != numberOf.cend(); ++it)
                QVERIFY2(salvaged.value(it.key()).endsWith(it.value().mid(2)),
                         qPrintable(it.key() + " " + salvaged.value(it.key())));
        }
    }

    void ios6HandleConversion()
    {
        const ScanColumns cols(ios6HandleColumns());
        CountryLibDb countries("310");
        struct Case
        {
            QString country, service;
            bool accepted;
        };
        const QList<Case> cases
                = {{"us", "SMS", true},  {"us", "imessage", true}, {"", "SMS", true},
                   {"zz", "SMS", false}, {"us", "Madrid", false},  {"us", "", false}};
        for (const Case &c : cases) {
            Sqlite3FileRow row;
            row.values = {QVariant(), "+12025550144", c.country, c.service, "202-555-0144"};
            _MsgHandle h;
            QCOMPARE(ios6RowToHandle(row, cols, countries, h), c.accepted);
            QCOMPARE(isHandleServiceRow(&row),
                     c.service.compare("sms", Qt::CaseInsensitive) == 0
                             || c.service.compare("imessage", Qt::CaseInsensitive) == 0);
            if (c.accepted)
                QVERIFY2(h.id.endsWith("2025550144"), qPrintable(h.id));
        }
    }

    // The shapes a carved row's fixed fields must have before it is taken
    // at a reading: a guid read a few bytes off, a handle id read as a
    // number, an old-layout row without its guid or address are refused.
    void carvedRowShapes()
    {
        const ScanColumns messageCols(ios6MessageColumns38());
        const ScanColumns handleCols(ios6HandleColumns());
        const ScanColumns oldCols(ios5MessageColumns(33));
        const QString guid = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";
        const QList<QPair<QVariant, bool>> guids = {
                {guid, true},
                {guid.toLower(), true},
                {guid.left(35), false},
                {guid + "0", false},
                {"3C4D" + guid.left(32), false}, // read four bytes early
                {guid.mid(4) + "hell", false}, // four bytes late
                {QString(guid).replace(8, 1, "0").replace(12, 1, "-"), false},
                {QString(guid).replace(0, 1, "G"), false},
                {QString(guid).replace(0, 1, QChar(0xFF10)), false}, // a full-width digit
                {guid.toUtf8(), false}, // a blob
                {QVariant(), false},
                {QVariant::fromValue<qint64>(12), false},
        };
        for (const auto &[value, fits] : guids) {
            Sqlite3FileRow row;
            row.values.resize(38);
            row.values[1] = value;
            row.values[2] = "hello";
            row.values[11] = "iMessage";
            QCOMPARE(ios6MessageRowFits(row, messageCols), fits);
            row.values[11] = "SMS?";
            QVERIFY(!ios6MessageRowFits(row, messageCols));

            Sqlite3FileRow old;
            old.values.resize(33);
            old.values[2] = QVariant::fromValue<qint64>(385000000);
            old.values[16] = 1; // read
            old.values[20] = value; // madrid_guid
            old.values[29] = 1; // is_madrid
            QCOMPARE(ios5MessageRowFits(old, oldCols), fits);
        }
        // An SMS of the old layout has no guid; its address must be a text.
        for (const auto &[address, fits] :
             QList<QPair<QVariant, bool>> {{"+12025550177", true},
                                           {"", false},
                                           {QVariant(), false},
                                           {QVariant::fromValue<qint64>(12025550177), false}}) {
            Sqlite3FileRow old;
            old.values.resize(33);
            old.values[1] = address;
            old.values[2] = QVariant::fromValue<qint64>(1350000000);
            old.values[29] = 0;
            QCOMPARE(ios5MessageRowFits(old, oldCols), fits);
            old.values[2] = "1350000000"; // the date read from a text
            QVERIFY(!ios5MessageRowFits(old, oldCols));
        }
        // Fields cut off by the end of the carved bytes: a message is kept
        // only when the ones it is shown by (through is_from_me in this
        // layout) are whole; an old-layout row through its delivery date.
        for (const auto &[cut, fits] : QList<QPair<int, bool>> {
                     {-1, true}, {22, true}, {37, true}, {21, false}, {15, false}, {2, false}}) {
            Sqlite3FileRow row;
            row.values.resize(38);
            row.values[1] = guid;
            row.values[11] = "SMS";
            row.firstCut = cut;
            QCOMPARE(ios6MessageRowFits(row, messageCols), fits);
            Sqlite3FileRow old;
            old.values.resize(33);
            old.values[1] = "+12025550177";
            old.values[2] = QVariant::fromValue<qint64>(1350000000);
            old.values[29] = 0;
            old.firstCut = cut < 0 ? -1 : cut + 10; // 32 is past the delivery date
            QCOMPARE(ios5MessageRowFits(old, oldCols), fits);
        }
        for (const auto &[id, fits] :
             QList<QPair<QVariant, bool>> {{"+12025550144", true},
                                           {"ann@example.com", true},
                                           {"", false},
                                           {QVariant(), false},
                                           {QVariant::fromValue<qint64>(12025550144), false},
                                           {QByteArray("+12025550144"), false}}) {
            Sqlite3FileRow row;
            row.values = {QVariant(), id, "us", "SMS", "202-555-0144"};
            QCOMPARE(ios6HandleRowFits(row, handleCols), fits);
            row.values[3] = "Madrid";
            QVERIFY(!ios6HandleRowFits(row, handleCols));
        }
    }

    // A damaged or foreign file gives a clear error and leaves recycle.db as
    // it was.
    void badFilesLeaveRecycleDbAlone_data()
    {
        QTest::addColumn<QByteArray>("bytes"); // empty: no file at all
        QTest::addColumn<QString>("error");
        QTest::newRow("missing") << QByteArray() << "open";
        QTest::newRow("garbage") << QByteArray(8192, 'x') << "invalid page size";
        QByteArray header("SQLite format 3\0", 16);
        QTest::newRow("cut after the header") << header + QByteArray(84, '\0') << "page size";
        QTest::newRow("no message table") << QByteArray("other") << "no message table";
    }

    void badFilesLeaveRecycleDbAlone()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        for (int generation : {5, 6}) {
            const QString store = newStore();
            const QString path = PhoneSmsDb::smsDbPathOf(store);
            QDir().mkpath(QFileInfo(path).path());
            if (bytes == "other") {
                RawSqlite raw(path, true);
                raw.exec("create table other(x); insert into other values(1);");
            } else if (!bytes.isEmpty()) {
                QFile f(path);
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(bytes);
            }
            std::unique_ptr<IOS6MessageDb> db6;
            std::unique_ptr<IOS5MessageDb> db5;
            MessageRecycleDb *recycle;
            if (generation == 6) {
                db6 = std::make_unique<IOS6MessageDb>(QDir(store), "310", false);
                recycle = &db6->recycleStore();
            } else {
                db5 = std::make_unique<IOS5MessageDb>(QDir(store), "310");
                recycle = &db5->recycleStore();
            }
            _MsgMessage seed;
            seed.guid = "A1B2C3D4-0000-0000-0000-000000000001";
            seed.text = "kept";
            seed.date = 400000000;
            recycle->insertRecycledMessage(seed, "+12025550100", "+12025550100", 0);
            const QByteArray state = fileState(path);
            QString what;
            try {
                if (db6)
                    scanDeletedMessages(*db6, {});
                else
                    scanDeletedMessages(*db5);
            } catch (const std::exception &e) {
                what = QString::fromUtf8(e.what());
            }
            QVERIFY2(what.contains(error, Qt::CaseInsensitive), qPrintable(what));
            QCOMPARE(recycleCount(store, "message"), 1);
            QCOMPARE(fileState(path), state);
        }
    }

    // A failure half-way through takes back what the scan had stored.
    void failedScanRollsBack()
    {
        const QString store = newStore();
        {
            PhoneSmsDb sms(store);
            sms.db().exec("PRAGMA secure_delete=0;");
            const qint64 h = sms.addHandle("+12025550133");
            const qint64 chat = sms.addChat(h);
            sms.begin();
            for (int i = 0; i < 100; ++i)
                sms.addText(chat, paddedText("doomed", i), h, 400000000 + i);
            sms.commit();
            sms.db().exec("delete from message where rowid % 2 = 0");
            sms.close();
        }
        IOS6MessageDb db(QDir(store), "310", false);
        db.recycleStore().ensureOpen();
        RawSqlite(store + "/recycle.db")
                .exec("create trigger full before insert on message when (select count(*) "
                      "from message) >= 5 begin select raise(abort, 'recycle full'); end;");
        const QStringList indexes = indexesOf(store);
        QVERIFY_THROWS_EXCEPTION(std::exception, scanDeletedMessages(db, {}));
        QVERIFY(!db.recycleStore().inTransaction());
        QCOMPARE(recycleCount(store, "message"), 0);
        QCOMPARE(indexesOf(store), indexes);

        // A caller that holds the transaction and commits what a failing
        // scan left still has every index.
        db.recycleStore().beginTransaction();
        QVERIFY_THROWS_EXCEPTION(std::exception, scanDeletedMessages(db, {}));
        db.recycleStore().endTransaction(true);
        QCOMPARE(recycleCount(store, "message"), 5);
        QCOMPARE(indexesOf(store), indexes);
        QVERIFY(indexesSound(store));

        // The store is usable afterwards.
        RawSqlite(store + "/recycle.db").exec("drop trigger full; delete from message;");
        scanDeletedMessages(db, {});
        QVERIFY(recycleCount(store, "message") >= 45);
        QCOMPARE(indexesOf(store), indexes);
        QVERIFY(indexesSound(store));
    }
};

QTEST_GUILESS_MAIN(TestScans)
#include "tst_scans.moc"
