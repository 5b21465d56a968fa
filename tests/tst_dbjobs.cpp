// The jobs that change local message databases and the files beside them,
// each run under its progress dialog as the program runs it: copying
// messages into a new or existing local database, deleting messages with
// their attachment files, extracting attachment files into a folder, and
// converting the old single-file databases. Every job is also cancelled and
// made to fail part-way, and must then leave the archive as it was.

#include "jobs/attachmentextractthread.h"
#include "jobs/backupsmsthread.h"
#include "jobs/deletemmsthread.h"
#include "jobs/exportmessagesthread.h"
#include "jobs/newstoreguard.h"
#include "jobs/updatelocaldbthread.h"
#include "store/datafolder.h"
#include "store/exportmessagesdb.h"
#include "store/filelock.h"
#include "store/ios6messagedb.h"
#include "store/messagerecycledb.h"
#include "store/msgutil.h"
#include "store/progressform.h"
#include "store/quitrequest.h"
#include "store/swapjournal.h"
#include "store/texts.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/jobrun.h"
#include "tests/support/lockholder.h"
#include "tests/support/messagefixture.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/phonesmsdb.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/screenshot.h"
#include "tests/support/testenv.h"
#include "tests/support/withoutfileoverrides.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QTranslator>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <cerrno>

#include <unistd.h>

namespace {

const QChar kFFFC(0xFFFC);

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QString md5Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Every file below folder with the MD5 of its content, sorted.
QStringList filesBelow(const QString &folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out << QDir(folder).relativeFilePath(path) + QLatin1Char(' ') + md5Of(fileBytes(path));
    }
    out.sort();
    return out;
}

QString smsDbOf(const QString &store)
{
    return PhoneSmsDb::smsDbPathOf(store);
}

// The rows of every message table of a store's database, as text.
QStringList tableRows(const QString &store)
{
    QStringList out;
    for (const char *table : {"chat", "handle", "message", "attachment", "chat_handle_join",
                              "chat_message_join", "message_attachment_join"}) {
        const auto rows = sqliteRows(smsDbOf(store),
                                     QStringLiteral("select * from %1 order by rowid").arg(table));
        for (const QVariantList &row : rows) {
            QStringList cells;
            for (const QVariant &v : row)
                cells << (v.isNull() ? QStringLiteral("NULL") : v.toString());
            out << QLatin1String(table) + QLatin1Char(':') + cells.join(QLatin1Char('|'));
        }
    }
    return out;
}

// What a store holds: its rows and its files.
struct StoreSnapshot
{
    QStringList rows;
    QStringList files;
    bool operator==(const StoreSnapshot &o) const { return rows == o.rows && files == o.files; }
};

StoreSnapshot snapshot(const QString &store)
{
    return {tableRows(store), filesBelow(store)};
}

qint64 countRows(const QString &store, const QString &table)
{
    return sqliteScalar(smsDbOf(store), QStringLiteral("select count(*) from %1").arg(table))
            .toLongLong();
}

// A store's records as the program loads them.
struct LoadedStore
{
    MsgDataSet set;
    MsgMessageList messages;
};

LoadedStore loadStore(const QString &store)
{
    LoadedStore out;
    IOS6MessageDb db(QDir(store), QString(), false);
    out.set.reset();
    db.messages(out.set, 0);
    out.messages = out.set.data()->messages.values();
    return out;
}

using Outcome = JobOutcome;

// Runs job under form as an action would, pressing OK on every box.
Outcome runUnder(ProgressForm &form, QThread &job)
{
    return runJobPressingOk(form, &job);
}

std::function<void(int)> cancelAfter(ProgressForm &form, int n)
{
    return cancelAfterItems(form, n);
}

// A phone store with a few conversations, texts and picture attachments.
QString makePhoneStore(const QString &folder, int messages, quint32 seed)
{
    GeneratedSmsDbSpec spec;
    spec.messages = messages;
    spec.chats = 5;
    spec.attachmentShare = 0.25;
    spec.systemItemShare = 0;
    spec.seed = seed;
    generatePhoneSmsDb(folder, spec);
    return folder;
}

// ---------------------------------------------------------- old databases

// Writes an old-format database: message, handle, attachment and
// message_attachment, with the attachment files in "attachments" beside it.
class OldDb
{
public:
    explicit OldDb(const QString &folder, bool withAttachmentTables = true)
        : m_folder(folder)
    {
        QDir().mkpath(folder);
        m_db = std::make_unique<RawSqlite>(folder + "/mms.db", true);
        m_db->exec("CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, address TEXT, "
                   "person TEXT);"
                   "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, handle_id "
                   "INTEGER, body TEXT, subject TEXT, date INTEGER, is_send INTEGER);");
        if (withAttachmentTables)
            m_db->exec("CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "filename TEXT, mime_type TEXT);"
                       "CREATE TABLE message_attachment (message_id INTEGER, attachment_id "
                       "INTEGER);");
    }

    qint64 handle(const QString &address, const QString &person = {})
    {
        return m_db->run("INSERT INTO handle (address, person) VALUES (?, ?)", {address, person});
    }
    qint64 message(qint64 handle, const QString &body, qint64 unixDate, bool sent,
                   const QString &subject = {})
    {
        return m_db->run("INSERT INTO message (handle_id, body, subject, date, is_send) VALUES "
                         "(?, ?, ?, ?, ?)",
                         {handle, body, subject, unixDate, sent ? 1 : 0});
    }
    // The file is written at "attachments/" + filename unless bytes is null.
    qint64 attachment(qint64 message, const QString &filename, const QString &mime,
                      const QByteArray &bytes)
    {
        const qint64 a = m_db->run("INSERT INTO attachment (filename, mime_type) VALUES (?, ?)",
                                   {filename, mime});
        m_db->run("INSERT INTO message_attachment (message_id, attachment_id) VALUES (?, ?)",
                  {message, a});
        if (!bytes.isNull())
            writeFile(m_folder + "/attachments/" + filename, bytes);
        return a;
    }
    void close() { m_db.reset(); }

private:
    QString m_folder;
    std::unique_ptr<RawSqlite> m_db;
};

// The message rows of a converted store: text, date, is_from_me, and the
// filename and file bytes of its one attachment when it has one.
struct StoredMessage
{
    QString text;
    qint64 date = 0;
    int fromMe = 0;
    QString guid;
    QString attachmentFilename;
    QString attachmentMime;
    QByteArray attachmentBytes;
    QString chatGuid;
};

QList<StoredMessage> storedMessages(const QString &store)
{
    QList<StoredMessage> out;
    const auto rows = sqliteRows(
            smsDbOf(store),
            "select m.text, m.date, m.is_from_me, m.guid, a.filename, a.mime_type, c.guid from "
            "message as m left join message_attachment_join as j on j.message_id=m.rowid left "
            "join attachment as a on a.rowid=j.attachment_id left join chat_message_join as cj "
            "on cj.message_id=m.rowid left join chat as c on c.rowid=cj.chat_id order by "
            "m.rowid");
    for (const QVariantList &r : rows) {
        StoredMessage m;
        m.text = r.value(0).toString();
        m.date = r.value(1).toLongLong();
        m.fromMe = r.value(2).toInt();
        m.guid = r.value(3).toString();
        m.attachmentFilename = r.value(4).toString();
        m.attachmentMime = r.value(5).toString();
        if (!m.attachmentFilename.isEmpty())
            m.attachmentBytes = fileBytes(IOS6MessageDb::attachmentLocalPath(
                    QDir(store + "/file-relay"), m.attachmentFilename));
        m.chatGuid = r.value(6).toString();
        out << m;
    }
    return out;
}

} // namespace

class TestDbJobs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void backupIntoNewAndExistingDatabase();
    void backupOfEmptyListCreatesDatabase();
    void backupKeepsMessageWhoseFileCannotBeCopied();
    void backupCountsOnlyWhatItStored_data();
    void backupCountsOnlyWhatItStored();
    void backupCancelledOrFailedKeepsArchive_data();
    void backupCancelledOrFailedKeepsArchive();
    void backupCancelAroundCommit_data();
    void backupCancelAroundCommit();
    void writerCopySeesCancelBetweenChunks_data();
    void writerCopySeesCancelBetweenChunks();
    void backupIntoADatabaseThatCannotTakeIt_data();
    void backupIntoADatabaseThatCannotTakeIt();

    void deleteRemovesRowsAndFiles();
    void deleteKeepsSharedAndForeignFiles();
    void deleteKeepsAFileStoredAgainMeanwhile_data();
    void deleteKeepsAFileStoredAgainMeanwhile();
    void deleteNamesFilesItCouldNotRemove();
    void deleteCancelledOrFailedKeepsArchive_data();
    void deleteCancelledOrFailedKeepsArchive();
    void deleteCancelAroundCommit_data();
    void deleteCancelAroundCommit();
    void jobsOnADatabaseWhoseFolderWent_data();
    void jobsOnADatabaseWhoseFolderWent();

    void outputFileNames_data();
    void outputFileNames();
    void extractWritesOnlyInsideItsFolder();
    void extractCancelledRemovesOnlyItsOwnFiles();
    void extractCancelAroundCommit_data();
    void extractCancelAroundCommit();
    void extractLeavesOutFilesItCannotRead_data();
    void extractLeavesOutFilesItCannotRead();

    void convertOldDatabases();
    void convertAgainAddsNothingAndKeepsEarlierBackup();
    void convertFailureKeepsOldFileAndTarget();
    void convertWhoseRenameFailsAfterCommit();
    void convertWithNothingToDo();
    void convertAnOldFileLeftMidWrite_data();
    void convertAnOldFileLeftMidWrite();
    void sameAttachmentNameOfTwoDatabases_data();
    void sameAttachmentNameOfTwoDatabases();
    void convertOnAFullDiskConvertsAgain_data();
    void convertOnAFullDiskConvertsAgain();
    void convertWaitsBoundedForAnotherWriter();
    void convertRefusesAStoreItCannotLock_data();
    void convertRefusesAStoreItCannotLock();
    void convertBeginsNoDatabaseAfterAQuitRequest_data();
    void convertBeginsNoDatabaseAfterAQuitRequest();

private:
    std::unique_ptr<TestEnv> m_env;
    std::unique_ptr<QTemporaryDir> m_work;
    QTranslator m_translator;
    QString work(const QString &name) const { return m_work->path() + QLatin1Char('/') + name; }
};

void TestDbJobs::initTestCase()
{
    m_env = std::make_unique<TestEnv>();
    resetDataFolderCache();
    QVERIFY(m_translator.load(QStringLiteral(":/en.qm")));
    QCoreApplication::installTranslator(&m_translator);
}

void TestDbJobs::init()
{
    m_work = std::make_unique<QTemporaryDir>();
    QVERIFY(m_work->isValid());
    removeFolderRecursively(localDatabasesFolder().absolutePath());
    removeFolderRecursively(dataFolder().absoluteFilePath("data"));
}

// ------------------------------------------------------------------ backup

void TestDbJobs::backupIntoNewAndExistingDatabase()
{
    const QString phone = makePhoneStore(work("phone"), 60, 7);
    const LoadedStore source = loadStore(phone);
    const int n = int(source.messages.size());
    const QString target = localDatabasesFolder().absoluteFilePath("Family");
    QVERIFY(!QFileInfo::exists(target));

    {
        ProgressForm form(ids("IDS_BACKING_UP_SMS"));
        BackupSMSThread job(source.messages, QDir(target), QString(), &form);
        const Outcome out = runUnder(form, job);
        QVERIFY(out.ok);
        QCOMPARE(
                out.boxes,
                QStringList {QString("Successfully Backup %1 Messages to local Database.").arg(n)});
        QCOMPARE(job.counts().added, n);
    }
    QCOMPARE(countRows(target, "message"), qint64(n));
    // Every attachment's file came along, with its bytes.
    const LoadedStore copied = loadStore(target);
    int files = 0;
    for (const _MsgMessage *m : copied.messages)
        for (const _MsgAttachment *a : m->attachments) {
            QVERIFY2(QFileInfo(a->localPath).isFile(), qPrintable(a->filename));
            ++files;
        }
    QCOMPARE(files, int(countRows(phone, "attachment")));

    // Copying the same messages again counts them all and stores nothing.
    const StoreSnapshot before = snapshot(target);
    {
        ProgressForm form(ids("IDS_BACKING_UP_SMS"));
        BackupSMSThread job(source.messages, QDir(target), QString(), &form);
        const Outcome out = runUnder(form, job);
        QVERIFY(out.ok);
        QCOMPARE(
                out.boxes,
                QStringList {QString("Successfully Backup %1 Messages to local Database.").arg(n)});
        QCOMPARE(job.counts().added, 0);
        QCOMPARE(job.counts().existing, n);
    }
    QCOMPARE(snapshot(target), before);

    // Another phone's messages join the existing database.
    const LoadedStore other = loadStore(makePhoneStore(work("other"), 30, 99));
    {
        ProgressForm form(ids("IDS_BACKING_UP_SMS"));
        BackupSMSThread job(other.messages, QDir(target), QString(), &form);
        QVERIFY(runUnder(form, job).ok);
    }
    QCOMPARE(countRows(target, "message"), qint64(n + other.messages.size()));
}

