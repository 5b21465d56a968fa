#include "android/androidrestoresmsthread.h"

#include "android/androidconnect.h"
#include "android/androidmessagecodec.h"
#include "store/attachmentfile.h"
#include "store/countryinfo.h"
#include "store/messagebox.h"
#include "store/msgutil.h"
#include "store/progressform.h"
#include "store/swapjournal.h"
#include "store/texts.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include <sqlite3.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

using namespace simpleprotocol;
using namespace Qt::StringLiterals;

namespace {

// Appends text as UTF-8: mostly ASCII, copied without a buffer of its own.
void appendUtf8(QByteArray &out, QStringView text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80) {
            out += text.toUtf8();
            return;
        }
    }
    const qsizetype at = out.size();
    out.resize(at + text.size());
    char *dst = out.data() + at;
    for (const QChar c : text)
        *dst++ = char(c.unicode());
}

// The phone's answer to whether the app is its default messaging app: a
// decimal number, 0 when it is. Anything else is refused rather than read
// as 0: rows written while the app is not the default one may be dropped
// by the phone without a word.
bool needsDefaultAppSwitch(QIODevice *peer, const QString &line)
{
    const QString argument = line.mid(QStringLiteral("$defsmsapp:").size()).trimmed();
    qsizetype digits = argument.startsWith(u'-') || argument.startsWith(u'+') ? 1 : 0;
    const qsizetype first = digits;
    bool zero = true;
    for (; digits < argument.size(); ++digits) {
        const char16_t c = argument.at(digits).unicode();
        if (c < u'0' || c > u'9')
            break;
        zero = zero && c == u'0';
    }
    if (digits == first || digits != argument.size()) {
        constexpr int kMaxQuoted = 64;
        const QString shown = argument.size() <= kMaxQuoted
                ? argument
                : argument.left(kMaxQuoted) + QStringLiteral("...");
        throw LocalException(peer,
                             QStringLiteral("invalid feedback [$defsmsapp:%1], must be a number")
                                     .arg(shown));
    }
    return !zero;
}

} // namespace

QString androidTransferJournalPath(const AndroidDevice &device)
{
    return androidCacheDir(device).absoluteFilePath(QStringLiteral("transfer-journal"));
}

AndroidRestoreSMSThread::AndroidRestoreSMSThread(AndroidDevice *device,
                                                 const MsgMessageList &messages, ProgressForm *form,
                                                 QObject *parent)
    : QThread(parent)
    , device(device)
    , form(form)
    , cacheDb(androidCacheDir(*device), device->mmc)
{
    for (_MsgMessage *m : messages) {
        // Group and system messages have no place on the phone; a message
        // without a conversation could not be recorded in the cache and
        // would go out again at every transfer.
        if (m && m->item_type == 0 && m->handle && m->chat
            && m->chat->ROWID > ExportMessagesDb::kUnknownChatRowid)
            this->messages << m;
        else
            ++skippedCount;
    }
    sortMessages(this->messages);
    m_session.watch(form);
}

bool AndroidRestoreSMSThread::stopped() const
{
    return form->failed || form->hasEnded() || m_session.cancelled();
}

void AndroidRestoreSMSThread::checkCancel() const
{
    if (stopped())
        throw Cancelled();
}

