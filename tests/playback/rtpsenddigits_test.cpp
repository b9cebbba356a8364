// Digits dialled into a call before its file, as telephone events and as
// in-band tones, and the call monitor that plays the call's incoming audio
// and the dialled tones on the local sound output.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peers/rtpcapture.h"
#include "platform/netsocket.h"
#include "platform/waveout.h"
#include "playback/rtpsend.h"
#include "playback/rtptestutil.h"

namespace {

using namespace std::chrono_literals;

class TDTMFFormatScope {
 public:
  explicit TDTMFFormatScope(int format) : saved_(gSettings.SIPDTMFFORMAT()) { gSettings.SetSIPDTMFFORMAT(format); }
  ~TDTMFFormatScope() { gSettings.SetSIPDTMFFORMAT(saved_); }

 private:
  int saved_;
};

std::unique_ptr<TRTPSend> DialTo(TRtpCapture& cap, const std::string& file, const std::string& digits,
                                 int predelay = 40) {
  return TRTPSend::CreateIt("127.0.0.1", cap.Port(), 0, PCMWaveFormat(1, 44100), PCMWaveFormat(1, 8000), file, 8000,
                            digits, false, 1, predelay, "", TPCMAudioFormat::g711u, false);
}

void Finish(std::unique_ptr<TRTPSend>& s) {
  ASSERT_TRUE(WaitUntil([&] { return s->wavfinished(); }, 60s));
  s->Stop();
  ASSERT_TRUE(WaitUntil([&] { return s->lfinished(); }, 10s));
  s.reset();
}

}  // namespace

// The telephone events of a dial string, byte for byte, and the file that
// continues the same stream behind them without a marker of its own.
TEST(RtpSendDigits, TelephoneEventsBeforeTheFile) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 0);
  TDTMFFormatScope dtmf(0);
  struct TCase {
    const char* name;
    std::string digits;
  };
  const TCase cases[] = {
      {"digit, pause, digit", "1,2"},
      {"two pauses in a row", "*,,0"},
      // A PCM zone's dial string: the dashes are pauses, never an event.
      {"PCM zone ending", "#--"},
      {"unknown characters pause", "9x"},
  };
  const std::vector<int16_t> samples = TestTone(400, 8000);
  const std::string file = WritePCMWav(dir.Dir().path() / "announce.wav", samples, 8000);
  const TBytes encoded = EncodeULawBuffer(samples.data(), samples.size() * 2, 1.0);
  const std::string audio(encoded.begin(), encoded.end());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRtpCapture cap;
    auto sender = DialTo(cap, file, c.digits);
    Finish(sender);
    // Then the file: 2 packets of pre-play silence and 3 of audio.
    ASSERT_TRUE(cap.Rtp().WaitForCount(ExpectedEvents(c.digits, 0, 0).size() + 5, 5s));
    const std::vector<TRtpPacket> p = RtpPackets(cap.Rtp());
    ASSERT_FALSE(p.empty());
    const std::vector<TWirePacket> want = ExpectedEvents(c.digits, p[0].sequence, p[0].timestamp);
    ASSERT_EQ(p.size(), want.size() + 5);
    const auto raw = cap.Rtp().Datagrams();
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("packet " + std::to_string(i));
      const std::string& d = raw[i].data;
      ASSERT_GE(d.size(), 12u);
      EXPECT_EQ(static_cast<uint8_t>(d[0]), 0x80);
      EXPECT_EQ(static_cast<uint8_t>(d[1]), want[i].byte1);
      EXPECT_EQ(p[i].sequence, want[i].sequence);
      EXPECT_EQ(p[i].timestamp, want[i].timestamp);
      EXPECT_EQ(p[i].ssrc, p[0].ssrc);
      EXPECT_EQ(p[i].payload, want[i].payload);
    }
    std::vector<TRtpPacket> filePart(p.begin() + static_cast<long>(want.size()), p.end());
    EXPECT_EQ(filePart[0].sequence, static_cast<uint16_t>(want.back().sequence + 1));
    EXPECT_EQ(filePart[0].timestamp, want.back().timestamp + 160);
    EXPECT_EQ(filePart[0].ssrc, p[0].ssrc);
    ExpectContinuousStream(filePart, 0, false);
    std::string sent;
    for (size_t i = 2; i < filePart.size(); ++i) sent += filePart[i].payload;
    EXPECT_EQ(sent, audio);
  }
  EXPECT_TRUE(dir.HasLine("RTPSend: Sending digits: 1,2"));
  EXPECT_TRUE(dir.HasLine("RTPSend: Sending digits out-of-band: 1,2"));
}

