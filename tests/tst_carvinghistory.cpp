// Recovery held against phone histories that SQLite itself played out
// (tests/support/phonehistory.h): each row of the table is a fixed seed
// whose history holds one way the carving can go wrong (a salvaged message
// with a field of another record, a whole record skipped), checked on the
// file first; every message the scans offer must be a deleted one, field by
// field, and every whole record on a page the scans read must be found. The
// long run over many seeds is bench/bench_carvingmeasure.
#include "tests/support/phonehistory.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/recoverymeasure.h"
#include "tests/support/testenv.h"

#include <QDir>
#include <QtTest>

#include <memory>

namespace {

enum class Shows {
    Control,
    // Controls: a write-ahead log the phone left unfolded; columns added to
    // the tables part-way.
    LogNotFolded,
    ColumnsAdded,
    // A deleted record whose tail the start of a later cell took (the cell
    // of a row moved by its read or delivery mark): its date is not its own.
    CutTail,
    // A whole deleted record on a leaf page right after a record whose tail
    // its own cell's start took.
    WholeAfterCut,
    // A long deleted message whose first overflow page a live b-tree page
    // took over.
    OverflowTaken,
    // A long deleted message whose first overflow page another long
    // message took for its own overflow and freed again: the page is on the
    // freelist, but holds the other message's text.
    OverflowReused,
};

const PhoneHistoryMessage *messageOfRow(const PhoneHistory &h, qint64 rowid)
{
    for (const PhoneHistoryMessage &m : h.messages)
        if (m.rowid == rowid)
            return &m;
    return nullptr;
}

bool spills(const QByteArray &record)
{
    return localPayloadSize(record.size(), 4096) < record.size();
}

} // namespace

Q_DECLARE_METATYPE(Shows)

class TestCarvingHistory : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> env;
    int counter = 0;
    QString newStore()
    {
        return env->makeDir(QString("history%1").arg(++counter));
    }

