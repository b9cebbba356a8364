#include "platform/wavmp3scan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <istream>
#include <vector>

#include "platform/platformlog.h"

namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The stream's length, leaving it at `at`; -1 when it cannot seek.
int64_t StreamSize(std::istream& in, int64_t at) {
  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.clear();
  in.seekg(at);
  if (end < 0 || !in) return -1;
  return end;
}

// Reads up to n bytes at the stream's position; the count actually read.
std::size_t ReadUpTo(std::istream& in, uint8_t* buf, std::size_t n) {
  in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n));
  const auto got = static_cast<std::size_t>(in.gcount());
  in.clear();
  return got;
}

}  // namespace

// ---------------------------------------------------------------- WAV files

uint64_t TWavInfo::SampleFrames() const {
  if (blockAlign == 0) return 0;
  return dataSize / blockAlign;
}

double TWavInfo::DurationSeconds() const {
  if (avgBytesPerSec == 0) return -1.0;
  return static_cast<double>(dataSize) / avgBytesPerSec;
}

bool ParseWav(std::istream& in, TWavInfo& info, std::string& error) {
  info = TWavInfo{};
  const int64_t fileSize = StreamSize(in, 0);
  if (fileSize < 0) {
    error = "cannot read the file";
    return false;
  }
  uint8_t head[12];
  const std::size_t got = ReadUpTo(in, head, sizeof head);
  if (got >= 4 && std::memcmp(head, "RIFF", 4) != 0) {
    error = "not a RIFF file";
    return false;
  }
  if (got < sizeof head) {
    error = "truncated RIFF header";
    return false;
  }
  if (std::memcmp(head + 8, "WAVE", 4) != 0) {
    error = "not a WAVE file";
    return false;
  }

  // The RIFF size is not trusted: writers that stopped early leave it wrong,
  // and only the file's own length bounds what can be read.
  const uint64_t end = static_cast<uint64_t>(fileSize);
  uint64_t pos = 12;
  bool haveFmt = false, haveData = false;
  while (pos + 8 <= end) {
    uint8_t ch[8];
    in.seekg(static_cast<std::streamoff>(pos));
    if (ReadUpTo(in, ch, 8) != 8) break;
    const uint64_t size = Le32(ch + 4);
    const uint64_t body = pos + 8;
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (size < 16) {
        error = "fmt chunk too short";
        return false;
      }
      if (body + size > end) {
        error = "truncated fmt chunk";
        return false;
      }
      uint8_t fmt[40] = {};
      const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(size, sizeof fmt));
      if (ReadUpTo(in, fmt, want) != want) {
        error = "truncated fmt chunk";
        return false;
      }
      info.formatTag = Le16(fmt);
      info.channels = Le16(fmt + 2);
      info.sampleRate = Le32(fmt + 4);
      info.avgBytesPerSec = Le32(fmt + 8);
      info.blockAlign = Le16(fmt + 12);
      info.bitsPerSample = Le16(fmt + 14);
      // WAVE_FORMAT_EXTENSIBLE names the real sample format in the first two
      // bytes of its sub-format GUID.
      if (info.formatTag == kWaveFormatExtensible && want >= 26 && Le16(fmt + 16) >= 10)
        info.formatTag = Le16(fmt + 24);
      haveFmt = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      info.dataOffset = body;
      // A recorder that never came back to fix up the size (or wrote to a
      // pipe) leaves 0 there; its audio runs to the end of the file.
      info.dataSize = size == 0 ? end - body : std::min<uint64_t>(size, end - body);
      haveData = true;
      if (haveFmt) break;
    }
    pos = body + size + (size & 1);
  }
  if (!haveFmt) {
    error = haveData ? "no fmt chunk" : "no fmt chunk (truncated or damaged header)";
    return false;
  }
  if (!haveData) {
    error = "no data chunk";
    return false;
  }
  if (info.channels == 0 || info.sampleRate == 0) {
    error = "fmt chunk without channels or sample rate";
    return false;
  }
  in.clear();
  in.seekg(static_cast<std::streamoff>(info.dataOffset));
  return true;
}

bool ParseWavFile(const std::string& path, TWavInfo& info, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    info = TWavInfo{};
    error = "cannot open the file";
    return false;
  }
  return ParseWav(in, info, error);
}

