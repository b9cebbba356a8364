/*
 * Delivers mono 16-bit samples to a callback, either from the default PortAudio input or from a
 * decoded audio file. The callback runs outside the caller's thread, and both sources stop in
 * their destructors because the running code uses their members. NewAudioCapture chooses the
 * source: an installed factory first, then the environment variable, then PortAudio.
 */
#include "platform/audiocapture.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audiodecoder.h"
#include "platform/platformlog.h"
#include "platform/portaudiooutput.h"
#include "platform/portaudiostream.h"

namespace {

std::mutex gFactoryLock;
std::function<std::unique_ptr<TAudioCapture>()> gFactory;

// Clamping first keeps the result within int16_t: 1.5 gives 32767, -1.0 gives -32767 and 0.5 gives
// 16384.
int16_t ToSample(float v) {
  const float c = std::clamp(v, -1.0f, 1.0f);
  return static_cast<int16_t>(std::lround(c * 32767.0f));
}

class TPortAudioCapture final : public TAudioCapture {
 public:
  ~TPortAudioCapture() override { Stop(); }

  bool Start(int rate, TCaptureData onData, std::string& error) override {
    std::lock_guard<std::mutex> g(PortAudioLock());
    // A second Start keeps the open stream and its first callback; the new onData is ignored.
    if (stream_) return true;
    if (!StartPortAudio(error)) return false;
    // Stored before the stream opens, since Callback may run as soon as recording begins. The
    // paInt16 format must match the int16_t cast there.
    onData_ = std::move(onData);
    return OpenDefaultPortAudioStream(stream_, 1, 0, paInt16, rate, &TPortAudioCapture::Callback, this, "recording",
                                      error);
  }

  void Stop() override {
    std::lock_guard<std::mutex> g(PortAudioLock());
    ClosePortAudioStream(stream_);
  }

 private:
  static int Callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<TPortAudioCapture*>(user);
    if (input && self->onData_) self->onData_(static_cast<const int16_t*>(input), frames);
    return paContinue;
  }

  PaStream* stream_ = nullptr;
  TCaptureData onData_;
};

class TFileCapture final : public TAudioCapture {
 public:
  explicit TFileCapture(std::string path) : path_(std::move(path)) {}
  ~TFileCapture() override { Stop(); }

  bool Start(int rate, TCaptureData onData, std::string& error) override {
    // A thread that has run out of samples stays joinable, so playing the file again needs a Stop
    // first.
    if (thread_.joinable()) return true;
    std::vector<int16_t> samples;
    // The whole file is decoded before the thread starts, so a decoding error can still be
    // returned to the caller.
    if (!Load(rate, samples, error)) return false;
    stop_.store(false);
    thread_ = std::thread([this, rate, onData = std::move(onData), samples = std::move(samples)] {
      // One block is 20 ms: at 8000 Hz it is 160 samples, and 400 samples go out as 160, 160 and
      // 80. Nothing paces the blocks; each follows when onData returns.
      const std::size_t block = static_cast<std::size_t>(rate) / 50;
      for (std::size_t at = 0; at < samples.size() && !stop_.load(); at += block)
        onData(samples.data() + at, std::min(block, samples.size() - at));
    });
    return true;
  }

  void Stop() override {
    // The flag is read between blocks, so the join waits for the current onData call. For that
    // reason onData must not call Stop itself.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool Load(int rate, std::vector<int16_t>& out, std::string& error) {
    TAudioDecoder decoder;
    if (!decoder.Open(path_)) {
      error = decoder.Error();
      return false;
    }
    const int channels = std::max(1, decoder.Channels());
    std::vector<float> mono;
    std::vector<float> frames(4096 * static_cast<std::size_t>(channels));
    for (;;) {
      const long n = decoder.Read(frames.data(), 4096);
      if (n < 0) {
        error = decoder.Error();
        return false;
      }
      if (n == 0) break;
      for (long i = 0; i < n; ++i) {
        float sum = 0;
        // Read counts frames, not single samples: stereo frame 3 lies at indexes 6 and 7, and
        // values 0.5 and 0.1 mix to 0.3.
        for (int c = 0; c < channels; ++c) sum += frames[static_cast<std::size_t>(i * channels + c)];
        mono.push_back(sum / static_cast<float>(channels));
      }
    }
    std::vector<float> resampled;
    if (decoder.SampleRate() != rate) {
      TResampler r;
      if (!r.Open(decoder.SampleRate(), rate, 1, error)) return false;
      r.Process(mono.data(), mono.size(), resampled);
      // Flush adds the samples the resampler still holds; without it the end of the recording
      // would be missing.
      r.Flush(resampled);
    } else {
      resampled = std::move(mono);
    }
    out.reserve(resampled.size());
    for (float v : resampled) out.push_back(ToSample(v));
    return true;
  }

  const std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<TAudioCapture> CreatePortAudioCapture() { return std::make_unique<TPortAudioCapture>(); }

std::unique_ptr<TAudioCapture> CreateFileCapture(const std::string& path) {
  return std::make_unique<TFileCapture>(path);
}

std::unique_ptr<TAudioCapture> NewAudioCapture() {
  {
    std::lock_guard<std::mutex> g(gFactoryLock);
    // The factory runs with gFactoryLock held, so it must not call NewAudioCapture or
    // SetAudioCaptureFactory.
    if (gFactory) return gFactory();
  }
  const char* kind = std::getenv("TOLVEX_AUDIO_INPUT");
  const std::string k = kind ? kind : "";
  // The prefix is five characters long, so "file:/tmp/a.wav" opens "/tmp/a.wav"; other values, or
  // none, select PortAudio.
  if (k.rfind("file:", 0) == 0) return CreateFileCapture(k.substr(5));
  return CreatePortAudioCapture();
}

// An empty function removes the factory and brings back the choice by environment variable.
void SetAudioCaptureFactory(std::function<std::unique_ptr<TAudioCapture>()> factory) {
  std::lock_guard<std::mutex> g(gFactoryLock);
  gFactory = std::move(factory);
}
