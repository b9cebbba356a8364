// TStreamThread: sends an MP3 file to one host over UDP in real time, one
// MPEG audio frame per datagram, raw or as RTP with the MPEG audio payload
// (RFC 2250). Barix devices in MP3 mode and PC clients listen for it. A WAV
// file is not sent.
//
// Also the pieces both UDP file streamers share: the "host:port" split, the
// RTP header and the pacing on the audio's own clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wavmp3scan.h"
#include "platform/netsocket.h"
#include "platform/workerthread.h"

// The flags a UDP file streamer shares with its owner.
struct TStreamThreadState : TWorkerStopFlags {
  // The file was sent (or the span of a timer ran out, or nothing could be
  // sent): set on every way out of the thread's work, so an owner that waits
  // for it never waits for ever.
  std::atomic<bool> Finished{false};
  std::atomic<int64_t> framessent{0};
  // When a list's stream ends on its schedule (CLOCK_MONOTONIC, ns since its
  // epoch): its first frame's time plus the length of every frame. 0 until
  // the stream has started. An owner that waits for the file naps until
  // then instead of looking again and again.
  std::atomic<int64_t> streamEnd{0};
};

// Splits "host:port" at the first ":". Without ":" host is the text and port
// is left as it is. A port that is not a number from 1 to 65535 gives false,
// with host the text before the ":" and port left as it is.
bool SplitHostPort(const std::string& text, std::string& host, int& port);

// Four SSRC bytes drawn at random, each 0 to 254 (never 0xFF).
std::string RandomSSRCBytes();

// The 16 bytes before each frame of an RTP MPEG audio datagram: the RTP
// header (payload type 14, the marker on the first datagram) and the
// all-zero MPEG audio header of RFC 2250.
std::string MpegRTPHeader(bool first, uint16_t sequence, uint32_t timestamp, const std::string& ssrc);

// Sends frame k when the frames before it have played since the first one:
// a late frame is followed by catch-up frames without waits. Waits end early
// on the worker's stop or terminate request.
class TAudioClockPacer {
 public:
  void Start() { start_ = std::chrono::steady_clock::now(); }
  // Waits until totalMs (rounded) have passed since Start(); false when the
  // wait was cut short by a stop request.
  bool WaitUntilPlayed(double totalMs, TWorkerStopFlags& flags);

 private:
  std::chrono::steady_clock::time_point start_;
};

// An MP3 file held in memory, walked frame by frame from its first audio
// frame to its last, past tags and junk between frames. False from Load when
// the file cannot be read or is not MPEG audio (a WAV file never is,
// whatever its samples hold).
class TMp3Frames {
 public:
  bool Load(const std::string& file);
  // Load, or for a WAV file its audio encoded to MP3 (mono, constant bit
  // rate), for the receivers that take MPEG frames only. The encoding is
  // shared by every stream that plays the same file meanwhile: the zones of
  // a moment encode it once. False, with error set, when neither gives
  // frames.
  bool LoadOrEncode(const std::string& file, std::string& error);
  // The next frame's duration (ms) and bytes; false once the last frame was
  // given, or a frame runs past the end of the file.
  bool Next(double& duration, std::string& frame);
  // The length (ms) of the frames Next has still to give.
  double RemainingMs() const;

 private:
  bool Walk(std::shared_ptr<const std::vector<uint8_t>> bytes);

  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  TMp3Len scanner_;
  std::size_t pos_ = TMp3Len::kNoFrame;
  bool loaded_ = false;
};

class TStreamThread {
 public:
  // Host may carry ":port", which wins over Port. Starts at once; the
  // owner stops it with Terminate and destroys it (destruction joins).
  static std::unique_ptr<TStreamThread> Create(const std::string& Host, int Port, const std::string& FileName,
                                               bool usertp);
  ~TStreamThread();
  TStreamThread(const TStreamThread&) = delete;
  TStreamThread& operator=(const TStreamThread&) = delete;

  bool Finished() const { return State()->Finished.load(); }
  void Terminate() { State()->Terminate(); }
  const std::shared_ptr<TStreamThreadState>& State() const { return worker_.State(); }
  const std::string& host() const { return FHost; }
  int port() const { return FPort; }

 private:
  TStreamThread() = default;
  void Execute();
  void SendFrames(TUdpSocket& udp, TMp3Frames& frames);

  std::string FHost;
  int FPort = 0;
  std::string FFilename;
  bool lusertp = false;
  TWorkerThread<TStreamThreadState> worker_;
};
