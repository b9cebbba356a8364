// libFuzzer target of the SIP parser: any datagram, in both header modes,
// parses or is refused with ESIPParseError; anything else is a finding, and
// the sanitizers catch every read outside the text. No field read from a
// header holds a line break, and a caller's From, whatever it says, stays
// one header: the fields of the other headers come out as sent. The SDP it
// carries is read per media line and answered; the answer never carries a
// line break the offer put inside a word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sip/sdpoffer.h"
#include "sip/sipheaders.h"
#include "sip/sipinfo.h"
#include "sip/sipparser.h"

// The user agent parses datagrams of up to this size and drops longer ones.
constexpr size_t kAgentDatagram = 8192;

namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The one-line fields a reply copies back to the peer.
void CheckLines(const TSIPResponse& r) {
  for (const std::string* f : {&r.fromline, &r.toline, &r.callidline, &r.cseqline, &r.contactline, &r.vialine,
                               &r.recordrouteline, &r.branch, &r.fromtag, &r.callid, &r.contact, &r.command})
    if (HasLineBreak(*f)) std::abort();
  for (const auto& v : r.recordroutelines)
    if (HasLineBreak(v)) std::abort();
  for (const auto& v : r.recordroutes)
    if (HasLineBreak(v)) std::abort();
}

// The input's first line as a caller's From value, in an INVITE whose
// other headers are known: they must read back exactly.
void CheckFromStaysOneHeader(std::string_view text) {
  std::string_view value = text.substr(0, text.find_first_of("\r\n"));
  const std::string from = "From: " + std::string(value);
  const std::string invite = "INVITE sip:300@127.0.0.9 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.5:5060;branch=z9hG4bK-1\r\n" +
                             from + "\r\nTo: <sip:300@127.0.0.9>\r\nCall-ID: fz@127.0.0.5\r\nCSeq: 1 INVITE\r\n"
                             "Contact: <sip:201@127.0.0.5:5062>\r\nRecord-Route: <sip:127.0.0.7;lr>\r\n"
                             "Content-Length: 0\r\n\r\n";
  TSIPResponse r;
  try {
    r = ParseSIPMessage(invite, false);
  } catch (const ESIPParseError&) {
    std::abort();  // every number of this message is one
  }
  CheckLines(r);
  std::string_view wantFrom = from;
  while (!wantFrom.empty() && (wantFrom.back() == ' ' || wantFrom.back() == '\t')) wantFrom.remove_suffix(1);
  // Too long a From is left out, never cut into something else.
  const bool fromKept = r.fromline == wantFrom || (r.fromline.empty() && from.size() > kMaxSIPHeaderLine);
  if (!fromKept || r.vialine != "Via: SIP/2.0/UDP 127.0.0.5:5060;branch=z9hG4bK-1" || !r.vialineadd.empty() ||
      r.branch != "z9hG4bK-1" || r.toline != "To: <sip:300@127.0.0.9>" || r.callid != "fz@127.0.0.5" ||
      r.cseq != 1 || r.command != "INVITE" || r.contact != "sip:201@127.0.0.5:5062" ||
      r.recordroutes.size() != 1 || r.recordroute != "<sip:127.0.0.7;lr>")
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kAgentDatagram) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckFromStaysOneHeader(text);
  for (bool compact : {false, true}) {
    try {
      const TSIPResponse r = ParseSIPMessage(text, compact);
      CheckLines(r);
      (void)SIPCommandOf(r.command);
      (void)GetSIPUserFromHeader(r.fromline);
      (void)SIPTagOfLine(r.toline);
      (void)SIPInfoKey(r.contenttype, SIPMessageBody(text));
    } catch (const ESIPParseError&) {
    }
  }
  (void)SIPGrantedExpiry(text, "300@127.0.0.9:5091");
  const TSDPOffer offer = ParseSDPOffer(text);
  const std::string answer = SDPAnswerMedia(offer, 7000);
  // Every line of the answer ends in CR LF and holds no other control byte.
  for (size_t i = 0; i < answer.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(answer[i]);
    const bool lineEnd = (c == '\r' && i + 1 < answer.size() && answer[i + 1] == '\n') ||
                         (c == '\n' && i > 0 && answer[i - 1] == '\r');
    if ((c < 0x20 || c == 0x7f) && !lineEnd) std::abort();
  }
  return 0;
}
