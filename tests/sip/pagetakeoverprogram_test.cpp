// The real program with two extensions that page the same zone: each
// caller's page takes every output of the one before, so that caller is
// hung up (a BYE from the extension, the log naming the page that took the
// zone) and its extension answers the next call at once.
#include <gtest/gtest.h>

#include <string>

#include "sip/programcallutil.h"
#include "testutil.h"

namespace pagetakeoverprogram {
namespace {

using namespace std::chrono_literals;

const std::string kMachine = "127.0.44.31";

// Keys the zone code 7# and says a few words; the zone hears them.
void Page(programcall::TPagingRun& run, TUdpSocket& media, const programcall::TDialog& d) {
  uint16_t seq = 1;
  uint32_t ts = 8000;
  programcall::SendKeys(media, kMachine, d.rtpPort, {7, 11}, 101, {}, seq, ts);
  const size_t heard = run.zone.Count();
  for (int k = 0; k < 5; ++k) {
    media.SendTo(kMachine, d.rtpPort, programcall::RtpHeader(0, seq++, ts) + std::string(160, '\xff'));
    ts += 160;
  }
  ASSERT_TRUE(run.zone.WaitForCount(heard + 5, 20s)) << run.Log();
}

TEST(SIPProgramTakeOver, ACallerWhosePageIsTakenOverIsHungUpAndTheExtensionFreed) {
  const std::string skip = programcall::RunOnMachine(kMachine, {}, [](bellrun::TBellRunHome& home) {
    using namespace programcall;
    TSipUdpPeer proxy("127.0.0.1");
    TUdpCapture zone(0, "127.0.0.1");
    TPagingSite site{kMachine, 5091, zone.Port(), "7", 0};
    TPagingSite second = site;
    second.agentPort = 5093;
    ASSERT_TRUE(bellrun::Exec(home.db(), LocalExtensionRow("302", second.agentPort)));
    std::unique_ptr<TProgramRunner> program;
    ASSERT_NO_FATAL_FAILURE(StartPagingProgram(home, proxy, site, program));
    // The other extension's registration is granted too.
    const TSipDatagram reg = proxy.WaitFor("REGISTER", 1, 30s);
    ASSERT_FALSE(reg.text.empty());
    proxy.Send(reg.fromAddress, reg.fromPort, ProxyAnswer(reg.text, {SipHeader(reg.text, "Contact"), "Expires: 3600"}));
    TPagingRun run{home, proxy, zone, site}, run2{home, proxy, zone, second};

    TUdpSocket media1, media2, media3;
    for (TUdpSocket* m : {&media1, &media2, &media3}) m->Bind("127.0.0.1", 0);
    TDialog d1, d2, d3;
    ASSERT_NO_FATAL_FAILURE(Invite(run, 1, media1.LocalPort(), d1));
    Ack(run, d1);
    ASSERT_NO_FATAL_FAILURE(Page(run, media1, d1));
    const size_t before = proxy.Count();
    ASSERT_NO_FATAL_FAILURE(Invite(run2, 2, media2.LocalPort(), d2));
    Ack(run2, d2);
    ASSERT_NO_FATAL_FAILURE(Page(run2, media2, d2));

    // The first caller is told: the extension hangs its call up.
    const TSipDatagram bye = proxy.WaitFor("BYE ", before, 10s);
    ASSERT_FALSE(bye.text.empty()) << "the first caller was never hung up\n" << run.Log();
    EXPECT_EQ(SipHeader(bye.text, "Call-ID"), d1.callid);
    proxy.Send(bye.fromAddress, bye.fromPort, ProxyAnswer(bye.text, {}));
    EXPECT_EQ(bellrun::Count(run.Log(), " (Hall) of the call from 127.0.0.1:" + std::to_string(media2.LocalPort()) +
                                            "; this page ends, hanging up"),
              1u)
        << run.Log();

    // Its extension answers the next caller, who takes the zone in turn:
    // now the second caller is hung up.
    ASSERT_NO_FATAL_FAILURE(Invite(run, 3, media3.LocalPort(), d3));
    Ack(run, d3);
    const size_t third = proxy.Count();
    ASSERT_NO_FATAL_FAILURE(Page(run, media3, d3));
    const TSipDatagram bye2 = proxy.WaitFor("BYE ", third, 10s);
    ASSERT_FALSE(bye2.text.empty()) << "the second caller was never hung up\n" << run.Log();
    EXPECT_EQ(SipHeader(bye2.text, "Call-ID"), d2.callid);
    proxy.Send(bye2.fromAddress, bye2.fromPort, ProxyAnswer(bye2.text, {}));
    Bye(run, d3);
    ASSERT_TRUE(program->Signal(SIGTERM));
    EXPECT_EQ(program->Wait(20s), 0);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace pagetakeoverprogram
