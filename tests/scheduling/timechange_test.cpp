/*
 * Checks how bell scheduling reacts when the system clock jumps: the handler that rebuilds the
 * schedule, the bell timer that replans its wait, the watcher that reports a change, and starting
 * and stopping it all. The tests set the clock themselves and call WaitIdle, so the timer thread
 * settles before its wake time or the started bells are read. The scheduler and checker are
 * process-wide, so they are taken down after each test.
 */
#include <gtest/gtest.h>

#include "core/dummy.h"
#include "scheduling/bellscheduling.h"
#include "scheduling/belltimer.h"
#include "scheduling/schedulegenerator.h"
#include "scheduling/timechange.h"
#include "schedtestutil.h"

namespace {

const TDate kChangeDay = Ymd(2024, 3, 25);

class TimeChange : public TSchedulingFixture {
 protected:
  void SetUp() override {
    TSchedulingFixture::SetUp();
    day_ = AddDaySchedule("Day");
    EveryDay(day_);
    hall_ = AddZone("Hall");
    TItem noon;
    noon.time = "12:00:00";
    noon.zone = hall_;
    AddItem(day_, noon);
    clock_->Set(At(kChangeDay, 8, 0, 0));
  }
  // Scheduling stops first, then the global scheduler and the form go, and the base fixture goes
  // last.
  void TearDown() override {
    StopBellScheduling();
    SetBellScheduler(nullptr);
    FreeHiddenForm();
    TSchedulingFixture::TearDown();
  }
  int day_ = 0;
  int hall_ = 0;
};

// The limit lies above 14 and at most at 15 minutes: 14 after the start rebuilds nothing, while 35
// is 15 after the acted-on change at 20 and gives the second rebuild.
TEST_F(TimeChange, RebuildsOnlyWhenTheLastActedOnChangeIsOldEnough) {
  struct TCase {
    const char* name;
    std::vector<std::chrono::minutes> changes;  // clock after each change, from the start
    int rebuilds;
  };
  const TCase cases[] = {
      {"10 minutes after start", {10min}, 0},
      {"14 minutes after start", {14min}, 0},
      {"20 minutes after start", {20min}, 1},
      {"a second change 5 minutes later", {20min, 25min}, 1},
      {"a second change 15 minutes later", {20min, 35min}, 2},
      {"set back before the start", {-60min}, 0},
      {"set back before the last acted-on change", {20min, 10min}, 1},
  };
  const auto start = At(kChangeDay, 8, 0, 0);
  SetBellScheduler(std::make_shared<TBellScheduler>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreeHiddenForm();
    clock_->Set(start);
    CreateHiddenForm();  // the start counts as a change
    DrainEvents();
    for (auto offset : c.changes) {
      clock_->Set(start + offset);
      HandleSystemTimeChange();
    }
    EXPECT_EQ(CountScheduleUpdates(), c.rebuilds);
  }
  EXPECT_NE(LogText().find("System time changed. Updating schedule."), std::string::npos);
}

TEST_F(TimeChange, TheTimerReplansWhenTheClockIsSetBack) {
  TItem early;
  early.time = "07:00:05";
  early.zone = hall_;
  AddItem(day_, early);
  clock_->Set(At(kChangeDay, 6, 0, 0));
  // Created at 6:00, so the change handled at 7:00 comes 60 minutes later and is old enough to act
  // on.
  CreateHiddenForm();
  clock_->Set(At(kChangeDay, 8, 0, 0, 300));
  auto scheduler = std::make_shared<TBellScheduler>();
  SetBellScheduler(scheduler);
  scheduler->GenerateBellSchedule();
  auto checker = std::make_shared<TBellChecker>(scheduler, starter_, clock_);
  SetBellChecker(checker);
  checker->Start();
  ASSERT_TRUE(checker->WaitIdle(10s));

  // Set back an hour: the timer's wait still points at the old time.
  clock_->Set(At(kChangeDay, 7, 0, 0));
  TClock::time_point wake;
  ASSERT_TRUE(checker->WaitIdle(10s, &wake));
  EXPECT_GT(wake, At(kChangeDay, 8, 0, 0));

  HandleSystemTimeChange();
  ASSERT_TRUE(checker->WaitIdle(10s, &wake));
  EXPECT_LE(wake, At(kChangeDay, 7, 0, 1));
  // The rebuilt list holds the 07:00:05 bell again; it rings on time.
  while (clock_->Now() < At(kChangeDay, 7, 0, 6)) {
    // Steps to the wake time the timer asked for; the cap at 07:00:06 ends the loop even if it
    // asks for a later one.
    clock_->Set(std::min(wake, At(kChangeDay, 7, 0, 6)));
    ASSERT_TRUE(checker->WaitIdle(10s, &wake));
  }
  const auto calls = starter_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(Show(calls[0].calledAt), Show(At(kChangeDay, 7, 0, 5)));
  checker->Stop();
  SetBellChecker(nullptr);
}

TEST_F(TimeChange, WatcherRunsTheHandlerOnItsOwnThread) {
  std::atomic<int> calls{0};
  std::thread::id handlerThread;
  TTimeChangeWatcher watcher([&] {
    handlerThread = std::this_thread::get_id();
    ++calls;
  });
  // The kernel accepts the cancel-on-set timer.
  EXPECT_TRUE(watcher.Start());
  watcher.NotifyTimeChanged();
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 1 && watcher.ChangesHandled() >= 1; }));
  EXPECT_EQ(watcher.ChangesHandled(), 1u);
  EXPECT_EQ(calls.load(), 1);
  watcher.Stop();
  // The handler writes this id without a lock, so it is read only after Stop.
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  EXPECT_NE(handlerThread, std::thread::id());
}

TEST_F(TimeChange, SchedulingStartsRebuildsOnAChangeAndStops) {
  CreateHiddenForm();
  StartBellScheduling(starter_);
  // Holding a reference lets finished() be asked after the global one is cleared.
  auto checker = gbellchecker();
  ASSERT_TRUE(checker);
  ASSERT_TRUE(gbellscheduler());
  EXPECT_EQ(gbellscheduler()->schedulecnt(), 2);  // today's and tomorrow's noon bell
  EXPECT_EQ(CountScheduleUpdates(), 1);

  // The bell timer, asleep, sees the clock set on its own and rebuilds
  // its list; what the reported change does is counted after that.
  ASSERT_TRUE(checker->WaitIdle(10s));
  // 20 minutes after the form was created, so the change reported below is old enough to act on;
  // the timer's own rebuild does not move that mark.
  clock_->Set(At(kChangeDay, 8, 20, 0));
  ASSERT_TRUE(checker->WaitIdle(10s));
  EXPECT_EQ(CountScheduleUpdates(), 1);
  NotifySystemTimeChanged();
  ASSERT_TRUE(gthlist()->WaitForMessages(5s));
  EXPECT_EQ(CountScheduleUpdates(), 1);

  StopBellScheduling();
  EXPECT_TRUE(checker->finished());
  EXPECT_FALSE(gbellchecker());
  EXPECT_FALSE(gbellscheduler());
  NotifySystemTimeChanged();  // nothing runs: nothing happens
  StopBellScheduling();
}

}  // namespace
