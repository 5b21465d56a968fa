/*
 * Builds the HTML of chat bubbles for messages. appendMessageMarkup walks one message: a system
 * item becomes one line; otherwise it writes a date header when due, a bubble for subject and
 * body, then one bubble per attachment picked by MIME type. The caller's BubbleAttachmentRefs
 * decides how each attachment's file is linked, and viewAttachmentRefs links to the files' own
 * URLs. Plain-text attachments are shown inline until a per-message or per-page limit is met; the
 * page limit uses a counter the caller shares across a page's messages.
 */
#include "jobs/bubblemarkup.h"

#include "jobs/contactcard.h"
#include "store/attachmentfile.h"
#include "store/emoji.h"
#include "store/msgutil.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace {

// Nine empty cells, one per part of a 3×3 grid, put before the content of every bubble; the style
// sheet draws the bubble's frame from them.
const QLatin1String
        kCells("<div class=\"bb_bg top_left\"></div><div class=\"bb_bg top_middle\"></div>"
               "<div class=\"bb_bg top_right\"></div><div class=\"bb_bg middle_left\"></div>"
               "<div class=\"bb_bg middle_middle\"></div><div class=\"bb_bg middle_right\"></div>"
               "<div class=\"bb_bg bottom_left\"></div><div class=\"bb_bg bottom_middle\"></div>"
               "<div class=\"bb_bg bottom_right\"></div>");

// Only target is escaped; label goes in as it is, and every caller passes a fixed literal such as
// "[VIDEO]".
QString linkHtml(const QString &target, const char *label)
{
    return QStringLiteral("<a href=\"%1\">%2</a>")
            .arg(htmlAttributeEscape(target), QLatin1String(label));
}

// The whole text of a plain-text attachment, or a null text when it cannot
// be read. Only regular files are read (a pipe or device would block or never
// end, a link could lead anywhere), and only the first
// kBubbleMaxTextAttachment bytes of them.
QString readTextAttachment(const QString &path)
{
    bool complete = false;
    const QByteArray bytes = readAttachmentFile(path, kBubbleMaxTextAttachment, &complete);
    // A null result means the file could not be read; an empty file is not that case.
    if (bytes.isNull())
        return QString();
    QString text = QString::fromUtf8(bytes);
    // complete is false when the file was longer than the limit and was cut, so the reader is
    // shown it goes on.
    if (!complete)
        text += QStringLiteral(" ...");
    // Keeps an empty file non-null, because the caller skips an attachment whose text is null.
    return text.isNull() ? QStringLiteral("") : text;
}

QString senderLabel(const _MsgMessage &m)
{
    // Only received messages in a group chat with a known handle get a sender label; an empty
    // label makes bubbleHtml write none.
    if (m.chat && m.chat->isGroup() && !m.is_from_me && m.handle)
        return handleDisplayName(*m.handle, false);
    return QString();
}

} // namespace

