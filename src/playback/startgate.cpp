#include "playback/startgate.h"

#include <utility>

TStartGate::TStartGate(int parties, Clock::duration limit) : parties_(parties), deadline_(Clock::now() + limit) {
  if (parties_ <= 0) OpenLocked(Clock::now());
}

void TStartGate::OpenLocked(Clock::time_point at) {
  if (open_) return;
  open_ = true;
  openedAt_ = at;
  opened_.notify_all();
}

void TStartGate::CountOneLocked() {
  if (++counted_ >= parties_) OpenLocked(Clock::now());
}

void TStartGate::Arrive() {
  std::unique_lock<std::mutex> l(lock_);
  CountOneLocked();
  if (!opened_.wait_until(l, deadline_, [this] { return open_; })) OpenLocked(deadline_);
}

void TStartGate::Withdraw() {
  std::lock_guard<std::mutex> l(lock_);
  CountOneLocked();
}

bool TStartGate::IsOpen() const {
  std::lock_guard<std::mutex> l(lock_);
  return open_;
}

TStartGate::Clock::time_point TStartGate::OpenedAt() const {
  std::lock_guard<std::mutex> l(lock_);
  return openedAt_;
}

TStartTicket::~TStartTicket() { Withdraw(); }

void TStartTicket::Arrive() {
  if (std::exchange(used_, true) || !gate_) return;
  gate_->Arrive();
}

void TStartTicket::Withdraw() {
  if (std::exchange(used_, true) || !gate_) return;
  gate_->Withdraw();
}
