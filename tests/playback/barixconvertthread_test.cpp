#include "playback/barixconvertthread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/dummy.h"
#include "core/globalvars.h"
#include "peers/fakebarix.h"
#include "platform/globalaudioconversion.h"
#include "playback/barixports.h"
#include "playback/rtptestutil.h"
#include "playback/sharedpacer.h"
#include "playback/startgate.h"
#include "playback/threadwakes.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

TWaveFormat Out(uint16_t tag, uint32_t rate) {
  const uint16_t bits = tag == 1 ? 16 : 8;
  return {tag, 1, rate, rate * bits / 8, static_cast<uint16_t>(bits / 8), bits};
}

std::string ULawOf(const std::vector<int16_t>& s) {
  std::string out;
  for (int16_t v : s) out.push_back(static_cast<char>(ULawEncodeSample(v)));
  return out;
}
std::string BE16Of(const std::vector<int16_t>& s) {
  std::string out;
  for (int16_t v : s) {
    out.push_back(static_cast<char>(static_cast<uint16_t>(v) >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::string Joined(const std::vector<TCapturedDatagram>& d, std::size_t skipHeader = 0) {
  std::string all;
  for (const auto& x : d) all += x.data.substr(skipHeader);
  return all;
}

class BarixConvertTest : public ::testing::Test {
 protected:
  BarixConvertTest() : saved_(gSettings.Snapshot()) {}
  ~BarixConvertTest() override { gSettings.Apply(saved_); }
  void UseFake(const TFakeBarix& fake) {
    const TFakeBarixPorts p = fake.Ports();
    gSettings.SetBarixTCPPort(p.tcpaudio);
    gSettings.SetBarixUDPPort(p.udpaudio);
    gSettings.SetBarixRDPPort(p.rtpaudio);
    gSettings.SetBarixPacketSize(480);
  }
  TServerSettings::Values saved_;
  TTempAppDir dir_;
};

}  // namespace

TEST_F(BarixConvertTest, ULaw8kOverUdpGoesIn480ByteDatagramsSixtyMillisecondsApart) {
  TFakeBarix fake("127.0.0.1");
  UseFake(fake);
  const std::vector<int16_t> tone = TestTone(8000 * 3 / 10 + 100, 8000);  // 2500 samples: 5 full datagrams + 100
  const std::string wav = WritePCMWav(dir_.path() / "tone.wav", tone, 8000);
  const auto started = std::chrono::steady_clock::now();
  auto t = TBarixConvertThread::CreateIt("127.0.0.1", wav, bstUDP, PCMWaveFormat(1, 8000), Out(7, 8000));
  ASSERT_TRUE(WaitUntil([&] { return t->fileplayed(); }, 10s));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(fake.UdpAudio().WaitForCount(6, 2s));
  const auto got = fake.UdpAudio().Datagrams();
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].data.size(), 480u) << i;
  EXPECT_EQ(got[5].data.size(), 100u);
  EXPECT_EQ(Joined(got), ULawOf(tone));
  // Datagram k leaves 60 ms x k after the first: paced, not sent in a burst.
  // The pacing counts from before the first datagram, which a busy machine
  // may send late, so a whole period is allowed.
  EXPECT_GE(got[5].arrival - got[0].arrival, 4 * 60ms);
  EXPECT_GE(took, 5 * 60ms);
}

// An MP3 sound reaches a device in its coding as a WAV one does: decoded,
// resampled and coded, for its whole length.
TEST_F(BarixConvertTest, AnMP3SoundIsDecodedForTheDevice) {
  TFakeBarix fake("127.0.0.1");
  UseFake(fake);
  TLameParams p;
  p.rate = 22050;
  p.channels = 1;
  p.kbps = 64;
  p.samples = 22050 * 3 / 10;
  const TLameFile encoded = EncodeMp3(p);
  const std::string mp3 = WriteFixture(dir_.path(), "tone.mp3", encoded.bytes);
  std::string converted;
  ASSERT_TRUE(ConvertWavForBarix(mp3, Out(7, 8000), converted));
  // 300 ms at 8 kHz, and at most the whole of the frames the encoder wrote
  // (its lead-in and padding around the sound).
  EXPECT_GE(converted.size(), 2400u);
  EXPECT_LE(static_cast<double>(converted.size()), encoded.LengthMs() * 8 + 10);
  double sum = 0;
  for (const char b : converted) sum += std::pow(ULawDecodeSample(static_cast<uint8_t>(b)), 2);
  EXPECT_GT(std::sqrt(sum / static_cast<double>(converted.size())), 1000.0) << "decoded to silence";

  auto t = TBarixConvertThread::CreateIt("127.0.0.1", mp3, bstUDP, PCMWaveFormat(1, 22050), Out(7, 8000));
  ASSERT_TRUE(WaitUntil([&] { return t->fileplayed(); }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return Joined(fake.UdpAudio().Datagrams()).size() >= converted.size(); }, 5s));
  EXPECT_EQ(Joined(fake.UdpAudio().Datagrams()), converted);
}

