/*
 * Plays the phone's side of a companion-app link for tests. A control server on the local host
 * takes one line naming a session URL and answers with a refusal or an acceptance. It then serves
 * one connection on that URL's port with the script its scheme picks: device2, backup2 or
 * restore2. Session frames LF-ended lines, injects the scenario's faults by line index and ends
 * early by throwing SessionEnd. A single thread, created by start and joined by stop, runs all of
 * this and polls m_stop. Callers share the record, the scenarios and the hook under m_mutex.
 */
#include "standins/companionpeer.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <utility>

namespace {

// The peer's own patience: how long it waits for the system between lines.
constexpr int kIdleLimit = 30000;
// Every blocking wait is cut into slices of this many milliseconds, so a set m_stop is noticed
// within about one slice.
constexpr int kSlice = 50;
// Lines are gathered up to this many bytes before they leave, as an app's
// buffered stream does; whatever is gathered leaves before the peer waits
// for an answer.
constexpr qint64 kSendBuffer = 64 * 1024;

// Text fields travel as base64 of their UTF-8, so commas and line ends inside them cannot break
// the comma-separated, line-based framing.
QByteArray b64(const QString &text)
{
    return text.toUtf8().toBase64();
}

QString unb64(const QByteArray &data)
{
    return QString::fromUtf8(QByteArray::fromBase64(data));
}

// Attachment bytes go into JSON as base64 text, since JSON strings cannot carry arbitrary bytes.
QJsonArray attachmentsToJson(const QList<PhoneAttachment> &list)
{
    QJsonArray a;
    for (const PhoneAttachment &p : list)
        a.append(QJsonObject {{"mime", p.mime},
                              {"name", p.name},
                              {"data", QString::fromLatin1(p.data.toBase64())}});
    return a;
}

QList<PhoneAttachment> attachmentsFromJson(const QJsonArray &a)
{
    QList<PhoneAttachment> list;
    for (const QJsonValue &v : a) {
        const QJsonObject o = v.toObject();
        list.append(
                PhoneAttachment {o.value("mime").toString(), o.value("name").toString(),
                                 QByteArray::fromBase64(o.value("data").toString().toLatin1())});
    }
    return list;
}

// These names are the "kind" values of a fault in the scenario JSON; faultKind maps them back.
const char *faultName(CompanionFault::Kind k)
{
    switch (k) {
    case CompanionFault::Error:
        return "error";
    case CompanionFault::Close:
        return "close";
    case CompanionFault::CloseMidLine:
        return "closeMidLine";
    case CompanionFault::Silence:
        return "silence";
    case CompanionFault::RawLine:
        return "rawLine";
    case CompanionFault::RawBytes:
        return "rawBytes";
    case CompanionFault::Unsaved:
        return "unsaved";
    }
    // Reached only for a value outside the enumeration.
    return "error";
}

// An unknown or missing name becomes Error, so a misspelt kind still injects a fault rather than
// being dropped.
CompanionFault::Kind faultKind(const QString &name)
{
    for (auto k : {CompanionFault::Error, CompanionFault::Close, CompanionFault::CloseMidLine,
                   CompanionFault::Silence, CompanionFault::RawLine, CompanionFault::RawBytes,
                   CompanionFault::Unsaved})
        if (name == QLatin1String(faultName(k)))
            return k;
    return CompanionFault::Error;
}

// Ends a session early; the text is the session's ending in the record.
struct SessionEnd
{
    // What runSession stores in the record's endings: "timeout", "closed", "fault", "error" or
    // "unexpected: " followed by the line.
    QString ending;
};

} // namespace

