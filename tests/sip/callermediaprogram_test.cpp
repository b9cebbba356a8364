// The real program answering page calls while a stranger on another
// address sprays the call's media port: its SIP agents bind the machine's
// first non-loopback address, the site's proxy is on 127.0.0.1, and the
// stranger on 127.0.0.9 sends junk (changing SSRCs and sequence numbers,
// audio and digits) from before the ACK to the end of the call, then a
// well-formed stream of its own zone code and voice. One caller's SDP is
// truthful; the other's phone listens on every address, so the kernel sends
// its packets from the machine's own address with the SDP's port, as a NAT
// would. Each zone must hear its caller, byte for byte, and nothing of the
// stranger's. Every datagram stays on loopback: the test runs in a network
// namespace of its own where a veth end carries a 127.x address as the
// machine's "first" address.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audiofixtures.h"
#include "peers/privatenetwork.h"
#include "peers/programrunner.h"
#include "peers/rtpcapture.h"
#include "peers/sipudppeer.h"
#include "platform/globalaudioconversion.h"
#include "platform/netsocket.h"
#include "scheduling/bellrunutil.h"
#include "testutil.h"

namespace callermedia {
namespace {

using namespace std::chrono_literals;

const std::string kMachine = "127.0.40.1";  // the namespace's first non-loopback address
const std::string kProxy = "127.0.0.1";
const std::string kStranger = "127.0.0.9";
constexpr uint16_t kAgentPort = 5091;
constexpr int kAudioPackets = 100;

// The namespace's veth pair, one end with the machine's address; "" when
// it is up, else why not.
std::string AddMachineAddress() {
  const char* ip = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  if (::access(ip, X_OK) != 0) return "the ip tool is not installed";
  const std::string script = std::string(ip) + " link add tvxm0 type veth peer name tvxm1 && " + ip + " addr add " +
                             kMachine + "/32 dev tvxm0 && " + ip + " link set tvxm0 up && " + ip +
                             " link set tvxm1 up";
  return std::system(script.c_str()) == 0 ? "" : "cannot add a veth pair in the namespace";
}

std::string Lines(const std::vector<std::string>& lines, const std::string& body = "") {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The proxy's answer to a request of the agent's.
std::string ProxyAnswer(const std::string& request, const std::vector<std::string>& extra) {
  std::vector<std::string> l = {"SIP/2.0 200 OK"};
  for (const auto& name : {"Via", "From", "To", "Call-ID", "CSeq"}) l.push_back(SipHeader(request, name));
  l.insert(l.end(), extra.begin(), extra.end());
  return Lines(l);
}

std::string RtpHeader(int pt, uint16_t seq, uint32_t ts, uint32_t ssrc = 0x5a000000) {
  std::string h(12, '\0');
  h[0] = static_cast<char>(0x80);
  h[1] = static_cast<char>(pt);
  h[2] = static_cast<char>(seq >> 8);
  h[3] = static_cast<char>(seq & 0xff);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
  return h;
}

// One key press as RFC 4733 sends it: three packets of one timestamp, the
// last an end.
void Key(TUdpSocket& from, uint16_t to, int event, uint16_t& seq, uint32_t& ts, uint32_t ssrc = 0x5a000000) {
  for (int i = 0; i < 3; ++i) {
    std::string p = RtpHeader(101, seq++, ts, ssrc);
    p += static_cast<char>(event);
    p += static_cast<char>(i == 2 ? 0x8a : 0x0a);
    p += '\0';
    p += static_cast<char>(160 * (i + 1));
    from.SendTo(kMachine, to, p);
  }
  ts += 800;
}

// The stranger's junk, about a packet a millisecond until stopped: audio
// and key presses, each packet of another SSRC and sequence number.
class TStrangerSpray {
 public:
  explicit TStrangerSpray(uint16_t to) : to_(to) {
    sock_.Bind(kStranger, 0);
    thread_ = std::thread([this] {
      std::mt19937 junk(99);
      for (uint32_t n = 0; !stop_; ++n) {
        const bool key = n % 4 == 3;
        std::string p = RtpHeader(key ? 101 : 0, static_cast<uint16_t>(junk()), junk(), 0x70000000 | (junk() >> 4));
        if (key) {
          p += static_cast<char>(n % 8 == 7 ? 11 : 9);
          p += std::string("\x0a\x00\xa0", 3);
        } else {
          p += std::string(160, static_cast<char>(0x11));
        }
        sock_.SendTo(kMachine, to_, p);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~TStrangerSpray() {
    stop_ = true;
    thread_.join();
  }

 private:
  TUdpSocket sock_;
  uint16_t to_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A stretch of a caller's voice: a tone with a pattern of its own per packet,
// so a packet lost, repeated or reordered shows.
std::string Voice(uint16_t seq, uint32_t ts, int k, uint32_t ssrc = 0x5a000000) {
  std::string p = RtpHeader(0, seq, ts, ssrc);
  for (int i = 0; i < 160; ++i)
    p += static_cast<char>(ULawEncodeSample(
        static_cast<int16_t>(9000.0 * std::sin(2 * M_PI * 700.0 * (k * 160 + i) / 8000.0) + 37 * (i % 5))));
  return p;
}

// The program with extension 301 on the machine's address, registered at
// the site's proxy (a scripted peer), and a zone "Hall" with code 7 whose
// speakers are the test's capture.
struct TSite {
  bellrun::TBellRunHome home;
  TSipUdpPeer proxy{kProxy};
  TUdpCapture zone{0, "127.0.0.1"};
  std::unique_ptr<TProgramRunner> program;
  std::string Log() const { return ReadFileText(home.log()); }
};

void StartSite(TSite& s) {
  ASSERT_NO_FATAL_FAILURE(s.home.FirstStart());
  // A group on this host itself: 127.0.0.1 is no group address, so the
  // zone's speakers are sent to as a plain host.
  ASSERT_TRUE(bellrun::Exec(
      s.home.db(),
      "insert into localsip (sipextension,sippassword,usedefaultserver,sipserverip,sipserverport,siplocalport,"
      "zoneid,playconnectsoundfile,connectsoundfile,sipauthname,sipdisplayname,notificationid,pageannouncefile,"
      "pageamplification) values ('301','pw',1,'',0," + std::to_string(kAgentPort) + ",0,0,'','301','',NULL,'',0);"
      "insert into allowedextensions (sipextension) values ('201');"
      "insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
      "values ('Hall Speakers','127.0.0.1','127.0.0.1'," + std::to_string(s.zone.Port()) + ",1,0,0);"
      "insert into zone (zonename,enabled,sipcode) values ('Hall',1,'7');"
      "insert into zoneplayer (zoneid,playername) values "
      "((select zoneid from zone where zonename='Hall'),'MCAST:Hall Speakers');"));
  bellrun::SetIniValue(s.home.ini(), "Main", "EnableSIP", "1");
  bellrun::SetIniValue(s.home.ini(), "Main", "SIPServerIP", kProxy);
  bellrun::SetIniValue(s.home.ini(), "Main", "SIPServerPort", std::to_string(s.proxy.Port()));
  bellrun::SetIniValue(s.home.ini(), "MultiCast", "EnableMultiCast", "1");
  s.program = s.home.SecondStart();

  const TSipDatagram reg = s.proxy.WaitFor("REGISTER", 0, 30s);
  ASSERT_FALSE(reg.text.empty()) << s.Log();
  ASSERT_EQ(reg.fromAddress, kMachine) << "the agent is not on the machine's first address";
  s.proxy.Send(reg.fromAddress, reg.fromPort,
               ProxyAnswer(reg.text, {SipHeader(reg.text, "Contact"), "Expires: 3600"}));
}

// A call from 201 to 301 through the proxy; its SDP names 127.0.0.1 and the
// phone's media port.
struct TDialog {
  std::string uri, via, from, to, callid;
  uint16_t rtpPort = 0;  // the extension's media port, from its answer
};

void Invite(TSite& s, int n, uint16_t mediaPort, TDialog& d) {
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                          std::to_string(mediaPort) +
                          " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
  d.uri = "sip:301@" + kMachine + ":" + std::to_string(kAgentPort);
  d.via = "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(s.proxy.Port()) + ";branch=z9hG4bK" + std::to_string(n);
  d.from = "From: <sip:201@127.0.0.1>;tag=ph" + std::to_string(n);
  d.callid = "Call-ID: latch-" + std::to_string(n) + "@127.0.0.1";
  const size_t before = s.proxy.Count();
  s.proxy.Send(kMachine, kAgentPort,
               Lines({"INVITE " + d.uri + " SIP/2.0", d.via + "inv", d.from, "To: <" + d.uri + ">", d.callid,
                      "CSeq: 1 INVITE", "Contact: <sip:201@127.0.0.1:" + std::to_string(s.proxy.Port()) + ">",
                      "Max-Forwards: 70", "Content-Type: application/sdp"},
                     sdp));
  const TSipDatagram ok = s.proxy.WaitFor("SIP/2.0 200", before, 10s);
  ASSERT_FALSE(ok.text.empty()) << s.Log();
  std::smatch m;
  const std::string answer = SipBody(ok.text);
  ASSERT_TRUE(std::regex_search(answer, m, std::regex(R"(m=audio (\d+) )"))) << ok.text;
  d.rtpPort = static_cast<uint16_t>(std::stoi(m[1]));
  d.to = SipHeader(ok.text, "To");
}

void Ack(TSite& s, const TDialog& d) {
  s.proxy.Send(kMachine, kAgentPort,
               Lines({"ACK " + d.uri + " SIP/2.0", d.via + "ack", d.from, d.to, d.callid, "CSeq: 1 ACK",
                      "Max-Forwards: 70"}));
}

void Bye(TSite& s, const TDialog& d) {
  const size_t before = s.proxy.Count();
  s.proxy.Send(kMachine, kAgentPort,
               Lines({"BYE " + d.uri + " SIP/2.0", d.via + "bye", d.from, d.to, d.callid, "CSeq: 2 BYE",
                      "Max-Forwards: 70"}));
  EXPECT_FALSE(s.proxy.WaitFor("SIP/2.0 200", before, 10s).text.empty()) << s.Log();
}

// Runs the body against a started site in a network namespace of its own,
// then stops the program; "" when it ran, else why not.
std::string OnSite(const std::function<void(TSite&)>& body) {
  std::string skip;
  const std::string namespaceSkip = RunInPrivateNetwork([&] {
    skip = AddMachineAddress();
    if (!skip.empty()) return;
    TSite site;
    ASSERT_NO_FATAL_FAILURE(StartSite(site));
    body(site);
    ASSERT_TRUE(site.program->Signal(SIGTERM));
    EXPECT_EQ(site.program->Wait(20s), 0);
  });
  return namespaceSkip.empty() ? skip : namespaceSkip;
}

}  // namespace

TEST(CallerMediaProgram, EachZoneHearsOnlyItsCallerWhileAStrangerSpraysTheMediaPort) {
  const std::string skip = OnSite([&](TSite& site) {
    TUdpCapture& zone = site.zone;
    auto log = [&] { return site.Log(); };

    struct Call {
      const char* name;
      std::string mediaAddress;  // where the phone's media socket listens
      bool learned;              // its media comes from elsewhere than its SDP says
    };
    const std::vector<Call> calls = {
        {"a phone whose media comes from another address than its SDP's", "0.0.0.0", true},
        {"a phone whose SDP is truthful", "127.0.0.1", false},
    };
    int n = 0;
    for (const Call& c : calls) {
      SCOPED_TRACE(c.name);
      ++n;
      zone.Clear();
      // The SDP names the address the phone registered with.
      TUdpSocket media;
      media.Bind(c.mediaAddress, 0);
      const std::string mport = std::to_string(media.LocalPort());
      TDialog d;
      ASSERT_NO_FATAL_FAILURE(Invite(site, n, media.LocalPort(), d));
      const uint16_t rtpPort = d.rtpPort;
      // The port opens before the answer goes: the stranger is there first.
      auto spray = std::make_unique<TStrangerSpray>(rtpPort);
      std::this_thread::sleep_for(100ms);
      Ack(site, d);

      // The zone code "7#", then the caller's voice.
      uint16_t seq = 1;
      uint32_t ts = 8000;
      for (int event : {7, 11}) {
        Key(media, rtpPort, event, seq, ts);
        std::this_thread::sleep_for(20ms);
      }
      std::vector<std::string> voice;
      for (int k = 0; k < kAudioPackets; ++k) {
        const std::string p = Voice(seq++, ts, k);
        ts += 160;
        media.SendTo(kMachine, rtpPort, p);
        voice.push_back(p);
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_TRUE(zone.WaitForCount(kAudioPackets, 20s)) << "the zone did not hear the caller\n" << log();
      // Then the stranger's own well-formed stream: its zone code and voice.
      {
        TUdpSocket stranger;
        stranger.Bind(kStranger, 0);
        uint16_t sseq = 500;
        uint32_t sts = 90000;
        for (int event : {7, 11}) Key(stranger, rtpPort, event, sseq, sts, 0x66000000);
        for (int k = 0; k < 20; ++k) {
          stranger.SendTo(kMachine, rtpPort, RtpHeader(0, sseq++, sts, 0x66000000) + std::string(160, '\x22'));
          sts += 160;
          std::this_thread::sleep_for(5ms);
        }
      }
      // The caller's last packets, after all of the stranger's: once the
      // zone has them, anything of the stranger's would be there too.
      for (int k = 0; k < 5; ++k) {
        std::string p = RtpHeader(0, seq++, ts) + std::string(160, static_cast<char>(0x40 + k));
        ts += 160;
        media.SendTo(kMachine, rtpPort, p);
        voice.push_back(p);
      }
      EXPECT_TRUE(zone.WaitForCount(voice.size(), 20s)) << log();
      std::this_thread::sleep_for(200ms);

      Bye(site, d);
      spray.reset();

      const auto heard = zone.Datagrams();
      ASSERT_EQ(heard.size(), voice.size()) << log();
      for (size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(heard[i].data, voice[i]) << "packet " << i;
      const std::string text = log();
      const std::string learned = "RTP Receive: Media from " + kMachine + ":" + mport + " instead of 127.0.0.1:" +
                                  mport + ", following it";
      EXPECT_EQ(text.find(learned) != std::string::npos, c.learned) << text;
      EXPECT_EQ(text.find("RTP Receive: Media from " + kStranger), std::string::npos) << "the stranger was followed";
    }
    EXPECT_EQ(log().find("DTMF digit received: 9"), std::string::npos) << "a digit of the stranger's was read";
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// Phones as a school buys them, on the real program: one with silence
// suppression sends only comfort noise after its zone code; one keys the
// stop code and hangs up a second later; one behind a NAT (its packets
// come from another address than its SDP's, so they are held back first)
// speaks 4 s after its code, and its NAT then moves it to another port
// mid-page. The code acts at its "#", the stop code reaches the alerts,
// and the zone hears the NAT caller's speech whole, in order, at the pace
// it was spoken (not as a burst a speaker's jitter buffer drops), and
// again after the move.
TEST(CallerMediaProgram, CodesActAtTheirHashAndACallerBehindANatIsHeardWholeAndAgain) {
  const std::string skip = OnSite([&](TSite& site) {
    TUdpCapture& zone = site.zone;
    auto log = [&] { return site.Log(); };
    constexpr int kSpeech = 200;  // 4 s of 20 ms packets
    enum Kind { kCodeThenComfortNoise, kStopCodeThenBye, kSpeechThenAnotherPort };
    struct Call {
      const char* name;
      std::string mediaAddress;  // "0.0.0.0": the packets come from the machine's address, not the SDP's
      Kind kind;
    };
    const std::vector<Call> calls = {
        {"7# then only comfort noise pages the zone", "127.0.0.1", kCodeThenComfortNoise},
        {"a caller behind a NAT keys 999# and hangs up a second later: the alert is stopped", "0.0.0.0",
         kStopCodeThenBye},
        {"a caller behind a NAT speaks 4 s after 7#, then its NAT moves it to another port", "0.0.0.0",
         kSpeechThenAnotherPort},
    };
    int n = 0;
    for (const Call& c : calls) {
      SCOPED_TRACE(c.name);
      ++n;
      zone.Clear();
      TUdpSocket media;
      media.Bind(c.mediaAddress, 0);
      TDialog d;
      ASSERT_NO_FATAL_FAILURE(Invite(site, 100 + n, media.LocalPort(), d));
      Ack(site, d);
      uint16_t seq = 1;
      uint32_t ts = 8000;
      const auto key = [&](const std::vector<int>& events) {
        for (int event : events) {
          Key(media, d.rtpPort, event, seq, ts);
          std::this_thread::sleep_for(20ms);
        }
      };
      const auto paged = [&] { return bellrun::Count(log(), "RTP Receive: SIP sending page to zone: Hall"); };
      const size_t pagedBefore = paged();
      if (c.kind == kCodeThenComfortNoise) {
        key({7, 11});
        // Comfort noise until the page starts; no audio at all.
        const bool started = WaitUntil([&] {
          media.SendTo(kMachine, d.rtpPort, RtpHeader(13, seq++, ts) + std::string(1, '\x40'));
          ts += 160;
          std::this_thread::sleep_for(20ms);
          return paged() > pagedBefore;
        }, 20s);
        EXPECT_TRUE(started) << "the code waited for audio\n" << log();
        Bye(site, d);
        EXPECT_EQ(zone.Count(), 0u) << "comfort noise reached the zone";
        continue;
      }
      if (c.kind == kStopCodeThenBye) {
        const size_t stopsBefore = bellrun::Count(log(), "NotificationFunctions: Stopping alert");
        key({9, 9, 9, 11});
        std::this_thread::sleep_for(1s);
        Bye(site, d);
        EXPECT_TRUE(WaitUntil([&] { return bellrun::Count(log(), "NotificationFunctions: Stopping alert") > stopsBefore; },
                              20s))
            << "the stop code keyed before the hang-up was lost\n" << log();
        continue;
      }
      // Speech on a 20 ms schedule, each packet's sending time noted.
      key({7, 11});
      std::vector<std::string> voice;
      std::vector<std::chrono::steady_clock::time_point> sentAt;
      const auto speak = [&](TUdpSocket& from, int packets) {
        auto next = std::chrono::steady_clock::now();
        for (int k = 0; k < packets; ++k) {
          std::this_thread::sleep_until(next);
          next += 20ms;
          voice.push_back(Voice(seq++, ts, static_cast<int>(voice.size())));
          ts += 160;
          sentAt.push_back(std::chrono::steady_clock::now());
          from.SendTo(kMachine, d.rtpPort, voice.back());
        }
      };
      speak(media, kSpeech);
      ASSERT_TRUE(zone.WaitForCount(kSpeech, 30s)) << "speech lost\n" << log();
      const auto heard = zone.Datagrams();
      for (int i = 0; i < kSpeech; ++i) EXPECT_EQ(heard[i].data, voice[i]) << "packet " << i;
      // Handed on at the pace spoken, the speech spans at the zone about
      // what it spanned at the caller; a burst at the hold-back's end would
      // squeeze its first 2.5 s into a moment, leaving under half of it.
      const auto spoken = sentAt.back() - sentAt.front();
      const auto played = heard[kSpeech - 1].arrival - heard[0].arrival;
      EXPECT_GT(played, spoken / 2) << "the kept speech came in a burst";
      // The NAT's new mapping: another port, the same stream going on.
      TUdpSocket moved;
      moved.Bind(c.mediaAddress, 0);
      speak(moved, 50);
      EXPECT_TRUE(zone.WaitForCount(voice.size(), 20s)) << "not heard again after the NAT's move\n" << log();
      Bye(site, d);
      const auto all = zone.Datagrams();
      ASSERT_EQ(all.size(), voice.size()) << log();
      for (size_t i = kSpeech; i < all.size(); ++i) EXPECT_EQ(all[i].data, voice[i]) << "packet " << i;
      EXPECT_NE(log().find("RTP Receive: The caller's stream moved from " + kMachine + ":" +
                           std::to_string(media.LocalPort()) + " to " + kMachine + ":" +
                           std::to_string(moved.LocalPort())),
                std::string::npos)
          << log();
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace callermedia
