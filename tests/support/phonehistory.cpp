/*
 * Builds a randomized phone message database through PhoneSmsDb and returns a PhoneHistory
 * describing it. It adds conversations, inserts messages in short transactions, and applies read
 * and delivered marks that rewrite rows. It also deletes single messages and whole conversations,
 * and sometimes adds columns or uses WAL mode. For each row it keeps the record bytes SQLite held
 * after every write, computed from the file format by recordOf, so a deleted message carries the
 * exact bytes it last had. All choices come from one Dice seeded from seed, so a seed gives the
 * same sequence of choices. localPayloadSize gives how much of a record's payload stays on its
 * page before overflow.
 */
#include "tests/support/phonehistory.h"

#include "tests/support/phonesmsdb.h"
#include "tests/support/sqlitebytes.h"

#include <QHash>

#include <algorithm>
#include <random>
#include <sqlite3.h>
#include <stdexcept>

namespace {

// Besides plain words, the list holds accented, Chinese, Cyrillic and emoji words, so texts carry
// multi-byte UTF-8. Lengths are counted in bytes.
const char *const kWords[] = {
        "ok",       "yes",     "no",      "see",     "you",      "later",   "tonight", "tomorrow",
        "call",     "me",      "when",    "free",    "the",      "a",       "to",      "and",
        "is",       "it",      "in",      "on",      "at",       "for",     "with",    "we",
        "are",      "going",   "dinner",  "lunch",   "coffee",   "meeting", "running", "late",
        "sorry",    "thanks",  "great",   "love",    "home",     "work",    "train",   "bus",
        "just",     "left",    "arrived", "where",   "what",     "time",    "does",    "start",
        "movie",    "pick",    "up",      "kids",    "school",   "shop",    "milk",    "bread",
        "weekend",  "plans",   "happy",   "birthday", "congrats", "sounds", "good",    "maybe",
        "Grüße",    "Straße",  "café",    "naïve",   "\u00e0 bient\u00f4t", "\u4f60\u597d",
        "\u0441\u043f\u0430\u0441\u0438\u0431\u043e", "\U0001F600", "\U0001F44D", "\u2764\uFE0F",
};

class Dice
{
public:
    explicit Dice(quint32 seed)
        : m_rng(seed)
    { }
    // Both ends are inclusive.
    int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(m_rng) < p; }
    template<class T>
    const T &pick(const QList<T> &list)
    {
        // Picks uniformly. Callers keep the list non-empty: the one call here checks liveRows
        // first.
        return list[range(0, int(list.size()) - 1)];
    }

    // A text of about the given number of UTF-8 bytes.
    QString text(int bytes)
    {
        QByteArray out;
        // Adds whole words until the target is reached, so the result may overshoot by up to one
        // word plus a separator. For example, a target of 1 still gives one full word. About 8% of
        // the separators are ". ".
        while (out.size() < bytes) {
            if (!out.isEmpty())
                out += chance(0.08) ? ". " : " ";
            out += kWords[range(0, int(std::size(kWords)) - 1)];
        }
        return QString::fromUtf8(out);
    }
    // Lengths as phones see them: mostly short, some long enough to spill
    // onto overflow pages (a cell keeps at most 4061 payload bytes).
    int textLength()
    {
        // Gives 1–60 bytes half the time, 60–400 in 28%, 400–2500 in 12%, 2500–4200 in 5%, and
        // 4200–9000 in 5%. The top two bands straddle the 4061-byte limit.
        const int r = range(0, 99);
        if (r < 50)
            return range(1, 60);
        if (r < 78)
            return range(60, 400);
        if (r < 90)
            return range(400, 2500);
        if (r < 95)
            return range(2500, 4200);
        return range(4200, 9000);
    }

private:
    std::mt19937 m_rng;
};

