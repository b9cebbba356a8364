// TBufferList: a ring of equal buffers between the live intercom's capture
// (the writer) and its RTP sender (the reader). Reading starts only once a
// number of buffers has been filled, so the stream has a little audio in
// hand before its first packet; audio that finds no free buffer is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

class EBufferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One buffer of the ring: written once front to back, then read front to back.
class TBuffer {
 public:
  explicit TBuffer(int32_t BufferSize);

  // Copies what fits behind the write position; when not all of it fits the
  // write position goes back to 0. Returns the bytes copied.
  int32_t Write(const uint8_t* Buffer, int32_t Count);
  // Copies Count bytes and advances; with fewer left, copies the rest and
  // returns their number without advancing.
  int32_t Read(uint8_t* Buffer, int32_t Count);
  // Only from the current position (origin 1); any other raises EBufferError.
  int32_t Seek(int32_t Offset, int Origin);
  void Reset();  // empty again, with fresh memory
  int32_t Remaining() const { return FSize - FReadPos; }

  int64_t FillOrder = -1;
  bool FLoaded = false;

 private:
  std::vector<uint8_t> FData;
  int32_t FSize = 0;
  int32_t FReadPos = 0;
  int32_t FWritePos = 0;
};

class TBufferList {
 public:
  static constexpr int64_t kUnfilled = 999999999999;

  TBufferList(int32_t BufferSize, int tbuffercount, int sbuffercount);

  void Write(const uint8_t* Buffer, int32_t Count);
  // Count bytes, or 0 when the loaded buffers do not hold them.
  int32_t Read(uint8_t* Buffer, int32_t Count);
  bool DataAvailable();

 private:
  // The loaded buffer with the lowest fill order; -1 when none is loaded.
  int LowestLoaded() const;
  // The first buffer that is not loaded; -1 when all are.
  int FirstFree() const;

  std::mutex FCS;
  std::vector<std::unique_ptr<TBuffer>> buflist;
  int64_t CurrentBuffer = 0;
  int32_t FSize = 0;
  int ActiveReadBuffer = -1;
  int ActiveWriteBuffer = 0;
  int Total_Buffer_Count = 0;
  int Start_Buffer_Count = 0;
};
