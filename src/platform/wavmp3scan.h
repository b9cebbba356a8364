// Readers of the two sound file formats the server plays: RIFF/WAVE headers
// and MPEG audio frames (MPEG-1, MPEG-2 and MPEG-2.5, layers I to III).
// Every reader checks each length against the bytes really there: sound files
// come from operators and network shares, and a truncated or damaged file
// must give an error, never a read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------- WAV files

inline constexpr uint16_t kWaveFormatPCM = 1;
inline constexpr uint16_t kWaveFormatIEEEFloat = 3;
inline constexpr uint16_t kWaveFormatALaw = 6;
inline constexpr uint16_t kWaveFormatMuLaw = 7;
inline constexpr uint16_t kWaveFormatExtensible = 0xFFFE;

// What the chunks of a RIFF/WAVE file say about its audio.
struct TWavInfo {
  // For WAVE_FORMAT_EXTENSIBLE files the tag of the sub-format (1 for PCM),
  // so callers see what the samples are rather than the container's marker.
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint64_t dataOffset = 0;  // first audio byte, from the start of the file
  // Audio bytes, cut to what the file really holds: a writer that died before
  // fixing up the size leaves 0 or 0xFFFFFFFF there, and both are read to the
  // end of the file.
  uint64_t dataSize = 0;

  // Bytes of one sample frame as the decoder reads them: the block align, or
  // the samples' own size when the header states less.
  uint64_t FrameBytes() const;
  // Sample frames in the data chunk; 0 when the format gives no frame size.
  uint64_t SampleFrames() const;
  // Play length in seconds, from the sample frames and the sample rate (the
  // stated byte rate is not read); -1.0 when the format gives neither.
  double DurationSeconds() const;
};

// Walks the chunks of a RIFF/WAVE stream (the file from stream offset 0): takes "fmt " and
// "data", skips every other chunk (with the pad byte that follows a chunk of
// odd size). On success leaves the stream at the first audio byte. On failure
// gives a one-line reason ("not a RIFF file", "truncated fmt chunk", ...).
bool ParseWav(std::istream& in, TWavInfo& info, std::string& error);
bool ParseWavFile(const std::string& path, TWavInfo& info, std::string& error);

// From offset 12 of a RIFF stream, the size of the first chunk with the
// four-character id, leaving the stream just after that chunk's header; -1
// when there is none (or the stream ends inside a chunk header).
int64_t FindWavChunk(std::istream& in, std::string_view id);

// The play length of a WAV file in seconds; -1.0 when it is not a readable WAV
// file.
double GetWavDuration(const std::string& path);

// Every byte of a sound file, read in one go; false when it cannot be read.
// Read rather than mapped: a file cut short by someone replacing it while it
// is mapped kills the process. A file that shrinks meanwhile gives what it
// still had.
bool ReadSoundFileBytes(const std::string& path, std::vector<uint8_t>& bytes);

struct TWaveHeaderInfo {
  uint32_t sampleFrames = 0;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
  uint16_t channels = 0;
  uint16_t formatTag = 0;
};

// Reads the header of a WAV stream (the file from stream offset 0, standing
// at its start) and leaves the stream at the first audio byte. Logs "Wave File: Wrong idRIFF", "Wave File:
// Wrong idWAVE", "Wave File: Wrong idFmt" and "Wave File: Unknown format" (a
// format tag other than PCM) for what does not match, as the streamers' logs
// have always shown. Returns false, with sampleFrames 0, when no audio data
// was found; the fields that could be read are filled either way.
bool ReadWaveHeaderInfo(std::istream& in, TWaveHeaderInfo& info);

// ---------------------------------------------------------- which kind

// What a sound file is, decided here for every path that plays, measures or
// streams one: a RIFF/WAVE (or RF64/WAVE) file is a WAV whatever its samples
// hold, and no container of another kind is searched for MPEG frames; a
// file is MP3 only when (after any ID3v2 tag) a frame heads a run of frames
// of the same stream.
enum class TSoundFileKind { Unreadable, Wav, Mp3, Other };

// "RIFF" or "RF64": a WAV file's container, whatever form it holds.
bool IsWavContainerStart(std::span<const uint8_t> bytes);
// The start of a container whose contents are never MPEG frames: RIFF,
// RF64, Wave64, AIFF, Ogg and FLAC.
bool IsOtherContainerStart(std::span<const uint8_t> bytes);
TSoundFileKind SoundKindOfBytes(std::span<const uint8_t> bytes);
TSoundFileKind SoundFileKind(const std::string& path);

// Play length in milliseconds of a WAV or MP3 file, read as its kind says;
// -1 when it is neither or cannot be read.
int SoundFileLengthMs(const std::string& path);

// ---------------------------------------------------------------- MP3 files

