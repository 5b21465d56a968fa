// Row look-ups, inserts, join rows and deletion in an iOS 6 message database.
// None of these opens a transaction: callers bracket their batches with
// AbsDb::beginTransaction / endTransaction. Numbers travel as bound
// parameters, so that each statement is prepared once per connection.

#include "store/filelock.h"
#include "store/ios6messagedb.h"
#include "store/msgutil.h"
#include "store/swapjournal.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

#include <sqlite3.h>

namespace {

// The UTF-8 of text into out, reusing out's memory: most texts written are
// ASCII, copied here without a new buffer for each.
void toUtf8Into(const QString &text, QByteArray &out)
{
    // Walks the UTF-16 units once. Out is first sized to one byte per unit, which is exactly the
    // UTF-8 length when every unit is below 0x80.
    const qsizetype n = text.size();
    const char16_t *in = reinterpret_cast<const char16_t *>(text.utf16());
    out.resize(n);
    char *dst = out.data();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = in[i];
        // The first unit at or above 0x80 abandons the copy and takes Qt's full conversion
        // instead, replacing the bytes already written. So "abc" ends as three copied bytes, while
        // "aé" is re-encoded whole.
        if (c >= 0x80) {
            out = text.toUtf8();
            return;
        }
        dst[i] = char(c);
    }
}

// Error messages show at most the first 200 characters of the statement's SQL, so long generated
// insert statements stay readable.
QString statementText(sqlite3_stmt *stmt)
{
    return QString::fromUtf8(sqlite3_sql(stmt)).left(200);
}

} // namespace

// Binds values to a kept statement in order, as Sqlite3Sql binds them: text
// as UTF-8 (an empty text as ''), whole numbers, bytes as a blob. The bytes
// of texts live in the database's buffers until the statement is reset.
class IOS6MessageDb::Binder
{
public:
    // One Binder serves one use of one statement: its parameter index and text-buffer count start
    // at zero for each use.
    Binder(IOS6MessageDb &db, sqlite3_stmt *stmt)
        : m_db(db)
        , m_stmt(stmt)
    { }

    // Each text takes the next buffer in the database's shared list, which grows only when a use
    // has more texts than any use before. The bytes must outlive this call, because SQLITE_STATIC
    // makes SQLite read them when the statement is stepped, not here.
    void text(const QString &value)
    {
        if (m_texts == m_db.m_textBuffers.size())
            m_db.m_textBuffers.emplace_back();
        QByteArray &utf8 = m_db.m_textBuffers[m_texts++];
        toUtf8Into(value, utf8);
        // The pointer is kept non-null for an empty value because SQLite binds NULL for a null
        // pointer. Without this, an empty guid would never equal a stored ''.
        check(sqlite3_bind_text(m_stmt, ++m_index, utf8.isEmpty() ? "" : utf8.constData(),
                                int(utf8.size()), SQLITE_STATIC));
    }
    void blob(const QByteArray &value)
    {
        // Blob bytes are bound SQLITE_STATIC straight from value, with no buffer of their own, so
        // the caller's array must stay alive and unchanged until the statement is stepped. An
        // empty array binds a zero-length blob rather than NULL.
        check(sqlite3_bind_blob(m_stmt, ++m_index, value.isEmpty() ? "" : value.constData(),
                                int(value.size()), SQLITE_STATIC));
    }
    // Each bind advances the parameter index before binding, so calls must come in the order of
    // the ? marks.
    void int64(qint64 value) { check(sqlite3_bind_int64(m_stmt, ++m_index, value)); }
    void int32(int value) { check(sqlite3_bind_int(m_stmt, ++m_index, value)); }

    // By the value's type, for the column lists below.
    void operator()(const QString &value) { text(value); }
    // These overloads let the forEachMessageColumn callbacks bind any column value without naming
    // its type: qint64 goes to int64, qint32 to int32.
    void operator()(const QByteArray &value) { blob(value); }
    void operator()(qint64 value) { int64(value); }
    void operator()(qint32 value) { int32(value); }

    // Throws when a value could not be bound, or when not every parameter
    // got one: each use binds all of them, so that no value of an earlier
    // use (whose bytes may be gone) is ever read.
    sqlite3_stmt *done()
    {
        // All binds succeeded but their count differs from the statement's parameters. For
        // example, two binds on a three-mark statement are reported as SQLITE_RANGE at parameter
        // 2.
        if (m_rc == SQLITE_OK && m_index != sqlite3_bind_parameter_count(m_stmt)) {
            m_rc = SQLITE_RANGE;
            m_failedAt = m_index;
        }
        if (m_rc != SQLITE_OK) {
            // Clearing on failure leaves no binding of this use attached to the kept statement.
            sqlite3_clear_bindings(m_stmt);
            throw Sqlite3Exception(
                    QStringLiteral("bind parameter %1 failed (%2): %3")
                            .arg(m_failedAt)
                            .arg(statementText(m_stmt), QString::fromUtf8(sqlite3_errstr(m_rc))),
                    m_rc,
                    QString::fromUtf8(sqlite3_db_filename(sqlite3_db_handle(m_stmt), "main")));
        }
        return m_stmt;
    }

private:
    // Only the first failing bind is recorded, with the index it was given, so the exception names
    // the parameter where binding first went wrong.
    void check(int rc)
    {
        if (rc != SQLITE_OK && m_rc == SQLITE_OK) {
            m_rc = rc;
            m_failedAt = m_index;
        }
    }

    IOS6MessageDb &m_db;
    sqlite3_stmt *m_stmt;
    // The 1-based index of the last parameter bound; done() compares it with the statement's
    // parameter count.
    int m_index = 0;
    size_t m_texts = 0;
    int m_rc = SQLITE_OK;
    int m_failedAt = 0;
};

