/*
 * Runs the external adb program once per call through QProcess and turns what it prints into
 * results, texts or exceptions for callers. runAdbProcess is the one place a process is started,
 * its output drained, its cancel check and deadline polled, and the process killed. runAdb folds
 * an AdbResult into a text or a std::runtime_error, and the device, package, install, forward and
 * server helpers build argument lists on top of it; adbActivityManager judges an AdbResult itself.
 * The only shared state is an atomic flag, set when adb reports it started its server and cleared
 * by adbKillServer. Every call blocks its thread until adb ends or is killed.
 */
#include "android/adbclient.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>

#include <atomic>
#include <stdexcept>

namespace {

// How long waitForStarted waits for the adb program to start; past it the run counts as not
// started.
constexpr int kStartTimeout = 10000;
// kill-server runs at shutdown: it must not hold the program up (the quit,
// with the monitor's own adb runs, ends within 3 s).
constexpr int kKillServerTimeout = 2000;
// Removing a forward at a session's end answers at once or not at all.
constexpr int kForwardRemoveTimeout = 5000;

// How often a run with a cancel check looks at it.
constexpr int kCancelPollMs = 25;

// Both returned and thrown when adb cannot start, by runAdb and by adbActivityManager alike.
const QString kRunFailed = QStringLiteral("run adb failed.");

QString outputTooLong()
{
    return QStringLiteral("adb wrote more than %1 bytes.").arg(kAdbMaxOutput);
}

// Atomic so that runs on any thread may set it while another thread reads it; set only by
// runAdbProcess, cleared only by adbKillServer.
std::atomic<bool> serverStartedHere {false};

// adb writes this when a command had to start the server first.
bool saysServerStarted(const QString &text)
{
    return text.contains(QLatin1String("daemon started successfully"), Qt::CaseInsensitive);
}

// Each byte becomes one Latin-1 character, and everything from the first NUL on is dropped: bytes
// "ok\0junk" give "ok".
QString textUpToNul(const QByteArray &bytes)
{
    const qsizetype nul = bytes.indexOf('\0');
    return QString::fromLatin1(nul < 0 ? bytes : bytes.left(nul));
}

// The error text without the notes adb writes on standard error when it
// starts or replaces its server as a side effect of a command that succeeds.
QString realErrors(const QString &errorText)
{
    // Built once and matched against each whole trimmed line. "* daemon not running; starting now"
    // is dropped, "error: no devices found" is kept. An error text made only of notes and blank
    // lines yields an empty string, which runAdb takes as no failure.
    static const QRegularExpression note(
            QStringLiteral("^(\\* daemon not running.*|\\* daemon started successfully.*"
                           "|adb server version .*killing.*)$"));
    QStringList kept;
    const QStringList lines = errorText.split(QLatin1Char('\n'));
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        if (!line.isEmpty() && !note.match(line).hasMatch())
            kept << line;
    }
    return kept.join(QLatin1Char('\n'));
}

QStringList outputLines(const QString &text)
{
    return text.split(QLatin1Char('\n'));
}

