#include "store/messagebox.h"

#include "store/errorreport.h"
#include "store/stylesheet.h"
#include "store/texts.h"
#include "store/winmovable.h"

#include <QPushButton>
#include <QTextDocumentFragment>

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

QString boxTextOf(const std::exception &e)
{
    const QString text = QString::fromUtf8(e.what());
    if (dynamic_cast<const BoxTextError *>(&e))
        return text;
    return escapeForBox(text);
}

int showMessageBox(QMessageBox::Icon icon, const QString &text, int buttons)
{
    logBox(icon, text);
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
    const int answer = box.exec();
    if (icon == QMessageBox::Question)
        qInfo("Question box answered: %s", answer == QMessageBox::Yes ? "Yes" : "No");
    return answer;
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
