/*
 * Rebuilds the coming-bell list from real schedule tables under a manual clock and compares the
 * scheduler's snapshot, count and posted event with worked-out expectations. The fixture gives
 * today and tomorrow separate day schedules, so a test decides what rings on either day by adding
 * items to one of them. A test fills the tables, sets the clock or settings, calls
 * GenerateBellSchedule and then reads Snapshot. The database, the clock, the settings and the
 * event queue are shared state, so tests that loop over cases clear or drain what the previous
 * case left.
 */
#include <gtest/gtest.h>

#include "core/xmlenvelope.h"
#include "scheduling/schedulegenerator.h"
#include "scheduling/schedulehooks.h"
#include "schedtestutil.h"

namespace {

// Monday 25 March 2024; today rings one day schedule, tomorrow another.
class ScheduleGenerator : public TSchedulingFixture {
 protected:
  // These indexes are the z numbers in the expected strings, so kSip100 appears as z1. SetUp adds
  // the zones in the same order, and the case ordered by time, then zone relies on the hall's id
  // sorting before that of the bare SIP zone.
  enum { kHall, kSip100, kSipLower, kSipBare, kZoneCount };

  void SetUp() override {
    TSchedulingFixture::SetUp();
    zones_[kHall] = AddZone("Hall");
    zones_[kSip100] = AddZone("SIP:100");
    zones_[kSipLower] = AddZone("sip:101");
    zones_[kSipBare] = AddZone("SIP:");
    today_ = AddDaySchedule("Today");
    tomorrow_ = AddDaySchedule("Tomorrow");
    EveryDay(today_);
    // EveryDay has just given all seven weekdays to today's schedule. This exception date
    // overrides the cycle for the 26th, and without it both days would ring the same items.
    SetException("2024-03-26", tomorrow_);
    // Three seconds is the advance behind the expected times: a bell of zone SIP:100 set for
    // 10:00:00 is listed at 09:59:57.
    gSettings.SetSIPDelay(3);
    // The base fixture leaves the clock at 07:00. Tests that never set it themselves count on
    // 08:00, such as the one that expects a 07:00:00 bell to be over already.
    clock_->Set(At(Ymd(2024, 3, 25), 8, 0, 0));
  }

  // "YYYY-MM-DD HH:MM:SS zone-index" for each entry.
  std::vector<std::string> Describe(const TBellScheduleSnapshot& snap) {
    std::vector<std::string> out;
    for (const auto& e : snap.entries) {
      // A zone id outside the fixture's four stays at -1 and prints as z-1, so a stray zone shows
      // up as a mismatch in the comparison.
      int index = -1;
      for (int z = 0; z < kZoneCount; ++z)
        if (zones_[z] == e.zoneid) index = z;
      out.push_back(IsoDateTime(LocalDateTime(e.belltime)) + " z" + std::to_string(index));
    }
    return out;
  }

  TItem Item(const std::string& time, int zoneIndex = kHall) {
    TItem it;
    it.time = time;
    it.zone = zones_[zoneIndex];
    return it;
  }

  // Turns a second of the day into the column's text. For 9 * 3600 + 18 = 32418 the hour is 9, the
  // minute 540 % 60 = 0 and the second 18, which gives 09:00:18.
  static std::string Hms(int secondsOfDay) {
    return IsoTime({secondsOfDay / 3600, secondsOfDay / 60 % 60, secondsOfDay % 60});
  }

