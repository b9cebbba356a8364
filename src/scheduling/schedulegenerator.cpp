#include "scheduling/schedulegenerator.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <queue>
#include <unordered_map>
#include <utility>

#include "core/globaldb.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/xmlenvelope.h"
#include "platform/platformlog.h"
#include "platform/sqlitedb.h"
#include "platform/sharedref.h"

std::atomic<bool> gschedulegenerating{false};

namespace {

TSharedRef<TBellScheduler> gScheduler;

TDate AddDays(TDate d, int days) {
  return TDate(std::chrono::sys_days(d) + std::chrono::days(days));
}

// A read that could not run is an error of the whole lookup or generation:
// the caller retries or gives up, it never mistakes it for "no rows".
void OpenOrThrow(TQuery& q) {
  if (!GlobalDBOpenDataset(q)) throw EDatabaseError("ScheduleGenerator: unable to read: " + q.SQL());
}

// The zones the site has, for the bell timer's slot table; -1 when they
// cannot be counted (the table then keeps its size).
int CountZones() {
  try {
    TQuery q("select count(*) cnt from zone");
    if (!GlobalDBOpenDataset(q) || q.Eof()) return -1;
    return static_cast<int>(q.FieldByName("cnt").AsInteger());
  } catch (const std::exception& e) {
    WriteLog(std::string("ScheduleGenerator: Unable to count the zones: ") + e.what());
    return -1;
  }
}

// A date column may hold a bare date or a date with a time.
TDate ReadDate(const std::string& text) {
  return ParseIsoDate(std::string_view(text).substr(0, 10));
}

// A time column may hold a bare time or a date with a time; only the time
// counts.
TTimeOfDay ReadTimeOfDay(const std::string& text) {
  const auto space = text.rfind(' ');
  return ParseIsoTime(space == std::string::npos ? std::string_view(text)
                                                 : std::string_view(text).substr(space + 1));
}

bool IsSipZoneName(const std::string& name) { return name.size() > 4 && name.compare(0, 4, "SIP:") == 0; }

// The zones' names for one rebuild, read when the first is asked for.
class TZoneNames {
 public:
  // The zone's name, or nothing when the zone has no row or cannot be read.
  std::optional<std::string> Name(int zoneid) {
    if (!tried_) ReadAll();
    if (all_) {
      const auto named = all_->find(zoneid);
      if (named == all_->end()) return std::nullopt;
      return named->second;
    }
    auto it = cache_.find(zoneid);
    if (it != cache_.end()) return it->second;
    std::optional<std::string> name;
    try {
      TQuery q("select zonename from zone where zone.zoneid=:zoneid");
      q.Bind("zoneid", zoneid);
      if (GlobalDBOpenDataset(q) && !q.Eof()) name = q.FieldByName("zonename").AsString();
    } catch (const std::exception&) {
      // The bell stays unadvanced.
    }
    cache_.emplace(zoneid, name);
    return name;
  }

 private:
  // Every zone in one read: a moment of a large site holds a bell in each of
  // thousands of zones, and a statement per zone made up most of the
  // rebuild that the bell timer runs after every moment. When the read
  // fails, each zone is read on its own as before.
  void ReadAll() {
    tried_ = true;
    try {
      TQuery q("select zoneid,zonename from zone");
      if (!GlobalDBOpenDataset(q)) return;
      std::unordered_map<int, std::string> names;
      names.reserve(static_cast<std::size_t>(q.RecordCount()));
      for (; !q.Eof(); q.Next())
        names.emplace(static_cast<int>(q.FieldByName("zoneid").AsInteger()), q.FieldByName("zonename").AsString());
      all_ = std::move(names);
    } catch (const std::exception&) {
      // Read one by one.
    }
  }

