#include "platform/audiodecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audiofixtures.h"

namespace {

// WAVE_FORMAT_EXTENSIBLE, as editors write for more than 16 bits or two
// channels: the sample format is the first two bytes of the sub-format GUID.
std::string ExtensibleWav(uint16_t subFormat, uint16_t channels, uint16_t bits, uint32_t rate,
                          const std::string& data) {
  const auto blockAlign = static_cast<uint16_t>(channels * bits / 8);
  std::string fmt;
  PutLe16(fmt, kWaveFormatExtensible);
  PutLe16(fmt, channels);
  PutLe32(fmt, rate);
  PutLe32(fmt, rate * blockAlign);
  PutLe16(fmt, blockAlign);
  PutLe16(fmt, bits);
  PutLe16(fmt, 22);    // extension size
  PutLe16(fmt, bits);  // valid bits
  PutLe32(fmt, channels == 1 ? 0x4 : 0x3);
  PutLe16(fmt, subFormat);
  fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  const std::string body = "WAVE" + RiffChunk("fmt ", fmt) + RiffChunk("data", data);
  std::string file = "RIFF";
  PutLe32(file, static_cast<uint32_t>(body.size()));
  return file + body;
}

}  // namespace

// Each WAV sample format decodes to the float the sample stands for.
TEST(SoundOutputDecoder, WavSampleFormatTable) {
  TTempAppDir dir;
  struct Case {
    const char* name;
    uint16_t formatTag, channels, bits;
    std::string data;
    std::vector<float> expected;
    bool extensible = false;
  };
  const Case cases[] = {
      {"pcm16 stereo", 1, 2, 16, std::string("\x00\x40\x00\xC0\xFF\x7F\x00\x80", 8), {0.5f, -0.5f, 32767 / 32768.f, -1.f}},
      {"pcm8", 1, 1, 8, std::string("\x80\xC0\x00", 3), {0.f, 0.5f, -1.f}},
      {"pcm24", 1, 1, 24, std::string("\x00\x00\x40\x00\x00\xE0", 6), {0.5f, -0.25f}},
      {"float32", 3, 1, 32, std::string("\x00\x00\x00\x3F\x00\x00\x80\xBE", 8), {0.5f, -0.25f}},
      {"u-law", 7, 1, 8, std::string("\xFF\x80\x00", 3), {0.f, 32124 / 32768.f, -32124 / 32768.f}},
      {"a-law", 6, 1, 8, std::string("\xD5\x55\xAA", 3), {8 / 32768.f, -8 / 32768.f, 32256 / 32768.f}},
      {"pcm32", 1, 1, 32, std::string("\x00\x00\x00\x40\x00\x00\x00\xE0", 8), {0.5f, -0.25f}},
      {"float64", 3, 1, 64, std::string("\x00\x00\x00\x00\x00\x00\xE0\x3F\x00\x00\x00\x00\x00\x00\xD0\xBF", 16),
       {0.5f, -0.25f}},
      {"extensible pcm24 stereo", 1, 2, 24, std::string("\x00\x00\x40\x00\x00\xE0", 6), {0.5f, -0.25f}, true},
      {"extensible float32", 3, 1, 32, std::string("\x00\x00\x00\x3F\x00\x00\x80\xBE", 8), {0.5f, -0.25f}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TWavLayout w;
    w.formatTag = c.formatTag;
    w.channels = c.channels;
    w.bits = c.bits;
    w.rate = 8000;
    const std::string path = WriteFixture(
        dir.path(), "s.wav", c.extensible ? ExtensibleWav(c.formatTag, c.channels, c.bits, 8000, c.data) : MakeWav(w, c.data));
    EXPECT_EQ(UnplayableSoundReason(path), "");
    TAudioDecoder dec;
    ASSERT_TRUE(dec.Open(path)) << dec.Error();
    EXPECT_EQ(dec.SampleRate(), 8000);
    EXPECT_EQ(dec.Channels(), c.channels);
    EXPECT_EQ(dec.TotalFrames(), static_cast<int64_t>(c.expected.size() / c.channels));
    std::vector<float> out(64);
    const long n = dec.Read(out.data(), 32);
    ASSERT_EQ(n * c.channels, static_cast<long>(c.expected.size()));
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << i;
    EXPECT_EQ(dec.Read(out.data(), 32), 0);
  }
}

TEST(SoundOutputDecoder, UnplayableFilesAreRefused) {
  TTempAppDir dir;
  TWavLayout adpcm;
  adpcm.formatTag = 2;
  adpcm.bits = 4;
  adpcm.dataBytes = 64;
  TWavLayout pcm12;
  pcm12.bits = 12;
  pcm12.dataBytes = 64;
  std::string avi = ToneWav(8000, 1, 800);
  avi.replace(8, 4, "AVI ");
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"adpcm wav", MakeWav(adpcm), "unsupported WAV format 2"},
      {"12-bit pcm wav", MakeWav(pcm12), "unsupported WAV format 1 with 12 bits"},
      {"cut wav header", MakeWav(adpcm).substr(0, 20), "truncated fmt chunk"},
      {"RIFF of another form", avi, "not WAVE"},
      {"text", std::string(5000, 't'), "not a WAV or MP3 file"},
      {"a web page", "<!DOCTYPE html><html><body>" + std::string(3000, 'x') + "</body></html>",
       "not a WAV or MP3 file"},
      {"raw samples", OtherSoundFile(""), "not a WAV or MP3 file"},
      {"Wave64", OtherSoundFile(std::string("riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB", 12)), "not a WAV or MP3 file"},
      {"Ogg", OtherSoundFile("OggS"), "not a WAV or MP3 file"},
      {"empty", "", "not a WAV or MP3 file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFixture(dir.path(), "x", c.bytes);
    TAudioDecoder dec;
    EXPECT_FALSE(dec.Open(path));
    EXPECT_NE(dec.Error().find(c.reason), std::string::npos) << dec.Error();
    const std::string why = UnplayableSoundReason(path);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
  EXPECT_EQ(UnplayableSoundReason((dir.path() / "not there.wav").string()), "");
}

// An RF64 file is a WAV the decoder reads: the same samples as the RIFF
// file it was made from, the data size taken from its ds64 chunk.
TEST(SoundOutputDecoder, Rf64PlaysAsItsWav) {
  TTempAppDir dir;
  const std::string wav = ToneWav(8000, 2, 4000);
  std::vector<float> expected(8000), got(8000);
  TAudioDecoder plain;
  ASSERT_TRUE(plain.Open(WriteFixture(dir.path(), "a.wav", wav))) << plain.Error();
  ASSERT_EQ(plain.Read(expected.data(), 4000), 4000);
  const std::string path = WriteFixture(dir.path(), "a.rf64", AsRf64(wav) + std::string(64, '\x55'));
  EXPECT_EQ(UnplayableSoundReason(path), "");
  TAudioDecoder rf64;
  ASSERT_TRUE(rf64.Open(path)) << rf64.Error();
  EXPECT_EQ(rf64.SampleRate(), 8000);
  EXPECT_EQ(rf64.Channels(), 2);
  EXPECT_EQ(rf64.TotalFrames(), 4000);
  ASSERT_EQ(rf64.Read(got.data(), 4000), 4000);
  EXPECT_EQ(got, expected);
}

// The decoded length of an MP3 with an encoder tag is the audio that went in;
// reading gives exactly that many frames. A cut file gives what it holds,
// two joined give both.
TEST(SoundOutputDecoder, Mp3DecodesToItsLength) {
  TTempAppDir dir;
  TLameParams params;
  params.infoTag = true;
  params.samples = 44100;
  const TLameFile mp3 = EncodeMp3(params);
  const std::string path = WriteFixture(dir.path(), "a.mp3", mp3.bytes);
  TAudioDecoder dec;
  ASSERT_TRUE(dec.Open(path)) << dec.Error();
  EXPECT_EQ(dec.SampleRate(), 44100);
  EXPECT_EQ(dec.Channels(), 2);
  EXPECT_NEAR(static_cast<double>(dec.LengthMs()), 1000.0, mp3.FrameMs());
  std::vector<float> buf(4096 * 2);
  int64_t frames = 0;
  float peak = 0;
  for (long n; (n = dec.Read(buf.data(), 4096)) > 0;) {
    frames += n;
    for (long i = 0; i < n * 2; ++i) peak = std::max(peak, std::abs(buf[static_cast<std::size_t>(i)]));
  }
  EXPECT_EQ(frames, dec.TotalFrames());
  EXPECT_GT(peak, 0.1f);
  EXPECT_LE(peak, 1.5f);

  // A cut file still decodes what it holds.
  const std::string cut = WriteFixture(dir.path(), "cut.mp3", mp3.bytes.substr(0, mp3.bytes.size() / 2));
  TAudioDecoder half;
  ASSERT_TRUE(half.Open(cut)) << half.Error();
  int64_t halfFrames = 0;
  for (long n; (n = half.Read(buf.data(), 4096)) > 0;) halfFrames += n;
  EXPECT_GT(halfFrames, 0);
  EXPECT_LT(halfFrames, frames);

  // Two of it joined, tagged, decode to both parts, whatever the first
  // part's Info frame says of its own length. Each part brings its
  // encoder's lead-in and padding, the second its Info frame too.
  TAudioDecoder joined;
  ASSERT_TRUE(joined.Open(WriteFixture(dir.path(), "joined.mp3", JoinedTaggedMp3(mp3.bytes)))) << joined.Error();
  int64_t joinedFrames = 0;
  for (long n; (n = joined.Read(buf.data(), 4096)) > 0;) joinedFrames += n;
  EXPECT_GE(joinedFrames, 2 * 44100);
  EXPECT_LE(joinedFrames, 2 * 44100 + 5 * 1152);
}

TEST(SoundOutputDecoder, ResamplerKeepsTheLength) {
  struct Case {
    double in, out;
    int channels;
  };
  const Case cases[] = {{44100, 48000, 2}, {8000, 44100, 1}, {48000, 22050, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
    TResampler rs;
    std::string error;
    ASSERT_TRUE(rs.Open(c.in, c.out, c.channels, error)) << error;
    std::vector<float> chunk(1000 * static_cast<std::size_t>(c.channels), 0.25f), out;
    std::size_t frames = 0;
    for (int i = 0; i < static_cast<int>(c.in) / 1000; ++i) frames += rs.Process(chunk.data(), 1000, out);
    frames += rs.Flush(out);
    EXPECT_EQ(out.size(), frames * static_cast<std::size_t>(c.channels));
    EXPECT_NEAR(static_cast<double>(frames), c.out, c.out * 0.01);
  }
}

// What the network senders decode: a WAV file or MPEG audio, mixed down to
// mono at the file's rate; anything else is refused, also bytes that hold a
// frame sync by chance, so no such file goes out as noise.
TEST(SoundOutputDecoder, MonoForTheNetworkSenders) {
  TTempAppDir dir;
  TLameParams mp3;
  mp3.rate = 22050;
  mp3.channels = 2;
  mp3.kbps = 64;
  mp3.samples = 22050 / 2;
  mp3.oppositeChannels = false;
  const TLameFile encoded = EncodeMp3(mp3);
  TLameParams second;
  second.channels = 1;
  second.samples = 44100 / 2;
  const TLameFile mono44 = EncodeMp3(second);
  std::string stray = "notes, not sound ";
  stray += std::string("\xFF\xFB\x90\x00", 4);  // one frame header, no frame after it
  stray += std::string(600, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    bool mpeg;   // taken for MPEG audio
    bool mono;   // decodes
    int rate;
    double minMs, maxMs;
    double minRms = 0.05;  // above it: not mixed down to silence
  };
  const Case cases[] = {
      {"mp3", encoded.bytes, true, true, 22050, 500, encoded.LengthMs() + 1},
      {"mp3 after an ID3 tag", Id3v2Tag(2000) + encoded.bytes, true, true, 22050, 500, encoded.LengthMs() + 1},
      {"wav", ToneWav(8000, 2, 4000), false, true, 8000, 500, 500},
      {"quiet recording holding a frame pair", QuietRecordingWav(8000, 1.5), false, true, 8000, 1500, 1500,
       0.0},
      {"wav with data size 0", WithDataSize(ToneWav(8000, 1, 4000), 0), false, true, 8000, 500, 500},
      // Two files joined: the second part is resampled to the first's rate.
      {"mp3 that changes rate and channels", encoded.bytes + mono44.bytes, true, true, 22050,
       encoded.LengthMs() + 450, encoded.LengthMs() + mono44.LengthMs() + 50},
      {"text with a stray frame header", stray, false, false, 0, 0, 0},
      {"empty", "", false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFixture(dir.path(), "sound", c.bytes);
    EXPECT_EQ(IsMpegAudioFile(path), c.mpeg);
    std::vector<float> mono;
    int rate = 0;
    std::string error;
    ASSERT_EQ(DecodeMono(path, mono, rate, error), c.mono) << error;
    if (!c.mono) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(rate, c.rate);
    const double ms = 1000.0 * static_cast<double>(mono.size()) / rate;
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    double sum = 0;
    for (const float v : mono) sum += static_cast<double>(v) * v;
    EXPECT_GE(std::sqrt(sum / static_cast<double>(mono.size())), c.minRms) << "mixed down to silence";
  }
}
