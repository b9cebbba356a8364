// A registrar's answers other than a grant or a challenge: a Min-Expires
// it demands is asked for, and a refusal (a redirect, a proxy to use, an
// error) is tried again no more than once a minute, with log lines that say
// what was answered.
#include <gtest/gtest.h>

#include "core/globalvars.h"
#include "sip/siptestutil.h"

namespace siptest {
namespace registrarrefusals {

std::string RegistrarAnswer(const TSipDatagram& request, const std::string& status,
                            const std::vector<std::string>& extra) {
  std::string s = "SIP/2.0 " + status + "\r\n";
  for (const auto& name : {"Via", "From", "To", "Call-ID", "CSeq"}) s += SipHeader(request.text, name) + "\r\n";
  for (const auto& l : extra) s += l + "\r\n";
  return s + "Content-Length: 0\r\n\r\n";
}

int CSeqOf(const TSipDatagram& d) { return std::stoi(SipHeader(d.text, "CSeq").substr(6)); }

class SIPRegistrarRefusals : public TSipAgentFixture {
 protected:
  void SetUp() override {
    TSipAgentFixture::SetUp();
    gSettings.SetSIPDestDontRegister(false);
    gSettings.SetSIPDestRegInterval(1200);
  }
};

// Interval Too Brief: the next REGISTER asks for the Min-Expires at once,
// and the refresh follows what was then granted. A Min-Expires no longer
// than what was asked (or none) cannot be met by asking again: tried again
// a minute later, as asked before. A registrar that raises its demand again
// before granting is asked a minute later, never in a burst.
TEST_F(SIPRegistrarRefusals, AMinExpiresIsAskedForAndTheRefreshFollowsTheGrant) {
  struct Case {
    const char* name;
    std::string minExpires;  // the header line, or empty
    int asked;               // Expires of the second REGISTER
    bool atOnce;             // else a minute later
    int raised;              // a second 423's Min-Expires, answered to the second REGISTER; 0: none
  };
  const std::vector<Case> cases = {
      {"a longer Min-Expires", "Min-Expires: 3600", 3600, true, 0},
      {"a Min-Expires shorter than asked", "Min-Expires: 600", 1200, false, 0},
      {"no Min-Expires", "", 1200, false, 0},
      {"a Min-Expires raised again", "Min-Expires: 3600", 3600, true, 7200},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<TSipUdpPeer>(kServer);
    Start(Config(false, std::to_string(320 + ci)));
    const auto first = server_->WaitFor("REGISTER");
    ASSERT_FALSE(first.text.empty());
    EXPECT_EQ(SipHeader(first.text, "Expires"), "Expires: 1200");
    // The 423 to the REGISTER number n; it is asked again a minute later
    // unless at once.
    auto refuse = [&](const TSipDatagram& r, size_t n, const std::string& minExpires, bool atOnce) {
      Deliver(*server_, RegistrarAnswer(r, "423 Interval Too Brief",
                                        minExpires.empty() ? std::vector<std::string>{}
                                                           : std::vector<std::string>{minExpires}));
      if (atOnce) return;
      Step(200);
      EXPECT_EQ(server_->CountStartingWith("REGISTER"), n + 1) << "asked again at once";
      EXPECT_FALSE(agent_->lrecreate) << "an answered REGISTER taken for an unanswered one";
      clock_->Advance(61s);
      Step();
    };
    refuse(first, 0, c.minExpires, c.atOnce);
    auto second = server_->WaitFor("REGISTER", 1);
    ASSERT_FALSE(second.text.empty());
    EXPECT_EQ(SipHeader(second.text, "Expires"), "Expires: " + std::to_string(c.asked));
    EXPECT_EQ(SipHeader(second.text, "Call-ID"), SipHeader(first.text, "Call-ID"));
    EXPECT_GT(CSeqOf(second), CSeqOf(first));
    int granted = c.asked;
    size_t registers = 2;
    if (c.raised > 0) {
      refuse(second, 1, "Min-Expires: " + std::to_string(c.raised), false);
      second = server_->WaitFor("REGISTER", 2);
      ASSERT_FALSE(second.text.empty());
      EXPECT_EQ(SipHeader(second.text, "Expires"), "Expires: " + std::to_string(c.raised));
      granted = c.raised;
      registers = 3;
    }
    Deliver(*server_, RegistrarAnswer(second, "200 OK", {"Expires: " + std::to_string(granted)}));
    EXPECT_TRUE(agent_->lregistered);
    EXPECT_EQ(agent_->RegistrationPeriod(), granted);
    // The refresh, at half the grant, asks as much again.
    clock_->Advance(std::chrono::seconds(granted / 2 + 1));
    Step();
    const auto refresh = server_->WaitFor("REGISTER", registers);
    ASSERT_FALSE(refresh.text.empty()) << "no refresh";
    EXPECT_EQ(SipHeader(refresh.text, "Expires"), "Expires: " + std::to_string(granted));
    agent_.reset();
    server_.reset();
  }
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 320 : Registration refused: 423, Min-Expires 3600; asking 3600"), 1)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 321 : Registration refused: 423, Min-Expires 600; trying again in a minute"),
            1);
  EXPECT_EQ(TTestLog::CountEqual(lines,
                                 "SIP: 322 : Registration refused: 423, Min-Expires not given; trying again in a minute"),
            1);
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 323 : Registration refused: 423, Min-Expires 7200; asking 7200 in a minute"),
            1);
  EXPECT_EQ(TTestLog::CountContaining(lines, "Registration response not received"), 0);
}

