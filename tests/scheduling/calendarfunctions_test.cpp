/*
 * Sends calendar commands to the scheduler as a client would and checks three things: the XML
 * reply, the rows left in the database and the generation number that counts rebuilt bell
 * schedules. Three tables carry the state: calschedule holds the cycle's length and start,
 * standardschedule maps cycle days to day schedules, and exceptiondate overrides single dates.
 * Most tests are tables of cases that clear and reseed those rows, send one command, then compare.
 * The read commands are also checked against the scheduler's own day lookup, so the displayed
 * calendar and the bells cannot drift apart. Tests that touch the globals for date order,
 * scheduler or bell checker put them back afterwards.
 */
#include "scheduling/calendarfunctions.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dbupgrade.h"
#include "core/globals.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "scheduling/belltimer.h"
#include "scheduling/schedcommandtestutil.h"
#include "scheduling/schedulegenerator.h"
#include "testutil.h"

namespace {

using TRows = std::vector<std::vector<std::string>>;

// Object name that Cal() puts on every request, so all commands here are routed to the calendar
// handler.
const std::string kObject = "CALENDARSCHEDULER";
const std::string kNotFound = R"(<STATUS OSTATUS="E" CODE="-1100" MESSAGE="WARNING: Day schedule not found"></STATUS>)";
const std::string kBadLength = R"(<STATUS OSTATUS="E" CODE="-1160" MESSAGE="WARNING: Invalid schedule length"></STATUS>)";
// A command that threw, as a remote client sees it.
const std::string kRemoteError = R"(<STATUS OSTATUS="E" CODE="-3002")";

// Matches only at position 0. The constant stops after the CODE attribute without closing the tag,
// so any message text that follows is accepted.
bool IsRemoteError(const std::string& reply) { return reply.rfind(kRemoteError, 0) == 0; }

// The 21 cycle-day elements of UPDATESTANDARDSCHEDULE: day n named as given,
// every other day empty; count elements in all.
std::string CycleDays(const std::map<int, std::string>& names, int count = 21) {
  std::string text;
  for (int n = 1; n <= count; ++n) {
    const auto it = names.find(n);
    // A day without a name is still sent, with an empty NAME, so the element count stays at count.
    // A name keyed above count is silently dropped.
    text += XmlElement("STANSCHED", {{"ID", std::to_string(n)}, {"NAME", it == names.end() ? "" : it->second}});
  }
  return text;
}

// One entry of a list reply: its attributes in order.
using TEntry = std::vector<std::string>;

// The entries of a "COUNT, then one element per entry" reply; fails the test
// when the count is not expectedCount or the entries do not match it.
std::vector<TEntry> Entries(const std::string& reply, const std::string& itemName, std::size_t expectedCount) {
  // A failed check returns an empty list and does not stop the calling test, so callers assert the
  // size before they index into the result.
  std::vector<TEntry> out;
  std::optional<TXmlMessage> msg;
  try {
    // The reply is several sibling elements, and an XML document needs a single root, so it is
    // wrapped in one before parsing. The optional lets the message be built inside the try block
    // and still be used after it.
    msg.emplace("<R>" + reply + "</R>");
  } catch (const EXmlRequestError&) {
    ADD_FAILURE() << "not XML: " << reply;
    return out;
  }
  // COUNT is itself a child, so 31 days make 32 children. The count is tested both as an element
  // total and as the number written in the reply.
  if (msg->ChildCount() != expectedCount + 1 || msg->Child(0).Name() != "COUNT" ||
      msg->Child(0).Text() != std::to_string(expectedCount)) {
    ADD_FAILURE() << "expected " << expectedCount << " entries: " << reply;
    return out;
  }
  // Starting at 1 skips COUNT, which also makes the child index equal to the number each entry
  // must carry as its first attribute.
  for (std::size_t i = 1; i <= expectedCount; ++i) {
    const TXmlElementView e = msg->Child(i);
    EXPECT_EQ(e.Name(), itemName);
    EXPECT_EQ(e.Attr(0), std::to_string(i)) << "entries are numbered from 1";
    TEntry attrs;
    for (std::size_t a = 0; a < e.AttrCount(); ++a) attrs.push_back(e.Attr(a));
    out.push_back(attrs);
  }
  return out;
}

// Fixture shared by all the calendar tests. It adds to the base command fixture a short way to
// send calendar commands, readers for the three tables, and an optional running bell checker that
// is cleaned up even if a test stops early.
class CalendarCommands : public TScheduleCommandTest {
 protected:
  void SetUp() override {
    TScheduleCommandTest::SetUp();
    // The display order is a process-wide setting, so its value is kept here for TearDown;
    // otherwise a day-first test would change the dates other tests see.
    savedDayFirst_ = gDayFirstDate.load();
  }
  void TearDown() override {
    if (checker_) {
      // Unregister first, so that no command can reach the checker through the global while it is
      // stopping. The base fixture goes down last because the checker was built from its
      // scheduler, starter and clock.
      SetBellChecker(nullptr);
      checker_->Stop();
      checker_.reset();
    }
    gDayFirstDate = savedDayFirst_;
    TScheduleCommandTest::TearDown();
  }

  // The default is a parameter list that is present but empty, while std::nullopt sends a request
  // without one; the malformed-request test relies on the difference. The after text carries child
  // elements such as the cycle days.
  std::string Cal(const std::string& command, const std::optional<TXmlAttrs>& params = TXmlAttrs{},
                  const std::string& after = "") {
    return Send(kObject, command, params, after);
  }

  // Day 1 to 31 of the month view (index 0 unused): DAY, SCHEDNAME,
  // SCHEDNUM, ISEXCEPTION.
  std::vector<TEntry> Month(const std::string& wireDate) {
    std::vector<TEntry> days = Entries(Cal("GETCURRENTMONTH", TXmlAttrs{{"DATE", wireDate}}), "CALENDAR", 31);
    // The empty entry at the front lets tests write month[12] for the 12th. A good reply therefore
    // has size 32, and a failed one has size 1, which the callers' size assertion catches.
    days.insert(days.begin(), TEntry{});
    return days;
  }