void AndroidRestoreSMSThread::run()
{
    m_sent = m_alreadyThere = m_attachmentsNotSent = 0;
    m_batchesAnswered = 0;
    m_window.clear();
    m_windowAnswered = 0;
    m_windowBounded = true;
    m_marksSet = 0;
    m_holding = false;
    m_addresses.clear();
    m_out.resize(0);
    m_cacheBroken = false;
    m_parentIndexesDropped = false;
    m_runParentsListed.clear();
    m_runParents.clear();
    m_runParentTexts.clear();
    m_parentRows.clear();
    m_batchHashes.clear();
    m_journal.close();
    m_journalEnd = m_journalRoom = 0;
    m_onPhone.clear();
    m_onPhoneTaken.clear();
    m_journalRead = false;
    form->postUpdateProgress(ids("IDS_RESTORING_SMS_TO_ANDROID"), 0, QString());
    bool switched = false;
    int index = 0;
    try {
        // Taken before the run begins: during the run the writer would first
        // write the chat updates it holds back at every call.
        m_db = &cacheDb.database();
        m_db->ensureOpen();
        m_country = &m_db->countryLib().country();
        {
            // The journal of a window's mark stays in memory: its pages
            // are bounded (kWindowBatches). Set before the transaction:
            // within one, the setting may not be changed.
            QString error;
            m_db->exec(QStringLiteral("PRAGMA temp_store=MEMORY;"), error);
            if (!error.isEmpty())
                qWarning("AndroidRestoreSMSThread, temp_store: %s", qUtf8Printable(error));
        }
        openCache();
        readJournal();
        const QString url = QStringLiteral("restore2://127.0.0.1:%1/mms/").arg(freeSessionPort());
        m_session.set(device->openSession(url, kSessionOpenTimeout, m_session.canceller()));
        m_socket = m_session.get();
        // Answers and the lines that wait for one leave at once rather than
        // behind the acknowledgement of the line before.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

        const QString asked = expectCommand(m_socket, QStringLiteral("$defsmsapp:"), -1);
        if (needsDefaultAppSwitch(m_socket, asked)) {
            if (!form->waitTips(ids("IDS_ANDROID_DEFAULT_SMS_APP_TIPS")))
                throw Cancelled();
            checkCancel();
            sendLine("$defsmsapp:"_L1, true);
            switched = true;
        }

        const int total = int(messages.size());
        const QString counting = ids("IDS_ANDROID_SENDING_SMS_%1_%2");
        ProgressPacer pacer(100);
        // The batches' rows stand under the mark of their window: kept when
        // the phone has answered every batch of it, undone (and those of
        // the batches answered recorded again) when one is never. While
        // the phone saves a batch, the next one is recorded and its lines
        // held until the answer has come (never sent before it).
        int awaited = -1; // messages of the batch whose answer is awaited
        for (;;) {
            checkCancel();
            int prepared = -1;
            if (index < total && (awaited < 0 || mayRecordAhead(index, total))) {
                try {
                    prepared = recordBatch(index, total, awaited >= 0, pacer, counting);
                } catch (...) {
                    // The batch sent before is the phone's whatever failed
                    // here: its answer is read first, and its rows stay.
                    m_holding = false;
                    if (awaited >= 0) {
                        try {
                            expectCommand(m_socket, QStringLiteral("$batch:"), -1);
                            confirmAnswer(awaited);
                            syncJournal();
                        } catch (const std::exception &e) {
                            qWarning("AndroidRestoreSMSThread, no answer to the batch sent: %s",
                                     e.what());
                        }
                    }
                    throw;
                }
            }
            if (awaited >= 0) {
                // The phone saves the batch when it answers its end: every
                // row of it is written by now, and only the commit is left,
                // which no other connection can hold up (openCache).
                expectCommand(m_socket, QStringLiteral("$batch:"), -1);
                // A line right behind the answer puts it in doubt.
                if (unaskedLineWaiting(true))
                    refuseUnaskedLine(&awaited);
                // The last answer stands once the phone has said nothing
                // more after the goodbye (endSession).
                if (prepared >= 0 || index < total)
                    confirmAnswer(awaited);
            }
            if (prepared >= 0) {
                killPoint("android-transfer-batch-recorded");
                writeOut(true); // what was held, or the end of the batch
                awaited = prepared;
                continue;
            }
            // The last window keeps its mark until the session has ended.
            if (index >= total)
                break;
            // Every batch recorded so far is answered: the window's rows stay.
            cacheDb.releaseMark();
            m_window.clear();
            m_windowAnswered = 0;
        }
        // Every batch was acknowledged (the last answer holds once the
        // phone has ended the session): the messages are on the phone, and
        // the transfer is done. Cancel is refused from here; one that came
        // after the last acknowledgement (it may have cut the goodbye short)
        // is answered by the success the transfer is.
        form->beginCommit();
        // What came right behind the last answer settles it first.
        if (unaskedLineWaiting(true))
            refuseUnaskedLine(&awaited);
        try {
            sendLine("$bye:"_L1, true);
        } catch (const SocketDataTransferException &e) {
            // The goodbye's own write: the phone has answered every batch.
            // A line it sent unasked is no such failure: it ends the
            // transfer with an error (refuseUnaskedLine).
            qDebug("AndroidRestoreSMSThread, the goodbye did not reach the phone: %s", e.what());
        }
        endSession(awaited);
        cacheDb.releaseMark();
        m_window.clear();
        m_windowAnswered = 0;
        m_session.close();
        m_socket = nullptr;
        // The messages are on the phone whatever the cache does now: a
        // commit that fails is told, never covered by the success box.
        const QString unrecorded = finishCache();
        if (!unrecorded.isEmpty()) {
            form->postErrorOccurred(unrecorded);
            return;
        }

        QString text = ids("IDS_SUC_RESTORE_%1_SMS_TO_ANDROID").arg(index);
        if (skippedCount != 0)
            text += ids("IDS_SKIP_%1_SMS_GROUP_OR_SYS_MESSAGES").arg(skippedCount);
        // What the phone got without its file.
        if (m_attachmentsNotSent > 0)
            text += QLatin1String("<br/>")
                    + ids("IDS_ANDROID_ATTACHMENTS_NOT_SENT_%1").arg(m_attachmentsNotSent);
        // The phone has them; the cache's copy of the messages lacks them.
        if (const int notCopied = cacheDb.counts().filesNotCopied; notCopied > 0)
            text += QLatin1String("<br/>") + ids("IDS_ATTACHMENTS_NOT_COPIED_%1").arg(notCopied);
        if (switched)
            text += ids("IDS_ANDROID_DEFAULT_SMS_APP_RESUME");
        form->postSucceed(text);
    } catch (const Cancelled &) {
        m_session.close();
        m_socket = nullptr;
        // After a Cancel the form shows no box; the failure is logged.
        const QString unrecorded = finishCache();
        if (!unrecorded.isEmpty())
            form->postErrorOccurred(unrecorded);
    } catch (const std::exception &e) {
        m_session.close();
        m_socket = nullptr;
        const QString unrecorded = finishCache();
        if (stopped() && unrecorded.isEmpty())
            return; // a cancel that cut the connection short
        QString text = boxTextOf(e);
        if (!unrecorded.isEmpty())
            text += QStringLiteral("<br/><br/>") + unrecorded;
        form->postErrorOccurred(text);
    }
}

