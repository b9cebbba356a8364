// The "Options" dialog: logging, start at logon, the 24-hour clock, the
// notification bar and the bell timer's precision. The server's web access,
// login and intercom buffer settings travel with them unchanged: the dialog
// holds them in controls it does not show.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>

#include <string_view>

#include "core/globalvars.h"
#include "core/xmlenvelope.h"
#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/texts.h"

class TfrmMain;

class TfrmOptions : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmOptions(TfrmMain& main);
  void UpdateStrings();

  // The SETOPTIONS parameters the controls stand for, in their order.
  TXmlAttrs OptionParameters() const;
  // What OK sends: the values the operator changed since the dialog opened,
  // the server's current ones for the others.
  TXmlAttrs ParametersToSend() const;

  // The warning for the first value OK must not send (web port, then the
  // intercom buffer size); empty when all are valid.
  QString InvalidField() const;

  // OK: send, and only when the server took them apply the client side.
  void Frame11CustomAdvGlowButton1Click();

  QTabWidget* PageControl1 = nullptr;
  QCheckBox* chkEnableLogging = nullptr;
  QCheckBox* chkExtendedLogging = nullptr;
  QCheckBox* chkAutoStart = nullptr;
  QCheckBox* chkclock24 = nullptr;
  QCheckBox* chkShowNotificationBar = nullptr;
  QCheckBox* chkNotifUseGradient = nullptr;
  QGroupBox* grpTimerPrecision = nullptr;
  QRadioButton* rb1second = nullptr;
  QRadioButton* rbhalfsecond = nullptr;
  QRadioButton* rbquartersecond = nullptr;
  QLabel* lblIntercomBufferSize = nullptr;
  QLineEdit* teIntercomBufferSize = nullptr;
  QLabel* lblIntercomBufferRange = nullptr;
  QCheckBox* chkEnableWebServer = nullptr;
  QLineEdit* teWebServerPort = nullptr;
  QRadioButton* rbConnLocal = nullptr;
  QRadioButton* rbConnAll = nullptr;
  QRadioButton* rbConnList = nullptr;
  QLineEdit* teConnList = nullptr;
  QComboBox* cblanguage = nullptr;
  TFrame1* Frame11 = nullptr;

 private:
  void UpdateEnabling();
  QString Text(std::string_view key) const { return texts_.Text(key); }

  TfrmMain& main_;
  TUiTexts texts_;
  // The parameters as the dialog showed them when it opened.
  TXmlAttrs loaded_;
};

// The SETOPTIONS parameters of settings as the dialog would show them.
TXmlAttrs SettingsOptionParameters(const TServerSettings::Values& s);