  int zones_[kZoneCount] = {};
  int today_ = 0;
  int tomorrow_ = 0;
};

// The cases pin down how far a list reaches: nineteen bells, today's before tomorrow's, and beyond
// nineteen just those that fall in the same second as the last one taken.
TEST_F(ScheduleGenerator, BuildsTheComingBells) {
  struct TCase {
    const char* name;
    TClock::time_point now;
    std::vector<TItem> today;
    std::vector<TItem> tomorrow;
    std::vector<std::string> expected;
  };
  const TDate d25 = Ymd(2024, 3, 25);
  // Thirty items overfill the list from today alone. Ten leave room for nine of tomorrow's
  // fifteen, since 10 + 9 = 19.
  std::vector<TItem> thirty, ten, fifteen;
  for (int i = 0; i < 30; ++i) thirty.push_back(Item(Hms(9 * 3600 + i)));
  for (int i = 0; i < 10; ++i) ten.push_back(Item(Hms(9 * 3600 + i)));
  for (int i = 0; i < 15; ++i) fifteen.push_back(Item(Hms(6 * 3600 + i)));
  std::vector<std::string> first19, ten9;
  for (int i = 0; i < 19; ++i) first19.push_back("2024-03-25 " + Hms(9 * 3600 + i) + " z0");
  for (int i = 0; i < 10; ++i) ten9.push_back("2024-03-25 " + Hms(9 * 3600 + i) + " z0");
  for (int i = 0; i < 9; ++i) ten9.push_back("2024-03-26 " + Hms(6 * 3600 + i) + " z0");

  // A second that many bells share is never split, wherever the cut falls.
  std::vector<TItem> splitAt19, sipInto, lateEvening;
  std::vector<std::string> splitAt19Taken, sipIntoTaken, lateEveningTaken;
  // Eighteen bells take the seconds 09:00:00 to 09:00:17, so the nineteenth is the first of five
  // at 09:00:18. All five stay, which makes 23, and the bell at 09:00:19 is out.
  for (int i = 0; i < 18; ++i) splitAt19.push_back(Item(Hms(9 * 3600 + i)));
  for (int i = 0; i < 5; ++i) splitAt19.push_back(Item("09:00:18"));
  splitAt19.push_back(Item("09:00:19"));
  // The index is capped at 18, so entries 18 to 22 all read 09:00:18.
  for (int i = 0; i < 23; ++i) splitAt19Taken.push_back("2024-03-25 " + Hms(9 * 3600 + std::min(i, 18)) + " z0");
  // Nineteen hall bells fill the list at 10:00:00. The SIP bell of 10:00:03 moves to 10:00:00 and
  // joins them as the twentieth, while the hall bell of 10:00:01, though earlier in the table,
  // stays out.
  for (int i = 0; i < 19; ++i) sipInto.push_back(Item("10:00:00"));
  sipInto.push_back(Item("10:00:01"));
  sipInto.push_back(Item("10:00:03", kSip100));
  sipIntoTaken.assign(19, "2024-03-25 10:00:00 z0");
  sipIntoTaken.push_back("2024-03-25 10:00:00 z1");
  // The same across midnight: tomorrow's SIP bell of 00:00:02 less three seconds is 23:59:59
  // today, so it is expected under the date of the 25th. The hall bell of 00:00:03 is not advanced
  // and stays out.
  for (int i = 0; i < 19; ++i) lateEvening.push_back(Item("23:59:59"));
  lateEveningTaken.assign(19, "2024-03-25 23:59:59 z0");
  lateEveningTaken.push_back("2024-03-25 23:59:59 z1");

  // A bell must lie strictly after now, and for SIP zones the advanced time is what counts. At
  // 09:59:57 the bell of 10:00:00 has moved to exactly now and is dropped, while that of 10:00:01
  // becomes 09:59:58 and stays. Sorting goes by the times before the advance, so a list may hold
  // 09:59:58 after 10:00:00.
  const TCase cases[] = {
      {"eighteen items, then five sharing the nineteenth's second: all twenty-three", At(d25, 8, 0, 0), splitAt19,
       fifteen, splitAt19Taken},
      {"a SIP bell read after the cut but advanced into its second is taken", At(d25, 8, 0, 0), sipInto, {},
       sipIntoTaken},
      {"a busy last second of today takes tomorrow's SIP bell advanced into it", At(d25, 23, 0, 0), lateEvening,
       {Item("00:00:02", kSip100), Item("00:00:03")}, lateEveningTaken},
      {"an item at the current second is left out, one a second later taken",
       At(d25, 8, 0, 0),
       {Item("08:00:00"), Item("08:00:01")},
       {},
       {"2024-03-25 08:00:01 z0"}},
      {"thirty items left today: the first nineteen, tomorrow unread", At(d25, 8, 0, 0), thirty, fifteen, first19},
      {"ten left today: then tomorrow's first nine", At(d25, 8, 0, 0), ten, fifteen, ten9},
      {"today's passed items are left out, tomorrow's all taken",
       At(d25, 8, 0, 0),
       {Item("07:00:00"), Item("09:00:00")},
       {Item("07:00:00")},
       {"2024-03-25 09:00:00 z0", "2024-03-26 07:00:00 z0"}},
      {"ordered by time, then zone",
       At(d25, 8, 0, 0),
       {Item("09:00:00", kSipBare), Item("09:00:00", kHall), Item("08:30:00", kSipLower)},
       {},
       {"2024-03-25 08:30:00 z2", "2024-03-25 09:00:00 z0", "2024-03-25 09:00:00 z3"}},
      {"a SIP zone rings SIPDelay early; lower case and a bare prefix do not",
       At(d25, 8, 0, 0),
       {Item("10:00:00", kSip100), Item("10:00:00", kSipLower), Item("10:00:00", kSipBare)},
       {},
       {"2024-03-25 09:59:57 z1", "2024-03-25 10:00:00 z2", "2024-03-25 10:00:00 z3"}},
      {"a SIP bell advanced to now is left out",
       At(d25, 9, 59, 57),
       {Item("10:00:00", kSip100), Item("10:00:01", kSip100)},
       {},
       {"2024-03-25 09:59:58 z1"}},
      {"the list is not re-sorted after the SIP advance",
       At(d25, 8, 0, 0),
       {Item("10:00:00", kHall), Item("10:00:01", kSip100)},
       {},
       {"2024-03-25 10:00:00 z0", "2024-03-25 09:59:58 z1"}},
      {"nothing left today or tomorrow", At(d25, 23, 0, 0), {Item("08:00:00")}, {}, {}},
  };

  // One scheduler runs through all cases, so each rebuild must also replace the whole list of the
  // case before.
  TBellScheduler scheduler;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    for (const auto& it : c.today) AddItem(today_, it);
    for (const auto& it : c.tomorrow) AddItem(tomorrow_, it);
    // The clock has to be set before the rebuild, which measures what is still to come against it.
    clock_->Set(c.now);
    scheduler.GenerateBellSchedule();
    const auto snap = scheduler.Snapshot();
    EXPECT_EQ(Describe(snap), c.expected);
    EXPECT_EQ(scheduler.schedulecnt(), static_cast<int>(c.expected.size()));
    EXPECT_FALSE(gschedulegenerating.load());
  }
}

