#pragma once

#include <QString>
#include <QStringList>

// A folder that this process cannot write in, as on a read-only disk.
// Permissions do not bind root, so as root the folder is bind-mounted
// read-only over itself in a mount namespace of the process's own (see
// enterPrivateMountNamespace): the mount goes with the process, however it
// ends. Any other user loses the write permission of the folder and of every
// folder below it. Undone on destruction.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(const QString &path);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;

    // Whether the folder is read-only now; else why not.
    bool isReadOnly() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

private:
    QString m_path;
    QString m_error;
    bool m_mounted = false;
    QStringList m_chmodded; // folders whose write permission was taken
};

// For root: gives the process a mount namespace of its own whose mounts do
// not reach the rest of the machine. It must run while the process has one
// thread only: call it from a static object's initializer of the test
// program. True when done (or not needed: not root).
bool enterPrivateMountNamespace();
