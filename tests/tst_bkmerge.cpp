// Merging messages into an iPhone backup: the record update of files put
// into a backup, and the merge job from the phone's cached database to the
// swapped-in sms.db and Manifest.mbdb.

#include "backup/backupmanifest.h"
#include "backup/itunescachesmsthread.h"
#include "backup/mbdbrecord.h"
#include "backup/mbdbupdate.h"
#include "jobs/ios6restoremessagesthread.h"
#include "store/ios6messagedb.h"
#include "store/msgutil.h"
#include "store/progressform.h"
#include "store/swapjournal.h"
#include "store/texts.h"
#include "tests/support/fakebackup.h"
#include "tests/support/filesizelimit.h"
#include "tests/support/jobrun.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/phonesmsdb.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/testenv.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFileInfo>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <QTranslator>

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <memory>

namespace {

// kHome and kMedia are the two domains the fixture writes records in; attachment files are always
// looked up under MediaDomain, through backupFile.
const QString kHome = QStringLiteral("HomeDomain");
const QString kMedia = QStringLiteral("MediaDomain");
// The key under which the index holds the record of HomeDomain's Library/SMS/sms.db, as
// databaseRecordIsMadeWhenTheIndexLacksIt checks. It is also the name of that database's file at
// the top of the backup folder (see backupDb).
const QString kSmsDbId = QStringLiteral("3d0d7e5fb2ce288813306e4d4636395e047a3d28");

// Returns the raw 20-byte digest, not hex, so it compares directly with the dataHash bytes of
// index records.
QByteArray sha1(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened reads as an empty array, so a comparison against expected
    // contents fails instead of the helper aborting.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    // Parent folders are made first, so a nested source or backup path can be written in one call.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // QVERIFY and QCOMPARE return only from this void helper: a failed write marks the test
    // failed, but the caller carries on.
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Every file below a folder (relative path to contents); folders as "<dir>".
QMap<QString, QByteArray> snapshot(const QString &folder)
{
    // QMap keeps the keys sorted, so two snapshots compare with ==. Hidden and system entries are
    // included, so a leftover staging file or kept-aside copy shows up as a difference.
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // Folders map to a marker instead of contents, so an added empty folder still differs from
        // a missing one.
        files.insert(base.relativeFilePath(path),
                     info.isDir() ? QByteArray("<dir>") : readAll(path));
    }
    return files;
}

MbdbRecord recordAt(const MbdbRecordSet &set, const QString &domain, const QString &path)
{
    // A missing record yields a default MbdbRecord, which the callers' field comparisons then
    // reject.
    return set.value(backupFileId(domain, path));
}

// ------------------------------------------------------------------ fixture

// A phone's cached sms.db and the backup it came from, and a list of
// messages from another source to merge into it.
struct Fixture
{
    // Builds the store, backup and source folders under root and writes the phone rows and the
    // backup. The other source's records are added afterwards through handle, chat, message and
    // attach.
    explicit Fixture(const QString &root, PhoneSchema schema = PhoneSchema::ios6())
        : store(root + "/store")
        , backup(root + "/backup")
        , source(root + "/source")
        , fake(backup)
    {
        // The phone: two conversations, one attachment.
        PhoneSmsDb db(store, schema);
        // The phone rows by date are p1 at 1000 and p2 at 3000 in c1, q1 at 1500 in c2, and p3 at
        // 5000, sent from the phone with handle 0. The expected text orders in the tests
        // interleave new messages among these dates.
        h1 = db.addHandle("+15550001");
        h2 = db.addHandle("+15550002");
        c1 = db.addChat(h1);
        c2 = db.addChat(h2);
        PhoneSmsDb::Message m;
        m.text = "p1", m.handle = h1, m.date = 1000;
        db.addMessage(c1, m);
        m.text = "q1", m.handle = h2, m.date = 1500;
        db.addMessage(c2, m);
        // Only p2 gets a fixed guid, so a message from the other source carrying "PHONE-P2" counts
        // as a copy of a phone row.
        m.text = "p2", m.handle = h1, m.date = 3000, m.guid = "PHONE-P2";
        const qint64 p2 = db.addMessage(c1, m);
        // The same struct is reused, so the guid is cleared to keep p3 from repeating p2's guid.
        m.guid.clear();
        m.text = "p3", m.handle = 0, m.date = 5000, m.fromMe = true;
        db.addMessage(c1, m);
        phoneAttachment = db.addAttachment(p2, "IMG_0001.JPG", "phone photo");
        // The phone path begins with "~/"; dropping those two characters gives the
        // MediaDomain-relative path the backup uses, as phonePath = "~/" + phoneAttachmentRel
        // later shows.
        phoneAttachmentRel = db.attachmentPhonePath(phoneAttachment).mid(2);
        db.close();

        // Its backup: the same sms.db and the attachment file.
        fake.addFolder(kHome, "");
        fake.addFolder(kHome, "Library");
        fake.addFolder(kHome, "Library/SMS");
        // The backup's sms.db starts byte-equal to the cached copy. Tests that change one side
        // exercise the merge's check that the two still match.
        FakeBackup::Entry &smsDb = fake.addFile(kHome, "Library/SMS/sms.db",
                                                readAll(PhoneSmsDb::smsDbPathOf(store)));
        // 100 is the largest inode in the index, so records the merge adds are numbered from 101
        // (see mergesIntoTheBackup).
        smsDb.inodeLow = 100;
        // Non-empty log and shared-memory files stand for an old write-ahead log, which the merge
        // must set aside and replace with empty files.
        fake.addFile(kHome, "Library/SMS/sms.db-wal", "old log frames");
        fake.addFile(kHome, "Library/SMS/sms.db-shm", QByteArray(64, '\x01'));
        fake.addFolder(kMedia, "Library");
        fake.addFolder(kMedia, "Library/SMS");
        fake.addFolder(kMedia, "Library/SMS/Attachments");
        fake.addFile(kMedia, phoneAttachmentRel, "phone photo").inodeLow = 90;
        // Puts the files and Manifest.mbdb on disk; tests that change the fake afterwards call
        // write again.
        fake.write();

        set.reset();
        QDir().mkpath(source);
    }

    // Records of the other source.
    _MsgHandle *handle(const QString &id)
    {
        // ROWIDs count up from 500 by the number of handles so far, keeping them apart from the
        // phone's rows and from each other. The set holds the record.
        auto *h = new _MsgHandle;
        h->ROWID = 500 + set.data()->handles.size();
        h->id = id;
        set.data()->handles.insert(h->ROWID, h);
        return h;
    }
    _MsgChat *chat(_MsgHandle *h, const QString &service = "SMS")
    {
        auto *c = new _MsgChat;
        // Chat ROWIDs start at 700. The guid is built from service and identifier, e.g.
        // "SMS;-;+15550001", the same guid as the phone's chat c1 (see mergesIntoTheBackup).
        c->ROWID = 700 + set.data()->chats.size();
        c->chat_identifier = h->id;
        c->service_name = service;
        c->guid = service + ";-;" + h->id;
        c->handles.insert(QString::number(h->ROWID), h);
        set.data()->chats.insert(c->ROWID, c);
        return c;
    }
    _MsgMessage *message(_MsgChat *c, const QString &text, int date, qint64 key,
                         const QString &guid = QString())
    {
        // key serves as both ROWID and orderKey; restoreMergeLess weighs it beside the date to
        // place the message.
        auto *m = new _MsgMessage;
        m->ROWID = key;
        m->orderKey = key;
        // Only a null guid is replaced by a fresh one. An empty non-null "" stays empty, which is
        // how the guid-less tests make rows with no guid.
        m->guid = guid.isNull() ? PhoneSmsDb::newGuid() : guid;
        m->text = text;
        m->date = date;
        m->service = c ? c->service_name : "SMS";
        m->chat = c;
        // A message without a chat gets no handle and service "SMS"; such messages end up among
        // the skipped ones.
        m->handle = c && !c->handles.isEmpty() ? c->handles.first() : nullptr;
        set.data()->messages.insert(key, m);
        // Appending to list is what hands the message to the job, since runMerge passes list, not
        // set.
        list.append(m);
        return m;
    }
    // An attachment whose file lies in the source folder (content null: no file).
    _MsgAttachment *attach(_MsgMessage *m, const QString &filename, const QByteArray &content)
    {
        auto *a = new _MsgAttachment;
        // Attachment ROWIDs start at 900. The source file is named after the ROWID, so two
        // attachments with the same filename still have separate source files.
        a->ROWID = 900 + set.data()->attachments.size();
        a->guid = PhoneSmsDb::newGuid();
        a->filename = filename;
        a->transfer_name = QFileInfo(filename).fileName();
        a->mime_type = "image/jpeg";
        a->localPath = source + "/" + QString::number(a->ROWID) + ".bin";
        // A null content leaves no file at localPath, which stands for an attachment whose file is
        // not at hand. QByteArray("") is not null and would write an empty file.
        if (!content.isNull())
            writeAll(a->localPath, content);
        set.data()->attachments.insert(a->ROWID, a);
        m->attachments.insert(QString::number(a->ROWID), a);
        return a;
    }

    // The backup stores each file under its id at the folder's top level, so these paths join the
    // folder with an id or the index's name.
    QString backupDb() const { return QDir(backup).absoluteFilePath(kSmsDbId); }
    QString manifest() const { return QDir(backup).absoluteFilePath("Manifest.mbdb"); }
    QString backupFile(const QString &rel) const
    {
        return QDir(backup).absoluteFilePath(backupFileId(kMedia, rel));
    }
    // Reads the backup's database, not the cached copy in the store.
    QList<QVariantList> rows(const QString &sql) const { return sqliteRows(backupDb(), sql); }
    QStringList texts() const
    {
        QStringList out;
        // Ordering by rowid shows the order in which the merge wrote the rows.
        for (const QVariantList &r : rows("select text from message order by rowid"))
            out << r.value(0).toString();
        return out;
    }
    // The filename column of the attachment row with this guid.
    QString filenameOf(const _MsgAttachment *a) const
    {
        // Looked up by guid because the merge chooses the attachment's rowid. An empty string
        // comes back when there is no such row.
        return sqliteScalar(backupDb(), "select filename from attachment where guid=?", {a->guid})
                .toString();
    }

