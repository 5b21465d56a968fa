// What recovery makes of phone histories played out by SQLite itself
// (tests/support/phonehistory.h): for each seed a history is written, the
// scans run over it and every salvaged message is held against the truth.
// Reported: deleted messages, those whose text and whole record are still
// in the file, salvaged right, salvaged with a wrong field (field by field)
// and made up. Targets: no salvaged row with a wrong field, none made up.
//
//   bench_carvingmeasure [histories [first seed]]   (default 1200 from seed 1)

#include "bench/benchapp.h"
#include "bench/benchreport.h"
#include "tests/support/phonehistory.h"
#include "tests/support/recoverymeasure.h"
#include "tests/support/testenv.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char **argv)
{
    bench::offscreenUnlessSet();
    QApplication app(argc, argv);
    bench::dropDebugMessages();
    TestEnv env;
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 1200;
    const quint32 first = argc > 2 ? QByteArray(argv[2]).toUInt() : 1;
    const bool verbose = qEnvironmentVariableIsSet("PEL_MEASURE_NOTES");

    // The histories are written and scanned in memory where the system
    // has a folder for it: the figures are counts, the run time is the
    // disk's.
    const QString base = QFileInfo("/dev/shm").isWritable() ? QStringLiteral("/dev/shm")
                                                             : env.home();
    RecoveryTally all;
    // The same by kind of history.
    QMap<QString, RecoveryTally> byKind;
    double writeMs = 0, measureMs = 0;
    for (int i = 0; i < count; ++i) {
        QTemporaryDir dir(base + "/pel-history-XXXXXX");
        PhoneHistory history;
        writeMs += bench::timeMs([&] { history = writePhoneHistory(dir.path(), first + i); });
        QStringList notes;
        RecoveryTally one;
        measureMs += bench::timeMs([&] { one = measureRecovery(history, verbose ? &notes : nullptr); });
        all += one;
        byKind[history.wal ? (history.walCheckpointed ? "log folded" : "log left") : "no log"] += one;
        if (history.addedColumns)
            byKind["columns added"] += one;
        if (history.earlyTable)
            byKind["38-column table"] += one;
        for (const QString &n : std::as_const(notes))
            std::printf("  %s\n", qPrintable(n));
    }
    std::printf("%s\n", qPrintable(all.summary()));
    for (auto it = byKind.cbegin(); it != byKind.cend(); ++it)
        std::printf("  %-16s histories %4d: deleted %6d, whole %6d, salvaged right %6d, wrong "
                    "%4d, made up %d, whole missed %4d\n",
                    qPrintable(it.key()), it->histories, it->deleted, it->whole, it->right,
                    it->wrong, it->madeUp, it->missedWhole);
    std::printf("seeds %u to %u; writing the histories %.0f ms, scanning and counting %.0f ms\n",
                first, first + quint32(count) - 1, writeMs, measureMs);
    bench::report("carvingmeasure.wrong_rows", all.wrong, all.salvaged, "rows",
                  bench::Want::AtMost, 0, all.wrong);
    bench::report("carvingmeasure.made_up", all.madeUp, all.salvaged, "rows",
                  bench::Want::AtMost, 0, all.madeUp);
    bench::report("carvingmeasure.salvaged_right", all.right, all.whole, "rows");
    bench::report("carvingmeasure.missed_whole", all.missedWhole, all.whole, "rows");
    bench::report("carvingmeasure.long_right", all.longRight, all.longDeleted, "rows");
    return 0;
}
