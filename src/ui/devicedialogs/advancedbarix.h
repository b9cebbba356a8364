// The audio format, RTP and packet size of recorded and of live audio to
// Barix devices. The server applies and stores them; the Barix page's
// transport follows the formats (only MP3 goes by TCP).
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>

#include "ui/devicedialogs/devicedialog.h"

// The format codes of the settings.
enum TBarixFormatCode { kBarixCodeMP3 = 0, kBarixCodeULaw = 1, kBarixCodeALaw = 2, kBarixCodePCM = 3 };

class TfrmBarixAdvanced : public TDeviceDialog {
  Q_OBJECT
 public:
  TfrmBarixAdvanced(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args);

  void UpdateStrings() override;
  void Frame11CustomAdvGlowButton1Click() override;
  void rbmp3Click();
  void rbulawClick();
  void rbLiveMP3Click();
  void rbLiveuLawClick();
  void cbUseRDPClick();
  void cbLiveUseRTPClick();

  QTabWidget* PageControl1 = nullptr;
  QWidget* tbRecorded = nullptr;
  QWidget* tbLive = nullptr;
  QWidget* tbGeneral = nullptr;

  QGroupBox* grpFormat = nullptr;
  QRadioButton* rbmp3 = nullptr;
  QRadioButton* rbulaw = nullptr;
  QRadioButton* rbaLaw = nullptr;
  QRadioButton* rbPCM = nullptr;
  QGroupBox* grpBitRate = nullptr;
  QRadioButton* rbbit8 = nullptr;
  QRadioButton* rbbit24 = nullptr;
  QGroupBox* grpRTP = nullptr;
  QCheckBox* cbUseRDP = nullptr;
  QLabel* lblRDPPort = nullptr;
  QLineEdit* teRDPPort = nullptr;
  QCheckBox* cbFlushBuffer = nullptr;
  QLabel* lblPacketSize = nullptr;
  QLineEdit* teBarixPacketSize = nullptr;
  QLabel* lblPacketRange = nullptr;

  QGroupBox* grpLiveFormat = nullptr;
  QRadioButton* rbLiveMP3 = nullptr;
  QRadioButton* rbLiveuLaw = nullptr;
  QGroupBox* grpLiveBitRate = nullptr;
  QRadioButton* rbLivebit8 = nullptr;
  QRadioButton* rbLivebit24 = nullptr;
  QGroupBox* grpLiveRTP = nullptr;
  QCheckBox* cbLiveUseRTP = nullptr;
  QLabel* lblLiveRTPPort = nullptr;
  QLineEdit* teLiveRTPPort = nullptr;
  QCheckBox* cbLiveFlushBuffer = nullptr;
  QLabel* lblLivePacketSize = nullptr;
  QLineEdit* teLiveBarixPacketSize = nullptr;
  QLabel* lblLivePacketRange = nullptr;

  QCheckBox* chkSendUDPIfPingFails = nullptr;

 private:
  // Runs a control's handler unless the dialog itself is setting controls
  // (loading, or another handler), so that only the user's changes act.
  void Quietly(void (TfrmBarixAdvanced::*handler)());
  void LoadSettings();
  int RecordedFormat() const;
  // The SETBARIXAUDIOFORMAT parameters the controls stand for.
  TXmlAttrs ShownParameters() const;

  bool quiet_ = false;
  // As the dialog showed them when it opened.
  TXmlAttrs loaded_;
};
