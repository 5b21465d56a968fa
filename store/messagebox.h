#pragma once

#include <QMessageBox>
#include <QString>

#include <stdexcept>

// The modal, frameless, draggable boxes through which the program talks to
// the user. A box's text is always HTML ("<br/>", links, entities): whatever
// goes into it from outside the program's own texts (a device, file or folder
// name, a number, a message, an error text) goes through escapeForBox, so
// that it shows as typed. GUI thread only; worker threads reach the user
// through their progress dialog.
//
// The buttons carry the object names "btnYes", "btnNo", "btnOk" and
// "btnCancel".

// The text as a box shows it, character for character: HTML-escaped, its
// line ends as line breaks.
QString escapeForBox(const QString &text);

// An error whose text is written for a box (line breaks as "<br/>",
// entities); the text of any other exception is plain text.
class BoxTextError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The exception's text (UTF-8) as a box shows it: a BoxTextError's as it
// stands; a database failure (Sqlite3Exception) as the sentence of
// databaseFailureText, its full text (statement, SQLite's words) going to
// the log; any other's through escapeForBox. Every box that reports a
// caught exception takes its text from here.
QString boxTextOf(const std::exception &e);

// One sentence, for a box, on what failed with the database file (empty:
// not known) and why, by SQLite's result code: the disk is full, another
// program is using the database, the file is no database or is damaged, the
// folder (or file) is read-only, ... Neither statement nor class name.
// A trigger's refusal (SQLITE_CONSTRAINT_TRIGGER) is the database's own
// word to the user: reason, its message, is shown with it.
QString databaseFailureText(int code, const QString &file, const QString &reason = QString());

// Shows a box with the standard buttons of the mask (Yes, No, Ok, Cancel; any
// other bit is ignored) and returns the QMessageBox::StandardButton that
// closed it. An empty mask leaves the button to Qt (its default Ok).
int showMessageBox(QMessageBox::Icon icon, const QString &text, int buttons);

// The error box around the message, then the error report of the message.
// The box ends with the sentence naming the support address when the build
// has one (supportAddress).
void showError(const QString &message);
// An error box with the text as it stands, then its error report.
void showCritical(const QString &text);
void showInfo(const QString &text);
void showWarning(const QString &text);
// True only when the user answered Yes.
bool askQuestion(const QString &text);
// A question whose Yes deletes something: No is its default button, so that
// Return alone never deletes. True only when the user answered Yes.
bool askToDelete(const QString &text);
