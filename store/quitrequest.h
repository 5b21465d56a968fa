#pragma once

#include <QObject>

class QDialog;

// The program's end, once asked for (a termination signal, ui/quitsignals.h):
// from then on nothing new starts. ProgressForm::runJob starts no job, the
// message boxes and runDialog show nothing and answer as Cancel at once, so
// that a chain of steps (a box, then a job; a job, then the next) ends at its
// next step. What is open when the request comes ends as by the user's
// Cancel: an open box or dialog closes, a job's Cancel is pressed (a job past
// its point of no return finishes, and its chain ends there).
//
// The request is raised once and never withdrawn.

// Whether the program's end was asked for. Any thread.
bool quitRequested();

// GUI thread: raises the request and closes every box and dialog open
// through the helpers below. Raising it again does nothing more.
void requestQuit();

// The open boxes and dialogs listen here for the request.
class QuitRequest : public QObject
{
    Q_OBJECT
public:
    static QuitRequest *instance();

signals:
    // Emitted once, in the GUI thread, when the request is raised.
    void raised();
};

// GUI thread: runs the dialog modally, as exec() does, unless the program is
// ending: then it returns QDialog::Rejected without showing it. A request
// that comes while it is open ends it with QDialog::Rejected.
int runDialog(QDialog &dialog);

// Tests only: the request forgotten, as in a program that never had one.
void forgetQuitRequestForTesting();