// A slot's statement is reused only while the database is in the same opening. After a reopen the
// serial differs, and the SQL is prepared again through keptStatement.
sqlite3_stmt *IOS6MessageDb::kept(KeptStatement &slot, const QByteArray &sql)
{
    ensureOpen();
    if (slot.stmt && slot.serial == openSerial())
        return slot.stmt;
    slot.stmt = keptStatement(sql);
    slot.serial = openSerial();
    return slot.stmt;
}

// Checks the slot before building a QByteArray from sql, so the usual cached case makes no copy of
// the statement text.
sqlite3_stmt *IOS6MessageDb::kept(KeptStatement &slot, const char *sql)
{
    ensureOpen();
    if (slot.stmt && slot.serial == openSerial())
        return slot.stmt;
    return kept(slot, QByteArray(sql));
}

// Runs the statement to completion and discards any rows, which suits inserts, updates and
// deletes.
void IOS6MessageDb::stepKept(sqlite3_stmt *stmt)
{
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) { }
    // Reset at once, so that a failed statement holds nothing open. The
    // values stay bound until the next use binds all of them anew.
    sqlite3_reset(stmt);
    // Anything but SQLITE_DONE becomes a Sqlite3Exception carrying the shortened statement text
    // and the connection's error.
    if (rc != SQLITE_DONE)
        throw Sqlite3Exception(
                QStringLiteral("SQL error (%1): %2").arg(statementText(stmt), lastError()), rc,
                path(), lastError());
}

// Returns column 0 of the first row as a 64-bit integer, or 0 when there is no row; later rows are
// not stepped. Callers treat 0 as not found, and a "select 1" gives 1 for an existence test.
qint64 IOS6MessageDb::firstRowidKept(sqlite3_stmt *stmt)
{
    const int rc = sqlite3_step(stmt);
    const qint64 id = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
    sqlite3_reset(stmt);
    // The reset comes before the check, so the statement can be used again whether or not it
    // failed.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw Sqlite3Exception(
                QStringLiteral("SQL error (%1): %2").arg(statementText(stmt), lastError()), rc,
                path(), lastError());
    return id;
}

// Answers whether the stored schema text of table contains probe as a substring. For example,
// "_last INTEGER" is matched case-insensitively against the chat table's text.
bool IOS6MessageDb::schemaHas(const char *table, const char *probe, Qt::CaseSensitivity cs) const
{
    // Asked for many columns of every row written: the answer is kept.
    const auto known = m_schemaHasCache.constFind(probe);
    // The cache is keyed by probe alone, so a hit counts only when table and case sensitivity also
    // match. Otherwise the answer is recomputed and the insert below replaces the entry.
    if (known != m_schemaHasCache.constEnd() && known->cs == cs && known->probe == probe
        && known->table == table)
        return known->has;
    // A table with no stored schema text answers false.
    const auto schema = m_tableSchemas.constFind(QLatin1String(table));
    const bool has = schema != m_tableSchemas.constEnd()
            && schema.value().contains(QLatin1String(probe), cs);
    m_schemaHasCache.insert(probe, SchemaProbe {table, probe, cs, has});
    return has;
}

// ---------------------------------------------------------------- look-ups

qint64 IOS6MessageDb::messageRowidByGuid(const QString &guid)
{
    // Each look-up returns 0 when no row matches, and callers use that to decide whether to
    // insert.
    Binder b(*this, kept(m_messageByGuid, "select rowid from message where guid=?"));
    b.text(guid);
    return firstRowidKept(b.done());
}

qint64 IOS6MessageDb::chatRowidByGuid(const QString &guid)
{
    Binder b(*this, kept(m_chatByGuid, "select rowid from chat where guid=?"));
    b.text(guid);
    return firstRowidKept(b.done());
}

qint64 IOS6MessageDb::attachmentRowidByGuid(const _MsgAttachment *a)
{
    Binder b(*this, kept(m_attachmentByGuid, "select rowid from attachment where guid=?"));
    b.text(a->guid);
    return firstRowidKept(b.done());
}

// A handle is identified by id and service together, so the same address under two services gives
// two rows.
qint64 IOS6MessageDb::handleRowid(const _MsgHandle *h)
{
    Binder b(*this, kept(m_handleById, "select rowid from handle where id=? and service=?"));
    b.text(h->id);
    b.text(h->service);
    return firstRowidKept(b.done());
}

qint64 IOS6MessageDb::messageRowidByLogicHash(const _MsgMessage *m)
{
    ensureOpen();
    // Without a logic_hash column no message can match, so 0 is returned before any statement is
    // prepared.
    if (!schemaHas("message", "logic_hash"))
        return 0;
    Binder b(*this, kept(m_messageByLogicHash, "select rowid from message where logic_hash=?"));
    b.text(logicHash(*m));
    return firstRowidKept(b.done());
}

bool IOS6MessageDb::hasChatHandleJoin(qint64 chatId, qint64 handleId)
{
    Binder b(*this,
             kept(m_chatHandleJoinExists,
                  "select 1 from chat_handle_join where chat_id=? and handle_id=?"));
    b.int64(chatId);
    b.int64(handleId);
    // Through firstRowidKept, "select 1" yields 1 when the pair exists and 0 otherwise.
    return firstRowidKept(b.done()) != 0;
}

bool IOS6MessageDb::hasItemTypeColumn() const
{
    return schemaHas("message", "item_type");
}

// ---------------------------------------------------------------- joins

