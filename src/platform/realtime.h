// Real-time scheduling for the threads whose wake-ups must be on time: the
// RTP and multicast senders, which pace a packet every few milliseconds, and
// the bell timer. Under load a normal thread can wake tens of milliseconds
// late; SCHED_FIFO at a modest priority wakes ahead of ordinary work while
// staying below the kernel's own real-time threads.
//
// The process needs the right to it: CAP_SYS_NICE, or an RLIMIT_RTPRIO of at
// least kRealtimePriority (a systemd unit's CPUSchedulingPolicy=fifo does
// both). Without it the threads run at normal priority, and the first
// refusal is logged once for the whole process.
#pragma once

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <string_view>

inline constexpr int kRealtimePriority = 10;
// The bell timer's: it opens the start of every bell of a moment, and must
// not queue behind the bells' own threads, which run at kRealtimePriority and
// without time slices while they read and convert their sound.
inline constexpr int kRealtimeTimerPriority = kRealtimePriority + 1;

// Asks SCHED_FIFO at `priority` for the calling thread. True when granted;
// who names the thread in the one log line of a refusal.
bool RequestRealtimeScheduling(std::string_view who, int priority = kRealtimePriority);

// A mutex for state that a real-time thread shares with normal ones: while
// a real-time thread waits for it, the holder runs at that thread's
// priority, so a normal thread preempted by the load while it holds the
// lock cannot make the real-time one late (priority inheritance).
// Lockable, for std::unique_lock and std::lock_guard.
class TPIMutex {
 public:
  TPIMutex();
  ~TPIMutex();
  TPIMutex(const TPIMutex&) = delete;
  TPIMutex& operator=(const TPIMutex&) = delete;
  void lock();
  void unlock();
  bool try_lock();
  pthread_mutex_t* native_handle() { return &m_; }

 private:
  pthread_mutex_t m_;
};

// A condition to wait on with a TPIMutex, its time-outs on the monotonic
// clock (setting the wall clock does not stretch a wait).
class TPICondition {
 public:
  TPICondition();
  ~TPICondition();
  TPICondition(const TPICondition&) = delete;
  TPICondition& operator=(const TPICondition&) = delete;
  void Wait(std::unique_lock<TPIMutex>& lock);
  // False when the deadline passed.
  bool WaitUntil(std::unique_lock<TPIMutex>& lock, std::chrono::steady_clock::time_point deadline);
  void NotifyAll();

 private:
  pthread_cond_t c_;
};
