// TStreamThreadStreamTCP: pushes a sound file as it is over the TCP links of
// Barix devices (their conn links, or their notification links), with "c=2"
// and "c=1" by UDP before and after, and holds the devices until the sound
// would have ended (a play timer). Each stream takes its devices' links for
// itself: a newer stream to the same device preempts an older one instead
// of interleaving bytes with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/playerrecords.h"
#include "platform/workerthread.h"

class TTcpClient;
class TStreamThreadStream;

struct TStreamThreadStreamTCPState : TWorkerStopFlags {
  std::atomic<bool> Finished{false};
  std::atomic<int64_t> bytessent{0};
};

class TStreamThreadStreamTCP {
 public:
  // The devices at indexes barr[1..bcnt].bnum of the Barix device list.
  static std::unique_ptr<TStreamThreadStreamTCP> Create(int bcnt, const TBarixArray& barr, const std::string& audiofile,
                                                        bool notification, bool pconnect);
  // One device (the Barix device test).
  static std::unique_ptr<TStreamThreadStreamTCP> Create(int bdev, const std::string& audiofile);
  ~TStreamThreadStreamTCP();
  TStreamThreadStreamTCP(const TStreamThreadStreamTCP&) = delete;
  TStreamThreadStreamTCP& operator=(const TStreamThreadStreamTCP&) = delete;

  bool Finished() const { return State()->Finished.load(); }
  // Stops the stream early; the closing commands still go out.
  void SetStopped() { State()->Stop(); }
  void Terminate() { State()->Terminate(); }
  const std::shared_ptr<TStreamThreadStreamTCPState>& State() const { return worker_.State(); }

 private:
  struct TDevice {
    BarixRec rec;
    std::shared_ptr<TTcpClient> link;
    uint64_t token = 0;
  };
  TStreamThreadStreamTCP() = default;
  void Execute();
  // "c=2" and "c=1" by UDP to every device, each waiting for an answer.
  void SendStartStop();
  bool StopRequested() const { return State()->StopRequested(); }

  std::vector<TDevice> larr;
  std::string FAudioFile;
  bool useconnnotif = false;
  bool lconnect = false;
  bool connectFirst = false;  // the start commands and the connection are the thread's first work
  std::unique_ptr<TStreamThreadStream> sthread;
  TWorkerThread<TStreamThreadStreamTCPState> worker_;
};