// In-band digits are the digit files sent in the stream's own format; a
// pause sends nothing, and a digit whose file is missing is left out
// without ending the announcement.
TEST(RtpSendDigits, InBandDigitFilesBeforeTheFile) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 0);
  TDTMFFormatScope dtmf(1);
  const auto dtmfDir = dir.Dir().path() / "sounds" / "dtmf";
  std::filesystem::create_directories(dtmfDir);
  const std::vector<int16_t> tone = TestTone(480, 8000, 697.0);
  WritePCMWav(dtmfDir / "dtmf-1.wav", tone, 8000);
  const std::vector<int16_t> samples = TestTone(400, 8000);
  const std::string file = WritePCMWav(dir.Dir().path() / "announce.wav", samples, 8000);

  TRtpCapture cap;
  auto sender = DialTo(cap, file, "1-2");
  Finish(sender);
  // Lead-in 21; digit 1: 25 pre-play, 3 tone, 5 post-play; the file: 2 + 3.
  constexpr size_t kPackets = 21 + 25 + 3 + 5 + 2 + 3;
  ASSERT_TRUE(cap.Rtp().WaitForCount(kPackets, 5s));
  const std::vector<TRtpPacket> p = RtpPackets(cap.Rtp());
  ASSERT_EQ(p.size(), kPackets);
  ExpectContinuousStream(p, 0, true);
  auto payloadOf = [&](size_t from, size_t n) {
    std::string s;
    for (size_t i = from; i < from + n; ++i) s += p[i].payload;
    return s;
  };
  EXPECT_EQ(payloadOf(0, 46), Repeat(0xFF, 46 * 160));
  const TBytes toneBytes = EncodeULawBuffer(tone.data(), tone.size() * 2, 1.0);
  EXPECT_EQ(payloadOf(46, 3), std::string(toneBytes.begin(), toneBytes.end()));
  EXPECT_EQ(payloadOf(49, 7), Repeat(0xFF, 7 * 160));
  const TBytes fileBytes = EncodeULawBuffer(samples.data(), samples.size() * 2, 1.0);
  EXPECT_EQ(payloadOf(56, 3), std::string(fileBytes.begin(), fileBytes.end()));
  EXPECT_TRUE(dir.HasLine("RTPSend: Sending digits in-band: 1-2"));
  EXPECT_EQ(dir.CountLines("Waiting 1 seconds before next digit"), 2u);
  EXPECT_EQ(dir.CountLines("Warning: Unable to open audio file: " + (dtmfDir / "dtmf-2.wav").string()), 1u);
}

