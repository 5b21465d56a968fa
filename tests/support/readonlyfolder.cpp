/*
 * As root, the process first leaves the machine's mount namespace through
 * enterPrivateMountNamespace, and each ReadOnlyFolder then bind-mounts its folder over itself and
 * remounts it read-only, detaching the mount on destruction. Any other user instead has the write
 * permission taken from the folder and from every folder below it, and given back on destruction.
 * The outcome of the namespace step is kept in two globals that the constructor reads, so as root
 * enterPrivateMountNamespace must have run before any ReadOnlyFolder is made.
 */
#include "tests/support/readonlyfolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {
// Set only after both the unshare and the private remount of / succeeded; without it a root
// constructor refuses to mount, so no bind mount can reach the rest of the machine.
bool g_privateNamespace = false;
// Stays as is when the namespace function never ran, so a root ReadOnlyFolder reports that.
QString g_namespaceError = QStringLiteral("no private mount namespace was made");
} // namespace

bool enterPrivateMountNamespace()
{
    // Other users go by permissions and need no namespace.
    if (::geteuid() != 0)
        return true;
    if (::unshare(CLONE_NEWNS) != 0) {
        g_namespaceError
                = QStringLiteral("unshare: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        g_namespaceError = QStringLiteral("private mounts: %1")
                                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    g_privateNamespace = true;
    return true;
}

ReadOnlyFolder::ReadOnlyFolder(const QString &path)
    : m_path(QDir(path).absolutePath())
{
    const QByteArray p = QFile::encodeName(m_path);
    if (::geteuid() == 0) {
        if (!g_privateNamespace) {
            m_error = g_namespaceError;
            return;
        }
        // Binding the folder over itself, recursively, gives a mount of its own whose flags can
        // change without touching the filesystem beneath.
        if (::mount(p.constData(), p.constData(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            m_error = QStringLiteral("bind mount: %1")
                              .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        // Set before the remount, so the destructor detaches the bind even when the remount fails.
        m_mounted = true;
        // A bind mount takes the read-only flag only through a remount like this one.
        if (::mount(nullptr, p.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr)
            != 0) {
            m_error = QStringLiteral("read-only remount: %1")
                              .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        return;
    }
    // The folder itself first, then every folder below it, hidden ones included; files are left as
    // they are.
    QStringList folders {m_path};
    QDirIterator it(m_path, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        folders << it.next();
    for (const QString &f : folders) {
        QFile::setPermissions(
                f, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadUser | QFile::ExeUser);
        // Listed whatever setPermissions returned, so the destructor gives write back to each one.
        m_chmodded.append(f);
    }
    // The kernel's own test decides: the folder counts as read-only only when writing there is
    // refused.
    if (::access(p.constData(), W_OK) == 0)
        m_error = QStringLiteral("the folder stays writable");
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    // MNT_DETACH detaches lazily, so the unmount goes through even while files under the folder
    // are open.
    if (m_mounted)
        ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    for (const QString &f : std::as_const(m_chmodded))
        QFile::setPermissions(f,
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                      | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
}
