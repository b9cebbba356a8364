/*
 * Checks audio sample conversion and message building against values worked out apart from the
 * code under test: fixed tables, the spandsp library when the build has it, and a frequency
 * analysis of generated tones. The G.711 tests run over all 65536 samples or all 256 codes, so
 * segment borders and full scale are covered without being picked by hand. Samples pass through
 * LE16 to become the byte streams that the buffer encoders take, and the single-sample encoders
 * then serve as the reference for those streams. The remaining tests cover silence bytes, page
 * gain, DTMF tones and the exact bytes of a sign message. No test depends on another or on their
 * order.
 */
#include "platform/globalaudioconversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#ifdef TOLVEX_HAVE_SPANDSP
// spandsp leaves the u-law zero trap switched off; ours is always on.
#define G711_ULAW_ZEROTRAP
#include <spandsp.h>
#endif

// Stored in settings and tables and compared as numbers by the senders.
static_assert(static_cast<int>(TPCMAudioFormat::g711u) == 0);
static_assert(static_cast<int>(TPCMAudioFormat::g711a) == 1);
static_assert(static_cast<int>(TPCMAudioFormat::g722) == 2);
static_assert(static_cast<int>(TPCMAudioFormat::pcmanetd) == 3);
static_assert(static_cast<int>(TPCMAudioFormat::pcmmp3) == 4);
static_assert(static_cast<int>(TPCMAudioFormat::pcmbarix) == 5);
static_assert(static_cast<int>(TPolycomAudioFormat::pafg711u) == 0);
static_assert(static_cast<int>(TPolycomAudioFormat::pafg7222) == 1);
static_assert(static_cast<int>(TPolycomAudioFormat::pafg726qi) == 2);

namespace {

// Low byte first, whatever the byte order of the machine: -2 is 0xFFFE and becomes FE FF. The cast
// to uint16_t makes the shift work on the bit pattern instead of a negative number.
std::vector<uint8_t> LE16(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out;
  for (int16_t s : samples) {
    out.push_back(static_cast<uint8_t>(s & 0xFF));
    out.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xFF));
  }
  return out;
}

std::vector<int16_t> AllSamples() {
  std::vector<int16_t> v;
  v.reserve(65536);
  // The counter is an int because an int16_t can never exceed 32767, so the loop would not end.
  // Sample s lands at index s + 32768.
  for (int s = -32768; s <= 32767; ++s) v.push_back(static_cast<int16_t>(s));
  return v;
}

}  // namespace

// ---------------------------------------------------------------- oracle

TEST(G711Oracle, EncodersMatchSpandspOverEverySample) {
#ifndef TOLVEX_HAVE_SPANDSP
  // Without the library the test shows up as skipped, not as passed.
  GTEST_SKIP() << "spandsp not found";
#else
  const auto pcm = LE16(AllSamples());
  // At gain 1.0 the buffer encoders must give the same codes as the single-sample ones, so both
  // paths are held against the same reference.
  const auto ulawBuf = EncodeULawBuffer(pcm.data(), pcm.size(), 1.0);
  const auto alawBuf = EncodeALawBuffer(pcm.data(), pcm.size(), 1.0);
  // Two bytes in, one code out. A wrong size has to stop the test here, since the loop below
  // indexes both buffers up to 65535.
  ASSERT_EQ(ulawBuf.size(), 65536u);
  ASSERT_EQ(alawBuf.size(), 65536u);
  // Every mismatch is counted but only the first five of each law are printed, so a broken encoder
  // does not flood the output with 65536 failures.
  int ulawBad = 0, alawBad = 0;
  for (int s = -32768; s <= 32767; ++s) {
    const size_t i = static_cast<size_t>(s + 32768);
    const auto x = static_cast<int16_t>(s);
    if (ULawEncodeSample(x) != linear_to_ulaw(s) || ulawBuf[i] != linear_to_ulaw(s)) {
      if (++ulawBad <= 5) ADD_FAILURE() << "u-law differs at sample " << s;
    }
    if (ALawEncodeSample(x) != linear_to_alaw(s) || alawBuf[i] != linear_to_alaw(s)) {
      if (++alawBad <= 5) ADD_FAILURE() << "A-law differs at sample " << s;
    }
  }
  EXPECT_EQ(ulawBad, 0);
  EXPECT_EQ(alawBad, 0);
#endif
}

