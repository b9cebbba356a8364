// Exception dates: another day schedule (or "No Bells") on one date or on
// every date of a range, and the removal of the exceptions of a range.
#pragma once

#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QDialog>
#include <QLabel>
#include <QTabWidget>

#include <string_view>
#include <vector>

#include "ui/schedules/schedulemodels.h"
#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/texts.h"

class TfrmMain;

// A date picker in the order the operator writes dates.
QDateEdit* NewDatePicker(QWidget* parent, const char* name);
// After a change of exception dates: the open calendar reads its month again.
void RefreshCalendarWindow(TfrmMain& main);

class TfrmSetException : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmSetException(TfrmMain& main);
  void UpdateStrings();

  QDate exceptiondate;  // the calendar's selected date, set by the opener
  QString schedulename;

  void Frame11CustomAdvGlowButton1Click();

  QTabWidget* PageControl1 = nullptr;
  QLabel* lblDate = nullptr;
  QComboBox* cbSchedule = nullptr;
  QComboBox* cbRangeSched = nullptr;
  QDateEdit* dtStart = nullptr;
  QDateEdit* dtEnd = nullptr;
  TFrame1* Frame11 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void LoadDayScheduleList();
  void GetExceptionSchedule();
  QString Text(std::string_view key) const { return texts_.Text(key); }

  TfrmMain& main_;
  TUiTexts texts_;
  bool shown_ = false;
  std::vector<TDayScheduleRecord> dayschedulelist;
  std::vector<QLabel*> labels_;
};

class TfrmRemoveException : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmRemoveException(TfrmMain& main);
  void UpdateStrings();

  QDate exceptiondate;

  void Frame11CustomAdvGlowButton1Click();

  QDateEdit* dtStart = nullptr;
  QDateEdit* dtEnd = nullptr;
  TFrame1* Frame11 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }

  TfrmMain& main_;
  TUiTexts texts_;
  bool shown_ = false;
  QLabel* lblStart_ = nullptr;
  QLabel* lblEnd_ = nullptr;
};
