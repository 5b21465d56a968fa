// Android phones in the main window: arrival over USB (allowed or not yet),
// the country question, a second arrival, removal by the watcher and during
// the load, Wi-Fi connection, Disconnect Device, and transfers into a phone.
// Everything runs in this process against the fake adb and the simulated
// companion app, each on a free port of 127.0.0.1.
#include "android/androidloadsmsthread.h"
#include "android/androidwifiform.h"
#include "standins/companionpeer.h"
#include "standins/fakeadb.h"
#include "store/datafolder.h"
#include "store/ios6messagedb.h"
#include "store/progressform.h"
#include "store/swapjournal.h"
#include "store/texts.h"
#include "tests/support/demodata.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/phonesmsdb.h"
#include "tests/support/rawsqlite.h"
#include "tests/support/screenshot.h"
#include "tests/support/windowtest.h"
#include "ui/countryselform.h"
#include "ui/datasourceselform.h"
#include "ui/exporttarget.h"
#include "ui/localdbselform.h"
#include "ui/itemmodelmain.h"
#include "ui/itemmodelsms.h"
#include "ui/mainwindow.h"
#include "ui/mytreeview.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QDirIterator>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace {

const QString kSerial = QStringLiteral("0123ABCD");
const QString kUid = QStringLiteral("a1b2c3d4e5");
const QString kAlice = QStringLiteral("+12025550101");
const QString kBob = QStringLiteral("+12025550102");
// 2020-09-13, as an iOS date and as the phone's milliseconds.
constexpr int kIosDate = 1600000000 - 978307200;
constexpr qint64 kMs = qint64(1600000000) * 1000;

QString hello(const QString &uid, const QString &imei, const QString &mmc,
              const QString &model = QStringLiteral("Pixel 7"))
{
    return QStringLiteral("version=10;model=%1;manufacturer=Google;imei=%2;uid=%3;sdk=13;"
                          "sdk_id=33;root=0;storage1=/storage/emulated/0;mmc=%4")
            .arg(model, imei, uid, mmc);
}

PhoneMessage sms(qint64 dateMs, bool sent, const QString &address, const QString &text)
{
    PhoneMessage m;
    m.dateMs = dateMs;
    m.sent = sent;
    m.address = address;
    m.text = text;
    return m;
}

AdbDevice adbLine(const QString &serial, const QString &state)
{
    return AdbDevice {serial + QLatin1Char('\t') + state, serial, state};
}

void invoke(MainWindow &w, const char *slot)
{
    QVERIFY(QMetaObject::invokeMethod(&w, slot, Qt::DirectConnection));
}

void arrive(MainWindow &w, const AdbDevice &device)
{
    QVERIFY(QMetaObject::invokeMethod(&w, "androidDeviceConnected", Qt::DirectConnection,
                                      Q_ARG(AdbDevice, device)));
}

void leave(MainWindow &w, const QString &serial)
{
    QVERIFY(QMetaObject::invokeMethod(&w, "androidDeviceDisconnected", Qt::DirectConnection,
                                      Q_ARG(QString, serial)));
}

// Runs the announcements the window held while work ran: once that work
// has ended they are queued to the window, and each runs here to its end
// (its connection and load with their dialogs). What a test expects of them
// is done on return, or was never going to be.
void runHeldAnnouncements(MainWindow &w)
{
    QCoreApplication::sendPostedEvents(&w, QEvent::MetaCall);
}

QList<_AndroidDeviceItemNode *> androidNodes(MainWindow &w)
{
    QList<_AndroidDeviceItemNode *> out;
    for (auto *n : w.treeModelObject()->devicesRoot->children)
        if (n->kind == kNodeAndroidDevice)
            out << static_cast<_AndroidDeviceItemNode *>(n);
    return out;
}

QStringList chatTexts(AbsTreeItemModel::_ItemNode *node)
{
    QStringList out;
    for (auto *c : node->children)
        out << c->text;
    out.sort();
    return out;
}

// An empty message database in a store folder of its own, for nodes built
// directly in the tree.
QSharedPointer<AbsIOSMessageDb> emptyStore(const QString &name)
{
    const QString folder = dataFolder().absoluteFilePath("test_stores/" + name);
    {
        PhoneSmsDb db(folder, PhoneSchema::olderLocal());
    }
    return QSharedPointer<AbsIOSMessageDb>(new IOS6MessageDb(QDir(folder), QString(), true));
}

QStringList dialogs(const ModalAnswerer &answerer)
{
    QStringList out;
    for (const ModalAnswerer::Seen &s : answerer.seen())
        out << s.className;
    return out;
}

// Runs fire once, from the event loop (so inside whatever modal loop runs
// then), as soon as ready() holds.
class FireWhen : public QObject
{
public:
    FireWhen(std::function<bool()> ready, std::function<void()> fire)
        : m_ready(std::move(ready))
        , m_fire(std::move(fire))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (fired || !m_ready())
                return;
            fired = true;
            m_timer.stop();
            m_fire();
        });
        m_timer.start(5);
    }
    bool fired = false;

private:
    std::function<bool()> m_ready;
    std::function<void()> m_fire;
    QTimer m_timer;
};

// Counts the progress dialogs as they are shown, and how many were open at
// once.
class ProgressCount : public QObject
{
public:
    ProgressCount() { qApp->installEventFilter(this); }
    ~ProgressCount() override { qApp->removeEventFilter(this); }
    int shown = 0;
    int mostAtOnce = 0;

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() != QEvent::Show || !o->inherits("ProgressForm"))
            return false;
        ++shown;
        int open = 0;
        for (const QWidget *t : QApplication::topLevelWidgets())
            if (t->inherits("ProgressForm") && t->isVisible())
                ++open;
        mostAtOnce = std::max(mostAtOnce, open);
        return false;
    }
};

// The message boxes but the hint that no Android phone was found, which the
// window shows 10 s after it opened when the watcher saw no phone (a slow
// run may get there).
QStringList boxesButUsbTips(const ModalAnswerer &answerer)
{
    QStringList out = messageBoxTexts(answerer);
    out.removeIf([](const QString &t) { return t.startsWith("<b>Android device not found."); });
    return out;
}

// Answers the Wi-Fi dialog with the simulated phone's address.
std::function<void(QWidget *)> typeWifiAddress(quint16 control)
{
    return [control](QWidget *dialog) {
        auto *form = static_cast<AndroidWIFIForm *>(dialog);
        form->setControlPort(control);
        form->txtWifiSocket->setText("127.0.0.1");
        // The connection runs its own progress dialog: leave the tick first.
        QMetaObject::invokeMethod(form, "onBtnConnect", Qt::QueuedConnection);
    };
}

// A load that takes a while: a large attachment in the first batch.
CompanionScenario slowed(CompanionScenario s)
{
    s.batches[0][0].attachments
            = {PhoneAttachment {"image/jpeg", "big.jpg", QByteArray(4 << 20, 'x')}};
    return s;
}

} // namespace

class MainWindowTestAccess
{
public:
    // True when the deletion ran and deleted something.
    static bool runDeleteJob(MainWindow &w, _AbsDBItemNode *node, MsgMessageList &list)
    {
        return !w.runDeleteJob(node, list).isEmpty();
    }
    static bool phoneWorkRuns(MainWindow &w) { return !w.m_phoneWork.isEmpty(); }
};

class TestAndroidWindow : public QObject
{
    Q_OBJECT

    WindowTestEnv env;
    std::unique_ptr<FakeAdb> adb;
    std::unique_ptr<CompanionPeer> peer;

    // The simulated phone: its hello and what a load offers.
    CompanionScenario phone(const QString &mmc = QStringLiteral("310"),
                            const QString &uid = kUid) const;
    // A local database "Family": Alice (three messages), Bob (two) and a
    // conversation of group events only.
    void makeFamilyDb();
    // Connects the phone over USB through the window's arrival slot.
    _AndroidDeviceItemNode *connectUsb(MainWindow &w, ModalAnswerer &answerer);

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void usbArrival_data();
    void usbArrival();
    void damagedStoreOnArrivalLeavesNothing();
    void countryQuestion_data();
    void countryQuestion();
    void secondArrivalKeepsOneNode();
    void removalByTheWatcher();
    void removalDuringTheLoad();
    void backAgainDuringTheLoad();
    void announcedThenRemovedDuringTheLoad();
    void repeatHeldDuringACancelledArrival_data();
    void repeatHeldDuringACancelledArrival();
    void allowedAfterItsConnectionFailed_data();
    void allowedAfterItsConnectionFailed();
    void reportedOverUsbDuringItsWifiLoad();
    void reportedOverUsbDuringTheWifiConnection();
    void arrivalWaitsForDeletionInItsCache();
    void arrivalWaitsForAJobOnItsStore_data();
    void arrivalWaitsForAJobOnItsStore();
    void clearCacheRefusedWhileAPhoneWorks();
    void wifiConnection();
    void disconnectDevice_data();
    void disconnectDevice();
    void transferFromLocalDatabase();
    void backAgainDuringTransfer();
    void failedTransferShowsWhatThePhoneHolds_data();
    void failedTransferShowsWhatThePhoneHolds();
    void transferToALoadingPhoneIsRefused_data();
    void transferToALoadingPhoneIsRefused();
    void transferWithoutTarget_data();
    void transferWithoutTarget();
    void targetUnpluggedBeforeTheStart_data();
    void targetUnpluggedBeforeTheStart();
    void transferOfNothing_data();
    void transferOfNothing();

