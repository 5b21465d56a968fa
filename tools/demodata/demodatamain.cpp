// Fills a data folder with generated messages, so that the window can be
// seen full without a phone:  pel_demodata [messages] [chats]
// The data folder is the program's own (below XDG_DATA_HOME).
#include "store/datafolder.h"
#include "tests/support/demodata.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

const char kUsage[] = "Usage: pel_demodata [messages] [chats]\n"
                      "Writes that many generated messages (at least 10; 20000 when not\n"
                      "given) in that many conversations (at least 1; 120 when not given)\n"
                      "into the program's own data folder below XDG_DATA_HOME.\n";

// A count as given on the command line: decimal digits only.
bool readCount(const QString &arg, int *count)
{
    if (arg.isEmpty())
        return false;
    for (const QChar c : arg)
        if (c < u'0' || c > u'9')
            return false;
    bool ok = false;
    *count = arg.toInt(&ok);
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    // Whatever is not understood stops the program before the data folder
    // is as much as made: it is the user's own.
    if (args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    int counts[2] = {0, 0};
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (i >= 2 || !readCount(args.at(i), &counts[i])) {
            std::fprintf(stderr, "pel_demodata: not understood: %s\n%s",
                         qPrintable(args.at(i)), kUsage);
            return 2;
        }
    }
    DemoDataSpec spec;
    if (args.size() > 0)
        spec.messages = qMax(10, counts[0]);
    if (args.size() > 1)
        spec.chats = qMax(1, counts[1]);
    const QString folder = dataFolder().absolutePath();
    const int n = fillDemoDataFolder(folder, spec);
    std::printf("%d messages written below %s\n", n, qPrintable(folder));
    return 0;
}
