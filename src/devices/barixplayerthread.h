// TBarixPlayerThread: pushes one sound file over one Barix device's TCP
// link (the intercom's recorded messages), then lets the device play what it
// buffered before the link is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/workerthread.h"

class TTcpClient;

struct TBarixPlayerState : TWorkerStopFlags {
  std::atomic<bool> fileplayed{false};
  std::atomic<int64_t> bytessent{0};
};

class TBarixPlayerThread {
 public:
  // barixnum: the device's index in the Barix device list as it is now; the
  // device's link is taken from it at once, so a rebuild of the list that
  // moves the index cannot send the file to another device.
  static std::unique_ptr<TBarixPlayerThread> CreateIt(int barixnum, const std::string& soundfile);
  ~TBarixPlayerThread();
  TBarixPlayerThread(const TBarixPlayerThread&) = delete;
  TBarixPlayerThread& operator=(const TBarixPlayerThread&) = delete;

  bool fileplayed() const { return State()->fileplayed.load(); }
  void SetStopped() { State()->Stop(); }
  void Terminate() { State()->Terminate(); }
  const std::shared_ptr<TBarixPlayerState>& State() const { return worker_.State(); }

  int lbarixnum = 0;

 private:
  TBarixPlayerThread() = default;
  void Execute();
  std::string lsoundfile;
  std::shared_ptr<TTcpClient> llink;
  uint64_t ltoken = 0;
  TWorkerThread<TBarixPlayerState> worker_;
};
