#include "playback/multicastsendthread.h"
#include "playback/pagedevices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "peers/rtpcapture.h"
#include "playback/globalnetwork.h"
#include "playback/rtptestutil.h"
#include "playback/sharedpacer.h"

namespace {

using namespace std::chrono_literals;

const TWaveFormat kMulticastIn = PCMWaveFormat(1, 44100);
const TWaveFormat kOut = ULawWaveFormat8k();

struct TMulticastMACScope {
  TMulticastMACScope() {
    SetMACAddressSource([] { return std::vector<std::string>{"00-1A-2B-3C-4D-5E"}; });
  }
  ~TMulticastMACScope() { SetMACAddressSource({}); }
};

std::string EncodedULaw(const std::vector<int16_t>& samples) {
  const TBytes b = EncodeULawBuffer(samples.data(), samples.size() * 2, 1.0);
  return std::string(b.begin(), b.end());
}

// The paging packets one channel received, checked against the layout the
// phones read: 32 alerts, transmit packets of the pre-play silence and the
// audio (each carrying the previous payload too), 32 end packets.
struct TPolycomPage {
  int alerts = 0;
  int ends = 0;
  std::vector<TPolycomPacket> transmits;
  std::string currentPayloads;  // the "this packet" half of every transmit packet
};

// A one-second file's page: 32 alerts, 17 transmits of the lead-in and 7 of
// the file, 32 end packets.
constexpr size_t kPolycomPagePackets = 32 + 17 + 7 + 32;

TPolycomPage CheckPolycomPage(const TUdpCapture& cap, int wireChannel, size_t packetBytes,
                              const std::string& hostSerial = "4D5E") {
  TPolycomPage page;
  int phase = 0;  // 0 alerts, 1 transmits, 2 ends
  std::string previous;
  for (const auto& d : cap.Datagrams()) {
    auto p = ParsePolycom(d.data);
    EXPECT_TRUE(p.has_value()) << "not a paging packet";
    if (!p) continue;
    EXPECT_EQ(p->channel, wireChannel);
    EXPECT_EQ(p->hostSerial, hostSerial);
    EXPECT_EQ(p->callerId, "TollHarbinger");
    if (p->opcode == 0x0F) {
      EXPECT_EQ(phase, 0) << "alert after audio";
      EXPECT_EQ(d.data.size(), 20u);
      ++page.alerts;
    } else if (p->opcode == 0x10) {
      EXPECT_LE(phase, 1) << "audio after the end";
      phase = 1;
      EXPECT_EQ(p->codec, 0x00);
      EXPECT_EQ(p->flags, 0x6F);
      if (!page.transmits.empty()) {
        EXPECT_EQ(p->sampleCount, page.transmits.back().sampleCount + packetBytes);
      }
      EXPECT_EQ(p->audio.size(), previous.size() + packetBytes);
      EXPECT_EQ(p->audio.substr(0, previous.size()), previous);
      previous = p->audio.substr(previous.size());
      page.currentPayloads += previous;
      page.transmits.push_back(*p);
    } else {
      EXPECT_EQ(p->opcode, 0xFF);
      EXPECT_EQ(d.data.size(), 20u);
      phase = 2;
      ++page.ends;
    }
  }
  return page;
}

// The process's threads now.
int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace

TEST(MulticastSend, DeviceTestToAHostEndsByItself) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(true, 100);
  const auto samples = TestTone(1000, 8000);
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", samples, 8000);
  TRtpCapture cap;
  auto t = TMultiCastSendThread::CreateIt("127.0.0.1", cap.Port(), "", 32, kMulticastIn, kOut, file, false, 0,
                                          TPCMAudioFormat::g711u);
  ASSERT_TRUE(WaitUntil([&] { return t->finished(); }));
  EXPECT_TRUE(t->sendfinished());
  EXPECT_FALSE(t->stopped());
  // The capture may not have read the last packets when the sender ends.
  EXPECT_TRUE(cap.Rtp().WaitForCount(50u + 7u + 5u, 5s));
  cap.Rtp().WaitForQuiet(100ms, 2s);

  // A second of lead-in, the file, the closing silence and a goodbye.
  const auto p = RtpPackets(cap.Rtp());
  ASSERT_EQ(p.size(), 50u + 7u + 5u);
  ExpectContinuousStream(p, 0, true);
  std::string audio;
  for (size_t i = 50; i < 57; ++i) audio += p[i].payload;
  EXPECT_EQ(audio, EncodedULaw(samples));
  EXPECT_FALSE(cap.Rtcp().Datagrams().empty());
}

