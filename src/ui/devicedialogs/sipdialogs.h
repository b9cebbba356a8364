// The SIP dialogs of the device manager: local (answering) extensions,
// allowed callers, destinations, the program's own sending extensions, and
// the advanced settings of the answering and the calling side.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include "ui/devicedialogs/devicedialog.h"
#include "ui/widgets/shownvalues.h"

// Up and down arrows beside a number edit: each click steps the edit's
// number by one within [min, max] (text that is no number counts as 0), as
// do the Up and Down keys in the edit. The edit stays the value's owner, so
// a typed number is checked when the dialog's OK is pressed.
class TUpDown final : public QWidget {
  Q_OBJECT
 public:
  TUpDown(QLineEdit* edit, int min, int max, QWidget* parent);
  void Step(int delta);
  QToolButton* Up() const { return up_; }
  QToolButton* Down() const { return down_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLineEdit* edit_;
  int min_, max_;
  QToolButton* up_;
  QToolButton* down_;
};

class TfrmAddLocalSIPExtension final : public TDeviceDialog {
  Q_OBJECT
 public:
  TfrmAddLocalSIPExtension(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args);
  void UpdateStrings() override;
  void Frame11CustomAdvGlowButton1Click() override;

  QString oldextension;
  // The notification to preselect in the list.
  QString notificationname;

  QLineEdit* teSIPExtension = nullptr;
  QLineEdit* teSIPPassword = nullptr;
  QLineEdit* teSIPLocalPort = nullptr;
  QLineEdit* teSIPAuthName = nullptr;
  QLineEdit* teSIPDisplayName = nullptr;
  QLabel* lblOldExtension = nullptr;
  QCheckBox* chkPlayConnectSoundFile = nullptr;
  QLineEdit* teConnectSoundFile = nullptr;
  QPushButton* btnConnectSoundFileBrowse = nullptr;
  QLineEdit* teAmplification = nullptr;
  TUpDown* udAmplification = nullptr;  // -50 to 50
  QRadioButton* rbDefault = nullptr;
  QRadioButton* rbNewSIP = nullptr;
  QLineEdit* teSIPServerIP = nullptr;
  QLineEdit* teSIPServerPort = nullptr;
  QRadioButton* rbaowait = nullptr;
  QRadioButton* rbaopagezone = nullptr;
  QComboBox* cbzone = nullptr;
  QRadioButton* rbaostartemerg = nullptr;
  QComboBox* cbaoemerg = nullptr;
  QRadioButton* rbaostopemerg = nullptr;
  QCheckBox* chkPageAnnounce = nullptr;
  QLineEdit* tePageAnnounceFile = nullptr;
  QPushButton* btnPageAnnounceFile = nullptr;

 protected:
  void FirstShow() override;
  QString SavedKey() const override { return teSIPExtension->text(); }

 private:
  void LoadZoneList();
  void LoadNotificationList();
  void FillForEdit();
  void UpdateAnswerOption();
  void UpdateServer();
};

class TAddAllowedExtension final : public TDeviceDialog {
  Q_OBJECT
 public:
  TAddAllowedExtension(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args);
  void UpdateStrings() override;
  void Frame11CustomAdvGlowButton1Click() override;

  QString oldextension;
  QLineEdit* teExtension = nullptr;

 protected:
  void FirstShow() override;
  QString SavedKey() const override { return teExtension->text(); }
};

class TfrmAddDestExt final : public TDeviceDialog {
  Q_OBJECT
 public:
  TfrmAddDestExt(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args);
  void UpdateStrings() override;
  void Frame11CustomAdvGlowButton1Click() override;

  QString oldextension;
  QString oldname;
  QLineEdit* teExtension = nullptr;
  QLineEdit* teExtName = nullptr;

 protected:
  void FirstShow() override;
  QString SavedKey() const override { return teExtension->text(); }

 private:
  void FillForEdit();
};

class TfrmAddTHSIPExtension final : public TDeviceDialog {
  Q_OBJECT
 public:
  TfrmAddTHSIPExtension(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args);
  void UpdateStrings() override;
  void Frame11CustomAdvGlowButton1Click() override;

  QString extension;
  QLineEdit* teSIPExtension = nullptr;
  QLineEdit* teSIPAuthName = nullptr;
  QLineEdit* teSIPDisplayName = nullptr;
  QLineEdit* teSIPPassword = nullptr;
  QLineEdit* teSIPLocalPort = nullptr;

 protected:
  void FirstShow() override;
  QString SavedKey() const override { return teSIPExtension->text(); }

 private:
  void FillForEdit();
};

// How a page arriving on a local extension goes on to PC clients and Barix
// devices, and the answered call's time-outs.
class TfrmSIPAdvancedSettings final : public TDeviceDialog {
  Q_OBJECT
 public:
  TfrmSIPAdvancedSettings(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args);
  void UpdateStrings() override;
  void Frame11CustomAdvGlowButton1Click() override;

  QRadioButton* rbPCUseRTP = nullptr;
  QLineEdit* tePCRTPPort = nullptr;
  QRadioButton* rbPCUseUDP = nullptr;
  QLineEdit* tePCUDPPort = nullptr;
  QRadioButton* rbBarixUseUDP = nullptr;
  QLineEdit* teBarixUDPPort = nullptr;
  QRadioButton* rbBarixUseRTP = nullptr;
  QLineEdit* teBarixRTPPort = nullptr;
  QRadioButton* rbBarixUsePCM = nullptr;
  QLineEdit* teBarixSIPPCMPort = nullptr;
  QLineEdit* teSIPCodeTimeout = nullptr;
  QLineEdit* teSIPPageTimeout = nullptr;

 private:
  TShownValues opened_;
};

// The calling side's timing, packets, headers and registration.
class TfrmAdvancedSIP final : public TDeviceDialog {
  Q_OBJECT
 public:
  TfrmAdvancedSIP(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args);
  void UpdateStrings() override;
  void Frame11CustomAdvGlowButton1Click() override;

  QLineEdit* tePreDelay = nullptr;
  QLineEdit* tePostDelay = nullptr;
  QLineEdit* tePacketLength = nullptr;
  QLineEdit* telrtpstartingport = nullptr;
  QLineEdit* teregistrationinterval = nullptr;
  QLineEdit* tekeepaliveinterval = nullptr;
  QLineEdit* teSIPDestOutboundProxy = nullptr;
  QCheckBox* chkSendRTCP = nullptr;
  QCheckBox* chkSendDTMFInBand = nullptr;
  QCheckBox* chkEarlyMedia = nullptr;
  QCheckBox* chkUseCompactHeaders = nullptr;

 private:
  TShownValues opened_;
};
