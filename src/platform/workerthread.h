// The generic worker thread: a thread the owner joins, and the stop and
// terminate flags it shares with its owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/pooledthread.h"
#include "platform/realtime.h"

// Flags a worker thread shares with its owner. Both hold the state, so
// either may outlive the other: an owner that stops a worker that has
// already ended writes to live memory. Setters wake the worker's waits at
// once; a flag written directly is still seen within one poll step.
class TWorkerSignal {
 public:
  void Notify();
  // Waits until pred() holds or the time is up; true when pred() held.
  template <class Pred>
  bool WaitFor(std::chrono::milliseconds timeout, Pred pred) {
    return WaitUntil(std::chrono::steady_clock::now() + timeout, std::move(pred));
  }
  // Waits until pred() holds or the steady clock reaches until; true when
  // pred() held.
  template <class Pred>
  bool WaitUntil(std::chrono::steady_clock::time_point until, Pred pred) {
    std::unique_lock<TPIMutex> lock(lock_);
    while (!pred()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      cv_.WaitUntil(lock, std::min<std::chrono::steady_clock::time_point>(until, now + kPollStep));
    }
    return true;
  }
  // Waits until pred() holds, however long that takes.
  template <class Pred>
  void Wait(Pred pred) {
    std::unique_lock<TPIMutex> lock(lock_);
    while (!pred()) cv_.WaitUntil(lock, std::chrono::steady_clock::now() + kPollStep);
  }
  // As Wait, without the poll step: only for a pred() whose every change
  // is followed by a Notify (flags set through Stop and Terminate, or
  // written and then notified). A long wait then costs no wake-ups.
  template <class Pred>
  void WaitNotified(Pred pred) {
    std::unique_lock<TPIMutex> lock(lock_);
    while (!pred()) cv_.Wait(lock);
  }

 private:
  static constexpr std::chrono::milliseconds kPollStep{50};
  // Priority-inheriting: a waiter asks its predicate under this lock, and a
  // real-time notifier (a stream's sender thread waking the bell that feeds
  // it) must not wait behind a waiter of lower priority that the load
  // preempted while it held it.
  TPIMutex lock_;
  TPICondition cv_;
};

// The requests every worker takes from its owner, and the signal that wakes
// the worker when one arrives.
struct TWorkerStopFlags {
  std::atomic<bool> stopped{false};     // the owner asks the worker to stop
  std::atomic<bool> terminated{false};  // the owner's terminate request
  TWorkerSignal signal;

  void Stop();
  void Terminate();
  bool StopRequested() const { return stopped.load() || terminated.load(); }
};

// A worker's thread and the flags it shares with its owner. The owner keeps
// it as a member and joins it in its destructor, before the members the
// thread body uses are gone; this destructor joins too, as a last guard.
template <class TState>
class TWorkerThread {
 public:
  TWorkerThread() : state_(std::make_shared<TState>()) {}
  ~TWorkerThread() { TerminateAndWait(); }
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  const std::shared_ptr<TState>& State() const { return state_; }
  // The thread belongs to the real-time group of the thread that starts it.
  template <class TBody>
  void Start(TBody body) {
    thread_ = TPooledThread([group = CurrentRealtimeGroup(), body = std::move(body)]() mutable {
      const TRealtimeGroupScope member(std::move(group));
      body();
    });
  }
  // Asks the thread to end and joins it.
  void TerminateAndWait() {
    state_->Terminate();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<TState> state_;
  TPooledThread thread_;
};