TEST(MulticastSend, PolycomChannelGetsAlertTransmitAndEndPackets) {
  TLoggedAppDir dir;
  TMulticastMACScope mac;
  TSenderSettingsScope settings(true, 100);
  const auto samples = TestTone(1000, 8000);  // 6 packets and 40 bytes
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", samples, 8000);
  TRtpCapture cap;
  auto t = TMultiCastSendThread::CreateIt("127.0.0.1", cap.Port(), "", 32, kMulticastIn, kOut, file, false, 3,
                                          TPCMAudioFormat::g711a);
  ASSERT_TRUE(WaitUntil([&] { return t->finished(); }));
  // The capture may not have read the last packets when the sender ends.
  EXPECT_TRUE(cap.Rtp().WaitForCount(kPolycomPagePackets, 30s));

  const TPolycomPage page = CheckPolycomPage(cap.Rtp(), 28, 160);
  EXPECT_EQ(page.alerts, 32);
  EXPECT_EQ(page.ends, 32);
  // One second of lead-in counts the alerts: silence packets 33..49.
  ASSERT_EQ(page.transmits.size(), 17u + 7u);
  // Paging is always u-law; the short last payload is padded with silence.
  std::string expected = Repeat(0xFF, 17 * 160) + EncodedULaw(samples) + Repeat(0xFF, 120);
  EXPECT_EQ(page.currentPayloads, expected);
}

// A live page plays on a Polycom channel the sound shares: the sound's end
// packets would end the page's session on the phones, so none goes out
// there. A page on another channel of the same address, or none, leaves
// the sound's end as it is.
TEST(MulticastSend, NoEndPacketGoesIntoALivePagesSession) {
  TLoggedAppDir dir;
  TMulticastMACScope mac;
  TSenderSettingsScope settings(true, 100);
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", TestTone(1000, 8000), 8000);
  static std::string playing;  // the device a page plays on
  SetPagePlaysOn([](const std::string& device) { return device == playing; });
  struct TCase {
    const char* name;
    int pageChannel;  // 0: no page
    int ends;
  };
  const TCase cases[] = {{"no page", 0, 32}, {"a page on its channel", 3, 0}, {"a page on another channel", 4, 32}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRtpCapture cap;
    playing = c.pageChannel ? PolycomDeviceKey("127.0.0.1", cap.Port(), c.pageChannel) : "";
    auto t = TMultiCastSendThread::CreateIt("127.0.0.1", cap.Port(), "", 32, kMulticastIn, kOut, file, false, 3,
                                            TPCMAudioFormat::g711u);
    ASSERT_TRUE(WaitUntil([&] { return t->finished(); }));
    EXPECT_TRUE(cap.Rtp().WaitForCount(kPolycomPagePackets - 32 + c.ends, 30s));
    EXPECT_TRUE(cap.Rtp().WaitForQuiet(200ms, 5s));
    const TPolycomPage page = CheckPolycomPage(cap.Rtp(), 28, 160);
    EXPECT_EQ(page.alerts, 32);
    EXPECT_EQ(page.transmits.size(), 17u + 7u);
    EXPECT_EQ(page.ends, c.ends);
  }
  SetPagePlaysOn(nullptr);
}

// The host's MAC address is looked up once per page, also when it cannot be
// read: the page then carries the stand-in serial and is otherwise the same.
TEST(MulticastSend, PolycomPageLooksTheHostUpOnce) {
  struct TCase {
    const char* name;
    std::vector<std::string> answer;
    int asks;
    std::string serial;
    size_t retryLines;
  };
  const TCase cases[] = {
      {"a readable MAC", {"00-1A-2B-3C-4D-5E"}, 1, "4D5E", 0},
      {"no readable MAC", {}, 20, "FFFF", 19},
  };
  const auto samples = TestTone(1000, 8000);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLoggedAppDir dir;
    TSenderSettingsScope settings(true, 100);
    std::atomic<int> asks{0};
    SetMACAddressSource([&] {
      ++asks;
      return c.answer;
    });
    const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", samples, 8000);
    TRtpCapture cap;
    auto t = TMultiCastSendThread::CreateIt("127.0.0.1", cap.Port(), "", 32, kMulticastIn, kOut, file, false, 3,
                                            TPCMAudioFormat::g711u);
    EXPECT_TRUE(WaitUntil([&] { return t->finished(); }));
    EXPECT_TRUE(cap.Rtp().WaitForCount(kPolycomPagePackets, 30s));
    SetMACAddressSource({});

    EXPECT_EQ(asks.load(), c.asks);
    EXPECT_EQ(dir.CountLines("Unable to get MAC Address.  Retrying"), c.retryLines);
    const TPolycomPage page = CheckPolycomPage(cap.Rtp(), 28, 160, c.serial);
    EXPECT_EQ(page.alerts, 32);
    EXPECT_EQ(page.ends, 32);
    EXPECT_EQ(page.transmits.size(), 17u + 7u);
  }
}