// dateMs is written as a decimal string, which fromJson reads back through
// toVariant().toLongLong(), so the full 64-bit value survives JSON's doubles.
QJsonObject CompanionScenario::toJson() const
{
    QJsonArray batchArray;
    for (const auto &batch : batches) {
        QJsonArray messages;
        for (const PhoneMessage &m : batch)
            messages.append(QJsonObject {{"dateMs", QString::number(m.dateMs)},
                                         {"sent", m.sent},
                                         {"address", m.address},
                                         {"contactName", m.contactName},
                                         {"text", m.text},
                                         {"subject", m.subject},
                                         {"attachments", attachmentsToJson(m.attachments)},
                                         {"phoneId", m.phoneId},
                                         {"rawArgument", m.rawArgument},
                                         {"rawParts", QJsonArray::fromStringList(m.rawParts)}});
        batchArray.append(messages);
    }
    QJsonArray faultArray;
    for (const CompanionFault &f : faults)
        faultArray.append(QJsonObject {{"session", f.session},
                                       {"line", f.line},
                                       {"kind", QString::fromLatin1(faultName(f.kind))},
                                       {"text", f.text}});
    return QJsonObject {{"hello", hello},        {"count", count},
                        {"batches", batchArray}, {"defaultSmsApp", defaultSmsApp},
                        {"refusal", refusal},    {"chunkSize", chunkSize},
                        {"faults", faultArray},  {"listsSaved", listsSaved},
                        {"afterBye", afterBye}};
}

CompanionScenario CompanionScenario::fromJson(const QJsonObject &json)
{
    CompanionScenario s;
    // Without the key, the default of the struct stays.
    if (json.contains("hello"))
        s.hello = json.value("hello").toString();
    // -2 when absent. load reads -2 as "announce the true total", -1 as "send no $count line", and
    // announces any other value as given.
    s.count = json.value("count").toInt(-2);
    const QJsonArray batchArray = json.value("batches").toArray();
    for (const QJsonValue &b : batchArray) {
        QList<PhoneMessage> batch;
        const QJsonArray messages = b.toArray();
        for (const QJsonValue &v : messages) {
            const QJsonObject o = v.toObject();
            PhoneMessage m;
            m.dateMs = o.value("dateMs").toVariant().toLongLong();
            m.sent = o.value("sent").toBool();
            m.address = o.value("address").toString();
            m.contactName = o.value("contactName").toString();
            m.text = o.value("text").toString();
            m.subject = o.value("subject").toString();
            m.attachments = attachmentsFromJson(o.value("attachments").toArray());
            m.phoneId = o.value("phoneId").toString();
            m.rawArgument = o.value("rawArgument").toString();
            for (const QJsonValue &p : o.value("rawParts").toArray())
                m.rawParts << p.toString();
            batch.append(m);
        }
        s.batches.append(batch);
    }
    s.defaultSmsApp = json.value("defaultSmsApp").toBool();
    s.refusal = json.value("refusal").toString();
    // At least 1, because offer steps through attachment data by chunkSize and a step of 0 would
    // never end; 3000 bytes when absent.
    s.chunkSize = qMax(1, json.value("chunkSize").toInt(3000));
    s.listsSaved = json.value("listsSaved").toBool();
    s.afterBye = json.value("afterBye").toString();
    const QJsonArray faultArray = json.value("faults").toArray();
    for (const QJsonValue &v : faultArray) {
        const QJsonObject o = v.toObject();
        s.faults.append(CompanionFault {o.value("session").toString(), o.value("line").toInt(),
                                        faultKind(o.value("kind").toString()),
                                        o.value("text").toString()});
    }
    return s;
}

QJsonObject CompanionRecord::toJson() const
{
    auto messagesToJson = [](const QList<RestoredMessage> &list) {
        QJsonArray array;
        for (const RestoredMessage &m : list)
            array.append(QJsonObject {{"argument", m.argument},
                                      {"dateMs", QString::number(m.dateMs)},
                                      {"sent", m.sent},
                                      {"address", m.address},
                                      {"text", m.text},
                                      {"subject", m.subject},
                                      {"attachmentCount", m.attachmentCount},
                                      {"attachments", attachmentsToJson(m.attachments)}});
        return array;
    };
    const QJsonArray restoredArray = messagesToJson(restored);
    QJsonArray batches;
    for (int n : restoreBatches)
        batches.append(n);
    return QJsonObject {{"sessions", QJsonArray::fromStringList(sessions)},
                        {"answers", QJsonArray::fromStringList(answers)},
                        {"restoreBatches", batches},
                        {"restored", restoredArray},
                        {"saved", messagesToJson(saved)},
                        {"defaultAppConfirmed", defaultAppConfirmed},
                        {"errors", QJsonArray::fromStringList(errors)},
                        {"endings", QJsonArray::fromStringList(endings)}};
}

// One session on the peer's thread: line framing, faults and the record.
struct CompanionPeer::Session
{
    CompanionPeer *peer;
    QTcpSocket *socket;
    // The URL's scheme. It selects the script in runSession and is matched against a fault's
    // session field.
    QString kind;
    CompanionScenario scenario;
    int sentLines = 0;

