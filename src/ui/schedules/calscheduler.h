// The Calendar Scheduler: a month calendar marking which day schedule runs
// on each day and which days are exceptions, the bells of the selected day,
// and the way to the weekly cycle and the exception dialogs.
#pragma once

#include <QCalendarWidget>
#include <QComboBox>
#include <QDate>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>

#include <map>
#include <string_view>
#include <vector>

#include "core/wiredates.h"
#include "platform/clock.h"
#include "ui/schedules/schedulemodels.h"
#include "ui/widgets/texts.h"

class TfrmMain;

// A month calendar that draws the markers it is given.
class TMarkerCalendar : public QCalendarWidget {
  Q_OBJECT
 public:
  explicit TMarkerCalendar(QWidget* parent = nullptr);
  void SetMarkers(std::vector<TCalendarMarker> markers);
  // What a screen reader hears after a day's number (", exception: Person
  // Day"): the words of each date, none for a date not in texts. A change to
  // the current day's words is told to listeners as a change of its name.
  void SetDayTexts(std::map<QDate, QString> texts);
  QString DayText(const QDate& date) const;
  // The date a cell of the grid of days shows; invalid for a header cell.
  QDate DateOfCell(const QModelIndex& index) const;
  const std::vector<TCalendarMarker>& Markers() const { return markers_; }
  // The marker of a date, or nullptr.
  const TCalendarMarker* MarkerOn(const QDate& date) const;
  // The date of the day cell at pos (in this widget's coordinates); invalid
  // over the header or outside the days.
  QDate DateAt(const QPoint& pos) const;

 protected:
  void paintCell(QPainter* painter, const QRect& rect, QDate date) const override;

 private:
  std::vector<TCalendarMarker> markers_;
  std::map<QDate, QString> dayTexts_;
};

QDate ToQDate(TDate d);
TDate ToDate(const QDate& d);
// A date as the windows' labels write it, day or month first as set.
QString ShownDate(const QDate& d);

class TfrmCalScheduler : public QWidget {
  Q_OBJECT
 public:
  explicit TfrmCalScheduler(TfrmMain& main);
  void UpdateStrings();

  void LoadZoneList(const QString& zonename);
  // Reads the month of date and marks it, then runs the day change.
  void cal1MonthChange(const QDate& date);
  // Shows the selected day's label and bells.
  void cal1DayChange();
  // Gives each day of the month read the words a screen reader hears for it.
  void ShowDayTexts();
  void CalLoadScheduleGrid(const QString& schedulename);
  // After a change elsewhere: the month of the selected date read again.
  void RefreshToToday();
  // One tick of the midnight roll.
  void Timer1Timer();

  void SetWeeklyClick();
  void SetExceptionClick();
  void RemoveExceptionClick();
  void RemoveRangeClick();
  void EditScheduleClick();

  QDate SelectedDate() const { return cal1->selectedDate(); }
  const std::vector<TCalendarMonthDay>& MonthDays() const { return calmontharr; }
  TfrmMain& Main() const { return main_; }

  TMarkerCalendar* cal1 = nullptr;
  QLabel* lblSelectedDate = nullptr;
  QComboBox* cbZone = nullptr;
  QLabel* lblZone = nullptr;
  QTableWidget* ScheduleGrid = nullptr;
  QPushButton* btnSetWeekly = nullptr;
  QPushButton* btnSetException = nullptr;
  QPushButton* btnRemoveException = nullptr;
  QPushButton* btnRemoveRange = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QAction* EditSchedule1 = nullptr;
  QTimer* Timer1 = nullptr;

 private:
  QString Text(std::string_view key) const { return texts_.Text(key); }
  QDate Today() const;

  TfrmMain& main_;
  TUiTexts texts_;
  std::vector<TCalendarMonthDay> calmontharr = std::vector<TCalendarMonthDay>(31);
  std::vector<TScheduleItemRecord> scheduleitemlist;
  QDate loadedMonth_;
  TClock::time_point lastcaltime;
  bool changing_ = false;
};
