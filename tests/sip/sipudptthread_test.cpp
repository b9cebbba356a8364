/*
 * Drives a SIP extension agent through registering, answering calls and placing calls, with UDP
 * peers in the roles of registrar, proxies and phones, and checks the datagrams, log lines and
 * receiver calls that come out. A test starts an agent, waits for its request in a peer's record,
 * builds the reply from that request's own headers with Answer, and hands it over with Deliver,
 * which uses up one agent tick. Time passes by stepping ticks or advancing the clock, apart from
 * stretches where audio plays in real time. Positions taken from Count() before an action keep
 * older datagrams from matching afterwards. The fixtures build on each other: a registered start
 * and in-dialog requests first, then placed calls, then answered calls with a phone on its own
 * address.
 */
#include "sip/sipudptthread.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "audiofixtures.h"
#include "peers/rtpcapture.h"
#include "playback/rtptestutil.h"
#include "sip/rtpreceiveth.h"
#include "sip/siptestutil.h"

namespace siptest {
namespace {

// Each line gets its own CRLF and one more CRLF closes the head, so Lines({"A", "B"}) gives
// "A\r\nB\r\n\r\n". A body is appended straight after the result; adding a header afterwards would
// put it into the body.
std::string Lines(const std::vector<std::string>& l) {
  std::string s;
  for (const auto& x : l) s += x + "\r\n";
  return s + "\r\n";
}

// Each expected line is matched whole; {HEX8} stands for 8 upper-case
// hexadecimal digits, {ANY} for any text.
void ExpectLines(const std::string& message, const std::vector<std::string>& want, const std::string& name) {
  // The counts are compared first because the loop below indexes got by want's positions; a
  // missing or an extra header stops here with the whole message printed. The ASSERT returns from
  // this helper only, so the calling test runs on after a failure.
  const auto got = SipHeadLines(message);
  ASSERT_EQ(got.size(), want.size()) << name << "\n" << message;
  for (size_t i = 0; i < want.size(); ++i) {
    std::string re;
    // Builds a regular expression piece by piece: a placeholder moves p past its full length, any
    // other character by one. "tag={HEX8}" becomes "tag=[0-9A-F]{8}". compare() clamps at the end
    // of the string, so a rest shorter than the placeholder just does not match it.
    for (size_t p = 0; p < want[i].size();) {
      if (want[i].compare(p, 6, "{HEX8}") == 0) {
        re += "[0-9A-F]{8}";
        p += 6;
      } else if (want[i].compare(p, 5, "{ANY}") == 0) {
        re += ".*";
        p += 5;
      } else {
        const char c = want[i][p++];
        // Characters with a meaning in a regular expression are escaped, so that the text is taken
        // literally: without it the dot in "SIP/2.0" would accept any character, and the question
        // marks and plus signs of a header would change the pattern.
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
  // Both spellings of each header are tried, since an agent set to compact headers sends "v:"
  // where another sends "Via:". SipHeader returns the whole line, name included, or an empty
  // string, so the reply repeats the request's branch, tags, Call-ID and CSeq exactly and belongs
  // to that request's transaction.
  for (const auto& name : {"Via", "v", "From", "f", "To", "t", "Call-ID", "i", "CSeq"}) {
    const std::string h = SipHeader(request.text, name);
    if (!h.empty()) l.push_back(h);
  }
  l.insert(l.end(), extra.begin(), extra.end());
  // The length is taken from the body given, so the two cannot disagree. Anything else the body
  // needs, such as its Content-Type, has to come in extra.
  l.push_back("Content-Length: " + std::to_string(body.size()));
  return Lines(l) + body;
}

// Adds nothing to the fixture; it exists so that the registration tests form a group of their own.
// The members they use, such as agent_, server_ and clock_, come from TSipAgentFixture.
class SIPAgentRegistration : public TSipAgentFixture {};

// Walks one binding through its life in three header and digest styles: a REGISTER without
// credentials, a 401, the REGISTER that answers it, a 200 with several conflicting lifetimes, and
// the refresh. CSeq must go 1, 2, 3 while the Call-ID stays the same throughout.
TEST_F(SIPAgentRegistration, RegistersWithDigestAndRefreshesBeforeTheExpiry) {
  struct Case {
    const char* name;
    bool compact;
    // What the registrar offers in its challenge; an empty string leaves the parameter out of the
    // 401 altogether, which also switches the expectations on the answer below.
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
    // The order of the headers is checked as well as their text. Compact form shortens Via,
    // Contact, To, From, Call-ID and Content-Length, while Max-Forwards, CSeq, Expires, Allow and
    // User-Agent keep their long names. The random parts, branch, rinstance and tag, are matched
    // by shape only.
    ExpectLines(reg.text,
                {"REGISTER sip:" + kServer + ":" + p + " SIP/2.0",
                 v + "SIP/2.0/UDP " + kAgent + ":" + ap + ";branch=z9hG4bK-{HEX8};rport", "Max-Forwards: 70",
                 std::string(c.compact ? "m: " : "Contact: ") + "<sip:300@" + kAgent + ":" + ap + ";rinstance={HEX8}>",
                 std::string(c.compact ? "t: " : "To: ") + "<sip:300@" + kServer + ":" + p + ">",
                 std::string(c.compact ? "f: " : "From: ") + "<sip:300@" + kServer + ":" + p + ">;tag={HEX8}",
                 std::string(c.compact ? "i: " : "Call-ID: ") + "{HEX8}-{ANY}", "CSeq: 1 REGISTER", "Expires: 1200",
                 "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, NOTIFY, UPDATE, INFO",
                 "User-Agent: TollHarbinger", c.compact ? "l: 0" : "Content-Length: 0"},
                "first REGISTER");

    const std::string qop = c.qop.empty() ? "" : ", qop=\"" + c.qop + "\"";
    Deliver(*server_, Answer(reg, "401 Unauthorized",
                             {"WWW-Authenticate: Digest realm=\"tolvex.test\", nonce=\"abc123\"" + qop +
                              ", opaque=\"op1\", algorithm=MD5"}));
    // The second argument is the position in the peer's record at which the search starts. Here 1
    // passes over the first REGISTER, which would otherwise be found again and make the test look
    // at the request without credentials.
    const auto auth = server_->WaitFor("REGISTER", 1);
    ASSERT_FALSE(auth.text.empty());
    const std::string authLine = SipHeader(auth.text, "Authorization");
    EXPECT_TRUE(DigestIsValid(authLine, "REGISTER", "300", "pw-300")) << authLine;
    auto dp = DigestParams(authLine);
    EXPECT_EQ(dp["uri"], "sip:" + kServer + ":" + p) << "the digest uri is the Request-URI";
    EXPECT_EQ(dp["opaque"], "op1");
    EXPECT_EQ(dp["algorithm"], "MD5");
    // Without an offered qop the answer must not contain one, as the digest is then computed in
    // the older way. With "auth,auth-int" offered the agent has to name just "auth", count the
    // nonce's first use as 00000001 and add a client nonce.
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
    // Of the values on offer (40 for the other binding, 600 for ours, 60 in Min-Expires, 3600 in
    // Expires) the period has to come from the 600: it gives 300. The 3600 would be held to the
    // 1200 asked for and give a different period.
    EXPECT_EQ(agent_->RegistrationPeriod(), 300);

    // Refresh at half the grant (held to the period asked for), not earlier.
    const size_t before = server_->CountStartingWith("REGISTER");
    // The period of 300 s puts the refresh at 150 s, so the clock is first brought to just under
    // that and then just over it: nothing new at 149 s, a REGISTER by 151 s. The ticks after each
    // advance give the agent the chance to notice the new time.
    clock_->Advance(149s);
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
    // The agent goes first because its end can still send to the server: an orderly end asks the
    // registrar to remove the binding. The next case then starts with a fresh agent and an empty
    // record.
    agent_.reset();
    server_.reset();
  }
}

// Checks the calculation alone, without an agent: the smaller of grant and request, halved. 3600
// granted for 1200 asked gives 600, 60 granted gives 30. A missing, zero or negative grant falls
// back to the request, and one second stays at 1 where integer halving would give 0 and a refresh
// without pause.
TEST(SIPRefreshDelay, HalfOfTheGrantHeldToWhatWasAsked) {
  struct Case {
    const char* name;
    std::optional<int32_t> granted;
    int32_t requested;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {"the grant asked for", 1200, 1200, 600},
      {"a shorter grant", 60, 1200, 30},
      {"a longer grant than asked", 3600, 1200, 600},
      {"the shortest grants", 10, 30, 5},
      {"one second", 1, 30, 1},
      {"no grant: what was asked", std::nullopt, 30, 15},
      {"a zero grant is no grant", 0, 300, 150},
      {"a negative grant is no grant", -5, 300, 150},
  };
  for (const auto& c : cases) EXPECT_EQ(SIPRefreshDelay(c.granted, c.requested), c.want) << c.name;
}

// Between refreshes a registered agent keeps its NAT binding open: an empty
// line pair to the server whenever the interval has passed without anything
// sent there; a refresh counts as traffic.
TEST_F(SIPAgentRegistration, KeepAlivesFillTheQuietBetweenRefreshes) {
  struct Case {
    const char* name;
    bool sending;
    int interval;
    size_t wantBeforeRefresh;  // the grant of 600 s (period 300) is refreshed at 150 s
  };
  const std::vector<Case> cases = {
      {"local extension, every 25 s", false, 25, 5},
      {"sending extension, every 25 s", true, 25, 5},
      {"every 60 s", false, 60, 2},
      {"off", false, 0, 0},
  };
  // Asking for more than the 600 s granted below leaves the grant as the limit, which is what puts
  // the refresh at 150 s in each of the cases.
  gSettings.SetSIPDestRegInterval(1200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gSettings.SetSIPKeepAliveInterval(c.interval);
    server_ = std::make_unique<TSipUdpPeer>(kServer);
    Start(Config(c.sending));
    const auto reg = server_->WaitFor("REGISTER");
    ASSERT_FALSE(reg.text.empty());
    Deliver(*server_, Answer(reg, "200 OK", {"Expires: 600"}));
    ASSERT_TRUE(agent_->lregistered);
    ASSERT_EQ(agent_->RefreshDelay(), 150);
    // 31 rounds of 5 s reach 155 s, just past the refresh at 150 s. With an interval of 25 s the
    // quiet is filled at about 25, 50, 75, 100 and 125 s, five times; with 60 s at about 60 and
    // 120 s. One tick per round lets the agent act before the clock moves on.
    for (int s = 0; s < 31; ++s) {
      clock_->Advance(5s);
      Step();
    }
    ASSERT_FALSE(server_->WaitFor("REGISTER", 1).text.empty()) << "no refresh";
    // Datagrams from one socket arrive in order: all sent before the
    // refresh are in by now.
    size_t keepAlives = 0, registers = 0;
    // Stops at the second REGISTER, which is the refresh, so that a keep-alive sent after it does
    // not count. The first REGISTER raises the counter to 1 and the loop goes on.
    for (const auto& d : server_->Received()) {
      if (d.text.starts_with("REGISTER") && ++registers == 2) break;
      if (d.text == "\r\n\r\n") ++keepAlives;
    }
    EXPECT_EQ(keepAlives, c.wantBeforeRefresh);
    agent_.reset();
    server_.reset();
  }
}

// Ten registrations run against one unchanging nonce. The count of its uses has to carry on across
// refreshes and be written in hexadecimal: the tenth use is 0000000a, where a decimal count would
// show 00000010. The client nonces go into a set, so a repeated one would leave fewer than ten.
TEST_F(SIPAgentRegistration, NonceCountIsHexadecimalAndTheClientNonceNewPerChallenge) {
  gSettings.SetSIPDestRegInterval(1200);
  server_ = std::make_unique<TSipUdpPeer>(kServer);
  Start(Config(false));
  std::set<std::string> cnonces;
  std::string nc;
  // The registrar keeps one nonce for ten registrations: the first and
  // every refresh are challenged with it.
  for (int i = 1; i <= 10; ++i) {
    // Each registration takes two requests, one without credentials and one with them, so
    // registration i starts at position 2i-2 and its answer to the challenge is at 2i-1: positions
    // 0 and 1 for the first, 18 and 19 for the tenth.
    const auto reg = server_->WaitFor("REGISTER", static_cast<size_t>(2 * i - 2));
    ASSERT_FALSE(reg.text.empty()) << "registration " << i;
    Deliver(*server_, Answer(reg, "401 Unauthorized",
                             {"WWW-Authenticate: Digest realm=\"tolvex.test\", nonce=\"same\", qop=\"auth\""}));
    const auto auth = server_->WaitFor("REGISTER", static_cast<size_t>(2 * i - 1));
    ASSERT_FALSE(auth.text.empty()) << "challenge " << i;
    const std::string line = SipHeader(auth.text, "Authorization");
    EXPECT_TRUE(DigestIsValid(line, "REGISTER", "300", "pw-300")) << line;
    auto p = DigestParams(line);
    nc = p["nc"];
    cnonces.insert(p["cnonce"]);
    Deliver(*server_, Answer(auth, "200 OK", {"Expires: 600"}));
    ASSERT_TRUE(agent_->lregistered) << "registration " << i;
    // The refresh of a 300 s period, in one tick: a second tick still to
    // come would read the next challenge before Deliver sees it arrive.
    const uint64_t ticks = agent_->Ticks();
    // 291 s is well beyond the 150 s at which the refresh falls due, so a single tick is enough to
    // send it. Waiting for the tick counter to rise shows that the agent has run since the clock
    // moved.
    clock_->Advance(291s);
    ASSERT_TRUE(WaitUntil([&] { return agent_->Ticks() > ticks; }, 5s));
  }
  EXPECT_EQ(nc, "0000000a") << "the tenth use of one nonce";
  EXPECT_EQ(cnonces.size(), 10u);
}

// A proxy challenges in its realm and the registrar behind it in another:
// the request after the second challenge answers both, or the proxy, not
// seeing its credentials, would challenge again and the right password
// would look refused. The same holds for a sending extension's INVITE.
TEST_F(SIPAgentRegistration, AProxysAndARegistrarsRealmsAreBothAnsweredInTheNextRequest) {
  gSettings.SetSIPDestRegInterval(1200);
  server_ = std::make_unique<TSipUdpPeer>(kServer);
  Start(Config(false));
  const auto reg = server_->WaitFor("REGISTER");
  ASSERT_FALSE(reg.text.empty());
  // First of two challenges: the proxy's 407 asks for Proxy-Authorization. The registrar has not
  // spoken yet, so an Authorization header in the next request would have no nonce to rest on.
  Deliver(*server_, Answer(reg, "407 Proxy Authentication Required",
                           {"Proxy-Authenticate: Digest realm=\"proxy.test\", nonce=\"p-1\", qop=\"auth\""}));
  const auto first = server_->WaitFor("REGISTER", 1);
  ASSERT_FALSE(first.text.empty());
  EXPECT_TRUE(DigestIsValid(SipHeader(first.text, "Proxy-Authorization"), "REGISTER", "300", "pw-300")) << first.text;
  EXPECT_EQ(SipHeader(first.text, "Authorization"), "") << "no registrar's credentials before its challenge";
  Deliver(*server_, Answer(first, "401 Unauthorized",
                           {"WWW-Authenticate: Digest realm=\"registrar.test\", nonce=\"r-1\""}));
  const auto second = server_->WaitFor("REGISTER", 2);
  ASSERT_FALSE(second.text.empty());
  const std::string pa = SipHeader(second.text, "Proxy-Authorization");
  const std::string a = SipHeader(second.text, "Authorization");
  EXPECT_TRUE(DigestIsValid(pa, "REGISTER", "300", "pw-300")) << second.text;
  EXPECT_EQ(DigestParams(pa)["realm"], "proxy.test");
  // The proxy's nonce now goes out in a second request, so its count must be 00000002. Sending the
  // earlier header again unchanged would repeat 00000001 and could be taken for a replay.
  EXPECT_EQ(DigestParams(pa)["nc"], "00000002") << "the proxy's nonce used a second time";
  EXPECT_TRUE(DigestIsValid(a, "REGISTER", "300", "pw-300")) << second.text;
  EXPECT_EQ(DigestParams(a)["realm"], "registrar.test");
  Deliver(*server_, Answer(second, "200 OK", {"Expires: 600"}));
  EXPECT_TRUE(agent_->lregistered);
  // Two challenges in a row are not a refusal when they come from different realms, so the log
  // must not contain the message about a wrong password.
  EXPECT_EQ(TTestLog::CountContaining(LogLines(), "Registration refused"), 0);
}

// A challenge to credentials the registrar has already been given for its
// realm refuses the password: sent again at once it would only be refused
// again, many times a second, until the registrar bans the site. The agent
// says so once, shows itself unregistered, stays (a new agent would ask at
// once) and tries again a minute later. Only a stale nonce is answered once
// more at once. A 403 to the credentials refuses them the same way; a 403
// to a REGISTER without any is only logged with its code, and waits as
// long.
TEST_F(SIPAgentRegistration, ARefusedPasswordIsTriedAgainOnlyAMinuteLater) {
  // Makes a challenge line for a realm and a nonce; more is appended as it stands and so has to
  // bring its own comma, as in ", stale=true".
  auto www = [](const std::string& realm, const std::string& nonce, const std::string& more = "") {
    return "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\"" + more;
  };
  struct Case {
    const char* name;
    bool sending;
    bool registeredFirst;  // the refusal comes to a refresh
    std::vector<std::string> challenges;  // the answer to each REGISTER in turn; "403" forbids
  };
  const std::string forbidden = "403";
  // Turns a registrar's challenge into a proxy's by replacing everything before the first colon:
  // "WWW-Authenticate: Digest ..." becomes "Proxy-Authenticate: Digest ...". The line is taken by
  // value, so the original stays as it was.
  auto proxy = [](std::string line) { return "Proxy-Authenticate" + line.substr(line.find(':')); };
  const std::vector<Case> cases = {
      {"the same nonce again", false, false, {www("site", "n1"), www("site", "n1")}},
      {"a new nonce each time, to a sending extension's proxy challenge", true, false,
       {proxy(www("site", "n1")), proxy(www("site", "n2"))}},
      {"a stale nonce is answered once", false, false,
       {www("site", "n1"), www("site", "n2", ", stale=true"), www("site", "n3", ", stale=TRUE")}},
      {"a second realm is answered, the first again refuses", false, false,
       {www("site", "n1"), www("other", "n2"), www("site", "n3")}},
      {"a refresh refused", false, true, {www("site", "n1"), www("site", "n1")}},
      {"the password forbidden", false, false, {www("site", "n1"), forbidden}},
      {"a sending extension's password forbidden at a refresh", true, true, {proxy(www("site", "n1")), forbidden}},
      {"forbidden without credentials", false, false, {forbidden}},
  };
  gSettings.SetSIPDestDontRegister(false);
  gSettings.SetSIPDestRegInterval(1200);
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<TSipUdpPeer>(kServer);
    // Each case has an extension number of its own, from 310 upwards, because the log is read once
    // after the loop and the messages can then be told apart by case.
    Start(Config(c.sending, std::to_string(310 + ci)));
    size_t base = 0;
    // The refusal is to meet a refresh here, so the agent is first registered without any
    // challenge and the clock is taken past the refresh time. base becomes 1 to pass over that
    // first REGISTER.
    if (c.registeredFirst) {
      const auto reg = server_->WaitFor("REGISTER");
      ASSERT_FALSE(reg.text.empty());
      Deliver(*server_, Answer(reg, "200 OK", {"Expires: 600"}));
      ASSERT_TRUE(agent_->lregistered);
      clock_->Advance(291s);
      Step();
      base = 1;
    }
    // Answers the coming REGISTERs with the given lines in turn and then moves base past them. The
    // first request of a round has to come without credentials and the later ones with them, which
    // also shows that a retry after a refusal starts afresh. The header name chooses between 401
    // and 407.
    auto challenge = [&](const std::vector<std::string>& lines) {
      for (size_t i = 0; i < lines.size(); ++i) {
        const auto reg = server_->WaitFor("REGISTER", base + i);
        ASSERT_FALSE(reg.text.empty()) << "REGISTER " << i << " not sent";
        const bool credentials =
            !SipHeader(reg.text, "Authorization").empty() || !SipHeader(reg.text, "Proxy-Authorization").empty();
        EXPECT_EQ(credentials, i > 0) << "REGISTER " << i << ": " << reg.text;
        if (lines[i] == forbidden)
          Deliver(*server_, Answer(reg, "403 Forbidden", {}));
        else
          Deliver(*server_, Answer(reg, lines[i].starts_with("WWW") ? "401 Unauthorized"
                                                                    : "407 Proxy Authentication Required",
                                   {lines[i]}));
      }
      base += lines.size();
    };
    challenge(c.challenges);
    // An ASSERT inside the lambda leaves only the lambda. Without this check the test would go on
    // with a base that no longer matches the requests received.
    if (HasFatalFailure()) return;
    Step(200);  // ten seconds
    EXPECT_EQ(server_->CountStartingWith("REGISTER"), base) << "a refused password was sent again";
    EXPECT_FALSE(agent_->lregistered);
    EXPECT_FALSE(agent_->lrecreate) << "a new agent would ask again at once";
    // With the ten seconds stepped above this makes about 55 s since the refusal, still inside the
    // minute. The 10 s added further down bring it to about 65 s, when the next try must be on its
    // way.
    clock_->Advance(45s);
    Step();
    EXPECT_EQ(server_->CountStartingWith("REGISTER"), base) << "tried again within a minute";

    // The next try is refused again (and not told again), the one after
    // is granted.
    clock_->Advance(10s);
    Step();
    // The same nonce twice refuses the password a second time, which starts another wait of a
    // minute. base has moved by two again, so the retry after that is looked for at the right
    // position.
    challenge({www("site", "n8"), www("site", "n8")});
    if (HasFatalFailure()) return;
    EXPECT_FALSE(agent_->lregistered);
    clock_->Advance(61s);
    Step();
    const auto retry = server_->WaitFor("REGISTER", base);
    ASSERT_FALSE(retry.text.empty()) << "not tried again after a minute";
    Deliver(*server_, Answer(retry, "401 Unauthorized", {www("site", "n9")}));
    const auto auth = server_->WaitFor("REGISTER", base + 1);
    ASSERT_FALSE(auth.text.empty());
    Deliver(*server_, Answer(auth, "200 OK", {"Expires: 600"}));
    EXPECT_TRUE(agent_->lregistered);
    agent_.reset();
    server_.reset();
  }
  const auto lines = LogLines();
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const std::string user = "SIP: " + std::to_string(310 + ci);
    // Exactly one message per extension, although the password is refused in two rounds. In the
    // case that begins with a bare 403 the message comes from the second round, since the first
    // had no credentials to refuse.
    EXPECT_EQ(TTestLog::CountEqual(lines, user + " : Registration refused, check the extension's password"), 1)
        << cases[ci].name;
    // Without credentials there was no password to blame.
    EXPECT_EQ(TTestLog::CountEqual(lines, user + " : Status Code - 403"),
              cases[ci].challenges == std::vector<std::string>{forbidden} ? 1 : 0)
        << cases[ci].name;
  }
}

// A challenge the network delivers twice is answered once: a second
// answer would be a REGISTER of its own, and the registrar's challenge to it
// would look like a refused password.
TEST_F(SIPAgentRegistration, AChallengeDeliveredTwiceIsAnsweredOnce) {
  server_ = std::make_unique<TSipUdpPeer>(kServer);
  Start(Config(false));
  const auto reg = server_->WaitFor("REGISTER");
  ASSERT_FALSE(reg.text.empty());
  // Kept as one string so that both deliveries are identical, the way a network duplicates a
  // datagram. A second Answer call with another nonce would be a new challenge and test something
  // else.
  const std::string challenge =
      Answer(reg, "401 Unauthorized", {"WWW-Authenticate: Digest realm=\"site\", nonce=\"n1\""});
  Deliver(*server_, challenge);
  const auto auth = server_->WaitFor("REGISTER", 1);
  ASSERT_FALSE(auth.text.empty());
  Deliver(*server_, challenge);
  Step(5);
  // Two REGISTERs in all: the first one and the answer to the challenge. The five ticks before
  // this give a wrongly repeated answer time to show up.
  EXPECT_EQ(server_->CountStartingWith("REGISTER"), 2u);
  Deliver(*server_, Answer(auth, "200 OK", {"Expires: 600"}));
  EXPECT_TRUE(agent_->lregistered);
  agent_.reset();
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Registration refused, check the extension's password"), 0);
}

// The agent gives the registrar 200 ticks, ten seconds, to answer. At 200 it must still be
// waiting, two ticks later it has to have stopped and asked for a successor through lrecreate; it
// does not replace itself.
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
  // The flags are raised before the thread has run out, so the test waits for lfinished before
  // destroying the agent and reading the log.
  ASSERT_TRUE(WaitUntil([&] { return agent_->lfinished.load(); }, 5s));
  agent_.reset();
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Registration response not received.  Re-creating thread"), 1)
      << TTestLog::Joined(lines);
}

// A run that ends in order removes its binding (the same Contact, the same
// Call-ID, Expires 0), answering the registrar's challenge to the removal;
// one that cannot (killed, a power cut) leaves the binding for the next
// start, which registers the very same Contact so the registrar replaces it.
// A registrar that never answers holds the end only briefly.
TEST_F(SIPAgentRegistration, AnOrderlyEndRemovesTheBindingAndEveryStartRegistersTheSameOne) {
  struct Case {
    const char* name;
    const char* registrar;  // "confirms", "challenges" or "silent"
  };
  const std::vector<Case> cases = {{"registrar confirms", "confirms"},
                                   {"registrar challenges the removal", "challenges"},
                                   {"registrar silent", "silent"}};
  // One server serves all the cases. Its address and port stay the same, as does cfg, so a
  // difference between the Contacts of two starts can only come from the agent. Since the record
  // keeps growing, each search starts from a fresh Count().
  server_ = std::make_unique<TSipUdpPeer>(kServer);
  auto cfg = Config(false);
  std::string firstContact;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n0 = server_->Count();
    // Only in the confirming case does the peer answer removals by itself. In the challenging case
    // the test writes the replies below, and in the silent one nobody does.
    server_->SetConfirmsRemovals(std::string(c.registrar) == "confirms");
    Start(cfg);
    const auto reg = server_->WaitFor("REGISTER", n0);
    ASSERT_FALSE(reg.text.empty());
    const std::string contact = SipHeader(reg.text, "Contact");
    if (firstContact.empty()) firstContact = contact;
    EXPECT_EQ(contact, firstContact) << "a new start registered another binding";
    Deliver(*server_, Answer(reg, "200 OK", {"Expires: 600"}));
    ASSERT_TRUE(agent_->lregistered);

    const size_t n1 = server_->Count();
    // Destroying the agent lasts until the removal has been answered or given up, so it runs on a
    // thread of its own. This thread plays the registrar meanwhile; done in one thread, the
    // challenge could not be answered.
    std::thread ending([this] { agent_.reset(); });
    const auto removal = server_->WaitFor("REGISTER", n1, 10s);
    ASSERT_FALSE(removal.text.empty()) << "no REGISTER at the end";
    EXPECT_EQ(SipHeader(removal.text, "Expires"), "Expires: 0");
    EXPECT_EQ(SipHeader(removal.text, "Contact"), contact);
    EXPECT_EQ(SipHeader(removal.text, "Call-ID"), SipHeader(reg.text, "Call-ID"));
    // substr(6) drops "CSeq: " and stoi stops at the space, so "CSeq: 2 REGISTER" gives 2. The
    // removal needs a higher number than the registration, as a registrar ignores an older request
    // of the same Call-ID.
    EXPECT_GT(std::stoi(SipHeader(removal.text, "CSeq").substr(6)), std::stoi(SipHeader(reg.text, "CSeq").substr(6)));
    if (std::string(c.registrar) == "challenges") {
      // Send and not Deliver: the agent is ending on the other thread, so there are no ticks for
      // the test to step, and the reply just has to reach its socket.
      server_->Send(kAgent, agentPort_,
                    Answer(removal, "401 Unauthorized", {"WWW-Authenticate: Digest realm=\"tolvex.test\", nonce=\"r1\""}));
      const auto authed = server_->WaitFor("REGISTER", n1 + 1, 10s);
      ASSERT_FALSE(authed.text.empty()) << "the challenge to the removal was not answered";
      EXPECT_EQ(SipHeader(authed.text, "Expires"), "Expires: 0");
      EXPECT_TRUE(DigestIsValid(SipHeader(authed.text, "Authorization"), "REGISTER", "300", "pw-300"));
      server_->Send(kAgent, agentPort_, Answer(authed, "200 OK", {}));
    }
    ending.join();
  }
  // An agent the watchdog re-creates keeps its binding: its successor
  // registers the same Contact anyway.
  server_->SetConfirmsRemovals(false);
  const size_t n2 = server_->Count();
  Start(cfg);
  const auto reg = server_->WaitFor("REGISTER", n2);
  ASSERT_FALSE(reg.text.empty());
  Deliver(*server_, Answer(reg, "200 OK", {"Expires: 2"}));
  Step(25);  // the refresh is due after a second: it goes unanswered
  ASSERT_FALSE(server_->WaitFor("REGISTER", n2 + 1).text.empty());
  // Carries the unanswered refresh past the 200 ticks an agent waits for its registrar, so that it
  // asks to be re-created. This is the state in which its end must leave the binding alone.
  Step(210);
  ASSERT_TRUE(agent_->lrecreate);
  agent_.reset();
  const auto after = server_->Received();
  for (size_t i = n2; i < after.size(); ++i)
    EXPECT_NE(SipHeader(after[i].text, "Expires"), "Expires: 0") << "a re-created agent removed its binding";
  const auto lines = LogLines();
  // Two removals were confirmed, one at once and one after its challenge; the silent registrar
  // accounts for the single message of the other kind. The re-created agent adds to neither.
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Registration removed"), 2);
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : The registrar did not answer the removal of the registration"), 1);
}

// A sending extension gets the starting port plus twice its thread number, a local one 200 more:
// 16412 with thread 2 gives 16416 and 16616. The port above it is for RTCP, so 65534 is the last
// that fits. Beyond that 64510 is taken off, an even number, which keeps the parity: 65500 + 200 =
// 65700 becomes 1190, and 65535 becomes 1025.
TEST_F(SIPAgentRegistration, RtpPortsFollowTheStartingPort) {
  struct Case {
    int starting;
    bool sending;
    int threadnum;
    int want;
  };
  const std::vector<Case> cases = {{16412, false, 2, 16616}, {16412, true, 2, 16416}, {-1, false, 2, 42014}, {-1, true, 2, 0},
                                   // The last ports whose RTCP port still fits.
                                   {65334, false, 0, 65534}, {65534, true, 0, 65534},
                                   // Beyond, the port wraps round inside the range, its parity kept,
                                   // never cut to a port the offer does not name.
                                   {65500, false, 0, 1190}, {65500, true, 20, 1030}, {65535, true, 0, 1025},
                                   {65500, false, 3, 1196}};
  for (const auto& c : cases) {
    EXPECT_EQ(SIPAgentRTPPort(c.starting, c.threadnum, c.sending), c.want)
        << "start " << c.starting << (c.sending ? " sending" : " local") << " thread " << c.threadnum;
    gSettings.SetStartingRTPPort(c.starting);
    gSettings.SetSIPDestDontRegister(true);
    auto cfg = Config(c.sending);
    cfg.threadnum = c.threadnum;
    cfg.command = TCommand::cNone;
    // The same value is asked of an agent made from the setting, so that the agent and the bare
    // calculation cannot drift apart. With a start of -1 a sending extension reports 0 here, as
    // its port is not known until a socket is bound.
    auto a = TSIPUDPThread::CreateIt(cfg);
    EXPECT_EQ(a->RTPPort(), c.want) << "start " << c.starting << (c.sending ? " sending" : " local");
  }
}


// A registered agent, with the rinstance and tag it registered.
class SIPAgentCalls : public TSipAgentFixture {
 protected:
  // Brings an agent to the registered state on a new server and keeps what later checks need from
  // its REGISTER: the eight characters after "rinstance=" and the rest of the From line after
  // "tag=". The headers are looked up by their long names, so compact headers must be off.
  void StartRegistered(TSIPAgentConfig cfg) {
    server_ = std::make_unique<TSipUdpPeer>(kServer);
    cfg.port = server_->Port();
    Start(cfg);
    const auto reg = server_->WaitFor("REGISTER");
    ASSERT_FALSE(reg.text.empty());
    const std::string contact = SipHeader(reg.text, "Contact");
    rinstance_ = contact.substr(contact.find("rinstance=") + 10, 8);
    const std::string from = SipHeader(reg.text, "From");
    tag_ = from.substr(from.find("tag=") + 4);
    Deliver(*server_, Answer(reg, "200 OK", {"Expires: 600"}));
    ASSERT_TRUE(agent_->lregistered);
  }
  // A new call as the server sends it on: To has no tag, and the caller's tag and the branch are
  // both made from callid, so calls with different ids never share them. ruriExtra goes inside the
  // Request-URI, extra becomes one more header line.
  std::string Invite(const std::string& caller, const std::string& callid, const std::string& sdp,
                     const std::string& ruriExtra = "", const std::string& extra = "") {
    std::vector<std::string> l = {
        "INVITE sip:300@" + kAgent + ":" + std::to_string(agentPort_) + ruriExtra + " SIP/2.0",
        "Via: SIP/2.0/UDP " + kServer + ":" + std::to_string(server_->Port()) + ";branch=z9hG4bK-" + callid,
        "From: <sip:" + caller + "@" + kServer + ">;tag=tag-" + callid, "To: <sip:300@" + kAgent + ">",
        "Call-ID: " + callid, "CSeq: 1 INVITE",
        "Contact: <sip:" + caller + "@" + kServer + ":" + std::to_string(server_->Port()) + ">"};
    if (!extra.empty()) l.push_back(extra);
    l.push_back("Content-Type: application/sdp");
    l.push_back("Content-Length: " + std::to_string(sdp.size()));
    return Lines(l) + sdp;
  }
  // Our tag in call callid: the To tag of the agent's latest 200 to an
  // INVITE of that call; "none" before there is one.
  std::string TagOf(const std::string& callid) const {
    // Later answers overwrite earlier ones, so the loop ends with the newest tag. For a call that
    // was never answered "none" remains, and a request built with it names a dialog the agent does
    // not have.
    std::string tag = "none";
    for (const auto& d : server_->Received()) {
      if (!d.text.starts_with("SIP/2.0 200") || SipHeader(d.text, "Call-ID") != "Call-ID: " + callid ||
          !SipHeader(d.text, "CSeq").ends_with(" INVITE"))
        continue;
      const std::string to = SipHeader(d.text, "To");
      if (const size_t at = to.find(";tag="); at != std::string::npos) tag = to.substr(at + 5);
    }
    return tag;
  }
  // A request inside a call of caller 201, with the tags of both sides in place. An ACK has to
  // repeat the INVITE's sequence number, which is 1 here, while a BYE takes a higher one. The tag
  // is read at the time of the call, so the agent's 200 must already have arrived.
  std::string InDialog(const std::string& method, const std::string& callid, int cseq) {
    return Lines({method + " sip:300@" + kAgent + ":" + std::to_string(agentPort_) + " SIP/2.0",
                  "Via: SIP/2.0/UDP " + kServer + ":" + std::to_string(server_->Port()) + ";branch=z9hG4bK-" + method,
                  "From: <sip:201@" + kServer + ">;tag=tag-" + callid, "To: <sip:300@" + kAgent + ">;tag=" + TagOf(callid),
                  "Call-ID: " + callid, "CSeq: " + std::to_string(cseq) + " " + method, "Content-Length: 0"});
  }
  void AllowCallers(const std::vector<std::string>& callers) {
    for (const auto& c : callers) ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('" + c + "')"));
  }

