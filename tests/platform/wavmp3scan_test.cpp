/*
 * Checks what the WAV and MP3 scanners report against sound data built in memory, whose layout and
 * length are known because the test chose them. Tables of named rows drive much of it, and
 * SCOPED_TRACE puts the row's name into a failure. Several tests give the same bytes to a
 * scanner's path, stream and in-memory forms, so that the forms cannot drift apart. On the MP3
 * side GetFirstFrame has to succeed before Length is asked for or the frames are walked, and the
 * walk then steps from one frame position to the next. Cut or damaged input has to end in an
 * error, a -1 or a bounded length.
 */
#include "platform/wavmp3scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "audiofixtures.h"
#include "core/sounddevices.h"
#include "logcapture.h"

namespace {

// Copies by the string's own length, so zero bytes inside a fixture are kept.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

// ------------------------------------------------------------------ WAV

TEST(WavScan, HeaderTable) {
  TTempAppDir dir;
  TWavLayout cd;  // 16-bit stereo 44.1 kHz, ten seconds
  // A sample frame is 4 bytes here (2 channels of 16 bits), so 1764000 bytes are 441000 frames,
  // and at 44100 a second that is 10.0 s.
  cd.dataBytes = 1764000;
  TWavLayout ulaw;
  ulaw.formatTag = kWaveFormatMuLaw;
  ulaw.channels = 1;
  ulaw.rate = 8000;
  ulaw.bits = 8;
  // One byte a frame at 8000 Hz: 4000 bytes are 4000 frames, or 0.5 s.
  ulaw.dataBytes = 4000;
  TWavLayout extra = cd;  // a LIST chunk of odd size (padded) between fmt and data, JUNK before fmt
  extra.dataBytes = 17640;
  extra.chunksBeforeFmt = {{"JUNK", std::string(28, '\0')}};
  // The LIST body is 9 bytes long and itself contains the letters "data", so a reader that
  // searched for the text instead of stepping from chunk to chunk would stop inside it.
  extra.chunksBeforeData = {{"LIST", "INFOIdata"}, {"fact", "\x10\x00\x00\x00"}};
  const std::string good = MakeWav(cd);
  std::string bigData = MakeWav(extra);  // claims more audio than the file holds
  // The audio stands last, so the cut comes off it alone: 17640 - 1000 = 16640 bytes remain, which
  // is 4160 frames. The length has to follow from these bytes and not from the size the header
  // still claims.
  bigData.resize(bigData.size() - 1000);

  // On rows with ok false only seconds and error are compared. The error is a part of the message,
  // not the whole of it, and the zeros merely fill the fields.
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    uint16_t formatTag, channels;
    uint32_t rate;
    uint16_t bits;
    uint64_t frames;
    double seconds;
    const char* error;
  };
  // The cut points follow the layout: 12 bytes of RIFF header, 8 of chunk header, then a 16-byte
  // fmt body. Cutting at 30 therefore leaves 10 of the 16 body bytes, while cutting at 12 leaves
  // no chunk at all, and the two must give different errors.
  const Case cases[] = {
      {"pcm16 stereo 44100", good, true, 1, 2, 44100, 16, 441000, 10.0, ""},
      {"u-law mono 8000", MakeWav(ulaw), true, 7, 1, 8000, 8, 4000, 0.5, ""},
      {"extra chunks", MakeWav(extra), true, 1, 2, 44100, 16, 4410, 0.1, ""},
      {"data cut short", bigData, true, 1, 2, 44100, 16, 4160, 16640.0 / 176400, ""},
      // A recorder that never fixed up the size: the audio runs to the end.
      {"data size 0", WithDataSize(good, 0), true, 1, 2, 44100, 16, 441000, 10.0, ""},
      {"data size 0xFFFFFFFF", WithDataSize(good, 0xFFFFFFFF), true, 1, 2, 44100, 16, 441000, 10.0, ""},
      {"truncated header", good.substr(0, 30), false, 0, 0, 0, 0, 0, -1.0, "truncated fmt chunk"},
      {"riff header only", good.substr(0, 12), false, 0, 0, 0, 0, 0, -1.0, "no fmt chunk"},
      {"not RIFF", "ID3\x03" + good.substr(4), false, 0, 0, 0, 0, 0, -1.0, "not a RIFF file"},
      {"not WAVE", good.substr(0, 8) + "AVI " + good.substr(12), false, 0, 0, 0, 0, 0, -1.0, "not a WAVE file"},
      {"empty", "", false, 0, 0, 0, 0, 0, -1.0, "truncated RIFF header"},
      // Shorter than the container's tag: nothing past what was read is looked at.
      {"three bytes of a tag", "RF6", false, 0, 0, 0, 0, 0, -1.0, "truncated RIFF header"},
      {"a tag without its size", "RF64", false, 0, 0, 0, 0, 0, -1.0, "truncated RIFF header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteFixture(dir.path(), "f.wav", c.bytes);
    TWavInfo info;
    std::string error;
    ASSERT_EQ(ParseWavFile(path, info, error), c.ok) << error;
    // Stands before the split on c.ok so that refused files are covered too: for them the duration
    // has to be -1.0, which cannot be mistaken for a real but empty recording.
    EXPECT_DOUBLE_EQ(GetWavDuration(path), c.seconds);
    if (!c.ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(info.formatTag, c.formatTag);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.sampleRate, c.rate);
    EXPECT_EQ(info.bitsPerSample, c.bits);
    EXPECT_EQ(info.SampleFrames(), c.frames);

    // The stream form stands at the first audio byte afterwards.
    std::istringstream in(c.bytes);
    TWaveHeaderInfo header;
    ASSERT_TRUE(ReadWaveHeaderInfo(in, header));
    EXPECT_EQ(header.sampleFrames, c.frames);
    EXPECT_EQ(header.sampleRate, c.rate);
    EXPECT_EQ(header.channels, c.channels);
    EXPECT_EQ(header.bitsPerSample, c.bits);
    EXPECT_EQ(header.formatTag, c.formatTag);
    // Both readers have to agree on where the audio begins. tellg must be asked before the get()
    // below, which moves the stream on by one byte.
    EXPECT_EQ(static_cast<uint64_t>(in.tellg()), info.dataOffset);
    EXPECT_EQ(in.get(), 1);  // the fixture's audio starts with byte 1
  }
}

// A file is what its header says. A quiet recording holds an MPEG-like
// frame pair in its samples and is still a WAV of its own length, whatever
// byte rate its header states; the same samples raw, or under another
// container, are no MP3 either. Two MP3 files joined last as long as both.
TEST(SoundKind, OneReaderDecidesEveryLength) {
  TTempAppDir dir;
  const std::string quiet = QuietRecordingWav(8000, 10);
  // The fixture means what it says: its samples hold two frame headers a
  // frame apart.
  ASSERT_TRUE(IsMpegFrameHeader(Bytes(quiet.substr(44 + 16000, 4)).data()));
  // The plain header takes 44 bytes (12 + 8 + 16 + 8), so both offsets count from the first
  // sample, and the two headers are 32 bytes apart. The temporary vector lives until the end of
  // the full expression, so the pointer from data() holds for the call.
  ASSERT_TRUE(IsMpegFrameHeader(Bytes(quiet.substr(44 + 16032, 4)).data()));
  TLameParams p;
  p.samples = 44100 * 2;
  const TLameFile mp3 = EncodeMp3(p);
  std::string otherRiff = quiet;
  // Offset 8 is the form type, after "RIFF" and the 4-byte size. The rest stays as it was, so this
  // one word decides between Wav and Other.
  otherRiff.replace(8, 4, "AVI ");
  TLameParams withInfo = p;
  withInfo.infoTag = true;
  const TLameFile info = EncodeMp3(withInfo);
  // Doubled first and rounded once. Rounding each half first could be off by one: 26.4 ms twice is
  // 52.8, so 53, while 26 + 26 gives 52.
  const int twice = static_cast<int>(std::lround(2 * mp3.LengthMs()));
  const int twiceInfo = static_cast<int>(std::lround(2 * info.LengthMs()));
  // A fixed seed makes the same 40000 bytes on each run, so the row cannot pass one day and fail
  // the next. Unsigned arithmetic wraps at 32 bits, and the top byte is taken because the low bits
  // of such a generator repeat after short cycles.
  uint32_t seed = 7;
  std::string random(40000, '\0');
  for (char& ch : random) {
    seed = seed * 1664525u + 1013904223u;
    ch = static_cast<char>(seed >> 24);
  }

  // Both lengths are -1 where the reader has no answer. A WAV therefore has a length in ms but -1
  // in mp3ms, since GetMp3Length must not accept it on the strength of the frame-like samples.
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file
    TSoundFileKind kind;
    int ms;             // SoundFileLengthMs
    int mp3ms;          // GetMp3Length
  };
  // The byte rate rows show where the length comes from. The recording holds 160000 bytes at 16000
  // a second; dividing by a stated rate of 32000 would give 5000 ms, and a stated 0 could not be
  // divided by at all. Both rows still expect 10000.
  const Case cases[] = {
      {"quiet recording", quiet, TSoundFileKind::Wav, 10000, -1},
      {"quiet recording, data size 0", WithDataSize(quiet, 0), TSoundFileKind::Wav, 10000, -1},
      {"mp3", mp3.bytes, TSoundFileKind::Mp3, static_cast<int>(std::lround(mp3.LengthMs())),
       static_cast<int>(std::lround(mp3.LengthMs()))},
      {"mp3 after an ID3 tag", Id3v2Tag(2000) + mp3.bytes, TSoundFileKind::Mp3,
       static_cast<int>(std::lround(mp3.LengthMs())), static_cast<int>(std::lround(mp3.LengthMs()))},
      {"quiet recording, byte rate 0", WithByteRate(quiet, 0), TSoundFileKind::Wav, 10000, -1},
      {"quiet recording, twice the byte rate", WithByteRate(quiet, 32000), TSoundFileKind::Wav, 10000, -1},
      {"quiet recording as RF64", AsRf64(quiet), TSoundFileKind::Wav, 10000, -1},
      {"two tagged mp3s joined", JoinedTaggedMp3(mp3.bytes), TSoundFileKind::Mp3, twice, twice},
      {"two joined, each after an Info frame", JoinedTaggedMp3(info.bytes), TSoundFileKind::Mp3, twiceInfo, twiceInfo},
      {"RIFF of another form", otherRiff, TSoundFileKind::Other, -1, -1},
      {"raw PCM", OtherSoundFile(""), TSoundFileKind::Other, -1, -1},
      {"Wave64", OtherSoundFile(std::string("riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB", 12)), TSoundFileKind::Other, -1,
       -1},
      {"AIFF", OtherSoundFile(std::string("FORM\0\0\x3E\x8C", 8) + "AIFFCOMM"), TSoundFileKind::Other, -1, -1},
      {"Ogg", OtherSoundFile("OggS"), TSoundFileKind::Other, -1, -1},
      {"FLAC", OtherSoundFile("fLaC"), TSoundFileKind::Other, -1, -1},
      {"random bytes", random, TSoundFileKind::Other, -1, -1},
      {"text", std::string(3000, 't'), TSoundFileKind::Other, -1, -1},
      {"missing", "", TSoundFileKind::Unreadable, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / "sound").string();
    // The rows share one path, so the file of the row before has to go first. Without this the
    // "missing" row would find the text file and never reach Unreadable.
    std::filesystem::remove(path);
    if (!c.bytes.empty()) WriteFixture(dir.path(), "sound", c.bytes);
    EXPECT_EQ(SoundFileKind(path), c.kind);
    EXPECT_NEAR(SoundFileLengthMs(path), c.ms, 1);
    EXPECT_NEAR(GetMp3Length(path), c.mp3ms, 1);
    // The in-memory form has no notion of a file that is not there, so the row without bytes is
    // left out.
    if (!c.bytes.empty()) {
      EXPECT_EQ(SoundKindOfBytes(Bytes(c.bytes)), c.kind);
    }
    std::istringstream in(c.bytes);
    // The stream form gives only yes or no, and it must say yes for the Mp3 rows alone, including
    // no for the empty stream.
    EXPECT_EQ(TMp3LenStream::GetFirstFrame(in), c.kind == TSoundFileKind::Mp3);
  }
}

