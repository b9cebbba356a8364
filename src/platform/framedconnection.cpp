#include "platform/framedconnection.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <cstdint>
#include <vector>

#include "platform/platformlog.h"

namespace {

// Bytes are read through this much stack and appended as they come, so
// memory follows what actually arrived, never the length a peer claims.
constexpr size_t kReadChunk = size_t{16} << 10;
// What the bytes read ahead may keep of their buffer between frames.
constexpr size_t kAheadKeptBytes = size_t{1} << 10;

TTimeout Sooner(TTimeout a, TTimeout b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

TFramedConnection::TFramedConnection(TTcpStream stream, TFramedOptions options)
    : stream_(std::move(stream)), options_(std::move(options)) {}

TFrameResult TFramedConnection::ReadFrame(std::string& bytes, TTimeout timeout) {
  if (bytes.capacity() > kKeptReadBufferBytes)
    std::string().swap(bytes);
  else
    bytes.clear();
  const auto start = std::chrono::steady_clock::now();
  auto left = [&]() -> TTimeout {
    if (!timeout) return std::nullopt;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return std::max(std::chrono::milliseconds(0), *timeout - spent);
  };
  // Set once the frame's first byte is in.
  std::optional<std::chrono::steady_clock::time_point> frameDeadline;
  auto frameLeft = [&]() -> TTimeout {
    if (!frameDeadline) return std::nullopt;
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      *frameDeadline - std::chrono::steady_clock::now()));
  };
  // The wait for the next byte of a frame that has begun.
  auto step = [&] { return Sooner(Sooner(left(), options_.frameStallTimeout), frameLeft()); };
  // The peer left, or a frame stopped part-way: nothing more can be read.
  auto giveUp = [&](TIoResult why) {
    if (why == TIoResult::Timeout && frameDeadline && frameLeft() == std::chrono::milliseconds(0))
      PlatformLog(options_.logPrefix + "Frame from " + stream_.PeerAddress() + " not complete " +
                  std::to_string(options_.frameTimeout->count()) + " ms after its first byte. Disconnecting client");
    else if (why == TIoResult::Timeout && !(timeout && left() == std::chrono::milliseconds(0)))
      PlatformLog(options_.logPrefix + "Frame from " + stream_.PeerAddress() +
                  " stalled part-way. Disconnecting client");
    std::string().swap(bytes);
    std::string().swap(ahead_);
    stream_.Shutdown();
    return TFrameResult::Closed;
  };
  // Shut down meanwhile: what was read ahead is not served any more.
  if (stream_.IsShutDown()) return giveUp(TIoResult::Closed);

  // What one read brings in: the header, and with it, mostly, the whole of a
  // small frame, so a request costs one read. What came past the frame in
  // hand (a peer that sends before it is answered) waits in ahead_ for the
  // next call; it is never more than one chunk.
  char chunk[kReadChunk];
  size_t have = ahead_.size();
  if (have > 0) std::memcpy(chunk, ahead_.data(), have);
  if (ahead_.capacity() > kAheadKeptBytes)
    std::string().swap(ahead_);
  else
    ahead_.clear();
  size_t used = 0;
  // Begun: a byte of the frame is in.
  if (have > 0 && options_.frameTimeout) frameDeadline = std::chrono::steady_clock::now() + *options_.frameTimeout;
  while (have < 4) {
    size_t n = 0;
    const bool begun = have > 0;
    const TIoResult r = stream_.ReadSome(chunk + have, sizeof chunk - have, n, begun ? step() : timeout);
    if (r == TIoResult::Timeout && !begun) return TFrameResult::Timeout;
    if (r != TIoResult::Ok) return giveUp(r);
    if (!begun && options_.frameTimeout)
      frameDeadline = std::chrono::steady_clock::now() + *options_.frameTimeout;
    have += n;
  }
  const auto* header = reinterpret_cast<const unsigned char*>(chunk);
  used = 4;

