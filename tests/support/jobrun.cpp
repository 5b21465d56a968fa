#include "tests/support/jobrun.h"

#include "store/progressform.h"
#include "store/swapjournal.h"
#include "store/texts.h"

#include <QElapsedTimer>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QThread>
#include <QtTest>

#include <atomic>

JobOutcome runJobUnderForm(ProgressForm &form, QThread *job, ModalAnswerer &answerer)
{
    JobOutcome out;
    QElapsedTimer timer;
    timer.start();
    out.ok = form.runJob(job);
    out.ms = timer.elapsed();
    QTest::qWait(20); // boxes of late reports, if any
    for (const ModalAnswerer::Seen &s : answerer.seen())
        if (s.className == QLatin1String("QMessageBox"))
            out.boxes << s.text;
    out.stuck = answerer.stuck();
    return out;
}

JobOutcome runJobPressingOk(ProgressForm &form, QThread *job)
{
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer(QStringLiteral("btnOk"));
    return runJobUnderForm(form, job, answerer);
}

std::function<void(int)> cancelAfterItems(ProgressForm &form, int n)
{
    return [&form, n](int done) {
        if (done != n)
            return;
        QMetaObject::invokeMethod(
                &form, [&form] { ModalAnswerer::clickButton(&form, QStringLiteral("btnCancel")); },
                Qt::QueuedConnection);
        QElapsedTimer t;
        t.start();
        while (!form.failed && t.elapsed() < 10000)
            QThread::msleep(2);
    };
}

void pressCancelNow(ProgressForm &form)
{
    // The press goes to the dialog's slot even when the button has been
    // disabled already: a press that races the disabling must be refused
    // by the dialog itself.
    auto press = [&form] { QMetaObject::invokeMethod(&form, "cancel", Qt::DirectConnection); };
    if (QThread::currentThread() == form.thread())
        press();
    else
        QMetaObject::invokeMethod(&form, press, Qt::BlockingQueuedConnection);
}

struct CancelAtKillPoint::State
{
    QByteArray point;
    std::atomic_bool pressed {false};
    // After the point of no return: how the dialog took the press.
    std::atomic_bool refused {false};
    QString seen;
};

namespace {

// Runs fn in the dialog's thread and returns once it has run.
void inDialogThread(ProgressForm &form, const std::function<void()> &fn)
{
    if (QThread::currentThread() == form.thread())
        fn();
    else
        QMetaObject::invokeMethod(&form, fn, Qt::BlockingQueuedConnection);
}

} // namespace

struct CancelAtPiece::State
{
    QByteArray point;
    std::atomic_int seen {0};
    std::atomic_int after {0};
    std::atomic_bool pressed {false};
};

CancelAtPiece::CancelAtPiece(ProgressForm &form, const char *point, int n)
    : m_state(std::make_shared<State>())
{
    m_state->point = point;
    std::shared_ptr<State> state = m_state;
    setKillPointHook([state, n, &form](const char *reached) {
        if (state->point != reached)
            return;
        if (state->pressed) {
            ++state->after;
            return;
        }
        if (++state->seen < n)
            return;
        state->pressed = true;
        pressCancelNow(form);
    });
}

CancelAtPiece::~CancelAtPiece()
{
    setKillPointHook({});
}

bool CancelAtPiece::pressed() const
{
    return m_state->pressed;
}

int CancelAtPiece::after() const
{
    return m_state->after;
}

CancelAtKillPoint::CancelAtKillPoint(ProgressForm &form, const char *point)
    : m_state(std::make_shared<State>())
{
    m_state->point = point;
    std::shared_ptr<State> state = m_state;
    setKillPointHook([state, &form](const char *reached) {
        if (state->point != reached || state->pressed.exchange(true))
            return;
        pressCancelNow(form);
        if (state->point != "commit-begun")
            return;
        // Past the point of no return the press must be refused, and the
        // dialog must show that it is finishing.
        inDialogThread(form, [state, &form] {
            const QPushButton *button = form.findChild<QPushButton *>(QStringLiteral("btnCancel"));
            state->seen = QStringLiteral("cancelPressed=%1 button=\"%2\" enabled=%3")
                                  .arg(form.cancelPressed())
                                  .arg(button ? button->text() : QString())
                                  .arg(button && button->isEnabled());
            state->refused = !form.cancelPressed() && button && !button->isEnabled()
                    && button->text() == ids("IDS_PROGRESS_FINISHING");
        });
    });
}

CancelAtKillPoint::~CancelAtKillPoint()
{
    setKillPointHook({});
    // Every test that cancels after the point of no return checks that the
    // dialog refused the Cancel, not only what the job did.
    if (m_state->pressed && m_state->point == "commit-begun" && !m_state->refused)
        QTest::qFail(qPrintable(QStringLiteral("a Cancel after the commit began was not "
                                               "refused: %1")
                                        .arg(m_state->seen)),
                     __FILE__, __LINE__);
}

bool CancelAtKillPoint::cancelRefused() const
{
    return m_state->refused;
}

bool CancelAtKillPoint::pressed() const
{
    return m_state->pressed;
}
