// Adds or edits one Cisco IP phone: its extension, address, the user and
// password its pushes are authorised with, and its volume (or the group's).
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "ui/devicedialogs/devicedialog.h"

class TfrmAddCiscoPhone : public TDeviceDialog {
  Q_OBJECT
 public:
  // args: openadd, and for an edit oldname.
  TfrmAddCiscoPhone(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args);

  void UpdateStrings() override;
  void Frame11CustomAdvGlowButton1Click() override;
  void rbUsePhoneVolumeClick();
  void rbUseZoneVolumeClick();

  QString oldname;

  QLabel* lblCiscoName = nullptr;
  QLineEdit* teCiscoName = nullptr;
  QLabel* lblCiscoExtension = nullptr;
  QLineEdit* teCiscoExtension = nullptr;
  QLabel* lblCiscoIP = nullptr;
  QLineEdit* teCiscoIP = nullptr;
  QLabel* lblCiscoUsername = nullptr;
  QLineEdit* teCiscoUsername = nullptr;
  QLabel* lblCiscoPassword = nullptr;
  QLineEdit* teCiscoPassword = nullptr;
  QGroupBox* grpVolume = nullptr;
  QRadioButton* rbUseZoneVolume = nullptr;
  QRadioButton* rbUsePhoneVolume = nullptr;
  QLabel* lblVolume = nullptr;
  QLineEdit* teVolume = nullptr;
  QLabel* lblVolumeRange = nullptr;

 protected:
  void FirstShow() override;
  QString SavedKey() const override { return teCiscoName->text(); }

 private:
  // An edit's fields from the server.
  void FillForEdit();
};
