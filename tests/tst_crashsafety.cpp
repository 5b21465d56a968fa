// Jobs that change more than one file, killed at any point: a child process
// runs the job and stops itself (SIGKILL) at the n-th kill point it passes
// (the stages of the swap and every block of the file copies); the parent
// then checks that what the next run or opening finds is the old state or
// the new one, never a mixture, and that running the job again completes.

#include "android/androiddevice.h"
#include "android/androidloadsmsthread.h"
#include "android/androidrestoresmsthread.h"
#include "backup/backupmanifest.h"
#include "backup/itunescachesmsthread.h"
#include "backup/mbdbrecord.h"
#include "iphone/iosdevice.h"
#include "iphone/iosloadfilerelaythread.h"
#include "jobs/deletemmsthread.h"
#include "jobs/exportmessagesthread.h"
#include "jobs/ios6restoremessagesthread.h"
#include "jobs/updatelocaldbthread.h"
#include "standins/companionpeer.h"
#include "store/datafolder.h"
#include "store/ios6messagedb.h"
#include "store/messagerecycledb.h"
#include "store/msgutil.h"
#include "store/progressform.h"
#include "store/swapjournal.h"
#include "store/texts.h"
#include "tests/support/cpiofixture.h"
#include "tests/support/fakebackup.h"
#include "tests/support/iphonesim.h"
#include "tests/support/jobrun.h"
#include "tests/support/phonesmsdb.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/testenv.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonArray>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>
#include <QTranslator>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

const char *const kChildVar = "PEL_CRASH_CHILD";
const QString kHome = QStringLiteral("HomeDomain");
const QString kMedia = QStringLiteral("MediaDomain");
const QString kSmsRel = QStringLiteral("file-relay/var/mobile/Library/SMS");
// Of the six messages mergeMessages builds, those whose index is below this count get a picture: 0
// to 4 do and 5 does not. mergeState checks this many attachment files.
constexpr int kAttachments = 5;
// Only the repeated points (copy blocks and single items) are capped at this count by
// choosePoints. Named stages are all kept, even past it. killEverywhere requires at least twenty
// points in all.
constexpr int kKillsPerJob = 20;

// A missing or unreadable file reads as empty bytes. So the state checks see a missing file as
// different from any expected content that is not empty.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes the parent folders first. Returns true only when the file opened and every byte was
// written.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The raw 20-byte digest, which is the form the backup index records keep in dataHash bytes.
QByteArray sha1(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1);
}

// Bytes of a given length that differ with the seed.
QByteArray noise(int length, quint32 seed)
{
    QRandomGenerator g(seed);
    // Leaving the bytes uninitialized is enough, since the loop writes every one of them.
    QByteArray out(length, Qt::Uninitialized);
    for (char &c : out)
        c = char(g.bounded(256));
    return out;
}

// Copies a template folder tree, hidden and system entries included, into a case folder.
// QFile::copy does not overwrite an existing file, so the target is expected to be fresh.
void copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(from);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + QLatin1Char('/') + base.relativeFilePath(path);
        if (it.fileInfo().isDir())
            QDir().mkpath(target);
        else
            QFile::copy(path, target);
    }
}

// Relative paths of the files below a folder.
QStringList filesBelow(const QString &folder)
{
    // Lists files only, as sorted relative paths, so two folders compare equal when they hold the
    // same files whatever order the iterator gives. Empty folders are not counted.
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext())
        out << base.relativeFilePath(it.next());
    out.sort();
    return out;
}

QString integrity(const QString &db)
{
    return sqliteScalar(db, QStringLiteral("PRAGMA integrity_check")).toString();
}

// Takes the first column of every row as a set, so duplicates collapse and callers compare
// contents without order or multiplicity.
QSet<QString> columnSet(const QString &db, const QString &sql)
{
    QSet<QString> out;
    for (const QVariantList &r : sqliteRows(db, sql))
        out.insert(r.value(0).toString());
    return out;
}

// ---------------------------------------------------------------- merge

// The messages merged into the backup: a few texts and pictures into the
// phone's conversation and a new one. Built alike in every process.
void mergeMessages(const QString &root, MsgDataSet &set, MsgMessageList &list)
{
    // The set is cleared first. Handles 501 and 503, and their chats 1201 and 1203, keep clear of
    // the template's own rows.
    set.reset();
    auto *h1 = new _MsgHandle;
    h1->ROWID = 501;
    h1->id = QStringLiteral("+15550001");
    auto *h3 = new _MsgHandle;
    h3->ROWID = 503;
    h3->id = QStringLiteral("+15550003");
    set.data()->handles.insert(h1->ROWID, h1);
    set.data()->handles.insert(h3->ROWID, h3);
    QList<_MsgChat *> chats;
    for (_MsgHandle *h : {h1, h3}) {
        auto *c = new _MsgChat;
        c->ROWID = 700 + h->ROWID;
        c->chat_identifier = h->id;
        c->service_name = QStringLiteral("SMS");
        c->guid = QStringLiteral("SMS;-;") + h->id;
        c->handles.insert(QString::number(h->ROWID), h);
        set.data()->chats.insert(c->ROWID, c);
        chats << c;
    }
    // Six messages, 1000 to 1005, dated 2000, 2700 and on up to 5500. They interleave with the
    // template texts at 1000, 1500, 3000 and 5000. Even ones go to the existing +15550001
    // conversation and odd ones to the new +15550003 one.
    for (int i = 0; i < 6; ++i) {
        auto *m = new _MsgMessage;
        m->ROWID = m->orderKey = 1000 + i;
        m->guid = QStringLiteral("NEW-GUID-%1").arg(i);
        m->text = QStringLiteral("new %1").arg(i);
        m->date = 2000 + 700 * i;
        m->service = QStringLiteral("SMS");
        m->chat = chats.at(i % 2);
        m->handle = m->chat->handles.first();
        set.data()->messages.insert(m->ROWID, m);
        list.append(m);
        if (i >= kAttachments)
            continue;
        auto *a = new _MsgAttachment;
        a->ROWID = 900 + i;
        a->guid = QStringLiteral("ATT-GUID-%1").arg(i);
        // This is the phone-side path. attachmentRel gives the same path without "~/", which names
        // the file in the media domain.
        a->filename = QStringLiteral("~/Library/SMS/Attachments/a%1/0%1/ATT%1/p%1.jpg").arg(i);
        a->transfer_name = QStringLiteral("p%1.jpg").arg(i);
        a->mime_type = QStringLiteral("image/jpeg");
        // These source bytes are written by makeMergeTemplate from attachmentBytes(i), so the
        // merged file can be compared with attachmentBytes(i).
        a->localPath = root + QStringLiteral("/source/att%1.bin").arg(i);
        set.data()->attachments.insert(a->ROWID, a);
        m->attachments.insert(QString::number(a->ROWID), a);
    }
}

// Must stay equal to the filename set in mergeMessages minus its "~/". Otherwise mergeState would
// look for the attachments under other backup file ids.
QString attachmentRel(int i)
{
    return QStringLiteral("Library/SMS/Attachments/a%1/0%1/ATT%1/p%1.jpg").arg(i);
}

QByteArray attachmentBytes(int i)
{
    // Several copy blocks each.
    return noise(150000 + i, 40 + i);
}

// Loads the backup index (the property list, then the mbdb file) and caches the backup into store.
// The result is the job outcome's ok flag as runJobPressingOk reports it.
bool cacheBackup(const QString &backup, const QString &store)
{
    BackupManifest manifest(backup);
    manifest.loadManifestPlist();
    manifest.loadManifestMbdb();
    ProgressForm form(ids("IDS_LOADING_ITUNES_BACKUP"));
    ITunesCacheSMSThread job(&manifest, QDir(store), &form);
    return runJobPressingOk(form, &job).ok;
}

