// The process-wide alert state: at most one emergency notification runs at a
// time, and every path that starts, stops or gives way to one goes through
// this object. Activation tests and starts in one step under the lock, so two
// triggers at once never start two alerts; a stop reaches the run that is
// current; a run reports its own end with its run id, so a late report of an
// old run never clears a newer one. Readers that only poll (bell playback,
// device tests, the web list) use the cheap accessors.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What the alert state needs of a started alert: a way to ask it to stop.
class TAlertRun {
 public:
  virtual ~TAlertRun() = default;
  virtual void RequestStop() = 0;
};

// PendingNotificationID asking to stop the running alert.
inline constexpr int kStopNotificationRequest = -999;

class TAlertState {
 public:
  // Starts notificationId when no alert runs: start is called under the lock
  // with the new run id and returns the run (null: it could not start, and
  // nothing changes). Returns the run id, or 0 when an alert already runs or
  // the start failed.
  uint64_t TryActivate(int notificationId, const std::function<std::shared_ptr<TAlertRun>(uint64_t runId)>& start);
  // Stops the running alert: false when none runs.
  bool Stop();
  // A run's own end; finishedSteps: its action steps ran to their end
  // without a stop. Only the current run's end clears the running alert;
  // any run's end gives back its zones and ends its closing steps.
  void RunEnded(uint64_t runId, bool finishedSteps);

  bool Active() const { return active_.load(); }
  // An alert runs, or a stopped one still works through the rest of its
  // step and its post-action steps (the all-clear): bells and live audio
  // keep off its zones until it has ended.
  bool AlertOrClosingSteps() const { return active_.load() || closingRuns_.load() > 0; }
  // The notification whose stopped run still works through its post-action
  // steps (the oldest such run); 0 when none does.
  int ClosingNotificationID() const;
  // The notification runs: it is the running alert, or a stopped run of it
  // has not ended yet.
  bool NotificationRunning(int notificationId) const;

  // The zones a run plays to are its own from its start to its end: a live
  // page to one of them gives way. ZoneTaken says whether one is, and by
  // which notification.
  void TakeZones(uint64_t runId, int notificationId, std::vector<int> zoneids);
  bool ZoneTaken(int zoneid, int* notificationId = nullptr) const;
  int ActiveNotificationID() const { return activeNotificationID_.load(); }
  uint64_t CurrentRunID() const;
  // The last alert's steps ran to their end; reading clears it.
  bool TakeAlertFinished();

  // A local SIP extension's request: above 0 activate that notification,
  // kStopNotificationRequest stop the running alert.
  void RequestNotification(int notificationId) { pendingNotificationID_.store(notificationId); }
  int PendingNotificationID() const { return pendingNotificationID_.load(); }
  // The pending request, reset to none.
  int TakePendingNotification() { return pendingNotificationID_.exchange(0); }

  // A DTMF code received in a SIP call that selects no zone.
  void SetReceivedSIPCode(const std::string& code);
  std::string TakeReceivedSIPCode();

  // A SIP stop code stopped the alert; the main window clears it.
  void SetSIPCodeStopped() { sipCodeStopped_.store(true); }
  bool TakeSIPCodeStopped() { return sipCodeStopped_.exchange(false); }

  // Back to no alert and no requests (start-up, tests).
  void Reset();

 private:
  mutable std::mutex lock_;
  std::shared_ptr<TAlertRun> run_;
  uint64_t runId_ = 0;
  uint64_t lastRunId_ = 0;
  bool alertFinished_ = false;
  struct TRunNote {
    uint64_t runId = 0;
    int notificationId = 0;
  };
  // Stopped runs whose threads still work, oldest first.
  std::vector<TRunNote> closing_;
  std::atomic<int> closingRuns_{0};
  struct TTakenZones {
    uint64_t runId = 0;
    int notificationId = 0;
    std::vector<int> zoneids;
  };
  std::vector<TTakenZones> taken_;
  std::atomic<int> takenRuns_{0};
  std::string receivedSIPCode_;
  std::atomic<bool> active_{false};
  std::atomic<int> activeNotificationID_{0};
  std::atomic<int> pendingNotificationID_{0};
  std::atomic<bool> sipCodeStopped_{false};
};

extern TAlertState gAlertState;
