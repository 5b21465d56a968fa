#include "backup/backupextract.h"

#include "store/datafolder.h"

#include "backup/backupcrypto.h"
#include "backup/keybag.h"
#include "store/texts.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <future>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace {

[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toUtf8().toStdString());
}

// A fault of the backup file itself (see BackupFileDamaged).
[[noreturn]] void failDamaged(const QString &text)
{
    throw BackupFileDamaged(text.toUtf8().toStdString());
}

// The error of a backup file that cannot be read, naming it.
[[noreturn]] void failSource(const BackupFileSpec &file, const QString &error)
{
    failDamaged(QStringLiteral("Cannot read the backup file %1 (%2): %3")
                        .arg(file.fileId,
                             file.domainPath.isEmpty() ? QStringLiteral("?") : file.domainPath,
                             error));
}

// The file as error texts name it: its id, and its domain and path.
QString fileLabel(const BackupFileSpec &file)
{
    return file.domainPath.isEmpty() ? file.fileId
                                     : QStringLiteral("%1 (%2)").arg(file.fileId, file.domainPath);
}

// The length the backup file must have to hold the record's contents: the
// size itself for a plain copy; for ciphertext the size padded to the next
// block boundary, since CBC with PKCS#7 padding always adds 1 to 16 bytes.
// An empty file of an encrypted backup may also be stored empty. -1 for a
// size no file can have.
qint64 expectedSourceSize(const BackupFileSpec &file, bool encrypted, qint64 onDisk)
{
    if (file.size < 0 || file.size > std::numeric_limits<qint64>::max() - 16)
        return -1;
    if (!encrypted)
        return file.size;
    if (file.size == 0 && onDisk == 0)
        return 0;
    return file.size + 16 - file.size % 16;
}

// A backup file whose length is not what its record makes it: a backup cut
// short, damaged, or still being written by the phone's backup tool.
[[noreturn]] void failSize(const BackupFileSpec &file, qint64 onDisk, qint64 expected)
{
    // One arg() for all: a path of the backup may itself hold "%2".
    failDamaged(ids("IDS_BACKUP_FILE_SIZE_MISMATCH_%1_%2_%3")
                        .arg(fileLabel(file), QString::number(onDisk),
                             expected < 0 ? QStringLiteral("?") : QString::number(expected)));
}

// Opens the backup file for reading when it is a regular file.
void openSource(QFile &source, const BackupFileSpec &file)
{
    QString error;
    if (!openRegularFile(source, &error))
        failSource(file, error);
}