void IOS6MessageDb::addChatHandleJoin(qint64 chatId, qint64 handleId)
{
    // "replace into" resolves a uniqueness conflict by replacing the existing row instead of
    // failing, so adding a join that already exists does not throw.
    Binder b(*this,
             kept(m_chatHandleJoin, "replace into chat_handle_join(chat_id,handle_id) values(?,?)"));
    b.int64(chatId);
    b.int64(handleId);
    stepKept(b.done());
}

void IOS6MessageDb::addChatMessageJoin(qint64 chatId, qint64 messageId)
{
    Binder b(*this,
             kept(m_chatMessageJoin,
                  "replace into chat_message_join(chat_id,message_id) values(?,?)"));
    b.int64(chatId);
    b.int64(messageId);
    stepKept(b.done());
}

void IOS6MessageDb::addMessageAttachmentJoin(qint64 messageId, qint64 attachmentId)
{
    Binder b(*this,
             kept(m_messageAttachmentJoin,
                  "replace into message_attachment_join(message_id,attachment_id) values(?,?)"));
    b.int64(messageId);
    b.int64(attachmentId);
    stepKept(b.done());
}

void IOS6MessageDb::setLastAddressedHandle(qint64 chatId, const QString &handleId)
{
    Binder b(*this,
             kept(m_setLastAddressed, "update chat set last_addressed_handle=? where rowid=?"));
    b.text(handleId);
    b.int64(chatId);
    stepKept(b.done());
}

// The where clause only moves _last forward. With _last at 100, a date of 90 changes nothing and
// 120 sets it to 120. A NULL _last compares as unknown and stays NULL. The date is bound twice
// because it fills two marks.
void IOS6MessageDb::updateChatLast(qint64 chatId, int date)
{
    ensureOpen();
    // Probing "_last INTEGER" rather than "_last" ties the check to the column's declaration in
    // the schema text.
    if (!schemaHas("chat", "_last INTEGER", Qt::CaseInsensitive))
        return;
    Binder b(*this,
             kept(m_updateChatLast, "update chat set _last=? where rowid=? and _last < ?"));
    b.int32(date);
    b.int64(chatId);
    b.int32(date);
    stepKept(b.done());
}

// ---------------------------------------------------------------- inserts

qint64 IOS6MessageDb::insertHandle(const _MsgHandle *h)
{
    // Optional text columns are left out of the row when empty, so the table's default applies
    // instead of an empty string.
    ensureOpen();
    Sqlite3Row row;
    row.insert(QStringLiteral("id"), h->id);
    if (!h->country.isEmpty())
        row.insert(QStringLiteral("country"), h->country);
    row.insert(QStringLiteral("service"), h->service);
    if (!h->uncanonicalized_id.isEmpty())
        row.insert(QStringLiteral("uncanonicalized_id"), h->uncanonicalized_id);
    // The contact name and photo columns are written only when the schema declares them with these
    // types, matched case-insensitively.
    if (schemaHas("handle", "_ct_name TEXT", Qt::CaseInsensitive))
        row.insert(QStringLiteral("_ct_name"), h->contactName);
    if (schemaHas("handle", "_photo BLOB", Qt::CaseInsensitive))
        row.insert(QStringLiteral("_photo"), h->photo);
    return insertRow(row, QStringLiteral("handle"));
}

// Visits a message row's columns in one fixed order. insertMessageImpl walks it twice, once to
// name the columns and once to bind the values, so both walks must meet the same conditions or
// values land in the wrong columns.
template<typename Put>
void IOS6MessageDb::forEachMessageColumn(const _MsgMessage *m, qint64 handleId, qint64 otherId,
                                         const QString *hash, Put put) const
{
    const InsertColumns &has = m_insertColumns;
    put("guid", m->guid);
    put("text", m->text);
    put("replace", m->replace);
    // Each condition on a column here is also a bit of the statement kind in insertMessageImpl. A
    // new conditional column needs a new bit, or rows with different column sets would share one
    // prepared statement.
    if (!m->service_center.isEmpty())
        put("service_center", m->service_center);
    put("handle_id", handleId);
    if (!m->subject.isEmpty())
        put("subject", m->subject);
    if (!m->country.isEmpty())
        put("country", m->country);
    if (!m->attributedBody.isEmpty())
        put("attributedBody", m->attributedBody);
    for (const auto &[column, value] : {std::pair {"version", m->version}, {"type", m->type}})
        put(column, value);
    put("service", m->service);
    put("account", m->account);
    put("account_guid", m->account_guid);
    for (const auto &[column, value] : {std::pair {"error", m->error},
                                        {"date", m->date},
                                        {"date_read", m->date_read},
                                        {"date_delivered", m->date_delivered},
                                        {"is_delivered", m->is_delivered},
                                        {"is_finished", m->is_finished},
                                        {"is_emote", m->is_emote},
                                        {"is_from_me", m->is_from_me},
                                        {"is_empty", m->is_empty},
                                        {"is_delayed", m->is_delayed},
                                        {"is_auto_reply", m->is_auto_reply},
                                        {"is_prepared", m->is_prepared},
                                        {"is_read", m->is_read},
                                        {"is_system_message", m->is_system_message},
                                        {"is_sent", m->is_sent},
                                        {"has_dd_results", m->has_dd_results},
                                        {"is_service_message", m->is_service_message},
                                        {"is_forward", m->is_forward},
                                        {"was_downgraded", m->was_downgraded},
                                        {"is_archive", m->is_archive},
                                        {"cache_has_attachments", m->cache_has_attachments}})
        put(column, value);
    put("cache_roomnames", m->cache_roomnames);
    put("was_data_detected", m->was_data_detected);
    put("was_deduplicated", m->was_deduplicated);
    // Columns of later phones and of our own archives, when the table has them.
    const std::pair<const char *, qint32> optional[]
            = {{"is_audio_message", m->is_audio_message},
               {"is_played", m->is_played},
               {"date_played", m->date_played},
               {"item_type", m->item_type},
               {"group_action_type", m->group_action_type},
               {"share_status", m->share_status},
               {"share_direction", m->share_direction},
               {"is_expirable", m->is_expirable},
               {"expire_state", m->expire_state},
               {"message_action_type", m->message_action_type}};
    // has.optional is filled by position from the names list in insertMessageImpl, so both lists
    // must keep the same order and length.
    for (size_t i = 0; i < std::size(optional); ++i) {
        if (has.optional[i])
            put(optional[i].first, optional[i].second);
    }
    // other_handle is written only for a positive id, matching bit 16 of the kind.
    if (otherId > 0 && has.otherHandle)
        put("other_handle", otherId);
    if (!m->group_title.isEmpty() && has.groupTitle)
        put("group_title", m->group_title);
    // hash is dereferenced whenever the column exists. insertMessageImpl computes one in that case
    // when the caller gave none.
    if (has.logicHash)
        put("logic_hash", *hash);
}

