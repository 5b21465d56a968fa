// The backup cache: an iPhone backup (plain or encrypted) copied into a
// store folder that opens as a message database, later runs copying only
// what changed, and runs that fail or are cancelled leaving the earlier
// cache as it was.
#include "backup/backupmanifest.h"
#include "backup/itunescachesmsthread.h"
#include "store/datafolder.h"
#include "store/filelock.h"
#include "store/ios5messagedb.h"
#include "store/ios6messagedb.h"
#include "store/msgdataset.h"
#include "store/newstoreguard.h"
#include "store/progressform.h"
#include "store/swapjournal.h"
#include "store/texts.h"
#include "tests/support/addressbookfixture.h"
#include "tests/support/deadline.h"
#include "tests/support/encryptedbackup.h"
#include "tests/support/fakebackup.h"
#include "tests/support/ios5smsdb.h"
#include "tests/support/jobrun.h"
#include "tests/support/lockfailure.h"
#include "tests/support/lockholder.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/phonesmsdb.h"
#include "tests/support/pyplist.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/readonlyfolder.h"
#include "tests/support/testenv.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>

using namespace encbackup;

namespace {

// A read-only folder for root needs a mount namespace of the process's
// own, entered while it has one thread.
const bool g_mountNamespace = enterPrivateMountNamespace();

const char *const kUs = "310";
const char *const kSmsDb = "file-relay/var/mobile/Library/SMS/sms.db";
const QByteArray kPassword = "open sesame";

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Every file below folder (links too), relative to it, sorted.
QStringList filesBelow(const QString &folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

// One entry of a backup as the test describes it, in plain text.
struct BackupItem
{
    QString domain;
    QString path;
    bool folder = false;
    QByteArray bytes;
    quint32 time = 1'370'000'000;
    qint32 cls = 4;
    // Ciphertext cut short: an encrypted file that cannot be decrypted.
    bool damaged = false;
    // Not empty: a symbolic link to this target in place of the file.
    QString link;
};

// A backup folder built from a list of items, plain or encrypted, that a
// test can change and write again.
class PhoneBackup
{
public:
    PhoneBackup(const QString &folder, bool encrypted)
        : m_folder(folder)
        , m_encrypted(encrypted)
    {
        if (encrypted)
            m_keybag = makeKeybag(kPassword, 16, {{1, 1, 0}, {3, 2, 0}, {4, 2, 0}});
    }

    QList<BackupItem> items;
    // Written into Manifest.plist in place of the backup's own keybag.
    QByteArray otherKeybag;

    void addFolder(const QString &domain, const QString &path)
    {
        BackupItem i;
        i.domain = domain;
        i.path = path;
        i.folder = true;
        items << i;
    }
    BackupItem &addFile(const QString &domain, const QString &path, const QByteArray &bytes)
    {
        BackupItem i;
        i.domain = domain;
        i.path = path;
        i.bytes = bytes;
        items << i;
        return items.last();
    }
    // The file item whose path ends with the given text.
    BackupItem &itemEndingWith(const QString &end)
    {
        for (BackupItem &i : items)
            if (i.path.endsWith(end) && !i.folder)
                return i;
        qFatal("no backup item %s", qPrintable(end));
    }
    BackupItem &item(const QString &path)
    {
        for (BackupItem &i : items)
            if (i.path == path && !i.folder)
                return i;
        qFatal("no backup item %s", qPrintable(path));
    }

    // The files of a phone's store folder, as a backup lists them: the
    // message database and the address book in "HomeDomain", the
    // attachments in "MediaDomain".
    void addStore(const QString &store)
    {
        const QString library = store + "/file-relay/var/mobile/Library";
        addFolder("HomeDomain", "Library");
        addFolder("HomeDomain", "Library/SMS");
        addFolder("MediaDomain", "Library");
        addFolder("MediaDomain", "Library/SMS");
        QDirIterator it(library, QDir::AllEntries | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        QStringList entries;
        while (it.hasNext())
            entries << QDir(library).relativeFilePath(it.next());
        entries.sort();
        for (const QString &rel : entries) {
            const QString path = "Library/" + rel;
            const bool media = rel.startsWith("SMS/Attachments");
            const QString domain = media ? "MediaDomain" : "HomeDomain";
            if (QFileInfo(library + "/" + rel).isDir()) {
                if (rel != "SMS")
                    addFolder(domain, path);
            } else {
                addFile(domain, path, readFile(library + "/" + rel));
            }
        }
    }

    void write() const
    {
        QDir(m_folder).removeRecursively();
        FakeBackup b(m_folder);
        b.device.encrypted = m_encrypted;
        b.device.keybag = otherKeybag.isEmpty() ? m_keybag.bytes : otherKeybag;
        quint32 seed = 1;
        for (const BackupItem &i : items) {
            if (i.folder) {
                b.addFolder(i.domain, i.path);
                continue;
            }
            if (!i.link.isEmpty()) {
                b.addLink(i.domain, i.path, i.link).lastModified = i.time;
                continue;
            }
            if (!m_encrypted) {
                b.addFile(i.domain, i.path, i.bytes).lastModified = i.time;
                continue;
            }
            const EncryptedFile e
                    = encryptFile(i.bytes, m_keybag.classKeys.value(i.cls), i.cls, seed++);
            FakeBackup::Entry &entry
                    = b.addFile(i.domain, i.path, i.damaged ? e.cipher.chopped(5) : e.cipher);
            entry.size = i.bytes.size();
            entry.dataHash = QCryptographicHash::hash(i.bytes, QCryptographicHash::Sha1);
            entry.encryptionKey = e.storedKey;
            entry.protectionClass = quint8(i.cls);
            entry.lastModified = i.time;
        }
        b.write();
    }

    QString folder() const { return m_folder; }
    const KeybagFixture &keybag() const { return m_keybag; }
    QString backupFile(const QString &domain, const QString &path) const
    {
        return m_folder + "/" + FakeBackup::fileId(domain, path);
    }

    // A manifest of the folder as written, unlocked when encrypted.
    std::unique_ptr<BackupManifest> manifest(bool unlock = true) const
    {
        auto m = std::make_unique<BackupManifest>(m_folder);
        m->loadManifestPlist();
        if (m_encrypted && unlock && !m->unlockBackup(QString::fromUtf8(kPassword)))
            qFatal("the fixture's password does not unlock its keybag");
        m->loadManifestMbdb();
        return m;
    }

private:
    QString m_folder;
    bool m_encrypted;
    KeybagFixture m_keybag;
};

struct Phone
{
    QByteArray photo;
    QByteArray voice;
    qint64 anna = 0;
    qint64 bob = 0;
};

// A small phone: Anna (in the address book) with a text and a photo, Bob
// (not in it) with a text and a voice memo.
Phone makePhone(const QString &store)
{
    Phone p;
    p.photo = pseudoRandom(20'000, 7);
    p.voice = pseudoRandom(333, 8);
    {
        PhoneSmsDb db(store);
        p.anna = db.addHandle("+12025550143");
        p.bob = db.addHandle("+12025550199");
        const qint64 annaChat = db.addChat(p.anna);
        const qint64 bobChat = db.addChat(p.bob);
        db.addText(annaChat, "Hello Anna", p.anna, 390'000'000);
        const qint64 m = db.addText(annaChat, "Look at this", p.anna, 390'000'100, true);
        db.addAttachment(m, "IMG_0001.JPG", p.photo);
        db.addText(bobChat, "Hi Bob", p.bob, 390'000'200);
        const qint64 v = db.addText(bobChat, "", p.bob, 390'000'300);
        db.addAttachment(v, "Audio Message.amr", p.voice, "audio/amr",
                         "org.3gpp.adaptive-multi-rate-audio");
    }
    AddressBookFixture book(store);
    const qint64 anna = book.addPerson("Anna", "Berg");
    book.addPhone(anna, "(202) 555-0143");
    book.addImage(anna, "PHOTO");
    book.close();
    return p;
}

struct Outcome
{
    bool ok = false;
    QStringList boxes;
    QStringList stuck;
    QStringList copied;
    QStringList leftOut;
    QString cacheDir;
};

Outcome runCache(BackupManifest &manifest, const QString &cacheFolder = {},
                 const std::function<void(ModalAnswerer &)> &prepare = {})
{
    Outcome out;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    if (prepare)
        prepare(answerer);
    ProgressForm form(ids("IDS_LOADING_ITUNES_BACKUP"));
    std::unique_ptr<ITunesCacheSMSThread> job(
            cacheFolder.isEmpty() ? new ITunesCacheSMSThread(&manifest, &form)
                                  : new ITunesCacheSMSThread(&manifest, QDir(cacheFolder), &form));
    out.ok = form.runJob(job.get());
    QTest::qWait(20);
    for (const ModalAnswerer::Seen &s : answerer.seen())
        if (s.className == "QMessageBox")
            out.boxes << s.text;
    out.stuck = answerer.stuck();
    out.copied = job->copiedFiles();
    out.leftOut = job->leftOutFiles();
    out.cacheDir = job->cacheDir().absolutePath();
    return out;
}

// file_name -> last_date of a cache folder's manifest.db.
QMap<QString, qint64> cacheRows(const QString &cacheDir)
{
    QMap<QString, qint64> rows;
    const QString path = cacheDir + "/manifest.db";
    if (!QFile::exists(path))
        return rows;
    RawSqlite db(path, false, true);
    for (const QVariantList &r : db.rows("select file_name, last_date from manifest"))
        rows.insert(r.at(0).toString(), r.at(1).toLongLong());
    return rows;
}

// The store as the program reads it: "name: text [attachment bytes]" per
// message, sorted, with the contact name of each correspondent.
QStringList readStore(const QString &cacheDir)
{
    IOS6MessageDb db {QDir(cacheDir), kUs, false};
    MsgDataSet set;
    set.reset();
    db.chats(set);
    QStringList out;
    for (_MsgChat *chat : set.data()->chats)
        db.messages(set, chat->ROWID);
    for (_MsgMessage *m : set.data()->messages) {
        QString line = m->handle
                ? (m->handle->contactName.isEmpty() ? m->handle->id : m->handle->contactName)
                : QString("?");
        line += ": " + m->text;
        for (_MsgAttachment *a : m->attachments) {
            line += QString(" [%1 %2]")
                            .arg(a->transfer_name)
                            .arg(a->localPath.isEmpty()
                                         ? QString("missing")
                                         : QString::fromLatin1(
                                                 QCryptographicHash::hash(readFile(a->localPath),
                                                                          QCryptographicHash::Md5)
                                                         .toHex()));
        }
        out << line;
    }
    out.sort();
    return out;
}

// A cache as it stood: its manifest rows and the files below it.
struct CacheState
{
    QMap<QString, qint64> rows;
    QStringList files;
};

// With `earlier`, the cache is made once from the backup and every file of
// the backup made newer after it, so that a later run copies them all
// again; the cache as it stood then. Without, nothing is made.
bool cacheMadeEarlier(PhoneBackup &backup, const QString &cache, bool earlier, CacheState *state)
{
    if (!earlier)
        return true;
    if (!runCache(*backup.manifest()).ok)
        return false;
    state->rows = cacheRows(cache);
    state->files = filesBelow(cache);
    for (BackupItem &i : backup.items)
        if (!i.folder)
            i.time += 100;
    backup.write();
    return true;
}

bool showsWaiting(ProgressForm &form)
{
    const QLabel *label = form.findChild<QLabel *>("lbProgress");
    return label && label->text().startsWith("Waiting");
}

QString md5(const QByteArray &b)
{
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Md5).toHex());
}

// A keybag that the same password unlocks, with class keys of its own: the
// keybag of another backup, under which no file key of this one unwraps.
QByteArray keybagOfAnotherBackup()
{
    const QByteArray salt = pseudoRandom(20, 70);
    const QByteArray passwordKey = pbkdf2Sha1(kPassword, salt, 16, 32);
    KeybagWriter w;
    w.add("UUID", pseudoRandom(16, 71)).addUInt32("WRAP", 1).add("SALT", salt).addUInt32("ITER", 16);
    for (quint32 c : {3u, 4u})
        w.add("UUID", pseudoRandom(16, 72 + c))
                .addUInt32("CLAS", c)
                .addUInt32("WRAP", 2)
                .addUInt32("KTYP", 0)
                .add("WPKY", aesKeyWrap(passwordKey, pseudoRandom(32, 80 + c)));
    return w.bytes();
}

// Damages the backup file of an item as written: "missing", "cut" (a byte
// short, or a block of ciphertext), "grown", "folder" (a folder in its
// place), "padding" (ciphertext whose padding does not decrypt).
bool damageBackupFile(const QString &source, const QString &fault, bool encrypted)
{
    const QByteArray bytes = readFile(source);
    if (fault == "missing")
        return QFile::remove(source);
    if (fault == "cut")
        return writeFile(source, bytes.chopped(encrypted ? 16 : 1));
    if (fault == "grown")
        return writeFile(source, bytes + QByteArray(encrypted ? 16 : 1, 'x'));
    if (fault == "folder")
        return QFile::remove(source) && QDir().mkdir(source);
    // The file replaced by a link to a copy of it outside the backup folder
    // (the same bytes, but not the backup's own file), or to nothing.
    if (fault == "linked out") {
        const QFileInfo info(source);
        const QString elsewhere = info.absolutePath() + "-elsewhere/" + info.fileName();
        return writeFile(elsewhere, bytes) && QFile::remove(source)
                && QFile::link(elsewhere, source);
    }
    if (fault == "dangling link")
        return QFile::remove(source) && QFile::link(source + "-gone", source);
    if (fault == "padding") {
        QByteArray cipher = bytes;
        cipher[cipher.size() - 17] = char(cipher.at(cipher.size() - 17) ^ 0x40);
        return writeFile(source, cipher);
    }
    return false;
}

// Every file of the backup as it stands on disk, and what the cache holds of
// it: the same bytes in the cache, and a row that says the record it was
// copied by (time, size, content hash) is the one on disk. Empty when all
// match, else what does not.
QStringList cacheMismatches(const QList<BackupItem> &items, const QString &cacheDir)
{
    QStringList out;
    QMap<QString, QVariantList> rows;
    {
        RawSqlite db(cacheDir + "/manifest.db", false, true);
        for (const QVariantList &r : db.rows("select file_name, last_date, size, digest from "
                                             "manifest"))
            rows.insert(r.at(0).toString(), r);
    }
    for (const BackupItem &i : items) {
        if (i.folder)
            continue;
        const QString rel = "file-relay/var/mobile/" + i.path;
        if (readFile(cacheDir + "/" + rel) != i.bytes)
            out << rel + ": other bytes";
        const QVariantList row = rows.take(FakeBackup::fileId(i.domain, i.path));
        if (row.isEmpty()) {
            out << rel + ": no row";
            continue;
        }
        if (row.at(1).toLongLong() != i.time || row.at(2).toLongLong() != i.bytes.size()
            || row.at(3).toByteArray()
                    != QCryptographicHash::hash(i.bytes, QCryptographicHash::Sha1))
            out << rel + ": row of another record";
    }
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        out << it.key() + ": row of no file";
    return out;
}

// A merge as it leaves a backup: its message database rewritten (or the
// same), Manifest.mbdb written again. "same size": a text changed in place,
// the record newer; "other size": the database grown and an attachment
// added; "same size and time": a text changed in place under the record's
// old time, and Manifest.mbdb, of the same size, given its old time back;
// "as it was": everything written again unchanged.
bool mergeInto(PhoneBackup &backup, const QString &change)
{
    BackupItem &db = backup.item("Library/SMS/sms.db");
    const QString mbdb = backup.folder() + "/Manifest.mbdb";
    const QFileInfo before(mbdb);
    const QDateTime oldTime = before.lastModified();
    if (change == "same size" || change == "same size and time") {
        const QByteArray old = db.bytes;
        db.bytes.replace("Hello Anna", "Hello Anne");
        if (db.bytes == old || db.bytes.size() != old.size())
            return false;
        if (change == "same size")
            db.time += 1;
    } else if (change == "other size") {
        QTemporaryDir dir;
        const QString path = dir.filePath("sms.db");
        if (!writeFile(path, db.bytes))
            return false;
        {
            RawSqlite raw(path);
            raw.exec("create table pad(x); insert into pad values(zeroblob(20000))");
        }
        db.bytes = readFile(path);
        db.time += 1;
        backup.addFolder("MediaDomain", "Library/SMS/Attachments/0f");
        backup.addFolder("MediaDomain", "Library/SMS/Attachments/0f/15");
        backup.addFile("MediaDomain", "Library/SMS/Attachments/0f/15/IMG_0002.JPG",
                       pseudoRandom(3000, 9));
    } else if (change != "as it was") {
        return false;
    }
    backup.write();
    if (change == "same size and time") {
        QFile f(mbdb);
        if (QFileInfo(mbdb).size() != before.size() || !f.open(QIODevice::ReadWrite)
            || !f.setFileTime(oldTime, QFileDevice::FileModificationTime))
            return false;
    }
    return true;
}

// A backup whose message database has one attachment record for each phone
// path of `records` (each "~/Library/SMS/..."), and whose files are `files`:
// "Domain|Library/SMS/...|contents", a path ending in "/" a folder. The
// message database, the folders "Library", "Library/SMS" and
// "Library/SMS/Attachments" of both domains are there in any case.
// The message database is the one in store; with ios5, of the older
// generation (its records' paths given as "/var/mobile/Library/SMS/...").
void makeAttachmentBackup(PhoneBackup &backup, const QString &store, const QStringList &records,
                          const QStringList &files, bool ios5 = false)
{
    if (ios5) {
        IOS5SmsDb db(store);
        db.addMadridChat(
                "ben@example.com",
                PyPlist::dump("[" + PyPlist::quote("ben@example.com") + "]", PyPlist::Binary));
        QStringList guids;
        for (int i = 0; i < records.size(); ++i)
            guids << QString("AB11CD22-0000-4000-8000-%1").arg(i, 12, 10, QChar('0'));
        IOS5SmsDb::IMessage m;
        m.handle = "ben@example.com";
        m.date = 330000100;
        m.text = "files";
        QStringList infos;
        for (const QString &guid : guids)
            infos << "{'guid': " + PyPlist::quote(guid) + ", 'size': 4}";
        m.attachmentInfo = PyPlist::dump("[" + infos.join(",") + "]", PyPlist::Binary);
        const qint64 message = db.addIMessage(m);
        for (int i = 0; i < records.size(); ++i)
            db.addMadridAttachment(
                    guids.at(i), QString(records.at(i)).replace("~/", "/var/mobile/"), "image/jpeg",
                    "public.jpeg", 330000090, 330000091, 5, true, message);
    } else {
        PhoneSmsDb db(store);
        const qint64 anna = db.addHandle("+12025550143");
        const qint64 chat = db.addChat(anna);
        const qint64 m = db.addText(chat, "files", anna, 390'000'000);
        for (const QString &path : records) {
            const qint64 att = db.addAttachment(m, "file", {}, "image/jpeg", "public.jpeg", false);
            db.db().run("update attachment set filename=? where ROWID=?", {path, att});
        }
    }
    backup.items.clear();
    for (const char *domain : {"HomeDomain", "MediaDomain"})
        for (const char *folder : {"Library", "Library/SMS", "Library/SMS/Attachments"})
            backup.addFolder(domain, folder);
    backup.addFile("HomeDomain", "Library/SMS/sms.db", readFile(PhoneSmsDb::smsDbPathOf(store)));
    for (const QString &f : files) {
        const QStringList part = f.split('|');
        if (part.at(1).endsWith('/'))
            backup.addFolder(part.at(0), part.at(1).chopped(1));
        else
            backup.addFile(part.at(0), part.at(1), part.at(2).toUtf8());
    }
    backup.write();
}

// What the store shows of each attachment record, by its phone path: the
// contents of the file it is given, or "none" when it has no file.
QMap<QString, QByteArray> shownFiles(const QString &cacheDir, bool ios5 = false)
{
    MsgDataSet set;
    set.reset();
    if (ios5) {
        IOS5MessageDb db(QDir(cacheDir), kUs);
        db.messages(set, 0);
    } else {
        IOS6MessageDb db {QDir(cacheDir), kUs, false};
        db.chats(set);
        db.messages(set, 0);
    }
    QMap<QString, QByteArray> out;
    for (const _MsgAttachment *a : std::as_const(set.data()->attachments)) {
        const QFileInfo file(a->localPath);
        out.insert(a->filename,
                   !a->localPath.isEmpty() && file.isFile() ? readFile(a->localPath) : "none");
    }
    return out;
}

// A record -> what it shows, from "path=contents" texts.
QMap<QString, QByteArray> shownAs(const QStringList &pairs)
{
    QMap<QString, QByteArray> out;
    for (const QString &p : pairs)
        out.insert(p.section('=', 0, 0), p.section('=', 1).toUtf8());
    return out;
}
} // namespace

class TestBkCache : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestEnv> m_env;
    int m_counter = 0;

