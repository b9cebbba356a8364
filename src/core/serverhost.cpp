/*
 * Runs named steps through their start and stop callbacks, with one step optionally started later
 * on a timer thread. The constructor checks the names, so later lookups from the stop order cannot
 * fail. Start marks each step whose callback returned, and StopSteps reads those marks to decide
 * what to stop, both after a failed start and on Stop. lock_ guards the flags shared with the
 * timer thread but is released while callbacks run. A second thread, with its own lock, drains the
 * event list.
 */
#include "core/serverhost.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/dummy.h"
#include "core/globals.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "core/thmessagelist.h"

namespace {

// As condition_variable::wait_for with a predicate: true once done() holds,
// false when the time ran out first.
template <class Done>
bool WaitOnHostCondition(TPICondition& cv, std::unique_lock<TPIMutex>& g, std::chrono::milliseconds timeout,
                         Done done) {
  // The deadline is fixed once, so a wake-up that finds done() still false does not lengthen the
  // wait. The caller holds g, under which done() reads its flags.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done())
    if (!cv.WaitUntil(g, deadline)) return done();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The host

TServerHost::TServerHost(std::vector<TServerStep> steps, std::vector<std::string> stopOrder,
                         std::string delayedStep, std::chrono::milliseconds delay)
    : stopOrder_(std::move(stopOrder)), delayedStep_(std::move(delayedStep)), delay_(delay) {
  std::set<std::string> names;
  for (TServerStep& s : steps) {
    if (!names.insert(s.name).second) throw std::invalid_argument("Server step named twice: " + s.name);
    steps_.push_back({std::move(s), false});
  }
  std::set<std::string> stopped;
  for (const std::string& n : stopOrder_) {
    if (!names.count(n)) throw std::invalid_argument("Stop order names an unknown step: " + n);
    if (!stopped.insert(n).second) throw std::invalid_argument("Stop order names a step twice: " + n);
  }
  // The stop names are known and unique by now, so equal sizes prove that none is missing: 3 steps
  // with 2 stop names fail here.
  if (stopped.size() != names.size()) throw std::invalid_argument("Stop order leaves a step out");
  if (!delayedStep_.empty() && !names.count(delayedStep_))
    throw std::invalid_argument("Unknown delayed step: " + delayedStep_);
}

TServerHost::~TServerHost() { Stop(); }

TServerHost::TStepState* TServerHost::FindStep(std::string_view name) {
  for (TStepState& s : steps_)
    if (s.step.name == name) return &s;
  return nullptr;
}

bool TServerHost::HasStep(std::string_view name) const {
  for (const TStepState& s : steps_)
    if (s.step.name == name) return true;
  return false;
}

void TServerHost::SetStep(std::string_view name, std::function<void()> start, std::function<void()> stop) {
  std::lock_guard<TPIMutex> g(lock_);
  if (running_) throw std::logic_error("Server steps cannot change while the host runs");
  TStepState* s = FindStep(name);
  if (!s) throw std::invalid_argument("No server step named " + std::string(name));
  s->step.start = std::move(start);
  s->step.stop = std::move(stop);
}

void TServerHost::RunStart(TStepState& s) {
  try {
    if (s.step.start) s.step.start();
  } catch (const std::system_error& e) {
    // A thread the system refuses (a low address-space or process limit)
    // says only "Resource temporarily unavailable": the start's line names
    // the part of the server it was for.
    throw std::runtime_error(s.step.name + ": " + e.what());
  }
  // Reached only when the start returned, so a step that threw is not marked and its stop is
  // skipped. The lock is taken after the callback, and callers must not hold it.
  std::lock_guard<TPIMutex> g(lock_);
  s.started = true;
}

void TServerHost::Start() {
  {
    std::lock_guard<TPIMutex> g(lock_);
    if (running_) return;
    running_ = true;
    cancelDelayed_ = false;
    delayedDone_ = delayedStep_.empty();
    delayedError_.clear();
  }
  try {
    for (TStepState& s : steps_)
      if (s.step.name != delayedStep_) RunStart(s);
  } catch (...) {
    StopSteps();
    std::lock_guard<TPIMutex> g(lock_);
    running_ = false;
    throw;
  }
  if (delayedStep_.empty()) return;
  // Created only after the other starts succeeded, so the failure path above has no timer thread
  // to join.
  timer_ = std::thread([this] {
    std::unique_lock<TPIMutex> g(lock_);
    // True means Stop cancelled the delay; false means the delay ran out and the step is due.
    if (WaitOnHostCondition(timerWake_, g, delay_, [this] { return cancelDelayed_; })) return;
    g.unlock();
    TStepState* s = FindStep(delayedStep_);
    std::string error;
    try {
      RunStart(*s);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    if (!error.empty()) WriteLog("Main: unable to start " + s->step.name + ": " + error);
    g.lock();
    delayedError_ = error;
    delayedDone_ = true;
    timerWake_.NotifyAll();
  });
}

bool TServerHost::Started() const {
  std::lock_guard<TPIMutex> g(lock_);
  return running_;
}

bool TServerHost::WaitDelayedStarted(std::chrono::milliseconds timeout) {
  std::unique_lock<TPIMutex> g(lock_);
  // Cancellation ends the wait too, so a false result can mean a timeout, a failed start or a
  // stop.
  WaitOnHostCondition(timerWake_, g, timeout, [this] { return delayedDone_ || cancelDelayed_; });
  const TStepState* s = FindStep(delayedStep_);
  return s && s->started;
}

std::string TServerHost::DelayedStartError() const {
  std::lock_guard<TPIMutex> g(lock_);
  return delayedError_;
}

void TServerHost::StopSteps() {
  for (const std::string& name : stopOrder_) {
    TStepState* s = FindStep(name);
    bool started;
    {
      std::lock_guard<TPIMutex> g(lock_);
      started = s->started;
      // Clearing the mark before the callback keeps a stop that throws from being run again for
      // the same start.
      s->started = false;
    }
    // A step with a start needs its mark to be stopped; one without a start is stopped regardless.
    if (!s->step.stop || (!started && s->step.start)) continue;
    try {
      s->step.stop();
    } catch (const std::exception& e) {
      WriteLog("Main: error stopping " + name + ": " + e.what());
    } catch (...) {
      WriteLog("Main: error stopping " + name);
    }
  }
}

void TServerHost::Stop() {
  {
    std::lock_guard<TPIMutex> g(lock_);
    if (!running_) return;
    cancelDelayed_ = true;
  }
  timerWake_.NotifyAll();
  // Joined before the stops, so a delayed start already under way finishes and gets its mark, and
  // StopSteps then stops it. lock_ must be free here because the timer thread takes it.
  if (timer_.joinable()) timer_.join();
  StopSteps();
  std::lock_guard<TPIMutex> g(lock_);
  // Cleared last, so SetStep keeps refusing changes while the stops run.
  running_ = false;
}

void TServerHost::StartEventDrain() {
  {
    std::lock_guard<TPIMutex> g(drainLock_);
    drainStop_ = false;
  }
  // An earlier drain thread must have been joined by StopEventDrain, since assigning to a joinable
  // std::thread terminates the program.
  drain_ = std::thread([this] {
    std::unique_lock<TPIMutex> g(drainLock_);
    // Each 50 ms timeout returns false and leads to one drain; drainStop_ returns true and ends
    // the loop. Draining happens under drainLock_, so StopEventDrain waits for a round in
    // progress.
    while (!WaitOnHostCondition(drainWake_, g, std::chrono::milliseconds(50), [this] { return drainStop_; })) {
      // Nobody shows these events without a window; they are only kept from piling up.
      if (std::shared_ptr<TTHMessageList> list = gthlist()) list->Drain();
    }
  });
}

void TServerHost::StopEventDrain() {
  {
    std::lock_guard<TPIMutex> g(drainLock_);
    drainStop_ = true;
  }
  drainWake_.NotifyAll();
  if (drain_.joinable()) drain_.join();
}

