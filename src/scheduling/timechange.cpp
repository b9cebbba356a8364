#include "scheduling/timechange.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "core/dummy.h"
#include "core/globaldb.h"
#include "core/thlogging.h"
#include "scheduling/belltimer.h"
#include "scheduling/schedulegenerator.h"

namespace {

// Changes closer together than this (0.01 day) than the last acted-on one
// are ignored: a clock being stepped into place often moves several times.
constexpr auto kMinChangeGap = std::chrono::seconds(864);
// How long the handler waits for the bell timer's scan to end (200 x 30 ms).
constexpr auto kScanWait = std::chrono::milliseconds(200 * 30);

// lasttimechange when there is no hidden form; stamped when a watcher starts.
std::atomic<TClock::time_point> gLastChangeWithoutForm{};

}  // namespace

void HandleSystemTimeChange() {
  try {
    // Waits on the wall clock end at the wrong moment once it was set.
    if (auto checker = gbellchecker()) checker->Wake();

    const auto form = gfrmdummy();
    std::atomic<TClock::time_point>& last = form ? form->lasttimechange : gLastChangeWithoutForm;
    const TClock::time_point now = GetClock()->Now();
    // A clock set back before the last change gives a negative gap: ignored too.
    if (now - last.load() <= kMinChangeGap) return;
    WriteLog("System time changed. Updating schedule.");
    last = now;

    bool scanOver = true;
    if (auto checker = gbellchecker()) scanOver = checker->WaitUntilNotExecuting(kScanWait);
    if (!scanOver) return;
    if (auto scheduler = gbellscheduler()) scheduler->GenerateBellSchedule();
  } catch (const std::exception& e) {
    WriteLog(std::string("Error updating schedule: ") + e.what());
  } catch (...) {
    WriteLog("Error updating schedule: unknown error");
  }
}

TTimeChangeWatcher::TTimeChangeWatcher(THandler onChange) : onChange_(std::move(onChange)) {}

TTimeChangeWatcher::~TTimeChangeWatcher() { Stop(); }

bool TTimeChangeWatcher::Arm() {
  // Any absolute expiry far ahead will do: only the cancellation matters.
  itimerspec timer{};
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  timer.it_value.tv_sec = now.tv_sec + 10L * 365 * 24 * 3600;
  return timerfd_settime(timerFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &timer, nullptr) == 0;
}

bool TTimeChangeWatcher::Start() {
  if (thread_.joinable()) return timerFd_ >= 0;
  stopped_ = false;
  if (!gfrmdummy()) gLastChangeWithoutForm = GetClock()->Now();
  eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (eventFd_ < 0) {
    WriteLog(std::string("TimeChange: unable to create the wake-up event: ") + std::strerror(errno));
    return false;
  }
  timerFd_ = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  bool armed = timerFd_ >= 0 && Arm();
  if (!armed) {
    WriteLog(std::string("TimeChange: unable to watch the system clock: ") + std::strerror(errno));
    if (timerFd_ >= 0) close(timerFd_);
    timerFd_ = -1;
  }
  thread_ = std::thread(&TTimeChangeWatcher::Execute, this);
  return armed;
}

void TTimeChangeWatcher::Stop() {
  if (!thread_.joinable()) return;
  stopped_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(eventFd_, &one, sizeof one);
  thread_.join();
  if (timerFd_ >= 0) close(timerFd_);
  if (eventFd_ >= 0) close(eventFd_);
  timerFd_ = -1;
  eventFd_ = -1;
}

void TTimeChangeWatcher::NotifyTimeChanged() {
  ++notified_;
  if (eventFd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(eventFd_, &one, sizeof one);
}

void TTimeChangeWatcher::Execute() {
  pollfd fds[2] = {{eventFd_, POLLIN, 0}, {timerFd_, POLLIN, 0}};
  const nfds_t count = timerFd_ >= 0 ? 2 : 1;
  while (!stopped_) {
    const int n = poll(fds, count, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      WriteLog(std::string("TimeChange: wait failed: ") + std::strerror(errno));
      break;
    }
    std::uint64_t value = 0;
    if (fds[0].revents & POLLIN) {
      [[maybe_unused]] ssize_t r = read(eventFd_, &value, sizeof value);
    }
    if (stopped_) break;

    bool changed = notified_.exchange(0) > 0;
    if (count > 1 && (fds[1].revents & POLLIN)) {
      const ssize_t r = read(timerFd_, &value, sizeof value);
      if (r < 0 && errno == ECANCELED) changed = true;
      // Cancelled or (after years) expired: the timer must be armed again to
      // see the next change.
      if ((r < 0 && errno == ECANCELED) || r == sizeof value) Arm();
    }
    if (!changed) continue;
    try {
      if (onChange_) onChange_();
    } catch (...) {
    }
    ++handled_;
  }
  CloseGlobalDatabase();
}
