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
#include <type_traits>


// What ends a sleep before its time besides the clock: the sleeper's stop
// flag, or a test of its own state. The sleep reads the clock's wake count
// before it looks, so a stop that sets the flag and wakes the clock is seen
// however the two fall around the sleeper's look. It refers to the flag or
// the test, which must outlive the sleep; it is never kept.
class TStopWhen {
 public:
  // A pause that only its time ends.
  static TStopWhen Never() { return TStopWhen(); }
  TStopWhen(const std::atomic<bool>& flag)  // NOLINT: a flag reads as its stop
      : what_(&flag), ask_([](const void* f) { return static_cast<const std::atomic<bool>*>(f)->load(); }) {}
  template <class F>
    requires(std::is_invocable_r_v<bool, F&> && !std::is_same_v<std::remove_cvref_t<F>, TStopWhen>)
  TStopWhen(F&& test)  // NOLINT
      : what_(&test), ask_([](const void* t) {
          return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(const_cast<void*>(t)))());
        }) {}
  bool operator()() const { return ask_ && ask_(what_); }

 private:
  TStopWhen() = default;
  const void* what_ = nullptr;
  bool (*ask_)(const void*) = nullptr;
};

class TClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::system_clock::duration;
  using mono_point = std::chrono::steady_clock::time_point;
  virtual ~TClock() = default;
  // Wall-clock time (UTC time point; convert with localtime_r for local time).
  virtual time_point Now() const = 0;
  // Monotonic time: what every length of time and every wait is measured on.
  virtual mono_point MonoNow() const = 0;

  // The sleeps. Each ends true once its time has come, or false once stop()
  // holds; a Wake makes it look at stop() again (and, on the wall clock, at
  // the time anew, which a setter of the clock may have moved). These are
  // the only sleeps: no sleeper reads the wake count itself, so none can
  // read it after its look and lose a stop given in between.
  bool SleepUntilMono(mono_point t, TStopWhen stop);
  bool SleepFor(duration d, TStopWhen stop) {
    return SleepUntilMono(MonoNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d), stop);
  }
  // For a time of day that is to be met as such (a bell's time): a wall
  // clock set back pushes it away. A wait of a length belongs on
  // SleepUntilMono, which a clock being set neither holds up nor hurries.
  bool SleepUntil(time_point t, TStopWhen stop);
  // As SleepUntil, to the microsecond (a clock whose sleeps end late by the
  // system's wake-up time may wake a little ahead and wait out the rest on
  // the processor), and also ending (false) once the monotonic clock
  // reaches monoLimit: a wall clock set back while asleep pushes the time
  // away, and when nobody reports the set the sleeper still wakes to look.
  bool SleepUntilExactWithin(time_point t, mono_point monoLimit, TStopWhen stop);
  bool SleepUntilExact(time_point t, TStopWhen stop) { return SleepUntilExactWithin(t, mono_point::max(), stop); }

  // How many times Wake() was called.
  virtual unsigned long WakeCount() const = 0;
  // Wakes every sleeper, which then looks at its stop condition (used by
  // owners that stop a worker, after they set its flag).
  virtual void Wake() = 0;

 protected:
  // The clock's own waits, on a wake count read before the sleeper looked at
  // its stop condition: each returns true when t was reached, and false at
  // once when Wake() was called since WakeCount() gave wakeCount.
  virtual bool SleepUntilSince(time_point t, unsigned long wakeCount) = 0;
  virtual bool SleepUntilMonoSince(mono_point t, unsigned long wakeCount) = 0;
  // A clock without a monotonic bound or an exact wait sleeps as SleepUntilSince.
  virtual bool SleepUntilExactWithinSince(time_point t, mono_point /*monoLimit*/, unsigned long wakeCount) {
    return SleepUntilSince(t, wakeCount);
  }
};

// The real wall clock. Every sleeper waits on its own: in the kernel, with a
// deadline of its own. No lock of ours is shared by the sleepers or taken by
// Wake, so hundreds of bells asleep or waking at one moment never hold up
// another sleeper's wake, nor a stop that wakes them all, whatever their
// scheduling priority. The kernel keeps the waiters of one word in one
// bucket under one lock, so the sleepers are spread over several words
// (by thread): thousands of bell threads that each wake every few
// milliseconds would otherwise all queue on that bucket's lock.
class TSystemClock final : public TClock {
 public:
  time_point Now() const override;
  unsigned long WakeCount() const override;
  mono_point MonoNow() const override;
  void Wake() override;

  // Longer than a timed wait's wake-up usually takes (0.1 ms on a virtual
  // machine), short enough to cost little: one such wait per bell time.
  static constexpr std::chrono::microseconds kExactAhead{300};

 protected:
  bool SleepUntilSince(time_point t, unsigned long wakeCount) override;
  // Sleeps until kExactAhead before t, then watches the clock until t.
  bool SleepUntilExactWithinSince(time_point t, mono_point monoLimit, unsigned long wakeCount) override;
  bool SleepUntilMonoSince(mono_point t, unsigned long wakeCount) override;

 private:
  bool SleepUntilSinceWithin(time_point t, unsigned long wakeCount, mono_point monoLimit);
  // Blocks until the monotonic clock reaches `until` or the wake count is
  // no longer `seen`; may also return early for no reason (callers look
  // again).
  void WaitOnce(std::uint32_t seen, mono_point until);
  // The calling thread's wait word.
  static unsigned ThreadWaitWord();

  // 32 bits: the kernel waits on a word of that size. The count wraps; a
  // sleeper only asks whether it changed.
  std::atomic<std::uint32_t> wakeGeneration_{0};
  // The words the sleepers wait on, each moved on by every Wake after the
  // count; a thread always sleeps on the same one. Each on a cache line of
  // its own.
  struct alignas(64) TWaitWord {
    std::atomic<std::uint32_t> word{0};
    std::atomic<std::uint32_t> sleepers{0};
  };
  static constexpr unsigned kWaitWords = 64;
  TWaitWord waitWords_[kWaitWords];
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
// as setting the system time does. Tests may derive from it to hold a
// sleeper at a chosen point of its sleep.
class TManualClock : public TClock {
 public:
  explicit TManualClock(time_point start);
  time_point Now() const override;
  unsigned long WakeCount() const override;
  mono_point MonoNow() const override;
  void Wake() override;
  void Set(time_point t);
  void Advance(duration d);

 protected:
  bool SleepUntilSince(time_point t, unsigned long wakeCount) override;
  bool SleepUntilMonoSince(mono_point t, unsigned long wakeCount) override;
  bool SleepUntilExactWithinSince(time_point t, mono_point monoLimit, unsigned long wakeCount) override;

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
