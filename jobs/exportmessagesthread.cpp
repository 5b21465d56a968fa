#include "jobs/exportmessagesthread.h"

#include "jobs/exportmessagescsv.h"
#include "jobs/exportmessageshtml.h"
#include "jobs/exportmessagestxt.h"
#include "jobs/outputfilename.h"
#include "store/attachmentfile.h"
#include "store/datafolder.h"
#include "store/exportmessagesdb.h"
#include "store/jobstop.h"
#include "store/messagebox.h"
#include "store/msgutil.h"
#include "store/progressform.h"
#include "store/swapjournal.h"
#include "store/texts.h"

#if __has_include("jobs/exportmessagespdf.h")
#include "jobs/exportmessagespdf.h"
#define PEL_HAVE_PDF_EXPORT 1
#endif

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QMap>
#include <QSharedPointer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace {
// Thrown inside run when the dialog has ended; run catches it.
constexpr int kCancelled = -1;
// The longest time between two progress reports while messages are written.
constexpr qint64 kProgressMs = 50;

using Exporter = AbsFormatExport<_MsgMessage>;

// A conversation's identifier without regard to case. Grouping and the
// test for one conversation both use it: were they to differ, two
// conversations could share a group and part its messages into a page per
// run, or one conversation be split.
QString chatKey(const _MsgMessage *m)
{
    return m->chat ? m->chat->chat_identifier.toCaseFolded() : QString();
}

// Messages grouped by conversation (chat identifiers compared without regard
// to case; messages without a conversation form one group of their own),
// groups ordered by their newest message, ties by identifier, each group in
// message order.
void sortByChat(MsgMessageList &list)
{
    struct Group
    {
        qint32 newest = 0;
        MsgMessageList messages;
    };
    QMap<QString, Group> chats;
    Group loose;
    for (_MsgMessage *m : std::as_const(list)) {
        if (!m->chat) {
            loose.messages.append(m);
            continue;
        }
        Group &g = chats[chatKey(m)];
        g.newest = g.messages.isEmpty() ? m->chat->lastDate : qMax(g.newest, m->chat->lastDate);
        g.messages.append(m);
    }
    QList<std::tuple<qint32, QString, Group *>> order;
    for (auto it = chats.begin(); it != chats.end(); ++it)
        order.append({it->newest, it.key(), &it.value()});
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    list.clear();
    // Messages without a conversation count as one of newest date 0 and
    // come before every conversation.
    sortMessages(loose.messages);
    list += loose.messages;
    for (const auto &entry : std::as_const(order)) {
        Group *g = std::get<2>(entry);
        sortMessages(g->messages);
        list += g->messages;
    }
}

bool sameChat(const _MsgMessage *a, const _MsgMessage *b)
{
    if (!a->chat || !b->chat)
        return !a->chat && !b->chat;
    if (a->chat == b->chat || a->chat->chat_identifier == b->chat->chat_identifier)
        return true;
    return chatKey(a) == chatKey(b);
}

// Whether a folder entry may take part in an export: a real folder, no link.
bool isRealFolder(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink();
}
} // namespace

ExportMessagesThread::ExportMessagesThread(const MsgMessageList &messages,
                                           const QString &outputPath, int format,
                                           ProgressForm *form, QObject *parent)
    : QThread(parent)
    , m_messages(messages)
    , m_outputPath(outputPath)
    , m_format(format)
    , m_form(form)
{
#ifdef PEL_HAVE_PDF_EXPORT
    // Here, on the thread that makes the program's other printers.
    if (format == ExportPdf)
        ExportMessagesPdf::loadPrinterSupport();
#endif
}

ExportMessagesThread::~ExportMessagesThread() = default;

bool ExportMessagesThread::compareByChat(const _MsgMessage *a, const _MsgMessage *b)
{
    if (sameChat(a, b))
        return messageLessThan(*a, *b);
    const qint32 da = a->chat ? a->chat->lastDate : 0;
    const qint32 db = b->chat ? b->chat->lastDate : 0;
    if (da != db)
        return da < db;
    if (!a->chat || !b->chat)
        return !a->chat;
    return chatKey(a) < chatKey(b);
}

