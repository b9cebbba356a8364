// Keys a phone or trunk sends inside the call's signalling (INFO requests)
// instead of as RTP telephone events.
#pragma once

#include <optional>
#include <string_view>

// The key an INFO body carries, as its RFC 4733 event number (0-9, "*" 10,
// "#" 11, A-D 12-15): "Signal=<key>" in application/dtmf-relay, the bare
// key in application/dtmf. contentType is lower case without parameters.
// Only the body's first few hundred bytes are read; anything else is none.
std::optional<int> SIPInfoKey(std::string_view contentType, std::string_view body);

// The body of a SIP message: what follows its headers.
std::string_view SIPMessageBody(std::string_view text);
