// Paging calls as a site makes them: kamailio is the digest registrar and
// proxy (it does not record-route, so the phones send in-dialog requests
// straight), baresip phones call the local extension through it, key the
// zone code and speak; the extension's user agent and the real call
// receiver page the zone's PC client.
#include <netinet/in.h>

#include <filesystem>

#include "peers/natrouter.h"
#include "peers/realsippeers.h"
#include "playback/rtptestutil.h"
#include "sip/rtpreceiveth.h"
#include "sip/programcallutil.h"
#include "sip/sipmanagertestutil.h"

namespace siptest {
namespace {

const std::string kProxy = "127.0.31.1";
// baresip binds its media socket to no address, so the kernel sends its
// RTP from 127.0.0.1 whatever address it signals from: the phones live
// there, each on ports of its own, so their media comes from where their
// SDP says.
const std::string kPhoneA = "127.0.0.1";
const std::string kPhoneB = "127.0.0.1";
const std::string kProxyPC = "127.0.31.9";

bool Bindable(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A phone listens on its SIP port over UDP and TCP and on the next port for
// TLS, and fails to start when any of them is taken: all three must be free,
// and below the kernel's range, which other tests' connections draw from.
uint16_t FreePhonePort() {
  for (int tries = 0; tries < 200; ++tries) {
    const uint16_t port = FreeTcpPort();
    if (port != 0 && port < 65535 && Bindable(SOCK_DGRAM, port) && Bindable(SOCK_STREAM, port + 1)) return port;
  }
  return FreeTcpPort();
}

// Moves the manual clock with real time, so the agent's ticks keep pace
// with the phones' own timers.
class TRealTimePump {
 public:
  explicit TRealTimePump(std::shared_ptr<TManualClock> clock) : clock_(std::move(clock)) {
    thread_ = std::thread([this] {
      while (!quit_) {
        std::this_thread::sleep_for(10ms);
        clock_->Advance(10ms);
      }
    });
  }
  ~TRealTimePump() {
    quit_ = true;
    thread_.join();
  }

 private:
  std::shared_ptr<TManualClock> clock_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// Dials the extension 300 at the proxy; the answer's event (established or
// closed), or "" when neither came.
std::string DialExtension(TBaresip& phone, const std::string& proxy, uint16_t proxyPort) {
  const size_t from = phone.EventCount();
  phone.Command("dial", "sip:300@" + proxy + ":" + std::to_string(proxyPort));
  for (int i = 0; i < 150; ++i) {
    for (const char* type : {"CALL_ESTABLISHED", "CALL_CLOSED"}) {
      const std::string e = phone.WaitEvent(type, from, 0ms);
      if (!e.empty()) return e;
    }
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

class SIPPagingThroughAProxy : public TSipAgentFixture {
 protected:
  void SetUp() override {
    if (!TKamailio::Available()) GTEST_SKIP() << "kamailio is not installed";
    if (!TBaresip::Available()) GTEST_SKIP() << "baresip is not installed";
    TSipAgentFixture::SetUp();
    SetSIPCallReceiverFactory(CreateSIPCallReceiver);
    SetPCClientPlayer(std::make_shared<TOnePCClient>("Office", kProxyPC));
    gSettings.SetEnablePCClients(true);
    gSettings.SetSIPPCUseRTP(true);
    gSettings.SetSIPPCRTPPort(pc_.Port());
    gSettings.SetSIPCodeTimeout(0);
    gSettings.SetSIPPageTimeout(0);
    ASSERT_TRUE(GlobalDBRunCommandText("insert into zone (zoneid,zonename,enabled,sipcode) values (4,'Hall',1,'1')"));
    ASSERT_TRUE(GlobalDBRunCommandText("insert into zoneplayer (zoneid,playername) values (4,'Office')"));
    folder_ = std::filesystem::path(gAppDir()) / "proxy";
    proxyPort_ = FreeUdpPort(kProxy);
    proxy_ = std::make_unique<TKamailio>(folder_ / "kamailio", kProxy, proxyPort_,
                                         std::vector<TSipAccount>{{"201", "pw201"}, {"202", "pw202"}, {"300", "pw300"}});
    wav_ = WritePCMWav(folder_ / "voice.wav", TestTone(8000 * 30, 8000, 800.0), 8000);
    auto cfg = Config(false, "300");
    cfg.host = kProxy;
    cfg.port = proxyPort_;
    cfg.password = "pw300";
    cfg.sipzoneid = 0;  // the caller keys the zone
    UseFreeLocalRTPPort(cfg);
    Start(cfg);
    pump_ = std::make_unique<TRealTimePump>(clock_);
    ASSERT_TRUE(WaitUntil([&] { return agent_->lregistered.load(); }, 15s)) << proxy_->Log();
  }
  void TearDown() override {
    phones_.clear();
    agent_.reset();
    pump_.reset();
    proxy_.reset();
    SetPCClientPlayer(nullptr);
    TSipAgentFixture::TearDown();
  }
  TBaresip& Phone(const std::string& address, const std::string& user, bool video = false) {
    phones_.push_back(std::make_unique<TBaresip>(folder_ / ("phone" + user), address, FreePhonePort(),
                                                 FreeTcpPort(), TSipAccount{user, "pw" + user},
                                                 kProxy + ":" + std::to_string(proxyPort_), wav_, video));
    TBaresip& p = *phones_.back();
    EXPECT_TRUE(WaitUntil([&] { return proxy_->Registered(user); }, 15s)) << p.Log();
    return p;
  }
  std::string Dial(TBaresip& phone) { return DialExtension(phone, kProxy, proxyPort_); }
  // Keys the zone code and waits for the zone to hear the caller.
  bool KeyZoneAndHear(TBaresip& phone) {
    phone.Command("sndcode", "1");
    std::this_thread::sleep_for(300ms);
    phone.Command("sndcode", "#");
    return WaitUntil([&] { return pc_.Count() >= 25; }, 15s);
  }
  bool Hears(size_t more) {
    const size_t n = pc_.Count();
    return WaitUntil([&] { return pc_.Count() >= n + more; }, 10s);
  }

  TUdpCapture pc_{0, kProxyPC};
  std::filesystem::path folder_, wav_;
  uint16_t proxyPort_ = 0;
  std::unique_ptr<TKamailio> proxy_;
  std::unique_ptr<TRealTimePump> pump_;
  std::vector<std::unique_ptr<TBaresip>> phones_;
};

TEST_F(SIPPagingThroughAProxy, AnAllowedCallerPagesTheZoneThroughHoldAndResumeUntilItHangsUp) {
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
  TBaresip& a = Phone(kPhoneA, "201");
  const std::string answer = Dial(a);
  ASSERT_NE(answer.find("CALL_ESTABLISHED"), std::string::npos) << answer << a.Log() << proxy_->Log();
  ASSERT_TRUE(KeyZoneAndHear(a)) << "the zone does not hear the caller\n" << a.Log();
  a.Command("hold");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(agent_->ReceiverRunning()) << "hold ended the page";
  a.Command("resume");
  EXPECT_TRUE(Hears(25)) << "the zone no longer hears the caller after the resume";
  EXPECT_TRUE(agent_->ReceiverRunning());
  a.Command("hangup");
  EXPECT_TRUE(WaitUntil([&] { return !agent_->ReceiverRunning(); }, 10s)) << "the caller's BYE did not end the page";
  const auto lines = LogLines();
  // baresip's Contact user is not its extension; From names it.
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Allowed invite from 201"), 1) << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "sipudpthread: Processed re-invite"), 2) << "hold and resume";
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Received BYE"), 1);
}

// A video phone offers its camera's stream beside the audio; the extension
// refuses the video in its place. When the camera goes off (a re-INVITE
// with the video receive-only or inactive) the audio stays both ways and
// the page goes on.
TEST_F(SIPPagingThroughAProxy, AVideoPhoneThatTurnsItsCameraOffKeepsPaging) {
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
  TBaresip& a = Phone(kPhoneA, "201", true);
  ASSERT_NE(Dial(a).find("CALL_ESTABLISHED"), std::string::npos) << a.Log() << proxy_->Log();
  ASSERT_TRUE(KeyZoneAndHear(a)) << "the zone does not hear the caller\n" << a.Log();
  for (const char* direction : {"recvonly", "inactive"}) {
    SCOPED_TRACE(direction);
    const size_t from = a.EventCount();
    a.Command("video_dir", direction);
    // The phone hears the extension's answer to its re-INVITE.
    ASSERT_NE(a.WaitEvent("CALL_REMOTE_SDP", from), "") << "no answer to a re-INVITE\n" << a.Log();
    EXPECT_TRUE(Hears(25)) << "the zone no longer hears the caller\n" << a.Log();
    EXPECT_TRUE(agent_->ReceiverRunning());
  }
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "sipudpthread: Processed re-invite"), 2) << TTestLog::Joined(lines);
  int answers = 0;
  for (const auto& l : lines) {
    if (l.find("Sending to") == std::string::npos || l.find("SIP/2.0 200 OK") == std::string::npos ||
        l.find(" INVITE\\r\\n") == std::string::npos)
      continue;
    ++answers;
    EXPECT_NE(l.find("m=video 0 "), std::string::npos) << "the video was not refused in its place\n" << l;
    EXPECT_EQ(l.find("a=sendonly"), std::string::npos) << "the audio was answered send-only\n" << l;
  }
  EXPECT_GE(answers, 3) << "the call's and the two re-INVITEs' answers\n" << TTestLog::Joined(lines);
}

// Phones that ask more of the SDP and RTP than baresip does, written by
// hand: each calls through the proxy (answering its digest challenge), keys
// "1#" and is heard by the zone, byte for byte.
TEST_F(SIPPagingThroughAProxy, OffersAndPacketsOfOtherPhonesPageTheZone) {
  using namespace programcall;
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
  struct Case {
    const char* name;
    std::vector<std::string> sdp;  // after o= and s=; @PORT@ the phone's media port
    int eventPt;
    TRtpLayout layout;
  };
  const std::vector<Case> cases = {
      {"telephone-event at 48000 Hz first, at 8000 Hz second",
       {"c=IN IP4 127.0.0.1", "t=0 0", "m=audio @PORT@ RTP/AVP 0 101 100", "a=rtpmap:0 PCMU/8000",
        "a=rtpmap:101 telephone-event/48000", "a=rtpmap:100 telephone-event/8000"},
       100, {}},
      {"a silent session address, the real one on the audio line",
       {"c=IN IP4 127.0.0.77", "t=0 0", "m=audio @PORT@ RTP/AVP 0 101", "c=IN IP4 127.0.0.1",
        "a=rtpmap:101 telephone-event/8000"},
       101, {}},
      {"RTP with CSRCs, an extension and padding",
       {"c=IN IP4 127.0.0.1", "t=0 0", "m=audio @PORT@ RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000"}, 101,
       {2, 1, 3}},
  };
  const std::string proxy = kProxy + ":" + std::to_string(proxyPort_);
  const std::string uri = "sip:300@" + proxy;
  std::vector<uint16_t> mediaPorts;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    TSipUdpPeer phone(kPhoneA);
    TUdpSocket media;
    media.Bind(kPhoneA, 0);
    mediaPorts.push_back(media.LocalPort());
    std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n";
    for (const auto& l : c.sdp) body += l + "\r\n";
    const size_t at = body.find("@PORT@");
    body.replace(at, 6, std::to_string(media.LocalPort()));
    const std::string self = kPhoneA + ":" + std::to_string(phone.Port());
    const std::string from = "From: <sip:201@" + kProxy + ">;tag=hp" + std::to_string(n);
    const std::string callid = "Call-ID: hand-" + std::to_string(n) + "@" + kPhoneA;
    auto via = [&](const std::string& branch) { return "Via: SIP/2.0/UDP " + self + ";branch=z9hG4bK-" + branch; };
    auto invite = [&](int cseq, const std::string& extra) {
      std::vector<std::string> l = {"INVITE " + uri + " SIP/2.0",
                                    via("inv" + std::to_string(n) + "-" + std::to_string(cseq)),
                                    from,
                                    "To: <" + uri + ">",
                                    callid,
                                    "CSeq: " + std::to_string(cseq) + " INVITE",
                                    "Contact: <sip:201@" + self + ">",
                                    "Max-Forwards: 70",
                                    "Content-Type: application/sdp"};
      if (!extra.empty()) l.push_back(extra);
      return Lines(l, body);
    };
    size_t before = phone.Count();
    phone.Send(kProxy, proxyPort_, invite(1, ""));
    const TSipDatagram challenge = phone.WaitFor("SIP/2.0 407", before, 10s);
    ASSERT_FALSE(challenge.text.empty()) << proxy_->Log();
    phone.Send(kProxy, proxyPort_,
               Lines({"ACK " + uri + " SIP/2.0", via("inv" + std::to_string(n) + "-1"), from,
                      SipHeader(challenge.text, "To"), callid, "CSeq: 1 ACK", "Max-Forwards: 70"}));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(challenge.text, m, std::regex("realm=\"([^\"]*)\""))) << challenge.text;
    const std::string realm = m[1];
    ASSERT_TRUE(std::regex_search(challenge.text, m, std::regex("nonce=\"([^\"]*)\""))) << challenge.text;
    const std::string nonce = m[1];
    const std::string response =
        Md5(Md5("201:" + realm + ":pw201") + ":" + nonce + ":" + Md5("INVITE:" + uri));
    before = phone.Count();
    phone.Send(kProxy, proxyPort_,
               invite(2, "Proxy-Authorization: Digest username=\"201\",realm=\"" + realm + "\",nonce=\"" + nonce +
                             "\",uri=\"" + uri + "\",response=\"" + response + "\",algorithm=MD5"));
    const TSipDatagram ok = phone.WaitFor("SIP/2.0 200", before, 10s);
    ASSERT_FALSE(ok.text.empty()) << proxy_->Log();
    const std::string answer = SipBody(ok.text);
    const std::string te = std::to_string(c.eventPt);
    EXPECT_NE(answer.find("RTP/AVP 0 " + te + "\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=rtpmap:" + te + " telephone-event/8000\r\n"), std::string::npos) << answer;
    ASSERT_TRUE(std::regex_search(answer, m, std::regex(R"(m=audio (\d+) )"))) << answer;
    const uint16_t rtpPort = static_cast<uint16_t>(std::stoi(m[1]));
    ASSERT_TRUE(std::regex_search(answer, m, std::regex(R"(c=IN IP4 ([0-9.]+))"))) << answer;
    const std::string agentMedia = m[1];
    // No record-routing: in-dialog requests go straight to the Contact.
    ASSERT_TRUE(std::regex_search(ok.text, m, std::regex(R"(Contact: <sip:[^@]*@([0-9.]+):(\d+))"))) << ok.text;
    const std::string agentHost = m[1];
    const uint16_t agentPort = static_cast<uint16_t>(std::stoi(m[2]));
    const std::string to = SipHeader(ok.text, "To");
    const std::string agentUri = "sip:300@" + agentHost + ":" + std::to_string(agentPort);
    phone.Send(agentHost, agentPort,
               Lines({"ACK " + agentUri + " SIP/2.0", via("ack" + std::to_string(n)), from, to, callid, "CSeq: 2 ACK",
                      "Max-Forwards: 70"}));

    pc_.Clear();
    uint16_t seq = 1;
    uint32_t ts = 4000;
    SendKeys(media, agentMedia, rtpPort, {1, 11}, c.eventPt, c.layout, seq, ts);
    std::vector<std::string> voice;
    for (int k = 0; k < 30; ++k) {
      voice.push_back(RtpPacket(c.layout, 0, seq++, ts, std::string(160, static_cast<char>(0x20 + k))).bytes);
      ts += 160;
      media.SendTo(agentMedia, rtpPort, voice.back());
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(pc_.WaitForCount(voice.size(), 15s)) << "the zone does not hear the caller";
    const auto heard = pc_.Datagrams();
    ASSERT_EQ(heard.size(), voice.size());
    for (size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(heard[i].data, voice[i]) << "packet " << i;

    before = phone.Count();
    phone.Send(agentHost, agentPort,
               Lines({"BYE " + agentUri + " SIP/2.0", via("bye" + std::to_string(n)), from, to, callid, "CSeq: 3 BYE",
                      "Max-Forwards: 70"}));
    EXPECT_FALSE(phone.WaitFor("SIP/2.0 200", before, 10s).text.empty());
    EXPECT_TRUE(WaitUntil([&] { return !agent_->ReceiverRunning(); }, 10s)) << "the BYE did not end the page";
  }
  // A truthful caller is heard as soon as it speaks, never taken for one
  // behind a NAT.
  const auto lines = LogLines();
  for (uint16_t port : mediaPorts)
    EXPECT_EQ(TTestLog::CountContaining(lines, "Media from " + kPhoneA + ":" + std::to_string(port) + " instead of"), 0)
        << TTestLog::Joined(lines);
}

TEST_F(SIPPagingThroughAProxy, ACallerNotOnTheListIsRefusedAndASecondCallerNeverJoinsThePage) {
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
  TBaresip& a = Phone(kPhoneA, "201");
  TBaresip& b = Phone(kPhoneB, "202");
  const std::string refused = Dial(b);
  EXPECT_NE(refused.find("CALL_CLOSED"), std::string::npos) << refused;
  EXPECT_FALSE(agent_->ReceiverRunning());

  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('202')"));
  ASSERT_NE(Dial(a).find("CALL_ESTABLISHED"), std::string::npos) << a.Log();
  ASSERT_TRUE(KeyZoneAndHear(a)) << a.Log();
  const size_t aEvents = a.EventCount();
  const std::string busy = Dial(b);
  EXPECT_NE(busy.find("CALL_CLOSED"), std::string::npos) << busy;
  EXPECT_NE(busy.find("486"), std::string::npos) << busy;
  EXPECT_EQ(a.WaitEvent("CALL_CLOSED", aEvents, 500ms), "") << "the first caller was cut off";
  EXPECT_TRUE(Hears(25)) << "the first caller's page stopped";
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Rejected invite from 202"), 1) << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Busy, refused invite from 202"), 1);
}

TEST_F(SIPPagingThroughAProxy, StoppingTheExtensionDuringAPageHangsUpTheCaller) {
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
  TBaresip& a = Phone(kPhoneA, "201");
  ASSERT_NE(Dial(a).find("CALL_ESTABLISHED"), std::string::npos) << a.Log();
  ASSERT_TRUE(KeyZoneAndHear(a)) << TTestLog::Joined(LogLines());
  const size_t from = a.EventCount();
  // What the program's shutdown does to every extension.
  agent_->TerminateAndWait();
  EXPECT_NE(a.WaitEvent("CALL_CLOSED", from), "") << "the caller got no BYE\n" << a.Log();
}

// The stop code keyed, and the phone hung up a second later: the code
// reaches the alerts, whatever the call's end does to the receiver.
TEST_F(SIPPagingThroughAProxy, AStopCodeKeyedJustBeforeTheHangUpReachesTheAlerts) {
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
  gSettings.SetNotifEnableSIP(true);
  gAlertState.Reset();
  TBaresip& a = Phone(kPhoneA, "201");
  ASSERT_NE(Dial(a).find("CALL_ESTABLISHED"), std::string::npos) << a.Log();
  for (const char* key : {"9", "9", "9", "#"}) {
    a.Command("sndcode", key);
    std::this_thread::sleep_for(300ms);
  }
  std::this_thread::sleep_for(1s);
  a.Command("hangup");
  EXPECT_TRUE(WaitUntil([&] { return !agent_->ReceiverRunning(); }, 10s)) << "the caller's BYE did not end the call";
  std::string code;
  EXPECT_TRUE(WaitUntil([&] { return !(code = gAlertState.TakeReceivedSIPCode()).empty(); }, 10s))
      << TTestLog::Joined(LogLines());
  EXPECT_EQ(code, "999");
}

// The extension and its callers on either side of a NAT router whose
// mappings last seconds: kamailio serves both as a site's server does for
// phones behind NATs (bindings where the REGISTER came from, record-routed
// calls, Contacts marked with the address they came from).
class SIPThroughANatRouter : public TSipAgentFixture {
 protected:
  void SetUp() override {
    if (!TKamailio::Available()) GTEST_SKIP() << "kamailio is not installed";
    if (!TBaresip::Available()) GTEST_SKIP() << "baresip is not installed";
    TSipAgentFixture::SetUp();
  }
  void TearDown() override {
    Dismantle();
    TSipAgentFixture::TearDown();
  }
  void Dismantle() {
    phones_.clear();
    agent_.reset();
    pump_.reset();
    proxy_.reset();
    nat_.reset();
  }
  // The router, forgetting a mapping idle for udpTimeout, and kamailio on
  // its outside; whyNot says why there is none.
  bool Build(std::chrono::seconds udpTimeout, std::string& whyNot) {
    nat_ = TNatRouter::Build(udpTimeout, whyNot);
    if (!nat_) return false;
    folder_ = std::filesystem::path(gAppDir()) / ("nat" + std::to_string(++builds_));
    // The caller hangs up when its sound ends: longer than any wait here.
    wav_ = WritePCMWav(folder_ / "voice.wav", TestTone(8000 * 90, 8000, 800.0), 8000);
    const TNatRouter::TEnter outside(*nat_, false);
    proxyPort_ = FreeUdpPort(TNatRouter::kOutsideHost);
    proxy_ = std::make_unique<TKamailio>(folder_ / "kamailio", TNatRouter::kOutsideHost, proxyPort_,
                                         std::vector<TSipAccount>{{"201", "pw201"}, {"300", "pw300"}}, true);
    return true;
  }
  // Extension 300, inside or outside; true once kamailio has its binding.
  bool StartExtension(bool inside) {
    const TNatRouter::TEnter in(*nat_, inside);
    auto cfg = Config(false, "300");
    cfg.host = TNatRouter::kOutsideHost;
    cfg.port = proxyPort_;
    cfg.password = "pw300";
    cfg.clienthost = inside ? TNatRouter::kInsideHost : TNatRouter::kOutsideHost;
    cfg.clientport = FreeUdpPort(cfg.clienthost);
    cfg.sipzoneid = 0;  // the caller keys a code
    UseFreeLocalRTPPort(cfg);
    Start(cfg);
    pump_ = std::make_unique<TRealTimePump>(clock_);
    return WaitUntil([&] { return agent_->lregistered.load() && proxy_->Registered("300"); }, 15s);
  }
  TBaresip& Phone(bool inside) {
    const TNatRouter::TEnter in(*nat_, inside);
    const std::string address = inside ? TNatRouter::kInsideHost : TNatRouter::kOutsideHost;
    phones_.push_back(std::make_unique<TBaresip>(folder_ / "phone201", address, FreePhonePort(), FreeTcpPort(),
                                                 TSipAccount{"201", "pw201"},
                                                 std::string(TNatRouter::kOutsideHost) + ":" +
                                                     std::to_string(proxyPort_),
                                                 wav_));
    EXPECT_TRUE(WaitUntil([&] { return proxy_->Registered("201"); }, 15s)) << phones_.back()->Log();
    return *phones_.back();
  }
  std::string Dial(TBaresip& phone) { return DialExtension(phone, TNatRouter::kOutsideHost, proxyPort_); }