// The SIP advance follows each zone's name as it is when the list is built:
// a zone renamed between rebuilds, a zone without a row, and a zone table
// that cannot be read (every bell kept, none advanced).
TEST_F(ScheduleGenerator, EachRebuildAdvancesByTheZonesNamesOfThatMoment) {
  const TDate d25 = Ymd(2024, 3, 25);
  const int renamed = AddZone("Gym");
  // Its name would earn an advance to 10:00:00, but the row is deleted below while the item keeps
  // the zone id. Without a name to go by, the bell stays at 10:00:03.
  const int gone = AddZone("SIP:300");
  AddItem(today_, Item("10:00:00", kSip100));
  AddItem(today_, Item("10:00:01", kHall));
  TItem gym = Item("10:00:02");
  gym.zone = renamed;
  AddItem(today_, gym);
  TItem orphan = Item("10:00:03");
  orphan.zone = gone;
  AddItem(today_, orphan);
  db_->Exec("delete from zone where zoneid=" + std::to_string(gone));

  struct TStep {
    const char* name;
    const char* change;
    std::vector<TClock::time_point> expected;
  };
  // The steps build on each other: the renames of the second still hold in the third. There the
  // gym is SIP:7 and would ring at 09:59:59, but with the table unreadable it goes back to
  // 10:00:02. Expected times stand in the order of the items' own times, so an advanced bell can
  // follow a later one.
  const std::vector<TStep> steps = {
      {"as named", "", {At(d25, 9, 59, 57), At(d25, 10, 0, 1), At(d25, 10, 0, 2), At(d25, 10, 0, 3)}},
      {"the gym renamed to a SIP zone, the SIP zone to a plain one",
       "update zone set zonename=case zonename when 'Gym' then 'SIP:7' when 'SIP:100' then 'Room' else zonename end",
       {At(d25, 10, 0, 0), At(d25, 10, 0, 1), At(d25, 9, 59, 59), At(d25, 10, 0, 3)}},
      {"the zone table unreadable", "alter table zone rename to gone",
       {At(d25, 10, 0, 0), At(d25, 10, 0, 1), At(d25, 10, 0, 2), At(d25, 10, 0, 3)}},
  };
  TBellScheduler scheduler;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (*step.change) db_->Exec(step.change);
    scheduler.GenerateBellSchedule();
    std::vector<TClock::time_point> times;
    for (const auto& e : scheduler.Snapshot().entries) times.push_back(e.belltime);
    EXPECT_EQ(times, step.expected);
  }
  db_->Exec("alter table gone rename to zone");
}