    // store holds the cached sms.db, backup the fake backup, and source the other source's
    // attachment files.
    QString store, backup, source;
    FakeBackup fake;
    qint64 h1 = 0, h2 = 0, c1 = 0, c2 = 0, phoneAttachment = 0;
    QString phoneAttachmentRel;
    // set holds every record that handle, chat, message and attach make. list holds only the
    // messages, in the order added.
    MsgDataSet set;
    MsgMessageList list;
};

using SetUp = std::function<void(Fixture &)>;

// The counts start at -1, so a count the job never set cannot pass for zero.
struct Outcome
{
    bool ok = false;
    int merged = -1, skipped = -1, notCopied = -1, leftOut = -1;
    QStringList errors; // texts of the error boxes
    QStringList boxes; // texts of every box
    QStringList stages;
};

// Runs the merge job under its progress dialog, pressing OK on every box.
// after, when given, is called with the job once it has ended.
Outcome runMerge(Fixture &f,
                 const std::function<void(const QString &, ProgressForm *)> &observer = {},
                 const std::function<void(IOS6RestoreMessagesThread &)> &after = {})
{
    Outcome out;
    // Presses OK on every modal box so the job never waits for a user, and records each box seen
    // for the checks below.
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer(QStringLiteral("btnOk"));
    ProgressForm form(ids("IDS_MERGING_IOS6_MESSAGES"));
    // The cached copy in the store is what the job merges from; the backup folder is what it
    // writes.
    IOS6MessageDb cached(QDir(f.store), "310", false);
    IOS6RestoreMessagesThread job("310", &f.list, &cached, QDir(f.backup), &form);
    // The observer runs for each stage the job reports, on the job's thread. Tests use it to press
    // Cancel, throw, or change files at a chosen stage.
    job.setStageObserver([&](const QString &stage) {
        out.stages << stage;
        if (observer)
            observer(stage, &form);
    });
    // runJob returns once the job has ended, in success or not. after runs only then, so it sees
    // the job's final state.
    out.ok = form.runJob(&job);
    if (after)
        after(job);
    // A short wait lets pending events run, so the answerer has seen every box before its list is
    // read.
    QTest::qWait(20);
    for (const ModalAnswerer::Seen &s : answerer.seen()) {
        // Only message boxes count. Those with the Critical icon are the errors; the others go
        // only into boxes.
        if (s.className != QLatin1String("QMessageBox"))
            continue;
        out.boxes << s.text;
        if (s.icon == int(QMessageBox::Critical))
            out.errors << s.text;
    }
    // The counts are read from the job after it has ended.
    out.merged = job.mergedCount;
    out.skipped = job.skippedCount;
    out.notCopied = job.filesNotCopied;
    out.leftOut = job.leftOutCount;
    return out;
}

// From the job's thread: presses Cancel the way the user would.
bool pressCancel(ProgressForm *form)
{
    bool clicked = false;
    // BlockingQueuedConnection runs the lambda on the form's thread and waits for it, so clicked
    // is set before this returns. Called from the form's own thread it would deadlock, which is
    // why it is used only from the job's thread.
    QMetaObject::invokeMethod(
            form, [&] { clicked = ModalAnswerer::clickButton(form, QStringLiteral("btnCancel")); },
            Qt::BlockingQueuedConnection);
    // false when the Cancel button could not be clicked, as happens once the job has disabled it.
    return clicked;
}

// Caches the backup's message files into the store folder again, as
// loading the backup does.
bool recache(Fixture &f)
{
    // The plist and the mbdb are both loaded before the cache job reads the manifest.
    BackupManifest manifest(f.backup);
    manifest.loadManifestPlist();
    manifest.loadManifestMbdb();
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer(QStringLiteral("btnOk"));
    ProgressForm form(ids("IDS_LOADING_ITUNES_BACKUP"));
    ITunesCacheSMSThread job(&manifest, QDir(f.store), &form);
    return form.runJob(&job);
}

// The cached copy made anew from the backup's database.
void copyBackupDbToStore(Fixture &f)
{
    const QString cached = PhoneSmsDb::smsDbPathOf(f.store);
    // The old cached file is removed first because QFile::copy does not overwrite an existing
    // file.
    QVERIFY(QFile::remove(cached));
    QVERIFY(QFile::copy(f.backupDb(), cached));
}

// The store folder's files other than the cached database itself.
QStringList strayStoreFiles(const Fixture &f)
{
    QStringList out;
    // Lists only the cached database's own folder, so a leftover sms.db-wal or working copy there
    // shows up.
    const QDir sms(QFileInfo(PhoneSmsDb::smsDbPathOf(f.store)).absolutePath());
    for (const QString &name : sms.entryList(QDir::Files | QDir::Hidden))
        if (name != QLatin1String("sms.db"))
            out << name;
    return out;
}

} // namespace

// Lets SetUp be the type of a QTest data column.
Q_DECLARE_METATYPE(SetUp)

class TestBkMerge : public QObject
{
    Q_OBJECT

    TestEnv m_env;
    QTranslator m_translator;
    int m_serial = 0;

    // Each call gives a new directory (case1, case2, ...), so no test sees another's files.
    QString newRoot() { return m_env.makeDir(QStringLiteral("case%1").arg(++m_serial)); }

    // The other source's usual list: some new, one already on the phone, two
    // without a known number.
    void addUsualMessages(Fixture &f)
    {
        // The number matches the phone's handle, so the merge puts these messages into c1 instead
        // of a new chat.
        _MsgChat *same = f.chat(f.handle("+15550001")); // the phone's chat c1
        _MsgChat *fresh = f.chat(f.handle("+15550003"));
        // The dates place n1 (2000) between q1 and p2, n2 (4000) between p2 and p3, and n3 (6000)
        // after p3, giving the order mergesIntoTheBackup expects.
        f.message(same, "n1", 2000, 1000);
        _MsgMessage *n2 = f.message(fresh, "n2", 4000, 1001);
        f.attach(n2, "~/Library/SMS/Attachments/aa/01/NEWGUID/new.jpg", "new bytes");
        f.message(same, "n3", 6000, 1002);
        // Same guid as the phone's p2: a copy of a phone row, which counts as merged but adds no
        // row.
        f.message(same, "already there", 3000, 1003, "PHONE-P2");
        // These last three messages (no chat, a chat with a negative row id, a chat without
        // identifier) are the three counted as skipped. They are list entries 4 to 6, which the
        // "only unknown numbers" row keeps.
        f.message(nullptr, "no chat", 2500, 1004);
        _MsgChat *unknown = f.chat(f.handle("unknown"));
        unknown->ROWID = -2047483650;
        f.message(unknown, "recovered, number unknown", 2600, 1005);
        _MsgChat *nobody = f.chat(f.handle(""));
        nobody->chat_identifier.clear();
        f.message(nobody, "a conversation without any number", 2700, 1006);
    }

private slots:
    void initTestCase()
    {
        // The English translation makes ids() and the job's box texts match the strings the tests
        // search for.
        QVERIFY(m_translator.load(QStringLiteral(":/en.qm")));
        QCoreApplication::installTranslator(&m_translator);
        qputenv("PELICORDE_SERVICE_HOST", "");
    }

    // ------------------------------------------------------------ record update

