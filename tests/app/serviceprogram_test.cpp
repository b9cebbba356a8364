// The real program as a site's service runs it, on the recording relay
// driver: relays a bell holds closed are opened whatever ends the bell (the
// controllers switched off, SIGHUP, a kill and the next start), a bell that
// switches nothing leaves a ringing relay alone, Enable Logging switched at
// run time logs at once, and a program folder that cannot be written says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "peers/programrunner.h"
#include "scheduling/bellrunutil.h"
#include "servers/webapptestutil.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bellrun::Count;
using bellrun::DueIn;
using bellrun::Exec;
using bellrun::ScheduleSql;
using bellrun::SetIniValue;
using bellrun::TBellRunHome;
using bellrun::TimeText;
using bellrun::TooCloseToMidnight;

constexpr const char* kSvcSet = "RelayDriver: Controller RELAY01 <- \"sk3\"";
constexpr const char* kSvcReset = "RelayDriver: Controller RELAY01 <- \"rk3\"";

// A second bell of the zone "USB Relay 3" at dueText with the value.
std::string SvcSecondBellSql(const std::string& dueText, const std::string& value) {
  return "insert into scheduleitem(scheduleid,scheduletime,zoneid,soundfile,sequenceid) values ("
         "(select dayscheduleid from dayschedule where schedulename='Relay Bells'),'" +
         dueText + "',(select zoneid from zone where zonename='USB Relay 3'),'" + value + "',-1);";
}

// A program folder whose relay 3 rings a pulse of pulseSeconds at due, on
// the single controller RELAY01 of the recording driver. due is ten seconds
// after the first start has ended, however long that took.
void SvcRelayPulseHome(TBellRunHome& home, std::time_t& due, int pulseSeconds) {
  ASSERT_NO_FATAL_FAILURE(home.FirstStart());
  due = DueIn(10);
  ASSERT_TRUE(Exec(home.db(), "insert into zone(zonename,enabled) values ('USB Relay 3',1);" +
                                  ScheduleSql("USB Relay 3", TimeText(due)) + "update scheduleitem set soundfile='" +
                                  std::to_string(pulseSeconds) +
                                  "';"
                                  "update dayschedule set schedulename='Relay Bells' "
                                  "where schedulename='Demo Schedule';"));
  SetIniValue(home.ini(), "Main", "EnableUSBRelayController", "1");
}

bool SvcLogHas(const TBellRunHome& home, const std::string& text) {
  return ReadFileText(home.log()).find(text) != std::string::npos;
}

// Where text first stands in the log; npos when it does not.
std::size_t SvcAt(const std::string& log, const std::string& text) { return log.find(text); }

}  // namespace

// A bell of "abc" on the zone of a ringing pulse switches nothing and
// leaves the pulse alone; SIGHUP then stops the program as SIGTERM does: the
// pulse ends, its relay opens, and the program exits 0. The pulse is far
// longer than the test, so only the stop can end it.
TEST(ServiceProgram, BellThatSwitchesNothingLeavesThePulseAndSighupOpensIt) {
  if (TooCloseToMidnight()) GTEST_SKIP() << "too close to midnight for a same-day bell";
  TBellRunHome home({"TOLVEX_RELAY_DRIVER=recording:RELAY01"});
  std::time_t due = 0;
  ASSERT_NO_FATAL_FAILURE(SvcRelayPulseHome(home, due, 600));
  ASSERT_TRUE(Exec(home.db(), SvcSecondBellSql(TimeText(due + 2), "abc")));

  auto program = home.SecondStart();
  ASSERT_TRUE(WaitUntil([&] { return SvcLogHas(home, "USB relay USB Relay 3: nothing switched"); }, 40s))
      << ReadFileText(home.log());
  // The nothing-bell has ended (its thread's last line), the pulse still holds.
  ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), "Terminating SoundThread") >= 1; }, 10s));
  std::string log = ReadFileText(home.log());
  EXPECT_EQ(Count(log, kSvcSet), 1u) << log;
  EXPECT_EQ(Count(log, kSvcReset), 0u) << "the pulse was cut short\n" << log;
  EXPECT_EQ(Count(log, "bell stopped after"), 0u) << log;

  ASSERT_TRUE(program->Signal(SIGHUP));
  EXPECT_EQ(program->Wait(30s), 0);
  log = ReadFileText(home.log());
  const std::size_t stopping = SvcAt(log, "Main: shutting down on signal 1");
  ASSERT_NE(stopping, std::string::npos) << log;
  EXPECT_NE(log.find("USB relay USB Relay 3: bell stopped after ", stopping), std::string::npos) << log;
  EXPECT_NE(log.find(kSvcReset, stopping), std::string::npos) << log;
  EXPECT_EQ(Count(log, kSvcReset), 1u) << log;
  EXPECT_FALSE(fs::exists(home.db().parent_path() / "heldrelays")) << "an ended pulse left its note";
}

