// The AFC file client and house_arrest container access against the
// simulated phones of the Apple stand-ins: file round trips (large, empty,
// missing), the chunking of reads and writes on the wire, app containers
// and refused apps, and a phone that lies, fails or falls silent.

#include "iphone/afc.h"
#include "iphone/housearrest.h"
#include "iphone/mobiledevice.h"
#include "iphone/servicesocket.h"
#include "tests/support/iphonesim.h"
#include "tests/support/testenv.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace {

const QString kUdid = QStringLiteral("AFC1");

bool scenario(const QJsonObject &extra)
{
    QJsonObject d {{"udid", kUdid}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        d.insert(it.key(), it.value());
    return iphonesim::setScenario(QJsonObject {{"devices", QJsonArray {d}}});
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray b(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    gen.fillRange(reinterpret_cast<quint32 *>(b.data()), size / 4);
    for (qsizetype i = size / 4 * 4; i < size; ++i)
        b[i] = char(gen.bounded(256));
    return b;
}

template<typename F> QString thrown(F &&f)
{
    try {
        f();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// The AFC requests the phone saw, as "afc <operation> ...".
QStringList afcRequests(const QString &prefix = QStringLiteral("afc "))
{
    QStringList seen;
    for (const QJsonValue &r : iphonesim::report(kUdid).value("requests").toArray())
        if (r.toString().startsWith(prefix))
            seen.append(r.toString());
    return seen;
}

// The format of each property list the phone received: "binary" or "xml".
QStringList formats()
{
    QStringList all;
    for (const QJsonValue &f : iphonesim::report(kUdid).value("formats").toArray())
        all.append(f.toString());
    return all;
}

// A fault of the given kind on the request of op after skip of them.
QJsonObject skipFault(int op, int skip, const char *kind)
{
    return QJsonObject {{"op", op}, {"skip", skip}, {"kind", kind}};
}

// The phone refuses the request of op after skip of them, with status 7.
QJsonObject refusal(int op, int skip)
{
    QJsonObject f = skipFault(op, skip, "status");
    f.insert("value", 7);
    return f;
}

// The error of a request that meets bytes no request asked for.
QString strayBytes(int op)
{
    return QStringLiteral("send AFC request (%1) error: the phone sent bytes no request asked "
                          "for.")
            .arg(op);
}

// A fault whose answer is the payload given, of the operation given.
QJsonObject answerFault(int op, const QString &path, int answerOp, const QByteArray &payload)
{
    QJsonObject f {{"op", op},
                   {"kind", "answer"},
                   {"answerOp", answerOp},
                   {"payload", QString::fromLatin1(payload.toBase64())}};
    if (!path.isEmpty())
        f.insert("path", path);
    return f;
}

QByteArray zeroEnded(const QStringList &strings)
{
    QByteArray b;
    for (const QString &s : strings)
        b += s.toUtf8() + '\0';
    return b;
}

int openServices()
{
    return iphonesim::report(kUdid).value("openServices").toInt(-1);
}

QByteArray readAll(AfcConnection &afc, const QString &path, int bufferSize)
{
    AfcFile file;
    if (!afc.openForReading(path, file))
        return "<not opened: " + afc.lastError().toUtf8() + ">";
    QByteArray all;
    QByteArray buffer(bufferSize, Qt::Uninitialized);
    for (;;) {
        const int n = file.read(buffer.data(), bufferSize);
        if (n < 0)
            return "<read failed: " + file.lastError().toUtf8() + ">";
        all.append(buffer.constData(), n);
        if (n < bufferSize)
            return all;
    }
}

bool writeAll(AfcConnection &afc, const QString &path, const QByteArray &bytes)
{
    AfcFile file;
    return afc.openForWriting(path, file)
            && file.write(bytes.constData(), int(bytes.size())) == bytes.size() && file.close();
}

QStringList namesOf(const QList<AfcFileInfo> &entries)
{
    QStringList names;
    for (const AfcFileInfo &e : entries)
        names.append(e.name + (e.isDir() ? "/" : ""));
    return names;
}

} // namespace

class TestAfc : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void packetsOnTheWire();
    void payloadStrings_data();
    void payloadStrings();
    void fileRoundTrips();
    void largeAndEmptyFiles();
    void socketCallsPerRequest();
    void missingPaths();
    void appContainers();
    void refusedApps_data();
    void refusedApps();
    void faults_data();
    void faults();
    void stringCounts_data();
    void stringCounts();
    void outOfStep_data();
    void outOfStep();
    void listingNames_data();
    void listingNames();
    void filesOfAClosedConnection();
    void refusedMidTransfer_data();
    void refusedMidTransfer();
    void answersOutOfStep_data();
    void answersOutOfStep();
    void lateCopyOfAnAnswer_data();
    void lateCopyOfAnAnswer();
    void statusCodes_data();
    void statusCodes();
    void modificationTimes_data();
    void modificationTimes();

private:
    TestEnv m_env;
    long m_baseline = 0;
};

void TestAfc::initTestCase()
{
    QString error;
    QVERIFY2(iphonesim::load(&error), qPrintable(error));
    m_baseline = iphonesim::liveObjects();
}

void TestAfc::init()
{
    mobiledevice::setServiceTimeoutMs(20000);
    mobiledevice::setLengthTimeoutMs(20000);
}

void TestAfc::cleanup()
{
    // Every socket the test opened was closed again: no far end still serves.
    QTRY_VERIFY(openServices() <= 0);
    iphonesim::setScenario(QJsonObject {{"devices", QJsonArray()}});
}

void TestAfc::cleanupTestCase()
{
    QTRY_COMPARE(iphonesim::liveObjects(), m_baseline);
    iphonesim::shutdown();
}

void TestAfc::packetsOnTheWire()
{
    // Handle 0 numbers its packets 4294967295; others by the handle.
    AfcHeader zero(0, afc::OpReadDirectory);
    zero.entireLength = zero.thisLength = 43;
    const QByteArray bytes = zero.toBytes();
    QCOMPARE(bytes.size(), 40);
    QCOMPARE(bytes.left(8), QByteArray("CFA6LPAA"));
    QCOMPARE(bytes.mid(8, 8), QByteArray::fromHex("2b00000000000000"));
    QCOMPARE(bytes.mid(24, 8), QByteArray::fromHex("ffffffff00000000"));
    QCOMPARE(bytes.mid(32, 8), QByteArray::fromHex("0300000000000000"));
    QCOMPARE(AfcHeader(7, 15).packetNumber, quint64(7));

    const AfcHeader back = AfcHeader::fromBytes(bytes.constData());
    QCOMPARE(back.entireLength, quint64(43));
    QCOMPARE(back.operation, quint64(afc::OpReadDirectory));
}

void TestAfc::payloadStrings_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QStringList>("strings");
    QTest::addColumn<QString>("pairs"); // key=value;...

    QTest::newRow("trailing fragment ignored")
            << QByteArray("a\0b\0tail", 8) << QStringList {"a", "b"} << "a=b";
    QTest::newRow("empty") << QByteArray() << QStringList() << "";
    QTest::newRow("empty strings kept")
            << QByteArray("\0\0", 2) << QStringList {"", ""} << "=";
    QTest::newRow("key without value dropped")
            << QByteArray("st_size\0" "12\0" "st_ifmt\0", 19)
            << QStringList {"st_size", "12", "st_ifmt"} << "st_size=12";
    QTest::newRow("utf-8") << QByteArray("Zo\xc3\xab\0", 5) << QStringList {QString::fromUtf8("Zoë")}
                           << "";
}

void TestAfc::payloadStrings()
{
    QFETCH(QByteArray, payload);
    QFETCH(QStringList, strings);
    QFETCH(QString, pairs);
    QCOMPARE(afc::splitStrings(payload), strings);
    QStringList got;
    const QMap<QString, QString> map = afc::pairsOf(payload);
    for (auto it = map.begin(); it != map.end(); ++it)
        got.append(it.key() + "=" + it.value());
    QCOMPARE(got.join(";"), pairs);
}

void TestAfc::fileRoundTrips()
{
    QVERIFY(scenario({{"afc", QJsonObject {{"files", QJsonObject {{"/DCIM/a.txt", "hello"}}},
                                          {"dirs", QJsonArray {"/Books"}}}}}));
    AfcConnection afc(iphonesim::device(kUdid));
    afc.connect();
    QVERIFY(afc.isConnected());
    QCOMPARE(iphonesim::report(kUdid).value("services").toArray(),
             QJsonArray {"com.apple.afc"});

    QCOMPARE(namesOf(afc.listDirectory("/")), (QStringList {"/Books/", "/DCIM/"}));
    QCOMPARE(namesOf(afc.listDirectory("/DCIM/")), QStringList {"/DCIM/a.txt"});
    QCOMPARE(readAll(afc, "/DCIM/a.txt", 4096), QByteArray("hello"));

    QVERIFY2(afc.makeDirectory("/New/Sub"), qPrintable(afc.lastError()));
    const QByteArray data = randomBytes(70000, 1);
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    QVERIFY(writeAll(afc, "/New/Sub/f.bin", data));
    // Writes go in chunks of 32768 bytes, each answered.
    QCOMPARE(afcRequests("afc 16"), (QStringList {"afc 16 32768", "afc 16 32768", "afc 16 4464"}));

    const AfcFileInfo info = AfcFileInfo::fromPath(afc, "/New/Sub/f.bin");
    QVERIFY(info.isFile());
    QVERIFY(!info.isDir());
    QCOMPARE(info.name, QString("/New/Sub/f.bin"));
    QCOMPARE(info.size, qint64(70000));
    QVERIFY(info.modified >= before && info.modified <= QDateTime::currentDateTimeUtc());
    QVERIFY(AfcFileInfo::fromPath(afc, "/New").isDir());

    QCOMPARE(readAll(afc, "/New/Sub/f.bin", 1 << 20), data);

    // Rename moves a folder with what it holds.
    QVERIFY2(afc.renamePath("/New", "/Moved"), qPrintable(afc.lastError()));
    QVERIFY(!AfcFileInfo::fromPath(afc, "/New/Sub/f.bin").isValid());
    QCOMPARE(readAll(afc, "/Moved/Sub/f.bin", 1 << 20), data);

    // A folder that is not empty stays; empty ones and files go.
    QVERIFY(!afc.removePath("/Moved/Sub"));
    QVERIFY(afc.removePath("/Moved/Sub/f.bin"));
    QVERIFY(afc.removePath("/Moved/Sub"));
    QCOMPARE(namesOf(afc.listDirectory("/Moved")), QStringList());

    // Locking answers with the phone's status.
    AfcFile file;
    QVERIFY(afc.openForReading("/DCIM/a.txt", file));
    QCOMPARE(mobiledevice_afc_file_lock(afc.socket(), file.handle(), 2), quint32(0));
    QCOMPARE(mobiledevice_afc_file_lock(afc.socket(), 999, 2), quint32(7));
    QVERIFY(file.close());
    QVERIFY(!file.isOpen());

    afc.close();
    QVERIFY(!afc.isConnected());
    QVERIFY(!afc.makeDirectory("/x"));
}

void TestAfc::largeAndEmptyFiles()
{
    QVERIFY(scenario({}));
    AfcConnection afc(iphonesim::device(kUdid));
    afc.connect();

    const QByteArray big = randomBytes(10 << 20, 2);
    QVERIFY(writeAll(afc, "/big.bin", big));
    QCOMPARE(afcRequests("afc 16").size(), (10 << 20) / 32768);
    QCOMPARE(AfcFileInfo::fromPath(afc, "/big.bin").size, qint64(10 << 20));

    // Reading 100000 bytes asks for 65536, then 34464.
    AfcFile file;
    QVERIFY(afc.openForReading("/big.bin", file));
    QByteArray part(100000, Qt::Uninitialized);
    QCOMPARE(file.read(part.data(), 100000), 100000);
    QCOMPARE(part, big.left(100000));
    QCOMPARE(afcRequests("afc 15"), (QStringList {"afc 15 65536", "afc 15 34464"}));
    QVERIFY(file.close());

    QCOMPARE(readAll(afc, "/big.bin", 3 << 20), big);

    // An empty file: nothing is sent for a write of 0 bytes, and reading
    // gives 0 bytes.
    const int writesBefore = afcRequests("afc 16").size();
    QVERIFY(afc.openForWriting("/empty", file));
    QCOMPARE(file.write("", 0), 0);
    QVERIFY(file.close());
    QCOMPARE(afcRequests("afc 16").size(), writesBefore);
    const AfcFileInfo info = AfcFileInfo::fromPath(afc, "/empty");
    QVERIFY(info.isFile());
    QCOMPARE(info.size, qint64(0));
    QCOMPARE(readAll(afc, "/empty", 4096), QByteArray());

    // Writing over a file empties it first.
    QVERIFY(writeAll(afc, "/big.bin", "short"));
    QCOMPARE(readAll(afc, "/big.bin", 4096), QByteArray("short"));
}

void TestAfc::socketCallsPerRequest()
{
    // A file is written in thousands of chunks, each waiting for its
    // answer: each costs the check for waiting bytes, one send of header
    // and chunk, one wait and one receive of the whole 48-byte status
    // answer, and nothing more.
    QVERIFY(scenario({}));
    AfcConnection afc(iphonesim::device(kUdid));
    afc.connect();
    const QByteArray data = randomBytes(10 * 32768, 4);
    AfcFile file;
    QVERIFY(afc.openForWriting("/f.bin", file));
    const long before = servicesocket::callsMade();
    QCOMPARE(file.write(data.constData(), int(data.size())), int(data.size()));
    const long calls = servicesocket::callsMade() - before;
    QCOMPARE(afcRequests("afc 16").size(), 10);
    QVERIFY2(calls <= 4 * 10, qPrintable(QString::number(calls)));
    QVERIFY(file.close());
    QCOMPARE(readAll(afc, "/f.bin", 1 << 20), data);
}

void TestAfc::missingPaths()
{
    QVERIFY(scenario({{"afc", QJsonObject {{"files", QJsonObject {{"/a.txt", "x"}}}}}}));
    AfcConnection afc(iphonesim::device(kUdid));
    afc.connect();
    AfcFile file;
    QVERIFY(!afc.openForReading("/nope.txt", file));
    QVERIFY(!file.isOpen());
    QCOMPARE(afc.lastError(), QString("read AFC failed, received AFC_OP_STATUS, param1=8."));
    QVERIFY(!afc.openForWriting("/no/folder/f.txt", file));
    QVERIFY(!afc.removePath("/nope.txt"));
    QVERIFY(!afc.renamePath("/nope.txt", "/b.txt"));
    QVERIFY(afc.listDirectory("/nope").isEmpty());
    QVERIFY(!AfcFileInfo::fromPath(afc, "/nope.txt").isValid());
    QCOMPARE(thrown([&] { mobiledevice_afc_read_directory(afc.socket(), "/nope"); }),
             QString("read AFC failed, received AFC_OP_STATUS, param1=8."));
    // A path with a zero character inside never reaches the phone.
    const int before = afcRequests().size();
    QVERIFY(!afc.removePath(QString("/a.txt") + QChar(0) + "x"));
    QVERIFY(afc.lastError().contains("zero character"));
    QCOMPARE(afcRequests().size(), before);
    QCOMPARE(readAll(afc, "/a.txt", 16), QByteArray("x"));
}

void TestAfc::appContainers()
{
    const QJsonObject notes {{"files", QJsonObject {{"/Documents/n.txt", "note"}}},
                             {"dirs", QJsonArray {"/Library/Caches"}}};
    QVERIFY(scenario({{"afc", QJsonObject {{"files", QJsonObject {{"/media.txt", "m"}}}}},
                      {"houseArrest", QJsonObject {{"apps", QJsonObject {{"com.example.notes",
                                                                          notes}}}}}}));
    {
        AfcConnection app(iphonesim::device(kUdid));
        app.connect("com.example.notes");
        QCOMPARE(iphonesim::report(kUdid).value("services").toArray(),
                 QJsonArray {"com.apple.mobile.house_arrest"});
        const QString request = iphonesim::report(kUdid).value("requests").toArray().at(0).toString();
        QVERIFY2(request.contains("<key>Command</key>") && request.contains("VendContainer")
                         && request.contains("<string>com.example.notes</string>"),
                 qPrintable(request));
        // The request goes out as XML.
        QCOMPARE(formats(), QStringList {"xml"});

        QCOMPARE(namesOf(app.listDirectory("/")), (QStringList {"/Documents/", "/Library/"}));
        QCOMPARE(readAll(app, "/Documents/n.txt", 64), QByteArray("note"));
        QVERIFY(writeAll(app, "/Documents/new.txt", "written"));
        // A path that climbs stays inside the container.
        QCOMPARE(readAll(app, "/../../Documents/new.txt", 64), QByteArray("written"));
        QVERIFY(!AfcFileInfo::fromPath(app, "/media.txt").isValid());
    }
    {
        // An empty identifier is the phone's media area; no container is asked for.
        AfcConnection media(iphonesim::device(kUdid));
        media.connect(QString());
        QCOMPARE(readAll(media, "/media.txt", 64), QByteArray("m"));
        QVERIFY(!AfcFileInfo::fromPath(media, "/Documents/new.txt").isValid());
        QCOMPARE(iphonesim::report(kUdid).value("services").toArray().last().toString(),
                 QString("com.apple.afc"));
    }
    {
        // The container keeps what was written; "VendDocuments" opens its
        // Documents folder.
        int socket = 0;
        mobiledevice_start_service(iphonesim::device(kUdid), "com.apple.mobile.house_arrest",
                                   &socket);
        CFType request = CFType::newDictionary();
        request.setValue("Command", CFType::fromString("VendDocuments"));
        request.setValue("Identifier", CFType::fromString("com.example.notes"));
        mobiledevice_sendmsg(socket, request, false, 5000);
        const CFType answer = mobiledevice_recmsg(socket, request, 5000);
        QCOMPARE(answer.value("Status").toQString(), QString("Complete"));
        QCOMPARE(mobiledevice_afc_read_directory(socket, "/"),
                 (QStringList {".", "..", "n.txt", "new.txt"}));
        mobiledevice_close_socket(socket);
    }
}

void TestAfc::refusedApps_data()
{
    QTest::addColumn<QString>("vendFault");
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QString>("error");

    QTest::newRow("not installed") << "" << "com.example.missing"
                                   << "can not find com.example.missing.";
    QTest::newRow("answer not a property list")
            << "garbage" << "com.example.notes" << "can not find com.example.notes.";
    QTest::newRow("phone closes")
            << "close" << "com.example.notes"
            << "mobiledevice_recmsg(msg-length) error, received length: 0.";
    QTest::newRow("phone silent")
            << "stall" << "com.example.notes"
            << "mobiledevice_recmsg(msg-length) error, received length: 0.";
}

void TestAfc::refusedApps()
{
    QFETCH(QString, vendFault);
    QFETCH(QString, identifier);
    QFETCH(QString, error);
    mobiledevice::setLengthTimeoutMs(300);
    QJsonObject houseArrest {{"apps", QJsonObject {{"com.example.notes", QJsonObject()}}}};
    if (!vendFault.isEmpty())
        houseArrest.insert("vendFault", vendFault);
    QVERIFY(scenario({{"houseArrest", houseArrest}}));
    AfcConnection afc(iphonesim::device(kUdid));
    const QString text = thrown([&] { afc.connect(identifier); });
    QVERIFY2(text.startsWith(error), qPrintable(text));
    // The socket of the refused request is closed at once.
    QVERIFY(!afc.isConnected());
    QTRY_COMPARE(openServices(), 0);
}

void TestAfc::faults_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("op"); // the request that meets the fault
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("waits"); // the error comes only after the time limit

    QTest::newRow("short header") << "shortHeader" << 10 << "read AFC header failed." << false;
    QTest::newRow("wrong magic")
            << "badMagic" << 10
            << "read AFC header failed: the answer does not start with the AFC magic." << false;
    QTest::newRow("length beyond what follows")
            << "lengthBeyond" << 10 << "read AFC file block data failed." << true;
    QTest::newRow("length above the cap")
            << "overCap" << 10
            << "read AFC header failed: the answer announces 1099511627776 bytes, more than the "
               "67108864 accepted."
            << false;
    QTest::newRow("this length beyond entire")
            << "lengthsCrossed" << 10
            << "read AFC header failed: the lengths 48 and 64 do not fit together." << false;
    QTest::newRow("status not 0")
            << "status" << 8 << "read AFC failed, received AFC_OP_STATUS, param1=1." << false;
    QTest::newRow("status too short")
            << "shortStatus" << 8 << "read AFC failed, received AFC_OP_STATUS of 4 bytes." << false;
    QTest::newRow("closed mid-answer")
            << "closeMidAnswer" << 10 << "read AFC file block data failed." << false;
    QTest::newRow("bytes after the answer")
            << "trailingBytes" << 15 << "read AFC file failed: 16 bytes after an answer of 16."
            << false;
    QTest::newRow("closed") << "close" << 10 << "read AFC header failed." << false;
    QTest::newRow("silent") << "stall" << 10 << "read AFC header failed." << true;
    QTest::newRow("read answer too long")
            << "tooMuchData" << 15 << "read AFC file failed: 20016 bytes received for 20000 asked."
            << false;
    QTest::newRow("unknown answer")
            << "unknownOp" << 10 << "read AFC failed, Unknown operation code received 99, param1=5."
            << false;
    QTest::newRow("short write") << "stopReading" << 16 << "write AFC file error." << true;
}