    void quitRequestEndsTheChain_data();
    void quitRequestEndsTheChain();
};

void TestAndroidWindow::initTestCase()
{
    // The hint about a missing Android phone would come up in the middle
    // of rows that take more than its 10 s.
    MainWindow::setUsbTipsDelayMs(-1);
    QVERIFY(env.setUp());
    registerAdbDeviceMetaType();
    registerAndroidDeviceMetaType();
}

void TestAndroidWindow::init()
{
    clearDataSubfolders({"local_databases", "virtual_ios", "virtual_android", "android_cache",
                         "test_stores"});
    // Never a real adb: the window's watcher talks to the stand-in.
    adb = std::make_unique<FakeAdb>();
    QVERIFY(adb->isValid());
    peer = std::make_unique<CompanionPeer>(phone());
    QVERIFY(peer->start());
    adb->setCompanion(peer->controlPort());
}

void TestAndroidWindow::cleanup()
{
    peer.reset();
    adb.reset();
}

CompanionScenario TestAndroidWindow::phone(const QString &mmc, const QString &uid) const
{
    CompanionScenario s;
    s.hello = hello(uid, QStringLiteral("356938035643809"), mmc);
    s.defaultSmsApp = true;
    s.batches = {{sms(kMs, false, kAlice, "on the phone"),
                  sms(kMs + 60000, true, kAlice, "reply from the phone")}};
    return s;
}

void TestAndroidWindow::makeFamilyDb()
{
    PhoneSchema schema = PhoneSchema::olderLocal();
    schema.itemTypeColumns = true;
    PhoneSmsDb db(QDir(localDatabasesFolder()).absoluteFilePath("Family"), schema);
    const qint64 alice = db.addHandle(kAlice, "SMS", "us", {}, "Alice");
    const qint64 bob = db.addHandle(kBob, "SMS", "us", {}, "Bob");
    const qint64 aliceChat = db.addChat(alice);
    db.addText(aliceChat, "first to alice", alice, kIosDate + 100, true);
    db.addText(aliceChat, "alice answers", alice, kIosDate + 200);
    db.addText(aliceChat, QString::fromUtf8("gr\u00fc\u00dfe \u263a"), alice, kIosDate + 300, true);
    const qint64 bobChat = db.addChat(bob);
    db.addText(bobChat, "bob one", bob, kIosDate + 400);
    db.addText(bobChat, "bob two", bob, kIosDate + 500, true);
    const qint64 events = db.addGroupChat({alice, bob}, "iMessage", "Events only");
    db.addSystemItem(events, 1, alice, bob, kIosDate + 600);
    db.addSystemItem(events, 2, alice, -1, kIosDate + 700, "New name");
    db.close();
    fillChatLastDates(db.path());
}

_AndroidDeviceItemNode *TestAndroidWindow::connectUsb(MainWindow &w, ModalAnswerer &answerer)
{
    answerer.setDefaultBoxAnswer("btnOk");
    arrive(w, adbLine(kSerial, "device"));
    // The new node becomes current from the event loop.
    QCoreApplication::processEvents();
    const auto nodes = androidNodes(w);
    return nodes.isEmpty() ? nullptr : nodes.last();
}

// ---- Arrival ----

void TestAndroidWindow::usbArrival_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("warned");
    QTest::newRow("authorised") << "device" << false;
    QTest::newRow("not yet authorised") << "unauthorized" << true;
    QTest::newRow("offline") << "offline" << true;
}

void TestAndroidWindow::usbArrival()
{
    QFETCH(QString, state);
    QFETCH(bool, warned);
    MainWindow w;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    arrive(w, adbLine(kSerial, state));
    QVERIFY(answerer.stuck().isEmpty());

    const QStringList shown = messageBoxTexts(answerer);
    QCOMPARE(shown.size(), warned ? 1 : 0);
    if (warned) {
        QVERIFY(shown.first().startsWith("If you are presented with the pop up to allow "
                                         "debugging with the computer on your Android device "
                                         "screen."));
        QVERIFY(shown.first().endsWith("<br/>(" + kSerial + "\t" + state + ")"));
    }
    // Connected all the same, loaded, shown and selected.
    const auto nodes = androidNodes(w);
    QCOMPARE(nodes.size(), 1);
    _AndroidDeviceItemNode *node = nodes.first();
    QCOMPARE(node->text, QStringLiteral("Google Pixel 7"));
    QCOMPARE(node->device.serial, kSerial);
    QCOMPARE(node->device.uid, kUid);
    QCOMPARE(node->device.mmc, QStringLiteral("310"));
    QCOMPARE(chatTexts(node).size(), 1);
    QTRY_COMPARE(w.currentNode(), static_cast<AbsTreeItemModel::_ItemNode *>(node));
    QCOMPARE(w.smsModelObject()->rowCount(), 2);
    QVERIFY(androidCacheHoldsLoad(node->device));
    // One hello and one load; each session's forward went with it.
    QVERIFY(peer->waitForSessions(2, 5000));
    const QStringList sessions = peer->record().sessions;
    QCOMPARE(sessions.size(), 2);
    QVERIFY(sessions.at(0).startsWith("device2://"));
    QVERIFY(sessions.at(1).startsWith("backup2://"));
    for (const QString &url : sessions) {
        const QString port = "tcp:" + QString::number(QUrl(url).port());
        QCOMPARE(adb->calls({"-s", kSerial, "forward", port, port}).size(), 1);
        QCOMPARE(adb->calls({"-s", kSerial, "forward", "--remove", port}).size(), 1);
    }
}

// The phone's store damaged part-way between its load and its reading (its
// conversations are there, the table joining them to their numbers has
// lost its columns): the arrival tells the error once, and the phone's node
// holds nothing, already while the error is shown.
void TestAndroidWindow::damagedStoreOnArrivalLeavesNothing()
{
    struct Spoil : QObject
    {
        bool done = false;
        bool eventFilter(QObject *o, QEvent *e) override
        {
            // The load's dialog closes once its job has ended.
            if (done || e->type() != QEvent::Hide || !o->inherits("ProgressForm"))
                return false;
            QDirIterator it(dataFolder().absoluteFilePath("android_cache"), {"sms.db"},
                            QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                if (sqliteScalar(path, "select count(*) from message").toInt() == 0)
                    continue;
                RawSqlite raw(path);
                raw.exec("DROP TABLE chat_handle_join");
                raw.exec("CREATE TABLE chat_handle_join (chat_id INTEGER)");
                done = true;
            }
            return false;
        }
    } spoil;
    qApp->installEventFilter(&spoil);
    MainWindow w;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    struct
    {
        int nodes = -1;
        bool failed = false;
        qsizetype chats = -1;
        qsizetype children = -1;
    } atError;
    answerer.act("QMessageBox", [&](QWidget *box) {
        const auto nodes = androidNodes(w);
        atError.nodes = int(nodes.size());
        if (!nodes.isEmpty()) {
            atError.failed = nodes.first()->readFailed;
            const _MsgDataSet *set = nodes.first()->dataSet.data();
            atError.chats = set ? set->chats.size() : 0;
            atError.children = nodes.first()->children.size();
        }
        ModalAnswerer::clickButton(box, "btnOk");
    });
    arrive(w, adbLine(kSerial, "device"));
    QCoreApplication::processEvents();
    qApp->removeEventFilter(&spoil);
    QVERIFY(spoil.done);
    QVERIFY(answerer.stuck().isEmpty());
    const QStringList boxes = messageBoxTexts(answerer);
    QVERIFY2(boxes.size() == 1, qPrintable(boxes.join("\n----\n")));
    QCOMPARE(answerer.seen().first().icon, int(QMessageBox::Critical));
    QCOMPARE(atError.nodes, 1);
    QVERIFY(atError.failed);
    QCOMPARE(atError.chats, 0);
    QCOMPARE(atError.children, 0);
    const auto nodes = androidNodes(w);
    QCOMPARE(nodes.size(), 1);
    QVERIFY(nodes.first()->readFailed);
    QVERIFY(nodes.first()->children.isEmpty());
    QCOMPARE(w.smsModelObject()->rowCount(), 0);
}

void TestAndroidWindow::countryQuestion_data()
{
    QTest::addColumn<QString>("mmc");
    QTest::addColumn<bool>("choose"); // pick a country in the dialog, else cancel it
    QTest::addColumn<QStringList>("expectedDialogs");
    QTest::addColumn<QString>("expectedMmc");

    const QStringList infoThenDialog {"QMessageBox", "CountrySelForm", "QMessageBox"};
    QTest::newRow("known code") << "310" << false << QStringList() << "310";
    QTest::newRow("empty code, chosen")
            << "" << true << QStringList {"QMessageBox", "CountrySelForm", "QMessageBox"}
            << "234";
    QTest::newRow("empty code, dialog cancelled")
            << "" << false << QStringList {"QMessageBox", "CountrySelForm"} << "";
    QTest::newRow("unknown code, chosen")
            << "123" << true << QStringList {"CountrySelForm", "QMessageBox"} << "234";
    QTest::newRow("unknown code, dialog cancelled")
            << "123" << false << QStringList {"CountrySelForm"} << "123";
}

