#include "playback/startgate.h"

#include <optional>
#include <utility>

#include "core/globals.h"

namespace {

thread_local TStartBatch* tBatch = nullptr;

}  // namespace

TStartBatch::TStartBatch() : outer_(tBatch) { tBatch = this; }

TStartBatch::~TStartBatch() {
  tBatch = outer_;
  for (auto& wake : wakes_) wake();
}

void TStartBatch::Wake(std::function<void()> wake) {
  if (tBatch)
    tBatch->wakes_.push_back(std::move(wake));
  else
    wake();
}

namespace {

// Tells an object's waiters its state changed: now, or when the thread's
// batch ends (the object kept alive till then). A waiter checks its
// condition under the lock the state changed under, so a wake after the
// lock is let go is never lost.
template <class T>
void WakeWaitersOf(T& object, std::condition_variable& changed) {
  if (auto self = object.weak_from_this().lock())
    TStartBatch::Wake([self, &changed] { changed.notify_all(); });
  else
    changed.notify_all();
}

}  // namespace

void TStartGate::WakeWaiters() { WakeWaitersOf(*this, changed_); }

TStartGate::TStartGate(int parties, Clock::duration limit, bool held)
    : parties_(parties), limit_(limit), deadline_(Clock::now() + limit), released_(!held) {
  if (released_ && parties_ <= 0) OpenLocked(Clock::now());
}

void TStartGate::OpenLocked(Clock::time_point at) {
  if (open_) return;
  open_ = true;
  openedAt_ = at;
  if (!abandoned_)
    for (auto& f : atOpen_)
      if (f) f();
  atOpen_.clear();
  WakeWaiters();
}

void TStartGate::CountOneLocked() {
  if (++counted_ >= parties_ && released_) OpenLocked(Clock::now());
}

bool TStartGate::Arrive(std::function<void()> atOpen, TStopWhen stop) {
  std::unique_lock<std::mutex> l(lock_);
  std::optional<std::size_t> handed;
  if (atOpen && open_ && !abandoned_) {
    atOpen();
  } else if (atOpen && !open_) {
    handed = atOpen_.size();
    atOpen_.push_back(std::move(atOpen));
  }
  CountOneLocked();
  changed_.wait(l, [&] { return released_ || open_ || stop(); });
  if (released_ && !open_ && !changed_.wait_until(l, deadline_, [&] { return open_ || stop(); }))
    OpenLocked(deadline_);
  if (!open_) {
    // Stopped first: what it handed over belongs to a wait that is over.
    if (handed) atOpen_[*handed] = nullptr;
    return false;
  }
  return !abandoned_;
}

bool TStartGate::Withdraw(TStopWhen stop) {
  std::unique_lock<std::mutex> l(lock_);
  CountOneLocked();
  changed_.wait(l, [&] { return released_ || open_ || stop(); });
  return (released_ || open_) && !abandoned_;
}

void TStartGate::Wake() {
  { std::lock_guard<std::mutex> l(lock_); }
  changed_.notify_all();
}

void TStartGate::Release() {
  std::lock_guard<std::mutex> l(lock_);
  if (released_) return;
  released_ = true;
  deadline_ = Clock::now() + limit_;
  if (counted_ >= parties_)
    OpenLocked(Clock::now());
  else
    WakeWaiters();
}

void TStartGate::Abandon() {
  std::lock_guard<std::mutex> l(lock_);
  if (open_) return;
  abandoned_ = true;
  released_ = true;
  OpenLocked(Clock::now());
}

bool TStartGate::IsOpen() const {
  std::lock_guard<std::mutex> l(lock_);
  return open_;
}

bool TStartGate::Abandoned() const {
  std::lock_guard<std::mutex> l(lock_);
  return abandoned_;
}

int TStartGate::Ready() const {
  std::lock_guard<std::mutex> l(lock_);
  return counted_;
}

TStartGate::Clock::time_point TStartGate::OpenedAt() const {
  std::lock_guard<std::mutex> l(lock_);
  return openedAt_;
}

TStartTicket::~TStartTicket() { Withdraw(); }

bool TStartTicket::Arrive(std::function<void()> atOpen) {
  if (std::exchange(used_, true) || !gate_) {
    if (atOpen) atOpen();
    return true;
  }
  const auto ends = [this] { return Ends(); };
  if (Stopped()) {
    gate_->Withdraw(ends);
    return false;
  }
  if (!atOpen) return gate_->Arrive({}, ends) && !Stopped();
  // The start runs on whichever thread opens the gate, at once when it is
  // open already; the stop is asked there, just before. A stop after the
  // start is the sender's to see: what it started it also ends.
  bool skipped = false;
  const bool go = gate_->Arrive(
      [this, &skipped, start = std::move(atOpen)] {
        if (Stopped())
          skipped = true;
        else
          start();
      },
      ends);
  return go && !skipped;
}

bool TStartTicket::Withdraw() {
  if (std::exchange(used_, true) || !gate_) return true;
  const auto ends = [this] { return Ends(); };
  if (Stopped()) {
    gate_->Withdraw(ends);
    return false;
  }
  return gate_->Withdraw(ends) && !Stopped();
}

bool TStartTicket::Ends() const { return Stopped() || ShuttingDown.load(); }

void TStartLatch::Open() {
  std::lock_guard<std::mutex> l(lock_);
  if (state_ != TState::Waiting) return;
  state_ = TState::Open;
  if (onOpen_) onOpen_();
  WakeWaitersOf(*this, changed_);
}

void TStartLatch::OnOpen(std::function<void()> f) {
  std::lock_guard<std::mutex> l(lock_);
  if (state_ == TState::Open) {
    f();
    return;
  }
  onOpen_ = std::move(f);
}

void TStartLatch::Abandon() {
  std::lock_guard<std::mutex> l(lock_);
  if (state_ != TState::Waiting) return;
  state_ = TState::Abandoned;
  changed_.notify_all();
}

bool TStartLatch::Wait() {
  std::unique_lock<std::mutex> l(lock_);
  changed_.wait(l, [this] { return state_ != TState::Waiting; });
  return state_ == TState::Open;
}

bool TStartLatch::IsOpen() const {
  std::lock_guard<std::mutex> l(lock_);
  return state_ == TState::Open;
}
