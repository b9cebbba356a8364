/*
 * Reads a sound file as interleaved float samples and, separately, converts float samples from one
 * rate to another. TAudioDecoder::Open chooses the WAV or the MP3 path from the file's content,
 * and Read then follows the path Open took. Both paths fill the same rate, channel and length
 * fields and leave a failure as text in the same error string. UnplayableSoundReason and
 * DecodeMono each run a decoder of their own on top of this. TResampler shares nothing with the
 * decoder: it needs a successful Open, then Process for each block in order, then Flush at the
 * end.
 */
#include "platform/audiodecoder.h"

#include <mpg123.h>
#include <soxr.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>

#include "platform/globalaudioconversion.h"
#include "platform/wavmp3scan.h"

namespace {

// Int: little-endian integer PCM of sampleBytes bytes.
enum class TSampleKind { Int, F32, F64, ALaw, MuLaw };

// Every MP3 open comes through here, on whatever thread. call_once makes later and simultaneous
// callers wait until the one initialisation has finished.
void InitMpg123Once() {
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
}

// Why a file that is there and holds neither kind is no sound.
std::string NotASoundReason(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint8_t magic[12] = {};
  in.read(reinterpret_cast<char*>(magic), sizeof magic);
  const auto got = static_cast<std::size_t>(in.gcount());
  // A short file still reports how many bytes it gave, and only those are looked at. The full 12
  // are needed before the RIFF answer, because a file cut off inside its header has not shown what
  // it contains.
  if (IsWavContainerStart(std::span<const uint8_t>(magic, got)) && got == sizeof magic)
    return "a RIFF file that is not WAVE: not a WAV or MP3 file";
  return "not a WAV or MP3 file";
}

}  // namespace

// The state of one opened file. A non-null mh means MP3; otherwise the WAV fields apply.
struct TAudioDecoder::Impl {
  std::string error;
  int rate = 0;
  int channels = 0;
  // Stays -1 until a length is known, which for an MP3 may be never.
  int64_t totalFrames = -1;

  // WAV
  std::ifstream wav;
  TSampleKind kind = TSampleKind::Int;
  std::size_t sampleBytes = 0;
  std::size_t frameBytes = 0;
  // Always a whole number of frames: OpenWav cuts off a partial last frame and ReadWav subtracts
  // only whole ones.
  uint64_t bytesLeft = 0;
  std::vector<uint8_t> raw;

  // MP3
  mpg123_handle* mh = nullptr;

  // A handle made by OpenMp3 is released here even when the open failed later on, so its error
  // returns need no cleanup of their own.
  ~Impl() {
    if (mh) {
      mpg123_close(mh);
      mpg123_delete(mh);
    }
  }

  bool OpenWav(const std::string& path) {
    wav.open(path, std::ios::binary);
    TWavInfo info;
    // ReadWav never seeks, so the audio is read from wherever ParseWav leaves the stream. When the
    // file did not open, ParseWav is skipped and error is still empty, hence the fallback text.
    if (!wav || !ParseWav(wav, info, error)) {
      if (error.empty()) error = "cannot open the file";
      return false;
    }
    const uint16_t bits = info.bitsPerSample;
    // The depths accepted here are what ReadWav relies on: its F32 and F64 cases copy a fixed 4
    // and 8 bytes, so any other size must be refused before kind is set.
    switch (info.formatTag) {
      case kWaveFormatPCM:
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return Unsupported(info);
        kind = TSampleKind::Int;
        break;
      case kWaveFormatIEEEFloat:
        if (bits == 32) kind = TSampleKind::F32;
        else if (bits == 64) kind = TSampleKind::F64;
        else return Unsupported(info);
        break;
      case kWaveFormatALaw:
        if (bits != 8) return Unsupported(info);
        kind = TSampleKind::ALaw;
        break;
      case kWaveFormatMuLaw:
        if (bits != 8) return Unsupported(info);
        kind = TSampleKind::MuLaw;
        break;
      default:
        return Unsupported(info);
    }
    sampleBytes = bits / 8;
    // A block align smaller than the samples it must hold is a damaged header.
    frameBytes = std::max<std::size_t>(info.blockAlign, sampleBytes * info.channels);
    rate = static_cast<int>(info.sampleRate);
    channels = info.channels;
    // With 4-byte frames, a data size of 1003 becomes 1000 bytes, which is 250 frames.
    bytesLeft = info.dataSize - info.dataSize % frameBytes;
    totalFrames = static_cast<int64_t>(bytesLeft / frameBytes);
    return true;
  }

