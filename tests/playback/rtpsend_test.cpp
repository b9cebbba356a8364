#include "playback/rtpsend.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/rtpcapture.h"
#include "platform/netsocket.h"
#include "playback/rtptestutil.h"
#include "playback/sharedpacer.h"

namespace {

using namespace std::chrono_literals;

const TWaveFormat kIn = PCMWaveFormat(1, 44100);

TWaveFormat OutFormat(uint32_t rate) { return PCMWaveFormat(1, rate); }

// The owner's side of a finished file: wait for it, stop the sender, wait
// for it to let go, free it.
void FinishSender(std::unique_ptr<TRTPSend>& s) {
  ASSERT_TRUE(WaitUntil([&] { return s->wavfinished(); }, 60s));
  s->Stop();
  ASSERT_TRUE(WaitUntil([&] { return s->lfinished(); }, 10s));
  s.reset();
}

std::unique_ptr<TRTPSend> SendTo(const TRtpCapture& cap, const std::string& file, TPCMAudioFormat format,
                                 int bitrate = 8000, int predelay = 60, bool nodelay = false,
                                 uint32_t outRate = 8000, const std::string& zone = "", int portPairs = 1,
                                 const std::string& host = "127.0.0.1") {
  return TRTPSend::CreateIt(host, const_cast<TRtpCapture&>(cap).Port(), 0, kIn, OutFormat(outRate), file, bitrate,
                            zone, nodelay, portPairs, predelay, "", format, false);
}

std::vector<TRtcpPacket> RtcpPackets(TUdpCapture& c) {
  std::vector<TRtcpPacket> out;
  for (const auto& d : c.Datagrams()) {
    auto p = ParseRtcp(d.data);
    EXPECT_FALSE(p.empty()) << "not RTCP";
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace

// One table over the payload formats: what a receiver on the host sees of a
// played WAV file, from the first silence packet to the goodbye.
TEST(RtpSend, LoopbackCaptureOfAPlayedFilePerFormat) {
  TLoggedAppDir dir;
  struct TCase {
    const char* name;
    TPCMAudioFormat format;
    int bitrate;
    uint32_t fileRate;  // also the stream's rate: no resampling in between
    int pt;
    size_t packetBytes;
    int packetMs;
    uint8_t silence;
    bool closing;  // post-play silence and goodbye
    bool rtcp = true;
    bool nodelay = false;
    std::string zone = "";
  };
  const TCase cases[] = {
      {"u-law 8 kHz", TPCMAudioFormat::g711u, 8000, 8000, 0, 160, 20, 0xFF, true},
      {"A-law 8 kHz", TPCMAudioFormat::g711a, 8000, 8000, 8, 160, 20, 0xD5, true},
      {"u-law 24 kHz", TPCMAudioFormat::g711u, 24000, 24000, 97, 480, 20, 0xFF, true},
      {"A-law 24 kHz", TPCMAudioFormat::g711a, 24000, 24000, 98, 480, 20, 0xD5, true},
      {"PCM 16 kHz", TPCMAudioFormat::pcmanetd, 8000, 16000, 81, 640, 20, 0x00, false},
      {"PCM 22.05 kHz", TPCMAudioFormat::pcmanetd, 8000, 22050, 82, 882, 20, 0x00, false},
      {"PCM 32 kHz", TPCMAudioFormat::pcmanetd, 8000, 32000, 83, 640, 10, 0x00, false},
      {"PCM 44.1 kHz", TPCMAudioFormat::pcmanetd, 8000, 44100, 84, 882, 10, 0x00, false},
      {"u-law without RTCP", TPCMAudioFormat::g711u, 8000, 8000, 0, 160, 20, 0xFF, true, false},
      {"fixed lead-in", TPCMAudioFormat::g711u, 8000, 8000, 0, 160, 20, 0xFF, true, true, true},
  };
  constexpr int kPreDelayMs = 60;
  constexpr int kPostDelayMs = 40;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSenderSettingsScope settings(c.rtcp, kPostDelayMs);
    // 130 ms: whole packets and a shorter last one.
    const std::vector<int16_t> samples = TestTone(c.fileRate * 130 / 1000, c.fileRate);
    const std::string file = WritePCMWav(dir.Dir().path() / "tone.wav", samples, c.fileRate);
    std::string expectedAudio;
    if (c.format == TPCMAudioFormat::g711u) {
      const TBytes b = EncodeULawBuffer(samples.data(), samples.size() * 2, 1.0);
      expectedAudio.assign(b.begin(), b.end());
    } else if (c.format == TPCMAudioFormat::g711a) {
      const TBytes b = EncodeALawBuffer(samples.data(), samples.size() * 2, 1.0);
      expectedAudio.assign(b.begin(), b.end());
    } else {
      expectedAudio = LE16Bytes(samples);
    }

    TRtpCapture cap;
    auto sender = SendTo(cap, file, c.format, c.bitrate, kPreDelayMs, c.nodelay, c.fileRate, c.zone);
    FinishSender(sender);

    const size_t silenceCount = c.nodelay ? 50 : kPreDelayMs / c.packetMs;
    const size_t audioCount = (expectedAudio.size() + c.packetBytes - 1) / c.packetBytes;
    const size_t postCount = c.closing ? kPostDelayMs / c.packetMs : 0;
    ASSERT_TRUE(cap.Rtp().WaitForCount(silenceCount + audioCount + postCount, 5s));
    std::this_thread::sleep_for(50ms);
    const std::vector<TRtpPacket> p = RtpPackets(cap.Rtp());
    ASSERT_EQ(p.size(), silenceCount + audioCount + postCount);
    ExpectContinuousStream(p, c.pt, c.zone.empty());

    std::string audio;
    for (size_t i = 0; i < p.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i));
      if (i < silenceCount) {
        EXPECT_EQ(p[i].payload, Repeat(c.silence, c.packetBytes));
      } else if (i < silenceCount + audioCount) {
        if (i + 1 < silenceCount + audioCount) {
          EXPECT_EQ(p[i].payload.size(), c.packetBytes);
        }
        audio += p[i].payload;
      } else {
        EXPECT_EQ(p[i].payload, Repeat(c.silence, c.packetBytes));
      }
    }
    EXPECT_EQ(audio, expectedAudio);

    // Paced in real time: never faster than one packet time per packet.
    const auto d = cap.Rtp().Datagrams();
    const auto span = d[silenceCount + audioCount - 1].kernelTime - d[0].kernelTime;
    EXPECT_GE(span + 2ms, std::chrono::milliseconds(c.packetMs) * static_cast<int>(silenceCount + audioCount - 2));

    // RTCP on the next port: a source description first and, when the stream
    // closes normally, a goodbye last, both from the stream's SSRC.
    // The goodbye is sent as the sender ends, but the capture may read it a
    // moment after the last audio packet: it is waited for, not hoped for.
    if (c.rtcp && c.closing) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      for (;;) {
        const auto seen = RtcpPackets(cap.Rtcp());
        if ((!seen.empty() && seen.back().packetType == 203) || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(10ms);
      }
    }
    const auto rtcp = RtcpPackets(cap.Rtcp());
    if (!c.rtcp) {
      EXPECT_TRUE(rtcp.empty());
      continue;
    }
    ASSERT_FALSE(rtcp.empty());
    EXPECT_EQ(rtcp.front().packetType, 202);
    const auto cname = ParseSdesCName(rtcp.front());
    ASSERT_TRUE(cname);
    EXPECT_TRUE(LooksLikeCName(*cname)) << *cname;
    EXPECT_EQ(rtcp.back().packetType, c.closing ? 203 : 202);
    for (const auto& r : rtcp) EXPECT_EQ(r.ssrc, p[0].ssrc);
  }
}

