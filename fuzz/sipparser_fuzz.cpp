// libFuzzer target of the SIP parser: any datagram, in both header modes,
// parses or is refused with ESIPParseError; anything else is a finding, and
// the sanitizers catch every read outside the text. The SDP it carries is
// read per media line and answered; the answer never carries a line break
// the offer put inside a word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sip/sdpoffer.h"
#include "sip/sipinfo.h"
#include "sip/sipparser.h"

// The user agent parses datagrams of up to this size and drops longer ones.
constexpr size_t kAgentDatagram = 8192;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kAgentDatagram) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool compact : {false, true}) {
    try {
      const TSIPResponse r = ParseSIPMessage(text, compact);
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