  bool tried_ = false;
  std::optional<std::unordered_map<int, std::string>> all_;
  std::unordered_map<int, std::optional<std::string>> cache_;
};

// The list being built. Past kMaxEntries bells it is cut at the fire time
// of the kMaxEntries-th earliest (its horizon), and everything firing up to
// the horizon stays in, however many bells share it: what a later rebuild
// has to add is then always later than all of this list.
class TBuild {
 public:
  // lead: the most a bell fires before its own time (the SIP advance).
  // Bells firing by now are already late: they are all kept, however many,
  // so the timer sees every bell of a zone it missed at once and rings only
  // the latest; only the coming bells count towards the cut.
  TBuild(std::chrono::seconds lead, TClock::time_point now)
      : lead_(std::max(lead, std::chrono::seconds(0))), now_(now) {}

  void Add(ScheduleItem e) {
    if (e.belltime > now_) {
      earliest_.push(e.belltime);
      if (earliest_.size() > static_cast<std::size_t>(TBellScheduler::kMaxEntries)) earliest_.pop();
    }
    entries_.push_back(std::move(e));
  }
  std::optional<TClock::time_point> Horizon() const {
    if (earliest_.size() < static_cast<std::size_t>(TBellScheduler::kMaxEntries)) return std::nullopt;
    return earliest_.top();
  }
  // True when no item of this time of day or later can fire by the horizon.
  // Items are read in order of their own time, so reading can stop there.
  bool Closed(TClock::time_point itemtime) const {
    const auto horizon = Horizon();
    return horizon && itemtime - lead_ > *horizon;
  }
  // The bells up to the horizon, in the order read.
  std::vector<ScheduleItem> Take() {
    if (const auto horizon = Horizon())
      std::erase_if(entries_, [&](const ScheduleItem& e) { return e.belltime > *horizon; });
    return std::move(entries_);
  }

 private:
  std::chrono::seconds lead_;
  TClock::time_point now_;
  std::vector<ScheduleItem> entries_;
  // The fire times of the kMaxEntries earliest bells; the latest on top.
  std::priority_queue<TClock::time_point> earliest_;
};

// Which bells a rebuild takes: those firing after cutoff. Those firing in
// (skipFrom, cutoff] had their time pass without the timer ringing them;
// each is logged once, with why, and counted as dealt with.
struct TTakeRange {
  TClock::time_point cutoff;
  std::optional<TClock::time_point> skipFrom;
  const char* why = "";  // empty: the bell was too late to ring
  TClock::time_point now;

