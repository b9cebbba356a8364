/*
 * Raises stop flags, then passes through the waiters' lock so no wake-up is lost.
 */
#include "platform/workerthread.h"

void TWorkerSignal::Notify() {
  { std::lock_guard<TPIMutex> g(lock_); }
  cv_.NotifyAll();
}

void TWorkerStopFlags::Stop() {
  stopped = true;
  signal.Notify();
}

void TWorkerStopFlags::Terminate() {
  terminated = true;
  signal.Notify();
}
