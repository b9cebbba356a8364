/*
 * Serialises the start, stop and end of alerts with one mutex, while atomics mirror what pollers
 * read without it. A run is current from TryActivate until Stop or its own RunEnded; a stopped run
 * moves to the closing list and keeps its zones until its thread calls RunEnded. A run that never
 * reports its end therefore holds its zones until Reset.
 */
#include "core/alertstate.h"

#include <algorithm>

#include "core/globalvars.h"
#include "platform/clock.h"

TAlertState gAlertState;

namespace {
void StampChange() { NotificationChangeTime.store(GetClock()->Now()); }
}  // namespace

// start runs with lock_ held, so it must not call a member that locks. A run thread that ends at
// once waits in RunEnded until the ids are stored here, so its end is not lost. A failed start
// uses up no id: after run 4, a failed start was offered 5 and the next one gets 5 again.
uint64_t TAlertState::TryActivate(int notificationId,
                                  const std::function<std::shared_ptr<TAlertRun>(uint64_t runId)>& start) {
  std::lock_guard<std::mutex> g(lock_);
  if (active_.load()) return 0;
  const uint64_t id = lastRunId_ + 1;
  std::shared_ptr<TAlertRun> run = start ? start(id) : nullptr;
  if (!run) return 0;
  lastRunId_ = id;
  runId_ = id;
  run_ = std::move(run);
  alertFinished_ = false;
  activeNotificationID_.store(notificationId);
  active_.store(true);
  StampChange();
  return id;
}

bool TAlertState::Stop() {
  std::shared_ptr<TAlertRun> run;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!active_.load()) return false;
    run = std::move(run_);
    // Its thread goes on to its post-action steps: until its end it is
    // still the alert for the bells and the zones.
    if (runId_ != 0) {
      closing_.push_back({runId_, activeNotificationID_.load()});
      // Must be raised before active_ drops: AlertOrClosingSteps reads active_ first and so finds
      // no gap between the alert and its closing steps.
      closingRuns_.store(static_cast<int>(closing_.size()));
    }
    runId_ = 0;
    alertFinished_ = false;
    active_.store(false);
    StampChange();
  }
  // Outside the lock: a run that reports its end while stopping must not
  // wait on us.
  if (run) run->RequestStop();
  return true;
}

// With run 5 stopped and run 6 started, RunEnded(5) removes 5 from both lists and leaves 6
// running, since 5 is not the current id.
void TAlertState::RunEnded(uint64_t runId, bool finishedSteps) {
  std::shared_ptr<TAlertRun> run;
  {
    std::lock_guard<std::mutex> g(lock_);
    std::erase_if(closing_, [runId](const TRunNote& n) { return n.runId == runId; });
    closingRuns_.store(static_cast<int>(closing_.size()));
    std::erase_if(taken_, [runId](const TTakenZones& t) { return t.runId == runId; });
    takenRuns_.store(static_cast<int>(taken_.size()));
    if (runId == 0 || runId != runId_) return;
    run = std::move(run_);
    runId_ = 0;
    alertFinished_ = finishedSteps;
    active_.store(false);
    StampChange();
  }
}

int TAlertState::ClosingNotificationID() const {
  std::lock_guard<std::mutex> g(lock_);
  return closing_.empty() ? 0 : closing_.front().notificationId;
}

bool TAlertState::NotificationRunning(int notificationId) const {
  std::lock_guard<std::mutex> g(lock_);
  // activeNotificationID_ keeps its last value after a stop or an end, so it counts only together
  // with active_.
  if (active_.load() && activeNotificationID_.load() == notificationId) return true;
  for (const TRunNote& n : closing_)
    if (n.notificationId == notificationId) return true;
  return false;
}

void TAlertState::TakeZones(uint64_t runId, int notificationId, std::vector<int> zoneids) {
  std::lock_guard<std::mutex> g(lock_);
  // Only a run that has not ended yet: a late call must not hold zones for ever.
  const bool live = runId == runId_ || std::any_of(closing_.begin(), closing_.end(),
                                                    [runId](const TRunNote& n) { return n.runId == runId; });
  if (!live || zoneids.empty()) return;
  taken_.push_back({runId, notificationId, std::move(zoneids)});
  takenRuns_.store(static_cast<int>(taken_.size()));
}

bool TAlertState::ZoneTaken(int zoneid, int* notificationId) const {
  // Spares pollers the mutex while no run holds zones.
  if (takenRuns_.load() == 0) return false;
  std::lock_guard<std::mutex> g(lock_);
  for (const TTakenZones& t : taken_) {
    if (std::find(t.zoneids.begin(), t.zoneids.end(), zoneid) == t.zoneids.end()) continue;
    if (notificationId) *notificationId = t.notificationId;
    return true;
  }
  return false;
}

uint64_t TAlertState::CurrentRunID() const {
  std::lock_guard<std::mutex> g(lock_);
  return runId_;
}

bool TAlertState::TakeAlertFinished() {
  std::lock_guard<std::mutex> g(lock_);
  const bool f = alertFinished_;
  alertFinished_ = false;
  return f;
}

void TAlertState::SetReceivedSIPCode(const std::string& code) {
  std::lock_guard<std::mutex> g(lock_);
  receivedSIPCode_ = code;
}

std::string TAlertState::TakeReceivedSIPCode() {
  std::lock_guard<std::mutex> g(lock_);
  std::string c;
  c.swap(receivedSIPCode_);
  return c;
}

// lastRunId_ is kept, so a late report from a run before the reset cannot match a newer run's id.
void TAlertState::Reset() {
  std::shared_ptr<TAlertRun> run;
  {
    std::lock_guard<std::mutex> g(lock_);
    run = std::move(run_);
    runId_ = 0;
    alertFinished_ = false;
    receivedSIPCode_.clear();
    closing_.clear();
    closingRuns_.store(0);
    taken_.clear();
    takenRuns_.store(0);
    active_.store(false);
    activeNotificationID_.store(0);
    pendingNotificationID_.store(0);
    sipCodeStopped_.store(false);
  }
}
