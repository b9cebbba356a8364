#include "sip/sdpoffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/sipparser.h"

namespace sdpoffer {
namespace {

std::string Sdp(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

const std::string kHead = "v=0\r\no=- 1 1 IN IP4 10.0.0.5\r\ns=-\r\n";

// What the offer yields for the call, and the answer's media lines on port
// 7000 with the codec the offer chose.
struct Case {
  const char* name;
  std::string sdp;
  std::string address;    // the audio line's connection address
  std::string direction;  // the audio line's
  int codec;
  int32_t te;
  std::string answer;
};

TEST(SDPOffer, EachMediaLineIsReadOnItsOwnAndAnsweredInItsPlace) {
  const std::string audioSendrecv =
      "m=audio 7000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-15\r\na=sendrecv\r\n";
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
       "10.0.0.7", "sendrecv", 0, 0, audioSendrecv + "m=video 0 RTP/AVP 96\r\n"},
      {"session c= after a line's own is only the later lines' default",
       kHead + Sdp({"t=0 0", "m=audio 4000 RTP/AVP 8", "c=IN IP4 10.0.0.8/127"}), "10.0.0.8", "sendrecv", 8, 0,
       "m=audio 7000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
       "a=fmtp:101 0-15\r\na=sendrecv\r\n"},
      {"session direction is the default, the line's own overrides",
       kHead + Sdp({"c=IN IP4 10.0.0.5", "t=0 0", "a=sendonly", "m=audio 4000 RTP/AVP 0", "m=video 4002 RTP/AVP 96",
                    "a=sendrecv"}),
       "10.0.0.5", "sendonly", 0, 0,
       "m=audio 7000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
       "a=fmtp:101 0-15\r\na=recvonly\r\nm=video 0 RTP/AVP 96\r\n"},
      {"hold: the line's own sendonly is mirrored",
       kHead + Sdp({"c=IN IP4 10.0.0.5", "t=0 0", "m=audio 4000 RTP/AVP 0", "a=sendonly"}), "10.0.0.5", "sendonly",
       0, 0,
       "m=audio 7000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
       "a=fmtp:101 0-15\r\na=recvonly\r\n"},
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
       "m=audio 7000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
       "a=fmtp:101 0-15\r\na=sendrecv\r\nm=audio 0 RTP/AVP 0 99\r\n"},
      {"a disabled audio line is passed over for one with a port",
       kHead + Sdp({"c=IN IP4 10.0.0.5", "t=0 0", "m=audio 0 RTP/SAVP 0", "m=audio 4000 RTP/AVP 0"}), "10.0.0.5",
       "sendrecv", 0, 0, "m=audio 0 RTP/SAVP 0\r\n" + audioSendrecv},
      {"an IP6 connection gives no address",
       kHead + Sdp({"c=IN IP6 2001:db8::1", "t=0 0", "m=audio 4000 RTP/AVP 0"}), "", "sendrecv", 0, 0,
       audioSendrecv},
      {"a stream of control characters is not echoed",
       kHead + Sdp({"c=IN IP4 10.0.0.5", "t=0 0", "m=audio 4000 RTP/AVP 0", "m=vi\x01" "deo 4002 RTP/AVP 96 \x7f"}),
       "10.0.0.5", "sendrecv", 0, 0, audioSendrecv + "m=audio 0 RTP/AVP 96\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TSDPOffer offer = ParseSDPOffer(c.sdp);
    ASSERT_NE(offer.Audio(), nullptr);
    EXPECT_EQ(offer.Audio()->address, c.address);
    EXPECT_EQ(offer.Audio()->direction, c.direction);
    EXPECT_EQ(offer.Audio()->port, 4000);
    EXPECT_EQ(offer.Codec(), c.codec);
    EXPECT_EQ(offer.TelephoneEvent(), c.te);
    EXPECT_EQ(SDPAnswerMedia(offer, 7000, offer.Codec(), offer.TelephoneEvent()), c.answer);
  }
}

// The call's fields come from the audio line of an INVITE's body, whatever
// the headers or another line say.
TEST(SDPOffer, AnInvitesCallFieldsAreItsAudioLines) {
  const std::string body = kHead + Sdp({"c=IN IP4 192.0.2.1", "t=0 0", "m=video 5002 RTP/AVP 96", "a=recvonly",
                                        "m=audio 5000/2 RTP/AVP 8 101 100", "c=IN IP4 10.0.0.9",
                                        "a=rtpmap:101 telephone-event/48000", "a=rtpmap:100 telephone-event/8000"});
  const std::string invite = "INVITE sip:300@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK1\r\n"
                             "CSeq: 1 INVITE\r\nCall-ID: a@b\r\nContent-Type: application/sdp\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  const TSIPResponse r = ParseSIPMessage(invite, false);
  EXPECT_EQ(r.pgserver, "10.0.0.9");
  EXPECT_EQ(r.rtpport, 5000);
  EXPECT_EQ(r.rtpportcnt, 2);
  EXPECT_EQ(r.audioformat, TSIPCodec::g711a);
  EXPECT_EQ(r.telephoneevent, 100);
  EXPECT_EQ(r.mediadirection, "") << "the video's recvonly is not the audio's";
  ASSERT_EQ(r.sdp.media.size(), 2u);
  EXPECT_EQ(r.sdp.media[0].direction, "recvonly");
}

TEST(SDPOffer, AnOfferWithoutMediaLinesIsAnsweredWithAudioAlone) {
  for (const std::string& text : {std::string(), kHead + "c=IN IP4 10.0.0.5\r\nt=0 0\r\n"}) {
    SCOPED_TRACE(text);
    const TSDPOffer offer = ParseSDPOffer(text);
    EXPECT_EQ(offer.Audio(), nullptr);
    EXPECT_EQ(SDPAnswerMedia(offer, 7000, 0, 0),
              "m=audio 7000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
              "a=fmtp:101 0-15\r\na=sendrecv\r\n");
  }
}

}  // namespace
}  // namespace sdpoffer
