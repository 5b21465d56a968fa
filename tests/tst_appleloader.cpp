/*
 * Tests loading the MobileDevice and CoreFoundation libraries from the folder named by
 * PELICORDE_APPLE_LIB_DIR. It covers the default folders, a folder with neither library, one with
 * only MobileDevice, and iphonesim::standinFolder() holding both. Loaded libraries stay for the
 * process, so the slots rely on their declared order: the failing cases run before
 * bothLibrariesFound, and later slots load again so each still passes when run alone. With
 * functions missing, CFType wrappers must stay empty and device calls must throw
 * std::runtime_error with a text. The last slot subscribes for arrivals and reads a device value
 * given by a scenario file.
 */
#include "iphone/applelibrary.h"
#include "iphone/cftype.h"
#include "iphone/mobiledevice.h"
#include "tests/support/iphonesim.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

// The steps run in order in one process: once loaded, the libraries stay.
class TestAppleLoader : public QObject
{
    Q_OBJECT
private slots:
    void cleanupTestCase();
    void defaultFoldersAreBesideTheProgram();
    void withoutLibraries();
    void coreFoundationMissing();
    void bothLibrariesFound();
    void loadingAgainSucceedsAtOnce();
    void subscriptionReadsTheScenarioFile();

private:
    // One temporary folder shared by every slot; it holds "empty", "half" and the scenario file,
    // and is removed with the test object.
    QTemporaryDir m_dir;
};

void TestAppleLoader::cleanupTestCase()
{
    // The stand-in's notification thread must not outlive the tests.
    if (mobiledevice_frameworks_loaded())
        iphonesim::shutdown();
}

void TestAppleLoader::defaultFoldersAreBesideTheProgram()
{
    // With the variable unset, both folders lie under "Apple/" beside the executable.
    qunsetenv("PELICORDE_APPLE_LIB_DIR");
    const AppleInstallFolders f = mobiledevice_install_folders();
    const QString apple = QCoreApplication::applicationDirPath() + QStringLiteral("/Apple/");
    QCOMPARE(f.mobileDeviceSupport, apple + QStringLiteral("Mobile Device Support"));
    QCOMPARE(f.applicationSupport, apple + QStringLiteral("Apple Application Support"));
    // The install-dir lookup gives an empty QString for this key.
    QCOMPARE(mobiledevice_read_install_dir(QStringLiteral("SOFTWARE\\Apple Inc.\\x"),
                                           QStringLiteral("InstallDir")),
             QString());

    // The variable replaces the base folder and each subfolder name is appended after a slash,
    // e.g. "/opt/apple" gives "/opt/apple/Mobile Device Support".
    qputenv("PELICORDE_APPLE_LIB_DIR", "/opt/apple");
    const AppleInstallFolders g = mobiledevice_install_folders();
    QCOMPARE(g.mobileDeviceSupport, QStringLiteral("/opt/apple/Mobile Device Support"));
    QCOMPARE(g.applicationSupport, QStringLiteral("/opt/apple/Apple Application Support"));
}

void TestAppleLoader::withoutLibraries()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("empty")));
    // An existing but empty folder, so both libraries are absent.
    qputenv("PELICORDE_APPLE_LIB_DIR", m_dir.filePath(QStringLiteral("empty")).toLocal8Bit());

    QString error;
    QVERIFY(!mobiledevice_load_frameworks(error));
    // When both are absent, the MobileDevice failure is the one reported.
    QCOMPARE(error, QStringLiteral("Failed to load (Mobile Device) framework."));
    QVERIFY(!mobiledevice_frameworks_loaded());
    QVERIFY(!mobileDeviceLibrary.isLoaded());
    QVERIFY(!coreFoundationLibrary.isLoaded());
    // Symbol lookups give null while their library is not loaded.
    QVERIFY(!mobiledevice_resolve_am("AMDeviceConnect"));
    QVERIFY(!mobiledevice_resolve_cf("CFRelease"));

    // Nothing calls a missing function: values stay empty, device calls
    // fail with a text.
    QVERIFY(CFType::fromString(QStringLiteral("x")).isEmpty());
    QVERIFY(CFType::newDictionary().isEmpty());
    QCOMPARE(CFType::fromBool(true).toBool(false), false);
    try {
        DeviceNotifyTarget target;
        mobiledevice_subscribe(&target);
        QFAIL("subscribing without the libraries succeeded");
    } catch (const std::runtime_error &e) {
        QCOMPARE(QString::fromUtf8(e.what()),
                 QStringLiteral("Failed to load (Mobile Device) framework."));
    }
    try {
        // A null device is passed; the call must fail on the missing AMDeviceCopyValue symbol
        // before it would use the device.
        mobiledevice_copy_value(nullptr, {QStringLiteral("DeviceName")}, QString());
        QFAIL("a device call without the libraries succeeded");
    } catch (const std::runtime_error &e) {
        QVERIFY(QString::fromUtf8(e.what()).contains(QLatin1String("AMDeviceCopyValue")));
    }
}