    void sha1OfFiles()
    {
        const QString dir = newRoot();
        writeAll(dir + "/abc", "abc");
        // The expected values are the standard SHA-1 digests of "abc" and of no bytes. A missing
        // path or a folder yields an empty array.
        QCOMPARE(fileSha1Digest(dir + "/abc").toHex(),
                 QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d"));
        writeAll(dir + "/empty", QByteArray());
        QCOMPARE(fileSha1Digest(dir + "/empty").toHex(),
                 QByteArray("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
        QVERIFY(fileSha1Digest(dir + "/missing").isEmpty());
        QVERIFY(fileSha1Digest(dir).isEmpty());
    }

    void recordsForANewFile_data()
    {
        // Each row gives the MediaDomain folders already listed, the file's path, and the folders
        // the call must add. The added folders are listed deepest first, which is also the order
        // of their inode numbers.
        QTest::addColumn<QStringList>("listed"); // MediaDomain folders already listed
        QTest::addColumn<QString>("rel");
        QTest::addColumn<QStringList>("added"); // new folders, in inode order
        // rel lies under three unlisted folders: 3f/03 gets the first new inode, then 3f, then
        // Attachments, and the file comes last.
        QTest::newRow("folders made from the deepest up")
                << QStringList {"Library", "Library/SMS"}
                << "Library/SMS/Attachments/3f/03/photo.jpg"
                << QStringList {"Library/SMS/Attachments/3f/03", "Library/SMS/Attachments/3f",
                                "Library/SMS/Attachments"};
        QTest::newRow("stops at the first listed folder")
                << QStringList {"Library/SMS/Attachments"} << "Library/SMS/Attachments/3f/photo.jpg"
                << QStringList {"Library/SMS/Attachments/3f"};
        QTest::newRow("no folder") << QStringList {} << "photo.jpg" << QStringList {};
        // "Library" is listed only in HomeDomain (homeLibrary below), so MediaDomain's Library
        // must still be added.
        QTest::newRow("folder listed in another domain only")
                << QStringList {} << "Library/x.jpg" << QStringList {"Library"};
    }

    void recordsForANewFile()
    {
        QFETCH(QStringList, listed);
        QFETCH(QString, rel);
        QFETCH(QStringList, added);
        const QString dir = newRoot();
        const QString file = dir + "/f";
        writeAll(file, "contents of f");
        // Fixed times let the records' lastModified and lastAccessed be compared with 1400000000.
        QVERIFY(setFileTimes(file, 1400000000));

        MbdbRecordSet set;
        MbdbRecord big;
        big.domain = MbdbString::fromText(kMedia);
        big.path = MbdbString::fromText("Media/x");
        big.inodeLow = 100;
        set.insert(big.fileId(), big);
        // Because huge reads as negative, the largest inode is big's 100, so the first new record
        // gets 101.
        MbdbRecord huge = big; // top bit set: read as negative, not the largest
        huge.path = MbdbString::fromText("Media/y");
        huge.inodeLow = 0x80000005u;
        set.insert(huge.fileId(), huge);
        MbdbRecord homeLibrary; // the same folder in HomeDomain does not count
        homeLibrary.domain = MbdbString::fromText(kHome);
        homeLibrary.path = MbdbString::fromText("Library");
        homeLibrary.mode = 0x41ED;
        set.insert(homeLibrary.fileId(), homeLibrary);
        for (const QString &p : listed) {
            MbdbRecord r;
            r.domain = MbdbString::fromText(kMedia);
            r.path = MbdbString::fromText(p);
            r.mode = 0x41ED;
            set.insert(r.fileId(), r);
        }
        const qsizetype before = set.size();

        QVERIFY(updateMbdbRecords(set, file, kMedia, rel));
        // Example: "folders made from the deepest up" starts with big, huge, homeLibrary and 2
        // listed folders, 5 records, and must end with 5 + 3 + 1 = 9.
        QCOMPARE(set.size(), before + added.size() + 1);
        quint32 inode = 100;
        for (const QString &p : added) {
            const MbdbRecord r = recordAt(set, kMedia, p);
            QCOMPARE(r.path.toString(), p);
            // Each new folder gets mode 0x41C0, owner and group 501, protection class 4, size 0
            // and no hash, and takes the file's times.
            QCOMPARE(r.mode, quint16(0x41C0));
            QCOMPARE(r.inodeLow, ++inode);
            QCOMPARE(r.userId, 501u);
            QCOMPARE(r.groupId, 501u);
            QCOMPARE(r.protectionClass, quint8(4));
            QCOMPARE(r.size, qint64(0));
            QVERIFY(r.dataHash.isAbsent());
            QCOMPARE(r.lastModified, 1400000000u);
            QCOMPARE(r.lastAccessed, 1400000000u);
        }
        const MbdbRecord r = recordAt(set, kMedia, rel);
        QCOMPARE(r.domain.toString(), kMedia);
        QCOMPARE(r.path.toString(), rel);
        // The file's record gets mode 0x81A4, the hash and size of its 13 bytes, and the next
        // inode after the folders.
        QCOMPARE(r.mode, quint16(0x81A4));
        QCOMPARE(r.inodeLow, ++inode);
        QCOMPARE(r.dataHash.bytes, sha1("contents of f"));
        QCOMPARE(r.dataHash.length, quint16(20));
        QCOMPARE(r.size, qint64(13));
        QCOMPARE(r.lastModified, 1400000000u);
        QCOMPARE(r.lastAccessed, 1400000000u);
        // created is set by the call itself, so only a non-zero value is checked.
        QVERIFY(r.created != 0);
        QVERIFY(r.linkTarget.isAbsent() && r.encryptionKey.isAbsent() && r.properties.isEmpty());
        // What was there stays.
        QCOMPARE(recordAt(set, kHome, "Library"), homeLibrary);
        QCOMPARE(recordAt(set, kMedia, "Media/y"), huge);
    }

    void recordOfAListedFileIsRefreshed()
    {
        const QString dir = newRoot();
        const QString file = dir + "/f";
        writeAll(file, "new and longer contents");
        QVERIFY(setFileTimes(file, 1400000123));

        MbdbRecord old;
        old.domain = MbdbString::fromText(kMedia);
        old.path = MbdbString::fromText("Library/SMS/Attachments/ab/x.jpg");
        old.dataHash.setData(sha1("old"));
        old.encryptionKey.setData("wrapped key");
        old.mode = 0x81ED;
        old.inodeLow = 77;
        old.userId = 1, old.groupId = 2, old.protectionClass = 3;
        old.size = 3;
        old.properties.append({MbdbString::fromText("k"), MbdbString::fromText("v")});
        MbdbRecordSet set;
        set.insert(old.fileId(), old);
        MbdbRecord folder;
        folder.domain = old.domain;
        folder.path = MbdbString::fromText("Library/SMS/Attachments/ab");
        folder.mode = 0x41ED;
        folder.inodeLow = 10;
        set.insert(folder.fileId(), folder);

        QVERIFY(updateMbdbRecords(set, file, kMedia, old.path.toString()));
        // The listed file's record is refreshed in place. Only the hash, size, times and created
        // change; mode, inode, owner, key and properties stay, as expected shows.
        QCOMPARE(set.size(), 2); // the folders above the listed one are not looked up
        MbdbRecord expected = old;
        expected.dataHash.setData(sha1("new and longer contents"));
        expected.size = 23; // the index must agree with the file it describes
        expected.lastModified = expected.lastAccessed = 1400000123;
        // created is copied from the result because the call sets it; it is the one field not
        // predicted.
        expected.created = set.value(old.fileId()).created;
        QCOMPARE(set.value(old.fileId()), expected);

        // A second file in a new folder, two calls: the folder comes once.
        writeAll(dir + "/g", "g");
        // The second call finds New already listed from the first call. Following old's 77 as the
        // largest inode, New gets 78, one.jpg 79 and two.jpg 80.
        QVERIFY(updateMbdbRecords(set, dir + "/g", kMedia, "New/one.jpg"));
        QVERIFY(updateMbdbRecords(set, dir + "/g", kMedia, "New/two.jpg"));
        QCOMPARE(recordAt(set, kMedia, "New").inodeLow, 78u);
        QCOMPARE(recordAt(set, kMedia, "New/one.jpg").inodeLow, 79u);
        QCOMPARE(recordAt(set, kMedia, "New/two.jpg").inodeLow, 80u);

        // An empty set numbers from 1; an unreadable file gets an empty hash.
        MbdbRecordSet empty;
        // The call still succeeds for a missing file: the record gets inode 1 and a zero-length
        // hash.
        QVERIFY(updateMbdbRecords(empty, dir + "/missing", kMedia, "m.jpg"));
        QCOMPARE(recordAt(empty, kMedia, "m.jpg").inodeLow, 1u);
        QCOMPARE(recordAt(empty, kMedia, "m.jpg").dataHash.length, quint16(0));
    }

    void unsafePathsAndNonFilesAreRefused_data()
    {
        QTest::addColumn<QString>("rel");
        // Each rel must be refused and leave the set unchanged: paths that leave the domain, start
        // at the root, have an empty component, use a backslash, are empty, or name a listed
        // folder.
        QTest::newRow("climbs out") << "Library/SMS/../../etc/passwd";
        QTest::newRow("absolute") << "/Library/SMS/x";
        QTest::newRow("empty component") << "Library//x";
        QTest::newRow("backslash") << "Library\\x";
        QTest::newRow("empty") << "";
        QTest::newRow("a folder's place") << "Library/SMS";
    }

    void unsafePathsAndNonFilesAreRefused()
    {
        QFETCH(QString, rel);
        const QString file = newRoot() + "/f";
        writeAll(file, "x");
        MbdbRecordSet set;
        MbdbRecord folder;
        folder.domain = MbdbString::fromText(kMedia);
        folder.path = MbdbString::fromText("Library/SMS");
        folder.mode = 0x41ED;
        set.insert(folder.fileId(), folder);
        // The copy is taken before the call so the set can be compared whole afterwards.
        const MbdbRecordSet before = set;
        QVERIFY(!updateMbdbRecords(set, file, kMedia, rel));
        QCOMPARE(set, before);
    }

    // ------------------------------------------------------------ order

    void mergeOrder_data()
    {
        QTest::addColumn<qint64>("keyA");
        QTest::addColumn<int>("dateA");
        QTest::addColumn<bool>("phoneA");
        QTest::addColumn<qint64>("keyB");
        QTest::addColumn<int>("dateB");
        QTest::addColumn<bool>("phoneB");
        QTest::addColumn<bool>("aFirst");
        QTest::addColumn<bool>("bFirst");
        // The rows pin the order. Keys 10 apart with dates 60 apart compare by key; keys 25 apart
        // or dates 121 apart compare by date. On equal dates a phone row goes first, unless both
        // are phone rows.
        QTest::newRow("near keys and dates: by key")
                << 10LL << 1060 << false << 20LL << 1000 << false << true << false;
        QTest::newRow("keys 25 apart: by date")
                << 10LL << 1060 << false << 35LL << 1000 << false << false << true;
        QTest::newRow("dates 121 apart: by date")
                << 10LL << 1121 << true << 11LL << 1000 << false << false << true;
        QTest::newRow("same key and date: phone row first")
                << 5LL << 1000 << true << 5LL << 1000 << false << true << false;
        QTest::newRow("same date far keys: phone row first")
                << 500LL << 1000 << true << 5LL << 1000 << false << true << false;
        QTest::newRow("same date far keys, both phone: by key")
                << 500LL << 1000 << true << 5LL << 1000 << true << false << true;
        // Keys at the two ends of qint64 differ by more than a qint64 holds; the row expects plain
        // date order, 1000 before 1001.
        QTest::newRow("extreme keys do not overflow")
                << std::numeric_limits<qint64>::max() << 1000 << false
                << std::numeric_limits<qint64>::min() << 1001 << false << true << false;
    }

    void mergeOrder()
    {
        QFETCH(qint64, keyA);
        QFETCH(int, dateA);
        QFETCH(bool, phoneA);
        QFETCH(qint64, keyB);
        QFETCH(int, dateB);
        QFETCH(bool, phoneB);
        QFETCH(bool, aFirst);
        QFETCH(bool, bFirst);
        RestoreMergeItem a, b;
        a.key = keyA, a.date = dateA, a.phoneRow = phoneA;
        b.key = keyB, b.date = dateB, b.phoneRow = phoneB;
        QCOMPARE(restoreMergeLess(a, b), aFirst);
        QCOMPARE(restoreMergeLess(b, a), bFirst);
        // An item is never less than itself, as std sorting requires.
        QVERIFY(!restoreMergeLess(a, a));
    }

    void sortKeepsEveryItem()
    {
        // The order is not transitive; the sort must still give back every
        // item once, and put far-apart dates in date order.
        QRandomGenerator rng(7);
        QList<RestoreMergeItem> items;
        // 500 items with keys below 60 and dates below 400 give many near pairs. phoneIndex tags
        // each item, so the check can see that every item comes back once.
        for (int i = 0; i < 500; ++i) {
            RestoreMergeItem it;
            it.key = rng.bounded(60);
            it.date = rng.bounded(400);
            it.phoneRow = rng.bounded(2) == 0;
            it.phoneIndex = i;
            items.append(it);
        }
        sortRestoreMergeItems(items);
        QCOMPARE(items.size(), 500);
        QSet<int> seen;
        for (const RestoreMergeItem &it : items)
            seen.insert(int(it.phoneIndex));
        QCOMPARE(seen.size(), 500);

        QList<RestoreMergeItem> spaced;
        for (int i = 0; i < 50; ++i) {
            RestoreMergeItem it;
            // i*37 mod 50 runs through 0 to 49 once each, because 37 and 50 share no factor; i =
            // 1, 2, 3 give 37, 24, 11. With keys and dates 1000 apart, every pair compares by
            // date, so the sorted dates must be 0, 1000, 2000 and so on.
            it.key = 1000 * ((i * 37) % 50);
            it.date = 1000 * ((i * 37) % 50);
            spaced.append(it);
        }
        sortRestoreMergeItems(spaced);
        for (int i = 0; i < 50; ++i)
            QCOMPARE(spaced[i].date, 1000 * i);
    }

    // ------------------------------------------------------------ the merge

    void mergesIntoTheBackup()
    {
        Fixture f(newRoot());
        addUsualMessages(f);
        // The old bytes are kept to compare with the kept-aside copies after the merge.
        const QByteArray oldDb = readAll(f.backupDb());
        const QByteArray oldManifest = readAll(f.manifest());
        const QByteArray cachedBefore = readAll(PhoneSmsDb::smsDbPathOf(f.store));
        const MbdbRecordSet oldSet = readMbdb(f.manifest());

        const Outcome out = runMerge(f);
        QVERIFY2(out.ok, qPrintable(out.errors.join("\n")));
        QVERIFY(out.boxes.isEmpty());
        // The 4 merged are n1, n2, n3 and the copy of PHONE-P2. The 3 skipped are the messages
        // without a usable number.
        QCOMPARE(out.merged, 4);
        QCOMPARE(out.skipped, 3);
        // Each stage is reported once, in the order stageNames gives.
        QCOMPARE(out.stages, IOS6RestoreMessagesThread::stageNames());

        // Every phone row stays, the new ones go in date order between them.
        QCOMPARE(f.texts(), (QStringList {"p1", "q1", "n1", "p2", "n2", "p3", "n3"}));
        QCOMPARE(f.rows("select date from message order by rowid").size(), 7);
        // Each message row is joined to one chat: q1 to the phone's c2, n2 to the new chat, and
        // all others to c1.
        for (const QVariantList &r : f.rows("select m.text, c.chat_identifier from message m "
                                            "join chat_message_join j on j.message_id=m.rowid "
                                            "join chat c on c.rowid=j.chat_id")) {
            const QString text = r.value(0).toString(), chat = r.value(1).toString();
            if (text == "q1")
                QCOMPARE(chat, QString("+15550002"));
            else if (text == "n2")
                QCOMPARE(chat, QString("+15550003"));
            else
                QCOMPARE(chat, QString("+15550001"));
        }
        QCOMPARE(f.rows("select * from chat_message_join").size(), 7);
        // The phone's chat keeps its rowid.
        QCOMPARE(f.rows("select rowid from chat where guid='SMS;-;+15550001'").value(0).value(0),
                 QVariant(f.c1));
        // The phone's attachment stays joined to its message under its rowid;
        // the phone's guid kept the phone's text.
        QCOMPARE(f.rows("select m.text, a.rowid from message m join message_attachment_join j on "
                        "j.message_id=m.rowid join attachment a on a.rowid=j.attachment_id "
                        "order by m.rowid"),
                 (QList<QVariantList> {{"p2", f.phoneAttachment}, {"n2", f.phoneAttachment + 1}}));
        // The copy of p2 from the other source did not overwrite the phone's row. n2's attachment
        // took the rowid after the phone's one.
        QCOMPARE(f.rows("select text from message where guid='PHONE-P2'").value(0).value(0),
                 QVariant("p2"));
        QVERIFY(f.rows("select properties from chat").value(0).value(0).isNull());
        // SQLite's integrity check returns the single row "ok" when it finds no damage.
        QCOMPARE(sqliteScalar(f.backupDb(), "PRAGMA integrity_check").toString(), QString("ok"));

        // The new attachment: its place was free, so it keeps its name.
        const QString rel = "Library/SMS/Attachments/aa/01/NEWGUID/new.jpg";
        // The filename keeps its "~/" form, and the file sits at the backup id of its MediaDomain
        // path.
        QCOMPARE(sqliteScalar(f.backupDb(), "select filename from attachment where rowid=?",
                              {f.phoneAttachment + 1})
                         .toString(),
                 "~/" + rel);
        QCOMPARE(readAll(f.backupFile(rel)), QByteArray("new bytes"));

        // The index describes the new files.
        const MbdbRecordSet set = readMbdb(f.manifest());
        // The database's record takes the merged file's size, hash and modification time, with
        // lastAccessed set to the same time.
        const QFileInfo dbInfo(f.backupDb());
        const MbdbRecord db = set.value(kSmsDbId);
        QCOMPARE(db.size, dbInfo.size());
        QCOMPARE(db.dataHash.bytes, sha1(readAll(f.backupDb())));
        QCOMPARE(db.lastModified, quint32(dbInfo.lastModified().toSecsSinceEpoch()));
        QCOMPARE(db.lastAccessed, db.lastModified);
        QCOMPARE(db.inodeLow, 100u); // the rest of the record stays
        QCOMPARE(db.mode, oldSet.value(kSmsDbId).mode);
        const MbdbRecord att = recordAt(set, kMedia, rel);
        QCOMPARE(att.mode, quint16(0x81A4));
        QCOMPARE(att.size, qint64(9));
        QCOMPARE(att.dataHash.bytes, sha1("new bytes"));
        QCOMPARE(att.protectionClass, quint8(4));
        // The three new folders and the file take 101 to 104, deepest folder first, after the old
        // largest inode 100.
        QCOMPARE(recordAt(set, kMedia, "Library/SMS/Attachments/aa/01/NEWGUID").inodeLow, 101u);
        QCOMPARE(recordAt(set, kMedia, "Library/SMS/Attachments/aa/01").inodeLow, 102u);
        QCOMPARE(recordAt(set, kMedia, "Library/SMS/Attachments/aa").inodeLow, 103u);
        QCOMPARE(att.inodeLow, 104u);
        // Four records are added: three folders and the attachment.
        QCOMPARE(set.size(), oldSet.size() + 4);
        // Records the merge may rewrite are left out of the comparison; every other record must
        // come back equal.
        const QSet<QString> refreshed = {kSmsDbId, backupFileId(kMedia, f.phoneAttachmentRel),
                                         backupFileId(kHome, "Library/SMS/sms.db-wal"),
                                         backupFileId(kHome, "Library/SMS/sms.db-shm")};
        for (auto it = oldSet.constBegin(); it != oldSet.constEnd(); ++it)
            if (!refreshed.contains(it.key()))
                QCOMPARE(set.value(it.key()), it.value());
        // The old database's log would be laid over the merged one after the
        // restore: empty ones take its place, the old ones are kept aside.
        for (const QString suffix : {"-wal", "-shm"}) {
            // Each log file in the backup is now empty, and its record says size 0 with the digest
            // of no bytes. Exactly one kept copy, named by the id plus "-" and more, holds the old
            // bytes.
            const QString id = backupFileId(kHome, "Library/SMS/sms.db" + suffix);
            QCOMPARE(readAll(f.backup + "/" + id), QByteArray());
            QVERIFY(QFileInfo(f.backup + "/" + id).isFile());
            QCOMPARE(set.value(id).size, qint64(0));
            QCOMPARE(set.value(id).dataHash.bytes, sha1(QByteArray()));
            const QStringList kept = QDir(f.backup).entryList({id + "-*"}, QDir::Files);
            QCOMPARE(kept.size(), 1);
            QCOMPARE(readAll(f.backup + "/" + kept.first()),
                     suffix == "-wal" ? QByteArray("old log frames") : QByteArray(64, '\x01'));
        }
        // The phone's attachment was not touched.
        QCOMPARE(readAll(f.backupFile(f.phoneAttachmentRel)), QByteArray("phone photo"));

        // The previous database and index are kept under time-stamped names.
        const QStringList names = QDir(f.backup).entryList(QDir::Files);
        // The ten-digit suffix is the time stamp; exactly one copy of each old file is kept.
        const QStringList dbAside = names.filter(QRegularExpression("^" + kSmsDbId + "-\\d{10}$"));
        const QStringList manifestAside
                = names.filter(QRegularExpression("^Manifest\\.mbdb-\\d{10}$"));
        QCOMPARE(dbAside.size(), 1);
        QCOMPARE(manifestAside.size(), 1);
        QCOMPARE(readAll(f.backup + "/" + dbAside.first()), oldDb);
        QCOMPARE(readAll(f.backup + "/" + manifestAside.first()), oldManifest);
        // No staging file named with ".merging" is left in the backup.
        QVERIFY(names.filter(".merging").isEmpty());

        // The cached copy is as it was, and no working file is left by it.
        QCOMPARE(readAll(PhoneSmsDb::smsDbPathOf(f.store)), cachedBefore);
        QCOMPARE(strayStoreFiles(f), QStringList());
    }

    // The merge writes the file list back whole: records whose names are
    // not text (bytes that are not UTF-8, a NUL) keep their own bytes, also
    // where two of them read alike or one reads as the message database.
    void recordsWhoseNamesAreNotTextSurviveTheMerge()
    {
        Fixture f(newRoot());
        // Two paths that are not valid UTF-8, and one of 20 bytes whose NUL follows
        // "Library/SMS/sms.db", so that read as text up to the NUL it would look like the
        // database's path.
        QList<QByteArray> odd = {QByteArray("Library/SMS/x\xff"), QByteArray("Library/SMS/x\xfe"),
                                 QByteArray("Library/SMS/sms.db\0y", 20)};
        for (const QByteArray &p : odd) {
            FakeBackup::Entry e;
            e.domain = kHome.toUtf8();
            e.path = p;
            e.mode = 0x81A4;
            // size is set to the path's byte count, so each record can be recognised by it after
            // the merge.
            e.size = p.size();
            f.fake.addRaw(e);
        }
        f.fake.write();
        addUsualMessages(f);
        const MbdbRecordSet before = readMbdb(f.manifest());

        const Outcome out = runMerge(f);
        QVERIFY2(out.ok, qPrintable(out.errors.join("\n")));
        QCOMPARE(out.merged, 4);
        const MbdbRecordSet after = readMbdb(f.manifest());
        // Only the four records the merge adds are new; none of the odd ones was lost or folded
        // into another.
        QCOMPARE(after.size(), before.size() + 4);
        QList<QByteArray> kept;
        for (const MbdbRecord &r : after)
            if (r.domain.bytes == kHome.toUtf8() && odd.contains(r.path.bytes)) {
                QCOMPARE(r.size, qint64(r.path.bytes.size()));
                kept << r.path.bytes;
            }
        std::sort(kept.begin(), kept.end());
        std::sort(odd.begin(), odd.end());
        QCOMPARE(kept, odd);
        // The message database's record is the database's own.
        QCOMPARE(after.value(kSmsDbId).dataHash.bytes, sha1(readAll(f.backupDb())));
        // The database's record was not mixed up with the NUL-named one: it keeps inode 100.
        QCOMPARE(after.value(kSmsDbId).inodeLow, 100u);
    }

    // When the phone does not take the merged backup: the revert puts back
    // every file the merge replaced or added, in one swap. Without one of
    // the kept copies it puts back none, leaving the merged backup whole.
    void revertPutsTheBackupBack_data()
    {
        QTest::addColumn<bool>("keptCopyLost");
        QTest::newRow("every kept copy there") << false;
        QTest::newRow("the database's kept copy lost") << true;
    }

    void revertPutsTheBackupBack()
    {
        QFETCH(bool, keptCopyLost);
        Fixture f(newRoot());
        addUsualMessages(f);
        const QMap<QString, QByteArray> before = snapshot(f.backup);
        QMap<QString, QByteArray> merged;
        QStringList notPutBack, second;
        // The checks run inside after, while the job still exists, since revertBackupFolder is
        // called on the job.
        const Outcome out = runMerge(f, {}, [&](IOS6RestoreMessagesThread &job) {
            merged = snapshot(f.backup);
            if (keptCopyLost) {
                // Only the database's kept copy is removed; merged drops it too, so the backup can
                // be compared with it afterwards.
                const QStringList kept = QDir(f.backup).entryList(
                        {kSmsDbId + "-*"}, QDir::Files | QDir::Hidden);
                QCOMPARE(kept.size(), 1);
                QVERIFY(QFile::remove(f.backup + "/" + kept.first()));
                merged.remove(kept.first());
            }
            notPutBack = job.revertBackupFolder();
            // A second revert has nothing left to do and must return an empty list.
            second = job.revertBackupFolder();
        });
        QVERIFY2(out.ok, qPrintable(out.errors.join("\n")));
        QCOMPARE(second, QStringList());
        if (!keptCopyLost) {
            QCOMPARE(notPutBack, QStringList());
            QCOMPARE(snapshot(f.backup), before);
            return;
        }
        // The database, its two logs, the new attachment and the index.
        QCOMPARE(notPutBack.size(), 5);
        QVERIFY(notPutBack.contains(QFileInfo(f.backupDb()).absoluteFilePath()));
        QVERIFY(notPutBack.contains(QFileInfo(f.manifest()).absoluteFilePath()));
        QCOMPARE(snapshot(f.backup), merged);
    }

    void cancelStopsALongAttachmentCopy()
    {
        // A large new attachment is copied in blocks: a Cancel pressed during
        // its copy stops it at the next block, not at the end of the file.
        Fixture f(newRoot());
        // One new attachment of 40 blocks of 64 KiB.
        _MsgMessage *m = f.message(f.chat(f.handle("+15550003")), "big", 4000, 1001);
        f.attach(m, "~/Library/SMS/Attachments/aa/01/BIG/big.mov", QByteArray(40 * 64 * 1024, 'x'));
        const QMap<QString, QByteArray> backupBefore = snapshot(f.backup);
        std::atomic_int blocksAfterPress {-1};
        const Outcome out = runMerge(f, [&](const QString &stage, ProgressForm *form) {
            // staged-database is reported before any attachment is copied, so the hook set here
            // sees only attachment copies.
            if (stage != "staged-database")
                return;
            // The next copies are the attachments'.
            setKillPointHook([form, &blocksAfterPress](const char *point) {
                if (qstrcmp(point, "copy") != 0)
                    return;
                if (blocksAfterPress < 0) {
                    pressCancelNow(*form);
                    blocksAfterPress = 0;
                } else {
                    ++blocksAfterPress;
                }
            });
        });
        // The hook is process-wide, so it is cleared before the checks, or later tests would run
        // it.
        setKillPointHook({});
        QVERIFY(!out.ok);
        QVERIFY(out.boxes.isEmpty());
        QCOMPARE(blocksAfterPress.load(), 0);
        // A cancelled merge shows no box and leaves the backup as it was.
        QCOMPARE(snapshot(f.backup), backupBefore);
    }

    // The copy that stages a file for the backup looks at the job's Cancel
    // before each block it writes: a Cancel seen before the last block is
    // written leaves no file and writes nothing more; one that comes as the
    // last block is written leaves the copy whole, as a moment later would.
    void stagedCopyIsWholeOnceItsLastBlockIsWritten_data()
    {
        constexpr int kBlock = 64 * 1024;
        QTest::addColumn<int>("size");
        // Rows give the file size, the number of blocks written before stop is set, and whether
        // the copy must end whole. 4*kBlock + 100 bytes is five blocks, the last of 100 bytes.
        QTest::addColumn<int>("stopAfter"); // blocks written when Cancel comes; -1: before the copy
        QTest::addColumn<bool>("whole");
        QTest::newRow("cancelled before the copy") << 4 * kBlock << -1 << false;
        QTest::newRow("cancelled after the first block") << 4 * kBlock << 1 << false;
        QTest::newRow("cancelled before the last block") << 4 * kBlock << 3 << false;
        QTest::newRow("cancelled as the last block is written") << 4 * kBlock << 4 << true;
        QTest::newRow("cancelled as a short last block is written")
                << 4 * kBlock + 100 << 5 << true;
        QTest::newRow("cancelled as the one block is written") << 100 << 1 << true;
    }

    void stagedCopyIsWholeOnceItsLastBlockIsWritten()
    {
        QFETCH(int, size);
        QFETCH(int, stopAfter);
        QFETCH(bool, whole);
        const QString dir = newRoot();
        QByteArray bytes(size, Qt::Uninitialized);
        // Bytes follow i*7/5, so no two blocks are alike and a misplaced block would show in the
        // comparison.
        for (int i = 0; i < size; ++i)
            bytes[i] = char(i * 7 / 5);
        {
            QFile f(dir + "/from.bin");
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(bytes), qint64(size));
        }
        const QString staged = dir + "/to.bin.staged";
        // stop starts set when stopAfter is -1, so the copy must stop before its first block.
        std::atomic_bool stop {stopAfter < 0};
        int blocks = 0;
        int afterStop = 0;
        // blocks counts the "copy" kill points; afterStop counts those reached after stop was set
        // and must stay 0.
        setKillPointHook([&](const char *point) {
            if (qstrcmp(point, "copy") != 0)
                return;
            if (stop)
                ++afterStop;
            // Setting stop in the hook of block n makes the copy see it before block n+1, or only
            // after its last block when n is the last.
            if (++blocks == stopAfter)
                stop = true;
        });
        QString error;
        // The stop flag is passed by pointer and read by the copy before each block.
        const bool copied = copyFileSynced(dir + "/from.bin", staged, &error, &stop);
        setKillPointHook({});
        QCOMPARE(afterStop, 0);
        QCOMPARE(copied, whole);
        if (whole) {
            QCOMPARE(readAll(staged), bytes);
        } else {
            // A cancelled copy wrote exactly stopAfter blocks (0 for -1), removed its staged file
            // and reported "cancelled".
            QCOMPARE(blocks, qMax(stopAfter, 0));
            QVERIFY(!QFileInfo::exists(staged));
            QCOMPARE(error, QString("cancelled"));
        }
        // Only the source and, when whole, the staged file are left in the folder.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden),
                 whole ? QStringList({"from.bin", "to.bin.staged"}) : QStringList {"from.bin"});
    }

    void cancelOrFailureAtEveryStageLeavesTheBackup_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<bool>("cancel");
        const QStringList stages = IOS6RestoreMessagesThread::stageNames();
        // Two rows per stage: a Cancel and a failure thrown from the observer at that stage.
        for (const QString &s : stages) {
            QTest::addRow("cancel at %s", qPrintable(s)) << s << true;
            QTest::addRow("failure at %s", qPrintable(s)) << s << false;
        }
    }