TEST_F(BarixConvertTest, Pcm24kOverRtpToAListWithAndWithoutOwnPorts) {
  auto group = MakeFakeBarixGroup({"127.0.0.1", "127.0.0.2"});
  TFakeBarix& first = *group[0];
  TFakeBarix& second = *group[1];
  TFakeBarix own("127.0.0.3");
  UseFake(first);
  const std::vector<int16_t> tone = TestTone(1000, 24000);
  const std::string wav = WritePCMWav(dir_.path() / "tone.wav", tone, 24000);
  TPlayerList list;
  list.Add("127.0.0.1", 0);
  list.Add("127.0.0.2", 0);
  list.Add("127.0.0.3:" + std::to_string(own.Ports().rtpaudio), 0);
  auto t = TBarixConvertThread::CreateList(list, wav, bstRTP, PCMWaveFormat(1, 24000), Out(1, 24000));
  ASSERT_TRUE(WaitUntil([&] { return t->fileplayed(); }, 10s));
  EXPECT_EQ(t->List().plist[3], "127.0.0.3");
  EXPECT_EQ(t->List().pport[3], own.Ports().rtpaudio);
  // 2000 bytes of audio less the 16-byte lead: four datagrams of 480, one of 64.
  const std::string expectedAudio = BE16Of(tone).substr(16);
  for (TFakeBarix* fake : {&first, &second, &own}) {
    const std::string who = fake->Address();
    ASSERT_TRUE(fake->RtpAudio().WaitForCount(5, 2s)) << who;
    ASSERT_TRUE(fake->Rtcp().WaitForCount(1, 2s)) << who;
    const auto got = fake->RtpAudio().Datagrams();
    ASSERT_EQ(got.size(), 5u) << who;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto p = ParseRtp(got[i].data);
      ASSERT_TRUE(p) << who;
      EXPECT_EQ(static_cast<uint8_t>(got[i].data[1]), i == 0 ? 0xE3 : 0x63) << who << " datagram " << i;
      if (i > 0) {
        const auto prev = ParseRtp(got[i - 1].data);
        EXPECT_EQ(static_cast<uint16_t>(p->sequence - prev->sequence), 1) << who;
        EXPECT_EQ(p->timestamp - prev->timestamp, 240u) << who;
        EXPECT_EQ(p->ssrc, prev->ssrc) << who;
      }
    }
    EXPECT_EQ(Joined(got, 12), expectedAudio) << who;
    const std::string sdes = fake->Rtcp().Datagrams().front().data;
    ASSERT_EQ(sdes.size(), 52u) << who;
    EXPECT_EQ(static_cast<uint8_t>(sdes[0]), 0x81) << who;
    EXPECT_EQ(static_cast<uint8_t>(sdes[1]), 202) << who;
  }
}

