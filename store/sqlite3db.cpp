#include "store/sqlite3db.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QThread>
#include <QUrl>

#include <sys/stat.h>

#include <sqlite3.h>

#include <algorithm>

#include <atomic>
#include <cstring>
#include <future>
#include <type_traits>

int sqlite_qt_version()
{
    return 5;
}

Sqlite3Exception::Sqlite3Exception(const QString &what, int code, const QString &file,
                                   const QString &reason)
    : std::runtime_error(what.toUtf8().toStdString())
    , m_code(code)
    , m_file(file)
    , m_reason(reason)
{ }

namespace {

// No allocation statistics: with them each of SQLite's allocations and
// frees takes a process-wide mutex, and nothing here reads them. SQLite
// takes the setting only before its first use in the process, which may be
// anyone's (a library, a job opening a file itself), so it is made when
// the program is loaded.
const bool g_sqliteConfigured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

// How long a commit of a job waits, in all, for readers on other
// connections.
std::atomic<qint64> g_commitPatienceMs {60000};
// The GUI thread waits no longer than a moment, for any statement or
// commit: the window must not freeze behind another connection.
constexpr int kGuiBusyMs = 1000;
// A statement of a worker waits this long for another connection.
constexpr int kWorkerBusyMs = 5000;

// SQLite opens the database and the files it finds beside it without
// asking what they are: a pipe that nobody writes to holds the open (or the
// first read) forever, and one that is fed passes for an empty database; a
// device is read as if it were one. Only regular files (and folders, which
// SQLite refuses itself) are left to it; nothing there is fine, SQLite
// makes what it needs.
void refuseOtherKindsOfFile(const QString &path, const QString &what)
{
    for (const char *side : {"", "-journal", "-wal", "-shm"}) {
        const QString file = path + QLatin1String(side);
        struct stat st = {};
        if (::stat(QFile::encodeName(file).constData(), &st) != 0 || S_ISREG(st.st_mode)
            || S_ISDIR(st.st_mode))
            continue;
        throw Sqlite3Exception(QStringLiteral("%1: %2 is not a regular file").arg(what, file),
                               kSqliteCantOpenNotAFile, path, file);
    }
}

bool onGuiThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

QString dbMessage(sqlite3 *db, int rc)
{
    if (db)
        return QString::fromUtf8(sqlite3_errmsg(db));
    return QString::fromUtf8(sqlite3_errstr(rc));
}

// The file of the connection's main database; empty for one in memory.
QString dbFile(sqlite3 *db)
{
    const char *name = db ? sqlite3_db_filename(db, "main") : nullptr;
    return name ? QString::fromUtf8(name) : QString();
}

[[noreturn]] void fail(const QString &what, sqlite3 *db, int rc)
{
    const QString reason = dbMessage(db, rc);
    throw Sqlite3Exception(QStringLiteral("%1: %2").arg(what, reason), rc, dbFile(db), reason);
}

[[noreturn]] void failNotOpen(const char *what)
{
    throw Sqlite3Exception(QStringLiteral("%1: database is not open").arg(QLatin1String(what)),
                           SQLITE_MISUSE);
}

QString sqlForMessage(const Sqlite3Sql &sql)
{
    QString text = sql.sql().simplified();
    if (text.size() > 200)
        text = text.left(200) + QStringLiteral("...");
    return text;
}

// Binds every parameter; the bytes must outlive the statement's next step.
void bindParams(sqlite3_stmt *stmt, const std::vector<Sqlite3Sql::Param> &params,
                const Sqlite3Sql &sql)
{
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != int(params.size()))
        throw Sqlite3Exception(QStringLiteral("bind parameters failed: the statement takes %1, "
                                              "%2 given (%3)")
                                       .arg(expected)
                                       .arg(params.size())
                                       .arg(sqlForMessage(sql)),
                               SQLITE_RANGE);
    for (int i = 0; i < expected; ++i) {
        const Sqlite3Sql::Param &p = params[size_t(i)];
        int rc = SQLITE_OK;
        switch (p.kind) {
        case Sqlite3Sql::Param::Null:
            rc = sqlite3_bind_null(stmt, i + 1);
            break;
        case Sqlite3Sql::Param::Int:
            rc = sqlite3_bind_int(stmt, i + 1, int(p.i));
            break;
        case Sqlite3Sql::Param::Int64:
            rc = sqlite3_bind_int64(stmt, i + 1, p.i);
            break;
        case Sqlite3Sql::Param::Double:
            rc = sqlite3_bind_double(stmt, i + 1, p.d);
            break;
        case Sqlite3Sql::Param::Text:
            // An empty text is bound as '' (a null pointer would bind NULL).
            rc = sqlite3_bind_text(stmt, i + 1, p.bytes.isEmpty() ? "" : p.bytes.constData(),
                                   int(p.bytes.size()), SQLITE_STATIC);
            break;
        case Sqlite3Sql::Param::Blob:
            rc = sqlite3_bind_blob(stmt, i + 1, p.bytes.isEmpty() ? "" : p.bytes.constData(),
                                   int(p.bytes.size()), SQLITE_STATIC);
            break;
        }
        if (rc != SQLITE_OK)
            fail(QStringLiteral("bind parameter %1 failed (%2)").arg(i + 1).arg(sqlForMessage(sql)),
                 sqlite3_db_handle(stmt), rc);
    }
}

bool onlySpaceOrSemicolons(const char *p, const char *end)
{
    for (; p < end && *p; ++p) {
        if (*p != ';' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
            return false;
    }
    return true;
}

// Column-name matching ignores ASCII letter case; names are folded once per
// statement and looked up through a small open-addressing table.
inline unsigned char foldAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

inline quint32 fnvStep(quint32 h, unsigned char c)
{
    return (h ^ c) * 16777619u;
}

constexpr quint32 kFnvSeed = 2166136261u;
constexpr int kMaxFastName = 128;

} // namespace

// ---------------------------------------------------------------- _SqliteCol

_SqliteCol::_SqliteCol(const QString &name, const QString &type, bool notNull, bool hasDefault,
                       bool primaryKey)
    : name(name)
    , type(type)
    , notNull(notNull)
    , hasDefault(hasDefault)
    , primaryKey(primaryKey)
{ }