// The three items lie one second apart, which fixes their places in the snapshot: the sequence
// bell, the one with its fields set, then the one with empty columns.
TEST_F(ScheduleGenerator, EntriesCarryTheItem) {
  TItem seq = Item("09:00:00");
  seq.soundfile = "left.wav";  // a sequence bell plays no file of its own
  seq.sequenceid = 4;
  const TItem limited = WithEveryField(Item("09:00:01"), "/sounds/ring.mp3");
  TItem unlimited = Item("09:00:02");
  const int seqId = AddItem(today_, seq);
  const int limitedId = AddItem(today_, limited);
  const int unlimitedId = AddItem(today_, unlimited);
  // AddItem writes -1 for both columns, the very value expected below, so real NULLs have to be
  // put in afterwards to show that they are read as -1.
  db_->Exec("update scheduleitem set soundplaysecs=NULL, sequenceid=NULL where scheduleitemid=" +
            std::to_string(unlimitedId));

  TBellScheduler scheduler;
  scheduler.GenerateBellSchedule();
  const auto snap = scheduler.Snapshot();
  ASSERT_EQ(snap.entries.size(), 3u);

  const ScheduleItem& s = snap.entries[0];
  EXPECT_EQ(s.itemid, seqId);
  EXPECT_EQ(s.sequenceid, 4);
  EXPECT_EQ(s.soundfile, "");

  const ScheduleItem& l = snap.entries[1];
  EXPECT_EQ(l.itemid, limitedId);
  EXPECT_EQ(l.zoneid, zones_[kHall]);
  EXPECT_EQ(l.belltime, At(Ymd(2024, 3, 25), 9, 0, 1));
  EXPECT_EQ(l.soundfile, "/sounds/ring.mp3");
  EXPECT_EQ(l.sequenceid, -1);
  EXPECT_EQ(l.soundplaysecs, 45);
  EXPECT_EQ(l.playlist, "/lists/a.m3u");
  EXPECT_EQ(l.randomfiledir, "/random");
  EXPECT_EQ(l.anetdmessageid, 2);
  EXPECT_EQ(l.emclockmessageid, 3);
  EXPECT_EQ(l.stechmessageid, 5);

  // Empty columns: no limit, no sequence (the file still plays).
  const ScheduleItem& u = snap.entries[2];
  EXPECT_EQ(u.soundplaysecs, -1);
  EXPECT_EQ(u.sequenceid, -1);
  EXPECT_EQ(u.soundfile, "bell.wav");
}

