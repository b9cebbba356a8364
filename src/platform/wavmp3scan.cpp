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

uint64_t TWavInfo::FrameBytes() const {
  // A block align smaller than the samples it must hold is a damaged header.
  return std::max<uint64_t>(blockAlign, static_cast<uint64_t>(channels) * ((bitsPerSample + 7) / 8));
}

uint64_t TWavInfo::SampleFrames() const {
  const uint64_t frame = FrameBytes();
  return frame == 0 ? 0 : dataSize / frame;
}

double TWavInfo::DurationSeconds() const {
  // What the decoder plays: the stated byte rate is not read by it, and a
  // writer may leave it 0 or wrong.
  if (sampleRate == 0 || FrameBytes() == 0) return -1.0;
  return static_cast<double>(SampleFrames()) / sampleRate;
}

bool ParseWav(std::istream& in, TWavInfo& info, std::string& error) {
  info = TWavInfo{};
  const int64_t fileSize = StreamSize(in, 0);
  if (fileSize < 0) {
    error = "cannot read the file";
    return false;
  }
  uint8_t head[12] = {};
  const std::size_t got = ReadUpTo(in, head, sizeof head);
  if (got >= 4 && !IsWavContainerStart(std::span<const uint8_t>(head, got))) {
    error = "not a RIFF file";
    return false;
  }
  if (got < sizeof head) {
    error = "truncated RIFF header";
    return false;
  }
  const bool rf64 = std::memcmp(head, "RF64", 4) == 0;
  if (std::memcmp(head + 8, "WAVE", 4) != 0) {
    error = "not a WAVE file";
    return false;
  }

  // The RIFF size is not trusted: writers that stopped early leave it wrong,
  // and only the file's own length bounds what can be read.
  const uint64_t end = static_cast<uint64_t>(fileSize);
  uint64_t pos = 12;
  bool haveFmt = false, haveData = false;
  // RF64 keeps the real data size in its "ds64" chunk; the data chunk's own
  // says 0xFFFFFFFF.
  uint64_t ds64Data = 0;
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
    } else if (rf64 && std::memcmp(ch, "ds64", 4) == 0 && size >= 16 && body + 16 <= end) {
      uint8_t ds[16];
      if (ReadUpTo(in, ds, sizeof ds) == sizeof ds)
        ds64Data = static_cast<uint64_t>(Le32(ds + 8)) | (static_cast<uint64_t>(Le32(ds + 12)) << 32);
    } else if (std::memcmp(ch, "data", 4) == 0) {
      info.dataOffset = body;
      // A recorder that never came back to fix up the size (or wrote to a
      // pipe) leaves 0 there; its audio runs to the end of the file.
      const uint64_t stated = rf64 && size == 0xFFFFFFFF && ds64Data > 0 ? ds64Data : size;
      info.dataSize = stated == 0 ? end - body : std::min<uint64_t>(stated, end - body);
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

bool IsWavContainerStart(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && (std::memcmp(bytes.data(), "RIFF", 4) == 0 || std::memcmp(bytes.data(), "RF64", 4) == 0);
}

bool IsOtherContainerStart(std::span<const uint8_t> bytes) {
  if (IsWavContainerStart(bytes)) return true;
  // Wave64 ("riff" and the rest of its GUID), AIFF, Ogg and FLAC: their
  // samples, or a recording's noise floor in them, are never MPEG frames.
  static constexpr const char* kMagic[] = {"riff", "FORM", "OggS", "fLaC"};
  for (const char* m : kMagic)
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), m, 4) == 0) return true;
  return false;
}

TSoundFileKind SoundKindOfBytes(std::span<const uint8_t> bytes) {
  if (IsWavContainerStart(bytes))
    return bytes.size() >= 12 && std::memcmp(bytes.data() + 8, "WAVE", 4) == 0 ? TSoundFileKind::Wav
                                                                              : TSoundFileKind::Other;
  if (IsOtherContainerStart(bytes)) return TSoundFileKind::Other;
  TMp3Len scanner;
  return scanner.GetFirstFrame(bytes) ? TSoundFileKind::Mp3 : TSoundFileKind::Other;
}

TSoundFileKind SoundFileKind(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return TSoundFileKind::Unreadable;
  uint8_t head[12];
  const std::size_t got = ReadUpTo(in, head, sizeof head);
  // A container is decided by its header alone; only the others are scanned.
  if (IsOtherContainerStart(std::span<const uint8_t>(head, got)))
    return SoundKindOfBytes(std::span<const uint8_t>(head, got));
  in.close();
  std::vector<uint8_t> bytes;
  if (!ReadSoundFileBytes(path, bytes)) return TSoundFileKind::Unreadable;
  return SoundKindOfBytes(bytes);
}

