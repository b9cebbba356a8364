#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

struct TClockCase {
  const char* name;
  std::shared_ptr<TClock> clock;
};

std::vector<TClockCase> Clocks() {
  return {{"system", std::make_shared<TSystemClock>()},
          {"manual", std::make_shared<TManualClock>(std::chrono::system_clock::now())}};
}

}  // namespace

// A worker reads the wake count, looks at its stop flag and sleeps: a stop
// that wakes the clock between the look and the sleep must end the sleep,
// however far its deadline.
TEST(ClockWakes, AWakeAfterTheCountWasReadEndsTheSleepAtOnce) {
  for (const TClockCase& c : Clocks()) {
    for (const bool monotonic : {false, true}) {
      SCOPED_TRACE(monotonic ? "a sleep on the monotonic clock" : "a sleep on the wall clock");
      const unsigned long seen = c.clock->WakeCount();
      c.clock->Wake();
      EXPECT_FALSE(monotonic ? c.clock->SleepUntilMonoSince(c.clock->MonoNow() + 1h, seen)
                             : c.clock->SleepUntilSince(c.clock->Now() + 1h, seen))
          << c.name;
      EXPECT_EQ(c.clock->WakeCount(), seen + 1) << c.name;
    }
  }
}

TEST(ClockWakes, WithoutAWakeTheSleepLastsUntilItsTime) {
  for (const TClockCase& c : Clocks()) {
    const auto until = c.clock->Now() + 20ms;
    std::thread mover;
    if (auto* manual = dynamic_cast<TManualClock*>(c.clock.get()))
      mover = std::thread([manual] {
        std::this_thread::sleep_for(20ms);
        manual->Advance(1s);
      });
    EXPECT_TRUE(c.clock->SleepUntilSince(until, c.clock->WakeCount())) << c.name;
    EXPECT_GE(c.clock->Now(), until) << c.name;
    if (mover.joinable()) mover.join();
  }
}

// A bell's time is met exactly: the sleep ends at its deadline, never before,
// and a wake still ends it early.
TEST(ClockWakes, AnExactSleepEndsAtItsTimeOrOnAWake) {
  TSystemClock clock;
  for (const auto ahead : {std::chrono::microseconds(100), std::chrono::microseconds(20000)}) {
    const auto t = clock.Now() + ahead;
    EXPECT_TRUE(clock.SleepUntilExact(t));
    EXPECT_GE(clock.Now(), t);
  }
  // A wake given before the sleep has begun is not the sleep's wake, and a
  // busy machine may start the sleep late: the waker wakes until it ends.
  std::atomic<bool> ended{false};
  std::thread waker([&] {
    while (!ended.load()) {
      std::this_thread::sleep_for(5ms);
      clock.Wake();
    }
  });
  EXPECT_FALSE(clock.SleepUntilExact(clock.Now() + 60s));
  ended = true;
  waker.join();
}
