// Carving deleted records out of free pages, freeblocks and the unallocated
// space of pages: the matching rules on hand-made bytes, and recovery of rows
// deleted from real databases shaped like a phone's message tables.

#include "recovery/sqlite3file.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/sqlitebytes.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const uchar *u(const QByteArray &b)
{
    return reinterpret_cast<const uchar *>(b.constData());
}

QByteArray be32(qint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char((v >> (24 - 8 * i)) & 0xff);
    return b;
}

// The message table of a phone's sms.db up to was_deduplicated, as
// (name, declaration) pairs; the first is the rowid alias.
struct ColumnDecl
{
    const char *name;
    const char *decl;
};
const QList<ColumnDecl> kMessageColumns {
        {"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT"},
        {"guid", "TEXT UNIQUE NOT NULL"},
        {"text", "TEXT"},
        {"replace", "INTEGER DEFAULT 0"},
        {"service_center", "TEXT"},
        {"handle_id", "INTEGER DEFAULT 0"},
        {"subject", "TEXT"},
        {"country", "TEXT"},
        {"attributedBody", "BLOB"},
        {"version", "INTEGER DEFAULT 0"},
        {"type", "INTEGER DEFAULT 0"},
        {"service", "TEXT"},
        {"account", "TEXT"},
        {"account_guid", "TEXT"},
        {"error", "INTEGER DEFAULT 0"},
        {"date", "INTEGER"},
        {"date_read", "INTEGER"},
        {"date_delivered", "INTEGER"},
        {"is_delivered", "INTEGER DEFAULT 0"},
        {"is_finished", "INTEGER DEFAULT 0"},
        {"is_emote", "INTEGER DEFAULT 0"},
        {"is_from_me", "INTEGER DEFAULT 0"},
        {"is_empty", "INTEGER DEFAULT 0"},
        {"is_delayed", "INTEGER DEFAULT 0"},
        {"is_auto_reply", "INTEGER DEFAULT 0"},
        {"is_prepared", "INTEGER DEFAULT 0"},
        {"is_read", "INTEGER DEFAULT 0"},
        {"is_system_message", "INTEGER DEFAULT 0"},
        {"is_sent", "INTEGER DEFAULT 0"},
        {"has_dd_results", "INTEGER DEFAULT 0"},
        {"is_service_message", "INTEGER DEFAULT 0"},
        {"is_forward", "INTEGER DEFAULT 0"},
        {"was_downgraded", "INTEGER DEFAULT 0"},
        {"is_archive", "INTEGER DEFAULT 0"},
        {"cache_has_attachments", "INTEGER DEFAULT 0"},
        {"cache_roomnames", "TEXT"},
        {"was_data_detected", "INTEGER DEFAULT 0"},
        {"was_deduplicated", "INTEGER DEFAULT 0"},
};

QString messageTableSql()
{
    QStringList cols;
    for (const ColumnDecl &c : kMessageColumns)
        cols << QString("%1 %2").arg(c.name, c.decl);
    return QString("CREATE TABLE message (%1);").arg(cols.join(", "));
}

// The carving column list of the same table: the declared type and the
// not-null, default and primary-key flags.
QList<_SqliteCol> messageColumns()
{
    QList<_SqliteCol> out;
    for (const ColumnDecl &c : kMessageColumns) {
        const QString d = c.decl;
        out.append(_SqliteCol(c.name, d.section(' ', 0, 0), d.contains("NOT NULL"),
                              d.contains("DEFAULT"), d.contains("PRIMARY KEY")));
    }
    return out;
}

QList<_SqliteCol> handleColumns()
{
    return {{"ROWID", "INTEGER", false, false, true},
            {"id", "TEXT", true, false, false},
            {"country", "TEXT", false, false, false},
            {"service", "TEXT", true, false, false},
            {"uncanonicalized_id", "TEXT", false, false, false}};
}

const char *kHandleTableSql
        = "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, "
          "country TEXT, service TEXT NOT NULL, uncanonicalized_id TEXT, UNIQUE (id, service));";

bool isService(const QVariant &v)
{
    const QString s = v.toString();
    return s.compare("SMS", Qt::CaseInsensitive) == 0
            || s.compare("iMessage", Qt::CaseInsensitive) == 0;
}

// The filters the scans use.
bool messageRow(const Sqlite3FileRow *r)
{
    return r->values.size() > 37 && isService(r->values[11]);
}

bool handleRow(const Sqlite3FileRow *r)
{
    return r->values.size() > 4 && isService(r->values[3]);
}

bool sameValue(const QVariant &decoded, const QVariant &sql)
{
    if (!sql.isValid() || sql.isNull())
        return !decoded.isValid();
    switch (sql.typeId()) {
    case QMetaType::QByteArray:
        return decoded.typeId() == QMetaType::QByteArray
                && decoded.toByteArray() == sql.toByteArray();
    case QMetaType::QString:
        return decoded.typeId() == QMetaType::QString && decoded.toString() == sql.toString();
    default:
        return decoded.toLongLong() == sql.toLongLong();
    }
}

// Rows of a table as SQLite reads them, keyed by rowid; the alias column
// comes back as NULL, as a record holds it.
QMap<qint64, QVariantList> tableRows(RawSqlite &db, const QString &table)
{
    QMap<qint64, QVariantList> out;
    for (QVariantList r : db.rows(QString("select rowid, * from %1").arg(table))) {
        const qint64 id = r.takeFirst().toLongLong();
        r[0] = QVariant();
        out.insert(id, r);
    }
    return out;
}

// Rows recovered the way the scans do it: the cells of table leaves that
// went to the freelist whole are decoded; then the free space of the table's
// live leaves and every page on the freelist is carved, each with the
// carving its kind takes.
QList<Sqlite3FileRow> recoverRows(const Sqlite3File &file, int root, const QList<_SqliteCol> &cols,
                                  const Sqlite3RowFilter &filter)
{
    QList<Sqlite3FileRow> rows;
    QList<qint32> pages;
    for (const Sqlite3FileTrunk &t : file.freelistTrunks()) {
        pages.append(t.pageNumber);
        for (qint32 n : t.leaves) {
            const Sqlite3FilePage page = file.readBtreePage(n);
            if (!page.isBtreePage()) {
                pages.append(n);
                continue;
            }
            for (const Sqlite3FilePage &leaf : file.leafPages(page)) {
                pages.append(leaf.pageNumber);
                if (leaf.pageType != Sqlite3FilePage::LeafTable)
                    continue;
                for (const uchar *c : leaf.cells) {
                    const Sqlite3FileRow row = file.rowData(file.parseCell(leaf, c),
                                                            Sqlite3File::Overflow::FreePagesOnly);
                    if (filter(&row))
                        rows.append(row);
                }
            }
        }
    }
    for (const Sqlite3FilePage &leaf : file.leafPages(file.readBtreePage(root)))
        pages.append(leaf.pageNumber);
    for (qint32 n : pages) {
        const Sqlite3FilePage page = file.readBtreePage(n);
        rows += page.isBtreePage() ? file.carveFreeSpace(cols, 0, page, filter)
                                   : file.carvePage(cols, 0, n, 0, filter);
    }
    return rows;
}


// A message table on pages of the given size worked by a list of steps, as
// a phone does: "i<n>:<length>" inserts message n with a text of that
// length, "r<n>" marks it read (an UPDATE that makes its record longer, so
// SQLite moves its cell), "d<n>" deletes it. Every version of every row is
// kept by guid.
struct MessageSteps
{
    QHash<QString, QList<QVariantList>> versions;
    QSet<QString> live;
    int root = 0;

    static QString guidOf(int n)
    {
        return QString("A1B2C3D4-0000-0000-0000-%1").arg(n, 12, 10, QChar('0'));
    }

    void run(const QString &path, int pageSize, const QString &steps)
    {
        auto db = createRecoverableDb(path, pageSize);
        db->exec(messageTableSql());
        auto keep = [&](int n) {
            QVariantList v = db->rows("select * from message where guid=?", {guidOf(n)}).value(0);
            v[0] = QVariant();
            versions[guidOf(n)].append(v);
        };
        for (const QString &step : steps.split(' ', Qt::SkipEmptyParts)) {
            const int n = step.mid(1).section(':', 0, 0).toInt();
            switch (step[0].toLatin1()) {
            case 'i':
                db->run("insert into message(rowid, guid, text, handle_id, service, date, "
                        "date_read, is_read) values(?,?,?,?,'SMS',?,0,0)",
                        {n, guidOf(n), QString(step.section(':', 1).toInt(), QChar('a' + n % 26)),
                         1 + n % 5, qint64(380000000) + 1000 * n});
                live.insert(guidOf(n));
                keep(n);
                break;
            case 'r':
                db->run("update message set is_read=1, date_read=? where rowid=?",
                        {qint64(390000000) + n, n});
                keep(n);
                break;
            case 'd':
                db->run("delete from message where rowid=?", {n});
                live.remove(guidOf(n));
                break;
            }
        }
        root = db->scalar("select rootpage from sqlite_master where name='message'").toInt();
    }

    // Whether a carved row is a version of its message on every field a
    // recovered message shows.
    bool isVersionOf(const Sqlite3FileRow &r) const
    {
        for (const QVariantList &v : versions.value(r.values.value(1).toString())) {
            bool same = true;
            for (int c : {1, 2, 5, 11, 15, 16, 17, 21})
                same = same && sameValue(r.values.value(c), v[c]);
            if (same)
                return true;
        }
        return false;
    }
};

