// The real program with its starting RTP port near the top of the range:
// the extension's port wraps round inside it, the port its answer offers is
// the one it listens on, and a page through it is heard at the zone.
#include <gtest/gtest.h>

#include <string>

#include "sip/programcallutil.h"
#include "testutil.h"

namespace rtpportprogram {
namespace {

using namespace std::chrono_literals;

TEST(SIPProgramPorts, AStartingRTPPortNearTheTopOfTheRangeStillPages) {
  const std::string skip = programcall::RunOnMachine("127.0.44.21", {}, [](bellrun::TBellRunHome& home) {
    using namespace programcall;
    TSipUdpPeer proxy("127.0.0.1");
    TUdpCapture zone(0, "127.0.0.1");
    TPagingSite site{"127.0.44.21", 5091, zone.Port(), "7", 0};
    // Extension 0's answering port would be 65700.
    bellrun::SetIniValue(home.ini(), "Main", "StartingRTPPort", "65500");
    std::unique_ptr<TProgramRunner> program;
    ASSERT_NO_FATAL_FAILURE(StartPagingProgram(home, proxy, site, program));
    TPagingRun run{home, proxy, zone, site};
    TUdpSocket media;
    media.Bind("127.0.0.1", 0);
    TDialog d;
    ASSERT_NO_FATAL_FAILURE(Invite(run, 1, media.LocalPort(), d));
    EXPECT_EQ(d.rtpPort, 1190) << "not the port wrapped round inside the range";
    Ack(run, d);
    uint16_t seq = 1;
    uint32_t ts = 8000;
    SendKeys(media, site.machine, d.rtpPort, {7, 11}, 101, {}, seq, ts);
    for (int k = 0; k < 5; ++k) {
      media.SendTo(site.machine, d.rtpPort, RtpHeader(0, seq++, ts) + std::string(160, '\xff'));
      ts += 160;
    }
    EXPECT_TRUE(zone.WaitForCount(5, 20s)) << "the page was not heard\n" << run.Log();
    Bye(run, d);
    ASSERT_TRUE(program->Signal(SIGTERM));
    EXPECT_EQ(program->Wait(20s), 0);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace rtpportprogram