bool runMerge(const QString &root)
{
    // As the user does: the backup is loaded (and cached), then merged into.
    if (!cacheBackup(root + "/backup", root + "/store"))
        return false;
    // The set holds the objects that the list's pointers refer to, so it has to live until the job
    // is done.
    MsgDataSet set;
    MsgMessageList list;
    mergeMessages(root, set, list);
    // Opens the store cached just above, with the same MCC "310" that the merge job is given.
    IOS6MessageDb cached(QDir(root + "/store"), "310", false);
    ProgressForm form(ids("IDS_MERGING_IOS6_MESSAGES"));
    IOS6RestoreMessagesThread job("310", &list, &cached, QDir(root + "/backup"), &form);
    const JobOutcome out = runJobPressingOk(form, &job);
    // Message boxes the job raised go to stdout, which runChild captures, so a failure report
    // shows them.
    for (const QString &b : out.boxes)
        std::printf("box %s\n", qPrintable(b));
    return out.ok;
}

// Kill points count from here on only (see childMain).
std::atomic<bool> g_armed {true};

// A merge, then its revert, as when the phone does not take the backup;
// only the revert's kill points count.
bool runMergeAndRevert(const QString &root)
{
    // The merge that sets up the revert passes its kill points without counting them.
    g_armed = false;
    if (!cacheBackup(root + "/backup", root + "/store"))
        return false;
    MsgDataSet set;
    MsgMessageList list;
    mergeMessages(root, set, list);
    IOS6MessageDb cached(QDir(root + "/store"), "310", false);
    ProgressForm form(ids("IDS_MERGING_IOS6_MESSAGES"));
    IOS6RestoreMessagesThread job("310", &list, &cached, QDir(root + "/backup"), &form);
    if (!runJobPressingOk(form, &job).ok)
        return false;
    // Armed again only here, so kill index 1 is the revert's first point.
    g_armed = true;
    // Returns the paths the revert could not put back. The run counts as ok only when there are
    // none.
    const QStringList notPutBack = job.revertBackupFolder();
    for (const QString &p : notPutBack)
        std::printf("not put back %s\n", qPrintable(p));
    return notPutBack.isEmpty();
}

// Builds the merge template: a phone database with two conversations, wrapped into a fake backup
// with sms.db's companion files and one photo, plus the source pictures for the merge. The phone
// folder is then removed, leaving only the backup and the sources.
void makeMergeTemplate(const QString &root)
{
    PhoneSmsDb db(root + "/phone");
    const qint64 h1 = db.addHandle("+15550001");
    const qint64 h2 = db.addHandle("+15550002");
    const qint64 c1 = db.addChat(h1);
    const qint64 c2 = db.addChat(h2);
    db.addText(c1, "p1", h1, 1000);
    db.addText(c2, "q1", h2, 1500);
    // p2 carries the photo. p3, with handle 0 and the final flag set, is one of the phone's own
    // sent texts.
    const qint64 p2 = db.addText(c1, "p2", h1, 3000);
    db.addText(c1, "p3", 0, 5000, true);
    const qint64 att = db.addAttachment(p2, "IMG_0001.JPG", "phone photo");
    // mid(2) drops the leading "~/" of the phone path, giving the path relative to the media
    // domain.
    const QString attRel = db.attachmentPhonePath(att).mid(2);
    db.close();

    FakeBackup fake(root + "/backup");
    fake.addFolder(kHome, "");
    fake.addFolder(kHome, "Library");
    fake.addFolder(kHome, "Library/SMS");
    fake.addFile(kHome, "Library/SMS/sms.db", readAll(PhoneSmsDb::smsDbPathOf(root + "/phone")));
    // sms.db's companions go in beside it: an empty WAL file and a 64-byte SHM file.
    fake.addFile(kHome, "Library/SMS/sms.db-wal", "");
    fake.addFile(kHome, "Library/SMS/sms.db-shm", QByteArray(64, '\x01'));
    fake.addFolder(kMedia, "Library");
    fake.addFolder(kMedia, "Library/SMS");
    fake.addFolder(kMedia, "Library/SMS/Attachments");
    fake.addFile(kMedia, attRel, "phone photo");
    fake.write();
    for (int i = 0; i < kAttachments; ++i)
        writeAll(root + QStringLiteral("/source/att%1.bin").arg(i), attachmentBytes(i));
    QDir(root + "/phone").removeRecursively();
}

// The four template texts and the six merged ones. They are compared sorted, so order does not
// matter.
const QStringList kMergedTexts = {"p1", "q1", "p2", "p3", "new 0", "new 1", "new 2",
                                  "new 3", "new 4", "new 5"};

// "old", "new", or what is wrong. Staged files that a run killed before its
// swap left are not part of the backup (its index does not list them); the
// next run removes them (settled: after it).
QString mergeState(const QString &root, const QString &templ, bool settled)
{
    const QString backup = root + "/backup";
    const QString dbId = backupFileId(kHome, "Library/SMS/sms.db");
    // Only top-level backup files are checked. A journal or a ".reverted" file is wrong in any
    // state; once settled, no ".merging" or ".reverting" file may remain either.
    for (const QString &name : QDir(backup).entryList(QDir::Files | QDir::Hidden)) {
        if (name.startsWith(".swap-journal") || name.contains(".reverted")
            || (settled && (name.endsWith(".merging") || name.contains(".reverting"))))
            return "left behind: " + name;
        // Before settling, staged ".merging" files are dropped so the file-list comparison below
        // does not count them. ".reverting" files are left where they are.
        if (name.endsWith(".merging"))
            QFile::remove(backup + "/" + name);
    }
    const QByteArray db = readAll(backup + "/" + dbId);
    const QByteArray manifest = readAll(backup + "/Manifest.mbdb");
    bool anyNew = false;
    for (int i = 0; i < kAttachments; ++i)
        anyNew |= QFileInfo::exists(backup + "/" + backupFileId(kMedia, attachmentRel(i)));
    // A byte-equal database means "old". That also requires the template's index, no merged
    // attachments and exactly the template's file list.
    if (db == readAll(templ + "/backup/" + dbId)) {
        if (manifest != readAll(templ + "/backup/Manifest.mbdb"))
            return "old database with another index";
        if (anyNew)
            return "old database with new attachment files";
        if (filesBelow(backup) != filesBelow(templ + "/backup"))
            return "old database with other files: " + filesBelow(backup).join(' ');
        return "old";
    }
    // Otherwise the database must be the fully merged one: sound, holding exactly the ten texts,
    // and described by the index in both size and SHA-1.
    if (integrity(backup + "/" + dbId) != "ok")
        return "damaged database";
    QStringList texts;
    for (const QVariantList &r : sqliteRows(backup + "/" + dbId, "select text from message"))
        texts << r.value(0).toString();
    texts.sort();
    QStringList expected = kMergedTexts;
    expected.sort();
    if (texts != expected)
        return "database holds " + texts.join(',');
    const MbdbRecordSet set = readMbdb(backup + "/Manifest.mbdb");
    const MbdbRecord rec = set.value(dbId);
    // Catches a database swapped in without its index record, or the reverse, as a size or hash
    // mismatch.
    if (rec.size != db.size() || rec.dataHash.bytes != sha1(db))
        return "new database with an index that does not describe it";
    for (int i = 0; i < kAttachments; ++i) {
        const QString id = backupFileId(kMedia, attachmentRel(i));
        const QByteArray bytes = readAll(backup + "/" + id);
        // Each picture must be whole and listed with its own hash. A missing file reads as empty
        // and fails here.
        if (bytes != attachmentBytes(i) || set.value(id).dataHash.bytes != sha1(bytes))
            return QStringLiteral("attachment %1 missing or not described").arg(i);
    }
    return "new";
}

// ---------------------------------------------------------------- cache

constexpr int kCachedAttachments = 10;

// Writes a backup in version 1 or 2. Every file's size, seed and modification time depend on the
// version, so the two versions differ in every cached file.
void writeCacheBackup(const QString &backup, int version)
{
    FakeBackup fake(backup);
    fake.addFolder(kHome, "Library");
    fake.addFolder(kHome, "Library/SMS");
    // Each file gets the version's time stamp and its true SHA-1 in the index.
    auto file = [&](const QString &domain, const QString &path, const QByteArray &bytes) {
        FakeBackup::Entry &e = fake.addFile(domain, path, bytes);
        e.lastModified = 1367000000 + version;
        e.dataHash = sha1(bytes);
    };
    // The sizes and seeds here must match cacheFiles exactly, or cacheState could never find a
    // version whole.
    file(kHome, "Library/SMS/sms.db", noise(90000 + version, version));
    file(kHome, "Library/SMS/sms.db-wal", noise(3000 + version, 100 + version));
    fake.addFolder(kMedia, "Library");
    fake.addFolder(kMedia, "Library/SMS");
    fake.addFolder(kMedia, "Library/SMS/Attachments");
    for (int i = 0; i < kCachedAttachments; ++i)
        file(kMedia, QStringLiteral("Library/SMS/Attachments/%1.jpg").arg(i),
             noise(1000 + i + version, 1000 * version + i));
    fake.write();
}

