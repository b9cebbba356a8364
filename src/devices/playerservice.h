// The local audio player service: a program on this machine that plays MP3
// files on players of its own and takes one request per TCP connection
// (port 3616 of localhost). This unit speaks its messages, keeps the list of
// its players (CD3OPlayers) and runs the timer that refreshes that list.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"

struct TPlayerServiceEndpoint {
  std::string host = "localhost";
  int port = 3616;
};
// Where the service listens: port 3616 of localhost, or of the loopback
// address that TOLVEX_PLAYER_SERVICE_HOST names (a machine that runs the
// service on an address of its own, and tests with a fake service).
TPlayerServiceEndpoint PlayerServiceEndpoint();
void SetPlayerServiceEndpoint(const TPlayerServiceEndpoint& endpoint);

inline constexpr std::chrono::milliseconds kPlayerServiceTimeout{10000};
// After the first bytes of an answer, a pause this long ends it.
inline constexpr std::chrono::milliseconds kPlayerServiceQuiet{200};
// The most of an answer (the player list included) that is read.
inline constexpr std::size_t kMaxPlayerServiceAnswer = 1 << 20;

// The requests, as the service reads them: no line end. Values are escaped
// for the attribute they stand in.
std::string PlayerServiceListRequest();
std::string PlayerServicePlayRequest(const std::string& file, const std::string& playerid);
std::string PlayerServiceStopRequest(const std::string& playerid);

// One request on a connection of its own: connect (throws ESocketError when
// the service cannot be reached), send, read what the service answers within
// the time-out, disconnect. The answer is returned, cut to the bound.
std::string PlayerServiceExchange(const std::string& request,
                                  std::chrono::milliseconds timeout = kPlayerServiceTimeout);

// As PlayerServiceExchange, but the request is made once the connection
// stands (the player list may have changed meanwhile): an empty request
// sends nothing and reads nothing.
std::string PlayerServiceExchangeOnConnect(const std::function<std::string()>& request,
                                           std::chrono::milliseconds timeout = kPlayerServiceTimeout);

// The request slots of the bell and alert plays: each carries one request on
// a thread of its own, so a stopped play need not wait for a slow service,
// and at most kSlots requests are in flight. Destruction joins them.
class TPlayerServiceSlots {
 public:
  static constexpr int kSlots = 32;

  TPlayerServiceSlots() = default;
  ~TPlayerServiceSlots();
  TPlayerServiceSlots(const TPlayerServiceSlots&) = delete;
  TPlayerServiceSlots& operator=(const TPlayerServiceSlots&) = delete;

  // Runs request in the first free slot and returns the slot (0-based); -1
  // when every slot is busy. Throws when the thread cannot be made.
  int Start(std::function<void()> request);
  // The slot's request has not ended yet.
  bool Active(int slot) const;

 private:
  struct TSlot {
    std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
  };
  mutable std::mutex lock_;
  std::array<TSlot, kSlots> slots_;
};

// The id of the named player in CD3OPlayers; "" when the list has none.
std::string PlayerIdByName(const std::string& name);

// Asks the service for its players and replaces CD3OPlayers with them.
// CD3OListUpdating is set for the read and cleared on every way out. False,
// with the reason in error and the list left as it was, when the service
// cannot be reached or its answer is not a player list.
bool RefreshPlayerList(std::string& error);

// The main window's refresh timer: while EnableNetworkAudio is set it reads
// the list 5 s after start and every 60 s after, on the process clock.
class TPlayerServiceTimer {
 public:
  static constexpr std::chrono::milliseconds kFirstInterval{5000};
  static constexpr std::chrono::milliseconds kInterval{60000};

  TPlayerServiceTimer();
  ~TPlayerServiceTimer();  // Stop()
  TPlayerServiceTimer(const TPlayerServiceTimer&) = delete;
  TPlayerServiceTimer& operator=(const TPlayerServiceTimer&) = delete;
  // Ends the timer and joins it; a read in progress ends within its time-out.
  void Stop();
  int Ticks() const { return ticks_.load(); }

 private:
  void Execute();
  std::atomic<bool> stopped_{false};
  std::atomic<int> ticks_{0};
  const TClock::mono_point first_;
  std::thread thread_;
};

void StartPlayerServiceTimer();
void StopPlayerServiceTimer();
