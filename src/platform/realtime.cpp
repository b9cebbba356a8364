#include "platform/realtime.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/platformlog.h"

namespace {

std::atomic<bool> gRefusalLogged{false};

}  // namespace

bool RequestRealtimeScheduling(std::string_view who, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc == 0) return true;
  if (!gRefusalLogged.exchange(true))
    PlatformLog("Realtime: " + std::string(who) + " runs at normal priority: SCHED_FIFO not permitted (" +
                std::strerror(rc) + "); see README, Running");
  return false;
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
