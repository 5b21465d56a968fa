#include "store/ios6messagedb.h"

#include "store/datafolder.h"
#include "store/filelock.h"
#include "store/swapjournal.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What a phone's triggers call to remove attachment files inside the phone.
// Here they do nothing: no file is ever removed through a trigger.
void deleteAttachmentPath(sqlite3_context *context, int, sqlite3_value **)
{
    sqlite3_result_int(context, 0);
}

void beforeDeleteAttachmentPath(sqlite3_context *context, int, sqlite3_value **)
{
    sqlite3_result_int(context, 0);
}

struct MissingColumn
{
    const char *table;
    const char *column;
    const char *sql;
};

// Columns that databases of older phones and older releases may lack, in
// the order they are added.
const MissingColumn kUpgradeColumns[] = {
        {"chat", "group_id", "ALTER TABLE chat ADD COLUMN group_id TEXT;"},
        {"message", "is_audio_message",
         "ALTER TABLE message ADD COLUMN is_audio_message INTEGER DEFAULT 0;"},
        {"message", "is_played", "ALTER TABLE message ADD COLUMN is_played INTEGER DEFAULT 0;"},
        {"message", "date_played", "ALTER TABLE message ADD COLUMN date_played INTEGER;"},
        {"message", "item_type", "ALTER TABLE message ADD COLUMN item_type INTEGER DEFAULT 0;"},
        {"message", "other_handle",
         "ALTER TABLE message ADD COLUMN other_handle INTEGER DEFAULT -1;"},
        {"message", "group_title", "ALTER TABLE message ADD COLUMN group_title TEXT;"},
        {"message", "group_action_type",
         "ALTER TABLE message ADD COLUMN group_action_type INTEGER DEFAULT 0;"},
        {"message", "share_status", "ALTER TABLE message ADD COLUMN share_status INTEGER;"},
        {"message", "share_direction", "ALTER TABLE message ADD COLUMN share_direction INTEGER;"},
        {"message", "is_expirable",
         "ALTER TABLE message ADD COLUMN is_expirable INTEGER DEFAULT 0;"},
        {"message", "expire_state",
         "ALTER TABLE message ADD COLUMN expire_state INTEGER DEFAULT 0;"},
        {"message", "message_action_type",
         "ALTER TABLE message ADD COLUMN message_action_type INTEGER DEFAULT 0;"},
        {"message", "logic_hash", "ALTER TABLE message ADD COLUMN logic_hash TEXT;"},
};

const char *const kLogicHashIndex = "CREATE INDEX message_idx_logic_hash ON message(logic_hash);";

Sqlite3Exception upgradeError(int line, const QString &sql, const QString &error, int rc,
                              const QString &file)
{
    return Sqlite3Exception(QStringLiteral("line:%1, sql:%2, error:%3").arg(line).arg(sql, error),
                            rc, file);
}

// Whether path is still the file (device, inode) and still empty: no other
// writer has put anything in it.
bool stillOwnEmptyFile(const QString &path, quint64 dev, quint64 ino)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode)
            && quint64(st.st_dev) == dev && quint64(st.st_ino) == ino && st.st_size == 0;
}

} // namespace

IOS6MessageDb::IOS6MessageDb(const QDir &dataDir, const QString &mcc, bool upgradeSchema)
    : m_dataDir(dataDir)
    , m_fileRelayDir(QDir(dataDir.absolutePath()).absoluteFilePath(QStringLiteral("file-relay")))
    , m_contactsDb(dataDir, mcc)
    , m_recycleDb(dataDir.absoluteFilePath(QStringLiteral("recycle.db")),
                  [this](QList<_MsgRecycleMessage> &messages) { dropRecycledLiveAgain(messages); })
    , m_countryLib(mcc)
    , m_smsDbPath(m_fileRelayDir.absoluteFilePath(QStringLiteral("var/mobile/Library/SMS/sms.db")))
    , m_upgradeSchema(upgradeSchema)
{ }

IOS6MessageDb::~IOS6MessageDb() = default;

QByteArray IOS6MessageDb::schemaScript()
{
    QFile file(QStringLiteral(":/res/localmsgdb_ddl.sql"));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("read IOS6MessageDb ddl error. %1")
                                         .arg(file.errorString())
                                         .toUtf8()
                                         .toStdString());
    QByteArray script = file.readAll();
    const qsizetype nul = script.indexOf('\0');
    if (nul >= 0)
        script.truncate(nul);
    return script;
}