// A registrar that refuses every REGISTER (a redirect, a proxy to use, an
// extension it does not know, a server error) sees it no more than once a
// minute, from the same agent: no new agent asks again at once, and the log
// says what was answered.
TEST_F(SIPRegistrarRefusals, ARefusedRegistrationIsTriedAgainAtMostOnceAMinute) {
  struct Case {
    const char* status;
    std::vector<std::string> extra;
    std::string logged;  // after "SIP: <user> : "
  };
  const std::vector<Case> cases = {
      {"302 Moved Temporarily", {"Contact: <sip:300@10.9.9.9:5070>"},
       "Registration refused: 302, redirected to <sip:300@10.9.9.9:5070>; trying again in a minute"},
      {"305 Use Proxy", {"Contact: <sip:10.9.9.8>"},
       "Registration refused: 305, redirected to <sip:10.9.9.8>; trying again in a minute"},
      {"404 Not Found", {}, "Registration refused: 404; trying again in a minute"},
      {"503 Service Unavailable", {}, "Registration refused: 503; trying again in a minute"},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.status);
    server_ = std::make_unique<TSipUdpPeer>(kServer);
    Start(Config(ci % 2 == 1, std::to_string(330 + ci)));
    size_t answered = 0;
    size_t atOneMinute = 0;
    size_t next = 0;  // the first datagram not yet looked at
    int cseq = 0;
    // Five minutes in steps of two seconds (and the tick's 50 ms); every
    // REGISTER refused as soon as it is seen. The clock waits for a REGISTER
    // the agent sent (its CSeq moved) to reach the registrar, however late.
    auto elapsed = 0ms;
    while (elapsed < 300s) {
      const int now = agent_->CSeq();
      if (std::exchange(cseq, now) != now) {
        ASSERT_FALSE(server_->WaitFor("REGISTER", next, 30s).text.empty()) << "a REGISTER sent did not arrive";
      }
      const auto all = server_->Received();
      for (; next < all.size(); ++next) {
        if (!all[next].text.starts_with("REGISTER")) continue;
        Deliver(*server_, RegistrarAnswer(all[next], c.status, c.extra));
        ++answered;
      }
      if (elapsed < 58s) atOneMinute = answered;
      clock_->Advance(2s);
      Step();
      elapsed += 2050ms;
      ASSERT_FALSE(agent_->lrecreate) << "a new agent would ask again at once";
    }
    EXPECT_EQ(atOneMinute, 1u) << "asked again within the first minute";
    EXPECT_GE(answered, 4u) << "not tried again";
    EXPECT_LE(answered, 6u) << "more than once a minute";
    EXPECT_FALSE(agent_->lregistered);
    agent_.reset();
    server_.reset();
  }
  const auto lines = LogLines();
  for (size_t ci = 0; ci < cases.size(); ++ci)
    EXPECT_GE(TTestLog::CountEqual(lines, "SIP: " + std::to_string(330 + ci) + " : " + cases[ci].logged), 4)
        << cases[ci].status << "\n"
        << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "Registration response not received"), 0);
}

}  // namespace registrarrefusals
}  // namespace siptest