TEST(RtpSend, ULawFilesGoOutAsTheyAreOrAsTrueALaw) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 0);
  std::string ulaw;
  for (int i = 0; i < 400; ++i) ulaw.push_back(static_cast<char>((i * 7) & 0xFF));
  // A tag chunk after the samples is not audio.
  const std::string file = (dir.Dir().path() / "ulaw.wav").string();
  WriteFileText(file, WavBytes(7, 1, 8000, 8, ulaw, std::string("LIST") + std::string("\x08\0\0\0", 4) + "INFOabcd"));
  std::string alaw;
  for (char b : ulaw) alaw.push_back(static_cast<char>(ALawEncodeSample(ULawDecodeSample(static_cast<uint8_t>(b)))));

  struct TCase {
    const char* name;
    TPCMAudioFormat sender;
    int pt;
    std::string expected;
  };
  const TCase cases[] = {
      {"u-law sender: byte for byte", TPCMAudioFormat::g711u, 0, ulaw},
      {"A-law sender: turned into A-law", TPCMAudioFormat::g711a, 8, alaw},
      {"PCM sender: labelled u-law", TPCMAudioFormat::pcmanetd, 0, ulaw},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRtpCapture cap;
    auto sender = SendTo(cap, file, c.sender, 8000, 0);
    FinishSender(sender);
    ASSERT_TRUE(cap.Rtp().WaitForCount(3, 5s));
    std::this_thread::sleep_for(50ms);
    const auto p = RtpPackets(cap.Rtp());
    ExpectContinuousStream(p, c.pt, true);
    std::string audio;
    for (const auto& x : p) audio += x.payload;
    EXPECT_EQ(audio, c.expected);
  }
}

