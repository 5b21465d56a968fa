// Termination signals turned into an orderly end of the event loop.
#include "ui/quitsignals.h"

#include "store/progressform.h"
#include "store/quitrequest.h"

#include <QApplication>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Lives in the GUI thread for the rest of the process.
class QuitOnRequest : public QObject
{
public:
    static QuitOnRequest *instance()
    {
        static QPointer<QuitOnRequest> object;
        if (!object)
            object = new QuitOnRequest;
        return object;
    }

    void quit()
    {
        // From here on nothing new starts, and open boxes and dialogs close.
        requestQuit();
        m_retry.start();
        quitWhenNoJobRuns();
    }

    void forget() { m_retry.stop(); }

private:
    QuitOnRequest()
        : QObject(qApp)
    {
        // A quit asked for before the main loop runs is forgotten when it
        // starts; a job still running gets time to end. Both are tried again.
        m_retry.setInterval(100);
        connect(&m_retry, &QTimer::timeout, this, &QuitOnRequest::quitWhenNoJobRuns);
    }

    void quitWhenNoJobRuns()
    {
        bool jobRuns = false;
        for (QWidget *top : QApplication::topLevelWidgets()) {
            auto *form = qobject_cast<ProgressForm *>(top);
            if (!form || !form->isVisible() || form->hasEnded())
                continue;
            jobRuns = true;
            // As the user's Cancel, where the user could press it: a job
            // past its point of no return, or one that offers no Cancel,
            // finishes.
            auto *button = form->findChild<QPushButton *>(QStringLiteral("btnCancel"));
            if (button && button->isEnabled())
                QMetaObject::invokeMethod(form, "cancel", Qt::DirectConnection);
        }
        // Every loop ends, the main loop and those of open message boxes
        // and dialogs (which end as if closed); quit() would do nothing
        // before the main loop runs, and a window's refusal to close would
        // stop it.
        if (!jobRuns)
            QCoreApplication::exit(0);
    }

    QTimer m_retry;
};

#ifdef Q_OS_UNIX

int g_pipe[2] = {-1, -1};

extern "C" void onQuitSignal(int)
{
    // Only async-signal-safe calls here.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(g_pipe[1], &byte, 1); // a full pipe has a request already
    errno = saved;
}

#endif

} // namespace

void quitAsOnSignal()
{
    QuitOnRequest::instance()->quit();
}

void forgetQuitForTesting()
{
    QuitOnRequest::instance()->forget();
    forgetQuitRequestForTesting();
}

bool installQuitSignalHandlers()
{
#ifdef Q_OS_UNIX
    if (g_pipe[0] >= 0)
        return true;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QuitOnRequest::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char bytes[64];
        while (::read(g_pipe[0], bytes, sizeof bytes) > 0) { }
        quitAsOnSignal();
    });
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        ok = ::sigaction(signal, &action, nullptr) == 0 && ok;
    return ok;
#else
    return true;
#endif
}