// The fields a recovered message shows run to is_from_me; a row with any of
// them cut is not offered.
bool shownWhole(const Sqlite3FileRow *r)
{
    return messageRow(r) && (r->firstCut < 0 || r->firstCut > 21);
}
// A file of 7 pages: table t(a TEXT, b INTEGER) with its one live row on
// page 3, and pages 4 to 7 free (leaves of the freelist trunk on page 2).
SqliteImage tableTWithFourFreePages(int pageSize)
{
    SqliteImage img(pageSize, 7);
    const QByteArray sql = "CREATE TABLE t(a TEXT, b INTEGER)";
    img.leafTablePage(1, {SqliteImage::tableCell(
                                 1, {23, 15, 15, 1, 13 + 2 * quint64(sql.size())},
                                 "tablett\x03" + sql)});
    img.leafTablePage(3, {SqliteImage::tableCell(1, {0, 19, 1}, "abc\x07")});
    img.setFreelist(2, 5);
    img.trunkPage(2, 0, {4, 5, 6, 7});
    return img;
}
} // namespace

class TestCarving : public QObject
{
    Q_OBJECT

private slots:
    void matchRules_data();
    void matchRules();
    void searchSteps();
    void emptyAndShortRanges();
    void tooFewColumns();
    void prefixBytes();
    void cutBodies();
    void freeSpaceOfCraftedPages();
    void hostileCandidates_data();
    void hostileCandidates();

    void pageOfMatchingCandidates();
    void deletedMessages_data();
    void deletedMessages();
    void deletedHandles();
    void rowidsOfIntactCells();
    void overflowingDeletedMessage();
    void recordsOlderThanTheirColumns();
    void handlesOlderThanAnAddedColumn();
    void laterCellsOverDeletedRecords_data();
    void laterCellsOverDeletedRecords();
    void recordsInsideRecords_data();
    void recordsInsideRecords();
    void recordsAcrossCellsThePageNames_data();
    void recordsAcrossCellsThePageNames();
    void recordBeforeAFreedCell_data();
    void recordBeforeAFreedCell();
    void overflowThroughPagesInUse_data();
    void overflowThroughPagesInUse();
    void overflowOfCellsOnFreedPages_data();
    void overflowOfCellsOnFreedPages();
    void overflowPagesTwoCellsRead();
    void recordsInsideAFreeChainsPayload();
    void cellsInADeletedMessagesText_data();
    void cellsInADeletedMessagesText();

private:
    QTemporaryDir m_dir;
};

// ---------------------------------------------------------------- rules

void TestCarving::matchRules_data()
{
    // Columns: ROWID, c1 (declared type and flags below), c2 TEXT NOT NULL.
    // Bytes: c1's serial type, c2's serial type (text of 2), c1's content,
    // c2's content "\x02\x02". The bytes are chosen so that no other
    // position starts a match ('b' is even: a blob type).
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("flags"); // 1 not null, 2 default, 4 primary key
    QTest::addColumn<QByteArray>("c1"); // serial type varint + content
    QTest::addColumn<bool>("fits");
    QTest::addColumn<QVariant>("value");

    const QByteArray null = sqliteVarint(0);
    auto typed = [](quint64 t, const QByteArray &content) { return sqliteVarint(t) + content; };
    QTest::newRow("NULL, no flags") << "TEXT" << 0 << null << true << QVariant();
    QTest::newRow("NULL, not null") << "TEXT" << 1 << null << false << QVariant();
    QTest::newRow("NULL, default") << "INTEGER" << 2 << null << false << QVariant();
    QTest::newRow("NULL, primary key") << "INTEGER" << 4 << null << false << QVariant();
    QTest::newRow("integer 1 byte") << "INTEGER" << 2 << typed(1, "\x05") << true << QVariant(5);
    QTest::newRow("integer 2 bytes")
            << "INTEGER" << 0 << typed(2, QByteArray("\x01\x00", 2)) << true << QVariant(256);
    QTest::newRow("integer 3 bytes")
            << "INTEGER" << 0 << typed(3, QByteArray("\xff\xff\xfe", 3)) << true << QVariant(-2);
    QTest::newRow("integer 4 bytes")
            << "INTEGER" << 0 << typed(4, QByteArray("\x00\x01\x00\x00", 4)) << true
            << QVariant(65536);
    QTest::newRow("integer 6 bytes")
            << "INTEGER" << 0 << typed(5, QByteArray("\x00\x01\x00\x00\x00\x00", 6)) << true
            << QVariant(qint64(1) << 32);
    QTest::newRow("integer 8 bytes")
            << "INTEGER" << 0 << typed(6, QByteArray("\x01\x00\x00\x00\x00\x00\x00\x00", 8)) << true
            << QVariant(qint64(1) << 56);
    QTest::newRow("integer 0") << "INTEGER" << 2 << typed(8, {}) << true << QVariant(0);
    QTest::newRow("integer 1") << "INTEGER" << 2 << typed(9, {}) << true << QVariant(1);
    QTest::newRow("integer column, text")
            << "INTEGER" << 0 << typed(15, "b") << false << QVariant();
    QTest::newRow("integer column, blob")
            << "INTEGER" << 0 << typed(14, "b") << false << QVariant();
    QTest::newRow("text") << "TEXT" << 0 << typed(15, "b") << true << QVariant("b");
    QTest::newRow("empty text") << "TEXT" << 1 << typed(13, {}) << true << QVariant("");
    QTest::newRow("text column, blob") << "TEXT" << 0 << typed(14, "b") << false << QVariant();
    QTest::newRow("text column, integer") << "TEXT" << 0 << typed(1, "\x01") << false << QVariant();
    QTest::newRow("text column, 0") << "TEXT" << 0 << typed(8, {}) << false << QVariant();
    QTest::newRow("text column, real")
            << "TEXT" << 0 << typed(7, QByteArray(8, '\0')) << false << QVariant();
    QTest::newRow("reserved 10 fits anything")
            << "TEXT" << 1 << typed(10, {}) << true << QVariant();
    QTest::newRow("reserved 11 fits anything")
            << "BLOB" << 1 << typed(11, {}) << true << QVariant();
    QTest::newRow("negative type fits anything")
            << "INTEGER" << 1 << sqliteVarint(quint64(-1)) << true << QVariant();
    QTest::newRow("blob") << "BLOB" << 0 << typed(16, "\x01\x02") << true
                          << QVariant(QByteArray("\x01\x02"));
    QTest::newRow("empty blob") << "BLOB" << 0 << typed(12, {}) << true << QVariant(QByteArray());
    QTest::newRow("blob column, text") << "BLOB" << 0 << typed(15, "b") << false << QVariant();
    // An INTEGER column has numeric affinity, so a real fits it.
    QTest::newRow("integer column, real")
            << "INTEGER" << 0 << typed(7, QByteArray::fromHex("3ff0000000000000")) << true
            << QVariant(1.0);
    QTest::newRow("real column, real")
            << "REAL" << 0 << typed(7, QByteArray::fromHex("bff0000000000000")) << true
            << QVariant(-1.0);
}

void TestCarving::matchRules()
{
    QFETCH(QString, type);
    QFETCH(int, flags);
    QFETCH(QByteArray, c1);
    QFETCH(bool, fits);
    QFETCH(QVariant, value);
    const QList<_SqliteCol> cols {{"ROWID", "INTEGER", false, false, true},
                                  {"c1", type, bool(flags & 1), bool(flags & 2), bool(flags & 4)},
                                  {"c2", "TEXT", true, false, false}};
    qint64 t = 0;
    const int typeLen = readVarint(t, u(c1), u(c1) + c1.size());
    const QByteArray region = c1.left(typeLen) + sqliteVarint(17) + c1.mid(typeLen) + "\x02\x02";
    SqliteImage img(512, 2);
    img.put(img.pageOffset(2) + 100, region);
    Sqlite3File file("");
    file.openBytes(img.bytes);
    const uchar *start = file.mapBegin() + img.pageOffset(2) + 100;
    const QList<Sqlite3FileRow> rows
            = file.carveRecords(cols, 0, 512, start, start + region.size(), {});
    if (!fits) {
        QCOMPARE(rows.size(), 0);
        return;
    }
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].values.size(), 3);
    QVERIFY(!rows[0].values[0].isValid());
    QCOMPARE(rows[0].values[1].typeId(), value.typeId());
    QCOMPARE(rows[0].values[1], value);
    QCOMPARE(rows[0].values[2], QVariant(QString("\x02\x02")));
    QCOMPARE(rows[0].rowid, qint64(0)); // nothing of the cell before it
}

// After a kept row the search goes on at the end of its body, where the
// next cell can begin; after a row the filter rejects, at the next byte.
void TestCarving::searchSteps()
{
    const QList<_SqliteCol> text {{"ROWID", "INTEGER", false, false, true},
                                  {"a", "TEXT", true, false, false}};
    auto carve = [&](const QByteArray &region, const Sqlite3RowFilter &filter) {
        SqliteImage img(512, 2);
        img.put(img.pageOffset(2), region);
        Sqlite3File file("");
        file.openBytes(img.bytes);
        const uchar *start = file.mapBegin() + img.pageOffset(2);
        QStringList out;
        for (const Sqlite3FileRow &r :
             file.carveRecords(text, 0, 512, start, start + region.size(), filter))
            out << r.values.value(1).toString();
        return out;
    };
    // Letters of even codes cannot start a text candidate of their own.
    const QByteArray x = "\x13"
                         "abc";
    const QByteArray y = "\x13"
                         "bdf";
    QCOMPARE(carve(x + QByteArray(4, '\0') + y, {}), (QStringList {"abc", "bdf"}));
    QCOMPARE(carve(x + y, {}), (QStringList {"abc", "bdf"}));
    const Sqlite3RowFilter onlyY
            = [](const Sqlite3FileRow *r) { return r->values.value(1).toString() == "bdf"; };
    QCOMPARE(carve(x + QByteArray(3, '\0') + y, onlyY), (QStringList {"bdf"}));

    // A candidate inside another one's body: skipped after a kept row, found
    // when the outer one is rejected.
    const QByteArray nested = QByteArray("\x11\x0f"
                                         "Z",
                                         3);
    QCOMPARE(carve(nested, {}),
             (QStringList {"\x0f"
                           "Z"}));
    const Sqlite3RowFilter notOuter = [](const Sqlite3FileRow *r) {
        return r->values.value(1).toString()
                != "\x0f"
                   "Z";
    };
    QCOMPARE(carve(nested, notOuter), (QStringList {"Z"}));
}

