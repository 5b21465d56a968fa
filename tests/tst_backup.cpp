/*
 * Exercises BackupManifest against backup folders that FakeBackup writes into TestEnv's
 * directories. The tests cover reading device facts and the display name from Manifest.plist,
 * finding backup folders, hashing cache keys, and building the node tree and its category lookups
 * from Manifest.mbdb. Each slot builds its own folder under a distinct name, so tests share m_env
 * but never a backup. The helpers errorOf, at and walk turn thrown runtime_errors into strings,
 * look nodes up by tree path and visit every node, so assertions can be stated on messages, paths
 * and node fields. Several tests feed hostile input and check that nothing from it appears in the
 * tree or changes on disk: escaping names, non-text bytes, pipes, and change records leading
 * through links.
 */
#include "backup/backupmanifest.h"
#include "store/texts.h"
#include "tests/support/fakebackup.h"
#include "tests/support/testenv.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

// Backup folders, their Manifest.plist and the file tree built from their
// Manifest.mbdb, on backups made by the test fixture.
class TestBackup : public QObject
{
    Q_OBJECT

    TestEnv m_env;

    // Runs f and returns the message of a std::runtime_error it throws, or an empty string when it
    // returns normally. Any other exception type propagates out of the test. A test that compares
    // the result with an expected message therefore also asserts that the error was raised at all.
    static QString errorOf(const std::function<void()> &f)
    {
        try {
            f();
        } catch (const std::runtime_error &e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }

    // The node at a "/"-separated tree path, or null.
    static BackupFileNode *at(const BackupManifest &m, const QString &treePath)
    {
        // root belongs to a const manifest; the cast lets the lookup hand back the same mutable
        // pointer type that child() returns, which the tests only read through.
        BackupFileNode *node = const_cast<BackupFileNode *>(&m.root);
        // Each segment descends one level: "Library/SMS" asks root for "Library", then that node
        // for "SMS". An empty path splits into one empty name, so at(m, "") asks root for a child
        // named "" instead of returning root.
        for (const QString &name : treePath.split('/')) {
            node = node->child(name);
            // Stops at the first missing segment, so any path below an absent folder also yields
            // null.
            if (!node)
                return nullptr;
        }
        return node;
    }

    // Pre-order, depth-first visit of every node below node, excluding node itself. Callers pass
    // &m.root, so f sees every tree node but never the root. Recursion depth equals tree depth.
    static void walk(const BackupFileNode *node,
                     const std::function<void(const BackupFileNode *)> &f)
    {
        for (const BackupFileNode *c : node->children) {
            f(c);
            walk(c, f);
        }
    }

    // Writes a FakeBackup filled by addTypicalPhone into backups/<name> and returns its folder.
    // The name may contain "../" to place the folder elsewhere, as defaultFolderAndBackupDiscovery
    // does.
    QString typicalBackup(const QString &name, PyPlist::Format format = PyPlist::Xml)
    {
        FakeBackup b(m_env.makeDir("backups/" + name));
        b.addTypicalPhone();
        b.write(format);
        return b.folder();
    }

private slots:
    // Runs readsDeviceFacts once per plist encoding, so the XML and binary readers are checked
    // against the same facts. The format is kept as int, so the column needs no metatype for
    // PyPlist::Format.
    void readsDeviceFacts_data()
    {
        QTest::addColumn<int>("format");
        QTest::newRow("xml") << int(PyPlist::Xml);
        QTest::newRow("binary") << int(PyPlist::Binary);
    }
    void readsDeviceFacts()
    {
        QFETCH(int, format);
        // The folder name carries the format number, so the two rows write separate folders; the
        // number reappears in the expected display name below.
        FakeBackup b(m_env.makeDir(QString("facts-%1").arg(format)));
        b.device.encrypted = true;
        // The explicit length of 12 keeps the embedded zero bytes that a plain C-string
        // constructor would stop at.
        b.device.keybag = QByteArray("VERS\x00\x00\x00\x04\x00\x00\x00\x03", 12);
        b.write(PyPlist::Format(format));

        // Only the plist is loaded; device facts need no Manifest.mbdb.
        BackupManifest m(b.folder());
        m.loadManifestPlist();
        const BackupDeviceInfo &d = m.deviceInfo;
        // The expected strings that follow are FakeBackup::Device defaults, since only encrypted
        // and keybag were changed above.
        QCOMPARE(d.UniqueDeviceID, b.device.udid);
        QCOMPARE(d.DeviceName, QString("Work Phone"));
        QCOMPARE(d.ProductType, QString("iPhone5,2"));
        QCOMPARE(d.ProductVersion, QString("6.1.4"));
        QCOMPARE(d.SerialNumber, QString("C39K2ABCDEF1"));
        QCOMPARE(d.Date, QDateTime(QDate(2013, 6, 2), QTime(9, 41, 7), Qt::UTC));
        QCOMPARE(d.IsEncrypted, true);
        QCOMPARE(d.BackupKeyBag, b.device.keybag);
        // "facts-N" is not the device id, so the display name is the device name, a hyphen, and
        // the folder name.
        QCOMPARE(m.displayName, QString("Work Phone-facts-%1").arg(format));
    }

    void displayNameFromFolderName_data()
    {
        // The rows cover the naming rule. A folder named exactly the device id shows the device
        // name alone. The id plus a suffix shows the name plus that suffix. Any other name is
        // appended whole. The id match is case-sensitive, so the upper-cased id counts as another
        // name.
        const QString udid = FakeBackup::Device().udid;
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::newRow("the id") << udid << "Work Phone";
        QTest::newRow("id and suffix") << udid + "-20130602-094107"
                                       << "Work Phone-20130602-094107";
        QTest::newRow("other name") << "MyBackup"
                                    << "Work Phone-MyBackup";
        QTest::newRow("id in upper case") << udid.toUpper() << "Work Phone-" + udid.toUpper();
    }
    void displayNameFromFolderName()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        // The folder sits under names/, and that parent never appears in the result, so only the
        // folder's own name matters.
        FakeBackup b(m_env.makeDir("names/" + folder));
        b.write();
        BackupManifest m(b.folder() + "/"); // a trailing separator changes nothing
        m.loadManifestPlist();
        QCOMPARE(m.displayName, name);
    }