TEST(G711Oracle, DecodersMatchSpandspOverEveryCode) {
#ifndef TOLVEX_HAVE_SPANDSP
  GTEST_SKIP() << "spandsp not found";
#else
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE("code " + std::to_string(c));
    const auto code = static_cast<uint8_t>(c);
    EXPECT_EQ(ULawDecodeSample(code), ulaw_to_linear(code));
    EXPECT_EQ(ALawDecodeSample(code), alaw_to_linear(code));
  }
#endif
}

// ---------------------------------------------------------------- G.711

TEST(G711, KnownCodes) {
  struct Case {
    const char* name;
    int16_t sample;
    uint8_t ulaw;
    uint8_t alaw;
  };
  // Zero and plus one share a code, while minus one gets the code with the opposite sign bit.
  // -32768 has no positive counterpart in 16 bits, so an encoder that negates it in an int16_t
  // would go wrong just there.
  const Case cases[] = {
      {"zero", 0, 0xFF, 0xD5},
      {"minus one", -1, 0x7F, 0x55},
      {"plus one", 1, 0xFF, 0xD5},
      {"u-law clip level", 32635, 0x80, 0xAA},
      {"positive full scale", 32767, 0x80, 0xAA},
      {"negative full scale traps the zero code", -32768, 0x02, 0x2A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ULawEncodeSample(c.sample), c.ulaw);
    EXPECT_EQ(ALawEncodeSample(c.sample), c.alaw);
  }
}

TEST(G711, ULawNeverEmitsTheAllZeroCode) {
  for (int s = -32768; s <= 32767; ++s)
    ASSERT_NE(ULawEncodeSample(static_cast<int16_t>(s)), 0x00) << "sample " << s;
}

TEST(G711, CodesSurviveDecodeAndEncode) {
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE("code " + std::to_string(c));
    const auto code = static_cast<uint8_t>(c);
    // Two u-law codes have a twin: 0x7F is negative zero (encodes as 0xFF)
    // and 0x00 is the trapped code (encodes as 0x02).
    uint8_t expectU = code;
    if (code == 0x7F) expectU = 0xFF;
    if (code == 0x00) expectU = 0x02;
    // Decoding gives a level inside the code's own step, so encoding must lead back to the same
    // code. All 256 A-law codes do so, and every u-law code but the two above.
    EXPECT_EQ(ULawEncodeSample(ULawDecodeSample(code)), expectU);
    EXPECT_EQ(ALawEncodeSample(ALawDecodeSample(code)), code);
  }
}

TEST(G711, QuantisationIsMonotonicWithBoundedError) {
  struct Codec {
    const char* name;
    uint8_t (*enc)(int16_t);
    int16_t (*dec)(uint8_t);
    int lowest;
  };
  // Below -31611 the u-law zero trap moves the loudest negative code one
  // step up on purpose; that corner is checked in KnownCodes.
  const Codec codecs[] = {{"u-law", ULawEncodeSample, ULawDecodeSample, -31611},
                          {"A-law", ALawEncodeSample, ALawDecodeSample, -32768}};
  for (const auto& c : codecs) {
    SCOPED_TRACE(c.name);
    // Guards the start value: if the trap already applied at `lowest`, the sequence would begin
    // one step too high and the order check below would fail for the wrong reason.
    EXPECT_NE(c.enc(static_cast<int16_t>(c.lowest)), 0x02);
    // One below the smallest sample, so the first comparison holds whatever is decoded.
    int prev = -32769;
    for (int s = c.lowest; s <= 32767; ++s) {
      // The limit below grows with the level: sample 1000 may come back off by 1000 / 16 = 62,
      // while sample 100 gets the floor of 16.
      const int y = c.dec(c.enc(static_cast<int16_t>(s)));
      ASSERT_GE(y, prev) << "sample " << s;
      // The step doubles with each segment: the error stays within about
      // one part in 32 of the level, and a little at the quiet end.
      ASSERT_LE(std::abs(y - s), std::max(16, std::abs(s) / 16)) << "sample " << s;
      prev = y;
    }
  }
}

