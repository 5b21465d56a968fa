// Loading an Android phone's messages into its cache database and writing
// messages into the phone, through the fake adb and the simulated companion
// app: what is stored, what a later load removes, cancels and failures that
// keep the cache as it was, hostile peers, and the restore's bookkeeping.

#include "android/androiddevice.h"
#include "android/androidloadsmsthread.h"
#include "android/androidmessagecodec.h"
#include "android/androidrestoresmsthread.h"
#include "android/simpleprotocol.h"
#include "standins/companionpeer.h"
#include "standins/fakeadb.h"
#include "store/countrylibdb.h"
#include "store/datafolder.h"
#include "store/exportmessagesdb.h"
#include "store/msgutil.h"
#include "store/progressform.h"
#include "store/texts.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/jobrun.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/screenshot.h"
#include "tests/support/testenv.h"

#include <QApplication>
#include <QBuffer>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTimer>
#include <QTranslator>
#include <QtEndian>
#include <QtTest>

#include <sqlite3.h>
#include <sys/stat.h>


#include <functional>
#include <memory>
#include <optional>

namespace {

const QString kSerial = QStringLiteral("0123ABCD");
const QString kAlice = QStringLiteral("+12025550101");
const QString kBob = QStringLiteral("+12025550102");
const QString kCarol = QStringLiteral("+12025550103");
// 2020-09-13 12:26:40.123 UTC in milliseconds, and its iOS date.
constexpr qint64 kMs = 1600000000123;
constexpr qint32 kIosDate = 1600000000 - 978307200;

using Outcome = JobOutcome;

using Prepare = std::function<void(ModalAnswerer &, ProgressForm &)>;

// Runs a job under a progress dialog, pressing OK on every box.
Outcome runUnderForm(const std::function<QThread *(ProgressForm *)> &make,
                     const Prepare &prepare = {})
{
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer(QStringLiteral("btnOk"));
    ProgressForm form(QStringLiteral("job"));
    std::unique_ptr<QThread> job(make(&form));
    if (prepare)
        prepare(answerer, form);
    return runJobUnderForm(form, job.get(), answerer);
}

// Presses Cancel on the progress dialog once ready() holds.
Prepare cancelWhen(std::function<bool()> ready)
{
    return [ready](ModalAnswerer &answerer, ProgressForm &) {
        answerer.act(QStringLiteral("ProgressForm"), [ready](QWidget *w) {
            QTRY_VERIFY_WITH_TIMEOUT(ready(), 20000);
            QTest::qWait(300);
            QVERIFY(ModalAnswerer::clickButton(w, QStringLiteral("btnCancel")));
        });
    };
}

AndroidDevice phone()
{
    AndroidDevice d;
    d.serial = kSerial;
    d.imei = QStringLiteral("356938035643809");
    d.mmc = QStringLiteral("310");
    d.version = 10;
    return d;
}

QString cacheDbPath(const AndroidDevice &d)
{
    return androidCacheDir(d).absoluteFilePath("file-relay/var/mobile/Library/SMS/sms.db");
}

QList<QVariantList> rows(const QString &sql, const QVariantList &params = {})
{
    return sqliteRows(cacheDbPath(phone()), sql, params);
}

QVariant scalar(const QString &sql)
{
    return sqliteScalar(cacheDbPath(phone()), sql);
}

// Everything the cache holds of messages, conversations, correspondents,
// attachments and bookkeeping, as text: two equal dumps are the same cache.
// What is wrong with a load that should have been refused with one box
// holding boxPart; empty when nothing is.
QString refusal(const Outcome &out, const QString &boxPart)
{
    if (out.ok)
        return QStringLiteral("the load succeeded");
    if (out.boxes.size() != 1 || !out.boxes.first().contains(boxPart))
        return QStringLiteral("boxes: ") + out.boxes.join(QStringLiteral(" | "));
    if (!out.stuck.isEmpty())
        return QStringLiteral("stuck: ") + out.stuck.join('\n');
    return QString();
}

QString dumpCache()
{
    if (!QFileInfo::exists(cacheDbPath(phone())))
        return QStringLiteral("(none)");
    QStringList out;
    const char *const queries[] = {
            "select guid, text, date, is_from_me, handle_id, logic_hash from message order by 1",
            "select guid, chat_identifier from chat order by 1",
            "select id, _ct_name from handle order by 1",
            "select guid, filename, mime_type from attachment order by 1",
            "select chat_id, message_id from chat_message_join order by 1, 2",
            "select message_id, attachment_id from message_attachment_join order by 1, 2",
            "select child, parent from parent_hash order by 1, 2",
            "select name, tbl_name from sqlite_master where type='index' and tbl_name in "
            "('parent_hash', 'valid_hash') order by 1",
    };
    for (const char *q : queries) {
        out << QString::fromLatin1(q);
        for (const QVariantList &r : rows(QString::fromLatin1(q))) {
            QStringList cells;
            for (const QVariant &v : r)
                cells << v.toString();
            out << cells.join('|');
        }
    }
    return out.join('\n');
}

PhoneAttachment attachment(const QString &mime, const QString &name, const QByteArray &data)
{
    return PhoneAttachment {mime, name, data};
}

PhoneMessage sms(qint64 dateMs, bool sent, const QString &address, const QString &name,
                 const QString &text, const QList<PhoneAttachment> &attachments = {})
{
    PhoneMessage m;
    m.dateMs = dateMs;
    m.sent = sent;
    m.address = address;
    m.contactName = name;
    m.text = text;
    m.attachments = attachments;
    return m;
}

PhoneMessage withId(PhoneMessage m, const QString &id)
{
    m.phoneId = id;
    return m;
}

QByteArray b64(const QString &text)
{
    return text.toUtf8().toBase64();
}

// A "$sms:" argument written by hand.
QString rawSms(qint64 dateMs, const QString &address, const QString &text, const QString &parts)
{
    return QStringLiteral("%1,0,%2,%3,%4,,%5")
            .arg(dateMs)
            .arg(QString::fromLatin1(b64(address)), QString::fromLatin1(b64(QStringLiteral("X"))),
                 QString::fromLatin1(b64(text)), parts);
}

QByteArray pictureBytes(int width, int height, const char *format)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(30, 120, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray patternBytes(int size, int seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 131 + seed * 7) & 0xff);
    return b;
}

QString md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// The files below folder, with their MD5, by path relative to folder.
QMap<QString, QString> filesBelow(const QString &folder)
{
    QMap<QString, QString> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        files.insert(QDir(folder).relativeFilePath(path),
                     f.open(QIODevice::ReadOnly) ? md5(f.readAll()) : QString());
    }
    return files;
}

// The MD5 of the file of every attachment the cache holds, sorted.
QStringList storedPictures()
{
    QStringList out;
    const QDir relay(androidCacheDir(phone()).absoluteFilePath("file-relay/var/mobile"));
    for (const QVariantList &r : rows("select filename from attachment order by rowid")) {
        QFile f(relay.absoluteFilePath(r.at(0).toString().mid(2)));
        out << (f.open(QIODevice::ReadOnly) ? md5(f.readAll()) : QStringLiteral("missing"));
    }
    out.sort();
    return out;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// A message from another source (a local database, an iPhone) to restore.
struct SourceSet
{
    QList<std::shared_ptr<_MsgHandle>> handles;
    QList<std::shared_ptr<_MsgChat>> chats;
    QList<std::shared_ptr<_MsgMessage>> messages;
    QList<std::shared_ptr<_MsgAttachment>> attachments;
    MsgMessageList list;

    _MsgChat *chatWith(const QString &id)
    {
        for (const auto &c : chats)
            if (c->chat_identifier == id)
                return c.get();
        auto h = std::make_shared<_MsgHandle>();
        h->ROWID = handles.size() + 1;
        h->id = id;
        handles << h;
        auto c = std::make_shared<_MsgChat>();
        c->ROWID = chats.size() + 1;
        c->guid = QStringLiteral("SMS;-;") + id;
        c->chat_identifier = id;
        c->handles.insert(QString::number(h->ROWID), h.get());
        chats << c;
        return c.get();
    }

    _MsgMessage *add(const QString &id, qint32 date, bool fromMe, const QString &text)
    {
        _MsgChat *c = chatWith(id);
        auto m = std::make_shared<_MsgMessage>();
        m->ROWID = messages.size() + 1;
        m->orderKey = m->ROWID;
        m->guid = QStringLiteral("SRC-%1").arg(m->ROWID);
        m->date = date;
        m->is_from_me = fromMe ? 1 : 0;
        m->text = text;
        m->service = QStringLiteral("SMS");
        m->chat = c;
        m->handle = c->handles.first();
        c->messages.insert(QString::number(m->ROWID), m.get());
        messages << m;
        list << m.get();
        return m.get();
    }

    void attach(_MsgMessage *m, const QString &mime, const QString &path)
    {
        auto a = std::make_shared<_MsgAttachment>();
        a->ROWID = attachments.size() + 1;
        a->guid = QStringLiteral("ATT-%1").arg(a->ROWID);
        a->mime_type = mime;
        a->filename = QStringLiteral("~/Library/SMS/Attachments/00/00/ATT/")
                + QFileInfo(path).fileName();
        a->transfer_name = QFileInfo(path).fileName();
        a->localPath = path;
        a->total_bytes = QFileInfo(path).size();
        attachments << a;
        m->attachments.insert(QString::number(a->ROWID), a.get());
        m->text += QChar(0xFFFC);
    }
};

} // namespace

Q_DECLARE_METATYPE(PhoneMessage)
Q_DECLARE_METATYPE(CompanionFault)

class TestAndroidLoad : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void attachmentNames_data();
    void attachmentNames();

    void loadStoresPhoneMessages();
    void reloadFollowsThePhone();
    void sharedStoredMessageStaysWhileOnePhoneMessageHasIt();
    void cancelMidLoadKeepsTheCache();
    void cancelAroundTheCommit_data();
    void cancelAroundTheCommit();
    void peerFailuresKeepTheCache_data();
    void peerFailuresKeepTheCache();
    void cacheFailuresKeepTheCache_data();
    void cacheFailuresKeepTheCache();
    void hostileAttachmentNamesStayInTheCache();
    void picturesOfOneMomentAreEachStored_data();
    void picturesOfOneMomentAreEachStored();
    void picturesNotCopiedAreFetchedByTheNextLoad();
    void restoreNamesThePicturesTheCacheLacks();
    void repeatedLinesDoNotPrune();
    void loadNamesWhatItLeftOut_data();
    void loadNamesWhatItLeftOut();
    void loadRefusesLinesAfterTheGoodbye_data();
    void loadRefusesLinesAfterTheGoodbye();
    void loadRefusesBatchLinesOutsideABatch_data();
    void loadRefusesBatchLinesOutsideABatch();
    void loadWhileTheCacheIsHeld_data();
    void loadWhileTheCacheIsHeld();
    void halfLinesNotAskedForAreRefusedAtOnce_data();
    void halfLinesNotAskedForAreRefusedAtOnce();
    void repeatedLinesWithoutIdsDoNotPrune_data();
    void repeatedLinesWithoutIdsDoNotPrune();
    void bookkeepingIsWrittenWhileThePhoneWaits();
    void groupsOfOneMomentFollowThePhone_data();
    void groupsOfOneMomentFollowThePhone();
    void groupChangedBetweenListingsWaitsForTheNextLoad();
    void failedSecondListingKeepsTheCache_data();
    void failedSecondListingKeepsTheCache();
    void secondListingThatProvesNothingKeepsTheCache_data();
    void secondListingThatProvesNothingKeepsTheCache();

    void restoreSendsAndRecords();
    void restoreCancelAfterTheLastBatch_data();
    void restoreCancelAfterTheLastBatch();
    void restoreSkipsWhatTheCacheHolds();
    void restoreAsksForTheDefaultApp();
    void restoreReadsTheDefaultAppAnswer_data();
    void restoreReadsTheDefaultAppAnswer();
    void restoreKeepsWhatWasSentOnFailure_data();
    void restoreKeepsWhatWasSentOnFailure();
    void restoreRefusesAnswersNotAskedFor_data();
    void restoreRefusesAnswersNotAskedFor();
    void restoreKeepsNoBatchInDoubt_data();
    void restoreKeepsNoBatchInDoubt();
    void restoreRecordsUpToAFailedWrite();
    void restoreKeepsTheAnsweredBatchesOfAnUndoneWindow_data();
    void restoreKeepsTheAnsweredBatchesOfAnUndoneWindow();
    void restoreSharesMarksAcrossBatches_data();
    void restoreSharesMarksAcrossBatches();
    void restoreNeverSendsWhatTheCacheRefuses_data();
    void restoreNeverSendsWhatTheCacheRefuses();
    void loadAfterRestoreAdoptsTheMessages();
    void transferredMessageIsCachedOnce_data();
    void transferredMessageIsCachedOnce();
    void restoreCleansAttachmentFields();
    void restoreSendsNoDeviceFile();
    void restoreNamesTheFilesItCouldNotSend_data();
    void restoreNamesTheFilesItCouldNotSend();
    void restoreRecordsOnlyWhatThePhoneConfirmed();
    void restoreWhileAReaderHoldsTheCache_data();
    void restoreWhileAReaderHoldsTheCache();
    void transferredLineBreaksAreThePhones();
    void firstTransferBuildsTheLookUpsAtItsEnd();
    void transferCommitsTheCacheOnce();
    void restoreWhoseCacheCommitFails();
    void restoreWhoseJournalCannotBeRead();

private:
    // Loads "one", "two" and "three" and keeps the cache's dump in before
    // (empty when the load failed); the next listing of the phone is "one"
    // and "three".
    CompanionScenario loadedThreeToKeepTwo(QString *before);
    Outcome load(const CompanionScenario &scenario, const Prepare &prepare = {},
                 CompanionRecord *record = nullptr);
    qint64 m_maxAttachmentBytes = 0; // 0: the job's own limit
    // When set, the phone as it is after the first session of a load.
    std::optional<CompanionScenario> m_phoneAfterFirstSession;
    Outcome restore(const MsgMessageList &list, const CompanionScenario &scenario,
                    const Prepare &prepare = {}, CompanionRecord *record = nullptr,
                    QString *result = nullptr, int *marksSet = nullptr);

    // When set, the phone of a load runs it once the job has answered a
    // batch (CompanionPeer::setBatchAnsweredHook).
    std::function<void(int)> m_batchAnswered;
    std::unique_ptr<TestEnv> m_env;
    // The simulated app of the job running now.
    CompanionPeer *m_peer = nullptr;
    QTranslator m_translator;
    QString m_tmp;
};

void TestAndroidLoad::initTestCase()
{
    m_env = std::make_unique<TestEnv>();
    // Attachment parts are received into the temporary folder: one of our
    // own, so that what is left there shows.
    m_tmp = m_env->makeDir(QStringLiteral("tmp"));
    qputenv("TMPDIR", m_tmp.toUtf8());
    QVERIFY(m_translator.load(QStringLiteral(":/en.qm")));
    QCoreApplication::installTranslator(&m_translator);
    qputenv("PELICORDE_SERVICE_HOST", "");
    registerAndroidDeviceMetaType();
    QVERIFY2(QFileInfo(FakeAdb::programPath()).isExecutable(), "the fakeadb program is not built");
}

void TestAndroidLoad::init()
{
    removeFolderRecursively(androidCacheDir(phone()).absolutePath());
    QVERIFY(!QFileInfo::exists(cacheDbPath(phone())));
}

CompanionScenario TestAndroidLoad::loadedThreeToKeepTwo(QString *before)
{
    CompanionScenario first;
    first.batches = {{sms(kMs, false, kAlice, "Alice", "one"),
                      sms(kMs + 1000, false, kAlice, "Alice", "two"),
                      sms(kMs + 2000, false, kAlice, "Alice", "three")}};
    *before = load(first).ok ? dumpCache() : QString();
    CompanionScenario later;
    later.batches = {{first.batches[0][0], first.batches[0][2]}};
    return later;
}

Outcome TestAndroidLoad::load(const CompanionScenario &scenario, const Prepare &prepare,
                              CompanionRecord *record)
{
    CompanionPeer peer(scenario);
    if (!peer.start())
        return {};
    if (m_phoneAfterFirstSession)
        peer.setScenarioAfter(1, *m_phoneAfterFirstSession);
    if (m_batchAnswered)
        peer.setBatchAnsweredHook(m_batchAnswered);
    FakeAdb adb;
    adb.setCompanion(peer.controlPort());
    m_peer = &peer;
    AndroidDevice device = phone();
    Outcome out = runUnderForm(
            [&device, this](ProgressForm *form) {
                auto *job = new AndroidLoadSMSThread(&device, form);
                if (m_maxAttachmentBytes > 0)
                    job->setMaxAttachmentBytes(m_maxAttachmentBytes);
                return job;
            },
            prepare);
    // Every session the job asked for has ended before its record is read.
    peer.waitForSessions(qMax<qsizetype>(1, peer.record().sessions.size()), 5000);
    m_peer = nullptr;
    if (record)
        *record = peer.record();
    return out;
}

Outcome TestAndroidLoad::restore(const MsgMessageList &list, const CompanionScenario &scenario,
                                 const Prepare &prepare, CompanionRecord *record, QString *result,
                                 int *marksSet)
{
    CompanionPeer peer(scenario);
    if (!peer.start())
        return {};
    FakeAdb adb;
    adb.setCompanion(peer.controlPort());
    m_peer = &peer;
    AndroidDevice device = phone();
    Outcome out;
    {
        ModalAnswerer answerer;
        answerer.setDefaultBoxAnswer(QStringLiteral("btnOk"));
        ProgressForm form(QStringLiteral("job"));
        AndroidRestoreSMSThread job(&device, list, &form);
        if (prepare)
            prepare(answerer, form);
        out = runJobUnderForm(form, &job, answerer);
        if (marksSet)
            *marksSet = job.marksSet();
    }
    peer.waitForSessions(1, 5000);
    m_peer = nullptr;
    if (record)
        *record = peer.record();
    if (result)
        *result = out.boxes.value(0);
    return out;
}

void TestAndroidLoad::attachmentNames_data()
{
    QTest::addColumn<QByteArray>("raw"); // the bytes the app sent
    QTest::addColumn<QString>("name");

    QTest::newRow("plain") << QByteArray("IMG_0001.jpg") << "IMG_0001.jpg";
    QTest::newRow("UTF-8") << QString("фото 1.jpg").toUtf8() << "фото 1.jpg";
    QTest::newRow("not UTF-8: Latin-1") << QByteArray("caf\xe9.png") << "café.png";
    QTest::newRow("folders climbing out") << QByteArray("../../../evil.sh") << "......evil.sh";
    QTest::newRow("backslash folders") << QByteArray("..\\..\\x.txt") << "....x.txt";
    QTest::newRow("dot-dot alone") << QByteArray("..") << "Unknown2";
    QTest::newRow("dots and blanks") << QByteArray(" ... ") << "Unknown2";
    QTest::newRow("only forbidden characters") << QByteArray("::**??") << "Unknown2";
    QTest::newRow("empty") << QByteArray() << "Unknown2";
    QTest::newRow("control characters") << QByteArray("a\x01\x1f"
                                                      "b.gif")
                                        << "ab.gif";
    QTest::newRow("very long, extension kept")
            << (QByteArray(300, 'n') + ".jpeg") << QString(123, 'n') + ".jpeg";
    // Few characters but many bytes: a file system takes 255 bytes a name.
    QTest::newRow("long in bytes, cut to 200") << (QString(100, QChar(0x56fe)) + ".jpg").toUtf8()
                                               << QString(65, QChar(0x56fe)) + ".jpg";
    const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");
    QTest::newRow("cut between whole characters")
            << ("a" + grin.repeated(70) + ".png").toUtf8() << "a" + grin.repeated(48) + ".png";
}

