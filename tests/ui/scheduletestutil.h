// The schedule windows' tests: the program on a manual clock at
// 3/15/2024 10:00, zones and day schedules with bells of every kind the Day
// Scheduler shows, and a 7-day cycle from 3/6/2024 with an exception on
// 3/15.
#pragma once

#include <QContextMenuEvent>
#include <QMdiSubWindow>
#include <QTableView>

#include <memory>

#include "platform/clock.h"
#include "ui/guiharness.h"
#include "ui/schedules/addbell.h"
#include "ui/schedules/calscheduler.h"
#include "ui/schedules/dayschedule.h"
#include "ui/schedules/schedulewindows.h"

// A right-click on the calendar's cell showing this day number, the first
// such cell of the page or the last, as the mouse makes it.
inline void RightClickDay(TfrmCalScheduler& cal, int day, bool last = false) {
  // ASSERT_NE and ASSERT_TRUE return from this function only, so a test that must stop when the
  // day isn't found has to check for a fatal failure itself.
  auto* view = cal.cal1->findChild<QTableView*>();
  ASSERT_NE(view, nullptr);
  const QAbstractItemModel* model = view->model();
  QModelIndex cell;
  // A month page can show one number twice, once for the month itself and once for a neighbouring
  // month, so the scan doesn't stop at a match. With last false the first match blocks later ones;
  // with last true each match replaces the one before.
  for (int r = 0; r < model->rowCount(); ++r)
    for (int c = 0; c < model->columnCount(); ++c) {
      const QModelIndex i = model->index(r, c);
      if (i.data(Qt::DisplayRole).toString() == QString::number(day) && (last || !cell.isValid())) cell = i;
    }
  ASSERT_TRUE(cell.isValid()) << day;
  const QPoint at = view->visualRect(cell).center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
  // sendEvent delivers synchronously, so the event can live on the stack and its handler has run
  // when this returns.
  QApplication::sendEvent(view->viewport(), &event);
}

// Fixture that swaps process-wide state (clock, zone and date flags) for the length of one test.
// Extra Settings go before StartSeeded, and Day(), Cal() and the SQL helpers after it.
class TScheduleTest : public TGuiTest {
 protected:
  void SetUp() override {
    TGuiTest::SetUp();
    savedClock_ = GetClock();
    clock_ = std::make_shared<TManualClock>(LocalTimePoint({Day(2024, 3, 15), {10, 0, 0}}));
    SetClock(clock_);
    savedZones_ = gZonesVisible.load();
    savedDayFirst_ = gDayFirstDate.load();
    // Relay bells are listed only while the relay controller is on.
    Settings("EnableUSBRelayController=1\n");
  }
  void TearDown() override {
    // The base tears down first, while the manual clock is still installed; only then do the saved
    // clock and flags return.
    TGuiTest::TearDown();
    SetClock(savedClock_);
    gZonesVisible = savedZones_;
    gDayFirstDate = savedDayFirst_;
    gSettings.SetClock24(false);
  }

