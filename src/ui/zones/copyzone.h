// Copy Zone Schedule: the bells one zone has in a day schedule, copied to
// another zone of the same schedule.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>

#include <string_view>
#include <vector>

#include "ui/schedules/schedulemodels.h"
#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/texts.h"

class TfrmMain;
class TfrmDaySchedule;

class TfrmCopyZone : public QDialog {
  Q_OBJECT
 public:
  TfrmCopyZone(TfrmMain& main, TfrmDaySchedule& day);
  void UpdateStrings();

  QString schedname;  // the day schedule to work on
  QString zonename;   // the zone to copy from, or "**ALL ZONES**"

  // The operator chose another source: every other zone becomes a target.
  void cbOldZoneChange();
  // OK: sends the copy; on success the Day Scheduler shows the target zone.
  void Frame11CustomAdvGlowButton1Click();

  QLabel* Label1 = nullptr;
  QComboBox* cbOldZone = nullptr;
  QLabel* Label2 = nullptr;
  QComboBox* cbZone = nullptr;
  TFrame1* Frame11 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }
  void FillTargets(const QString& except);

  TfrmMain& main_;
  TfrmDaySchedule& day_;
  TUiTexts texts_;
  std::vector<TZoneRecord> zonelist;
  bool shown = false;
};
