#pragma once

#include "iphone/mobiledevice.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

// The phone's file_relay service: asked for sources such as
// "UserDatabases", it answers {"Status": "Acknowledged"} and then streams a
// cpio archive of those files until it closes the connection.

// Starts "com.apple.mobile.file_relay"; throws as mobiledevice_start_service.
void mobiledevice_file_relay_start(AMDeviceRef device, int *socket);
// Sends {"Sources": sources} and checks that the reply acknowledges it;
// throws "invalid feedback.\n<reply>" (or a framing error) otherwise.
void mobiledevice_file_relay_request(int socket, const QStringList &sources);

namespace filerelay {

// The transfer buffer: received chunks, archive reads and file writes.
inline constexpr int kChunkSize = 524288;

// What one pull may bring: the phone's user databases are a few hundred
// megabytes at most, so more than this is a phone that lies. The download
// and everything unpacked from it (files and the copies made for their
// hard links) each stay below it.
inline constexpr qint64 kMaxPullBytes = qint64(8) << 30;
// The names of one set of hard-linked files that get a copy of its data;
// further names of the set are skipped as links are.
inline constexpr int kMaxLinkCopies = 32;
// The most entries (files, folders and skipped ones alike) one pull may
// hold. A phone's user databases are a few dozen files with their
// journals; even a message folder with every attachment (each a file in a
// folder of its own) holds thousands of entries, not millions. Each entry
// costs an inode and a flush, and costs them however few bytes it holds: a
// gzip stream of half a megabyte unpacks into 100,000 empty files, which
// took some 40 s to write and flush, and a stream within the download cap
// could use up every inode of a disk. This cap is some ten times what a
// heavy user's phone holds.
inline constexpr int kMaxPullEntries = 100000;
// What a pull leaves free on the disk it unpacks to, for the rest of the
// system: whatever it would need beyond that, it is refused before the
// file system runs out under it.
inline constexpr qint64 kSpareBytes = qint64(64) << 20;
inline constexpr qint64 kSpareInodes = 4096;

// What the file system holding a folder has free for the user: bytes,
// inodes (one for each file or folder made; -1 where the file system has
// no fixed number of them) and the size of its blocks.
struct DiskRoom
{
    qint64 bytes = -1;
    qint64 inodes = -1;
    qint64 blockSize = 4096;
};
// The room free in folder as the file system reports it; bytes is -1 when
// it cannot be read.
DiskRoom freeRoom(const QString &folder);

// How often a pull measures the free room again: after this much data
// written, and after this many entries.
inline constexpr qint64 kMeasureEveryBytes = qint64(4) << 20;
inline constexpr int kMeasureEveryEntries = 256;

// What one pull may still take of the disk it writes to: the room that
// was free when it started, less what it leaves for the rest of the
// system (kSpareBytes, kSpareInodes). Every file and folder takes an
// inode and a block of the file system's own (its name, its extents), and
// a file's bytes take whole blocks; a name written again is counted again.
// The room is measured again as the pull goes on (every kMeasureEveryBytes
// written, every kMeasureEveryEntries entries): another writer that takes
// room meanwhile leaves the pull less, so that the margin holds for the
// rest of the system. A measure never gives the pull more than it had.
// Throws std::runtime_error with the text for the user when the room
// cannot be read, or once more would be taken than is left.
class DiskBudget
{
public:
    // measure: the room free in folder now.
    DiskBudget(std::function<DiskRoom()> measure, const QString &folder);
    // The bytes data takes in whole blocks.
    qint64 blocksOf(qint64 bytes) const;
    // A new file or folder.
    void takeEntry();
    // Bytes of data, already in whole blocks.
    void takeBytes(qint64 bytes);
    // Bytes of data now written to the disk; pending: what was taken but
    // is not written yet (the rest of a file taken ahead by its size).
    void wrote(qint64 bytes, qint64 pending);

private:
    void measureAgain(qint64 pending);
    [[noreturn]] void failNoSpace() const;
    [[noreturn]] void failNoInodes() const;

    std::function<DiskRoom()> m_measure;
    QString m_folder;
    qint64 m_block;
    qint64 m_bytesLeft;
    qint64 m_inodesLeft;
    qint64 m_writtenSinceMeasure = 0;
    int m_entriesSinceMeasure = 0;
};

// What unpacking reports and asks while it runs.
struct UnpackHooks
{
    // True when the user has cancelled: unpacking stops at once.
    std::function<bool()> cancelled;
    // (status, value, text) as the progress dialog takes them.
    std::function<void(const QString &, int, const QString &)> progress;
    // The most bytes the unpacked files may hold together, with the data
    // of the entries passed over (folders, skipped entries), which is
    // unpacked as well.
    qint64 maxBytes = kMaxPullBytes;
    // The most entries the archive may hold.
    int maxEntries = kMaxPullEntries;
    // The room free in the unpack folder, asked when unpacking starts and
    // again as it goes on (see DiskBudget); freeRoom when not set.
    std::function<DiskRoom(const QString &)> room;
};

// Unpacks the archive at archivePath below folder, which exists. The
// archive is read as a cpio archive, gzip-compressed or not, and as nothing
// else: no other format or compression, and no outside program. It comes
// from the phone and is not trusted: only folders and regular files are
// made, and only inside folder. A hard link to a file made before becomes a
// file of its own with the data of its set (which the archive carries with
// one of the names only), copied to every name of the set. A symbolic link,
// a hard link to nothing made here, a device or any other kind of entry is
// skipped, the first few with a log line each, and their count goes to
// *skipped (when given) on success; so are the names of a set past its
// first kMaxLinkCopies copies.
// A name that climbs out (".." components, an absolute path), more than
// hooks.maxEntries entries, files that would hold more than hooks.maxBytes
// together (with the data of the entries passed over), files and folders
// that would need more of the disk than was free when unpacking started
// (hooks.room, less kSpareBytes and kSpareInodes: every byte, rounded up
// to whole blocks, and every inode of the whole pull counted), a damaged
// or cut-off archive, an archive of another format and an archive without
// a single file are failures, thrown as std::runtime_error with the text
// for the user. False when cancelled.
// A failure or a cancel removes whatever was made below folder. buffer is
// the transfer buffer (grown to kChunkSize when smaller). The disk writes
// of every file are started as it is written but not waited for; made
// (when given) receives the files and folders made below folder, each after
// the folder that holds it, for the caller to flush with syncUnpacked.
bool unpackArchive(const QString &archivePath, const QString &folder, QByteArray &buffer,
                   const UnpackHooks &hooks, int *skipped = nullptr,
                   QStringList *made = nullptr);

// Flushes the paths an unpack made and then folder itself to the disk,
// contents before the folder that holds them. Throws std::runtime_error
// when one of them cannot be flushed; false when cancelled (cancelled, when
// set, is asked before each path). Either way the paths in made are
// removed, so that a flush that does not end leaves nothing of the pull.
bool syncUnpacked(const QStringList &made, const QString &folder,
                  const std::function<bool()> &cancelled = {});

// The entry name as it is stored: a leading "./" and the characters
// : * ? " < > | removed. Folder separators stay.
QString cleanEntryName(const QString &name);

} // namespace filerelay
