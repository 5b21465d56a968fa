/*
 * Keeps the transaction bookkeeping of the database base class and picks the reader of a phone's
 * saved sms.db. beginTransaction records which opening of the connection the transaction belongs
 * to. endTransaction and tryCommitTransaction compare that record with the current opening to tell
 * a transaction lost to a close from a live one, and they clear the mark when SQLite rolled back
 * by itself. openPhoneCopy reads the schema through isIOS6Schema and builds the matching reader.
 * phoneCopyReader falls back to the iOS 6 copy reader when that check throws.
 */
#include "store/absdb.h"

#include "store/ios5messagedb.h"
#include "store/ios6messagedb.h"

#include <QDir>

void AbsDb::beginTransaction(bool exclusive)
{
    ensureOpen();
    beginTran(exclusive);
    m_inTransaction = true;
    // The serial ties the mark to this opening: a close and reopen changes openSerial, which
    // endTransaction then takes as the transaction being discarded.
    m_transactionSerial = openSerial();
}

void AbsDb::endTransaction(bool commit)
{
    if (!m_inTransaction)
        return;
    if (openSerial() != m_transactionSerial) {
        // Closed (and maybe reopened) since the transaction began: its work
        // is gone. Reopening to commit nothing must not look like success.
        m_inTransaction = false;
        if (commit)
            throw Sqlite3Exception(QStringLiteral("commit transaction failed: the database was "
                                                  "closed and the transaction discarded"),
                                   1);
        return;
    }
    ensureOpen();
    try {
        if (commit)
            commitTran();
        else
            rollbackTran();
    } catch (...) {
        // SQLite ends a transaction of its own after some failures (a full
        // disk, an I/O error): it is rolled back, and none is left to end
        // or for later work to join.
        if (!inTran()) {
            // The mark is cleared only when the connection holds no transaction anymore; otherwise
            // it stays, so the caller can still roll back.
            m_inTransaction = false;
            if (!commit)
                return;
        }
        throw;
    }
    m_inTransaction = false;
}

bool AbsDb::tryCommitTransaction(int waitMs)
{
    // This defers to endTransaction, which returns at once when none was begun and throws for a
    // discarded one.
    if (!m_inTransaction || openSerial() != m_transactionSerial) {
        // None begun, or one the closing discarded: as endTransaction.
        endTransaction(true);
        return true;
    }
    try {
        // A false return leaves m_inTransaction set, so the caller may try again or roll back.
        if (!tryCommitTran(waitMs))
            return false;
    } catch (...) {
        // Rolled back by SQLite itself (see endTransaction).
        if (!inTran())
            m_inTransaction = false;
        throw;
    }
    m_inTransaction = false;
    return true;
}

qint64 AbsDb::insertRow(const Sqlite3Row &row, const QString &table,
                        const QSet<QString> &excludedColumns)
{
    ensureOpen();
    executeThrow(row.insertSql(table, excludedColumns));
    return lastInsertId();
}

QList<Sqlite3Row> AbsDb::selectAll(const QString &table)
{
    ensureOpen();
    QString quoted = table;
    // Doubling each double quote keeps the name one quoted identifier: a"b becomes "a""b".
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    Sqlite3Cursor c = queryThrow(Sqlite3Sql(QStringLiteral("select * from \"%1\"").arg(quoted)));
    QList<Sqlite3Row> rows;
    while (c.moveNext())
        rows.append(c.getRow());
    return rows;
}

int AbsIOSMessageDb::isIOS6Schema(const QString &path)
{
    Sqlite3DB db;
    db.openUnchangedThrow(path);
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql("select * from sqlite_master where type='table'"));
    QSet<QString> tables;
    while (c.moveNext())
        tables.insert(c.getText("name"));
    db.close();
    static const char *const required[]
            = {"chat", "handle", "chat_handle_join", "message", "chat_message_join"};
    for (const char *name : required) {
        // Any one table missing means 5; a file with every table but chat_message_join counts as
        // 5.
        if (!tables.contains(QLatin1String(name)))
            return 5;
    }
    return 6;
}

QSharedPointer<AbsIOSMessageDb> AbsIOSMessageDb::openPhoneCopy(const QDir &store,
                                                               const QString &mcc)
{
    const QString smsDb
            = store.absoluteFilePath(QStringLiteral("file-relay/var/mobile/Library/SMS/sms.db"));
    if (isIOS6Schema(smsDb) == 6) {
        auto *six = new IOS6MessageDb(store, mcc, false);
        six->setReadOnlyCopy();
        return QSharedPointer<AbsIOSMessageDb>(six);
    }
    return QSharedPointer<AbsIOSMessageDb>(new IOS5MessageDb(store, mcc));
}

QSharedPointer<AbsIOSMessageDb> AbsIOSMessageDb::phoneCopyReader(const QDir &store,
                                                                 const QString &mcc)
{
    try {
        return openPhoneCopy(store, mcc);
    } catch (const std::exception &) {
        auto *six = new IOS6MessageDb(store, mcc, false);
        six->setReadOnlyCopy();
        return QSharedPointer<AbsIOSMessageDb>(six);
    }
}