int SoundFileLengthMs(const std::string& path) {
  switch (SoundFileKind(path)) {
    case TSoundFileKind::Wav: {
      TWavInfo info;
      std::string error;
      if (!ParseWavFile(path, info, error)) return -1;
      const double seconds = info.DurationSeconds();
      return seconds < 0 ? -1 : static_cast<int>(std::llround(seconds * 1000.0));
    }
    case TSoundFileKind::Mp3: {
      std::vector<uint8_t> bytes;
      TMp3Len scanner;
      if (!ReadSoundFileBytes(path, bytes) || !scanner.GetFirstFrame(bytes)) return -1;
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

std::size_t TMp3Len::TagAt(std::size_t pos) const {
  if (pos >= file_.size()) return 0;
  const std::span<const uint8_t> rest = file_.subspan(pos);
  const auto starts = [&](const char* id, std::size_t n) {
    return rest.size() >= n && std::memcmp(rest.data(), id, n) == 0;
  };
  std::size_t size = 0;
  if (const std::size_t id3 = Id3v2TagSize(rest); id3 > 0) {
    size = id3;
  } else if (starts("3DI", 3) && rest.size() >= 10) {
    size = 10;  // the footer of an ID3v2 tag met from behind
  } else if (starts("APETAGEX", 8) && rest.size() >= 32) {
    // The header of an APE tag stands before its items and footer; its
    // footer alone is 32 bytes.
    const bool header = (Le32(rest.data() + 20) & (1u << 29)) != 0;
    size = header ? 32 + static_cast<std::size_t>(Le32(rest.data() + 12)) : 32;
  } else if (starts("TAG", 3) && rest.size() >= 128) {
    size = 128;  // ID3v1
  }
  return std::min(size, rest.size());
}

bool TMp3Len::Confirmed(std::size_t pos, int successors, bool mayEndAlone) const {
  for (int k = 0; k < successors; ++k) {
    double duration;
    int length;
    if (!GetFrameInfo(pos, duration, length)) return false;
    const std::size_t next = pos + static_cast<std::size_t>(length);
    // The file, or its audio (a tag follows), ends right after this frame.
    if (next == file_.size() || (next < file_.size() && TagAt(next) > 0)) return k > 0 || mayEndAlone;
    // A file cut short in its next frame.
    if (next > file_.size() || file_.size() - next < 4) return k > 0;
    if (!IsFrameHeader(next) ||
        !SameStream(DecodeFrameHeader(file_.data() + pos), DecodeFrameHeader(file_.data() + next)))
      return false;
    pos = next;
  }
  return true;
}

bool TMp3Len::IsSummaryFrame(std::size_t pos, int length) const {
  int64_t frames;
  const std::size_t avail = std::min<std::size_t>(static_cast<std::size_t>(length), file_.size() - pos);
  return IsXingFrame(file_.subspan(pos, avail), DecodeFrameHeader(file_.data() + pos), frames);
}

std::size_t TMp3Len::AudioFrameFrom(std::size_t pos, const TFrameData* previous) const {
  bool adjacent = previous != nullptr;
  while (pos < file_.size() && file_.size() - pos >= 4) {
    if (const std::size_t tag = TagAt(pos); tag > 0) {
      pos += tag;
      adjacent = false;
      continue;
    }
    double duration;
    int length;
    // A frame right behind the one before, of the same stream, is taken as
    // it stands; after a tag or junk a frame must be followed by another
    // (or end the file), so sync patterns in the junk are not counted.
    const bool frame =
        GetFrameInfo(pos, duration, length) &&
        (adjacent ? SameStream(*previous, DecodeFrameHeader(file_.data() + pos)) : Confirmed(pos, 1, true));
    if (frame) {
      // An encoder's summary frame carries no audio: one stands at the
      // start of every part of two files joined.
      if (!IsSummaryFrame(pos, length)) return pos;
      pos += static_cast<std::size_t>(length);
      adjacent = false;
      continue;
    }
    adjacent = false;
    ++pos;
  }
  return kNoFrame;
}

std::size_t TMp3Len::NextFrame(std::size_t pos) const {
  double duration;
  int length;
  if (!GetFrameInfo(pos, duration, length)) return kNoFrame;
  const TFrameData f = DecodeFrameHeader(file_.data() + pos);
  return AudioFrameFrom(pos + static_cast<std::size_t>(length), &f);
}

bool TMp3Len::GetFirstFrame(std::span<const uint8_t> file) {
  file_ = file;
  first_ = kNoFrame;
  // Quiet 16-bit samples are full of 0xFF bytes, so a recording's data
  // often holds what looks like a pair of frames, or a few.
  if (IsOtherContainerStart(file)) return false;
  std::size_t pos = 0;
  // A tag's pictures and texts may hold sync patterns of their own.
  while (pos < file_.size()) {
    const std::size_t tag = Id3v2TagSize(file_.subspan(pos));
    if (tag == 0) break;
    pos = tag >= file_.size() - pos ? file_.size() : pos + tag;
  }
  // The first frame must head a run of frames, each right behind the one
  // before: a pair turns up by chance in raw samples and noise, a run of
  // four hardly ever.
  for (; pos < file_.size() && file_.size() - pos >= 8; ++pos) {
    double duration;
    int length;
    if (!GetFrameInfo(pos, duration, length) || !Confirmed(pos, kFirstRun, false)) continue;
    first_ = IsSummaryFrame(pos, length) ? NextFrame(pos) : pos;
    return first_ != kNoFrame;
  }
  return false;
}

int TMp3Len::Length() const {
  if (first_ == kNoFrame) return -1;
  // Every frame of the file counts: a summary frame's count tells only its
  // own part of two files joined, and nothing of a file cut short.
  double total = 0.0;
  for (std::size_t pos = first_; pos != kNoFrame; pos = NextFrame(pos)) {
    double duration;
    int length;
    if (!GetFrameInfo(pos, duration, length)) break;
    total += duration;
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
    if (ReadUpTo(in, head, sizeof head) == sizeof head && IsOtherContainerStart(head)) {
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
    // As the file form: the candidate heads a run of frames, or the frames
    // after it run to the end of the stream.
    bool confirmed = true;
    TFrameData at = f;
    int64_t next = candidate + length;
    for (int k = 0; k < 3 && confirmed; ++k) {
      if (size - next < 4) {
        confirmed = k > 0;
        break;
      }
      in.seekg(next);
      confirmed = PeekHeader(in, n) && IsMpegFrameHeader(n) && SameStream(at, DecodeFrameHeader(n));
      if (!confirmed) break;
      at = DecodeFrameHeader(n);
      const int nextLength = MpegFrameLength(at);
      if (nextLength <= 0) break;
      next += nextLength;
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