QString ExportMessagesThread::chatFileName(const _MsgChat *chat, const QString &suffix)
{
    if (!chat)
        return QStringLiteral("unknown-chat") + suffix;
    const QString name = chat->isGroup() ? chat->chat_identifier : chatDisplayName(*chat, true);
    return safeOutputFileName(name, QStringLiteral("Unknown")) + suffix;
}

void ExportMessagesThread::copyFolderFiles(const QString &from, const QString &to)
{
    if (!isRealFolder(from))
        return;
    QDirIterator it(from, QDir::Files | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo source = it.fileInfo();
        if (source.isSymLink() || !source.isFile())
            continue;
        const QString target = to + QLatin1Char('/') + source.fileName();
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
            continue;
        // Never replaces: a file that appeared meanwhile stays.
        if (copyAttachmentFile(source.absoluteFilePath(), target))
            m_written.append(target);
    }
}

void ExportMessagesThread::copyResources(const QString &outFolder)
{
    const QString base
            = resourceFolder.isEmpty() ? QCoreApplication::applicationDirPath() : resourceFolder;
    // The pages link into "files" and "emoji" spelt so. Beside an entry
    // that differs from them only in case, a copy of the export on a disk
    // that ignores case (Windows, a Mac, a memory stick) would merge the
    // two folders or keep one of them, and links would lead to the user's
    // files or to nothing: such a folder is refused before anything is
    // written in it.
    for (const QString &name : {QStringLiteral("files"), QStringLiteral("emoji")})
        throwOnCaseVariant(outFolder, name);
    for (const auto &[source, target] :
         {std::pair {QStringLiteral("bubble"), QStringLiteral("files")},
          std::pair {QStringLiteral("emoji"), QStringLiteral("emoji")}}) {
        const QString to = outFolder + QLatin1Char('/') + target;
        const QFileInfo info(to);
        if (info.isSymLink() || (info.exists() && !info.isDir()))
            throw std::runtime_error(
                    QStringLiteral("%1 is not a folder.").arg(to).toUtf8().toStdString());
        const QString from = base + QLatin1Char('/') + source;
        if (!info.exists() && (target == QLatin1String("files") || isRealFolder(from))) {
            if (!QDir().mkpath(to))
                throw std::runtime_error(
                        QStringLiteral("Create folder %1 error.").arg(to).toUtf8().toStdString());
            m_madeFolders.prepend(to);
        }
        if (target == QLatin1String("emoji")) {
            // Thousands of pictures, of which a conversation shows a few:
            // each is copied when a page first shows it.
            if (isRealFolder(from)) {
                m_emojiFrom = from;
                m_emojiTo = to;
            }
            continue;
        }
        copyFolderFiles(from, to);
    }
}

void ExportMessagesThread::copyEmoji(const QStringList &names)
{
    if (m_emojiFrom.isEmpty())
        return;
    for (const QString &name : names) {
        if (m_emojiCopied.contains(name))
            continue;
        m_emojiCopied.insert(name);
        const QString file = name + QLatin1String(".png");
        const QFileInfo source(m_emojiFrom + QLatin1Char('/') + file);
        if (source.isSymLink() || !source.isFile())
            continue;
        const QString target = m_emojiTo + QLatin1Char('/') + file;
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
            continue;
        // Never replaces: a file that appeared meanwhile stays.
        if (copyAttachmentFile(source.absoluteFilePath(), target))
            m_written.append(target);
    }
}

