/*
 * Tests the mobiledevice layer two ways: against the iphonesim library, which plays devices
 * described by JSON scenarios, and against local socket pairs that stand in for a service
 * connection. The device tests cover how connect and disconnect notifications reach a receiver's
 * slots as queued calls, how a session is opened and what error text each failed step gives, and
 * reading and writing values. They also start a service and stream a file relay archive. The
 * socket tests pin down the message framing (a four-byte big-endian length and then a property
 * list) and how long each wait may last. All device tests share the global deviceNotifyTarget and
 * the simulator's current scenario. init puts the length timeout back to 60000 ms before each
 * test, and cleanupTestCase checks that no simulator object is left alive.
 */
#include "iphone/applelibrary.h"
#include "iphone/cftype.h"
#include "iphone/mobiledevice.h"
#include "tests/support/cpiofixture.h"
#include "tests/support/iphonesim.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

// Every session failure begins with this text. The tests build the whole expected message as
// kAdvice, then "<br/><br/>Error code: ", then the failing call with its code, for example
// "AMDeviceConnect(-3)".
const QString kAdvice = QStringLiteral(
        "Please restart your iPhone and computer to try again. If a prompt message pops out on "
        "your iPhone, please click \"Trust\".");

// Two connected stream sockets: `near` for the code under test, `far` for
// the simulated peer.
struct Pair
{
    // If socketpair fails, both descriptors stay -1. Any later send then returns -1 and the
    // QCOMPARE in send fails, which is more useful than a crash.
    Pair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            nearFd = fds[0];
            farFd = fds[1];
        }
    }
    // The close helpers set a descriptor to -1 once it is closed, so a side a test has already
    // closed is not closed a second time here.
    ~Pair()
    {
        closeNear();
        closeFar();
    }
    void closeNear()
    {
        if (nearFd >= 0)
            ::close(nearFd);
        nearFd = -1;
    }
    void closeFar()
    {
        if (farFd >= 0)
            ::close(farFd);
        farFd = -1;
    }
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE. A
    // failing QCOMPARE records the failure but returns only from this helper, so the calling test
    // goes on.
    void send(const QByteArray &bytes) const
    {
        QCOMPARE(::send(farFd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL),
                 ssize_t(bytes.size()));
    }
    // What the far side has received within waitMs.
    QByteArray received(int waitMs = 1000) const
    {
        // The non-blocking recv loop reads again at once while data keeps coming. It stops when
        // the near side is closed (n == 0) or, with nothing to read, once waitMs has passed since
        // the start. For example, with waitMs 100 and a silent peer it sleeps about ten times for
        // 10 ms and returns an empty array. Any recv error other than end of stream is treated as
        // "nothing yet".
        QByteArray all;
        char buf[65536];
        QElapsedTimer t;
        t.start();
        for (;;) {
            const ssize_t n = ::recv(farFd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                all.append(buf, n);
                continue;
            }
            if (n == 0 || t.elapsed() > waitMs)
                break;
            QThread::msleep(10);
        }
        return all;
    }
    int nearFd = -1;
    int farFd = -1;
};