TEST(RtpSend, ResamplesAndMixesDownPCMFiles) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 0);
  struct TCase {
    const char* name;
    uint32_t rate;
    uint16_t channels;
    uint16_t bits;
    int bitrate;
    size_t expectedBytes;  // 200 ms at the stream's rate
  };
  const TCase cases[] = {
      {"44.1 kHz stereo to 8 kHz", 44100, 2, 16, 8000, 1600},
      {"16 kHz mono to 8 kHz", 16000, 1, 16, 8000, 1600},
      {"8 kHz 8-bit to 8 kHz", 8000, 1, 8, 8000, 1600},
      {"48 kHz 24-bit to 24 kHz", 48000, 1, 24, 24000, 4800},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t frames = c.rate / 5;
    std::string data;
    for (size_t f = 0; f < frames; ++f) {
      const double v = 0.4 * std::sin(2 * M_PI * 500.0 * static_cast<double>(f) / c.rate);
      for (int ch = 0; ch < c.channels; ++ch) {
        if (c.bits == 8) {
          data.push_back(static_cast<char>(static_cast<uint8_t>(std::lround(128 + 127 * v))));
        } else if (c.bits == 16) {
          PutLe16(data, static_cast<uint16_t>(static_cast<int16_t>(std::lround(32767 * v))));
        } else {
          const auto s = static_cast<uint32_t>(static_cast<int32_t>(std::lround(8388607 * v)));
          data.push_back(static_cast<char>(s & 0xFF));
          data.push_back(static_cast<char>((s >> 8) & 0xFF));
          data.push_back(static_cast<char>((s >> 16) & 0xFF));
        }
      }
    }
    const std::string file = (dir.Dir().path() / "in.wav").string();
    WriteFileText(file, WavBytes(1, c.channels, c.rate, c.bits, data));
    TRtpCapture cap;
    auto sender = SendTo(cap, file, TPCMAudioFormat::g711u, c.bitrate, 0);
    FinishSender(sender);
    ASSERT_TRUE(cap.Rtp().WaitForCount(1, 5s));
    std::this_thread::sleep_for(50ms);
    std::string audio;
    for (const auto& x : RtpPackets(cap.Rtp())) audio += x.payload;
    EXPECT_NEAR(static_cast<double>(audio.size()), static_cast<double>(c.expectedBytes), 4.0);
    // The tone survives: its loudest samples sit near 0.4 of full scale.
    int peak = 0;
    for (char b : audio) peak = std::max(peak, std::abs(int(ULawDecodeSample(static_cast<uint8_t>(b)))));
    EXPECT_NEAR(peak, 0.4 * 32767, 0.05 * 32767);
  }
}

TEST(RtpSend, UnplayableFilesSendNothingAndFinish) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(true, 0);
  const std::string missing = (dir.Dir().path() / "missing.wav").string();
  const std::string text = (dir.Dir().path() / "text.wav").string();
  WriteFileText(text, "this is not a wave file");
  const std::string adpcm = (dir.Dir().path() / "adpcm.wav").string();
  WriteFileText(adpcm, WavBytes(2, 1, 8000, 4, std::string(400, '\x55')));
  const std::string pcm12 = (dir.Dir().path() / "pcm12.wav").string();
  WriteFileText(pcm12, WavBytes(1, 1, 8000, 12, std::string(400, '\x55')));
  const std::string empty = (dir.Dir().path() / "empty.wav").string();
  WriteFileText(empty, WavBytes(1, 1, 8000, 16, ""));
  struct TCase {
    const char* name;
    std::string file;
    std::vector<std::string> lines;
  };
  const TCase cases[] = {
      {"missing", missing, {}},
      {"not a wave file", text, {"RTPSend: Error reading WAV file header: " + text}},
      {"ADPCM file", adpcm, {"RTPSend: Error reading WAV file header: " + adpcm, "RTPSend: Unknown WAV audio type: 2"}},
      {"12-bit PCM file",
       pcm12,
       {"RTPSend: Error reading WAV file header: " + pcm12,
        "RTPSend: Unable to decode WAV file: " + pcm12 + ": unsupported WAV format 1 with 12 bits per sample"}},
      {"no samples", empty, {"RTPSend: Error reading WAV file header: " + empty}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRtpCapture cap;
    auto sender = SendTo(cap, c.file, TPCMAudioFormat::g711u);
    FinishSender(sender);
    EXPECT_EQ(cap.Rtp().Count(), 0u);
    for (const auto& l : c.lines) EXPECT_TRUE(dir.HasLine(l)) << l;
  }
  EXPECT_EQ(dir.CountLines("Warning: Unable to open audio file: " + missing + " "), 1u);
}