  // Sorting makes the comparison independent of insertion order. Dates are stored as
  // year-month-day text, so text order is also date order.
  TRows Exceptions() { return db_->Rows("select exceptiondate,dayscheduleid from exceptiondate order by exceptiondate"); }
  TRows Standard() { return db_->Rows("select weekdaynum,dayscheduleid from standardschedule order by weekdaynum"); }
  // Ordered by row id, as the table may hold more than one row and a test compares them one by
  // one.
  TRows Calendar() { return db_->Rows("select schedlen,startdate from calschedule order by calschedid"); }
  // Every calendar table, to show that a refused command changed nothing.
  std::string State() {
    // Values end in a bar, rows in a newline and tables in a dashed line, so a value that moves to
    // another column or table also changes the text. One calendar row gives "7|2024-01-07|" and
    // then the separator.
    std::string s;
    for (const TRows& rows : {Calendar(), Standard(), Exceptions()}) {
      for (const auto& row : rows) {
        for (const auto& v : row) s += v + "|";
        s += "\n";
      }
      s += "--\n";
    }
    return s;
  }

  // Sets only the time and the zone; the other fields keep whatever a default TItem has.
  static TItem Bell(const std::string& time, int zone) {
    TItem it;
    it.time = time;
    it.zone = zone;
    return it;
  }

  // The checker is registered only once it has gone idle. A failed wait leaves just this helper,
  // not the test, but checker_ is already set by then, so TearDown still stops it.
  void StartBellTimer() {
    checker_ = std::make_shared<TBellChecker>(scheduler_, starter_, clock_);
    checker_->Start();
    ASSERT_TRUE(checker_->WaitIdle(10s));
    SetBellChecker(checker_);
  }