void TestAndroidWindow::countryQuestion()
{
    QFETCH(QString, mmc);
    QFETCH(bool, choose);
    QFETCH(QStringList, expectedDialogs);
    QFETCH(QString, expectedMmc);
    peer->setScenario(phone(mmc));
    MainWindow w;
    ModalAnswerer answerer;
    if (mmc.isEmpty())
        answerer.press("QMessageBox", "btnOk");
    if (choose) {
        answerer.act("CountrySelForm", [](QWidget *dialog) {
            dialog->findChild<QLineEdit *>("txtKW")->setText("united kingdom");
            auto *list = dialog->findChild<QListWidget *>("ltCountries");
            QCOMPARE(list->count(), 1);
            list->setCurrentRow(0);
            // accept() asks first: let the answerer see that question.
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        });
        answerer.press("QMessageBox", "btnYes");
    } else {
        answerer.press("CountrySelForm", "btnCancel");
    }
    connectUsb(w, answerer);
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(dialogs(answerer), expectedDialogs);
    if (mmc.isEmpty())
        QCOMPARE(messageBoxTexts(answerer).value(0), ids("IDS_ANDROID_%1_CANT_READ_MMC_NUMBER"));
    const auto nodes = androidNodes(w);
    QCOMPARE(nodes.size(), 1);
    QCOMPARE(nodes.first()->device.mmc, expectedMmc);
}

void TestAndroidWindow::secondArrivalKeepsOneNode()
{
    MainWindow w;
    ModalAnswerer answerer;
    _AndroidDeviceItemNode *first = connectUsb(w, answerer);
    QVERIFY(first);
    const TreeNodeRef firstRef = w.nodeRef(first);

    // Plugged in again: the new load replaces the node.
    _AndroidDeviceItemNode *second = connectUsb(w, answerer);
    QCOMPARE(androidNodes(w).size(), 1);
    QVERIFY(!firstRef.resolve());
    QCOMPARE(second->device.uid, kUid);

    // Reported again while its load runs (the watcher does so when a phone
    // is allowed): held, and not started again once the first succeeded.
    const qsizetype sessionsBefore = peer->record().sessions.size();
    CompanionScenario slow = phone();
    slow.batches[0][0].attachments
            = {PhoneAttachment {"image/jpeg", "big.jpg", QByteArray(4 << 20, 'x')}};
    peer->setScenario(slow);
    bool insideLoad = false;
    FireWhen during([&] { return peer->record().sessions.size() > sessionsBefore + 1; },
                    [&] {
                        insideLoad = qobject_cast<ProgressForm *>(ModalAnswerer::activeModal());
                        arrive(w, adbLine(kSerial, "device"));
                    });
    connectUsb(w, answerer);
    QVERIFY(during.fired);
    QTest::qWait(100);
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(androidNodes(w).size(), 1);
    // (On a machine so busy that the load ended first, the report was a
    // plain second arrival.)
    if (insideLoad)
        QCOMPARE(peer->record().sessions.size(), sessionsBefore + 2);
}

void TestAndroidWindow::removalByTheWatcher()
{
    adb->setListings({FakeAdb::listing({{kSerial, "device"}})});
    MainWindow w;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    QTRY_COMPARE_WITH_TIMEOUT(androidNodes(w).size(), 1, 30000);
    QTRY_VERIFY(w.currentNode());
    QVERIFY(w.smsModelObject()->rowCount() > 0);

    // A phone connected over Wi-Fi is known by its uid: the watcher's
    // serials never name it.
    AndroidDevice wifi;
    wifi.viaWifi = true;
    wifi.uid = kSerial + "-wifi";
    wifi.model = "Over the air";
    w.treeModelObject()->addAndroidDeviceNode(emptyStore("wifi"), wifi);

    adb->setListings({FakeAdb::listing({})});
    QTRY_COMPARE_WITH_TIMEOUT(androidNodes(w).size(), 1, 30000);
    QCOMPARE(androidNodes(w).first()->device.uid, kSerial + "-wifi");
    // The panes showed the phone's records: they are emptied with it.
    QCOMPARE(w.smsModelObject()->rowCount(), 0);
    QVERIFY(answerer.stuck().isEmpty());
}

void TestAndroidWindow::removalDuringTheLoad()
{
    MainWindow w;
    ModalAnswerer answerer;
    _AndroidDeviceItemNode *old = connectUsb(w, answerer);
    QVERIFY(old);
    const TreeNodeRef oldRef = w.nodeRef(old);

    // Unplugged while its own load runs: the load may still succeed, but
    // the phone gets no node (and its old one goes with the removal).
    CompanionScenario slow = phone();
    slow.batches[0][0].attachments
            = {PhoneAttachment {"image/jpeg", "big.jpg", QByteArray(4 << 20, 'x')}};
    peer->setScenario(slow);
    const qsizetype sessionsBefore = peer->record().sessions.size();
    FireWhen during([&] { return peer->record().sessions.size() > sessionsBefore + 1; },
                    [&] { leave(w, kSerial); });
    connectUsb(w, answerer);
    QVERIFY(during.fired);
    QVERIFY(answerer.stuck().isEmpty());
    QVERIFY(!oldRef.resolve());
    QCOMPARE(androidNodes(w).size(), 0);

    // Removed while the warning about debugging is open: not even connected.
    answerer.act("QMessageBox", [&](QWidget *box) {
        leave(w, kSerial);
        ModalAnswerer::clickButton(box, "btnOk");
    });
    const qsizetype before = peer->record().sessions.size();
    arrive(w, adbLine(kSerial, "unauthorized"));
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(androidNodes(w).size(), 0);
    QCOMPARE(peer->record().sessions.size(), before);
}

// Unplugged and plugged in again while its first arrival still loads: the
// new arrival waits until the first has wound down, then connects the phone.
void TestAndroidWindow::backAgainDuringTheLoad()
{
    MainWindow w;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    CompanionScenario slow = phone();
    slow.batches[0][0].attachments
            = {PhoneAttachment {"image/jpeg", "big.jpg", QByteArray(4 << 20, 'x')}};
    peer->setScenario(slow);
    const qsizetype sessionsBefore = peer->record().sessions.size();
    qsizetype sessionsAfterReturn = -1;
    bool insideLoad = false;
    FireWhen during([&] { return peer->record().sessions.size() > sessionsBefore + 1; },
                    [&] {
                        insideLoad = qobject_cast<ProgressForm *>(ModalAnswerer::activeModal());
                        leave(w, kSerial);
                        arrive(w, adbLine(kSerial, "device"));
                        sessionsAfterReturn = peer->record().sessions.size();
                    });
    arrive(w, adbLine(kSerial, "device"));
    QVERIFY(during.fired);
    if (!insideLoad)
        QSKIP("The load ended before the phone came back (a very busy machine).");
    // Nothing of the second arrival ran inside the first.
    QCOMPARE(sessionsAfterReturn, sessionsBefore + 2);
    // The first, marked gone, added nothing; the second then shows the
    // phone.
    runHeldAnnouncements(w);
    QCOMPARE(androidNodes(w).size(), 1);
    QCOMPARE(peer->record().sessions.size(), sessionsBefore + 4);
    QCOMPARE(androidNodes(w).first()->device.uid, kUid);
    QVERIFY(answerer.stuck().isEmpty());
}

// Reported again and then unplugged while its load runs: the report went
// with the connection, so nothing connects the phone after the load.
void TestAndroidWindow::announcedThenRemovedDuringTheLoad()
{
    MainWindow w;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    peer->setScenario(slowed(phone()));
    const qsizetype sessionsBefore = peer->record().sessions.size();
    bool insideLoad = false;
    FireWhen during([&] { return peer->record().sessions.size() > sessionsBefore + 1; },
                    [&] {
                        insideLoad = qobject_cast<ProgressForm *>(ModalAnswerer::activeModal());
                        arrive(w, adbLine(kSerial, "device"));
                        leave(w, kSerial);
                    });
    arrive(w, adbLine(kSerial, "device"));
    QVERIFY(during.fired);
    if (!insideLoad)
        QSKIP("The load ended before the phone was reported again (a very busy machine).");
    // A held report would run from the event loop now.
    QCoreApplication::processEvents();
    QTest::qWait(50);
    QCOMPARE(peer->record().sessions.size(), sessionsBefore + 2);
    QCOMPARE(androidNodes(w).size(), 0);
    QVERIFY(answerer.stuck().isEmpty());
}

// Reported again as allowed while the warning about debugging is open, then
// the arrival ends without the phone shown (Cancel in its load, or a load
// that fails): the held report repeated the connection that arrival worked
// on, and goes with it rather than start a second connection and load.
void TestAndroidWindow::repeatHeldDuringACancelledArrival_data()
{
    QTest::addColumn<bool>("cancel"); // else the phone's app fails the load
    QTest::newRow("cancelled in the load") << true;
    QTest::newRow("load failed") << false;
}

