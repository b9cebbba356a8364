/*
 * Keeps the state of one alert run under a single lock: its phase, its stop flags and the marks
 * that stops, cuts and termination leave. Action steps wait on actionStop_ and post-action steps
 * on postStop_, so a stop can end the first list and leave the second to run. Begin and
 * BeginClosing move the run from list to list, and Turn weighs the marks to say whether a step
 * runs, is skipped or ends the list.
 */
#include "notifications/alertrunlife.h"

#include "notifications/alertthread.h"

void TAlertRunLife::Stop() {
  std::lock_guard<std::mutex> g(lock_);
  // A stop that finds the post-action steps begun, or due once the stopped
  // action steps have let go, is a second press of Stop: the all-clear must
  // not be cut by it.
  if (post_ || actionStop_->stopped.load())
    endLoops_ = true;
  else
    actionStop_->stopped.store(true);
}

void TAlertRunLife::Cut(bool keepOutputs) {
  std::lock_guard<std::mutex> g(lock_);
  // A run that is terminated or over keeps its marks, so a late cut cannot change how it is
  // reported.
  if (terminated_ || phase_ == TPhase::Ended) return;
  // Cut whole once stays cut whole.
  keepOutputs_ = cut_ ? keepOutputs_ && keepOutputs : keepOutputs;
  cut_ = true;
  endLoops_ = true;
  actionStop_->stopped.store(true);
  postStop_->stopped.store(true);
  // A run that has not begun keeps its phase here; Begin finds cut_ set and moves it to Cut.
  if (phase_ != TPhase::Starting && phase_ != TPhase::Waiting) phase_ = TPhase::Cut;
}

void TAlertRunLife::EndLoops() {
  std::lock_guard<std::mutex> g(lock_);
  endLoops_ = true;
}

void TAlertRunLife::Terminate() {
  std::lock_guard<std::mutex> g(lock_);
  terminated_ = true;
  actionStop_->stopped.store(true);
  postStop_->stopped.store(true);
}

void TAlertRunLife::WaitForEarlier(bool sameAlarm) {
  std::lock_guard<std::mutex> g(lock_);
  sameAlarm_ = sameAlarm;
  if (phase_ == TPhase::Starting) phase_ = TPhase::Waiting;
}

// True lets the action steps run. False comes in two kinds: with closesAnyway_ the post-action
// steps are still owed, with skipAll_ no step runs. A stop that came without a wait still gives
// true; Turn then ends the action list at once, and the post-action steps remain possible.
bool TAlertRunLife::Begin(bool waited) {
  std::lock_guard<std::mutex> g(lock_);
  if (!terminated_ && !cut_ && waited && actionStop_->stopped.load() && sameAlarm_) {
    // The alarm did sound, by its earlier run, whose all-clear this start
    // cut: what that all-clear would switch back is this run's to switch.
    closesAnyway_ = true;
    return false;
  }
  if (terminated_ || cut_ || (waited && actionStop_->stopped.load())) {
    skipAll_ = true;
    postStop_->stopped.store(true);
    phase_ = cut_ ? TPhase::Cut : phase_;
    return false;
  }
  phase_ = TPhase::Running;
  return true;
}

void TAlertRunLife::BeginClosing() {
  std::lock_guard<std::mutex> g(lock_);
  post_ = true;
  // A cut may come before the closing steps begin, and its phase must outlast this call.
  if (phase_ != TPhase::Cut) phase_ = TPhase::Closing;
}

void TAlertRunLife::End() {
  std::lock_guard<std::mutex> g(lock_);
  phase_ = TPhase::Ended;
  sounds_ = 0;
  zones_.clear();
}

TAlertRunLife::TPhase TAlertRunLife::Phase() const {
  std::lock_guard<std::mutex> g(lock_);
  return phase_;
}

bool TAlertRunLife::Terminated() const {
  std::lock_guard<std::mutex> g(lock_);
  return terminated_;
}

bool TAlertRunLife::WasCut() const {
  std::lock_guard<std::mutex> g(lock_);
  return cut_;
}

bool TAlertRunLife::ClosesWithoutBegin() const {
  std::lock_guard<std::mutex> g(lock_);
  return closesAnyway_;
}