    // The idle timer restarts whenever some bytes go out. A slow reader that keeps taking data
    // never times out; one that takes nothing for 30 s ends the session with "timeout", and a
    // dropped connection ends it with "closed".
    void flush()
    {
        QDeadlineTimer idle(kIdleLimit);
        while (socket->bytesToWrite() > 0) {
            if (peer->m_stop || idle.hasExpired())
                throw SessionEnd {QStringLiteral("timeout")};
            if (socket->state() != QAbstractSocket::ConnectedState)
                throw SessionEnd {QStringLiteral("closed")};
            if (socket->waitForBytesWritten(kSlice))
                idle.setRemainingTime(kIdleLimit);
        }
    }

    // With now false, lines gather in the socket's buffer until 64 KiB are waiting; read flushes
    // the rest before it waits for an answer.
    void writeRaw(const QByteArray &bytes, bool now = true)
    {
        socket->write(bytes);
        if (now || socket->bytesToWrite() >= kSendBuffer)
            flush();
    }

    // Drains and drops whatever arrives until the system closes, the peer stops or 30 s pass. The
    // timer is never renewed, so this is 30 s overall. Used after "$error:" so the system reads
    // the error before the connection goes.
    void waitForClose()
    {
        QDeadlineTimer idle(kIdleLimit);
        while (!peer->m_stop && !idle.hasExpired()
               && socket->state() == QAbstractSocket::ConnectedState) {
            socket->waitForReadyRead(kSlice);
            socket->readAll();
        }
    }

    // Before each line, the first fault matching the current line index and this session's kind
    // (an empty session matches every kind) acts in place of the line. The original line is then
    // never sent.
    void send(const QByteArray &line)
    {
        for (const CompanionFault &f : std::as_const(scenario.faults)) {
            if (f.line != sentLines || (!f.session.isEmpty() && f.session != kind))
                continue;
            switch (f.kind) {
            case CompanionFault::Error:
                writeRaw("$error:" + b64(f.text) + '\n');
                waitForClose();
                throw SessionEnd {QStringLiteral("fault")};
            case CompanionFault::Close:
                flush();
                throw SessionEnd {QStringLiteral("fault")};
            case CompanionFault::CloseMidLine:
                // Half the line, but at least one byte, and no LF, so the system sees a torn line
                // before the close. For a 10-byte line that is 5 bytes.
                writeRaw(line.left(qMax<qsizetype>(1, line.size() / 2)));
                throw SessionEnd {QStringLiteral("fault")};
            case CompanionFault::Silence:
                flush();
                waitForClose();
                throw SessionEnd {QStringLiteral("fault")};
            // Unsaved replaces the line just as RawLine does; restore also checks it to keep a
            // batch out of saved.
            case CompanionFault::RawLine:
            case CompanionFault::Unsaved:
                ++sentLines;
                writeRaw(f.text.toUtf8() + '\n', false);
                return;
            case CompanionFault::RawBytes:
                ++sentLines;
                // No LF, so these bytes run into whatever line is sent next.
                writeRaw(f.text.toUtf8(), false);
                return;
            }
        }
        ++sentLines;
        writeRaw(line + '\n', false);
    }

    QByteArray read()
    {
        // Anything still gathered must reach the system first, or it could be waiting to answer
        // lines it never received.
        flush(); // the lines the system is to answer
        QByteArray line;
        QDeadlineTimer idle(kIdleLimit);
        for (;;) {
            // Whole lines as they are buffered; a part of a line waits for
            // the rest.
            if (socket->canReadLine()) {
                // line is still empty here, so it receives exactly one line.
                line += socket->readLine();
                line.chop(1); // the LF
                // Every CR is removed, not only one before the LF, so CRLF line ends are accepted.
                if (line.contains('\r'))
                    line.replace('\r', QByteArrayView());
                break;
            }
            if (peer->m_stop || idle.hasExpired())
                throw SessionEnd {QStringLiteral("timeout")};
            if (socket->waitForReadyRead(kSlice)) {
                idle.setRemainingTime(kIdleLimit);
                continue;
            }
            // After a disconnect, whole lines may still be buffered; the loop goes back to read
            // them before reporting "closed".
            if (socket->state() != QAbstractSocket::ConnectedState && !socket->canReadLine())
                throw SessionEnd {QStringLiteral("closed")};
        }
        // A line from the system starting with "$error:" has its decoded text added to the
        // record's errors and ends the session as "error".
        if (line.startsWith("$error:")) {
            QMutexLocker lock(&peer->m_mutex);
            peer->m_record.errors << unb64(line.mid(7));
            throw SessionEnd {QStringLiteral("error")};
        }
        return line;
    }

