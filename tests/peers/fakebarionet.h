// A Barionet I/O unit on loopback: the UDP command port runs "setio" and
// answers "getio" with "state,<relay>,<value>" and CR, keeping relay states
// (a timed "setio,r,n" closes the relay for n x 100 ms; a relay made stuck
// stays closed until it has been told to open a given number of times); the
// TCP monitor port answers "getio" and "setio" lines the same way and lets
// a test send input reports to the connected server.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "peers/fakebarix.h"

struct TFakeBarionetPorts {
  uint16_t udpcommand = 0;
  uint16_t tcpmonitor = 0;
};

class TFakeBarionet {
 public:
  explicit TFakeBarionet(const std::string& address = "127.0.0.1", TFakeBarionetPorts ports = {});
  const std::string& Address() const { return address_; }
  TFakeBarionetPorts Ports() const;
  TFakeUdpPort& Udp() { return *udp_; }
  TFakeTcpPort& Monitor() { return *tcp_; }

  // The relay stays closed until it has been told to open `opens` times.
  void SetStuck(int relay, int opens);
  int RelayState(int relay);
  // Silences or restores the answers of both ports.
  void SetAnswering(bool on) { answering_ = on; }
  // Whether the monitor port answers "getio,651" (the server's poll of a quiet line).
  void SetAnswerPoll(bool on) { answerPoll_ = on; }

 private:
  std::optional<std::string> Answer(const std::string& line);
  struct TRelay {
    int value = 0;
    std::chrono::steady_clock::time_point opensAt{};
    bool timed = false;
    int stuckOpens = 0;
  };
  std::string address_;
  std::mutex lock_;
  std::map<int, TRelay> relays_;
  std::atomic<bool> answering_{true};
  std::atomic<bool> answerPoll_{true};
  std::unique_ptr<TFakeUdpPort> udp_;
  std::unique_ptr<TFakeTcpPort> tcp_;
};

// Units on several addresses sharing one set of ports (see MakeFakeBarixGroup).
std::vector<std::unique_ptr<TFakeBarionet>> MakeFakeBarionetGroup(const std::vector<std::string>& addresses);