TEST(RtpSend, SenderReportFollowsThe101stAudioPacketAfterAFixedLeadIn) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(true, 0);
  const std::string file = WritePCMWav(dir.Dir().path() / "long.wav", TestTone(8000 * 21 / 10, 8000), 8000);
  TRtpCapture cap;
  auto sender = SendTo(cap, file, TPCMAudioFormat::g711u, 8000, 0, true);
  FinishSender(sender);
  std::this_thread::sleep_for(50ms);
  const auto p = RtpPackets(cap.Rtp());
  ASSERT_EQ(p.size(), 50u + 105u);
  const auto rtcp = RtcpPackets(cap.Rtcp());
  std::vector<TRtcpSenderReport> reports;
  for (const auto& r : rtcp)
    if (auto sr = ParseSenderReport(r)) reports.push_back(*sr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].packetCount, 151u);
  EXPECT_EQ(reports[0].octetCount, 151u * 160u);
  // In the stream's clock (8 per millisecond): at least 150 packet times on.
  EXPECT_GE(reports[0].rtpTimestamp - p[0].timestamp, 150u * 160u - 160u);
  EXPECT_LT(reports[0].rtpTimestamp - p[0].timestamp, 60u * 8000u);
}

TEST(RtpSend, PortPairsNamesAndCallerSockets) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(true, 0);
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", TestTone(800, 8000), 8000);

  {
    SCOPED_TRACE("two port pairs");
    // Four consecutive ports: two RTP/RTCP pairs.
    std::unique_ptr<TRtpCapture> a;
    std::unique_ptr<TRtpCapture> b;
    for (int i = 0; i < 50 && !b; ++i) {
      a = std::make_unique<TRtpCapture>();
      try {
        b = std::make_unique<TRtpCapture>(static_cast<uint16_t>(a->Port() + 2), "127.0.0.1");
      } catch (const std::runtime_error&) {
      }
    }
    if (b) {
      auto sender = SendTo(*a, file, TPCMAudioFormat::g711u, 8000, 40, false, 8000, "", 2);
      FinishSender(sender);
      std::this_thread::sleep_for(50ms);
      const auto pa = RtpPackets(a->Rtp());
      const auto pb = RtpPackets(b->Rtp());
      ASSERT_EQ(pa.size(), 2u + 5u);
      ASSERT_EQ(pb.size(), pa.size());
      for (size_t i = 0; i < pa.size(); ++i) {
        EXPECT_EQ(pa[i].sequence, pb[i].sequence);
        EXPECT_EQ(pa[i].payload, pb[i].payload);
      }
      EXPECT_FALSE(RtcpPackets(a->Rtcp()).empty());
      EXPECT_FALSE(RtcpPackets(b->Rtcp()).empty());
    } else {
      ADD_FAILURE() << "no four consecutive free ports";
    }
  }
  {
    SCOPED_TRACE("host name, resolved once");
    TRtpCapture cap;
    auto sender = SendTo(cap, file, TPCMAudioFormat::g711u, 8000, 40, false, 8000, "", 1, "localhost");
    FinishSender(sender);
    EXPECT_TRUE(cap.Rtp().WaitForCount(7, 5s));
  }
  {
    SCOPED_TRACE("the caller's socket");
    auto socket = std::make_shared<TUdpSocket>();
    socket->Bind("127.0.0.1", 0);
    TRtpCapture cap;
    auto sender = TRTPSend::CreateItRTP("127.0.0.1", cap.Port(), 0, kIn, OutFormat(8000), file, 8000, "", false, 1,
                                        40, "", socket, TPCMAudioFormat::g711u, false);
    FinishSender(sender);
    ASSERT_TRUE(cap.Rtp().WaitForCount(7, 5s));
    for (const auto& d : cap.Rtp().Datagrams()) EXPECT_EQ(d.fromPort, socket->LocalPort());
    // Still the caller's, and still open.
    EXPECT_NO_THROW(socket->SendTo("127.0.0.1", cap.Port(), "after"));
    EXPECT_TRUE(cap.Rtp().WaitForCount(8, 5s));
  }
}