TEST(MulticastSend, ListOfAPlainAndAPolycomGroupRunsUntilStopped) {
  TLoggedAppDir dir;
  TMulticastMACScope mac;
  TSenderSettingsScope settings(true, 100);
  const auto samples = TestTone(1000, 8000);
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", samples, 8000);
  TRtpCapture plain;
  TRtpCapture polycom;
  std::vector<TMultiCastRec> list(2);
  list[0].multicastip = "127.0.0.1";
  list[0].multicastport = plain.Port();
  list[1].multicastip = "127.0.0.1";
  list[1].multicastport = polycom.Port();
  list[1].multicasttype = 1;
  list[1].polycomchannel = 3;
  auto t = TMultiCastSendThread::CreateMultiple(list, kMulticastIn, kOut, file, true, TPCMAudioFormat::g711u);
  ASSERT_EQ(t->RTPList().size(), 2u);
  EXPECT_EQ(t->RTPList()[0].polycomchannel, 0);
  EXPECT_EQ(t->RTPList()[1].polycomchannel, 28);

  ASSERT_TRUE(WaitUntil([&] { return t->sendfinished(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(t->finished()) << "a run-until-stopped sender ended by itself";
  t->SetStopped();
  ASSERT_TRUE(WaitUntil([&] { return t->finished(); }));

  // The plain group: the same lead-in count as the Polycom one, the file and
  // the closing silence, with RTCP beside it (the capture may not have read
  // the last packets when the sender ends).
  EXPECT_TRUE(plain.Rtp().WaitForCount(17u + 7u + 5u, 5s));
  plain.Rtp().WaitForQuiet(100ms, 2s);
  const auto p = RtpPackets(plain.Rtp());
  ASSERT_EQ(p.size(), 17u + 7u + 5u);
  ExpectContinuousStream(p, 0, true);
  std::string audio;
  for (size_t i = 17; i < 24; ++i) audio += p[i].payload;
  EXPECT_EQ(audio, EncodedULaw(samples));
  EXPECT_GE(plain.Rtcp().Count(), 2u);

  // The Polycom group: paging packets only, on its wire channel, and no RTCP.
  EXPECT_TRUE(polycom.Rtp().WaitForCount(kPolycomPagePackets, 30s));
  const TPolycomPage page = CheckPolycomPage(polycom.Rtp(), 28, 160);
  EXPECT_EQ(page.alerts, 32);
  EXPECT_EQ(page.ends, 32);
  EXPECT_EQ(page.transmits.size(), 17u + 7u);
  EXPECT_EQ(polycom.Rtcp().Count(), 0u);
}

TEST(MulticastSend, StopDuringTheFileEndsTheSenderAndReportsSendFinished) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 100);
  const std::string file = WritePCMWav(dir.Dir().path() / "long.wav", TestTone(8000 * 10, 8000), 8000);
  struct TCase {
    const char* name;
    bool list;
    bool rununtilstopped;
  };
  const TCase cases[] = {{"single", false, false}, {"list", true, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRtpCapture cap;
    std::unique_ptr<TMultiCastSendThread> t;
    if (c.list) {
      std::vector<TMultiCastRec> list(1);
      list[0].multicastip = "127.0.0.1";
      list[0].multicastport = cap.Port();
      t = TMultiCastSendThread::CreateMultiple(list, kMulticastIn, kOut, file, c.rununtilstopped, TPCMAudioFormat::g711u);
    } else {
      t = TMultiCastSendThread::CreateIt("127.0.0.1", cap.Port(), "", 0, kMulticastIn, kOut, file, c.rununtilstopped, 0,
                                         TPCMAudioFormat::g711u);
    }
    ASSERT_TRUE(cap.Rtp().WaitForCount(5, 5s));
    t->SetStopped();
    ASSERT_TRUE(WaitUntil([&] { return t->finished(); }, 10s));
    EXPECT_TRUE(t->sendfinished());
    t.reset();
    std::this_thread::sleep_for(50ms);
    EXPECT_LT(cap.Rtp().Count(), 200u);
  }
}

// A list's sender sends on the multicast sender's own thread: the groups
// of a bell cost one thread beside the shared pacer's, not a second that
// would only wait for the first.
TEST(MulticastSend, AListIsSentFromTheSendersOwnThread) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 100);
  const std::string file = WritePCMWav(dir.Dir().path() / "long.wav", TestTone(8000 * 10, 8000), 8000);
  TRtpCapture cap;
  std::vector<TMultiCastRec> list(1);
  list[0].multicastip = "127.0.0.1";
  list[0].multicastport = cap.Port();
  const int pacerBefore = gSharedPacer().RunningThreads();
  const int threadsBefore = ProcessThreads();
  auto t = TMultiCastSendThread::CreateMultiple(list, kMulticastIn, kOut, file, true, TPCMAudioFormat::g711u);
  ASSERT_TRUE(cap.Rtp().WaitForCount(5, 5s));
  EXPECT_EQ(ProcessThreads() - threadsBefore, 1 + gSharedPacer().RunningThreads() - pacerBefore);
  t->SetStopped();
  ASSERT_TRUE(WaitUntil([&] { return t->finished(); }, 10s));
  EXPECT_TRUE(t->sendfinished());
}

TEST(MulticastSend, OwnerStopsAThreadThatAlreadyEnded) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 0);
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", TestTone(160, 8000), 8000);
  TRtpCapture cap;
  auto t = TMultiCastSendThread::CreateIt("127.0.0.1", cap.Port(), "", 0, kMulticastIn, kOut, file, false, 0,
                                          TPCMAudioFormat::g711u);
  std::shared_ptr<TMultiCastSendState> state = t->State();
  ASSERT_TRUE(WaitUntil([&] { return state->lfinished.load(); }));
  t.reset();
  state->Stop();
  EXPECT_TRUE(state->stopped.load());
  EXPECT_TRUE(state->sendfinished.load());
}

