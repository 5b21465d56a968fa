#include "store/messagebox.h"

#include "store/datafolder.h"
#include "store/errorreport.h"
#include "store/quitrequest.h"
#include "store/sqlite3db.h"
#include "store/stylesheet.h"
#include "store/texts.h"
#include "store/winmovable.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocumentFragment>

#include <sqlite3.h>

namespace {

// Writes what the box tells the user to the log, as the user reads it and
// on one line: the log then holds every error the user saw.
void logBox(QMessageBox::Icon icon, const QString &text)
{
    QString plain = QTextDocumentFragment::fromHtml(text).toPlainText();
    plain.replace(QChar::LineSeparator, QLatin1Char(' '));
    plain.replace(QChar::ParagraphSeparator, QLatin1Char(' '));
    plain.replace(QChar::Nbsp, QLatin1Char(' '));
    plain = plain.simplified();
    switch (icon) {
    case QMessageBox::Critical:
        qCritical("Error box: %s", qUtf8Printable(plain));
        break;
    case QMessageBox::Warning:
        qWarning("Warning box: %s", qUtf8Printable(plain));
        break;
    case QMessageBox::Question:
        qInfo("Question box: %s", qUtf8Printable(plain));
        break;
    default:
        qInfo("Information box: %s", qUtf8Printable(plain));
        break;
    }
}

// The answer of a box closed without the user: Cancel where the box offers
// it, else No, else its only answer (Ok).
int closedAnswer(int buttons)
{
    if (buttons & QMessageBox::Cancel)
        return QMessageBox::Cancel;
    if (buttons & QMessageBox::No)
        return QMessageBox::No;
    return QMessageBox::Ok;
}

} // namespace

QString escapeForBox(const QString &text)
{
    // Quotes need no escape outside a tag: a text without "&", "<", ">" or a
    // line end stays as it is.
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    escaped.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    escaped.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    escaped.replace(QLatin1String("\r\n"), QLatin1String("<br/>"));
    escaped.replace(QLatin1Char('\n'), QLatin1String("<br/>"));
    return escaped;
}

QString databaseFailureText(int code, const QString &file, const QString &reason)
{
    const QString shownFile = escapeForBox(QDir::toNativeSeparators(file));
    const QString subject
            = file.isEmpty() ? ids("IDS_THE_DATABASE") : ids("IDS_THE_DATABASE_%1").arg(shownFile);
    if (code == SQLITE_CONSTRAINT_TRIGGER && !reason.isEmpty())
        return ids("IDS_DB_REFUSED_%1_%2").arg(subject, escapeForBox(reason));
    if ((code & 0xff) == SQLITE_ERROR) {
        // A file of another layout: name what it lacks.
        static const QRegularExpression lacks(
                QStringLiteral("^no such (table|column): (?:main\\.)?(\\S+)$"));
        const QRegularExpressionMatch m = lacks.match(reason);
        if (m.hasMatch())
            return ids(m.captured(1) == QLatin1String("table") ? "IDS_DB_LACKS_TABLE_%1_%2"
                                                               : "IDS_DB_LACKS_COLUMN_%1_%2")
                    .arg(subject, escapeForBox(m.captured(2)));
    }
    // The file was removed or replaced under an open connection (or its
    // store would have to make it anew): not a matter of write access.
    if (code == SQLITE_READONLY_DBMOVED)
        return ids("IDS_DB_FILE_GONE_%1").arg(subject);
    if (code == kSqliteCantOpenNotAFile)
        return ids("IDS_DB_NOT_A_FILE_%1_%2")
                .arg(subject,
                     escapeForBox(QDir::toNativeSeparators(reason.isEmpty() ? file : reason)));
    switch (code & 0xff) {
    case SQLITE_FULL:
        return ids("IDS_DB_DISK_FULL_%1").arg(subject);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ids("IDS_DB_IN_USE_%1").arg(subject);
    case SQLITE_NOTADB:
        return ids("IDS_DB_NOT_A_DATABASE_%1").arg(subject);
    case SQLITE_CORRUPT:
        return ids("IDS_DB_DAMAGED_%1").arg(subject);
    case SQLITE_NOMEM:
        return ids("IDS_DB_NO_MEMORY_%1").arg(subject);
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ids("IDS_DB_NO_PERMISSION_%1").arg(subject);
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: {
        // A write refused for want of write access, or a journal that
        // could not be made beside the file: name where.
        const QString place = readOnlyPlaceOf(file);
        if (!place.isEmpty()) {
            const QString shownPlace = escapeForBox(QDir::toNativeSeparators(place));
            return QFileInfo(place).isDir()
                    ? ids("IDS_DB_FOLDER_READ_ONLY_%1_%2").arg(subject, shownPlace)
                    : ids("IDS_DB_FILE_READ_ONLY_%1").arg(subject);
        }
        if ((code & 0xff) == SQLITE_READONLY)
            return ids("IDS_DB_FILE_READ_ONLY_%1").arg(subject);
        if ((code & 0xff) == SQLITE_CANTOPEN)
            return ids("IDS_DB_CANNOT_OPEN_%1").arg(subject);
        return ids("IDS_DB_DISK_ERROR_%1").arg(subject);
    }
    default:
        return ids("IDS_DB_FAILED_%1").arg(subject);
    }
}

