#include "core/alertstate.h"

#include "core/globalvars.h"
#include "platform/clock.h"

TAlertState gAlertState;

namespace {
void StampChange() { NotificationChangeTime.store(GetClock()->Now()); }
}  // namespace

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

void TAlertState::RunEnded(uint64_t runId, bool finishedSteps) {
  std::shared_ptr<TAlertRun> run;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (runId == 0 || runId != runId_) return;
    run = std::move(run_);
    runId_ = 0;
    alertFinished_ = finishedSteps;
    active_.store(false);
    StampChange();
  }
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

void TAlertState::Reset() {
  std::shared_ptr<TAlertRun> run;
  {
    std::lock_guard<std::mutex> g(lock_);
    run = std::move(run_);
    runId_ = 0;
    alertFinished_ = false;
    receivedSIPCode_.clear();
    active_.store(false);
    activeNotificationID_.store(0);
    pendingNotificationID_.store(0);
    sipCodeStopped_.store(false);
  }
}
