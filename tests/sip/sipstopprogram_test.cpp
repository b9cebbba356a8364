// The real program's stop with its registrar gone silent: every extension,
// sending and local, asks for its binding to be removed at once, so the
// stop waits for a silent registrar once, not once per kind of extension.
// The test's network namespace gives the machine a 127.x address of its
// own, so every datagram stays on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "sip/programcallutil.h"
#include "testutil.h"

namespace sipstopprogram {
namespace {

using namespace std::chrono_literals;

const std::string kMachine = "127.0.44.1";
const std::string kRegistrar = "127.0.44.2";

TEST(SIPProgramStop, EveryExtensionAsksForItsRemovalBeforeAnyGivesUpOnASilentRegistrar) {
  const std::string skip = programcall::RunOnMachine(kMachine, {}, [](bellrun::TBellRunHome& home) {
    TSipUdpPeer registrar(kRegistrar);
    // Registrations are granted; a removal is never answered.
    registrar.SetConfirmsRemovals(false);
    ASSERT_TRUE(bellrun::Exec(
        home.db(), programcall::LocalExtensionRow("301", siptest::FreeUdpPort(kMachine)) +
                       "insert into siplocaloutext (sipextension,sippassword,siplocalport,sipauthname,sipdisplayname) "
                       "values ('501','pw'," + std::to_string(siptest::FreeUdpPort(kMachine)) + ",'501','');"));
    bellrun::SetIniValue(home.ini(), "Main", "EnableSIP", "1");
    bellrun::SetIniValue(home.ini(), "Main", "SIPServerIP", kRegistrar);
    bellrun::SetIniValue(home.ini(), "Main", "SIPServerPort", std::to_string(registrar.Port()));
    bellrun::SetIniValue(home.ini(), "SIPDest", "EnableSIPDest", "1");
    bellrun::SetIniValue(home.ini(), "SIPDest", "SIPDestServerIP", kRegistrar);
    bellrun::SetIniValue(home.ini(), "SIPDest", "SIPDestServerPort", std::to_string(registrar.Port()));
    auto program = home.SecondStart();

    size_t granted = 0;
    for (size_t next = 0; granted < 2;) {
      const TSipDatagram reg = registrar.WaitFor("REGISTER", next, 30s);
      ASSERT_FALSE(reg.text.empty()) << granted << " extensions registered\n" << ReadFileText(home.log());
      registrar.Send(reg.fromAddress, reg.fromPort,
                     programcall::ProxyAnswer(reg.text, {SipHeader(reg.text, "Contact"), "Expires: 3600"}));
      next = registrar.Count();
      ++granted;
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string log = ReadFileText(home.log());
          return log.find("SIP: Extension registered: 301") != std::string::npos &&
                 log.find("SIP: Extension registered: 501") != std::string::npos;
        },
        30s))
        << ReadFileText(home.log());

    ASSERT_TRUE(program->Signal(SIGTERM));
    EXPECT_EQ(program->Wait(20s), 0);
    const std::string log = ReadFileText(home.log());
    size_t removals = 0;
    for (const auto& d : registrar.Received()) removals += SipHeader(d.text, "Expires") == "Expires: 0";
    EXPECT_EQ(removals, 2u) << log;
    const size_t gaveUp = log.find("SIP: 501 : The registrar did not answer the removal of the registration");
    const size_t gaveUpLocal = log.find("SIP: 301 : The registrar did not answer the removal of the registration");
    ASSERT_NE(gaveUp, std::string::npos) << log;
    ASSERT_NE(gaveUpLocal, std::string::npos) << log;
    const size_t firstGaveUp = std::min(gaveUp, gaveUpLocal);
    for (const char* extension : {"301", "501"})
      EXPECT_LT(log.find(std::string("SIP: ") + extension + " : Removing the registration"), firstGaveUp)
          << extension << " asked for its removal only after an extension had given up waiting\n"
          << log;
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace sipstopprogram
