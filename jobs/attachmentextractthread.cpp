#include "jobs/attachmentextractthread.h"
#include "jobs/outputfilename.h"

#include "store/attachmentfile.h"
#include "store/datafolder.h"
#include "store/jobstop.h"
#include "store/messagebox.h"
#include "store/msgutil.h"
#include "store/progressform.h"
#include "store/texts.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <stdexcept>

namespace {
// Thrown inside run when the dialog has ended; run catches it.
constexpr int kCancelled = 1;

QString lastPathPart(const QString &path)
{
    const qsizetype cut
            = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(cut + 1);
}

// The box's lines for the files of the store that could not be read: their
// count and the first few of them (a long list would bury the box; the log
// has them all).
QString unreadableText(const QStringList &files)
{
    constexpr qsizetype kNamed = 10;
    QStringList lines {ids("IDS_ATTACHMENT_FILES_UNREADABLE_%1").arg(files.size())};
    for (qsizetype i = 0; i < files.size() && i < kNamed; ++i)
        lines << escapeForBox(QDir::toNativeSeparators(files.at(i)));
    if (files.size() > kNamed)
        lines << ids("IDS_ATTACHMENT_FILES_UNREADABLE_MORE_%1").arg(files.size() - kNamed);
    return lines.join(QLatin1String("<br/>"));
}

} // namespace

AttachmentExtractThread::AttachmentExtractThread(ProgressForm *form, const MsgMessageList &messages,
                                                 const QString &outputPath, QObject *parent)
    : QThread(parent)
    , m_form(form)
    , m_messages(messages)
    , m_outputDir(outputPath)
{ }

AttachmentExtractThread::~AttachmentExtractThread() = default;

QString AttachmentExtractThread::outputFileName(const _MsgAttachment &a)
{
    for (const QString &source : {a.filename, a.transfer_name, a.localPath}) {
        // The export's one rule for names: nothing a disk refuses or hides.
        const QString name = cleanOutputFileName(lastPathPart(source));
        if (!name.isEmpty())
            return name;
    }
    return QStringLiteral("attachment");
}