// Puts the most significant byte first, as in the message length prefix. For example, 100 becomes
// the bytes 00 00 00 64.
QByteArray bigEndian(quint32 n)
{
    const char bytes[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    return QByteArray(bytes, 4);
}

// Only std::runtime_error is caught; any other exception goes up to the test. The fixed text
// returned when nothing is thrown is what the tests compare against to show that a call succeeded.
template<typename F> QString thrown(F &&f)
{
    try {
        f();
    } catch (const std::runtime_error &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("(nothing thrown)");
}

// Builds one simulated device. "values" maps a domain name to that domain's keys. The unnamed
// domain holds the main values that copyValues reads without a domain. The disk figures,
// 30000000000 and 12000000000, give the 18000000000 that copyValues expects as their difference.
// Each key in extra is added or overwritten at the top level, for example "paired", "errors" or
// "fileRelay"; a "values" key in extra would replace the whole map.
QJsonObject phone(const QString &udid, const QJsonObject &extra = {})
{
    QJsonObject main {{"UniqueDeviceID", udid},
                      {"DeviceName", QString::fromUtf8("Zoë’s iPhone")},
                      {"MobileSubscriberCountryCode", "310"},
                      {"ProductVersion", "6.1.3"},
                      {"ProductType", "iPhone5,1"}};
    QJsonObject d {
            {"udid", udid},
            {"values",
             QJsonObject {{"", main},
                          {"com.apple.mobile.backup",
                           QJsonObject {{"CloudBackupEnabled", true}, {"WillEncrypt", false}}},
                          {"com.apple.disk_usage",
                           QJsonObject {{"TotalDataCapacity", 30000000000.0},
                                        {"AmountDataAvailable", 12000000000.0}}}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        d.insert(it.key(), it.value());
    return d;
}

// Hands {"devices": [...]} to the simulator and returns whether it accepted it. cleanupTestCase
// passes an empty list before it compares the count of live objects.
bool scenario(const QList<QJsonObject> &devices)
{
    QJsonArray list;
    for (const QJsonObject &d : devices)
        list.append(d);
    return iphonesim::setScenario(QJsonObject {{"devices", list}});
}

// Nothing of a device is left connected or in a session.
bool idle(const QString &udid)
{
    const QJsonObject r = iphonesim::report(udid);
    return r.value("connections").toInt(-1) == 0 && r.value("sessions").toInt(-1) == 0;
}

} // namespace

// Stands in for the window that gets device notifications. The slots take void* and are called by
// name, so they are recorded as 1 for a connect and 2 for a disconnect, each with the device
// pointer.
class Receiver : public QObject
{
    Q_OBJECT
public slots:
    void iosDeviceConnected(void *device) { record(1, device); }
    void iosDeviceDisconnected(void *device) { record(2, device); }

public:
    QList<QPair<int, void *>> events;
    // Starts true and turns false for good as soon as any slot runs in a thread other than the
    // receiver's own.
    bool allInOwnThread = true;

private:
    void record(int message, void *device)
    {
        events.append({message, device});
        allInOwnThread = allInOwnThread && QThread::currentThread() == thread();
    }
};

class TestMobileDevice : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void notificationsAreQueuedToTheReceiversSlots();
    void clearedTargetHearsNothing();
    void receiverLeavingWhileDevicesComeAndGo();
    void callBackInTheReceiversOwnThreadIsQueued();

    void sessions_data();
    void sessions();
    void copyValues();
    void copyValueWithoutSessionThrows();
    void sessionsFromSeveralThreads();
    void setValue();
    void deviceIdentifier();
    void fileRelayServiceOverItsSocket();
    void serviceStartFailures();
    void fileRelayFaults_data();
    void fileRelayFaults();

    void sentMessagesAreFramed();
    void emptyMessageSendsNothing();
    void unwritableMessageFailsBeforeSending();
    void receivedFraming_data();
    void receivedFraming();
    void lengthPrefixWaitsItsOwnTime();
    void stalledPeerEndsTheBodyWait();
    void drippingPeerEndsTheWait();
    void receiveErrorShowsTheRequest();
    void sendToAPeerThatStopsReading();
    void sendToAClosedPeer();
    void sendPartsArriveAsOneStream_data();
    void sendPartsArriveAsOneStream();
    void sendPartsToAPeerThatStopsReading();
    void aBodyTrickledInIsNotWaitedForWithoutEnd_data();
    void aBodyTrickledInIsNotWaitedForWithoutEnd();

private:
    // Holds the cpio archive that the file relay test writes for the simulator to serve.
    QTemporaryDir m_dir;
    // The simulator's live-object count taken just after loading, so objects the simulator keeps
    // for itself are not counted as leaks at the end.
    long m_baseline = 0;
};

void TestMobileDevice::initTestCase()
{
    QString error;
    QVERIFY2(iphonesim::load(&error), qPrintable(error));
    m_baseline = iphonesim::liveObjects();
}

void TestMobileDevice::init()
{
    // Some tests shorten the length-prefix wait (fileRelayFaults to 300 ms,
    // lengthPrefixWaitsItsOwnTime to 400 ms). Resetting it here keeps those values out of the next
    // test.
    mobiledevice::setLengthTimeoutMs(60000);
}

void TestMobileDevice::cleanupTestCase()
{
    // The target is cleared first so that no notification can be queued for a receiver that no
    // longer exists. Then the devices are removed, and every object created during the run must be
    // released by the time the counts are compared.
    mobiledevice_set_target(&deviceNotifyTarget, nullptr, nullptr, nullptr);
    QVERIFY(scenario({}));
    QCOMPARE(iphonesim::liveObjects(), m_baseline);
    iphonesim::shutdown();
}

void TestMobileDevice::notificationsAreQueuedToTheReceiversSlots()
{
    // AAA is present from the start. BBB has its own arrive and leave delays, which give the
    // expected order: a connects, b connects, b disconnects.
    QVERIFY(scenario(
            {phone("AAA"), phone("BBB", {{"arriveAfterMs", 100}, {"leaveAfterMs", 150}})}));
    Receiver receiver;
    mobiledevice_set_target(&deviceNotifyTarget, &receiver, "iosDeviceConnected",
                            "iosDeviceDisconnected");
    // The target is set before subscribing, so the devices already present are announced to this
    // receiver.
    mobiledevice_subscribe(&deviceNotifyTarget);

    void *a = iphonesim::device("AAA");
    void *b = iphonesim::device("BBB");
    QVERIFY(a && b && a != b);
    using Events = QList<QPair<int, void *>>;
    // QTRY_COMPARE keeps the event loop running while it waits, which is how the queued slot calls
    // get delivered.
    QTRY_COMPARE(receiver.events, (Events {{1, a}, {1, b}, {2, b}}));
    // Detaching AAA must add a fourth event, a disconnect for a.
    QVERIFY(iphonesim::attach("AAA", false));
    QTRY_COMPARE(receiver.events.size(), 4);
    QCOMPARE(receiver.events.last(), qMakePair(2, a));
    QVERIFY(receiver.allInOwnThread);

    // A message other than 1 and 2 is ignored; so is a null record.
    AMDeviceNotificationInfo other {a, 3};
    // The call-back is made from another thread, as a library call-back could be. qWait then gives
    // any wrongly queued call time to arrive before the events are counted.
    std::thread([&] {
        mobiledevice_notification_callback(&other, &deviceNotifyTarget);
        mobiledevice_notification_callback(nullptr, &deviceNotifyTarget);
    }).join();
    QTest::qWait(50);
    QCOMPARE(receiver.events.size(), 4);
    // Clears the target because this receiver lives on the stack and is about to be destroyed.
    mobiledevice_set_target(&deviceNotifyTarget, nullptr, nullptr, nullptr);
}

void TestMobileDevice::clearedTargetHearsNothing()
{
    // Subscribed by the test before; here when this test runs alone. With
    // no receiver, a subscription already made announces nothing again.
    mobiledevice_set_target(&deviceNotifyTarget, nullptr, nullptr, nullptr);
    // The subscription is made again, and exactly one connect for CCC is expected.
    mobiledevice_subscribe(&deviceNotifyTarget);
    Receiver receiver;
    mobiledevice_set_target(&deviceNotifyTarget, &receiver, "iosDeviceConnected",
                            "iosDeviceDisconnected");
    QVERIFY(scenario({phone("CCC")}));
    QTRY_COMPARE(receiver.events.size(), 1);
    // A null receiver with valid slot names must drop the next detach and attach.
    mobiledevice_set_target(&deviceNotifyTarget, nullptr, "iosDeviceConnected",
                            "iosDeviceDisconnected");
    QVERIFY(iphonesim::attach("CCC", false));
    QVERIFY(iphonesim::attach("CCC", true));
    QTest::qWait(200);
    QCOMPARE(receiver.events.size(), 1);

    // Empty slot names: nothing is invoked.
    mobiledevice_set_target(&deviceNotifyTarget, &receiver, "", nullptr);
    QVERIFY(iphonesim::attach("CCC", false));
    QTest::qWait(100);
    QCOMPARE(receiver.events.size(), 1);
    mobiledevice_set_target(&deviceNotifyTarget, nullptr, nullptr, nullptr);
}

// A thread toggles DDD's attachment as fast as it can, so call-backs keep coming while receivers
// are created and destroyed. The test passes if nothing crashes.
void TestMobileDevice::receiverLeavingWhileDevicesComeAndGo()
{
    QVERIFY(scenario({phone("DDD")}));
    std::atomic<bool> stop {false};
    std::thread churn([&] {
        bool on = false;
        while (!stop) {
            iphonesim::attach("DDD", on);
            on = !on;
        }
    });
    // Receivers come and go while call-backs are in flight; each clears the
    // target before it is destroyed.
    for (int i = 0; i < 3000; ++i) {
        // Every hundredth receiver runs the event loop, so queued calls are delivered while that
        // receiver is the target.
        auto *receiver = new Receiver;
        mobiledevice_set_target(&deviceNotifyTarget, receiver, "iosDeviceConnected",
                                "iosDeviceDisconnected");
        if (i % 100 == 0)
            QCoreApplication::processEvents();
        mobiledevice_set_target(&deviceNotifyTarget, nullptr, nullptr, nullptr);
        delete receiver;
    }
    stop = true;
    churn.join();
    // After the churn stops, this flushes any calls still queued. None of them may reach a
    // receiver that has already been deleted.
    QCoreApplication::processEvents();
}

void TestMobileDevice::callBackInTheReceiversOwnThreadIsQueued()
{
    // The window's slots run modal dialogs: even a call-back that comes in
    // the receiver's own thread must not run them inside itself.
    Receiver receiver;
    // Uses a local target instead of the global one, so the simulator's subscription cannot add
    // events to this check.
    DeviceNotifyTarget target;
    mobiledevice_set_target(&target, &receiver, "iosDeviceConnected", "iosDeviceDisconnected");
    // The device pointer is just a value that gets recorded. Message 1 selects the connect slot.
    AMDeviceNotificationInfo info {&receiver, 1};
    mobiledevice_notification_callback(&info, &target);
    // The call-back ran in the receiver's own thread, yet nothing has been recorded yet. That
    // shows the slot call was queued rather than made directly.
    QVERIFY(receiver.events.isEmpty());
    QTRY_COMPARE(receiver.events, (QList<QPair<int, void *>> {{1, &receiver}}));

    // A receiver cleared and gone before the queued call is delivered hears
    // nothing of it.
    auto *gone = new Receiver;
    mobiledevice_set_target(&target, gone, "iosDeviceConnected", "iosDeviceDisconnected");
    // This call is queued for gone. The target is cleared and the receiver deleted before any
    // event loop runs.
    mobiledevice_notification_callback(&info, &target);
    mobiledevice_set_target(&target, nullptr, nullptr, nullptr);
    delete gone;
    QCoreApplication::processEvents();
    QCOMPARE(receiver.events.size(), 1);
}

void TestMobileDevice::sessions_data()
{
    // overrides is merged into the device. code is what mobiledevice_open_session should return,
    // and call is the step named in the error text. pairs and connects are the counts the
    // simulator should report afterwards.
    QTest::addColumn<QJsonObject>("overrides");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("pairs");
    QTest::addColumn<int>("connects");

    QTest::newRow("paired: straight to validation") << QJsonObject() << 0 << QString() << 0 << 1;
    // An unpaired device is paired once before validation; a paired one is not paired at all.
    QTest::newRow("unpaired: paired first")
            << QJsonObject {{"paired", false}} << 0 << QString() << 1 << 1;
    QTest::newRow("connect fails")
            << QJsonObject {{"errors", QJsonObject {{"AMDeviceConnect", -402653083}}}} << -402653083
            << "AMDeviceConnect(-402653083)" << 0 << 1;
    // With pairable false, pairing fails after a successful connect. This row still expects the
    // one disconnect checked in sessions.
    QTest::newRow("never trusted: pairing fails")
            << QJsonObject {{"paired", false}, {"pairable", false}} << -402653158
            << "AMDevicePair(-402653158)" << 1 << 1;
    QTest::newRow("validation fails")
            << QJsonObject {{"errors", QJsonObject {{"AMDeviceValidatePairing", 17}}}} << 17
            << "AMDeviceValidatePairing(17)" << 0 << 1;
    QTest::newRow("session start fails")
            << QJsonObject {{"errors", QJsonObject {{"AMDeviceStartSession", -402653171}}}}
            << -402653171 << "AMDeviceStartSession(-402653171)" << 0 << 1;
}

void TestMobileDevice::sessions()
{
    QFETCH(QJsonObject, overrides);
    QFETCH(int, code);
    QFETCH(QString, call);
    QFETCH(int, pairs);
    QFETCH(int, connects);
    QVERIFY(scenario({phone("S1", overrides)}));
    AMDeviceRef device = iphonesim::device("S1");

    QString error;
    // A non-zero return means the session did not open, and the error then holds the advice text.
    // On success the error is left empty and the session stays open until
    // mobiledevice_close_session is called.
    QCOMPARE(mobiledevice_open_session(device, error), code);
    if (code == 0) {
        QVERIFY(error.isEmpty());
        QCOMPARE(iphonesim::report("S1").value("sessions").toInt(), 1);
        mobiledevice_close_session(device);
    } else {
        QCOMPARE(error, kAdvice + QStringLiteral("<br/><br/>Error code: ") + call);
    }
    const QJsonObject r = iphonesim::report("S1");
    QVERIFY2(idle("S1"), QJsonDocument(r).toJson().constData());
    QCOMPARE(r.value("pairs").toInt(), pairs);
    QCOMPARE(r.value("connects").toInt(), connects);
    // Every connect that succeeded was answered by one disconnect.
    QCOMPARE(r.value("disconnects").toInt(), code == -402653083 ? 0 : 1);

    // A session user throws the same text and leaves nothing open.
    const QString text = thrown([&] { mobiledevice_copy_value(device, {"DeviceName"}, {}); });
    QCOMPARE(text, code == 0 ? QStringLiteral("(nothing thrown)") : error);
    QVERIFY(idle("S1"));
}

void TestMobileDevice::copyValues()
{
    QVERIFY(scenario({phone("V1")}));
    AMDeviceRef device = iphonesim::device("V1");
    // Six keys give six values, in the order the keys were asked for. The missing key gives an
    // empty value whose text is "".
    const QList<CFType> values = mobiledevice_copy_value(
            device,
            {"UniqueDeviceID", "DeviceName", "MobileSubscriberCountryCode", "ProductVersion",
             "ProductType", "NoSuchKey"},
            QString());
    QCOMPARE(values.size(), 6);
    QStringList texts;
    for (const CFType &v : values)
        texts << v.toQString();
    QCOMPARE(texts,
             (QStringList {"V1", QString::fromUtf8("Zoë’s iPhone"), "310", "6.1.3", "iPhone5,1",
                           ""}));
    QVERIFY(values.last().isEmpty());
    // One session start for all six keys: one call reads them all in the same session.
    QCOMPARE(iphonesim::report("V1").value("sessionStarts").toInt(), 1);

    // An empty key asks for the whole domain.
    const QList<CFType> backup
            = mobiledevice_copy_value(device, {QString()}, "com.apple.mobile.backup");
    QCOMPARE(backup.size(), 1);
    QVERIFY(backup[0].isDictionary());
    QCOMPARE(backup[0].value("CloudBackupEnabled").toBool(false), true);
    QCOMPARE(backup[0].value("WillEncrypt").toBool(true), false);
    const CFType disk
            = mobiledevice_copy_value(device, {QString()}, "com.apple.disk_usage").value(0);
    // toInt64 is needed because both figures exceed 32 bits: 30000000000 - 12000000000 =
    // 18000000000.
    QCOMPARE(disk.value("TotalDataCapacity").toInt64()
                     - disk.value("AmountDataAvailable").toInt64(),
             qint64(18000000000LL));
    // A domain the phone does not have: an empty value, no failure.
    QVERIFY(mobiledevice_copy_value(device, {"x"}, "com.example.none").value(0).isEmpty());
    QVERIFY(idle("V1"));
    // Four copy calls give four session stops, including the call for a domain the phone lacks, so
    // each call closes its session.
    QCOMPARE(iphonesim::report("V1").value("sessionStops").toInt(), 4);
}

void TestMobileDevice::copyValueWithoutSessionThrows()
{
    // A device that is not attached fails at the connect step; the test expects the error text to
    // name AMDeviceConnect with the code shown.
    QVERIFY(scenario({phone("V2", {{"attached", false}})}));
    const QString text
            = thrown([] { mobiledevice_copy_value(iphonesim::device("V2"), {"DeviceName"}, {}); });
    QCOMPARE(text, kAdvice + QStringLiteral("<br/><br/>Error code: AMDeviceConnect(-402653164)"));
    QVERIFY(idle("V2"));
}

void TestMobileDevice::sessionsFromSeveralThreads()
{
    // Nothing serialises sessions on one device: the GUI thread and jobs may
    // read values at the same time.
    QVERIFY(scenario({phone("T1")}));
    AMDeviceRef device = iphonesim::device("T1");
    std::atomic<int> good {0};
    std::vector<std::thread> threads;
    // Four threads make 25 reads each, so 100 values are read, each in its own session. That is
    // why 100 session starts are expected.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                const QList<CFType> v = mobiledevice_copy_value(device, {"ProductVersion"}, {});
                if (v.value(0).toQString() == QLatin1String("6.1.3"))
                    ++good;
            }
        });
    }
    for (auto &t : threads)
        t.join();
    QCOMPARE(good.load(), 100);
    QVERIFY(idle("T1"));
    QCOMPARE(iphonesim::report("T1").value("sessionStarts").toInt(), 100);
}

