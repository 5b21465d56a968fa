// Our MobileDevice stand-in: simulated iPhones driven by a scenario (see
// mdapi.h). One process-wide lock guards the devices; notifications go out
// on the library's own thread; each started service is served by a thread
// of its own on the far end of a socket pair.

#include "standins/apple/mdapi.h"
#include "standins/apple/servicekit.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace standin;
using Clock = std::chrono::steady_clock;

// Settings for the file_relay far end, read from a scenario entry's "fileRelay" object by
// loadScenario; serveFileRelay copies them under the lock before serving, so a scenario loaded
// meanwhile does not change a reply already under way.
struct FileRelayConfig
{
    // Path of a file whose bytes follow a successful reply; when empty or unreadable, only the
    // reply is sent.
    QString archive;
    QString status = QStringLiteral("Acknowledged");
    // The source names a request may ask for; a request naming any other gets an InvalidSource
    // error.
    QStringList sources {QStringLiteral("UserDatabases")};
    // When zero or more, this number goes into the reply's four-byte length prefix in place of the
    // body's real length; -1 announces the real length.
    qint64 replyLength = -1;
    // When set, the request is recorded but never answered: the far end only drains the socket
    // until the near end closes or the library stops.
    bool stallBeforeReply = false;
    // When zero or more, only this many archive bytes are sent before stalling; e.g. 100000 with
    // 65536-byte chunks sends the first chunk whole and 34464 bytes of the second. A shorter
    // archive is sent whole and then stalls too.
    qint64 stallAfterBytes = -1;
};

// One simulated phone. Its address is the AMDeviceRef handed to callers, which is why findDevice
// matches refs by pointer; its fields are read and written under the runtime lock.
struct Device
{
    QString udid;
    // Changed only by announce, for a message that takes effect now and differs from the current
    // state.
    bool attached = false;
    bool paired = true;
    // When false, AMDevicePair refuses with kAMStandinPairingRefused.
    bool pairable = true;
    // When zero or more, every immediate arrival queues a departure this many milliseconds later.
    qint64 leaveAfterMs = -1;
    // Call name to failure code: enter hands the code back, so that call fails before any other
    // check, though it is still counted.
    QMap<QString, int> errors;
    // Owned reference; released and replaced on each scenario load, and released and set to null
    // when the device drops out of the scenario, after which AMDeviceCopyValue returns null.
    CFMutableDictionaryRef domains = nullptr; // domain name -> dictionary
    FileRelayConfig fileRelay;
    QJsonObject entry; // the scenario's entry, for the services
    // Each service thread holds its own reference, so a store replaced by a new scenario lives
    // until those threads end.
    std::shared_ptr<DeviceStore> store;
    // A session needs at least one connection, and values and services need at least one session.
    int connections = 0;
    int sessions = 0;
    int openServices = 0; // far ends still serving
    // Calls per entry-point name, counted by enter even when the call then fails; AMStandinReport
    // reads them.
    QMap<QString, int> counts;
    // Names of the services started, in start order, for the report.
    QStringList services;
    QStringList requests;
    QStringList formats; // "binary" or "xml", one per property list received
};

// A callback registered by AMDeviceNotificationSubscribe; its index in the list is the subscriber
// number events carry.
struct Subscription
{
    AMDeviceNotificationCallback callback;
    void *context;
};

// A queued notification; notifierLoop always delivers the one with the earliest time, so the order
// of the queue itself does not matter.
struct Event
{
    Clock::time_point when;
    Device *device;
    unsigned int message;
    int subscriber; // -1: every subscriber there was when it was queued
    // Taken when queued, so a subscriber that registers later is not told twice: it gets its own
    // arrival events from AMDeviceNotificationSubscribe instead.
    size_t subscribers; // for -1: how many there were
    // Such an event changes nothing until it is due; then notifierLoop passes it back to announce,
    // which applies it and queues the ordinary notification.
    bool applyState; // a timed arrival or departure, done when delivered
};