TEST(RtpSend, OwnerStopsARunningSender) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(true, 1000);
  const std::string file = WritePCMWav(dir.Dir().path() / "long.wav", TestTone(8000 * 10, 8000), 8000);
  TRtpCapture cap;
  auto sender = SendTo(cap, file, TPCMAudioFormat::g711u, 8000, 0);
  ASSERT_TRUE(cap.Rtp().WaitForCount(5, 5s));
  sender->Stop();
  // The stream ends at its next packet: the file is reported done and the
  // sender lets go of everything without being asked to terminate.
  ASSERT_TRUE(WaitUntil([&] { return sender->lfinished(); }, 10s));
  EXPECT_TRUE(sender->wavfinished());
  sender.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(cap.Rtp().Count(), 500u);
  const size_t n = cap.Rtp().Count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cap.Rtp().Count(), n);
}

TEST(RtpSend, AStopEndsTheWaitForTheNextPacket) {
  TLoggedAppDir dir;
  // Packets of 8 s: the second is due long after the stop.
  TSenderSettingsScope settings(false, 0, 8000);
  const std::string file = WritePCMWav(dir.Dir().path() / "long.wav", TestTone(8000 * 20, 8000), 8000);
  TRtpCapture cap;
  auto sender = SendTo(cap, file, TPCMAudioFormat::g711u, 8000, 0);
  ASSERT_TRUE(cap.Rtp().WaitForCount(1, 5s));
  sender->Stop();
  EXPECT_TRUE(WaitUntil([&] { return sender->lfinished(); }, 4s)) << "the stop waited for the next packet's time";
  sender.reset();
  EXPECT_EQ(cap.Rtp().Count(), 1u);
}

TEST(RtpSend, OwnerStopsASenderThatAlreadyEnded) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 0);
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", TestTone(400, 8000), 8000);
  TRtpCapture cap;
  auto sender = SendTo(cap, file, TPCMAudioFormat::g711u, 8000, 0);
  std::shared_ptr<TRTPSendState> state = sender->State();
  ASSERT_TRUE(WaitUntil([&] { return state->wavfinished.load(); }));
  sender->TerminateAndWait();
  EXPECT_TRUE(state->lfinished.load());
  sender.reset();
  // The sender is gone; its flags are not.
  state->Stop();
  EXPECT_TRUE(state->stopped.load());
}

TEST(RtpSend, DeadDestinationIsLoggedAtALimitedRate) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 0);
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", TestTone(8000, 8000), 8000);
  const std::string skip = RunInPrivateNetwork([&] {
    // No route to any group here: every send to the first entry fails, and
    // the second entry must still hear the whole file.
    TUdpCapture alive(0, "127.0.0.1");
    std::vector<TRTPMulticastRec> list(2);
    list[0].host = "239.255.7.7";
    list[0].port = 5004;
    list[1].host = "127.0.0.1";
    list[1].port = alive.Port();
    auto sender = TRTPSend::CreateMultiple(list, kIn, OutFormat(8000), file, 200, TPCMAudioFormat::g711u, true, false);
    FinishSender(sender);
    EXPECT_TRUE(alive.WaitForCount(10 + 50, 5s));
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
  // 60 failed packets in about 1.2 s: the first is logged, the rest wait
  // for the next report.
  const size_t lines = dir.CountLines("Error sending RTP audio to: 239.255.7.7 Error: ");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 2u);
}

TEST(RtpSend, AnInvalidGroupToJoinSendsNothingAndFinishes) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(true, 0);
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", TestTone(400, 8000), 8000);
  TRtpCapture cap;
  auto sender = TRTPSend::CreateIt("239.1.1", cap.Port(), 0, kIn, OutFormat(8000), file, 8000, "", false, 1, 0,
                                   "127.0.0.1", TPCMAudioFormat::g711u, false);
  FinishSender(sender);
  EXPECT_TRUE(dir.HasLine("RTPSend: Invalid multicast group: 239.1.1"));
  EXPECT_TRUE(dir.HasLine("MulticastSendThread: Multicast group is invalid"));
  EXPECT_EQ(cap.Rtp().Count(), 0u);
  EXPECT_EQ(cap.Rtcp().Count(), 0u);
}

namespace {

// Two RTP/RTCP pairs on four consecutive ports, as a host with two port
// pairs listens; empty when no such run of ports was free.
std::vector<std::unique_ptr<TRtpCapture>> ConsecutivePairs(const std::string& address) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto a = std::make_unique<TRtpCapture>(address);
    try {
      auto b = std::make_unique<TRtpCapture>(static_cast<uint16_t>(a->Port() + 2), address);
      std::vector<std::unique_ptr<TRtpCapture>> pairs;
      pairs.push_back(std::move(a));
      pairs.push_back(std::move(b));
      return pairs;
    } catch (const std::runtime_error&) {
    }
  }
  return {};
}

}  // namespace