void ExportMessagesThread::run()
{
    // One long step (the copy of a large attachment, the pages of one long
    // message) sees Cancel too, between its chunks or pages.
    const JobStopScope stopScope(m_form->failed);
    m_written.clear();
    m_madeFolders.clear();
    m_emojiFrom.clear();
    m_emojiTo.clear();
    m_emojiCopied.clear();
    const bool perChat = m_format == ExportPdf || m_format == ExportHtml;
    const QString out = QDir::cleanPath(QDir(m_outputPath).absolutePath());
    QSharedPointer<Exporter> exporter;
    // The HTML exporter of the current page, to learn what it wrote.
    ExportMessagesHtml *page = nullptr;
    const _MsgMessage *current = nullptr;
    int count = 0;

    int filesNotCopied = 0;
    // Attachments of the PDF files whose file could not be shown in them.
    int notShown = 0;
    // Messages the database writer could not keep (no conversation, a kind
    // the database has no place for): handed over, but not exported.
    int notStored = 0;
    auto endExporter = [&] {
        exporter->end();
        if (const auto *db = dynamic_cast<const ExportMessagesDb *>(exporter.get())) {
            filesNotCopied += db->counts().filesNotCopied;
            notStored += db->counts().skipped;
        }
    };
    auto release = [&] {
        if (page) {
            m_written += page->writtenFiles();
            filesNotCopied += page->filesNotCopied();
        }
        page = nullptr;
        exporter.reset();
    };

    m_form->postUpdateProgress(ids("IDS_EXPORTING_MESSAGES_TO_FILE"), -1, QString());
    try {
        if (perChat) {
            for (QString f = out; !QFileInfo::exists(f) && !QFileInfo(f).isSymLink();) {
                m_madeFolders.append(f);
                const QString up = QFileInfo(f).path();
                if (up == f)
                    break;
                f = up;
            }
            // A folder that cannot be made (a disk that is gone, a file in
            // the way) fails the export, even one of no messages: it would
            // report a folder that is not there.
            if (!QDir().mkpath(out) || !isRealFolder(out))
                throw std::runtime_error(QStringLiteral("Create folder %1 error.")
                                                 .arg(QDir::toNativeSeparators(out))
                                                 .toUtf8()
                                                 .toStdString());
            sortByChat(m_messages);
        } else {
            sortMessages(m_messages);
        }

        if (m_format == ExportPdf) {
            count = exportPdfs(out, &notShown);
        } else {
            const int total = int(m_messages.size());
            bool resourcesCopied = false;
            // Free names of this export's files, shared by all its pages.
            const auto names = std::make_shared<UniqueFileNames>();
            const auto placeholder = std::make_shared<QString>();
            ProgressPacer pacer(kProgressMs);
            for (_MsgMessage *m : std::as_const(m_messages)) {
                if (m_form->failed)
                    throw kCancelled;
                ++count;
                const int percent = int(double(count) / total * 100.0);
                if (pacer.due(percent, count == total))
                    m_form->postUpdateProgress(QString(), percent,
                                               ids("SMS: %1/%2").arg(count).arg(total));
                if (m_format < 0 || m_format > ExportDb)
                    throw std::runtime_error("not support export format.");

                if (!perChat) {
                    if (!exporter) {
                        if (m_format == ExportTxt)
                            exporter.reset(new ExportMessagesTxt(m_outputPath));
                        else if (m_format == ExportCsv)
                            exporter.reset(new ExportMessagesCsv(m_outputPath));
                        else
                            exporter.reset(new ExportMessagesDb(QDir(m_outputPath), QString()));
                        exporter->begin();
                    }
                } else {
                    if (m_format == ExportHtml && !resourcesCopied) {
                        copyResources(out);
                        resourcesCopied = true;
                        // The program's placeholder picture, when this run copied it.
                        const QString picture = QFileInfo(QString::fromLatin1(kBubbleEmptyPhoto))
                                                        .fileName();
                        if (m_written.contains(out + QStringLiteral("/files/") + picture))
                            *placeholder = picture;
                    }
                    if (!exporter || !sameChat(m, current)) {
                        if (exporter)
                            endExporter();
                        release();
                        current = m;
                        page = new ExportMessagesHtml(QDir(out), chatFileName(m->chat, ".html"));
                        page->setFileNames(names);
                        page->setPlaceholderName(placeholder);
                        exporter.reset(page);
                        exporter->begin();
                    }
                }
                exporter->write(m);
                if (page)
                    copyEmoji(page->takeNewEmoji());
                killPoint("exported-message");
                if (itemHook)
                    itemHook(count);
            }
            // The last file is finished from here: a Cancel that came first
            // removes the output, one that comes later is refused.
            if (!m_form->beginCommit())
                throw kCancelled;
            if (exporter)
                endExporter();
            release();
        }
        killPoint("export-ended");
    } catch (int) {
        release();
        removeOutput();
        return;
    } catch (const std::exception &e) {
        release();
        removeOutput();
        m_form->postErrorOccurred(boxTextOf(e));
        return;
    }
    QString text = ids("IDS_SUC_EXPORT_%1_MMS").arg(count - notStored);
    if (notStored > 0)
        text += QLatin1String("<br/>") + ids("IDS_EXPORT_NOT_STORED_%1").arg(notStored);
    if (filesNotCopied > 0)
        text += QLatin1String("<br/>") + ids("IDS_ATTACHMENTS_NOT_COPIED_%1").arg(filesNotCopied);
    if (notShown > 0)
        text += QLatin1String("<br/>") + ids("IDS_EXPORT_ATTACHMENTS_NOT_SHOWN_%1").arg(notShown);
    m_form->postSucceed(text);
}

