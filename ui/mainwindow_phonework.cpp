// Work on one phone at a time: arrivals, loads, transfers and jobs on a
// phone's store hold back the device announcements that come meanwhile.
#include "ui/mainwindow.h"

#include "iphone/iosdevice.h"
#include "store/messagebox.h"
#include "store/texts.h"

#include <QDir>

MainWindow::PhoneWork::PhoneWork(MainWindow *window, int kind, const QStringList &names)
    : window(window)
    , kind(kind)
    , m_names(names)
{
    m_names.removeAll(QString());
    window->m_phoneWork.append(this);
}

MainWindow::PhoneWork::~PhoneWork()
{
    window->phoneWorkEnded(this);
}

void MainWindow::PhoneWork::learn(const QStringList &more)
{
    for (const QString &name : more)
        if (!name.isEmpty() && !m_names.contains(name))
            m_names.append(name);
}

bool MainWindow::PhoneWork::knownAs(const QStringList &some) const
{
    for (const QString &name : some)
        if (!name.isEmpty() && m_names.contains(name))
            return true;
    return false;
}

QStringList MainWindow::phoneNames(const AndroidDevice &device)
{
    QStringList names;
    if (!device.uid.isEmpty())
        names << QStringLiteral("uid:") + device.uid;
    else if (device.viaWifi && !device.host.isEmpty())
        names << QStringLiteral("host:") + device.host;
    // Two records that share a cache folder write one store, whatever else
    // they say.
    names << QStringLiteral("cache:") + androidCacheFolderName(device);
    if (!device.viaWifi && !device.serial.isEmpty())
        names << usbName(device.serial);
    return names;
}

QStringList MainWindow::phoneNames(const IOSDevice &device)
{
    if (device.UniqueDeviceID.isEmpty())
        return {};
    return {QStringLiteral("udid:") + device.UniqueDeviceID};
}

QString MainWindow::usbName(const QString &serial)
{
    return serial.isEmpty() ? QString() : QStringLiteral("serial:") + serial;
}

MainWindow::PhoneWork *MainWindow::phoneWorkOn(int kind, const QStringList &names) const
{
    for (PhoneWork *work : m_phoneWork)
        if (work->kind == kind && work->knownAs(names))
            return work;
    return nullptr;
}

bool MainWindow::phoneWorkRuns(int kind) const
{
    return std::any_of(m_phoneWork.cbegin(), m_phoneWork.cend(),
                       [kind](const PhoneWork *w) { return w->kind == kind; });
}

void MainWindow::holdAnnouncement(HeldAnnouncement held)
{
    dropHeldAnnouncement(held.kind, held.key);
    m_heldAnnouncements.append(std::move(held));
}

void MainWindow::dropHeldAnnouncement(int kind, const QString &key)
{
    m_heldAnnouncements.removeIf(
            [&](const HeldAnnouncement &h) { return h.kind == kind && h.key == key; });
}

void MainWindow::phoneWorkEnded(PhoneWork *work)
{
    m_phoneWork.removeOne(work);
    QList<HeldAnnouncement> kept;
    QList<HeldAnnouncement> due;
    const bool othersRun = phoneWorkRuns(work->kind);
    for (HeldAnnouncement &h : m_heldAnnouncements) {
        // A repeat of the connection this work ran on: that connection has
        // had its arrival, whether it ended with the phone shown, by the
        // user's Cancel or in a failure. Running it again would undo the
        // Cancel with a second connection and load. But a phone that had
        // not allowed this computer when its connection failed, and has
        // allowed it since, has not had an arrival in that state.
        if (h.repeatOf == work && !(work->connectFailedUnallowed && h.ready))
            continue;
        if (h.kind == work->kind && !othersRun)
            due.append(std::move(h));
        else
            kept.append(std::move(h));
    }
    m_heldAnnouncements = std::move(kept);
    // Queued: they run once the slot that ran this work has returned to the
    // event loop (each looks again at what runs then), and not at all when
    // the window is gone by then.
    for (HeldAnnouncement &h : due)
        QMetaObject::invokeMethod(this, std::move(h.run), Qt::QueuedConnection);
}

QStringList MainWindow::storeNames(const _AbsDBItemNode *node)
{
    if (!node || (node->kind != kNodeAndroidDevice && node->kind != kNodeIOSDevice))
        return {};
    const bool android = node->kind == kNodeAndroidDevice;
    if (ItemModelMain::isConnectedDevice(node))
        return android ? phoneNames(static_cast<const _AndroidDeviceItemNode *>(node)->device)
                       : phoneNames(static_cast<const _IOSDeviceItemNode *>(node)->device);
    // A saved copy is a store of its own, known by its folder.
    QString folder = ItemModelMain::storeFolderOf(node);
    if (folder.isEmpty())
        folder = android ? static_cast<const _AndroidDeviceItemNode *>(node)->device.uid
                         : static_cast<const _IOSDeviceItemNode *>(node)->device.UniqueDeviceID;
    if (folder.isEmpty())
        folder = node->text;
    return {QStringLiteral("store:") + QDir::cleanPath(folder)};
}

bool MainWindow::startStoreWork(const _AbsDBItemNode *node, std::optional<PhoneWork> &work)
{
    const QStringList names = storeNames(node);
    if (names.isEmpty())
        return true; // a local database: no phone reads or writes it
    if (phoneWorkOn(node->kind, names)) {
        showWarning(ids("IDS_PHONE_BUSY"));
        return false;
    }
    work.emplace(this, node->kind, names);
    return true;
}

bool MainWindow::JobWork::hold(const _AbsDBItemNode *node)
{
    // A phone both source and target of the job is held once.
    const QStringList names = storeNames(node);
    if (names.isEmpty())
        return true; // no phone's store
    for (const std::optional<PhoneWork> &held : m_work)
        if (held && held->kind == node->kind && held->knownAs(names))
            return true;
    m_work.emplace_back();
    if (m_window->startStoreWork(node, m_work.back()))
        return true;
    m_work.pop_back();
    return false;
}

bool MainWindow::startRowCommand(RowCommand command, const MsgMessageList &list, JobWork &job)
{
    if (!recordsAllow(command, list))
        return false;
    return job.hold(sourceOfRecords(list));
}
