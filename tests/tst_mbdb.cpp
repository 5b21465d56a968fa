/*
 * Checks the backup file index code: files built by the FakeBackup fixture are parsed with
 * parseMbdb or readMbdb into an MbdbRecordSet keyed by file id, compared field by field with the
 * fixture's entries, then written back with serializeMbdb or writeMbdb and compared byte for byte.
 * Further cases cover the id hash, the writer's sort order, duplicate records, names kept as exact
 * bytes, truncated and hostile input, refused writes, the mode-based kind checks and path checks.
 * Every test writes its files into the one QTemporaryDir member, each under its own name.
 */
#include "backup/mbdbrecord.h"
#include "tests/support/fakebackup.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QSet>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

// The backup file index: read and written against bytes made by the test
// fixture's own writer.
class TestMbdb : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Every test file lives inside the temporary folder, which QTemporaryDir removes when the test
    // object is destroyed.
    QString path(const QString &name) const { return m_dir.filePath(name); }

    static void writeBytes(const QString &file, const QByteArray &bytes)
    {
        QFile f(file);
        // QVERIFY and QCOMPARE only return from this helper on failure, so the calling test
        // records the failure but keeps running.
        QVERIFY(f.open(QIODevice::WriteOnly));
        // A short write fails here, so no test goes on to read a partial file.
        QCOMPARE(f.write(bytes), bytes.size());
    }

    // Runs f and returns the runtime_error message, or an empty string if nothing is thrown; the
    // tests treat an empty result as "no error". Other exception types pass straight through.
    static QString errorOf(const std::function<void()> &f)
    {
        try {
            f();
        } catch (const std::runtime_error &e) {
            return QString::fromUtf8(e.what());
        }
        return {};
    }

    // The fixture entry as the program's record type, field by field.
    static void compareEntry(const MbdbRecord &r, const FakeBackup::Entry &e)
    {
        // An absent fixture string (nullopt) must read back as absent with no bytes; a present one
        // must match in both length and bytes, so a present empty string is not the same as an
        // absent one.
        auto same = [](const MbdbString &s, const std::optional<QByteArray> &want) {
            if (!want)
                return s.isAbsent() && s.bytes.isEmpty();
            return s.length == want->size() && s.bytes == *want;
        };
        QVERIFY(same(r.domain, e.domain));
        QVERIFY(same(r.path, e.path));
        QVERIFY(same(r.linkTarget, e.linkTarget));
        QVERIFY(same(r.dataHash, e.dataHash));
        QVERIFY(same(r.encryptionKey, e.encryptionKey));
        QCOMPARE(r.mode, e.mode);
        QCOMPARE(r.inodeHigh, e.inodeHigh);
        QCOMPARE(r.inodeLow, e.inodeLow);
        QCOMPARE(r.userId, e.userId);
        QCOMPARE(r.groupId, e.groupId);
        QCOMPARE(r.lastModified, e.lastModified);
        QCOMPARE(r.lastAccessed, e.lastAccessed);
        QCOMPARE(r.created, e.created);
        QCOMPARE(r.size, e.size);
        QCOMPARE(r.protectionClass, e.protectionClass);
        // QCOMPARE returns on a mismatch, so the loop below runs only when both lists have the
        // same size and cannot index past r.properties.
        QCOMPARE(r.properties.size(), e.properties.size());
        for (int i = 0; i < e.properties.size(); ++i) {
            QVERIFY(same(r.properties[i].name, e.properties[i].first));
            QVERIFY(same(r.properties[i].value, e.properties[i].second));
        }
    }

    // Only domain, path and size are set; every other field keeps the Entry default.
    static FakeBackup::Entry entry(const QString &domain, const QString &p, qint64 size = 0)
    {
        FakeBackup::Entry e;
        e.domain = domain.toUtf8();
        e.path = p.toUtf8();
        e.size = size;
        return e;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // PEL_FUZZ_SEED_DIR=fuzz/corpus refreshes the fuzzer's seeds.
        const QString seedRoot = qEnvironmentVariable("PEL_FUZZ_SEED_DIR");
        // Seeds are written only when the variable is set; a plain test run skips this block. Each
        // FakeBackup gets its own subfolder.
        if (!seedRoot.isEmpty()) {
            const QString seeds = seedRoot + "/mbdb";
            FakeBackup phone(m_dir.filePath("seed"));
            phone.addTypicalPhone();
            writeBytes(seeds + "/typical-phone.mbdb", phone.mbdbBytes());
            FakeBackup odd(m_dir.filePath("seed2"));
            // A size of 2^32 does not fit in 32 bits, and the path is empty.
            FakeBackup::Entry e = entry("HomeDomain", "", 4294967296LL);
            e.encryptionKey = QByteArray(40, 'k');
            // One property with an empty value and one whose name is absent.
            e.properties = {{QByteArray("n"), QByteArray()}, {std::nullopt, QByteArray("v")}};
            odd.addRaw(e);
            odd.addLink("MediaDomain", "Library/SMS/x", "../y");
            writeBytes(seeds + "/odd-fields.mbdb", odd.mbdbBytes());
            // Header only: the four magic bytes and two more bytes, with no records.
            writeBytes(seeds + "/header-only.mbdb", QByteArray("mbdb\x05\x00", 6));
            FakeBackup hostile(m_dir.filePath("seed3"));
            // Paths with parent steps, an absolute path and a domain ending in "..", so the fuzzer
            // starts from names that the path checks must refuse.
            hostile.addFolder("HomeDomain", "Library");
            hostile.addFile("HomeDomain", "Library/../../x", "x");
            hostile.addFile("MediaDomain", "Library/SMS/Attachments/ab/../c-preview-left.jpg", "p");
            hostile.addFolder("AppDomain-..", "");
            hostile.addFile("AppDomain-com.a", "/abs", "a");
            writeBytes(seeds + "/hostile-paths.mbdb", hostile.mbdbBytes());
        }
    }

    void fileIdIsSha1OfDomainAndPath()
    {
        // The expected id is the hex SHA-1 of the domain, a dash and the path, the same hash the
        // byte-level test further down computes.
        QCOMPARE(backupFileId("HomeDomain", "Library/SMS/sms.db"),
                 QString("3d0d7e5fb2ce288813306e4d4636395e047a3d28"));
        MbdbRecord r;
        r.domain = MbdbString::fromText("HomeDomain");
        r.path = MbdbString::fromText("Library/SMS/sms.db");
        QCOMPARE(r.fileId(), QString("3d0d7e5fb2ce288813306e4d4636395e047a3d28"));
        // The fixture's own id function must agree with the program's.
        QCOMPARE(r.fileId(), FakeBackup::fileId("HomeDomain", "Library/SMS/sms.db"));
    }

    // Every field of every record of a phone's index reads as written, and
    // writing the set back gives the fixture's bytes in sorted order.
    void readsAndWritesAPhonesIndex()
    {
        FakeBackup phone(path("phone"));
        phone.addTypicalPhone();
        const QByteArray original = phone.mbdbBytes();
        writeBytes(path("phone.mbdb"), original);

        const MbdbRecordSet set = readMbdb(path("phone.mbdb"));
        // Equal counts show that no two entries of the typical phone collapse onto one key.
        QCOMPARE(set.size(), phone.entries().size());
        for (const FakeBackup::Entry &e : phone.entries()) {
            const QString id
                    = FakeBackup::fileId(QString::fromUtf8(*e.domain), QString::fromUtf8(*e.path));
            // The failure message is the entry's path, so a missing record names itself.
            QVERIFY2(set.contains(id), e.path->constData());
            compareEntry(set.value(id), e);
        }

        QList<FakeBackup::Entry> sorted = phone.entries();
        // The writer's expected order is domain first, then path, compared as QString; stable_sort
        // keeps equal keys in the order they were added.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
            const QString da = QString::fromUtf8(*a.domain), db = QString::fromUtf8(*b.domain);
            return da != db ? da < db : QString::fromUtf8(*a.path) < QString::fromUtf8(*b.path);
        });
        // The 6-byte header every written file starts with.
        QByteArray want("mbdb\x05\x00", 6);
        for (const auto &e : sorted)
            want += FakeBackup::recordBytes(e);
        // set.values() comes out in hash order, so the matching bytes show that the writer sorts
        // the records itself.
        writeMbdb(set.values(), path("written.mbdb"));
        QFile written(path("written.mbdb"));
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), want);
        QCOMPARE(readMbdb(path("written.mbdb")), set);
    }

    // Absent and empty strings, 64-bit and negative sizes and many properties
    // come back as they were, byte for byte.
    void oddFieldsRoundTrip()
    {
        FakeBackup b(path("odd"));
        FakeBackup::Entry big = entry("HomeDomain", "big", 4294967296LL);
        // Present but with zero length, unlike dataHash below, which is absent.
        big.linkTarget = QByteArray(); // present but empty
        big.dataHash = std::nullopt;
        // A key that starts with a NUL byte.
        big.encryptionKey = QByteArray("\x00\x01key", 5);
        big.inodeHigh = 0xFFFFFFFF;
        big.lastModified = 0xFFFFFFFF;
        big.protectionClass = 255;
        b.addRaw(big);
        // A negative size must round trip as well.
        FakeBackup::Entry props = entry("HomeDomain", "props", -1);
        // Values cycle by i % 3: i = 0 absent, i = 1 empty, i = 2 "v", so all three kinds appear
        // many times.
        for (int i = 0; i < 200; ++i)
            props.properties.append({QByteArray::number(i),
                                     i % 3 == 0           ? std::optional<QByteArray>()
                                             : i % 3 == 1 ? std::optional<QByteArray>(QByteArray())
                                                          : std::optional<QByteArray>("v")});
        b.addRaw(props);
        // Domain absent: the id is built from a null domain string.
        FakeBackup::Entry noDomain;
        noDomain.path = QByteArray("orphan");
        b.addRaw(noDomain);
        FakeBackup::Entry bare; // domain and path both absent
        // No type bits at all in the mode.
        bare.mode = 0;
        b.addRaw(bare);

        const MbdbRecordSet set = parseMbdb(b.mbdbBytes());
        // All four records stay apart, including the two whose domain is absent.
        QCOMPARE(set.size(), 4);
        const MbdbRecord r = set.value(backupFileId("HomeDomain", "big"));
        QCOMPARE(r.size, qint64(4294967296LL));
        QCOMPARE(r.linkTarget.length, quint16(0));
        QVERIFY(r.dataHash.isAbsent());
        // isValid is false for a string that is present but empty, as well as for an absent one.
        QVERIFY(!r.linkTarget.isValid() && !r.dataHash.isValid());
        QCOMPARE(r.encryptionKey.toString(), QString()); // text stops at the NUL
        QCOMPARE(set.value(backupFileId("HomeDomain", "props")).properties.size(), 200);
        QCOMPARE(set.value(backupFileId("HomeDomain", "props")).size, qint64(-1));
        for (const FakeBackup::Entry &e : b.entries()) {
            // Absent names become null QStrings, matching how the set keys those records.
            const QString id = backupFileId(e.domain ? QString::fromUtf8(*e.domain) : QString(),
                                            e.path ? QString::fromUtf8(*e.path) : QString());
            compareEntry(set.value(id), e);
        }
        // Read, write, read: the same records and the same bytes again.
        const QByteArray once = serializeMbdb(set.values());
        QCOMPARE(parseMbdb(once), set);
        // A second write of the reparsed set gives the same bytes, so writing is stable.
        QCOMPARE(serializeMbdb(parseMbdb(once).values()), once);
    }

    void sizeFieldIsBigEndianHighWordFirst()
    {
        // entry("D", "p") has no properties, so the record ends with size, protection class and
        // property count.
        QByteArray record = FakeBackup::recordBytes(entry("D", "p"));
        // In a record without properties the 8 size bytes come just before
        // the protection class and the property count.
        const qsizetype at = record.size() - 10;
        // High word 1 and low word 0 read as 4294967296 only if the high 32-bit word comes first
        // and both words are big-endian.
        record.replace(at, 8, QByteArray("\x00\x00\x00\x01\x00\x00\x00\x00", 8));
        const MbdbRecordSet set = parseMbdb(QByteArray("mbdb\x05\x00", 6) + record);
        QCOMPARE(set.value(backupFileId("D", "p")).size, qint64(4294967296LL));
    }

    void writerSortsByDomainThenPath()
    {
        // Expected order: "Library" sorts before its longer prefix matches, "sms.db" before
        // "sms.db-wal", and uppercase before lowercase ('S' 0x53 < 's' 0x73), so "Library/sms"
        // follows "Library/SMS/..." and "library" comes after both.
        const QStringList order = {
                "AppDomain-com.z|zzz",
                "HomeDomain|Library",
                "HomeDomain|Library/SMS/sms.db",
                "HomeDomain|Library/SMS/sms.db-wal",
                "HomeDomain|Library/sms",
                "HomeDomain|library",
                "MediaDomain|A",
        };
        QList<MbdbRecord> records;
        // Added in reverse, so the input is not already sorted; inodeLow holds the expected
        // position i.
        for (qsizetype i = order.size() - 1; i >= 0; --i) {
            MbdbRecord r;
            r.domain = MbdbString::fromText(order[i].section('|', 0, 0));
            r.path = MbdbString::fromText(order[i].section('|', 1));
            r.inodeLow = quint32(i); // marks the record's expected place
            records.append(r);
        }
        // The swap breaks up the plain reversal, so the writer cannot pass by reversing its input.
        std::swap(records[1], records[4]);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        out.write(serializeMbdb(records));
        out.close();
        out.open(QIODevice::ReadOnly);
        // Skip the 6-byte header.
        out.seek(6);
        for (int i = 0; i < order.size(); ++i) {
            const MbdbString domain = readMbdbString(out);
            const MbdbString p = readMbdbString(out);
            QCOMPARE(domain.toString() + "|" + p.toString(), order[i]);
            // Skip the link target, data hash and encryption key strings.
            for (int s = 0; s < 3; ++s)
                readMbdbString(out);
            // Mode (16 bits), then inodeHigh, then inodeLow, which must equal the record's place
            // in the sorted output.
            readUInt16BE(out);
            readUInt32BE(out);
            QCOMPARE(readUInt32BE(out), quint32(i));
            // Skips userId, groupId and the three times (5 × 4 bytes), the 8-byte size, the
            // protection class and the property count. This is only correct because none of these
            // records has properties.
            out.read(5 * 4 + 8 + 2);
        }
        // Nothing may follow the last record.
        QVERIFY(out.atEnd());
        // records.last() is the AppDomain record and records.first() the MediaDomain one, so the
        // comparison function agrees with the written order.
        QVERIFY(mbdbRecordLessThan(records.last(), records.first()));
    }

    void laterDuplicateWins()
    {
        FakeBackup b(path("dup"));
        b.addRaw(entry("HomeDomain", "Library/SMS/sms.db", 10));
        b.addRaw(entry("MediaDomain", "x", 1));
        b.addRaw(entry("HomeDomain", "Library/SMS/sms.db", 20));
        const MbdbRecordSet set = parseMbdb(b.mbdbBytes());
        // Three records in, two out: the second sms.db record replaced the first.
        QCOMPARE(set.size(), 2);
        QCOMPARE(set.value(backupFileId("HomeDomain", "Library/SMS/sms.db")).size, qint64(20));
    }

    // Names whose bytes differ are different records, even where their
    // texts read alike; each keeps its own bytes through a rewrite, and a
    // name that is text keeps the id its text gives.
    void recordsWhoseBytesDifferStayApart_data()
    {
        QTest::addColumn<QByteArray>("domainA");
        QTest::addColumn<QByteArray>("pathA");
        QTest::addColumn<QByteArray>("domainB");
        QTest::addColumn<QByteArray>("pathB");
        const QByteArray home("HomeDomain");
        const QByteArray db("Library/SMS/sms.db");
        // Each row's two names differ in bytes but could become the same text if invalid bytes
        // were replaced or the text stopped at a NUL.
        QTest::newRow("two invalid bytes") << home << QByteArray("a\xff") << home << QByteArray("a\xfe");
        // "\xef\xbf\xbd" is the UTF-8 encoding of the replacement character U+FFFD.
        QTest::newRow("invalid byte and its replacement")
                << home << QByteArray("a\xff") << home << QByteArray("a\xef\xbf\xbd");
        QTest::newRow("cut sequence") << home << QByteArray("x\xc3") << home << QByteArray("x\xc3\x28");
        QTest::newRow("NUL then more") << home << db << home << db + QByteArray("\0evil", 5);
        QTest::newRow("NUL at the end") << home << db << home << db + QByteArray(1, '\0');
        QTest::newRow("NUL in the domain")
                << home << db << home + QByteArray("\0x", 2) << db;
        QTest::newRow("invalid domain") << QByteArray("Home\xff") << db << QByteArray("Home\xfe") << db;
    }

    void recordsWhoseBytesDifferStayApart()
    {
        QFETCH(QByteArray, domainA);
        QFETCH(QByteArray, pathA);
        QFETCH(QByteArray, domainB);
        QFETCH(QByteArray, pathB);
        FakeBackup b(path("bytes"));
        FakeBackup::Entry a;
        a.domain = domainA;
        a.path = pathA;
        a.size = 1;
        // c starts as a copy of a, so the two records differ only in their names and their size.
        FakeBackup::Entry c = a;
        c.domain = domainB;
        c.path = pathB;
        c.size = 2;
        b.addRaw(a);
        b.addRaw(c);

        const MbdbRecordSet set = parseMbdb(b.mbdbBytes());
        QCOMPARE(set.size(), 2);
        QSet<QByteArray> read;
        for (const MbdbRecord &r : set)
            read.insert(r.domain.bytes + '|' + r.path.bytes + '|' + QByteArray::number(r.size));
        QCOMPARE(read, (QSet<QByteArray> {domainA + '|' + pathA + "|1", domainB + '|' + pathB + "|2"}));
        for (const MbdbRecord &r : set) {
            // The id is hashed from the raw bytes, not from decoded text.
            const QByteArray id = QCryptographicHash::hash(r.domain.bytes + '-' + r.path.bytes,
                                                           QCryptographicHash::Sha1)
                                          .toHex();
            // The set's key for r must be this byte-derived id. key() searches by value, and the
            // two sizes make the values distinct.
            QCOMPARE(set.key(r), QString::fromLatin1(id));
            QCOMPARE(r.fileId(), QString::fromLatin1(id));
            // Only when both names are exact text does the text-based backupFileId give the same
            // id.
            if (r.domain.isExactText() && r.path.isExactText())
                QCOMPARE(r.fileId(), backupFileId(r.domain.toString(), r.path.toString()));
        }
        // Written back and read again, nothing is lost.
        const MbdbRecordSet again = parseMbdb(serializeMbdb(set.values()));
        QCOMPARE(again, set);
    }

    void exactText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("exact");
        // Exact text means valid UTF-8 with no NUL byte; an empty string counts as exact.
        QTest::newRow("ascii") << QByteArray("Library/SMS/sms.db") << true;
        QTest::newRow("utf-8") << QByteArray("Bilder/\xc3\xa9t\xc3\xa9.jpg") << true;
        QTest::newRow("four-byte") << QByteArray("\xf0\x9f\x98\x80.jpg") << true;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("NUL") << QByteArray("a\0b", 3) << false;
        QTest::newRow("lone continuation") << QByteArray("a\x80") << false;
        // An overlong two-byte form of '/', a UTF-16 surrogate half and a sequence cut short must
        // all be refused.
        QTest::newRow("overlong slash") << QByteArray("a\xc0\xaf") << false;
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << false;
        QTest::newRow("cut") << QByteArray("\xe2\x82") << false;
    }

    void exactText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, exact);
        MbdbString s;
        s.setData(bytes);
        QCOMPARE(s.isExactText(), exact);
        // A default-constructed MbdbString also counts as exact text.
        QCOMPARE(MbdbString().isExactText(), true);
    }

    void shortFilesAndOtherHeaders_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("records");
        // Input no longer than the header gives no records and no error.
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("3 bytes") << QByteArray("mbd") << 0;
        QTest::newRow("header only") << QByteArray("mbdb\x05\x00", 6) << 0;
        // The header bytes are not checked: a different 6-byte header still lets the record after
        // it be read.
        QTest::newRow("other header")
                << QByteArray("XXXX\x01\x02", 6) + FakeBackup::recordBytes(entry("D", "p")) << 1;
    }
    void shortFilesAndOtherHeaders()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, records);
        QCOMPARE(parseMbdb(data).size(), records);
        writeBytes(path("short.mbdb"), data);
        // Reading from a file must give the same count as parsing in memory.
        QCOMPARE(readMbdb(path("short.mbdb")).size(), records);
    }

    // Every cut of a three-record file: at a record boundary the records
    // before it read; anywhere else the read fails naming the cut record.
    void everyTruncationIsCaught()
    {
        FakeBackup b(path("cut"));
        FakeBackup::Entry a = entry("HomeDomain", "a", 1);
        a.dataHash = QByteArray(20, '\x11');
        a.properties = {{QByteArray("k"), QByteArray("v")}};
        b.addRaw(a);
        b.addRaw(entry("HomeDomain", "b", 2));
        b.addLink("HomeDomain", "c", "a");
        const QByteArray full = b.mbdbBytes();
        // Boundaries start after the 6-byte header, and each record's end is added in turn.
        QList<qsizetype> boundaries = {6};
        for (const auto &e : b.entries())
            boundaries.append(boundaries.last() + FakeBackup::recordBytes(e).size());
        // The fixture's file is exactly the header followed by its records.
        QCOMPARE(boundaries.last(), full.size());

        for (qsizetype n = 6; n <= full.size(); ++n) {
            const QByteArray cut(full.constData(), n);
            const qsizetype whole = boundaries.indexOf(n);
            if (whole >= 0) {
                // A cut on a boundary gives that many whole records and no error; for example, n =
                // 6 gives 0 records.
                QCOMPARE(parseMbdb(cut).size(), int(whole));
                continue;
            }
            // upper_bound returns the index of the first boundary past n, which is the 1-based
            // number of the record the cut lands in; for example, n = 7 gives 1.
            const int record = int(std::upper_bound(boundaries.begin(), boundaries.end(), n)
                                   - boundaries.begin());
            // The name passed in must appear in the error message.
            const QString error = errorOf([&] { parseMbdb(cut, "cut.mbdb"); });
            QVERIFY2(error.contains(QString("record %1,").arg(record)),
                     qPrintable(QString("cut at %1: %2").arg(n).arg(error)));
            QVERIFY(error.contains("cut.mbdb is damaged"));
        }
    }

    // Lengths that promise more than the file holds.
    void hostileLengths_data()
    {
        QTest::addColumn<QByteArray>("data");
        const QByteArray header("mbdb\x05\x00", 6);
        // A string length of 0xFFFE followed by only three bytes.
        QTest::newRow("string longer than the file") << header
                        + QByteArray("\xff\xfe"
                                     "abc",
                                     5);
        // The last byte of a record without properties is its property count; it is set to 255
        // with nothing after it.
        QTest::newRow("255 properties, none there")
                << header + FakeBackup::recordBytes(entry("D", "p")).chopped(1) + "\xff";
        // One property, whose name claims 9 bytes but has only 2.
        QTest::newRow("property name cut") << header
                        + FakeBackup::recordBytes(entry("D", "p")).chopped(1)
                        + "\x01\x00\x09"
                          "ab";
        // A single byte where a two-byte length should be.
        QTest::newRow("lone length byte") << header + QByteArray("\x00", 1);
    }
    void hostileLengths()
    {
        QFETCH(QByteArray, data);
        // A detached copy so that the sanitizer sees any read past the end.
        const QByteArray copy(data.constData(), data.size());
        // Parsing in memory and reading from a file must both report the file as cut short.
        QVERIFY(errorOf([&] { parseMbdb(copy); }).contains("is cut short"));
        writeBytes(path("hostile.mbdb"), copy);
        QVERIFY(errorOf([&] { readMbdb(path("hostile.mbdb")); }).contains("is cut short"));
    }

    void missingFileAndFailedWrites()
    {
        // Opening a missing file fails with a message that starts with "Cannot open".
        QVERIFY(errorOf([&] { readMbdb(path("nothing-here.mbdb")); }).startsWith("Cannot open"));
        // Writing into a folder that does not exist throws.
        QVERIFY(!errorOf([&] { writeMbdb({}, path("no/such/folder/Manifest.mbdb")); }).isEmpty());

        // A record the format cannot hold is refused and the old file stays.
        writeBytes(path("keep.mbdb"), "old");
        MbdbRecord many;
        many.domain = MbdbString::fromText("D");
        // 256 properties is one more than the count allows, and the error names the 255 limit.
        for (int i = 0; i < 256; ++i)
            many.properties.append({MbdbString::fromText("n"), MbdbString::empty()});
        QVERIFY(errorOf([&] { writeMbdb({many}, path("keep.mbdb")); }).contains("255"));
        MbdbRecord longPath;
        longPath.path.setData(QByteArray(0x10000, 'x')); // the count does not fit 16 bits
        QVERIFY(!errorOf([&] { writeMbdb({longPath}, path("keep.mbdb")); }).isEmpty());
        MbdbRecord absentWithBytes;
        // A length of 0xFFFF with bytes attached is also refused.
        absentWithBytes.path.setData(QByteArray(0xFFFF, 'x'));
        QVERIFY(!errorOf([&] { writeMbdb({absentWithBytes}, path("keep.mbdb")); }).isEmpty());
        // After three refused writes the file still holds "old", so a refused record leaves the
        // target untouched.
        QFile kept(path("keep.mbdb"));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("old"));
    }

    void folderIsDecidedByMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("link");
        // Octal POSIX modes: type bits 040000 mark a directory, 0100000 a regular file and 0120000
        // a symlink; the size has no effect on the result.
        QTest::newRow("folder") << 040755 << qint64(0) << true << false;
        QTest::newRow("empty file") << 0100644 << qint64(0) << false << false;
        QTest::newRow("file") << 0100644 << qint64(12) << false << false;
        QTest::newRow("link") << 0120755 << qint64(0) << false << true;
        QTest::newRow("no type bits") << 0 << qint64(0) << false << false;
    }
    void folderIsDecidedByMode()
    {
        QFETCH(int, mode);
        QFETCH(qint64, size);
        QFETCH(bool, folder);
        QFETCH(bool, link);
        MbdbRecord r;
        r.mode = quint16(mode);
        r.size = size;
        QCOMPARE(r.isDirectory(), folder);
        QCOMPARE(r.isSymlink(), link);
    }

    void safePaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("safe");
        // Dots inside names are allowed. Empty paths are refused, and so are absolute paths, "."
        // or ".." components, empty components from "//" or a trailing slash, and backslashes.
        QTest::newRow("plain") << "Library/SMS/sms.db" << true;
        QTest::newRow("dots inside names") << "a..b/.hidden/x." << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("absolute") << "/etc/passwd" << false;
        QTest::newRow("parent") << "../x" << false;
        QTest::newRow("inner parent") << "a/../../x" << false;
        QTest::newRow("dot") << "a/./b" << false;
        QTest::newRow("lone dot") << "." << false;
        QTest::newRow("double slash") << "a//b" << false;
        QTest::newRow("trailing slash") << "a/" << false;
        QTest::newRow("backslash") << "a\\..\\b" << false;
        // Exactly kMaxBackupPathDepth components is allowed; one more is refused.
        QStringList deep(kMaxBackupPathDepth, "d");
        QTest::newRow("deepest") << deep.join('/') << true;
        deep << "d";
        QTest::newRow("one level deeper") << deep.join('/') << false;
    }
    void safePaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, safe);
        QCOMPARE(isSafeBackupPath(path), safe);
    }
};

// Runs the tests with a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestMbdb)
#include "tst_mbdb.moc"
