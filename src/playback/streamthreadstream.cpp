#include "playback/streamthreadstream.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/thlogging.h"
#include "playback/rtpstream.h"
#include "playback/sharedpacer.h"
#include "platform/netsocket.h"
#include "platform/wavmp3scan.h"
#include "platform/realtime.h"

std::unique_ptr<TStreamThreadStream> TStreamThreadStream::Create(const TPlayerList& plist, int Port,
                                                                 const std::string& audiofile, bool pusertp,
                                                                 bool waitforstop,
                                                                 std::shared_ptr<TStartTicket> start) {
  std::unique_ptr<TStreamThreadStream> t(new TStreamThreadStream());
  t->startTicket_ = std::move(start);
  t->FList = plist;
  t->FPort = Port;
  t->FAudioFile = audiofile;
  t->lusertp = pusertp;
  t->lwaitforstop = waitforstop;
  if (plist.pcnt > 0) {
    for (int attempt = 0; attempt < 5 && !t->Udp; ++attempt) {
      try {
        t->Udp = std::make_unique<TUdpSocket>();
      } catch (const std::exception& e) {
        if (attempt == 4) WriteLog(std::string("StreamThread: Unable to create UDP socket: ") + e.what());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  WriteLog("StreamThread: Creating StreamThread");
  t->worker_.Start([p = t.get()] { p->Execute(); });
  return t;
}

TStreamThreadStream::~TStreamThreadStream() { worker_.TerminateAndWait(); }

void TStreamThreadStream::Execute() {
  TStreamThreadState& state = *State();
  TMp3Frames frames;
  // A WAV goes to receivers of MPEG frames encoded; without receivers the
  // stream is only a timer of the file's length.
  std::string error;
  const bool mp3 = FList.pcnt > 0 ? frames.LoadOrEncode(FAudioFile, error) : frames.Load(FAudioFile);
  WriteLog("StreamThread: Loaded audio file");
  if (FList.pcnt > 0 && !mp3) WriteLog("StreamThread: Unable to send " + FAudioFile + " as MP3: " + error);
  for (int i = 1; mp3 && i <= FList.pcnt; ++i) {
    WriteLogExtended("StreamThread - Sending UDP audio to " + FList.plist[static_cast<std::size_t>(i)] +
                     " Port: " + std::to_string(FPort));
  }
  if (mp3) {
    SendFrames(frames);
  } else if (WithdrawFrom(std::exchange(startTicket_, nullptr))) {
    WaitWavDuration();
  }
  startTicket_.reset();
  state.Finished = true;
  if (lwaitforstop) state.signal.Wait([&] { return state.terminated.load(); });
}

void TStreamThreadStream::SendFrames(TMp3Frames& frames) {
  TStreamThreadState& state = *State();
  struct TDest {
    std::string host;
    std::string address;
    uint16_t port;
  };
  std::vector<TDest> dests;
  if (Udp) {
    for (int i = 1; i <= FList.pcnt; ++i) {
      const std::string& host = FList.plist[static_cast<std::size_t>(i)];
      const int own = FList.pport[static_cast<std::size_t>(i)];
      const int port = own != 0 ? own : FPort;
      const std::optional<std::string> address = net::ResolveIPv4(host);
      if (!address || port < 1 || port > 65535) {
        WriteLog("Error sending audio to: " + host.substr(0, 80) + " Error: address or port not usable");
        continue;
      }
      dests.push_back({host, *address, static_cast<uint16_t>(port)});
    }
  }
  const auto ns = [](double ms) { return std::chrono::nanoseconds(std::llround(ms * 1e6)); };
  const std::shared_ptr<TStartTicket> ticket = std::exchange(startTicket_, nullptr);
  const double length = frames.RemainingMs();
  if (dests.empty()) {
    // Nothing to send: only the file's length is waited out.
    if (!WithdrawFrom(ticket)) return;
    const std::chrono::nanoseconds end = MonotonicNow() + ns(length);
    state.streamEnd = end.count();
    state.signal.WaitUntil(SteadyAt(end), [&] { return state.StopRequested(); });
    return;
  }
  const std::string ssrc = RandomSSRCBytes();
  // Frame k is due when the frames before it have played since the first.
  std::unique_ptr<TPacedStreamLease> lease;
  // Until the start the first frames are kept here, their due times counting
  // from it; then origin is the start (CLOCK_MONOTONIC).
  std::vector<TPacedPacket> held;
  bool started = false;
  std::chrono::nanoseconds origin{0};
  // The frames are ready: the stream starts with the play's other outputs,
  // or not at all when the play was given up before its time. The thread
  // that opens the play's gate only starts it; the pacer's threads send
  // what was handed over from that instant.
  const auto start = [&] {
    started = true;
    if (!(*lease)->QueueHeld(held)) return false;
    held.clear();
    const auto opening = [&] {
      origin = MonotonicNow();
      (*lease)->Start(origin);
    };
    if (ticket ? !ticket->Arrive(opening) : (opening(), false)) return false;
    state.streamEnd = (origin + ns(length)).count();
    return true;
  };
  double total = 0;
  uint32_t timestamp = 0;
  uint16_t sequence = 0;
  bool first = true;
  double duration = 0;
  std::string frame;
  while (!state.StopRequested() && frames.Next(duration, frame)) {
    const std::string datagram = lusertp ? MpegRTPHeader(first, sequence, timestamp, ssrc) + frame : frame;
    if (!lease) {
      lease = gSharedPacer().Open(
          ns(duration),
          [this, dests](TPacedPacket& p) {
            const std::string_view bytes(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
            // One destination that fails must not silence the others of the list.
            for (const TDest& d : dests) {
              try {
                Udp->SendTo(d.address, d.port, bytes);
              } catch (const std::exception& e) {
                WriteLog("Error sending audio to: " + d.host + " Error: " + e.what());
              }
            }
            ++State()->framessent;
          },
          State());
    }
    TPacedPacket p;
    p.due = ns(total);
    p.bytes.assign(datagram.begin(), datagram.end());
    if (!started) {
      held.push_back(std::move(p));
      if (held.size() == (*lease)->QueueAhead() && !start()) return;
    } else {
      p.due += origin;
      if (!(*lease)->WaitForRoom() || !(*lease)->Queue(std::move(p))) return;
    }
    ++sequence;
    first = false;
    total += duration;
    timestamp = static_cast<uint32_t>(total * 90);
  }
  if (!lease) {
    WithdrawFrom(ticket);
    return;
  }
  if (!started && !start()) return;
  // Every frame is handed over: the pacer sends the rest, and this thread
  // only waits.
  LowerForWindDown();
  // Finished once the last frame has played.
  (*lease)->Drain();
  state.signal.WaitUntil(SteadyAt(origin + ns(total)), [&] { return state.StopRequested(); });
}

void TStreamThreadStream::WaitWavDuration() {
  TStreamThreadState& state = *State();
  // The length the players play, from the samples and their rate.
  const int ms = SoundFileLengthMs(FAudioFile);
  if (ms < 0) {
    WriteLog("Error reading wave file: " + FAudioFile);
    return;
  }
  if (ms == 0) return;
  const int steps = ms / 50 + 3;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(50) * steps;
  state.signal.WaitFor(std::chrono::milliseconds(50) * steps,
                       [&] { return state.StopRequested() || std::chrono::steady_clock::now() >= end; });
}