  // rinstance_ marks the current binding: an INVITE whose Request-URI names another one is refused
  // with 410.
  std::string rinstance_, tag_;  // tag_: the one the agent registered with
};

// Runs three complete calls, INVITE, ACK and BYE, one after the other on one agent. The whole 200
// is compared, head and body, so a header that moves or a changed Content-Length shows up. The
// media port is 16612 because 200 is added to the starting port for a local extension on thread 0.
TEST_F(SIPAgentCalls, AnswersAnAllowedCallerWithTheSdpOfItsOffer) {
  AllowCallers({"200", "201"});
  gSettings.SetStartingRTPPort(16412);
  StartRegistered(Config(false));
  struct Case {
    const char* name;
    std::string offer;
    int port;
    std::string mline, rtpmap;
    int telephoneevent;  // what the call's receiver is told; 0: none named
  };
  // Digits are answered at the type the offer gives them, and not at all
  // when it gives none.
  const std::vector<Case> cases = {
      {"PCMU offer", "m=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000", 4000,
       "m=audio 16612 RTP/AVP 0 101", "a=rtpmap:0 PCMU/8000", 101},
      {"PCMA offer, no telephone-event named", "m=audio 4002 RTP/AVP 8 101", 4002, "m=audio 16612 RTP/AVP 8",
       "a=rtpmap:8 PCMA/8000", 0},
      {"telephone-event at 100", "m=audio 4004 RTP/AVP 0 100\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:100 telephone-event/8000",
       4004, "m=audio 16612 RTP/AVP 0 100", "a=rtpmap:0 PCMU/8000", 100},
  };
  int n = 0;
  std::set<std::string> tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callid = "call-" + std::to_string(++n);
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + c.offer + "\r\n";
    const size_t before = server_->Count();
    Deliver(*server_, Invite("201", callid, sdp));
    const auto ok = server_->WaitFor("SIP/2.0 200 OK", before);
    ASSERT_FALSE(ok.text.empty());
    const std::string te = std::to_string(c.telephoneevent);
    // The answer takes the first usable audio format of the offer and, where the offer maps
    // telephone-event, the same number for digits. In the second case 101 stands in the m= line
    // without an rtpmap, so nothing says what it is and the answer lists 8 alone.
    const std::string answer =
        "v=0\r\no=- 2597 2597 IN IP4 " + kAgent + "\r\ns=session\r\nc=IN IP4 " + kAgent + "\r\nt=0 0\r\n" + c.mline +
        "\r\n" + c.rtpmap + "\r\n" +
        (c.telephoneevent ? "a=rtpmap:" + te + " telephone-event/8000\r\na=fmtp:" + te + " 0-15\r\n" : "") +
        "a=sendrecv\r\n";
    const std::string want =
        Lines({"SIP/2.0 200 OK",
               "Via: SIP/2.0/UDP " + kServer + ":" + std::to_string(server_->Port()) + ";branch=z9hG4bK-" + callid,
               "To: <sip:300@" + kAgent + ">;tag=" + TagOf(callid), "From: <sip:201@" + kServer + ">;tag=tag-" + callid,
               "Call-ID: " + callid, "CSeq: 1 INVITE",
               "Contact: <sip:300@" + kAgent + ":" + std::to_string(agentPort_) + ";rinstance=" + rinstance_ + ">",
               "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, NOTIFY, UPDATE, INFO", "Accept: application/sdp",
               "Content-Type: application/sdp", "User-Agent: TollHarbinger",
               "Content-Length: " + std::to_string(answer.size())}) +
        answer;
    EXPECT_EQ(ok.text, want);
    tags.insert(TagOf(callid));
    ASSERT_EQ(receivers_->alive.load(), 1);
    {
      // The lock covers the record that the agent's side fills while it handles a call. It is held
      // in a block of its own so that it is free again before the next Deliver.
      std::lock_guard<std::mutex> g(receivers_->lock);
      const auto& p = receivers_->started.back();
      EXPECT_EQ(p.host, "127.0.0.1");
      EXPECT_EQ(p.port, c.port);
      EXPECT_EQ(p.telephoneevent, c.telephoneevent);
      EXPECT_EQ(p.localport, 16612);
      EXPECT_EQ(p.sipzoneid, 4);
    }
    Deliver(*server_, InDialog("ACK", callid, 1));
    EXPECT_TRUE(agent_->connected);

    const size_t beforeBye = server_->Count();
    Deliver(*server_, InDialog("BYE", callid, 2));
    const auto byeOk = server_->WaitFor("SIP/2.0 200 OK", beforeBye);
    ASSERT_FALSE(byeOk.text.empty());
    EXPECT_NE(SipHeader(byeOk.text, "CSeq").find("2 BYE"), std::string::npos);
    EXPECT_EQ(SipHeader(byeOk.text, "User-Agent"), "") << "a BYE is answered without User-Agent";
    EXPECT_EQ(receivers_->alive.load(), 0) << "the BYE stops the call's receiver";
    EXPECT_FALSE(agent_->connected);
  }
  // Every call is a dialog of its own, with a fresh tag.
  EXPECT_EQ(tags.size(), cases.size());
  // The registration's tag is kept out as well: a BYE carrying it must not be able to end a call,
  // which works only if no call was answered with it.
  EXPECT_EQ(tags.count(tag_), 0u) << "a call answered with the tag of the registration";
}

