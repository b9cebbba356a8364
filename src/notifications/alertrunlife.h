// The life of one alert run, from its start to its end, and what it holds on
// the way. Every stop, cut and termination lands here, and the alert thread
// asks here, before each step and in each wait, what is left for it to do:
// so what a second Stop, another alarm or a server stop does to a run is
// decided in one place.
//
//   Starting -> (Waiting: an earlier run's steps end first) -> Running
//     -> Closing (the post-action steps, the all-clear) -> Ended
//   Cut: another start took over. The action steps end; of the post-action
//   steps only those that set outputs (relays, device commands) run, at
//   once, and their sounds, waits and loops are left out. The same
//   notification started again cuts its own run whole: its new run does
//   what the all-clear would undo.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "playback/belloutputs.h"

class TAlertRunLife {
 public:
  enum class TPhase { Starting, Waiting, Running, Closing, Cut, Ended };
  // What the thread does with the next step of the list that runs.
  enum class TTurn { Run, Skip, EndList };

  // --- what happens to the run, from any thread
  // The first stop ends the action steps (the post-action steps follow);
  // a later one ends a repeat loop of the post-action steps at its jump.
  void Stop();
  // Another start took over. keepOutputs: the steps left that set outputs
  // still run, at once; otherwise nothing more of the run runs.
  void Cut(bool keepOutputs);
  // A stop found no alert running: a repeat loop among the post-action
  // steps ends at its jump.
  void EndLoops();
  // The server stops: everything ends now, outputs included.
  void Terminate();

  // --- the thread's own moves
  void WaitForEarlier();
  // The first step is due. waited: it waited for an earlier run. False:
  // none of its steps run (stopped while it waited, so it never sounded
  // and must not sound an all-clear either; cut or terminated).
  bool Begin(bool waited);
  // The action steps are over; the post-action steps are due.
  void BeginClosing();
  void End();

  // --- questions
  TPhase Phase() const;
  bool Terminated() const;
  bool WasCut() const;
  // Its action steps did not run to their end (stopped, cut or terminated).
  bool ActionStepsStopped() const;
  bool InPostMode() const;
  // The list that runs now takes no further step.
  bool ListEnded() const;
  // The next step of the running list, by its code.
  TTurn Turn(int command) const;
  // The flag every sound and wait of the running list polls: set, they end.
  std::shared_ptr<TBellStopFlag> WaitStop() const;
  // The flag steps that set outputs poll: only a termination sets it, so a
  // cut still sends its device commands whole.
  const std::shared_ptr<TBellStopFlag>& OutputStop() const { return outputStop_; }
  bool WaitsCut() const { return WaitStop()->stopped.load(); }

  // --- what the run holds: told by the thread, read for its log lines
  void HoldZones(std::vector<int> zoneids);
  std::vector<int> Zones() const;
  void SoundsPlaying(int count);
  int Sounds() const;

  static const char* PhaseName(TPhase phase);

 private:
  mutable std::mutex lock_;
  TPhase phase_ = TPhase::Starting;
  bool post_ = false;         // the post-action list is the running one
  bool cut_ = false;
  bool keepOutputs_ = false;  // of a cut
  bool endLoops_ = false;
  bool terminated_ = false;
  bool skipAll_ = false;      // Begin found it stopped: nothing of it runs
  const std::shared_ptr<TBellStopFlag> actionStop_ = std::make_shared<TBellStopFlag>();
  const std::shared_ptr<TBellStopFlag> postStop_ = std::make_shared<TBellStopFlag>();
  const std::shared_ptr<TBellStopFlag> outputStop_ = std::make_shared<TBellStopFlag>();
  std::vector<int> zones_;
  int sounds_ = 0;
};
