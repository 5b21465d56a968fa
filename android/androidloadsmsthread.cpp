#include "android/androidloadsmsthread.h"

#include "android/androidconnect.h"
#include "android/androidmessagecodec.h"
#include "android/simpleprotocol.h"
#include "store/countryinfo.h"
#include "store/messagebox.h"
#include "store/msgutil.h"
#include "store/progressform.h"
#include "store/texts.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <algorithm>
#include <charconv>
#include <limits>

using namespace simpleprotocol;
using namespace Qt::StringLiterals;

namespace {

// How often the received size of an attachment is shown, at most.
constexpr int kProgressInterval = 100;

// The file an attachment part is received into, removed whatever happens.
class PartFile
{
public:
    PartFile()
        : m_file(QDir::temp().absoluteFilePath(newGuid()))
    { }
    ~PartFile()
    {
        m_file.close();
        QFile::remove(m_file.fileName());
    }
    QFile &file() { return m_file; }

private:
    QFile m_file;
};

// The SQL condition that the bookkeeping row named row is valid in this
// load: the phone listed its message (by hash and id), or it is a message
// the transfer wrote that no load has listed yet.
QString validParent(QLatin1StringView row)
{
    // The pairs of valid_hash are gathered once into a look-up of their own
    // (a list, not a query per row).
    return QStringLiteral("(substr(coalesce(%1.phone_id, ''), 1, 1) = '%2' or (%1.parent, "
                          "coalesce(%1.phone_id, '')) in (select hash, coalesce(phone_id, '') "
                          "from valid_hash))")
            .arg(row, QString(kTransferredMark));
}

// A phone message's key in the sets of a load: its hash and which of the
// phone's messages under that hash it is. The first (or only) message of a
// hash is the hash itself, shared rather than copied: a hash never holds a
// line feed, so it cannot be taken for the key of another message.
QString listingKey(const QString &parent, const QString &phoneKey)
{
    if (phoneKey.isEmpty())
        return parent;
    return parent + QLatin1Char('\n') + phoneKey;
}

// The phone's id of a message from its listing line: ASCII letters, digits
// and "-_.:" only (never the bookkeeping's own marks "#" and "~"), at most
// 64 of them; empty when there is none or the field is something else (the
// message is then told apart by its place in the listing).
QString phoneMessageId(QStringView field)
{
    const QStringView id = field.trimmed();
    if (id.isEmpty() || id.size() > 64)
        return QString();
    for (const QChar c : id)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-')
            && c != QLatin1Char('_') && c != QLatin1Char('.') && c != QLatin1Char(':'))
            return QString();
    return id.toString();
}

// What a listing line says of its message beyond its logic hash (which
// takes the correspondent, the date in whole seconds, the direction and the
// text): the date to the millisecond, the number of parts and the subject.
// Lines of one hash that agree in these cannot be told apart. The contact
// name is left out: it changes with the phone's address book.
QString lineMarks(qint64 dateMs, int parts, QStringView subjectField)
{
    // Made in one piece: this runs for every line of a listing.
    char numbers[48];
    char *at = std::to_chars(numbers, numbers + 20, dateMs).ptr;
    *at++ = ',';
    at = std::to_chars(at, at + 11, parts).ptr;
    *at++ = ',';
    const qsizetype n = at - numbers;
    const QStringView subject = subjectField.trimmed();
    QString marks;
    marks.reserve(n + subject.size());
    marks.append(QLatin1StringView(numbers, n));
    marks.append(subject);
    return marks;
}

// The number of parts in marks made by lineMarks; -1 when there are none.
int partsOfMarks(const QString &marks)
{
    const QList<QStringView> fields = QStringView(marks).split(u',');
    bool ok = false;
    const int parts = fields.value(1).toInt(&ok);
    return fields.size() >= 2 && ok ? parts : -1;
}

// A line quoted in an error, cut short.
QString shownLine(const QString &line)
{
    return line.size() > 80 ? line.left(80) + QLatin1String("...") : line;
}

// The first fields of a "$sms:" argument, split at "," (empty fields kept)
// without making a list of every one.
class LineFields
{
public:
    explicit LineFields(QStringView argument)
    {
        qsizetype from = 0;
        for (;;) {
            const qsizetype comma = argument.indexOf(u',', from);
            const qsizetype end = comma < 0 ? argument.size() : comma;
            if (m_count < kKept)
                m_fields[m_count] = argument.sliced(from, end - from);
            ++m_count;
            if (comma < 0)
                break;
            from = comma + 1;
        }
    }
    qsizetype size() const { return m_count; }
    QStringView at(qsizetype i) const { return m_fields[i]; }
    QStringView value(qsizetype i) const
    {
        return i < qMin(m_count, kKept) ? m_fields[i] : QStringView();
    }

private:
    static constexpr qsizetype kKept = 8;
    QStringView m_fields[kKept];
    qsizetype m_count = 0;
};

qint32 iosDateOfMs(qint64 ms)
{
    const qint64 seconds = ms / 1000 - kIosEpochOffset;
    const qint64 low = std::numeric_limits<qint32>::min();
    const qint64 high = std::numeric_limits<qint32>::max();
    return qint32(qBound(low, seconds, high));
}

} // namespace

bool androidCacheHoldsLoad(const AndroidDevice &device)
{
    const QString path = androidCacheDir(device).absoluteFilePath(
            QStringLiteral("file-relay/var/mobile/Library/SMS/sms.db"));
    if (!QFileInfo(path).isFile())
        return false;
    try {
        Sqlite3DB db;
        db.openThrow(path, Sqlite3DB::ReadOnly);
        return !db.tbInfo(QStringLiteral("valid_hash")).isEmpty()
                && !db.tbInfo(QStringLiteral("parent_hash")).isEmpty();
    } catch (const std::exception &e) {
        qDebug("androidCacheHoldsLoad: %s", e.what());
        return false;
    }
}

