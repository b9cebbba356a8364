/*
 * Turns 16-bit PCM into G.711 and back, scales samples by a gain, makes key tones and assembles
 * the byte strings of LED sign messages. The buffer encoders read each little-endian sample, scale
 * and saturate it, then hand it to the same per-sample encoder that the single-sample functions
 * use. The sign messages take their own path: text is split at its byte escapes and the plain
 * stretches go from UTF-8 to Windows-1252. Nothing is kept between calls, and the only shared data
 * is a constant table built at compile time.
 */
#include "platform/globalaudioconversion.h"

#include <array>
#include <cmath>
#include <numbers>

namespace {

constexpr int kULawBias = 132;
// Clip plus bias is 32767, so a biased magnitude stays within 15 bits and its segment within 0..7.
constexpr int kULawClip = 32635;

// Segment of a biased u-law magnitude, indexed by its bits 7..14.
constexpr std::array<uint8_t, 256> MakeULawExponentTable() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int seg = 0;
    // Counts the bits left above the lowest one: index 1 gives segment 0, 8 gives 3 and 255 gives
    // 7. The bias of 132 sets bit 7 or a higher one, so the encoder never looks up index 0.
    for (int v = i >> 1; v != 0; v >>= 1) ++seg;
    t[i] = static_cast<uint8_t>(seg);
  }
  return t;
}
constexpr std::array<uint8_t, 256> kULawExponent = MakeULawExponentTable();

// Multiplies and saturates in floating point, so a loud sample never wraps
// into the opposite sign on its way back to 16 bits.
int ScaleSaturated(int sample, double gain) {
  if (gain == 1.0) return sample;
  const double v = sample * gain;
  // Converting a NaN or an out-of-range double to int is undefined, so these cases are settled
  // before the cast. An infinite gain on a zero sample is one way to a NaN.
  if (std::isnan(v)) return 0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<int>(v);  // truncates toward zero
}

// Works in int, so negating -32768 does not overflow. Sample 1000 becomes 1132 with the bias,
// segment 3 and mantissa 1, which is 0x31 and inverted 0xCE; decoding that gives 988.
uint8_t ULawEncode(int sample) {
  int sign = 0;
  int mag = sample;
  if (mag < 0) {
    sign = 0x80;
    mag = -mag;
  }
  if (mag > kULawClip) mag = kULawClip;
  mag += kULawBias;
  const int seg = kULawExponent[(mag >> 7) & 0xFF];
  const int mantissa = (mag >> (seg + 3)) & 0x0F;
  uint8_t code = static_cast<uint8_t>(~(sign | (seg << 4) | mantissa));
  if (code == 0) code = 0x02;  // an all-zero octet upsets some T1 line equipment
  return code;
}

// Negative samples are complemented, not negated, so -1 falls in step 0 and -32768 gives 2047,
// which still fits the top segment. Sample 1000 gives v = 62, halved once to 31 with s = 2, so
// value is 47; with the sign bit and the XOR the code is 0xFA.
uint8_t ALawEncode(int sample) {
  int v = sample >= 0 ? sample >> 4 : (~sample) >> 4;
  int value;
  if (v >= 16) {
    int s = 1;
    while (v >= 32) {
      v >>= 1;
      ++s;
    }
    // v is 16..31 here, and its bit 4 is the leading one that the code leaves implied. Subtracting
    // 16 drops it, leaving s in the segment bits and the low four bits of v below.
    value = v + 16 * s - 16;
  } else {
    value = v;
  }
  if (sample >= 0) value |= 0x80;
  return static_cast<uint8_t>(value ^ 0x55);
}

// Built from single bytes, so the pointer needs no alignment and the host's byte order does not
// matter.
int16_t ReadLE16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

// The encoder is a template argument, so both G.711 laws share one loop. A null pointer gives an
// empty result whatever byteCount says.
template <uint8_t (*Encode)(int)>
std::vector<uint8_t> EncodeBuffer(const void* samples, size_t byteCount, double gain) {
  const size_t n = samples ? byteCount / 2 : 0;
  std::vector<uint8_t> out(n);
  const auto* p = static_cast<const uint8_t*>(samples);
  for (size_t i = 0; i < n; ++i) out[i] = Encode(ScaleSaturated(ReadLE16(p + 2 * i), gain));
  return out;
}