// The record SQLite writes for a row of these values (the rowid alias as
// NULL), from the file format alone.
QByteArray recordOf(const QVariantList &values)
{
    // Serial types as the file format sets them: 0 for NULL, 8 and 9 for the integers 0 and 1, 1
    // to 6 by width for other integers, 12+2n for a blob of n bytes, and 13+2n for text of n UTF-8
    // bytes.
    QList<quint64> types;
    QByteArray body;
    for (const QVariant &v : values) {
        if (!v.isValid() || v.isNull()) {
            types << 0;
        } else if (v.typeId() == QMetaType::LongLong) {
            const qint64 i = v.toLongLong();
            if (i == 0 || i == 1) {
                types << quint64(8 + i);
                continue;
            }
            static const int sizes[] = {1, 2, 3, 4, 6, 8};
            int type = 1;
            for (int size : sizes) {
                // Takes the narrowest width that holds i and writes i big-endian, counting the
                // type up per width skipped. For example, 300 does not fit 1 byte (limit 128) but
                // fits 2 (limit 32768), giving type 2 and the bytes 01 2C. Width 8 is taken
                // unconditionally.
                const qint64 limit = size == 8 ? 0 : (qint64(1) << (size * 8 - 1));
                if (size == 8 || (i >= -limit && i < limit)) {
                    for (int b = size - 1; b >= 0; --b)
                        body += char((quint64(i) >> (8 * b)) & 0xff);
                    break;
                }
                ++type;
            }
            types << quint64(type);
        } else if (v.typeId() == QMetaType::QByteArray) {
            const QByteArray b = v.toByteArray();
            types << quint64(12 + 2 * b.size());
            body += b;
        } else {
            const QByteArray t = v.toString().toUtf8();
            types << quint64(13 + 2 * t.size());
            body += t;
        }
    }
    // SqliteImage::record puts the header of serial types in front of the body.
    return SqliteImage::record(types, body);
}

struct Conversation
{
    qint64 chat = 0;
    qint64 handle = 0;
    QString id;
    QString service;
    double weight = 1;
};

} // namespace

int PhoneHistory::deletedCount() const
{
    return int(std::count_if(messages.begin(), messages.end(),
                             [](const PhoneHistoryMessage &m) { return m.deleted; }));
}

int PhoneHistory::longCount(int bytes) const
{
    return int(std::count_if(messages.begin(), messages.end(), [bytes](const PhoneHistoryMessage &m) {
        return m.deleted && m.text.toUtf8().size() >= bytes;
    }));
}

// The table-leaf overflow rule with usable size U: the payload stays whole up to U-35; otherwise M
// = (U-12)*32/255-23 and K = M+(P-M)%(U-4) are computed, keeping K if it fits and else M. For
// U=4096 and P=5000: M=489, K=489+4511%4092=908, so 908 bytes stay local.
qint64 localPayloadSize(qint64 payloadSize, int usableSize)
{
    const qint64 most = usableSize - 35;
    if (payloadSize <= most)
        return payloadSize;
    const qint64 least = (qint64(usableSize - 12) * 32 / 255) - 23;
    const qint64 k = least + (payloadSize - least) % (usableSize - 4);
    return k <= most ? k : least;
}