qint64 IOS6MessageDb::insertMessage(const _MsgMessage *m, qint64 handleId, qint64 otherHandleId,
                                    const QString &logicHashText)
{
    // An empty hash text counts as none given, so a hash is computed when the table has the
    // column.
    return insertMessageImpl(m, handleId, otherHandleId,
                             logicHashText.isEmpty() ? nullptr : &logicHashText);
}

qint64 IOS6MessageDb::insertMessageWithHash(const _MsgMessage *m, qint64 handleId,
                                            qint64 otherHandleId, const QString &logicHashText)
{
    // Unlike insertMessage, this passes the hash text even when it is empty, so an empty text is
    // written as given.
    return insertMessageImpl(m, handleId, otherHandleId, &logicHashText);
}

qint64 IOS6MessageDb::insertMessageImpl(const _MsgMessage *m, qint64 handleId,
                                        qint64 otherHandleId, const QString *hash)
{
    ensureOpen();
    // Written for every message: the statement text depends only on which
    // columns a row names, so it is made once per kind of row and opening.
    InsertColumns &has = m_insertColumns;
    // The column probes run again once per opening, since a reopened file may have a different
    // schema.
    if (has.serial != openSerial()) {
        const char *const names[]
                = {"is_audio_message",  "is_played",          "date_played",     "item_type",
                   "group_action_type", "share_status",       "share_direction", "is_expirable",
                   "expire_state",      "message_action_type"};
        for (size_t i = 0; i < std::size(names); ++i)
            has.optional[i] = schemaHas("message", names[i]);
        has.otherHandle = schemaHas("message", "other_handle");
        has.groupTitle = schemaHas("message", "group_title");
        has.logicHash = schemaHas("message", "logic_hash");
        has.serial = openSerial();
    }
    QString computed;
    if (!hash && has.logicHash) {
        computed = logicHash(*m);
        hash = &computed;
    }
    // Each bit marks one optional column present in this row. For example, a message with a
    // subject and an attributed body but nothing else optional gives 2|8 = 10 and uses slot 10;
    // the six bits allow 64 column sets.
    const int kind = (m->service_center.isEmpty() ? 0 : 1) | (m->subject.isEmpty() ? 0 : 2)
            | (m->country.isEmpty() ? 0 : 4) | (m->attributedBody.isEmpty() ? 0 : 8)
            | (otherHandleId > 0 && has.otherHandle ? 16 : 0)
            | (!m->group_title.isEmpty() && has.groupTitle ? 32 : 0);
    KeptStatement &slot = m_insertMessage[kind];
    // The same serial check as kept, made first, so the column list is built only when the slot
    // needs preparing.
    sqlite3_stmt *stmt = slot.stmt && slot.serial == openSerial() ? slot.stmt : nullptr;
    if (!stmt) {
        QByteArray columns, marks;
        forEachMessageColumn(m, handleId, otherHandleId, hash,
                             [&](const char *column, const auto &) {
                                 if (!columns.isEmpty()) {
                                     columns += ',';
                                     marks += ',';
                                 }
                                 // Each name is double-quoted as an SQL identifier, so a column
                                 // such as replace, whose name is an SQL keyword, can be listed.
                                 columns += '"';
                                 columns += column;
                                 columns += '"';
                                 marks += '?';
                             });
        stmt = kept(slot, "insert into \"message\"(" + columns + ") values(" + marks + ")");
    }
    Binder b(*this, stmt);
    forEachMessageColumn(m, handleId, otherHandleId, hash,
                         [&b](const char *, const auto &value) { b(value); });
    // After a successful step, lastInsertId gives the new message's rowid.
    stepKept(b.done());
    return lastInsertId();
}

