#include "store/countryinfo.h"
#include "store/ios6messagedb.h"
#include "store/ioscontactsmemdb.h"
#include "tests/support/addressbookfixture.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/testenv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QtTest>
#include <memory>

namespace {

const qint64 kBookTime = 1600000000; // some day in 2020

QByteArray fileDigest(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// Anna (with a picture), Bob (his number entered twice), Carl and Dora
// (one shared number) and Eve (only an e-mail address).
void fillAddressBook(AddressBookFixture &ab)
{
    qint64 anna = ab.addPerson("Anna", "Berg");
    ab.addPhone(anna, "(202) 555-0143");
    ab.addImage(anna, QByteArray("anna-photo"));
    qint64 bob = ab.addPerson("Bob", " Stone ", "  ");
    ab.addPhone(bob, "202-555-0150");
    ab.addPhone(bob, "+1 202 555 0150", "_$!<Home>!$_");
    qint64 carl = ab.addPerson("Carl", "Moss");
    qint64 dora = ab.addPerson("Dora", "Moss");
    ab.addPhone(carl, "2025550160");
    ab.addPhone(dora, "12025550160");
    qint64 eve = ab.addPerson("Eve", QString());
    ab.addEmail(eve, "eve@example.com");
    ab.close();
}

// A marker row that only survives as long as the cache is not rebuilt.
void markCache(const QString &cache, qint64 time)
{
    {
        RawSqlite db(cache);
        db.run("insert into person(rowid, first) values(999, 'marker')");
    }
    QVERIFY(setFileTimes(cache, time));
}

bool cacheHasMarker(const QString &cache)
{
    return sqliteScalar(cache, "select count(*) from person where rowid=999").toInt() == 1;
}

} // namespace

class TestAddressBook : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> env;
    int counter = 0;
    QString newStore()
    {
        const QString store
                = QDir(env->home()).absoluteFilePath(QString("stores/s%1").arg(++counter));
        QDir().mkpath(store);
        return store;
    }
    // A store with the address book above, dated kBookTime.
    QString storeWithBook()
    {
        const QString store = newStore();
        AddressBookFixture ab(store);
        fillAddressBook(ab);
        [&] { QVERIFY(setFileTimes(ab.addressBookPath(), kBookTime)); }();
        return store;
    }

private slots:
    void initTestCase() { env = std::make_unique<TestEnv>(); }

    void storeWithoutAddressBook()
    {
        const QString store = newStore();
        IOSContactsMemDb db(QDir(store), "310");
        db.ensureOpen();
        QVERIFY(!db.isOpen());
        QVERIFY(!QFileInfo::exists(store + "/ct-phone.db"));
        _ContactPerson p = db.lookupPerson("+12025550143");
        QVERIFY(p.first.isEmpty() && p.last.isEmpty() && p.photo.isEmpty());
    }

    void buildsCacheAndLooksUpCanonicalNumbers()
    {
        const QString store = storeWithBook();
        IOSContactsMemDb db(QDir(store), "310");
        QVERIFY(!QFileInfo::exists(db.cachePath())); // nothing before the first use
        db.ensureOpen();
        QVERIFY(db.isOpen());
        QCOMPARE(fileModifiedTime(db.cachePath()), kBookTime);
        QVERIFY(!QFileInfo::exists(db.cachePath() + ".new"));

        _ContactPerson anna = db.lookupPerson("+12025550143");
        QCOMPARE(personDisplayName(anna), QString("Anna Berg"));
        QCOMPARE(anna.photo, QByteArray("anna-photo"));
        QCOMPARE(personDisplayName(db.lookupPerson("+12025550150")), QString("Bob Stone"));
        QCOMPARE(db.lookupPerson("+12025550160").last, QString("Moss"));
        QVERIFY(db.lookupPerson("(202) 555-0143").first.isEmpty()); // only canonical numbers
        QVERIFY(db.lookupPerson("eve@example.com").first.isEmpty());

        const QList<QVariantList> tel = sqliteRows(
                db.cachePath(), "select person_id, number from tel order by person_id");
        QCOMPARE(tel.size(), 4); // Bob's number once, the shared one twice, no e-mail
        QCOMPARE(
                sqliteScalar(db.cachePath(), "select count(*) from tel where number='+12025550160'")
                        .toInt(),
                2);
        // The phone's file was only read.
        QCOMPARE(fileModifiedTime(db.addressBookPath()), kBookTime);
    }

