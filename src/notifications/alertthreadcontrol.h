// The alert control the rest of the server starts and stops notifications
// through: the alert state decides which run is current, this object owns
// the runs' threads. It keeps the last run's thread until a new activation
// or shutdown stops and joins it, so a stopped run's post-action steps can
// still be reached by a second stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/alertcontrol.h"
#include "platform/clock.h"

class TAlertThread;

class TAlertThreadControl final : public TAlertControl {
 public:
  // How long a previous run gets to end before its thread is joined anyway
  // (its waits all honour the stop, so it ends well within this).
  static constexpr std::chrono::milliseconds kJoinWait{10000};
  // Shutdown waits this long for the run before it joins it (20 x 50 ms).
  static constexpr std::chrono::milliseconds kShutdownWait{1000};

  // clock null: the process clock at each start.
  explicit TAlertThreadControl(std::shared_ptr<TClock> clock = nullptr);
  ~TAlertThreadControl() override;  // ends and joins the last run's thread

  bool AlertActive() const override;
  uint64_t StartNotification(int notificationid) override;
  uint64_t TryStartNotification(int notificationid) override;
  bool StopAlert() override;
  uint64_t ActiveRun() const override;
  void AnnounceActivated(const std::string& name) override;
  void AnnounceStopped() override;

  // Stops the running alert and its post-action steps and joins its thread.
  // Until Reopen, no alert starts: the triggers that stop after the alerts
  // (SIP, Barionet inputs, remote consoles) cannot start a run that would
  // outlive the outputs it plays on.
  void Shutdown();
  void Reopen();
  // True while the last run's thread has not ended (tests, shutdown).
  bool RunAlive() const;

 private:
  uint64_t Start(int notificationid, bool onlyWhenIdle);
  // Stops every step of the last run and joins its thread.
  void EndLastRun(std::chrono::milliseconds wait);

  const std::shared_ptr<TClock> clock_;
  std::mutex startLock_;          // one activation at a time
  mutable std::mutex threadLock_;  // thread_
  std::shared_ptr<TAlertThread> thread_;
  bool closed_ = false;  // under startLock_
};
