// The intercom's message recorder: the recording device (through the capture
// seam) written straight into a 16-bit mono PCM WAV file, so a long message
// never piles up in memory. The header's sizes are written when the recording
// stops.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

class TAudioCapture;

class TIntercomRecorder {
 public:
  static constexpr int kRate = 22050;
  // A WAV file's sizes are 32-bit: the recording ends quietly at the limit.
  static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;

  TIntercomRecorder();
  ~TIntercomRecorder();
  TIntercomRecorder(const TIntercomRecorder&) = delete;
  TIntercomRecorder& operator=(const TIntercomRecorder&) = delete;

  // Creates (or empties) path and starts recording into it. False, with
  // error set, when the file cannot be written or the input not opened.
  bool Start(const std::string& path, std::string& error);
  // Stops the capture and completes the file; false when the file could not
  // be completed. Safe when not recording.
  bool Stop();
  bool Recording() const { return capture_ != nullptr; }
  // Samples written so far.
  uint64_t Samples() const;

 private:
  void Append(const int16_t* samples, std::size_t count);

  std::unique_ptr<TAudioCapture> capture_;
  mutable std::mutex lock_;
  std::FILE* file_ = nullptr;  // under lock_
  uint64_t bytes_ = 0;         // under lock_
  bool writeFailed_ = false;   // under lock_
};

// The 44-byte header of a PCM WAV file of dataBytes of audio.
std::string PcmWavHeader(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t dataBytes);
