#include "jobs/exportmessageshtml.h"

#include "jobs/bubblemarkup.h"
#include "jobs/outputfilename.h"
#include "store/attachmentfile.h"
#include "store/datafolder.h"

#include <QColor>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QImage>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace {
const char *const kDocType = "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                             "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">";

std::runtime_error failure(const QString &text)
{
    return std::runtime_error(text.toUtf8().toStdString());
}

// Whether the file at path may be copied into an export: a regular file
// that is no link (a link could lead anywhere on this computer).
bool isCopyable(const QString &path)
{
    return isAttachmentFile(path);
}
} // namespace

QString filesLink(const QString &name)
{
    return QStringLiteral("files/") + QString::fromLatin1(QUrl::toPercentEncoding(name));
}

ExportMessagesHtml::ExportMessagesHtml(const QDir &outputFolder, const QString &fileName)
    : m_outputDir(QDir::cleanPath(outputFolder.absolutePath()))
    , m_filesDir(m_outputDir.absoluteFilePath(QStringLiteral("files")))
    , m_fileName(fileName)
{ }

ExportMessagesHtml::~ExportMessagesHtml()
{
    m_stream.setDevice(nullptr);
}

void ExportMessagesHtml::begin()
{
    const QString files = m_filesDir.absolutePath();
    const QFileInfo filesInfo(files);
    if (filesInfo.isSymLink() || (filesInfo.exists() && !filesInfo.isDir()))
        throw failure(QStringLiteral("%1 is not a folder.").arg(files));
    if (!filesInfo.exists()) {
        // Not beside a "Files": the two would be one folder on many disks.
        throwOnCaseVariant(m_outputDir.absolutePath(), QStringLiteral("files"));
        if (!QDir().mkpath(files))
            throw failure(QStringLiteral("Create folder %1 error.").arg(files));
        m_madeFiles = true;
    }

    const QString name = safeOutputFileName(m_fileName, QStringLiteral("messages.html"));
    const QString path = m_outputDir.absoluteFilePath(name);
    if (!isDirectlyInside(path, m_outputDir.absolutePath()))
        throw failure(QStringLiteral("Invalid file name %1.").arg(m_fileName));
    // The page is written under a temporary name and takes a free name of
    // its own when whole (end), so that a run killed halfway leaves no cut
    // page under it. NewOnly: a file that appeared meanwhile is never
    // truncated.
    m_pagePath = path;
    m_file.setFileName(uniqueFilePath(
            m_outputDir.absoluteFilePath(QLatin1Char('.') + QFileInfo(path).fileName() + ".part")));
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::NewOnly))
        throw openFailure(path, m_file.errorString());
    m_written.append(m_file.fileName());
    m_stream.setDevice(&m_file);
    m_stream.setEncoding(QStringConverter::Utf8);
    m_stream.setGenerateByteOrderMark(false);
    m_stream << kDocType << '\n'
             << "<html xmlns=\"http://www.w3.org/1999/xhtml\">" << '\n'
             << "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />"
             << '\n'
             << "<title>" << QCoreApplication::translate("QObject", "Pelicorde").toHtmlEscaped()
             << "</title>" << '\n'
             << "<link href=\"files/style.css\" type=\"text/css\" rel=\"stylesheet\"/></head><body>"
             << '\n';
}

QString ExportMessagesHtml::copyToFiles(const QString &path, bool *copied)
{
    if (copied)
        *copied = false;
    const QString files = m_filesDir.absolutePath();
    const QString name = safeOutputFileName(QFileInfo(path).fileName(), QStringLiteral("file"));
    QString wanted = files + QLatin1Char('/') + name;
    if (!isDirectlyInside(wanted, files))
        wanted = files + QStringLiteral("/file");
    // A name taken between its choice and the copy gives the next one.
    QString target;
    const QString placed = m_names->place(
            wanted, [&](const QString &t) { return copyAttachmentToNewFile(path, target = t); });
    if (!placed.isEmpty()) {
        m_written.append(placed);
        if (copied)
            *copied = true;
    }
    return QFileInfo(placed.isEmpty() ? target : placed).fileName();
}

QString ExportMessagesHtml::placeholderLink()
{
    if (!m_placeholder->isEmpty())
        return filesLink(*m_placeholder);
    // A file of that name in "files" may be an attachment's copy or a
    // user's file: the placeholder takes a free name of its own, once per
    // export, as every other file there.
    const QString name = QFileInfo(QString::fromLatin1(kBubbleEmptyPhoto)).fileName();
    QStringList sources;
    for (const QString &base : {QCoreApplication::applicationDirPath(), QDir::currentPath()})
        sources << QDir(base).absoluteFilePath(QString::fromLatin1(kBubbleEmptyPhoto));
    const QString placed
            = m_names->place(m_filesDir.absoluteFilePath(name), [&](const QString &target) {
                  // The program's picture, else a plain one.
                  for (const QString &source : std::as_const(sources)) {
                      const PlaceOutcome o = copyAttachmentToNewFile(source, target);
                      if (o != PlaceOutcome::Failed)
                          return o;
                  }
                  QImage blank(120, 90, QImage::Format_RGB32);
                  blank.fill(QColor(200, 200, 200));
                  // NewOnly: a file that appeared meanwhile is left as it is.
                  QFile file(target);
                  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                      return file.exists() ? PlaceOutcome::Taken : PlaceOutcome::Failed;
                  if (!(blank.save(&file, "JPEG") && file.flush())) {
                      file.remove();
                      return PlaceOutcome::Failed;
                  }
                  return PlaceOutcome::Placed;
              });
    if (placed.isEmpty())
        return filesLink(name);
    m_written.append(placed);
    *m_placeholder = QFileInfo(placed).fileName();
    return filesLink(*m_placeholder);
}

