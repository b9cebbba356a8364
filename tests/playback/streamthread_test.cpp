#include "playback/streamthread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audiofixtures.h"
#include "logcapture.h"
#include "peers/rtpcapture.h"
#include "platform/wavmp3scan.h"
#include "playback/sharedpacer.h"
#include "playback/streamthreadstream.h"
#include "playback/threadwakes.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

uint32_t Be32(const std::string& s, std::size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
uint16_t Be16(const std::string& s, std::size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

class StreamThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TLameParams p;
    p.rate = 44100;
    p.channels = 1;
    p.samples = 44100 / 4;  // 0.25 s: about ten 26.12 ms frames
    mp3_ = EncodeMp3(p).bytes;
    mp3File_ = WriteFixture(dir_.path(), "bell.mp3", mp3_);
    frames_ = Mp3FramesOf(mp3_);
    ASSERT_GE(frames_.size(), 5u);
  }

  // Checks the datagrams carry the frames of the file in order, each as RTP
  // with the MPEG audio payload or raw.
  void ExpectFrames(const std::vector<TCapturedDatagram>& got, bool rtp, const std::string& what) {
    ASSERT_EQ(got.size(), frames_.size()) << what;
    uint32_t ssrc = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string& d = got[i].data;
      if (!rtp) {
        EXPECT_EQ(d, frames_[i]) << what << " frame " << i;
        continue;
      }
      ASSERT_EQ(d.size(), 16 + frames_[i].size()) << what << " frame " << i;
      EXPECT_EQ(static_cast<uint8_t>(d[0]), 0x80) << what;
      EXPECT_EQ(static_cast<uint8_t>(d[1]), i == 0 ? 0x8E : 0x0E) << what << " frame " << i;
      EXPECT_EQ(Be16(d, 2), i) << what;
      // 26.1224 ms frames on a 90 kHz clock: the running total, truncated.
      EXPECT_EQ(Be32(d, 4), static_cast<uint32_t>(i * (1152 * 1000.0 / 44100) * 90)) << what << " frame " << i;
      if (i == 0) ssrc = Be32(d, 8);
      EXPECT_EQ(Be32(d, 8), ssrc) << what;
      for (int k = 8; k < 12; ++k) EXPECT_NE(static_cast<uint8_t>(d[k]), 0xFF) << what;
      EXPECT_EQ(Be32(d, 12), 0u) << what;
      EXPECT_EQ(d.substr(16), frames_[i]) << what << " frame " << i;
    }
  }

  TTempAppDir dir_;
  std::string mp3_;
  std::string mp3File_;
  std::vector<std::string> frames_;
};

}  // namespace

TEST_F(StreamThreadTest, ListStreamSendsEveryFrameToEveryEntryOnItsPort) {
  for (const bool rtp : {true, false}) {
    const std::string what = rtp ? "RTP" : "raw";
    // Two captures on one port of two addresses: draw ports until both bind.
    std::unique_ptr<TUdpCapture> sharedPtr, sharedOnSecondPtr;
    while (!sharedOnSecondPtr) {
      sharedPtr = std::make_unique<TUdpCapture>(0, "127.0.0.1");
      try {
        sharedOnSecondPtr = std::make_unique<TUdpCapture>(sharedPtr->Port(), "127.0.0.3");
      } catch (const std::exception&) {
      }
    }
    TUdpCapture& shared = *sharedPtr;
    TUdpCapture& sharedOnSecond = *sharedOnSecondPtr;
    TUdpCapture own(0, "127.0.0.2");
    TPlayerList list;
    list.Add("127.0.0.1", 0);
    list.Add("127.0.0.2", own.Port());
    list.Add("127.0.0.3", 0);
    const auto started = std::chrono::steady_clock::now();
    auto t = TStreamThreadStream::Create(list, shared.Port(), mp3File_, rtp, false);
    ASSERT_TRUE(WaitUntil([&] { return t->Finished(); }, 10s)) << what;
    const auto took = std::chrono::steady_clock::now() - started;
    // Paced on the audio clock: the last frame leaves after the others played.
    EXPECT_GE(took, std::chrono::milliseconds(static_cast<int>((frames_.size() - 1) * 26))) << what;
    ASSERT_TRUE(shared.WaitForCount(frames_.size(), 2s)) << what;
    ASSERT_TRUE(own.WaitForCount(frames_.size(), 2s)) << what;
    ASSERT_TRUE(sharedOnSecond.WaitForCount(frames_.size(), 2s)) << what;
    ExpectFrames(shared.Datagrams(), rtp, what + " shared port");
    ExpectFrames(own.Datagrams(), rtp, what + " own port");
    ExpectFrames(sharedOnSecond.Datagrams(), rtp, what + " third entry");
  }
}

