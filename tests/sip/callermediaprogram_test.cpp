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
#include <functional>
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

}  // namespace

TEST(CallerMediaProgram, EachZoneHearsOnlyItsCallerWhileAStrangerSpraysTheMediaPort) {
  const std::string skip = RunOnPagingSite({kMachine, kAgentPort, 0, "7", 0}, kProxy, [&](TPagingRun& run) {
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
      TDialog d;
      ASSERT_NO_FATAL_FAILURE(Invite(run, n, media.LocalPort(), d));
      const uint16_t rtpPort = d.rtpPort;
      // The port opens before the answer goes: the stranger is there first.
      auto spray = std::make_unique<TStrangerSpray>(rtpPort);
      std::this_thread::sleep_for(100ms);
      Ack(run, d);

      // The zone code "7#", then the caller's voice.
      uint16_t seq = 1;
      uint32_t ts = 8000;
      SendKeys(media, kMachine, rtpPort, {7, 11}, 101, {}, seq, ts);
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
        SendKeys(stranger, kMachine, rtpPort, {7, 11}, 101, {}, sseq, sts, 0x66000000);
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

      Bye(run, d);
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
  const std::string skip = RunOnPagingSite({kMachine, kAgentPort, 0, "7", 0}, kProxy, [&](TPagingRun& run) {
    TUdpCapture& zone = run.zone;
    auto log = [&] { return run.Log(); };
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
      ASSERT_NO_FATAL_FAILURE(Invite(run, 100 + n, media.LocalPort(), d));
      Ack(run, d);
      uint16_t seq = 1;
      uint32_t ts = 8000;
      const auto key = [&](const std::vector<int>& events) {
        SendKeys(media, kMachine, d.rtpPort, events, 101, {}, seq, ts);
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
        Bye(run, d);
        EXPECT_EQ(zone.Count(), 0u) << "comfort noise reached the zone";
        continue;
      }
      if (c.kind == kStopCodeThenBye) {
        const size_t stopsBefore = bellrun::Count(log(), "NotificationFunctions: Stopping alert");
        key({9, 9, 9, 11});
        std::this_thread::sleep_for(1s);
        Bye(run, d);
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
      Bye(run, d);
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
