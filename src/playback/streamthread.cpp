/*
 * Sends a sound file to one host as UDP datagrams, one MPEG frame each, at the speed the audio
 * plays; a WAV is first encoded to mono MP3 with LAME. The owner's call parses the target and
 * starts a worker, which opens a socket, loads the frames, then sends and waits in turn until the
 * frames run out or a stop is requested. Stop requests go in, and the frame count and end mark
 * come out, through a state object shared with the owner. Encodings sit in one process-wide store,
 * and each stream keeps the one it plays alive.
 */
#include "playback/streamthread.h"

#include <lame/lame.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

#include "core/thlogging.h"
#include "platform/netsocket.h"
#include "platform/audiodecoder.h"
#include "platform/wavmp3scan.h"
#include "playback/convertedsounds.h"

bool SplitHostPort(const std::string& text, std::string& host, int& port) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    host = text;
    return true;
  }
  host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  int value = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
  // The number must fill the whole text after the colon: "80x", "1:2" and an empty port all fail
  // here. The port is written only after these checks, so a caller's default survives a failure.
  if (ec != std::errc() || end != portText.data() + portText.size() || value < 1 || value > 65535) return false;
  port = value;
  return true;
}

std::string RandomSSRCBytes() {
  // One generator per thread, seeded on first use, so streams starting at once need no lock.
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> byte(0, 254);
  std::string s(4, '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

std::string MpegRTPHeader(bool first, uint16_t sequence, uint32_t timestamp, const std::string& ssrc) {
  std::string h(16, '\0');
  h[0] = static_cast<char>(0x80);
  h[1] = static_cast<char>(first ? 0x8E : 0x0E);
  // Multi-byte fields go out high byte first: sequence 0x1234 becomes 0x12, 0x34.
  h[2] = static_cast<char>(sequence >> 8);
  h[3] = static_cast<char>(sequence & 0xFF);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((timestamp >> (24 - 8 * i)) & 0xFF);
  // Needs at least four bytes in ssrc; fewer would shrink the header below 16 bytes and shift the
  // audio after it.
  h.replace(8, 4, ssrc.substr(0, 4));
  return h;
}

bool TAudioClockPacer::WaitUntilPlayed(double totalMs, TWorkerStopFlags& flags) {
  // Due times count from the start, not from the previous frame, so rounding to whole milliseconds
  // never adds up: frames of 26.12 ms are due at 26, 52 and 78.
  const auto due = start_ + std::chrono::milliseconds(std::llround(totalMs));
  const auto now = std::chrono::steady_clock::now();
  if (now < due) {
    // Rounded up, so that 0.3 ms left waits 1 ms instead of 0 and the frame does not leave early.
    flags.signal.WaitFor(std::chrono::ceil<std::chrono::milliseconds>(due - now),
                         [&] { return flags.StopRequested() || std::chrono::steady_clock::now() >= due; });
  }
  return !flags.StopRequested();
}

bool TMp3Frames::Walk(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  loaded_ = false;
  bytes_ = std::move(bytes);
  // Until a first frame is found loaded_ stays false, which makes Next and RemainingMs treat the
  // object as empty.
  if (!bytes_ || !scanner_.GetFirstFrame(*bytes_)) return false;
  pos_ = scanner_.FirstFrame();
  loaded_ = true;
  return true;
}

bool TMp3Frames::Load(const std::string& file) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  if (!ReadSoundFileBytes(file, *bytes)) return false;
  return Walk(std::move(bytes));
}

namespace {

// The whole of a mono recording as LAME's MP3 frames, without an encoder
// tag frame or ID3 tag: a receiver decodes each datagram as audio.
bool EncodeMonoToMp3(const std::vector<float>& mono, int rate, std::vector<uint8_t>& out, std::string& error) {
  lame_t lame = lame_init();
  if (!lame) {
    error = "the MP3 encoder cannot be started";
    return false;
  }
  lame_set_in_samplerate(lame, rate);
  lame_set_num_channels(lame, 1);
  lame_set_mode(lame, MONO);
  lame_set_VBR(lame, vbr_off);
  // 44100 Hz gets 96 kbit/s, 22050 Hz gets 64.
  lame_set_brate(lame, rate >= 32000 ? 96 : 64);
  lame_set_write_id3tag_automatic(lame, 0);
  lame_set_bWriteVbrTag(lame, 0);
  if (lame_init_params(lame) < 0) {
    lame_close(lame);
    error = "the MP3 encoder does not take a rate of " + std::to_string(rate) + " Hz";
    return false;
  }
  constexpr std::size_t kBlock = 8192;
  // LAME's worst case for one call is 1.25 bytes per sample plus 7200, here 10240 + 7200 = 17440
  // bytes; the flush below fits in it too.
  std::vector<unsigned char> buf(kBlock * 5 / 4 + 7200);
  out.clear();
  for (std::size_t at = 0; at < mono.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, mono.size() - at);
    // The one channel is passed as both left and right; the last block may be shorter than kBlock.
    const int got = lame_encode_buffer_ieee_float(lame, mono.data() + at, mono.data() + at, static_cast<int>(n),
                                                  buf.data(), static_cast<int>(buf.size()));
    if (got < 0) {
      lame_close(lame);
      error = "MP3 encoding failed (" + std::to_string(got) + ")";
      return false;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + got);
  }
  // LAME holds back samples between calls, so without the flush the end of the recording would be
  // missing.
  const int tail = lame_encode_flush(lame, buf.data(), static_cast<int>(buf.size()));
  if (tail > 0) out.insert(out.end(), buf.begin(), buf.begin() + tail);
  lame_close(lame);
  return true;
}

// A WAV file's audio as MPEG frames, or why it has none.
struct TEncodedMp3 {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  std::string error;
};

TConvertedSounds<TEncodedMp3>& EncodedMp3s() {
  // Never deleted, so static destruction at exit cannot take it from a stream thread still
  // running.
  static auto* sounds = new TConvertedSounds<TEncodedMp3>();  // used by streams until the very end
  return *sounds;
}

TEncodedMp3 EncodeWavToMp3(const std::string& file) {
  TEncodedMp3 e;
  std::vector<float> mono;
  int rate = 0;
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  if (DecodeMono(file, mono, rate, e.error) && EncodeMonoToMp3(mono, rate, *bytes, e.error)) {
    // A recording without samples is an error even when the encoder succeeded, so bytes is set
    // only when there was audio to encode.
    if (mono.empty()) e.error = "no audio in the file";
    else e.bytes = std::move(bytes);
  }
  return e;
}

}  // namespace

