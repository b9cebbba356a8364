/*
 * Checks how an SDP offer is read and how the media part of its answer is built, by comparing
 * expected strings byte for byte. Offer text is put together from a common head and a list of
 * lines, parsed into a TSDPOffer, queried for its audio line, codec and telephone-event type, and
 * then handed to SDPAnswerMedia with local port 7000. One test goes through ParseSIPMessage
 * instead, to see the same choices land in the fields of a whole INVITE. The last test needs no
 * parsing: it feeds answer texts to a TSDPVersion in a fixed order. Most tests are tables of cases
 * run by a loop, so a new rule usually means a new row.
 */
#include "sip/sdpoffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/sipparser.h"

namespace sdpoffer {
namespace {

// Ends each line, the last one included, with CRLF, so results can be appended to kHead or to one
// another without a separator. An empty list gives an empty string.
std::string Sdp(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// Stops before c= and t= so that each case can place, change or leave out the session's connection
// line. The address in o= is not a connection address: an offer with no c= line is expected to be
// refused although this o= is there.
const std::string kHead = "v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=-\r\n";

// What the offer yields for the call, and the answer's media lines on port
// 7000 with the codec the offer chose.
struct Case {
  const char* name;
  std::string sdp;
  std::string address;    // the audio line's connection address
  std::string direction;  // the audio line's
  // Payload type number of the chosen codec: 0 for PCMU or 8 for PCMA in these cases.
  int codec;
  // Payload type of the telephone-event taken with the codec, 0 when there is none.
  int32_t te;
  std::string answer;
};

TEST(SDPOffer, EachMediaLineIsReadOnItsOwnAndAnsweredInItsPlace) {
  // Expected answer for an accepted audio line with types 0 and 101. Comparison is exact, so the
  // order of the attributes matters: codec rtpmap, telephone-event rtpmap, fmtp, then direction.
  const std::string audioSendrecv =
      "m=audio 7000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-15\r\na=sendrecv\r\n";
  // An offer without telephone-event gets none back.
  const std::string audioPlain = "m=audio 7000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
  const std::vector<Case> cases = {
      {"audio only, session c=",
       kHead + Sdp({"c=IN IP4 10.0.0.5", "t=0 0", "m=audio 4000 RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000"}),
       "10.0.0.5", "sendrecv", 0, 101, audioSendrecv},
      {"video camera off: recvonly video does not turn the audio",
       kHead + Sdp({"c=IN IP4 10.0.0.5", "t=0 0", "m=audio 4000 RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000",
                    "a=sendrecv", "m=video 4002 RTP/AVP 96", "a=rtpmap:96 VP8/90000", "a=recvonly"}),
       "10.0.0.5", "sendrecv", 0, 101, audioSendrecv + "m=video 0 RTP/AVP 96\r\n"},
      {"video inactive before audio",
       kHead + Sdp({"c=IN IP4 10.0.0.5", "t=0 0", "m=video 4002 RTP/AVP 96 97", "a=inactive",
                    "m=audio 4000 RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000"}),
       "10.0.0.5", "sendrecv", 0, 101, "m=video 0 RTP/AVP 96 97\r\n" + audioSendrecv},
      {"media c= overrides the session's",
       kHead + Sdp({"c=IN IP4 192.0.2.1", "t=0 0", "m=audio 4000 RTP/AVP 0", "c=IN IP4 10.0.0.7",
                    "m=video 4002 RTP/AVP 96"}),
       "10.0.0.7", "sendrecv", 0, 0, audioPlain + "m=video 0 RTP/AVP 96\r\n"},
      {"session c= after a line's own is only the later lines' default",
       kHead + Sdp({"t=0 0", "m=audio 4000 RTP/AVP 8", "c=IN IP4 10.0.0.8/127"}), "10.0.0.8", "sendrecv", 8, 0,
       "m=audio 7000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=sendrecv\r\n"},
      {"session direction is the default, the line's own overrides",
       kHead + Sdp({"c=IN IP4 10.0.0.5", "t=0 0", "a=sendonly", "m=audio 4000 RTP/AVP 0", "m=video 4002 RTP/AVP 96",
                    "a=sendrecv"}),
       "10.0.0.5", "sendonly", 0, 0, "m=audio 7000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\nm=video 0 RTP/AVP 96\r\n"},
      {"hold: the line's own sendonly is mirrored",
       kHead + Sdp({"c=IN IP4 10.0.0.5", "t=0 0", "m=audio 4000 RTP/AVP 0", "a=sendonly"}), "10.0.0.5", "sendonly",
       0, 0, "m=audio 7000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\n"},
      {"two telephone-event rates: the codec's 8000 Hz one",
       kHead + Sdp({"c=IN IP4 10.0.0.5", "t=0 0", "m=audio 4000 RTP/AVP 111 0 101 100",
                    "a=rtpmap:111 opus/48000/2", "a=rtpmap:101 telephone-event/48000",
                    "a=rtpmap:100 telephone-event/8000", "a=fmtp:100 0-16"}),
       "10.0.0.5", "sendrecv", 0, 100,
       "m=audio 7000 RTP/AVP 0 100\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:100 telephone-event/8000\r\n"
       "a=fmtp:100 0-15\r\na=sendrecv\r\n"},
      {"a telephone-event the line does not list is not taken",
       kHead + Sdp({"c=IN IP4 10.0.0.5", "t=0 0", "m=audio 4000 RTP/AVP 0 100", "a=rtpmap:101 telephone-event/8000",
                    "a=rtpmap:100 telephone-event/8000"}),
       "10.0.0.5", "sendrecv", 0, 100,
       "m=audio 7000 RTP/AVP 0 100\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:100 telephone-event/8000\r\n"
       "a=fmtp:100 0-15\r\na=sendrecv\r\n"},
      {"another line's telephone-event is not the audio's",
       kHead + Sdp({"c=IN IP4 10.0.0.5", "t=0 0", "m=audio 4000 RTP/AVP 8 0", "m=audio 4002 RTP/AVP 0 99",
                    "a=rtpmap:99 telephone-event/8000"}),
       "10.0.0.5", "sendrecv", 8, 0,
       "m=audio 7000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=sendrecv\r\nm=audio 0 RTP/AVP 0 99\r\n"},
      {"a disabled audio line is passed over for one with a port",
       kHead + Sdp({"c=IN IP4 10.0.0.5", "t=0 0", "m=audio 0 RTP/SAVP 0", "m=audio 4000 RTP/AVP 0"}), "10.0.0.5",
       "sendrecv", 0, 0, "m=audio 0 RTP/SAVP 0\r\n" + audioPlain},
      {"a stream of control characters is not echoed",
       kHead + Sdp({"c=IN IP4 10.0.0.5", "t=0 0", "m=audio 4000 RTP/AVP 0", "m=vi\x01" "deo 4002 RTP/AVP 96 \x7f"}),
       "10.0.0.5", "sendrecv", 0, 0, audioPlain + "m=audio 0 RTP/AVP 96\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TSDPOffer offer = ParseSDPOffer(c.sdp);
    // Fatal on purpose, because the next lines dereference the pointer. It leaves the whole test,
    // so the remaining cases do not run.
    ASSERT_NE(offer.Audio(), nullptr);
    EXPECT_EQ(offer.Audio()->address, c.address);
    EXPECT_EQ(offer.Audio()->direction, c.direction);
    // Every case puts the audio line that should be taken on port 4000 and other lines on 4002 or
    // 0, so one constant shows whether the right line was picked.
    EXPECT_EQ(offer.Audio()->port, 4000);
    EXPECT_EQ(offer.Codec(), c.codec);
    EXPECT_EQ(offer.TelephoneEvent(), c.te);
    EXPECT_TRUE(offer.Acceptable());
    EXPECT_EQ(SDPAnswerMedia(offer, 7000), c.answer);
  }
}

// The call's fields come from the audio line of an INVITE's body, whatever
// the headers or another line say.
TEST(SDPOffer, AnInvitesCallFieldsAreItsAudioLines) {
  // The video line comes first and differs from the audio in port and direction, and the session's
  // c= differs from the audio's own, so a value read from the wrong place shows up. "5000/2" is a
  // port followed by a count of ports.
  const std::string body = kHead + Sdp({"c=IN IP4 192.0.2.1", "t=0 0", "m=video 5002 RTP/AVP 96", "a=recvonly",
                                        "m=audio 5000/2 RTP/AVP 8 101 100", "c=IN IP4 10.0.0.9",
                                        "a=rtpmap:101 telephone-event/48000", "a=rtpmap:100 telephone-event/8000"});
  // Content-Length is computed from the body, so the body can be edited without adjusting the
  // header.
  const std::string invite = "INVITE sip:300@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK1\r\n"
                             "CSeq: 1 INVITE\r\nCall-ID: a@b\r\nContent-Type: application/sdp\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  const TSIPResponse r = ParseSIPMessage(invite, false);
  EXPECT_EQ(r.pgserver, "10.0.0.9");
  EXPECT_EQ(r.rtpport, 5000);
  EXPECT_EQ(r.rtpportcnt, 2);
  // Type 8 is the first G.711 type listed on the audio line.
  EXPECT_EQ(r.audioformat, TSIPCodec::g711a);
  // Type 101 is listed earlier but runs at 48000 Hz, so the 8000 Hz type 100 is the one expected.
  EXPECT_EQ(r.telephoneevent, 100);
  // With no direction attribute on the audio line or the session, this field stays empty, whereas
  // the audio line of a parsed offer reports "sendrecv" in the same situation.
  EXPECT_EQ(r.mediadirection, "") << "the video's recvonly is not the audio's";
  // Must hold before media[0] is indexed. The entries keep the order of the offer, so index 0 is
  // the video line.
  ASSERT_EQ(r.sdp.media.size(), 2u);
  EXPECT_EQ(r.sdp.media[0].direction, "recvonly");
}

TEST(SDPOffer, AnOfferWithoutMediaLinesIsAnsweredWithOurOwnOffer) {
  // Covers both an empty body and a session description that stops before any m= line.
  for (const std::string& text : {std::string(), kHead + "c=IN IP4 10.0.0.5\r\nt=0 0\r\n"}) {
    SCOPED_TRACE(text);
    const TSDPOffer offer = ParseSDPOffer(text);
    EXPECT_EQ(offer.Audio(), nullptr);
    // Acceptable() is true here while Audio() is null, so a caller cannot take the first as proof
    // that the second may be dereferenced.
    EXPECT_TRUE(offer.Acceptable());
    EXPECT_EQ(SDPAnswerMedia(offer, 7000),
              "m=audio 7000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
              "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n");
  }
}

// Only G.711 over plain RTP can be paged: anything else is refused, and
// what is taken is answered with the offer's own payload types alone.
TEST(SDPOffer, OnlyG711OverPlainRTPIsTakenAndAnsweredInTheOffersOwnTypes) {
  // Hides the namespace-level Case inside this test.
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // after the session's c= and t=
    bool acceptable;
    std::string answer;  // the media answer when acceptable
  };
  // Types 0 and 8 are known without an rtpmap, while a dynamic type needs one that names G.711 at
  // 8000 Hz: 97 as PCMA/16000 is refused, but 96 as pcmu/8000/1 is taken regardless of letter case
  // and answered as PCMU/8000 under the same number 96. Among several G.711 types the offer's
  // order decides, so 9 111 8 0 101 yields 8 and 101. A telephone-event at another rate does not
  // refuse the call; it is just left out, as are ptime and rtcp-mux.
  const std::vector<Case> cases = {
      {"G.722 only", {"m=audio 4000 RTP/AVP 9 101", "a=rtpmap:9 G722/8000", "a=rtpmap:101 telephone-event/8000"},
       false, ""},
      {"Opus only", {"m=audio 4000 RTP/AVP 111", "a=rtpmap:111 opus/48000/2"}, false, ""},
      {"G.711 over SRTP only", {"m=audio 4000 RTP/SAVP 0 8 101", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x"},
       false, ""},
      {"video only", {"m=video 4002 RTP/AVP 96", "a=rtpmap:96 VP8/90000"}, false, ""},
      {"audio refused by the caller itself", {"m=audio 0 RTP/AVP 0 8"}, false, ""},
      {"a dynamic PCMA at another rate", {"m=audio 4000 RTP/AVP 97", "a=rtpmap:97 PCMA/16000"}, false, ""},
      {"a dynamic type without its rtpmap", {"m=audio 4000 RTP/AVP 96"}, false, ""},
      {"G.711 listed after G.722 and Opus",
       {"m=audio 4000 RTP/AVP 9 111 8 0 101", "a=rtpmap:111 opus/48000/2", "a=rtpmap:101 telephone-event/8000"}, true,
       "m=audio 7000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
       "a=fmtp:101 0-15\r\na=sendrecv\r\n"},
      {"a dynamic PCMU", {"m=audio 4000 RTP/AVP 96 98", "a=rtpmap:96 pcmu/8000/1", "a=rtpmap:98 telephone-event/8000"},
       true,
       "m=audio 7000 RTP/AVP 96 98\r\na=rtpmap:96 PCMU/8000\r\na=rtpmap:98 telephone-event/8000\r\n"
       "a=fmtp:98 0-15\r\na=sendrecv\r\n"},
      {"secure audio offered first, plain audio after",
       {"m=audio 4000 RTP/SAVP 0", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x", "m=audio 4002 RTP/AVP 0"}, true,
       "m=audio 0 RTP/SAVP 0\r\nm=audio 7000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n"},
      {"ptime 30 and rtcp-mux", {"m=audio 4000 RTP/AVP 0", "a=ptime:30", "a=rtcp-mux"}, true,
       "m=audio 7000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n"},
      {"telephone-event only at a wideband rate", {"m=audio 4000 RTP/AVP 0 101", "a=rtpmap:101 telephone-event/16000"},
       true, "m=audio 7000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = {"c=IN IP4 10.0.0.5", "t=0 0"};
    // The session lines have to come before the first m= line, since a c= after one would belong
    // to that line.
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    const TSDPOffer offer = ParseSDPOffer(kHead + Sdp(lines));
    EXPECT_EQ(offer.Acceptable(), c.acceptable) << c.name;
    // Refused offers have no expected answer text, so nothing is built for them.
    if (c.acceptable) {
      EXPECT_EQ(SDPAnswerMedia(offer, 7000), c.answer) << c.name;
    }
  }
}

// A side that only sends answers each offered direction with its own part
// of it: sending where the offerer receives, nothing where it only sends.
TEST(SDPOffer, ASideThatOnlySendsAnswersSendonlyOrInactive) {
  struct Case {
    std::string offered;  // the audio line's direction attribute; empty: none
    std::string answered;
  };
  // The answer depends on whether the offerer receives: no attribute counts as sendrecv, and
  // sendrecv and recvonly both give sendonly. Where the offerer does not receive, only inactive is
  // left.
  const std::vector<Case> cases = {
      {"", "sendonly"}, {"a=sendrecv", "sendonly"}, {"a=recvonly", "sendonly"},
      {"a=sendonly", "inactive"}, {"a=inactive", "inactive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    const TSDPOffer offer =
        ParseSDPOffer(kHead + "c=IN IP4 10.0.0.5\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8\r\n" +
                      (c.offered.empty() ? "" : c.offered + "\r\n"));
    // The third argument, false, says that this side does not receive. The two-argument calls in
    // the other tests answer the same sendrecv offer with sendrecv.
    EXPECT_EQ(SDPAnswerMedia(offer, 7000, false), "m=audio 7000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=" + c.answered + "\r\n");
  }
  // The direction also applies when there is no media line to answer. Searching for the attribute
  // with its line ends avoids a match on part of a longer line.
  EXPECT_NE(SDPAnswerMedia(ParseSDPOffer(""), 7000, false).find("\r\na=sendonly\r\n"), std::string::npos)
      << "our own offer in place of an answer";
}

// The call's audio line is the first this server can send to: an IP4
// address and a port of 1 to 65535. Another line is refused in its place;
// an offer with no such line is refused whole.
TEST(SDPOffer, TheAudioLineTakenIsTheFirstThisServerCanSendTo) {
  const std::string answered = "m=audio 7000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // after o=, s=
    // Doubles as the expected verdict: Acceptable() must be true exactly when this is not empty.
    std::string address;             // of the line taken; "" : refused
    std::string answer;
  };
  // A line's own c= replaces the session's for better or worse: IP4 on the line rescues an IP6
  // session, and IP6 on the line rules it out under an IP4 session. For ports, 65535 is still
  // taken and 99999 is not, so the pair of them is answered with port 0 first and 7000 second.
  const std::vector<Case> cases = {
      {"IP6 audio first, IP4 audio second",
       {"t=0 0", "m=audio 4000 RTP/AVP 0", "c=IN IP6 2001:db8::1", "m=audio 4002 RTP/AVP 0", "c=IN IP4 10.0.0.5"},
       "10.0.0.5", "m=audio 0 RTP/AVP 0\r\n" + answered},
      {"IP6 audio only", {"c=IN IP6 2001:db8::1", "t=0 0", "m=audio 4000 RTP/AVP 0"}, "", ""},
      {"IP6 session, IP4 on the audio line", {"c=IN IP6 2001:db8::1", "t=0 0", "m=audio 4000 RTP/AVP 0",
                                              "c=IN IP4 10.0.0.6"},
       "10.0.0.6", answered},
      {"IP4 session, IP6 on the audio line", {"c=IN IP4 10.0.0.5", "t=0 0", "m=audio 4000 RTP/AVP 0",
                                              "c=IN IP6 2001:db8::1"},
       "", ""},
      {"no connection line at all", {"t=0 0", "m=audio 4000 RTP/AVP 0"}, "", ""},
      {"a port beyond 65535", {"c=IN IP4 10.0.0.5", "t=0 0", "m=audio 99999 RTP/AVP 0"}, "", ""},
      {"a port beyond 65535 first, a usable one second",
       {"c=IN IP4 10.0.0.5", "t=0 0", "m=audio 99999 RTP/AVP 0", "m=audio 65535 RTP/AVP 0"}, "10.0.0.5",
       "m=audio 0 RTP/AVP 0\r\n" + answered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines = c.lines;
    const TSDPOffer offer = ParseSDPOffer("v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=-\r\n" + Sdp(lines));
    EXPECT_EQ(offer.Acceptable(), !c.address.empty());
    // A refused offer has no line to look at and no answer to compare.
    if (c.address.empty()) continue;
    ASSERT_NE(offer.Audio(), nullptr);
    EXPECT_EQ(offer.Audio()->address, c.address);
    EXPECT_EQ(SDPAnswerMedia(offer, 7000), c.answer);
  }
}

// One call's answers: the version stays while the answer does and rises by
// one with each change; the next call starts again.
TEST(SDPOffer, TheVersionRisesWithEachChangedAnswerOnly) {
  struct Step {
    const char* name;
    std::string sdp;  // empty: a new call starts
    // Not looked at for a step that starts a new call.
    int64_t want;
  };
  // Each text is compared with the one just before it, not with all earlier ones: resume repeats
  // the first answer's text, yet gets 2599 rather than 2597. After the reset even a text used in
  // the previous call starts at 2597.
  const std::vector<Step> steps = {
      {"first answer", "a=sendrecv", 2597},     {"the INVITE sent again", "a=sendrecv", 2597},
      {"hold", "a=recvonly", 2598},             {"hold refreshed", "a=recvonly", 2598},
      {"resume", "a=sendrecv", 2599},           {"session refresh", "a=sendrecv", 2599},
      {"next call", "", 0},                     {"its first answer", "a=recvonly", 2597},
  };
  // One object is carried through all the steps, so their order is part of the test and a row
  // cannot be moved without changing the expected numbers.
  TSDPVersion version(2597);
  for (const Step& s : steps) {
    if (s.sdp.empty()) {
      version.Reset();
      continue;
    }
    EXPECT_EQ(version.For(s.sdp), s.want) << s.name;
  }
}

}  // namespace
}  // namespace sdpoffer