void TestCarving::emptyAndShortRanges()
{
    const QList<_SqliteCol> cols = handleColumns();
    SqliteImage img(512, 2);
    img.put(img.pageOffset(2), QByteArray("\x81", 1));
    Sqlite3File file("");
    file.openBytes(img.bytes);
    const uchar *p = file.mapBegin() + img.pageOffset(2);
    QVERIFY(file.carveRecords(cols, 0, 512, p, p, {}).isEmpty());
    QVERIFY(file.carveRecords(cols, 0, 512, p + 5, p, {}).isEmpty());
    QVERIFY(file.carveRecords(cols, 0, 512, p, p + 1, {}).isEmpty()); // a cut varint
    QVERIFY(file.carveRecords(cols, 0, 512, nullptr, p, {}).isEmpty());
    QVERIFY(file.carvePage(cols, 0, 0, 0, {}).isEmpty());
    QVERIFY(file.carvePage(cols, 0, -3, 0, {}).isEmpty());
    QVERIFY(file.carvePage(cols, 0, 99, 0, {}).isEmpty());
    // A range reaching past the mapping is cut at its end.
    const QByteArray rec = sqliteVarint(19) + sqliteVarint(0) + sqliteVarint(19) + sqliteVarint(0)
            + "idx"
              "SMS";
    SqliteImage tail(512, 2);
    tail.put(tail.bytes.size() - rec.size(), rec);
    Sqlite3File tailFile("");
    tailFile.openBytes(tail.bytes);
    const QList<Sqlite3FileRow> rows = tailFile.carveRecords(
            cols, 0, 512, tailFile.mapEnd() - rec.size(), tailFile.mapEnd() + 4096, {});
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].values.value(1).toString(), QString("idx"));
    QCOMPARE(rows[0].values.value(3).toString(), QString("SMS"));
}

void TestCarving::tooFewColumns()
{
    SqliteImage img(512, 2);
    Sqlite3File file("");
    file.openBytes(img.bytes);
    // Said once per call, not once per byte tried.
    QTest::ignoreMessage(QtWarningMsg, "tbCols size < 2.");
    QTest::failOnWarning(QRegularExpression("tbCols"));
    QVERIFY(file.carvePage({{"ROWID", "INTEGER", false, false, true}}, 0, 2, 0, {}).isEmpty());
}

void TestCarving::prefixBytes()
{
    const QList<_SqliteCol> cols {{"ROWID", "INTEGER", false, false, true},
                                  {"a", "TEXT", true, false, false},
                                  {"b", "INTEGER", true, false, false}};
    const QByteArray region = sqliteVarint(19) + sqliteVarint(1)
            + "PPabc"
              "\x07";
    SqliteImage img(512, 2);
    img.put(img.pageOffset(2) + 50, region);
    Sqlite3File file("");
    file.openBytes(img.bytes);
    const uchar *p = file.mapBegin() + img.pageOffset(2) + 50;
    const QList<Sqlite3FileRow> rows = file.carveRecords(cols, 2, 512, p, p + region.size(), {});
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].values, (QVariantList {QByteArray("PP"), QString("abc"), 7}));
    // Without the prefix the same bytes decode shifted.
    const QList<Sqlite3FileRow> plain = file.carveRecords(cols, 0, 512, p, p + region.size(), {});
    QCOMPARE(plain.value(0).values.value(1).toString(), QString("PPa"));
}

// A body the range ends inside: the fields it cuts read as 0 or cut texts,
// and the row tells from which field on.
void TestCarving::cutBodies()
{
    const QList<_SqliteCol> cols {{"ROWID", "INTEGER", false, false, true},
                                  {"a", "TEXT", true, false, false},
                                  {"b", "INTEGER", true, false, false},
                                  {"c", "TEXT", false, false, false}};
    const QByteArray record = sqliteVarint(5) + sqliteVarint(0) + sqliteVarint(19) + sqliteVarint(4)
            + sqliteVarint(19) + "abc" + be32(430000000) + "xyz";
    SqliteImage img(512, 2);
    img.put(img.pageOffset(2) + 50, record);
    Sqlite3File file("");
    file.openBytes(img.bytes);
    const uchar *p = file.mapBegin() + img.pageOffset(2) + 50;
    // (bytes of the record in the range, first cut field, b, c)
    const QList<std::tuple<int, qsizetype, int, QString>> cases {
            {int(record.size()), -1, 430000000, "xyz"},
            {int(record.size()) - 1, 3, 430000000, "xy"},
            {int(record.size()) - 3, 3, 430000000, ""},
            {int(record.size()) - 4, 2, 0, ""},
            {int(record.size()) - 7, 2, 0, ""},
    };
    for (const auto &[length, cut, b, c] : cases) {
        const QList<Sqlite3FileRow> rows = file.carveRecords(cols, 0, 512, p, p + length, {});
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0].firstCut, cut);
        QCOMPARE(rows[0].values.value(1).toString(), QString("abc"));
        QCOMPARE(rows[0].values.value(2).toInt(), b);
        QCOMPARE(rows[0].values.value(3).toString(), c);
    }
}

// The free space of a leaf page is the gap before its cell content and its
// freeblocks; live cells are not carved. Any other page is carved from byte
// 8 to its end.
void TestCarving::freeSpaceOfCraftedPages()
{
    const QList<_SqliteCol> cols = handleColumns();
    auto handle = [](const QByteArray &id) {
        return SqliteImage::record({0, 13 + 2 * quint64(id.size()), 0, 19, 0}, id + "SMS");
    };
    SqliteImage img(1024, 3);
    // Page 2: one live cell at the end and the cell content from 550; a
    // stale cell in the gap before it; a record in a freeblock at 600 (link
    // 0, size 60) whose cell header the freeblock's link and size overwrote;
    // another record at 700, in the content area but in no freeblock.
    img.leafTablePage(2, {SqliteImage::tableCell(1, {0, 21, 0, 19, 0}, "liveSMS")});
    const qint64 p2 = img.pageOffset(2);
    img.put16(p2 + 5, 550);
    img.put(p2 + 200,
            sqliteVarint(quint64(handle("gap1").size())) + sqliteVarint(42) + handle("gap1"));
    img.put16(p2 + 1, 600);
    img.put(p2 + 600, QByteArray(4, '\0'));
    img.put16(p2 + 602, 60);
    img.put(p2 + 604, handle("free1").mid(1));
    img.put(p2 + 700, handle("beyond-the-block").mid(1)); // neither gap nor freeblock
    // Page 3: an interior page, carved after its first 8 bytes.
    img.interiorTablePage(3, {}, 2);
    img.put(img.pageOffset(3) + 12, handle("inner").mid(1));

    Sqlite3File file("");
    file.openBytes(img.bytes);
    const Sqlite3FilePage leaf = file.readBtreePage(2);
    QCOMPARE(leaf.freeblocks.size(), 1);
    QStringList ids;
    QList<qint64> rowids;
    for (const Sqlite3FileRow &r : file.carveFreeSpace(cols, 0, leaf, handleRow)) {
        ids << r.values.value(1).toString();
        rowids << r.rowid;
    }
    QCOMPARE(ids, (QStringList {"gap1", "free1"}));
    // The gap kept the cell's payload size and rowid; the freeblock did not.
    QCOMPARE(rowids, (QList<qint64> {42, 0}));

    ids.clear();
    for (const Sqlite3FileRow &r : file.carveFreeSpace(cols, 0, file.readBtreePage(3), handleRow))
        ids << r.values.value(1).toString();
    QCOMPARE(ids, (QStringList {"inner"}));
}

void TestCarving::hostileCandidates_data()
{
    QTest::addColumn<QByteArray>("region");
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("localBytes"); // of column a, before its overflow pages
    QTest::addColumn<int>("overflowBytes");
    const QByteArray huge = sqliteVarint((quint64(1) << 62) + 12);
    // Blob columns of 2^61 bytes each: their sum passes 64 bits.
    QTest::newRow("content sizes beyond 64 bits")
            << huge + huge + huge + huge + "xyz" << 0 << 0 << 0;
    QTest::newRow("body larger than the file") << sqliteVarint(12 + 2 * 100000) + sqliteVarint(12)
                    + sqliteVarint(12) + sqliteVarint(12)
                    + "abc" << 0 << 0 << 0;
    // Records of more than usable - 35 bytes of payload overflow. A 600-byte
    // blob with 7 header bytes is a payload of 607 bytes; on 512-byte pages
    // its local part is K = 39 + (607 - 39) mod 508 = 99 bytes: the header
    // and 92 bytes of the blob, then the first overflow page number.
    const QByteArray overflow
            = sqliteVarint(12 + 2 * 600) + sqliteVarint(12) + sqliteVarint(12) + sqliteVarint(12);
    const QByteArray local(92, 'L');
    QTest::newRow("overflow page 0") << overflow + local + be32(0) << 0 << 0 << 0;
    QTest::newRow("overflow page 1") << overflow + local + be32(1) << 0 << 0 << 0;
    QTest::newRow("overflow page past the file") << overflow + local + be32(99) << 0 << 0 << 0;
    QTest::newRow("overflow page number cut")
            << overflow + local + QByteArray(2, '\0') << 0 << 0 << 0;
    QTest::newRow("one overflow page") << overflow + local + be32(4) << 1 << 92 << 508;
    // 1200 bytes: payload 1207, local part 39 + 1168 mod 508 = 191 bytes, 184
    // of them the blob's; the two overflow pages it needs are page 3 twice.
    const QByteArray ring
            = sqliteVarint(12 + 2 * 1200) + sqliteVarint(12) + sqliteVarint(12) + sqliteVarint(12);
    QTest::newRow("overflow chain comes back")
            << ring + QByteArray(184, 'L') + be32(3) << 1 << 184 << 508;
}