namespace {
enum class Affinity { Integer, Text, Blob, Real, Numeric };

Affinity affinityOf(const QString &declared)
{
    const QString t = declared.toUpper();
    if (t.contains(QLatin1String("INT")))
        return Affinity::Integer;
    if (t.contains(QLatin1String("CHAR")) || t.contains(QLatin1String("CLOB"))
        || t.contains(QLatin1String("TEXT")))
        return Affinity::Text;
    if (t.contains(QLatin1String("BLOB")) || t.trimmed().isEmpty())
        return Affinity::Blob;
    if (t.contains(QLatin1String("REAL")) || t.contains(QLatin1String("FLOA"))
        || t.contains(QLatin1String("DOUB")))
        return Affinity::Real;
    return Affinity::Numeric;
}
} // namespace

bool _SqliteCol::isInteger() const
{
    return affinityOf(type) == Affinity::Integer;
}

bool _SqliteCol::isReal() const
{
    return affinityOf(type) == Affinity::Real;
}

bool _SqliteCol::isText() const
{
    return affinityOf(type) == Affinity::Text;
}

bool _SqliteCol::isBlob() const
{
    return affinityOf(type) == Affinity::Blob;
}

bool _SqliteCol::isNumeric() const
{
    const Affinity a = affinityOf(type);
    return a == Affinity::Integer || a == Affinity::Real || a == Affinity::Numeric;
}

// ---------------------------------------------------------------- Sqlite3Sql

Sqlite3Sql::Sqlite3Sql(const char *sql)
    : m_sql(sql)
{ }

Sqlite3Sql::Sqlite3Sql(const QString &sql)
    : m_sql(sql.toUtf8())
{ }

Sqlite3Sql &Sqlite3Sql::appendSql(const QString &sql)
{
    m_sql += sql.toUtf8();
    return *this;
}

Sqlite3Sql &Sqlite3Sql::addTextParam(const QString &value)
{
    Param p;
    p.kind = Param::Text;
    p.bytes = value.toUtf8();
    m_params.push_back(std::move(p));
    return *this;
}

Sqlite3Sql &Sqlite3Sql::addIntParam(int value)
{
    Param p;
    p.kind = Param::Int;
    p.i = value;
    m_params.push_back(std::move(p));
    return *this;
}

Sqlite3Sql &Sqlite3Sql::addInt64Param(qint64 value)
{
    Param p;
    p.kind = Param::Int64;
    p.i = value;
    m_params.push_back(std::move(p));
    return *this;
}

Sqlite3Sql &Sqlite3Sql::addBlobParam(const QByteArray &value)
{
    Param p;
    p.kind = Param::Blob;
    p.bytes = value;
    m_params.push_back(std::move(p));
    return *this;
}

Sqlite3Sql &Sqlite3Sql::addDoubleParam(double value)
{
    Param p;
    p.kind = Param::Double;
    p.d = value;
    m_params.push_back(std::move(p));
    return *this;
}

Sqlite3Sql &Sqlite3Sql::addNullParam()
{
    m_params.push_back(Param());
    return *this;
}

