/*
 * One worker thread drains gAlertState: each pass takes the finished flag, then the pending
 * request, then the received code, and acts on them through the alert functions. Other threads
 * only raise flags in the shared state or copy the list under listLock_. The free functions at the
 * end guard the one process-wide instance with gMonitorLock, and they join its thread after
 * releasing that lock so that status queries are not held up.
 */
#include "notifications/sipalertmonitor.h"

#include <chrono>
#include <exception>
#include <utility>

#include "core/alertstate.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "notifications/alertnotificationfunctions.h"
#include "platform/clock.h"
#include "platform/platformlog.h"

namespace {

constexpr std::chrono::milliseconds kPass{50};

std::mutex gMonitorLock;
std::shared_ptr<TSIPAlertMonitor> gMonitor;

}  // namespace

std::unique_ptr<TSIPAlertMonitor> TSIPAlertMonitor::CreateIt() {
  std::unique_ptr<TSIPAlertMonitor> m(new TSIPAlertMonitor());
  // The thread gets a bare pointer, which stays valid because the destructor joins the worker
  // before any member goes away.
  m->worker_.Start([p = m.get()] { p->Execute(); });
  return m;
}

TSIPAlertMonitor::~TSIPAlertMonitor() { TerminateAndWait(); }

void TSIPAlertMonitor::UpdateSIPAlertList() { State()->updatelist = true; }

void TSIPAlertMonitor::Stop() { State()->Stop(); }

void TSIPAlertMonitor::TerminateAndWait() { worker_.TerminateAndWait(); }

std::vector<TSIPAlert> TSIPAlertMonitor::AlertList() const {
  std::lock_guard<std::mutex> g(listLock_);
  return alertlist;
}

void TSIPAlertMonitor::Execute() {
  const std::shared_ptr<TSIPAlertMonitorState> state = State();
  {
    // The database connection belongs to this thread and ends with the loop.
    TThreadDB db;
    if (gSettings.EnableSIP()) LoadList(db);
    while (!state->StopRequested()) {
      // The setting is tested first because exchange clears the request; in the other order a
      // request made while SIP is off would be lost.
      if (gSettings.EnableSIP() && state->updatelist.exchange(false)) LoadList(db);
      // A stop request ends this wait early, and the check after it keeps another pass from
      // starting.
      state->signal.WaitFor(kPass, [&] { return state->StopRequested(); });
      if (state->StopRequested()) break;
      try {
        Pass(db);
      } catch (const std::exception& e) {
        // An exception costs only the rest of this pass; the loop goes on and still counts it.
        WriteLog(std::string("SIPAlertMonitor: ") + CutForLog(e.what()));
      }
      ++state->passes;
    }
  }
  // Set after the block above has closed the connection, so once Running() is false the database
  // is no longer in use here.
  state->finished = true;
}

// The rows are gathered in a local list, so readers of AlertList wait only for the final move and
// not for the query.
void TSIPAlertMonitor::LoadList(TThreadDB& db) {
  std::vector<TSIPAlert> list;
  TQuery q("select sipcode,name from notification where sipcode<>'';");
  if (db.DBRunQuery(q))
    for (; !q.Eof(); q.Next()) list.push_back({q.FieldByName("name").AsString(), q.FieldByName("sipcode").AsString()});
  std::lock_guard<std::mutex> g(listLock_);
  alertlist = std::move(list);
}

void TSIPAlertMonitor::StartNotification(int id, const std::string& name) {
  if (TryStartAlert(id)) AnnounceAlertActivated(name);
}

void TSIPAlertMonitor::Pass(TThreadDB& db) {
  // An alert that ran its action steps to their end.
  if (gAlertState.TakeAlertFinished()) {
    NotificationChangeTime.store(GetClock()->Now());
    AnnounceAlertStopped();
  }

  // A local extension's request; one that comes while an alert runs is
  // dropped, not queued.
  const int pending = gAlertState.TakePendingNotification();
  // A positive value is a notification id. kStopNotificationRequest must not be positive, or its
  // branch below is never reached; other values do nothing.
  if (pending > 0) {
    TQuery q("select name from notification where notificationid=:notificationid");
    q.Bind("notificationid", pending);
    if (db.DBRunQuery(q) && !q.Eof())
      StartNotification(pending, q.FieldByName("name").AsString());
    else
      WriteLog("WARNING: Notification not found");
  } else if (pending == kStopNotificationRequest) {
    if (StopRunningAlert()) AnnounceAlertStopped();
  }

  // A DTMF code: every notification of that code is tried in list order, and
  // only the first that finds no alert running starts.
  const std::string code = gAlertState.TakeReceivedSIPCode();
  if (code.empty()) return;
  // The loop walks a copy, so listLock_ is not held during the queries and starts. If A and B
  // share a code, A starts and B is then refused.
  for (const TSIPAlert& a : AlertList()) {
    if (a.sipcode != code) continue;
    // The list holds no ids, so the id is looked up now; a name deleted since the last load is
    // logged and skipped.
    TQuery q("select notificationid from notification where name=:name");
    q.Bind("name", a.alertname);
    if (!db.DBRunQuery(q) || q.Eof()) {
      WriteLog("WARNING: Notification not found");
      continue;
    }
    StartNotification(static_cast<int>(q.FieldByName("notificationid").AsInteger()), a.alertname);
  }
  // Tested after the starts, so a notification whose own code equals the stop code is started and
  // then stopped in the same pass.
  if (code == gSettings.SIPNotifStopCode()) {
    WriteLog("NotificationFunctions: Stopping alert");
    const bool stopped = StopRunningAlert();
    // StopWithoutAlertAnswer is called only when no running alert was stopped, and only an empty
    // answer is logged.
    if (!stopped && StopWithoutAlertAnswer(db).empty()) WriteLog("Alert not activated");
    gAlertState.SetSIPCodeStopped();
    NotificationChangeTime.store(GetClock()->Now());
    // The windows deselect their button either way; the stations are told
    // only of a stop that ended an alert.
    if (stopped)
      AnnounceAlertStopped();
    else
      PostClientMessage("NOTIFICATION", "NOTIFICATIONSTOPPED", AlertStoppedEvent());
  }
}

void StartSIPAlertMonitor() {
  std::shared_ptr<TSIPAlertMonitor> old;
  {
    std::lock_guard<std::mutex> g(gMonitorLock);
    if (gMonitor && gMonitor->Running()) return;
    old = std::move(gMonitor);
    gMonitor = TSIPAlertMonitor::CreateIt();
  }
  // A monitor whose loop ended is joined outside the lock.
  old.reset();
}

void StopSIPAlertMonitor() {
  std::shared_ptr<TSIPAlertMonitor> m;
  {
    std::lock_guard<std::mutex> g(gMonitorLock);
    m = std::move(gMonitor);
  }
  // The wait is explicit because a holder from SIPAlertMonitor() may keep the object, and so delay
  // its destructor.
  if (m) m->TerminateAndWait();
}

bool SIPAlertMonitorRunning() {
  std::lock_guard<std::mutex> g(gMonitorLock);
  return gMonitor && gMonitor->Running();
}

void UpdateSIPAlertList() {
  if (const std::shared_ptr<TSIPAlertMonitor> m = SIPAlertMonitor()) m->UpdateSIPAlertList();
}

std::shared_ptr<TSIPAlertMonitor> SIPAlertMonitor() {
  std::lock_guard<std::mutex> g(gMonitorLock);
  return gMonitor;
}