void TestAndroidWindow::repeatHeldDuringACancelledArrival()
{
    QFETCH(bool, cancel);
    MainWindow w;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    CompanionScenario s = slowed(phone());
    if (!cancel)
        s.faults = {CompanionFault {"backup2", 1, CompanionFault::Error, "storage unavailable"}};
    peer->setScenario(s);
    answerer.act("QMessageBox", [&](QWidget *box) {
        arrive(w, adbLine(kSerial, "device"));
        ModalAnswerer::clickButton(box, "btnOk");
    });
    const qsizetype sessionsBefore = peer->record().sessions.size();
    bool cancelled = false;
    FireWhen during([&] { return cancel && peer->record().sessions.size() > sessionsBefore + 1
                                 && qobject_cast<ProgressForm *>(ModalAnswerer::activeModal()); },
                    [&] {
                        cancelled = ModalAnswerer::clickButton(ModalAnswerer::activeModal(),
                                                               "btnCancel");
                    });
    ProgressCount progress;
    arrive(w, adbLine(kSerial, "unauthorized"));
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(peer->record().sessions.size(), sessionsBefore + 2);
    if (cancel) {
        QVERIFY(cancelled);
        if (!androidNodes(w).isEmpty())
            QSKIP("The load ended before the Cancel (a very busy machine).");
    }
    QCOMPARE(androidNodes(w).size(), 0);
    // A held report would run from the event loop now.
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(20);
    }
    QCOMPARE(peer->record().sessions.size(), sessionsBefore + 2);
    QCOMPARE(progress.shown, 2);
    QCOMPARE(androidNodes(w).size(), 0);
    QVERIFY(answerer.stuck().isEmpty());
}

// A phone not yet allowed whose connection fails (the user answered here
// before on the phone), then allowed while the failure is shown: the report
// that it is ready is no repeat of that arrival, and connects it. One whose
// connection the user cancelled stays as the Cancel left it.
void TestAndroidWindow::allowedAfterItsConnectionFailed_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("connection failed") << false;
    QTest::newRow("connection cancelled") << true;
}

void TestAndroidWindow::allowedAfterItsConnectionFailed()
{
    QFETCH(bool, cancel);
    MainWindow w;
    ModalAnswerer answerer;
    // adb refuses to reach a phone that has not allowed this computer.
    adb->on({"-s", kSerial, "shell", "am", "broadcast", "**"},
            FakeAdbReply {{}, "adb: error: device unauthorized.\n", 1, cancel ? 20000 : 0});
    const qsizetype sessionsBefore = peer->record().sessions.size();
    // Allowed on the phone now: adb reaches it, and the watcher says so.
    auto allow = [&] {
        adb.reset();
        adb = std::make_unique<FakeAdb>();
        adb->setCompanion(peer->controlPort());
        arrive(w, adbLine(kSerial, "device"));
    };
    answerer.press("QMessageBox", "btnOk"); // the warning about allowing
    std::optional<FireWhen> during;
    if (cancel) {
        during.emplace(
                [&] {
                    return qobject_cast<ProgressForm *>(ModalAnswerer::activeModal())
                            && adb && !adb->calls({"-s", kSerial, "shell", "am", "**"}).isEmpty();
                },
                [&] {
                    // Allowed on the phone, but the user has given up here.
                    arrive(w, adbLine(kSerial, "device"));
                    ModalAnswerer::clickButton(ModalAnswerer::activeModal(), "btnCancel");
                });
    } else {
        answerer.act("QMessageBox", [&](QWidget *box) {
            allow();
            ModalAnswerer::clickButton(box, "btnOk");
        });
    }
    arrive(w, adbLine(kSerial, "unauthorized"));
    QVERIFY2(answerer.stuck().isEmpty(), qPrintable(answerer.stuck().join('\n')));
    const QStringList boxes = messageBoxTexts(answerer);
    if (cancel) {
        QVERIFY(during->fired);
        QCOMPARE(boxes.size(), 1);
    } else {
        QCOMPARE(boxes.size(), 2);
        QVERIFY2(boxes.last().contains("device unauthorized"), qPrintable(boxes.last()));
    }
    QCOMPARE(androidNodes(w).size(), 0);
    QCOMPARE(peer->record().sessions.size(), sessionsBefore);

    answerer.setDefaultBoxAnswer("btnOk");
    runHeldAnnouncements(w);
    QVERIFY2(answerer.stuck().isEmpty(), qPrintable(answerer.stuck().join('\n')));
    const auto nodes = androidNodes(w);
    QCOMPARE(nodes.size(), cancel ? 0 : 1);
    if (!cancel)
        QCOMPARE(nodes.first()->device.serial, kSerial);
    else // no second try
        QCOMPARE(adb->calls({"-s", kSerial, "shell", "am", "broadcast", "**"}).size(), 1);
    QCOMPARE(peer->record().sessions.size(), sessionsBefore + (cancel ? 0 : 2));
}

// The phone at work over Wi-Fi is reported over USB: the report waits until
// the Wi-Fi load has ended (one load at a time writes the phone's cache),
// then connects and loads it over USB in the Wi-Fi node's place.
void TestAndroidWindow::reportedOverUsbDuringItsWifiLoad()
{
    MainWindow w;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    peer->setScenario(slowed(phone()));
    const qsizetype sessionsBefore = peer->record().sessions.size();
    qsizetype sessionsAfterReport = -1;
    bool insideLoad = false;
    FireWhen during([&] { return peer->record().sessions.size() > sessionsBefore + 1; },
                    [&] {
                        insideLoad = qobject_cast<ProgressForm *>(ModalAnswerer::activeModal());
                        arrive(w, adbLine(kSerial, "device"));
                        sessionsAfterReport = peer->record().sessions.size();
                    });
    ProgressCount progress;
    answerer.act("AndroidWIFIForm", typeWifiAddress(peer->controlPort()));
    invoke(w, "miConnectWifi");
    QVERIFY(answerer.stuck().isEmpty());
    QVERIFY(during.fired);
    if (!insideLoad)
        QSKIP("The load ended before the phone was reported (a very busy machine).");
    QCOMPARE(sessionsAfterReport, sessionsBefore + 2);
    QCOMPARE(progress.mostAtOnce, 1);
    QCOMPARE(androidNodes(w).size(), 1);
    QVERIFY(androidNodes(w).first()->device.viaWifi);
    // Then the USB arrival: a hello and a load, one node.
    runHeldAnnouncements(w);
    QCOMPARE(peer->record().sessions.size(), sessionsBefore + 4);
    QVERIFY(androidNodes(w).size() == 1 && androidNodes(w).first()->device.serial == kSerial);
    QCOMPARE(progress.mostAtOnce, 1);
    QCOMPARE(boxesButUsbTips(answerer), QStringList());
    QVERIFY(answerer.stuck().isEmpty());
}

// A phone reported over USB while "Connecting to Android…" of the Wi-Fi
// connection runs: the connection holds the phone's work as an arrival
// does, so the report waits until the connection and its load have ended
// (no session and no second progress dialog inside the connection), then
// connects and loads the phone over USB once.
void TestAndroidWindow::reportedOverUsbDuringTheWifiConnection()
{
    MainWindow w;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    const qsizetype sessionsBefore = peer->record().sessions.size();
    qsizetype sessionsAtItsEnd = -1;
    qsizetype sessionsAfterReport = -1;
    // The report is made from the connection's dialog's loop, before
    // anything else queued there (the end of a job that was quicker than
    // the dialog), so that it always falls inside the connection. The
    // sessions are counted when the report has been handled and when that
    // dialog closes: the connection's own session (its hello, which its
    // job's thread asks at a moment of its own) is in the later count
    // however the threads run, and what the report started is in one of
    // them (a report not held runs its work before returning, or has it
    // running when the dialog closes).
    struct OnConnecting : QObject
    {
        std::function<void()> fire;
        std::function<void()> closing;
        bool eventFilter(QObject *o, QEvent *e) override
        {
            const bool connectionDialog = o->inherits("ProgressForm") && o->parent()
                    && o->parent()->inherits("AndroidWIFIForm");
            if (e->type() == QEvent::Show && connectionDialog && fire)
                QCoreApplication::postEvent(this, new QEvent(QEvent::User), Qt::HighEventPriority);
            if (e->type() == QEvent::Hide && connectionDialog && closing)
                std::exchange(closing, nullptr)();
            return false;
        }
        bool event(QEvent *e) override
        {
            if (e->type() != QEvent::User)
                return QObject::event(e);
            if (fire)
                std::exchange(fire, nullptr)();
            return true;
        }
    } connecting;
    bool insideConnection = false;
    connecting.fire = [&] {
        auto *modal = qobject_cast<ProgressForm *>(ModalAnswerer::activeModal());
        insideConnection = modal && modal->isVisible() && modal->parent()
                && modal->parent()->inherits("AndroidWIFIForm");
        arrive(w, adbLine(kSerial, "device"));
        sessionsAfterReport = peer->record().sessions.size();
    };
    connecting.closing = [&] { sessionsAtItsEnd = peer->record().sessions.size(); };
    qApp->installEventFilter(&connecting);
    ProgressCount progress;
    answerer.act("AndroidWIFIForm", typeWifiAddress(peer->controlPort()));
    invoke(w, "miConnectWifi");
    qApp->removeEventFilter(&connecting);
    QVERIFY(answerer.stuck().isEmpty());
    QVERIFY(insideConnection && sessionsAtItsEnd >= 0 && sessionsAfterReport >= 0);
    // Inside the connection: its hello and nothing of the report.
    QCOMPARE(std::max(sessionsAtItsEnd, sessionsAfterReport) - sessionsBefore, 1);
    QCOMPARE(progress.mostAtOnce, 1);
    QCOMPARE(androidNodes(w).size(), 1);
    QVERIFY(androidNodes(w).first()->device.viaWifi);
    // Then the USB arrival, once: a hello and a load, one node.
    runHeldAnnouncements(w);
    QCOMPARE(peer->record().sessions.size(), sessionsBefore + 4);
    QVERIFY(androidNodes(w).size() == 1 && androidNodes(w).first()->device.serial == kSerial);
    QCOMPARE(progress.mostAtOnce, 1);
    QCOMPARE(boxesButUsbTips(answerer), QStringList());
    QVERIFY(answerer.stuck().isEmpty());
}