// An attachment whose file cannot be copied (a name longer than the file
// system allows) keeps its message and row; the job succeeds and says so.
void TestDbJobs::backupKeepsMessageWhoseFileCannotBeCopied()
{
    const QString phone = makePhoneStore(work("phone"), 60, 7);
    const LoadedStore source = loadStore(phone);
    _MsgAttachment *bad = nullptr;
    for (const _MsgMessage *m : source.messages)
        for (_MsgAttachment *a : m->attachments)
            if (!bad && QFileInfo(a->localPath).isFile())
                bad = a;
    QVERIFY(bad);
    bad->filename = bad->filename.section('/', 0, -2) + '/' + QString(300, 'n') + ".jpg";
    const QString target = localDatabasesFolder().absoluteFilePath("Partial");
    const int n = int(source.messages.size());
    ProgressForm form(ids("IDS_BACKING_UP_SMS"));
    BackupSMSThread job(source.messages, QDir(target), QString(), &form);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("stored without its file"));
    const Outcome out = runUnder(form, job);
    QVERIFY(out.ok);
    QCOMPARE(out.boxes,
             QStringList {QString("Successfully Backup %1 Messages to local Database.<br/>1 "
                                  "attachment file(s) could not be copied; their messages were "
                                  "kept without the file.")
                                  .arg(n)});
    QCOMPARE(job.counts().added, n);
    QCOMPARE(job.counts().filesNotCopied, 1);
    QCOMPARE(countRows(target, "message"), qint64(n));
    QCOMPARE(countRows(target, "attachment"), countRows(phone, "attachment"));
}

// The report counts the messages the database holds after the job, and
// names apart those the writer had no place for: recovered messages whose
// number is unknown are listed on a phone's node (after a recovery) and can
// be chosen, but no local database keeps them.
void TestDbJobs::backupCountsOnlyWhatItStored_data()
{
    QTest::addColumn<bool>("live"); // the phone's own messages are chosen too
    QTest::addColumn<int>("known"); // recovered messages of a known number
    QTest::addColumn<int>("unknown"); // recovered messages of no known number
    QTest::newRow("live messages only") << true << 0 << 0;
    QTest::newRow("recovered, number known") << true << 2 << 0;
    QTest::newRow("recovered, number unknown") << true << 1 << 3;
    QTest::newRow("only recovered of unknown number") << false << 0 << 2;
}

void TestDbJobs::backupCountsOnlyWhatItStored()
{
    QFETCH(bool, live);
    QFETCH(int, known);
    QFETCH(int, unknown);
    const QString phone = makePhoneStore(work("phone"), 12, 21);
    {
        MessageRecycleDb recycle(phone + "/recycle.db");
        for (int i = 0; i < known + unknown; ++i) {
            _MsgMessage m;
            m.text = QString("recovered %1").arg(i);
            m.date = 420000000 + i;
            m.service = "SMS";
            const QString number = i < known ? QString("+1555000%1").arg(7000 + i) : QString();
            recycle.insertRecycledMessage(m, number, number, 0);
        }
    }
    // Read as a phone's node shows it after a recovery: its own messages and
    // the salvaged ones.
    LoadedStore source;
    {
        IOS6MessageDb db(QDir(phone), QString(), false);
        source.set.reset();
        db.messages(source.set, 0);
        db.loadRecycledChats(source.set);
        source.messages = source.set.data()->messages.values();
    }
    MsgMessageList chosen;
    int liveCount = 0, unknownLoaded = 0;
    for (_MsgMessage *m : source.messages) {
        const bool recovered = MessageRecycleDb::recycleRowidOf(*m) > 0;
        if (m->chat && m->chat->ROWID <= ExportMessagesDb::kUnknownChatRowid)
            ++unknownLoaded;
        if (!recovered)
            ++liveCount;
        if (recovered || live)
            chosen << m;
    }
    QCOMPARE(unknownLoaded, unknown); // the fixture gives what a recovery shows
    const int stored = (live ? liveCount : 0) + known;

    const QString target = localDatabasesFolder().absoluteFilePath("Recovered");
    ProgressForm form(ids("IDS_BACKING_UP_SMS"));
    BackupSMSThread job(chosen, QDir(target), QString(), &form);
    ModalAnswerer answerer;
    answerer.act(QStringLiteral("QMessageBox"), [](QWidget *box) {
        saveShot(box, QStringLiteral("backup-not-stored-%1").arg(QTest::currentDataTag()));
        ModalAnswerer::clickButton(box, QStringLiteral("btnOk"));
    });
    const Outcome out = runJobUnderForm(form, &job, answerer);
    QVERIFY(out.ok);
    QString expected = QString("Successfully Backup %1 Messages to local Database.").arg(stored);
    if (unknown > 0)
        expected += QString("<br/>%1 messages were not copied: they belong to no conversation "
                            "(such as recovered messages whose number is unknown), or are of a "
                            "kind the local database has no place for.")
                            .arg(unknown);
    QCOMPARE(out.boxes, QStringList {expected});
    QCOMPARE(countRows(target, "message"), qint64(stored));
}

void TestDbJobs::backupOfEmptyListCreatesDatabase()
{
    const QString target = localDatabasesFolder().absoluteFilePath("Empty");
    ProgressForm form(ids("IDS_BACKING_UP_SMS"));
    BackupSMSThread job(MsgMessageList(), QDir(target), QString(), &form);
    const Outcome out = runUnder(form, job);
    QVERIFY(out.ok);
    QCOMPARE(out.boxes, QStringList {"Successfully Backup 0 Messages to local Database."});
    QVERIFY(QFileInfo(smsDbOf(target)).isFile());
    QCOMPARE(countRows(target, "message"), qint64(0));
}

void TestDbJobs::backupCancelledOrFailedKeepsArchive_data()
{
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("fail");
    QTest::newRow("cancel, existing database") << true << false;
    QTest::newRow("cancel, new database") << false << false;
    QTest::newRow("failure, existing database") << true << true;
    QTest::newRow("failure, new database") << false << true;
}

void TestDbJobs::backupCancelledOrFailedKeepsArchive()
{
    QFETCH(bool, existing);
    QFETCH(bool, fail);
    const QString target = localDatabasesFolder().absoluteFilePath("Archive");
    if (existing) {
        const LoadedStore first = loadStore(makePhoneStore(work("first"), 20, 3));
        ProgressForm form(ids("IDS_BACKING_UP_SMS"));
        BackupSMSThread job(first.messages, QDir(target), QString(), &form);
        QVERIFY(runUnder(form, job).ok);
    }
    const StoreSnapshot before = existing ? snapshot(target) : StoreSnapshot();

    // Messages with attachments that the database lacks, and for the
    // failure a last message whose conversation no database can hold.
    LoadedStore source = loadStore(makePhoneStore(work("phone"), 40, 11));
    _MsgChat bogusChat;
    bogusChat.guid = "Bogus;-;+15550000000";
    bogusChat.chat_identifier = "+15550000000";
    bogusChat.service_name = "Bogus";
    _MsgMessage bogus;
    bogus.guid = "B0605000-0000-0000-0000-000000000001";
    bogus.text = "never stored";
    bogus.date = 2000000000;
    bogus.chat = &bogusChat;
    if (fail)
        source.messages << &bogus;

    ProgressForm form(ids("IDS_BACKING_UP_SMS"));
    BackupSMSThread job(source.messages, QDir(target), QString(), &form);
    if (!fail)
        job.itemHook = cancelAfter(form, 30);
    const Outcome out = runUnder(form, job);
    QVERIFY(!out.ok);
    QVERIFY(out.stuck.isEmpty());
    if (fail) {
        QCOMPARE(out.boxes.size(), 1);
        QVERIFY2(out.boxes.at(0).contains("service_name:Bogus"), qPrintable(out.boxes.at(0)));
    } else {
        QCOMPARE(out.boxes, QStringList());
    }
    // Rows were written and files copied before the end; none of it stays.
    QVERIFY(job.counts().added > 0);
    QVERIFY(job.counts().filesCopied > 0);
    if (existing)
        QCOMPARE(snapshot(target), before);
    else
        QVERIFY2(!QFileInfo::exists(target), qPrintable(filesBelow(target).join('\n')));
}

// Cancel pressed just before the commit keeps nothing; pressed just after
// it (or inside the writer's end, while it syncs the files and commits) it is
// refused, and the job reports the database it made.
void TestDbJobs::backupCancelAroundCommit_data()
{
    QTest::addColumn<QString>("point"); // a kill point, or "disk-sync" inside end()
    QTest::addColumn<bool>("committed");
    QTest::newRow("before the commit") << "commit-asked" << false;
    QTest::newRow("after the commit began") << "commit-begun" << true;
    QTest::newRow("inside the writer's end") << "disk-sync" << true;
}

void TestDbJobs::backupCancelAroundCommit()
{
    QFETCH(QString, point);
    QFETCH(bool, committed);
    const QString target = localDatabasesFolder().absoluteFilePath("Archive");
    const LoadedStore source = loadStore(makePhoneStore(work("phone"), 12, 5));
    ProgressForm form(ids("IDS_BACKING_UP_SMS"));
    BackupSMSThread job(source.messages, QDir(target), QString(), &form);
    std::unique_ptr<CancelAtKillPoint> press;
    std::atomic_bool synced {false};
    if (point == "disk-sync") {
        // The last flush of a run is end()'s, just before its commit: count
        // the flushes of the same backup into another folder first.
        std::atomic_int flushes {0};
        ExportMessagesDb::diskSyncObserver = [&flushes](const QString &) { ++flushes; };
        {
            ProgressForm dryForm(ids("IDS_BACKING_UP_SMS"));
            BackupSMSThread dry(source.messages,
                                QDir(localDatabasesFolder().absoluteFilePath("Dry")), QString(),
                                &dryForm);
            QVERIFY(runUnder(dryForm, dry).ok);
        }
        QVERIFY(flushes > 0);
        const int last = flushes;
        auto seen = std::make_shared<std::atomic_int>(0);
        ExportMessagesDb::diskSyncObserver = [&form, &synced, seen, last](const QString &) {
            if (++*seen == last) {
                synced = true;
                pressCancelNow(form);
            }
        };
    } else {
        press = std::make_unique<CancelAtKillPoint>(form, point.toLatin1().constData());
    }
    const Outcome out = runUnder(form, job);
    ExportMessagesDb::diskSyncObserver = nullptr;
    QVERIFY(press ? press->pressed() : bool(synced));
    QCOMPARE(out.ok, committed);
    QVERIFY(out.stuck.isEmpty());
    QCOMPARE(form.cancelPressed(), !committed);
    if (committed) {
        QCOMPARE(out.boxes, QStringList {ids("IDS_SUC_BACKUP_%1_SMS").arg(12)});
        QCOMPARE(countRows(target, "message"), qint64(12));
    } else {
        QCOMPARE(out.boxes, QStringList());
        QVERIFY2(!QFileInfo::exists(target), qPrintable(filesBelow(target).join('\n')));
    }
}

namespace {

enum class WriterJob { BackupNew, BackupExisting, ExportDatabase };

} // namespace

// The database writer's own copy of an attachment file (a backup into a
// local database, the export as a database) sees Cancel between the chunks
// of one large file: nothing more is written once Cancel is taken, and
// nothing of the run stays, the partial copy under no name. A copy whose
// last chunk is written as Cancel comes is whole; the job then ends
// cancelled as between two messages.
void TestDbJobs::writerCopySeesCancelBetweenChunks_data()
{
    QTest::addColumn<int>("job");
    QTest::addColumn<int>("cancelAt"); // the chunk of 1 MiB (of 8) after which Cancel is pressed
    const struct
    {
        const char *name;
        WriterJob job;
    } jobs[] = {{"backup into a new database", WriterJob::BackupNew},
                {"backup into an existing database", WriterJob::BackupExisting},
                {"export as a database", WriterJob::ExportDatabase}};
    for (const auto &j : jobs) {
        QTest::addRow("%s, during the copy", j.name) << int(j.job) << 3;
        QTest::addRow("%s, as the last chunk is written", j.name) << int(j.job) << 8;
    }
}