void TestMobileDevice::setValue()
{
    QVERIFY(scenario({phone("W1")}));
    AMDeviceRef device = iphonesim::device("W1");
    // Returns 0 on success. Both written values are read back later through new sessions, which
    // shows they were stored.
    QCOMPARE(mobiledevice_set_value(device, "com.apple.mobile.backup", "CloudBackupEnabled",
                                    CFType::fromBool(false)),
             0);
    CFType list = CFType::newArray();
    list.append(CFType::fromString("a"));
    QCOMPARE(mobiledevice_set_value(device, "com.apple.mobile.sync_data_class", "Anchors", list),
             0);
    QVERIFY(idle("W1"));
    QCOMPARE(mobiledevice_copy_value(device, {"CloudBackupEnabled"}, "com.apple.mobile.backup")
                     .value(0)
                     .toBool(true),
             false);
    QCOMPARE(mobiledevice_copy_value(device, {"Anchors"}, "com.apple.mobile.sync_data_class")
                     .value(0)
                     .at(0)
                     .toQString(),
             QStringLiteral("a"));

    // The call's own failure is returned, not thrown; a session failure throws.
    QVERIFY(scenario({phone("W1", {{"errors", QJsonObject {{"AMDeviceSetValue", -9}}}})}));
    QCOMPARE(mobiledevice_set_value(device, "d", "k", CFType::fromNumber(1)), -9);
    QVERIFY(idle("W1"));
    // A connect failure happens before the value is written, so it throws the advice text instead
    // of returning a code.
    QVERIFY(scenario({phone("W1", {{"errors", QJsonObject {{"AMDeviceConnect", -3}}}})}));
    QCOMPARE(thrown([&] { mobiledevice_set_value(device, "d", "k", CFType::fromNumber(1)); }),
             kAdvice + QStringLiteral("<br/><br/>Error code: AMDeviceConnect(-3)"));
}