void TestAfc::faults()
{
    QFETCH(QString, kind);
    QFETCH(int, op);
    QFETCH(QString, error);
    QFETCH(bool, waits);
    const int limit = 600;
    mobiledevice::setServiceTimeoutMs(limit);
    const QJsonObject files {{"/f.bin", QJsonObject {{"$fill", 300000}}}};
    const QJsonArray faults {QJsonObject {{"op", op}, {"kind", kind}}};
    QVERIFY(scenario({{"afc", QJsonObject {{"files", files}, {"faults", faults}}}}));
    AfcConnection conn(iphonesim::device(kUdid));
    conn.connect();
    const int socket = conn.socket();
    quint64 handle = 0;
    if (op == afc::OpFileRead || op == afc::OpFileWrite)
        handle = mobiledevice_afc_file_open(socket, "/f.bin", op == afc::OpFileRead ? 1 : 3);
    const QByteArray data = randomBytes(200000, 3);
    QByteArray buffer(20000, Qt::Uninitialized);

    QElapsedTimer timer;
    timer.start();
    const QString text = thrown([&] {
        switch (op) {
        case afc::OpGetFileInfo:
            mobiledevice_afc_get_file_info(socket, "/f.bin");
            break;
        case afc::OpRemovePath:
            mobiledevice_afc_remove_path(socket, "/f.bin");
            break;
        case afc::OpFileRead:
            mobiledevice_afc_file_read(socket, handle, buffer.data(), int(buffer.size()));
            break;
        case afc::OpFileWrite:
            mobiledevice_afc_file_write(socket, handle, data.constData(), int(data.size()));
            break;
        }
    });
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(text, error);
    if (waits)
        QVERIFY2(elapsed >= limit - 50, qPrintable(QString::number(elapsed)));
    else
        QVERIFY2(elapsed < limit, qPrintable(QString::number(elapsed)));
    conn.close();
}

