/*
 * Feeds literal SIP text to ReadSIPHeaders and compares names, values, kept lines and the body
 * offset with expected results. Another test pushes the reader past its bounds, and the last hands
 * single elements and URIs to the parameter and URI functions without reading a message. The tests
 * share no state, so a table can grow without touching the others.
 */
#include "sip/sipheaders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// name=value per header, in order, for a compact comparison.
std::vector<std::string> NamesAndValues(const TSIPHeaders& h) {
  std::vector<std::string> out;
  for (const auto& x : h.headers) out.push_back(x.name + "=" + x.value);
  return out;
}

TEST(SIPHeaderReader, ReadsHeadersByNameAtTheStartOfALine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;  // name=value of every header read
  };
  // The reader gives names in lower case and long form, so one list comparison covers mapping,
  // trimming and order. A fold and the blanks around it become one blank: "one", "  two" and a tab
  // with "three" read as "one two three".
  const std::vector<Case> cases = {
      {"compact forms read as their long names",
       "INVITE sip:1@h SIP/2.0\r\nv: a\r\nf: b\r\nt: c\r\nm: d\r\ni: e\r\nl: 0\r\nc: x/y\r\nk: timer\r\ns: hi\r\n"
       "e: gzip\r\n\r\n",
       {"via=a", "from=b", "to=c", "contact=d", "call-id=e", "content-length=0", "content-type=x/y", "supported=timer",
        "subject=hi", "content-encoding=gzip"}},
      {"names in any case, blanks before and after the colon",
       "SIP/2.0 200 OK\r\nVIA: a\r\ncall-ID:b\r\nc : application/sdp\r\nCSeq:\t 7 INVITE  \r\n\r\n",
       {"via=a", "call-id=b", "content-type=application/sdp", "cseq=7 INVITE"}},
      {"folded lines continue the header above",
       "SIP/2.0 200 OK\r\nSubject: one\r\n  two\r\n\tthree\r\nTo: <sip:1@h>\r\n\r\n",
       {"subject=one two three", "to=<sip:1@h>"}},
      {"a display name holding \"via\" or a header name is no header",
       "INVITE sip:1@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK-1\r\n"
       "From: \"Olivia Hart\" <sip:201@h>;tag=1\r\nTo: \"Via: Octavia\" <sip:1@h>\r\n\r\n",
       {"via=SIP/2.0/UDP h;branch=z9hG4bK-1", "from=\"Olivia Hart\" <sip:201@h>;tag=1",
        "to=\"Via: Octavia\" <sip:1@h>"}},
      {"repeated headers kept in order",
       "SIP/2.0 200 OK\r\nRecord-Route: <sip:p1;lr>\r\nRecord-Route: <sip:p2;lr>\r\n\r\n",
       {"record-route=<sip:p1;lr>", "record-route=<sip:p2;lr>"}},
      {"line feeds alone and a lone carriage return end lines",
       "SIP/2.0 200 OK\nTo: a\nFrom: b\rCall-ID: c\n\nTo: body\n", {"to=a", "from=b", "call-id=c"}},
      {"lines without a name or colon are skipped, the body is not read",
       "SIP/2.0 200 OK\r\n: nameless\r\nno colon here\r\nTo: a\r\n\r\nVia: in the body\r\n", {"to=a"}},
      {"a fold before any header belongs to none", "SIP/2.0 200 OK\r\n  stray\r\nTo: a\r\n\r\n", {"to=a"}},
      {"no empty line: every line is a header", "SIP/2.0 200 OK\r\nTo: a\r\nFrom: b", {"to=a", "from=b"}},
  };
  for (const auto& c : cases) {
    const TSIPHeaders h = ReadSIPHeaders(c.text);
    EXPECT_EQ(NamesAndValues(h), c.want) << c.name;
    EXPECT_FALSE(h.overflow) << c.name;
    // The kept line is the unfolded one, so the breaks of a folded header must be gone from it
    // too.
    for (const auto& x : h.headers)
      EXPECT_EQ(x.line.find_first_of("\r\n"), std::string::npos) << c.name << ": " << x.line;
  }
}

TEST(SIPHeaderReader, KeepsLinesAsWrittenAndFindsTheBody) {
  const std::string text =
      "INVITE sip:1@h SIP/2.0\r\nv: SIP/2.0/UDP h\r\nVia: SIP/2.0/UDP a, SIP/2.0/UDP b\r\n"
      "Contact: \"Hart, Olivia\" <sip:201@h;x=1,2>, <sip:202@h>\r\nSubject: a\r\n b\r\n\r\nv=0\r\n";
  const TSIPHeaders h = ReadSIPHeaders(text);
  EXPECT_EQ(h.startline, "INVITE sip:1@h SIP/2.0");
  EXPECT_EQ(text.substr(h.bodyOffset), "v=0\r\n");
  ASSERT_NE(h.First("via"), nullptr);
  EXPECT_TRUE(h.First("via")->compact);
  EXPECT_EQ(h.First("via")->line, "v: SIP/2.0/UDP h");
  // False passes over compact forms, so the search goes on from "v:" to the second header.
  ASSERT_NE(h.First("via", false), nullptr);
  EXPECT_EQ(h.First("via", false)->line, "Via: SIP/2.0/UDP a, SIP/2.0/UDP b");
  // Values run in message order across both headers: one from the "v" line, then two split at the
  // comma of the "Via" line.
  EXPECT_EQ(h.ListValues("via"), (std::vector<std::string>{"SIP/2.0/UDP h", "SIP/2.0/UDP a", "SIP/2.0/UDP b"}));
  EXPECT_EQ(h.ListValues("contact"),
            (std::vector<std::string>{"\"Hart, Olivia\" <sip:201@h;x=1,2>", "<sip:202@h>"}))
      << "commas in quotes and brackets belong to the element";
  EXPECT_EQ(h.First("subject")->line, "Subject: a b");
  EXPECT_EQ(h.First("record-route"), nullptr);
}