int64_t FindWavChunk(std::istream& in, std::string_view id) {
  const int64_t size = StreamSize(in, 12);
  if (size < 0 || id.size() != 4) return -1;
  uint64_t pos = 12;
  while (pos + 8 <= static_cast<uint64_t>(size)) {
    uint8_t ch[8];
    in.seekg(static_cast<std::streamoff>(pos));
    if (ReadUpTo(in, ch, 8) != 8) return -1;
    const uint32_t len = Le32(ch + 4);
    if (std::memcmp(ch, id.data(), 4) == 0) return len;
    pos += 8 + static_cast<uint64_t>(len) + (len & 1);
  }
  return -1;
}

bool ReadSoundFileBytes(const std::string& path, std::vector<uint8_t>& bytes) {
  bytes.clear();
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  in.seekg(0);
  bytes.resize(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  if (in.bad()) {
    bytes.clear();
    return false;
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return true;
}

double GetWavDuration(const std::string& path) {
  TWavInfo info;
  std::string error;
  if (!ParseWavFile(path, info, error)) return -1.0;
  return info.DurationSeconds();
}

bool ReadWaveHeaderInfo(std::istream& in, TWaveHeaderInfo& info) {
  in.clear();
  const std::streamoff start = in.tellg();
  uint8_t h[36] = {};
  const std::size_t got = ReadUpTo(in, h, sizeof h);
  if (got < 4 || std::memcmp(h, "RIFF", 4) != 0) PlatformLog("Wave File: Wrong idRIFF");
  if (got < 12 || std::memcmp(h + 8, "WAVE", 4) != 0) PlatformLog("Wave File: Wrong idWAVE");
  if (got < 16 || std::memcmp(h + 12, "fmt ", 4) != 0) PlatformLog("Wave File: Wrong idFmt");
  if (got < 22 || Le16(h + 20) != kWaveFormatPCM) PlatformLog("Wave File: Unknown format");
  if (got == sizeof h) {
    info.formatTag = Le16(h + 20);
    info.channels = Le16(h + 22);
    info.sampleRate = Le32(h + 24);
    info.bitsPerSample = Le16(h + 34);
  }
  info.sampleFrames = 0;

  // The chunks are walked by their sizes rather than searched byte by byte: a
  // "data" inside another chunk's body (a LIST text, say) is not the audio.
  in.clear();
  in.seekg(start < 0 ? 0 : start);
  TWavInfo wav;
  std::string error;
  if (!ParseWav(in, wav, error)) {
    PlatformLog("Wave File: " + error);
    return false;
  }
  info.formatTag = wav.formatTag;
  info.channels = wav.channels;
  info.sampleRate = wav.sampleRate;
  info.bitsPerSample = wav.bitsPerSample;
  const uint32_t frameBytes = static_cast<uint32_t>(info.channels) * info.bitsPerSample / 8;
  if (frameBytes > 0) info.sampleFrames = static_cast<uint32_t>(wav.dataSize / frameBytes);
  return true;
}

// ---------------------------------------------------------- which kind

bool IsRiffStart(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), "RIFF", 4) == 0;
}

TSoundFileKind SoundKindOfBytes(std::span<const uint8_t> bytes) {
  if (IsRiffStart(bytes))
    return bytes.size() >= 12 && std::memcmp(bytes.data() + 8, "WAVE", 4) == 0 ? TSoundFileKind::Wav
                                                                              : TSoundFileKind::Other;
  TMp3Len scanner;
  return scanner.GetFirstFrame(bytes) ? TSoundFileKind::Mp3 : TSoundFileKind::Other;
}

TSoundFileKind SoundFileKind(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return TSoundFileKind::Unreadable;
  uint8_t head[12];
  const std::size_t got = ReadUpTo(in, head, sizeof head);
  // A RIFF file is decided by its header alone; only the others are scanned.
  if (IsRiffStart(std::span<const uint8_t>(head, got))) return SoundKindOfBytes(std::span<const uint8_t>(head, got));
  in.close();
  std::vector<uint8_t> bytes;
  if (!ReadSoundFileBytes(path, bytes)) return TSoundFileKind::Unreadable;
  return SoundKindOfBytes(bytes);
}

