#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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

namespace {

// Sleepers on one clock, each on a thread of its own, counted as they end.
class TSleepers {
 public:
  // Each reads the wake count and then counts itself ready before it
  // sleeps: a Wake given once all are ready ends every sleep, whether the
  // sleeper is inside its wait by then or not.
  void Add(TClock& clock, bool monotonic, std::chrono::seconds ahead) {
    threads_.emplace_back([this, &clock, monotonic, ahead] {
      const unsigned long seen = clock.WakeCount();
      const auto wallAt = clock.Now() + ahead;
      const auto monoAt = clock.MonoNow() + ahead;
      ready_.fetch_add(1);
      const bool reached = monotonic ? clock.SleepUntilMonoSince(monoAt, seen) : clock.SleepUntilSince(wallAt, seen);
      (reached ? reached_ : woken_).fetch_add(1);
    });
  }
  void WaitReady(int n) const {
    while (ready_.load() < n) std::this_thread::yield();
  }
  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  int Reached() const { return reached_.load(); }
  int Woken() const { return woken_.load(); }

 private:
  std::vector<std::thread> threads_;
  std::atomic<int> ready_{0};
  std::atomic<int> reached_{0};
  std::atomic<int> woken_{0};
};

}  // namespace

// Many sleepers, far off and near, on the wall and the monotonic side: a
// near deadline ends its own sleep and nobody else's, and one Wake ends
// every other sleep, none lost among the many.
TEST(ClockWakes, EachSleeperEndsAtItsOwnTimeAndOneWakeEndsThemAll) {
  constexpr int kFar = 100;
  for (const TClockCase& c : Clocks()) {
    SCOPED_TRACE(c.name);
    TSleepers far;
    for (int i = 0; i < kFar; ++i) far.Add(*c.clock, i % 2 == 0, std::chrono::hours(1));
    far.WaitReady(kFar);

    TSleepers near;
    near.Add(*c.clock, false, 1s);
    near.Add(*c.clock, true, 1s);
    near.WaitReady(2);
    if (auto* manual = dynamic_cast<TManualClock*>(c.clock.get())) manual->Advance(1s);
    near.Join();
    EXPECT_EQ(near.Reached(), 2);
    EXPECT_EQ(far.Reached() + far.Woken(), 0) << "a sleeper ended with another's deadline";

    c.clock->Wake();
    far.Join();
    EXPECT_EQ(far.Woken(), kFar);
    EXPECT_EQ(far.Reached(), 0);
  }
}

// Stopping many workers, each waking the clock: the system clock's sleepers
// are roused once, when the batch (and any batch around it) ends, and not
// before; a clock without batching wakes at each call.
TEST(ClockWakes, WakesInABatchAreGivenOnceWhenItEnds) {
  for (const TClockCase& c : Clocks()) {
    SCOPED_TRACE(c.name);
    const bool batches = dynamic_cast<TSystemClock*>(c.clock.get()) != nullptr;
    TSleepers sleepers;
    sleepers.Add(*c.clock, true, std::chrono::hours(1));
    sleepers.WaitReady(1);
    const unsigned long before = c.clock->WakeCount();
    {
      TWakeBatch outer(c.clock);
      {
        TWakeBatch inner(c.clock);
        c.clock->Wake();
        c.clock->Wake();
      }
      c.clock->Wake();
      EXPECT_EQ(c.clock->WakeCount(), before + (batches ? 0 : 3));
      if (batches) {
        EXPECT_EQ(sleepers.Woken(), 0) << "a wake left the batch early";
      }
    }
    EXPECT_EQ(c.clock->WakeCount(), before + (batches ? 1 : 3));
    sleepers.Join();
    EXPECT_EQ(sleepers.Woken(), 1);
  }
}