void IOS6MessageDb::ensureOpen()
{
    if (isOpen())
        return;
    try {
        if (m_readOnlyCopy) {
            // A saved copy of a phone's database is shown as it is: a
            // connection that may write would roll back a write the phone
            // left unfinished (changing the file and removing its journal)
            // and could check a write-ahead log into the file.
            openUnchangedThrow(m_smsDbPath);
            configureConnection();
        } else {
            const QFileInfo file(m_smsDbPath);
            const bool missing = !file.exists() && !file.isSymLink();
            if (missing && createDatabaseFile()) {
                // This call made the (empty) file: it is this call's to
                // remove when the schema cannot be given to it.
                openThrow(m_smsDbPath, 2);
                runSchemaScript(true);
                configureConnection();
            } else {
                // Missing a moment ago: another writer made it meanwhile.
                const bool raced = missing;
                try {
                    openThrow(m_smsDbPath, 2);
                } catch (const Sqlite3Exception &e) {
                    // A copy that cannot be opened for writing (a write-ahead
                    // log in a read-only folder) is still read.
                    // So is a local database on a read-only disk: it is
                    // shown as it is, without upgrade.
                    const int primary = e.code() & 0xff;
                    if ((m_upgradeSchema && !storeIsReadOnly()) || raced
                        || (primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN))
                        throw;
                    openUnchangedThrow(m_smsDbPath);
                }
                if ((m_upgradeSchema || raced) && hasNoTables()) {
                    // An empty file (such as an interrupted creation of an
                    // older release leaves, or another writer's that it has
                    // not given the schema yet) has nothing to keep.
                    runSchemaScript(false);
                }
                configureConnection();
                if (m_upgradeSchema)
                    upgradeDatabase();
            }
        }
        loadTableSchemas();
    } catch (...) {
        // A connection left open here would pass for a usable database with
        // no known columns, and writers would silently leave columns out.
        m_tableSchemas.clear();
        m_schemaHasCache.clear();
        close();
        throw;
    }
}

bool IOS6MessageDb::storeIsReadOnly() const
{
    return !readOnlyPlaceOf(m_smsDbPath).isEmpty();
}

bool IOS6MessageDb::hasNoTables()
{
    Sqlite3Cursor c
            = queryThrow(Sqlite3Sql("select count(*) as n from sqlite_master where type='table'"));
    return c.moveNext() && c.getInt64("n") == 0;
}

bool IOS6MessageDb::createDatabaseFile()
{
    const QString folder = QFileInfo(m_smsDbPath).absolutePath();
    if (m_storeFolderMustExist) {
        // Made a step at a time below the store folder, never the store
        // folder itself: when it goes meanwhile, the first step fails.
        const QString root = QDir::cleanPath(m_dataDir.absolutePath());
        const QString below = QDir(root).relativeFilePath(folder);
        if (!QFileInfo(root).isDir() || below.startsWith(QLatin1String("..")))
            throw std::runtime_error(QStringLiteral("The folder %1 is gone.")
                                             .arg(QDir::toNativeSeparators(root))
                                             .toUtf8()
                                             .toStdString());
        QString at = root;
        for (const QString &step : below.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
            if (step == QLatin1String("."))
                continue;
            at += QLatin1Char('/') + step;
            if (::mkdir(QFile::encodeName(at).constData(), 0755) != 0 && errno != EEXIST) {
                // Read as SQLite's own failure to make the file: a box
                // names the read-only folder (or the full disk).
                const int error = errno;
                throw Sqlite3Exception(QStringLiteral("create IOS6MessageDb error. %1: %2")
                                               .arg(QDir::toNativeSeparators(at),
                                                    QString::fromLocal8Bit(std::strerror(error))),
                                       error == ENOSPC ? SQLITE_FULL : SQLITE_CANTOPEN,
                                       m_smsDbPath);
            }
        }
    } else {
        QDir().mkpath(folder);
    }
    schemaScript(); // fails before any file is made when the script is missing
    // Made exclusively: when another writer (another window's or program's
    // backup) made it first, it is that writer's, and opened as it is.
    killPoint("database-file-creating");
    const int fd = ::open(QFile::encodeName(m_smsDbPath).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        // Read as SQLite's own failure to make the file: a box names the
        // read-only folder when that is why.
        throw Sqlite3Exception(QStringLiteral("create IOS6MessageDb error. %1: %2")
                                       .arg(QDir::toNativeSeparators(m_smsDbPath),
                                            QString::fromLocal8Bit(std::strerror(errno))),
                               SQLITE_CANTOPEN, m_smsDbPath);
    }
    struct stat st = {};
    ::fstat(fd, &st);
    ::close(fd);
    m_createdDev = quint64(st.st_dev);
    m_createdIno = quint64(st.st_ino);
    killPoint("database-file-created");
    return true;
}

