#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "scheduling/bellrunutil.h"
#include "scheduling/belltimer.h"
#include "scheduling/schedulegenerator.h"
#include "schedtestutil.h"

namespace {

const TDate kDay = Ymd(2024, 3, 25);

// How many lines of the log say the item's bell was not rung.
std::size_t NotRungLines(const std::string& log, int item) {
  std::size_t logged = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Bell not rung, ") != std::string::npos &&
        line.find(": item " + std::to_string(item) + " ") != std::string::npos)
      ++logged;
  return logged;
}

// The clock moved forward or set right while the timer runs: at `at` it
// goes to `to`. A pause moves the monotonic clock along (a stopped host); a
// set moves only the wall clock (a step, a suspend), and is reported as the
// kernel reports it, or not (a clock faked for the program).
struct TClockMove {
  TClock::time_point at, to;
  bool pause = false;
  bool reported = true;
};
// A bell at its local time in its zone, the moments it rings at, and whether
// it is logged as not rung.
struct TMovedBell {
  const char* local;
  const char* zone;
  std::vector<TClock::time_point> rings;
  bool logged = false;
};
struct TClockMoveCase {
  const char* name;
  TClock::time_point from, until;
  std::vector<TClockMove> moves;
  std::vector<TMovedBell> bells;
};

// A weekly cycle that rings one day schedule every day. The timer runs on the
// manual clock, started at 07:59:50.300 so its ticks fall at .300 past the
// second, away from the whole-second bell times.
class BellTimer : public TSchedulingFixture {
 protected:
  void SetUp() override {
    TSchedulingFixture::SetUp();
    day_ = AddDaySchedule("Day");
    EveryDay(day_);
    gSettings.SetTimerPrecision(1);
    clock_->Set(At(kDay, 7, 59, 50, 300));
  }
  void TearDown() override {
    StopTimer();
    TSchedulingFixture::TearDown();
  }

  TItem Bell(const std::string& time, int zone, bool file = true) {
    TItem it;
    it.time = time;
    it.zone = zone;
    if (!file) {
      it.soundfile = "";
      it.sequenceid = 4;
    }
    return it;
  }

  // How long the timer may take to settle after a wake before a test gives
  // up: a bound only, generous for a busy moment of 500 bells under a
  // sanitizer on a loaded machine.
  static constexpr auto kIdleBound = std::chrono::seconds(60);
  // Longer than any bound of these tests.
  static constexpr std::chrono::milliseconds kLongZoneStopWait{std::chrono::minutes(10)};

  void StartTimer(std::chrono::milliseconds zoneStopWait = TBellChecker::kZoneStopWait) {
    scheduler_ = std::make_shared<TBellScheduler>();
    scheduler_->GenerateBellSchedule();
    checker_ = std::make_shared<TBellChecker>(scheduler_, starter_, clock_, zoneStopWait);
    checker_->Start();
    ASSERT_TRUE(checker_->WaitIdle(kIdleBound));
  }
  void StopTimer() {
    if (checker_) checker_->Stop();
    checker_.reset();
  }
  // Lets time pass up to target: the clock moves to each wake of the timer
  // in turn, and the timer finishes its work before the clock moves on.
  void RunUntil(TClock::time_point target, const std::function<void()>& afterWake = {}) {
    TClock::time_point wake;
    ASSERT_TRUE(checker_->WaitIdle(kIdleBound, &wake)) << "timer busy at " << Show(clock_->Now());
    while (!checker_->finished()) {
      const auto next = std::min(wake, target);
      if (next <= clock_->Now()) return;
      clock_->Set(next);
      ASSERT_TRUE(checker_->WaitIdle(kIdleBound, &wake)) << "timer busy at " << Show(clock_->Now());
      if (afterWake) afterWake();
    }
  }
  // A new fake starter from 07:59:50.3 of the test day, its bells started
  // ahead of their time or not.
  void NewStarter(bool early) {
    clock_->Set(At(kDay, 7, 59, 50, 300));
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
    starter_->early = early;
  }
  // A bell started ahead rings when its start opens: notes the wake each
  // start is first seen open at.
  using TOpened = std::map<const TFakeBellWorker*, TClock::time_point>;
  void NoteOpened(TOpened& opened) {
    for (const auto& call : starter_->Calls())
      if (call.worker->start && call.worker->start->IsOpen()) opened.emplace(call.worker.get(), clock_->Now());
  }
  // Ends every fake bell and frees every slot.
  void ClearSlots() {
    for (auto& w : presets_) w->Finish();
    starter_->FinishAll();
    gSoundSlots().StopAll(true);
    presets_.clear();
  }
  // Runs the timer from the case's start through its clock moves to its end,
  // and checks when each bell rang and that each bell not rung was logged.
  void RunClockMoves(const TClockMoveCase& c) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    db_->Exec("delete from zone");
    std::map<std::string, int> zones;
    std::map<int, const TMovedBell*> items;
    for (const auto& b : c.bells) {
      if (!zones.count(b.zone)) zones[b.zone] = AddZone(b.zone);
      items[AddItem(day_, Bell(b.local, zones[b.zone]))] = &b;
    }
    const std::size_t logFrom = LogText().size();
    clock_->Set(c.from);
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
    StartTimer();
    for (const auto& m : c.moves) {
      RunUntil(m.at);
      if (m.pause)
        clock_->Advance(m.to - clock_->Now());
      else
        clock_->Set(m.to);
      if (m.reported) checker_->Wake();
      ASSERT_TRUE(checker_->WaitIdle(kIdleBound)) << "timer busy at " << Show(clock_->Now());
    }
    RunUntil(c.until);

    std::map<int, std::vector<std::string>> rang;
    for (const auto& call : starter_->Calls()) rang[call.data.itemid].push_back(Show(call.calledAt));
    const std::string log = LogText().substr(logFrom);
    for (const auto& [item, b] : items) {
      SCOPED_TRACE(std::string("the bell of ") + b->local + " in " + b->zone);
      std::vector<std::string> expected;
      for (const auto& t : b->rings) expected.push_back(Show(t));
      EXPECT_EQ(rang[item], expected);
      const std::size_t logged = NotRungLines(log, item);
      EXPECT_EQ(logged, b->logged ? 1u : 0u) << log;
    }
    StopTimer();
    ClearSlots();
    scheduler_.reset();
  }
  std::vector<int> Slots(const std::vector<TStartCall>& calls) {
    std::vector<int> out;
    for (auto& c : calls) out.push_back(c.data.slot);
    return out;
  }

  int day_ = 0;
  std::shared_ptr<TBellScheduler> scheduler_;
  std::shared_ptr<TBellChecker> checker_;
};

TEST_F(BellTimer, BellsStartAtTheirTimeAtEveryPrecision) {
  const int hall = AddZone("Hall");
  const int gym = AddZone("Gym");
  AddItem(day_, Bell("08:00:00", hall));
  AddItem(day_, Bell("08:00:00", gym));
  AddItem(day_, Bell("08:00:07", hall));
  for (int precision : {1, 2, 3}) {
    SCOPED_TRACE("TimerPrecision " + std::to_string(precision));
    gSettings.SetTimerPrecision(precision);
    clock_->Set(At(kDay, 7, 59, 50, 300));
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
    StartTimer();
    DrainEvents();

    RunUntil(At(kDay, 8, 0, 0));
    auto calls = starter_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(Slots(calls), (std::vector<int>{1, 2}));
    for (const auto& c : calls) {
      // Woken at the bell's time, not at the tick after it.
      EXPECT_EQ(Show(c.calledAt), Show(At(kDay, 8, 0, 0)));
      EXPECT_EQ(c.data.belltime, At(kDay, 8, 0, 0));
    }
    EXPECT_EQ(calls[0].data.zoneid, hall);
    EXPECT_EQ(calls[1].data.zoneid, gym);
    // One regeneration after the tick, and the list moved on.
    EXPECT_EQ(CountScheduleUpdates(), 1);
    ASSERT_GT(scheduler_->schedulecnt(), 0);
    EXPECT_EQ(scheduler_->Snapshot().entries[0].belltime, At(kDay, 8, 0, 7));

    RunUntil(At(kDay, 8, 0, 9));
    calls = starter_->Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(Show(calls[2].calledAt), Show(At(kDay, 8, 0, 7)));
    EXPECT_EQ(calls[0].worker->stopRequests.load(), 1);  // same zone, replaced
    StopTimer();
    ClearSlots();
  }
}