// The records that every part of one phone message shares: each part
// changes only the fields it needs and keeps the rest as the previous part
// left them.
struct AndroidLoadSMSThread::PhoneMessage
{
    _MsgHandle handle;
    _MsgChat chat;
    _MsgMessage message;
    _MsgAttachment attachment;
    QString parentHash;
    QString phoneKey; // which phone message under parentHash; empty: the first
    QString marks; // what the listing line says beyond the hash (lineMarks)
    bool recorded = false; // whether the bookkeeping has a row of it
    // Stored messages of it from an earlier load (its parts fetched again).
    QSet<QString> ownChildren;
    QSet<QString> usedNames; // attachment names (lower case) of this message
};

AndroidLoadSMSThread::AndroidLoadSMSThread(AndroidDevice *device, ProgressForm *form,
                                           QObject *parent)
    : QThread(parent)
    , device(device)
    , form(form)
    , cacheDb(androidCacheDir(*device), device->mmc)
{
    m_session.watch(form);
}

AndroidLoadSMSThread::~AndroidLoadSMSThread() = default;

bool AndroidLoadSMSThread::stopped() const
{
    return form->failed || form->hasEnded() || m_session.cancelled();
}

void AndroidLoadSMSThread::checkCancel() const
{
    if (stopped())
        throw Cancelled();
}

void AndroidLoadSMSThread::run()
{
    PartFile part;
    m_partFile = &part.file();
    struct Forget
    {
        QFile *&file;
        ~Forget() { file = nullptr; }
    } forget {m_partFile};
    try {
        prepareTables();
        // The country is settled once; the database object keeps it.
        m_country = &cacheDb.database().countryLib().country();
        // Taken before the run begins: during the run the writer would first
        // write the chat updates it holds back at every call.
        m_db = &cacheDb.database();
        IOS6MessageDb &db = *m_db;
        cacheDb.begin();
        m_known.clear();
        m_filesMissing.clear();
        m_addresses.clear();
        m_transferred.clear();
        m_multiStored.clear();
        m_prevMulti.clear();
        m_takenOver.clear();
        {
            Sqlite3Cursor c = db.queryThrow(Sqlite3Sql(
                    "select distinct parent, phone_id from parent_hash where parent is not null"));
            while (c.moveNext()) {
                const QString parent = c.getText(0);
                const QString phoneId = c.getText(1);
                if (phoneId.startsWith(kTransferredMark)) {
                    m_transferred.insert(parent, phoneId);
                } else {
                    m_known.insert(listingKey(parent, phoneId));
                    if (phoneId.startsWith(QLatin1Char('#')))
                        m_multiStored.insert(parent);
                }
            }
        }
        {
            // The phone messages one of whose files a load could not copy.
            Sqlite3Cursor c = db.queryThrow(
                    Sqlite3Sql("select distinct parent, phone_id from parent_hash where "
                               "files_missing is not null and parent is not null"));
            while (c.moveNext())
                if (!c.getText(1).startsWith(kTransferredMark))
                    m_filesMissing.insert(listingKey(c.getText(0), c.getText(1)));
        }
        {
            // What the previous load listed is still there: the hashes it
            // listed more than once.
            Sqlite3Cursor c = db.queryThrow(Sqlite3Sql(
                    "select hash, count(*) from valid_hash group by hash having count(*) > 1"));
            while (c.moveNext())
                m_prevMulti.insert(c.getText(0), int(c.getInt64(1)));
        }
        const bool parentsEmpty
                = !db.queryThrow(Sqlite3Sql("select 1 from parent_hash limit 1")).moveNext();
        // Nothing reads the bookkeeping tables during the session (known
        // parents are held in memory): an index that starts empty is built
        // once after its rows rather than grown row by row, which costs a
        // first load a tenth of its time. valid_hash starts empty at every
        // load; parent_hash only at the first. Both come back before the
        // pruning reads them, within the load's transaction.
        db.executeThrow(Sqlite3Sql("drop index if exists idx_valid_hash"));
        if (parentsEmpty) {
            dropParentHashIndexes(db);
        }

        // A group of messages that the listing cannot match for sure with
        // what the cache holds of it leaves the cache, and the phone is
        // listed again to fetch it. A second listing is the last: a group
        // still unsure then (the phone changed in between) is left out
        // until the next load.
        constexpr int kListings = 2;
        bool groupsDropped = false;
        for (int listing = 1;; ++listing) {
            listPhone();
            if (!wholeListing())
                break;
            const QStringList unsure = unsureGroups();
            if (unsure.isEmpty())
                break;
            for (const QString &parent : unsure)
                dropGroup(parent);
            groupsDropped = true;
            // The writer reads again what it had matched of the rows removed.
            cacheDb.forgetRowsRead();
            if (listing == kListings) {
                qWarning("AndroidLoadSMSThread, %lld groups of messages left for the next load",
                         static_cast<long long>(unsure.size()));
                break;
            }
            qInfo("AndroidLoadSMSThread, %lld groups of messages fetched again",
                  static_cast<long long>(unsure.size()));
        }
        // Every message the load removes leaves on the word of the listing
        // that ends it: the groups taken out after the listing before are
        // back only when this one is whole. One that cannot say what the
        // phone holds may have left them out: nothing of the load stands.
        if (groupsDropped && !wholeListing()) {
            qWarning("AndroidLoadSMSThread, the listing that was to fetch groups again proves "
                     "nothing; the load is undone");
            throw std::runtime_error(ids("IDS_ANDROID_LOAD_RELIST_UNSURE").toStdString());
        }
        // The folders of the files copied go to the disk while the
        // bookkeeping's look-ups are built; the pruning waits for them.
        cacheDb.startFolderSync();
        // Indexes, pruning, commit and compacting go to their end.
        if (!form->beginCommit())
            throw Cancelled();

        createIndexes();
        // A phone whose distinct messages do not add up to the number it
        // announced has not offered all it holds (or has offered lines
        // twice): what it left out is not gone from it. Counted by the
        // phone's messages, not by lines: a line sent twice with the phone's
        // id is one message; one without an id cannot be told from another
        // message, and the listing proves nothing (wholeListing).
        // What the load left out is told with its success: the messages
        // the phone announced and never sent, and those it no longer
        // listed that stay in the cache since the listing proves nothing.
        QStringList leftOut;
        if (totalCount > 0 && m_listed.size() < totalCount)
            leftOut << ids("IDS_ANDROID_LOAD_SHORT_%1_%2")
                               .arg(totalCount)
                               .arg(m_listed.size());
        if (m_repeatedLine || !wholeListing()) {
            if (m_repeatedLine)
                qWarning("AndroidLoadSMSThread, a line without an id listed again; nothing is "
                         "removed");
            else if (m_countDamaged)
                qWarning("AndroidLoadSMSThread, the phone's count of messages is no number; "
                         "nothing is removed");
            else if (!m_countSeen && m_listed.isEmpty())
                qWarning("AndroidLoadSMSThread, the phone listed nothing and announced no "
                         "count; nothing is removed");
            else
                qWarning("AndroidLoadSMSThread, %lld distinct messages of %d announced; nothing "
                         "is removed",
                         static_cast<long long>(m_listed.size()), totalCount);
            qsizetype kept = 0;
            for (const QString &key : std::as_const(m_known))
                kept += m_listed.contains(key) ? 0 : 1;
            if (kept > 0)
                leftOut << ids("IDS_ANDROID_LOAD_KEPT_%1").arg(kept);
        } else {
            prune();
        }
        cacheDb.end();
        vacuum();
        // Attachments whose file could not be copied are told at the end.
        if (const int notCopied = cacheDb.counts().filesNotCopied; notCopied > 0)
            leftOut << ids("IDS_ATTACHMENTS_NOT_COPIED_%1").arg(notCopied);
        form->postSucceed(leftOut.join(QLatin1String("<br/>")));
    } catch (const Cancelled &) {
        cacheDb.abort();
        m_session.close();
        socket = nullptr;
    } catch (const std::exception &e) {
        cacheDb.abort();
        m_session.close();
        socket = nullptr;
        if (stopped())
            return; // a cancel that cut the connection short
        form->postErrorOccurred(boxTextOf(e));
    }
}

