// Moves devices between those a zone may take and the zone's own, and
// stores the zone's list.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <string>
#include <string_view>
#include <vector>

#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/texts.h"

class TfrmMain;
class TfrmZoneManager;

class TfrmAssignDevices : public QDialog {
  Q_OBJECT
 public:
  TfrmAssignDevices(TfrmMain& main, TfrmZoneManager& manager);
  void UpdateStrings();

  QString zonenameassign;

  void btnAddClick();     // ">>": the selected available device joins the zone
  void btnRemoveClick();  // "<<": the selected zone device goes back
  // OK: stores the zone's list as shown and closes.
  void Frame11CustomAdvGlowButton1Click();

  QListWidget* lbavaildevices = nullptr;
  QListWidget* lbassigneddevices = nullptr;
  QPushButton* btnAdd = nullptr;
  QPushButton* btnRemove = nullptr;
  TFrame1* Frame11 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }
  void Move(QListWidget* from, QListWidget* to);
  void UpdateButtons();

  TfrmMain& main_;
  TfrmZoneManager& manager_;
  TUiTexts texts_;
  QLabel* lblAvailable_ = nullptr;
  QLabel* lblAssigned_ = nullptr;
  std::vector<std::string> assigneddevices;
  std::vector<std::string> availdevices;
  bool datachanged = false;
};
