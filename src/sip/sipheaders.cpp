/*
 * Splits the head of a SIP message into start line and headers, and picks list elements,
 * parameters, hosts and ports out of values and URIs. ReadSIPHeaders takes one physical line at a
 * time, joins folded ones, turns names into their lower-case long form through SIPHeaderName and
 * sets overflow when a bound cuts something off. The lookups compare names exactly, so callers
 * must ask for that form, "via" and not "Via" or "v". Pointers from First and All point into the
 * headers vector and are valid only as long as it is unchanged.
 */
#include "sip/sipheaders.h"

#include <cctype>

namespace {
// Apart from the other readers of this library, which share one build unit.
namespace headerreader {

constexpr std::size_t npos = std::string_view::npos;

// The length stays the same, so a position found in the result also fits the original text;
// SIPHeaderParam relies on this. The unsigned char cast is needed because tolower is undefined for
// negative values.
std::string Lower(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// The characters a header name may hold (a token).
bool TokenChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("-.!%*_+`'~").find(c) != npos;
}

// One physical line from pos: its text and where the next one starts. A
// line ends at CR LF, LF or a lone CR, so no line handed on holds a break.
std::string_view NextLine(std::string_view t, std::size_t& pos) {
  const std::size_t start = pos;
  std::size_t e = t.find_first_of("\r\n", start);
  if (e == npos) {
    pos = t.size();
    e = t.size();
  } else {
    pos = e + 1;
    // CR LF is one break: in "a\r\nb" the CR is at 1 and pos becomes 3. Left at 2, the LF would
    // read as an empty line and end the headers early.
    if (t[e] == '\r' && pos < t.size() && t[pos] == '\n') ++pos;
  }
  return t.substr(start, e - start);
}

}  // namespace headerreader
}  // namespace

namespace hr = headerreader;

// Only single letters are looked up, so "v" and "VIA" both give "via"; an unknown letter comes
// back in lower case.
std::string SIPHeaderName(std::string_view written) {
  const std::string n = hr::Lower(hr::Trim(written));
  if (n.size() != 1) return n;
  switch (n[0]) {
    case 'a': return "accept-contact";
    case 'b': return "referred-by";
    case 'c': return "content-type";
    case 'd': return "request-disposition";
    case 'e': return "content-encoding";
    case 'f': return "from";
    case 'i': return "call-id";
    case 'j': return "reject-contact";
    case 'k': return "supported";
    case 'l': return "content-length";
    case 'm': return "contact";
    case 'o': return "event";
    case 'r': return "refer-to";
    case 's': return "subject";
    case 't': return "to";
    case 'u': return "allow-events";
    case 'v': return "via";
    case 'x': return "session-expires";
    default: return n;
  }
}

TSIPHeaders ReadSIPHeaders(std::string_view t) {
  TSIPHeaders h;
  std::size_t pos = 0;
  h.startline = std::string(hr::NextLine(t, pos));
  // An overlong start line is cut to the bound and kept, whereas an overlong header is dropped
  // whole.
  if (h.startline.size() > kMaxSIPHeaderLine) {
    h.startline.resize(kMaxSIPHeaderLine);
    h.overflow = true;
  }
  // The header being read, kept until a line shows it is not folded on.
  bool open = false;
  bool skipping = false;  // the open header grew past its bound
  TSIPHeader cur;
  // Stores the open header, unless it outgrew its bound, and resets for the next one. Headers
  // beyond kMaxSIPHeaders are dropped, but reading goes on so that bodyOffset is still found.
  auto close = [&] {
    if (open && !skipping) {
      if (h.headers.size() < kMaxSIPHeaders)
        h.headers.push_back(std::move(cur));
      else
        h.overflow = true;
    }
    open = false;
    skipping = false;
    cur = {};
  };
  while (pos < t.size()) {
    const std::string_view line = hr::NextLine(t, pos);
    if (line.empty()) {
      close();
      // pos is already past the empty line: for "X\r\nTo: a\r\n\r\nhi" the body starts at 12.
      h.bodyOffset = pos;
      return h;
    }
    if (hr::Blank(line.front())) {
      // A folded line shares the fate of what it continues: after a non-header or a dropped header
      // it is dropped too.
      if (!open || skipping) continue;
      const std::string_view more = hr::Trim(line);
      // The 1 counts the joining space.
      if (cur.line.size() + 1 + more.size() > kMaxSIPHeaderLine) {
        skipping = true;
        h.overflow = true;
        continue;
      }
      if (more.empty()) continue;
      cur.line += ' ';
      cur.line += more;
      // "Subject: a" continued by " b" gives "a b"; an empty first part gives "b" without a
      // leading space.
      if (!cur.value.empty()) cur.value += ' ';
      cur.value += more;
      continue;
    }
    close();
    std::size_t n = 0;
    while (n < line.size() && hr::TokenChar(line[n])) ++n;
    // Blanks may stand before the colon: in "To : x" the name ends at 2 and the colon is at 3.
    std::size_t colon = n;
    while (colon < line.size() && hr::Blank(line[colon])) ++colon;
    // Not a header: a line with no name or no colon after it.
    if (n == 0 || colon >= line.size() || line[colon] != ':') continue;
    // open stays false here, so the continuation lines of this header are skipped as well.
    if (line.size() > kMaxSIPHeaderLine) {
      h.overflow = true;
      continue;
    }
    open = true;
    cur.name = SIPHeaderName(line.substr(0, n));
    cur.compact = n == 1;
    cur.value = std::string(hr::Trim(line.substr(colon + 1)));
    cur.line = std::string(hr::Trim(line));
  }
  close();
  // The text ended without an empty line, so the body is empty.
  h.bodyOffset = t.size();
  return h;
}