Sqlite3Sql &Sqlite3Sql::addVariantParam(const QVariant &value)
{
    if (!value.isValid())
        return addNullParam();
    switch (value.typeId()) {
    case QMetaType::Nullptr:
        return addNullParam();
    case QMetaType::Bool:
        return addIntParam(value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return addIntParam(value.toInt());
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return addInt64Param(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return addDoubleParam(value.toDouble());
    case QMetaType::QByteArray:
        return addBlobParam(value.toByteArray());
    default:
        return addTextParam(value.toString());
    }
}

// ---------------------------------------------------------------- Sqlite3Row

namespace {
// Appends name quoted as an identifier, its quotes doubled.
void appendQuoted(QString &out, const QString &name)
{
    out += QLatin1Char('"');
    if (name.contains(QLatin1Char('"')))
        out += QString(name).replace(QLatin1Char('"'), QLatin1String("\"\""));
    else
        out += name;
    out += QLatin1Char('"');
}
} // namespace

Sqlite3Sql Sqlite3Row::insertSql(const QString &table, const QSet<QString> &excluded) const
{
    QString text;
    text.reserve(32 + 24 * size());
    text += QLatin1String("insert into ");
    appendQuoted(text, table);
    QList<const_iterator> kept;
    kept.reserve(size());
    for (auto it = constBegin(); it != constEnd(); ++it) {
        if (excluded.contains(it.key()))
            continue;
        text += kept.isEmpty() ? QLatin1Char('(') : QLatin1Char(',');
        appendQuoted(text, it.key());
        kept.append(it);
    }
    if (kept.isEmpty()) {
        text += QLatin1String(" default values");
    } else {
        text += QLatin1String(") values(?");
        for (qsizetype i = 1; i < kept.size(); ++i)
            text += QLatin1String(",?");
        text += QLatin1Char(')');
    }
    Sqlite3Sql sql(text);
    for (const const_iterator &it : kept)
        sql.addVariantParam(it.value());
    return sql;
}

// ---------------------------------------------------------------- Sqlite3Cursor

struct Sqlite3Cursor::State
{
    enum Status { Before, OnRow, Done };

    sqlite3_stmt *stmt = nullptr;
    std::shared_ptr<bool> alive; // the connection's, false once closed
    Sqlite3Sql sql; // keeps the bound bytes alive
    Status status = Before;
    int rowsRead = 0;
    int rowCount = -1;
    int columns = 0;
    QList<QString> names;
    QList<QByteArray> folded; // ASCII-lower-cased UTF-8 names
    std::vector<int> table; // open addressing: column index + 1, 0 = empty
    std::vector<quint32> tableHashes;
    quint32 mask = 0;
    // The columns of getRow's map in key order, the first of equal names
    // only; made on first use.
    std::vector<int> rowOrder;
    bool rowOrderReady = false;

    const std::vector<int> &rowColumns()
    {
        if (!rowOrderReady) {
            rowOrder.clear();
            rowOrder.reserve(size_t(columns));
            for (int i = 0; i < columns; ++i)
                rowOrder.push_back(i);
            // By name, and among equal names the first column first.
            std::stable_sort(rowOrder.begin(), rowOrder.end(),
                             [this](int a, int b) { return names[a] < names[b]; });
            rowOrder.erase(std::unique(rowOrder.begin(), rowOrder.end(),
                                       [this](int a, int b) { return names[a] == names[b]; }),
                           rowOrder.end());
            rowOrderReady = true;
        }
        return rowOrder;
    }

    ~State()
    {
        if (stmt)
            sqlite3_finalize(stmt);
    }

    void init()
    {
        columns = sqlite3_column_count(stmt);
        names.reserve(columns);
        folded.reserve(columns);
        quint32 size = 8;
        while (size < quint32(columns) * 2)
            size *= 2;
        mask = size - 1;
        table.assign(size, 0);
        tableHashes.assign(size, 0);
        for (int i = 0; i < columns; ++i) {
            const char *n = sqlite3_column_name(stmt, i);
            const QByteArray utf8 = n ? QByteArray(n) : QByteArray();
            names.append(QString::fromUtf8(utf8));
            QByteArray f = utf8;
            quint32 h = kFnvSeed;
            for (char &c : f) {
                c = char(foldAscii(uchar(c)));
                h = fnvStep(h, uchar(c));
            }
            folded.append(f);
            // The first column of a name wins, as SQLite's own lookups do.
            quint32 s = h & mask;
            bool dup = false;
            while (table[s]) {
                if (tableHashes[s] == h && folded[table[s] - 1] == f) {
                    dup = true;
                    break;
                }
                s = (s + 1) & mask;
            }
            if (!dup) {
                table[s] = i + 1;
                tableHashes[s] = h;
            }
        }
    }

    int find(const char *name, int len, quint32 h) const
    {
        quint32 s = h & mask;
        while (int idx = table[s]) {
            if (tableHashes[s] == h) {
                const QByteArray &f = folded[idx - 1];
                if (f.size() == len && std::memcmp(f.constData(), name, size_t(len)) == 0)
                    return idx - 1;
            }
            s = (s + 1) & mask;
        }
        return -1;
    }

    int lookup(QAnyStringView column) const
    {
        char buf[kMaxFastName];
        int len = 0;
        quint32 h = kFnvSeed;
        bool fast = column.size() <= kMaxFastName;
        if (fast) {
            column.visit([&](auto view) {
                for (auto ch : view) {
                    quint32 u;
                    if constexpr (std::is_same_v<std::decay_t<decltype(ch)>, QChar>)
                        u = ch.unicode();
                    else
                        u = static_cast<unsigned char>(ch);
                    if (u >= 0x80) {
                        fast = false;
                        return;
                    }
                    const unsigned char c = foldAscii(static_cast<unsigned char>(u));
                    buf[len++] = char(c);
                    h = fnvStep(h, c);
                }
            });
        }
        if (fast)
            return find(buf, len, h);
        // Names outside ASCII: compare as text.
        const QString wanted = column.toString();
        for (int i = 0; i < columns; ++i) {
            if (names[i].compare(wanted, Qt::CaseInsensitive) == 0)
                return i;
        }
        return -1;
    }
};

Sqlite3Cursor::Sqlite3Cursor(std::shared_ptr<State> state)
    : d(std::move(state))
{ }

namespace {
[[noreturn]] void failClosed(const Sqlite3Sql &sql)
{
    throw Sqlite3Exception(QStringLiteral("read query result failed: the database was closed (%1)")
                                   .arg(sqlForMessage(sql)),
                           SQLITE_MISUSE);
}
} // namespace

bool Sqlite3Cursor::moveNext()
{
    if (!d)
        return false;
    if (!*d->alive) {
        d->status = State::Done;
        failClosed(d->sql);
    }
    if (d->status == State::Done)
        return false;
    const int rc = sqlite3_step(d->stmt);
    if (rc == SQLITE_ROW) {
        d->status = State::OnRow;
        ++d->rowsRead;
        return true;
    }
    d->status = State::Done;
    if (rc == SQLITE_DONE)
        return false;
    sqlite3 *db = sqlite3_db_handle(d->stmt);
    const QString msg = dbMessage(db, rc);
    sqlite3_reset(d->stmt);
    throw Sqlite3Exception(
            QStringLiteral("read query result failed: %1 (%2)").arg(msg, sqlForMessage(d->sql)), rc,
            dbFile(db), msg);
}

int Sqlite3Cursor::rowColumn(QAnyStringView column) const
{
    if (!d || d->status != State::OnRow || !*d->alive)
        return -1;
    return d->lookup(column);
}

int Sqlite3Cursor::columnIndex(QAnyStringView column) const
{
    return d ? d->lookup(column) : -1;
}

int Sqlite3Cursor::columnCount() const
{
    return d ? d->columns : 0;
}

QString Sqlite3Cursor::columnName(int index) const
{
    if (!d || index < 0 || index >= d->columns)
        return QString();
    return d->names[index];
}

QString Sqlite3Cursor::getText(QAnyStringView column) const
{
    const int i = rowColumn(column);
    if (i < 0)
        return QString();
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(d->stmt, i));
    if (!text)
        return QString();
    return QString::fromUtf8(text, sqlite3_column_bytes(d->stmt, i));
}

int Sqlite3Cursor::getInt(QAnyStringView column) const
{
    const int i = rowColumn(column);
    return i < 0 ? 0 : sqlite3_column_int(d->stmt, i);
}

qint64 Sqlite3Cursor::getInt64(QAnyStringView column) const
{
    const int i = rowColumn(column);
    return i < 0 ? 0 : sqlite3_column_int64(d->stmt, i);
}

double Sqlite3Cursor::getDouble(QAnyStringView column) const
{
    const int i = rowColumn(column);
    return i < 0 ? 0.0 : sqlite3_column_double(d->stmt, i);
}

QByteArray Sqlite3Cursor::getBlob(QAnyStringView column) const
{
    const int i = rowColumn(column);
    if (i < 0)
        return QByteArray();
    const void *data = sqlite3_column_blob(d->stmt, i);
    const int n = sqlite3_column_bytes(d->stmt, i);
    if (!data || n <= 0)
        return QByteArray();
    return QByteArray(static_cast<const char *>(data), n);
}

bool Sqlite3Cursor::isNull(QAnyStringView column) const
{
    const int i = rowColumn(column);
    return i < 0 || sqlite3_column_type(d->stmt, i) == SQLITE_NULL;
}

qint64 Sqlite3Cursor::getInt64(int index) const
{
    if (!d || d->status != State::OnRow || !*d->alive || index < 0 || index >= d->columns)
        return 0;
    return sqlite3_column_int64(d->stmt, index);
}

int Sqlite3Cursor::getInt(int index) const
{
    if (!d || d->status != State::OnRow || !*d->alive || index < 0 || index >= d->columns)
        return 0;
    return sqlite3_column_int(d->stmt, index);
}

QString Sqlite3Cursor::getText(int index) const
{
    if (!d || d->status != State::OnRow || !*d->alive || index < 0 || index >= d->columns)
        return QString();
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(d->stmt, index));
    if (!text)
        return QString();
    return QString::fromUtf8(text, sqlite3_column_bytes(d->stmt, index));
}