    // Numbers as people at home type them into a phone's address book: in the
    // digits of their script.
    // The correspondent's canonical number finds them.
    void numbersAsTypedAtHomeFindTheirPerson_data()
    {
        QTest::addColumn<QString>("mcc");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("handle");
        QTest::newRow("Iran, Persian digits")
                << "432" << QString::fromUtf8("۰۹۱۲ ۳۴۵ ۶۷۸۹") << "+989123456789";
        QTest::newRow("Egypt, Arabic-Indic digits")
                << "602" << QString::fromUtf8("٠١٠٠ ١٢٣ ٤٥٦٧") << "+201001234567";
        QTest::newRow("Japan, full-width digits")
                << "440" << QString::fromUtf8("０９０-１２３４-５６７８") << "+819012345678";
    }
    void numbersAsTypedAtHomeFindTheirPerson()
    {
        QFETCH(QString, mcc);
        QFETCH(QString, typed);
        QFETCH(QString, handle);
        const QString store = newStore();
        {
            AddressBookFixture ab(store);
            ab.addPhone(ab.addPerson("Ola", "Home"), typed);
            ab.close();
        }
        IOSContactsMemDb db(QDir(store), mcc);
        QCOMPARE(personDisplayName(db.lookupPerson(handle)), QString("Ola Home"));
    }