// A deletion in a phone's cache holds the phone's work: the phone's arrival
// during the deletion waits until it has ended, then loads the phone.
void TestAndroidWindow::arrivalWaitsForDeletionInItsCache()
{
    MainWindow w;
    ModalAnswerer answerer;
    _AndroidDeviceItemNode *node = connectUsb(w, answerer);
    QVERIFY(node);
    MsgMessageList list = node->dataSet.data()->messages.values();
    QCOMPARE(list.size(), 2);
    list = {list.first()};
    const qsizetype sessionsBefore = peer->record().sessions.size();
    qsizetype sessionsInside = -1;
    ProgressCount progress;
    AtCommit during(&w, [&] {
        arrive(w, adbLine(kSerial, "device"));
        sessionsInside = peer->record().sessions.size();
    });
    QVERIFY(MainWindowTestAccess::runDeleteJob(w, node, list));
    QVERIFY(during.fired);
    QCOMPARE(sessionsInside, sessionsBefore);
    QCOMPARE(progress.mostAtOnce, 1);
    // Then the arrival connects and loads the phone.
    runHeldAnnouncements(w);
    QCOMPARE(peer->record().sessions.size(), sessionsBefore + 2);
    QCOMPARE(androidNodes(w).size(), 1);
    QCOMPARE(progress.mostAtOnce, 1);
    QVERIFY(answerer.stuck().isEmpty());
}

// Every job that reads a phone's store (its cache, or a saved copy of a
// phone) holds the phone's work: an Android phone announced while the job's
// dialog runs waits until the job has ended, then connects and loads once.
void TestAndroidWindow::arrivalWaitsForAJobOnItsStore_data()
{
    QTest::addColumn<bool>("savedCopy"); // else the attached phone
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("dialog"); // the job's dialog, where the phone is announced
    for (bool saved : {false, true}) {
        const char *source = saved ? "saved Android copy" : "Android phone";
        QTest::addRow("%s, backup", source) << saved << "miBackupAll" << "ProgressForm";
        QTest::addRow("%s, export", source) << saved << "miExportAll" << "ProgressForm";
        QTest::addRow("%s, extraction", source) << saved << "miExtractMediaAll" << "ProgressForm";
        QTest::addRow("%s, print", source) << saved << "miPrintAll" << "QPrintPreviewDialog";
    }
}

void TestAndroidWindow::arrivalWaitsForAJobOnItsStore()
{
    QFETCH(bool, savedCopy);
    QFETCH(QString, command);
    QFETCH(QString, dialog);
    if (savedCopy) {
        // A saved copy of a phone, read at start.
        PhoneSchema schema = PhoneSchema::olderLocal();
        schema.itemTypeColumns = true;
        PhoneSmsDb db(dataFolder().absoluteFilePath("virtual_android/Old Pixel"), schema);
        const qint64 alice = db.addHandle(kAlice, "SMS", "us", {}, "Alice");
        const qint64 chat = db.addChat(alice);
        db.addText(chat, "kept in the copy", alice, kIosDate + 100, true);
        db.addText(chat, "and its answer", alice, kIosDate + 200);
        db.close();
        fillChatLastDates(db.path());
    }
    MainWindow w;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    _AbsDBItemNode *source = nullptr;
    if (savedCopy) {
        const auto nodes = androidNodes(w);
        QCOMPARE(nodes.size(), 1);
        source = nodes.first();
    } else {
        source = connectUsb(w, answerer);
    }
    QVERIFY(source);
    selectNode(w, source);
    QVERIFY(w.smsModelObject()->rowCount() > 0);

    QTemporaryDir outDir(env.home() + "/out-XXXXXX"); // nothing there to replace
    QVERIFY(outDir.isValid());
    const QString out = outDir.path();
    auto later = [](std::function<void(QWidget *)> fn) {
        return [fn](QWidget *d) { QTimer::singleShot(0, d, [fn, d] { fn(d); }); };
    };
    if (command == "miBackupAll") {
        answerer.act("LocalDbSelForm", later([](QWidget *d) {
            d->findChild<QComboBox *>("cbLocalDbNames")->setEditText("Kept");
            ModalAnswerer::clickButton(d, "btnOK");
        }));
    } else if (command == "miExportAll" || command == "miExtractMediaAll") {
        const bool exporting = command == "miExportAll";
        answerer.act("QFileDialog", later([=](QWidget *d) {
            auto *files = static_cast<QFileDialog *>(d);
            if (exporting)
                files->selectNameFilter(exportFilterTexts().at(ExportFilterTxt));
            files->findChild<QLineEdit *>("fileNameEdit")
                    ->setText(exporting ? out + "/messages" : out);
            QMetaObject::invokeMethod(files, "accept");
        }));
    } else {
        answerer.act("QPrintPreviewDialog",
                     later([](QWidget *d) { static_cast<QDialog *>(d)->reject(); }));
    }

    // The phone announced from the event loop of the job's dialog: a job
    // under a progress dialog waits for it at its commit; the print preview
    // stays until the answerer closes it.
    const qsizetype sessionsBefore = peer->record().sessions.size();
    qsizetype sessionsInside = -1;
    bool insideJob = false;
    auto announce = [&] {
        insideJob = ModalAnswerer::activeModal()
                && ModalAnswerer::activeModal()->inherits(qPrintable(dialog));
        arrive(w, adbLine(kSerial, "device"));
        sessionsInside = peer->record().sessions.size();
    };
    struct OnShown : QObject
    {
        std::function<void()> fire;
        bool eventFilter(QObject *o, QEvent *e) override
        {
            if (e->type() == QEvent::Show && o->inherits("QPrintPreviewDialog") && fire)
                QMetaObject::invokeMethod(o, std::exchange(fire, nullptr), Qt::QueuedConnection);
            return false;
        }
    } preview;
    std::optional<AtCommit> atCommit;
    if (dialog == "ProgressForm")
        atCommit.emplace(&w, announce);
    else
        preview.fire = announce;
    qApp->installEventFilter(&preview);
    ProgressCount progress;
    invoke(w, qPrintable(command));
    qApp->removeEventFilter(&preview);
    QVERIFY(sessionsInside >= 0);
    QVERIFY(insideJob);
    // Nothing of the arrival ran inside the job.
    QCOMPARE(sessionsInside, sessionsBefore);
    // Then it runs, once: a hello and a load, the phone shown.
    runHeldAnnouncements(w);
    QCOMPARE(peer->record().sessions.size(), sessionsBefore + 2);
    QCOMPARE(androidNodes(w).size(), savedCopy ? 2 : 1);
    const auto nodes = androidNodes(w);
    QVERIFY(std::any_of(nodes.cbegin(), nodes.cend(), [](const _AndroidDeviceItemNode *n) {
        return n->device.serial == kSerial;
    }));
    // Once: nothing more is queued.
    runHeldAnnouncements(w);
    QCOMPARE(peer->record().sessions.size(), sessionsBefore + 2);
    QCOMPARE(progress.mostAtOnce, 1);
    QVERIFY(answerer.stuck().isEmpty());
}

// "Clear Cache files" removes the stores of the phones: refused while one
// is at work.
void TestAndroidWindow::clearCacheRefusedWhileAPhoneWorks()
{
    MainWindow w;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    peer->setScenario(slowed(phone()));
    const qsizetype sessionsBefore = peer->record().sessions.size();
    bool insideLoad = false;
    FireWhen during([&] { return peer->record().sessions.size() > sessionsBefore + 1; },
                    [&] {
                        insideLoad = qobject_cast<ProgressForm *>(ModalAnswerer::activeModal());
                        invoke(w, "miClearCache");
                    });
    arrive(w, adbLine(kSerial, "device"));
    QVERIFY(during.fired);
    if (!insideLoad)
        QSKIP("The load ended before the command came (a very busy machine).");
    QCOMPARE(boxesButUsbTips(answerer), QStringList {ids("IDS_PHONE_BUSY")});
    const auto nodes = androidNodes(w);
    QCOMPARE(nodes.size(), 1);
    QVERIFY(androidCacheHoldsLoad(nodes.first()->device));
    QCOMPARE(chatTexts(nodes.first()).size(), 1);
    QVERIFY(answerer.stuck().isEmpty());
}

