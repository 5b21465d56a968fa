#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <stdexcept>

struct Keybag;

// Progress of one extraction: total is the size of the source file in the
// backup folder, done the source bytes read so far; userData is handed back
// unchanged. Called on the extracting thread.
using ExtractProgressFn = void (*)(qint64 total, qint64 done, void *userData);

// What the extraction needs of one file's Manifest.mbdb record.
struct BackupFileSpec
{
    QString fileId; // name of the file in the backup folder
    qint32 protectionClass = 0;
    QByteArray encryptionKey; // as stored: 4 bytes, then the 40-byte wrapped file key
    qint64 size = 0; // size of the plain contents
    quint32 lastModified = 0; // seconds since 1970-01-01 UTC
    QString domainPath; // "<domain>/<path>" of the record, for error texts
};

// A backup file that is not as its record says: missing from the backup
// folder, not a regular file, unreadable, of another length than its record
// gives (cut short, grown, still being written), or ciphertext that does not
// decrypt as it must (damaged blocks, bad padding). The fault lies in that
// one file: other files of the backup may well be whole. Failures that are
// not the file's own (no usable key in the keybag, a target that cannot be
// written) are plain std::runtime_error: they touch every file alike.
class BackupFileDamaged : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Size of the chunks in which a backup file is read and decrypted: a
// multiple of the AES block size, so that every chunk but the last decrypts
// as whole blocks.
inline constexpr qint64 kExtractChunkSize = 1024 * 1024;

// Writes the plain contents of the backup file at sourcePath to targetPath.
// With a keybag (an encrypted backup) the file is decrypted with AES-256-CBC
// under its own key, unwrapped through the keybag, and the CBC padding
// is dropped so that the output ends at the record's size; without one it is
// copied. The target is written as a new file and swapped in only when
// complete, then given lastModified as its access and modification time.
// Throws BackupFileDamaged, with a text naming the file, for a file not as
// its record says: when the source cannot be opened or read (a folder in
// its place, say), a text naming its file id and domain/path; "<file id>,
// POLARSSL_ERR_AES_INVALID_INPUT_LENGTH." for ciphertext that does not end on
// a block boundary; an error naming the file when its length is not the one
// its record gives (for ciphertext: the size padded to the next block), or
// changes while it is read, as in a backup cut short or still being written;
// and an error naming the file when its padding does not decrypt as it must
// (damaged ciphertext). Throws std::runtime_error naming the file when an
// encrypted file has no usable key (keybag not unlocked, class missing,
// stored key malformed or not unwrapped by its class key: a keybag that is
// not the backup's own fails every file so), and with the file's error text
// when the target cannot be written. Only at most the record's length is
// ever read. The target path is used as given: callers confine it.
void extractBackupFileData(const QString &sourcePath, const QString &targetPath,
                           const BackupFileSpec &file, const Keybag *keybag, void *userData,
                           ExtractProgressFn progress);
