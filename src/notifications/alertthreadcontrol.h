// The alert control the rest of the server starts and stops notifications
// through: the alert state decides which run is current, this object owns
// the runs' threads. A stopped run's thread lives on through its
// post-action steps (the all-clear). A start cuts them short: another
// alarm never waits for an all-clear, so what the all-clear would switch
// is switched at once and its sounds and waits are left out; the same
// alarm started again cuts its own whole. Finished threads are joined at
// the next start or at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/alertcontrol.h"
#include "platform/clock.h"

class TAlertThread;

// What a start that cut another alert's post-action steps short says, in
// its answer, its log line and to the windows.
std::string CutShortText(const std::string& cut, const std::string& started);

class TAlertThreadControl final : public TAlertControl {
 public:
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
  std::string CutShortBy(uint64_t run) const override;
  std::optional<std::string> ClosingStepsText() const override;
  bool Stopping() const override;
  void AnnounceActivated(const std::string& name) override;
  void AnnounceStopped() override;

  // Stops the running alert and its post-action steps and joins its thread.
  // Until Reopen, no alert starts: the triggers that stop after the alerts
  // (SIP, Barionet inputs, remote consoles) cannot start a run that would
  // outlive the outputs it plays on.
  void Shutdown();
  void Reopen();
  // True while a run's thread has not ended (tests, shutdown).
  bool RunAlive() const;

 private:
  uint64_t Start(int notificationid, bool onlyWhenIdle);
  // Joins the threads that have ended; the newest one still alive, if any.
  std::shared_ptr<TAlertThread> ReapAndLatest();
  std::vector<std::shared_ptr<TAlertThread>> Threads() const;

  const std::shared_ptr<TClock> clock_;
  std::mutex startLock_;          // one activation at a time
  mutable std::mutex threadLock_;  // threads_
  std::vector<std::shared_ptr<TAlertThread>> threads_;  // oldest first
  std::atomic<bool> closed_{false};  // written under startLock_
  std::pair<uint64_t, std::string> cutShort_;  // the last start and whose all-clear it cut; threadLock_
};