  const auto length = static_cast<int32_t>((uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                                           (uint32_t{header[2]} << 8) | uint32_t{header[3]});
  if (length < 0 || static_cast<size_t>(length) > options_.maxFrameBytes) {
    PlatformLog(options_.logPrefix + "Invalid frame length " + std::to_string(length) + " from " +
             stream_.PeerAddress() + ". Disconnecting client");
    std::string().swap(ahead_);
    stream_.Shutdown();
    return TFrameResult::BadLength;
  }

  const auto total = static_cast<size_t>(length);
  const size_t inHand = std::min(total, have - used);
  if (inHand > 0) {
    bytes.reserve(inHand);
    bytes.append(chunk + used, inHand);
    used += inHand;
  }
  // Past this frame: the beginning of the next.
  if (used < have) ahead_.assign(chunk + used, have - used);
  // The rest of the frame is read as it is, never past it.
  while (bytes.size() < total) {
    size_t n = 0;
    const TIoResult r = stream_.ReadSome(chunk, std::min(sizeof chunk, total - bytes.size()), n, step());
    if (r != TIoResult::Ok) return giveUp(r);
    // Doubling as the bytes come, but never past the frame's length: a
    // large frame then holds no more than itself once it is whole. (A
    // string's own growth, reserve included, doubles whatever was asked.)
    if (bytes.size() + n > bytes.capacity()) {
      std::string grown;
      grown.reserve(std::min(total, std::max(bytes.size() + n, bytes.capacity() * 2)));
      grown.append(bytes);
      bytes.swap(grown);
    }
    bytes.append(chunk, n);
  }
  return TFrameResult::Ok;
}

TFrameResult TFramedConnection::ReadText(std::string& text, TTimeout timeout) {
  std::string bytes;
  TFrameResult r = ReadFrame(bytes, timeout);
  text = r == TFrameResult::Ok ? AnsiToUtf8(bytes, options_.codepage) : std::string();
  return r;
}

bool TFramedConnection::WriteFrame(std::string_view bytes) { return WriteParts({{bytes, true}}); }

bool TFramedConnection::WriteText(std::string_view text) {
  return WriteFrame(Utf8ToAnsi(text, options_.codepage));
}

bool TFramedConnection::WriteParts(std::initializer_list<TOutPart> parts) {
  std::vector<std::string_view> pieces;
  std::vector<std::array<char, 4>> headers;
  headers.reserve(parts.size());
  for (const TOutPart& p : parts) {
    if (!p.framed) {
      pieces.push_back(p.bytes);
      continue;
    }
    if (p.bytes.size() > static_cast<size_t>(INT32_MAX)) {
      // The length field cannot say it; sending less would be silent loss.
      PlatformLog(options_.logPrefix + "Message of " + std::to_string(p.bytes.size()) + " bytes to " +
               stream_.PeerAddress() + " is too large to send");
      return false;
    }
    const auto n = static_cast<uint32_t>(p.bytes.size());
    headers.push_back({static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)});
    pieces.push_back(std::string_view(headers.back().data(), 4));
    pieces.push_back(p.bytes);
  }
  std::lock_guard<std::timed_mutex> lock(writeLock_);
  return WritePiecesLocked(pieces, options_.writeStallTimeout);
}

std::optional<bool> TFramedConnection::TryWriteText(std::string_view text) {
  // Far below the smallest send buffer the kernel gives a socket.
  constexpr size_t kAtOnceBytes = 1024;
  const std::string bytes = Utf8ToAnsi(text, options_.codepage);
  if (bytes.size() > kAtOnceBytes) return std::nullopt;
  std::unique_lock<std::timed_mutex> lock(writeLock_, std::try_to_lock);
  if (!lock || stream_.UnsentBytes() != 0) return std::nullopt;
  const auto n = static_cast<uint32_t>(bytes.size());
  const std::array<char, 4> header{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                   static_cast<char>(n)};
  return WritePiecesLocked({std::string_view(header.data(), header.size()), bytes}, options_.writeStallTimeout);
}

bool TFramedConnection::WriteTextWithin(std::string_view text, std::chrono::milliseconds bound) {
  const std::string bytes = Utf8ToAnsi(text, options_.codepage);
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return WriteFrame(bytes);  // refused and logged there
  std::unique_lock<std::timed_mutex> lock(writeLock_, std::defer_lock);
  if (!lock.try_lock_for(bound)) return false;
  const auto n = static_cast<uint32_t>(bytes.size());
  const std::array<char, 4> header{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                   static_cast<char>(n)};
  const TTimeout stall = options_.writeStallTimeout ? std::min(*options_.writeStallTimeout, bound) : bound;
  return WritePiecesLocked({std::string_view(header.data(), header.size()), bytes}, stall);
}

bool TFramedConnection::WritePiecesLocked(const std::vector<std::string_view>& pieces, TTimeout stallTimeout) {
  TIoResult r;
  try {
    r = stream_.WriteAll(pieces, stallTimeout);
  } catch (const ESocketError& e) {
    PlatformLog(options_.logPrefix + "Error writing to " + stream_.PeerAddress() + ": " + e.what());
    r = TIoResult::Closed;
  }
  if (r == TIoResult::Ok) return true;
  stream_.Shutdown();
  return false;
}
