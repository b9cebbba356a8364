// The media lines of an SDP offer (RFC 4566) and this server's answer to it
// (RFC 3264). Each m= section is read with its own connection address,
// direction and telephone-event formats; the session-level c= and direction
// are the defaults a section's own lines override. The answer has one line
// per offered line, in order: the call's audio line is taken, every other
// line refused at port 0, so a video phone keeps its audio whatever its
// camera does.
//
// Pure functions of the text: the body comes from a peer, so every number is
// read strictly and lists are bounded. They have a fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TSDPTelephoneEvent {
  int32_t pt = 0;
  int32_t clockrate = 0;
};

// A G.711 format of an audio line: its payload type as offered (0, 8 or a
// dynamic one) and the variant it carries (0: PCMU, 8: PCMA).
struct TSDPG711 {
  int32_t pt = 0;
  int codec = 0;
};

struct TSDPMediaLine {
  std::string media;  // as written: "audio", "video", ...
  int32_t port = -1;  // -1: not a number
  int32_t portcount = 1;
  std::string proto;  // "RTP/AVP", as written
  std::vector<std::string> formats;
  // The section's c= address, else the session's; empty when neither
  // (or an address family other than IP4).
  std::string address;
  // "sendrecv", "sendonly", "recvonly" or "inactive": the section's
  // attribute, else the session's, else sendrecv.
  std::string direction;
  // The section's rtpmap lines naming telephone-event, in their order.
  std::vector<TSDPTelephoneEvent> telephoneevents;
  // The section's rtpmap lines naming PCMU or PCMA at 8000 Hz for a
  // dynamic payload type, in their order.
  std::vector<TSDPG711> g711maps;

  // The first format the line lists that is G.711 (0, 8, or a dynamic type
  // its rtpmap names PCMU or PCMA at 8000 Hz), when the line is RTP/AVP;
  // none otherwise.
  std::optional<TSDPG711> G711() const;
  // This server can send to the line: a port of 1 to 65535 on an IP4
  // address.
  bool Reachable() const;
};

struct TSDPOffer {
  std::vector<TSDPMediaLine> media;
  // The line the call's audio takes: the first m=audio this server can
  // send to that offers G.711 over RTP/AVP, else the first m=audio it can
  // send to, else the first m=audio with a port, else the first m=audio;
  // -1 when the offer has none.
  int audio = -1;

  const TSDPMediaLine* Audio() const { return audio >= 0 ? &media[static_cast<size_t>(audio)] : nullptr; }
  // The G.711 variant the call uses (0: u-law, 8: A-law): the audio line's
  // first G.711 format's; 0 when it has none.
  int Codec() const;
  // The dynamic payload type (96 to 127) the audio line gives that G.711
  // format; 0 when its type is a static one, or it has none.
  int32_t DynamicAudioType() const;
  // The offer can be answered: it names no media at all (the answer is
  // then an offer of our own), or its audio line is one this server can
  // send to with a G.711 format over RTP/AVP. Anything else gets 488.
  bool Acceptable() const;
  // The dynamic payload type (96 to 127) of the audio line's telephone-event
  // at the codec's clock rate (8000 Hz) that the line also lists as a
  // format; 0 when there is none.
  int32_t TelephoneEvent() const;
};

// The SDP text of a message (the body, or a whole message: everything
// before the first empty line is skipped when there is one).
TSDPOffer ParseSDPOffer(std::string_view text);

// The answer's direction to an offered one: each side's sending mirrored.
std::string MirroredDirection(const std::string& offered);

// The m= sections of the answer, CR LF after each line: the audio line on
// localPort with the offer's G.711 format and its telephone-event, both at
// the payload types the offer gave them and only those the offer named, in
// the mirrored direction; every other offered line refused with port 0, its
// media type, protocol and formats as offered. An offer without lines gets
// our own offer: PCMU, PCMA and telephone-event 101, sendrecv.
// A side that only sends (receives false) answers sendonly where it would
// send and receive, inactive where it would only receive.
std::string SDPAnswerMedia(const TSDPOffer& offer, int localPort, bool receives = true);

// The o= version of the SDP one call sends, answer after answer: kept
// while the SDP stays the same, raised by one when it changes (RFC 3264),
// from the session id on.
class TSDPVersion {
 public:
  explicit TSDPVersion(int64_t first) : first_(first), version_(first) {}
  // The version for an SDP whose lines other than o= are sdp.
  int64_t For(const std::string& sdp);
  // A new call starts from the first version again.
  void Reset();

 private:
  int64_t first_;
  int64_t version_;
  std::string last_;
  bool sent_ = false;
};