// Only a line that is exactly "Success" after trimming counts, in any letter case; "Success: done"
// does not.
bool hasSuccessLine(const QString &text)
{
    const QStringList lines = outputLines(text);
    for (const QString &line : lines)
        if (line.trimmed().compare(QLatin1String("Success"), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace

bool AdbDevice::isReady() const
{
    return state.compare(QLatin1String("device"), Qt::CaseInsensitive) == 0;
}

bool AdbDevice::isOfflineOrUnauthorized() const
{
    return state.compare(QLatin1String("offline"), Qt::CaseInsensitive) == 0
            || state.compare(QLatin1String("unauthorized"), Qt::CaseInsensitive) == 0;
}

void registerAdbDeviceMetaType()
{
    qRegisterMetaType<AdbDevice>("AdbDevice");
}

QString adbProgram()
{
    return QStringLiteral("adb");
}

AdbResult runAdbProcess(const QStringList &arguments, int timeoutMs,
                        const AdbCancelCheck &cancelled)
{
    AdbResult result;
    QProcess process;
    process.start(adbProgram(), arguments, QIODevice::ReadWrite);
    // A program that does not start within kStartTimeout is killed and the result goes back with
    // started false and every other field at its default.
    if (!process.waitForStarted(kStartTimeout)) {
        process.kill();
        process.waitForFinished(1000);
        return result;
    }
    result.started = true;
    // adb forwards its standard input to "shell" commands: give them an end.
    process.closeWriteChannel();
    // What adb prints is taken in as it comes, so that an output beyond any
    // reply (a phone's shell that prints without end) stops the run.
    QByteArray out;
    QByteArray err;
    // Returns false once standard output and error together pass kAdbMaxOutput, marking the run
    // overflowed; reading as it runs also keeps adb from stalling on a full pipe.
    auto takeOutput = [&] {
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        if (out.size() + err.size() <= kAdbMaxOutput)
            return true;
        result.overflowed = true;
        return false;
    };
    // A negative limit, such as kAdbNoTimeLimit, never expires.
    const QDeadlineTimer deadline = timeoutMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                                  : QDeadlineTimer(timeoutMs);
    // Each pass drains output first, then checks in turn for the end, a cancel and the deadline,
    // then waits at most kCancelPollMs for adb to finish.
    for (;;) {
        if (!takeOutput())
            break;
        if (process.state() == QProcess::NotRunning) {
            result.finished = true;
            break;
        }
        if (cancelled && cancelled()) {
            result.cancelled = true;
            break;
        }
        if (deadline.hasExpired())
            break;
        const qint64 left = deadline.remainingTime();
        // remainingTime is negative for a deadline without limit, so the slice is then 25 ms; with
        // 10 ms left it is 10 ms. qMax keeps each wait at least 1 ms.
        const int slice = int(left < 0 ? kCancelPollMs : qMin<qint64>(left, kCancelPollMs));
        if (process.waitForFinished(qMax(1, slice))) {
            // The last output is read after the end; if that read passes the limit, the run counts
            // as overflowed, not finished.
            result.finished = takeOutput();
            break;
        }
    }
    // A timed-out, cancelled or overflowed adb is killed and given up to 1 s to end before its
    // exit status is read.
    if (!result.finished) {
        process.kill();
        process.waitForFinished(1000);
    }
    // An overflowed run keeps nothing, so callers never see a cut reply; otherwise a last read
    // takes what arrived between the last poll and the kill.
    if (result.overflowed) {
        out.clear();
        err.clear();
    } else {
        takeOutput();
    }
    result.errorText = textUpToNul(err);
    result.output = textUpToNul(out);
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exitCode = process.exitCode();
    // The note may come on either stream; once seen, the flag stays set until adbKillServer.
    if (saysServerStarted(result.errorText) || saysServerStarted(result.output))
        serverStartedHere = true;
    return result;
}

QString runAdb(const QStringList &arguments, bool throwOnError, int timeoutMs,
               const AdbCancelCheck &cancelled)
{
    const AdbResult r = runAdbProcess(arguments, timeoutMs, cancelled);
    if (!r.started) {
        if (throwOnError)
            throw std::runtime_error(kRunFailed.toStdString());
        return kRunFailed;
    }
    // The failure starts from the real error lines, then is replaced in this order of priority:
    // overflow, cancel, time limit. An exit code or crash is named only when no real error lines
    // remain: exit 1 with empty error text gives "adb ended with code 1."
    QString failure = realErrors(r.errorText);
    if (r.overflowed)
        failure = outputTooLong();
    else if (r.cancelled)
        failure = QStringLiteral("cancelled.");
    else if (!r.finished)
        failure = QStringLiteral("adb did not end within %1 ms.").arg(timeoutMs);
    else if (failure.isEmpty() && (r.crashed || r.exitCode != 0))
        failure = QStringLiteral("adb ended with code %1.").arg(r.exitCode);
    if (throwOnError && !failure.isEmpty()) {
        // The output goes into the thrown text only when adb finished and wrote any.
        const QString text = r.output.trimmed().isEmpty() || !r.finished
                ? failure
                : failure + QLatin1Char('\n') + r.output;
        throw std::runtime_error(text.toStdString());
    }
    // Without throwing, an overflow returns only the failure text and an unfinished run returns
    // the failure before its partial output. A finished run returns the raw error text, server
    // notes included, so callers that read the text must look for their own marks.
    if (r.overflowed)
        return failure;
    if (!r.finished)
        return failure + QLatin1Char('\n') + r.output;
    if (r.errorText.isEmpty())
        return r.output;
    return r.errorText + QLatin1Char('\n') + r.output;
}

QList<AdbDevice> parseAdbDevices(const QString &output, bool *headerFound)
{
    QList<AdbDevice> devices;
    bool header = false;
    const QStringList lines = outputLines(output);
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        // Every line up to and including the header is skipped, such as server notes printed
        // before it.
        if (!header) {
            header = line.compare(QLatin1String("List of devices attached"), Qt::CaseInsensitive)
                    == 0;
            continue;
        }
        // Blank lines, and the server's notes when it starts ("* daemon ...").
        if (line.isEmpty() || line.startsWith(QLatin1Char('*')))
            continue;
        // adb writes the serial, a tab and the state. A serial may hold any
        // character but white space ("192.168.1.5:5555", "emulator-5554").
        qsizetype split = line.indexOf(QLatin1Char('\t'));
        // Without a tab the split falls at the first white space: "emulator-5554 device" gives
        // serial "emulator-5554" and state "device".
        if (split < 0) {
            split = 0;
            while (split < line.size() && !line.at(split).isSpace())
                ++split;
        }
        const QString serial = line.left(split);
        const QString state = line.mid(split).trimmed();
        // A line with a serial but no state, or the reverse, is left out.
        if (serial.isEmpty() || state.isEmpty())
            continue;
        devices.append(AdbDevice {line, serial, state});
    }
    if (headerFound)
        *headerFound = header;
    return devices;
}

QList<AdbDevice> adbDevices(int timeoutMs, const AdbCancelCheck &cancelled, bool *newServer)
{
    // Throws through runAdb when adb fails, is cancelled or does not end in time.
    const QString output = runAdb({QStringLiteral("devices")}, true, timeoutMs, cancelled);
    bool header = false;
    QList<AdbDevice> devices = parseAdbDevices(output, &header);
    // Multiline so that a note at the start of any line matches, not only at the start of the
    // text.
    if (newServer) {
        // The server's notes come before the listing (runAdb puts adb's
        // standard error first).
        static const QRegularExpression started(
                QStringLiteral("^\\* daemon (not running|started successfully)"
                               "|^adb server version .*killing"),
                QRegularExpression::MultilineOption | QRegularExpression::CaseInsensitiveOption);
        *newServer = started.match(output).hasMatch();
    }
    if (!header) {
        // The reply is shown in the exception cut to 200 characters plus "...".
        constexpr int kMaxShown = 200;
        const QString shown = output.trimmed();
        throw std::runtime_error(
                QStringLiteral("adb's reply is no device listing: [%1]")
                        .arg(shown.size() > kMaxShown ? shown.left(kMaxShown) + QStringLiteral("...")
                                                      : shown)
                        .toStdString());
    }
    return devices;
}

QSet<QString> adbListPackages(const QString &serial, int timeoutMs,
                              const AdbCancelCheck &cancelled)
{
    // Errors do not throw: error lines mixed into the text lack the "package:" prefix, so any
    // failure leaves the set empty.
    const QString text = runAdb({QStringLiteral("-s"), serial, QStringLiteral("shell"),
                                 QStringLiteral("pm"), QStringLiteral("-l")},
                                false, timeoutMs, cancelled);
    QSet<QString> packages;
    static const QString prefix = QStringLiteral("package:");
    const QStringList lines = outputLines(text);
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        if (line.startsWith(prefix)) {
            const QString name = line.mid(prefix.size()).trimmed();
            if (!name.isEmpty())
                packages.insert(name);
        }
    }
    return packages;
}

void adbInstall(const QString &serial, const QString &apkPath, int timeoutMs,
                const AdbCancelCheck &cancelled)
{
    // A failed, cancelled or timed-out run returns its failure text, which has no "Success" line
    // and so is thrown as it stands.
    const QString text = runAdb({QStringLiteral("-s"), serial, QStringLiteral("install"), apkPath},
                                false, timeoutMs, cancelled);
    if (!hasSuccessLine(text))
        throw std::runtime_error(text.toStdString());
}

void adbUninstall(const QString &serial, const QString &packageName)
{
    // Throws from runAdb on an adb failure, and again here when adb ended normally without a
    // "Success" line.
    const QString text = runAdb(
            {QStringLiteral("-s"), serial, QStringLiteral("uninstall"), packageName}, true);
    if (!hasSuccessLine(text))
        throw std::runtime_error(text.toStdString());
}

void adbForward(const QString &serial, int localPort, int remotePort, int timeoutMs,
                const AdbCancelCheck &cancelled)
{
    // Both ports are written as "tcp:<number>", e.g. "tcp:5000 tcp:5000".
    runAdb({QStringLiteral("-s"), serial, QStringLiteral("forward"),
            QStringLiteral("tcp:%1").arg(localPort), QStringLiteral("tcp:%1").arg(remotePort)},
           true, timeoutMs, cancelled);
}

void adbForwardRemove(const QString &serial, int localPort)
{
    // Fixed limit and no cancel check, so removal still runs after a cancelled session; its result
    // is discarded.
    runAdb({QStringLiteral("-s"), serial, QStringLiteral("forward"), QStringLiteral("--remove"),
            QStringLiteral("tcp:%1").arg(localPort)},
           false, kForwardRemoveTimeout);
}

void adbActivityManager(const QString &serial, const QString &command, const QString &component,
                        const QString &action, const QString &data, const QStringList &categories,
                        const QString &mimeType, int timeoutMs,
                        const AdbCancelCheck &cancelled)
{
    QStringList args {QStringLiteral("-s"), serial, QStringLiteral("shell"), QStringLiteral("am"),
                      command};
    if (!component.isEmpty())
        args << QStringLiteral("-n") << component;
    if (!action.isEmpty())
        args << QStringLiteral("-a") << action;
    if (!data.isEmpty())
        args << QStringLiteral("-d") << data;
    for (const QString &category : categories)
        if (!category.isEmpty())
            args << QStringLiteral("-c") << category;
    if (!mimeType.isEmpty())
        args << QStringLiteral("-t") << mimeType;

    // Run directly, not through runAdb, because the activity manager may report a failure as an
    // "Error:" line while adb exits with code 0.
    const AdbResult r = runAdbProcess(args, timeoutMs, cancelled);
    if (!r.started)
        throw std::runtime_error(kRunFailed.toStdString());
    if (r.overflowed)
        throw std::runtime_error(outputTooLong().toStdString());
    if (r.cancelled)
        throw std::runtime_error("cancelled.");
    if (!r.finished)
        throw std::runtime_error(
                QStringLiteral("adb did not end within %1 ms.").arg(timeoutMs).toStdString());
    const QString text
            = r.errorText.isEmpty() ? r.output : r.errorText + QLatin1Char('\n') + r.output;
    // adb's own failures ("adb: error: device not found") end with a non-zero
    // code; the activity manager reports its own with a line "Error: ...".
    const bool adbFailed = r.crashed || (r.exitCode != 0 && !realErrors(r.errorText).isEmpty());
    bool reported = false;
    const QStringList lines = outputLines(text);
    for (const QString &line : lines) {
        // Lowercased first, so "Error:" and "ERROR:" both count.
        const QString l = line.trimmed().toLower();
        if (l.startsWith(QLatin1String("error:")) || l.startsWith(QLatin1String("adb: error:")))
            reported = true;
    }
    if (adbFailed || reported)
        throw std::runtime_error(text.trimmed().toStdString());
}

void adbKillServer()
{
    // The flag is cleared whatever the outcome, so the server is not stopped twice.
    runAdb({QStringLiteral("kill-server")}, false, kKillServerTimeout);
    serverStartedHere = false;
}

bool adbServerStartedHere()
{
    return serverStartedHere;
}

QString adbLogcat(const QString &serial)
{
    // No time limit and no cancel check: blocks until adb ends, and failures come back as text.
    return runAdb({QStringLiteral("-s"), serial, QStringLiteral("shell"), QStringLiteral("logcat"),
                   QStringLiteral("-d")},
                  false);
}

void adbForceStop(const QString &serial, const QString &packageName)
{
    // No time limit; the outcome is ignored.
    runAdb({QStringLiteral("-s"), serial, QStringLiteral("shell"), QStringLiteral("am"),
            QStringLiteral("force-stop"), packageName},
           false);
}
