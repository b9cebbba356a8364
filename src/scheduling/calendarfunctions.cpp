#include "scheduling/calendarfunctions.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "core/commandsql.h"
#include "core/globals.h"
#include "core/thlogging.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "scheduling/belltimer.h"
#include "scheduling/schedulegenerator.h"
#include "scheduling/schedulehooks.h"

namespace {

const std::string kLogPrefix = "CalendarFunctions: ";

constexpr long long kScheduleNotFound = -1100;
constexpr long long kInvalidScheduleLength = -1160;
constexpr long long kInvalidWeekdayNumber = -2010;

const char* const kScheduleNotFoundText = "WARNING: Day schedule not found";
const char* const kNoBells = "No Bells";
constexpr int64_t kNoBellsId = -1;

// The cycle has at most 21 days; the reply of GETSTANDARDSCHEDULEDAYS has 28
// slots, the last week always empty.
constexpr int kCycleDays = 21;
constexpr int kStandardSlots = 28;
constexpr int kMonthEntries = 31;

// What the calendar row reads as when a value is missing or unreadable: the
// zero date of the windows' date type, and an end date nobody reaches.
const TDate kZeroDate{std::chrono::year(1899), std::chrono::month(12), std::chrono::day(30)};
const TDate kNoEndDate{std::chrono::year(3000), std::chrono::month(12), std::chrono::day(31)};

std::chrono::sys_days Days(TDate d) { return std::chrono::sys_days(d); }
TDate NextDay(TDate d) { return TDate(Days(d) + std::chrono::days(1)); }

// A stored date (a bare date, or a date with a time), or fallback when it is
// empty or unreadable.
TDate StoredDateOr(const std::string& text, TDate fallback) {
  try {
    return ParseIsoDate(std::string_view(text).substr(0, 10));
  } catch (const EWireDateError&) {
    return fallback;
  }
}

long long StoredIntOr(const std::string& text, long long fallback) {
  long long v = 0;
  return TryParseInt(text, v) ? v : fallback;
}

// The calendar row. All rows are kept equal; should they differ, the last
// one decides, as in the day lookup.
struct TCycleRow {
  bool exists = false;
  std::string schedtype;
  long long schedlen = 0;
  TDate start = kZeroDate;
  TDate end = kNoEndDate;
};

TCycleRow ReadCycleRow(TThreadDB& db) {
  TQuery q("select schedtype,schedlen,startdate,enddate from calschedule;");
  ReadOrThrow(db, q, kLogPrefix);
  TCycleRow row;
  if (q.Eof()) return row;
  for (int i = 1; i < q.RecordCount(); ++i) q.Next();
  row.exists = true;
  row.schedtype = q.FieldByName("schedtype").AsString();
  row.schedlen = StoredIntOr(q.FieldByName("schedlen").AsString(), 0);
  row.start = StoredDateOr(q.FieldByName("startdate").AsString(), kZeroDate);
  row.end = StoredDateOr(q.FieldByName("enddate").AsString(), kNoEndDate);
  return row;
}

// Slot 0 is unused; slots beyond the cycle stay empty.
using TStandardDays = std::array<TCalendarWeekday, kStandardSlots + 1>;

// The day schedule of every cycle day; nothing when a stored cycle day number
// is not a number. Numbers outside 1 to 28 are passed over.
std::optional<TStandardDays> ReadStandardDays(TThreadDB& db) {
  TQuery q(
      "select weekdaynum,standardschedule.dayscheduleid dayscheduleid,schedulename from standardschedule,dayschedule "
      "where standardschedule.dayscheduleid=dayschedule.dayscheduleid");
  ReadOrThrow(db, q, kLogPrefix);
  TStandardDays days;
  for (; !q.Eof(); q.Next()) {
    long long n = 0;
    if (!TryParseInt(q.FieldByName("weekdaynum").AsString(), n)) return std::nullopt;
    if (n < 1 || n > kStandardSlots) continue;
    days[static_cast<std::size_t>(n)] = {q.FieldByName("dayscheduleid").AsString(),
                                         q.FieldByName("schedulename").AsString()};
  }
  return days;
}

std::optional<int64_t> FindDayScheduleId(TThreadDB& db, const std::string& name) {
  TQuery q("select dayscheduleid from dayschedule where schedulename=:schedulename;");
  q.Bind("schedulename", name);
  ReadInChange(db, q);
  return FirstId(q, "dayscheduleid");
}

// The refusal of a change that names a day schedule there is none of.
[[noreturn]] void RefuseMissingSchedule(const std::string& name) {
  WriteLog(kLogPrefix + "Day schedule not found: " + name);
  Refuse(kScheduleNotFound, kScheduleNotFoundText);
}

// Sets the exception of every date from first to last (none when last is
// before first) to the named schedule, all or nothing. Refused, with nothing
// changed, when the name is neither "No Bells" nor a day schedule.
TChangeAnswer SetExceptionDates(TThreadDB& db, const std::string& name, TDate first, TDate last) {
  return RunChange(db, kLogPrefix, "set exception", [&](TThreadDB& t) {
    int64_t id = kNoBellsId;
    // "No Bells" is never looked up, even when a day schedule has that name.
    if (name != kNoBells) {
      const std::optional<int64_t> scheduleId = FindDayScheduleId(t, name);
      if (!scheduleId) RefuseMissingSchedule(name);
      id = *scheduleId;
    }
    for (TDate d = first; Days(d) <= Days(last); d = NextDay(d)) {
      const std::string iso = IsoDate(d);
      TQuery cur("select exceptiondate,dayscheduleid from exceptiondate where exceptiondate=:cdate");
      cur.Bind("cdate", iso);
      ReadInChange(t, cur);
      if (cur.Eof()) {
        TQuery ins("insert into exceptiondate(exceptiondate,dayscheduleid) values (:cdate,:dayscheduleid);");
        ins.Bind("cdate", iso);
        ins.Bind("dayscheduleid", id);
        WriteInChange(t, ins);
      } else if (cur.FieldByName("dayscheduleid").AsString() != std::to_string(id)) {
        TQuery upd("update exceptiondate set dayscheduleid=:dayscheduleid where exceptiondate=:cdate;");
        upd.Bind("dayscheduleid", id);
        upd.Bind("cdate", iso);
        WriteInChange(t, upd);
      }
    }
  });
}

// A calendar change made answers nothing of its own (the router answers
// success) and rebuilds the bell schedule; a refused one answers its refusal.
void AnswerChange(const TChangeAnswer& answer, std::string& reply) {
  if (!answer.made) {
    reply = answer.status;
    return;
  }
  RegenerateBellScheduleAfterChange();
}

void RemoveExceptionDates(TThreadDB& db, TDate first, TDate last) {
  RunChange(db, kLogPrefix, "remove exception", [&](TThreadDB& t) {
    TQuery del("delete from exceptiondate where exceptiondate>=:sdate and exceptiondate<=:edate");
    del.Bind("sdate", IsoDate(first));
    del.Bind("edate", IsoDate(last));
    WriteInChange(t, del);
  });
}

}  // namespace