  std::filesystem::path folder_, wav_;
  int builds_ = 0;
  uint16_t proxyPort_ = 0;
  std::unique_ptr<TNatRouter> nat_;
  std::unique_ptr<TKamailio> proxy_;
  std::unique_ptr<TRealTimePump> pump_;
  std::vector<std::unique_ptr<TBaresip>> phones_;
};

// The router forgets a mapping idle for 5 s; the call comes twice that long
// after the extension registered. Keep-alives every second leave room for a
// busy machine whose test clock runs slow. Without keep-alives the server's
// INVITE finds the mapping gone, which shows the fault is really there.
TEST_F(SIPThroughANatRouter, BehindARouterThatForgetsIdleMappingsTheExtensionIsStillCalled) {
  constexpr auto kForgetAfter = 5s;
  struct Case {
    const char* name;
    int keepAliveSeconds;
    bool answered;
  };
  const Case cases[] = {{"keep-alives every second", 1, true}, {"keep-alives off", 0, false}};
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gSettings.SetSIPKeepAliveInterval(c.keepAliveSeconds);
    std::string whyNot;
    if (!Build(kForgetAfter, whyNot)) GTEST_SKIP() << whyNot;
    ASSERT_TRUE(StartExtension(true)) << proxy_->Log();
    TBaresip& caller = Phone(false);
    std::this_thread::sleep_for(2 * kForgetAfter);
    const std::string answer = Dial(caller);
    EXPECT_EQ(answer.find("CALL_ESTABLISHED") != std::string::npos, c.answered)
        << answer << "\n" << proxy_->Log() << nat_->Mappings();
    Dismantle();
  }
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Allowed invite from 201"), 1)
      << "only the INVITE of the extension with keep-alives reached it\n" << TTestLog::Joined(lines);
}

// A caller behind a masquerading router keys no code: the extension's code
// time-out hangs up, and its BYE must find the caller through the proxy,
// the only one who knows where the caller's router maps it.
// Waits for in-dialog requests to be sent along the route set.
TEST_F(SIPThroughANatRouter, DISABLED_TheTimeOutsByeReachesACallerBehindTheRouter) {
  std::string whyNot;
  if (!Build(30s, whyNot)) GTEST_SKIP() << whyNot;
  SetSIPCallReceiverFactory(CreateSIPCallReceiver);
  gSettings.SetSIPCodeTimeout(3);
  gSettings.SetSIPPageTimeout(0);
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
  ASSERT_TRUE(StartExtension(false)) << proxy_->Log();
  TBaresip& caller = Phone(true);
  const std::string answer = Dial(caller);
  ASSERT_NE(answer.find("CALL_ESTABLISHED"), std::string::npos) << answer << caller.Log() << proxy_->Log();
  const size_t from = caller.EventCount();
  EXPECT_NE(caller.WaitEvent("CALL_CLOSED", from, 20s), "")
      << "the caller never got the BYE\n" << TTestLog::Joined(LogLines()) << proxy_->Log();
  const auto lines = LogLines();
  EXPECT_GE(TTestLog::CountEqual(lines, "RTP Receive: Code time-out, hanging up"), 1) << TTestLog::Joined(lines);
}

}  // namespace
}  // namespace siptest