// Checks the one event a rebuild posts for displays: its text follows the date order and clock
// settings, is empty when nothing is coming and reads DISABLED when scheduling is off. A SIP bell
// is announced at 10:00:00 although its entry rings at 09:59:57.
TEST_F(ScheduleGenerator, AnnouncesTheNextBell) {
  struct TCase {
    const char* name;
    bool enabled;
    bool dayFirst;
    bool clock24;
    std::vector<std::pair<std::string, int>> today;  // time, zone index
    std::vector<std::string> tomorrow;
    std::string belltime;
    int count;
  };
  const TCase cases[] = {
      {"month first, 12-hour clock", true, false, false, {{"08:05:00", kHall}}, {}, "3/25/24 08:05:00 AM", 1},
      {"month first, 24-hour clock", true, false, true, {{"08:05:00", kHall}}, {}, "3/25/24 08:05:00", 1},
      {"day first, 12-hour clock", true, true, false, {{"08:05:00", kHall}}, {}, "25/3/24 08:05:00 AM", 1},
      {"day first, 24-hour clock", true, true, true, {{"08:05:00", kHall}}, {}, "25/3/24 08:05:00", 1},
      {"afternoon on a 12-hour clock", true, false, false, {{"13:05:09", kHall}}, {}, "3/25/24 01:05:09 PM", 1},
      {"afternoon on a 24-hour clock", true, false, true, {{"13:05:09", kHall}}, {}, "3/25/24 13:05:09", 1},
      {"tomorrow's bell after midnight", true, false, false, {}, {"00:30:00"}, "3/26/24 12:30:00 AM", 1},
      {"a SIP bell shows its own time", true, false, false, {{"10:00:00", kSip100}}, {}, "3/25/24 10:00:00 AM", 1},
      {"nothing left to ring", true, false, false, {{"07:00:00", kHall}}, {}, "", 0},
      {"scheduling off", false, false, false, {{"08:05:00", kHall}}, {}, "DISABLED", 0},
  };

  TBellScheduler scheduler;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    for (const auto& [time, zone] : c.today) AddItem(today_, Item(time, zone));
    for (const auto& time : c.tomorrow) AddItem(tomorrow_, Item(time));
    gSettings.SetEnableScheduler(c.enabled);
    gDayFirstDate = c.dayFirst;
    gSettings.SetClock24(c.clock24);
    // Empties the queue so that the single event expected below can come from no other rebuild.
    DrainEvents();

    scheduler.GenerateBellSchedule();
    EXPECT_EQ(scheduler.schedulecnt(), c.count);
    const auto events = DrainEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].objectname, "SCHEDULER");
    EXPECT_EQ(events[0].methodname, "SCHEDULEUPDATED");
    EXPECT_EQ(events[0].xmlstring,
              "<THMESSAGE><THOBJECT NAME=\"SCHEDULER\"></THOBJECT><THCOMMAND NAME=\"SCHEDULEUPDATED\"></THCOMMAND>"
              "<FIRSTBELLEVENT BELLTIME=\"" +
                  c.belltime + "\"></FIRSTBELLEVENT></THMESSAGE>");
  }
  // The date order is a global that the fixture's TearDown does not reset, so it is put back to
  // month first here for later tests.
  gDayFirstDate = false;
}