// Process-wide state of the library, reached through rt(); the mutex guards every other member.
struct Runtime
{
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::unique_ptr<Device>> devices; // never freed: references stay valid
    std::vector<Subscription> subscriptions;
    std::deque<Event> events;
    bool scenarioLoaded = false;
    bool stopping = false;
    std::thread notifier;
    // One thread per started service, joined only in stopThreads; each thread's far-end socket
    // stays in serviceSockets until that thread closes it.
    std::vector<std::thread> serviceThreads;
    std::vector<int> serviceSockets;

    // Ends the library's threads; safe to call more than once.
    void stopThreads()
    {
        {
            std::lock_guard lock(mutex);
            // Set under the lock, so the notifier sees it when woken and the service helpers'
            // stopping() checks end their loops.
            stopping = true;
            // Shutting down the far ends wakes service threads blocked in recv, which then see the
            // end of the stream and return.
            for (int fd : serviceSockets)
                ::shutdown(fd, SHUT_RDWR);
        }
        // The lock is released before joining, because the notifier and the service threads take
        // it themselves on the way out.
        wake.notify_all();
        if (notifier.joinable())
            notifier.join();
        for (auto &t : serviceThreads) {
            if (t.joinable())
                t.join();
        }
    }

    // Runs at static destruction; the threads are stopped first because they still use the devices
    // whose dictionaries are released next.
    ~Runtime()
    {
        stopThreads();
        for (auto &d : devices) {
            if (d->domains)
                CFRelease(d->domains);
        }
    }
};

Runtime &rt()
{
    // A function-local static is built on first use, and C++11 makes that first construction
    // thread-safe.
    static Runtime r;
    return r;
}


// Linear search by pointer, so a ref that is not one of ours gives null rather than being
// dereferenced; the caller holds the lock.
Device *findDevice(AMDeviceRef ref)
{
    for (auto &d : rt().devices) {
        if (d.get() == ref)
            return d.get();
    }
    return nullptr;
}

// loadScenario reuses the device of a known udid, so there is at most one match; the caller holds
// the lock.
Device *findUdid(const QString &udid)
{
    for (auto &d : rt().devices) {
        if (d->udid == udid)
            return d.get();
    }
    return nullptr;
}

// Lock held. Arrival (1) or departure (2) of a device, now or later; the
// subscribers hear of it on the notifier thread.
void announce(Device *d, unsigned int message, qint64 afterMs = 0)
{
    // A delayed message changes no state yet; it is queued with applyState set, and notifierLoop
    // calls announce again when it falls due.
    const bool now = afterMs <= 0;
    if (now) {
        const bool arrive = message == 1;
        // A message that would not change the state is dropped, so two attaches in a row send only
        // one arrival.
        if (d->attached == arrive)
            return;
        d->attached = arrive;
    }
    // Time, target -1 and the present subscriber count; applyState marks the delayed kind.
    rt().events.push_back({Clock::now() + std::chrono::milliseconds(afterMs), d, message, -1,
                           rt().subscriptions.size(), !now});
    // Each immediate arrival of a device with leaveAfterMs schedules its own departure; e.g. with
    // 500, an arrival at time t queues a timed departure for t + 500 ms.
    if (now && message == 1 && d->leaveAfterMs >= 0)
        announce(d, 2, d->leaveAfterMs);
    rt().wake.notify_all();
}

