#include "platform/workerthread.h"

void TWorkerSignal::Notify() {
  { std::lock_guard<std::mutex> g(lock_); }
  cv_.notify_all();
}

void TWorkerStopFlags::Stop() {
  stopped = true;
  signal.Notify();
}

void TWorkerStopFlags::Terminate() {
  terminated = true;
  signal.Notify();
}
