#include "sip/callersource.h"

#include <algorithm>
#include <utility>

#include "core/thlogging.h"
#include "platform/globalaudioconversion.h"
#include "playback/rtpheader.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kRTPHeader = 12;
// Packets in sequence of one SSRC from one address and port before a source
// other than the SDP's is taken for the caller's: a stream, where a spray
// of packets is almost never in sequence. A phone sends them in its first
// 60 to 80 ms, so the window in which another stream could win is short.
constexpr size_t kProbation = 4;
// Sources on probation at once; a spray from many ports beyond that only
// pushes out its own.
constexpr size_t kMaxCandidates = 64;
// How long after the answer (or a re-INVITE that moves the media) a source
// other than the SDP's is held back: its packets are kept, not acted on,
// and the SDP's own address and port take the call if they speak in that
// time. A stranger's well-formed stream that reaches the port first thus
// loses to a truthful phone, even one whose media starts 2 s late; a
// caller behind a NAT loses nothing, its code and audio only come that
// much later.
constexpr auto kHoldBack = 2500ms;
// Packets kept at once: the hold-back's worth at 50 packets a second twice
// over, so a phone sending 10 ms packets loses none. Beyond that, while
// held back, the oldest audio goes first, digits last; once heard, the
// oldest is handed on early rather than lost.
constexpr size_t kMaxKept = 256;
// How far a NAT's new port may continue the learned stream's sequence
// numbers: the packets lost while the mapping changed, 10 s at 50 a second.
constexpr uint16_t kMaxRebindGap = 500;
// Catching up: the start of every pause is kept (the end of a word, a
// breath between two), the rest skipped while the delay is above the
// floor; below it there is nothing worth skipping for.
constexpr auto kPauseKept = 60ms;
constexpr auto kCatchUpFloor = 40ms;
// 20 ms of G.711 whose mean sample magnitude is below this (about -45 dB
// of full scale) is silence: a phone's background between two words.
// Soft speech runs 10 to 20 dB above it.
constexpr int kQuietLevel = 180;
// Comfort noise (RFC 3389) stands for a pause.
constexpr int kComfortNoise = 13;

uint32_t Ssrc(const std::string& p) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(p[8])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[9])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[10])) << 8) | static_cast<uint8_t>(p[11]);
}
uint16_t Seq(const std::string& p) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[2]) << 8) | static_cast<uint8_t>(p[3]));
}
bool IsRtp(const std::string& p) { return p.size() >= kRTPHeader && (static_cast<uint8_t>(p[0]) & 0xc0) == 0x80; }
int PayloadType(const std::string& p) { return static_cast<uint8_t>(p[1]) & 0x7f; }
// G.711 carries one byte per sample at 8000 Hz.
std::chrono::microseconds G711Length(size_t bytes) { return std::chrono::microseconds(bytes * 125); }
std::string Where(const std::string& host, int port) { return host + ":" + std::to_string(port); }

}  // namespace

bool IsTelephoneEventType(int pt, int offered) { return offered > 0 ? pt == offered : pt == 101 || pt == 96; }

TCallerSource::TCallerSource(std::string sdphost, int sdpport, mono_point answered)
    : sdphost_(std::move(sdphost)),
      sdpport_(sdpport),
      host_(sdphost_),
      port_(sdpport),
      holdBackEnd_(answered + kHoldBack) {}

// An RTP packet (version 2) of a payload type the call carries: G.711
// u-law or A-law audio, or a telephone event.
bool TCallerSource::IsCallPacket(const std::string& p) const {
  if (!IsRtp(p)) return false;
  const int pt = PayloadType(p);
  return pt == 0 || pt == 8 || IsTelephoneEventType(pt, event_);
}

bool TCallerSource::IsEvent(const std::string& p) const {
  return p.size() > 1 && IsTelephoneEventType(PayloadType(p), event_);
}