void TestAfc::stringCounts_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("error"); // empty: read
    QTest::addColumn<int>("strings"); // read

    const auto names = [](qsizetype n) {
        QByteArray b;
        b.reserve(2 * n);
        for (qsizetype i = 0; i < n; ++i)
            b.append("a\0", 2);
        return b;
    };
    const QString dirError = "read AFC directory failed: the answer holds %1 strings, more than "
                             "the 1000000 accepted.";
    QTest::newRow("listing") << int(afc::OpReadDirectory) << names(1000) << "" << 1000;
    QTest::newRow("listing at the limit")
            << int(afc::OpReadDirectory) << names(afc::kMaxDirectoryNames) << ""
            << int(afc::kMaxDirectoryNames);
    QTest::newRow("listing beyond the limit")
            << int(afc::OpReadDirectory) << names(afc::kMaxDirectoryNames + 1)
            << dirError.arg(afc::kMaxDirectoryNames + 1) << 0;
    // Empty names cost a string each for one byte: 64 MiB of them would
    // take gigabytes.
    QTest::newRow("listing of empty names")
            << int(afc::OpReadDirectory) << QByteArray(8 << 20, '\0') << dirError.arg(8 << 20)
            << 0;
    QTest::newRow("file info") << int(afc::OpGetFileInfo)
                               << QByteArray("st_size\0" "5\0st_ifmt\0S_IFREG\0", 26) << "" << 2;
    QTest::newRow("file info beyond the limit")
            << int(afc::OpGetFileInfo) << names(afc::kMaxInfoStrings + 2)
            << "read AFC file info failed: the answer holds 4098 strings, more than the 4096 "
               "accepted."
            << 0;
}

