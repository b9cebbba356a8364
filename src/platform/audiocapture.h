// Live audio input: the seam between the server and the machine's recording
// device. A capture delivers 16-bit mono PCM at the rate asked for, block by
// block, on a thread of its own until it is stopped. The real backend records
// the default input device through PortAudio; the file backend feeds a sound
// file in its place (tests, and machines without a microphone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Called on the capture's thread with count samples.
using TCaptureData = std::function<void(const int16_t* samples, std::size_t count)>;

class TAudioCapture {
 public:
  virtual ~TAudioCapture() = default;
  // Starts delivering rate Hz mono samples to onData. False, with error set,
  // when the input cannot be opened.
  virtual bool Start(int rate, TCaptureData onData, std::string& error) = 0;
  // Stops delivering and returns once onData is no longer running; safe to
  // call more than once.
  virtual void Stop() = 0;
};

// The default recording device through PortAudio.
std::unique_ptr<TAudioCapture> CreatePortAudioCapture();
// The file's audio, mixed to mono and resampled, delivered at once in blocks
// of 20 ms; then the delivery ends. The consumer paces what it sends.
std::unique_ptr<TAudioCapture> CreateFileCapture(const std::string& path);

// A new capture of the process's kind: the one SetAudioCaptureFactory gave,
// else from TOLVEX_AUDIO_INPUT ("file:<path>" for the file backend,
// anything else PortAudio).
std::unique_ptr<TAudioCapture> NewAudioCapture();
void SetAudioCaptureFactory(std::function<std::unique_ptr<TAudioCapture>()> factory);