void AndroidLoadSMSThread::listPhone()
{
    totalCount = -1;
    receivedCount = 0;
    m_countPacer = ProgressPacer(kProgressInterval);
    form->postUpdateProgress(ids("IDS_ANDROID_LOADING_SMS"), 0, QString());
    m_groups.clear();
    m_listed.clear();
    m_unsure.clear();
    clearBookkeeping();
    m_repeatedLine = false;
    m_countDamaged = false;
    m_countSeen = false;
    m_db->executeThrow(Sqlite3Sql("delete from valid_hash"));

    const QString url = QStringLiteral("backup2://127.0.0.1:%1/mms/").arg(freeSessionPort());
    m_session.set(device->openSession(url, kSessionOpenTimeout, m_session.canceller()));
    socket = m_session.get();
    // Answers and the lines that wait for one leave at once rather than
    // behind the acknowledgement of the line before.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    for (;;) {
        checkCancel();
        writeWhileWaiting();
        const QString line = readCommand(socket, -1);
        if (line.startsWith(QLatin1String("$count:"))) {
            bool ok = false;
            totalCount = line.mid(7).trimmed().toInt(&ok);
            // A count that is no number of messages was damaged on its
            // way: the listing it heads cannot tell what the phone holds.
            m_countDamaged = !ok || totalCount < 0;
            m_countSeen = true;
            if (!ok || totalCount <= 0)
                totalCount = -1;
            reserveListing();
        } else if (line.startsWith(QLatin1String("$batch:"))) {
            receiveBatch();
        } else if (line.startsWith(QLatin1String("$bye:"))) {
            break;
        } else if (line.startsWith(QLatin1String("$sms:"))
                   || line.startsWith(QLatin1String("$atta:"))
                   || line.startsWith(QLatin1String("$end:"))
                   || (!line.isEmpty() && !line.startsWith(QLatin1Char('$')))) {
            // A line that belongs inside a batch: the listing is not what
            // it seems, and a message listed outside its batch would be
            // taken for one the phone has deleted. Other commands, and an
            // empty line, are ignored.
            throw LocalException(
                    socket,
                    QStringLiteral("the phone sent [%1] outside a batch.").arg(shownLine(line)));
        }
    }
    // The goodbye ends the listing: a line after it (the phone's error, a
    // message it still had) says the listing was not all it seemed, and
    // nothing may be removed on its word.
    if (socket->bytesAvailable() > 0 || socket->waitForReadyRead(0)) {
        // The phone's "$error:" throws its text; half a line is not
        // waited for beyond a moment.
        const QString line = readUnaskedLine(socket);
        const QString text = QStringLiteral("the phone sent [%1] after its goodbye.")
                                     .arg(shownLine(line));
        try {
            sendCommand(socket, QStringLiteral("$error:"), encodeText(text), true, -1);
        } catch (const std::exception &) {
            // Gone already: the refusal stands all the same.
        }
        throw LocalException(nullptr, text);
    }
    flushBookkeeping();
    try {
        sendCommand(socket, QStringLiteral("$bye:"), QString(), true, -1);
    } catch (const SocketDataTransferException &e) {
        // The phone has said goodbye: everything has arrived even when
        // it went away without waiting for ours.
        checkCancel();
        qDebug("AndroidLoadSMSThread, the goodbye did not reach the phone: %s", e.what());
    }
    m_session.close();
    socket = nullptr;
}

void AndroidLoadSMSThread::reserveListing()
{
    if (totalCount <= 0)
        return;
    // The phone's word only: a count far beyond any phone gets no more room
    // than this, and the sets grow as usual past it.
    constexpr qsizetype kMostReserved = qsizetype(1) << 20;
    const qsizetype n = qMin<qsizetype>(totalCount, kMostReserved);
    m_listed.reserve(n);
    m_groups.reserve(n);
    m_known.reserve(qMin(m_known.size() + n, 2 * kMostReserved));
    m_validRows.reserve(n);
    m_parentRows.reserve(n);
}

bool AndroidLoadSMSThread::wholeListing() const
{
    // A phone that neither announced a count nor offered a message has not
    // said what it holds (an app that could not read its messages); one
    // that announced 0 messages has.
    return !m_repeatedLine && !m_countDamaged && (m_countSeen || !m_listed.isEmpty())
            && (totalCount <= 0 || m_listed.size() == totalCount);
}

