/*
 * Implements the mobilebackup2 client calls on top of DeviceLink process messages. Each outgoing
 * body is stamped with its "MessageName" by mobiledevice_backup2_send_message, and each reply goes
 * through mobiledevice_backup2_recv_response, which accepts only a "Response" and pulls out its
 * "ErrorCode". Every failure becomes a std::runtime_error through fail. Starting the service opens
 * the socket and runs the link's own version exchange; the service's "Hello" exchange is a
 * separate, later call.
 */
#include "iphone/mobilebackup2.h"

#include "iphone/devicelink.h"

#include <QtNumeric>

#include <stdexcept>

namespace {

// Being noreturn lets callers end a path on it without a return, as the last line of the version
// exchange does.
[[noreturn]] void fail(const QString &text)
{
    throw std::runtime_error(text.toUtf8().toStdString());
}

// "ErrorCode" of a response body: 0 when the phone sent none. Whatever
// it sent that does not convert to 32 bits without loss is a failure.
int errorCodeOf(const CFType &body)
{
    const CFType code = body.value(QStringLiteral("ErrorCode"));
    // A missing "ErrorCode" counts as success.
    if (code.isEmpty())
        return 0;
    // Any value that does not fit 32 bits becomes kUnreadableErrorCode (INT_MIN), so callers
    // testing code != 0 treat it as a failure.
    return code.toInt(mobilebackup2::kUnreadableErrorCode);
}

} // namespace

void mobiledevice_backup2_start(AMDeviceRef device, int *socket)
{
    mobiledevice_start_service(device, "com.apple.mobilebackup2", socket);
    // If the link exchange throws, the socket just opened is closed and zeroed before rethrowing,
    // so the caller is left holding no open socket.
    try {
        mobiledevice_link_version_exchange(*socket);
    } catch (...) {
        mobiledevice_close_socket(*socket);
        *socket = 0;
        throw;
    }
}

double mobiledevice_backup2_version_exchange(int socket, const double *versions, qint8 count)
{
    CFType body = CFType::newDictionary();
    CFType list = CFType::newArray();
    // The count is a qint8: at most 127 versions, and zero or a negative count sends an empty
    // list.
    for (qint8 i = 0; i < count; ++i)
        list.append(CFType::fromNumber(double(versions[i])));
    body.setValue(QStringLiteral("SupportedProtocolVersions"), list);
    const CFType sent = mobiledevice_backup2_send_message(socket, QStringLiteral("Hello"), body);
    int code = 0;
    const CFType response = mobiledevice_backup2_recv_response(socket, &code, sent, nullptr);
    const QString noCommonVersion = QStringLiteral(
            "mobiledevice_backup2_version_exchange: MOBILEBACKUP2_E_NO_COMMON_VERSION");
    // Code 1 gets the no-common-version text; any other nonzero code gets the generic not-OK text.
    if (code == 1)
        fail(noCommonVersion);
    if (code != 0)
        fail(QStringLiteral("mobiledevice_backup2_version_exchange: MOBILEBACKUP2_E_REPLY_NOT_OK"));
    const CFType chosen = response.value(QStringLiteral("ProtocolVersion"));
    if (chosen.isEmpty())
        return 0;
    // The phone's choice must be one of those offered: any other (or one
    // that is no number) is no version in common, whatever the code says.
    const double version = chosen.toDouble(qQNaN());
    for (qint8 i = 0; i < count; ++i) {
        if (versions[i] == version)
            return version;
    }
    fail(noCommonVersion);
}