// The controllers switched off mid-pulse (a pulse far longer than the
// test): the held relay is opened before the controllers close; the pulse's
// end then writes nothing.
TEST(ServiceProgram, ControllersSwitchedOffMidPulseOpenTheRelayFirst) {
  if (TooCloseToMidnight()) GTEST_SKIP() << "too close to midnight for a same-day bell";
  TBellRunHome home({"TOLVEX_RELAY_DRIVER=recording:RELAY01"});
  std::time_t due = 0;
  ASSERT_NO_FATAL_FAILURE(SvcRelayPulseHome(home, due, 600));
  const uint16_t port = FreeLoopbackPort();
  SetIniValue(home.ini(), "Main", "WebAppServerEnabled", "1");
  SetIniValue(home.ini(), "Main", "WebAppServerPort", std::to_string(port));

  auto program = home.SecondStart();
  std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
  ASSERT_NE(console, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return SvcLogHas(home, "USB relay USB Relay 3: closed"); }, 40s))
      << ReadFileText(home.log());
  EXPECT_EQ(AskFor(*console, AppRequest("DEVICEMANAGER", "TOGGLEUSBRELAYCONTROLLER", TXmlAttrs{{"ENABLE", "FALSE"}})),
            AppReply("DEVICEMANAGER", "TOGGLEUSBRELAYCONTROLLER", R"(<STATUS OSTATUS="0"></STATUS>)"));
  // The switch is done when it answers, but the log's own thread writes its
  // lines a moment later.
  constexpr const char* kSvcClosed = "RelayDriver: Closed controller RELAY01";
  constexpr const char* kSvcOpenedWhy = "USB relay USB Relay 3 opened: the USB relay controllers are switched off";
  std::string log;
  ASSERT_TRUE(WaitUntil([&] {
    log = ReadFileText(home.log());
    return SvcAt(log, kSvcReset) != std::string::npos && SvcAt(log, kSvcClosed) != std::string::npos &&
           SvcAt(log, kSvcOpenedWhy) != std::string::npos;
  })) << log;
  EXPECT_LT(SvcAt(log, kSvcReset), SvcAt(log, kSvcClosed)) << log;

  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(30s), 0);
  log = ReadFileText(home.log());
  EXPECT_EQ(Count(log, kSvcReset), 1u) << log;
  EXPECT_NE(log.find("USB relay USB Relay 3: not switched: opened already"), std::string::npos) << log;
}

// A kill mid-pulse leaves the relay closed; the next start opens it.
TEST(ServiceProgram, PulseCutOffByAKillIsOpenedAtTheNextStart) {
  if (TooCloseToMidnight()) GTEST_SKIP() << "too close to midnight for a same-day bell";
  TBellRunHome home({"TOLVEX_RELAY_DRIVER=recording:RELAY01"});
  std::time_t due = 0;
  ASSERT_NO_FATAL_FAILURE(SvcRelayPulseHome(home, due, 600));

  auto program = home.SecondStart();
  ASSERT_TRUE(WaitUntil([&] { return SvcLogHas(home, "USB relay USB Relay 3: closed"); }, 40s))
      << ReadFileText(home.log());
  ASSERT_TRUE(program->Signal(SIGKILL));
  program->Wait(20s);
  program.reset();
  ASSERT_EQ(Count(ReadFileText(home.log()), kSvcReset), 0u);
  // The bell's schedule is gone, so only the start can open the relay.
  ASSERT_TRUE(Exec(home.db(), "delete from scheduleitem;"));

  TProgramRunner again(home.log().parent_path().parent_path().string(), {},
                       {"TOLVEX_SOUND_OUTPUT=recording", "TOLVEX_RELAY_DRIVER=recording:RELAY01"});
  ASSERT_TRUE(WaitUntil([&] { return Count(ReadFileText(home.log()), "started in") == 3; }, 30s))
      << ReadFileText(home.log());
  const std::string log = ReadFileText(home.log());
  EXPECT_EQ(Count(log, kSvcReset), 1u) << log;
  EXPECT_NE(log.find("USB relay USB Relay 3 opened: its bell's pulse was cut off when the program last ended"),
            std::string::npos)
      << log;
  ASSERT_TRUE(again.Signal(SIGTERM));
  EXPECT_EQ(again.Wait(30s), 0);
  EXPECT_FALSE(fs::exists(home.db().parent_path() / "heldrelays"));
}

