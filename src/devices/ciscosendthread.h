// TCiscoSendThread: pages one Cisco zone with one sound file. It tells every
// phone of the zone to listen to the zone's multicast group, sends the file
// there as G.711 u-law RTP, and tells every phone to stop again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/ciscocommandthread.h"
#include "platform/workerthread.h"

struct TCiscoSendState : TWorkerStopFlags {
  // Paging has ended: every stop request is done or given up.
  std::atomic<bool> finished{false};
  // The thread has left its body.
  std::atomic<bool> lfinished{false};
};

class TCiscoSendThread {
 public:
  // One budget of waits shared by all phones: the stream starts at the latest
  // this long after the start requests went out...
  static constexpr std::chrono::milliseconds kStartBudget{150 * 20};
  // ...and paging ends at the latest this long after the stop requests.
  static constexpr std::chrono::milliseconds kStopBudget{300 * 20};

  // Starts the thread at once; the phone list is copied. Without
  // rununtilstopped the thread ends by itself once paging has ended; with it,
  // it waits after paging until its owner sets stopped or shutdown begins, so
  // the owner can read finished first. Destruction stops it and joins it.
  static std::unique_ptr<TCiscoSendThread> CreateIt(const std::string& multicastaddress, int multicastport,
                                                    const std::string& interfaceip, int ttl, int zonevolume,
                                                    const std::string& soundfile,
                                                    const std::vector<TCiscoPhoneSendRecord>& phones,
                                                    bool rununtilstopped);
  ~TCiscoSendThread();
  TCiscoSendThread(const TCiscoSendThread&) = delete;
  TCiscoSendThread& operator=(const TCiscoSendThread&) = delete;

  const std::shared_ptr<TCiscoSendState>& State() const { return worker_.State(); }
  // Ends the stream at once and goes on to the stop requests.
  void SetStopped() { State()->Stop(); }
  bool stopped() const { return State()->stopped.load(); }
  bool finished() const { return State()->finished.load(); }
  // True once the thread has ended.
  bool ended() const { return State()->lfinished.load(); }

 private:
  TCiscoSendThread() = default;
  void Execute();
  // Waits for the requests in order on one budget, then releases each.
  void WaitForRequests(std::vector<std::unique_ptr<TCiscoCommandThread>>& requests, std::chrono::milliseconds budget);
  void Stream();

  std::string lmulticastaddress;
  int lmulticastport = 0;
  std::string linterfaceip;
  int lttl = 0;
  int lzonevolume = 0;
  std::string lsoundfile;
  bool lrununtilstopped = false;
  std::vector<TCiscoPhoneSendRecord> lciscophones;
  TWorkerThread<TCiscoSendState> worker_;
};