// Candidates whose sizes or overflow pages cannot be right are dropped, and
// none makes the carving read or gather more than the file holds.
void TestCarving::hostileCandidates()
{
    QFETCH(QByteArray, region);
    QFETCH(int, rows);
    QFETCH(int, localBytes);
    QFETCH(int, overflowBytes);
    const QList<_SqliteCol> cols {{"ROWID", "INTEGER", false, false, true},
                                  {"a", "BLOB", true, false, false},
                                  {"b", "BLOB", true, false, false},
                                  {"c", "BLOB", true, false, false},
                                  {"d", "BLOB", true, false, false}};
    SqliteImage img(512, 4);
    img.put(img.pageOffset(2), region);
    img.put32(img.pageOffset(3), 3); // page 3 names itself as the next page
    img.put(img.pageOffset(3) + 4, QByteArray(508, 'O'));
    img.put(img.pageOffset(4) + 4, QByteArray(508, 'O')); // the last page of a chain
    Sqlite3File file("");
    file.openBytes(img.bytes);
    const uchar *p = file.mapBegin() + img.pageOffset(2);
    // Short chance matches inside the bytes are of no interest here.
    const Sqlite3RowFilter large = [](const Sqlite3FileRow *r) {
        return r->values.value(1).toByteArray().size() >= 500;
    };
    const QList<Sqlite3FileRow> found
            = file.carveRecords(cols, 0, 512, p, p + region.size(), large);
    QCOMPARE(int(found.size()), rows);
    for (const Sqlite3FileRow &r : found) {
        const QByteArray a = r.values.value(1).toByteArray();
        QCOMPARE(a, QByteArray(localBytes, 'L') + QByteArray(overflowBytes, 'O'));
        QCOMPARE(r.values.value(2).toByteArray(), QByteArray());
    }
}

// A crafted page on which every byte starts a candidate whose serial types
// all fit and whose body fills most of the page: the carving's work stays
// in proportion to the page, not to its square.
void TestCarving::pageOfMatchingCandidates()
{
    SqliteImage img(65536, 2);
    // 0x81 0xfa 0x0d: a text of 16000 bytes; inside it, 0xfa 0x0d a text of
    // 7808 and 0x0d an empty one. Every position reads as four texts.
    const QByteArray pattern("\x81\xfa\x0d", 3);
    img.put(img.pageOffset(2), pattern.repeated(65535 / 3));
    const QList<_SqliteCol> cols {{"ROWID", "INTEGER", false, false, true},
                                  {"a", "TEXT", true, false, false},
                                  {"b", "TEXT", true, false, false},
                                  {"c", "TEXT", true, false, false},
                                  {"d", "TEXT", true, false, false}};
    Sqlite3File file("");
    file.openBytes(img.bytes);
    int offered = 0;
    const Sqlite3RowFilter none = [&offered](const Sqlite3FileRow *) {
        ++offered;
        return false;
    };
    QElapsedTimer t;
    t.start();
    QVERIFY(file.carvePage(cols, 0, 2, 0, none).isEmpty());
    QVERIFY(offered > 0);
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
}

// ---------------------------------------------------------------- real files

void TestCarving::deletedMessages_data()
{
    QTest::addColumn<int>("pageSize");
    for (int size : {512, 1024, 4096, 8192})
        QTest::addRow("%d", size) << size;
}

// Messages deleted from a phone-shaped table come back whole from the free
// space of its leaves and from freed pages; nothing half-read is carved.
// Free space also holds stale copies of live rows that page rebuilds left
// behind; they come back as they were.
void TestCarving::deletedMessages()
{
    QFETCH(int, pageSize);
    const QString path = m_dir.filePath(QString("messages-%1.db").arg(pageSize));
    auto db = createRecoverableDb(path, pageSize);
    db->exec(QString(kHandleTableSql) + messageTableSql());
    const int count = 300;
    db->exec("BEGIN");
    for (int i = 1; i <= count; ++i) {
        QString text = QString("message %1 says ").arg(i) + QString("%1 ").arg(i).repeated(i % 23);
        if (i % 25 == 0)
            text += QString(pageSize * 2, QChar(0x263a)); // spills onto overflow pages
        db->run("insert into message(guid, text, handle_id, attributedBody, service, account, "
                "account_guid, date, date_read, is_from_me, is_read, cache_roomnames) "
                "values(?,?,?,?,?,?,?,?,?,?,?,?)",
                {QString("A1B2C3D4-0000-0000-0000-%1").arg(i, 12, 10, QChar('0')), text, 1 + i % 7,
                 i % 4 == 0 ? QVariant(QByteArray(30 + i % 50, char(i))) : QVariant(),
                 i % 3 ? "SMS" : "iMessage", "e:", QVariant(), qint64(380000000) + 3600 * i,
                 i % 2 ? QVariant(qint64(380000000) + 3600 * i + 60) : QVariant(), i % 2, 1,
                 i % 10 == 0 ? QVariant("chat12345") : QVariant()});
    }
    db->exec("COMMIT");
    const QMap<qint64, QVariantList> before = tableRows(*db, "message");
    // Some whole pages go to the freelist first, so that pages freed by the
    // deletes become its leaves rather than its trunks.
    db->exec("create table filler(x); insert into filler select zeroblob(100) from "
             "(with recursive n(i) as (select 1 union all select i+1 from n where i < 20) "
             "select i from n); drop table filler;");
    db->exec("delete from message where rowid % 3 = 0");
    const QMap<qint64, QVariantList> after = tableRows(*db, "message");
    const int root = db->scalar("select rootpage from sqlite_master where name='message'").toInt();
    db->close();

    Sqlite3File file(path);
    file.openAndMap();
    const QList<Sqlite3FileRow> carved = recoverRows(file, root, messageColumns(), messageRow);
    QSet<qint64> found;
    for (const Sqlite3FileRow &r : carved) {
        QCOMPARE(r.values.size(), kMessageColumns.size());
        const qint64 id = r.values[1].toString().right(12).toLongLong();
        QVERIFY2(before.contains(id), qPrintable(r.values[1].toString()));
        if (!after.contains(id))
            found.insert(id);
        for (int c = 1; c < r.values.size(); ++c)
            QVERIFY2(sameValue(r.values[c], before[id][c]),
                     qPrintable(QString("row %1 column %2").arg(id).arg(kMessageColumns[c].name)));
        if (r.rowid) // a rowid is given only when it is the row's own
            QCOMPARE(r.rowid, id);
    }
    // Every deleted row whose guid and text (or the start of a text that
    // goes on on overflow pages) still lie together on a page other than an
    // index page is found: its record was not overwritten when SQLite moved
    // cells between pages and into free space.
    QFile raw(path);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QByteArray bytes = raw.readAll();
    QSet<qint64> deleted, survived;
    for (qint64 id : before.keys()) {
        if (after.contains(id))
            continue;
        deleted.insert(id);
        const QString text = before[id][2].toString();
        const QByteArray guid
                = (before[id][1].toString() + (text.size() > 1000 ? text.left(20) : text)).toUtf8();
        for (qsizetype k = bytes.indexOf(guid); k >= 0; k = bytes.indexOf(guid, k + 1)) {
            const qsizetype page = k / pageSize;
            const char type = bytes[page * pageSize + (page == 0 ? 100 : 0)];
            if (type != 2 && type != 10)
                survived.insert(id);
        }
    }
    QCOMPARE(found, survived);
    QVERIFY2(found.size() * 5 >= deleted.size() * 4,
             qPrintable(QString("%1 of %2").arg(found.size()).arg(deleted.size())));
}

void TestCarving::deletedHandles()
{
    const QString path = m_dir.filePath("handles.db");
    auto db = createRecoverableDb(path, 1024);
    db->exec(kHandleTableSql);
    db->exec("BEGIN");
    for (int i = 1; i <= 120; ++i)
        db->run("insert into handle(id, country, service, uncanonicalized_id) values(?,?,?,?)",
                {QString("+4477009%1").arg(i, 5, 10, QChar('0')),
                 i % 5 ? QVariant("gb") : QVariant(), i % 2 ? "SMS" : "iMessage",
                 i % 3 ? QVariant(QString("077009%1").arg(i, 5, 10, QChar('0'))) : QVariant()});
    db->exec("COMMIT");
    const QMap<qint64, QVariantList> before = tableRows(*db, "handle");
    db->exec("delete from handle where rowid in (2, 3, 50, 51, 52, 119)");
    const int root = db->scalar("select rootpage from sqlite_master where name='handle'").toInt();
    db->close();

    Sqlite3File file(path);
    file.openAndMap();
    QMap<QString, Sqlite3FileRow> found;
    for (const Sqlite3FileRow &r : recoverRows(file, root, handleColumns(), handleRow))
        found.insert(r.values[1].toString(), r);
    QCOMPARE(found.size(), 6);
    for (qint64 id : {2, 3, 50, 51, 52, 119}) {
        const QVariantList &want = before[id];
        const Sqlite3FileRow r = found.value(want[1].toString());
        QCOMPARE(r.values.size(), 5);
        for (int c = 1; c < 5; ++c)
            QVERIFY(sameValue(r.values[c], want[c]));
        QVERIFY(r.rowid == 0 || r.rowid == id);
    }
}