void AndroidRestoreSMSThread::openCache()
{
    // What is sent is recorded under the hash the phone will list it by,
    // so that a load takes it for the phone's own message.
    // The cache is held to this job from here to its end: a reader of it
    // (another window or copy of the program) could otherwise hold up the
    // commit after the phone has the messages, and make it fail. One that
    // is there now makes the transfer fail before anything is sent.
    // The bookkeeping table is made (or brought up to date) within the
    // run's transaction: on its own, each change of the schema would be a
    // commit that waits for the disk.
    try {
        cacheDb.beginExclusive();
        ensureParentHashTable(*m_db);
    } catch (const Sqlite3Exception &e) {
        const int code = e.code() & 0xff;
        if (code != SQLITE_BUSY && code != SQLITE_LOCKED)
            throw;
        qWarning("AndroidRestoreSMSThread, the cache is in use: %s", e.what());
        throw std::runtime_error(ids("IDS_ANDROID_CACHE_IN_USE").toStdString());
    }
    // A first transfer fills an empty table: its look-ups are built once
    // from all its rows at the end (finishCache), which costs a fraction of
    // growing them row by row. Dropped within the run's transaction, they
    // are back whenever the run is undone.
    if (!m_db->queryThrow(Sqlite3Sql("select 1 from parent_hash limit 1")).moveNext()) {
        dropParentHashIndexes(*m_db);
        m_parentIndexesDropped = true;
    }
}

bool AndroidRestoreSMSThread::mayRecordAhead(int index, int total) const
{
    // A batch with attachments talks with the phone as it goes; and a
    // window's mark stays until no answer is awaited, so a full window
    // waits for its last answer before the next batch is recorded.
    if (m_windowBounded && m_window.size() >= kWindowBatches)
        return false;
    const int end = qMin(total, index + kBatchSize);
    for (int i = index; i < end; ++i)
        if (!messages.at(i)->attachments.isEmpty())
            return false;
    return true;
}

int AndroidRestoreSMSThread::recordBatch(int &index, int total, bool hold, ProgressPacer &pacer,
                                         const QString &counting)
{
    const int batch = qMin(total - index, kBatchSize);
    // Held lines wait in the buffer until the answer to the batch before.
    m_holding = hold;
    if (hold)
        m_out += "$batch:\n";
    else
        sendLine("$batch:"_L1, true);
    if (cacheDb.markCount() == 0) {
        qint64 pages = 0;
        qint64 pageSize = 0;
        m_db->firstInt64Throw(Sqlite3Sql("PRAGMA page_count"), &pages);
        m_db->firstInt64Throw(Sqlite3Sql("PRAGMA page_size"), &pageSize);
        cacheDb.setMark();
        ++m_marksSet;
        m_windowBounded = pages * pageSize > smallCacheBytes;
    }
    m_window.append(QList<int>());
    // Rows of a batch that failed went with its mark.
    m_parentRows.clear();
    m_batchHashes.append(BatchHashes());
    int inBatch = 0;
    for (int k = 0; k < batch; ++k) {
        // A Cancel while an answer is awaited is seen at the answer.
        if (!hold)
            checkCancel();
        const _MsgMessage *m = messages.at(index);
        ++index;
        const int percent = int(double(index) / double(total) * 100.0);
        if (pacer.due(percent, index == total))
            form->postUpdateProgress(QString(), percent, counting.arg(index).arg(total));
        const QString hash = logicHash(*m);
        const QString body = messageBodyText(*m);
        // A transfer that ended before its record was kept sent it: the
        // phone has it.
        const bool onPhone = !m_onPhone.isEmpty() && m_onPhone.contains(hash);
        if (onPhone)
            m_batchHashes.last().taken.append(hash);
        if (alreadyStored(m, hash, body)) {
            ++m_alreadyThere;
            continue;
        }
        // Recorded before its line leaves: a message the cache refuses is
        // never sent.
        recordOne(const_cast<_MsgMessage *>(m), hash, body);
        m_window.last().append(index - 1);
        if (onPhone) {
            ++m_alreadyThere;
            continue;
        }
        sendMessage(m, body);
        m_batchHashes.last().sent.append(hash);
        ++inBatch;
    }
    // The batch's bookkeeping is in the cache before its end leaves: a
    // batch whose rows could not all be entered is never saved by the phone.
    flushParentRows();
    m_out += "$end:\n";
    m_holding = false;
    return inBatch;
}

