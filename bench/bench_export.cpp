// Exports a generated phone store of 20,000 messages in 210 conversations
// to each format (TXT and CSV as one file, HTML and PDF as one file per
// conversation) with the whole export job under its progress dialog (the
// PDF files painted side by side, as the program paints them), beside the
// load of the same messages from the phone's database into a data set.
// Targets: the PDF at most 2 KB per message and within 36x of the load
// (half the 72-74x that pictures of every bubble took);
// the text formats within 3x of the load and HTML within 12x. Run from
// the program's folder, so that the placeholder of unreadable pictures
// (bubble/) is found as the program finds it.
//
//   bench_export [messages] [chats] [folder to keep the last round's files in]
//                [formats, e.g. "pdf,html"; all four by default]

#include "bench/benchapp.h"
#include "bench/benchreport.h"
#include "jobs/exportmessagesthread.h"
#include "jobs/messagepainter.h"
#include "store/msgutil.h"
#include "store/ios6messagedb.h"
#include "store/progressform.h"
#include "tests/support/jobrun.h"
#include "tests/support/phonesmsdb.h"
#include "tests/support/testenv.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QPainter>
#include <QPrinter>
#include <QTextLayout>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

qint64 bytesUnder(const QString &path)
{
    if (QFileInfo(path).isFile())
        return QFileInfo(path).size();
    qint64 total = 0;
    QDirIterator it(path, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

// The floor of a PDF export through Qt's writer: one file per conversation
// with the same page set-up as the export, and in it each message's text in
// the bubble font, word-wrapped at the bubble's width and shaped once, one
// under the other on plain pages. It has the costs of Qt's writer that any
// PDF of these texts has (shaping, one operator per glyph, each page's
// compression, each file's font subset) and nothing of the export's own.
void writeBarePdfs(const MsgMessageList &list, const QString &folder)
{
    QHash<const _MsgChat *, QList<const _MsgMessage *>> chats;
    QList<const _MsgChat *> order;
    for (const _MsgMessage *m : list) {
        auto &group = chats[m->chat];
        if (group.isEmpty())
            order.append(m->chat);
        group.append(m);
    }
    const QFont font = bubbleFont();
    int n = 0;
    for (const _MsgChat *chat : order) {
        QPrinter printer(QPrinter::ScreenResolution);
        printer.setPageSize(QPageSize(QPageSize::A4));
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QStringLiteral("%1/%2.pdf").arg(folder).arg(n++));
        printer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Point);
        QPainter painter(&printer);
        painter.setFont(font);
        const QRect page = painter.viewport();
        const qreal width = page.width() - 50;
        qreal y = 0;
        for (const _MsgMessage *m : chats.value(chat)) {
            QTextLayout layout(messageBodyText(*m), font, &printer);
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.setCacheEnabled(true); // shaped once, for its lines and its drawing
            layout.beginLayout();
            qreal height = 0;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width);
                line.setPosition(QPointF(0, height));
                height += line.height();
            }
            layout.endLayout();
            if (y > 0 && y + height > page.height()) {
                printer.newPage();
                y = 0;
            }
            layout.draw(&painter, QPointF(20, y));
            y += height + 10;
        }
    }
}

