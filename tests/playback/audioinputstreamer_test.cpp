/*
 * Runs a live audio input through the streamer and checks the RTP packets that arrive on loopback
 * sockets. The fixture writes a test tone to a WAV file and installs a capture factory that reads
 * it, so the bytes sent can be predicted exactly. The tests start a stream, wait for the expected
 * packets, stop it, and only then compare headers and payload with the input. They cover several
 * destinations at once, a live audio group, multicast with a TTL, and an input that cannot open.
 */
#include "playback/audioinputstreamer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "peers/rtpcapture.h"
#include "platform/audiocapture.h"
#include "platform/globalaudioconversion.h"
#include "playback/networkbelloutputs.h"
#include "playback/networkpathsonly.h"
#include "playback/rtptestutil.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

uint16_t Seq(const std::string& p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[2]) << 8) | static_cast<uint8_t>(p[3]));
}
// Big-endian, as RTP sends it: bytes 00 00 01 40 give 320. The cast to uint8_t matters where char
// is signed, since a byte such as 0x80 would otherwise sign-extend over the higher bits.
uint32_t Stamp(const std::string& p) {
  uint32_t t = 0;
  for (int i = 4; i < 8; ++i) t = (t << 8) | static_cast<uint8_t>(p[static_cast<size_t>(i)]);
  return t;
}

// The live input is a WAV file fed through the capture seam.
class AudioInputStreamerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 200 ms of sound: ten packets of 160 samples, one u-law byte per sample.
    samples_ = TestTone(1600, 8000);
    path_ = WritePCMWav(dir_.path() / "input.wav", samples_, 8000);
    const std::string path = path_;
    // The lambda holds its own copy of the path, so it does not reach back into the fixture.
    SetAudioCaptureFactory([path] { return CreateFileCapture(path); });
  }
  // The factory is set outside the fixture, so it is cleared here lest a later test inherit this
  // input.
  void TearDown() override { SetAudioCaptureFactory({}); }

  // What the streamer must send: the input as u-law, less the last 160
  // bytes, which stay in the buffer until more audio comes.
  std::string ExpectedPayload() const {
    std::string out;
    // Stops at i = 1440 of 1600, which leaves nine whole packets. Adding on the left avoids the
    // unsigned wrap that size() - 160 would give for a short input.
    for (size_t i = 0; i + kLiveInputPacketBytes < samples_.size(); ++i)
      out.push_back(static_cast<char>(ULawEncodeSample(samples_[i])));
    return out;
  }

  TTempAppDir dir_;
  std::vector<int16_t> samples_;
  std::string path_;
};

TEST_F(AudioInputStreamerTest, InputGoesOutAsOneRtpStreamToEveryDestination) {
  TUdpCapture first, second;
  std::vector<TAISMulticastRec> destinations(2);
  destinations[0].host = "127.0.0.1";
  destinations[0].port = first.Port();
  destinations[1].host = "127.0.0.1";
  destinations[1].port = second.Port();
  auto streamer = TAudioInputStreamer::CreateStream(destinations);
  // 1600 / 160 - 1 = 9, in step with ExpectedPayload().
  const size_t packets = samples_.size() / kLiveInputPacketBytes - 1;
  ASSERT_TRUE(first.WaitForCount(packets, 10s));
  ASSERT_TRUE(second.WaitForCount(packets, 10s));
  streamer->Stop();
  EXPECT_TRUE(streamer->finished());

  const std::vector<TCapturedDatagram> a = first.Datagrams(), b = second.Datagrams();
  ASSERT_EQ(a.size(), packets);
  ASSERT_EQ(b.size(), packets);
  std::string payload;
  for (size_t i = 0; i < packets; ++i) {
    const std::string& p = a[i].data;
    ASSERT_EQ(p.size(), 12 + kLiveInputPacketBytes) << i;
    EXPECT_EQ(static_cast<uint8_t>(p[0]), 0x80) << i;
    // The marker bit is set on the first packet only; the low seven bits are payload type 0,
    // u-law.
    EXPECT_EQ(static_cast<uint8_t>(p[1]), i == 0 ? 0x80 : 0x00) << i;
    EXPECT_EQ(p, b[i].data) << "both destinations get the same packet " << i;
    if (i > 0) {
      // Only the low 16 bits of the sequence go out, so it wraps.
      EXPECT_EQ(Seq(p), static_cast<uint16_t>(Seq(a[i - 1].data) + 1)) << i;
      // No cast is needed here, unlike for the sequence: uint32_t arithmetic wraps by itself.
      EXPECT_EQ(Stamp(p), Stamp(a[i - 1].data) + 160) << i;
      EXPECT_EQ(p.substr(8, 4), a[0].data.substr(8, 4)) << "one SSRC " << i;
    }
    payload += p.substr(12);
  }
  EXPECT_EQ(payload, ExpectedPayload());
}