namespace {

// Hands out recording outputs and keeps them for the test; they live as
// long as the sender that asked for them.
class TWaveOutRecorder {
 public:
  TWaveOutRecorder() {
    SetWaveOutFactory([this] {
      auto out = std::make_unique<TRecordingWaveOut>();
      std::lock_guard<std::mutex> g(lock_);
      made_.push_back(out.get());
      return std::unique_ptr<TWaveOut>(std::move(out));
    });
  }
  ~TWaveOutRecorder() { SetWaveOutFactory(nullptr); }
  std::vector<TRecordingWaveOut*> Made() const {
    std::lock_guard<std::mutex> g(lock_);
    return made_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<TRecordingWaveOut*> made_;
};

std::string RtpDatagram(uint8_t payloadType, uint16_t seq, const std::string& payload) {
  std::string d(12, '\0');
  d[0] = static_cast<char>(0x80);
  d[1] = static_cast<char>(payloadType);
  d[2] = static_cast<char>(seq >> 8);
  d[3] = static_cast<char>(seq & 0xFF);
  return d + payload;
}

}  // namespace

// A monitored call plays the tone of each dialled digit and the caller's
// u-law audio locally; other payloads and runt datagrams are not played.
TEST(RtpSendDigits, MonitoredCallPlaysIncomingAudioAndDialledTones) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 0);
  TDTMFFormatScope dtmf(0);
  TWaveOutRecorder outputs;
  const std::string file = WritePCMWav(dir.Dir().path() / "announce.wav", TestTone(8000, 8000), 8000);

  TRtpCapture cap;
  auto socket = std::make_shared<TUdpSocket>();
  socket->Bind("127.0.0.1", 0);
  const uint16_t local = socket->LocalPort();
  auto sender = TRTPSend::CreateItRTP("127.0.0.1", cap.Port(), local, PCMWaveFormat(1, 44100),
                                      PCMWaveFormat(1, 8000), file, 8000, "5", false, 1, 0, "", socket,
                                      TPCMAudioFormat::g711u, true);
  ASSERT_TRUE(WaitUntil([&] { return outputs.Made().size() == 2; }, 10s));
  TRecordingWaveOut* incoming = outputs.Made()[0];
  TRecordingWaveOut* tones = outputs.Made()[1];

  // The tone is queued once the event starts going out.
  ASSERT_TRUE(cap.Rtp().WaitForCount(23, 20s));
  ASSERT_TRUE(WaitUntil([&] {
    tones->Pull(256);
    return tones->Played().size() >= 1280;
  }, 10s));
  EXPECT_EQ(tones->Played(), GenerateDTMFTone('5', 160));

  TUdpSocket caller;
  std::string ulaw;
  for (int i = 0; i < 160; ++i) ulaw.push_back(static_cast<char>(i));
  caller.SendTo("127.0.0.1", local, std::string(11, '\x80'));
  caller.SendTo("127.0.0.1", local, RtpDatagram(8, 1, std::string(160, '\x55')));
  caller.SendTo("127.0.0.1", local, RtpDatagram(14, 2, std::string(160, '\x33')));
  caller.SendTo("127.0.0.1", local, RtpDatagram(0x80 | 0, 3, ulaw));
  ASSERT_TRUE(WaitUntil([&] {
    incoming->Pull(512);
    return incoming->Played().size() >= 320;
  }, 10s));
  std::vector<uint8_t> want;
  for (unsigned char c : ulaw) {
    const auto v = static_cast<uint16_t>(ULawDecodeSample(c));
    want.push_back(static_cast<uint8_t>(v & 0xFF));
    want.push_back(static_cast<uint8_t>(v >> 8));
  }
  EXPECT_EQ(incoming->Played(), want);
  EXPECT_EQ(incoming->Rate(), 8000);

  sender->Stop();
  ASSERT_TRUE(WaitUntil([&] { return sender->lfinished(); }, 10s));
  sender.reset();
}

// Without the monitor nothing is opened on the local sound output.
TEST(RtpSendDigits, UnmonitoredCallOpensNoSoundOutput) {
  TLoggedAppDir dir;
  TSenderSettingsScope settings(false, 0);
  TDTMFFormatScope dtmf(0);
  TWaveOutRecorder outputs;
  const std::string file = WritePCMWav(dir.Dir().path() / "announce.wav", TestTone(400, 8000), 8000);
  TRtpCapture cap;
  auto sender = DialTo(cap, file, "7");
  Finish(sender);
  EXPECT_TRUE(outputs.Made().empty());
}