const TCalendarFunctions::Entry TCalendarFunctions::kCommands[] = {
    {"GETCURRENTMONTH", &TCalendarFunctions::GetCurrentMonth},
    {"SETEXCEPTION", &TCalendarFunctions::SetException},
    {"SETRANGEEXCEPTION", &TCalendarFunctions::SetRangeException},
    {"REMOVEEXCEPTION", &TCalendarFunctions::RemoveException},
    {"REMOVERANGEEXCEPTION", &TCalendarFunctions::RemoveRangeException},
    {"GETSTANDARDSCHEDULESETTINGS", &TCalendarFunctions::GetStandardScheduleSettings},
    {"GETSTANDARDSCHEDULEDAYS", &TCalendarFunctions::GetStandardScheduleDays},
    {"UPDATESTANDARDSCHEDULE", &TCalendarFunctions::UpdateStandardSchedule},
    {"GETNEXTBELLTIME", &TCalendarFunctions::GetNextBellTime},
    {"STOPACTIVEBELLS", &TCalendarFunctions::StopActiveBells},
    {"GETEXCEPTIONSCHEDULE", &TCalendarFunctions::GetExceptionSchedule},
};

const TCalendarFunctions::Entry* TCalendarFunctions::Find(std::string_view command) {
  return FindCommand(kCommands, command);
}