// Windows-1252 code of a Unicode code point; '?' when the code page has none.
char ToWindows1252(char32_t cp) {
  // These ranges have the same numbers in both sets. Code points 0x80..0x9F are left out and end
  // as '?', because Windows-1252 uses those bytes for the characters listed below.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  static constexpr struct {
    char32_t cp;
    unsigned char code;
  } kHigh[] = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85},
      {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A},
      {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92},
      {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
      {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C},
      {0x017E, 0x9E}, {0x0178, 0x9F},
  };
  for (const auto& e : kHigh)
    if (e.cp == cp) return static_cast<char>(e.code);
  return '?';
}

// Appends UTF-8 `s` in Windows-1252; a malformed sequence becomes one '?'.
void AppendAnsi(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    }
    // The length is checked before any continuation byte is read, so a sequence cut off by the end
    // of the text never reads past it.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back('?');
      // Steps over one byte only, so a good character right after a broken lead byte is still
      // decoded.
      ++i;
      continue;
    }
    out.push_back(ToWindows1252(cp));
    i += len;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The sign's text with every "<0xHH>" replaced by the byte HH, so messages
// can carry the sign's control codes; an escape whose digits are not
// hexadecimal is kept as typed.
std::string SignText(const std::string& text) {
  // Text from plainStart to pos is waiting to be converted. In "A<0x1C>B" the escape is found at
  // 1, "A" is converted, byte 28 is appended, and plainStart moves to 7 for the final "B".
  std::string out;
  size_t plainStart = 0;
  size_t pos = 0;
  while ((pos = text.find("<0x", pos)) != std::string::npos) {
    if (pos + 6 > text.size()) break;
    if (text[pos + 5] != '>') {
      ++pos;
      continue;
    }
    const int hi = HexDigit(text[pos + 3]);
    const int lo = HexDigit(text[pos + 4]);
    if (hi < 0 || lo < 0) {
      // plainStart stays where it is, so the rejected escape goes out with the plain text around
      // it.
      pos += 6;
      continue;
    }
    AppendAnsi(out, std::string_view(text).substr(plainStart, pos - plainStart));
    // Appended directly, since a byte of 0x80 or above would be taken for broken UTF-8 in
    // AppendAnsi.
    out.push_back(static_cast<char>(hi * 16 + lo));
    pos += 6;
    plainStart = pos;
  }
  AppendAnsi(out, std::string_view(text).substr(plainStart));
  return out;
}

}  // namespace

float PCMSampleToFloat(const uint8_t* p, int bytes) {
  switch (bytes) {
    case 1: return (static_cast<int>(p[0]) - 128) / 128.0f;
    case 2: return ReadLE16(p) / 32768.0f;
    case 3: {
      int32_t v = p[0] | p[1] << 8 | p[2] << 16;
      // Extends the sign of the 24-bit value: 0xFFFFFF becomes -1.
      if (v & 0x800000) v -= 0x1000000;
      return static_cast<float>(v / 8388608.0);
    }
    case 4: {
      const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                             static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
      return static_cast<float>(v / 2147483648.0);
    }
    default: return 0.0f;
  }
}

uint8_t SilenceByte(TPCMAudioFormat format) {
  switch (format) {
    case TPCMAudioFormat::g711u:
      return 0xFF;
    case TPCMAudioFormat::g711a:
      return 0xD5;
    default:
      return 0x00;
  }
}

uint8_t ULawEncodeSample(int16_t sample) { return ULawEncode(sample); }

int16_t ULawDecodeSample(uint8_t code) {
  const int u = static_cast<uint8_t>(~code);
  const int seg = (u >> 4) & 7;
  const int mantissa = u & 0x0F;
  const int t = ((mantissa << 3) + kULawBias) << seg;
  // The sign is read from the code before inversion, where a set top bit means positive. The bias
  // added by the encoder comes off here.
  return static_cast<int16_t>((code & 0x80) ? t - kULawBias : kULawBias - t);
}

uint8_t ALawEncodeSample(int16_t sample) { return ALawEncode(sample); }

