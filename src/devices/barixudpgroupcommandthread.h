// TBarixUDPGroupCommandThread: sends a Barionet command list (";"-separated
// parts such as setio,1,50;sleep,2000;setio,2,1) to every device of a player
// list, one UDP datagram per part and device, honours its "sleep" parts,
// and after the longest timed relay switch asks each device whether those
// relays opened again, retrying on the stuck ones. Its waits run on the
// clock it is given.
//
// A stop leaves the devices as the whole list would: its sleeps end, the
// parts still to come go out at once (a timed switch among them is not
// sent, only opened with the others), and the timed relays open; a stop
// during the check ends the wait for a device's answer at once and opens
// them too. A termination sends nothing more.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/playerrecords.h"
#include "platform/clock.h"
#include "platform/workerthread.h"

struct TStuckRelay {
  std::string host;
  int32_t port = 0;
  int32_t relaynum = 0;
  bool stillactive = false;
};

struct TBarixUDPGroupCommandState : TWorkerStopFlags {
  std::atomic<bool> Finished{false};
};

class TBarixUDPGroupCommandThread {
 public:
  // How often the stuck relays are asked to open before the thread gives up.
  static constexpr int kMaxStuckRetries = 20;

  // clock null: the process clock.
  static std::unique_ptr<TBarixUDPGroupCommandThread> Create(const TPlayerList& plist, int Port,
                                                             const std::string& commandstring,
                                                             std::shared_ptr<TClock> clock = nullptr);
  ~TBarixUDPGroupCommandThread();
  TBarixUDPGroupCommandThread(const TBarixUDPGroupCommandThread&) = delete;
  TBarixUDPGroupCommandThread& operator=(const TBarixUDPGroupCommandThread&) = delete;

  bool Finished() const { return State()->Finished.load(); }
  // Each ends the list's waits at once; see above for what it still sends.
  void SetStopped();
  void Terminate();
  const std::shared_ptr<TBarixUDPGroupCommandState>& State() const { return worker_.State(); }

  // The relays switched with a time, in list order, and the longest time
  // (100 ms units); read once Finished.
  std::vector<int32_t> relaylist() const { return relaylist_; }
  int32_t maxdelay() const { return maxdelay_; }

 private:
  TBarixUDPGroupCommandThread() = default;
  void Execute();
  void RunList();
  void SendToAll(const std::string& part);
  // True when the part is a timed switch (its relay is tracked).
  bool TrackRelayPulse(const std::string& part);
  void CheckRelays();
  // Sends the question to one device and waits kReplyWait on the clock for
  // its answer; nothing when it does not answer or the list is stopped.
  std::optional<std::string> Ask(const std::string& host, int port, const std::string& question);
  void OpenTimedRelays();
  bool Terminating() const { return State()->terminated.load(); }
  // Waits d on the clock; true when stopped or terminated first.
  bool Pause(std::chrono::milliseconds d);
  // Sends a part (once stopped, a timed switch only counts among the relays
  // to open) and tracks it.
  void SendPart(const std::string& part);

  int FPort = 12301;
  TPlayerList FList;
  std::string FCommandString;
  int32_t maxdelay_ = 0;
  std::vector<TStuckRelay> stuckrelaylist;
  int32_t stuckrelaycnt = 0;
  std::vector<int32_t> relaylist_;
  std::shared_ptr<TClock> clock_;
  TWorkerThread<TBarixUDPGroupCommandState> worker_;
};

// A part's terminator: NUL and CR after a part that begins FREC or STOP (any
// case), CR alone after any other.
std::string BarionetPartTerminator(const std::string& part);