void ProcessCalendarCommand(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  RunFamilyCommand<TCalendarFunctions>(request, reply, db);
}

void TCalendarFunctions::GetCurrentMonth(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  const TDate date = ParseWireDate(request.Param(0));
  const TDate first = date.year() / date.month() / std::chrono::day(1);
  const TDate last = TDate(date.year() / date.month() / std::chrono::last);

  const TCycleRow cycle = ReadCycleRow(db);
  const std::optional<TStandardDays> standard = ReadStandardDays(db);
  if (!standard) throw EDatabaseError(kLogPrefix + "Invalid weekday number in standardschedule");

  // Entries past the month's end describe the first days of the next month,
  // from the cycle only.
  std::array<TCalendarDayRec, kMonthEntries + 1> days;
  TDate d = first;
  for (int i = 1; i <= kMonthEntries; ++i, d = NextDay(d)) {
    TCalendarDayRec& rec = days[static_cast<std::size_t>(i)];
    // Without a calendar row no cycle runs (the day lookup rings only
    // exception dates then), so no day shows a cycle schedule.
    if (!cycle.exists || Days(d) < Days(cycle.start)) {
      rec.schednum = "-1";
      continue;
    }
    const int n = CycleDayNumber(d, static_cast<int>(cycle.schedlen), cycle.start);
    const TCalendarWeekday& day = (*standard)[static_cast<std::size_t>(n)];
    if (!day.dayscheduleid.empty()) {
      rec.schednum = day.dayscheduleid;
      rec.schedname = day.schedname;
    }
  }

  std::vector<TCalendarException> exceptions;
  {
    TQuery q(
        "select exceptiondate,exceptiondate.dayscheduleid dayscheduleid,schedulename from exceptiondate,dayschedule "
        "where exceptiondate>=:startdt and exceptiondate<=:enddt "
        "and exceptiondate.dayscheduleid=dayschedule.dayscheduleid");
    q.Bind("startdt", IsoDate(first));
    q.Bind("enddt", IsoDate(last));
    ReadOrThrow(db, q, kLogPrefix);
    for (; !q.Eof(); q.Next())
      if (const std::string text = q.FieldByName("exceptiondate").AsString(); !text.empty())
        exceptions.push_back({StoredDateOr(text, kZeroDate), q.FieldByName("schedulename").AsString(),
                              q.FieldByName("dayscheduleid").AsString()});
  }
  {
    TQuery q(
        "select exceptiondate,dayscheduleid from exceptiondate where exceptiondate>=:startdt "
        "and exceptiondate<=:enddt and exceptiondate.dayscheduleid=-1");
    q.Bind("startdt", IsoDate(first));
    q.Bind("enddt", IsoDate(last));
    ReadOrThrow(db, q, kLogPrefix);
    for (; !q.Eof(); q.Next())
      exceptions.push_back({StoredDateOr(q.FieldByName("exceptiondate").AsString(), kZeroDate), "", "-1"});
  }
  for (const TCalendarException& e : exceptions) {
    // Only dates of this month were asked for; a stored text that is not a
    // date of it marks no day.
    if (e.exceptdate.year() != date.year() || e.exceptdate.month() != date.month()) continue;
    TCalendarDayRec& rec = days[static_cast<unsigned>(e.exceptdate.day())];
    rec.schedname = e.schedname;
    rec.schednum = e.schednum;
    rec.isexception = true;
  }

  TResponseBuilder out;
  out.AddCount(kMonthEntries);
  for (int i = 1; i <= kMonthEntries; ++i) {
    const TCalendarDayRec& rec = days[static_cast<std::size_t>(i)];
    out.AddItem("CALENDAR", {{"DAY", std::to_string(i)},
                             {"SCHEDNAME", rec.schedname},
                             {"SCHEDNUM", rec.schednum},
                             {"ISEXCEPTION", rec.isexception ? "True" : "False"}});
  }
  reply = out.Text();
}

