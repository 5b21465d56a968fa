/*
 * Strings together the start-up steps: process-wide settings decided before the application object
 * exists, then checks and one-time conversions run around the main window before its event loop.
 * The sandbox decision changes the environment only when it returns text, so whatever is logged
 * matches what changed. A successful conversion queues the window's close, so the loop ends on its
 * first pass.
 */
#include "ui/startup.h"

#include "iphone/applelibrary.h"
#include "jobs/updatelocaldbthread.h"
#include "store/errorreport.h"
#include "store/messagebox.h"
#include "store/progressform.h"
#include "store/texts.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QMetaObject>

#include <unistd.h>

QString webSandboxDecision(bool runningAsRoot)
{
    if (!runningAsRoot || qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        return QString();
    // A variable already set, whatever its value, is left alone and yields an empty text.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    return QStringLiteral("Running as root: the web engine's sandbox is switched off "
                          "(it does not run as root).");
}

QString webSandboxDecisionForThisProcess()
{
    return webSandboxDecision(::geteuid() == 0);
}

bool checkDatabaseLibrary(int version)
{
    if (version == 5)
        return true;
    showError(QStringLiteral("invalid libsqlite_qt."));
    return false;
}

QString appleLibraryWarningText()
{
    const QUrl help = serviceUrl(
            QStringLiteral("/tutorial/how-to-connect-ios-device-to-quillmarsh-successfully.html"));
    // Without a web site there is nothing to click: the sentence is left out.
    if (help.isEmpty())
        return ids("IDS_NONE_INSTALL_ITUNES_NO_HELP");
    return ids("IDS_NONE_INSTALL_ITUNES")
            .arg(QStringLiteral("<a href=\"%1\">HERE</a>")
                         .arg(escapeForBox(help.toString(QUrl::FullyEncoded))));
}

bool hasOldLocalDatabase()
{
    return !UpdateLocalDbThread::oldDatabaseFolders().isEmpty();
}

bool convertOldLocalDatabases()
{
    ProgressForm form {QString()};
    form.setCancelEnabled(false);
    UpdateLocalDbThread job(&form);
    return form.runJob(&job);
}

int runMainWindow()
{
    QString appleError;
    // The error text goes unused; whether loading worked is asked again after the window is shown.
    mobiledevice_load_frameworks(appleError);

    MainWindow window;
    window.show();

    if (!mobiledevice_frameworks_loaded())
        showWarning(appleLibraryWarningText());

    // Conversion runs only when an old database exists.
    if (hasOldLocalDatabase() && convertOldLocalDatabases()) {
        // The job's success box has asked the user to start the program
        // again: the loop ends as soon as it runs.
        QMetaObject::invokeMethod(&window, "close", Qt::QueuedConnection);
    }
    return QApplication::exec();
}
