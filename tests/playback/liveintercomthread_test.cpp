// The live intercom broadcast fed from a sound file in place of the
// microphone: RTP to a Barix device, MP3 frames to a PC client and a Barix
// device; and the ring of buffers the RTP kind reads from.
#include "playback/liveintercomthread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/globalvars.h"
#include "peers/fakebarix.h"
#include "peers/rtpcapture.h"
#include "platform/audiocapture.h"
#include "platform/globalaudioconversion.h"
#include "platform/wavmp3scan.h"
#include "playback/bufferlist.h"
#include "playback/rtptestutil.h"

using namespace std::chrono_literals;

namespace {

// What a file capture delivers at rate, read through the capture itself.
std::vector<int16_t> CapturedSamples(const std::string& file, int rate) {
  auto capture = CreateFileCapture(file);
  std::vector<int16_t> out;
  std::mutex lock;
  std::string error;
  EXPECT_TRUE(capture->Start(rate, [&](const int16_t* s, std::size_t n) {
    std::lock_guard<std::mutex> g(lock);
    out.insert(out.end(), s, s + n);
  }, error)) << error;
  const size_t want = static_cast<size_t>(GetWavDuration(file) * rate);
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(lock);
    return out.size() + 64 >= want;
  }, 10s));
  capture->Stop();
  return out;
}

// The file's audio as the file capture delivers it, handed over in 20 ms
// blocks inside Start, before the broadcast reads any of it: what the ring
// holds when the sender starts does not depend on thread timing.
class TPreloadedCapture final : public TAudioCapture {
 public:
  explicit TPreloadedCapture(std::vector<int16_t> samples) : samples_(std::move(samples)) {}
  bool Start(int rate, TCaptureData onData, std::string&) override {
    const std::size_t block = static_cast<std::size_t>(rate) / 50;
    for (std::size_t at = 0; at < samples_.size(); at += block)
      onData(samples_.data() + at, std::min(block, samples_.size() - at));
    return true;
  }
  void Stop() override {}

 private:
  std::vector<int16_t> samples_;
};

class LiveIntercomTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = gSettings.Snapshot(); }
  void TearDown() override {
    SetAudioCaptureFactory(nullptr);
    gSettings.Apply(saved_);
  }
  void FeedFrom(const std::string& file) {
    SetAudioCaptureFactory([file] { return CreateFileCapture(file); });
  }
  TLoggedAppDir dir_;
  TServerSettings::Values saved_;
};

}  // namespace

// RTP: u-law of the captured audio with the gain, 480 bytes a packet, the
// marker on the first packet only, sequence +1 and timestamp +480.
TEST_F(LiveIntercomTest, RTPBroadcastReachesTheBarixDevice) {
  const std::string file = WritePCMWav(dir_.Dir().path() / "mic.wav", TestTone(4000, 8000), 8000);
  const std::vector<int16_t> samples = CapturedSamples(file, 8000);
  ASSERT_EQ(samples.size(), 4000u);
  SetAudioCaptureFactory([samples] { return std::make_unique<TPreloadedCapture>(samples); });
  TFakeBarix barix("127.0.0.2");
  gSettings.SetBarixLiveRDPPort(barix.Ports().rtpaudio);
  gSettings.SetBarixLivePacketSize(480);
  TLivePlayerList players;
  players.AddBarix("127.0.0.2");

  auto live = TLiveIntercomThread::CreateIt(players, true);
  // 4000 bytes of u-law: three buffers are handed to the reader (the fourth
  // is still being written), and 3000 bytes make six whole packets.
  ASSERT_TRUE(barix.RtpAudio().WaitForCount(6, 10s));
  EXPECT_TRUE(barix.RtpAudio().WaitForQuiet(300ms, 5s));
  live->SetStopped();
  ASSERT_TRUE(WaitUntil([&] { return live->finished(); }, 5s));
  live.reset();

  const std::vector<uint8_t> ulaw = EncodeULawBuffer(samples.data(), samples.size() * 2, 1.4);
  const auto raw = barix.RtpAudio().Datagrams();
  ASSERT_EQ(raw.size(), 6u);
  std::string sent;
  for (size_t i = 0; i < raw.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    ASSERT_EQ(raw[i].data.size(), 12u + 480u);
    EXPECT_EQ(static_cast<uint8_t>(raw[i].data[0]), 0x80);
    EXPECT_EQ(static_cast<uint8_t>(raw[i].data[1]), i == 0 ? 0x80 : 0x00);
    const auto p = ParseRtp(raw[i].data);
    ASSERT_TRUE(p.has_value());
    const auto first = ParseRtp(raw[0].data);
    EXPECT_EQ(p->sequence, static_cast<uint16_t>(first->sequence + i));
    EXPECT_EQ(p->timestamp, first->timestamp + 480 * i);
    EXPECT_EQ(p->ssrc, first->ssrc);
    sent += p->payload;
  }
  EXPECT_EQ(sent, std::string(ulaw.begin(), ulaw.begin() + 2880));
}

