// The short list of the coming bell events that the bell timer fires: the
// rest of today's bells, then tomorrow's, about 19 entries (more when more
// bells share the last moment it reaches), rebuilt from the database (never
// patched in place), and the day lookup that decides which day schedule
// applies on a date.
//
// Times are local wall-clock times of the process clock (GetClock()).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/wiredates.h"
#include "platform/realtime.h"
#include "platform/clock.h"

// One coming bell.
struct ScheduleItem {
  // When the bell timer fires the entry; already advanced by SIPDelay for a
  // zone whose name begins "SIP:".
  TClock::time_point belltime{};
  std::string soundfile;  // empty when the item plays a sequence
  int sequenceid = -1;    // -1: no sequence
  int zoneid = 0;
  int itemid = 0;
  std::string playlist;
  std::string randomfiledir;
  int anetdmessageid = 0;
  int soundplaysecs = -1;  // below 1: no limit
  int emclockmessageid = 0;
  int stechmessageid = 0;
  // The item's own time on its date, before any SIP advance: with itemid it
  // names one ringing of one bell, whatever the advance of the day.
  TClock::time_point itemtime{};
  bool operator==(const ScheduleItem&) const = default;
};

// A zone left out of the bells on an exception date. No table holds such
// zones, so the lookup always hands back an empty list.
struct exceptionzonerec {
  int zoneid = 0;
  std::string zonename;
};
using exceptionzonerecs = std::vector<exceptionzonerec>;

// A consistent copy of the generated list.
struct TBellScheduleSnapshot {
  std::vector<ScheduleItem> entries;  // schedulecnt = entries.size()
  // The unadvanced time of entry 1, shown as the next bell.
  TClock::time_point firstDisplayTime{};
  // Counts the lists swapped in; a reader sees whether the list was rebuilt.
  std::uint64_t generation = 0;
  // The zones the site had when the list was built, counted by the thread
  // that built it (the bell timer reads no database for it); -1 when they
  // could not be counted.
  int zones = -1;
};

class TBellScheduler {
 public:
  // The list is cut after this many bells, but never inside a moment: every
  // bell that fires at the time of the last one kept is kept too, so a
  // second in which forty zones ring is never split between two lists.
  static constexpr int kMaxEntries = 19;

  TBellScheduler() = default;
  TBellScheduler(const TBellScheduler&) = delete;
  TBellScheduler& operator=(const TBellScheduler&) = delete;

  // Rebuilds the list from the database and posts SCHEDULER/SCHEDULEUPDATED.
  // A database failure leaves the routine with an exception (no event
  // posted); the list then holds the entries read before the failure.
  // Generations, and the bell timer's scans, take turns (see ScanLock).
  void GenerateBellSchedule();

  // The dayscheduleid that applies on the date; -1 for no bells (a "No Bells"
  // exception, a date before the cycle's start, a cycle day without a
  // schedule). exceptionzones is always emptied. A failed statement throws.
  int GetDayScheduleID(TDate pday, exceptionzonerecs& exceptionzones);

  TBellScheduleSnapshot Snapshot() const;
  int schedulecnt() const;

  // The bell timer notes each entry it has dealt with (fired or skipped) and
  // the time of each scan. A rebuild leaves out what was dealt with, and
  // keeps every bell that fell due after the last scan even when its time
  // is already past, so neither a rebuild nor a slow scan drops or repeats
  // a bell. A scan counts only up to the last moment its list reached: a
  // scan that comes late does not pass over the bells just after the list.
  void MarkFired(const ScheduleItem& e);
  bool IsFired(const ScheduleItem& e) const;
  // A bell dealt with by not ringing it (its time passed too long ago, a
  // later bell of its zone rang in its place): dealt with as a fired one,
  // but a rebuild takes it again once a clock set back puts its time ahead.
  void MarkPassedOver(const ScheduleItem& e);
  // A bell rung late because the clock was set forward past its time: it
  // never rang at its time, so like one passed over it is taken again once
  // a clock set back puts its time ahead. A bell that rang at its time never
  // comes back.
  void MarkRungLate(const ScheduleItem& e);
  // For a rebuild: a bell passed over or rung late whose time is after now
  // again is no longer dealt with (true); any other is left as it is (false).
  bool TakeBack(const ScheduleItem& e, TClock::time_point now);
  void NoteScanned(TClock::time_point now);
  // The bell timer saw the wall clock set (apart from the monotonic clock)
  // by `moved`. Forward: the times up to now that the clock jumped over are
  // noted, so the bells firing at them are told from bells merely missed.
  // Back: the jump is undone.
  void NoteClockSet(TClock::time_point now, TClock::duration moved);
  // True when the last clock set forward (not undone since) jumped over the
  // time the bell fires at.
  bool JumpedOver(const ScheduleItem& e) const;
  // Why a bell kLateLimit or more behind is not rung, for the log.
  const char* WhyTooLate(const ScheduleItem& e) const;
  // True when the list holds every bell firing up to t not dealt with; false
  // when the timer comes later than the bells it was built to reach, or may.
  bool Covers(TClock::time_point t) const;
  // A bell this late or later is not rung, whatever made it late (a clock
  // set forward, a paused or suspended host, a stopped timer): of the bells
  // less late each zone rings its latest. The rebuild logs the later ones,
  // as it logs the bells whose time passed while scheduling was off.
  static constexpr std::chrono::seconds kLateLimit{60};

