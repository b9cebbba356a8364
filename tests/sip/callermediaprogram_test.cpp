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

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "audiofixtures.h"
#include "peers/realsippeers.h"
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

constexpr size_t kVoiceSamples = 160;  // 20 ms at 8,000 Hz

// A stretch of a caller's voice: a tone whose first two samples tag the
// packet (k up to 4095), so a packet lost, repeated or reordered shows in
// the payloads, even in what a speaker plays.
std::string Voice(uint16_t seq, uint32_t ts, int k, uint32_t ssrc = 0x5a000000) {
  std::string p = RtpHeader(0, seq, ts, ssrc);
  p += static_cast<char>(0x20 + ((k >> 6) & 63));
  p += static_cast<char>(0x20 + (k & 63));
  for (size_t i = 2; i < kVoiceSamples; ++i)
    p += static_cast<char>(ULawEncodeSample(static_cast<int16_t>(
        9000.0 * std::sin(2 * M_PI * 700.0 * (k * kVoiceSamples + i) / 8000.0) + 37 * (i % 5))));
  return p;
}

// Packets of voice from `from` to the extension's media port on a 20 ms
// schedule, appended to voice (numbered on from its size); when sentAt is
// given, each packet's sending time too.
void Speak(TUdpSocket& from, uint16_t rtpPort, int packets, uint16_t& seq, uint32_t& ts,
           std::vector<std::string>& voice, std::vector<std::chrono::steady_clock::time_point>* sentAt = nullptr,
           uint32_t ssrc = 0x5a000000) {
  auto next = std::chrono::steady_clock::now();
  for (int k = 0; k < packets; ++k) {
    std::this_thread::sleep_until(next);
    next += 20ms;
    voice.push_back(Voice(seq++, ts, static_cast<int>(voice.size()), ssrc));
    ts += kVoiceSamples;
    if (sentAt) sentAt->push_back(std::chrono::steady_clock::now());
    from.SendTo(kMachine, rtpPort, voice.back());
  }
}

// A call n from a phone with this media socket (bound to "0.0.0.0", its
// media comes from the machine's address, as from behind a NAT): it keys 7#
// and speaks packets of voice (appended to voice) in its stream (SSRC, first
// sequence number and time stamp, each phone's own); the call is left up in d.
struct TStream {
  uint32_t ssrc = 0x5a000000;
  uint16_t seq = 1;
  uint32_t ts = 8000;
};
void PageAndSpeak(TPagingRun& run, int n, TUdpSocket& media, int packets, std::vector<std::string>& voice,
                  TDialog& d, TStream stream = {}) {
  ASSERT_NO_FATAL_FAILURE(Invite(run, n, media.LocalPort(), d));
  Ack(run, d);
  auto& [ssrc, seq, ts] = stream;
  SendKeys(media, kMachine, d.rtpPort, {7, 11}, 101, {}, seq, ts, ssrc);
  Speak(media, d.rtpPort, packets, seq, ts, voice, nullptr, ssrc);
}

// Which of the voice packets a speaker played, in the order it played
// them: its samples cut into packets' worth, each matched to the packet
// it decodes from; -1 for a stretch that is none of them.
std::vector<int> PacketsPlayed(const std::vector<int16_t>& samples, const std::vector<std::string>& voice) {
  std::map<std::vector<int16_t>, int> decoded;
  for (size_t k = 0; k < voice.size(); ++k) {
    std::vector<int16_t> pcm;
    for (size_t i = voice[k].size() - kVoiceSamples; i < voice[k].size(); ++i)
      pcm.push_back(ULawDecodeSample(static_cast<uint8_t>(voice[k][i])));
    decoded.emplace(pcm, static_cast<int>(k));
  }
  std::vector<int> played;
  for (size_t at = 0; at < samples.size(); at += kVoiceSamples) {
    const auto end = samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + kVoiceSamples));
    const auto found = decoded.find(std::vector<int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(at), end));
    played.push_back(found == decoded.end() ? -1 : found->second);
  }
  return played;
}

