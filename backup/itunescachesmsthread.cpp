#include "backup/itunescachesmsthread.h"

#include "backup/backupmanifest.h"
#include "store/datafolder.h"
#include "store/messagebox.h"
#include "store/newstoreguard.h"
#include "store/progressform.h"
#include "store/swapjournal.h"
#include "store/texts.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toUtf8().toStdString());
}

const char *const kBase = "file-relay/var/mobile/Library";
const char *const kSmsDb = "file-relay/var/mobile/Library/SMS/sms.db";
const char *const kStagingPrefix = ".cache-staging-";

// One name of a path: never a way up, across or out.
bool isSafeName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
            && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
            && !name.contains(QChar(0));
}

QString joinPath(const QString &folder, const QString &name)
{
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

// The files without which the store does not show the messages as the
// backup holds them: the message database and the address book that names
// their senders, each with the side files that are part of the database (a
// database read without its write-ahead log is an older one). Any other
// file (an attachment, a contact picture) that cannot be had from the
// backup is left out of the cache and named; one of these fails the run.
// A copy of one of them that an earlier run left and the backup no longer
// holds goes: read beside the backup's other files it would pass for the
// backup's own (an earlier backup's messages, its contacts' names).
const QStringList &essentialCachePaths()
{
    static const QStringList paths = [] {
        QStringList out;
        for (const char *db : {"/SMS/sms.db", "/AddressBook/AddressBook.sqlitedb"})
            for (const char *side : {"", "-wal", "-shm", "-journal"})
                out << QLatin1String(kBase) + QLatin1String(db) + QLatin1String(side);
        return out;
    }();
    return paths;
}

bool isEssentialCachePath(const QString &relativePath)
{
    return essentialCachePaths().contains(relativePath, Qt::CaseInsensitive);
}

// The child of parent named name (exact), or null.
const BackupFileNode *childNamed(const BackupFileNode *parent, const QString &name)
{
    if (!parent)
        return nullptr;
    for (const BackupFileNode *c : parent->children)
        if (c->name == name)
            return c;
    return nullptr;
}

// The backup's "Library/SMS" and "Library/AddressBook" folders: below the
// first top folder named "Library", each the first of its name (names
// compared without regard to case).
void findMessageFolders(const BackupManifest &manifest, const BackupFileNode **sms,
                        const BackupFileNode **addressBook)
{
    *sms = nullptr;
    *addressBook = nullptr;
    const BackupFileNode *library = nullptr;
    for (const BackupFileNode *c : manifest.root.children) {
        if (c->name.compare(QLatin1String("Library"), Qt::CaseInsensitive) == 0) {
            library = c;
            break;
        }
    }
    if (!library)
        return;
    for (const BackupFileNode *c : library->children) {
        if (!*sms && c->name.compare(QLatin1String("SMS"), Qt::CaseInsensitive) == 0)
            *sms = c;
        else if (!*addressBook
                 && c->name.compare(QLatin1String("AddressBook"), Qt::CaseInsensitive) == 0)
            *addressBook = c;
        if (*sms && *addressBook)
            break;
    }
}

QString manifestMbdbPath(const BackupManifest &manifest)
{
    return manifest.folder.absoluteFilePath(QStringLiteral("Manifest.mbdb"));
}

} // namespace

QDir cacheFolder()
{
    return QDir(dataFolder().filePath(QStringLiteral("cache")));
}

QDir itunesCacheFolder()
{
    return QDir(dataFolder().filePath(QStringLiteral("itunes_cache")));
}

QString makeFolderInside(const QDir &root, const QString &relativePath)
{
    QString path = QDir::cleanPath(root.absolutePath());
    if (relativePath.isEmpty())
        return path;
    for (const QString &part : relativePath.split(QLatin1Char('/'))) {
        if (!isSafeName(part))
            fail(ids("IDS_BACKUP_CACHE_UNSAFE_PATH_%1").arg(relativePath));
        path += QLatin1Char('/') + part;
        const QFileInfo info(path);
        if (info.isSymLink() || (info.exists() && !info.isDir()))
            fail(ids("IDS_BACKUP_CACHE_UNSAFE_PATH_%1").arg(QDir::toNativeSeparators(path)));
        if (!info.exists() && !QDir().mkdir(path) && !QFileInfo(path).isDir())
            fail(QStringLiteral("Cannot create the folder %1").arg(QDir::toNativeSeparators(path)));
    }
    return path;
}