void TestAndroidLoad::attachmentNames()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, name);
    QCOMPARE(attachmentPartName(QString::fromLatin1(raw)), name);

    QSet<QString> used;
    QCOMPARE(uniqueAttachmentName(QStringLiteral("a.jpg"), &used), QStringLiteral("a.jpg"));
    QCOMPARE(uniqueAttachmentName(QStringLiteral("A.JPG"), &used), QStringLiteral("A-2.JPG"));
    QCOMPARE(uniqueAttachmentName(QStringLiteral("a.jpg"), &used), QStringLiteral("a-3.jpg"));
    QCOMPARE(uniqueAttachmentName(QStringLiteral("Unknown2"), &used), QStringLiteral("Unknown2"));
    QCOMPARE(uniqueAttachmentName(QStringLiteral("Unknown2"), &used), QStringLiteral("Unknown2-2"));
}

void TestAndroidLoad::loadStoresPhoneMessages()
{
    const QByteArray jpeg = patternBytes(7000, 1);
    const QByteArray png = patternBytes(4500, 2);
    CompanionScenario s;
    s.chunkSize = 1000;
    s.batches = {
            {
                    sms(kMs, false, kAlice, "Alice", QString::fromUtf8("Hello ☺ there")),
                    sms(kMs + 60000, true, kAlice, "Alice", "Hi Alice"),
                    // Text, two pictures, a presentation part and a caption.
                    sms(kMs + 120000, false, kBob, "Bob", "Look",
                        {attachment("image/jpeg", "a.jpg", jpeg),
                         attachment("application/smil", "smil.xml", "<smil/>"),
                         attachment("image/png", "b.png", png),
                         attachment("text/plain", "text_0.txt", "caption")}),
            },
            {
                    // A picture alone; a blank text part; an empty type.
                    sms(kMs + 180000, true, kBob, "Bob", "",
                        {attachment("image/jpeg", "c.jpg", jpeg),
                         attachment("text/plain", "t.txt", "  \n "),
                         attachment("", "x.bin", "xx")}),
                    sms(0, false, "Carol@Example.com", "Carol", "epoch"),
                    sms(kMs, false, kCarol, QString(), "", {}),
            },
    };
    s.batches[1][2].subject = "Subject line";
    // The phone announces fewer messages than it sends.
    s.count = 2;
    CompanionRecord record;
    const Outcome out = load(s, {}, &record);
    QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));
    QCOMPARE(out.boxes, QStringList());
    QCOMPARE(record.endings, QStringList {"bye"});
    QCOMPARE(record.answers, (QStringList {"1", "1"}));
    QVERIFY(record.sessions.value(0).startsWith("backup2://127.0.0.1:"));

    // One conversation per correspondent, with the contact's name.
    QCOMPARE(rows("select chat_identifier, guid, service_name from chat order by 1"),
             (QList<QVariantList> {{kAlice, "SMS;-;" + kAlice, "SMS"},
                                   {kBob, "SMS;-;" + kBob, "SMS"},
                                   {kCarol, "SMS;-;" + kCarol, "SMS"},
                                   {"carol@example.com", "SMS;-;carol@example.com", "SMS"}}));
    QCOMPARE(rows("select id, _ct_name from handle order by 1"),
             (QList<QVariantList> {{kAlice, "Alice"},
                                   {kBob, "Bob"},
                                   {kCarol, ""},
                                   {"carol@example.com", "Carol"}}));

    const QString obj = QString(QChar(0xFFFC));
    const QList<QVariantList> messages
            = rows("select h.id, m.text, m.date, m.is_from_me, m.subject, m.date_read, "
                   "(select count(*) from message_attachment_join j where j.message_id=m.rowid), "
                   "m.attributedBody is null "
                   "from message m join handle h on h.rowid=m.handle_id order by m.date, m.rowid");
    const QList<QVariantList> expected {
            {"carol@example.com", "epoch", -978307200, 0, QVariant(), -978307200, 0, 1},
            {kAlice, QString::fromUtf8("Hello ☺ there"), kIosDate, 0, QVariant(), kIosDate, 0, 1},
            {kCarol, "", kIosDate, 0, "Subject line", kIosDate, 0, 1},
            {kAlice, "Hi Alice", kIosDate + 60, 1, QVariant(), kIosDate + 60, 0, 1},
            {kBob, "Look", kIosDate + 120, 0, QVariant(), kIosDate + 120, 0, 1},
            {kBob, obj, kIosDate + 120, 0, QVariant(), kIosDate + 120, 1, 0},
            {kBob, obj, kIosDate + 120, 0, QVariant(), kIosDate + 120, 1, 0},
            // The caption after a picture carries no picture's body.
            {kBob, "caption", kIosDate + 120, 0, QVariant(), kIosDate + 120, 0, 1},
            {kBob, obj, kIosDate + 180, 1, QVariant(), kIosDate + 180, 1, 0},
    };
    QCOMPARE(messages.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(messages.at(i), expected.at(i));
    QCOMPARE(scalar("select count(distinct guid) from message").toInt(), expected.size());

    // The attachment files are in the cache, under the names the phone gave.
    const QList<QVariantList> files
            = rows("select transfer_name, mime_type, uti, is_outgoing, filename, total_bytes "
                   "from attachment order by transfer_name");
    QCOMPARE(files.size(), 3);
    const QDir relay(androidCacheDir(phone()).absoluteFilePath("file-relay"));
    const QMap<QString, QByteArray> bytes {{"a.jpg", jpeg}, {"b.png", png}, {"c.jpg", jpeg}};
    for (const QVariantList &f : files) {
        const QString name = f.at(0).toString();
        QVERIFY2(f.at(4).toString().startsWith("~/Library/SMS/Attachments/"), qPrintable(name));
        QVERIFY(f.at(4).toString().endsWith("/" + name));
        QCOMPARE(f.at(5).toLongLong(), qint64(bytes.value(name).size()));
        QFile file(relay.absoluteFilePath("var/mobile/" + f.at(4).toString().mid(2)));
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
        QCOMPARE(file.readAll(), bytes.value(name));
    }
    QCOMPARE(files.at(0).mid(1, 3), (QVariantList {"image/jpeg", "public.jpeg", 0}));
    QCOMPARE(files.at(2).mid(1, 3), (QVariantList {"image/jpeg", "public.jpeg", 1}));

    // Bookkeeping: every stored message names the phone message it came
    // from; all six phone messages are valid in this load.
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), expected.size());
    QCOMPARE(scalar("select count(distinct parent) from parent_hash").toInt(), 6);
    QCOMPARE(scalar("select count(*) from valid_hash").toInt(), 6);
    QCOMPARE(scalar("select count(*) from parent_hash p where not exists (select 1 from message "
                    "m where m.logic_hash=p.child)")
                     .toInt(),
             0);
    // The parts received were all removed from the temporary folder.
    QCOMPARE(QDir(m_tmp).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             QStringList());
}

void TestAndroidLoad::reloadFollowsThePhone()
{
    const QByteArray jpeg = patternBytes(3000, 3);
    const PhoneMessage keep = sms(kMs, false, kAlice, "Alice", "keep me");
    const PhoneMessage gone = sms(kMs + 1000, false, kBob, "Bob", "deleted on the phone");
    const PhoneMessage goneMms = sms(kMs + 3000, false, kAlice, "Alice", "pic",
                                     {attachment("image/jpeg", "p.jpg", jpeg)});
    const PhoneMessage keepMms
            = sms(kMs + 2000, true, kAlice, "Alice", "", {attachment("image/jpeg", "q.jpg", jpeg)});
    CompanionScenario first;
    first.batches = {{keep, gone, goneMms, keepMms}};
    QVERIFY(load(first).ok);
    QCOMPARE(scalar("select count(*) from message").toInt(), 5);
    QCOMPARE(scalar("select _last from chat where chat_identifier='" + kAlice + "'").toInt(),
             kIosDate + 3);

    // The same phone again: nothing new, no attachment asked for, nothing removed.
    const QString before = dumpCache();
    CompanionRecord record;
    QVERIFY(load(first, {}, &record).ok);
    QCOMPARE(record.answers, (QStringList {"0", "0"}));
    QCOMPARE(dumpCache(), before);

    // A phone that announces four messages and offers two has not said
    // that the others are gone.
    CompanionScenario cut;
    cut.count = 4;
    cut.batches = {{keep, keepMms}};
    QVERIFY(load(cut).ok);
    QCOMPARE(dumpCache(), before);

    // Two messages deleted on the phone, one added.
    CompanionScenario second;
    second.batches = {{keep, keepMms}, {sms(kMs + 4000, false, kCarol, "Carol", "new")}};
    QVERIFY(load(second, {}, &record).ok);
    QCOMPARE(record.answers, QStringList {"0"});
    QCOMPARE(rows("select m.text, c.chat_identifier from message m join chat_message_join j on "
                  "j.message_id=m.rowid join chat c on c.rowid=j.chat_id order by m.date"),
             (QList<QVariantList> {
                     {"keep me", kAlice}, {QString(QChar(0xFFFC)), kAlice}, {"new", kCarol}}));
    // Bob's conversation went with its last message, and so did Bob; the
    // removed picture's rows went with its message.
    QCOMPARE(rows("select chat_identifier from chat order by 1"),
             (QList<QVariantList> {{kAlice}, {kCarol}}));
    QCOMPARE(rows("select id from handle order by 1"), (QList<QVariantList> {{kAlice}, {kCarol}}));
    QCOMPARE(scalar("select count(*) from chat_handle_join").toInt(), 2);
    QCOMPARE(scalar("select count(*) from attachment").toInt(), 1);
    QCOMPARE(scalar("select count(*) from message_attachment_join").toInt(), 1);
    QCOMPARE(scalar("select count(*) from chat_message_join").toInt(), 3);
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), 3);
    // Alice's conversation is as new as the newest message it keeps.
    QCOMPARE(scalar("select _last from chat where chat_identifier='" + kAlice + "'").toInt(),
             kIosDate + 2);
}

void TestAndroidLoad::sharedStoredMessageStaysWhileOnePhoneMessageHasIt()
{
    // An SMS "Hi", and a picture message of the same moment whose text came
    // as a plain-text part "Hi": both yield the stored message "Hi".
    const PhoneMessage plain = sms(kMs, false, kAlice, "Alice", "Hi");
    const PhoneMessage mms = sms(kMs, false, kAlice, "Alice", "",
                                 {attachment("text/plain", "t.txt", "Hi"),
                                  attachment("image/png", "i.png", patternBytes(100, 4))});
    CompanionScenario both;
    both.batches = {{plain, mms}};
    QVERIFY(load(both).ok);
    QCOMPARE(scalar("select count(*) from message").toInt(), 2);

    // The picture message is deleted on the phone; the SMS is still there.
    CompanionScenario onlyPlain;
    onlyPlain.batches = {{plain}};
    QVERIFY(load(onlyPlain).ok);
    QCOMPARE(rows("select text from message"), (QList<QVariantList> {{"Hi"}}));

    CompanionScenario none;
    none.batches = {{}};
    QVERIFY(load(none).ok);
    QCOMPARE(scalar("select count(*) from message").toInt(), 0);
    QCOMPARE(scalar("select count(*) from chat").toInt(), 0);
}

void TestAndroidLoad::cancelMidLoadKeepsTheCache()
{
    // The phone has dropped "two", sends new messages, a picture, and then
    // stalls in the middle of its second batch.
    CompanionScenario second;
    second.batches = {{sms(kMs, false, kAlice, "Alice", "one"),
                       sms(kMs + 5000, false, kCarol, "Carol", "three",
                           {attachment("image/jpeg", "z.jpg", patternBytes(5000, 5))})},
                      {sms(kMs + 6000, false, kCarol, "Carol", "four"),
                       sms(kMs + 7000, false, kCarol, "Carol", "five")}};
    // $ready $count $batch sms sms $atta data . $end | $batch sms (stall)
    second.faults = {{"backup2", 11, CompanionFault::Silence, {}}};
    auto stalled = [this] { return m_peer && m_peer->record().answers.size() == 1; };

    // A first load cancelled keeps nothing, and the bookkeeping tables keep
    // their indexes (the load builds them after its rows).
    QVERIFY(!load(second, cancelWhen(stalled)).ok);
    QCOMPARE(scalar("select count(*) from message").toInt(), 0);
    QCOMPARE(rows("select name from sqlite_master where type='index' and tbl_name in "
                  "('parent_hash', 'valid_hash') order by 1"),
             (QList<QVariantList> {
                     {"idx_parent_hash_child"}, {"idx_parent_hash_parent"}, {"idx_valid_hash"}}));

    CompanionScenario first;
    first.batches
            = {{sms(kMs, false, kAlice, "Alice", "one"), sms(kMs + 1, false, kBob, "Bob", "two")}};
    QVERIFY(load(first).ok);
    const QString before = dumpCache();
    QVERIFY(before.contains("idx_parent_hash_child|parent_hash"));

    CompanionRecord record;
    // The picture was answered; the phone stalls soon after.
    const Outcome out = load(second, cancelWhen(stalled), &record);
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes, QStringList());
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
    QCOMPARE(record.answers, QStringList {"1"});
    // Nothing of the cancelled load stays: "two" is still there, the
    // messages received before the cancel are not, nor their files.
    QCOMPARE(dumpCache(), before);
    QVERIFY(filesBelow(androidCacheDir(phone()).absoluteFilePath("file-relay/var/mobile/Library/"
                                                                 "SMS/Attachments"))
                    .isEmpty());
    QCOMPARE(QDir(m_tmp).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             QStringList());

    // And the next load runs as if the cancelled one never was.
    second.faults.clear();
    QVERIFY(load(second).ok);
    QCOMPARE(rows("select text from message order by date, rowid"),
             (QList<QVariantList> {
                     {"one"}, {"three"}, {QString(QChar(0xFFFC))}, {"four"}, {"five"}}));
}

void TestAndroidLoad::cancelAroundTheCommit_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("committed");
    QTest::newRow("before the commit phase") << "commit-asked" << false;
    QTest::newRow("after it began") << "commit-begun" << true;
}

void TestAndroidLoad::cancelAroundTheCommit()
{
    // Everything has arrived; the commit phase (indexes, pruning, commit,
    // compacting) is the load's point of no return. A Cancel just before it
    // keeps the cache as it was; one just after it is refused, and the load
    // (with its pruning of what the phone dropped) is reported done, so the
    // window shows what the cache holds.
    QFETCH(QString, point);
    QFETCH(bool, committed);
    CompanionScenario first;
    first.batches
            = {{sms(kMs, false, kAlice, "Alice", "one"), sms(kMs + 1, false, kBob, "Bob", "two")}};
    QVERIFY(load(first).ok);
    const QString before = dumpCache();

    CompanionScenario second;
    second.batches = {{sms(kMs, false, kAlice, "Alice", "one"),
                       sms(kMs + 5000, false, kCarol, "Carol", "three")}};
    std::shared_ptr<CancelAtKillPoint> press;
    const Outcome out = load(second, [&](ModalAnswerer &, ProgressForm &form) {
        press = std::make_shared<CancelAtKillPoint>(form, point.toLatin1().constData());
    });
    QVERIFY(press && press->pressed());
    press.reset();
    QCOMPARE(out.ok, committed);
    QCOMPARE(out.boxes, QStringList());
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
    if (committed)
        QCOMPARE(rows("select text from message order by date, rowid"),
                 (QList<QVariantList> {{"one"}, {"three"}}));
    else
        QCOMPARE(dumpCache(), before);
}

void TestAndroidLoad::peerFailuresKeepTheCache_data()
{
    QTest::addColumn<QList<PhoneMessage>>("batch");
    QTest::addColumn<int>("count"); // -2: the number offered
    QTest::addColumn<int>("faultKind"); // -1: none
    QTest::addColumn<int>("faultLine");
    QTest::addColumn<QString>("faultText");
    QTest::addColumn<QString>("boxPart");
    QTest::addColumn<bool>("toldPeer"); // the peer got an "$error:" line
    QTest::addColumn<qint64>("maxAttachment"); // 0: the job's own limit

    const QList<PhoneMessage> two {sms(kMs + 10, false, kCarol, "C", "a"),
                                   sms(kMs + 20, false, kCarol, "C", "b")};
    auto raw = [](const QString &argument, const QStringList &parts) {
        PhoneMessage m;
        m.rawArgument = argument;
        m.rawParts = parts;
        return m;
    };
    const QString pic = QStringLiteral("$atta:image/jpeg,p.jpg");
    const QString data = QString::fromLatin1(QByteArray("abc").toBase64());

    // $ready(0) $count(1) $batch(2) $sms(3) $sms(4) $end(5)
    QTest::newRow("phone reports an error mid-batch, markup shown as text")
            << two << -2 << int(CompanionFault::Error) << 4 << "<i>storage</i> failed"
            << "&lt;i&gt;storage&lt;/i&gt; failed" << false << qint64(0);
    QTest::newRow("phone closes mid-batch") << two << -2 << int(CompanionFault::Close) << 4
                                            << QString() << "closed" << false << qint64(0);
    QTest::newRow("phone closes in the middle of a line")
            << two << -2 << int(CompanionFault::CloseMidLine) << 4 << QString() << "closed" << false
            << qint64(0);
    QTest::newRow("phone says goodbye inside a batch")
            << two << -2 << int(CompanionFault::RawLine) << 4 << "$bye:"
            << "$bye: inside a batch" << true << qint64(0);
    QTest::newRow("text that is no base64")
            << QList<PhoneMessage> {two.at(0),
                                    raw(rawSms(kMs, kCarol, "x", "0")
                                                .replace(QString::fromLatin1(b64("x")), "%%%"),
                                        {})}
            << -2 << -1 << 0 << QString() << "invalid base64 text" << true << qint64(0);
    QTest::newRow("attachment data that is no base64")
            << QList<PhoneMessage> {two.at(0),
                                    raw(rawSms(kMs, kCarol, "", "1"),
                                        {pic, data, "@@not base64@@", "."})}
            << -2 << -1 << 0 << QString() << "invalid attachment data" << true << qint64(0);
    QTest::newRow("fewer attachment parts than announced")
            << QList<PhoneMessage> {two.at(0), raw(rawSms(kMs, kCarol, "", "2"), {pic, data, "."})}
            << -2 << -1 << 0 << QString() << "invalid feedback [$end:], must be [$atta:]" << true
            << qint64(0);
    QTest::newRow("attachment line without a name")
            << QList<PhoneMessage> {raw(rawSms(kMs, kCarol, "", "1"), {"$atta:image/jpeg"})} << -2
            << -1 << 0 << QString() << "$atta: command invalid param." << true << qint64(0);
    QTest::newRow("attachment data where a part should begin")
            << QList<PhoneMessage> {raw(rawSms(kMs, kCarol, "", "1"), {data, "."})} << -2 << -1 << 0
            << QString() << "must be [$atta:]" << true << qint64(0);
    // A line cut in two on its way: its head alone, or its tail alone where
    // a line should begin. Skipped, its message would be taken for one
    // the phone has deleted.
    QTest::newRow("message line cut short")
            << QList<PhoneMessage> {two.at(0),
                                    raw(QStringLiteral("%1,0,%2").arg(kMs).arg(
                                                QString::fromLatin1(b64(kCarol))),
                                        {})}
            << -2 << -1 << 0 << QString() << "damaged message line" << true << qint64(0);
    QTest::newRow("date that is no number")
            << QList<PhoneMessage> {raw(rawSms(kMs, kCarol, "b", "0").replace(0, 2, "x"), {})} << -2
            << -1 << 0 << QString() << "damaged message line" << true << qint64(0);
    QTest::newRow("part count that is no number")
            << QList<PhoneMessage> {raw(rawSms(kMs, kCarol, "b", "1\x02"), {})} << -2 << -1 << 0
            << QString() << "damaged message line" << true << qint64(0);
    QTest::newRow("tail of a cut message line") << two << -2 << int(CompanionFault::RawLine) << 4
                                                << QString::fromLatin1(b64("b")) + ",,0"
                                                << "damaged line" << true << qint64(0);
    QTest::newRow("attachment larger than the limit")
            << QList<PhoneMessage> {sms(kMs, false, kCarol, "C", "",
                                        {attachment("video/mp4", "v.mp4", patternBytes(9000, 8))})}
            << -2 << -1 << 0 << QString() << "larger than 4000 bytes" << true << qint64(4000);
}