void AttachmentExtractThread::run()
{
    // The copy of one large file sees Cancel too, between its chunks.
    const JobStopScope stopScope(m_form->failed);
    m_written.clear();
    m_madeFolders.clear();
    m_namesProbed = 0;
    const QString out = QDir::cleanPath(m_outputDir.absolutePath());
    for (QString f = out; !QFileInfo::exists(f) && !QFileInfo(f).isSymLink();) {
        m_madeFolders.append(f);
        const QString up = QFileInfo(f).path();
        if (up == f)
            break;
        f = up;
    }
    if (!QDir().mkpath(out) || !QFileInfo(out).isDir()) {
        removeOutput();
        m_form->postErrorOccurred(QStringLiteral("Create folder %1 error.").arg(escapeForBox(out)));
        return;
    }

    const QString status = ids("IDS_EXTRACTING_MEDIA_FILES");
    const int total = int(m_messages.size());
    int number = 0;
    int extracted = 0;
    int refused = 0;
    int missing = 0;
    // Files of the store that could not be read (not opened, or a read
    // error): each is left out and the others go on.
    QStringList unreadable;
    // The box's lines for what was left out.
    const auto leftOutText = [&] {
        QString text;
        if (refused > 0)
            text += QLatin1String("<br/>") + ids("IDS_ATTACHMENT_FILES_REFUSED_%1").arg(refused);
        if (missing > 0)
            text += QLatin1String("<br/>") + ids("IDS_ATTACHMENT_FILES_MISSING_%1").arg(missing);
        if (!unreadable.isEmpty())
            text += QLatin1String("<br/>") + unreadableText(unreadable);
        return text;
    };
    // Phones name many pictures alike: the next free number is remembered.
    UniqueFileNames names;
    struct ProbeCount
    {
        const UniqueFileNames &names;
        qint64 &count;
        ~ProbeCount() { count = names.probes(); }
    } probeCount {names, m_namesProbed};
    try {
        for (const _MsgMessage *m : std::as_const(m_messages)) {
            if (m_form->failed)
                throw kCancelled;
            ++number;
            m_form->postUpdateProgress(status, int(double(number) / total * 100.0), QString());
            for (const _MsgAttachment *a : sortedAttachments(*m)) {
                if (m_form->failed)
                    throw kCancelled;
                // Only a regular file of the store: a pipe would block the
                // copy, a link could lead to any file of this computer.
                if (!a)
                    continue;
                if (!isAttachmentFile(a->localPath)) {
                    if (isRefusedAttachmentFile(a->localPath)) {
                        qWarning().noquote()
                                << QStringLiteral(
                                           "Attachment %1 not extracted: %2 is no regular file.")
                                           .arg(a->guid, a->localPath);
                        ++refused;
                    } else {
                        // Never copied into the store, or gone from it since.
                        ++missing;
                    }
                    continue;
                }
                QString wanted = out + QLatin1Char('/') + outputFileName(*a);
                // Whatever the name, the file lands directly in the folder.
                if (QDir::cleanPath(QFileInfo(wanted).absolutePath()) != out)
                    wanted = out + QStringLiteral("/attachment");
                // A name taken between its choice and the copy gives the
                // next free one; nothing there is replaced.
                QString error;
                QString tried = wanted;
                CopyFault fault = CopyFault::None;
                const QString target = names.place(wanted, [&](const QString &t) {
                    return copyAttachmentToNewFile(a->localPath, tried = t, &error, &fault);
                });
                if (target.isEmpty() && fault == CopyFault::Source) {
                    // The copy took nothing away with it. What stands there
                    // now (a link or pipe swapped in, or nothing any more)
                    // counts as such; a file that is there but cannot be read
                    // is named.
                    qWarning().noquote()
                            << QStringLiteral(
                                       "Attachment %1 not extracted: %2 could not be read. %3")
                                       .arg(a->guid, a->localPath, error);
                    if (isRefusedAttachmentFile(a->localPath))
                        ++refused;
                    else if (!QFileInfo::exists(a->localPath))
                        ++missing;
                    else
                        unreadable.append(a->localPath);
                    continue;
                }
                // The folder cannot take the file (a full disk): the whole
                // extraction stops.
                if (target.isEmpty())
                    throw std::runtime_error(QStringLiteral("Copy attachment %1 to %2 error. %3")
                                                     .arg(a->localPath, tried, error)
                                                     .toStdString());
                m_written.append(target);
                ++extracted;
                // A copy of a read-only file is read-only too; its times can
                // still be set where the system allows it.
                QFile copy(target);
                if (copy.open(QIODevice::ReadWrite) || copy.open(QIODevice::ReadOnly)) {
                    const QDateTime when = QDateTime::fromSecsSinceEpoch(
                            qint64(m->date) + kIosEpochOffset, Qt::UTC);
                    copy.setFileTime(when, QFileDevice::FileModificationTime);
                    copy.setFileTime(when, QFileDevice::FileAccessTime);
                }
                if (itemHook)
                    itemHook(extracted);
            }
        }
        // Files were meant to be extracted and none could be read: no
        // success, and no folder left behind for it.
        if (extracted == 0 && !unreadable.isEmpty()) {
            removeOutput();
            m_form->postErrorOccurred(ids("IDS_NO_ATTACHMENT_FILES_EXTRACTED") + leftOutText());
            return;
        }
        // The files stay from here: a Cancel that came first removes them,
        // one that comes later is refused.
        if (!m_form->beginCommit())
            throw kCancelled;
    } catch (int) {
        removeOutput();
        return;
    } catch (const std::exception &e) {
        removeOutput();
        m_form->postErrorOccurred(boxTextOf(e));
        return;
    }
    m_form->postSucceed(
            ids("IDS_SUC_EXTRACT_%1_MEDIA_FILES_TO_%2").arg(extracted).arg(escapeForBox(out))
            + leftOutText());
}

void AttachmentExtractThread::removeOutput() noexcept
{
    try {
        if (!m_madeFolders.isEmpty()) {
            // The output folder is the job's own: everything in it goes.
            removeFolderRecursively(m_madeFolders.first());
        } else {
            // A folder that was there before keeps what it held.
            for (const QString &f : std::as_const(m_written))
                QFile::remove(f);
        }
        for (const QString &f : std::as_const(m_madeFolders))
            QDir().rmdir(f);
    } catch (...) { }
    m_written.clear();
}
