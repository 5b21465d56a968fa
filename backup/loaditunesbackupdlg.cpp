/*
 * Lists the backup folders under itunesBackupFolder(), oldest modified first, as rows of m_model,
 * each built from the folder's manifest plist. The user can add another folder through a folder
 * chooser, and pressing Load or double-clicking a row accepts the dialog with selectedBackup set
 * to that row's manifest. Folders of the Manifest.db kind are listed but carry an unsupported
 * reason, which blocks loading them and is shown as a warning instead.
 */
#include "backup/loaditunesbackupdlg.h"

#include <QDebug>
#include "store/messagebox.h"
#include "store/quitrequest.h"
#include "store/stylesheet.h"
#include "ui_loaditunesbackupdlg.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>

#include <algorithm>
#include <exception>

LoadItunesBackupDlg::LoadItunesBackupDlg(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::LoadItunesBackupDlg)
    , m_movable(this)
    , m_model(this)
{
    ui->setupUi(this);
    connect(ui->btnLoad, &QPushButton::pressed, this, &LoadItunesBackupDlg::btnLoadClicked);
    // A double-click takes the same path as the Load button and checks the current row the same
    // way.
    connect(ui->listBackups, &QTreeView::doubleClicked, this,
            &LoadItunesBackupDlg::btnLoadClicked);
    connect(ui->lbAddOther, &QLabel::linkActivated, this,
            &LoadItunesBackupDlg::btnAddOtherClicked);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(appStyleSheet());
    ui->listBackups->setModel(&m_model);

    const QDir root = itunesBackupFolder();
    // Hidden is included so that hidden backup folders are listed too.
    QFileInfoList entries = root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    // The rows are added in this order, oldest first; the stable sort keeps folders with equal
    // times in the order the directory gave them.
    std::stable_sort(entries.begin(), entries.end(), [](const QFileInfo &a, const QFileInfo &b) {
        return a.lastModified() < b.lastModified();
    });
    for (const QFileInfo &entry : std::as_const(entries)) {
        const QDir dir(entry.absoluteFilePath());
        if (isBackupFolder(dir) || isManifestDbBackupFolder(dir))
            listFolder(entry.absoluteFilePath());
    }
    // No row starts selected, so Load without a choice warns instead of loading.
    ui->listBackups->setCurrentIndex(QModelIndex());
}

LoadItunesBackupDlg::~LoadItunesBackupDlg()
{
    delete ui;
}

ItemModelLoadBk::_BKItemNode *LoadItunesBackupDlg::listFolder(const QString &path)
{
    auto manifest = QSharedPointer<BackupManifest>::create(path);
    try {
        // A manifest that fails to load is logged with its raw text and shown with escaped text,
        // and no row is added.
        manifest->loadManifestPlist();
    } catch (const std::exception &e) {
        const QString text = QStringLiteral("load %1 error. %2");
        qWarning().noquote() << text.arg(path, QString::fromUtf8(e.what()));
        showError(text.arg(escapeForBox(path), boxTextOf(e)));
        return nullptr;
    }
    ItemModelLoadBk::_BKItemNode *node = m_model.addBackup(manifest);
    // The row is added first and marked afterwards, so notifyNodeChanged is needed to redraw it
    // with its reason.
    if (isManifestDbBackupFolder(manifest->folder)) {
        node->unsupportedReason = tr("IDS_BACKUP_KIND_NOT_SUPPORTED");
        m_model.notifyNodeChanged(node);
    }
    return node;
}

ItemModelLoadBk::_BKItemNode *LoadItunesBackupDlg::addBackupFolder(const QString &path)
{
    const BackupManifest probe(path);
    // A folder that the model already lists is refused with a warning, and nothing is read from
    // it.
    if (m_model.findBackup(probe)) {
        showWarning(tr("IDS_LOAD_BK_EXISTS"));
        return nullptr;
    }
    ItemModelLoadBk::_BKItemNode *node = listFolder(path);
    // Only a supported row is selected; an unsupported one is added but left unselected, and its
    // reason is shown.
    if (node && node->unsupportedReason.isEmpty())
        ui->listBackups->setCurrentIndex(m_model.indexForNode(node));
    else if (node)
        showWarning(node->unsupportedReason);
    return node;
}

void LoadItunesBackupDlg::btnAddOtherClicked(const QString &)
{
    // Run as every dialog of the program is: closed when the program's end
    // is asked for, and then no folder is read.
    QFileDialog chooser(nullptr, QString(), QDir::home().absolutePath());
    chooser.setObjectName(QStringLiteral("backupFolderDialog"));
    chooser.setFileMode(QFileDialog::Directory);
    chooser.setOption(QFileDialog::ShowDirsOnly);
    chooser.setOption(QFileDialog::DontUseNativeDialog);
    if (runDialog(chooser) != QDialog::Accepted || chooser.selectedFiles().isEmpty())
        return;
    const QString path = chooser.selectedFiles().first();
    if (path.isEmpty())
        return;
    addBackupFolder(path);
}

void LoadItunesBackupDlg::btnLoadClicked()
{
    ItemModelLoadBk::_BKItemNode *node
            = ItemModelLoadBk::bkNodeOf(ui->listBackups->currentIndex());
    if (!node) {
        showWarning(tr("IDS_PLEASE_SELECT_ONE_ITUNES_BACKUP"));
        return;
    }
    if (!node->unsupportedReason.isEmpty()) {
        showWarning(node->unsupportedReason);
        return;
    }
    // The dialog keeps the shared manifest for its caller to read after accept().
    selectedBackup = node->manifest;
    accept();
}

void LoadItunesBackupDlg::resizeEvent(QResizeEvent *)
{
    // After an 80-pixel margin the width is split 40/25/35 between the columns: a width of 880
    // gives 320, 200 and 280.
    const int w = width() - 80;
    QHeaderView *header = ui->listBackups->header();
    header->resizeSection(0, int(w * 0.4));
    header->resizeSection(1, int(w * 0.25));
    header->resizeSection(2, int(w * 0.35));
}