void AndroidLoadSMSThread::prepareTables()
{
    IOS6MessageDb &db = cacheDb.database();
    db.ensureOpen();
    auto hasTable = [&db](const char *name) {
        Sqlite3Cursor c = db.queryThrow(
                Sqlite3Sql("select 1 from sqlite_master where name=? and type='table'")
                        .addTextParam(QLatin1String(name)));
        return c.moveNext();
    };
    // The tables and look-ups of a new cache are made in one commit of
    // their own (each statement alone would be a commit, with its journal
    // and disk flushes, of its own), before the run's transaction.
    db.beginTransaction();
    ensureParentHashTable(db);
    if (!hasTable("valid_hash")) {
        db.executeThrow(Sqlite3Sql("CREATE TABLE valid_hash(hash TEXT, phone_id TEXT)"));
        db.executeThrow(Sqlite3Sql("CREATE INDEX idx_valid_hash on valid_hash(hash)"));
    } else if (!db.tbInfo(QStringLiteral("valid_hash")).contains(QLatin1String("phone_id"))) {
        db.executeThrow(Sqlite3Sql("ALTER TABLE valid_hash ADD COLUMN phone_id TEXT"));
    }
    db.endTransaction(true);
}

void AndroidLoadSMSThread::createIndexes()
{
    IOS6MessageDb &db = *m_db;
    db.executeThrow(Sqlite3Sql("CREATE INDEX IF NOT EXISTS idx_valid_hash on valid_hash(hash)"));
    createParentHashIndexes(db);
}

void AndroidLoadSMSThread::reportCount()
{
    // A phone that announced fewer messages than it sends never shows more
    // than a full bar.
    const int value = totalCount > 0
            ? int(qMin(100.0, double(receivedCount) / double(totalCount) * 100.0))
            : -1;
    if (!m_countPacer.due(value, receivedCount == totalCount))
        return;
    form->postUpdateProgress(QString(), value,
                             QStringLiteral("sms: %1/%2").arg(receivedCount).arg(totalCount));
}

void AndroidLoadSMSThread::receiveBatch()
{
    for (;;) {
        checkCancel();
        writeWhileWaiting();
        const QString line = readCommand(socket, -1);
        if (line.startsWith(QLatin1String("$sms:"))) {
            ++receivedCount;
            reportCount();
            storeMessage(QStringView(line).mid(5));
        } else if (line.startsWith(QLatin1String("$end:"))) {
            break;
        } else if (line.startsWith(QLatin1String("$bye:"))) {
            // Ending the session inside a batch would leave the batch's
            // answer waited for by both sides.
            throw LocalException(socket, QStringLiteral("$bye: inside a batch."));
        } else if (!line.isEmpty() && !line.startsWith(QLatin1Char('$'))) {
            // No command: the rest of a message line cut in two. Its
            // message never arrived whole, so the load cannot tell what the
            // phone holds.
            throw LocalException(
                    socket, QStringLiteral("damaged line [%1] in a batch.").arg(shownLine(line)));
        }
    }
    sendCommand(socket, QStringLiteral("$batch:"), QString(), true, -1);
    // The folders of the batch's files go to the disk while the phone and
    // the job go on with the next.
    cacheDb.startFolderSync();
}

void AndroidLoadSMSThread::storeMessage(QStringView argument)
{
    const LineFields fields(argument);
    // A line with too few fields, or with a date or part count that is no
    // number, was cut or damaged on its way: an error of the load, since a
    // message skipped here would be taken for one the phone has deleted.
    bool dateOk = false;
    const qint64 dateMs = fields.value(0).trimmed().toLongLong(&dateOk);
    bool partsOk = true;
    const QStringView partsField = fields.value(6).trimmed();
    const int parts = partsField.isEmpty() ? 0 : partsField.toInt(&partsOk);
    const QString phoneId = phoneMessageId(fields.value(7));
    if (fields.size() < 6 || !dateOk || !partsOk)
        throw LocalException(socket,
                             QStringLiteral("damaged message line [$sms:%1].")
                                     .arg(shownLine(argument.toString())));

    PhoneMessage pm;
    // A phone's messages come from few correspondents: each number is
    // canonicalised once a run.
    const QString raw = decodeArgumentText(socket, fields.at(2));
    auto normalized = m_addresses.constFind(raw);
    if (normalized == m_addresses.constEnd())
        normalized = m_addresses.insert(raw, normalizeNumber(*m_country, raw));
    const QString address = *normalized;
    pm.handle.id = address;
    pm.handle.service = QStringLiteral("SMS");
    pm.handle.contactName = decodeArgumentText(socket, fields.at(3));

    pm.chat.style = 45;
    pm.chat.state = 3;
    pm.chat.guid = QStringLiteral("SMS;-;") + address;
    pm.chat.chat_identifier = address;
    pm.chat.service_name = QStringLiteral("SMS");
    pm.chat.account_login = QStringLiteral("E:");
    pm.chat.handles.insert(QStringLiteral("0"), &pm.handle);

    _MsgMessage &m = pm.message;
    m.handle = &pm.handle;
    m.chat = &pm.chat;
    m.text = decodeArgumentText(socket, fields.at(4));
    m.subject = decodeArgumentText(socket, fields.at(5));
    m.date = m.date_read = m.date_delivered = iosDateOfMs(dateMs);
    m.is_from_me = fields.at(1).toInt() == 1 ? 1 : 0;
    m.replace = 0;
    m.version = 10;
    m.type = 0;
    m.error = 0;
    m.is_finished = m.is_prepared = m.is_read = m.is_sent = m.was_data_detected = 1;
    m.service = QStringLiteral("SMS");
    m.account = QStringLiteral("e:");

    pm.parentHash = logicHash(m);
    m.guid = md5Guid(pm.parentHash.toUtf8());

    // Which of the phone's messages this is. The hash alone does not tell
    // two messages of one moment apart (two photos sent at once, without
    // text); the phone's own id does. Without ids, each line under the same
    // hash in one load is a message of its own, numbered in listing order;
    // the group is checked against what the cache stored of it when the
    // listing is complete (unsureGroups).
    pm.marks = lineMarks(dateMs, parts, fields.at(5));
    pm.phoneKey = phoneId;
    bool known = false;
    // The same line again: another message of the same moment, or the line
    // sent twice. Only as many as the previous load listed are taken for
    // the phone's messages when it comes to pruning; and beyond what the
    // previous load listed under a hash it knew, the line is not stored
    // (a message that really is another one is listed so again by the next
    // load, which fetches it). Lines alike of a hash new to the cache are
    // each stored: photos sent at once.
    bool repeat = false;
    ListedLines *group = nullptr;
    int listedBefore = 0;
    if (pm.phoneKey.isEmpty()) {
        group = &m_groups[pm.parentHash];
        if (group->isEmpty()) {
            // Lines the previous load listed under the hash; 0: none that
            // the cache knows of.
            listedBefore = m_prevMulti.value(
                    pm.parentHash, m_known.contains(listingKey(pm.parentHash, QString())) ? 1 : 0);
        } else {
            listedBefore = group->first().listedBefore;
            pm.phoneKey = QLatin1Char('#') + QString::number(group->size() + 1);
            const bool again
                    = std::any_of(group->cbegin(), group->cend(),
                                  [&](const ListedLine &l) { return l.marks == pm.marks; });
            if (again && group->size() + 1 > qMax(1, listedBefore))
                m_repeatedLine = true;
            repeat = again && listedBefore > 0 && group->size() + 1 > listedBefore;
        }
    }
    known = isKnown(pm.parentHash, pm.phoneKey, pm.marks);
    // One of its files could not be copied: its parts are fetched again.
    if (known && parts > 0 && !m_filesMissing.isEmpty()
        && m_filesMissing.contains(listingKey(pm.parentHash, pm.phoneKey))) {
        refetchParts(pm);
        known = false;
    }
    if (group)
        group->append(ListedLine {pm.marks, parts, known, listedBefore});
    m_listed.insert(listingKey(pm.parentHash, pm.phoneKey));
    m_validRows.append({pm.parentHash, pm.phoneKey});

    if (parts <= 0) {
        if (!known && !repeat)
            writeAndRecord(pm, &pm.parentHash);
        return;
    }
    if (known || repeat) {
        sendCommand(socket, QStringLiteral("0"), QString(), true, -1);
        return;
    }
    // Asked for first: the text is stored while the phone gets its parts
    // ready.
    sendCommand(socket, QStringLiteral("1"), QString(), true, -1);
    const QString body = messageBodyText(m);
    if (!body.isEmpty()) {
        m.text = body;
        // The hash takes the body text alone: it is the phone message's.
        writeAndRecord(pm, &pm.parentHash);
    }
    for (int i = 0; i < parts; ++i)
        receiveAttachment(pm);
    if (!pm.recorded)
        recordNothingStored(pm);
}

