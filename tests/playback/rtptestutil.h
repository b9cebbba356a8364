// Helpers for the RTP, Polycom and multicast tests: WAV files written byte
// by byte, the log read back from a temporary program folder, and the
// settings the senders read, restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audiofixtures.h"
#include "core/globalvars.h"
#include "core/thlogging.h"
#include "peers/privatenetwork.h"
#include "peers/rtpcapture.h"
#include "platform/globalaudioconversion.h"
#include "platform/logfiles.h"
#include "testutil.h"

// A RIFF/WAVE file: "fmt " then "data", and `trailer` (more chunks) after.
inline std::string WavBytes(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data,
                            const std::string& trailer = "") {
  std::string fmt;
  PutLe16(fmt, tag);
  PutLe16(fmt, channels);
  PutLe32(fmt, rate);
  PutLe32(fmt, rate * channels * bits / 8);
  PutLe16(fmt, static_cast<uint16_t>(channels * bits / 8));
  PutLe16(fmt, bits);
  std::string body = "WAVE";
  body += "fmt ";
  PutLe32(body, static_cast<uint32_t>(fmt.size()));
  body += fmt;
  body += "data";
  PutLe32(body, static_cast<uint32_t>(data.size()));
  body += data;
  if (data.size() % 2) body.push_back('\0');
  body += trailer;
  std::string out = "RIFF";
  PutLe32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// n samples of a tone that walks through many u-law and A-law codes.
inline std::vector<int16_t> TestTone(size_t n, uint32_t rate, double hz = 440.0, double amplitude = 12000.0) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
  return s;
}

inline std::string LE16Bytes(const std::vector<int16_t>& samples) {
  std::string s;
  for (int16_t v : samples) PutLe16(s, static_cast<uint16_t>(v));
  return s;
}

inline std::string WritePCMWav(const std::filesystem::path& p, const std::vector<int16_t>& samples, uint32_t rate) {
  WriteFileText(p, WavBytes(1, 1, rate, 16, LE16Bytes(samples)));
  return p.string();
}

// The settings the senders read, as a test wants them, put back afterwards.
class TSenderSettingsScope {
 public:
  TSenderSettingsScope(bool sendRTCP, int postDelayMs, int packetMs = 20)
      : rtcp_(gSettings.SIPSendRTCP()),
        post_(gSettings.SIPPOSTDELAY()),
        packet_(gSettings.SIPPACKETSIZE()),
        logging_(gSettings.EnableLogging()) {
    gSettings.SetSIPSendRTCP(sendRTCP);
    gSettings.SetSIPPOSTDELAY(postDelayMs);
    gSettings.SetSIPPACKETSIZE(packetMs);
    gSettings.SetEnableLogging(true);
  }
  ~TSenderSettingsScope() {
    gSettings.SetSIPSendRTCP(rtcp_);
    gSettings.SetSIPPOSTDELAY(post_);
    gSettings.SetSIPPACKETSIZE(packet_);
    gSettings.SetEnableLogging(logging_);
  }

 private:
  bool rtcp_;
  int post_;
  int packet_;
  bool logging_;
};