QByteArrayView Sqlite3Cursor::getUtf8(int index) const
{
    if (!d || d->status != State::OnRow || !*d->alive || index < 0 || index >= d->columns)
        return QByteArrayView();
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(d->stmt, index));
    if (!text)
        return QByteArrayView();
    return QByteArrayView(text, sqlite3_column_bytes(d->stmt, index));
}

QByteArrayView Sqlite3Cursor::getBlobView(int index) const
{
    if (!d || d->status != State::OnRow || !*d->alive || index < 0 || index >= d->columns)
        return QByteArrayView();
    const void *data = sqlite3_column_blob(d->stmt, index);
    if (!data)
        return QByteArrayView();
    return QByteArrayView(static_cast<const char *>(data), sqlite3_column_bytes(d->stmt, index));
}

double Sqlite3Cursor::getDouble(int index) const
{
    if (!d || d->status != State::OnRow || !*d->alive || index < 0 || index >= d->columns)
        return 0.0;
    return sqlite3_column_double(d->stmt, index);
}

int Sqlite3Cursor::columnType(int index) const
{
    if (!d || d->status != State::OnRow || !*d->alive || index < 0 || index >= d->columns)
        return SQLITE_NULL;
    return sqlite3_column_type(d->stmt, index);
}

QByteArray Sqlite3Cursor::getBlob(int index) const
{
    if (!d || d->status != State::OnRow || !*d->alive || index < 0 || index >= d->columns)
        return QByteArray();
    const void *data = sqlite3_column_blob(d->stmt, index);
    const int n = sqlite3_column_bytes(d->stmt, index);
    if (!data || n <= 0)
        return QByteArray();
    return QByteArray(static_cast<const char *>(data), n);
}

QVariant Sqlite3Cursor::value(int index) const
{
    if (!d || d->status != State::OnRow || !*d->alive || index < 0 || index >= d->columns)
        return QVariant();
    sqlite3_stmt *s = d->stmt;
    switch (sqlite3_column_type(s, index)) {
    case SQLITE_INTEGER:
        return QVariant(qint64(sqlite3_column_int64(s, index)));
    case SQLITE_FLOAT:
        return QVariant(sqlite3_column_double(s, index));
    case SQLITE_TEXT: {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(s, index));
        return QVariant(QString::fromUtf8(text, sqlite3_column_bytes(s, index)));
    }
    case SQLITE_BLOB: {
        const void *data = sqlite3_column_blob(s, index);
        const int n = sqlite3_column_bytes(s, index);
        // A zero-length blob stays a (non-null, empty) blob.
        return QVariant(n > 0 ? QByteArray(static_cast<const char *>(data), n) : QByteArray("", 0));
    }
    default:
        return QVariant();
    }
}

Sqlite3Row Sqlite3Cursor::getRow() const
{
    Sqlite3Row row;
    if (!d || d->status != State::OnRow || !*d->alive)
        return row;
    // The first of several equally named columns wins; the columns come in
    // key order, so each goes in at the end of the map.
    for (int i : d->rowColumns())
        row.insert(row.cend(), d->names[i], value(i));
    return row;
}

int Sqlite3Cursor::count()
{
    if (!d)
        return 0;
    if (d->rowCount >= 0)
        return d->rowCount;
    if (!*d->alive)
        failClosed(d->sql);
    sqlite3_stmt *s = d->stmt;
    sqlite3_reset(s);
    int n = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        ++n;
    if (rc != SQLITE_DONE) {
        const QString msg = dbMessage(sqlite3_db_handle(s), rc);
        sqlite3_reset(s);
        d->status = State::Done;
        throw Sqlite3Exception(
                QStringLiteral("count query rows failed: %1 (%2)").arg(msg, sqlForMessage(d->sql)),
                rc, dbFile(sqlite3_db_handle(s)));
    }
    sqlite3_reset(s);
    d->rowCount = n;
    // Back to where the caller was.
    if (d->status != State::Done) {
        for (int i = 0; i < d->rowsRead; ++i) {
            if (sqlite3_step(s) != SQLITE_ROW) {
                d->status = State::Done;
                break;
            }
        }
    }
    return n;
}

// ---------------------------------------------------------------- Sqlite3DB

Sqlite3DB::Sqlite3DB() = default;

Sqlite3DB::~Sqlite3DB()
{
    close();
}

namespace {

// Connections of this process by file, so that the last one to close tidies
// the log files the first one made.
QMutex &openFilesMutex()
{
    static QMutex mutex;
    return mutex;
}

struct OpenFile
{
    int connections = 0;
    // Which log files were there when the first of them opened.
    bool hadWal = false;
    bool hadShm = false;
};

QHash<QString, OpenFile> &openFiles()
{
    static QHash<QString, OpenFile> files;
    return files;
}

bool isReadOnlyFailure(int rc)
{
    return (rc & 0xff) == SQLITE_READONLY || (rc & 0xff) == SQLITE_CANTOPEN;
}

} // namespace