  // Null unless StartBellTimer ran, which is how TearDown knows whether there is anything to stop.
  std::shared_ptr<TBellChecker> checker_;
  bool savedDayFirst_ = false;
};

// Checks how a date is mapped to a cycle day: days are counted from the Sunday of the week holding
// the start date, wrapped at the cycle length. With 21 days from Sunday 3 March, the 17th is 14
// days on, so cycle day 15 and schedule C; the 24th wraps to day 1 and A. With 14 days the 17th
// already wraps to day 1.
TEST_F(CalendarCommands, MonthViewFollowsTheCycleOfEachLength) {
  const int a = AddDaySchedule("A");
  const int b = AddDaySchedule("B");
  const int c = AddDaySchedule("C");
  const std::map<std::string, int> ids = {{"A", a}, {"B", b}, {"C", c}};
  // Sundays of the three weeks, and the first week's Wednesday.
  SetStandard(1, a);
  // Cycle days 8 and 15 are the Sundays of weeks two and three. They must have no effect when the
  // length is 7, where every Sunday reads day 1.
  SetStandard(8, b);
  SetStandard(15, c);
  SetStandard(4, a);

  // Start Wednesday 6 March 2024: the cycle's first week is the one from
  // Sunday 3 March. "-" marks a day before the start, "" a cycle day with no
  // schedule.
  const std::vector<std::pair<int, std::string>> threeWeeks = {
      {3, "-"}, {5, "-"}, {6, "A"}, {10, "B"}, {11, ""}, {13, ""}, {17, "C"}, {24, "A"}, {31, "B"}};
  // Each case lists only the telling days: before the start, the start itself, each later Sunday,
  // and weekdays with and without a row.
  struct Case {
    const char* name;
    int schedlen;
    std::vector<std::pair<int, std::string>> days;
  } cases[] = {
      {"one week: the weekday only, later weeks' rows ignored",
       7,
       {{3, "-"}, {5, "-"}, {6, "A"}, {10, "A"}, {11, ""}, {13, "A"}, {17, "A"}, {24, "A"}, {31, "A"}}},
      {"two weeks", 14, {{3, "-"}, {5, "-"}, {6, "A"}, {10, "B"}, {11, ""}, {13, ""}, {17, "A"}, {24, "B"}, {31, "A"}}},
      {"three weeks", 21, threeWeeks},
      {"any other length runs as three weeks", 5, threeWeeks},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    SetCycle(cs.schedlen, "2024-03-06");
    // Any date of the month asks for the whole month.
    const std::vector<TEntry> month = Month("3/20/2024");
    ASSERT_EQ(month.size(), 32u);
    for (const auto& [day, name] : cs.days) {
      SCOPED_TRACE("day " + std::to_string(day));
      // The reply tells two silent days apart: -1 before the cycle starts, and empty text for a
      // day inside the cycle that has no schedule.
      const std::string num = name == "-" ? "-1" : name.empty() ? "" : std::to_string(ids.at(name));
      EXPECT_EQ(month[day], (TEntry{std::to_string(day), name == "-" ? "" : name, num, "False"}));
    }
    // The view shows what rings: the day lookup agrees on every day.
    exceptionzonerecs zones;
    for (unsigned day = 1; day <= 31; ++day) {
      // The day lookup has one answer, -1, for both kinds of silent day, so empty text is turned
      // into -1 before comparing.
      const std::string& num = month[day][2];
      EXPECT_EQ(num.empty() ? -1 : std::stoi(num), scheduler_->GetDayScheduleID(Ymd(2024, 3, day), zones))
          << "day " << day;
    }
  }
}

// An exception wins over the cycle on its own date, including dates before the start. The
// exceptions are made with the real command, so this also covers the path from SETEXCEPTION to the
// month view.
TEST_F(CalendarCommands, MonthViewShowsExceptionsOverTheCycle) {
  const int a = AddDaySchedule("A");
  const int b = AddDaySchedule("B");
  SetCycle(7, "2024-03-06");
  // Filling all seven days means each date from the 6th on has schedule A unless an exception says
  // otherwise.
  for (int d = 1; d <= 7; ++d) SetStandard(d, a);

  EXPECT_EQ(Cal("SETEXCEPTION", TXmlAttrs{{"EXCEPTIONDATE", "3/12/2024"}, {"SCHEDULENAME", "B"}}), kStatusOK);
  EXPECT_EQ(Cal("SETEXCEPTION", TXmlAttrs{{"EXCEPTIONDATE", "3/13/2024"}, {"SCHEDULENAME", "No Bells"}}), kStatusOK);
  // Before the cycle starts, an exception still gives the day its bells.
  EXPECT_EQ(Cal("SETEXCEPTION", TXmlAttrs{{"EXCEPTIONDATE", "3/2/2024"}, {"SCHEDULENAME", "B"}}), kStatusOK);
  // Other months' exceptions stay out of this one.
  EXPECT_EQ(Cal("SETEXCEPTION", TXmlAttrs{{"EXCEPTIONDATE", "4/1/2024"}, {"SCHEDULENAME", "No Bells"}}), kStatusOK);
  // This date and 1 April sit right beside March, so an error of one day at either end of the
  // month's range would show on the 1st or the 31st.
  EXPECT_EQ(Cal("SETEXCEPTION", TXmlAttrs{{"EXCEPTIONDATE", "2/29/2024"}, {"SCHEDULENAME", "No Bells"}}), kStatusOK);

  const std::string as = std::to_string(a), bs = std::to_string(b);
  const std::vector<TEntry> month = Month("3/1/2024");
  ASSERT_EQ(month.size(), 32u);
  struct Case {
    int day;
    TEntry entry;
  } cases[] = {
      {1, {"1", "", "-1", "False"}},
      {2, {"2", "B", bs, "True"}},
      {11, {"11", "A", as, "False"}},
      {12, {"12", "B", bs, "True"}},
      {13, {"13", "", "-1", "True"}},
      {14, {"14", "A", as, "False"}},
      {31, {"31", "A", as, "False"}},
  };
  // ISEXCEPTION is what separates the 1st from the 13th: both have no name and -1, but the 1st is
  // merely before the start while the 13th was set to No Bells.
  for (const auto& c : cases) {
    SCOPED_TRACE("day " + std::to_string(c.day));
    EXPECT_EQ(month[c.day], c.entry);
  }
  exceptionzonerecs zones;
  // No empty check is needed before stoi here, since the full week leaves no cycle day without a
  // schedule and each entry holds an id or -1.
  for (unsigned day = 1; day <= 31; ++day)
    EXPECT_EQ(std::stoi(month[day][2]), scheduler_->GetDayScheduleID(Ymd(2024, 3, day), zones)) << "day " << day;

  // What the exception editor reads back for a date.
  struct Read {
    const char* date;
    std::string name;
  } reads[] = {{"3/12/2024", "B"}, {"3/13/2024", ""}, {"3/14/2024", ""}, {"03/02/2024", "B"}};
  // An exception of No Bells and a date with no exception read back the same, with an empty name.
  // A leading zero in the month or day is accepted.
  for (const auto& r : reads) {
    SCOPED_TRACE(r.date);
    EXPECT_EQ(Cal("GETEXCEPTIONSCHEDULE", TXmlAttrs{{"EXCEPTIONDATE", r.date}}),
              XmlElement("ZONE", {{"SCHEDULENAME", r.name}, {"ZONECNT", "0"}}));
  }
}

// The view always has 31 entries, so in February 2024 the entries 30 and 31 are worked out as 1
// and 2 March, a Friday and a Saturday, cycle days 6 and 7.
TEST_F(CalendarCommands, ShortMonthRunsOnIntoTheNextFromTheCycleOnly) {
  const int fri = AddDaySchedule("Friday");
  const int sat = AddDaySchedule("Saturday");
  SetCycle(7, "2024-01-01");
  SetStandard(6, fri);
  SetStandard(7, sat);
  SetException("2024-02-29", sat);
  // If this exception were applied, entry 30 would show no name, -1 and True instead of Friday's
  // schedule.
  SetException("2024-03-01", -1);

  const std::vector<TEntry> month = Month("2/10/2024");
  ASSERT_EQ(month.size(), 32u);
  EXPECT_EQ(month[29], (TEntry{"29", "Saturday", std::to_string(sat), "True"}));
  // 1 and 2 March: the exception of 1 March is not part of February's view.
  EXPECT_EQ(month[30], (TEntry{"30", "Friday", std::to_string(fri), "False"}));
  EXPECT_EQ(month[31], (TEntry{"31", "Saturday", std::to_string(sat), "False"}));
}

// SetCycle is not called, so the seven standard rows have no start date to count from. Each day
// but the 12th must read -1, both in the view and in the day lookup.
TEST_F(CalendarCommands, WithoutACalendarRowOnlyExceptionsRing) {
  const int a = AddDaySchedule("A");
  for (int d = 1; d <= 7; ++d) SetStandard(d, a);
  SetException("2024-03-12", a);

  const std::vector<TEntry> month = Month("3/1/2024");
  ASSERT_EQ(month.size(), 32u);
  exceptionzonerecs zones;
  for (unsigned day = 1; day <= 31; ++day) {
    SCOPED_TRACE("day " + std::to_string(day));
    const bool exception = day == 12;
    EXPECT_EQ(month[day], (TEntry{std::to_string(day), exception ? "A" : "", exception ? std::to_string(a) : "-1",
                                  exception ? "True" : "False"}));
    EXPECT_EQ(std::stoi(month[day][2]), scheduler_->GetDayScheduleID(Ymd(2024, 3, day), zones));
  }
}

// Missing and unreadable values fall back to the same defaults: empty type, length 0, start
// 12/30/1899 and end 12/31/3000. With two rows stored, the reply comes from the one with the
// higher id.
TEST_F(CalendarCommands, StandardScheduleSettingsReadTheCalendarRow) {
  struct Case {
    const char* name;
    std::vector<std::string> inserts;  // calschedule rows
    bool freshInstallation;
    std::string reply;
  } cases[] = {
      {"fresh installation: the upgrade's row for today",
       {},
       true,
       R"(<CALENDAR SCHEDTYPE="" SCHEDLEN="7" STARTDATE="3/25/2024" ENDDATE="12/31/3000"></CALENDAR>)"},
      {"no row at all",
       {},
       false,
       R"(<CALENDAR SCHEDTYPE="" SCHEDLEN="0" STARTDATE="12/30/1899" ENDDATE="12/31/3000"></CALENDAR>)"},
      {"stored values, escaped; the last row decides",
       {"(1,'Weekly',7,'2024-01-07','2024-06-30')", "(2,'A&B \"x\"',21,'2024-03-06','2025-06-30')"},
       false,
       R"(<CALENDAR SCHEDTYPE="A&amp;B &quot;x&quot;" SCHEDLEN="21" STARTDATE="3/6/2024" ENDDATE="6/30/2025"></CALENDAR>)"},
      {"unreadable values read as the defaults",
       {"(1,NULL,'x','garbage','')"},
       false,
       R"(<CALENDAR SCHEDTYPE="" SCHEDLEN="0" STARTDATE="12/30/1899" ENDDATE="12/31/3000"></CALENDAR>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from calschedule");
    for (const auto& values : c.inserts)
      db_->Exec("insert into calschedule(calschedid,schedtype,schedlen,startdate,enddate) values " + values);
    // Runs the upgrade step itself instead of inserting a copy of its row, so a change to the
    // installed default shows up here as a changed reply.
    if (c.freshInstallation) {
      TThreadDB t;
      TDBUpgrade(t, "").PopulateCalScheduleTable();
    }
    EXPECT_EQ(Cal("GETSTANDARDSCHEDULESETTINGS", std::nullopt), c.reply);
  }
}

// The list covers four weeks although an update sends only 21 days. Rows numbered 0 or 29 fall
// outside it, and day 5 points at id 999, which has no schedule, so its slot stays empty.
TEST_F(CalendarCommands, StandardScheduleDaysListTwentyEightSlots) {
  const int a = AddDaySchedule("A");
  // Quotes in a schedule name are written doubled here, and the list gives the name back in that
  // doubled form.
  const int b = AddDaySchedule(R"(Room ""B"")");
  struct Case {
    const char* name;
    // The cycle day is text because it is pasted into the SQL as a literal, which lets one case
    // store 'x' in place of a number.
    std::vector<std::pair<std::string, int>> rows;  // weekdaynum, dayscheduleid
    std::map<int, std::pair<std::string, int>> expected;
    std::string error;
  } cases[] = {
      {"no rows", {}, {}, ""},
      {"days of three weeks; rows out of range and of missing schedules left out",
       {{"1", a}, {"9", b}, {"21", a}, {"0", a}, {"29", b}, {"5", 999}},
       {{1, {"A", a}}, {9, {R"(Room ""B"")", b}}, {21, {"A", a}}},
       ""},
      {"a cycle day that is not a number",
       {{"1", a}, {"'x'", b}},
       {},
       R"(<STATUS OSTATUS="E" CODE="-2010" MESSAGE="WARNING: Invalid weekday number"></STATUS>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from standardschedule");
    for (const auto& [n, id] : c.rows)
      db_->Exec("insert into standardschedule(weekdaynum,dayscheduleid) values (" + n + "," + std::to_string(id) + ")");
    const std::string reply = Cal("GETSTANDARDSCHEDULEDAYS", std::nullopt);
    // One unreadable cycle day replaces the whole list with an error, even though day 1 in that
    // case is valid.
    if (!c.error.empty()) {
      EXPECT_EQ(reply, c.error);
      continue;
    }
    const std::vector<TEntry> days = Entries(reply, "CALENDAR", 28);
    ASSERT_EQ(days.size(), 28u);
    for (int n = 1; n <= 28; ++n) {
      const auto it = c.expected.find(n);
      const TEntry want = it == c.expected.end()
                              ? TEntry{std::to_string(n), "", ""}
                              : TEntry{std::to_string(n), it->second.first, std::to_string(it->second.second)};
      // The entries are not padded as in Month(), so slot n is at index n - 1.
      EXPECT_EQ(days[static_cast<std::size_t>(n - 1)], want) << "slot " << n;
    }
  }
}

// The cycle and the calendar row change together or not at all. On success the 21 sent days
// replace what was stored: a named day gets its row, and an empty one loses it, so seeded days 1,
// 2 and 9 all vanish when nothing is named.
TEST_F(CalendarCommands, UpdateStandardScheduleWritesTheWholeCycleOrNothing) {
  const int a = AddDaySchedule("A");
  const int b = AddDaySchedule("B");
  // Stored with doubled quotes, while the command sends Room "Q" with single ones; the lookup has
  // to bring the two forms together.
  const int q = AddDaySchedule(R"(Room ""Q"")");
  const std::string as = std::to_string(a), bs = std::to_string(b), qs = std::to_string(q);
  const TRows seededCalendar = {{"7", "2024-01-07"}};
  // Contents of standardschedule before each case, and therefore also what must remain after a
  // refused update.
  const TRows seededStandard = {{"1", as}, {"2", as}, {"9", bs}};

  struct Case {
    const char* name;
    std::vector<std::string> calendarRows;  // (schedlen,startdate) values; empty: none
    TXmlAttrs params;
    std::string days;
    std::string reply;  // kRemoteError: any error of a command that threw
    TRows calendar;
    TRows standard;
  } cases[] = {
      {"length, start and every day; empty days lose their row",
       {"(7,'2024-01-07')"},
       {{"SCHEDLEN", "14"}, {"SCHEDSTART", "3/6/2024"}},
       CycleDays({{1, "B"}, {8, "A"}, {21, R"(Room "Q")"}}),
       kStatusOK,
       {{"14", "2024-03-06"}},
       {{"1", bs}, {"8", as}, {"21", qs}}},
      {"the calendar row is added when there is none",
       {},
       {{"SCHEDLEN", "21"}, {"SCHEDSTART", "12/31/2023"}},
       CycleDays({{2, "A"}}),
       kStatusOK,
       {{"21", "2023-12-31"}},
       {{"2", as}}},
      {"every calendar row is kept equal",
       {"(7,'2024-01-07')", "(14,'2023-01-01')"},
       {{"SCHEDLEN", "7"}, {"SCHEDSTART", "3/25/2024"}},
       CycleDays({{1, "A"}, {2, "A"}, {9, "B"}}),
       kStatusOK,
       {{"7", "2024-03-25"}, {"7", "2024-03-25"}},
       seededStandard},
      {"the length is not range-checked",
       {"(7,'2024-01-07')"},
       {{"SCHEDLEN", "5"}, {"SCHEDSTART", "3/6/2024"}},
       CycleDays({}),
       kStatusOK,
       {{"5", "2024-03-06"}},
       {}},
      {"an unknown name refuses the whole cycle",
       {"(7,'2024-01-07')"},
       {{"SCHEDLEN", "14"}, {"SCHEDSTART", "3/6/2024"}},
       CycleDays({{1, "B"}, {3, "Nowhere"}}),
       kNotFound,
       seededCalendar,
       seededStandard},
      {"a name holding SQL is only a name",
       {"(7,'2024-01-07')"},
       {{"SCHEDLEN", "7"}, {"SCHEDSTART", "3/6/2024"}},
       CycleDays({{1, "A' or '1'='1"}}),
       kNotFound,
       seededCalendar,
       seededStandard},
      {"a length that is not a number",
       {"(7,'2024-01-07')"},
       {{"SCHEDLEN", "abc"}, {"SCHEDSTART", "3/6/2024"}},
       CycleDays({}),
       kBadLength,
       seededCalendar,
       seededStandard},
      {"an empty length", {"(7,'2024-01-07')"}, {{"SCHEDLEN", ""}, {"SCHEDSTART", "3/6/2024"}}, CycleDays({}),
       kBadLength, seededCalendar, seededStandard},
      {"a start that is not a date",
       {"(7,'2024-01-07')"},
       {{"SCHEDLEN", "7"}, {"SCHEDSTART", "2024-03-06"}},
       CycleDays({}),
       kRemoteError,
       seededCalendar,
       seededStandard},
      {"fewer than 21 days",
       {"(7,'2024-01-07')"},
       {{"SCHEDLEN", "7"}, {"SCHEDSTART", "3/6/2024"}},
       CycleDays({}, 20),
       kRemoteError,
       seededCalendar,
       seededStandard},
  };
  // Length 5 is stored as sent; the month view then runs it as three weeks. A name such as A' or
  // '1'='1 must be compared as plain text, so it matches no schedule and the update is refused as
  // not found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from calschedule; delete from standardschedule");
    for (const auto& values : c.calendarRows) db_->Exec("insert into calschedule(schedlen,startdate) values " + values);
    db_->Exec("insert into standardschedule(weekdaynum,dayscheduleid) values (1," + as + "),(2," + as + "),(9," + bs +
              ")");
    // Read after the seeding, so that only the command's own effect is counted.
    const std::uint64_t before = Generation();
    const std::string reply = Cal("UPDATESTANDARDSCHEDULE", c.params, c.days);
    // The constant is just a prefix, so it serves as a marker here and the reply is checked with
    // the prefix test rather than for equality.
    if (c.reply == kRemoteError)
      EXPECT_TRUE(IsRemoteError(reply)) << reply;
    else
      EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(Calendar(), c.calendar);
    EXPECT_EQ(Standard(), c.standard);
    EXPECT_EQ(Generation(), before + (c.reply == kStatusOK ? 1 : 0)) << "regenerated only after a change";
  }
}