void TestAndroidLoad::peerFailuresKeepTheCache()
{
    QFETCH(QList<PhoneMessage>, batch);
    QFETCH(int, count);
    QFETCH(int, faultKind);
    QFETCH(int, faultLine);
    QFETCH(QString, faultText);
    QFETCH(QString, boxPart);
    QFETCH(bool, toldPeer);
    QFETCH(qint64, maxAttachment);

    CompanionScenario first;
    first.batches = {{sms(kMs, false, kAlice, "Alice", "one",
                          {attachment("image/png", "one.png", patternBytes(900, 6))})}};
    QVERIFY(load(first).ok);
    const QString before = dumpCache();
    const QMap<QString, QString> filesBefore = filesBelow(m_env->home());

    CompanionScenario s;
    s.count = count;
    s.batches = {batch};
    if (faultKind >= 0)
        s.faults = {{"backup2", faultLine, CompanionFault::Kind(faultKind), faultText}};
    CompanionRecord record;
    m_maxAttachmentBytes = maxAttachment;
    const Outcome out = load(s, {}, &record);
    m_maxAttachmentBytes = 0;
    QVERIFY(!out.ok);
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
    QVERIFY2(out.ms < 20000, qPrintable(QString::number(out.ms)));
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.first().contains(boxPart), qPrintable(out.boxes.first()));
    QVERIFY(!out.boxes.first().contains("<i>"));
    QCOMPARE(!record.errors.isEmpty(), toldPeer);

    QCOMPARE(dumpCache(), before);
    // Not a file more or less anywhere in the home folder (the log aside).
    QMap<QString, QString> filesAfter = filesBelow(m_env->home());
    for (const QString &k : filesAfter.keys())
        if (k.contains("/qlogs/"))
            filesAfter.remove(k);
    QMap<QString, QString> filesBeforeNoLog = filesBefore;
    for (const QString &k : filesBefore.keys())
        if (k.contains("/qlogs/"))
            filesBeforeNoLog.remove(k);
    QCOMPARE(filesAfter, filesBeforeNoLog);
}

// The cache refuses a row while the phone still sends: a message, a
// picture or a bookkeeping row, early, in the middle or last. The load
// ends with the cache's error and leaves the cache and its folder as they
// were; the next load, with the cache sound again, stores everything.
void TestAndroidLoad::cacheFailuresKeepTheCache_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("when"); // %1: the rows the table held before
    QTest::addColumn<int>("poisonAt"); // the message whose text is "poison", or -1

    const QString poisonText = QStringLiteral("NEW.text = 'poison'");
    QTest::newRow("the first message") << "message" << poisonText << 0;
    QTest::newRow("a message mid-listing") << "message" << poisonText << 150;
    QTest::newRow("the last message") << "message" << poisonText << 299;
    QTest::newRow("a picture") << "attachment" << "NEW.transfer_name = 'poison.jpg'" << 140;
    QTest::newRow("the listing's bookkeeping")
            << "valid_hash" << "(select count(*) from valid_hash) >= 150" << -1;
    QTest::newRow("the stored messages' bookkeeping")
            << "parent_hash" << "(select count(*) from parent_hash) >= %1 + 150" << -1;
    QTest::newRow("the last bookkeeping row")
            << "valid_hash" << "(select count(*) from valid_hash) >= 299" << -1;
}

void TestAndroidLoad::cacheFailuresKeepTheCache()
{
    QFETCH(QString, table);
    QFETCH(QString, when);
    QFETCH(int, poisonAt);

    CompanionScenario first;
    first.batches = {{sms(kMs, false, kAlice, "Alice", "one",
                          {attachment("image/png", "one.png", patternBytes(900, 6))})}};
    QVERIFY(load(first).ok);

    // Three batches, a picture every twenty messages.
    QList<PhoneMessage> all;
    for (int i = 0; i < 300; ++i) {
        const bool picture = i % 20 == 0 || i == poisonAt;
        const QString text = i == poisonAt ? QStringLiteral("poison") : QStringLiteral("m %1").arg(i);
        const QString name = i == poisonAt ? QStringLiteral("poison.jpg")
                                           : QStringLiteral("p%1.jpg").arg(i);
        all << (picture ? sms(kMs + 1000 + i * 1000, i % 2 == 0, i % 3 ? kBob : kCarol, "B", text,
                              {attachment("image/jpeg", name, patternBytes(300, i))})
                        : sms(kMs + 1000 + i * 1000, i % 2 == 0, i % 3 ? kBob : kCarol, "B", text));
    }
    CompanionScenario s;
    for (qsizetype at = 0; at < all.size(); at += 100)
        s.batches << all.mid(at, 100);

    {
        RawSqlite db(cacheDbPath(phone()));
        const qint64 held = db.scalar(QStringLiteral("select count(*) from %1").arg(table)).toLongLong();
        db.exec(QStringLiteral("CREATE TRIGGER poison BEFORE INSERT ON %1 WHEN %2 BEGIN "
                               "SELECT RAISE(ABORT, 'the disk refused the row'); END")
                        .arg(table, when.contains("%1") ? when.arg(held) : when));
    }
    const QString before = dumpCache();
    auto noLog = [](QMap<QString, QString> files) {
        for (const QString &k : files.keys())
            if (k.contains("/qlogs/"))
                files.remove(k);
        return files;
    };
    const QMap<QString, QString> filesBefore = noLog(filesBelow(m_env->home()));

    CompanionRecord record;
    const Outcome out = load(s, {}, &record);
    QVERIFY(!out.ok);
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.first().contains("the disk refused the row"), qPrintable(out.boxes.first()));
    QCOMPARE(dumpCache(), before);
    QCOMPARE(noLog(filesBelow(m_env->home())), filesBefore);

    RawSqlite(cacheDbPath(phone())).exec(QStringLiteral("DROP TRIGGER poison"));
    QVERIFY(load(s).ok);
    QCOMPARE(scalar("select count(*) from message where text = 'poison'").toInt(),
             poisonAt >= 0 ? 1 : 0);
    QCOMPARE(scalar("select count(*) from valid_hash").toInt(), 300);
    QCOMPARE(scalar("select count(*) from attachment").toInt(),
             15 + (poisonAt >= 0 && poisonAt % 20 != 0 ? 1 : 0));
}

void TestAndroidLoad::hostileAttachmentNamesStayInTheCache()
{
    const QStringList names {"../../../../outside.jpg",
                             "..",
                             "/etc/passwd",
                             "..\\..\\win.jpg",
                             "sms.db",
                             "same.jpg",
                             "SAME.jpg",
                             QString(),
                             "::",
                             QString(150, QChar(0x56fe)) + ".jpg",
                             QString(150, QChar(0x56fe)) + ".jpg"};
    QList<PhoneAttachment> parts;
    for (int i = 0; i < names.size(); ++i)
        parts << attachment("image/jpeg", names.at(i), patternBytes(200 + i, 10 + i));
    CompanionScenario s;
    s.batches = {{sms(kMs, false, kAlice, "Alice", "", parts)}};
    // The country library is copied into the data folder at its first use,
    // by an earlier test or, when this one runs alone, by this load.
    (void)CountryLibDb(QString()).country();
    const QMap<QString, QString> before = filesBelow(m_env->home());
    const Outcome out = load(s);
    QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));

    // Every part is stored, each under a name of its own, in the cache.
    QCOMPARE(rows("select transfer_name from attachment order by rowid"),
             (QList<QVariantList> {{"........outside.jpg"},
                                   {"Unknown2"},
                                   {"etcpasswd"},
                                   {"....win.jpg"},
                                   {"sms.db"},
                                   {"same.jpg"},
                                   {"SAME-2.jpg"},
                                   {"Unknown2-2"},
                                   {"Unknown2-3"},
                                   {QString(65, QChar(0x56fe)) + ".jpg"},
                                   {QString(65, QChar(0x56fe)) + "-2.jpg"}}));
    QCOMPARE(scalar("select count(*) from message").toInt(), names.size());
    const QString cache = androidCacheDir(phone()).absolutePath();
    const QMap<QString, QString> after = filesBelow(m_env->home());
    QStringList added;
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        if (!before.contains(it.key()) && !it.key().contains("/qlogs/"))
            added << it.key();
    const QString cacheRel = QDir(m_env->home()).relativeFilePath(cache);
    for (const QString &path : std::as_const(added))
        QVERIFY2(path.startsWith(cacheRel + '/'), qPrintable(path));
    // The data of each part is in the file its row names.
    const QDir relay(cache + "/file-relay");
    const QList<QVariantList> stored = rows("select filename, total_bytes from attachment");
    QCOMPARE(stored.size(), names.size());
    for (const QVariantList &r : stored) {
        const QString path = relay.absoluteFilePath("var/mobile/" + r.at(0).toString().mid(2));
        QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
        QCOMPARE(QFileInfo(path).size(), r.at(1).toLongLong());
    }
    // The database is still the database.
    QCOMPARE(scalar("select count(*) from chat").toInt(), 1);
}

void TestAndroidLoad::picturesOfOneMomentAreEachStored_data()
{
    QTest::addColumn<bool>("withIds"); // the app sends its ids of the messages
    QTest::newRow("phone ids") << true;
    QTest::newRow("no ids: each line a message") << false;
}

void TestAndroidLoad::picturesOfOneMomentAreEachStored()
{
    QFETCH(bool, withIds);
    // Two photos sent at once: one sender, one second, no text, and the
    // name the phone gives every MMS picture. A third one with a text.
    const QByteArray first = patternBytes(2000, 21);
    const QByteArray second = patternBytes(2100, 22);
    const QByteArray third = patternBytes(2200, 23);
    auto pic = [](qint64 ms, const QString &text, const QByteArray &data, const QString &id) {
        return withId(sms(ms, false, kAlice, "Alice", text,
                          {attachment("image/jpeg", "image000000.jpg", data)}),
                      id);
    };
    const PhoneMessage a = pic(kMs, "", first, withIds ? "mms:41" : QString());
    const PhoneMessage b = pic(kMs + 500, "", second, withIds ? "mms:42" : QString());
    const PhoneMessage c = pic(kMs + 700, "both", third, withIds ? "mms:43" : QString());

    CompanionScenario s;
    s.batches = {{a, b, c}};
    CompanionRecord record;
    QVERIFY(load(s, {}, &record).ok);
    // Every picture was asked for and is stored, each under a name of its
    // own within the moment.
    QCOMPARE(record.answers, (QStringList {"1", "1", "1"}));
    QCOMPARE(storedPictures(), sorted({md5(first), md5(second), md5(third)}));
    QCOMPARE(scalar("select count(*) from message where text=char(65532)").toInt(), 3);
    QCOMPARE(scalar("select count(*) from message where text='both'").toInt(), 1);

    // Loaded again: nothing asked for, nothing changed.
    const QString before = dumpCache();
    QVERIFY(load(s, {}, &record).ok);
    QCOMPARE(record.answers, (QStringList {"0", "0", "0"}));
    QCOMPARE(dumpCache(), before);

    // The second photo deleted on the phone: the first stays (without ids
    // the phone's lines are told apart by their order, so it is the last
    // one of the moment that goes).
    CompanionScenario fewer;
    fewer.batches = {{withIds ? b : a, c}};
    QVERIFY(load(fewer, {}, &record).ok);
    QCOMPARE(record.answers, (QStringList {"0", "0"}));
    QCOMPARE(storedPictures(), sorted({md5(withIds ? second : first), md5(third)}));

    if (!withIds)
        return;
    // A cache loaded before the phone's ids were kept holds the first photo
    // only (the second was taken for it). With the ids, the first photo
    // takes the old rows and the second one is asked for; two messages
    // under the hash of rows that cannot be told apart: which one the old
    // rows are is not known, so the phone is listed again and the photo
    // that took them is fetched once more.
    init();
    CompanionScenario old;
    old.batches = {{pic(kMs, "", first, QString())}};
    QVERIFY(load(old).ok);
    {
        RawSqlite db(cacheDbPath(phone()));
        db.exec("ALTER TABLE parent_hash DROP COLUMN phone_line;");
        db.exec("ALTER TABLE parent_hash DROP COLUMN phone_id;");
        db.exec("ALTER TABLE valid_hash DROP COLUMN phone_id;");
    }
    CompanionScenario both;
    both.batches = {{a, b}};
    QVERIFY(load(both, {}, &record).ok);
    QCOMPARE(record.answers, (QStringList {"0", "1", "1", "0"}));
    QCOMPARE(record.sessions.size(), 2);
    QCOMPARE(storedPictures(), sorted({md5(first), md5(second)}));
    QVERIFY(load(both, {}, &record).ok);
    QCOMPARE(record.answers, (QStringList {"0", "0"}));
    QCOMPARE(scalar("select count(*) from message").toInt(), 2);
}

namespace {

// A file where the cache's attachment folder must be: every attachment file
// is refused, as a full disk refuses them. Removed when it goes.
struct AttachmentsRefused
{
    QString path = QFileInfo(cacheDbPath(phone())).absolutePath() + "/Attachments";
    AttachmentsRefused()
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        if (f.open(QIODevice::WriteOnly))
            f.write("no room");
    }
    ~AttachmentsRefused() { QFile::remove(path); }
};

} // namespace

void TestAndroidLoad::picturesNotCopiedAreFetchedByTheNextLoad()
{
    // The load keeps the picture messages without their files and says so;
    // the next load with room asks for their parts again and fills in the
    // files, storing no message twice.
    const QByteArray p1 = patternBytes(2000, 1), p2 = patternBytes(2100, 2),
                     p3 = patternBytes(2200, 3);
    CompanionScenario s;
    s.batches
            = {{sms(kMs, false, kAlice, "Alice", "look", {attachment("image/jpeg", "a.jpg", p1)}),
                sms(kMs + 1000, true, kBob, "Bob", "",
                    {attachment("image/png", "b.png", p2), attachment("image/jpeg", "c.jpg", p3)}),
                sms(kMs + 2000, false, kCarol, "Carol", "plain")}};
    Outcome out;
    {
        AttachmentsRefused full;
        for (int i = 0; i < 3; ++i)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("stored without its file"));
        out = load(s);
    }
    QVERIFY(out.ok);
    QCOMPARE(out.boxes,
             QStringList {"3 attachment file(s) could not be copied; their messages "
                          "were kept without the file."});
    QCOMPARE(storedPictures(), QStringList(3, "missing"));
    const int messages = scalar("select count(*) from message").toInt();
    QCOMPARE(messages, 5); // "look", its picture, two pictures, "plain"

    CompanionRecord again;
    out = load(s, {}, &again);
    QVERIFY(out.ok);
    QCOMPARE(out.boxes, QStringList());
    QCOMPARE(again.answers, (QStringList {"1", "1"}));
    QCOMPARE(storedPictures(), sorted({md5(p1), md5(p2), md5(p3)}));
    QCOMPARE(scalar("select count(*) from message").toInt(), messages);
    QCOMPARE(scalar("select count(*) from attachment").toInt(), 3);
    QCOMPARE(scalar("select count(*) from parent_hash where files_missing is not null").toInt(), 0);

    // Whole now: known like any message.
    const QString whole = dumpCache();
    CompanionRecord third;
    QVERIFY(load(s, {}, &third).ok);
    QCOMPARE(third.answers, (QStringList {"0", "0"}));
    QCOMPARE(dumpCache(), whole);
}

void TestAndroidLoad::restoreNamesThePicturesTheCacheLacks()
{
    // The phone gets every message with its files; the cache cannot keep
    // the files. The result says so rather than a plain success.
    const QString folder = m_env->makeDir("lacking-files");
    SourceSet src;
    for (int i = 0; i < 6; ++i) {
        _MsgMessage *m = src.add(kAlice, kIosDate + i * 60, i % 2, QStringLiteral("m%1").arg(i));
        if (i % 2 == 0) {
            const QString path = folder + QStringLiteral("/f%1.bin").arg(i);
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(patternBytes(1000 + i, i));
            f.close();
            src.attach(m, "application/octet-stream", path);
        }
    }
    CompanionScenario s;
    s.defaultSmsApp = true;
    CompanionRecord record;
    QString result;
    Outcome out;
    {
        AttachmentsRefused full;
        for (int i = 0; i < 3; ++i)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("stored without its file"));
        out = restore(src.list, s, {}, &record, &result);
    }
    QVERIFY(out.ok);
    QCOMPARE(record.saved.size(), 6);
    QCOMPARE(result,
             QString("Successfully Transferred 6 Messages.<br/>3 attachment file(s) could "
                     "not be copied; their messages were kept without the file."));
    QCOMPARE(storedPictures(), QStringList(3, "missing"));
}

void TestAndroidLoad::repeatedLinesDoNotPrune()
{
    const PhoneMessage one = withId(sms(kMs, false, kAlice, "Alice", "one"), "1");
    const PhoneMessage two = withId(sms(kMs + 1000, false, kBob, "Bob", "two"), "2");
    const PhoneMessage three = withId(sms(kMs + 2000, false, kCarol, "Carol", "three"), "3");
    CompanionScenario all;
    all.batches = {{one, two, three}};
    QVERIFY(load(all).ok);
    const QString before = dumpCache();

    // The phone holds three messages and says so, but sends one line twice
    // and never the third message: three lines, two messages. The third
    // is not gone from the phone.
    CompanionScenario repeated;
    repeated.count = 3;
    repeated.batches = {{one, one}, {two}};
    QVERIFY(load(repeated).ok);
    QCOMPARE(dumpCache(), before);

    // All three, one of them twice, in a load that announces four: the
    // count does not match, nothing goes.
    CompanionScenario more;
    more.count = 4;
    more.batches = {{one, two, two, three}};
    QVERIFY(load(more).ok);
    QCOMPARE(dumpCache(), before);

    // Once the phone's messages add up, what it no longer lists goes.
    CompanionScenario gone;
    gone.count = 2;
    gone.batches = {{one, one, three}};
    QVERIFY(load(gone).ok);
    QCOMPARE(rows("select text from message order by date"),
             (QList<QVariantList> {{"one"}, {"three"}}));
}