void TestMobileDevice::deviceIdentifier()
{
    // A 40-character identifier must come back unchanged, and the session used to read it must be
    // closed.
    QVERIFY(scenario({phone("0123456789abcdef0123456789abcdef01234567")}));
    QCOMPARE(mobiledevice_copy_device_identifier(
                     iphonesim::device("0123456789abcdef0123456789abcdef01234567")),
             QStringLiteral("0123456789abcdef0123456789abcdef01234567"));
    QVERIFY(idle("0123456789abcdef0123456789abcdef01234567"));
}

void TestMobileDevice::fileRelayServiceOverItsSocket()
{
    // 300000 pseudo-random bytes with the fixed seed 7, so the archive is the same on every run
    // and a single wrong byte shows up.
    QByteArray database(300000, '\0');
    QRandomGenerator gen(7);
    for (char &c : database)
        c = char(gen.bounded(256));
    CpioFixture cpio;
    cpio.addFolder("./var/mobile/Library/SMS");
    cpio.addFile("./var/mobile/Library/SMS/sms.db", database);
    const QByteArray archive = cpio.bytes();
    const QString path = m_dir.filePath("stream.cpio");
    QVERIFY(cpio.writeTo(path));
    QVERIFY(scenario({phone("F1", {{"fileRelay", QJsonObject {{"archive", path}}}})}));
    AMDeviceRef device = iphonesim::device("F1");

    int socket = 0;
    // On success the socket descriptor is written through the pointer, so it becomes greater than
    // 0.
    mobiledevice_start_service(device, "com.apple.mobile.file_relay", &socket);
    QVERIFY(socket > 0);
    // The session is closed; the socket goes on working without it.
    QVERIFY(idle("F1"));

    CFType sources = CFType::newArray();
    sources.append(CFType::fromString("UserDatabases"));
    CFType request = CFType::newDictionary();
    request.setValue("Sources", sources);
    // false sends the request in XML form. The simulator records it, and the check at the end
    // looks for the source name inside a <string> element.
    mobiledevice_sendmsg(socket, request, false, 60000);
    const CFType reply = mobiledevice_recmsg(socket, request, 10000);
    QCOMPARE(reply.value("Status").toQString(), QStringLiteral("Acknowledged"));
    QByteArray stream;
    QByteArray chunk(524288, '\0');
    // Raw data is read in 512 KiB chunks until mobiledevice_receive_data returns less than 1. That
    // happens when the stream ends or when nothing arrives within 5000 ms.
    for (;;) {
        const int n = mobiledevice_receive_data(socket, chunk.data(), int(chunk.size()), 5000);
        if (n < 1)
            break;
        stream.append(chunk.constData(), n);
    }
    mobiledevice_close_socket(socket);
    // Comparing the sizes first gives a clear message before the byte-by-byte comparison.
    QCOMPARE(stream.size(), archive.size());
    QVERIFY(stream == archive);
    const QJsonObject r = iphonesim::report("F1");
    QCOMPARE(r.value("services").toArray().first().toString(),
             QStringLiteral("com.apple.mobile.file_relay"));
    QVERIFY(r.value("requests")
                    .toArray()
                    .first()
                    .toString()
                    .contains("<string>UserDatabases</string>"));
}