// Goes through the commands only, writing with one and reading with three others, so the formats
// they use must agree. The update carries only length and start, so type and end date come back as
// their defaults.
TEST_F(CalendarCommands, UpdatedCycleReadsBack) {
  const int a = AddDaySchedule("A");
  const int b = AddDaySchedule("B");
  ASSERT_EQ(Cal("UPDATESTANDARDSCHEDULE", TXmlAttrs{{"SCHEDLEN", "21"}, {"SCHEDSTART", "3/6/2024"}},
                CycleDays({{1, "A"}, {15, "B"}})),
            kStatusOK);
  EXPECT_EQ(Cal("GETSTANDARDSCHEDULESETTINGS", std::nullopt),
            R"(<CALENDAR SCHEDTYPE="" SCHEDLEN="21" STARTDATE="3/6/2024" ENDDATE="12/31/3000"></CALENDAR>)");
  const std::vector<TEntry> days = Entries(Cal("GETSTANDARDSCHEDULEDAYS", std::nullopt), "CALENDAR", 28);
  ASSERT_EQ(days.size(), 28u);
  EXPECT_EQ(days[0], (TEntry{"1", "A", std::to_string(a)}));
  EXPECT_EQ(days[14], (TEntry{"15", "B", std::to_string(b)}));
  // Sunday 17 March is the third week's Sunday.
  const std::vector<TEntry> month = Month("3/17/2024");
  ASSERT_EQ(month.size(), 32u);
  EXPECT_EQ(month[17], (TEntry{"17", "B", std::to_string(b), "False"}));
  // The 24th is 21 days after Sunday 3 March, so the three-week cycle is back at day 1 and
  // schedule A.
  EXPECT_EQ(month[24], (TEntry{"24", "A", std::to_string(a), "False"}));
}