// A caller keys its zone code as soon as it hears the answer: the media
// port is open by then, or the first digit would meet a closed port.
TEST_F(SIPAgentCalls, TheMediaPortIsOpenWhenTheAnswerArrives) {
  AllowCallers({"201"});
  gSettings.SetStartingRTPPort(16412);
  // Puts the real receiver in place of the recording one, as only that one opens a socket. The
  // port can then be tested from outside.
  SetSIPCallReceiverFactory(CreateSIPCallReceiver);
  auto cfg = Config(false);
  cfg.sipzoneid = 0;
  StartRegistered(cfg);
  const size_t before = server_->Count();
  Deliver(*server_, Invite("201", "open-1", "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0 101\r\n"));
  ASSERT_FALSE(server_->WaitFor("SIP/2.0 200 OK", before).text.empty());
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, kAgent.c_str(), &a.sin_addr);
  a.sin_port = htons(16612);
  // Binding the same address and port has to fail while the receiver holds it, so failure is the
  // wanted result here. errno is saved in the next line because close() may overwrite it.
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int error = errno;
  ::close(fd);
  EXPECT_EQ(bound, -1) << "nothing listened on the call's media port when its answer arrived";
  EXPECT_EQ(error, EADDRINUSE);
  Deliver(*server_, InDialog("BYE", "open-1", 2));
}

// Two kinds of refusal are told apart: the server is given a status for a caller who may not call
// or a binding that is gone, while another address hears nothing at all. None of the attempts may
// start a receiver.
TEST_F(SIPAgentCalls, RefusesCallersAndPeersThatMayNotCall) {
  AllowCallers({"201", "abc"});
  StartRegistered(Config(false));
  TSipUdpPeer stranger(kStranger);
  const std::string sdp = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n";
  struct Case {
    const char* name;
    const TSipUdpPeer* from;
    std::string text;
    std::string wantStatus;  // "" : no answer at all
  };
  const std::vector<Case> cases = {
      {"caller not allowed", server_.get(), Invite("202", "c1", sdp), "SIP/2.0 488 NOT ALLOWED"},
      {"old registration in the Request-URI", server_.get(), Invite("201", "c3", sdp, ";rinstance=0BADBEEF"),
       "SIP/2.0 410 GONE"},
      {"INVITE from another address", &stranger, Invite("201", "c4", sdp), ""},
      {"BYE from another address", &stranger, InDialog("BYE", "c4", 2), ""},
      {"page command from another address", &stranger,
       Lines({"NOTIFY sip:300@" + kAgent + " SIP/2.0", "CSeq: 3 NOTIFY", "Content-Length: 26"}) +
           "RTPMRx:239.1.1.1:20480:1\r\n",
       ""},
  };
  for (const auto& c : cases) {
    // Both records are added up so that an answer sent to the wrong peer is noticed too. The sum
    // also serves as a search position in the server's record, which works as long as the stranger
    // has received nothing.
    const size_t before = server_->Count() + stranger.Count();
    Deliver(*c.from, c.text);
    Step(2);
    if (c.wantStatus.empty()) {
      EXPECT_EQ(server_->Count() + stranger.Count(), before) << c.name << ": answered";
    } else {
      const auto got = c.from->WaitFor("SIP/2.0", before);
      EXPECT_EQ(got.text.substr(0, got.text.find("\r\n")), c.wantStatus) << c.name;
      EXPECT_NE(SipHeader(got.text, "To").find(";tag="), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(receivers_->alive.load(), 0);
  {
    std::lock_guard<std::mutex> g(receivers_->lock);
    EXPECT_TRUE(receivers_->started.empty());
  }
  // An rinstance outside the Request-URI is not a registration mismatch.
  Deliver(*server_, Invite("201", "c5", sdp, "", "X-Note: <sip:x@h;rinstance=0BADBEEF>"));
  // The search may start from the beginning, since no case above was answered 200. The rinstance
  // here stands in an ordinary header, and a check that scanned the whole message for it would
  // refuse this call.
  EXPECT_FALSE(server_->WaitFor("SIP/2.0 200 OK").text.empty());
  // Three cases came from the stranger, and each has to be dropped before it is read as SIP.
  EXPECT_EQ(agent_->DroppedDatagrams(), 3u) << "the stranger's datagrams were read";
  agent_.reset();
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Rejected invite from 202"), 1);
}

// A registrar holding a stale binding besides the current one forks each
// INVITE to both: the copies share Call-ID and CSeq and differ in their Via
// branch. The stale copy is refused 410 and the current one answered,
// whichever comes first; each copy's retransmission gets its own answer
// again, and a second copy for the current binding is refused as merged.
TEST_F(SIPAgentCalls, CopiesOfOneInviteAreToldApartByTheirBranch) {
  AllowCallers({"201"});
  StartRegistered(Config(false));
  const std::string sdp = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n";
  // Starts from an ordinary INVITE, whose branch is made from the Call-ID, and swaps that branch
  // for the given one. Call-ID, CSeq and From tag stay equal, so two copies differ just in what a
  // forking registrar changes.
  auto copy = [&](const std::string& callid, const std::string& branch, const std::string& ruriExtra) {
    std::string t = Invite("201", callid, sdp, ruriExtra);
    const std::string b = ";branch=z9hG4bK-" + callid;
    t.replace(t.find(b), b.size(), ";branch=z9hG4bK-" + branch);
    return t;
  };
  const std::string stale = ";rinstance=0BADBEEF", current = ";rinstance=" + rinstance_;
  // Within this test the name Step means this struct and hides the fixture's Step(), so ticks come
  // from Deliver alone.
  struct Step {
    std::string text;
    std::string want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"stale copy first",
       {{copy("f1", "a", stale), "SIP/2.0 410 GONE"},
        {copy("f1", "b", current), "SIP/2.0 200 OK"},
        {copy("f1", "b", current), "SIP/2.0 200 OK"},
        {copy("f1", "a", stale), "SIP/2.0 410 GONE"}}},
      {"current copy first",
       {{copy("f2", "b", current), "SIP/2.0 200 OK"},
        {copy("f2", "a", stale), "SIP/2.0 410 GONE"},
        {copy("f2", "c", ""), "SIP/2.0 482 Loop Detected"},
        {copy("f2", "b", current), "SIP/2.0 200 OK"}}},
  };
  // The answer to a copy is the one naming that copy's branch: the 200 of
  // the current copy is resent until an ACK, and a resend may come between.
  auto answerTo = [&](const std::string& request, size_t from) {
    const std::string via = SipHeader(request, "Via");
    const std::string branch = via.substr(via.find(";branch="));
    std::string answer;
    WaitUntil(
        [&] {
          const auto all = server_->Received();
          for (size_t k = from; k < all.size(); ++k) {
            if (all[k].text.rfind("SIP/2.0", 0) == 0 &&
                SipHeader(all[k].text, "Via").find(branch) != std::string::npos) {
              answer = all[k].text;
              return true;
            }
          }
          return false;
        },
        10s);
    return answer;
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const size_t before = server_->Count();
      Deliver(*server_, c.steps[i].text);
      const std::string got = answerTo(c.steps[i].text, before);
      EXPECT_EQ(got.substr(0, got.find("\r\n")), c.steps[i].want) << c.name << ", copy " << i;
    }
    // However many copies arrived, a single receiver runs, and one BYE stops it. That also leaves
    // the extension free for the second case.
    EXPECT_EQ(receivers_->alive.load(), 1) << c.name;
    Deliver(*server_, InDialog("BYE", c.name == cases[0].name ? "f1" : "f2", 2));
    EXPECT_EQ(receivers_->alive.load(), 0) << c.name;
  }
  std::lock_guard<std::mutex> g(receivers_->lock);
  EXPECT_EQ(receivers_->started.size(), 2u) << "each call was taken up once";
}

// With a notificationid set the call is not paged: the 200 goes out, the alert with number 7
// becomes pending and no receiver starts. The agent waits for the caller's ACK and then ends the
// call itself.
TEST_F(SIPAgentCalls, ANotificationExtensionRequestsItsAlertAndHangsUpAfterTheAck) {
  AllowCallers({"201"});
  auto cfg = Config(false);
  cfg.notificationid = 7;
  StartRegistered(cfg);
  Deliver(*server_, Invite("201", "n1", "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n"));
  EXPECT_FALSE(server_->WaitFor("SIP/2.0 200 OK").text.empty());
  EXPECT_EQ(gAlertState.PendingNotificationID(), 7);
  {
    std::lock_guard<std::mutex> g(receivers_->lock);
    EXPECT_TRUE(receivers_->started.empty());
  }
  Deliver(*server_, InDialog("ACK", "n1", 1));
  const auto bye = server_->WaitFor("BYE ");
  ASSERT_FALSE(bye.text.empty()) << "no BYE after the ACK";
  EXPECT_EQ(bye.text.substr(0, bye.text.find("\r\n")),
            "BYE sip:201@" + kServer + ":" + std::to_string(server_->Port()) + " SIP/2.0");
  // In a request the agent sends within an answered call the sides are exchanged: From is the
  // extension with the tag of its 200, To the caller with the tag from the INVITE.
  EXPECT_EQ(SipHeader(bye.text, "From"), "From: <sip:300@" + kAgent + ">;tag=" + TagOf("n1"));
  EXPECT_EQ(SipHeader(bye.text, "To"), "To: <sip:201@" + kServer + ">;tag=tag-n1");
  EXPECT_EQ(SipHeader(bye.text, "Call-ID"), "Call-ID: n1");
}

TEST_F(SIPAgentCalls, AnswersOptionsAndNotify) {
  StartRegistered(Config(false));
  Deliver(*server_, Lines({"OPTIONS sip:300@" + kAgent + " SIP/2.0", "Via: SIP/2.0/UDP 10.9.9.9:5060;branch=z9hG4bK-opt",
                           "From: <sip:s@" + kServer + ">;tag=o1", "To: <sip:300@" + kAgent + ">", "Call-ID: o1",
                           "CSeq: 5 OPTIONS", "Content-Length: 0"}));
  const auto ok = server_->WaitFor("SIP/2.0 200 OK", 1);
  ASSERT_FALSE(ok.text.empty());
  EXPECT_EQ(SipHeader(ok.text, "Via"),
            "Via: SIP/2.0/UDP " + kServer + ":" + std::to_string(server_->Port()) + ";branch=z9hG4bK-opt");
  EXPECT_EQ(SipHeader(ok.text, "CSeq"), "CSeq: 5 OPTIONS");
  const size_t before = server_->Count();
  Deliver(*server_, Lines({"NOTIFY sip:300@" + kAgent + " SIP/2.0", "Via: SIP/2.0/UDP " + kServer + ";branch=z9hG4bK-n",
                           "From: <sip:s@" + kServer + ">;tag=n1", "To: <sip:300@" + kAgent + ">", "Call-ID: n1",
                           "CSeq: 6 NOTIFY", "Content-Length: 0"}));
  const auto nok = server_->WaitFor("SIP/2.0 200 OK", before);
  ASSERT_FALSE(nok.text.empty());
  EXPECT_EQ(SipHeader(nok.text, "CSeq"), "CSeq: 6 NOTIFY");
}

// The request hides a line that reads like one of the agent's own log messages. If the datagram
// were logged with its real line breaks that text would stand as an entry by itself, so it must
// not occur as a whole line, and the breaks have to appear as the written characters \r\n.
TEST_F(SIPAgentCalls, DatagramsAreLoggedOnOneLineWithTheirLineBreaksEscaped) {
  StartRegistered(Config(false));
  // A header value cannot hold a line break, but the datagram is logged
  // whole: its own line breaks must not start lines of the log.
  Deliver(*server_, Lines({"OPTIONS sip:300@" + kAgent + " SIP/2.0", "Via: SIP/2.0/UDP 10.9.9.9:5060;branch=z9hG4bK-x",
                           "From: <sip:s@" + kServer + ">;tag=x1", "To: <sip:300@" + kAgent + ">", "Call-ID: x1",
                           "CSeq: 7 OPTIONS", "SIP: 300 : Allowed invite from 666", "Content-Length: 0"}));
  ASSERT_FALSE(server_->WaitFor("SIP/2.0 200 OK", 1).text.empty());
  agent_.reset();
  const auto lines = LogLines();
  for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("<bad stamp>")) << l;
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Allowed invite from 666"), 0);
  EXPECT_EQ(TTestLog::CountContaining(lines, "SIP: 300 : Received OPTIONS sip:300@" + kAgent +
                                                 " SIP/2.0\\r\\nVia: SIP/2.0/UDP 10.9.9.9:5060;branch=z9hG4bK-x\\r\\n"),
            1)
      << TTestLog::Joined(lines);
}