TEST(WavScan, FindWavChunkSkipsPaddedChunks) {
  TWavLayout w;
  w.dataBytes = 8;
  // If the pad byte were not stepped over, the next chunk header would be read one byte early and
  // "data" would not be recognized.
  w.chunksBeforeData = {{"LIST", "odd"}};  // 3 bytes and a pad byte
  std::istringstream in(MakeWav(w));
  // The result is the chunk's stated size, so LIST gives 3 and not 4. The calls share one stream,
  // and each has to find its chunk from wherever the call before left off. After a hit the stream
  // stands at the chunk's first body byte, which the get() below relies on.
  EXPECT_EQ(FindWavChunk(in, "fmt "), 16);
  EXPECT_EQ(FindWavChunk(in, "LIST"), 3);
  EXPECT_EQ(FindWavChunk(in, "data"), 8);
  EXPECT_EQ(in.get(), 1);
  EXPECT_EQ(FindWavChunk(in, "cue "), -1);
}

// Cut a file after every byte: the header parts give clear errors, and once
// the data chunk's header is whole the audio that is there is reported.
TEST(WavScan, TruncatedAtEveryByte) {
  TWavLayout w;
  w.dataBytes = 40;
  // With this 8-byte LIST body the audio starts at 12 + 24 + 16 + 8 = 60. Cuts 0 to 59 must fail,
  // cut 60 is a valid file with no audio, and cut 99 holds 39 of the 40 bytes.
  w.chunksBeforeData = {{"LIST", "INFOISFT"}};
  const std::string full = MakeWav(w);
  TWavInfo whole;
  std::string error;
  std::istringstream all(full);
  ASSERT_TRUE(ParseWav(all, whole, error));
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::istringstream in(full.substr(0, cut));
    TWavInfo info;
    // Emptied for each cut, or a message left from an earlier one would satisfy the check that a
    // failure explains itself.
    error.clear();
    const bool ok = ParseWav(in, info, error);
    if (cut < whole.dataOffset) {
      EXPECT_FALSE(ok);
      EXPECT_FALSE(error.empty());
    } else {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(info.dataSize, cut - whole.dataOffset);
    }
  }
}

