/*
 * Drives a device's mobilesync service: starting it with the version handshake, fetching every
 * record of a data class in batches, sending changes, clearing records, finishing the sync, and
 * setting tethered sync. Each request goes out through send, and expect reads its reply within the
 * service timeout, throwing when the reply's name is not the one the protocol calls for. The calls
 * follow the protocol's order: mobiledevice_sync_start first, then fetches, changes or clears on
 * its socket, then mobiledevice_sync_finish. Fetch limits are shared by the process under a mutex.
 */
#include "iphone/mobilesync.h"

#include "iphone/devicelink.h"

#include <limits>
#include <mutex>
#include <stdexcept>

namespace {

// Guards currentLimits: limits() returns a copy taken under it, and setLimits replaces it whole.
std::mutex limitsMutex;
mobilesync::Limits currentLimits;

// The sync protocol version the computer speaks.
constexpr qint32 kSyncVersion = 106;

[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toUtf8().toStdString());
}

CFType text(const QString &value)
{
    return CFType::fromString(value);
}

// Sends the DeviceLink message built from the elements as an XML property list and returns it, so
// the caller can hand it to mobiledevice_recmsg as the request a failure text shows.
CFType send(int socket, std::initializer_list<CFType> elements)
{
    const CFType message = devicelink::message(elements);
    mobiledevice_sendmsg(socket, message, false, mobiledevice::serviceTimeoutMs());
    return message;
}

// The reply to request, which must be called expected.
CFType expect(int socket, const CFType &request, const char *expected)
{
    // Any other name throws, with the request's name and the reply's XML in the text.
    const CFType reply = mobiledevice_recmsg(socket, request, mobiledevice::serviceTimeoutMs());
    if (devicelink::messageName(reply) != QLatin1String(expected))
        fail(QStringLiteral("invalid feedback after send %1.\n%2")
                     .arg(devicelink::messageName(request), devicelink::xmlText(reply)));
    return reply;
}

} // namespace

// Opens the service socket, exchanges link versions, then announces the data class with both
// anchors and protocol version 106 and waits for the device's matching answer. The optional ping
// gets no reply read.
void mobiledevice_sync_start(AMDeviceRef device, const mobiledevice_sync_anchors &anchors,
                             int *socket, bool ping)
{
    mobiledevice_start_service(device, "com.apple.mobilesync", socket);
    try {
        mobiledevice_link_version_exchange(*socket);
        const CFType request = send(*socket,
                                    {text(QStringLiteral("SDMessageSyncDataClassWithDevice")),
                                     text(anchors.dataClass), text(anchors.deviceAnchor),
                                     text(anchors.computerAnchor),
                                     CFType::fromNumber(kSyncVersion)});
        expect(*socket, request, "SDMessageSyncDataClassWithComputer");
        if (ping)
            send(*socket, {text(QStringLiteral("DLMessagePing")),
                           text(QStringLiteral("Preparing to get changes for device"))});
    } catch (...) {
        // On any failure after the service started, the socket is closed and *socket set to 0, so
        // the caller is never left holding a closed socket; the error is then rethrown.
        mobiledevice_close_socket(*socket);
        *socket = 0;
        throw;
    }
}

