#pragma once

#include "store/datafolder.h"

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QString>

// Reading the file of an attachment, wherever it is read (views, exports,
// printing, extraction, copies into a local database, conversions): only a
// regular file is read, and never through a symbolic link. A pipe, socket
// or device where a file should be would block the reader or never end;
// a link in a store (a copied phone file system or backup may hold one)
// can lead to any file of this computer.

// Whether path names such a file now. The name itself is looked at, not
// what a link there points to.
bool isAttachmentFile(const QString &path);

// Whether something stands at path that is refused as an attachment's file:
// a symbolic link (whether its target is there or not), a pipe, a socket or
// a device. Such a file is never copied and counts among the attachment
// files not copied (a folder or a missing file is not counted).
bool isRefusedAttachmentFile(const QString &path);

// Opens file on path for reading when path names a regular file that is no
// link. The open never blocks and never follows a link, so that a file
// swapped for a pipe or a link after a check is refused all the same.
// Returns false, with the reason in *error, when the file is refused or
// cannot be opened.
bool openAttachmentFile(QFile &file, const QString &path, QString *error = nullptr);

// The buffer to copy an opened file of fileSize bytes through: the file's
// own size up to 1 MiB. Most attachments are small, and a 1 MiB buffer for
// each of thousands of them cost more than the copies.
qint64 copyBufferSize(qint64 fileSize);

// At most maxBytes of the attachment file at path (all of it when maxBytes
// is negative); a null array when it is refused or cannot be read.
// *complete tells whether that was all of it.
QByteArray readAttachmentFile(const QString &path, qint64 maxBytes, bool *complete = nullptr);

// The JPEG or PNG picture in the attachment file at path (JPEG tried
// first), or a null image; *format receives "JPEG" or "PNG". With a
// longSide above 0, a picture longer or wider than that comes scaled down
// to it, and the decoders of both formats make it at that smaller scale:
// a photo of any size costs no more than the small picture wanted.
QImage loadAttachmentPicture(const QString &path, QByteArray *format = nullptr,
                             int longSide = 0);

// Which side of a copy failed: the file read (refused, not opened, a read
// error) or the file written (not made, a write error such as a full disk).
enum class CopyFault { None, Source, Target };

// How a copy of an attachment file's bytes ended.
enum class CopyEnd { Whole, Failed, Stopped };

// The chunked copy every copy of an attachment file goes through: the rest
// of in (opened for reading) into out (opened for writing), in chunks of
// copyBufferSize. On a job's thread (store/jobstop.h) the job's stop is
// looked at before each chunk is written, so that a copy of gigabytes does
// not hold up Cancel: Stopped then, and the caller removes what was written
// and throws kJobStopped. A copy whose last chunk was written before the
// stop is Whole. Failed: the reason is in *why, the side that failed in
// *fault. Passes killPoint("copied-chunk") after each chunk written. The
// caller flushes and closes out.
CopyEnd copyAttachmentChunks(QFile &in, QFileDevice &out, QString *why, CopyFault *fault);

// Copies the attachment file source to target, which must not exist yet
// (nothing is ever replaced). A copy that fails leaves no file at target;
// the reason is in *error, the side that failed in *fault. On a job's
// thread (store/jobstop.h) the job's stop is looked at before each chunk is
// written: a stopped copy removes what it wrote and throws kJobStopped. One
// whose last chunk was written before the stop is whole and returns true.
bool copyAttachmentFile(const QString &source, const QString &target, QString *error = nullptr,
                        CopyFault *fault = nullptr);
// copyAttachmentFile as a step of UniqueFileNames::place: Taken when the
// copy failed because something is at target (never when the source
// failed).
PlaceOutcome copyAttachmentToNewFile(const QString &source, const QString &target,
                                     QString *error = nullptr, CopyFault *fault = nullptr);