    // Missing keys, wrong types and unreadable lists leave the defaults.
    void incompleteManifests()
    {
        // A device without a Lockdown dictionary and without a date. With no device name, the
        // display name falls back to the bare folder name.
        FakeBackup noLockdown(m_env.makeDir("incomplete/nolockdown"));
        noLockdown.device.withLockdown = false;
        noLockdown.device.date = QDateTime();
        noLockdown.write(PyPlist::Binary);
        BackupManifest m(noLockdown.folder());
        m.loadManifestPlist();
        QVERIFY(m.deviceInfo.UniqueDeviceID.isEmpty());
        QVERIFY(m.deviceInfo.DeviceName.isEmpty());
        QVERIFY(m.deviceInfo.Date.isNull());
        QCOMPARE(m.displayName, QString("nolockdown"));

        const QString odd = m_env.makeDir("incomplete/odd");
        QFile f(odd + "/Manifest.plist");
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Every key is present but has the wrong type: a number for the name, a list for the id,
        // and strings for the flag, the date and the keybag.
        f.write(PyPlist::dump("{'Lockdown': {'DeviceName': 7, 'UniqueDeviceID': ['x']},"
                              " 'IsEncrypted': 'yes', 'Date': 'today', 'BackupKeyBag': 'text'}",
                              PyPlist::Xml));
        f.close();
        BackupManifest o(odd);
        o.loadManifestPlist();
        QVERIFY(o.deviceInfo.DeviceName.isEmpty());
        QVERIFY(o.deviceInfo.UniqueDeviceID.isEmpty());
        QVERIFY(!o.deviceInfo.IsEncrypted);
        QVERIFY(o.deviceInfo.Date.isNull());
        QVERIFY(o.deviceInfo.BackupKeyBag.isEmpty());

        // Truncate drops the previous plist. The text begins like a binary plist header but is not
        // one; loading it is called without errorOf, so it must not throw, and it must leave the
        // name empty.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("bplist00 this is not a property list");
        f.close();
        o.loadManifestPlist();
        QVERIFY(o.deviceInfo.DeviceName.isEmpty());
    }

    void missingManifestPlistKeepsState()
    {
        const QString folder = typicalBackup("missing");
        BackupManifest m(folder);
        // The first load succeeds, then the plist is deleted. The second load must throw, and the
        // facts and name from the first load must survive it.
        m.loadManifestPlist();
        QVERIFY(QFile::remove(folder + "/Manifest.plist"));
        const QString error = errorOf([&] { m.loadManifestPlist(); });
        // Compared exactly, not by contains, with the absolute path built through QDir.
        QCOMPARE(error, "Cannot find " + QDir(folder).absoluteFilePath("Manifest.plist"));
        QCOMPARE(m.deviceInfo.DeviceName, QString("Work Phone"));
        QCOMPARE(m.displayName, QString("Work Phone-missing"));
    }