void TestDbJobs::writerCopySeesCancelBetweenChunks()
{
    QFETCH(int, job);
    QFETCH(int, cancelAt);
    const auto kind = WriterJob(job);
    constexpr qint64 kChunk = 1 << 20;
    const QString video = work("phone/IMG_0001.MOV");
    {
        QDir().mkpath(work("phone"));
        QFile f(video);
        QVERIFY(f.open(QIODevice::WriteOnly));
        const QByteArray chunk(kChunk, 'v');
        for (int i = 0; i < 8; ++i)
            QCOMPARE(f.write(chunk), kChunk);
    }
    MessageFixture fx;
    _MsgChat *c = fx.chat({fx.handle("+15550001", "Ann")});
    c->chat_identifier = "+15550001";
    c->service_name = "SMS";
    c->guid = "SMS;-;+15550001";
    _MsgMessage *m = fx.message(c, nullptr, QString(kFFFC), 1000);
    m->guid = "C0FFEE00-0000-0000-0000-000000000001";
    _MsgAttachment *a = fx.attach(m, "video/quicktime", video);
    a->guid = "C0FFEE00-0000-0000-0000-0000000000A1";
    a->filename = "~/Library/SMS/Attachments/c0/00/C0FFEE/IMG_0001.MOV";
    a->transfer_name = "IMG_0001.MOV";

    const QString target = kind == WriterJob::ExportDatabase
            ? work("export")
            : localDatabasesFolder().absoluteFilePath("Archive");
    if (kind == WriterJob::BackupExisting) {
        MessageFixture first;
        _MsgChat *fc = first.chat({first.handle("+15550002")});
        fc->chat_identifier = "+15550002";
        fc->service_name = "SMS";
        fc->guid = "SMS;-;+15550002";
        first.message(fc, nullptr, "kept", 900)->guid = "C0FFEE00-0000-0000-0000-000000000002";
        ProgressForm form(ids("IDS_BACKING_UP_SMS"));
        BackupSMSThread backup(first.list(), QDir(target), QString(), &form);
        QVERIFY(runUnder(form, backup).ok);
        QCOMPARE(countRows(target, "message"), qint64(1));
    }
    if (kind == WriterJob::ExportDatabase)
        QVERIFY(QDir().mkpath(target));
    const StoreSnapshot before
            = kind == WriterJob::BackupExisting ? snapshot(target) : StoreSnapshot();

    std::unique_ptr<ProgressForm> form;
    std::unique_ptr<QThread> thread;
    if (kind == WriterJob::ExportDatabase) {
        form = std::make_unique<ProgressForm>(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
        thread = std::make_unique<ExportMessagesThread>(fx.list(), target, ExportDb, form.get());
    } else {
        form = std::make_unique<ProgressForm>(ids("IDS_BACKING_UP_SMS"));
        thread = std::make_unique<BackupSMSThread>(fx.list(), QDir(target), QString(), form.get());
    }
    CancelAtPiece press(*form, "copied-chunk", cancelAt);
    const Outcome out = runUnder(*form, *thread);
    QVERIFY(press.pressed());
    // Once Cancel is taken, not one chunk more is written.
    QCOMPARE(press.after(), 0);
    QVERIFY(!out.ok);
    QVERIFY(form->cancelPressed());
    QVERIFY(form->hasEnded());
    QCOMPARE(out.boxes, QStringList());
    QCOMPARE(out.stuck, QStringList());

    // Nothing of the run stays: no copy of the video under any name.
    switch (kind) {
    case WriterJob::BackupNew:
        QVERIFY2(!QFileInfo::exists(target), qPrintable(filesBelow(target).join('\n')));
        break;
    case WriterJob::BackupExisting:
        QCOMPARE(snapshot(target), before);
        break;
    case WriterJob::ExportDatabase: {
        QStringList left = filesBelow(target);
        // The export's database stays as it was made, without a row.
        left = left.filter(QRegularExpression("^(?!file-relay/var/mobile/Library/SMS/sms\\.db)"));
        QCOMPARE(left, QStringList());
        if (QFileInfo::exists(smsDbOf(target)))
            QCOMPARE(countRows(target, "attachment"), qint64(0));
        break;
    }
    }
    QCOMPARE(QDir(work("phone")).entryList(QDir::Files | QDir::Hidden),
             QStringList {"IMG_0001.MOV"});
}

// A backup into a database that cannot take it (damaged, cut short, on a
// disk that is full) fails with a box saying why and leaves the database and
// its files as they were; a backup of a database into itself adds nothing
// and says it holds every message.
void TestDbJobs::backupIntoADatabaseThatCannotTakeIt_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("box"); // a part of the one box shown
    QTest::newRow("damaged pages") << "damaged"
                                   << "could not be read: the file is damaged";
    QTest::newRow("cut short") << "cut"
                               << "could not be read: the file is damaged";
    QTest::newRow("full disk") << "full"
                               << "could not be read or written: the disk reported an error";
    QTest::newRow("into itself") << "itself"
                                 << "Successfully Backup 20 Messages to local Database.";
}

void TestDbJobs::backupIntoADatabaseThatCannotTakeIt()
{
    QFETCH(QString, target);
    QFETCH(QString, box);
    const QString store = localDatabasesFolder().absoluteFilePath("Kept");
    {
        const LoadedStore first = loadStore(makePhoneStore(work("first"), 20, 3));
        ProgressForm form(ids("IDS_BACKING_UP_SMS"));
        BackupSMSThread job(first.messages, QDir(store), QString(), &form);
        QVERIFY(runUnder(form, job).ok);
    }
    const QString db = smsDbOf(store);
    if (target == "damaged") {
        QFile f(db);
        QVERIFY(f.open(QIODevice::ReadWrite) && f.seek(100));
        QVERIFY(f.write(QByteArray(4000, 'x')) == 4000);
    } else if (target == "cut") {
        QVERIFY(QFile(db).resize(QFileInfo(db).size() / 2));
    }
    const bool readable = target == "full" || target == "itself";
    const QByteArray dbBytes = fileBytes(db);
    const QStringList files = filesBelow(store);
    const StoreSnapshot before = readable ? snapshot(store) : StoreSnapshot();

    const LoadedStore source
            = loadStore(target == "itself" ? store : makePhoneStore(work("phone"), 40, 11));
    ProgressForm form(ids("IDS_BACKING_UP_SMS"));
    BackupSMSThread job(source.messages, QDir(store), QString(), &form);
    Outcome out;
    {
        // The database may not grow by more than a few pages.
        std::optional<FileSizeLimit> limit;
        if (target == "full") {
            limit.emplace(QFileInfo(db).size() + 2048);
            QVERIFY(limit->active());
        }
        out = runUnder(form, job);
    }
    QVERIFY(out.stuck.isEmpty());
    QCOMPARE(out.ok, target == "itself");
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.first().contains(box), qPrintable(out.boxes.first()));
    if (readable) {
        QCOMPARE(snapshot(store), before);
    } else {
        QCOMPARE(fileBytes(db), dbBytes);
        QCOMPARE(filesBelow(store), files);
    }
}

// ------------------------------------------------------------------ delete

// A local database of two conversations: "A" with a text and a picture,
// "B" with one picture. Returns the store folder.
static QString makeLocalDb(const QString &phoneFolder, const QString &target)
{
    PhoneSmsDb phone(phoneFolder);
    const qint64 ha = phone.addHandle("+15551230001");
    const qint64 hb = phone.addHandle("+15551230002");
    const qint64 ca = phone.addChat(ha);
    const qint64 cb = phone.addChat(hb);
    phone.addText(ca, "hello A", ha, 400000000);
    const qint64 ma = phone.addText(ca, kFFFC, ha, 400000100);
    phone.addAttachment(ma, "a.jpg", "picture of A");
    const qint64 mb = phone.addText(cb, kFFFC, hb, 400000200, true);
    phone.addAttachment(mb, "b.jpg", "picture of B");
    phone.close();
    ExportMessagesDb writer {QDir(target), QString()};
    writer.begin();
    for (_MsgMessage *m : loadStore(phoneFolder).messages)
        writer.write(m);
    writer.end();
    return target;
}

static MsgMessageList messagesWhere(const LoadedStore &s,
                                    const std::function<bool(_MsgMessage *)> &f)
{
    MsgMessageList out;
    for (_MsgMessage *m : s.messages)
        if (f(m))
            out << m;
    sortMessages(out);
    return out;
}

void TestDbJobs::deleteRemovesRowsAndFiles()
{
    const QString store
            = makeLocalDb(work("phone"), localDatabasesFolder().absoluteFilePath("Two"));
    LoadedStore loaded = loadStore(store);
    QCOMPARE(loaded.messages.size(), 3);
    QString fileA, fileB;
    for (_MsgMessage *m : loaded.messages)
        for (_MsgAttachment *a : m->attachments)
            (m->chat->chat_identifier.endsWith("1") ? fileA : fileB) = a->localPath;
    QVERIFY(QFileInfo(fileA).isFile() && QFileInfo(fileB).isFile());

    // The picture of A and the whole of B.
    MsgMessageList doomed
            = messagesWhere(loaded, [](_MsgMessage *m) { return !m->attachments.isEmpty(); });
    QCOMPARE(doomed.size(), 2);
    QDir folder(store);
    ProgressForm form(ids("IDS_DELETING_MMS"));
    DeleteMMSThread job(&folder, &doomed, &form);
    const Outcome out = runUnder(form, job);
    QVERIFY(out.ok);
    QCOMPARE(out.boxes, QStringList {"Successfully Deleted 2 Messages."});

    QCOMPARE(countRows(store, "message"), qint64(1));
    QCOMPARE(countRows(store, "attachment"), qint64(0));
    QCOMPARE(countRows(store, "message_attachment_join"), qint64(0));
    // B lost its last message: its conversation and correspondent are gone.
    QCOMPARE(sqliteRows(smsDbOf(store), "select chat_identifier from chat"),
             QList<QVariantList>({{"+15551230001"}}));
    QCOMPARE(sqliteRows(smsDbOf(store), "select id from handle"),
             QList<QVariantList>({{"+15551230001"}}));
    QVERIFY(!QFileInfo::exists(fileA));
    QVERIFY(!QFileInfo::exists(fileB));
    // Their now empty folders went with them; the attachment folder stays.
    QVERIFY(!QFileInfo::exists(QFileInfo(fileA).path()));
    QVERIFY(QFileInfo(store + "/file-relay/var/mobile/Library/SMS/Attachments").isDir());
    QCOMPARE(job.filesRemoved(), 2);

    // A folder whose database has gone: an error, and no empty database.
    MsgMessageList rest = loadStore(store).messages;
    QDir gone(work("gone"));
    ProgressForm form2(ids("IDS_DELETING_MMS"));
    DeleteMMSThread job2(&gone, &rest, &form2);
    const Outcome out2 = runUnder(form2, job2);
    QVERIFY(!out2.ok);
    QCOMPARE(out2.boxes.size(), 1);
    QVERIFY(!QFileInfo::exists(smsDbOf(work("gone"))));
}