// The cached files of the backup and their contents in one version.
QMap<QString, QByteArray> cacheFiles(int version)
{
    // Repeats the noise calls of writeCacheBackup, placed under kSmsRel, where cacheState expects
    // both domains' files in the store.
    QMap<QString, QByteArray> out;
    out.insert(kSmsRel + "/sms.db", noise(90000 + version, version));
    out.insert(kSmsRel + "/sms.db-wal", noise(3000 + version, 100 + version));
    for (int i = 0; i < kCachedAttachments; ++i)
        out.insert(kSmsRel + QStringLiteral("/Attachments/%1.jpg").arg(i),
                   noise(1000 + i + version, 1000 * version + i));
    return out;
}

QString cacheState(const QString &root, bool settled)
{
    const QString store = root + "/store";
    // A journal anywhere is wrong. Staging leftovers are tolerated only before the next run has
    // settled.
    for (const QString &f : filesBelow(store))
        if (f.contains(".swap-journal") || (settled && f.contains(".cache-staging-")))
            return "left behind: " + f;
    // "old" needs every version 1 file to match, and "new" every version 2 file. Any other
    // combination is a mixture: for example, a new sms.db beside old attachments fails both.
    for (int version : {1, 2}) {
        const QMap<QString, QByteArray> want = cacheFiles(version);
        bool all = true;
        // The loop stops at the first file that differs.
        for (auto it = want.cbegin(); it != want.cend() && all; ++it)
            all = readAll(store + "/" + it.key()) == it.value();
        if (all)
            return version == 1 ? "old" : "new";
    }
    return "a mixture of versions";
}

// ---------------------------------------------------------------- deletion

// The messages with attachments go.
MsgMessageList doomedOf(MsgDataSet &set, const QString &store)
{
    // The MCC is empty because this read needs no country. The database is closed before runDelete
    // starts the job on the same folder.
    IOS6MessageDb db(QDir(store), QString(), false);
    set.reset();
    db.messages(set, 0);
    db.close();
    MsgMessageList out;
    // Doomed are the messages that have attachments. The list points into set, which therefore has
    // to outlive it.
    for (_MsgMessage *m : set.data()->messages)
        if (!m->attachments.isEmpty())
            out << m;
    sortMessages(out);
    return out;
}

// Salvaged messages beside the live ones: recycle.db rows of the store's
// layout, some of them to go with the live messages that have attachments.
constexpr int kSalvaged = 8;

// Creates recycle.db with the store's recycle schema and eight salvaged messages over three
// numbers. deleteWithSalvagedState assumes these first rows take rowids 1 to 8, one above the
// number in each guid.
void addSalvagedMessages(const QString &store)
{
    RawSqlite db(store + "/recycle.db", true);
    db.exec(MessageRecycleDb::schemaScript());
    for (int i = 0; i < kSalvaged; ++i)
        db.run("insert into message (guid, text, date, service, is_from_me, chat_identifier, "
               "handle) values (?, ?, ?, 'SMS', ?, ?, ?)",
               {QStringLiteral("SALVAGED-%1").arg(i), QStringLiteral("salvaged %1").arg(i),
                100000 + 60 * i, i % 2, QStringLiteral("+1555444000%1").arg(i % 3),
                QStringLiteral("+1555444000%1").arg(i % 3)});
}

// The live messages with attachments and the salvaged ones of even rowid.
MsgMessageList doomedWithSalvagedOf(MsgDataSet &set, const QString &store)
{
    // Chats and recycled chats are loaded before the messages, so the salvaged messages come in as
    // well. Both the database and its recycle store are closed before the deletion runs.
    IOS6MessageDb db(QDir(store), QString(), false);
    set.reset();
    db.chats(set);
    db.loadRecycledChats(set);
    db.messages(set, 0);
    db.close();
    db.recycleStore().close();
    MsgMessageList out;
    for (_MsgMessage *m : set.data()->messages) {
        // recycleRowidOf is above zero only for salvaged messages. Of those, even rowids are
        // doomed (guid numbers 1, 3, 5 and 7); of the live ones, those with attachments.
        const qint64 salvaged = MessageRecycleDb::recycleRowidOf(*m);
        if (salvaged > 0 ? salvaged % 2 == 0 : !m->attachments.isEmpty())
            out << m;
    }
    sortMessages(out);
    return out;
}

// Picks the doomed messages from the store itself, so a rerun after a kill picks only those still
// there. The set keeps them alive through the job.
bool runDelete(const QString &root, bool withSalvaged = false)
{
    MsgDataSet set;
    MsgMessageList doomed = withSalvaged ? doomedWithSalvagedOf(set, root + "/store")
                                         : doomedOf(set, root + "/store");
    QDir folder(root + "/store");
    ProgressForm form(ids("IDS_DELETING_MMS"));
    DeleteMMSThread job(&folder, &doomed, &form);
    return runJobPressingOk(form, &job).ok;
}

QString deleteState(const QString &root, const QString &templ, bool)
{
    const QString store = root + "/store";
    const QString db = PhoneSmsDb::smsDbPathOf(store);
    // After recovery, no deletion journal may remain.
    if (QFileInfo::exists(store + "/.delete-journal"))
        return "record left behind";
    if (integrity(db) != "ok")
        return "damaged database";
    const QString guids = "select guid from message";
    const QSet<QString> now = columnSet(db, guids);
    // The expected sets come from the untouched template: "old" is all its guids, and "new" is
    // those minus the ones doomedOf selects there.
    const QSet<QString> old = columnSet(PhoneSmsDb::smsDbPathOf(templ + "/store"), guids);
    MsgDataSet set;
    QSet<QString> doomedGuids;
    QStringList doomedFiles;
    for (const _MsgMessage *m : doomedOf(set, templ + "/store")) {
        doomedGuids.insert(m->guid);
        for (const _MsgAttachment *a : m->attachments)
            doomedFiles << QDir(templ + "/store").relativeFilePath(a->localPath);
    }
    const QStringList files = filesBelow(store + "/" + kSmsRel + "/Attachments");
    const QStringList oldFiles = filesBelow(templ + "/store/" + kSmsRel + "/Attachments");
    // Unchanged rows mean "old", and then every attachment file must still be there. Files gone
    // while their rows remain would be a mixture.
    if (now == old)
        return files == oldFiles ? "old" : "old rows, files gone: " + files.join(' ');
    // Any row set other than exactly the old one or exactly the new one is a partial deletion.
    if (now != old - doomedGuids)
        return QStringLiteral("rows neither old nor new (%1 of %2)").arg(now.size()).arg(old.size());
    // New rows need every doomed file gone. Files of the kept messages are not checked.
    for (const QString &f : doomedFiles)
        if (QFileInfo::exists(store + "/" + f))
            return "new rows, file left: " + f;
    return "new";
}

// The live side as deleteState finds it, and recycle.db's: both old or both
// new, never the one without the other.
QString deleteWithSalvagedState(const QString &root, const QString &templ, bool settled)
{
    const QString store = root + "/store";
    // The marker of a recycle.db deletion still to be done must be gone after recovery.
    if (QFileInfo::exists(store + "/.delete-recycle"))
        return "salvaged record left behind";
    const QString live = deleteState(root, templ, settled);
    const QString guids = "select guid from message";
    const QSet<QString> now = columnSet(store + "/recycle.db", guids);
    const QSet<QString> old = columnSet(templ + "/store/recycle.db", guids);
    // Guards the parity rule below, which relies on the eight rows addSalvagedMessages writes.
    if (old.size() != kSalvaged)
        return "no salvaged messages in the template";
    QSet<QString> doomed;
    for (const QString &g : old)
        if (g.mid(g.indexOf('-') + 1).toInt() % 2 == 1) // rowid = number + 1
            doomed.insert(g);
    const QString salvaged = now == old ? "old" : now == old - doomed ? "new" : "neither";
    // Both stores must agree. Live messages new while recycle.db is old, or the reverse, is the
    // mixture the two separate commits could leave.
    if (live != salvaged)
        return QStringLiteral("live messages %1, salvaged ones %2").arg(live, salvaged);
    return live;
}

