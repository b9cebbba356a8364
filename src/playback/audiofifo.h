// Fixed-capacity byte ring between one producer of audio (a socket
// listener, an encoder, a capture callback) and one consumer that pulls in
// its own rhythm (a sound-card feed, a packet sender).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// One writer thread and any number of reader threads may use the buffer at
// the same time. The writer never blocks: it publishes what it wrote with a
// release store of the write position, and the reader sees it with an
// acquire load. Readers and `Clear` share a small lock among themselves so
// that a clear from the owner cannot tear a read in progress; the writer
// never takes it, so a busy reader never stalls a capture callback.
// The buffer never grows; a write that does not fit is refused whole.
class TBBMFifoBufferRTP {
 public:
  explicit TBBMFifoBufferRTP(int32_t capacity);
  TBBMFifoBufferRTP(const TBBMFifoBufferRTP&) = delete;
  TBBMFifoBufferRTP& operator=(const TBBMFifoBufferRTP&) = delete;

  // Appends `size` bytes; a size of 0 or less does nothing and succeeds.
  // When the bytes do not all fit, nothing is written, the overflow is
  // logged and the result is false. Writer side only.
  bool WriteBuffer(const void* buffer, int32_t size);
  // Takes up to `size` bytes, oldest first; returns how many were taken
  // (0 when empty or when `size` is 0 or less).
  int32_t ReadBuffer(void* buffer, int32_t size);
  // Drops everything held; the storage stays allocated.
  void Clear();

  // Snapshots: exact on the writer's or the reader's own thread for the
  // side it controls (the writer may rely on FreeSpace, a reader on
  // DataLength); another thread may change them the next moment.
  int32_t DataLength() const;
  int32_t Capacity() const { return FCapacity; }
  int32_t FreeSpace() const { return FCapacity - DataLength(); }

 private:
  const int32_t FCapacity;
  std::unique_ptr<uint8_t[]> FBuffer;
  // Running byte totals; the storage offset is the total modulo the
  // capacity, so a full and an empty ring are never confused.
  std::atomic<uint64_t> FWritten{0};
  std::atomic<uint64_t> FRead{0};
  std::mutex FReadLock;
};