    void defaultFolderAndBackupDiscovery()
    {
        // The default location is expected below m_env.home(), so the lookup follows that home
        // directory.
        QCOMPARE(itunesBackupFolder().absolutePath(),
                 m_env.home() + "/.local/share/Apple Computer/MobileSync/Backup");
        const QString root = m_env.makeDir("discover");
        // These paths climb out of backups/ into discover/. They are written with "b" first, so
        // the result shows name order rather than creation order.
        typicalBackup("../discover/b-second");
        typicalBackup("../discover/a-first");
        // Distractors: a folder with no manifest, one holding only Manifest.plist, and a plain
        // file. None may be listed, so a folder needs more than Manifest.plist to count.
        m_env.makeDir("discover/no-manifest");
        FakeBackup half(m_env.makeDir("discover/plist-only"));
        half.writeManifestPlist(PyPlist::Xml);
        QFile stray(root + "/stray-file");
        QVERIFY(stray.open(QIODevice::WriteOnly));
        // Expected entries are absolute paths joined to root, in name order.
        QCOMPARE(findBackupFolders(QDir(root)),
                 QStringList({root + "/a-first", root + "/b-second"}));
    }

    void cacheKeyHashesTheAbsolutePath()
    {
        const QString folder = typicalBackup("keyed");
        // The key is the hex MD5 of the folder's UTF-8 absolute path. Sixteen digest bytes give
        // the 32 hex characters checked at the end.
        const QString want = QString::fromLatin1(
                QCryptographicHash::hash(folder.toUtf8(), QCryptographicHash::Md5).toHex());
        QCOMPARE(backupCacheKey(BackupManifest(folder)), want);
        // A trailing slash, a path relative to the home, and one with "./" and ".." all name the
        // same folder and must give the same key.
        QCOMPARE(backupCacheKey(BackupManifest(folder + "/")), want);
        const QString cwd = QDir::currentPath();
        // Relative paths below resolve against the home; the previous working directory is
        // restored afterwards.
        QVERIFY(QDir::setCurrent(m_env.home()));
        QCOMPARE(backupCacheKey(BackupManifest("backups/keyed")), want);
        QCOMPARE(backupCacheKey(BackupManifest("./backups/../backups/keyed")), want);
        QVERIFY(QDir::setCurrent(cwd));
        QCOMPARE(want.size(), 32);
    }

