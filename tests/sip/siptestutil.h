// The pieces every SIP user agent test shares: the manual clock and the
// agent's ticks, loopback addresses of the SIP tests' own, a digest checker
// written apart from the agent's, and a fake call receiver.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/alertstate.h"
#include "core/globaldb.h"
#include "core/globalvars.h"
#include "core/mainfunctions.h"
#include "logcapture.h"
#include "peers/sipudppeer.h"
#include "platform/clock.h"
#include "sip/sipudptthread.h"
#include "testutil.h"

namespace siptest {

using namespace std::chrono_literals;

inline const std::string kServer = "127.0.17.1";
inline const std::string kAgent = "127.0.17.2";
inline const std::string kStranger = "127.0.17.3";

// A UDP port for a socket bound later on address (an agent, its calls'
// media, a proxy): free on every address, so on that one too, and from
// below the kernel's range, where no other test's socket is handed it
// meanwhile.
inline uint16_t FreeUdpPort(const std::string& /*address*/) { return FreePortBelowKernelRange(SOCK_DGRAM); }

inline std::string Md5(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  char hex[3];
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

// The parameters of an Authorization line, quotes removed.
inline std::map<std::string, std::string> DigestParams(const std::string& line) {
  std::map<std::string, std::string> out;
  const size_t d = line.find("Digest ");
  if (d == std::string::npos) return out;
  static const std::regex re(R"re(([a-zA-Z-]+)=("([^"]*)"|[^,]*))re");
  const std::string rest = line.substr(d + 7);
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), re); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = (*it)[3].matched ? (*it)[3].str() : (*it)[2].str();
  return out;
}

// True when the line answers the challenge for user and password.
inline bool DigestIsValid(const std::string& line, const std::string& method, const std::string& user,
                          const std::string& password) {
  auto p = DigestParams(line);
  const std::string ha1 = Md5(user + ":" + p["realm"] + ":" + password);
  const std::string ha2 = Md5(method + ":" + p["uri"]);
  const std::string want = p.count("qop") ? Md5(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":" +
                                                p["qop"] + ":" + ha2)
                                          : Md5(ha1 + ":" + p["nonce"] + ":" + ha2);
  return p["username"] == user && p["response"] == want;
}

struct TFakeReceiverLog {
  std::mutex lock;
  std::vector<TSIPCallReceiverParams> started;
  std::atomic<int> alive{0};
  std::atomic<bool> hangup{false};
  std::vector<std::pair<std::string, int>> moves;  // MoveMedia calls, under lock
  std::vector<TSIPCallMedia> media;  // the same calls whole
  std::vector<int> keys;  // KeyPressed calls, under lock
};

class TFakeReceiver : public TSIPCallReceiver {
 public:
  explicit TFakeReceiver(std::shared_ptr<TFakeReceiverLog> log) : log_(std::move(log)) { ++log_->alive; }
  ~TFakeReceiver() override { --log_->alive; }
  bool TakeHangup() override { return log_->hangup.exchange(false); }
  void MoveMedia(const TSIPCallMedia& media) override {
    std::lock_guard<std::mutex> g(log_->lock);
    log_->moves.emplace_back(media.host, media.port);
    log_->media.push_back(media);
  }
  void KeyPressed(int event) override {
    std::lock_guard<std::mutex> g(log_->lock);
    log_->keys.push_back(event);
  }