class SIPAgentOutgoing : public SIPAgentCalls {
 protected:
  // 2400 samples at 8000 a second are 0.3 s of tone, that is 15 packets of 20 ms, short enough to
  // be played to the end in a test.
  std::string WavFile() {
    return WriteFixture(std::filesystem::path(gAppDir()) / "sounds", "tone.wav", ToneWav(8000, 1, 2400));
  }
  // Marks the extension as taken, hands over the file and then the number, and gives the agent one
  // tick to carry them out. from is a position in the server's record; a test that places a second
  // call passes the current Count() so as not to get the first INVITE back.
  TSipDatagram PlaceCall(size_t from = 0) {
    agent_->sending = true;
    agent_->SendWavFile(WavFile(), "", false);
    agent_->Invite("400");
    Step();
    return server_->WaitFor("INVITE ", from);
  }
};

// An unanswered INVITE is sent again after 0.5, 1, 2, 4 and 8 s (ticks 10,
// 30, 70, 150) until anything is heard; at the 15 s time-out the call is
// given up and the extension freed. A CANCEL goes only once something was
// heard from the callee: a provisional answer that comes after the
// time-out is cancelled then.
TEST_F(SIPAgentOutgoing, AnUnansweredInviteIsRepeatedDoublingAndCancelledOnlyOnceSomethingWasHeard) {
  struct Case {
    const char* name;
    int provisionalAt;  // ticks after the INVITE; -1: none before the time-out
    // The gaps double: 10, 20, 40 and 80 ticks lie between the sends at 0, 10, 30, 70 and 150. The
    // next would fall at 310, after the time-out at 300, and so never goes out.
    std::vector<int> sends;  // ticks of the INVITE's sends
    bool nextCallFirst = false;  // the line places its next call before the late answer
  };
  const std::vector<Case> cases = {
      {"nothing heard", -1, {0, 10, 30, 70, 150}},
      {"a 100 Trying stops the repeats", 20, {0, 10}},
      {"nothing heard, the next call placed before the late answer", -1, {0, 10, 30, 70, 150}, true},
  };
  gSettings.SetSIPDestDontRegister(true);
  gSettings.SetStartingRTPPort(-1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = std::make_unique<TSipUdpPeer>(kServer);
    Start(Config(true));
    const auto invite = PlaceCall();
    ASSERT_FALSE(invite.text.empty());
    EXPECT_EQ(invite.text.substr(0, invite.text.find("\r\n")), "INVITE sip:400@" + kServer + " SIP/2.0");
    // A line that never registers still tags every call it places.
    const std::string fromTag = SIPTagOfLine(SipHeader(invite.text, "From"));
    EXPECT_FALSE(fromTag.empty()) << SipHeader(invite.text, "From");
    // The offer names the port the media socket is bound to, never 0.
    const std::string body = SipBody(invite.text);
    const size_t m = body.find("m=audio ");
    ASSERT_NE(m, std::string::npos);
    const int offered = std::stoi(body.substr(m + 8));
    EXPECT_GT(offered, 0);
    EXPECT_EQ(offered, agent_->RTPPort());
    EXPECT_EQ(SipHeader(invite.text, "Content-Length"), "Content-Length: " + std::to_string(body.size()));

    int tick = 0;
    for (size_t i = 1; i < c.sends.size(); ++i) {
      const int due = c.sends[i];
      if (c.provisionalAt > tick && c.provisionalAt < due) {
        Step(c.provisionalAt - tick);
        tick = c.provisionalAt;
        Deliver(*server_, Answer(invite, "100 Trying", {}));
        ++tick;
      }
      // Stops one tick short of the due time to show that nothing goes early, then takes the last
      // tick. From tick 70 to the send at 150 that is 79 ticks and one more.
      Step(due - 1 - tick);
      EXPECT_EQ(server_->CountStartingWith("INVITE "), i) << "sent again before tick " << due;
      Step();
      tick = due;
      EXPECT_TRUE(WaitUntil([&] { return server_->CountStartingWith("INVITE ") == i + 1; }, 5s))
          << "not sent again at tick " << due;
    }
    if (c.provisionalAt > tick) {
      Step(c.provisionalAt - tick);
      tick = c.provisionalAt;
      Deliver(*server_, Answer(invite, "100 Trying", {}));
      ++tick;
    }
    // Runs up to exactly 300 ticks, or 15 s, with tick holding how many have been used. In the
    // case with the 100 at tick 20, Deliver has taken one as well, so 279 remain. The two ticks
    // after it cross the limit.
    Step(300 - tick);
    EXPECT_EQ(server_->CountStartingWith("CANCEL "), 0u) << "cancelled before the time-out";
    EXPECT_TRUE(agent_->sending);
    Step(2);
    EXPECT_FALSE(agent_->sending) << "the time-out frees the extension whether or not a CANCEL goes";
    EXPECT_FALSE(agent_->connected);
    const size_t invites = server_->CountStartingWith("INVITE ");
    EXPECT_EQ(invites, c.sends.size());
    TSipDatagram next;
    if (c.provisionalAt < 0) {
      Step(20);
      EXPECT_EQ(server_->CountStartingWith("CANCEL "), 0u) << "a CANCEL before anything was heard";
      if (c.nextCallFirst) {
        // The line is free again, so it may place another call while the first still lacks an
        // answer. The late 180 then has to be matched to the old call by its own Call-ID and not
        // to the one now under way.
        next = PlaceCall(server_->Count());
        ASSERT_FALSE(next.text.empty());
        ASSERT_NE(SipHeader(next.text, "Call-ID"), SipHeader(invite.text, "Call-ID"));
        EXPECT_NE(SIPTagOfLine(SipHeader(next.text, "From")), fromTag) << "two calls with one tag";
      }
      // Heard at last: now it is cancelled, once.
      Deliver(*server_, Answer(invite, "180 Ringing", {}));
      // The same ringing answer once more: the CANCEL has gone out already, and the count at the
      // end of the case allows just one.
      Deliver(*server_, Answer(invite, "180 Ringing", {}));
    }
    const auto cancel = server_->WaitFor("CANCEL ");
    ASSERT_FALSE(cancel.text.empty());
    EXPECT_EQ(cancel.text.substr(0, cancel.text.find("\r\n")), "CANCEL sip:400@" + kServer + " SIP/2.0");
    EXPECT_EQ(SipHeader(cancel.text, "CSeq"), "CSeq: 1 CANCEL");
    EXPECT_EQ(SipHeader(cancel.text, "Call-ID"), SipHeader(invite.text, "Call-ID"));
    EXPECT_EQ(SipHeader(cancel.text, "Via"), SipHeader(invite.text, "Via")) << "the CANCEL names the INVITE's branch";
    EXPECT_EQ(SIPTagOfLine(SipHeader(cancel.text, "From")), fromTag);
    // Ends the second call, which would otherwise go on repeating its INVITE through the ticks
    // that follow.
    if (!next.text.empty()) Deliver(*server_, Answer(next, "486 Busy Here", {}));
    Step(100);
    // Counted by Call-ID, as the second call's INVITEs begin with the same word. The old call must
    // not have been sent again after it was given up.
    size_t oldInvites = 0;
    for (const auto& d : server_->Received())
      oldInvites += d.text.starts_with("INVITE ") && SipHeader(d.text, "Call-ID") == SipHeader(invite.text, "Call-ID");
    EXPECT_EQ(oldInvites, invites);
    EXPECT_EQ(server_->CountStartingWith("CANCEL "), 1u);
    agent_.reset();
  }
  const auto lines = LogLines();
  // The message belongs to the two cases in which nothing was heard by the time-out; in the other
  // a 100 had come, so the CANCEL could go at once.
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Nothing heard from 400@" + kServer +
                                            " yet: no CANCEL unless it answers"),
            2)
      << TTestLog::Joined(lines);
}

// A placed call from start to end: INVITE, 407, its ACK, the INVITE with credentials, 200, ACK,
// audio, and a BYE once the file is over. Afterwards the 200 is sent again, as a callee does whose
// ACK was lost.
TEST_F(SIPAgentOutgoing, AChallengedCallIsAnsweredPlaysItsFileAndEndsWithTheCalleesTag) {
  gSettings.SetStartingRTPPort(-1);
  StartRegistered(Config(true));
  TUdpCapture media(0, "127.0.0.1");
  const auto invite = PlaceCall();
  ASSERT_FALSE(invite.text.empty());
  const size_t n0 = server_->Count();
  Deliver(*server_, Answer(invite, "407 Proxy Authentication Required",
                           {"Proxy-Authenticate: Digest realm=\"tolvex.test\", nonce=\"n-1\", qop=\"auth\""}));
  // A refused INVITE is acknowledged too, before or along with the new one; both searches start at
  // n0 so that their order does not matter.
  const auto ack407 = server_->WaitFor("ACK ", n0);
  ASSERT_FALSE(ack407.text.empty());
  EXPECT_NE(SipHeader(ack407.text, "CSeq").find(" ACK"), std::string::npos);
  const auto authed = server_->WaitFor("INVITE ", n0);
  ASSERT_FALSE(authed.text.empty());
  const std::string pa = SipHeader(authed.text, "Proxy-Authorization");
  EXPECT_TRUE(DigestIsValid(pa, "INVITE", "300", "pw-300")) << pa;
  EXPECT_EQ(DigestParams(pa)["uri"], "sip:400@" + kServer);
  EXPECT_EQ(DigestParams(pa)["nc"], "00000001");
  const int cseq = std::stoi(SipHeader(authed.text, "CSeq").substr(6));

  Deliver(*server_, Answer(authed, "100 Trying", {}));
  const std::string sdp = "v=0\r\no=- 9 9 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                          std::to_string(media.Port()) + " RTP/AVP 0 101\r\n";
  std::string ok = Answer(authed, "200 OK",
                          {"Contact: <sip:400@" + kServer + ":" + std::to_string(server_->Port()) + ">",
                           "Content-Type: application/sdp"},
                          sdp);
  // The callee's tag goes on its To line.
  const std::string to = SipHeader(authed.text, "To");
  // Answer copies the request's To line, which has no tag yet. The callee's is added here because
  // the ACK and the BYE have to carry it, and the search for it later depends on it.
  ok.replace(ok.find(to), to.size(), to + ";tag=callee9");
  const size_t n1 = server_->Count();
  Deliver(*server_, ok);
  const auto ack = server_->WaitFor("ACK ", n1);
  ASSERT_FALSE(ack.text.empty());
  EXPECT_EQ(ack.text.substr(0, ack.text.find("\r\n")),
            "ACK sip:400@" + kServer + ":" + std::to_string(server_->Port()) + " SIP/2.0");
  EXPECT_EQ(SipHeader(ack.text, "CSeq"), "CSeq: " + std::to_string(cseq) + " ACK");
  EXPECT_TRUE(agent_->connected);

  // The file plays in real time; the loop keeps ticking until it ends.
  TSipDatagram bye;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Ticks and short sleeps alternate, as the player follows real time while the agent sees the end
  // of the file in its ticks. A wait of 0 ms merely looks into the record, and the deadline keeps
  // a missing BYE from holding the test for ever.
  while (bye.text.empty() && std::chrono::steady_clock::now() < deadline) {
    Step();
    std::this_thread::sleep_for(5ms);
    bye = server_->WaitFor("BYE ", n1, 0ms);
  }
  ASSERT_FALSE(bye.text.empty()) << "no BYE after the file";
  EXPECT_NE(SipHeader(bye.text, "To").find("tag=callee9"), std::string::npos) << SipHeader(bye.text, "To");
  const auto packets = RtpPackets(media);
  // The file fills 15 packets; 12 are asked for, so a few lost at the edges do not fail the test.
  ASSERT_GE(packets.size(), 12u) << "0.3 s of audio in 20 ms packets";
  size_t loud = 0;
  for (const auto& p : packets) {
    EXPECT_EQ(p.payloadType, 0);
    // The mask removes the sign bit. In u-law the quiet codes are the high ones, with 0xff and
    // 0x7f for zero, so both give 0x7f and anything below 0x60 is clearly sound. More than 500
    // such bytes are asked of the 2400 samples sent.
    for (unsigned char c : p.payload)
      if ((c & 0x7f) < 0x60) ++loud;  // well above the u-law silence codes
  }
  EXPECT_GT(loud, 500u) << "the tone did not arrive";
  EXPECT_FALSE(agent_->SenderRunning());

  Deliver(*server_, Answer(bye, "200 OK", {}));
  EXPECT_FALSE(agent_->sending);
  // A repeated 200 to the ended call is acknowledged and plays nothing.
  const size_t heard = media.Count();
  const size_t acks = server_->CountStartingWith("ACK ");
  Deliver(*server_, ok);
  Step(5);
  std::this_thread::sleep_for(100ms);
  // The repeated 200 gets one more ACK, which stops the callee from sending it again. No sender
  // may start for it, and the packet count taken before shows that nothing was played.
  EXPECT_EQ(server_->CountStartingWith("ACK "), acks + 1);
  EXPECT_FALSE(agent_->SenderRunning());
  EXPECT_EQ(media.Count(), heard);
}

TEST_F(SIPAgentOutgoing, AProxysAndTheCalleesRealmsAreBothAnsweredInTheNextInvite) {
  gSettings.SetStartingRTPPort(-1);
  StartRegistered(Config(true));
  const auto invite = PlaceCall();
  ASSERT_FALSE(invite.text.empty());
  const size_t n0 = server_->Count();
  Deliver(*server_, Answer(invite, "407 Proxy Authentication Required",
                           {"Proxy-Authenticate: Digest realm=\"proxy.test\", nonce=\"p-1\""}));
  const auto first = server_->WaitFor("INVITE ", n0);
  ASSERT_FALSE(first.text.empty());
  const size_t n1 = server_->Count();
  Deliver(*server_, Answer(first, "401 Unauthorized", {"WWW-Authenticate: Digest realm=\"pbx.test\", nonce=\"c-1\""}));
  const auto second = server_->WaitFor("INVITE ", n1);
  // After the proxy's 407 a 401 comes from another realm. Counting challenges without regard to
  // the realm would end the call here as a refused password.
  ASSERT_FALSE(second.text.empty()) << "the second challenge was taken for a refusal";
  const std::string pa = SipHeader(second.text, "Proxy-Authorization");
  const std::string a = SipHeader(second.text, "Authorization");
  EXPECT_TRUE(DigestIsValid(pa, "INVITE", "300", "pw-300")) << second.text;
  EXPECT_EQ(DigestParams(pa)["realm"], "proxy.test");
  EXPECT_TRUE(DigestIsValid(a, "INVITE", "300", "pw-300")) << second.text;
  EXPECT_EQ(DigestParams(a)["realm"], "pbx.test");
}

// One agent places six calls in a row, each refused in another way, so every refusal has to leave
// the line free for the next. The 302 is in the list because a redirection is not followed but
// ends the call like the others.
TEST_F(SIPAgentOutgoing, EveryFailureAnswerEndsTheCall) {
  gSettings.SetSIPDestDontRegister(true);
  server_ = std::make_unique<TSipUdpPeer>(kServer);
  Start(Config(true));
  for (const std::string status : {"486 Busy Here", "480 Temporarily Unavailable", "404 Not Found", "603 Decline",
                                   "500 Server Error", "302 Moved Temporarily"}) {
    const size_t n0 = server_->Count();
    const auto invite = PlaceCall(n0);
    ASSERT_FALSE(invite.text.empty()) << status;
    Deliver(*server_, Answer(invite, status, {}));
    EXPECT_FALSE(server_->WaitFor("ACK ", n0).text.empty()) << status;
    EXPECT_FALSE(agent_->sending) << status;
    EXPECT_FALSE(agent_->connected) << status;
  }
  Step(50);
  // Fifty ticks are long enough for the first repeats of an INVITE, due after 10 and 30 ticks, so
  // a call still counted as open would push the number above six.
  EXPECT_EQ(server_->CountStartingWith("INVITE "), 6u) << "an ended call's INVITE is not repeated";
  agent_.reset();
  const auto lines = LogLines();
  // Busy and unavailable have messages of their own. Each may appear once, for 486 and 480; the
  // other four codes must not be logged as either.
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: Extension busy"), 1);
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: Extension unavailable"), 1);
}