// The disabled-zone count and the ZONE children after PARAMETERS name zones
// to leave out on the date; no table keeps such zones, so they are accepted
// and passed over.
void TCalendarFunctions::SetException(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  WriteLog(kLogPrefix + "Setting exception");
  const TDate date = ParseWireDate(request.Param(0));
  const std::string name = NameParam(request, 1);
  AnswerChange(SetExceptionDates(db, name, date, date), reply);
}

void TCalendarFunctions::SetRangeException(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  WriteLog(kLogPrefix + "Setting range exception");
  const TDate first = ParseWireDate(request.Param(0));
  const TDate last = ParseWireDate(request.Param(1));
  const std::string name = NameParam(request, 2);
  AnswerChange(SetExceptionDates(db, name, first, last), reply);
}

void TCalendarFunctions::RemoveException(const TRequestReader& request, std::string&, TThreadDB& db) {
  request.RequireParameters();
  WriteLog(kLogPrefix + "Removing exception schedule");
  const TDate date = ParseWireDate(request.Param(0));
  RemoveExceptionDates(db, date, date);
  RegenerateBellScheduleAfterChange();
}

void TCalendarFunctions::RemoveRangeException(const TRequestReader& request, std::string&, TThreadDB& db) {
  request.RequireParameters();
  WriteLog(kLogPrefix + "Removing exception range");
  const TDate first = ParseWireDate(request.Param(0));
  const TDate last = ParseWireDate(request.Param(1));
  RemoveExceptionDates(db, first, last);
  RegenerateBellScheduleAfterChange();
}

void TCalendarFunctions::GetStandardScheduleSettings(const TRequestReader&, std::string& reply, TThreadDB& db) {
  const TCycleRow cycle = ReadCycleRow(db);
  reply = TResponseBuilder()
              .AddItem("CALENDAR", {{"SCHEDTYPE", cycle.schedtype},
                                    {"SCHEDLEN", std::to_string(cycle.schedlen)},
                                    {"STARTDATE", FormatWireDate(cycle.start)},
                                    {"ENDDATE", FormatWireDate(cycle.end)}})
              .Text();
}

void TCalendarFunctions::GetStandardScheduleDays(const TRequestReader&, std::string& reply, TThreadDB& db) {
  const std::optional<TStandardDays> standard = ReadStandardDays(db);
  if (!standard) {
    reply = StatusError(kInvalidWeekdayNumber, "WARNING: Invalid weekday number");
    return;
  }
  TResponseBuilder out;
  out.AddCount(kStandardSlots);
  for (int n = 1; n <= kStandardSlots; ++n) {
    const TCalendarWeekday& day = (*standard)[static_cast<std::size_t>(n)];
    out.AddItem("CALENDAR", {{"DAY", std::to_string(n)}, {"SCHEDNAME", day.schedname}, {"SCHEDNUM", day.dayscheduleid}});
  }
  reply = out.Text();
}

