// Adds a Barix device or changes its address; the name is its key.
#pragma once

#include <QLabel>
#include <QLineEdit>

#include "ui/devicedialogs/devicedialog.h"

class TfrmAddBarix : public TDeviceDialog {
  Q_OBJECT
 public:
  // args: openadd, and for an edit teBarixName and teBarixIP.
  TfrmAddBarix(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args);

  void UpdateStrings() override;
  void Frame11CustomAdvGlowButton1Click() override;

  QLabel* Label2 = nullptr;
  QLineEdit* teBarixName = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* teBarixIP = nullptr;

 protected:
  void FirstShow() override;
  QString SavedKey() const override { return teBarixName->text(); }

 private:
  // The address the device had when the edit began.
  QString oldaddress_;
};