void AndroidLoadSMSThread::receiveAttachment(PhoneMessage &pm)
{
    checkCancel();
    writeWhileWaiting();
    const QString line = expectCommand(socket, QStringLiteral("$atta:"), -1);
    const QString rest = line.mid(6);
    const qsizetype comma = rest.indexOf(QLatin1Char(','));
    if (comma < 0)
        throw LocalException(socket, QStringLiteral("$atta: command invalid param."));
    const QString mime = rest.left(comma).trimmed();
    // The name is everything after the type (a name may hold commas); the
    // app writes it as UTF-8.
    QString name = attachmentPartName(rest.mid(comma + 1));
    name = uniqueAttachmentName(name, &pm.usedNames);

    QFile &file = *m_partFile;
    // Made new for the first part and kept open for the run: each later
    // part is written over the one before and the file cut to its size.
    // Truncating to nothing and closing would make the file system write
    // every part out to the disk at once.
    if (!file.isOpen() && !file.open(QIODevice::ReadWrite | QIODevice::NewOnly))
        throw LocalException(
                socket,
                QStringLiteral("Create %1 error. %2")
                        .arg(QDir::toNativeSeparators(file.fileName()), file.errorString()));
    if (!file.seek(0))
        throw LocalException(
                socket,
                QStringLiteral("Write %1 error. %2")
                        .arg(QDir::toNativeSeparators(file.fileName()), file.errorString()));
    qint64 received = 0;
    QElapsedTimer shown;
    shown.start();
    const QString receiving = ids("IDS_ANDROID_RECEIVING_%1_%2");
    for (;;) {
        checkCancel();
        const QString data = readCommand(socket, -1);
        if (data.startsWith(QLatin1Char('.')))
            break;
        const QByteArray bytes = decodeAttachmentData(socket, data);
        received += bytes.size();
        if (received > m_maxAttachmentBytes)
            throw LocalException(socket,
                                 QStringLiteral("Attachment %1 is larger than %2 bytes.")
                                         .arg(name)
                                         .arg(m_maxAttachmentBytes));
        if (file.write(bytes) != bytes.size())
            throw LocalException(
                    socket,
                    QStringLiteral("Write %1 error. %2")
                            .arg(QDir::toNativeSeparators(file.fileName()), file.errorString()));
        if (shown.elapsed() >= kProgressInterval) {
            shown.restart();
            form->postUpdateProgress(QString(), -1, receiving.arg(name).arg(received / 1024));
        }
    }
    sendCommand(socket, QStringLiteral("."), QString(), true, -1);
    if (!file.flush() || !file.resize(received))
        throw std::runtime_error(
                QStringLiteral("Write %1 error. %2")
                        .arg(QDir::toNativeSeparators(file.fileName()), file.errorString())
                        .toStdString());

    _MsgMessage &m = pm.message;
    if (mime.isEmpty() || mime.startsWith(QLatin1String("application/"), Qt::CaseInsensitive))
        return;
    if (mime.compare(QLatin1String("text/plain"), Qt::CaseInsensitive) == 0
        && received <= kMaxTextPartBytes) {
        QString text;
        if (file.seek(0))
            text = QString::fromUtf8(file.read(received));
        if (text.trimmed().isEmpty())
            return;
        m.attachments.clear();
        m.attributedBody.clear(); // a picture's before this part is not this text's
        m.text = text;
        m.guid = md5Guid(logicHash(m).toUtf8());
        writeAndRecord(pm);
        return;
    }

    _MsgAttachment &a = pm.attachment;
    a = _MsgAttachment();
    a.created_date = m.date;
    a.localPath = file.fileName();
    a.mime_type = mime;
    const qsizetype slash = mime.indexOf(QLatin1Char('/'));
    a.uti = QStringLiteral("public.") + (slash < 0 ? QString() : mime.mid(slash + 1));
    a.transfer_state = 5;
    a.is_outgoing = m.is_from_me != 0 ? 1 : 0;
    a.total_bytes = received;

    m.text = QString(QChar(0xFFFC));
    QString hash;
    auto nameIt = [&](const QString &partName) {
        a.guid = md5Guid((pm.parentHash + partName).toUtf8());
        a.filename = QStringLiteral("~/Library/SMS/Attachments/%1/%2/%3/%4")
                             .arg(a.guid.left(2).toLower(), a.guid.mid(2, 2).toLower(), a.guid,
                                  partName);
        a.transfer_name = partName;
        m.attachments.clear();
        m.attachments.insert(a.guid, &a);
        hash = logicHash(m);
        m.guid = md5Guid(hash.toUtf8());
    };
    nameIt(name);
    // The cache holds a picture of this name for another message of the
    // same moment and correspondent (two photos sent at once often carry
    // one name): stored under that row it would be taken for it and lost.
    // This message's picture gets a name of its own.
    // A picture of this message fetched again is its own.
    while (!pm.ownChildren.contains(hash) && cacheDb.storedMessageRowid(&m, hash) != 0) {
        name = uniqueAttachmentName(name, &pm.usedNames);
        nameIt(name);
    }
    m.attributedBody = attachmentAttributedBody(a.guid);
    writeAndRecord(pm, &hash);
    m.attachments.clear(); // the file goes with this part
}

