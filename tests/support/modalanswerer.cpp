/*
 * A repeating timer drives the answering: on each tick the active modal widget is looked at. It
 * gets the first queued answer if that answer's target matches it; failing that, a message box
 * gets the default button; otherwise a stuck clock is started or checked, and a widget that waits
 * too long is ended with done(0) or close(). Every answer is recorded as a Seen entry before it
 * runs, while the widget is still open. Buttons are found by object name, then by a message box's
 * standard button, then by visible text. waitAnswered spins the event loop so that ticks can run
 * while a test waits.
 */
#include "tests/support/modalanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QMessageBox>
#include <QTest>
#include <QTextDocument>

ModalAnswerer::ModalAnswerer(int intervalMs, QObject *parent)
    : QObject(parent)
{
    // The timer starts here, so answering begins as soon as the object exists. Modal loops run by
    // exec() still deliver timer events, so ticks fire inside them.
    m_timer.setInterval(intervalMs);
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::tick);
    m_timer.start();
}

ModalAnswerer::~ModalAnswerer() = default;

ModalAnswerer &ModalAnswerer::press(const QString &target, const QString &button)
{
    m_queue.append({target, button, {}, button});
    return *this;
}

ModalAnswerer &ModalAnswerer::act(const QString &target, std::function<void(QWidget *)> action,
                                  const QString &label)
{
    m_queue.append({target, {}, std::move(action), label});
    return *this;
}

QWidget *ModalAnswerer::activeModal()
{
    QWidget *w = QApplication::activeModalWidget();
    // A widget Qt still reports as active modal but that is hidden counts as none, so a dialog
    // being torn down is never answered.
    return w && w->isVisible() ? w : nullptr;
}

bool ModalAnswerer::matches(QWidget *w, const QString &target)
{
    // An empty target matches any modal widget. inherits() takes a class name, so "QMessageBox"
    // also matches its subclasses.
    return target.isEmpty() || w->objectName() == target
            || w->inherits(target.toLatin1().constData());
}

bool ModalAnswerer::clickButton(QWidget *w, const QString &button)
{
    QAbstractButton *b = w->findChild<QAbstractButton *>(button);
    if (!b) {
        if (auto *box = qobject_cast<QMessageBox *>(w)) {
            // A message box's standard buttons carry no such object names, so the usual names are
            // mapped to them here. The list is built once.
            static const QList<std::pair<QString, QMessageBox::StandardButton>> standard = {
                    {QStringLiteral("btnOk"), QMessageBox::Ok},
                    {QStringLiteral("btnYes"), QMessageBox::Yes},
                    {QStringLiteral("btnNo"), QMessageBox::No},
                    {QStringLiteral("btnCancel"), QMessageBox::Cancel},
            };
            for (const auto &[name, sb] : standard) {
                if (name == button)
                    b = box->button(sb);
            }
        }
    }
    if (!b) {
        const auto buttons = w->findChildren<QAbstractButton *>();
        for (QAbstractButton *candidate : buttons) {
            // Ampersands are stripped before comparing, so "&Yes" matches "Yes". The first match
            // in child order wins.
            if (candidate->text().remove(QLatin1Char('&')) == button) {
                b = candidate;
                break;
            }
        }
    }
    // A disabled button counts as unusable. tick warns about it only for queued answers, not for
    // the default answer.
    if (!b || !b->isEnabled())
        return false;
    b->click();
    return true;
}

QWidget *ModalAnswerer::keyTarget(QWidget *w)
{
    const auto focusInside = [w] {
        QWidget *focus = QApplication::focusWidget();
        return focus && (focus == w || w->isAncestorOf(focus)) ? focus : nullptr;
    };
    // Waits up to 5 s for the focus to move into w, since the window may not be active yet on the
    // first tick.
    if (!focusInside())
        QTest::qWaitFor([&] { return focusInside() != nullptr; }, 5000);
    if (QWidget *focus = focusInside())
        return focus;
    if (QWidget *own = w->focusWidget())
        return own;
    return w;
}

