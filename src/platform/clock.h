// The one clock every timed part of the server reads: the schedule generator,
// the bell timer, sound threads, the log's rotation and every wait. Tests swap
// in a manual clock so days of schedule run in milliseconds.
//
// It has two sides. Wall time answers "when": a bell's time, a log stamp.
// Monotonic time answers "how long": play limits, pauses between sequence
// steps, short waits; it never jumps when someone sets the wall clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>


class TClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::system_clock::duration;
  using mono_point = std::chrono::steady_clock::time_point;
  virtual ~TClock() = default;
  // Wall-clock time (UTC time point; convert with localtime_r for local time).
  virtual time_point Now() const = 0;
  // Blocks until Now() >= t, or until Wake() is called. Returns true when t was
  // reached, false when woken early.
  bool SleepUntil(time_point t) { return SleepUntilSince(t, WakeCount()); }
  // As SleepUntil, for a deadline to be met to the microsecond (a bell's
  // time): a clock whose sleeps end late by the system's wake-up time may
  // wake a little ahead and wait out the rest on the processor.
  virtual bool SleepUntilExact(time_point t) { return SleepUntil(t); }
  // As SleepUntilExact, and also ends (false) once the monotonic clock
  // reaches monoLimit: a wall clock set back while asleep pushes the time
  // away, and when nobody reports the set (no Wake) the sleeper still wakes
  // to look. A clock without a monotonic bound sleeps as SleepUntilExact.
  virtual bool SleepUntilExactWithin(time_point t, mono_point /*monoLimit*/) { return SleepUntilExact(t); }
  // How many times Wake() was called. A worker reads it before it looks at
  // its stop flag and sleeps with SleepUntilSince: a stop that sets the flag
  // and wakes the clock in between then ends the sleep at once instead of
  // being lost.
  virtual unsigned long WakeCount() const = 0;
  // As SleepUntil, but also returns false at once when Wake() was called
  // since WakeCount() gave wakeCount.
  virtual bool SleepUntilSince(time_point t, unsigned long wakeCount) = 0;
  // Monotonic time, and a sleep on it (woken early by Wake as well).
  virtual mono_point MonoNow() const = 0;
  bool SleepUntilMono(mono_point t) { return SleepUntilMonoSince(t, WakeCount()); }
  // As SleepUntilSince, on the monotonic clock: a worker that sleeps out a
  // period is neither held up nor hurried by a wall clock being set.
  virtual bool SleepUntilMonoSince(mono_point t, unsigned long wakeCount) = 0;
  bool SleepFor(duration d) {
    return SleepUntilMono(MonoNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  // Wakes every thread blocked in SleepUntil (used by owners that stop a worker).
  virtual void Wake() = 0;
};

// The real wall clock. Every sleeper waits on its own: in the kernel, on the
// wake count's word, with a deadline of its own. No lock is shared by the
// sleepers or taken by Wake, so hundreds of bells asleep or waking at one
// moment never hold up another sleeper's wake, nor a stop that wakes them
// all, whatever their scheduling priority.
class TSystemClock final : public TClock {
 public:
  time_point Now() const override;
  unsigned long WakeCount() const override;
  bool SleepUntilSince(time_point t, unsigned long wakeCount) override;
  // Sleeps until kExactAhead before t, then watches the clock until t.
  bool SleepUntilExact(time_point t) override;
  bool SleepUntilExactWithin(time_point t, mono_point monoLimit) override;
  mono_point MonoNow() const override;
  bool SleepUntilMonoSince(mono_point t, unsigned long wakeCount) override;
  void Wake() override;

  // Longer than a timed wait's wake-up usually takes (0.1 ms on a virtual
  // machine), short enough to cost little: one such wait per bell time.
  static constexpr std::chrono::microseconds kExactAhead{300};

 private:
  bool SleepUntilSinceWithin(time_point t, unsigned long wakeCount, mono_point monoLimit);
  // Blocks until the monotonic clock reaches `until` or the wake count is
  // no longer `seen`; may also return early for no reason (callers look
  // again).
  void WaitOnce(std::uint32_t seen, mono_point until);

  // 32 bits: the kernel waits on a word of that size. The count wraps; a
  // sleeper only asks whether it changed.
  std::atomic<std::uint32_t> wakeGeneration_{0};
};

// Wakes of the system clock given on this thread while a batch lives are
// given once, when it ends. Each Wake rouses every sleeper of the process,
// hundreds in a lesson change: a stop of every bell, each bell waking the
// clock, would otherwise rouse them all once per bell, and the stopper
// (an alarm on its way to its first step) would wait for each round of
// real-time sleepers to get off the cores. Other clocks wake at once.
class TWakeBatch {
 public:
  explicit TWakeBatch(std::shared_ptr<TClock> clock);
  ~TWakeBatch();
  TWakeBatch(const TWakeBatch&) = delete;
  TWakeBatch& operator=(const TWakeBatch&) = delete;

 private:
  std::shared_ptr<TClock> clock_;
  TWakeBatch* outer_;
  bool pending_ = false;
  friend class TSystemClock;
};

// A clock that only moves when told to; sleepers wake when Advance/Set passes
// their deadline. Advance moves both sides; Set moves only the wall clock,
// as setting the system time does.
class TManualClock final : public TClock {
 public:
  explicit TManualClock(time_point start);
  time_point Now() const override;
  unsigned long WakeCount() const override;
  bool SleepUntilSince(time_point t, unsigned long wakeCount) override;
  mono_point MonoNow() const override;
  bool SleepUntilMonoSince(mono_point t, unsigned long wakeCount) override;
  bool SleepUntilExactWithin(time_point t, mono_point monoLimit) override;
  void Wake() override;
  void Set(time_point t);
  void Advance(duration d);

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  time_point now_;
  mono_point mono_;
  unsigned long wakeGeneration_ = 0;
};

// The process clock: the system clock unless replaced (tests, benchmarks).
std::shared_ptr<TClock> GetClock();
void SetClock(std::shared_ptr<TClock> clock);