void TestAndroidLoad::loadNamesWhatItLeftOut_data()
{
    // The phone listed "one", "two" and "three" in the load before; the
    // later listing is a list of batches of these names, with the phone's
    // ids or without, and count what it announces (-1: nothing).
    QTest::addColumn<QList<QStringList>>("later");
    QTest::addColumn<bool>("ids");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("boxParts"); // empty: no box
    QTest::addColumn<QStringList>("cached");
    // When not empty, the phone's count line as it comes, in place of the
    // one count gives.
    QTest::addColumn<QString>("countLine");

    using B = QList<QStringList>;
    const QStringList all {"one", "three", "two"};
    QTest::newRow("more announced than sent")
            << B {{"one", "two"}} << true << 5
            << QStringList {"announced 5 messages but sent 2",
                            "1 message(s) the phone did not list this time were kept"}
            << all << QString();
    QTest::newRow("as many announced, one of them sent twice")
            << B {{"one", "one"}, {"two"}} << true << 3
            << QStringList {"announced 3 messages but sent 2", "1 message(s)"} << all << QString();
    QTest::newRow("all sent, more announced")
            << B {{"one", "two", "three"}} << true << 4
            << QStringList {"announced 4 messages but sent 3"} << all << QString();
    QTest::newRow("a line twice without ids, no count")
            << B {{"one", "one", "two"}} << false << -1
            << QStringList {"1 message(s) the phone did not list this time were kept"} << all << QString();
    // Nothing left out: no box.
    QTest::newRow("fewer announced than sent, none gone")
            << B {{"one", "two", "three"}} << true << 2 << QStringList() << all << QString();
    // A count that is no number (or below zero) was damaged on its way:
    // the listing it heads proves nothing.
    const QStringList keptOne {"1 message(s) the phone did not list this time were kept"};
    QTest::newRow("count that is no number") << B {{"one", "three"}} << true << 2 << keptOne << all
                                             << "$count:2x";
    QTest::newRow("count below zero") << B {{"one", "three"}} << true << 2 << keptOne << all
                                      << "$count:-2";
    QTest::newRow("count of digits beyond any number")
            << B {{"one", "three"}} << true << 2 << keptOne << all << "$count:99999999999999999999";
    QTest::newRow("one deleted on the phone")
            << B {{"one", "three"}} << true << 2 << QStringList()
            << QStringList {"one", "three"} << QString();
    // A phone that says nothing at all, neither a count nor a message,
    // has not listed what it holds; one that announces 0 messages has.
    QTest::newRow("nothing sent, no count")
            << B {} << true << -1
            << QStringList {"3 message(s) the phone did not list this time were kept"} << all
            << QString();
    QTest::newRow("nothing sent, a count of 0")
            << B {} << true << 0 << QStringList() << QStringList() << QString();
    QTest::newRow("one deleted on the phone, count between blanks")
            << B {{"one", "three"}} << true << 2 << QStringList()
            << QStringList {"one", "three"} << "$count: 2 ";
}

void TestAndroidLoad::loadNamesWhatItLeftOut()
{
    QFETCH(QList<QStringList>, later);
    QFETCH(bool, ids);
    QFETCH(int, count);
    QFETCH(QStringList, boxParts);
    QFETCH(QStringList, cached);
    QFETCH(QString, countLine);

    const QStringList names {"one", "two", "three"};
    auto message = [&](const QString &name) {
        const int i = int(names.indexOf(name));
        PhoneMessage m = sms(kMs + i * 1000, false, kAlice, "Alice", name);
        return ids ? withId(m, QString::number(i + 1)) : m;
    };
    CompanionScenario first;
    first.batches = {{message("one"), message("two"), message("three")}};
    const Outcome firstOut = load(first);
    QVERIFY(firstOut.ok);
    QCOMPARE(firstOut.boxes, QStringList());

    CompanionScenario s;
    s.count = count;
    for (const QStringList &batch : later) {
        QList<PhoneMessage> b;
        for (const QString &name : batch)
            b << message(name);
        s.batches << b;
    }
    // $ready(0) $count(1)
    if (!countLine.isEmpty())
        s.faults = {{"backup2", 1, CompanionFault::RawLine, countLine}};
    const Outcome out = load(s);
    QVERIFY(out.ok);
    if (boxParts.isEmpty()) {
        QCOMPARE(out.boxes, QStringList());
    } else {
        QCOMPARE(out.boxes.size(), 1);
        for (const QString &part : boxParts)
            QVERIFY2(out.boxes.first().contains(part), qPrintable(out.boxes.first()));
    }
    QStringList texts;
    for (const QVariantList &r : rows("select text from message order by text"))
        texts << r.value(0).toString();
    QCOMPARE(texts, cached);
}

void TestAndroidLoad::loadRefusesLinesAfterTheGoodbye_data()
{
    // "two" is deleted on the phone; the phone's goodbye comes together
    // with a line after it.
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("boxPart");
    QTest::newRow("the phone's error")
            << "$error:" + QString::fromLatin1(b64("listing failed")) << "listing failed";
    QTest::newRow("a message line")
            << "$sms:" + rawSms(kMs + 1000, kAlice, "two", "0")
            << "after its goodbye";
    QTest::newRow("a batch") << "$batch:" << "[$batch:] after its goodbye";
}

void TestAndroidLoad::loadRefusesLinesAfterTheGoodbye()
{
    QFETCH(QString, after);
    QFETCH(QString, boxPart);
    QString before;
    CompanionScenario later = loadedThreeToKeepTwo(&before);
    QVERIFY(!before.isEmpty());
    // $ready(0) $count(1) $batch(2) $sms(3, 4) $end(5) $bye(6)
    later.faults = {{"backup2", 6, CompanionFault::RawLine, "$bye:\n" + after}};
    const Outcome out = load(later);
    // Nothing leaves on the word of a listing the phone went on after.
    QCOMPARE(dumpCache(), before);
    QVERIFY2(refusal(out, boxPart).isEmpty(), qPrintable(refusal(out, boxPart)));
}

void TestAndroidLoad::halfLinesNotAskedForAreRefusedAtOnce_data()
{
    // A phone that sends part of a line it was not asked for, then waits:
    // the line is refused with what came of it while the phone still
    // listens, not after the phone (here after its own 30 s) gives up.
    QTest::addColumn<QString>("session"); // "backup2": a load, "restore2": a transfer
    QTest::addColumn<int>("messages"); // of the transfer
    QTest::addColumn<int>("line"); // the phone's line sent with the half line
    QTest::addColumn<QString>("bytes"); // sent in its place, as they stand
    QTest::addColumn<QString>("boxPart");
    QTest::addColumn<int>("saved"); // messages the phone saved (a transfer)

    // A load: $ready(0) $count(1) $batch(2) $sms(3, 4) $end(5) $bye(6).
    QTest::newRow("load, after the goodbye") << "backup2" << 0 << 6 << "$bye:\n$sms:16000"
                                             << "[$sms:16000] after its goodbye" << 0;
    QTest::newRow("load, an error cut short after the goodbye")
            << "backup2" << 0 << 6 << "$bye:\n$error:bGlz"
            << "[$error:bGlz] after its goodbye" << 0;
    // A transfer: $ready(0) $defsmsapp(1), then the answers to its batches.
    QTest::newRow("transfer, after the first of two answers")
            << "restore2" << 150 << 2 << "$batch:\n$bat"
            << "[$bat] where it was asked nothing" << 100;
    QTest::newRow("transfer, after the last answer") << "restore2" << 50 << 2 << "$batch:\n$ba"
                                                     << "[$ba] where it was asked nothing" << 50;
    QTest::newRow("transfer, after the default app's answer")
            << "restore2" << 50 << 1 << "$defsmsapp:0\n$x"
            << "[$x] where it was asked nothing" << 0;
}

void TestAndroidLoad::halfLinesNotAskedForAreRefusedAtOnce()
{
    QFETCH(QString, session);
    QFETCH(int, messages);
    QFETCH(int, line);
    QFETCH(QString, bytes);
    QFETCH(QString, boxPart);
    QFETCH(int, saved);

    const QList<CompanionFault> faults {{session, line, CompanionFault::RawBytes, bytes}};
    CompanionRecord record;
    Outcome out;
    QString before;
    if (session == QLatin1String("backup2")) {
        CompanionScenario first;
        first.batches = {{sms(kMs, false, kAlice, "Alice", "one"),
                          sms(kMs + 1000, false, kAlice, "Alice", "two")}};
        QVERIFY(load(first).ok);
        before = dumpCache();
        first.faults = faults;
        out = load(first, {}, &record);
    } else {
        SourceSet src;
        for (int i = 0; i < messages; ++i)
            src.add(kAlice, kIosDate + i * 60, i % 2, QStringLiteral("m%1").arg(i));
        CompanionScenario s;
        s.defaultSmsApp = true;
        s.faults = faults;
        out = restore(src.list, s, {}, &record);
    }
    QVERIFY(!out.ok);
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.first().contains(boxPart), qPrintable(out.boxes.first()));
    // The phone heard the refusal: the job did not wait for the rest.
    QVERIFY2(record.errors.size() == 1 && record.errors.first().contains(boxPart),
             qPrintable(record.errors.join('\n') + " / " + record.endings.join(',')));
    if (session == QLatin1String("backup2")) {
        QCOMPARE(dumpCache(), before);
    } else {
        QCOMPARE(record.saved.size(), saved);
        QCOMPARE(scalar("select count(*) from message").toInt(), saved);
    }
}

void TestAndroidLoad::loadRefusesBatchLinesOutsideABatch_data()
{
    // "two" is listed outside the batch: the listing is not what it
    // seems, and "two" must not leave the cache as deleted on the phone.
    QTest::addColumn<QString>("outside");
    QTest::addColumn<int>("count"); // -2: the number offered, -1: none
    QTest::addColumn<QString>("boxPart");
    const QString two = "$sms:" + rawSms(kMs + 1000, kAlice, "two", "0");
    QTest::newRow("a message line, no count") << two << -1 << "outside a batch";
    QTest::newRow("a message line, counted") << two << 3 << "outside a batch";
    QTest::newRow("a batch's end") << "$end:" << -1 << "[$end:] outside a batch";
    QTest::newRow("an attachment line") << "$atta:image/png,a.png" << -1 << "outside a batch";
    QTest::newRow("a data line") << QString::fromLatin1(b64("data")) << -1 << "outside a batch";
}

void TestAndroidLoad::loadRefusesBatchLinesOutsideABatch()
{
    QFETCH(QString, outside);
    QFETCH(int, count);
    QFETCH(QString, boxPart);
    QString before;
    CompanionScenario later = loadedThreeToKeepTwo(&before);
    QVERIFY(!before.isEmpty());
    later.count = count;
    // $ready(0) [$count] $batch $sms $sms $end $bye: the line comes before
    // the goodbye.
    later.faults = {{"backup2", count == -1 ? 5 : 6, CompanionFault::RawLine, outside + "\n$bye:"}};
    CompanionRecord record;
    const QString shot = QStringLiteral("android-load-outside-a-batch-") + QTest::currentDataTag();
    const Outcome out = load(
            later,
            [&shot](ModalAnswerer &answerer, ProgressForm &) {
                answerer.act("QMessageBox", [shot](QWidget *box) {
                    saveShot(box, shot.simplified().replace(' ', '-'));
                    ModalAnswerer::clickButton(box, "btnOk");
                });
            },
            &record);
    QCOMPARE(dumpCache(), before);
    QVERIFY2(refusal(out, boxPart).isEmpty(), qPrintable(refusal(out, boxPart)));
    QCOMPARE(record.errors.size(), 1);
}

void TestAndroidLoad::loadWhileTheCacheIsHeld_data()
{
    // Another window or copy of the program has the cache: reading it, or
    // in a run of its own that writes (a second load, a transfer).
    QTest::addColumn<QString>("holds");
    QTest::addColumn<int>("sessions"); // the phone's sessions the load opened
    QTest::newRow("a reader") << "begin; select count(*) from message;" << 1;
    QTest::newRow("another run") << "begin immediate;" << 0;
}

void TestAndroidLoad::loadWhileTheCacheIsHeld()
{
    QFETCH(QString, holds);
    QFETCH(int, sessions);
    CompanionScenario first;
    first.batches = {{sms(kMs, false, kAlice, "Alice", "one"),
                      sms(kMs + 1000, false, kAlice, "Alice", "two")}};
    QVERIFY(load(first).ok);
    const QString before = dumpCache();

    // "two" is deleted on the phone, "three" is new: a load that went
    // through would change the cache.
    CompanionScenario later;
    later.batches = {{first.batches[0][0], sms(kMs + 2000, false, kAlice, "Alice", "three")}};
    Sqlite3DB::setCommitPatienceMs(1000);
    auto patience = qScopeGuard([] { Sqlite3DB::setCommitPatienceMs(60000); });
    CompanionRecord record;
    Outcome out;
    {
        RawSqlite other(cacheDbPath(phone()));
        sqlite3_busy_timeout(other.handle(), 0);
        other.exec(holds);
        out = load(later, {}, &record);
        other.exec("rollback;");
    }
    // Fails closed: nothing of the load stands, and it says so.
    QCOMPARE(dumpCache(), before);
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
    QCOMPARE(record.sessions.size(), sessions);
    // Once the other has let go, the load goes through.
    QVERIFY(load(later).ok);
    QCOMPARE(rows("select text from message order by text"),
             (QList<QVariantList> {{"one"}, {"three"}}));
}

void TestAndroidLoad::repeatedLinesWithoutIdsDoNotPrune_data()
{
    // A phone without ids for its messages: "again" is two messages the
    // phone lists with lines alike (the same text to the same number at
    // the same moment). Each listing is a list of batches of these names;
    // count is what the later load announces (-2: the lines it offers,
    // -1: nothing).
    QTest::addColumn<QList<QStringList>>("before");
    QTest::addColumn<QList<QStringList>>("later");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("cached");
    // Picture messages the cache holds after the later load.
    QTest::addColumn<int>("pictures");

    using B = QList<QStringList>;
    const QStringList all {"one", "three", "two"};
    // The phone holds three messages and says so, but sends one line twice
    // and never the third: three lines, two messages.
    QTest::newRow("a line twice in a batch, a message left out")
            << B {{"one", "two", "three"}} << B {{"one", "one", "two"}} << 3 << all << 0;
    QTest::newRow("a line again in a later batch")
            << B {{"one", "two", "three"}} << B {{"one"}, {"two", "one"}} << 3 << all << 0;
    QTest::newRow("a line twice, no count")
            << B {{"one", "two", "three"}} << B {{"one", "one", "two"}} << -1 << all << 0;
    // Lines alike that the previous load listed as often are the phone's
    // messages; one more of them is a repeat.
    QTest::newRow("lines alike once more than before")
            << B {{"again", "again", "one", "two"}} << B {{"again", "again", "again", "one"}} << 4
            << QStringList {"again", "one", "two"} << 0;
    QTest::newRow("lines alike as before, a message gone")
            << B {{"again", "again", "one", "two"}} << B {{"again", "again", "one"}} << 3
            << QStringList {"again", "one"} << 0;
    QTest::newRow("no repeat, a message gone") << B {{"one", "two", "three"}} << B {{"one", "two"}}
                                               << 2 << QStringList {"one", "two"} << 0;
    // A picture message's line again (same moment, parts and subject)
    // beyond what the previous load listed: its parts are not fetched a
    // second time. Lines alike of a message new to the cache are each
    // stored (photos sent at once), and as many as before stay.
    QTest::newRow("a picture line again")
            << B {{"one", "pic"}} << B {{"pic", "one", "pic"}} << 2 << QStringList {"one"} << 1;
    QTest::newRow("a picture line again in a later batch")
            << B {{"one", "pic"}} << B {{"pic"}, {"one"}, {"pic"}} << -1 << QStringList {"one"}
            << 1;
    QTest::newRow("a picture line once more than before")
            << B {{"pic", "one", "pic"}} << B {{"pic", "pic", "one", "pic"}} << -1
            << QStringList {"one"} << 2;
    QTest::newRow("picture lines alike as often as before")
            << B {{"pic", "pic", "one"}} << B {{"pic", "pic", "one"}} << 3 << QStringList {"one"}
            << 2;
}

void TestAndroidLoad::repeatedLinesWithoutIdsDoNotPrune()
{
    QFETCH(QList<QStringList>, before);
    QFETCH(QList<QStringList>, later);
    QFETCH(int, count);
    QFETCH(QStringList, cached);
    QFETCH(int, pictures);
    const QHash<QString, PhoneMessage> phoneHas {
            {"one", sms(kMs, false, kAlice, "Alice", "one")},
            {"two", sms(kMs + 1000, false, kBob, "Bob", "two")},
            {"three", sms(kMs + 2000, false, kCarol, "Carol", "three")},
            {"again", sms(kMs + 3000, true, kAlice, "Alice", "again")},
            {"pic",
             sms(kMs + 4000, false, kBob, "Bob", "",
                 {attachment("image/jpeg", "image000000.jpg", patternBytes(1500, 30))})},
    };
    auto listing = [&](const QList<QStringList> &batches) {
        CompanionScenario s;
        for (const QStringList &names : batches) {
            QList<PhoneMessage> batch;
            for (const QString &name : names)
                batch << phoneHas.value(name);
            s.batches << batch;
        }
        return s;
    };
    QVERIFY(load(listing(before)).ok);
    CompanionScenario next = listing(later);
    next.count = count;
    const Outcome out = load(next);
    QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));
    QStringList texts;
    for (const QVariantList &r : rows("select distinct text from message where text != "
                                      "char(65532) order by text"))
        texts << r.value(0).toString();
    QCOMPARE(texts, cached);
    QCOMPARE(scalar("select count(distinct message_id) from message_attachment_join").toInt(),
             pictures);
    QCOMPARE(storedPictures(), QStringList(pictures, md5(patternBytes(1500, 30))));
}