  // Always returns false, so OpenWav can set the error and fail in one statement.
  bool Unsupported(const TWavInfo& info) {
    error = "unsupported WAV format " + std::to_string(info.formatTag) + " with " +
            std::to_string(info.bitsPerSample) + " bits per sample";
    return false;
  }

  long ReadWav(float* out, long maxFrames) {
    const uint64_t frames = std::min<uint64_t>(static_cast<uint64_t>(maxFrames), bytesLeft / frameBytes);
    if (frames == 0) return 0;
    raw.resize(static_cast<std::size_t>(frames * frameBytes));
    wav.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    // Fewer bytes than asked for means the file is shorter than its header says. The whole frames
    // that did arrive are returned and a trailing part of a frame is dropped; the next call then
    // gets nothing and reports the error.
    const uint64_t got = static_cast<uint64_t>(wav.gcount()) / frameBytes;
    if (got == 0) {
      error = "read error in the audio data";
      return -1;
    }
    bytesLeft -= got * frameBytes;
    for (uint64_t f = 0; f < got; ++f) {
      const uint8_t* frame = raw.data() + f * frameBytes;
      for (int c = 0; c < channels; ++c) {
        // Samples are packed from the start of the frame, while frames are frameBytes apart. In
        // 16-bit stereo with a block align of 6, the samples are at bytes 0 and 2, and bytes 4 and
        // 5 are skipped.
        const uint8_t* s = frame + static_cast<std::size_t>(c) * sampleBytes;
        float v = 0.0f;
        switch (kind) {
          case TSampleKind::Int: v = PCMSampleToFloat(s, static_cast<int>(sampleBytes)); break;
          case TSampleKind::F32: std::memcpy(&v, s, 4); break;
          case TSampleKind::F64: {
            double d;
            std::memcpy(&d, s, 8);
            v = static_cast<float>(d);
            break;
          }
          case TSampleKind::ALaw: v = ALawDecodeSample(s[0]) / 32768.0f; break;
          case TSampleKind::MuLaw: v = ULawDecodeSample(s[0]) / 32768.0f; break;
        }
        // Float files may hold values beyond full scale, so the promised range is enforced here
        // for every kind.
        out[f * static_cast<uint64_t>(channels) + static_cast<uint64_t>(c)] = std::clamp(v, -1.0f, 1.0f);
      }
    }
    return static_cast<long>(got);
  }

