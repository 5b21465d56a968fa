#include "store/datafolder.h"

#include "store/messagebox.h"
#include "store/texts.h"

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QUrl>

// Apart from the other file utilities: the box needs the widgets, which the
// tools built with those utilities do without.
bool openInExplorer(const QString &folder)
{
    const QString path = QDir(folder).absolutePath();
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        return true;
    qWarning().noquote() << QStringLiteral("No program opened %1.").arg(path);
    showWarning(ids("IDS_NO_PROGRAM_OPENS_%1").arg(escapeForBox(QDir::toNativeSeparators(path))));
    return false;
}