PhoneHistory writePhoneHistory(const QString &storeFolder, quint32 seed)
{
    // The multiply wraps modulo 2^32 and spreads neighbouring seeds apart before they seed the
    // generator.
    Dice dice(seed * 2654435761u + 97);
    PhoneHistory h;
    h.seed = seed;
    h.storeFolder = storeFolder;
    h.earlyTable = dice.chance(0.15);
    h.wal = dice.chance(0.3);
    // A checkpoint is chosen only in WAL mode.
    h.walCheckpointed = h.wal && dice.chance(0.5);
    PhoneSchema schema = h.earlyTable ? PhoneSchema::ios6WithoutItemType() : PhoneSchema::ios6();
    schema.wal = h.wal;
    const int steps = dice.range(150, 450);
    // A column change happens in 40% of histories, at a step in the middle three fifths; -1 means
    // never.
    const int alterAt = dice.chance(0.4) ? dice.range(steps / 5, steps * 4 / 5) : -1;

    PhoneSmsDb sms(storeFolder, schema);
    h.smsDbPath = sms.path();
    sms.seedGuids(seed);
    RawSqlite &db = sms.db();
    // localPayloadSize callers and the 4061-byte threshold assume 4096-byte pages, and auto-vacuum
    // would move pages around.
    if (db.scalar("PRAGMA page_size").toInt() != 4096 || db.scalar("PRAGMA auto_vacuum").toInt())
        throw std::runtime_error("the history needs pages of 4096 bytes and no vacuum");
    // With secure_delete off, SQLite leaves deleted content in place rather than zeroing it.
    db.exec("PRAGMA secure_delete=0; PRAGMA synchronous=OFF;");
    // Keeps SQLite from checkpointing when the connection closes, so the written pages stay in the
    // WAL file.
    if (h.wal && !h.walCheckpointed)
        sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

    QList<Conversation> conversations;
    int handleCounter = 0;
    auto newConversation = [&] {
        Conversation c;
        const int n = ++handleCounter;
        const bool imessage = dice.chance(0.35);
        c.service = imessage ? QStringLiteral("iMessage") : QStringLiteral("SMS");
        c.id = imessage && dice.chance(0.3)
                ? QString("friend%1.%2@example.com").arg(n).arg(seed % 1000)
                : QString("+1202555%1").arg(1000 + n * 37 % 9000, 4, 10, QLatin1Char('0'));
        c.handle = sms.addHandle(c.id, c.service, "us");
        c.chat = sms.addChat(c.handle, c.service);
        // Uses the count before this one is appended, giving weights of 1, 2/3, 1/2, 2/5 and so
        // on, so earlier conversations get more messages.
        c.weight = 1.0 / (1 + conversations.size() * 0.5);
        conversations << c;
    };
    db.exec("BEGIN");
    for (int i = dice.range(2, 5); i > 0; --i)
        newConversation();
    db.exec("COMMIT");

    QHash<qint64, int> indexOfRow; // rowid -> position in h.messages
    // Rows written before an ADD COLUMN keep their shorter records until rewritten, while SQLite
    // returns the defaults for the missing columns. This count lets recordNow trim those columns
    // off again.
    QHash<qint64, int> fieldsOfRow; // fields of the record as last written
    QHash<qint64, QList<QByteArray>> versionsOfRow; // the records written, live rows
    QList<qint64> liveRows;
    struct Mark
    {
        qint64 rowid;
        int due;
    };
    QList<Mark> marks;
    int columns = int(db.columns("message").size());
    bool destinationColumn = false;
    qint64 date = 378691200 + qint64(seed % 5000) * 17280; // from 2013 on

    // The row's record as SQLite now holds it, read through one kept
    // statement (SQLite prepares it again after a column is added).
    sqlite3_stmt *rowStatement = db.prepare("select * from message where rowid=?");
    auto recordNow = [&](qint64 rowid) {
        sqlite3_reset(rowStatement);
        sqlite3_bind_int64(rowStatement, 1, rowid);
        if (sqlite3_step(rowStatement) != SQLITE_ROW)
            throw std::runtime_error("a row of the history is missing");
        // Keeps only the fields the stored record has, per fieldsOfRow.
        const int count = qMin(sqlite3_column_count(rowStatement), fieldsOfRow.value(rowid));
        // Column 0 reads back as the rowid, but the record stores NULL for it, so it is skipped.
        QVariantList fields {QVariant()}; // the rowid alias is stored as NULL
        for (int c = 1; c < count; ++c) {
            switch (sqlite3_column_type(rowStatement, c)) {
            case SQLITE_NULL:
                fields << QVariant();
                break;
            case SQLITE_INTEGER:
                fields << QVariant(qint64(sqlite3_column_int64(rowStatement, c)));
                break;
            case SQLITE_BLOB:
                fields << QVariant(QByteArray(
                        static_cast<const char *>(sqlite3_column_blob(rowStatement, c)),
                        sqlite3_column_bytes(rowStatement, c)));
                break;
            default:
                fields << QVariant(QString::fromUtf8(
                        reinterpret_cast<const char *>(sqlite3_column_text(rowStatement, c)),
                        sqlite3_column_bytes(rowStatement, c)));
            }
        }
        sqlite3_reset(rowStatement);
        return recordOf(fields);
    };
    auto deleteRow = [&](qint64 rowid, bool withConversation) {
        // Captures the record as it stands just before the delete and adds it to the versions if
        // it differs from the last one, so versions always ends with the deleted record.
        PhoneHistoryMessage &m = h.messages[indexOfRow.value(rowid)];
        m.record = recordNow(rowid);
        m.versions = versionsOfRow.take(rowid);
        if (m.versions.isEmpty() || m.versions.last() != m.record)
            m.versions << m.record;
        m.deleted = true;
        m.withConversation = withConversation;
        db.run("delete from message where rowid=?", {rowid});
        db.run("delete from chat_message_join where message_id=?", {rowid});
        // The row's pending marks are dropped too, so no later update targets a row that is gone.
        liveRows.removeOne(rowid);
        marks.erase(std::remove_if(marks.begin(), marks.end(),
                                   [rowid](const Mark &k) { return k.rowid == rowid; }),
                    marks.end());
    };

    // A whole conversation goes, and with it its handle.
    auto deleteConversation = [&] {
        // Taken out of the list so it gets no more messages. Every message in its chat is deleted
        // with withConversation set.
        const Conversation gone = conversations.takeAt(dice.range(0, int(conversations.size()) - 1));
        for (const QVariantList &row :
             db.rows("select message_id from chat_message_join where chat_id=?", {gone.chat}))
            deleteRow(row.value(0).toLongLong(), true);
        db.run("delete from chat_handle_join where chat_id=?", {gone.chat});
        db.run("delete from chat where rowid=?", {gone.chat});
        ++h.conversationsDeleted;
    };

    int step = 0;
    while (step < steps) {
        // Steps are grouped into transactions of 1–6 steps. The inner bound also stops at the step
        // limit.
        db.exec("BEGIN");
        for (int inTransaction = dice.range(1, 6); inTransaction > 0 && step < steps;
             --inTransaction, ++step) {
            if (step == alterAt) {
                db.exec("ALTER TABLE message ADD COLUMN message_source INTEGER DEFAULT 0;");
                ++h.addedColumns;
                if (dice.chance(0.6)) {
                    db.exec("ALTER TABLE message ADD COLUMN destination_caller_id TEXT;");
                    destinationColumn = true;
                    ++h.addedColumns;
                }
                if (dice.chance(0.5)) {
                    db.exec("ALTER TABLE handle ADD COLUMN person_centric_id TEXT;");
                    ++h.addedColumns;
                }
                // Refreshed so that later inserts and updates record the wider column count.
                columns = int(db.columns("message").size());
            }
            // Also replaces the last conversation if every one was deleted, so the pick below
            // always has one.
            if (dice.chance(0.02) || conversations.isEmpty())
                newConversation();

            // A message in one of the conversations, busy ones more often.
            double total = 0;
            for (const Conversation &c : std::as_const(conversations))
                total += c.weight;
            int which = 0;
            {
                // A weighted pick: with weights 1 and 2/3 (total 5/3), at = 1.2 passes the first
                // (leaving 0.2), which is below 2/3, so which = 1. The which+1 bound keeps
                // rounding from going past the last one.
                double at = dice.range(0, 1000000) / 1000000.0 * total;
                while (which + 1 < conversations.size() && at >= conversations[which].weight) {
                    at -= conversations[which].weight;
                    ++which;
                }
            }
            const Conversation &c = conversations[which];
            date += dice.range(5, 5400);
            PhoneHistoryMessage m;
            m.text = dice.text(dice.textLength());
            m.date = date;
            m.fromMe = dice.chance(0.45);
            m.correspondent = c.id;
            {
                // A guid from the seed: 8-4-4-4-12 hex digits.
                static const char hex[] = "0123456789ABCDEF";
                QString g;
                for (int k = 0; k < 32; ++k) {
                    if (k == 8 || k == 12 || k == 16 || k == 20)
                        g += QLatin1Char('-');
                    g += QLatin1Char(hex[dice.range(0, 15)]);
                }
                m.guid = g;
            }
            // is_from_me and is_sent both take fromMe; the read and delivered fields start at 0
            // and are set by the marks below.
            m.rowid = db.run(
                    "insert into message (guid, text, handle_id, version, service, account, "
                    "account_guid, date, date_read, date_delivered, is_delivered, is_finished, "
                    "is_from_me, is_read, is_sent) values (?, ?, ?, 10, ?, ?, ?, ?, 0, 0, 0, 1, "
                    "?, 0, ?)",
                    {m.guid, m.text, c.handle, c.service,
                     c.service == QLatin1String("iMessage") ? QStringLiteral("e:me@example.com")
                                                            : QStringLiteral("p:+12025550100"),
                     QStringLiteral("0C0D5A2B-7F2E-4B5C-9C3A-5E6F7A8B9C0D"), m.date,
                     qint64(m.fromMe), qint64(m.fromMe)});
            db.run("insert into chat_message_join (chat_id, message_id) values (?, ?)",
                   {c.chat, m.rowid});
            // Uses the size before the append, which is the new message's index.
            indexOfRow.insert(m.rowid, int(h.messages.size()));
            fieldsOfRow.insert(m.rowid, columns);
            h.messages << m;
            // The first version is the record as inserted.
            versionsOfRow[m.rowid] << recordNow(m.rowid);
            liveRows << m.rowid;
            // Due 0–25 steps later, possibly in this same step, which the loop below handles at
            // once.
            marks << Mark {m.rowid, step + dice.range(0, 25)};

            // The marks that are due: read for incoming, delivered for outgoing.
            for (qsizetype k = 0; k < marks.size();) {
                if (marks[k].due > step) {
                    ++k;
                    continue;
                }
                const qint64 row = marks[k].rowid;
                const PhoneHistoryMessage &mm = h.messages[indexOfRow.value(row)];
                const qint64 when = date + dice.range(0, 40);
                if (!mm.fromMe)
                    db.run("update message set is_read=1, date_read=? where rowid=?", {when, row});
                else if (destinationColumn)
                    db.run("update message set is_delivered=1, date_delivered=?, "
                           "destination_caller_id='+12025550100' where rowid=?",
                           {when, row});
                else
                    db.run("update message set is_delivered=1, date_delivered=? where rowid=?",
                           {when, row});
                // The update rewrites the whole record with every current column, so the row's
                // field count catches up with the table.
                fieldsOfRow.insert(row, columns);
                versionsOfRow[row] << recordNow(row);
                ++h.marks;
                marks.removeAt(k);
            }

            // Now and then a message goes, rarely a whole conversation.
            if (!liveRows.isEmpty() && dice.chance(0.12))
                deleteRow(dice.pick(liveRows), false);
            // At least one conversation is always left.
            if (conversations.size() > 1 && dice.chance(0.006))
                deleteConversation();
        }
        db.exec("COMMIT");
    }
    // Often the user tidies up at the end: a batch of messages, now and
    // then a conversation, go just before the file is taken.
    if (dice.chance(0.5)) {
        db.exec("BEGIN");
        for (int n = dice.range(5, 30); n > 0 && !liveRows.isEmpty(); --n)
            deleteRow(dice.pick(liveRows), false);
        if (conversations.size() > 1 && dice.chance(0.3))
            deleteConversation();
        db.exec("COMMIT");
    }
    h.messageRootPage
            = db.scalar("select rootpage from sqlite_master where type='table' and name='message'")
                      .toInt();
    if (h.walCheckpointed)
        db.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    sms.close();
    return h;
}
