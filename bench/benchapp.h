#pragma once

// The set-up the benchmarks that start a Qt application share.
#include "store/progressform.h"

#include <QElapsedTimer>
#include <QMessageLogContext>
#include <QString>
#include <QThread>
#include <QtGlobal>

#include <cstdio>

namespace bench {

// Without a screen unless the caller chose a platform. Call before the
// application is made.
inline void offscreenUnlessSet()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// Keeps the figures readable: warnings and errors go to stderr, debug lines
// nowhere.
inline void dropDebugMessages()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
}

// Runs job under form; the milliseconds from its start to the end of its
// thread. The box a job shows when it has ended (answered by the caller's
// ModalAnswerer, which looks for boxes every few milliseconds) is not
// part of the figure.
inline double runJobTimed(ProgressForm &form, QThread &job, bool *ok)
{
    QElapsedTimer clock;
    double ms = 0;
    QObject::connect(
            &job, &QThread::finished, &job, [&] { ms = double(clock.nsecsElapsed()) / 1e6; },
            Qt::DirectConnection);
    clock.start();
    *ok = form.runJob(&job);
    return ms;
}

} // namespace bench