// MP3: whole frames, one a datagram, the same to the PC client and to the
// Barix device.
TEST_F(LiveIntercomTest, MP3BroadcastReachesThePCClientAndTheBarixDevice) {
  const std::string file = WritePCMWav(dir_.Dir().path() / "mic.wav", TestTone(44100, 44100), 44100);
  FeedFrom(file);
  TUdpCapture pc(0, "127.0.0.3");
  TFakeBarix barix("127.0.0.2");
  gSettings.SetIntercomUDPPort(pc.Port());
  gSettings.SetBarixPagePort(barix.Ports().udpaudio);
  TLivePlayerList players;
  players.AddPlayer("127.0.0.3");
  players.AddBarix("127.0.0.2");

  auto live = TLiveIntercomThread::CreateIt(players, false);
  // One second is 38 frames; the encoder holds back the last few.
  ASSERT_TRUE(pc.WaitForCount(30, 10s));
  ASSERT_TRUE(barix.UdpAudio().WaitForCount(30, 10s));
  EXPECT_TRUE(pc.WaitForQuiet(300ms, 5s));
  live->SetStopped();
  ASSERT_TRUE(WaitUntil([&] { return live->finished(); }, 5s));
  live.reset();

  const auto toPC = pc.Datagrams();
  const auto toBarix = barix.UdpAudio().Datagrams();
  ASSERT_EQ(toPC.size(), toBarix.size());
  for (size_t i = 0; i < toPC.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    const std::string& d = toPC[i].data;
    EXPECT_EQ(d, toBarix[i].data);
    ASSERT_GE(d.size(), 4u);
    const auto* h = reinterpret_cast<const uint8_t*>(d.data());
    ASSERT_TRUE(IsMpegFrameHeader(h));
    const TFrameData f = DecodeFrameHeader(h);
    EXPECT_EQ(static_cast<size_t>(MpegFrameLength(f)), d.size());
    EXPECT_EQ(MpegSampleRate(f), 44100);
    EXPECT_EQ(MpegBitRate(f), 96000);
    EXPECT_EQ(f.ModeID, 3);
  }
}

// The ring: nothing to read before two buffers are full, reads that cross
// from one buffer to the next, and audio dropped when every buffer is full.
TEST(BufferList, FillsReadsAndDrops) {
  TLoggedAppDir dir;
  std::vector<uint8_t> bytes(1000 * 5);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  TBufferList list(1000, 3, 2);
  std::vector<uint8_t> out(600);

  list.Write(bytes.data(), 1500);
  EXPECT_FALSE(list.DataAvailable()) << "one buffer full";
  list.Write(bytes.data() + 1500, 600);
  EXPECT_FALSE(list.DataAvailable()) << "the first call selects the buffer to read";
  EXPECT_TRUE(list.DataAvailable());
  ASSERT_EQ(list.Read(out.data(), 600), 600);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 600));
  // 400 left in the first buffer, 200 from the second.
  ASSERT_EQ(list.Read(out.data(), 600), 600);
  EXPECT_EQ(out, std::vector<uint8_t>(bytes.begin() + 600, bytes.begin() + 1200));

  // The third buffer holds 100; 2000 more fill it and the freed first one,
  // and the last 100 have nowhere to go.
  list.Write(bytes.data() + 2100, 2000);
  EXPECT_EQ(dir.CountLines("No available buffer for remaining bytes."), 1u);
  // What was read in order: the rest of buffer two, then three, then one.
  std::vector<uint8_t> all;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(list.Read(out.data(), 600), 600) << i;
    all.insert(all.end(), out.begin(), out.end());
  }
  EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 800),
            std::vector<uint8_t>(bytes.begin() + 1200, bytes.begin() + 2000));
  EXPECT_EQ(std::vector<uint8_t>(all.begin() + 800, all.begin() + 1800),
            std::vector<uint8_t>(bytes.begin() + 2000, bytes.begin() + 3000));
  EXPECT_EQ(std::vector<uint8_t>(all.begin() + 1800, all.end()),
            std::vector<uint8_t>(bytes.begin() + 3000, bytes.begin() + 3600));
  // 400 remain in the last buffer and nothing follows it.
  EXPECT_EQ(list.Read(out.data(), 600), 0);

  TBuffer b(10);
  EXPECT_THROW(b.Seek(1, 0), EBufferError);
}