TCallerSource::TTaken TCallerSource::Take(const std::string& address, int port, const std::string& data,
                                          mono_point now) {
  TTaken out;
  // What was due before this packet goes first.
  out.packets = Due(now);
  if (address == sdphost_ && port == sdpport_) {
    if (state_ == TState::learned || state_ == TState::heldback) {
      WriteLog("RTP Receive: Media from the SDP's " + Where(sdphost_, sdpport_) + ", taking the call back from " +
               Where(host_, port_));
    }
    // The source this contest heard was not the caller. What was heard
    // before a re-INVITE opened the contest is the caller's and goes on.
    if (state_ == TState::learned) {
      kept_.clear();
      headCut_ = false;
      delay_ = {};
    }
    out.takenBack = state_ == TState::learned;
    if (state_ != TState::confirmed) {
      state_ = TState::confirmed;
      candidates_.clear();
      held_.clear();
      host_ = sdphost_;
      port_ = sdpport_;
    }
    NoteStream(data);
    if (kept_.empty())
      Emit(data, now, out.packets);
    else
      Pace({data, now}, out.packets);
    return out;
  }
  if (address == host_ && port == port_ && (state_ == TState::learned || state_ == TState::heldback)) {
    NoteStream(data);
    if (state_ == TState::heldback)
      Hold({data, now});
    else
      Pace({data, now}, out.packets);
    return out;
  }
  if (address == formerHost_ && port == formerPort_) {
    // The caller's stream going on where it was before the re-INVITE:
    // kept while the named media may still speak, heard once it has not.
    if (state_ != TState::learning || !IsCallPacket(data) || !Continues(data)) return out;
    NoteStream(data);
    if (now < holdBackEnd_) {
      Hold({data, now});
      return out;
    }
    Rejoin(now);
    Pace({data, now}, out.packets);
    return out;
  }
  if (state_ == TState::confirmed || state_ == TState::heldback || !IsCallPacket(data)) return out;

  const bool rebinding = state_ == TState::learned;
  TCandidate* c = Probation(address, port, data, now, rebinding);
  if (!c || c->packets.size() < kProbation) return out;
  if (rebinding) {
    WriteLog("RTP Receive: The caller's stream moved from " + Where(host_, port_) + " to " + Where(address, port));
  } else {
    WriteLog("RTP Receive: Media from " + Where(address, port) + " instead of " + Where(sdphost_, sdpport_) +
             ", following it");
  }
  Follow(address, port);
  ssrc_ = c->ssrc;
  seq_ = c->seq;
  std::vector<TKept> packets = std::move(c->packets);
  candidates_.clear();
  // A stream that answers the re-INVITE: the one before it is done with.
  if (!rebinding) held_.clear();
  if (!rebinding && now < holdBackEnd_) {
    state_ = TState::heldback;
    for (TKept& k : packets) Hold(std::move(k));
    return out;
  }
  state_ = TState::learned;
  for (TKept& k : packets) Pace(std::move(k), out.packets);
  return out;
}

TCallerSource::TCandidate* TCallerSource::Probation(const std::string& address, int port, const std::string& data,
                                                    mono_point now, bool continuation) {
  const uint32_t ssrc = Ssrc(data);
  const uint16_t seq = Seq(data);
  // A NAT's new mapping carries on the learned stream; anything else is
  // another stream, which never takes a learned call.
  const bool continues = ssrc == ssrc_ && static_cast<uint16_t>(seq - seq_ - 1) < kMaxRebindGap;
  auto c = std::find_if(candidates_.begin(), candidates_.end(),
                        [&](const TCandidate& x) { return x.address == address && x.port == port; });
  if (c != candidates_.end() && c->ssrc == ssrc && seq == static_cast<uint16_t>(c->seq + 1)) {
    c->seq = seq;
    c->packets.push_back({data, now});
    return &*c;
  }
  if (continuation && !continues) {
    if (c != candidates_.end()) candidates_.erase(c);
    return nullptr;
  }
  if (c == candidates_.end()) {
    if (candidates_.size() >= kMaxCandidates) {
      // A spray from many ports makes many one-packet candidates: the
      // newest of the shortest goes, so a stream under way keeps its place.
      const auto victim = std::min_element(candidates_.begin(), candidates_.end(), [](const auto& a, const auto& b) {
        return a.packets.size() != b.packets.size() ? a.packets.size() < b.packets.size() : a.since > b.since;
      });
      candidates_.erase(victim);
    }
    candidates_.push_back({address, port, ssrc, seq, ++candidateSerial_, {{data, now}}});
    return &candidates_.back();
  }
  // Another stream, or one out of order: its probation starts again.
  c->ssrc = ssrc;
  c->seq = seq;
  c->packets.assign(1, {data, now});
  return &*c;
}

bool TCallerSource::Continues(const std::string& data) const {
  return Ssrc(data) == ssrc_ && static_cast<uint16_t>(Seq(data) - seq_ - 1) < kMaxRebindGap;
}

void TCallerSource::NoteStream(const std::string& data) {
  if (!IsRtp(data)) return;
  ssrc_ = Ssrc(data);
  seq_ = Seq(data);
}

void TCallerSource::Follow(const std::string& address, int port) {
  host_ = address;
  port_ = port;
}

void TCallerSource::Hold(TKept k) {
  if (held_.size() >= kMaxKept) {
    const auto audio = std::find_if(held_.begin(), held_.end(), [this](const TKept& x) { return !IsEvent(x.data); });
    held_.erase(audio != held_.end() ? audio : held_.begin());
  }
  held_.push_back(std::move(k));
}

