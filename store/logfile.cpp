#include "store/logfile.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTime>

#include <cstdio>
#include <cstdlib>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The log's state lives in one heap object that is never destroyed, so that
// a message sent while other static objects are being torn down still finds a
// valid lock and file; the handler is also removed at exit before that.
struct LogState
{
    QMutex lock;
    QString folder;
    QFile file;
    // The log file could not be made: not tried again this run (every
    // message would otherwise try the folder anew); the lines go to
    // standard error instead.
    bool unusable = false;
    bool atExitRegistered = false;
    QtMessageHandler previous = nullptr;
    bool installed = false;
};

LogState &state()
{
    static LogState *s = new LogState;
    return *s;
}

void restoreDefaultAtExit()
{
    uninstallLogHandler();
}

// Debug lines go to standard output too, and without a log file the others
// go to standard error. When nobody reads these any more (a pipe to a pager
// that quit, a session log that was restarted), a write to them would kill
// the process with SIGPIPE, whatever job it was in the middle of: it fails
// instead, and the line still reaches the log file. Only the default is
// replaced (as QProcess does), never a handler someone set.
void surviveClosedOutput()
{
#ifdef Q_OS_UNIX
    struct sigaction current = {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0
        || current.sa_handler != SIG_DFL)
        return;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

// "log-yyyyMMdd.txt", as openLogFile names the day's file.
bool isLogFileName(const QString &name)
{
    static const QLatin1String kHead("log-"), kTail(".txt");
    if (name.size() != kHead.size() + 8 + kTail.size() || !name.startsWith(kHead)
        || !name.endsWith(kTail))
        return false;
    for (qsizetype i = kHead.size(); i < kHead.size() + 8; ++i) {
        if (name.at(i) < u'0' || name.at(i) > u'9')
            return false;
    }
    return true;
}

#ifdef Q_OS_UNIX
// The day's file, made or appended to: a file of the log's own only. A link
// in its place is taken away and the file made anew (appended through, the
// link would have the lines written into whatever it names), and anything
// else than a regular file (a pipe, which holds every message once nobody
// reads it) is not written to.
bool openOwnLogFile(QFile &file, const QString &path, QString *why)
{
    const QByteArray name = QFile::encodeName(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(name.constData(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY
                                      | O_CLOEXEC,
                              0666);
        if (fd < 0) {
            if (errno == ELOOP && attempt == 0 && ::unlink(name.constData()) == 0)
                continue;
            *why = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        struct stat st = {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            *why = QStringLiteral("not a regular file");
            return false;
        }
        if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Append,
                       QFileDevice::AutoCloseHandle)) {
            ::close(fd);
            *why = file.errorString();
            return false;
        }
        return true;
    }
    *why = QStringLiteral("a link in its place could not be removed");
    return false;
}
#else
bool openOwnLogFile(QFile &file, const QString &path, QString *why)
{
    file.setFileName(path);
    if (file.open(QIODevice::ReadWrite | QIODevice::Append))
        return true;
    *why = file.errorString();
    return false;
}
#endif

bool openLogFile(LogState &s)
{
    if (s.file.isOpen())
        return true;
    if (s.unusable)
        return false;
    const QString name = QStringLiteral("log-%1.txt")
                                 .arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd")));
    QDir dir(s.folder);
    if (!dir.exists())
        QDir().mkpath(s.folder);
    const QString path = dir.absoluteFilePath(name);
    QString reason;
    if (openOwnLogFile(s.file, path, &reason))
        return true;
    s.unusable = true;
    const QByteArray why = QStringLiteral("The log file %1 cannot be written (%2); messages go "
                                          "to standard error.\n")
                                   .arg(path, reason)
                                   .toUtf8();
    std::fwrite(why.constData(), 1, size_t(why.size()), stderr);
    return false;
}

} // namespace

QString logLine(QtMsgType type, const QString &time, const QString &message)
{
    QString prefix;
    switch (type) {
    case QtDebugMsg:
        prefix = QStringLiteral("(D ");
        break;
    case QtWarningMsg:
        prefix = QStringLiteral("(W ");
        break;
    case QtCriticalMsg:
        prefix = QStringLiteral("(C ");
        break;
    case QtFatalMsg:
        prefix = QStringLiteral("(F ");
        break;
    default:
        prefix = QStringLiteral("(");
        break;
    }
    // Concatenation, not arg(): a "%" in the message is written as it is.
    return prefix + time + QStringLiteral(") ") + message + QLatin1Char('\n');
}

QString logSafe(const QString &text, qsizetype max)
{
    QString out;
    out.reserve(qMin(text.size(), qMax<qsizetype>(max, 0)) + 32);
    qsizetype i = 0;
    for (; i < text.size() && i < max; ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            if (i + 1 >= max)
                break;
            out += c;
            out += text.at(++i);
            continue;
        }
        switch (c.unicode()) {
        case u'\\':
            out += QLatin1String("\\\\");
            break;
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\r':
            out += QLatin1String("\\r");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (c.category() == QChar::Other_Control || c.isSurrogate() || c.unicode() == 0x2028
                || c.unicode() == 0x2029)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    if (i < text.size())
        out += QStringLiteral("... (%1 characters in all)").arg(text.size());
    return out;
}

void logMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    LogState &s = state();
    QMutexLocker lock(&s.lock);
    const bool open = openLogFile(s);
    const QString time = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
    if (type == QtDebugMsg) {
        const QByteArray out = message.toUtf8() + '\n';
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
        std::fflush(stdout);
    }
    if (open) {
        s.file.write(logLine(type, time, message).toUtf8());
        s.file.flush();
    } else if (type != QtDebugMsg) {
        // Without a log file the warnings still reach someone.
        const QByteArray line = logLine(type, time, message).toUtf8();
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
    }
    if (type == QtFatalMsg)
        std::abort();
}

void installLogHandler(const QString &folder, int keep)
{
    LogState &s = state();
    {
        QMutexLocker lock(&s.lock);
        s.folder = folder;
        s.unusable = false;
        if (s.file.isOpen())
            s.file.close();
        QDir dir(folder);
        if (dir.exists()) {
            // Only the log's own files count and go: anything else in the
            // folder (a user's file, or the files of a folder "qlogs" was
            // linked to) is not the log's to delete.
            QStringList files = dir.entryList(QDir::Files, QDir::Name);
            files.removeIf([](const QString &name) { return !isLogFileName(name); });
            for (qsizetype i = 0; i < files.size() - qMax(keep, 0); ++i)
                QFile::remove(dir.absoluteFilePath(files[i]));
        }
        if (!s.atExitRegistered) {
            s.atExitRegistered = true;
            std::atexit(restoreDefaultAtExit);
        }
        if (s.installed)
            return;
        s.installed = true;
    }
    surviveClosedOutput();
    s.previous = qInstallMessageHandler(logMessageHandler);
}

void uninstallLogHandler()
{
    LogState &s = state();
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker lock(&s.lock);
        if (!s.installed)
            return;
        s.installed = false;
        previous = s.previous;
        s.previous = nullptr;
        if (s.file.isOpen())
            s.file.close();
    }
    qInstallMessageHandler(previous);
}