void AndroidRestoreSMSThread::confirmAnswer(int &awaited)
{
    m_sent += std::exchange(awaited, -1);
    ++m_windowAnswered;
    ++m_batchesAnswered;
    // What the phone saved is written down at once, out of reach of a kill;
    // it reaches the disk while the phone takes the next batch.
    journalBatch();
    killPoint("android-transfer-batch-kept");
}

void AndroidRestoreSMSThread::endSession(int &awaited)
{
    // The phone has nothing to say after the goodbye but to close the
    // session. A line it sends first, waited for a moment, was asked for
    // by nothing: the last answer may have been a late second answer to
    // the batch before, and this line the phone's own answer. Its own
    // goodbye, as the phone of a load says it, is no such line.
    static constexpr QByteArrayView kGoodbye("$bye:");
    QDeadlineTimer deadline(kGoodbyeWait);
    auto waitForMore = [this, &deadline] {
        const qint64 left = deadline.remainingTime();
        return left > 0 && m_socket->waitForReadyRead(int(left));
    };
    for (;;) {
        while (m_socket->bytesAvailable() == 0
               && m_socket->state() == QAbstractSocket::ConnectedState && waitForMore()) { }
        if (m_socket->bytesAvailable() == 0)
            break;
        while (!m_socket->canReadLine() && kGoodbye.startsWith(m_socket->peek(kGoodbye.size()))
               && waitForMore()) { }
        if (!m_socket->canReadLine() || m_socket->peek(kGoodbye.size()) != kGoodbye)
            refuseUnaskedLine(&awaited);
        m_socket->readLine();
    }
    if (awaited >= 0)
        confirmAnswer(awaited);
}

bool AndroidRestoreSMSThread::unaskedLineWaiting(bool pull) const
{
    return m_socket->bytesAvailable() > 0 || (pull && m_socket->waitForReadyRead(0));
}

bool AndroidRestoreSMSThread::alreadyStored(const _MsgMessage *m, const QString &hash,
                                            const QString &body)
{
    // What the writer would take for a stored message: the same logic hash,
    // else the same guid (an empty guid matches nothing). A message of this
    // run is among them: one given twice in the list goes out once.
    const bool stored = m->guid.isEmpty()
            ? m_db->messageRowidByLogicHash(m) != 0
            : cacheDb.storedMessageRowid(const_cast<_MsgMessage *>(m), hash) != 0;
    if (stored)
        return true;
    // Its line breaks are line feeds on the phone, or its correspondent's
    // number is written in another form than the phone's (without its
    // country code), or a transfer that ended early sent it (and a load may
    // have stored the phone's copy since): the phone's own copy, as a load
    // keeps it, has another hash.
    if (!body.contains(QLatin1Char('\r')) && correspondent(m) == m->handle->id
        && (m_onPhone.isEmpty() || !m_onPhone.contains(hash)))
        return false;
    const QString parent = phoneHash(m, hash, body);
    if (m_parentIndexesDropped)
        return isRunParent(parent); // the table's only rows
    // The batch's own rows wait to be entered.
    for (const auto &row : std::as_const(m_parentRows))
        if (row.second == parent)
            return true;
    return m_db->firstInt64Throw(
            Sqlite3Sql("select 1 from parent_hash where parent=? limit 1").addTextParam(parent));
}

void AndroidRestoreSMSThread::sendMessage(const _MsgMessage *m, const QString &body)
{
    const qint64 dateMs = (qint64(m->date) + kIosEpochOffset) * 1000;
    QList<_MsgAttachment *> attachments;
    if (!m->attachments.isEmpty()) {
        attachments = sortedAttachments(*m);
        attachments.removeAll(nullptr);
    }
    // "$sms:" date, sent flag, sender, text, subject, attachment count.
    m_out += "$sms:";
    m_out += QByteArray::number(dateMs);
    m_out += m->is_from_me != 0 ? ",1," : ",0,";
    appendEncodedText(m_out, m->handle->id, m_scratch);
    m_out += ',';
    appendEncodedText(m_out, body, m_scratch);
    m_out += ',';
    appendEncodedText(m_out, m->subject, m_scratch);
    m_out += ',';
    m_out += QByteArray::number(attachments.size());
    m_out += '\n';
    if (attachments.isEmpty()) {
        // Not flushed; the lines leave a few at a time, so that the phone
        // reads them while the cache records the next ones.
        if (m_out.size() >= kHandOffSize && !m_holding)
            handOff();
        return;
    }
    writeOut(true);
    for (const _MsgAttachment *a : attachments)
        sendAttachment(a);
}

void AndroidRestoreSMSThread::sendLine(QLatin1StringView command, bool flush)
{
    m_out += QByteArrayView(command.data(), command.size());
    m_out += '\n';
    writeOut(flush);
}