// What a speaker played of count voice packets (PacketsPlayed; -1, a
// stretch that is none of them, is skipped) is judged as a listener would,
// on a machine whose cores may be busy: every packet played once and in
// order, at least 95% of them (or atLeast), and no stretch lost longer
// than 500 ms. A speaker or a sender that falls behind for a moment loses
// a few packets; kept packets handed on in one burst overflow the 200 ms
// buffer and lose a long run, most of the first seconds or the last.
void ExpectPlayedNearlyWhole(const std::vector<int>& played, int count, const std::string& log,
                             size_t atLeast = 0) {
  constexpr int kLongestLostRun = 25;  // packets of 20 ms
  std::vector<int> heard;
  for (int k : played)
    if (k >= 0) heard.push_back(k);
  int previous = -1, longestLost = 0;
  for (int k : heard) {
    EXPECT_GT(k, previous) << "packet " << k << " played again or out of order\n" << log;
    longestLost = std::max(longestLost, k - previous - 1);
    previous = std::max(previous, k);
  }
  longestLost = std::max(longestLost, count - 1 - previous);
  if (atLeast == 0) atLeast = static_cast<size_t>(count) * 95 / 100;
  EXPECT_GE(heard.size(), atLeast) << heard.size() << " packets' worth of voice played of " << count << "\n" << log;
  EXPECT_LE(longestLost, kLongestLostRun) << "a run of " << longestLost << " packets lost\n" << log;
}

// A caller behind a NAT (its media comes from the machine's address, not
// its SDP's) in an answered call, and a jitter-buffered speaker on the zone.
struct TNatCallerAtSpeaker {
  std::unique_ptr<TJitterBufferedSpeaker> speaker;
  TUdpSocket media;
  TDialog d;
  uint16_t seq = 1;
  uint32_t ts = 8000;

  void Start(TPagingRun& run, uint16_t speakerPort) {
    ASSERT_NO_THROW(speaker = std::make_unique<TJitterBufferedSpeaker>(
                        run.home.log().parent_path().parent_path() / "speaker", speakerPort));
    media.Bind("0.0.0.0", 0);
    ASSERT_NO_FATAL_FAILURE(Invite(run, 1, media.LocalPort(), d));
    Ack(run, d);
  }
};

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
      Speak(media, d.rtpPort, kSpeech, seq, ts, voice, &sentAt);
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
      Speak(moved, d.rtpPort, 50, seq, ts, voice, &sentAt);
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

// A speaker as the ones a school buys: a 200 ms jitter buffer that drops
// late packets (GStreamer), on the zone beside the capture. A caller behind
// a NAT keys 7# and speaks for 4 s; what the hold-back kept must reach the
// speaker at a pace it plays, so the speech is heard once, in order and
// nearly whole: only a busy machine's moment of lag may cost a packet or
// two. (Kept packets handed on in one burst overflow the buffer: it often
// drops most of the first 1.5 s.)
TEST(CallerMediaProgram, ANatCallersSpeechIsPlayedWholeByASpeakerWithAJitterBuffer) {
  if (!TJitterBufferedSpeaker::Available())
    GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/install-deps.sh installs it)";
  constexpr uint16_t kSpeakerPort = 5600;  // free: the test's network namespace is its own
  constexpr int kSpeech = 200;             // 4 s of 20 ms packets
  const std::string skip = RunOnPagingSite(
      {kMachine, kAgentPort, 0, "7", 0, kSpeakerPort}, kProxy, [&](TPagingRun& run) {
        TNatCallerAtSpeaker call;
        ASSERT_NO_FATAL_FAILURE(call.Start(run, kSpeakerPort));
        auto& [speaker, media, d, seq, ts] = call;
        SendKeys(media, kMachine, d.rtpPort, {7, 11}, 101, {}, seq, ts);
        std::vector<std::string> voice;
        Speak(media, d.rtpPort, kSpeech, seq, ts, voice);
        // The capture beside the speaker has it all: so has the speaker's
        // socket.
        ASSERT_TRUE(run.zone.WaitForCount(kSpeech, 30s)) << "speech lost\n" << run.Log();
        Bye(run, d);
        const auto samples = speaker->Finish();
        ASSERT_TRUE(samples.has_value()) << speaker->Log();
        const std::vector<int> played = PacketsPlayed(*samples, voice);
        EXPECT_EQ(std::count(played.begin(), played.end(), -1), 0) << "the speaker played what nobody said";
        ExpectPlayedNearlyWhole(played, kSpeech, run.Log());
      });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// The same speaker, a caller behind a NAT that keys 7# a second after the
