// The DeviceLink message layer and the backup and sync clients over it,
// against the simulated phones of the Apple stand-ins: the handshake, each
// kind of link message, "Hello" and a backup driven by a scripted phone, a
// sync session of one data class, a cancelled one, and a phone that lies
// about lengths, falls silent or hangs up.

#include "iphone/devicelink.h"
#include "iphone/filerelay.h"
#include "iphone/housearrest.h"
#include "iphone/mobilebackup2.h"
#include "iphone/mobiledevice.h"
#include "iphone/mobilesync.h"
#include "iphone/plistexpansion.h"
#include "tests/support/bplistfixture.h"
#include "tests/support/iphonesim.h"
#include "tests/support/testenv.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <stdexcept>
#include <thread>

namespace {

// The one simulated device every test talks to; scenario() installs it under this identifier, and
// phone(), received(), formats() and openServices() all look it up by the same name.
const QString kUdid = QStringLiteral("LINK1");
// The only data class the sync scenarios declare, so any other class name, such as the one in
// refusedAndCancelledSync, is one the simulated phone does not know.
const QString kContacts = QStringLiteral("com.apple.Contacts");

// Builds a scenario of exactly one device: "udid" goes in first and each key of extra is inserted
// after it, so a key of extra with the same name would replace it. Setting a scenario replaces the
// previous one, so each test starts from a phone of its own. The result is what setScenario
// reports, which the callers wrap in QVERIFY.
bool scenario(const QJsonObject &extra)
{
    QJsonObject d {{"udid", kUdid}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        d.insert(it.key(), it.value());
    return iphonesim::setScenario(QJsonObject {{"devices", QJsonArray {d}}});
}

AMDeviceRef phone()
{
    // Looked up on every call, so it must come after the scenario() that created the device.
    return iphonesim::device(kUdid);
}

template<typename F> QString thrown(F &&f)
{
    // Turns a std::exception into its what() text, read as UTF-8, so that tests can compare error
    // prefixes; an empty result means f returned normally. Only std::exception and its subclasses
    // are caught.
    try {
        f();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// What the phone received, as XML property lists.
QStringList received()
{
    QStringList all;
    // The tests index this list by position: entry 0 is the answer to the version exchange, and
    // later entries follow in the order the client sent them, as whatGoesOnTheWire and
    // syncOfAnEmptyClass show.
    for (const QJsonValue &r : iphonesim::report(kUdid).value("requests").toArray())
        all.append(r.toString());
    return all;
}

// The format of each property list the phone received: "binary" or "xml".
QStringList formats()
{
    QStringList all;
    // Runs parallel to received(): entry i is the format of message i, so the tests can compare it
    // with a list of the same length.
    for (const QJsonValue &f : iphonesim::report(kUdid).value("formats").toArray())
        all.append(f.toString());
    return all;
}

int openServices()
{
    // Gives -1 when the report holds no count, which the "<= 0" check in cleanup also accepts.
    return iphonesim::report(kUdid).value("openServices").toInt(-1);
}

// A message's text without the XML around it: "<string>a</string>" pieces
// and the like, with white space removed, for comparisons.
QString compact(const QString &xml)
{
    QString s = xml;
    // Strips the XML declaration, the DOCTYPE, the plist tags and every white-space character,
    // including spaces inside values: "Preparing to get changes for device" compares as
    // "Preparingtogetchangesfordevice", as syncSession expects.
    s.remove(QRegularExpression("<\\?xml[^>]*>|<!DOCTYPE[^>]*>|<plist[^>]*>|</plist>|\\s"));
    return s;
}

// A socket closed on every way out of a test.
struct Socket
{
    // Runs when the test function returns, so every socket is closed before cleanup() waits for
    // the phone to report no open service.
    ~Socket()
    {
        if (fd)
            mobiledevice_close_socket(fd);
    }
    // 0 stands for "no socket": the start functions leave it at 0 when they fail, which handshake
    // and faults check.
    int fd = 0;
};

CFType dictionary(std::initializer_list<std::pair<const char *, CFType>> entries)
{
    // Keys are converted from Latin-1 and values kept as given; the tests use it to write message
    // bodies inline.
    CFType d = CFType::newDictionary();
    for (const auto &e : entries)
        d.setValue(QString::fromLatin1(e.first), e.second);
    return d;
}

CFType text(const char *s)
{
    // Converts a UTF-8 C string to a string value.
    return CFType::fromString(QString::fromUtf8(s));
}

} // namespace

class TestDeviceLink : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void handshake_data();
    void handshake();
    void linkMessages_data();
    void linkMessages();
    void whatGoesOnTheWire();
    void hello_data();
    void hello();
    void backupDrivenByThePhone();
    void requestBodies();
    void cloudBackupSwitch();
    void errorCodesThatCannotBeRead_data();
    void errorCodesThatCannotBeRead();
    void messagesThatCannotBeWritten_data();
    void messagesThatCannotBeWritten();
    void syncSession();
    void syncOfAnEmptyClass();
    void refusedAndCancelledSync_data();
    void refusedAndCancelledSync();
    void syncLimits_data();
    void syncLimits();
    void tetheredSwitch();
    void faults_data();
    void faults();
    void announcedLengthIsNotAllocated();
    void expansion_data();
    void expansion();
    void sharedValues_data();
    void sharedValues();
    void deepNesting_data();
    void deepNesting();
    void lateAnswers_data();
    void lateAnswers();
    void failureTextsAreCut();
    void finishTimeoutOfLongServiceLimits();

private:
    TestEnv m_env;
    // The number of live simulator objects right after loading; at the end the count must fall
    // back to it, showing that the tests together released everything they created.
    long m_baseline = 0;
};

void TestDeviceLink::initTestCase()
{
    QString error;
    // Loading happens once for the whole run; on failure the simulator's error text becomes the
    // failure message.
    QVERIFY2(iphonesim::load(&error), qPrintable(error));
    // Taken after loading, so objects that loading itself keeps alive are not counted as leaks.
    m_baseline = iphonesim::liveObjects();
}

void TestDeviceLink::init()
{
    // Resets every limit and time-out that single tests lower (syncLimits, faults, lateAnswers,
    // messagesThatCannotBeWritten), so the values of one test never carry over into the next;
    // 20000 ms gives the simulated phone ample time.
    mobilesync::setLimits({});
    mobiledevice::setMessageLimits({});
    mobiledevice::setServiceTimeoutMs(20000);
    mobiledevice::setLengthTimeoutMs(20000);
}

void TestDeviceLink::cleanup()
{
    // QTRY polls because the phone may register a closed service a little after the client closed
    // it; only then is the device list emptied for the next test.
    QTRY_VERIFY(openServices() <= 0);
    iphonesim::setScenario(QJsonObject {{"devices", QJsonArray()}});
}

void TestDeviceLink::cleanupTestCase()
{
    // Polled until every object the tests created has been released, or until the default QTRY
    // time-out fails the run.
    QTRY_COMPARE(iphonesim::liveObjects(), m_baseline);
    iphonesim::shutdown();
}

void TestDeviceLink::handshake_data()
{
    // link is the mobilebackup2 part of the scenario, error the expected start of the exception
    // text (empty: the start succeeds), and sent the compacted messages the phone must have
    // received.
    QTest::addColumn<QJsonObject>("link");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("sent");

    const QString versionsOk = "<array><string>DLMessageVersionExchange</string><string>"
                               "DLVersionsOk</string></array>";
    QTest::newRow("version exchange") << QJsonObject() << "" << QStringList {versionsOk};
    // With deviceReadyFirst the client sends nothing: the expected list of received messages is
    // empty.
    QTest::newRow("ready at once")
            << QJsonObject {{"deviceReadyFirst", true}} << "" << QStringList();
    // The phone answers the version exchange and then names something other than the ready
    // message, so the start fails after its one message.
    QTest::newRow("not ready after the answer")
            << QJsonObject {{"readyName", "DLMessageNotReady"}}
            << "invalid feedback after send DLMessageVersionExchange.\n<?xml"
            << QStringList {versionsOk};
}

void TestDeviceLink::handshake()
{
    QFETCH(QJsonObject, link);
    QFETCH(QString, error);
    QFETCH(QStringList, sent);
    QVERIFY(scenario({{"mobilebackup2", link}}));
    Socket s;
    // Thrown from inside the start, before it has handed any socket back, so s.fd stays 0 in the
    // error case.
    const QString text = thrown([&] { mobiledevice_backup2_start(phone(), &s.fd); });
    if (error.isEmpty()) {
        QCOMPARE(text, QString());
        QVERIFY(s.fd != 0);
    } else {
        // The error text is a fixed prefix followed by the phone's message as XML, which must
        // carry the unexpected name.
        QVERIFY2(text.startsWith(error) && text.contains("DLMessageNotReady"), qPrintable(text));
        // A failed start leaves no socket open.
        QCOMPARE(s.fd, 0);
        QTRY_COMPARE(openServices(), 0);
    }
    QStringList got;
    for (const QString &r : received())
        got.append(compact(r));
    // Compacted text is compared, so layout differences in the logged XML do not matter.
    QCOMPARE(got, sent);
    // The version answer goes out as XML.
    QCOMPARE(formats(), QStringList(sent.size(), "xml"));
}

void TestDeviceLink::linkMessages_data()
{
    // Each row is one message the phone sends twice: once for the generic link reader and once for
    // the process-message reader; a leading "!" marks an expected error text.
    QTest::addColumn<QString>("message"); // JSON of what the phone sends
    QTest::addColumn<QString>("anyMessage"); // the name, or !error
    QTest::addColumn<QString>("processMessage"); // the body's MessageName, or !error

    const QString notDL = "!Did not receive a DL* message as expected.";
    const QString notProcess = "!Did not receive DLMessageProcessMessage as expected.";
    // The body's MessageName is "X", so both readers accept it and the second returns the body.
    QTest::newRow("process message") << R"(["DLMessageProcessMessage", {"MessageName": "X"}])"
                                     << "DLMessageProcessMessage" << "X";
    // Without a body the process reader still succeeds and yields no MessageName, read as the
    // empty string.
    QTest::newRow("process message without body")
            << R"(["DLMessageProcessMessage"])" << "DLMessageProcessMessage" << "";
    QTest::newRow("disconnect") << R"(["DLMessageDisconnect", "bye"])" << "DLMessageDisconnect"
                                << notProcess;
    QTest::newRow("free disk space") << R"(["DLMessageGetFreeDiskSpace"])"
                                     << "DLMessageGetFreeDiskSpace" << notProcess;
    QTest::newRow("contents of directory") << R"(["DLContentsOfDirectory", "/x"])"
                                           << "DLContentsOfDirectory" << notProcess;
    // Any name beginning "DL" in any letter case is a link message; only
    // the exact "DLMessageProcessMessage" is a process message.
    QTest::newRow("lower-case dl") << R"(["dlMessageProcessMessage", {}])"
                                   << "dlMessageProcessMessage" << notProcess;
    QTest::newRow("other letter case") << R"(["DLMESSAGEPROCESSMESSAGE", {}])"
                                       << "DLMESSAGEPROCESSMESSAGE" << notProcess;
    QTest::newRow("mixed letter case") << R"(["dLx"])"
                                       << "dLx" << notProcess;
    QTest::newRow("unknown DL name") << R"(["DLMessageWhatever"])"
                                     << "DLMessageWhatever" << notProcess;
    QTest::newRow("DL alone") << R"(["DL"])"
                              << "DL" << notProcess;
    // Names shorter than two characters, names where "DL" does not begin the text, non-array
    // messages, empty arrays and arrays whose first element is not a string are rejected by both
    // readers with the same text.
    QTest::newRow("D alone") << R"(["D"])" << notDL << notDL;
    QTest::newRow("DL not at the start") << R"(["xDLMessagePing"])" << notDL << notDL;
    QTest::newRow("sync name") << R"(["SDMessageProcessChanges"])" << notDL << notDL;
    QTest::newRow("dictionary") << R"({"a": 1})" << notDL << notDL;
    QTest::newRow("empty array") << "[]" << notDL << notDL;
    QTest::newRow("name not a string") << "[7]" << notDL << notDL;
}

void TestDeviceLink::linkMessages()
{
    QFETCH(QString, message);
    QFETCH(QString, anyMessage);
    QFETCH(QString, processMessage);
    // Wrapped in brackets so that any message text, the dictionary row included, comes out of the
    // parser as one QJsonValue.
    const QJsonValue m = QJsonDocument::fromJson("[" + message.toUtf8() + "]").array().at(0);
    // The "Probe" script answers one request with m twice, one copy for each reader below.
    QVERIFY(scenario({{"mobilebackup2",
                       QJsonObject {{"scripts", QJsonObject {{"Probe", QJsonArray {m, m}}}}}}}));
    Socket s;
    mobiledevice_backup2_start(phone(), &s.fd);
    mobiledevice_backup2_send_message(s.fd, "Probe", CFType::newDictionary());

    CFType whole;
    QString name;
    // The reader's name is used as it stands; the empty CFType() is passed as the last argument in
    // every call here.
    QString text = thrown([&] { mobiledevice_link_sc_recv_dlmessaeg(s.fd, whole, name, CFType()); });
    // On success the name read must match; on failure the exception text, prefixed with "!", must
    // match.
    QCOMPARE(text.isEmpty() ? name : "!" + text, anyMessage);
    if (text.isEmpty())
        QVERIFY(whole.isArray());

    CFType body;
    CFType received;
    text = thrown([&] {
        // received is filled with the whole message that arrived, while the return value is only
        // its body.
        body = mobiledevice_link_sc_recv_process_message(s.fd, CFType(), &received);
    });
    QCOMPARE(text.isEmpty() ? body.value("MessageName").toQString() : "!" + text, processMessage);
    // Only checked on success, since received is not filled in the rows that throw.
    if (text.isEmpty())
        QCOMPARE(devicelink::messageName(received), QString("DLMessageProcessMessage"));
}

void TestDeviceLink::whatGoesOnTheWire()
{
    QVERIFY(scenario({}));
    Socket s;
    mobiledevice_backup2_start(phone(), &s.fd);

    // The copy returned is what was sent, whatever happens to the body later.
    CFType body = dictionary({{"MessageName", text("Nothing")}, {"k", text("before")}});
    // The returned value is the two-element envelope, name then body, so at(1) is the body as it
    // was when sent.
    const CFType sent = mobiledevice_link_sc_send_process_message(s.fd, body);
    body.setValue("k", text("after"));
    QCOMPARE(sent.at(1).value("k").toQString(), QString("before"));
    QCOMPARE(devicelink::messageName(sent), QString("DLMessageProcessMessage"));
    int code = -1;
    mobiledevice_backup2_recv_response(s.fd, &code, sent, nullptr);
    QCOMPARE(code, 2); // the phone does not know "Nothing"

    // A null value and an empty text still give four elements: name, code and two placeholders, as
    // r.at(2) shows.
    const CFType status = mobiledevice_backup2_send_status_response(s.fd, -3, QString(), CFType());
    QCOMPARE(status.arrayCount(), CFIndex(4));
    // qint64(1) << 40 is 1099511627776, larger than 32 bits, and reaches the phone unchanged as
    // r.at(3) shows.
    mobiledevice_backup2_send_status_response(s.fd, 0, "done", CFType::fromNumber(qint64(1) << 40));
    // An empty reason goes out as the placeholder string, as r.at(4) shows.
    mobiledevice_link_sc_send_disconnect(s.fd, QString());
    // Five messages: the version answer, the process message, two status responses and the
    // disconnect; QTRY waits until the phone has logged them all.
    QTRY_COMPARE(received().size(), 5);
    const QStringList r = received();
    QCOMPARE(compact(r.at(1)), QString("<array><string>DLMessageProcessMessage</string><dict><key>"
                                       "MessageName</key><string>Nothing</string><key>k</key>"
                                       "<string>before</string></dict></array>"));
    QCOMPARE(compact(r.at(2)), QString("<array><string>DLMessageStatusResponse</string><integer>-3"
                                       "</integer><string>___EmptyParameterString___</string>"
                                       "<string>___EmptyParameterString___</string></array>"));
    QCOMPARE(compact(r.at(3)), QString("<array><string>DLMessageStatusResponse</string><integer>0"
                                       "</integer><string>done</string><integer>1099511627776"
                                       "</integer></array>"));
    QCOMPARE(compact(r.at(4)), QString("<array><string>DLMessageDisconnect</string><string>"
                                       "___EmptyParameterString___</string></array>"));
    // The version answer as XML; the envelope, the status responses and the
    // disconnect as binary lists.
    QCOMPARE(formats(), (QStringList {"xml", "binary", "binary", "binary", "binary"}));
}

void TestDeviceLink::hello_data()
{
    // offered is what the client proposes, link the mobilebackup2 scenario, and result either the
    // chosen version as QString::number prints it (so 2.0 reads "2") or the start of the error.
    QTest::addColumn<QList<double>>("offered");
    QTest::addColumn<QJsonObject>("link");
    QTest::addColumn<QString>("result"); // the version, or the error

    // With no script the simulated phone makes its own choice: of 2.0, 2.1 and 3.0 it picks 2.1,
    // and of 2.0 alone it picks 2.
    QTest::newRow("highest common") << QList<double> {2.0, 2.1, 3.0} << QJsonObject() << "2.1";
    QTest::newRow("one in common") << QList<double> {2.0} << QJsonObject() << "2";
    QTest::newRow("none in common")
            << QList<double> {1.0, 1.5} << QJsonObject()
            << "mobiledevice_backup2_version_exchange: MOBILEBACKUP2_E_NO_COMMON_VERSION";
    QTest::newRow("none offered")
            << QList<double>() << QJsonObject()
            << "mobiledevice_backup2_version_exchange: MOBILEBACKUP2_E_NO_COMMON_VERSION";
    // Replaces the phone's answer to "Hello" with a single process message carrying the given
    // body.
    const auto scripted = [](const QJsonObject &body) {
        return QJsonObject {{"scripts",
                             QJsonObject {{"Hello", QJsonArray {QJsonArray {
                                                            "DLMessageProcessMessage", body}}}}}};
    };
    QTest::newRow("refused")
            << QList<double> {2.0} << scripted({{"MessageName", "Response"}, {"ErrorCode", 17}})
            << "mobiledevice_backup2_version_exchange: MOBILEBACKUP2_E_REPLY_NOT_OK";
    // A response without ErrorCode is read as a success, and without ProtocolVersion the version
    // returned is 0.
    QTest::newRow("no error code, no version")
            << QList<double> {2.0} << scripted({{"MessageName", "Response"}}) << "0";
    // A body whose MessageName is not "Response" fails with a text naming the expected name,
    // followed by the phone's XML.
    QTest::newRow("not a response")
            << QList<double> {2.0} << scripted({{"MessageName", "Other"}})
            << "Did not receive a message(\"Message Name\" is \"Response\").\n<?xml";
    // A phone that accepts and names a version it was not offered has
    // agreed on none.
    const auto accepted = [&](const QJsonValue &version) {
        // Builds a successful response naming the given version; the rows check that it is taken
        // only when it equals one of the versions offered.
        return scripted(
                {{"MessageName", "Response"}, {"ErrorCode", 0}, {"ProtocolVersion", version}});
    };
    const QString noCommon
            = "mobiledevice_backup2_version_exchange: MOBILEBACKUP2_E_NO_COMMON_VERSION";
    // Per the row names, the "$real" object is sent as a real number, in contrast with the plain
    // integer in the next row; both are taken as 2.
    QTest::newRow("an offered version")
            << QList<double> {2.0, 2.1} << accepted(QJsonObject {{"$real", 2.0}}) << "2";
    QTest::newRow("an offered version as an integer")
            << QList<double> {2.0, 2.1} << accepted(2) << "2";
    QTest::newRow("a version not offered")
            << QList<double> {2.0, 2.1} << accepted(QJsonObject {{"$real", 9.5}}) << noCommon;
    QTest::newRow("a version when none was offered")
            << QList<double>() << accepted(QJsonObject {{"$real", 2.0}}) << noCommon;
    // A version sent as text is not read as a number, even when its text is one of the offered
    // versions.
    QTest::newRow("a version that is a text")
            << QList<double> {2.0, 2.1} << accepted("2.1") << noCommon;
}

void TestDeviceLink::hello()
{
    QFETCH(QList<double>, offered);
    QFETCH(QJsonObject, link);
    QFETCH(QString, result);
    QVERIFY(scenario({{"mobilebackup2", link}}));
    Socket s;
    mobiledevice_backup2_start(phone(), &s.fd);
    double version = -1;
    const QString text = thrown([&] {
        // The count is passed as a qint8, so a list of more than 127 versions could not be passed
        // this way.
        version = mobiledevice_backup2_version_exchange(s.fd, offered.constData(),
                                                        qint8(offered.size()));
    });
    // On success the printed version is compared; on failure only the start of the text, since
    // some errors carry more after the fixed part.
    QVERIFY2(text.isEmpty() ? QString::number(version) == result : text.startsWith(result),
             qPrintable(text.isEmpty() ? QString::number(version) : text));
    // The versions went out as real numbers, in the caller's order.
    const QString hello = compact(received().value(1));
    // Keeps only the text between the SupportedProtocolVersions key and the first closing array
    // tag that follows it.
    const QString list = hello.section("<key>SupportedProtocolVersions</key>", 1)
                                 .section("</array>", 0, 0);
    // An <integer> here would mean a whole version such as 2.0 went out as an integer.
    QVERIFY2(!list.contains("<integer>"), qPrintable(hello));
    QList<double> sent;
    static const QRegularExpression real("<real>([^<]*)</real>");
    for (const QRegularExpressionMatch &m : real.globalMatch(list))
        sent.append(m.captured(1).toDouble());
    QCOMPARE(sent, offered);
}

void TestDeviceLink::backupDrivenByThePhone()
{
    // After "Backup" the phone asks for the free disk space, then reports
    // the end; the caller answers and hangs up.
    QVERIFY(scenario({}));
    Socket s;
    mobiledevice_backup2_start(phone(), &s.fd);
    const double versions[] = {2.0, 2.1};
    // The exchange must settle on 2.1 before any backup request is sent on this link.
    QCOMPARE(mobiledevice_backup2_version_exchange(s.fd, versions, 2), 2.1);
    // true asks for a full backup; r.at(2) below checks that this becomes ForceFullBackup inside
    // Options.
    mobiledevice_backup2_request_backup(s.fd, kUdid, true);

    QStringList seen;
    bool done = false;
    // Answers whatever the phone asks and fails on any name it does not expect; the loop ends on
    // the process message that carries the response.
    while (!done) {
        CFType message;
        QString name;
        mobiledevice_backup2_recv_message(s.fd, message, name);
        seen.append(name);
        if (name == "DLMessageGetFreeDiskSpace") {
            // 5 << 30 is 5368709120 bytes, which r.at(3) must hold as one integer.
            mobiledevice_backup2_send_status_response(s.fd, 0, QString(),
                                                      CFType::fromNumber(qint64(5) << 30));
        } else if (name == "DLMessageProcessMessage") {
            const CFType body = devicelink::element(message, 1);
            QCOMPARE(body.value("MessageName").toQString(), QString("Response"));
            QCOMPARE(body.value("ErrorCode").toInt(-1), 0);
            done = true;
        } else {
            QFAIL(qPrintable("unexpected " + name));
        }
    }
    mobiledevice_link_sc_send_disconnect(s.fd, "done");
    QCOMPARE(seen, (QStringList {"DLMessageGetFreeDiskSpace", "DLMessageProcessMessage"}));
    QTRY_COMPARE(openServices(), 0); // the phone hung up on the disconnect
    const QStringList r = received();
    // The version answer, Hello, the Backup request, the status response and the disconnect.
    QCOMPARE(r.size(), 5);
    QVERIFY(compact(r.at(2)).contains("<key>Options</key><dict><key>ForceFullBackup</key><true/>"));
    QVERIFY(compact(r.at(3)).contains("<integer>5368709120</integer>"));
}

void TestDeviceLink::requestBodies()
{
    // The phone answers unknown requests; what matters here is the body sent.
    QVERIFY(scenario({{"mobilebackup2",
                       QJsonObject {{"scripts", QJsonObject {{"Backup", QJsonArray()}}}}}}));
    Socket s;
    mobiledevice_backup2_start(phone(), &s.fd);
    // The sorted keys of the body, that is the second element of the sent envelope.
    const auto bodyOf = [](const CFType &sent) {
        QStringList keys;
        const CFType body = sent.at(1);
        for (const CFType &k : body.keys())
            keys.append(k.toQString());
        keys.sort();
        return keys;
    };
    const CFType options = dictionary({{"Password", text("secret")},
                                       {"CloudBackupState", CFType::fromBool(true)}});

    // false gives an incremental request: the body has no Options key at all.
    mobiledevice_backup2_request_backup(s.fd, kUdid, false);
    QTRY_COMPARE(received().size(), 2);
    const CFType incremental = CFType::fromPropertyListBytes(received().last().toUtf8());
    QCOMPARE(bodyOf(incremental),
             (QStringList {"MessageName", "SourceIdentifier", "TargetIdentifier"}));

    // For "Unback" the password from the options also appears at the top of the body, and an empty
    // source leaves SourceIdentifier out.
    CFType sent = mobiledevice_backup2_send_request(s.fd, "Unback", "T", "", options);
    QCOMPARE(bodyOf(sent), (QStringList {"MessageName", "Options", "Password", "TargetIdentifier"}));
    QCOMPARE(sent.at(1).value("Password").toQString(), QString("secret"));
    int code = 0;
    mobiledevice_backup2_recv_response(s.fd, &code, sent, nullptr);

    // For "Restore" the same options give no top-level Password, and a non-empty source is sent.
    sent = mobiledevice_backup2_send_request(s.fd, "Restore", "T", "S", options);
    QCOMPARE(bodyOf(sent),
             (QStringList {"MessageName", "Options", "SourceIdentifier", "TargetIdentifier"}));
    mobiledevice_backup2_recv_response(s.fd, &code, sent, nullptr);

    // An empty target is still sent, as an empty string, while a null options value leaves Options
    // out.
    sent = mobiledevice_backup2_send_request(s.fd, "Unback", "", "", CFType());
    QCOMPARE(bodyOf(sent), (QStringList {"MessageName", "TargetIdentifier"}));
    QCOMPARE(sent.at(1).value("TargetIdentifier").toQString(), QString(""));
    QVERIFY(sent.at(1).value("TargetIdentifier").isString());
}

void TestDeviceLink::cloudBackupSwitch()
{
    // Code 0 from the phone must pass without an exception, while code 3 must become the error
    // text carrying that code.
    for (int phoneCode : {0, 3}) {
        QVERIFY(scenario({{"mobilebackup2", QJsonObject {{"cloudErrorCode", phoneCode}}}}));
        Socket s;
        mobiledevice_backup2_start(phone(), &s.fd);
        const QString text
                = thrown([&] { mobiledevice_backup2_set_cloud_backup(s.fd, kUdid, true); });
        QCOMPARE(text, phoneCode ? QString("Set EnableCloudBackup error code: 3") : QString());
        const QString body = compact(received().value(1));
        // The body carries CloudBackupState both at its top level and as the first key inside
        // Options.
        QVERIFY2(body.contains("<key>CloudBackupState</key><true/>")
                         && body.contains("<key>Options</key><dict><key>CloudBackupState</key>"),
                 qPrintable(body));
    }
}

void TestDeviceLink::errorCodesThatCannotBeRead_data()
{
    // errorCode is what the phone puts in ErrorCode (undefined: the key is left out), code what
    // recv_response hands to the caller, and hello the outcome of the version exchange.
    QTest::addColumn<QJsonValue>("errorCode"); // undefined: none sent
    QTest::addColumn<int>("code"); // what the caller reads
    QTest::addColumn<QString>("hello"); // the version chosen, or the error

    const int unreadable = mobilebackup2::kUnreadableErrorCode;
    const QString noCommon
            = "mobiledevice_backup2_version_exchange: MOBILEBACKUP2_E_NO_COMMON_VERSION";
    const QString notOk = "mobiledevice_backup2_version_exchange: MOBILEBACKUP2_E_REPLY_NOT_OK";
    QTest::newRow("none") << QJsonValue(QJsonValue::Undefined) << 0 << "2.1";
    QTest::newRow("0") << QJsonValue(0) << 0 << "2.1";
    QTest::newRow("0 as a real") << QJsonValue(QJsonObject {{"$real", 0.0}}) << 0 << "2.1";
    // A code of 1, whether sent as an integer or as a real, turns the exchange into "no common
    // version", while other non-zero codes turn it into "reply not ok".
    QTest::newRow("1") << QJsonValue(1) << 1 << noCommon;
    QTest::newRow("1 as a real") << QJsonValue(QJsonObject {{"$real", 1.0}}) << 1 << noCommon;
    QTest::newRow("negative") << QJsonValue(-5) << -5 << notOk;
    // A code the phone sent that does not read as 32 bits is no success.
    QTest::newRow("2^32") << QJsonValue(4294967296.0) << unreadable << notOk;
    QTest::newRow("-2^32") << QJsonValue(-4294967296.0) << unreadable << notOk;
    QTest::newRow("fraction") << QJsonValue(QJsonObject {{"$real", 0.5}}) << unreadable << notOk;
    QTest::newRow("text") << QJsonValue("17") << unreadable << notOk;
    QTest::newRow("boolean") << QJsonValue(true) << unreadable << notOk;
    QTest::newRow("dictionary") << QJsonValue(QJsonObject {{"code", 3}}) << unreadable << notOk;
}

void TestDeviceLink::errorCodesThatCannotBeRead()
{
    QFETCH(QJsonValue, errorCode);
    QFETCH(int, code);
    QFETCH(QString, hello);
    // The same answer with version 2.1 is scripted for all three requests, so only the ErrorCode
    // decides each outcome.
    QJsonObject body {{"MessageName", "Response"},
                      {"ProtocolVersion", QJsonObject {{"$real", 2.1}}}};
    if (!errorCode.isUndefined())
        body.insert("ErrorCode", errorCode);
    const QJsonArray answer {QJsonArray {"DLMessageProcessMessage", body}};
    QVERIFY(scenario({{"mobilebackup2",
                       QJsonObject {{"scripts", QJsonObject {{"Hello", answer},
                                                             {"EnableCloudBackup", answer},
                                                             {"Probe", answer}}}}}}));
    Socket s;
    mobiledevice_backup2_start(phone(), &s.fd);

    // Every reader of a response: the caller's, "Hello" and the cloud switch.
    int got = -1;
    const CFType sent = mobiledevice_backup2_send_message(s.fd, "Probe", CFType::newDictionary());
    // The caller's reader hands over the code as read, kUnreadableErrorCode included.
    mobiledevice_backup2_recv_response(s.fd, &got, sent, nullptr);
    QCOMPARE(got, code);

    const double offered[] = {2.0, 2.1};
    double version = -1;
    QString text
            = thrown([&] { version = mobiledevice_backup2_version_exchange(s.fd, offered, 2); });
    QCOMPARE(text.isEmpty() ? QString::number(version) : text, hello);

    text = thrown([&] { mobiledevice_backup2_set_cloud_backup(s.fd, kUdid, true); });
    // The cloud switch reports any non-zero code it read in its text, the unreadable code
    // included.
    QCOMPARE(text, code ? QString("Set EnableCloudBackup error code: %1").arg(code) : QString());
}

void TestDeviceLink::messagesThatCannotBeWritten_data()
{
    // Each row names one sending path, from the raw process message up to the sync changes.
    QTest::addColumn<QString>("path");
    QTest::newRow("process message") << "process message";
    QTest::newRow("backup message") << "backup message";
    QTest::newRow("request options") << "request options";
    QTest::newRow("status response value") << "status response value";
    QTest::newRow("sync changes") << "sync changes";
}

void TestDeviceLink::messagesThatCannotBeWritten()
{
    // A value that no property list holds (a dictionary keyed by a number)
    // fails on sending, at once and with nothing sent: it is not reported
    // as sent while the phone never got it.
    QFETCH(QString, path);
    // Both time-outs are lowered to 2000 ms so that the timer check below shows the failure did
    // not wait for any of them.
    const int limit = 2000;
    mobiledevice::setServiceTimeoutMs(limit);
    mobiledevice::setLengthTimeoutMs(limit);
    CFType unwritable = CFType::newDictionary();
    // A dictionary keyed by the number 7 cannot be written as a property list; MessageName "Probe"
    // is one the phone would otherwise answer.
    unwritable.setValue(CFType::fromNumber(qint32(7)), text("seven"));
    unwritable.setValue("MessageName", text("Probe"));
    const bool sync = path == "sync changes";
    QVERIFY(scenario(
            {{"mobilesync", QJsonObject {{"classes", QJsonObject {{kContacts, QJsonObject()}}}}}}));
    Socket s;
    if (sync)
        mobiledevice_sync_start(phone(), mobiledevice_sync_anchors(kContacts, "", ""), &s.fd,
                                false);
    else
        mobiledevice_backup2_start(phone(), &s.fd);
    // Counted after the start, so exactly one more message, the follow-up exchange, may arrive
    // afterwards.
    const int before = received().size();

    QElapsedTimer timer;
    timer.start();
    const QString error = thrown([&] {
        if (path == "process message")
            mobiledevice_link_sc_send_process_message(s.fd, unwritable);
        else if (path == "backup message")
            mobiledevice_backup2_send_message(s.fd, "Probe", unwritable);
        else if (path == "request options")
            mobiledevice_backup2_send_request(s.fd, "Backup", kUdid, kUdid, unwritable);
        else if (path == "status response value")
            mobiledevice_backup2_send_status_response(s.fd, 0, QString(), unwritable);
        else
            mobiledevice_sync_process_changes(s.fd, unwritable, kContacts,
                                              CFType::newDictionary());
    });
    // The text starts with the fixed prefix and then carries the value as XML.
    QVERIFY2(error.startsWith("mobiledevice_sendmsg(msg) error, the message cannot be written as "
                              "a property list.\n<?xml"),
             qPrintable(error));
    QVERIFY2(timer.elapsed() < limit, qPrintable(QString::number(timer.elapsed())));

    // The link is still in step: the next exchange is answered as usual,
    // and the phone got nothing in between.
    if (sync) {
        // The follow-up on the sync link is a clear; on the backup link a version exchange, which
        // must still settle on 2.1.
        mobiledevice_sync_clear_all_records(s.fd, kContacts);
    } else {
        const double offered = 2.1;
        QCOMPARE(mobiledevice_backup2_version_exchange(s.fd, &offered, 1), 2.1);
    }
    QTRY_COMPARE(received().size(), before + 1);
    // The only new message must not carry the "seven" text of the value that failed.
    QVERIFY(!received().last().contains("seven"));
}

void TestDeviceLink::syncSession()
{
    // Three batches, the middle one not a dictionary: it is acknowledged like the others but
    // yields no record.
    const QJsonArray batches {QJsonObject {{"r1", QJsonObject {{"name", "Ann"}}}},
                              "not a record dictionary",
                              QJsonObject {{"r2", QJsonObject {{"name", "Bo"}}},
                                           {"r3", QJsonObject {{"name", "Cy"}}}}};
    QVERIFY(scenario({{"mobilesync",
                       QJsonObject {{"classes", QJsonObject {{kContacts,
                                                              QJsonObject {{"batches", batches}}}}}}}}));
    Socket s;
    // With true as the last argument the start also sends the DLMessagePing seen at r.at(2);
    // syncOfAnEmptyClass passes false and no ping appears there.
    mobiledevice_sync_start(phone(), mobiledevice_sync_anchors(kContacts, "", "c-anchor"), &s.fd,
                            true);
    const QList<CFType> records = mobiledevice_sync_get_all_records(s.fd, kContacts);
    QCOMPARE(records.size(), 2);
    QCOMPARE(records.at(0).value("r1").value("name").toQString(), QString("Ann"));
    // The second record dictionary holds both r2 and r3, so each batch stays one dictionary of
    // records.
    QCOMPARE(records.at(1).count(), CFIndex(2));
    QCOMPARE(records.at(1).value("r3").value("name").toQString(), QString("Cy"));

    const CFType entities = dictionary({{"new1", dictionary({{"name", text("Di")}})}});
    const CFType remap = mobiledevice_sync_process_changes(s.fd, entities, kContacts,
                                                           CFType::newDictionary());
    // The simulated phone answers new records with a remapping from the client's identifier to its
    // own, here "new1" to "phone/new1".
    QCOMPARE(remap.value("new1").toQString(), QString("phone/new1"));
    mobiledevice_sync_clear_all_records(s.fd, kContacts);
    mobiledevice_sync_finish(s.fd, kContacts);

    QStringList r;
    for (const QString &x : received())
        r.append(compact(x));
    // The version answer, the sync request, the ping, the fetch, three acknowledgements, the
    // changes, the clear and the finish.
    QCOMPARE(r.size(), 10);
    // The version is the integer 106; empty anchors go as empty strings.
    QCOMPARE(r.at(1), "<array><string>SDMessageSyncDataClassWithDevice</string><string>" + kContacts
                     + "</string><string></string><string>c-anchor</string><integer>106</integer>"
                       "</array>");
    QCOMPARE(r.at(2), QString("<array><string>DLMessagePing</string><string>Preparingtogetchanges"
                              "fordevice</string></array>"));
    QCOMPARE(r.at(3), "<array><string>SDMessageGetAllRecordsFromDevice</string><string>" + kContacts
                     + "</string></array>");
    // Every batch is acknowledged, the one without records too.
    for (int i = 4; i < 7; ++i)
        QCOMPARE(r.at(i), "<array><string>SDMessageAcknowledgeChangesFromDevice</string><string>"
                         + kContacts + "</string></array>");
    QVERIFY(r.at(7).contains("<string>SDMessageProcessChanges</string><string>" + kContacts
                             + "</string><dict><key>new1</key>"));
    // The entities are followed by false and by the empty dictionary passed as the last argument.
    QVERIFY(r.at(7).contains("</dict><false/><dict/></array>"));
    QCOMPARE(r.at(8), "<array><string>SDMessageClearAllRecordsOnDevice</string><string>" + kContacts
                     + "</string><string>___EmptyParameterString___</string></array>");
    QCOMPARE(r.at(9), "<array><string>SDMessageFinishSessionOnDevice</string><string>" + kContacts
                     + "</string></array>");
    // Every message of the sync client goes as XML, the ping included.
    QCOMPARE(formats(), QStringList(10, "xml"));
}

void TestDeviceLink::syncOfAnEmptyClass()
{
    // finishReply makes the phone answer the finish with an unrelated name, which the finish
    // accepts.
    QVERIFY(scenario({{"mobilesync",
                       QJsonObject {{"classes", QJsonObject {{kContacts, QJsonObject()}}},
                                    {"finishReply", "SDMessageSomethingElse"}}}}));
    Socket s;
    mobiledevice_sync_start(phone(), mobiledevice_sync_anchors(kContacts, "d", "c"), &s.fd, false);
    // A class with no batches yields an empty list rather than an error.
    QVERIFY(mobiledevice_sync_get_all_records(s.fd, kContacts).isEmpty());
    // Whatever the phone answers to the finish ends the sync.
    mobiledevice_sync_finish(s.fd, kContacts);
    QStringList names;
    for (const QString &x : received())
        names.append(compact(x).section("<string>", 1, 1).section("</string>", 0, 0));
    QCOMPARE(names, (QStringList {"DLMessageVersionExchange", "SDMessageSyncDataClassWithDevice",
                                  "SDMessageGetAllRecordsFromDevice",
                                  "SDMessageFinishSessionOnDevice"}));
}

void TestDeviceLink::refusedAndCancelledSync_data()
{
    // sync is the mobilesync scenario, dataClass the class asked for, error the start of the text,
    // and phoneSaid the name the phone answered with.
    QTest::addColumn<QJsonObject>("sync");
    QTest::addColumn<QString>("dataClass");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("phoneSaid");

    // One empty batch, so the fetch itself would succeed unless the phone cancels it.
    const QJsonObject classes {{kContacts, QJsonObject {{"batches", QJsonArray {QJsonObject()}}}}};
    QTest::newRow("unknown class")
            << QJsonObject {{"classes", classes}} << "com.example.Nothing"
            << "invalid feedback after send SDMessageSyncDataClassWithDevice.\n"
            << "SDMessageRefuseToSyncDataClassWithComputer";
    // cancelAt makes the phone answer the named request with a cancellation instead of its usual
    // reply.
    QTest::newRow("cancelled while fetching")
            << QJsonObject {{"classes", classes}, {"cancelAt", "SDMessageGetAllRecordsFromDevice"}}
            << kContacts << "invalid feedback after send SDMessageGetAllRecordsFromDevice.\n"
            << "SDMessageCancelSession";
    QTest::newRow("cancelled on changes")
            << QJsonObject {{"classes", classes}, {"cancelAt", "SDMessageProcessChanges"}}
            << kContacts << "invalid feedback after send SDMessageProcessChanges.\n"
            << "SDMessageCancelSession";
    QTest::newRow("cancelled on clearing")
            << QJsonObject {{"classes", classes},
                            {"cancelAt", "SDMessageClearAllRecordsOnDevice"}}
            << kContacts << "invalid feedback after send SDMessageClearAllRecordsOnDevice.\n"
            << "SDMessageCancelSession";
}

void TestDeviceLink::refusedAndCancelledSync()
{
    QFETCH(QJsonObject, sync);
    QFETCH(QString, dataClass);
    QFETCH(QString, error);
    QFETCH(QString, phoneSaid);
    QVERIFY(scenario({{"mobilesync", sync}}));
    Socket s;
    // The steps run in order until one throws; each row's fault lands on a different step.
    const QString text = thrown([&] {
        mobiledevice_sync_start(phone(), mobiledevice_sync_anchors(dataClass, "", ""), &s.fd,
                                false);
        mobiledevice_sync_get_all_records(s.fd, dataClass);
        mobiledevice_sync_process_changes(s.fd, CFType::newDictionary(), dataClass,
                                          CFType::newDictionary());
        mobiledevice_sync_clear_all_records(s.fd, dataClass);
    });
    // The error text names the request that was sent and carries the phone's answer as XML.
    QVERIFY2(text.startsWith(error) && text.contains("<string>" + phoneSaid + "</string>"),
             qPrintable(text));
}

void TestDeviceLink::syncLimits_data()
{
    // syncClass is the class scenario, error a part of the expected text (empty: the fetch
    // succeeds), and batches the number of batches returned.
    QTest::addColumn<QJsonObject>("syncClass"); // batches and repeat
    QTest::addColumn<QString>("error"); // a part of it; empty: fetched
    QTest::addColumn<int>("batches"); // fetched

    // Limits lowered for the test: 40 batches, 1000 records, records of
    // 50000 bytes, 400000 bytes in all.
    const auto batchOf = [](int records, int noteBytes, const QString &prefix = "r") {
        QJsonObject b;
        for (int i = 0; i < records; ++i)
            b.insert(prefix + QString::number(i),
                     QJsonObject {{"note", QString(noteBytes, QLatin1Char('n'))}});
        return b;
    };
    // A class that sends the same batch repeat times; -1 makes the phone send batches without end.
    const auto cls = [](const QJsonObject &batch, int repeat) {
        return QJsonObject {{"batches", QJsonArray {batch}}, {"repeat", repeat}};
    };
    // Three batches of 250, 249 and 1 records, sent twice: 6 batches and exactly 1000 records,
    // with the "big" note of 49500 bytes just under the record limit.
    QTest::newRow("at every limit")
            << QJsonObject {{"batches", QJsonArray {batchOf(250, 10), batchOf(249, 10, "s"),
                                                    QJsonObject {{"big", QJsonObject {{"note",
                                                            QString(49500, 'n')}}}}}},
                            {"repeat", 2}}
            << "" << 6;
    // One record per batch, so the batch limit, not the record limit, stops the fetch.
    QTest::newRow("endless batches") << cls(batchOf(1, 10), -1) << "more than 40 batches" << 0;
    QTest::newRow("endless empty batches") << cls(QJsonObject(), -1) << "more than 40 batches"
                                           << 0;
    QTest::newRow("one batch of too many records")
            << cls(batchOf(1001, 1), 1) << "more than 1000 records" << 0;
    // 300 records a batch: the fourth batch brings the total to 1200, past 1000.
    QTest::newRow("too many records in all")
            << cls(batchOf(300, 1), 4) << "more than 1000 records" << 0;
    // The error names the record whose size passed the limit.
    QTest::newRow("a record too large")
            << cls(QJsonObject {{"r0", QJsonObject {{"a", 1}}},
                                {"huge", QJsonObject {{"note", QString(60000, 'n')}}}},
                   1)
            << "the record huge of " << 0;
    // Two notes of 40000 bytes a batch pass 400000 bytes within a few batches, long before the
    // 40-batch limit.
    QTest::newRow("too many bytes in all")
            << cls(batchOf(2, 40000), -1) << "more than 400000 bytes of records" << 0;
}

void TestDeviceLink::syncLimits()
{
    QFETCH(QJsonObject, syncClass);
    QFETCH(QString, error);
    QFETCH(int, batches);
    // Lowered so that each row reaches a limit with little data; init() restores the defaults for
    // the next test.
    mobilesync::Limits limits;
    limits.batches = 40;
    limits.records = 1000;
    limits.recordBytes = 50000;
    limits.totalBytes = 400000;
    mobilesync::setLimits(limits);
    QVERIFY(scenario({{"mobilesync", QJsonObject {{"classes", QJsonObject {{kContacts,
                                                                          syncClass}}}}}}));
    Socket s;
    QElapsedTimer timer;
    timer.start();
    QList<CFType> records;
    const QString text = thrown([&] {
        mobiledevice_sync_start(phone(), mobiledevice_sync_anchors(kContacts, "", ""), &s.fd,
                                false);
        records = mobiledevice_sync_get_all_records(s.fd, kContacts);
    });
    if (error.isEmpty()) {
        QVERIFY2(text.isEmpty(), qPrintable(text));
        QCOMPARE(records.size(), batches);
        // Batch index 2 is the third batch, the one holding "big", whose note must arrive whole.
        QCOMPARE(records.at(2).value("big").value("note").toQString().size(), 49500);
    } else {
        // The text starts with the fixed phrase and names both the exceeded limit and the class.
        QVERIFY2(text.startsWith("The iPhone sent ") && text.contains(error)
                         && text.contains(kContacts),
                 qPrintable(text));
    }
    // Stopped at the limit, not by a time limit.
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
}

void TestDeviceLink::tetheredSwitch()
{
    QVERIFY(scenario({}));
    // true is written as DisableTethered = true in the tethered_sync domain, as read back below.
    QCOMPARE(mobiledevice_sync_set_tethered(phone(), "Contacts", true), 0);
    const QList<CFType> v
            = mobiledevice_copy_value(phone(), {"Contacts"}, "com.apple.mobile.tethered_sync");
    QVERIFY(v.at(0).value("DisableTethered").toBool(false));
    // A refused write is the phone's code, not an exception.
    QVERIFY(scenario({{"errors", QJsonObject {{"AMDeviceSetValue", -5}}}}));
    QCOMPARE(mobiledevice_sync_set_tethered(phone(), "Contacts", false), -5);
}

void TestDeviceLink::faults_data()
{
    // service picks the client, at the request after which the phone misbehaves (or "start"), kind
    // how it misbehaves, error the start of the text, and waits whether the error may only come
    // after the time-out.
    QTest::addColumn<QString>("service"); // "backup" or "sync"
    QTest::addColumn<QString>("at");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error"); // the start of the text
    QTest::addColumn<bool>("waits"); // the error comes only after the time limit

    const QString shortLength = "mobiledevice_recmsg(msg-length) error, received length: ";
    const QString shortBody = "mobiledevice_recmsg(msg) error, received length: ";
    // Only two bytes of the length prefix arrive before the phone closes, so the text reports 2.
    QTest::newRow("short length at the start")
            << "backup" << "start" << "shortPrefix" << shortLength + "2." << false;
    QTest::newRow("closed at the start") << "backup" << "start" << "close" << shortLength + "0."
                                         << false;
    QTest::newRow("silent at the start") << "sync" << "start" << "stall" << shortLength + "0."
                                         << true;
    QTest::newRow("closed after the version answer")
            << "sync" << "DLMessageVersionExchange" << "close" << shortLength + "0." << false;
    QTest::newRow("length beyond what follows")
            << "backup" << "Hello" << "lengthBeyond" << shortBody << true;
    // 268435456 bytes is 256 MiB; a length announced this large is refused at once without
    // reading.
    QTest::newRow("length above the cap")
            << "backup" << "Hello" << "overCap"
            << "mobiledevice_recmsg(msg) error, announced length: 268435456." << false;
    // A negative length is refused without waiting, with nothing received.
    QTest::newRow("negative length")
            << "backup" << "Hello" << "negativeLength" << shortBody + "0." << false;
    QTest::newRow("closed mid-answer") << "backup" << "Hello" << "closeMidAnswer" << shortBody
                                       << false;
    // Bytes that are not a property list give the same text as any message that is not a link
    // message.
    QTest::newRow("no property list")
            << "backup" << "Hello" << "garbage" << "Did not receive a DL* message as expected."
            << false;
    QTest::newRow("silent after hello") << "backup" << "Hello" << "stall" << shortLength + "0."
                                        << true;
    QTest::newRow("silent while fetching")
            << "sync" << "SDMessageGetAllRecordsFromDevice" << "stall" << shortLength + "0."
            << true;
    // The phone closes after acknowledging a batch, so the next batch's length never comes.
    QTest::newRow("dropped between batches")
            << "sync" << "SDMessageAcknowledgeChangesFromDevice" << "close" << shortLength + "0."
            << false;
    QTest::newRow("cut short on finishing")
            << "sync" << "SDMessageFinishSessionOnDevice" << "closeMidAnswer" << shortBody << false;
}

void TestDeviceLink::faults()
{
    QFETCH(QString, service);
    QFETCH(QString, at);
    QFETCH(QString, kind);
    QFETCH(QString, error);
    QFETCH(bool, waits);
    // Both time-outs are 600 ms; a row that waits must take at least 550 ms, allowing 50 ms of
    // slack, and any other row must finish under 600 ms.
    const int limit = 600;
    mobiledevice::setServiceTimeoutMs(limit);
    mobiledevice::setLengthTimeoutMs(limit);
    const QJsonArray faults {QJsonObject {{"at", at}, {"kind", kind}}};
    // Two batches, so the fetch sends acknowledgements and the fault after an acknowledgement has
    // a next batch to cut off.
    const QJsonArray batches {QJsonObject {{"a", 1}}, QJsonObject {{"b", 2}}};
    if (service == "backup")
        QVERIFY(scenario({{"mobilebackup2", QJsonObject {{"faults", faults}}}}));
    else
        QVERIFY(scenario({{"mobilesync",
                           QJsonObject {{"faults", faults},
                                        {"classes", QJsonObject {{kContacts, QJsonObject {{"batches",
                                                                                          batches}}}}}}}}));
    Socket s;
    QElapsedTimer timer;
    qint64 elapsed = 0;
    const QString text = thrown([&] {
        if (service == "backup") {
            mobiledevice_backup2_start(phone(), &s.fd);
            const double v = 2.0;
            timer.start();
            mobiledevice_backup2_version_exchange(s.fd, &v, 1);
        } else {
            // The timer restarts before each sync step, so elapsed measures only the step that
            // failed.
            timer.start();
            mobiledevice_sync_start(phone(), mobiledevice_sync_anchors(kContacts, "", ""), &s.fd,
                                    false);
            timer.start();
            mobiledevice_sync_get_all_records(s.fd, kContacts);
            timer.start();
            mobiledevice_sync_finish(s.fd, kContacts);
        }
    });
    elapsed = timer.elapsed();
    QVERIFY2(text.startsWith(error), qPrintable(text));
    if (waits)
        QVERIFY2(elapsed >= limit - 50, qPrintable(QString::number(elapsed)));
    else
        QVERIFY2(elapsed < limit, qPrintable(QString::number(elapsed)));
    // A start that failed closed its socket; after a later failure the
    // socket is the caller's (closed here by Socket).
    if (at == "start" || at == "DLMessageVersionExchange")
        QCOMPARE(s.fd, 0);
}

void TestDeviceLink::announcedLengthIsNotAllocated()
{
    // A peer announcing 60 MiB and sending 10 bytes costs what arrived, not
    // what was announced.
    int fds[2];
    // A socket pair stands in for the phone: 10 bytes are written and the writing end is closed,
    // so the read ends at end of file.
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    QCOMPARE(::send(fds[1], "0123456789", 10, 0), ssize_t(10));
    ::close(fds[1]);
    // 60 << 20 is 62914560 bytes announced; the read returns the 10 bytes that came rather than
    // failing.
    const QByteArray got = mobiledevice::receiveAnnounced(fds[0], qint64(60) << 20, 5000);
    ::close(fds[0]);
    QCOMPARE(got, QByteArray("0123456789"));
    // A capacity under 4 MiB shows the buffer grew with what arrived rather than being sized to
    // the announcement.
    QVERIFY2(got.capacity() < (4 << 20), qPrintable(QString::number(got.capacity())));
}

void TestDeviceLink::expansion_data()
{
    // list is the property list, the four max columns the limits handed to measure, and size the
    // expected result.
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<qint64>("maxValues");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<qint64>("maxDepth");
    QTest::addColumn<qint64>("maxXml");
    // "values/bytes/depth/xml" (an empty field is not compared), or
    // "unreadable"
    QTest::addColumn<QString>("size");

    // 2^40, so high that no row reaches it; the rows lower only the limit they test.
    const qint64 many = qint64(1) << 40;
    {
        BplistFixture b;
        // Three values (the array and two texts) and 5 bytes, the text lengths 2 + 3, at depth 1.
        QTest::newRow("flat") << b.bytes(b.array({b.string("ab"), b.string("cde")})) << many << many
                              << many << many << "3/5/1/84";
    }
    {
        BplistFixture b;
        const int s = b.string("abc");
        // Each reference to the shared text is counted: 4 values and 3 × 3 = 9 bytes.
        QTest::newRow("one text shared")
                << b.bytes(b.array({s, s, s})) << many << many << many << many << "4/9/1/117";
    }
    {
        BplistFixture b;
        // A dictionary key counts as a value: dictionary, key and integer make 3, and 9 bytes come
        // from the 1-byte key plus 8 for the integer.
        QTest::newRow("keys count") << b.bytes(b.dictionary({{b.string("k"), b.integer(7)}}))
                                    << many << many << many << many << "3/9/1/92";
    }
    {
        BplistFixture b;
        // A lone scalar has depth 0; each enclosing array or dictionary adds one level, so an
        // empty array in an array has depth 2.
        QTest::newRow("a scalar alone")
                << b.bytes(b.string("abc")) << many << many << many << many << "1/3/0/30";
        BplistFixture c;
        QTest::newRow("empty array inside an array")
                << c.bytes(c.array({c.array({})})) << many << many << many << many << "2/1/2/51";
    }
    {
        // Forty levels of three references each stand for 3^40 values; measuring stops at the
        // first count past the limit, 1001 values or 5001 bytes.
        BplistFixture b;
        int level = b.string("x");
        for (int i = 0; i < 40; ++i)
            level = b.array({level, level, level});
        QTest::newRow("sharing beyond the values allowed")
                << b.bytes(level) << qint64(1000) << many << many << many << "1001///";
        QTest::newRow("sharing beyond the bytes allowed")
                << b.bytes(level) << many << qint64(5000) << many << many << "/5001//";
    }
    {
        BplistFixture b;
        const int top = b.array({b.string("a")});
        for (int i = 0; i < 5; ++i)
            b.string("unreferenced");
        // Objects in the list count even when nothing refers to them: seven objects against a
        // limit of 4 stops at 5.
        QTest::newRow("more objects than values allowed")
                << b.bytes(top) << qint64(4) << many << many << many << "5///";
    }
    {
        // N arrays inside one another around one text: the depth is N, and
        // each value is indented once per level above it.
        for (const int n : {3, 256, 257, 100000}) {
            BplistFixture b;
            int level = b.string("x");
            for (int i = 0; i < n; ++i)
                level = b.array({level});
            // The sum 1 + 2 + … + n; for n = 3 it is 6, and the expected XML size is 6 + 24 × 4 +
            // 2 = 104.
            const qint64 indentation = qint64(n) * (n + 1) / 2;
            // Up to 256 levels all four fields are checked; past the depth limit of 256 only the
            // depth is, stopping at 257.
            QTest::addRow("%d levels", n)
                    << b.bytes(level) << many << many << qint64(256) << many
                    << (n <= 256 ? QString("%1/1/%2/%3")
                                           .arg(n + 1)
                                           .arg(n)
                                           .arg(indentation + 24 * (n + 1) + 2)
                                 : QString("//257/"));
        }
    }
    {
        // Width times depth: 1000 references to one text at the bottom of
        // 200 levels, each indented 200 times in XML.
        BplistFixture b;
        const int x = b.string("");
        // One array of 1000 references to the empty text, wrapped 199 more times: 1200 values,
        // 1000 bytes and depth 200.
        int level = b.array(QList<int>(1000, x));
        for (int i = 1; i < 200; ++i)
            level = b.array({level});
        QTest::newRow("width times depth, within") << b.bytes(level) << many << many << qint64(256)
                                                   << qint64(1 << 20) << "1200/1000/200/";
        // With an XML limit of 200000, measuring stops at 200001.
        QTest::newRow("width times depth, too wide as XML")
                << b.bytes(level) << many << many << qint64(256) << qint64(200000) << "///200001";
    }
    {
        BplistFixture b;
        // An array whose only element refers to object 0, that is to itself.
        QTest::newRow("inside itself")
                << b.bytes(b.array({0})) << many << many << many << many << "unreadable";
        BplistFixture c;
        // A reference to object 9 in a list that holds fewer objects.
        QTest::newRow("reference outside")
                << c.bytes(c.array({9})) << many << many << many << many << "unreadable";
        BplistFixture d;
        QTest::newRow("text past the end")
                << d.bytes(d.raw(QByteArray::fromHex("5f1064") + "short")) << many << many << many
                << many << "unreadable";
        // d.bytes(0) with its last byte removed, so the trailer is incomplete.
        QByteArray cut = d.bytes(0);
        cut.chop(1);
        QTest::newRow("trailer cut") << cut << many << many << many << many << "unreadable";
    }
    // For XML the byte count is the length of the input: these 55 characters.
    QTest::newRow("xml: its tags")
            << QByteArray("<plist><array><string>a</string><true/></array></plist>") << many << many
            << many << many << "7/55/1/";
    // The plist tag adds no level: the outer array, the inner array and the dict or array inside
    // make depth 3.
    QTest::newRow("xml: nesting") << QByteArray(
            "<plist><array><array><dict/><array></array></array><string>a"
            "</string></array></plist>")
                                  << many << many << many << many << "//3/";
    {
        // Closing tags inside comments and CDATA close nothing.
        QByteArray deep = "<plist>";
        // Three hundred nested arrays whose closing tags appear only inside comments and CDATA, so
        // the depth passes 256 and stops at 257.
        for (int i = 0; i < 300; ++i)
            deep += "<array><!-- </array> --><![CDATA[</array>]]>";
        QTest::newRow("xml: nesting past the limit")
                << deep << many << many << qint64(256) << many << "//257/";
    }
}

void TestDeviceLink::expansion()
{
    QFETCH(QByteArray, list);
    QFETCH(qint64, maxValues);
    QFETCH(qint64, maxBytes);
    QFETCH(qint64, maxDepth);
    QFETCH(qint64, maxXml);
    QFETCH(QString, size);
    // The fields are listed in the order of plistexpansion::Limits: values, bytes, depth, XML.
    const plistexpansion::Limits limits {maxValues, maxBytes, maxDepth, maxXml};
    QElapsedTimer timer;
    timer.start();
    const plistexpansion::Size s = plistexpansion::measure(list, limits);
    // Stopped at the first limit passed, never by walking what lies beyond.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    if (size == "unreadable") {
        QVERIFY(!s.readable);
        return;
    }
    QVERIFY(s.readable);
    const QStringList fields = size.split('/');
    const qint64 got[] = {s.values, s.bytes, s.depth, s.xmlBytes};
    const qint64 max[] = {maxValues, maxBytes, maxDepth, maxXml};
    bool within = true;
    // Only the fields given in the row are compared, and only those feed the expected within().
    for (int i = 0; i < 4; ++i) {
        if (fields.value(i).isEmpty())
            continue;
        QCOMPARE(got[i], fields.at(i).toLongLong());
        within = within && got[i] <= max[i];
    }
    QCOMPARE(s.within(limits), within);
}

void TestDeviceLink::sharedValues_data()
{
    // message is a framed list as sent by the phone, records picks the batch reader over the
    // process reader, and error the start of the text (empty: read).
    QTest::addColumn<QByteArray>("message"); // framed, as the phone sends it
    QTest::addColumn<bool>("records"); // fetched as a batch, else as a process message
    QTest::addColumn<QString>("error"); // the start of it; empty: read

    // Wraps body as the second element of a DLMessageProcessMessage envelope and frames it.
    const auto link = [](BplistFixture &b, int body) {
        return b.framed(b.array({b.string("DLMessageProcessMessage"), body}));
    };
    {
        // A batch of 1000 records that all point at one string of 256 KiB:
        // 275 kB on the wire, 256 MiB once read.
        BplistFixture b;
        // 256 << 10 is 262144 bytes; a thousand references to it stand for 262144000 bytes, far
        // past the 67108864-byte limit in the text.
        const int shared = b.string(QByteArray(256 << 10, 's'));
        QList<QPair<int, int>> records;
        for (int i = 0; i < 1000; ++i)
            records.append({b.string("record" + QByteArray::number(i)), shared});
        const int batch = b.array({b.string("SDMessageProcessChanges"), b.string("c"),
                                   b.dictionary(records), b.boolean(false), b.dictionary({})});
        QTest::newRow("batch of one shared string")
                << b.framed(batch) << true
                << "mobiledevice_recmsg(msg) error, the message holds more than 67108864 bytes "
                   "of values.";
    }
    {
        // Arrays of two references to the array below, 24 deep: 2^24
        // values from 300 bytes.
        BplistFixture b;
        int level = b.string("x");
        // Twenty-four levels of two references each stand for 2^24 = 16777216 values, past the
        // 4194304 in the text.
        for (int i = 0; i < 24; ++i)
            level = b.array({level, level});
        QTest::newRow("nested sharing")
                << link(b, b.dictionary({{b.string("MessageName"), level}})) << false
                << "mobiledevice_recmsg(msg) error, the message holds more than 4194304 values.";
    }
    {
        // Sharing itself is no fault: a value referred to a few times is read
        // as often.
        BplistFixture b;
        const int name = b.string("MessageName");
        const int shared = b.string("Response");
        QTest::newRow("shared within the limits") << link(
                b,
                b.dictionary({{name, shared}, {b.string("a"), b.array({shared, shared, shared})}}))
                                                  << false << "";
    }
    {
        BplistFixture b;
        b.string("DLMessageProcessMessage");
        // Object 0 is the name text, so the array holds the name and, as object 1, itself.
        const int self = b.array({0, 1});
        QTest::newRow("an array inside itself")
                << b.framed(self) << false << "Did not receive a DL* message as expected.";
    }
    {
        BplistFixture b;
        QTest::newRow("reference outside the list")
                << b.framed(b.array({b.string("DLMessageProcessMessage"), 77})) << false
                << "Did not receive a DL* message as expected.";
    }
}

void TestDeviceLink::sharedValues()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, records);
    QFETCH(QString, error);
    // The phone: the message, then it hangs up. What the client sends stays
    // unread in the socket.
    int fds[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The peer writes the whole message and then shuts down its writing side; MSG_NOSIGNAL makes a
    // write to a closed reader fail instead of raising SIGPIPE.
    std::thread peer([fd = fds[1], &message] {
        for (qsizetype sent = 0; sent < message.size();) {
            const ssize_t n = ::send(fd, message.constData() + sent, size_t(message.size() - sent),
                                     MSG_NOSIGNAL);
            // The client closes its end once it has refused the message, which ends this loop when
            // the rest no longer fits in the socket.
            if (n <= 0)
                break;
            sent += n;
        }
        ::shutdown(fd, SHUT_WR);
    });
    QElapsedTimer timer;
    timer.start();
    CFType body;
    const QString text = thrown([&] {
        if (records)
            mobiledevice_sync_get_all_records(fds[0], kContacts);
        else
            body = mobiledevice_link_sc_recv_process_message(fds[0], CFType(), nullptr);
    });
    const qint64 elapsed = timer.elapsed();
    ::close(fds[0]);
    peer.join();
    ::close(fds[1]);
    QVERIFY2(error.isEmpty() ? text.isEmpty() : text.startsWith(error), qPrintable(text));
    // Refused before anything was expanded: at once.
    QVERIFY2(elapsed < 3000, qPrintable(QString::number(elapsed)));
    if (error.isEmpty()) {
        QCOMPARE(body.value("MessageName").toQString(), QString("Response"));
        QCOMPARE(body.value("a").arrayCount(), CFIndex(3));
        QCOMPARE(body.value("a").at(2).toQString(), QString("Response"));
    }
}

