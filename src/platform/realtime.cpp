#include "platform/realtime.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/platformlog.h"

namespace {

std::atomic<bool> gRefusalLogged{false};

}  // namespace

bool RequestRealtimeScheduling(std::string_view who) {
  sched_param param{};
  param.sched_priority = kRealtimePriority;
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc == 0) return true;
  if (!gRefusalLogged.exchange(true))
    PlatformLog("Realtime: " + std::string(who) + " runs at normal priority: SCHED_FIFO not permitted (" +
                std::strerror(rc) + "); see README, Running");
  return false;
}