void TestAndroidLoad::bookkeepingIsWrittenWhileThePhoneWaits()
{
    // Several batches, a picture message in each (the phone waits for its
    // answers), lines with and without the phone's ids, two lines alike of
    // a hash new to the cache. The bookkeeping rows are written, a hundred
    // at most to a statement, while the phone waits for an answer rather
    // than all after its last line, and the folders of the copied pictures
    // are flushed batch by batch; what the cache records is the same.
    constexpr int kBatches = 4;
    constexpr int kPerBatch = 150;
    QList<PhoneMessage> all;
    for (int i = 0; i < kBatches * kPerBatch; ++i) {
        PhoneMessage m = i % kPerBatch == 7
                ? sms(kMs + i * 1000, false, kBob, "Bob", QStringLiteral("pic %1").arg(i),
                      {attachment("image/jpeg", "image000000.jpg", patternBytes(700, i))})
                : sms(kMs + i * 1000, i % 2 == 0, i % 3 ? kAlice : kBob, "Someone",
                      QStringLiteral("text %1").arg(i));
        if (i % 5 == 0)
            m.phoneId = QStringLiteral("id-%1").arg(i);
        all << m;
    }
    // The same line twice, as photos sent at once are listed.
    all[301] = all[300];
    all[301].phoneId.clear();
    all[300].phoneId.clear();
    auto phoneOf = [](const QList<PhoneMessage> &messages) {
        CompanionScenario s;
        for (qsizetype at = 0; at < messages.size(); at += kPerBatch)
            s.batches << messages.mid(at, kPerBatch);
        s.count = -2;
        return s;
    };
    struct Written
    {
        QMutex mutex;
        QWaitCondition changed;
        QList<std::pair<int, qsizetype>> statements;
    } written;
    AndroidLoadSMSThread::bookkeepingObserver = [&written](int received, qsizetype rows) {
        QMutexLocker lock(&written.mutex);
        written.statements.append({received, rows});
        written.changed.wakeAll();
    };
    // The folders of a batch's pictures reach the disk while the phone
    // still sends: flushed before it has the answer to its last picture.
    const int pictures = kBatches;
    QAtomicInt foldersEarly = 0;
    ExportMessagesDb::diskSyncObserver = [this, &foldersEarly, &written](const QString &path) {
        if (QFileInfo(path).isDir() && m_peer && m_peer->record().answers.size() < pictures) {
            QMutexLocker lock(&written.mutex);
            foldersEarly.ref();
            written.changed.wakeAll();
        }
    };
    // The phone takes its time once its first batch is answered, until the
    // job has used that time: whether the job is quick enough to find the
    // phone waiting then does not hang on the machine's load. (The bound
    // only ends the wait of a job that never does, failing the test below.)
    m_batchAnswered = [&written, &foldersEarly](int batch) {
        if (batch != 1)
            return;
        const QDeadlineTimer bound(30000);
        QMutexLocker lock(&written.mutex);
        while ((written.statements.isEmpty() || foldersEarly.loadRelaxed() == 0)
               && !bound.hasExpired())
            written.changed.wait(&written.mutex, bound);
    };
    auto forget = qScopeGuard([this] {
        AndroidLoadSMSThread::bookkeepingObserver = nullptr;
        ExportMessagesDb::diskSyncObserver = nullptr;
        m_batchAnswered = nullptr;
    });

    const int lines = int(all.size());
    QVERIFY(load(phoneOf(all)).ok);
    ExportMessagesDb::diskSyncObserver = nullptr;
    m_batchAnswered = nullptr;
    QVERIFY2(foldersEarly.loadRelaxed() > 0, "every folder waited for the phone's last batch");
    qsizetype rows = 0;
    bool early = false;
    for (const auto &[received, n] : std::as_const(written.statements)) {
        QVERIFY(n > 0 && n <= 100);
        rows += n;
        early = early || received < lines;
    }
    QVERIFY2(early, "every bookkeeping row waited for the phone's last line");
    // A row a line, a row a stored message: the picture messages' text and
    // picture.
    QCOMPARE(rows, qsizetype(lines + lines + pictures));
    QCOMPARE(scalar("select count(*) from valid_hash").toInt(), lines);
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), lines + pictures);
    QCOMPARE(scalar("select count(*) from message").toInt(), lines - 1 + pictures);
    QCOMPARE(scalar("select count(distinct parent || ',' || coalesce(phone_id, '')) from "
                    "parent_hash")
                     .toInt(),
             lines);

    // Unchanged: nothing new, nothing removed, no part asked for again.
    written.statements.clear();
    CompanionRecord record;
    QVERIFY(load(phoneOf(all), {}, &record).ok);
    QCOMPARE(record.answers, QStringList(pictures, QStringLiteral("0")));
    QCOMPARE(scalar("select count(*) from message").toInt(), lines - 1 + pictures);
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), lines + pictures);

    // Two messages gone from the phone, one with an id and one without.
    QList<PhoneMessage> fewer = all;
    QVERIFY(!fewer.at(10).phoneId.isEmpty());
    QVERIFY(fewer.at(11).phoneId.isEmpty());
    const QString goneWithId = fewer.at(10).text;
    const QString goneWithout = fewer.at(11).text;
    fewer.remove(10, 2);
    QVERIFY(load(phoneOf(fewer)).ok);
    QCOMPARE(scalar("select count(*) from message").toInt(), lines - 3 + pictures);
    QCOMPARE(scalar(QStringLiteral("select count(*) from message where text in ('%1', '%2')")
                            .arg(goneWithId, goneWithout))
                     .toInt(),
             0);
    QCOMPARE(scalar("select count(*) from valid_hash").toInt(), lines - 2);
}

namespace {

// Photos of one moment from one correspondent without text, as a phone
// lists the pictures sent at once: 0 to 2 each with its own picture under
// the name the phone gives every MMS picture, 3 with a part that stores
// nothing. sameMs: the dates agree to the millisecond, as phones that keep
// MMS dates in whole seconds list them; the lines then cannot be told
// apart at all.
PhoneMessage momentPhoto(int i, bool sameMs, bool withIds)
{
    const QList<PhoneAttachment> parts = i == 3
            ? QList<PhoneAttachment> {attachment("application/smil", "smil.xml", "<smil/>")}
            : QList<PhoneAttachment> {attachment("image/jpeg", "image000000.jpg",
                                                 patternBytes(1500 + 100 * i, 30 + i))};
    return withId(sms(kMs + (sameMs ? 0 : 100 * i), false, kAlice, "Alice", "", parts),
                  withIds ? QStringLiteral("mms:%1").arg(40 + i) : QString());
}

CompanionScenario momentPhotos(const QList<int> &which, bool sameMs, bool withIds)
{
    CompanionScenario s;
    s.chunkSize = 500;
    QList<PhoneMessage> batch;
    for (int i : which)
        batch << momentPhoto(i, sameMs, withIds);
    // Another correspondent's message between, as a listing by date mixes them.
    batch.insert(1, sms(kMs + 50, false, kBob, "Bob", "between"));
    s.batches = {batch};
    return s;
}

QStringList momentDigests(const QList<int> &which)
{
    QStringList out;
    for (int i : which)
        if (i != 3)
            out << md5(patternBytes(1500 + 100 * i, 30 + i));
    out.sort();
    return out;
}

} // namespace

void TestAndroidLoad::groupsOfOneMomentFollowThePhone_data()
{
    // The cache as a load made it: "new", or one from before the listing
    // marks were kept ("no marks"), or from before the phone's ids were
    // kept ("no ids").
    QTest::addColumn<QString>("cache");
    QTest::addColumn<bool>("withIds");
    QTest::addColumn<bool>("sameMs");
    QTest::addColumn<QList<int>>("before");
    QTest::addColumn<QList<int>>("after");
    QTest::addColumn<int>("announced"); // "$count:" of the later load; -2: the lines offered
    QTest::addColumn<QStringList>("answers"); // the later load's answers to the photos
    QTest::addColumn<QList<int>>("cached"); // the photos the cache then holds

    using L = QList<int>;
    using A = QStringList;
    // Told apart by their order alone: a message deleted before others
    // moves them up a place, so the group is fetched again.
    QTest::newRow("two, the first goes")
            << "new" << false << false << L {0, 1} << L {1} << -2 << A {"0", "1"} << L {1};
    QTest::newRow("two, the first goes, same ms")
            << "new" << false << true << L {0, 1} << L {1} << -2 << A {"0", "1"} << L {1};
    // The last one gone leaves the places of the others as they were.
    QTest::newRow("two, the second goes")
            << "new" << false << false << L {0, 1} << L {0} << -2 << A {"0"} << L {0};
    // ... unless the lines cannot be told apart: which one went is not known.
    QTest::newRow("two, the second goes, same ms")
            << "new" << false << true << L {0, 1} << L {0} << -2 << A {"0", "1"} << L {0};
    QTest::newRow("three, the middle goes") << "new" << false << false << L {0, 1, 2} << L {0, 2}
                                            << -2 << A {"0", "0", "1", "1"} << L {0, 2};
    QTest::newRow("three, the middle goes, same ms")
            << "new" << false << true << L {0, 1, 2} << L {0, 2} << -2 << A {"0", "0", "1", "1"}
            << L {0, 2};
    // A group the phone keeps as it was is not fetched again.
    QTest::newRow("two unchanged")
            << "new" << false << false << L {0, 1} << L {0, 1} << -2 << A {"0", "0"} << L {0, 1};
    QTest::newRow("three unchanged, same ms")
            << "new" << false << true << L {0, 1, 2} << L {0, 1, 2} << -2 << A {"0", "0", "0"}
            << L {0, 1, 2};
    QTest::newRow("unchanged with a message that stored nothing")
            << "new" << false << true << L {0, 3} << L {0, 3} << -2 << A {"0", "0"} << L {0};
    QTest::newRow("the stored-nothing one goes")
            << "new" << false << true << L {0, 3} << L {0} << -2 << A {"0", "1"} << L {0};
    // A listing that leaves messages out changes nothing: what it left out
    // is not gone from the phone.
    QTest::newRow("the first goes from a listing cut short")
            << "new" << false << false << L {0, 1} << L {1} << 3 << A {"0"} << L {0, 1};
    // With the phone's ids every message is told apart.
    QTest::newRow("ids: the first goes")
            << "new" << true << true << L {0, 1, 2} << L {1, 2} << -2 << A {"0", "0"} << L {1, 2};
    // Rows from before the cache kept the order cannot be told apart: the
    // group is fetched again once, then known.
    QTest::newRow("no ids kept: the first goes")
            << "no ids" << false << false << L {0, 1} << L {1} << -2 << A {"0", "1"} << L {1};
    QTest::newRow("no ids kept: the first goes, same ms")
            << "no ids" << false << true << L {0, 1} << L {1} << -2 << A {"0", "1"} << L {1};
    QTest::newRow("no ids kept: unchanged") << "no ids" << false << true << L {0, 1} << L {0, 1}
                                            << -2 << A {"0", "1", "1", "1"} << L {0, 1};
    QTest::newRow("no ids kept, the phone gives ids: the first goes")
            << "no ids" << true << false << L {0, 1} << L {1} << -2 << A {"0", "1"} << L {1};
    QTest::newRow("no ids kept, the phone gives ids: unchanged")
            << "no ids" << true << false << L {0, 1} << L {0, 1} << -2 << A {"0", "0", "1", "1"}
            << L {0, 1};
    QTest::newRow("no marks kept: the first goes")
            << "no marks" << false << true << L {0, 1} << L {1} << -2 << A {"0", "1"} << L {1};
    QTest::newRow("no marks kept: unchanged") << "no marks" << false << true << L {0, 1} << L {0, 1}
                                              << -2 << A {"0", "0", "1", "1"} << L {0, 1};
    // A single message under its hash needs no telling apart, marks or not.
    QTest::newRow("no marks kept: a single one")
            << "no marks" << false << true << L {0} << L {0} << -2 << A {"0"} << L {0};
}

void TestAndroidLoad::groupsOfOneMomentFollowThePhone()
{
    QFETCH(QString, cache);
    QFETCH(bool, withIds);
    QFETCH(bool, sameMs);
    QFETCH(QList<int>, before);
    QFETCH(QList<int>, after);
    QFETCH(int, announced);
    QFETCH(QStringList, answers);
    QFETCH(QList<int>, cached);

    QVERIFY(load(momentPhotos(before, sameMs, withIds)).ok);
    QCOMPARE(storedPictures(), momentDigests(before));
    if (cache != QLatin1String("new")) {
        RawSqlite db(cacheDbPath(phone()));
        db.exec("ALTER TABLE parent_hash DROP COLUMN phone_line;");
        if (cache == QLatin1String("no ids")) {
            db.exec("ALTER TABLE parent_hash DROP COLUMN phone_id;");
            db.exec("ALTER TABLE valid_hash DROP COLUMN phone_id;");
        }
    }

    CompanionScenario later = momentPhotos(after, sameMs, withIds);
    if (announced != -2)
        later.count = announced;
    CompanionRecord record;
    const Outcome out = load(later, {}, &record);
    QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));
    if (announced >= 0) {
        // A listing cut short says so.
        QCOMPARE(out.boxes.size(), 1);
        QVERIFY2(out.boxes.first().contains(QStringLiteral("announced %1 messages").arg(announced)),
                 qPrintable(out.boxes.first()));
    } else {
        QCOMPARE(out.boxes, QStringList());
    }
    QCOMPARE(record.answers, answers);
    // A second listing only when something was fetched again.
    const qsizetype fetchedAgain = answers.size() - after.size();
    QCOMPARE(record.sessions.size(), fetchedAgain > 0 ? 2 : 1);
    QCOMPARE(record.endings, QStringList(record.sessions.size(), "bye"));

    // Each message has its own picture, and only the phone's.
    QCOMPARE(storedPictures(), momentDigests(cached));
    QCOMPARE(scalar("select count(*) from message where handle_id=(select rowid from handle "
                    "where id='"
                    + kAlice + "')")
                     .toInt(),
             momentDigests(cached).size());
    QCOMPARE(scalar("select count(*) from message m where (select count(*) from "
                    "message_attachment_join j where j.message_id=m.rowid) <> 1 and m.text <> "
                    "'between'")
                     .toInt(),
             0);
    QCOMPARE(scalar("select count(*) from parent_hash p where child <> '' and not exists "
                    "(select 1 from message m where m.logic_hash=p.child)")
                     .toInt(),
             0);
    QCOMPARE(rows("select text from message where text='between'").size(), 1);

    // The same phone again: nothing fetched, one listing, nothing changed.
    const QString settled = dumpCache();
    QVERIFY(load(later, {}, &record).ok);
    QCOMPARE(record.answers, QStringList(after.size(), "0"));
    QCOMPARE(record.sessions.size(), 1);
    QCOMPARE(dumpCache(), settled);
}

void TestAndroidLoad::groupChangedBetweenListingsWaitsForTheNextLoad()
{
    // Alice's photos and Bob's photos, each two of one moment whose lines
    // cannot be told apart.
    auto bobPhoto = [](int i) {
        return sms(kMs + 2000, false, kBob, "Bob", "",
                   {attachment("image/jpeg", "image000000.jpg", patternBytes(900 + i, 60 + i))});
    };
    CompanionScenario all = momentPhotos({0, 1}, true, false);
    all.batches[0] << bobPhoto(0) << bobPhoto(1);
    QVERIFY(load(all).ok);

    // Alice's first photo is deleted: the phone is listed again; before that
    // second listing, Bob's first photo is deleted too.
    CompanionScenario aliceFewer = momentPhotos({1}, true, false);
    aliceFewer.batches[0] << bobPhoto(0) << bobPhoto(1);
    CompanionScenario bothFewer = momentPhotos({1}, true, false);
    bothFewer.batches[0] << bobPhoto(1);
    m_phoneAfterFirstSession = bothFewer;
    CompanionRecord record;
    const Outcome out = load(aliceFewer, {}, &record);
    m_phoneAfterFirstSession.reset();
    QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));
    QCOMPARE(record.sessions.size(), 2);
    QCOMPARE(record.answers, (QStringList {"0", "0", "0", "1", "0"}));
    // Alice's group is right; Bob's, unsure again in the last listing,
    // is left out rather than kept wrong.
    QCOMPARE(storedPictures(), momentDigests({1}));
    QCOMPARE(rows("select chat_identifier from chat order by 1"),
             (QList<QVariantList> {{kAlice}, {kBob}}));
    QCOMPARE(scalar("select count(*) from message m join handle h on h.rowid=m.handle_id where "
                    "h.id='"
                    + kBob + "'")
                     .toInt(),
             1); // "between"

    // The next load fetches it.
    QVERIFY(load(bothFewer, {}, &record).ok);
    QCOMPARE(record.answers, (QStringList {"0", "1"}));
    QCOMPARE(record.sessions.size(), 1);
    QCOMPARE(storedPictures(), sorted(momentDigests({1}) << md5(patternBytes(901, 61))));
}

void TestAndroidLoad::failedSecondListingKeepsTheCache_data()
{
    QTest::addColumn<int>("fault"); // a CompanionFault kind; -1: the user cancels
    QTest::newRow("the phone reports an error") << int(CompanionFault::Error);
    QTest::newRow("the connection closes") << int(CompanionFault::Close);
    QTest::newRow("the user cancels") << -1;
}

void TestAndroidLoad::failedSecondListingKeepsTheCache()
{
    QFETCH(int, fault);
    QVERIFY(load(momentPhotos({0, 1}, true, false)).ok);
    const QString before = dumpCache();
    const QString attachments = androidCacheDir(phone()).absoluteFilePath(
            "file-relay/var/mobile/Library/SMS/Attachments");
    const QMap<QString, QString> filesBefore = filesBelow(attachments);

    // The first photo deleted: the second listing fetches the group again
    // and breaks off inside the picture's data (the first listing sends
    // fewer lines than that).
    CompanionScenario fewer = momentPhotos({1}, true, false);
    fewer.chunkSize = 100;
    CompanionFault f;
    f.session = QStringLiteral("backup2");
    f.line = 12;
    f.kind = fault < 0 ? CompanionFault::Silence : CompanionFault::Kind(fault);
    f.text = QStringLiteral("phone busy");
    fewer.faults = {f};
    Prepare prepare;
    if (fault < 0)
        prepare = cancelWhen([this] {
            return m_peer && m_peer->record().sessions.size() == 2
                    && m_peer->record().answers.size() == 2;
        });
    CompanionRecord record;
    const Outcome out = load(fewer, prepare, &record);
    QVERIFY(!out.ok);
    QCOMPARE(record.sessions.size(), 2);
    QCOMPARE(record.answers, (QStringList {"0", "1"}));
    if (fault == int(CompanionFault::Error))
        QVERIFY2(out.boxes.join('\n').contains("phone busy"), qPrintable(out.boxes.join('\n')));
    else if (fault < 0)
        QCOMPARE(out.boxes, QStringList());
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
    // Nothing of the load stands: the group is as it was, with its files.
    QCOMPARE(dumpCache(), before);
    QCOMPARE(filesBelow(attachments), filesBefore);
    QCOMPARE(QDir(m_tmp).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             QStringList());
}

void TestAndroidLoad::secondListingThatProvesNothingKeepsTheCache_data()
{
    // The phone as the second listing finds it, after the first listing
    // left Alice's group of photos unsure: the group was taken out of the
    // cache to be fetched again, but this listing cannot say what the phone
    // holds, and does not offer the group.
    QTest::addColumn<int>("count"); // -1: no count line
    QTest::addColumn<QString>("countLine"); // when not empty, the count line as it comes
    QTest::addColumn<bool>("between"); // whether Bob's message is listed
    QTest::newRow("nothing listed, no count") << -1 << QString() << false;
    QTest::newRow("the group left out, a count that is no number") << 1 << "$count:x" << true;
    QTest::newRow("the group left out, more announced than sent") << 3 << QString() << true;
}

void TestAndroidLoad::secondListingThatProvesNothingKeepsTheCache()
{
    QFETCH(int, count);
    QFETCH(QString, countLine);
    QFETCH(bool, between);
    QVERIFY(load(momentPhotos({0, 1}, true, false)).ok);
    const QString before = dumpCache();
    const QString attachments = androidCacheDir(phone()).absoluteFilePath(
            "file-relay/var/mobile/Library/SMS/Attachments");
    const QMap<QString, QString> filesBefore = filesBelow(attachments);

    CompanionScenario second;
    second.count = count;
    if (between)
        second.batches = {{sms(kMs + 50, false, kBob, "Bob", "between")}};
    if (!countLine.isEmpty())
        second.faults = {{"backup2", 1, CompanionFault::RawLine, countLine}};
    m_phoneAfterFirstSession = second;
    CompanionRecord record;
    // The first photo deleted: the group is unsure.
    const Outcome out = load(momentPhotos({1}, true, false), {}, &record);
    m_phoneAfterFirstSession.reset();
    QCOMPARE(record.sessions.size(), 2);
    // The group stays as it was, with its files; the load is no success.
    QCOMPARE(dumpCache(), before);
    QCOMPARE(filesBelow(attachments), filesBefore);
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.first().contains("nothing in the cache was changed"),
             qPrintable(out.boxes.first()));
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
}

void TestAndroidLoad::restoreCancelAfterTheLastBatch_data()
{
    QTest::addColumn<QString>("point");
    QTest::newRow("just before the transfer counts as done") << "commit-asked";
    QTest::newRow("just after") << "commit-begun";
}

void TestAndroidLoad::restoreCancelAfterTheLastBatch()
{
    // Every batch is acknowledged: the messages are on the phone. A Cancel
    // from then on (even one that cuts the goodbye short) cannot take them
    // back; the transfer is reported as the success it is, and the cache
    // records them.
    QFETCH(QString, point);
    SourceSet src;
    for (int i = 0; i < 5; ++i)
        src.add(kAlice, kIosDate + i * 60, i % 2 == 0, QStringLiteral("m%1").arg(i));
    std::shared_ptr<CancelAtKillPoint> press;
    CompanionRecord record;
    const Outcome out = restore(
            src.list, CompanionScenario(),
            [&](ModalAnswerer &, ProgressForm &form) {
                press = std::make_shared<CancelAtKillPoint>(form, point.toLatin1().constData());
            },
            &record);
    QVERIFY(press && press->pressed());
    press.reset();
    QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));
    QVERIFY(!out.boxes.isEmpty()); // the tip about the default app, then the result
    QVERIFY2(out.boxes.last().startsWith("Successfully Transferred 5 Messages."),
             qPrintable(out.boxes.last()));
    QCOMPARE(record.restored.size(), 5);
    QCOMPARE(scalar("select count(*) from message").toInt(), 5);
}

