// The real program answering the offers and streams of the phones a school
// buys: a video phone (audio with video, the camera turned off by a
// re-INVITE), a phone whose session-level address never sends while its
// audio line names the real one, a softphone offering telephone-event at
// two clock rates, and phones whose RTP carries CSRCs, a header extension or
// padding. Each answer has one line per offered line; each caller keys
// "12#" and is heard in the zone, on an extension that amplifies its
// caller, with every header and padding byte as the phone sent it. The
// test's network namespace gives the machine a 127.x address of its own, so
// every datagram stays on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audiofixtures.h"
#include "peers/rtpcapture.h"
#include "peers/sipudppeer.h"
#include "platform/globalaudioconversion.h"
#include "platform/netsocket.h"
#include "sip/programcallutil.h"
#include "testutil.h"

namespace offeredmedia {
namespace {

using namespace std::chrono_literals;
using namespace programcall;

const std::string kMachine = "127.0.41.1";
const std::string kProxy = "127.0.0.1";
const std::string kPhone = "127.0.0.1";
// An address of the session-level c= line that never sends anything.
const std::string kSilent = "127.0.0.77";
constexpr uint16_t kAgentPort = 5092;
constexpr int kVoicePackets = 50;

std::string Replace(std::string s, const std::string& what, const std::string& with) {
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
    s.replace(p, what.size(), with);
  return s;
}

std::string Sdp(const std::vector<std::string>& lines) {
  std::string s = "v=0\r\no=- 1 1 IN IP4 " + kPhone + "\r\ns=-\r\n";
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// The media lines the extension answers with, @RTP@ its own media port.
std::string AudioAnswer(int te, const std::string& direction = "sendrecv") {
  const std::string t = std::to_string(te);
  return "m=audio @RTP@ RTP/AVP 0 " + t + "\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:" + t +
         " telephone-event/8000\r\na=fmtp:" + t + " 0-15\r\na=" + direction + "\r\n";
}

std::string MediaPart(const std::string& sdp) {
  const size_t m = sdp.find("m=");
  return m == std::string::npos ? "" : sdp.substr(m);
}

double Loudness(const std::string& bytes, size_t from, size_t n) {
  double sum = 0;
  for (size_t i = from; i < from + n && i < bytes.size(); ++i)
    sum += std::abs(ULawDecodeSample(static_cast<uint8_t>(bytes[i])));
  return sum;
}

}  // namespace

TEST(OfferedMediaProgram, EachOfferedLineIsAnsweredAndEveryValidPacketIsReadAndForwardedAsSent) {
  struct Case {
    const char* name;
    // The offer, and a re-INVITE's within the call ("" for none); @PORT@
    // is the phone's media port.
    std::string offer, reoffer;
    // The media lines of the last answer.
    std::string answer;
    int eventPt;
    TRtpLayout layout;
  };
  const std::string audio = "m=audio @PORT@ RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000";
  const std::string real = "c=IN IP4 " + kPhone;
  const std::vector<Case> cases = {
      {"a video phone turns its camera off: video recvonly",
       Sdp({real, "t=0 0", audio, "a=sendrecv", "m=video @PORT2@ RTP/AVP 96", "a=rtpmap:96 VP8/90000", "a=sendrecv"}),
       Sdp({real, "t=0 0", audio, "a=sendrecv", "m=video @PORT2@ RTP/AVP 96", "a=rtpmap:96 VP8/90000", "a=recvonly"}),
       AudioAnswer(101) + "m=video 0 RTP/AVP 96\r\n", 101, {}},
      {"audio with video inactive",
       Sdp({real, "t=0 0", audio, "m=video @PORT2@ RTP/AVP 96 97", "a=inactive"}), "",
       AudioAnswer(101) + "m=video 0 RTP/AVP 96 97\r\n", 101, {}},
      {"a silent session address, the real one on the audio line",
       Sdp({"c=IN IP4 " + kSilent, "t=0 0", audio, real}), "", AudioAnswer(101), 101, {}},
      {"telephone-event at 48000 Hz first, at 8000 Hz second",
       Sdp({real, "t=0 0", "m=audio @PORT@ RTP/AVP 0 101 100", "a=rtpmap:0 PCMU/8000",
            "a=rtpmap:101 telephone-event/48000", "a=rtpmap:100 telephone-event/8000", "a=fmtp:100 0-16"}),
       "", AudioAnswer(100), 100, {}},
      {"RTP with CSRCs", Sdp({real, "t=0 0", audio}), "", AudioAnswer(101), 101, {2, 0, 0}},
      {"RTP with a header extension", Sdp({real, "t=0 0", audio}), "", AudioAnswer(101), 101, {0, 1, 0}},
      {"RTP with padding", Sdp({real, "t=0 0", audio}), "", AudioAnswer(101), 101, {0, 0, 4}},
      {"RTP with CSRCs, an extension and padding", Sdp({real, "t=0 0", audio}), "", AudioAnswer(101), 101, {3, 2, 1}},
  };

  // The extension amplifies its caller: the payload changes, nothing else.
  const std::string skip = RunOnPagingSite({kMachine, kAgentPort, 0, "12", 6}, kProxy, [&](TPagingRun& run) {
    TSipUdpPeer& proxy = run.proxy;
    TUdpCapture& zone = run.zone;
    auto log = [&] { return run.Log(); };

    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ++n;
      zone.Clear();
      TUdpSocket media;
      media.Bind(kPhone, 0);
      TUdpSocket video;
      video.Bind(kPhone, 0);
      auto sdp = [&](const std::string& offer) {
        return Replace(Replace(offer, "@PORT@", std::to_string(media.LocalPort())), "@PORT2@",
                       std::to_string(video.LocalPort()));
      };
      const std::string uri = "sip:301@" + kMachine + ":" + std::to_string(kAgentPort);
      const std::string via =
          "Via: SIP/2.0/UDP " + kProxy + ":" + std::to_string(proxy.Port()) + ";branch=z9hG4bK-om" + std::to_string(n);
      const std::string from = "From: <sip:201@127.0.0.1>;tag=om" + std::to_string(n);
      const std::string callid = "Call-ID: offered-" + std::to_string(n) + "@127.0.0.1";
      const std::string contact = "Contact: <sip:201@127.0.0.1:" + std::to_string(proxy.Port()) + ">";
      std::string to = "To: <" + uri + ">";
      std::string answer;
      int cseq = 0;
      auto invite = [&](const std::string& offer) {
        ++cseq;
        const size_t before = proxy.Count();
        proxy.Send(kMachine, kAgentPort,
                   Lines({"INVITE " + uri + " SIP/2.0", via + "i" + std::to_string(cseq), from, to, callid,
                          "CSeq: " + std::to_string(cseq) + " INVITE", contact, "Max-Forwards: 70",
                          "Content-Type: application/sdp"},
                         sdp(offer)));
        const TSipDatagram ok = proxy.WaitFor("SIP/2.0 200", before, 10s);
        if (ok.text.empty()) return false;
        to = SipHeader(ok.text, "To");
        answer = SipBody(ok.text);
        proxy.Send(kMachine, kAgentPort,
                   Lines({"ACK " + uri + " SIP/2.0", via + "a" + std::to_string(cseq), from, to, callid,
                          "CSeq: " + std::to_string(cseq) + " ACK", "Max-Forwards: 70"}));
        return true;
      };
      ASSERT_TRUE(invite(c.offer)) << log();
      std::smatch m;
      ASSERT_TRUE(std::regex_search(answer, m, std::regex(R"(m=audio (\d+) )"))) << answer;
      const std::string rtp = m[1];
      const uint16_t rtpPort = static_cast<uint16_t>(std::stoi(rtp));
      if (!c.reoffer.empty()) {
        ASSERT_TRUE(invite(c.reoffer)) << log();
      }
      EXPECT_EQ(MediaPart(answer), Replace(c.answer, "@RTP@", rtp)) << answer;

      // "12#", then the caller's voice.
      uint16_t seq = 1;
      uint32_t ts = 8000;
      SendKeys(media, kMachine, rtpPort, {1, 2, 11}, c.eventPt, c.layout, seq, ts);
      std::vector<TPhoneRtp> voice;
      for (int k = 0; k < kVoicePackets; ++k) {
        std::string payload;
        for (int i = 0; i < 160; ++i)
          payload += static_cast<char>(
              ULawEncodeSample(static_cast<int16_t>(6000.0 * std::sin(2 * M_PI * 500.0 * (k * 160 + i) / 8000.0))));
        voice.push_back(RtpPacket(c.layout, 0, seq++, ts, payload));
        ts += 160;
        media.SendTo(kMachine, rtpPort, voice.back().bytes);
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_TRUE(zone.WaitForCount(voice.size(), 20s)) << "the zone did not hear the caller\n" << log();

      const size_t beforeBye = proxy.Count();
      proxy.Send(kMachine, kAgentPort,
                 Lines({"BYE " + uri + " SIP/2.0", via + "bye", from, to, callid,
                        "CSeq: " + std::to_string(cseq + 1) + " BYE", "Max-Forwards: 70"}));
      EXPECT_FALSE(proxy.WaitFor("SIP/2.0 200", beforeBye, 10s).text.empty()) << log();

      const auto heard = zone.Datagrams();
      ASSERT_EQ(heard.size(), voice.size()) << log();
      for (size_t i = 0; i < heard.size(); ++i) {
        const TPhoneRtp& sent = voice[i];
        const std::string& got = heard[i].data;
        ASSERT_EQ(got.size(), sent.bytes.size()) << "packet " << i;
        const size_t payloadEnd = sent.payloadOffset + sent.payloadSize;
        EXPECT_EQ(got.substr(0, sent.payloadOffset), sent.bytes.substr(0, sent.payloadOffset))
            << "header of packet " << i;
        EXPECT_EQ(got.substr(payloadEnd), sent.bytes.substr(payloadEnd)) << "padding of packet " << i;
        EXPECT_GT(Loudness(got, sent.payloadOffset, sent.payloadSize),
                  Loudness(sent.bytes, sent.payloadOffset, sent.payloadSize))
            << "packet " << i << " was not amplified";
      }
      // A truthful caller is heard as soon as it speaks, never taken for
      // one behind a NAT.
      const std::string learned = "RTP Receive: Media from " + kPhone + ":" + std::to_string(media.LocalPort());
      EXPECT_EQ(log().find(learned + " instead of"), std::string::npos) << log();
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace offeredmedia
