// The CALENDARSCHEDULER commands: the standard cycle (length, start date and
// the day schedule of each cycle day), exception dates and ranges, the month
// view of which day schedule runs on each day, the date of the next bell, and
// the request to stop every running bell.
//
// Dates travel as "M/d/yyyy" and are stored as ISO "YYYY-MM-DD". Schedule
// names are compared in their stored form (double quotes doubled) and reach
// SQL only as bound values. The name "No Bells" stands for day schedule -1:
// no bells on that date.
#pragma once

#include <string>
#include <string_view>

#include "core/commandfamily.h"
#include "core/wiredates.h"

class TRequestReader;
class TThreadDB;

// The router the in-process and remote command routers call for object
// CALENDARSCHEDULER. An unknown command leaves reply empty. Malformed requests and
// failed reads throw; the calling router turns them into its error status.
void ProcessCalendarCommand(const TRequestReader& request, std::string& reply, TThreadDB& db);

// One day of the month view.
struct TCalendarDayRec {
  std::string schedname;
  std::string schednum;  // the day schedule's id; "-1" for no bells
  bool isexception = false;
};

// One cycle day (indexed by cycle day number); empty texts when the day has
// no schedule.
struct TCalendarWeekday {
  std::string dayscheduleid;
  std::string schedname;
};

// One exception date of a month.
struct TCalendarException {
  TDate exceptdate;
  std::string schedname;  // empty for "No Bells"
  std::string schednum;
};

class TCalendarFunctions {
 public:
  using Entry = TCommandEntry<TCalendarFunctions>;
  static const Entry kCommands[];
  static const Entry* Find(std::string_view command);

  void GetCurrentMonth(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void SetException(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void SetRangeException(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void RemoveException(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void RemoveRangeException(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetStandardScheduleSettings(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetStandardScheduleDays(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void UpdateStandardSchedule(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetNextBellTime(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void StopActiveBells(const TRequestReader& request, std::string& reply, TThreadDB& db);
  void GetExceptionSchedule(const TRequestReader& request, std::string& reply, TThreadDB& db);
};