void AndroidLoadSMSThread::writeAndRecord(PhoneMessage &pm, const QString *hash)
{
    const int notCopied = cacheDb.counts().filesNotCopied;
    if (hash)
        cacheDb.write(&pm.message, *hash);
    else
        cacheDb.write(&pm.message);
    const QString &child = cacheDb.lastLogicHash();
    // A file the writer could not copy is fetched again by the next load.
    const bool filesMissing = cacheDb.counts().filesNotCopied != notCopied;
    m_parentRows.append({child.isNull() ? logicHash(pm.message) : child, pm.parentHash, pm.phoneKey,
                         pm.marks, filesMissing});
    m_known.insert(listingKey(pm.parentHash, pm.phoneKey));
    pm.recorded = true;
}

void AndroidLoadSMSThread::flushBookkeeping(qsizetype most)
{
    // A group of rows a statement: one statement for each row costs several
    // times the rows themselves.
    while (most > 0 && m_validWritten < m_validRows.size()) {
        const qsizetype n = std::min({kBookkeepingRows, m_validRows.size() - m_validWritten, most});
        QByteArray text("insert into valid_hash(hash,phone_id) values(?,?)");
        for (qsizetype i = 1; i < n; ++i)
            text += ",(?,?)";
        Sqlite3Sql sql(QString::fromLatin1(text));
        for (qsizetype i = m_validWritten; i < m_validWritten + n; ++i) {
            const ValidRow &r = m_validRows.at(i);
            sql.addTextParam(r.hash).addTextParam(r.phoneKey);
        }
        m_db->executeThrow(sql);
        m_validWritten += n;
        if (bookkeepingObserver)
            bookkeepingObserver(receivedCount, n);
        most -= n;
    }
    while (most > 0 && m_parentWritten < m_parentRows.size()) {
        const qsizetype n = std::min({kBookkeepingRows, m_parentRows.size() - m_parentWritten, most});
        QByteArray text("insert into parent_hash(child,parent,phone_id,phone_line,files_missing) "
                        "values(?,?,?,?,?)");
        for (qsizetype i = 1; i < n; ++i)
            text += ",(?,?,?,?,?)";
        Sqlite3Sql sql(QString::fromLatin1(text));
        for (qsizetype i = m_parentWritten; i < m_parentWritten + n; ++i) {
            const ParentRow &r = m_parentRows.at(i);
            sql.addTextParam(r.child)
                    .addTextParam(r.parent)
                    .addTextParam(r.phoneKey)
                    .addTextParam(r.marks);
            if (r.filesMissing)
                sql.addInt64Param(1);
            else
                sql.addNullParam();
        }
        m_db->executeThrow(sql);
        m_parentWritten += n;
        if (bookkeepingObserver)
            bookkeepingObserver(receivedCount, n);
        most -= n;
    }
    // Kept (with their room) until every row is written.
    if (m_validWritten == m_validRows.size() && m_parentWritten == m_parentRows.size())
        clearBookkeeping();
}

void AndroidLoadSMSThread::clearBookkeeping()
{
    m_validRows.resize(0);
    m_parentRows.resize(0);
    m_validWritten = 0;
    m_parentWritten = 0;
}

void AndroidLoadSMSThread::writeWhileWaiting()
{
    // The phone answers a line or sends its next ones while the job would
    // only wait for them: the bookkeeping rows gathered so far are written
    // in that time, a group of rows at a time, rather than all at the end.
    while ((m_validRows.size() - m_validWritten) + (m_parentRows.size() - m_parentWritten)
           >= kBookkeepingRows) {
        if (socket->bytesAvailable() > 0 || socket->waitForReadyRead(0))
            return;
        flushBookkeeping(kBookkeepingRows);
    }
}

void AndroidLoadSMSThread::refetchParts(PhoneMessage &pm)
{
    flushBookkeeping();
    // Its rows go and come back as its parts arrive again; the writer finds
    // the stored messages and fills in the files they lack.
    const QString phoneId = pm.phoneKey.isEmpty() ? QString() : pm.phoneKey;
    {
        Sqlite3Cursor c
                = m_db->queryThrow(Sqlite3Sql("select child from parent_hash where parent=? and "
                                              "coalesce(phone_id, '')=?")
                                           .addTextParam(pm.parentHash)
                                           .addTextParam(pm.phoneKey));
        while (c.moveNext())
            pm.ownChildren.insert(c.getText(0));
    }
    m_db->executeThrow(
            Sqlite3Sql("delete from parent_hash where parent=? and coalesce(phone_id, '')=?")
                    .addTextParam(pm.parentHash)
                    .addTextParam(pm.phoneKey));
    m_filesMissing.remove(listingKey(pm.parentHash, pm.phoneKey));
}