namespace {

// A link message around levels arrays inside one another; the innermost
// holds width references to one empty text.
QByteArray nestedMessage(int levels, int width)
{
    // Kept for the whole run, since the rows of a million references are built once and then read
    // by several clients; an empty entry means not built yet.
    static QMap<QPair<int, int>, QByteArray> made;
    QByteArray &message = made[{levels, width}];
    if (message.isEmpty()) {
        BplistFixture b;
        const int name = b.string("DLMessageProcessMessage");
        const int empty = b.string("");
        // The innermost array of width references; levels - 1 more arrays wrap it, so levels
        // counts the innermost array too.
        int level = b.array(QList<int>(width, empty));
        for (int i = 1; i < levels; ++i)
            level = b.array({level});
        message = b.framed(b.array({name, level}));
    }
    return message;
}

} // namespace

void TestDeviceLink::deepNesting_data()
{
    // client picks the reader, levels and width shape the message, and error is the expected text
    // (empty: read).
    QTest::addColumn<QString>("client");
    QTest::addColumn<int>("levels");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("error");

    const QString tooDeep
            = "mobiledevice_recmsg(msg) error, the message nests deeper than 256 levels.";
    const QString tooWide = "mobiledevice_recmsg(msg) error, the message would take more than "
                            "268435456 bytes as XML.";
    // The same nested message is handed to each client's reader, so every reader must apply the
    // depth limit.
    const QStringList clients {"house_arrest", "DeviceLink", "mobilesync", "file_relay",
                               "mobilebackup2"};
    for (const QString &client : clients) {
        // 50 kB, 250 kB and 500 kB: each overflowed the stack of a reader.
        for (const int levels : {10000, 50000, 100000})
            QTest::addRow("%s, %d levels", qPrintable(client), levels)
                    << client << levels << 1 << tooDeep;
    }
    for (const QString &client :
         {QString("DeviceLink"), QString("mobilesync"), QString("file_relay")}) {
        // A million references to one text, 3000 and 250 levels down: 3 MB
        // that stood for gigabytes of indented XML.
        QTest::addRow("%s, 3000 levels by a million", qPrintable(client))
                << client << 3000 << 1000000 << tooDeep;
        // Within the depth limit, but a million references 250 levels down are too wide as XML.
        QTest::addRow("%s, 250 levels by a million", qPrintable(client))
                << client << 250 << 1000000 << tooWide;
    }
    // What real messages hold passes.
    QTest::newRow("DeviceLink, 200 levels by a thousand") << "DeviceLink" << 200 << 1000 << "";
    // Just inside the limits: 226 MB as XML, which the reader must not
    // build on its way (that took minutes).
    QTest::newRow("DeviceLink, 200 levels by a million") << "DeviceLink" << 200 << 1000000 << "";
}

