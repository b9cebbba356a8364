#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/heldclock.h"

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

enum class TSleepKind { Mono, Wall, Exact };

}  // namespace

// A sleeper is held (a busy machine, a debugger) at its read of the wake
// count or at the start of its wait, after a wake that was not its stop
// brought it round, and the stop is given meanwhile: the flag set and the
// clock woken. Released, its wait must end at once, though the clock never
// moves and the deadline is an hour off.
TEST(ClockWakes, AStopGivenWhileTheSleeperIsHeldEndsTheWait) {
  for (const THeldClock::TAt at : {THeldClock::TAt::WakeCountRead, THeldClock::TAt::Wait}) {
    for (const TSleepKind kind : {TSleepKind::Mono, TSleepKind::Wall, TSleepKind::Exact}) {
      SCOPED_TRACE(std::string(at == THeldClock::TAt::Wait ? "held at the wait" : "held at the count") +
                   ", kind " + std::to_string(static_cast<int>(kind)));
      THeldClock clock(std::chrono::system_clock::now(), at, 1h);
      std::atomic<bool> stop{false};
      std::atomic<int> result{-1};
      std::thread sleeper([&] {
        bool reached = false;
        switch (kind) {
          case TSleepKind::Mono: reached = clock.SleepUntilMono(clock.MonoNow() + 1h, stop); break;
          case TSleepKind::Wall: reached = clock.SleepUntil(clock.Now() + 1h, stop); break;
          case TSleepKind::Exact:
            reached = clock.SleepUntilExactWithin(clock.Now() + 1h, clock.MonoNow() + 2h, stop);
            break;
        }
        result = reached ? 1 : 0;
      });
      while (!clock.Armed()) std::this_thread::yield();
      clock.Wake();
      ASSERT_TRUE(clock.WaitHeld());
      stop = true;
      clock.Wake();
      clock.Release();
      const auto giveUp = std::chrono::steady_clock::now() + 30s;
      while (result.load() < 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(result.load(), 0) << "the sleep did not end on the stop";
      clock.Advance(3h);  // frees a sleeper that missed it
      sleeper.join();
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
    EXPECT_TRUE(c.clock->SleepUntil(until, TStopWhen::Never())) << c.name;
    EXPECT_GE(c.clock->Now(), until) << c.name;
    if (mover.joinable()) mover.join();
  }
}

// A wake that is not the sleeper's stop (another owner stopping its own
// worker on the shared clock) leaves the sleep to its time.
TEST(ClockWakes, AWakeForAnotherSleeperLeavesTheSleepToItsTime) {
  for (const TClockCase& c : Clocks()) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::atomic<int> looks{0};
    std::atomic<bool> done{false};
    const auto until = c.clock->MonoNow() + 50ms;
    std::thread waker([&] {
      // Woken twice, it has looked again twice: not yet at its time (the
      // system clock's may come first on a busy machine, which ends it).
      for (int seen = 1; seen <= 2; ++seen) {
        while (looks.load() < seen && !done.load()) std::this_thread::yield();
        c.clock->Wake();
      }
      while (looks.load() < 3 && !done.load()) std::this_thread::yield();
      if (auto* manual = dynamic_cast<TManualClock*>(c.clock.get())) manual->Advance(1s);
    });
    const bool reached = c.clock->SleepUntilMono(until, [&] {
      looks.fetch_add(1);
      return stop.load();
    });
    done = true;
    waker.join();
    EXPECT_TRUE(reached);
    EXPECT_GE(c.clock->MonoNow(), until);
  }
}

// A bell's time is met exactly: the sleep ends at its deadline, never before,
// and a wake still ends it early.
TEST(ClockWakes, AnExactSleepEndsAtItsTimeOrOnAWake) {
  TSystemClock clock;
  for (const auto ahead : {std::chrono::microseconds(100), std::chrono::microseconds(20000)}) {
    const auto t = clock.Now() + ahead;
    EXPECT_TRUE(clock.SleepUntilExact(t, TStopWhen::Never()));
    EXPECT_GE(clock.Now(), t);
  }
  // A wake given before the sleep has begun is not the sleep's wake, and a
  // busy machine may start the sleep late: the waker wakes until it ends.
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::thread waker([&] {
    std::this_thread::sleep_for(5ms);
    stop = true;
    while (!ended.load()) {
      clock.Wake();
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_FALSE(clock.SleepUntilExact(clock.Now() + 60s, stop));
  ended = true;
  waker.join();
}

namespace {

// Sleepers on one clock, each on a thread of its own, counted as they end.
class TSleepers {
 public:
  // Each counts itself ready at its first look at the stop: the stop given
  // once all are ready ends every sleep, whether the sleeper is inside its
  // wait by then or not.
  void Add(TClock& clock, bool monotonic, std::chrono::seconds ahead) {
    threads_.emplace_back([this, &clock, monotonic, ahead] {
      const auto wallAt = clock.Now() + ahead;
      const auto monoAt = clock.MonoNow() + ahead;
      bool counted = false;
      const auto stop = [&] {
        // Looked at before it counts itself ready: a stop given once it is
        // ready is seen only through the clock's wake.
        const bool stopped = stop_.load();
        if (!counted) ready_.fetch_add(1);
        counted = true;
        return stopped;
      };
      const bool reached = monotonic ? clock.SleepUntilMono(monoAt, stop) : clock.SleepUntil(wallAt, stop);
      (reached ? reached_ : woken_).fetch_add(1);
    });
  }
  // Only the sleepers of this group; the clock is woken by the caller.
  void Stop() { stop_ = true; }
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
  std::atomic<bool> stop_{false};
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

    far.Stop();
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
    sleepers.Stop();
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