TEST(G711, GainSaturatesBeforeEncoding) {
  struct Case {
    const char* name;
    int16_t sample;
    double gain;
    uint8_t ulaw;
    uint8_t alaw;
  };
  // 30000 * 1.4 is 42000, which must clamp to 32767 and so give the full-scale codes. Wrapped to
  // 16 bits it would be -23536, a loud sample of the wrong sign. -32768 * -2.0 is 65536 and clamps
  // likewise. The not-a-number row expects the codes of sample 0.
  const Case cases[] = {
      {"intercom gain on a loud positive sample", 30000, 1.4, 0x80, 0xAA},
      {"intercom gain on a loud negative sample", -30000, 1.4, 0x02, 0x2A},
      {"large gain on full scale", 32767, 100.0, 0x80, 0xAA},
      {"large gain on negative full scale", -32768, 100.0, 0x02, 0x2A},
      {"negative gain inverts and still saturates", -32768, -2.0, 0x80, 0xAA},
      {"half gain truncates toward zero", 1001, 0.5, ULawEncodeSample(500), ALawEncodeSample(500)},
      {"not a number gives silence", 12345, std::nan(""), 0xFF, 0xD5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pcm = LE16({c.sample});
    const auto u = EncodeULawBuffer(pcm.data(), pcm.size(), c.gain);
    const auto a = EncodeALawBuffer(pcm.data(), pcm.size(), c.gain);
    ASSERT_EQ(u.size(), 1u);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(u[0], c.ulaw);
    EXPECT_EQ(a[0], c.alaw);
  }
}

TEST(G711, StreamsEncodeLittleEndianSamplesAndDropAnOddByte) {
  const std::vector<int16_t> samples = {0, -1, 1000, -1000, 32767, -32768, 257};
  auto pcm = LE16(samples);
  // Makes 15 bytes for 7 samples. The last byte must neither yield an eighth code nor be paired
  // with memory past the end.
  pcm.push_back(0x7F);  // half a sample
  const auto u = PCMStreamToULaw(pcm);
  const auto a = PCMStreamToALaw(pcm);
  ASSERT_EQ(u.size(), samples.size());
  ASSERT_EQ(a.size(), samples.size());
  // The byte order shows in samples such as 1000, sent as E8 03: read the other way round it would
  // be -6141.
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(samples[i]));
    EXPECT_EQ(u[i], ULawEncodeSample(samples[i]));
    EXPECT_EQ(a[i], ALawEncodeSample(samples[i]));
  }
  EXPECT_TRUE(PCMStreamToULaw({}).empty());
  // A null buffer gives an empty result even though the length claims 10 bytes.
  EXPECT_TRUE(EncodeALawBuffer(nullptr, 10, 1.0).empty());
}

// ---------------------------------------------------------- silence, gain

TEST(AudioFormats, SilenceBytePerFormat) {
  struct Case {
    const char* name;
    TPCMAudioFormat format;
    uint8_t silence;
  };
  const Case cases[] = {
      {"g711u", TPCMAudioFormat::g711u, 0xFF},     {"g711a", TPCMAudioFormat::g711a, 0xD5},
      {"g722", TPCMAudioFormat::g722, 0x00},       {"pcmanetd", TPCMAudioFormat::pcmanetd, 0x00},
      {"pcmmp3", TPCMAudioFormat::pcmmp3, 0x00},   {"pcmbarix", TPCMAudioFormat::pcmbarix, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SilenceByte(c.format), c.silence);
  }
  // The G.711 silence bytes decode to the quietest level of each law, while
  // the u-law silence byte sent in an A-law stream is an audible offset.
  EXPECT_EQ(ULawDecodeSample(SilenceByte(TPCMAudioFormat::g711u)), 0);
  // A-law has no code for exact zero, so silence is its smallest step and the check allows 8
  // instead of asking for 0.
  EXPECT_LE(std::abs(ALawDecodeSample(SilenceByte(TPCMAudioFormat::g711a))), 8);
  EXPECT_GT(std::abs(ALawDecodeSample(0xFF)), 500);
}