    QString newDir(const QString &name)
    {
        return m_env->makeDir(name + QString::number(++m_counter));
    }

    QStringList expectedStore(const Phone &p) const
    {
        QStringList e {"+12025550199: Hi Bob",
                       "+12025550199:  [Audio Message.amr " + md5(p.voice) + "]",
                       "Anna Berg: Hello Anna",
                       "Anna Berg: Look at this [IMG_0001.JPG " + md5(p.photo) + "]"};
        e.sort();
        return e;
    }

private slots:
    void initTestCase() { m_env = std::make_unique<TestEnv>(); }

    void backupCachedAndOpened_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("plain") << false;
        QTest::newRow("encrypted") << true;
    }

    // The cache folder is named after the backup, holds the phone's files
    // in plain text with their times, lists each in manifest.db and opens as
    // the phone's messages with attachments and contact names.
    void backupCachedAndOpened()
    {
        QFETCH(bool, encrypted);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), encrypted);
        backup.addStore(store);
        backup.item("Library/SMS/sms.db").time = 1'370'000'500;
        backup.item("Library/AddressBook/AddressBook.sqlitedb").time = 0; // a time of 0 is a time
        backup.write();
        auto manifest = backup.manifest();

        const Outcome out = runCache(*manifest);
        QVERIFY2(out.ok, qPrintable(out.boxes.join('|')));
        QVERIFY(out.boxes.isEmpty());
        QCOMPARE(out.cacheDir, dataFolder().filePath("itunes_cache/" + backupCacheKey(*manifest)));

        QStringList expectedFiles {"manifest.db"};
        QMap<QString, qint64> expectedRows;
        for (const BackupItem &i : backup.items) {
            if (i.folder)
                continue;
            const QString rel = "file-relay/var/mobile/" + i.path;
            expectedFiles << rel;
            QCOMPARE(readFile(out.cacheDir + "/" + rel), i.bytes);
            QCOMPARE(QFileInfo(out.cacheDir + "/" + rel).lastModified().toSecsSinceEpoch(),
                     qint64(i.time));
            expectedRows.insert(FakeBackup::fileId(i.domain, i.path), i.time);
        }
        QCOMPARE(cacheRows(out.cacheDir), expectedRows);
        QCOMPARE(out.copied.size(), expectedRows.size());
        expectedFiles.sort();
        QCOMPARE(filesBelow(out.cacheDir), expectedFiles);

        QCOMPARE(readStore(out.cacheDir), expectedStore(phone));
    }

    // Later runs copy the files whose record time changed or whose cached
    // copy is gone, and nothing else; a lost or damaged manifest.db means
    // copying everything again.
    void laterRunsCopyOnlyChanges()
    {
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), false);
        backup.addStore(store);
        backup.addFile("HomeDomain", "Library/SMS/zero.plist", "zero").time = 0;
        backup.write();
        auto manifest = backup.manifest();
        const Outcome first = runCache(*manifest);
        QVERIFY(first.ok);
        const QString cache = first.cacheDir;
        qsizetype fileCount = 0;
        for (const BackupItem &i : backup.items)
            fileCount += i.folder ? 0 : 1;
        QCOMPARE(fileCount, 6);
        QCOMPARE(first.copied.size(), fileCount);
        QVERIFY(first.copied.contains("file-relay/var/mobile/Library/SMS/zero.plist"));

        const Outcome same = runCache(*manifest);
        QVERIFY(same.ok);
        QCOMPARE(same.copied, QStringList());

        // A changed photo, a deleted cached address book (its row stays) and
        // a stale write-ahead log beside the message database.
        BackupItem *photoItem = nullptr;
        for (BackupItem &i : backup.items)
            if (i.path.endsWith("IMG_0001.JPG"))
                photoItem = &i;
        QVERIFY(photoItem);
        BackupItem &photo = *photoItem;
        const QByteArray newPhoto = pseudoRandom(5000, 99);
        photo.bytes = newPhoto;
        photo.time += 60;
        backup.item("Library/SMS/sms.db").time += 60;
        backup.write();
        QVERIFY(QFile::remove(cache
                              + "/file-relay/var/mobile/Library/AddressBook/AddressBook.sqlitedb"));
        QVERIFY(writeFile(cache + "/" + kSmsDb + "-wal", "stale log"));
        QVERIFY(writeFile(cache + "/" + kSmsDb + "-shm", "stale index"));
        manifest = backup.manifest();
        const Outcome changed = runCache(*manifest);
        QVERIFY(changed.ok);
        QStringList expected {"file-relay/var/mobile/" + photo.path,
                              "file-relay/var/mobile/Library/AddressBook/AddressBook.sqlitedb",
                              QString(kSmsDb)};
        expected.sort();
        QStringList copied = changed.copied;
        copied.sort();
        QCOMPARE(copied, expected);
        QCOMPARE(cacheRows(cache).value(FakeBackup::fileId("MediaDomain", photo.path)),
                 qint64(photo.time));
        QVERIFY(!QFile::exists(cache + "/" + kSmsDb + "-wal"));
        QVERIFY(!QFile::exists(cache + "/" + kSmsDb + "-shm"));
        Phone now = phone;
        now.photo = newPhoto;
        QCOMPARE(readStore(cache), expectedStore(now));

        // manifest.db lost, then damaged: everything is copied again.
        QVERIFY(QFile::remove(cache + "/manifest.db"));
        QCOMPARE(runCache(*manifest).copied.size(), fileCount);
        QVERIFY(writeFile(cache + "/manifest.db", QByteArray(4096, 'x')));
        const Outcome damaged = runCache(*manifest);
        QVERIFY(damaged.ok);
        QCOMPARE(damaged.copied.size(), fileCount);
        QCOMPARE(cacheRows(cache).size(), fileCount);
        QCOMPARE(runCache(*manifest).copied, QStringList());
    }

    void databaseNoLongerListed_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("ok");
        QTest::newRow("message database gone") << "sms.db gone" << false;
        QTest::newRow("message database now a link") << "sms.db link" << false;
        QTest::newRow("message database empty, no backup file") << "sms.db empty" << false;
        QTest::newRow("address book gone") << "AddressBook gone" << true;
        QTest::newRow("address book now a link") << "AddressBook link" << true;
        QTest::newRow("log of the message database gone") << "sms.db-wal gone" << true;
    }

    // The cache is a copy of the backup as it is now: a database that an
    // earlier run cached and that the backup no longer holds (a backup made
    // again in the same folder, a damaged file list) is not shown as the
    // backup's. Without its message database the run fails; without its
    // address book or a database's log the cache holds none either.
    void databaseNoLongerListed()
    {
        QFETCH(QString, change);
        QFETCH(bool, ok);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), false);
        backup.addStore(store);
        backup.addFile("HomeDomain", "Library/SMS/sms.db-wal", QByteArray());
        backup.write();
        const Outcome first = runCache(*backup.manifest());
        QVERIFY2(first.ok, qPrintable(first.boxes.join('|')));
        const QString library = first.cacheDir + "/file-relay/var/mobile/Library/";
        QVERIFY(QFileInfo::exists(library + "AddressBook/AddressBook.sqlitedb"));
        QVERIFY(QFileInfo::exists(library + "SMS/sms.db-wal"));

        const QString name = change.section(' ', 0, 0);
        const QString what = change.section(' ', 1);
        for (qsizetype i = backup.items.size() - 1; i >= 0; --i) {
            BackupItem &item = backup.items[i];
            const bool hit = name == "AddressBook" ? item.path.startsWith("Library/AddressBook")
                                                   : item.path == "Library/SMS/" + name;
            if (!hit)
                continue;
            if (what == "gone")
                backup.items.removeAt(i);
            else if (what == "link" && !item.folder)
                item.link = "/private/var/mobile/elsewhere";
            else if (what == "empty")
                item.bytes.clear();
        }
        backup.write();
        if (what == "empty")
            QVERIFY(QFile::remove(backup.backupFile("HomeDomain", "Library/SMS/sms.db")));

        const Outcome second = runCache(*backup.manifest());
        QCOMPARE(second.ok, ok);
        if (!ok) {
            QCOMPARE(second.boxes.size(), 1);
            QVERIFY2(second.boxes.at(0).contains(ids("IDS_NOT_CONTAIN_SMS_DB_IN_ITUNES_BACKUP")),
                     qPrintable(second.boxes.at(0)));
            return;
        }
        QVERIFY2(second.boxes.isEmpty(), qPrintable(second.boxes.join('|')));
        if (name == "AddressBook") {
            QVERIFY(!QFileInfo::exists(library + "AddressBook/AddressBook.sqlitedb"));
            // The correspondents go by their numbers: no name is the backup's.
            QStringList expected = expectedStore(phone);
            expected.replaceInStrings("Anna Berg", "+12025550143");
            expected.sort();
            QCOMPARE(readStore(first.cacheDir), expected);
        } else {
            QVERIFY(!QFileInfo::exists(library + "SMS/sms.db-wal"));
            QCOMPARE(readStore(first.cacheDir), expectedStore(phone));
        }
    }

    // A write-ahead log that the backup holds is the database's own and stays.
    void backupsOwnLogIsKept()
    {
        PhoneBackup backup(newDir("backup"), false);
        backup.addFolder("HomeDomain", "Library");
        backup.addFolder("HomeDomain", "Library/SMS");
        backup.addFile("HomeDomain", "Library/SMS/sms.db", "db");
        backup.addFile("HomeDomain", "Library/SMS/sms.db-wal", "log");
        backup.write();
        auto manifest = backup.manifest();
        const Outcome out = runCache(*manifest);
        QVERIFY(out.ok);
        QCOMPARE(readFile(out.cacheDir + "/" + kSmsDb + "-wal"), QByteArray("log"));
        backup.item("Library/SMS/sms.db").time += 5;
        backup.write();
        manifest = backup.manifest();
        QCOMPARE(runCache(*manifest).copied, QStringList {kSmsDb});
        QCOMPARE(readFile(out.cacheDir + "/" + kSmsDb + "-wal"), QByteArray("log"));
    }

    void withoutMessageFolder_data()
    {
        QTest::addColumn<QStringList>("folders");
        QTest::newRow("no Library") << QStringList {"Documents"};
        QTest::newRow("Library without SMS") << QStringList {"Library", "Library/Notes"};
        QTest::newRow("SMS without a Library record") << QStringList {"Library/SMS"};
    }

    // A backup without Library/SMS says so and leaves no cache folder.
    void withoutMessageFolder()
    {
        QFETCH(QStringList, folders);
        PhoneBackup backup(newDir("backup"), false);
        for (const QString &f : folders)
            backup.addFolder("HomeDomain", f);
        backup.addFile("HomeDomain", folders.last() + "/sms.db", "x");
        backup.write();
        auto manifest = backup.manifest();
        const Outcome out = runCache(*manifest);
        QVERIFY(!out.ok);
        QCOMPARE(out.boxes.size(), 1);
        QVERIFY(out.boxes.at(0).contains(ids("IDS_NOT_CONTAIN_SMS_DB_IN_ITUNES_BACKUP")));
        QVERIFY(!QFileInfo::exists(out.cacheDir));
    }

    // Only the message folder, into a folder the caller names.
    void messagesWithoutAddressBook()
    {
        PhoneBackup backup(newDir("backup"), false);
        backup.addFolder("HomeDomain", "Library");
        backup.addFolder("HomeDomain", "Library/SMS");
        backup.addFile("HomeDomain", "Library/SMS/sms.db", "db");
        backup.addFolder("HomeDomain", "Library/SMS/Drafts");
        backup.write();
        auto manifest = backup.manifest();
        const QString target = newDir("store") + "/phone";
        const Outcome out = runCache(*manifest, target);
        QVERIFY(out.ok);
        QCOMPARE(out.cacheDir, target);
        QCOMPARE(filesBelow(target), (QStringList {QString(kSmsDb), "manifest.db"}));
        QVERIFY(QFileInfo(target + "/file-relay/var/mobile/Library/SMS/Drafts").isDir());
        QVERIFY(!QFileInfo::exists(target + "/file-relay/var/mobile/Library/AddressBook"));
    }

    // A Manifest.mbdb whose folders nest thousands deep below the messages'
    // folder (some tens of megabytes of records) overflowed the copying
    // thread's stack: the cache run crashed the program. Paths deeper than
    // any phone's are left out of the file tree, and the messages are
    // cached as ever.
    void deepFolderChainLeftOut()
    {
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), false);
        backup.addStore(store);
        QString path = "Library/SMS/Deep";
        for (int i = 0; i < 6000; ++i) {
            backup.addFolder("HomeDomain", path);
            path += "/d";
        }
        backup.addFile("HomeDomain", path + "/deep.txt", "deep");
        backup.write();
        auto manifest = backup.manifest();
        int depth = 2; // Library/SMS
        for (const BackupFileNode *n = manifest->root.child("Library")->child("SMS")->child("Deep");
             n; n = n->children.value(0))
            ++depth;
        QCOMPARE(depth, kMaxBackupPathDepth);

        const Outcome out = runCache(*manifest);
        QVERIFY2(out.ok, qPrintable(out.boxes.join('|')));
        QCOMPARE(readStore(out.cacheDir), expectedStore(phone));
        QVERIFY(!filesBelow(out.cacheDir).join('|').contains("deep.txt"));
    }

    // Names from the backup that could lead out of the cache folder are left
    // out; everything else is cached under its cleaned name.
    void hostileNamesStayInside()
    {
        const QString root = newDir("hostile");
        PhoneBackup backup(root + "/backup", false);
        backup.addFolder("HomeDomain", "Library");
        backup.addFolder("HomeDomain", "Library/SMS");
        backup.addFile("HomeDomain", "Library/SMS/sms.db", "db");
        const QStringList hostile {"Library/SMS/../../../../../escape1",
                                   "/Library/SMS/escape2",
                                   "Library/SMS/..",
                                   "Library/SMS/sub\\..\\..\\escape3",
                                   "Library/SMS/ .. ",
                                   "Library/SMS/..:",
                                   "Library/SMS/:",
                                   "Library/SMS//escape4"};
        for (const QString &p : hostile)
            backup.addFile("HomeDomain", p, "evil");
        backup.addFile("MediaDomain", "Library/SMS/Attachments/../../../../escape5", "evil");
        backup.addFile("AppDomain-../../..", "Library/SMS/escape6", "evil");
        backup.addFile("HomeDomain", "Library/SMS/co:lon?.txt", "kept");
        backup.addFile("HomeDomain", "Library/SMS/linked.txt", "replaced by a link");
        backup.write();
        // A backup file that is a link to a file of the user outside it.
        const QString secret = root + "/secret-escape8";
        QVERIFY(writeFile(secret, "secret"));
        const QString linked = backup.backupFile("HomeDomain", "Library/SMS/linked.txt");
        QVERIFY(QFile::remove(linked));
        QVERIFY(QFile::link(secret, linked));
        auto manifest = backup.manifest();

        // A folder named ".." with a file in it, put in the tree by hand.
        BackupFileNode *sms = manifest->root.child("Library")->child("SMS");
        MbdbRecord folderRecord;
        folderRecord.mode = 040755;
        auto *up = new BackupFileNode(sms, folderRecord, "..");
        sms->children.append(up);
        auto *inside = new BackupFileNode(up, manifest->smsDbNode->record, "escape7");
        up->children.append(inside);

        const QString cache = root + "/cache/store";
        const Outcome out = runCache(*manifest, cache);
        QVERIFY2(out.ok, qPrintable(out.boxes.join('|')));
        QCOMPARE(filesBelow(cache),
                 (QStringList {"file-relay/var/mobile/Library/SMS/colon.txt", QString(kSmsDb),
                               "manifest.db"}));
        for (const QString &f : filesBelow(root))
            QVERIFY2(!f.contains("escape") || f.startsWith("backup/") || f == "secret-escape8",
                     qPrintable(f));
        QCOMPARE(readFile(cache + "/file-relay/var/mobile/Library/SMS/colon.txt"),
                 QByteArray("kept"));
    }

    // Entries of one folder that come to one name in the cache: the first
    // keeps it and the others are left out, so that the cache holds one
    // whole file of the backup under each name and its list says which. A
    // name as the backup gives it goes before one that lost characters, a
    // file of the earlier domain before one of a later domain. The files
    // left out, and one whose name holds nothing a file name may, are named
    // in the box (they used to be left out without a word).
    void oneFileForEachNameInTheCache()
    {
        const QString root = newDir("taken");
        PhoneBackup backup(root + "/backup", false);
        backup.addFolder("HomeDomain", "Library");
        backup.addFolder("HomeDomain", "Library/SMS");
        backup.addFile("HomeDomain", "Library/SMS/sms.db", "the phone's messages");
        backup.addFolder("MediaDomain", "Library/SMS");
        backup.addFile("MediaDomain", "Library/SMS/sms.db", "another domain's file");
        backup.addFile("HomeDomain", "Library/SMS/co:lon.txt", "lost a colon");
        backup.addFile("HomeDomain", "Library/SMS/colon.txt", "as it is");
        backup.addFile("HomeDomain", "Library/SMS/x", "a file");
        backup.addFolder("MediaDomain", "Library/SMS/x");
        backup.addFile("MediaDomain", "Library/SMS/x/y", "in a folder of the same name");
        backup.addFile("HomeDomain", "Library/SMS/*?", "no name left");
        backup.write();
        auto manifest = backup.manifest();

        const QString cache = root + "/cache";
        const QString sms = cache + "/file-relay/var/mobile/Library/SMS/";
        const QStringList unplaced {"MediaDomain/Library/SMS/sms.db",
                                    "HomeDomain/Library/SMS/co:lon.txt",
                                    "MediaDomain/Library/SMS/x/y", "HomeDomain/Library/SMS/*?"};
        for (int run = 0; run < 2; ++run) {
            const Outcome out = runCache(*manifest, cache);
            QVERIFY2(out.ok, qPrintable(out.boxes.join('|')));
            QCOMPARE(out.boxes.size(), 1);
            const QString box = out.boxes.first();
            QVERIFY2(box.contains(ids("IDS_BACKUP_FILES_LEFT_OUT_%1").arg(unplaced.size())),
                     qPrintable(box));
            for (const QString &label : unplaced)
                QVERIFY2(box.contains(label.toHtmlEscaped()), qPrintable(label + ": " + box));
            // Their places are the kept files': those stay.
            QCOMPARE(out.leftOut, QStringList());
            QCOMPARE(readFile(sms + "sms.db"), QByteArray("the phone's messages"));
            QCOMPARE(readFile(sms + "colon.txt"), QByteArray("as it is"));
            QCOMPARE(readFile(sms + "x"), QByteArray("a file"));
            QCOMPARE(filesBelow(cache),
                     (QStringList {"file-relay/var/mobile/Library/SMS/colon.txt",
                                   QString(kSmsDb), "file-relay/var/mobile/Library/SMS/x",
                                   "manifest.db"}));
            QStringList ids {FakeBackup::fileId("HomeDomain", "Library/SMS/sms.db"),
                             FakeBackup::fileId("HomeDomain", "Library/SMS/colon.txt"),
                             FakeBackup::fileId("HomeDomain", "Library/SMS/x")};
            ids.sort();
            QCOMPARE(cacheRows(cache).keys(), ids);
            // The second run finds every file as it left it.
            if (run == 1)
                QCOMPARE(out.copied, QStringList());
        }
    }

    void attachmentGivenOnlyItsOwnFile_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("shown"); // record=contents ("none": no file)
        const QString a = "Library/SMS/Attachments/";
        const QString r = "~/Library/SMS/Attachments/";
        QTest::newRow("a name that lost characters beside one that did not")
                << QStringList {"MediaDomain|" + a + "co:lon.jpg|lost a colon",
                                "MediaDomain|" + a + "colon.jpg|as it is"}
                << QStringList {r + "co:lon.jpg=none", r + "colon.jpg=as it is"};
        QTest::newRow("a name that lost characters, alone")
                << QStringList {"MediaDomain|" + a + "co:lon.jpg|lost a colon"}
                << QStringList {r + "co:lon.jpg=lost a colon", r + "colon.jpg=none"};
        QTest::newRow("two names that lost characters")
                << QStringList {"MediaDomain|" + a + "a*b.jpg|star",
                                "MediaDomain|" + a + "a?b.jpg|question mark"}
                << QStringList {r + "a*b.jpg=star", r + "a?b.jpg=none", r + "ab.jpg=none"};
        QTest::newRow("a name trimmed of spaces")
                << QStringList {"MediaDomain|" + a + " sp.jpg|spaced"}
                << QStringList {r + " sp.jpg=none", r + "sp.jpg=none"};
        QTest::newRow("one path in two domains") << QStringList {"HomeDomain|" + a + "d.jpg|home",
                                                                 "MediaDomain|" + a + "d.jpg|media"}
                                                 << QStringList {r + "d.jpg=none"};
        QTest::newRow("a file where another domain has a folder")
                << QStringList {"HomeDomain|" + a + "x|a file", "MediaDomain|" + a + "x/",
                                "MediaDomain|" + a + "x/y.jpg|in the folder"}
                << QStringList {r + "x=a file", r + "x/y.jpg=none"};
        QTest::newRow("a folder where another domain has a file")
                << QStringList {"HomeDomain|" + a + "w/",
                                "HomeDomain|" + a + "w/v.jpg|in the folder",
                                "MediaDomain|" + a + "w|a file"}
                << QStringList {r + "w=none", r + "w/v.jpg=in the folder"};
        QTest::newRow("a folder name that lost characters")
                << QStringList {"MediaDomain|" + a + "f:g/",
                                "MediaDomain|" + a + "f:g/z.jpg|colon folder",
                                "MediaDomain|" + a + "fg/",
                                "MediaDomain|" + a + "fg/z.jpg|plain folder"}
                << QStringList {r + "f:g/z.jpg=none", r + "fg/z.jpg=plain folder"};
    }

    // Two backup files that come to one place in the cache keep one file
    // there; a record of the message database is given the file at the
    // place its path leads to only when that file is its own, so that no
    // view, export or extraction shows another file's contents as its
    // attachment. A record whose file is not its own has none. The
    // neighbour with a plain name is given its file as ever, also on the
    // second run.
    void attachmentGivenOnlyItsOwnFile()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, shown);
        const QString root = newDir("own");
        const QString neighbour = "~/Library/SMS/Attachments/ab/12/IMG_0001.JPG";
        files << "MediaDomain|Library/SMS/Attachments/ab/"
              << "MediaDomain|Library/SMS/Attachments/ab/12/"
              << "MediaDomain|Library/SMS/Attachments/ab/12/IMG_0001.JPG|the neighbour";
        shown << neighbour + "=the neighbour";
        const QMap<QString, QByteArray> expected = shownAs(shown);
        PhoneBackup backup(root + "/backup", false);
        makeAttachmentBackup(backup, root + "/phone", expected.keys(), files);
        auto manifest = backup.manifest();
        const QString cache = root + "/cache";
        for (int run = 0; run < 2; ++run) {
            const Outcome out = runCache(*manifest, cache);
            QVERIFY2(out.ok, qPrintable(out.boxes.join('|')));
            QCOMPARE(shownFiles(cache), expected);
        }
    }

    // A place that changes hands between runs: the file that comes back to
    // it is copied again (it is not taken for the copy of another backup
    // file of the same size that held the place meanwhile), and each record
    // is given its own file or none at every step, also while the files go
    // in (what a run killed among its moves leaves).
    void placeThatChangesHandsHoldsItsOwnersFile()
    {
        const QString root = newDir("hands");
        const QString a = "Library/SMS/Attachments/";
        const QString r = "~/Library/SMS/Attachments/";
        const QStringList records {r + "co:lon.jpg", r + "colon.jpg"};
        const QString lone = "MediaDomain|" + a + "co:lon.jpg|AAAA";
        const QString plain = "MediaDomain|" + a + "colon.jpg|BBBB";
        PhoneBackup backup(root + "/backup", false);
        const QString cache = root + "/cache";
        const QList<std::pair<QStringList, QStringList>> steps {
                {{lone}, {r + "co:lon.jpg=AAAA", r + "colon.jpg=none"}},
                {{lone, plain}, {r + "co:lon.jpg=none", r + "colon.jpg=BBBB"}},
                {{lone}, {r + "co:lon.jpg=AAAA", r + "colon.jpg=none"}},
        };
        // Each record's own file in the backup of the step.
        QMap<QString, QByteArray> own;
        QStringList others;
        int looks = 0;
        setKillPointHook([&](const char *point) {
            if (qstrcmp(point, "swap-rename") != 0 && qstrcmp(point, "swapped") != 0)
                return;
            ++looks;
            const QMap<QString, QByteArray> seen = shownFiles(cache);
            for (auto it = seen.cbegin(); it != seen.cend(); ++it)
                if (it.value() != "none" && it.value() != own.value(it.key()))
                    others << QString("%1: %2 shows %3").arg(point, it.key(), it.value());
        });
        auto restore = qScopeGuard([] { setKillPointHook({}); });
        for (const auto &[files, shown] : steps) {
            own = shownAs({r + "co:lon.jpg=AAAA", r + "colon.jpg=none"});
            if (files.contains(plain))
                own.insert(r + "colon.jpg", "BBBB");
            makeAttachmentBackup(backup, root + "/phone", records, files);
            const Outcome out = runCache(*backup.manifest(), cache);
            QVERIFY2(out.ok, qPrintable(out.boxes.join('|')));
            QCOMPARE(shownFiles(cache), shownAs(shown));
        }
        QVERIFY(looks > 0);
        QCOMPARE(others, QStringList());
    }

    // The reader of the older generation of message databases gives its
    // records their files by the same rule.
    void olderDatabaseGivenOnlyItsOwnFile()
    {
        const QString root = newDir("ios5");
        const QString a = "Library/SMS/Attachments/";
        const QString r = "~/Library/SMS/Attachments/";
        PhoneBackup backup(root + "/backup", false);
        const QMap<QString, QByteArray> expected = shownAs(
                {r + "co:lon.jpg=lost a colon", r + "colon.jpg=none", r + "plain.jpg=plain"});
        makeAttachmentBackup(backup, root + "/phone", expected.keys(),
                             {"MediaDomain|" + a + "co:lon.jpg|lost a colon",
                              "MediaDomain|" + a + "plain.jpg|plain"},
                             true);
        const QString cache = root + "/cache";
        const Outcome out = runCache(*backup.manifest(), cache);
        QVERIFY2(out.ok, qPrintable(out.boxes.join('|')));
        QCOMPARE(shownFiles(cache, true), expected);
    }

    // A cache made by a build that kept no owners is shown as it was: every
    // record is given the file its cleaned path leads to. The next run
    // records the owners, and from then on a record is given only its own
    // file.
    void cacheOfAnOlderBuildShownAsBefore()
    {
        const QString root = newDir("older");
        const QString a = "Library/SMS/Attachments/";
        const QString r = "~/Library/SMS/Attachments/";
        PhoneBackup backup(root + "/backup", false);
        makeAttachmentBackup(backup, root + "/phone",
                             {r + "co:lon.jpg", r + "colon.jpg", r + "plain.jpg"},
                             {"MediaDomain|" + a + "co:lon.jpg|lost a colon",
                              "MediaDomain|" + a + "plain.jpg|plain"});
        auto manifest = backup.manifest();
        const QString cache = root + "/cache";
        QVERIFY(runCache(*manifest, cache).ok);
        {
            RawSqlite db(cache + "/manifest.db");
            db.exec("drop table cache_owner");
        }
        QCOMPARE(shownFiles(cache),
                 shownAs({r + "co:lon.jpg=lost a colon", r + "colon.jpg=lost a colon",
                          r + "plain.jpg=plain"}));
        QVERIFY(runCache(*manifest, cache).ok);
        QCOMPARE(shownFiles(cache),
                 shownAs({r + "co:lon.jpg=lost a colon", r + "colon.jpg=none",
                          r + "plain.jpg=plain"}));
    }

    void unreadableRecordShowsNoFile_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("rewritten"); // by the next run
        QTest::newRow("not a database") << "garbage" << true;
        QTest::newRow("cut to its first page") << "cut" << true;
        QTest::newRow("a folder in its place") << "folder" << true;
        // Not the job's own table: the run fails and changes nothing.
        QTest::newRow("owners table of another shape") << "shape" << false;
    }

    // A cache whose record of the files' owners cannot be read cannot tell
    // which file is whose: no record is given a file (a name that lost
    // characters would otherwise show the file of the name it came to).
    // The next run writes the record anew, and each record has its own
    // file again; a run that cannot leaves none shown.
    void unreadableRecordShowsNoFile()
    {
        QFETCH(QString, damage);
        QFETCH(bool, rewritten);
        const QString root = newDir("unreadable");
        const QString a = "Library/SMS/Attachments/";
        const QString r = "~/Library/SMS/Attachments/";
        PhoneBackup backup(root + "/backup", false);
        const QMap<QString, QByteArray> own = shownAs(
                {r + "co:lon.jpg=lost a colon", r + "colon.jpg=none", r + "plain.jpg=plain"});
        makeAttachmentBackup(backup, root + "/phone", own.keys(),
                             {"MediaDomain|" + a + "co:lon.jpg|lost a colon",
                              "MediaDomain|" + a + "plain.jpg|plain"});
        auto manifest = backup.manifest();
        const QString cache = root + "/cache";
        QVERIFY(runCache(*manifest, cache).ok);
        QCOMPARE(shownFiles(cache), own);
        const QString record = cache + "/manifest.db";
        if (damage == "shape") {
            RawSqlite db(record);
            db.exec("drop table cache_owner");
            db.exec("create table cache_owner(other)");
        } else {
            QFile file(record);
            const QByteArray first = readFile(record).left(damage == "cut" ? 1024 : 0);
            QVERIFY(file.remove());
            if (damage == "folder") {
                QVERIFY(QDir().mkdir(record));
            } else {
                QVERIFY(file.open(QIODevice::WriteOnly));
                file.write(damage == "cut" ? first : QByteArray(4096, 'x'));
                file.close();
            }
        }
        const QMap<QString, QByteArray> none
                = shownAs({r + "co:lon.jpg=none", r + "colon.jpg=none", r + "plain.jpg=none"});
        QCOMPARE(shownFiles(cache), none);
        if (damage == "folder")
            QVERIFY(QDir(record).removeRecursively());
        const Outcome out = runCache(*manifest, cache);
        QCOMPARE(out.ok, rewritten);
        QCOMPARE(out.boxes.isEmpty(), rewritten);
        QCOMPARE(shownFiles(cache), rewritten ? own : none);
    }

    void readOnlyBackup_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("plain") << false;
        QTest::newRow("encrypted") << true;
    }

    // A backup on read-only media (a disc, a write-protected share) is
    // read, unlocked and cached all the same, a second time too: nothing
    // on the way needs to write in the backup's folder.
    void readOnlyBackup()
    {
        QFETCH(bool, encrypted);
        QVERIFY(g_mountNamespace);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), encrypted);
        backup.addStore(store);
        backup.write();
        ReadOnlyFolder readOnly(backup.folder());
        QVERIFY2(readOnly.isReadOnly(), qPrintable(readOnly.error()));
        QVERIFY(!QFile(backup.folder() + "/probe").open(QIODevice::WriteOnly));
        for (int run = 0; run < 2; ++run) {
            auto manifest = backup.manifest();
            const Outcome out = runCache(*manifest);
            QVERIFY2(out.ok, qPrintable(out.boxes.join('|')));
            QCOMPARE(readStore(out.cacheDir), expectedStore(phone));
        }
    }

    void unfinishedBackupNotTaken_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("unfinished when its file list is read") << "load";
        QTest::newRow("begun on while the files are copied") << "copy";
        QTest::newRow("no Status.plist, as older tools wrote") << "none";
    }

    // A backup whose Status.plist says the phone's backup tool has not
    // finished it is not read, and one that the tool begins on while the
    // cache is made is not taken: its files need not make one backup. The
    // box names the folder and the state; the earlier cache stays as it
    // was. A backup without Status.plist has nothing to tell and is read.
    void unfinishedBackupNotTaken()
    {
        QFETCH(QString, when);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), false);
        backup.addStore(store);
        backup.write();
        const Outcome first = runCache(*backup.manifest());
        QVERIFY(first.ok);
        const QString cache = first.cacheDir;
        const QMap<QString, qint64> rows = cacheRows(cache);
        const QStringList files = filesBelow(cache);

        BackupItem &db = backup.item("Library/SMS/sms.db");
        db.bytes = "a newer database";
        db.time += 100;
        backup.write();
        const QString status = backup.folder() + "/Status.plist";
        const QByteArray uploading
                = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>SnapshotState</key><string>uploading</string></dict></plist>\n";
        if (when == "none") {
            QVERIFY(QFile::remove(status));
            const Outcome out = runCache(*backup.manifest());
            QVERIFY2(out.ok, qPrintable(out.boxes.join('|')));
            QCOMPARE(readFile(cache + "/" + kSmsDb), QByteArray("a newer database"));
            return;
        }
        if (when == "load") {
            QVERIFY(writeFile(status, uploading));
            BackupManifest manifest(backup.folder());
            manifest.loadManifestPlist();
            QString error;
            try {
                manifest.loadManifestMbdb();
            } catch (const std::runtime_error &e) {
                error = QString::fromUtf8(e.what());
            }
            QVERIFY2(error.contains("uploading")
                             && error.contains(QDir::toNativeSeparators(backup.folder())),
                     qPrintable(error));
            QVERIFY(manifest.root.children.isEmpty());
        } else {
            auto manifest = backup.manifest();
            bool begun = false;
            setKillPointHook([&](const char *point) {
                if (qstrcmp(point, "cache-staged") == 0 && !begun)
                    begun = writeFile(status, uploading);
            });
            auto restore = qScopeGuard([] { setKillPointHook({}); });
            const Outcome out = runCache(*manifest);
            setKillPointHook({});
            QVERIFY(begun);
            QVERIFY(!out.ok);
            QCOMPARE(out.boxes.size(), 1);
            QVERIFY2(out.boxes.at(0).contains("uploading"), qPrintable(out.boxes.at(0)));
        }
        QCOMPARE(cacheRows(cache), rows);
        QCOMPARE(filesBelow(cache), files);
        QCOMPARE(readStore(cache), expectedStore(phone));
    }

    // A link in the cache folder is never followed: a linked folder fails
    // the run (nothing written through it), a linked file is replaced.
    void linksInCacheNotFollowed()
    {
        const QString root = newDir("links");
        const QString store = root + "/phone";
        makePhone(store);
        PhoneBackup backup(root + "/backup", false);
        backup.addStore(store);
        backup.write();
        auto manifest = backup.manifest();
        const QString cache = root + "/cache";
        QVERIFY(runCache(*manifest, cache).ok);

        const QString outside = root + "/outside";
        QVERIFY(writeFile(outside + "/victim", "precious"));
        const QString library = cache + "/file-relay/var/mobile/Library";
        QVERIFY(QFile::remove(library + "/SMS/sms.db"));
        QVERIFY(QFile::link(outside + "/victim", library + "/SMS/sms.db"));
        backup.item("Library/SMS/sms.db").time += 1;
        backup.write();
        manifest = backup.manifest();
        Outcome out = runCache(*manifest, cache);
        QVERIFY(out.ok);
        QCOMPARE(readFile(outside + "/victim"), QByteArray("precious"));
        QVERIFY(!QFileInfo(library + "/SMS/sms.db").isSymLink());

        QVERIFY(QDir(library + "/AddressBook").removeRecursively());
        QVERIFY(QFile::link(outside, library + "/AddressBook"));
        out = runCache(*manifest, cache);
        QVERIFY(!out.ok);
        QCOMPARE(out.boxes.size(), 1);
        QVERIFY2(out.boxes.at(0).contains("AddressBook"), qPrintable(out.boxes.at(0)));
        QCOMPARE(filesBelow(outside), QStringList {"victim"});
        QVERIFY(QFileInfo(cache + "/" + kSmsDb).isFile());
    }

    void encryptedWithoutKey_data()
    {
        QTest::addColumn<QString>("password");
        QTest::newRow("never unlocked") << QString();
        QTest::newRow("wrong password") << QString("open sesame!");
    }

    // An encrypted backup that is not unlocked is refused before anything is
    // written.
    void encryptedWithoutKey()
    {
        QFETCH(QString, password);
        const QString store = newDir("phone");
        makePhone(store);
        PhoneBackup backup(newDir("backup"), true);
        backup.addStore(store);
        backup.write();
        auto manifest = backup.manifest(false);
        if (!password.isEmpty())
            QVERIFY(!manifest->unlockBackup(password));
        const Outcome out = runCache(*manifest);
        QVERIFY(!out.ok);
        QCOMPARE(out.boxes.size(), 1);
        QVERIFY(out.boxes.at(0).contains(ids("IDS_ITUNES_BACKUP_LOCKED")));
        QVERIFY(!QFileInfo::exists(out.cacheDir));
    }

    void failureKeepsPreviousCache_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("file of a class without key") << "class";
        QTest::newRow("ciphertext cut short") << "cut";
        QTest::newRow("unreadable backup file") << "unreadable";
        // A backup cut short, damaged or still being written by the phone's
        // backup tool: a file is not yet there, or not yet whole.
        QTest::newRow("backup file missing") << "missing";
        QTest::newRow("ciphertext a block short") << "block short";
        QTest::newRow("ciphertext a block long") << "block long";
        QTest::newRow("padding damaged") << "padding";
    }

    // A run that fails midway leaves the earlier cache, its files and its
    // rows as they were, and no ciphertext anywhere; on a first run it
    // leaves no cache folder at all.
    void failureKeepsPreviousCache()
    {
        QFETCH(QString, fault);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), true);
        backup.addStore(store);
        backup.write();
        auto manifest = backup.manifest();
        const Outcome first = runCache(*manifest);
        QVERIFY(first.ok);
        const QString cache = first.cacheDir;
        const QMap<QString, qint64> rows = cacheRows(cache);
        const QStringList files = filesBelow(cache);

        // sms.db changes first (it is copied before the fault is met), then
        // the address book, whose file cannot be had.
        BackupItem &db = backup.item("Library/SMS/sms.db");
        db.bytes = "a newer database";
        db.time += 100;
        BackupItem &book = backup.item("Library/AddressBook/AddressBook.sqlitedb");
        book.time += 100;
        if (fault == "class")
            book.cls = 1; // wrapped with a key that no password gives
        else if (fault == "cut")
            book.damaged = true;
        backup.write();
        const QString source = backup.backupFile(book.domain, book.path);
        QByteArray cipher = readFile(source);
        if (fault == "unreadable") {
            QVERIFY(QFile::remove(source));
            QVERIFY(QDir().mkdir(source));
        } else if (fault == "missing") {
            QVERIFY(QFile::remove(source));
        } else if (fault == "block short") {
            QVERIFY(writeFile(source, cipher.chopped(16)));
        } else if (fault == "block long") {
            QVERIFY(writeFile(source, cipher + cipher.right(16)));
        } else if (fault == "padding") {
            // The block before the last one is added into the last one's
            // plain bytes: its last byte changed, the padding is wrong.
            cipher[cipher.size() - 17] = char(cipher.at(cipher.size() - 17) ^ 0x40);
            QVERIFY(writeFile(source, cipher));
        }
        manifest = backup.manifest();
        const Outcome failed = runCache(*manifest);
        QVERIFY(!failed.ok);
        QCOMPARE(failed.boxes.size(), 1);
        // The box names the file.
        QVERIFY2(failed.boxes.at(0).contains(FakeBackup::fileId(book.domain, book.path)),
                 qPrintable(failed.boxes.at(0)));
        QCOMPARE(cacheRows(cache), rows);
        QCOMPARE(filesBelow(cache), files);
        QCOMPARE(readStore(cache), expectedStore(phone));

        // The same fault on a first run: no cache folder is left behind.
        const QString fresh = newDir("fresh") + "/cache";
        QVERIFY(!runCache(*manifest, fresh).ok);
        QVERIFY(!QFileInfo::exists(fresh));
    }

    void damagedBackupFile_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<QStringList>("damaged"); // ends of the items' paths
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("earlier");
        QTest::addColumn<bool>("essential");
        const QString photo = "IMG_0001.JPG", voice = "Audio Message.amr";
        const QString db = "Library/SMS/sms.db", book = "AddressBook/AddressBook.sqlitedb";
        struct Row
        {
            const char *name;
            bool encrypted;
            QStringList damaged;
            const char *fault;
            bool earlier;
            bool essential;
        };
        const Row rows[] = {
                {"photo missing", false, {photo}, "missing", false, false},
                {"photo cut short, earlier copy", false, {photo}, "cut", true, false},
                {"photo grown", false, {photo}, "grown", false, false},
                {"folder in the photo's place", false, {photo}, "folder", true, false},
                {"photo and voice memo missing", false, {photo, voice}, "missing", true, false},
                {"encrypted photo missing", true, {photo}, "missing", false, false},
                {"encrypted photo a block short", true, {photo}, "cut", true, false},
                {"encrypted photo with damaged padding", true, {photo}, "padding", true, false},
                {"encrypted voice memo grown", true, {voice}, "grown", false, false},
                {"message database missing", false, {db}, "missing", true, true},
                {"message database cut short", false, {db}, "cut", false, true},
                {"encrypted message database padding", true, {db}, "padding", true, true},
                {"address book grown", false, {book}, "grown", true, true},
                {"encrypted address book missing", true, {book}, "missing", false, true},
                {"photo missing and message database cut", false, {photo, db}, "cut", true, true},
                {"photo a link out of the backup", false, {photo}, "linked out", true, false},
                {"encrypted voice memo a dead link", true, {voice}, "dangling link", false, false},
                {"message database linked out", false, {db}, "linked out", true, true},
                {"encrypted address book a link out", true, {book}, "linked out", false, true},
        };
        for (const Row &r : rows)
            QTest::newRow(r.name) << r.encrypted << r.damaged << QString(r.fault) << r.earlier
                                  << r.essential;
    }

    // One backup file missing, damaged, or a link that leads out of the
    // backup folder or to nothing (such a link used to be skipped without a
    // word: the run kept an older message database and called that a
    // success). An attachment (any file but the message database and the
    // address book) is left out: the run succeeds with everything else
    // copied, its box names what was left out, no file stands in its place
    // (an earlier copy goes too) and no row is kept for it, so that a later
    // run copies it once the backup holds it whole. A fault of a database
    // the messages cannot do without fails the run and keeps the earlier
    // cache as it was.
    void damagedBackupFile()
    {
        QFETCH(bool, encrypted);
        QFETCH(QStringList, damaged);
        QFETCH(QString, fault);
        QFETCH(bool, earlier);
        QFETCH(bool, essential);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), encrypted);
        backup.addStore(store);
        backup.write();
        const QString cache = itunesCacheFolder().filePath(backupCacheKey(*backup.manifest()));
        CacheState before;
        QVERIFY(cacheMadeEarlier(backup, cache, earlier, &before));

        QStringList damagedPaths, damagedIds, labels;
        for (const QString &end : damaged) {
            const BackupItem &i = backup.itemEndingWith(end);
            QVERIFY2(damageBackupFile(backup.backupFile(i.domain, i.path), fault, encrypted),
                     qPrintable(end));
            damagedPaths << "file-relay/var/mobile/" + i.path;
            damagedIds << FakeBackup::fileId(i.domain, i.path);
            labels << i.domain + "/" + i.path;
        }
        const Outcome out = runCache(*backup.manifest());
        QCOMPARE(out.boxes.size(), 1);
        const QString box = out.boxes.first();
        if (essential) {
            QVERIFY2(!out.ok, qPrintable(box));
            bool named = false;
            for (const QString &id : std::as_const(damagedIds))
                named = named || box.contains(id);
            QVERIFY2(named, qPrintable(box));
            QCOMPARE(cacheRows(cache), before.rows);
            if (earlier) {
                QCOMPARE(filesBelow(cache), before.files);
                QCOMPARE(readStore(cache), expectedStore(phone));
            } else {
                QVERIFY(!QFileInfo::exists(cache));
            }
            return;
        }

        QVERIFY2(out.ok, qPrintable(box));
        QVERIFY2(box.contains(ids("IDS_BACKUP_FILES_LEFT_OUT_%1").arg(damaged.size())),
                 qPrintable(box));
        for (const QString &label : std::as_const(labels))
            QVERIFY2(box.contains(label), qPrintable(box));
        QStringList leftOut = out.leftOut;
        leftOut.sort();
        QStringList wanted = damagedPaths;
        wanted.sort();
        QCOMPARE(leftOut, wanted);
        QStringList expectedFiles {"manifest.db"};
        QMap<QString, qint64> expectedRows;
        for (const BackupItem &i : backup.items) {
            if (i.folder)
                continue;
            const QString rel = "file-relay/var/mobile/" + i.path;
            if (damagedPaths.contains(rel)) {
                QVERIFY2(!QFileInfo::exists(cache + "/" + rel), qPrintable(rel));
                continue;
            }
            expectedFiles << rel;
            expectedRows.insert(FakeBackup::fileId(i.domain, i.path), i.time);
            QCOMPARE(readFile(cache + "/" + rel), i.bytes);
        }
        expectedFiles.sort();
        QCOMPARE(filesBelow(cache), expectedFiles);
        QCOMPARE(cacheRows(cache), expectedRows);
        Phone shown = phone;
        if (damaged.contains("IMG_0001.JPG"))
            shown.photo.clear();
        if (damaged.contains("Audio Message.amr"))
            shown.voice.clear();
        QCOMPARE(readStore(cache), expectedStore(shown));

        // Whole again in the backup: the next run copies exactly those.
        backup.write();
        const Outcome again = runCache(*backup.manifest());
        QVERIFY2(again.ok && again.boxes.isEmpty(), qPrintable(again.boxes.join('|')));
        QStringList copied = again.copied;
        copied.sort();
        damagedPaths.sort();
        QCOMPARE(copied, damagedPaths);
        QCOMPARE(readStore(cache), expectedStore(phone));
    }

    void keyTroubleFailsTheRun_data()
    {
        QTest::addColumn<QString>("trouble");
        QTest::addColumn<bool>("earlier");
        for (const char *trouble : {"attachments' class locked", "keybag of another backup"})
            for (bool earlier : {false, true})
                QTest::newRow(qPrintable(QString("%1, %2").arg(trouble, earlier ? "earlier cache"
                                                                                   : "new cache")))
                        << QString(trouble) << earlier;
    }

    // A key that does not open the backup's files is no damaged file: every
    // file under it fails alike, so the run fails rather than succeeding
    // with all of them left out, also when the message database is cached
    // already and only attachments are to be copied.
    void keyTroubleFailsTheRun()
    {
        QFETCH(QString, trouble);
        QFETCH(bool, earlier);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), true);
        backup.addStore(store);
        backup.write();
        const QString cache = itunesCacheFolder().filePath(backupCacheKey(*backup.manifest()));
        CacheState before;
        if (earlier) {
            QVERIFY(runCache(*backup.manifest()).ok);
            before.rows = cacheRows(cache);
            before.files = filesBelow(cache);
        }
        // Only the attachments change: an earlier cache has the rest.
        for (const QString &end : {QString("IMG_0001.JPG"), QString("Audio Message.amr")}) {
            BackupItem &i = backup.itemEndingWith(end);
            i.time += 100;
            if (trouble.startsWith("attachments"))
                i.cls = 1; // wrapped with a key that no password gives
        }
        if (trouble == "keybag of another backup")
            backup.otherKeybag = keybagOfAnotherBackup();
        backup.write();
        auto manifest = backup.manifest(); // unlocks with the password
        const Outcome out = runCache(*manifest);
        QVERIFY(!out.ok);
        QCOMPARE(out.boxes.size(), 1);
        QVERIFY2(!out.boxes.first().contains(ids("IDS_BACKUP_FILES_LEFT_OUT_%1").arg(2)),
                 qPrintable(out.boxes.first()));
        QCOMPARE(cacheRows(cache), before.rows);
        if (earlier) {
            QCOMPARE(filesBelow(cache), before.files);
            QCOMPARE(readStore(cache), expectedStore(phone));
        } else {
            QVERIFY(!QFileInfo::exists(cache));
        }
    }

    void damagedClassKey_data()
    {
        QTest::addColumn<qint32>("damaged");
        QTest::addColumn<bool>("ok");
        QTest::newRow("class no file uses") << 3 << true;
        QTest::newRow("class of every file") << 4 << false;
    }

    // A keybag with one class key damaged opens with the right password
    // (it used to be refused as a wrong one, for ever): the messages come
    // out when no file needs that class, and a file that does fails the
    // run with its class named, leaving nothing behind.
    void damagedClassKey()
    {
        QFETCH(qint32, damaged);
        QFETCH(bool, ok);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), true);
        backup.addStore(store);
        QByteArray bag = backup.keybag().bytes;
        const qsizetype wpky = bag.indexOf(backup.keybag().wrappedKeys.value(damaged));
        QVERIFY(wpky > 0);
        bag[wpky + 17] = char(bag.at(wpky + 17) ^ 0x01);
        backup.otherKeybag = bag;
        backup.write();
        auto manifest = backup.manifest(); // unlocks with the password
        QVERIFY(manifest->keybag.classes.value(damaged).value("KEY").isEmpty());

        const Outcome out = runCache(*manifest);
        QCOMPARE(out.ok, ok);
        if (ok) {
            QVERIFY2(out.boxes.isEmpty(), qPrintable(out.boxes.join('|')));
            QCOMPARE(readStore(out.cacheDir), expectedStore(phone));
        } else {
            QCOMPARE(out.boxes.size(), 1);
            const QString db = FakeBackup::fileId("HomeDomain", "Library/SMS/sms.db")
                    + " (HomeDomain/Library/SMS/sms.db)";
            QVERIFY2(out.boxes.first().contains(ids("IDS_BACKUP_FILE_NO_CLASS_KEY_%1_%2")
                                                        .arg(db, QString::number(damaged))),
                     qPrintable(out.boxes.first()));
            QVERIFY(!QFileInfo::exists(out.cacheDir));
        }
    }

    void changesWithinOneSecondAreCopied_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("same size and time, other bytes") << "bytes";
        QTest::newRow("cached copy cut short") << "cut";
        QTest::newRow("cached copy not decrypted") << "ciphertext";
    }

    // The record's time is whole seconds: a file rewritten within the
    // second of its last copy keeps it, so size and digest decide too; a
    // copy that does not match its row, or was not decrypted, is made anew.
    void changesWithinOneSecondAreCopied()
    {
        QFETCH(QString, change);
        const bool encrypted = change == "ciphertext";
        PhoneBackup backup(newDir("backup"), encrypted);
        backup.addFolder("HomeDomain", "Library");
        backup.addFolder("HomeDomain", "Library/SMS");
        backup.addFile("HomeDomain", "Library/SMS/sms.db", "version one");
        backup.addFile("HomeDomain", "Library/SMS/other.plist", "other");
        backup.write();
        auto manifest = backup.manifest();
        const Outcome first = runCache(*manifest);
        QVERIFY(first.ok);
        const QString cache = first.cacheDir;
        QCOMPARE(runCache(*manifest).copied, QStringList());

        QByteArray expected = "version one";
        if (change == "bytes") {
            expected = "version two";
            backup.item("Library/SMS/sms.db").bytes = expected;
            backup.write();
            manifest = backup.manifest();
        } else if (change == "cut") {
            QVERIFY(writeFile(cache + "/" + kSmsDb, "version"));
        } else {
            // As a cache made while the backup passed for a plain one left it.
            RawSqlite db(cache + "/manifest.db");
            db.exec("update manifest set decrypted=0");
        }
        const Outcome again = runCache(*manifest);
        QVERIFY(again.ok);
        const QStringList copied = change == "ciphertext"
                ? QStringList {"file-relay/var/mobile/Library/SMS/other.plist", QString(kSmsDb)}
                : QStringList {QString(kSmsDb)};
        QStringList got = again.copied;
        got.sort();
        QCOMPARE(got, copied);
        QCOMPARE(readFile(cache + "/" + kSmsDb), expected);
        QCOMPARE(runCache(*manifest).copied, QStringList());
    }

    // A cache list from before sizes and digests were kept gains the
    // columns, keeps its rows, and its files are copied once more.
    void olderCacheListIsUpgraded()
    {
        PhoneBackup backup(newDir("backup"), false);
        backup.addFolder("HomeDomain", "Library");
        backup.addFolder("HomeDomain", "Library/SMS");
        backup.addFile("HomeDomain", "Library/SMS/sms.db", "db");
        backup.write();
        auto manifest = backup.manifest();
        const QString cache = newDir("cache") + "/store";
        QVERIFY(writeFile(cache + "/" + kSmsDb, "db"));
        const QString id = FakeBackup::fileId("HomeDomain", "Library/SMS/sms.db");
        {
            RawSqlite db(cache + "/manifest.db", true);
            db.exec("CREATE TABLE manifest (file_name VARCHAR PRIMARY KEY, last_date INTEGER "
                    "NOT NULL)");
            db.run("insert into manifest values (?, ?)", {id, qint64(1'370'000'000)});
            db.run("insert into manifest values ('someone else', 5)");
        }
        QCOMPARE(runCache(*manifest, cache).copied, QStringList {kSmsDb});
        RawSqlite db(cache + "/manifest.db", false, true);
        QCOMPARE(db.rows("select file_name, last_date, size, hex(digest), decrypted from manifest "
                         "order by file_name"),
                 (QList<QVariantList> {
                         {id, qint64(1'370'000'000), qint64(2),
                          QString(QCryptographicHash::hash("db", QCryptographicHash::Sha1).toHex().toUpper()),
                          qint64(0)},
                         {"someone else", qint64(5), QVariant(), QString(), QVariant()}}));
        QCOMPARE(runCache(*manifest, cache).copied, QStringList());
    }

    void damagedPlistOfAnEncryptedBackup_data()
    {
        QTest::addColumn<QByteArray>("plist");
        QTest::newRow("not a property list") << QByteArray("<?xml version=\"1.0\"?><plist><di");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("without IsEncrypted and keybag")
                << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                              "version=\"1.0\"><dict><key>Lockdown</key><dict/></dict></plist>");
    }

    // The records of an encrypted backup carry their files' keys: with its
    // Manifest.plist damaged, the backup is still taken for encrypted, so
    // neither the cache nor an extraction hands out ciphertext as contents.
    void damagedPlistOfAnEncryptedBackup()
    {
        QFETCH(QByteArray, plist);
        const QString store = newDir("phone");
        makePhone(store);
        PhoneBackup backup(newDir("backup"), true);
        backup.addStore(store);
        backup.write();
        QVERIFY(writeFile(backup.folder() + "/Manifest.plist", plist));
        BackupManifest manifest(backup.folder());
        manifest.loadManifestPlist();
        QVERIFY(!manifest.deviceInfo.IsEncrypted);
        manifest.loadManifestMbdb();
        QVERIFY(manifest.isEncrypted());

        const Outcome out = runCache(manifest);
        QVERIFY(!out.ok);
        QCOMPARE(out.boxes.size(), 1);
        QVERIFY(out.boxes.at(0).contains(ids("IDS_ITUNES_BACKUP_LOCKED")));
        QVERIFY(!QFileInfo::exists(out.cacheDir));

        QTemporaryDir dir;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 manifest.extractBackupFile(manifest.smsDbNode,
                                                            dir.filePath("sms.db"), nullptr,
                                                            nullptr));
        QVERIFY(!QFileInfo::exists(dir.filePath("sms.db")));
    }

    // Cancel while a file is being copied: the run ends without a box and
    // the earlier cache stays whole.
    void cancelKeepsPreviousCache()
    {
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), false);
        backup.addStore(store);
        backup.write();
        auto manifest = backup.manifest();
        const Outcome first = runCache(*manifest);
        QVERIFY(first.ok);
        const QString cache = first.cacheDir;
        const QMap<QString, qint64> rows = cacheRows(cache);
        const QStringList files = filesBelow(cache);

        // The job stops once the new sms.db is staged, until the test has
        // pressed Cancel; the photo, changed after it, is next.
        BackupItem &db = backup.item("Library/SMS/sms.db");
        db.time += 100;
        for (BackupItem &i : backup.items)
            if (!i.folder)
                i.time += 100;
        backup.write();
        manifest = backup.manifest();

        QSemaphore staged, cancelled;
        bool waited = false;
        setKillPointHook([&](const char *point) {
            if (qstrcmp(point, "cache-staged") != 0 || waited)
                return;
            waited = true;
            staged.release();
            cancelled.tryAcquire(1, 20000);
        });
        auto restore = qScopeGuard([] { setKillPointHook({}); });
        bool pressed = false;
        const Outcome out = runCache(*manifest, {}, [&](ModalAnswerer &a) {
            a.act("ProgressForm", [&](QWidget *w) {
                if (!staged.tryAcquire(1, 20000))
                    return;
                pressed = ModalAnswerer::clickButton(w, "btnCancel");
                cancelled.release();
            });
        });
        setKillPointHook({});
        QVERIFY(pressed);
        QVERIFY(!out.ok);
        QCOMPARE(out.boxes, QStringList());
        QVERIFY(out.stuck.isEmpty());
        QCOMPARE(cacheRows(cache), rows);
        QCOMPARE(filesBelow(cache), files);
        QCOMPARE(readStore(cache), expectedStore(phone));
    }

    // The cache's point of no return is just before its files are swapped
    // in: a Cancel before it keeps the earlier cache, one after it (also
    // between the swap's record and the swap) is refused and the new cache
    // is reported, for the caller to read.
    void cancelAroundTheCommit_data()
    {
        QTest::addColumn<QString>("point");
        QTest::addColumn<bool>("committed");
        QTest::newRow("before the swap") << "commit-asked" << false;
        QTest::newRow("after the swap began") << "commit-begun" << true;
        QTest::newRow("between the swap's record and the swap") << "journal-written" << true;
    }

    void cancelAroundTheCommit()
    {
        QFETCH(QString, point);
        QFETCH(bool, committed);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), false);
        backup.addStore(store);
        backup.write();
        auto manifest = backup.manifest();
        const Outcome first = runCache(*manifest);
        QVERIFY(first.ok);
        const QString cache = first.cacheDir;
        const QMap<QString, qint64> rows = cacheRows(cache);
        const QStringList files = filesBelow(cache);

        // Every file is newer now: the run copies them all again.
        for (BackupItem &i : backup.items)
            if (!i.folder)
                i.time += 100;
        backup.write();
        manifest = backup.manifest();

        ModalAnswerer answerer;
        answerer.setDefaultBoxAnswer("btnOk");
        answerer.setStuckTimeout(10000);
        ProgressForm form(ids("IDS_LOADING_ITUNES_BACKUP"));
        ITunesCacheSMSThread job(&*manifest, &form);
        bool ok = false;
        {
            CancelAtKillPoint press(form, point.toLatin1().constData());
            ok = form.runJob(&job);
            QVERIFY(press.pressed());
        }
        QCOMPARE(ok, committed);
        QVERIFY(answerer.stuck().isEmpty());
        if (committed) {
            QVERIFY(!job.copiedFiles().isEmpty());
            QVERIFY(cacheRows(cache) != rows);
        } else {
            QCOMPARE(cacheRows(cache), rows);
            QCOMPARE(filesBelow(cache), files);
        }
        QCOMPARE(readStore(cache), expectedStore(phone));
    }

    void twoRunsOnOneCache_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("earlier");
        QTest::addColumn<bool>("cancel");
        for (const char *way : {"another run", "busy", "folder at its name", "dangling link",
                                "read-only parent", "refused lock call"})
            for (bool earlier : {false, true})
                for (bool cancel : {false, true})
                    QTest::newRow(qPrintable(QString("%1, %2%3")
                                                     .arg(way, earlier ? "earlier cache"
                                                                       : "new cache",
                                                          cancel ? ", Cancel" : "")))
                            << QString(way) << earlier << cancel;
    }

    // Two runs on one cache folder (two windows, or two copies of the
    // program, opening the same backup), while its lock is held by the
    // other run or by another program, or cannot be made at all. A lock
    // that cannot be made stops both runs with an error before they touch
    // the folder: without it neither can tell what in the folder is its
    // own, and one took the other's staging folder for a stale one, or
    // removed the cache folder that the other had filled as one it had made
    // itself. Otherwise they take turns. With Cancel, the second run is
    // cancelled while it waits, or once it has staged a file. Whatever the
    // way: a run that reports success left a whole cache, and a cache that
    // was there before is never lost.
    void twoRunsOnOneCache()
    {
        QFETCH(QString, way);
        QFETCH(bool, earlier);
        QFETCH(bool, cancel);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), false);
        backup.addStore(store);
        backup.write();
        const QString cache = itunesCacheFolder().filePath(backupCacheKey(*backup.manifest()));
        const QString parent = itunesCacheFolder().absolutePath();
        const QString lock = NewStoreGuard::lockPath(cache);
        QMap<QString, qint64> rowsBefore;
        QStringList filesBefore;
        if (earlier) {
            QVERIFY(runCache(*backup.manifest()).ok);
            rowsBefore = cacheRows(cache);
            filesBefore = filesBelow(cache);
            // Every file is newer now: both runs would copy them all.
            for (BackupItem &i : backup.items)
                if (!i.folder)
                    i.time += 100;
            backup.write();
        }
        QMap<QString, qint64> rowsAfter;
        for (const BackupItem &i : backup.items)
            if (!i.folder)
                rowsAfter.insert(FakeBackup::fileId(i.domain, i.path), i.time);
        QVERIFY(QDir().mkpath(parent));

        LockFailure failure(lock, parent);
        auto restore = qScopeGuard([] { setKillPointHook({}); });
        ARRANGE_LOCK_FAILURE(failure, way);
        const bool fails = way != "busy" && way != "another run";

        auto manifestA = backup.manifest();
        auto manifestB = backup.manifest();
        ModalAnswerer answerer;
        answerer.setDefaultBoxAnswer("btnOk");
        answerer.setStuckTimeout(60000);
        ProgressForm formA(ids("IDS_LOADING_ITUNES_BACKUP"));
        ProgressForm formB(ids("IDS_LOADING_ITUNES_BACKUP"));
        ITunesCacheSMSThread jobA(&*manifestA, &formA);
        ITunesCacheSMSThread jobB(&*manifestB, &formB);
        bool okB = false;
        bool runBDone = false;
        auto startB = [&] {
            okB = formB.runJob(&jobB);
            runBDone = true;
        };
        std::atomic<bool> aWaits {false};
        std::atomic<bool> bWaits {false};
        std::atomic<bool> bStarted {false};
        std::atomic<bool> bCancelled {false};
        // "another run": B starts once A has staged its first file, and A
        // goes on once B waits for it (or, when B does not wait, after a
        // while). With Cancel, B is cancelled once it has staged a file.
        setKillPointHook([&](const char *point) {
            if (qstrcmp(point, "cache-staged") != 0)
                return;
            if (QThread::currentThread() == &jobA && way == "another run" && !bStarted) {
                bStarted = true;
                QMetaObject::invokeMethod(&formA, startB, Qt::QueuedConnection);
                QElapsedTimer t;
                t.start();
                while (!bWaits && t.elapsed() < 10000)
                    QThread::msleep(10);
            } else if (QThread::currentThread() == &jobB && cancel && !bCancelled) {
                bCancelled = true;
                pressCancelNow(formB);
                // B's clean-up comes after A's commit.
                QElapsedTimer t;
                t.start();
                while (!jobA.isFinished() && t.elapsed() < 10000)
                    QThread::msleep(10);
            }
        });
        QTimer watch;
        watch.setInterval(20);
        QObject::connect(&watch, &QTimer::timeout, &formA, [&] {
            aWaits = aWaits || showsWaiting(formA);
            const bool bWaitsNow = showsWaiting(formB);
            bWaits = bWaits || bWaitsNow;
            if (bWaitsNow && cancel && !bCancelled) {
                bCancelled = true;
                pressCancelNow(formB);
            }
            if (failure.holding() && aWaits && bWaits && (!cancel || runBDone))
                failure.release(); // the other program ends
        });
        watch.start();
        if (way != "another run")
            QTimer::singleShot(0, &formA, [&] {
                bStarted = true;
                startB();
            });
        bool okA = false;
        {
            Deadline deadline(120000, "twoRunsOnOneCache: a run did not end");
            okA = formA.runJob(&jobA);
            QTRY_VERIFY_WITH_TIMEOUT(runBDone, 60000);
        }
        watch.stop();
        setKillPointHook({});
        QTest::qWait(50);
        QStringList boxes;
        for (const ModalAnswerer::Seen &s : answerer.seen())
            if (s.className == QLatin1String("QMessageBox"))
                boxes << s.text;
        const QString seen = boxes.join('\n');

        // Success, and only then, with the whole cache of the backup now.
        if (okA || okB) {
            QCOMPARE(cacheRows(cache), rowsAfter);
            QCOMPARE(readStore(cache), expectedStore(phone));
        } else if (earlier) {
            QCOMPARE(cacheRows(cache), rowsBefore);
            QCOMPARE(filesBelow(cache), filesBefore);
        } else {
            QVERIFY2(!QFileInfo::exists(cache), qPrintable(filesBelow(cache).join(' ')));
        }
        if (QFileInfo::exists(cache))
            QCOMPARE(QDir(cache).entryList({".cache-staging-*"},
                                           QDir::AllEntries | QDir::Hidden | QDir::System),
                     QStringList());
        if (fails) {
            // Both refused before touching the cache, and each says why.
            QVERIFY2(!okA && !okB, qPrintable(seen));
            QCOMPARE(boxes.size(), 2);
            for (const QString &box : std::as_const(boxes))
                QVERIFY2(box.contains("cannot be locked against other writers"), qPrintable(box));
        } else {
            // The runs took turns: B waited for A (or both for the other
            // program), and was cancelled while it waited.
            QVERIFY2(bWaits, "the second run did not wait for the first");
            if (way == "busy")
                QVERIFY2(aWaits, "the first run did not wait for the other program");
            QVERIFY2(okA, qPrintable(seen));
            QCOMPARE(okB, !cancel);
            QVERIFY2(boxes.isEmpty(), qPrintable(seen));
            // The run that went second found the cache made already.
            if (okB && way == "another run")
                QCOMPARE(jobB.copiedFiles(), QStringList());
        }
        // The lock goes with the run that made it.
        if (way == "another run")
            QVERIFY(!QFileInfo::exists(lock));
    }

    void lockFileTakenAwayWhileHeld_data()
    {
        QTest::addColumn<bool>("earlier");
        QTest::newRow("new cache") << false;
        QTest::newRow("earlier cache") << true;
    }

    // Something outside the program removes the cache's lock file while a
    // run holds it, once the run has staged its files: another run could
    // now take a lock of its own and write. The run notices before its
    // files go in, changes nothing of the cache and says so.
    void lockFileTakenAwayWhileHeld()
    {
        QFETCH(bool, earlier);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), false);
        backup.addStore(store);
        backup.write();
        const QString cache = itunesCacheFolder().filePath(backupCacheKey(*backup.manifest()));
        const QString lock = NewStoreGuard::lockPath(cache);
        CacheState before;
        QVERIFY(cacheMadeEarlier(backup, cache, earlier, &before));
        int takenAway = 0;
        setKillPointHook([&](const char *point) {
            if (qstrcmp(point, "cache-staged") == 0 && takenAway == 0)
                takenAway = QFile::remove(lock) ? 1 : -1;
        });
        auto restore = qScopeGuard([] { setKillPointHook({}); });
        const Outcome out = runCache(*backup.manifest());
        setKillPointHook({});
        QCOMPARE(takenAway, 1);
        QVERIFY(!out.ok);
        QCOMPARE(out.boxes.size(), 1);
        QVERIFY2(out.boxes.at(0).contains("its lock file was removed"),
                 qPrintable(out.boxes.at(0)));
        QCOMPARE(cacheRows(cache), before.rows);
        if (earlier)
            QCOMPARE(filesBelow(cache), before.files);
    }

    void backupBeingChanged_data()
    {
        QTest::addColumn<bool>("earlier");
        QTest::newRow("new cache") << false;
        QTest::newRow("earlier cache") << true;
    }

    // A change of the backup (a merge of another window or copy of the
    // program) is under way: its record is there and its writer holds it.
    // The cache is not made from a backup in the middle of a change; the
    // run says so and leaves the cache as it was.
    void backupBeingChanged()
    {
        QFETCH(bool, earlier);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), false);
        backup.addStore(store);
        backup.write();
        const QString cache = itunesCacheFolder().filePath(backupCacheKey(*backup.manifest()));
        CacheState before;
        QVERIFY(cacheMadeEarlier(backup, cache, earlier, &before));
        const QMap<QString, qint64> &rows = before.rows;
        const QStringList &files = before.files;
        auto manifest = backup.manifest();
        const QString record = SwapJournal::recordPath(backup.folder());
        QVERIFY(writeFile(record, "{}"));
        LockHolder writer(record + ".lock");
        QVERIFY2(writer.holds(), "the other process did not take the lock");

        const Outcome out = runCache(*manifest);
        QVERIFY(!out.ok);
        QCOMPARE(out.boxes.size(), 1);
        QVERIFY2(out.boxes.first().contains("is being changed by another job"),
                 qPrintable(out.boxes.first()));
        if (earlier) {
            QCOMPARE(cacheRows(cache), rows);
            QCOMPARE(filesBelow(cache), files);
            QCOMPARE(readStore(cache), expectedStore(phone));
        } else {
            QVERIFY(!QFileInfo::exists(cache));
        }
        // The change's record is its writer's: left alone.
        QVERIFY(QFileInfo::exists(record));
    }

    void brokenOffChangeNotReadAsWhole_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("state");
        for (const char *path : {"file list", "cache job"})
            for (const char *state :
                 {"damaged record", "read-only media", "another job at work", "missing piece"})
                QTest::newRow(qPrintable(QString("%1, %2").arg(path, state)))
                        << QString(path) << QString(state);
    }

    // A change of the backup (a merge) that is under way, or was broken
    // off and can be neither finished nor undone here: its record is
    // damaged, the backup lies on read-only media, or a file the change
    // needs is gone (its new file and the kept copy of the old one). Its
    // files need not make one backup. Neither the file list nor the cache
    // job reads it as one: each fails with a text naming the backup, a
    // second attempt fails as the first did (the record of a change that
    // could not be undone stays), and the earlier cache stays as it was.
    void brokenOffChangeNotReadAsWhole()
    {
        QFETCH(QString, path);
        QFETCH(QString, state);
        QVERIFY(g_mountNamespace);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), false);
        backup.addStore(store);
        backup.write();
        const QString cache = itunesCacheFolder().filePath(backupCacheKey(*backup.manifest()));
        CacheState before;
        QVERIFY(cacheMadeEarlier(backup, cache, true, &before));
        // The cache job's file list was read before the change was seen.
        auto loaded = backup.manifest();

        const QString record = SwapJournal::recordPath(backup.folder());
        const QString db = FakeBackup::fileId("HomeDomain", "Library/SMS/sms.db");
        QByteArray recordBytes = "{}";
        if (state == "damaged record")
            recordBytes = "{\"version\": ";
        else if (state == "missing piece")
            recordBytes = QString("{\"version\":1,\"entries\":[{\"target\":\"%1\",\"staged\":"
                                  "\"%1.staged\",\"aside\":\"%1-1370000000\",\"replaces\":true,"
                                  "\"move\":false,\"size\":1}],\"removals\":[]}")
                                  .arg(db)
                                  .toUtf8();
        QVERIFY(writeFile(record, recordBytes));
        std::unique_ptr<ReadOnlyFolder> readOnly;
        std::unique_ptr<LockHolder> writer;
        if (state == "read-only media") {
            readOnly = std::make_unique<ReadOnlyFolder>(backup.folder());
            QVERIFY2(readOnly->isReadOnly(), qPrintable(readOnly->error()));
        } else if (state == "another job at work") {
            writer = std::make_unique<LockHolder>(record + ".lock");
            QVERIFY2(writer->holds(), "the other process did not take the lock");
        }
        const QString folder = QDir::toNativeSeparators(backup.folder());
        const QString why = state == "another job at work"
                ? QString("is being changed by another job")
                : ids("IDS_BACKUP_CHANGE_UNFINISHED_%1").arg(folder);

        for (int attempt = 0; attempt < 2; ++attempt) {
            if (path == "file list") {
                BackupManifest manifest(backup.folder());
                manifest.loadManifestPlist();
                QString error;
                try {
                    manifest.loadManifestMbdb();
                } catch (const std::runtime_error &e) {
                    error = QString::fromUtf8(e.what());
                }
                QVERIFY2(error.contains(why) && error.contains(folder),
                         qPrintable(QString("attempt %1: %2").arg(attempt).arg(error)));
                QVERIFY(manifest.root.children.isEmpty());
                QVERIFY(!manifest.smsDbNode);
            } else {
                const Outcome out = runCache(*loaded);
                QVERIFY2(!out.ok, qPrintable(QString("attempt %1").arg(attempt)));
                QCOMPARE(out.boxes.size(), 1);
                QVERIFY2(out.boxes.first().contains(why.toHtmlEscaped()),
                         qPrintable(out.boxes.first()));
            }
        }
        QCOMPARE(cacheRows(cache), before.rows);
        QCOMPARE(filesBelow(cache), before.files);
        QVERIFY(QFileInfo::exists(record));
        if (state != "missing piece")
            QCOMPARE(readFile(record), recordBytes);
    }

    // The cache's own change (a run killed in its swap) that can be
    // neither finished nor undone: a file it needs is gone. The cache is
    // left mixed, so every run refuses it and says how to make it anew;
    // once the cache is cleared, the next run makes it whole.
    void cachesOwnChangeThatCannotBeUndone()
    {
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), false);
        backup.addStore(store);
        backup.write();
        auto manifest = backup.manifest();
        const Outcome first = runCache(*manifest);
        QVERIFY(first.ok);
        const QString cache = first.cacheDir;
        const QString record = SwapJournal::recordPath(cache);
        QVERIFY(writeFile(record,
                          QString("{\"version\":1,\"entries\":[{\"target\":\"%1\",\"staged\":"
                                  "\".cache-staging-x/1\",\"replaces\":true,\"move\":false,"
                                  "\"size\":1}],\"removals\":[]}")
                                  .arg(kSmsDb)
                                  .toUtf8()));
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Outcome out = runCache(*manifest);
            QVERIFY2(!out.ok, qPrintable(QString("attempt %1").arg(attempt)));
            QCOMPARE(out.boxes.size(), 1);
            QVERIFY2(out.boxes.first().contains("could not be completed")
                             && out.boxes.first().contains("Clear the cache files"),
                     qPrintable(out.boxes.first()));
        }
        QVERIFY(QFileInfo::exists(record));
        QVERIFY(QDir(cache).removeRecursively());
        const Outcome fresh = runCache(*manifest);
        QVERIFY2(fresh.ok, qPrintable(fresh.boxes.join('|')));
        QCOMPARE(readStore(cache), expectedStore(phone));
    }

    void fileListChangedBeforeTheRun_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("earlier");
        for (const char *change : {"same size", "other size", "same size and time", "as it was"})
            for (const bool earlier : {false, true})
                QTest::newRow(qPrintable(
                        QString("%1, %2").arg(change, earlier ? "earlier cache" : "new cache")))
                        << QString(change) << earlier;
    }

    // A merge into the backup (another window's, or this one's) runs its
    // course after the window loaded the file list and before the cache
    // job starts. The job copies by the list on disk: every cached file is
    // the backup's as it is now, under a row of its record as it is now,
    // whether the message database kept its size, Manifest.mbdb its size
    // and time, or nothing changed at all.
    void fileListChangedBeforeTheRun()
    {
        QFETCH(QString, change);
        QFETCH(bool, earlier);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), false);
        backup.addStore(store);
        backup.write();
        if (earlier)
            QVERIFY(runCache(*backup.manifest()).ok);
        auto loaded = backup.manifest();
        QVERIFY(mergeInto(backup, change));

        const Outcome out = runCache(*loaded);
        QVERIFY2(out.ok, qPrintable(out.boxes.join('|')));
        QCOMPARE(cacheMismatches(backup.items, out.cacheDir), QStringList());
        QStringList expected = expectedStore(phone);
        if (change.startsWith("same size")) {
            expected.replaceInStrings("Hello Anna", "Hello Anne");
            expected.sort();
        }
        QCOMPARE(readStore(out.cacheDir), expected);
    }

    void fileListChangedDuringTheRun_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("earlier");
        for (const char *change : {"merged", "merged, same size and time", "merge under way"})
            for (const bool earlier : {false, true})
                QTest::newRow(qPrintable(
                        QString("%1, %2").arg(change, earlier ? "earlier cache" : "new cache")))
                        << QString(change) << earlier;
    }

    // A merge comes while the run copies: it has rewritten the backup by
    // the time the run would put its files in, or is in the middle of its
    // swap then. The files copied need not be those of the list the run
    // copies by: the run puts none of them in, says why, and the cache
    // stays as it was.
    void fileListChangedDuringTheRun()
    {
        QFETCH(QString, change);
        QFETCH(bool, earlier);
        const QString store = newDir("phone");
        makePhone(store);
        PhoneBackup backup(newDir("backup"), false);
        backup.addStore(store);
        backup.write();
        const QString cache = itunesCacheFolder().filePath(backupCacheKey(*backup.manifest()));
        CacheState before;
        QVERIFY(cacheMadeEarlier(backup, cache, earlier, &before));
        auto loaded = backup.manifest();

        // The backup as the merge leaves it, made beforehand in a folder of
        // its own; the merge puts its database and Manifest.mbdb in place
        // once the run has copied a file.
        PhoneBackup merged(newDir("merged"), false);
        merged.items = backup.items;
        merged.write();
        const QString mbdb = backup.folder() + "/Manifest.mbdb";
        const QDateTime mbdbTime = QFileInfo(mbdb).lastModified();
        QVERIFY(mergeInto(merged, change == "merged" ? "same size" : "same size and time"));
        const QString dbId = FakeBackup::fileId("HomeDomain", "Library/SMS/sms.db");
        int done = 0;
        setKillPointHook([&](const char *point) {
            if (qstrcmp(point, "cache-staged") != 0 || done != 0)
                return;
            done = -1;
            if (change == "merge under way") {
                if (writeFile(SwapJournal::recordPath(backup.folder()), "{}"))
                    done = 1;
                return;
            }
            for (const QString &name : {dbId, QString("Manifest.mbdb")})
                if (!QFile::remove(backup.folder() + "/" + name)
                    || !QFile::copy(merged.folder() + "/" + name, backup.folder() + "/" + name))
                    return;
            QFile f(mbdb);
            if (change != "merged"
                && (!f.open(QIODevice::ReadWrite)
                    || !f.setFileTime(mbdbTime, QFileDevice::FileModificationTime)))
                return;
            done = 1;
        });
        auto restore = qScopeGuard([] { setKillPointHook({}); });
        const Outcome out = runCache(*loaded);
        setKillPointHook({});
        QCOMPARE(done, 1);
        QVERIFY(!out.ok);
        QCOMPARE(out.boxes.size(), 1);
        const QString why = change == "merge under way"
                ? backupBeingChangedText(QDir(backup.folder()))
                : backupChangedDuringCopyText(QDir(backup.folder()));
        QVERIFY2(out.boxes.first().contains(why.toHtmlEscaped()), qPrintable(out.boxes.first()));
        if (earlier) {
            QCOMPARE(cacheRows(cache), before.rows);
            QCOMPARE(filesBelow(cache), before.files);
        } else {
            QVERIFY(!QFileInfo::exists(cache));
        }
    }

    void backupChangeThatCannotBeFinished_data()
    {
        QTest::addColumn<QString>("why");
        QTest::newRow("damaged record") << "damaged";
        QTest::newRow("record on read-only media") << "read-only";
    }

    // A change of the backup that was broken off (a merge killed in its
    // swap) and cannot be finished here: its record is damaged, or the
    // backup lies on read-only media where no lock and no file can be
    // made. Its files need not make one backup: the run refuses it,
    // saying why, instead of reading it or telling the user to wait for a
    // job that is not there. The earlier cache and the record stay.
    void backupChangeThatCannotBeFinished()
    {
        QFETCH(QString, why);
        QVERIFY(g_mountNamespace);
        const QString store = newDir("phone");
        const Phone phone = makePhone(store);
        PhoneBackup backup(newDir("backup"), false);
        backup.addStore(store);
        backup.write();
        const QString cache = itunesCacheFolder().filePath(backupCacheKey(*backup.manifest()));
        CacheState before;
        QVERIFY(cacheMadeEarlier(backup, cache, true, &before));
        // Read before the change was seen: read now, the file list is
        // refused already.
        auto manifest = backup.manifest();
        const QString record = SwapJournal::recordPath(backup.folder());
        const QByteArray recordBytes
                = why == "damaged" ? QByteArray("{\"version\": ") : QByteArray("{}");
        QVERIFY(writeFile(record, recordBytes));
        std::unique_ptr<ReadOnlyFolder> readOnly;
        if (why == "read-only") {
            readOnly = std::make_unique<ReadOnlyFolder>(backup.folder());
            QVERIFY2(readOnly->isReadOnly(), qPrintable(readOnly->error()));
        }

        const Outcome out = runCache(*manifest);
        QVERIFY(!out.ok);
        QCOMPARE(out.boxes.size(), 1);
        QVERIFY2(out.boxes.first().contains(ids("IDS_BACKUP_CHANGE_UNFINISHED_%1")
                                                    .arg(QDir::toNativeSeparators(backup.folder()))
                                                    .toHtmlEscaped()),
                 qPrintable(out.boxes.first()));
        QCOMPARE(cacheRows(cache), before.rows);
        QCOMPARE(filesBelow(cache), before.files);
        QCOMPARE(readFile(record), recordBytes);
    }
};

QTEST_MAIN(TestBkCache)
#include "tst_bkcache.moc"