qint64 IOS6MessageDb::insertAttachment(const _MsgAttachment *a)
{
    ensureOpen();
    // user_info and transfer_name are written only when non-empty and present in the schema.
    // total_bytes is written whenever the column exists, even when zero.
    const bool userInfo = !a->user_info.isEmpty() && schemaHas("attachment", "user_info");
    const bool transferName
            = !a->transfer_name.isEmpty() && schemaHas("attachment", "transfer_name");
    const bool totalBytes = schemaHas("attachment", "total_bytes");
    // Three bits give eight statement shapes; for example, a row with only total_bytes present
    // gives 4.
    const int kind = (userInfo ? 1 : 0) | (transferName ? 2 : 0) | (totalBytes ? 4 : 0);
    KeptStatement &slot = m_insertAttachment[kind];
    sqlite3_stmt *stmt = slot.stmt && slot.serial == openSerial() ? slot.stmt : nullptr;
    if (!stmt) {
        QByteArray sql = "insert into \"attachment\"(guid,created_date,start_date,filename,uti,"
                         "mime_type,transfer_state,is_outgoing";
        QByteArray marks = "?,?,?,?,?,?,?,?";
        for (const auto &[on, column] : {std::pair {userInfo, ",user_info"},
                                         {transferName, ",transfer_name"},
                                         {totalBytes, ",total_bytes"}}) {
            if (on) {
                sql += column;
                marks += ",?";
            }
        }
        stmt = kept(slot, sql + ") values(" + marks + ")");
    }
    // The binds follow the column order of the statement built above: eight fixed values, then the
    // optional ones in the loop's order.
    Binder b(*this, stmt);
    b.text(a->guid);
    b.int32(a->created_date);
    b.int32(a->start_date);
    b.text(a->filename);
    b.text(a->uti);
    b.text(a->mime_type);
    b.int32(a->transfer_state);
    b.int32(a->is_outgoing);
    if (userInfo)
        b.blob(a->user_info);
    if (transferName)
        b.text(a->transfer_name);
    if (totalBytes)
        b.int64(a->total_bytes);
    stepKept(b.done());
    return lastInsertId();
}

qint64 IOS6MessageDb::insertChat(const _MsgChat *c)
{
    ensureOpen();
    // Only the service names SMS and iMessage are accepted; any other throws before a row is
    // written.
    if (c->service_name != QLatin1String("SMS") && c->service_name != QLatin1String("iMessage"))
        throw std::runtime_error(
                QStringLiteral("IOS6MessageDb::insertChat, invalid chat, service_name:%1")
                        .arg(c->service_name)
                        .toUtf8()
                        .toStdString());
    Sqlite3Row row;
    row.insert(QStringLiteral("guid"), c->guid);
    row.insert(QStringLiteral("style"), c->style);
    row.insert(QStringLiteral("state"), c->state);
    if (!c->account_id.isEmpty())
        row.insert(QStringLiteral("account_id"), c->account_id);
    row.insert(QStringLiteral("chat_identifier"), c->chat_identifier);
    row.insert(QStringLiteral("service_name"), c->service_name);
    if (!c->room_name.isEmpty())
        row.insert(QStringLiteral("room_name"), c->room_name);
    row.insert(QStringLiteral("account_login"), c->account_login);
    row.insert(QStringLiteral("is_archived"), c->is_archived);
    if (!c->display_name.isEmpty() && schemaHas("chat", "display_name"))
        row.insert(QStringLiteral("display_name"), c->display_name);
    // A chat without a group id gets one from md5Guid of its guid's UTF-8, so the same guid always
    // yields the same group id.
    if (schemaHas("chat", "group_id"))
        row.insert(QStringLiteral("group_id"),
                   c->group_id.isEmpty() ? md5Guid(c->guid.toUtf8()) : c->group_id);
    const qint64 chatId = insertRow(row, QStringLiteral("chat"));

    // Null handles are skipped. Each other handle is found by id and service, or inserted when
    // absent, then joined to the new chat.
    for (const _MsgHandle *h : c->handles) {
        if (!h)
            continue;
        qint64 handleId = handleRowid(h);
        if (handleId == 0)
            handleId = insertHandle(h);
        addChatHandleJoin(chatId, handleId);
    }
    return chatId;
}

int IOS6MessageDb::fillMissingLogicHashes()
{
    ensureOpen();
    if (!schemaHas("message", "logic_hash"))
        return 0;
    // The rows' own values first, then the hashes written: a query over the
    // table does not run while its rows change. With the column's index
    // this finds at once that no row lacks its hash.
    struct Row
    {
        qint64 rowid = 0;
        qint64 handleId = 0;
        _MsgMessage m;
    };
    std::vector<Row> rows;
    {
        // item_type is selected only when the column exists, so column 6 is read only in that
        // case.
        const bool itemType = schemaHas("message", "item_type");
        Sqlite3Cursor c = queryThrow(Sqlite3Sql(
                QStringLiteral("select rowid, guid, text, date, is_from_me, handle_id%1 from "
                               "message where logic_hash is null")
                        .arg(itemType ? QStringLiteral(", item_type") : QString())));
        // Each row keeps just the fields read here; the rest of the message stays at its defaults.
        while (c.moveNext()) {
            Row r;
            r.rowid = c.getInt64(0);
            r.m.guid = c.getText(1);
            r.m.text = c.getText(2);
            r.m.date = iosDateFromColumn(c.getInt64(3));
            r.m.is_from_me = c.getInt(4);
            r.handleId = c.getInt64(5);
            r.m.item_type = itemType ? c.getInt(6) : 0;
            rows.push_back(std::move(r));
        }
    }
    // No message lacks a hash, so neither handles nor attachment names are read.
    if (rows.empty())
        return 0;

    // The senders as a reader gives them: only the handles of a chat, with
    // their numbers in canonical form.
    QHash<qint64, _MsgHandle> handles;
    {
        // The same countries map is passed to every readerHandleId call in this loop.
        QHash<QString, _CountryInfo> countries;
        Sqlite3Cursor c = queryThrow(
                Sqlite3Sql("select h.rowid, h.id, h.country from handle as h where exists "
                           "(select 1 from chat_handle_join as j where j.handle_id=h.rowid)"));
        while (c.moveNext()) {
            _MsgHandle h;
            // Only the id in reader form is set; every other field of the handle stays empty.
            h.id = readerHandleId(c.getText(1), c.getText(2), &countries);
            handles.insert(c.getInt64(0), h);
        }
    }
    // The attachments' names, which the hash covers.
    QHash<qint64, QStringList> names;
    {
        // Only messages still lacking a hash are joined. Each message's file names collect in the
        // order the query returns them.
        Sqlite3Cursor c = queryThrow(
                Sqlite3Sql("select j.message_id, a.filename from message_attachment_join as j "
                           "inner join attachment as a on a.rowid=j.attachment_id inner join "
                           "message as m on m.rowid=j.message_id where m.logic_hash is null"));
        while (c.moveNext())
            names[c.getInt64(0)].append(c.getText(1));
    }

    for (Row &r : rows) {
        // A sender that no chat joins is missing from handles, so its message is hashed without a
        // handle.
        const auto h = handles.find(r.handleId);
        if (h != handles.end())
            r.m.handle = &h.value();
        const QStringList files = names.value(r.rowid);
        // The vector is sized before any pointer is taken, so the pointers stored in attachments
        // stay valid while logicHash runs in this iteration. The keys "0", "1", … follow the order
        // of the names.
        std::vector<_MsgAttachment> attachments(size_t(files.size()));
        for (qsizetype i = 0; i < files.size(); ++i) {
            attachments[size_t(i)].filename = files.at(i);
            r.m.attachments.insert(QString::number(i), &attachments[size_t(i)]);
        }
        // One update per row. There is no transaction here, so each update commits alone unless a
        // caller has opened one.
        executeThrow(Sqlite3Sql("update message set logic_hash=? where rowid=?")
                             .addTextParam(logicHash(r.m))
                             .addInt64Param(r.rowid));
    }
    // The count is of the rows found without a hash, and each of them got an update.
    return int(rows.size());
}