// A record written before columns were added holds fewer fields than the
// list: with a minimum count it fits, its field count taken from the header
// length before it when that survives, else the longest the filter keeps.
void TestCarving::recordsOlderThanTheirColumns()
{
    // ROWID, a TEXT NOT NULL, b TEXT. The record holds a alone, a text of
    // five bytes whose first byte (0x13) would also pass for b's type.
    const QList<_SqliteCol> cols {{"ROWID", "INTEGER", false, false, true},
                                  {"a", "TEXT", true, false, false},
                                  {"b", "TEXT", false, false, false}};
    const QByteArray record = QByteArray("\x17\x13"
                                         "abcd",
                                         6);
    auto carve = [&](const QByteArray &region, int minimum, const Sqlite3RowFilter &filter) {
        SqliteImage img(512, 2);
        img.put(img.pageOffset(2), region + QByteArray(8, '\0'));
        Sqlite3File file("");
        file.openBytes(img.bytes);
        const uchar *start = file.mapBegin() + img.pageOffset(2);
        QList<QVariantList> out;
        for (const Sqlite3FileRow &r : file.carveRecords(Sqlite3CarveColumns(cols, minimum), 0, 512,
                                                         start, start + region.size() + 8, filter))
            out << r.values;
        return out;
    };
    const QVariantList whole {QVariant(),
                              QString("\x13"
                                      "abcd")};
    // Header length 3 and the alias's NULL before it attest one field.
    const QByteArray attested = QByteArray("\x03\x00", 2) + record;
    QCOMPARE(carve(attested, 2, {}).value(0), whole);
    // Without a minimum only records of the whole list fit: the body's
    // first byte is taken for b's serial type and the row comes out wrong.
    QVERIFY(carve(attested, 0, {}).value(0) != whole);
    // Without the header length the longest count comes first; the filter
    // turns it down and the shorter one is taken.
    const Sqlite3RowFilter twoValues
            = [](const Sqlite3FileRow *r) { return r->values.size() == 2; };
    QCOMPARE(carve(record, 2, twoValues).value(0), whole);
    QCOMPARE(carve(record, 0, twoValues), QList<QVariantList>());
}

// Handles deleted after a column was added to their table: the carving with
// the table's own columns finds them with the minimum of the phone's list.
void TestCarving::handlesOlderThanAnAddedColumn()
{
    const QString path = m_dir.filePath("handles-altered.db");
    auto db = createRecoverableDb(path, 1024);
    db->exec(kHandleTableSql);
    db->exec("BEGIN");
    for (int i = 1; i <= 120; ++i)
        db->run("insert into handle(id, country, service, uncanonicalized_id) values(?,?,?,?)",
                {QString("+4477009%1").arg(i, 5, 10, QChar('0')), "gb", "SMS",
                 QString("077009%1").arg(i, 5, 10, QChar('0'))});
    db->exec("COMMIT");
    const QMap<qint64, QVariantList> before = tableRows(*db, "handle");
    db->exec("ALTER TABLE handle ADD COLUMN person_centric_id TEXT");
    db->exec("delete from handle where rowid in (2, 3, 50, 51, 52, 119)");
    const int root = db->scalar("select rootpage from sqlite_master where name='handle'").toInt();
    db->close();

    QList<_SqliteCol> altered = handleColumns();
    altered.append({"person_centric_id", "TEXT", false, false, false});
    Sqlite3File file(path);
    file.openAndMap();
    auto carveAll = [&](int minimum) {
        QMap<QString, Sqlite3FileRow> found;
        const Sqlite3CarveColumns columns(altered, minimum);
        for (const Sqlite3FilePage &leaf : file.leafPages(file.readBtreePage(root)))
            for (const Sqlite3FileRow &r : file.carveFreeSpace(columns, 0, leaf, handleRow))
                found.insert(r.values[1].toString(), r);
        return found;
    };
    QCOMPARE(carveAll(0).size(), 0);
    const QMap<QString, Sqlite3FileRow> found = carveAll(5);
    QCOMPARE(found.size(), 6);
    for (qint64 id : {2, 3, 50, 51, 52, 119}) {
        const QVariantList &want = before[id];
        const Sqlite3FileRow r = found.value(want[1].toString());
        QCOMPARE(r.values.size(), 5);
        for (int c = 1; c < 5; ++c)
            QVERIFY(sameValue(r.values[c], want[c]));
        QVERIFY(r.rowid == 0 || r.rowid == id);
    }
}

// Cells that lost no byte (a freed leaf page carved whole) give back their
// rowid with their values.
void TestCarving::rowidsOfIntactCells()
{
    const QString path = m_dir.filePath("intact.db");
    auto db = createRecoverableDb(path, 512);
    db->exec(kHandleTableSql);
    db->exec("BEGIN");
    for (int i = 1; i <= 400; ++i)
        db->run("insert into handle(id, country, service) values(?, 'us', 'SMS')",
                {QString("+1202555%1").arg(i * 37 + 100000)});
    db->exec("COMMIT");
    const QMap<qint64, QVariantList> before = tableRows(*db, "handle");
    db->exec("delete from handle where rowid between 100 and 300");
    db->close();

    Sqlite3File file(path);
    file.openAndMap();
    int pages = 0, rows = 0;
    for (const Sqlite3FileTrunk &t : file.freelistTrunks())
        for (qint32 n : t.leaves) {
            if (file.readBtreePage(n).pageType != Sqlite3FilePage::LeafTable)
                continue;
            ++pages;
            for (const Sqlite3FileRow &r : file.carvePage(handleColumns(), 0, n, 0, handleRow)) {
                QVERIFY(before.contains(r.rowid));
                QCOMPARE(r.values[1], before[r.rowid][1]);
                if (r.rowid >= 100 && r.rowid <= 300)
                    ++rows;
            }
        }
    QVERIFY(pages > 5);
    QVERIFY2(rows > 100, qPrintable(QString::number(rows)));
}

// A deleted message longer than a page is carved with the part of its text
// that lies on overflow pages.
void TestCarving::overflowingDeletedMessage()
{
    const QString path = m_dir.filePath("overflow.db");
    auto db = createRecoverableDb(path, 1024);
    db->exec(QString(kHandleTableSql) + messageTableSql());
    const QString longText = QString("The whole story. ").repeated(300) + "The end.";
    for (int i = 1; i <= 6; ++i)
        db->run("insert into message(guid, text, service, date) values(?,?,?,?)",
                {QString("guid-%1").arg(i), i == 3 ? longText : QString("short %1").arg(i), "SMS",
                 400000000 + i});
    db->exec(
            "create table filler(x); insert into filler values(zeroblob(3000)); drop table filler");
    db->exec("delete from message where rowid = 3");
    const int root = db->scalar("select rootpage from sqlite_master where name='message'").toInt();
    db->close();

    Sqlite3File file(path);
    file.openAndMap();
    const QList<Sqlite3FileRow> rows = recoverRows(file, root, messageColumns(), messageRow);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows[0].values[1].toString(), QString("guid-3"));
    QCOMPARE(rows[0].values[2].toString(), longText);
    QCOMPARE(rows[0].values[15].toLongLong(), qint64(400000003));
}


// ---------------------------------------------------------------- later cells

void TestCarving::laterCellsOverDeletedRecords_data()
{
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QList<int>>("found"); // deleted messages offered
    QTest::addColumn<int>("cutRecord"); // a deleted record a later cell cut, 0 for none

    // Message 2 is deleted at the top of the cell content; marking 1 read
    // moves its cell there, its payload size, rowid, header length and the
    // alias's NULL over message 2's date; deleting 1 leaves both records in
    // the unallocated area. Message 1's serial types begin right at the end
    // of message 2's body.
    QTest::newRow("moved cell freed into the unallocated area")
            << 1024 << "i1:21 i2:50 d2 r1 d1" << QList<int> {1} << 2;
    QTest::newRow("the same on pages of 4096")
            << 4096 << "i1:21 i2:50 d2 r1 d1" << QList<int> {1} << 2;
    // Message 3 above message 2 makes the space they leave a freeblock: 1's
    // moved cell is taken from its end, over 2's date, and freed into it.
    QTest::newRow("moved cell freed into a freeblock")
            << 1024 << "i1:10 i2:50 i3:5 d2 r1 d1" << QList<int> {1} << 2;
    QTest::newRow("no later cell") << 1024 << "i1:21 i2:50 i3:30 d2" << QList<int> {2} << 0;
}

// A deleted record whose tail a later cell took is not offered with that
// cell's bytes as its last fields; the search goes on where that cell
// begins, so the later record is found.
void TestCarving::laterCellsOverDeletedRecords()
{
    QFETCH(int, pageSize);
    QFETCH(QString, steps);
    QFETCH(QList<int>, found);
    QFETCH(int, cutRecord);
    const QString path = m_dir.filePath(QString("later-%1.db").arg(QTest::currentDataTag()));
    MessageSteps history;
    history.run(path, pageSize, steps);
    Sqlite3File file(path);
    file.openAndMap();

    // As the scans filter: whole on every shown field.
    QList<int> offered;
    for (const Sqlite3FileRow &r : recoverRows(file, history.root, messageColumns(), shownWhole)) {
        const QString guid = r.values[1].toString();
        if (history.live.contains(guid))
            continue;
        QVERIFY2(history.isVersionOf(r), qPrintable(guid));
        offered << guid.right(12).toInt();
    }
    std::sort(offered.begin(), offered.end());
    QCOMPARE(offered, found);

    // Kept whatever their cut: the cut record tells where its own bytes end,
    // and the record that cut it is found after it.
    QMap<int, Sqlite3FileRow> all;
    for (const Sqlite3FileRow &r : recoverRows(file, history.root, messageColumns(), messageRow))
        all.insert(r.values[1].toString().right(12).toInt(), r);
    for (int n : found)
        QVERIFY2(all.contains(n), qPrintable(QString::number(n)));
    if (cutRecord) {
        QVERIFY(all.contains(cutRecord));
        const Sqlite3FileRow &cut = all[cutRecord];
        QVERIFY2(cut.firstCut >= 0 && cut.firstCut <= 15, qPrintable(QString::number(cut.firstCut)));
        QCOMPARE(cut.values[1].toString(), MessageSteps::guidOf(cutRecord));
    }
}