// The notifier thread, started by the first subscription and run until stopThreads sets stopping;
// it holds the lock at all times except while callbacks run.
void notifierLoop()
{
    Runtime &r = rt();
    std::unique_lock lock(r.mutex);
    while (!r.stopping) {
        if (r.events.empty()) {
            r.wake.wait(lock);
            continue;
        }
        // Linear scan for the earliest event.
        auto next
                = std::min_element(r.events.begin(), r.events.end(),
                                   [](const Event &a, const Event &b) { return a.when < b.when; });
        if (next->when > Clock::now()) {
            // Any push followed by notify wakes this early, and the earliest event is picked
            // again.
            r.wake.wait_until(lock, next->when);
            continue;
        }
        Event e = *next;
        r.events.erase(next);
        // A due timed arrival or departure goes through announce, which queues the notification
        // itself with the present time for the next pass.
        if (e.applyState) {
            announce(e.device, e.message);
            continue;
        }
        std::vector<Subscription> targets;
        // Per-subscriber events come from AMDeviceNotificationSubscribe; the rest go to the first
        // e.subscribers entries, those present when the event was queued.
        if (e.subscriber >= 0)
            targets.push_back(r.subscriptions[size_t(e.subscriber)]);
        else
            targets.assign(
                    r.subscriptions.begin(),
                    r.subscriptions.begin()
                            + std::ptrdiff_t(std::min(e.subscribers, r.subscriptions.size())));
        // Callbacks run unlocked on copies of the subscriptions, so they may call back into the
        // library without deadlocking on the non-recursive mutex.
        lock.unlock();
        for (const Subscription &s : targets) {
            AMDeviceNotificationInfo info {e.device, e.message};
            s.callback(&info, s.context);
        }
        lock.lock();
    }
}

// Lock held.
int loadScenario(const QByteArray &json)
{
    // Returns -1 and changes nothing for malformed JSON or a top-level value that is not an
    // object; otherwise 0. The caller holds the lock.
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return -1;
    Runtime &r = rt();
    // Also set for a scenario passed through AMStandinSetScenario, so a later ensureScenario does
    // not load the environment's file over it.
    r.scenarioLoaded = true;
    // Pending timed arrivals and departures of the old scenario are dropped.
    r.events.erase(std::remove_if(r.events.begin(), r.events.end(),
                                  [](const Event &e) { return e.applyState; }),
                   r.events.end());
    // Devices named by this scenario; every other device departs below.
    QList<Device *> named;
    for (const QJsonValue &v : doc.object().value(QLatin1String("devices")).toArray()) {
        const QJsonObject o = v.toObject();
        const QString udid = o.value(QLatin1String("udid")).toString();
        // An entry without a udid is skipped.
        if (udid.isEmpty())
            continue;
        Device *d = findUdid(udid);
        if (!d) {
            r.devices.push_back(std::make_unique<Device>());
            d = r.devices.back().get();
            d->udid = udid;
        }
        named.append(d);
        // Absent keys take their defaults: paired and pairable true, leaveAfterMs -1.
        d->paired = o.value(QLatin1String("paired")).toBool(true);
        d->pairable = o.value(QLatin1String("pairable")).toBool(true);
        d->leaveAfterMs = o.value(QLatin1String("leaveAfterMs")).toInteger(-1);
        // Errors are replaced, not merged with the last scenario's.
        d->errors.clear();
        const QJsonObject errors = o.value(QLatin1String("errors")).toObject();
        for (auto it = errors.begin(); it != errors.end(); ++it)
            d->errors.insert(it.key(), it.value().toInt());
        if (d->domains)
            CFRelease(d->domains);
        // The "values" object becomes the map of domain name to dictionary; a missing one gives an
        // empty map.
        d->domains = const_cast<void *>(
                fromJson(QJsonValue(o.value(QLatin1String("values")).toObject())));
        // Built from the defaults, so keys missing from "fileRelay" go back to them instead of
        // keeping the last scenario's values.
        FileRelayConfig fr;
        const QJsonObject f = o.value(QLatin1String("fileRelay")).toObject();
        fr.archive = f.value(QLatin1String("archive")).toString();
        fr.status = f.value(QLatin1String("status")).toString(fr.status);
        if (f.contains(QLatin1String("sources"))) {
            fr.sources.clear();
            for (const QJsonValue &s : f.value(QLatin1String("sources")).toArray())
                fr.sources.append(s.toString());
        }
        fr.replyLength = f.value(QLatin1String("replyLength")).toInteger(-1);
        fr.stallBeforeReply = f.value(QLatin1String("stallBeforeReply")).toBool(false);
        fr.stallAfterBytes = f.value(QLatin1String("stallAfterBytes")).toInteger(-1);
        d->fileRelay = fr;
        // Kept whole for the service far ends; makeStore builds a fresh store, and threads still
        // serving keep the old one through their shared_ptr.
        d->entry = o;
        d->store = makeStore(o);
        // Counters and logs are reset so a report covers only this scenario; openServices is not,
        // since far ends still running will decrement it.
        d->counts.clear();
        d->services.clear();
        d->requests.clear();
        d->formats.clear();
        d->connections = 0;
        d->sessions = 0;
        const bool attached = o.value(QLatin1String("attached")).toBool(true);
        const qint64 arriveAfter = o.value(QLatin1String("arriveAfterMs")).toInteger(0);
        // With arriveAfterMs, e.g. 200, the device leaves now if attached and comes back 200 ms
        // later; that timed arrival then schedules any leaveAfterMs departure.
        if (attached && arriveAfter > 0) {
            announce(d, 2);
            announce(d, 1, arriveAfter);
        } else if (attached && d->attached && d->leaveAfterMs >= 0) {
            // An arrival for a device already attached would be dropped as no change and would
            // queue no departure, so its leaveAfterMs departure is queued here directly.
            announce(d, 2, d->leaveAfterMs);
        } else {
            announce(d, attached ? 1 : 2);
        }
    }
    // Devices the scenario no longer names leave, and give up their values.
    for (auto &d : r.devices) {
        if (named.contains(d.get()))
            continue;
        // announce ignores this for a device that is already detached.
        announce(d.get(), 2);
        if (d->domains)
            CFRelease(d->domains);
        d->domains = nullptr;
    }
    return 0;
}