// Reads until the buffer is full or the source ends; the count read.
qint64 readChunk(QFile &source, const BackupFileSpec &file, char *buffer, qint64 size)
{
    qint64 got = 0;
    while (got < size) {
        const qint64 n = source.read(buffer + got, size - got);
        if (n < 0)
            failSource(file, source.errorString());
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// Moves from over to, replacing what is there.
bool replaceFile(const QString &from, const QString &to)
{
#ifdef Q_OS_WIN
    if (QFile::exists(to) && !QFile::remove(to))
        return false;
#endif
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// The target is written beside its final place under a temporary name and
// moved there only when complete, so that a failure leaves no partial file
// and whatever was there before stays.
class TargetFile
{
public:
    TargetFile(const QString &path, const QString &label)
        : m_path(path)
        , m_label(label)
        , m_temp(QFileInfo(path).absolutePath() + "/." + QFileInfo(path).fileName()
                 + ".XXXXXX.part")
    {
        if (!m_temp.open())
            failWrite();
    }

    void write(const char *data, qint64 size)
    {
        if (size > 0 && m_temp.write(data, size) != size)
            failWrite();
    }

    void commit(quint32 lastModified)
    {
        if (!m_temp.flush())
            failWrite();
        const QDateTime time = QDateTime::fromSecsSinceEpoch(qint64(lastModified), Qt::UTC);
        m_temp.setFileTime(time, QFileDevice::FileAccessTime);
        m_temp.setFileTime(time, QFileDevice::FileModificationTime);
        m_temp.close();
        if (!replaceFile(m_temp.fileName(), m_path)) {
            const int error = errno;
            fail(QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(m_path),
                                              qt_error_string(error)));
        }
        m_temp.setAutoRemove(false);
    }

private:
    // A full disk, a folder without write access: the text names the file
    // and where it was going, not only the system's reason.
    [[noreturn]] void failWrite()
    {
        fail(QStringLiteral("Cannot write the backup file %1 out to %2: %3")
                     .arg(m_label, QDir::toNativeSeparators(QFileInfo(m_path).absolutePath()),
                          m_temp.errorString()));
    }

    QString m_path;
    QString m_label;
    QTemporaryFile m_temp;
};

// Decrypts a chunk in place, in two halves at once: a CBC block needs only
// its own ciphertext and the one before it, so the second half starts from
// the first half's last ciphertext block, taken before the first half is
// decrypted over it. aes and other hold the same key; iv goes on to the
// chunk's last ciphertext block, as one call over the whole chunk leaves it.
bool decryptChunk(Aes256Decryptor &aes, Aes256Decryptor &other, unsigned char iv[16],
                  unsigned char *bytes, qint64 length)
{
    // Below this a thread (tens of microseconds to start on a virtual
    // machine) costs about what the half it takes saves.
    constexpr qint64 kSplitFrom = 512 * 1024;
    if (length < kSplitFrom || length % 16 != 0)
        return aesCbcDecrypt(aes, iv, bytes, bytes, length);
    const qint64 half = length / 32 * 16;
    unsigned char middle[16];
    std::memcpy(middle, bytes + half - 16, 16);
    std::future<bool> second;
    try {
        second = std::async(std::launch::async, [&other, &middle, bytes, half, length] {
            return aesCbcDecrypt(other, middle, bytes + half, bytes + half, length - half);
        });
    } catch (const std::system_error &) {
        // No thread to be had: the whole chunk here.
        return aesCbcDecrypt(aes, iv, bytes, bytes, length);
    }
    const bool first = aesCbcDecrypt(aes, iv, bytes, bytes, half);
    const bool rest = second.get();
    std::memcpy(iv, middle, 16);
    return first && rest;
}

} // namespace

void extractBackupFileData(const QString &sourcePath, const QString &targetPath,
                           const BackupFileSpec &file, const Keybag *keybag, void *userData,
                           ExtractProgressFn progress)
{
    QFile source(sourcePath);
    if (QFileInfo(sourcePath).isDir())
        failSource(file, QStringLiteral("it is a folder, not a file"));
    openSource(source, file);
    const qint64 total = source.size();
    // A file of another length than its record gives is cut short, damaged
    // or still being written (the phone's backup tool at work in the
    // folder): its contents are not the record's, and are not handed on.
    const qint64 expected = expectedSourceSize(file, keybag != nullptr, total);
    if (keybag && total % 16 != 0)
        failDamaged(QStringLiteral("%1, POLARSSL_ERR_AES_INVALID_INPUT_LENGTH.").arg(file.fileId));
    if (total != expected)
        failSize(file, total, expected);
    TargetFile target(targetPath, fileLabel(file));

    QByteArray fileKey;
    if (keybag) {
        fileKey = keybag->unwrapFileKey(file.protectionClass, file.encryptionKey.mid(4));
        // Copying ciphertext in place of the file would hand it on as if it
        // were the contents; only an empty source has nothing to decrypt.
        if (fileKey.isEmpty() && total > 0) {
            if (keybag->classes.value(file.protectionClass).value(QStringLiteral("KEY")).size()
                != 32)
                fail(ids("IDS_BACKUP_FILE_NO_CLASS_KEY_%1_%2")
                             .arg(fileLabel(file), QString::number(file.protectionClass)));
            fail(ids("IDS_BACKUP_FILE_NO_KEY_%1").arg(file.fileId));
        }
    }
    Aes256Decryptor aes;
    Aes256Decryptor aesOther; // the same key, for a chunk's second half
    unsigned char iv[16] = {};
    if (!fileKey.isEmpty()
        && (!aes256SetDecryptKey(aes, fileKey) || !aes256SetDecryptKey(aesOther, fileKey)))
        fail(ids("IDS_BACKUP_FILE_NO_KEY_%1").arg(file.fileId));
    fileKey.fill('\0');
    const bool decrypt = keybag && total > 0;

    // Two buffers: while one chunk is decrypted, the one before it is
    // written and the next one read in the background. A file smaller than a
    // chunk needs one buffer of its own size.
    const qint64 bufferSize = qBound<qint64>(16, total, kExtractChunkSize);
    QByteArray buffers[2] = {QByteArray(bufferSize, Qt::Uninitialized), QByteArray()};
    if (bufferSize == kExtractChunkSize)
        buffers[1] = QByteArray(bufferSize, Qt::Uninitialized);
    int current = 0;
    // Never more than the record's length is read: a file that grows while
    // it is read is found out at its end, not followed.
    qint64 remaining = expected;
    auto readNext = [&source, &file, &remaining](char *buffer, qint64 size) {
        const qint64 got = readChunk(source, file, buffer, qMin(size, remaining));
        remaining -= got;
        return got;
    };
    qint64 count = readNext(buffers[current].data(), bufferSize);
    qint64 done = 0;
    qint64 pendingBytes = -1; // decrypted bytes of the other buffer not written yet
    qint64 pendingDone = 0;
    auto report = [&](qint64 upTo) {
        if (progress)
            progress(total, upTo, userData);
    };

    while (count > 0) {
        done += count;
        char *data = buffers[current].data();
        char *other = buffers[1 - current].data();
        const bool more = count == kExtractChunkSize;
        std::future<qint64> ahead;
        if (more) {
            ahead = std::async(std::launch::async, [&readNext, &target, other, pendingBytes] {
                if (pendingBytes >= 0)
                    target.write(other, pendingBytes);
                return readNext(other, kExtractChunkSize);
            });
        } else if (pendingBytes >= 0) {
            target.write(other, pendingBytes);
            report(pendingDone);
        }

        qint64 keep = count;
        if (decrypt) {
            unsigned char *bytes = reinterpret_cast<unsigned char *>(data);
            if (!decryptChunk(aes, aesOther, iv, bytes, count))
                failDamaged(QStringLiteral("%1, POLARSSL_ERR_AES_INVALID_INPUT_LENGTH.")
                                    .arg(file.fileId));
            // The last block carries the CBC padding past the record's size:
            // excess bytes, each of them excess. Other bytes there mean the
            // ciphertext is damaged or the key is not the file's own, and
            // the rest of the contents cannot be trusted either.
            const qint64 excess = done - file.size;
            if (excess >= 1 && excess <= 16) {
                for (qint64 i = count - excess; i < count; ++i)
                    if (bytes[i] != excess)
                        failDamaged(ids("IDS_BACKUP_FILE_BAD_PADDING_%1").arg(fileLabel(file)));
                keep = count - excess;
            }
        }

        if (more) {
            const qint64 next = ahead.get();
            if (pendingBytes >= 0)
                report(pendingDone);
            pendingBytes = keep;
            pendingDone = done;
            current = 1 - current;
            count = next;
        } else {
            target.write(data, keep);
            report(done);
            pendingBytes = -1;
            count = 0;
        }
    }
    if (pendingBytes >= 0) {
        target.write(buffers[1 - current].data(), pendingBytes);
        report(pendingDone);
    }
    for (QByteArray &b : buffers)
        b.fill('\0');
    // The file shrank or grew while it was read: it is being written.
    char probe;
    if (done != expected || source.read(&probe, 1) > 0)
        failSize(file, qMax(done, source.size()), expected);

    target.commit(file.lastModified);
}
