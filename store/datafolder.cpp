#include "store/datafolder.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

namespace {
// Filled by the first dataFolder call, fixed afterwards.
QString g_dataFolderPath;
QMutex g_dataFolderLock;
} // namespace

QString roamingAppDataFolder()
{
#ifdef Q_OS_WIN
    QDir home = QDir::home();
    if (home.exists(QStringLiteral("AppData/Roaming")))
        return home.absoluteFilePath(QStringLiteral("AppData/Roaming"));
    return home.absoluteFilePath(QStringLiteral("Application Data"));
#else
    // The XDG data home, read at each call (tests point it elsewhere).
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return QDir::cleanPath(xdg);
    return QDir::home().absoluteFilePath(QStringLiteral(".local/share"));
#endif
}

QString defaultBaseFolder()
{
    return QDir(roamingAppDataFolder()).absoluteFilePath(QLatin1String(kBrandFolder));
}

QString redirectFilePath()
{
    return QDir(defaultBaseFolder())
            .absoluteFilePath(QLatin1String(kProductId) + QStringLiteral(".redirect"));
}

bool openRegularFile(QFile &file, QString *error)
{
    const auto refuse = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
#ifdef Q_OS_WIN
    if (!QFileInfo(file.fileName()).isFile())
        return refuse(QStringLiteral("it is not a regular file"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return refuse(file.errorString());
    return true;
#else
    const QByteArray name = QFile::encodeName(file.fileName());
    // Looked at first, so that no pipe is ever opened at all; the open and
    // its check below catch one swapped in after this look.
    struct stat before {};
    if (::stat(name.constData(), &before) == 0 && !S_ISREG(before.st_mode))
        return refuse(QStringLiteral("it is not a regular file"));
    int fd = -1;
    do {
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return refuse(qt_error_string(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(QStringLiteral("it is not a regular file"));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered,
                   QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refuse(file.errorString());
    }
    return true;
#endif
}

std::optional<QByteArray> readRegularFile(const QString &path, qint64 maxBytes, QString *error)
{
    QFile file(path);
    if (!openRegularFile(file, error))
        return std::nullopt;
    QByteArray bytes = file.read(std::max<qint64>(maxBytes, 0));
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = file.errorString();
        return std::nullopt;
    }
    return bytes;
}

bool replaceKeptFile(const QString &path, const QByteArray &bytes)
{
    const QFileInfo info(path);
    if (info.isSymLink() || info.isJunction()) {
        // Written through, the link would have a file elsewhere replaced.
        if (!QFile::remove(path))
            return false;
    } else if (info.isDir()) {
        return false;
    }
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

QString readRedirectFolder()
{
    // A path, not a file's worth of anything.
    constexpr qint64 kMaxRedirectBytes = 64 * 1024;
    const std::optional<QByteArray> content
            = readRegularFile(redirectFilePath(), kMaxRedirectBytes + 1);
    if (!content || content->size() > kMaxRedirectBytes)
        return QString();
    QByteArray bytes = *content;
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    const QString path = QString::fromUtf8(bytes);
    // Only an absolute path of an existing folder: a file could never hold
    // the data folder, and a relative path would depend on the working folder.
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || !QFileInfo(path).isDir())
        return QString();
    return path;
}

void writeRedirectFolder(const QString &path)
{
    replaceKeptFile(redirectFilePath(), path.toUtf8());
}

QDir dataFolder()
{
    QString path;
    {
        QMutexLocker lock(&g_dataFolderLock);
        if (g_dataFolderPath.isEmpty()) {
            QString base = readRedirectFolder();
            if (base.isEmpty())
                base = defaultBaseFolder();
            g_dataFolderPath = QDir(base).absoluteFilePath(QLatin1String(kProductId));
        }
        path = g_dataFolderPath;
    }
    QDir().mkpath(path);
    return QDir(path);
}

void resetDataFolderCache()
{
    QMutexLocker lock(&g_dataFolderLock);
    g_dataFolderPath.clear();
}

QDir localDatabasesFolder()
{
    const QString path = dataFolder().absoluteFilePath(QStringLiteral("local_databases"));
    QDir dir(path);
    if (!dir.exists())
        QDir().mkpath(path);
    return dir;
}

namespace {

// The first free "base(n).suffix" beside path, trying n from *next on; *next
// is left at the number after the one handed out. probes counts the names
// looked at.
QString numberedFreePath(const QFileInfo &info, qint64 *next, qint64 *probes)
{
    const QString name = info.fileName();
    const qsizetype firstDot = name.indexOf(QLatin1Char('.'));
    const qsizetype lastDot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = firstDot < 0 ? name : name.left(firstDot);
    const QString suffix = lastDot < 0 ? QString() : name.mid(lastDot + 1);
    const QDir folder = info.absoluteDir();
    for (qint64 n = std::max<qint64>(*next, 1);; ++n) {
        // The number is put in on its own: a name holding "%1" keeps it.
        QString candidate = base + QStringLiteral("(%1)").arg(n);
        if (!suffix.isEmpty())
            candidate += QLatin1Char('.') + suffix;
        const QFileInfo c(folder.absoluteFilePath(candidate));
        if (probes)
            ++*probes;
        if (!c.exists() && !c.isSymLink()) {
            *next = n + 1;
            return c.absoluteFilePath();
        }
    }
}

} // namespace

QString uniqueFilePath(const QString &path)
{
    const QFileInfo info(path);
    // A dangling link counts as taken, too.
    if (!info.exists() && !info.isSymLink())
        return path;
    qint64 next = 1;
    return numberedFreePath(info, &next, nullptr);
}

namespace {
std::function<void(const QString &)> &placeHookSlot()
{
    static std::function<void(const QString &)> hook;
    return hook;
}
} // namespace

void beforePlacingFile(const QString &target)
{
    if (const auto &hook = placeHookSlot())
        hook(target);
}

void UniqueFileNames::setPlaceHook(std::function<void(const QString &)> hook)
{
    placeHookSlot() = std::move(hook);
}

QString foldedFileName(const QString &name)
{
    return name.normalized(QString::NormalizationForm_C).toCaseFolded();
}

QStringList caseVariantsIn(const QString &folder, const QString &name)
{
    const QString folded = foldedFileName(name);
    QStringList variants;
    const QStringList entries = QDir(folder).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &e : entries)
        if (e != name && foldedFileName(e) == folded)
            variants << e;
    return variants;
}

UniqueFileNames::Folder &UniqueFileNames::folderOf(const QString &folder)
{
    auto it = m_folders.find(folder);
    if (it != m_folders.end())
        return it.value();
    Folder &f = m_folders[folder];
    // What the folder holds already, read once: an entry that differs from
    // a wanted name only in case is found here, on any disk.
    ++m_probes;
    const QStringList entries = QDir(folder).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QString &e : entries)
        f.taken.insert(foldedFileName(e));
    return f;
}

bool UniqueFileNames::isFree(Folder &f, const QString &path, const QString &folded)
{
    if (f.taken.contains(folded))
        return false;
    ++m_probes;
    const QFileInfo info(path);
    // A dangling link counts as taken, too.
    if (info.exists() || info.isSymLink()) {
        f.taken.insert(folded);
        return false;
    }
    return true;
}

QString UniqueFileNames::path(const QString &path)
{
    const QFileInfo info(path);
    const QString folder = QDir::cleanPath(info.absolutePath());
    Folder &f = folderOf(folder);
    const QString name = info.fileName();
    const QString folded = foldedFileName(name);
    if (isFree(f, path, folded)) {
        f.taken.insert(folded);
        return path;
    }
    const qsizetype firstDot = name.indexOf(QLatin1Char('.'));
    const qsizetype lastDot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = firstDot < 0 ? name : name.left(firstDot);
    const QString suffix = lastDot < 0 ? QString() : name.mid(lastDot + 1);
    qint64 &next = m_next[folder + QLatin1Char('/') + folded];
    for (qint64 n = std::max<qint64>(next, 1);; ++n) {
        // The number is put in on its own: a name holding "%1" keeps it.
        QString candidate = base + QStringLiteral("(%1)").arg(n);
        if (!suffix.isEmpty())
            candidate += QLatin1Char('.') + suffix;
        const QString candidatePath = folder + QLatin1Char('/') + candidate;
        const QString candidateFolded = foldedFileName(candidate);
        if (isFree(f, candidatePath, candidateFolded)) {
            f.taken.insert(candidateFolded);
            next = n + 1;
            return candidatePath;
        }
    }
}

QString UniqueFileNames::place(const QString &wanted,
                               const std::function<PlaceOutcome(const QString &)> &make,
                               QString *error)
{
    // Each name that turns out taken counts as taken from then on, so that
    // every round tries another; a folder that keeps filling up is given up.
    constexpr int kTries = 100;
    for (int i = 0; i < kTries; ++i) {
        const QString target = path(wanted);
        beforePlacingFile(target);
        switch (make(target)) {
        case PlaceOutcome::Placed:
            return target;
        case PlaceOutcome::Taken:
            continue;
        case PlaceOutcome::Failed:
            // The step's own reason, when it gave one in *error, stays.
            if (error && error->isEmpty())
                *error = QStringLiteral("Cannot create %1.").arg(QDir::toNativeSeparators(target));
            return QString();
        }
    }
    if (error)
        *error = QStringLiteral("No free name for %1.").arg(QDir::toNativeSeparators(wanted));
    return QString();
}

namespace {
PlaceOutcome placeFailure(QString *error, int code)
{
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(code));
    return PlaceOutcome::Failed;
}

#ifndef Q_OS_WIN
std::atomic<int> g_stagingRemovalFailure {0};

// Takes the staging name away once the file is in place under to. The file
// is placed whether or not that works; when it does not, the name left
// behind is told in *error and in the log, so that it is not left unseen.
PlaceOutcome dropStagingName(const QByteArray &from, const QByteArray &to, QString *error)
{
    int code = g_stagingRemovalFailure.load(std::memory_order_relaxed);
    if (!code && ::unlink(from.constData()) != 0)
        code = errno;
    // Gone already (taken away by someone else): nothing is left.
    if (code && code != ENOENT) {
        const QString note = QStringLiteral("%1 is in place, but the staging file %2 could not "
                                            "be removed: %3")
                                     .arg(QDir::toNativeSeparators(QFile::decodeName(to)),
                                          QDir::toNativeSeparators(QFile::decodeName(from)),
                                          QString::fromLocal8Bit(std::strerror(code)));
        qWarning().noquote() << note;
        if (error)
            *error = note;
    }
    return PlaceOutcome::Placed;
}

// A copy of from made at to only when nothing is there, flushed to the disk.
PlaceOutcome copyToNewFile(const QByteArray &from, const QByteArray &to, QString *error)
{
    const int in = ::open(from.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return placeFailure(error, errno);
    const int out = ::open(to.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) {
        const int code = errno;
        ::close(in);
        return code == EEXIST ? PlaceOutcome::Taken : placeFailure(error, code);
    }
    struct stat st {};
    if (::fstat(in, &st) == 0)
        ::fchmod(out, st.st_mode & 07777);
    char buffer[1 << 16];
    int code = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            code = n < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                code = w < 0 ? errno : ENOSPC;
                break;
            }
            done += w;
        }
        if (code)
            break;
    }
    if (!code && ::fsync(out) != 0)
        code = errno;
    if (::close(out) != 0 && !code)
        code = errno;
    ::close(in);
    if (code) {
        ::unlink(to.constData());
        return placeFailure(error, code);
    }
    return dropStagingName(from, to, error);
}
#endif
} // namespace

