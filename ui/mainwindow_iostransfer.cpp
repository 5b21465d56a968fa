// Transfers into attached iPhones and into iTunes backups.
#include "ui/mainwindow.h"

#include "backup/backupmanifest.h"
#include "backup/itunescachesmsthread.h"
#include "backup/loaditunesbackupdlg.h"
#include "iphone/iosdevice.h"
#include "iphone/iosmobilebackup.h"
#include "jobs/ios6restoremessagesthread.h"
#include "store/errorreport.h"
#include "store/ios6messagedb.h"
#include "store/messagebox.h"
#include "store/progressform.h"
#include "store/quitrequest.h"
#include "store/texts.h"
#include "ui/datasourceselform.h"

#include <QDir>

namespace {

// False, after telling the user, when the list holds nothing that a merge
// could put on a phone: no job is worth starting then.
bool hasTransferableMessages(const MsgMessageList &messages)
{
    int transferable = 0;
    int unknown = 0;
    for (const _MsgMessage *m : messages) {
        if (!m)
            continue;
        if (restoreMergeHasContactNumber(m->chat))
            ++transferable;
        else
            ++unknown;
    }
    if (transferable > 0)
        return true;
    if (unknown == 0)
        showInfo(ids("IDS_NO_MESSAGES_TO_TRANSFER"));
    else
        showInfo(ids("IDS_NO_VALID_MESSAGE_RESTORE_TO_IOS_%1_UNKNOWN_CHAT_MSG").arg(unknown));
    return false;
}

// The link to the guide on turning Find My iPhone off, when there is a
// service host to hold it.
QString findMyIPhoneGuide()
{
    const QUrl url = serviceUrl(QStringLiteral("/find-my-iphone-off.html"));
    if (url.isEmpty())
        return QString();
    return ids("IDS_FIND_MY_IPHONE_GUIDE_LINK_%1").arg(url.toString().toHtmlEscaped());
}

// What is said when the restore step of a transfer did not end well, and
// which files of the backup could not be put back.
QString restoreFailureText(bool cancelled, const QStringList &notPutBack)
{
    if (notPutBack.isEmpty())
        return ids(cancelled ? "IDS_TRANSFER_CANCELLED_AT_RESTORE"
                             : "IDS_TRANSFER_FAILED_AT_RESTORE");
    QStringList paths;
    for (const QString &path : notPutBack)
        paths << escapeForBox(QDir::toNativeSeparators(path));
    return ids(cancelled ? "IDS_TRANSFER_CANCELLED_AT_RESTORE_NOT_PUT_BACK_%1"
                         : "IDS_TRANSFER_FAILED_AT_RESTORE_NOT_PUT_BACK_%1")
            .arg(paths.join(QStringLiteral("<br/>")));
}

void reportMerged(const IOS6RestoreMessagesThread &job)
{
    QString text = job.skippedCount > 0
            ? ids("IDS_SUC_RESTORE_%1_MESSAGES_TO_IOS_%2_UNKNOWN_NUMBER")
                      .arg(QString::number(job.mergedCount), QString::number(job.skippedCount))
            : ids("IDS_SUC_RESTORE_%1_MESSAGES_TO_IOS").arg(QString::number(job.mergedCount));
    if (job.leftOutCount > 0)
        text += QLatin1String("<br/>") + ids("IDS_MERGE_EVENTS_LEFT_OUT_%1").arg(job.leftOutCount);
    if (job.filesNotCopied > 0)
        text += QLatin1String("<br/>")
                + ids("IDS_ATTACHMENT_FILES_REFUSED_%1").arg(job.filesNotCopied);
    showInfo(text);
}

// The backup's file list must be one this program reads, and its files
// plain: a merge puts a plain database among them.
bool readMergeableBackup(BackupManifest &manifest, const char *encryptedText)
{
    if (isManifestDbBackupFolder(manifest.folder)) {
        showWarning(ids("IDS_IOS_BACKUP_KIND_NOT_SUPPORTED"));
        return false;
    }
    try {
        manifest.loadManifestPlist();
        if (!manifest.isEncrypted())
            manifest.loadManifestMbdb();
    } catch (const std::exception &e) {
        showError(boxTextOf(e));
        return false;
    }
    if (manifest.isEncrypted()) {
        showWarning(ids(encryptedText));
        return false;
    }
    return true;
}

} // namespace