// Reads batches until the device says it is ready to receive changes. Each SDMessageProcessChanges
// batch is checked against the limits, and its element 2 is copied into the list when it is a
// dictionary. Every batch is acknowledged before the next one is read, even one that adds no
// record.
QList<CFType> mobiledevice_sync_get_all_records(int socket, const QString &dataClass)
{
    const CFType request
            = send(socket, {text(QStringLiteral("SDMessageGetAllRecordsFromDevice")),
                            text(dataClass)});
    // Read once, so a setLimits call during the fetch does not change the limits the fetch uses.
    const mobilesync::Limits limit = mobilesync::limits();
    const auto tooMuch = [&dataClass](const QString &what) {
        fail(QStringLiteral("The iPhone sent %1 while fetching the records of %2; the fetch was "
                            "stopped.")
                     .arg(what, dataClass));
    };
    QList<CFType> records;
    qint64 batches = 0;
    qint64 recordCount = 0;
    qint64 totalBytes = 0;
    for (;;) {
        const CFType batch
                = mobiledevice_recmsg(socket, request, mobiledevice::serviceTimeoutMs());
        const QString name = devicelink::messageName(batch);
        if (name == QLatin1String("SDMessageDeviceReadyToReceiveChanges"))
            return records;
        if (name != QLatin1String("SDMessageProcessChanges"))
            fail(QStringLiteral("invalid feedback after send SDMessageGetAllRecordsFromDevice.\n%1")
                         .arg(devicelink::xmlText(batch)));
        // Batches without records count too: a stream of them never ends.
        if (++batches > limit.batches)
            tooMuch(QStringLiteral("more than %1 batches").arg(limit.batches));
        const CFType entities = devicelink::element(batch, 2);
        if (entities.isDictionary()) {
            // The count runs over all batches: with a limit of 1000 records, batches of 600 and
            // 500 fail on the second.
            recordCount += entities.count();
            if (recordCount > limit.records)
                tooMuch(QStringLiteral("more than %1 records").arg(limit.records));
            // The batch was measured as it arrived: its records' values are
            // bounded, and so is this walk.
            const qint64 size = mobilesync::sizeOf(entities);
            // sizeOf adds the value count to the bytes, so even records of empty values add to the
            // total.
            totalBytes += size;
            if (totalBytes > limit.totalBytes)
                tooMuch(QStringLiteral("more than %1 bytes of records").arg(limit.totalBytes));
            // No record is larger than its batch: only a large batch has
            // its records measured one by one.
            if (size > limit.recordBytes) {
                for (const CFType &key : entities.keys()) {
                    const qint64 recordSize = mobilesync::sizeOf(entities.value(key));
                    if (recordSize > limit.recordBytes)
                        tooMuch(QStringLiteral("the record %1 of %2 bytes, more than the %3 "
                                               "accepted")
                                        .arg(key.toQString().left(100), QString::number(recordSize),
                                             QString::number(limit.recordBytes)));
                }
            }
            // A deep copy, so each record in the list stands apart from the received batch.
            records.append(CFType::deepCopy(entities));
        }
        send(socket, {text(QStringLiteral("SDMessageAcknowledgeChangesFromDevice")),
                      text(dataClass)});
    }
}

CFType mobiledevice_sync_process_changes(int socket, CFType entities, const QString &dataClass,
                                         CFType actions)
{
    const CFType request
            = send(socket, {text(QStringLiteral("SDMessageProcessChanges")), text(dataClass),
                            entities, CFType::fromBool(false), actions});
    const CFType reply = expect(socket, request, "SDMessageRemapRecordIdentifiers");
    const CFType remap = devicelink::element(reply, 2);
    // When the reply has no element 2, an empty value is returned instead of a copy.
    return remap.isEmpty() ? CFType() : CFType::deepCopy(remap);
}

void mobiledevice_sync_clear_all_records(int socket, const QString &dataClass)
{
    const CFType request
            = send(socket, {text(QStringLiteral("SDMessageClearAllRecordsOnDevice")),
                            text(dataClass), text(QString::fromLatin1(devicelink::kEmptyParameter))});
    expect(socket, request, "SDMessageDeviceWillClearAllRecords");
}

void mobiledevice_sync_finish(int socket, const QString &dataClass)
{
    const CFType request = send(
            socket, {text(QStringLiteral("SDMessageFinishSessionOnDevice")), text(dataClass)});
    // The phone may take long to wind up; whatever it answers ends the sync.
    mobiledevice_recmsg(socket, request, mobilesync::finishTimeoutMs());
}

int mobiledevice_sync_set_tethered(AMDeviceRef device, const QString &key, bool disable)
{
    CFType value = CFType::newDictionary();
    value.setValue(QStringLiteral("DisableTethered"), CFType::fromBool(disable));
    return mobiledevice_set_value(device, QStringLiteral("com.apple.mobile.tethered_sync"), key,
                                  value);
}

namespace mobilesync {

int finishTimeoutMs()
{
    // Sixty times the service limit (an hour for the usual minute), as far
    // as an int holds it; a limit below 1 ms stays "no limit".
    const qint64 ms = qint64(mobiledevice::serviceTimeoutMs()) * 60;
    // Clamped to the range of an int: a service timeout of 40,000,000 ms gives 2,400,000,000,
    // which becomes INT_MAX. A timeout of 0 gives 0, and a negative timeout stays negative.
    return int(qBound(qint64(std::numeric_limits<int>::min()), ms,
                      qint64(std::numeric_limits<int>::max())));
}

qint64 sizeOf(const CFType &value)
{
    // No cap is given, since the value was already bounded when its message was received.
    const CFType::Extent e = value.extent(std::numeric_limits<qint64>::max());
    return e.bytes + e.values;
}

Limits limits()
{
    std::lock_guard lock(limitsMutex);
    return currentLimits;
}

void setLimits(const Limits &limits)
{
    std::lock_guard lock(limitsMutex);
    currentLimits = limits;
}

} // namespace mobilesync
