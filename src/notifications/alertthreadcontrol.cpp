#include "notifications/alertthreadcontrol.h"

#include <string>

#include "core/alertstate.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "notifications/alertnotificationfunctions.h"
#include "notifications/alertthread.h"

TAlertThreadControl::TAlertThreadControl(std::shared_ptr<TClock> clock) : clock_(std::move(clock)) {}

// The control may go with the process's globals at exit, when the alert
// state may be gone already: only the thread is ended here.
TAlertThreadControl::~TAlertThreadControl() {
  std::shared_ptr<TAlertThread> last;
  {
    std::lock_guard<std::mutex> g(threadLock_);
    last = std::move(thread_);
  }
  if (!last) return;
  last->Terminate();
  last->Join();
}

bool TAlertThreadControl::AlertActive() const { return gAlertState.Active(); }

uint64_t TAlertThreadControl::ActiveRun() const {
  const uint64_t run = gAlertState.CurrentRunID();
  std::lock_guard<std::mutex> g(threadLock_);
  return thread_ && thread_->RunID() == run ? run : 0;
}

bool TAlertThreadControl::RunAlive() const {
  std::lock_guard<std::mutex> g(threadLock_);
  return thread_ && !thread_->Finished();
}

uint64_t TAlertThreadControl::StartNotification(int notificationid) { return Start(notificationid, false); }

uint64_t TAlertThreadControl::TryStartNotification(int notificationid) { return Start(notificationid, true); }

void TAlertThreadControl::EndLastRun(std::chrono::milliseconds wait) {
  std::shared_ptr<TAlertThread> last;
  {
    std::lock_guard<std::mutex> g(threadLock_);
    last = thread_;
  }
  if (!last) return;
  last->StopAll();
  if (!last->WaitFinished(wait)) WriteLog("AlertThread: The previous alert is slow to end; waiting for it");
  last->Join();
  std::lock_guard<std::mutex> g(threadLock_);
  if (thread_ == last) thread_.reset();
}

uint64_t TAlertThreadControl::Start(int notificationid, bool onlyWhenIdle) {
  std::lock_guard<std::mutex> start(startLock_);
  if (closed_) {
    WriteLog("AlertThread: The server is stopping; notification " + std::to_string(notificationid) +
             " is not started");
    return 0;
  }
  if (onlyWhenIdle && gAlertState.Active()) return 0;
  // The running alert (if any) gives way, then the previous run's
  // post-action steps end before the new run's first step.
  if (!onlyWhenIdle) gAlertState.Stop();
  EndLastRun(kJoinWait);

  std::shared_ptr<TAlertThread> made;
  const std::shared_ptr<TClock> clock = clock_ ? clock_ : GetClock();
  // Made under the alert state's lock: the new run cannot report its end
  // before the state knows it as current.
  const uint64_t run = gAlertState.TryActivate(notificationid, [&](uint64_t runId) -> std::shared_ptr<TAlertRun> {
    made = std::make_shared<TAlertThread>(notificationid, runId, clock);
    return made;
  });
  if (run == 0) return 0;
  std::lock_guard<std::mutex> g(threadLock_);
  thread_ = std::move(made);
  return run;
}

bool TAlertThreadControl::StopAlert() {
  if (gAlertState.Stop()) return true;
  // No alert runs: a stopped run's post-action steps may still play, and
  // this second stop ends them.
  std::shared_ptr<TAlertThread> last;
  {
    std::lock_guard<std::mutex> g(threadLock_);
    last = thread_;
  }
  if (last && !last->Finished()) {
    last->RequestStop();
    NotificationChangeTime.store(GetClock()->Now());
  }
  return false;
}

void TAlertThreadControl::Reopen() {
  std::lock_guard<std::mutex> start(startLock_);
  closed_ = false;
}

void TAlertThreadControl::Shutdown() {
  std::lock_guard<std::mutex> start(startLock_);
  closed_ = true;
  gAlertState.Stop();
  std::shared_ptr<TAlertThread> last;
  {
    std::lock_guard<std::mutex> g(threadLock_);
    last = thread_;
  }
  if (!last) return;
  last->Terminate();
  if (!last->WaitFinished(kShutdownWait)) WriteLog("AlertThread: The alert is slow to end; waiting for it");
  last->Join();
  std::lock_guard<std::mutex> g(threadLock_);
  if (thread_ == last) thread_.reset();
}

void TAlertThreadControl::AnnounceActivated(const std::string& name) { AnnounceAlertActivated(name); }

void TAlertThreadControl::AnnounceStopped() { AnnounceAlertStopped(); }
