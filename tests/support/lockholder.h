#pragma once

#include <QProcess>
#include <QString>

// Another process that holds a lock file the way a live writer does (an
// flock on it, written apart from the program's own locking): the lock
// goes when the process ends.
struct LockHolder
{
    QProcess process;

    explicit LockHolder(const QString &lockPath)
    {
        process.start("python3",
                      {"-c",
                       "import fcntl, sys, time\n"
                       "f = open(sys.argv[1], 'a')\n"
                       "fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                       "print('held', flush=True)\n"
                       "time.sleep(120)\n",
                       lockPath});
    }
    bool holds() { return process.waitForReadyRead(10000) && process.readAll().startsWith("held"); }
    ~LockHolder()
    {
        process.kill();
        process.waitForFinished(5000);
    }
};