// A receiver learns a stream's source from its description, so on every
// kind of destination the description arrives before the stream's first
// packet, also when the first packets are kept back for a start gate and
// sent by whoever opens it. A single group gets no description at all.
TEST(RtpSend, SourceDescriptionArrivesBeforeTheFirstPacketOnEveryDestination) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(true, 0);
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", TestTone(800, 8000), 8000);
  enum class TShape { Host, TwoPortPairs, HostList, MixedList, Group };
  struct TCase {
    const char* name;
    TShape shape;
    bool gated;
    bool groups;  // needs a network of the test's own
  };
  const TCase cases[] = {
      {"one host", TShape::Host, false, false},
      {"one host on two port pairs", TShape::TwoPortPairs, false, false},
      {"a list of hosts", TShape::HostList, false, false},
      {"a list of hosts started at a gate", TShape::HostList, true, false},
      {"a list of a group and a host", TShape::MixedList, false, true},
      {"a list of a group and a host started at a gate", TShape::MixedList, true, true},
      {"one group", TShape::Group, false, true},
  };
  const std::string kGroup = "239.255.43.1";
  auto run = [&](const TCase& c) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TRtpCapture>> caps;
    std::vector<TRTPMulticastRec> list;
    auto addToList = [&](const std::string& host, bool group) {
      caps.push_back(std::make_unique<TRtpCapture>(group ? "" : "127.0.0.1"));
      if (group) {
        caps.back()->Rtp().JoinGroup(host, "127.0.0.1");
        caps.back()->Rtcp().JoinGroup(host, "127.0.0.1");
      }
      TRTPMulticastRec e;
      e.host = host;
      e.port = caps.back()->Port();
      e.interfaceip = group ? "127.0.0.1" : "";
      list.push_back(e);
    };
    std::shared_ptr<TStartGate> gate;
    std::unique_ptr<TRTPSend> sender;
    switch (c.shape) {
      case TShape::Host:
        caps.push_back(std::make_unique<TRtpCapture>());
        sender = SendTo(*caps[0], file, TPCMAudioFormat::g711u, 8000, 40);
        break;
      case TShape::TwoPortPairs:
        caps = ConsecutivePairs("127.0.0.1");
        ASSERT_EQ(caps.size(), 2u) << "no four consecutive free ports";
        sender = SendTo(*caps[0], file, TPCMAudioFormat::g711u, 8000, 40, false, 8000, "", 2);
        break;
      case TShape::HostList:
      case TShape::MixedList: {
        addToList(c.shape == TShape::MixedList ? kGroup : "127.0.0.1", c.shape == TShape::MixedList);
        addToList("127.0.0.1", false);
        if (c.gated) gate = std::make_shared<TStartGate>(1, 60s, true);
        sender = TRTPSend::CreateMultiple(list, kIn, OutFormat(8000), file, 40, TPCMAudioFormat::g711u, true, false,
                                          gate ? std::make_shared<TStartTicket>(gate) : nullptr);
        break;
      }
      case TShape::Group:
        caps.push_back(std::make_unique<TRtpCapture>(""));
        caps[0]->Rtp().JoinGroup(kGroup, "127.0.0.1");
        caps[0]->Rtcp().JoinGroup(kGroup, "127.0.0.1");
        sender = TRTPSend::CreateMulticast(kGroup, caps[0]->Port(), kIn, OutFormat(8000), file, 40,
                                           TPCMAudioFormat::g711u, false, {"127.0.0.1", 1});
        break;
    }
    if (gate) {
      // The sender keeps its first packets until the gate opens, and the
      // opener (this thread) sends them.
      std::this_thread::sleep_for(100ms);
      gate->Release();
    }
    FinishSender(sender);
    for (size_t i = 0; i < caps.size(); ++i) {
      SCOPED_TRACE("destination " + std::to_string(i));
      // 2 silence and 5 audio packets; RTCP ends with the goodbye.
      ASSERT_TRUE(caps[i]->Rtp().WaitForCount(7, 5s));
      ASSERT_TRUE(WaitUntil(
          [&] {
            for (const auto& d : caps[i]->Rtcp().Datagrams()) {
              const auto r = ParseRtcp(d.data);
              if (!r.empty() && r.front().packetType == 203) return true;
            }
            return false;
          },
          5s));
      const auto rtp = caps[i]->Rtp().Datagrams();
      std::chrono::nanoseconds firstRtp = rtp.front().kernelTime;
      for (const auto& d : rtp) firstRtp = std::min(firstRtp, d.kernelTime);
      const auto ssrc = ParseRtp(rtp.front().data);
      ASSERT_TRUE(ssrc);
      size_t descriptions = 0;
      for (const auto& d : caps[i]->Rtcp().Datagrams()) {
        const auto r = ParseRtcp(d.data);
        ASSERT_FALSE(r.empty());
        if (r.front().packetType != 202) continue;
        ++descriptions;
        EXPECT_EQ(r.front().ssrc, ssrc->ssrc);
        EXPECT_LT(d.kernelTime, firstRtp) << "the description came " << (d.kernelTime - firstRtp).count()
                                          << " ns after the first packet";
      }
      EXPECT_EQ(descriptions, c.shape == TShape::Group ? 0u : 1u);
    }
  };
  bool groupsRun = false;
  for (const TCase& c : cases)
    if (!c.groups) run(c);
  const std::string skip = RunInPrivateNetwork([&] {
    groupsRun = true;
    for (const TCase& c : cases)
      if (c.groups) run(c);
  });
  if (!groupsRun) GTEST_SKIP() << "groups not tried: " << skip;
}