bool TMp3Frames::LoadOrEncode(const std::string& file, std::string& error) {
  // Cleared before the file is looked at, so every failure below leaves no frames from an earlier
  // load.
  loaded_ = false;
  const TSoundFileKind kind = SoundFileKind(file);
  if (kind == TSoundFileKind::Mp3) {
    if (Load(file)) return true;
    error = "not MPEG audio";
    return false;
  }
  if (kind != TSoundFileKind::Wav) {
    error = kind == TSoundFileKind::Unreadable ? "cannot open the file" : "not a WAV or MP3 file";
    return false;
  }
  const std::shared_ptr<const TEncodedMp3> encoded =
      EncodedMp3s().Get(file, "mp3", [&] { return EncodeWavToMp3(file); });
  if (!encoded->bytes) {
    error = encoded->error;
    return false;
  }
  // The frames live as long as the encoding's holder, which this keeps.
  if (!Walk(std::shared_ptr<const std::vector<uint8_t>>(encoded, encoded->bytes.get()))) {
    error = "the MP3 encoder gave no frames";
    return false;
  }
  return true;
}

bool TMp3Frames::Next(double& duration, std::string& frame) {
  if (!loaded_ || pos_ == TMp3Len::kNoFrame) return false;
  int length = 0;
  if (!scanner_.GetFrameInfo(pos_, duration, length) || length <= 0) return false;
  // A last frame cut off by the end of the file is not given out.
  if (pos_ + static_cast<std::size_t>(length) > bytes_->size()) return false;
  frame.assign(reinterpret_cast<const char*>(bytes_->data() + pos_), static_cast<std::size_t>(length));
  // Past tags and junk between frames, as the file's length is read.
  pos_ = scanner_.NextFrame(pos_);
  return true;
}