// answer, then speaks in talk spurts (1.5 s of voice, 0.5 s of a quiet
// background) and hangs up as soon as it has said its last word: the
// words are played once, in order and nearly whole, the last ones too
// (judged as the speech above is). (Handed on in one
// burst at the hang-up, what was still kept overflowed the buffer and the
// end of the page was lost.) How far behind the caller the zone ran is
// printed, not asserted: a busy machine adds its own delay.
TEST(CallerMediaProgram, ANatCallerInTalkSpurtsIsPlayedWholeToItsLastWord) {
  if (!TJitterBufferedSpeaker::Available())
    GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/install-deps.sh installs it)";
  constexpr uint16_t kSpeakerPort = 5601;
  constexpr int kSpurt = 75, kPause = 25, kSpurts = 6;  // packets of 20 ms: 12 s
  const std::string skip = RunOnPagingSite(
      {kMachine, kAgentPort, 0, "7", 0, kSpeakerPort}, kProxy, [&](TPagingRun& run) {
        TNatCallerAtSpeaker call;
        ASSERT_NO_FATAL_FAILURE(call.Start(run, kSpeakerPort));
        auto& [speaker, media, d, seq, ts] = call;
        // A phone's background between words: well below speech.
        auto quiet = [&](int packets) {
          auto next = std::chrono::steady_clock::now();
          for (int k = 0; k < packets; ++k) {
            std::this_thread::sleep_until(next);
            next += 20ms;
            std::string p = RtpHeader(0, seq++, ts);
            for (size_t i = 0; i < kVoiceSamples; ++i)
              p += static_cast<char>(ULawEncodeSample(static_cast<int16_t>(30 * (static_cast<int>(i % 7) - 3))));
            ts += kVoiceSamples;
            media.SendTo(kMachine, d.rtpPort, p);
          }
        };
        quiet(50);
        SendKeys(media, kMachine, d.rtpPort, {7, 11}, 101, {}, seq, ts);
        std::vector<std::string> voice;
        std::vector<std::chrono::steady_clock::time_point> sentAt;
        const auto codeAt = std::chrono::steady_clock::now();
        for (int spurt = 0; spurt < kSpurts; ++spurt) {
          Speak(media, d.rtpPort, kSpurt, seq, ts, voice, &sentAt);
          if (spurt + 1 < kSpurts) quiet(kPause);
        }
        Bye(run, d);
        const auto byeAt = std::chrono::steady_clock::now();
        std::map<std::string, int> numbered;
        for (size_t k = 0; k < voice.size(); ++k) numbered.emplace(voice[k].substr(12), static_cast<int>(k));
        auto heard = [&] {
          std::vector<std::pair<int, std::chrono::steady_clock::time_point>> out;
          for (const auto& g : run.zone.Datagrams()) {
            const auto it = g.data.size() > 12 ? numbered.find(g.data.substr(12)) : numbered.end();
            if (it != numbered.end()) out.emplace_back(it->second, g.arrival);
          }
          return out;
        };
        ASSERT_TRUE(WaitUntil([&] { return heard().size() >= voice.size(); }, 30s)) << "speech lost\n" << run.Log();
        const auto samples = speaker->Finish();
        ASSERT_TRUE(samples.has_value()) << speaker->Log();
        ExpectPlayedNearlyWhole(PacketsPlayed(*samples, voice), static_cast<int>(voice.size()), run.Log());
        long lateLag = 0;
        size_t afterBye = 0;
        for (const auto& [k, at] : heard()) {
          if (sentAt[static_cast<size_t>(k)] - codeAt >= 10s)
            lateLag = std::max<long>(lateLag, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  at - sentAt[static_cast<size_t>(k)]).count());
          if (at > byeAt) ++afterBye;
        }
        std::cout << "[ figures  ] worst lag of the voice sent from 10 s after the code: " << lateLag
                  << " ms; voice packets heard after the hang-up: " << afterBye << "\n";
      });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A caller pages the zone, speaks 2 s and hangs up; a colleague pages the
