#include "jobs/exportmessagestxt.h"

#include "store/emoji.h"
#include "store/msgutil.h"
#include "store/texts.h"

#include <QLocale>

namespace {

constexpr int kDateWidth = 30;
constexpr int kFlagWidth = 6;
constexpr int kNameWidth = 40;

// One line of text: CRs and the control characters XML forbids (NUL...)
// dropped, every LF a space.
QString oneLine(QString text)
{
    text = withoutXmlForbidden(text);
    text.remove(u'\r');
    text.replace(u'\n', u' ');
    return text;
}

// The marks that end what text opens and leaves open of the explicit
// direction controls: PDF (U+202C) for each embedding or override (LRE, RLE,
// LRO, RLO), PDI (U+2069) for each isolate (LRI, RLI, FSI), innermost first.
// A line of a text file is one paragraph: a name that leaves an override
// open would turn the message after it around (a group's name is anyone's
// to set). Marks too many are harmless: a PDF or PDI that closes nothing is
// ignored.
QString directionClosers(const QString &text)
{
    QString open; // 'E' for an embedding or override, 'I' for an isolate
    for (const QChar c : text) {
        switch (c.unicode()) {
        case 0x202A: // LRE
        case 0x202B: // RLE
        case 0x202D: // LRO
        case 0x202E: // RLO
            open += u'E';
            break;
        case 0x2066: // LRI
        case 0x2067: // RLI
        case 0x2068: // FSI
            open += u'I';
            break;
        case 0x202C: // PDF: ends the last embedding, never an isolate
            if (!open.isEmpty() && open.back() == u'E')
                open.chop(1);
            break;
        case 0x2069: { // PDI: ends the last isolate and all opened within it
            const qsizetype at = open.lastIndexOf(u'I');
            if (at >= 0)
                open.truncate(at);
            break;
        }
        default:
            break;
        }
    }
    QString closers;
    for (qsizetype i = open.size() - 1; i >= 0; --i)
        closers += open.at(i) == u'E' ? QChar(0x202C) : QChar(0x2069);
    return closers;
}

} // namespace

ExportMessagesTxt::ExportMessagesTxt(const QString &path)
    : TextFileExport(path)
{ }

void ExportMessagesTxt::writeHeader()
{
    m_stream.setFieldAlignment(QTextStream::AlignLeft);
    m_stream << qSetFieldWidth(kDateWidth) << "Date" << qSetFieldWidth(kFlagWidth) << "Flag"
             << qSetFieldWidth(kNameWidth) << "Name" << qSetFieldWidth(0) << "Message";
    endLine();
}

void ExportMessagesTxt::write(_MsgMessage *message)
{
    if (!message || !isOpen())
        return;
    const QString text = oneLine(messagePlainText(*message));
    const QString date
            = QLocale::system().toString(iosDateToDateTime(message->date), QLocale::ShortFormat);
    QString flag;
    if (message->item_type == 0)
        flag = message->is_from_me ? QStringLiteral("To") : QStringLiteral("From");
    // A conversation's name may hold line breaks too; they must not break
    // the line.
    const QString name
            = message->chat ? oneLine(chatDisplayName(*message->chat, false)) : ids("Unknown");
    // The name keeps its direction to itself; its closing marks take no
    // place in the column.
    const QString closers = directionClosers(name);
    m_stream << qSetFieldWidth(kDateWidth) << date << qSetFieldWidth(kFlagWidth) << flag
             << qSetFieldWidth(kNameWidth + int(closers.size())) << name + closers
             << qSetFieldWidth(0) << text;
    endLine();
}
