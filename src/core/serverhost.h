// The owner of the long-lived server objects.
//
// TServerHost starts the server objects in a fixed order and stops them in
// the shutdown order, which is not the reverse: bells and outputs go first,
// listeners last. Each object is a named step (a start and a stop); an object
// plugs into its own step with SetStep, so adding one never reorders the
// others. The program's steps, their names and both orders are written once,
// in app (serversteps); without a window the host also drains the event
// list itself (StartEventDrain).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/realtime.h"

struct TServerStep {
  std::string name;
  std::function<void()> start;  // empty: nothing to start (a stop-only step)
  std::function<void()> stop;   // empty: nothing to stop
};

class TServerHost {
 public:
  // A host of the given steps: started in the vector's order, stopped in
  // stopOrder, which must name every step once; delayedStep (may be empty)
  // starts delay after the others. Throws std::invalid_argument otherwise.
  TServerHost(std::vector<TServerStep> steps, std::vector<std::string> stopOrder, std::string delayedStep,
              std::chrono::milliseconds delay);
  ~TServerHost();  // Stop()
  TServerHost(const TServerHost&) = delete;
  TServerHost& operator=(const TServerHost&) = delete;

  // Puts an object into its step, replacing what the step did. Only before
  // Start. Throws std::invalid_argument for a name that is not a step.
  void SetStep(std::string_view name, std::function<void()> start, std::function<void()> stop);
  bool HasStep(std::string_view name) const;

  // Runs every start in order and arms the delayed one. When a start throws,
  // what was started is stopped again (in stop order) and the exception is
  // thrown on.
  void Start();
  // Cancels a delayed start that has not run, then runs the stops in stop
  // order: each step that was started, and every stop-only step. A failing
  // stop is logged and the next one runs. Does nothing when not started.
  void Stop();
  bool Started() const;
  // Waits until the delayed step has been started; true when it has.
  bool WaitDelayedStarted(std::chrono::milliseconds timeout);
  // Why the delayed step's start threw (it is logged too); empty when it
  // did not, or has not run yet.
  std::string DelayedStartError() const;

  // The headless drain of the event list, every 50 ms, for a step to run.
  void StartEventDrain();
  void StopEventDrain();

 private:
  struct TStepState {
    TServerStep step;
    bool started = false;
  };
  TStepState* FindStep(std::string_view name);
  void StopSteps();
  void RunStart(TStepState& s);

  std::vector<TStepState> steps_;
  std::vector<std::string> stopOrder_;
  std::string delayedStep_;
  std::chrono::milliseconds delay_{0};

  // The timed waits run on the same monotonic condition as the clock's
  // sleeps, so a start is timed alike wherever the clock is read from.
  mutable TPIMutex lock_;  // started flags and the timer's hand-off
  TPICondition timerWake_;
  bool running_ = false;
  bool cancelDelayed_ = false;
  bool delayedDone_ = false;
  std::string delayedError_;
  std::thread timer_;

  TPIMutex drainLock_;
  TPICondition drainWake_;
  bool drainStop_ = false;
  std::thread drain_;
};
