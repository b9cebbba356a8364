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
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audiofixtures.h"
#include "peers/rtpcapture.h"
#include "peers/sipudppeer.h"
#include "sip/programcallutil.h"
#include "platform/globalaudioconversion.h"
#include "platform/netsocket.h"
#include "testutil.h"

namespace callermedia {
namespace {

using namespace std::chrono_literals;
using namespace programcall;

const std::string kMachine = "127.0.40.1";  // the namespace's first non-loopback address
const std::string kProxy = "127.0.0.1";
const std::string kStranger = "127.0.0.9";
constexpr uint16_t kAgentPort = 5091;
constexpr int kAudioPackets = 100;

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

}  // namespace

TEST(CallerMediaProgram, EachZoneHearsOnlyItsCallerWhileAStrangerSpraysTheMediaPort) {
  const std::string skip = RunOnPagingSite({kMachine, kAgentPort, 0, "7", 0}, kProxy, [&](TPagingRun& run) {
    TSipUdpPeer& proxy = run.proxy;
    TUdpCapture& zone = run.zone;
    auto log = [&] { return run.Log(); };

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
      const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                              mport + " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
      const std::string uri = "sip:301@" + kMachine + ":" + std::to_string(kAgentPort);
      const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(proxy.Port()) + ";branch=z9hG4bK" +
                              std::to_string(n);
      const std::string from = "From: <sip:201@127.0.0.1>;tag=ph" + std::to_string(n);
      const std::string callid = "Call-ID: latch-" + std::to_string(n) + "@127.0.0.1";
      const size_t before = proxy.Count();
      proxy.Send(kMachine, kAgentPort,
                 Lines({"INVITE " + uri + " SIP/2.0", via + "inv", from, "To: <" + uri + ">", callid, "CSeq: 1 INVITE",
                        "Contact: <sip:201@127.0.0.1:" + std::to_string(proxy.Port()) + ">", "Max-Forwards: 70",
                        "Content-Type: application/sdp"},
                       sdp));
      const TSipDatagram ok = proxy.WaitFor("SIP/2.0 200", before, 10s);
      ASSERT_FALSE(ok.text.empty()) << log();
      std::smatch m;
      const std::string answer = SipBody(ok.text);
      ASSERT_TRUE(std::regex_search(answer, m, std::regex(R"(m=audio (\d+) )"))) << ok.text;
      const uint16_t rtpPort = static_cast<uint16_t>(std::stoi(m[1]));
      // The port opens before the answer goes: the stranger is there first.
      auto spray = std::make_unique<TStrangerSpray>(rtpPort);
      std::this_thread::sleep_for(100ms);
      const std::string to = SipHeader(ok.text, "To");
      proxy.Send(kMachine, kAgentPort,
                 Lines({"ACK " + uri + " SIP/2.0", via + "ack", from, to, callid, "CSeq: 1 ACK", "Max-Forwards: 70"}));

      // The zone code "7#", then the caller's voice.
      uint16_t seq = 1;
      uint32_t ts = 8000;
      for (int event : {7, 11}) {
        Key(media, rtpPort, event, seq, ts);
        std::this_thread::sleep_for(20ms);
      }
      std::vector<std::string> voice;
      for (int k = 0; k < kAudioPackets; ++k) {
        std::string p = RtpHeader(0, seq++, ts);
        for (int i = 0; i < 160; ++i)
          p += static_cast<char>(ULawEncodeSample(
              static_cast<int16_t>(9000.0 * std::sin(2 * M_PI * 700.0 * (k * 160 + i) / 8000.0) + 37 * (i % 5))));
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

      const size_t beforeBye = proxy.Count();
      proxy.Send(kMachine, kAgentPort,
                 Lines({"BYE " + uri + " SIP/2.0", via + "bye", from, to, callid, "CSeq: 2 BYE", "Max-Forwards: 70"}));
      EXPECT_FALSE(proxy.WaitFor("SIP/2.0 200", beforeBye, 10s).text.empty()) << log();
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

}  // namespace callermedia