void AndroidLoadSMSThread::recordNothingStored(PhoneMessage &pm)
{
    // Known from now on like any message: not fetched again at every load,
    // and a member of its group when the group is checked.
    m_parentRows.append({QStringLiteral(""), pm.parentHash, pm.phoneKey, pm.marks, false});
    m_known.insert(listingKey(pm.parentHash, pm.phoneKey));
    pm.recorded = true;
}

bool AndroidLoadSMSThread::isKnown(const QString &parent, const QString &phoneKey,
                                   const QString &marks)
{
    const QString key = listingKey(parent, phoneKey);
    if (m_known.contains(key))
        return true;
    IOS6MessageDb &db = *m_db;
    const bool phoneId = !phoneKey.isEmpty() && phoneKey.at(0) != QLatin1Char('#');
    if (phoneId) {
        // Another message with an id under a hash whose rows from before
        // the ids an id took over: which of the two those rows are is not
        // known.
        const auto taken = m_takenOver.constFind(parent);
        if (taken != m_takenOver.constEnd() && taken.value() != phoneKey)
            m_unsure.insert(parent);
    }
    // Rows of loads from before the phone's ids were kept: the message
    // listed under their hash takes them when it is the only one there was.
    // When the cache or the previous listing knew more than one under the
    // hash, the rows cannot be told apart: the group is fetched again once
    // the listing is complete, and the message counts as stored until then.
    const QString legacy = listingKey(parent, QString());
    if (phoneId && m_known.contains(legacy)) {
        if (m_multiStored.contains(parent) || m_prevMulti.contains(parent)) {
            m_unsure.insert(parent);
            return true;
        }
        flushBookkeeping();
        db.executeThrow(Sqlite3Sql("update parent_hash set phone_id=? where parent=? and "
                                   "phone_id is null")
                                .addTextParam(phoneKey)
                                .addTextParam(parent));
        m_known.remove(legacy);
        m_known.insert(key);
        m_takenOver.insert(parent, phoneKey);
        return true;
    }
    // A message the transfer wrote to the phone, listed for the first time:
    // the row it recorded is this message's.
    const auto it = m_transferred.find(parent);
    if (it != m_transferred.end()) {
        const QString mark = it.value();
        m_transferred.erase(it);
        flushBookkeeping();
        db.executeThrow(Sqlite3Sql("update parent_hash set phone_id=?, phone_line=? where "
                                   "parent=? and phone_id=?")
                                .addTextParam(phoneKey.isEmpty() ? QString() : phoneKey)
                                .addTextParam(marks)
                                .addTextParam(parent)
                                .addTextParam(mark));
        m_known.insert(key);
        return true;
    }
    return false;
}

QStringList AndroidLoadSMSThread::unsureGroups()
{
    QSet<QString> unsure = m_unsure;
    IOS6MessageDb &db = *m_db;
    for (auto it = m_groups.cbegin(); it != m_groups.cend(); ++it) {
        const QString &parent = it.key();
        const ListedLines &lines = it.value();
        // One line and at most one stored message under the hash, of a hash
        // the previous load listed once: nothing to tell apart.
        if (lines.size() < 2 && !m_multiStored.contains(parent) && !m_prevMulti.contains(parent))
            continue;
        // All fetched in this listing: nothing stored before is relied on.
        if (std::none_of(lines.cbegin(), lines.cend(), [](const ListedLine &l) { return l.known; }))
            continue;
        // What the cache held of the group before this listing, by place:
        // the rows of the lines fetched in it are left out. Null marks: rows
        // from before the marks were kept.
        QMap<int, QString> stored;
        Sqlite3Cursor c = db.queryThrow(
                Sqlite3Sql("select phone_id, phone_line from parent_hash where parent=? and "
                           "(coalesce(phone_id, '') = '' or substr(phone_id, 1, 1) = '#')")
                        .addTextParam(parent));
        while (c.moveNext()) {
            const QString id = c.getText(0);
            bool ok = true;
            const int place = id.isEmpty() ? 1 : id.mid(1).toInt(&ok);
            if (!ok || place < 1)
                continue;
            if (place <= lines.size() && !lines.at(place - 1).known)
                continue;
            const QString marks = c.isNull("phone_line") ? QString() : c.getText(1);
            auto s = stored.find(place);
            if (s == stored.end())
                stored.insert(place, marks);
            else if (marks.isNull() || s.value() != marks)
                s.value() = QString(); // rows of one place that disagree: not sure
        }
        if (lines.size() == 1 && stored.size() == 1 && stored.contains(1)
            && !m_prevMulti.contains(parent))
            continue;
        // Each line taken for a stored message must say what that message's
        // line said; text alone (no parts) is all in the line and hash, so
        // texts need not be told apart. Lines that cannot be told apart
        // must be as many as the stored messages they were taken for:
        // otherwise one of them is not the message it was taken for.
        bool sure = true;
        QHash<QString, int> listedCount;
        for (const ListedLine &l : lines)
            ++listedCount[l.marks];
        QHash<QString, int> storedCount;
        for (const QString &marks : std::as_const(stored))
            ++storedCount[marks];
        for (int i = 0; sure && i < lines.size(); ++i) {
            const ListedLine &l = lines.at(i);
            if (!l.known)
                continue;
            const auto s = stored.constFind(i + 1);
            if (s == stored.cend()) {
                sure = false;
            } else if (s.value() != l.marks) {
                sure = !s.value().isNull() && l.parts <= 0 && partsOfMarks(s.value()) == 0;
            } else if (l.parts > 0) {
                sure = listedCount.value(l.marks) == storedCount.value(l.marks);
            }
        }
        if (!sure)
            unsure.insert(parent);
    }
    return QStringList(unsure.cbegin(), unsure.cend());
}