void Sqlite3DB::openThrow(const QString &path, int mode)
{
    close();
    const QString what = QStringLiteral("open database %1 failed").arg(path);
    if (mode != ReadOnly && mode != ReadWrite && mode != ReadWriteCreate)
        throw Sqlite3Exception(QStringLiteral("%1: invalid open mode %2").arg(what).arg(mode),
                               SQLITE_MISUSE);
    if (path.isEmpty())
        throw Sqlite3Exception(QStringLiteral("%1: no file name").arg(what), SQLITE_CANTOPEN);
    openRaw(path, path.toUtf8(), mode);
}

bool sqliteJournalMayBeHot(const QString &databasePath)
{
    const QString journal = databasePath + QLatin1String("-journal");
    if (!QFileInfo::exists(journal))
        return false;
    QFile f(journal);
    // SQLite takes a journal it cannot look into for a hot one.
    if (!f.open(QIODevice::ReadOnly))
        return true;
    char first = 0;
    const qint64 n = f.read(&first, 1);
    return n < 0 || (n == 1 && first != 0);
}

void Sqlite3DB::openUnchangedThrow(const QString &path)
{
    close();
    if (path.isEmpty())
        throw Sqlite3Exception(QStringLiteral("open database failed: no file name"),
                               SQLITE_CANTOPEN);
    // Before anything beside it is looked into or copied.
    refuseOtherKindsOfFile(path, QStringLiteral("open database %1 failed").arg(path));
    try {
        // A hot journal makes this fail (SQLITE_READONLY_ROLLBACK): a
        // read-only connection does not roll it back.
        openRaw(path, path.toUtf8(), SQLITE_OPEN_READONLY);
        return;
    } catch (const Sqlite3Exception &e) {
        if (!isReadOnlyFailure(e.code()) || !QFileInfo(path).isFile())
            throw;
        qInfo().noquote() << QStringLiteral("Read-only open of %1 failed (%2).")
                                     .arg(path, QString::fromUtf8(e.what()));
    }
    const QString what = QStringLiteral("open database %1 failed").arg(path);
    const QString abs = QFileInfo(path).absoluteFilePath();
    const bool wal = QFileInfo::exists(path + QLatin1String("-wal"));
    const bool hotJournal = sqliteJournalMayBeHot(path);
    if (!wal && !hotJournal) {
        // Nothing beside the file that SQLite would read (an empty journal,
        // or one whose header was zeroed at commit, it passes over): the
        // file alone is the whole database. An immutable open reads the
        // file as it lies, the pages a hot journal would undo among them,
        // so never with one.
        const QByteArray uri = "file:" + QUrl::toPercentEncoding(abs, "/") + "?immutable=1";
        openRaw(path, uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        m_readVia = ReadVia::Immutable;
        qInfo().noquote() << QStringLiteral("Reading %1 as an immutable file.").arg(path);
        return;
    }
    // A log whose wal-index cannot be made here, or a journal to roll back:
    // read from a copy of the file and of them, made committed there.
    auto dir = std::make_unique<QTemporaryDir>();
    if (!dir->isValid())
        throw Sqlite3Exception(QStringLiteral("%1: no temporary folder for a private copy")
                                       .arg(what),
                               SQLITE_CANTOPEN, path);
    openPrivateCopyThrow(path, dir->path(), QStringLiteral("copy.db"));
    try {
        // Read only, as any other opening of this kind; and the copy, about
        // to go, is not checkpointed at close.
        execThrow("PRAGMA query_only=1", "read-only setting");
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    } catch (...) {
        close();
        throw;
    }
    m_path = path;
    m_privateCopy = std::move(dir);
    m_readVia = ReadVia::PrivateCopy;
    qInfo().noquote() << QStringLiteral("Reading %1 from a private copy in %2%3.")
                                 .arg(path, m_privateCopy->path(),
                                      hotJournal ? QStringLiteral(", its journal rolled back")
                                                 : QString());
}

QString Sqlite3DB::openPrivateCopyThrow(const QString &path, const QString &folder,
                                        const QString &fileName)
{
    close();
    const QString copy = QDir(folder).filePath(fileName);
    static const char *const kSides[] = {"", "-wal", "-journal"};
    QStringList made;
    auto fail = [&](const QString &why) {
        // What was copied so far is no database to read.
        for (const QString &f : std::as_const(made))
            QFile::remove(f);
        throw Sqlite3Exception(
                QStringLiteral("cannot make a private copy of %1: %2").arg(path, why),
                SQLITE_CANTOPEN, path);
    };
    // A log, journal or index left there would be taken for the copy's own.
    for (const char *side : {"", "-wal", "-journal", "-shm"}) {
        const QFileInfo there(copy + QLatin1String(side));
        if (there.exists() || there.isSymLink())
            fail(QStringLiteral("%1 is there already").arg(there.filePath()));
    }
    for (const char *side : kSides) {
        const QString from = path + QLatin1String(side);
        const QString to = copy + QLatin1String(side);
        if (*side && !QFileInfo::exists(from))
            continue;
        QFile source(from);
        if (!source.copy(to))
            fail(QStringLiteral("copy of %1: %2").arg(from, source.errorString()));
        made.append(to);
        // SQLite writes the copy (the rolled-back pages, the wal-index).
        if (!QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner))
            fail(QStringLiteral("%1 cannot be made writable").arg(to));
    }
    // The schema read of the opening rolls a hot journal back.
    try {
        openRaw(copy, copy.toUtf8(), SQLITE_OPEN_READWRITE);
    } catch (const Sqlite3Exception &e) {
        const QString prefix = QStringLiteral("open database %1 failed: ").arg(copy);
        QString why = QString::fromUtf8(e.what());
        if (why.startsWith(prefix))
            why = why.mid(prefix.size());
        throw Sqlite3Exception(
                QStringLiteral("open database %1 failed (a private copy of it): %2")
                        .arg(path, why),
                e.code(), path);
    }
    return copy;
}