  // Called after every rebuild of the list, on the rebuilding thread (the
  // bell timer uses it to plan its next wake at once). Empty removes it.
  void SetChangeListener(std::function<void()> listener);

  // Held by the bell timer while it fires due entries, and by every
  // generation, so a list built from an earlier "now" is never swapped in
  // after the timer fired one of its entries.
  std::unique_lock<TPIMutex> ScanLock() { return std::unique_lock<TPIMutex>(scanLock_); }
  // The list's generation, without a copy of the list.
  std::uint64_t Generation() const;

 private:
  // The rebuild under the scan lock; gives the next-bell text.
  std::string Rebuild();
  // covered: every bell firing up to then is in the list, dealt with, or
  // logged as not rung.
  void Swap(std::vector<ScheduleItem> entries, TClock::time_point covered, int zones);
  void NotifyChanged();

  // Both are taken by the bell timer on its way from a due time to the
  // start, and by normal threads (commands, the window) too.
  TPIMutex scanLock_;
  mutable TPIMutex listLock_;
  std::vector<ScheduleItem> schedule_;
  TClock::time_point firstDisplay_{};
  std::uint64_t generation_ = 0;
  int zones_ = -1;
  // Dealt-with ringings, by item id and item time; kept two days.
  std::set<std::pair<int, std::int64_t>> fired_;
  // Those of fired_ that a clock set back before their time brings back:
  // passed over, or rung late because the clock jumped over their time.
  std::set<std::pair<int, std::int64_t>> comeBack_;
  // The fire times (from, to] the last clock set forward jumped over.
  std::optional<std::pair<TClock::time_point, TClock::time_point>> jumpedOver_;
  std::optional<TClock::time_point> lastScan_;
  TClock::time_point covered_ = TClock::time_point::max();
  // Set by the first rebuild that finds scheduling off: from when on bells
  // did not ring.
  std::optional<TClock::time_point> offSince_;
  std::mutex listenerLock_;
  std::shared_ptr<std::function<void()>> listener_;
};

// Sunday 1 to Saturday 7.
int WeekdayNumber(TDate d);
// The cycle day (1 to 21) that applies on a date on or after the cycle's
// start: the weekday number for a 7-day cycle; otherwise the weekday number
// plus 7 for each week counted from the Sunday on or before start, mod 2 for
// 14 days and mod 3 for any other length.
int CycleDayNumber(TDate day, int schedlen, TDate start);

// True while a generation runs (GETNEXTBELLTIME waits for it).
extern std::atomic<bool> gschedulegenerating;

// The one scheduler; null when none runs. Holders keep it alive.
std::shared_ptr<TBellScheduler> gbellscheduler();
void SetBellScheduler(std::shared_ptr<TBellScheduler> scheduler);

// A bell named for the log: "item 57 in zone 12 "Room 20" due 2024-03-25
// 08:00:00" (the item's own time, before any SIP advance).
std::string DescribeBell(const ScheduleItem& e, const std::string& zonename);

// The next-bell text of the SCHEDULEUPDATED event: "d/m/y" or "m/d/y" (day
// and month without leading zeros, two-digit year), then "HH:MM:ss" or
// "hh:MM:ss AM/PM".
std::string FormatBellDisplayTime(const TDateTime& local, bool dayFirst, bool clock24);
