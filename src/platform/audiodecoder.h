// Decoding of the sound files the sound card plays: WAV (PCM 8 to 32 bits,
// 32/64-bit float, u-law, A-law) by our own RIFF reader and MP3 by libmpg123,
// both to interleaved float samples; and libsoxr resampling for devices that
// cannot run at a file's rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TAudioDecoder {
 public:
  TAudioDecoder();
  ~TAudioDecoder();
  TAudioDecoder(const TAudioDecoder&) = delete;
  TAudioDecoder& operator=(const TAudioDecoder&) = delete;

  // Opens the file; the kind is taken from its content (SoundFileKind).
  // False, with Error() set, when it cannot be decoded or is neither kind.
  bool Open(const std::string& path);
  int SampleRate() const;
  int Channels() const;
  // Sample frames in the whole file; -1 when unknown.
  int64_t TotalFrames() const;
  // Play length in milliseconds; -1 when unknown.
  int64_t LengthMs() const;
  // Decodes up to maxFrames frames of Channels() interleaved samples in
  // [-1, 1]. Returns the frames written, 0 at the end, -1 on a decoding error.
  long Read(float* out, long maxFrames);
  const std::string& Error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when SoundFileKind says the file is MPEG audio.
bool IsMpegAudioFile(const std::string& path);

// Why a sound file that is there cannot be played on every output (a WAV of
// an encoding the decoder does not read, a damaged header, a file that is
// neither WAV nor MP3: "not a WAV or MP3 file"), or empty when it can. A file
// that is not there yet gives empty: sites copy their sounds in later.
std::string UnplayableSoundReason(const std::string& path);

// The whole file as mono samples in [-1, 1] (the channels averaged) at the
// file's own rate, for the senders that convert a sound for the wire: a WAV
// file as TAudioDecoder reads it, or an MPEG audio file. False, with error
// set, when it cannot be decoded.
bool DecodeMono(const std::string& path, std::vector<float>& mono, int& rate, std::string& error);

class TResampler {
 public:
  TResampler();
  ~TResampler();
  TResampler(const TResampler&) = delete;
  TResampler& operator=(const TResampler&) = delete;

  bool Open(double inRate, double outRate, int channels, std::string& error);
  // Appends the resampled frames of `in` to out; returns the frames appended.
  std::size_t Process(const float* in, std::size_t inFrames, std::vector<float>& out);
  // Appends what is still held back at the end of the input.
  std::size_t Flush(std::vector<float>& out);

 private:
  std::size_t Run(const float* in, std::size_t inFrames, std::vector<float>& out);

  void* soxr_ = nullptr;
  double ratio_ = 1.0;
  int channels_ = 0;
};