  bool OpenMp3(const std::string& path) {
    InitMpg123Once();
    int err = MPG123_OK;
    mh = mpg123_new(nullptr, &err);
    if (!mh) {
      error = std::string("MP3 decoder: ") + mpg123_plain_strerror(err);
      return false;
    }
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Clears the library's default output formats so that only 32-bit float is left. ReadMp3 lets
    // the library write straight into the caller's float buffer, so any other encoding would be
    // misread.
    mpg123_format_none(mh);
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i)
      mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_open(mh, path.c_str()) != MPG123_OK) {
      error = std::string("cannot open the file: ") + mpg123_strerror(mh);
      return false;
    }
    long r = 0;
    int ch = 0, enc = 0;
    if (mpg123_getformat(mh, &r, &ch, &enc) != MPG123_OK || r <= 0 || ch <= 0) {
      error = "no MPEG audio found";
      return false;
    }
    rate = static_cast<int>(r);
    channels = ch;
    // Two files joined may change rate or channels part-way; the decoder is
    // held to the first part's format (resampling and mixing the rest) so
    // every reader gets one stream of one format to the end.
    mpg123_close(mh);
    mpg123_param(mh, MPG123_FORCE_RATE, r, 0);
    mpg123_param(mh, MPG123_ADD_FLAGS, ch == 1 ? MPG123_FORCE_MONO : MPG123_FORCE_STEREO, 0);
    mpg123_format_none(mh);
    mpg123_format(mh, r, ch == 1 ? MPG123_MONO : MPG123_STEREO, MPG123_ENC_FLOAT_32);
    // r and ch are read again and compared, since the settings above are only requests until the
    // reopened file reports the same format.
    if (mpg123_open(mh, path.c_str()) != MPG123_OK ||
        mpg123_getformat(mh, &r, &ch, &enc) != MPG123_OK || r != rate || ch != channels) {
      error = "the MP3 decoder cannot hold the file to one output format";
      return false;
    }
    // The whole file is scanned so the length is exact even without a Xing
    // frame count.
    if (mpg123_scan(mh) == MPG123_OK) {
      const off_t len = mpg123_length(mh);
      // A failed scan does not fail the open: the file can still be read, only its length stays
      // unknown.
      if (len >= 0) totalFrames = static_cast<int64_t>(len);
    }
    return true;
  }

  long ReadMp3(float* out, long maxFrames) {
    const std::size_t bytes = static_cast<std::size_t>(maxFrames) * static_cast<std::size_t>(channels) * sizeof(float);
    std::size_t done = 0;
    for (;;) {
      const int rc = mpg123_read(mh, reinterpret_cast<unsigned char*>(out), bytes, &done);
      // The library counts bytes: in stereo, 9216 bytes are 9216 / (2 * 4) = 1152 frames. The end
      // may be announced together with the last samples, so those go out first and the next call
      // returns 0.
      if (rc == MPG123_OK || (rc == MPG123_DONE && done > 0))
        return static_cast<long>(done / (static_cast<std::size_t>(channels) * sizeof(float)));
      if (rc == MPG123_DONE) return 0;
      // This may be only a notice, with no samples. If the format is still the one fixed at
      // opening, reading goes on; returning 0 here would look like the end of the file.
      if (rc == MPG123_NEW_FORMAT) {
        long r = 0;
        int ch = 0, enc = 0;
        mpg123_getformat(mh, &r, &ch, &enc);
        if (r != rate || ch != channels) {
          error = "the MP3 file changes its sample rate or channels";
          return -1;
        }
        if (done > 0) return static_cast<long>(done / (static_cast<std::size_t>(channels) * sizeof(float)));
        continue;
      }
      error = std::string("MP3 decoding failed: ") + mpg123_strerror(mh);
      return -1;
    }
  }
};

TAudioDecoder::TAudioDecoder() : impl_(std::make_unique<Impl>()) {}
TAudioDecoder::~TAudioDecoder() = default;

bool TAudioDecoder::Open(const std::string& path) {
  // A fresh Impl drops the previous file, its handle and its error, so one decoder can open
  // several files in turn. A reference obtained from Error() does not survive this.
  impl_ = std::make_unique<Impl>();
  switch (SoundFileKind(path)) {
    case TSoundFileKind::Unreadable:
      impl_->error = "cannot open the file";
      return false;
    case TSoundFileKind::Wav:
      return impl_->OpenWav(path);
    case TSoundFileKind::Mp3:
      return impl_->OpenMp3(path);
    case TSoundFileKind::Other:
      break;
  }
  // Nothing else is handed to the MPEG decoder: it would find "frames" in
  // any recording's noise floor and play them as noise.
  impl_->error = NotASoundReason(path);
  return false;
}

int TAudioDecoder::SampleRate() const { return impl_->rate; }
int TAudioDecoder::Channels() const { return impl_->channels; }
int64_t TAudioDecoder::TotalFrames() const { return impl_->totalFrames; }

int64_t TAudioDecoder::LengthMs() const {
  if (impl_->totalFrames < 0 || impl_->rate <= 0) return -1;
  // Multiplying first keeps the fraction of a second: 66150 frames at 44100 Hz give 1500 ms, where
  // dividing first would give 1000.
  return impl_->totalFrames * 1000 / impl_->rate;
}

long TAudioDecoder::Read(float* out, long maxFrames) {
  if (maxFrames <= 0 || impl_->channels <= 0) return 0;
  return impl_->mh ? impl_->ReadMp3(out, maxFrames) : impl_->ReadWav(out, maxFrames);
}

const std::string& TAudioDecoder::Error() const { return impl_->error; }

bool IsMpegAudioFile(const std::string& path) { return SoundFileKind(path) == TSoundFileKind::Mp3; }

std::string UnplayableSoundReason(const std::string& path) {
  std::error_code ec;
  // The error_code form does not throw; a missing path or a directory simply counts as no regular
  // file.
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  switch (SoundFileKind(path)) {
    case TSoundFileKind::Unreadable:
      return "cannot read the file";
    case TSoundFileKind::Wav: {
      // The kind alone does not tell whether the encoding is supported, so a WAV is opened as a
      // trial. An MP3 is accepted on its kind.
      TAudioDecoder decoder;
      if (!decoder.Open(path)) return decoder.Error();
      return {};
    }
    case TSoundFileKind::Mp3:
      return {};
    case TSoundFileKind::Other:
      break;
  }
  return NotASoundReason(path);
}