// The groups of many bells are sent by the pacer's few threads, not by a
// thread of each bell's sender.
TEST(RtpSend, ManyListSendersShareThePacersFewThreads) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 0);
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", TestTone(1600, 8000), 8000);
  // The pacer lets its threads go whenever no stream is open and makes new
  // ones for the next: on a slow machine one sender may be done before the
  // next has begun, and the threads counted would be those of two pacers.
  // A stream held open for the whole test keeps one set of threads.
  const auto hold =
      gSharedPacer().Open(20ms, [](TPacedPacket&) {}, std::make_shared<TWorkerStopFlags>());
  const int pacerThreads = gSharedPacer().RunningThreads();
  ASSERT_LE(pacerThreads, 4);
  static std::mutex lock;
  static std::set<long> threads;
  static size_t sent = 0;
  {
    std::lock_guard<std::mutex> g(lock);
    threads.clear();
    sent = 0;
  }
  SetRTPSentStampHook([](uint16_t, std::chrono::nanoseconds) {
    std::lock_guard<std::mutex> g(lock);
    threads.insert(syscall(SYS_gettid));
    ++sent;
  });
  constexpr int kSenders = 8;
  std::vector<std::unique_ptr<TRtpCapture>> captures;
  std::vector<std::unique_ptr<TRTPSend>> senders;
  for (int i = 0; i < kSenders; ++i) {
    captures.push_back(std::make_unique<TRtpCapture>());
    std::vector<TRTPMulticastRec> list(1);
    list[0].host = "127.0.0.1";
    list[0].port = captures.back()->Port();
    senders.push_back(
        TRTPSend::CreateMultiple(list, kIn, OutFormat(8000), file, 100, TPCMAudioFormat::g711u, true, false));
  }
  for (auto& s : senders) ASSERT_TRUE(WaitUntil([&] { return s->wavfinished(); }, 30s));
  SetRTPSentStampHook(nullptr);
  // Every packet left its socket before its sender finished, but a busy
  // machine's capture may read the last ones much later: each capture is
  // waited for until it holds its stream's every packet, however long the
  // reading takes, never by a quiet moment.
  std::lock_guard<std::mutex> g(lock);
  // The lead-in, the file's ten packets and the closing silence, the same
  // for every sender.
  const size_t whole = sent / kSenders;
  EXPECT_EQ(whole * kSenders, sent) << "the senders sent streams of different lengths";
  EXPECT_GT(whole, 10u);
  for (size_t i = 0; i < captures.size(); ++i) {
    SCOPED_TRACE("sender " + std::to_string(i));
    EXPECT_TRUE(captures[i]->Rtp().WaitForCount(whole, 30s)) << captures[i]->Rtp().Count() << " of " << whole;
    // In order and none twice: each packet's sequence follows the last.
    const std::vector<TRtpPacket> packets = RtpPackets(captures[i]->Rtp());
    EXPECT_EQ(packets.size(), whole);
    for (size_t p = 1; p < packets.size(); ++p)
      EXPECT_EQ(packets[p].sequence, static_cast<uint16_t>(packets[p - 1].sequence + 1)) << "packet " << p;
  }
  senders.clear();
  EXPECT_LE(threads.size(), static_cast<size_t>(pacerThreads)) << "the streams were sent by a thread each";
}