void MainWindow::transferToIPhone(const MsgMessageList &messages, RowCommand command)
{
    JobWork phones(this);
    if (!startRowCommand(command, messages, phones))
        return;
    // The records belong to the source's data set: held here, they outlive
    // the source's node should it go while the jobs run.
    const MsgDataSet records = holdRecords(messages);
    if (!hasTransferableMessages(messages))
        return;

    QList<DataSourceEntry> entries;
    for (const _IOSDeviceItemNode *phone : treeModel->attachedIPhones())
        entries.append({QStringLiteral(":/res/iphone.png"), phone->device.DeviceName,
                        phone->device.UniqueDeviceID});
    QString chosen;
    {
        DataSourceSelForm select(this);
        chosen = select.chooseDataSource(ids("IDS_SEL_ONE_IOS_DEVICE"), entries);
    }
    if (chosen.isEmpty())
        return;
    _IOSDeviceItemNode *target = nullptr;
    for (_IOSDeviceItemNode *phone : treeModel->attachedIPhones())
        if (phone->device.UniqueDeviceID == chosen)
            target = phone;
    if (!target) {
        // It left while the dialog was open: the user is told, as when it
        // leaves later on.
        showWarning(ids("IDS_TRANSFER_PHONE_LEFT"));
        return;
    }
    // The backup, the merge and the restore use the phone's backup folder
    // and its store: an arrival of the same phone meanwhile waits until the
    // transfer has ended.
    if (!phones.hold(target))
        return;
    // Copies: the node may go while the jobs run.
    const IOSDevice device = target->device;
    const QSharedPointer<AbsIOSMessageDb> targetDb = target->db;
    target = nullptr;

    int version = 0;
    try {
        version = targetDb->iosVersion();
    } catch (const std::exception &e) {
        showError(boxTextOf(e));
        return;
    }
    if (version != 6) {
        showWarning(ids("IDS_CANT_RESTORE_IOS_VERSION_BELOW_60"));
        return;
    }
    if (!device.checkTransferAllowed(true, true))
        return;
    if (!device.ProductType.startsWith(QLatin1String("iPhone"), Qt::CaseInsensitive)
        && !askQuestion(QStringLiteral(
                "You can recover iMessage only to an iPad/iPod. Want to continue?")))
        return;
    if (!askQuestion(ids("IDS_RESTORE_IOS_TIPS_FIND_MY_IPHONE_MUST_OFF").arg(findMyIPhoneGuide())))
        return;

    // The questions ran event loops: a phone unplugged meanwhile has a
    // handle the device library may have released.
    if (!iosDeviceAttached(device)) {
        showWarning(ids("IDS_TRANSFER_PHONE_LEFT"));
        return;
    }
    ProgressForm backupForm(QString(), this);
    IOSMobileBackupThread backupJob(&device, &backupForm, this);
    // A backup that finished although the user pressed Cancel is kept, but
    // the transfer stops there.
    if (!backupForm.runJob(&backupJob) || backupForm.cancelPressed())
        return;

    BackupManifest manifest(backupJob.backupRoot().absoluteFilePath(device.UniqueDeviceID), this);
    if (!readMergeableBackup(manifest, "IDS_TRANSFER_TURN_OFF_BACKUP_ENCRYPTION"))
        return;

    ProgressForm cacheForm(QString(), this);
    ITunesCacheSMSThread cacheJob(&manifest, &cacheForm, this);
    if (!cacheForm.runJob(&cacheJob))
        return;

    IOS6MessageDb cached(cacheJob.cacheDir(), device.MobileSubscriberCountryCode, false);
    ProgressForm mergeForm(QString(), this);
    IOS6RestoreMessagesThread mergeJob(device.MobileSubscriberCountryCode, &messages, &cached,
                                       manifest.folder, &mergeForm, this);
    if (!mergeForm.runJob(&mergeJob))
        return;

    // Nothing has reached the phone yet. When it is no longer attached (its
    // handle may be released; plugged in again it has another), the backup
    // on this computer goes back to what the phone holds.
    if (!iosDeviceAttached(device)) {
        const QStringList notPutBack = mergeJob.revertBackupFolder();
        if (notPutBack.isEmpty()) {
            showWarning(ids("IDS_TRANSFER_PHONE_LEFT"));
        } else {
            QStringList paths;
            for (const QString &path : notPutBack)
                paths.append(path.toHtmlEscaped());
            showWarning(ids("IDS_TRANSFER_PHONE_LEFT_NOT_PUT_BACK_%1")
                                .arg(paths.join(QStringLiteral("<br/>"))));
        }
        return;
    }
    ProgressForm restoreForm(QString(), this);
    IOSMobileRestoreThread restoreJob(&device, backupJob.backupRoot(), &restoreForm, this);
    // A cancel stops the tool part-way: what the phone holds then is not
    // known, unlike after a failure the tool reported.
    bool restoreCancelled = false;
    connect(&restoreForm, &ProgressForm::userCacel, this, [&restoreCancelled] {
        restoreCancelled = true;
    });
    const bool restored = restoreForm.runJob(&restoreJob);
    if (!restored && restoreForm.notStarted()) {
        // The program is ending: the phone was not touched, and the backup
        // on this computer goes back to what the phone holds.
        const QStringList notPutBack = mergeJob.revertBackupFolder();
        qInfo("transferToIPhone: no restore, the program is ending");
        for (const QString &path : notPutBack)
            qWarning("transferToIPhone: not put back: %s", qUtf8Printable(path));
        return;
    }
    if (!restored) {
        // The restore did not end well: the backup on this computer goes
        // back to what the phone held before.
        const QStringList notPutBack = mergeJob.revertBackupFolder();
        showWarning(restoreFailureText(restoreCancelled, notPutBack));
        return;
    }
    reportMerged(mergeJob);
}