void AndroidRestoreSMSThread::writeOut(bool flush)
{
    // The phone speaks only when asked (the end of a batch, of an
    // attachment's data): anything it has sent by the time our next lines
    // leave answers nothing we asked. A second answer to one batch would
    // otherwise be taken for the answer to the next, which the phone may
    // never save.
    if (unaskedLineWaiting(flush))
        refuseUnaskedLine();
    writeAll(m_socket, m_out.constData(), m_out.size(), flush, -1);
    m_out.resize(0); // keeps its room for the next lines
}

void AndroidRestoreSMSThread::refuseUnaskedLine(int *awaited)
{
    // Right behind the answer to the batch awaited, the line says whether
    // that answer holds. The phone's answers carry no word of their batch:
    // another answer leaves the batch answered either way; anything else
    // (the phone's error) may be the phone's own answer to it, the one read
    // a late second answer to the batch before. Then the batch is not the
    // phone's; it is undone and sent again by the next transfer. The first
    // answer of a session can repeat none before it.
    auto settle = [this, awaited](bool answered) {
        if (awaited && *awaited >= 0 && (answered || m_batchesAnswered == 0))
            confirmAnswer(*awaited);
    };
    // An "$error:" line throws with the phone's own text; the rest of a
    // line cut short (or broken off by the phone going away) is not waited
    // for beyond a moment.
    QString line;
    try {
        line = readUnaskedLine(m_socket);
    } catch (const RemoteException &) {
        settle(false);
        throw;
    }
    settle(line.startsWith(QLatin1String("$batch:")));
    const QString text = QStringLiteral("the phone sent [%1] where it was asked nothing.")
                                 .arg(line.size() > 80 ? line.left(80) + QLatin1String("...")
                                                       : line);
    // Told to the phone when it still listens; the refusal stands either way.
    try {
        sendCommand(m_socket, QStringLiteral("$error:"), encodeText(text), true, -1);
    } catch (const std::exception &) {
    }
    throw LocalException(nullptr, text);
}

void AndroidRestoreSMSThread::handOff()
{
    writeOut(false);
    // To the connection as far as it takes them now, without waiting; a
    // connection that has gone shows at the next line that waits.
    m_socket->flush();
}

void AndroidRestoreSMSThread::sendAttachment(const _MsgAttachment *a)
{
    checkCancel();
    // Type and name come from the source as they stand (a file name may
    // hold a line feed): a line break in them would end the line early and
    // the rest would be taken for data.
    m_out += "$atta:";
    appendUtf8(m_out, protocolLineField(a->mime_type, true));
    m_out += ',';
    appendUtf8(m_out, protocolLineField(QFileInfo(a->localPath).fileName()));
    m_out += '\n';
    writeOut(true);
    // A picture that cannot be read as one the phone is sent smaller (a
    // GIF, a HEIC, a damaged JPEG) goes as the source has it, like any
    // other file: sent without data, it would be lost on the phone.
    const bool picture = a->mime_type.startsWith(QLatin1String("image"), Qt::CaseInsensitive);
    if (!(picture && sendPicture(a)) && !sendFile(a)) {
        ++m_attachmentsNotSent;
        qWarning("AndroidRestoreSMSThread, %s sent without its whole file",
                 qUtf8Printable(a->localPath));
    }
    sendLine("."_L1, true);
    expectCommand(m_socket, QStringLiteral("."), -1);
}

bool AndroidRestoreSMSThread::sendPicture(const _MsgAttachment *a)
{
    // Only a JPEG or a PNG is made smaller: a picture of another kind (a
    // GIF, which may move) would lose what the encoding cannot hold.
    {
        // Only a regular file: a pipe would block, a link could send any file.
        QFile file;
        if (!openAttachmentFile(file, a->localPath))
            return false;
        const QByteArray kind = QImageReader::imageFormat(&file);
        if (kind != "jpeg" && kind != "png")
            return false;
    }
    QImage picture = loadAttachmentPicture(a->localPath);
    if (picture.isNull())
        return false;
    if (qMax(picture.width(), picture.height()) > kMaxPictureSide) {
        picture = picture.width() > picture.height()
                ? picture.scaledToWidth(kMaxPictureSide, Qt::FastTransformation)
                : picture.scaledToHeight(kMaxPictureSide, Qt::FastTransformation);
    }
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    const bool png = a->mime_type.endsWith(QLatin1String("png"), Qt::CaseInsensitive);
    if (!picture.save(&buffer, png ? "PNG" : "JPEG"))
        return false;
    buffer.close();
    m_out += encoded.toBase64();
    m_out += '\n';
    writeOut(false);
    return true;
}