 private:
  std::shared_ptr<TFakeReceiverLog> log_;
};

// Puts a fresh manual clock in place of the process clock for one test;
// saved gets the clock before, which the test puts back.
inline std::shared_ptr<TManualClock> InstallManualClock(std::shared_ptr<TClock>& saved) {
  saved = GetClock();
  auto clock = std::make_shared<TManualClock>(TClock::time_point{} + std::chrono::hours(480000));
  SetClock(clock);
  return clock;
}

// Settings, clock, log, database and receiver of one test, put back after.
class TSipAgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = gSettings.Snapshot();
    clock_ = InstallManualClock(savedClock_);
    log_ = std::make_unique<TTestLog>();
    ASSERT_TRUE(OpenGlobalDatabase());
    gAlertState.Reset();
    SIPAllowAllExt = false;
    receivers_ = std::make_shared<TFakeReceiverLog>();
    SetSIPCallReceiverFactory([r = receivers_](const TSIPCallReceiverParams& p) {
      {
        std::lock_guard<std::mutex> g(r->lock);
        r->started.push_back(p);
      }
      return std::make_unique<TFakeReceiver>(r);
    });
    gSettings.SetSIPPREDELAY(0);
    gSettings.SetSIPPOSTDELAY(0);
    gSettings.SetSIPSendRTCP(false);
  }
  void TearDown() override {
    agent_.reset();
    SetSIPCallReceiverFactory(nullptr);
    gAlertState.Reset();
    CloseGlobalDatabase();
    log_.reset();
    SetClock(savedClock_);
    gSettings.Apply(saved_);
  }

  TSIPAgentConfig Config(bool sending, const std::string& user = "300") {
    TSIPAgentConfig c;
    c.host = kServer;
    c.port = server_ ? server_->Port() : 5060;
    c.userid = user;
    c.password = "pw-" + user;
    c.clienthost = kAgent;
    c.clientport = FreeUdpPort(kAgent);
    c.dialingextension = sending;
    c.sipzoneid = sending ? -1 : 4;
    return c;
  }
  // A local extension listens for the caller's audio on a port fixed by
  // StartingRTPPort and its thread number; with -1 that is 42010 + 2n, the
  // same port for every agent of every test program on this host, and inside
  // the ephemeral range. A test whose agent really receives media moves that
  // port to one free on the agent's address just now.
  static void UseFreeLocalRTPPort(const TSIPAgentConfig& c) {
    gSettings.SetStartingRTPPort(FreeUdpPort(c.clienthost) - 200 - 2 * c.threadnum);
  }
  void Start(const TSIPAgentConfig& c) {
    agent_ = TSIPUDPThread::CreateIt(c);
    agentPort_ = static_cast<uint16_t>(c.clientport);
    ASSERT_TRUE(WaitUntil([&] { return agent_->Ticks() >= 1; }, 5s));
  }
  // One loop tick of simulated time.
  void Step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      const uint64_t t = agent_->Ticks();
      clock_->Advance(50ms);
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (agent_->Ticks() <= t && !agent_->lfinished) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the agent's loop did not tick";
        std::this_thread::sleep_for(100us);
      }
      if (agent_->lfinished) return;
    }
  }
  // Hands a datagram to the agent from a peer and returns once a tick has
  // handled it. A datagram from an address the agent does not talk to is
  // dropped as it is read; the tick runs once that has happened. The bound
  // is generous: under ThreadSanitizer on a busy machine the reading thread
  // may wait seconds for a core. A clock moved by seconds lets the loop run
  // a few ticks on its own, and one of those may take the datagram up
  // before this looks: the tick counted then is one that began after it.
  void Deliver(const TSipUdpPeer& from, const std::string& text) {
    const uint64_t read = agent_->ReadDatagrams();
    from.Send(kAgent, agentPort_, text);
    ASSERT_TRUE(WaitUntil([&] { return agent_->ReadDatagrams() > read; }, 30s));
    do {
      Step();
    } while (agent_->QueuedDatagrams() > 0 && !agent_->lfinished);
  }
  std::vector<std::string> LogLines() { return log_->StopAndRead(); }

  TServerSettings::Values saved_;
  std::shared_ptr<TClock> savedClock_;
  std::shared_ptr<TManualClock> clock_;
  std::unique_ptr<TTestLog> log_;
  std::shared_ptr<TFakeReceiverLog> receivers_;
  std::unique_ptr<TSipUdpPeer> server_;
  std::unique_ptr<TSIPUDPThread> agent_;
  uint16_t agentPort_ = 0;
};

}  // namespace siptest