void TestDeviceLink::deepNesting()
{
    QFETCH(QString, client);
    QFETCH(int, levels);
    QFETCH(int, width);
    QFETCH(QString, error);
    const QByteArray message = nestedMessage(levels, width);
    // The phone: the message, then it waits for the client to hang up. What
    // the client sends stays unread in the socket.
    int fds[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Unlike sharedValues the peer does not shut its end, so the client must not depend on end of
    // file to stop.
    std::thread peer([fd = fds[1], &message] {
        for (qsizetype sent = 0; sent < message.size();) {
            const ssize_t n = ::send(fd, message.constData() + sent, size_t(message.size() - sent),
                                     MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
    });
    QElapsedTimer timer;
    timer.start();
    CFType body;
    const QString text = thrown([&] {
        if (client == "house_arrest") {
            mobiledevice_house_arrest_vend_container(fds[0], "com.example.notes");
        } else if (client == "DeviceLink") {
            body = mobiledevice_link_sc_recv_process_message(fds[0], CFType(), nullptr);
        } else if (client == "mobilesync") {
            mobiledevice_sync_get_all_records(fds[0], kContacts);
        } else if (client == "file_relay") {
            mobiledevice_file_relay_request(fds[0], {"UserDatabases"});
        } else {
            QString name;
            mobiledevice_backup2_recv_message(fds[0], body, name);
        }
    });
    const qint64 elapsed = timer.elapsed();
    ::shutdown(fds[0], SHUT_RDWR);
    peer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    if (error.isEmpty()) {
        QVERIFY2(text.isEmpty(), qPrintable(text));
        // Read in time linear in the message: seconds, not minutes.
        QVERIFY2(elapsed < 120000, qPrintable(QString::number(elapsed)));
        // Starting from the body, levels - 1 steps down reach the innermost array, which must hold
        // all width references.
        CFType level = body;
        for (int i = 1; i < levels; ++i)
            level = level.at(0);
        QCOMPARE(level.arrayCount(), CFIndex(width));
    } else {
        QVERIFY2(text.startsWith(error), qPrintable(text));
        // Refused before anything was read out of it.
        QVERIFY2(elapsed < 3000, qPrintable(QString::number(elapsed)));
    }
}

void TestDeviceLink::lateAnswers_data()
{
    // The two readers that wait for an answer and then must refuse any later one on the same
    // socket.
    QTest::addColumn<QString>("client");
    QTest::newRow("mobilesync") << "mobilesync";
    QTest::newRow("DeviceLink") << "DeviceLink";
}

void TestDeviceLink::lateAnswers()
{
    // The phone answers after the client gave up waiting: the next request
    // on that socket fails rather than take the late answer for its own.
    QFETCH(QString, client);
    // 300 ms for both time-outs; the peer waits twice that before sending, so the first read
    // always times out first.
    const int limit = 300;
    mobiledevice::setServiceTimeoutMs(limit);
    mobiledevice::setLengthTimeoutMs(limit);
    QByteArray late;
    {
        BplistFixture b;
        if (client == "mobilesync")
            late = b.framed(b.array({b.string("SDMessageProcessChanges"), b.string("c"),
                                     b.dictionary({{b.string("r1"), b.string("late")}})}));
        else
            late = b.framed(b.array({b.string("DLMessageProcessMessage"),
                                     b.dictionary({{b.string("MessageName"), b.string("Late")}})}));
    }
    int fds[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread peer([fd = fds[1], &late] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * limit));
        ::send(fd, late.constData(), size_t(late.size()), MSG_NOSIGNAL);
    });
    const QString first = thrown([&] {
        if (client == "mobilesync")
            mobiledevice_sync_get_all_records(fds[0], kContacts);
        else
            mobiledevice_link_sc_recv_process_message(fds[0], CFType(), nullptr);
    });
    // The first reader gives up while waiting for the length, with nothing received.
    QVERIFY2(first.startsWith("mobiledevice_recmsg(msg-length) error, received length: 0."),
             qPrintable(first));
    peer.join();
    // Whether the late answer got into the socket or not, nothing after the
    // time-out reads it.
    CFType body;
    QElapsedTimer timer;
    timer.start();
    const QString next = thrown([&] {
        if (client == "mobilesync") {
            mobiledevice_sync_finish(fds[0], kContacts);
        } else {
            mobiledevice_link_sc_send_process_message(fds[0], CFType::newDictionary());
            body = mobiledevice_link_sc_recv_process_message(fds[0], CFType(), nullptr);
        }
    });
    const qint64 elapsed = timer.elapsed();
    ::close(fds[0]);
    ::close(fds[1]);
    // The next request fails as soon as it tries to send its length, so no late answer is ever
    // taken as its own; on success the message shows which answer was read.
    QVERIFY2(next.startsWith("mobiledevice_sendmsg(msg-length) error."),
             qPrintable(next.isEmpty()
                                ? "succeeded, answer " + body.value("MessageName").toQString()
                                : next));
    // The refusal does not wait for any time-out.
    QVERIFY2(elapsed < limit, qPrintable(QString::number(elapsed)));
}

void TestDeviceLink::failureTextsAreCut()
{
    // What a phone sends is shown in failure texts and debug lines only as
    // far as the first 2000 characters of its XML.
    const QString big(1 << 20, QLatin1Char('b'));
    // Sent in place of the usual answer to the sync request, so the start fails with this message
    // in its text.
    const QJsonArray refusal {"SDMessageRefuseToSyncDataClassWithComputer", big};
    QVERIFY(scenario(
            {{"mobilesync",
              QJsonObject {{"classes", QJsonObject {{kContacts, QJsonObject()}}},
                           {"faults",
                            QJsonArray {QJsonObject {{"at", "SDMessageSyncDataClassWithDevice"},
                                                     {"kind", "reply"},
                                                     {"message", refusal}}}}}},
             {"mobilebackup2",
              QJsonObject {
                      {"scripts",
                       QJsonObject {{"Probe", QJsonArray {QJsonArray {"SDNotALink", big}}}}}}}}));
    Socket s;
    const QString text = thrown([&] {
        mobiledevice_sync_start(phone(), mobiledevice_sync_anchors(kContacts, "", ""), &s.fd,
                                false);
    });
    QVERIFY2(text.startsWith("invalid feedback after send SDMessageSyncDataClassWithDevice.\n<?xml")
                     && text.contains("SDMessageRefuseToSyncDataClassWithComputer"),
             qPrintable(text.left(300)));
    // About 2000 characters of XML plus the fixed prefix must stay under 2100.
    QVERIFY2(text.size() < 2100, qPrintable(QString::number(text.size())));

    // Static so that a lambda without captures, which QtMessageHandler requires, can reach it;
    // reset here so a repeated run starts from 0.
    static qsizetype longest;
    longest = 0;
    const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &m) {
                  longest = qMax(longest, m.size());
              });
    Socket b;
    const QString linkText = thrown([&] {
        mobiledevice_backup2_start(phone(), &b.fd);
        mobiledevice_backup2_send_message(b.fd, "Probe", CFType::newDictionary());
        CFType message;
        QString name;
        mobiledevice_backup2_recv_message(b.fd, message, name);
    });
    // Restored before the checks so that any failure messages go to the usual handler.
    qInstallMessageHandler(previous);
    QCOMPARE(linkText, QString("Did not receive a DL* message as expected."));
    // The debug line must hold a good part of the message and still be cut near 2000 characters.
    QVERIFY2(longest > 1000 && longest < 2200, qPrintable(QString::number(longest)));
}