// ---------------------------------------------------------------- export

// A text export over an earlier export of the user's.
const QByteArray kEarlierExport = "an earlier export, kept whole\r\n";

// Loads every message of the store and exports them as text to out/messages.txt, over whatever is
// there.
bool runExport(const QString &root)
{
    MsgDataSet set;
    IOS6MessageDb db(QDir(root + "/store"), QString(), false);
    db.messages(set, 0);
    db.close();
    MsgMessageList all = set.data()->messages.values();
    ProgressForm form(ids("IDS_EXPORTING_MESSAGES_TO_FILE"));
    ExportMessagesThread job(all, root + "/out/messages.txt", ExportTxt, &form);
    return runJobPressingOk(form, &job).ok;
}

// The file must be byte-equal either to the earlier export or to whole, the output of an
// uninterrupted run. Anything else, a truncated file included, is reported with its size.
QString exportState(const QString &root, const QByteArray &whole)
{
    const QByteArray now = readAll(root + "/out/messages.txt");
    if (now == kEarlierExport)
        return "old";
    if (now == whole)
        return "new";
    return QStringLiteral("a file of %1 bytes, neither the earlier nor the whole export")
            .arg(now.size());
}

// ---------------------------------------------------------------- file_relay

const QString kRelaySmsDb = QStringLiteral("file-relay/var/mobile/Library/SMS/sms.db");
// Contents of sms.db before the pull, in the cases that have an earlier copy.
const QByteArray kRelayOld = "the previous pull's database";

// A deterministic 200000-byte database, so the archive and the checks agree across processes.
QByteArray relayNewDb()
{
    return noise(200000, 77);
}

// The archive a phone's UserDatabases pull sends, at root/phone.cpio.
bool writeRelayArchive(const QString &root)
{
    // Builds an archive of ./var/mobile/Library/SMS with the new sms.db and an other.db. The
    // presence of other.db tells a whole new copy from the earlier one, which has none.
    CpioFixture cpio;
    cpio.addFolder(".");
    for (const char *f : {"./var", "./var/mobile", "./var/mobile/Library",
                          "./var/mobile/Library/SMS"})
        cpio.addFolder(f);
    cpio.addFile("./var/mobile/Library/SMS/sms.db", relayNewDb());
    cpio.addFile("./var/mobile/Library/SMS/other.db", "other");
    return cpio.writeTo(root + "/phone.cpio");
}

// The simulated phone of a case: its id is the case folder's name.
IOSDevice relayPhone(const QString &root)
{
    // Parent and child both derive the device from root, so both reach the same cache folder
    // through cacheDir.
    IOSDevice d;
    d.UniqueDeviceID = QFileInfo(root).fileName();
    return d;
}

bool runRelay(const QString &root)
{
    QString error;
    if (!iphonesim::load(&error))
        return false;
    IOSDevice d = relayPhone(root);
    // Sets the device values the simulated phone reports and the archive it serves for the file
    // relay, in the scenario form iphonesim::setScenario takes.
    const QJsonObject main {{"UniqueDeviceID", d.UniqueDeviceID},
                            {"DeviceName", "relay"},
                            {"ProductVersion", "6.1.3"},
                            {"ProductType", "iPhone5,1"}};
    const QJsonObject phone {{"udid", d.UniqueDeviceID},
                             {"values", QJsonObject {{"", main}}},
                             {"fileRelay", QJsonObject {{"archive", root + "/phone.cpio"}}}};
    if (!iphonesim::setScenario(QJsonObject {{"devices", QJsonArray {phone}}}))
        return false;
    d.deviceHandle = iphonesim::device(d.UniqueDeviceID);
    bool ok = false;
    {
        ProgressForm form(ids("IDS_LOADING_IOS_DATABASES"));
        IOSLoadFileRelayThread job(&d, &form);
        ok = runJobPressingOk(form, &job).ok;
    }
    iphonesim::setScenario(QJsonObject {{"devices", QJsonArray()}});
    iphonesim::shutdown();
    return ok;
}

// The phone's cache holds the previous copy or the new one, whole; with
// settled, nothing of the swap is left beside it.
QString relayState(const QString &root, bool hadCopy, bool settled)
{
    const QString cache = relayPhone(root).cacheDir().absolutePath();
    const QStringList files = filesBelow(cache);
    // Once settled, the cache holds exactly the two pulled files, in filesBelow's sorted order,
    // and nothing of the swap.
    if (settled && files != QStringList {"file-relay/var/mobile/Library/SMS/other.db", kRelaySmsDb})
        return "files left: " + files.join(' ');
    // A pull stopped between the two renames of a swap left the previous
    // copy under its temporary name; the next pull puts it back first.
    const QString relay = QFileInfo::exists(cache + "/file-relay") ? "/file-relay"
                                                                    : "/file-relay.old";
    const QByteArray db = readAll(cache + relay + "/var/mobile/Library/SMS/sms.db");
    const bool other = QFileInfo::exists(cache + relay + "/var/mobile/Library/SMS/other.db");
    // "new" needs the new database and other.db together.
    if (db == relayNewDb() && other)
        return "new";
    // With an earlier copy, "old" means that copy's database without other.db. On a first pull it
    // means no relay folder at all.
    if (hadCopy ? db == kRelayOld && !other : !QFileInfo::exists(cache + relay))
        return "old";
    return QStringLiteral("a mixture (%1 bytes of database, other.db %2)")
            .arg(db.size())
            .arg(other ? "there" : "missing");
}

// ---------------------------------------------------------------- conversion

constexpr int kOldMessages = 24;

// Builds an old-style mms.db (handles, messages, attachments and their link table) with one handle
// and kOldMessages messages, a minute apart and alternately sent, for the conversion job to take
// over.
void makeOldDatabase(const QString &folder)
{
    QDir().mkpath(folder);
    RawSqlite db(folder + "/mms.db", true);
    db.exec("CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, address TEXT, "
            "person TEXT);"
            "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, handle_id INTEGER, "
            "body TEXT, subject TEXT, date INTEGER, is_send INTEGER);"
            "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT, "
            "mime_type TEXT);"
            "CREATE TABLE message_attachment (message_id INTEGER, attachment_id INTEGER);");
    const qint64 h = db.run("INSERT INTO handle (address, person) VALUES ('+15551230001', 'A')");
    for (int i = 0; i < kOldMessages; ++i)
        db.run("INSERT INTO message (handle_id, body, subject, date, is_send) VALUES "
               "(?, ?, '', ?, ?)",
               {h, QStringLiteral("old message %1").arg(i), 1300000000 + 60 * i, i % 2});
}

bool runConvert()
{
    ProgressForm form(QStringLiteral("Updating"));
    UpdateLocalDbThread job(&form);
    return runJobPressingOk(form, &job).ok;
}

QString convertState(const QString &oldFolder, const QByteArray &oldBytes, bool)
{
    const QDir dir(oldFolder);
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden))
        if (name.startsWith(".swap-journal"))
            return "record left behind";
    // Once converted, the old file is kept under a name starting with mms.db-bak. Exactly one of
    // the two names may exist.
    const QStringList kept = dir.entryList({"mms.db-bak*"}, QDir::Files);
    const bool original = QFileInfo::exists(dir.absoluteFilePath("mms.db"));
    if (original == !kept.isEmpty())
        return "old database under both names or under none";
    // Whichever name it has, the old database's bytes must be untouched.
    if (readAll(dir.absoluteFilePath(original ? "mms.db" : kept.first())) != oldBytes)
        return "old database changed";
    const QString db = PhoneSmsDb::smsDbPathOf(oldFolder);
    // A kill just after the new database file was made leaves it empty:
    // the next open gives it its tables, as it does to a missing one.
    const bool made = QFileInfo(db).size() > 0;
    const qint64 rows = made ? sqliteScalar(db, "select count(*) from message").toLongLong() : 0;
    if (made && integrity(db) != "ok")
        return "damaged database";
    // A partly filled new database is wrong: the rows must be either all there or none.
    if (rows != 0 && rows != kOldMessages)
        return QStringLiteral("%1 rows").arg(rows);
    if (!original && rows == 0)
        return "old database renamed before its rows were in";
    // Example: mms.db still there with 24 new rows is "converted, not renamed", which
    // killEverywhere accepts between steps. With 0 rows it is "old". Renamed away with 24 rows it
    // is "new".
    return original ? (rows ? "converted, not renamed" : "old") : "new";
}

