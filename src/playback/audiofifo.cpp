/*
 * Moves bytes through a ring using two running totals, written and read, whose difference is the
 * amount held. The writer advances one total after copying in and a reader advances the other
 * after copying out, so each release store hands over finished bytes or freed space.
 */
#include "playback/audiofifo.h"

#include <algorithm>
#include <cstring>

#include "core/thlogging.h"

TBBMFifoBufferRTP::TBBMFifoBufferRTP(int32_t capacity)
    : FCapacity(std::max<int32_t>(capacity, 0)),
      FBuffer(std::make_unique<uint8_t[]>(static_cast<size_t>(FCapacity))) {}

bool TBBMFifoBufferRTP::WriteBuffer(const void* buffer, int32_t size) {
  if (size <= 0) return true;
  const uint64_t w = FWritten.load(std::memory_order_relaxed);
  // Acquire: the reader finished copying out of the space it released.
  const uint64_t r = FRead.load(std::memory_order_acquire);
  const uint64_t free = static_cast<uint64_t>(FCapacity) - (w - r);
  // With a capacity of 0 every positive size is refused here, so the modulo below never divides by
  // zero.
  if (static_cast<uint64_t>(size) > free) {
    WriteLog("TBBMFifoBuffer.WriteBuffer - Buffer overflow");
    return false;
  }
  const size_t at = static_cast<size_t>(w % static_cast<uint64_t>(FCapacity));
  // A block that runs past the end is split: with capacity 10, w = 8 and size 5, 2 bytes go to
  // offset 8 and 3 to offset 0.
  const size_t first = std::min(static_cast<size_t>(size), static_cast<size_t>(FCapacity) - at);
  const auto* src = static_cast<const uint8_t*>(buffer);
  std::memcpy(FBuffer.get() + at, src, first);
  std::memcpy(FBuffer.get(), src + first, static_cast<size_t>(size) - first);
  FWritten.store(w + static_cast<uint64_t>(size), std::memory_order_release);
  return true;
}

int32_t TBBMFifoBufferRTP::ReadBuffer(void* buffer, int32_t size) {
  if (size <= 0) return 0;
  std::lock_guard<std::mutex> g(FReadLock);
  const uint64_t r = FRead.load(std::memory_order_relaxed);
  // Acquire: the writer's bytes up to this position are in the storage.
  const uint64_t w = FWritten.load(std::memory_order_acquire);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(size), w - r));
  if (n == 0) return 0;
  const size_t at = static_cast<size_t>(r % static_cast<uint64_t>(FCapacity));
  const size_t first = std::min(n, static_cast<size_t>(FCapacity) - at);
  auto* dst = static_cast<uint8_t*>(buffer);
  std::memcpy(dst, FBuffer.get() + at, first);
  std::memcpy(dst + first, FBuffer.get(), n - first);
  FRead.store(r + n, std::memory_order_release);
  return static_cast<int32_t>(n);
}

void TBBMFifoBufferRTP::Clear() {
  std::lock_guard<std::mutex> g(FReadLock);
  FRead.store(FWritten.load(std::memory_order_acquire), std::memory_order_release);
}

int32_t TBBMFifoBufferRTP::DataLength() const {
  // Read position first: the write position loaded after it is never behind it.
  const uint64_t r = FRead.load(std::memory_order_acquire);
  const uint64_t w = FWritten.load(std::memory_order_acquire);
  // Both sides may move on between the two loads, so w - r can exceed the capacity; the cap keeps
  // FreeSpace from going negative.
  return static_cast<int32_t>(std::min<uint64_t>(w - r, static_cast<uint64_t>(FCapacity)));
}