void AndroidLoadSMSThread::dropGroup(const QString &parent)
{
    IOS6MessageDb &db = cacheDb.database();
    // The rows without an id, and those an id took over from them.
    const QString taken = m_takenOver.value(parent);
    const char *const which
            = "parent=? and (coalesce(phone_id, '') = '' or substr(phone_id, 1, 1) = '#' "
              "or phone_id=?)";
    QStringList children;
    {
        Sqlite3Cursor c = db.queryThrow(
                Sqlite3Sql(QStringLiteral("select child, phone_id from parent_hash where %1")
                                   .arg(QLatin1String(which)))
                        .addTextParam(parent)
                        .addTextParam(taken));
        while (c.moveNext()) {
            if (!c.getText(0).isEmpty())
                children << c.getText(0);
            m_known.remove(listingKey(parent, c.getText(1)));
        }
    }
    db.executeThrow(
            Sqlite3Sql(QStringLiteral("delete from parent_hash where %1").arg(QLatin1String(which)))
                    .addTextParam(parent)
                    .addTextParam(taken));
    m_takenOver.remove(parent);
    // A stored message that another phone message (or the transfer) has
    // too stays.
    QList<qint64> gone;
    children.removeDuplicates();
    for (const QString &child : std::as_const(children)) {
        if (db.queryThrow(Sqlite3Sql("select 1 from parent_hash where child=? limit 1")
                                  .addTextParam(child))
                    .moveNext())
            continue;
        Sqlite3Cursor c = db.queryThrow(
                Sqlite3Sql("select rowid from message where logic_hash=?").addTextParam(child));
        while (c.moveNext())
            gone << c.getInt64(0);
    }
    removeMessages(gone);
}

void AndroidLoadSMSThread::removeMessages(const QList<qint64> &rowids)
{
    IOS6MessageDb &db = cacheDb.database();
    // The conversations that lose messages: their newest date is taken again
    // from what they keep.
    QSet<qint64> touched;
    for (qint64 rowid : rowids) {
        Sqlite3Cursor c = db.queryThrow(
                Sqlite3Sql("select chat_id from chat_message_join where message_id=?")
                        .addInt64Param(rowid));
        while (c.moveNext())
            touched.insert(c.getInt64(0));
    }
    for (qint64 rowid : rowids) {
        qDebug("AndroidLoadSMSThread, remove old message %lld", static_cast<long long>(rowid));
        db.executeThrow(Sqlite3Sql("DELETE FROM message WHERE rowid=?").addInt64Param(rowid));
        db.executeThrow(Sqlite3Sql("DELETE FROM chat_message_join where message_id=?")
                                .addInt64Param(rowid));
        db.executeThrow(Sqlite3Sql("DELETE FROM message_attachment_join where message_id=?")
                                .addInt64Param(rowid));
    }
    if (db.tableSchemas().value(QStringLiteral("chat")).contains(QLatin1String("_last"))) {
        for (qint64 chatId : std::as_const(touched))
            db.executeThrow(Sqlite3Sql("update chat set _last=coalesce((select max(m.date) from "
                                       "message as m inner join chat_message_join as j on "
                                       "j.message_id=m.rowid where j.chat_id=?), 0) where rowid=?")
                                    .addInt64Param(chatId)
                                    .addInt64Param(chatId));
    }
}

void AndroidLoadSMSThread::prune()
{
    // Mostly the phone has deleted nothing since the last load: the phone
    // messages the bookkeeping holds (m_known mirrors its rows other than
    // the transfer's) were all listed. That spares the searches below.
    bool anyGone = false;
    for (const QString &key : std::as_const(m_known)) {
        if (!m_listed.contains(key)) {
            anyGone = true;
            break;
        }
    }
    IOS6MessageDb &db = cacheDb.database();
    // A stored message leaves only when every phone message it came from is
    // gone: two phone messages can yield the same stored one.
    QList<qint64> gone;
    if (anyGone) {
        Sqlite3Cursor c = db.queryThrow(Sqlite3Sql(
                QStringLiteral("select m.rowid from message as m where m.logic_hash in (select "
                               "p.child from parent_hash as p where not %1) and m.logic_hash not "
                               "in (select q.child from parent_hash as q where %2)")
                        .arg(validParent("p"_L1), validParent("q"_L1))));
        while (c.moveNext())
            gone << c.getInt64(0);
    }
    removeMessages(gone);
    if (anyGone)
        db.executeThrow(Sqlite3Sql(QStringLiteral("delete from parent_hash where not %1")
                                           .arg(validParent("parent_hash"_L1))));
    db.executeThrow(Sqlite3Sql("DELETE FROM chat WHERE (SELECT 1 from chat_message_join WHERE "
                               "chat_id=chat.rowid LIMIT 1) IS NULL"));
    // Without foreign keys the joins of the chats just removed stay; the
    // handles they kept go with them (through the join table's trigger).
    db.executeThrow(Sqlite3Sql(
            "DELETE FROM chat_handle_join WHERE chat_id NOT IN (SELECT rowid FROM chat)"));
}

void AndroidLoadSMSThread::vacuum()
{
    // Compacting is a nicety: the load is committed already.
    try {
        Sqlite3DB db;
        db.openThrow(cacheDb.database().smsDbPath(), Sqlite3DB::ReadWrite);
        // Only worth it when a good part of the file is free pages (a prune
        // or earlier loads removed much); otherwise it rewrites the whole
        // file for nothing.
        auto pragma = [&db](const char *name) {
            Sqlite3Cursor c = db.queryThrow(Sqlite3Sql(name));
            return c.moveNext() ? c.getInt64(0) : 0;
        };
        const qint64 pages = pragma("PRAGMA page_count");
        const qint64 free = pragma("PRAGMA freelist_count");
        if (free * 4 < pages) {
            db.close();
            return;
        }
        QString error;
        if (db.exec(QStringLiteral("vacuum"), error) != 0)
            qDebug("AndroidLoadSMSThread, vacuum failed: %s", qUtf8Printable(error));
        db.close();
    } catch (const std::exception &e) {
        qDebug("AndroidLoadSMSThread, vacuum failed: %s", e.what());
    }
}