// Enable Logging switched on from the options while the program runs: the
// next command's line is in the log; switched off, nothing more is.
TEST(ServiceProgram, LoggingSwitchedOnWhileRunningLogsTheNextCommand) {
  TTempAppDir home;
  const uint16_t port = FreeLoopbackPort();
  WriteFileText(home.path() / "TollHarbinger.ini", "[Main]\nVersion=2\nEnableLogging=0\nWebAppServerEnabled=1\n"
                                                   "WebAppServerPort=" + std::to_string(port) + "\n");
  const fs::path log = home.path() / "logs" / "log.txt";
  TProgramRunner program(home.dir(), {}, {"TOLVEX_SOUND_OUTPUT=recording"});
  std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
  ASSERT_NE(console, nullptr);
  auto options = [&](const char* logging) {
    return AskFor(*console, AppRequest("MAIN", "SETOPTIONS",
                                       TXmlAttrs{{"ENABLELOGGING", logging},
                                                 {"EXTENDEDLOGGING", "False"},
                                                 {"INTERCOMBUFFERSIZE", "8000"}}));
  };
  auto list = [&] { return AskFor(*console, AppRequest("DEVICEMANAGER", "LISTUSBRELAYCONTROLLERS", TXmlAttrs{})); };
  EXPECT_NE(list().find("<COUNT>0</COUNT>"), std::string::npos);
  EXPECT_FALSE(fs::exists(log));

  EXPECT_EQ(options("True"), AppReply("MAIN", "SETOPTIONS", R"(<STATUS OSTATUS="0"></STATUS>)"));
  EXPECT_NE(list().find("<COUNT>0</COUNT>"), std::string::npos);
  // The log's own thread writes the line a moment after the answer.
  EXPECT_TRUE(WaitUntil([&] { return Count(ReadFileText(log), "Listing USB Relay Controller") == 1u; }))
      << ReadFileText(log);

  EXPECT_EQ(options("False"), AppReply("MAIN", "SETOPTIONS", R"(<STATUS OSTATUS="0"></STATUS>)"));
  list();
  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(30s), 0);
  EXPECT_EQ(Count(ReadFileText(log), "Listing USB Relay Controller"), 1u) << ReadFileText(log);
  EXPECT_EQ(Count(ReadFileText(log), "logging shutting down"), 0u) << ReadFileText(log);
}

// A program folder the program's account cannot write: one line that says
// so, and no wait for an instance that does not exist.
TEST(ServiceProgram, FolderThatCannotBeWrittenIsNamed) {
  TTempAppDir scratch;
  const fs::path folder = scratch.path() / "state";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  const fs::path err = scratch.path() / "stderr.txt";
  const bool root = ::geteuid() == 0;
  // As root the program runs as nobody, who must be able to reach it: a
  // checkout inside a folder only its owner may enter (mktemp -d) is not.
  if (root) {
    for (fs::path p = fs::path(TOLVEX_EXE).parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
      struct stat st{};
      if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
        GTEST_SKIP() << "nobody cannot reach the program through " << p;
    }
  }
  // Root writes anywhere: the program runs as nobody, as a service's user
  // would on a folder it does not own; another account takes the folder's
  // write right away.
  ::chmod(scratch.path().c_str(), 0755);
  if (!root) ::chmod(folder.c_str(), 0555);
  const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(errFd, 0);
  const std::string home = "TOLVEX_HOME=" + folder.string();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(errFd, STDERR_FILENO);
    if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char* envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>("TOLVEX_SOUND_OUTPUT=recording"), nullptr};
    char* argv[] = {const_cast<char*>(TOLVEX_EXE), nullptr};
    execve(argv[0], argv, envp);
    _exit(127);
  }
  ::close(errFd);
  int status = 0;
  ASSERT_TRUE(WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s));
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFileText(err), "tolvex: cannot write " + folder.string() + "/: Permission denied\n");
  EXPECT_TRUE(fs::is_empty(folder));
}