// ------------------------------------------------------ Android transfer

// The phone the transfer writes to: the simulated app of the parent
// process, reached over Wi-Fi at the control port the parent names.
const char *const kPeerPortVar = "PEL_CRASH_PEER_PORT";
constexpr int kTransferMessages = 250; // batches of 100, 100 and 50

// Reached over Wi-Fi on the loopback address, at the port the parent puts in kPeerPortVar before
// starting a child. An unset variable reads as port 0.
AndroidDevice transferPhone()
{
    AndroidDevice d;
    d.viaWifi = true;
    d.host = QStringLiteral("127.0.0.1");
    d.port = quint16(qEnvironmentVariableIntValue(kPeerPortVar));
    d.imei = QStringLiteral("356938035643809");
    d.mmc = QStringLiteral("310");
    d.version = 10;
    return d;
}

// The messages to transfer, the same in every run: texts each of their
// own, some to a number written without its country code (the phone lists
// it in its full form), some with a picture.
struct TransferList
{
    // The shared pointers own every object. list and the chats', messages' and attachments' maps
    // hold raw pointers into them, so the struct must outlive any use of list.
    QList<std::shared_ptr<_MsgHandle>> handles;
    QList<std::shared_ptr<_MsgChat>> chats;
    QList<std::shared_ptr<_MsgMessage>> messages;
    QList<std::shared_ptr<_MsgAttachment>> attachments;
    MsgMessageList list;

    explicit TransferList(const QString &pictureFolder)
    {
        // The second number has no country code; the other two carry +1.
        const QStringList numbers {"+12025550101", "2025550102", "+12025550103"};
        for (const QString &n : numbers) {
            auto h = std::make_shared<_MsgHandle>();
            // ROWIDs 1 to 3 come from the list sizes before each append.
            h->ROWID = handles.size() + 1;
            h->id = n;
            auto c = std::make_shared<_MsgChat>();
            c->ROWID = chats.size() + 1;
            c->guid = "SMS;-;" + n;
            c->chat_identifier = n;
            c->handles.insert(QString::number(h->ROWID), h.get());
            handles << h;
            chats << c;
        }
        for (int i = 0; i < kTransferMessages; ++i) {
            auto m = std::make_shared<_MsgMessage>();
            m->ROWID = i + 1;
            m->orderKey = m->ROWID;
            m->guid = QStringLiteral("SRC-%1").arg(i);
            m->date = 600000000 + i * 60;
            // Messages are alternately received and sent. Chat and handle follow i % 3, so each
            // conversation gets every third message.
            m->is_from_me = i % 2;
            m->text = QStringLiteral("message %1").arg(i);
            m->service = "SMS";
            m->chat = chats.at(i % 3).get();
            m->handle = handles.at(i % 3).get();
            m->chat->messages.insert(QString::number(m->ROWID), m.get());
            // i % 90 == 5 picks messages 5, 95 and 185, one in each batch of 100, 100 and 50.
            // androidTransfer expects exactly three pictures.
            if (i % 90 == 5) {
                const QString path = pictureFolder + QStringLiteral("/p%1.png").arg(i);
                // The picture file is written anew in each run, with bytes that depend only on i.
                writeAll(path, noise(3000 + i, quint32(i)));
                auto a = std::make_shared<_MsgAttachment>();
                a->ROWID = attachments.size() + 1;
                a->guid = QStringLiteral("ATT-%1").arg(i);
                a->mime_type = "application/octet-stream";
                a->filename = QStringLiteral("~/Library/SMS/Attachments/00/%1/p%1.bin").arg(i);
                a->transfer_name = QStringLiteral("p%1.bin").arg(i);
                a->localPath = path;
                a->total_bytes = 3000 + i;
                m->attachments.insert(QString::number(a->ROWID), a.get());
                // U+FFFC is appended for the picture. androidTransfer's queries remove char(65532)
                // when comparing texts.
                m->text += QChar(0xFFFC);
                attachments << a;
            }
            messages << m;
            list << m.get();
        }
    }
};

bool runTransfer(const QString &root)
{
    // Built afresh in every run, in the case's own pictures folder.
    const TransferList source(root + "/pictures");
    AndroidDevice device = transferPhone();
    ProgressForm form(ids("IDS_RESTORING_SMS_TO_ANDROID"));
    AndroidRestoreSMSThread job(&device, source.list, &form);
    const JobOutcome out = runJobPressingOk(form, &job);
    for (const QString &b : out.boxes)
        std::printf("box %s\n", qPrintable(b));
    return out.ok;
}

// Loads the phone's messages into the cache under the home folder runChild sets, as a step between
// a killed transfer and the next one.
bool runAndroidLoad()
{
    AndroidDevice device = transferPhone();
    ProgressForm form(ids("IDS_ANDROID_LOADING_SMS"));
    AndroidLoadSMSThread job(&device, &form);
    return runJobPressingOk(form, &job).ok;
}

// ---------------------------------------------------------------- child

int g_killAt = 0;
// Counts the armed kill points this child has passed. The n-th is compared with g_killAt.
std::atomic<int> g_passed {0};

// The child side: it sets up the translation and the kill hook, runs the one job kChildVar names
// in the case root, and reports the outcome on stdout.
int childMain(int argc, char **argv)
{
    QApplication app(argc, argv);
    QTranslator translator;
    if (translator.load(QStringLiteral(":/en.qm")))
        QCoreApplication::installTranslator(&translator);
    // Job name, case root and kill index, in that order, from kChildVar.
    const QStringList args = qEnvironmentVariable(kChildVar).split(QLatin1Char('|'));
    const QString job = args.value(0), root = args.value(1);
    g_killAt = args.value(2).toInt();
    // The hook runs at every kill point. With -1 it lists point names. With k it kills the process
    // at the k-th armed point. With 0 it never matches, since counting starts at 1, so the job
    // runs whole.
    setKillPointHook([](const char *point) {
        if (!g_armed)
            return;
        const int n = ++g_passed;
        if (g_killAt < 0) {
            // Each name is flushed at once so the parent receives it even if the process later
            // dies abruptly.
            std::printf("point %s\n", point);
            std::fflush(stdout);
        } else if (n == g_killAt) {
            // SIGKILL cannot be caught or handled. The process ends on the spot, with no
            // destructors or flushes, leaving the files as a crash would.
            std::raise(SIGKILL);
        }
    });
    bool ok = false;
    if (job == "merge")
        ok = runMerge(root);
    else if (job == "relay")
        ok = runRelay(root);
    else if (job == "export")
        ok = runExport(root);
    else if (job == "revert")
        ok = runMergeAndRevert(root);
    else if (job == "cache")
        ok = cacheBackup(root + "/backup", root + "/store");
    else if (job == "delete")
        ok = runDelete(root);
    else if (job == "delete-salvaged")
        ok = runDelete(root, true);
    else if (job == "convert-setup") {
        // With HOME redirected by runChild, the local databases folder lies inside root. The
        // parent reads the printed relative path to find the old database.
        makeOldDatabase(localDatabasesFolder().absoluteFilePath("Old"));
        std::printf("folder %s\n",
                    qPrintable(QDir(root).relativeFilePath(
                            localDatabasesFolder().absoluteFilePath("Old"))));
        ok = true;
    } else if (job == "convert")
        ok = runConvert();
    else if (job == "transfer")
        ok = runTransfer(root);
    else if (job == "android-load")
        ok = runAndroidLoad();
    // Printed and flushed as the last line. runChild sets ok from it alone, since the exit code
    // here is always 0.
    std::printf("job %s\n", ok ? "ok" : "failed");
    std::fflush(stdout);
    return 0;
}

