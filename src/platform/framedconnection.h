// Length-prefixed messages over one TCP stream, as the web app, PC client and
// paging servers and their peers exchange them: a 4-byte signed big-endian
// length, then that many bytes, no terminator. Text frames carry the Windows
// ANSI code page on the wire and UTF-8 inside the program.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ansiconv.h"
#include "platform/netsocket.h"

// The largest frame a reader accepts unless told otherwise. The largest
// legitimate frame is a whole sound file sent to a PC client that lacks it
// (one frame holding the file's bytes). Bell and page sounds are short WAV or
// MP3 files: 64 MiB holds over six minutes of 44.1 kHz 16-bit stereo WAV and
// hours of MP3, while a length beyond it from a peer is garbage or hostile and
// must not make the server allocate gigabytes.
constexpr size_t kMaxFrameBytes = size_t{64} << 20;

// How long a write may wait for a peer that takes no more data before the
// connection is given up. Progress resets the wait, so large files to slow
// peers still go through; a peer that stopped reading cannot hold every
// thread that writes to it (pings, plays, stops) forever.
constexpr std::chrono::milliseconds kDefaultWriteStallTimeout{30000};

enum class TFrameResult {
  Ok,
  Closed,     // the peer left, the connection was shut down, or a frame was cut short
  Timeout,    // no frame began within the time given; the connection is intact
  BadLength,  // negative or above the cap: logged, the connection is shut down
};

// How long a frame that has begun may go without a byte arriving. A peer
// that starts a frame and stops holds a thread, a descriptor and the part
// read so far; a real peer sends a frame's bytes back to back.
constexpr std::chrono::milliseconds kDefaultFrameStallTimeout{30000};

// How long a frame may take from its first byte to its last. Pauses shorter
// than the stall time-out do not end a frame, so a peer trickling one byte a
// second would otherwise hold its connection for as long as it likes.
constexpr std::chrono::milliseconds kDefaultFrameTimeout{60000};

// A read buffer larger than this is given back after its frame instead of
// being kept for the life of the connection.
constexpr size_t kKeptReadBufferBytes = size_t{64} << 10;

struct TFramedOptions {
  size_t maxFrameBytes = kMaxFrameBytes;
  TTimeout frameStallTimeout = kDefaultFrameStallTimeout;
  TTimeout frameTimeout = kDefaultFrameTimeout;
  std::string codepage = kDefaultCodepage;
  // First words of this connection's log lines, e.g. "BellWebServer: ".
  std::string logPrefix = "FramedConnection: ";
  TTimeout writeStallTimeout = kDefaultWriteStallTimeout;
};

// One part of a write: a framed message, or bytes sent as they are (the
// paging stations' icon file follows its header frame unframed).
struct TOutPart {
  std::string_view bytes;
  bool framed = true;
};

// Thread use: one thread reads; any number of threads write, each whole
// write under the connection's own lock so frames never interleave; Shutdown
// from any thread unblocks both sides.
class TFramedConnection {
 public:
  explicit TFramedConnection(TTcpStream stream, TFramedOptions options = {});
  virtual ~TFramedConnection() = default;
  TFramedConnection(const TFramedConnection&) = delete;
  TFramedConnection& operator=(const TFramedConnection&) = delete;

  // Reads one frame's bytes. With a timeout, a frame that has not begun in
  // time gives Timeout; a frame that began but did not finish in time cannot
  // be resynchronised, so the connection is shut down and Closed returned.
  // The same happens when a begun frame gets no byte for frameStallTimeout,
  // or is not whole frameTimeout after its first byte.
  // bytes grows only as the frame's bytes arrive, whatever length the peer
  // claims; a large buffer it held before is given back first.
  // A failure of the socket itself throws ESocketError.
  TFrameResult ReadFrame(std::string& bytes, TTimeout timeout = std::nullopt);
  // ReadFrame, then the bytes from the code page to UTF-8.
  TFrameResult ReadText(std::string& text, TTimeout timeout = std::nullopt);

  // False when the frame could not be written whole; the connection is then
  // shut down (a partial frame would corrupt every later one).
  bool WriteFrame(std::string_view bytes);
  // UTF-8 text, converted to the code page.
  bool WriteText(std::string_view text);
  // Several parts back to back under one hold of the write lock, so nothing
  // from another thread comes between them (a file frame and its trailer).
  bool WriteParts(std::initializer_list<TOutPart> parts);
  // WriteText, only when it cannot wait: no other thread is writing, the
  // connection has nothing still unsent, and the frame is small, so the
  // kernel takes it whole at once. nullopt: nothing was written (write it
  // with WriteText); else WriteText's answer.
  std::optional<bool> TryWriteText(std::string_view text);
  // WriteText that waits at most bound, for another writer to finish and for
  // the peer to take more bytes (progress resets the wait). When another
  // writer holds the connection past bound nothing is written and the
  // connection stays as it is; the answer is then false.
  bool WriteTextWithin(std::string_view text, std::chrono::milliseconds bound);

  void Shutdown() { stream_.Shutdown(); }
  // False once this side shut the connection down or a read or write found
  // it closed.
  bool IsOpen() const { return !stream_.IsShutDown(); }

  const std::string& PeerAddress() const { return stream_.PeerAddress(); }
  uint16_t PeerPort() const { return stream_.PeerPort(); }
  const std::string& LocalAddress() const { return stream_.LocalAddress(); }
  const std::string& Codepage() const { return options_.codepage; }
  size_t MaxFrameBytes() const { return options_.maxFrameBytes; }

 private:
  // Under writeLock_.
  bool WritePiecesLocked(const std::vector<std::string_view>& pieces, TTimeout stallTimeout);

  TTcpStream stream_;
  const TFramedOptions options_;
  // Bytes read past the last frame, the reader thread's alone.
  std::string ahead_;
  std::timed_mutex writeLock_;
};