    void cancelOrFailureAtEveryStageLeavesTheBackup()
    {
        QFETCH(QString, stage);
        QFETCH(bool, cancel);
        Fixture f(newRoot());
        addUsualMessages(f);
        const QMap<QString, QByteArray> backupBefore = snapshot(f.backup);
        const QMap<QString, QByteArray> storeBefore = snapshot(f.store);
        // Stages after staged-manifest are those in which the backup is being swapped.
        const bool swapping = IOS6RestoreMessagesThread::stageNames().indexOf(stage)
                > IOS6RestoreMessagesThread::stageNames().indexOf("staged-manifest");

        bool clicked = false;
        const Outcome out = runMerge(f, [&](const QString &s, ProgressForm *form) {
            if (s != stage)
                return;
            if (cancel)
                clicked = pressCancel(form);
            else
                throw std::runtime_error(("injected failure at " + s).toStdString());
        });

        if (cancel && swapping) {
            // Once the backup begins to change, Cancel is disabled: the job ends
            // as it began, in success.
            QVERIFY(!clicked);
            QVERIFY(out.ok);
            // The merged backup holds the four phone rows plus n1, n2 and n3.
            QCOMPARE(f.texts().size(), 7);
            return;
        }
        QVERIFY(!out.ok);
        if (cancel) {
            QVERIFY(clicked);
            QVERIFY(out.boxes.isEmpty()); // a cancel shows nothing
        } else {
            QCOMPARE(out.errors.size(), 1);
            QVERIFY2(out.errors.first().contains("injected failure at " + stage),
                     qPrintable(out.errors.first()));
        }
        // At any stage, both folders compare equal to their snapshots from before the merge.
        QCOMPARE(snapshot(f.backup), backupBefore);
        QCOMPARE(snapshot(f.store), storeBefore);
    }