void TestAndroidWindow::wifiConnection()
{
    MainWindow w;
    ModalAnswerer answerer;
    answerer.setDefaultBoxAnswer("btnOk");
    _AndroidDeviceItemNode *usb = connectUsb(w, answerer);
    QVERIFY(usb);
    const TreeNodeRef usbRef = w.nodeRef(usb);
    const quint16 control = peer->controlPort();
    auto typeAddress = [control](QWidget *dialog) {
        auto *form = static_cast<AndroidWIFIForm *>(dialog);
        form->setControlPort(control);
        form->txtWifiSocket->setText("127.0.0.1");
        // The connection runs its own progress dialog: leave the tick first.
        QMetaObject::invokeMethod(form, "onBtnConnect", Qt::QueuedConnection);
    };

    // The phone refuses the session: the dialog stays for another try and
    // the user closes it; the phone's node is untouched.
    CompanionScenario refusing = phone();
    refusing.refusal = "busy";
    peer->setScenario(refusing);
    answerer.act("AndroidWIFIForm", typeAddress);
    answerer.act("AndroidWIFIForm", [](QWidget *dialog) {
        QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
    });
    invoke(w, "miConnectWifi");
    QVERIFY(answerer.stuck().isEmpty());
    QVERIFY(messageBoxTexts(answerer).join('\n').contains("busy"));
    QCOMPARE(usbRef.resolve(), static_cast<AbsTreeItemModel::_ItemNode *>(usb));

    // Connected, but the load fails: the old node stays.
    CompanionScenario failingLoad = phone();
    failingLoad.faults = {CompanionFault {"backup2", 1, CompanionFault::Error, "disk full"}};
    peer->setScenario(failingLoad);
    answerer.act("AndroidWIFIForm", typeAddress);
    invoke(w, "miConnectWifi");
    QVERIFY(answerer.stuck().isEmpty());
    QVERIFY(messageBoxTexts(answerer).last().contains("disk full"));
    QCOMPARE(usbRef.resolve(), static_cast<AbsTreeItemModel::_ItemNode *>(usb));
    QCOMPARE(androidNodes(w).size(), 1);

    // Connected and loaded: the Wi-Fi node takes the USB node's place.
    peer->setScenario(phone());
    answerer.act("AndroidWIFIForm", typeAddress);
    invoke(w, "miConnectWifi");
    QVERIFY(answerer.stuck().isEmpty());
    QVERIFY(!usbRef.resolve());
    const auto nodes = androidNodes(w);
    QCOMPARE(nodes.size(), 1);
    QVERIFY(nodes.first()->device.viaWifi);
    QCOMPARE(nodes.first()->device.uid, kUid);
    QCOMPARE(nodes.first()->device.deviceId(), kUid);
    QCOMPARE(chatTexts(nodes.first()).size(), 1);
}

// ---- Disconnect Device ----

void TestAndroidWindow::disconnectDevice_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("removed");
    QTest::newRow("Android over USB") << "usb" << true;
    QTest::newRow("Android over Wi-Fi") << "wifi" << true;
    QTest::newRow("iPhone") << "iphone" << true;
    QTest::newRow("saved Android copy") << "savedAndroid" << false;
    QTest::newRow("saved iPhone copy") << "savedIPhone" << false;
    QTest::newRow("local database") << "localDb" << false;
    QTest::newRow("conversation") << "chat" << false;
    QTest::newRow("Devices root") << "root" << false;
    QTest::newRow("nothing selected") << "none" << false;
}

void TestAndroidWindow::disconnectDevice()
{
    QFETCH(QString, kind);
    QFETCH(bool, removed);
    makeFamilyDb();
    MainWindow w;
    ItemModelMain *m = w.treeModelObject();
    AndroidDevice usb;
    usb.serial = kSerial;
    usb.uid = kUid;
    usb.model = "USB";
    AndroidDevice wifi;
    wifi.viaWifi = true;
    wifi.uid = "other-uid";
    wifi.model = "WiFi";
    AndroidDevice savedAndroid;
    savedAndroid.model = "Saved";
    savedAndroid.uid = "/somewhere/virtual_android/Saved";
    IOSDevice iphone;
    iphone.DeviceName = "iPhone";
    iphone.deviceHandle = reinterpret_cast<AMDeviceRef>(0x1);
    IOSDevice savedIPhone;
    savedIPhone.DeviceName = "Saved iPhone";
    QHash<QString, AbsTreeItemModel::_ItemNode *> nodes {
            {"usb", m->addAndroidDeviceNode(emptyStore("usb"), usb)},
            {"wifi", m->addAndroidDeviceNode(emptyStore("wifi"), wifi)},
            {"savedAndroid", m->addAndroidDeviceNode(emptyStore("saved"), savedAndroid)},
            {"iphone", m->addIOSDeviceNode(emptyStore("iphone"), iphone)},
            {"savedIPhone", m->addIOSDeviceNode(emptyStore("savedIPhone"), savedIPhone)},
            {"localDb", localDb(w, "Family")},
            {"root", m->devicesRoot},
    };
    QVERIFY(nodes.value("localDb"));
    selectNode(w, nodes.value("localDb"));
    nodes.insert("chat", nodes.value("localDb")->children.value(0));
    QVERIFY(nodes.value("chat"));

    const int before = int(m->devicesRoot->children.size()) + int(m->localDbRoot->children.size());
    AbsTreeItemModel::_ItemNode *target = nodes.value(kind);
    const TreeNodeRef ref = w.nodeRef(target);
    if (target)
        selectNode(w, target);
    else
        treeDS(w)->selectionModel()->clearSelection();
    invoke(w, "miUnmoutDevice");
    const int after = int(m->devicesRoot->children.size()) + int(m->localDbRoot->children.size());
    QCOMPARE(after, removed ? before - 1 : before);
    if (target)
        QCOMPARE(!ref.resolve(), removed);
}

// ---- Transfer to a phone ----

void TestAndroidWindow::transferFromLocalDatabase()
{
    makeFamilyDb();
    MainWindow w;
    ModalAnswerer answerer;
    _AndroidDeviceItemNode *target = connectUsb(w, answerer);
    QVERIFY(target);
    // A saved copy is never offered.
    AndroidDevice savedCopy;
    savedCopy.model = "Old";
    savedCopy.uid = dataFolder().absoluteFilePath("virtual_android/Old");
    w.treeModelObject()->addAndroidDeviceNode(emptyStore("old"), savedCopy);

    _AbsDBItemNode *family = localDb(w, "Family");
    selectNode(w, family);
    QStringList offered;
    answerer.act("DataSourceSelForm", [&offered](QWidget *dialog) {
        auto *combo = dialog->findChild<QComboBox *>("cbDevice");
        for (int i = 0; i < combo->count(); ++i)
            offered << combo->itemText(i);
        ModalAnswerer::clickButton(dialog, "btnOK");
    });
    answerer.press("QMessageBox", "btnOk");
    invoke(w, "miDb2A");
    QVERIFY2(answerer.stuck().isEmpty(), qPrintable(answerer.stuck().join('\n')));
    QVERIFY2(offered == QStringList {"Google Pixel 7"}, qPrintable(messageBoxTexts(answerer).join('\n')));
    QVERIFY2(messageBoxTexts(answerer).last().startsWith("Successfully Transferred 5 Messages."),
             qPrintable(messageBoxTexts(answerer).last()));

    // What the phone received: the five messages, oldest first, as written.
    const QList<RestoredMessage> got = peer->record().restored;
    QCOMPARE(got.size(), 5);
    const QStringList texts {"first to alice", "alice answers",
                             QString::fromUtf8("gr\u00fc\u00dfe \u263a"), "bob one", "bob two"};
    const QStringList addresses {kAlice, kAlice, kAlice, kBob, kBob};
    const QList<bool> sent {true, false, true, false, true};
    for (int i = 0; i < got.size(); ++i) {
        QCOMPARE(got.at(i).text, texts.at(i));
        QCOMPARE(got.at(i).address, addresses.at(i));
        QCOMPARE(got.at(i).sent, sent.at(i));
        QCOMPARE(got.at(i).dateMs, (qint64(kIosDate) + 978307200 + 100 * (i + 1)) * 1000);
    }
    // The phone's node is reloaded and selected: its conversations include
    // the new ones.
    _AndroidDeviceItemNode *reloaded = androidNodes(w).first();
    QTRY_COMPARE(w.currentNode(), static_cast<AbsTreeItemModel::_ItemNode *>(reloaded));
    QCOMPARE(reloaded->children.size(), 2);
    QCOMPARE(w.smsModelObject()->rowCount(), 2 + 5);

    // Transfers the whole database again; the sessions the phone saw.
    auto transferAgain = [&]() -> QStringList {
        selectNode(w, family);
        const qsizetype sessions = peer->record().sessions.size();
        answerer.press("DataSourceSelForm", "btnOK");
        answerer.press("QMessageBox", "btnOk");
        invoke(w, "miDb2A");
        QCoreApplication::processEvents();
        if (!answerer.stuck().isEmpty())
            return answerer.stuck();
        return peer->record().sessions.mid(sessions);
    };

    // The same again sends nothing.
    QStringList later = transferAgain();
    QCOMPARE(later.size(), 1);
    QVERIFY(later.at(0).startsWith("restore2://"));
    QCOMPARE(peer->record().restored.size(), 5);

    // After the cache was cleared the phone is loaded first: what it holds
    // (here everything) is not sent again.
    removeFolderRecursively(dataFolder().absoluteFilePath("android_cache"));
    CompanionScenario holds = phone();
    for (const RestoredMessage &r : got)
        holds.batches[0] << sms(r.dateMs, r.sent, r.address, r.text);
    peer->setScenario(holds);
    later = transferAgain();
    QCOMPARE(later.size(), 2);
    QVERIFY(later.at(0).startsWith("backup2://"));
    QVERIFY(later.at(1).startsWith("restore2://"));
    QCOMPARE(peer->record().restored.size(), 5);
    QCOMPARE(androidNodes(w).first()->children.size(), 2);
}

