// Copy To New Schedule: a new day schedule holding a copy of every bell of
// an existing one.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>

#include <string_view>

#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/texts.h"

class TfrmMain;
class TfrmDaySchedule;

class TfrmDuplicateSchedule : public QDialog {
  Q_OBJECT
 public:
  // Offers the Day Scheduler's schedules with its selection preselected.
  TfrmDuplicateSchedule(TfrmMain& main, TfrmDaySchedule& day);
  void UpdateStrings();

  QString schedname;

  // OK: checks the name, sends the copy, and on success selects the new
  // schedule in the Day Scheduler and closes.
  void Frame11CustomAdvGlowButton1Click();

  QLabel* Label1 = nullptr;
  QComboBox* cbOldSchedule = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* teSchedName = nullptr;
  TFrame1* Frame11 = nullptr;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }

  TfrmMain& main_;
  TfrmDaySchedule& day_;
  TUiTexts texts_;
};
