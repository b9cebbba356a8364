// TCallerSource: whose RTP packets an answered call takes, and when.
//
// The caller's media should come from the address and port its SDP gave,
// but a NAT, or the kernel choosing the source address for a phone that
// listens on every address, may send it from elsewhere. Anyone who can reach
// the port can send too, and their digits could page a zone or stop an
// alert. So until the SDP's own address and port have spoken, another
// source is learned only once it has sent a run of packets of one SSRC in
// sequence (a stream, not a spray), and then it is the only one besides
// the SDP's: a packet from the SDP's takes the call back from it at any
// time, and after that nothing else is heard. Within the hold-back a
// learned source is only kept, not heard, so a stream that merely came
// first cannot act before a truthful phone has spoken. The probation's
// packets are kept and handed on once the source is heard, so the caller
// loses no digit to it.
//
// What was kept is handed on at the pace it arrived, not in one burst: a
// zone receiver with a short jitter buffer drops a burst as overflow. While
// behind, the caller's pauses are cut short: past the first 60 ms of a
// pause, silent audio, comfort noise and the time in which nothing came
// are skipped, and the delay shrinks by what was skipped, so speech in
// talk spurts is heard close to live within a few pauses. Speech is never
// skipped, and the delay never grows. When the call ends, what is still
// kept goes at the same pace, the caller's last words included.
//
// A re-INVITE naming other media opens the contest again, held back as the
// first was, while what was heard before it goes on at its pace: no zone
// gets it in a burst. The source until then is no candidate for the new
// media, but its stream going on (its SSRC, the sequence numbers that
// follow) is kept, and heard again should the named media stay silent
// through the hold-back: a phone that names other media but keeps sending
// from where it did is not lost.
//
// A learned caller whose NAT renews its mapping goes on from another port:
// a source that continues the learned stream (its SSRC, the sequence
// numbers that follow) takes over after the same probation. A stream of
// any other SSRC still never does.
//
// Times are monotonic: a wall clock set back or forward changes nothing.
// Not thread-safe: the receive thread owns it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "playback/rtpheader.h"

// The call's telephone-event payload type: the one the offer named, else
// (none named) the usual 101 and 96.
bool IsTelephoneEventType(int pt, int offered);

class TCallerSource {
 public:
  using mono_point = TClock::mono_point;
  enum class TState { learning, heldback, learned, confirmed };

  // The SDP's media, and when the call was answered (the hold-back runs
  // from then).
  TCallerSource(std::string sdphost, int sdpport, mono_point answered);

  // The telephone-event payload type the offer (or re-INVITE) named, 0: none.
  void SetTelephoneEvent(int pt) { event_ = pt; }

  struct TTaken {
    std::vector<std::string> packets;  // the caller's, to act on now, in order
    // The SDP's own took the call back from a source that was heard:
    // whatever that one keyed is not the caller's code.
    bool takenBack = false;
  };
  // A datagram that arrived at now.
  TTaken Take(const std::string& address, int port, const std::string& data, mono_point now);
  // The kept packets whose time has come: the hold-back is over, or their
  // paced time.
  std::vector<std::string> Due(mono_point now);
  // When Due next hands something on; mono_point::max() when nothing waits.
  mono_point NextDue() const;
  // The call is over but what was kept is still to be heard at its pace:
  // a hold-back under way ends now (what a source that passed its
  // probation sent is the caller's, the SDP's own never spoke), and Due
  // and NextDue hand on the rest.
  void EndHoldBack(mono_point now);
  // Nothing is paged, so no listener waits for the pace: the next packet
  // kept goes now, those after it keep their spacing from it.
  std::vector<std::string> HandOnNext(mono_point now);
  // A re-INVITE (or the answer in an ACK) named this media. Other media
  // than before opens the contest again: what the source heard so far
  // still had waiting goes on at its pace, and so does what the media now
  // named sent before its name came (returned when due at once); the same
  // media changes nothing. The source until now stays the caller's
  // fallback: should the named media stay silent through the hold-back,
  // its stream is heard again.
  std::vector<std::string> Move(const std::string& host, int port, mono_point now);

  // When each packet the last call of Take, Due, HandOnNext or Move handed
  // on arrived, in the same order: what the caller keyed in a packet held
  // back was keyed then, not when it is acted on.
  const std::vector<mono_point>& Arrivals() const { return arrivals_; }