// The files go after the commit: one that cannot be removed then (its
// folder became read-only) is named in the report, not left unsaid.
void TestDbJobs::deleteNamesFilesItCouldNotRemove()
{
    const QString store
            = makeLocalDb(work("phone"), localDatabasesFolder().absoluteFilePath("Stuck"));
    LoadedStore loaded = loadStore(store);
    QString fileA, fileB;
    for (_MsgMessage *m : loaded.messages)
        for (_MsgAttachment *a : m->attachments)
            (m->chat->chat_identifier.endsWith("1") ? fileA : fileB) = a->localPath;
    QVERIFY(QFileInfo(fileA).isFile() && QFileInfo(fileB).isFile());
    const QString held = QFileInfo(fileA).absolutePath();
    // For root, permissions do not keep a file in its folder: the folder
    // is made immutable instead.
    const bool root = ::geteuid() == 0;
    if (root) {
        if (QProcess::execute("chattr", {"+i", held}) != 0)
            QSKIP("no immutable folders here");
    } else {
        QVERIFY(QFile::setPermissions(held, QFile::ReadOwner | QFile::ExeOwner));
    }
    auto restore = qScopeGuard([&] {
        if (root)
            QProcess::execute("chattr", {"-i", held});
        else
            QFile::setPermissions(held, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });

    MsgMessageList doomed
            = messagesWhere(loaded, [](_MsgMessage *m) { return !m->attachments.isEmpty(); });
    QCOMPARE(doomed.size(), 2);
    QDir folder(store);
    ProgressForm form(ids("IDS_DELETING_MMS"));
    DeleteMMSThread job(&folder, &doomed, &form);
    const Outcome out = runUnder(form, job);
    QVERIFY(out.ok);
    QCOMPARE(
            out.boxes,
            QStringList {"Successfully Deleted 2 Messages.<br/>1 attachment file(s) of the deleted "
                         "Messages could not be removed and are still on the disk:<br/>"
                         + QDir::toNativeSeparators(fileA)});
    QCOMPARE(countRows(store, "message"), qint64(1));
    QVERIFY(QFileInfo::exists(fileA));
    QVERIFY(!QFileInfo::exists(fileB));
    QCOMPARE(job.filesRemoved(), 1);
}

void TestDbJobs::deleteKeepsSharedAndForeignFiles()
{
    const QString store
            = makeLocalDb(work("phone"), localDatabasesFolder().absoluteFilePath("Two"));
    // The text of A also shows the picture of A (one attachment row for
    // two messages), and the picture of B names the database itself.
    RawSqlite db(smsDbOf(store));
    const qint64 text = db.scalar("select rowid from message where text='hello A'").toLongLong();
    const qint64 picA
            = db.scalar("select rowid from attachment where filename like '%a.jpg'").toLongLong();
    db.run("insert into message_attachment_join (message_id, attachment_id) values (?, ?)",
           {text, picA});
    db.run("update attachment set filename='~/Library/SMS/sms.db' where filename like '%b.jpg'");
    // A file outside the store that a forged local path would name.
    const QString outside = work("outside.jpg");
    QVERIFY(writeFile(outside, "not the archive's"));
    db.close();

    LoadedStore loaded = loadStore(store);
    QString fileA;
    MsgMessageList doomed;
    for (_MsgMessage *m : loaded.messages) {
        if (m->text == QString(kFFFC))
            doomed << m;
        if (m->text == QString(kFFFC) && m->attachments.first()->filename.endsWith("a.jpg"))
            fileA = m->attachments.first()->localPath;
    }
    QCOMPARE(doomed.size(), 2);
    QVERIFY(QFileInfo(fileA).isFile());
    _MsgAttachment forged;
    forged.filename = "~/Library/SMS/Attachments/zz/outside.jpg";
    forged.localPath = outside;
    doomed.first()->attachments.insert("forged", &forged);

    QDir folder(store);
    ProgressForm form(ids("IDS_DELETING_MMS"));
    DeleteMMSThread job(&folder, &doomed, &form);
    QVERIFY(runUnder(form, job).ok);
    doomed.first()->attachments.remove("forged");

    QCOMPARE(countRows(store, "message"), qint64(1));
    // The shared picture stays with the text that still shows it.
    QCOMPARE(countRows(store, "attachment"), qint64(1));
    QCOMPARE(fileBytes(fileA), QByteArray("picture of A"));
    QVERIFY(QFileInfo(smsDbOf(store)).isFile());
    QCOMPARE(fileBytes(outside), QByteArray("not the archive's"));
    QCOMPARE(job.filesRemoved(), 0);
}

void TestDbJobs::deleteKeepsAFileStoredAgainMeanwhile_data()
{
    QTest::addColumn<bool>("stillWriting");
    QTest::newRow("the backup commits before the files go") << false;
    // It has stored the row (finding the file there) but not committed
    // when the deletion comes to its files.
    QTest::newRow("the backup commits while the files go") << true;
}

// Another copy of the program backs up a deleted picture message again
// after the deletion's commit, before its removal of the files: the file
// was still there, so the backup stored its row naming it. The file stays
// with that row; the other deleted file goes, and nothing is reported as
// left behind.
void TestDbJobs::deleteKeepsAFileStoredAgainMeanwhile()
{
    QFETCH(bool, stillWriting);
    const QString phone = work("phone");
    const QString store = makeLocalDb(phone, localDatabasesFolder().absoluteFilePath("Two"));
    LoadedStore loaded = loadStore(store);
    MsgMessageList doomed
            = messagesWhere(loaded, [](_MsgMessage *m) { return m->text == QString(kFFFC); });
    QCOMPARE(doomed.size(), 2);
    QString fileA, fileB;
    for (const _MsgMessage *m : std::as_const(doomed)) {
        const QString path = m->attachments.first()->localPath;
        (path.endsWith("a.jpg") ? fileA : fileB) = path;
    }
    QVERIFY(QFileInfo(fileA).isFile() && QFileInfo(fileB).isFile());
    LoadedStore again = loadStore(phone);
    const MsgMessageList pictureA = messagesWhere(again, [](_MsgMessage *m) {
        return !m->attachments.isEmpty() && m->attachments.first()->filename.endsWith("a.jpg");
    });
    QCOMPARE(pictureA.size(), 1);

    int backups = 0;
    std::unique_ptr<QThread> other;
    std::atomic<bool> written {false};
    setKillPointHook([&](const char *point) {
        if (qstrcmp(point, "database-committed") != 0 || backups++)
            return;
        // The other program's backup, on a connection of its own.
        other.reset(QThread::create([&] {
            ExportMessagesDb writer {QDir(store), QString()};
            writer.begin();
            writer.write(pictureA.first());
            written = true;
            // Long enough for the deletion to reach its files meanwhile.
            if (stillWriting)
                QThread::msleep(300);
            writer.end();
        }));
        other->start();
        if (!stillWriting)
            other->wait();
        while (!written && !other->isFinished())
            QThread::yieldCurrentThread();
    });
    auto restore = qScopeGuard([&] {
        setKillPointHook({});
        if (other)
            other->wait();
    });
    QDir folder(store);
    ProgressForm form(ids("IDS_DELETING_MMS"));
    DeleteMMSThread job(&folder, &doomed, &form);
    const Outcome out = runUnder(form, job);
    QVERIFY(other && other->wait(60000));
    QCOMPARE(backups, 1);
    QVERIFY(out.ok);
    QCOMPARE(out.boxes, QStringList {"Successfully Deleted 2 Messages."});
    QCOMPARE(job.filesRemoved(), 1);
    QVERIFY(!QFileInfo::exists(fileB));
    QCOMPARE(sqliteScalar(smsDbOf(store),
                          "select count(*) from attachment where filename like '%a.jpg'")
                     .toInt(),
             1);
    QCOMPARE(fileBytes(fileA), QByteArray("picture of A"));
}

void TestDbJobs::deleteCancelledOrFailedKeepsArchive_data()
{
    QTest::addColumn<bool>("fail");
    QTest::newRow("cancelled") << false;
    QTest::newRow("failed") << true;
}

void TestDbJobs::deleteCancelledOrFailedKeepsArchive()
{
    QFETCH(bool, fail);
    const QString store
            = makeLocalDb(work("phone"), localDatabasesFolder().absoluteFilePath("Two"));
    LoadedStore loaded = loadStore(store);
    MsgMessageList all = loaded.messages;
    sortMessages(all);
    if (fail) {
        // The database refuses to delete the last message of the list.
        RawSqlite db(smsDbOf(store));
        db.exec(QString("create trigger refuse before delete on message when old.rowid=%1 "
                        "begin select raise(abort, 'refused by the archive'); end;")
                        .arg(all.last()->ROWID));
    }
    const StoreSnapshot before = snapshot(store);

    QDir folder(store);
    ProgressForm form(ids("IDS_DELETING_MMS"));
    DeleteMMSThread job(&folder, &all, &form);
    if (!fail)
        job.itemHook = cancelAfter(form, 2);
    const Outcome out = runUnder(form, job);
    QVERIFY(!out.ok);
    if (fail) {
        QCOMPARE(out.boxes.size(), 1);
        QVERIFY2(out.boxes.at(0).contains("refused by the archive"), qPrintable(out.boxes.at(0)));
    } else {
        QCOMPARE(out.boxes, QStringList());
    }
    QCOMPARE(snapshot(store), before);
}

// The deletion's point of no return is just before its record of the files
// and its commit: a Cancel before it deletes nothing, one after it (between
// the record and the commit, or after the commit) is refused and the
// deletion reported, so that the window takes the messages away.
void TestDbJobs::deleteCancelAroundCommit_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("committed");
    QTest::newRow("before the commit") << "commit-asked" << false;
    QTest::newRow("after the commit began") << "commit-begun" << true;
    QTest::newRow("between the file record and the commit") << "journal-written" << true;
    QTest::newRow("after the database's commit") << "database-committed" << true;
}

void TestDbJobs::deleteCancelAroundCommit()
{
    QFETCH(QString, point);
    QFETCH(bool, committed);
    const QString store
            = makeLocalDb(work("phone"), localDatabasesFolder().absoluteFilePath("Two"));
    LoadedStore loaded = loadStore(store);
    MsgMessageList all = loaded.messages;
    sortMessages(all);
    QStringList pictures;
    for (_MsgMessage *m : all)
        for (_MsgAttachment *a : m->attachments)
            pictures << a->localPath;
    QCOMPARE(pictures.size(), 2);
    const StoreSnapshot before = snapshot(store);

    QDir folder(store);
    ProgressForm form(ids("IDS_DELETING_MMS"));
    DeleteMMSThread job(&folder, &all, &form);
    Outcome out;
    {
        CancelAtKillPoint press(form, point.toLatin1().constData());
        out = runUnder(form, job);
        QVERIFY(press.pressed());
    }
    QCOMPARE(out.ok, committed);
    QVERIFY(out.stuck.isEmpty());
    if (committed) {
        QCOMPARE(out.boxes, QStringList {"Successfully Deleted 3 Messages."});
        QCOMPARE(countRows(store, "message"), qint64(0));
        for (const QString &p : std::as_const(pictures))
            QVERIFY2(!QFileInfo::exists(p), qPrintable(p));
    } else {
        QCOMPARE(out.boxes, QStringList());
        QCOMPARE(snapshot(store), before);
    }
}

// ---------------------------------------------------------------- extract

void TestDbJobs::extractCancelAroundCommit_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<bool>("kept");
    QTest::newRow("before the end") << "commit-asked" << false;
    QTest::newRow("after the end began") << "commit-begun" << true;
}

void TestDbJobs::extractCancelAroundCommit()
{
    QFETCH(QString, point);
    QFETCH(bool, kept);
    const QString src = work("store");
    std::vector<std::unique_ptr<_MsgAttachment>> attachments;
    _MsgMessage m;
    for (int i = 1; i <= 3; ++i) {
        auto a = std::make_unique<_MsgAttachment>();
        a->ROWID = i;
        a->filename = QString("pic%1.jpg").arg(i);
        a->localPath = QString("%1/%2.jpg").arg(src).arg(i);
        QVERIFY(writeFile(a->localPath, "bytes"));
        m.attachments.insert(QString::number(i), a.get());
        attachments.push_back(std::move(a));
    }
    const QString out = work("attachments(1)");
    ProgressForm form(ids("IDS_EXTRACTING_MEDIA_FILES"));
    AttachmentExtractThread job(&form, {&m}, out);
    Outcome res;
    {
        CancelAtKillPoint press(form, point.toLatin1().constData());
        res = runUnder(form, job);
        QVERIFY(press.pressed());
    }
    QCOMPARE(res.ok, kept);
    if (kept) {
        QCOMPARE(res.boxes.size(), 1);
        QCOMPARE(QDir(out).entryList(QDir::Files).size(), 3);
    } else {
        QCOMPARE(res.boxes, QStringList());
        QVERIFY(!QFileInfo::exists(out));
    }
}

void TestDbJobs::extractLeavesOutFilesItCannotRead_data()
{
    // One letter per attachment, in the job's order: o a file that reads,
    // p one that cannot be opened (no read permission), r one that opens but
    // whose read fails (an I/O error), m one missing from the store, b one
    // bigger than the disk takes.
    QTest::addColumn<QString>("files");
    QTest::newRow("unopenable first") << "poo";
    QTest::newRow("read error in the middle") << "oro";
    QTest::newRow("unopenable last") << "oop";
    QTest::newRow("read error first, unopenable last") << "roop";
    QTest::newRow("both kinds beside a missing file") << "opmro";
    QTest::newRow("more unreadable than the box names") << "pppppporrrrrr";
    QTest::newRow("all unreadable") << "prp";
    QTest::newRow("all unreadable or missing") << "mrpm";
    QTest::newRow("full disk after an unreadable file") << "pob";
    QTest::newRow("full disk before an unreadable file") << "obr";
}