TEST_F(BellTimer, StartsBellsWithTheItemsData) {
  struct TCase {
    const char* name;
    std::string zoneName;  // "" : a zone id without a row
    TItem item;
    bool sipDest;
    TClock::time_point calledAt;
    TClock::time_point belltime;
    int sequenceid;
    std::string soundfile;
  };
  const TItem full = WithEveryField(Bell("08:00:10", 0), "/sounds/ring.wav");
  TItem sequence = Bell("08:00:10", 0, false);
  TItem bare = Bell("08:00:10", 0);
  bare.soundfile = "";
  const auto t10 = At(kDay, 8, 0, 10);
  const auto t7 = At(kDay, 8, 0, 7);
  const auto t4 = At(kDay, 8, 0, 4);
  const TCase cases[] = {
      {"a file bell", "Hall", full, false, t10, t10, -1, "/sounds/ring.wav"},
      {"a sequence bell", "Hall", sequence, false, t10, t10, 4, ""},
      {"an item with neither file nor sequence", "Hall", bare, false, t10, t10, -1, ""},
      {"a SIP zone with SIP destinations on: advanced twice", "SIP:20", full, true, t7, t4, -1, "/sounds/ring.wav"},
      {"a SIP zone with SIP destinations off: advanced once", "SIP:20", full, false, t7, t7, -1, "/sounds/ring.wav"},
      {"a zone without a row still rings", "", full, false, t10, t10, -1, "/sounds/ring.wav"},
  };
  gSettings.SetSIPDelay(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    db_->Exec("delete from zone");
    gSettings.SetEnableSIPDest(c.sipDest);
    TItem item = c.item;
    item.zone = c.zoneName.empty() ? 999 : AddZone(c.zoneName);
    const int itemid = AddItem(day_, item);
    clock_->Set(At(kDay, 8, 0, 0, 300));
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
    StartTimer();

    RunUntil(At(kDay, 8, 0, 12));
    const auto calls = starter_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    const TBellEventData& d = calls[0].data;
    EXPECT_EQ(Show(calls[0].calledAt), Show(c.calledAt));
    EXPECT_EQ(Show(d.belltime), Show(c.belltime));
    EXPECT_EQ(d.slot, 1);
    EXPECT_EQ(d.itemid, itemid);
    EXPECT_EQ(d.zoneid, item.zone);
    EXPECT_EQ(d.zonename, c.zoneName);
    EXPECT_EQ(d.sequenceid, c.sequenceid);
    EXPECT_EQ(d.soundfile, c.soundfile);
    EXPECT_EQ(d.soundplaysecs, item.soundplaysecs);
    EXPECT_EQ(d.playlist, item.playlist);
    EXPECT_EQ(d.randomfiledir, item.randomfiledir);
    EXPECT_EQ(d.anetdmessageid, item.anetdmessageid);
    EXPECT_EQ(d.emclockmessageid, item.emclockmessageid);
    EXPECT_EQ(d.stechmessageid, item.stechmessageid);
    StopTimer();
    ClearSlots();
  }
}

TEST_F(BellTimer, ANewBellReplacesTheBellsOfItsZone) {
  const int five = AddZone("Five");
  const int seven = AddZone("Seven");
  struct TPreset {
    int slot;
    int zone;
    bool stubborn;
    bool expectStopRequest;
  };
  struct TCase {
    const char* name;
    std::vector<TPreset> presets;
    bool fileBell;
    int expectedSlot;
    const char* logLine;  // "" : none expected
  };
  const TCase cases[] = {
      {"a file bell stops its zone's bell and takes the freed slot",
       {{1, five, false, true}},
       true,
       1,
       "Stopped active thread.  Starting new thread"},
      {"another zone's bell plays on", {{1, seven, false, false}}, true, 2, ""},
      {"a sequence bell never stops its zone's bell", {{1, five, false, false}}, false, 2, ""},
      {"the zone's bell behind a free slot is stopped too",
       {{1, seven, false, false}, {3, five, false, true}},
       true,
       2,
       "Stopped active thread.  Starting new thread"},
      {"a bell that will not stop: the new one takes another slot",
       {{1, five, true, true}},
       true,
       2,
       "Warning: Unable to stop active thread.  Creating new thread"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    AddItem(day_, Bell("08:00:00", five, c.fileBell));
    clock_->Set(At(kDay, 7, 59, 58, 300));
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
    std::vector<std::shared_ptr<TFakeBellWorker>> running;
    for (const auto& p : c.presets) running.push_back(OccupySlot(p.slot, p.zone, p.stubborn));
    StartTimer();

    RunUntil(At(kDay, 8, 0, 1));
    const auto calls = starter_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data.slot, c.expectedSlot);
    for (std::size_t i = 0; i < c.presets.size(); ++i) {
      SCOPED_TRACE("preset in slot " + std::to_string(c.presets[i].slot));
      EXPECT_EQ(running[i]->stopRequests.load(), c.presets[i].expectStopRequest ? 1 : 0);
      if (!c.presets[i].expectStopRequest) {
        EXPECT_TRUE(gSoundSlots().IsActive(c.presets[i].slot));
      }
    }
    const std::string log = LogText();
    if (*c.logLine) {
      EXPECT_NE(log.find(c.logLine), std::string::npos);
      EXPECT_NE(log.find("Active thread found for zone " + std::to_string(five) + ".  Stopping old thread"),
                std::string::npos);
    }
    StopTimer();
    ClearSlots();
  }
}

// A moment that replaces the bells of the second before in every zone: the
// new bells wait for the old ones together, so an old bell slow to end (here
// one that does not end at all) holds up its own zone's bell and no other.
// Every other zone's bell begins once its own old bell is gone.
TEST_F(BellTimer, AnOldBellSlowToEndHoldsUpOnlyItsOwnZone) {
  constexpr int kZones = 50;
  std::vector<int> zones;
  for (int z = 0; z < kZones; ++z) zones.push_back(AddZone("Room " + std::to_string(z + 1)));
  struct TCase {
    const char* name;
    bool early;
  };
  const TCase cases[] = {{"new bells started at their time", false}, {"new bells started ahead of it", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    for (int zone : zones) AddItem(day_, Bell("08:00:00", zone));
    NewStarter(c.early);
    // The first zone's old bell (first in the list) does not end when asked.
    std::vector<std::shared_ptr<TFakeBellWorker>> old;
    for (int z = 0; z < kZones; ++z) old.push_back(OccupySlot(z + 1, zones[z], z == 0));
    struct TBegun {
      int zone;
      bool oldEnded;
    };
    std::mutex m;
    std::vector<TBegun> begun;
    starter_->onBegin = [&](const TBellEventData& d) {
      const auto at = std::find(zones.begin(), zones.end(), d.zoneid) - zones.begin();
      // An old bell has ended once its slot no longer holds it.
      const int slot = static_cast<int>(at) + 1;
      const bool ended = !gSoundSlots().IsActive(slot) || gSoundSlots().Worker(slot) != old[static_cast<std::size_t>(at)];
      std::lock_guard<std::mutex> l(m);
      begun.push_back({d.zoneid, ended});
    };
    const std::size_t logFrom = LogText().size();
    StartTimer();
    RunUntil(At(kDay, 8, 0, 1));

    // Copied out, not held: the slots are cleared below, and a bell's start
    // takes this lock from inside its latch's.
    std::vector<TBegun> seen;
    {
      std::lock_guard<std::mutex> l(m);
      seen = begun;
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kZones));
    // The held zone's bell begins last, once its wait has passed.
    EXPECT_EQ(seen.back().zone, zones[0]);
    EXPECT_FALSE(seen.back().oldEnded);
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
      SCOPED_TRACE("zone " + std::to_string(seen[i].zone));
      EXPECT_NE(seen[i].zone, zones[0]);
      EXPECT_TRUE(seen[i].oldEnded);
    }
    for (const auto& w : old) EXPECT_EQ(w->stopRequests.load(), 1);
    const std::string log = LogText().substr(logFrom);
    auto count = [&](const std::string& line) { return bellrun::Count(log, line); };
    EXPECT_EQ(count("Stopped active thread.  Starting new thread"), static_cast<std::size_t>(kZones - 1));
    EXPECT_EQ(count("Warning: Unable to stop active thread.  Creating new thread"), 1u);
    StopTimer();
    starter_->onBegin = nullptr;
    ClearSlots();
  }
}