    void failuresLeaveTheBackup_data()
    {
        QTest::addColumn<SetUp>("setUp");
        QTest::addColumn<QString>("error");
        // Each row spoils the setup before the merge and gives a text that the one error box must
        // contain.
        QTest::newRow("no index") << SetUp([](Fixture &f) { QFile::remove(f.manifest()); })
                                  << "can not find";
        QTest::newRow("damaged index")
                << SetUp([](Fixture &f) { writeAll(f.manifest(), readAll(f.manifest()).left(40)); })
                << "is damaged";
        QTest::newRow("encrypted backup") << SetUp([](Fixture &f) {
            f.fake.device.encrypted = true;
            f.fake.writeManifestPlist(PyPlist::Binary);
        }) << "encrypted";
        QTest::newRow("encrypted database record") << SetUp([](Fixture &f) {
            MbdbRecordSet set = readMbdb(f.manifest());
            // Only the database's record gets an encryption key; the backup itself stays unmarked.
            set[kSmsDbId].encryptionKey.setData("wrapped");
            writeAll(f.manifest(), serializeMbdb(set.values()));
        }) << "encrypted";
        QTest::newRow("only unknown numbers") << SetUp([](Fixture &f) {
            // Keeps list entries 4 to 6, the three messages without a usable number, so there is
            // nothing to merge.
            f.list = {f.list.at(4), f.list.at(5), f.list.at(6)};
        }) << "Only found 3 messages with unknown contact info";
        QTest::newRow("chat of another service") << SetUp([](Fixture &f) {
            // The text expects the database layer to reject a chat whose service is Jabber, with
            // that layer's message shown in the box.
            f.message(f.chat(f.handle("x@example.com"), "Jabber"), "hi", 4500, 1100);
        }) << "IOS6MessageDb::insertChat, invalid chat, service_name:Jabber";
        QTest::newRow("backup's database is not the cached one") << SetUp([](Fixture &f) {
            // A row added to the backup's database after caching makes it differ from the cached
            // copy.
            RawSqlite db(f.backupDb());
            db.exec("insert into message (guid, text, date) values ('LATER', 'later', 9000)");
        }) << "is no longer the one";
        QTest::newRow("backup's database gone") << SetUp([](Fixture &f) {
            QVERIFY(QFile::remove(f.backupDb()));
        }) << "is no longer the one";
        QTest::newRow("no cached database")
                << SetUp([](Fixture &f) { QFile::remove(PhoneSmsDb::smsDbPathOf(f.store)); })
                << "copy database to";
        QTest::newRow("cached file is no database") << SetUp([](Fixture &f) {
            // 4096 bytes of 'x' take the place of the cached database.
            writeAll(PhoneSmsDb::smsDbPathOf(f.store), QByteArray(4096, 'x'));
        }) << "copy database to";
    }

    void failuresLeaveTheBackup()
    {
        QFETCH(SetUp, setUp);
        QFETCH(QString, error);
        Fixture f(newRoot());
        addUsualMessages(f);
        setUp(f);
        const QMap<QString, QByteArray> backupBefore = snapshot(f.backup);
        const QMap<QString, QByteArray> storeBefore = snapshot(f.store);
        const Outcome out = runMerge(f);
        QVERIFY(!out.ok);
        QCOMPARE(out.errors.size(), 1);
        QVERIFY2(out.errors.first().contains(error), qPrintable(out.errors.first()));
        // Both folders compare equal to their snapshots, so the failed merge changed nothing on
        // disk.
        QCOMPARE(snapshot(f.backup), backupBefore);
        QCOMPARE(snapshot(f.store), storeBefore);
    }

    // A disk that cannot take a file staged in the backup (a full disk;
    // here a file size limit) stops the merge before its swap, with the
    // cause named; the backup stays as it was.
    void fullDiskWhileStagingNamesTheCause_data()
    {
        // limit is the file size limit, in effect from the "committed" stage on; file is the
        // backup id the error must name.
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QString>("file");
        // 4096 bytes is too small for the merged database, so staging it fails first.
        QTest::newRow("the merged database") << qint64(4096) << kSmsDbId;
        // 1 MiB lets the database through but not the 2 MiB attachment.
        QTest::newRow("a new attachment")
                << qint64(1 << 20)
                << backupFileId(kMedia, "Library/SMS/Attachments/bb/02/BIG/big.mov");
    }

