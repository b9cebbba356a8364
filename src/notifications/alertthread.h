// One activated notification (an alert) as one worker thread: it silences the
// running bells, works through the notification's action steps until they run
// out or a stop comes, then through its post-action steps until they run out
// or a second stop comes, and reports its own end to the alert state.
//
// The thread never frees itself: its owner (the alert control) stops it and
// joins it. Every wait inside it polls the stop request and is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/alertstate.h"
#include "notifications/alertrunlife.h"
#include "platform/clock.h"
#include "playback/belloutputs.h"
#include "sip/pagedevicehold.h"

class TAlertEventThread;

// The step codes of notificationevent and postnotificationevent.
enum TAlertStepCommand : int {
  kStepSoundFile = 0,
  kStepSequence = 1,
  kStepBarixCommand = 2,
  kStepSleep = 3,
  kStepRepeat = 4,
  kStepRelay = 5,
  kStepANETDText = 6,
  kStepEmClockMessage = 7,
  kStepSTechMessage = 8,
};

// One row of a step table joined with its zone.
struct TAlertStep {
  int eventid = 0;
  int stepnumber = 0;
  int command = -1;
  int zoneid = 0;
  std::string zonename;
  std::string soundfile;
  int sequenceid = 0;
  std::string barixcommand;
  std::string sleepseconds;  // as stored: a sound step reads an unreadable value as 1
  int repeatstep = 0;
  int externalcommand = 0;
};

class TAlertThread final : public TAlertRun {
 public:
  // Background sounds playing at once; every zone of a long list of
  // background steps starts together up to this many.
  static constexpr int kMaxEventThreads = 64;
  // How long a start waits for the running bells to end.
  static constexpr std::chrono::seconds kBellStopWait{5};
  // The least time between two jumps of a repeat step: a loop of steps that
  // take no time naps instead of spinning.
  static constexpr std::chrono::milliseconds kRepeatNap{100};
  // A run cut by a start ends this soon as a rule; the start logs that it
  // waits for it only past this.
  static constexpr std::chrono::milliseconds kQuietCutWait{1000};

  // CreateIt: starts the thread at once. runId is what it reports its end
  // with (gAlertState.RunEnded). previous: the run before it, which a start
  // has cut; this run's first step waits for its end, which is short, and
  // takes over the relays it still notes as closed.
  TAlertThread(int notificationid, uint64_t runId, std::shared_ptr<TClock> clock = nullptr,
               std::shared_ptr<TAlertThread> previous = nullptr);
  ~TAlertThread() override;  // Terminate() and Join()
  TAlertThread(const TAlertThread&) = delete;
  TAlertThread& operator=(const TAlertThread&) = delete;

  // The first stop ends the action steps and the post-action steps follow;
  // a later one ends only a repeat loop among them: the all-clear that
  // unlocks the doors or opens a relay runs to its end.
  void RequestStop() override;
  // A repeat step of the post-action steps ends them instead of jumping
  // back (a stop came while no alert ran).
  void EndPostLoops();
  // Another start takes over (see TAlertRunLife::Cut).
  void Cut(bool keepOutputs);
  // As StopAll, and the run does not count as finished.
  void Terminate();
  // True once Execute has returned (isrunning false).
  bool Finished() const { return finished_.load(); }
  bool WaitFinished(std::chrono::milliseconds timeout);
  void Join();

  int NotificationID() const { return lnotificationid; }
  // The notification's name, for log lines ("notification " and its id
  // until the thread has read it, or when it has none).
  std::string Name() const;
  uint64_t RunID() const { return runId_; }
  bool InPostMode() const { return life_.InPostMode(); }
  const TAlertRunLife& Life() const { return life_; }

 private:
  void Execute();
  void SilenceBells();
  // Runs one list; the stop flag is the list's own.
  void RunNotificationEvents(bool postmode);
  // logSkipped: a step whose zone is gone is logged.
  std::vector<TAlertStep> ReadSteps(bool postmode, bool logSkipped);
  void PlaySoundStep(const TAlertStep& step);
  void PlaySequence(int sequenceid, const std::string& zonename, int zoneid);
  void SleepStep(const std::string& seconds);
  void RelayStep(const TAlertStep& step);
  // Waits until the run before this one has ended (or this one is
  // terminated); true when it had to wait.
  bool WaitForPrevious();
  void TakeZones();
  std::string ReadName() const;
  // Waits for every listed event thread's sound (unless stopped), then
  // releases and joins them all.
  void WaitEventThreads();
  void ReleaseEventThreads();
  // Releases and joins the event threads whose sound has ended; how many
  // still play.
  int ReapEventThreads();
  // A step the cut leaves out, logged.
  void LogCutStep(const TAlertStep& step);
  // Naps d on the clock; false when the running list's waits were cut first.
  bool Nap(std::chrono::milliseconds d);
  bool Stopped() const { return life_.WaitsCut(); }

  const int lnotificationid;
  const uint64_t runId_;
  const std::shared_ptr<TClock> clock_;

  mutable std::mutex stopLock_;  // name_
  TAlertRunLife life_;
  std::shared_ptr<TAlertThread> previous_;  // until it has ended
  std::string name_;                        // under stopLock_

  std::vector<std::unique_ptr<TAlertEventThread>> aleventthreadlist;
  // The devices of its zones, above every page, until its sounds have ended.
  std::unique_ptr<TPageDeviceHold> devices_;
  TClock::mono_point lastRepeat_{};

  std::atomic<bool> finished_{false};
  std::mutex finishLock_;
  std::condition_variable finishedCv_;
  std::mutex joinLock_;
  std::thread thread_;
};
