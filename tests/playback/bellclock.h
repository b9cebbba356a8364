// A manual clock for the playback tests that moves itself on while the
// threads under test wait on it: time jumps to the earliest deadline of a
// sleeper (at most one step at a time), and only once every sleeper it woke
// has come back from its wait and no other thread of the test program is on
// a core or waiting for one, as the kernel tells. A thread that a busy
// machine keeps from a core therefore holds time still until it has acted
// and waits again. Minutes of bell run in milliseconds, and a wait that is
// never reached on the clock is never reached at all, so a stop that ends a
// bell without the clock moving shows the stop ended it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock.h"

// A thread of this process, other than the caller, that runs or is ready to
// run (or is in an uninterruptible wait, a disk write): "<tid> (<name>) <state>";
// nothing when every other thread is blocked.
inline std::optional<std::string> BusyOtherThread() {
  const long self = syscall(SYS_gettid);
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return std::string("/proc/self/task unreadable");
  std::optional<std::string> busy;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || std::atol(e->d_name) == self) continue;
    const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // it has ended
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    const std::string stat(buf, static_cast<std::size_t>(n));
    // "tid (name) S ...": the name may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    if (state == 'R' || state == 'D') {
      busy = stat.substr(0, close + 3);
      break;
    }
  }
  closedir(dir);
  return busy;
}

// Moves a manual clock on by `step` every `beat` of real time, but only
// while no other thread of the test program is on a core or waiting for one:
// a thread a busy machine keeps from a core holds time still until it has
// acted and waits again, so no time-out of the clock runs out under it.
class TClockPump {
 public:
  explicit TClockPump(std::shared_ptr<TManualClock> clock,
                      std::chrono::milliseconds step = std::chrono::milliseconds(50),
                      std::chrono::milliseconds beat = std::chrono::milliseconds(2))
      : clock_(std::move(clock)) {
    thread_ = std::thread([this, step, beat] {
      while (!quit_) {
        if (!BusyOtherThread()) clock_->Advance(step);
        std::this_thread::sleep_for(beat);
      }
    });
  }
  ~TClockPump() {
    quit_ = true;
    thread_.join();
  }
  TClockPump(const TClockPump&) = delete;
  TClockPump& operator=(const TClockPump&) = delete;

 private:
  std::shared_ptr<TManualClock> clock_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

class TDrivenClock final : public TClock {
 public:
  explicit TDrivenClock(time_point start) : now_(start), mono_(mono_point{} + std::chrono::hours(24)) {}

  time_point Now() const override {
    std::lock_guard<std::mutex> g(lock_);
    Touched();
    return now_;
  }
  unsigned long WakeCount() const override {
    std::lock_guard<std::mutex> g(lock_);
    Touched();
    return wakeGeneration_;
  }
  bool SleepUntilSince(time_point t, unsigned long wakeCount) override {
    std::unique_lock<std::mutex> l(lock_);
    Touched();
    if (wakeGeneration_ != wakeCount) return now_ >= t;
    return Sleep(l, TSleeper{true, t, {}, wakeCount});
  }
  mono_point MonoNow() const override {
    std::lock_guard<std::mutex> g(lock_);
    Touched();
    return mono_;
  }
  bool SleepUntilMonoSince(mono_point t, unsigned long wakeCount) override {
    std::unique_lock<std::mutex> l(lock_);
    Touched();
    if (wakeGeneration_ != wakeCount) return mono_ >= t;
    return Sleep(l, TSleeper{false, {}, t, wakeCount});
  }
  void Wake() override {
    {
      std::lock_guard<std::mutex> g(lock_);
      Touched();
      ++wakeGeneration_;
    }
    cv_.notify_all();
  }
  void Advance(duration d) {
    {
      std::lock_guard<std::mutex> g(lock_);
      Touched();
      now_ += d;
      mono_ += std::chrono::duration_cast<mono_duration>(d);
    }
    cv_.notify_all();
  }
  // Sets the wall clock as an operator would; monotonic time stays.
  void SetWall(time_point t) {
    {
      std::lock_guard<std::mutex> g(lock_);
      Touched();
      now_ = t;
    }
    cv_.notify_all();
  }