    void fullDiskWhileStagingNamesTheCause()
    {
        QFETCH(qint64, limit);
        QFETCH(QString, file);
        Fixture f(newRoot());
        addUsualMessages(f);
        _MsgMessage *big = f.message(f.chat(f.handle("+15550004")), "big", 4500, 1200);
        f.attach(big, "~/Library/SMS/Attachments/bb/02/BIG/big.mov", QByteArray(2 << 20, 'x'));
        const QMap<QString, QByteArray> before = snapshot(f.backup);
        std::unique_ptr<FileSizeLimit> full;
        // The limit starts only when "committed" is reported, so the steps before it run without
        // it.
        const Outcome out = runMerge(f, [&](const QString &stage, ProgressForm *) {
            if (stage == "committed")
                full = std::make_unique<FileSizeLimit>(limit);
        });
        // active() confirms the limit took effect, so the failure comes from it; reset lifts the
        // limit before the checks.
        QVERIFY(full && full->active());
        full.reset();
        QVERIFY(!out.ok);
        QCOMPARE(out.errors.size(), 1);
        QVERIFY2(out.errors.first().contains(file), qPrintable(out.errors.first()));
        // The error carries the system's text for EFBIG, the error a write past the size limit
        // gives.
        QVERIFY2(out.errors.first().contains(QString::fromLocal8Bit(strerror(EFBIG))),
                 qPrintable(out.errors.first()));
        QCOMPARE(snapshot(f.backup), before);
        // No working file is left beside the cached database either.
        QCOMPARE(strayStoreFiles(f), QStringList());
    }

    void attachmentFilesGetConfinedNamesOfTheirOwn()
    {
        Fixture f(newRoot());
        _MsgChat *chat = f.chat(f.handle("+15550001"));
        _MsgMessage *m = f.message(chat, "with files", 7000, 2000);
        struct Case
        {
            // name labels the case in failure messages; keepsName says whether the merged row's
            // filename stays as given.
            const char *name;
            QString filename;
            QByteArray content;
            bool keepsName;
        };
        const QString phonePath = "~/" + f.phoneAttachmentRel;
        // Only three cases keep their names: the first of two rows sharing a name, a row naming
        // the phone's file with those very bytes, and a name with control characters that stays
        // below Attachments.
        const QList<Case> cases = {
                {"climbs out", "~/Library/SMS/Attachments/../../../../Preferences/evil.plist",
                 "evil", false},
                {"not below Library", "/sdcard/DCIM/a.jpg", "sdcard", false},
                {"first of two names", "~/Library/SMS/Attachments/cc/01/same.jpg", "one", true},
                {"second of two names", "~/Library/SMS/Attachments/cc/01/same.jpg", "two", false},
                {"the phone's file, other contents", phonePath, "not the phone's", false},
                {"the phone's file, same contents", phonePath, "phone photo", true},
                {"the database's name", "~/Library/SMS/sms.db", "fake db", false},
                {"a folder's name", "~/Library/SMS/Attachments", "folder", false},
                {"control characters", QString("~/Library/SMS/Attachments/dd/a\nb\x01.jpg"), "ctl",
                 true},
        };
        QList<_MsgAttachment *> atts;
        for (const Case &c : cases)
            atts << f.attach(m, c.filename, c.content);
        // No file at hand, and a name inside Attachments.
        _MsgAttachment *missing
                = f.attach(m, "~/Library/SMS/Attachments/ee/gone.jpg", QByteArray());
        // No file at hand, and a name that climbs out of Attachments.
        _MsgAttachment *missingHostile
                = f.attach(m, "~/Library/SMS/Attachments/../../AddressBook/AddressBook.sqlitedb",
                           QByteArray());
        // A link where the file should be leads anywhere: it is not put in,
        // and counts among the files not copied (a missing file does not).
        const QString elsewhere = newRoot() + "/secret.jpg";
        writeAll(elsewhere, "secret");
        _MsgAttachment *linked = f.attach(m, "~/Library/SMS/Attachments/ff/link.jpg", QByteArray());
        // The source path becomes a symbolic link to a file in another folder.
        QVERIFY(QFile::link(elsewhere, linked->localPath));
        const QMap<QString, QByteArray> before = snapshot(f.backup);

        // ignoreMessage hides the expected warning and fails the test if that warning is never
        // printed.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("merged without its file"));
        const Outcome out = runMerge(f);
        QVERIFY2(out.ok, qPrintable(out.errors.join("\n")));
        // Only the link counts as not copied; the two missing files do not.
        QCOMPARE(out.notCopied, 1);
        QVERIFY(!QFileInfo::exists(f.backupFile("Library/SMS/Attachments/ff/link.jpg")));

        const MbdbRecordSet set = readMbdb(f.manifest());
        QSet<QString> places;
        for (int i = 0; i < cases.size(); ++i) {
            const Case &c = cases[i];
            // The row's filename may differ from the one given, but it must start with the
            // Attachments prefix and be a safe path.
            const QString filename = f.filenameOf(atts[i]);
            QVERIFY2(filename.startsWith("~/Library/SMS/Attachments/"), c.name);
            const QString rel = filename.mid(2);
            QVERIFY2(isSafeBackupPath(rel), c.name);
            QCOMPARE(filename == c.filename, c.keepsName);
            QCOMPARE(readAll(f.backupFile(rel)), c.content);
            const MbdbRecord r = recordAt(set, kMedia, rel);
            QVERIFY2(r.isRegularFile(), c.name);
            QCOMPARE(r.dataHash.bytes, sha1(c.content));
            QCOMPARE(r.size, qint64(c.content.size()));
            // Each case gets a place of its own, except the phone's file with the same bytes,
            // which shares the phone's place.
            if (c.content != "phone photo")
                QVERIFY2(!places.contains(rel), c.name);
            places.insert(rel);
        }
        // A file that is not at hand is not put in; its row keeps its name.
        QCOMPARE(f.filenameOf(missing), missing->filename);
        QVERIFY(!QFileInfo::exists(f.backupFile(missing->filename.mid(2))));
        QVERIFY(!set.contains(backupFileId(kMedia, missing->filename.mid(2))));
        // Nor is one whose name climbs out, and its row gets a confined name:
        // the phone deletes an attachment's file by that name.
        const QString confined = f.filenameOf(missingHostile);
        QVERIFY(confined.startsWith("~/Library/SMS/Attachments/"));
        QVERIFY(isSafeBackupPath(confined.mid(2)));
        QVERIFY(confined.endsWith("/AddressBook.sqlitedb"));
        QVERIFY(!set.contains(backupFileId(kMedia, confined.mid(2))));
        // The phone's own file is untouched, and every new file is one of ours.
        QCOMPARE(readAll(f.backupFile(f.phoneAttachmentRel)), QByteArray("phone photo"));
        const QMap<QString, QByteArray> after = snapshot(f.backup);
        int added = 0;
        // Top-level names with a '-' are the kept-aside copies, so only the new attachment files
        // are counted.
        for (auto it = after.constBegin(); it != after.constEnd(); ++it)
            if (!before.contains(it.key()) && !it.key().contains('-'))
                ++added;
        QCOMPARE(added, cases.size() - 1); // the phone's own contents were not copied again
        // No record of the index names a place outside its domain.
        for (const MbdbRecord &r : set)
            QVERIFY(r.path.toString().isEmpty() || isSafeBackupPath(r.path.toString()));
    }

    // A new attachment row never takes the place that a phone row names
    // unless the backup holds that very file there: the phone would show
    // the new file for its own message (whose file the backup lacks, its
    // index listing it or not), or delete its file with the new message.
    void phoneAttachmentPlacesStayThePhones_data()
    {
        // "kept" leaves the phone's attachment file in the backup, "gone" removes the file, and
        // "unlisted" also takes its record out of the index. content is the new attachment's file,
        // null for none.
        QTest::addColumn<QString>("phoneFile"); // kept, gone, unlisted
        QTest::addColumn<QByteArray>("content"); // null: no local file
        QTest::addColumn<bool>("keepsName");
        QTest::newRow("phone file gone, other contents") << "gone" << QByteArray("new pic") << false;
        QTest::newRow("phone file gone and unlisted, other contents")
                << "unlisted" << QByteArray("new pic") << false;
        QTest::newRow("phone file gone, no local file") << "gone" << QByteArray() << false;
        QTest::newRow("phone file kept, no local file") << "kept" << QByteArray() << false;
        // Only when the backup holds the phone's file and the new file has the same bytes may the
        // new row use the phone's name.
        QTest::newRow("phone file kept, same contents")
                << "kept" << QByteArray("phone photo") << true;
    }
    void phoneAttachmentPlacesStayThePhones()
    {
        QFETCH(QString, phoneFile);
        QFETCH(QByteArray, content);
        QFETCH(bool, keepsName);
        Fixture f(newRoot());
        const QString phonePath = "~/" + f.phoneAttachmentRel;
        const QString place = f.backupFile(f.phoneAttachmentRel);
        if (phoneFile != "kept")
            QVERIFY(QFile::remove(place));
        if (phoneFile == "unlisted") {
            MbdbRecordSet set = readMbdb(f.manifest());
            // remove returns how many records it took out; exactly one goes, and the index is
            // rewritten.
            QVERIFY(set.remove(backupFileId(kMedia, f.phoneAttachmentRel)) == 1);
            writeMbdb(set.values(), f.manifest());
        }
        _MsgMessage *m = f.message(f.chat(f.handle("+15550001")), "same name", 7000, 2000);
        // The new attachment names exactly the place of the phone's attachment.
        _MsgAttachment *a = f.attach(m, phonePath, content);

        const Outcome out = runMerge(f);
        QVERIFY2(out.ok, qPrintable(out.errors.join("\n")));
        QCOMPARE(f.filenameOf(a) == phonePath, keepsName);
        QVERIFY(f.filenameOf(a).startsWith("~/Library/SMS/Attachments/"));
        // The phone's row keeps its name, and its place is as it was.
        QCOMPARE(sqliteScalar(f.backupDb(), "select filename from attachment where rowid=?",
                              {f.phoneAttachment})
                         .toString(),
                 phonePath);
        if (phoneFile == "kept")
            QCOMPARE(readAll(place), QByteArray("phone photo"));
        else
            QVERIFY(!QFileInfo::exists(place));
        // When the new file was at hand, it lies at the place its row now names.
        if (!content.isNull())
            QCOMPARE(readAll(f.backupFile(f.filenameOf(a).mid(2))), content);
    }

    // Conversation events (a member added, a group named) go in where the
    // phone's message table has a column for their kind; on a phone without
    // one they are left out, counted and named, and never pass for merged.
    void eventsThePhoneCannotHoldAreNamed_data()
    {
        QTest::addColumn<bool>("phoneHasItemTypes");
        QTest::addColumn<bool>("withText");
        QTest::addColumn<int>("merged");
        QTest::addColumn<int>("leftOut");
        // With an item-type column, "hello" and both events merge (3). Without it the two events
        // are left out, and with no text nothing merges at all.
        QTest::newRow("phone with item types") << true << true << 3 << 0;
        QTest::newRow("phone without item types") << false << true << 1 << 2;
        QTest::newRow("phone without item types, events only") << false << false << 0 << 2;
    }