int SoundFileLengthMs(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!ReadSoundFileBytes(path, bytes)) return -1;
  switch (SoundKindOfBytes(bytes)) {
    case TSoundFileKind::Wav: {
      std::ifstream in(path, std::ios::binary);
      TWavInfo info;
      std::string error;
      if (!in || !ParseWav(in, info, error)) return -1;
      const double seconds = info.DurationSeconds();
      return seconds < 0 ? -1 : static_cast<int>(std::llround(seconds * 1000.0));
    }
    case TSoundFileKind::Mp3: {
      TMp3Len scanner;
      if (!scanner.GetFirstFrame(bytes)) return -1;
      return scanner.Length();
    }
    default:
      return -1;
  }
}

// ---------------------------------------------------------------- MP3 files

namespace {

// kbit/s by [MPEG-1 = 0, MPEG-2/2.5 = 1][layer I, II, III][BitRateID]
constexpr int kBitRates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};

// Hz by [VersionID][SampleRateID]
constexpr int kSampleRates[4][4] = {
    {11025, 12000, 8000, 0},   // MPEG-2.5
    {0, 0, 0, 0},              // reserved
    {22050, 24000, 16000, 0},  // MPEG-2
    {44100, 48000, 32000, 0},  // MPEG-1
};

bool IsMpeg1(const TFrameData& f) { return f.VersionID == 3; }
// LayerID 3 is Layer I, 1 is Layer III.
int LayerIndex(const TFrameData& f) { return 3 - f.LayerID; }

// Frames of one stream share these; a sync pattern that differs is noise.
bool SameStream(const TFrameData& a, const TFrameData& b) {
  return a.VersionID == b.VersionID && a.LayerID == b.LayerID && a.SampleRateID == b.SampleRateID;
}

}  // namespace

bool IsMpegFrameHeader(const uint8_t* h) {
  if (h[0] != 0xFF || h[1] < 0xE0) return false;
  if (((h[1] >> 3) & 3) == 1) return false;  // reserved version
  if (((h[1] >> 1) & 3) == 0) return false;  // reserved layer
  if (h[2] <= 0x0F || h[2] >= 0xF0) return false;  // free or forbidden bit rate
  if (((h[2] >> 2) & 3) == 3) return false;  // reserved sample rate
  if ((h[3] & 3) == 2) return false;         // reserved emphasis
  return true;
}

TFrameData DecodeFrameHeader(const uint8_t* h) {
  TFrameData f;
  f.VersionID = (h[1] >> 3) & 3;
  f.LayerID = (h[1] >> 1) & 3;
  f.ProtectionBit = (h[1] & 1) == 0;
  f.BitRateID = (h[2] >> 4) & 15;
  f.SampleRateID = (h[2] >> 2) & 3;
  f.PaddingBit = (h[2] >> 1) & 1;
  f.PrivateBit = h[2] & 1;
  f.ModeID = (h[3] >> 6) & 3;
  f.ModeExtensionID = (h[3] >> 4) & 3;
  f.CopyrightBit = (h[3] >> 3) & 1;
  f.OriginalBit = (h[3] >> 2) & 1;
  f.EmphasisID = h[3] & 3;
  return f;
}

int MpegBitRate(const TFrameData& f) {
  if (f.LayerID == 0 || f.VersionID == 1) return 0;
  return kBitRates[IsMpeg1(f) ? 0 : 1][LayerIndex(f)][f.BitRateID & 15] * 1000;
}

int MpegSampleRate(const TFrameData& f) { return kSampleRates[f.VersionID & 3][f.SampleRateID & 3]; }

int MpegSamplesPerFrame(const TFrameData& f) {
  switch (f.LayerID) {
    case 3: return 384;
    case 2: return 1152;
    case 1: return IsMpeg1(f) ? 1152 : 576;
    default: return 0;
  }
}

double MpegFrameDuration(const TFrameData& f) {
  const int rate = MpegSampleRate(f);
  if (rate == 0) return 0.0;
  return static_cast<double>(MpegSamplesPerFrame(f)) / rate * 1000.0;
}

int MpegFrameLength(const TFrameData& f) {
  const int64_t rate = MpegSampleRate(f);
  const int64_t bits = MpegBitRate(f);
  if (rate == 0 || bits == 0) return 0;
  if (f.LayerID == 3) return static_cast<int>((12 * bits / rate + f.PaddingBit) * 4);
  const int64_t coefficient = (f.LayerID == 1 && !IsMpeg1(f)) ? 72 : 144;
  return static_cast<int>(coefficient * bits / rate + f.PaddingBit);
}