// A file of the store that cannot be read is left out and named; the others
// are extracted all the same. Nothing read at all is no success. A folder
// that cannot take a file (a full disk) still stops the whole extraction.
void TestDbJobs::extractLeavesOutFilesItCannotRead()
{
    QFETCH(QString, files);
    // An open that fails, even for root: a file without read permission,
    // read while the capabilities that override permissions are dropped.
    // A read that fails after the open: the process's own memory at
    // address 0, which is never mapped.
    const QString ioError = QStringLiteral("/proc/self/mem");
    {
        QFile mem(ioError);
        char byte = 0;
        if (!mem.open(QIODevice::ReadOnly) || mem.read(&byte, 1) >= 0)
            QSKIP("/proc/self/mem does not fail its reads here");
    }
    const QString src = work("store");
    std::vector<std::unique_ptr<_MsgAttachment>> attachments;
    _MsgMessage m;
    m.date = 400000000;
    QStringList locked;
    QStringList unreadable;
    QStringList expectedNames;
    int missing = 0;
    for (int i = 0; i < files.size(); ++i) {
        const char kind = files.at(i).toLatin1();
        auto a = std::make_unique<_MsgAttachment>();
        a->ROWID = i + 1;
        a->guid = QString("ATT-%1").arg(i + 1);
        a->filename = QString("~/Library/SMS/Attachments/%1/pic%1.jpg").arg(i + 1);
        a->localPath = QString("%1/%2.jpg").arg(src).arg(i + 1);
        switch (kind) {
        case 'o':
            QVERIFY(writeFile(a->localPath, QString("picture %1").arg(i + 1).toUtf8()));
            expectedNames << QString("pic%1.jpg").arg(i + 1);
            break;
        case 'p':
            QVERIFY(writeFile(a->localPath, "never read"));
            QVERIFY(QFile::setPermissions(a->localPath, QFileDevice::Permissions()));
            locked << a->localPath;
            unreadable << a->localPath;
            break;
        case 'r':
            a->localPath = ioError;
            unreadable << a->localPath;
            break;
        case 'm':
            ++missing;
            break;
        case 'b':
            QVERIFY(writeFile(a->localPath, QByteArray(64 * 1024, 'b')));
            break;
        }
        m.attachments.insert(QString::number(i + 1), a.get());
        attachments.push_back(std::move(a));
    }

    const QString out = work("picked/attachments(20240101-120000)");
    ProgressForm form(ids("IDS_EXTRACTING_MEDIA_FILES"));
    AttachmentExtractThread job(&form, {&m}, out);
    Outcome res;
    {
        // Files may not grow beyond 4 KiB: a full disk for the big one.
        FileSizeLimit limit(files.contains('b') ? 4096 : -1);
        QVERIFY(limit.active());
        WithoutFileOverrides asUser;
        QVERIFY(asUser.ok());
        for (const QString &p : std::as_const(locked))
            QVERIFY2(!QFile(p).open(QIODevice::ReadOnly), qPrintable(p));
        ModalAnswerer answerer;
        // (Not on a full disk: the picture would be cut at its limit too.)
        const bool fullDisk = files.contains('b');
        answerer.act(QStringLiteral("QMessageBox"), [fullDisk](QWidget *box) {
            if (!fullDisk)
                saveShot(box, QStringLiteral("extract-left-out-%1").arg(QTest::currentDataTag()));
            ModalAnswerer::clickButton(box, QStringLiteral("btnOk"));
        });
        res = runJobUnderForm(form, &job, answerer);
    }
    for (const QString &p : std::as_const(locked))
        QFile::setPermissions(p, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    if (files.contains('b')) {
        // The full disk stops the job: an error, and the folder it made is
        // gone with what it held.
        QVERIFY(!res.ok);
        QCOMPARE(res.boxes.size(), 1);
        QVERIFY2(res.boxes.at(0).startsWith("An Error Occurred. <br/><br/>Copy attachment "),
                 qPrintable(res.boxes.at(0)));
        // The box says why: the file grew too large for the disk.
        QVERIFY2(res.boxes.at(0).endsWith(" error. File too large"), qPrintable(res.boxes.at(0)));
        QVERIFY(!QFileInfo::exists(work("picked")));
        return;
    }

    QString leftOut;
    if (missing > 0)
        leftOut += QString("<br/>%1 attachment file(s) were not extracted: the local database "
                           "holds no file for them.")
                           .arg(missing);
    leftOut += QString("<br/>%1 attachment file(s) were not extracted: they could not be read:")
                       .arg(unreadable.size());
    for (const QString &p : unreadable.mid(0, 10))
        leftOut += "<br/>" + p;
    if (unreadable.size() > 10)
        leftOut += QString("<br/>and %1 more (listed in the log).").arg(unreadable.size() - 10);

    if (expectedNames.isEmpty()) {
        // Nothing could be read: no success, and no empty folder left.
        QVERIFY(!res.ok);
        QCOMPARE(res.boxes,
                 QStringList {"An Error Occurred. <br/><br/>No attachment file was extracted."
                              + leftOut});
        QVERIFY(!QFileInfo::exists(work("picked")));
        return;
    }
    QVERIFY(res.ok);
    QCOMPARE(res.boxes,
             QStringList {QString("Successfully extacted %1 MMS attachment to %2.")
                                  .arg(expectedNames.size())
                                  .arg(out)
                          + leftOut});
    // The readable files, whole; nothing, not even an empty or partial
    // file, under the name of one that could not be read.
    QStringList names = QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                            | QDir::NoDotAndDotDot);
    names.sort();
    expectedNames.sort();
    QCOMPARE(names, expectedNames);
    for (const QString &name : std::as_const(expectedNames))
        QCOMPARE(fileBytes(out + "/" + name),
                 QString("picture %1").arg(name.mid(3).chopped(4)).toUtf8());
    QCOMPARE(job.writtenFiles().size(), expectedNames.size());
}

void TestDbJobs::jobsOnADatabaseWhoseFolderWent_data()
{
    QTest::addColumn<QString>("job");
    QTest::addColumn<bool>("existing"); // the user chose a database that was there
    QTest::addColumn<bool>("removed"); // its folder goes before the job opens it
    QTest::newRow("delete") << "delete" << true << true;
    QTest::newRow("backup into an existing database") << "backup" << true << true;
    QTest::newRow("backup into an existing database, left alone") << "backup" << true << false;
    QTest::newRow("backup into a new database") << "backup" << false << false;
}

// The folder of a local database is removed (by hand, by another copy of
// the program) between the user's choice and the job's open: the job fails,
// says that the database is gone and makes nothing; it used to make the
// folder anew with an empty database and report success. A new database
// the user asked for is made as before.
void TestDbJobs::jobsOnADatabaseWhoseFolderWent()
{
    QFETCH(QString, job);
    QFETCH(bool, existing);
    QFETCH(bool, removed);
    const QString phone = makePhoneStore(work("phone"), 20, 5);
    const LoadedStore source = loadStore(phone);
    const QString parent = localDatabasesFolder().absolutePath();
    const QString target = QDir(parent).absoluteFilePath("Family");
    QString store = target;
    if (existing)
        store = makeLocalDb(work("seed"), target);
    LoadedStore loaded;
    if (existing)
        loaded = loadStore(store);
    QVERIFY(QDir().mkpath(parent));
    QStringList before = QDir(parent).entryList(QDir::AllEntries | QDir::Hidden
                                                | QDir::NoDotAndDotDot);
    before.removeAll("Family");

    int opens = 0;
    setKillPointHook([&](const char *point) {
        if (QByteArray(point) != "store-opening")
            return;
        ++opens;
        if (removed)
            removeFolderRecursively(store);
    });
    const auto unhook = qScopeGuard([] { setKillPointHook({}); });
    Outcome out;
    int n = 0;
    if (job == "delete") {
        MsgMessageList doomed = loaded.messages;
        n = int(doomed.size());
        QDir folder(store);
        ProgressForm form(ids("IDS_DELETING_MMS"));
        DeleteMMSThread j(&folder, &doomed, &form);
        out = runUnder(form, j);
        QCOMPARE(j.gone().size(), 0);
    } else {
        n = int(source.messages.size());
        ProgressForm form(ids("IDS_BACKING_UP_SMS"));
        BackupSMSThread j(source.messages, QDir(store), QString(), &form);
        j.setExistingStore(existing);
        out = runUnder(form, j);
    }
    setKillPointHook({});
    QCOMPARE(opens, 1);
    const QString seen = out.boxes.join('\n');

    if (!removed) {
        QVERIFY2(out.ok, qPrintable(seen));
        QCOMPARE(out.boxes, QStringList {QString("Successfully Backup %1 Messages to local "
                                                 "Database.")
                                                 .arg(n)});
        QVERIFY(countRows(store, "message") >= n);
        return;
    }
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(seen.contains("is gone"), qPrintable(seen));
    QVERIFY2(!seen.contains("Successfully"), qPrintable(seen));
    // Nothing made: no folder, no database, nothing beside it.
    QVERIFY(!QFileInfo::exists(store));
    QVERIFY(!QFileInfo::exists(target));
    QStringList after = QDir(parent).entryList(QDir::AllEntries | QDir::Hidden
                                               | QDir::NoDotAndDotDot);
    QCOMPARE(after, before);
}

void TestDbJobs::outputFileNames_data()
{
    QTest::addColumn<QString>("filename");
    QTest::addColumn<QString>("transferName");
    QTest::addColumn<QString>("expected");
    QTest::newRow("phone path") << "~/Library/SMS/Attachments/ab/01/G/IMG_1.jpeg"
                                << ""
                                << "IMG_1.jpeg";
    QTest::newRow("climbing") << "../../../etc/passwd"
                              << ""
                              << "passwd";
    QTest::newRow("absolute") << "/etc/shadow"
                              << ""
                              << "shadow";
    QTest::newRow("backslashes") << "C:\\Users\\x\\pic.gif"
                                 << ""
                                 << "pic.gif";
    QTest::newRow("dot dot") << "~/Library/.."
                             << ""
                             << "attachment";
    QTest::newRow("dot dot with transfer name") << ".."
                                                << "photo.png"
                                                << "photo.png";
    QTest::newRow("forbidden characters") << "a:b*c?d\"e<f>g|h.png"
                                          << ""
                                          << "abcdefgh.png";
    QTest::newRow("control characters") << QString("x\ny\tz.txt") << ""
                                        << "xyz.txt";
    QTest::newRow("trailing dots and blanks") << " name. . "
                                              << ""
                                              << "name";
    QTest::newRow("device name") << "CON"
                                 << ""
                                 << "_CON";
    QTest::newRow("device name with suffix") << "nul.txt"
                                             << ""
                                             << "_nul.txt";
    QTest::newRow("not a device name") << "console.txt"
                                       << ""
                                       << "console.txt";
    QTest::newRow("empty everywhere") << ""
                                      << ""
                                      << "attachment";
    QTest::newRow("long") << QString(300, 'x') + ".jpg"
                          << "" << QString(196, 'x') + ".jpg";
    // A name shown turned around ("gpj.exe" read as "exe.jpg") or as nothing.
    QTest::newRow("bidi override") << QString::fromUtf8("x\u202Egpj.exe") << ""
                                   << "xgpj.exe";
    QTest::newRow("bidi marks only") << QString::fromUtf8("\u202E\u200F") << "photo.png"
                                     << "photo.png";
    QTest::newRow("hidden") << ".profile.jpg"
                            << ""
                            << "profile.jpg";
}

void TestDbJobs::outputFileNames()
{
    QFETCH(QString, filename);
    QFETCH(QString, transferName);
    QFETCH(QString, expected);
    _MsgAttachment a;
    a.filename = filename;
    a.transfer_name = transferName;
    QCOMPARE(AttachmentExtractThread::outputFileName(a), expected);
}