bool DecodeMono(const std::string& path, std::vector<float>& mono, int& rate, std::string& error) {
  mono.clear();
  const TSoundFileKind kind = SoundFileKind(path);
  if (kind != TSoundFileKind::Wav && kind != TSoundFileKind::Mp3) {
    error = kind == TSoundFileKind::Unreadable ? "cannot open the file" : "neither a WAV nor an MPEG audio file";
    return false;
  }
  TAudioDecoder decoder;
  if (!decoder.Open(path)) {
    error = decoder.Error();
    return false;
  }
  const int channels = std::max(1, decoder.Channels());
  constexpr long kBlockFrames = 4096;
  std::vector<float> block(static_cast<std::size_t>(kBlockFrames) * static_cast<std::size_t>(channels));
  if (decoder.TotalFrames() > 0) mono.reserve(static_cast<std::size_t>(decoder.TotalFrames()));
  for (;;) {
    const long n = decoder.Read(block.data(), kBlockFrames);
    if (n < 0) {
      error = decoder.Error();
      // Samples decoded before the error are discarded, so a caller never gets half a sound.
      mono.clear();
      return false;
    }
    if (n == 0) break;
    for (long f = 0; f < n; ++f) {
      float sum = 0;
      for (int c = 0; c < channels; ++c) sum += block[static_cast<std::size_t>(f * channels + c)];
      mono.push_back(sum / static_cast<float>(channels));
    }
  }
  rate = decoder.SampleRate();
  if (rate <= 0) {
    error = "no sample rate";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- TResampler

TResampler::TResampler() = default;

TResampler::~TResampler() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

// May be called again for another stream; whatever the old resampler still held is lost. After a
// failure soxr_ stays null, and Process and Flush then append nothing.
bool TResampler::Open(double inRate, double outRate, int channels, std::string& error) {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
  soxr_ = nullptr;
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t s = soxr_create(inRate, outRate, static_cast<unsigned>(channels), &err, &io, &quality, nullptr);
  if (!s || err) {
    error = std::string("resampler: ") + (err ? err : "cannot be created");
    if (s) soxr_delete(s);
    return false;
  }
  soxr_ = s;
  ratio_ = outRate / inRate;
  channels_ = channels;
  return true;
}

// Shared by Process and Flush: a null in means the input has ended. The output is appended, so
// what out already holds is kept.
std::size_t TResampler::Run(const float* in, std::size_t inFrames, std::vector<float>& out) {
  if (!soxr_) return 0;
  std::size_t total = 0;
  std::size_t consumed = 0;
  // Called with no input to drain; soxr then returns what it holds in pieces.
  for (int round = 0; round < 64; ++round) {
    // An estimate with some slack: 800 frames from 8000 to 16000 Hz get room for 1600 + 1024 =
    // 2624. A drain has no input to scale, so each round offers 1024 frames. The resize after the
    // call trims out to what was really written.
    const std::size_t room = static_cast<std::size_t>((inFrames - consumed) * ratio_) + 1024;
    const std::size_t base = out.size();
    out.resize(base + room * static_cast<std::size_t>(channels_));
    std::size_t idone = 0, odone = 0;
    const float* src = in ? in + consumed * static_cast<std::size_t>(channels_) : nullptr;
    soxr_error_t err = soxr_process(static_cast<soxr_t>(soxr_), src, in ? inFrames - consumed : 0, &idone,
                                    out.data() + base, room, &odone);
    out.resize(base + odone * static_cast<std::size_t>(channels_));
    total += odone;
    consumed += idone;
    if (err) break;
    // All input taken does not mean all output given: the filter may hold some back for the next
    // block or for Flush.
    if (in && consumed >= inFrames) break;
    if (!in && odone == 0) break;
  }
  return total;
}

std::size_t TResampler::Process(const float* in, std::size_t inFrames, std::vector<float>& out) {
  // An empty block must not reach Run: its pointer may be null, which Run would take for the end
  // of the input and drain the filter mid-stream.
  if (inFrames == 0) return 0;
  return Run(in, inFrames, out);
}

// Ends the stream; call Open again before feeding another one.
std::size_t TResampler::Flush(std::vector<float>& out) { return Run(nullptr, 0, out); }
