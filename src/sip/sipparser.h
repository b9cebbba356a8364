// Reading SIP datagrams into the fields the user agents act on. Headers are
// read one by one (sipheaders.h), so text inside one header's value never
// passes for another header; the body is read as SDP.
//
// The parser is a pure function of the text and the agent's compact-header
// mode: it allocates only what the text holds, never reads outside it, and
// reports what the agent must act on (codec, Cisco multicast command, server
// identity) in the result instead of touching the agent. It has a fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sip/sdpoffer.h"

// SIP method of a message and the user agent's pending command, in this order.
enum class TCommand { cRegister, cSubscribe, cNotify, cInvite, cBye, cOptions, cNone, cCancel, cAck, cUpdate, cInfo };

// A number the message must carry (the CSeq line's, an SDP media port, a
// Cisco multicast port) was not one; the message is dropped.
class ESIPParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TSIPCodec { g711u, g711a };

struct TSIPResponse {
  int32_t statuscode = 0;
  int32_t cseq = 0;
  std::string command;    // CSeq method, upper case
  std::string useragent;  // upper case
  std::string nonce;
  std::string branch;
  std::string totag;  // stays empty: the To tag travels inside toline
  std::string fromtag;
  std::string contactline;
  std::string contact;
  // The whole Contact URI, its parameters included: the remote target an
  // in-dialog request is sent to (a proxy may have marked it, e.g. with
  // the address a NAT router maps the phone to).
  std::string contacturi;
  std::string contacthost;
  std::string recordroute;      // the first Record-Route value, <...>
  std::string recordrouteline;  // the first Record-Route header line
  // Every Record-Route value (<...>, one per proxy, comma-joined lists
  // split) and every Record-Route header line, in message order.
  std::vector<std::string> recordroutes;
  std::vector<std::string> recordroutelines;
  int32_t contactport = 0;
  std::string fromline;
  std::string toline;
  std::string cseqline;
  std::string callidline;
  std::string callid;
  int32_t contentlength = 0;
  int32_t rtpport = -1;
  int32_t rtpportcnt = -1;
  std::string sourcetag;
  std::string vialine;
  std::string vialineadd;
  std::string realm;
  std::string qop;
  std::string opaque;
  bool stale = false;  // a challenge that refuses only the nonce, not the password
  std::string pgserver;
  int32_t expires = 0;
  int32_t minexpires = 0;
  std::string minexpiresline;
  int32_t rport = -1;
  std::string rinstance;
  std::string assertedidentity;
  // The body's media type (Content-Type or "c:", before any parameter),
  // lower case; empty when the headers name none.
  std::string contenttype;

  // What the agent acts on, reported rather than done by the parser.
  std::string server;                  // Server header value, upper case
  std::optional<TSIPCodec> audioformat;  // set when the message has an m=audio line
  // The SDP's media lines; the fields below are its audio line's.
  TSDPOffer sdp;
  // The dynamic payload type (96 to 127) of the audio line's
  // telephone-event at the codec's clock rate; 0 when it names none.
  int32_t telephoneevent = 0;
  // The audio line's direction, lower case: "sendonly", "recvonly",
  // "inactive", or empty (sendrecv, said or not).
  std::string mediadirection;
  bool rportunparsable = false;        // an rport that is not a number was seen
  // The rinstance of the Request-URI only (a request's first line).
  std::string requestrinstance;
  // Cisco multicast commands, read only from a request's body.
  bool ciscostop = false;
  bool ciscostart = false;
  std::string ciscoaddr;
  std::optional<int32_t> ciscoport;  // absent: the port keeps its previous value
};

// Raises ESIPParseError only for the numbers named above.
TSIPResponse ParseSIPMessage(std::string_view text, bool compact);

// Where in-dialog requests go: the whole Contact URI, else the cut one.
inline const std::string& SIPRemoteTarget(const TSIPResponse& r) { return r.contacturi.empty() ? r.contact : r.contacturi; }

// CSeq method text to command; anything unknown is cNone.
TCommand SIPCommandOf(std::string_view method);

// The user part of the first SIP URI of a line, upper case; empty when the
// line holds no "SIP:" or no "@" after it.
std::string GetSIPUserFromHeader(std::string_view line);

// The tag parameter of a From or To line (";tag=" in any case), up to the
// next ";" or the line end; empty when there is none.
std::string SIPTagOfLine(std::string_view line);

// The registration period the registrar granted this binding: the expires
// parameter of the Contact line whose URI holds ownContact (user@host:port),
// else the value of an Expires header (a line starting "Expires:" or "e:"
// in compact form); nullopt when neither is there or it is not a number.
std::optional<int32_t> SIPGrantedExpiry(std::string_view text, std::string_view ownContact);

// The registration period from the registrar's grant and the configured
// interval: the interval when the grant is as long or longer, else the grant
// held within 30..300 seconds (no grant counts as 0).
int32_t SIPRegistrationPeriod(std::optional<int32_t> granted, int32_t interval);