    void eventsThePhoneCannotHoldAreNamed()
    {
        QFETCH(bool, phoneHasItemTypes);
        QFETCH(bool, withText);
        QFETCH(int, merged);
        QFETCH(int, leftOut);
        Fixture f(newRoot(),
                  phoneHasItemTypes ? PhoneSchema::ios6() : PhoneSchema::ios6WithoutItemType());
        _MsgChat *chat = f.chat(f.handle("+15550001"));
        if (withText)
            f.message(chat, "hello", 6000, 4000);
        // Two events without text, told apart by item_type; the second also carries a group title.
        f.message(chat, QString(), 6100, 4001)->item_type = 1;
        _MsgMessage *named = f.message(chat, QString(), 6200, 4002);
        named->item_type = 2;
        named->group_title = "Family";
        const QMap<QString, QByteArray> before = snapshot(f.backup);
        // The phone's row count before the merge, to check that exactly merged rows are added.
        const int phoneRows = f.rows("select rowid from message").size();

        const Outcome out = runMerge(f);
        QCOMPARE(out.merged, merged);
        QCOMPARE(out.leftOut, leftOut);
        // With nothing to merge, the job fails with one error box whose text includes the left-out
        // count.
        if (merged == 0) {
            // Nothing to merge: the user is told why, the backup stays.
            QVERIFY(!out.ok);
            QCOMPARE(out.errors.size(), 1);
            QVERIFY2(out.errors.first().contains(ids("IDS_MERGE_EVENTS_LEFT_OUT_%1").arg(leftOut)),
                     qPrintable(out.errors.first()));
            QCOMPARE(snapshot(f.backup), before);
            return;
        }
        QVERIFY2(out.ok, qPrintable(out.errors.join("\n")));
        QCOMPARE(f.rows("select rowid from message").size(), phoneRows + merged);
    }

    void databaseRecordIsMadeWhenTheIndexLacksIt()
    {
        // A whole record, not an empty one that would name no file.
        Fixture f(newRoot());
        addUsualMessages(f);
        // The database's record is taken out of the index before the merge.
        MbdbRecordSet set = readMbdb(f.manifest());
        set.remove(kSmsDbId);
        writeAll(f.manifest(), serializeMbdb(set.values()));
        QVERIFY(runMerge(f).ok);
        // The merge made a full record: HomeDomain path, regular file, the size and hash of the
        // merged database, and owner 501.
        const MbdbRecord db = readMbdb(f.manifest()).value(kSmsDbId);
        QCOMPARE(db.domain.toString(), kHome);
        QCOMPARE(db.path.toString(), QString("Library/SMS/sms.db"));
        QVERIFY(db.isRegularFile());
        QCOMPARE(db.size, QFileInfo(f.backupDb()).size());
        QCOMPARE(db.dataHash.bytes, sha1(readAll(f.backupDb())));
        QCOMPARE(db.userId, 501u);
    }

    void messagesWithoutGuidAreNotLost()
    {
        Fixture f(newRoot());
        _MsgChat *chat = f.chat(f.handle("+15550001"));
        // "" is not null, so message() leaves the guid empty.
        _MsgMessage *a = f.message(chat, "first without guid", 7000, 3000, "");
        _MsgMessage *b = f.message(chat, "second without guid", 7100, 3100, "");
        const Outcome out = runMerge(f);
        QVERIFY2(out.ok, qPrintable(out.errors.join("\n")));
        QCOMPARE(out.merged, 2);
        // The first four rows are the phone's; both new ones follow, since 7000 and 7100 come
        // after p3's 5000.
        QCOMPARE(f.texts().mid(4), (QStringList {"first without guid", "second without guid"}));
        const QList<QVariantList> guids
                = f.rows("select guid from message where text like '%without guid'");
        QCOMPARE(guids.size(), 2);
        // The merge gave each row a distinct non-empty guid.
        QVERIFY(!guids[0][0].toString().isEmpty() && guids[0][0] != guids[1][0]);
        QVERIFY(a->guid.isEmpty() && b->guid.isEmpty()); // the caller's records stay as they were
    }

    // Conversation events without a guid (a recovered row, say) are as
    // distinct as their contents: none passes for another one's copy.
    void eventsWithoutGuidAreNotLost()
    {
        Fixture f(newRoot());
        _MsgChat *chat = f.chat(f.handle("+15550001"));
        struct Event
        {
            int itemType;
            const char *title;
            int date;
        };
        // Two events share an item type but differ in title, and two have other item types; all
        // have no guid and differ in date.
        const QList<Event> events = {
                {2, "Family", 6100}, {2, "Friends", 6200}, {1, "", 6300}, {3, "", 6400}};
        qint64 key = 4000;
        for (const Event &e : events) {
            _MsgMessage *m = f.message(chat, QString(), e.date, key++, "");
            m->item_type = e.itemType;
            m->group_title = e.title;
        }
        const int phoneRows = f.rows("select rowid from message").size();
        const Outcome out = runMerge(f);
        QVERIFY2(out.ok, qPrintable(out.errors.join("\n")));
        // All four are merged: none was taken for a copy of another.
        QCOMPARE(out.merged, int(events.size()));
        const QList<QVariantList> rows = f.rows(
                "select item_type, group_title, date, guid from message where item_type<>0 "
                "order by date");
        QCOMPARE(rows.size(), events.size());
        QCOMPARE(f.rows("select rowid from message").size(), phoneRows + int(events.size()));
        QSet<QString> guids;
        for (int i = 0; i < events.size(); ++i) {
            QCOMPARE(rows[i][0].toInt(), events[i].itemType);
            QCOMPARE(rows[i][1].toString(), QString(events[i].title));
            QCOMPARE(rows[i][2].toInt(), events[i].date);
            guids.insert(rows[i][3].toString());
        }
        // Each merged event got a distinct non-empty guid.
        QCOMPARE(guids.size(), events.size());
        QVERIFY(!guids.contains(QString()));
    }

    void repeatedGuidsChatsAndHandlesAreWrittenOnce()
    {
        // One correspondent in two new conversations; the second copy of a
        // message comes with an attachment.
        Fixture f(newRoot());
        _MsgHandle *h = f.handle("+15550009");
        h->service = "SMS";
        _MsgChat *sms = f.chat(h);
        _MsgChat *imessage = f.chat(h, "iMessage");
        f.message(sms, "first copy", 7000, 3000, "DUP-1");
        // The second copy shares guid DUP-1 with the first and carries an attachment.
        _MsgMessage *second = f.message(sms, "second copy", 7100, 3001, "DUP-1");
        f.attach(second, "~/Library/SMS/Attachments/dd/02/DUPGUID/dup.jpg", "dup bytes");
        f.message(sms, "another", 7150, 3002);
        f.message(imessage, "over iMessage", 7200, 3003);
        const Outcome out = runMerge(f);
        QVERIFY2(out.ok, qPrintable(out.errors.join("\n")));
        // All four count as merged, but the copy adds no row: three new texts follow the four
        // phone rows.
        QCOMPARE(out.merged, 4);
        QCOMPARE(f.texts().mid(4), (QStringList {"first copy", "another", "over iMessage"}));
        // One correspondent gives one handle row and two chats, SMS and iMessage, each joined to
        // that handle.
        QCOMPARE(f.rows("select count(*) from chat where chat_identifier='+15550009'"),
                 (QList<QVariantList> {{2}}));
        QCOMPARE(f.rows("select count(*) from handle where id='+15550009'"),
                 (QList<QVariantList> {{1}}));
        QCOMPARE(f.rows("select c.guid from chat_handle_join j join chat c on c.rowid=j.chat_id "
                        "join handle h on h.rowid=j.handle_id where h.id='+15550009' "
                        "order by c.guid"),
                 (QList<QVariantList> {{"SMS;-;+15550009"}, {"iMessage;-;+15550009"}}));
        // The SMS chat holds "first copy" and "another"; the iMessage chat holds "over iMessage".
        QCOMPARE(f.rows("select c.guid, count(*) from chat_message_join j join chat c on "
                        "c.rowid=j.chat_id where c.chat_identifier='+15550009' group by c.guid "
                        "order by c.guid"),
                 (QList<QVariantList> {{"SMS;-;+15550009", 2}, {"iMessage;-;+15550009", 1}}));
        // The second copy's attachment is joined to the row of the first.
        QCOMPARE(f.rows("select m.text from message_attachment_join j join message m on "
                        "m.rowid=j.message_id join attachment a on a.rowid=j.attachment_id "
                        "where a.filename like '%dup.jpg'"),
                 (QList<QVariantList> {{"first copy"}}));
    }

    void phoneRowsStayWhereverTheNewCopySorts()
    {
        // The same message from another source, dated before every phone row.
        Fixture f(newRoot());
        _MsgChat *chat = f.chat(f.handle("+15550001"));
        // Same guid as the phone's p2, dated 10, before every phone row, with other text.
        _MsgMessage *dup = f.message(chat, "changed elsewhere", 10, 5000, "PHONE-P2");
        f.attach(dup, "~/Library/SMS/Attachments/ff/extra.jpg", "extra");
        const Outcome out = runMerge(f);
        QVERIFY2(out.ok, qPrintable(out.errors.join("\n")));
        QCOMPARE(out.merged, 1);
        // The phone's rows keep their order and p2 keeps its text; the copy counts as merged
        // without a row of its own.
        QCOMPARE(f.texts(), (QStringList {"p1", "q1", "p2", "p3"}));
        // Its attachment is joined to the phone's row and put into the backup.
        QCOMPARE(f.rows("select count(*) from message_attachment_join j join message m on "
                        "m.rowid=j.message_id where m.guid='PHONE-P2'")
                         .value(0)
                         .value(0),
                 QVariant(2));
        // The copy's attachment was joined to p2, giving it two attachments, and its file went
        // into the backup.
        QCOMPARE(readAll(f.backupFile("Library/SMS/Attachments/ff/extra.jpg")),
                 QByteArray("extra"));
    }