CFType mobiledevice_backup2_send_request(int socket, const QString &request,
                                         const QString &target, const QString &source,
                                         CFType options)
{
    CFType body = CFType::newDictionary();
    body.setValue(QStringLiteral("TargetIdentifier"), CFType::fromString(target));
    if (!source.isEmpty())
        body.setValue(QStringLiteral("SourceIdentifier"), CFType::fromString(source));
    if (!options.isEmpty()) {
        body.setValue(QStringLiteral("Options"), options);
        const auto copyOption = [&](const char *name) {
            const CFType v = options.value(QString::fromLatin1(name));
            if (!v.isEmpty())
                body.setValue(QString::fromLatin1(name), v);
        };
        // For these two requests the named option is repeated at the top level of the body. Other
        // requests carry their options only under "Options".
        if (request == QLatin1String("Unback"))
            copyOption("Password");
        if (request == QLatin1String("EnableCloudBackup"))
            copyOption("CloudBackupState");
    }
    return mobiledevice_backup2_send_message(socket, request, body);
}

void mobiledevice_backup2_request_backup(int socket, const QString &identifier, bool full)
{
    qDebug("Requesting backup from device, %s",
           full ? "Full backup mode" : "Incremental backup mode");
    CFType options;
    // An incremental request leaves options empty, so no "Options" key is sent at all.
    if (full) {
        options = CFType::newDictionary();
        options.setValue(QStringLiteral("ForceFullBackup"), CFType::fromBool(true));
    }
    mobiledevice_backup2_send_request(socket, QStringLiteral("Backup"), identifier, identifier,
                                      options);
}

void mobiledevice_backup2_set_cloud_backup(int socket, const QString &identifier, bool enable)
{
    qDebug("Set EnableCloudBackup: %d", enable ? 1 : 0);
    CFType options = CFType::newDictionary();
    options.setValue(QStringLiteral("CloudBackupState"), CFType::fromBool(enable));
    mobiledevice_backup2_send_request(socket, QStringLiteral("EnableCloudBackup"), identifier,
                                      identifier, options);
    int code = 0;
    // An empty request is passed here. Any nonzero code, including an unreadable one, fails.
    mobiledevice_backup2_recv_response(socket, &code, CFType(), nullptr);
    if (code != 0)
        fail(QStringLiteral("Set EnableCloudBackup error code: %1").arg(code));
}

CFType mobiledevice_backup2_send_message(int socket, const QString &name, CFType body)
{
    body.setValue(QStringLiteral("MessageName"), CFType::fromString(name));
    return mobiledevice_link_sc_send_process_message(socket, body);
}

CFType mobiledevice_backup2_recv_response(int socket, int *errorCode, CFType request,
                                          CFType *whole)
{
    CFType message;
    const CFType body = mobiledevice_link_sc_recv_process_message(socket, request, &message);
    // Anything other than a "Response" fails, and the error text includes the whole received
    // message as XML.
    if (body.value(QStringLiteral("MessageName")).toQString() != QLatin1String("Response"))
        fail(QStringLiteral("Did not receive a message(\"Message Name\" is \"Response\").\n%1")
                     .arg(devicelink::xmlText(message)));
    // Both out-parameters are optional; a null pointer skips that one.
    if (errorCode)
        *errorCode = errorCodeOf(body);
    if (whole)
        *whole = message;
    return body;
}

void mobiledevice_backup2_recv_message(int socket, CFType &message, QString &name)
{
    mobiledevice_link_sc_recv_dlmessaeg(socket, message, name, CFType());
}

CFType mobiledevice_backup2_send_status_response(int socket, int code, const QString &text,
                                                 CFType value)
{
    // An empty text or value is replaced by the DeviceLink placeholder, so the array always has
    // four entries.
    const CFType message = devicelink::message(
            {CFType::fromString(QStringLiteral("DLMessageStatusResponse")),
             CFType::fromNumber(qint32(code)),
             text.isEmpty() ? devicelink::valueOrPlaceholder(CFType()) : CFType::fromString(text),
             devicelink::valueOrPlaceholder(value)});
    mobiledevice_sendmsg(socket, message, true, mobiledevice::serviceTimeoutMs());
    // A deep copy of the array sent is returned.
    return CFType::deepCopy(message);
}