std::size_t Id3v2TagSize(std::span<const uint8_t> b) {
  if (b.size() < 10 || std::memcmp(b.data(), "ID3", 3) != 0) return 0;
  if (b[3] == 0xFF || b[4] == 0xFF) return 0;
  if ((b[6] | b[7] | b[8] | b[9]) & 0x80) return 0;  // sizes are 7 bits a byte
  const std::size_t body = (static_cast<std::size_t>(b[6]) << 21) |
                           (static_cast<std::size_t>(b[7]) << 14) |
                           (static_cast<std::size_t>(b[8]) << 7) | b[9];
  const std::size_t footer = (b[5] & 0x10) ? 10 : 0;
  return 10 + body + footer;
}

bool IsXingFrame(std::span<const uint8_t> frame, const TFrameData& f, int64_t& frames) {
  frames = -1;
  const bool mono = f.ModeID == 3;
  const std::size_t sideInfo = IsMpeg1(f) ? (mono ? 17 : 32) : (mono ? 9 : 17);
  const std::size_t at = 4 + sideInfo;
  if (frame.size() < at + 8) return false;
  const uint8_t* p = frame.data() + at;
  if (std::memcmp(p, "Xing", 4) != 0 && std::memcmp(p, "Info", 4) != 0) return false;
  const uint32_t flags = Be32(p + 4);
  if ((flags & 1) && frame.size() >= at + 12) frames = Be32(p + 8);
  return true;
}

// ------------------------------------------------------------ TMp3Len (file)

bool TMp3Len::IsFrameHeader(std::size_t pos) const {
  return pos <= file_.size() && file_.size() - pos >= 4 && IsMpegFrameHeader(file_.data() + pos);
}

bool TMp3Len::GetFrameInfo(std::size_t pos, double& duration, int& length) const {
  if (!IsFrameHeader(pos)) return false;
  const TFrameData f = DecodeFrameHeader(file_.data() + pos);
  duration = MpegFrameDuration(f);
  length = MpegFrameLength(f);
  return length > 0;
}

std::size_t TMp3Len::SearchFrame(std::size_t pos) const {
  for (std::size_t p = pos; p < file_.size() && file_.size() - p >= 8; ++p) {
    if (IsFrameHeader(p) && SameStream(DecodeFrameHeader(file_.data() + p), firstHeader_))
      return p;
  }
  return kNoFrame;
}

bool TMp3Len::GetFirstFrame(std::span<const uint8_t> file) {
  file_ = file;
  first_ = kNoFrame;
  xingFrames_ = -1;
  // Quiet 16-bit samples are full of 0xFF bytes, so a recording's data
  // often holds what looks like a pair of frames.
  if (IsRiffStart(file)) return false;
  std::size_t pos = 0;
  // A tag's pictures and texts may hold sync patterns of their own.
  while (pos < file_.size()) {
    const std::size_t tag = Id3v2TagSize(file_.subspan(pos));
    if (tag == 0) break;
    pos = tag >= file_.size() - pos ? file_.size() : pos + tag;
  }
  for (; pos < file_.size() && file_.size() - pos >= 8; ++pos) {
    double duration;
    int length;
    if (!GetFrameInfo(pos, duration, length)) continue;
    const std::size_t next = pos + static_cast<std::size_t>(length);
    if (!IsFrameHeader(next)) continue;
    const TFrameData f = DecodeFrameHeader(file_.data() + pos);
    if (!SameStream(f, DecodeFrameHeader(file_.data() + next))) continue;
    firstHeader_ = f;
    int64_t frames;
    const std::size_t avail = std::min<std::size_t>(static_cast<std::size_t>(length), file_.size() - pos);
    if (IsXingFrame(file_.subspan(pos, avail), f, frames)) {
      xingFrames_ = frames;
      first_ = next;
    } else {
      first_ = pos;
    }
    return true;
  }
  return false;
}

