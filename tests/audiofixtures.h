// Sound files made by the tests themselves: WAV files written byte by byte
// and MP3 files encoded in-process with LAME, so each test knows exactly what
// a file holds.
#pragma once

#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/wavmp3scan.h"
#include "testutil.h"

inline void PutLe16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
inline void PutLe32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One RIFF chunk: id, size and body, plus the pad byte after an odd body.
inline std::string RiffChunk(const std::string& id, const std::string& body) {
  std::string s = id;
  PutLe32(s, static_cast<uint32_t>(body.size()));
  s += body;
  if (body.size() % 2) s.push_back('\0');
  return s;
}

struct TWavLayout {
  uint16_t formatTag = 1;
  uint16_t channels = 2;
  uint32_t rate = 44100;
  uint16_t bits = 16;
  uint32_t dataBytes = 0;  // audio bytes; filled with a counting pattern
  std::vector<std::pair<std::string, std::string>> chunksBeforeFmt;
  std::vector<std::pair<std::string, std::string>> chunksBeforeData;
};

inline std::string FmtBody(const TWavLayout& w) {
  std::string fmt;
  const uint16_t blockAlign = static_cast<uint16_t>(w.channels * ((w.bits + 7) / 8));
  PutLe16(fmt, w.formatTag);
  PutLe16(fmt, w.channels);
  PutLe32(fmt, w.rate);
  PutLe32(fmt, w.rate * blockAlign);
  PutLe16(fmt, blockAlign);
  PutLe16(fmt, w.bits);
  return fmt;
}

inline std::string MakeWav(const TWavLayout& w, std::string data = {}) {
  if (data.empty()) {
    data.resize(w.dataBytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  }
  std::string body = "WAVE";
  for (const auto& [id, b] : w.chunksBeforeFmt) body += RiffChunk(id, b);
  body += RiffChunk("fmt ", FmtBody(w));
  for (const auto& [id, b] : w.chunksBeforeData) body += RiffChunk(id, b);
  body += RiffChunk("data", data);
  std::string file = "RIFF";
  PutLe32(file, static_cast<uint32_t>(body.size()));
  return file + body;
}

// 16-bit PCM WAV of `frames` frames of a 440 Hz tone.
inline std::string ToneWav(uint32_t rate, uint16_t channels, uint32_t frames) {
  std::string data;
  for (uint32_t f = 0; f < frames; ++f) {
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * f / rate));
    for (uint16_t c = 0; c < channels; ++c) PutLe16(data, static_cast<uint16_t>(v));
  }
  TWavLayout w;
  w.rate = rate;
  w.channels = channels;
  return MakeWav(w, data);
}

// A 16-bit mono recording of a quiet room: noise a few steps either side of
// zero. Such samples are full of 0xFF bytes, and this one holds, one second
// in, the samples -1, 16 twice 32 bytes apart: the bytes FF FF 10 00, a
// Layer I frame header whose 32-byte frame is followed by another, as a
// recorder's noise floor often does by chance.
inline std::string QuietRecordingWav(uint32_t rate, double seconds) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<int16_t> samples(frames);
  uint32_t noise = 2024;
  for (int16_t& v : samples) {
    noise = noise * 1103515245u + 12345u;
    v = static_cast<int16_t>(static_cast<int>((noise >> 16) % 9) - 4);
  }
  const std::size_t at = std::min<std::size_t>(rate, frames / 2);
  for (const std::size_t pair : {at, at + 16}) {
    samples[pair] = -1;
    samples[pair + 1] = 16;
  }
  std::string data;
  for (const int16_t v : samples) PutLe16(data, static_cast<uint16_t>(v));
  TWavLayout w;
  w.channels = 1;
  w.rate = rate;
  return MakeWav(w, data);
}

// The bytes with the data chunk's size (the fixture's own layout: the
// data chunk right after a 16-byte fmt chunk) set to size.
inline std::string WithDataSize(std::string wav, uint32_t size) {
  std::string le;
  PutLe32(le, size);
  wav.replace(40, 4, le);
  return wav;
}

// The bytes with the fmt chunk's stated byte rate (the fixture's own
// layout) set to rate; the samples and their rate are left as they are.
inline std::string WithByteRate(std::string wav, uint32_t rate) {
  std::string le;
  PutLe32(le, rate);
  wav.replace(28, 4, le);
  return wav;
}

// The same audio as an RF64 file: the RIFF and data sizes 0xFFFFFFFF, the
// real ones in a "ds64" chunk (the fixture's own layout: a 16-byte fmt
// chunk, then data).
inline std::string AsRf64(const std::string& wav) {
  const std::string fmt = wav.substr(12, 24);
  const std::string data = wav.substr(44);
  std::string ds64;
  const auto put64 = [&](uint64_t v) {
    PutLe32(ds64, static_cast<uint32_t>(v));
    PutLe32(ds64, static_cast<uint32_t>(v >> 32));
  };
  put64(wav.size() - 8 + 36);
  put64(data.size());
  put64(0);  // sample count: not needed for PCM
  PutLe32(ds64, 0);
  std::string out = "RF64";
  PutLe32(out, 0xFFFFFFFF);
  out += "WAVE" + RiffChunk("ds64", ds64) + fmt + "data";
  PutLe32(out, 0xFFFFFFFF);
  return out + data;
}

// What sound files of other kinds begin with, followed by the samples of a
// quiet recording (raw PCM with none): Ogg, FLAC, AIFF and Wave64 files, as
// far as telling them from MP3 goes.
inline std::string OtherSoundFile(const std::string& magic, double seconds = 3) {
  return magic + QuietRecordingWav(8000, seconds).substr(44);
}