// What runChild learns from one child run.
struct ChildRun
{
    // True when the child died from a signal (QProcess's crash exit), as it does when SIGKILL
    // fires at the chosen point.
    bool killed = false;
    bool ok = false;
    // Names of the kill points a listing run printed, in order. Entry k-1 is kill point k.
    QStringList points;
    // All of the child's stdout, included in failure messages.
    QString output;
};

// Starts this test binary itself with kChildVar set and waits up to two minutes. If the child
// fails to start or times out, the default result comes back (not killed, not ok), so the caller's
// checks fail.
ChildRun runChild(const QString &job, const QString &root, int killAt)
{
    ChildRun out;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildVar),
               job + QLatin1Char('|') + root + QLatin1Char('|') + QString::number(killAt));
    // These jobs find their folders through the home folder, so each case gets its own inside
    // root.
    if (job.startsWith("convert") || job == "transfer" || job == "android-load") {
        env.insert("HOME", root + "/home");
        env.insert("XDG_DATA_HOME", root + "/home/.local/share");
    }
    child.setProcessEnvironment(env);
    // The child's stderr goes straight to the parent's. Only stdout is captured and parsed.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {});
    if (!child.waitForStarted() || !child.waitForFinished(120000))
        return out;
    out.killed = child.exitStatus() == QProcess::CrashExit;
    out.output = QString::fromUtf8(child.readAllStandardOutput());
    for (const QString &line : out.output.split('\n')) {
        // "point " is six characters; the rest of the line is the point's name.
        if (line.startsWith("point "))
            out.points << line.mid(6);
        if (line == "job ok")
            out.ok = true;
    }
    return out;
}

// The kill points to try among n: every named stage, and a random choice
// of copy blocks and the rest up to kKillsPerJob.
QList<int> choosePoints(const QStringList &points, quint32 seed)
{
    QList<int> chosen, rest;
    // Repeated per-block or per-item points go to rest, and every other point is always tried.
    // Indices are 1-based kill numbers: for example, 12 named stages and 40 copy blocks give the
    // 12 plus 8 drawn from the 40.
    for (int i = 0; i < points.size(); ++i)
        (points.at(i) == "copy" || points.at(i) == "cache-staged"
                         || points.at(i) == "deleted-message" || points.at(i) == "convert-message"
                         || points.at(i) == "exported-message"
                 ? rest
                 : chosen)
                .append(i + 1);
    // Seeded with m_seed, so setting PEL_CRASH_SEED repeats a failing choice.
    QRandomGenerator g(seed);
    while (chosen.size() < kKillsPerJob && !rest.isEmpty())
        chosen.append(rest.takeAt(g.bounded(int(rest.size()))));
    // Sorted so the cases run in the order the job passes the points.
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

} // namespace

// The parent side. Each case builds a template, lists the job's kill points in an uninterrupted
// child run, and for each chosen point copies the template, kills a child there, recovers and
// checks the state. It then runs the job again and checks the settled result.
class TestCrashSafety : public QObject
{
    Q_OBJECT

    TestEnv m_env;
    // Loaded from the resources in initTestCase; children load their own copy.
    QTranslator m_translator;
    // Seed for choosePoints: 23 unless PEL_CRASH_SEED gives another.
    quint32 m_seed = 23;

    // Runs job killed at each chosen point of a template's copy; state(root)
    // names the state found after what the next run does first (recover).
    void killEverywhere(const QString &job, const QString &templ,
                        const std::function<void(const QString &root)> &recover,
                        const std::function<QString(const QString &root, bool settled)> &state,
                        const QString &caseRoot,
                        const std::function<bool(const QString &root)> &runHere = {})
    {
        // A run that is not killed lists the points it passes.
        const QString listing = caseRoot + "/listing";
        copyTree(templ, listing);
        // The listing run (-1) is killed nowhere. It must also finish in the settled state "new".
        const ChildRun full = runChild(job, listing, -1);
        QVERIFY2(full.ok, qPrintable(full.output));
        QCOMPARE(state(listing, true), QString("new"));
        const QList<int> points = choosePoints(full.points, m_seed);
        QVERIFY2(points.size() >= 20, qPrintable(full.points.join(' ')));

        QSet<QString> seen;
        for (int k : points) {
            // One folder per kill point. It is removed at the end of a passing iteration and kept
            // when a check fails, since a failed check returns first.
            const QString root = caseRoot + QStringLiteral("/kill%1").arg(k);
            copyTree(templ, root);
            const QString where = QStringLiteral("%1 killed at point %2 (%3)")
                                          .arg(job)
                                          .arg(k)
                                          .arg(full.points.at(k - 1));
            const ChildRun killed = runChild(job, root, k);
            QVERIFY2(killed.killed, qPrintable(where + ": not killed\n" + killed.output));
            // Does what the next run or opening does first, before the state is read.
            recover(root);
            const QString after = state(root, false);
            // "converted, not renamed" is the conversion's state between writing its rows and its
            // rename. The rerun must still settle it to "new".
            QVERIFY2(after == "old" || after == "new" || after == "converted, not renamed",
                     qPrintable(where + ": " + after));
            seen.insert(after);
            // Run again, here when the job allows it (a child costs more).
            if (runHere) {
                QVERIFY2(runHere(root), qPrintable(where + ": run again failed"));
            } else {
                const ChildRun again = runChild(job, root, 0);
                QVERIFY2(again.ok, qPrintable(where + ", run again:\n" + again.output));
            }
            // Once settled, the rerun must have left the new state and nothing of the killed run.
            QCOMPARE(state(root, true), QString("new"));
            QDir(root).removeRecursively();
        }
        // The points reach both sides of the swap.
        QVERIFY2(seen.contains("new") && seen.size() > 1, qPrintable(QStringList(seen.begin(), seen.end()).join(',')));
    }

private slots:
    void initTestCase()
    {
        // A translation that fails to load fails the whole test case.
        QVERIFY(m_translator.load(QStringLiteral(":/en.qm")));
        QCoreApplication::installTranslator(&m_translator);
        // Set empty before any child starts, so every child inherits it through systemEnvironment.
        qputenv("PELICORDE_SERVICE_HOST", "");
        if (qEnvironmentVariableIsSet("PEL_CRASH_SEED"))
            m_seed = qEnvironmentVariableIntValue("PEL_CRASH_SEED");
        // Logged so a failing run can be repeated with the same points.
        qInfo("kill points chosen with seed %u (PEL_CRASH_SEED)", m_seed);
    }

    void mergeIntoBackup()
    {
        const QString base = m_env.makeDir("merge");
        const QString templ = base + "/template";
        makeMergeTemplate(templ);
        // The template holds a store cached from its backup; runMerge caches again and merges from
        // it.
        QVERIFY(cacheBackup(templ + "/backup", templ + "/store"));
        // The merge is run again in this process through runMerge rather than in a child.
        killEverywhere(
                "merge", templ,
                [](const QString &root) {
                    // Opening the backup finishes or undoes the swap.
                    BackupManifest manifest(root + "/backup");
                    manifest.loadManifestPlist();
                    manifest.loadManifestMbdb();
                },
                [templ](const QString &root, bool settled) {
                    return mergeState(root, templ, settled);
                },
                base, runMerge);
    }

