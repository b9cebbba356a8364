// Paging calls as a site makes them: kamailio is the digest registrar and
// proxy (it does not record-route, so the phones send in-dialog requests
// straight), baresip phones call the local extension through it, key the
// zone code and speak; the extension's user agent and the real call
// receiver page the zone's PC client.
#include <netinet/in.h>

#include <filesystem>
#include <regex>

#include "peers/natrouter.h"
#include "peers/realsippeers.h"
#include "playback/rtptestutil.h"
#include "sip/rtpreceiveth.h"
#include "sip/handphone.h"
#include "sip/programcallutil.h"
#include "sip/sipmanagertestutil.h"

namespace siptest {
namespace {

using handphone::OriginVersion;
using handphone::StatusOf;
using handphone::THandPhone;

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

// Dials the extension 300 at the proxy ("host:port"); the answer's event
// (established or closed), or "" when neither came.
std::string DialExtension(TBaresip& phone, const std::string& proxy) {
  const size_t from = phone.EventCount();
  phone.Command("dial", "sip:300@" + proxy);
  for (int i = 0; i < 150; ++i) {
    for (const char* type : {"CALL_ESTABLISHED", "CALL_CLOSED"}) {
      const std::string e = phone.WaitEvent(type, from, 0ms);
      if (!e.empty()) return e;
    }
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// The agent's 200 answers to INVITEs, as its log shows them sent.
std::vector<std::string> InviteAnswersSent(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find("Sending to") != std::string::npos && l.find("SIP/2.0 200 OK") != std::string::npos &&
        l.find(" INVITE\\r\\n") != std::string::npos)
      out.push_back(l);
  return out;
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
                                         std::vector<TSipAccount>{{"201", "pw201"}, {"202", "pw202"}, {"300", "pw300"}},
                                         proxyOptions_);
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
  TBaresip& Phone(const std::string& address, const std::string& user, bool video = false,
                  const std::string& display = "") {
    phones_.push_back(std::make_unique<TBaresip>(folder_ / ("phone" + user), address, FreePhonePort(),
                                                 FreeTcpPort(), TSipAccount{user, "pw" + user},
                                                 kProxy + ":" + std::to_string(proxyPort_), wav_, video, display));
    TBaresip& p = *phones_.back();
    EXPECT_TRUE(WaitUntil([&] { return proxy_->Registered(user); }, 15s)) << p.Log();
    return p;
  }
  // Dials the extension (through the proxy at via, "host:port", when
  // given); the answer's event (established or closed).
  std::string Dial(TBaresip& phone, const std::string& via = "") {
    return DialExtension(phone, via.empty() ? kProxy + ":" + std::to_string(proxyPort_) : via);
  }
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

  // A hand-written phone's call n to the extension through the proxy.
  std::unique_ptr<THandPhone> HandPhone(int n) {
    return std::make_unique<THandPhone>(kPhoneA, kProxy, proxyPort_, "300", n);
  }
  // Voice from the call's media socket; true once the zone heard all of it,
  // byte for byte.
  bool Speak(THandPhone& c, int packets, const programcall::TRtpLayout& layout = {}, TUdpSocket* from = nullptr) {
    pc_.Clear();
    std::vector<std::string> voice;
    for (int k = 0; k < packets; ++k) {
      voice.push_back(c.Voice(static_cast<char>(0x20 + k), layout, from));
      std::this_thread::sleep_for(5ms);
    }
    if (!pc_.WaitForCount(voice.size(), 15s)) return false;
    const auto heard = pc_.Datagrams();
    if (heard.size() != voice.size()) return false;
    for (size_t i = 0; i < heard.size(); ++i)
      if (heard[i].data != voice[i]) return false;
    return true;
  }

  TUdpCapture pc_{0, kProxyPC};
  TKamailioOptions proxyOptions_;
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

// A display name holding the letters "via" (Olivia, Sylvia, Octavia) is
// text of the From header and nothing else: the answer reaches the caller
// through the proxy and the page goes on until the caller hangs up.
TEST_F(SIPPagingThroughAProxy, ACallerNamedOliviaHartPages) {
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
  TBaresip& a = Phone(kPhoneA, "201", false, "Olivia Hart");
  const std::string answer = Dial(a);
  ASSERT_NE(answer.find("CALL_ESTABLISHED"), std::string::npos) << answer << a.Log() << proxy_->Log();
  ASSERT_TRUE(KeyZoneAndHear(a)) << "the zone does not hear the caller\n" << a.Log();
  a.Command("hangup");
  EXPECT_TRUE(WaitUntil([&] { return !agent_->ReceiverRunning(); }, 10s)) << "the caller's BYE did not end the page";
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Allowed invite from 201"), 1) << TTestLog::Joined(lines);
  EXPECT_GE(TTestLog::CountContaining(lines, "From: \"Olivia Hart\" <sip:201@"), 1) << "the phone sent no name";
  for (const auto& l : InviteAnswersSent(lines))
    EXPECT_EQ(l.find("\\r\\nvia "), std::string::npos) << "the From line was copied as a Via\n" << l;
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
  const std::vector<std::string> answered = InviteAnswersSent(lines);
  for (const auto& l : answered) {
    EXPECT_NE(l.find("m=video 0 "), std::string::npos) << "the video was not refused in its place\n" << l;
    EXPECT_EQ(l.find("a=sendonly"), std::string::npos) << "the audio was answered send-only\n" << l;
  }
  EXPECT_GE(answered.size(), 3u) << "the call's and the two re-INVITEs' answers\n" << TTestLog::Joined(lines);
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
  std::vector<uint16_t> mediaPorts;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = HandPhone(++n);
    THandPhone& call = *phone;
    mediaPorts.push_back(call.media.LocalPort());
    std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n";
    for (const auto& l : c.sdp) body += l + "\r\n";
    const size_t at = body.find("@PORT@");
    body.replace(at, 6, std::to_string(call.media.LocalPort()));
    const TSipDatagram ok = call.Call(body);
    ASSERT_EQ(ok.text.substr(0, 11), "SIP/2.0 200") << ok.text << proxy_->Log();
    const std::string answer = SipBody(ok.text);
    const std::string te = std::to_string(c.eventPt);
    EXPECT_NE(answer.find("RTP/AVP 0 " + te + "\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=rtpmap:" + te + " telephone-event/8000\r\n"), std::string::npos) << answer;
    ASSERT_NE(call.rtpPort, 0) << answer;
    call.Within("ACK");
    SendKeys(call.media, call.agentMedia, call.rtpPort, {1, 11}, c.eventPt, c.layout, call.seq, call.ts);
    EXPECT_TRUE(Speak(call, 30, c.layout)) << "the zone does not hear the caller, byte for byte";
    EXPECT_EQ(call.Within("BYE").text.substr(0, 11), "SIP/2.0 200");
    EXPECT_TRUE(WaitUntil([&] { return !agent_->ReceiverRunning(); }, 10s)) << "the BYE did not end the page";
  }
  // A truthful caller is heard as soon as it speaks, never taken for one
  // behind a NAT.
  const auto lines = LogLines();
  for (uint16_t port : mediaPorts)
    EXPECT_EQ(TTestLog::CountContaining(lines, "Media from " + kPhoneA + ":" + std::to_string(port) + " instead of"), 0)
        << TTestLog::Joined(lines);
}

std::string HandSdp(uint16_t port, const std::vector<std::string>& lines) {
  return handphone::HandSdp(kPhoneA, port, lines);
}

// A PBX trunk refreshes its session by UPDATE and sends its keys by INFO:
// each is answered at once, and "12#" keyed by INFO pages zone 12.
TEST_F(SIPPagingThroughAProxy, UpdateAndInfoAreAnsweredAndKeysSentByInfoPageTheZone) {
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
  ASSERT_TRUE(GlobalDBRunCommandText("insert into zone (zoneid,zonename,enabled,sipcode) values (12,'Gate',1,'12')"));
  ASSERT_TRUE(GlobalDBRunCommandText("insert into zoneplayer (zoneid,playername) values (12,'Office')"));
  auto phone = HandPhone(1);
  THandPhone& call = *phone;
  // A trunk that sends its keys by INFO offers no telephone-event.
  const auto ok = call.Call(HandSdp(call.media.LocalPort(), {"m=audio @PORT@ RTP/AVP 0", "a=ptime:20"}));
  ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK") << proxy_->Log();
  EXPECT_EQ(SipBody(ok.text).find("telephone-event"), std::string::npos) << "digits the offer never named\n"
                                                                            << ok.text;
  call.Within("ACK");
  struct Step {
    const char* name;
    std::string method, type, body;
  };
  const std::vector<Step> steps = {
      {"session refresh", "UPDATE", "", ""},
      {"key 1", "INFO", "application/dtmf-relay", "Signal=1\r\nDuration=160\r\n"},
      {"key 2", "INFO", "application/dtmf-relay", "Signal=2\r\nDuration=160\r\n"},
      {"key #", "INFO", "application/dtmf", "#"},
      {"another session refresh", "UPDATE", "", ""},
  };
  for (const Step& st : steps) {
    const auto got = call.Within(st.method, st.body, st.type);
    EXPECT_EQ(StatusOf(got), "SIP/2.0 200 OK") << st.name;
    EXPECT_NE(SipHeader(got.text, "CSeq").find(st.method), std::string::npos) << st.name;
  }
  EXPECT_TRUE(Speak(call, 30)) << "the zone does not hear the caller\n" << TTestLog::Joined(LogLines());
  EXPECT_EQ(StatusOf(call.Within("BYE")), "SIP/2.0 200 OK");
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "RTP Receive: SIP sending page to zone: Gate"), 1) << TTestLog::Joined(lines);
}

