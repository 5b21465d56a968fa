#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// The host (optionally "host:port") of the maker's web service: the
// environment variable PELICORDE_SERVICE_HOST when it is set (even to an
// empty value), else the build setting PEL_SERVICE_HOST. Empty means that
// nothing is ever sent.
QString serviceHost();

// The address users may write to for help: the environment variable
// PELICORDE_SUPPORT_ADDRESS when it is set (even to an empty value), else the
// build setting PEL_SUPPORT_ADDRESS. Empty when there is none.
QString supportAddress();

// http://<serviceHost><path>, or an empty URL when there is no host.
QUrl serviceUrl(const QString &path);

// The most a reply of the web service may carry; no answer it gives is
// longer than a few hundred bytes.
inline constexpr qint64 kMaxServiceReplyBytes = 64 * 1024;
// The longest a request to the web service may take from start to end.
inline constexpr int kServiceReplyDeadlineMs = 60000;

// GUI thread. Every request to the web service goes out here: a GET, or a
// POST of postBody (with the content type) when contentType is not empty.
// Sends nothing and returns null when the URL is empty or the program's end
// has been asked for. The reply is bounded whatever the server does:
// redirects are not followed, it is aborted once it holds more than
// kMaxServiceReplyBytes, when it has not finished within the deadline
// (headers or a body that trickle in), and when the program's
// end is asked for. The reply belongs to the manager.
QNetworkReply *sendToService(QNetworkAccessManager &manager, const QUrl &url,
                             const QByteArray &contentType = {},
                             const QByteArray &postBody = {});

// Tests only: the deadline of the requests sent from now on (0 restores
// kServiceReplyDeadlineMs).
void setServiceReplyDeadlineForTesting(int ms);

// Base64 of the UTF-8 text with "/" written "!" and "=" written "-".
QString urlSafeBase64(const QString &text);

// The form body of an error report: prod, ver and err, each the
// urlSafeBase64 of its value, percent-encoded for the form. Line-break tags
// in the message become CR LF, then "<" and ">" become "&lt;" and "&gt;".
QByteArray errorReportBody(const QString &message);

// Posts one error report to "/err_report.php" of the web service and returns
// at once; no reply is read and no failure reaches the user. Returns whether
// a request went out (false when there is no host, no application object,
// or the program's end was asked for).
// Called from another thread, the request goes out from the GUI thread.
bool sendErrorReport(const QString &message);