// A call whose credentials are challenged again for the same realm ends
// there, acknowledged: repeated, they would only be refused again until the
// INVITE time-out. A stale nonce is answered once more; the next call
// starts afresh.
TEST_F(SIPAgentOutgoing, ACallWhosePasswordIsRefusedEndsWithoutAskingAgain) {
  // Makes a proxy's challenge for one fixed realm. As the realm never changes, it is the nonce and
  // the stale mark that decide whether a further challenge is answered.
  auto challenge = [](const std::string& nonce, const std::string& more = "") {
    return "Proxy-Authenticate: Digest realm=\"site\", nonce=\"" + nonce + "\", qop=\"auth\"" + more;
  };
  struct Case {
    const char* name;
    std::vector<std::string> challenges;  // the answer to each INVITE in turn
  };
  const std::vector<Case> cases = {
      {"the same nonce again", {challenge("n1"), challenge("n1")}},
      {"a new nonce", {challenge("n1"), challenge("n2")}},
      {"a stale nonce is answered once", {challenge("n1"), challenge("n2", ", stale=true"), challenge("n3", ", stale=true")}},
  };
  gSettings.SetSIPDestDontRegister(true);
  server_ = std::make_unique<TSipUdpPeer>(kServer);
  Start(Config(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_->CountStartingWith("INVITE ");
    auto invite = PlaceCall(server_->Count());
    // Each round checks the INVITE in hand, challenges it and looks for its ACK. The next INVITE
    // is fetched only while challenges remain, because after the last one none may come. The first
    // has no credentials, the later ones do.
    for (size_t i = 0; i < c.challenges.size(); ++i) {
      ASSERT_FALSE(invite.text.empty()) << "INVITE " << i << " not sent";
      EXPECT_EQ(SipHeader(invite.text, "Proxy-Authorization").empty(), i == 0) << "INVITE " << i;
      const size_t n = server_->Count();
      Deliver(*server_, Answer(invite, "407 Proxy Authentication Required", {c.challenges[i]}));
      EXPECT_FALSE(server_->WaitFor("ACK ", n).text.empty()) << "challenge " << i << " not acknowledged";
      if (i + 1 < c.challenges.size()) invite = server_->WaitFor("INVITE ", n);
    }
    Step(100);  // past two repeat periods of an unanswered INVITE
    // As many INVITEs as there were challenges, so the last challenge was not answered. In the
    // third case that makes three: the first stale nonce is answered, the second is not, stale or
    // not.
    EXPECT_EQ(server_->CountStartingWith("INVITE "), before + c.challenges.size());
    EXPECT_FALSE(agent_->sending) << "the extension is not free for the next call";
    EXPECT_FALSE(agent_->connected);
  }
  agent_.reset();
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Call to 400@" + kServer + " refused, check the extension's password"),
            static_cast<int>(cases.size()))
      << TTestLog::Joined(lines);
}

// Call and hang-up are both handed over before a tick runs. The agent has to carry them out in
// that order: the INVITE still goes out, the extension is freed, and the CANCEL follows when the
// callee is first heard from.
TEST_F(SIPAgentOutgoing, RequestsMadeBetweenTwoTicksAreAllCarriedOut) {
  gSettings.SetSIPDestDontRegister(true);
  server_ = std::make_unique<TSipUdpPeer>(kServer);
  Start(Config(true));
  agent_->sending = true;
  agent_->SendWavFile(WavFile(), "", false);
  agent_->Invite("400");
  agent_->Bye();
  Step(2);
  const auto invite = server_->WaitFor("INVITE ");
  ASSERT_FALSE(invite.text.empty());
  EXPECT_FALSE(agent_->sending) << "the hang-up was lost";
  // Its CANCEL waits until the callee is heard from.
  EXPECT_EQ(server_->CountStartingWith("CANCEL "), 0u);
  Deliver(*server_, Answer(invite, "100 Trying", {}));
  const auto cancel = server_->WaitFor("CANCEL ");
  ASSERT_FALSE(cancel.text.empty()) << "the hang-up was lost";
  EXPECT_EQ(SipHeader(cancel.text, "Call-ID"), SipHeader(invite.text, "Call-ID"));
  EXPECT_EQ(cancel.fromAddress, kAgent);
}

TEST_F(SIPAgentOutgoing, AnInviteWaitsForTheRegistrationToBeAnswered) {
  server_ = std::make_unique<TSipUdpPeer>(kServer);
  Start(Config(true));
  const auto reg = server_->WaitFor("REGISTER");
  ASSERT_FALSE(reg.text.empty());
  agent_->sending = true;
  agent_->SendWavFile(WavFile(), "", false);
  agent_->Invite("400");
  // No tick count here may let the INVITE slip out early or make the agent give up: a registrar's
  // silence normally ends an agent after 200 ticks, and 250 have passed when the answer arrives.
  Step(250);  // past the registrar's 200 ticks: a waiting INVITE allows 400
  EXPECT_FALSE(agent_->lrecreate);
  EXPECT_EQ(server_->CountStartingWith("INVITE "), 0u);
  Deliver(*server_, Answer(reg, "200 OK", {"Expires: 600"}));
  EXPECT_FALSE(server_->WaitFor("INVITE ").text.empty()) << "the INVITE was not sent once registered";
  agent_.reset();
  const auto lines = LogLines();
  EXPECT_GE(TTestLog::CountEqual(lines, "Waiting for registration to complete"), 1);
}

TEST_F(SIPAgentOutgoing, AReInviteFromTheCalleeMovesTheAudio) {
  gSettings.SetSIPDestDontRegister(true);
  server_ = std::make_unique<TSipUdpPeer>(kServer);
  Start(Config(true));
  TUdpCapture first(0, "127.0.0.1"), second(0, "127.0.0.1");
  agent_->sending = true;
  // 12000 samples are 1.5 s of tone. The file must still be playing when the re-INVITE arrives,
  // which the 0.3 s file of the other tests would not allow for.
  agent_->SendWavFile(WriteFixture(std::filesystem::path(gAppDir()) / "sounds", "long.wav", ToneWav(8000, 1, 12000)),
                      "", false);
  agent_->Invite("400");
  Step();
  const auto invite = server_->WaitFor("INVITE ");
  ASSERT_FALSE(invite.text.empty());
  auto sdpTo = [](uint16_t port) {
    return "v=0\r\no=- 9 9 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(port) +
           " RTP/AVP 0\r\n";
  };
  Deliver(*server_, Answer(invite, "200 OK", {"Content-Type: application/sdp"}, sdpTo(first.Port())));
  // Five packets at the first port show that the audio has started, so the move below is a change
  // and not the first start.
  ASSERT_TRUE(first.WaitForCount(5, 5s));
  // substr(9) drops "Call-ID: " and leaves the value. The re-INVITE has to name this same call,
  // with the callee as From and our former From line, tag included, as To; replacing the first
  // four characters turns "From" into "To".
  const std::string callid = SipHeader(invite.text, "Call-ID").substr(9);
  const std::string sdp = sdpTo(second.Port());
  const size_t before = server_->Count();
  Deliver(*server_, Lines({"INVITE sip:300@" + kAgent + ":" + std::to_string(agentPort_) + " SIP/2.0",
                           "Via: SIP/2.0/UDP " + kServer + ":" + std::to_string(server_->Port()) + ";branch=z9hG4bK-re",
                           "From: <sip:400@" + kServer + ">;tag=callee9", SipHeader(invite.text, "From").replace(0, 4, "To"),
                           "Call-ID: " + callid, "CSeq: 1 INVITE", "Contact: <sip:400@" + kServer + ":" +
                           std::to_string(server_->Port()) + ">", "Content-Type: application/sdp",
                           "Content-Length: " + std::to_string(sdp.size())}) +
                        sdp);
  const auto ok = server_->WaitFor("SIP/2.0 200 OK", before);
  ASSERT_FALSE(ok.text.empty()) << "the re-invite was not answered";
  EXPECT_NE(SipBody(ok.text).find("m=audio "), std::string::npos);
  EXPECT_TRUE(second.WaitForCount(5, 5s)) << "the audio did not follow the re-invite";
  agent_.reset();
}

// A re-INVITE naming a placed call that has ended, or a dialog never had,
// is answered 481 and changes nothing; the next call on the line, even one
// such a re-INVITE meets while it rings, plays its whole file and ends
// with its own BYE.
TEST_F(SIPAgentOutgoing, AReInviteOfAnEndedPlacedCallGets481AndTheNextCallPlaysItsWholeFile) {
  // A line that does not register tags its calls all the same.
  for (const bool registers : {true, false}) {
    SCOPED_TRACE(registers ? "registered line" : "line that does not register");
    gSettings.SetSIPDestDontRegister(!registers);
    if (registers) {
      StartRegistered(Config(true));
    } else {
      server_ = std::make_unique<TSipUdpPeer>(kServer);
      Start(Config(true));
    }
    TUdpCapture media(0, "127.0.0.1");
    const std::string sdp = "v=0\r\no=- 9 9 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                            std::to_string(media.Port()) + " RTP/AVP 0\r\n";
    // The callee's re-INVITE within the call that invite placed.
    auto reInvite = [&](const TSipDatagram& invite, const std::string& callid, int cseq) {
      return Lines({"INVITE sip:300@" + kAgent + ":" + std::to_string(agentPort_) + " SIP/2.0",
                    "Via: SIP/2.0/UDP " + kServer + ":" + std::to_string(server_->Port()) + ";branch=z9hG4bK-re" +
                        std::to_string(cseq),
                    "From: <sip:400@" + kServer + ">;tag=callee9", SipHeader(invite.text, "From").replace(0, 4, "To"),
                    "Call-ID: " + callid, "CSeq: " + std::to_string(cseq) + " INVITE",
                    "Contact: <sip:400@" + kServer + ":" + std::to_string(server_->Port()) + ">",
                    "Content-Type: application/sdp", "Content-Length: " + std::to_string(sdp.size())}) +
             sdp;
    };
    auto callidOf = [](const TSipDatagram& d) { return SipHeader(d.text, "Call-ID").substr(9); };
    // Delivers a request and gives back the status line of the first reply after it, or an empty
    // string if none comes.
    auto ask = [&](const std::string& text) {
      const size_t before = server_->Count();
      Deliver(*server_, text);
      const auto got = server_->WaitFor("SIP/2.0", before);
      return got.text.substr(0, got.text.find("\r\n"));
    };
    // Answers the call and lets its file play to the end: the packets heard.
    auto playToTheEnd = [&](const TSipDatagram& invite) -> size_t {
      const size_t heard = media.Count();
      std::string ok = Answer(invite, "200 OK",
                              {"Contact: <sip:400@" + kServer + ":" + std::to_string(server_->Port()) + ">",
                               "Content-Type: application/sdp"},
                              sdp);
      const std::string to = SipHeader(invite.text, "To");
      ok.replace(ok.find(to), to.size(), to + ";tag=callee9");
      const size_t n = server_->Count();
      Deliver(*server_, ok);
      TSipDatagram bye;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (bye.text.empty() && std::chrono::steady_clock::now() < deadline) {
        Step();
        std::this_thread::sleep_for(5ms);
        bye = server_->WaitFor("BYE ", n, 0ms);
      }
      EXPECT_FALSE(bye.text.empty()) << "no BYE after the file";
      // The BYE must name the call that was just played. Ending a call by whichever id is stored
      // last would show up here.
      EXPECT_EQ(callidOf(bye), callidOf(invite)) << "the BYE ended another call";
      Deliver(*server_, Answer(bye, "200 OK", {}));
      return RtpPackets(media).size() - heard;
    };

    const auto first = PlaceCall();
    ASSERT_FALSE(first.text.empty());
    EXPECT_GE(playToTheEnd(first), 12u) << "0.3 s of audio in 20 ms packets";
    EXPECT_EQ(ask(reInvite(first, callidOf(first), 1)), "SIP/2.0 481 Call/Transaction Does Not Exist");
    // Our tag with a Call-ID never had names a dialog that does not exist.
    EXPECT_EQ(ask(reInvite(first, "never-had", 1)), "SIP/2.0 481 Call/Transaction Does Not Exist");

    const auto second = PlaceCall(server_->Count());
    ASSERT_FALSE(second.text.empty());
    ASSERT_NE(callidOf(second), callidOf(first));
    // The first call's re-INVITE again, with a new CSeq and while the second call has not been
    // answered. It needs the same 481 as before and must leave the ringing call as it is.
    EXPECT_EQ(ask(reInvite(first, callidOf(first), 2)), "SIP/2.0 481 Call/Transaction Does Not Exist")
        << "while the next call rings";
    EXPECT_GE(playToTheEnd(second), 12u) << "the next call was cut short";
    agent_.reset();
    server_.reset();
  }
}

// Calls a local extension answers, with the caller's phone on an address of
// its own: the server relays its INVITE, the phone may send in-dialog
// requests straight.
class SIPAnsweredCalls : public SIPAgentCalls {
 protected:
  // The base sets up first. The phone gets an address different from the server's, since the agent
  // decides by address who may send what.
  void SetUp() override {
    SIPAgentCalls::SetUp();
    phone_ = std::make_unique<TSipUdpPeer>(kPhone);
  }
  // Offers PCMU and type 101 on the given port, without an rtpmap for 101. An empty direction
  // leaves the attribute unset, which SDP takes to mean sendrecv.
  std::string Sdp(int port, const std::string& direction = "a=sendrecv") {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(port) +
           " RTP/AVP 0 101\r\n" + direction + "\r\n";
  }
  // An INVITE as the server relays it; P-Asserted-Identity when pai is set.
  std::string InviteAs(const std::string& fromUser, const std::string& contactUser, const std::string& callid,
                       const std::string& pai = "") {
    const std::string sdp = Sdp(4000);
    // The request comes through the server, so Via and From name it, but the Contact names the
    // phone. Requests the agent sends within the call, such as its BYE, therefore arrive at phone_
    // and not at server_.
    std::vector<std::string> l = {
        "INVITE sip:300@" + kAgent + ":" + std::to_string(agentPort_) + " SIP/2.0",
        "Via: SIP/2.0/UDP " + kServer + ":" + std::to_string(server_->Port()) + ";branch=z9hG4bK-" + callid,
        "From: <sip:" + fromUser + "@" + kServer + ">;tag=tag-" + callid, "To: <sip:300@" + kAgent + ">",
        "Call-ID: " + callid, "CSeq: 1 INVITE",
        "Contact: <sip:" + contactUser + "@" + kPhone + ":" + std::to_string(phone_->Port()) + ">"};
    if (!pai.empty()) l.push_back("P-Asserted-Identity: <sip:" + pai + "@" + kServer + ">");
    l.push_back("Content-Type: application/sdp");
    l.push_back("Content-Length: " + std::to_string(sdp.size()));
    return Lines(l) + sdp;
  }
  // A request within call callid, sent by `by` (its Via names it).
  std::string Within(const TSipUdpPeer& by, const std::string& method, const std::string& callid, int cseq,
                     const std::string& body = "") {
    // Via follows the sender while From and Contact stay those of caller 201 on the phone. The
    // branch is made from method and number, so a new cseq is a new transaction and the same cseq
    // stands for a retransmission.
    std::vector<std::string> l = {
        method + " sip:300@" + kAgent + ":" + std::to_string(agentPort_) + " SIP/2.0",
        "Via: SIP/2.0/UDP " + by.Address() + ":" + std::to_string(by.Port()) + ";branch=z9hG4bK-" + method +
            std::to_string(cseq),
        "From: <sip:201@" + kServer + ">;tag=tag-" + callid, "To: <sip:300@" + kAgent + ">;tag=" + TagOf(callid),
        "Call-ID: " + callid, "CSeq: " + std::to_string(cseq) + " " + method,
        "Contact: <sip:201@" + kPhone + ":" + std::to_string(phone_->Port()) + ">"};
    if (!body.empty()) l.push_back("Content-Type: application/sdp");
    l.push_back("Content-Length: " + std::to_string(body.size()));
    return Lines(l) + body;
  }
  static std::string StatusOf(const TSipDatagram& d) { return d.text.substr(0, d.text.find("\r\n")); }
  // Delivers the request and returns the agent's first answer to it.
  TSipDatagram Ask(const TSipUdpPeer& by, const std::string& text) {
    // Counted before sending, so that an older reply in the same record cannot be taken for this
    // one. Replies to by alone are seen; the returned datagram is empty if nothing comes.
    const size_t before = by.Count();
    Deliver(by, text);
    return by.WaitFor("SIP/2.0", before);
  }
  void AnswerCall(const std::string& callid) {
    const auto ok = Ask(*server_, InviteAs("201", "201", callid));
    ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK");
    Deliver(*server_, Within(*server_, "ACK", callid, 1));
  }
  // Number of receivers started since the fixture was set up, ended ones included. It rises for
  // each call taken up and not for a re-INVITE.
  size_t Started() {
    std::lock_guard<std::mutex> g(receivers_->lock);
    return receivers_->started.size();
  }

  std::unique_ptr<TSipUdpPeer> phone_;
  static inline const std::string kPhone = "127.0.17.4";
};

// An asserted identity, where there is one, decides alone: 201 in it lets caller 777 through, and
// 202 in it refuses a caller whose From is listed. Without it either the From user or the Contact
// user on the list is enough, letter case aside.
TEST_F(SIPAnsweredCalls, TheCallerIsTheAssertedIdentityOrAnyListedUserOfFromOrContact) {
  AllowCallers({"201", "abc"});
  StartRegistered(Config(false));
  struct Case {
    const char* name;
    std::string from, contact, pai;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"From on the list, Contact user a softphone's token", "201", "201-0x55d1c2a0", "", "SIP/2.0 200 OK"},
      {"Contact on the list, From not", "777", "201", "", "SIP/2.0 200 OK"},
      {"letter case differs from the list", "ABC", "ABC", "", "SIP/2.0 200 OK"},
      {"asserted identity on the list", "777", "777", "201", "SIP/2.0 200 OK"},
      {"neither user on the list", "202", "202-0x1", "", "SIP/2.0 488 NOT ALLOWED"},
      {"asserted identity wins over a listed From", "201", "201", "202", "SIP/2.0 488 NOT ALLOWED"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string callid = "id-" + std::to_string(++n);
    const auto got = Ask(*server_, InviteAs(c.from, c.contact, callid, c.pai));
    EXPECT_EQ(StatusOf(got), c.want) << c.name;
    if (StatusOf(got) == "SIP/2.0 200 OK") {
      // Hangs up each answered call, as a call left open would have the next caller refused as
      // busy and not judged by the list.
      EXPECT_EQ(StatusOf(Ask(*server_, Within(*server_, "BYE", callid, 2))), "SIP/2.0 200 OK") << c.name;
    }
  }
}