TEST_F(StreamThreadTest, FailingEntryDoesNotMuteTheOthers) {
  TUdpCapture capture(0, "127.0.0.1");
  TPlayerList list;
  // An entry that can never be sent to comes first.
  list.Add("127.0.0.1", -1);
  list.Add("127.0.0.1", 0);
  auto t = TStreamThreadStream::Create(list, capture.Port(), mp3File_, false, false);
  ASSERT_TRUE(WaitUntil([&] { return t->Finished(); }, 10s));
  ASSERT_TRUE(capture.WaitForCount(frames_.size(), 2s));
  EXPECT_EQ(capture.Count(), frames_.size());
}

TEST_F(StreamThreadTest, WavWithEmptyListIsATimerThatWaitsForStop) {
  const std::string wav = WriteFixture(dir_.path(), "tone.wav", ToneWav(8000, 1, 1600));  // 200 ms
  const auto started = std::chrono::steady_clock::now();
  auto t = TStreamThreadStream::Create(TPlayerList(), 17347, wav, false, true);
  ASSERT_TRUE(WaitUntil([&] { return t->Finished(); }, 5s));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 200ms);
  // Finished, yet alive until its owner terminates it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(t->State()->terminated.load());
  t->Terminate();
  t.reset();
}

TEST_F(StreamThreadTest, TerminateEndsTheStreamAndStillFinishes) {
  TLameParams p;
  p.channels = 1;
  p.samples = 44100 * 3;
  const std::string longFile = WriteFixture(dir_.path(), "long.mp3", EncodeMp3(p).bytes);
  TUdpCapture capture(0, "127.0.0.1");
  TPlayerList list;
  list.Add("127.0.0.1", 0);
  auto stream = TStreamThreadStream::Create(list, capture.Port(), longFile, true, false);
  auto single = TStreamThread::Create("127.0.0.1", capture.Port(), longFile, true);
  ASSERT_TRUE(capture.WaitForCount(4, 5s));
  stream->Terminate();
  single->Terminate();
  EXPECT_TRUE(WaitUntil([&] { return stream->Finished() && single->Finished(); }, 2s));
  EXPECT_LT(stream->State()->framessent.load(), 100);
  EXPECT_LT(single->State()->framessent.load(), 100);
}

// The frames of many list streams are sent by the pacer's few threads: no
// thread of a stream wakes for each of its frames. A stopped stream sends
// nothing more once it has finished.
TEST_F(StreamThreadTest, ManyListStreamsShareThePacersFewThreadsAndEndOnAStop) {
  TLameParams p;
  p.channels = 1;
  p.samples = 44100 * 3 / 2;  // about 57 frames of 26 ms
  const std::string bytes = EncodeMp3(p).bytes;
  const std::string file = WriteFixture(dir_.path(), "long.mp3", bytes);
  const std::size_t frames = Mp3FramesOf(bytes).size();
  ASSERT_GE(frames, 50u);
  constexpr int kStreams = 12;
  // Receivers without a thread of their own, read once the streams are over,
  // on an address other programs' tests do not send to.
  const std::string address = "127.0.88.2";
  const std::map<long, long> earlier = WakesByThread();
  std::vector<std::unique_ptr<TUdpSocket>> receivers;
  std::vector<std::unique_ptr<TStreamThreadStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    receivers.push_back(std::make_unique<TUdpSocket>());
    receivers.back()->Bind(address, 0);
    TPlayerList list;
    list.Add(address, receivers.back()->LocalPort());
    streams.push_back(TStreamThreadStream::Create(list, 9, file, false, false));
  }
  const std::map<long, long> before = WakesByThread();
  // Looked at while every stream still runs: its second half is ahead.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& t : streams)
      if (t->State()->framessent.load() < static_cast<int64_t>(frames / 2)) return false;
    return true;
  }));
  const std::map<long, long> during = WakesByThread();
  const int pacerThreads = gSharedPacer().RunningThreads();
  // The last stream is stopped; the others play to their end.
  streams.back()->Terminate();
  for (const auto& t : streams) ASSERT_TRUE(WaitUntil([&] { return t->Finished(); }));
  const int64_t stoppedAt = streams.back()->State()->framessent.load();
  std::string census;
  EXPECT_LE(ThreadsThatWoke(before, during, static_cast<long>(frames / 4), census, earlier), pacerThreads)
      << "threads that woke for every frame (id:wakes):" << census;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    std::size_t got = 0;
    while (receivers[i]->ReceiveFrom(2048, std::chrono::milliseconds(200))) ++got;
    if (i + 1 < receivers.size()) {
      EXPECT_EQ(got, frames) << "stream " << i;
      continue;
    }
    EXPECT_LT(got, frames) << "the stopped stream";
    EXPECT_EQ(static_cast<int64_t>(got), stoppedAt) << "the stopped stream";
    EXPECT_EQ(streams.back()->State()->framessent.load(), stoppedAt) << "the stopped stream";
  }
}