void TestDbJobs::extractWritesOnlyInsideItsFolder()
{
    // Attachment files as a store holds them, under hostile phone names.
    const QString src = work("store");
    struct Att
    {
        QString filename;
        QByteArray bytes; // null: no file in the store
    };
    const QList<QList<Att>> perMessage = {
            {{"~/Library/SMS/Attachments/01/same.tar.gz", "first"},
             {"~/Library/SMS/Attachments/02/same.tar.gz", "second"}},
            {{"~/Library/SMS/Attachments/03/same.tar.gz", "third"},
             {"../../outside.jpg", "climber"},
             {"/tmp/absolute.png", "absolute"}},
            {{"..", "dots"}, {"CON", "device"}, {"missing.jpg", QByteArray()}},
            {},
    };
    std::vector<std::unique_ptr<_MsgMessage>> messages;
    std::vector<std::unique_ptr<_MsgAttachment>> attachments;
    MsgMessageList list;
    int n = 0;
    for (const QList<Att> &atts : perMessage) {
        auto m = std::make_unique<_MsgMessage>();
        m->date = 400000000 + 1000 * int(messages.size());
        for (const Att &att : atts) {
            auto a = std::make_unique<_MsgAttachment>();
            a->ROWID = ++n;
            a->filename = att.filename;
            a->localPath = QString("%1/%2/file").arg(src).arg(n);
            if (!att.bytes.isNull())
                QVERIFY(writeFile(a->localPath, att.bytes));
            m->attachments.insert(QString::number(n), a.get());
            attachments.push_back(std::move(a));
        }
        list << m.get();
        messages.push_back(std::move(m));
    }

    const QString parent = work("picked");
    QVERIFY(QDir().mkpath(parent));
    const QString out = parent + "/attachments(20240101-120000)";
    ProgressForm form(ids("IDS_EXTRACTING_MEDIA_FILES"));
    AttachmentExtractThread job(&form, list, out);
    const Outcome res = runUnder(form, job);
    QVERIFY(res.ok);
    // The attachment without a file in the store is named as left out.
    QCOMPARE(res.boxes,
             QStringList {QString("Successfully extacted 7 MMS attachment to %1.<br/>1 attachment "
                                  "file(s) were not extracted: the local database holds no file "
                                  "for them.")
                                  .arg(out)});

    QCOMPARE(QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList {"attachments(20240101-120000)"});
    QStringList names = QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    names.sort();
    QCOMPARE(names,
             QStringList({"_CON", "absolute.png", "file", "outside.jpg", "same(1).gz", "same(2).gz",
                          "same.tar.gz"}));
    // The first of a name keeps it; the later ones are numbered in order.
    QCOMPARE(fileBytes(out + "/same.tar.gz"), QByteArray("first"));
    QCOMPARE(fileBytes(out + "/same(1).gz"), QByteArray("second"));
    QCOMPARE(fileBytes(out + "/same(2).gz"), QByteArray("third"));
    // No usable name at all: the name of the store's file.
    QCOMPARE(fileBytes(out + "/file"), QByteArray("dots"));
    QVERIFY(!QFileInfo::exists(work("outside.jpg")));
    // Each file carries its message's date.
    const QDateTime second = QDateTime::fromSecsSinceEpoch(400001000 + kIosEpochOffset, Qt::UTC);
    QCOMPARE(QFileInfo(out + "/outside.jpg").lastModified().toUTC(), second);
    QCOMPARE(QFileInfo(out + "/same.tar.gz").lastModified().toUTC(),
             QDateTime::fromSecsSinceEpoch(400000000 + kIosEpochOffset, Qt::UTC));

    // A list without attachments leaves an empty folder and reports 0.
    ProgressForm form2(ids("IDS_EXTRACTING_MEDIA_FILES"));
    AttachmentExtractThread none(&form2, MsgMessageList {messages.back().get()}, out + "-none");
    const Outcome res2 = runUnder(form2, none);
    QVERIFY(res2.ok);
    QCOMPARE(res2.boxes,
             QStringList {
                     QString("Successfully extacted 0 MMS attachment to %1.").arg(out + "-none")});
    QVERIFY(QDir(out + "-none").isEmpty());

    // A folder that cannot be made (a file stands in its way) is an error.
    QVERIFY(writeFile(parent + "/blocker", "a file"));
    ProgressForm form3(ids("IDS_EXTRACTING_MEDIA_FILES"));
    AttachmentExtractThread blocked(&form3, list, parent + "/blocker/attachments(1)");
    const Outcome res3 = runUnder(form3, blocked);
    QVERIFY(!res3.ok);
    QCOMPARE(res3.boxes.size(), 1);
    QCOMPARE(fileBytes(parent + "/blocker"), QByteArray("a file"));
}

void TestDbJobs::extractCancelledRemovesOnlyItsOwnFiles()
{
    const QString src = work("store");
    std::vector<std::unique_ptr<_MsgAttachment>> attachments;
    _MsgMessage m;
    for (int i = 1; i <= 4; ++i) {
        auto a = std::make_unique<_MsgAttachment>();
        a->ROWID = i;
        a->filename = QString("pic%1.jpg").arg(i);
        a->localPath = QString("%1/%2.jpg").arg(src).arg(i);
        QVERIFY(writeFile(a->localPath, "bytes"));
        m.attachments.insert(QString::number(i), a.get());
        attachments.push_back(std::move(a));
    }

    // A new folder (with a new parent) goes altogether.
    {
        const QString out = work("new/attachments(1)");
        ProgressForm form(ids("IDS_EXTRACTING_MEDIA_FILES"));
        AttachmentExtractThread job(&form, {&m}, out);
        job.itemHook = cancelAfter(form, 2);
        const Outcome res = runUnder(form, job);
        QVERIFY(!res.ok);
        QCOMPARE(res.boxes, QStringList());
        QCOMPARE(job.writtenFiles().size(), 0);
        QVERIFY(!QFileInfo::exists(out));
        QVERIFY(!QFileInfo::exists(work("new")));
    }
    // A folder that was there keeps what the user had in it.
    {
        const QString out = work("attachments(2)");
        QVERIFY(writeFile(out + "/pic1.jpg", "the user's own"));
        ProgressForm form(ids("IDS_EXTRACTING_MEDIA_FILES"));
        AttachmentExtractThread job(&form, {&m}, out);
        job.itemHook = cancelAfter(form, 2);
        QVERIFY(!runUnder(form, job).ok);
        QCOMPARE(QDir(out).entryList(QDir::Files), QStringList {"pic1.jpg"});
        QCOMPARE(fileBytes(out + "/pic1.jpg"), QByteArray("the user's own"));
    }
}

// ---------------------------------------------------------------- convert

void TestDbJobs::convertOldDatabases()
{
    // One old database in the legacy "data" folder, one already under
    // "local_databases".
    const QString legacy = dataFolder().absoluteFilePath("data/Old Phone");
    OldDb old(legacy);
    const qint64 h1 = old.handle("+15551230001", "Ann");
    const qint64 h2 = old.handle("+15551230002");
    old.message(h1, "first", 978307200, false);
    const qint64 both = old.message(h1, QString("pictures") + kFFFC, 1300000000, true, "subj");
    old.attachment(both, "p1.jpg", "image/jpeg", "jpeg bytes");
    old.attachment(both, "sub/p2.png", "IMAGE/PNG", "png bytes");
    const qint64 parts = old.message(h2, "", 1300000100, false);
    old.attachment(parts, "note.txt", "text/plain", "  a note  \n");
    old.attachment(parts, "blank.txt", "text/plain", " \n\t");
    old.attachment(parts, "doc.pdf", "application/pdf", "pdf");
    old.attachment(parts, "../../../secret.jpg", "image/jpeg", QByteArray());
    old.message(4242, "nobody", 1300000200, false); // no handle row
    old.close();
    QVERIFY(writeFile(dataFolder().absoluteFilePath("secret.jpg"), "outside the old folder"));
    const QByteArray oldBytes = fileBytes(legacy + "/mms.db");

    const QString inPlace = localDatabasesFolder().absoluteFilePath("Kept");
    OldDb old2(inPlace);
    old2.message(old2.handle("friend@example.com"), "hi", 1300000300, false);
    old2.close();

    QCOMPARE(UpdateLocalDbThread::oldDatabaseFolders(), QStringList({inPlace, legacy}));
    ProgressForm form("update");
    form.setCancelEnabled(false);
    UpdateLocalDbThread job(&form);
    const Outcome out = runUnder(form, job);
    QVERIFY(out.ok);
    // The message whose correspondent the old database lacks is not
    // converted, and the report says so.
    QCOMPARE(out.boxes,
             QStringList {"Successfully updated local database. Please restart software."
                          "<br/><br/>Old Phone: 1 message(s) of the old database name no "
                          "correspondent and were not converted; they stay in the old file "
                          + QDir::toNativeSeparators(legacy + "/mms.db-bak") + "."});

    // The old files stay, renamed and untouched.
    QVERIFY(!QFileInfo::exists(legacy + "/mms.db"));
    QCOMPARE(fileBytes(legacy + "/mms.db-bak"), oldBytes);
    QVERIFY(QFileInfo(inPlace + "/mms.db-bak").isFile());
    QVERIFY(UpdateLocalDbThread::oldDatabaseFolders().isEmpty());

    const QString target = localDatabasesFolder().absoluteFilePath("Old Phone");
    const QList<StoredMessage> stored = storedMessages(target);
    QStringList texts;
    for (const StoredMessage &m : stored)
        texts << m.text;
    QCOMPARE(texts,
             QStringList({"first", "pictures", QString(kFFFC), QString(kFFFC), "  a note  \n",
                          QString(kFFFC)}));
    QCOMPARE(stored.at(0).date, qint64(0));
    QCOMPARE(stored.at(0).fromMe, 0);
    QCOMPARE(stored.at(1).fromMe, 1);
    QCOMPARE(stored.at(1).date, qint64(1300000000 - 978307200));
    // One conversation per address, its guid made of the address.
    QCOMPARE(stored.at(0).chatGuid, QString("SMS;-;+15551230001"));
    QCOMPARE(stored.at(2).chatGuid, QString("SMS;-;+15551230001"));
    QCOMPARE(stored.at(4).chatGuid, QString("SMS;-;+15551230002"));
    QCOMPARE(countRows(target, "chat"), qint64(2));
    QCOMPARE(sqliteScalar(smsDbOf(target), "select _ct_name from handle where id='+15551230001'"),
             QVariant("Ann"));

    // Pictures: their own messages with their files.
    const StoredMessage &p1 = stored.at(2);
    const QString guid = md5Guid(QByteArray("attachments/p1.jpg"));
    QCOMPARE(p1.attachmentFilename,
             QString("~/Library/SMS/Attachments/%1/%2/%3/p1.jpg")
                     .arg(guid.left(2).toLower(), guid.mid(2, 2).toLower(), guid));
    QCOMPARE(p1.attachmentBytes, QByteArray("jpeg bytes"));
    QCOMPARE(p1.attachmentMime, QString("image/jpeg"));
    QCOMPARE(stored.at(3).attachmentBytes, QByteArray("png bytes"));
    QCOMPARE(
            sqliteScalar(smsDbOf(target), "select uti from attachment where mime_type='IMAGE/PNG'"),
            QVariant("public.PNG"));
    // A name that climbs out of the old folder brings no file along.
    QVERIFY(stored.at(5).attachmentFilename.endsWith("/secret.jpg"));
    QVERIFY(stored.at(5).attachmentBytes.isEmpty());
    for (const QString &f : filesBelow(target))
        QVERIFY2(!f.contains("secret"), qPrintable(f));

    // The old database already under local_databases became the same folder's database.
    QCOMPARE(storedMessages(inPlace).size(), 1);
    QCOMPARE(storedMessages(inPlace).at(0).chatGuid, QString("SMS;-;friend@example.com"));
}

void TestDbJobs::convertAgainAddsNothingAndKeepsEarlierBackup()
{
    const QString folder = localDatabasesFolder().absoluteFilePath("Twice");
    OldDb old(folder);
    const qint64 m = old.message(old.handle("+15551230001"), "text", 1300000000, false);
    old.attachment(m, "p.jpg", "image/jpeg", "bytes");
    old.close();
    const QByteArray oldBytes = fileBytes(folder + "/mms.db");

    UpdateLocalDbThread direct(nullptr);
    direct.convertOldLocalDb(QDir(folder), QDir(folder));
    const StoreSnapshot once = snapshot(folder);
    QVERIFY(QFileInfo(folder + "/mms.db").isFile());
    // A backup of an earlier run is in the way of the rename.
    QVERIFY(writeFile(folder + "/mms.db-bak", "an earlier backup"));

    ProgressForm form("update");
    UpdateLocalDbThread job(&form);
    QVERIFY(runUnder(form, job).ok);
    QCOMPARE(fileBytes(folder + "/mms.db-bak"), QByteArray("an earlier backup"));
    QCOMPARE(fileBytes(folder + "/mms(1).db-bak"), oldBytes);
    QVERIFY(!QFileInfo::exists(folder + "/mms.db"));
    const StoreSnapshot twice = snapshot(folder);
    QCOMPARE(twice.rows, once.rows);
    QCOMPARE(countRows(folder, "message"), qint64(2));
}

