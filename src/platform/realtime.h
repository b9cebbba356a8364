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
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

// Ordered lowest first. A bell's own threads (reading and converting its
// sound, starting its outputs, feeding its streams) run at kRealtimePriority.
inline constexpr int kRealtimePriority = 10;
// What is left of a bell's thread once its share of the sound is over
// (draining, joining, closing links, freeing, its log lines): below the
// threads that still feed a stream, so the hundreds of bells that end
// together in a moment never delay the refills of the streams still
// playing, and above ordinary work, which would leave their ends to the
// load.
inline constexpr int kRealtimeWindDownPriority = kRealtimePriority - 1;
// The shared senders that pace every bell's streams: a few threads whose
// sends are short, above the bells' preparation so no stream gaps while a
// moment's bells read their sound.
inline constexpr int kRealtimeSenderPriority = kRealtimePriority + 1;
// The bell timer's: it opens the start of every bell of a moment, and must
// not queue behind the bells' threads or their senders, whatever a moment's
// bells do.
inline constexpr int kRealtimeTimerPriority = kRealtimePriority + 2;
// What cannot wait for the bells: the alert thread, which drives the relays,
// and the threads that carry a live page. Their work is short and comes in
// bursts; none of them reads what any peer may send at will.
inline constexpr int kRealtimeUrgentPriority = kRealtimePriority + 3;

// Asks SCHED_FIFO at `priority` for the calling thread. True when granted;
// who names the thread in the one log line of a refusal. A thread of a
// group whose priority was dropped stays where the drop put it.
bool RequestRealtimeScheduling(std::string_view who, int priority = kRealtimePriority);

// Puts the calling thread in the ordinary class (SCHED_OTHER), whatever the
// thread that started it ran at. For threads whose work is housekeeping or
// is what peers send them: a peer that sends faster than it is answered
// keeps a real-time thread on its core for as long as it sends, and with it
// the bells and the alarm off theirs.
void RunInOrdinaryClass();

// The calling thread's share of a play is over: it goes on at
// kRealtimeWindDownPriority. Only ever lowers: a thread at normal priority
// (never granted, or of a dropped group) stays where it is.
void LowerForWindDown();

// The threads of one job (a bell: its own thread, its paths, its senders).
// Once the job is stopped, what is left of it (draining, closing links,
// joining) is no more urgent than anything else, and hundreds of stopped
// bells winding down at real-time priority would keep the ordinary threads
// that start an alarm off the cores. Whoever stops the job drops every
// thread of it to normal priority at once.
class TRealtimeGroup {
 public:
  // Every member, and every thread that joins later, to normal priority.
  void DropPriority();
  bool Dropped() const;

 private:
  friend class TRealtimeGroupScope;
  friend bool RequestRealtimeScheduling(std::string_view, int);
  friend void LowerForWindDown();
  void Enter(pid_t tid);
  void Leave(pid_t tid);
  // SCHED_FIFO for the member, unless the group was dropped.
  int Raise(int priority);
  // The member's own SCHED_FIFO priority down to `priority`, unless the
  // group was dropped.
  void LowerSelf(int priority);

  mutable std::mutex lock_;
  std::vector<pid_t> members_;
  bool dropped_ = false;
};

// The group of the calling thread; null when it belongs to none. Threads
// started by a member through TWorkerThread or a bell's path runner belong
// to the same group.
std::shared_ptr<TRealtimeGroup> CurrentRealtimeGroup();

// Makes the calling thread a member of `group` for the scope's life (a null
// group: none).
class TRealtimeGroupScope {
 public:
  explicit TRealtimeGroupScope(std::shared_ptr<TRealtimeGroup> group);
  ~TRealtimeGroupScope();
  TRealtimeGroupScope(const TRealtimeGroupScope&) = delete;
  TRealtimeGroupScope& operator=(const TRealtimeGroupScope&) = delete;

 private:
  std::shared_ptr<TRealtimeGroup> group_;
  std::shared_ptr<TRealtimeGroup> outer_;
  pid_t tid_;
};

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