  const char* Why(const TBellScheduler& scheduler, const ScheduleItem& e) const {
    return *why ? why : scheduler.WhyTooLate(e);
  }
};

void LogNotRung(const ScheduleItem& e, const std::optional<std::string>& zonename, const char* why) {
  WriteLog("ScheduleGenerator: Bell not rung, " + std::string(why) + ": " + DescribeBell(e, zonename.value_or("")));
}

// Appends the items of one day schedule on one date that are to ring after
// the cutoff and have not been dealt with.
void AppendDay(int scheduleid, TDate date, const TTakeRange& range, TBellScheduler& scheduler, TZoneNames& zones,
               TBuild& build) {
  TQuery q(
      "select scheduletime,zoneid,soundfile,scheduleid,scheduleitemid,sequenceid,playlist,randomfiledir,"
      "anetdmessageid,soundplaysecs,emclockmessageid,stechmessageid from scheduleitem "
      "where scheduleid=:scheduleid order by scheduletime, zoneid");
  q.Bind("scheduleid", scheduleid);
  OpenOrThrow(q);
  const auto sipDelay = std::chrono::seconds(gSettings.SIPDelay());
  const TClock::time_point floor = range.skipFrom ? std::min(*range.skipFrom, range.cutoff) : range.cutoff;
  for (; !q.Eof(); q.Next()) {
    const std::string timeText = q.FieldByName("scheduletime").AsString();
    TTimeOfDay t0;
    try {
      t0 = ReadTimeOfDay(timeText);
    } catch (const std::exception&) {
      // One damaged row must not silence every other bell of the day.
      WriteLog("ScheduleGenerator: Skipping item " + q.FieldByName("scheduleitemid").AsString() +
               " with unreadable time \"" + timeText + "\"");
      continue;
    }
    const TClock::time_point display = LocalTimePoint({date, t0});
    if (build.Closed(display)) break;
    // The SIP advance only moves a bell earlier, so an item not later than
    // the floor cannot be taken and needs no zone lookup.
    if (display <= floor) continue;

    const int zoneid = static_cast<int>(q.FieldByName("zoneid").AsInteger());
    TClock::time_point fire = display;
    // Calls to SIP destinations take a while to set up; their bells start
    // early by the configured delay. That can move a bell just after
    // midnight into the day before, so tomorrow's items face the cutoff too.
    const auto zonename = zones.Name(zoneid);
    if (zonename && IsSipZoneName(*zonename)) fire -= sipDelay;
    if (fire <= floor) continue;

    ScheduleItem e;
    e.belltime = fire;
    e.soundfile = q.FieldByName("soundfile").AsString();
    const TField seq = q.FieldByName("sequenceid");
    e.sequenceid = seq.IsNull() ? -1 : static_cast<int>(seq.AsInteger());
    e.zoneid = zoneid;
    e.itemid = static_cast<int>(q.FieldByName("scheduleitemid").AsInteger());
    e.playlist = q.FieldByName("playlist").AsString();
    e.randomfiledir = q.FieldByName("randomfiledir").AsString();
    e.anetdmessageid = static_cast<int>(q.FieldByName("anetdmessageid").AsInteger());
    const TField secs = q.FieldByName("soundplaysecs");
    e.soundplaysecs = secs.IsNull() ? -1 : static_cast<int>(secs.AsInteger());
    e.emclockmessageid = static_cast<int>(q.FieldByName("emclockmessageid").AsInteger());
    e.stechmessageid = static_cast<int>(q.FieldByName("stechmessageid").AsInteger());
    e.itemtime = display;
    if (e.sequenceid >= 0) e.soundfile.clear();
    if (scheduler.IsFired(e)) {
      if (!scheduler.TakeBack(e, range.now)) continue;
      WriteLog("ScheduleGenerator: Bell due again, the clock was set back before its time: " +
               DescribeBell(e, zonename.value_or("")));
    }
    if (fire <= range.cutoff) {
      LogNotRung(e, zonename, range.Why(scheduler, e));
      scheduler.MarkPassedOver(e);
      continue;
    }
    build.Add(std::move(e));
  }
}

class TGeneratingFlag {
 public:
  TGeneratingFlag() { gschedulegenerating = true; }
  ~TGeneratingFlag() { gschedulegenerating = false; }
};

}  // namespace

std::string DescribeBell(const ScheduleItem& e, const std::string& zonename) {
  std::string text = "item " + std::to_string(e.itemid) + " in zone " + std::to_string(e.zoneid);
  if (!zonename.empty()) text += " \"" + CutForLog(zonename) + "\"";
  return text + " due " + IsoDateTime(LocalDateTime(e.itemtime));
}

std::string FormatBellDisplayTime(const TDateTime& local, bool dayFirst, bool clock24) {
  const unsigned month = static_cast<unsigned>(local.date.month());
  const unsigned day = static_cast<unsigned>(local.date.day());
  const int year2 = static_cast<int>(local.date.year()) % 100;
  char date[32];
  if (dayFirst)
    std::snprintf(date, sizeof date, "%u/%u/%02d", day, month, year2);
  else
    std::snprintf(date, sizeof date, "%u/%u/%02d", month, day, year2);
  const TTimeOfDay& t = local.time;
  char time[32];
  if (clock24) {
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  } else {
    const int h12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    std::snprintf(time, sizeof time, "%02d:%02d:%02d %s", h12, t.minute, t.second, t.hour < 12 ? "AM" : "PM");
  }
  return std::string(date) + " " + time;
}

int WeekdayNumber(TDate d) {
  return static_cast<int>(std::chrono::weekday(std::chrono::sys_days(d)).c_encoding()) + 1;
}

int CycleDayNumber(TDate day, int schedlen, TDate start) {
  int n = WeekdayNumber(day);
  if (schedlen != 7) {
    // The week holding the start date is the cycle's first week, counted
    // from its Sunday.
    const auto base = std::chrono::sys_days(start) - std::chrono::days(WeekdayNumber(start) - 1);
    const auto weeks = (std::chrono::sys_days(day) - base).count() / 7;
    const int k = static_cast<int>(schedlen == 14 ? weeks % 2 : weeks % 3);
    n += 7 * k;
  }
  return n;
}

