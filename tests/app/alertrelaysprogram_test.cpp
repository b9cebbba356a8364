// The real program, on the recording relay driver: a relay an alert's step
// closed is open again after SIGTERM, or after kill -9 at the next start,
// which names the alert that was cut off; also when the alert was started
// again during its own all-clear, which its new run cuts.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "peers/programrunner.h"
#include "scheduling/bellrunutil.h"
#include "servers/webapptestutil.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bellrun::Count;
using bellrun::Exec;
using bellrun::SetIniValue;
using bellrun::TBellRunHome;

constexpr const char* kClose = "RelayDriver: Controller RELAY01 <- \"sk3\"";
constexpr const char* kOpen = "RelayDriver: Controller RELAY01 <- \"rk3\"";

}  // namespace

TEST(AlertRelaysProgram, ARelayTheAlertClosedIsOpenAfterAStopOrAtTheStartAfterAKill) {
  struct TCase {
    const char* name;
    int signal;
    bool againDuringAllClear;  // stopped, then started again while its all-clear waits
  };
  for (const TCase& c : {TCase{"SIGTERM", SIGTERM, false}, TCase{"kill -9", SIGKILL, false},
                         TCase{"started again, then SIGTERM", SIGTERM, true},
                         TCase{"started again, then kill -9", SIGKILL, true}}) {
    SCOPED_TRACE(c.name);
    TBellRunHome home({"TOLVEX_RELAY_DRIVER=recording:RELAY01"});
    ASSERT_NO_FATAL_FAILURE(home.FirstStart());
    // Lockdown closes relay 3 and holds it; its all-clear would open it
    // only after ten minutes.
    ASSERT_TRUE(Exec(home.db(),
                     "insert into zone(zonename,enabled) values ('USB Relay 3',1);"
                     "insert into notification(name,enabled,confirm,sipcode,icon,caption) "
                     "values ('Lockdown',1,0,'','','Lockdown');"
                     "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds,"
                     "externalcommand) select notificationid,1,5,zoneid,0,1 from notification,zone;"
                     "insert into notificationevent(notificationid,stepnumber,command,zoneid,sleepseconds,"
                     "externalcommand) select notificationid,2,3,zoneid,600,0 from notification,zone;"
                     "insert into postnotificationevent(notificationid,stepnumber,command,zoneid,sleepseconds,"
                     "externalcommand) select notificationid,1,3,zoneid,600,0 from notification,zone;"
                     "insert into postnotificationevent(notificationid,stepnumber,command,zoneid,sleepseconds,"
                     "externalcommand) select notificationid,2,5,zoneid,0,0 from notification,zone;"));
    SetIniValue(home.ini(), "Main", "EnableUSBRelayController", "1");
    const uint16_t port = FreeLoopbackPort();
    SetIniValue(home.ini(), "Main", "WebAppServerEnabled", "1");
    SetIniValue(home.ini(), "Main", "WebAppServerPort", std::to_string(port));

    auto program = home.SecondStart();
    {
      std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
      ASSERT_NE(console, nullptr);
      EXPECT_EQ(AskFor(*console, AppRequest("NOTIFICATION", "ACTIVATEALERT", TXmlAttrs{{"NAME", "Lockdown"}})),
                AppReply("NOTIFICATION", "ACTIVATEALERT", R"(<STATUS OSTATUS="0"></STATUS>)"));
    }
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), kClose) == 1; }, 20s))
        << ReadFileText(home.log());
    if (c.againDuringAllClear) {
      std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
      ASSERT_NE(console, nullptr);
      EXPECT_EQ(AskFor(*console, AppRequest("NOTIFICATION", "STOPALERT")),
                AppReply("NOTIFICATION", "STOPALERT", R"(<STATUS OSTATUS="0"></STATUS>)"));
      EXPECT_EQ(AskFor(*console, AppRequest("NOTIFICATION", "ACTIVATEALERT", TXmlAttrs{{"NAME", "Lockdown"}})),
                AppReply("NOTIFICATION", "ACTIVATEALERT", R"(<STATUS OSTATUS="0"></STATUS>)"));
      ASSERT_TRUE(WaitUntil(
          [&] {
            return Count(ReadFileText(home.log()),
                         "AlertThread: USB relay USB Relay 3 closed by Lockdown stays closed; Lockdown holds it now") ==
                   1;
          },
          20s))
          << ReadFileText(home.log());
      ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), kClose) == 2; }, 20s))
          << ReadFileText(home.log());
    }
    ASSERT_TRUE(program->Signal(c.signal));
    const int status = program->Wait(30s);
    program.reset();
    std::string log = ReadFileText(home.log());
    if (c.signal == SIGTERM) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(Count(log, kOpen), 1u) << log;
      EXPECT_NE(log.find("AlertThread: USB relay USB Relay 3 closed by Lockdown opened: the server is stopping"),
                std::string::npos)
          << log;
      EXPECT_FALSE(fs::exists(home.db().parent_path() / "heldrelays"));
      continue;
    }
    ASSERT_EQ(Count(log, kOpen), 0u) << log;
    TProgramRunner again(home.log().parent_path().parent_path().string(), {},
                         {"TOLVEX_SOUND_OUTPUT=recording", "TOLVEX_RELAY_DRIVER=recording:RELAY01"});
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), "started in") == 3; }, 30s))
        << ReadFileText(home.log());
    log = ReadFileText(home.log());
    EXPECT_EQ(Count(log, kOpen), 1u) << log;
    EXPECT_EQ(Count(log, "AlertThread: Lockdown was cut off when the program last ended; USB relay USB Relay 3 "
                         "opened"),
              1u)
        << log;
    // Nothing of it is left closed: a stop says no alert runs.
    {
      std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
      ASSERT_NE(console, nullptr);
      EXPECT_EQ(AskFor(*console, AppRequest("NOTIFICATION", "STOPALERT")),
                AppReply("NOTIFICATION", "STOPALERT",
                         R"(<STATUS OSTATUS="E" CODE="-2652" MESSAGE="WARNING: Alert not activated"></STATUS>)"));
    }
    ASSERT_TRUE(again.Signal(SIGTERM));
    EXPECT_EQ(again.Wait(30s), 0);
    EXPECT_FALSE(fs::exists(home.db().parent_path() / "heldrelays"));
  }
}