// ---------------------------------------------------------------- deleting

bool IOS6MessageDb::deleteMessage(const _MsgMessage *m)
{
    // A message with a recycle rowid is handed to the recycle database, and that result is
    // returned.
    if (MessageRecycleDb::recycleRowidOf(*m) > 0) {
        // Salvaged: it lives in recycle.db only, never in sms.db.
        return m_recycleDb.deleteRecycledMessage(*m);
    }
    ensureOpen();
    const qint64 r = m->ROWID;
    // The row id names the message only together with its guid: a database
    // made anew or put back since the record was read (by hand, or by
    // another window of the program) has other messages under the same row
    // ids, and none of them, nor anything of theirs, goes.
    {
        Sqlite3Cursor c = queryThrow(
                Sqlite3Sql("SELECT ifnull(guid, '') = ifnull(?, '') FROM message WHERE rowid=?")
                        .addTextParam(m->guid)
                        .addInt64Param(r));
        // A row under that id with another guid means the record no longer names it, so false is
        // returned and nothing is deleted. When no row has that id, the steps below still run:
        // they delete no message but clear joins left under the id and remove chats left empty.
        if (c.moveNext() && c.getInt64(0) == 0)
            return false;
    }
    // Every chat that files the message (it may be more than the one the
    // record names): those it leaves empty go with it. The chat the record
    // names is that chat only while its guid is the record's.
    QList<qint64> chatIds;
    {
        Sqlite3Cursor c = queryThrow(
                Sqlite3Sql("SELECT chat_id FROM chat_message_join WHERE message_id=?")
                        .addInt64Param(r));
        while (c.moveNext())
            chatIds.append(c.getInt64(0));
    }
    // The record's chat is added only if its rowid still holds the same guid, so another chat now
    // under that rowid is left alone.
    if (m->chat && !chatIds.contains(m->chat->ROWID) && chatRowIs(m->chat))
        chatIds.append(m->chat->ROWID);
    // The triggers of the schema remove what this leaves without owner: the
    // sender's handle when nothing names it, the attachments no other message
    // has. Their file-deleting functions are registered as no-ops, so no file
    // goes.
    executeThrow(Sqlite3Sql("DELETE FROM message WHERE rowid=?").addInt64Param(r));
    // changes() is read right after the message delete, before the join deletes below replace its
    // count.
    const bool deleted = changes() > 0;
    executeThrow(Sqlite3Sql("DELETE FROM chat_message_join where message_id=?").addInt64Param(r));
    executeThrow(
            Sqlite3Sql("DELETE FROM message_attachment_join where message_id=?").addInt64Param(r));
    // Each chat that filed the message is removed only when no message is joined to it any more.
    for (const qint64 chatId : std::as_const(chatIds))
        deleteEmptyChatRow(chatId);
    return deleted;
}

void IOS6MessageDb::deleteEmptyChatRow(qint64 chatId)
{
    // The subquery is NULL only when no join row names the chat, so a chat that still has messages
    // stays.
    executeThrow(Sqlite3Sql("DELETE FROM chat WHERE rowid=? and (SELECT 1 from "
                            "chat_message_join WHERE chat_id=? LIMIT 1) IS NULL")
                         .addInt64Param(chatId)
                         .addInt64Param(chatId));
    // Foreign keys are off on our connections, so a chat that went takes
    // its handle joins along here; the trigger on chat_handle_join then
    // removes the handles nothing else names.
    executeThrow(Sqlite3Sql("DELETE FROM chat_handle_join WHERE chat_id=? and (SELECT 1 "
                            "from chat WHERE rowid=? LIMIT 1) IS NULL")
                         .addInt64Param(chatId)
                         .addInt64Param(chatId));
}

bool IOS6MessageDb::chatRowIs(const _MsgChat *c)
{
    // ifnull makes a NULL guid equal to an empty one, so a record with an empty guid matches a row
    // whose guid is NULL.
    Sqlite3Cursor cursor = queryThrow(
            Sqlite3Sql("SELECT 1 FROM chat WHERE rowid=? and ifnull(guid, '') = ifnull(?, '')")
                    .addInt64Param(c->ROWID)
                    .addTextParam(c->guid));
    return cursor.moveNext();
}