  // Where the caller's media comes from now (the connect sound goes there).
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& SdpHost() const { return sdphost_; }
  int SdpPort() const { return sdpport_; }
  TState State() const { return state_; }
  // The SSRC of the heard source's stream (a NAT's next port continues it).
  uint32_t StreamSsrc() const { return ssrc_; }

 private:
  // A packet kept, with its header read once as it came (nullopt: not
  // one a header could be read from).
  struct TKept {
    TKept(std::string d, mono_point a) : data(std::move(d)), arrival(a), header(ReadRTPHeader(data)) {}
    std::string data;
    mono_point arrival;
    std::optional<TRTPHeader> header;
  };
  // A source on probation: its stream so far, one SSRC, in sequence.
  struct TCandidate {
    std::string address;
    int port = 0;
    uint32_t ssrc = 0;
    uint16_t seq = 0;
    uint64_t since = 0;  // order of arrival, for eviction
    std::vector<TKept> packets;
  };

  bool IsCallPacket(const std::string& p) const;
  bool IsEvent(const std::string& p) const;
  // The candidate for this datagram after it, or nullptr when the datagram
  // starts none.
  TCandidate* Probation(const std::string& address, int port, const std::string& data, mono_point now,
                        bool continuation);
  void Hold(TKept k);
  // What was held back is heard: it goes on at its own pace from now.
  void Hear(mono_point now);
  // The named media stayed silent through the hold-back: the source
  // before the re-INVITE is the caller's again.
  void Rejoin(mono_point now);
  // The packet goes on the learned stream: its SSRC, a sequence number
  // that follows on.
  bool Continues(const std::string& data) const;
  void HandOnDue(mono_point now, std::vector<std::string>& out);
  // A packet of the heard source: at once, or behind the ones still waiting.
  void Pace(TKept k, std::vector<std::string>& out);
  void Follow(const std::string& address, int port);
  void NoteStream(const std::string& data);
  // The packet at the head of the kept ones is handed on, or skipped as
  // part of a pause while behind.
  void HandOnHead(std::vector<std::string>& out);
  // Whether a packet handed on in order lies past the start of a pause.
  bool InPause(const TKept& k);
  // A packet handed on, its sequence number and time stamp moved back by
  // what was skipped before it.
  void Emit(std::string data, mono_point arrival, std::vector<std::string>& out);
  void Skipped(mono_point::duration length, uint16_t packets);
  // The head of the kept packets (or one arriving when none waits) comes
  // after a pause: past its start the pause is taken off the delay.
  void CutPause(const TKept& next);
  // The caller's pause before next, by its time stamps and its arrival.
  mono_point::duration MediaPause(const TKept& next) const;

  std::string sdphost_;
  int sdpport_ = 0;
  std::string host_;
  int port_ = 0;
  TState state_ = TState::learning;
  int event_ = 0;
  std::vector<TCandidate> candidates_;
  uint64_t candidateSerial_ = 0;
  // Until then (from the answer or the re-INVITE that moved the media) a
  // source other than the SDP's is held back.
  mono_point holdBackEnd_;
  // Heard and waiting for their paced time, in order; they go on whoever
  // the contest of a re-INVITE finds.
  std::deque<TKept> kept_;
  // Held back: the packets of the source learned within the hold-back,
  // or, after a re-INVITE, those the source before it sent on.
  std::deque<TKept> held_;
  mono_point::duration delay_{0};
  // How long the pause the packets handed on last belong to has lasted.
  mono_point::duration quiet_{0};
  // The audio skipped so far, in time stamp units and packets: the stream
  // handed on runs on without the gaps.
  uint32_t tsShift_ = 0;
  uint16_t seqShift_ = 0;
  // The audio packet handed on (or skipped) last: its time stamp and
  // samples, where the media time to the next one starts.
  bool hasLast_ = false;
  uint32_t lastTs_ = 0, lastSamples_ = 0;
  mono_point lastHanded_{};  // its arrival
  // The head of the kept packets already had its pause cut.
  bool headCut_ = false;
  // The heard source's stream, which a rebinding must continue.
  uint32_t ssrc_ = 0;
  uint16_t seq_ = 0;
  // The source before a re-INVITE moved the media: its packets are never
  // taken for the new stream; they are kept, and heard again should the
  // named media stay silent through the hold-back.
  std::string formerHost_;
  int formerPort_ = 0;
  std::vector<mono_point> arrivals_;
};