void TestMobileDevice::serviceStartFailures()
{
    QVERIFY(scenario({phone("F2")}));
    AMDeviceRef device = iphonesim::device("F2");
    int socket = 0;
    // An unknown service gives the Wi-Fi sync advice. Its error code names the service and the
    // code returned by AMDeviceStartService.
    const QString text
            = thrown([&] { mobiledevice_start_service(device, "com.apple.nothing", &socket); });
    QCOMPARE(text,
             QStringLiteral("Please turn off Wifi Sync on iTunes to try again.<br/>To do this:  "
                            "Launch iTunes -&gt; Connect your device -&gt; Go Summary -&gt; "
                            "Options -&gt; Uncheck Sync with this device over Wi-Fi.<br/><br/>"
                            "Error code: AMDeviceStartService(com.apple.nothing)=-402653154"));
    // The socket is written only when the service starts, so it keeps its earlier value of 0.
    QCOMPARE(socket, 0);
    QVERIFY(idle("F2"));

    QVERIFY(scenario(
            {phone("F2", {{"errors", QJsonObject {{"AMDeviceStartSession", -402653171}}}})}));
    // A session failure throws the general advice text, and the report then lists no started
    // service.
    QCOMPARE(thrown([&] {
                 mobiledevice_start_service(device, "com.apple.mobile.file_relay", &socket);
             }),
             kAdvice + QStringLiteral("<br/><br/>Error code: AMDeviceStartSession(-402653171)"));
    QVERIFY(idle("F2"));
    QCOMPARE(iphonesim::report("F2").value("services").toArray().size(), 0);
}

void TestMobileDevice::fileRelayFaults_data()
{
    // outcome is a prefix of the text the test collects: the reply's keys as key=value, or the
    // error text. For "reply length lies" only the fixed head is given, because the count of bytes
    // received depends on the simulator.
    QTest::addColumn<QJsonObject>("fileRelay");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("answered") << QJsonObject() << "UserDatabases"
                              << "Status=Acknowledged";
    QTest::newRow("another status") << QJsonObject {{"status", "Busy"}} << "UserDatabases"
                                    << "Status=Busy";
    QTest::newRow("source not offered") << QJsonObject() << "Secrets"
                                        << "Error=InvalidSource";
    QTest::newRow("never answers") << QJsonObject {{"stallBeforeReply", true}} << "UserDatabases"
                                   << "mobiledevice_recmsg(msg-length) error, received length: 0.";
    QTest::newRow("reply length lies") << QJsonObject {{"replyLength", 5000}} << "UserDatabases"
                                       << "mobiledevice_recmsg(msg) error, received length: ";
}

void TestMobileDevice::fileRelayFaults()
{
    QFETCH(QJsonObject, fileRelay);
    QFETCH(QString, source);
    QFETCH(QString, outcome);
    // The length wait is 300 ms here, so "never answers" fails after about 300 ms instead of 60 s.
    mobiledevice::setLengthTimeoutMs(300);
    QVERIFY(scenario({phone("F3", {{"fileRelay", fileRelay}})}));
    int socket = 0;
    mobiledevice_start_service(iphonesim::device("F3"), "com.apple.mobile.file_relay", &socket);
    QVERIFY(socket > 0);
    CFType sources = CFType::newArray();
    sources.append(CFType::fromString(source));
    CFType request = CFType::newDictionary();
    request.setValue("Sources", sources);
    mobiledevice_sendmsg(socket, request, false, 1000);
    QString got;
    try {
        const CFType reply = mobiledevice_recmsg(socket, request, 300);
        // Pairs are joined with no separator; a one-key reply reads, for example,
        // "Status=Acknowledged".
        for (const CFType &k : reply.keys())
            got += k.toQString() + QLatin1Char('=') + reply.value(k).toQString();
    } catch (const std::runtime_error &e) {
        got = QString::fromUtf8(e.what());
        // A receive failure shows what was asked.
        QVERIFY(got.contains(QStringLiteral("<string>%1</string>").arg(source)));
    }
    mobiledevice_close_socket(socket);
    QVERIFY2(got.startsWith(outcome), qPrintable(got));
    QVERIFY(idle("F3"));
}

