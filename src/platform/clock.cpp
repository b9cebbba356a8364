#include "platform/clock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <thread>
#include <utility>

// The kernel waits on the counter's own word.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

bool TClock::SleepUntilMono(mono_point t, TStopWhen stop) {
  for (;;) {
    // Read before the look: a stop given after it wakes the wait below.
    const unsigned long wakes = WakeCount();
    if (stop()) return false;
    if (SleepUntilMonoSince(t, wakes)) return true;
  }
}

bool TClock::SleepUntil(time_point t, TStopWhen stop) {
  for (;;) {
    const unsigned long wakes = WakeCount();
    if (stop()) return false;
    if (SleepUntilSince(t, wakes)) return true;
  }
}

bool TClock::SleepUntilExactWithin(time_point t, mono_point monoLimit, TStopWhen stop) {
  for (;;) {
    const unsigned long wakes = WakeCount();
    if (stop()) return false;
    if (SleepUntilExactWithinSince(t, monoLimit, wakes)) return true;
    if (MonoNow() >= monoLimit) return false;
  }
}

TClock::time_point TSystemClock::Now() const { return std::chrono::system_clock::now(); }

unsigned long TSystemClock::WakeCount() const { return wakeGeneration_.load(); }

void TSystemClock::WaitOnce(std::uint32_t seen, mono_point until) {
  // A relative wait, not an absolute deadline: the kernel would read an
  // absolute one on its own monotonic clock, while `until` is on the one
  // this process sees, which a preloaded time library may have moved (a
  // site's test of a date, or a clock faked to start anew). Both run at
  // one pace, so what is left of the wait is the same on either. A long
  // wait is cut into hours; the callers look again and wait on.
  const auto left = until - std::chrono::steady_clock::now();
  if (left <= mono_point::duration::zero()) return;
  const auto ns = std::min<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count(),
                                      3600LL * 1000000000LL);
  const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  TWaitWord& w = waitWords_[ThreadWaitWord()];
  // Counted before the word is read, and the word read before the count is
  // looked at: a Wake that finds no sleeper counted moved the word on
  // before this sleeper read it, or the count before it was looked at.
  w.sleepers.fetch_add(1);
  const std::uint32_t word = w.word.load();
  // Returns at once when the word has moved on since it was read (no wake
  // is lost between a sleeper's look and its wait), at the end of the wait,
  // on a wake, or on a signal.
  if (wakeGeneration_.load() == seen)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w.word), FUTEX_WAIT | FUTEX_PRIVATE_FLAG, word, &ts, nullptr,
            0);
  w.sleepers.fetch_sub(1);
}

unsigned TSystemClock::ThreadWaitWord() {
  static std::atomic<unsigned> next{0};
  thread_local const unsigned mine = next.fetch_add(1) % kWaitWords;
  return mine;
}

bool TSystemClock::SleepUntilSince(time_point t, unsigned long gen) {
  return SleepUntilSinceWithin(t, gen, mono_point::max());
}

bool TSystemClock::SleepUntilSinceWithin(time_point t, unsigned long gen, mono_point monoLimit) {
  const auto seen = static_cast<std::uint32_t>(gen);
  for (;;) {
    const auto left = t - std::chrono::system_clock::now();
    if (left <= time_point::duration::zero()) return true;
    if (wakeGeneration_.load() != seen) return false;
    const auto mono = std::chrono::steady_clock::now();
    if (mono >= monoLimit) return false;
    // The wait runs on the monotonic clock; a wall clock set meanwhile is
    // seen when it ends (and its setter wakes every sleeper).
    const auto until = mono + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
    WaitOnce(seen, std::min(until, monoLimit));
  }
}

