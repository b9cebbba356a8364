// Sound output fed on request: the device asks for bytes whenever it can
// take more, and whoever opened it hands over what it has. The monitor of a
// SIP call plays its incoming audio and the tones it dials this way, from a
// FIFO that the network side fills.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Asked on the device's thread for up to `bytes` bytes; returns how many it
// wrote into buffer (0 when it has none; the device plays silence then).
using TWaveOutFeed = std::function<int32_t(uint8_t* buffer, int32_t bytes)>;

class TWaveOut {
 public:
  virtual ~TWaveOut() = default;
  // Opens the default output for mono audio of `bits` (8 unsigned or 16
  // signed) at rate Hz and starts asking feed. False, with error set, when
  // the device cannot be opened.
  virtual bool Open(int rate, int bits, TWaveOutFeed feed, std::string& error) = 0;
  // Returns once feed is no longer called; safe when not open.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // The rate it was last opened at (0 before).
  virtual int Rate() const = 0;
};

// The default output through PortAudio.
std::unique_ptr<TWaveOut> CreatePortAudioWaveOut();

// The test backend: nothing plays; each Pull stands for one request of the
// device and keeps what it was given.
class TRecordingWaveOut final : public TWaveOut {
 public:
  bool Open(int rate, int bits, TWaveOutFeed feed, std::string& error) override;
  void Close() override;
  bool IsOpen() const override;
  int Rate() const override;

  // One request for up to `bytes` bytes; returns how many were given.
  int32_t Pull(int32_t bytes);
  // Every byte given so far, and how often it was opened.
  std::vector<uint8_t> Played() const;
  int Opens() const;

 private:
  mutable std::mutex lock_;
  TWaveOutFeed feed_;
  bool open_ = false;
  int rate_ = 0;
  int opens_ = 0;
  std::vector<uint8_t> played_;
};

// A new output of the process's kind: the one SetWaveOutFactory gave, else
// the recording backend with TOLVEX_SOUND_OUTPUT=recording, else PortAudio.
std::unique_ptr<TWaveOut> NewWaveOut();
void SetWaveOutFactory(std::function<std::unique_ptr<TWaveOut>()> factory);