double TMp3Frames::RemainingMs() const {
  double total = 0;
  double duration = 0;
  int length = 0;
  // Walks a copy of the position, so asking for the length does not use up frames, and stops at a
  // cut-off frame as Next does.
  for (std::size_t pos = pos_; loaded_ && pos != TMp3Len::kNoFrame; pos = scanner_.NextFrame(pos)) {
    if (!scanner_.GetFrameInfo(pos, duration, length) || pos + static_cast<std::size_t>(length) > bytes_->size())
      break;
    total += duration;
  }
  return total;
}

std::unique_ptr<TStreamThread> TStreamThread::Create(const std::string& Host, int Port, const std::string& FileName,
                                                     bool usertp) {
  std::unique_ptr<TStreamThread> t(new TStreamThread());
  int port = 0;
  if (!SplitHostPort(Host, t->FHost, port)) WriteLog("Error parsing port: " + Host);
  // Zero means the host text gave no usable port, whether it was absent or failed to parse; Port
  // then applies.
  t->FPort = port != 0 ? port : Port;
  t->FFilename = FileName;
  t->lusertp = usertp;
  // Started last, because the worker reads the fields set above without a lock. It holds a plain
  // pointer, which stays valid because the destructor joins the thread before the members go.
  t->worker_.Start([p = t.get()] { p->Execute(); });
  return t;
}

TStreamThread::~TStreamThread() { worker_.TerminateAndWait(); }

void TStreamThread::Execute() {
  TStreamThreadState& state = *State();
  std::unique_ptr<TUdpSocket> udp;
  for (int attempt = 0; attempt < 2 && !udp; ++attempt) {
    try {
      udp = std::make_unique<TUdpSocket>();
      udp->SetDontFragment(true);
    } catch (const std::exception& e) {
      // Drops a socket that was made but could not be set up, so the loop tries again and the code
      // below never sends on it.
      udp.reset();
      if (attempt == 1) {
        WriteLog(std::string("StreamThread: Unable to create UDP thread: ") + e.what());
      } else {
        // The pause before the second attempt ends early on a stop request.
        state.signal.WaitFor(std::chrono::milliseconds(100), [&] { return state.StopRequested(); });
      }
    }
  }
  if (udp) {
    TMp3Frames frames;
    std::string error;
    if (frames.LoadOrEncode(FFilename, error)) {
      WriteLogExtended("StreamThread - Sending UDP audio to " + FHost + " Port: " + std::to_string(FPort));
      SendFrames(*udp, frames);
    } else {
      WriteLog("StreamThread: Unable to send " + FFilename + " as MP3: " + error);
    }
  }
  state.Finished = true;
}

void TStreamThread::SendFrames(TUdpSocket& udp, TMp3Frames& frames) {
  TStreamThreadState& state = *State();
  const std::optional<std::string> address = net::ResolveIPv4(FHost);
  if (!address) {
    WriteLog("Error sending audio to: " + FHost + " Error: host not found");
    return;
  }
  const std::string ssrc = RandomSSRCBytes();
  TAudioClockPacer pacer;
  double total = 0;
  uint32_t timestamp = 0;
  uint16_t sequence = 0;
  bool first = true;
  double duration = 0;
  std::string frame;
  while (!state.StopRequested() && frames.Next(duration, frame)) {
    try {
      if (lusertp) {
        udp.SendTo(*address, static_cast<uint16_t>(FPort), MpegRTPHeader(first, sequence, timestamp, ssrc) + frame);
      } else {
        udp.SendTo(*address, static_cast<uint16_t>(FPort), frame);
      }
    } catch (const std::exception& e) {
      WriteLog("Error sending audio to: " + FHost + " Error: " + e.what());
      return;
    }
    ++state.framessent;
    ++sequence;
    if (first) {
      // The clock starts once the first frame is out, so the second is due one frame length after
      // it.
      pacer.Start();
      first = false;
    }
    // The RTP clock for MPEG audio runs at 90 kHz, 90 ticks per millisecond: a 24 ms frame adds
    // 2160. Sequence and timestamp both wrap round to 0, as RTP allows.
    timestamp += static_cast<uint32_t>(duration * 90);
    total += duration;
    // Also waits after the last frame, so the stream counts as finished only when that frame has
    // had time to play.
    if (!pacer.WaitUntilPlayed(total, state)) return;
  }
}
