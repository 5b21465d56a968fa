/*
 * Opens socket sessions to the companion app on a phone, over USB through adb or over Wi-Fi
 * through the app's control port, and holds helpers for a phone's identity and cache folder.
 * openSession picks the path. The USB path broadcasts the session URL to the app, forwards the
 * same local port to the phone and retries connecting until the app sends "$ready:". The Wi-Fi
 * path sends the URL on a control connection, reads the app's reply, then connects to the session
 * port directly. A given SessionCanceller is polled between steps and attached to sockets during
 * blocking reads, and a cancel surfaces as SessionCancelled; USB sockets carry their forward in
 * properties for closeSessionSocket.
 */
#include "android/androiddevice.h"

#include "android/adbclient.h"
#include "android/simpleprotocol.h"
#include "store/datafolder.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <memory>

using namespace simpleprotocol;

namespace {

// adb's broadcast and forward answer at once; a run that does not end
// within this time is not going to.
constexpr int kAdbCommandTimeout = 30000;
// Each try of a USB opening: the connection to the forwarded port, then the
// app's "$ready:".
constexpr int kUsbTryLimit = 5000;
// Pause between two tries whose connection was refused at once.
constexpr int kUsbRetryPause = 100;
// The Wi-Fi control connection and the app's reply on it.
constexpr int kControlConnectTimeout = 10000;
// Used both for sending the session URL and for reading the app's reply.
constexpr int kControlReplyTimeout = 60000;

// A null canceller means the work is never cancelled.
bool isCancelled(const SessionCanceller *canceller)
{
    return canceller && canceller->isCancelled();
}

void checkCancel(const SessionCanceller *canceller)
{
    if (isCancelled(canceller))
        throw SessionCancelled();
}

// Sleeps ms, waking early to a cancel.
void pause(int ms, const SessionCanceller *canceller)
{
    // Naps of at most 20 ms, each shortened to the time left but never under 1 ms: a 100 ms pause
    // checks the cancel about five times and once more at its end.
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        checkCancel(canceller);
        QThread::msleep(qMin<qint64>(20, qMax<qint64>(1, deadline.remainingTime())));
    }
    checkCancel(canceller);
}

// Where a USB session socket keeps the forward that closeSessionSocket removes.
constexpr const char *kForwardSerialProperty = "pel_adb_forward_serial";
constexpr const char *kForwardPortProperty = "pel_adb_forward_port";

// No canceller gives an empty function, so the adb runs then have no cancel check.
AdbCancelCheck adbCancelCheck(const SessionCanceller *canceller)
{
    if (!canceller)
        return {};
    return [canceller] { return canceller->isCancelled(); };
}

int sessionUrlPort(const QString &url)
{
    const int port = QUrl(url).port();
    if (port <= 0 || port > 65535)
        throw std::runtime_error(QStringLiteral("invalid session url %1.").arg(url).toStdString());
    return port;
}

// Connects the socket within ms, following a cancel at once: a short event
// loop of this thread waits for the outcome. False when no connection came.
bool connectSocket(QTcpSocket *socket, const QHostAddress &host, quint16 port, int ms,
                   const SessionCanceller *canceller)
{
    checkCancel(canceller);
    // Drops any earlier attempt, so every try starts from an unconnected socket.
    socket->abort();
    QEventLoop loop;
    QTimer tick;
    const QDeadlineTimer deadline(qMax(1, ms));
    QObject::connect(socket, &QAbstractSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &loop, &QEventLoop::quit);
    // Neither a cancel nor the deadline raises a socket signal, so a 20 ms timer checks both.
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (isCancelled(canceller) || deadline.hasExpired())
            loop.quit();
    });
    tick.start(20);
    socket->connectToHost(host, port);
    // connectToHost may connect or fail at once; the loop then is not entered, since its quit
    // would have fired before exec.
    if (socket->state() != QAbstractSocket::ConnectedState
        && socket->state() != QAbstractSocket::UnconnectedState)
        loop.exec();
    tick.stop();
    // The loop's connections are removed before it goes out of scope, so later socket signals do
    // not reach it.
    QObject::disconnect(socket, nullptr, &loop, nullptr);
    // The cancel is checked before the state, so a cancel that comes as the connection completes
    // still throws.
    if (isCancelled(canceller)) {
        socket->abort();
        throw SessionCancelled();
    }
    if (socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        return false;
    }
    return true;
}

// Waits for the app's "$ready:" on a connected socket, attached to the
// canceller meanwhile; a cut wait after a cancel becomes SessionCancelled.
void expectReady(QTcpSocket *socket, int ms, SessionCanceller *canceller)
{
    // Attaching lets a cancel from another thread cut the blocked read. On success the socket
    // stays attached, and detaching it is left to whoever closes it.
    if (canceller)
        canceller->attach(socket);
    try {
        expectCommand(socket, QStringLiteral("$ready:"), qMax(1, ms));
    } catch (...) {
        if (canceller)
            canceller->detach();
        // A cut wait after a cancel becomes SessionCancelled; any other error is rethrown as it
        // came.
        checkCancel(canceller);
        throw;
    }
}

} // namespace