bool AndroidRestoreSMSThread::sendFile(const _MsgAttachment *a)
{
    QFile file;
    if (!openAttachmentFile(file, a->localPath))
        return false;
    if (chunkBuffer.size() != kChunkSize)
        chunkBuffer.resize(kChunkSize);
    const QString name = protocolLineField(QFileInfo(a->localPath).fileName());
    const qint64 size = file.size();
    qint64 sent = 0;
    for (;;) {
        const qint64 n = file.read(chunkBuffer.data(), kChunkSize);
        if (n == 0)
            return true;
        if (n < 0) {
            // What was sent stays a part of the file: the phone keeps it
            // as such, and the result says so.
            qWarning("AndroidRestoreSMSThread, reading %s failed: %s",
                     qUtf8Printable(a->localPath), qUtf8Printable(file.errorString()));
            return false;
        }
        m_out += QByteArray::fromRawData(chunkBuffer.constData(), qsizetype(n)).toBase64();
        m_out += '\n';
        writeOut(false);
        sent += n;
        form->postUpdateProgress(QString(), -1,
                                 QStringLiteral("Sending %1, %L2/%L3 KB")
                                         .arg(name)
                                         .arg(sent / 1024)
                                         .arg(size / 1024));
        checkCancel();
    }
}

QString AndroidRestoreSMSThread::phoneHash(const _MsgMessage *m, const QString &hash,
                                           const QString &body)
{
    // The phone lists the message under the hash of its correspondent (as
    // the cache writes numbers), date, direction and text as it keeps it.
    const QString &address = correspondent(m);
    const QString text = phoneStoredText(body);
    // Mostly that is the message's own hash.
    if (m->attachments.isEmpty() && (m->is_from_me == 0 || m->is_from_me == 1)
        && address == m->handle->id && text == m->text)
        return hash;
    return phoneListingHash(address, m->date, m->is_from_me != 0, text);
}

const QString &AndroidRestoreSMSThread::correspondent(const _MsgMessage *m)
{
    auto it = m_addresses.constFind(m->handle);
    if (it == m_addresses.constEnd())
        it = m_addresses.insert(m->handle, normalizeNumber(*m_country, m->handle->id));
    return *it;
}

namespace {

// The journal grows by blocks written ahead (zeros): a batch's lines then
// mostly overwrite room the file has, and flushing them to the disk needs
// no change of the file system's records, which costs a fraction of a
// flush that does. The flush that follows a block's writing takes its size
// along, on the flushing thread: the transfer never waits for the disk.
constexpr qint64 kJournalBlock = 64 * 1024;

bool isJournalHash(const QByteArray &line)
{
    return line.size() == 32 && std::all_of(line.cbegin(), line.cend(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Flushes the data written to fd to the disk.
bool flushData(int fd)
{
#ifdef Q_OS_WIN
    return _commit(fd) == 0;
#else
    return ::fdatasync(fd) == 0;
#endif
}

} // namespace

// Flushes the journal to the disk on a thread of its own, as often as the
// disk allows: each request is met by a flush that begins after it, and
// requests that come during a flush share the next one.
class AndroidRestoreSMSThread::JournalFlusher
{
public:
    explicit JournalFlusher(int fd)
        : m_fd(fd)
        , m_thread([this] { loop(); })
    { }
    ~JournalFlusher() { finish(); }

    void request()
    {
        const std::lock_guard lock(m_mutex);
        m_requested = true;
        m_wake.notify_one();
    }
    bool failed()
    {
        const std::lock_guard lock(m_mutex);
        return m_failed;
    }
    // Flushes what was requested and ends the thread; false when a flush
    // failed.
    bool finish()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
        return !m_failed;
    }

private:
    void loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_requested || m_stop; });
            if (!m_requested)
                return;
            m_requested = false;
            lock.unlock();
            const bool ok = flushData(m_fd);
            lock.lock();
            if (!ok)
                m_failed = true;
        }
    }

    const int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_requested = false;
    bool m_stop = false;
    bool m_failed = false;
    std::thread m_thread;
};

AndroidRestoreSMSThread::~AndroidRestoreSMSThread() = default;

void AndroidRestoreSMSThread::readJournal()
{
    QFile f(androidTransferJournalPath(*device));
    const QFileInfo info(f.fileName());
    if (!info.exists() && !info.isSymLink()) {
        m_journalRead = true;
        return;
    }
    // Only a regular file of its own: a pipe would hold the transfer up, a
    // link could lead anywhere.
    if (info.isSymLink() || !info.isFile())
        throw std::runtime_error(QStringLiteral("Read %1 error. It is no regular file.")
                                         .arg(QDir::toNativeSeparators(f.fileName()))
                                         .toStdString());
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error(
                QStringLiteral("Read %1 error. %2")
                        .arg(QDir::toNativeSeparators(f.fileName()), f.errorString())
                        .toStdString());
    // One logic hash a line, then the room written ahead; a line cut short
    // by a kill is no hash.
    QByteArray data = f.readAll();
    const qsizetype room = data.indexOf('\0');
    if (room >= 0)
        data.truncate(room);
    for (const QByteArray &line : data.split('\n')) {
        if (isJournalHash(line.trimmed()))
            m_onPhone.insert(QString::fromLatin1(line.trimmed()));
    }
    // This run's lines go after the last whole one.
    m_journalEnd = data.lastIndexOf('\n') + 1;
    m_journalRead = true;
}

