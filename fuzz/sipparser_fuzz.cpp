// libFuzzer target of the SIP parser: any datagram, in both header modes,
// parses or is refused with ESIPParseError; anything else is a finding, and
// the sanitizers catch every read outside the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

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
    } catch (const ESIPParseError&) {
    }
  }
  (void)SIPGrantedExpiry(text, "300@127.0.0.9:5091");
  return 0;
}
