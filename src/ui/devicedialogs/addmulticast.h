// Adds or edits one multicast group: its address, port, sending interface
// and TTL, as plain multicast or as Polycom group paging on a channel.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "ui/devicedialogs/devicedialog.h"

class TfrmMulticast : public TDeviceDialog {
  Q_OBJECT
 public:
  // args: openadd, and for an edit oldgroupname and multicastid.
  TfrmMulticast(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args);

  void UpdateStrings() override;
  void Frame11CustomAdvGlowButton1Click() override;
  void rbMTPolycomClick();
  void rbMTStandardClick();

  QString oldgroupname;
  int multicastid = 0;

  QLabel* lblName = nullptr;
  QLineEdit* teName = nullptr;
  QLabel* lblIP = nullptr;
  QLineEdit* teIP = nullptr;
  QLabel* lblPort = nullptr;
  QLineEdit* tePort = nullptr;
  QLabel* lblInterfaceIP = nullptr;
  QLineEdit* teInterfaceIP = nullptr;
  QLabel* lblTTL = nullptr;
  QLineEdit* teTTL = nullptr;
  QGroupBox* grpMulticastType = nullptr;
  QRadioButton* rbMTStandard = nullptr;
  QRadioButton* rbMTPolycom = nullptr;
  QLabel* lblPolycomChannel = nullptr;
  QComboBox* cbPolycomChannel = nullptr;

 protected:
  void FirstShow() override;
  QString SavedKey() const override { return teName->text(); }

 private:
  // An edit's fields from the server.
  void FillForEdit();
};