int TBellScheduler::GetDayScheduleID(TDate pday, exceptionzonerecs& exceptionzones) {
  exceptionzones.clear();
  WriteLog("ScheduleGenerator: GetDayScheduleID(" + std::to_string(static_cast<int>(pday.year())) + "-" +
           std::to_string(static_cast<unsigned>(pday.month())) + "-" +
           std::to_string(static_cast<unsigned>(pday.day())) + ")");

  // An exception date wins over the cycle, also before its start date.
  TQuery exception("select dayscheduleid from exceptiondate where exceptiondate=:pday");
  exception.Bind("pday", IsoDate(pday));
  OpenOrThrow(exception);
  if (!exception.Eof()) return static_cast<int>(exception.FieldByName("dayscheduleid").AsInteger());

  WriteLogExtended("ScheduleGenerator: Getting data from calschedule");
  TQuery cal("select schedlen,startdate from calschedule");
  OpenOrThrow(cal);
  if (cal.Eof()) return -1;  // no cycle: only exception dates ring
  // All rows are kept equal; should they differ, the last one decides.
  for (int i = 1; i < cal.RecordCount(); ++i) cal.Next();
  const int schedlen = static_cast<int>(cal.FieldByName("schedlen").AsInteger());
  const TDate start = ReadDate(cal.FieldByName("startdate").AsString());
  WriteLogExtended("ScheduleGenerator: schedlen" + std::to_string(schedlen) + " startdate: " + FormatWireDate(start));

  if (std::chrono::sys_days(pday) < std::chrono::sys_days(start)) return -1;

  const int n = CycleDayNumber(pday, schedlen, start);

  TQuery standard("select dayscheduleid from standardschedule where weekdaynum=:weekdaynum");
  standard.Bind("weekdaynum", n);
  OpenOrThrow(standard);
  if (standard.Eof()) return -1;
  return static_cast<int>(standard.FieldByName("dayscheduleid").AsInteger());
}

void TBellScheduler::GenerateBellSchedule() {
  std::string belltime;
  try {
    belltime = Rebuild();
  } catch (...) {
    NotifyChanged();
    throw;
  }
  NotifyChanged();
  PostClientMessage("SCHEDULER", "SCHEDULEUPDATED",
                    BuildEvent("SCHEDULER", "SCHEDULEUPDATED", "FIRSTBELLEVENT", {{"BELLTIME", belltime}}));
}