void TCallerSource::Hear(mono_point now) {
  if (held_.empty()) return;
  // The first held packet goes now, each later one as long after it as it
  // came. Behind packets still waiting their time, the delay is the
  // longer of the two, so the held ones never come bunched.
  const mono_point::duration wait = now - held_.front().arrival;
  if (kept_.empty()) {
    delay_ = wait;
    headCut_ = false;
    // The new hold-back's delay has nothing to do with the caller's pause
    // before it: taken off it, it would hand the held packets on in one
    // burst.
    hasLast_ = false;
    quiet_ = {};
  } else {
    delay_ = std::max(delay_, wait);
  }
  for (TKept& k : held_) kept_.push_back(std::move(k));
  held_.clear();
}

void TCallerSource::Rejoin(mono_point now) {
  WriteLog("RTP Receive: No media from the SDP's " + Where(sdphost_, sdpport_) + ", the caller's stream from " +
           Where(formerHost_, formerPort_) + " is heard again");
  Follow(formerHost_, formerPort_);
  state_ = TState::learned;
  Hear(now);
}

void TCallerSource::Pace(TKept k, std::vector<std::string>& out) {
  if (kept_.empty()) {
    // Nothing waits only once the caller sent nothing for longer than the
    // delay (Due hands on what is due first): the delay ends there, where a
    // receiver's buffer has run dry anyway, and the pause is as much
    // shorter for the zone, as far as the caller's time stamps run on.
    Skipped(std::min(delay_, MediaPause(k)), 0);
    delay_ = {};
    kept_.push_back(std::move(k));
    HandOnHead(out);
    return;
  }
  kept_.push_back(std::move(k));
  if (kept_.size() > kMaxKept) HandOnHead(out);
}

std::vector<std::string> TCallerSource::Due(mono_point now) {
  std::vector<std::string> out;
  arrivals_.clear();
  HandOnDue(now, out);
  if (now < holdBackEnd_) return out;
  if (state_ == TState::heldback) {
    WriteLog("RTP Receive: No media from the SDP's " + Where(sdphost_, sdpport_) + ", media from " +
             Where(host_, port_) + " is the caller's");
    state_ = TState::learned;
    Hear(now);
  } else if (state_ == TState::learning && !held_.empty()) {
    Rejoin(now);
  }
  HandOnDue(now, out);
  return out;
}

void TCallerSource::HandOnDue(mono_point now, std::vector<std::string>& out) {
  while (!kept_.empty()) {
    if (!headCut_) CutPause(kept_.front());
    headCut_ = true;
    if (kept_.front().arrival + delay_ > now) break;
    HandOnHead(out);
  }
}

std::vector<std::string> TCallerSource::HandOnNext(mono_point now) {
  if (!kept_.empty() && kept_.front().arrival + delay_ > now) delay_ = now - kept_.front().arrival;
  return Due(now);
}

bool TCallerSource::InPause(const TKept& k) {
  const std::string& p = k.data;
  if (!IsRtp(p) || IsEvent(p)) {
    quiet_ = {};
    return false;
  }
  const auto& h = k.header;
  const int pt = PayloadType(p);
  bool silent = pt == kComfortNoise;
  std::chrono::microseconds length{0};
  if (h && (pt == 0 || pt == 8) && h->payloadsize > 0) {
    long sum = 0;
    for (size_t i = 0; i < h->payloadsize; ++i) {
      const auto b = static_cast<uint8_t>(p[h->payloadoffset + i]);
      sum += std::abs(static_cast<int>(pt == 8 ? ALawDecodeSample(b) : ULawDecodeSample(b)));
    }
    silent = sum < static_cast<long>(kQuietLevel) * static_cast<long>(h->payloadsize);
    length = G711Length(h->payloadsize);
  }
  if (!silent) {
    quiet_ = {};
    return false;
  }
  const bool past = quiet_ >= kPauseKept;
  quiet_ += length;
  return past;
}

void TCallerSource::HandOnHead(std::vector<std::string>& out) {
  TKept k = std::move(kept_.front());
  kept_.pop_front();
  headCut_ = false;
  const auto& h = k.header;
  if (h && !IsEvent(k.data)) {
    lastTs_ = h->timestamp;
    lastSamples_ = static_cast<uint32_t>(h->payloadsize);
    lastHanded_ = k.arrival;
    hasLast_ = true;
  }
  const mono_point::duration length = h ? G711Length(h->payloadsize) : mono_point::duration{};
  if (InPause(k) && delay_ >= kCatchUpFloor + length) {
    // Skipped: the next packet takes its place in the paced stream.
    delay_ -= length;
    Skipped(length, 1);
  } else {
    Emit(std::move(k.data), k.arrival, out);
  }
}