void TestDbJobs::convertFailureKeepsOldFileAndTarget()
{
    // The first folder converts; the second lacks the attachment tables and
    // fails; the third is not visited.
    const QString data = dataFolder().absoluteFilePath("data");
    OldDb good(data + "/A good");
    good.message(good.handle("+15551230001"), "fine", 1300000000, false);
    good.close();
    OldDb bad(data + "/B bad", false);
    bad.message(bad.handle("+15551230002"), "lost?", 1300000000, false);
    bad.close();
    OldDb later(data + "/C later");
    later.message(later.handle("+15551230003"), "later", 1300000000, false);
    later.close();
    const QByteArray badBytes = fileBytes(data + "/B bad/mms.db");

    // An existing archive of the failing one's name stays as it was.
    const QString existing
            = makeLocalDb(work("phone"), localDatabasesFolder().absoluteFilePath("B bad"));
    const StoreSnapshot before = snapshot(existing);

    QStringList order = UpdateLocalDbThread::oldDatabaseFolders();
    QCOMPARE(order.size(), 3);
    ProgressForm form("update");
    UpdateLocalDbThread job(&form);
    const Outcome out = runUnder(form, job);
    QVERIFY(!out.ok);
    QCOMPARE(out.boxes.size(), 1);
    QVERIFY2(out.boxes.at(0).contains("attachment"), qPrintable(out.boxes.at(0)));

    QCOMPARE(fileBytes(data + "/B bad/mms.db"), badBytes);
    QVERIFY(!QFileInfo::exists(data + "/B bad/mms.db-bak"));
    QCOMPARE(snapshot(existing), before);
    // The failed folder is still usable as it was.
    QCOMPARE(sqliteScalar(data + "/B bad/mms.db", "select body from message"), QVariant("lost?"));
    // Visited folders come in listing order; the ones before the failure are done.
    const int badAt = order.indexOf(data + "/B bad");
    // What was converted before the failure stays, and the box says so.
    QCOMPARE(out.boxes.at(0).contains("These local databases were updated"), badAt > 0);
    for (int i = 0; i < badAt; ++i)
        QVERIFY2(out.boxes.at(0).contains(QDir(order.at(i)).dirName()),
                 qPrintable(out.boxes.at(0)));
    for (int i = 0; i < order.size(); ++i) {
        const bool done = i < badAt;
        QCOMPARE(QFileInfo::exists(order.at(i) + "/mms.db-bak"), done);
        if (order.at(i) != data + "/B bad")
            QCOMPARE(QFileInfo::exists(
                             localDatabasesFolder().absoluteFilePath(QDir(order.at(i)).dirName())),
                     done);
    }

    // A failure on a new target leaves no database behind.
    removeFolderRecursively(existing);
    UpdateLocalDbThread direct(nullptr);
    QVERIFY_THROWS_EXCEPTION(std::exception,
                             direct.convertOldLocalDb(QDir(data + "/B bad"), QDir(existing)));
    QVERIFY(!QFileInfo::exists(existing));
    // Nor does one in the old database's own folder.
    const QString inPlace = localDatabasesFolder().absoluteFilePath("In place");
    QVERIFY(QDir().mkpath(inPlace));
    QVERIFY(QFile::copy(data + "/B bad/mms.db", inPlace + "/mms.db"));
    QVERIFY_THROWS_EXCEPTION(std::exception,
                             direct.convertOldLocalDb(QDir(inPlace), QDir(inPlace)));
    QCOMPARE(QDir(inPlace).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList {"mms.db"});
}

void TestDbJobs::convertWhoseRenameFailsAfterCommit()
{
    // The messages are committed into the new local database; only then
    // does the old file fail to take its new name (its change record cannot
    // be written: a folder stands in its place). The box tells both, and
    // the next start converts the old file again, storing nothing twice.
    const QString old = dataFolder().absoluteFilePath("data/Stuck");
    OldDb stuck(old);
    stuck.message(stuck.handle("+15551230001"), "kept", 1300000000, false);
    stuck.close();
    const QByteArray oldBytes = fileBytes(old + "/mms.db");
    const QString obstacle = old + "/.swap-journal.new";
    QVERIFY(QDir().mkpath(obstacle + "/in the way"));
    const QString target = localDatabasesFolder().absoluteFilePath("Stuck");

    {
        ProgressForm form("update");
        form.setCancelEnabled(false);
        UpdateLocalDbThread job(&form);
        const Outcome out = runUnder(form, job);
        QVERIFY(!out.ok);
        QCOMPARE(out.boxes.size(), 1);
        const QString &box = out.boxes.at(0);
        QVERIFY2(box.contains("The messages of the old database "
                              + QDir::toNativeSeparators(old + "/mms.db")
                              + " were copied into its local database, but the old file could "
                                "not be renamed"),
                 qPrintable(box));
        QVERIFY2(box.contains("These local databases were updated: Stuck."), qPrintable(box));
    }
    QCOMPARE(fileBytes(old + "/mms.db"), oldBytes);
    QVERIFY(!QFileInfo::exists(old + "/mms.db-bak"));
    QCOMPARE(countRows(target, "message"), qint64(1));
    QCOMPARE(UpdateLocalDbThread::oldDatabaseFolders(), QStringList {old});

    removeFolderRecursively(obstacle);
    ProgressForm form("update");
    form.setCancelEnabled(false);
    UpdateLocalDbThread job(&form);
    QVERIFY(runUnder(form, job).ok);
    QCOMPARE(fileBytes(old + "/mms.db-bak"), oldBytes);
    QCOMPARE(countRows(target, "message"), qint64(1));
}

void TestDbJobs::convertWithNothingToDo()
{
    QVERIFY(QDir().mkpath(localDatabasesFolder().absoluteFilePath("Current")));
    ProgressForm form("update");
    UpdateLocalDbThread job(&form);
    const Outcome out = runUnder(form, job);
    QVERIFY(out.ok);
    QCOMPARE(out.boxes,
             QStringList {"Successfully updated local database. Please restart software."});
}

// An older release stopped while it wrote its database leaves "mms.db"
// with what it had written of the unfinished change in the file and the
// old contents in a journal beside it; one in write-ahead mode leaves
// committed messages in its log. Either is converted as it stood at its
// last commit, and the old files stay as they were (renamed together).
void TestDbJobs::convertAnOldFileLeftMidWrite_data()
{
    QTest::addColumn<QString>("left"); // what lies beside "mms.db"
    QTest::newRow("hot journal") << "-journal";
    QTest::newRow("write-ahead log") << "-wal";
}

void TestDbJobs::convertAnOldFileLeftMidWrite()
{
    QFETCH(QString, left);
    const QString writing = work("writing");
    const QString folder = dataFolder().absoluteFilePath("data/Stopped");
    QVERIFY(QDir().mkpath(folder));
    {
        OldDb old(writing);
        const qint64 h = old.handle("+15551230001");
        old.message(h, "first", 1300000000, false);
        old.message(h, "second", 1300000100, true);
        old.close();
    }
    {
        RawSqlite db(writing + "/mms.db");
        if (left == "-wal") {
            db.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
            // Committed into the log only: the copy below is taken before
            // the connection's close would move it into the file.
            db.run("INSERT INTO message (handle_id, body, date, is_send) VALUES (1, 'in the "
                   "log', 1300000200, 0)");
        } else {
            // The unfinished change: a message added, one changed, and
            // enough besides for the pages to reach the file.
            db.exec("PRAGMA journal_mode=DELETE; PRAGMA cache_size=10; BEGIN;"
                    "INSERT INTO message (handle_id, body, date, is_send) VALUES (1, "
                    "'unfinished', 1300000300, 0);"
                    "UPDATE message SET body='changed' WHERE body='first';"
                    "CREATE TABLE scratch(x);"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                    "INSERT INTO scratch SELECT randomblob(4000) FROM n;");
        }
        QVERIFY(QFileInfo(writing + "/mms.db" + left).size() > 0);
        QVERIFY(QFile::copy(writing + "/mms.db", folder + "/mms.db"));
        QVERIFY(QFile::copy(writing + "/mms.db" + left, folder + "/mms.db" + left));
    }
    const QByteArray oldBytes = fileBytes(folder + "/mms.db");
    const QByteArray leftBytes = fileBytes(folder + "/mms.db" + left);

    ProgressForm form("update");
    form.setCancelEnabled(false);
    UpdateLocalDbThread job(&form);
    const Outcome out = runUnder(form, job);
    QVERIFY2(out.ok, qPrintable(out.boxes.join('\n')));
    QCOMPARE(out.boxes,
             QStringList {"Successfully updated local database. Please restart software."});

    const QString target = localDatabasesFolder().absoluteFilePath("Stopped");
    QStringList texts;
    for (const StoredMessage &m : storedMessages(target))
        texts << m.text;
    QCOMPARE(texts, left == "-wal" ? QStringList({"first", "second", "in the log"})
                                   : QStringList({"first", "second"}));
    // The old file and what lay beside it, renamed together and unchanged.
    QVERIFY(!QFileInfo::exists(folder + "/mms.db"));
    QVERIFY(!QFileInfo::exists(folder + "/mms.db" + left));
    QCOMPARE(fileBytes(folder + "/mms.db-bak"), oldBytes);
    QCOMPARE(fileBytes(folder + "/mms.db-bak" + left), leftBytes);
}

// Two old databases of one name (one under "local_databases", one in the
// legacy "data" folder) are converted into one local database; two
// converted databases are merged by a backup. Their attachments carry ids
// made of their file names only, so a picture named as one of the other
// database has the same id: each message must still show its own picture,
// and merging again adds nothing.
void TestDbJobs::sameAttachmentNameOfTwoDatabases_data()
{
    QTest::addColumn<QString>("path"); // "convert" or "backup"
    QTest::addColumn<bool>("sameBytes"); // the two files are one picture
    QTest::newRow("convert, two pictures") << "convert" << false;
    QTest::newRow("convert, one picture") << "convert" << true;
    QTest::newRow("backup, two pictures") << "backup" << false;
    QTest::newRow("backup, one picture") << "backup" << true;
}

void TestDbJobs::sameAttachmentNameOfTwoDatabases()
{
    QFETCH(QString, path);
    QFETCH(bool, sameBytes);
    const QByteArray firstBytes = "the first picture";
    const QByteArray secondBytes = sameBytes ? firstBytes : QByteArray("the second one");
    const qint64 firstDate = 1300000000, secondDate = 1300000500;
    // Each old database: one picture message "IMG_1.jpg" from one number.
    auto makeOld = [](const QString &folder, qint64 date, const QByteArray &bytes) {
        OldDb old(folder);
        const qint64 m = old.message(old.handle("+15551230001"), "", date, false);
        old.attachment(m, "IMG_1.jpg", "image/jpeg", bytes);
        old.close();
    };
    const QString target = localDatabasesFolder().absoluteFilePath("Same");
    QString again; // a folder whose "mms.db" the second merge takes again
    const QString other = localDatabasesFolder().absoluteFilePath("Other");
    std::function<void()> merge;
    if (path == "convert") {
        makeOld(target, firstDate, firstBytes);
        again = dataFolder().absoluteFilePath("data/Same");
        makeOld(again, secondDate, secondBytes);
        ProgressForm form("update");
        form.setCancelEnabled(false);
        UpdateLocalDbThread job(&form);
        QVERIFY(runUnder(form, job).ok);
        // The legacy one's old file taken again, as when its rename failed.
        QVERIFY(QFile::rename(again + "/mms.db-bak", again + "/mms.db"));
        merge = [&] {
            UpdateLocalDbThread direct(nullptr);
            direct.convertOldLocalDb(QDir(again), QDir(target));
        };
    } else {
        makeOld(dataFolder().absoluteFilePath("data/Same"), firstDate, firstBytes);
        makeOld(dataFolder().absoluteFilePath("data/Other"), secondDate, secondBytes);
        ProgressForm form("update");
        UpdateLocalDbThread job(&form);
        QVERIFY(runUnder(form, job).ok);
        merge = [&] {
            const LoadedStore source = loadStore(other);
            ProgressForm form(ids("IDS_BACKING_UP_SMS"));
            BackupSMSThread job(source.messages, QDir(target), QString(), &form);
            QVERIFY(runUnder(form, job).ok);
        };
        merge();
    }

    auto check = [&] {
        const QList<StoredMessage> stored = storedMessages(target);
        QCOMPARE(stored.size(), 2);
        for (const StoredMessage &m : stored) {
            QCOMPARE(m.attachmentMime, QString("image/jpeg"));
            QVERIFY(m.attachmentFilename.endsWith("/IMG_1.jpg"));
            const bool first = m.date == firstDate - 978307200;
            QCOMPARE(m.attachmentBytes, first ? firstBytes : secondBytes);
        }
        // One picture is kept once.
        QCOMPARE(countRows(target, "attachment"), qint64(sameBytes ? 1 : 2));
    };
    check();
    if (QTest::currentTestFailed())
        return;
    const StoreSnapshot once = snapshot(target);
    merge();
    check();
    QCOMPARE(snapshot(target), once);
}