// A transfer into a phone that is being loaded is refused: the two would
// write the phone's cache at once. The phone is busy by any of its
// connections.
void TestAndroidWindow::transferToALoadingPhoneIsRefused_data()
{
    QTest::addColumn<bool>("overWifi"); // the load runs over Wi-Fi, the target is the USB node
    QTest::newRow("arrival over USB") << false;
    QTest::newRow("load over Wi-Fi") << true;
}

void TestAndroidWindow::transferToALoadingPhoneIsRefused()
{
    QFETCH(bool, overWifi);
    makeFamilyDb();
    MainWindow w;
    ModalAnswerer answerer;
    QVERIFY(connectUsb(w, answerer));
    selectNode(w, localDb(w, "Family"));
    peer->setScenario(slowed(phone()));
    const qsizetype sessionsBefore = peer->record().sessions.size();
    bool insideLoad = false;
    FireWhen during([&] { return peer->record().sessions.size() > sessionsBefore + 1; },
                    [&] {
                        insideLoad = qobject_cast<ProgressForm *>(ModalAnswerer::activeModal());
                        answerer.press("DataSourceSelForm", "btnOK");
                        invoke(w, "miDb2A");
                    });
    if (overWifi) {
        answerer.act("AndroidWIFIForm", typeWifiAddress(peer->controlPort()));
        invoke(w, "miConnectWifi");
    } else {
        arrive(w, adbLine(kSerial, "device"));
    }
    // What the phone and the window saw, should the load never have begun.
    QVERIFY2(during.fired,
             qPrintable(QStringLiteral("sessions %1, endings %2, errors %3, boxes %4, stuck %5")
                                .arg(peer->record().sessions.mid(sessionsBefore).join(' '),
                                     peer->record().endings.join(' '),
                                     peer->record().errors.join(' '),
                                     boxesButUsbTips(answerer).join(" | "),
                                     answerer.stuck().join(" | "))));
    if (!insideLoad)
        QSKIP("The load ended before the transfer was asked for (a very busy machine).");
    QVERIFY2(answerer.stuck().isEmpty(), qPrintable(answerer.stuck().join('\n')));
    QCOMPARE(boxesButUsbTips(answerer).last(), ids("IDS_PHONE_BUSY"));
    // Nothing was restored; the load's node stands.
    QCOMPARE(peer->record().sessions.size(), sessionsBefore + 2);
    QVERIFY(peer->record().restored.isEmpty());
    QCOMPARE(androidNodes(w).size(), 1);
    QCOMPARE(androidNodes(w).first()->device.viaWifi, overWifi);
}

void TestAndroidWindow::transferWithoutTarget_data()
{
    QTest::addColumn<QString>("uid");
    QTest::newRow("the app gives its uid") << kUid;
    // Known then by its adb serial.
    QTest::newRow("the app gives no uid") << QString();
}

// The target unplugged and plugged in again while the transfer writes to it:
// its arrival waits until the transfer has ended, then connects it.
void TestAndroidWindow::backAgainDuringTransfer()
{
    makeFamilyDb();
    MainWindow w;
    ModalAnswerer answerer;
    QVERIFY(connectUsb(w, answerer));
    selectNode(w, localDb(w, "Family"));
    const qsizetype sessionsBefore = peer->record().sessions.size();
    qsizetype sessionsAfterReturn = -1;
    // From the event loop of the transfer's progress dialog.
    struct OnProgressShown : QObject
    {
        std::function<void()> fire;
        bool eventFilter(QObject *o, QEvent *e) override
        {
            if (e->type() == QEvent::Show && o->inherits("ProgressForm") && fire) {
                QMetaObject::invokeMethod(o, std::exchange(fire, nullptr), Qt::QueuedConnection);
            }
            return false;
        }
    } during;
    bool fired = false;
    during.fire = [&] {
        fired = true;
        leave(w, kSerial);
        arrive(w, adbLine(kSerial, "device"));
        sessionsAfterReturn = peer->record().sessions.size();
    };
    qApp->installEventFilter(&during);
    answerer.press("DataSourceSelForm", "btnOK");
    answerer.setDefaultBoxAnswer("btnOk");
    invoke(w, "miDb2A");
    qApp->removeEventFilter(&during);
    QVERIFY(fired);
    // Nothing of the arrival ran inside the transfer.
    QCOMPARE(peer->record().sessions.size(), sessionsBefore + 1);
    QVERIFY(peer->record().sessions.last().startsWith("restore2://"));
    QVERIFY(sessionsAfterReturn <= sessionsBefore + 1);
    // Then it runs: connected and loaded again.
    runHeldAnnouncements(w);
    QCOMPARE(androidNodes(w).size(), 1);
    QCOMPARE(peer->record().sessions.size(), sessionsBefore + 3);
    QVERIFY(answerer.stuck().isEmpty());
}

// A transfer that fails after the phone's store was written (the batches
// the phone saved are kept, a load made first is kept): the phone's node
// shows the store as the transfer left it, not as it was before.
void TestAndroidWindow::failedTransferShowsWhatThePhoneHolds_data()
{
    QTest::addColumn<bool>("loadFirst"); // the cache is cleared: the phone is loaded first
    QTest::addColumn<QString>("boxPart");
    QTest::addColumn<QStringList>("chats"); // the phone's conversations after the transfer
    // Every batch saved, then a line the phone was not asked for.
    QTest::newRow("the transfer's end refused") << false << "where it was asked nothing"
                                                << QStringList {kAlice, "Bob"};
    // The load finds a new conversation on the phone; the phone then
    // refuses the transfer before any message.
    QTest::newRow("the phone refuses after its load")
            << true << "no room" << QStringList {kAlice, "+12025550103"};
}

void TestAndroidWindow::failedTransferShowsWhatThePhoneHolds()
{
    QFETCH(bool, loadFirst);
    QFETCH(QString, boxPart);
    QFETCH(QStringList, chats);
    makeFamilyDb();
    MainWindow w;
    ModalAnswerer answerer;
    _AndroidDeviceItemNode *target = connectUsb(w, answerer);
    QVERIFY(target);
    QCOMPARE(chatTexts(target), QStringList {kAlice});

    CompanionScenario s = phone();
    if (loadFirst) {
        removeFolderRecursively(dataFolder().absoluteFilePath("android_cache"));
        s.batches[0] << sms(kMs + 120000, false, "+12025550103", "from carol");
        s.faults = {{"restore2", 1, CompanionFault::Error, "no room"}};
    } else {
        s.afterBye = "$batch:";
    }
    peer->setScenario(s);
    selectNode(w, localDb(w, "Family"));
    answerer.press("DataSourceSelForm", "btnOK");
    answerer.setDefaultBoxAnswer("btnOk");
    invoke(w, "miDb2A");
    QCoreApplication::processEvents();
    QVERIFY2(answerer.stuck().isEmpty(), qPrintable(answerer.stuck().join('\n')));
    QVERIFY2(messageBoxTexts(answerer).last().contains(boxPart),
             qPrintable(messageBoxTexts(answerer).last()));
    const auto nodes = androidNodes(w);
    QCOMPARE(nodes.size(), 1);
    QCOMPARE(chatTexts(nodes.first()), chats);
}

void TestAndroidWindow::transferWithoutTarget()
{
    QFETCH(QString, uid);
    peer->setScenario(phone(QStringLiteral("310"), uid));
    MainWindow w;
    ModalAnswerer answerer;
    _AndroidDeviceItemNode *source = connectUsb(w, answerer);
    QVERIFY(source);
    // A saved copy is no target either.
    AndroidDevice savedCopy;
    savedCopy.model = "Old";
    savedCopy.uid = "/x/virtual_android/Old";
    w.treeModelObject()->addAndroidDeviceNode(emptyStore("old"), savedCopy);
    const qsizetype sessions = peer->record().sessions.size();

    for (AbsTreeItemModel::_ItemNode *node : {static_cast<AbsTreeItemModel::_ItemNode *>(source),
                                              source->children.value(0)}) {
        selectNode(w, node);
        const qsizetype seen = answerer.seen().size();
        answerer.press("QMessageBox", "btnOk");
        invoke(w, "miA2A");
        QVERIFY(answerer.stuck().isEmpty());
        QCOMPARE(dialogs(answerer).mid(seen), QStringList {"QMessageBox"});
        QCOMPARE(messageBoxTexts(answerer).last(), ids("IDS_NO_ANDROID_TARGET"));
    }
    QCOMPARE(peer->record().sessions.size(), sessions);
}

void TestAndroidWindow::targetUnpluggedBeforeTheStart_data()
{
    QTest::addColumn<bool>("duringLoad"); // else while the choice is open
    QTest::newRow("while the target is chosen") << false;
    // A cache without a load of the phone: the phone is loaded first.
    QTest::newRow("while the target is loaded first") << true;
}

