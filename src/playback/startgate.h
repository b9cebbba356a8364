// One start instant for all the outputs of one play. Each sender does its
// slow work first (file read and converted, sockets open, links connected,
// requests built) and then waits at the gate; the gate opens when every
// expected sender is ready, so the first packets of all paths leave together
// and the speakers of a building sound as one bell. A sender that is late
// or never comes cannot hold the others for longer than the gate's limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class TStartGate {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens when `parties` senders arrived or withdrew, or `limit` after it
  // was made, whichever comes first.
  TStartGate(int parties, Clock::duration limit);
  TStartGate(const TStartGate&) = delete;
  TStartGate& operator=(const TStartGate&) = delete;

  // Ready: blocks until the gate is open.
  void Arrive();
  // Will send nothing, or starts without waiting: counts as arrived.
  void Withdraw();
  bool IsOpen() const;
  // When it opened (the start instant); the epoch while it is shut.
  Clock::time_point OpenedAt() const;

 private:
  void CountOneLocked();
  void OpenLocked(Clock::time_point at);

  mutable std::mutex lock_;
  std::condition_variable opened_;
  const int parties_;
  const Clock::time_point deadline_;
  int counted_ = 0;
  bool open_ = false;
  Clock::time_point openedAt_{};
};

// One sender's place at a gate, to be arrived at once. A ticket given up
// without arriving (a sender that failed, or found nothing to send)
// withdraws, so the others are not kept waiting for it.
class TStartTicket {
 public:
  explicit TStartTicket(std::shared_ptr<TStartGate> gate) : gate_(std::move(gate)) {}
  ~TStartTicket();
  TStartTicket(const TStartTicket&) = delete;
  TStartTicket& operator=(const TStartTicket&) = delete;
  void Arrive();
  void Withdraw();

 private:
  std::shared_ptr<TStartGate> gate_;
  bool used_ = false;
};

// Arrives when there is a ticket; a sender without one starts at once.
inline void ArriveAt(const std::shared_ptr<TStartTicket>& ticket) {
  if (ticket) ticket->Arrive();
}
