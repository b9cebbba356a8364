// The driven clock the playback tests run on: time moves only while every
// thread waits, whatever the machine's load does to their real timing.
#include "playback/bellclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Keeps a core for a while of real time without touching the clock, as a
// thread between two of its sleeps does on a machine that runs it slowly.
void SpinWithoutTheClock(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace

TEST(DrivenClock, TimeStandsStillWhileAThreadWorksBetweenItsSleeps) {
  TDrivenClock clock(std::chrono::system_clock::now());
  // A far sleeper the clock could step towards meanwhile.
  std::atomic<bool> farStop{false};
  std::thread far([&] { clock.SleepUntilMono(clock.MonoNow() + 1h, farStop); });
  std::vector<TClock::duration> between;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 5; ++i) {
      const TClock::mono_point before = clock.MonoNow();
      clock.SleepUntilMono(before + 100ms, TStopWhen::Never());
      SpinWithoutTheClock(20ms);
      between.push_back(clock.MonoNow() - before);
    }
    done = true;
  });
  EXPECT_TRUE(clock.RunUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(between, std::vector<TClock::duration>(5, 100ms));
  farStop = true;
  clock.Wake();
  far.join();
}

TEST(DrivenClock, TimeMovesWhileTheOtherThreadsBlockOffTheClock) {
  TDrivenClock clock(std::chrono::system_clock::now());
  const TClock::time_point start = clock.Now();
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    clock.SleepUntil(start + 5s, TStopWhen::Never());
    done = true;
  });
  // Blocked in a join, not on the clock: still waiting.
  std::thread joiner([&] { sleeper.join(); });
  EXPECT_TRUE(clock.RunUntil([&] { return done.load(); }, 1s));
  joiner.join();
  EXPECT_EQ(clock.Now() - start, 5s);
}
