// A phone written by hand, as extension 201 with password pw201: it calls
// an extension through a digest-challenging proxy and sends the requests of
// the call itself. The proxy does not record-route, so requests within the
// call go straight to the extension's Contact.
#pragma once

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "peers/sipudppeer.h"
#include "platform/netsocket.h"
#include "sip/programcallutil.h"
#include "sip/siptestutil.h"
#include "testutil.h"

namespace handphone {

class THandPhone {
 public:
  // The phone's SIP and media sockets on address; call n to user `callee`
  // at proxy:proxyPort.
  THandPhone(const std::string& address, const std::string& proxy, uint16_t proxyPort, const std::string& callee,
             int n)
      : phone(address), proxy_(proxy), proxyPort_(proxyPort) {
    media.Bind(address, 0);
    self_ = address + ":" + std::to_string(phone.Port());
    uri_ = "sip:" + callee + "@" + proxy + ":" + std::to_string(proxyPort);
    from_ = "From: <sip:201@" + proxy + ">;tag=hp" + std::to_string(n);
    callid_ = "Call-ID: hand-" + std::to_string(n) + "@" + address;
  }

  // The first final answer from index `from` on.
  static TSipDatagram FinalAnswer(const TSipUdpPeer& peer, size_t from) {
    TSipDatagram got;
    WaitUntil(
        [&] {
          const auto all = peer.Received();
          for (size_t i = from; i < all.size(); ++i) {
            if (all[i].text.rfind("SIP/2.0 ", 0) == 0 && all[i].text.size() > 9 && all[i].text[8] >= '2') {
              got = all[i];
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(10));
    return got;
  }

  // Calls through the proxy, answering its digest challenge; the final
  // answer. An empty body makes the call's offer the extension's.
  TSipDatagram Call(const std::string& body) {
    auto invite = [&](const std::string& extra) {
      ++cseq;
      std::vector<std::string> l = {"INVITE " + uri_ + " SIP/2.0",
                                    Via("inv-" + std::to_string(cseq)),
                                    from_,
                                    "To: <" + uri_ + ">",
                                    callid_,
                                    "CSeq: " + std::to_string(cseq) + " INVITE",
                                    "Contact: <sip:201@" + self_ + ">",
                                    "Max-Forwards: 70"};
      if (!body.empty()) l.push_back("Content-Type: application/sdp");
      if (!extra.empty()) l.push_back(extra);
      return programcall::Lines(l, body);
    };
    size_t before = phone.Count();
    phone.Send(proxy_, proxyPort_, invite(""));
    const TSipDatagram challenge = phone.WaitFor("SIP/2.0 407", before, std::chrono::seconds(10));
    if (challenge.text.empty()) return challenge;
    AckFailure(challenge);
    std::smatch m;
    std::string realm, nonce;
    if (std::regex_search(challenge.text, m, std::regex("realm=\"([^\"]*)\""))) realm = m[1];
    if (std::regex_search(challenge.text, m, std::regex("nonce=\"([^\"]*)\""))) nonce = m[1];
    const std::string response = siptest::Md5(siptest::Md5("201:" + realm + ":pw201") + ":" + nonce + ":" +
                                              siptest::Md5("INVITE:" + uri_));
    before = phone.Count();
    phone.Send(proxy_, proxyPort_,
               invite("Proxy-Authorization: Digest username=\"201\",realm=\"" + realm + "\",nonce=\"" + nonce +
                      "\",uri=\"" + uri_ + "\",response=\"" + response + "\",algorithm=MD5"));
    const TSipDatagram answer = FinalAnswer(phone, before);
    if (answer.text.rfind("SIP/2.0 200", 0) != 0) {
      if (!answer.text.empty()) AckFailure(answer);
      return answer;
    }
    TakeAgentMedia(answer.text);
    if (std::regex_search(answer.text, m, std::regex(R"(Contact: <sip:[^@]*@([0-9.]+):(\d+))"))) {
      agentHost = m[1];
      agentPort = static_cast<uint16_t>(std::stoi(m[2]));
    }
    to_ = SipHeader(answer.text, "To");
    agentUri_ = "sip:" + GetUser(answer.text) + "@" + agentHost + ":" + std::to_string(agentPort);
    return answer;
  }

  // A request within the call, straight to the extension; its final answer
  // (none for an ACK, which takes the CSeq of the INVITE before it).
  TSipDatagram Within(const std::string& method, const std::string& body = "",
                      const std::string& type = "application/sdp") {
    if (method != "ACK") ++cseq;
    std::vector<std::string> l = {method + " " + agentUri_ + " SIP/2.0",
                                  Via(method + std::to_string(cseq)),
                                  from_,
                                  to_,
                                  callid_,
                                  "CSeq: " + std::to_string(cseq) + " " + method,
                                  "Contact: <sip:201@" + self_ + ">",
                                  "Max-Forwards: 70"};
    if (!body.empty()) l.push_back("Content-Type: " + type);
    const size_t before = phone.Count();
    phone.Send(agentHost, agentPort, programcall::Lines(l, body));
    if (method == "ACK") return {};
    const TSipDatagram answer = FinalAnswer(phone, before);
    if (answer.text.rfind("SIP/2.0 200", 0) == 0 && !SipBody(answer.text).empty()) TakeAgentMedia(answer.text);
    return answer;
  }

  // Keys as RFC 4733 sends them, at payload type pt, to the extension's media.
  void Keys(const std::vector<int>& events, int pt = 101) {
    programcall::SendKeys(media, agentMedia, rtpPort, events, pt, {}, seq, ts);
  }
  // One voice packet of 20 ms from `from` (the phone's media socket when
  // null); its bytes.
  std::string Voice(char fill, const programcall::TRtpLayout& layout = {}, TUdpSocket* from = nullptr) {
    const std::string p = programcall::RtpPacket(layout, 0, seq++, ts, std::string(160, fill)).bytes;
    ts += 160;
    (from ? *from : media).SendTo(agentMedia, rtpPort, p);
    return p;
  }

  TSipUdpPeer phone;
  TUdpSocket media;
  std::string agentHost;  // the extension's Contact
  uint16_t agentPort = 0;
  std::string agentMedia;  // where the last SDP of the extension's said its media goes
  uint16_t rtpPort = 0;
  int cseq = 0;
  uint16_t seq = 1;
  uint32_t ts = 4000;

 private:
  std::string Via(const std::string& branch) const { return "Via: SIP/2.0/UDP " + self_ + ";branch=z9hG4bK-" + branch; }
  static std::string GetUser(const std::string& message) {
    std::smatch m;
    const std::string contact = SipHeader(message, "Contact");
    return std::regex_search(contact, m, std::regex(R"(sip:([^@]*)@)")) ? std::string(m[1]) : "";
  }
  void TakeAgentMedia(const std::string& message) {
    const std::string sdp = SipBody(message);
    std::smatch m;
    if (std::regex_search(sdp, m, std::regex(R"(m=audio (\d+) )"))) rtpPort = static_cast<uint16_t>(std::stoi(m[1]));
    if (std::regex_search(sdp, m, std::regex(R"(c=IN IP4 ([0-9.]+))"))) agentMedia = m[1];
  }
  // The ACK of a failure answer goes where the INVITE went.
  void AckFailure(const TSipDatagram& answer) {
    phone.Send(proxy_, proxyPort_,
               programcall::Lines({"ACK " + uri_ + " SIP/2.0", Via("inv-" + std::to_string(cseq)), from_,
                                   SipHeader(answer.text, "To"), callid_, "CSeq: " + std::to_string(cseq) + " ACK",
                                   "Max-Forwards: 70"}));
  }

  std::string proxy_;
  uint16_t proxyPort_;
  std::string self_, uri_, from_, callid_, to_, agentUri_;
};

// An SDP of a phone at address: its media on port, the given lines after
// the session's c= and t= ("@PORT@" is the port).
inline std::string HandSdp(const std::string& address, uint16_t port, const std::vector<std::string>& lines) {
  std::string s = "v=0\r\no=- 7 7 IN IP4 " + address + "\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\n";
  for (std::string l : lines) {
    if (const size_t at = l.find("@PORT@"); at != std::string::npos) l.replace(at, 6, std::to_string(port));
    s += l + "\r\n";
  }
  return s;
}

inline std::string StatusOf(const TSipDatagram& d) { return d.text.substr(0, d.text.find("\r\n")); }

// The o= line's session id and version.
inline std::string OriginVersion(const TSipDatagram& d) {
  std::smatch m;
  const std::string body = SipBody(d.text);
  return std::regex_search(body, m, std::regex(R"(o=- (\d+ \d+) )")) ? std::string(m[1]) : "";
}

}  // namespace handphone
