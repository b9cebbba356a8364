// Calls a sending extension places, against the answers real PBXs give:
// refusals and redirects, the called party's hold and change of format,
// and the identifiers of many calls. The PBX is a raw UDP peer on the
// server's address; a phone a call is redirected to sits on another.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "audiofixtures.h"
#include "core/globalvars.h"
#include "peers/rtpcapture.h"
#include "playback/rtptestutil.h"
#include "sip/siptestutil.h"

namespace siptest {
namespace placedcall {

const std::string kPhone = "127.0.17.8";

std::string SipText(const std::vector<std::string>& lines, const std::string& body = "") {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s + "\r\n" + body;
}

// A PBX's answer to a request: its Via, From, To (with toTag when given),
// Call-ID and CSeq, the extra lines, and the body.
std::string PbxAnswer(const TSipDatagram& request, const std::string& status, const std::vector<std::string>& extra,
                      const std::string& body = "", const std::string& toTag = "") {
  std::vector<std::string> l = {"SIP/2.0 " + status};
  for (const auto& name : {"Via", "From", "To", "Call-ID", "CSeq"}) {
    std::string h = SipHeader(request.text, name);
    if (std::string(name) == "To" && !toTag.empty()) h += ";tag=" + toTag;
    if (!h.empty()) l.push_back(h);
  }
  l.insert(l.end(), extra.begin(), extra.end());
  l.push_back("Content-Length: " + std::to_string(body.size()));
  return SipText(l, body);
}

std::string FirstLine(const std::string& message) { return message.substr(0, message.find("\r\n")); }

std::string ViaBranch(const std::string& message) {
  const std::string via = SipHeader(message, "Via");
  const size_t b = via.find("branch=");
  return b == std::string::npos ? "" : via.substr(b + 7, via.find(';', b) - b - 7);
}

// An SDP naming media at 127.0.0.1:port.
std::string Sdp(uint16_t port, const std::string& formats, const std::string& direction,
                const std::string& address = "127.0.0.1", const std::string& more = "") {
  return "v=0\r\no=- 77 77 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=audio " +
         std::to_string(port) + " RTP/AVP " + formats + "\r\na=" + direction + "\r\n" + more;
}

class SIPPlacedCall : public TSipAgentFixture {
 protected:
  void SetUp() override {
    TSipAgentFixture::SetUp();
    gSettings.SetSIPDestDontRegister(true);
    gSettings.SetEnableSIPDest(true);
    gSettings.SetStartingRTPPort(-1);
    server_ = std::make_unique<TSipUdpPeer>(kServer);
    Start(Config(true));
  }
  TSipDatagram PlaceCall(uint32_t frames = 2400) {
    const size_t from = server_->Count();
    agent_->sending = true;
    agent_->SendWavFile(WriteFixture(std::filesystem::path(gAppDir()) / "sounds", "placed.wav",
                                     ToneWav(8000, 1, frames)),
                        "", false);
    agent_->Invite("400");
    Step();
    return server_->WaitFor("INVITE ", from);
  }
  // The callee's request within the call (a re-INVITE), from the PBX.
  std::string ReInvite(const TSipDatagram& invite, int cseq, const std::string& sdp) {
    return SipText({"INVITE sip:300@" + kAgent + ":" + std::to_string(agentPort_) + " SIP/2.0",
                    "Via: SIP/2.0/UDP " + kServer + ":" + std::to_string(server_->Port()) +
                        ";branch=z9hG4bK-re" + std::to_string(cseq),
                    "From: <sip:400@" + kServer + ">;tag=callee7", SipHeader(invite.text, "From").replace(0, 4, "To"),
                    SipHeader(invite.text, "Call-ID"), "CSeq: " + std::to_string(cseq) + " INVITE",
                    "Contact: <sip:400@" + kServer + ":" + std::to_string(server_->Port()) + ">",
                    "Content-Type: application/sdp", "Content-Length: " + std::to_string(sdp.size())},
                   sdp);
  }
};

// A refusal's ACK belongs to the INVITE's transaction: it goes to where the
// INVITE went, with its Request-URI and branch, once per answer received
// (so a PBX repeating its answer stops), never to the Contact the refusal
// names. A 302 sends a new INVITE there instead, in the same call, and the
// file plays at the phone that answers it.
TEST_F(SIPPlacedCall, ARefusalIsAcknowledgedWhereTheInviteWentAndARedirectIsFollowed) {
  TSipUdpPeer phone(kPhone);
  TUdpCapture media(0, "127.0.0.1");
  const std::string phoneUri = "sip:400@" + kPhone + ":" + std::to_string(phone.Port());
  struct Case {
    const char* status;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"486 Busy Here", false}, {"603 Decline", false}, {"302 Moved Temporarily", true}};
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.status);
    const size_t phoneBefore = phone.Count();
    const auto invite = PlaceCall();
    ASSERT_FALSE(invite.text.empty());
    const size_t n0 = server_->Count();
    const std::string refusal = PbxAnswer(invite, c.status, {"Contact: <" + phoneUri + ">"}, "", "pbx1");
    Deliver(*server_, refusal);
    const auto ack = server_->WaitFor("ACK ", n0);
    ASSERT_FALSE(ack.text.empty()) << "the server that answered got no ACK";
    EXPECT_EQ(FirstLine(ack.text), "ACK sip:400@" + kServer + " SIP/2.0");
    EXPECT_EQ(ViaBranch(ack.text), ViaBranch(invite.text));
    const int cseq = std::stoi(SipHeader(invite.text, "CSeq").substr(6));
    EXPECT_EQ(SipHeader(ack.text, "CSeq"), "CSeq: " + std::to_string(cseq) + " ACK");
    EXPECT_NE(SipHeader(ack.text, "To").find("tag=pbx1"), std::string::npos);
    // The answer repeated (as if the ACK were lost): acknowledged again.
    Deliver(*server_, refusal);
    EXPECT_TRUE(WaitUntil([&] { return server_->CountStartingWith("ACK ") >= 2 * ci + 2; }, 5s));
    Step(60);  // three seconds: the INVITE's repeats would be due
    EXPECT_EQ(server_->CountStartingWith("INVITE "), ci + 1)
        << "the refused INVITE was sent again";
    if (!c.followed) {
      EXPECT_EQ(phone.Count(), phoneBefore) << "the refusal's Contact was sent something";
      EXPECT_FALSE(agent_->sending);
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return phone.Count() > phoneBefore; }, 5s)) << "the redirect was not followed";
    const auto again = phone.Received()[phoneBefore];
    EXPECT_EQ(FirstLine(again.text), "INVITE " + phoneUri + " SIP/2.0");
    EXPECT_EQ(SipHeader(again.text, "Call-ID"), SipHeader(invite.text, "Call-ID"));
    EXPECT_EQ(SipHeader(again.text, "To"), SipHeader(invite.text, "To"));
    EXPECT_EQ(SipHeader(again.text, "From"), SipHeader(invite.text, "From"));
    EXPECT_NE(ViaBranch(again.text), ViaBranch(invite.text));
    EXPECT_EQ(SipHeader(again.text, "CSeq"), "CSeq: " + std::to_string(cseq + 1) + " INVITE");
    Deliver(phone, PbxAnswer(again, "200 OK", {"Contact: <" + phoneUri + ">", "Content-Type: application/sdp"},
                             Sdp(media.Port(), "0", "recvonly"), "phone1"));
    EXPECT_FALSE(phone.WaitFor("ACK ", phoneBefore).text.empty()) << "the phone's 200 was not acknowledged";
    EXPECT_TRUE(agent_->connected);
    EXPECT_TRUE(media.WaitForCount(5, 5s)) << "the file did not play at the phone";
    EXPECT_EQ(phone.CountStartingWith("ACK "), 1u);
  }
  agent_.reset();
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Redirected by 302 to " + phoneUri), 1) << TTestLog::Joined(lines);
}