int TMp3Len::Length() const {
  if (first_ == kNoFrame) return -1;
  if (xingFrames_ > 0) {
    const double ms = static_cast<double>(xingFrames_) * MpegFrameDuration(firstHeader_);
    return static_cast<int>(std::nearbyint(ms));
  }
  double total = 0.0;
  std::size_t pos = first_;
  while (pos != kNoFrame) {
    double duration;
    int length;
    if (!GetFrameInfo(pos, duration, length)) break;
    total += duration;
    const std::size_t next = pos + static_cast<std::size_t>(length);
    pos = IsFrameHeader(next) ? next : SearchFrame(next);
  }
  return static_cast<int>(std::nearbyint(total));
}

// ------------------------------------------------------- TMp3LenStream

namespace {

// Four header bytes at the stream's position, which is left unchanged.
bool PeekHeader(std::istream& in, uint8_t* h) {
  in.clear();
  const std::streamoff pos = in.tellg();
  if (pos < 0) return false;
  const bool ok = ReadUpTo(in, h, 4) == 4;
  in.seekg(pos);
  return ok;
}

}  // namespace

bool TMp3LenStream::IsFrameHeader(std::istream& in) {
  uint8_t h[4];
  return PeekHeader(in, h) && IsMpegFrameHeader(h);
}

bool TMp3LenStream::GetFrameInfo(std::istream& in, double& duration, int& length) {
  uint8_t h[4];
  if (!PeekHeader(in, h) || !IsMpegFrameHeader(h)) return false;
  const TFrameData f = DecodeFrameHeader(h);
  duration = MpegFrameDuration(f);
  length = MpegFrameLength(f);
  return length > 0;
}

bool TMp3LenStream::MoveToFrame(std::istream& in) {
  in.clear();
  const std::streamoff start = in.tellg();
  if (start < 0) return false;
  const int64_t size = StreamSize(in, start);
  if (size < 0) return false;
  std::vector<uint8_t> buf(4096);
  int64_t pos = start;
  while (size - pos >= 4) {
    in.seekg(pos);
    const std::size_t got = ReadUpTo(in, buf.data(), buf.size());
    if (got < 4) break;
    for (std::size_t i = 0; i + 4 <= got; ++i) {
      if (IsMpegFrameHeader(buf.data() + i)) {
        in.seekg(pos + static_cast<int64_t>(i));
        return true;
      }
    }
    pos += static_cast<int64_t>(got) - 3;
  }
  in.clear();
  in.seekg(size);
  return false;
}

bool TMp3LenStream::GetFirstFrame(std::istream& in) {
  in.clear();
  const std::streamoff start = in.tellg();
  if (start < 0) return false;
  const int64_t size = StreamSize(in, start);
  if (size < 0) return false;
  int64_t pos = start;
  {
    uint8_t head[4];
    if (ReadUpTo(in, head, sizeof head) == sizeof head && IsRiffStart(head)) {
      in.seekg(start);
      return false;
    }
  }
  for (;;) {
    uint8_t tag[10];
    in.seekg(pos);
    const std::size_t got = ReadUpTo(in, tag, sizeof tag);
    const std::size_t tagSize = Id3v2TagSize(std::span<const uint8_t>(tag, got));
    if (tagSize == 0) break;
    pos = std::min<int64_t>(size, pos + static_cast<int64_t>(tagSize));
  }
  in.seekg(pos);

  for (int attempt = 0; attempt < 12; ++attempt) {
    if (!MoveToFrame(in)) return false;
    const std::streamoff candidate = in.tellg();
    uint8_t h[4], n[4];
    double duration;
    int length;
    if (!PeekHeader(in, h) || !GetFrameInfo(in, duration, length)) return false;
    const TFrameData f = DecodeFrameHeader(h);
    const int64_t next = candidate + length;
    bool confirmed = false;
    if (size - next >= 4) {
      in.seekg(next);
      confirmed = PeekHeader(in, n) && IsMpegFrameHeader(n) && SameStream(f, DecodeFrameHeader(n));
    }
    if (confirmed) {
      std::vector<uint8_t> frame(static_cast<std::size_t>(std::min<int64_t>(length, size - candidate)));
      in.seekg(candidate);
      frame.resize(ReadUpTo(in, frame.data(), frame.size()));
      int64_t frames;
      in.seekg(IsXingFrame(frame, f, frames) ? candidate + length : candidate);
      return true;
    }
    in.clear();
    in.seekg(candidate + 1);
  }
  return false;
}