TCallerSource::mono_point::duration TCallerSource::MediaPause(const TKept& next) const {
  const auto& h = next.header;
  if (!hasLast_ || !h || IsEvent(next.data)) return {};
  // The media time from the end of the packet handed on last to the start
  // of this one: a phone's clock runs on through a pause in which it sends
  // nothing, while a packet merely late on the network has none. No more
  // than the time that passed between the two, so what follows is never
  // bunched up.
  const auto samples = static_cast<int32_t>(h->timestamp - lastTs_ - lastSamples_);
  if (samples <= 0) return {};
  const mono_point::duration pause = std::min<mono_point::duration>(
      std::chrono::microseconds(static_cast<int64_t>(samples) * 125), next.arrival - lastHanded_ - G711Length(lastSamples_));
  return std::max(pause, mono_point::duration{});
}

void TCallerSource::CutPause(const TKept& next) {
  if (delay_ <= mono_point::duration{}) return;
  const mono_point::duration pause = MediaPause(next);
  if (pause <= mono_point::duration{}) return;
  const auto kept = quiet_ < kPauseKept ? kPauseKept - quiet_ : mono_point::duration{};
  quiet_ += pause;
  if (pause <= kept) return;
  const auto cut = std::min<mono_point::duration>(pause - kept, delay_);
  delay_ -= cut;
  Skipped(cut, 0);
}

void TCallerSource::Skipped(mono_point::duration length, uint16_t packets) {
  // G.711's clock: 8 samples a millisecond.
  tsShift_ += static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(length).count() * 8 / 1000);
  seqShift_ = static_cast<uint16_t>(seqShift_ + packets);
}

void TCallerSource::Emit(std::string data, mono_point arrival, std::vector<std::string>& out) {
  // What was skipped is taken out of the audio's timing too: a zone's
  // jitter buffer that saw the time stamps jump ahead of the packets'
  // arrival would hold them back and drop what overflows it.
  if ((tsShift_ != 0 || seqShift_ != 0) && IsRtp(data) && !IsEvent(data)) {
    const auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(data[i])); };
    const uint16_t seq = static_cast<uint16_t>(((at(2) << 8) | at(3)) - seqShift_);
    const uint32_t ts = ((at(4) << 24) | (at(5) << 16) | (at(6) << 8) | at(7)) - tsShift_;
    data[2] = static_cast<char>(seq >> 8);
    data[3] = static_cast<char>(seq & 0xff);
    for (int i = 0; i < 4; ++i) data[4 + i] = static_cast<char>((ts >> (24 - 8 * i)) & 0xff);
  }
  out.push_back(std::move(data));
  arrivals_.push_back(arrival);
}

void TCallerSource::EndHoldBack(mono_point now) {
  if (state_ == TState::heldback) {
    state_ = TState::learned;
    Hear(now);
  } else if (state_ == TState::learning && !held_.empty()) {
    Rejoin(now);
  }
}

TCallerSource::mono_point TCallerSource::NextDue() const {
  mono_point next = kept_.empty() ? mono_point::max() : kept_.front().arrival + delay_;
  if (state_ == TState::heldback || (state_ == TState::learning && !held_.empty()))
    next = std::min(next, holdBackEnd_);
  return next;
}

std::vector<std::string> TCallerSource::Move(const std::string& host, int port, mono_point now) {
  std::vector<std::string> out;
  arrivals_.clear();
  if (host == sdphost_ && port == sdpport_) return out;
  WriteLog("RTP Receive: Caller's media moved to " + Where(host, port));
  // What the media now named sent before its name came is the caller's
  // (an answer in the ACK arrives after the caller has begun to send),
  // held back or on probation: it goes on at its pace behind what waits.
  const bool named = host_ == host && port_ == port;
  if (state_ == TState::heldback && named) Hear(now);
  for (TCandidate& c : candidates_)
    if (c.address == host && c.port == port)
      for (TKept& k : c.packets) Pace(std::move(k), out);
  // What a source held back but not named had kept stays kept as the
  // source before the move's; anything an earlier move left goes.
  if (state_ != TState::heldback) held_.clear();
  // The caller's stream already going on from a NAT's next port (its
  // packets can come before the re-INVITE is through) stays on probation
  // for the new contest; every other candidate starts again.
  const bool streamKnown = state_ != TState::learning;
  std::erase_if(candidates_, [&](const TCandidate& c) {
    return !streamKnown || c.ssrc != ssrc_ || (c.address == host && c.port == port);
  });
  formerHost_ = host_;
  formerPort_ = port_;
  sdphost_ = host_ = host;
  sdpport_ = port_ = port;
  state_ = TState::learning;
  holdBackEnd_ = now + kHoldBack;
  return out;
}