    QByteArray expect(const QByteArray &prefix)
    {
        const QByteArray line = read();
        if (!line.startsWith(prefix))
            throw SessionEnd {QStringLiteral("unexpected: ") + QString::fromLatin1(line.left(200))};
        return line;
    }

    // Every line the system sends is read and ignored until its "$bye:". No "$bye:" is sent back.
    void hello()
    {
        send("$ready:");
        send("$hello:" + scenario.hello.toUtf8());
        for (;;)
            if (read().startsWith("$bye:"))
                return;
    }

    // Runs a backup: offers every batch and waits for the system's "$batch:" after each "$end:",
    // then both sides exchange "$bye:".
    void load()
    {
        send("$ready:");
        QList<QList<PhoneMessage>> batches = scenario.batches;
        // With listsSaved, the messages an earlier restore session saved are offered as one more,
        // final batch. RestoredMessage has no contact name or phone id, so those fields stay
        // empty.
        if (scenario.listsSaved) {
            QList<PhoneMessage> saved;
            QMutexLocker lock(&peer->m_mutex);
            for (const RestoredMessage &r : std::as_const(peer->m_record.saved)) {
                PhoneMessage m;
                m.dateMs = r.dateMs;
                m.sent = r.sent;
                m.address = r.address;
                m.text = r.text;
                m.subject = r.subject;
                m.attachments = r.attachments;
                saved << m;
            }
            if (!saved.isEmpty())
                batches << saved;
        }
        int total = 0;
        for (const auto &batch : std::as_const(batches))
            total += batch.size();
        // Batches of 2 and 3 messages with count -2 announce "$count:5".
        if (scenario.count != -1)
            send("$count:" + QByteArray::number(scenario.count == -2 ? total : scenario.count));
        // The hook is copied under the lock and called without it. This lets a hook call the
        // peer's locking methods, such as setScenario, without deadlocking on the non-recursive
        // mutex.
        std::function<void(int)> answered;
        {
            QMutexLocker lock(&peer->m_mutex);
            answered = peer->m_batchAnsweredHook;
        }
        int n = 0;
        for (const auto &batch : std::as_const(batches)) {
            send("$batch:");
            for (const PhoneMessage &m : batch)
                offer(m);
            send("$end:");
            expect("$batch:");
            if (answered)
                answered(++n);
        }
        send("$bye:");
        expect("$bye:");
    }

    // A rawArgument is sent verbatim after "$sms:". Otherwise the fields are date, sent flag, then
    // base64 address, contact name, text and subject, then attachment count and an optional phone
    // id.
    void offer(const PhoneMessage &m)
    {
        if (!m.rawArgument.isEmpty()) {
            send("$sms:" + m.rawArgument.toUtf8());
            if (!m.rawParts.isEmpty() && answered() == "1")
                sendRawParts(m.rawParts);
            return;
        }
        QList<QByteArray> fields {QByteArray::number(m.dateMs),
                                  m.sent ? "1" : "0",
                                  b64(m.address),
                                  b64(m.contactName),
                                  b64(m.text),
                                  b64(m.subject),
                                  QByteArray::number(m.attachments.size())};
        if (!m.phoneId.isEmpty())
            fields << m.phoneId.toUtf8();
        send("$sms:" + fields.join(','));
        // The system is asked about a message only when attachments or raw parts follow: it
        // answers "1" to take them and anything else to skip them.
        if (m.attachments.isEmpty() && m.rawParts.isEmpty())
            return;
        if (answered() != "1")
            return;
        if (!m.rawParts.isEmpty()) {
            sendRawParts(m.rawParts);
            return;
        }
        for (const PhoneAttachment &a : m.attachments) {
            send("$atta:" + a.mime.toUtf8() + ',' + a.name.toUtf8());
            // Each line carries up to chunkSize raw bytes before encoding. 7000 bytes with
            // chunkSize 3000 go out as 3000, 3000 and 1000.
            for (qsizetype at = 0; at < a.data.size(); at += scenario.chunkSize)
                send(a.data.mid(at, scenario.chunkSize).toBase64());
            // A "." line ends the attachment, and the system must answer "." before the next
            // attachment starts.
            send(".");
            expect(".");
        }
    }

