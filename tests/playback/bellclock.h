// A manual clock for the playback tests that moves itself on while the
// threads under test sleep on it: whenever every thread that uses the clock
// has been quiet for a moment, time jumps to the earliest deadline of a
// sleeper (at most one step at a time). Minutes of bell run in milliseconds,
// and a wait that is never reached on the clock is never reached at all, so a
// stop that ends a bell without the clock moving shows the stop ended it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"

class TDrivenClock final : public TClock {
 public:
  explicit TDrivenClock(time_point start) : inner_(start) {}

  time_point Now() const override { return inner_.Now(); }
  // Sleepers are kept by their monotonic deadline: time moves both sides
  // together, except SetWall, which moves only the wall clock.
  unsigned long WakeCount() const override { return inner_.WakeCount(); }
  bool SleepUntilSince(time_point t, unsigned long wakeCount) override {
    const auto it = AddSleeper(inner_.MonoNow() + std::chrono::duration_cast<mono_duration>(t - inner_.Now()));
    const bool reached = inner_.SleepUntilSince(t, wakeCount);
    RemoveSleeper(it);
    return reached;
  }
  mono_point MonoNow() const override { return inner_.MonoNow(); }
  bool SleepUntilMono(mono_point t) override {
    const auto it = AddSleeper(t);
    const bool reached = inner_.SleepUntilMono(t);
    RemoveSleeper(it);
    return reached;
  }
  void Wake() override { inner_.Wake(); }
  void Advance(duration d) { inner_.Advance(d); }
  // Sets the wall clock as an operator would; monotonic time stays.
  void SetWall(time_point t) { inner_.Set(t); }

  // Moves time on as the sleepers need until done() holds; false when it did
  // not within realLimit of real time.
  bool RunUntil(const std::function<bool()>& done, duration maxStep = std::chrono::milliseconds(100),
                std::chrono::milliseconds realLimit = std::chrono::seconds(60)) {
    const auto giveUp = std::chrono::steady_clock::now() + realLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      Step(maxStep);
    }
    return true;
  }

 private:
  using mono_duration = std::chrono::steady_clock::duration;

  std::multiset<mono_point>::iterator AddSleeper(mono_point t) {
    std::lock_guard<std::mutex> g(lock_);
    ++activity_;
    return sleepers_.insert(t);
  }
  void RemoveSleeper(std::multiset<mono_point>::iterator it) {
    std::lock_guard<std::mutex> g(lock_);
    sleepers_.erase(it);
    ++activity_;
  }

  void Step(duration maxStep) {
    unsigned long seen;
    {
      std::lock_guard<std::mutex> g(lock_);
      seen = activity_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    mono_duration step;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (activity_ != seen || sleepers_.empty()) return;
      const mono_point now = inner_.MonoNow();
      // Sleepers at or before now are on their way out already.
      const auto next = sleepers_.upper_bound(now);
      if (next == sleepers_.end()) return;
      step = std::min(*next - now, std::chrono::duration_cast<mono_duration>(maxStep));
    }
    inner_.Advance(std::chrono::duration_cast<duration>(step));
  }

  TManualClock inner_;
  std::mutex lock_;
  std::multiset<mono_point> sleepers_;
  unsigned long activity_ = 0;
};

class TDrivenClockScope {
 public:
  explicit TDrivenClockScope(TClock::time_point start)
      : saved_(GetClock()), clock_(std::make_shared<TDrivenClock>(start)) {
    SetClock(clock_);
  }
  ~TDrivenClockScope() { SetClock(saved_); }
  TDrivenClockScope(const TDrivenClockScope&) = delete;
  TDrivenClockScope& operator=(const TDrivenClockScope&) = delete;
  TDrivenClock& clock() { return *clock_; }
  const std::shared_ptr<TDrivenClock>& ptr() const { return clock_; }

 private:
  std::shared_ptr<TClock> saved_;
  std::shared_ptr<TDrivenClock> clock_;
};
