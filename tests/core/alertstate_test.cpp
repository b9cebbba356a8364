/*
 * Checks the object that admits one alert run at a time. Each test builds its own TAlertState and
 * starts runs through TryActivate, whose non-zero result identifies the run and whose 0 means that
 * nothing started. The fixture swaps the process-wide clock for a manual one, so change times can
 * be compared exactly.
 */
#include "core/alertstate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/globalvars.h"
#include "platform/clock.h"

namespace {

// Counts stop requests and does nothing else, so a test decides itself when a stopped run reports
// its end through RunEnded.
struct TCountingRun : TAlertRun {
  std::atomic<int> stops{0};
  void RequestStop() override { ++stops; }
};

class AlertStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 500000 hours past the epoch keeps Now() different from a default time_point, so a change
    // time that was never set can't pass for a recorded one.
    clock_ = std::make_shared<TManualClock>(TClock::time_point{} + std::chrono::hours(500000));
    saved_ = GetClock();
    SetClock(clock_);
  }
  void TearDown() override { SetClock(saved_); }

  uint64_t Start(TAlertState& s, int id, std::shared_ptr<TCountingRun>& run) {
    run = std::make_shared<TCountingRun>();
    // The callback holds its own copy of the pointer, while run lets the test read the stop
    // counter later.
    auto r = run;
    return s.TryActivate(id, [r](uint64_t) { return r; });
  }

  std::shared_ptr<TManualClock> clock_;
  std::shared_ptr<TClock> saved_;
};

TEST_F(AlertStateTest, OnlyOneOfManySimultaneousActivationsStarts) {
  TAlertState s;
  std::atomic<int> started{0};
  std::atomic<int> startsCalled{0};
  std::vector<std::thread> threads;
  for (int i = 1; i <= 16; ++i) {
    threads.emplace_back([&, i] {
      const uint64_t id = s.TryActivate(i, [&](uint64_t) {
        ++startsCalled;
        return std::make_shared<TCountingRun>();
      });
      if (id != 0) ++started;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(startsCalled.load(), 1) << "a second alert thread was started and thrown away";
  EXPECT_TRUE(s.Active());
  // Which of the ids 1 to 16 wins depends on thread timing, so only the lower bound is checked.
  EXPECT_GE(s.ActiveNotificationID(), 1);
}

TEST_F(AlertStateTest, StopReachesTheCurrentRunAndAStaleEndIsIgnored) {
  TAlertState s;
  std::shared_ptr<TCountingRun> first, second;
  const uint64_t a = Start(s, 5, first);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(s.ActiveNotificationID(), 5);
  EXPECT_EQ(NotificationChangeTime.load(), clock_->Now());

  // Three seconds on, the start's time no longer equals Now(), so the check below passes only if
  // Stop records a time of its own.
  clock_->Advance(std::chrono::seconds(3));
  EXPECT_TRUE(s.Stop());
  EXPECT_EQ(first->stops.load(), 1);
  EXPECT_FALSE(s.Active());
  EXPECT_EQ(NotificationChangeTime.load(), clock_->Now());
  EXPECT_FALSE(s.Stop()) << "a second stop with nothing running";

  const uint64_t b = Start(s, 6, second);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  // The first run ends late, after the second started: it must not end it.
  s.RunEnded(a, true);
  EXPECT_TRUE(s.Active());
  EXPECT_EQ(s.CurrentRunID(), b);
  EXPECT_EQ(second->stops.load(), 0);

  s.RunEnded(b, true);
  EXPECT_FALSE(s.Active());
  EXPECT_TRUE(s.TakeAlertFinished());
  EXPECT_FALSE(s.TakeAlertFinished()) << "reading clears it";
}

TEST_F(AlertStateTest, AFailedStartLeavesNoAlertAndAStoppedRunIsNotFinished) {
  TAlertState s;
  EXPECT_EQ(s.TryActivate(3, [](uint64_t) { return std::shared_ptr<TAlertRun>(); }), 0u);
  EXPECT_FALSE(s.Active());
  std::shared_ptr<TCountingRun> run;
  const uint64_t id = Start(s, 3, run);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(s.TryActivate(4, [](uint64_t) { return std::make_shared<TCountingRun>(); }), 0u);
  // The refused start of id 4 must leave id 3 in place.
  EXPECT_EQ(s.ActiveNotificationID(), 3);
  s.Stop();
  s.RunEnded(id, false);  // the stopped run reports its end afterwards
  EXPECT_FALSE(s.TakeAlertFinished());
}

TEST_F(AlertStateTest, RequestsAndCodesAreTakenOnce) {
  TAlertState s;
  s.RequestNotification(kStopNotificationRequest);
  // Looking doesn't clear the request: the take that follows still gets -999, and only the one
  // after it gets 0.
  EXPECT_EQ(s.PendingNotificationID(), -999);
  EXPECT_EQ(s.TakePendingNotification(), -999);
  EXPECT_EQ(s.TakePendingNotification(), 0);
  s.SetReceivedSIPCode("12");
  EXPECT_EQ(s.TakeReceivedSIPCode(), "12");
  EXPECT_EQ(s.TakeReceivedSIPCode(), "");
  s.SetSIPCodeStopped();
  EXPECT_TRUE(s.TakeSIPCodeStopped());
  EXPECT_FALSE(s.TakeSIPCodeStopped());
}

}  // namespace