void TestMobileDevice::sentMessagesAreFramed()
{
    // Both formats must produce the same frame: a four-byte big-endian length equal to the body
    // size, followed by the body.
    for (bool binary : {false, true}) {
        Pair pair;
        CFType message = CFType::newDictionary();
        message.setValue("Command", CFType::fromString("VendContainer"));
        mobiledevice_sendmsg(pair.nearFd, message, binary, 1000);
        const QByteArray wire = pair.received(200);
        QVERIFY(wire.size() > 4);
        const quint32 n = quint32(uchar(wire[0])) << 24 | quint32(uchar(wire[1])) << 16
                | quint32(uchar(wire[2])) << 8 | uchar(wire[3]);
        QCOMPARE(qsizetype(n), wire.size() - 4);
        const QByteArray body = wire.mid(4);
        // "bplist00" starts a binary property list and "<?xml" an XML one.
        QVERIFY(body.startsWith(binary ? QByteArray("bplist00") : QByteArray("<?xml")));
        QCOMPARE(CFType::fromPropertyListBytes(body).value("Command").toQString(),
                 QStringLiteral("VendContainer"));
        // And our own receiving side reads it back.
        pair.send(wire);
        QCOMPARE(mobiledevice_recmsg(pair.nearFd, {}, 1000).value("Command").toQString(),
                 QStringLiteral("VendContainer"));
    }
}

void TestMobileDevice::emptyMessageSendsNothing()
{
    Pair pair;
    // An empty value puts nothing on the wire, not even a length prefix. Calls with a count of 0
    // return 0 without using the socket.
    mobiledevice_sendmsg(pair.nearFd, CFType(), false, 1000);
    QVERIFY(pair.received(100).isEmpty());
    QCOMPARE(mobiledevice_send_data(pair.nearFd, "x", 0, 100), 0);
    char c;
    QCOMPARE(mobiledevice_receive_data(pair.nearFd, &c, 0, 100), 0);
}

void TestMobileDevice::unwritableMessageFailsBeforeSending()
{
    // A value no property list holds (a dictionary keyed by a number) is a
    // failure of the send, in either format, and nothing goes on the wire:
    // the socket stays in step for the next message.
    for (bool binary : {false, true}) {
        Pair pair;
        CFType message = CFType::newDictionary();
        message.setValue(CFType::fromNumber(qint32(1)), CFType::fromString("one"));
        const QString text
                = thrown([&] { mobiledevice_sendmsg(pair.nearFd, message, binary, 300); });
        // The error text begins with a fixed line, followed by the message as XML.
        QVERIFY2(text.startsWith(QStringLiteral("mobiledevice_sendmsg(msg) error, the message "
                                                "cannot be written as a property list.\n<?xml")),
                 qPrintable(text));
        QVERIFY(pair.received(100).isEmpty());
        mobiledevice_sendmsg(pair.nearFd, CFType::fromString("next"), binary, 300);
        const QByteArray wire = pair.received(200);
        // The next message arrives with its own prefix, and the body after those four bytes is
        // exactly "next", so no part of the failed message was sent ahead of it.
        QCOMPARE(CFType::fromPropertyListBytes(wire.mid(4)).toQString(), QStringLiteral("next"));
    }
}

void TestMobileDevice::receivedFraming_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<QString>("outcome");

    // A real binary property list of a string, used to build a complete frame.
    const QByteArray plist
            = CFType::fromString("hello").toPropertyListBytes(kCFPropertyListBinaryFormat);
    QTest::newRow("whole message")
            << bigEndian(quint32(plist.size())) + plist << false << "value:hello";
    QTest::newRow("length 0: empty value, no error") << bigEndian(0) << false << "value:";
    QTest::newRow("body that is no property list") << bigEndian(3) + "abc" << false << "value:";
    // 0xFFFFFFF0 as a signed 32-bit length is negative. It ends with an error that reports 0 body
    // bytes received.
    QTest::newRow("negative length") << bigEndian(0xFFFFFFF0u) << true
                                     << "mobiledevice_recmsg(msg) error, received length: 0.";
    // Two bytes of a four-byte prefix, then end of stream: the error reports the 2 bytes it got.
    QTest::newRow("prefix cut short")
            << QByteArray("\0\0", 2) << true
            << "mobiledevice_recmsg(msg-length) error, received length: 2.";
    QTest::newRow("nothing at all")
            << QByteArray() << true << "mobiledevice_recmsg(msg-length) error, received length: 0.";
    QTest::newRow("length lies: fewer bytes, then closed")
            << bigEndian(100) + QByteArray(10, 'x') << true
            << "mobiledevice_recmsg(msg) error, received length: 10.";
    // 2147483647 exceeds any allowed message, so the error comes at once without reading the body.
    // Since the peer stays open, the elapsed-time check shows it did not wait for the body.
    QTest::newRow("length beyond any message: nothing allocated")
            << bigEndian(0x7FFFFFFFu) << false
            << "mobiledevice_recmsg(msg) error, announced length: 2147483647.";
}

void TestMobileDevice::receivedFraming()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, closeAfter);
    QFETCH(QString, outcome);
    Pair pair;
    if (!bytes.isEmpty())
        pair.send(bytes);
    // Closing the far end lets the receive see end of stream instead of waiting out its timeout.
    if (closeAfter)
        pair.closeFar();
    QElapsedTimer t;
    t.start();
    QString got;
    try {
        got = QStringLiteral("value:") + mobiledevice_recmsg(pair.nearFd, {}, 5000).toString();
    } catch (const std::runtime_error &e) {
        got = QString::fromUtf8(e.what());
    }
    QCOMPARE(got, outcome);
    // The receive timeout is 5000 ms. Finishing within 3000 ms shows that no row waited for the
    // full timeout.
    QVERIFY(t.elapsed() < 3000);
}