SessionCancelled::SessionCancelled()
    : std::runtime_error("cancelled.")
{ }

QTcpSocket *AndroidDevice::openSession(const QString &url, int timeout,
                                       SessionCanceller *canceller) const
{
    return viaWifi ? connectWifi(url, timeout, canceller) : connectUsb(url, timeout, canceller);
}

QTcpSocket *AndroidDevice::connectUsb(const QString &url, int timeout,
                                      SessionCanceller *canceller) const
{
    const int port = sessionUrlPort(url);
    checkCancel(canceller);
    const AdbCancelCheck cancelled = adbCancelCheck(canceller);
    try {
        // The session URL goes to the app's receiver as the intent's data.
        adbActivityManager(serial, QStringLiteral("broadcast"), QLatin1String(kCompanionReceiver),
                           {}, url, {}, {}, kAdbCommandTimeout, cancelled);
    } catch (const std::exception &) {
        // A failure after a cancel becomes SessionCancelled; otherwise adb's error passes on.
        checkCancel(canceller);
        throw;
    }
    checkCancel(canceller);
    auto socket = std::make_unique<QTcpSocket>();
    try {
        adbForward(serial, port, port, kAdbCommandTimeout, cancelled);
    } catch (const std::exception &) {
        // A forward cut short may still have been set.
        adbForwardRemove(serial, port);
        checkCancel(canceller);
        throw;
    }
    // Set only once the forward exists, so that closeSessionSocket removes it when the socket is
    // closed.
    socket->setProperty(kForwardSerialProperty, serial);
    socket->setProperty(kForwardPortProperty, port);

    try {
        QElapsedTimer started;
        started.start();
        // The first try always runs, even with a timeout of zero or less.
        for (bool first = true;; first = false) {
            checkCancel(canceller);
            const qint64 left = timeout - started.elapsed();
            if (!first && left <= 0)
                throw std::runtime_error(QStringLiteral("start %1 failed.").arg(url).toStdString());
            // Every wait of a try ends with the time limit, however far it is.
            const int limit = int(qBound(qint64(1), left, qint64(kUsbTryLimit)));
            if (!connectSocket(socket.get(), QHostAddress(QHostAddress::LocalHost), quint16(port),
                               limit, canceller)) {
                // A refused connection, which comes while the forward is not served yet, is
                // retried after a short pause.
                pause(kUsbRetryPause, canceller);
                continue;
            }
            try {
                expectReady(socket.get(),
                            int(qBound(qint64(1), timeout - started.elapsed(),
                                       qint64(kUsbTryLimit))),
                            canceller);
                // The caller now owns the socket, still attached to the canceller, and closes it
                // with closeSessionSocket.
                return socket.release();
            } catch (const SocketDataTransferException &) {
                // adb accepts the forwarded connection and closes it while the
                // app is not listening yet.
                qDebug("connect %s failed, try again...", qUtf8Printable(url));
                // The same socket is reused for the next try.
                socket->abort();
            }
        }
    } catch (...) {
        // Any other failure, a cancel included, closes the socket and so removes the forward.
        closeSessionSocket(socket.release());
        throw;
    }
}

QTcpSocket *AndroidDevice::connectWifi(const QString &url, int timeout,
                                       SessionCanceller *canceller) const
{
    const int sessionPort = sessionUrlPort(url);
    // Only the address as the app shows it is reached: nothing is looked up.
    const QHostAddress address(wifiAddress(host));
    QString reply;
    {
        auto control = std::make_unique<QTcpSocket>();
        // port here is the device's control port, not the session port from the URL.
        if (address.isNull() || port <= 0 || port > 65535
            || !connectSocket(control.get(), address, quint16(port), kControlConnectTimeout,
                              canceller))
            throw std::runtime_error(
                    QStringLiteral("can not connect %1:%2.").arg(host).arg(port).toStdString());
        if (canceller)
            canceller->attach(control.get());
        try {
            sendCommand(control.get(), url, QString(), true, kControlReplyTimeout);
            reply = readCommand(control.get(), kControlReplyTimeout, kMaxShortLine);
        } catch (...) {
            if (canceller)
                canceller->detach();
            checkCancel(canceller);
            throw;
        }
        if (canceller)
            canceller->detach();
        // The control socket is dropped once the reply is read, as the block ends.
        control->abort();
    }
    // A reply starting with '0' is a refusal, its decoded rest added to the message; any other
    // reply goes on to the session connection.
    if (reply.startsWith(QLatin1Char('0')))
        throw std::runtime_error(QStringLiteral("start %1 failed.%2")
                                         .arg(url, decodeText(reply.mid(1)))
                                         .toStdString());

    auto socket = std::make_unique<QTcpSocket>();
    // The session port from the URL, on the same address as the control connection.
    if (!connectSocket(socket.get(), address, quint16(sessionPort), timeout, canceller))
        throw std::runtime_error(QStringLiteral("connec %1 failed.").arg(url).toStdString());
    expectReady(socket.get(), timeout, canceller);
    return socket.release();
}

