/*
 * Turns the body of an INFO request into a telephone event number. SIPMessageBody cuts the body
 * out where ReadSIPHeaders says it starts. SIPInfoKey picks the reading by content type, and both
 * readings end in InfoKeyOf; whatever does not parse gives nullopt.
 */
#include "sip/sipinfo.h"

#include <algorithm>
#include <cctype>

#include "sip/sipheaders.h"

namespace {

// A key is a line or two; a peer's larger body is not read further.
constexpr size_t kMaxInfoBody = 256;

std::string_view TrimKey(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// One key: its character, or its event number written out.
std::optional<int> InfoKeyOf(std::string_view v) {
  v = TrimKey(v);
  if (v.size() == 1) {
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
    if (c >= '0' && c <= '9') return c - '0';
    if (c == '*') return 10;
    if (c == '#') return 11;
    if (c >= 'A' && c <= 'D') return 12 + (c - 'A');
    return std::nullopt;
  }
  // Two digits count only from 10 to 15: "12" gives 10 + 2 = 12, the same as "A", while "16" and
  // "05" give none.
  if (v.size() == 2 && v[0] == '1' && v[1] >= '0' && v[1] <= '5') return 10 + (v[1] - '0');
  return std::nullopt;
}

// p must be lower case, as only s is folded.
bool StartsWithLower(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

}  // namespace

std::string_view SIPMessageBody(std::string_view text) {
  // Where the parser found it, whatever line ends the peer wrote.
  return text.substr(std::min(ReadSIPHeaders(text).bodyOffset, text.size()));
}

std::optional<int> SIPInfoKey(std::string_view contentType, std::string_view body) {
  body = body.substr(0, kMaxInfoBody);
  if (contentType == "application/dtmf") return InfoKeyOf(body);
  if (contentType != "application/dtmf-relay") return std::nullopt;
  for (size_t pos = 0; pos < body.size();) {
    size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = TrimKey(body.substr(pos, end - pos));
    pos = end + 1;
    if (!StartsWithLower(line, "signal")) continue;
    const std::string_view rest = TrimKey(line.substr(6));
    // Rejects longer names that pass the prefix test, such as "signals=5".
    if (rest.empty() || rest[0] != '=') continue;
    // The first Signal line decides, even when its key is unreadable. "Signal= 5" leaves "= 5" in
    // rest and gives 5.
    return InfoKeyOf(rest.substr(1));
  }
  return std::nullopt;
}
