// The standard cycle: which day schedule runs on each weekday, over one,
// two or three weeks counted from a start date.
#pragma once

#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QRadioButton>
#include <QStackedWidget>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/xmlenvelope.h"
#include "ui/schedules/schedulemodels.h"
#include "ui/widgets/okcancelbar.h"
#include "ui/widgets/texts.h"

class TfrmMain;

class TfrmSetWeekly : public QDialog {
  Q_OBJECT
 public:
  explicit TfrmSetWeekly(TfrmMain& main);
  void UpdateStrings();

  // Each reads what the server stores; false only when the server refused
  // the read (its warning shown): without an answer the values stay as read.
  bool GetSettings();
  bool GetStandardSchedule();
  void LoadDayScheduleList(const QString& name);
  // The day list of a slot, 1 (Sunday of week 1) to 21.
  QComboBox* SlotList(int slot) const { return slots_[static_cast<std::size_t>(slot - 1)]; }
  // OK: stores the cycle and refreshes the calendar.
  void Frame11CustomAdvGlowButton1Click();
  // The cycle as the controls hold it: SCHEDLEN, SCHEDSTART, then each
  // slot's day schedule under its number "1" to "21".
  TXmlAttrs ShownCycle() const;
  // The cycle as the server holds it (as read last), in the same form.
  TXmlAttrs StoredCycle() const;

  QGroupBox* grpWeeks = nullptr;
  QRadioButton* rbOneWeek = nullptr;
  QRadioButton* rbTwoWeeks = nullptr;
  QRadioButton* rbThreeWeeks = nullptr;
  QDateEdit* dtStart = nullptr;
  QComboBox* cbWeekNum = nullptr;
  QStackedWidget* pgWeeks = nullptr;
  TFrame1* Frame11 = nullptr;

  int stanschedlen = 7;
  std::string stanschedtype;
  QDate standschedstart;
  QDate standschedend;

 private:
  void ChooseCycle(int weeks);
  QString Text(std::string_view key) const { return texts_.Text(key); }

  TfrmMain& main_;
  TUiTexts texts_;
  std::vector<TDayScheduleRecord> dayschedulelist;
  std::array<std::string, 29> schedarr;
  std::array<QComboBox*, 21> slots_{};
  std::vector<QLabel*> dayLabels_;
  // The cycle as the dialog showed it when it opened.
  TXmlAttrs loaded_;
  QLabel* lblStart_ = nullptr;
  QLabel* lblWeekNum_ = nullptr;
};