void AndroidRestoreSMSThread::journalBatch()
{
    if (m_batchHashes.isEmpty())
        return;
    const BatchHashes batch = m_batchHashes.takeFirst();
    for (const QString &hash : batch.taken)
        m_onPhoneTaken.insert(hash);
    if (batch.sent.isEmpty())
        return;
    // A flush that failed is told at the next batch.
    syncJournal();
    auto failed = [this] {
        return std::runtime_error(QStringLiteral("Write %1 error. %2")
                                          .arg(QDir::toNativeSeparators(m_journal.fileName()),
                                               m_journal.errorString())
                                          .toStdString());
    };
    QByteArray lines;
    lines.reserve(batch.sent.size() * 33);
    for (const QString &hash : batch.sent) {
        lines += hash.toLatin1();
        lines += '\n';
    }
    if (!m_journal.isOpen()) {
        m_journal.setFileName(androidTransferJournalPath(*device));
        const bool made = !m_journal.exists();
        if (!m_journal.open(QIODevice::ReadWrite))
            throw failed();
        m_journalRoom = m_journal.size();
        if (made)
            syncPath(QFileInfo(m_journal.fileName()).absolutePath());
    }
    if (m_journalEnd + lines.size() > m_journalRoom) {
        // More room; the file's new size reaches the disk with the flush of
        // the lines below.
        const qint64 room
                = (m_journalEnd + lines.size() + kJournalBlock - 1) / kJournalBlock * kJournalBlock;
        if (!m_journal.seek(m_journalRoom)
            || m_journal.write(QByteArray(room - m_journalRoom, '\0')) != room - m_journalRoom
            || !m_journal.flush())
            throw failed();
        m_journalRoom = room;
    }
    // Handed to the system at once: a kill of the program loses none of it.
    if (!m_journal.seek(m_journalEnd) || m_journal.write(lines) != lines.size()
        || !m_journal.flush())
        throw failed();
    m_journalEnd += lines.size();
    // To the disk beside the transfer, while the phone takes the next batch.
    if (!m_journalFlusher)
        m_journalFlusher = std::make_unique<JournalFlusher>(m_journal.handle());
    m_journalFlusher->request();
}

void AndroidRestoreSMSThread::syncJournal()
{
    if (m_journalFlusher && m_journalFlusher->failed())
        throw std::runtime_error(QStringLiteral("Write %1 error. It cannot be flushed to the disk.")
                                         .arg(QDir::toNativeSeparators(m_journal.fileName()))
                                         .toStdString());
}

void AndroidRestoreSMSThread::closeJournal() noexcept
{
    // The last lines reach the disk before the file is closed.
    if (m_journalFlusher && !m_journalFlusher->finish())
        qWarning("AndroidRestoreSMSThread, the transfer journal could not be flushed");
    m_journalFlusher.reset();
    m_journal.close();
}

void AndroidRestoreSMSThread::settleJournal() noexcept
{
    // Called once the cache has committed every batch the phone answered:
    // what stays is only what the cache still lacks (messages a transfer
    // that ended early sent and no transfer since has recorded).
    closeJournal();
    if (!m_journalRead)
        return; // a journal that could not be read stays as it is
    const QString path = androidTransferJournalPath(*device);
    QSet<QString> left = m_onPhone;
    left.subtract(m_onPhoneTaken);
    if (left.isEmpty()) {
        if (QFileInfo::exists(path) && !QFile::remove(path))
            qWarning("AndroidRestoreSMSThread, the transfer journal could not be removed");
        return;
    }
    QByteArray lines;
    for (const QString &hash : std::as_const(left)) {
        lines += hash.toLatin1();
        lines += '\n';
    }
    const QString next = path + QStringLiteral(".new");
    QString error;
    if (!writeFileSynced(next, lines, &error)
        || std::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData())
                != 0) {
        QFile::remove(next);
        qWarning("AndroidRestoreSMSThread, the transfer journal could not be rewritten: %s",
                 qUtf8Printable(error));
        return;
    }
    syncPath(QFileInfo(path).absolutePath());
}

void AndroidRestoreSMSThread::recordOne(_MsgMessage *m, const QString &hash, const QString &body)
{
    const int added = cacheDb.counts().added;
    cacheDb.write(m, hash);
    const QString &child = cacheDb.lastLogicHash();
    if (child.isNull() || cacheDb.counts().added == added)
        return; // not stored, or the cache had it: nothing of ours to follow
    // A load that meets the message takes it for this row rather than
    // storing it (and its pictures) a second time, and from then on removes
    // it when the phone no longer has it.
    QString parent = phoneHash(m, hash, body);
    if (m_parentIndexesDropped)
        m_runParentsListed.append(parent);
    m_parentRows.append({child, std::move(parent)});
}

