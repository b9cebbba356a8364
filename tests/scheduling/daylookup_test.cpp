/*
 * Looks up the day schedule for single dates and checks the id that comes back. A table-driven
 * test empties and refills the cycle, standard day and exception tables for each case, then asks
 * one shared scheduler for the date. An exception for the date decides before the cycle does, and
 * -1 means that no bells ring. A second test takes a table away and expects an exception instead
 * of -1.
 */
#include <gtest/gtest.h>

#include "scheduling/schedulegenerator.h"
#include "schedtestutil.h"

namespace {

class DayLookup : public TSchedulingFixture {};

// The cycle starts on Wednesday 6 March 2024, so its first week counts from
// Sunday 3 March. Cycle day n names day schedule 100 + n.
TEST_F(DayLookup, CyclesExceptionsAndStartDate) {
  struct TCase {
    const char* name;
    std::vector<std::pair<int, std::string>> cycleRows;  // in table order
    std::vector<int> daysWithoutRow;
    std::vector<std::pair<std::string, int>> exceptions;
    TDate day;
    int expected;
  };
  const std::vector<std::pair<int, std::string>> c21 = {{21, "2024-03-06"}};
  const std::vector<std::pair<int, std::string>> c14 = {{14, "2024-03-06"}};
  const std::vector<std::pair<int, std::string>> c7 = {{7, "2024-03-06"}};
  // A cycle day is the days since Sunday 3 March, modulo the cycle length, plus 1. For 17 March
  // that is 14 days: 14 mod 21 + 1 = 15 gives 115, while 14 mod 14 + 1 = 1 gives 101.
  const TCase cases[] = {
      {"21 days: the start date is its week's Wednesday", c21, {}, {}, Ymd(2024, 3, 6), 104},
      {"21 days: Saturday of the first week", c21, {}, {}, Ymd(2024, 3, 9), 107},
      {"21 days: Sunday of the second week", c21, {}, {}, Ymd(2024, 3, 10), 108},
      {"21 days: Sunday of the third week", c21, {}, {}, Ymd(2024, 3, 17), 115},
      {"21 days: the fourth week starts over", c21, {}, {}, Ymd(2024, 3, 24), 101},
      {"21 days: far ahead", c21, {}, {}, Ymd(2024, 5, 15), 111},  // 10 weeks on: k = 1, Wednesday
      {"21 days: first week's days before the start", c21, {}, {}, Ymd(2024, 3, 5), -1},
      {"14 days: the third week is the first again", c14, {}, {}, Ymd(2024, 3, 17), 101},
      {"14 days: Tuesday of the second week", c14, {}, {}, Ymd(2024, 3, 12), 110},
      {"7 days: every Sunday is day 1", c7, {}, {}, Ymd(2024, 3, 17), 101},
      {"7 days: only the weekday counts", c7, {}, {}, Ymd(2024, 4, 3), 104},
      {"7 days: before the start date", c7, {}, {}, Ymd(2024, 3, 5), -1},
      {"a length of 5 cycles as 21", {{5, "2024-03-06"}}, {}, {}, Ymd(2024, 3, 17), 115},
      {"a start date stored with a time", {{21, "2024-03-06 00:00:00"}}, {}, {}, Ymd(2024, 3, 10), 108},
      {"No Bells exception beats the cycle", c21, {}, {{"2024-03-13", -1}}, Ymd(2024, 3, 13), -1},
      {"an exception before the start date rings", c21, {}, {{"2024-03-01", 55}}, Ymd(2024, 3, 1), 55},
      {"an exception on another date changes nothing", c21, {}, {{"2024-03-14", 55}}, Ymd(2024, 3, 13), 111},
      {"a cycle day without a row", c21, {12}, {}, Ymd(2024, 3, 14), -1},
      {"several cycle rows: the last decides", {{7, "2030-01-01"}, {21, "2024-03-06"}}, {}, {}, Ymd(2024, 3, 17), 115},
      {"no cycle row: no bells", {}, {}, {}, Ymd(2024, 3, 17), -1},
      {"no cycle row: exceptions still ring", {}, {}, {{"2024-03-17", 42}}, Ymd(2024, 3, 17), 42},
  };

  // One scheduler serves all cases, so an answer kept from an earlier case would show up as a
  // wrong id.
  TBellScheduler scheduler;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from calschedule");
    db_->Exec("delete from standardschedule");
    db_->Exec("delete from exceptiondate");
    for (const auto& [len, start] : c.cycleRows) AddCycleRow(len, start);
    for (int n = 1; n <= 21; ++n)
      if (std::find(c.daysWithoutRow.begin(), c.daysWithoutRow.end(), n) == c.daysWithoutRow.end())
        SetStandard(n, 100 + n);
    for (const auto& [date, id] : c.exceptions) SetException(date, id);

    // The leftover entry proves that the call empties the caller's list, even when it finds no
    // bells.
    exceptionzonerecs zones{{7, "left over"}};
    EXPECT_EQ(scheduler.GetDayScheduleID(c.day, zones), c.expected);
    EXPECT_TRUE(zones.empty());
  }
  // The log writes month and day without leading zeros.
  EXPECT_NE(LogText().find("ScheduleGenerator: GetDayScheduleID(2024-3-17)"), std::string::npos);
}

TEST_F(DayLookup, UnreadableTablesThrow) {
  SetCycle(7, "2024-03-06");
  // A missing table must not pass for a day without bells, which would return -1.
  db_->Exec("drop table standardschedule");
  TBellScheduler scheduler;
  exceptionzonerecs zones;
  EXPECT_THROW(scheduler.GetDayScheduleID(Ymd(2024, 3, 17), zones), std::exception);
}

}  // namespace
