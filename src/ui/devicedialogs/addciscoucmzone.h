// Adds or edits one Cisco group: the multicast address and port the server
// tells each phone of the group to listen to, with its volume.
#pragma once

#include <QLabel>
#include <QLineEdit>

#include "ui/devicedialogs/devicedialog.h"

class TfrmAddCiscoZone : public TDeviceDialog {
  Q_OBJECT
 public:
  // args: openadd, and for an edit oldzonename.
  TfrmAddCiscoZone(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args);

  void UpdateStrings() override;
  void Frame11CustomAdvGlowButton1Click() override;

  QString oldzonename;

  QLabel* lblCiscoZoneName = nullptr;
  QLineEdit* teCiscoZoneName = nullptr;
  QLabel* lblMulticastAddress = nullptr;
  QLineEdit* teMulticastAddress = nullptr;
  QLabel* lblInterface = nullptr;
  QLineEdit* teInterface = nullptr;
  QLabel* lblTTL = nullptr;
  QLineEdit* teTTL = nullptr;
  QLabel* lblMulticastPort = nullptr;
  QLineEdit* teMulticastPort = nullptr;
  QLabel* lblVolume = nullptr;
  QLineEdit* teVolume = nullptr;
  QLabel* lblVolumeRange = nullptr;

 protected:
  void FirstShow() override;
  QString SavedKey() const override { return teCiscoZoneName->text(); }

 private:
  // An edit's fields from the server.
  void FillForEdit();
};