    void personDisplayNames_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("middle");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QString>("expected");
        QTest::newRow("first and last") << "Anna"
                                        << ""
                                        << "Berg"
                                        << "Anna Berg";
        QTest::newRow("all three") << "Anna"
                                   << " Maria "
                                   << "Berg"
                                   << "Anna Maria Berg";
        QTest::newRow("only last") << ""
                                   << ""
                                   << "Berg"
                                   << "Berg";
        QTest::newRow("blank middle") << "Anna"
                                      << "   "
                                      << ""
                                      << "Anna";
        QTest::newRow("padded first") << "  Anna "
                                      << ""
                                      << ""
                                      << "Anna";
        QTest::newRow("nothing") << ""
                                 << ""
                                 << ""
                                 << "";
    }
    void personDisplayNames()
    {
        QFETCH(QString, first);
        QFETCH(QString, middle);
        QFETCH(QString, last);
        QFETCH(QString, expected);
        _ContactPerson p;
        p.first = first;
        p.middle = middle;
        p.last = last;
        QCOMPARE(personDisplayName(p), expected);
    }

    void rebuildsOnlyWhenTheAddressBookChanges_data()
    {
        QTest::addColumn<bool>("withWal");
        QTest::addColumn<bool>("touchWal");
        QTest::addColumn<bool>("rebuilt");
        QTest::newRow("address book touched") << false << false << true;
        QTest::newRow("wal touched") << true << true << true;
        QTest::newRow("address book touched beside a wal") << true << false << false;
    }
    void rebuildsOnlyWhenTheAddressBookChanges()
    {
        QFETCH(bool, withWal);
        QFETCH(bool, touchWal);
        QFETCH(bool, rebuilt);
        const QString store = storeWithBook();
        const QString book = AddressBookFixture::addressBookPathOf(store);
        if (withWal) {
            // An empty log counts as the address book's time.
            QFile wal(book + "-wal");
            QVERIFY(wal.open(QIODevice::WriteOnly));
            wal.close();
            QVERIFY(setFileTimes(book + "-wal", kBookTime + 5));
        }
        const qint64 builtAt = withWal ? kBookTime + 5 : kBookTime;
        QString cache;
        {
            IOSContactsMemDb db(QDir(store), "310");
            db.ensureOpen();
            cache = db.cachePath();
        }
        QCOMPARE(fileModifiedTime(cache), builtAt);
        markCache(cache, builtAt);
        {
            IOSContactsMemDb db(QDir(store), "310");
            db.ensureOpen();
            QVERIFY(db.isOpen());
            QVERIFY(cacheHasMarker(cache)); // as new as the address book: no rebuild
        }
        QVERIFY(setFileTimes(touchWal ? book + "-wal" : book, builtAt + 60));
        {
            IOSContactsMemDb db(QDir(store), "310");
            db.ensureOpen();
            QCOMPARE(personDisplayName(db.lookupPerson("+12025550143")), QString("Anna Berg"));
        }
        QCOMPARE(!cacheHasMarker(cache), rebuilt);
        QCOMPARE(fileModifiedTime(cache), rebuilt ? builtAt + 60 : builtAt);
    }

    // A store refilled from another copy of the phone: a backup restored to
    // the phone or put back in place of a newer one, a phone whose clock was
    // set back. The copy's files keep the phone's times, which can be older
    // than those the cache was built from; its names must still be shown.
    void addressBookOfAnotherTimeReplacesTheCache_data()
    {
        QTest::addColumn<qint64>("oldWal"); // 0: no "-wal" file
        QTest::addColumn<qint64>("newBook");
        QTest::addColumn<qint64>("newWal");
        QTest::newRow("older address book") << qint64(0) << kBookTime - 86400 << qint64(0);
        QTest::newRow("newer address book") << qint64(0) << kBookTime + 60 << qint64(0);
        QTest::newRow("older wal") << kBookTime + 5 << kBookTime << kBookTime + 2;
        QTest::newRow("wal gone, address book older than it")
                << kBookTime + 5 << kBookTime + 2 << qint64(0);
    }
    void addressBookOfAnotherTimeReplacesTheCache()
    {
        QFETCH(qint64, oldWal);
        QFETCH(qint64, newBook);
        QFETCH(qint64, newWal);
        const QString store = storeWithBook();
        const QString book = AddressBookFixture::addressBookPathOf(store);
        auto putWal = [&](qint64 time) {
            QFile::remove(book + "-wal");
            if (time == 0)
                return;
            QFile wal(book + "-wal");
            QVERIFY(wal.open(QIODevice::WriteOnly)); // empty: the book holds everything
            wal.close();
            QVERIFY(setFileTimes(book + "-wal", time));
        };
        putWal(oldWal);
        const QString cache = store + "/ct-phone.db";
        {
            IOSContactsMemDb db(QDir(store), "310");
            QCOMPARE(personDisplayName(db.lookupPerson("+12025550143")), QString("Anna Berg"));
        }
        QCOMPARE(fileModifiedTime(cache), oldWal ? oldWal : kBookTime);

        // The other copy: Anna married, her number now belongs to Gus.
        {
            RawSqlite raw(book);
            raw.exec("UPDATE ABPerson SET Last='Lund' WHERE First='Anna';"
                     "UPDATE ABMultiValue SET value='202 555 0111' WHERE value='(202) 555-0143';");
            const qint64 gus = raw.run("INSERT INTO ABPerson (First, Last) VALUES ('Gus', 'Fry')");
            raw.run("INSERT INTO ABMultiValue (UID, record_id, property, value) VALUES "
                    "(200, ?, 3, '(202) 555-0143')",
                    {gus});
        }
        QVERIFY(setFileTimes(book, newBook));
        putWal(newWal);
        IOSContactsMemDb db(QDir(store), "310");
        db.ensureOpen();
        QVERIFY(db.isOpen());
        QCOMPARE(personDisplayName(db.lookupPerson("+12025550143")), QString("Gus Fry"));
        QCOMPARE(personDisplayName(db.lookupPerson("+12025550111")), QString("Anna Lund"));
        QCOMPARE(fileModifiedTime(cache), newWal ? newWal : newBook);
    }

    // A phone field with no digit in it (left blank, a dash, a lone "+")
    // has no number. A correspondent without one (a withheld sender) must
    // not be given that person's name and picture.
    void numberlessEntriesNameNoOne_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::newRow("null") << QVariant(QMetaType(QMetaType::QString));
        QTest::newRow("empty") << QVariant(QString(""));
        QTest::newRow("dash") << QVariant(QString("-"));
        QTest::newRow("plus and blanks") << QVariant(QString(" + ( ) "));
    }
    void numberlessEntriesNameNoOne()
    {
        QFETCH(QVariant, value);
        const QString store = newStore();
        {
            AddressBookFixture ab(store);
            const qint64 hal = ab.addPerson("Hal", "Numberless");
            ab.addImage(hal, "hal-photo");
            const qint64 ivy = ab.addPerson("Ivy", "Day");
            ab.addPhone(ivy, "(202) 555-0177");
            ab.close();
            RawSqlite raw(ab.addressBookPath());
            raw.run("INSERT INTO ABMultiValue (UID, record_id, property, value) VALUES "
                    "(300, ?, 3, ?)",
                    {hal, value});
        }
        IOSContactsMemDb db(QDir(store), "310");
        for (const QString &withheld : {QString(), QString(""), QString("-")}) {
            const _ContactPerson p = db.lookupPerson(normalizeNumber(_CountryInfo(), withheld));
            QCOMPARE(personDisplayName(p), QString());
            QCOMPARE(p.photo, QByteArray());
        }
        QCOMPARE(personDisplayName(db.lookupPerson("+12025550177")), QString("Ivy Day"));
    }

    void failedRebuildKeepsTheOldCache()
    {
        const QString store = storeWithBook();
        QString cache;
        {
            IOSContactsMemDb db(QDir(store), "310");
            db.ensureOpen();
            cache = db.cachePath();
        }
        markCache(cache, kBookTime);

        // A newer address book that breaks the rebuild half-way: persons are
        // read, the numbers' table is missing.
        const QString book = AddressBookFixture::addressBookPathOf(store);
        {
            RawSqlite raw(book);
            raw.exec("ALTER TABLE ABMultiValue RENAME TO ABMultiValueMoved;");
        }
        QVERIFY(setFileTimes(book, kBookTime + 60));
        {
            IOSContactsMemDb db(QDir(store), "310");
            QVERIFY_THROWS_EXCEPTION(std::exception, db.ensureOpen());
            QVERIFY(!db.isOpen());
        }
        // The old cache is untouched and still older, so the next open tries again.
        QVERIFY(cacheHasMarker(cache));
        QCOMPARE(fileModifiedTime(cache), kBookTime);
        QCOMPARE(QDir(store).entryList(QStringList("ct-phone.db*"), QDir::Files),
                 QStringList("ct-phone.db"));

        {
            RawSqlite raw(book);
            raw.exec("ALTER TABLE ABMultiValueMoved RENAME TO ABMultiValue;");
        }
        QVERIFY(setFileTimes(book, kBookTime + 120));
        IOSContactsMemDb db(QDir(store), "310");
        db.ensureOpen();
        QVERIFY(!cacheHasMarker(cache));
        QCOMPARE(personDisplayName(db.lookupPerson("+12025550143")), QString("Anna Berg"));
        QCOMPARE(fileModifiedTime(cache), kBookTime + 120);
    }

    void unreadableCacheIsMadeAgain()
    {
        const QString store = storeWithBook();
        const QString cache = store + "/ct-phone.db";
        {
            QFile f(cache);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(4096, 'x'));
        }
        QVERIFY(setFileTimes(cache, kBookTime + 3600)); // newer than the address book
        IOSContactsMemDb db(QDir(store), "310");
        db.ensureOpen();
        QVERIFY(db.isOpen());
        QCOMPARE(db.lookupPerson("+12025550143").first, QString("Anna"));
        QCOMPARE(fileModifiedTime(cache), kBookTime);
    }

    // A database with the address book's time that is not a cache this
    // build can read (left by another program, or cut short): every lookup
    // would fail, for as long as the address book stays as it is.
    void cacheOfAnotherShapeIsMadeAgain_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("empty database") << "PRAGMA user_version=1;";
        QTest::newRow("other tables") << "CREATE TABLE contacts(id, name);";
        QTest::newRow("person without photo")
                << "CREATE TABLE person(rowid INTEGER PRIMARY KEY, first, last, middle);"
                   "CREATE TABLE tel(person_id, number);";
        QTest::newRow("tel without number")
                << "CREATE TABLE person(rowid INTEGER PRIMARY KEY, first, last, middle, photo);"
                   "CREATE TABLE tel(person_id, phone);";
    }
    void cacheOfAnotherShapeIsMadeAgain()
    {
        QFETCH(QString, script);
        const QString store = storeWithBook();
        const QString cache = store + "/ct-phone.db";
        {
            RawSqlite raw(cache, true);
            raw.exec(script);
        }
        QVERIFY(setFileTimes(cache, kBookTime)); // as new as the address book
        IOSContactsMemDb db(QDir(store), "310");
        QString found;
        try {
            db.ensureOpen();
            found = personDisplayName(db.lookupPerson("+12025550143"));
        } catch (const std::exception &e) {
            found = QString::fromUtf8(e.what());
        }
        QCOMPARE(found, QString("Anna Berg"));
        QCOMPARE(fileModifiedTime(cache), kBookTime);
    }

    // A cache holds numbers in the canonical form of the build that made it.
    // One made before the number rules changed (a national prefix or
    // digits of another script read otherwise) holds numbers no handle
    // carries any more: it is made again, though the address book kept its
    // time; one of the current rules is kept.
    void cacheOfOtherNumberRulesIsMadeAgain_data()
    {
        QTest::addColumn<int>("rules"); // the cache's user_version
        QTest::addColumn<bool>("rebuilt");
        QTest::newRow("made before rules were recorded") << 0 << true;
        QTest::newRow("other rules") << kNumberRulesVersion + 1 << true;
        QTest::newRow("current rules") << kNumberRulesVersion << false;
    }
    void cacheOfOtherNumberRulesIsMadeAgain()
    {
        QFETCH(int, rules);
        QFETCH(bool, rebuilt);
        const QString store = newStore();
        {
            AddressBookFixture ab(store);
            ab.addPhone(ab.addPerson("Ola", "Home"), QString::fromUtf8("۰۹۱۲ ۳۴۵ ۶۷۸۹"));
            ab.close();
            QVERIFY(setFileTimes(ab.addressBookPath(), kBookTime));
        }
        const QString cache = store + "/ct-phone.db";
        {
            IOSContactsMemDb db(QDir(store), "432");
            db.ensureOpen();
            QVERIFY(db.isOpen());
        }
        {
            // As an earlier build left it: the number as that build wrote it
            // (it knew only ASCII digits, and kept none of these).
            RawSqlite raw(cache);
            raw.run("update tel set number=''");
            raw.exec(QString("PRAGMA user_version=%1;").arg(rules));
        }
        markCache(cache, kBookTime);
        IOSContactsMemDb db(QDir(store), "432");
        QCOMPARE(personDisplayName(db.lookupPerson("+989123456789")),
                 QString(rebuilt ? "Ola Home" : ""));
        QCOMPARE(cacheHasMarker(cache), !rebuilt);
        QCOMPARE(fileModifiedTime(cache), kBookTime);
        QCOMPARE(sqliteScalar(cache, "PRAGMA user_version").toInt(), rebuilt ? kNumberRulesVersion : rules);
    }

    void addressBookWithWriteAheadLogIsOnlyRead()
    {
        // A phone's copy: the newest person is still in the "-wal" file.
        const QString source = newStore();
        const QString store = newStore();
        QString srcBook;
        {
            AddressBookFixture ab(source);
            fillAddressBook(ab);
            srcBook = ab.addressBookPath();
        }
        const QString book = AddressBookFixture::addressBookPathOf(store);
        QDir().mkpath(QFileInfo(book).absolutePath());
        {
            RawSqlite raw(srcBook);
            raw.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
            qint64 finn = raw.run("INSERT INTO ABPerson (First, Last) VALUES ('Finn', 'Lake')");
            raw.run("INSERT INTO ABMultiValue (UID, record_id, property, value) VALUES "
                    "(100, ?, 3, '202 555 0199')",
                    {finn});
            QVERIFY(QFile::copy(srcBook, book));
            QVERIFY(QFile::copy(srcBook + "-wal", book + "-wal"));
        }
        QVERIFY(setFileTimes(book, kBookTime));
        QVERIFY(setFileTimes(book + "-wal", kBookTime + 10));
        const QByteArray bookBefore = fileDigest(book);
        const QByteArray walBefore = fileDigest(book + "-wal");
        {
            IOSContactsMemDb db(QDir(store), "310");
            db.ensureOpen();
            QCOMPARE(personDisplayName(db.lookupPerson("+12025550199")), QString("Finn Lake"));
            QCOMPARE(fileModifiedTime(db.cachePath()), kBookTime + 10);
        }
        QCOMPARE(fileDigest(book), bookBefore);
        QCOMPARE(fileDigest(book + "-wal"), walBefore);
        QCOMPARE(fileModifiedTime(book + "-wal"), kBookTime + 10);
    }

    void messageDatabaseOwnsTheCache()
    {
        const QString store = storeWithBook();
        IOS6MessageDb db(QDir(store), "310", true);
        db.ensureOpen();
        // The message database opens the cache only when a reader asks.
        QVERIFY(!QFileInfo::exists(store + "/ct-phone.db"));
        QCOMPARE(db.contactsDb().lookupPerson("+12025550143").first, QString("Anna"));
        QVERIFY(QFileInfo::exists(store + "/ct-phone.db"));
    }
};

QTEST_GUILESS_MAIN(TestAddressBook)
#include "tst_addressbook.moc"