void TestDbJobs::convertOnAFullDiskConvertsAgain_data()
{
    QTest::addColumn<int>("tooBig");
    QTest::addColumn<bool>("link");
    QTest::newRow("full disk, 2 of 3 pictures copied") << 1 << false;
    QTest::newRow("full disk, 1 of 3 pictures copied") << 2 << false;
    QTest::newRow("full disk, no picture copied") << 3 << false;
    QTest::newRow("full disk and a link refused") << 1 << true;
    QTest::newRow("a link refused, the rest copied") << 0 << true;
}

// Pictures that cannot be copied (files may not grow beyond 1 MiB, as on a
// full disk) leave their messages without the file: the conversion says how
// many and keeps the old file under its name, so that the next start, with
// room, converts it again, brings the files and stores no message twice. A
// file refused (a link) is no matter of room: it is named, and the old file
// is renamed all the same.
void TestDbJobs::convertOnAFullDiskConvertsAgain()
{
    QFETCH(int, tooBig);
    QFETCH(bool, link);
    const QString folder = dataFolder().absoluteFilePath("data/Pictures");
    OldDb old(folder);
    const qint64 h = old.handle("+15551230001");
    old.message(h, "text first", 1300000000, false);
    QList<QByteArray> pictures;
    for (int i = 0; i < 3; ++i) {
        const QByteArray bytes
                = i < tooBig ? QByteArray((2 << 20) + i, char('a' + i)) : QByteArray(100 + i, 'p');
        pictures << bytes;
        old.attachment(old.message(h, QString(kFFFC), 1300000060 + i, true),
                       QString("p%1.jpg").arg(i), "image/jpeg", bytes);
    }
    if (link) {
        const qint64 m = old.message(h, QString(kFFFC), 1300000100, false);
        old.attachment(m, "link.jpg", "image/jpeg", QByteArray());
        QVERIFY(QFile::link(folder + "/attachments/p0.jpg", folder + "/attachments/link.jpg"));
    }
    old.close();
    const QByteArray oldBytes = fileBytes(folder + "/mms.db");
    const QString target = localDatabasesFolder().absoluteFilePath("Pictures");
    const qint64 messages = 4 + (link ? 1 : 0);
    auto copiedPictures = [&] {
        int n = 0;
        for (const StoredMessage &m : storedMessages(target))
            n += pictures.contains(m.attachmentBytes) ? 1 : 0;
        return n;
    };

    {
        FileSizeLimit limit(1 << 20);
        QVERIFY(limit.active());
        ProgressForm form("update");
        form.setCancelEnabled(false);
        UpdateLocalDbThread job(&form);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("stored without its file"));
        for (int i = 1; i < tooBig + (link ? 1 : 0); ++i)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("stored without its file"));
        const Outcome out = runUnder(form, job);
        QCOMPARE(out.boxes.size(), 1);
        const QString &box = out.boxes.at(0);
        QCOMPARE(out.ok, tooBig == 0);
        QCOMPARE(box.startsWith("Successfully"), tooBig == 0);
        QCOMPARE(box.contains(QString("but %1 attachment file(s) could not be copied").arg(tooBig)),
                 tooBig > 0);
        QVERIFY2(box.contains("Pictures: 1 attachment file(s) were not copied: each is a link")
                         == link,
                 qPrintable(box));
        QCOMPARE(QFileInfo::exists(folder + "/mms.db"), tooBig > 0);
        QCOMPARE(QFileInfo::exists(folder + "/mms.db-bak"), tooBig == 0);
        QCOMPARE(countRows(target, "message"), messages);
        QCOMPARE(copiedPictures(), 3 - tooBig);
    }
    if (tooBig == 0)
        return;
    QCOMPARE(UpdateLocalDbThread::oldDatabaseFolders(), QStringList {folder});
    const qint64 attachments = countRows(target, "attachment");

    // The next start, with room.
    ProgressForm form("update");
    form.setCancelEnabled(false);
    UpdateLocalDbThread job(&form);
    if (link)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("stored without its file"));
    const Outcome out = runUnder(form, job);
    QVERIFY(out.ok);
    QCOMPARE(out.boxes.value(0).startsWith(
                     "Successfully updated local database. Please restart software."),
             true);
    QCOMPARE(fileBytes(folder + "/mms.db-bak"), oldBytes);
    QVERIFY(!QFileInfo::exists(folder + "/mms.db"));
    QCOMPARE(countRows(target, "message"), messages);
    QCOMPARE(countRows(target, "attachment"), attachments);
    QCOMPARE(copiedPictures(), 3);
}

QTEST_MAIN(TestDbJobs)
// Start-up has no Cancel: a conversion into a database that a running copy
// of the program is backing up into waits a bounded time, then reports it
// and leaves the old file for the next start. A lock that no running copy
// holds (its file naming this very process) is no obstacle.
void TestDbJobs::convertWaitsBoundedForAnotherWriter()
{
    const QString folder = localDatabasesFolder().absoluteFilePath("Held");
    OldDb old(folder);
    old.message(old.handle("+15551230001"), "text", 1300000000, false);
    old.close();
    const QString lock = NewStoreGuard::lockPath(folder);
    // The other copy's lock: an flock held by another process.
    LockHolder holder(lock);
    QVERIFY2(holder.holds(), "the other process did not take the lock");

    UpdateLocalDbThread direct(nullptr);
    direct.storeWaitLimitMs = 1500;
    QString error;
    QElapsedTimer timer;
    timer.start();
    std::unique_ptr<QThread> run(QThread::create([&] {
        try {
            direct.convertOldLocalDb(QDir(folder), QDir(folder));
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
    }));
    run->start();
    const bool ended = run->wait(20000);
    holder.process.kill();
    holder.process.waitForFinished(5000);
    if (!ended)
        run->wait();
    QVERIFY2(ended, "the conversion still waited after 20 s");
    QVERIFY2(error.startsWith("Another copy of the program is writing into"), qPrintable(error));
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(QFileInfo(folder + "/mms.db").isFile());
    QVERIFY(!QFileInfo::exists(smsDbOf(folder)));

    // A crashed run's lock whose pid is now this process's.
    QVERIFY(writeFile(lock,
                      QByteArray::number(qint64(::getpid())) + "\n"
                              + QCoreApplication::applicationName().toUtf8() + "\n"));
    timer.restart();
    direct.convertOldLocalDb(QDir(folder), QDir(folder));
    QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(countRows(folder, "message"), qint64(1));
}

void TestDbJobs::convertRefusesAStoreItCannotLock_data()
{
    QTest::addColumn<QString>("way");
    QTest::addColumn<QString>("error");
    const QString cannot = "cannot be locked against other writers";
    QTest::newRow("folder at its name") << "folder" << cannot;
    QTest::newRow("dangling link") << "link" << cannot;
    QTest::newRow("refused lock call") << "refused" << cannot;
    // Taken away by something else while the conversion writes.
    QTest::newRow("lock file removed while held") << "removed" << "its lock file was removed";
}

// Start-up converts into a local database only under its lock: one that
// cannot be made, or that something takes away while it is held, stops the
// conversion before its commit. The old file stays for the next start, and
// nothing in the target is taken away that another writer may have made.
void TestDbJobs::convertRefusesAStoreItCannotLock()
{
    QFETCH(QString, way);
    QFETCH(QString, error);
    const QString old = dataFolder().absoluteFilePath("data/Old");
    OldDb db(old);
    db.message(db.handle("+15551230001"), "first", 1300000000, false);
    db.message(db.handle("+15551230001"), "second", 1300000060, true);
    db.close();
    const QByteArray oldBytes = fileBytes(old + "/mms.db");
    const QString target = localDatabasesFolder().absoluteFilePath("Old");
    const QString lock = NewStoreGuard::lockPath(target);
    QVERIFY(QDir().mkpath(localDatabasesFolder().absolutePath()));
    auto restore = qScopeGuard([&] {
        FileLock::setRefusalForTesting({});
        setKillPointHook({});
        QDir().rmdir(lock);
        QFile::remove(lock);
    });
    if (way == "folder")
        QVERIFY(QDir().mkpath(lock));
    else if (way == "link")
        QVERIFY(QFile::link(work("nowhere"), lock));
    else if (way == "refused")
        FileLock::setRefusalForTesting(
                [lock](const QString &path) { return path == lock ? ENOLCK : 0; });
    bool tookAway = false;
    if (way == "removed") {
        setKillPointHook([&](const char *point) {
            if (tookAway || qstrcmp(point, "convert-message") != 0)
                return;
            tookAway = QFile::remove(lock);
            // Another writer comes in under the name.
            QFile theirs(target + "/theirs.txt");
            if (theirs.open(QIODevice::WriteOnly))
                theirs.write("the other writer's");
        });
    }

    UpdateLocalDbThread direct(nullptr);
    QString text;
    try {
        direct.convertOldLocalDb(QDir(old), QDir(target));
    } catch (const std::exception &e) {
        text = QString::fromUtf8(e.what());
    }
    QVERIFY2(text.contains(error), qPrintable(text));
    QCOMPARE(fileBytes(old + "/mms.db"), oldBytes);
    if (way == "removed") {
        QVERIFY(tookAway);
        QVERIFY(QFileInfo::exists(target + "/theirs.txt"));
        if (QFileInfo::exists(smsDbOf(target)))
            QCOMPARE(countRows(target, "message"), qint64(0));
    } else {
        QVERIFY(!QFileInfo::exists(target));
    }
}

// The start-up dialog offers no Cancel: a quit request (the desktop logging
// out) lets the database under way finish and begins no other. Those keep
// their old file and are updated at the next start; the job reports no
// success.
void TestDbJobs::convertBeginsNoDatabaseAfterAQuitRequest_data()
{
    QTest::addColumn<int>("quitDuring"); // the database (of 3) being converted when the quit comes
    QTest::newRow("during the first database") << 0;
    QTest::newRow("during the second database") << 1;
    QTest::newRow("during the last database") << 2;
}

void TestDbJobs::convertBeginsNoDatabaseAfterAQuitRequest()
{
    QFETCH(int, quitDuring);
    for (const char *name : {"One", "Two", "Three"}) {
        OldDb old(localDatabasesFolder().absoluteFilePath(name));
        const qint64 h = old.handle("+15551230001");
        old.message(h, QString("first of %1").arg(name), 1300000000, false);
        old.message(h, QString("second of %1").arg(name), 1300000060, true);
        old.close();
    }
    const QStringList order = UpdateLocalDbThread::oldDatabaseFolders();
    QCOMPARE(order.size(), 3);

    struct Forget
    {
        ~Forget()
        {
            setKillPointHook({});
            forgetQuitRequestForTesting();
        }
    } forget;
    ProgressForm form("update");
    form.setCancelEnabled(false);
    std::atomic_int messages {0};
    // Two messages per database: the quit comes between the two of one.
    setKillPointHook([&](const char *point) {
        if (qstrcmp(point, "convert-message") != 0)
            return;
        if (++messages == 2 * quitDuring + 2)
            QMetaObject::invokeMethod(
                    &form, [] { requestQuit(); }, Qt::BlockingQueuedConnection);
    });
    UpdateLocalDbThread job(&form);
    const Outcome out = runUnder(form, job);
    setKillPointHook({});
    QVERIFY(quitRequested());
    const bool all = quitDuring == order.size() - 1;
    QCOMPARE(out.ok, all);
    QVERIFY(!form.cancelPressed());
    QCOMPARE(out.stuck, QStringList());
    for (int i = 0; i < order.size(); ++i) {
        const QString folder = order.at(i);
        const bool converted = i <= quitDuring;
        QVERIFY2(QFileInfo::exists(folder + "/mms.db") != converted, qPrintable(folder));
        QCOMPARE(QFileInfo::exists(folder + "/mms.db-bak"), converted);
        QCOMPARE(QFileInfo::exists(smsDbOf(folder)), converted);
        if (converted)
            QCOMPARE(countRows(folder, "message"), qint64(2));
    }
    // Those not begun are found again at the next start.
    QCOMPARE(UpdateLocalDbThread::oldDatabaseFolders(), order.mid(quitDuring + 1));
}

#include "tst_dbjobs.moc"