// An old bell slow to end holds up its own zone's new bell, never the timer:
// the next second's bells are looked at and begun at their second while that
// bell still waits, and a newer bell of the waiting one's zone replaces it.
TEST_F(BellTimer, ABellWaitingForItsZoneNeverHoldsUpTheNextSecond) {
  const int hall = AddZone("Hall");
  const int gym = AddZone("Gym");
  struct TCase {
    const char* name;
    bool early;
    int nextZone;  // the zone of the bell at 08:00:01
    // Whether that bell begins while the hall's old bell still holds on.
    bool nextBeginsAtItsSecond;
  };
  const TCase cases[] = {
      {"another zone's bell begins at its second", false, gym, true},
      {"another zone's bell begins at its second, bells started ahead", true, gym, true},
      {"a newer bell of the zone replaces the waiting one", false, hall, false},
      {"a newer bell of the zone replaces the waiting one, bells started ahead", true, hall, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    const int first = AddItem(day_, Bell("08:00:00", hall));
    const int next = AddItem(day_, Bell("08:00:01", c.nextZone));
    NewStarter(c.early);
    // The hall's old bell holds its slot when asked to stop, until Finish.
    const auto old = OccupySlot(1, hall, true);
    std::mutex m;
    std::vector<int> begun;  // items
    starter_->onBegin = [&](const TBellEventData& d) {
      std::lock_guard<std::mutex> l(m);
      begun.push_back(d.itemid);
    };
    auto begunNow = [&] {
      std::lock_guard<std::mutex> l(m);
      return begun;
    };
    const std::size_t logFrom = LogText().size();
    auto count = [&](const std::string& line) { return bellrun::Count(LogText().substr(logFrom), line); };
    // Waits (a bound only) until the log says the second's scan is over.
    auto waitForScans = [&](std::size_t scans) {
      const auto limit = std::chrono::steady_clock::now() + kIdleBound;
      while (count("Playing bell event") < scans && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
      return count("Playing bell event") >= scans;
    };
    // Only the old bell's end, or a stop, ends the wait here, however slow
    // the machine.
    StartTimer(kLongZoneStopWait);
    RunUntil(At(kDay, 7, 59, 59, 999));
    clock_->Set(At(kDay, 8, 0, 0));
    ASSERT_TRUE(waitForScans(1));
    clock_->Set(At(kDay, 8, 0, 1));
    checker_->Wake();
    ASSERT_TRUE(waitForScans(2));
    EXPECT_EQ(begunNow(), c.nextBeginsAtItsSecond ? std::vector<int>{next} : std::vector<int>{});

    old->Finish();
    const std::vector<int> expected = c.nextBeginsAtItsSecond ? std::vector<int>{next, first} : std::vector<int>{next};
    const auto limit = std::chrono::steady_clock::now() + kIdleBound;
    while (begunNow().size() < expected.size() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(checker_->WaitIdle(kIdleBound));
    EXPECT_EQ(begunNow(), expected);
    EXPECT_EQ(count("Stopped active thread.  Starting new thread"), 1u);
    EXPECT_EQ(count("Warning: Unable to stop active thread.  Creating new thread"), 0u);
    StopTimer();
    starter_->onBegin = nullptr;
    ClearSlots();
  }
}

// Starting a large later moment's bells ahead takes a thread each, which
// can take longer than the time left before a bell due sooner: that bell
// still begins at its time, and every bell of the later moment rings.
TEST_F(BellTimer, StartingALaterMomentAheadNeverHoldsUpABellDueSooner) {
  constexpr int kRooms = 120;  // a lead of about a second
  constexpr auto kStartCost = std::chrono::milliseconds(20);
  const int hall = AddZone("Hall");
  const int hallBell = AddItem(day_, Bell("08:00:01", hall));
  for (int r = 0; r < kRooms; ++r) AddItem(day_, Bell("08:00:02", AddZone("Room " + std::to_string(r + 1))));
  NewStarter(true);
  // Each room's start moves the clock on, as a thread's making takes time;
  // together they take longer than the second before the hall's bell.
  starter_->onStart = [&](const TBellEventData& d) {
    if (d.itemid != hallBell) clock_->Advance(kStartCost);
  };
  std::mutex m;
  std::optional<TClock::time_point> hallBegun;
  int roomsBegun = 0;
  starter_->onBegin = [&](const TBellEventData& d) {
    std::lock_guard<std::mutex> l(m);
    if (d.itemid == hallBell)
      hallBegun = clock_->Now();
    else
      ++roomsBegun;
  };
  StartTimer();
  RunUntil(At(kDay, 8, 0, 10));
  {
    std::lock_guard<std::mutex> l(m);
    ASSERT_TRUE(hallBegun.has_value());
    // At its time, or once the one start under way when it came due is over.
    EXPECT_LE(*hallBegun, At(kDay, 8, 0, 1) + kStartCost) << Show(*hallBegun);
    EXPECT_EQ(roomsBegun, kRooms);
  }
  StopTimer();
  starter_->onStart = nullptr;
  starter_->onBegin = nullptr;
  ClearSlots();
}

// A bell that waits for its zone's old bell to end begins as soon as that
// bell has ended, before the timer starts a later moment's bells ahead (a
// thread each, which at a large site takes longer than the wait).
TEST_F(BellTimer, ABellWaitingForItsZoneBeginsBeforeALaterMomentIsStartedAhead) {
  constexpr int kRooms = 200;  // their lead reaches back past the hall's bell
  const int hall = AddZone("Hall");
  const int hallBell = AddItem(day_, Bell("08:00:00", hall));
  for (int r = 0; r < kRooms; ++r) AddItem(day_, Bell("08:00:02", AddZone("Room " + std::to_string(r + 1))));
  NewStarter(true);
  // The hall's old bell ends a little after it was asked, once the scan
  // that asked it is over.
  const auto old = OccupySlot(1, hall, true);
  std::thread ender([&] {
    const auto limit = std::chrono::steady_clock::now() + kIdleBound;
    while (old->stopRequests.load() == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    old->Finish();
  });
  std::mutex m;
  bool hallBegun = false;
  std::optional<bool> hallBegunAtFirstRoom;
  starter_->onBegin = [&](const TBellEventData& d) {
    std::lock_guard<std::mutex> l(m);
    if (d.itemid == hallBell) hallBegun = true;
  };
  starter_->onStart = [&](const TBellEventData& d) {
    std::lock_guard<std::mutex> l(m);
    if (d.itemid != hallBell && !hallBegunAtFirstRoom) hallBegunAtFirstRoom = hallBegun;
  };
  StartTimer(kLongZoneStopWait);
  RunUntil(At(kDay, 7, 59, 59, 800));
  // The hall's bell and the rooms' preparation come due in one wake, just
  // after a tick, so the next tick is a second away.
  clock_->Set(At(kDay, 8, 0, 0, 310));
  ender.join();
  RunUntil(At(kDay, 8, 0, 5));
  {
    std::lock_guard<std::mutex> l(m);
    EXPECT_TRUE(hallBegun);
    ASSERT_TRUE(hallBegunAtFirstRoom.has_value());
    EXPECT_TRUE(*hallBegunAtFirstRoom);
  }
  StopTimer();
  starter_->onStart = nullptr;
  starter_->onBegin = nullptr;
  ClearSlots();
}

// A stop ends the wait of a bell for its zone's old bell at once: the bell
// never begins, and one started ahead of its time is ended.
TEST_F(BellTimer, AStopEndsTheWaitOfABellForItsZone) {
  const int hall = AddZone("Hall");
  AddItem(day_, Bell("08:00:00", hall));
  struct TCase {
    const char* name;
    bool early;
    bool processShutdown;
  };
  const TCase cases[] = {
      {"the owner stops it", false, false},
      {"the owner stops it, the bell started ahead", true, false},
      {"the process shuts down", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewStarter(c.early);
    const auto old = OccupySlot(1, hall, true);
    std::atomic<int> begun{0};
    starter_->onBegin = [&](const TBellEventData&) { ++begun; };
    // Only the old bell's end, or a stop, ends the wait here, however slow
    // the machine.
    StartTimer(kLongZoneStopWait);
    RunUntil(At(kDay, 7, 59, 59, 999));
    clock_->Set(At(kDay, 8, 0, 0));
    // The timer has asked the old bell to make way.
    const auto limit = std::chrono::steady_clock::now() + kIdleBound;
    while (old->stopRequests.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(old->stopRequests.load(), 1);
    const std::size_t logFrom = LogText().size();
    if (c.processShutdown) {
      ShuttingDown = true;
      checker_->Wake();
      ASSERT_TRUE(checker_->WaitIdle(kIdleBound));
    } else {
      checker_->Stop();
    }
    EXPECT_TRUE(checker_->finished());
    EXPECT_EQ(begun.load(), 0);
    for (const auto& call : starter_->Calls()) EXPECT_GE(call.worker->stopRequests.load(), 1);
    EXPECT_EQ(LogText().find("Unable to stop active thread", logFrom), std::string::npos);
    StopTimer();
    ShuttingDown = false;
    starter_->onBegin = nullptr;
    ClearSlots();
  }
}

TEST_F(BellTimer, SoundCardBellStopsTheSoundCardBells) {
  const int card = AddZone("Sound Card");
  const int hall = AddZone("Hall");
  AddItem(day_, Bell("08:00:00", card));
  AddItem(day_, Bell("08:00:00", hall));
  // A sequence bell has no same-zone stop: only the sound-card rule acts.
  AddItem(day_, Bell("08:00:05", card, false));
  StartTimer();
  RunUntil(At(kDay, 8, 0, 6));
  const auto calls = starter_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].worker->stopRequests.load(), 1);
  EXPECT_EQ(calls[1].worker->stopRequests.load(), 0);
  EXPECT_EQ(calls[2].data.zonename, "Sound Card");
}

TEST_F(BellTimer, HourlyRegenerationWaitsForTheFirstBellToPass) {
  struct TCase {
    const char* name;
    std::string firstBell;
    std::vector<std::string> regenerations;
  };
  // At 0.25 s a tick, tick 3600 falls at 08:15:00.300.
  const TCase cases[] = {
      {"the first bell far off", "12:00:00", {"2024-03-25 08:15:00.300"}},
      // Within 5 s of the first bell the rebuild waits; the bell's own
      // regeneration comes first, then the hourly one at the next tick.
      {"the first bell within 5 seconds", "08:15:04", {"2024-03-25 08:15:04.000", "2024-03-25 08:15:04.050"}},
  };
  gSettings.SetTimerPrecision(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    AddItem(day_, Bell(c.firstBell, AddZone("Hall")));
    clock_->Set(At(kDay, 8, 0, 0, 300));
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
    StartTimer();
    DrainEvents();

    std::vector<std::string> seen;
    RunUntil(At(kDay, 8, 16, 0), [&] {
      for (int n = CountScheduleUpdates(); n > 0; --n) seen.push_back(Show(clock_->Now()));
    });
    EXPECT_EQ(seen, c.regenerations);
    EXPECT_LT(checker_->TimerCount(), 300);
    StopTimer();
    ClearSlots();
  }
}

TEST_F(BellTimer, StopActiveBellsStopsEveryRunningBellAndLaterBellsStillRing) {
  const int hall = AddZone("Hall");
  const int gym = AddZone("Gym");
  AddItem(day_, Bell("08:00:00", hall));
  AddItem(day_, Bell("08:00:00", gym, false));
  AddItem(day_, Bell("08:00:10", hall));
  auto other = OccupySlot(5, AddZone("Yard"));  // behind free slots 3 and 4
  StartTimer();
  RunUntil(At(kDay, 8, 0, 2, 500));
  ASSERT_EQ(starter_->Calls().size(), 2u);

  checker_->SetStopActiveBells();
  ASSERT_TRUE(checker_->WaitIdle(kIdleBound));
  for (auto& c : starter_->Calls()) {
    EXPECT_EQ(c.worker->stopRequests.load(), 1);
    EXPECT_TRUE(c.worker->WaitFinished());
  }
  EXPECT_EQ(other->stopRequests.load(), 1);
  EXPECT_TRUE(other->WaitFinished());
  EXPECT_TRUE(gSoundSlots().ActiveSlots().empty());
  EXPECT_NE(LogText().find("User stopped active bells"), std::string::npos);

  RunUntil(At(kDay, 8, 0, 11));
  const auto calls = starter_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(Show(calls[2].calledAt), Show(At(kDay, 8, 0, 10)));
}

// With a starter that can, a bell's thread starts ahead of its time (to read
// and get its senders ready) and begins at the time itself. Nothing meant
// for the bells already playing reaches it meanwhile; a rebuild without it
// ends it unplayed.
TEST_F(BellTimer, ABellStartedAheadOfItsTimeBeginsAtIt) {
  const int hall = AddZone("Hall");
  const int yard = AddZone("Yard");
  struct TCase {
    const char* name;
    std::function<void()> meanwhile;  // at 07:59:59.900, the bell waiting
    bool rings;
  };
  std::shared_ptr<TFakeBellWorker> hallBell, yardBell;
  const TCase cases[] = {
      {"nothing happens meanwhile", [] {}, true},
      {"the playing bells are stopped meanwhile",
       [&] {
         checker_->SetStopActiveBells();
         ASSERT_TRUE(checker_->WaitIdle(kIdleBound));
         EXPECT_EQ(yardBell->stopRequests.load(), 1);
         EXPECT_TRUE(hallBell->WaitFinished());  // stopped here, not at the time
       },
       true},
      {"the bell is deleted and the list rebuilt meanwhile",
       [&] {
         db_->Exec("delete from scheduleitem");
         scheduler_->GenerateBellSchedule();
         ASSERT_TRUE(checker_->WaitIdle(kIdleBound));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    AddItem(day_, Bell("08:00:00", hall));
    clock_->Set(At(kDay, 7, 59, 58, 300));
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
    starter_->early = true;
    hallBell = OccupySlot(1, hall);  // the zone's bell still playing
    yardBell = OccupySlot(2, yard);
    StartTimer();

    RunUntil(At(kDay, 7, 59, 59, 900));
    auto calls = starter_->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Show(calls[0].calledAt), Show(At(kDay, 7, 59, 59, 750)));
    EXPECT_EQ(calls[0].data.slot, 3);
    ASSERT_TRUE(calls[0].worker->start);
    EXPECT_FALSE(calls[0].worker->start->IsOpen());
    EXPECT_EQ(hallBell->stopRequests.load(), 0) << "the zone's bell plays on until the time";
    c.meanwhile();
    EXPECT_EQ(calls[0].worker->stopRequests.load(), c.rings ? 0 : 1);

    RunUntil(At(kDay, 8, 0, 1));
    calls = starter_->Calls();
    ASSERT_EQ(calls.size(), 1u) << "started once";
    EXPECT_EQ(calls[0].worker->start->IsOpen(), c.rings);
    EXPECT_EQ(hallBell->stopRequests.load(), c.rings ? 1 : 0);
    if (!c.rings) {
      EXPECT_TRUE(calls[0].worker->WaitFinished());
      EXPECT_FALSE(gSoundSlots().IsActive(3));
    }
    StopTimer();
    ClearSlots();
  }
  // A timer that stops ends the bells waiting for their time.
  db_->Exec("delete from scheduleitem");
  AddItem(day_, Bell("08:00:00", hall, false));
  clock_->Set(At(kDay, 7, 59, 58, 300));
  starter_ = std::make_shared<TFakeBellStarter>(clock_);
  starter_->early = true;
  StartTimer();
  RunUntil(At(kDay, 7, 59, 59, 900));
  const auto calls = starter_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  StopTimer();
  EXPECT_EQ(calls[0].worker->stopRequests.load(), 1);
  EXPECT_FALSE(calls[0].worker->start->IsOpen());
}

TEST_F(BellTimer, ADeletedItemIsSkippedButTheListIsRebuilt) {
  const int hall = AddZone("Hall");
  const int gone = AddItem(day_, Bell("08:00:00", hall));
  AddItem(day_, Bell("09:00:00", hall));
  StartTimer();
  db_->Exec("delete from scheduleitem where scheduleitemid=" + std::to_string(gone));
  DrainEvents();

  RunUntil(At(kDay, 8, 0, 1));
  EXPECT_TRUE(starter_->Calls().empty());
  const std::string notRung = "BellTimer: Bell not rung, its item was deleted: item " + std::to_string(gone) +
                              " in zone " + std::to_string(hall) + " due 2024-03-25 08:00:00";
  EXPECT_NE(LogText().find(notRung), std::string::npos)
      << LogText();
  EXPECT_EQ(CountScheduleUpdates(), 1);
  ASSERT_GT(scheduler_->schedulecnt(), 0);
  EXPECT_EQ(scheduler_->Snapshot().entries[0].belltime, At(kDay, 9, 0, 0));
}

// A machine that boots with its clock behind until it is stepped: the bells
// it jumped over are not rung all at once; only the one less than a minute
// behind rings, the others are logged, and the next rings on time. Set back,
// no bell rings twice.
TEST_F(BellTimer, AClockSetNeverRingsAStorm) {
  struct TCase {
    const char* name;
    TClock::time_point setAt, setTo;
    bool rebuiltAtOnce;  // the list is rebuilt as soon as the clock is set, racing the timer
    std::vector<std::pair<char, TClock::time_point>> rang;  // bell, when
    int notRung;
    const char* logged;
    bool reported = true;  // the kernel reports the set
  };
  const TDate later = Ymd(2024, 3, 27);
  const auto forward2h = [&](TDate d) {
    return std::vector<std::pair<char, TClock::time_point>>{
        {'A', At(kDay, 6, 0, 0)}, {'C', At(d, 8, 0, 5)}, {'D', At(d, 8, 0, 30)}, {'E', At(d, 8, 1, 0)}};
  };
  const std::vector<std::pair<char, TClock::time_point>> everyBell = {{'A', At(kDay, 6, 0, 0)},
                                                                      {'B', At(kDay, 7, 0, 0)},
                                                                      {'C', At(kDay, 7, 59, 30)},
                                                                      {'D', At(kDay, 8, 0, 30)},
                                                                      {'E', At(kDay, 8, 1, 0)}};
  const TCase cases[] = {
      // B (07:00); C (07:59:30) is only 35 s behind the new time and rings.
      {"forward 2 h", At(kDay, 6, 0, 5), At(kDay, 8, 0, 5), false, forward2h(kDay), 1, "forward by "},
      {"forward 2 h, the list rebuilt at once", At(kDay, 6, 0, 5), At(kDay, 8, 0, 5), true, forward2h(kDay), 1,
       "forward by "},
      // The list's B to E of the day and A to E of the next, then the day's
      // A and B; C of the day set to rings.
      {"forward 2 days 2 h", At(kDay, 6, 0, 5), At(later, 8, 0, 5), false, forward2h(later), 11,
       "forward by "},
      {"forward 2 days 2 h, the list rebuilt at once", At(kDay, 6, 0, 5), At(later, 8, 0, 5), true,
       forward2h(later), 11, "forward by "},
      {"back 5 min",
       At(kDay, 8, 0, 35),
       At(kDay, 7, 55, 35),
       false,
       everyBell,
       0,
       "back by "},
      // Seen by the timer itself within two ticks.
      {"back 5 min, not reported",
       At(kDay, 8, 0, 35),
       At(kDay, 7, 55, 35),
       false,
       everyBell,
       0,
       "back by ",
       false},
  };
  // Mostly "the clock was set forward past its time"; a rebuild that comes
  // before the timer has seen the clock set finds some "too long ago".
  const std::string kNotRung = "Bell not rung, ";
  std::map<int, char> names;
  for (const char bell : {'A', 'B', 'C', 'D', 'E'}) {
    static const std::map<char, const char*> times = {
        {'A', "06:00:00"}, {'B', "07:00:00"}, {'C', "07:59:30"}, {'D', "08:00:30"}, {'E', "08:01:00"}};
    names[AddItem(day_, Bell(times.at(bell), AddZone(std::string("Room ") + bell)))] = bell;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string setLine = std::string("BellTimer: the system clock was set ") + c.logged;
    auto count = [&](const std::string& what) {
      const std::string log = LogText();
      int n = 0;
      for (auto p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
      return n;
    };
    const int notRungBefore = count(kNotRung), setBefore = count(setLine);
    clock_->Set(At(kDay, 5, 59, 50, 300));
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
    StartTimer();
    RunUntil(c.setAt);
    clock_->Set(c.setTo);
    // The kernel's report wakes the timer; with none, its own wake finds
    // the clock moved (a forward step passes the time it sleeps until, and
    // it sleeps at most a tick past its wake on the monotonic clock).
    if (c.reported) {
      checker_->Wake();
    } else {
      clock_->Advance(2500ms);
      ASSERT_TRUE(WaitUntil([&] { return count(setLine) > setBefore; }));
    }
    if (c.rebuiltAtOnce) scheduler_->GenerateBellSchedule();
    RunUntil(c.rang.back().second + std::chrono::seconds(5));

    std::vector<std::pair<char, std::string>> rang, expected;
    for (const auto& call : starter_->Calls()) rang.emplace_back(names[call.data.itemid], Show(call.calledAt));
    for (const auto& [bell, at] : c.rang) expected.emplace_back(bell, Show(at));
    EXPECT_EQ(rang, expected);
    EXPECT_EQ(count(kNotRung) - notRungBefore, c.notRung);
    EXPECT_EQ(count(setLine) - setBefore, 1);
    StopTimer();
    ClearSlots();
    scheduler_.reset();
  }
}

// A clock set ten minutes forward by mistake and set right 20 s later: of
// the bells it jumped over each zone's latest less than a minute behind rings
// at the jump, the others are logged; all ring at their own times once the
// clock is right. The bells of the 20 s, which rang at their times while the
// clock was wrong, do not ring again.
TEST_F(BellTimer, ABellJumpedOverByAClockSetRingsWhenTheClockComesBack) {
  struct TCase {
    const char* name;
    bool everyTwentySeconds;  // a second zone rings every 20 s, more than the list holds
    bool rebuiltAtOnce;       // the clock-change handler's rebuild races the timer
    bool early;               // bells are started ahead of their time
  };
  const TCase cases[] = {
      {"a few bells", false, false, false},
      {"a few bells, the list rebuilt at once", false, true, false},
      {"a bell every 20 s", true, false, false},
      {"a bell every 20 s, the list rebuilt at once, started ahead", true, true, true},
  };
  const auto jumpAt = At(kDay, 8, 0, 0);
  const auto rightAt = At(kDay, 8, 0, 20);  // where the clock is set back to
  const auto wrongTo = jumpAt + 600s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    db_->Exec("delete from zone");
    std::map<int, TClock::time_point> due;  // item, its time
    std::map<int, int> rungAtJump;             // zone, its item that rings at the jump
    auto add = [&](TClock::time_point t, int zone) {
      const int item = AddItem(day_, Bell(IsoTime(LocalDateTime(t).time), zone));
      due[item] = t;
      if (t > wrongTo - TBellScheduler::kLateLimit && t <= wrongTo) rungAtJump[zone] = item;  // the latest
    };
    const int hall = AddZone("Hall");
    for (const auto* t : {"08:00:10", "08:01:00", "08:05:00", "08:09:30", "08:10:10", "08:12:00"})
      add(LocalTimePoint({kDay, ParseIsoTime(t)}), hall);
    if (c.everyTwentySeconds) {
      const int gym = AddZone("Gym");
      for (auto t = At(kDay, 8, 0, 30); t <= At(kDay, 8, 11, 0); t += 20s) add(t, gym);
    }
    NewStarter(c.early);
    StartTimer();
    TOpened opened;
    auto observe = [&] { NoteOpened(opened); };
    auto setClock = [&](TClock::time_point to) {
      clock_->Set(to);
      checker_->Wake();
      if (c.rebuiltAtOnce) scheduler_->GenerateBellSchedule();
      ASSERT_TRUE(checker_->WaitIdle(kIdleBound));
      observe();
    };
    RunUntil(jumpAt, observe);
    ASSERT_NO_FATAL_FAILURE(setClock(wrongTo));
    RunUntil(wrongTo + 20s, observe);
    ASSERT_NO_FATAL_FAILURE(setClock(rightAt));
    RunUntil(At(kDay, 8, 13, 0), observe);

    std::map<int, std::vector<std::string>> rang;
    for (const auto& call : starter_->Calls()) {
      if (!call.worker->start) {
        rang[call.data.itemid].push_back(Show(call.calledAt));
      } else if (const auto o = opened.find(call.worker.get()); o != opened.end()) {
        rang[call.data.itemid].push_back(Show(o->second));
      }
    }
    const std::string log = LogText();
    std::set<int> lateItems;
    for (const auto& [zone, item] : rungAtJump) lateItems.insert(item);
    for (const auto& [item, t] : due) {
      SCOPED_TRACE("the bell of " + Show(t));
      const std::size_t logged = NotRungLines(log, item);
      // Rang at its own time, unless its time passed while the clock was
      // wrong; the one rung late at the jump rang there too.
      const bool lost = t > jumpAt && t <= rightAt;
      const bool late = lateItems.count(item) > 0;
      std::vector<std::string> expected;
      if (late) expected.push_back(Show(wrongTo));
      if (!lost) expected.push_back(Show(t));
      EXPECT_EQ(rang[item], expected);
      EXPECT_EQ(logged, t > jumpAt && t <= wrongTo && !late ? 1u : 0u);
    }
    EXPECT_NE(log.find("ScheduleGenerator: Bell due again, the clock was set back before its time: item "),
              std::string::npos);
    StopTimer();
    ClearSlots();
    scheduler_.reset();
  }
}

// However the clock moved forward (a step, reported or not, a pause, a
// suspend), each zone's latest bell it jumped that is less than a minute
// behind rings at once; the bells further behind, and a zone's earlier ones,
// are logged and not rung. A bell rung late because the clock was set
// forward rings again at its time when the clock is set back before it; a
// bell that rang at its time never rings twice.
TEST_F(BellTimer, AForwardJumpRingsEachZonesLatestBellLessThanAMinuteBehind) {
  const auto t = [](int h, int m, int s, int ms = 0) { return At(kDay, h, m, s, ms); };
  const auto start = t(7, 59, 50, 300);
  const auto jumpAt = t(8, 0, 0, 300);
  const TClockMoveCase cases[] = {
      {"a 61 s step",
       start,
       t(8, 1, 35),
       {{jumpAt, t(8, 1, 1, 300)}},
       {{"08:00:02", "Hall", {t(8, 1, 1, 300)}}, {"08:01:30", "Hall", {t(8, 1, 30)}}}},
      {"a 61 s step nobody reports",
       start,
       t(8, 1, 35),
       {{jumpAt, t(8, 1, 1, 300), false, false}},
       {{"08:00:02", "Hall", {t(8, 1, 1, 300)}}, {"08:01:30", "Hall", {t(8, 1, 30)}}}},
      {"a 75 s step",
       start,
       t(8, 1, 35),
       {{jumpAt, t(8, 1, 15, 300)}},
       {{"08:00:10", "Hall", {}, true},
        {"08:00:20", "Hall", {t(8, 1, 15, 300)}},
        {"08:00:14", "Gym", {}, true},
        {"08:01:30", "Gym", {t(8, 1, 30)}}}},
      // 59 s behind rings, 60 s behind does not; of the hall's two bells
      // under a minute behind only the later rings.
      {"a 90 s step",
       start,
       t(8, 1, 35),
       {{t(8, 0, 0), t(8, 1, 30)}},
       {{"08:00:20", "Hall", {}, true},
        {"08:00:40", "Hall", {}, true},
        {"08:00:45", "Hall", {t(8, 1, 30)}},
        {"08:00:30", "Gym", {}, true},
        {"08:00:31", "Yard", {t(8, 1, 30)}}}},
      {"an 80 s pause",
       start,
       t(8, 1, 45),
       {{jumpAt, t(8, 1, 20, 300), true}},
       {{"08:00:15", "Gym", {}, true},
        {"08:01:10", "Hall", {t(8, 1, 20, 300)}},
        {"08:01:40", "Hall", {t(8, 1, 40)}}}},
      {"an 80 s suspend: the wall clock jumps, the monotonic clock stands",
       start,
       t(8, 1, 45),
       {{jumpAt, t(8, 1, 20, 300)}},
       {{"08:00:15", "Gym", {}, true},
        {"08:01:10", "Hall", {t(8, 1, 20, 300)}},
        {"08:01:40", "Hall", {t(8, 1, 40)}}}},
      // The bell rung late at the step comes round again; the one that rang
      // at its time on the stepped clock does not.
      {"30 s forward, set right 10 s later",
       start,
       t(8, 0, 50),
       {{jumpAt, t(8, 0, 30, 300)}, {t(8, 0, 40, 300), t(8, 0, 10, 300)}},
       {{"07:59:55", "Yard", {t(7, 59, 55)}},
        {"08:00:20", "Hall", {t(8, 0, 30, 300), t(8, 0, 20)}},
        {"08:00:45", "Gym", {t(8, 0, 45)}}}},
      {"600 s forward by mistake, set right 20 s later",
       start,
       t(8, 11, 0),
       {{jumpAt, t(8, 10, 0, 300)}, {t(8, 10, 20, 300), t(8, 0, 20, 300)}},
       {{"08:00:10", "Hall", {}, true},  // its time passed while the clock was wrong
        {"08:05:00", "Hall", {t(8, 5, 0)}, true},
        {"08:09:30", "Hall", {t(8, 10, 0, 300), t(8, 9, 30)}},
        {"08:10:10", "Hall", {t(8, 10, 10)}},  // rang at its time while the clock was wrong
        {"08:03:00", "Gym", {t(8, 3, 0)}, true}}},
  };
  for (const auto& c : cases) ASSERT_NO_FATAL_FAILURE(RunClockMoves(c));
}

// A host paused over several bells (a virtual machine paused, SIGSTOP): on
// waking, each zone rings once, its latest missed bell (a relay zone pulses
// once), and the bells after ring on time.
TEST_F(BellTimer, APausedHostRingsEachZoneOnce) {
  struct TCase {
    const char* name;
    int zones;           // a bell zone, a relay zone, then rooms
    bool rebuiltAtOnce;  // a command rebuilds the list as the host wakes
    bool early;          // bells are started ahead of their time
  };
  const TCase cases[] = {
      {"a bell zone and a relay zone", 2, false, false},
      {"a bell zone and a relay zone, a rebuild as the host wakes", 2, true, false},
      {"a bell zone and a relay zone, started ahead", 2, false, true},
      {"25 zones: the list ends before the pause does", 25, false, false},
      {"25 zones, started ahead, a rebuild as the host wakes", 25, true, true},
  };
  const auto pausedAt = At(kDay, 8, 0, 9, 900);  // after the 08:00:10 bells were started ahead
  const auto wokenAt = At(kDay, 8, 0, 32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    db_->Exec("delete from zone");
    std::map<int, std::pair<int, TClock::time_point>> bells;  // item: zone, time
    for (int z = 1; z <= c.zones; ++z) {
      const int zone = AddZone(z == 1 ? "Hall" : z == 2 ? "USB Relay 3" : "Room " + std::to_string(z));
      for (auto t = At(kDay, 8, 0, 0); t <= At(kDay, 8, 1, 0); t += 10s) {
        TItem it = Bell(IsoTime(LocalDateTime(t).time), zone);
        if (z == 2) it.soundfile = "2";  // a pulse of two seconds
        bells[AddItem(day_, it)] = {zone, t};
      }
    }
    NewStarter(c.early);
    StartTimer();
    TOpened opened;
    auto observe = [&] { NoteOpened(opened); };
    RunUntil(pausedAt, observe);
    // Both clocks move on: a pause, not a clock set.
    clock_->Advance(wokenAt - pausedAt);
    if (c.rebuiltAtOnce) scheduler_->GenerateBellSchedule();
    ASSERT_TRUE(checker_->WaitIdle(kIdleBound));
    observe();
    RunUntil(At(kDay, 8, 1, 5), observe);

    std::map<int, std::vector<std::string>> rang;  // by zone
    for (const auto& call : starter_->Calls()) {
      const auto o = opened.find(call.worker.get());
      if (call.worker->start && o == opened.end()) {
        EXPECT_TRUE(call.worker->WaitFinished()) << "a bell started ahead and passed over still waits";
        continue;
      }
      const auto at = call.worker->start ? o->second : call.calledAt;
      rang[call.data.zoneid].push_back(Show(bells.at(call.data.itemid).second) + " at " + Show(at));
    }
    const std::string log = LogText();
    for (const auto& [item, zt] : bells) {
      const auto t = zt.second;
      const bool missed = t == At(kDay, 8, 0, 10) || t == At(kDay, 8, 0, 20);
      const std::string line = "Bell not rung, a later bell of its zone is due with it: item " +
                               std::to_string(item) + " ";
      EXPECT_EQ(log.find(line) != std::string::npos, missed) << "the bell of " << Show(t);
    }
    std::vector<std::string> expected;
    for (const auto& [t, at] : std::vector<std::pair<TClock::time_point, TClock::time_point>>{
             {At(kDay, 8, 0, 0), At(kDay, 8, 0, 0)},
             {At(kDay, 8, 0, 30), wokenAt},
             {At(kDay, 8, 0, 40), At(kDay, 8, 0, 40)},
             {At(kDay, 8, 0, 50), At(kDay, 8, 0, 50)},
             {At(kDay, 8, 1, 0), At(kDay, 8, 1, 0)}})
      expected.push_back(Show(t) + " at " + Show(at));
    ASSERT_EQ(rang.size(), static_cast<std::size_t>(c.zones));
    for (const auto& [zone, times] : rang) EXPECT_EQ(times, expected) << "zone " << zone;
    StopTimer();
    ClearSlots();
    scheduler_.reset();
  }
}

TEST_F(BellTimer, AFailedStartIsNeitherRepeatedNorSpun) {
  const int hall = AddZone("Hall");
  const int gym = AddZone("Gym");
  AddItem(day_, Bell("08:00:00", hall));
  AddItem(day_, Bell("08:00:00", gym));
  starter_->failNext = 1;
  StartTimer();

  RunUntil(At(kDay, 8, 0, 0));
  TClock::time_point wake;
  ASSERT_TRUE(checker_->WaitIdle(kIdleBound, &wake));
  // Backed off to the next tick instead of trying again at once.
  EXPECT_EQ(Show(wake), Show(At(kDay, 8, 0, 0, 300)));
  EXPECT_TRUE(gshowbelltimererror.load());
  EXPECT_EQ(gbelltimererror(), "Error creating thread.");
  EXPECT_FALSE(gSoundSlots().IsActive(1));  // the failed bell's claim was given back

  RunUntil(At(kDay, 8, 0, 5));
  ASSERT_EQ(starter_->failedCalls.size(), 1u);
  EXPECT_EQ(starter_->failedCalls[0].data.zoneid, hall);
  const auto calls = starter_->Calls();
  ASSERT_EQ(calls.size(), 1u);  // the hall bell is not tried again
  EXPECT_EQ(calls[0].data.zoneid, gym);
  EXPECT_EQ(calls[0].data.slot, 1);
  EXPECT_EQ(Show(calls[0].calledAt), Show(At(kDay, 8, 0, 0, 300)));
  const std::string log = LogText();
  EXPECT_NE(log.find("ERROR: Error creating thread."), std::string::npos);
  EXPECT_NE(log.find("BellTimer: Error in BellTimer: no thread for you"), std::string::npos);
}

// A lesson change in more zones than ever played at once: every bell gets a
// slot of its own, and a bell still sounding is never cut to make room. Only
// with every slot taken are the bells whose sound is over stopped, and a bell
// that still finds no room is named with its zone. A site of more zones has
// room for as many more bells.
TEST_F(BellTimer, EveryBellOfABusySecondGetsASlot) {
  // The slots of a site of up to 1000 zones.
  constexpr int kLast = TSoundSlotTable::kFirstBellSlot - 1 + TSoundSlotTable::kLeastBellSlots;
  struct TCase {
    const char* name;
    int siteZones;
    int busySlots;      // slots 1 to busySlots hold bells that do not end by themselves
    int soundOverSlots;  // of those, slots 1 to soundOverSlots are past their sound
    int dueZones;       // bells due in the same second, one per zone
    bool fileBells;
    int expectedStarts;
    const char* logLine;  // "" : none expected
  };
  const TCase cases[] = {
      {"100 zones beside 80 sounding bells", 500, 80, 0, 100, true, 100, ""},
      {"500 zones at once", 500, 0, 0, 500, true, 500, ""},
      {"every slot taken, three past their sound", 500, kLast, 3, 3, true, 3,
       "BellTimer: Every bell slot is taken; stopping 3 bells whose sound is over"},
      {"every slot taken and sounding, file bells", 500, kLast, 0, 2, true, 0,
       "ERROR: Bells not rung, every bell slot holds a bell still sounding: Zone 1 ("},
      {"every slot taken and sounding, a sequence bell", 500, kLast, 0, 1, false, 0,
       "ERROR: Bells not rung, every bell slot holds a bell still sounding: Zone 1 ("},
      {"a site of 1100 zones, as many bells sounding as 1000 zones hold", 1100, kLast, 0, 3, true, 3, ""},
  };
  std::vector<int> zones;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    while (static_cast<int>(zones.size()) < c.siteZones)
      zones.push_back(AddZone("Zone " + std::to_string(zones.size() + 1)));
    db_->Exec("delete from scheduleitem");
    for (int z = 0; z < c.dueZones; ++z) AddItem(day_, Bell("08:00:00", zones[z], c.fileBells));
    clock_->Set(At(kDay, 7, 59, 58, 300));
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
    starter_->stubborn = true;
    SetBellTimerError("");
    gshowbelltimererror = false;
    std::vector<std::shared_ptr<TFakeBellWorker>> busy;
    for (int s = 1; s <= c.busySlots; ++s) {
      busy.push_back(OccupySlot(s, 100000 + s, s > c.soundOverSlots, false));
      busy.back()->soundOver = s <= c.soundOverSlots;
    }
    StartTimer();

    RunUntil(At(kDay, 8, 0, 1));
    const auto calls = starter_->Calls();
    ASSERT_EQ(static_cast<int>(calls.size()), c.expectedStarts);
    std::set<int> slots;
    for (const auto& call : calls) slots.insert(call.data.slot);
    EXPECT_EQ(static_cast<int>(slots.size()), c.expectedStarts) << "two bells share a slot";
    for (int s = 1; s <= c.busySlots; ++s) {
      const bool outlived = s <= c.soundOverSlots;
      EXPECT_EQ(busy[s - 1]->stopRequests.load(), outlived ? 1 : 0) << "slot " << s;
      if (!outlived) {
        EXPECT_TRUE(gSoundSlots().IsActive(s)) << "slot " << s;
      }
    }
    // Not one of the new bells was asked to stop either.
    for (const auto& call : calls) EXPECT_EQ(call.worker->stopRequests.load(), 0) << "slot " << call.data.slot;
    const std::string log = LogText();
    EXPECT_EQ(log.find("Too many threads"), std::string::npos);
    if (*c.logLine) {
      EXPECT_NE(log.find(c.logLine), std::string::npos);
    }
    if (c.expectedStarts == c.dueZones) {
      EXPECT_FALSE(gshowbelltimererror.load());
    } else {
      EXPECT_TRUE(gshowbelltimererror.load());
      EXPECT_NE(gbelltimererror().find("Zone 1 (" + std::to_string(zones[0]) + ")"), std::string::npos)
          << gbelltimererror();
      EXPECT_NE(log.find("BellTimer: Bell not rung, every bell slot holds a bell still sounding: item"),
                std::string::npos);
    }
    StopTimer();
    ClearSlots();
    busy.clear();
  }
  // The process's table, as the next test's timer would find it.
  gSoundSlots().FitZones(0);
}

// The slot table's bound follows the zones counted with the list, by the
// thread that built it: the timer's own thread reads no count, so a disk
// that hangs under the zone table holds up no bell. Here the zone table is
// out of the timer's reach from the moment the list is built.
TEST_F(BellTimer, TheSlotTableFitsTheZonesCountedWithTheList) {
  struct TCase {
    const char* name;
    int siteZones;
    int lastSlot;
  };
  const TCase cases[] = {
      {"a site of 100 zones keeps the least table", 100, 2000},
      {"a site of 1100 zones, two slots a zone", 1100, 2200},
  };
  int zones = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (; zones < c.siteZones; ++zones) AddZone("Zone " + std::to_string(zones + 1));
    // Neither case's size: the timer must set it.
    gSoundSlots().FitZones(5000);
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
    scheduler_ = std::make_shared<TBellScheduler>();
    scheduler_->GenerateBellSchedule();
    EXPECT_EQ(scheduler_->Snapshot().zones, c.siteZones);
    const std::size_t logFrom = LogText().size();
    db_->Exec("alter table zone rename to zone_out_of_reach");
    checker_ = std::make_shared<TBellChecker>(scheduler_, starter_, clock_, TBellChecker::kZoneStopWait);
    checker_->Start();
    ASSERT_TRUE(checker_->WaitIdle(kIdleBound));
    EXPECT_EQ(gSoundSlots().LastBellSlot(), c.lastSlot);
    StopTimer();
    db_->Exec("alter table zone_out_of_reach rename to zone");
    EXPECT_EQ(LogText().find("Error running qry", logFrom), std::string::npos) << LogText().substr(logFrom);
  }
  gSoundSlots().FitZones(0);
}

TEST_F(BellTimer, ShutdownEndsTheThread) {
  struct TCase {
    const char* name;
    bool processShutdown;
  };
  const TCase cases[] = {{"the owner stops it", false}, {"the process shuts down", true}};
  const int hall = AddZone("Hall");
  AddItem(day_, Bell("08:00:00", hall));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Set(At(kDay, 7, 59, 58, 300));
    StartTimer();
    if (c.processShutdown) {
      ShuttingDown = true;
      checker_->Wake();
      ASSERT_TRUE(checker_->WaitIdle(kIdleBound));
    } else {
      checker_->Stop();
    }
    EXPECT_TRUE(checker_->finished());
    EXPECT_TRUE(checker_->stopped());
    EXPECT_FALSE(checker_->bellcheckexecuting());
    EXPECT_TRUE(checker_->WaitUntilNotExecuting(0ms));
    // Nothing rings once the thread has ended.
    clock_->Set(At(kDay, 8, 0, 5));
    StopTimer();
    EXPECT_TRUE(starter_->Calls().empty());
    ShuttingDown = false;
  }
  EXPECT_NE(LogText().find("BellTimer: Timer Thread Stopped"), std::string::npos);
}

TEST_F(BellTimer, ASipZoneBellMovedBeforeMidnightFiresOnce) {
  struct TCase {
    const char* name;
    bool file;
  };
  const TCase cases[] = {{"a file bell", true}, {"a sequence bell", false}};
  const TDate nextDay = Ymd(2024, 3, 26);
  gSettings.SetSIPDelay(30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    const int item = AddItem(day_, Bell("00:00:10", AddZone("SIP:20"), c.file));
    clock_->Set(At(kDay, 23, 59, 20, 300));
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
    StartTimer();

    RunUntil(At(nextDay, 0, 1, 0));
    const auto calls = starter_->Calls();
    ASSERT_EQ(calls.size(), 1u) << "started " << calls.size() << " times";
    EXPECT_EQ(calls[0].data.itemid, item);
    EXPECT_EQ(Show(calls[0].calledAt), Show(At(kDay, 23, 59, 40)));
    StopTimer();
    ClearSlots();
  }
}

TEST_F(BellTimer, ABellDueWhileTheScanIsBusyFiresOnce) {
  struct TCase {
    const char* name;
    bool commandRebuild;  // a command rebuilds the list while the scan runs
  };
  const TCase cases[] = {{"a slow scan", false}, {"a slow scan and a rebuild by command", true}};
  const int hall = AddZone("Hall");
  const int gym = AddZone("Gym");
  const int first = AddItem(day_, Bell("08:00:00", hall));
  const int second = AddItem(day_, Bell("08:00:01", gym));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_->Set(At(kDay, 7, 59, 50, 300));
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
    std::thread command;
    // The first bell's start takes 1.5 s; the second falls due meanwhile.
    starter_->onStart = [&](const TBellEventData& d) {
      if (d.itemid != first) return;
      clock_->Set(At(kDay, 8, 0, 1, 500));
      if (c.commandRebuild) command = std::thread([this] { scheduler_->GenerateBellSchedule(); });
    };
    StartTimer();

    RunUntil(At(kDay, 8, 0, 5));
    if (command.joinable()) command.join();
    RunUntil(At(kDay, 8, 0, 10));
    const auto calls = starter_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].data.itemid, first);
    EXPECT_EQ(calls[1].data.itemid, second);
    EXPECT_EQ(Show(calls[1].calledAt), Show(At(kDay, 8, 0, 1, 500)));
    StopTimer();
    ClearSlots();
  }
}