struct TLameParams {
  int rate = 44100;
  int channels = 2;
  int kbps = 128;      // constant bit rate
  bool vbr = false;    // variable bit rate instead (with a Xing frame)
  bool infoTag = false;  // write the Xing/Info frame for CBR too
  int samples = 44100;   // per channel
  bool oppositeChannels = true;  // the right channel the left one inverted (mixed down: silence)
};

struct TLameFile {
  std::string bytes;
  int frames = 0;          // audio frames LAME wrote (no Xing/Info frame)
  int samplesPerFrame = 0;
  int rate = 0;
  double FrameMs() const { return 1000.0 * samplesPerFrame / rate; }
  double LengthMs() const { return frames * FrameMs(); }
};

inline TLameFile EncodeMp3(const TLameParams& params) {
  TLameFile out;
  lame_global_flags* gf = lame_init();
  lame_set_in_samplerate(gf, params.rate);
  lame_set_out_samplerate(gf, params.rate);
  lame_set_num_channels(gf, params.channels);
  lame_set_mode(gf, params.channels == 1 ? MONO : JOINT_STEREO);
  lame_set_write_id3tag_automatic(gf, 0);
  if (params.vbr) {
    lame_set_VBR(gf, vbr_default);
    lame_set_VBR_quality(gf, 4);
    lame_set_bWriteVbrTag(gf, 1);
  } else {
    lame_set_VBR(gf, vbr_off);
    lame_set_brate(gf, params.kbps);
    lame_set_bWriteVbrTag(gf, params.infoTag ? 1 : 0);
  }
  lame_init_params(gf);

  // A tone that sweeps and a little noise, so VBR frames differ in size.
  std::vector<short> left(static_cast<std::size_t>(params.samples)), right(left.size());
  uint32_t noise = 12345;
  for (int i = 0; i < params.samples; ++i) {
    noise = noise * 1103515245u + 12345u;
    const double t = static_cast<double>(i) / params.rate;
    const double v = 9000 * std::sin(2 * M_PI * (200 + 400 * t) * t) + static_cast<double>((noise >> 16) % 2000) - 1000;
    left[static_cast<std::size_t>(i)] = static_cast<short>(v);
    right[static_cast<std::size_t>(i)] = static_cast<short>(params.oppositeChannels ? -v : v);
  }
  std::vector<unsigned char> buf(static_cast<std::size_t>(1.25 * params.samples + 7200 + 16384));
  int n = lame_encode_buffer(gf, left.data(), right.data(), params.samples, buf.data(), static_cast<int>(buf.size()));
  out.bytes.assign(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(std::max(n, 0)));
  n = lame_encode_flush(gf, buf.data(), static_cast<int>(buf.size()));
  out.bytes.append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(std::max(n, 0)));
  if (params.vbr || params.infoTag) {
    // LAME leaves room for the tag frame at the start and fills it in last.
    unsigned char tag[4096];
    const std::size_t len = lame_get_lametag_frame(gf, tag, sizeof tag);
    if (len > 0 && len <= out.bytes.size()) out.bytes.replace(0, len, reinterpret_cast<char*>(tag), len);
  }
  out.frames = lame_get_frameNum(gf);
  out.rate = lame_get_out_samplerate(gf);
  out.samplesPerFrame = out.rate >= 32000 ? 1152 : 576;
  lame_close(gf);
  return out;
}

// An ID3v2.3 tag of about bodySize bytes. Its body holds two frame headers a
// frame length apart, so a scanner that does not skip the tag counts noise.
inline std::string Id3v2Tag(std::size_t bodySize) {
  std::string body = "TIT2";
  PutLe32(body, 0);  // frame size is big-endian in ID3; the exact value does not matter here
  body += "xx";
  body.resize(bodySize, '\0');
  const unsigned char fake[4] = {0xFF, 0xFB, 0x90, 0x00};  // 128 kbit/s 44.1 kHz, 417 bytes
  if (bodySize > 32 + 417 + 4) {
    body.replace(32, 4, reinterpret_cast<const char*>(fake), 4);
    body.replace(32 + 417, 4, reinterpret_cast<const char*>(fake), 4);
  }
  std::string tag = "ID3";
  tag.push_back(3);
  tag.push_back(0);
  tag.push_back(0);
  const std::size_t n = body.size();
  tag.push_back(static_cast<char>((n >> 21) & 0x7F));
  tag.push_back(static_cast<char>((n >> 14) & 0x7F));
  tag.push_back(static_cast<char>((n >> 7) & 0x7F));
  tag.push_back(static_cast<char>(n & 0x7F));
  return tag + body;
}

// Two tagged MP3 files joined end to end, as copying one after the other
// gives: each part an ID3v2 tag, its frames (after an Info frame when the
// encoder wrote one) and an ID3v1 tag, with a little junk between the parts.
inline std::string JoinedTaggedMp3(const std::string& part) {
  const std::string tagged = Id3v2Tag(1200) + part + "TAG" + std::string(125, ' ');
  return tagged + std::string(7, '\x55') + tagged;
}

inline std::string WriteFixture(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  const auto p = dir / name;
  WriteFileText(p, bytes);
  return p.string();
}

// The audio frames of an MP3 file as a UDP receiver must see them, one per
// datagram.
inline std::vector<std::string> Mp3FramesOf(const std::string& bytes) {
  std::vector<uint8_t> b(bytes.begin(), bytes.end());
  TMp3Len scan;
  std::vector<std::string> frames;
  if (!scan.GetFirstFrame(b)) return frames;
  std::size_t pos = scan.FirstFrame();
  double d = 0;
  int len = 0;
  while (pos + 4 <= b.size() && scan.GetFrameInfo(pos, d, len) && pos + len <= b.size()) {
    frames.push_back(bytes.substr(pos, static_cast<std::size_t>(len)));
    pos += static_cast<std::size_t>(len);
  }
  return frames;
}
