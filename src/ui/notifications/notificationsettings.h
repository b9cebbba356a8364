// The notification settings: the main window's notification bar, DTMF codes
// of SIP calls that start and stop notifications, and how alerts reach Barix
// devices. The server stores and applies them; the dialog only sends them.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include <string_view>

#include "core/xmlenvelope.h"
#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/texts.h"

class TfrmNotification;

class TfrmNotificationSettings : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmNotificationSettings(TfrmNotification& window);
  void UpdateStrings();
  void Frame11CustomAdvGlowButton1Click();

  QGroupBox* grpGeneral = nullptr;
  QCheckBox* chkShowNotificationBar = nullptr;
  QCheckBox* chkEnableSIPNotificationCodes = nullptr;
  QLabel* lblSIPNotifStopCode = nullptr;
  QLineEdit* teSIPNotifStopCode = nullptr;
  QCheckBox* chkSIPNotifHangUp = nullptr;
  QGroupBox* grpBarix = nullptr;
  QRadioButton* rbBarixUseDefault = nullptr;
  QRadioButton* rbBarixUseCustom = nullptr;
  QGroupBox* grpCustomBarix = nullptr;
  QRadioButton* rbBarixUseTCP = nullptr;
  QLabel* lblBarixTCPPort = nullptr;
  QLineEdit* teBarixTCPPort = nullptr;
  QRadioButton* rbBarixUseUDP = nullptr;
  QLabel* lblBarixUDPPort = nullptr;
  QLineEdit* teBarixUDPPort = nullptr;
  TFrame1* Frame11 = nullptr;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }
  // The default/custom choice sets the port edits and their labels; the
  // TCP/UDP choice sets the edits only and leaves the labels as they were.
  void UpdateEnabling(bool labels);
  // The UPDATENOTIFICATIONSETTINGS parameters the controls stand for, with
  // these Barix ports.
  TXmlAttrs ShownParameters(int tcpPort, int udpPort) const;

  TfrmNotification& window_;
  TUiTexts texts_;
  // As the dialog showed them when it opened.
  TXmlAttrs loaded_;
  int loadedTcpPort_ = 0;
  int loadedUdpPort_ = 0;
};