void TestAndroidLoad::restoreSendsAndRecords()
{
    SourceSet src;
    const QString folder = m_env->makeDir("restore-files");
    const QString wide = folder + "/wide.jpg";
    const QString square = folder + "/square.png";
    const QString small = folder + "/small.jpg";
    const QString card = folder + "/card.vcf";
    const QString broken = folder + "/broken.jpg";
    auto write = [](const QString &path, const QByteArray &bytes) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    write(wide, pictureBytes(4000, 3000, "JPEG"));
    write(square, pictureBytes(3000, 3000, "PNG"));
    write(small, pictureBytes(800, 600, "JPEG"));
    const QByteArray cardBytes = patternBytes(1 << 20, 7);
    write(card, cardBytes);
    write(broken, "not a picture");

    for (int i = 0; i < 250; ++i)
        src.add(i % 2 ? kAlice : kBob, kIosDate + i * 60, i % 3 == 0,
                QStringLiteral("message %1").arg(i));
    _MsgMessage *pics = src.add(kCarol, kIosDate + 99999, true, "pictures ");
    src.attach(pics, "image/jpeg", wide);
    src.attach(pics, "image/png", square);
    src.attach(pics, "image/jpeg", small);
    src.attach(pics, "text/x-vcard", card);
    src.attach(pics, "image/jpeg", broken);
    src.attach(pics, "image/jpeg", folder + "/missing.jpg");
    // Not sendable: a group event, and messages without a sender.
    src.add(kAlice, kIosDate, false, "joined")->item_type = 1;
    src.add(kAlice, kIosDate, false, "no sender")->handle = nullptr;
    // Nor one without a conversation: the cache could not record it, and it
    // would go out again at every transfer.
    src.add(kAlice, kIosDate, false, "no conversation")->chat = nullptr;
    // Given twice in the list: sent once.
    src.list << src.list.at(5);

    CompanionScenario s;
    s.defaultSmsApp = true;
    CompanionRecord record;
    QString result;
    const Outcome out = restore(src.list, s, {}, &record, &result);
    QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));
    // The missing file is named; the damaged picture goes as it stands.
    QCOMPARE(result,
             QStringLiteral("Successfully Transferred 252 Messages.3 group messages or "
                            "system messages can't be transferred.<br/>1 attachment file(s) "
                            "could not be read; their messages were transferred without the "
                            "file."));
    // The copy given twice stands beside its original in the first batch.
    QCOMPARE(record.restoreBatches, (QList<int> {99, 100, 52}));
    QCOMPARE(record.restored.size(), 251);
    QCOMPARE(record.endings, QStringList {"bye"});
    QVERIFY(record.sessions.value(0).startsWith("restore2://127.0.0.1:"));

    // In date order, with the fields the phone expects.
    const RestoredMessage &m0 = record.restored.at(0);
    QCOMPARE(m0.dateMs, (qint64(kIosDate) + 978307200) * 1000);
    QVERIFY(m0.sent);
    QCOMPARE(m0.address, kBob);
    QCOMPARE(m0.text, QStringLiteral("message 0"));
    QCOMPARE(m0.argument.split(',').size(), 6);
    QCOMPARE(record.restored.at(1).text, QStringLiteral("message 1"));
    QVERIFY(!record.restored.at(1).sent);

    const RestoredMessage &p = record.restored.last();
    QCOMPARE(p.text, QStringLiteral("pictures "));
    QCOMPARE(p.attachmentCount, 6);
    QCOMPARE(p.attachments.size(), 6);
    auto picture = [](const QByteArray &data) { return QImage::fromData(data); };
    QCOMPARE(p.attachments.at(0).name, QStringLiteral("wide.jpg"));
    QCOMPARE(picture(p.attachments.at(0).data).size(), QSize(1080, 810));
    QVERIFY(p.attachments.at(0).data.startsWith("\xff\xd8"));
    QCOMPARE(picture(p.attachments.at(1).data).size(), QSize(1080, 1080));
    QVERIFY(p.attachments.at(1).data.startsWith("\x89PNG"));
    QCOMPARE(picture(p.attachments.at(2).data).size(), QSize(800, 600));
    QCOMPARE(p.attachments.at(3).mime, QStringLiteral("text/x-vcard"));
    QCOMPARE(p.attachments.at(3).data, cardBytes);
    QCOMPARE(p.attachments.at(4).data, QByteArray("not a picture"));
    QCOMPARE(p.attachments.at(5).data, QByteArray());

    // Every message sent is recorded in the cache, attachments included.
    QCOMPARE(scalar("select count(*) from message").toInt(), 251);
    QCOMPARE(scalar("select count(*) from attachment").toInt(), 6);
    QCOMPARE(scalar("select count(*) from chat").toInt(), 3);
    QCOMPARE(scalar("select count(*) from message where logic_hash is null or logic_hash=''")
                     .toInt(),
             0);

    // The same list again sends nothing and still counts every message.
    const Outcome again = restore(src.list, s, {}, &record, &result);
    QVERIFY(again.ok);
    QCOMPARE(record.restored.size(), 0);
    QCOMPARE(record.restoreBatches, (QList<int> {0, 0, 0}));
    QVERIFY(result.startsWith("Successfully Transferred 252 Messages."));
    QCOMPARE(scalar("select count(*) from message").toInt(), 251);
}

void TestAndroidLoad::restoreSkipsWhatTheCacheHolds()
{
    // The phone's own messages are in the cache from a load.
    CompanionScenario phoneHas;
    phoneHas.batches = {{sms(qint64(kIosDate + 978307200) * 1000, false, kAlice, "Alice",
                             "already on the phone")}};
    QVERIFY(load(phoneHas).ok);

    SourceSet src;
    src.add(kAlice, kIosDate, false, "already on the phone");
    src.add(kAlice, kIosDate + 5, true, "new");
    // Same guid as a message the cache holds, whatever its text: the cache
    // would not take it, so the phone does not get it again.
    _MsgMessage *sameGuid = src.add(kAlice, kIosDate + 9, true, "other words");
    sameGuid->guid = rows("select guid from message").value(0).value(0).toString();
    CompanionRecord record;
    QString result;
    CompanionScenario s;
    s.defaultSmsApp = true;
    QVERIFY(restore(src.list, s, {}, &record, &result).ok);
    QCOMPARE(record.restored.size(), 1);
    QCOMPARE(record.restored.at(0).text, QStringLiteral("new"));
    QCOMPARE(result, QStringLiteral("Successfully Transferred 3 Messages."));

    // An empty list still opens and closes a session.
    QVERIFY(restore({}, s, {}, &record, &result).ok);
    QCOMPARE(record.restoreBatches, QList<int>());
    QCOMPARE(record.endings, QStringList {"bye"});
    QCOMPARE(result, QStringLiteral("Successfully Transferred 0 Messages."));
}

void TestAndroidLoad::restoreAsksForTheDefaultApp()
{
    SourceSet src;
    src.add(kAlice, kIosDate, true, "hello");
    CompanionScenario s;
    s.defaultSmsApp = false;
    CompanionRecord record;
    QString result;
    QStringList boxes;
    const Outcome out = restore(src.list, s, {}, &record, &result);
    QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));
    QCOMPARE(out.boxes.size(), 2);
    QVERIFY(out.boxes.at(0).contains("temporarily set our Quillmarsh app as your default SMS app"));
    QVERIFY(out.boxes.at(1).startsWith(
            "Successfully Transferred 1 Messages.<br/>Now please click"));
    QVERIFY(record.defaultAppConfirmed);
    QCOMPARE(record.restored.size(), 1);

    // Cancelled while the tip is shown: nothing is sent, nothing recorded.
    init();
    const Outcome cancelled = restore(
            src.list, s,
            [](ModalAnswerer &answerer, ProgressForm &) {
                answerer.act("QMessageBox", [](QWidget *box) {
                    for (QWidget *w : QApplication::topLevelWidgets())
                        if (qobject_cast<ProgressForm *>(w))
                            QVERIFY(ModalAnswerer::clickButton(w, "btnCancel"));
                    ModalAnswerer::clickButton(box, "btnOk");
                });
            },
            &record);
    QVERIFY(!cancelled.ok);
    QVERIFY(!record.defaultAppConfirmed);
    QCOMPARE(record.restored.size(), 0);
    QCOMPARE(scalar("select count(*) from message").toInt(), 0);
}

void TestAndroidLoad::restoreReadsTheDefaultAppAnswer_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("switches"); // 1: asks to switch, 0: goes on, -1: refused

    QTest::newRow("0") << "$defsmsapp:0" << 0;
    QTest::newRow("00 with spaces") << "$defsmsapp: 00 " << 0;
    QTest::newRow("1") << "$defsmsapp:1" << 1;
    QTest::newRow("2") << "$defsmsapp:2" << 1;
    QTest::newRow("-1") << "$defsmsapp:-1" << 1;
    QTest::newRow("a number longer than an int") << "$defsmsapp:123456789012345678901" << 1;
    QTest::newRow("empty") << "$defsmsapp:" << -1;
    QTest::newRow("spaces") << "$defsmsapp:   " << -1;
    QTest::newRow("a word") << "$defsmsapp:yes" << -1;
    QTest::newRow("a number with a tail") << "$defsmsapp:0x1" << -1;
    QTest::newRow("a sign alone") << "$defsmsapp:-" << -1;
    QTest::newRow("a fraction") << "$defsmsapp:0.5" << -1;
    QTest::newRow("digits of another script") << "$defsmsapp:\u0661" << -1;
    QTest::newRow("a long run of garbage") << "$defsmsapp:" + QString(5000, 'z') << -1;
}

// The phone's answer on the default messaging app decides whether rows may
// go out: one that is not a number is refused before anything is sent or
// recorded, not read as "already the default app".
void TestAndroidLoad::restoreReadsTheDefaultAppAnswer()
{
    QFETCH(QString, line);
    QFETCH(int, switches);

    SourceSet src;
    src.add(kAlice, kIosDate, true, "hello");
    src.add(kBob, kIosDate + 60, false, "there");
    CompanionScenario s;
    // The phone waits for the switch only where it asked for one.
    s.defaultSmsApp = switches != 1;
    // $ready(0) $defsmsapp(1)
    s.faults = {{"restore2", 1, CompanionFault::RawLine, line}};
    CompanionRecord record;
    const Outcome out = restore(src.list, s, {}, &record);
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
    if (switches >= 0) {
        QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));
        QCOMPARE(out.boxes.size(), switches ? 2 : 1);
        QCOMPARE(out.boxes.first().contains("default SMS app"), switches == 1);
        QCOMPARE(record.defaultAppConfirmed, switches == 1);
        QCOMPARE(record.restored.size(), 2);
        QCOMPARE(scalar("select count(*) from message").toInt(), 2);
        return;
    }
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.first().contains("[$defsmsapp:") && out.boxes.first().size() < 1000,
             qPrintable(out.boxes.first()));
    QVERIFY(!record.defaultAppConfirmed);
    QCOMPARE(record.restored.size(), 0);
    QCOMPARE(record.restoreBatches.size(), 0);
    QCOMPARE(scalar("select count(*) from message").toInt(), 0);
}

void TestAndroidLoad::restoreKeepsWhatWasSentOnFailure_data()
{
    QTest::addColumn<int>("faultKind"); // -1: a cancel while the phone stalls
    QTest::addColumn<QString>("faultText");
    QTest::addColumn<QString>("boxPart"); // empty: no box

    // The phone's lines: $ready(0) $defsmsapp(1) $batch(2) $batch(3): the
    // second batch is sent but never acknowledged.
    QTest::newRow("phone reports an error") << int(CompanionFault::Error) << "disk full"
                                            << "disk full";
    QTest::newRow("phone closes") << int(CompanionFault::Close) << QString() << "closed";
    QTest::newRow("phone answers something else") << int(CompanionFault::RawLine) << "$what:"
                                                  << "invalid feedback [$what:]";
    QTest::newRow("user cancels") << -1 << QString() << QString();
}

void TestAndroidLoad::restoreKeepsWhatWasSentOnFailure()
{
    QFETCH(int, faultKind);
    QFETCH(QString, faultText);
    QFETCH(QString, boxPart);

    SourceSet src;
    for (int i = 0; i < 250; ++i)
        src.add(kAlice, kIosDate + i * 60, i % 2, QStringLiteral("m%1").arg(i));
    CompanionScenario s;
    s.defaultSmsApp = true;
    s.faults = {{"restore2", 3,
                 faultKind < 0 ? CompanionFault::Silence : CompanionFault::Kind(faultKind),
                 faultText}};
    CompanionRecord record;
    const Outcome out = restore(src.list, s,
                                faultKind < 0 ? cancelWhen([this] {
                                    // The second batch has reached the phone.
                                    return m_peer && m_peer->record().restoreBatches.size() == 2;
                                })
                                              : Prepare(),
                                &record);
    QVERIFY(!out.ok);
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
    if (boxPart.isEmpty()) {
        QCOMPARE(out.boxes, QStringList());
    } else {
        QCOMPARE(out.boxes.size(), 1);
        QVERIFY2(out.boxes.first().contains(boxPart), qPrintable(out.boxes.first()));
    }
    // Two batches left for the phone; only the first was confirmed, and
    // only that one is recorded: the app may have died before it saved the
    // second.
    QCOMPARE(record.restored.size(), 200);
    QCOMPARE(scalar("select count(*) from message").toInt(), 100);

    // The next transfer sends the unconfirmed batch again, and the rest.
    s.faults.clear();
    QString result;
    QVERIFY(restore(src.list, s, {}, &record, &result).ok);
    QCOMPARE(record.restored.size(), 150);
    QCOMPARE(record.restored.first().text, QStringLiteral("m100"));
    QCOMPARE(scalar("select count(*) from message").toInt(), 250);
}

void TestAndroidLoad::restoreRefusesAnswersNotAskedFor_data()
{
    QTest::addColumn<int>("messages");
    QTest::addColumn<QList<CompanionFault>>("faults");
    QTest::addColumn<QString>("boxPart");
    QTest::addColumn<int>("saved"); // messages the phone saved
    QTest::addColumn<int>("withFiles"); // messages with two files each, first in the list

    // The phone's lines: $ready(0) $defsmsapp(1), then its answers. A batch
    // answered twice: the second answer must not be taken for the answer
    // to the next batch, which the phone then fails to save.
    const CompanionFault twice {"restore2", 2, CompanionFault::RawLine, "$batch:\n$batch:"};
    const CompanionFault fails {"restore2", 3, CompanionFault::Error, "disk full"};
    QTest::newRow("the first of two batches answered twice, the second failing")
            << 150 << QList<CompanionFault> {twice, fails} << "[$batch:] where it was asked nothing" << 100 << 0;
    QTest::newRow("the first of three batches answered twice, the second failing")
            << 250 << QList<CompanionFault> {twice, fails} << "[$batch:] where it was asked nothing" << 100 << 0;
    // The phone's error, sent before it was asked anything, is its own.
    QTest::newRow("an error sent with the first answer")
            << 150
            << QList<CompanionFault> {{"restore2", 2, CompanionFault::RawLine,
                                       "$batch:\n$error:" + QString::fromLatin1(b64("no room"))}}
            << "no room" << 100 << 0;
    // An attachment's end answered twice: the second answer would be taken
    // for the next file's, and the batch ended with an answer waiting.
    // The batch is not ended: the phone saves none of it.
    QTest::newRow("an attachment answered twice")
            << 150
            << QList<CompanionFault> {{"restore2", 2, CompanionFault::RawLine, ".\n."}}
            << "[.] where it was asked nothing" << 0 << 1;
    // A batch's answer while a file is exchanged: refused before the next
    // file's first line leaves, not taken for that file's end.
    QTest::newRow("a batch's answer after an attachment's")
            << 150
            << QList<CompanionFault> {{"restore2", 2, CompanionFault::RawLine, ".\n$batch:"}}
            << "[$batch:] where it was asked nothing" << 0 << 1;
    // The last batch: what comes with its answer is refused at the goodbye,
    // and the transfer is no success. The phone saved the batch it
    // answered.
    QTest::newRow("the last batch answered twice")
            << 50 << QList<CompanionFault> {{"restore2", 2, CompanionFault::RawLine, "$batch:\n$batch:"}}
            << "[$batch:] where it was asked nothing" << 50 << 0;
    QTest::newRow("an error sent with the last answer")
            << 50
            << QList<CompanionFault> {{"restore2", 2, CompanionFault::RawLine,
                                       "$batch:\n$error:" + QString::fromLatin1(b64("no room"))}}
            << "no room" << 50 << 0;
    // Nothing to send: the goodbye is the only line that leaves.
    QTest::newRow("an empty list, a line after the default app's answer")
            << 0
            << QList<CompanionFault> {{"restore2", 1, CompanionFault::RawLine,
                                       "$defsmsapp:0\n$batch:"}}
            << "[$batch:] where it was asked nothing" << 0 << 0;
}

void TestAndroidLoad::restoreRefusesAnswersNotAskedFor()
{
    QFETCH(int, messages);
    QFETCH(QList<CompanionFault>, faults);
    QFETCH(QString, boxPart);
    QFETCH(int, saved);
    QFETCH(int, withFiles);

    const QString folder = m_env->makeDir(QStringLiteral("unasked"));
    SourceSet src;
    for (int i = 0; i < messages; ++i) {
        _MsgMessage *m = src.add(kAlice, kIosDate + i * 60, i % 2, QStringLiteral("m%1").arg(i));
        for (int k = 0; i < withFiles && k < 2; ++k) {
            const QString path = folder + QStringLiteral("/f%1-%2.bin").arg(i).arg(k);
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(patternBytes(1000 + k, k));
            f.close();
            src.attach(m, "application/octet-stream", path);
        }
    }
    CompanionScenario s;
    s.defaultSmsApp = true;
    s.faults = faults;
    CompanionRecord record;
    const Outcome out = restore(src.list, s, {}, &record);
    QVERIFY(!out.ok);
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.first().contains(boxPart), qPrintable(out.boxes.first()));
    // Only the batch the phone answered once is recorded: the cache holds
    // what the phone saved, and the next transfer sends the rest.
    QCOMPARE(record.saved.size(), saved);
    QCOMPARE(scalar("select count(*) from message").toInt(), saved);

    s.faults.clear();
    QVERIFY(restore(src.list, s, {}, &record).ok);
    QCOMPARE(record.restored.size(), messages - saved);
    QCOMPARE(scalar("select count(*) from message").toInt(), messages);
}

