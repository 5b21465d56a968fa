#pragma once

#include "backup/cachemanifestdb.h"
#include "backup/mbdbrecord.h"

#include <QDir>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>

#include <memory>

class BackupFileNode;
class BackupManifest;
class ProgressForm;

// Makes a store folder out of an iPhone backup: copies (and, in an unlocked
// encrypted backup, decrypts) the backup's "Library/SMS" and
// "Library/AddressBook" into "file-relay/var/mobile/Library" below the cache
// folder, where the message store opens them. The cache folder's
// "manifest.db" remembers the modification time, size and digest of every
// file's record when it was copied, and whether the copy was decrypted, so a
// later run copies only the files whose record changed in any of these (or
// whose cached copy is gone or of another size).
//
// A run is all or nothing: changed files are first written into a staging
// folder inside the cache folder and moved into place, and their rows
// recorded in one transaction, only once every one of them is complete. The
// moves are recorded first (SwapJournal): a run killed among them is
// finished by the next one, whose rows then match again. A
// run that fails or is cancelled leaves the previous cache as it was (a cache
// folder that the run itself created is removed again).
//
// The message database and the address book (with their side files) must
// be whole, or the run fails; a run on a backup without its message
// database fails too. A copy of one of these databases that the backup no
// longer holds (the address book, a log) goes from the cache, so that
// nothing of an earlier backup is shown as this one's. Any other file whose backup file is missing
// or not as its record says (an attachment photo cut short, say) is left
// out: nothing is written in its place, an earlier copy of it goes, and the
// run's success box names what was left out. A fault that is not one
// file's own (a key that does not open the backup's files, a cache that
// cannot be written) fails the run whatever the file.
//
// A run holds the cache folder's store lock (NewStoreGuard) from before it
// looks at the folder until it ends: two runs on one cache (two windows, two
// copies of the program opening the same backup) take turns, so that
// neither takes the other's staging folder for a stale one, nor removes a
// cache folder that the other filled as one it made itself. A cache folder
// whose lock cannot be made is not touched; the run fails with the reason.
// Names from the
// backup never leave the cache folder: names that could climb out are
// skipped, and a link or a non-folder in the way fails the run. Entries
// that come to one name in the cache are not written over one another: the
// first keeps the name (a name kept as the backup gives it before one that
// had to be changed, the earlier domain before a later one) and the others
// are left out and named in the success box. The record says which backup
// file each such place, and each file whose name was changed, holds (see
// CacheFileOwners), so that the readers give a message's attachment no
// other backup file's contents.
//
// The files are copied by the backup's file list as it is on disk when the
// run begins (with the lock held and any broken-off change of the backup
// finished): when Manifest.mbdb is no longer the one the manifest was
// loaded from (a merge has rewritten it since), the run builds a list of
// its own from the file on disk and leaves the caller's manifest as it is.
// Before the copies go in, Manifest.mbdb must still be that one and no
// change of the backup under way; otherwise the run fails and the cache
// stays as it was. No file is ever cached under a record it was not
// copied by.
//
// Built on the caller's stack with a ProgressForm and run with
// ProgressForm::runJob; the manifest must not change while it runs.
class ITunesCacheSMSThread : public QThread
{
public:
    // The cache folder is the data folder's "itunes_cache/" followed by
    // backupCacheKey of the manifest.
    ITunesCacheSMSThread(BackupManifest *manifest, ProgressForm *form, QObject *parent = nullptr);
    // A cache folder of the caller's choice (a phone's own store folder).
    ITunesCacheSMSThread(BackupManifest *manifest, const QDir &cacheFolder, ProgressForm *form,
                         QObject *parent = nullptr);
    ~ITunesCacheSMSThread() override;

    // The cache folder; the message database is its
    // "file-relay/var/mobile/Library/SMS/sms.db".
    QDir cacheDir() const { return cacheFolder; }
    // Paths, relative to the cache folder, of the files the last successful
    // run copied.
    const QStringList &copiedFiles() const { return m_copied; }
    // Paths, relative to the cache folder, of the files the last successful
    // run left out: files other than the message database and the address
    // book whose backup file is missing or not as its record says. The
    // cache holds no file in their place. Files left out because they have
    // no place in the cache (a name no file may have, a place another entry
    // took) are named in the success box but have no path here.
    QStringList leftOutFiles() const;