// A BYE must match in Call-ID and both tags. The server gets 481 for one that does not; the phone
// is answered only for a call it is part of, and a third address not at all. The one BYE that fits
// stands last, since the cases before it need the call alive.
TEST_F(SIPAnsweredCalls, ABYEEndsOnlyTheCallItNamesAndOnlyFromTheDialogsPeers) {
  AllowCallers({"201"});
  StartRegistered(Config(false));
  TSipUdpPeer stranger(kStranger);
  AnswerCall("c1");
  ASSERT_EQ(receivers_->alive.load(), 1);
  struct Case {
    const char* name;
    const TSipUdpPeer* by;
    std::string callid;
    std::string want;  // "" : no answer
    int aliveAfter;
    std::string tag = "", otherTag = "";  // the BYE carries otherTag in place of tag
  };
  const std::vector<Case> cases = {
      {"unknown Call-ID through the server", server_.get(), "other", "SIP/2.0 481 Call/Transaction Does Not Exist", 1},
      {"unknown Call-ID from the caller's phone", phone_.get(), "other", "", 1},
      {"the call's Call-ID from a third address", &stranger, "c1", "", 1},
      {"the call's Call-ID, another dialog's From tag", server_.get(), "c1",
       "SIP/2.0 481 Call/Transaction Does Not Exist", 1, "tag=tag-c1", "tag=fork2"},
      {"the call's Call-ID, another To tag", server_.get(), "c1", "SIP/2.0 481 Call/Transaction Does Not Exist", 1,
       "tag=" + TagOf("c1"), "tag=notours"},
      {"the call's Call-ID, the tag the extension registered with", server_.get(), "c1",
       "SIP/2.0 481 Call/Transaction Does Not Exist", 1, "tag=" + TagOf("c1"), "tag=" + tag_},
      {"the call's Call-ID straight from the caller's phone", phone_.get(), "c1", "SIP/2.0 200 OK", 0},
  };
  int cseq = 2;
  for (const auto& c : cases) {
    const size_t before = c.by->Count();
    // Each case takes a new number, so that no BYE can be mistaken for a retransmission of the one
    // before and be given its answer. The tag is then swapped in the finished text, where it
    // occurs in From or in To.
    std::string bye = Within(*c.by, "BYE", c.callid, cseq++);
    if (!c.tag.empty()) bye.replace(bye.find(c.tag), c.tag.size(), c.otherTag);
    Deliver(*c.by, bye);
    if (c.want.empty()) {
      Step(2);
      EXPECT_EQ(c.by->Count(), before) << c.name << ": answered";
    } else {
      const auto got = c.by->WaitFor("SIP/2.0", before);
      EXPECT_EQ(StatusOf(got), c.want) << c.name;
      EXPECT_EQ(SipHeader(got.text, "Call-ID"), "Call-ID: " + c.callid) << c.name;
    }
    EXPECT_EQ(receivers_->alive.load(), c.aliveAfter) << c.name;
  }
}

TEST_F(SIPAnsweredCalls, AReInviteIsAnsweredWithOneTagAndMovesTheMediaWithoutAskingTheListAgain) {
  AllowCallers({"201"});
  StartRegistered(Config(false));
  AnswerCall("c1");
  // Taken off the list during the call: the call it is in goes on.
  ASSERT_TRUE(GlobalDBRunCommandText("delete from allowedextensions"));
  struct Case {
    const char* name;
    const TSipUdpPeer* by;
    int port;
    std::string direction, answered;
  };
  // A hold is answered as RFC 3264 wants it, and the page goes on.
  const std::vector<Case> cases = {
      {"hold through the server", server_.get(), 4000, "a=sendonly", "a=recvonly"},
      {"resume on another port through the server", server_.get(), 4010, "a=sendrecv", "a=sendrecv"},
      {"held both ways", server_.get(), 4010, "a=inactive", "a=inactive"},
      {"codec change straight from the caller's phone", phone_.get(), 4020, "", "a=sendrecv"},
  };
  int cseq = 2;
  for (const auto& c : cases) {
    // The answer turns the direction round: sendonly is answered recvonly, while sendrecv,
    // inactive and a missing one read sendrecv, inactive and sendrecv. The To tag must stay the
    // one from the first 200, or the caller would see a second dialog.
    const auto ok = Ask(*c.by, Within(*c.by, "INVITE", "c1", cseq++, Sdp(c.port, c.direction)));
    ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK") << c.name;
    const std::string to = SipHeader(ok.text, "To");
    EXPECT_EQ(to, "To: <sip:300@" + kAgent + ">;tag=" + TagOf("c1")) << c.name << ": one To tag, ours";
    EXPECT_NE(SipBody(ok.text).find("m=audio "), std::string::npos) << c.name;
    EXPECT_NE(SipBody(ok.text).find("\r\n" + c.answered + "\r\n"), std::string::npos) << c.name << "\n" << ok.text;
    std::lock_guard<std::mutex> g(receivers_->lock);
    ASSERT_FALSE(receivers_->moves.empty()) << c.name;
    EXPECT_EQ(receivers_->moves.back(), std::make_pair(std::string("127.0.0.1"), c.port)) << c.name;
  }
  // Four changes of the media and still one receiver: it is told its new destination and not
  // stopped and started, which would cut the page.
  EXPECT_EQ(Started(), 1u) << "the page's receiver runs on";
  EXPECT_EQ(receivers_->alive.load(), 1);
}

// Of the two ways to keep a second caller out of a running page (hang up
// the first, or refuse the second), the extension refuses the second with
// 486: the page under way is never cut off mid-sentence.
// A request within a dialog that has ended, or one never had, is told 481
// and starts nothing; the next caller is answered as usual.
TEST_F(SIPAnsweredCalls, ARequestForAnEndedOrUnknownDialogGets481) {
  AllowCallers({"201"});
  StartRegistered(Config(false));
  AnswerCall("c1");
  ASSERT_EQ(StatusOf(Ask(*server_, Within(*server_, "BYE", "c1", 2))), "SIP/2.0 200 OK");
  struct Case {
    const char* name;
    const TSipUdpPeer* by;
    std::string request;
  };
  // The requests are built after the BYE, and TagOf still finds the ended call's tag, so they look
  // like proper in-dialog requests. For c9 it gives "none", a tag the agent never issued. UPDATE
  // is held to the same rule as a re-INVITE.
  const std::vector<Case> cases = {
      {"re-INVITE of the ended call", server_.get(), Within(*server_, "INVITE", "c1", 3, Sdp(4010))},
      {"re-INVITE of the ended call from the phone", phone_.get(), Within(*phone_, "INVITE", "c1", 4, Sdp(4010))},
      {"UPDATE of the ended call", server_.get(), Within(*server_, "UPDATE", "c1", 5, Sdp(4010))},
      {"re-INVITE of a dialog never had", server_.get(), Within(*server_, "INVITE", "c9", 2, Sdp(4010))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StatusOf(Ask(*c.by, c.request)), "SIP/2.0 481 Call/Transaction Does Not Exist") << c.name;
  // Without our tag it is a new call, and those come through the server.
  std::string fresh = Within(*phone_, "INVITE", "c1", 6, Sdp(4010));
  const std::string ourTag = ";tag=" + TagOf("c1");
  fresh.erase(fresh.find(ourTag), ourTag.size());
  const size_t heard = phone_->Count();
  Deliver(*phone_, fresh);
  Step(2);
  EXPECT_EQ(phone_->Count(), heard) << "a new call straight from a phone was answered";
  EXPECT_EQ(Started(), 1u);
  EXPECT_EQ(receivers_->alive.load(), 0);
  AnswerCall("c2");
  EXPECT_EQ(Started(), 2u);
}

TEST_F(SIPAnsweredCalls, ASecondCallerIsRefusedBusyWhileAPageRuns) {
  AllowCallers({"201", "202"});
  StartRegistered(Config(false));
  AnswerCall("c1");
  const auto busy = Ask(*server_, InviteAs("202", "202", "c2"));
  EXPECT_EQ(StatusOf(busy), "SIP/2.0 486 BUSY HERE");
  EXPECT_NE(SipHeader(busy.text, "To").find(";tag="), std::string::npos);
  // Acknowledges the 486. This ACK comes while the first call is running and must leave it
  // untouched.
  Deliver(*server_, Within(*server_, "ACK", "c2", 1));
  EXPECT_EQ(Started(), 1u);
  EXPECT_EQ(receivers_->alive.load(), 1) << "the first caller's page goes on";
  EXPECT_EQ(StatusOf(Ask(*server_, Within(*server_, "BYE", "c1", 2))), "SIP/2.0 200 OK");
  EXPECT_EQ(StatusOf(Ask(*server_, InviteAs("202", "202", "c3"))), "SIP/2.0 200 OK") << "free again after the BYE";
  EXPECT_EQ(Started(), 2u);
}

// A caller whose answer is slow to arrive sends its INVITE again (same
// Call-ID and CSeq); it gets the same answer and nothing is done twice.
TEST_F(SIPAnsweredCalls, AnInviteSentAgainGetsTheSameAnswerAndIsHandledOnce) {
  AllowCallers({"201", "202"});
  StartRegistered(Config(false));
  auto moves = [&] {
    std::lock_guard<std::mutex> g(receivers_->lock);
    return receivers_->moves.size();
  };
  struct Case {
    const char* name;
    // A function and not a string, because the second case needs the tag of the call that the
    // first one sets up. Built along with the table it would contain "none".
    std::function<std::string()> request;  // made when its turn comes: a re-INVITE names the call's tag
    std::string want;
    size_t startedAfter, movesAfter;
  };
  const std::vector<Case> cases = {
      {"a new call's INVITE", [&] { return InviteAs("201", "201", "c1"); }, "SIP/2.0 200 OK", 1, 0},
      {"a hold re-INVITE", [&] { return Within(*server_, "INVITE", "c1", 2, Sdp(4000, "a=sendonly")); },
       "SIP/2.0 200 OK", 1, 1},
      {"a second caller's INVITE", [&] { return InviteAs("202", "202", "c2"); }, "SIP/2.0 486 BUSY HERE", 1, 1},
  };
  for (const auto& c : cases) {
    const std::string request = c.request();
    const auto first = Ask(*server_, request);
    ASSERT_EQ(StatusOf(first), c.want) << c.name;
    const auto again = Ask(*server_, request);
    // The whole text is compared: a reply with a new tag would open a second dialog at the caller.
    // The counters after it show that the repeat neither started a receiver nor moved the media
    // again.
    EXPECT_EQ(again.text, first.text) << c.name << ": answered as the first time";
    EXPECT_EQ(Started(), c.startedAfter) << c.name;
    EXPECT_EQ(moves(), c.movesAfter) << c.name;
  }
  EXPECT_EQ(StatusOf(Ask(*server_, Within(*server_, "INVITE", "c1", 3, Sdp(4010)))), "SIP/2.0 200 OK")
      << "the next re-INVITE is a new request";
  EXPECT_EQ(moves(), 2u);
  EXPECT_EQ(receivers_->alive.load(), 1);
}

// A request of another kind, or one with a body of another type.
std::string WithBodyType(std::string request, const std::string& type) {
  const std::string sdpType = "Content-Type: application/sdp";
  const size_t p = request.find(sdpType);
  // A request without that header is returned as it was. Within writes the header only when there
  // is a body, so the type of an empty request cannot be set this way. Content-Length stays right,
  // as the body is not touched.
  if (p != std::string::npos) request.replace(p, sdpType.size(), "Content-Type: " + type);
  return request;
}

// Returns session id and version from the o= line: "o=- 2597 2598 IN IP4 ..." gives "2597 2598".
// The 4 skips "o=- ". A message without that line gives an empty string.
std::string OriginVersion(const std::string& message) {
  const std::string body = SipBody(message);
  const size_t o = body.find("o=- ");
  if (o == std::string::npos) return "";
  const std::string line = body.substr(o, body.find("\r\n", o) - o);
  return line.substr(4, line.find(" IN ") - 4);
}

// Nothing a caller or its proxy sends goes unanswered: a proxy would
// answer 408 for us after half a minute, and a PBX that refreshes its
// session by UPDATE hangs up then.
TEST_F(SIPAnsweredCalls, EveryRequestIsAnsweredAndNoneEndsTheCall) {
  AllowCallers({"201"});
  StartRegistered(Config(false));
  AnswerCall("c1");
  struct Case {
    const char* name;
    std::string request;
    std::string want;
    bool allow;  // the answer says which methods are taken
  };
  // Known methods are answered 200 within the call and 481 outside it; methods the agent does not
  // take get 405 with the list of those it does, whether or not a call is named. A CANCEL that
  // arrives after the 200 is confirmed but ends nothing.
  const std::vector<Case> cases = {
      {"session refresh by UPDATE", Within(*server_, "UPDATE", "c1", 2), "SIP/2.0 200 OK", true},
      {"UPDATE straight from the phone", Within(*phone_, "UPDATE", "c1", 3), "SIP/2.0 200 OK", true},
      {"UPDATE for no call", Within(*server_, "UPDATE", "other", 2), "SIP/2.0 481 Call/Transaction Does Not Exist",
       false},
      {"INFO of another package",
       WithBodyType(Within(*server_, "INFO", "c1", 4, "<media_control/>"), "application/media_control+xml"),
       "SIP/2.0 200 OK", false},
      {"INFO for no call", Within(*server_, "INFO", "other", 2), "SIP/2.0 481 Call/Transaction Does Not Exist", false},
      {"CANCEL crossing the answer", Within(*server_, "CANCEL", "c1", 1), "SIP/2.0 200 OK", false},
      {"CANCEL of no INVITE", Within(*server_, "CANCEL", "other", 1), "SIP/2.0 481 Call/Transaction Does Not Exist",
       false},
      {"REFER in the call", Within(*server_, "REFER", "c1", 5), "SIP/2.0 405 Method Not Allowed", true},
      {"MESSAGE", Within(*server_, "MESSAGE", "other", 1), "SIP/2.0 405 Method Not Allowed", true},
      {"SUBSCRIBE", Within(*server_, "SUBSCRIBE", "other", 1), "SIP/2.0 405 Method Not Allowed", true},
      {"a method nobody knows", Within(*server_, "FROBNICATE", "other", 1), "SIP/2.0 405 Method Not Allowed",
       true},
  };
  for (const auto& c : cases) {
    // Chooses the peer from the Via, since the reply is looked for where the request came from.
    // The phone's address alone would not do: it is in the Contact of each of these requests.
    const auto got = Ask(c.request.find(kPhone + ":") != std::string::npos &&
                                 c.request.find("Via: SIP/2.0/UDP " + kPhone) != std::string::npos
                             ? *phone_
                             : *server_,
                         c.request);
    EXPECT_EQ(StatusOf(got), c.want) << c.name;
    const std::string method = c.request.substr(0, c.request.find(' '));
    EXPECT_NE(SipHeader(got.text, "CSeq").find(" " + method), std::string::npos) << c.name;
    EXPECT_NE(SipHeader(got.text, "To").find(";tag="), std::string::npos) << c.name;
    if (c.allow) {
      EXPECT_EQ(SipHeader(got.text, "Allow"), "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, NOTIFY, UPDATE, INFO")
          << c.name;
    }
    EXPECT_EQ(SipBody(got.text), "") << c.name;
    EXPECT_EQ(receivers_->alive.load(), 1) << c.name << ": the page goes on";
  }
}

// The o= version and the media of one call through offers in a re-INVITE
// and in UPDATE: the version rises with each changed answer only, and an
// offer with nothing to page is refused without touching the call.
TEST_F(SIPAnsweredCalls, OffersWithinTheCallMoveTheMediaAndRaiseTheVersionOnlyWhenTheAnswerChanges) {
  AllowCallers({"201"});
  StartRegistered(Config(false));
  const auto first = Ask(*server_, InviteAs("201", "201", "c1"));
  ASSERT_EQ(StatusOf(first), "SIP/2.0 200 OK");
  EXPECT_EQ(OriginVersion(first.text), "2597 2597");
  Deliver(*server_, Within(*server_, "ACK", "c1", 1));
  const std::string g722 = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                           "m=audio 4090 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n";
  struct Step {
    const char* name;
    std::string method, body;
    std::string want, version;  // the version only for a 200
    int movedTo;                // 0: no move
  };
  const std::vector<Step> steps = {
      {"hold by re-INVITE", "INVITE", Sdp(4000, "a=sendonly"), "SIP/2.0 200 OK", "2597 2598", 4000},
      {"hold again by UPDATE", "UPDATE", Sdp(4000, "a=sendonly"), "SIP/2.0 200 OK", "2597 2598", 4000},
      {"resume on another port by UPDATE", "UPDATE", Sdp(4010), "SIP/2.0 200 OK", "2597 2599", 4010},
      {"G.722 alone by UPDATE", "UPDATE", g722, "SIP/2.0 488 Not Acceptable Here", "", 0},
      {"G.722 alone by re-INVITE", "INVITE", g722, "SIP/2.0 488 Not Acceptable Here", "", 0},
      {"unchanged by re-INVITE", "INVITE", Sdp(4010), "SIP/2.0 200 OK", "2597 2599", 4010},
  };
  int cseq = 2;
  for (const auto& s : steps) {
    size_t movesBefore = 0;
    {
      std::lock_guard<std::mutex> g(receivers_->lock);
      movesBefore = receivers_->moves.size();
    }
    const int n = cseq++;
    const auto got = Ask(*server_, Within(*server_, s.method, "c1", n, s.body));
    ASSERT_EQ(StatusOf(got), s.want) << s.name;
    // An INVITE needs its ACK whatever the answer was, 488 included; an UPDATE has none. Left out,
    // the 200 would be sent again and could be mistaken for the next reply.
    if (s.method == "INVITE") Deliver(*server_, Within(*server_, "ACK", "c1", n));
    if (s.version.empty()) {
      EXPECT_EQ(SipHeader(got.text, "Warning"), "Warning: 305 " + kAgent + " \"Incompatible media format\"")
          << s.name;
    } else {
      EXPECT_EQ(OriginVersion(got.text), s.version) << s.name;
    }
    std::lock_guard<std::mutex> g(receivers_->lock);
    if (s.movedTo == 0) {
      // A refused offer must not reach the receiver at all: the page keeps the port and the format
      // agreed before.
      EXPECT_EQ(receivers_->moves.size(), movesBefore) << s.name;
    } else {
      ASSERT_EQ(receivers_->moves.size(), movesBefore + 1) << s.name;
      EXPECT_EQ(receivers_->moves.back(), std::make_pair(std::string("127.0.0.1"), s.movedTo)) << s.name;
    }
  }
  EXPECT_EQ(receivers_->alive.load(), 1) << "a refused offer leaves the call as it was";
  EXPECT_TRUE(agent_->connected);
}

// Every offer or answer of a call hands the receiver the format it agreed,
// the codec and its payload type, static or dynamic: the caller's audio is
// read in it and the connect sound goes in it.
TEST_F(SIPAnsweredCalls, EachOfferOrAnswerHandsTheReceiverTheFormatItAgreed) {
  AllowCallers({"201"});
  StartRegistered(Config(false));
  auto sdp = [](int port, const std::string& formats) {
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
           std::to_string(port) + " RTP/AVP " + formats + "\r\n";
  };
  std::string invite = InviteAs("201", "201", "c1");
  const std::string offer = sdp(4000, "96 101\r\na=rtpmap:96 PCMU/8000\r\na=rtpmap:101 telephone-event/8000");
  // Everything from Content-Length on is cut off and written anew. This works because InviteAs
  // puts that header last, so the cut removes just the length, the blank line and the old body.
  invite = invite.substr(0, invite.find("Content-Length:")) + "Content-Length: " + std::to_string(offer.size()) +
           "\r\n\r\n" + offer;
  ASSERT_EQ(StatusOf(Ask(*server_, invite)), "SIP/2.0 200 OK");
  Deliver(*server_, Within(*server_, "ACK", "c1", 1));
  {
    std::lock_guard<std::mutex> g(receivers_->lock);
    ASSERT_EQ(receivers_->started.size(), 1u);
    EXPECT_EQ(receivers_->started[0].audioformat, TSIPCodec::g711u);
    EXPECT_EQ(receivers_->started[0].audiopt, 96);
    EXPECT_EQ(receivers_->started[0].telephoneevent, 101);
  }
  struct Step {
    const char* name;
    // Where offer is empty the agent's 200 makes the offer, and this text goes into the ACK as the
    // caller's choice. An UPDATE has no ACK, so its offer must not be empty.
    std::string method, offer, ackAnswer;  // an empty offer: the answer comes in the ACK
    TSIPCodec codec;
    int audiopt;
  };
  // audiopt names the payload type only when it is a dynamic one, 96 or 97 here. For the static
  // types 0 and 8 it is 0, and the codec alone tells PCMU from PCMA.
  const std::vector<Step> steps = {
      {"re-INVITE to PCMA", "INVITE", sdp(4000, "8"), "", TSIPCodec::g711a, 0},
      {"UPDATE to PCMA at 97", "UPDATE", sdp(4000, "97\r\na=rtpmap:97 PCMA/8000"), "", TSIPCodec::g711a, 97},
      {"PCMU answered in the ACK", "INVITE", "", sdp(4010, "0"), TSIPCodec::g711u, 0},
      {"PCMA answered in the ACK", "INVITE", "", sdp(4020, "8 101"), TSIPCodec::g711a, 0},
  };
  int cseq = 2;
  for (const auto& s : steps) {
    const int n = cseq++;
    ASSERT_EQ(StatusOf(Ask(*server_, Within(*server_, s.method, "c1", n, s.offer))), "SIP/2.0 200 OK") << s.name;
    if (s.method == "INVITE") Deliver(*server_, Within(*server_, "ACK", "c1", n, s.ackAnswer));
    std::lock_guard<std::mutex> g(receivers_->lock);
    ASSERT_FALSE(receivers_->media.empty()) << s.name;
    EXPECT_EQ(receivers_->media.back().codec, s.codec) << s.name;
    EXPECT_EQ(receivers_->media.back().audiopt, s.audiopt) << s.name;
  }
}

// A re-INVITE without an offer gets ours; the answer comes in the ACK and
// moves the media as an offer would. An answer that takes none of our
// formats leaves nothing to hear: the call is hung up.
TEST_F(SIPAnsweredCalls, ADelayedOfferIsCompletedByTheAnswerInTheAck) {
  AllowCallers({"201"});
  StartRegistered(Config(false));
  AnswerCall("c1");
  auto moves = [&] {
    std::lock_guard<std::mutex> g(receivers_->lock);
    return receivers_->moves;
  };
  const auto ok = Ask(*server_, Within(*server_, "INVITE", "c1", 2));
  ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK");
  const std::string body = SipBody(ok.text);
  // The agent's own offer lists both G.711 formats and telephone-event on its media port. Until
  // the ACK brings an answer the media stay where they were.
  EXPECT_NE(body.find("m=audio " + std::to_string(agent_->RTPPort()) + " RTP/AVP 0 8 101\r\n"), std::string::npos)
      << body;
  EXPECT_NE(body.find("a=sendrecv\r\n"), std::string::npos) << body;
  EXPECT_TRUE(moves().empty()) << "nothing moves before the answer";
  Deliver(*server_, Within(*server_, "ACK", "c1", 2, Sdp(4030)));
  ASSERT_EQ(moves().size(), 1u);
  EXPECT_EQ(moves().back(), std::make_pair(std::string("127.0.0.1"), 4030));
  // The same CSeq with another port: the offer was already answered, so 4040 must be ignored and
  // the moves stay at one.
  Deliver(*server_, Within(*server_, "ACK", "c1", 2, Sdp(4040)));
  EXPECT_EQ(moves().size(), 1u) << "an ACK sent again moves nothing";

  ASSERT_EQ(StatusOf(Ask(*server_, Within(*server_, "INVITE", "c1", 3))), "SIP/2.0 200 OK");
  // The second round answers with type 9 alone, which was not in our offer. The BYE is awaited at
  // the phone, the caller's Contact, and counted from here on.
  const size_t before = phone_->Count();
  Deliver(*server_, Within(*server_, "ACK", "c1", 3,
                           "v=0\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4050 RTP/AVP 9\r\n"));
  Step(2);
  EXPECT_FALSE(phone_->WaitFor("BYE ", before).text.empty()) << "an unusable answer is hung up";
  EXPECT_EQ(moves().size(), 1u);
}

// A registrar forks one INVITE to every binding it holds: the copy meant
// for a stale binding is refused 410, a second copy for ours 482. Each
// refusal's ACK ends that copy's transaction and nothing else, whichever
// ACK comes first: the call keeps the tag of its own 200 (the BYE that
// ends it carries it), and only the 200's ACK answers the offer of a call
// that came without one.
TEST_F(SIPAnsweredCalls, TheAckOfARefusedCopyLeavesTheCallAlone) {
  AllowCallers({"201"});
  StartRegistered(Config(false));
  struct Case {
    const char* name;
    bool stale;  // the refused copy is meant for a stale binding and comes first; else a second copy, after ours
    bool offer;  // the INVITE has an offer; else our 200 makes one, answered in the ACK
    bool refusalAckFirst;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"a stale binding's copy, acknowledged after the call", true, true, false, "SIP/2.0 410 GONE"},
      {"a second copy, acknowledged after the call", false, true, false, "SIP/2.0 482 Loop Detected"},
      {"a stale binding's copy of an INVITE without an offer, acknowledged first", true, false, true,
       "SIP/2.0 410 GONE"},
  };
  auto moves = [&] {
    std::lock_guard<std::mutex> g(receivers_->lock);
    return receivers_->moves;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callid = "fork-" + std::to_string(++n);
    // One copy of the call's INVITE: its Via branch, its Request-URI's rinstance.
    auto copy = [&](const std::string& branch, const std::string& rinstance) {
      // Request-URI, branch and body are changed in the finished text. " SIP/2.0" with a line end
      // directly behind it occurs in the request line only, so rinstance lands at the end of the
      // URI. For a call without an offer the body goes, and with it the type and the old length.
      std::string t = InviteAs("201", "201", callid);
      const std::string ruri = " SIP/2.0\r\n";
      t.insert(t.find(ruri), rinstance);
      const std::string b = ";branch=z9hG4bK-" + callid;
      t.replace(t.find(b), b.size(), ";branch=z9hG4bK-" + branch);
      if (!c.offer) t = t.substr(0, t.find("Content-Type: application/sdp")) + "Content-Length: 0\r\n\r\n";
      return t;
    };
    const std::string refused = copy("refused", c.stale ? ";rinstance=0BADBEEF" : "");
    const std::string ours = copy("ours", ";rinstance=" + rinstance_);
    const auto first = Ask(*server_, c.stale ? refused : ours);
    const auto second = Ask(*server_, c.stale ? ours : refused);
    const TSipDatagram& refusal = c.stale ? first : second;
    ASSERT_EQ(StatusOf(refusal), c.refusal);
    ASSERT_EQ(StatusOf(c.stale ? second : first), "SIP/2.0 200 OK");
    const std::string callTag = TagOf(callid);
    ASSERT_NE(SIPTagOfLine(SipHeader(refusal.text, "To")), callTag) << "the refusal has the call's tag";

    // The ACK of a refusal belongs to the INVITE's transaction: it repeats that copy's Via with
    // its branch and takes its To tag from the refusal. The 200's ACK, built below, is a request
    // of its own with a new branch and the call's tag.
    const std::string refusalAck =
        Lines({"ACK sip:300@" + kAgent + ":" + std::to_string(agentPort_) + " SIP/2.0",
               SipHeader(refused, "Via"), SipHeader(refused, "From"), SipHeader(refusal.text, "To"),
               "Call-ID: " + callid, "CSeq: 1 ACK"});
    const std::string callAck = Within(*server_, "ACK", callid, 1, c.offer ? "" : Sdp(4060));
    Deliver(*server_, c.refusalAckFirst ? refusalAck : callAck);
    Deliver(*server_, c.refusalAckFirst ? callAck : refusalAck);
    if (!c.offer) {
      ASSERT_FALSE(moves().empty()) << "the answer in the call's ACK was not taken";
      EXPECT_EQ(moves().back(), std::make_pair(std::string("127.0.0.1"), 4060));
    }

    const size_t before = phone_->Count();
    // Makes the recording receiver ask for a hang-up, as the real one does when a page times out.
    // The agent sees it in the next ticks and sends the BYE.
    receivers_->hangup = true;
    Step(2);
    const auto bye = phone_->WaitFor("BYE ", before);
    ASSERT_FALSE(bye.text.empty()) << "the caller got no BYE";
    EXPECT_EQ(SipHeader(bye.text, "From"), "From: <sip:300@" + kAgent + ">;tag=" + callTag);
    EXPECT_EQ(SipHeader(bye.text, "To"), "To: <sip:201@" + kServer + ">;tag=tag-" + callid);
    EXPECT_EQ(receivers_->alive.load(), 0);
  }
}