void TestAndroidLoad::restoreKeepsNoBatchInDoubt_data()
{
    QTest::addColumn<int>("messages");
    QTest::addColumn<QList<CompanionFault>>("faults");
    QTest::addColumn<QString>("afterBye"); // the phone's line after the goodbye
    QTest::addColumn<QString>("boxPart"); // empty: a success
    QTest::addColumn<int>("saved"); // messages the phone saved

    // The phone's lines: $ready(0) $defsmsapp(1), then its answers. The
    // answer carries no word of its batch: a late second answer to the
    // first batch is read as the answer to the second, which the phone
    // then fails to save. A line after an answer other than another answer
    // leaves that batch in doubt: it is not recorded, and the next transfer
    // sends it again.
    const QString diskFull = "$error:" + QString::fromLatin1(b64("disk full"));
    const CompanionFault lateThenFailed {"restore2", 3, CompanionFault::Unsaved,
                                         "$batch:\n" + diskFull};
    QTest::newRow("the second of two batches")
            << 150 << QList<CompanionFault> {lateThenFailed} << QString() << "disk full" << 100;
    QTest::newRow("the second of three batches")
            << 250 << QList<CompanionFault> {lateThenFailed} << QString() << "disk full" << 100;
    // The phone's own answer to the last batch comes after the goodbye.
    QTest::newRow("the last batch, its failure after the goodbye")
            << 150 << QList<CompanionFault> {{"restore2", 3, CompanionFault::Unsaved, "$batch:"}}
            << diskFull << "disk full" << 100;
    QTest::newRow("the last batch, something else after the goodbye")
            << 150 << QList<CompanionFault> {{"restore2", 3, CompanionFault::Unsaved, "$batch:"}}
            << "$what:"
            << "[$what:] where it was asked nothing" << 100;
    // An answer too many: the batch was answered either way, and stays;
    // the transfer is still no success.
    QTest::newRow("every batch answered, one answer more after the goodbye")
            << 150 << QList<CompanionFault> {} << "$batch:"
            << "[$batch:] where it was asked nothing" << 150;
    // The phone's own goodbye after the transfer's is no answer: nothing is
    // in doubt.
    QTest::newRow("the phone says goodbye too")
            << 150 << QList<CompanionFault> {} << "$bye:" << QString() << 150;
    QTest::newRow("the second batch answered twice")
            << 150
            << QList<CompanionFault> {{"restore2", 3, CompanionFault::RawLine, "$batch:\n$batch:"}}
            << QString() << "[$batch:] where it was asked nothing" << 150;
}

void TestAndroidLoad::restoreKeepsNoBatchInDoubt()
{
    QFETCH(int, messages);
    QFETCH(QList<CompanionFault>, faults);
    QFETCH(QString, afterBye);
    QFETCH(QString, boxPart);
    QFETCH(int, saved);

    SourceSet src;
    for (int i = 0; i < messages; ++i)
        src.add(kAlice, kIosDate + i * 60, i % 2, QStringLiteral("m%1").arg(i));
    CompanionScenario s;
    s.defaultSmsApp = true;
    s.faults = faults;
    s.afterBye = afterBye;
    CompanionRecord record;
    const QString shot = QStringLiteral("android-transfer-in-doubt-") + QTest::currentDataTag();
    const Outcome out = restore(
            src.list, s,
            [&shot](ModalAnswerer &answerer, ProgressForm &) {
                answerer.act("QMessageBox", [shot](QWidget *box) {
                    saveShot(box, shot.simplified().replace(' ', '-'));
                    ModalAnswerer::clickButton(box, "btnOk");
                });
            },
            &record);
    QCOMPARE(out.ok, boxPart.isEmpty());
    QVERIFY2(out.stuck.isEmpty(), qPrintable(out.stuck.join('\n')));
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(boxPart.isEmpty() ? out.boxes.first().startsWith("Successfully Transferred")
                               : out.boxes.first().contains(boxPart),
             qPrintable(out.boxes.first()));
    // The cache holds what the phone saved, no more.
    QCOMPARE(record.saved.size(), saved);
    QCOMPARE(scalar("select count(*) from message").toInt(), saved);

    // The next transfer sends what the phone did not save.
    s.faults.clear();
    s.afterBye.clear();
    QVERIFY(restore(src.list, s, {}, &record).ok);
    QCOMPARE(record.restored.size(), messages - saved);
    QCOMPARE(scalar("select count(*) from message").toInt(), messages);
}

void TestAndroidLoad::restoreRecordsUpToAFailedWrite()
{
    // Alice in the first batch, Bob from the second on; the cache refuses
    // to join "m150" to its conversation, after Bob's conversation,
    // correspondent and m100..m149 were recorded in the same batch. Each
    // message is recorded before it is sent: "m150" never leaves, and the
    // batch is never ended, so the phone does not keep it.
    SourceSet src;
    for (int i = 0; i < 250; ++i)
        src.add(i < 100 ? kAlice : kBob, kIosDate + i * 60, i % 2, QStringLiteral("m%1").arg(i));
    CompanionScenario s;
    s.defaultSmsApp = true;
    QVERIFY(restore({}, s).ok); // makes the cache
    {
        RawSqlite db(cacheDbPath(phone()));
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON chat_message_join WHEN (SELECT text FROM "
                "message WHERE ROWID = new.message_id) = 'm150' BEGIN SELECT RAISE(ABORT, "
                "'refused by the cache'); END;");
    }
    CompanionRecord record;
    Outcome out = restore(src.list, s, {}, &record);
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.first().contains("refused by the cache"), qPrintable(out.boxes.first()));
    // The unended batch leaves no row; the one before it is recorded whole.
    QCOMPARE(record.restoreBatches, QList<int> {100});
    QCOMPARE(scalar("select count(*) from message").toInt(), 100);
    QCOMPARE(scalar("select count(*) from message where text = 'm150'").toInt(), 0);
    QCOMPARE(scalar("select count(*) from message where ROWID not in "
                    "(select message_id from chat_message_join)")
                     .toInt(),
             0);
    QCOMPARE(scalar("select count(*) from message where handle_id not in "
                    "(select ROWID from handle)")
                     .toInt(),
             0);
    QCOMPARE(scalar("select count(*) from chat_message_join where chat_id not in "
                    "(select ROWID from chat)")
                     .toInt(),
             0);
    QCOMPARE(rows("select chat_identifier, count(*) from chat join chat_message_join on "
                  "chat_id = chat.ROWID group by chat.ROWID order by 1"),
             (QList<QVariantList> {{kAlice, 100}}));
    QCOMPARE(scalar("select count(*) from chat_handle_join").toInt(), 1);

    // Once the cache takes it, the next transfer sends the batch again.
    {
        RawSqlite db(cacheDbPath(phone()));
        db.exec("DROP TRIGGER refuse;");
    }
    QVERIFY(restore(src.list, s, {}, &record).ok);
    QCOMPARE(record.restored.size(), 150);
    QCOMPARE(record.restored.first().text, QStringLiteral("m100"));
    QCOMPARE(scalar("select count(distinct guid) from message").toInt(), 250);
    QCOMPARE(scalar("select count(*) from chat_message_join").toInt(), 250);
}

void TestAndroidLoad::restoreKeepsTheAnsweredBatchesOfAnUndoneWindow_data()
{
    // The batches recorded under one mark are undone together when one of
    // them is never answered; those the phone answered are recorded again.
    QTest::addColumn<int>("messages");
    QTest::addColumn<bool>("largeCache"); // windows of at most kWindowBatches
    QTest::addColumn<int>("unanswered"); // the batch whose answer never comes, or
    QTest::addColumn<int>("refused"); // the message the cache refuses (else -1),
    QTest::addColumn<bool>("bookkeeping"); // or its bookkeeping row
    QTest::addColumn<int>("kept"); // the messages the cache keeps

    constexpr int w = AndroidRestoreSMSThread::kWindowBatches;
    const int many = (w + 4) * 100;
    QTest::newRow("phone closes at the 6th batch") << 1000 << false << 6 << -1 << false << 500;
    QTest::newRow("phone closes at the last batch") << 1000 << false << 10 << -1 << false << 900;
    QTest::newRow("cache refuses a message of the 7th batch")
            << 1000 << false << -1 << 650 << false << 600;
    QTest::newRow("cache refuses the bookkeeping of the 7th batch")
            << 1000 << false << -1 << 650 << true << 600;
    QTest::newRow("large cache, phone closes in the second window")
            << many << true << w + 2 << -1 << false << (w + 1) * 100;
    QTest::newRow("large cache, phone closes at the first batch of the second window")
            << many << true << w + 1 << -1 << false << w * 100;
    QTest::newRow("large cache, cache refuses a message of the second window")
            << many << true << -1 << (w + 2) * 100 + 50 << false << (w + 2) * 100;
}

void TestAndroidLoad::restoreKeepsTheAnsweredBatchesOfAnUndoneWindow()
{
    QFETCH(int, messages);
    QFETCH(bool, largeCache);
    QFETCH(int, unanswered);
    QFETCH(int, refused);
    QFETCH(bool, bookkeeping);
    QFETCH(int, kept);

    const qint64 small = AndroidRestoreSMSThread::smallCacheBytes;
    auto restoreSmall = qScopeGuard([small] { AndroidRestoreSMSThread::smallCacheBytes = small; });
    if (largeCache)
        AndroidRestoreSMSThread::smallCacheBytes = 0;
    // Three correspondents: each batch adds to every conversation.
    const QString people[] = {kAlice, kBob, kCarol};
    SourceSet src;
    for (int i = 0; i < messages; ++i)
        src.add(people[i % 3], kIosDate + i * 60, i % 2, QStringLiteral("m%1").arg(i));
    CompanionScenario s;
    s.defaultSmsApp = true;
    if (refused >= 0) {
        QVERIFY(restore({}, s).ok); // makes the cache
        RawSqlite db(cacheDbPath(phone()));
        const QString when = bookkeeping
                ? QStringLiteral("parent_hash WHEN new.child = '%1'")
                          .arg(logicHash(*src.list.at(refused)))
                : QStringLiteral("message WHEN new.text = 'm%1'").arg(refused);
        db.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON %1 BEGIN SELECT "
                               "RAISE(ABORT, 'refused by the cache'); END;")
                        .arg(when));
    } else {
        // $ready(0) $defsmsapp(1), then the answer to batch k is line k + 1.
        s.faults = {{"restore2", unanswered + 1, CompanionFault::Close, {}}};
    }
    CompanionRecord record;
    QVERIFY(!restore(src.list, s, {}, &record).ok);
    // The unanswered batch reached its end; the refused one never did.
    QCOMPARE(record.restoreBatches.size(), refused >= 0 ? kept / 100 : unanswered);

    // What the phone answered, whole: each message once, in its
    // conversation, with its bookkeeping row; nothing of the rest.
    QCOMPARE(scalar("select count(*) from message").toInt(), kept);
    QCOMPARE(scalar("select count(distinct guid) from message").toInt(), kept);
    QCOMPARE(scalar(QStringLiteral("select count(*) from message where cast(substr(text, 2) as "
                                   "integer) >= %1")
                            .arg(kept))
                     .toInt(),
             0);
    QCOMPARE(scalar("select count(*) from chat_message_join").toInt(), kept);
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), kept);
    QCOMPARE(scalar("select count(*) from message where logic_hash not in "
                    "(select child from parent_hash)")
                     .toInt(),
             0);
    // Texts and numbers as the phone keeps them: listed under their own hash.
    QCOMPARE(scalar("select count(*) from parent_hash where parent is not child or phone_id is "
                    "not '~' || child")
                     .toInt(),
             0);
    QCOMPARE(scalar("pragma integrity_check").toString(), QString("ok"));
    // The journal named only what the cache now holds: it is gone.
    QVERIFY(!QFileInfo::exists(androidTransferJournalPath(phone())));

    // The next transfer sends the rest, and only the rest.
    s.faults.clear();
    if (refused >= 0) {
        RawSqlite db(cacheDbPath(phone()));
        db.exec("DROP TRIGGER refuse;");
    }
    QVERIFY(restore(src.list, s, {}, &record).ok);
    QCOMPARE(record.restored.size(), messages - kept);
    QCOMPARE(record.restored.first().text, QStringLiteral("m%1").arg(kept));
    QCOMPARE(scalar("select count(distinct guid) from message").toInt(), messages);
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), messages);
}

void TestAndroidLoad::restoreSharesMarksAcrossBatches_data()
{
    // Each mark copies the pages of the cache its batches change: a mark
    // for every batch copies the busy pages of the indexes again and again.
    QTest::addColumn<bool>("largeCache");
    QTest::addColumn<int>("marks");
    constexpr int w = AndroidRestoreSMSThread::kWindowBatches;
    QTest::newRow("first transfer: one mark") << false << 1;
    QTest::newRow("large cache: one mark a window") << true << (2 * w + 5 + w - 1) / w;
}

void TestAndroidLoad::restoreSharesMarksAcrossBatches()
{
    QFETCH(bool, largeCache);
    QFETCH(int, marks);
    const qint64 small = AndroidRestoreSMSThread::smallCacheBytes;
    auto restoreSmall = qScopeGuard([small] { AndroidRestoreSMSThread::smallCacheBytes = small; });
    if (largeCache)
        AndroidRestoreSMSThread::smallCacheBytes = 0;
    const int batches = 2 * AndroidRestoreSMSThread::kWindowBatches + 5;
    SourceSet src;
    for (int i = 0; i < batches * 100; ++i)
        src.add(i % 2 ? kAlice : kBob, kIosDate + i * 60, i % 3 == 0, QStringLiteral("m%1").arg(i));
    CompanionScenario s;
    s.defaultSmsApp = true;
    CompanionRecord record;
    int set = -1;
    QVERIFY(restore(src.list, s, {}, &record, nullptr, &set).ok);
    QCOMPARE(record.restoreBatches.size(), batches);
    QCOMPARE(scalar("select count(*) from message").toInt(), batches * 100);
    QCOMPARE(set, marks);
}

void TestAndroidLoad::restoreNeverSendsWhatTheCacheRefuses_data()
{
    // Messages whose line leaves at once when it is sent: one with a
    // picture, whose parts follow its line; one whose text alone fills
    // what is handed to the phone at a time. Both in the first batch,
    // whose lines nothing holds back.
    QTest::addColumn<bool>("picture");
    QTest::newRow("with a picture") << true;
    QTest::newRow("long text") << false;
}

void TestAndroidLoad::restoreNeverSendsWhatTheCacheRefuses()
{
    QFETCH(bool, picture);
    SourceSet src;
    src.add(kAlice, kIosDate, false, "before it");
    const QString text = picture ? QStringLiteral("refuse me")
                                 : QStringLiteral("refuse me ") + QString(6000, QLatin1Char('x'));
    _MsgMessage *refused = src.add(kAlice, kIosDate + 60, true, text);
    if (picture) {
        const QString path = m_env->makeDir("refused-files") + "/IMG_0002.jpg";
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pictureBytes(64, 48, "JPEG"));
        f.close();
        src.attach(refused, "image/jpeg", path);
    }
    src.add(kAlice, kIosDate + 120, false, "after it");
    CompanionScenario s;
    s.defaultSmsApp = true;
    QVERIFY(restore({}, s).ok); // makes the cache
    {
        RawSqlite db(cacheDbPath(phone()));
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON message WHEN new.text LIKE '%refuse me%' "
                "BEGIN SELECT RAISE(ABORT, 'refused by the cache'); END;");
    }
    CompanionRecord record;
    const Outcome out = restore(src.list, s, {}, &record);
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.first().contains("refused by the cache"), qPrintable(out.boxes.first()));
    // The phone never saw the refused message's line, nor a part of it.
    for (const RestoredMessage &r : record.restored) {
        QVERIFY2(!r.text.contains("refuse me"), qPrintable(r.text.left(40)));
        QCOMPARE(r.attachmentCount, 0);
    }
    QCOMPARE(record.restoreBatches, QList<int>());
    QCOMPARE(scalar("select count(*) from message").toInt(), 0);
}

void TestAndroidLoad::loadAfterRestoreAdoptsTheMessages()
{
    // A message written to the phone is in the cache without bookkeeping: no
    // load removes it until the phone has offered it once.
    SourceSet src;
    src.add(kAlice, kIosDate, true, "from the old phone");
    CompanionScenario s;
    s.defaultSmsApp = true;
    QVERIFY(restore(src.list, s).ok);
    QCOMPARE(scalar("select count(*) from message").toInt(), 1);

    CompanionScenario empty;
    empty.batches = {{}};
    QVERIFY(load(empty).ok);
    QCOMPARE(scalar("select count(*) from message").toInt(), 1);

    // Offered by the phone: not stored again, but now known.
    CompanionScenario has;
    has.batches = {{sms(qint64(kIosDate + 978307200) * 1000, true, kAlice, "Alice",
                        "from the old phone")}};
    QVERIFY(load(has).ok);
    QCOMPARE(scalar("select count(*) from message").toInt(), 1);
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), 1);

    // Deleted on the phone: it leaves the cache like any loaded message.
    QVERIFY(load(empty).ok);
    QCOMPARE(scalar("select count(*) from message").toInt(), 0);
}

void TestAndroidLoad::transferredMessageIsCachedOnce_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("withIds");
    QTest::newRow("picture alone") << QString() << true;
    QTest::newRow("text and picture") << QStringLiteral("look at this") << true;
    QTest::newRow("text and picture, no ids") << QStringLiteral("look at this") << false;
}

void TestAndroidLoad::transferredMessageIsCachedOnce()
{
    QFETCH(QString, text);
    QFETCH(bool, withIds);
    const QString path = m_env->makeDir("transfer-files") + "/IMG_0001.jpg";
    const QByteArray jpeg = pictureBytes(64, 48, "JPEG");
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(jpeg);
    }
    SourceSet src;
    // From an iPhone, whose numbers the cache writes as they stand.
    _MsgMessage *m = src.add(kAlice, kIosDate, true, text);
    src.attach(m, "image/jpeg", path);
    CompanionScenario s;
    s.defaultSmsApp = true;
    CompanionRecord sent;
    QVERIFY(restore(src.list, s, {}, &sent).ok);
    QCOMPARE(sent.restored.size(), 1);
    QCOMPARE(scalar("select count(*) from message").toInt(), 1);

    // The phone lists it back as it keeps it: the text, and the picture as
    // a part under the name it was sent with.
    const RestoredMessage &r = sent.restored.at(0);
    PhoneMessage back = sms(r.dateMs, r.sent, r.address, "Alice", r.text,
                            {attachment(r.attachments.at(0).mime, r.attachments.at(0).name,
                                        r.attachments.at(0).data)});
    back.phoneId = withIds ? QStringLiteral("mms:7") : QString();
    CompanionScenario listed;
    listed.batches = {{back, sms(kMs + 9000, false, kBob, "Bob", "other")}};
    CompanionRecord record;
    QVERIFY(load(listed, {}, &record).ok);
    // Known: its picture is not asked for, and nothing is stored again.
    QCOMPARE(record.answers, QStringList {"0"});
    QCOMPARE(scalar("select count(*) from message where handle_id=(select rowid from handle "
                    "where id='"
                    + kAlice + "')")
                     .toInt(),
             1);
    QCOMPARE(scalar("select count(*) from attachment").toInt(), 1);
    const QString before = dumpCache();
    QVERIFY(load(listed, {}, &record).ok);
    QCOMPARE(dumpCache(), before);

    // Deleted on the phone: it leaves the cache like a loaded message.
    CompanionScenario deleted;
    deleted.batches = {{sms(kMs + 9000, false, kBob, "Bob", "other")}};
    QVERIFY(load(deleted).ok);
    QCOMPARE(rows("select text from message"), (QList<QVariantList> {{"other"}}));
    QCOMPARE(scalar("select count(*) from attachment").toInt(), 0);
}