TEST(AudioFormats, PageGainFollowsTheTangentCurveAndSaturates) {
  struct Case {
    const char* name;
    int16_t sample;
    int gain;
    int16_t expected;
  };
  // Settings beyond -50 and 50 act as those limits: 78 and 100 give the same 3467 as 50, and -200
  // gives the same factor of about 0.298 as -50. Even setting 0 multiplies by about 1.0092, which
  // is why 32767 has to be clamped there. In the last row rounding down would give -299.
  const Case cases[] = {
      {"unity setting is +0.08 dB", 10000, 0, 10092},
      {"lowest setting", 10000, -50, 2984},
      {"highest setting", 1000, 50, 3467},
      {"highest setting saturates positive", 20000, 50, 32767},
      {"highest setting saturates negative", -20000, 50, -32768},
      {"negative full scale at unity saturates", -32768, 0, -32768},
      {"positive full scale at unity saturates", 32767, 0, 32767},
      {"zero stays zero", 0, 50, 0},
      {"near the tangent pole is the highest setting", 1000, 78, 3467},
      {"past the pole is the highest setting, not inverted", 1000, 100, 3467},
      {"far below is the lowest setting", 1000, -200, 298},
      {"negative sample truncates toward zero", -1000, -50, -298},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ApplyGainToSample(c.sample, c.gain), c.expected);
  }
}

// ------------------------------------------------------------------ DTMF

namespace {

// Signal power of `x` at `freq` Hz (8000 Hz sampling), Goertzel algorithm.
double Goertzel(const std::vector<uint8_t>& tone, double freq) {
  const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * freq / 8000.0);
  double s1 = 0, s2 = 0;
  for (uint8_t b : tone) {
    // 127 is the resting level of the unsigned samples. Left in, it would act as a strong constant
    // signal and leak into the measured frequencies.
    const double s0 = (static_cast<double>(b) - 127.0) + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Squared magnitude, independent of phase and not divided by the length, so results compare only
  // between tones of equal length.
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

}  // namespace

TEST(AudioFormats, DTMFToneCarriesExactlyItsFrequencyPair) {
  struct Case {
    char digit;
    double row;
    double col;
  };
  const Case cases[] = {
      {'1', 697, 1209}, {'2', 697, 1336}, {'3', 697, 1477}, {'4', 770, 1209},
      {'5', 770, 1336}, {'6', 770, 1477}, {'7', 852, 1209}, {'8', 852, 1336},
      {'9', 852, 1477}, {'*', 941, 1209}, {'0', 941, 1336}, {'#', 941, 1477},
  };
  // All eight DTMF frequencies, including 1633, which no digit in the table uses and which must
  // therefore stay quiet throughout.
  const double all[] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("digit ") + c.digit);
    const auto tone = GenerateDTMFTone(c.digit, 160);
    // 160 ms at 8 samples per ms. That length resolves 6.25 Hz, far finer than the 73 Hz between
    // the closest two frequencies, so neighbours hardly leak into each other.
    ASSERT_EQ(tone.size(), 1280u);
    for (uint8_t b : tone) {
      // The range is 127 plus or minus 126: the sum of both tones stays clear of the ends of a
      // byte and cannot wrap.
      ASSERT_GE(b, 1);
      ASSERT_LE(b, 253);
    }
    const double rowPower = Goertzel(tone, c.row);
    const double colPower = Goertzel(tone, c.col);
    // Equal amplitudes: the two tones carry about the same power.
    EXPECT_LT(std::abs(rowPower - colPower) / rowPower, 0.2);
    for (double f : all) {
      // Exact comparison of doubles works here because both sides come from the same whole
      // numbers.
      if (f == c.row || f == c.col) continue;
      SCOPED_TRACE("other frequency " + std::to_string(f));
      EXPECT_GT(rowPower, 50 * Goertzel(tone, f));
      EXPECT_GT(colPower, 50 * Goertzel(tone, f));
    }
  }
}