void IOS6MessageDb::runSchemaScript(bool madeHere)
{
    // All or nothing: a half-made file would be taken for an existing
    // database by every later open. The write lock is taken first, and
    // a schema another writer gave the file meanwhile is kept as it is.
    char *msg = nullptr;
    int rc = sqlite3_exec(handle(), "BEGIN IMMEDIATE", nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) {
        bool empty = false;
        try {
            empty = hasNoTables();
        } catch (const Sqlite3Exception &e) {
            rc = e.code() ? e.code() : SQLITE_ERROR;
            msg = sqlite3_mprintf("%s", e.what());
        }
        if (rc == SQLITE_OK && !empty) {
            sqlite3_exec(handle(), "ROLLBACK", nullptr, nullptr, nullptr);
            return;
        }
        if (rc == SQLITE_OK) {
            const QByteArray batch = schemaScript() + "\nCOMMIT;";
            rc = sqlite3_exec(handle(), batch.constData(), nullptr, nullptr, &msg);
        }
    }
    if (rc != SQLITE_OK) {
        const QString error = QString::fromUtf8(msg ? msg : sqlite3_errstr(rc));
        sqlite3_free(msg);
        if (inTran())
            sqlite3_exec(handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        close();
        // Only the file this call made, and only while nothing is in it.
        if (madeHere && stillOwnEmptyFile(m_smsDbPath, m_createdDev, m_createdIno))
            QFile::remove(m_smsDbPath);
        throw Sqlite3Exception(QStringLiteral("create IOS6MessageDb error. %1").arg(error), rc,
                               m_smsDbPath);
    }
}

void IOS6MessageDb::configureConnection()
{
    // The triggers and the "replace into" joins are written for SQLite's
    // defaults: with recursive triggers a replaced join row would delete its
    // message, with foreign keys the cascades would remove rows the triggers
    // keep. Neither setting is stored in the file.
    QString error;
    exec(QStringLiteral("PRAGMA foreign_keys=OFF;PRAGMA recursive_triggers=OFF;"), error);
    sqlite3_create_function_v2(handle(), "delete_attachment_path", 1, SQLITE_ANY, nullptr,
                               deleteAttachmentPath, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(handle(), "before_delete_attachment_path", 2, SQLITE_ANY, nullptr,
                               beforeDeleteAttachmentPath, nullptr, nullptr, nullptr);
}

void IOS6MessageDb::upgradeDatabase()
{
    QHash<QString, QMap<QString, _SqliteCol>> columns;
    QList<const MissingColumn *> missing;
    for (const MissingColumn &c : kUpgradeColumns) {
        const QString table = QString::fromLatin1(c.table);
        if (!columns.contains(table))
            columns.insert(table, tbInfo(table));
        if (!columns.value(table).contains(QString::fromLatin1(c.column)))
            missing.append(&c);
    }
    if (missing.isEmpty())
        return; // nothing is written: the file stays as it is
    if (storeIsReadOnly() || sqlite3_db_readonly(handle(), "main") == 1) {
        // Read as it is: the readers take the columns a database has, as
        // they do for a phone's copy. A write fails and names the folder.
        qInfo().noquote() << QStringLiteral("%1 is not upgraded: it cannot be written (%2).")
                                     .arg(m_smsDbPath, readOnlyPlaceOf(m_smsDbPath));
        return;
    }
    try {
        throwWhenDamaged();
    } catch (const Sqlite3Exception &e) {
        if ((e.code() & 0xff) != SQLITE_CORRUPT)
            throw;
        // A damaged file is not written in: it is read as it is, and the
        // read's own check tells the user.
        qWarning().noquote() << QStringLiteral("%1 is not upgraded: it is damaged (%2).")
                                        .arg(m_smsDbPath, e.reason());
        return;
    }

    // One transaction, so that a failure leaves the file as it was.
    QString error;
    int rc = SQLITE_OK;
    if ((rc = exec(QStringLiteral("BEGIN;"), error)) != SQLITE_OK)
        throw upgradeError(__LINE__, QStringLiteral("BEGIN;"), error, rc, m_smsDbPath);
    for (const MissingColumn *c : std::as_const(missing)) {
        const QString sql = QString::fromLatin1(c->sql);
        if ((rc = exec(sql, error)) != SQLITE_OK)
            throw upgradeError(__LINE__, sql, error, rc, m_smsDbPath);
        if (qstrcmp(c->column, "logic_hash") == 0) {
            if ((rc = exec(QString::fromLatin1(kLogicHashIndex), error)) != SQLITE_OK)
                throw upgradeError(__LINE__, QString::fromLatin1(kLogicHashIndex), error, rc,
                                   m_smsDbPath);
        }
    }
    if ((rc = exec(QStringLiteral("COMMIT;"), error)) != SQLITE_OK)
        throw upgradeError(__LINE__, QStringLiteral("COMMIT;"), error, rc, m_smsDbPath);
}

void IOS6MessageDb::loadTableSchemas()
{
    QHash<QString, QString> schemas;
    Sqlite3Cursor c = queryThrow(Sqlite3Sql("select * from sqlite_master where type='table'"));
    while (c.moveNext())
        schemas.insert(c.getText("name"), c.getText("sql"));
    m_tableSchemas = schemas;
    m_schemaHasCache.clear();
}
