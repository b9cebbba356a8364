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

#include "peers/fakeciscophone.h"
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

// Zone Hall's Cisco phone, with the zone's group on 239.255.42.60.
std::string HallPhoneRows(const TFakeCiscoPhone& phone) {
  return "insert into ciscozone (ciscozoneid,zonename,multicastaddress,multicastport,interface,ttl,volume) values "
         "(2,'Phones','239.255.42.60',20480,'127.0.0.1',1,40);"
         "insert into ciscophone (ciscophoneid,phonename,phoneextension,phoneip,phoneuser,phonepassword,phonevolume) "
         "values (9,'Desk','300','" + phone.Address() + "','admin','secret',-1);"
         "insert into ciscophonezone (ciscozoneid,ciscophoneid) values (2,9);"
         "insert into zoneplayer (zoneid,playername) values ((select zoneid from zone where zonename='Hall'),"
         "'CISCO:Phones');";
}

// Pages caller n's words to Hall by its code, up to the speakers hearing them.
void PageHall(programcall::TPagingRun& run, int n, TUdpSocket& media, programcall::TDialog& d) {
  using namespace programcall;
  ASSERT_NO_FATAL_FAILURE(Invite(run, n, media.LocalPort(), d));
  Ack(run, d);
  uint16_t seq = 1;
  uint32_t ts = 8000;
  SendKeys(media, run.site.machine, d.rtpPort, {7, 11}, 101, {}, seq, ts);
  const size_t heard = run.zone.Count();
  for (int k = 0; k < 5; ++k) {
    media.SendTo(run.site.machine, d.rtpPort, RtpHeader(0, seq++, ts) + std::string(160, '\xff'));
    ts += 160;
  }
  ASSERT_TRUE(run.zone.WaitForCount(heard + 5, 20s)) << run.Log();
}

// SIGTERM, and the program's end within the 3 s its stop has; when the
// signal went.
std::chrono::steady_clock::time_point StopProgram(TProgramRunner& program) {
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(20s), 0);
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  return signalled;
}

std::string GivenUpLine(const TFakeCiscoPhone& phone) {
  return "Cisco Send Thread: The program is stopping; the phone " + phone.Address() +
         " did not answer in time and is given up";
}

// SIGTERM while a page plays on a Cisco phone: a phone that answers in
// 0.05 s is told to stop after the signal, and one that never answers is
// given up; either way the program ends within its 3 s.
TEST(SIPProgramStop, AStopTellsThePhonesThatAnswerAndWaitsOnNoneThatHangs) {
  struct TCase {
    const char* name;
    std::string machine;
    std::chrono::milliseconds answer;
    bool stopped;  // the phone reads a stop after the signal
  };
  const TCase cases[] = {
      {"answers in 0.05 s", "127.0.44.21", 50ms, true},
      {"never answers", "127.0.44.22", std::chrono::hours(1), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string skip = programcall::RunOnMachine(c.machine, {}, [&](bellrun::TBellRunHome& home) {
      using namespace programcall;
      TSipUdpPeer proxy("127.0.0.1");
      TUdpCapture zone(0, "127.0.0.1");
      TFakeCiscoPhone phone;
      phone.SetAnswerDelay(c.answer);
      TPagingSite site{c.machine, 5091, zone.Port(), "7", 0};
      bellrun::SetIniValue(home.ini(), "Main", "EnableCisco", "1");
      std::unique_ptr<TProgramRunner> program;
      ASSERT_NO_FATAL_FAILURE(StartPagingProgram(home, proxy, site, program));
      ASSERT_TRUE(bellrun::Exec(home.db(), HallPhoneRows(phone)));
      TPagingRun run{home, proxy, zone, site};
      TUdpSocket media;
      media.Bind("127.0.0.1", 0);
      TDialog d;
      ASSERT_NO_FATAL_FAILURE(PageHall(run, 1, media, d));
      ASSERT_TRUE(phone.WaitForPosts(1, 20s)) << run.Log();

      const auto signalled = StopProgram(*program);
      const std::string log = run.Log();
      const std::vector<TPhonePost> posts = phone.Posts();
      ASSERT_EQ(posts.size(), c.stopped ? 2u : 1u) << log;
      if (c.stopped) {
        EXPECT_NE(posts[1].body.find("RTPMRx:Stop"), std::string::npos) << posts[1].body;
        EXPECT_GT(posts[1].arrival, signalled);
      } else {
        EXPECT_EQ(bellrun::Count(log, GivenUpLine(phone)), 2u) << log;
      }
      phone.SetAnswerDelay(0ms);
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
}

// Five pages to a zone whose Cisco phone never answers, then SIGTERM: the
// commands queued behind the start the phone holds (the pages' stops and
// starts) wait for it only within the stop's bound, so the stop waits on
// no phone; the extension's binding is still removed.
TEST(SIPProgramStop, PagesToAPhoneThatNeverAnswersHoldNoStop) {
  const std::string skip = programcall::RunOnMachine("127.0.44.11", {}, [](bellrun::TBellRunHome& home) {
    using namespace programcall;
    TSipUdpPeer proxy("127.0.0.1");
    TUdpCapture zone(0, "127.0.0.1");
    TFakeCiscoPhone phone;
    phone.SetAnswerDelay(std::chrono::hours(1));
    TPagingSite site{"127.0.44.11", 5091, zone.Port(), "7", 0};
    bellrun::SetIniValue(home.ini(), "Main", "EnableCisco", "1");
    std::unique_ptr<TProgramRunner> program;
    ASSERT_NO_FATAL_FAILURE(StartPagingProgram(home, proxy, site, program));
    ASSERT_TRUE(bellrun::Exec(home.db(), HallPhoneRows(phone)));
    TPagingRun run{home, proxy, zone, site};
    constexpr int kPages = 5;
    for (int n = 1; n <= kPages; ++n) {
      SCOPED_TRACE(n);
      TUdpSocket media;
      media.Bind("127.0.0.1", 0);
      TDialog d;
      ASSERT_NO_FATAL_FAILURE(PageHall(run, n, media, d));
      Bye(run, d);
    }
    ASSERT_TRUE(phone.WaitForPosts(1, 20s)) << run.Log();
    const size_t before = proxy.Count();
    StopProgram(*program);
    const std::string log = run.Log();
    EXPECT_EQ(phone.Posts().size(), 1u) << "a queued command still went to the phone\n" << log;
    EXPECT_GE(bellrun::Count(log, GivenUpLine(phone)), 1u) << log;
    bool removed = false;
    const auto received = proxy.Received();
    for (size_t i = before; i < received.size(); ++i)
      removed |= received[i].text.starts_with("REGISTER") && SipHeader(received[i].text, "Expires") == "Expires: 0";
    EXPECT_TRUE(removed) << log;
    phone.SetAnswerDelay(0ms);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
}  // namespace sipstopprogram