// Lock held: the scenario file of the environment, once.
void ensureScenario()
{
    // Set before the file is read, so a missing or unreadable file is not tried again on each
    // subscription.
    if (rt().scenarioLoaded)
        return;
    rt().scenarioLoaded = true;
    // With the variable unset nothing is loaded, and there are no devices until
    // AMStandinSetScenario.
    const QString path = qEnvironmentVariable("PELICORDE_IPHONE_SCENARIO");
    if (path.isEmpty())
        return;
    QFile f(path);
    // A file that fails to parse leaves no devices; loadScenario's -1 is not checked.
    if (f.open(QIODevice::ReadOnly))
        loadScenario(f.readAll());
}

// Lock held: a call counted; its injected failure code, or 0.
int enter(Device *d, const char *call)
{
    // Counted before the code is looked up, so failed calls show in the report too.
    ++d->counts[QString::fromLatin1(call)];
    // Zero means no injected failure; e.g. "errors": {"AMDevicePair": 7} makes every AMDevicePair
    // return 7.
    return d->errors.value(QString::fromLatin1(call), 0);
}


// Far end of file_relay on its own thread: one request is read and recorded, answered with Status
// or Error, and after a Status the archive's bytes follow on the same socket.
void serveFileRelay(Device *device, int fd)
{
    FileRelayConfig cfg;
    {
        std::lock_guard lock(rt().mutex);
        cfg = device->fileRelay;
    }
    CFTypeRef request = receiveMessage(fd);
    // Null when the near end closes, the library stops, the length is refused or the body does not
    // parse.
    if (!request)
        return;
    QStringList asked;
    // Well formed only for a dictionary whose Sources is an array; elements that are not strings
    // become empty names through stringOf.
    bool wellFormed = CFGetTypeID(request) == CFDictionaryGetTypeID();
    if (wellFormed) {
        CFStringRef key = makeString(QStringLiteral("Sources"));
        CFTypeRef sources = CFDictionaryGetValue(request, key);
        CFRelease(key);
        wellFormed = sources && CFGetTypeID(sources) == CFArrayGetTypeID();
        for (CFIndex i = 0; wellFormed && i < CFArrayGetCount(sources); ++i)
            asked.append(stringOf(CFArrayGetValueAtIndex(sources, i)));
    }
    {
        std::lock_guard lock(rt().mutex);
        // Recorded before any reply, so a request that gets a stall still shows in the report.
        device->requests.append(xmlOf(request));
    }
    CFRelease(request);
    if (cfg.stallBeforeReply) {
        stall(fd);
        return;
    }
    QString error;
    // An empty Sources is an InvalidRequest; any unlisted source sets InvalidSource in its place.
    if (!wellFormed || asked.isEmpty())
        error = QStringLiteral("InvalidRequest");
    for (const QString &s : asked) {
        if (!cfg.sources.contains(s))
            error = QStringLiteral("InvalidSource");
    }
    CFTypeRef reply = error.isEmpty() ? dictionaryWith("Status", cfg.status)
                                      : dictionaryWith("Error", error);
    const bool sent = sendMessage(fd, reply, cfg.replyLength);
    CFRelease(reply);
    // No archive follows an error or a failed send.
    if (!sent || !error.isEmpty())
        return;
    QFile archive(cfg.archive);
    // A missing or unreadable archive sends nothing after the reply.
    if (!cfg.archive.isEmpty() && archive.open(QIODevice::ReadOnly)) {
        qint64 total = 0;
        QByteArray chunk;
        while (!(chunk = archive.read(65536)).isEmpty()) {
            if (cfg.stallAfterBytes >= 0 && total + chunk.size() >= cfg.stallAfterBytes) {
                sendAll(fd, chunk.constData(), size_t(cfg.stallAfterBytes - total));
                stall(fd);
                return;
            }
            if (!sendAll(fd, chunk.constData(), size_t(chunk.size())))
                return;
            total += chunk.size();
        }
    }
    // After the whole archive, a configured stall keeps the connection open, so the near end never
    // sees the stream end.
    if (cfg.stallAfterBytes >= 0)
        stall(fd);
}

