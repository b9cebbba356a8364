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
#include <string>
#include <string_view>
#include <vector>

struct TSDPTelephoneEvent {
  int32_t pt = 0;
  int32_t clockrate = 0;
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
};

struct TSDPOffer {
  std::vector<TSDPMediaLine> media;
  // The line the call's audio takes: the first m=audio with a port, else
  // the first m=audio; -1 when the offer has none.
  int audio = -1;

  const TSDPMediaLine* Audio() const { return audio >= 0 ? &media[static_cast<size_t>(audio)] : nullptr; }
  // The G.711 payload type the call uses: the first 0 or 8 the audio line
  // lists; 0 (u-law) when it lists neither.
  int Codec() const;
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
// localPort with codec (0 or 8) and the telephone-event type te (101 when
// 0), in the mirrored direction; every other offered line refused with
// port 0, its media type, protocol and formats as offered. An offer without
// lines is answered with the audio line alone, sendrecv.
std::string SDPAnswerMedia(const TSDPOffer& offer, int localPort, int codec, int32_t te);