void TestAfc::stringCounts()
{
    QFETCH(int, op);
    QFETCH(QByteArray, payload);
    QFETCH(QString, error);
    QFETCH(int, strings);
    // A peer on the other end of a socket pair: it answers with the
    // payload whatever it is asked, once the request is in (an answer
    // before it would be bytes no request asked for).
    int fds[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    AfcHeader header(fds[1], afc::OpData);
    header.thisLength = afc::kHeaderSize;
    header.entireLength = afc::kHeaderSize + quint64(payload.size());
    const QByteArray answer = header.toBytes() + payload;
    std::thread peer([fd = fds[1], &answer] {
        const auto receive = [fd](QByteArray &into, qsizetype bytes) {
            into.resize(bytes);
            for (qsizetype got = 0; got < bytes;) {
                const ssize_t n = ::recv(fd, into.data() + got, size_t(bytes - got), 0);
                if (n <= 0)
                    return false;
                got += n;
            }
            return true;
        };
        QByteArray request;
        if (!receive(request, afc::kHeaderSize))
            return;
        const quint64 whole = AfcHeader::fromBytes(request.constData()).entireLength;
        if (whole < afc::kHeaderSize || whole > (1 << 20)
            || !receive(request, qsizetype(whole - afc::kHeaderSize)))
            return;
        for (qsizetype sent = 0; sent < answer.size();) {
            const ssize_t n = ::send(fd, answer.constData() + sent, size_t(answer.size() - sent),
                                     MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
    });
    qsizetype read = -1;
    const QString text = thrown([&] {
        if (op == afc::OpReadDirectory)
            read = mobiledevice_afc_read_directory(fds[0], "/").size();
        else
            read = mobiledevice_afc_get_file_info(fds[0], "/f").size();
    });
    ::close(fds[0]);
    peer.join();
    ::close(fds[1]);
    QCOMPARE(text, error);
    if (error.isEmpty())
        QCOMPARE(read, qsizetype(strings));
}

void TestAfc::outOfStep_data()
{
    QTest::addColumn<QJsonObject>("fault");
    QTest::addColumn<QString>("call"); // info, read, remove or list
    QTest::addColumn<QString>("error"); // the failing call's text

    const QByteArray handle = QByteArray::fromHex("0100000000000000");
    QTest::newRow("late answer to file information")
            << QJsonObject {{"op", 10}, {"path", "/slow"}, {"kind", "late"}, {"value", 1500}}
            << "info"
            << "";
    QTest::newRow("late answer to a read")
            << QJsonObject {{"op", 15}, {"kind", "late"}, {"value", 1500}} << "read"
            << "read AFC header failed.";
    QTest::newRow("late listing") << QJsonObject {{"op", 3}, {"kind", "late"}, {"value", 1500}}
                                  << "list"
                                  << "read AFC header failed.";
    QTest::newRow("entry information cut short")
            << QJsonObject {{"op", 10}, {"path", "/d/a"}, {"kind", "closeMidAnswer"}} << "list"
            << "read AFC file block data failed.";
    QTest::newRow("short header") << QJsonObject {{"op", 8}, {"kind", "shortHeader"}} << "remove"
                                  << "read AFC header failed.";
    QTest::newRow("wrong magic")
            << QJsonObject {{"op", 8}, {"kind", "badMagic"}} << "remove"
            << "read AFC header failed: the answer does not start with the AFC magic.";
    QTest::newRow("unknown answer")
            << QJsonObject {{"op", 8}, {"kind", "unknownOp"}} << "remove"
            << "read AFC failed, Unknown operation code received 99, param1=5.";
    QTest::newRow("data answering a remove")
            << answerFault(8, "", 2, "") << "remove"
            << "read AFC failed, an answer of operation 2 to a request of operation 8.";
    QTest::newRow("read answered with an open result")
            << answerFault(15, "", 14, handle) << "read"
            << "read AFC file failed, an answer of operation 14 to a read.";
    QTest::newRow("read answered with a position result")
            << answerFault(15, "", 19, handle) << "read"
            << "read AFC file failed, an answer of operation 19 to a read.";
    QTest::newRow("read answered with a status 0 carrying data")
            << answerFault(15, "", 1, QByteArray(8, '\0') + "data") << "read"
            << "read AFC failed, received AFC_OP_STATUS of 12 bytes.";
}

void TestAfc::outOfStep()
{
    // After a time-out or an answer that breaks the framing, the socket may
    // be out of step: the connection is closed, and every later call fails
    // plainly instead of reading another request's answer.
    QFETCH(QJsonObject, fault);
    QFETCH(QString, call);
    QFETCH(QString, error);
    mobiledevice::setServiceTimeoutMs(600);
    const QJsonObject files {
            {"/slow", QJsonObject {{"$fill", 1000}}}, {"/other", "other"}, {"/d/a", "a"}};
    QVERIFY(scenario({{"afc", QJsonObject {{"files", files}, {"faults", QJsonArray {fault}}}}}));
    AfcConnection conn(iphonesim::device(kUdid));
    conn.connect();

    AfcFile file;
    char buffer[100];
    if (call == "info") {
        QVERIFY(!AfcFileInfo::fromPath(conn, "/slow").isValid());
    } else if (call == "read") {
        QVERIFY(conn.openForReading("/slow", file));
        QCOMPARE(file.read(buffer, 100), -1);
        QCOMPARE(file.lastError(), error);
        QVERIFY(!file.isOpen());
    } else if (call == "remove") {
        QVERIFY(!conn.removePath("/other"));
        QCOMPARE(conn.lastError(), error);
    } else {
        QCOMPARE(namesOf(conn.listDirectory("/d")), QStringList());
        QCOMPARE(conn.lastError(), error);
    }
    QVERIFY(!conn.isConnected());
    // Nothing more is asked of the phone, and its end of the socket closes.
    const int asked = afcRequests().size();
    const AfcFileInfo other = AfcFileInfo::fromPath(conn, "/other");
    QVERIFY2(!other.isValid(), qPrintable(QString::number(other.size)));
    QVERIFY(!conn.makeDirectory("/new"));
    QCOMPARE(conn.lastError(), QString("The AFC connection is not open."));
    QCOMPARE(file.read(buffer, 100), -1);
    QCOMPARE(afcRequests().size(), asked);
    QTRY_COMPARE(openServices(), 0);
}

void TestAfc::listingNames_data()
{
    QTest::addColumn<QJsonArray>("faults");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("logged"); // the names or sizes in the log's warnings

    const auto names = [](const QStringList &n) {
        return answerFault(3, "/d", 2, zeroEnded(QStringList {".", ".."} + n));
    };
    const auto info = [](const QString &size) {
        return answerFault(10, "/d/a.txt", 2, zeroEnded({"st_size", size, "st_ifmt", "S_IFREG"}));
    };
    const QStringList all {"/d/a.txt", "/d/b.txt", "/d/sub/"};
    const QStringList partOf {"/d/b.txt", "/d/sub/"};
    QTest::newRow("as the phone lists them") << QJsonArray() << all << QStringList();
    QTest::newRow("one entry unreadable") << QJsonArray {QJsonObject {
            {"op", 10}, {"path", "/d/a.txt"}, {"kind", "status"}, {"value", 8}}}
                                          << partOf << QStringList();
    QTest::newRow("empty name") << QJsonArray {names({"", "a.txt"})} << QStringList {"/d/a.txt"}
                                << QStringList {"\"\""};
    QTest::newRow("climbing names")
            << QJsonArray {names({"..", "../x", "../../x", "a.txt", "."})}
            << QStringList {"/d/a.txt"} << QStringList {"\"../x\"", "\"../../x\""};
    QTest::newRow("name holding a slash")
            << QJsonArray {names({"sub/y", "/x", "b.txt"})} << QStringList {"/d/b.txt"}
            << QStringList {"\"sub/y\"", "\"/x\""};
    // A folder holds one entry of a name: a name listed again is asked
    // about once and listed once.
    QTest::newRow("names listed twice")
            << QJsonArray {names({"b.txt", "a.txt", "b.txt", "sub", "a.txt", "b.txt"})}
            << QStringList {"/d/b.txt", "/d/a.txt", "/d/sub/"}
            << QStringList {"\"b.txt\" is listed", "\"a.txt\" is listed", "\"b.txt\" is listed"};
    QTest::newRow("negative size") << QJsonArray {info("-5")} << partOf << QStringList {"\"-5\""};
    QTest::newRow("absurd size") << QJsonArray {info("1152921504606846976")} << partOf
                                 << QStringList {"\"1152921504606846976\""};
    QTest::newRow("size that is no number")
            << QJsonArray {info("12kB")} << partOf << QStringList {"\"12kB\""};
    // What the phone writes stays on the line that quotes it.
    QTest::newRow("name holding a line break")
            << QJsonArray {names({"../x\n(W 09:00:00) forged", "a.txt"})}
            << QStringList {"/d/a.txt"} << QStringList {"\"../x\\n(W 09:00:00) forged\""};
    QTest::newRow("size holding a line break")
            << QJsonArray {info("12\r\n(W 09:00:00) forged")} << partOf
            << QStringList {"\"12\\r\\n(W 09:00:00) forged\""};
    QTest::newRow("largest size believed")
            << QJsonArray {info("281474976710656")} << all << QStringList();
    // The first ten names left out are logged one by one, the rest counted.
    QStringList many;
    QStringList firstTen;
    for (int i = 0; i < 30; ++i) {
        many.append("../" + QString::number(i));
        if (i < 10)
            firstTen.append("\"../" + QString::number(i) + "\"");
    }
    QTest::newRow("many names left out")
            << QJsonArray {names(many + QStringList {"a.txt"})} << QStringList {"/d/a.txt"}
            << firstTen + QStringList {"30 names in all"};
}

void TestAfc::listingNames()
{
    // Names that are no entry of the folder, and entries the phone cannot
    // describe, are left out; the rest of the listing stands.
    QFETCH(QJsonArray, faults);
    QFETCH(QStringList, entries);
    QFETCH(QStringList, logged);
    // Each is logged once (the test fails on a warning that does not come).
    for (const QString &l : logged)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^AFC (listing|file information) of /d.*"
                                                + QRegularExpression::escape(l)));
    const QJsonObject files {{"/x", "x"}, {"/d/a.txt", "a"}, {"/d/b.txt", "b"}, {"/d/sub/y", "y"}};
    QVERIFY(scenario({{"afc", QJsonObject {{"files", files}, {"faults", faults}}}}));
    AfcConnection conn(iphonesim::device(kUdid));
    conn.connect();
    QCOMPARE(namesOf(conn.listDirectory("/d")), entries);
    // No entry was asked about twice.
    QStringList asked = afcRequests("afc 10");
    QCOMPARE(asked.removeDuplicates(), 0);
    // These are answers of the phone, not broken framing: the connection
    // goes on.
    QVERIFY(conn.isConnected());
    QCOMPARE(readAll(conn, "/d/b.txt", 16), QByteArray("b"));
}

void TestAfc::filesOfAClosedConnection()
{
    QVERIFY(scenario(
            {{"afc",
              QJsonObject {{"files", QJsonObject {{"/a.txt", "aaaa"}, {"/b.txt", "bbbb"}}}}}}));
    char buffer[16];
    // A file never opened sends nothing anywhere.
    AfcFile never;
    QCOMPARE(never.read(buffer, 16), -1);
    QCOMPARE(never.lastError(), QString("The AFC file is not open."));
    QCOMPARE(never.write("x", 1), -1);

    // A file of a closed connection sends nothing, even when a new
    // connection has its socket's number and a file of the same handle.
    AfcConnection first(iphonesim::device(kUdid));
    first.connect();
    AfcFile stale;
    QVERIFY(first.openForReading("/a.txt", stale));
    first.close();
    QVERIFY(!stale.isOpen());
    AfcConnection second(iphonesim::device(kUdid));
    second.connect();
    AfcFile current;
    QVERIFY(second.openForReading("/b.txt", current));
    QCOMPARE(current.handle(), stale.handle());
    QCOMPARE(stale.read(buffer, 16), -1);
    QCOMPARE(stale.lastError(), QString("The AFC connection of the file is closed."));
    QCOMPARE(stale.write("x", 1), -1);
    stale.close();
    QCOMPARE(current.read(buffer, 16), 4);
    QCOMPARE(QByteArray(buffer, 4), QByteArray("bbbb"));
    QCOMPARE(afcRequests("afc 20"), QStringList());

    // A file that outlives its connection object.
    AfcFile outliving;
    {
        AfcConnection third(iphonesim::device(kUdid));
        third.connect();
        QVERIFY(third.openForReading("/a.txt", outliving));
    }
    QCOMPARE(outliving.read(buffer, 16), -1);
    QCOMPARE(outliving.lastError(), QString("The AFC connection of the file is closed."));
    outliving.close();
    QCOMPARE(afcRequests("afc 20"), QStringList());
}

void TestAfc::refusedMidTransfer_data()
{
    QTest::addColumn<int>("op");
    QTest::addColumn<int>("before"); // bytes written to the file by an earlier call
    QTest::addColumn<int>("skip"); // chunks of the call that go through first
    QTest::addColumn<int>("result"); // of the call that meets the refusal
    QTest::addColumn<bool>("usable"); // the file afterwards

    const int read = afc::OpFileRead;
    const int write = afc::OpFileWrite;
    QTest::newRow("read, first chunk refused") << read << 0 << 0 << -1 << true;
    QTest::newRow("read, second chunk refused") << read << 0 << 1 << -1 << false;
    // Writes of 100,000 bytes: four chunks. The phone refuses one and would
    // take every chunk after it.
    for (const int before : {0, 1000}) {
        const QString start = before ? "write after 1000 bytes, " : "write, ";
        const char *const nth[] = {"first", "second", "third", "last"};
        for (int chunk = 0; chunk < 4; ++chunk)
            QTest::newRow(qPrintable(start + nth[chunk] + " chunk refused"))
                    << write << before << chunk << (chunk ? chunk * 32768 : -1) << true;
    }
}

void TestAfc::refusedMidTransfer()
{
    // The phone refuses one chunk of a 100,000-byte read or write with a
    // status. No caller may take the bytes after the refusal for the
    // file's start, nor believe the phone holds less (or more) than it does.
    QFETCH(int, op);
    QFETCH(int, before);
    QFETCH(int, skip);
    QFETCH(int, result);
    QFETCH(bool, usable);
    const QByteArray stored = randomBytes(200000, 5);
    // An earlier write is one request.
    const QJsonArray faults {QJsonObject {
            {"op", op}, {"skip", skip + (before ? 1 : 0)}, {"kind", "status"}, {"value", 7}}};
    const QJsonObject files {
            {"/f.bin", QJsonObject {{"$data", QString::fromLatin1(stored.toBase64())}}}};
    QVERIFY(scenario({{"afc", QJsonObject {{"files", files}, {"faults", faults}}}}));
    AfcConnection afc(iphonesim::device(kUdid));
    afc.connect();
    const QString refusal = "read AFC failed, received AFC_OP_STATUS, param1=7.";
    const QString lost = "The AFC file's position is unknown after a transfer broken off midway; "
                         "open the file again.";
    AfcFile file;
    if (op == afc::OpFileRead) {
        QVERIFY(afc.openForReading("/f.bin", file));
        QByteArray buffer(100000, Qt::Uninitialized);
        QCOMPARE(file.read(buffer.data(), 100000), result);
        QCOMPARE(file.lastError(), refusal);
        QCOMPARE(file.isOpen(), usable);
        const int asked = afcRequests("afc 15").size();
        const int n = file.read(buffer.data(), 100000);
        if (usable) {
            // Nothing moved: the next read starts at the file's start.
            QCOMPARE(n, 100000);
            QCOMPARE(buffer, stored.left(100000));
        } else {
            // The phone's position moved by bytes the caller was not
            // given: every later call refuses plainly, nothing is asked.
            QCOMPARE(n, -1);
            QCOMPARE(file.lastError(), lost);
            QCOMPARE(file.write("x", 1), -1);
            QCOMPARE(afcRequests("afc 15").size(), asked);
        }
        file.close();
        QCOMPARE(afcRequests("afc 20").size(), 1);
        // The connection stays usable.
        QCOMPARE(readAll(afc, "/f.bin", 1 << 20), stored);
        return;
    }
    const QByteArray earlier = randomBytes(before, 7);
    const QByteArray data = randomBytes(100000, 6);
    QVERIFY(afc.openForWriting("/f.bin", file));
    QCOMPARE(file.write(earlier.constData(), before), before);
    const int sentBefore = afcRequests("afc 16").size();
    QCOMPARE(file.write(data.constData(), int(data.size())), result);
    QCOMPARE(file.lastError(), refusal);
    QCOMPARE(file.isOpen(), usable);
    // Nothing left after the refused chunk: the phone had nothing more it
    // could store out of place.
    QCOMPARE(afcRequests("afc 16").size() - sentBefore, skip + 1);
    // Every answer was read: the connection is in step. The phone holds
    // exactly the bytes it confirmed, in order; the next write goes on after
    // them.
    const int held = qMax(result, 0);
    QCOMPARE(AfcFileInfo::fromPath(afc, "/f.bin").size, qint64(before + held));
    QCOMPARE(readAll(afc, "/f.bin", 1 << 20), earlier + data.left(held));
    QCOMPARE(file.write(data.constData() + held, int(data.size()) - held), int(data.size()) - held);
    QVERIFY(file.close());
    QCOMPARE(readAll(afc, "/f.bin", 1 << 20), earlier + data);
    QVERIFY(afc.isConnected());
}

void TestAfc::answersOutOfStep_data()
{
    QTest::addColumn<QJsonArray>("faults");
    QTest::addColumn<QString>("call"); // write, read, remove, open or lock
    QTest::addColumn<int>("length"); // of a write or read
    QTest::addColumn<int>("result"); // of a write or read, or 1 (true) / 0 (false)
    QTest::addColumn<int>("requests"); // of the call's operation the phone saw
    QTest::addColumn<QString>("error"); // of the call; empty when it succeeded
    QTest::addColumn<int>("held"); // bytes of the written file on the phone

    const auto doubled = [](int op, int skip) { return skipFault(op, skip, "double"); };
    const int write = afc::OpFileWrite;
    const int read = afc::OpFileRead;
    // A write of 100,000 bytes is four chunks. Refusing faults come first:
    // a fault that fires keeps those after it from counting the request.
    QTest::newRow("write, first answer doubled, last chunk refused")
            << QJsonArray {refusal(write, 3), doubled(write, 0)} << "write" << 100000 << -1 << 1
            << strayBytes(write) << 32768;
    QTest::newRow("write, third answer doubled, last chunk refused")
            << QJsonArray {refusal(write, 3), doubled(write, 2)} << "write" << 100000 << -1 << 3
            << strayBytes(write) << 98304;
    QTest::newRow("write, second answer doubled") << QJsonArray {doubled(write, 1)} << "write"
                                                  << 100000 << -1 << 2 << strayBytes(write) << 65536;
    // The last answer doubled: the call itself is whole, the next request
    // meets the stray answer.
    QTest::newRow("write, last answer doubled")
            << QJsonArray {doubled(write, 3)} << "write" << 100000 << 100000 << 4 << "" << 100000;
    QTest::newRow("write, stray bytes after an answer")
            << QJsonArray {QJsonObject {
                       {"op", write},
                       {"kind", "double"},
                       {"payload", QString::fromLatin1(QByteArray("xyz").toBase64())}}}
            << "write" << 100000 << -1 << 1 << strayBytes(write) << 32768;
    QTest::newRow("write answered with a status of 16 bytes")
            << QJsonArray {answerFault(write, "", 1, QByteArray(16, '\0'))} << "write" << 100000
            << -1 << 1 << "read AFC failed, received AFC_OP_STATUS of 16 bytes." << 0;
    QTest::newRow("write answered with a status of 4 bytes")
            << QJsonArray {QJsonObject {{"op", write}, {"kind", "shortStatus"}}} << "write"
            << 100000 << -1 << 1 << "read AFC failed, received AFC_OP_STATUS of 4 bytes." << 0;
    // The answer and its copy leave in one send: the copy's first bytes are
    // there before the answer's last ones.
    QTest::newRow("read, first of two answers doubled")
            << QJsonArray {doubled(read, 0)} << "read" << 100000 << -1 << 1 << strayBytes(read) << 0;
    // The call is whole; the next read must not take the copy for the
    // file's next bytes.
    QTest::newRow("read, the answer of a call doubled")
            << QJsonArray {doubled(read, 0)} << "read" << 10000 << 10000 << 1 << "" << 0;
    QTest::newRow("read answer longer than asked")
            << QJsonArray {QJsonObject {{"op", read}, {"kind", "tooMuchData"}}} << "read" << 10000
            << -1 << 1 << "read AFC file failed: 10016 bytes received for 10000 asked." << 0;
    QTest::newRow("remove answered twice")
            << QJsonArray {doubled(afc::OpRemovePath, 0)} << "remove" << 0 << 1 << 1 << "" << 0;
    QTest::newRow("lock answered twice")
            << QJsonArray {doubled(afc::OpFileLock, 0)} << "lock" << 0 << 1 << 1 << "" << 0;
    QTest::newRow("open answered twice")
            << QJsonArray {doubled(afc::OpFileOpen, 1)} << "open" << 0 << 1 << 2 << "" << 0;
    QTest::newRow("open result of 4 bytes")
            << QJsonArray {answerFault(afc::OpFileOpen, "/g.bin", 14, QByteArray(4, '\1'))}
            << "open" << 0 << 0 << 2 << "open AFC file failed: the handle has 4 bytes." << 0;
    QTest::newRow("open result of 12 bytes")
            << QJsonArray {answerFault(afc::OpFileOpen, "/g.bin", 14, QByteArray(12, '\1'))}
            << "open" << 0 << 0 << 2 << "open AFC file failed: the handle has 12 bytes." << 0;
}

void TestAfc::answersOutOfStep()
{
    // Nothing on the wire pairs an answer with its request but their order:
    // an answer sent twice, bytes nobody asked for, or an answer that does
    // not fit its request leaves every later answer one off. Whatever shows
    // it closes the connection and fails the call that sees it; no call is
    // reported whole on another request's answer.
    QFETCH(QJsonArray, faults);
    QFETCH(QString, call);
    QFETCH(int, length);
    QFETCH(int, result);
    QFETCH(int, requests);
    QFETCH(QString, error);
    QFETCH(int, held);
    const QByteArray stored = randomBytes(200000, 9);
    const QJsonObject files {
            {"/f.bin", QJsonObject {{"$data", QString::fromLatin1(stored.toBase64())}}},
            {"/g.bin", "g"}};
    QVERIFY(scenario({{"afc", QJsonObject {{"files", files}, {"faults", faults}}}}));
    AfcConnection conn(iphonesim::device(kUdid));
    conn.connect();
    const QByteArray data = randomBytes(length, 10);
    QByteArray buffer(length, Qt::Uninitialized);
    AfcFile file;
    int op = 0;
    int got = 0;
    QString text;
    if (call == "write" || call == "read") {
        op = call == "write" ? afc::OpFileWrite : afc::OpFileRead;
        QVERIFY(call == "write" ? conn.openForWriting("/f.bin", file)
                                : conn.openForReading("/f.bin", file));
        got = call == "write" ? file.write(data.constData(), length)
                              : file.read(buffer.data(), length);
        text = file.lastError();
    } else if (call == "remove") {
        op = afc::OpRemovePath;
        got = conn.removePath("/g.bin");
        text = conn.lastError();
    } else if (call == "lock") {
        op = afc::OpFileLock;
        QVERIFY(conn.openForReading("/g.bin", file));
        got = mobiledevice_afc_file_lock(conn.socket(), file.handle(), 2) == 0;
    } else {
        op = afc::OpFileOpen;
        QVERIFY(conn.openForReading("/f.bin", file));
        AfcFile other;
        got = conn.openForReading("/g.bin", other);
        text = conn.lastError();
    }
    QCOMPARE(got, result);
    QCOMPARE(text, error);
    QCOMPARE(afcRequests(QStringLiteral("afc %1").arg(op)).size(), requests);
    if (call == "read" && got > 0)
        QCOMPARE(buffer.left(got), stored.left(got));
    // Whatever the call gave, the connection is out of step by now: the
    // next request is never sent (and no read takes the copy for the
    // file's next bytes).
    if (call == "read" && got > 0)
        QCOMPARE(file.read(buffer.data(), length), -1);
    const int asked = afcRequests().size();
    QVERIFY(!AfcFileInfo::fromPath(conn, "/f.bin").isValid());
    QVERIFY(!conn.isConnected());
    QVERIFY(!file.isOpen());
    QVERIFY(!file.close());
    QCOMPARE(afcRequests().size(), asked);
    QTRY_COMPARE(openServices(), 0);
    // A written file holds the chunks the phone confirmed, in order, and
    // nothing after them.
    if (call == "write") {
        AfcConnection again(iphonesim::device(kUdid));
        again.connect();
        QCOMPARE(readAll(again, "/f.bin", 1 << 20), data.left(held));
    }
}

void TestAfc::lateCopyOfAnAnswer_data()
{
    QTest::addColumn<QJsonArray>("faults");
    QTest::addColumn<QString>("call"); // write or read
    QTest::addColumn<int>("length"); // of the call
    QTest::addColumn<int>("result"); // of the call
    QTest::addColumn<QString>("error"); // of the call; empty when it reported success
    QTest::addColumn<bool>("closed"); // what close() gives
    QTest::addColumn<QString>("closeError"); // the file's lastError after close
    QTest::addColumn<int>("held"); // bytes of the written file on the phone

    const auto late = [](int op, int skip) { return skipFault(op, skip, "lateCopy"); };
    const int write = afc::OpFileWrite;
    const int read = afc::OpFileRead;
    const int close = afc::OpFileClose;
    // A write of 100,000 bytes is four chunks; the copy of one chunk's
    // answer arrives with the next chunk's answer, and is taken for it.
    QTest::newRow("write, late copy of the third answer, last chunk refused")
            << QJsonArray {refusal(write, 3), late(write, 2)} << "write" << 100000 << 100000 << ""
            << false << strayBytes(close) << 98304;
    QTest::newRow("write, late copy of the second answer, third chunk refused")
            << QJsonArray {refusal(write, 2), late(write, 1)} << "write" << 100000 << -1
            << strayBytes(write) << false << strayBytes(write) << 65536;
    QTest::newRow("write, late copy of the first answer")
            << QJsonArray {late(write, 0)} << "write" << 100000 << -1 << strayBytes(write) << false
            << strayBytes(write) << 65536;
    // A read of two whole chunks: the copy of the first chunk's data is
    // taken for the second's.
    QTest::newRow("read, late copy of the first of two answers")
            << QJsonArray {late(read, 0)} << "read" << 131072 << 131072 << "" << false
            << strayBytes(close) << 0;
    // The copy is longer than the second chunk asks for.
    QTest::newRow("read, late copy of the first answer, a short second chunk")
            << QJsonArray {late(read, 0)} << "read" << 100000 << -1
            << "read AFC file failed: 65536 bytes received for 34464 asked." << false
            << "read AFC file failed: 65536 bytes received for 34464 asked." << 0;
}

void TestAfc::lateCopyOfAnAnswer()
{
    // A copy of an answer that arrives only after the next request has left
    // is read as that request's answer: nothing on the wire tells the two
    // apart, so the call may report bytes the phone refused, or a read the
    // copy's bytes. The stray answer shows at the next request: closing the
    // file fails then, and so the caller learns the transfer is not whole.
    QFETCH(QJsonArray, faults);
    QFETCH(QString, call);
    QFETCH(int, length);
    QFETCH(int, result);
    QFETCH(QString, error);
    QFETCH(bool, closed);
    QFETCH(QString, closeError);
    QFETCH(int, held);
    const QByteArray stored = randomBytes(200000, 9);
    const QJsonObject files {
            {"/f.bin", QJsonObject {{"$data", QString::fromLatin1(stored.toBase64())}}}};
    QVERIFY(scenario({{"afc", QJsonObject {{"files", files}, {"faults", faults}}}}));
    AfcConnection conn(iphonesim::device(kUdid));
    conn.connect();
    const QByteArray data = randomBytes(length, 10);
    QByteArray buffer(length, Qt::Uninitialized);
    AfcFile file;
    QVERIFY(call == "write" ? conn.openForWriting("/f.bin", file)
                            : conn.openForReading("/f.bin", file));
    const int got = call == "write" ? file.write(data.constData(), length)
                                    : file.read(buffer.data(), length);
    QCOMPARE(got, result);
    QCOMPARE(file.lastError(), error);
    QCOMPARE(file.close(), closed);
    QCOMPARE(file.lastError(), closeError);
    QVERIFY(!conn.isConnected());
    QTRY_COMPARE(openServices(), 0);
    if (call == "read") {
        // What the read gave past its first chunk is the copy's.
        if (got > 0)
            QCOMPARE(buffer.mid(afc::kReadChunk), stored.left(got - afc::kReadChunk));
        return;
    }
    AfcConnection again(iphonesim::device(kUdid));
    again.connect();
    QCOMPARE(readAll(again, "/f.bin", 1 << 20), data.left(held));
}

void TestAfc::statusCodes_data()
{
    QTest::addColumn<QString>("call"); // remove, close, lock, write or read
    QTest::addColumn<quint64>("code");

    // A status code is 64 bits on the wire; only one of 0 is a success,
    // whatever its low 32 bits.
    for (const char *call : {"remove", "close", "lock", "write", "read"})
        for (const quint64 code :
             {quint64(7), quint64(1) << 32, (quint64(1) << 32) + 7, ~quint64(0)})
            QTest::addRow("%s, %llu", call, qulonglong(code)) << QString(call) << code;
}

void TestAfc::statusCodes()
{
    // The phone answers one request with a status of the code given: on
    // every path that reads a status, the request is refused, and the
    // socket stays in step (the answer was whole).
    QFETCH(QString, call);
    QFETCH(quint64, code);
    const int op = call == "remove" ? afc::OpRemovePath
            : call == "close"       ? afc::OpFileClose
            : call == "lock"        ? afc::OpFileLock
            : call == "write"       ? afc::OpFileWrite
                                    : afc::OpFileRead;
    char bytes[8];
    qToLittleEndian(code, bytes);
    const QJsonArray faults {answerFault(op, "", afc::OpStatus, QByteArray(bytes, 8))};
    QVERIFY(scenario(
            {{"afc",
              QJsonObject {{"files", QJsonObject {{"/f.bin", "abcdef"}}}, {"faults", faults}}}}));
    AfcConnection conn(iphonesim::device(kUdid));
    conn.connect();
    const QString refusal
            = QStringLiteral("read AFC failed, received AFC_OP_STATUS, param1=%1.").arg(code);
    AfcFile file;
    if (call == "remove") {
        QVERIFY(!conn.removePath("/f.bin"));
        QCOMPARE(conn.lastError(), refusal);
    } else if (call == "lock") {
        QVERIFY(conn.openForReading("/f.bin", file));
        const quint32 status = mobiledevice_afc_file_lock(conn.socket(), file.handle(), 2);
        // A code beyond 32 bits is told as the largest one, never as its
        // low bits.
        QCOMPARE(status, quint32(qMin<quint64>(code, 0xFFFFFFFFu)));
        QVERIFY(file.close());
    } else if (call == "close") {
        QVERIFY(conn.openForWriting("/f.bin", file));
        QCOMPARE(file.write("xyz", 3), 3);
        QVERIFY(!file.close());
        QCOMPARE(file.lastError(), refusal);
    } else if (call == "write") {
        QVERIFY(conn.openForWriting("/f.bin", file));
        QCOMPARE(file.write("xyz", 3), -1);
        QCOMPARE(file.lastError(), refusal);
        QVERIFY(file.close());
    } else {
        QVERIFY(conn.openForReading("/f.bin", file));
        char buffer[16];
        QCOMPARE(file.read(buffer, 16), -1);
        QCOMPARE(file.lastError(), refusal);
        QCOMPARE(file.read(buffer, 16), 6);
        QVERIFY(file.close());
    }
    QVERIFY(conn.isConnected());
    QVERIFY(AfcFileInfo::fromPath(conn, "/f.bin").isFile());
}

void TestAfc::modificationTimes_data()
{
    QTest::addColumn<QString>("mtime"); // the phone's "st_mtime"; "-" for none
    QTest::addColumn<QDateTime>("modified"); // null when unknown

    const auto at = [](qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC); };
    QTest::newRow("nanoseconds") << "1700000000123456789" << at(1700000000123);
    QTest::newRow("epoch") << "0" << at(0);
    QTest::newRow("none") << "-" << QDateTime();
    QTest::newRow("empty") << "" << QDateTime();
    QTest::newRow("no number") << "yesterday" << QDateTime();
    QTest::newRow("number and text") << "1700000000123456789ns" << QDateTime();
    QTest::newRow("negative") << "-1000000" << QDateTime();
    QTest::newRow("beyond 64 bits") << "18446744073709551616" << QDateTime();
}

void TestAfc::modificationTimes()
{
    // A time the phone does not give as a count of nanoseconds is unknown,
    // not 1970; the rest of the record stands.
    QFETCH(QString, mtime);
    QFETCH(QDateTime, modified);
    QStringList info {"st_size", "6", "st_ifmt", "S_IFREG"};
    if (mtime != "-")
        info += QStringList {"st_mtime", mtime};
    const QJsonArray faults {
            answerFault(afc::OpGetFileInfo, "/f.bin", afc::OpData, zeroEnded(info))};
    QVERIFY(scenario(
            {{"afc",
              QJsonObject {{"files", QJsonObject {{"/f.bin", "abcdef"}}}, {"faults", faults}}}}));
    AfcConnection conn(iphonesim::device(kUdid));
    conn.connect();
    const AfcFileInfo record = AfcFileInfo::fromPath(conn, "/f.bin");
    QVERIFY(record.isFile());
    QCOMPARE(record.size, qint64(6));
    QCOMPARE(record.modified.isNull(), modified.isNull());
    if (!modified.isNull())
        QCOMPARE(record.modified, modified);
}

QTEST_MAIN(TestAfc)
#include "tst_afc.moc"
