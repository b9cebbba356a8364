// The user agent against sipp: a digest registrar, a phone that calls an
// extension, and destinations that answer or stay silent. sipp runs in real
// time; the agent's clock is a manual one moved tick by tick by a pump, so
// its 50 ms ticks run faster than real time but never ahead of the agent.
#include <gtest/gtest.h>

#include "audiofixtures.h"
#include "peers/rtpcapture.h"
#include "peers/sipprunner.h"
#include "playback/rtptestutil.h"
#include "sip/siptestutil.h"

namespace siptest {
namespace {

// Start must come before StartPump, and StopPump before agent_.reset(), because the pump thread
// uses agent_ in each round.
class SIPAgentWithSipp : public TSipAgentFixture {
 protected:
  // A skip returns from here, so the base fixture is not set up and the test body does not run.
  void SetUp() override {
    if (!TSippRunner::Available()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
    TSipAgentFixture::SetUp();
  }
  // A failed ASSERT leaves the test body with the pump still running, so it is joined here before
  // the base teardown.
  void TearDown() override {
    StopPump();
    TSipAgentFixture::TearDown();
  }
  void StartPump() {
    // Set before the thread starts, or its loop could end at once.
    pumping_ = true;
    pump_ = std::thread([this] {
      while (pumping_) {
        // Read before the clock moves: a tick taken in between would otherwise be missed and the
        // wait would run to its deadline.
        const uint64_t t = agent_->Ticks();
        clock_->Advance(50ms);
        // Measured in real time, so an agent that has stopped ticking delays a round by one second
        // instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        while (pumping_ && agent_->Ticks() <= t && !agent_->lfinished && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(100us);
        // With 50 ms for at least 2 ms of real time, the pump moves the clock at most 25 times as
        // fast as sipp's.
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  // May be called twice, as tests and TearDown do; the second call finds nothing to join.
  void StopPump() {
    pumping_ = false;
    if (pump_.joinable()) pump_.join();
  }
  std::filesystem::path Work(const std::string& name) { return std::filesystem::path(gAppDir()) / ("sipp-" + name); }

  std::atomic<bool> pumping_{false};
  std::thread pump_;
};

TEST_F(SIPAgentWithSipp, RegistersWithADigestRegistrarAndRefreshesInTime) {
  struct Case {
    const char* name;
    bool compact;
  };
  for (const auto& c : std::vector<Case>{{"long", false}, {"compact", true}}) {
    SCOPED_TRACE(c.name);
    gSettings.SetSIPUseCompactHeaders(c.compact);
    gSettings.SetSIPDestRegInterval(1200);
    const std::string registrar = "127.0.17.11";
    auto cfg = Config(false);
    cfg.host = registrar;
    cfg.port = FreeUdpPort(registrar);
    const std::string agent = kAgent + ":" + std::to_string(cfg.clientport);
    TSippRunner sipp("registrar.xml",
                     {{"RURI", "sip:" + registrar + ":" + std::to_string(cfg.port)},
                      {"VIA", c.compact ? "v" : "Via"},
                      {"CONTACT", c.compact ? "m" : "Contact"},
                      {"AGENT", agent},
                      {"USER", "300"},
                      {"PASSWORD", "pw-300"},
                      {"INTERVAL", "1200"},
                      {"EXPIRES", "60"}},
                     {"-i", registrar, "-p", std::to_string(cfg.port), "-m", "1"}, Work(c.name));
    Start(cfg);
    StartPump();
    ASSERT_TRUE(WaitUntil([&] { return agent_->lregistered.load(); }, 10s)) << sipp.Output() << sipp.Messages();
    // The period is the 60 s of EXPIRES and not the 1200 s set above; 45 s more is past the
    // refresh at 30 s but short of expiry.
    EXPECT_EQ(agent_->RegistrationPeriod(), 60);
    // Most of the period at once; the refresh is due at half of it.
    clock_->Advance(45s);
    // sipp exits with 0 when its one call, set by -m 1, has gone through the scenario without
    // failing.
    const int status = sipp.Wait(20s);
    EXPECT_EQ(status, 0) << sipp.Output() << sipp.Messages();
    StopPump();
    EXPECT_FALSE(agent_->lrecreate);
    agent_.reset();
  }
}

// sipp's registrar forbids a wrong digest with 403: the agent takes that as
// a refused password, says so and stays, rather than being re-created to
// ask again every ten seconds.
TEST_F(SIPAgentWithSipp, AWrongPasswordForbiddenIsNotAskedAgainAtOnce) {
  gSettings.SetSIPDestRegInterval(1200);
  const std::string registrar = "127.0.17.15";
  auto cfg = Config(false);
  cfg.host = registrar;
  cfg.port = FreeUdpPort(registrar);
  cfg.password = "wrong";
  TSippRunner sipp("registrar.xml",
                   {{"RURI", "sip:" + registrar + ":" + std::to_string(cfg.port)},
                    {"VIA", "Via"},
                    {"CONTACT", "Contact"},
                    {"AGENT", kAgent + ":" + std::to_string(cfg.clientport)},
                    {"USER", "300"},
                    {"PASSWORD", "pw-300"},
                    {"INTERVAL", "1200"},
                    {"EXPIRES", "60"}},
                   {"-i", registrar, "-p", std::to_string(cfg.port), "-m", "1"}, Work("forbidden"));
  Start(cfg);
  StartPump();
  // The scenario fails its call once it has forbidden the REGISTER.
  EXPECT_NE(sipp.Wait(20s), 0) << sipp.Output() << sipp.Messages();
  // Counting starts after the refusal. 300 ticks of 50 ms are 15 s on the agent's clock, longer
  // than the ten seconds after which a re-created agent would ask again.
  const uint64_t forbiddenAt = agent_->Ticks();
  ASSERT_TRUE(WaitUntil([&] { return agent_->Ticks() > forbiddenAt + 300 || agent_->lfinished; }, 60s));
  StopPump();
  EXPECT_FALSE(agent_->lrecreate) << "a new agent would ask again at once";
  EXPECT_FALSE(agent_->lregistered);
  agent_.reset();
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Registration refused, check the extension's password"), 1)
      << TTestLog::Joined(lines);
}

TEST_F(SIPAgentWithSipp, AnswersAnAllowedCallerAndRefusesOthers) {
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
  gSettings.SetStartingRTPPort(16412);
  const std::string phone = "127.0.17.12";
  auto cfg = Config(false);
  cfg.host = phone;
  cfg.port = FreeUdpPort(phone);
  cfg.command = TCommand::cNone;  // no registrar here: only the calls
  Start(cfg);
  StartPump();
  const std::string hangup = SippCallerHangsUp(200);
  // Builds one regular expression check for each line, stored in c1, c2 and so on; check_it makes
  // sipp fail the call when one does not match.
  auto checks = [](const std::vector<std::string>& lines) {
    std::string a = "<action>";
    int i = 0;
    for (const auto& l : lines)
      a += "<ereg regexp=\"" + l + "\" search_in=\"msg\" check_it=\"true\" assign_to=\"c" + std::to_string(++i) + "\"/>";
    return a + "</action>";
  };
  // Lists the same variables for the scenario to refer to, since sipp rejects a variable that is
  // set and never used. Four lines give "c1,c2,c3,c4".
  auto refs = [](size_t n) {
    std::string r;
    for (size_t i = 1; i <= n; ++i) r += (i > 1 ? "," : "") + std::string("c") + std::to_string(i);
    return r;
  };
  struct Case {
    const char* name;
    std::string caller, codecs, answer;
    std::vector<std::string> lines;
    std::string hangup;
  };
  // The answer keeps the first audio codec offered, and 101: "0 8 101" is answered with "0 101".
  // The refused caller gets no hang-up step, as no call is set up.
  const std::vector<Case> cases = {
      {"PCMU offer", "201", "0 8 101", "200",
       {"m=audio 16612 RTP/AVP 0 101", "a=rtpmap:0 PCMU/8000", "c=IN IP4 " + kAgent, "User-Agent: TollHarbinger"},
       hangup},
      {"PCMA offer", "201", "8 101", "200", {"m=audio 16612 RTP/AVP 8 101", "a=rtpmap:8 PCMA/8000"}, hangup},
      {"caller not allowed", "202", "0 101", "488", {"SIP/2.0 488 NOT ALLOWED"}, ""},
  };
  for (const auto& c : cases) {
    TSippRunner sipp("caller.xml",
                     {{"CALLER", c.caller}, {"CODECS", c.codecs}, {"ANSWER", c.answer}, {"CHECKS", checks(c.lines)},
                      {"HANGUP", c.hangup}, {"REFS", refs(c.lines.size())}},
                     {"-i", phone, "-p", std::to_string(cfg.port), "-m", "1", kAgent + ":" + std::to_string(cfg.clientport)},
                     Work(c.name));
    EXPECT_EQ(sipp.Wait(20s), 0) << c.name << "\n" << sipp.Output() << sipp.Messages();
    // Waiting here ties a receiver left running to the call that started it, before the next one
    // begins.
    EXPECT_TRUE(WaitUntil([&] { return receivers_->alive.load() == 0; }, 5s)) << c.name << ": receiver left running";
  }
  StopPump();
  std::lock_guard<std::mutex> g(receivers_->lock);
  // Three calls but two receivers: the refused caller must not start one.
  EXPECT_EQ(receivers_->started.size(), 2u);
}

TEST_F(SIPAgentWithSipp, PlacesACallThatIsRepeatedAnsweredPlayedAndHungUp) {
  gSettings.SetSIPDestDontRegister(true);
  gSettings.SetStartingRTPPort(-1);
  const std::string server = "127.0.17.13";
  auto cfg = Config(true);
  cfg.host = server;
  cfg.port = FreeUdpPort(server);
  TUdpCapture media(0, "127.0.0.1");
  TSippRunner sipp("callee.xml", {{"SERVER", server}, {"DELAY", "400"}, {"MEDIAPORT", std::to_string(media.Port())}},
                   {"-i", server, "-p", std::to_string(cfg.port), "-m", "1"}, Work("callee"));
  // Gives the sipp process time to open its port before the first INVITE.
  std::this_thread::sleep_for(300ms);
  Start(cfg);
  StartPump();
  const std::string file =
      WriteFixture(std::filesystem::path(gAppDir()) / "sounds", "tone.wav", ToneWav(8000, 1, 4000));
  // Set by the test; the agent has to clear it when the call ends, as checked below.
  agent_->sending = true;
  agent_->SendWavFile(file, "", false);
  agent_->Invite("400");
  EXPECT_EQ(sipp.Wait(20s), 0) << sipp.Output() << sipp.Messages();
  StopPump();
  EXPECT_FALSE(agent_->sending);
  const std::string trace = sipp.Messages();
  size_t invites = 0;
  for (size_t p = trace.find("INVITE sip:400@"); p != std::string::npos; p = trace.find("INVITE sip:400@", p + 1))
    ++invites;
  EXPECT_GE(invites, 2u) << "the INVITE was not repeated while the callee was silent";
  const auto packets = RtpPackets(media);
  // 4000 samples at 8000 Hz make 25 packets of 160; the bound of 20 leaves room for a few missing.
  ASSERT_GE(packets.size(), 20u) << "0.5 s of audio in 20 ms packets";
  size_t loud = 0;
  for (const auto& p : packets) {
    EXPECT_EQ(p.payloadType, 0);
    // u-law bytes are stored inverted: without the sign bit, silence is 0x7f and the loudest
    // sample 0. Below 0x60 is therefore clearly sound, and silence alone would count none.
    for (unsigned char b : p.payload)
      if ((b & 0x7f) < 0x60) ++loud;
  }
  EXPECT_GT(loud, 1000u);
}

TEST_F(SIPAgentWithSipp, AnUnansweredCallIsCancelledAndTheExtensionFreed) {
  gSettings.SetSIPDestDontRegister(true);
  const std::string server = "127.0.17.14";
  auto cfg = Config(true);
  cfg.host = server;
  cfg.port = FreeUdpPort(server);
  TSippRunner sipp("callee_silent.xml", {{"SERVER", server}}, {"-i", server, "-p", std::to_string(cfg.port), "-m", "1"},
                   Work("silent"));
  std::this_thread::sleep_for(300ms);
  Start(cfg);
  StartPump();
  agent_->sending = true;
  agent_->Invite("400");
  EXPECT_EQ(sipp.Wait(20s), 0) << sipp.Output() << sipp.Messages();
  // The pump runs on until the flag falls, because the agent may still need ticks after sipp has
  // ended.
  EXPECT_TRUE(WaitUntil([&] { return !agent_->sending.load(); }, 5s));
  StopPump();
}

}  // namespace
}  // namespace siptest