// The phone chosen as the target goes before the transfer starts: nothing
// is sent to it, and the user is told why.
void TestAndroidWindow::targetUnpluggedBeforeTheStart()
{
    QFETCH(bool, duringLoad);
    makeFamilyDb();
    MainWindow w;
    ModalAnswerer answerer;
    QVERIFY(connectUsb(w, answerer));
    selectNode(w, localDb(w, "Family"));
    const qsizetype sessions = peer->record().sessions.size();
    std::unique_ptr<FireWhen> during;
    if (duringLoad) {
        removeFolderRecursively(dataFolder().absoluteFilePath("android_cache"));
        peer->setScenario(slowed(phone()));
        during = std::make_unique<FireWhen>(
                [&] { return peer->record().sessions.size() > sessions; },
                [&] { leave(w, kSerial); });
        answerer.press("DataSourceSelForm", "btnOK");
    } else {
        answerer.act("DataSourceSelForm", [&w](QWidget *dialog) {
            leave(w, kSerial);
            ModalAnswerer::clickButton(dialog, "btnOK");
        });
    }
    answerer.act("QMessageBox", [](QWidget *box) {
        saveShot(box, QStringLiteral("android-transfer-target-gone-")
                              + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
        ModalAnswerer::clickButton(box, "btnOk");
    });
    invoke(w, "miDb2A");
    QVERIFY2(answerer.stuck().isEmpty(), qPrintable(answerer.stuck().join('\n')));
    if (during)
        QVERIFY(during->fired);
    const QStringList seen = peer->record().sessions.mid(sessions);
    QVERIFY2(std::none_of(seen.cbegin(), seen.cend(),
                          [](const QString &url) { return url.startsWith("restore2://"); }),
             qPrintable(seen.join(' ')));
    QVERIFY(peer->record().restored.isEmpty());
    QCOMPARE(messageBoxTexts(answerer).last(), ids("IDS_ANDROID_TRANSFER_TARGET_GONE"));
    QVERIFY(androidNodes(w).isEmpty());
}

void TestAndroidWindow::transferOfNothing_data()
{
    QTest::addColumn<QString>("slot");
    QTest::addColumn<QString>("chat"); // the conversation selected; empty: the database
    QTest::newRow("no selected rows") << "miDb2ASel" << "";
    QTest::newRow("group events only") << "miDb2AChat" << "Events only";
    QTest::newRow("dispatcher on group events") << "miDb2A" << "Events only";
}

void TestAndroidWindow::transferOfNothing()
{
    QFETCH(QString, slot);
    QFETCH(QString, chat);
    makeFamilyDb();
    MainWindow w;
    ModalAnswerer answerer;
    QVERIFY(connectUsb(w, answerer));
    _AbsDBItemNode *family = localDb(w, "Family");
    selectNode(w, family);
    AbsTreeItemModel::_ItemNode *node = family;
    for (auto *c : family->children)
        if (c->text == chat)
            node = c;
    selectNode(w, node);
    if (!chat.isEmpty()) {
        QCOMPARE(node->text, chat);
        QCOMPARE(w.smsModelObject()->rowCount(), 2);
    }
    const qsizetype sessions = peer->record().sessions.size();
    const qsizetype seen = answerer.seen().size();
    answerer.press("QMessageBox", "btnOk");
    invoke(w, slot.toLatin1().constData());
    QVERIFY(answerer.stuck().isEmpty());
    QCOMPARE(dialogs(answerer).mid(seen), QStringList {"QMessageBox"});
    QCOMPARE(messageBoxTexts(answerer).last(), ids("IDS_NOTHING_TO_TRANSFER_TO_ANDROID"));
    QCOMPARE(peer->record().sessions.size(), sessions);
}

// ---- The program's end ----

// The program's end asked for (as a termination signal asks for it) at each
// point of an arrival or a transfer where the window waits on the user or a
// job: from then on no dialog is shown, no session with the phone starts, no
// step follows; a box or dialog open then is closed as by Cancel; a step
// past its point of no return finishes, and the chain ends there.
void TestAndroidWindow::quitRequestEndsTheChain_data()
{
    QTest::addColumn<bool>("transfer"); // else an arrival over USB
    QTest::addColumn<QString>("state"); // of the USB connection
    QTest::addColumn<QString>("mmc");
    QTest::addColumn<bool>("failingLoad");
    QTest::addColumn<bool>("cacheCleared"); // the transfer loads the phone first
    // Where: "box" (the first message box), a dialog's class, or "commit"
    // (the first job past its point of no return).
    QTest::addColumn<QString>("at");
    // The sessions the phone saw in the arrival or transfer.
    QTest::addColumn<QStringList>("sessions");
    QTest::addColumn<bool>("node"); // the phone has a node at the end

    const QStringList none;
    const QStringList hello {"device2"};
    const QStringList load {"device2", "backup2"};
    QTest::newRow("arrival, announced after the request")
            << false << "device" << "310" << false << false << "before" << none << false;
    QTest::newRow("arrival, debugging warning")
            << false << "unauthorized" << "310" << false << false << "box" << none << false;
    QTest::newRow("arrival, missing-country box")
            << false << "device" << "" << false << false << "box" << hello << false;
    QTest::newRow("arrival, country dialog")
            << false << "device" << "123" << false << false << "CountrySelForm" << hello << false;
    QTest::newRow("arrival, load committing")
            << false << "device" << "310" << false << false << "commit" << load << false;
    QTest::newRow("arrival, load's error box")
            << false << "device" << "310" << true << false << "box" << load << false;
    QTest::newRow("transfer, load committing")
            << true << "device" << "310" << false << true << "commit" << QStringList {"backup2"}
            << true;
    QTest::newRow("transfer, send committing")
            << true << "device" << "310" << false << false << "commit" << QStringList {"restore2"}
            << true;
    QTest::newRow("transfer, report box")
            << true << "device" << "310" << false << false << "box" << QStringList {"restore2"}
            << true;
}

void TestAndroidWindow::quitRequestEndsTheChain()
{
    QFETCH(bool, transfer);
    QFETCH(QString, state);
    QFETCH(QString, mmc);
    QFETCH(bool, failingLoad);
    QFETCH(bool, cacheCleared);
    QFETCH(QString, at);
    QFETCH(QStringList, sessions);
    QFETCH(bool, node);

    CompanionScenario scenario = phone(mmc);
    if (failingLoad)
        scenario.faults = {CompanionFault {"backup2", 1, CompanionFault::Error, "no access"}};
    peer->setScenario(scenario);
    if (transfer)
        makeFamilyDb();
    MainWindow w;
    ModalAnswerer answerer;
    if (transfer) {
        QVERIFY(connectUsb(w, answerer));
        QVERIFY(answerer.stuck().isEmpty());
        if (cacheCleared)
            removeFolderRecursively(dataFolder().absoluteFilePath("android_cache"));
        selectNode(w, localDb(w, "Family"));
    }
    const qsizetype sessionsBefore = peer->record().sessions.size();

    QuitRaiser quit;
    qsizetype sessionsAtQuit = -1;
    auto raise = [&] {
        // A box still open after the request would wait for the answerer's
        // time limit.
        answerer.setDefaultBoxAnswer(QString());
        sessionsAtQuit = peer->record().sessions.size();
        quit.raise();
    };
    if (transfer)
        answerer.press("DataSourceSelForm", "btnOK");
    if (at == "commit") {
        // The job waits past its point of no return until the request is
        // raised.
        setKillPointHook([&](const char *passed) {
            if (qstrcmp(passed, "commit-begun") == 0 && !quit.raised())
                QMetaObject::invokeMethod(&w, raise, Qt::BlockingQueuedConnection);
        });
    } else if (at == "before") {
        raise();
    } else if (at == "box") {
        answerer.act("QMessageBox", [&](QWidget *) { raise(); });
    } else {
        answerer.act(at, [&](QWidget *) { raise(); });
    }
    const auto unhook = qScopeGuard([] { setKillPointHook({}); });
    answerer.setDefaultBoxAnswer("btnOk");

    // Each returns once its chain has ended.
    if (transfer) {
        invoke(w, "miDb2A");
    } else {
        arrive(w, adbLine(kSerial, state));
    }
    QVERIFY2(quit.raised(), qPrintable(seenTexts(answerer).join('\n')));
    QTRY_VERIFY(!MainWindowTestAccess::phoneWorkRuns(w));
    QCoreApplication::processEvents();

    // Nothing new after the request: no dialog, no session.
    QCOMPARE(quit.shownAfter(), QStringList());
    QCOMPARE(peer->record().sessions.size(), sessionsAtQuit);
    QStringList seen;
    for (const QString &url : peer->record().sessions.mid(sessionsBefore))
        seen << QUrl(url).scheme();
    QCOMPARE(seen, sessions);
    QCOMPARE(androidNodes(w).size(), node ? 1 : 0);
    // The phone's store is not read again either (read, it would show
    // Bob's conversation too).
    if (transfer)
        QCOMPARE(androidNodes(w).first()->children.size(), 1);
    QVERIFY2(answerer.stuck().isEmpty(), qPrintable(answerer.stuck().join('\n')));
    QCOMPARE(answerer.pending(), 0);
}

QTEST_MAIN(TestAndroidWindow)
#include "tst_androidwindow.moc"