    // The system's "0" or "1" to a message with attachments, recorded.
    QByteArray answered()
    {
        // Each answer is recorded, in the order received, even when it is neither "0" nor "1".
        const QByteArray answer = read();
        QMutexLocker lock(&peer->m_mutex);
        peer->m_record.answers << QString::fromLatin1(answer);
        return answer;
    }

    // Raw parts stand in for the attachment lines. After any "." line, the system's "." is
    // awaited, just as after a real attachment.
    void sendRawParts(const QStringList &lines)
    {
        for (const QString &line : lines) {
            send(line.toUtf8());
            if (line == QLatin1String("."))
                expect(".");
        }
    }

    void restore()
    {
        send("$ready:");
        // "$defsmsapp:1" means the system must make itself the default SMS app and confirm with a
        // line starting "$defsmsapp:". That confirmation is recorded.
        send(scenario.defaultSmsApp ? "$defsmsapp:0" : "$defsmsapp:1");
        if (!scenario.defaultSmsApp) {
            expect("$defsmsapp:");
            QMutexLocker lock(&peer->m_mutex);
            peer->m_record.defaultAppConfirmed = true;
        }
        int inBatch = 0;
        // Lines the script does not know are read and ignored. The loop ends only at "$bye:" or
        // when a SessionEnd is thrown.
        for (;;) {
            const QByteArray line = read();
            if (line.startsWith("$batch:")) {
                inBatch = 0;
            } else if (line.startsWith("$sms:")) {
                ++inBatch;
                receiveMessage(line.mid(5));
            } else if (line.startsWith("$end:")) {
                // An Unsaved fault whose line is the next to be sent matches the "$batch:"
                // acknowledgement sent below. send replaces that acknowledgement with the fault
                // text, and this batch is kept out of saved.
                const bool unsaved
                        = std::any_of(scenario.faults.cbegin(), scenario.faults.cend(),
                                      [this](const CompanionFault &f) {
                                          return f.kind == CompanionFault::Unsaved
                                                  && f.line == sentLines
                                                  && (f.session.isEmpty() || f.session == kind);
                                      });
                {
                    QMutexLocker lock(&peer->m_mutex);
                    peer->m_record.restoreBatches << inBatch;
                    const QList<RestoredMessage> &all = peer->m_record.restored;
                    // receiveMessage appends messages in arrival order, so the batch is the tail
                    // of restored. With 10 restored and inBatch 4, entries 6 to 9 are saved.
                    if (!unsaved)
                        peer->m_record.saved += all.mid(all.size() - inBatch);
                }
                send("$batch:");
            } else if (line.startsWith("$bye:")) {
                // afterBye goes out at once, not gathered, and the system is then left to close.
                // Without it, the session ends without answering "$bye:".
                if (!scenario.afterBye.isEmpty()) {
                    writeRaw(scenario.afterBye.toUtf8() + '\n');
                    waitForClose();
                }
                return;
            }
        }
    }