void TestCarving::recordsInsideRecords_data()
{
    // Columns: ROWID, a BLOB NOT NULL, b TEXT NOT NULL. Each row found is
    // given as "<size of a>:<b>:<first cut field>".
    QTest::addColumn<QByteArray>("region");
    QTest::addColumn<QStringList>("found");

    // A cell inside the body of another record: payload size, rowid 1,
    // header length, the alias's NULL, then the serial types.
    auto cell = [](quint64 aType, quint64 bType, const QByteArray &body) {
        const QByteArray types = sqliteVarint(0) + sqliteVarint(aType) + sqliteVarint(bType);
        const QByteArray header = sqliteVarint(quint64(types.size()) + 1) + types;
        const quint64 payload = quint64(header.size()) + (aType - 12) / 2 + (bType - 13) / 2;
        return sqliteVarint(payload) + sqliteVarint(1) + header + body;
    };
    auto outer = [](const QByteArray &a, const QByteArray &b) {
        return SqliteImage::record({0, 12 + 2 * quint64(a.size()), 13 + 2 * quint64(b.size())},
                                   a + b);
    };
    // A cell whose blob and text would be 2^40 bytes each: larger than the
    // file, so no record, and the blob that holds it is whole.
    const QByteArray huge = cell(12 + (quint64(2) << 40), 13 + (quint64(2) << 40), {});
    QTest::newRow("record larger than the file inside")
            << outer("xx" + huge + "yy", "end")
            << QStringList {QString("%1:end:-1").arg(huge.size() + 4)};
    // The same with the first 4 bytes of its payload size under a
    // freeblock's link and size: nothing but the content sizes tells it is
    // no record.
    const QByteArray freedHuge = QByteArray::fromHex("00000040") + huge.mid(4);
    QTest::newRow("record larger than the file inside, its start freed")
            << outer("xx" + freedHuge + "yy", "end")
            << QStringList {QString("%1:end:-1").arg(freedHuge.size() + 4)};
    // An overflowing record (a of 600 bytes, b of 3: payload 608 on pages
    // of 512, K = 39 + (608 - 39) mod 508 = 100 bytes kept in the cell, 95
    // of them a's, then overflow page 3) with a later cell over the end of
    // the part its page keeps: SQLite put it at the end of the space the
    // record left, its last byte over the first of the overflow page
    // number and 3 bytes left as fragments. The record's body ends where
    // it begins and the later record is found.
    const QByteArray types = sqliteVarint(0) + sqliteVarint(12 + 2 * 600) + sqliteVarint(13 + 2 * 3);
    const QByteArray outerHeader = sqliteVarint(quint64(types.size()) + 1) + types;
    const QByteArray later = cell(12 + 2 * 4, 13 + 2 * 3, QByteArray("ABCDin\0", 7));
    QByteArray local = "xx" + QByteArray(95 - 2 - (later.size() - 1), 'L') + later.chopped(1);
    QCOMPARE(local.size(), 95);
    QTest::newRow("later cell over the end of an overflowing record")
            << outerHeader + local + be32(3)
            << QStringList {QString("%1:\"\":1").arg(95 - (later.size() - 1)), "4:in:-1"};
    // The same cell bytes inside the part the page keeps, ending well
    // before it: SQLite never leaves a cell there, so they are the
    // record's own bytes, and the record is read whole.
    QByteArray inside = "xx" + later;
    inside += QByteArray(95 - inside.size(), 'L');
    QTest::newRow("cell bytes inside an overflowing record's kept part")
            << outerHeader + inside + be32(3) << QStringList {"600:OOO:-1"};
    // A later cell over the tail of a record whose own header a third cell
    // cut in turn: its header length names 3 bytes of serial types, 2 are
    // there, then the third cell begins (right at the record's end). The
    // record's b ends where the cut cell begins.
    const QByteArray cutCell = sqliteVarint(30) + sqliteVarint(1) + sqliteVarint(5)
            + sqliteVarint(0) + sqliteVarint(12 + 2 * 4) + sqliteVarint(13 + 2 * 2);
    // Two later cells over a record's tail, one after the other: the second
    // reaches the record's end, the first ends where the second begins
    // (SQLite took the free space from its end, twice).
    const QByteArray second = cell(12 + 2 * 4, 13 + 2 * 2, "EFGHl2");
    const QByteArray first = cell(12 + 2 * 4, 13 + 2 * 2, "ABCDl1");
    QTest::newRow("two later cells over a record's tail")
            << outer(QByteArray(10, 'A'), "bbbb" + first + second)
            << QStringList {"10:bbbb:2", "4:l1:-1", "4:l2:-1"};
    QTest::newRow("later cell with a cut header over a record's tail")
            << outer(QByteArray(10, 'A'), "bbbb" + cutCell) + later
            << QStringList {"10:bbbb:2", "4:in:-1"};
}

// Records found inside the bytes of another: a later cell written over a
// freed record ends it, whether the record is held whole by its page or
// goes on on overflow pages; serial types whose contents the file cannot
// hold are no record.
void TestCarving::recordsInsideRecords()
{
    QFETCH(QByteArray, region);
    QFETCH(QStringList, found);
    const QList<_SqliteCol> cols {{"ROWID", "INTEGER", false, false, true},
                                  {"a", "BLOB", true, false, false},
                                  {"b", "TEXT", true, false, false}};
    SqliteImage img(512, 3);
    img.put(img.pageOffset(2) + 8, region);
    img.put(img.pageOffset(3) + 4, QByteArray(508, 'O')); // a free last overflow page
    Sqlite3File file("");
    file.openBytes(img.bytes);
    const uchar *p = file.mapBegin() + img.pageOffset(2) + 8;
    // Only rows whose a and b are both there, not chance matches inside.
    const Sqlite3RowFilter ab = [](const Sqlite3FileRow *r) {
        return r->values.size() == 3 && !r->values[1].toByteArray().isEmpty();
    };
    QStringList rows;
    for (const Sqlite3FileRow &r : file.carveRecords(cols, 0, 512, p, p + region.size(), ab)) {
        const QString b = r.values[2].toString();
        rows << QString("%1:%2:%3")
                        .arg(r.values[1].toByteArray().size())
                        .arg(b.isEmpty() ? QString("\"\"") : b)
                        .arg(r.firstCut);
    }
    QCOMPARE(rows, found);
}

void TestCarving::recordsAcrossCellsThePageNames_data()
{
    QTest::addColumn<int>("cellAt"); // offset of the interior page's one cell
    QTest::addColumn<QStringList>("ids");
    // The record lies at 16 to 29 of the page, its service "SMS" at 26.
    QTest::newRow("cell over the record's service") << 26 << QStringList {};
    QTest::newRow("cell after the record") << 30 << QStringList {"inner"};
}

// A stale record on a page carved whole is read only up to the start of a
// cell the page names.
void TestCarving::recordsAcrossCellsThePageNames()
{
    QFETCH(int, cellAt);
    QFETCH(QStringList, ids);
    SqliteImage img(1024, 3);
    img.interiorTablePage(3, {}, 2);
    const qint64 p3 = img.pageOffset(3);
    img.put16(p3 + 3, 1);
    img.put16(p3 + 5, cellAt);
    img.put16(p3 + 12, cellAt);
    // The record without its header length: the alias's NULL, the serial
    // types, "inner" and "SMS"; the cell's bytes are left as the record's.
    img.put(p3 + 16, SqliteImage::record({0, 13 + 2 * 5, 0, 19, 0}, "innerSMS").mid(1));
    Sqlite3File file("");
    file.openBytes(img.bytes);
    QStringList found;
    for (const Sqlite3FileRow &r : file.carveFreeSpace(handleColumns(), 0, file.readBtreePage(3),
                                                       handleRow))
        found << r.values.value(1).toString();
    QCOMPARE(found, ids);
}

void TestCarving::recordBeforeAFreedCell_data()
{
    // The record's n: serial type and bytes, its last.
    QTest::addColumn<quint64>("nType");
    QTest::addColumn<QByteArray>("nBytes");
    // The freeblock header over the later cell's start, and whether it
    // covers the cell's header length too.
    QTest::addColumn<QByteArray>("freeblock");
    QTest::addColumn<bool>("overHeaderLength");
    // Link 600 (the page's freeblock), size 260 (its low byte the later
    // cell's header length, 4); the record's last bytes 00 00 and the link
    // fit as a freeblock header at 2 bytes before it.
    QTest::newRow("links to the page's freeblock")
            << quint64(2) << QByteArray(2, '\0') << QByteArray::fromHex("02580104") << true;
    // Link 769 (nothing there), size 14, the later cell's own size (its
    // payload size and rowid 4 bytes, its payload 10); the record's last
    // byte 02 and the header fit as one at 1 byte before it (link 0x0203,
    // size 0x0100).
    QTest::newRow("as large as the cell it took")
            << quint64(1) << QByteArray("\x02") << QByteArray::fromHex("0301000e") << false;
}

// A whole record right before a cell whose start a freeblock's link and
// size took (the freeblock merged into the gap since): the record's last
// bytes and that header fit as a freeblock header too, a byte or two
// earlier, but only the real one ties into the page (its link names the
// page's freeblock, or its size is the cell's). The record is not cut at
// the other.
void TestCarving::recordBeforeAFreedCell()
{
    QFETCH(quint64, nType);
    QFETCH(QByteArray, nBytes);
    QFETCH(QByteArray, freeblock);
    QFETCH(bool, overHeaderLength);
    const QList<_SqliteCol> cols {{"ROWID", "INTEGER", false, false, true},
                                  {"a", "TEXT", true, false, false},
                                  {"n", "INTEGER", true, false, false}};
    SqliteImage img(1024, 2);
    img.leafTablePage(2, {SqliteImage::tableCell(1, {0, 21, 1}, "live\x01")});
    const qint64 p2 = img.pageOffset(2);
    img.put16(p2 + 5, 550);
    img.put16(p2 + 1, 600); // a freeblock at 600: link 0, size 60
    img.put(p2 + 600, QByteArray(4, '\0'));
    img.put16(p2 + 602, 60);
    const QByteArray text = "the record's own text";
    const QByteArray record
            = SqliteImage::record({0, 13 + 2 * quint64(text.size()), nType}, text + nBytes);
    const QByteArray cell = sqliteVarint(quint64(record.size())) + sqliteVarint(7) + record;
    img.put(p2 + 200, cell);
    // Right after it the later cell under the freeblock header, the rest
    // of it as written.
    const QByteArray later = SqliteImage::record({0, 13 + 2 * 5, 1}, "later\x05");
    QCOMPARE(later.size(), 10);
    const qint64 after = p2 + 200 + cell.size();
    img.put(after, freeblock);
    img.put(after + 4, later.mid(overHeaderLength ? 1 : 0));

    Sqlite3File file("");
    file.openBytes(img.bytes);
    QStringList rows;
    // Not chance matches in the page header's bytes.
    const Sqlite3RowFilter both = [](const Sqlite3FileRow *r) {
        return r->values.size() == 3 && !r->values[1].toString().isEmpty();
    };
    for (const Sqlite3FileRow &r : file.carveFreeSpace(cols, 0, file.readBtreePage(2), both))
        rows << QString("%1:%2:%3")
                        .arg(r.values[1].toString())
                        .arg(r.values[2].toInt())
                        .arg(r.firstCut);
    const int n = nBytes.isEmpty() ? 0 : int(qint8(nBytes.back()));
    QCOMPARE(rows, (QStringList {QString("the record's own text:%1:-1").arg(n), "later:5:-1"}));
}