TEST(MulticastSend, AGroupThatCannotBeJoinedStillReportsSendFinished) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 0);
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", TestTone(160, 8000), 8000);
  TRtpCapture cap;
  auto t = TMultiCastSendThread::CreateIt("239.1.1", cap.Port(), "", 0, kMulticastIn, kOut, file, false, 0,
                                          TPCMAudioFormat::g711u);
  ASSERT_TRUE(WaitUntil([&] { return t->sendfinished(); }, 5s));
  ASSERT_TRUE(WaitUntil([&] { return t->finished(); }, 5s));
  EXPECT_TRUE(dir.HasLine("MulticastSendThread: Multicast group is invalid"));
  EXPECT_EQ(cap.Rtp().Count(), 0u);
}

TEST(MulticastSend, GroupsInAPrivateNetworkGetTheirOwnTTL) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 0);
  const auto samples = TestTone(800, 8000);
  const std::string file = WritePCMWav(dir.Dir().path() / "t.wav", samples, 8000);
  const std::string skip = RunInPrivateNetwork([&] {
    struct TCase {
      const char* name;
      int ttl;
      int expectedTtl;
    };
    const TCase cases[] = {{"stored TTL", 7, 7}, {"TTL 255", 255, 255}, {"no usable TTL", 0, 128}, {"too big", 300, 128}};
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.name);
      TUdpCapture group(0, "");
      group.JoinGroup("239.255.42.1", "127.0.0.1");
      auto t = TMultiCastSendThread::CreateIt("239.255.42.1", group.Port(), "127.0.0.1", c.ttl, kMulticastIn, kOut, file,
                                              false, 0, TPCMAudioFormat::g711u);
      ASSERT_TRUE(WaitUntil([&] { return t->finished(); }));
      ASSERT_TRUE(group.WaitForCount(50 + 5, 5s));
      for (const auto& d : group.Datagrams()) EXPECT_EQ(d.ttl, c.expectedTtl);
    }
    {
      SCOPED_TRACE("list: each group with its own");
      TUdpCapture a(0, "");
      a.JoinGroup("239.255.42.2", "127.0.0.1");
      TUdpCapture b(0, "");
      b.JoinGroup("239.255.42.3", "127.0.0.1");
      std::vector<TMultiCastRec> list(2);
      list[0] = {"239.255.42.2", a.Port(), "127.0.0.1", 3, 0, 0};
      list[1] = {"239.255.42.3", b.Port(), "127.0.0.1", 9, 0, 0};
      auto t = TMultiCastSendThread::CreateMultiple(list, kMulticastIn, kOut, file, false, TPCMAudioFormat::g711u);
      ASSERT_TRUE(WaitUntil([&] { return t->finished(); }));
      ASSERT_TRUE(a.WaitForCount(55, 5s));
      ASSERT_TRUE(b.WaitForCount(55, 5s));
      for (const auto& d : a.Datagrams()) EXPECT_EQ(d.ttl, 3);
      for (const auto& d : b.Datagrams()) EXPECT_EQ(d.ttl, 9);
      std::string audio;
      const auto p = RtpPackets(a);
      for (size_t i = 50; i < p.size(); ++i) audio += p[i].payload;
      EXPECT_EQ(audio, EncodedULaw(samples));
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}