// The far ends of the services the simulated phones offer.
const QStringList &serviceNames()
{
    // AMDeviceStartService refuses any name missing here with kAMStandinUnknownService;
    // serviceMain dispatches on the same names.
    static const QStringList names {QStringLiteral("com.apple.mobile.file_relay"),
                                    QStringLiteral("com.apple.afc"),
                                    QStringLiteral("com.apple.mobile.house_arrest"),
                                    QStringLiteral("com.apple.mobilebackup2"),
                                    QStringLiteral("com.apple.mobilesync")};
    return names;
}

// Body of a service thread: runs the matching far end, then under the lock lowers openServices,
// unlists its socket and closes it.
void serviceMain(Device *device, QString name, int fd)
{
    ServiceCall call;
    call.fd = fd;
    {
        std::lock_guard lock(rt().mutex);
        // The entry and the store are read under the lock, since a scenario load may replace both.
        call.device = device->entry;
        call.store = device->store;
    }
    // The far ends run unlocked on this thread, so each record takes the lock for its append.
    call.record = [device](const QString &request) {
        std::lock_guard lock(rt().mutex);
        device->requests.append(request);
    };
    call.recordFormat = [device](const QString &format) {
        std::lock_guard lock(rt().mutex);
        device->formats.append(format);
    };
    if (name == QLatin1String("com.apple.mobile.file_relay"))
        serveFileRelay(device, fd);
    else if (name == QLatin1String("com.apple.afc"))
        serveAfc(call);
    else if (name == QLatin1String("com.apple.mobile.house_arrest"))
        serveHouseArrest(call);
    else if (name == QLatin1String("com.apple.mobilebackup2"))
        serveBackup2(call);
    else if (name == QLatin1String("com.apple.mobilesync"))
        serveSync(call);
    std::lock_guard lock(rt().mutex);
    --device->openServices;
    auto &socks = rt().serviceSockets;
    // Unlisted before it is closed, so stopThreads never shuts down a descriptor number that has
    // been closed and perhaps reused.
    socks.erase(std::remove(socks.begin(), socks.end(), fd), socks.end());
    ::close(fd);
}

} // namespace

