/*
 * Builds the Wi-Fi connect dialog by hand at fixed pixel positions, then connects a phone whose
 * address the user types. Connect checks the text for four dot-separated groups of digits and
 * passes wifiAddress's form of it, or the typed text when that form is empty, to an
 * AndroidConnectWithWiFiThread run under a modal ProgressForm. Only a job that succeeds copies its
 * device, keeps the hold taken for the attempt and accepts the dialog; any other outcome returns
 * and leaves the dialog open.
 */
#include "android/androidwifiform.h"

#include "android/androidconnect.h"
#include "store/messagebox.h"
#include "store/progressform.h"
#include "store/stylesheet.h"
#include "store/texts.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

AndroidWIFIForm::AndroidWIFIForm(QWidget *parent)
    : QDialog(parent)
    , m_movable(this)
{
    // A name the caller has already given the object is kept; the default applies only when none
    // is set.
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("AndroidWIFIForm"));
    resize(404, 226);
    setWindowTitle(ids("IDS_WIFI_FORM_TITLE"));

    label = new QLabel(this);
    label->setObjectName(QStringLiteral("label"));
    label->setGeometry(40, 40, 341, 61);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    label->setText(ids("IDS_WIFI_FORM_INTRO"));

    txtWifiSocket = new QLineEdit(this);
    txtWifiSocket->setObjectName(QStringLiteral("txtWifiSocket"));
    txtWifiSocket->setGeometry(40, 110, 331, 20);

    btnConnect = new QPushButton(this);
    btnConnect->setObjectName(QStringLiteral("btnConnect"));
    btnConnect->setGeometry(100, 140, 75, 23);
    btnConnect->setText(ids("IDS_WIFI_FORM_CONNECT"));

    btnClose = new QPushButton(this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    btnClose->setGeometry(230, 140, 75, 23);
    btnClose->setText(ids("IDS_WIFI_FORM_CANCEL"));

    label_2 = new QLabel(this);
    label_2->setObjectName(QStringLiteral("label_2"));
    label_2->setGeometry(20, 10, 271, 16);
    label_2->setText(ids("IDS_WIFI_FORM_TITLE"));

    lbTipsDownloadWifiConnection = new QLabel(this);
    lbTipsDownloadWifiConnection->setObjectName(QStringLiteral("lbTipsDownloadWifiConnection"));
    lbTipsDownloadWifiConnection->setGeometry(0, 190, 401, 31);
    lbTipsDownloadWifiConnection->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    lbTipsDownloadWifiConnection->setWordWrap(true);
    lbTipsDownloadWifiConnection->setOpenExternalLinks(true);
    lbTipsDownloadWifiConnection->setText(ids("IDS_WIFI_FORM_TIPS_DOWNLOAD"));

    // Neither button has a slot whose name follows the on_<object>_<signal> pattern, so both are
    // also connected explicitly below.
    QMetaObject::connectSlotsByName(this);
    // Both buttons act when pressed, not when released.
    connect(btnClose, &QPushButton::pressed, this, &QDialog::reject);

    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setStyleSheet(appStyleSheet()
                  + QStringLiteral(" #lbTipsDownloadWifiConnection { font-size:9px; "
                                   "color:#767B7C; margin:0 10px;}"));
    // The grey footer gets the height its text needs at the fonts the style
    // sheet gives, and the dialog grows to hold it.
    lbTipsDownloadWifiConnection->ensurePolished();
    // With word wrap on, heightForWidth gives the height the polished text needs at the label's
    // fixed width. For example, a footer at y 190 that needs 45 pixels grows to a bottom edge of
    // 234, and the dialog becomes 234 + 1 + 5 = 240 high, keeping a 5-pixel margin below it.
    const int footer = lbTipsDownloadWifiConnection->heightForWidth(
            lbTipsDownloadWifiConnection->width());
    if (footer > lbTipsDownloadWifiConnection->height()) {
        lbTipsDownloadWifiConnection->resize(lbTipsDownloadWifiConnection->width(), footer);
        resize(width(), lbTipsDownloadWifiConnection->geometry().bottom() + 1 + 5);
    }

    connect(btnConnect, &QPushButton::pressed, this, &AndroidWIFIForm::onBtnConnect);
}

// The widgets are children of the dialog, so Qt deletes them with it.
AndroidWIFIForm::~AndroidWIFIForm() = default;

void AndroidWIFIForm::onBtnConnect()
{
    // Anchored at both ends and matched against the trimmed text, so surrounding spaces pass but
    // anything after the fourth group, such as ":44441", fails. A failed match warns and leaves
    // the dialog open for another try.
    static const QRegularExpression address(
            QStringLiteral("^([0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3})$"));
    const QRegularExpressionMatch match = address.match(txtWifiSocket->text().trimmed());
    if (!match.hasMatch()) {
        showWarning(ids("IDS_WIFI_SOCK_WRONG_FOR_EXAMPLE"));
        return;
    }
    // The phone is known by its address in its plain form.
    QString host = wifiAddress(match.captured(1));
    if (host.isEmpty())
        host = match.captured(1);
    // The hold is taken before the job runs. If runJob fails, held goes out of scope here and is
    // released; only on success is it moved into m_held.
    std::shared_ptr<void> held = m_hold ? m_hold(host) : nullptr;
    ProgressForm form(ids("IDS_CONNECTING_ANDROID_DEVICE"), this);
    AndroidConnectWithWiFiThread job(host, &form, this);
    // The port is set before runJob so that the job connects to the configured control port rather
    // than its own default.
    job.device.port = m_controlPort;
    if (!form.runJob(&job))
        return;
    device = job.device;
    m_held = std::move(held);
    accept();
}