// Logging and refusing are separate matters: the u-law header is reported as unknown and still
// read with success, while the wrong tag is both logged and refused. The 60 filler bytes are
// enough for a header, so it is the tag that is complained of and not the length.
TEST(WavScan, ReadWaveHeaderInfoLogsWhatDoesNotMatch) {
  TWavLayout ulaw;
  ulaw.formatTag = kWaveFormatMuLaw;
  ulaw.channels = 1;
  ulaw.bits = 8;
  ulaw.dataBytes = 10;
  struct Case {
    const char* name;
    std::string bytes;
    bool found;
    const char* logged;
  };
  const Case cases[] = {
      {"u-law", MakeWav(ulaw), true, "Wave File: Unknown format"},
      {"not RIFF", std::string(60, 'x'), false, "Wave File: Wrong idRIFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.bytes);
    TWaveHeaderInfo info;
    // Has to exist before the call whose lines it collects. StopAndRead ends the collecting, and
    // the count of 1 also catches a message logged twice.
    TTestLog log;
    EXPECT_EQ(ReadWaveHeaderInfo(in, info), c.found);
    const auto lines = log.StopAndRead();
    EXPECT_EQ(TTestLog::CountEqual(lines, c.logged), 1) << TTestLog::Joined(lines);
  }
}

// ------------------------------------------------------------------ MP3

TEST(Mp3Scan, FrameHeaderTable) {
  // The length is in bytes, rounded down, and follows from the other columns: samples / 8 *
  // bitRate / sampleRate. For the first row 144 * 128000 / 44100 = 417.96 gives 417, and the
  // padded row has one byte more. The duration ignores the padding: 1152 / 44100 s is 26.12 ms in
  // both.
  struct Case {
    const char* name;
    uint8_t h[4];
    bool valid;
    int bitRate, sampleRate, samples, length;
    double ms;
  };
  const Case cases[] = {
      {"mpeg1 l3 128k 44.1", {0xFF, 0xFB, 0x90, 0x00}, true, 128000, 44100, 1152, 417, 26.122448979591837},
      {"mpeg1 l3 padded", {0xFF, 0xFB, 0x92, 0x00}, true, 128000, 44100, 1152, 418, 26.122448979591837},
      {"mpeg1 l2 192k 48", {0xFF, 0xFD, 0xA4, 0x00}, true, 192000, 48000, 1152, 576, 24.0},
      {"mpeg1 l1 384k 32", {0xFF, 0xFF, 0xC8, 0xC0}, true, 384000, 32000, 384, 576, 12.0},
      {"mpeg2 l3 64k 22.05", {0xFF, 0xF3, 0x80, 0xC0}, true, 64000, 22050, 576, 208, 26.122448979591837},
      {"mpeg2.5 l3 32k 8", {0xFF, 0xE3, 0x48, 0xC0}, true, 32000, 8000, 576, 288, 72.0},
      {"free bit rate", {0xFF, 0xFB, 0x00, 0x00}, false, 0, 0, 0, 0, 0},
      {"bad bit rate", {0xFF, 0xFB, 0xF0, 0x00}, false, 0, 0, 0, 0, 0},
      {"reserved version", {0xFF, 0xEB, 0x90, 0x00}, false, 0, 0, 0, 0, 0},
      {"reserved layer", {0xFF, 0xF9, 0x90, 0x00}, false, 0, 0, 0, 0, 0},
      {"reserved rate", {0xFF, 0xFB, 0x9C, 0x00}, false, 0, 0, 0, 0, 0},
      {"reserved emphasis", {0xFF, 0xFB, 0x90, 0x02}, false, 0, 0, 0, 0, 0},
      {"no sync", {0xFF, 0xDB, 0x90, 0x00}, false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(IsMpegFrameHeader(c.h), c.valid);
    // Refused headers are not decoded, because their fields may have no entry to look up. The
    // zeros in those rows are never compared.
    if (!c.valid) continue;
    const TFrameData f = DecodeFrameHeader(c.h);
    EXPECT_EQ(MpegBitRate(f), c.bitRate);
    EXPECT_EQ(MpegSampleRate(f), c.sampleRate);
    EXPECT_EQ(MpegSamplesPerFrame(f), c.samples);
    EXPECT_EQ(MpegFrameLength(f), c.length);
    EXPECT_DOUBLE_EQ(MpegFrameDuration(f), c.ms);
  }
}

// 1000 frames of 128 kbit/s 44.1 kHz: 26122 ms, whatever stands around them.
TEST(Mp3Scan, ThousandFramesAre26122Ms) {
  std::string frames;
  for (int i = 0; i < 1000; ++i) {
    // 417 is the length the three bytes below announce, so the next header begins exactly where
    // this frame ends. The fourth header byte stays 0 from the fill.
    std::string frame(417, '\0');
    frame[0] = '\xFF';
    frame[1] = '\xFB';
    frame[2] = '\x90';
    frames += frame;
  }
  // Split on a frame boundary (500 * 417), so no frame is damaged. The filler has no 0xFF byte and
  // cannot start a false sync.
  std::string withGarbage = frames.substr(0, 417 * 500) + std::string(333, '\x55') + frames.substr(417 * 500);
  struct Case {
    const char* name;
    std::string bytes;
    int ms;
  };
  const Case cases[] = {
      {"plain", frames, 26122},
      {"id3v2 tag with sync patterns", Id3v2Tag(2000) + frames, 26122},
      {"garbage between frames", withGarbage, 26122},
      {"leading garbage", std::string(100, '\x07') + frames, 26122},
      {"id3v1 tag at the end", frames + "TAG" + std::string(125, ' '), 26122},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMp3Len scan;
    const auto bytes = Bytes(c.bytes);
    ASSERT_TRUE(scan.GetFirstFrame(bytes));
    // The exact sum is 1000 * 26.12245 = 26122.45 ms. Adding whole milliseconds per frame would
    // give 26000, so the fractions must be kept until the end.
    EXPECT_EQ(scan.Length(), c.ms);
  }
}

// Two files joined end to end, each with its tags, perhaps its Info frame
// and junk between them: every audio frame of both parts is walked, in
// order, and no tag or Info frame is taken for audio.
TEST(Mp3Scan, EveryAudioFrameOfJoinedFilesIsWalked) {
  TLameParams p;
  p.samples = 44100;
  const TLameFile plain = EncodeMp3(p);
  p.infoTag = true;
  const TLameFile info = EncodeMp3(p);
  // The one parameter set is changed between encodings, so the Info frame must be switched off
  // again here or the lower-rate file would get one too.
  p.infoTag = false;
  p.rate = 22050;
  p.channels = 1;
  p.kbps = 64;
  const TLameFile lower = EncodeMp3(p);
  const std::vector<std::string> plainFrames = Mp3FramesOf(plain.bytes);
  const std::vector<std::string> infoFrames = Mp3FramesOf(info.bytes);
  const std::vector<std::string> lowerFrames = Mp3FramesOf(lower.bytes);
  // An APE tag (header, one item, footer) as some taggers write at the end.
  std::string ape = "APETAGEX";
  PutLe32(ape, 2000);
  // The size counts the item and the 32-byte footer but not the header: 20 + 32 = 52. The header
  // is 8 + 4 * 4 + 8 = 32 bytes as well, which makes 84 bytes to step over.
  PutLe32(ape, 32 + 20);
  PutLe32(ape, 1);
  PutLe32(ape, 0xA0000000);
  ape += std::string(8, '\0');
  ape += std::string(20, 'x');
  ape += "APETAGEX";
  PutLe32(ape, 2000);
  PutLe32(ape, 32 + 20);
  PutLe32(ape, 1);
  PutLe32(ape, 0x80000000);
  ape += std::string(8, '\0');
  // Junk holding a lone sync pattern, not followed by a frame.
  const std::string junk = std::string(40, '\x11') + "\xFF\xFB\x90\x00" + std::string(40, '\x22');
  // Works on a copy of the first list, since plainFrames is used again by later rows.
  const auto join = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"two tagged files", JoinedTaggedMp3(plain.bytes), join(plainFrames, plainFrames)},
      {"two tagged files, each after an Info frame", JoinedTaggedMp3(info.bytes), join(infoFrames, infoFrames)},
      {"an APE tag between", plain.bytes + ape + plain.bytes, join(plainFrames, plainFrames)},
      {"junk with a sync pattern between", plain.bytes + junk + plain.bytes, join(plainFrames, plainFrames)},
      {"a part of another rate", Id3v2Tag(300) + plain.bytes + Id3v2Tag(300) + lower.bytes,
       join(plainFrames, lowerFrames)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Bytes(c.bytes);
    TMp3Len scan;
    ASSERT_TRUE(scan.GetFirstFrame(bytes));
    std::vector<std::string> walked;
    double total = 0;
    // A position from FirstFrame or NextFrame has to be one GetFrameInfo accepts; kNoFrame ends
    // the walk and must not be passed on.
    for (std::size_t pos = scan.FirstFrame(); pos != TMp3Len::kNoFrame; pos = scan.NextFrame(pos)) {
      double d;
      int len;
      ASSERT_TRUE(scan.GetFrameInfo(pos, d, len));
      walked.push_back(c.bytes.substr(pos, static_cast<std::size_t>(len)));
      total += d;
    }
    EXPECT_EQ(walked.size(), c.frames.size());
    // Compared as a plain truth value so that a failure does not print the binary frames. The
    // count is checked separately to give a readable number.
    EXPECT_TRUE(walked == c.frames) << "the frames walked are not those of the parts";
    EXPECT_EQ(scan.Length(), static_cast<int>(std::nearbyint(total)));
  }
}

TEST(Mp3Scan, LameFilesWithinOneFrame) {
  TTempAppDir dir;
  // id3 is the size of the tag body, with 0 for no tag. xing says that the encoder's first frame
  // carries information and no audio.
  struct Case {
    const char* name;
    TLameParams params;
    std::size_t id3;
    bool xing;
  };
  const Case cases[] = {
      {"cbr 128k stereo 44.1", {44100, 2, 128, false, false, 44100 * 3}, 0, false},
      {"cbr 64k mono 22.05 with id3v2", {22050, 1, 64, false, false, 22050 * 2}, 3000, false},
      {"cbr 32k mono 8k (mpeg 2.5)", {8000, 1, 32, false, false, 8000 * 4}, 0, false},
      {"cbr 128k with info frame", {44100, 2, 128, false, true, 44100 * 2}, 0, true},
      {"vbr with xing", {44100, 2, 0, true, false, 44100 * 3}, 0, true},
      {"vbr with xing and id3v2", {48000, 2, 0, true, false, 48000 * 2}, 1500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TLameFile mp3 = EncodeMp3(c.params);
    // A tolerance of one frame proves little on a file of a few frames, so a nearly empty encoding
    // stops the test here.
    ASSERT_GT(mp3.frames, 10);
    const std::string bytes = (c.id3 ? Id3v2Tag(c.id3) : std::string()) + mp3.bytes;
    const std::string path = WriteFixture(dir.path(), "f.mp3", bytes);
    const int ms = GetMp3Length(path);
    EXPECT_NEAR(ms, mp3.LengthMs(), mp3.FrameMs()) << "frames " << mp3.frames;

    // The first audio frame is past the tag and past the Xing/Info frame.
    TMp3Len scan;
    const auto data = Bytes(bytes);
    ASSERT_TRUE(scan.GetFirstFrame(data));
    // The tag's own header adds 10 bytes: a body of 3000 puts the first frame at 3010.
    std::size_t expected = c.id3 ? c.id3 + 10 : 0;
    if (c.xing) {
      double d;
      int len;
      // The Xing/Info frame has an ordinary frame header, so its length can be read like any other
      // and added to reach the audio behind it.
      ASSERT_TRUE(scan.GetFrameInfo(expected, d, len));
      expected += static_cast<std::size_t>(len);
    }
    EXPECT_EQ(scan.FirstFrame(), expected);

    // The stream form lands on the same frame and walks the same frames.
    std::istringstream in(bytes);
    ASSERT_TRUE(TMp3LenStream::GetFirstFrame(in));
    EXPECT_EQ(static_cast<std::size_t>(in.tellg()), expected);
    double total = 0;
    double d;
    int len;
    while (TMp3LenStream::GetFrameInfo(in, d, len)) {
      total += d;
      // This counts on GetFrameInfo leaving the stream at the start of the frame it described.
      // Otherwise the length would be added to the wrong place.
      const auto next = static_cast<std::size_t>(in.tellg()) + static_cast<std::size_t>(len);
      if (next >= bytes.size()) break;
      in.seekg(static_cast<std::streamoff>(next));
      // The search runs only when no header stands at the expected place, so frames that follow
      // directly are not passed over.
      if (!TMp3LenStream::IsFrameHeader(in) && !TMp3LenStream::MoveToFrame(in)) break;
    }
    EXPECT_NEAR(total, mp3.LengthMs(), mp3.FrameMs());
  }
}

// Cut and damaged files: the scanners give an answer or -1 and never read
// past the end (the sanitizer build checks the latter).
TEST(Mp3Scan, TruncatedAndGarbageFilesAreSafe) {
  const TLameFile mp3 = EncodeMp3({44100, 2, 0, true, false, 44100});
  const std::string full = Id3v2Tag(600) + mp3.bytes;
  std::vector<std::size_t> cuts;
  // Each byte is tried through the 610 bytes of tag and the first 90 of the MP3 data. After that a
  // step of 97 keeps the run short and still cuts frames at varying places.
  for (std::size_t c = 0; c < 700; ++c) cuts.push_back(c);
  for (std::size_t c = 700; c < full.size(); c += 97) cuts.push_back(c);
  for (std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    const auto bytes = Bytes(full.substr(0, cut));
    TMp3Len scan;
    const int ms = scan.GetFirstFrame(bytes) ? scan.Length() : -1;
    EXPECT_GE(ms, -1);
    // The encoder's information frame survives many of the cuts and speaks for the whole file, so
    // the bound is the uncut length plus one frame.
    EXPECT_LE(ms, mp3.LengthMs() + mp3.FrameMs());
    std::istringstream in(full.substr(0, cut));
    if (TMp3LenStream::GetFirstFrame(in)) {
      double d;
      int len;
      // A frame the search has accepted must also be one that can be described, even right before
      // the cut.
      EXPECT_TRUE(TMp3LenStream::GetFrameInfo(in, d, len));
    }
  }

  uint32_t seed = 99;
  std::string noise(1 << 16, '\0');
  for (char& ch : noise) {
    seed = seed * 1664525u + 1013904223u;
    ch = static_cast<char>(seed >> 24);
  }
  std::string hugeTag = Id3v2Tag(100);
  // Bytes 6 to 9 hold the tag size, 7 bits each, so 0x7F in the highest adds 127 * 2097152, about
  // 266 million bytes, to a file of 3110.
  hugeTag[6] = 0x7F;  // claims far more than the file holds
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"random bytes", noise},
      {"sync bytes only", std::string(5000, '\xFF')},
      {"tag larger than file", hugeTag + mp3.bytes.substr(0, 3000)},
      {"lone header at the end", std::string(20, '\0') + "\xFF\xFB\x90"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMp3Len scan;
    const auto bytes = Bytes(c.bytes);
    const int ms = scan.GetFirstFrame(bytes) ? scan.Length() : -1;
    EXPECT_GE(ms, -1);
    std::istringstream in(c.bytes);
    // The answer is left open, since noise may resemble a frame by chance. What counts is that the
    // call returns.
    TMp3LenStream::GetFirstFrame(in);
  }
  EXPECT_EQ(GetMp3Length("/nonexistent/bell.mp3"), -1);
}