// One round of the floor in a thread of its own, as the export job runs:
// a new thread starts with no fonts of its own, as the job's does.
double barePdfMs(const MsgMessageList &list, TestEnv &env)
{
    const QString folder = env.makeDir(QStringLiteral("bare-pdf"));
    double ms = 0;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        QElapsedTimer clock;
        clock.start();
        writeBarePdfs(list, folder);
        ms = clock.nsecsElapsed() / 1e6;
    }));
    thread->start();
    thread->wait();
    QDir(folder).removeRecursively();
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    bench::offscreenUnlessSet();
    TestEnv env;
    QApplication app(argc, argv);
    bench::dropDebugMessages();
    GeneratedSmsDbSpec spec;
    spec.messages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    spec.chats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 210;
    const QString store = env.makeDir(QStringLiteral("phone"));
    // Only a named folder; what it holds already stays (a kept format whose
    // name is taken there is not kept).
    const QString keep = argc > 3 && *argv[3] ? QDir(QString::fromLocal8Bit(argv[3])).absolutePath()
                                              : QString();
    const GeneratedSmsDbStats st = generatePhoneSmsDb(store, spec);

    // The load of the same messages, freed inside the clock as well.
    MsgDataSet set;
    const auto loadInto = [&](MsgDataSet &into) {
        IOS6MessageDb db(QDir(store), QStringLiteral("310"), false);
        into.reset();
        db.chats(into);
        db.messages(into, 0);
    };
    loadInto(set); // warms the file cache; this set is the one exported
    const double loadMs = bench::bestMs([&] {
        auto once = std::make_unique<MsgDataSet>();
        loadInto(*once);
    });
    const MsgMessageList list(set.data()->messages.begin(), set.data()->messages.end());
    std::printf("%d messages (%d attachments) in %d conversations; best of %d rounds\n",
                st.messages, st.attachments, st.chats, bench::kRounds);

    struct Format
    {
        const char *name;
        int format;
        const char *output; // a file name, or empty for a folder
        double target;
    };
    const Format formats[] = {{"export.txt", ExportTxt, "out.txt", 3.0},
                              {"export.csv", ExportCsv, "out.csv", 3.0},
                              {"export.html", ExportHtml, "", 12.0},
                              {"export.pdf", ExportPdf, "", 36.0}};
    const QStringList only = argc > 4 ? QString::fromLocal8Bit(argv[4]).split(QLatin1Char(','))
                                      : QStringList();
    int failures = 0;
    for (const Format &f : formats) {
        if (!only.isEmpty() && !only.contains(QString::fromLatin1(f.name).mid(7)))
            continue;
        const bool pdf = f.format == ExportPdf;
        const int rounds = bench::kRounds;
        double best = 1e300;
        qint64 bytes = 0;
        std::vector<double> jobMs, bareMs, ratios;
        // One run of the job as the program runs it (threads: how many PDF
        // files it paints side by side, 0 for its own choice); its time from
        // the start of the job to the end of its thread: the box that
        // reports success afterwards is not counted.
        const auto runJob = [&](int round, int threads, bool keepFiles) {
            const QString folder = env.makeDir(QStringLiteral("%1-%2-%3")
                                                       .arg(f.name)
                                                       .arg(round)
                                                       .arg(threads));
            const QString out = *f.output ? folder + QLatin1Char('/') + f.output : folder;
            ProgressForm form(QStringLiteral("export"));
            ExportMessagesThread job(list, out, f.format, &form);
            job.pdfThreads = threads;
            QElapsedTimer clock;
            double ms = 0;
            QObject::connect(
                    &job, &QThread::finished, &job, [&] { ms = clock.nsecsElapsed() / 1e6; },
                    Qt::DirectConnection);
            clock.start();
            if (!runJobPressingOk(form, &job).ok) {
                std::fprintf(stderr, "%s failed\n", f.name);
                ++failures;
            }
            bytes = bytesUnder(out);
            if (keepFiles && QDir().mkpath(keep))
                QDir().rename(folder, keep + QLatin1Char('/') + QLatin1String(f.name));
            QDir(folder).removeRecursively();
            return ms;
        };
        for (int round = 0; round < rounds; ++round) {
            const double ms = runJob(round, 0, !keep.isEmpty() && round == rounds - 1);
            best = std::min(best, ms);
            if (!pdf)
                continue;
            // The export on one thread beside its floor, which goes first
            // in turn.
            if (round % 2 == 1)
                bareMs.push_back(barePdfMs(list, env));
            jobMs.push_back(runJob(round, 1, false));
            if (round % 2 == 0)
                bareMs.push_back(barePdfMs(list, env));
            ratios.push_back(jobMs.back() / std::max(bareMs.back(), 1e-3));
        }
        std::printf("  %s: %.1f MB, %.2f KB per message\n", f.name, bytes / 1048576.0,
                    bytes / 1024.0 / double(std::max<qsizetype>(list.size(), 1)));
        bench::report(f.name, best, loadMs, "ms", bench::Want::AtMost, f.target);
        if (!pdf)
            continue;
        // Beside Qt's own writing of the same texts on one thread, round by
        // round and thread for thread (the export painting one file at a
        // time): what the export's pages add to it (headers, labels,
        // bubbles, pictures), as a median of paired rounds, shown without a
        // target.
        std::printf("  export.pdf rounds on one thread (export / floor):");
        for (size_t i = 0; i < ratios.size(); ++i)
            std::printf(" %.0f/%.0f", jobMs[i], bareMs[i]);
        std::printf(" ms\n");
        bench::report("export.pdf.vs_floor", bench::median(jobMs), bench::median(bareMs), "ms",
                      bench::Want::None, 0, bench::median(ratios));
        const double perMessage = bytes / 1024.0 / double(std::max<qsizetype>(list.size(), 1));
        bench::report("export.pdf.size", perMessage, 0, "KB/msg", bench::Want::AtMost, 2.0,
                      perMessage);
    }
    return failures ? 1 : 0;
}
