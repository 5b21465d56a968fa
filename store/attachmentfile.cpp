#include "store/attachmentfile.h"
#include "store/jobstop.h"
#include "store/swapjournal.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>

#ifndef Q_OS_WIN
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool failWith(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

QString refusedText(const QString &path)
{
    return QStringLiteral("%1 is no regular file.").arg(QDir::toNativeSeparators(path));
}

} // namespace

bool isAttachmentFile(const QString &path)
{
    if (path.isEmpty())
        return false;
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink() && !info.isJunction();
#else
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return S_ISREG(st.st_mode);
#endif
}

bool isRefusedAttachmentFile(const QString &path)
{
    if (path.isEmpty())
        return false;
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    if (info.isSymLink() || info.isJunction())
        return true;
    return info.exists() && !info.isFile() && !info.isDir();
#else
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
#endif
}

bool openAttachmentFile(QFile &file, const QString &path, QString *error)
{
    if (file.isOpen())
        file.close();
    file.setFileName(path);
    if (path.isEmpty())
        return failWith(error, QStringLiteral("No file name."));
#ifdef Q_OS_WIN
    if (!isAttachmentFile(path))
        return failWith(error, refusedText(path));
    if (!file.open(QIODevice::ReadOnly))
        return failWith(error, file.errorString());
    return true;
#else
    const QByteArray name = QFile::encodeName(path);
    // Looked at first, so that nothing but a regular file is ever opened
    // (a pipe's writer would see a reader come and go); the open and its
    // check below catch one swapped in after this look.
    struct stat before {};
    if (::lstat(name.constData(), &before) == 0 && !S_ISREG(before.st_mode))
        return failWith(error, refusedText(path));
    int fd = -1;
    do {
        // Without O_NONBLOCK, opening a pipe waits for a writer, forever.
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        // O_NOFOLLOW fails with ELOOP on a link.
        if (e == ELOOP)
            return failWith(error, refusedText(path));
        return failWith(error, QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path),
                                                            qt_error_string(e)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return failWith(error, refusedText(path));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return failWith(error, file.errorString());
    }
    return true;
#endif
}

QByteArray readAttachmentFile(const QString &path, qint64 maxBytes, bool *complete)
{
    if (complete)
        *complete = false;
    QFile file;
    if (!openAttachmentFile(file, path))
        return QByteArray();
    QByteArray bytes = maxBytes < 0 ? file.readAll() : file.read(maxBytes);
    if (file.error() != QFileDevice::NoError)
        return QByteArray();
    if (complete)
        *complete = file.atEnd();
    // An empty file is read too: an empty array, not a null one.
    return bytes.isNull() ? QByteArray("") : bytes;
}

QImage loadAttachmentPicture(const QString &path, QByteArray *format, int longSide)
{
    if (format)
        format->clear();
    QFile file;
    if (!openAttachmentFile(file, path))
        return QImage();
    for (const char *kind : {"JPEG", "PNG"}) {
        if (!file.seek(0))
            return QImage();
        QImageReader reader(&file, kind);
        // The size is asked only of a file that begins as the format does:
        // the decoder takes up anything else at length before it fails.
        if (longSide > 0 && reader.canRead()) {
            // Read from the header alone; the decoder then makes no more
            // pixels than asked for.
            const QSize size = reader.size();
            if (size.isValid() && (size.width() > longSide || size.height() > longSide))
                reader.setScaledSize(size.scaled(longSide, longSide, Qt::KeepAspectRatio)
                                             .expandedTo(QSize(1, 1)));
        }
        const QImage image = reader.read();
        if (!image.isNull()) {
            if (format)
                *format = kind;
            return image;
        }
    }
    return QImage();
}

qint64 copyBufferSize(qint64 fileSize)
{
    // One more byte than the file holds: its end is seen without a second
    // round through the buffer.
    return qBound(qint64(4096), fileSize + 1, qint64(1) << 20);
}

CopyEnd copyAttachmentChunks(QFile &in, QFileDevice &out, QString *why, CopyFault *fault)
{
    const auto failed = [&](CopyFault side, const QString &text) {
        *why = text;
        *fault = side;
        return CopyEnd::Failed;
    };
    const qint64 kChunk = copyBufferSize(in.size() - in.pos());
    QByteArray buffer(kChunk, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), kChunk);
        if (n < 0)
            return failed(CopyFault::Source, in.errorString());
        if (n == 0)
            return CopyEnd::Whole;
        // The job's Cancel is seen between chunks: a copy of gigabytes does
        // not hold it up. Looked at only while there is more to write, so
        // that a copy whose last chunk is written is whole and counts.
        if (jobStopRequested())
            return CopyEnd::Stopped;
        // A write the disk takes only part of returns the part, without an
        // error; the write of the rest then fails with the reason (a full
        // disk, a file too large), which is what the user is told.
        qint64 done = 0;
        while (done < n) {
            const qint64 w = out.write(buffer.constData() + done, n - done);
            if (w <= 0)
                return failed(CopyFault::Target,
                              out.error() != QFileDevice::NoError
                                      ? out.errorString()
                                      : QStringLiteral("The disk took no more bytes."));
            done += w;
        }
        killPoint("copied-chunk");
    }
}

bool copyAttachmentFile(const QString &source, const QString &target, QString *error,
                        CopyFault *fault)
{
    CopyFault side = CopyFault::Source;
    if (fault)
        *fault = CopyFault::None;
    const auto failed = [&](const QString &why) {
        if (fault)
            *fault = side;
        return failWith(error, why);
    };
    // A job stopped already makes nothing.
    throwIfJobStopped();
    QFile in;
    QString why;
    if (!openAttachmentFile(in, source, &why))
        return failed(why);
    side = CopyFault::Target;
    QFile out(target);
    // NewOnly: a file (or a link) that is at target already stays as it is.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return failed(out.errorString());
    const CopyEnd copied = copyAttachmentChunks(in, out, &why, &side);
    if (copied == CopyEnd::Stopped) {
        // Nothing of a stopped copy stays, under any name.
        out.close();
        out.remove();
        throw kJobStopped;
    }
    if (why.isEmpty() && !out.flush())
        why = out.errorString();
    out.close();
    if (why.isEmpty() && out.error() != QFileDevice::NoError)
        why = out.errorString();
    if (!why.isEmpty()) {
        // Nothing of a copy that broke off stays under the target's name.
        out.remove();
        return failed(why);
    }
    return true;
}

PlaceOutcome copyAttachmentToNewFile(const QString &source, const QString &target, QString *error,
                                     CopyFault *fault)
{
    CopyFault side = CopyFault::None;
    const bool copied = copyAttachmentFile(source, target, error, &side);
    if (fault)
        *fault = side;
    if (copied)
        return PlaceOutcome::Placed;
    if (side == CopyFault::Source)
        return PlaceOutcome::Failed;
    // A copy that fails leaves nothing at target: what is there is another's.
    const QFileInfo info(target);
    return info.exists() || info.isSymLink() ? PlaceOutcome::Taken : PlaceOutcome::Failed;
}