    // The tree of a phone's backup: domains merged by path, applications
    // below "Applications", and the well-known files sorted out.
    void buildsTheTreeOfARealisticBackup()
    {
        // Only Manifest.mbdb is loaded; the tree does not need the plist.
        BackupManifest m(typicalBackup("tree"));
        m.loadManifestMbdb();

        QVERIFY(at(m, "Applications/com.example.notes/Documents/a.txt"));
        // The application's folder node carries the AppDomain record itself. "Applications" above
        // it has an absent domain because no record stands behind it.
        QCOMPARE(at(m, "Applications/com.example.notes")->record.domain.toString(),
                 QString("AppDomain-com.example.notes"));
        QVERIFY(at(m, "Applications")->record.domain.isAbsent());
        QCOMPARE(at(m, "Applications/com.example.notes/Documents/a.txt")->treePath(),
                 QString("Applications/com.example.notes/Documents/a.txt"));
        // "Library" and "Library/SMS" are HomeDomain's nodes; MediaDomain's
        // attachments hang below them.
        BackupFileNode *sms = at(m, "Library/SMS");
        QCOMPARE(sms->record.domain.toString(), QString("HomeDomain"));
        QVERIFY(sms->child("sms.db"));
        QCOMPARE(sms->child("Attachments")->record.domain.toString(), QString("MediaDomain"));
        // A file whose folders have no records hangs below the root.
        QVERIFY(m.root.child("com.apple.springboard.plist"));
        // No node is made for a folder path that has no record of its own.
        QVERIFY(at(m, "Library/Caches") == nullptr);
        // A symlink record keeps its node and its link flag.
        QVERIFY(m.root.child("link")->record.isSymlink());
        // Domain roots make no nodes; every name is a plain name.
        walk(&m.root, [](const BackupFileNode *n) {
            QVERIFY(!n->name.isEmpty());
            QVERIFY(n->name != "." && n->name != ".." && !n->name.contains('/'));
        });

        // Each well-known node must exist and must be the record at exactly this domain and path.
        // For example, callHistoryNode comes from WirelessDomain, while callHistoryStoreNode comes
        // from HomeDomain.
        const QList<QPair<BackupFileNode *, QString>> known = {
                {m.smsDbNode, "HomeDomain-Library/SMS/sms.db"},
                {m.addressBookNode, "HomeDomain-Library/AddressBook/AddressBook.sqlitedb"},
                {m.addressBookImagesNode,
                 "HomeDomain-Library/AddressBook/AddressBookImages.sqlitedb"},
                {m.notesNode, "HomeDomain-Library/Notes/notes.sqlite"},
                {m.calendarNode, "HomeDomain-Library/Calendar/Calendar.sqlitedb"},
                {m.calendarExtrasNode, "HomeDomain-Library/Calendar/Extras.db"},
                {m.recordingsDbNode, "MediaDomain-Media/Recordings/Recordings.db"},
                {m.voicemailDbNode, "HomeDomain-Library/Voicemail/voicemail.db"},
                {m.bookmarksNode, "HomeDomain-Library/Safari/Bookmarks.db"},
                {m.callHistoryNode, "WirelessDomain-Library/CallHistory/call_history.db"},
                {m.callHistoryStoreNode, "HomeDomain-Library/CallHistoryDB/CallHistory.storedata"},
        };
        for (const auto &[node, where] : known) {
            // Fails with the expected location when a slot stayed null, before the next line
            // dereferences it.
            QVERIFY2(node, qPrintable(where));
            QCOMPARE(node->record.domain.toString() + "-" + node->record.path.toString(), where);
        }
        // A fixed value for this domain and path; the next line checks that the backup folder
        // holds a data file by that name.
        QCOMPARE(m.smsDbNode->record.fileId(), QString("3d0d7e5fb2ce288813306e4d4636395e047a3d28"));
        QVERIFY(QFile::exists(m.folder.filePath(m.smsDbNode->record.fileId())));

        auto names = [](const QList<BackupFileNode *> &nodes) {
            QStringList out;
            for (const BackupFileNode *n : nodes)
                out << n->name;
            return out;
        };
        // Camera-roll media are split by extension: the JPG and png files into photos, the MOV
        // into videos.
        QCOMPARE(names(m.photos), QStringList({"IMG_0001.JPG", "IMG_0003.png"}));
        QCOMPARE(names(m.videos), QStringList({"IMG_0002.MOV"}));
        // Thumbnail keys are the base names without extensions.
        QCOMPARE(m.thumbnails.keys(), QStringList({"IMG_0001", "IMG_0003"}));
        QCOMPARE(m.smsParts.keys(), QStringList({"3-1"}));
        // Attachment keys are the path below Attachments without the extension; for example,
        // ab/empty stands for ab/empty.txt, as the next check shows.
        QCOMPARE(m.smsAttachments.keys(), QStringList({"ab/IMG_0001", "ab/empty"}));
        // The empty attachment is a file, not a folder, and gets its keys.
        QCOMPARE(m.smsAttachments.value("ab/empty")->name, QString("empty.txt"));
        // Previews are keyed by full device paths without the extension. A preview's own suffix,
        // such as -preview-left, stays in the key.
        QCOMPARE(m.smsPreviews.keys(),
                 QStringList({
                         "/var/mobile/Library/SMS/Attachments/ab/CD1234/IMG_0001",
                         "/var/mobile/Library/SMS/Attachments/ab/CD1234/IMG_0001-preview",
                         "/var/mobile/Library/SMS/Attachments/ab/CD1234/IMG_0001-preview-left",
                         "/var/mobile/Library/SMS/Attachments/ab/IMG_0001",
                         "/var/mobile/Library/SMS/Attachments/ab/empty",
                         "/var/mobile/Library/SMS/Parts/0f/3/3-1",
                 }));
        // The bare key resolves to the MOV file, not to one of its previews.
        QCOMPARE(
                m.smsPreviews.value("/var/mobile/Library/SMS/Attachments/ab/CD1234/IMG_0001")->name,
                QString("IMG_0001.MOV"));
        // Voicemail keys are ints, so they sort numerically: 7 before 12.
        QCOMPARE(m.voicemails.keys(), QList<int>({7, 12}));
        // Recordings keep their full file name, including the space and the extension.
        QCOMPARE(m.recordings.keys(), QStringList({"memo 1.m4a"}));
    }

    void treeIsBuiltOnce()
    {
        // A second load on the same manifest changes nothing. The index is rewritten with an extra
        // file, yet the top-level count stays the same and new.txt never appears.
        const QString folder = typicalBackup("once");
        BackupManifest m(folder);
        m.loadManifestMbdb();
        const qsizetype top = m.root.children.size();
        FakeBackup other(folder);
        other.addFile("HomeDomain", "new.txt", "x");
        other.writeMbdb();
        m.loadManifestMbdb();
        QCOMPARE(m.root.children.size(), top);
        QVERIFY(!m.root.child("new.txt"));
    }