void IOS6MessageDb::deleteChatIfEmpty(const _MsgChat *c)
{
    if (!c || c->ROWID <= 0)
        return; // a conversation of salvaged messages has no chat row
    ensureOpen();
    // The chat is touched only while its rowid still holds the record's guid.
    if (chatRowIs(c))
        deleteEmptyChatRow(c->ROWID);
}

// ---------------------------------------------------------------- deleting
// salvaged and live messages together

namespace {

// Written into each record and required when reading it back; a record with another version is
// treated as damaged.
constexpr int kRecycleDeletionVersion = 1;
// At most 64 << 20 = 67108864 bytes of a record are read; a longer file is cut there and fails to
// parse.
constexpr qint64 kMaxRecycleDeletionRecord = 64 << 20;

[[noreturn]] void failRecord(const QString &text)
{
    throw std::runtime_error(text.toUtf8().toStdString());
}

// Returns the lock only when it was taken. On null, failure is set only for an outright failure,
// so an empty failure means another run holds the lock.
std::unique_ptr<FileLock> lockRecord(const QString &record, QString *failure = nullptr)
{
    // Held while the run lives, however long it takes; a lock of a run that
    // is gone is taken at once.
    auto lock = std::make_unique<FileLock>(record + QStringLiteral(".lock"));
    const FileLock::Result r = lock->tryLock();
    if (r == FileLock::Result::Failed && failure)
        *failure = lock->errorString(); // none can be had here: not a busy one
    if (r != FileLock::Result::Locked)
        return nullptr;
    return lock;
}

} // namespace

// The record is a file named .delete-recycle inside the data directory.
QString IOS6MessageDb::recycleDeletionRecordPath() const
{
    return QDir(m_dataDir.absolutePath()).absoluteFilePath(QStringLiteral(".delete-recycle"));
}

// Returns the row under the record's rowid with its current guid (NULL read as ''), or nothing
// when no row has that id. The guid is not compared here.
std::optional<IOS6MessageDb::LiveRow> IOS6MessageDb::liveRowOf(const _MsgMessage *m)
{
    ensureOpen();
    Sqlite3Cursor c = queryThrow(
            Sqlite3Sql("select rowid, ifnull(guid, '') from message where rowid=?")
                    .addInt64Param(m->ROWID));
    if (!c.moveNext())
        return std::nullopt;
    return LiveRow {c.getInt64(0), c.getText(1)};
}

void IOS6MessageDb::writeRecycleDeletionRecord(const QList<qint64> &recycleRows,
                                               const QList<LiveRow> &liveRows)
{
    // The steps run in this order: take the lock, refuse while an earlier record remains, write a
    // .new file, rename it to the record's name, then sync the directory so the rename itself is
    // on disk before any deletion starts.
    const QString path = recycleDeletionRecordPath();
    QString failure;
    std::unique_ptr<FileLock> lock = lockRecord(path, &failure);
    if (!lock && !failure.isEmpty())
        failRecord(QStringLiteral("The deletion from %1 cannot be recorded safely: %2")
                           .arg(QDir::toNativeSeparators(m_dataDir.absolutePath()), failure));
    if (!lock)
        failRecord(QStringLiteral("Another deletion from %1 is running.")
                           .arg(QDir::toNativeSeparators(m_dataDir.absolutePath())));
    // A record already there, even as a dangling symlink, belongs to an interrupted run that
    // finishRecycleDeletion must settle first.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        failRecord(QStringLiteral("An interrupted deletion from %1 is not finished yet.")
                           .arg(QDir::toNativeSeparators(m_dataDir.absolutePath())));
    QJsonArray recycle;
    for (qint64 r : recycleRows)
        recycle.append(double(r));
    QJsonArray live;
    // The record reads like {"version":1,"recycle":[5,7],"live":[[12,guid]]}, with each live row a
    // two-element array of rowid and guid.
    for (const LiveRow &r : liveRows)
        live.append(QJsonArray {double(r.rowid), r.guid});
    QJsonObject root;
    root.insert(QStringLiteral("version"), kRecycleDeletionVersion);
    root.insert(QStringLiteral("recycle"), recycle);
    root.insert(QStringLiteral("live"), live);
    const QString fresh = path + QStringLiteral(".new");
    QString error;
    if (!writeFileSynced(fresh, QJsonDocument(root).toJson(QJsonDocument::Compact), &error))
        failRecord(QStringLiteral("Cannot write %1: %2")
                           .arg(QDir::toNativeSeparators(fresh), error));
    // If the rename fails, the .new file is removed and the run stops before anything is deleted.
    if (!QFile::rename(fresh, path)) {
        QFile::remove(fresh);
        failRecord(QStringLiteral("Cannot write %1.").arg(QDir::toNativeSeparators(path)));
    }
    syncPath(m_dataDir.absolutePath());
    // The lock moves into the object and is held until dropRecycleDeletionRecord, so another run
    // sees this one as busy until then.
    m_recycleDeletionLock = std::move(lock);
    killPoint("recycle-deletion-recorded");
}

// The record and any .new file are removed and the directory synced before the lock is released,
// so no other run can take the lock while the record is still on disk.
void IOS6MessageDb::dropRecycleDeletionRecord()
{
    const QString path = recycleDeletionRecordPath();
    QFile::remove(path);
    QFile::remove(path + QStringLiteral(".new"));
    syncPath(m_dataDir.absolutePath());
    if (m_recycleDeletionLock)
        m_recycleDeletionLock->unlock();
    m_recycleDeletionLock.reset();
}

