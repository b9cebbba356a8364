#include "platform/realtime.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <ctime>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/platformlog.h"

namespace {

std::atomic<bool> gRefusalLogged{false};
thread_local std::shared_ptr<TRealtimeGroup> tGroup;

// Normal priority, and no lower: a thread that winds down may hold a lock
// (the log's, a socket's) that an alarm's thread waits for, and below
// ordinary work it would get no core on a busy machine.
void Lower(pid_t tid) {
  const sched_param none{};
  sched_setscheduler(tid, SCHED_OTHER, &none);
}

int RaiseSelf(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Down to `priority`, for a thread at a higher SCHED_FIFO priority only.
void LowerSelfTo(int priority) {
  // Asked of the kernel: a group's drop changes the thread by its id, which
  // the thread library's own record of its policy does not see.
  sched_param param{};
  if (sched_getscheduler(0) != SCHED_FIFO || sched_getparam(0, &param) != 0 || param.sched_priority <= priority)
    return;
  param.sched_priority = priority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace

void LowerForWindDown() {
  if (tGroup)
    tGroup->LowerSelf(kRealtimeWindDownPriority);
  else
    LowerSelfTo(kRealtimeWindDownPriority);
}

bool RequestRealtimeScheduling(std::string_view who, int priority) {
  const int rc = tGroup ? tGroup->Raise(priority) : RaiseSelf(priority);
  if (rc == 0) return true;
  if (rc == ECANCELED) return false;
  if (!gRefusalLogged.exchange(true))
    PlatformLog("Realtime: " + std::string(who) + " runs at normal priority: SCHED_FIFO not permitted (" +
                std::strerror(rc) + "); see README, Running");
  return false;
}

void RunInOrdinaryClass() {
  int policy = SCHED_OTHER;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || policy == SCHED_OTHER) return;
  const sched_param none{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &none);
}

void TRealtimeGroup::DropPriority() {
  std::lock_guard<std::mutex> g(lock_);
  if (dropped_) return;
  dropped_ = true;
  // By thread id, as the members are threads of this process that have not
  // left yet (each leaves under this lock before it ends).
  for (const pid_t tid : members_) Lower(tid);
}

bool TRealtimeGroup::Dropped() const {
  std::lock_guard<std::mutex> g(lock_);
  return dropped_;
}

void TRealtimeGroup::Enter(pid_t tid) {
  std::lock_guard<std::mutex> g(lock_);
  members_.push_back(tid);
  // A new thread takes its starter's policy: one started just before the
  // drop would otherwise keep real-time priority.
  if (dropped_) Lower(tid);
}

void TRealtimeGroup::Leave(pid_t tid) {
  std::lock_guard<std::mutex> g(lock_);
  std::erase(members_, tid);
}

int TRealtimeGroup::Raise(int priority) {
  std::lock_guard<std::mutex> g(lock_);
  return dropped_ ? ECANCELED : RaiseSelf(priority);
}

void TRealtimeGroup::LowerSelf(int priority) {
  std::lock_guard<std::mutex> g(lock_);
  if (!dropped_) LowerSelfTo(priority);
}

std::shared_ptr<TRealtimeGroup> CurrentRealtimeGroup() { return tGroup; }

TRealtimeGroupScope::TRealtimeGroupScope(std::shared_ptr<TRealtimeGroup> group)
    : group_(std::move(group)), outer_(tGroup), tid_(gettid()) {
  if (group_) group_->Enter(tid_);
  tGroup = group_;
}

TRealtimeGroupScope::~TRealtimeGroupScope() {
  tGroup = outer_;
  if (group_) group_->Leave(tid_);
}

TPIMutex::TPIMutex() {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
  if (pthread_mutex_init(&m_, &a) != 0) pthread_mutex_init(&m_, nullptr);
  pthread_mutexattr_destroy(&a);
}

TPIMutex::~TPIMutex() { pthread_mutex_destroy(&m_); }

void TPIMutex::lock() {
  const int rc = pthread_mutex_lock(&m_);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "mutex lock");
}

void TPIMutex::unlock() { pthread_mutex_unlock(&m_); }

bool TPIMutex::try_lock() { return pthread_mutex_trylock(&m_) == 0; }

TPICondition::TPICondition() {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&c_, &a);
  pthread_condattr_destroy(&a);
}

TPICondition::~TPICondition() { pthread_cond_destroy(&c_); }

void TPICondition::Wait(std::unique_lock<TPIMutex>& lock) { pthread_cond_wait(&c_, lock.mutex()->native_handle()); }

bool TPICondition::WaitUntil(std::unique_lock<TPIMutex>& lock, std::chrono::steady_clock::time_point deadline) {
  // steady_clock is CLOCK_MONOTONIC on Linux.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  if (ns <= 0) return false;
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  return pthread_cond_timedwait(&c_, lock.mutex()->native_handle(), &ts) != ETIMEDOUT;
}

void TPICondition::NotifyAll() { pthread_cond_broadcast(&c_); }
