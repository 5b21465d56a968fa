// Android arrival and removal, Wi-Fi connection and disconnection.
#include "ui/mainwindow.h"
#include "ui_mainwindow.h"

#include "android/androidconnect.h"
#include "android/androidloadsmsthread.h"
#include "android/androidwifiform.h"
#include "store/countrylibdb.h"
#include "store/ios6messagedb.h"
#include "store/messagebox.h"
#include "store/progressform.h"
#include "store/quitrequest.h"
#include "store/texts.h"
#include "ui/countryselform.h"

namespace {

// The warning for a phone that has not allowed this computer yet.
QString usbDebuggingWarning(const AdbDevice &device)
{
    return QStringLiteral("If you are presented with the pop up to allow debugging with the "
                          "computer on your Android device screen. Please tick \"Always allow "
                          "from this computer\" and press \"OK\" on your phone, then press OK "
                          "here.<br/>(%1)")
            .arg(escapeForBox(device.line));
}

// Whether the country library knows the mobile country code; a library that
// cannot be read keeps the phone's own code.
bool knownMcc(const QString &mcc)
{
    try {
        CountryLibDb library((QString()));
        bool found = false;
        countryByMcc(library, mcc, &found);
        return found;
    } catch (const std::exception &e) {
        qDebug("country lookup of %s failed: %s", qUtf8Printable(mcc), e.what());
        return true;
    }
}

} // namespace

void MainWindow::androidDeviceConnected(AdbDevice device)
{
    // While work runs on an Android phone, an announcement waits until that
    // work has ended: a serial says which connection, not which phone (a
    // phone at work over Wi-Fi may be this one), and only a session with
    // the app would tell. The watcher reports an unauthorised phone again
    // once it is allowed, and a phone marked gone may come back before its
    // first arrival has wound down; a report of the connection an arrival
    // works on is dropped when that arrival ends, however it ends.
    if (phoneWorkRuns(kNodeAndroidDevice)) {
        PhoneWork *same = phoneWorkOn(kNodeAndroidDevice, {usbName(device.serial)});
        holdAnnouncement({kNodeAndroidDevice, device.serial,
                          [this, device] { androidDeviceConnected(device); },
                          same && !same->gone && same->connects ? same : nullptr,
                          device.isReady()});
        return;
    }

    PhoneWork arrival(this, kNodeAndroidDevice, {usbName(device.serial)});
    arrival.connects = true;
    [&] {
        if (!device.isReady()) {
            showWarning(usbDebuggingWarning(device));
            if (arrival.gone)
                return;
        }
        AndroidDevice phone;
        {
            ProgressForm form(QString(), this);
            AndroidConnectWithUSBThread job(device.serial, &form, this);
            if (!form.runJob(&job)) {
                // An allowance that comes meanwhile is worth another try.
                arrival.connectFailedUnallowed = !device.isReady() && !form.cancelPressed();
                return;
            }
            phone = job.device;
        }
        // Known now by the app's uid and its cache folder as well.
        arrival.learn(phoneNames(phone));
        if (arrival.gone)
            return;
        loadAndroidPhone(phone);
    }();
}

void MainWindow::androidDeviceDisconnected(QString serial)
{
    if (serial.isEmpty())
        return;
    for (PhoneWork *running : std::as_const(m_phoneWork))
        if (running->kind == kNodeAndroidDevice && running->knownAs({usbName(serial)}))
            running->gone = true;
    // Announced before it went: that connection is no more.
    dropHeldAnnouncement(kNodeAndroidDevice, serial);
    for (AbsTreeItemModel::_ItemNode *n : std::as_const(treeModel->devicesRoot->children)) {
        if (n->kind != kNodeAndroidDevice || !ItemModelMain::isConnectedDevice(n))
            continue;
        auto *phone = static_cast<_AndroidDeviceItemNode *>(n);
        if (phone->device.deviceId() == serial) {
            removeSourceNode(phone);
            return;
        }
    }
}

void MainWindow::androidDeviceLoad(AndroidDevice device)
{
    if (phoneWorkOn(kNodeAndroidDevice, phoneNames(device))) {
        showWarning(ids("IDS_PHONE_BUSY"));
        return;
    }
    loadAndroidPhone(device);
}

