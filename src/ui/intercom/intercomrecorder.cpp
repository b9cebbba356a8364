/*
 * Captured sound goes from the capture callback into Append, which writes it to the file, while
 * Start and Stop run the recording around it. Start writes a header with a data size of zero, and
 * Stop writes it again once the byte count is known. lock_ guards the file, the count and the
 * failure flag, but not capture_.
 */
#include "ui/intercom/intercomrecorder.h"

#include "platform/audiocapture.h"

namespace {

void PutLE(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

// The RIFF size counts what follows its own field, 36 header bytes plus the data. Mono 16-bit
// sound at 22050 gives 44100 bytes a second in blocks of 2.
std::string PcmWavHeader(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t dataBytes) {
  std::string h = "RIFF";
  PutLE(h, 36 + dataBytes, 4);
  h += "WAVEfmt ";
  PutLE(h, 16, 4);
  PutLE(h, 1, 2);  // PCM
  PutLE(h, channels, 2);
  PutLE(h, rate, 4);
  PutLE(h, rate * channels * (bits / 8), 4);
  PutLE(h, channels * (bits / 8), 2);
  PutLE(h, bits, 2);
  h += "data";
  PutLE(h, dataBytes, 4);
  return h;
}

TIntercomRecorder::TIntercomRecorder() = default;
TIntercomRecorder::~TIntercomRecorder() { Stop(); }

bool TIntercomRecorder::Start(const std::string& path, std::string& error) {
  Stop();
  {
    std::lock_guard<std::mutex> g(lock_);
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
      error = "unable to write " + path;
      return false;
    }
    const std::string header = PcmWavHeader(kRate, 1, 16, 0);
    bytes_ = 0;
    writeFailed_ = std::fwrite(header.data(), 1, header.size(), file_) != header.size();
  }
  capture_ = NewAudioCapture();
  if (!capture_ || !capture_->Start(kRate, [this](const int16_t* s, std::size_t n) { Append(s, n); }, error)) {
    // The failed capture goes first, so that Stop below only has to close the file, which stays
    // behind with a header and no sound.
    if (capture_) capture_->Stop();
    capture_.reset();
    Stop();
    if (error.empty()) error = "unable to open the recording device";
    return false;
  }
  return true;
}

void TIntercomRecorder::Append(const int16_t* samples, std::size_t count) {
  std::lock_guard<std::mutex> g(lock_);
  if (!file_ || writeFailed_) return;
  uint64_t bytes = static_cast<uint64_t>(count) * 2;
  // The mask keeps whole samples: with 9 bytes left, 8 are written, and the next call finds 1,
  // masks it to 0 and returns.
  if (bytes_ + bytes > kMaxDataBytes) bytes = (kMaxDataBytes - bytes_) & ~uint64_t{1};
  if (bytes == 0) return;
  // The file holds little-endian samples, which is this machine's order.
  if (std::fwrite(samples, 1, bytes, file_) != bytes) writeFailed_ = true;
  bytes_ += bytes;
}

bool TIntercomRecorder::Stop() {
  // The capture stops before lock_ is taken. Append needs the same lock, so a capture waiting here
  // for its last callback would otherwise hang.
  if (capture_) {
    capture_->Stop();
    capture_.reset();
  }
  std::lock_guard<std::mutex> g(lock_);
  if (!file_) return true;
  const std::string header = PcmWavHeader(kRate, 1, 16, static_cast<uint32_t>(bytes_));
  bool ok = !writeFailed_ && std::fseek(file_, 0, SEEK_SET) == 0 &&
            std::fwrite(header.data(), 1, header.size(), file_) == header.size();
  // fclose stands left of && so that the file is closed even after an earlier failure.
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok;
}

uint64_t TIntercomRecorder::Samples() const {
  std::lock_guard<std::mutex> g(lock_);
  return bytes_ / 2;
}