// A date has at most one exception, so setting it again replaces the schedule. Sending the same
// schedule once more leaves the rows alike but still counts as a change and raises the generation
// by one.
TEST_F(CalendarCommands, SetExceptionStoresTheDatesScheduleOrRefuses) {
  const int a = AddDaySchedule("A");
  const int b = AddDaySchedule("B");
  AddDaySchedule("No Bells");  // never looked up: the word means no bells
  const int quoted = AddDaySchedule(R"(Room ""Q"")");
  const std::string as = std::to_string(a), bs = std::to_string(b);

  struct Case {
    const char* name;
    // Exceptions stored before the command, as date and schedule id. Cases with an unknown name
    // seed the date too, to show that the refusal leaves the old schedule in place.
    std::vector<std::pair<std::string, int>> seeded;
    TXmlAttrs params;
    std::string after;
    std::string reply;
    TRows rows;
  } cases[] = {
      {"a day schedule", {}, {{"EXCEPTIONDATE", "3/12/2024"}, {"SCHEDULENAME", "A"}}, "", kStatusOK, {{"2024-03-12", as}}},
      {"No Bells is -1, even beside a schedule of that name",
       {},
       {{"EXCEPTIONDATE", "3/12/2024"}, {"SCHEDULENAME", "No Bells"}},
       "",
       kStatusOK,
       {{"2024-03-12", "-1"}}},
      {"a second schedule replaces the first",
       {{"2024-03-12", a}, {"2024-03-13", a}},
       {{"EXCEPTIONDATE", "3/12/2024"}, {"SCHEDULENAME", "B"}},
       "",
       kStatusOK,
       {{"2024-03-12", bs}, {"2024-03-13", as}}},
      {"the same schedule again", {{"2024-03-12", a}}, {{"EXCEPTIONDATE", "3/12/2024"}, {"SCHEDULENAME", "A"}}, "",
       kStatusOK, {{"2024-03-12", as}}},
      {"a name with double quotes",
       {},
       {{"EXCEPTIONDATE", "12/1/2024"}, {"SCHEDULENAME", R"(Room "Q")"}},
       "",
       kStatusOK,
       {{"2024-12-01", std::to_string(quoted)}}},
      {"disabled zones are accepted and change nothing",
       {},
       {{"EXCEPTIONDATE", "3/12/2024"}, {"SCHEDULENAME", "A"}, {"DISABLEDZONECOUNT", "2"}},
       XmlElement("ZONE", {{"Name", "Hall"}}) + XmlElement("ZONE", {{"Name", "Gym"}}),
       kStatusOK,
       {{"2024-03-12", as}}},
      {"a zone count that is not a number is passed over too",
       {},
       {{"EXCEPTIONDATE", "3/12/2024"}, {"SCHEDULENAME", "A"}, {"DISABLEDZONECOUNT", "many"}},
       "",
       kStatusOK,
       {{"2024-03-12", as}}},
      {"an unknown schedule", {{"2024-03-12", a}}, {{"EXCEPTIONDATE", "3/12/2024"}, {"SCHEDULENAME", "Nowhere"}}, "",
       kNotFound, {{"2024-03-12", as}}},
      {"names compare exactly", {}, {{"EXCEPTIONDATE", "3/12/2024"}, {"SCHEDULENAME", "no bells"}}, "", kNotFound, {}},
      {"an empty name", {}, {{"EXCEPTIONDATE", "3/12/2024"}, {"SCHEDULENAME", ""}}, "", kNotFound, {}},
      {"a name holding SQL is only a name",
       {{"2024-03-12", a}},
       {{"EXCEPTIONDATE", "3/12/2024"}, {"SCHEDULENAME", "x' or '1'='1"}},
       "",
       kNotFound,
       {{"2024-03-12", as}}},
  };
  // Names are matched with case: "No Bells" is the special word stored as -1, while "no bells" is
  // looked up as a schedule and not found. Zone parameters are ignored, even with a count that is
  // not a number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from exceptiondate");
    for (const auto& [date, id] : c.seeded) SetException(date, id);
    const std::uint64_t before = Generation();
    EXPECT_EQ(Cal("SETEXCEPTION", c.params, c.after), c.reply);
    EXPECT_EQ(Exceptions(), c.rows);
    EXPECT_EQ(Generation(), before + (c.reply == kStatusOK ? 1 : 0)) << "regenerated only after a change";
  }
}

