/*
 * Feeds hand-written SIP messages to the parser and its helper functions and compares the
 * resulting fields, with no network involved. Msg and Invite build the message text; tables of
 * named cases pass it to ParseSIPMessage, SIPGrantedExpiry or SIPRegistrationPeriod, and a loop
 * under each table does the comparing. A new parsing rule is therefore usually one more table row.
 * The tests pass no state to one another, so their order does not matter.
 */
#include "sip/sipparser.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sip/sipids.h"

namespace {

// Ends each line with CRLF and adds the empty line that closes the headers, so Msg({"A"}, "B")
// gives "A\r\n\r\nB". No Content-Length is added; a case that wants one writes it itself.
std::string Msg(const std::vector<std::string>& lines, const std::string& body = "") {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s + "\r\n" + body;
}

// The format list starts with 18 and has 8 in second place, so a test that expects A-law also
// proves that the parser goes past a format it does not take.
const std::string kSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.5\r\ns=-\r\nc=IN IP4 127.0.0.5\r\nt=0 0\r\n"
    "m=audio 4000/2 RTP/AVP 18 8 101\r\na=rtpmap:8 PCMA/8000\r\n";

// The values differ on purpose where fields could be mixed up: port 5060 in the Via but 5070 in
// its rport, 5062 in the Contact, 5091 in the Request-URI, and two Vias with their own branches.
// Content-Length follows the body given, so a case can swap the SDP without touching the headers.
std::string Invite(const std::string& extra = "", const std::string& sdp = kSdp) {
  std::vector<std::string> l = {
      "INVITE sip:300@127.0.0.9:5091;rinstance=ABCD1234 SIP/2.0",
      "Via: SIP/2.0/UDP 127.0.0.5:5060;branch=z9hG4bK-77;rport=5070",
      "Via: SIP/2.0/UDP 127.0.0.6:5060;branch=z9hG4bK-66",
      "From: \"Desk\" <sip:201@127.0.0.5>;tag=ft1",
      "To: <sip:300@127.0.0.9>",
      "Call-ID:   abc@127.0.0.5",
      "CSeq: 7 INVITE",
      "Contact: <sip:201@127.0.0.5:5062;transport=udp>",
      "Record-Route: <sip:127.0.0.5;lr>",
      "Content-Type: application/sdp",
      "Content-Length: " + std::to_string(sdp.size())};
  // An empty string pushed here would become an empty line, which ends the headers early and
  // leaves a stray CRLF before the body.
  if (!extra.empty()) l.push_back(extra);
  return Msg(l, sdp);
}

TEST(SIPParser, ReadsTheFieldsOfRequestsAndResponses) {
  struct Case {
    const char* name;
    std::string text;
    bool compact;
    // A function for each case, so that a row checks just the fields it is about. A fatal ASSERT
    // inside it returns from that function only, and the remaining cases still run.
    std::function<void(const TSIPResponse&)> check;
  };
  const std::vector<Case> cases = {
      {"200 status, CSeq method", Msg({"SIP/2.0 200 OK", "CSeq: 7 INVITE", "Call-ID: x"}), false,
       [](const TSIPResponse& r) {
         EXPECT_EQ(r.statuscode, 200);
         EXPECT_EQ(r.cseq, 7);
         EXPECT_EQ(r.command, "INVITE");
         EXPECT_EQ(SIPCommandOf(r.command), TCommand::cInvite);
         EXPECT_TRUE(r.vialine.empty()) << "Via is read for requests only";
       }},
      {"request gives status 0 and the whole INVITE", Invite(), false,
       [](const TSIPResponse& r) {
         // A request has no status line, so 0 is what tells it from a response.
         EXPECT_EQ(r.statuscode, 0);
         EXPECT_EQ(r.cseq, 7);
         EXPECT_EQ(r.branch, "z9hG4bK-77");
         EXPECT_EQ(r.fromtag, "ft1");
         EXPECT_EQ(r.sourcetag, "ft1");
         EXPECT_EQ(r.fromline, "From: \"Desk\" <sip:201@127.0.0.5>;tag=ft1");
         EXPECT_EQ(r.toline, "To: <sip:300@127.0.0.9>");
         EXPECT_EQ(r.callid, "abc@127.0.0.5") << "blanks after the colon are skipped";
         EXPECT_EQ(r.callidline, "Call-ID:   abc@127.0.0.5");
         // The same Contact is kept twice: contact is cut at the first URI parameter, contacturi
         // goes on to the closing bracket. Neither includes the brackets.
         EXPECT_EQ(r.contact, "sip:201@127.0.0.5:5062");
         EXPECT_EQ(r.contacturi, "sip:201@127.0.0.5:5062;transport=udp") << "the remote target keeps its parameters";
         EXPECT_EQ(r.contacthost, "127.0.0.5");
         EXPECT_EQ(r.contactport, 5062);
         EXPECT_EQ(r.recordroute, "<sip:127.0.0.5;lr>");
         EXPECT_EQ(r.recordrouteline, "Record-Route: <sip:127.0.0.5;lr>");
         EXPECT_EQ(r.vialine, "Via: SIP/2.0/UDP 127.0.0.5:5060;branch=z9hG4bK-77;rport=5070");
         EXPECT_EQ(r.vialineadd, "Via: SIP/2.0/UDP 127.0.0.6:5060;branch=z9hG4bK-66");
         // Taken from the rport parameter of the top Via, not from the 5060 of its sent-by
         // address.
         EXPECT_EQ(r.rport, 5070);
         EXPECT_EQ(r.pgserver, "127.0.0.5");
         // "4000/2" in the m= line is split at the slash into the port and the number of ports.
         EXPECT_EQ(r.rtpport, 4000);
         EXPECT_EQ(r.rtpportcnt, 2);
         ASSERT_TRUE(r.audioformat.has_value());
         // The list is "18 8 101": 18 is passed over and 8, the static type of PCMA, decides.
         EXPECT_EQ(*r.audioformat, TSIPCodec::g711a);
         EXPECT_EQ(r.rinstance, "ABCD1234");
         EXPECT_EQ(r.requestrinstance, "ABCD1234");
         // With no expiry anywhere in the message the field is 0. An Expires header that is not a
         // number gives 300 instead, and an expires parameter in the Contact beats the header, a
         // blank after its equals sign being skipped.
         EXPECT_EQ(r.expires, 0);
       }},
      {"contact without port", Msg({"SIP/2.0 200 OK", "Contact: <sip:201@127.0.0.5;transport=udp>"}), false,
       [](const TSIPResponse& r) {
         EXPECT_EQ(r.contact, "sip:201@127.0.0.5");
         // Without a port in the URI the host stays empty as well, although contact does name
         // 127.0.0.5. Code that needs the host must not take an empty contacthost to mean that
         // there was no Contact.
         EXPECT_EQ(r.contacthost, "");
         EXPECT_EQ(r.contactport, 0);
       }},
      {"contact without brackets", Msg({"SIP/2.0 200 OK", "Contact: sip:201@127.0.0.5:5062"}), false,
       [](const TSIPResponse& r) {
         EXPECT_EQ(r.contactline, "Contact: sip:201@127.0.0.5:5062");
         EXPECT_EQ(r.contact, "sip:201@127.0.0.5:5062");
         EXPECT_EQ(r.contacturi, "sip:201@127.0.0.5:5062");
         EXPECT_EQ(r.contacthost, "127.0.0.5");
         EXPECT_EQ(r.contactport, 5062);
       }},
      {"contact without brackets, its parameters the header's",
       Msg({"INVITE sip:300@h SIP/2.0", "m: sip:201@127.0.0.5:5062;expires=60;q=0.5 , <sip:202@h>"}), false,
       [](const TSIPResponse& r) {
         // Without angle brackets, whatever follows the first semicolon belongs to the header, so
         // ";expires=60;q=0.5" is cut from both fields. The second address after the comma is not
         // used.
         EXPECT_EQ(r.contact, "sip:201@127.0.0.5:5062");
         EXPECT_EQ(r.contacturi, "sip:201@127.0.0.5:5062") << "header parameters are not the URI's";
         EXPECT_EQ(r.contacthost, "127.0.0.5");
         EXPECT_EQ(r.contactport, 5062);
       }},
      {"contact with a display name and header parameters",
       Msg({"SIP/2.0 200 OK", "Contact: \"Desk; 2\" <sip:201@127.0.0.5:5062;ob>;expires=60"}), false,
       [](const TSIPResponse& r) {
         // The semicolon and the blank inside the quoted name must not end the address; the search
         // has to respect quotes before it looks for separators.
         EXPECT_EQ(r.contact, "sip:201@127.0.0.5:5062");
         // The brackets decide whose parameter it is: ";ob" stands inside and stays, ";expires=60"
         // stands outside and goes.
         EXPECT_EQ(r.contacturi, "sip:201@127.0.0.5:5062;ob");
         EXPECT_EQ(r.contactport, 5062);
       }},
      {"expires not a number", Msg({"SIP/2.0 200 OK", "Expires: soon"}), false,
       [](const TSIPResponse& r) { EXPECT_EQ(r.expires, 300); }},
      {"expires parameter wins", Msg({"SIP/2.0 200 OK", "Contact: <sip:1@h:5>;expires= 600", "Expires: 3600"}),
       false, [](const TSIPResponse& r) { EXPECT_EQ(r.expires, 600); }},
      {"payload 101 8 selects A-law", Invite("", "c=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 101 8\r\n"), false,
       [](const TSIPResponse& r) {
         // 101 comes first in the list but is no voice codec here, so the choice falls on the 8
         // after it.
         EXPECT_EQ(*r.audioformat, TSIPCodec::g711a);
         EXPECT_EQ(r.rtpport, 4000);
         // An m= line without a slash and a count means one port.
         EXPECT_EQ(r.rtpportcnt, 1);
       }},
      {"payload 9 only selects u-law", Invite("", "m=audio 4000 RTP/AVP 9\r\n"), false,
       [](const TSIPResponse& r) {
         // Type 9 is neither of the two G.711 types, yet audioformat is still set: u-law is the
         // fallback when the offer names nothing the parser takes.
         EXPECT_EQ(*r.audioformat, TSIPCodec::g711u);
         // 0 stands for no telephone-event; it cannot be confused with a real one, as only dynamic
         // types are accepted.
         EXPECT_EQ(r.telephoneevent, 0);
         EXPECT_EQ(r.mediadirection, "");
       }},
      {"telephone-event at a dynamic type, a held call",
       Invite("", "m=audio 4000 RTP/AVP 0 100\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:100 Telephone-Event/8000\r\n"
                  "a=sendonly\r\n"),
       false,
       [](const TSIPResponse& r) {
         // The encoding name is matched without regard to case, and 100 lies in the dynamic range
         // of 96 to 127.
         EXPECT_EQ(r.telephoneevent, 100);
         EXPECT_EQ(r.mediadirection, "sendonly");
       }},
      {"telephone-event at a static type is not taken, inactive for the whole session",
       Invite("", "a=inactive\r\nm=audio 4000 RTP/AVP 0 13\r\na=rtpmap:13 telephone-event/8000\r\n"), false,
       [](const TSIPResponse& r) {
         // The rtpmap does name telephone-event, but 13 is below 96, so the mapping is ignored.
         EXPECT_EQ(r.telephoneevent, 0);
         // The attribute stands before the m= line, at session level, and applies because the
         // audio section has no direction of its own.
         EXPECT_EQ(r.mediadirection, "inactive");
       }},
      {"media port only read in an INVITE",
       Msg({"SIP/2.0 200 OK", "CSeq: 2 OPTIONS", "Content-Length: 25"}, "m=audio 4000/2 RTP/AVP 0\r\n"), false,
       [](const TSIPResponse& r) {
         // -1 means that no port was read, which keeps it apart from any port an offer could name.
         // The CSeq method is OPTIONS here, so the m= line in the body does not count.
         EXPECT_EQ(r.rtpport, -1);
         EXPECT_EQ(r.rtpportcnt, -1);
         EXPECT_EQ(*r.audioformat, TSIPCodec::g711u);
       }},
      {"digest challenge",
       Msg({"SIP/2.0 407 Proxy Authentication Required", "CSeq: 2 INVITE",
            "Proxy-Authenticate: Digest realm=\"tolvex.test\", nonce=\"n0nce\", qop=\"auth,auth-int\", "
            "opaque=\"op\", algorithm=MD5"}),
       false,
       [](const TSIPResponse& r) {
         EXPECT_EQ(r.statuscode, 407);
         EXPECT_EQ(r.realm, "tolvex.test");
         EXPECT_EQ(r.nonce, "n0nce");
         // The comma inside the quotes is part of the value; splitting the challenge at every
         // comma would leave only "auth".
         EXPECT_EQ(r.qop, "auth,auth-int");
         EXPECT_EQ(r.opaque, "op");
         // An absent stale parameter reads as false. When present it is accepted quoted or bare
         // and in any case, as the rows below show with TRUE and "true".
         EXPECT_FALSE(r.stale);
       }},
      {"stale nonce, unquoted", Msg({"SIP/2.0 401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", stale=TRUE"}),
       false, [](const TSIPResponse& r) { EXPECT_TRUE(r.stale); }},
      {"stale nonce, quoted",
       Msg({"SIP/2.0 407 Proxy Authentication Required",
            "Proxy-Authenticate: Digest realm=\"r\", stale=\"true\", nonce=\"n\", algorithm=MD5"}),
       false, [](const TSIPResponse& r) { EXPECT_TRUE(r.stale); }},
      {"nonce not stale", Msg({"SIP/2.0 401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", stale=false"}),
       false, [](const TSIPResponse& r) { EXPECT_FALSE(r.stale); }},
      {"unquoted qop", Msg({"SIP/2.0 401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\",qop=auth,nonce=\"n\""}),
       false, [](const TSIPResponse& r) { EXPECT_EQ(r.qop, "auth"); }},
      {"compact mode with a long From", Msg({"INVITE sip:1@h SIP/2.0", "From: <sip:2@h>;tag=zz", "t: <sip:1@h>",
                                            "i: cid-1", "l: 0", "v: SIP/2.0/UDP 1.2.3.4;rport=77", "m: <sip:2@1.2.3.4:95>"}),
       true,
       [](const TSIPResponse& r) {
         // The compact flag chooses which header form is looked for first, not the only one
         // accepted: the long From is still found in compact mode. If a message has both forms,
         // the mode's own wins even when it comes second, as the row with short-id and long-id
         // shows.
         EXPECT_EQ(r.fromline, "From: <sip:2@h>;tag=zz");
         EXPECT_EQ(r.fromtag, "zz");
         EXPECT_EQ(r.toline, "t: <sip:1@h>");
         EXPECT_EQ(r.callid, "cid-1");
         // The line fields keep the header name as it was received, so a line copied into an
         // answer has the sender's own form.
         EXPECT_EQ(r.callidline, "i: cid-1");
         EXPECT_EQ(r.vialine, "v: SIP/2.0/UDP 1.2.3.4;rport=77");
         EXPECT_EQ(r.rport, 77);
         EXPECT_EQ(r.contacthost, "1.2.3.4");
         EXPECT_EQ(r.contactport, 95);
       }},
      {"compact forms read in long mode", Msg({"INVITE sip:1@h SIP/2.0", "f: <sip:2@h>;tag=zz", "t: <sip:1@h>",
                                               "i: cid-1", "m: <sip:2@1.2.3.4:95>", "l: 0"}),
       false,
       [](const TSIPResponse& r) {
         EXPECT_EQ(r.fromtag, "zz");
         EXPECT_EQ(r.fromline, "f: <sip:2@h>;tag=zz");
         EXPECT_EQ(r.toline, "t: <sip:1@h>");
         EXPECT_EQ(r.callid, "cid-1");
         EXPECT_EQ(r.contactport, 95);
       }},
      {"both forms: the mode's own wins", Msg({"INVITE sip:1@h SIP/2.0", "i: short-id", "Call-ID: long-id"}), false,
       [](const TSIPResponse& r) { EXPECT_EQ(r.callid, "long-id"); }},
      {"asserted identity keeps its case", Invite("P-Asserted-Identity: <sip:abc@127.0.0.5>"), false,
       [](const TSIPResponse& r) { EXPECT_EQ(r.assertedidentity, "abc"); }},
      {"rinstance outside the Request-URI is not the request's",
       Msg({"INVITE sip:300@127.0.0.9 SIP/2.0", "Contact: <sip:201@h:5;rinstance=OLD>"}), false,
       [](const TSIPResponse& r) {
         // rinstance is taken from wherever it appears, here the Contact, while requestrinstance
         // comes from the Request-URI only. Code that asks which registration a request was
         // addressed to needs the second.
         EXPECT_EQ(r.rinstance, "OLD");
         EXPECT_EQ(r.requestrinstance, "");
       }},
      {"Cisco start in a request body", Msg({"NOTIFY sip:1@h SIP/2.0", "CSeq: 3 NOTIFY"}, "RTPMRx:239.1.1.1:20480:1\r\n"),
       false,
       [](const TSIPResponse& r) {
         EXPECT_TRUE(r.ciscostart);
         EXPECT_EQ(r.ciscoaddr, "239.1.1.1");
         ASSERT_TRUE(r.ciscoport.has_value());
         EXPECT_EQ(*r.ciscoport, 20480);
       }},
      {"Cisco command in a header is ignored",
       Msg({"NOTIFY sip:1@h SIP/2.0", "X-Cmd: RTPMRx:239.1.1.1:20480:1", "CSeq: 3 NOTIFY"}), false,
       [](const TSIPResponse& r) { EXPECT_FALSE(r.ciscostart); }},
      {"Cisco stop", Msg({"NOTIFY sip:1@h SIP/2.0"}, "RTPMRx:Stop\r\n"), false,
       [](const TSIPResponse& r) {
         // "Stop" stands where the address would be. It has to be recognised before the text is
         // taken for an address, or the message would count as a start too.
         EXPECT_TRUE(r.ciscostop);
         EXPECT_FALSE(r.ciscostart);
       }},
      {"bad rport keeps -1", Msg({"OPTIONS sip:1@h SIP/2.0", "Via: SIP/2.0/UDP h;rport=x"}), false,
       [](const TSIPResponse& r) {
         EXPECT_EQ(r.rport, -1);
         // The flag records that an rport value was there but could not be read. Parsing goes on,
         // unlike with a bad CSeq, which raises.
         EXPECT_TRUE(r.rportunparsable);
       }},
      {"a display name holding \"via\" stays in From",
       Msg({"INVITE sip:300@h SIP/2.0", "Via: SIP/2.0/UDP 127.0.0.5;branch=z9hG4bK-1",
            "From: \"Olivia Hart\" <sip:201@h>;tag=oh", "To: \"Sylvia\" <sip:300@h>", "Call-ID: c1",
            "CSeq: 1 INVITE"}),
       false,
       [](const TSIPResponse& r) {
         // Both "Olivia" and "Sylvia" contain "via", so a header must be matched by its name at
         // the start of a line, not by searching the text.
         EXPECT_EQ(r.vialine, "Via: SIP/2.0/UDP 127.0.0.5;branch=z9hG4bK-1");
         EXPECT_EQ(r.vialineadd, "");
         EXPECT_EQ(r.fromline, "From: \"Olivia Hart\" <sip:201@h>;tag=oh");
         EXPECT_EQ(r.fromtag, "oh");
         EXPECT_EQ(r.toline, "To: \"Sylvia\" <sip:300@h>");
       }},
      {"every Record-Route in order, lists split",
       Msg({"SIP/2.0 200 OK", "CSeq: 1 INVITE", "Record-Route: <sip:p1;lr>;x=1, \"B, C\" <sip:p2;lr>",
            "Record-Route: <sip:p3:5070;lr>"}),
       false,
       [](const TSIPResponse& r) {
         // Two header lines give three routes. The list is split at commas outside quotes, so "B,
         // C" stays one display name; that name and the ";x=1" after the bracket are dropped,
         // leaving the bracketed URI with its own parameters.
         EXPECT_EQ(r.recordroutes, (std::vector<std::string>{"<sip:p1;lr>", "<sip:p2;lr>", "<sip:p3:5070;lr>"}));
         EXPECT_EQ(r.recordroutelines, (std::vector<std::string>{"Record-Route: <sip:p1;lr>;x=1, \"B, C\" <sip:p2;lr>",
                                                                 "Record-Route: <sip:p3:5070;lr>"}));
         // The singular fields repeat the first entry: the first route of the split list, and the
         // first line unsplit.
         EXPECT_EQ(r.recordroute, "<sip:p1;lr>");
         EXPECT_EQ(r.recordrouteline, "Record-Route: <sip:p1;lr>;x=1, \"B, C\" <sip:p2;lr>");
       }},
      {"a folded From is one line, header names in any case",
       Msg({"INVITE sip:300@h SIP/2.0", "via: SIP/2.0/UDP a;branch=b1;RPORT=77", "FROM: <sip:201@h>", " ;tag=f1",
            "CALL-ID: c2", "cseq: 3 invite"}),
       false,
       [](const TSIPResponse& r) {
         // A line that begins with a blank continues the one before it. The line break and the
         // blank become a single space, and the tag is then found although it came on the second
         // line.
         EXPECT_EQ(r.fromline, "FROM: <sip:201@h> ;tag=f1");
         EXPECT_EQ(r.fromtag, "f1");
         EXPECT_EQ(r.branch, "b1");
         EXPECT_EQ(r.rport, 77);
         EXPECT_EQ(r.callid, "c2");
         EXPECT_EQ(r.cseq, 3);
         // The method arrives as "invite" and is stored in upper case, which lets SIPCommandOf and
         // other comparisons work on one spelling.
         EXPECT_EQ(r.command, "INVITE");
       }},
      {"every Via in order whatever its form",
       Msg({"BYE sip:300@h SIP/2.0", "Via: SIP/2.0/UDP a;branch=b1", "v: SIP/2.0/UDP b;branch=b2",
            "Via: SIP/2.0/UDP c;branch=b3, SIP/2.0/UDP d"}),
       false,
       [](const TSIPResponse& r) {
         EXPECT_EQ(r.vialine, "Via: SIP/2.0/UDP a;branch=b1");
         // All Vias after the first are joined by CRLF in the order received, long and compact
         // mixed. A comma list stays on its line, unlike the Record-Route lists, which are split.
         EXPECT_EQ(r.vialineadd, "v: SIP/2.0/UDP b;branch=b2\r\nVia: SIP/2.0/UDP c;branch=b3, SIP/2.0/UDP d");
       }},
      {"markers inside values and the body are not headers",
       Msg({"SIP/2.0 200 OK", "Subject: Call-ID: x; expires=5 branch=evil", "CSeq: 4 BYE"}, "Expires: 9\r\n"), false,
       [](const TSIPResponse& r) {
         // The Subject value holds text that looks like a Call-ID, an expiry and a branch, and the
         // body holds an Expires line. None of it may reach a field.
         EXPECT_EQ(r.callid, "");
         EXPECT_EQ(r.expires, 0);
         EXPECT_EQ(r.branch, "");
       }},
      {"empty text", "", false, [](const TSIPResponse& r) { EXPECT_EQ(r.statuscode, 0); }},
  };
  for (const auto& c : cases) {
    // The checks sit in functions far from this loop, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    c.check(ParseSIPMessage(c.text, c.compact));
  }
}

// These fields raise an error instead of falling back to a default, as rport and Expires do. The
// whole value must be a number: "40a0" is refused rather than read as 40.
TEST(SIPParser, NumbersThatMustBeNumbersRaise) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"CSeq line", Msg({"SIP/2.0 200 OK", "CSeq: x7 INVITE"})},
      {"media port", Invite("", "m=audio 40a0 RTP/AVP 0\r\n")},
      {"Cisco port", Msg({"NOTIFY sip:1@h SIP/2.0"}, "RTPMRx:239.1.1.1:port:1\r\n")},
  };
  for (const auto& [name, text] : cases) EXPECT_THROW(ParseSIPMessage(text, false), ESIPParseError) << name;
}

TEST(SIPParser, GrantedExpiryComesFromOurBindingOrTheExpiresHeader) {
  // Our binding is given as user, host and port, without the scheme or parameters. The Contact has
  // to match it as a whole: 50910 only begins like 5091 and 1300 only ends like 300, and neither
  // is ours.
  const std::string own = "300@127.0.0.9:5091";
  struct Case {
    const char* name;
    std::string text;
    // Empty means that neither our binding nor an Expires header gave a time. It is kept apart
    // from a number so that the caller can tell that the answer was silent.
    std::optional<int32_t> want;
  };
  // In the first row 50 belongs to user 301 and 3600 is the general header, so the 600 on our own
  // binding wins. The header counts only when our binding has no expiry, and another user's time
  // is never borrowed.
  const std::vector<Case> cases = {
      {"our binding among others",
       Msg({"SIP/2.0 200 OK", "Contact: <sip:301@127.0.0.9:5093>;expires=50, <sip:300@127.0.0.9:5091;rinstance=A>;expires=600",
            "Expires: 3600"}),
       600},
      {"header when our binding has none", Msg({"SIP/2.0 200 OK", "Min-Expires: 60", "Expires: 120"}), 120},
      {"Min-Expires alone is no expiry", Msg({"SIP/2.0 200 OK", "Min-Expires: 60"}), std::nullopt},
      {"our binding in compact form", Msg({"SIP/2.0 200 OK", "m: <sip:300@127.0.0.9:5091>;expires=90"}), 90},
      {"e: is Content-Encoding, not Expires", Msg({"SIP/2.0 200 OK", "e: 90"}), std::nullopt},
      {"another binding's expires is not ours", Msg({"SIP/2.0 200 OK", "Contact: <sip:301@127.0.0.9:5093>;expires=50"}),
       std::nullopt},
      {"a binding on a port that only starts like ours",
       Msg({"SIP/2.0 200 OK", "Contact: <sip:300@127.0.0.9:50910>;expires=50, <sip:300@127.0.0.9:5091>;expires=70"}),
       70},
      {"a user that only ends like ours", Msg({"SIP/2.0 200 OK", "Contact: <sip:1300@127.0.0.9:5091>;expires=50"}),
       std::nullopt},
      {"our binding written bare", Msg({"SIP/2.0 200 OK", "Contact: sip:300@127.0.0.9:5091;expires=80"}), 80},
      {"not in the body", Msg({"SIP/2.0 200 OK"}, "Expires: 5\r\n"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SIPGrantedExpiry(c.text, own), c.want) << c.name;
}

TEST(SIPParser, HelpersAndIdentifiers) {
  // This helper returns the user in upper case, while the assertedidentity field of a parsed
  // message keeps the case it was sent in. Comparing the two needs care.
  EXPECT_EQ(GetSIPUserFromHeader("From: <sip:abc@host>"), "ABC");
  EXPECT_EQ(GetSIPUserFromHeader("From: <tel:123>"), "");
  // The tag ends at the next semicolon, so the parameter after it is not swallowed.
  EXPECT_EQ(SIPTagOfLine("To: <sip:1@h>;tag=a9;x=y"), "a9");
  EXPECT_EQ(SIPTagOfLine("To: <sip:1@h>"), "");
  // The blank after the closing quote lets the result be put directly before "<sip:". An empty
  // name gives nothing at all, not a pair of quotes.
  EXPECT_EQ(GetDisplayNamePrefix("Bell"), "\"Bell\" ");
  EXPECT_EQ(GetDisplayNamePrefix(""), "");
  std::set<std::string> tags;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(NewSIPCallID().size(), 34u);
    const std::string b = NewSIPBranch();
    // Eight characters are the prefix "z9hG4bK-", whose first seven are the mark RFC 3261 requires
    // of a branch; the other eight make it differ.
    EXPECT_EQ(b.size(), 16u);
    EXPECT_TRUE(b.starts_with("z9hG4bK-"));
    tags.insert(NewSIPTag());
  }
  // A set drops duplicates, so it reaches 50 only if no tag came twice.
  EXPECT_EQ(tags.size(), 50u);
  const int a = std::stoi(NextSIPSessionNumber());
  // Compared with the previous value instead of a fixed number, because the starting point is not
  // known here. Nothing else may take a session number between the two calls.
  EXPECT_EQ(std::stoi(NextSIPSessionNumber()), a + 1);
}

}  // namespace

namespace {
TEST(SIPParser, RegistrationPeriodFromTheGrant) {
  struct Case {
    std::optional<int32_t> granted;
    int32_t interval;
    int32_t want;
  };
  // A grant at or above the interval leaves the interval: 3600 against 1200 gives 1200. A shorter
  // grant brings the period down: 600 gives 300, while 120 and 45 are used as they are. 10 is
  // raised to 30, and no grant at all gives 30 too.
  const std::vector<Case> cases = {{3600, 1200, 1200}, {1200, 1200, 1200}, {600, 1200, 300}, {120, 1200, 120},
                                   {45, 1200, 45},     {10, 1200, 30},     {std::nullopt, 1200, 30}, {600, 60, 60}};
  // A missing grant is printed as -1 in the failure message.
  for (const auto& c : cases)
    EXPECT_EQ(SIPRegistrationPeriod(c.granted, c.interval), c.want)
        << "grant " << c.granted.value_or(-1) << " interval " << c.interval;
}
}  // namespace

// The type of a request's body says how to read it (an INFO's keys); it is
// a header of its own, long or compact, never a line of the body.
TEST(SIPParser, TheBodysTypeIsItsOwnHeaders) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
    TCommand command;
  };
  // The type is put in lower case and cut at its parameters, and a blank before the colon is
  // allowed, as in "c :". The UPDATE row has a body line "c: text/plain" that would pass for the
  // compact header if the search ran past the empty line. MESSAGE has no command value of its own
  // and maps to cNone.
  const std::vector<Case> cases = {
      {"long form with a parameter",
       Msg({"INFO sip:1@h SIP/2.0", "CSeq: 4 INFO", "Content-Type: Application/DTMF-Relay;charset=x"}, "Signal=1\r\n"),
       "application/dtmf-relay", TCommand::cInfo},
      {"compact form", Msg({"INFO sip:1@h SIP/2.0", "CSeq: 4 INFO", "c : application/dtmf"}, "#"), "application/dtmf",
       TCommand::cInfo},
      {"an SDP's c= line is not a type",
       Msg({"UPDATE sip:1@h SIP/2.0", "CSeq: 5 UPDATE", "Contact: <sip:2@h>"}, "c: text/plain\r\nc=IN IP4 1.2.3.4\r\n"),
       "", TCommand::cUpdate},
      {"no type", Msg({"MESSAGE sip:1@h SIP/2.0", "CSeq: 6 MESSAGE"}), "", TCommand::cNone},
  };
  for (const Case& c : cases) {
    const TSIPResponse r = ParseSIPMessage(c.text, false);
    EXPECT_EQ(r.contenttype, c.want) << c.name;
    EXPECT_EQ(SIPCommandOf(r.command), c.command) << c.name;
  }
}