// Polled by the wait loops of the service helpers.
bool standin::stopping()
{
    std::lock_guard lock(rt().mutex);
    return rt().stopping;
}

extern "C" {

// Loads the environment's scenario on first use, registers the callback (-1 for null) and starts
// the notifier once. The cookie is the index plus one, so it is not null even for the first
// subscriber.
int AMDeviceNotificationSubscribe(AMDeviceNotificationCallback callback, unsigned int, unsigned int,
                                  void *context, void **notification)
{
    Runtime &r = rt();
    std::lock_guard lock(r.mutex);
    ensureScenario();
    if (!callback)
        return -1;
    r.subscriptions.push_back({callback, context});
    const int index = int(r.subscriptions.size()) - 1;
    if (notification)
        *notification = reinterpret_cast<void *>(quintptr(index + 1));
    for (auto &d : r.devices) {
        // Each device already attached gets an arrival for this subscriber alone, due at once.
        if (d->attached)
            r.events.push_back({Clock::now(), d.get(), 1, index, 0, false});
    }
    if (!r.notifier.joinable())
        r.notifier = std::thread(notifierLoop);
    r.wake.notify_all();
    return 0;
}

// Checks run in order: unknown ref, injected failure, then detached. Connections nest: each
// success needs its own AMDeviceDisconnect.
int AMDeviceConnect(AMDeviceRef ref)
{
    std::lock_guard lock(rt().mutex);
    Device *d = findDevice(ref);
    if (!d)
        return kAMStandinNotAttached;
    if (int e = enter(d, "AMDeviceConnect"))
        return e;
    if (!d->attached)
        return kAMStandinNotAttached;
    ++d->connections;
    return 0;
}

// Answers 1 or 0, not an error code: an unknown ref gives 0, and an injected failure is counted
// but not returned.
int AMDeviceIsPaired(AMDeviceRef ref)
{
    std::lock_guard lock(rt().mutex);
    Device *d = findDevice(ref);
    if (!d)
        return 0;
    enter(d, "AMDeviceIsPaired");
    return d->paired ? 1 : 0;
}

// Needs a connection but not a current attachment.
int AMDevicePair(AMDeviceRef ref)
{
    std::lock_guard lock(rt().mutex);
    Device *d = findDevice(ref);
    if (!d)
        return kAMStandinNotAttached;
    if (int e = enter(d, "AMDevicePair"))
        return e;
    if (d->connections <= 0)
        return kAMStandinNotConnected;
    if (!d->pairable)
        return kAMStandinPairingRefused;
    d->paired = true;
    return 0;
}

// Needs a connection; the answer comes from paired alone.
int AMDeviceValidatePairing(AMDeviceRef ref)
{
    std::lock_guard lock(rt().mutex);
    Device *d = findDevice(ref);
    if (!d)
        return kAMStandinNotAttached;
    if (int e = enter(d, "AMDeviceValidatePairing"))
        return e;
    if (d->connections <= 0)
        return kAMStandinNotConnected;
    return d->paired ? 0 : kAMStandinNotPaired;
}

// After the injected failure, checks run in order: attached, connected, paired. Sessions nest like
// connections.
int AMDeviceStartSession(AMDeviceRef ref)
{
    std::lock_guard lock(rt().mutex);
    Device *d = findDevice(ref);
    if (!d)
        return kAMStandinNotAttached;
    if (int e = enter(d, "AMDeviceStartSession"))
        return e;
    if (!d->attached)
        return kAMStandinNotAttached;
    if (d->connections <= 0)
        return kAMStandinNotConnected;
    if (!d->paired)
        return kAMStandinNotPaired;
    ++d->sessions;
    return 0;
}

int AMDeviceStopSession(AMDeviceRef ref)
{
    std::lock_guard lock(rt().mutex);
    Device *d = findDevice(ref);
    if (!d)
        return kAMStandinNotAttached;
    if (int e = enter(d, "AMDeviceStopSession"))
        return e;
    if (d->sessions <= 0)
        return kAMStandinNoSession;
    --d->sessions;
    return 0;
}

// Leaves sessions as they are.
int AMDeviceDisconnect(AMDeviceRef ref)
{
    std::lock_guard lock(rt().mutex);
    Device *d = findDevice(ref);
    if (!d)
        return kAMStandinNotAttached;
    if (int e = enter(d, "AMDeviceDisconnect"))
        return e;
    if (d->connections <= 0)
        return kAMStandinNotConnected;
    --d->connections;
    return 0;
}

// Returns a deep copy the caller owns, or null on any failure; an injected failure is counted but
// has no way to be returned.
CFTypeRef AMDeviceCopyValue(AMDeviceRef ref, CFStringRef domain, CFStringRef key)
{
    std::lock_guard lock(rt().mutex);
    Device *d = findDevice(ref);
    if (!d)
        return nullptr;
    enter(d, "AMDeviceCopyValue");
    if (d->sessions <= 0 || !d->attached || !d->domains)
        return nullptr;
    // An empty domain name is a domain of its own, not the main one.
    if (domain && CFGetTypeID(domain) == CFStringGetTypeID() && CFStringGetLength(domain) == 0)
        return nullptr;
    if (key && CFGetTypeID(key) == CFStringGetTypeID() && CFStringGetLength(key) == 0)
        return nullptr;
    // A null domain reads the main domain, stored under the empty key of the scenario's "values",
    // e.g. "values": {"": {"DeviceName": "x"}}.
    CFStringRef domainName = domain ? CFRetain(domain) : makeString(QString());
    CFTypeRef values = CFDictionaryGetValue(d->domains, domainName);
    CFRelease(domainName);
    if (!values)
        return nullptr;
    // A null key copies the whole domain dictionary.
    if (!key)
        return deepCopy(values);
    CFTypeRef v = CFDictionaryGetValue(values, key);
    return v ? deepCopy(v) : nullptr;
}

// Needs a session but not a connection or an attachment; a missing domain dictionary is created on
// first write.
int AMDeviceSetValue(AMDeviceRef ref, CFStringRef domain, CFStringRef key, CFTypeRef value)
{
    std::lock_guard lock(rt().mutex);
    Device *d = findDevice(ref);
    if (!d)
        return kAMStandinNotAttached;
    if (int e = enter(d, "AMDeviceSetValue"))
        return e;
    if (d->sessions <= 0)
        return kAMStandinNoSession;
    if (!key || !value || CFGetTypeID(key) != CFStringGetTypeID())
        return kAMStandinUnknownService + 1;
    CFStringRef domainName = domain ? CFRetain(domain) : makeString(QString());
    CFMutableDictionaryRef values
            = const_cast<void *>(CFDictionaryGetValue(d->domains, domainName));
    if (!values) {
        values = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                           &kCFTypeDictionaryValueCallBacks);
        // The map holds its own reference, so ours is released next.
        CFDictionarySetValue(d->domains, domainName, values);
        CFRelease(values);
    }
    CFRelease(domainName);
    // A copy is stored, so later changes the caller makes to a mutable value do not reach the
    // device.
    CFTypeRef copy = deepCopy(value);
    if (!copy)
        return kAMStandinUnknownService + 1;
    CFDictionarySetValue(values, key, copy);
    CFRelease(copy);
    return 0;
}