void TestDeviceLink::finishTimeoutOfLongServiceLimits()
{
    // Sixty times a service limit of eleven hours does not fit an int: the
    // finish waits as long as an int holds, never without limit (nor
    // overflows).
    mobiledevice::setServiceTimeoutMs(40000000);
    // 40000000 × 60 = 2400000000, past INT_MAX (2147483647), so the finish time-out is held at
    // INT_MAX.
    QCOMPARE(mobilesync::finishTimeoutMs(), INT_MAX);
    mobiledevice::setServiceTimeoutMs(1000);
    // Sixty times the service limit: 1000 ms gives 60000 ms.
    QCOMPARE(mobilesync::finishTimeoutMs(), 60000);
    mobiledevice::setServiceTimeoutMs(0);
    // A service limit of 0 gives a finish time-out of 0.
    QCOMPARE(mobilesync::finishTimeoutMs(), 0);

    // With the largest limit a real finish must still complete, since the phone answers at once.
    mobiledevice::setServiceTimeoutMs(40000000);
    QVERIFY(scenario(
            {{"mobilesync", QJsonObject {{"classes", QJsonObject {{kContacts, QJsonObject()}}}}}}));
    Socket s;
    mobiledevice_sync_start(phone(), mobiledevice_sync_anchors(kContacts, "", ""), &s.fd, false);
    mobiledevice_sync_finish(s.fd, kContacts);
}

QTEST_MAIN(TestDeviceLink)
#include "tst_devicelink.moc"
