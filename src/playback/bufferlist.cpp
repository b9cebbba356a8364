/*
 * Passes a byte stream from a writer to a reader through a fixed pool of equal buffers. Write
 * fills one buffer, marks it loaded when bytes no longer fit and moves on to a free one; Read
 * empties loaded buffers in FillOrder and frees them. One mutex guards Write, DataAvailable and
 * Read, and the search helpers count on their caller holding it. When no buffer is free, incoming
 * bytes are dropped and logged.
 */
#include "playback/bufferlist.h"

#include <algorithm>
#include <cstring>

#include "core/thlogging.h"

TBuffer::TBuffer(int32_t BufferSize) : FData(static_cast<std::size_t>(BufferSize) + 1), FSize(BufferSize) {}

int32_t TBuffer::Write(const uint8_t* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  // A count that does not fit is cut short, and the short result tells the caller that this buffer
  // is full. An exact fit returns Count, so the full buffer shows only at the next write, which
  // returns 0.
  if (FWritePos + Count > FSize) {
    const int32_t fits = FSize - FWritePos;
    if (fits > 0) std::memcpy(FData.data() + FWritePos, Buffer, static_cast<std::size_t>(fits));
    FWritePos = 0;
    return fits;
  }
  std::memcpy(FData.data() + FWritePos, Buffer, static_cast<std::size_t>(Count));
  FWritePos += Count;
  return Count;
}

int32_t TBuffer::Read(uint8_t* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  const int32_t left = FSize - FReadPos;
  if (left < Count) {
    if (left > 0) std::memcpy(Buffer, FData.data() + FReadPos, static_cast<std::size_t>(left));
    // FReadPos stays put on a short read; the list resets the buffer right afterwards.
    return left;
  }
  std::memcpy(Buffer, FData.data() + FReadPos, static_cast<std::size_t>(Count));
  FReadPos += Count;
  return Count;
}

int32_t TBuffer::Seek(int32_t Offset, int Origin) {
  if (Origin != 1) throw EBufferError("Only soFromCurrent is implemented");
  // Wraps around the buffer: size 1000, position 100 and offset -300 give 9800 % 1000 = 800. The
  // sum is 64-bit so that ten sizes cannot overflow, and a remainder still negative is lifted by
  // one size.
  const int64_t pos = (static_cast<int64_t>(FSize) * 10 + FReadPos + Offset) % FSize;
  FReadPos = static_cast<int32_t>(pos < 0 ? pos + FSize : pos);
  return FReadPos;
}

void TBuffer::Reset() {
  FReadPos = 0;
  FWritePos = 0;
  std::fill(FData.begin(), FData.end(), 0);
  FLoaded = false;
}

TBufferList::TBufferList(int32_t BufferSize, int tbuffercount, int sbuffercount)
    : FSize(BufferSize), Total_Buffer_Count(tbuffercount), Start_Buffer_Count(sbuffercount) {
  WriteLog("Creating buffer list");
  for (int i = 0; i < tbuffercount; ++i) {
    auto b = std::make_unique<TBuffer>(BufferSize);
    b->FillOrder = kUnfilled;
    buflist.push_back(std::move(b));
  }
  if (!buflist.empty()) buflist[0]->FillOrder = 0;
  WriteLog("Buffer list created");
}

int TBufferList::LowestLoaded() const {
  int best = -1;
  for (int i = 0; i < Total_Buffer_Count; ++i)
    if (buflist[static_cast<std::size_t>(i)]->FLoaded &&
        (best < 0 || buflist[static_cast<std::size_t>(i)]->FillOrder < buflist[static_cast<std::size_t>(best)]->FillOrder))
      best = i;
  return best;
}

// Passes over the buffer being read; -1 when none is free.
int TBufferList::FirstFree() const {
  for (int i = 0; i < Total_Buffer_Count; ++i)
    if (!buflist[static_cast<std::size_t>(i)]->FLoaded && i != ActiveReadBuffer) return i;
  return -1;
}

void TBufferList::Write(const uint8_t* Buffer, int32_t Count) {
  std::lock_guard<std::mutex> g(FCS);
  if (ActiveWriteBuffer < 0) {
    ActiveWriteBuffer = FirstFree();
    if (ActiveWriteBuffer < 0) {
      WriteLog("No available buffers to write to");
      return;
    }
  }
  int32_t done = buflist[static_cast<std::size_t>(ActiveWriteBuffer)]->Write(Buffer, Count);
  while (done < Count) {
    // Marked before the search, or FirstFree could hand the same buffer back. With 100 bytes of
    // room, a write of 250 puts 100 here and 150 in the next.
    buflist[static_cast<std::size_t>(ActiveWriteBuffer)]->FLoaded = true;
    const int next = FirstFree();
    if (next < 0) {
      WriteLog("No available buffer for remaining bytes.");
      // The rest of this write is lost; the next Write searches again.
      ActiveWriteBuffer = -1;
      return;
    }
    ActiveWriteBuffer = next;
    ++CurrentBuffer;
    buflist[static_cast<std::size_t>(next)]->FillOrder = CurrentBuffer;
    done += buflist[static_cast<std::size_t>(next)]->Write(Buffer + done, Count - done);
  }
}

bool TBufferList::DataAvailable() {
  std::lock_guard<std::mutex> g(FCS);
  if (CurrentBuffer < Start_Buffer_Count) return false;
  if (ActiveReadBuffer >= 0) return true;
  // Only picks the buffer; the answer turns true at the next call.
  ActiveReadBuffer = LowestLoaded();
  return false;
}

int32_t TBufferList::Read(uint8_t* Buffer, int32_t Count) {
  std::lock_guard<std::mutex> g(FCS);
  if (ActiveReadBuffer < 0) {
    ActiveReadBuffer = LowestLoaded();
    if (ActiveReadBuffer < 0) {
      WriteLog("No available buffers");
      return 0;
    }
  }
  TBuffer& current = *buflist[static_cast<std::size_t>(ActiveReadBuffer)];
  const int32_t got = current.Read(Buffer, Count);
  if (got == Count && current.Remaining() > 0) return Count;
  // Used up: it may be written again.
  current.Reset();
  // Must follow the Reset, which unloads the used buffer; otherwise it would be chosen again.
  ActiveReadBuffer = LowestLoaded();
  // A read that ended exactly at the buffer's end delivered all it was asked.
  if (got == Count) return Count;
  if (ActiveReadBuffer < 0) {
    WriteLogExtended("No buffers available for reading last bytes from");
    return 0;
  }
  // Only one further buffer is read, so Count must not exceed the buffer size.
  buflist[static_cast<std::size_t>(ActiveReadBuffer)]->Read(Buffer + got, Count - got);
  return Count;
}
