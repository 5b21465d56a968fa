/*
 * Serves canned HTTP answers on the loopback interface. Each accepted socket's readyRead runs
 * serve, which gathers the request head across reads in socket properties, records it once, and
 * answers from the table by URL path. Ordinary answers go out as one header block and timed body
 * pieces that end with a disconnect; raw answers go through stream, which keeps writing until a
 * per-connection cap or the client leaves.
 */
#include "tests/support/httpstub.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <memory>

HttpStub::HttpStub(QObject *parent)
    : QTcpServer(parent)
{
    // Port 0 lets the system pick a free port; hostAndPort reads it back.
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
        // Drains every pending connection, since one signal may stand for several.
        while (QTcpSocket *socket = nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

QString HttpStub::hostAndPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(serverPort());
}

bool HttpStub::waitForRequests(int count, int timeoutMs)
{
    // Spins the event loop in 10 ms steps so that serve can run while the test waits.
    QDeadlineTimer deadline(timeoutMs);
    while (m_requests.size() < count && !deadline.hasExpired())
        QTest::qWait(10);
    return m_requests.size() >= count;
}

void HttpStub::serve(QTcpSocket *socket)
{
    // Bytes are read even on a served socket so they do not pile up; they are only ignored.
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    if (socket->property("served").toBool())
        return;
    socket->setProperty("head", head);
    // Until the blank line ending the head has arrived, the partial head is kept for the next
    // readyRead.
    if (!head.contains("\r\n\r\n"))
        return;
    socket->setProperty("served", true);

    Request request;
    const QList<QByteArray> lines = head.left(head.indexOf("\r\n\r\n")).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (const QByteArray &line : lines) {
        if (line.toLower().startsWith("host:"))
            request.host = line.mid(5).trimmed();
    }
    m_requests.append(request);

    // Only the path picks the answer, so the query never matters; an unknown path gets 404 with an
    // empty body.
    const QString path = QUrl(QString::fromLatin1(request.target)).path();
    Answer answer;
    if (m_answers.contains(path))
        answer = m_answers.value(path);
    else
        answer.status = 404;
    if (answer.hang)
        return;
    if (!answer.raw.isEmpty()) {
        stream(socket, answer);
        return;
    }

    QByteArray response = "HTTP/1.1 " + QByteArray::number(answer.status) + " Stub\r\n";
    response += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
    response += "Connection: close\r\n";
    for (const auto &h : answer.headers)
        response += h.first + ": " + h.second + "\r\n";
    response += "\r\n";
    socket->write(response);

    const int chunks = qMax(1, answer.chunks);
    // Rounds up so that all pieces cover the body: 10 bytes in 3 chunks gives pieces of 4, 4 and
    // 2.
    const qsizetype piece = (answer.body.size() + chunks - 1) / chunks;
    // The socket may be deleted on disconnect before a delayed piece fires; the guard makes such a
    // piece do nothing.
    QPointer<QTcpSocket> guard(socket);
    for (int i = 0; i < chunks; ++i) {
        const QByteArray part = answer.body.mid(i * piece, piece);
        const bool last = i == chunks - 1;
        QTimer::singleShot(i * answer.chunkDelayMs, this, [guard, part, last] {
            if (!guard)
                return;
            guard->write(part);
            if (last)
                guard->disconnectFromHost();
        });
    }
}

void HttpStub::stream(QTcpSocket *socket, const Answer &answer)
{
    // The counter is shared by copies of send, so it tracks the whole connection.
    auto sent = std::make_shared<qint64>(0);
    // Counts every raw-answer connection that disconnects, whoever closed it.
    connect(socket, &QTcpSocket::disconnected, this, [this] { ++m_hangUps; });
    auto send = [this, socket, sent](const QByteArray &bytes) {
        if (*sent >= kStreamCap || socket->state() != QAbstractSocket::ConnectedState)
            return;
        socket->write(bytes);
        *sent += bytes.size();
        m_mostStreamed = qMax(m_mostStreamed, *sent);
    };
    send(answer.raw);
    if (answer.endless.isEmpty())
        return;
    if (answer.endlessIntervalMs > 0) {
        // Parented to the socket, so the timer stops when the socket is deleted.
        auto *timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [send, piece = answer.endless] { send(piece); });
        timer->start(answer.endlessIntervalMs);
        return;
    }
    // As fast as the client takes them: a little ahead of what it has read.
    const QByteArray piece = answer.endless.size() >= 16384
            ? answer.endless
            : answer.endless.repeated(16384 / answer.endless.size() + 1);
    auto topUp = [send, socket, piece] {
        // Keeps up to four pieces queued and refills on each bytesWritten; a send that queues
        // nothing means the cap or a disconnect, and ends the loop.
        while (socket->bytesToWrite() < 4 * piece.size()
               && socket->state() == QAbstractSocket::ConnectedState) {
            const qint64 before = socket->bytesToWrite();
            send(piece);
            if (socket->bytesToWrite() == before)
                break; // the cap is reached
        }
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, topUp);
    topUp();
}