// Offers with nothing the page can take are refused with 488 through the
// proxy; G.711 anywhere in the list, any packet time, rtcp-mux or no offer
// at all still page.
TEST_F(SIPPagingThroughAProxy, OffersAreRefusedWhenNothingFitsAndPagedWhenG711IsOffered) {
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
  struct Case {
    const char* name;
    std::vector<std::string> sdp;  // empty: no offer
    std::string want;
  };
  const std::vector<Case> cases = {
      {"G.722 only",
       {"m=audio @PORT@ RTP/AVP 9 101", "a=rtpmap:9 G722/8000", "a=rtpmap:101 telephone-event/8000"},
       "SIP/2.0 488 Not Acceptable Here"},
      {"Opus only", {"m=audio @PORT@ RTP/AVP 111", "a=rtpmap:111 opus/48000/2"}, "SIP/2.0 488 Not Acceptable Here"},
      {"SRTP only",
       {"m=audio @PORT@ RTP/SAVP 0 8 101", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz",
        "a=rtpmap:101 telephone-event/8000"},
       "SIP/2.0 488 Not Acceptable Here"},
      {"G.711 after G.722 and Opus",
       {"m=audio @PORT@ RTP/AVP 9 111 0 101", "a=rtpmap:111 opus/48000/2", "a=rtpmap:101 telephone-event/8000"},
       "SIP/2.0 200 OK"},
      {"ptime 30", {"m=audio @PORT@ RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000", "a=ptime:30"},
       "SIP/2.0 200 OK"},
      {"ptime 40 and rtcp-mux",
       {"m=audio @PORT@ RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000", "a=ptime:40", "a=rtcp-mux"},
       "SIP/2.0 200 OK"},
      {"no offer: ours in the 200, the answer in the ACK", {}, "SIP/2.0 200 OK"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto phone = HandPhone(++n);
    THandPhone& call = *phone;
    const std::string offer = c.sdp.empty() ? "" : HandSdp(call.media.LocalPort(), c.sdp);
    const auto got = call.Call(offer);
    ASSERT_EQ(StatusOf(got), c.want) << got.text << proxy_->Log();
    if (c.want != "SIP/2.0 200 OK") {
      EXPECT_EQ(SipHeader(got.text, "Warning"), "Warning: 305 " + kAgent + " \"Incompatible media format\"");
      EXPECT_FALSE(agent_->ReceiverRunning());
      continue;
    }
    const std::string answer = SipBody(got.text);
    EXPECT_NE(answer.find(c.sdp.empty() ? " RTP/AVP 0 8 101\r\n" : " RTP/AVP 0 101\r\n"), std::string::npos) << answer;
    call.Within("ACK",
           c.sdp.empty() ? HandSdp(call.media.LocalPort(),
                                   {"m=audio @PORT@ RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000"})
                         : "");
    call.Keys({1, 11});
    EXPECT_TRUE(Speak(call, 30)) << "the zone does not hear the caller";
    EXPECT_EQ(StatusOf(call.Within("BYE")), "SIP/2.0 200 OK");
    EXPECT_TRUE(WaitUntil([&] { return !agent_->ReceiverRunning(); }, 10s));
  }
}

// Hold, resume and a re-INVITE without an offer, whose answer in the ACK
// moves the caller's media to another port: the page goes on through all
// of them, and the o= version rises with each answer that changed.
TEST_F(SIPPagingThroughAProxy, HoldResumeAndADelayedOfferKeepThePageAndRaiseTheVersion) {
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
  auto phone = HandPhone(1);
  THandPhone& call = *phone;
  const std::vector<std::string> audio = {"m=audio @PORT@ RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000"};
  auto sdp = [&](const std::string& direction) {
    std::vector<std::string> l = audio;
    l.push_back(direction);
    return HandSdp(call.media.LocalPort(), l);
  };
  const auto ok = call.Call(sdp("a=sendrecv"));
  ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK") << proxy_->Log();
  EXPECT_EQ(OriginVersion(ok), "2597 2597");
  call.Within("ACK");
  call.Keys({1, 11});
  ASSERT_TRUE(Speak(call, 20)) << "the zone does not hear the caller";

  const auto hold = call.Within("INVITE", sdp("a=sendonly"));
  ASSERT_EQ(StatusOf(hold), "SIP/2.0 200 OK");
  EXPECT_NE(SipBody(hold.text).find("a=recvonly"), std::string::npos) << hold.text;
  EXPECT_EQ(OriginVersion(hold), "2597 2598") << "hold";
  call.Within("ACK");
  const auto resume = call.Within("INVITE", sdp("a=sendrecv"));
  ASSERT_EQ(StatusOf(resume), "SIP/2.0 200 OK");
  EXPECT_EQ(OriginVersion(resume), "2597 2599") << "resume";
  call.Within("ACK");
  EXPECT_TRUE(Speak(call, 20)) << "the zone no longer hears the caller after the resume";

  const auto delayed = call.Within("INVITE");
  ASSERT_EQ(StatusOf(delayed), "SIP/2.0 200 OK");
  EXPECT_NE(SipBody(delayed.text).find(" RTP/AVP 0 8 101\r\n"), std::string::npos) << delayed.text;
  EXPECT_EQ(OriginVersion(delayed), "2597 2600");
  TUdpSocket moved;
  moved.Bind(kPhoneA, 0);
  call.Within("ACK", HandSdp(moved.LocalPort(), audio));
  // The phone speaks from the new port at once; what comes before the
  // extension has read the ACK is not the page's.
  const size_t heard = pc_.Count();
  for (int i = 0; i < 100 && pc_.Count() == heard; ++i) {
    call.Voice('\x7f', {}, &moved);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(Speak(call, 30, {}, &moved)) << "the page went silent when the ACK moved the media\n"
                                           << TTestLog::Joined(LogLines());
  EXPECT_TRUE(agent_->ReceiverRunning());
  EXPECT_EQ(StatusOf(call.Within("BYE")), "SIP/2.0 200 OK");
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

// A trunk through two record-routing proxies, as a site with an edge proxy
// in front of its PBX has: the phone calls through the edge, which hands
// the call to the registrar; both stay in the dialog.
class SIPPagingThroughTwoProxies : public SIPPagingThroughAProxy {
 protected:
  void SetUp() override {
    proxyOptions_.recordRoute = true;
    SIPPagingThroughAProxy::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    edgePort_ = FreeUdpPort(kEdge);
    edge_ = std::make_unique<TKamailio>(folder_ / "edge", kEdge, edgePort_, std::vector<TSipAccount>{},
                                        TKamailioOptions{true, kProxy + ":" + std::to_string(proxyPort_)});
  }
  void TearDown() override {
    phones_.clear();
    edge_.reset();
    SIPPagingThroughAProxy::TearDown();
  }
  static inline const std::string kEdge = "127.0.31.2";
  uint16_t edgePort_ = 0;
  std::unique_ptr<TKamailio> edge_;
};

// The code time-out hangs up a caller who keyed nothing: the answer carried
// both Record-Routes, and the BYE passes the registrar and then the edge
// proxy on its way to the phone.
TEST_F(SIPPagingThroughTwoProxies, BothRoutesAreEchoedAndTheTimeOutByePassesBothProxies) {
  ASSERT_TRUE(GlobalDBRunCommandText("insert into allowedextensions (sipextension) values ('201')"));
  gSettings.SetSIPCodeTimeout(2);
  TBaresip& a = Phone(kPhoneA, "201");
  const size_t from = a.EventCount();
  const std::string answer = Dial(a, kEdge + ":" + std::to_string(edgePort_));
  ASSERT_NE(answer.find("CALL_ESTABLISHED"), std::string::npos) << answer << a.Log() << edge_->Log() << proxy_->Log();
  EXPECT_NE(a.WaitEvent("CALL_CLOSED", from, 20s), "") << "the caller got no BYE\n" << a.Log();
  EXPECT_TRUE(WaitUntil([&] { return edge_->Received("BYE", kProxy) >= 1; }, 10s))
      << "the BYE did not reach the edge proxy from the registrar\n" << edge_->Log();
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "RTP Receive: Code time-out, hanging up"), 1) << TTestLog::Joined(lines);
  const std::string edgeRoute = "Record-Route: <sip:" + kEdge + ":" + std::to_string(edgePort_) + ";lr";
  const std::string proxyRoute = "Record-Route: <sip:" + kProxy + ":" + std::to_string(proxyPort_) + ";lr";
  const std::vector<std::string> answered = InviteAnswersSent(lines);
  for (const auto& l : answered) {
    const size_t p = l.find(proxyRoute), e = l.find(edgeRoute);
    EXPECT_NE(p, std::string::npos) << l;
    EXPECT_NE(e, std::string::npos) << l;
    EXPECT_LT(p, e) << "the Record-Routes are echoed in the order received\n" << l;
  }
  EXPECT_GE(answered.size(), 1u) << TTestLog::Joined(lines);
  // The BYE went to the registrar, not straight to the phone.
  EXPECT_GE(TTestLog::CountContaining(lines, "Sending to " + kProxy + ":" + std::to_string(proxyPort_) + " BYE "), 1)
      << TTestLog::Joined(lines);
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
                                         std::vector<TSipAccount>{{"201", "pw201"}, {"300", "pw300"}},
                                         TKamailioOptions{.recordRoute = false, .forwardTo = "", .natRouting = true});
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
  std::string Dial(TBaresip& phone) {
    return DialExtension(phone, std::string(TNatRouter::kOutsideHost) + ":" + std::to_string(proxyPort_));
  }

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
TEST_F(SIPThroughANatRouter, TheTimeOutsByeReachesACallerBehindTheRouter) {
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