// A trunk set to send its keys by INFO pages as one that sends them in its
// RTP: each key reaches the receiver once, in order.
TEST_F(SIPAnsweredCalls, KeysSentByInfoReachTheCallsReceiverOnceEach) {
  AllowCallers({"201"});
  StartRegistered(Config(false));
  AnswerCall("c1");
  struct Case {
    const char* name;
    std::string type, body;
    int cseq;
  };
  // The third row has the number of the second, so it is a retransmission: it gets its 200 but no
  // second key. "?" is a new request and answered too, yet adds nothing. "#" arrives as 11, which
  // leaves 1, 2 and 11.
  const std::vector<Case> cases = {
      {"relay 1", "application/dtmf-relay", "Signal=1\r\nDuration=160\r\n", 2},
      {"relay 2", "application/dtmf-relay", "Signal=2\r\nDuration=160\r\n", 3},
      {"relay 2 sent again", "application/dtmf-relay", "Signal=2\r\nDuration=160\r\n", 3},
      {"bare #", "application/dtmf", "#", 4},
      {"not a key", "application/dtmf", "?", 5},
  };
  for (const auto& c : cases) {
    const auto got = Ask(*server_, WithBodyType(Within(*server_, "INFO", "c1", c.cseq, c.body), c.type));
    EXPECT_EQ(StatusOf(got), "SIP/2.0 200 OK") << c.name;
  }
  std::lock_guard<std::mutex> g(receivers_->lock);
  EXPECT_EQ(receivers_->keys, (std::vector<int>{1, 2, 11}));
}

