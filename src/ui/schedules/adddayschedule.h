// The name of a new day schedule, or a new name for one.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>

#include <string>

#include <string_view>

#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/texts.h"

class TfrmMain;

class TfrmAddDaySchedule : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmAddDaySchedule(TfrmMain& main);
  void UpdateStrings();

  bool openadd = true;
  QString schedname;  // rename: the schedule's present name
  std::string scheduleid;  // rename: its key as listed; "" names it by schedname alone

  // OK: checks the name, sends it, and on success reloads the Day Scheduler
  // on the new name and closes.
  void Frame11CustomAdvGlowButton1Click();

  QLabel* Label1 = nullptr;
  QLineEdit* teScheduleName = nullptr;
  TFrame1* Frame11 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }

  TfrmMain& main_;
  TUiTexts texts_;
  bool shown_ = false;
};