// A new string the caller releases, or null for an unknown ref; no session is needed.
CFStringRef AMDeviceCopyDeviceIdentifier(AMDeviceRef ref)
{
    std::lock_guard lock(rt().mutex);
    Device *d = findDevice(ref);
    return d ? makeString(d->udid) : nullptr;
}

// The near end, fds[0], goes to the caller, who owns it; the far end, fds[1], is served and closed
// by a new thread.
int AMDeviceStartService(AMDeviceRef ref, CFStringRef name, int *socket, void *)
{
    Runtime &r = rt();
    std::lock_guard lock(r.mutex);
    Device *d = findDevice(ref);
    if (!d)
        return kAMStandinNotAttached;
    if (int e = enter(d, "AMDeviceStartService"))
        return e;
    if (d->sessions <= 0 || !d->attached)
        return kAMStandinNoSession;
    const QString service = stringOf(name);
    if (!serviceNames().contains(service))
        return kAMStandinUnknownService;
    int fds[2];
    if (!socket || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return kAMStandinSocketFailed;
    // The near end's send buffer and the far end's receive buffer are made small, so the near
    // end's writes block sooner.
    if (wantsSmallBuffers(d->entry, service)) {
        const int size = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    d->services.append(service);
    ++d->openServices;
    *socket = fds[0];
    r.serviceSockets.push_back(fds[1]);
    // Started under the lock; serviceMain's first step takes the lock, so it waits until this call
    // returns.
    r.serviceThreads.emplace_back(serviceMain, d, service, fds[1]);
    return 0;
}

// Replaces the scenario; -1 for null or malformed JSON.
int AMStandinSetScenario(const char *json)
{
    std::lock_guard lock(rt().mutex);
    return json ? loadScenario(QByteArray(json)) : -1;
}

// Attaches or detaches now; -1 for an unknown udid, and no notification if the state does not
// change.
int AMStandinAttach(const char *udid, int attached)
{
    std::lock_guard lock(rt().mutex);
    Device *d = udid ? findUdid(QString::fromUtf8(udid)) : nullptr;
    if (!d)
        return -1;
    announce(d, attached ? 1 : 2);
    return 0;
}

// The ref is the device's address; null for an unknown udid.
AMDeviceRef AMStandinDevice(const char *udid)
{
    std::lock_guard lock(rt().mutex);
    return udid ? findUdid(QString::fromUtf8(udid)) : nullptr;
}

// A JSON report of each device's state, counts and logs; the text stays valid until the same
// thread calls again.
const char *AMStandinReport(void)
{
    // In static TLS, as the values of the CoreFoundation stand-in are (see
    // there): this library is opened with dlopen too.
    [[gnu::tls_model("initial-exec")]] thread_local std::string text;
    std::lock_guard lock(rt().mutex);
    QJsonArray devices;
    for (auto &d : rt().devices) {
        QJsonObject o;
        o.insert(QStringLiteral("udid"), d->udid);
        o.insert(QStringLiteral("attached"), d->attached);
        o.insert(QStringLiteral("paired"), d->paired);
        o.insert(QStringLiteral("connections"), d->connections);
        o.insert(QStringLiteral("sessions"), d->sessions);
        o.insert(QStringLiteral("openServices"), d->openServices);
        // Report keys and the call names they count; calls missing here, such as
        // AMDeviceStartService, are counted but not reported.
        static const char *const names[][2] = {
                {"connects", "AMDeviceConnect"},
                {"disconnects", "AMDeviceDisconnect"},
                {"pairs", "AMDevicePair"},
                {"validations", "AMDeviceValidatePairing"},
                {"sessionStarts", "AMDeviceStartSession"},
                {"sessionStops", "AMDeviceStopSession"},
                {"copyValues", "AMDeviceCopyValue"},
                {"setValues", "AMDeviceSetValue"},
        };
        for (auto &n : names)
            o.insert(QLatin1String(n[0]), d->counts.value(QLatin1String(n[1])));
        o.insert(QStringLiteral("services"), QJsonArray::fromStringList(d->services));
        o.insert(QStringLiteral("requests"), QJsonArray::fromStringList(d->requests));
        o.insert(QStringLiteral("formats"), QJsonArray::fromStringList(d->formats));
        devices.append(o);
    }
    QJsonObject report;
    report.insert(QStringLiteral("devices"), devices);
    text = QJsonDocument(report).toJson(QJsonDocument::Compact).toStdString();
    return text.c_str();
}

} // extern "C"

// Stand-in only: ends the library's threads before the process exits, so
// that nothing of ours runs while the exit-time leak check walks the threads.
extern "C" void AMStandinShutdown(void)
{
    rt().stopThreads();
}