    // The revert of a merge is one recorded swap as well: killed anywhere,
    // the next opening of the backup finds it merged or as it was, and a
    // merge then works as ever.
    void revertOfAMerge()
    {
        const QString base = m_env.makeDir("revert");
        const QString templ = base + "/template";
        makeMergeTemplate(templ);
        QVERIFY(cacheBackup(templ + "/backup", templ + "/store"));
        const QString listing = base + "/listing";
        copyTree(templ, listing);
        const ChildRun full = runChild("revert", listing, -1);
        QVERIFY2(full.ok, qPrintable(full.output));
        // A revert puts the backup back as it was, so the listing run ends "old", not "new".
        QCOMPARE(mergeState(listing, templ, true), QString("old"));
        QVERIFY2(full.points.contains("swap-rename") && full.points.contains("swap-remove"),
                 qPrintable(full.points.join(' ')));

        // Every point but the removals, of which the first, one between and
        // the last (they are alike: each a file that goes).
        QList<int> points, removals;
        // Each removal point is one file going, so only three are tried: the first, the middle and
        // the last. Example: removals at 30 to 39 give 30, 35 and 39.
        for (int k = 1; k <= full.points.size(); ++k)
            (full.points.at(k - 1) == "swap-remove" ? removals : points).append(k);
        if (!removals.isEmpty())
            points << removals.first() << removals.at(removals.size() / 2) << removals.last();
        QSet<QString> seen;
        for (int k : std::as_const(points)) {
            const QString root = base + QStringLiteral("/kill%1").arg(k);
            copyTree(templ, root);
            const QString where
                    = QStringLiteral("revert killed at point %1 (%2)").arg(k).arg(full.points.at(k - 1));
            const ChildRun killed = runChild("revert", root, k);
            QVERIFY2(killed.killed, qPrintable(where + ": not killed\n" + killed.output));
            // Opening the backup stands for the recovery, as in mergeIntoBackup.
            BackupManifest manifest(root + "/backup");
            manifest.loadManifestPlist();
            manifest.loadManifestMbdb();
            const QString after = mergeState(root, templ, false);
            QVERIFY2(after == "old" || after == "new", qPrintable(where + ": " + after));
            seen.insert(after);
            // The merge must work again from whatever the kill left behind, and end merged.
            QVERIFY2(runMerge(root), qPrintable(where + ": merge again failed"));
            QCOMPARE(mergeState(root, templ, true), QString("new"));
            QDir(root).removeRecursively();
        }
        // The chosen points must reach both outcomes.
        QCOMPARE(seen, (QSet<QString> {"old", "new"}));
    }

    void backupCache()
    {
        const QString base = m_env.makeDir("cache");
        const QString templ = base + "/template";
        // Version 1 is cached into the template's store and checked "old". The backup is then
        // replaced by version 2, which each case caches over it.
        writeCacheBackup(templ + "/backup", 1);
        QVERIFY(cacheBackup(templ + "/backup", templ + "/store"));
        QCOMPARE(cacheState(templ, true), QString("old"));
        QDir(templ + "/backup").removeRecursively();
        writeCacheBackup(templ + "/backup", 2);
        killEverywhere(
                "cache", templ,
                [](const QString &root) { SwapJournal::recover(root + "/store"); },
                [](const QString &root, bool settled) { return cacheState(root, settled); },
                base, [](const QString &root) {
                    return cacheBackup(root + "/backup", root + "/store");
                });
    }

    void deletion()
    {
        const QString base = m_env.makeDir("delete");
        const QString templ = base + "/template";
        // Forty messages in four chats, half with attachments and no system items, so there are
        // both rows and files to delete.
        GeneratedSmsDbSpec spec;
        spec.messages = 40;
        spec.chats = 4;
        spec.attachmentShare = 0.5;
        spec.systemItemShare = 0;
        generatePhoneSmsDb(templ + "/store", spec);
        killEverywhere(
                "delete", templ,
                [](const QString &root) {
                    DeleteMMSThread::finishInterruptedDeletion(QDir(root + "/store"));
                },
                [templ](const QString &root, bool settled) {
                    return deleteState(root, templ, settled);
                },
                base, [](const QString &root) { return runDelete(root); });
    }

    // Salvaged messages leave recycle.db in a commit after sms.db's: a run
    // killed between the two has the rest done by the next use of the store.
    void deletionWithSalvagedMessages()
    {
        const QString base = m_env.makeDir("delete-salvaged");
        const QString templ = base + "/template";
        GeneratedSmsDbSpec spec;
        spec.messages = 24;
        spec.chats = 3;
        spec.attachmentShare = 0.5;
        spec.systemItemShare = 0;
        generatePhoneSmsDb(templ + "/store", spec);
        addSalvagedMessages(templ + "/store");
        killEverywhere(
                "delete-salvaged", templ,
                [](const QString &root) {
                    DeleteMMSThread::finishInterruptedDeletion(QDir(root + "/store"));
                },
                [templ](const QString &root, bool settled) {
                    return deleteWithSalvagedState(root, templ, settled);
                },
                base, [](const QString &root) { return runDelete(root, true); });

        // Reading the salvaged messages finishes the deletion as well.
        const QString root = base + "/read";
        copyTree(templ, root);
        const ChildRun full = runChild("delete-salvaged", root, -1);
        // The 1-based kill index of the point just after sms.db's commit. indexOf gives -1 when
        // the point is absent, which the check below catches.
        const int between = int(full.points.indexOf("database-committed")) + 1;
        QVERIFY(between > 0);
        QDir(root).removeRecursively();
        copyTree(templ, root);
        // Killed right there, the store keeps the recycle.db marker while sms.db is already done.
        QVERIFY(runChild("delete-salvaged", root, between).killed);
        QVERIFY(QFileInfo::exists(root + "/store/.delete-recycle"));
        {
            // Only reading here: the salvaged messages it loads must already exclude the doomed
            // even rowids.
            IOS6MessageDb reader(QDir(root + "/store"), QString(), false);
            MsgDataSet set;
            reader.chats(set);
            reader.loadRecycledChats(set);
            for (const _MsgMessage *m : set.data()->messages)
                QVERIFY2(MessageRecycleDb::recycleRowidOf(*m) % 2 == 1, qPrintable(m->guid));
        }
        // The attachment files are left to this call after the reading.
        DeleteMMSThread::finishInterruptedDeletion(QDir(root + "/store")); // the files
        QCOMPARE(deleteWithSalvagedState(root, templ, true), QString("new"));
    }

    // A text export that replaces a file: the earlier file stays whole
    // until the new one is complete.
    void exportOverAnEarlierFile()
    {
        const QString base = m_env.makeDir("export");
        const QString templ = base + "/template";
        GeneratedSmsDbSpec spec;
        spec.messages = 40;
        spec.chats = 3;
        spec.attachmentShare = 0.2;
        generatePhoneSmsDb(templ + "/store", spec);
        // The user's earlier file that the export replaces.
        QVERIFY(writeAll(templ + "/out/messages.txt", kEarlierExport));
        const QString whole = base + "/whole";
        copyTree(templ, whole);
        // The reference bytes come from an uninterrupted run in this process on a copy. The size
        // check makes sure that run wrote a real export.
        QVERIFY(runExport(whole));
        const QByteArray wholeBytes = readAll(whole + "/out/messages.txt");
        QVERIFY(wholeBytes.size() > 1000);
        // Nothing is done between the kill and the check; the file is read as the kill left it.
        killEverywhere(
                "export", templ, [](const QString &) {},
                [wholeBytes](const QString &root, bool) { return exportState(root, wholeBytes); },
                base, runExport);
    }

    // The pull of a phone's databases swaps its new copy in as a whole:
    // killed anywhere after the download, the cache holds the previous
    // copy or the new one (none before the first pull), and the next pull
    // completes.
    void fileRelaySwap_data()
    {
        QTest::addColumn<bool>("hadCopy");
        QTest::newRow("over a previous copy") << true;
        QTest::newRow("the first pull") << false;
    }

