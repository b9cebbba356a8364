// Pieces of the tests that call the real program's SIP extensions with a
// hand-written phone: the machine's own address in the test's network
// namespace, SIP messages line by line, and RTP packets as phones lay them
// out.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "peers/privatenetwork.h"
#include "peers/programrunner.h"
#include "peers/rtpcapture.h"
#include "peers/sipudppeer.h"
#include "platform/logfiles.h"
#include "platform/netsocket.h"
#include "scheduling/bellrunutil.h"

namespace programcall {

// The program binds its SIP agents to the machine's first non-loopback
// address: a veth pair in the namespace, one end with `address`. "" when it
// is up, else why not.
inline std::string AddMachineAddress(const std::string& address) {
  const char* ip = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  if (::access(ip, X_OK) != 0) return "the ip tool is not installed";
  const std::string script = std::string(ip) + " link add tvxm0 type veth peer name tvxm1 && " + ip + " addr add " +
                             address + "/32 dev tvxm0 && " + ip + " link set tvxm0 up && " + ip +
                             " link set tvxm1 up";
  return std::system(script.c_str()) == 0 ? "" : "cannot add a veth pair in the namespace";
}

// The lines with CR LF, a Content-Length and the body.
inline std::string Lines(const std::vector<std::string>& lines, const std::string& body = "") {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The proxy's 200 to a request of the agent's.
inline std::string ProxyAnswer(const std::string& request, const std::vector<std::string>& extra) {
  std::vector<std::string> l = {"SIP/2.0 200 OK"};
  for (const auto& name : {"Via", "From", "To", "Call-ID", "CSeq"}) l.push_back(SipHeader(request, name));
  l.insert(l.end(), extra.begin(), extra.end());
  return Lines(l);
}

// A site as the program's paging tests set it up: extension 301 on
// agentPort, calls from 201 allowed, and zone Hall, paged by its SIP code,
// whose speakers are a group on this host itself (127.0.0.1 is no group
// address, so they are sent to as a plain host) on zonePort.
struct TPagingSite {
  std::string machine;  // the machine's first address (AddMachineAddress)
  uint16_t agentPort = 0;
  uint16_t zonePort = 0;
  std::string sipcode;
  int amplification = 0;
  uint16_t secondSpeakerPort = 0;  // when not 0, Hall's speakers on this port of this host too
  int pageTimeout = 0;             // seconds; 0: the program's own
  std::vector<std::string> env{};  // "NAME=value" for the program
};

// The row of a local extension on the default server, on agentPort, with
// no zone of its own: it takes its zone's code from the caller.
inline std::string LocalExtensionRow(const std::string& extension, uint16_t agentPort, int amplification = 0) {
  return "insert into localsip (sipextension,sippassword,usedefaultserver,sipserverip,sipserverport,siplocalport,"
         "zoneid,playconnectsoundfile,connectsoundfile,sipauthname,sipdisplayname,notificationid,pageannouncefile,"
         "pageamplification) values ('" + extension + "','pw',1,'',0," + std::to_string(agentPort) + ",0,0,'','" +
         extension + "','',NULL,''," + std::to_string(amplification) + ");";
}

// Runs body in a network namespace of its own, where the machine's first
// address is machine, on a home (with env) started once. "" when it ran, else why it
// could not.
inline std::string RunOnMachine(const std::string& machine, const std::vector<std::string>& env,
                                const std::function<void(bellrun::TBellRunHome&)>& body) {
  std::string skip;
  const std::string namespaceSkip = RunInPrivateNetwork([&] {
    skip = AddMachineAddress(machine);
    if (!skip.empty()) return;
    bellrun::TBellRunHome home(env);
    ASSERT_NO_FATAL_FAILURE(home.FirstStart());
    body(home);
  });
  return !namespaceSkip.empty() ? namespaceSkip : skip;
}

// The program's second start on the site, the extension registered at
// proxy (which answers its REGISTER).
inline void StartPagingProgram(bellrun::TBellRunHome& home, const TSipUdpPeer& proxy, const TPagingSite& site,
                               std::unique_ptr<TProgramRunner>& program) {
  ASSERT_TRUE(bellrun::Exec(
      home.db(),
      LocalExtensionRow("301", site.agentPort, site.amplification) +
      "insert into allowedextensions (sipextension) values ('201');"
      "insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
      "values ('Hall Speakers','127.0.0.1','127.0.0.1'," + std::to_string(site.zonePort) + ",1,0,0);"
      "insert into zone (zonename,enabled,sipcode) values ('Hall',1,'" + site.sipcode + "');"
      "insert into zoneplayer (zoneid,playername) values "
      "((select zoneid from zone where zonename='Hall'),'MCAST:Hall Speakers');"));
  if (site.secondSpeakerPort != 0) {
    ASSERT_TRUE(bellrun::Exec(
        home.db(),
        "insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
        "values ('Hall Second Speakers','127.0.0.1','127.0.0.1'," + std::to_string(site.secondSpeakerPort) +
            ",1,0,0);"
            "insert into zoneplayer (zoneid,playername) values "
            "((select zoneid from zone where zonename='Hall'),'MCAST:Hall Second Speakers');"));
  }
  if (site.pageTimeout != 0) bellrun::SetIniValue(home.ini(), "SIP", "SIPPageTimeout", std::to_string(site.pageTimeout));
  bellrun::SetIniValue(home.ini(), "Main", "EnableSIP", "1");
  bellrun::SetIniValue(home.ini(), "Main", "SIPServerIP", proxy.Address());
  bellrun::SetIniValue(home.ini(), "Main", "SIPServerPort", std::to_string(proxy.Port()));
  bellrun::SetIniValue(home.ini(), "MultiCast", "EnableMultiCast", "1");
  program = home.SecondStart();
  const TSipDatagram reg = proxy.WaitFor("REGISTER", 0, std::chrono::seconds(30));
  ASSERT_FALSE(reg.text.empty()) << ReadFileText(home.log());
  ASSERT_EQ(reg.fromAddress, site.machine) << "the agent is not on the machine's first address";
  proxy.Send(reg.fromAddress, reg.fromPort, ProxyAnswer(reg.text, {SipHeader(reg.text, "Contact"), "Expires: 3600"}));
}

// What a test on a paging site talks to.
struct TPagingRun {
  bellrun::TBellRunHome& home;
  TSipUdpPeer& proxy;    // the site's proxy and registrar, and the phones' signalling
  TUdpCapture& zone;     // the zone's speakers
  const TPagingSite& site;
  // The whole log, its rotated files first: a wall clock stepped across
  // midnight starts a new day's file.
  std::string Log() const {
    std::string text;
    for (const auto& f : RotatedFiles(home.log().parent_path())) text += ReadFileText(f.path);
    return text + ReadFileText(home.log());
  }
};

// Runs body against the program started on the site (zonePort is taken from
// the zone capture), in a network namespace of its own where the machine's
// first address is site.machine; the program must then stop cleanly. ""
// when it ran, else why it could not.
inline std::string RunOnPagingSite(TPagingSite site, const std::string& proxyAddress,
                                   const std::function<void(TPagingRun&)>& body) {
  return RunOnMachine(site.machine, site.env, [&](bellrun::TBellRunHome& home) {
    TSipUdpPeer proxy(proxyAddress);
    TUdpCapture zone(0, "127.0.0.1");
    site.zonePort = zone.Port();
    std::unique_ptr<TProgramRunner> program;
    ASSERT_NO_FATAL_FAILURE(StartPagingProgram(home, proxy, site, program));
    TPagingRun run{home, proxy, zone, site};
    body(run);
    ASSERT_TRUE(program->Signal(SIGTERM));
    EXPECT_EQ(program->Wait(std::chrono::seconds(20)), 0);
  });
}

// A call from 201 to the site's extension 301 through the proxy.
struct TDialog {
  std::string uri, via, from, to, callid;
  uint16_t rtpPort = 0;  // the extension's media port, from its answer
};

// The INVITE of call n, whose SDP names the proxy's address and the phone's
// mediaPort, up to the extension's 200.
inline void Invite(TPagingRun& run, int n, uint16_t mediaPort, TDialog& d) {
  const std::string phone = run.proxy.Address();
  const std::string sdp = "v=0\r\no=- 1 1 IN IP4 " + phone + "\r\ns=-\r\nc=IN IP4 " + phone + "\r\nt=0 0\r\nm=audio " +
                          std::to_string(mediaPort) +
                          " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
  d.uri = "sip:301@" + run.site.machine + ":" + std::to_string(run.site.agentPort);
  d.via = "Via: SIP/2.0/UDP " + phone + ":" + std::to_string(run.proxy.Port()) + ";branch=z9hG4bK" + std::to_string(n);
  d.from = "From: <sip:201@" + phone + ">;tag=ph" + std::to_string(n);
  d.callid = "Call-ID: latch-" + std::to_string(n) + "@" + phone;
  const size_t before = run.proxy.Count();
  run.proxy.Send(run.site.machine, run.site.agentPort,
                 Lines({"INVITE " + d.uri + " SIP/2.0", d.via + "inv", d.from, "To: <" + d.uri + ">", d.callid,
                        "CSeq: 1 INVITE", "Contact: <sip:201@" + phone + ":" + std::to_string(run.proxy.Port()) + ">",
                        "Max-Forwards: 70", "Content-Type: application/sdp"},
                       sdp));
  const TSipDatagram ok = run.proxy.WaitFor("SIP/2.0 200", before, std::chrono::seconds(10));
  ASSERT_FALSE(ok.text.empty()) << run.Log();
  std::smatch m;
  const std::string answer = SipBody(ok.text);
  ASSERT_TRUE(std::regex_search(answer, m, std::regex(R"(m=audio (\d+) )"))) << ok.text;
  d.rtpPort = static_cast<uint16_t>(std::stoi(m[1]));
  d.to = SipHeader(ok.text, "To");
}

// A re-INVITE of the call, CSeq cseq, whose SDP names mediaPort instead,
// up to the extension's 200, and its ACK.
inline void ReInvite(TPagingRun& run, const TDialog& d, int cseq, uint16_t mediaPort) {
  const std::string phone = run.proxy.Address();
  const std::string sdp = "v=0\r\no=- 1 " + std::to_string(cseq) + " IN IP4 " + phone + "\r\ns=-\r\nc=IN IP4 " + phone +
                          "\r\nt=0 0\r\nm=audio " + std::to_string(mediaPort) +
                          " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
  const std::string n = std::to_string(cseq);
  const size_t before = run.proxy.Count();
  run.proxy.Send(run.site.machine, run.site.agentPort,
                 Lines({"INVITE " + d.uri + " SIP/2.0", d.via + "re" + n, d.from, d.to, d.callid, "CSeq: " + n + " INVITE",
                        "Contact: <sip:201@" + phone + ":" + std::to_string(run.proxy.Port()) + ">",
                        "Max-Forwards: 70", "Content-Type: application/sdp"},
                       sdp));
  ASSERT_FALSE(run.proxy.WaitFor("SIP/2.0 200", before, std::chrono::seconds(10)).text.empty()) << run.Log();
  run.proxy.Send(run.site.machine, run.site.agentPort,
                 Lines({"ACK " + d.uri + " SIP/2.0", d.via + "reack" + n, d.from, d.to, d.callid, "CSeq: " + n + " ACK",
                        "Max-Forwards: 70"}));
}

inline void Ack(TPagingRun& run, const TDialog& d) {
  run.proxy.Send(run.site.machine, run.site.agentPort,
                 Lines({"ACK " + d.uri + " SIP/2.0", d.via + "ack", d.from, d.to, d.callid, "CSeq: 1 ACK",
                        "Max-Forwards: 70"}));
}

// The BYE, up to the extension's 200.
inline void Bye(TPagingRun& run, const TDialog& d) {
  const size_t before = run.proxy.Count();
  run.proxy.Send(run.site.machine, run.site.agentPort,
                 Lines({"BYE " + d.uri + " SIP/2.0", d.via + "bye", d.from, d.to, d.callid, "CSeq: 2 BYE",
                        "Max-Forwards: 70"}));
  EXPECT_FALSE(run.proxy.WaitFor("SIP/2.0 200", before, std::chrono::seconds(10)).text.empty()) << run.Log();
}

// The 12-byte fixed header of version 2, no flags.
inline std::string RtpHeader(int pt, uint16_t seq, uint32_t ts, uint32_t ssrc = 0x5a000000) {
  std::string h(12, '\0');
  h[0] = static_cast<char>(0x80);
  h[1] = static_cast<char>(pt);
  h[2] = static_cast<char>(seq >> 8);
  h[3] = static_cast<char>(seq & 0xff);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(ts >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
  return h;
}

// What a phone may put around its payload: CSRCs (a conference bridge), a
// header extension of one-byte elements (an audio level), and padding.
struct TRtpLayout {
  int csrcs = 0;
  int extensionWords = 0;
  int padding = 0;
};

// The packet, and where its payload lies in it.
struct TPhoneRtp {
  std::string bytes;
  size_t payloadOffset = 0;
  size_t payloadSize = 0;
};

inline TPhoneRtp RtpPacket(const TRtpLayout& l, int pt, uint16_t seq, uint32_t ts, const std::string& payload,
                            uint32_t ssrc = 0x5a000000) {
  TPhoneRtp p;
  p.bytes = RtpHeader(pt, seq, ts, ssrc);
  p.bytes[0] = static_cast<char>(0x80 | (l.padding > 0 ? 0x20 : 0) | (l.extensionWords > 0 ? 0x10 : 0) | l.csrcs);
  for (int i = 0; i < l.csrcs; ++i) p.bytes += std::string{'\x0c', '\x5c', '\x00', static_cast<char>(i + 1)};
  if (l.extensionWords > 0) {
    p.bytes += std::string{'\xbe', '\xde', '\x00', static_cast<char>(l.extensionWords)};
    // An audio-level element (id 1, one byte), the rest padded with zeros.
    p.bytes += std::string{'\x10', '\x2a'};
    p.bytes += std::string(4 * static_cast<size_t>(l.extensionWords) - 2, '\0');
  }
  p.payloadOffset = p.bytes.size();
  p.payloadSize = payload.size();
  p.bytes += payload;
  if (l.padding > 0) {
    p.bytes += std::string(static_cast<size_t>(l.padding) - 1, '\x77');
    p.bytes += static_cast<char>(l.padding);
  }
  return p;
}

// Keys as RFC 4733 sends each: three packets of one timestamp, the last an
// end, the keys 20 ms apart.
inline void SendKeys(TUdpSocket& from, const std::string& host, uint16_t port, const std::vector<int>& events, int pt,
                     const TRtpLayout& layout, uint16_t& seq, uint32_t& ts, uint32_t ssrc = 0x5a000000) {
  for (int event : events) {
    for (int i = 0; i < 3; ++i) {
      const std::string payload{static_cast<char>(event), static_cast<char>(i == 2 ? 0x8a : 0x0a), '\0',
                                static_cast<char>(160 * (i + 1))};
      from.SendTo(host, port, RtpPacket(layout, pt, seq++, ts, payload, ssrc).bytes);
    }
    ts += 800;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace programcall
