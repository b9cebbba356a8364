// One start instant for all the outputs of one play. Each sender does its
// slow work first (file read and converted, sockets open, links connected,
// requests built) and then waits at the gate; the gate opens when every
// expected sender is ready, so the first packets of all paths leave together
// and the speakers of a building sound as one bell. A sender that is late
// or never comes cannot hold the others for longer than the gate's limit.
//
// A bell started ahead of its time holds its gate shut: the senders get
// ready meanwhile, and the gate opens no earlier than its release at the
// bell's time. A held gate that is abandoned (the bell stopped before its
// time) lets its senders go without sending.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"

// The starts one thread opens at one moment (the bell timer at a bell's
// time). While a batch lives on a thread, the threads that thread's gates
// and latches let go are woken only when the batch ends: the first packets
// of every bell of the moment leave first, and only then are the senders
// woken, each wake costing the opener tens of microseconds on a virtual
// machine.
class TStartBatch {
 public:
  TStartBatch();
  ~TStartBatch();
  TStartBatch(const TStartBatch&) = delete;
  TStartBatch& operator=(const TStartBatch&) = delete;
  // Runs `wake` now, or when the calling thread's batch ends.
  static void Wake(std::function<void()> wake);

 private:
  TStartBatch* outer_;
  std::vector<std::function<void()>> wakes_;
};

class TStartGate : public std::enable_shared_from_this<TStartGate> {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens when `parties` senders arrived or withdrew, or `limit` after it
  // was made, whichever comes first. A held gate does neither before
  // Release, and its limit counts from the release.
  TStartGate(int parties, Clock::duration limit, bool held = false);
  TStartGate(const TStartGate&) = delete;
  TStartGate& operator=(const TStartGate&) = delete;

  // Ready: blocks until the gate is open. False when it was abandoned: the
  // sender sends nothing. `atOpen`, when given, runs on the thread that opens
  // the gate, the instant it opens and before any sender wakes (at once when
  // the gate is open already): a sender's first packets sent from it leave
  // on time however slowly the sender's own thread wakes. It is not run when
  // the gate is abandoned, and must neither block nor touch the gate.
  // The wait also ends, false (atOpen dropped), once `stop` holds: the
  // sender stays counted as ready and sends nothing.
  bool Arrive(std::function<void()> atOpen = {}, TStopWhen stop = TStopWhen::Never());
  // Will send nothing, or starts without waiting: counts as arrived. On a
  // held gate it blocks until the release, so a sender that starts without
  // waiting still starts no earlier; false when the gate was abandoned, or
  // when `stop` held first.
  bool Withdraw(TStopWhen stop = TStopWhen::Never());
  // A waiter's stop came to hold: whoever made it hold calls this after,
  // and each waiter looks at its stop again.
  void Wake();
  // The bell's time: a held gate opens once every sender is ready, or its
  // limit after now.
  void Release();
  // The play ends before its time: every sender is let go, told to send
  // nothing.
  void Abandon();
  bool IsOpen() const;
  bool Abandoned() const;
  // The senders counted so far, arrived or withdrawn: how many of its
  // parties a shut gate still waits for, and, to whoever holds it, word that
  // a sender is at the gate with its first packets handed over.
  int Ready() const;
  // When it opened (the start instant); the epoch while it is shut.
  Clock::time_point OpenedAt() const;

 private:
  void CountOneLocked();
  void OpenLocked(Clock::time_point at);
  // The waiters are told the state changed (now, or at the batch's end).
  void WakeWaiters();

  mutable std::mutex lock_;
  std::condition_variable changed_;
  const int parties_;
  const Clock::duration limit_;
  Clock::time_point deadline_;
  bool released_;
  int counted_ = 0;
  bool open_ = false;
  bool abandoned_ = false;
  Clock::time_point openedAt_{};
  std::vector<std::function<void()>> atOpen_;
};

// One sender's place at a gate, to be arrived at once. A ticket given up
// without arriving (a sender that failed, or found nothing to send)
// withdraws, so the others are not kept waiting for it.
//
// A ticket may carry its play's stop: a play stopped before its sender
// arrives (the sender's thread waited long for a core, or the bell was
// stopped while it got ready) starts nothing, even at a gate that opened
// for the others long ago. A sender waiting at the gate leaves it, sending
// nothing, once the play is stopped or the program shuts down (the stop's
// maker wakes the gate: TBellStopFlag::Stop, the shutdown's stop of every
// bell).
class TStartTicket {
 public:
  using TStopped = std::function<bool()>;
  explicit TStartTicket(std::shared_ptr<TStartGate> gate, TStopped stopped = {})
      : gate_(std::move(gate)), stopped_(std::move(stopped)) {}
  ~TStartTicket();
  TStartTicket(const TStartTicket&) = delete;
  TStartTicket& operator=(const TStartTicket&) = delete;
  // False: the play was abandoned before its time, or stopped before its
  // start reached this sender (atOpen then does not run); send nothing.
  // Without a gate, atOpen runs at once.
  bool Arrive(std::function<void()> atOpen = {});
  bool Withdraw();

 private:
  bool Stopped() const { return stopped_ && stopped_(); }
  // Stopped, or the program shuts down: what ends a wait at the gate.
  bool Ends() const;

  std::shared_ptr<TStartGate> gate_;
  TStopped stopped_;
  bool used_ = false;
};

// Arrives when there is a ticket; a sender without one starts at once.
// False: send nothing.
inline bool ArriveAt(const std::shared_ptr<TStartTicket>& ticket) { return !ticket || ticket->Arrive(); }
// Withdraws when there is a ticket; false: send nothing.
inline bool WithdrawFrom(const std::shared_ptr<TStartTicket>& ticket) { return !ticket || ticket->Withdraw(); }

// The moment a bell started ahead of its time may begin: its thread reads
// and prepares, then waits here until the bell timer opens it at the
// bell's time, or until the bell is stopped first.
class TStartLatch : public std::enable_shared_from_this<TStartLatch> {
 public:
  // The bell's time has come: runs what OnOpen was given, on the caller's
  // thread. No effect once abandoned.
  void Open();
  // Work to do the moment the latch opens, before any waiter runs (a held
  // gate released by the opener itself, so the senders do not wait for the
  // bell's thread to wake first). Runs at once when already open.
  void OnOpen(std::function<void()> f);
  // The bell is stopped or cancelled before its time. No effect once open.
  void Abandon();
  // Blocks until opened (true) or abandoned (false).
  bool Wait();
  bool IsOpen() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  enum class TState { Waiting, Open, Abandoned } state_ = TState::Waiting;
  std::function<void()> onOpen_;
};