namespace {
std::atomic<int> g_firstPlaceMethod {int(PlaceMethod::Rename)};

bool placeMethodRefused(PlaceMethod method)
{
    return int(method) < g_firstPlaceMethod.load(std::memory_order_relaxed);
}
} // namespace

void setFirstPlaceMethod(PlaceMethod first)
{
    g_firstPlaceMethod.store(int(first), std::memory_order_relaxed);
}

void setStagingRemovalFailure(int code)
{
#ifndef Q_OS_WIN
    g_stagingRemovalFailure.store(code, std::memory_order_relaxed);
#else
    Q_UNUSED(code);
#endif
}

PlaceOutcome placeWithoutReplacing(const QString &staging, const QString &target, QString *error)
{
#ifdef Q_OS_WIN
    // The C library's rename of Windows never replaces a file.
    if (::_wrename(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(staging).utf16()),
                   reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(target).utf16()))
        == 0)
        return PlaceOutcome::Placed;
    const int code = errno;
    if (code == EEXIST || code == EACCES) {
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
            return PlaceOutcome::Taken;
    }
    return placeFailure(error, code);
#else
    const QByteArray from = QFile::encodeName(staging);
    const QByteArray to = QFile::encodeName(target);
#ifdef RENAME_NOREPLACE
    int code = placeMethodRefused(PlaceMethod::Rename) ? EINVAL : 0;
    if (!code) {
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE)
            == 0)
            return PlaceOutcome::Placed;
        code = errno;
    }
    if (code == EEXIST)
        return PlaceOutcome::Taken;
    // EINVAL: a file system without the flag; ENOSYS: a kernel without it.
    if (code != EINVAL && code != ENOSYS && code != EOPNOTSUPP)
        return placeFailure(error, code);