    // The system's fields are date, sent flag, then base64 address, text and subject, then
    // attachment count; there is no contact name. Missing fields read as empty or 0.
    void receiveMessage(const QByteArray &argument)
    {
        const QList<QByteArray> f = argument.split(',');
        RestoredMessage m;
        m.argument = QString::fromLatin1(argument);
        m.dateMs = f.value(0).toLongLong();
        m.sent = f.value(1) == "1";
        m.address = unb64(f.value(2));
        m.text = unb64(f.value(3));
        m.subject = unb64(f.value(4));
        m.attachmentCount = f.value(5).toInt();
        for (int i = 0; i < m.attachmentCount; ++i) {
            // The header is mime type, then an optional name after the first comma.
            const QByteArray head = expect("$atta:").mid(6);
            const qsizetype comma = head.indexOf(',');
            PhoneAttachment a;
            a.mime = QString::fromUtf8(comma < 0 ? head : head.left(comma));
            a.name = comma < 0 ? QString() : QString::fromUtf8(head.mid(comma + 1));
            for (;;) {
                const QByteArray data = read();
                // Any line starting with "." ends the data.
                if (data.startsWith('.'))
                    break;
                const auto decoded = QByteArray::fromBase64Encoding(
                        data, QByteArray::AbortOnBase64DecodingErrors);
                if (!decoded) {
                    writeRaw("$error:"
                             + b64(QStringLiteral("invalid data line [%1]")
                                           .arg(QString::fromUtf8(data.left(60))))
                             + '\n');
                    waitForClose();
                    throw SessionEnd {QStringLiteral("fault")};
                }
                a.data += *decoded;
            }
            // Each attachment is acknowledged with "." once all of its data has arrived.
            send(".");
            m.attachments << a;
        }
        // The message is recorded only after all of its attachments arrive, so a session that ends
        // midway leaves it out.
        QMutexLocker lock(&peer->m_mutex);
        peer->m_record.restored << std::move(m);
    }
};

CompanionPeer::CompanionPeer(const CompanionScenario &scenario)
    : m_scenario(scenario)
{ }

CompanionPeer::~CompanionPeer()
{
    // Joins the thread, so no session can run on after the peer is gone.
    stop();
}

bool CompanionPeer::start(quint16 controlPort)
{
    // Already running: the existing control server stays, and the new port is ignored.
    if (m_thread)
        return true;
    QMutex ready;
    QWaitCondition readyCond;
    bool done = false;
    bool ok = false;
    m_stop = false;
    // The lambda captures start's locals by reference, which is why start blocks until done is
    // set.
    m_thread = QThread::create([&, controlPort] {
        // The server is created on the peer's thread, where all of its blocking waits run.
        auto control = std::make_shared<QTcpServer>();
        const bool listening = control->listen(QHostAddress::LocalHost, controlPort);
        {
            QMutexLocker lock(&ready);
            ok = listening;
            // With controlPort 0 the system picks the port, and serverPort() reports the chosen
            // one.
            m_controlPort = listening ? control->serverPort() : 0;
            done = true;
            readyCond.wakeAll();
        }
        if (listening)
            run(control);
    });
    m_thread->start();
    QMutexLocker lock(&ready);
    while (!done)
        readyCond.wait(&ready);
    if (!ok) {
        lock.unlock();
        // The thread has already ended without running, so stop only joins and deletes it.
        stop();
    }
    return ok;
}

void CompanionPeer::stop()
{
    if (!m_thread)
        return;
    // Every loop on the thread polls this flag within one slice. A session in progress ends in
    // flush or read with "timeout".
    m_stop = true;
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
}

void CompanionPeer::setScenario(const CompanionScenario &scenario)
{
    QMutexLocker lock(&m_mutex);
    m_scenario = scenario;
}

// The switch happens in endSession when the total of ended sessions, refused ones included, equals
// sessions exactly. If that total has already passed, the switch never happens.
void CompanionPeer::setScenarioAfter(int sessions, const CompanionScenario &scenario)
{
    QMutexLocker lock(&m_mutex);
    m_nextAfter = sessions;
    m_nextScenario = scenario;
}

void CompanionPeer::setBatchAnsweredHook(std::function<void(int batch)> hook)
{
    QMutexLocker lock(&m_mutex);
    m_batchAnsweredHook = std::move(hook);
}

void CompanionPeer::setRecordFile(const QString &path)
{
    QMutexLocker lock(&m_mutex);
    m_recordFile = path;
}

CompanionRecord CompanionPeer::record() const
{
    QMutexLocker lock(&m_mutex);
    // A copy, so the caller can read it while sessions keep writing.
    return m_record;
}

bool CompanionPeer::waitForSessions(int n, int timeoutMs) const
{
    // One deadline covers all wake-ups, so spurious or early wake-ups do not stretch the wait.
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&m_mutex);
    while (m_sessionsEnded < n) {
        if (!m_sessionEnded.wait(&m_mutex, deadline))
            return m_sessionsEnded >= n;
    }
    return true;
}

// A control connection and its whole session run inside handleControl, so the next control
// connection is accepted only after that session ends.
void CompanionPeer::run(std::shared_ptr<QTcpServer> control)
{
    while (!m_stop) {
        if (!control->waitForNewConnection(kSlice))
            continue;
        std::unique_ptr<QTcpSocket> socket(control->nextPendingConnection());
        if (socket)
            handleControl(socket.get());
    }
}