std::string TBellScheduler::Rebuild() {
  // Before the scan lock: the bell timer waits for no count of ours.
  const int zoneCount = CountZones();
  auto scan = ScanLock();
  const TClock::time_point now = GetClock()->Now();
  const TDate today = LocalDateTime(now).date;
  WriteLog("Generating bell schedule");

  const bool enabled = gSettings.EnableScheduler();
  std::optional<TClock::time_point> lastScan, offSince;
  // Up to where the bells that fell due since the last scan are too late to
  // ring: a minute back, whether the clock was set forward past them or the
  // timer woke late.
  TClock::time_point lateCutoff = now;
  std::vector<ScheduleItem> passedOver;
  {
    std::lock_guard<TPIMutex> g(listLock_);
    if (lastScan_) lateCutoff = std::clamp(*lastScan_, now - kLateLimit, now);
    // The bells of the list being replaced that fell too far behind (the
    // clock was set forward past them, or the host paused, before the timer
    // saw them) are named here, as the day's are below; before the oldest
    // ringings are forgotten.
    if (enabled && !offSince_ && lastScan_) {
      for (const auto& e : schedule_) {
        if (e.belltime > lateCutoff) continue;
        const std::pair<int, std::int64_t> key{e.itemid, e.itemtime.time_since_epoch().count()};
        if (!fired_.insert(key).second) continue;
        comeBack_.insert(key);
        passedOver.push_back(e);
      }
    }
    // A ringing can come back only through a rebuild, which never reaches
    // further back than kLateLimit, or a clock set back; two days cover any
    // clock set back by a day and the tomorrow part of the list. Forgotten
    // here, not as bells fire: a busy second marks many, each while the
    // others wait to start.
    const auto oldest = (now - std::chrono::hours(48)).time_since_epoch().count();
    std::erase_if(fired_, [&](const auto& k) { return k.second < oldest; });
    std::erase_if(comeBack_, [&](const auto& k) { return k.second < oldest; });
    if (!enabled && !offSince_) offSince_ = lastScan_ ? std::min(*lastScan_, now) : now;
    lastScan = lastScan_;
    offSince = offSince_;
  }
  if (!enabled) {
    // The scans go on over the empty list, but count only up to the moment
    // scheduling went off, so the bells since are logged when it comes on.
    Swap({}, *offSince, zoneCount);
  } else {
    TGeneratingFlag generating;
    exceptionzonerecs exceptionzones;
    int id;
    try {
      id = GetDayScheduleID(today, exceptionzones);
    } catch (const std::exception&) {
      try {
        id = GetDayScheduleID(today, exceptionzones);
      } catch (const std::exception&) {
        id = GetDayScheduleID(today, exceptionzones);
      }
    }

    // Bells that fell due after the timer's last scan have not had their
    // chance yet: a rebuild right after a slow scan, or by a command between
    // two scans, keeps them. Before the first scan only later bells count.
    // Bells whose time passed while scheduling was off, or too long ago, are
    // not rung but logged.
    TTakeRange range{now, std::nullopt, "", now};
    if (offSince) {
      range.skipFrom = *offSince;
      range.why = "scheduling was off";
    } else if (lastScan) {
      range.cutoff = lateCutoff;
      range.skipFrom = *lastScan;
    }
    for (const auto& e : passedOver) LogNotRung(e, std::nullopt, range.Why(*this, e));
    TBuild build(std::chrono::seconds(gSettings.SIPDelay()), now);
    TZoneNames zones;
    try {
      if (id > 0) AppendDay(id, today, range, *this, zones, build);
      const TDate tomorrow = AddDays(today, 1);
      if (!build.Closed(LocalTimePoint({tomorrow, {0, 0, 0}}))) {
        const int id2 = GetDayScheduleID(tomorrow, exceptionzones);
        if (id2 > 0) AppendDay(id2, tomorrow, range, *this, zones, build);
      }
    } catch (...) {
      // What was read before the failure is still a valid list of coming
      // bells (the old list may hold bells that have already rung), but it
      // may miss bells anywhere after the cutoff.
      Swap(build.Take(), range.cutoff, zoneCount);
      throw;
    }
    // A list cut short covers up to its last bell; a whole one, today and
    // tomorrow: a clock set forward by days then finds the day's bells it
    // passed over logged by the next rebuild.
    const auto horizon = build.Horizon();
    const auto wholeTo = LocalTimePoint({AddDays(today, 2), {0, 0, 0}}) -
                         std::chrono::seconds(std::max(0, gSettings.SIPDelay())) - TClock::duration(1);
    Swap(build.Take(), horizon.value_or(wholeTo), zoneCount);
    std::lock_guard<TPIMutex> g(listLock_);
    offSince_.reset();
  }
  WriteLog("ScheduleGenerator: Finished generating schedule");

  // Not a whole copy of the list: at a large site it holds thousands of bells.
  std::optional<TClock::time_point> first;
  {
    std::lock_guard<TPIMutex> g(listLock_);
    if (!schedule_.empty()) first = firstDisplay_;
  }
  if (!first) return enabled ? "" : "DISABLED";
  return FormatBellDisplayTime(LocalDateTime(*first), gDayFirstDate.load(), gSettings.Clock24());
}

void TBellScheduler::MarkFired(const ScheduleItem& e) {
  std::lock_guard<TPIMutex> g(listLock_);
  fired_.emplace(e.itemid, e.itemtime.time_since_epoch().count());
}

void TBellScheduler::MarkPassedOver(const ScheduleItem& e) {
  const std::pair<int, std::int64_t> key{e.itemid, e.itemtime.time_since_epoch().count()};
  std::lock_guard<TPIMutex> g(listLock_);
  // One that rang stays rung.
  if (fired_.insert(key).second) comeBack_.insert(key);
}