void ExportMessagesHtml::write(_MsgMessage *message)
{
    if (!message || !m_file.isOpen())
        return;
    // Each attachment's file is copied once, before its markup is built.
    QHash<const _MsgAttachment *, QString> links;
    for (const _MsgAttachment *a : std::as_const(message->attachments)) {
        if (!a || links.contains(a))
            continue;
        bool copied = false;
        QString name;
        if (isCopyable(a->localPath)) {
            name = copyToFiles(a->localPath, &copied);
            if (!copied)
                noteNotCopied(*a, QStringLiteral("the copy failed"));
        } else if (isRefusedAttachmentFile(a->localPath)) {
            noteNotCopied(*a, QStringLiteral("no regular file (a link, a pipe or a device)"));
        }
        // A copy that failed is not linked: the page would point at nothing.
        links.insert(a, copied ? filesLink(name) : QStringLiteral("#"));
    }
    BubbleAttachmentRefs refs;
    refs.fileRef
            = [&links](const _MsgAttachment &a) { return links.value(&a, QStringLiteral("#")); };
    refs.imageLink = [this, &links](const _MsgAttachment &a, const QString &imagePath,
                                    const QString &attrs) {
        // A thumbnail or card that is missing or could not be copied shows
        // the same placeholder picture as the printout, not a broken image.
        bool copied = false;
        const QString name = copyToFiles(imagePath, &copied);
        const QString source = copied ? filesLink(name) : placeholderLink();
        // The page is XHTML: the picture's element is closed.
        QString link = exportImageLinkHtml(links.value(&a, QStringLiteral("#")), source, attrs,
                                           attachmentAltText(a));
        if (link.endsWith(QLatin1String("></a>")) && !link.endsWith(QLatin1String("/></a>")))
            link.insert(link.size() - 5, QLatin1String(" /"));
        return link;
    };
    QString html;
    appendMessageMarkup(html, *message, m_dateHeader, refs);
    noteEmoji(html);
    m_stream << html << '\n';
}

void ExportMessagesHtml::noteNotCopied(const _MsgAttachment &a, const QString &why)
{
    ++m_filesNotCopied;
    qWarning().noquote() << QStringLiteral("HTML export: attachment %1 (%2) not copied: %3")
                                    .arg(a.guid, a.localPath, why);
}

void ExportMessagesHtml::noteEmoji(const QString &html)
{
    // Only the markup's own pictures carry this text: a message's "<" is
    // written "&lt;".
    const QLatin1String tag("<img src=\"emoji/");
    for (qsizetype at = html.indexOf(tag); at >= 0; at = html.indexOf(tag, at)) {
        at += tag.size();
        const qsizetype end = html.indexOf(QLatin1String(".png\""), at);
        if (end < 0)
            break;
        const QString name = html.mid(at, end - at);
        const bool plain = !name.isEmpty() && std::all_of(name.cbegin(), name.cend(), [](QChar c) {
            return c == QLatin1Char('-') || isxdigit(c.unicode()) != 0;
        });
        if (plain && !m_emojiSeen.contains(name)) {
            m_emojiSeen.insert(name);
            m_newEmoji.append(name);
        }
    }
}

QStringList ExportMessagesHtml::takeNewEmoji()
{
    return std::exchange(m_newEmoji, QStringList());
}

void ExportMessagesHtml::end()
{
    if (!m_file.isOpen())
        return;
    m_stream << "</body></html>";
    m_stream.flush();
    const bool streamOk = m_stream.status() == QTextStream::Ok;
    // A write cut short by a full disk keeps no reason; writing out the
    // rest again tells it.
    const bool flushed = m_file.flush();
    bool ok = streamOk && flushed && m_file.error() == QFileDevice::NoError;
    m_stream.setDevice(nullptr);
    QString error = m_file.errorString();
    m_file.close();
    if (ok && m_file.error() != QFileDevice::NoError) {
        ok = false;
        error = m_file.errorString();
    }
    if (!ok)
        throw writeFailure(m_pagePath, error);
    // Nothing is replaced: a page of that name that turned up meanwhile
    // stays, and this one takes the next free name.
    const QString temp = m_file.fileName();
    QString why;
    const QString placed = m_names->place(
            m_pagePath,
            [&](const QString &target) { return placeWithoutReplacing(temp, target, &why); }, &why);
    if (placed.isEmpty())
        throw writeFailure(m_pagePath, why);
    m_pagePath = placed;
    m_written.replace(m_written.indexOf(temp), m_pagePath);
}