void TestMobileDevice::lengthPrefixWaitsItsOwnTime()
{
    // The caller's short timeout is for the body; the prefix has its own.
    mobiledevice::setLengthTimeoutMs(400);
    Pair pair;
    QElapsedTimer t;
    t.start();
    QCOMPARE(thrown([&] { mobiledevice_recmsg(pair.nearFd, {}, 20); }),
             QStringLiteral("mobiledevice_recmsg(msg-length) error, received length: 0."));
    QVERIFY(t.elapsed() >= 380);
    QVERIFY(t.elapsed() < 3000);

    // And a long body timeout does not lengthen the prefix wait.
    t.restart();
    // A one-hour body timeout still ends within 3 s, because the prefix wait stays at 400 ms.
    thrown([&] { mobiledevice_recmsg(pair.nearFd, {}, 3600000); });
    QVERIFY(t.elapsed() < 3000);
}

void TestMobileDevice::stalledPeerEndsTheBodyWait()
{
    // Announces 100 bytes, sends 10 and then neither sends nor closes.
    Pair pair;
    pair.send(bigEndian(100) + QByteArray(10, 'x'));
    QElapsedTimer t;
    t.start();
    // The body wait must last about its 300 ms timeout, and the error reports the 10 bytes that
    // did arrive.
    QCOMPARE(thrown([&] { mobiledevice_recmsg(pair.nearFd, {}, 300); }),
             QStringLiteral("mobiledevice_recmsg(msg) error, received length: 10."));
    QVERIFY(t.elapsed() >= 280);
    QVERIFY(t.elapsed() < 3000);
}