QString boxTextOf(const std::exception &e)
{
    const QString text = QString::fromUtf8(e.what());
    if (dynamic_cast<const BoxTextError *>(&e))
        return text;
    if (const auto *db = dynamic_cast<const Sqlite3Exception *>(&e)) {
        // The statement and SQLite's words are for the log, not the box.
        qWarning().noquote()
                << QStringLiteral("Database failure (code %1): %2").arg(db->code()).arg(text);
        return databaseFailureText(db->code(), db->file(), db->reason());
    }
    return escapeForBox(text);
}

namespace {

// The box of showMessageBox; defaultButton (one of the buttons, or NoButton
// for Qt's choice: the first that accepts) is what Return presses, and it
// has the focus.
int runMessageBox(QMessageBox::Icon icon, const QString &text, int buttons,
                  QMessageBox::StandardButton defaultButton)
{
    logBox(icon, text);
    // The program is ending: nobody is asked or told any more, and the
    // answer is the one that starts nothing.
    const int closed = closedAnswer(buttons);
    if (quitRequested()) {
        qInfo("Box not shown: the program is ending");
        return closed;
    }
    QMessageBox box(icon, productName(), text, QMessageBox::NoButton, nullptr);
    // Always HTML: left to Qt's guess, a text with an escaped name and no
    // tag would show its entities ("R&amp;D").
    box.setTextFormat(Qt::RichText);
    WinMovable movable(&box);
    box.setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    box.setStyleSheet(appStyleSheet());

    static const struct
    {
        QMessageBox::StandardButton button;
        const char *name;
    } kButtons[] = {
            {QMessageBox::Yes, "btnYes"},
            {QMessageBox::No, "btnNo"},
            {QMessageBox::Ok, "btnOk"},
            {QMessageBox::Cancel, "btnCancel"},
    };
    for (const auto &b : kButtons) {
        if (buttons & b.button)
            box.addButton(b.button)->setObjectName(QLatin1String(b.name));
    }
    if (defaultButton != QMessageBox::NoButton && (buttons & defaultButton))
        box.setDefaultButton(defaultButton);
    // Open when the end is asked for: closed as by its Cancel (a box of a
    // job's final report keeps the job's dialog open until it is closed).
    QObject::connect(QuitRequest::instance(), &QuitRequest::raised, &box,
                     [&box, closed] { box.done(closed); });
    int answer = box.exec();
    if (quitRequested())
        answer = closed;
    if (icon == QMessageBox::Question)
        qInfo("Question box answered: %s",
              answer == QMessageBox::Yes ? "Yes" : answer == QMessageBox::Cancel ? "Cancel" : "No");
    return answer;
}

} // namespace

int showMessageBox(QMessageBox::Icon icon, const QString &text, int buttons)
{
    return runMessageBox(icon, text, buttons, QMessageBox::NoButton);
}

void showError(const QString &message)
{
    const QString support = supportAddress();
    showMessageBox(QMessageBox::Critical,
                   support.isEmpty() ? ids("IDS_AN_ERROR_OCCURRED_%1").arg(message)
                                     : ids("IDS_AN_ERROR_OCCURRED_%1_CONTACT_%2")
                                               .arg(message, escapeForBox(support)),
                   QMessageBox::Ok);
    sendErrorReport(message);
}

void showCritical(const QString &text)
{
    showMessageBox(QMessageBox::Critical, text, QMessageBox::Ok);
    sendErrorReport(text);
}

void showInfo(const QString &text)
{
    showMessageBox(QMessageBox::Information, text, QMessageBox::Ok);
}

void showWarning(const QString &text)
{
    showMessageBox(QMessageBox::Warning, text, QMessageBox::Ok);
}

bool askQuestion(const QString &text)
{
    return showMessageBox(QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No)
            == QMessageBox::Yes;
}

bool askToDelete(const QString &text)
{
    return runMessageBox(QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No,
                         QMessageBox::No)
            == QMessageBox::Yes;
}