// One MPEG audio frame header, split into its fields.
struct TFrameData {
  bool Found = false;
  uint8_t VersionID = 0;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  uint8_t LayerID = 0;    // 1 Layer III, 2 Layer II, 3 Layer I
  bool ProtectionBit = false;  // true when a CRC follows the header
  uint16_t BitRateID = 0;
  uint16_t SampleRateID = 0;
  uint8_t PaddingBit = 0;
  uint8_t PrivateBit = 0;
  uint8_t ModeID = 0;  // 3 = mono
  uint8_t ModeExtensionID = 0;
  uint8_t CopyrightBit = 0;
  uint8_t OriginalBit = 0;
  uint8_t EmphasisID = 0;
};

// True when the four bytes are a usable frame header: sync, no reserved
// version, layer, sample rate or emphasis, and neither the "free" nor the
// forbidden bit rate.
bool IsMpegFrameHeader(const uint8_t* h);
TFrameData DecodeFrameHeader(const uint8_t* h);
int MpegBitRate(const TFrameData& f);      // bit/s
int MpegSampleRate(const TFrameData& f);   // Hz
int MpegSamplesPerFrame(const TFrameData& f);
// A frame's play time in milliseconds (not rounded) and its size in bytes.
double MpegFrameDuration(const TFrameData& f);
int MpegFrameLength(const TFrameData& f);

// The size of an ID3v2 tag standing at the start of the bytes (header, body
// and footer), or 0 when there is none.
std::size_t Id3v2TagSize(std::span<const uint8_t> bytes);

// True when the frame (its bytes from the header on) is a Xing or Info frame,
// the encoder's summary frame that carries no audio. frames gets its frame
// count, or -1 when it carries none.
bool IsXingFrame(std::span<const uint8_t> frame, const TFrameData& f, int64_t& frames);

// The audio frames of a whole MP3 file held in memory: where the first one
// stands, the one after each, and their length together. Tags (ID3v2 and
// its footer, ID3v1, APE), junk between frames and an encoder's summary
// frame (Xing, Info) are stepped over wherever they stand, so two files
// joined end to end are read to the end of the second.
class TMp3Len {
 public:
  // Finds the first audio frame: after a leading ID3v2 tag, the first frame
  // header that heads a run of frames. Bytes that start as a RIFF, RF64,
  // Wave64, AIFF, Ogg or FLAC file have none. A Xing or Info frame found
  // first is skipped.
  bool GetFirstFrame(std::span<const uint8_t> file);
  // Play length in milliseconds of every audio frame from the first on
  // (nearest, ties to even); -1 without a first frame.
  int Length() const;
  bool IsFrameHeader(std::size_t pos) const;
  // Duration (ms) and length (bytes) of the frame at pos; false when no frame
  // header stands there.
  bool GetFrameInfo(std::size_t pos, double& duration, int& length) const;
  // The audio frame after the frame at pos; kNoFrame when there is none.
  std::size_t NextFrame(std::size_t pos) const;

  static constexpr std::size_t kNoFrame = static_cast<std::size_t>(-1);
  std::size_t FirstFrame() const { return first_; }

 private:
  // Frames that must follow the first one, each right behind the one before.
  static constexpr int kFirstRun = 3;
  // The bytes of a tag standing at pos, 0 when none does.
  std::size_t TagAt(std::size_t pos) const;
  // True when the frame at pos is followed by `successors` frames of its
  // stream, each right behind the one before, or the file or its audio (a
  // tag) ends first: after one of them at least, or right after this one
  // when mayEndAlone.
  bool Confirmed(std::size_t pos, int successors, bool mayEndAlone) const;
  bool IsSummaryFrame(std::size_t pos, int length) const;
  // The first audio frame from pos on. `previous` is the frame that ends at
  // pos, when one does.
  std::size_t AudioFrameFrom(std::size_t pos, const TFrameData* previous) const;

  std::span<const uint8_t> file_;
  std::size_t first_ = kNoFrame;
};

// The same scanner over a stream, frame by frame, for the senders that pace
// an MP3 file onto the network. None of the calls reads past the stream's end.
class TMp3LenStream {
 public:
  // Reads four bytes and seeks back.
  static bool IsFrameHeader(std::istream& in);
  // Steps one byte at a time until a frame header stands at the position or
  // the stream ends; true when one was found.
  static bool MoveToFrame(std::istream& in);
  // Skips a leading ID3v2 tag when the stream stands at one, then takes the
  // first frame header (of at most 12 candidates) whose frame is followed by
  // another header, and leaves the stream there; a Xing or Info frame is
  // stepped over.
  static bool GetFirstFrame(std::istream& in);
  // Duration (ms) and length (bytes) of the frame at the position, without
  // moving the stream.
  static bool GetFrameInfo(std::istream& in, double& duration, int& length);
};