void MainWindow::exportToITunesBackup(const MsgMessageList &messages)
{
    JobWork phones(this);
    if (!startRowCommand(RowCommand::ToITunesBackup, messages, phones))
        return;
    const MsgDataSet records = holdRecords(messages);
    if (!hasTransferableMessages(messages))
        return;

    QSharedPointer<BackupManifest> manifest;
    {
        LoadItunesBackupDlg picker(this);
        if (runDialog(picker) != QDialog::Accepted)
            return;
        manifest = picker.selectedBackup;
    }
    if (!manifest)
        return;
    if (!readMergeableBackup(*manifest, "IDS_CANT_EXPORT_ITUNES_BACKUP_IS_ENCRYPT"))
        return;

    ProgressForm cacheForm(QString(), this);
    ITunesCacheSMSThread cacheJob(manifest.data(), &cacheForm, this);
    if (!cacheForm.runJob(&cacheJob))
        return;

    IOS6MessageDb cached(cacheJob.cacheDir(), QString(), false);
    ProgressForm mergeForm(QString(), this);
    IOS6RestoreMessagesThread mergeJob(QString(), &messages, &cached, manifest->folder, &mergeForm,
                                       this);
    if (!mergeForm.runJob(&mergeJob))
        return;
    reportMerged(mergeJob);
}

void MainWindow::miI2ISel()
{
    transferToIPhone(collectSelectedMessages(), RowCommand::IPhoneToIPhone);
}

void MainWindow::miI2IChat()
{
    transferToIPhone(shownMessages(), RowCommand::IPhoneToIPhone);
}

void MainWindow::miI2IAll()
{
    const MsgMessageList all = collectNodeMessages();
    if (!all.isEmpty())
        transferToIPhone(all, RowCommand::IPhoneToIPhone);
}

void MainWindow::miDb2ISel()
{
    transferToIPhone(collectSelectedMessages(), RowCommand::DbToIPhone);
}

void MainWindow::miDb2IChat()
{
    transferToIPhone(shownMessages(), RowCommand::DbToIPhone);
}

void MainWindow::miDb2IAll()
{
    const MsgMessageList all = collectNodeMessages();
    if (!all.isEmpty())
        transferToIPhone(all, RowCommand::DbToIPhone);
}

void MainWindow::miA2ISel()
{
    transferToIPhone(collectSelectedMessages(), RowCommand::AndroidToIPhone);
}

void MainWindow::miA2IChat()
{
    transferToIPhone(shownMessages(), RowCommand::AndroidToIPhone);
}

void MainWindow::miA2IAll()
{
    const MsgMessageList all = collectNodeMessages();
    if (!all.isEmpty())
        transferToIPhone(all, RowCommand::AndroidToIPhone);
}

void MainWindow::miExport2ITunesBKSel()
{
    exportToITunesBackup(collectSelectedMessages());
}

void MainWindow::miExport2ITunesBKChat()
{
    exportToITunesBackup(shownMessages());
}

void MainWindow::miExport2ITunesBKAll()
{
    const MsgMessageList all = collectNodeMessages();
    if (!all.isEmpty())
        exportToITunesBackup(all);
}
