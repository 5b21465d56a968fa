#pragma once

#include "android/androiddevice.h"
#include "store/winmovable.h"

#include <QDialog>

#include <functional>
#include <memory>

class QLabel;
class QLineEdit;
class QPushButton;

// The frameless dialog in which the user connects a phone over Wi-Fi: the
// companion app shows the phone's address, the user types it, and Connect
// runs the Wi-Fi connection job under a progress dialog. After a successful
// connection the dialog closes accepted and `device` holds the phone; a
// failed or cancelled attempt leaves it open for another try.
class AndroidWIFIForm : public QDialog
{
    Q_OBJECT
public:
    explicit AndroidWIFIForm(QWidget *parent = nullptr);
    ~AndroidWIFIForm() override;

    // The app's control port on the phone (44441 unless changed).
    void setControlPort(int port) { m_controlPort = port; }

    // What the window holds while a connection runs (the phone's work, so
    // that an arrival meanwhile waits): called with the address before each
    // attempt. What it returns is let go when the attempt fails, and kept
    // after a successful one until takeHold() (or the dialog's end).
    using Hold = std::function<std::shared_ptr<void>(const QString &address)>;
    void setHold(Hold hold) { m_hold = std::move(hold); }
    std::shared_ptr<void> takeHold() { return std::move(m_held); }

public slots:
    void onBtnConnect();

public:
    QLabel *label;
    QLineEdit *txtWifiSocket;
    QPushButton *btnConnect;
    QPushButton *btnClose;
    QLabel *label_2;
    QLabel *lbTipsDownloadWifiConnection;

private:
    WinMovable m_movable;

public:
    // The connected phone; empty until a connection succeeds.
    AndroidDevice device;

private:
    int m_controlPort = kWifiControlPort;
    Hold m_hold;
    std::shared_ptr<void> m_held;
};
