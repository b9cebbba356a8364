// The owner of the long-lived server objects, and the program's start-up and
// shutdown around it.
//
// TServerHost starts the server objects in a fixed order and stops them in
// the shutdown order, which is not the reverse: bells and outputs go first,
// listeners last. Each object is a named step (a start and a stop); an object
// plugs into its own step with SetStep, so adding one never reorders the
// others. The main window creates the host; without one, the entry point runs
// it headless and drains the event list itself.
//
// TServerProgram is the process's life: single instance, settings, log,
// database, the shared objects, the host, and the shutdown sequence.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class TThreadDB;
class TSingleInstance;

struct TServerStep {
  std::string name;
  std::function<void()> start;  // empty: nothing to start (a stop-only step)
  std::function<void()> stop;   // empty: nothing to stop
};

class TServerHost {
 public:
  // Names of the standard steps, in start order. The delayed step is started
  // by a one-shot timer after kDelayedStepDelay, after all the others.
  static const std::vector<std::string>& StartOrder();
  // Every standard step, in stop order.
  static const std::vector<std::string>& StopOrder();
  static constexpr std::string_view kDelayedStep = "WebAppServer";
  static constexpr std::chrono::milliseconds kDelayedStepDelay{1000};

  // The standard steps. Built in: EventDrain (the headless drain of the event
  // list, every 50 ms), OutputSwitches (turns off the output kinds this
  // version does not run at start and sets the shared u-law format) and Bells
  // (stops and joins every running bell). The others are empty until their
  // object plugs in.
  TServerHost();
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

 private:
  struct TStepState {
    TServerStep step;
    bool started = false;
  };
  static std::vector<TServerStep> StandardSteps(TServerHost* self);
  TStepState* FindStep(std::string_view name);
  void StopSteps();
  void RunStart(TStepState& s);

  std::vector<TStepState> steps_;
  std::vector<std::string> stopOrder_;
  std::string delayedStep_;
  std::chrono::milliseconds delay_{0};

  mutable std::mutex lock_;  // started flags and the timer's hand-off
  std::condition_variable timerWake_;
  bool running_ = false;
  bool cancelDelayed_ = false;
  bool delayedDone_ = false;
  std::thread timer_;

  // The headless event drain.
  void StartEventDrain();
  void StopEventDrain();
  std::mutex drainLock_;
  std::condition_variable drainWake_;
  bool drainStop_ = false;
  std::thread drain_;
};

// The GUI thread's database object (the entry point's thread when headless);
// nullptr outside start-up and shutdown. Only that thread may use it.
TThreadDB* gThreadDB();

// gZonesVisible as start-up works it out: any of the PC clients, Barix, the
// USB relay controller, the local player service, the telephone, SIP
// destinations and Digital Acoustics output kinds is on.
bool StartupZonesVisible();

// True when one of the arguments (the program path included) is "startup" in
// any letter case.
bool HasStartupSwitch(const std::vector<std::string>& args);

class TServerProgram {
 public:
  explicit TServerProgram(std::vector<std::string> args);
  ~TServerProgram();  // Shutdown() when started
  TServerProgram(const TServerProgram&) = delete;
  TServerProgram& operator=(const TServerProgram&) = delete;

  // The whole start-up. Returns nullopt when the program runs, or the exit
  // code to end with: 0 when another instance of this user was asked to show
  // itself, non-zero when the program cannot run (another account's instance,
  // the database cannot be opened, a server object cannot start).
  std::optional<int> Startup();
  // The shutdown sequence; once.
  void Shutdown();

  TServerHost& Host() { return *host_; }
  // What a later start's restore request does (on the listener's thread).
  // Headless, it writes "Main: restore requested".
  void SetRestoreHandler(std::function<void()> handler);

 private:
  void OnRestore();

  std::vector<std::string> args_;
  std::unique_ptr<TSingleInstance> instance_;
  std::unique_ptr<TServerHost> host_;
  std::mutex restoreLock_;
  std::function<void()> restore_;
  bool started_ = false;
  bool loggingStarted_ = false;
};

// The entry point's body: start-up, run until SIGTERM or SIGINT, shutdown.
// Returns the process's exit code.
int ProgramMain(int argc, char** argv);
