// Adds a USB relay controller or changes its serial number and relay count.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "ui/devicedialogs/devicedialog.h"

class TfrmAddUSBDevice : public TDeviceDialog {
  Q_OBJECT
 public:
  // The dialog's height when it adds (no device id to show).
  static constexpr int kAddHeight = 178;

  // args: openadd, and for an edit teDeviceID, teSerialNumber and
  // cbRelayCount (the index: 0 for four relays, 1 for eight).
  TfrmAddUSBDevice(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args);

  void UpdateStrings() override;
  void Frame11CustomAdvGlowButton1Click() override;

  QLabel* lblDeviceID = nullptr;
  QLineEdit* teDeviceID = nullptr;
  QLabel* lblSerialNumber = nullptr;
  QLineEdit* teSerialNumber = nullptr;
  QLabel* lblRelayCount = nullptr;
  QComboBox* cbRelayCount = nullptr;

 protected:
  // An added controller's id is the server's choice: the serial number
  // finds its row.
  QString SavedKey() const override { return teSerialNumber->text(); }
};