void ModalAnswerer::record(QWidget *w, const QString &answer)
{
    Seen s;
    s.className = QString::fromLatin1(w->metaObject()->className());
    s.objectName = w->objectName();
    s.title = w->windowTitle();
    s.text = s.title;
    if (auto *box = qobject_cast<QMessageBox *>(w)) {
        s.text = box->text();
        s.icon = box->icon();
        // Read as Qt reads it: as markup when the box says so or, left to
        // Qt, when the text looks like markup.
        const bool rich = box->textFormat() == Qt::RichText
                || (box->textFormat() == Qt::AutoText && Qt::mightBeRichText(box->text()));
        if (rich) {
            QTextDocument doc;
            doc.setHtml(box->text());
            s.shown = doc.toPlainText();
        } else {
            s.shown = box->text();
        }
    }
    s.answer = answer;
    m_seen.append(s);
}

void ModalAnswerer::tick()
{
    // An answer may run a nested event loop (a box opened by a click): the
    // timer fires inside it, and that inner tick must not re-enter.
    if (m_inTick)
        return;
    // With no modal widget the stuck clock is dropped, so the next widget is timed from scratch.
    QWidget *w = activeModal();
    if (!w) {
        m_waitingOn.clear();
        return;
    }
    m_inTick = true;
    // Clears m_inTick on every return path, including the early ones below.
    struct Reset
    {
        bool &flag;
        ~Reset() { flag = false; }
    } reset {m_inTick};

    if (!m_queue.isEmpty() && matches(w, m_queue.first().target)) {
        const Answer a = m_queue.takeFirst();
        record(w, a.label);
        m_waitingOn.clear();
        // The answer may open another modal widget and run its loop, so
        // nothing of this tick is touched afterwards.
        m_inTick = false;
        if (a.action)
            a.action(w);
        else if (!clickButton(w, a.button))
            qWarning("ModalAnswerer: no usable button %s on %s", qPrintable(a.button),
                     w->metaObject()->className());
        return;
    }
    // The default answer applies only to message boxes, and only when the queue's first answer is
    // not for this widget. A queued answer for a later widget therefore does not hold it back.
    if (!m_defaultBox.isEmpty() && qobject_cast<QMessageBox *>(w)) {
        record(w, m_defaultBox);
        m_waitingOn.clear();
        m_inTick = false;
        clickButton(w, m_defaultBox);
        return;
    }

    // The first sighting of a widget only starts its clock. m_waitingOn is a QPointer, so a
    // deleted widget reads as null and a new one at the same address still restarts the clock.
    if (m_waitingOn != w) {
        m_waitingOn = w;
        m_waitingSince.start();
        return;
    }
    // The widget is told apart by class name. It falls back to 180000 ms against 20000 ms for
    // others until setStuckTimeout sets both, and a value of zero or below never ends the widget.
    const int stuckMs = w->inherits("ProgressForm") ? m_progressStuckMs : m_stuckMs;
    if (stuckMs > 0 && m_waitingSince.elapsed() > stuckMs) {
        QString text = w->windowTitle();
        if (auto *box = qobject_cast<QMessageBox *>(w))
            text = box->text();
        m_stuck.append(QString::fromLatin1(w->metaObject()->className()) + QStringLiteral(": ")
                       + text);
        qWarning("ModalAnswerer: nobody answered %s", qPrintable(m_stuck.last()));
        m_waitingOn.clear();
        m_inTick = false;
        // The flag was cleared first because ending the widget returns from its exec(), and the
        // code after that may open another modal widget.
        if (auto *dlg = qobject_cast<QDialog *>(w))
            dlg->done(0);
        else
            w->close();
    }
}

bool ModalAnswerer::waitAnswered(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // count is compared with all answers since construction, not with new ones. WaitForMoreEvents
    // blocks, but this object's timer wakes the loop each interval, so the deadline is rechecked.
    while (m_seen.size() < count && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return m_seen.size() >= count;
}