#else
    int code = 0;
#endif
    // A second name is made only where there is none.
    code = placeMethodRefused(PlaceMethod::Link) ? EPERM : 0;
    if (!code) {
        if (::link(from.constData(), to.constData()) == 0)
            return dropStagingName(from, to, error);
        code = errno;
    }
    if (code == EEXIST)
        return PlaceOutcome::Taken;
    // A file system without hard links (FAT, some network shares).
    if (code != EPERM && code != EOPNOTSUPP && code != ENOSYS && code != EMLINK && code != EXDEV)
        return placeFailure(error, code);
    return copyToNewFile(from, to, error);
#endif
}

QString sanitizeFileName(const QString &name)
{
    static const QRegularExpression forbidden(QStringLiteral("[\\\\/:*?\"<>|]"));
    QString s = name;
    s.remove(forbidden);
    return s.trimmed();
}

QString md5Hex(const QString &text)
{
    return QString::fromLatin1(
            QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

namespace {
void removeEntries(const QString &folder)
{
    QDir dir(folder);
    const QFileInfoList entries = dir.entryInfoList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &e : entries) {
        if (e.isSymLink() || e.isJunction()) {
            // The link itself goes; what it points at stays.
            if (!QFile::remove(e.absoluteFilePath()))
                QDir().rmdir(e.absoluteFilePath());
        } else if (e.isDir()) {
            removeEntries(e.absoluteFilePath());
            QDir().rmdir(e.absoluteFilePath());
        } else {
            QFile::remove(e.absoluteFilePath());
        }
    }
}
} // namespace

void removeFolderRecursively(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || info.isJunction()) {
        // A link given as the folder: remove the link, not its target.
        QFile::remove(info.absoluteFilePath());
        return;
    }
    if (!info.isDir())
        return;
    removeEntries(info.absoluteFilePath());
    QDir().rmdir(info.absoluteFilePath());
}

QString readOnlyPlaceOf(const QString &path)
{
    if (path.isEmpty())
        return QString();
    const QString abs = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // access() answers for this process, root included: a read-only mount
    // refuses root too.
    const auto refused = [](const QString &p) {
        return ::access(QFile::encodeName(p).constData(), W_OK) != 0;
    };
    if (QFileInfo(abs).isDir())
        return refused(abs) ? abs : QString();
    // The nearest folder above that exists: a missing one would be made in it.
    QString folder = QFileInfo(abs).absolutePath();
    while (!QFileInfo(folder).isDir()) {
        const QString up = QFileInfo(folder).absolutePath();
        if (up == folder)
            return QString();
        folder = up;
    }
    if (refused(folder))
        return folder;
    const QFileInfo target(abs);
    if ((target.exists() || target.isSymLink()) && refused(abs))
        return abs;
    return QString();
}

void shellOpen(const QString &target)
{
    const QUrl url(target);
    if (url.isValid() && !url.scheme().isEmpty() && url.scheme().size() > 1)
        QDesktopServices::openUrl(url);
    else
        QDesktopServices::openUrl(QUrl::fromLocalFile(target));
}