TEST_F(BarixConvertTest, PayloadBytesAndIntervalsByFormat) {
  struct TCase {
    const char* name;
    uint16_t tag;
    uint32_t rate;
    uint8_t firstByte, laterByte;
    int interval;
  };
  const TCase cases[] = {
      {"u-law 8k", 7, 8000, 0x80, 0x00, 60},   {"A-law 8k", 6, 8000, 0x88, 0x08, 60},
      {"PCM 8k", 1, 8000, 0xE0, 0x60, 30},     {"u-law 24k", 7, 24000, 0xE1, 0x61, 20},
      {"A-law 24k", 6, 24000, 0xE2, 0x62, 20}, {"PCM 24k", 1, 24000, 0xE3, 0x63, 10},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(BarixRTPPayloadByte(Out(c.tag, c.rate), true), c.firstByte) << c.name;
    EXPECT_EQ(BarixRTPPayloadByte(Out(c.tag, c.rate), false), c.laterByte) << c.name;
    EXPECT_EQ(BarixPacketInterval(480, Out(c.tag, c.rate)), c.interval) << c.name;
  }
}

TEST_F(BarixConvertTest, TcpListSkipsARefusingDeviceAndTheOthersGetTheWholeFile) {
  auto group = MakeFakeBarixGroup({"127.0.0.1", "127.0.0.2"});
  TFakeBarix& first = *group[0];
  TFakeBarix& second = *group[1];
  UseFake(first);
  // 44.1 kHz stereo in, A-law 8 kHz out: resampled and mixed down.
  const std::string wav = WriteFixture(dir_.path(), "tone.wav", ToneWav(44100, 2, 44100 / 2));
  std::string expected;
  ASSERT_TRUE(ConvertWavForBarix(wav, Out(6, 8000), expected));
  EXPECT_NEAR(static_cast<double>(expected.size()), 4000.0, 50.0);
  TPlayerList list;
  list.Add("127.0.0.1", 0);
  list.Add("127.0.0.9", 0);  // nothing listens there
  list.Add("127.0.0.2", 0);
  auto t = TBarixConvertThread::CreateList(list, wav, bstTCP, PCMWaveFormat(2, 44100), Out(6, 8000));
  ASSERT_TRUE(WaitUntil([&] { return t->fileplayed(); }, 10s));
  for (TFakeBarix* fake : {&first, &second}) {
    ASSERT_TRUE(fake->TcpAudio().WaitForBytes(expected.size(), 2s)) << fake->Address();
    EXPECT_EQ(fake->TcpAudio().Bytes(), expected) << fake->Address();
  }
}

TEST_F(BarixConvertTest, StopEndsBeforeTheNextDatagramAndBadFilesSendNothing) {
  TFakeBarix fake("127.0.0.1");
  UseFake(fake);
  const std::string wav = WritePCMWav(dir_.path() / "long.wav", TestTone(8000 * 10, 8000), 8000);
  auto t = TBarixConvertThread::CreateIt("127.0.0.1", wav, bstUDP, PCMWaveFormat(1, 8000), Out(7, 8000));
  ASSERT_TRUE(fake.UdpAudio().WaitForCount(2, 5s));
  t->SetStopped();
  ASSERT_TRUE(WaitUntil([&] { return t->fileplayed(); }, 2s));
  const int64_t sent = t->State()->datagrams.load();
  EXPECT_LT(sent, 20);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(t->State()->datagrams.load(), sent);

  const std::string notWav = WriteFixture(dir_.path(), "notes.txt", "just text, no audio");
  for (int type : {bstTCP, bstUDP, bstRTP}) {
    auto bad = TBarixConvertThread::CreateIt("127.0.0.1", notWav, type, PCMWaveFormat(1, 8000), Out(7, 8000));
    ASSERT_TRUE(WaitUntil([&] { return bad->fileplayed(); }, 2s)) << type;
    EXPECT_EQ(bad->State()->datagrams.load(), 0) << type;
  }
  EXPECT_EQ(fake.TcpAudio().ConnectionCount(), 0);
}

