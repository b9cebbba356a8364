/*
 * Plays an I/O unit for tests: it keeps a table of relay states and answers text commands about
 * it. The UDP port and the TCP monitor port both pass their text to Answer, so a relay closed
 * through one reads as closed through the other. Their threads may call in together, so lock_
 * guards the table. No timer runs: a timed relay opens when RelayState next looks at it.
 */
#include "peers/fakebarionet.h"

#include <vector>

namespace {

// Empty text still gives one empty field; "getio,651\r" gives "getio" and "651".
std::vector<std::string> Fields(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == ',') {
      out.emplace_back();
    } else if (c != '\r' && c != '\n' && c != '\0') {
      out.back().push_back(c);
    }
  }
  return out;
}

}  // namespace

TFakeBarionet::TFakeBarionet(const std::string& address, TFakeBarionetPorts ports) : address_(address) {
  udp_ = std::make_unique<TFakeUdpPort>(address, ports.udpcommand, [this](const std::string& d) { return Answer(d); });
  tcp_ = std::make_unique<TFakeTcpPort>(address, ports.tcpmonitor, [this](const std::string& l) { return Answer(l); });
}

TFakeBarionetPorts TFakeBarionet::Ports() const { return {udp_->Port(), tcp_->Port()}; }

void TFakeBarionet::SetStuck(int relay, int opens) {
  std::lock_guard<std::mutex> g(lock_);
  relays_[relay].stuckOpens = opens;
}

int TFakeBarionet::RelayState(int relay) {
  std::lock_guard<std::mutex> g(lock_);
  TRelay& r = relays_[relay];
  if (r.timed && r.stuckOpens == 0 && std::chrono::steady_clock::now() >= r.opensAt) {
    r.value = 0;
    r.timed = false;
  }
  return r.value;
}

std::optional<std::string> TFakeBarionet::Answer(const std::string& line) {
  if (!answering_) return std::nullopt;
  const std::vector<std::string> f = Fields(line);
  if (f.size() < 2) return std::nullopt;
  int relay = 0;
  try {
    relay = std::stoi(f[1]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (f[0] == "getio") {
    if (relay == 651 && !answerPoll_) return std::nullopt;
    // RelayState takes lock_ itself and the mutex is not recursive, so it must not be held here.
    return "state," + std::to_string(relay) + "," + std::to_string(RelayState(relay)) + "\r";
  }
  if (f[0] == "setio" && f.size() >= 3) {
    int value = 0;
    try {
      value = std::stoi(f[2]);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    std::lock_guard<std::mutex> g(lock_);
    TRelay& r = relays_[relay];
    if (value == 0) {
      // With stuckOpens at 2, the first "setio,r,0" leaves the value at 1 and the second opens the
      // relay.
      if (r.stuckOpens > 0) {
        --r.stuckOpens;
        if (r.stuckOpens == 0) r.value = 0;
      } else {
        r.value = 0;
      }
      r.timed = false;
    } else {
      r.value = 1;
      // A value of 1 closes with no time limit; 20 closes for 20 x 100 ms = 2 s.
      r.timed = value >= 2;
      r.opensAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(100) * value;
    }
    return "state," + std::to_string(relay) + "," + std::to_string(r.value) + "\r";
  }
  return std::nullopt;
}

std::vector<std::unique_ptr<TFakeBarionet>> MakeFakeBarionetGroup(const std::vector<std::string>& addresses) {
  for (int attempt = 0;; ++attempt) {
    std::vector<std::unique_ptr<TFakeBarionet>> group;
    try {
      for (const std::string& a : addresses)
        group.push_back(group.empty() ? std::make_unique<TFakeBarionet>(a)
                                      : std::make_unique<TFakeBarionet>(a, group.front()->Ports()));
      return group;
    } catch (const std::exception&) {
      // The failed group is destroyed before the next pass, which frees its ports; the 51st
      // failure is passed on.
      if (attempt >= 50) throw;
    }
  }
}