// same zone 0.1 s later and speaks. At the jitter-buffered speaker the
// colleague's first 2.5 s are played nearly whole, whether the first
// caller's SDP was truthful or the caller was behind a NAT (its last words
// still playing when the colleague begins), and nothing of the first
// caller is played once the colleague is heard: one source on the group at
// a time, so the buffer never drops the one it is playing for the other.
TEST(CallerMediaProgram, TheNextCallerIsHeardWholeAfterACallerBehindANat) {
  if (!TJitterBufferedSpeaker::Available())
    GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/install-deps.sh installs it)";
  constexpr uint16_t kSpeakerPort = 5602;
  constexpr int kFirstSpeech = 100, kSecondSpeech = 150, kJudged = 125;  // packets of 20 ms
  constexpr int kBufferLatencyPackets = 10;                              // the speaker's 200 ms
  struct Case {
    const char* name;
    std::string firstMedia;  // where the first caller's media socket listens
  };
  const std::vector<Case> cases = {
      {"after a caller whose SDP is truthful", "127.0.0.1"},
      {"after a caller behind a NAT", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string skip = RunOnPagingSite(
        {kMachine, kAgentPort, 0, "7", 0, kSpeakerPort}, kProxy, [&](TPagingRun& run) {
          std::unique_ptr<TJitterBufferedSpeaker> speaker;
          ASSERT_NO_THROW(speaker = std::make_unique<TJitterBufferedSpeaker>(
                              run.home.log().parent_path().parent_path() / "speaker", kSpeakerPort));
          std::vector<std::string> voice;
          TUdpSocket first, second;
          first.Bind(c.firstMedia, 0);
          second.Bind("127.0.0.1", 0);
          TDialog d1;
          ASSERT_NO_FATAL_FAILURE(PageAndSpeak(run, 1, first, kFirstSpeech, voice, d1));
          Bye(run, d1);
          std::this_thread::sleep_for(100ms);
          constexpr uint32_t kSecondSsrc = 0x6b000000;
          TDialog d2;
          ASSERT_NO_FATAL_FAILURE(PageAndSpeak(run, 2, second, kSecondSpeech, voice, d2, {kSecondSsrc, 30000, 4000000}));
          const auto secondHeard = [&] {
            const auto g = run.zone.Datagrams();
            return std::count_if(g.begin(), g.end(), [&](const TCapturedDatagram& x) {
              return x.data.size() > 12 && static_cast<uint8_t>(x.data[8]) == (kSecondSsrc >> 24);
            });
          };
          ASSERT_TRUE(WaitUntil([&] { return secondHeard() >= kSecondSpeech; }, 30s)) << "speech lost\n" << run.Log();
          Bye(run, d2);
          const auto samples = speaker->Finish();
          ASSERT_TRUE(samples.has_value()) << speaker->Log();
          const std::vector<int> played = PacketsPlayed(*samples, voice);
          const auto firstOfSecond = std::find_if(played.begin(), played.end(), [&](int k) { return k >= kFirstSpeech; });
          EXPECT_EQ(std::count_if(firstOfSecond, played.end(), [&](int k) { return k >= 0 && k < kFirstSpeech; }), 0)
              << "the first caller was played after the second was heard\n" << run.Log();
          const auto judged = std::count_if(played.begin(), played.end(),
                                            [&](int k) { return k >= kFirstSpeech && k < kFirstSpeech + kJudged; });
          std::cout << "[ figures  ] " << c.name << ": " << judged << " of the next caller's first " << kJudged
                    << " packets played\n";
          // The buffer may drop up to its latency's worth (10 packets) where
          // one stream ends and the next begins at once; two sources on the
          // group lose most of the first seconds.
          EXPECT_GE(judged, kJudged - kBufferLatencyPackets) << run.Log();
        });
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
}

namespace {

// The wall clock and the monotonic clock a program sees with env, in
// seconds (a probe run with it: the system's python reads both).
std::pair<double, double> ClocksSeen(const std::vector<std::string>& env) {
  std::string command = "env";
  for (const auto& e : env) command += " '" + e + "'";
  command += " /usr/bin/python3 -c 'import time; print(repr(time.time()), repr(time.monotonic()))'";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  std::istringstream in(out);
  std::pair<double, double> clocks{0, 0};
  in >> clocks.first >> clocks.second;
  return clocks;
}

double Seconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The time of day a log line was written at, in seconds; -1 when it has none.
int SecondOfDay(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"((\d\d):(\d\d):(\d\d))"))) return -1;
  return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stoi(m[3]);
}

