// What a trigger outside the alert subsystem (a Barionet input) needs to start
// and stop an emergency notification. The alert subsystem plugs its
// implementation in at start-up; without one, triggers only log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class TAlertControl {
 public:
  virtual ~TAlertControl() = default;
  // True while an emergency notification runs.
  virtual bool AlertActive() const = 0;
  // Stops the running alert, starts the notification's alert thread (not
  // in post mode) and makes it the running alert: AlertActive,
  // ActiveNotificationID and NotificationChangeTime follow. An earlier
  // run's post-action steps that still run are cut short: what they would
  // switch is switched at once, their sounds and waits are left out (the
  // same notification started again cuts its own whole). Returns the id of
  // this run, 0 while the server is stopping.
  virtual uint64_t StartNotification(int notificationid) = 0;
  // Starts the notification only when no alert runs, the test and the start
  // in one step, so two triggers at the same instant start one run; an
  // all-clear that still runs is cut short as by StartNotification. Returns
  // the id of the run, 0 when an alert already runs (nothing changes then).
  virtual uint64_t TryStartNotification(int notificationid) = 0;
  // Asks the running alert's thread to stop (it goes on to its post-action
  // steps), clears AlertActive and stamps NotificationChangeTime. False when
  // no alert was running; post-action steps that still run are not cut by
  // a stop (a repeat loop among them ends at its next jump back).
  virtual bool StopAlert() = 0;
  // The id StartNotification gave the running alert; 0 when no alert runs
  // or the running one was started some other way.
  virtual uint64_t ActiveRun() const = 0;
  // The notification whose post-action steps the start of run cut short;
  // empty when it cut none.
  virtual std::string CutShortBy(uint64_t /*run*/) const { return {}; }
  // What a stop that finds no alert running is told of the stopped run
  // that still works (its post-action steps), the oldest one; empty when
  // none does; none when this control cannot tell.
  virtual std::optional<std::string> ClosingStepsText() const { return std::nullopt; }
  // True once the server has begun to stop and no alert starts any more,
  // so a refused start is told as that, not as an alert already running.
  virtual bool Stopping() const { return false; }
  // Tells whoever shows alerts that a trigger started the notification
  // named name (stopped the running alert), as every trigger's start and
  // stop is told. Without the alert subsystem only the windows' event list
  // hears it; the alert subsystem also tells the paging stations.
  virtual void AnnounceActivated(const std::string& name);
  virtual void AnnounceStopped();
};

// The plugged-in control; null while there is none.
std::shared_ptr<TAlertControl> gAlertControl();
void SetAlertControl(std::shared_ptr<TAlertControl> control);