  static TDate Day(int y, unsigned m, unsigned d) {
    return std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d);
  }

  // Starts the program and seeds its database.
  void StartSeeded() {
    ASSERT_FALSE(Start());
    gZonesVisible = true;
    // Rows that refer to schedules and zones are deleted before the schedules and zones
    // themselves. In standardschedule, weekdaynum 1 is Sunday: 3/14/2024, a Thursday, takes row 5
    // and so schedule 0, Regular Day. 3/15, a Friday, has schedule 12 from both row 6 and its
    // exception, so removing the exception leaves Exam Day.
    ASSERT_TRUE(Sql(
        "delete from calschedule; delete from standardschedule; delete from exceptiondate; delete from scheduleitem;"
        "delete from dayschedule; delete from zone; delete from soundsequence;"
        "insert into zone(zoneid,zonename,enabled) values (1,'Hall',1),(2,'Gym',1),(3,'USB Relay 1',1),(4,'USB Relay',1);"
        "insert into soundsequence(sequenceid,name) values (1,'Morning Chimes');"
        "insert into dayschedule(dayscheduleid,schedulename) values (0,'Regular Day'),(3,'Early Release'),"
        "(7,'Assembly'),(12,'Exam Day');"
        "insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid,playlist,randomfiledir,"
        "anetdmessageid,soundplaysecs) values "
        "(0,'08:00:00',1,'/opt/tolvex/sounds/bell.wav',-1,'','',-1,-1),"
        "(0,'08:05:00',1,'/opt/tolvex/sounds/chime.wav',1,'','',-1,-1),"
        "(0,'09:00:00',1,'BARIXCOMMAND:setio,2,1',-1,'','',-1,-1),"
        "(0,'09:10:00',1,'BARIXCOMMAND:setio,2,0',-1,'','',-1,-1),"
        "(0,'09:20:00',1,'BARIXCOMMAND:setio,2,55',-1,'','',-1,-1),"
        "(0,'09:30:00',1,'BARIXCOMMAND:setio,2,5',-1,'','',-1,-1),"
        "(0,'09:40:00',1,'BARIXCOMMAND:getio,3',-1,'','',-1,-1),"
        "(0,'10:00:00',3,'-1',-1,'','',-1,-1),"
        "(0,'10:10:00',3,'-2',-1,'','',-1,-1),"
        "(0,'10:20:00',3,'30',-1,'','',-1,-1),"
        "(0,'10:30:00',4,'-1',-1,'','',-1,-1),"
        "(0,'11:00:00',2,'',-1,'','/opt/tolvex/sounds/random',-1,-1),"
        "(0,'14:30:00',2,'/opt/tolvex/sounds/end.wav',-1,'','',-1,45),"
        "(3,'08:00:00',1,'/opt/tolvex/sounds/bell.wav',-1,'','',-1,-1),"
        "(3,'12:30:00',1,'/opt/tolvex/sounds/bell.wav',-1,'','',-1,-1),"
        "(12,'09:00:00',2,'/opt/tolvex/sounds/bell.wav',-1,'','',-1,-1);"
        "insert into calschedule(schedtype,schedlen,startdate,enddate) values ('',7,'2024-03-06','3000-12-31');"
        "insert into standardschedule(weekdaynum,dayscheduleid) values (1,3),(2,0),(3,0),(4,7),(5,0),(6,12),(7,3);"
        "insert into exceptiondate(exceptiondate,dayscheduleid) values ('2024-03-15',12);"));
  }

  // Overloads the static Day(y, m, d), which builds a date. The reference is good only while the
  // window stays open.
  TfrmDaySchedule& Day() {
    QMdiSubWindow* sub = Main().OpenChild(kDaySchedulerItem);
    return *qobject_cast<TfrmDaySchedule*>(sub->widget());
  }
  TfrmCalScheduler& Cal() {
    QMdiSubWindow* sub = Main().OpenChild(kCalendarItem);
    return *qobject_cast<TfrmCalScheduler*>(sub->widget());
  }

  // One value of the database.
  std::string SqlValue(const std::string& sql) {
    // Reads through a connection of its own. A failed open, an SQL error, no row and a NULL value
    // all give an empty string.
    sqlite3* conn = nullptr;
    std::string out;
    if (sqlite3_open(db().c_str(), &conn) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
          sqlite3_column_text(st, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      // Finalizing frees the column's text, so it was copied into out first.
      sqlite3_finalize(st);
    }
    sqlite3_close(conn);
    return out;
  }
  int Bells(const std::string& where = "1=1") {
    // count(*) gives "0" when nothing matches, but a malformed condition gives an empty string, on
    // which stoi throws. After seeding, "zoneid=3" counts 3 and the default 16.
    return std::stoi(SqlValue("select count(*) from scheduleitem where " + where));
  }

  // Shared with the program through SetClock, so a test that moves it moves the program's time.
  std::shared_ptr<TManualClock> clock_;

 private:
  std::shared_ptr<TClock> savedClock_;
  bool savedZones_ = false;
  bool savedDayFirst_ = false;
};
