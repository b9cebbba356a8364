/*
 * Supplies sound outputs of two kinds: one that plays through PortAudio and one that only records
 * what its feed hands over. NewWaveOut picks the kind for its caller. After Open, data is pulled:
 * the PortAudio callback or a call to Pull asks the stored feed for bytes. The PortAudio kind
 * guards its stream with the lock from PortAudioLock, the recording kind with a mutex of its own.
 */
#include "platform/waveout.h"

#include <portaudio.h>

#include <cstdlib>
#include <cstring>

#include "platform/portaudiooutput.h"
#include "platform/portaudiostream.h"

namespace {

std::mutex gFactoryLock;
std::function<std::unique_ptr<TWaveOut>()> gFactory;

class TPortAudioWaveOut final : public TWaveOut {
 public:
  ~TPortAudioWaveOut() override { Close(); }

  bool Open(int rate, int bits, TWaveOutFeed feed, std::string& error) override {
    std::lock_guard<std::mutex> g(PortAudioLock());
    // A second Open while open succeeds but ignores its arguments: the old feed and rate stay.
    if (stream_) return true;
    if (!StartPortAudio(error)) return false;
    // The feed and sample layout are set before the stream opens, because Callback reads them on
    // the device's thread without taking the lock.
    feed_ = std::move(feed);
    bytesPerSample_ = bits == 8 ? 1 : 2;
    // Unsigned 8-bit samples rest at their midpoint, 0x80; signed 16-bit ones at zero.
    silence_ = bits == 8 ? 0x80 : 0x00;
    const PaSampleFormat format = bits == 8 ? paUInt8 : paInt16;
    if (!OpenDefaultPortAudioStream(stream_, 0, 1, format, rate, &TPortAudioWaveOut::Callback, this, "output", error))
      return false;
    rate_ = rate;
    return true;
  }

  void Close() override {
    std::lock_guard<std::mutex> g(PortAudioLock());
    ClosePortAudioStream(stream_);
  }

  bool IsOpen() const override {
    std::lock_guard<std::mutex> g(PortAudioLock());
    return stream_ != nullptr;
  }
  int Rate() const override { return rate_; }

 private:
  static int Callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<TPortAudioWaveOut*>(user);
    auto* out = static_cast<uint8_t*>(output);
    // The output is mono, so a frame is one sample: 160 frames of 16 bits are 320 bytes.
    const auto bytes = static_cast<int32_t>(frames) * self->bytesPerSample_;
    int32_t given = self->feed_ ? self->feed_(out, bytes) : 0;
    if (given < 0) given = 0;
    // The feed may fall short: if it gives 100 of 320 bytes, the other 220 become silence.
    if (given < bytes) std::memset(out + given, self->silence_, static_cast<std::size_t>(bytes - given));
    return paContinue;
  }

  PaStream* stream_ = nullptr;
  TWaveOutFeed feed_;
  int32_t bytesPerSample_ = 2;
  uint8_t silence_ = 0;
  int rate_ = 0;
};

}  // namespace

std::unique_ptr<TWaveOut> CreatePortAudioWaveOut() { return std::make_unique<TPortAudioWaveOut>(); }

bool TRecordingWaveOut::Open(int rate, int, TWaveOutFeed feed, std::string&) {
  std::lock_guard<std::mutex> g(lock_);
  if (open_) return true;
  feed_ = std::move(feed);
  open_ = true;
  rate_ = rate;
  ++opens_;
  return true;
}

void TRecordingWaveOut::Close() {
  std::lock_guard<std::mutex> g(lock_);
  // The played bytes, the open count and the rate outlive a close, so they can still be read
  // afterwards.
  open_ = false;
  feed_ = nullptr;
}

bool TRecordingWaveOut::IsOpen() const {
  std::lock_guard<std::mutex> g(lock_);
  return open_;
}

int TRecordingWaveOut::Rate() const {
  std::lock_guard<std::mutex> g(lock_);
  return rate_;
}

// The feed must not call back into this object, since lock_ is not recursive.
int32_t TRecordingWaveOut::Pull(int32_t bytes) {
  // Held across the feed, as a real device's close waits for its callback.
  std::lock_guard<std::mutex> g(lock_);
  if (!open_ || !feed_ || bytes <= 0) return 0;
  std::vector<uint8_t> buffer(static_cast<std::size_t>(bytes));
  int32_t given = feed_(buffer.data(), bytes);
  if (given < 0) given = 0;
  if (given > bytes) given = bytes;
  played_.insert(played_.end(), buffer.begin(), buffer.begin() + given);
  return given;
}

std::vector<uint8_t> TRecordingWaveOut::Played() const {
  std::lock_guard<std::mutex> g(lock_);
  return played_;
}

int TRecordingWaveOut::Opens() const {
  std::lock_guard<std::mutex> g(lock_);
  return opens_;
}

std::unique_ptr<TWaveOut> NewWaveOut() {
  {
    std::lock_guard<std::mutex> g(gFactoryLock);
    // The factory runs under gFactoryLock, so it must not call NewWaveOut or SetWaveOutFactory
    // itself.
    if (gFactory) return gFactory();
  }
  const char* kind = std::getenv("TOLVEX_SOUND_OUTPUT");
  if (kind && std::string(kind) == "recording") return std::make_unique<TRecordingWaveOut>();
  return CreatePortAudioWaveOut();
}

// An empty function brings back the choice by environment variable.
void SetWaveOutFactory(std::function<std::unique_ptr<TWaveOut>()> factory) {
  std::lock_guard<std::mutex> g(gFactoryLock);
  gFactory = std::move(factory);
}