void TestAndroidLoad::restoreCleansAttachmentFields()
{
    // A file name may hold a line feed (and a source's type anything): in
    // the "$atta:" line it would end the line early, the app would take the
    // rest for data and fail, at every retry.
    const QString folder = m_env->makeDir("odd-names");
    const QString card = folder + "/Card\nof Bob.vcf";
    const QString photo = folder + "/ph\r\noto.png";
    const QByteArray cardBytes = patternBytes(3000, 31);
    const QByteArray png = pictureBytes(40, 30, "PNG");
    for (const auto &[file, bytes] : {std::pair {card, cardBytes}, std::pair {photo, png}}) {
        QFile f(file);
        QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(file));
        f.write(bytes);
    }
    SourceSet src;
    _MsgMessage *m = src.add(kBob, kIosDate, false, "files");
    // A comma would end the type early, and the rest be taken for the name.
    src.attach(m, "text/x-v,card\n", card);
    src.attach(m, "image/p\nng", photo);
    src.add(kBob, kIosDate + 60, false, "after them");
    CompanionScenario s;
    s.defaultSmsApp = true;
    CompanionRecord record;
    const Outcome out = restore(src.list, s, {}, &record);
    QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));
    QCOMPARE(record.errors, QStringList());
    QCOMPARE(record.restored.size(), 2);
    const QList<PhoneAttachment> &parts = record.restored.at(0).attachments;
    QCOMPARE(parts.size(), 2);
    QCOMPARE(parts.at(0).mime, QStringLiteral("text/x-vcard"));
    QCOMPARE(parts.at(0).name, QStringLiteral("Cardof Bob.vcf"));
    QCOMPARE(parts.at(0).data, cardBytes);
    QCOMPARE(parts.at(1).mime, QStringLiteral("image/png"));
    QCOMPARE(parts.at(1).name, QStringLiteral("photo.png"));
    QCOMPARE(QImage::fromData(parts.at(1).data).size(), QSize(40, 30));
    QCOMPARE(record.restored.at(1).text, QStringLiteral("after them"));
    QCOMPARE(scalar("select count(*) from message").toInt(), 2);

    // Whatever a caller puts in a line, a line feed never leaves.
    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    QVERIFY_THROWS_EXCEPTION(simpleprotocol::LocalException,
                             simpleprotocol::sendCommand(&buffer, "$atta:", "a\nb", true, 1000));
    QCOMPARE(buffer.data(), QByteArray());
}

void TestAndroidLoad::restoreSendsNoDeviceFile()
{
    // An attachment whose path names a device or a pipe (a damaged or
    // hostile source) is not sent: reading /dev/zero never ends, and a pipe
    // waits for a writer.
    const QString fifo = m_env->makeDir("device-files") + "/pipe.bin";
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    SourceSet src;
    _MsgMessage *m = src.add(kBob, kIosDate, false, "devices");
    src.attach(m, "application/octet-stream", "/dev/zero");
    src.attach(m, "application/octet-stream", fifo);
    src.add(kBob, kIosDate + 60, false, "after them");
    CompanionScenario s;
    s.defaultSmsApp = true;
    CompanionRecord record;
    bool stuck = false;
    const Outcome out = restore(
            src.list, s,
            [&stuck](ModalAnswerer &, ProgressForm &form) {
                QTimer::singleShot(20000, &form, [&stuck, &form] {
                    stuck = true;
                    pressCancelNow(form);
                });
            },
            &record);
    QVERIFY2(!stuck, "the transfer was still reading a device file after 20 s");
    QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));
    QCOMPARE(record.restored.size(), 2);
    for (const PhoneAttachment &part : record.restored.at(0).attachments)
        QVERIFY2(part.data.isEmpty(), qPrintable(part.name));
}

void TestAndroidLoad::restoreNamesTheFilesItCouldNotSend_data()
{
    // A file the transfer can read reaches the phone whole, as the source
    // has it when it is no picture that can be made smaller; one it cannot
    // read reaches the phone without data, and the result names it.
    QTest::addColumn<QString>("mime");
    QTest::addColumn<QString>("kind"); // what the attachment's path names
    QTest::addColumn<bool>("sent"); // whether the phone gets the file's bytes

    QTest::newRow("a GIF picture") << "image/gif" << "gif" << true;
    QTest::newRow("a HEIC picture") << "image/heic" << "bytes" << true;
    QTest::newRow("a damaged JPEG") << "image/jpeg" << "bytes" << true;
    QTest::newRow("a missing picture") << "image/jpeg" << "missing" << false;
    QTest::newRow("a missing file") << "text/x-vcard" << "missing" << false;
    QTest::newRow("a folder") << "application/octet-stream" << "folder" << false;
    // Opened, but every read fails (the process's memory from address 0).
    QTest::newRow("a file that cannot be read") << "application/octet-stream" << "unreadable"
                                                << false;
    QTest::newRow("a picture behind a link") << "image/gif" << "link" << false;
}

void TestAndroidLoad::restoreNamesTheFilesItCouldNotSend()
{
    QFETCH(QString, mime);
    QFETCH(QString, kind);
    QFETCH(bool, sent);

    const QString folder = m_env->makeDir(QStringLiteral("unsendable-") + QTest::currentDataTag());
    // A 1 x 1 GIF: a picture, but not one the phone is sent smaller.
    const QByteArray gif = QByteArray::fromBase64(
            "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7");
    QVERIFY(!QImage::fromData(gif, "GIF").isNull());
    const QByteArray bytes = kind == "gif" ? gif : patternBytes(70000, 5);
    const QString real = folder + "/real.bin";
    {
        QFile f(real);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QString path = folder + "/part";
    if (kind == "gif" || kind == "bytes")
        QVERIFY(QFile::rename(real, path));
    else if (kind == "folder")
        QVERIFY(QDir().mkpath(path));
    else if (kind == "link")
        QVERIFY(QFile::link(real, path));
    else if (kind == "unreadable")
        path = QStringLiteral("/proc/self/mem");

    SourceSet src;
    src.attach(src.add(kBob, kIosDate, true, "with a file "), mime, path);
    src.add(kBob, kIosDate + 60, false, "after it");
    CompanionScenario s;
    s.defaultSmsApp = true;
    CompanionRecord record;
    QString result;
    const QString shot = QStringLiteral("android-transfer-result-") + QTest::currentDataTag();
    const Outcome out = restore(
            src.list, s,
            [&shot](ModalAnswerer &answerer, ProgressForm &) {
                answerer.act("QMessageBox", [shot](QWidget *box) {
                    saveShot(box, shot.simplified().replace(' ', '-'));
                    ModalAnswerer::clickButton(box, "btnOk");
                });
            },
            &record, &result);
    QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));
    QCOMPARE(record.saved.size(), 2);
    QCOMPARE(record.restored.at(0).attachments.size(), 1);
    QCOMPARE(record.restored.at(0).attachments.at(0).data, sent ? bytes : QByteArray());
    QVERIFY2(result.startsWith("Successfully Transferred 2 Messages."), qPrintable(result));
    const QString notSent = QStringLiteral("1 attachment file(s) could not be read; their "
                                           "messages were transferred without the file.");
    QVERIFY2(result.contains(notSent) != sent, qPrintable(result));
}

void TestAndroidLoad::restoreRecordsOnlyWhatThePhoneConfirmed()
{
    // A picture message: every part answered, then the app dies before it
    // answers the batch (it saves a batch when it answers it).
    const QString path = m_env->makeDir("confirm-files") + "/p.jpg";
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(pictureBytes(30, 20, "JPEG"));
    }
    SourceSet src;
    _MsgMessage *m = src.add(kAlice, kIosDate, true, "picture");
    src.attach(m, "image/jpeg", path);
    src.add(kAlice, kIosDate + 60, true, "text");
    CompanionScenario s;
    s.defaultSmsApp = true;
    // $ready(0) $defsmsapp(1) .(2) $batch(3)
    s.faults = {{"restore2", 3, CompanionFault::Close, {}}};
    CompanionRecord record;
    QVERIFY(!restore(src.list, s, {}, &record).ok);
    QCOMPARE(record.restored.size(), 2);
    QCOMPARE(scalar("select count(*) from message").toInt(), 0);
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), 0);

    // So the next transfer sends both again.
    s.faults.clear();
    QVERIFY(restore(src.list, s, {}, &record).ok);
    QCOMPARE(record.restored.size(), 2);
    QCOMPARE(scalar("select count(*) from message").toInt(), 2);
}

void TestAndroidLoad::restoreWhileAReaderHoldsTheCache_data()
{
    QTest::addColumn<bool>("fromTheStart");
    QTest::newRow("reading when the transfer begins") << true;
    QTest::newRow("starting to read once the phone has a batch") << false;
}

void TestAndroidLoad::restoreWhileAReaderHoldsTheCache()
{
    // Another window or copy of the program reads the phone's cache and
    // keeps reading until the transfer has ended. No message may reach the
    // phone that the cache then fails to record: the next transfer would
    // send it again.
    QFETCH(bool, fromTheStart);
    SourceSet src;
    for (int i = 0; i < 150; ++i)
        src.add(kAlice, kIosDate + i * 60, i % 2, QStringLiteral("m%1").arg(i));
    CompanionScenario s;
    s.defaultSmsApp = true;
    QVERIFY(restore({}, s).ok); // makes the cache
    RawSqlite reader(cacheDbPath(phone()));
    sqlite3_busy_timeout(reader.handle(), 0);
    auto startReading = [&reader] {
        if (sqlite3_exec(reader.handle(), "begin; select count(*) from message;", nullptr, nullptr,
                         nullptr)
            == SQLITE_OK)
            return true;
        sqlite3_exec(reader.handle(), "rollback", nullptr, nullptr, nullptr);
        return false;
    };
    bool reading = false;
    if (fromTheStart)
        QVERIFY(reading = startReading());
    CompanionRecord record;
    QString result;
    QElapsedTimer took;
    took.start();
    // Tries to start reading from the event loop (the boxes are answered
    // meanwhile) once the phone has a batch; keeps reading from then on.
    QTimer tryToRead;
    tryToRead.setInterval(5);
    QObject::connect(&tryToRead, &QTimer::timeout, [&] {
        if (!reading && m_peer && !m_peer->record().restoreBatches.isEmpty())
            reading = startReading();
    });
    if (!fromTheStart)
        tryToRead.start();
    const Outcome out = restore(src.list, s, {}, &record, &result);
    tryToRead.stop();
    QVERIFY2(took.elapsed() < 30000, "the transfer waited for the reader");
    if (fromTheStart) {
        // Told at once, before anything was sent.
        QVERIFY(!out.ok);
        QCOMPARE(out.boxes.size(), 1);
        QVERIFY2(out.boxes.first().contains("in use by another window or program"),
                 qPrintable(out.boxes.first()));
        QCOMPARE(record.restored.size(), 0);
    } else {
        QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));
        QVERIFY(result.startsWith("Successfully Transferred 150 Messages."));
        QCOMPARE(record.restored.size(), 150);
    }
    sqlite3_exec(reader.handle(), "rollback", nullptr, nullptr, nullptr);
    reader.close();

    // Whatever reached the phone is recorded: the next transfers send the
    // rest once, then nothing.
    QVERIFY(restore(src.list, s, {}, &record).ok);
    QCOMPARE(record.restored.size(), fromTheStart ? 150 : 0);
    QVERIFY(restore(src.list, s, {}, &record).ok);
    QCOMPARE(record.restored.size(), 0);
    QCOMPARE(scalar("select count(distinct text) from message").toInt(), 150);
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), 150);
}

void TestAndroidLoad::transferredLineBreaksAreThePhones()
{
    // The phone keeps a message's line breaks as line feeds, and lists the
    // message so.
    auto asOnThePhone = [](QString text) {
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        return text;
    };
    SourceSet src;
    src.add(kAlice, kIosDate, true, "first line\r\nsecond line");
    src.add(kAlice, kIosDate + 60, false, "old\rstyle\r\n\r\nbreaks");
    CompanionScenario s;
    s.defaultSmsApp = true;
    CompanionRecord sent;
    QVERIFY(restore(src.list, s, {}, &sent).ok);
    QCOMPARE(sent.restored.size(), 2);

    QList<PhoneMessage> listing;
    for (const RestoredMessage &r : std::as_const(sent.restored))
        listing << sms(r.dateMs, r.sent, r.address, "Alice", asOnThePhone(r.text));
    const PhoneMessage other = sms(kMs + 9000, false, kBob, "Bob", "other");
    listing << other;
    CompanionScenario listed;
    listed.batches = {listing};
    QVERIFY(load(listed).ok);
    // One copy each: the load takes the phone's for the one transferred.
    const QString ofAlice
            = "select count(*) from message where handle_id=(select rowid from handle where id='"
            + kAlice + "')";
    QCOMPARE(scalar(ofAlice).toInt(), 2);
    QVERIFY(load(listed).ok);
    QCOMPARE(scalar(ofAlice).toInt(), 2);
    CompanionRecord again;
    QVERIFY(restore(src.list, s, {}, &again).ok);
    QCOMPARE(again.restored.size(), 0);

    // Deleted on the phone: they leave the cache.
    CompanionScenario deleted;
    deleted.batches = {{other}};
    QVERIFY(load(deleted).ok);
    QCOMPARE(rows("select text from message"), (QList<QVariantList> {{"other"}}));

    // The phone's own copy, loaded, is not sent again from a source that
    // keeps CR LF.
    CompanionScenario phoneHas;
    phoneHas.batches = {{other, sms(kMs + 60000, true, kAlice, "Alice", "on\nthe phone")}};
    QVERIFY(load(phoneHas).ok);
    SourceSet copy;
    copy.add(kAlice, kIosDate + 60, true, "on\r\nthe phone");
    QVERIFY(restore(copy.list, s, {}, &again).ok);
    QCOMPARE(again.restored.size(), 0);
}

void TestAndroidLoad::firstTransferBuildsTheLookUpsAtItsEnd()
{
    // Into an empty cache the bookkeeping's look-ups are built at the end;
    // meanwhile a message the phone would list as one sent earlier in the
    // same run is found without them.
    SourceSet src;
    src.add(kAlice, kIosDate, true, "one\ntwo");
    src.add(kAlice, kIosDate, true, "one\r\ntwo");
    src.add(kBob, kIosDate + 60, false, "three");
    CompanionScenario s;
    s.defaultSmsApp = true;
    CompanionRecord sent;
    QVERIFY(restore(src.list, s, {}, &sent).ok);
    QCOMPARE(sent.restored.size(), 2);
    QCOMPARE(sent.restored.at(0).text, QStringLiteral("one\ntwo"));
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), 2);
    const QList<QVariantList> indexes {{"idx_parent_hash_child"}, {"idx_parent_hash_parent"}};
    const char *indexesOfTheTable = "select name from sqlite_master where type='index' and "
                                    "tbl_name='parent_hash' order by 1";
    QCOMPARE(rows(indexesOfTheTable), indexes);

    // A cache whose look-ups a run could not build gets them back.
    {
        RawSqlite db(cacheDbPath(phone()));
        db.exec("drop index idx_parent_hash_child;");
    }
    CompanionRecord again;
    QVERIFY(restore(src.list, s, {}, &again).ok);
    QCOMPARE(again.restored.size(), 0);
    QCOMPARE(rows(indexesOfTheTable), indexes);

    // With the look-ups there, the same pair in one batch: the second is
    // found among the batch's bookkeeping not yet entered.
    SourceSet more;
    more.add(kBob, kIosDate + 120, true, "four\nfive")->guid = "MORE-1";
    more.add(kBob, kIosDate + 120, true, "four\r\nfive")->guid = "MORE-2";
    CompanionRecord pair;
    QVERIFY(restore(more.list, s, {}, &pair).ok);
    QCOMPARE(pair.restored.size(), 1);
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), 3);
}

void TestAndroidLoad::transferCommitsTheCacheOnce()
{
    // Each commit waits for the disk: a transfer's changes to the cache,
    // the making of its bookkeeping table among them, are one. The file
    // change counter in the database's header counts the commits.
    auto commits = [] {
        QFile f(cacheDbPath(phone()));
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray header = f.read(28);
        return header.size() == 28 ? int(qFromBigEndian<quint32>(header.constData() + 24)) : -1;
    };
    // The cache as its making alone leaves it.
    {
        ExportMessagesDb made(androidCacheDir(phone()), phone().mmc);
        made.database().ensureOpen();
    }
    const int made = commits();
    QVERIFY(made > 0);
    removeFolderRecursively(androidCacheDir(phone()).absolutePath());

    SourceSet src;
    for (int i = 0; i < 250; ++i)
        src.add(i % 2 ? kAlice : kBob, kIosDate + i * 60, i % 3 == 0, QStringLiteral("m%1").arg(i));
    CompanionScenario s;
    s.defaultSmsApp = true;
    QVERIFY(restore(src.list, s).ok);
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), 250);
    QCOMPARE(commits(), made + 1);
    // A later one, into the table there, likewise.
    src.add(kCarol, kIosDate + 99999, false, "one more");
    QVERIFY(restore(src.list, s).ok);
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), 251);
    QCOMPARE(commits(), made + 2);
}

void TestAndroidLoad::restoreWhoseCacheCommitFails()
{
    // The phone has every batch; then the cache's commit fails (its file
    // may not grow: a full disk). The user is told that the messages went
    // out unrecorded, never that the transfer succeeded; the transfer's
    // journal keeps them, so that the next transfer sends none of them
    // again.
    SourceSet src;
    for (int i = 0; i < 150; ++i)
        src.add(kAlice, kIosDate + i * 60, i % 2, QStringLiteral("message %1").arg(i));
    CompanionScenario s;
    s.defaultSmsApp = true;
    QVERIFY(restore({}, s).ok); // makes the cache
    const qint64 before = QFileInfo(cacheDbPath(phone())).size();
    QVERIFY(before > 0);

    // Room for the journal of the pages the run changes, none for growth.
    FileSizeLimit limit(before + 4096);
    QVERIFY(limit.active());
    CompanionRecord record;
    QString result;
    const Outcome out = restore(src.list, s, {}, &record, &result);
    limit.lift();

    QCOMPARE(record.restored.size(), 150);
    QVERIFY(!out.ok);
    QVERIFY2(!result.contains("Successfully"), qPrintable(result));
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.first().contains("150 messages were transferred to the phone, but they "
                                        "could not be recorded in its message cache"),
             qPrintable(out.boxes.first()));
    QCOMPARE(scalar("select count(*) from message").toInt(), 0);
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), 0);

    // With room again: recorded, not sent.
    CompanionRecord again;
    QVERIFY(restore(src.list, s, {}, &again, &result).ok);
    QCOMPARE(again.restored.size(), 0);
    QCOMPARE(result, QString("Successfully Transferred 150 Messages."));
    QCOMPARE(scalar("select count(*) from message").toInt(), 150);
    QCOMPARE(scalar("select count(*) from parent_hash").toInt(), 150);
    QVERIFY(!QFileInfo::exists(androidTransferJournalPath(phone())));
}

void TestAndroidLoad::restoreWhoseJournalCannotBeRead()
{
    // Something other than a file where the transfer's journal belongs (a
    // pipe): the transfer stops before it sends anything, says why, and
    // leaves it as it is.
    SourceSet src;
    src.add(kAlice, kIosDate, true, "one");
    CompanionScenario s;
    s.defaultSmsApp = true;
    QVERIFY(restore({}, s).ok); // makes the cache
    const QString journal = androidTransferJournalPath(phone());
    QCOMPARE(::mkfifo(QFile::encodeName(journal).constData(), 0600), 0);
    CompanionRecord record;
    QString result;
    QVERIFY(!restore(src.list, s, {}, &record, &result).ok);
    QVERIFY2(result.contains("transfer-journal") && result.contains("no regular file"),
             qPrintable(result));
    QCOMPARE(record.restored.size(), 0);
    QVERIFY(QFileInfo(journal).exists() && !QFileInfo(journal).isFile());
    QFile::remove(journal);
}

QTEST_MAIN(TestAndroidLoad)
#include "tst_androidload.moc"