bool TAlertRunLife::CutWhole() const {
  std::lock_guard<std::mutex> g(lock_);
  return cut_ && !keepOutputs_;
}

bool TAlertRunLife::ActionStepsStopped() const {
  std::lock_guard<std::mutex> g(lock_);
  return actionStop_->stopped.load() || skipAll_;
}

bool TAlertRunLife::InPostMode() const {
  std::lock_guard<std::mutex> g(lock_);
  return post_;
}

bool TAlertRunLife::ListEnded() const {
  std::lock_guard<std::mutex> g(lock_);
  if (terminated_ || skipAll_) return true;
  if (!post_) return actionStop_->stopped.load();
  // Cut has set postStop_ too, so this test comes first: with outputs kept, the list goes on to
  // its remaining relay and Barix steps.
  if (cut_) return !keepOutputs_;
  return postStop_->stopped.load();
}

TAlertRunLife::TTurn TAlertRunLife::Turn(int command, bool forward) const {
  std::lock_guard<std::mutex> g(lock_);
  if (terminated_ || skipAll_) return TTurn::EndList;
  if (!post_) return actionStop_->stopped.load() ? TTurn::EndList : TTurn::Run;
  const bool loop = command == kStepRepeat && !forward;
  // Must stand before the postStop_ test, since Cut sets that flag as well; the other way round,
  // the list would end before its relays were switched.
  if (cut_) {
    if (!keepOutputs_) return TTurn::EndList;
    if (command == kStepRelay || command == kStepBarixCommand) return TTurn::Run;
    // Up to a jump back every step has run at most once: a loop would
    // only repeat what the cut leaves out. A jump ahead leads to steps not
    // run yet, outputs among them.
    if (command == kStepRepeat) return loop ? TTurn::EndList : TTurn::Run;
    return TTurn::Skip;
  }
  if (postStop_->stopped.load()) return TTurn::EndList;
  // Only a jump back is refused, so the steps after it are dropped while those before it have run
  // once.
  if (loop && endLoops_) return TTurn::EndList;
  return TTurn::Run;
}

std::shared_ptr<TBellStopFlag> TAlertRunLife::WaitStop() const {
  std::lock_guard<std::mutex> g(lock_);
  // The flag belongs to the current list: one fetched before BeginClosing is not the one the
  // post-action steps wait on.
  return post_ ? postStop_ : actionStop_;
}

void TAlertRunLife::HoldZones(std::vector<int> zoneids) {
  std::lock_guard<std::mutex> g(lock_);
  zones_ = std::move(zoneids);
}

std::vector<int> TAlertRunLife::Zones() const {
  std::lock_guard<std::mutex> g(lock_);
  return zones_;
}

void TAlertRunLife::SoundsPlaying(int count) {
  std::lock_guard<std::mutex> g(lock_);
  sounds_ = count;
}

int TAlertRunLife::Sounds() const {
  std::lock_guard<std::mutex> g(lock_);
  return sounds_;
}

std::string TAlertRunLife::ClosingText(const std::string& name) const {
  std::lock_guard<std::mutex> g(lock_);
  if (cut_ && !keepOutputs_) return "The post-action steps of " + name + " end here: " + name + " was started again";
  if (cut_)
    return "The post-action steps of " + name +
           " were cut short by another alert; what they switch is switched at once, their sounds and waits left out";
  if (terminated_) return "The post-action steps of " + name + " end here: the server is stopping";
  // The second half foretells Begin's decision for a run stopped while it waits, before skipAll_
  // is set. With sameAlarm_ the closing steps will run, so the last text applies instead.
  if (skipAll_ || (phase_ == TPhase::Waiting && actionStop_->stopped.load() && !sameAlarm_))
    return name + " was stopped before its first step; none of its steps run";
  return "The post-action steps of " + name + " are running; they run to their end";
}

const char* TAlertRunLife::PhaseName(TPhase phase) {
  switch (phase) {
    case TPhase::Starting: return "starting";
    case TPhase::Waiting: return "waiting";
    case TPhase::Running: return "running";
    case TPhase::Closing: return "closing steps";
    case TPhase::Cut: return "cut";
    case TPhase::Ended: return "ended";
  }
  // Reached only by a value outside the enumeration; it keeps the result from being null.
  return "?";
}