bool MainWindow::loadAndroidPhone(AndroidDevice device)
{
    // The phone's arrival, when this is one, holds its work already.
    PhoneWork arrival(this, kNodeAndroidDevice, phoneNames(device));
    arrival.connects = true;

    if (device.mmc.isEmpty() || !knownMcc(device.mmc)) {
        if (device.mmc.isEmpty()) {
            QString text = ids("IDS_ANDROID_%1_CANT_READ_MMC_NUMBER");
            if (text.contains(QLatin1String("%1")))
                text = text.arg(escapeForBox(device.displayName()));
            showInfo(text);
            if (arrival.gone)
                return false;
        }
        CountrySelForm countries(this);
        // Without a choice the phone's own code stays.
        if (runDialog(countries) == QDialog::Accepted && !countries.chosenMcc().isEmpty())
            device.mmc = countries.chosenMcc();
        if (arrival.gone)
            return false;
    }

    {
        ProgressForm form(QString(), this);
        AndroidLoadSMSThread job(&device, &form, this);
        if (!form.runJob(&job))
            return false;
    }
    // A phone taken away during its own load gets no node; a load that
    // finished after the program's end was asked for is kept for the next
    // start, and the arrival ends with it.
    if (arrival.gone || quitRequested())
        return false;

    // Only now does the new node take the place of the phone's older one.
    const QList<AbsTreeItemModel::_ItemNode *> devices = treeModel->devicesRoot->children;
    for (AbsTreeItemModel::_ItemNode *n : devices) {
        if (n->kind != kNodeAndroidDevice || !ItemModelMain::isConnectedDevice(n))
            continue;
        auto *older = static_cast<_AndroidDeviceItemNode *>(n);
        if (samePhone(older->device, device))
            removeSourceNode(older);
    }

    QSharedPointer<AbsIOSMessageDb> db;
    try {
        // The load job wrote the cache; the window only reads it.
        db = AbsIOSMessageDb::phoneCopyReader(androidCacheDir(device), device.mmc);
    } catch (const std::exception &e) {
        showError(boxTextOf(e));
        return true;
    }
    _AndroidDeviceItemNode *node = treeModel->addAndroidDeviceNode(db, device);
    const TreeNodeRef ref = nodeRef(node);
    // The whole of the store or nothing (readSourceNode tells a failure).
    const bool read = readSourceNode(node, SourceRead::Chats);
    if (AbsTreeItemModel::_ItemNode *still = ref.resolve(); still && read)
        selectTreeNode(still);
    return true;
}

void MainWindow::miConnectWifi()
{
    AndroidDevice phone;
    // The connection is the phone's work as any arrival is: a phone
    // announced over USB meanwhile waits until the connection, and the load
    // that follows it, have ended.
    std::shared_ptr<void> held;
    PhoneWork *connecting = nullptr;
    {
        AndroidWIFIForm form(this);
        form.setHold([this, &connecting](const QString &address) {
            auto work = std::make_shared<PhoneWork>(this, kNodeAndroidDevice,
                                                    QStringList {QStringLiteral("host:") + address});
            connecting = work.get();
            return std::shared_ptr<void>(work);
        });
        if (runDialog(form) != QDialog::Accepted)
            return;
        phone = form.device;
        held = form.takeHold();
    }
    // The same phone may be at work over USB meanwhile.
    for (const PhoneWork *work : std::as_const(m_phoneWork)) {
        if (work != connecting && work->kind == kNodeAndroidDevice
            && work->knownAs(phoneNames(phone))) {
            showWarning(ids("IDS_PHONE_BUSY"));
            return;
        }
    }
    // The phone's node from an earlier connection stays until this load has
    // succeeded: a failed load leaves it as it was.
    loadAndroidPhone(phone);
}

void MainWindow::miUnmoutDevice()
{
    QItemSelectionModel *selection = ui->treeViewDS->selectionModel();
    if (!selection)
        return;
    const QModelIndexList rows = selection->selectedRows(0);
    if (rows.isEmpty())
        return;
    AbsTreeItemModel::_ItemNode *node = AbsTreeItemModel::nodeOf(rows.first());
    // Saved copies are no attached phones; conversations, databases and the
    // roots are no devices.
    if (!ItemModelMain::isConnectedDevice(node))
        return;
    removeSourceNode(static_cast<_AbsDBItemNode *>(node));
}