void Sqlite3DB::openImageThrow(const QString &name, const QByteArray &image)
{
    close();
    openRaw(name, "file::memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
    m_openName.clear(); // another connection to it would be another database
    const QString what = QStringLiteral("open database %1 failed").arg(name);
    const auto size = sqlite3_int64(image.size());
    auto *bytes = static_cast<unsigned char *>(sqlite3_malloc64(sqlite3_uint64(size)));
    if (!bytes && size > 0) {
        close();
        throw Sqlite3Exception(QStringLiteral("%1: out of memory").arg(what), SQLITE_NOMEM);
    }
    if (size > 0)
        std::memcpy(bytes, image.constData(), size_t(size));
    // SQLite owns the bytes from here, also when it refuses them.
    int rc = sqlite3_deserialize(m_db, "main", bytes, size, size,
                                 SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(m_db, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        const QString msg = dbMessage(m_db, rc);
        close();
        throw Sqlite3Exception(QStringLiteral("%1: %2").arg(what, msg), rc);
    }
}

void Sqlite3DB::openRaw(const QString &path, const QByteArray &name, int flags)
{
    const QString what = QStringLiteral("open database %1 failed").arg(path);
    // (A database made in memory has no file: path only names it.)
    if (!name.startsWith("file::memory:"))
        refuseOtherKindsOfFile(path, what);
    const bool plainFile = !(flags & SQLITE_OPEN_URI);
    const QString tracked = plainFile ? QFileInfo(path).absoluteFilePath() : QString();
    if (plainFile) {
        QMutexLocker lock(&openFilesMutex());
        OpenFile &f = openFiles()[tracked];
        if (f.connections++ == 0) {
            f.hadWal = QFileInfo::exists(tracked + QLatin1String("-wal"));
            f.hadShm = QFileInfo::exists(tracked + QLatin1String("-shm"));
        }
    }
    Q_UNUSED(g_sqliteConfigured);
    sqlite3 *db = nullptr;
    // A connection is used by one thread at a time (the GUI thread, or the
    // one worker it starts and waits for), so SQLite's per-connection mutex
    // is left out: it would be taken on every bind, step and column read.
    int rc = sqlite3_open_v2(name.constData(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, 5000);
        // Reading the schema refuses a file that is not a database here
        // rather than at the first statement.
        rc = sqlite3_exec(db, "select count(*) from sqlite_master", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        const QString msg = dbMessage(db, rc);
        sqlite3_close_v2(db);
        if (plainFile)
            releaseTrackedFile(tracked);
        throw Sqlite3Exception(QStringLiteral("%1: %2").arg(what, msg), rc, path);
    }
    m_db = db;
    m_path = path;
    m_openName = name;
    m_openFlags = flags;
    m_readVia = ReadVia::File;
    m_trackedPath = tracked;
    m_alive = std::make_shared<bool>(true);
    static std::atomic<quint64> serials {0};
    m_serial = ++serials;
}

void Sqlite3DB::releaseTrackedFile(const QString &path)
{
    QMutexLocker lock(&openFilesMutex());
    auto it = openFiles().find(path);
    if (it == openFiles().end())
        return;
    if (--it->connections > 0)
        return;
    const bool hadWal = it->hadWal, hadShm = it->hadShm;
    openFiles().erase(it);
    // The last connection of the process: a log that holds nothing and the
    // wal-index this process made are not left beside a file that had none.
    const QString wal = path + QLatin1String("-wal");
    const QString shm = path + QLatin1String("-shm");
    if (!hadWal && QFileInfo(wal).isFile() && QFileInfo(wal).size() == 0)
        QFile::remove(wal);
    if (!hadShm && QFileInfo(shm).isFile())
        QFile::remove(shm);
}

void Sqlite3DB::close()
{
    if (!m_db)
        return;
    // End the cursors: a statement left running would hold its read lock
    // (and the abandoned transaction's) until the cursor is destroyed.
    *m_alive = false;
    m_alive.reset();
    for (sqlite3_stmt *s = sqlite3_next_stmt(m_db, nullptr); s; s = sqlite3_next_stmt(m_db, s))
        sqlite3_reset(s);
    if (!sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "rollback", nullptr, nullptr, nullptr);
    dropStatementCache();
    for (sqlite3_stmt *s : std::as_const(m_kept))
        sqlite3_finalize(s);
    m_kept.clear();
    // The cursors' statements keep the connection object until they go.
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    if (!m_trackedPath.isEmpty())
        releaseTrackedFile(m_trackedPath);
    m_trackedPath.clear();
    m_privateCopy.reset();
    m_readVia = ReadVia::File;
    m_soundState.reset();
}

void Sqlite3DB::dropStatementCache()
{
    for (sqlite3_stmt *s : std::as_const(m_execCache))
        sqlite3_finalize(s);
    m_execCache.clear();
}

sqlite3_stmt *Sqlite3DB::prepareThrow(const Sqlite3Sql &sql, bool persistent)
{
    const QByteArray &text = sql.sqlUtf8();
    sqlite3_stmt *stmt = nullptr;
    const char *tail = nullptr;
    const int rc = sqlite3_prepare_v3(m_db, text.constData(), int(text.size()),
                                      persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
    if (rc != SQLITE_OK) {
        const QString msg = dbMessage(m_db, rc);
        sqlite3_finalize(stmt);
        throw Sqlite3Exception(QStringLiteral("SQL error: %1 (%2)").arg(msg, sqlForMessage(sql)),
                               rc, dbFile(m_db), msg);
    }
    if (!stmt)
        throw Sqlite3Exception(QStringLiteral("SQL error: empty statement"), SQLITE_MISUSE);
    if (!onlySpaceOrSemicolons(tail, text.constData() + text.size())) {
        sqlite3_finalize(stmt);
        throw Sqlite3Exception(
                QStringLiteral("SQL error: more than one statement (%1)").arg(sqlForMessage(sql)),
                SQLITE_MISUSE);
    }
    return stmt;
}

Sqlite3Cursor Sqlite3DB::queryThrow(const Sqlite3Sql &sql)
{
    if (!m_db)
        failNotOpen("query");
    auto state = std::make_shared<Sqlite3Cursor::State>();
    state->stmt = prepareThrow(sql, false);
    state->alive = m_alive;
    state->sql = sql;
    bindParams(state->stmt, state->sql.params(), state->sql);
    state->init();
    return Sqlite3Cursor(std::move(state));
}

sqlite3_stmt *Sqlite3DB::keptStatement(const QByteArray &sql)
{
    if (!m_db)
        failNotOpen("prepare");
    sqlite3_stmt *&slot = m_kept[sql];
    if (!slot) {
        try {
            slot = prepareThrow(Sqlite3Sql(QString::fromUtf8(sql)), true);
        } catch (...) {
            m_kept.remove(sql);
            throw;
        }
    }
    return slot;
}

sqlite3_stmt *Sqlite3DB::cachedStatement(const Sqlite3Sql &sql)
{
    sqlite3_stmt *stmt = m_execCache.value(sql.sqlUtf8(), nullptr);
    if (!stmt) {
        stmt = prepareThrow(sql, true);
        if (m_execCache.size() >= 64)
            dropStatementCache();
        m_execCache.insert(sql.sqlUtf8(), stmt);
    }
    return stmt;
}

namespace {

// Leaves a cached statement ready for its next use.
struct ResetAfterUse
{
    sqlite3_stmt *s;
    ~ResetAfterUse()
    {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
};

} // namespace

void Sqlite3DB::executeThrow(const Sqlite3Sql &sql)
{
    if (!m_db)
        failNotOpen("execute");
    sqlite3_stmt *stmt = cachedStatement(sql);
    ResetAfterUse reset {stmt};
    bindParams(stmt, sql.params(), sql);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) { }
    if (rc != SQLITE_DONE)
        fail(QStringLiteral("SQL error (%1)").arg(sqlForMessage(sql)), m_db, rc);
}

bool Sqlite3DB::firstInt64Throw(const Sqlite3Sql &sql, qint64 *value)
{
    if (!m_db)
        failNotOpen("query");
    sqlite3_stmt *stmt = cachedStatement(sql);
    ResetAfterUse reset {stmt};
    bindParams(stmt, sql.params(), sql);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        if (value)
            *value = sqlite3_column_count(stmt) > 0 ? sqlite3_column_int64(stmt, 0) : 0;
        return true;
    }
    if (rc != SQLITE_DONE)
        fail(QStringLiteral("SQL error (%1)").arg(sqlForMessage(sql)), m_db, rc);
    return false;
}

int Sqlite3DB::exec(const QString &sql, QString &error)
{
    if (!m_db) {
        error = QStringLiteral("database is not open");
        return SQLITE_MISUSE;
    }
    char *msg = nullptr;
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK)
        error = QString::fromUtf8(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return rc;
}

void Sqlite3DB::execThrow(const char *sql, const char *what)
{
    if (!m_db)
        failNotOpen(what);
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(QStringLiteral("%1 failed").arg(QLatin1String(what)), m_db, rc);
}

void Sqlite3DB::setCommitPatienceMs(qint64 ms)
{
    g_commitPatienceMs = ms;
}

qint64 Sqlite3DB::commitPatienceMs()
{
    return g_commitPatienceMs;
}

bool Sqlite3DB::tryCommitTran(int waitMs)
{
    if (!m_db)
        failNotOpen("commit transaction");
    sqlite3_busy_timeout(m_db, std::max(1, waitMs));
    const int rc = sqlite3_exec(m_db, "commit", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(m_db, onGuiThread() ? kGuiBusyMs : kWorkerBusyMs);
    if (rc != SQLITE_OK && (rc & 0xff) == SQLITE_BUSY && inTran())
        return false;
    if (rc != SQLITE_OK)
        fail(QStringLiteral("commit transaction failed"), m_db, rc);
    return true;
}

void Sqlite3DB::beginTran(bool exclusive)
{
    // The statements of the transaction wait for other connections as
    // long as the thread that writes may wait.
    if (m_db)
        sqlite3_busy_timeout(m_db, onGuiThread() ? kGuiBusyMs : kWorkerBusyMs);
    execThrow(exclusive ? "begin exclusive" : "begin", "begin transaction");
}

void Sqlite3DB::commitTran()
{
    if (!m_db)
        failNotOpen("commit transaction");
    // A reader on another connection (another window or running copy of
    // the program showing this database) may hold the file for longer than
    // one busy wait: the commit waits for it rather than throwing away a
    // whole run at its end. A commit refused as busy leaves the
    // transaction open, so it is simply tried again.
    // On the GUI thread the wait is a moment, and a commit refused then is
    // reported like any failed one.
    const bool gui = onGuiThread();
    const qint64 patience = gui ? kGuiBusyMs : qint64(g_commitPatienceMs);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (gui)
            sqlite3_busy_timeout(m_db, int(std::max<qint64>(1, kGuiBusyMs - waited.elapsed())));
        else if (patience < kWorkerBusyMs)
            sqlite3_busy_timeout(m_db, int(std::max<qint64>(1, patience - waited.elapsed())));
        const int rc = sqlite3_exec(m_db, "commit", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK && (rc & 0xff) == SQLITE_BUSY && inTran()
            && waited.elapsed() < patience)
            continue;
        sqlite3_busy_timeout(m_db, gui ? kGuiBusyMs : kWorkerBusyMs);
        if (rc != SQLITE_OK)
            fail(QStringLiteral("commit transaction failed"), m_db, rc);
        return;
    }
}

void Sqlite3DB::rollbackTran()
{
    execThrow("rollback", "roll back transaction");
}

bool Sqlite3DB::inTran() const
{
    return m_db && !sqlite3_get_autocommit(m_db);
}

qint64 Sqlite3DB::lastInsertId() const
{
    return m_db ? sqlite3_last_insert_rowid(m_db) : 0;
}

int Sqlite3DB::changes() const
{
    return m_db ? sqlite3_changes(m_db) : 0;
}

QString Sqlite3DB::lastError() const
{
    return m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString();
}

Sqlite3DB::FileState Sqlite3DB::fileState() const
{
    FileState f;
    auto statOf = [](const char *path, qint64 *size, qint64 *modified) {
        struct stat st = {};
        if (path && *path && ::stat(path, &st) == 0) {
            *size = qint64(st.st_size);
            *modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        }
    };
    const char *file = sqlite3_db_filename(m_db, "main");
    statOf(file, &f.size, &f.modified);
    if (file && *file)
        statOf(sqlite3_filename_wal(file), &f.logSize, &f.logModified);
    sqlite3_file_control(m_db, "main", SQLITE_FCNTL_DATA_VERSION, &f.dataVersion);
    f.changes = sqlite3_total_changes64(m_db);
    return f;
}

Sqlite3DB::CheckVerdict Sqlite3DB::runQuickCheck(sqlite3 *db)
{
    CheckVerdict v;
    sqlite3_stmt *st = nullptr;
    v.rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(20)", -1, &st, nullptr);
    while (v.rc == SQLITE_OK || v.rc == SQLITE_ROW) {
        v.rc = sqlite3_step(st);
        if (v.rc == SQLITE_ROW)
            v.findings << QString::fromUtf8(
                    reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
    }
    if (v.rc == SQLITE_DONE)
        v.rc = SQLITE_OK;
    else
        v.findings << dbMessage(db, v.rc);
    sqlite3_finalize(st);
    return v;
}

void Sqlite3DB::takeVerdict(const CheckVerdict &verdict, const FileState &checked)
{
    if (verdict.rc == SQLITE_OK && verdict.findings == QStringList {QStringLiteral("ok")}) {
        m_soundState = checked;
        return;
    }
    m_soundState.reset();
    const QString reason = verdict.findings.join(QLatin1String("; "));
    // A check that could not run for want of memory, of the file or of
    // its lock says so; anything else it finds is damage.
    const int primary = verdict.rc & 0xff;
    const int code = primary == SQLITE_NOMEM || primary == SQLITE_IOERR || primary == SQLITE_BUSY
                    || primary == SQLITE_LOCKED || primary == SQLITE_INTERRUPT
            ? verdict.rc
            : SQLITE_CORRUPT;
    throw Sqlite3Exception(QStringLiteral("quick check of %1: %2").arg(m_path, reason), code,
                           m_path, reason);
}

void Sqlite3DB::throwWhenDamaged()
{
    if (!m_db)
        failNotOpen("quick check");
    const FileState now = fileState();
    if (m_soundState && *m_soundState == now)
        return;
    takeVerdict(runQuickCheck(m_db), now);
}

struct Sqlite3DamageCheck::Impl
{
    Sqlite3DB *owner = nullptr;
    quint64 serial = 0; // the owner's opening the check is of
    sqlite3 *db = nullptr; // the check's own connection; null: at finish
    Sqlite3DB::FileState checked; // the file when the check began
    std::future<Sqlite3DB::CheckVerdict> verdict;

    ~Impl()
    {
        if (verdict.valid()) {
            sqlite3_interrupt(db);
            verdict.wait();
        }
        if (db)
            sqlite3_close_v2(db);
    }
};

Sqlite3DamageCheck::Sqlite3DamageCheck() = default;
Sqlite3DamageCheck::Sqlite3DamageCheck(Sqlite3DamageCheck &&) noexcept = default;
Sqlite3DamageCheck &Sqlite3DamageCheck::operator=(Sqlite3DamageCheck &&) noexcept = default;
Sqlite3DamageCheck::~Sqlite3DamageCheck() = default;

qint64 Sqlite3DamageCheck::cacheBytesHeld() const
{
    if (!d || !d->db || !d->verdict.valid())
        return 0;
    d->verdict.wait(); // the connection is the check's until then
    int used = 0;
    int highest = 0;
    sqlite3_db_status(d->db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
}

void Sqlite3DamageCheck::finish()
{
    if (!d)
        return;
    const std::unique_ptr<Impl> check = std::move(d);
    Sqlite3DB *owner = check->owner;
    if (!owner->m_db || owner->m_serial != check->serial)
        failNotOpen("quick check");
    if (!check->verdict.valid()) {
        owner->throwWhenDamaged();
        return;
    }
    owner->takeVerdict(check->verdict.get(), check->checked);
}

Sqlite3DamageCheck Sqlite3DB::startDamageCheck()
{
    if (!m_db)
        failNotOpen("quick check");
    Sqlite3DamageCheck check;
    check.d = std::make_unique<Sqlite3DamageCheck::Impl>();
    check.d->owner = this;
    check.d->serial = m_serial;
    check.d->checked = fileState();
    if (m_soundState && *m_soundState == check.d->checked)
        return {}; // found sound as it is now: nothing to check
    // What this connection has not committed is not the file's: checked
    // here, after the read.
    if (m_openName.isEmpty() || !sqlite3_get_autocommit(m_db))
        return check;
    sqlite3 *db = nullptr;
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | (m_openFlags & SQLITE_OPEN_URI);
    if (sqlite3_open_v2(m_openName.constData(), &db, flags, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return check;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    // The check passes each page once, down one tree at a time: a few pages
    // of cache serve it as well as the default 2 MB, which would stand
    // beside the caller's read, memory and all, to the end of the check.
    sqlite3_exec(db, "PRAGMA cache_size=64", nullptr, nullptr, nullptr);
    check.d->db = db;
    check.d->verdict = std::async(std::launch::async, [db] { return runQuickCheck(db); });
    return check;
}

QList<_SqliteCol> Sqlite3DB::tbColumns(const QString &table)
{
    Sqlite3Sql sql("select name, type, \"notnull\", dflt_value, pk from pragma_table_info(?)");
    sql.addTextParam(table);
    Sqlite3Cursor c = queryThrow(sql);
    QList<_SqliteCol> cols;
    while (c.moveNext()) {
        cols.append(_SqliteCol(c.getText("name"), c.getText("type"), c.getInt("notnull") != 0,
                               !c.isNull("dflt_value"), c.getInt("pk") != 0));
    }
    return cols;
}

QMap<QString, _SqliteCol> Sqlite3DB::tbInfo(const QString &table)
{
    QMap<QString, _SqliteCol> map;
    for (const _SqliteCol &col : tbColumns(table))
        map.insert(col.name, col);
    return map;
}