  // Moves time on as the sleepers need until done() holds; false when it did
  // not within realLimit of real time. done() is asked again once every
  // thread waits, before time moves: what a thread did just before it went
  // to wait is seen at the time it did it.
  bool RunUntil(const std::function<bool()>& done, duration maxStep = std::chrono::milliseconds(100),
                std::chrono::milliseconds realLimit = std::chrono::seconds(60)) {
    Drive();
    const auto giveUp = std::chrono::steady_clock::now() + realLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > giveUp) return GiveUp();
      switch (AllWait(&done, maxStep)) {
        case TAllWait::Done:
          return true;
        case TAllWait::NotYet:
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          break;
        case TAllWait::Moved:
          break;
      }
    }
    return true;
  }

  // Waits, time standing still, until the threads under test have done what
  // they can without it: every sleeper woken is back and every other thread
  // blocks. False when that did not come within realLimit.
  bool Settle(std::chrono::milliseconds realLimit = std::chrono::seconds(60)) {
    Drive();
    const auto giveUp = std::chrono::steady_clock::now() + realLimit;
    while (AllWait(nullptr, {}) != TAllWait::Done) {
      if (std::chrono::steady_clock::now() > giveUp) return GiveUp();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  }

 private:
  using mono_duration = std::chrono::steady_clock::duration;

  struct TSleeper {
    bool wall;  // on the wall clock, else on the monotonic one
    time_point wallAt;
    mono_point monoAt;
    unsigned long wakeGeneration;
  };

  bool Reached(const TSleeper& s) const { return s.wall ? now_ >= s.wallAt : mono_ >= s.monoAt; }
  // Woken, but not yet back from its wait: it is about to act.
  bool Woken(const TSleeper& s) const { return Reached(s) || s.wakeGeneration != wakeGeneration_; }
  bool AnyWokenLocked() const {
    return std::any_of(sleepers_.begin(), sleepers_.end(), [this](const TSleeper& s) { return Woken(s); });
  }

  bool Sleep(std::unique_lock<std::mutex>& l, const TSleeper& sleeper) {
    const auto it = sleepers_.insert(sleepers_.end(), sleeper);
    cv_.wait(l, [&] { return Woken(*it); });
    const bool reached = Reached(*it);
    sleepers_.erase(it);
    ++activity_;
    return reached;
  }

  enum class TAllWait { NotYet, Done, Moved };
  // Whether every thread waits: no sleeper woken and not yet back, no other
  // thread running or ready to run, and no call into the clock while that
  // was looked at. Then, unless done() holds (with no done, Settle's case),
  // time moves to the next deadline of a sleeper, at most maxStep on;
  // without sleepers it cannot move.
  TAllWait AllWait(const std::function<bool()>* done, duration maxStep) {
    unsigned long seen;
    {
      std::lock_guard<std::mutex> g(lock_);
      if ((done && sleepers_.empty()) || AnyWokenLocked()) return TAllWait::NotYet;
      seen = activity_;
    }
    // Read outside the lock: a thread on its way into the clock must not be
    // taken for blocked because it waits for this lock.
    if (BusyOtherThread()) return TAllWait::NotYet;
    // Outside the lock too: done() may read the clock.
    const bool finished = !done || (*done)();
    std::lock_guard<std::mutex> g(lock_);
    // Someone touched the clock meanwhile: it was not waiting after all.
    if (activity_ != seen) return TAllWait::NotYet;
    if (finished) return TAllWait::Done;
    mono_duration step = std::chrono::duration_cast<mono_duration>(maxStep);
    for (const TSleeper& s : sleepers_) {
      const mono_duration left =
          s.wall ? std::chrono::duration_cast<mono_duration>(s.wallAt - now_) : s.monoAt - mono_;
      step = std::min(step, left);
    }
    ++activity_;
    now_ += std::chrono::duration_cast<duration>(step);
    mono_ += step;
    cv_.notify_all();
    return TAllWait::Moved;
  }

  // The thread that moves time (RunUntil's caller); its own reads of the
  // clock, in done(), are no sign of another thread at work.
  void Drive() {
    std::lock_guard<std::mutex> g(lock_);
    driver_ = std::this_thread::get_id();
  }
  void Touched() const {
    if (std::this_thread::get_id() != driver_) ++activity_;
  }

  bool GiveUp() const {
    std::size_t sleepers = 0;
    bool woken = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      sleepers = sleepers_.size();
      woken = AnyWokenLocked();
    }
    const std::optional<std::string> busy = BusyOtherThread();
    std::cerr << "TDrivenClock: time stood still: " << sleepers << " sleeper(s)"
              << (woken ? ", one woken and not yet back" : "") << (busy ? ", busy thread " + *busy : "") << "\n";
    return false;
  }

  mutable std::mutex lock_;
  std::condition_variable cv_;
  time_point now_;
  mono_point mono_;
  unsigned long wakeGeneration_ = 0;
  std::list<TSleeper> sleepers_;
  // Every call into the clock but the driver's counts, so a thread that
  // touched it between two looks is known not to have been waiting.
  mutable unsigned long activity_ = 0;
  std::thread::id driver_;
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