// A program folder with a running log, read back as line texts.
class TLoggedAppDir {
 public:
  TLoggedAppDir() { StartLogging(); }
  ~TLoggedAppDir() { StopLogging(); }
  std::vector<std::string> Lines() const {
    FlushLog();
    return LineTexts(dir_.path() / "logs" / "log.txt");
  }
  size_t CountLines(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : Lines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  bool HasLine(const std::string& text) const {
    for (const auto& l : Lines())
      if (l == text) return true;
    return false;
  }
  const TTempAppDir& Dir() const { return dir_; }

 private:
  TTempAppDir dir_;
};



// Every datagram of a capture as RTP; one that is not fails the test.
inline std::vector<TRtpPacket> RtpPackets(const TUdpCapture& capture) {
  std::vector<TRtpPacket> out;
  for (const auto& d : capture.Datagrams()) {
    auto p = ParseRtp(d.data);
    EXPECT_TRUE(p.has_value()) << "not RTP: " << d.data.size() << " bytes";
    if (p) out.push_back(std::move(*p));
  }
  return out;
}

// The longest stream of a capture (by SSRC): other programs on this machine
// may send to a port of ours, and only the sender's own stream counts.
inline std::vector<TRtpPacket> LongestStream(const TUdpCapture& capture) {
  std::map<uint32_t, std::vector<TRtpPacket>> bySource;
  for (const auto& d : capture.Datagrams())
    if (const std::optional<TRtpPacket> p = ParseRtp(d.data); p && p->version == 2) bySource[p->ssrc].push_back(*p);
  std::vector<TRtpPacket> stream;
  for (auto& [ssrc, packets] : bySource)
    if (packets.size() > stream.size()) stream = std::move(packets);
  return stream;
}

// The packets of a u-law stream that carry sound: a level well above the
// silence around it and the quiet of an encoder's lead-in.
inline size_t SoundingULawPackets(const std::vector<TRtpPacket>& stream) {
  size_t n = 0;
  for (const TRtpPacket& p : stream) {
    if (p.payload.empty()) continue;
    double sum = 0;
    for (const char b : p.payload) {
      const double v = ULawDecodeSample(static_cast<uint8_t>(b));
      sum += v * v;
    }
    if (std::sqrt(sum / static_cast<double>(p.payload.size())) > 500) ++n;
  }
  return n;
}

// The pitch (Hz) of the tone a u-law stream carries at 8 kHz, from the
// zero crossings of its sounding packets.
inline double ULawToneHz(const std::vector<TRtpPacket>& stream) {
  std::vector<double> samples;
  for (const TRtpPacket& p : stream) {
    std::vector<double> packet;
    double sum = 0;
    for (const char b : p.payload) {
      packet.push_back(ULawDecodeSample(static_cast<uint8_t>(b)));
      sum += packet.back() * packet.back();
    }
    if (!packet.empty() && std::sqrt(sum / static_cast<double>(packet.size())) > 500)
      samples.insert(samples.end(), packet.begin(), packet.end());
  }
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  return samples.empty() ? 0.0 : crossings / 2.0 / (static_cast<double>(samples.size()) / 8000.0);
}

// A mono u-law WAV of a tone: `seconds` long at `rate`.
inline std::string ULawToneWav(uint32_t rate, double seconds, double hz = 1000.0) {
  std::string data;
  for (const int16_t v : TestTone(static_cast<size_t>(rate * seconds), rate, hz))
    data.push_back(static_cast<char>(ULawEncodeSample(v)));
  return WavBytes(7, 1, rate, 8, data);
}

// The header rules of one stream: version 2 without padding, extension or
// CSRC, one payload type, one SSRC, sequence +1 and timestamp + the previous
// payload's length from packet to packet, the marker on the first packet
// only (when markerFirst).
inline void ExpectContinuousStream(const std::vector<TRtpPacket>& p, int payloadType, bool markerFirst) {
  ASSERT_FALSE(p.empty());
  for (size_t i = 0; i < p.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_EQ(p[i].version, 2);
    EXPECT_FALSE(p[i].padding);
    EXPECT_FALSE(p[i].extension);
    EXPECT_EQ(p[i].csrcCount, 0);
    EXPECT_EQ(p[i].payloadType, payloadType);
    EXPECT_EQ(p[i].marker, i == 0 && markerFirst);
    EXPECT_EQ(p[i].ssrc, p[0].ssrc);
    if (i > 0) {
      EXPECT_EQ(p[i].sequence, static_cast<uint16_t>(p[i - 1].sequence + 1));
      EXPECT_EQ(p[i].timestamp, p[i - 1].timestamp + static_cast<uint32_t>(p[i - 1].payload.size()));
    }
  }
}

inline std::string Repeat(uint8_t byte, size_t n) { return std::string(n, static_cast<char>(byte)); }

// 16 digits, '@', six lower-case letters, 13 digits, '.', three lower-case letters.
inline bool LooksLikeCName(const std::string& s) {
  if (s.size() != 40) return false;
  auto all = [&](size_t from, size_t n, int (*pred)(int)) {
    for (size_t i = from; i < from + n; ++i)
      if (!pred(static_cast<unsigned char>(s[i]))) return false;
    return true;
  };
  auto lower = [](int c) { return c >= 'a' && c <= 'z' ? 1 : 0; };
  return all(0, 16, ::isdigit) && s[16] == '@' && all(17, 6, lower) && all(23, 13, ::isdigit) && s[36] == '.' &&
         all(37, 3, lower);
}

// One datagram as the wire must carry it.
struct TWirePacket {
  uint8_t byte1;
  uint16_t sequence;
  uint32_t timestamp;
  std::string payload;
};

// What the telephone-event dialler must send for digits, from the first
// sequence number and timestamp of the capture.
inline std::vector<TWirePacket> ExpectedEvents(const std::string& digits, uint16_t seq0, uint32_t ts0) {
  std::vector<TWirePacket> out;
  uint16_t seq = seq0;
  uint32_t ts = ts0;
  auto silence = [&](uint8_t b1) {
    out.push_back({b1, seq++, ts, Repeat(0xFF, 160)});
    ts += 160;
  };
  auto event = [&](uint8_t b1, int code, uint8_t flags, uint16_t duration) {
    std::string p;
    p.push_back(static_cast<char>(code));
    p.push_back(static_cast<char>(flags));
    p.push_back(static_cast<char>(duration >> 8));
    p.push_back(static_cast<char>(duration & 0xFF));
    return TWirePacket{b1, seq, ts, p};
  };
  silence(0x80);
  for (int i = 1; i < 21; ++i) silence(0x00);
  bool previousPause = false;
  for (char c : digits) {
    int code = -1;
    if (c >= '0' && c <= '9') code = c - '0';
    if (c == '*') code = 10;
    if (c == '#') code = 11;
    if (code < 0) {
      for (int i = 0; i < (previousPause ? 50 : 41); ++i) silence(0x00);
      previousPause = true;
      continue;
    }
    previousPause = false;
    for (int i = 0; i < 8; ++i) {
      out.push_back(event(i == 0 ? 0xE5 : 0x65, code, 0x0A, static_cast<uint16_t>(160 * (i + 1))));
      ++seq;
    }
    for (int i = 0; i < 3; ++i) out.push_back(event(0x65, code, 0x8A, 1440));
    seq = static_cast<uint16_t>(seq + 4);
    ts += 1280;
    for (int i = 0; i < 9; ++i) silence(0x00);
  }
  return out;
}