void TestAppleLoader::coreFoundationMissing()
{
    // Only the MobileDevice library is there.
    const QDir base(m_dir.filePath(QStringLiteral("half")));
    QVERIFY(base.mkpath(QStringLiteral("Mobile Device Support")));
    QVERIFY(base.mkpath(QStringLiteral("Apple Application Support")));
    const QString real = iphonesim::standinFolder()
            + QStringLiteral("/Mobile Device Support/libiTunesMobileDevice.so");
    QVERIFY(QFile::exists(real));
    // A symbolic link to the real library lets the loader find MobileDevice under "half", while
    // Apple Application Support stays empty.
    QVERIFY(QFile::link(
            real, base.filePath(QStringLiteral("Mobile Device Support/libiTunesMobileDevice.so"))));
    qputenv("PELICORDE_APPLE_LIB_DIR", base.path().toLocal8Bit());

    QString error;
    QVERIFY(!mobiledevice_load_frameworks(error));
    QCOMPARE(error, QStringLiteral("Failed to load (CoreFoundation) framework."));
    // A failed load keeps the library that did load: MobileDevice stays loaded and resolvable, yet
    // mobiledevice_frameworks_loaded() stays false.
    QVERIFY(mobileDeviceLibrary.isLoaded());
    QVERIFY(!coreFoundationLibrary.isLoaded());
    QVERIFY(!mobiledevice_frameworks_loaded());
    QVERIFY(mobiledevice_resolve_am("AMDeviceConnect"));
    QVERIFY(!mobiledevice_resolve_cf("CFRelease"));
    QVERIFY(CFType::newArray().isEmpty());
}

void TestAppleLoader::bothLibrariesFound()
{
    qputenv("PELICORDE_APPLE_LIB_DIR", iphonesim::standinFolder().toLocal8Bit());
    // A preset text shows that success leaves the error argument untouched.
    QString error = QStringLiteral("left alone");
    QVERIFY(mobiledevice_load_frameworks(error));
    QCOMPARE(error, QStringLiteral("left alone"));
    QVERIFY(mobiledevice_frameworks_loaded());
    QVERIFY(mobiledevice_resolve_am("AMDeviceNotificationSubscribe"));
    QVERIFY(mobiledevice_resolve_cf("CFPropertyListCreateData"));
    QVERIFY(!mobiledevice_resolve_am("AMNoSuchFunction"));
    // A data symbol resolves to the datum: the boolean value itself is there.
    auto datum = static_cast<const CFTypeRef *>(mobiledevice_resolve_cf("kCFBooleanTrue"));
    QVERIFY(datum && *datum);

    // Call-back tables asked for before the library was there were not
    // kept as missing: containers made now keep what is put into them.
    CFType dict = CFType::newDictionary();
    QVERIFY(dict.isDictionary());
    {
        CFType value = CFType::fromString(QStringLiteral("kept by the dictionary"));
        CFType key = CFType::fromString(QStringLiteral("k"));
        // probe wraps the dictionary's ref without owning it; key and value are released at the
        // block's end, so the lookup below proves the dictionary retained them itself.
        CFType probe(dict.ref(), false);
        probe.setValue(key, value); // the borrowed wrapper keeps nothing itself
    }
    QCOMPARE(dict.value(QStringLiteral("k")).toQString(), QStringLiteral("kept by the dictionary"));
    CFType array = CFType::newArray();
    QVERIFY(array.isArray());
}

void TestAppleLoader::loadingAgainSucceedsAtOnce()
{
    // Loaded by the test before; loaded here when this test runs alone.
    qputenv("PELICORDE_APPLE_LIB_DIR", iphonesim::standinFolder().toLocal8Bit());
    QString error;
    QVERIFY(mobiledevice_load_frameworks(error));
    // A second call on loaded libraries returns true at once and sets no error.
    QVERIFY(mobiledevice_load_frameworks(error));
    QVERIFY(error.isEmpty());
    QVERIFY(mobiledevice_frameworks_loaded());
}

// The first subscription of the process reads the scenario file that the
// environment names, as a program run by hand would.
class Arrivals : public QObject
{
    Q_OBJECT
public slots:
    // Called by its name "arrived" through mobiledevice_set_target; records each device pointer in
    // arrival order.
    void arrived(void *device) { devices.append(device); }

public:
    QList<void *> devices;
};

void TestAppleLoader::subscriptionReadsTheScenarioFile()
{
    const QString path = m_dir.filePath(QStringLiteral("scenario.json"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // One device, udid "from-file", whose DeviceName "Filed" the last comparison reads back.
    f.write(R"({"devices": [{"udid": "from-file", "values": {"": {"DeviceName": "Filed"}}}]})");
    f.close();
    // Must be set before the first subscription of the process, since that is when the file is
    // read.
    qputenv("PELICORDE_IPHONE_SCENARIO", path.toLocal8Bit());
    // The libraries the tests before loaded, when this test runs alone.
    qputenv("PELICORDE_APPLE_LIB_DIR", iphonesim::standinFolder().toLocal8Bit());
    QString error;
    QVERIFY2(mobiledevice_load_frameworks(error), qPrintable(error));
    Arrivals arrivals;
    mobiledevice_set_target(&deviceNotifyTarget, &arrivals, "arrived", "");
    mobiledevice_subscribe(&deviceNotifyTarget);
    // Arrivals come asynchronously, so QTRY_COMPARE keeps the event loop running until one is
    // delivered or the timeout fails the test.
    QTRY_COMPARE(arrivals.devices.size(), 1);
    QCOMPARE(mobiledevice_copy_value(arrivals.devices.first(), {QStringLiteral("DeviceName")},
                                     QString())
                     .value(0)
                     .toQString(),
             QStringLiteral("Filed"));
    // Clearing the target keeps later notifications from reaching arrivals once it is destroyed at
    // the function's end.
    mobiledevice_set_target(&deviceNotifyTarget, nullptr, nullptr, nullptr);
}

// A QCoreApplication without GUI, which applicationDirPath() in the first slot needs.
QTEST_GUILESS_MAIN(TestAppleLoader)
#include "tst_appleloader.moc"