    // Names from the backup that could climb out of a folder, or are empty,
    // never become nodes or category entries.
    void hostilePathsMakeNoNodes()
    {
        FakeBackup b(m_env.makeDir("backups/hostile"));
        b.addFolder("HomeDomain", "Library");
        b.addFile("HomeDomain", "Library/ok.txt", "ok");
        // HomeDomain names to reject: parent steps, an absolute path, an empty segment, a "."
        // segment, the bare dots, and backslashes, which act as separators on Windows.
        const QStringList bad = {"../escape.txt",
                                 "Library/../../escape2.txt",
                                 "/etc/passwd",
                                 "Library//double.txt",
                                 "Library/./dot.txt",
                                 "..",
                                 ".",
                                 "Library/x\\..\\y.txt"};
        for (const QString &p : bad)
            b.addFile("HomeDomain", p, "bad");
        // Category folders get the same checks. A MediaDomain path climbing out from under
        // Library/SMS, and one ending in ".." below Attachments, must reach neither smsPreviews
        // nor smsAttachments.
        b.addFile("MediaDomain", "Library/SMS/../../../var/x.jpg", "bad");
        b.addFile("MediaDomain", "Library/SMS/Attachments/..", "bad");
        // Domains are checked too: an app id of "..", one climbing two levels, one containing a
        // slash, and an empty one. Eight HomeDomain paths, two MediaDomain paths and four bad
        // domains make the 14 in the warning.
        b.addFile("AppDomain-..", "Documents/x.txt", "bad");
        b.addFolder("AppDomain-../../outside", "");
        b.addFile("AppDomain-a/b", "c.txt", "bad");
        b.addFile("AppDomain-", "d.txt", "bad");
        b.write();

        BackupManifest m(b.folder());
        // ignoreMessage also requires the message: the test fails unless one warning matching the
        // count of 14 is emitted.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("Manifest.mbdb: 14 records with unusable names"));
        m.loadManifestMbdb();
        QStringList paths;
        walk(&m.root, [&](const BackupFileNode *n) { paths << n->treePath(); });
        paths.sort();
        QCOMPARE(paths, QStringList({"Library", "Library/ok.txt"}));
        QVERIFY(m.smsPreviews.isEmpty());
        QVERIFY(m.smsAttachments.isEmpty());
    }

    // A record whose name is not text of its own makes no node: it would
    // read as another record's name, and "sms.db" with a NUL and more after
    // it would stand in the place of the message database.
    void namesThatAreNotTextMakeNoNodes()
    {
        FakeBackup b(m_env.makeDir("backups/bytes"));
        b.addFolder("HomeDomain", "Library");
        b.addFolder("HomeDomain", "Library/SMS");
        // addFile writes the genuine sms.db and returns its entry; copies of that entry become the
        // raw records below.
        FakeBackup::Entry evil = b.addFile("HomeDomain", "Library/SMS/sms.db", "real");
        // Twenty bytes: the 18 of "Library/SMS/sms.db", a NUL, and "x". The explicit length keeps
        // what follows the NUL.
        evil.path = QByteArray("Library/SMS/sms.db\0x", 20);
        evil.contents = "evil";
        // It gets its own contents and hash, so extracting the wrong record would show "evil"
        // bytes.
        evil.dataHash = QCryptographicHash::hash("evil", QCryptographicHash::Sha1);
        b.addRaw(evil);
        FakeBackup::Entry bad = evil;
        // Bytes 0xff and 0xfe never occur in UTF-8, so these names are not text. The fourth raw
        // record puts such a byte in the domain instead. Four raw records match the count in the
        // warning.
        bad.path = QByteArray("Library/SMS/a\xff.db");
        b.addRaw(bad);
        bad.path = QByteArray("Library/SMS/a\xfe.db");
        b.addRaw(bad);
        bad.domain = QByteArray("Home\xff");
        bad.path = QByteArray("Library/SMS/b.db");
        b.addRaw(bad);
        b.write();

        BackupManifest m(b.folder());
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("Manifest.mbdb: 4 records with unusable names"));
        m.loadManifestMbdb();
        QStringList paths;
        walk(&m.root, [&](const BackupFileNode *n) { paths << n->treePath(); });
        paths.sort();
        QCOMPARE(paths, QStringList({"Library", "Library/SMS", "Library/SMS/sms.db"}));
        const BackupFileNode *db = at(m, "Library/SMS/sms.db");
        QVERIFY(db);
        // The surviving node carries the genuine record's hash and extracts its bytes, so the NUL
        // name did not displace it.
        QCOMPARE(db->record.dataHash.bytes,
                 QCryptographicHash::hash("real", QCryptographicHash::Sha1));
        QTemporaryDir out;
        // The last two arguments stay null; this test needs neither of them.
        m.extractBackupFile(db, out.filePath("db"), nullptr, nullptr);
        QFile f(out.filePath("db"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("real"));
    }

