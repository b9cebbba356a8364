// Changes of the system clock. The kernel reports a discontinuous set of the
// wall clock through a timerfd armed with TFD_TIMER_CANCEL_ON_SET; a small
// watcher thread waits on it and runs the handler that works the bell
// schedule out again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/clock.h"

class TTimeChangeWatcher {
 public:
  using THandler = std::function<void()>;

  explicit TTimeChangeWatcher(THandler onChange);
  ~TTimeChangeWatcher();  // stops and joins
  TTimeChangeWatcher(const TTimeChangeWatcher&) = delete;
  TTimeChangeWatcher& operator=(const TTimeChangeWatcher&) = delete;

  // Starts the thread. False (logged) when the kernel timer cannot be made;
  // the thread then still runs for NotifyTimeChanged.
  bool Start();
  void Stop();
  // Reports a change of the clock seen another way; the handler runs on the
  // watcher thread as for one the kernel reports.
  void NotifyTimeChanged();
  // Changes handled so far.
  std::uint64_t ChangesHandled() const { return handled_.load(); }

 private:
  void Execute();
  bool Arm();

  THandler onChange_;
  int timerFd_ = -1;
  int eventFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> notified_{0};
  std::atomic<std::uint64_t> handled_{0};
};

// The reaction to a change of the system clock: every wait on the process
// clock is worked out again; and when more than 0.01 day (14 min 24 s) has
// passed since the last acted-on change (the hidden form's lasttimechange,
// stamped at its creation), the schedule is rebuilt once the bell timer is
// not scanning (at most 200 waits of 30 ms). Never throws.
void HandleSystemTimeChange();
