// The header section of one SIP message, read header by header: a name
// counts only at the start of a line, so no text inside a value (a display
// name such as "Olivia", a URI, a quoted string) is ever taken for another
// header.
//
// What it understands of the message grammar: compact names (v: f: t: ...)
// read as their long form, names in any case, blanks before the colon,
// folded lines (a line starting with a blank or tab continues the one
// above), and lines ending in CR LF, a bare LF or a bare CR. The section
// ends at the first empty line; the body follows it.
//
// A peer decides how many headers it sends and how long they are, so both
// are bounded: headers past kMaxSIPHeaders and headers longer than
// kMaxSIPHeaderLine are left out (and `overflow` says so).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t kMaxSIPHeaders = 128;
inline constexpr std::size_t kMaxSIPHeaderLine = 4096;

struct TSIPHeader {
  std::string name;   // lower case, long form: "via", "from", "call-id", ...
  bool compact = false;  // written in its one-letter form
  std::string value;  // without the blanks around it; folded lines joined by one blank
  std::string line;   // the whole header as written, folded lines joined by one blank
};

struct TSIPHeaders {
  std::string startline;  // the request or status line
  std::vector<TSIPHeader> headers;  // in message order
  std::size_t bodyOffset = 0;  // where the body starts in the text (its size when there is none)
  bool overflow = false;  // headers were left out for the bounds above

  // The first header of that (long, lower-case) name; nullptr when none.
  const TSIPHeader* First(std::string_view name) const;
  // The first header of that name written in the form asked for.
  const TSIPHeader* First(std::string_view name, bool compact) const;
  // Every header of that name, in order.
  std::vector<const TSIPHeader*> All(std::string_view name) const;
  // Every value of that name, in order, a comma-joined list split into its
  // elements (for headers whose grammar is a list: Via, Record-Route,
  // Route, Contact, ...).
  std::vector<std::string> ListValues(std::string_view name) const;
};

TSIPHeaders ReadSIPHeaders(std::string_view text);

// The long, lower-case name of a header name as written ("V" -> "via",
// "Call-ID" -> "call-id").
std::string SIPHeaderName(std::string_view written);

// The elements of a comma-joined header value; commas inside a quoted
// string or between < and > belong to the element.
std::vector<std::string> SplitSIPList(std::string_view value);

// A header parameter (";name=value", name in any case) of one element,
// outside its <...> part; empty when absent. The value runs to the next
// ";", "," or the end.
std::string SIPHeaderParam(std::string_view element, std::string_view param);

// Host and port of a SIP URI, bare or in <...>: port 5060 when it names
// none; false when it is no sip: URI or names no host.
bool SIPURIHostPort(std::string_view uri, std::string& host, int& port);

// Whether a route's URI carries the lr parameter: a proxy that routes
// loosely keeps the Request-URI as the remote target.
bool SIPURILooseRoute(std::string_view uri);