bool AndroidRestoreSMSThread::isRunParent(const QString &parent)
{
    if (!m_runParentsListed.isEmpty()) {
        // Room for every message at once: a table that grows hashes every
        // entry again at each step.
        if (m_runParents.capacity() < messages.size())
            m_runParents.reserve(messages.size());
        for (const QString &listed : std::as_const(m_runParentsListed)) {
            bool ok = false;
            const ExportMessagesDb::HashKey key = ExportMessagesDb::hashKey(listed, &ok);
            if (ok)
                m_runParents.insert(key);
            else
                m_runParentTexts.insert(listed);
        }
        m_runParentsListed.clear();
    }
    bool ok = false;
    const ExportMessagesDb::HashKey key = ExportMessagesDb::hashKey(parent, &ok);
    return ok ? m_runParents.contains(key) : m_runParentTexts.contains(parent);
}

void AndroidRestoreSMSThread::flushParentRows()
{
    if (m_parentRows.isEmpty())
        return;
    // A statement kept for the run, its values bound straight from the
    // rows as UTF-8 (the hashes are ASCII: copied into buffers kept for the
    // run): a statement made for the batch cost several times its rows in
    // its text and values alone.
    sqlite3_stmt *insert = m_db->keptStatement(
            QByteArrayLiteral("insert into parent_hash(child,parent,phone_id) values(?,?,?)"));
    auto bind = [insert](int column, QByteArray &utf8, QStringView mark, QStringView text) {
        utf8.resize(0);
        appendUtf8(utf8, mark);
        appendUtf8(utf8, text);
        return sqlite3_bind_text(insert, column, utf8.constData(), int(utf8.size()), SQLITE_STATIC);
    };
    for (const auto &[child, parent] : std::as_const(m_parentRows)) {
        int rc = bind(1, m_bindBuffers[0], {}, child);
        if (rc == SQLITE_OK)
            rc = bind(2, m_bindBuffers[1], {}, parent);
        if (rc == SQLITE_OK)
            rc = bind(3, m_bindBuffers[2], QStringView(&kTransferredMark, 1), child);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(insert);
        sqlite3_reset(insert);
        // The values bound are the buffers': none is left behind.
        sqlite3_clear_bindings(insert);
        if (rc != SQLITE_DONE)
            throw Sqlite3Exception(QStringLiteral("SQL error (insert into parent_hash): %1")
                                           .arg(m_db->lastError()),
                                   rc, m_db->path(), m_db->lastError());
    }
    m_parentRows.clear();
}

void AndroidRestoreSMSThread::undoUnansweredBatches()
{
    cacheDb.rollBackToMark(0);
    // The answered batches are the phone's: their rows come back as they
    // were written, from the same messages in the same order.
    m_parentRows.clear();
    for (int b = 0; b < m_windowAnswered; ++b) {
        for (const int i : std::as_const(m_window.at(b))) {
            _MsgMessage *m = messages.at(i);
            recordOne(m, logicHash(*m), messageBodyText(*m));
        }
        flushParentRows();
    }
    m_window.clear();
    m_windowAnswered = 0;
}

QString AndroidRestoreSMSThread::finishCache() noexcept
{
    // The batches the phone has not answered are not on it: their rows go.
    if (cacheDb.markCount() > 0 && m_window.size() > m_windowAnswered) {
        try {
            undoUnansweredBatches();
        } catch (const std::exception &e) {
            qWarning("AndroidRestoreSMSThread, undoing the unconfirmed batch failed: %s", e.what());
            m_cacheBroken = true;
        }
    }
    if (m_cacheBroken) {
        qWarning("AndroidRestoreSMSThread, the cache could not be kept consistent; "
                 "its changes are dropped");
        cacheDb.abort();
        closeJournal();
        return m_sent > 0 ? ids("IDS_ANDROID_SENT_%1_NOT_RECORDED_%2")
                                    .arg(m_sent)
                                    .arg(QStringLiteral("the cache could not be kept consistent"))
                          : QString();
    }
    if (m_parentIndexesDropped) {
        // Without them the rows are still whole: a later run builds them
        // (ensureParentHashTable), so a failure here costs no record.
        try {
            createParentHashIndexes(*m_db);
        } catch (const std::exception &e) {
            qWarning("AndroidRestoreSMSThread, building the cache's look-ups failed: %s", e.what());
        }
    }
    try {
        cacheDb.end();
    } catch (const std::exception &e) {
        // The journal keeps what the phone has: a later transfer does not
        // send it again.
        qWarning("AndroidRestoreSMSThread, committing the cache failed: %s", e.what());
        closeJournal();
        if (m_sent > 0)
            return ids("IDS_ANDROID_SENT_%1_NOT_RECORDED_%2").arg(m_sent).arg(boxTextOf(e));
        return QString();
    }
    settleJournal();
    return QString();
}