// A redirect goes a few hops at most and never back to an address already
// tried; when the address it named refuses, the next one it named is tried.
TEST_F(SIPPlacedCall, ARedirectIsFollowedAFewHopsNeverBackAndOnToItsNextAddress) {
  TSipUdpPeer phone(kPhone);
  auto at = [&](int user) { return "<sip:" + std::to_string(user) + "@" + kPhone + ":" + std::to_string(phone.Port()) + ">"; };
  struct Case {
    const char* name;
    // The Contact lines of the first 302; the phone then answers each
    // INVITE with the next of phoneAnswers (a status and its Contact).
    std::string contacts;
    std::vector<std::pair<std::string, std::string>> phoneAnswers;
    size_t phoneInvites;
    bool connected;
  };
  const std::vector<Case> cases = {
      {"back to the destination", "Contact: <sip:400@" + kServer + ">", {}, 0, false},
      {"a chain of redirects", "Contact: " + at(401),
       {{"302 Moved", "Contact: " + at(402)}, {"302 Moved", "Contact: " + at(403)}, {"302 Moved", "Contact: " + at(404)},
        {"302 Moved", "Contact: " + at(405)}},
       4, false},
      {"a loop between two phones", "Contact: " + at(401), {{"302 Moved", "Contact: " + at(402)}, {"302 Moved", "Contact: " + at(401)}}, 2, false},
      {"the first address busy, the second answers", "Contact: " + at(401) + ", " + at(402),
       {{"486 Busy Here", ""}, {"200 OK", "Contact: " + at(402)}}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t phoneBefore = phone.Count();
    const auto invite = PlaceCall();
    ASSERT_FALSE(invite.text.empty());
    Deliver(*server_, PbxAnswer(invite, "302 Moved Temporarily", {c.contacts}, "", "pbx"));
    for (size_t i = 0; i < c.phoneAnswers.size(); ++i) {
      const auto got = phone.WaitFor("INVITE ", phoneBefore + 2 * i);
      ASSERT_FALSE(got.text.empty()) << "INVITE " << i << " did not reach the phone";
      const auto& [status, contact] = c.phoneAnswers[i];
      const bool ok = status.starts_with("200");
      std::vector<std::string> extra;
      if (!contact.empty()) extra.push_back(contact);
      if (ok) extra.push_back("Content-Type: application/sdp");
      Deliver(phone, PbxAnswer(got, status, extra, ok ? Sdp(4000, "0", "recvonly") : "", "ph" + std::to_string(i)));
      ASSERT_FALSE(phone.WaitFor("ACK ", phoneBefore + 2 * i).text.empty()) << "answer " << i << " not acknowledged";
    }
    Step(40);
    size_t invitesNow = 0;
    const auto all = phone.Received();
    for (size_t i = phoneBefore; i < all.size(); ++i) invitesNow += all[i].text.starts_with("INVITE ");
    EXPECT_EQ(invitesNow, c.phoneInvites);
    EXPECT_EQ(agent_->connected.load(), c.connected);
    EXPECT_EQ(agent_->sending.load(), c.connected) << "a call that ended keeps the extension";
    agent_->stoptest = true;
    Step(3);
  }
  agent_.reset();
  const auto lines = LogLines();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SIP: 300 : Redirected too often, the call to 400@" + kServer + " ends"), 1)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "with no new address to try"), 2) << TTestLog::Joined(lines);
}

// The called party's offers within the call are answered as a caller's
// are (one line per offered line, its own format, video refused at port 0),
// from an extension that only sends: a hold is answered inactive. The
// answer carries the call's own origin, its version raised with each
// change. Nothing is sent while the called party takes no audio (held,
// inactive, or an answer that says so from the start); the audio resumes,
// in the agreed format, when it takes audio again.
TEST_F(SIPPlacedCall, TheCalleesHoldStopsTheAudioAndItsNewFormatIsSentOnResume) {
  struct Offer {
    const char* what;
    std::string formats, direction, address = "127.0.0.1", more;
    bool flows;
    std::vector<std::string> answerLines;  // m= and a= direction lines of our answer; empty for the 200
  };
  const std::string video = "m=video 5002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  struct Case {
    const char* name;
    std::vector<Offer> steps;  // the first is the callee's 200, the others its re-INVITEs
  };
  const std::vector<Case> cases = {
      {"a hold mid-file",
       {{"answered", "0", "recvonly", "127.0.0.1", "", true, {}},
        {"held", "0", "sendonly", "127.0.0.1", "", false, {"m=audio {P} RTP/AVP 0", "a=inactive"}},
        {"resumed in A-law with video", "8 101", "sendrecv", "127.0.0.1",
         "a=rtpmap:101 telephone-event/8000\r\n" + video, true,
         {"m=audio {P} RTP/AVP 8 101", "a=sendonly", "m=video 0 RTP/AVP 96"}}}},
      {"answered sendonly",
       {{"answered", "0", "sendonly", "127.0.0.1", "", false, {}},
        {"takes audio", "0", "recvonly", "127.0.0.1", "", true, {"m=audio {P} RTP/AVP 0", "a=sendonly"}}}},
      {"answered inactive, then an old-style hold",
       {{"answered", "0", "inactive", "127.0.0.1", "", false, {}},
        {"held at 0.0.0.0", "0", "sendrecv", "0.0.0.0", "", false, {"m=audio {P} RTP/AVP 0", "a=sendonly"}},
        {"takes audio", "8", "sendrecv", "127.0.0.1", "", true, {"m=audio {P} RTP/AVP 8", "a=sendonly"}}}},
      // The variant goes at the type the offer gave it, dynamic ones too.
      {"A-law at a dynamic type, then u-law at another",
       {{"answered", "0", "recvonly", "127.0.0.1", "", true, {}},
        {"A-law at 97", "97", "sendrecv", "127.0.0.1", "a=rtpmap:97 PCMA/8000\r\n", true,
         {"m=audio {P} RTP/AVP 97", "a=sendonly"}},
        {"u-law at 96", "96", "sendrecv", "127.0.0.1", "a=rtpmap:96 PCMU/8000\r\n", true,
         {"m=audio {P} RTP/AVP 96", "a=sendonly"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TUdpCapture media(0, "127.0.0.1");
    const auto invite = PlaceCall(8000 * 8);
    ASSERT_FALSE(invite.text.empty());
    const std::string origin = SipBody(invite.text).substr(SipBody(invite.text).find("o=- ") + 4);
    const std::string session = origin.substr(0, origin.find(' '));
    int64_t version = std::stoll(session);
    int cseq = 1;
    for (const Offer& st : c.steps) {
      SCOPED_TRACE(st.what);
      const std::string sdp = Sdp(media.Port(), st.formats, st.direction, st.address, st.more);
      const size_t before = server_->Count();
      if (st.answerLines.empty()) {
        Deliver(*server_, PbxAnswer(invite, "200 OK",
                                    {"Contact: <sip:400@" + kServer + ":" + std::to_string(server_->Port()) + ">",
                                     "Content-Type: application/sdp"},
                                    sdp, "callee7"));
        ASSERT_TRUE(agent_->connected);
      } else {
        Deliver(*server_, ReInvite(invite, ++cseq, sdp));
        const auto ok = server_->WaitFor("SIP/2.0 200 OK", before);
        ASSERT_FALSE(ok.text.empty()) << "the re-offer was not answered";
        const std::string body = SipBody(ok.text);
        std::vector<std::string> got;
        std::string originLine;
        for (size_t p = 0; p < body.size();) {
          const size_t e = body.find("\r\n", p);
          const std::string line = body.substr(p, e - p);
          if (line.starts_with("m=") || line == "a=sendonly" || line == "a=recvonly" || line == "a=inactive" ||
              line == "a=sendrecv")
            got.push_back(line);
          if (line.starts_with("o=")) originLine = line;
          p = e + 2;
        }
        std::vector<std::string> want;
        for (std::string l : st.answerLines) {
          if (const size_t q = l.find("{P}"); q != std::string::npos) l.replace(q, 3, std::to_string(agent_->RTPPort()));
          want.push_back(l);
        }
        EXPECT_EQ(got, want) << body;
        // o=- <session> <version> IN IP4 <address>
        std::istringstream o(originLine.substr(4));
        std::string sid;
        int64_t v = 0;
        o >> sid >> v;
        EXPECT_EQ(sid, session) << originLine;
        EXPECT_GT(v, version) << originLine;
        version = v;
      }
      if (st.flows) {
        const size_t n = media.Count();
        EXPECT_TRUE(media.WaitForCount(n + 5, 5s)) << "no audio";
        // At the type the offer named first.
        const auto packets = RtpPackets(media);
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets.back().payloadType, std::stoi(st.formats));
      } else {
        // What was on its way has arrived once the stream is quiet; after
        // that, nothing more comes.
        if (media.Count() > 0) {
          EXPECT_TRUE(media.WaitForQuiet(200ms, 5s)) << "the audio went on";
        }
        const size_t n = media.Count();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(media.Count(), n) << "audio sent while the callee takes none";
      }
    }
    agent_->stoptest = true;
    Step(3);
  }
}

// Call-IDs are random and long, so no two calls are alike, even of agents
// that start with the same session counter (as after restarts).
TEST_F(SIPPlacedCall, EveryCallIdIsLongAndDistinctAcrossRestarts) {
  std::set<std::string> seen;
  const int counterAtStart = SIPSessionCounter.load();
  for (int restart = 0; restart < 3; ++restart) {
    if (restart > 0) {
      agent_.reset();
      Start(Config(true));
    }
    SIPSessionCounter = counterAtStart;
    for (int call = 0; call < 67; ++call) {
      const auto invite = PlaceCall();
      ASSERT_FALSE(invite.text.empty());
      const std::string id = SipHeader(invite.text, "Call-ID").substr(9);
      EXPECT_GE(id.substr(0, id.find('@')).size(), 16u) << id;
      EXPECT_TRUE(seen.insert(id).second) << "Call-ID used twice: " << id;
      Deliver(*server_, PbxAnswer(invite, "486 Busy Here", {}, "", "b"));
    }
  }
  EXPECT_EQ(seen.size(), 201u);
}

}  // namespace placedcall
}  // namespace siptest