// A school's lesson change: one bell per zone at the same second, in zones
// of every kind. A SIP zone's bell is kept SIPDelay later than the others,
// so its advance brings it into the same second.
class BusySecond : public BellTimer {
 protected:
  static constexpr int kSipDelay = 3;

  void SetUp() override {
    BellTimer::SetUp();
    gSettings.SetSIPDelay(kSipDelay);
    gSettings.SetEnableSIPDest(false);
  }

  struct TBell {
    int itemid;
    TClock::time_point due;  // when it should ring
  };
  static std::string Rang(TClock::time_point at, int itemid) { return Show(at) + " item " + std::to_string(itemid); }
  // Zone n (from 1) gets a bell at each of the seconds, of kind n % 6: a
  // file, a sequence, a playlist, a random file, a relay pulse, a SIP zone.
  std::vector<TBell> AddZones(int zones, const std::vector<TClock::time_point>& seconds) {
    std::vector<TBell> bells;
    for (int n = 1; n <= zones; ++n) {
      const int kind = n % 6;
      const std::string name = kind == 4 ? "USB Relay " + std::to_string(n)
                               : kind == 5 ? "SIP:" + std::to_string(n)
                                           : "Room " + std::to_string(n);
      const int zone = AddZone(name);
      for (const auto& due : seconds) {
        TItem it = Bell(TimeOf(kind == 5 ? due + std::chrono::seconds(kSipDelay) : due), zone, kind != 1);
        if (kind == 2 || kind == 3) it.soundfile = "";
        if (kind == 2) it.playlist = "/lists/a.m3u";
        if (kind == 3) it.randomfiledir = "/random";
        if (kind == 4) it.soundfile = "5";  // a pulse of five seconds
        bells.push_back({AddItem(day_, it), due});
      }
    }
    return bells;
  }
  static std::string TimeOf(TClock::time_point t) { return IsoTime(LocalDateTime(t).time); }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(BusySecond, EveryBellOfTheSecondRings) {
  enum class TEdit {
    None,
    JustBefore,  // a bell added in the busy second once its bells were readied
    WhileStarting,  // a bell added for later while the busy second's bells start
    Within,  // a rebuild half a second after the bells started
  };
  struct TCase {
    const char* name;
    int zones;
    bool nextSecond;  // every zone rings in the second after too
    bool early;       // bells are started ahead of their time
    TEdit edit;
  };
  const TCase cases[] = {
      {"19 zones", 19, false, false, TEdit::None},
      {"20 zones", 20, false, false, TEdit::None},
      {"21 zones", 21, false, false, TEdit::None},
      {"60 zones", 60, false, false, TEdit::None},
      {"21 zones, the next second too", 21, true, false, TEdit::None},
      {"60 zones started ahead of their time", 60, false, true, TEdit::None},
      {"21 zones started ahead, the next second too", 21, true, true, TEdit::None},
      {"21 zones, a bell added to the second just before it", 21, false, true, TEdit::JustBefore},
      {"21 zones, a bell added while they start", 21, false, false, TEdit::WhileStarting},
      {"21 zones, a rebuild within the second", 21, true, false, TEdit::Within},
  };
  const auto busy = At(kDay, 8, 0, 0);
  const auto next = At(kDay, 8, 0, 1);
  const auto later = At(kDay, 8, 0, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    db_->Exec("delete from zone");
    std::vector<TClock::time_point> seconds{busy, later};
    if (c.nextSecond) seconds.push_back(next);
    std::vector<TBell> bells = AddZones(c.zones, seconds);
    const int added = AddZone("Added");
    auto edit = [&](TClock::time_point due) {
      bells.push_back({AddItem(day_, Bell(TimeOf(due), added)), due});
      scheduler_->GenerateBellSchedule();
    };
    NewStarter(c.early);
    std::thread command;
    if (c.edit == TEdit::WhileStarting) {
      starter_->onStart = [&, spawned = false](const TBellEventData&) mutable {
        if (std::exchange(spawned, true)) return;
        command = std::thread([&] { edit(At(kDay, 8, 0, 5)); });
      };
    }
    StartTimer();

    // A bell started ahead rings when its start opens: first seen open at
    // the wake of its time.
    TOpened opened;
    auto observe = [&] { NoteOpened(opened); };
    if (c.edit == TEdit::JustBefore) {
      RunUntil(At(kDay, 7, 59, 59, 900), observe);
      edit(busy);
    } else if (c.edit == TEdit::Within) {
      RunUntil(At(kDay, 8, 0, 0, 500), observe);
      edit(later);
    }
    RunUntil(At(kDay, 8, 0, 5), observe);
    if (command.joinable()) command.join();
    // The bells of the busy second end, so the later ones find free slots.
    starter_->FinishAll();
    RunUntil(At(kDay, 8, 0, 20), observe);

    // Each bell once, at its time.
    std::vector<std::string> rang, expected;
    for (const auto& call : starter_->Calls()) {
      const auto ringing = opened.find(call.worker.get());
      if (call.worker->start && ringing == opened.end()) {
        ADD_FAILURE() << "item " << call.data.itemid << " was started ahead and never began";
        continue;
      }
      rang.push_back(Rang(call.worker->start ? ringing->second : call.calledAt, call.data.itemid));
    }
    for (const auto& b : bells) expected.push_back(Rang(b.due, b.itemid));
    EXPECT_EQ(Sorted(rang), Sorted(expected));
    EXPECT_EQ(LogText().find("not rung"), std::string::npos) << LogText();
    StopTimer();
    ClearSlots();
  }
}

// A moment with more bells than the list holds ends the list. Its bells
// begin on the list they were readied from even when the timer wakes a
// little after their time, as it always does on a real clock: a rebuild
// first would hold every one of them up by its database reads.
TEST_F(BusySecond, TheBellsThatEndTheListBeginWithoutARebuild) {
  struct TCase {
    const char* name;
    bool early;  // bells are started ahead of their time
    std::chrono::milliseconds late;  // how late the timer wakes
  };
  const TCase cases[] = {
      {"started at their time, woken on time", false, 0ms},
      {"started at their time, woken 3 ms late", false, 3ms},
      {"started ahead, woken on time", true, 0ms},
      {"started ahead, woken 3 ms late", true, 3ms},
      {"started ahead, woken 999 ms late", true, 999ms},
  };
  constexpr int kZones = 30;
  const auto busy = At(kDay, 8, 0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    db_->Exec("delete from zone");
    AddZones(kZones, {busy, At(kDay, 8, 0, 10)});
    NewStarter(c.early);
    std::mutex m;
    std::vector<std::uint64_t> began;  // the list each bell of the moment began on
    starter_->onBegin = [&](const TBellEventData&) {
      const auto generation = scheduler_->Generation();
      std::lock_guard<std::mutex> l(m);
      began.push_back(generation);
    };
    StartTimer();
    RunUntil(busy - 100ms);
    const auto readied = scheduler_->Generation();
    clock_->Set(busy + c.late);
    ASSERT_TRUE(checker_->WaitIdle(kIdleBound));
    {
      std::lock_guard<std::mutex> l(m);
      EXPECT_EQ(began, std::vector<std::uint64_t>(kZones, readied));
    }
    EXPECT_EQ(LogText().find("not rung"), std::string::npos) << LogText();
    StopTimer();
    starter_->onBegin = nullptr;
    ClearSlots();
    scheduler_.reset();
  }
}

// Whatever the timer cannot ring is named in the log, once.
TEST_F(BusySecond, ABellNotRungIsLogged) {
  struct TCase {
    const char* name;
    std::function<void()> at075955;  // what happens at 07:59:55
    const char* why;
    bool someRing;  // the bells after the switch or the set
  };
  const TCase cases[] = {
      {"scheduling switched off over the second, on again at 08:00:05",
       [&] {
         gSettings.SetEnableScheduler(false);
         scheduler_->GenerateBellSchedule();
       },
       "scheduling was off", true},
      // Five minutes past, neither the list's bells nor those after it ring.
      {"the clock set forward to 08:05:00",
       [&] {
         clock_->Set(At(kDay, 8, 5, 0));
         checker_->Wake();
       },
       "the clock was set forward past its time", false},
  };
  const auto busy = At(kDay, 8, 0, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    db_->Exec("delete from zone");
    const std::vector<TBell> bells = AddZones(25, {busy, At(kDay, 8, 0, 10)});
    clock_->Set(At(kDay, 7, 59, 50, 300));
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
    StartTimer();
    RunUntil(At(kDay, 7, 59, 55));
    c.at075955();
    RunUntil(At(kDay, 8, 0, 5));
    if (!gSettings.EnableScheduler()) {
      gSettings.SetEnableScheduler(true);
      scheduler_->GenerateBellSchedule();
    }
    RunUntil(At(kDay, 8, 6, 0));

    std::set<int> rang;
    for (const auto& call : starter_->Calls()) EXPECT_TRUE(rang.insert(call.data.itemid).second);
    const std::string log = LogText();
    int logged = 0;
    for (const auto& b : bells) {
      const std::string line = std::string("Bell not rung, ") + c.why + ": item " + std::to_string(b.itemid) + " ";
      std::size_t times = 0;
      for (auto p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++times;
      EXPECT_EQ(times + rang.count(b.itemid), 1u) << "item " << b.itemid << " rang " << rang.count(b.itemid)
                                                  << " times and was logged " << times << " times";
      logged += static_cast<int>(times);
    }
    EXPECT_GT(logged, 0);
    EXPECT_EQ(!rang.empty(), c.someRing);
    StopTimer();
    ClearSlots();
  }
}

// The same timer in a zone with daylight saving time: Europe/Berlin leaves
// out 02:00 to 03:00 on 31 March 2024 and has it twice on 27 October 2024.
class BellTimerInBerlin : public BellTimer {
 protected:
  void SetUp() override {
    BellTimer::SetUp();
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  static TClock::time_point Utc(TDate d, int h, int m, int s) {
    return std::chrono::sys_days(d) + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
  }
};

TEST_F(BellTimerInBerlin, ABellInAChangedHourRingsOnce) {
  struct TCase {
    const char* name;
    TDate day;
    TClock::time_point from, rebuildAt, until, expected;
    int zones = 1;  // each with a bell at 02:30
  };
  const TDate spring = Ymd(2024, 3, 31);
  const TDate autumn = Ymd(2024, 10, 27);
  const TCase cases[] = {
      // 02:30 does not exist: it rings at 03:00 CEST, the first moment after.
      {"spring: a skipped time", spring, Utc(spring, 0, 59, 50), Utc(spring, 1, 20, 0), Utc(spring, 1, 31, 0),
       Utc(spring, 1, 0, 0)},
      // 02:30 comes twice: it rings at 02:30 CEST only, also when the list
      // is rebuilt during the second 02:00 to 03:00.
      {"autumn: a repeated time", autumn, Utc(autumn, 0, 29, 50), Utc(autumn, 1, 29, 0), Utc(autumn, 1, 31, 0),
       Utc(autumn, 0, 30, 0)},
      {"spring: 21 zones at a skipped time", spring, Utc(spring, 0, 59, 50), Utc(spring, 1, 20, 0),
       Utc(spring, 1, 31, 0), Utc(spring, 1, 0, 0), 21},
      {"autumn: 21 zones at a repeated time", autumn, Utc(autumn, 0, 29, 50), Utc(autumn, 1, 29, 0),
       Utc(autumn, 1, 31, 0), Utc(autumn, 0, 30, 0), 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_->Exec("delete from scheduleitem");
    std::vector<int> items;
    for (int z = 0; z < c.zones; ++z) items.push_back(AddItem(day_, Bell("02:30:00", AddZone("Hall"))));
    clock_->Set(c.from);
    starter_ = std::make_shared<TFakeBellStarter>(clock_);
    StartTimer();

    bool rebuilt = false;
    RunUntil(c.until, [&] {
      if (rebuilt || clock_->Now() < c.rebuildAt) return;
      rebuilt = true;
      scheduler_->GenerateBellSchedule();
    });
    EXPECT_TRUE(rebuilt);
    const auto calls = starter_->Calls();
    ASSERT_EQ(calls.size(), items.size()) << "rang " << calls.size() << " times";
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].data.itemid, items[i]);
      EXPECT_EQ(calls[i].calledAt, c.expected) << Show(calls[i].calledAt);
    }
    StopTimer();
    ClearSlots();
  }
}

// A forward jump across the hour left out in spring: 02:30 rings at 03:00
// CEST, the first moment after it, and counts as behind from then.
TEST_F(BellTimerInBerlin, AForwardJumpAcrossTheChangeRingsTheBellLessThanAMinuteBehind) {
  const TDate spring = Ymd(2024, 3, 31);
  const TClockMoveCase cases[] = {
      {"a 75 s step from 01:59:30 CET to 03:00:45 CEST",
       Utc(spring, 0, 59, 20),
       Utc(spring, 1, 1, 5),
       {{Utc(spring, 0, 59, 30), Utc(spring, 1, 0, 45)}},
       {{"01:59:35", "Gym", {}, true},
        {"02:30:00", "Hall", {Utc(spring, 1, 0, 45)}},
        {"03:01:00", "Gym", {Utc(spring, 1, 1, 0)}}}},
      {"an 80 s pause from 01:59:50 CET to 03:01:10 CEST",
       Utc(spring, 0, 59, 40),
       Utc(spring, 1, 1, 15),
       {{Utc(spring, 0, 59, 50), Utc(spring, 1, 1, 10), true}},
       {{"02:30:00", "Hall", {}, true}, {"03:01:00", "Gym", {Utc(spring, 1, 1, 10)}}}},
  };
  for (const auto& c : cases) ASSERT_NO_FATAL_FAILURE(RunClockMoves(c));
}

// The clock set ten minutes forward by mistake across the hour left out in
// spring, and set right 20 s later: the bells jumped over ring at their own
// local times (02:30 at 03:00 CEST, the first moment after it), once.
TEST_F(BellTimerInBerlin, ABellJumpedOverAcrossTheChangeRingsWhenTheClockComesBack) {
  const TDate spring = Ymd(2024, 3, 31);
  struct TBell {
    const char* local;
    std::optional<TClock::time_point> rings;
  };
  const TBell bells[] = {
      {"01:59:10", std::nullopt},                // passed while the clock was wrong
      {"01:59:40", Utc(spring, 0, 59, 40)},      // CET
      {"02:30:00", Utc(spring, 1, 0, 0)},        // left out: 03:00 CEST
      {"03:05:00", Utc(spring, 1, 5, 0)},        // CEST
      {"03:09:10", Utc(spring, 1, 9, 10)},       // rang while the clock was wrong, not again
  };
  std::map<int, const TBell*> items;
  for (const auto& b : bells) items[AddItem(day_, Bell(b.local, AddZone("Hall")))] = &b;
  clock_->Set(Utc(spring, 0, 58, 50));
  StartTimer();
  RunUntil(Utc(spring, 0, 59, 0));
  clock_->Set(Utc(spring, 1, 9, 0));
  checker_->Wake();
  RunUntil(Utc(spring, 1, 9, 20));
  clock_->Set(Utc(spring, 0, 59, 20));
  checker_->Wake();
  RunUntil(Utc(spring, 1, 12, 0));

  std::map<int, std::vector<std::string>> rang;
  for (const auto& call : starter_->Calls()) rang[call.data.itemid].push_back(Show(call.calledAt));
  for (const auto& [item, b] : items) {
    SCOPED_TRACE(b->local);
    EXPECT_EQ(rang[item], b->rings ? std::vector<std::string>{Show(*b->rings)} : std::vector<std::string>{});
  }
}

}  // namespace