// A caller whose offer has no G.711 over plain RTP is told so and not
// answered with formats it never offered; G.711 anywhere in the list pages.
TEST_F(SIPAnsweredCalls, AnOfferWithNothingToPageIsRefusedWithAWarning) {
  AllowCallers({"201"});
  StartRegistered(Config(false));
  struct Case {
    const char* name;
    std::string media;
    std::string want, answered;  // the answer's m= line for a 200
  };
  const std::vector<Case> cases = {
      {"G.722 only", "m=audio 4000 RTP/AVP 9 101\r\na=rtpmap:101 telephone-event/8000",
       "SIP/2.0 488 Not Acceptable Here", ""},
      {"Opus only", "m=audio 4000 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2", "SIP/2.0 488 Not Acceptable Here",
       ""},
      {"SRTP only", "m=audio 4000 RTP/SAVP 0 8", "SIP/2.0 488 Not Acceptable Here", ""},
      {"G.711 after Opus, no telephone-event",
       "m=audio 4000 RTP/AVP 111 8\r\na=rtpmap:111 opus/48000/2\r\na=ptime:40", "SIP/2.0 200 OK",
       "RTP/AVP 8\r\n"},
      {"IP6 audio only", "m=audio 4000 RTP/AVP 0\r\nc=IN IP6 ::1", "SIP/2.0 488 Not Acceptable Here", ""},
      {"a port beyond 65535", "m=audio 99999 RTP/AVP 0", "SIP/2.0 488 Not Acceptable Here", ""},
      {"IP6 audio first, IP4 audio second", "m=audio 4000 RTP/AVP 0\r\nc=IN IP6 ::1\r\nm=audio 4002 RTP/AVP 0",
       "SIP/2.0 200 OK", "m=audio 0 RTP/AVP 0\r\nm=audio"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string callid = "o-" + std::to_string(++n);
    std::string invite = InviteAs("201", "201", callid);
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n" + c.media + "\r\n";
    invite = invite.substr(0, invite.find("Content-Length:")) + "Content-Length: " + std::to_string(sdp.size()) +
             "\r\n\r\n" + sdp;
    const auto got = Ask(*server_, invite);
    ASSERT_EQ(StatusOf(got), c.want) << c.name;
    if (c.answered.empty()) {
      EXPECT_EQ(SipHeader(got.text, "Warning"), "Warning: 305 " + kAgent + " \"Incompatible media format\"")
          << c.name;
      EXPECT_EQ(receivers_->alive.load(), 0) << c.name;
      Deliver(*server_, Within(*server_, "ACK", callid, 1));
    } else {
      const std::string body = SipBody(got.text);
      EXPECT_NE(body.find(c.answered), std::string::npos) << c.name << "\n" << body;
      {
        std::lock_guard<std::mutex> g(receivers_->lock);
        ASSERT_FALSE(receivers_->started.empty()) << c.name;
        EXPECT_EQ(receivers_->started.back().host, "127.0.0.1") << c.name;
        // In the row with two audio lines the first is turned down with port 0 in the answer and
        // the page goes to the second, on 4002. The other accepted row has one line, on 4000.
        EXPECT_EQ(receivers_->started.back().port, c.media.find("4002") != std::string::npos ? 4002 : 4000)
            << c.name << ": the page takes the line it can send to";
      }
      // Neither of the accepted offers names telephone-event, so the answer must not bring it up.
      EXPECT_EQ(body.find("telephone-event"), std::string::npos) << c.name;
      Deliver(*server_, Within(*server_, "ACK", callid, 1));
      EXPECT_EQ(StatusOf(Ask(*server_, Within(*server_, "BYE", callid, 2))), "SIP/2.0 200 OK") << c.name;
    }
  }
}

TEST_F(SIPAnsweredCalls, APageTimeOutAndTheAgentsEndHangUpTheCaller) {
  AllowCallers({"201"});
  struct Case {
    const char* name;
    bool stopAgent;  // else the receiver's time-out asks for the hang-up
    bool acked;
    bool bareContact = false;  // the caller's Contact without angle brackets
  };
  const std::vector<Case> cases = {
      {"page time-out", false, true},
      {"page time-out, a Contact without angle brackets", false, true, true},
      {"the agent stops (program shutdown)", true, true},
      {"the agent stops before the caller's ACK", true, false},
  };
  for (const auto& c : cases) {
    StartRegistered(Config(false));
    const size_t before = phone_->Count();
    std::string invite = InviteAs("201", "201", "h1");
    const std::string target = "sip:201@" + kPhone + ":" + std::to_string(phone_->Port());
    if (c.bareContact) {
      // The 10 is the length of "Contact: <" and the 1 the closing bracket. Without brackets
      // ";expires=3600" belongs to the header and not to the address, so the BYE's request line
      // must not contain it.
      const size_t at = invite.find("Contact: <" + target + ">");
      ASSERT_NE(at, std::string::npos);
      invite.replace(at, 10 + target.size() + 1, "Contact: " + target + ";expires=3600");
    }
    const auto ok = Ask(*server_, invite);
    ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK") << c.name;
    // In the last case the ACK is held back. The agent has sent its 200 and so is in a call, which
    // it must end with a BYE just as it does after an ACK.
    if (c.acked) Deliver(*server_, Within(*server_, "ACK", "h1", 1));
    if (c.stopAgent) {
      agent_->TerminateAndWait();
    } else {
      receivers_->hangup = true;
      Step(2);
    }
    const auto bye = phone_->WaitFor("BYE ", before);
    ASSERT_FALSE(bye.text.empty()) << c.name << ": the caller got no BYE";
    EXPECT_EQ(bye.text.substr(0, bye.text.find("\r\n")), "BYE " + target + " SIP/2.0") << c.name;
    EXPECT_EQ(SipHeader(bye.text, "Call-ID"), "Call-ID: h1") << c.name;
    EXPECT_EQ(SipHeader(bye.text, "From"), "From: <sip:300@" + kAgent + ">;tag=" + TagOf("h1")) << c.name;
    EXPECT_EQ(SipHeader(bye.text, "To"), "To: <sip:201@" + kServer + ">;tag=tag-h1") << c.name;
    EXPECT_EQ(receivers_->alive.load(), 0) << c.name;
    agent_.reset();
  }
}

// A second caller whose INVITE is handled as the first call times out:
// the BYE is the first call's, whichever comes first in the tick, and the
// second caller is either refused busy (it came while the first was still
// in its call) or answered and left in its call; its own hang-up, by BYE
// or by CANCEL, leaves the first caller's BYE going.
TEST_F(SIPAnsweredCalls, ATimeOutsHangUpGoesToItsOwnCallWhateverCallerComesNext) {
  AllowCallers({"201", "202"});
  struct Case {
    const char* name;
    int ticksBefore;  // ticks between the second INVITE and the time-out; 0: in the same tick
    std::string want;
    const char* secondEnds = "BYE";  // how the second caller, answered, hangs up
  };
  const std::vector<Case> cases = {
      {"second caller a tick before the time-out", 1, "SIP/2.0 486 BUSY HERE"},
      {"second caller in the tick of the time-out", 0, "SIP/2.0 200 OK"},
      {"second caller a tick after the time-out", -1, "SIP/2.0 200 OK"},
      {"second caller a tick after the time-out, then cancelling", -1, "SIP/2.0 200 OK", "CANCEL"},
  };
  for (const auto& c : cases) {
    StartRegistered(Config(false));
    AnswerCall("a1");
    const size_t phoneBefore = phone_->Count();
    const size_t serverBefore = server_->Count();
    // Puts the INVITE into the agent's queue without letting a tick run, so that the test decides
    // in which tick it is handled. Deliver would use up a tick of its own and blur the order.
    auto queueInvite = [&] {
      server_->Send(kAgent, agentPort_, InviteAs("202", "202", "b1"));
      ASSERT_TRUE(WaitUntil([&] { return agent_->QueuedDatagrams() > 0; }, 30s));
    };
    // The three branches place the INVITE before, in and after the tick in which the hang-up is
    // seen. In the middle one both wait for the same tick, and whichever the agent takes first,
    // the second caller must get a 200.
    if (c.ticksBefore > 0) {
      queueInvite();
      Step(c.ticksBefore);
      receivers_->hangup = true;
      Step();
    } else if (c.ticksBefore == 0) {
      receivers_->hangup = true;
      queueInvite();
      Step();
    } else {
      receivers_->hangup = true;
      Step();
      queueInvite();
      Step();
    }
    const auto answer = server_->WaitFor("SIP/2.0", serverBefore);
    EXPECT_EQ(StatusOf(answer), c.want) << c.name;
    EXPECT_EQ(SipHeader(answer.text, "Call-ID"), "Call-ID: b1") << c.name;
    const auto bye = phone_->WaitFor("BYE ", phoneBefore);
    ASSERT_FALSE(bye.text.empty()) << c.name << ": the first caller got no BYE";
    EXPECT_EQ(SipHeader(bye.text, "Call-ID"), "Call-ID: a1") << c.name;
    EXPECT_EQ(SipHeader(bye.text, "To"), "To: <sip:201@" + kServer + ">;tag=tag-a1") << c.name;
    const bool answered = c.want == "SIP/2.0 200 OK";
    EXPECT_EQ(receivers_->alive.load(), answered ? 1 : 0) << c.name;
    EXPECT_EQ(agent_->ReceiverRunning(), answered) << c.name;
    if (answered) {
      // The first caller's BYE is still unanswered while the second call ends. A hang-up that
      // cleared one state shared by both calls would also stop the BYE's repeats, which is what
      // the wait for a second copy checks.
      const int cseq = std::string(c.secondEnds) == "BYE" ? 2 : 1;  // a CANCEL names the INVITE
      EXPECT_EQ(StatusOf(Ask(*server_, Within(*server_, c.secondEnds, "b1", cseq))), "SIP/2.0 200 OK")
          << c.name << ": the second call was still in progress";
      // The second caller hung up first: the first's BYE, still
      // unanswered, goes on.
      Step(45);  // longer than a retransmission waits
      // The resent BYE is on its way once the ticks have run; the phone's
      // own thread takes it when the machine lets it.
      EXPECT_TRUE(phone_->WaitForCount("BYE ", 2)) << c.name << ": the first caller's BYE was given up";
    }
    // The first caller's answer to its BYE ends that transaction only.
    Deliver(*phone_, Answer(bye, "200 OK", {}));
    // Taken after the answer has been handled, so the 45 ticks that follow, enough for a repeat,
    // must add nothing. A refused second caller leaves the phone with exactly one BYE.
    const size_t byes = phone_->CountStartingWith("BYE ");
    if (!answered) {
      EXPECT_EQ(byes, 1u) << c.name << ": more than one BYE at the time-out";
    }
    Step(45);
    EXPECT_EQ(phone_->CountStartingWith("BYE "), byes) << c.name << ": the BYE, answered, was sent again";
    agent_.reset();
    server_.reset();
    // A new phone starts with an empty record; the counts of BYEs above are absolute and would
    // otherwise include those of the case before.
    phone_ = std::make_unique<TSipUdpPeer>(kPhone);
  }
}

// Lines of a message's head that start with prefix, in order.
std::vector<std::string> HeadLinesStartingWith(const std::string& message, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : SipHeadLines(message))
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

// Proxies that record-route stay in the call: the answer carries every
// Record-Route back as received, and the hang-up goes along them, to the
// first, with the caller's Contact as its target.
TEST_F(SIPAnsweredCalls, ARecordRoutedCallIsAnsweredWithEveryRouteAndHungUpAlongThem) {
  AllowCallers({"201"});
  TSipUdpPeer first("127.0.17.6"), second("127.0.17.7");
  const std::string firstUri = "sip:127.0.17.6:" + std::to_string(first.Port());
  const std::string r1 = "<" + firstUri + ";lr>";
  const std::string r2 = "<sip:127.0.17.7:" + std::to_string(second.Port()) + ";lr>";
  struct Case {
    const char* name;
    std::vector<std::string> recordRoutes;  // as the INVITE carries them
    std::string requestLine;                // of the BYE; @CONTACT@ the caller's Contact
    std::vector<std::string> routes;        // the BYE's Route lines
  };
  // The callee uses the routes in the order received. A first proxy with ;lr leaves the Contact as
  // the request's target. One without it is a strict router: its own address becomes the target
  // and the Contact moves to the end of the Route lines.
  const std::vector<Case> cases = {
      {"two proxies, a header each", {"Record-Route: " + r1, "Record-Route: " + r2}, "BYE @CONTACT@ SIP/2.0",
       {"Route: " + r1, "Route: " + r2}},
      {"two proxies in one header", {"Record-Route: " + r1 + ", " + r2}, "BYE @CONTACT@ SIP/2.0",
       {"Route: " + r1, "Route: " + r2}},
      {"a strict router first", {"Record-Route: <" + firstUri + ">", "Record-Route: " + r2},
       "BYE " + firstUri + " SIP/2.0", {"Route: " + r2, "Route: <@CONTACT@>"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartRegistered(Config(false));
    const std::string callid = "rr" + std::to_string(++n);
    const std::string contact = "sip:201@" + kPhone + ":" + std::to_string(phone_->Port());
    auto withContact = [&](std::string s) {
      if (const size_t at = s.find("@CONTACT@"); at != std::string::npos) s.replace(at, 9, contact);
      return s;
    };
    std::string invite = InviteAs("201", "201", callid);
    std::string rr;
    for (const auto& l : c.recordRoutes) rr += l + "\r\n";
    // Inserted before From, so several Record-Route lines keep their order. The answer has to
    // repeat them line by line, including two routes that share one line.
    invite.insert(invite.find("From: "), rr);
    const auto ok = Ask(*server_, invite);
    ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(HeadLinesStartingWith(ok.text, "Record-Route:"), c.recordRoutes);
    Deliver(*server_, Within(*server_, "ACK", callid, 1));

    const size_t before = first.Count();
    const size_t phoneByes = phone_->CountStartingWith("BYE ");
    const size_t byes = first.CountStartingWith("BYE ");
    receivers_->hangup = true;
    Step(2);
    const auto bye = first.WaitFor("BYE ", before);
    ASSERT_FALSE(bye.text.empty()) << "the first proxy got no BYE";
    EXPECT_EQ(bye.text.substr(0, bye.text.find("\r\n")), withContact(c.requestLine));
    std::vector<std::string> routes;
    for (const auto& r : c.routes) routes.push_back(withContact(r));
    EXPECT_EQ(HeadLinesStartingWith(bye.text, "Route:"), routes);
    EXPECT_EQ(phone_->CountStartingWith("BYE "), phoneByes) << "the BYE went around the proxies";
    // The proxy's answer is heard and ends the retransmissions.
    const uint64_t dropped = agent_->DroppedDatagrams();
    Deliver(first, Answer(bye, "200 OK", {}));
    // The proxy's address is neither the server's nor the phone's. Its reply must still be taken,
    // because the BYE was sent there; dropped, it would leave the BYE repeating.
    EXPECT_EQ(agent_->DroppedDatagrams(), dropped) << "the answer from the route was dropped";
    Step(45);
    EXPECT_EQ(first.CountStartingWith("BYE "), byes + 1)
        << "the answered BYE was sent again";
    agent_.reset();
  }
}

TEST_F(SIPAnsweredCalls, AStrangersFloodDelaysNeitherTheRegistrarsChallengeNorACall) {
  AllowCallers({"201"});
  server_ = std::make_unique<TSipUdpPeer>(kServer);
  auto cfg = Config(false);
  cfg.port = server_->Port();
  Start(cfg);
  TSipUdpPeer stranger(kStranger);
  std::atomic<bool> stop{false};
  // About 200 junk datagrams a second for as long as the exchange lasts.
  std::thread flood([&] {
    for (int n = 0; !stop; ++n) {
      stranger.Send(kAgent, agentPort_, "SIP/2.0 200 OK\r\nCSeq: " + std::to_string(n) + " REGISTER\r\n\r\n");
      std::this_thread::sleep_for(5ms);
    }
  });
  // Stops and joins the thread on each way out of the test, as the ASSERTs below return early and
  // a std::thread destroyed while still joinable ends the program. Declared after the thread and
  // the flag, it is destroyed before them.
  struct TStopFlood {
    std::atomic<bool>& stop;
    std::thread& t;
    ~TStopFlood() {
      stop = true;
      t.join();
    }
  } stopFlood{stop, flood};
  ASSERT_TRUE(WaitUntil([&] { return agent_->DroppedDatagrams() >= 20; }, 5s)) << "the flood did not start";
  // Each answer of the server is handled in the tick after it arrives.
  auto serve = [&](const std::string& text) {
    server_->Send(kAgent, agentPort_, text);
    ASSERT_TRUE(WaitUntil([&] { return agent_->QueuedDatagrams() > 0; }, 5s));
    Step();
  };
  const auto reg = server_->WaitFor("REGISTER");
  ASSERT_FALSE(reg.text.empty());
  size_t before = server_->Count();
  serve(Answer(reg, "401 Unauthorized", {"WWW-Authenticate: Digest realm=\"site\", nonce=\"n1\", qop=\"auth\""}));
  const auto authed = server_->WaitFor("REGISTER", before);
  ASSERT_FALSE(SipHeader(authed.text, "Authorization").empty()) << "the challenge was not answered";
  const std::string from = SipHeader(authed.text, "From");
  tag_ = from.substr(from.find("tag=") + 4);
  serve(Answer(authed, "200 OK", {"Expires: 600"}));
  ASSERT_TRUE(agent_->lregistered);
  before = server_->Count();
  serve(InviteAs("201", "201", "f1"));
  EXPECT_EQ(StatusOf(server_->WaitFor("SIP/2.0", before)), "SIP/2.0 200 OK") << "the call was not answered";
  // One tick has emptied the queue although the flood goes on, so the stranger's datagrams do not
  // take up places in it.
  EXPECT_EQ(agent_->QueuedDatagrams(), 0u);
}

// The callee picks up just as the call is given up, so its 200 crosses the CANCEL. The agent then
// has a call it no longer wants and must acknowledge it and hang up at once, both straight to the
// callee's Contact. Nothing is played, and the extension stays free.
TEST_F(SIPAgentOutgoing, A200AfterTheCallWasGivenUpIsAcknowledgedAndHungUp) {
  gSettings.SetSIPDestDontRegister(true);
  gSettings.SetEnableSIPDest(true);
  gSettings.SetStartingRTPPort(-1);
  TSipUdpPeer callee("127.0.17.5");
  struct Case {
    const char* name;
    bool timeOut;  // else the manager's stop request
  };
  const std::vector<Case> cases = {{"the INVITE timed out", true}, {"a stop request while it rang", false}};
  for (const auto& c : cases) {
    server_ = std::make_unique<TSipUdpPeer>(kServer);
    Start(Config(true));
    const auto invite = PlaceCall();
    ASSERT_FALSE(invite.text.empty()) << c.name;
    // Something has to be heard from the callee first, as a CANCEL is held back until then and the
    // wait for it below would fail.
    Deliver(*server_, Answer(invite, "180 Ringing", {}));
    if (c.timeOut) {
      // 302 ticks go past the INVITE's limit of 300, the 15 s time-out. The other case gives up
      // through stoptest and needs just a tick or two.
      Step(302);
    } else {
      agent_->stoptest = true;
      Step(2);
    }
    ASSERT_FALSE(server_->WaitFor("CANCEL ").text.empty()) << c.name;
    const size_t before = callee.Count();
    // A phone's 200: its Contact and the To tag of its side.
    std::string ok = Answer(invite, "200 OK",
                            {"Contact: <sip:400@127.0.17.5:" + std::to_string(callee.Port()) + ">",
                             "Content-Type: application/sdp"},
                            "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n");
    const std::string to = SipHeader(invite.text, "To");
    ok.replace(ok.find(to), to.size(), to + ";tag=callee1");
    Deliver(*server_, ok);
    const auto ack = callee.WaitFor("ACK ", before);
    const auto bye = callee.WaitFor("BYE ", before);
    ASSERT_FALSE(ack.text.empty()) << c.name << ": no ACK";
    ASSERT_FALSE(bye.text.empty()) << c.name << ": no BYE";
    EXPECT_EQ(SipHeader(bye.text, "Call-ID"), SipHeader(invite.text, "Call-ID")) << c.name;
    EXPECT_EQ(SipHeader(bye.text, "From"), SipHeader(invite.text, "From")) << c.name;
    EXPECT_EQ(SipHeader(bye.text, "To"), to + ";tag=callee1") << c.name;
    EXPECT_FALSE(agent_->SenderRunning()) << c.name << ": nothing is played into a call given up";
    EXPECT_FALSE(agent_->sending) << c.name;
    agent_.reset();
  }
}

// A call placed through proxies that record-route: the ACK of its 200 and
// its BYE go to the proxy nearest to us (the answer's last Record-Route),
// naming every proxy in the order they are passed.
TEST_F(SIPAgentOutgoing, APlacedCallsAckAndByeFollowTheAnswersRoutesInReverse) {
  gSettings.SetSIPDestDontRegister(true);
  gSettings.SetEnableSIPDest(true);
  gSettings.SetStartingRTPPort(-1);
  TSipUdpPeer nearProxy("127.0.17.6"), farProxy("127.0.17.7"), callee("127.0.17.5");
  const std::string nearRoute = "<sip:127.0.17.6:" + std::to_string(nearProxy.Port()) + ";lr>";
  const std::string farRoute = "<sip:127.0.17.7:" + std::to_string(farProxy.Port()) + ";lr>";
  server_ = std::make_unique<TSipUdpPeer>(kServer);
  Start(Config(true));
  const auto invite = PlaceCall();
  ASSERT_FALSE(invite.text.empty());
  const std::string target = "sip:400@127.0.17.5:" + std::to_string(callee.Port());
  std::string ok = Answer(invite, "200 OK",
                          {"Record-Route: " + farRoute, "Record-Route: " + nearRoute, "Contact: <" + target + ">",
                           "Content-Type: application/sdp"},
                          "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n");
  const std::string to = SipHeader(invite.text, "To");
  ok.replace(ok.find(to), to.size(), to + ";tag=callee2");
  Deliver(*server_, ok);
  const auto ack = nearProxy.WaitFor("ACK ");
  ASSERT_FALSE(ack.text.empty()) << "the nearest proxy got no ACK";
  EXPECT_EQ(ack.text.substr(0, ack.text.find("\r\n")), "ACK " + target + " SIP/2.0");
  EXPECT_EQ(HeadLinesStartingWith(ack.text, "Route:"),
            (std::vector<std::string>{"Route: " + nearRoute, "Route: " + farRoute}));
  EXPECT_TRUE(HeadLinesStartingWith(ack.text, "Record-Route:").empty());

  agent_->stoptest = true;
  Step(2);
  const auto bye = nearProxy.WaitFor("BYE ");
  ASSERT_FALSE(bye.text.empty()) << "the nearest proxy got no BYE";
  EXPECT_EQ(bye.text.substr(0, bye.text.find("\r\n")), "BYE " + target + " SIP/2.0");
  EXPECT_EQ(HeadLinesStartingWith(bye.text, "Route:"),
            (std::vector<std::string>{"Route: " + nearRoute, "Route: " + farRoute}));
  EXPECT_EQ(SipHeader(bye.text, "To"), to + ";tag=callee2");
  // The near proxy is a plain recorder that passes nothing on. A datagram at the callee or the far
  // proxy can therefore only have come from the agent directly, past the route it was given.
  EXPECT_EQ(callee.Count(), 0u) << "a request went around the proxies";
  EXPECT_EQ(farProxy.Count(), 0u);
}
}  // namespace
}  // namespace siptest