bool TSystemClock::SleepUntilExactWithinSince(time_point t, mono_point monoLimit, unsigned long gen) {
  if (!SleepUntilSinceWithin(t - kExactAhead, gen, monoLimit)) return false;
  // At most kExactAhead (plus a late wake-up) of watching; a wall clock set
  // meanwhile ends it at once, as it ends every sleep.
  const auto limit = std::chrono::steady_clock::now() + kExactAhead;
  while (std::chrono::system_clock::now() < t) {
    if (std::chrono::steady_clock::now() >= limit) break;
    if (WakeCount() != gen) return false;
    std::this_thread::yield();
  }
  return true;
}

TClock::mono_point TSystemClock::MonoNow() const { return std::chrono::steady_clock::now(); }

bool TSystemClock::SleepUntilMonoSince(mono_point t, unsigned long gen) {
  const auto seen = static_cast<std::uint32_t>(gen);
  while (std::chrono::steady_clock::now() < t) {
    if (wakeGeneration_.load() != seen) return false;
    WaitOnce(seen, t);
  }
  return true;
}

namespace {
thread_local TWakeBatch* tWakeBatch = nullptr;
}  // namespace

TWakeBatch::TWakeBatch(std::shared_ptr<TClock> clock) : clock_(std::move(clock)), outer_(tWakeBatch) {
  tWakeBatch = this;
}

TWakeBatch::~TWakeBatch() {
  tWakeBatch = outer_;
  if (pending_) clock_->Wake();
}

void TSystemClock::Wake() {
  for (TWakeBatch* b = tWakeBatch; b; b = b->outer_) {
    if (b->clock_.get() != this) continue;
    b->pending_ = true;
    return;
  }
  wakeGeneration_.fetch_add(1);
  for (TWaitWord& w : waitWords_) {
    w.word.fetch_add(1);
    if (w.sleepers.load() == 0) continue;
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w.word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr,
            nullptr, 0);
  }
}

// The monotonic side starts at an arbitrary point, as steady_clock's does.
TManualClock::TManualClock(time_point start) : now_(start), mono_(mono_point{} + std::chrono::hours(24)) {}

TClock::time_point TManualClock::Now() const {
  std::lock_guard<std::mutex> lock(lock_);
  return now_;
}

unsigned long TManualClock::WakeCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return wakeGeneration_;
}

bool TManualClock::SleepUntilSince(time_point t, unsigned long gen) {
  std::unique_lock<std::mutex> lock(lock_);
  cv_.wait(lock, [&] { return now_ >= t || wakeGeneration_ != gen; });
  return now_ >= t;
}

TClock::mono_point TManualClock::MonoNow() const {
  std::lock_guard<std::mutex> lock(lock_);
  return mono_;
}

bool TManualClock::SleepUntilMonoSince(mono_point t, unsigned long gen) {
  std::unique_lock<std::mutex> lock(lock_);
  cv_.wait(lock, [&] { return mono_ >= t || wakeGeneration_ != gen; });
  return mono_ >= t;
}

bool TManualClock::SleepUntilExactWithinSince(time_point t, mono_point monoLimit, unsigned long gen) {
  std::unique_lock<std::mutex> lock(lock_);
  cv_.wait(lock, [&] { return now_ >= t || mono_ >= monoLimit || wakeGeneration_ != gen; });
  return now_ >= t;
}

void TManualClock::Wake() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    ++wakeGeneration_;
  }
  cv_.notify_all();
}

void TManualClock::Set(time_point t) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    now_ = t;
  }
  cv_.notify_all();
}

void TManualClock::Advance(duration d) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    now_ += d;
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  cv_.notify_all();
}

namespace {
std::mutex gClockLock;
std::shared_ptr<TClock> gClock = std::make_shared<TSystemClock>();
}  // namespace

std::shared_ptr<TClock> GetClock() {
  std::lock_guard<std::mutex> lock(gClockLock);
  return gClock;
}

void SetClock(std::shared_ptr<TClock> clock) {
  std::lock_guard<std::mutex> lock(gClockLock);
  gClock = clock ? std::move(clock) : std::make_shared<TSystemClock>();
}