// Both ends of a range are included. From 2/28 to 3/1 in 2024 that makes three rows, as 29
// February exists. A range whose end is before its start touches no date yet answers OK.
TEST_F(CalendarCommands, ExceptionRangesSetAndRemoveEveryDateInThem) {
  const int a = AddDaySchedule("A");
  const int b = AddDaySchedule("B");
  const std::string as = std::to_string(a), bs = std::to_string(b);

  struct Case {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string after;
    std::string reply;
    TRows rows;  // after the seeded 3/9 A and 3/11 No Bells
  } cases[] = {
      {"three dates; the one inside is overwritten, the one before kept",
       "SETRANGEEXCEPTION",
       {{"STARTDATE", "3/10/2024"}, {"ENDDATE", "3/12/2024"}, {"SCHEDULENAME", "B"}},
       "",
       kStatusOK,
       {{"2024-03-09", as}, {"2024-03-10", bs}, {"2024-03-11", bs}, {"2024-03-12", bs}}},
      {"one date",
       "SETRANGEEXCEPTION",
       {{"STARTDATE", "3/10/2024"}, {"ENDDATE", "3/10/2024"}, {"SCHEDULENAME", "No Bells"}},
       "",
       kStatusOK,
       {{"2024-03-09", as}, {"2024-03-10", "-1"}, {"2024-03-11", "-1"}}},
      {"across the end of a leap February",
       "SETRANGEEXCEPTION",
       {{"STARTDATE", "2/28/2024"}, {"ENDDATE", "3/1/2024"}, {"SCHEDULENAME", "A"}},
       "",
       kStatusOK,
       {{"2024-02-28", as}, {"2024-02-29", as}, {"2024-03-01", as}, {"2024-03-09", as}, {"2024-03-11", "-1"}}},
      {"across the end of a year",
       "SETRANGEEXCEPTION",
       {{"STARTDATE", "12/31/2024"}, {"ENDDATE", "1/1/2025"}, {"SCHEDULENAME", "B"}},
       "",
       kStatusOK,
       {{"2024-03-09", as}, {"2024-03-11", "-1"}, {"2024-12-31", bs}, {"2025-01-01", bs}}},
      {"end before start sets nothing and still succeeds",
       "SETRANGEEXCEPTION",
       {{"STARTDATE", "3/12/2024"}, {"ENDDATE", "3/10/2024"}, {"SCHEDULENAME", "B"}},
       "",
       kStatusOK,
       {{"2024-03-09", as}, {"2024-03-11", "-1"}}},
      {"disabled zones are accepted and change nothing",
       "SETRANGEEXCEPTION",
       {{"STARTDATE", "3/10/2024"}, {"ENDDATE", "3/10/2024"}, {"SCHEDULENAME", "A"}, {"DISABLEDZONECOUNT", "1"}},
       XmlElement("ZONE", {{"Name", "Hall"}}),
       kStatusOK,
       {{"2024-03-09", as}, {"2024-03-10", as}, {"2024-03-11", "-1"}}},
      {"an unknown schedule sets no date",
       "SETRANGEEXCEPTION",
       {{"STARTDATE", "3/10/2024"}, {"ENDDATE", "3/12/2024"}, {"SCHEDULENAME", "Nowhere"}},
       "",
       kNotFound,
       {{"2024-03-09", as}, {"2024-03-11", "-1"}}},
      {"remove a range, both ends included",
       "REMOVERANGEEXCEPTION",
       {{"STARTDATE", "3/9/2024"}, {"ENDDATE", "3/10/2024"}},
       "",
       kStatusOK,
       {{"2024-03-11", "-1"}}},
      {"remove a range with its end before its start",
       "REMOVERANGEEXCEPTION",
       {{"STARTDATE", "3/11/2024"}, {"ENDDATE", "3/9/2024"}},
       "",
       kStatusOK,
       {{"2024-03-09", as}, {"2024-03-11", "-1"}}},
      {"remove one date", "REMOVEEXCEPTION", {{"EXCEPTIONDATE", "3/11/2024"}}, "", kStatusOK, {{"2024-03-09", as}}},
      {"remove a date without an exception",
       "REMOVEEXCEPTION",
       {{"EXCEPTIONDATE", "3/10/2024"}},
       "",
       kStatusOK,
       {{"2024-03-09", as}, {"2024-03-11", "-1"}}},
  };
  // Every case starts from A on 9 March and No Bells on the 11th. A range from the 10th to the
  // 12th thus has to add two dates and overwrite one, and leave the 9th alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from exceptiondate");
    SetException("2024-03-09", a);
    SetException("2024-03-11", -1);
    const std::uint64_t before = Generation();
    EXPECT_EQ(Cal(c.command, c.params, c.after), c.reply);
    EXPECT_EQ(Exceptions(), c.rows);
    // The number follows the reply, not the rows: removing a date without an exception or sending
    // a reversed range still raises it by one.
    EXPECT_EQ(Generation(), before + (c.reply == kStatusOK ? 1 : 0)) << "regenerated only after a change";
  }
}

