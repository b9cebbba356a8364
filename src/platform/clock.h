// The one clock every timed part of the server reads: the schedule generator,
// the bell timer, sound threads, the log's rotation and every wait. Tests swap
// in a manual clock so days of schedule run in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class TClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::system_clock::duration;
  virtual ~TClock() = default;
  // Wall-clock time (UTC time point; convert with localtime_r for local time).
  virtual time_point Now() const = 0;
  // Blocks until Now() >= t, or until Wake() is called. Returns true when t was
  // reached, false when woken early.
  virtual bool SleepUntil(time_point t) = 0;
  bool SleepFor(duration d) { return SleepUntil(Now() + d); }
  // Wakes every thread blocked in SleepUntil (used by owners that stop a worker).
  virtual void Wake() = 0;
};

// The real wall clock.
class TSystemClock final : public TClock {
 public:
  time_point Now() const override;
  bool SleepUntil(time_point t) override;
  void Wake() override;

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  unsigned long wakeGeneration_ = 0;
};

// A clock that only moves when told to; sleepers wake when Advance/Set passes
// their deadline.
class TManualClock final : public TClock {
 public:
  explicit TManualClock(time_point start);
  time_point Now() const override;
  bool SleepUntil(time_point t) override;
  void Wake() override;
  void Set(time_point t);
  void Advance(duration d);

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  time_point now_;
  unsigned long wakeGeneration_ = 0;
};

// The process clock: the system clock unless replaced (tests, benchmarks).
std::shared_ptr<TClock> GetClock();
void SetClock(std::shared_ptr<TClock> clock);
