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
//   what the all-clear would undo, and runs that all-clear itself when it
//   is stopped before its first step.
//
// Every wait of the list that runs (sounds, sleeps, device command lists
// and their timed relays) ends on the one flag WaitStop gives: a stop, a
// cut and a termination each end all of them.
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
  // steps ends at its jump back.
  void EndLoops();
  // The server stops: everything ends now, outputs included.
  void Terminate();

  // --- the thread's own moves
  // sameAlarm: the earlier run is of the same notification, and this start
  // cut its all-clear whole.
  void WaitForEarlier(bool sameAlarm);
  // The first step is due. waited: it waited for an earlier run. False:
  // none of its action steps run (stopped while it waited, cut or
  // terminated). Of those only a run stopped while it waited for its own
  // notification's earlier run still runs the all-clear, in place of the
  // one it cut; any other never sounded and must not sound an all-clear.
  bool Begin(bool waited);
  // Begin said no, and yet the post-action steps are due.
  bool ClosesWithoutBegin() const;
  // The action steps are over; the post-action steps are due.
  void BeginClosing();
  void End();

  // --- questions
  TPhase Phase() const;
  bool Terminated() const;
  bool WasCut() const;
  // A cut that left none of the post-action steps to run.
  bool CutWhole() const;
  // Its action steps did not run to their end (stopped, cut or terminated).
  bool ActionStepsStopped() const;
  bool InPostMode() const;
  // The list that runs now takes no further step.
  bool ListEnded() const;
  // The next step of the running list, by its code. forward: a repeat step
  // that jumps to a later step; it passes steps over and cannot loop, so
  // what ends loops does not end it.
  TTurn Turn(int command, bool forward = false) const;
  // The flag every wait of the running list polls: set, they end. A device
  // command list it ends still leaves its devices as the whole list would.
  std::shared_ptr<TBellStopFlag> WaitStop() const;
  bool WaitsCut() const { return WaitStop()->stopped.load(); }

  // --- what the run holds: told by the thread, read for its log lines
  void HoldZones(std::vector<int> zoneids);
  std::vector<int> Zones() const;
  void SoundsPlaying(int count);
  int Sounds() const;

  // What a stop that finds no alert running is told of this run (name)
  // while it has not ended: whether its post-action steps run to their end.
  std::string ClosingText(const std::string& name) const;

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
  bool sameAlarm_ = false;    // it waits for its own notification's earlier run
  bool closesAnyway_ = false;  // Begin found it stopped; its all-clear runs
  const std::shared_ptr<TBellStopFlag> actionStop_ = std::make_shared<TBellStopFlag>();
  const std::shared_ptr<TBellStopFlag> postStop_ = std::make_shared<TBellStopFlag>();
  std::vector<int> zones_;
  int sounds_ = 0;
};