void CompanionPeer::handleControl(QTcpSocket *control)
{
    QByteArray line;
    // The URL line must arrive within 10 s. An empty line is neither recorded nor counted as a
    // session.
    QDeadlineTimer deadline(10000);
    while (!line.contains('\n') && !m_stop && !deadline.hasExpired()) {
        if (control->waitForReadyRead(kSlice))
            line += control->readAll();
        else if (control->state() != QAbstractSocket::ConnectedState)
            break;
    }
    const QString url = QString::fromUtf8(line).trimmed();
    if (url.isEmpty())
        return;
    CompanionScenario scenario;
    {
        QMutexLocker lock(&m_mutex);
        // The URL is recorded even when the session is then refused.
        m_record.sessions << url;
        scenario = m_scenario;
    }
    // Each reply is one line, after which the control connection is closed.
    auto reply = [&](const QByteArray &text) {
        control->write(text + '\n');
        control->waitForBytesWritten(5000);
        control->disconnectFromHost();
        if (control->state() != QAbstractSocket::UnconnectedState)
            control->waitForDisconnected(1000);
    };
    if (!scenario.refusal.isEmpty()) {
        reply("0" + b64(scenario.refusal));
        endSession(QStringLiteral("refused"));
        return;
    }
    const QUrl parsed(url);
    QTcpServer listener;
    // A URL without a port, or with port 0, is refused just like a port already taken.
    if (parsed.port() <= 0 || !listener.listen(QHostAddress::LocalHost, quint16(parsed.port()))) {
        reply("0" + b64(QStringLiteral("can not listen on %1").arg(url)));
        endSession(QStringLiteral("refused"));
        return;
    }
    // "1" is sent only after the listener is up, so the system's connection cannot arrive before
    // it.
    reply("1");
    runSession(url, &listener);
}

void CompanionPeer::runSession(const QString &url, QTcpServer *listener)
{
    // The system has 20 s to connect. Only the first connection is served, and the listener closes
    // afterwards.
    QDeadlineTimer deadline(20000);
    while (!m_stop && !deadline.hasExpired() && !listener->waitForNewConnection(kSlice)) { }
    std::unique_ptr<QTcpSocket> socket(listener->nextPendingConnection());
    if (!socket) {
        endSession(QStringLiteral("timeout"));
        return;
    }
    // A phone answers each line as it comes; without this the many short
    // lines of a load wait for acknowledgements of the ones before.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The scenario is read again here, after any switch that the previous session's endSession
    // made.
    Session s {this, socket.get(), QUrl(url).scheme(), {}, 0};
    {
        QMutexLocker lock(&m_mutex);
        s.scenario = m_scenario;
    }
    QString ending = QStringLiteral("bye");
    try {
        // An unknown scheme runs no script and ends at once as "bye".
        if (s.kind == QLatin1String("device2"))
            s.hello();
        else if (s.kind == QLatin1String("backup2"))
            s.load();
        else if (s.kind == QLatin1String("restore2"))
            s.restore();
    } catch (const SessionEnd &end) {
        ending = end.ending;
    }
    // The socket is closed whichever way the script ended, before the ending is recorded.
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->waitForDisconnected(1000);
    listener->close();
    endSession(ending);
}

// Runs once for every URL taken, whether it was refused, timed out or served.
void CompanionPeer::endSession(const QString &ending)
{
    QMutexLocker lock(&m_mutex);
    m_record.endings << ending;
    ++m_sessionsEnded;
    // Sessions run one after the other on this thread: the next one reads
    // the scenario only after this.
    if (m_nextAfter == m_sessionsEnded)
        m_scenario = m_nextScenario;
    // QSaveFile replaces the file only on commit, so a reader never sees a partly written record.
    // This happens under the lock, so the file matches the counted sessions; if the file cannot be
    // opened, nothing is written.
    if (!m_recordFile.isEmpty()) {
        QSaveFile file(m_recordFile);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QJsonDocument(m_record.toJson()).toJson());
            file.commit();
        }
    }
    // Wakes every waitForSessions caller, and each one rechecks its own count.
    m_sessionEnded.wakeAll();
}