// ---------------------------------------------------------------- overflow

void TestCarving::overflowThroughPagesInUse_data()
{
    QTest::addColumn<QString>("after"); // SQL run after the long message is deleted
    QTest::addColumn<bool>("whole"); // its text is still all in the file

    QTest::newRow("pages still free") << QString() << true;
    // A value whose overflow chain is as long as the message's takes the
    // same pages in the same order, each naming the next as before.
    QTest::newRow("taken by another table's long value")
            << "insert into notes values(printf('%.3200c', 'N'));" << false;
    // A message as long kept in a table of the same columns: its chain
    // takes the same pages in the same order. Read on through them, the
    // deleted message would show the end of the later one's text and its
    // date.
    QTest::newRow("taken by a message of another table")
            << "insert into archive(guid, text, service, date) values("
               "'A1B2C3D4-0000-0000-0000-000000000007', printf('%.3000c', 'N'), 'SMS', 400000007);"
            << false;
    QTest::newRow("taken as pages of another table")
            << "insert into many select printf('%.60c', 'M') from "
               "(with recursive n(i) as (select 1 union all select i+1 from n where i < 60) "
               "select i from n);"
            << false;
}

// A deleted message long enough to go on on overflow pages is read on only
// through pages no b-tree holds now: once another table took them, its
// bytes are not the message's, and the message is not offered.
void TestCarving::overflowThroughPagesInUse()
{
    QFETCH(QString, after);
    QFETCH(bool, whole);
    const QString path = m_dir.filePath(QString("reused-%1.db").arg(QTest::currentDataTag()));
    auto db = createRecoverableDb(path, 1024);
    db->exec(QString(kHandleTableSql) + messageTableSql()
             + QString(messageTableSql()).replace("TABLE message", "TABLE archive")
             + "create table notes(body TEXT); create table many(x TEXT);");
    QString longText;
    for (int i = 0; longText.size() < 3000; ++i)
        longText += QString("L%1 ").arg(i, 4, 10, QChar('0'));
    for (int i = 1; i <= 6; ++i)
        db->run("insert into message(guid, text, service, date) values(?,?,?,?)",
                {MessageSteps::guidOf(i), i == 5 ? longText : QString("short %1").arg(i), "SMS",
                 400000000 + i});
    // A freelist trunk first, so that the overflow pages freed below
    // become its leaves.
    db->exec("create table filler(x); drop table filler;");
    db->exec("delete from message where rowid = 5");
    if (!after.isEmpty())
        db->exec(after);
    const int root = db->scalar("select rootpage from sqlite_master where name='message'").toInt();
    db->close();

    QFile raw(path);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QByteArray bytes = raw.readAll();
    // The fixture holds what the row says: the text's last words are there
    // or were overwritten.
    QCOMPARE(bytes.contains(longText.right(40).toUtf8()), whole);
    QVERIFY(bytes.contains(longText.left(20).toUtf8()));

    Sqlite3File file(path);
    file.openAndMap();
    QList<Sqlite3FileRow> found;
    for (const Sqlite3FileRow &r : recoverRows(file, root, messageColumns(), shownWhole))
        if (r.values[1].toString() == MessageSteps::guidOf(5))
            found << r;
    if (!whole) {
        QCOMPARE(found.size(), 0);
        return;
    }
    QCOMPARE(found.size(), 1);
    QCOMPARE(found[0].values[2].toString(), longText);
    QCOMPARE(found[0].values[15].toLongLong(), qint64(400000005));
}

void TestCarving::overflowOfCellsOnFreedPages_data()
{
    // Pages: 1 sqlite_master naming table t at page 3; 2 the freelist trunk
    // listing page 4 and the chain's pages; 3 t's live leaf; 4 a freed
    // leaf whose cell's payload goes on on pages 5, 6 and 7 in turn.
    QTest::addColumn<QList<int>>("chain"); // the page each chain page names next
    QTest::addColumn<int>("firstOverflow");
    QTest::addColumn<int>("wholePages"); // overflow pages read before the chain ends
    // A page whose bytes another record's chain wrote since: its first
    // byte is in the middle of a character there; 0 for none.
    QTest::addColumn<int>("rewrittenPage");

    QTest::newRow("through free pages") << QList<int> {6, 7, 0} << 5 << 3 << 0;
    QTest::newRow("first page in use") << QList<int> {6, 7, 0} << 3 << 0 << 0;
    QTest::newRow("a later page in use") << QList<int> {3, 7, 0} << 5 << 1 << 0;
    QTest::newRow("last page names another") << QList<int> {6, 7, 5} << 5 << 2 << 0;
    QTest::newRow("page names none too early") << QList<int> {0, 7, 0} << 5 << 0 << 0;
    QTest::newRow("page names one past the file") << QList<int> {6, 99, 0} << 5 << 1 << 0;
    QTest::newRow("page rewritten by another chain") << QList<int> {6, 7, 0} << 5 << 3 << 7;
}

// The cell of a leaf page on the freelist is read as it stands, its
// payload on only through overflow pages that are free and chained as an
// overflow chain is; where that stops, its fields are cut.
void TestCarving::overflowOfCellsOnFreedPages()
{
    QFETCH(QList<int>, chain);
    QFETCH(int, firstOverflow);
    QFETCH(int, wholePages);
    QFETCH(int, rewrittenPage);
    const int pageSize = 512;
    SqliteImage img = tableTWithFourFreePages(pageSize);
    // Text of 1600 bytes and b = 9: payload 1606 with a 5-byte header; the
    // cell keeps K = 39 + (1606 - 39) mod 508 = 82 bytes of it, three pages
    // hold the rest.
    // A two-byte character runs from page 5 onto page 6 (record bytes 589
    // and 590).
    QByteArray text = QByteArray("The text goes on. ").repeated(90).left(1600);
    text.replace(584, 2, "\xc3\xa9");
    const QByteArray record = SqliteImage::record({0, 13 + 2 * 1600, 1}, text + "\x09");
    QCOMPARE(record.size(), 1606);
    const int local = 82;
    const QByteArray cell = sqliteVarint(quint64(record.size())) + sqliteVarint(1)
            + record.left(local) + be32(firstOverflow);
    img.leafTablePage(4, {});
    const qint64 p4 = img.pageOffset(4);
    img.put16(p4 + 3, 1);
    img.put16(p4 + 5, pageSize - int(cell.size()));
    img.put16(p4 + 8, pageSize - int(cell.size()));
    img.put(p4 + pageSize - cell.size(), cell);
    for (int i = 0; i < 3; ++i) {
        img.put32(img.pageOffset(5 + i), chain[i]);
        img.put(img.pageOffset(5 + i) + 4, record.mid(local + 508 * i, 508));
    }
    if (rewrittenPage)
        img.put(img.pageOffset(rewrittenPage) + 4, "\x9f");
    Sqlite3File file("");
    file.openBytes(img.bytes);
    const Sqlite3FilePage leaf = file.readBtreePage(4);
    QCOMPARE(leaf.cells.size(), 1);
    const Sqlite3FileCell c = file.parseCell(leaf, leaf.cells[0]);
    QCOMPARE(c.localSize, local);

    const Sqlite3FileRow row = file.rowData(c, Sqlite3File::Overflow::FreePagesOnly);
    QCOMPARE(row.values.size(), 3);
    if (rewrittenPage) {
        QCOMPARE(row.firstCut, qsizetype(1));
        return;
    }
    const QString shown = row.values[1].toString();
    const int readText = qMin(1600, local - 5 + 508 * wholePages);
    QCOMPARE(shown, QString::fromUtf8(text.left(readText)));
    QCOMPARE(row.firstCut, wholePages == 3 ? qsizetype(-1) : qsizetype(1));
    if (wholePages == 3)
        QCOMPARE(row.values[2].toInt(), 9);
}