TEST(AudioFormats, DTMFSilenceAndCharactersWithoutAPair) {
  struct Case {
    const char* name;
    char digit;
    int ms;
    size_t bytes;
  };
  // Length is 8 bytes per ms, so 20 ms gives 160, and zero or negative durations give nothing. A
  // character without a pair still takes up its time, which keeps the rhythm of a dialled string.
  const Case cases[] = {
      {"dash is a pause", '-', 20, 160},  {"comma has no pair", ',', 10, 80},
      {"letter has no pair", 'A', 5, 40}, {"zero length", '5', 0, 0},
      {"negative length", '5', -3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tone = GenerateDTMFTone(c.digit, c.ms);
    ASSERT_EQ(tone.size(), c.bytes);
    for (uint8_t b : tone) ASSERT_EQ(b, 127);
  }
}

// ----------------------------------------------------------- STech signs

TEST(AudioFormats, STechMessageBytes) {
  TSTechMessage m;
  m.color = 2;
  m.font = 13;
  m.speed = 4;
  m.inmode = 1;
  m.outmode = 3;
  m.pause = 5;
  m.text = "Fire drill";
  m.displaylife = 60;
  m.wordwrap = true;
  // The modes go out one lower than they are set: outmode 3 becomes O2. Word wrap selects 0b over
  // 0a, and displaylife appears nowhere in the bytes. The literals are split because a hex escape
  // swallows any hex digits that follow: "\x02AA" would be read as one character.
  EXPECT_EQ(BuildSTechMessage(m, true),
            std::string("\x01Z00\x02" "AA\x06\x1B" "0b\x1C" "2\x1A" "13\x0F" "4\x0E" "005"
                        "\nI0\nO2Fire drill\x04"));
  m.wordwrap = false;
  // With false as second argument the text is replaced by a single space and the out mode is O0,
  // whatever the message holds.
  EXPECT_EQ(BuildSTechMessage(m, false),
            std::string("\x01Z00\x02" "AA\x06\x1B" "0a\x1C" "2\x1A" "13\x0F" "4\x0E" "005"
                        "\nI0\nO0 \x04"));
}

TEST(AudioFormats, STechPauseField) {
  struct Case {
    int pause;
    const char* field;
  };
  // The field is not padded to a fixed width: values below 10 get two zeros in front and larger
  // ones get one, so 100 takes four characters.
  const Case cases[] = {{0, "000"}, {5, "005"}, {9, "009"}, {10, "010"}, {25, "025"}, {100, "0100"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("pause " + std::to_string(c.pause));
    TSTechMessage m;
    m.pause = c.pause;
    const std::string msg = BuildSTechMessage(m, false);
    const size_t at = msg.find('\x0E');
    ASSERT_NE(at, std::string::npos);
    // The pause runs from just after the 0x0E byte to the first line feed.
    EXPECT_EQ(msg.substr(at + 1, msg.find('\n') - at - 1), c.field);
  }
}

TEST(AudioFormats, STechTextEscapesAndCodePage) {
  struct Case {
    const char* name;
    std::string text;
    std::string sent;
  };
  // An escape yields its raw byte and is exempt from the code page conversion: 0xE9 alone is not
  // valid UTF-8, yet it goes out as it is. Anything not shaped exactly like an escape stays as
  // text, and the search goes on inside it, so the second opener in "<0x<0x41>" is still found. A
  // character without a Windows-1252 code becomes one question mark, however many bytes it had.
  const Case cases[] = {
      {"escape between letters", "A<0x41>B", "AAB"},
      {"escape with lower-case digits", "<0x0d>", "\x0D"},
      {"escape of a high byte is one byte", "<0xE9>", "\xE9"},
      {"several escapes", "<0x1C>1<0x1C>2", "\x1C" "1\x1C" "2"},
      {"unreadable digits stay", "x<0xZZ>y", "x<0xZZ>y"},
      {"one unreadable digit stays", "<0x4G>", "<0x4G>"},
      {"cut short at the end stays", "ab<0x4", "ab<0x4"},
      {"unclosed escape stays", "<0x41 ", "<0x41 "},
      {"escape after a stray opener", "<0x<0x41>", "<0xA"},
      {"UTF-8 text goes out in Windows-1252", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "Gr\xFC\xDF" "e \x80"},
      {"characters outside the code page", "\xE2\x86\x92|\xF0\x9F\x94\x94", "?|?"},
      {"malformed UTF-8", "a\xC3", "a?"},
  };
  TSTechMessage empty;
  // Everything before the text, plus the closing 0x04. Dropping that last byte leaves the header,
  // which is the same for each case because only the text differs.
  const std::string prefix = BuildSTechMessage(empty, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSTechMessage m;
    m.text = c.text;
    const std::string msg = BuildSTechMessage(m, true);
    // Stops before the slice below, which would compare the wrong part if the header had changed.
    ASSERT_EQ(msg.substr(0, prefix.size() - 1), prefix.substr(0, prefix.size() - 1));
    EXPECT_EQ(msg.substr(prefix.size() - 1), c.sent + "\x04");
  }
}