// A list's sender says when its stream ends on its schedule, so an owner
// waits once for the file: its start at the gate plus the time of every
// packet it sends, for a plain list (lead-in, file, closing silence) and a
// Polycom channel (alert, file, end packets).
TEST(RtpSend, AListSenderSaysWhenItsStreamEnds) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 100);
  // Ten whole 20 ms packets.
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", TestTone(1600, 8000), 8000);
  struct TCase {
    const char* name;
    int polycomchannel;
  };
  const TCase cases[] = {{"plain list", 0}, {"Polycom channel", 26}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRtpCapture cap;
    std::vector<TRTPMulticastRec> list(1);
    list[0].host = "127.0.0.1";
    list[0].port = cap.Port();
    list[0].polycomchannel = c.polycomchannel;
    auto gate = std::make_shared<TStartGate>(1, 60s, true);
    auto sender = TRTPSend::CreateMultiple(list, kIn, OutFormat(8000), file, 60, TPCMAudioFormat::g711u, true, false,
                                           std::make_shared<TStartTicket>(gate));
    // Released only once the sender waits at the gate with its first
    // packets: one that came later would start when it came, after the
    // release. Nothing is known before the start.
    ASSERT_TRUE(WaitUntil([&] { return gate->Ready() == 1; }, 30s));
    EXPECT_EQ(sender->State()->streamEnd.load(), 0);
    const std::chrono::nanoseconds before = MonotonicNow();
    gate->Release();
    const std::chrono::nanoseconds after = MonotonicNow();
    ASSERT_TRUE(WaitUntil([&] { return sender->wavfinished(); }, 30s));
    const std::chrono::nanoseconds end(sender->State()->streamEnd.load());
    FinishSender(sender);
    // Every packet was sent before the sender finished, but a busy
    // machine's capture may read the last ones later. Every datagram at the
    // port is a packet of the schedule.
    const int64_t packets = c.polycomchannel > 0 ? 32 + 10 + 32 : 3 + 10 + 5;
    EXPECT_TRUE(cap.Rtp().WaitForCount(static_cast<size_t>(packets), 30s));
    cap.Rtp().WaitForQuiet(200ms, 5s);
    EXPECT_EQ(static_cast<int64_t>(cap.Rtp().Count()), packets);
    const std::chrono::nanoseconds start = end - packets * std::chrono::nanoseconds(20ms);
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);
  }
}

// A stall of the senders (the machine stopped for seconds) is given up
// once: the stream then sends what is due back to back, up to a bound, and
// keeps its schedule. Its producer, refilling a second later, finds its
// next packet's time long passed and must not give the stall up again: that
// would be a second silence of a second in every zone.
TEST(RtpSend, AStallOfTheSendersSlipsAListsScheduleOnce) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 0);
  // Six seconds: 300 packets of 20 ms.
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", TestTone(48000, 8000), 8000);
  static std::mutex lock;
  static std::vector<std::chrono::nanoseconds> sent;
  {
    std::lock_guard<std::mutex> g(lock);
    sent.clear();
  }
  constexpr std::size_t kStallAfter = 50;
  SetRTPSentStampHook([](uint16_t, std::chrono::nanoseconds at) {
    bool stall = false;
    {
      std::lock_guard<std::mutex> g(lock);
      sent.push_back(at);
      stall = sent.size() == kStallAfter;
    }
    // The pacer's thread, stopped as a stall of the machine would stop it.
    if (stall) std::this_thread::sleep_for(2500ms);
  });
  TRtpCapture cap;
  std::vector<TRTPMulticastRec> list(1);
  list[0].host = "127.0.0.1";
  list[0].port = cap.Port();
  auto sender = TRTPSend::CreateMultiple(list, kIn, OutFormat(8000), file, 100, TPCMAudioFormat::g711u, true, false);
  ASSERT_TRUE(WaitUntil([&] { return sender->wavfinished(); }, 60s));
  SetRTPSentStampHook(nullptr);
  FinishSender(sender);
  std::vector<std::chrono::nanoseconds> times;
  {
    std::lock_guard<std::mutex> g(lock);
    times = sent;
  }
  ASSERT_GE(times.size(), 300u);
  cap.Rtp().WaitForQuiet(200ms, 5s);
  EXPECT_EQ(cap.Rtp().Count(), times.size()) << "the stall lost packets";
  std::vector<std::size_t> silences;
  for (std::size_t i = 1; i < times.size(); ++i)
    if (times[i] - times[i - 1] >= 800ms) silences.push_back(i);
  ASSERT_FALSE(silences.empty());
  EXPECT_EQ(silences.front(), kStallAfter);
  EXPECT_EQ(silences.size(), 1u) << "the schedule gave the stall up again at packet " << silences.back();
}