void TestMobileDevice::drippingPeerEndsTheWait()
{
    // The peer sends one byte at a time, each well within the timeout: the
    // receive ends after a bound that depends on the count asked for, not
    // after a timeout per byte (all hundred bytes take ten seconds).
    const int timeout = 400;
    {
        Pair pair;
        pair.send(bigEndian(100));
        std::atomic<int> sent {0};
        // The dripper sends one byte every 100 ms (timeout / 4), so each byte is well within one
        // 400 ms wait.
        std::thread dripper([&] {
            while (sent < 100) {
                QThread::msleep(timeout / 4);
                if (::send(pair.farFd, "x", 1, MSG_NOSIGNAL) != 1)
                    break;
                ++sent;
            }
        });
        const QString text = thrown([&] { mobiledevice_recmsg(pair.nearFd, {}, timeout); });
        // The receive has already failed; closing the far end makes the dripper's next send fail,
        // so it stops.
        pair.closeFar(); // ends the dripper's next send
        dripper.join();
        QVERIFY2(text.startsWith(QLatin1String("mobiledevice_recmsg(msg) error, received length: ")),
                 qPrintable(text));
        // Two timeouts of 400 ms hold some eight bytes; a slow machine
        // sends fewer.
        QVERIFY2(sent < 50, qPrintable(QString::number(sent)));
    }

    // A large body whose parts come with pauses shorter than the timeout
    // arrives whole.
    CFType message = CFType::newDictionary();
    // 4 MiB of data plus the plist and prefix overhead comes to just over 4 MiB. The 1 MiB parts
    // therefore number five, each sent after a 200 ms pause.
    message.setValue("Data", CFType::fromByteArray(QByteArray(4 << 20, 'd')));
    const QByteArray body = message.toPropertyListBytes(kCFPropertyListBinaryFormat);
    const QByteArray framed = bigEndian(quint32(body.size())) + body;
    Pair pair;
    std::thread sender([&] {
        // The pauses add up to about 1000 ms, well past the 400 ms timeout. The message must still
        // arrive whole, because each pause is shorter than the timeout.
        for (qsizetype at = 0; at < framed.size(); at += 1 << 20) {
            QThread::msleep(timeout / 2);
            const QByteArray part = framed.mid(at, 1 << 20);
            qsizetype done = 0;
            // A blocking send may take only part of a 1 MiB part, so the loop sends the rest. It
            // stops if the near end goes away.
            while (done < part.size()) {
                const ssize_t n = ::send(pair.farFd, part.constData() + done,
                                         size_t(part.size() - done), MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                done += n;
            }
        }
    });
    CFType got;
    const QString text = thrown([&] { got = mobiledevice_recmsg(pair.nearFd, {}, timeout); });
    sender.join();
    QCOMPARE(text, QStringLiteral("(nothing thrown)"));
    QCOMPARE(got.value(QStringLiteral("Data")).toByteArray().size(), 4 << 20);
}

void TestMobileDevice::receiveErrorShowsTheRequest()
{
    CFType request = CFType::newDictionary();
    // 2000 characters make the request's XML longer than 800 characters, so the shown part is cut.
    request.setValue("Sources", CFType::fromString(QString(2000, QLatin1Char('s'))));
    Pair pair;
    pair.closeFar();
    const QString text = thrown([&] { mobiledevice_recmsg(pair.nearFd, request, 100); });
    const QString head
            = QStringLiteral("mobiledevice_recmsg(msg-length) error, received length: 0.\n");
    QVERIFY(text.startsWith(head));
    const QString shown = text.mid(head.size());
    // The error shows exactly the first 800 characters of the request written as XML, after the
    // first line of the message.
    QCOMPARE(shown.size(), 800);
    QVERIFY(shown.startsWith(QLatin1String("<?xml")));
    QVERIFY(QString::fromUtf8(request.toPropertyListBytes(kCFPropertyListXMLFormat))
                    .startsWith(shown));
}

void TestMobileDevice::sendToAPeerThatStopsReading()
{
    // More than the socket buffers hold; the peer never reads.
    Pair pair;
    CFType message = CFType::newDictionary();
    // 8 MiB is more than the socket buffers hold. Since the far end never reads, the send can only
    // end through its 300 ms timeout.
    message.setValue("Data", CFType::fromByteArray(QByteArray(8 << 20, 'd')));
    QElapsedTimer t;
    t.start();
    const QString text = thrown([&] { mobiledevice_sendmsg(pair.nearFd, message, true, 300); });
    // The message was sent in binary form, yet the error shows its first 800 characters as XML.
    QVERIFY2(text.startsWith(QLatin1String("mobiledevice_sendmsg(msg) error.\n<?xml")),
             qPrintable(text.left(100)));
    QCOMPARE(text.size(), QStringLiteral("mobiledevice_sendmsg(msg) error.\n").size() + 800);
    QVERIFY(t.elapsed() < 5000);
}

void TestMobileDevice::sendToAClosedPeer()
{
    Pair pair;
    pair.closeFar();
    // No signal ends the process; the send fails with a text.
    QCOMPARE(thrown([&] {
                 mobiledevice_sendmsg(pair.nearFd, CFType::fromNumber(5), false, 300);
             }).section(QLatin1Char('\n'), 0, 0),
             QStringLiteral("mobiledevice_sendmsg(msg-length) error."));
}

void TestMobileDevice::sendPartsArriveAsOneStream_data()
{
    QTest::addColumn<int>("headSize");
    QTest::addColumn<int>("dataSize");
    QTest::addColumn<bool>("smallBuffers");
    // headSize and dataSize are the two buffers handed to mobiledevice_send_parts. A size of 0
    // checks that an empty part is skipped without ending the send.
    QTest::newRow("header and chunk") << 48 << 32768 << false;
    QTest::newRow("no header") << 0 << 5000 << false;
    QTest::newRow("no data") << 56 << 0 << false;
    // The socket takes a few KiB at a time: sends end inside the header,
    // at its end and inside the data.
    QTest::newRow("small buffers, big header") << 10000 << 70000 << true;
    QTest::newRow("small buffers") << 48 << 200000 << true;
}

void TestMobileDevice::sendPartsArriveAsOneStream()
{
    QFETCH(int, headSize);
    QFETCH(int, dataSize);
    QFETCH(bool, smallBuffers);
    Pair pair;
    if (smallBuffers) {
        // 4096-byte send and receive buffers force many partial sends, so the pieces break inside
        // and at the end of the header as well as inside the data.
        const int size = 4096;
        ::setsockopt(pair.nearFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(pair.farFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    QByteArray head(headSize, Qt::Uninitialized);
    QByteArray data(dataSize, Qt::Uninitialized);
    for (int i = 0; i < headSize; ++i)
        head[i] = char('a' + i % 26);
    // The pattern changes from byte to byte and also shifts every 256 bytes, so a lost, repeated
    // or reordered piece fails the comparison.
    for (int i = 0; i < dataSize; ++i)
        data[i] = char(i * 7 + (i >> 8));
    // The far end reads in small pieces, with pauses.
    QByteArray got;
    // The reader takes up to 3000 bytes at a time and, with small buffers, pauses 200 µs between
    // reads. It stops at end of stream or once every expected byte has come.
    std::thread reader([&] {
        char buf[3000];
        while (got.size() < headSize + dataSize) {
            const ssize_t n = ::recv(pair.farFd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            got.append(buf, n);
            if (smallBuffers)
                QThread::usleep(200);
        }
    });
    const int sent = mobiledevice_send_parts(pair.nearFd, head.constData(), headSize,
                                             data.constData(), dataSize, 5000);
    reader.join();
    // The return value counts the bytes of both parts together.
    QCOMPARE(sent, headSize + dataSize);
    QCOMPARE(got, head + data);
}

void TestMobileDevice::sendPartsToAPeerThatStopsReading()
{
    Pair pair;
    const QByteArray head(48, 'h');
    const QByteArray data(8 << 20, 'd');
    QElapsedTimer t;
    t.start();
    // Against a peer that never reads, the call returns the count sent before its 300 ms timeout
    // instead of throwing.
    const int sent = mobiledevice_send_parts(pair.nearFd, head.constData(), int(head.size()),
                                             data.constData(), int(data.size()), 300);
    QVERIFY(sent > int(head.size()));
    QVERIFY(sent < int(head.size() + data.size()));
    QVERIFY(t.elapsed() < 5000);
    // Everything counted as sent is waiting in the far end's buffer, so the count matches what was
    // really written.
    QCOMPARE(pair.received(100).size(), qsizetype(sent));
}

void TestMobileDevice::aBodyTrickledInIsNotWaitedForWithoutEnd_data()
{
    QTest::addColumn<bool>("framed"); // a service message, or the bytes of an AFC packet
    QTest::newRow("service message") << true;
    QTest::newRow("announced bytes") << false;
}

void TestMobileDevice::aBodyTrickledInIsNotWaitedForWithoutEnd()
{
    // A peer that sends one byte well within every wait, but never the
    // whole body, holds the receive no longer than its time limit: a
    // message of 64 MiB would otherwise keep it for years.
    QFETCH(bool, framed);
    // The peer sends one byte every 50 ms (limit / 10), so about 10 bytes can arrive within the
    // 500 ms limit. The body is a binary plist of a 200-character string, so it is more than 200
    // bytes long.
    const int limit = 500;
    const QByteArray body
            = CFType::fromString(QString(200, QLatin1Char('t'))).toPropertyListBytes(
                    kCFPropertyListBinaryFormat);
    Pair pair;
    std::atomic_bool stop {false};
    std::thread peer([&] {
        if (framed) {
            const QByteArray prefix = bigEndian(quint32(body.size()));
            ::send(pair.farFd, prefix.constData(), 4, MSG_NOSIGNAL);
        }
        for (char byte : body) {
            if (stop || ::send(pair.farFd, &byte, 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(limit / 10));
        }
    });
    qsizetype received = -1;
    QString text;
    if (framed) {
        text = thrown([&] { mobiledevice_recmsg(pair.nearFd, {}, limit); });
        // Takes the number between "received length: " and the next ".", for example 10 from
        // "received length: 10.".
        received = text.section(QLatin1String("received length: "), 1).section('.', 0, 0).toInt();
    } else {
        // For the raw path, the size of what mobiledevice::receiveAnnounced returns is the count
        // of bytes it got before the limit.
        received = mobiledevice::receiveAnnounced(pair.nearFd, body.size(), limit).size();
    }
    // Stops the peer before joining it; otherwise it would keep dripping for the rest of the body.
    stop = true;
    peer.join();
    if (framed)
        QVERIFY2(text.startsWith(
                         QLatin1String("mobiledevice_recmsg(msg) error, received length: ")),
                 qPrintable(text));
    // Counted, not timed: about a tenth of the body arrives within the
    // limit, and none of it after.
    QVERIFY2(received >= 0 && received < body.size() / 2, qPrintable(QString::number(received)));
}

// QTEST_MAIN creates the application object and runs every private slot of the test object. The
// moc include is needed because both Q_OBJECT classes are defined in this .cpp file.
QTEST_MAIN(TestMobileDevice)
#include "tst_mobiledevice.moc"
