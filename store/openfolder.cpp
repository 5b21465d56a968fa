#include "store/datafolder.h"

#include "store/messagebox.h"
#include "store/texts.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>

namespace {

void tellNoProgramOpens(const QString &path, const QString &why)
{
    qWarning().noquote() << QStringLiteral("No program opened %1 (%2).").arg(path, why);
    showWarning(ids("IDS_NO_PROGRAM_OPENS_%1").arg(escapeForBox(QDir::toNativeSeparators(path))));
}

} // namespace

// Apart from the other file utilities: the box needs the widgets, which the
// tools built with those utilities do without.
//
// The desktop's opener (xdg-open) hands the path to the program the desktop
// has for it, and fails with a status of its own when there is none. Its
// start alone says nothing: it is watched until it ends, and an opener that
// ends in failure gets the box then. One that runs on (it waits for the
// program it started) has opened the path.
bool openInExplorer(const QString &folder)
{
    const QString path = QDir(folder).absolutePath();
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        tellNoProgramOpens(path, QStringLiteral("no xdg-open"));
        return false;
    }
    auto *process = new QProcess(QCoreApplication::instance());
    process->setObjectName(QStringLiteral("folderOpener"));
    process->setProgram(opener);
    process->setArguments({path});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::finished, process,
                     [process, path](int code, QProcess::ExitStatus status) {
                         process->deleteLater();
                         // An opener killed as the program ends is no news.
                         if ((status == QProcess::NormalExit && code == 0)
                             || QCoreApplication::closingDown())
                             return;
                         tellNoProgramOpens(path, status == QProcess::NormalExit
                                                    ? QStringLiteral("xdg-open ended with %1")
                                                              .arg(code)
                                                    : QStringLiteral("xdg-open crashed"));
                     });
    process->start();
    if (!process->waitForStarted()) {
        const QString why = process->errorString();
        process->deleteLater();
        tellNoProgramOpens(path, why);
        return false;
    }
    return true;
}