int16_t ALawDecodeSample(uint8_t code) {
  const int a = code ^ 0x55;
  const int seg = (a >> 4) & 7;
  int t = (a & 0x0F) << 4;
  // 0x108 is the implied leading one (0x100) plus half a step (8), which puts the result mid-step.
  // Segment 0 has no leading one. Code 0xFA has segment 2 and low bits 15, so (240 + 264) << 1
  // gives 1008.
  t = seg ? (t + 0x108) << (seg - 1) : t + 8;
  return static_cast<int16_t>((a & 0x80) ? t : -t);
}

std::vector<uint8_t> EncodeULawBuffer(const void* samples, size_t byteCount, double gain) {
  return EncodeBuffer<ULawEncode>(samples, byteCount, gain);
}

std::vector<uint8_t> EncodeALawBuffer(const void* samples, size_t byteCount, double gain) {
  return EncodeBuffer<ALawEncode>(samples, byteCount, gain);
}

std::vector<uint8_t> PCMStreamToULaw(const std::vector<uint8_t>& pcm) {
  return EncodeULawBuffer(pcm.data(), pcm.size(), 1.0);
}

std::vector<uint8_t> PCMStreamToALaw(const std::vector<uint8_t>& pcm) {
  return EncodeALawBuffer(pcm.data(), pcm.size(), 1.0);
}

int16_t ApplyGainToSample(int16_t sample, int gain) {
  // Past +78 the tangent passes its pole and turns negative, which would
  // invert and blow up the caller's voice; a stored value outside the
  // dialog's range is taken as the nearest end of it.
  if (gain < kMinPageGain) gain = kMinPageGain;
  if (gain > kMaxPageGain) gain = kMaxPageGain;
  // The factor runs from about 0.30 at -50 to about 3.47 at 50; gain 0 gives about 1.01, so it is
  // not an exact pass-through.
  const double factor = std::tan((gain + 79) / 100.0);
  return static_cast<int16_t>(ScaleSaturated(sample, factor));
}

std::vector<uint8_t> GenerateDTMFTone(char digit, int ms) {
  if (ms <= 0) return {};
  double row = 0;
  double col = 0;
  switch (digit) {
    case '1': case '2': case '3': row = 697; break;
    case '4': case '5': case '6': row = 770; break;
    case '7': case '8': case '9': row = 852; break;
    case '*': case '0': case '#': row = 941; break;
    default: break;
  }
  switch (digit) {
    case '1': case '4': case '7': case '*': col = 1209; break;
    case '2': case '5': case '8': case '0': col = 1336; break;
    case '3': case '6': case '9': case '#': col = 1477; break;
    default: break;
  }
  // 8000 samples a second are 8 per millisecond, so 100 ms give 800 samples.
  const size_t n = static_cast<size_t>(ms) * 8;
  std::vector<uint8_t> out(n, 127);
  if (row == 0 && col == 0) return out;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  for (size_t i = 0; i < n; ++i) {
    const double k = static_cast<double>(i);
    const double v = std::sin(kTwoPi * row * k / 8000.0) + std::sin(kTwoPi * col * k / 8000.0);
    // The two sines sum to at most 2 in magnitude, so the result stays within 1..253 and cannot
    // wrap.
    out[i] = static_cast<uint8_t>(static_cast<int>(v * 63.0) + 127);
  }
  return out;
}

std::string BuildSTechMessage(const TSTechMessage& msg, bool withTextAndModes) {
  std::string m;
  // The literals are split because a hex escape takes every hex digit that follows it: "\x02AA"
  // would be read as one character.
  m += "\x01" "Z00" "\x02" "AA" "\x06";
  m += msg.wordwrap ? "\x1B" "0b" : "\x1B" "0a";
  m += '\x1C' + std::to_string(msg.color);
  m += '\x1A' + std::to_string(msg.font);
  m += '\x0F' + std::to_string(msg.speed);
  m += '\x0E';
  // Pads a pause of 0..99 to three digits: 7 becomes "007" and 42 becomes "042".
  m += (msg.pause < 10 ? "00" : "0") + std::to_string(msg.pause);
  if (withTextAndModes) {
    m += "\nI";
    // Modes count from 1 and are sent as a character counted from '0': 1 gives '0' and 10 gives
    // '9'.
    m += static_cast<char>(47 + msg.inmode);
    m += "\nO";
    m += static_cast<char>(47 + msg.outmode);
    m += SignText(msg.text);
  } else {
    m += "\nI0\nO0 ";
  }
  m += '\x04';
  return m;
}