TEST(SIPHeaderReader, APeerCannotMakeItKeepMoreThanItsBounds) {
  struct Case {
    const char* name;
    std::string text;
    size_t headers;  // how many are kept
  };
  std::string many = "SIP/2.0 200 OK\r\n";
  for (size_t i = 0; i < kMaxSIPHeaders + 50; ++i) many += "X-H: " + std::to_string(i) + "\r\n";
  // The value alone fills the bound, so the nine characters of "Subject: " take the line over it.
  const std::string longValue(kMaxSIPHeaderLine, 'a');
  std::string folded = "SIP/2.0 200 OK\r\nSubject: a\r\n";
  // A fold adds ten characters when joined, and "Subject: a" already has ten, so the line ends
  // above the bound even when the division rounds down: for a bound of 95, ten plus nine folds of
  // ten make 100.
  for (size_t i = 0; i < kMaxSIPHeaderLine / 10; ++i) folded += " 123456789\r\n";
  folded += "To: b\r\n\r\n";
  const std::vector<Case> cases = {
      {"too many headers", many + "\r\n", kMaxSIPHeaders},
      {"one line too long", "SIP/2.0 200 OK\r\nSubject: " + longValue + "\r\nTo: b\r\n\r\n", 1},
      {"folded past the bound", folded, 1},
  };
  for (const auto& c : cases) {
    const TSIPHeaders h = ReadSIPHeaders(c.text);
    EXPECT_EQ(h.headers.size(), c.headers) << c.name;
    EXPECT_TRUE(h.overflow) << c.name;
    for (const auto& x : h.headers) EXPECT_LE(x.line.size(), kMaxSIPHeaderLine) << c.name;
  }
}

TEST(SIPHeaderReader, ParametersAndRouteURIs) {
  struct ParamCase {
    std::string element, param, want;
  };
  // Names match whole and in any case, so "xtag" does not answer for "tag". Parameters inside
  // angle brackets or quotes are passed over. A parameter without a value and a missing one both
  // give an empty string, so a caller cannot tell them apart.
  const std::vector<ParamCase> params = {
      {"SIP/2.0/UDP h:5060;branch=z9hG4bK-1;rport=5070", "branch", "z9hG4bK-1"},
      {"SIP/2.0/UDP h:5060;branch=z9hG4bK-1;rport=5070", "RPORT", "5070"},
      {"SIP/2.0/UDP h:5060;rport;branch=b", "rport", ""},
      {"<sip:1@h;tag=inside>;tag=outside", "tag", "outside"},
      {"<sip:1@h>;expires= 600", "expires", "600"},
      {"<sip:1@h>;xtag=1;tag=2", "tag", "2"},
      {"\"a;tag=no\" <sip:1@h>", "tag", ""},
  };
  for (const auto& c : params)
    EXPECT_EQ(SIPHeaderParam(c.element, c.param), c.want) << c.element << " " << c.param;

  struct UriCase {
    std::string uri;
    bool ok;
    std::string host;
    int port;
    bool loose;
  };
  // Without a port the result is 5060. A sips URI, a port above 65535 and an empty host are
  // refused. "lr" counts with or without a value, while "lrx" is another parameter.
  const std::vector<UriCase> uris = {
      {"<sip:127.0.0.5;lr>", true, "127.0.0.5", 5060, true},
      {"<sip:proxy.example:5070;transport=udp;lr=on>", true, "proxy.example", 5070, true},
      {"<sip:201@127.0.0.6:5062>", true, "127.0.0.6", 5062, false},
      {"sip:127.0.0.7:5080;lrx", true, "127.0.0.7", 5080, false},
      {"<sips:127.0.0.5;lr>", false, "", 0, true},
      {"<sip:127.0.0.5:99999;lr>", false, "", 0, true},
      {"<sip:;lr>", false, "", 0, true},
  };
  for (const auto& c : uris) {
    std::string host;
    int port = 0;
    EXPECT_EQ(SIPURIHostPort(c.uri, host, port), c.ok) << c.uri;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.uri;
      EXPECT_EQ(port, c.port) << c.uri;
    }
    // Checked for refused URIs too, as the loose flag does not depend on a usable host and port.
    EXPECT_EQ(SIPURILooseRoute(c.uri), c.loose) << c.uri;
  }
}

}  // namespace