TEST_F(BarixConvertTest, OneDeviceOverRtpGetsASenderReportEvery150Datagrams) {
  TFakeBarix fake("127.0.0.1");
  UseFake(fake);
  gSettings.SetBarixPacketSize(48);  // 2 ms of u-law at 24 kHz
  const std::string wav = WritePCMWav(dir_.path() / "tone.wav", TestTone(8000, 24000), 24000);
  auto t = TBarixConvertThread::CreateIt("127.0.0.1:" + std::to_string(fake.Ports().rtpaudio), wav, bstRTP,
                                         PCMWaveFormat(1, 24000), Out(7, 24000));
  ASSERT_TRUE(WaitUntil([&] { return t->fileplayed(); }, 10s));
  ASSERT_TRUE(fake.RtpAudio().WaitForCount((8000 - 16 + 47) / 48, 2s));
  ASSERT_TRUE(fake.Rtcp().WaitForCount(2, 2s));
  const auto rtcp = fake.Rtcp().Datagrams();
  ASSERT_EQ(rtcp.size(), 2u);
  EXPECT_EQ(rtcp[0].data.size(), 52u);
  const std::string& sr = rtcp[1].data;
  ASSERT_EQ(sr.size(), 28u);
  EXPECT_EQ(static_cast<uint8_t>(sr[0]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(sr[1]), 200);
  auto be32 = [&](std::size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(sr[at + i]);
    return v;
  };
  EXPECT_EQ(be32(20), 150u) << "packets";
  EXPECT_EQ(be32(24), 150u * 48) << "octets";
  EXPECT_EQ(be32(4), ParseRtp(fake.RtpAudio().Datagrams().front().data)->ssrc);
}

// A settings file may hold a packet size the commands refuse: 16-bit PCM
// still goes out on whole samples, a size of 0 still carries a sample, and
// no datagram outgrows the network's usual MTU.
TEST_F(BarixConvertTest, PacketSizesFromTheSettingsKeepWholeSamples) {
  TFakeBarix fake("127.0.0.1");
  UseFake(fake);
  struct TCase {
    const char* name;
    int size;
    int tag;
    std::size_t samples;
    std::size_t expectedLength;  // of every datagram but the last
  };
  const TCase cases[] = {
      {"481 with 16-bit PCM", 481, 1, 800, 480},
      {"0 with 16-bit PCM", 0, 1, 40, 2},
      {"more than a datagram carries", 9000, 7, 8000, static_cast<std::size_t>(kBarixMaxPacketSize)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake.UdpAudio().Clear();
    gSettings.SetBarixPacketSize(c.size);
    const std::string wav = WritePCMWav(dir_.path() / "tone.wav", TestTone(c.samples, 8000), 8000);
    auto t = TBarixConvertThread::CreateIt("127.0.0.1", wav, bstUDP, PCMWaveFormat(1, 8000), Out(c.tag, 8000));
    ASSERT_TRUE(WaitUntil([&] { return t->fileplayed(); }, 20s));
    const std::size_t total = c.samples * (c.tag == 1 ? 2 : 1);
    ASSERT_TRUE(WaitUntil([&] { return Joined(fake.UdpAudio().Datagrams()).size() >= total; }, 5s));
    const auto d = fake.UdpAudio().Datagrams();
    ASSERT_GT(d.size(), 1u);
    for (std::size_t i = 0; i + 1 < d.size(); ++i) EXPECT_EQ(d[i].data.size(), c.expectedLength) << i;
    for (const auto& x : d) EXPECT_EQ(x.data.size() % (c.tag == 1 ? 2 : 1), 0u);
  }
}

// The datagrams of many Barix streams are sent by the pacer's few threads:
// no thread of a stream wakes for each of its datagrams.
TEST_F(BarixConvertTest, ManyStreamsShareThePacersFewThreads) {
  // 480-byte u-law datagrams at 24 kHz, 20 ms apart: 80 of them, so the
  // stretch looked at below is 40 datagrams long.
  gSettings.SetBarixPacketSize(480);
  constexpr int kDatagrams = 80;
  const std::string wav = WritePCMWav(dir_.path() / "tone.wav", TestTone(480 * kDatagrams, 24000), 24000);
  constexpr int kStreams = 12;
  // Receivers without a thread of their own, read once the streams are over,
  // on an address of their own: other programs' tests send to ports of
  // 127.0.0.1 that may have been theirs a moment ago.
  const std::string address = "127.0.88.1";
  const std::map<long, long> earlier = WakesByThread();
  std::vector<std::unique_ptr<TUdpSocket>> receivers;
  std::vector<std::unique_ptr<TBarixConvertThread>> streams;
  for (int i = 0; i < kStreams; ++i) {
    receivers.push_back(std::make_unique<TUdpSocket>());
    receivers.back()->Bind(address, 0);
    TPlayerList list;
    list.Add(address + ":" + std::to_string(receivers.back()->LocalPort()), 0);
    streams.push_back(
        TBarixConvertThread::CreateList(list, wav, bstUDP, PCMWaveFormat(1, 24000), Out(7, 24000)));
  }
  // Counted from a quarter to three quarters of every stream, once each is
  // under way (its start costs a few waits for the sound and its queue) and
  // while it still runs.
  const auto reached = [&](int datagrams) {
    return WaitUntil([&] {
      for (const auto& t : streams)
        if (t->State()->datagrams.load() < datagrams) return false;
      return true;
    });
  };
  ASSERT_TRUE(reached(kDatagrams / 4));
  const std::map<long, long> before = WakesByThread();
  ASSERT_TRUE(reached(kDatagrams * 3 / 4));
  const std::map<long, long> during = WakesByThread();
  const int pacerThreads = gSharedPacer().RunningThreads();
  for (const auto& t : streams) ASSERT_TRUE(WaitUntil([&] { return t->fileplayed(); }));
  std::string census;
  EXPECT_LE(ThreadsThatWoke(before, during, kDatagrams / 4, census, earlier), pacerThreads)
      << "threads that woke for every datagram (id:wakes):" << census;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    int got = 0;
    while (receivers[i]->ReceiveFrom(2048, std::chrono::milliseconds(200))) ++got;
    EXPECT_EQ(got, kDatagrams) << "stream " << i;
  }
}

// A list's stream waits at its play's gate: nothing goes out before the
// gate opens, then every datagram does; a play given up before its time
// sends nothing.
TEST_F(BarixConvertTest, AStreamStartsAtItsGateOrNotAtAll) {
  TFakeBarix fake("127.0.0.1");
  UseFake(fake);
  const std::string wav = WritePCMWav(dir_.path() / "tone.wav", TestTone(480 * 5, 24000), 24000);
  for (const bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "released");
    fake.UdpAudio().Clear();
    auto gate = std::make_shared<TStartGate>(1, 60s, true);
    TPlayerList list;
    list.Add("127.0.0.1", 0);
    auto t = TBarixConvertThread::CreateList(list, wav, bstUDP, PCMWaveFormat(1, 24000), Out(7, 24000),
                                             std::make_shared<TStartTicket>(gate));
    // The stream is converted and at the gate before it is let go.
    ASSERT_TRUE(WaitUntil([&] { return gate->Ready() == 1; }));
    EXPECT_EQ(fake.UdpAudio().Count(), 0u);
    const auto opened = std::chrono::steady_clock::now();
    if (abandon)
      gate->Abandon();
    else
      gate->Release();
    ASSERT_TRUE(WaitUntil([&] { return t->fileplayed(); }));
    if (abandon) {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(fake.UdpAudio().Count(), 0u);
      EXPECT_EQ(t->State()->datagrams.load(), 0);
      continue;
    }
    ASSERT_TRUE(fake.UdpAudio().WaitForCount(5, 2s));
    EXPECT_GE(fake.UdpAudio().Datagrams().front().arrival, opened);
    EXPECT_EQ(Joined(fake.UdpAudio().Datagrams()), ULawOf(TestTone(480 * 5, 24000)));
  }
}