// Covers dates that do not parse and parameters that are absent. A month of 13 is refused rather
// than read as a day, and 2/30 is refused although its form is right.
TEST_F(CalendarCommands, MalformedRequestsFailAndChangeNothing) {
  AddDaySchedule("A");
  // Each table gets a row, so an unwanted delete or update would show in State() and not only an
  // unwanted insert.
  SetCycle(7, "2024-01-07");
  SetStandard(1, 1);
  SetException("2024-03-09", 1);
  struct Case {
    const char* name;
    const char* command;
    std::optional<TXmlAttrs> params;
  } cases[] = {
      {"exception date in another form", "SETEXCEPTION", TXmlAttrs{{"EXCEPTIONDATE", "2024-03-10"}, {"SCHEDULENAME", "A"}}},
      {"exception date that does not exist", "SETEXCEPTION", TXmlAttrs{{"EXCEPTIONDATE", "2/30/2024"}, {"SCHEDULENAME", "A"}}},
      {"exception without parameters", "SETEXCEPTION", std::nullopt},
      {"range end not a date", "SETRANGEEXCEPTION",
       TXmlAttrs{{"STARTDATE", "3/10/2024"}, {"ENDDATE", "soon"}, {"SCHEDULENAME", "A"}}},
      {"range start empty", "SETRANGEEXCEPTION",
       TXmlAttrs{{"STARTDATE", ""}, {"ENDDATE", "3/12/2024"}, {"SCHEDULENAME", "A"}}},
      {"removal of a date that is no date", "REMOVEEXCEPTION", TXmlAttrs{{"EXCEPTIONDATE", "3/9"}}},
      {"removal of a range without an end", "REMOVERANGEEXCEPTION", TXmlAttrs{{"STARTDATE", "3/1/2024"}}},
      {"month of no date", "GETCURRENTMONTH", TXmlAttrs{{"DATE", "13/1/2024"}}},
      {"month without parameters", "GETCURRENTMONTH", std::nullopt},
      {"exception read of no date", "GETEXCEPTIONSCHEDULE", TXmlAttrs{{"EXCEPTIONDATE", "3/32/2024"}}},
  };
  // Taken once, since no case may change anything. If one did, the cases after it would fail as
  // well, so look at the first failure.
  const std::string state = State();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = Generation();
    const std::string reply = Cal(c.command, c.params);
    EXPECT_TRUE(IsRemoteError(reply)) << reply;
    EXPECT_EQ(State(), state);
    EXPECT_EQ(Generation(), before);
  }
  // An unknown command answers plain success.
  EXPECT_EQ(Cal("GETNOTHING"), kStatusOK);
}