void TCalendarFunctions::UpdateStandardSchedule(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  WriteLog(kLogPrefix + "Updating weekly schedule");
  long long schedlen = 0;
  // Not range-checked: every length other than 7 and 14 runs as 21 days.
  if (!TryParseInt(request.Param(0), schedlen)) {
    reply = StatusError(kInvalidScheduleLength, "WARNING: Invalid schedule length");
    return;
  }
  const TDate start = ParseWireDate(request.Param(1));

  // Cycle day n is the n-th element after PARAMETERS; its second attribute
  // names the day schedule, empty for none. A request without all of them
  // would silently clear the missing days, so it changes nothing.
  std::array<std::string, kCycleDays + 1> names;
  for (int n = 1; n <= kCycleDays; ++n) {
    const TXmlElementView day = request.Child(static_cast<std::size_t>(n) + 2);
    if (!day.Exists())
      throw EXmlRequestError("UPDATESTANDARDSCHEDULE needs 21 STANSCHED elements, found " + std::to_string(n - 1));
    names[static_cast<std::size_t>(n)] = EscapeQuotes(day.Attr(1));
  }

  // Every name is looked up before anything is written: one unknown name
  // refuses the whole cycle, rather than keeping that day's old schedule
  // behind a success reply.
  const TChangeAnswer answer = RunChange(db, kLogPrefix, "update weekly schedule", [&](TThreadDB& t) {
    std::array<int64_t, kCycleDays + 1> ids{};
    for (int n = 1; n <= kCycleDays; ++n) {
      const std::string& name = names[static_cast<std::size_t>(n)];
      if (name.empty()) {
        ids[static_cast<std::size_t>(n)] = kNoBellsId;
        continue;
      }
      const std::optional<int64_t> id = FindDayScheduleId(t, name);
      if (!id) RefuseMissingSchedule(name);
      ids[static_cast<std::size_t>(n)] = *id;
    }

    TQuery count("select count(*) cnt from calschedule");
    ReadInChange(t, count);
    TQuery cal(count.FieldByName("cnt").AsInteger() == 0
                   ? "insert into calschedule(schedlen,startdate) values (:schedlen,:cdate)"
                   : "update calschedule set schedlen=:schedlen,startdate=:cdate");
    cal.Bind("schedlen", schedlen);
    cal.Bind("cdate", IsoDate(start));
    WriteInChange(t, cal);

    for (int n = 1; n <= kCycleDays; ++n) {
      const int64_t id = ids[static_cast<std::size_t>(n)];
      if (id == kNoBellsId) {
        TQuery del("delete from standardschedule where weekdaynum=:weekdaynum");
        del.Bind("weekdaynum", n);
        WriteInChange(t, del);
        continue;
      }
      TQuery cur("select count(*) cnt from standardschedule where weekdaynum=:weekdaynum");
      cur.Bind("weekdaynum", n);
      ReadInChange(t, cur);
      TQuery set(cur.FieldByName("cnt").AsInteger() > 0
                     ? "update standardschedule set dayscheduleid=:dayscheduleid where weekdaynum=:weekdaynum"
                     : "insert into standardschedule(weekdaynum,dayscheduleid) values (:weekdaynum,:dayscheduleid)");
      set.Bind("weekdaynum", n);
      set.Bind("dayscheduleid", id);
      WriteInChange(t, set);
    }
  });
  AnswerChange(answer, reply);
}

void TCalendarFunctions::GetNextBellTime(const TRequestReader&, std::string& reply, TThreadDB&) {
  // A list being rebuilt may be about to change its first entry.
  while (gschedulegenerating.load() && !ShuttingDown.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string valid = "False";
  std::string time = "1/1/1 00:00:00";
  if (const std::shared_ptr<TBellScheduler> scheduler = gbellscheduler()) {
    const TBellScheduleSnapshot snap = scheduler->Snapshot();
    if (!snap.entries.empty()) {
      valid = "True";
      // The date only, in the display's order: "3/25/24".
      const std::string shown =
          FormatBellDisplayTime(LocalDateTime(snap.entries.front().belltime), gDayFirstDate.load(), false);
      time = shown.substr(0, shown.find(' '));
    }
  }
  reply = TResponseBuilder().AddItem("BELLEVENT", {{"VALIDTIME", valid}, {"TIME", time}}).Text();
}

void TCalendarFunctions::StopActiveBells(const TRequestReader&, std::string&, TThreadDB&) {
  if (const std::shared_ptr<TBellChecker> checker = gbellchecker()) checker->SetStopActiveBells();
}

void TCalendarFunctions::GetExceptionSchedule(const TRequestReader& request, std::string& reply, TThreadDB& db) {
  request.RequireParameters();
  WriteLog(kLogPrefix + "Getting exception");
  const TDate date = ParseWireDate(request.Param(0));
  TQuery q(
      "select exceptiondate.dayscheduleid dayid,schedulename from exceptiondate,dayschedule "
      "where exceptiondate=:exceptiondt and exceptiondate.dayscheduleid=dayschedule.dayscheduleid");
  q.Bind("exceptiondt", IsoDate(date));
  ReadOrThrow(db, q, kLogPrefix);
  // "No Bells" (-1) joins no day schedule and shows as no name.
  const std::string name = q.Eof() ? std::string() : q.FieldByName("schedulename").AsString();
  reply = TResponseBuilder().AddItem("ZONE", {{"SCHEDULENAME", name}, {"ZONECNT", "0"}}).Text();
}
