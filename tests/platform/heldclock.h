// A manual clock that holds one sleeper where a busy machine or a debugger
// might: at its read of the clock's wake count, or at the start of its wait.
// The sleeper held is the first to sleep at least `far` ahead; the test wakes
// the clock (as another owner stopping its own worker would) to bring it
// round its loop, and the hold comes on that round.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/clock.h"

class THeldClock final : public TManualClock {
 public:
  enum class TAt { WakeCountRead, Wait };
  THeldClock(time_point start, TAt at, std::chrono::seconds far) : TManualClock(start), at_(at), far_(far) {}

  // True once a sleeper is asleep `far` ahead; it is the one that is held.
  bool Armed() const {
    std::lock_guard<std::mutex> g(holdLock_);
    return armed_;
  }
  // Waits (real time) until the sleeper is held; false when it never was.
  bool WaitHeld(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> g(holdLock_);
    return changed_.wait_for(g, limit, [this] { return held_; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(holdLock_);
      released_ = true;
    }
    changed_.notify_all();
  }

  // Held before the count is taken: what a stop does meanwhile is in it.
  unsigned long WakeCount() const override {
    if (at_ == TAt::WakeCountRead) HoldIfTheSleeper();
    return TManualClock::WakeCount();
  }

 protected:
  bool SleepUntilSince(time_point t, unsigned long wakeCount) override {
    Arrive(t - Now());
    return TManualClock::SleepUntilSince(t, wakeCount);
  }
  bool SleepUntilMonoSince(mono_point t, unsigned long wakeCount) override {
    Arrive(t - MonoNow());
    return TManualClock::SleepUntilMonoSince(t, wakeCount);
  }
  bool SleepUntilExactWithinSince(time_point t, mono_point monoLimit, unsigned long wakeCount) override {
    Arrive(t - Now());
    return TManualClock::SleepUntilExactWithinSince(t, monoLimit, wakeCount);
  }

 private:
  template <class D>
  void Arrive(D ahead) {
    {
      std::lock_guard<std::mutex> g(holdLock_);
      if (!armed_ && ahead >= far_) {
        armed_ = true;
        sleeper_ = std::this_thread::get_id();
        return;
      }
    }
    if (at_ == TAt::Wait) HoldIfTheSleeper();
  }
  void HoldIfTheSleeper() const {
    std::unique_lock<std::mutex> g(holdLock_);
    if (!armed_ || done_ || std::this_thread::get_id() != sleeper_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(g, [this] { return released_; });
    done_ = true;
  }

  const TAt at_;
  const std::chrono::seconds far_;
  mutable std::mutex holdLock_;
  mutable std::condition_variable changed_;
  mutable bool armed_ = false;
  mutable bool held_ = false;
  mutable bool released_ = false;
  mutable bool done_ = false;
  mutable std::thread::id sleeper_;
};