    // Domains that hold the same path: folders stay one node, and every file
    // of every domain keeps a node of its own that extracts its own bytes,
    // also where a later domain's folder stands in the place of a file.
    void samePathInTwoDomainsKeepsEveryFile()
    {
        FakeBackup b(m_env.makeDir("backups/domains"));
        for (const char *domain : {"HomeDomain", "RootDomain"}) {
            b.addFolder(domain, "Library");
            b.addFolder(domain, "Library/Preferences");
        }
        b.addFile("HomeDomain", "Library/Preferences/com.apple.x.plist", "home x");
        b.addFile("RootDomain", "Library/Preferences/com.apple.x.plist", "root x");
        b.addFile("RootDomain", "Library/Preferences/only-root.plist", "root only");
        // HomeDomain records Library/Thing as a file, while RootDomain records the same path as a
        // folder with a file inside it.
        b.addFile("HomeDomain", "Library/Thing", "home thing");
        b.addFolder("RootDomain", "Library/Thing");
        b.addFile("RootDomain", "Library/Thing/inner.txt", "root inner");
        b.write();

        BackupManifest m(b.folder());
        m.loadManifestMbdb();
        // Keyed by domain and path because two files share one tree path; a map keyed by tree path
        // would keep only one of them.
        QMap<QString, QString> files; // "domain-path" -> tree path
        QStringList folders;
        walk(&m.root, [&](const BackupFileNode *n) {
            const QString key = n->record.domain.toString() + "-" + n->record.path.toString();
            if (n->record.isDirectory())
                folders << n->treePath();
            else
                files.insert(key, n->treePath());
        });
        QCOMPARE(files,
                 (QMap<QString, QString> {
                         {"HomeDomain-Library/Preferences/com.apple.x.plist",
                          "Library/Preferences/com.apple.x.plist"},
                         {"RootDomain-Library/Preferences/com.apple.x.plist",
                          "Library/Preferences/com.apple.x.plist"},
                         {"RootDomain-Library/Preferences/only-root.plist",
                          "Library/Preferences/only-root.plist"},
                         {"HomeDomain-Library/Thing", "Library/Thing"},
                         {"RootDomain-Library/Thing/inner.txt", "Library/Thing/inner.txt"},
                 }));
        folders.sort();
        QCOMPARE(folders, QStringList({"Library", "Library/Preferences", "Library/Thing"}));
        // Both domains' Library folders merge into one top-level node.
        QCOMPARE(m.root.children.size(), 1);

        // Each node extracts the bytes of its own record.
        QTemporaryDir out;
        int extracted = 0;
        walk(&m.root, [&](const BackupFileNode *n) {
            if (n->record.isDirectory())
                return;
            // Each extraction gets a fresh numbered target, so nodes with the same name do not
            // overwrite each other's output.
            const QString target = out.filePath(QString::number(++extracted));
            m.extractBackupFile(n, target, nullptr, nullptr);
            QFile f(target);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray bytes = f.readAll();
            const QString domain = n->record.domain.toString();
            // Contents were written starting with "home" or "root", so this ties each node to its
            // own domain's data.
            QVERIFY2(bytes.startsWith(domain.startsWith("Home") ? "home" : "root"),
                     qPrintable(n->treePath()));
        });
        // Five file records were added, so each had a node of its own.
        QCOMPARE(extracted, 5);
    }