// The last line of text.
std::string LastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t begin = text.rfind('\n');
  return begin == std::string::npos ? text : text.substr(begin + 1);
}

// The last whole line of text that holds what; "" when none.
std::string LastLineWith(const std::string& text, const std::string& what) {
  const size_t at = text.rfind(what);
  if (at == std::string::npos) return "";
  const size_t begin = text.rfind('\n', at);
  const size_t end = text.find('\n', at);
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

}  // namespace

// The wall clock stepped an hour while a caller behind a NAT pages (as
// chrony's step at boot or an administrator setting the time does), the
// monotonic clock running on: the program's wall clock is faked by a
// preloaded libfaketime whose offset the test changes in a file. The
// hold-back, the code and the page time-out run as they do without a
// step: set back, the code still acts when the hold-back ends and the
// page still times out; set forward, the page goes on and then times out
// by its own rule.
TEST(CallerMediaProgram, AWallClockSteppedDuringACallChangesNoneOfItsTimes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes must come first in the program, before a preloaded library";
#endif
  const std::filesystem::path faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (!std::filesystem::exists(faketime))
    GTEST_SKIP() << "libfaketime is not installed (scripts/install-deps.sh installs it)";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3, which shows the faked clocks, is missing";
  constexpr int kPageTimeout = 6;  // seconds
  TTempAppDir folder;
  const std::filesystem::path offsetFile = folder.path() / "wallclock-offset";
  const auto setOffset = [&](int seconds) {
    WriteFileText(folder.path() / "offset.new", (seconds < 0 ? "" : "+") + std::to_string(seconds) + "\n");
    std::filesystem::rename(folder.path() / "offset.new", offsetFile);  // never read half written
  };
  setOffset(0);
  const std::vector<std::string> env = {"LD_PRELOAD=" + faketime.string(), "DONT_FAKE_MONOTONIC=1",
                                        "FAKETIME_TIMESTAMP_FILE=" + offsetFile.string(), "FAKETIME_NO_CACHE=1"};

  struct TCase {
    const char* name;
    bool inHoldBack;  // else once the page is heard
    int step;         // seconds
  };
  const TCase cases[] = {
      {"the wall clock set back 1 h during a NAT caller's hold-back", true, -3600},
      {"the wall clock set forward 1 h during a NAT caller's page", false, 3600},
  };
  TPagingSite site{kMachine, kAgentPort, 0, "7", 0};
  site.pageTimeout = kPageTimeout;
  site.env = env;
  const std::string skip = RunOnPagingSite(site, kProxy, [&](TPagingRun& run) {
    auto log = [&] { return run.Log(); };
    int offset = 0;
    int n = 0;
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.name);
      ++n;
      run.zone.Clear();
      const auto count = [&](const std::string& what) { return bellrun::Count(log(), what); };
      const size_t pagedBefore = count("RTP Receive: SIP sending page to zone: Hall");
      const size_t timeoutsBefore = count("RTP Receive: Page time-out, hanging up");
      const size_t codeTimeoutsBefore = count("RTP Receive: Code time-out");
      TUdpSocket media;
      media.Bind("0.0.0.0", 0);  // the packets come from the machine's address, not the SDP's
      TDialog d;
      ASSERT_NO_FATAL_FAILURE(Invite(run, 300 + n, media.LocalPort(), d));
      const size_t signalledBefore = run.proxy.Count();
      Ack(run, d);
      uint16_t seq = 1;
      uint32_t ts = 8000;
      SendKeys(media, kMachine, d.rtpPort, {7, 11}, 101, {}, seq, ts);

      // The step, and what the program had written and heard before it.
      std::vector<std::string> voice;
      size_t sentBeforeStep = 0;
      std::string logBeforeStep;
      bool stepped = false;
      const auto step = [&] {
        logBeforeStep = log();
        offset += c.step;
        const auto before = std::chrono::steady_clock::now();
        setOffset(offset);
        const auto [wall, mono] = ClocksSeen(env);
        const auto after = std::chrono::steady_clock::now();
        const double realWall =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        EXPECT_NEAR(wall, realWall + offset, 600) << "the wall clock the program sees is not stepped";
        EXPECT_GE(mono, Seconds(before)) << "the monotonic clock the program sees is faked";
        EXPECT_LE(mono, Seconds(after)) << "the monotonic clock the program sees is faked";
        sentBeforeStep = voice.size();
        stepped = true;
      };
      if (c.inHoldBack) {
        step();
        EXPECT_EQ(count("RTP Receive: SIP sending page to zone: Hall"), pagedBefore)
            << "the hold-back was over before the step";
      }
      // The caller speaks until the extension hangs up on it; a quarter
      // second into what the zone hears, the step during a page.
      auto next = std::chrono::steady_clock::now();
      const bool hungUp = WaitUntil(
          [&] {
            std::this_thread::sleep_until(next);
            next += 20ms;
            Speak(media, d.rtpPort, 1, seq, ts, voice);
            if (!stepped && run.zone.Count() >= 12) step();
            return !run.proxy.WaitFor("BYE ", signalledBefore, 0ms).text.empty();
          },
          60s);
      ASSERT_TRUE(stepped) << "the page was never heard\n" << log();
      ASSERT_TRUE(hungUp) << "the page did not time out\n" << log();
      const TSipDatagram bye = run.proxy.WaitFor("BYE ", signalledBefore, 0ms);
      run.proxy.Send(bye.fromAddress, bye.fromPort, ProxyAnswer(bye.text, {}));

      const std::string text = log();
      EXPECT_EQ(bellrun::Count(text, "RTP Receive: SIP sending page to zone: Hall"), pagedBefore + 1) << text;
      EXPECT_EQ(bellrun::Count(text, "RTP Receive: Page time-out, hanging up"), timeoutsBefore + 1)
          << "the call ended by another rule than the page time-out\n" << text;
      EXPECT_EQ(bellrun::Count(text, "RTP Receive: Code time-out"), codeTimeoutsBefore) << text;
      // The page went on after the step: the zone heard the speech that
      // followed it, a second of it at least (the page times out 6 s after
      // it starts, the step came a quarter second in).
      const auto heard = run.zone.Datagrams();
      const size_t heardAfterStep = static_cast<size_t>(std::count_if(heard.begin(), heard.end(), [&](const auto& h) {
        return std::find(voice.begin() + static_cast<std::ptrdiff_t>(sentBeforeStep), voice.end(), h.data) !=
               voice.end();
      }));
      EXPECT_GE(heardAfterStep, 50u) << "the page ended at the step\n" << text;
      // The program's own log shows the step: the time-out's line is an
      // hour off the last line before the step, in the step's direction.
      const int from = SecondOfDay(LastLine(logBeforeStep));
      const int to = SecondOfDay(LastLineWith(text, "RTP Receive: Page time-out, hanging up"));
      ASSERT_GE(from, 0) << logBeforeStep;
      ASSERT_GE(to, 0) << text;
      const int moved = (to - from + 86400) % 86400;  // forward, on a 24 h dial
      if (c.step > 0)
        EXPECT_TRUE(moved >= 3000 && moved < 43200) << "the program's wall clock was not set forward\n" << text;
      else
        EXPECT_TRUE(moved > 43200 && moved <= 86400 - 3000) << "the program's wall clock was not set back\n" << text;
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

namespace {

// The voice packets (of voice) the zone's capture got, in the order it got
// them, with their arrival.
std::vector<std::pair<int, std::chrono::steady_clock::time_point>> VoiceHeard(const TUdpCapture& zone,
                                                                              const std::vector<std::string>& voice) {
  std::map<std::string, int> numbered;
  for (size_t k = 0; k < voice.size(); ++k) numbered.emplace(voice[k], static_cast<int>(k));
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> out;
  for (const auto& g : zone.Datagrams()) {
    const auto it = numbered.find(g.data);
    if (it != numbered.end()) out.emplace_back(it->second, g.arrival);
  }
  return out;
}

// The most packets that reached the zone within any 10 ms, and the first
// of them, as text.
std::string MostWithin10ms(const std::vector<std::pair<int, std::chrono::steady_clock::time_point>>& heard) {
  size_t most = 0, first = 0;
  for (size_t i = 0, j = 0; i < heard.size(); ++i) {
    while (heard[i].second - heard[j].second > 10ms) ++j;
    if (i - j + 1 > most) most = i - j + 1, first = j;
  }
  return std::to_string(most) + (most ? " (from packet " + std::to_string(heard[first].first) + " on)" : "");
}

}  // namespace

// A caller behind a NAT, 2.5 s behind after 4 s of speech, re-INVITEs to
// another media port and speaks 2 s more; the jitter-buffered speaker
// plays the zone. What was kept before the move goes on at its pace, and
// the speech after it is heard, whether the phone's NAT now sends from
// another port (the media named never speaks) or the phone goes on sending
// from where it did: each call is played nearly as whole as the one
// without a re-INVITE (at least 90% of what that one played), and no long
// run of it is lost. (What waited used to come in one burst at the move,
// which the speaker's buffer dropped, and a stream going on from its old
// source was never heard again.) How much each played, and the most
// packets the zone got within 10 ms, are printed.
TEST(CallerMediaProgram, ANatCallerBehindThatMovesItsMediaIsPlayedWholeAtItsPace) {
  if (!TJitterBufferedSpeaker::Available())
    GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/install-deps.sh installs it)";
  constexpr uint16_t kSpeakerPort = 5602;
  constexpr int kBefore = 200, kAfter = 100;  // packets of 20 ms
  enum TMove { kNoMove, kFromTheNatsNextPort, kFromTheSameSource };
  struct TCase {
    const char* name;
    TMove move;
  };
  const TCase cases[] = {
      {"no re-INVITE", kNoMove},
      {"a re-INVITE to another port, the NAT sending from another port", kFromTheNatsNextPort},
      {"a re-INVITE to another port, the phone sending from where it did", kFromTheSameSource},
  };
  const std::string skip = RunOnPagingSite(
      {kMachine, kAgentPort, 0, "7", 0, kSpeakerPort}, kProxy, [&](TPagingRun& run) {
        size_t baseline = 0;
        int n = 0;
        for (const TCase& c : cases) {
          SCOPED_TRACE(c.name);
          ++n;
          run.zone.Clear();
          std::unique_ptr<TJitterBufferedSpeaker> speaker;
          ASSERT_NO_THROW(speaker = std::make_unique<TJitterBufferedSpeaker>(
                              run.home.log().parent_path().parent_path() / ("speaker-" + std::to_string(n)),
                              kSpeakerPort));
          TUdpSocket media, moved;
          media.Bind("0.0.0.0", 0);
          moved.Bind("0.0.0.0", 0);
          TDialog d;
          ASSERT_NO_FATAL_FAILURE(Invite(run, 400 + n, media.LocalPort(), d));
          Ack(run, d);
          uint16_t seq = 1;
          uint32_t ts = 8000;
          SendKeys(media, kMachine, d.rtpPort, {7, 11}, 101, {}, seq, ts);
          std::vector<std::string> voice;
          Speak(media, d.rtpPort, kBefore, seq, ts, voice);
          // The phone's new port on its own address, which the packets
          // never come from.
          if (c.move != kNoMove) {
            ASSERT_NO_FATAL_FAILURE(ReInvite(run, d, 2, moved.LocalPort()));
          }
          Speak(c.move == kFromTheNatsNextPort ? moved : media, d.rtpPort, kAfter, seq, ts, voice);
          ASSERT_TRUE(WaitUntil([&] { return VoiceHeard(run.zone, voice).size() >= voice.size(); }, 20s))
              << VoiceHeard(run.zone, voice).size() << " of " << voice.size() << " reached the zone\n"
              << run.Log();
          Bye(run, d);
          const auto heard = VoiceHeard(run.zone, voice);
          const size_t afterMove = static_cast<size_t>(
              std::count_if(heard.begin(), heard.end(), [&](const auto& h) { return h.first >= kBefore; }));
          const auto samples = speaker->Finish();
          ASSERT_TRUE(samples.has_value()) << speaker->Log();
          const std::vector<int> played = PacketsPlayed(*samples, voice);
          // Judged against the call without a re-INVITE: a busy machine's
          // moment of lag costs both calls alike.
          ExpectPlayedNearlyWhole(played, static_cast<int>(voice.size()), run.Log(),
                                  c.move == kNoMove ? 0 : baseline * 90 / 100);
          const size_t playedCount =
              static_cast<size_t>(std::count_if(played.begin(), played.end(), [](int k) { return k >= 0; }));
          if (c.move == kNoMove) baseline = playedCount;
          std::cout << "[ figures  ] " << c.name << ": the speaker played " << playedCount << " of " << voice.size()
                    << " packets (" << (baseline ? playedCount * 100 / baseline : 0)
                    << "% of the call without a re-INVITE); the zone got " << afterMove << " of " << kAfter
                    << " sent after the move, at most " << MostWithin10ms(heard) << " within 10 ms\n";
        }
      });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A caller behind a NAT keys 7#, says 1.5 s and hangs up, all within the
// hold-back: its code pages the zone and its words reach it at their pace
// after the hang-up, as a phone's on the LAN are paged whole. The
// extension is free meanwhile: a second caller dialling right after the
// BYE is answered while the first one's words still play out. A third
// call hangs up the same way just before the program is stopped, which
// cuts what it still plays and ends cleanly. How much of the speech the
// zone got and how long the second caller waited are printed.
TEST(CallerMediaProgram, ANatCallerHangingUpWithinTheHoldBackIsPagedAndTheExtensionAnswersTheNextAtOnce) {
  constexpr int kSpeech = 75;  // 1.5 s of 20 ms packets
  const std::string skip = RunOnPagingSite({kMachine, kAgentPort, 0, "7", 0}, kProxy, [&](TPagingRun& run) {
    // A caller behind a NAT that keys 7#, speaks and hangs up at once.
    const auto shortMessage = [&](int n, std::vector<std::string>& voice) {
      TUdpSocket media;
      media.Bind("0.0.0.0", 0);
      TDialog d;
      ASSERT_NO_FATAL_FAILURE(PageAndSpeak(run, n, media, kSpeech, voice, d));
      Bye(run, d);
    };
    std::vector<std::string> voice;
    ASSERT_NO_FATAL_FAILURE(shortMessage(501, voice));
    const auto byeAnswered = std::chrono::steady_clock::now();
    const size_t heardAtBye = VoiceHeard(run.zone, voice).size();
    TUdpSocket second;
    second.Bind(kProxy, 0);
    TDialog d2;
    ASSERT_NO_FATAL_FAILURE(Invite(run, 502, second.LocalPort(), d2));
    const auto answerWait = std::chrono::steady_clock::now() - byeAnswered;
    Ack(run, d2);
    const size_t heardAtAnswer = VoiceHeard(run.zone, voice).size();
    EXPECT_TRUE(WaitUntil([&] { return VoiceHeard(run.zone, voice).size() >= voice.size(); }, 20s))
        << "the kept speech did not reach the zone\n" << run.Log();
    const auto heard = VoiceHeard(run.zone, voice);
    EXPECT_GE(heard.size() * 100, voice.size() * 90) << heard.size() << " of " << voice.size() << "\n" << run.Log();
    for (size_t i = 1; i < heard.size(); ++i) EXPECT_GT(heard[i].first, heard[i - 1].first) << "out of order";
    EXPECT_EQ(bellrun::Count(run.Log(), "RTP Receive: SIP sending page to zone: Hall"), 1u) << run.Log();
    std::cout << "[ figures  ] the zone got " << heard.size() << " of " << voice.size()
              << " packets of the short message (" << heardAtBye << " before the hang-up, " << heardAtAnswer
              << " when the next caller was answered), at most " << MostWithin10ms(heard)
              << " within 10 ms; the next caller was answered "
              << std::chrono::duration_cast<std::chrono::milliseconds>(answerWait).count()
              << " ms after the hang-up's answer\n";
    Bye(run, d2);
    std::vector<std::string> last;
    ASSERT_NO_FATAL_FAILURE(shortMessage(503, last));
    // The program is stopped now, while the last words play out.
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace callermedia
