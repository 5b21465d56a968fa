/*
 * Asks the user to pick one data source in a frameless dialog and gives back the key of the chosen
 * entry. chooseDataSource fills the combo box with an icon, text and key for each entry, runs the
 * dialog, and returns the current item's key only when the dialog was accepted, otherwise an empty
 * string.
 */
#include "ui/datasourceselform.h"

#include "store/messagebox.h"
#include "store/quitrequest.h"
#include "store/stylesheet.h"
#include "ui_datasourceselform.h"

#include <QIcon>

DataSourceSelForm::DataSourceSelForm(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::DataSourceSelForm)
    , m_movable(this)
{
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(appStyleSheet());
    connect(ui->btnOK, &QPushButton::pressed, this, &DataSourceSelForm::onBtnOkPressed);
}

DataSourceSelForm::~DataSourceSelForm()
{
    delete ui;
}

QString DataSourceSelForm::chooseDataSource(const QString &title,
                                            const QList<DataSourceEntry> &entries)
{
    ui->lbSelDevice->setText(title);
    ui->cbDevice->clear();
    for (const DataSourceEntry &entry : entries)
        ui->cbDevice->addItem(QIcon(entry.iconPath), entry.text, entry.key);
    // One entry is preselected; with several, none is, so OK warns until the user picks one.
    ui->cbDevice->setCurrentIndex(entries.size() == 1 ? 0 : -1);
    if (runDialog(*this) != QDialog::Accepted)
        return QString();
    return ui->cbDevice->currentData().toString();
}

void DataSourceSelForm::onBtnOkPressed()
{
    if (ui->cbDevice->currentIndex() < 0) {
        showWarning(tr("IDS_PLEASE_SELECT_ONE_DATASOURCE"));
        return;
    }
    accept();
}