const TSIPHeader* TSIPHeaders::First(std::string_view name) const {
  for (const auto& x : headers)
    if (x.name == name) return &x;
  return nullptr;
}

// Tells the written forms apart: both "v:" and "Via:" are stored as "via", and compact is true
// only for the first.
const TSIPHeader* TSIPHeaders::First(std::string_view name, bool compactForm) const {
  for (const auto& x : headers)
    if (x.name == name && x.compact == compactForm) return &x;
  return nullptr;
}

std::vector<const TSIPHeader*> TSIPHeaders::All(std::string_view name) const {
  std::vector<const TSIPHeader*> out;
  for (const auto& x : headers)
    if (x.name == name) out.push_back(&x);
  return out;
}

// Flattens repeated headers and comma lists in message order: "Via: a, b" followed by "Via: c"
// gives a, b, c.
std::vector<std::string> TSIPHeaders::ListValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto* x : All(name))
    for (auto& e : SplitSIPList(x->value)) out.push_back(std::move(e));
  return out;
}

std::vector<std::string> SplitSIPList(std::string_view v) {
  std::vector<std::string> out;
  bool quoted = false, angled = false;
  std::size_t start = 0;
  // Runs one step past the last character so that the final element is stored as well. Commas
  // inside quotes or <...> do not split, and empty elements are left out.
  for (std::size_t i = 0; i <= v.size(); ++i) {
    const bool end = i == v.size();
    if (!end) {
      const char c = v[i];
      if (quoted) {
        // Skips the escaped character, so \" does not close the quoted string.
        if (c == '\\' && i + 1 < v.size()) ++i;
        else if (c == '"') quoted = false;
        continue;
      }
      if (c == '"') quoted = true;
      else if (c == '<') angled = true;
      else if (c == '>') angled = false;
      if (c != ',' || angled) continue;
    }
    const std::string_view e = hr::Trim(v.substr(start, i - start));
    if (!e.empty()) out.emplace_back(e);
    start = i + 1;
  }
  return out;
}

// Searches a lower-case copy but cuts the value from the original, keeping its case: "tag" in
// "<sip:a;tag=1>;Tag=Xy" gives "Xy". A missing parameter and one without a value both return an
// empty string.
std::string SIPHeaderParam(std::string_view element, std::string_view param) {
  // Parameters follow the <...> part when there is one.
  std::size_t from = 0;
  if (const std::size_t gt = element.find('>'); gt != hr::npos && element.find('<') < gt) from = gt + 1;
  const std::string l = hr::Lower(element);
  const std::string want = ";" + hr::Lower(param);
  std::size_t p = l.find(want, from);
  while (p != hr::npos) {
    std::size_t q = p + want.size();
    while (q < l.size() && hr::Blank(l[q])) ++q;
    if (q >= l.size() || l[q] == ';' || l[q] == ',') return {};
    if (l[q] == '=') {
      std::size_t e = l.find_first_of(";,", q + 1);
      if (e == hr::npos) e = l.size();
      return std::string(hr::Trim(element.substr(q + 1, e - q - 1)));
    }
    p = l.find(want, p + 1);  // a longer name that starts the same
  }
  return {};
}

namespace {
namespace headerreader {

// The URI without its <...> and without anything after the >.
std::string_view BareURI(std::string_view uri) {
  const std::size_t lt = uri.find('<');
  if (lt != npos) {
    uri.remove_prefix(lt + 1);
    const std::size_t gt = uri.find('>');
    if (gt != npos) uri = uri.substr(0, gt);
  }
  return Trim(uri);
}

}  // namespace headerreader
}  // namespace

// host and port are written only on success. "sip:200@pbx:5070;lr" gives pbx and 5070, and without
// a port 5060 is used. "sips:" is refused, as its first four characters are not "sip:".
bool SIPURIHostPort(std::string_view uri, std::string& host, int& port) {
  std::string_view u = hr::BareURI(uri);
  if (hr::Lower(u.substr(0, 4)) != "sip:") return false;
  u.remove_prefix(4);
  const std::size_t params = u.find_first_of(";?");
  if (params != hr::npos) u = u.substr(0, params);
  if (const std::size_t at = u.rfind('@'); at != hr::npos) u.remove_prefix(at + 1);
  std::string_view portText;
  if (const std::size_t colon = u.find(':'); colon != hr::npos) {
    portText = u.substr(colon + 1);
    u = u.substr(0, colon);
  }
  if (u.empty()) return false;
  int p = 5060;
  if (!portText.empty()) {
    p = 0;
    for (char c : portText) {
      // Checking p before the multiplication keeps it below 655360, so a long digit string cannot
      // overflow the int.
      if (c < '0' || c > '9' || p > 65535) return false;
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return false;
  }
  host = std::string(u);
  port = p;
  return true;
}

bool SIPURILooseRoute(std::string_view uri) {
  const std::string u = hr::Lower(hr::BareURI(uri));
  std::size_t p = u.find(';');
  while (p != hr::npos) {
    const std::size_t e = u.find_first_of(";?", p + 1);
    const std::string_view param = std::string_view(u).substr(p + 1, (e == hr::npos ? u.size() : e) - p - 1);
    // Compares the whole parameter, so "lr" and "lr=on" match but "lrx" does not.
    if (param == "lr" || param.starts_with("lr=")) return true;
    p = u.find(';', p + 1);
  }
  return false;
}