    void phoneRowsGoBackValueForValue()
    {
        // Values a phone's rows may hold that a trip through the program's
        // own types would change: text that is no valid UTF-8, blobs (one
        // empty) where text is declared, a real number in an integer column,
        // an empty text beside a null.
        Fixture f(newRoot());
        {
            RawSqlite db(f.backupDb());
            // Raw SQL stores values the program's own types would change: text bytes that are no
            // valid UTF-8, blobs (one empty) in text columns, an empty text beside a null, and 1.5
            // in an integer column. The next statement joins that row to c1.
            db.run("insert into message (guid, text, subject, attributedBody, account, country, "
                   "error, date, handle_id) values ('ODD', cast(x'41ff42c3' as text), x'00ff', "
                   "x'', '', null, 1.5, 4000, ?)",
                   {f.h1});
            db.run("insert into chat_message_join (chat_id, message_id) values (?, "
                   "last_insert_rowid())",
                   {f.c1});
        }
        // The cached copy must match the backup's database, or the merge would stop with "is no
        // longer the one".
        copyBackupDbToStore(f);
        // Every column but the row id, each value's type and bytes, by guid.
        auto values = [](const QString &path) {
            QStringList cells;
            for (const QString &c : RawSqlite(path).columns("message"))
                if (c.compare("rowid", Qt::CaseInsensitive) != 0)
                    cells << QStringLiteral("typeof(\"%1\") || ':' || hex(\"%1\")").arg(c);
            QMap<QString, QStringList> out;
            for (const QVariantList &r :
                 sqliteRows(path, "select guid, " + cells.join(", ") + " from message")) {
                QStringList row;
                for (const QVariant &v : r.mid(1))
                    row << v.toString();
                out.insert(r.value(0).toString(), row);
            }
            return out;
        };
        const QMap<QString, QStringList> before = values(f.backupDb());
        // The text column is still stored as text with its raw bytes.
        QCOMPARE(before.value("ODD").value(1), QString("text:41FF42C3")); // the text column
        f.message(f.chat(f.handle("+15550001")), "new", 6000, 4000, "NEW-1");
        const Outcome out = runMerge(f);
        QVERIFY2(out.ok, qPrintable(out.errors.join("\n")));
        QMap<QString, QStringList> after = values(f.backupDb());
        // Apart from the new row, every message row, ODD included, comes back with the same types
        // and bytes.
        QVERIFY(after.remove("NEW-1"));
        QCOMPARE(after, before);
        // Four phone rows, ODD and the new message.
        QCOMPARE(f.texts().size(), 6);
    }

    void writeAheadLogOfTheCachedCopyIsMerged()
    {
        // Rows that are still in the cached copy's write-ahead log belong to
        // the phone as much as those in the file.
        PhoneSchema wal = PhoneSchema::ios6();
        // wal is set on the schema; the row inserted below then stays in the log file.
        wal.wal = true;
        const QString root = newRoot();
        Fixture f(root, wal);
        {
            RawSqlite db(PhoneSmsDb::smsDbPathOf(f.store));
            db.exec("PRAGMA journal_mode=WAL;");
            // With the checkpoint on close turned off, closing the connection leaves the inserted
            // row in the -wal file instead of moving it into the main database file.
            sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            db.run("insert into message (guid, text, date, handle_id) values ('IN-WAL', "
                   "'only in the log', 5500, ?)",
                   {f.h1});
            db.run("insert into chat_message_join (chat_id, message_id) values (?, "
                   "last_insert_rowid())",
                   {f.c1});
        }
        // Confirms the log holds frames before the merge runs.
        QVERIFY(QFileInfo(PhoneSmsDb::smsDbPathOf(f.store) + "-wal").size() > 0);
        f.message(f.chat(f.handle("+15550001")), "new", 6000, 4000);
        const Outcome out = runMerge(f);
        QVERIFY2(out.ok, qPrintable(out.errors.join("\n")));
        // The row that was only in the log (5500) is merged between p3 (5000) and new (6000).
        QCOMPARE(f.texts(), (QStringList {"p1", "q1", "p2", "p3", "only in the log", "new"}));
    }

    void secondMergeKeepsEachPreviousVersion()
    {
        Fixture f(newRoot());
        addUsualMessages(f);
        const QByteArray original = readAll(f.backupDb());
        QVERIFY(runMerge(f).ok);
        const QByteArray first = readAll(f.backupDb());
        const QByteArray firstManifest = readAll(f.manifest());
        // Stands for loading the backup again, so the second merge starts from the first merge's
        // database.
        copyBackupDbToStore(f); // the backup loaded again
        QVERIFY(runMerge(f).ok); // within the same second, as often as not
        const QStringList names = QDir(f.backup).entryList(QDir::Files, QDir::Name);
        // Any run of digits is accepted after the "-". Sorted by name, the first copy is the
        // original and the second the first merge's result.
        const QStringList dbAside = names.filter(QRegularExpression("^" + kSmsDbId + "-\\d+$"));
        const QStringList manifestAside
                = names.filter(QRegularExpression("^Manifest\\.mbdb-\\d+$"));
        QCOMPARE(dbAside.size(), 2);
        QCOMPARE(manifestAside.size(), 2);
        QCOMPARE(readAll(f.backup + "/" + dbAside[0]), original);
        QCOMPARE(readAll(f.backup + "/" + dbAside[1]), first);
        QCOMPARE(readAll(f.backup + "/" + manifestAside[1]), firstManifest);
        // The attachment already in place is not copied twice.
        QCOMPARE(f.texts(), (QStringList {"p1", "q1", "n1", "p2", "n2", "p3", "n3"}));
        // The second merge added no records to the index, so the attachment already in place was
        // not added again.
        QCOMPARE(readMbdb(f.manifest()).size(), readMbdb(f.backup + "/" + manifestAside[1]).size());
    }

    // Another writer changes a file of the backup that the merge replaces
    // (the database, the index, the database's log and its index) while the
    // merge runs: the merge stops before its swap and the backup keeps what
    // the other writer put there.
    void backupChangedDuringTheMergeIsKept_data()
    {
        // Each row changes one file the merge replaces, at the staged-manifest stage, and gives
        // the text the one error must contain.
        QTest::addColumn<SetUp>("change");
        QTest::addColumn<QString>("error");
        QTest::newRow("database written") << SetUp([](Fixture &f) {
            RawSqlite db(f.backupDb());
            db.exec("insert into message (guid, text, date) values ('MEANWHILE', "
                    "'written meanwhile', 9000)");
        }) << "is no longer the one";
        // A backup run adds a file and lists it.
        QTest::newRow("index lists a new file") << SetUp([](Fixture &f) {
            MbdbRecordSet set = readMbdb(f.manifest());
            // A copy of the database's record with another path, so it gets another file id; a
            // matching file is written into the backup.
            MbdbRecord note = set.value(kSmsDbId);
            note.path = MbdbString::fromText("Library/Notes/notes.sqlite");
            note.dataHash.setData(sha1("a note"));
            note.size = 6;
            set.insert(note.fileId(), note);
            writeAll(f.backup + "/" + note.fileId(), "a note");
            writeAll(f.manifest(), serializeMbdb(set.values()));
        }) << "changed by another program";
        // The same size, other bytes: a file's record says something else.
        QTest::newRow("index rewritten to the same size") << SetUp([](Fixture &f) {
            MbdbRecordSet set = readMbdb(f.manifest());
            // Moving one record's time by 60 seconds keeps the index's size, so only a comparison
            // of its bytes can see the change.
            set[backupFileId(kMedia, f.phoneAttachmentRel)].lastModified += 60;
            const QByteArray before = readAll(f.manifest());
            const QByteArray after = serializeMbdb(set.values());
            QCOMPARE(after.size(), before.size());
            QVERIFY(after != before);
            writeAll(f.manifest(), after);
        }) << "Manifest.mbdb is no longer as it was";
        QTest::newRow("database's log written") << SetUp([](Fixture &f) {
            writeAll(f.backup + "/" + backupFileId(kHome, "Library/SMS/sms.db-wal"),
                     "newer log frames");
        }) << "Library/SMS/sms.db-wal (";
        QTest::newRow("database's log index written") << SetUp([](Fixture &f) {
            writeAll(f.backup + "/" + backupFileId(kHome, "Library/SMS/sms.db-shm"),
                     QByteArray(64, '\x02'));
        }) << "changed by another program";
        QTest::newRow("database's log removed") << SetUp([](Fixture &f) {
            // A removed log file also counts as a change.
            QVERIFY(QFile::remove(f.backup + "/" + backupFileId(kHome, "Library/SMS/sms.db-wal")));
        }) << "changed by another program";
    }

    void backupChangedDuringTheMergeIsKept()
    {
        QFETCH(SetUp, change);
        QFETCH(QString, error);
        Fixture f(newRoot());
        addUsualMessages(f);
        QMap<QString, QByteArray> changed;
        // The change runs on the job's thread at staged-manifest, after the merge has staged its
        // files and before it swaps them in.
        const Outcome out = runMerge(f, [&](const QString &stage, ProgressForm *) {
            if (stage != "staged-manifest")
                return;
            change(f);
            changed = snapshot(f.backup);
        });
        QVERIFY(!changed.isEmpty());
        QVERIFY(!out.ok);
        QCOMPARE(out.errors.size(), 1);
        QVERIFY2(out.errors.first().contains(error), qPrintable(out.errors.first()));
        QMap<QString, QByteArray> after = snapshot(f.backup);
        // The ".merging" files seen in the snapshot after the change are the merge's own, and it
        // removes them; every other file must be as the other writer left it.
        for (auto it = changed.begin(); it != changed.end();) // the merge's staged files
            it = it.key().endsWith(".merging") ? changed.erase(it) : std::next(it);
        QCOMPARE(after, changed);
        QCOMPARE(strayStoreFiles(f), QStringList());
    }

    // Merge, load the backup again, merge within the same second, load it
    // again, merge: every merge's messages stay in the backup.
    void mergesAndReloadsWithinOneSecondLoseNothing()
    {
        Fixture f(newRoot());
        _MsgChat *chat = f.chat(f.handle("+15550001"));
        f.message(chat, "a1", 6000, 4000);
        QVERIFY(runMerge(f).ok);
        // The time stored in the first merge's database record.
        const quint32 firstTime = readMbdb(f.manifest()).value(kSmsDbId).lastModified;
        // Loading the backup again refreshes the cached copy from the merged database.
        QVERIFY(recache(f));

        f.list.clear();
        f.message(chat, "b1", 6100, 4001);
        const Outcome second = runMerge(f);
        QVERIFY2(second.ok, qPrintable(second.errors.join("\n")));
        // The second merge came within the second of the first: its record
        // carries the same time.
        MbdbRecordSet set = readMbdb(f.manifest());
        QVERIFY(set[kSmsDbId].dataHash.bytes != QByteArray());
        // Forcing the first merge's time onto the record means the reload cannot tell the two
        // databases apart by time; the comparison below checks that the cache still matches the
        // newer database.
        set[kSmsDbId].lastModified = firstTime;
        writeAll(f.manifest(), serializeMbdb(set.values()));
        QVERIFY(recache(f));
        // The reload copied the second merge's database, not the first's.
        QCOMPARE(readAll(PhoneSmsDb::smsDbPathOf(f.store)), readAll(f.backupDb()));

        f.list.clear();
        f.message(chat, "c1", 6200, 4002);
        const Outcome third = runMerge(f);
        QVERIFY2(third.ok, qPrintable(third.errors.join("\n")));
        // All three merges' messages are in the backup, after the four phone rows.
        QCOMPARE(f.texts(), (QStringList {"p1", "q1", "p2", "p3", "a1", "b1", "c1"}));
    }
};

// QTEST_MAIN generates main: it makes the application object and runs each private slot of
// TestBkMerge.
QTEST_MAIN(TestBkMerge)
#include "tst_bkmerge.moc"
