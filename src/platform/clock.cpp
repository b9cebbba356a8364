#include "platform/clock.h"

#include <thread>
#include <utility>

TClock::time_point TSystemClock::Now() const { return std::chrono::system_clock::now(); }

unsigned long TSystemClock::WakeCount() const {
  std::lock_guard<TPIMutex> lock(lock_);
  return wakeGeneration_;
}

bool TSystemClock::SleepUntilSince(time_point t, unsigned long gen) {
  return SleepUntilSinceWithin(t, gen, mono_point::max());
}

bool TSystemClock::SleepUntilSinceWithin(time_point t, unsigned long gen, mono_point monoLimit) {
  std::unique_lock<TPIMutex> lock(lock_);
  for (;;) {
    const auto left = t - std::chrono::system_clock::now();
    if (left <= time_point::duration::zero()) return true;
    if (wakeGeneration_ != gen) return false;
    const auto mono = std::chrono::steady_clock::now();
    if (mono >= monoLimit) return false;
    // The wait runs on the monotonic clock; a wall clock set meanwhile is
    // seen when it ends (and its setter wakes every sleeper).
    const auto until = mono + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
    cv_.WaitUntil(lock, std::min(until, monoLimit));
  }
}

bool TSystemClock::SleepUntilExact(time_point t) { return SleepUntilExactWithin(t, mono_point::max()); }

bool TSystemClock::SleepUntilExactWithin(time_point t, mono_point monoLimit) {
  const unsigned long gen = WakeCount();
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
  std::unique_lock<TPIMutex> lock(lock_);
  while (std::chrono::steady_clock::now() < t) {
    if (wakeGeneration_ != gen) return false;
    cv_.WaitUntil(lock, t);
  }
  return true;
}

void TSystemClock::Wake() {
  {
    std::lock_guard<TPIMutex> lock(lock_);
    ++wakeGeneration_;
  }
  cv_.NotifyAll();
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

bool TManualClock::SleepUntilExactWithin(time_point t, mono_point monoLimit) {
  std::unique_lock<std::mutex> lock(lock_);
  const unsigned long gen = wakeGeneration_;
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
