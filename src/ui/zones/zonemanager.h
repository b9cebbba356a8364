// The Zone Manager: the zones an operator may edit, the devices of the
// selected one, and the way to the zone and device assignment dialogs.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include <string>
#include <string_view>
#include <vector>

#include "ui/schedules/schedulemodels.h"
#include "ui/widgets/texts.h"

class TfrmMain;

inline const QString kZoneManagerItem = QStringLiteral("ZoneManager1");

// Gives the main window the Zone Manager and the Day Scheduler its copy
// dialogs.
void RegisterZoneWindows(TfrmMain& main);

class TfrmZoneManager : public QWidget {
  Q_OBJECT
 public:
  explicit TfrmZoneManager(TfrmMain& main);
  void UpdateStrings();

  // The editable zones, in the server's order.
  void GetZoneList();
  // Refills the zone grid selecting zonename (empty: the zone selected
  // before, by its id, when it is still there; else none, and the status
  // line says it went).
  void LoadZoneGrid(const QString& zonename);
  // Both grids as the server holds them now, the same zone chosen.
  void FollowServer();
  void LoadDeviceGrid(const QString& zonename);
  // The zone of the selected row; "" with none.
  QString CurrentZone() const;
  // The key of the zone of the selected row, as listed; "" with none.
  std::string CurrentZoneId() const;
  // Edit, Delete and Assign follow whether any zone is listed.
  void SetZoneButtonsEnabled(bool enabled);

  void btnAddZoneClick();
  void btnEditZoneClick();
  void btnDeleteZoneClick();
  void btnAssignClick();

  const std::vector<TZoneRecord>& Zones() const { return zonelist; }
  TfrmMain& Main() const { return main_; }

  QTableWidget* ZoneGrid = nullptr;
  QTableWidget* DeviceGrid = nullptr;
  QPushButton* btnAddZone = nullptr;
  QPushButton* btnEditZone = nullptr;
  QPushButton* btnDeleteZone = nullptr;
  QPushButton* btnAssign = nullptr;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }

  TfrmMain& main_;
  TUiTexts texts_;
  QLabel* lblZones_ = nullptr;
  QLabel* lblDevices_ = nullptr;
  std::vector<TZoneRecord> zonelist;
  std::vector<std::string> devicelist;
  // The zone chosen went meanwhile and the operator has chosen none since.
  bool chosenGone_ = false;
};

// The open Zone Manager, or nullptr.
TfrmZoneManager* ZoneManagerWindow(const TfrmMain& main);