void AndroidDevice::parseHello(const QString &text)
{
    // Pairs "key=value" split by ';': "version=12;model=X" sets version 12 and model "X". Unknown
    // keys are ignored, absent keys keep their earlier values, and a non-number gives 0 to the
    // integer fields.
    static const QRegularExpression pair(QStringLiteral("([^=;]+)=([^=;]+);?"));
    QRegularExpressionMatchIterator it = pair.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString key = m.captured(1);
        const QString value = m.captured(2);
        if (key == QLatin1String("version"))
            version = value.toInt();
        else if (key == QLatin1String("model"))
            model = value;
        else if (key == QLatin1String("manufacturer"))
            manufacturer = value;
        else if (key == QLatin1String("imei"))
            imei = value;
        else if (key == QLatin1String("uid"))
            uid = value;
        else if (key == QLatin1String("sdk"))
            sdk = value;
        else if (key == QLatin1String("sdk_id"))
            sdk_id = value.toInt();
        else if (key == QLatin1String("root"))
            root = value.toInt() != 0;
        else if (key == QLatin1String("storage1"))
            storage1 = value;
        else if (key == QLatin1String("mmc"))
            mmc = value;
    }
}

QString AndroidDevice::displayName() const
{
    // Manufacturer "Acme" with model "X" gives "Acme X"; an empty manufacturer gives "X" after
    // trimming.
    QString name = manufacturer;
    if (!model.isEmpty())
        name += QLatin1Char(' ') + model;
    return name.trimmed();
}

QString AndroidDevice::deviceId() const
{
    return viaWifi ? uid : serial;
}

bool samePhone(const AndroidDevice &a, const AndroidDevice &b)
{
    // A uid on either side decides alone; only when both lack one do the kind of connection and
    // its host or serial decide, and an empty one never matches.
    if (!a.uid.isEmpty() || !b.uid.isEmpty())
        return a.uid == b.uid;
    if (a.viaWifi != b.viaWifi)
        return false;
    const QString connection = a.viaWifi ? a.host : a.serial;
    return !connection.isEmpty() && connection == (b.viaWifi ? b.host : b.serial);
}

void closeSessionSocket(QTcpSocket *socket)
{
    if (!socket)
        return;
    // The forward is read before the socket is deleted; Wi-Fi sockets have none, so nothing is
    // removed for them.
    const QString serial = socket->property(kForwardSerialProperty).toString();
    const int port = socket->property(kForwardPortProperty).toInt();
    socket->disconnectFromHost();
    socket->abort();
    delete socket;
    // Runs after the socket is gone and may block up to adbForwardRemove's limit.
    if (!serial.isEmpty() && port > 0)
        adbForwardRemove(serial, port);
}

QString wifiAddress(const QString &typed)
{
    const QStringList parts = typed.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return {};
    QStringList plain;
    for (const QString &part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return {};
        int value = 0;
        for (const QChar c : part) {
            const char16_t u = c.unicode();
            if (u < u'0' || u > u'9')
                return {};
            value = value * 10 + int(u - u'0');
        }
        if (value > 255)
            return {};
        plain << QString::number(value);
    }
    return plain.join(QLatin1Char('.'));
}

void registerAndroidDeviceMetaType()
{
    qRegisterMetaType<AndroidDevice>("AndroidDevice");
}

QString androidCacheFolderName(const AndroidDevice &device)
{
    // A plain name: no separator, no "." or "..", nothing a file system
    // treats specially.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    // imei first, then deviceId; the first non-empty key decides, used as it is when plain,
    // otherwise as "id-" with its md5Hex. With neither, "unknown".
    for (const QString &key : {device.imei, device.deviceId()}) {
        if (key.isEmpty())
            continue;
        if (plain.match(key).hasMatch())
            return key;
        return QStringLiteral("id-") + md5Hex(key);
    }
    return QStringLiteral("unknown");
}

QDir androidCacheDir(const AndroidDevice &device)
{
    // A folder under the data folder's "android_cache", created when missing.
    const QString path = dataFolder().absoluteFilePath(QStringLiteral("android_cache/")
                                                       + androidCacheFolderName(device));
    QDir dir(path);
    if (!dir.exists())
        dir.mkpath(QStringLiteral("."));
    return dir;
}

int freeSessionPort()
{
    // Up to 100 candidates from nextSessionPort, each tested by listening on the local host; the
    // probe closes at the end of each pass, freeing the port again. After 100 failures the next
    // port is returned untested.
    for (int i = 0; i < 100; ++i) {
        const int port = nextSessionPort();
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, quint16(port)))
            return port;
    }
    return nextSessionPort();
}
