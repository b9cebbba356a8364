// Chooses the phones of one Cisco group: phones move between the group's
// list and the list of the others, and OK sends the group's list.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <string>
#include <string_view>
#include <vector>

#include "ui/devicedialogs/devicedialog.h"

// The two lists of a LISTAVAILABLEPHONES reply: the group's phones after
// its count, then the count and names of the others.
struct TPhoneLists {
  bool matches = false;  // the reply answers the request
  bool assignedCountRead = false;
  bool availableCountRead = false;
  std::vector<std::string> assigned;
  std::vector<std::string> available;
};
// A count that cannot be read keeps the length the list had before (in
// previous); only names present are read, however large a count.
TPhoneLists ReadPhoneLists(std::string_view reply, const TPhoneLists& previous);

class TfrmAssignCiscoZone : public TDeviceDialog {
  Q_OBJECT
 public:
  // args: zonenameassign, the group's name.
  TfrmAssignCiscoZone(std::unique_ptr<TDeviceDialogView> view, const QVariantMap& args);

  void UpdateStrings() override;
  void Frame11CustomAdvGlowButton1Click() override;
  void btnAddClick();
  void btnRemoveClick();
  void LoadDeviceGrids();
  void GetDeviceLists();

  QString zonenameassign;
  bool datachanged = false;
  std::vector<std::string> assigneddevices;
  std::vector<std::string> availdevices;

  QLabel* lblAvail = nullptr;
  QListWidget* lbavaildevices = nullptr;
  QLabel* lblAssigned = nullptr;
  QListWidget* lbassigneddevices = nullptr;
  QPushButton* btnAdd = nullptr;
  QPushButton* btnRemove = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Moves the selected phone of from to to, then sets both buttons.
  void Move(QListWidget* from, QListWidget* to);

  // The group's phones as the lists showed them when they were filled.
  std::vector<std::string> loadedAssigned_;
};