// Settles a record left by an interrupted run. It returns Nothing when there is none, Kept when
// the record must wait, Undone when sms.db kept its messages, and Finished when the salvaged rows
// were deleted too.
IOS6MessageDb::RecycleDeletion IOS6MessageDb::finishRecycleDeletion() noexcept
{
    // A copy shown as it is gets no write, not even a deletion's end.
    if (m_readOnlyCopy)
        return RecycleDeletion::Kept;
    const QString path = recycleDeletionRecordPath();
    const QString fresh = path + QStringLiteral(".new");
    const bool there = QFileInfo::exists(path) || QFileInfo(path).isSymLink();
    // A .new file alone still counts, so that it gets removed below.
    if (!there && !QFileInfo::exists(fresh))
        return RecycleDeletion::Nothing;
    if (m_recycleDeletionLock)
        return RecycleDeletion::Kept; // this object's own run holds it
    // Holding the lock while the record is settled keeps a new run from starting meanwhile; it is
    // released when this function returns.
    const std::unique_ptr<FileLock> lock = lockRecord(path);
    if (!lock)
        return RecycleDeletion::Kept; // a run of its own is under way
    // A run killed while writing its record had not committed anything.
    QFile::remove(fresh);
    // Checked again under the lock, since another run may have dropped the record in the meantime.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return RecycleDeletion::Nothing;
    const QString shown = QDir::toNativeSeparators(path);
    auto drop = [&] {
        QFile::remove(path);
        syncPath(m_dataDir.absolutePath());
    };

    QList<qint64> recycleRows;
    QList<LiveRow> liveRows;
    {
        QFile file(path);
        QJsonParseError parseError {};
        const QJsonDocument doc = file.open(QIODevice::ReadOnly)
                ? QJsonDocument::fromJson(file.read(kMaxRecycleDeletionRecord), &parseError)
                : QJsonDocument();
        const QJsonObject root = doc.object();
        // valid starts from the parse result, the object type and the version; each entry below
        // can only clear it.
        bool valid = parseError.error == QJsonParseError::NoError && doc.isObject()
                && root.value(QStringLiteral("version")).toInt() == kRecycleDeletionVersion;
        for (const QJsonValue &v : root.value(QStringLiteral("recycle")).toArray()) {
            const qint64 r = qint64(v.toDouble(-1));
            valid = valid && v.isDouble() && r > 0;
            recycleRows.append(r);
        }
        for (const QJsonValue &v : root.value(QStringLiteral("live")).toArray()) {
            const QJsonArray pair = v.toArray();
            // Entries are appended even when invalid; the lists are acted on only when every entry
            // passed.
            valid = valid && pair.size() == 2 && pair.at(0).isDouble() && pair.at(1).isString();
            liveRows.append(LiveRow {qint64(pair.at(0).toDouble()), pair.at(1).toString()});
        }
        // A record with no live rows also counts as damaged, since nothing could then show whether
        // sms.db committed.
        if (!valid || liveRows.isEmpty()) {
            // Nothing safe to act on: the salvaged messages stay.
            qWarning("The deletion record %s is damaged: the salvaged messages it names are kept",
                     qUtf8Printable(shown));
            drop();
            return RecycleDeletion::Undone;
        }
    }

    try {
        // Without sms.db the question cannot be answered, so the record stays for a later call.
        if (!QFileInfo(m_smsDbPath).isFile()) {
            qWarning("The deletion record %s waits for its message database",
                     qUtf8Printable(shown));
            return RecycleDeletion::Kept;
        }
        ensureOpenForReading();
        int present = 0;
        // A live row counts as present only while its rowid still holds the recorded guid (NULL
        // read as ''). Row 12 with its guid still there counts; row 12 deleted, or reused by
        // another message, does not.
        for (const LiveRow &r : std::as_const(liveRows)) {
            Sqlite3Cursor c = queryThrow(Sqlite3Sql("select 1 from message where rowid=? and "
                                                    "ifnull(guid, '')=?")
                                                 .addInt64Param(r.rowid)
                                                 .addTextParam(r.guid));
            if (c.moveNext())
                ++present;
        }
        if (present != 0) {
            // sms.db did not commit (or another change came since): nothing
            // of the deletion happened, and the salvaged messages stay.
            if (present != liveRows.size())
                qWarning("The deletion record %s does not match the message database: the "
                         "salvaged messages it names are kept",
                         qUtf8Printable(shown));
            // The record is dropped in both cases; only a partial match is reported with a
            // warning.
            drop();
            return RecycleDeletion::Undone;
        }
        // With no live row present, the sms.db deletion committed, so the salvaged rows are now
        // deleted in one recycle transaction. A missing recycle file leaves nothing to delete.
        if (QFileInfo(m_recycleDb.filePath()).isFile()) {
            // A transaction already open on the recycle database is left alone, and the record is
            // kept for later.
            if (m_recycleDb.inTransaction())
                return RecycleDeletion::Kept;
            m_recycleDb.beginTransaction();
            try {
                for (qint64 r : std::as_const(recycleRows))
                    m_recycleDb.executeThrow(
                            Sqlite3Sql("delete from message where rowid=?").addInt64Param(r));
                m_recycleDb.endTransaction(true);
            } catch (...) {
                // A failing rollback is swallowed so that the original exception reaches the outer
                // catch, which keeps the record.
                try {
                    m_recycleDb.endTransaction(false);
                } catch (...) {
                }
                throw;
            }
        }
        // The record goes only after the recycle transaction committed, or when there was no
        // recycle file.
        drop();
        qWarning("Finished the interrupted deletion of %d salvaged messages from %s",
                 int(recycleRows.size()),
                 qUtf8Printable(QDir::toNativeSeparators(m_dataDir.absolutePath())));
        return RecycleDeletion::Finished;
    } catch (const std::exception &e) {
        qWarning("Cannot finish the interrupted deletion recorded in %s: %s", qUtf8Printable(shown),
                 e.what());
    }
    return RecycleDeletion::Kept;
}