// The two cases fail at different depths: losing today's lookup keeps the old list, while losing
// tomorrow's comes after the list has been replaced and leaves today's bell alone in it. Both
// throw and post no event.
TEST_F(ScheduleGenerator, FailedReadThrowsAndPostsNothing) {
  struct TCase {
    const char* name;
    const char* damage;
    std::vector<std::string> listAfter;
    bool listReplaced;
  };
  const TCase cases[] = {
      // Today's lookup fails three times: the list is left as it was.
      {"the day lookup cannot read", "alter table exceptiondate rename to gone", {"2024-03-25 09:00:00 z0"}, false},
      // Tomorrow's lookup is not retried: today's entries stay in the list.
      {"tomorrow's lookup fails",
       "insert into exceptiondate(exceptiondate,dayscheduleid) values ('2024-03-26','x')",
       {"2024-03-25 09:00:00 z0"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    AddItem(today_, Item("09:00:00"));
    AddItem(tomorrow_, Item("07:00:00"));
    TBellScheduler scheduler;
    scheduler.GenerateBellSchedule();
    // A good build with one bell from each day is the baseline; without it a kept list could not
    // be told from a replaced one.
    ASSERT_EQ(scheduler.schedulecnt(), 2);
    const auto before = scheduler.Snapshot();
    DrainEvents();

    // Tomorrow's exception row is replaced by the damage of the second case.
    db_->Exec("delete from exceptiondate where exceptiondate='2024-03-26'");
    db_->Exec(c.damage);
    EXPECT_THROW(scheduler.GenerateBellSchedule(), std::exception);
    if (c.listReplaced) {
      EXPECT_EQ(Describe(scheduler.Snapshot()), c.listAfter);
    } else {
      // An unchanged generation shows that the list was not rebuilt at all, which an equal count
      // of bells would not prove.
      EXPECT_EQ(scheduler.Snapshot().generation, before.generation);
      EXPECT_EQ(scheduler.schedulecnt(), 2);
    }
    // The flag must come down on the throwing path too.
    EXPECT_FALSE(gschedulegenerating.load());
    EXPECT_TRUE(DrainEvents().empty());
    // Just the first case renames the table, and it needs its name back before the next two
    // statements can use it. They drop the unreadable row of the second case and restore
    // tomorrow's exception for the next round's baseline of two.
    if (std::string(c.damage).rfind("alter", 0) == 0) db_->Exec("alter table gone rename to exceptiondate");
    db_->Exec("delete from exceptiondate");
    SetException("2024-03-26", tomorrow_);
  }
}

// A time such as 9 AM does not read as hh:mm:ss. The rebuild must go on past it, keeping the bells
// before and after, rather than throw as it does for a failed day lookup.
TEST_F(ScheduleGenerator, DamagedItemTimeSkipsOnlyThatItem) {
  AddItem(today_, Item("09:00:00"));
  AddItem(today_, Item("9 AM"));
  AddItem(today_, Item("10:00:00"));
  TBellScheduler scheduler;
  scheduler.GenerateBellSchedule();
  EXPECT_EQ(Describe(scheduler.Snapshot()),
            (std::vector<std::string>{"2024-03-25 09:00:00 z0", "2024-03-25 10:00:00 z0"}));
}

TEST_F(ScheduleGenerator, HooksRegenerateOnlyWhenASchedulerRuns) {
  AddItem(today_, Item("09:00:00"));
  // With no scheduler registered both hooks must return quietly and post nothing.
  SetBellScheduler(nullptr);
  RegenerateBellScheduleNow();
  RegenerateBellScheduleAfterChange();
  EXPECT_EQ(CountScheduleUpdates(), 0);

  auto scheduler = std::make_shared<TBellScheduler>();
  SetBellScheduler(scheduler);
  RegenerateBellScheduleNow();
  // Counting drains the queue, so each count covers just the hook call since the previous one.
  EXPECT_EQ(CountScheduleUpdates(), 1);
  EXPECT_EQ(scheduler->schedulecnt(), 1);
  AddItem(today_, Item("09:30:00"));
  RegenerateBellScheduleAfterChange();  // no timer runs: nothing to wait for
  EXPECT_EQ(CountScheduleUpdates(), 1);
  EXPECT_EQ(scheduler->schedulecnt(), 2);
  // The registration is global and this fixture's TearDown leaves it alone, so the test takes its
  // scheduler out again.
  SetBellScheduler(nullptr);
}

}  // namespace