    void fileRelaySwap()
    {
        QFETCH(bool, hadCopy);
        const QString base = m_env.makeDir(hadCopy ? "relay-over" : "relay-first");
        // Builds a case root with the archive and empties the phone's cache folder, wherever
        // cacheDir places it. With hadCopy, only the previous pull's sms.db is put in.
        auto prepare = [&](const QString &name) {
            const QString root = base + "/" + name;
            QDir().mkpath(root);
            writeRelayArchive(root);
            const QString cache = relayPhone(root).cacheDir().absolutePath();
            QDir(cache).removeRecursively();
            if (hadCopy)
                writeAll(cache + "/" + kRelaySmsDb, kRelayOld);
            return root;
        };
        // The name carries hadCopy, so the two data rows use different device ids and caches.
        const QString listing = prepare(QStringLiteral("list%1").arg(hadCopy));
        const ChildRun full = runChild("relay", listing, -1);
        QVERIFY2(full.ok, qPrintable(full.output));
        QCOMPARE(relayState(listing, hadCopy, true), QString("new"));
        QVERIFY2(full.points.contains("relay-unpacked"), qPrintable(full.points.join(' ')));

        QSet<QString> seen;
        // Every point is tried here, not a chosen few.
        for (int k = 1; k <= full.points.size(); ++k) {
            const QString root = prepare(QStringLiteral("kill%1x%2").arg(k).arg(hadCopy));
            const QString where = QStringLiteral("pull killed at point %1 (%2)")
                                          .arg(k)
                                          .arg(full.points.at(k - 1));
            const ChildRun killed = runChild("relay", root, k);
            QVERIFY2(killed.killed, qPrintable(where + ": not killed\n" + killed.output));
            const QString after = relayState(root, hadCopy, false);
            QVERIFY2(after == "old" || after == "new", qPrintable(where + ": " + after));
            seen.insert(after);
            const ChildRun again = runChild("relay", root, 0);
            QVERIFY2(again.ok, qPrintable(where + ", pulled again:\n" + again.output));
            QCOMPARE(relayState(root, hadCopy, true), QString("new"));
        }
        // The first pull has no copy to trade places with: its one rename
        // comes after the last point.
        const QSet<QString> sides = hadCopy ? QSet<QString> {"old", "new"} : QSet<QString> {"old"};
        QCOMPARE(seen, sides);
    }

    // A transfer to an Android phone killed at every stage of its batches
    // (their rows written and lines sent but the batch not ended; the
    // batch answered and written down), with or without a load of the
    // phone before the next transfer: once that has run, the phone holds
    // every message once, and so does the cache. (A kill while the phone
    // saves a batch, before its answer has come, cannot be told from one
    // before the phone had it: only a load in between spares that batch.)
    void androidTransfer_data()
    {
        QTest::addColumn<bool>("loadBetween");
        QTest::newRow("transfer again") << false;
        QTest::newRow("load, then transfer again") << true;
    }

    void androidTransfer()
    {
        QFETCH(bool, loadBetween);
        const QString base = m_env.makeDir(loadBetween ? "transfer-load" : "transfer");
        // Children read the peer's port from this variable. Each peer has its own port, so the
        // variable is set again for every one.
        auto withPeer = [](CompanionPeer &peer) {
            qputenv(kPeerPortVar, QByteArray::number(peer.controlPort()));
        };
        CompanionScenario scenario;
        scenario.defaultSmsApp = true;
        scenario.listsSaved = true;

        QStringList points;
        {
            // The listing peer ends with its block, and it must have saved all 250 messages.
            CompanionPeer peer(scenario);
            QVERIFY(peer.start());
            withPeer(peer);
            const ChildRun full = runChild("transfer", base + "/listing", -1);
            QVERIFY2(full.ok, qPrintable(full.output));
            QCOMPARE(peer.record().saved.size(), kTransferMessages);
            points = full.points;
        }
        QList<int> chosen;
        // Only the transfer's own batch points are tried.
        for (int i = 0; i < points.size(); ++i)
            if (points.at(i).startsWith("android-transfer-"))
                chosen << i + 1;
        QCOMPARE(chosen.size(), 6); // two points in each of three batches

        for (int k : chosen) {
            const QString where
                    = QStringLiteral("killed at point %1 (%2)").arg(k).arg(points.at(k - 1));
            const QString root = base + QStringLiteral("/kill%1").arg(k);
            // A fresh peer for each case, so its record holds only this case's saves. It serves
            // the killed run, the load and the rerun alike.
            CompanionPeer peer(scenario);
            QVERIFY(peer.start());
            withPeer(peer);
            const ChildRun killed = runChild("transfer", root, k);
            QVERIFY2(killed.killed, qPrintable(where + ": not killed\n" + killed.output));
            if (loadBetween) {
                const ChildRun load = runChild("android-load", root, 0);
                QVERIFY2(load.ok, qPrintable(where + ", load:\n" + load.output));
            }
            const ChildRun again = runChild("transfer", root, 0);
            QVERIFY2(again.ok, qPrintable(where + ", again:\n" + again.output));

            // Each message once on the phone, with its picture.
            QHash<QString, int> onPhone;
            // Messages are keyed by date and text, which are distinct for each message of
            // TransferList, so a count above one means a message was saved twice.
            for (const RestoredMessage &m : peer.record().saved)
                ++onPhone[QString::number(m.dateMs) + ' ' + m.text];
            QStringList doubled;
            for (auto it = onPhone.cbegin(); it != onPhone.cend(); ++it)
                if (it.value() != 1)
                    doubled << it.key();
            QVERIFY2(doubled.isEmpty(),
                     qPrintable(where + ", twice on the phone: " + doubled.join(", ")));
            QCOMPARE(onPhone.size(), kTransferMessages);
            int pictures = 0;
            for (const RestoredMessage &m : peer.record().saved)
                pictures += int(m.attachments.size());
            // The three pictures, of messages 5, 95 and 185, each saved once.
            QCOMPARE(pictures, 3);

            // And once in the cache, every file of it there.
            const QString cache = root + "/home";
            QString db;
            QDirIterator it(cache, {"sms.db"}, QDir::Files | QDir::Hidden,
                            QDirIterator::Subdirectories);
            QVERIFY(it.hasNext());
            db = it.next();
            QCOMPARE(integrity(db), QString("ok"));
            // A load keeps a message's text and each picture apart (and
            // drops other files); the transfer keeps them in one.
            const char *texts = "select replace(text, char(65532), '') from message where text != "
                                "char(65532)";
            QCOMPARE(columnSet(db, texts).size(), kTransferMessages);
            QCOMPARE(RawSqlite(db)
                             .scalar("select count(*) from message where text != char(65532)")
                             .toInt(),
                     kTransferMessages);
            // "/file-relay/" is 12 characters, so +11 keeps the path up to "/file-relay" without
            // its trailing slash. Attachment names are looked up below its var/mobile after their
            // "~/" is dropped.
            const QString relay = db.left(db.indexOf("/file-relay/") + 11);
            for (const QString &name : columnSet(db, "select filename from attachment"))
                QVERIFY2(QFileInfo(relay + "/var/mobile/" + name.mid(2)).isFile(),
                         qPrintable(where + ", no file " + name));
            if (!loadBetween)
                QCOMPARE(columnSet(db, "select filename from attachment").size(), 3);
            QDir(root).removeRecursively();
        }
        // Removed so no later child sees a stale port.
        qunsetenv(kPeerPortVar);
    }

    void oldDatabaseConversion()
    {
        const QString base = m_env.makeDir("convert");
        const QString templ = base + "/template";
        // Setup runs in a child because the local databases folder follows HOME, which runChild
        // redirects into templ only for a child.
        const ChildRun setup = runChild("convert-setup", templ, 0);
        QVERIFY2(setup.ok, qPrintable(setup.output));
        const qsizetype at = setup.output.indexOf("folder ");
        QVERIFY(at >= 0);
        // Takes the text after "folder " up to the end of its line.
        const QString rel = setup.output.mid(at + 7).section('\n', 0, 0);
        const QByteArray oldBytes = readAll(templ + "/" + rel + "/mms.db");
        QVERIFY(!oldBytes.isEmpty());
        // No runHere is given, so reruns are children as well, for the same HOME redirection.
        killEverywhere(
                "convert", templ,
                [rel](const QString &root) { SwapJournal::recover(root + "/" + rel); },
                [rel, oldBytes](const QString &root, bool settled) {
                    return convertState(root + "/" + rel, oldBytes, settled);
                },
                base);
    }
};

int main(int argc, char **argv)
{
    // A child branches off here, before any QApplication exists, since childMain creates its own.
    if (qEnvironmentVariableIsSet(kChildVar))
        return childMain(argc, argv);
    QApplication app(argc, argv);
    // Each case runs its job in a child process some twenty times: the
    // whole program takes minutes on a loaded machine, more than the test
    // library's default limit allows.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "1200000");
    TestCrashSafety test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_crashsafety.moc"
