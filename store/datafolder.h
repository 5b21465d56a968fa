#pragma once

#include <QDir>
#include <QHash>
#include <QSet>
#include <QString>
#include <QFile>
#include <QStringList>

#include <functional>
#include <optional>

// The fixed identifier that names the data folder and the redirect file.
inline constexpr const char *kProductId = "A4E1C07B95D2368F0B7C4E19D3A5F826";
// The brand folder below the roaming application-data folder.
inline constexpr const char *kBrandFolder = "Quillmarsh";

// The roaming application-data folder: on Windows the home folder's
// "AppData/Roaming" (else "Application Data"); elsewhere the XDG data home.
QString roamingAppDataFolder();
// The brand folder's absolute path (nothing is created).
QString defaultBaseFolder();
// The redirect file's absolute path.
QString redirectFilePath();
// The path held by the redirect file when it is the absolute path of an
// existing folder, else an empty text.
QString readRedirectFolder();
// Stores path in the redirect file (the brand folder must exist).
void writeRedirectFolder(const QString &path);

// Opens file (its name set, not open) for reading when it names a regular
// file, through a link too. The open never blocks: a pipe, socket or device
// where a file should be (a hostile or broken folder) would
// block it, or the reads, for ever, and with them the window or job that
// reads; it is refused, also when swapped in after a check. False, with the
// reason in *error, when the file is refused or cannot be opened.
bool openRegularFile(QFile &file, QString *error);
// At most maxBytes of the file at path, read only from a regular file (a
// link to one counts): nullopt, with *error telling why, when there is
// none, when it cannot be read, or when it is something else (a folder, a
// pipe, a device), which could hold the reading up forever or never end.
// Never reads more than maxBytes, however long the file is.
std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes,
                                          QString *error = nullptr);
// The program's own small files in the data folder (the redirect file, the
// saved link line, the time of the last update check, the temporary backup
// folder's mark) are read with readRegularFile and written here: bytes go
// into a new file swapped in for whatever is at path. A link there is
// replaced itself, and what it names is left as it was. False when nothing
// was written (a folder is in the way, or the disk refused): what was there
// stays.
bool replaceKeptFile(const QString &path, const QByteArray &bytes);

// The per-user data folder, created when missing; its path is fixed by the
// first call of the process.
QDir dataFolder();
// Forgets the cached data-folder path so that the next dataFolder call
// looks again (tests only; the program never calls it).
void resetDataFolderCache();
// The data folder's "local_databases", created when missing.
QDir localDatabasesFolder();

// path itself when nothing exists there, else the first free "base(n).suffix"
// beside it.
QString uniqueFilePath(const QString &path);

// What came of putting a new file under a name.
enum class PlaceOutcome {
    Placed, // the file is there under that name
    Taken, // something is at that name already; it was left as it was
    Failed, // another failure; nothing was made at that name
};

// The form under which two file names are one on the disks exports are
// taken to (Windows, a Mac, a memory stick): Unicode case folding of the
// composed form, so that "Bob" and "bob", or a composed and a decomposed
// "É", are the same name.
QString foldedFileName(const QString &name);
// The entries of folder that are name on such a disk without being name
// itself ("Files" or "FILES" for "files"), sorted; none when the folder
// cannot be read.
QStringList caseVariantsIn(const QString &folder, const QString &name);

// Gives the finished file at staging the name target, in the same folder,
// without ever replacing what is at target: the system's rename that
// refuses to replace where the file system has it, else a second name made
// only where none is (then the first taken away), else a copy made only
// where nothing is. Taken when target is in use; staging is then left as it
// was. *error tells why on Failed. On Placed it is left empty, unless the
// file went in under a second name or as a copy and the staging name could
// not be taken away afterwards: the file is in place all the same, and
// *error (and the log) names the staging file left behind.
PlaceOutcome placeWithoutReplacing(const QString &staging, const QString &target,
                                   QString *error = nullptr);

// The ways placeWithoutReplacing has of putting a file in place, in the
// order it tries them.
enum class PlaceMethod { Rename, Link, Copy };
// For tests, so that each way can be run on any disk: the ways before
// first answer as on a file system that lacks them (the rename's flag
// unknown, hard links refused). Rename, all ways tried, in the program.
void setFirstPlaceMethod(PlaceMethod first);
// For tests: the staging name's removal after a second name or a copy is
// made answers the error code given, as on a disk that refuses it; 0, the
// system's own answer, in the program.
void setStagingRemovalFailure(int code);

// Called by every writer of export output just before it makes or puts a
// new file at target; runs the test hook of UniqueFileNames::setPlaceHook.
void beforePlacingFile(const QString &target);

// uniqueFilePath for the many files one job writes: the next number is
// remembered per name, so that a name that repeats thousands of times
// (attachments all called "image.jpg") does not try every number taken
// before again for each file. A name handed out counts as taken from then
// on, whether or not its file is made.
//
// Names are compared as foldedFileName does, on every disk: "bob.html" is
// not handed out beside "Bob.html", since the two would be one file once
// the folder is copied to a disk that ignores letter case. Each folder's
// entries are read once, when a name in it is first asked for.
class UniqueFileNames
{
public:
    QString path(const QString &path);

    // Makes a new file under a free name made from wanted (path's rule).
    // make is called with the path chosen and must create the file there
    // only when nothing is there, answering Taken when something is (an
    // exclusive open, placeWithoutReplacing). When the name was taken
    // between the choice and make, the next free name is tried. Returns the
    // path of the file made, or an empty text with *error set.
    QString place(const QString &wanted,
                  const std::function<PlaceOutcome(const QString &target)> &make,
                  QString *error = nullptr);

    // Names looked at in the file system so far.
    qint64 probes() const { return m_probes; }

    // Called (through beforePlacingFile) with each path chosen, just before
    // a new file is made or put there; for tests that put something at the
    // name in between. Not set in the program.
    static void setPlaceHook(std::function<void(const QString &target)> hook);

private:
    struct Folder
    {
        // The folded names of the folder's entries when it was read, and of
        // every name handed out in it since.
        QSet<QString> taken;
    };
    Folder &folderOf(const QString &folder);
    // Whether name (in folder f) is free now; counts the look.
    bool isFree(Folder &f, const QString &path, const QString &folded);

    QHash<QString, qint64> m_next; // by the folded wanted path
    QHash<QString, Folder> m_folders; // by the folder's clean absolute path
    qint64 m_probes = 0;
};
// name without \ / : * ? " < > | and trimmed.
QString sanitizeFileName(const QString &name);
// Lower-case hex MD5 of the UTF-8 bytes of text.
QString md5Hex(const QString &text);
// Deletes the folder and everything in it, hidden entries included, as far
// as it can. Symbolic links are removed, never followed: nothing outside the
// folder is touched. Failures are not reported.
void removeFolderRecursively(const QString &path);
// Where a write to path would be refused for want of write access (a
// read-only disk, missing permission): an existing folder when it cannot be
// written in; for a file (or a folder still to be made), the nearest existing
// folder above it when that cannot be written in, else the file itself when
// it exists and cannot be written to. Empty when nothing refuses.
QString readOnlyPlaceOf(const QString &path);

// Shows the folder (or opens the file) with the desktop's program for it,
// through the desktop's opener. When no program can be seen to take it (no
// opener, or an opener that ends in failure, such as when no file manager
// is installed), a warning box names the folder: at once, with false as the
// result, when no opener starts; once it has ended, when it fails later.
// GUI thread only.
bool openInExplorer(const QString &folder);
// Opens a URL or file with the desktop's default handler.
void shellOpen(const QString &target);