private slots:
    void initTestCase() { env = std::make_unique<TestEnv>(); }

    // One seed writes one file, byte for byte: the fixed seeds below stand
    // for the same histories on every run. With and without a log.
    void historyOfASeedIsTheSame()
    {
        QSet<bool> logs;
        for (quint32 seed = 1; logs.size() < 2 && seed < 40; ++seed) {
            const PhoneHistory a = writePhoneHistory(newStore(), seed);
            const PhoneHistory b = writePhoneHistory(newStore(), seed);
            if (logs.contains(a.wal))
                continue;
            logs << a.wal;
            QCOMPARE(b.wal, a.wal);
            QCOMPARE(databaseBytes(b.smsDbPath), databaseBytes(a.smsDbPath));
            QCOMPARE(b.messages.size(), a.messages.size());
            for (int i = 0; i < a.messages.size(); ++i) {
                QCOMPARE(b.messages[i].guid, a.messages[i].guid);
                QCOMPARE(b.messages[i].record, a.messages[i].record);
            }
        }
        QCOMPARE(logs.size(), 2);
    }

    // The count tells each kind of fault apart: a salvaged store doctored
    // field by field, and a row no history ever wrote.
    void measureTellsWrongFields()
    {
        const PhoneHistory h = writePhoneHistory(newStore(), 1);
        QStringList notes;
        const RecoveryTally before = measureRecovery(h, &notes);
        QVERIFY2(before.wrong == 0 && before.madeUp == 0, qPrintable(notes.join('\n')));
        QVERIFY(before.right >= 10);

        const QString recycle = h.storeFolder + "/recycle.db";
        {
            RawSqlite db(recycle);
            const QList<QVariantList> rows
                    = db.rows("select rowid from message order by rowid limit 4");
            QCOMPARE(rows.size(), 4);
            db.run("update message set date=date+86400 where rowid=?", {rows[0][0]});
            db.run("update message set text=text||' and more' where rowid=?", {rows[1][0]});
            db.run("update message set chat_identifier='+12025559999', handle='+12025559999' "
                   "where rowid=?",
                   {rows[2][0]});
            db.run("update message set is_from_me=1-is_from_me where rowid=?", {rows[3][0]});
            db.run("insert into message (guid, text, service, date, chat_identifier, handle) "
                   "select '0F0F0F0F-0000-4000-8000-000000000001', 'never written', service, "
                   "date, chat_identifier, handle from message where rowid=?",
                   {rows[0][0]});
        }
        notes.clear();
        const RecoveryTally after = measureRecovery(h, &notes);
        QCOMPARE(after.deleted, before.deleted);
        QCOMPARE(after.whole, before.whole);
        QCOMPARE(after.salvaged, before.salvaged + 1);
        QCOMPARE(after.right, before.right - 4);
        QCOMPARE(after.wrong, 4);
        QCOMPARE(after.wrongDate, 1);
        QCOMPARE(after.wrongText, 1);
        QCOMPARE(after.wrongCorrespondent, 1);
        QCOMPARE(after.wrongDirection, 1);
        QCOMPARE(after.madeUp, 1);
        QCOMPARE(after.historiesWrong, 1);
        QCOMPARE(notes.filter("wrong:").size(), 4);
    }

    // Fixed seeds, each a history that holds its case at the row named
    // (the case is checked on the file itself, apart from the scans).
    void fixedHistories_data()
    {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<Shows>("shows");
        QTest::addColumn<qint64>("row");
        QTest::newRow("control") << 1u << Shows::Control << qint64(0);
        QTest::newRow("control, log not folded") << 10u << Shows::LogNotFolded << qint64(0);
        QTest::newRow("control, columns added") << 8u << Shows::ColumnsAdded << qint64(0);
        QTest::newRow("tail cut by a moved row's cell") << 239u << Shows::CutTail << qint64(65);
        // The other cell begins 9 bytes before the record's end: its
        // header, not only its size and rowid, lies over the date.
        QTest::newRow("tail cut, another cell's header over the date")
                << 335u << Shows::CutTail << qint64(6);
        // The cell over the tail has its own header cut in turn, by the
        // start of a third cell: under a freeblock's link and size over its
        // payload size and rowid; and with its header length under them too.
        QTest::newRow("tail cut by a freed cell whose header a third cell cut")
                << 347u << Shows::Control << qint64(0);
        QTest::newRow("tail cut by a freed cell whose header length a freeblock hides")
                << 951u << Shows::Control << qint64(0);
        QTest::newRow("whole record after a cut one") << 5u << Shows::WholeAfterCut << qint64(128);
        // A whole record right before a cell whose start a freeblock header
        // took, the record's last bytes and that header looking like one
        // two bytes earlier.
        QTest::newRow("whole record before a freed cell's start") << 481u << Shows::Control << qint64(0);
        QTest::newRow("whole record before a freed cell's start, in a freeblock")
                << 191u << Shows::Control << qint64(0);
        QTest::newRow("overflow page taken by a live page")
                << 54u << Shows::OverflowTaken << qint64(281);
        QTest::newRow("overflow page reused and freed again")
                << 604u << Shows::OverflowReused << qint64(141);
        // A long record on a freed leaf whose overflow page an older long
        // message's chain reads too, its text broken where the page begins.
        QTest::newRow("overflow page another chain reads as not its own")
                << 1128u << Shows::Control << qint64(0);
        // The same, but the cell of the message that took the page is gone:
        // no other record's chain is found through the page; the page's
        // bytes begin inside a character of the taker's text.
        QTest::newRow("overflow page reused and freed again, the taker's cell gone")
                << 939u << Shows::OverflowReused << qint64(98);
    }

    void fixedHistories()
    {
        QFETCH(quint32, seed);
        QFETCH(Shows, shows);
        QFETCH(qint64, row);
        const PhoneHistory h = writePhoneHistory(newStore(), seed);
        QVERIFY(h.deletedCount() > 20);
        QVERIFY(h.marks > 100);
        const QByteArray file = databaseBytes(h.smsDbPath);
        const ScannedPages scanned = scannedPages(file, h.messageRootPage);
        const PhoneHistoryMessage *m = messageOfRow(h, row);
        if (row)
            QVERIFY(m && m->deleted);
        const RecordTrace trace = m ? traceRecord(file, m->record, scanned) : RecordTrace();
        // Whole records that are not provably their own: a record whose
        // overflow page another deleted record's chain reads too.
        int sharedPageMissed = 0;
        switch (shows) {
        case Shows::Control:
            break;
        case Shows::LogNotFolded:
            QVERIFY(h.wal && !h.walCheckpointed);
            QVERIFY(QFileInfo(h.smsDbPath + "-wal").size() > 0);
            break;
        case Shows::ColumnsAdded:
            QVERIFY(h.addedColumns >= 2);
            break;
        case Shows::CutTail: {
            // No whole copy where the scans look: the copy there runs, after
            // the text, into the start of the cell of another message,
            // written there after the record was freed (a mark's UPDATE
            // moves a row that grows).
            QVERIFY(!spills(m->record));
            QVERIFY(trace.head);
            QVERIFY(trace.whole != 1);
            const PhoneHistoryMessage *taker = messageOfRow(h, trace.cutByRowid);
            QVERIFY2(taker && taker->rowid != row, qPrintable(QString::number(trace.cutByRowid)));
            QVERIFY(trace.cutAt > m->record.indexOf(m->text.toUtf8()) + m->text.toUtf8().size());
            break;
        }
        case Shows::WholeAfterCut: {
            // On a leaf, right after a deleted record whose tail its own
            // cell's start took.
            QCOMPARE(trace.whole, 1);
            bool afterCut = false;
            for (const PhoneHistoryMessage &o : h.messages) {
                if (!o.deleted || o.rowid == row)
                    continue;
                const RecordTrace before = traceRecord(file, o.record, scanned);
                afterCut = afterCut
                        || (before.cutByRowid == row && before.headAt < trace.wholeAt
                            && before.headAt + before.cutAt + 8 > trace.wholeAt);
            }
            QVERIFY(afterCut);
            break;
        }
        case Shows::OverflowTaken:
            QVERIFY(spills(m->record));
            QVERIFY(trace.firstOverflow > 1);
            QVERIFY2(QList<int>({2, 5, 10, 13}).contains(trace.pageTypeNow),
                     qPrintable(QString::number(trace.pageTypeNow)));
            break;
        case Shows::OverflowReused: {
            QVERIFY(spills(m->record));
            QVERIFY(trace.firstOverflow > 1);
            const qint64 at = qint64(trace.firstOverflow - 1) * 4096;
            QCOMPARE(pageRegion(file, at, scanned), QString("freelist page"));
            const qint64 local = localPayloadSize(m->record.size(), 4096);
            const QByteArray piece = m->record.mid(local, 4092);
            QVERIFY(file.mid(at + 4, piece.size()) != piece);
            // What it holds there is another deleted message's text.
            const QByteArray there = file.mid(at + 4, 64);
            const auto taker = std::find_if(
                    h.messages.begin(), h.messages.end(), [&](const PhoneHistoryMessage &o) {
                        return o.deleted && o.rowid != row && o.record.contains(there);
                    });
            QVERIFY(taker != h.messages.end());
            // Whole where the scans look, that message reads the page as
            // its own too: neither is offered.
            if (traceRecord(file, taker->record, scanned).whole == 1)
                sharedPageMissed = 1;
            break;
        }
        }

        QStringList notes;
        const RecoveryTally t = measureRecovery(h, &notes);
        QVERIFY(t.whole > 10);
        QVERIFY(t.right >= t.whole / 2);
        QVERIFY2(t.wrong == 0 && t.madeUp == 0 && t.live == 0 && t.twice == 0,
                 qPrintable(notes.join('\n')));
        QVERIFY2(t.missedWhole == sharedPageMissed, qPrintable(notes.join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestCarvingHistory)
#include "tst_carvinghistory.moc"