    // Stages the changed files of one node (recursively for a folder) that
    // belong in targetFolder, a folder inside the cache folder; run() moves
    // them into place. A file other than the databases whose backup file is
    // missing or damaged is left out (see leftOutFiles). Throws the integer
    // -1 when the user cancelled and std::runtime_error when a file cannot
    // be extracted otherwise.
    void cacheNode(const BackupFileNode *node, const QDir &targetFolder);

    BackupManifest *manifest;
    ProgressForm *form;
    QDir cacheFolder;
    CacheManifestDb cacheDb;

protected:
    void run() override;

private:
    struct Staged
    {
        QString relativePath; // below the cache folder
        QString stagedPath; // empty for a folder
        QString fileId;
        CachedFile cached;
        const BackupFileNode *node = nullptr;
    };

    struct LeftOut
    {
        QString relativePath; // below the cache folder; empty for a file without a place there
        QString fileId;
        QString label; // domain/path, as the box names it
    };

    // Makes m_source the file list of the backup as it is on disk now:
    // the manifest's own when its Manifest.mbdb is unchanged, else one
    // built afresh. Throws std::runtime_error when it cannot be read.
    void useFileListOnDisk();
    // Throws std::runtime_error when a change of the backup is under way or
    // Manifest.mbdb is no longer the one the run copies by.
    void checkFileListUnchanged() const;
    void cacheNodeAt(const BackupFileNode *node, const QString &relativeFolder);
    void leaveOut(const BackupFileNode *node, const QString &relativePath, const QString &fileId,
                  const QString &why);
    // The text of the success box: what was left out, or empty (no box).
    QString leftOutText() const;
    // Takes relativePath (below the cache folder) for node in this run;
    // false, with a warning, when another node has it. named is the path
    // the node would have with its name as the backup gives it. Notes the
    // places whose file is not simply the backup file of their own path.
    bool claim(const QString &relativePath, const BackupFileNode *node, const QString &named);
    // Leaves out the file of node, or every file below a folder node, that
    // has no place in the cache (a name no file may have, a place another
    // entry took), so that the box names them too.
    void leaveOutUnplaced(const BackupFileNode *node, const QString &why);
    void commitStaged();
    QStringList staleSideFiles(const Staged &file) const;
    bool cancelled() const;

    // The file list the run copies by (manifest, or m_current), and the
    // identity of the Manifest.mbdb it was built from.
    BackupManifest *m_source = nullptr;
    std::unique_ptr<BackupManifest> m_current;
    MbdbFileIdentity m_sourceIdentity;
    QString m_stagingPath;
    QList<Staged> m_staged;
    struct Claim
    {
        const BackupFileNode *node = nullptr;
        QString named; // its path with its name as the backup gives it
    };
    QHash<QString, Claim> m_claimed;
    // The places (below the cache folder, lower case) that hold the file
    // of this run's record: copied now, or a copy that is still its own.
    QSet<QString> m_placed;
    // The places (below the cache folder) whose file is not simply the
    // backup file of their own path: the owner's path with its name as the
    // backup gives it, or a null text where no one backup file owns the
    // place (two of one path, a file where a folder was kept). Kept in the
    // cache's record so that a record's attachment is given only its own
    // file (CacheFileOwners).
    QHash<QString, QString> m_owners;
    QStringList m_copied;
    QList<LeftOut> m_leftOut;
    int m_stageCounter = 0;
};

// The data folder's "cache" (not created).
QDir cacheFolder();
// The data folder's "itunes_cache" (not created).
QDir itunesCacheFolder();

// Makes the folder relativePath (a "/"-separated path) below root, creating
// what is missing, and returns its absolute path. Throws std::runtime_error
// when a component is unsafe (empty, "." or "..", with a backslash) or the
// place of a component is taken by a symbolic link or by something other
// than a folder: nothing below root ever leads outside it.
QString makeFolderInside(const QDir &root, const QString &relativePath);
