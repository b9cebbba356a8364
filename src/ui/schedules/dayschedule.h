// The Day Scheduler: the day schedules, the bells of the selected one per
// zone, and the starting point of every change to them. Every list comes
// from a command reply and every change goes out as a command; after each
// change the window shows what the server holds.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wiredates.h"
#include "ui/schedules/schedulemodels.h"
#include "ui/widgets/texts.h"

class TfrmAddBell;
class TfrmAddDaySchedule;
class TfrmMain;

class TfrmDaySchedule : public QWidget {
  Q_OBJECT
 public:
  // The grid's columns: three shown, the rest carry the bell for Edit and
  // Delete.
  enum TColumn { colTime = 0, colZone = 1, colDisplay = 2, colSoundFile = 3, colSequence = 4, colPlaylist = 5,
                 colRandomDir = 6, colCommand = 7, colAnetdId = 8, colAnetdText = 9, colPlaySecs = 10,
                 colEmClockId = 11, colEmClockText = 12, colSTechId = 13, colSTechText = 14, kColumnCount = 15 };

  // The copy dialogs come with the zone and sequence windows; until they
  // are set their buttons stay disabled.
  static std::function<void(TfrmDaySchedule&)> copyToNewSchedule;
  static std::function<void(TfrmDaySchedule&)> copyToNewZone;

  explicit TfrmDaySchedule(TfrmMain& main);
  void UpdateStrings();

  // Reloads the schedules selecting schedulename (empty: the first), the
  // zones selecting zonename (empty: keep the selection) and the bells.
  void LoadDayScheduleList(const QString& schedulename, const QString& zonename);
  // Zones selecting zonename (empty: the zone chosen before, by its id;
  // All Zones when it is gone).
  void LoadZoneList(const QString& zonename);
  // The schedules, zones and bells as the server holds them now, the same
  // schedule, zone and bell chosen where they still are.
  void FollowServer();
  void GetScheduleData();
  void LoadScheduleGrid(bool getscheddata);

  QString SelectedSchedule() const { return cbSchedule->currentText(); }
  // The key of the selected schedule, as listed; "" with none.
  std::string SelectedScheduleId() const;
  // Selects a schedule as the operator would, bells reloaded; false when
  // the list has no such name.
  bool SelectSchedule(const QString& name);
  // Makes the bell at time in zone the grid's current row, the one a
  // screen reader hears when the grid has the focus; false when the grid
  // shows no such bell.
  bool SelectBell(const TTimeOfDay& time, const QString& zone);

  // The buttons' actions.
  void btnAddNotificationClick();
  void btnRenameDayClick();
  void btnDeleteDayClick();
  void btnAddClick();
  void btnEditClick();
  void btnRemoveClick();
  void Button3Click();
  void cbZoneChange();

  const std::vector<TScheduleItemRecord>& ScheduleItems() const { return scheduleitemlist; }
  TfrmMain& Main() const { return main_; }
  QString Text(std::string_view key) const { return texts_.Text(key); }

  QComboBox* cbSchedule = nullptr;
  QComboBox* cbZone = nullptr;
  QWidget* Panel5 = nullptr;
  QPushButton* btnAddNotification = nullptr;
  QPushButton* btnRenameDay = nullptr;
  QPushButton* btnDeleteDay = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* btnAdd = nullptr;
  QPushButton* btnEdit = nullptr;
  QPushButton* btnRemove = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* btnCopyZone = nullptr;
  QTableWidget* ScheduleGrid = nullptr;

 private:
  void ApplyButtonRule();
  // The rows of the bells chosen, top down.
  std::vector<int> SelectedBellRows() const;
  // The key of the bell a row shows; "" for none.
  std::string BellIdOfRow(int row) const;
  // A bell as the operator reads it: its time, and its zone when zones show.
  QString BellShown(int row) const;
  void UpdateEditEnabled();
  void SetScheduleControlsEnabled(bool enabled);
  QPoint QuestionAt() const;
  void RefreshCalendar();
  void FocusSavedBell(const TfrmAddBell& dialog);
  // Runs the add or rename dialog; once it saved, the list takes the focus.
  void ShowSavedSchedule(TfrmAddDaySchedule& dialog);
  TBellRowTexts RowTexts() const;

  TfrmMain& main_;
  TUiTexts texts_;
  QLabel* lblSchedule_ = nullptr;
  QLabel* lblZone_ = nullptr;
  QWidget* rightPanel_ = nullptr;
  std::vector<TDayScheduleRecord> dayschedulelist;
  std::vector<TZoneRecord> zonelist;
  std::vector<TScheduleItemRecord> scheduleitemlist;
  // While FollowServer reloads: the schedule to choose, by id (none when
  // it is gone), and the bells, by their keys.
  bool following_ = false;
  std::string followScheduleId_;
  std::optional<std::vector<std::string>> followBells_;
  std::string followCurrentBell_;
  // The schedule chosen went meanwhile and the operator has chosen none
  // since.
  bool scheduleGone_ = false;
};