void ExportMessagesThread::removeOutput() noexcept
{
    try {
        // Folders of our own go whole, the output folder first when the run
        // made it; in a folder the user had, only what this run wrote goes.
        const QString out = QDir::cleanPath(QDir(m_outputPath).absolutePath());
        const bool madeOutput = m_madeFolders.contains(out);
        for (auto it = m_written.crbegin(); it != m_written.crend(); ++it)
            QFile::remove(*it);
        if (madeOutput)
            removeFolderRecursively(out);
        for (const QString &f : std::as_const(m_madeFolders))
            QDir().rmdir(f);
    } catch (...) { }
    m_written.clear();
}

int ExportMessagesThread::exportPdfs(const QString &out, int *notShown)
{
#ifndef PEL_HAVE_PDF_EXPORT
    Q_UNUSED(out);
    Q_UNUSED(notShown);
    throw std::runtime_error("PDF export is not available.");
#else
    // One file per conversation. Painting a file (the bubbles, the shaping,
    // each page's compression and the font subset at its end) needs nothing
    // of the others, so several are painted side by side; each is put in
    // place by this thread, in conversation order, so that the names the
    // files take (the next free one when two conversations come to one)
    // are those of one file after the other.
    struct Chat
    {
        qsizetype first = 0;
        qsizetype end = 0;
        QString path;
        // Set when painting ended: the finished file, or why it failed.
        bool done = false;
        std::unique_ptr<ExportMessagesPdf> pdf;
        std::exception_ptr error;
    };
    std::vector<Chat> chats;
    for (qsizetype i = 0; i < m_messages.size();) {
        Chat chat;
        chat.first = i;
        const _MsgMessage *head = m_messages.at(i);
        while (++i < m_messages.size() && sameChat(m_messages.at(i), head)) { }
        chat.end = i;
        chat.path = out + QLatin1Char('/') + chatFileName(head->chat, QStringLiteral(".pdf"));
        if (!isDirectlyInside(chat.path, out))
            throw std::runtime_error("Invalid file name.");
        chats.push_back(std::move(chat));
    }

    const auto names = std::make_shared<UniqueFileNames>();
    const int total = int(m_messages.size());
    std::mutex mutex; // guards chats' results
    std::condition_variable changed;
    std::mutex hookMutex; // one itemHook call at a time, in count order
    std::atomic<size_t> next {0};
    std::atomic<int> written {0};
    std::atomic<bool> stop {false};

    const auto paintChats = [&] {
        // Painting one long message stops at a page on Cancel.
        const JobStopScope stopScope(m_form->failed);
        for (;;) {
            const size_t i = next.fetch_add(1);
            // After a cancel or a quit request no file is begun.
            if (i >= chats.size() || stop.load() || m_form->failed)
                return;
            const Chat &chat = chats[i];
            std::unique_ptr<ExportMessagesPdf> pdf;
            std::exception_ptr error;
            try {
                pdf = std::make_unique<ExportMessagesPdf>(chat.path, names);
                pdf->begin();
                for (qsizetype k = chat.first; k < chat.end; ++k) {
                    if (stop.load() || m_form->failed) {
                        pdf.reset(); // its file goes with it
                        break;
                    }
                    pdf->write(m_messages.at(k));
                    killPoint("exported-message");
                    if (itemHook) {
                        const std::lock_guard<std::mutex> hold(hookMutex);
                        itemHook(++written);
                    } else {
                        ++written;
                    }
                }
                if (pdf)
                    pdf->finish();
            } catch (...) {
                error = std::current_exception();
                pdf.reset();
            }
            {
                const std::lock_guard<std::mutex> hold(mutex);
                chats[i].pdf = std::move(pdf);
                chats[i].error = error;
                chats[i].done = true;
                if (error)
                    stop = true;
            }
            changed.notify_all();
        }
    };

    const int wanted = pdfThreads > 0 ? pdfThreads
                                      : std::clamp(QThread::idealThreadCount(), 1, kMaxPdfThreads);
    std::vector<std::unique_ptr<QThread>> painters;
    const auto stopPainters = [&] {
        stop = true;
        for (const auto &thread : painters)
            thread->wait();
        painters.clear();
    };
    try {
        for (int t = 0; t < std::min<qsizetype>(wanted, qsizetype(chats.size())); ++t) {
            painters.emplace_back(QThread::create(paintChats));
            painters.back()->start();
        }
        ProgressPacer pacer(kProgressMs);
        size_t placed = 0; // every file before this one is in place
        const size_t last = chats.empty() ? 0 : chats.size() - 1;
        std::unique_lock<std::mutex> lock(mutex);
        while (!chats.empty()) {
            // All files but the last go in place as soon as those before
            // them are; the last waits for the end below.
            while (placed < last && chats[placed].pdf) {
                const std::unique_ptr<ExportMessagesPdf> pdf = std::move(chats[placed].pdf);
                lock.unlock();
                pdf->end();
                m_written.append(pdf->path());
                *notShown += pdf->attachmentsNotShown();
                lock.lock();
                ++placed;
            }
            if (stop.load() || m_form->failed || (placed == last && chats[last].done))
                break;
            changed.wait_for(lock, std::chrono::milliseconds(kProgressMs));
            const int count = written.load();
            const int percent = int(double(count) / total * 100.0);
            if (pacer.due(percent, count == total)) {
                lock.unlock();
                m_form->postUpdateProgress(QString(), percent,
                                           ids("SMS: %1/%2").arg(count).arg(total));
                lock.lock();
            }
        }
        lock.unlock();
        stopPainters();
    } catch (...) {
        stopPainters();
        throw;
    }
    // The first failure in conversation order is the one reported.
    for (const Chat &chat : chats)
        if (chat.error)
            std::rethrow_exception(chat.error);
    if (m_form->failed)
        throw kCancelled;
    // The last file is put in place from here: a Cancel that came first
    // removes the output, one that comes later is refused.
    if (!m_form->beginCommit())
        throw kCancelled;
    if (!chats.empty()) {
        const std::unique_ptr<ExportMessagesPdf> pdf = std::move(chats.back().pdf);
        if (!pdf)
            throw kCancelled;
        pdf->end();
        m_written.append(pdf->path());
        *notShown += pdf->attachmentsNotShown();
    }
    return written.load();
#endif
}