ITunesCacheSMSThread::ITunesCacheSMSThread(BackupManifest *m, ProgressForm *f, QObject *parent)
    : ITunesCacheSMSThread(m, QDir(itunesCacheFolder().filePath(backupCacheKey(*m))), f, parent)
{ }

ITunesCacheSMSThread::ITunesCacheSMSThread(BackupManifest *m, const QDir &folder, ProgressForm *f,
                                           QObject *parent)
    : QThread(parent)
    , manifest(m)
    , form(f)
    , cacheFolder(folder.absolutePath())
    , cacheDb(cacheFolder.absoluteFilePath(QLatin1String(NewStoreGuard::kCacheRecordName)))
{ }

ITunesCacheSMSThread::~ITunesCacheSMSThread() = default;

bool ITunesCacheSMSThread::cancelled() const
{
    return form && (form->failed || form->hasEnded());
}

void ITunesCacheSMSThread::run()
{
    auto progress = [this](const QString &status, int value, const QString &text) {
        if (form)
            form->postUpdateProgress(status, value, text);
    };
    auto error = [this](const QString &text) {
        if (form)
            form->postErrorOccurred(text);
    };
    progress(ids("IDS_LOADING_ITUNES_BACKUP"), 99, QString());
    m_copied.clear();
    m_leftOut.clear();

    m_source = manifest;
    // Told from the file list as it was loaded, before anything is locked
    // or touched; told again from the list on disk once the folder is the
    // job's (below).
    const BackupFileNode *sms = nullptr;
    const BackupFileNode *addressBook = nullptr;
    findMessageFolders(*manifest, &sms, &addressBook);
    if (!sms) {
        error(ids("IDS_NOT_CONTAIN_SMS_DB_IN_ITUNES_BACKUP"));
        return;
    }
    // Copying an encrypted backup's stored bytes would fill the cache with
    // ciphertext posing as the phone's files.
    // Manifest.plist alone is not trusted with that: records that carry file
    // keys say the backup is encrypted, even when the plist is damaged.
    if (manifest->isEncrypted() && !manifest->keybag.isUnlocked()) {
        error(ids("IDS_ITUNES_BACKUP_LOCKED"));
        return;
    }

    // Another run on the same cache folder (another window, another copy of
    // the program opening the same backup) goes first; Cancel ends the wait.
    // Without the lock no run can tell what in the folder is its own: the
    // folder is then not touched at all.
    NewStoreGuard::Wait wait;
    if (form) // without one the wait is bounded instead
        wait.stop = [this] { return cancelled(); };
    wait.waiting = [this] {
        if (form)
            form->postUpdateProgress(QString(), -1,
                                     ids("Waiting for another job on this backup to finish..."));
    };
    NewStoreGuard guard(cacheFolder.absolutePath(),
                        cacheFolder.absoluteFilePath(QLatin1String(kSmsDb)), wait);
    if (!guard.locked()) {
        if (guard.failed())
            error(escapeForBox(guard.errorString()));
        else if (guard.timedOut())
            error(escapeForBox(QStringLiteral("%1 is in use by another job. Try again when it "
                                              "has finished.")
                                       .arg(QDir::toNativeSeparators(cacheFolder.absolutePath()))));
        return; // otherwise cancelled while waiting: nothing was touched
    }

    m_staged.clear();
    m_claimed.clear();
    m_owners.clear();
    m_placed.clear();
    m_stageCounter = 0;
    std::unique_ptr<QTemporaryDir> staging;
    // The source of this run goes with it: nodes of it are never kept.
    auto dropSource = [this] {
        m_placed.clear();
        m_claimed.clear();
        m_owners.clear();
        m_source = manifest;
        m_current.reset();
    };
    auto cleanUp = [&] {
        cacheDb.rollback();
        cacheDb.close();
        staging.reset();
        m_stagingPath.clear();
        m_staged.clear();
        dropSource();
        // A cache folder this run made goes again, and so does a message
        // database it put into an earlier one; never while another run may
        // have taken the folder over.
        guard.undo();
    };
    try {
        if (!QDir().mkpath(cacheFolder.absolutePath()))
            fail(QStringLiteral("Cannot create the folder %1")
                         .arg(QDir::toNativeSeparators(cacheFolder.absolutePath())));
        // A merge into the backup, or a run of this job, that was killed in
        // the middle of its swap is finished (or undone) first. A merge
        // that is still running in the backup (another window or copy of
        // the program) is waited out by the user: copied now, the cache
        // would hold part of it, and keep that when the merge is undone,
        // since the records it is checked against would be as before.
        const SwapJournal::Recovery backupRecovery
                = SwapJournal::recover(manifest->folder.absolutePath());
        if (backupRecovery == SwapJournal::Recovery::Busy)
            fail(backupBeingChangedText(manifest->folder));
        // A change that was broken off and cannot be finished here (its
        // record is damaged, a file it needs is gone, or the folder cannot
        // be written, as on read-only media) leaves files of before and
        // after it side by side: they are no one backup.
        if (backupRecovery == SwapJournal::Recovery::Failed)
            fail(ids("IDS_BACKUP_CHANGE_UNFINISHED_%1")
                         .arg(QDir::toNativeSeparators(manifest->folder.absolutePath())));
        // The file list the job was given may be older than the backup: a
        // merge (of this window, another one or another copy of the
        // program) or a recovery just above rewrote the message database
        // and Manifest.mbdb since the list was loaded. Copied by the old
        // list, the new database would be cached under its old record
        // (unnoticed when its size is the old one) and new attachments
        // left out. The list on disk now is the one the files are copied
        // by, and the one they are checked against before they go in.
        useFileListOnDisk();
        findMessageFolders(*m_source, &sms, &addressBook);
        if (!sms)
            fail(ids("IDS_NOT_CONTAIN_SMS_DB_IN_ITUNES_BACKUP"));
        if (m_source->isEncrypted() && !m_source->keybag.isUnlocked())
            fail(ids("IDS_ITUNES_BACKUP_LOCKED"));
        // The cache's own change (this job's, killed in its swap) is
        // finished or undone first; one that can be neither leaves it
        // mixed for good: it is made anew once cleared. The file_relay
        // pull into a phone's folder asks the same.
        guard.finishBrokenOffChange();
        // Staging folders that an interrupted run left behind: with the
        // lock held, no other run is staging.
        const QStringList stale = cacheFolder.entryList(
                {QLatin1String(kStagingPrefix) + QLatin1Char('*')},
                QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
        for (const QString &name : stale)
            removeFolderRecursively(cacheFolder.absoluteFilePath(name));

        staging = std::make_unique<QTemporaryDir>(
                cacheFolder.absoluteFilePath(QLatin1String(kStagingPrefix) + "XXXXXX"));
        if (!staging->isValid())
            fail(staging->errorString());
        m_stagingPath = staging->path();

        // The phone's backup tool may have begun on the folder since its
        // file list was read: files copied from it now would not make one
        // backup.
        checkSnapshotFinished(manifest->folder);
        cacheNodeAt(sms, QLatin1String(kBase));
        if (addressBook)
            cacheNodeAt(addressBook, QLatin1String(kBase));
        // A folder "SMS" without the message database (or with a link, or
        // an empty file without contents, in its place) is no message
        // store: the run would succeed on whatever database the cache
        // held before.
        if (!m_placed.contains(QString::fromLatin1(kSmsDb).toLower()))
            fail(ids("IDS_NOT_CONTAIN_SMS_DB_IN_ITUNES_BACKUP"));
        checkSnapshotFinished(manifest->folder);
        // A change of the backup that began, or ran its course, while the
        // files were read: they need not be those of the list they were
        // copied by.
        checkFileListUnchanged();
        // The files go in from here: a Cancel that came first keeps the
        // cache as it was, one that comes later is refused.
        if (cancelled() || (form && !form->beginCommit()))
            throw -1;
        if (!guard.stillHeld())
            fail(QStringLiteral("Nothing was changed in %1: its lock file was removed while this "
                                "job held it, so another job may be at work in it. Try again.")
                         .arg(QDir::toNativeSeparators(cacheFolder.absolutePath())));
        commitStaged();
        staging.reset();
        m_stagingPath.clear();
        m_staged.clear();
        dropSource();
        // The messages are there; the files that are not are named.
        if (form)
            form->postSucceed(leftOutText());
    } catch (int) {
        m_copied.clear();
        m_leftOut.clear();
        cleanUp();
    } catch (const std::exception &e) {
        m_copied.clear();
        m_leftOut.clear();
        cleanUp();
        error(boxTextOf(e));
    }
}

void ITunesCacheSMSThread::useFileListOnDisk()
{
    const QString path = manifestMbdbPath(*manifest);
    MbdbFileIdentity now;
    const QByteArray bytes = readMbdbFile(path, &now);
    m_sourceIdentity = now;
    if (now == manifest->mbdbIdentity) {
        m_source = manifest;
        return;
    }
    qInfo("%s changed since its file list was loaded: the files are copied by the list as it is "
          "now",
          qUtf8Printable(QDir::toNativeSeparators(path)));
    // The caller's manifest is the window's: it is left as it is (its nodes
    // may be in use there), and this run works from a list of its own. The
    // device facts and the unlocked keybag are the backup's, whatever its
    // file list holds.
    auto current = std::make_unique<BackupManifest>(manifest->folder.absolutePath());
    current->deviceInfo = manifest->deviceInfo;
    current->displayName = manifest->displayName;
    current->keybag = manifest->keybag;
    current->buildFileTree(parseMbdb(bytes, path));
    current->mbdbIdentity = now;
    m_current = std::move(current);
    m_source = m_current.get();
}

void ITunesCacheSMSThread::checkFileListUnchanged() const
{
    if (QFileInfo::exists(SwapJournal::recordPath(manifest->folder.absolutePath())))
        fail(backupBeingChangedText(manifest->folder));
    MbdbFileIdentity now;
    readMbdbFile(manifestMbdbPath(*manifest), &now);
    if (!(now == m_sourceIdentity))
        fail(backupChangedDuringCopyText(manifest->folder));
}

QString ITunesCacheSMSThread::leftOutText() const
{
    if (m_leftOut.isEmpty())
        return QString();
    // A few names tell the user what is missing; a long list would bury
    // the box.
    constexpr qsizetype kNamed = 10;
    QStringList lines {ids("IDS_BACKUP_FILES_LEFT_OUT_%1").arg(m_leftOut.size())};
    for (qsizetype i = 0; i < m_leftOut.size() && i < kNamed; ++i)
        lines << escapeForBox(m_leftOut.at(i).label);
    if (m_leftOut.size() > kNamed)
        lines << ids("IDS_BACKUP_FILES_LEFT_OUT_MORE_%1").arg(m_leftOut.size() - kNamed);
    return lines.join(QLatin1String("<br/>"));
}

QStringList ITunesCacheSMSThread::leftOutFiles() const
{
    QStringList out;
    for (const LeftOut &l : m_leftOut)
        if (!l.relativePath.isEmpty())
            out << l.relativePath;
    return out;
}

void ITunesCacheSMSThread::leaveOut(const BackupFileNode *node, const QString &relativePath,
                                    const QString &fileId, const QString &why)
{
    const QString label
            = node->record.domain.toString() + QLatin1Char('/') + node->record.path.toString();
    qWarning("Backup file %s (%s) left out of the cache: %s", qUtf8Printable(label),
             qUtf8Printable(fileId), qUtf8Printable(why));
    m_leftOut.append({relativePath, fileId, label});
}

void ITunesCacheSMSThread::cacheNode(const BackupFileNode *node, const QDir &targetFolder)
{
    const QString relative = cacheFolder.relativeFilePath(targetFolder.absolutePath());
    if (relative == QLatin1String("."))
        cacheNodeAt(node, QString());
    else
        cacheNodeAt(node, relative);
}

void ITunesCacheSMSThread::cacheNodeAt(const BackupFileNode *node, const QString &relativeFolder)
{
    if (form)
        form->postUpdateProgress(QString(), -1, ids("IDS_CACHING_BACKUP_FILE_%1").arg(node->name));
    if (cancelled())
        throw -1;
    if (m_stagingPath.isEmpty())
        fail(QStringLiteral("ITunesCacheSMSThread::cacheNode: called outside a run"));

    const MbdbRecord &record = node->record;
    if (record.isDirectory()) {
        if (!isSafeName(node->name)) {
            leaveOutUnplaced(node, QStringLiteral("its folder's name cannot be a folder name"));
            return;
        }
        const QString folder = joinPath(relativeFolder, node->name);
        if (!claim(folder, node, folder)) {
            leaveOutUnplaced(node, QStringLiteral("its folder's place in the cache is taken"));
            return;
        }
        m_staged.append({folder, QString(), QString(), CachedFile(), node});
        // Two entries of one folder can come to one name in the cache (a
        // name that lost characters no file name may hold, a file of one
        // domain beside a file or folder of another): the first one keeps
        // it. Names the backup gives as they are go before those that had
        // to be changed, and otherwise the tree's order (the earlier
        // domain first) holds.
        for (const bool keptAsIs : {true, false})
            for (const BackupFileNode *child : node->children)
                if (keptAsIs
                    == (child->record.isDirectory() || sanitizeFileName(child->name) == child->name))
                    cacheNodeAt(child, folder);
        return;
    }

    const QString name = sanitizeFileName(node->name);
    if (!isSafeName(name)) {
        leaveOutUnplaced(node, QStringLiteral("its name cannot be a file name"));
        return;
    }
    const QString relativePath = joinPath(relativeFolder, name);
    if (!claim(relativePath, node, joinPath(relativeFolder, node->name))) {
        leaveOutUnplaced(node, QStringLiteral("its place in the cache is taken by another file"));
        return;
    }
    const QString id = record.fileId();
    CachedFile wanted;
    wanted.date = record.lastModified;
    wanted.size = record.size;
    wanted.digest = record.dataHash.isValid() ? record.dataHash.bytes : QByteArray();
    wanted.decrypted = m_source->isEncrypted();
    // Within one second a file can change more than once (a merge writes
    // whole seconds), so the time alone does not tell an unchanged file; nor
    // does a copy made before the backup was known to be encrypted hold the
    // plain contents.
    const std::optional<CachedFile> have = cacheDb.cachedFile(id);
    const QFileInfo cached(cacheFolder.absoluteFilePath(relativePath));
    if (have && have->date == wanted.date && have->size == wanted.size
        && have->digest == wanted.digest && have->decrypted == wanted.decrypted && cached.isFile()
        && !cached.isSymLink() && cached.size() == wanted.size) {
        m_placed.insert(relativePath.toLower());
        return;
    }
    const QFileInfo source(m_source->folder.absoluteFilePath(id));
    if (!source.exists() && !source.isSymLink()) {
        // Links and empty files may have no file in the backup. A file with
        // contents whose file is not there belongs to a backup that is
        // incomplete or still being written: the cache would miss it, and
        // the run is not called a success.
        if (record.size <= 0 || record.isSymlink())
            return;
        const QString missing
                = ids("IDS_BACKUP_FILE_MISSING_%1_%2")
                          .arg(QStringLiteral("%1 (%2/%3)")
                                       .arg(id, record.domain.toString(), record.path.toString()),
                               QDir::toNativeSeparators(m_source->folder.absolutePath()));
        if (isEssentialCachePath(relativePath))
            fail(missing);
        leaveOut(node, relativePath, id, missing);
        return;
    }
    const QString staged = m_stagingPath + QLatin1Char('/') + QString::number(++m_stageCounter);
    try {
        m_source->extractBackupFile(node, staged, nullptr, nullptr);
    } catch (const BackupFileDamaged &e) {
        // The file itself is not as its record says, or is a link that
        // leads out of the backup (and nothing of it was written). Only a
        // file the messages can do without is left out: a key that fails,
        // or a target that cannot be written, fails the run whatever the
        // file, and so does any fault of the databases.
        if (isEssentialCachePath(relativePath))
            throw;
        leaveOut(node, relativePath, id, QString::fromUtf8(e.what()));
        return;
    }
    m_staged.append({relativePath, staged, id, wanted, node});
    m_placed.insert(relativePath.toLower());
    killPoint("cache-staged");
}

void ITunesCacheSMSThread::leaveOutUnplaced(const BackupFileNode *node, const QString &why)
{
    if (node->record.isDirectory()) {
        for (const BackupFileNode *child : node->children)
            leaveOutUnplaced(child, why);
        return;
    }
    // A link of the phone's holds no contents of its own to lose.
    if (node->record.isSymlink())
        return;
    leaveOut(node, QString(), node->record.fileId(), why);
}

bool ITunesCacheSMSThread::claim(const QString &relativePath, const BackupFileNode *node,
                                 const QString &named)
{
    const auto taken = m_claimed.constFind(relativePath);
    if (taken == m_claimed.constEnd()) {
        m_claimed.insert(relativePath, {node, named});
        // A name that lost characters: the place is not its path's.
        if (named != relativePath)
            m_owners.insert(relativePath, named);
        return true;
    }
    // A record names its file by path: the kept file is its own only when
    // no other backup file left out here has that path too. A folder left
    // out takes nothing from the file in its place.
    if (!node->record.isDirectory()) {
        if (taken->node->record.isDirectory() || taken->named == named)
            m_owners.insert(relativePath, QString());
        else if (!m_owners.contains(relativePath))
            m_owners.insert(relativePath, taken->named);
    }
    const auto where = [](const BackupFileNode *n) {
        return n->record.domain.toString() + QLatin1Char(' ') + n->treePath();
    };
    qWarning("Backup %s %s skipped: its place in the cache is taken by %s",
             node->record.isDirectory() ? "folder" : "file", qUtf8Printable(where(node)),
             qUtf8Printable(where(taken->node)));
    return false;
}

void ITunesCacheSMSThread::commitStaged()
{
    // Every folder first, so that a link or a file in the way fails the run
    // before any cached file has changed.
    QStringList targets;
    for (const Staged &s : m_staged) {
        if (s.stagedPath.isEmpty()) {
            makeFolderInside(cacheFolder, s.relativePath);
            targets.append(QString());
            continue;
        }
        const qsizetype slash = s.relativePath.lastIndexOf(QLatin1Char('/'));
        const QString folder
                = makeFolderInside(cacheFolder, slash < 0 ? QString() : s.relativePath.left(slash));
        const QString target = folder + QLatin1Char('/') + s.relativePath.mid(slash + 1);
        const QFileInfo info(target);
        if (info.isDir() && !info.isSymLink())
            fail(ids("IDS_BACKUP_CACHE_UNSAFE_PATH_%1").arg(QDir::toNativeSeparators(target)));
        targets.append(target);
    }

    // The files go in by one rename each (a link in a file's place is
    // replaced, never followed), recorded first so that a kill in between
    // is finished by the next run; their rows follow, so that a row never
    // describes a file that is not in place.
    SwapJournal journal(cacheFolder.absolutePath());
    QStringList copied;
    for (qsizetype i = 0; i < m_staged.size(); ++i) {
        const Staged &s = m_staged.at(i);
        if (s.stagedPath.isEmpty())
            continue;
        journal.replace(targets.at(i), s.stagedPath);
        copied.append(s.relativePath);
    }
    for (qsizetype i = 0; i < m_staged.size(); ++i)
        if (!m_staged.at(i).stagedPath.isEmpty())
            for (const QString &side : staleSideFiles(m_staged.at(i)))
                journal.remove(side);
    for (const QString &path : essentialCachePaths()) {
        if (m_placed.contains(path.toLower()))
            continue;
        const QFileInfo info(cacheFolder.absoluteFilePath(path));
        if ((info.isFile() || info.isSymLink()) && !info.isDir())
            journal.remove(info.absoluteFilePath());
    }
    // A copy that an earlier run made of a file left out now is not the
    // file the backup's record describes: it goes, with its row, so that
    // the cache holds nothing in its place and the next run tries again.
    for (const LeftOut &l : std::as_const(m_leftOut)) {
        // A file without a place in the cache has no copy there to go.
        if (l.relativePath.isEmpty())
            continue;
        const QFileInfo info(cacheFolder.absoluteFilePath(l.relativePath));
        if ((info.isFile() || info.isSymLink()) && !info.isDir())
            journal.remove(info.absoluteFilePath());
    }
    // Which backup file each place holds, as a record of the message
    // database must be told it. While the files go in, a place whose owner
    // changes has none: a run broken off among the moves leaves old and new
    // files side by side, and neither owner may be given the other's.
    const std::optional<QHash<QString, QString>> ownersBefore = cacheDb.fileOwners();
    const bool ownersChanged = !ownersBefore || *ownersBefore != m_owners;
    if (journal.isEmpty() && m_leftOut.isEmpty() && !ownersChanged)
        return;
    if (ownersChanged && !journal.isEmpty()) {
        QHash<QString, QString> meanwhile = m_owners;
        const QHash<QString, QString> before = ownersBefore.value_or(QHash<QString, QString>());
        // (Owner paths are never empty: a null text differs from each.)
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            if (!m_owners.contains(it.key()) || m_owners.value(it.key()) != it.value())
                meanwhile.insert(it.key(), QString());
        for (auto it = m_owners.cbegin(); it != m_owners.cend(); ++it)
            if (!before.contains(it.key()))
                meanwhile.insert(it.key(), QString());
        cacheDb.begin();
        try {
            cacheDb.setFileOwners(meanwhile);
            cacheDb.commit();
        } catch (...) {
            cacheDb.rollback();
            throw;
        }
    }
    if (!journal.isEmpty()) {
        journal.begin();
        try {
            journal.commit();
        } catch (...) {
            // Files of this run that went in go again; a replaced one has
            // no row to match, so the next run copies it anew.
            journal.rollBack();
            throw;
        }
    }

    cacheDb.begin();
    try {
        for (const Staged &s : std::as_const(m_staged))
            if (!s.stagedPath.isEmpty())
                cacheDb.setCachedFile(s.fileId, s.cached);
        // The row of a file left out goes too, also of one without a place
        // (one that held the place in an earlier run): kept, it would pass
        // the other file now in that place for this one's copy when the
        // place comes back to it.
        std::optional<QSet<QString>> keptIds; // (a record listed twice is one file)
        for (const LeftOut &l : std::as_const(m_leftOut)) {
            if (l.relativePath.isEmpty()) {
                if (!keptIds) {
                    keptIds.emplace();
                    for (const Claim &c : std::as_const(m_claimed))
                        if (!c.node->record.isDirectory())
                            keptIds->insert(c.node->record.fileId());
                }
                if (keptIds->contains(l.fileId))
                    continue;
            }
            cacheDb.removeCachedEntry(l.fileId);
        }
        if (ownersChanged)
            cacheDb.setFileOwners(m_owners);
        cacheDb.commit();
        m_copied = copied;
    } catch (...) {
        cacheDb.rollback();
        throw;
    }
}

// A database file replaced under a write-ahead log or journal of its earlier
// self would be read through them: such side files that the backup does not
// hold themselves go with it.
QStringList ITunesCacheSMSThread::staleSideFiles(const Staged &file) const
{
    QStringList out;
    QString base = file.relativePath;
    static const QString kSuffixes[]
            = {QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal")};
    for (const QString &suffix : kSuffixes) {
        if (base.endsWith(suffix)) {
            base.chop(suffix.size());
            break;
        }
    }
    const QString nodeBase = file.node->name.left(file.node->name.size()
                                                  - (file.relativePath.size() - base.size()));
    for (const QString &suffix : kSuffixes) {
        const QString side = base + suffix;
        if (side == file.relativePath)
            continue;
        if (childNamed(file.node->parent, nodeBase + suffix))
            continue;
        const QString path = cacheFolder.absoluteFilePath(side);
        const QFileInfo info(path);
        if (info.isFile() || info.isSymLink())
            out.append(path);
    }
    return out;
}