void TBellScheduler::MarkRungLate(const ScheduleItem& e) {
  const std::pair<int, std::int64_t> key{e.itemid, e.itemtime.time_since_epoch().count()};
  std::lock_guard<TPIMutex> g(listLock_);
  fired_.insert(key);
  comeBack_.insert(key);
}

bool TBellScheduler::TakeBack(const ScheduleItem& e, TClock::time_point now) {
  if (e.belltime <= now) return false;
  const std::pair<int, std::int64_t> key{e.itemid, e.itemtime.time_since_epoch().count()};
  std::lock_guard<TPIMutex> g(listLock_);
  if (comeBack_.erase(key) == 0) return false;
  fired_.erase(key);
  return true;
}

void TBellScheduler::NoteClockSet(TClock::time_point now, TClock::duration moved) {
  std::lock_guard<TPIMutex> g(listLock_);
  if (moved > TClock::duration::zero())
    jumpedOver_.emplace(now - moved, now);
  else
    jumpedOver_.reset();
}

bool TBellScheduler::JumpedOver(const ScheduleItem& e) const {
  std::lock_guard<TPIMutex> g(listLock_);
  return jumpedOver_ && e.belltime > jumpedOver_->first && e.belltime <= jumpedOver_->second;
}

const char* TBellScheduler::WhyTooLate(const ScheduleItem& e) const {
  return JumpedOver(e) ? "the clock was set forward past its time" : "its time passed too long ago";
}

bool TBellScheduler::Covers(TClock::time_point t) const {
  std::lock_guard<TPIMutex> g(listLock_);
  if (covered_ == TClock::time_point::max()) return true;
  // Bells fire on whole seconds, so a bell the list lacks fires at the first
  // whole second after covered_ at the earliest. At the moment of the list's
  // own last bells (a lesson change is often all a short list holds) it
  // still lacks none, and no rebuild holds up their start.
  return t < std::chrono::floor<std::chrono::seconds>(covered_) + std::chrono::seconds(1);
}

bool TBellScheduler::IsFired(const ScheduleItem& e) const {
  std::lock_guard<TPIMutex> g(listLock_);
  return fired_.count({e.itemid, e.itemtime.time_since_epoch().count()}) > 0;
}

void TBellScheduler::NoteScanned(TClock::time_point now) {
  std::lock_guard<TPIMutex> g(listLock_);
  lastScan_ = std::min(now, covered_);
}

void TBellScheduler::SetChangeListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> g(listenerLock_);
  listener_ = listener ? std::make_shared<std::function<void()>>(std::move(listener)) : nullptr;
}

void TBellScheduler::NotifyChanged() {
  std::shared_ptr<std::function<void()>> listener;
  {
    std::lock_guard<std::mutex> g(listenerLock_);
    listener = listener_;
  }
  if (listener) (*listener)();
}

void TBellScheduler::Swap(std::vector<ScheduleItem> entries, TClock::time_point covered, int zones) {
  std::lock_guard<TPIMutex> g(listLock_);
  schedule_ = std::move(entries);
  zones_ = zones;
  firstDisplay_ = schedule_.empty() ? TClock::time_point{} : schedule_.front().itemtime;
  covered_ = covered;
  ++generation_;
}

TBellScheduleSnapshot TBellScheduler::Snapshot() const {
  std::lock_guard<TPIMutex> g(listLock_);
  return {schedule_, firstDisplay_, generation_, zones_};
}

std::uint64_t TBellScheduler::Generation() const {
  std::lock_guard<TPIMutex> g(listLock_);
  return generation_;
}

int TBellScheduler::schedulecnt() const {
  std::lock_guard<TPIMutex> g(listLock_);
  return static_cast<int>(schedule_.size());
}

std::shared_ptr<TBellScheduler> gbellscheduler() { return gScheduler.Get(); }

void SetBellScheduler(std::shared_ptr<TBellScheduler> scheduler) { gScheduler.Set(std::move(scheduler)); }