// Two cells of a freed leaf read the same free overflow pages: a's chain
// 5, 6, 7 and b's 6, 7 (b's first page was freed, taken by a and freed
// again). Page 6 begins inside a character of b's text, so its bytes are
// not b's: b does not claim it nor page 7, and a keeps them.
void TestCarving::overflowPagesTwoCellsRead()
{
    const int pageSize = 512;
    SqliteImage img = tableTWithFourFreePages(pageSize);
    // a: text of 1600 bytes, payload 1606, 82 bytes kept, 508 on each of
    // pages 5 to 7. b: text of 1070 bytes, payload 1076, 60 bytes kept (the
    // text's first 55, the last the first byte of a two-byte character),
    // 508 on each of pages 6 and 7.
    const QByteArray textA = QByteArray("Text of a goes on. ").repeated(90).left(1600);
    const QByteArray recordA = SqliteImage::record({0, 13 + 2 * 1600, 1}, textA + "\x09");
    QByteArray textB = QByteArray("Text of b. ").repeated(100).left(1070);
    textB[54] = '\xc3';
    const QByteArray recordB = SqliteImage::record({0, 13 + 2 * 1070, 1}, textB + "\x08");
    QCOMPARE(recordB.size(), 1076);
    const QByteArray cellA = sqliteVarint(1606) + sqliteVarint(1) + recordA.left(82) + be32(5);
    const QByteArray cellB = sqliteVarint(1076) + sqliteVarint(2) + recordB.left(60) + be32(6);
    img.leafTablePage(4, {});
    const qint64 p4 = img.pageOffset(4);
    const int atA = pageSize - int(cellA.size());
    const int atB = atA - int(cellB.size());
    img.put16(p4 + 3, 2);
    img.put16(p4 + 5, atB);
    img.put16(p4 + 8, atA);
    img.put16(p4 + 10, atB);
    img.put(p4 + atA, cellA);
    img.put(p4 + atB, cellB);
    for (int i = 0; i < 3; ++i) {
        img.put32(img.pageOffset(5 + i), i < 2 ? 6 + i : 0);
        img.put(img.pageOffset(5 + i) + 4, recordA.mid(82 + 508 * i, 508));
    }
    Sqlite3File file("");
    file.openBytes(img.bytes);
    const Sqlite3FilePage leaf = file.readBtreePage(4);
    QCOMPARE(leaf.cells.size(), 2);
    const Sqlite3FileRow a
            = file.rowData(file.parseCell(leaf, leaf.cells[0]), Sqlite3File::Overflow::FreePagesOnly);
    const Sqlite3FileRow b
            = file.rowData(file.parseCell(leaf, leaf.cells[1]), Sqlite3File::Overflow::FreePagesOnly);
    QCOMPARE(a.overflow.size(), 3);
    QCOMPARE(b.overflow.size(), 2);
    QCOMPARE(a.values.value(1).toString(), QString::fromLatin1(textA));
    QCOMPARE(file.ownFirstCut(a), qsizetype(-1));
    QCOMPARE(file.ownFirstCut(b), qsizetype(1));
}

// A deleted record's overflow pages hold its payload: bytes there that read
// as a record are the payload's (a text typed to look like one), not a
// record of their own. A row carved from a free page of no b-tree reads as
// cut from its first field, unless a decoded record's chain was read
// through the page and the row lies past the bytes it read: on the chain's
// last page, bytes the page held before. The verdict waits for the end of
// the scan, when every chain is known.
void TestCarving::recordsInsideAFreeChainsPayload()
{
    const int pageSize = 512;
    SqliteImage img = tableTWithFourFreePages(pageSize);
    // Text of 991 bytes and b = 9: payload 997 with a 5-byte header. K =
    // 39 + (997 - 39) mod 508 = 489 exceeds 477, so the cell keeps 39
    // bytes, page 5 holds 508 and page 6 the last 450 (bytes 4 to 454).
    const QByteArray fake = SqliteImage::record({0, 13 + 2 * 4, 1}, "fake\x05").mid(2);
    QByteArray text = QByteArray("The text goes on. ").repeated(60).left(991);
    text.replace(300, fake.size(), fake); // on page 5
    const QByteArray record = SqliteImage::record({0, 13 + 2 * 991, 1}, text + "\x09");
    QCOMPARE(record.size(), 997);
    const QByteArray cell = sqliteVarint(997) + sqliteVarint(1) + record.left(39) + be32(5);
    img.leafTablePage(4, {cell});
    img.put32(img.pageOffset(5), 6);
    img.put(img.pageOffset(5) + 4, record.mid(39, 508));
    img.put32(img.pageOffset(6), 0);
    img.put(img.pageOffset(6) + 4, record.mid(39 + 508));
    // What page 6 held before the chain took it, past the payload's end.
    const QByteArray stale = SqliteImage::record({0, 13 + 2 * 5, 1}, "stale\x07").mid(2);
    img.put(img.pageOffset(6) + 470, stale);

    const QList<_SqliteCol> cols {{"ROWID", "INTEGER", false, false, true},
                                  {"a", "TEXT", true, false, false},
                                  {"b", "INTEGER", true, false, false}};
    Sqlite3File file("");
    file.openBytes(img.bytes);
    QList<Sqlite3FileRow> rows = file.carvePage(cols, 0, 5, 0) + file.carvePage(cols, 0, 6, 0);
    QCOMPARE(rows.size(), 2);
    const Sqlite3FileRow &inPayload = rows[0];
    const Sqlite3FileRow &pastPayload = rows[1];
    QCOMPARE(inPayload.values.value(1).toString(), QString("fake"));
    QCOMPARE(pastPayload.values.value(1).toString(), QString("stale"));
    for (const Sqlite3FileRow &r : rows) {
        QVERIFY(file.ownedOnlyAtEnd(r));
        QCOMPARE(r.firstCut, qsizetype(-1));
        QCOMPARE(file.ownFirstCut(r), qsizetype(0)); // no chain known yet
    }
    // A row carved from a b-tree page is judged at once.
    const QList<Sqlite3FileRow> onLeaf
            = file.carveRecords(cols, 0, pageSize, file.mapBegin() + img.pageOffset(3),
                                file.mapBegin() + img.pageOffset(4));
    QVERIFY(!onLeaf.isEmpty());
    QVERIFY(!file.ownedOnlyAtEnd(onLeaf.first()));

    const Sqlite3FilePage leaf = file.readBtreePage(4);
    const Sqlite3FileRow owner = file.rowData(file.parseCell(leaf, leaf.cells.value(0)),
                                              Sqlite3File::Overflow::FreePagesOnly);
    QCOMPARE(owner.values.value(1).toByteArray(), text);
    QCOMPARE(owner.overflow.size(), 2);
    QCOMPARE(file.ownFirstCut(inPayload), qsizetype(0));
    QCOMPARE(file.ownFirstCut(pastPayload), qsizetype(-1));
}

namespace {

// A whole message cell: payload size, rowid, header length, the alias's
// NULL, serial types and body; every field up to is_from_me set, every byte
// below 0x80.
QByteArray messageCellBytes(qint64 rowid, const QByteArray &guid, const QByteArray &text)
{
    QList<quint64> types {0, 13 + 2 * quint64(guid.size()), 13 + 2 * quint64(text.size())};
    QByteArray body = guid + text;
    for (int c = 3; c < kMessageColumns.size(); ++c) {
        const QString name = kMessageColumns[c].name;
        if (name == "service") {
            types << 13 + 2 * 3;
            body += "SMS";
        } else if (name == "handle_id") {
            types << 1;
            body += '\x03';
        } else if (name == "date") {
            types << 4;
            body += "\x16\x20\x31\x42";
        } else if (QString(kMessageColumns[c].decl).contains("DEFAULT")) {
            types << 8;
        } else {
            types << 0;
        }
    }
    return SqliteImage::tableCell(rowid, types, body);
}

} // namespace

void TestCarving::cellsInADeletedMessagesText_data()
{
    QTest::addColumn<int>("pageSize");
    QTest::addColumn<QByteArray>("inText"); // bytes in the deleted message's text
    QTest::addColumn<bool>("above"); // a live message above it: freed into a freeblock

    const QByteArray cell = messageCellBytes(77, "FAKE-GUID", "not a message");
    for (int size : {1024, 4096}) {
        QTest::addRow("whole cell, freeblock, %d", size) << size << cell << true;
        QTest::addRow("whole cell, unallocated area, %d", size) << size << cell << false;
        // The first 4 bytes read as a freeblock's link 0 and size 64, over
        // the payload size, rowid, header length and the alias's NULL.
        QTest::addRow("cell under a freeblock header, %d", size)
                << size << QByteArray::fromHex("00000040") + cell.mid(cell.indexOf('\0') + 1)
                << true;
        QTest::addRow("two cells, %d", size) << size << cell + "--" + cell << true;
    }
}

// A deleted message whose text holds bytes that read as a whole message
// cell: the text is the message's own, so it comes back whole, and the
// bytes inside it are not offered as a message of their own. A later cell
// SQLite put over a freed record reaches to the end of the space it took;
// one that ends inside the record's text is none.
void TestCarving::cellsInADeletedMessagesText()
{
    QFETCH(int, pageSize);
    QFETCH(QByteArray, inText);
    QFETCH(bool, above);
    const QString path = m_dir.filePath(QString("own-text-%1.db").arg(QTest::currentDataTag()));
    const QByteArray text = "It said: " + inText + " -- and that is all.";
    int root = 0;
    {
        auto db = createRecoverableDb(path, pageSize);
        db->exec(messageTableSql());
        auto insert = [&](int n, const QVariant &t) {
            db->run("insert into message(rowid, guid, text, handle_id, service, date, date_read, "
                    "is_read) values(?,?,cast(? as text),?,'SMS',?,0,0)",
                    {n, MessageSteps::guidOf(n), t, 2, qint64(380000000) + 1000 * n});
        };
        insert(1, QByteArray("the first"));
        insert(2, text);
        if (above)
            insert(3, QByteArray("the third"));
        db->run("delete from message where rowid=2");
        root = db->scalar("select rootpage from sqlite_master where name='message'").toInt();
    }
    Sqlite3File file(path);
    file.openAndMap();

    QStringList offered;
    for (const Sqlite3FileRow &r : recoverRows(file, root, messageColumns(), messageRow)) {
        const QString guid = r.values[1].toString();
        if (guid == MessageSteps::guidOf(1) || guid == MessageSteps::guidOf(3))
            continue;
        offered << QString("%1:%2").arg(guid).arg(r.firstCut);
        if (guid == MessageSteps::guidOf(2)) {
            QCOMPARE(r.values[2].toString().toUtf8(), text.left(text.indexOf('\0')));
            QCOMPARE(r.values[15].toLongLong(), qint64(380002000));
        }
    }
    QCOMPARE(offered, QStringList {MessageSteps::guidOf(2) + ":-1"});
}

QTEST_GUILESS_MAIN(TestCarving)
#include "tst_carving.moc"
