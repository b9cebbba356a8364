// The real program's extension as a school's phone system calls it: a PBX
// trunk through kamailio (the digest registrar and proxy the extension
// registers at), written by hand. The trunk refreshes its session by
// UPDATE, sends its keys by INFO and offers no telephone-event; phones that
// offer no G.711 are refused; a hold and a resume raise the answer's
// version; a re-INVITE without an offer is completed by the ACK. The test's network namespace gives the machine a 127.x address
// of its own, so every datagram stays on loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "peers/privatenetwork.h"
#include "peers/realsippeers.h"
#include "peers/rtpcapture.h"
#include "sip/handphone.h"
#include "sip/programcallutil.h"
#include "testutil.h"

namespace sipproxyprogram {
namespace {

using namespace std::chrono_literals;
using handphone::HandSdp;
using handphone::OriginVersion;
using handphone::StatusOf;
using handphone::THandPhone;

const std::string kMachine = "127.0.43.1";
const std::string kProxy = "127.0.42.1";
const std::string kPhone = "127.0.0.1";
constexpr uint16_t kAgentPort = 5094;

// The home's extension 301 registering at the proxy, taking pages from 201,
// with the zone 'Gate' (code 12) playing to a multicast group at zonePort.
// pageZone is the extension's own zone (0: none).
void ConfigureBehindProxy(bellrun::TBellRunHome& home, uint16_t proxyPort, uint16_t zonePort, int pageZone) {
  ASSERT_TRUE(bellrun::Exec(
      home.db(),
      "insert into localsip (sipextension,sippassword,usedefaultserver,sipserverip,sipserverport,siplocalport,"
      "zoneid,playconnectsoundfile,connectsoundfile,sipauthname,sipdisplayname,notificationid,pageannouncefile,"
      "pageamplification) values ('301','pw301',1,'',0," + std::to_string(kAgentPort) + "," +
          std::to_string(pageZone) + ",0,'','301','',NULL,'',0);"
      "insert into allowedextensions (sipextension) values ('201');"
      "insert into multicast (multicastname,ipaddress,interfaceip,multicastport,ttl,multicasttype,polycomchannel) "
      "values ('Gate Speakers','127.0.0.1','127.0.0.1'," + std::to_string(zonePort) + ",1,0,0);"
      "insert into zone (zoneid,zonename,enabled,sipcode) values (12,'Gate',1,'12');"
      "insert into zoneplayer (zoneid,playername) values (12,'MCAST:Gate Speakers');"));
  bellrun::SetIniValue(home.ini(), "Main", "EnableSIP", "1");
  bellrun::SetIniValue(home.ini(), "Main", "SIPServerIP", kProxy);
  bellrun::SetIniValue(home.ini(), "Main", "SIPServerPort", std::to_string(proxyPort));
  bellrun::SetIniValue(home.ini(), "MultiCast", "EnableMultiCast", "1");
}

TEST(SIPProgramThroughAProxy, ATrunksRequestsAreAnsweredItsInfoKeysPageAndOffersWithoutG711AreRefused) {
  if (!TKamailio::Available()) GTEST_SKIP() << "kamailio is not installed";
  std::string skip;
  const std::string namespaceSkip = RunInPrivateNetwork([&] {
    skip = programcall::AddMachineAddress(kMachine);
    if (!skip.empty()) return;
    bellrun::TBellRunHome home;
    ASSERT_NO_FATAL_FAILURE(home.FirstStart());
    const uint16_t proxyPort = siptest::FreeUdpPort(kProxy);
    TKamailio proxy(home.log().parent_path().parent_path() / "kamailio", kProxy, proxyPort,
                    {{"301", "pw301"}, {"201", "pw201"}});
    TUdpCapture zone(0, "127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(ConfigureBehindProxy(home, proxyPort, zone.Port(), 0));
    auto program = home.SecondStart();
    ASSERT_TRUE(WaitUntil([&] { return proxy.Registered("301"); }, 30s)) << proxy.Log() << ReadFileText(home.log());

    // Phones whose offers hold nothing the page can take.
    struct Refused {
      const char* name;
      std::vector<std::string> sdp;
    };
    int n = 0;
    for (const Refused& r : {Refused{"G.722 only", {"m=audio @PORT@ RTP/AVP 9", "a=rtpmap:9 G722/8000"}},
                             Refused{"Opus only", {"m=audio @PORT@ RTP/AVP 111", "a=rtpmap:111 opus/48000/2"}},
                             Refused{"SRTP only", {"m=audio @PORT@ RTP/SAVP 0 8", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                                                                            "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9"}}}) {
      THandPhone phone(kPhone, kProxy, proxyPort, "301", ++n);
      const auto got = phone.Call(HandSdp(kPhone, phone.media.LocalPort(), r.sdp));
      EXPECT_EQ(StatusOf(got), "SIP/2.0 488 Not Acceptable Here") << r.name << "\n" << got.text << proxy.Log();
      EXPECT_NE(SipHeader(got.text, "Warning").find("305 "), std::string::npos) << r.name;
    }

    // The trunk: G.711 after G.722, no telephone-event.
    THandPhone trunk(kPhone, kProxy, proxyPort, "301", ++n);
    auto offer = [&](const std::string& direction) {
      return HandSdp(kPhone, trunk.media.LocalPort(), {"m=audio @PORT@ RTP/AVP 9 0", "a=ptime:20", direction});
    };
    const auto ok = trunk.Call(offer("a=sendrecv"));
    ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK") << ok.text << proxy.Log() << ReadFileText(home.log());
    EXPECT_NE(SipBody(ok.text).find(" RTP/AVP 0\r\n"), std::string::npos) << ok.text;
    EXPECT_EQ(SipBody(ok.text).find("telephone-event"), std::string::npos) << ok.text;
    EXPECT_EQ(OriginVersion(ok), "2597 2597");
    trunk.Within("ACK");
    struct Step {
      const char* name;
      std::string method, type, body;
      std::string version;  // of the answer's SDP, when it has one
    };
    const std::vector<Step> steps = {
        {"session refresh", "UPDATE", "", "", ""},
        {"key 1", "INFO", "application/dtmf-relay", "Signal=1\r\nDuration=160\r\n", ""},
        {"key 2", "INFO", "application/dtmf-relay", "Signal=2\r\nDuration=160\r\n", ""},
        {"key #", "INFO", "application/dtmf-relay", "Signal=#\r\nDuration=160\r\n", ""},
        {"hold", "INVITE", "application/sdp", offer("a=sendonly"), "2597 2598"},
        {"resume", "INVITE", "application/sdp", offer("a=sendrecv"), "2597 2599"},
        {"session refresh after the resume", "UPDATE", "", "", ""},
    };
    for (const Step& s : steps) {
      const auto got = trunk.Within(s.method, s.body, s.type);
      EXPECT_EQ(StatusOf(got), "SIP/2.0 200 OK") << s.name << "\n" << ReadFileText(home.log());
      EXPECT_EQ(OriginVersion(got), s.version) << s.name;
      if (s.method == "INVITE") trunk.Within("ACK");
    }
    for (int i = 0; i < 50; ++i) {
      trunk.Voice(static_cast<char>(0x20 + i));
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(zone.WaitForCount(50, 15s)) << "zone 12 does not hear the trunk\n" << ReadFileText(home.log());

    // A re-INVITE without an offer; the answer in the ACK moves the trunk's
    // media to another port, and the zone goes on hearing it.
    const auto delayed = trunk.Within("INVITE");
    ASSERT_EQ(StatusOf(delayed), "SIP/2.0 200 OK");
    EXPECT_NE(SipBody(delayed.text).find(" RTP/AVP 0 8 101\r\n"), std::string::npos) << delayed.text;
    TUdpSocket moved;
    moved.Bind(kPhone, 0);
    trunk.Within("ACK", HandSdp(kPhone, moved.LocalPort(), {"m=audio @PORT@ RTP/AVP 0"}));
    const size_t before = zone.Count();
    for (int i = 0; i < 50; ++i) {
      trunk.Voice(static_cast<char>(0x20 + i), {}, &moved);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(zone.WaitForCount(before + 40, 15s)) << "the page went silent when the ACK moved the media\n"
                                                     << ReadFileText(home.log());
    EXPECT_EQ(StatusOf(trunk.Within("BYE")), "SIP/2.0 200 OK");
    EXPECT_EQ(bellrun::Count(ReadFileText(home.log()), "RTP Receive: SIP sending page to zone: Gate"), 1);
    ASSERT_TRUE(program->Signal(SIGTERM));
    EXPECT_EQ(program->Wait(20s), 0);
  });
  if (!namespaceSkip.empty()) GTEST_SKIP() << namespaceSkip;
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A restart behind the registrar: after an orderly stop and after a kill,
// a start on the same folder takes its pages at once. The registrar holds
// one binding of the extension throughout, so no INVITE is forked to a
// binding a run before left.
TEST(SIPProgramThroughAProxy, APageIsAnsweredAtOnceAfterAStopOrAKillAndANewStart) {
  if (!TKamailio::Available()) GTEST_SKIP() << "kamailio is not installed";
  std::string skip;
  const std::string namespaceSkip = RunInPrivateNetwork([&] {
    skip = programcall::AddMachineAddress(kMachine);
    if (!skip.empty()) return;
    bellrun::TBellRunHome home;
    ASSERT_NO_FATAL_FAILURE(home.FirstStart());
    const uint16_t proxyPort = siptest::FreeUdpPort(kProxy);
    TKamailio proxy(home.log().parent_path().parent_path() / "kamailio", kProxy, proxyPort,
                    {{"301", "pw301"}, {"201", "pw201"}});
    TUdpCapture zone(0, "127.0.0.1");
    ASSERT_NO_FATAL_FAILURE(ConfigureBehindProxy(home, proxyPort, zone.Port(), 12));

    int calls = 0;
    auto registrations = [&] {
      return static_cast<int>(bellrun::Count(ReadFileText(home.log()), "SIP: Extension registered: 301"));
    };
    // One page of a second of speech: answered, and heard at the zone.
    auto page = [&](const std::string& name) {
      THandPhone phone(kPhone, kProxy, proxyPort, "301", ++calls);
      const auto ok = phone.Call(HandSdp(kPhone, phone.media.LocalPort(), {"m=audio @PORT@ RTP/AVP 0"}));
      ASSERT_EQ(StatusOf(ok), "SIP/2.0 200 OK") << name << "\n" << ok.text << proxy.Log() << ReadFileText(home.log());
      phone.Within("ACK");
      const size_t before = zone.Count();
      for (int i = 0; i < 50; ++i) {
        phone.Voice(static_cast<char>(0x20 + i));
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(zone.WaitForCount(before + 40, 15s)) << name << ": the zone did not hear the page\n"
                                                       << ReadFileText(home.log());
      std::printf("%s: answered %s, %zu of 50 packets reached the zone\n", name.c_str(), StatusOf(ok).c_str(),
                  zone.Count() - before);
      EXPECT_EQ(StatusOf(phone.Within("BYE")), "SIP/2.0 200 OK") << name;
    };

    int starts = 1;
    auto program = home.NthStart(++starts);
    ASSERT_TRUE(WaitUntil([&] { return registrations() == 1; }, 30s)) << proxy.Log() << ReadFileText(home.log());
    ASSERT_NO_FATAL_FAILURE(page("first start"));
    struct End {
      const char* name;
      int signal;
    };
    for (const End& e : {End{"after SIGTERM", SIGTERM}, End{"after kill -9", SIGKILL}}) {
      const int before = registrations();
      ASSERT_TRUE(program->Signal(e.signal));
      const int status = program->Wait(20s);
      if (e.signal == SIGTERM) {
        EXPECT_EQ(status, 0) << e.name;
        EXPECT_EQ(proxy.Bindings("301"), 0u) << e.name << ": the stop left its binding";
      }
      program = home.NthStart(++starts);
      ASSERT_TRUE(WaitUntil([&] { return registrations() > before; }, 30s)) << e.name << proxy.Log();
      EXPECT_EQ(proxy.Bindings("301"), 1u) << e.name << ": the registrar forks to more than one binding";
      std::this_thread::sleep_for(5s);
      ASSERT_NO_FATAL_FAILURE(page(e.name));
    }
    ASSERT_TRUE(program->Signal(SIGTERM));
    EXPECT_EQ(program->Wait(20s), 0);
  });
  if (!namespaceSkip.empty()) GTEST_SKIP() << namespaceSkip;
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace sipproxyprogram
