#include "store/errorreport.h"

#include "buildconfig.h"
#include "store/quitrequest.h"
#include "store/texts.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

namespace {

int g_deadlineForTesting = 0;

} // namespace

QString serviceHost()
{
    if (qEnvironmentVariableIsSet("PELICORDE_SERVICE_HOST"))
        return qEnvironmentVariable("PELICORDE_SERVICE_HOST").trimmed();
    return QStringLiteral(PEL_SERVICE_HOST).trimmed();
}

QString supportAddress()
{
    if (qEnvironmentVariableIsSet("PELICORDE_SUPPORT_ADDRESS"))
        return qEnvironmentVariable("PELICORDE_SUPPORT_ADDRESS").trimmed();
    return QStringLiteral(PEL_SUPPORT_ADDRESS).trimmed();
}

QUrl serviceUrl(const QString &path)
{
    const QString host = serviceHost();
    if (host.isEmpty())
        return {};
    QUrl url(QStringLiteral("http://") + host);
    if (!url.isValid() || url.host().isEmpty())
        return {};
    url.setPath(path);
    return url;
}

void setServiceReplyDeadlineForTesting(int ms)
{
    g_deadlineForTesting = ms;
}

QNetworkReply *sendToService(QNetworkAccessManager &manager, const QUrl &url,
                             const QByteArray &contentType, const QByteArray &postBody)
{
    if (url.isEmpty() || quitRequested())
        return nullptr;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(30000);
    QNetworkReply *reply = nullptr;
    if (contentType.isEmpty()) {
        reply = manager.get(request);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        reply = manager.post(request, postBody);
    }
    // Reading stops one byte past the limit, and that byte ends the reply.
    // (readyRead, not downloadProgress: the latter is held back when it
    // comes often, and a reply that has stopped reading sends no more.)
    reply->setReadBufferSize(kMaxServiceReplyBytes + 1);
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply] {
        if (reply->bytesAvailable() > kMaxServiceReplyBytes)
            reply->abort();
    });
    // The transfer timeout sees only silence: a server that never ends its
    // headers, or sends a byte now and then, is stopped by the deadline.
    QTimer::singleShot(g_deadlineForTesting > 0 ? g_deadlineForTesting : kServiceReplyDeadlineMs,
                       reply, &QNetworkReply::abort);
    QObject::connect(QuitRequest::instance(), &QuitRequest::raised, reply, &QNetworkReply::abort);
    return reply;
}

QString urlSafeBase64(const QString &text)
{
    QString b64 = QString::fromLatin1(text.toUtf8().toBase64());
    b64.replace(QLatin1Char('/'), QLatin1Char('!'));
    b64.replace(QLatin1Char('='), QLatin1Char('-'));
    return b64;
}

static QByteArray formValue(const QString &value)
{
    // The values are Base64 text: "+" must not arrive as a blank.
    return QUrl::toPercentEncoding(urlSafeBase64(value), "!");
}

QByteArray errorReportBody(const QString &message)
{
    static const QRegularExpression lineBreak(QStringLiteral("< *br */?>"),
                                              QRegularExpression::CaseInsensitiveOption);
    QString err = message;
    err.replace(lineBreak, QStringLiteral("\r\n"));
    err.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    err.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    const QString version
            = QStringLiteral("%1(%2)").arg(QStringLiteral(PEL_VERSION)).arg(PEL_BUILD_NUMBER);

    QByteArray body("prod=");
    body += formValue(productName());
    body += "&ver=";
    body += formValue(version);
    body += "&err=";
    body += formValue(err);
    return body;
}

bool sendErrorReport(const QString &message)
{
    const QUrl url = serviceUrl(QStringLiteral("/err_report.php"));
    if (url.isEmpty() || !QCoreApplication::instance() || quitRequested())
        return false;
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
        // The manager lives in the GUI thread: hand the report over to it.
        QMetaObject::invokeMethod(
                QCoreApplication::instance(), [message] { sendErrorReport(message); },
                Qt::QueuedConnection);
        return true;
    }

    // A manager of its own, gone with the reply: its connection goes with
    // it. An aborted reply whose connection the manager kept would go on
    // reading whatever the server sends.
    auto *manager = new QNetworkAccessManager(QCoreApplication::instance());
    // The answer is not read: the reply only has to end, and soon.
    QNetworkReply *reply = sendToService(*manager, url,
                                         QByteArrayLiteral("application/x-www-form-urlencoded"),
                                         errorReportBody(message));
    if (!reply) {
        delete manager;
        return false;
    }
    QObject::connect(reply, &QNetworkReply::finished, manager, &QObject::deleteLater);
    return true;
}
