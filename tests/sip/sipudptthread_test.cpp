#include "sip/sipudptthread.h"

#include <gtest/gtest.h>

#include "sip/siptestutil.h"

namespace siptest {
namespace {

std::string Lines(const std::vector<std::string>& l) {
  std::string s;
  for (const auto& x : l) s += x + "\r\n";
  return s + "\r\n";
}

// Each expected line is matched whole; {HEX8} stands for 8 upper-case
// hexadecimal digits, {ANY} for any text.
void ExpectLines(const std::string& message, const std::vector<std::string>& want, const std::string& name) {
  const auto got = SipHeadLines(message);
  ASSERT_EQ(got.size(), want.size()) << name << "\n" << message;
  for (size_t i = 0; i < want.size(); ++i) {
    std::string re;
    for (size_t p = 0; p < want[i].size();) {
      if (want[i].compare(p, 6, "{HEX8}") == 0) {
        re += "[0-9A-F]{8}";
        p += 6;
      } else if (want[i].compare(p, 5, "{ANY}") == 0) {
        re += ".*";
        p += 5;
      } else {
        const char c = want[i][p++];
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
        re += c;
      }
    }
    EXPECT_TRUE(std::regex_match(got[i], std::regex(re))) << name << " line " << i << ": " << got[i] << "\nwant "
                                                          << want[i];
  }
}

std::string Answer(const TSipDatagram& request, const std::string& status, const std::vector<std::string>& extra,
                   const std::string& body = "") {
  std::vector<std::string> l = {"SIP/2.0 " + status};
  for (const auto& name : {"Via", "v", "From", "f", "To", "t", "Call-ID", "i", "CSeq"}) {
    const std::string h = SipHeader(request.text, name);
    if (!h.empty()) l.push_back(h);
  }
  l.insert(l.end(), extra.begin(), extra.end());
  l.push_back("Content-Length: " + std::to_string(body.size()));
  return Lines(l) + body;
}

class SIPAgentRegistration : public TSipAgentFixture {};

TEST_F(SIPAgentRegistration, RegistersWithDigestAndRefreshesBeforeTheExpiry) {
  struct Case {
    const char* name;
    bool compact;
    std::string qop;
  };
  const std::vector<Case> cases = {{"long form, qop auth", false, "auth"},
                                   {"compact form, no qop", true, ""},
                                   {"long form, qop list", false, "auth,auth-int"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<TSipUdpPeer>(kServer);
    gSettings.SetSIPUseCompactHeaders(c.compact);
    gSettings.SetSIPDestRegInterval(1200);
    auto cfg = Config(false);
    Start(cfg);
    const std::string p = std::to_string(server_->Port());
    const std::string ap = std::to_string(cfg.clientport);
    const auto reg = server_->WaitFor("REGISTER");
    ASSERT_FALSE(reg.text.empty());
    const std::string v = c.compact ? "v: " : "Via: ";
    ExpectLines(reg.text,
                {"REGISTER sip:" + kServer + ":" + p + " SIP/2.0",
                 v + "SIP/2.0/UDP " + kAgent + ":" + ap + ";branch=z9hG4bK-{HEX8};rport", "Max-Forwards: 70",
                 std::string(c.compact ? "m: " : "Contact: ") + "<sip:300@" + kAgent + ":" + ap + ";rinstance={HEX8}>",
                 std::string(c.compact ? "t: " : "To: ") + "<sip:300@" + kServer + ":" + p + ">",
                 std::string(c.compact ? "f: " : "From: ") + "<sip:300@" + kServer + ":" + p + ">;tag={HEX8}",
                 std::string(c.compact ? "i: " : "Call-ID: ") + "{HEX8}-{ANY}", "CSeq: 1 REGISTER", "Expires: 1200",
                 "Allow: INVITE, ACK, CANCEL, BYE", c.compact ? "k: replaces" : "Supported: replaces",
                 "User-Agent: TollHarbinger", c.compact ? "l: 0" : "Content-Length: 0"},
                "first REGISTER");

    const std::string qop = c.qop.empty() ? "" : ", qop=\"" + c.qop + "\"";
    Deliver(*server_, Answer(reg, "401 Unauthorized",
                             {"WWW-Authenticate: Digest realm=\"tolvex.test\", nonce=\"abc123\"" + qop +
                              ", opaque=\"op1\", algorithm=MD5"}));
    const auto auth = server_->WaitFor("REGISTER", 1);
    ASSERT_FALSE(auth.text.empty());
    const std::string authLine = SipHeader(auth.text, "Authorization");
    EXPECT_TRUE(DigestIsValid(authLine, "REGISTER", "300", "pw-300")) << authLine;
    auto dp = DigestParams(authLine);
    EXPECT_EQ(dp["uri"], "sip:" + kServer + ":" + p) << "the digest uri is the Request-URI";
    EXPECT_EQ(dp["opaque"], "op1");
    EXPECT_EQ(dp["algorithm"], "MD5");
    if (c.qop.empty()) {
      EXPECT_EQ(dp.count("qop"), 0u);
    } else {
      EXPECT_EQ(dp["qop"], "auth") << "auth chosen from what the registrar offers";
      EXPECT_EQ(dp["nc"], "00000001");
      EXPECT_FALSE(dp["cnonce"].empty());
    }
    EXPECT_NE(SipHeader(auth.text, "CSeq").find("2 REGISTER"), std::string::npos);
    EXPECT_EQ(SipHeader(auth.text, c.compact ? "i" : "Call-ID"), SipHeader(reg.text, c.compact ? "i" : "Call-ID"));

    // The grant of our own binding counts, not the Expires header or the
    // other binding's.
    Deliver(*server_, Answer(auth, "200 OK",
                             {"Contact: <sip:301@" + kAgent + ":5999>;expires=40, <sip:300@" + kAgent + ":" + ap +
                                  ";rinstance=x>;expires=600",
                              "Min-Expires: 60", "Expires: 3600"}));
    EXPECT_TRUE(agent_->lregistered);
    EXPECT_EQ(agent_->RegistrationPeriod(), 300);

    // Refresh 10 s before the period ends, not earlier.
    const size_t before = server_->CountStartingWith("REGISTER");
    clock_->Advance(289s);
    Step(2);
    EXPECT_EQ(server_->CountStartingWith("REGISTER"), before);
    clock_->Advance(2s);
    Step(2);
    const auto refresh = server_->WaitFor("REGISTER", 2);
    ASSERT_FALSE(refresh.text.empty()) << "no refresh";
    EXPECT_NE(SipHeader(refresh.text, "CSeq").find("3 REGISTER"), std::string::npos);
    EXPECT_EQ(SipHeader(refresh.text, c.compact ? "i" : "Call-ID"), SipHeader(reg.text, c.compact ? "i" : "Call-ID"));
    EXPECT_NE(SipHeader(refresh.text, c.compact ? "v" : "Via"), SipHeader(reg.text, c.compact ? "v" : "Via"))
        << "a refresh gets a new branch";
    agent_.reset();
    server_.reset();
  }
}

TEST_F(SIPAgentRegistration, ASilentRegistrarMakesTheAgentAskToBeRecreated) {
  server_ = std::make_unique<TSipUdpPeer>(kServer);
  Start(Config(false));
  ASSERT_FALSE(server_->WaitFor("REGISTER").text.empty());
  Step(200);
  EXPECT_FALSE(agent_->lrecreate) << "asked too early";
  Step(2);
  EXPECT_TRUE(agent_->lrecreate);
  EXPECT_TRUE(agent_->lstopped);
  EXPECT_FALSE(agent_->lregistered);
  ASSERT_TRUE(WaitUntil([&] { return agent_->lfinished.load(); }, 5s));
  agent_.reset();
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Registration response not received.  Re-creating thread"), 1)
      << TTestLog::Joined(lines);
}

TEST_F(SIPAgentRegistration, RtpPortsFollowTheStartingPort) {
  struct Case {
    int starting;
    bool sending;
    int threadnum;
    int want;
  };
  const std::vector<Case> cases = {{16412, false, 2, 16616}, {16412, true, 2, 16416}, {-1, false, 2, 42014}, {-1, true, 2, 0}};
  for (const auto& c : cases) {
    gSettings.SetStartingRTPPort(c.starting);
    gSettings.SetSIPDestDontRegister(true);
    auto cfg = Config(c.sending);
    cfg.threadnum = c.threadnum;
    cfg.command = TCommand::cNone;
    auto a = TSIPUDPThread::CreateIt(cfg);
    EXPECT_EQ(a->RTPPort(), c.want) << "start " << c.starting << (c.sending ? " sending" : " local");
  }
}

}  // namespace
}  // namespace siptest