// SQLite triggers make one chosen statement fail, some of them midway. ABORT undoes only that
// statement, so the earlier ones are taken back only if the command rolls back its whole
// transaction. In the first case the calendar row and day 1 are already changed when day 8 fails.
TEST_F(CalendarCommands, FailedWritesAnswerAnErrorAndRollBackTheWholeChange) {
  AddDaySchedule("A");
  AddDaySchedule("B");
  struct Case {
    const char* name;
    // The update triggers fire only if the command changes an existing row in place. If a command
    // were rewritten to delete and insert instead, its case would stop failing as intended and
    // need another trigger.
    const char* trigger;
    const char* command;
    TXmlAttrs params;
    std::string after;
  } cases[] = {
      {"cycle: a later day's insert fails after the calendar row and earlier days changed",
       "BEFORE INSERT ON standardschedule WHEN NEW.weekdaynum=8", "UPDATESTANDARDSCHEDULE",
       {{"SCHEDLEN", "21"}, {"SCHEDSTART", "3/6/2024"}}, CycleDays({{1, "B"}, {8, "A"}, {15, "A"}})},
      {"cycle: the calendar row", "BEFORE UPDATE ON calschedule", "UPDATESTANDARDSCHEDULE",
       {{"SCHEDLEN", "14"}, {"SCHEDSTART", "3/6/2024"}}, CycleDays({{1, "A"}})},
      {"exception: changing a date's schedule", "BEFORE UPDATE ON exceptiondate", "SETEXCEPTION",
       {{"EXCEPTIONDATE", "3/9/2024"}, {"SCHEDULENAME", "B"}}, ""},
      {"range: the last date fails after the others were set",
       "BEFORE INSERT ON exceptiondate WHEN NEW.exceptiondate='2024-03-12'", "SETRANGEEXCEPTION",
       {{"STARTDATE", "3/9/2024"}, {"ENDDATE", "3/12/2024"}, {"SCHEDULENAME", "B"}}, ""},
      {"range removal", "BEFORE DELETE ON exceptiondate WHEN OLD.exceptiondate='2024-03-11'", "REMOVERANGEEXCEPTION",
       {{"STARTDATE", "3/9/2024"}, {"ENDDATE", "3/11/2024"}}, ""},
      {"removal", "BEFORE DELETE ON exceptiondate", "REMOVEEXCEPTION", {{"EXCEPTIONDATE", "3/9/2024"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from calschedule; delete from standardschedule; delete from exceptiondate");
    SetCycle(7, "2024-01-07");
    SetStandard(1, 1);
    SetStandard(15, 2);
    // The 9th and 11th exist and the 12th does not, so the range case updates existing rows first
    // and reaches its insert trigger only on the last date.
    SetException("2024-03-09", 1);
    SetException("2024-03-11", -1);
    // Created after the seeding, which writes to the same tables and could set the trigger off.
    db_->Exec(std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT,'refused'); END");
    const std::string before = State();
    const std::uint64_t generation = Generation();
    const std::string reply = Cal(c.command, c.params, c.after);
    EXPECT_TRUE(IsRemoteError(reply)) << reply;
    EXPECT_EQ(State(), before);
    EXPECT_EQ(Generation(), generation);
    // Must go before the next case: the name is reused, and a trigger on deletes would also stop
    // the clearing of exceptiondate at the top of the loop.
    db_->Exec("DROP TRIGGER refuse");
  }
}

// Each calendar command must rebuild the bell schedule by itself. GenerateBellSchedule is called
// once for the starting state and not again, so a command that only wrote its rows would leave the
// old next bell in place.
TEST_F(CalendarCommands, NextBellMovesWithEveryCalendarChange) {
  const int hall = AddZone("Hall");
  const int early = AddDaySchedule("Early");
  const int late = AddDaySchedule("Late");
  AddItem(early, Bell("08:00:00", hall));
  AddItem(late, Bell("09:30:00", hall));
  EveryDay(early);
  scheduler_->GenerateBellSchedule();
  const TDate today = Ymd(2024, 3, 25);  // a Monday, 07:00
  const TDate tomorrow = Ymd(2024, 3, 26);
  ASSERT_EQ(NextBell(), std::optional(At(today, 8, 0, 0)));

  // Cycle day 1 is Sunday, so this rings late on Mondays and early on Sundays and Tuesdays; the
  // other days are empty.
  const std::string lateWeek = CycleDays({{1, "Early"}, {2, "Late"}, {3, "Early"}});
  // The steps build on each other and cannot be reordered freely. With today and tomorrow both
  // silenced the answer is no bell at all, whatever the days after hold. When the cycle starts
  // tomorrow, today has no schedule, and Tuesday is cycle day 3, which rings at 08:00.
  struct Step {
    const char* name;
    const char* command;
    TXmlAttrs params;
    std::string after;
    std::optional<TClock::time_point> next;
    std::string nextDate;  // what GETNEXTBELLTIME answers
  } steps[] = {
      {"today's exception rings later", "SETEXCEPTION", {{"EXCEPTIONDATE", "3/25/2024"}, {"SCHEDULENAME", "Late"}}, "",
       At(today, 9, 30, 0), "3/25/24"},
      {"no bells today", "SETEXCEPTION", {{"EXCEPTIONDATE", "3/25/2024"}, {"SCHEDULENAME", "No Bells"}}, "",
       At(tomorrow, 8, 0, 0), "3/26/24"},
      {"exception removed", "REMOVEEXCEPTION", {{"EXCEPTIONDATE", "3/25/2024"}}, "", At(today, 8, 0, 0), "3/25/24"},
      {"no bells today and tomorrow",
       "SETRANGEEXCEPTION",
       {{"STARTDATE", "3/25/2024"}, {"ENDDATE", "3/26/2024"}, {"SCHEDULENAME", "No Bells"}},
       "",
       std::nullopt,
       "1/1/1 00:00:00"},
      {"range removed", "REMOVERANGEEXCEPTION", {{"STARTDATE", "3/25/2024"}, {"ENDDATE", "3/26/2024"}}, "",
       At(today, 8, 0, 0), "3/25/24"},
      {"Mondays ring late", "UPDATESTANDARDSCHEDULE", {{"SCHEDLEN", "7"}, {"SCHEDSTART", "3/1/2024"}}, lateWeek,
       At(today, 9, 30, 0), "3/25/24"},
      {"the cycle starts tomorrow", "UPDATESTANDARDSCHEDULE", {{"SCHEDLEN", "7"}, {"SCHEDSTART", "3/26/2024"}},
       lateWeek, At(tomorrow, 8, 0, 0), "3/26/24"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Stops the test on a failure, because each later step starts from the calendar this one
    // leaves.
    ASSERT_EQ(Cal(s.command, s.params, s.after), kStatusOK);
    const std::optional<TClock::time_point> next = NextBell();
    // Compared as text so that a failure prints readable times and "none" instead of raw clock
    // values.
    EXPECT_EQ(next ? Show(*next) : "none", s.next ? Show(*s.next) : "none");
    EXPECT_EQ(Cal("GETNEXTBELLTIME", std::nullopt),
              XmlElement("BELLEVENT", {{"VALIDTIME", s.next ? "True" : "False"}, {"TIME", s.nextDate}}));
  }
}

// The reply holds only a date, with no leading zeros and a two-digit year: 5 December 2024 is
// 12/5/24, or 5/12/24 with the day first. At 09:00 on 31 December 2029 the 08:00 bell has passed,
// so the next one is 1/1/30.
TEST_F(CalendarCommands, NextBellTimeGivesTheDateInTheDisplayOrder) {
  const int hall = AddZone("Hall");
  const int day = AddDaySchedule("Day");
  AddItem(day, Bell("08:00:00", hall));
  EveryDay(day);
  struct Case {
    const char* name;
    TClock::time_point now;
    bool dayFirst;
    bool scheduler;
    std::string reply;
  } cases[] = {
      {"month first", At(Ymd(2024, 12, 5), 7, 0, 0), false, true,
       R"(<BELLEVENT VALIDTIME="True" TIME="12/5/24"></BELLEVENT>)"},
      {"day first", At(Ymd(2024, 12, 5), 7, 0, 0), true, true,
       R"(<BELLEVENT VALIDTIME="True" TIME="5/12/24"></BELLEVENT>)"},
      {"after today's bell: tomorrow, two-digit year", At(Ymd(2029, 12, 31), 9, 0, 0), false, true,
       R"(<BELLEVENT VALIDTIME="True" TIME="1/1/30"></BELLEVENT>)"},
      {"no scheduler running", At(Ymd(2024, 12, 5), 7, 0, 0), false, false,
       R"(<BELLEVENT VALIDTIME="False" TIME="1/1/1 00:00:00"></BELLEVENT>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock has to be set before the schedule is generated, since the bells are worked out
    // from the current time.
    clock_->Set(c.now);
    gDayFirstDate = c.dayFirst;
    scheduler_->GenerateBellSchedule();
    // Only the registration is taken away; the schedule was generated just before. The invalid
    // reply therefore comes from there being no registered scheduler, not from a lack of bells.
    SetBellScheduler(c.scheduler ? scheduler_ : nullptr);
    EXPECT_EQ(Cal("GETNEXTBELLTIME", std::nullopt), c.reply);
    // Put back inside the loop, so that neither a later case nor the teardown meets an empty
    // registration.
    SetBellScheduler(scheduler_);
  }
}

TEST_F(CalendarCommands, StopActiveBellsReachesTheRunningBellTimer) {
  const int hall = AddZone("Hall");
  // Without a bell timer there is nobody to ask; the command still succeeds.
  EXPECT_EQ(Cal("STOPACTIVEBELLS", std::nullopt), kStatusOK);

  StartBellTimer();
  // Two slots that are not neighbours, so a stop that handled only the first active slot would be
  // noticed.
  auto first = OccupySlot(3, hall);
  auto second = OccupySlot(7, hall);
  EXPECT_EQ(Cal("STOPACTIVEBELLS", std::nullopt), kStatusOK);
  // Wait for both to finish before reading the counters and the slot list, as the sounds may end
  // some time after the command has answered.
  EXPECT_TRUE(first->WaitFinished());
  EXPECT_TRUE(second->WaitFinished());
  // Exactly one request per sound: zero would mean the slot was missed, and two that it was asked
  // twice.
  EXPECT_EQ(first->stopRequests.load(), 1);
  EXPECT_EQ(second->stopRequests.load(), 1);
  EXPECT_TRUE(gSoundSlots().ActiveSlots().empty());
}

}  // namespace