    // A backup file that is a folder, or missing, fails with an error that
    // names the file's id, domain and path.
    void extractionErrorsNameTheFile_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("a folder in the file's place") << true;
        QTest::newRow("file missing") << false;
    }
    void extractionErrorsNameTheFile()
    {
        QFETCH(bool, folder);
        // The flag in the folder name keeps the two rows' backups apart.
        FakeBackup b(m_env.makeDir(QString("backups/extract%1").arg(folder)));
        b.addFolder("HomeDomain", "Library");
        b.addFile("HomeDomain", "Library/notes.db", "notes");
        b.write();
        // Removing the data file, and in one row putting a folder in its place, leaves the record
        // pointing at an unusable file.
        const QString id = FakeBackup::fileId("HomeDomain", "Library/notes.db");
        QVERIFY(QFile::remove(b.folder() + "/" + id));
        if (folder)
            QVERIFY(QDir().mkdir(b.folder() + "/" + id));
        BackupManifest m(b.folder());
        m.loadManifestMbdb();
        QTemporaryDir out;
        const QString error = errorOf([&] {
            m.extractBackupFile(at(m, "Library/notes.db"), out.filePath("x"), nullptr, nullptr);
        });
        QVERIFY2(error.contains(id), qPrintable(error));
        // The message names the file as domain and path joined by a slash.
        QVERIFY2(error.contains("HomeDomain/Library/notes.db"), qPrintable(error));
        // A failed extraction leaves nothing at the target, not even an empty file.
        QVERIFY(QDir(out.path()).isEmpty());
    }

    void indexFileThatIsAPipe_data()
    {
        // Columns: which file becomes a pipe, which load step runs, and the text the error must
        // contain.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("Manifest.plist") << "Manifest.plist" << "plist" << "Manifest.plist";
        QTest::newRow("Manifest.mbdb") << "Manifest.mbdb" << "tree" << "Manifest.mbdb";
        // Calls readMbdb directly on the pipe path, without going through BackupManifest.
        QTest::newRow("Manifest.mbdb, read alone") << "Manifest.mbdb" << "readMbdb"
                                                   << "Manifest.mbdb";
        // Status.plist is expected to appear in the error of the tree load.
        QTest::newRow("Status.plist") << "Status.plist" << "tree" << "Status.plist";
        // The record of a change broken off: the backup is not read as whole.
        QTest::newRow("change record") << ".swap-journal" << "both" << "(change unfinished)";
    }

    // A pipe in place of one of the backup's own files (a hostile or broken
    // folder, picked by hand) is refused without being opened: opening it
    // for reading would wait for a writer for ever, and the window with it.
    // A helper opens the pipe's other end without waiting, which only
    // succeeds while a reader has it open: it counts such readers (and lets
    // each go on, to the pipe's end).
    void indexFileThatIsAPipe()
    {
        QFETCH(QString, file);
        QFETCH(QString, step);
        QFETCH(QString, mentions);
        const QString folder = typicalBackup("pipe-" + file + "-" + step);
        const QString path = folder + "/" + file;
        QFile::remove(path);
        const QByteArray name = QFile::encodeName(path);
        // Replaces the file with a FIFO that only the owner can read or write; mkfifo returns 0 on
        // success.
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        std::atomic<bool> done {false};
        int readersSeen = 0;
        std::thread helper([&] {
            while (!done) {
                // A non-blocking write-only open of a FIFO fails with ENXIO while no reader has it
                // open. Each success therefore means the code under test opened it for reading.
                const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ++readersSeen;
                    ::close(fd);
                }
                // Yielding keeps the spinning loop from starving the test thread.
                std::this_thread::yield();
            }
        });
        BackupManifest m(folder);
        // All steps run inside errorOf, so the first one that throws ends the lambda. In the
        // "both" row, the plist is loaded before the tree.
        const QString error = errorOf([&] {
            if (step == "plist" || step == "both")
                m.loadManifestPlist();
            if (step == "tree" || step == "both")
                m.loadManifestMbdb();
            if (step == "readMbdb")
                readMbdb(path);
        });
        // Stops and joins the helper before any check. A failing QCOMPARE would otherwise return
        // with the thread still joinable, and destroying it would call std::terminate.
        done = true;
        helper.join();
        // Zero readers shows the pipe was never opened, not merely that reading it failed.
        QCOMPARE(readersSeen, 0);
        if (mentions == "(change unfinished)")
            mentions = ids("IDS_BACKUP_CHANGE_UNFINISHED_%1").arg(QDir::toNativeSeparators(folder));
        QVERIFY2(error.contains(mentions), qPrintable(error));
        // A refused load leaves no node behind.
        QVERIFY(m.root.children.isEmpty());
    }

    void changeRecordLeadingOutOfTheFolder_data()
    {
        // A change record as a killed merge leaves one in the backup folder
        // (its own layout: names relative to the folder), naming files below
        // "out", a link in the folder to a folder elsewhere.
        QTest::addColumn<QJsonObject>("entry");
        QTest::addColumn<QStringList>("removals");
        const auto entry = [](const char *target, const char *staged, const char *aside,
                              bool replaces, qint64 size) {
            // The size is stored as a JSON number through an explicit double.
            return QJsonObject {{"target", target}, {"staged", staged}, {"aside", aside},
                                {"replaces", replaces}, {"move", false},
                                {"size", double(size)}};
        };
        // In each row, exactly one name leads through "out": the removal, the target, the staged
        // source, or the kept copy.
        QTest::newRow("removal") << QJsonObject() << QStringList {"out/victim.txt"};
        QTest::newRow("new file over one elsewhere")
                << entry("out/victim.txt", "staged.bin", "", true, 6) << QStringList();
        QTest::newRow("staged file taken from elsewhere")
                << entry("taken.txt", "out/victim.txt", "", false, 6) << QStringList();
        QTest::newRow("kept copy put elsewhere")
                << entry("notes.txt", "staged.bin", "out/aside.txt", true, 6) << QStringList();
        QTest::newRow("new file undone elsewhere")
                << entry("out/victim.txt", "gone.bin", "", false, 7) << QStringList();
        QTest::newRow("kept copy put back elsewhere")
                << entry("out/victim.txt", "gone.bin", "notes.txt", true, 7) << QStringList();
    }

    // Opening a backup finishes or undoes a change that a killed merge left
    // in it, by the record in the folder. The folder is the backup's (one
    // copied from elsewhere, a hostile one): a record whose names lead
    // through a link out of the folder changes nothing there, whatever it
    // asks; it is not acted on, and the backup is not read as whole.
    void changeRecordLeadingOutOfTheFolder()
    {
        QFETCH(QJsonObject, entry);
        QFETCH(QStringList, removals);
        // currentDataTag keeps each row's backup and outside folder separate.
        const QString folder = typicalBackup(QString("record-%1").arg(QTest::currentDataTag()));
        const QString elsewhere = m_env.makeDir(QString("elsewhere-%1").arg(QTest::currentDataTag()));
        QFile victim(elsewhere + "/victim.txt");
        QVERIFY(victim.open(QIODevice::WriteOnly));
        victim.write("victim");
        victim.close();
        // A symlink inside the backup to the outside folder; any name starting with "out/"
        // resolves through it.
        QVERIFY(QFile::link(elsewhere, folder + "/out"));
        // The staged files that rows name, six bytes each.
        for (const char *name : {"staged.bin", "notes.txt"}) {
            QFile f(folder + "/" + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("staged");
        }
        // The removal row's empty entry becomes an empty entries array.
        QJsonObject record {{"version", 1},
                            {"entries", entry.isEmpty() ? QJsonArray() : QJsonArray {entry}},
                            {"removals", QJsonArray::fromStringList(removals)}};
        QFile r(folder + "/.swap-journal");
        QVERIFY(r.open(QIODevice::WriteOnly));
        r.write(QJsonDocument(record).toJson());
        r.close();
        // Snapshot of every file below the outside folder as "relative-name=contents", with "?"
        // for an unreadable file. The list is sorted, so any created, removed or rewritten file
        // changes it.
        const auto outside = [&] {
            QStringList out;
            QDirIterator it(elsewhere, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                QFile f(path);
                out << QDir(elsewhere).relativeFilePath(path) + "="
                                + (f.open(QIODevice::ReadOnly) ? f.readAll() : "?");
            }
            out.sort();
            return out;
        };

        BackupManifest m(folder);
        // Loading the plist does not act on the record; the outside is still untouched afterwards.
        m.loadManifestPlist();
        QCOMPARE(outside(), QStringList {"victim.txt=victim"});
        // The tree load meets the record and throws the unfinished-change message; the outside
        // must be unchanged after that too.
        const QString error = errorOf([&] { m.loadManifestMbdb(); });
        QCOMPARE(outside(), QStringList {"victim.txt=victim"});
        QCOMPARE(error,
                 ids("IDS_BACKUP_CHANGE_UNFINISHED_%1").arg(QDir::toNativeSeparators(folder)));
        QVERIFY(m.root.children.isEmpty());
    }

    void damagedIndexLeavesTheTreeEmpty()
    {
        FakeBackup b(m_env.makeDir("backups/damaged"));
        b.addTypicalPhone();
        b.write();
        const QByteArray good = b.mbdbBytes();
        QFile f(b.folder() + "/Manifest.mbdb");
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Drops the last three bytes, so the final record is incomplete.
        f.write(good.left(good.size() - 3));
        f.close();

        BackupManifest m(b.folder());
        // The reader reports the cut and leaves neither a partial tree nor a well-known node
        // behind.
        QVERIFY(errorOf([&] { m.loadManifestMbdb(); }).contains("is cut short"));
        QVERIFY(m.root.children.isEmpty());
        QVERIFY(!m.smsDbNode);

        // A missing index fails when opened. Once a good index is written, the same manifest
        // loads, so a failed load does not trigger the load-once rule seen in treeIsBuiltOnce.
        QFile::remove(b.folder() + "/Manifest.mbdb");
        QVERIFY(errorOf([&] { m.loadManifestMbdb(); }).startsWith("Cannot open"));
        b.writeMbdb();
        m.loadManifestMbdb();
        QVERIFY(m.smsDbNode);
    }
};

// Runs the tests without a GUI application object. The .moc include supplies the meta-object code
// for the class declared in this .cpp file.
QTEST_GUILESS_MAIN(TestBackup)
#include "tst_backup.moc"