TEST_F(StreamThreadTest, SingleHostStreamTakesThePortFromTheHostText) {
  TUdpCapture target(0, "127.0.0.1");
  for (const bool rtp : {true, false}) {
    target.Clear();
    auto t = TStreamThread::Create("127.0.0.1:" + std::to_string(target.Port()), 9, mp3File_, rtp);
    EXPECT_EQ(t->host(), "127.0.0.1");
    EXPECT_EQ(t->port(), target.Port());
    ASSERT_TRUE(WaitUntil([&] { return t->Finished(); }, 10s));
    ASSERT_TRUE(target.WaitForCount(frames_.size(), 2s));
    ExpectFrames(target.Datagrams(), rtp, rtp ? "single RTP" : "single raw");
  }
}

// Receivers of MPEG frames (a Barix device in MP3 mode) are sent a WAV
// file encoded, for its whole length, by the list stream and the single-host
// one alike; a recording whose samples hold a frame pair is no exception.
TEST_F(StreamThreadTest, WavFileGoesOutEncodedForItsLength) {
  const std::string wav = WriteFixture(dir_.path(), "message.wav", QuietRecordingWav(8000, 1.5));
  TUdpCapture target(0, "127.0.0.1");
  struct Case {
    const char* name;
    bool single, rtp;
  };
  const Case cases[] = {{"list, raw", false, false}, {"list, RTP", false, true}, {"single host, raw", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target.Clear();
    std::unique_ptr<TStreamThread> single;
    std::unique_ptr<TStreamThreadStream> stream;
    if (c.single) {
      single = TStreamThread::Create("127.0.0.1", target.Port(), wav, c.rtp);
    } else {
      TPlayerList list;
      list.Add("127.0.0.1", 0);
      stream = TStreamThreadStream::Create(list, target.Port(), wav, c.rtp, false);
    }
    ASSERT_TRUE(WaitUntil([&] { return single ? single->Finished() : stream->Finished(); }, 20s));
    ASSERT_TRUE(target.WaitForQuiet(200ms, 2s));
    const std::vector<TCapturedDatagram> got = target.Datagrams();
    ASSERT_GT(got.size(), 5u);
    double ms = 0;
    for (const TCapturedDatagram& d : got) {
      const std::string frame = c.rtp ? d.data.substr(16) : d.data;
      ASSERT_GE(frame.size(), 4u);
      const auto* h = reinterpret_cast<const uint8_t*>(frame.data());
      ASSERT_TRUE(IsMpegFrameHeader(h));
      EXPECT_EQ(static_cast<int>(frame.size()), MpegFrameLength(DecodeFrameHeader(h)));
      ms += MpegFrameDuration(DecodeFrameHeader(h));
    }
    // The encoder's lead-in and last frame add a little, never much.
    EXPECT_GE(ms, 1500.0);
    EXPECT_LE(ms, 1750.0);
  }
}

// Two tagged MP3 files joined end to end go out whole, every frame of both
// parts in order, whether or not each part begins with an Info frame.
TEST_F(StreamThreadTest, JoinedFilesGoOutWhole) {
  TLameParams p;
  p.channels = 1;
  p.samples = 44100 / 4;
  p.infoTag = true;
  const std::string withInfo = EncodeMp3(p).bytes;
  const std::vector<std::string> infoFrames = Mp3FramesOf(withInfo);
  TUdpCapture target(0, "127.0.0.1");
  struct Case {
    const char* name;
    std::string part;
    const std::vector<std::string>& frames;
    bool single;
  };
  const Case cases[] = {
      {"list stream", mp3_, frames_, false},
      {"list stream, parts after an Info frame", withInfo, infoFrames, false},
      {"single host, parts after an Info frame", withInfo, infoFrames, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target.Clear();
    const std::string file = WriteFixture(dir_.path(), "joined.mp3", JoinedTaggedMp3(c.part));
    std::unique_ptr<TStreamThread> single;
    std::unique_ptr<TStreamThreadStream> stream;
    if (c.single) {
      single = TStreamThread::Create("127.0.0.1", target.Port(), file, false);
    } else {
      TPlayerList list;
      list.Add("127.0.0.1", 0);
      stream = TStreamThreadStream::Create(list, target.Port(), file, false, false);
    }
    ASSERT_TRUE(WaitUntil([&] { return single ? single->Finished() : stream->Finished(); }, 20s));
    ASSERT_TRUE(target.WaitForCount(2 * c.frames.size(), 2s)) << "got " << target.Count();
    const std::vector<TCapturedDatagram> got = target.Datagrams();
    ASSERT_EQ(got.size(), 2 * c.frames.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i].data, c.frames[i % c.frames.size()]) << "frame " << i;
  }
}

// A file that cannot be sent as MPEG frames (a WAV that cannot be encoded,
// raw samples or a Wave64 file, whose noise holds frame-like pairs) sends
// nothing and says so, rather than announcing a stream it never sends.
TEST_F(StreamThreadTest, UnsendableFilesAreNotAnnouncedAsSent) {
  TWavLayout adpcm;
  adpcm.formatTag = 2;
  adpcm.bits = 4;
  adpcm.dataBytes = 4000;
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  };
  const Case cases[] = {
      {"ADPCM WAV", MakeWav(adpcm), "as MP3: unsupported WAV format 2"},
      {"raw samples", OtherSoundFile(""), "as MP3: not a WAV or MP3 file"},
      {"Wave64", OtherSoundFile(std::string("riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB", 12)),
       "as MP3: not a WAV or MP3 file"},
  };
  TUdpCapture target(0, "127.0.0.1");
  gSettings.SetExtendedLogging(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target.Clear();
    const std::string file = WriteFixture(dir_.path(), "sound", c.bytes);
    TTestLog log;
    gSettings.SetExtendedLogging(true);
    TPlayerList list;
    list.Add("127.0.0.1", 0);
    auto stream = TStreamThreadStream::Create(list, target.Port(), file, false, false);
    auto single = TStreamThread::Create("127.0.0.1", target.Port(), file, false);
    ASSERT_TRUE(WaitUntil([&] { return stream->Finished() && single->Finished(); }, 5s));
    stream.reset();
    single.reset();
    EXPECT_FALSE(target.WaitForCount(1, 100ms));
    const std::vector<std::string> lines = log.StopAndRead();
    EXPECT_EQ(TTestLog::CountContaining(lines, "Sending UDP audio"), 0) << TTestLog::Joined(lines);
    EXPECT_EQ(TTestLog::CountContaining(lines, c.why), 2) << TTestLog::Joined(lines);
  }
}

TEST(SplitHostPort, Cases) {
  struct TCase {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const TCase cases[] = {
      {"10.0.0.5", true, "10.0.0.5", 7},      {"10.0.0.5:3031", true, "10.0.0.5", 3031},
      {"10.0.0.5:abc", false, "10.0.0.5", 7}, {"10.0.0.5:70000", false, "10.0.0.5", 7},
      {"10.0.0.5:", false, "10.0.0.5", 7},    {"10.0.0.5:0", false, "10.0.0.5", 7},
  };
  for (const TCase& c : cases) {
    std::string host;
    int port = 7;
    EXPECT_EQ(SplitHostPort(c.text, host, port), c.ok) << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}
