#include "notifications/alertthreadcontrol.h"

#include <string>

#include "core/alertstate.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "notifications/alertnotificationfunctions.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "notifications/alertthread.h"
#include "platform/platformlog.h"

namespace {

std::string NotificationName(int id) {
  TThreadDB db;
  TQuery q("select name from notification where notificationid=:notificationid");
  q.Bind("notificationid", id);
  if (db.DBRunQuery(q) && !q.Eof()) return q.FieldByName("name").AsString();
  return "notification " + std::to_string(id);
}

}  // namespace

std::string CutShortText(const std::string& cut, const std::string& started) {
  return "The post-action steps of " + cut + " were cut short: " + started +
         " started; what they switch was switched at once, their sounds and waits left out";
}

TAlertThreadControl::TAlertThreadControl(std::shared_ptr<TClock> clock) : clock_(std::move(clock)) {}

// The control may go with the process's globals at exit, when the alert
// state may be gone already: only the threads are ended here.
TAlertThreadControl::~TAlertThreadControl() {
  std::vector<std::shared_ptr<TAlertThread>> threads;
  {
    std::lock_guard<std::mutex> g(threadLock_);
    threads.swap(threads_);
  }
  for (const auto& t : threads) t->Terminate();
  for (const auto& t : threads) t->Join();
}

bool TAlertThreadControl::AlertActive() const { return gAlertState.Active(); }

std::vector<std::shared_ptr<TAlertThread>> TAlertThreadControl::Threads() const {
  std::lock_guard<std::mutex> g(threadLock_);
  return threads_;
}

uint64_t TAlertThreadControl::ActiveRun() const {
  const uint64_t run = gAlertState.CurrentRunID();
  if (run == 0) return 0;
  for (const auto& t : Threads())
    if (t->RunID() == run) return run;
  return 0;
}

bool TAlertThreadControl::RunAlive() const {
  for (const auto& t : Threads())
    if (!t->Finished()) return true;
  return false;
}

uint64_t TAlertThreadControl::StartNotification(int notificationid) { return Start(notificationid, false); }

uint64_t TAlertThreadControl::TryStartNotification(int notificationid) { return Start(notificationid, true); }

std::shared_ptr<TAlertThread> TAlertThreadControl::ReapAndLatest() {
  std::vector<std::shared_ptr<TAlertThread>> ended;
  std::shared_ptr<TAlertThread> latest;
  {
    std::lock_guard<std::mutex> g(threadLock_);
    for (const auto& t : threads_) {
      if (t->Finished())
        ended.push_back(t);
      else
        latest = t;
    }
    std::erase_if(threads_, [](const std::shared_ptr<TAlertThread>& t) { return t->Finished(); });
  }
  // Ended: the joins are immediate.
  for (const auto& t : ended) t->Join();
  return latest;
}

uint64_t TAlertThreadControl::Start(int notificationid, bool onlyWhenIdle) {
  std::lock_guard<std::mutex> start(startLock_);
  if (closed_) {
    WriteLog("AlertThread: The server is stopping; notification " + std::to_string(notificationid) +
             " is not started");
    return 0;
  }
  if (onlyWhenIdle && gAlertState.Active()) return 0;
  // The running alert (if any) gives way.
  if (!onlyWhenIdle) gAlertState.Stop();
  std::shared_ptr<TAlertThread> previous = ReapAndLatest();
  std::string cutShort;
  if (previous) {
    if (previous->NotificationID() == notificationid) {
      // The same emergency again: its all-clear (doors unlocked, siren off)
      // would undo what the new run is about to do. The relays it holds
      // closed pass to the new run.
      WriteLog("AlertThread: " + previous->Name() + " is started again; the post-action steps of its last run end here");
      previous->Cut(false);
    } else {
      // An alarm never waits for another's all-clear: what the all-clear
      // would switch is switched at once, its sounds and waits are left out.
      cutShort = previous->Name();
      previous->Cut(true);
    }
  }
  std::shared_ptr<TAlertThread> made;
  const std::shared_ptr<TClock> clock = clock_ ? clock_ : GetClock();
  // Made under the alert state's lock: the new run cannot report its end
  // before the state knows it as current.
  const uint64_t run = gAlertState.TryActivate(notificationid, [&](uint64_t runId) -> std::shared_ptr<TAlertRun> {
    made = std::make_shared<TAlertThread>(notificationid, runId, clock, previous);
    return made;
  });
  if (run == 0) return 0;
  {
    std::lock_guard<std::mutex> g(threadLock_);
    threads_.push_back(std::move(made));
    cutShort_ = {run, cutShort};
  }
  if (!cutShort.empty()) {
    const std::string text = CutShortText(cutShort, NotificationName(notificationid));
    WriteLog("AlertThread: " + CutForLog(text));
    PostClientMessage(kServerNoticeObject, kServerNoticeMethod,
                      BuildEvent(kServerNoticeObject, kServerNoticeMethod, "STATUS", {{"TEXT", text}}));
  }
  return run;
}

bool TAlertThreadControl::StopAlert() {
  if (gAlertState.Stop()) return true;
  // No alert runs: post-action steps that still run are not cut, but a loop
  // among them ends once every step has run.
  for (const auto& t : Threads())
    if (!t->Finished()) t->EndPostLoops();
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
  std::vector<std::shared_ptr<TAlertThread>> threads;
  {
    std::lock_guard<std::mutex> g(threadLock_);
    threads.swap(threads_);
  }
  for (const auto& t : threads) t->Terminate();
  for (const auto& t : threads) {
    if (!t->WaitFinished(kShutdownWait)) WriteLog("AlertThread: The alert is slow to end; waiting for it");
    t->Join();
  }
}

std::string TAlertThreadControl::CutShortBy(uint64_t run) const {
  std::lock_guard<std::mutex> g(threadLock_);
  return cutShort_.first == run ? cutShort_.second : std::string();
}

std::optional<std::string> TAlertThreadControl::ClosingStepsText() const {
  const uint64_t current = gAlertState.CurrentRunID();
  for (const auto& t : Threads()) {
    if (t->Finished() || t->RunID() == current || t->Life().Phase() == TAlertRunLife::TPhase::Ended) continue;
    return t->Life().ClosingText(t->Name());
  }
  return std::string();
}

bool TAlertThreadControl::Stopping() const { return closed_.load(); }

void TAlertThreadControl::AnnounceActivated(const std::string& name) { AnnounceAlertActivated(name); }

void TAlertThreadControl::AnnounceStopped() { AnnounceAlertStopped(); }
