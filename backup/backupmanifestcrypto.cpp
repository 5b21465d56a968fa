#include "backup/backupmanifest.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

bool BackupManifest::unlockBackup(const QString &password)
{
    // A fresh keybag on every attempt: a wrong password leaves nothing that a
    // later attempt would see.
    keybag = Keybag::parse(deviceInfo.BackupKeyBag);
    return keybag.unlock(password.toUtf8());
}

void BackupManifest::extractBackupFile(const BackupFileNode *node, const QString &targetPath,
                                       void *userData, ExtractProgressFn progress) const
{
    if (!node)
        throw std::invalid_argument("BackupManifest::extractBackupFile: no file node");
    const MbdbRecord &record = node->record;
    BackupFileSpec file;
    file.fileId = record.fileId();
    file.domainPath = record.domain.toString() + QLatin1Char('/') + record.path.toString();
    file.protectionClass = record.protectionClass;
    file.encryptionKey = record.encryptionKey.isValid() ? record.encryptionKey.bytes : QByteArray();
    file.size = record.size;
    file.lastModified = record.lastModified;
    const QString source = folder.absoluteFilePath(file.fileId);
    // A backup file is the backup's own: a link that leads out of the
    // backup folder (or to nothing) would hand on some other file of this
    // computer as the phone's. Such a file is not as its record says.
    const QFileInfo info(source);
    if (info.isSymLink()) {
        const QString inside = QDir::cleanPath(folder.canonicalPath());
        const QString real = info.canonicalFilePath();
        if (inside.isEmpty() || real.isEmpty() || !real.startsWith(inside + QLatin1Char('/')))
            throw BackupFileDamaged(
                    QStringLiteral("Cannot read the backup file %1 (%2): it is a link that "
                                   "leads out of the backup folder")
                            .arg(file.fileId, file.domainPath)
                            .toUtf8()
                            .toStdString());
    }
    extractBackupFileData(source, targetPath, file, isEncrypted() ? &keybag : nullptr, userData,
                          progress);
}