TEST_F(AudioInputStreamerTest, LiveAudioBellStreamsTheInputToItsGroupUntilStopped) {
  TRtpCapture group;
  TLiveAudioGroup g;
  g.host = "127.0.0.1";
  g.port = group.Port();
  g.ttl = 1;
  TNetworkPathsOnly outputs;
  std::unique_ptr<TLiveAudioStream> stream = outputs.StartLiveAudio(1, g);
  ASSERT_TRUE(group.Rtp().WaitForCount(samples_.size() / kLiveInputPacketBytes - 1, 10s));
  stream->Stop();
  std::string payload;
  for (const TCapturedDatagram& d : group.Rtp().Datagrams()) payload += d.data.substr(12);
  EXPECT_EQ(payload, ExpectedPayload());
}

TEST_F(AudioInputStreamerTest, GroupsAreSentFromTheirInterfaceWithTheirTtl) {
  // A failed ASSERT leaves only the lambda, and the test goes on to the skip check after it.
  const std::string skip = RunInPrivateNetwork([&] {
    TUdpCapture group(0, "");
    group.JoinGroup("239.255.43.1", "127.0.0.1");
    TUdpCapture host;
    std::vector<TAISMulticastRec> destinations(2);
    destinations[0].host = "239.255.43.1";
    destinations[0].port = group.Port();
    destinations[0].interfaceip = "127.0.0.1";
    destinations[0].ttl = 5;
    destinations[1].host = "127.0.0.1";
    destinations[1].port = host.Port();
    auto streamer = TAudioInputStreamer::CreateStream(destinations);
    const size_t packets = samples_.size() / kLiveInputPacketBytes - 1;
    ASSERT_TRUE(group.WaitForCount(packets, 10s));
    ASSERT_TRUE(host.WaitForCount(packets, 10s));
    streamer->Stop();
    for (const TCapturedDatagram& d : group.Datagrams()) EXPECT_EQ(d.ttl, 5);
    EXPECT_EQ(group.Datagrams()[3].data, host.Datagrams()[3].data);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST_F(AudioInputStreamerTest, AnInputThatCannotOpenSendsNothingAndStillStops) {
  SetAudioCaptureFactory([this] { return CreateFileCapture((dir_.path() / "missing.wav").string()); });
  TUdpCapture dest;
  std::vector<TAISMulticastRec> destinations(1);
  destinations[0].host = "127.0.0.1";
  destinations[0].port = dest.Port();
  auto streamer = TAudioInputStreamer::CreateStream(destinations);
  // No arrival can be waited for, so a fixed pause, as long as five packets of sound, gives a
  // stray one time to show up.
  std::this_thread::sleep_for(100ms);
  streamer->Stop();
  EXPECT_TRUE(streamer->finished());
  EXPECT_EQ(dest.Count(), 0u);
  EXPECT_EQ(streamer->PacketsSent(), 0u);
}

}  // namespace