QString htmlAttributeEscape(const QString &text)
{
    QString out;
    out.reserve(text.size());
    // One entity per unsafe character, e.g. a"b<c becomes a&quot;b&lt;c; every other character is
    // copied unchanged.
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&#39;");
            break;
        // As references: a page keeps each message on one line, and an
        // attribute value read back keeps them as they were (written as
        // they are, each would be read as a blank).
        case '\n':
            out += QLatin1String("&#10;");
            break;
        case '\r':
            out += QLatin1String("&#13;");
            break;
        case '\t':
            out += QLatin1String("&#9;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString fileUrlText(const QString &path)
{
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
}

QString bubbleHtml(const QString &contentHtml, bool sent, const QString &label)
{
    QString html;
    if (!label.isEmpty()) {
        html += QStringLiteral("<div class=\"ct_left\">%1</div><div class=\"clear\"></div>")
                        .arg(escapeMessageHtml(label));
    }
    html += sent ? QLatin1String("<div class=\"bb2\">") : QLatin1String("<div class=\"bb1\">");
    html += kCells;
    html += contentHtml;
    // The clear div after the bubble makes the next block start below it, not beside it.
    html += QLatin1String("</div><div class=\"clear\"></div>");
    return html;
}

QString exportImageLinkHtml(const QString &link, const QString &source, const QString &attrs,
                            const QString &alt)
{
    // attrs is ours (one of the constants above), never message data.
    return QStringLiteral("<a href=\"%1\"><img src=\"%2\" alt=\"%3\" %4></a>")
            .arg(htmlAttributeEscape(link), htmlAttributeEscape(source),
                 htmlAttributeEscape(withoutXmlForbidden(alt)), attrs);
}

QString imageLinkHtml(const QString &filePath, const QString &imagePath, const QString &attrs,
                      const QString &alt)
{
    // A missing or empty thumbnail path falls back to the relative name of the empty-photo
    // picture.
    const QString source = !imagePath.isEmpty() && QFileInfo::exists(imagePath)
            ? fileUrlText(imagePath)
            : QString::fromLatin1(kBubbleEmptyPhoto);
    return exportImageLinkHtml(fileUrlText(filePath), source, attrs, alt);
}

QString attachmentAltText(const _MsgAttachment &a)
{
    // Tries the transfer name, then the file name, then the path. cut is -1 when there is no
    // separator, so mid(0) keeps the whole name, and "Attachments/ab/IMG_1.jpg" gives "IMG_1.jpg".
    // A name that ends in a separator gives an empty last part, so the next name is tried.
    for (const QString *name : {&a.transfer_name, &a.filename, &a.localPath}) {
        const qsizetype cut
                = qMax(name->lastIndexOf(QLatin1Char('/')), name->lastIndexOf(QLatin1Char('\\')));
        const QString last = name->mid(cut + 1).trimmed();
        if (!last.isEmpty())
            return last;
    }
    return a.mime_type.isEmpty() ? QStringLiteral("attachment") : a.mime_type;
}

BubbleAttachmentRefs viewAttachmentRefs()
{
    BubbleAttachmentRefs refs;
    refs.fileRef = [](const _MsgAttachment &a) { return fileUrlText(a.localPath); };
    refs.imageLink = [](const _MsgAttachment &a, const QString &imagePath, const QString &attrs) {
        return imageLinkHtml(a.localPath, imagePath, attrs, attachmentAltText(a));
    };
    return refs;
}

void appendMessageMarkup(QString &html, const _MsgMessage &m, qint64 &dateHeader,
                         const BubbleAttachmentRefs &refs, qint64 *pageText)
{
    // A non-zero item_type is a system item: one escaped line, with no date header and no bubble.
    if (m.item_type != 0) {
        html += QStringLiteral("<div class=\"sysif\">%1</div>")
                        .arg(escapeMessageHtml(messagePlainText(m)));
        return;
    }

    const QString label = senderLabel(m);
    const bool sent = m.is_from_me != 0;

    const QDateTime when = iosDateToDateTime(m.date);
    // In Unix seconds, the unit dateHeader is kept in; bothWays is true, so a jump back by more
    // than 60 seconds also gets a header.
    const qint64 secs = qint64(m.date) + kIosEpochOffset;
    if (needsDateHeader(dateHeader, secs, true)) {
        html += QStringLiteral("<div class=\"dt\">%1</div>")
                        .arg(when.toString(QString::fromLatin1(kMessageDateFormat)).toHtmlEscaped());
        dateHeader = secs;
    }

    QString text;
    if (!m.subject.isEmpty())
        text += QStringLiteral("<Subject:%1>\n").arg(m.subject);
    text += messageBodyText(m);
    text = text.trimmed();

    // A message with neither text nor attachments still gets an empty bubble; one with only
    // attachments gets none.
    if (!text.isEmpty() || m.attachments.isEmpty())
        html += bubbleHtml(escapeMessageHtml(text), sent, label);

    qint64 textShown = 0;
    for (const _MsgAttachment *a : sortedAttachments(m)) {
        const QString mime = a->mime_type.toLower();
        QString content;
        if (mime.startsWith(QLatin1String("image/"))) {
            content = refs.imageLink(*a, makeThumbnail(*a), QLatin1String(kBubbleImageAttrs));
        } else if (mime.startsWith(QLatin1String("video/"))) {
            content = linkHtml(refs.fileRef(*a), "[VIDEO]");
        } else if (mime.startsWith(QLatin1String("audio/"))) {
            content = linkHtml(refs.fileRef(*a), "[AUDIO]");
        } else if (mime == QLatin1String("text/x-vcard") || mime == QLatin1String("text/vcard")) {
            // A contact card is drawn as a picture. When the path is empty or no card file
            // results, the attachment becomes a plain link.
            const QString card
                    = a->localPath.isEmpty() ? QString() : renderContactCard(a->localPath);
            if (!card.isEmpty() && QFileInfo::exists(card))
                content = refs.imageLink(*a, card, QLatin1String(kBubbleCardAttrs));
            else
                content = linkHtml(refs.fileRef(*a), "[VCARD]");
        } else if (mime == QLatin1String("text/plain")) {
            // With no page counter only the per-message limit applies.
            const bool pageFull = pageText && *pageText >= kBubbleMaxTextPerPage;
            // The limit is checked before reading, so the last attachment may pass it. Three full
            // ones give 3 × 262148 = 786444 characters (256 KiB plus " ..."), which is under the 1
            // MiB limit, so a fourth is still read in full.
            if (textShown < kBubbleMaxTextPerMessage && !pageFull) {
                const QString body = readTextAttachment(a->localPath);
                // An unreadable text attachment is left out: no bubble, no link.
                if (body.isNull())
                    continue;
                textShown += body.size();
                content = escapeMessageHtml(body);
                if (pageText)
                    *pageText += content.size();
            } else {
                // Past the limits, a link is made only for a path that isAttachmentFile accepts;
                // anything else is left out.
                if (!isAttachmentFile(a->localPath))
                    continue;
                content = linkHtml(refs.fileRef(*a), "[ATTACHMENT]");
            }
        } else {
            content = linkHtml(refs.fileRef(*a), "[ATTACHMENT]");
        }
        // Each attachment gets a bubble of its own, with the same side and label as the message's
        // text.
        html += bubbleHtml(content, sent, label);
    }
}
