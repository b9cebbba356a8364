// The real program's threads and the priority they run at: what a console
// switches on (the PC-client server, the Barix watcher, the log once
// switched off and on) works in the ordinary class, and so does the
// console's own connection, however the program's own threads run.
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "peers/programrunner.h"
#include "servers/webapptestutil.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

// The threads of pid running under a real-time policy.
std::set<std::string> RealtimeThreads(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state is the 3rd field, policy the 41st.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    int policy = SCHED_OTHER;
    for (int n = 3; fields >> field; ++n)
      if (n == 41) {
        policy = std::stoi(field);
        break;
      }
    if (policy == SCHED_FIFO || policy == SCHED_RR) out.insert(task.path().filename().string());
  }
  return out;
}

}  // namespace

TEST(ThreadPriorityProgram, WhatAConsoleSwitchesOnRunsInTheOrdinaryClass) {
  TTempAppDir home;
  const uint16_t port = FreeLoopbackPort();
  WriteFileText(home.path() / "TollHarbinger.ini",
                "[Main]\nVersion=2\nWebAppServerEnabled=1\nWebAppServerPort=" + std::to_string(port) +
                    "\nServerPort=" + std::to_string(FreeLoopbackPort()) + "\n");
  TProgramRunner program(home.dir(), {}, {"TOLVEX_SOUND_OUTPUT=recording"});
  const fs::path log = home.path() / "logs" / "log.txt";
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(log).find("started in") != std::string::npos; },
                        std::chrono::seconds(20)))
      << ReadFileText(log);
  // The bell timer's, at least, where the program may use real-time
  // priority at all.
  const std::set<std::string> before = RealtimeThreads(program.pid());
  if (before.empty()) GTEST_SKIP() << "real-time scheduling is not permitted here";

  std::unique_ptr<TFramedTestClient> console = ConnectConsole(port);
  ASSERT_NE(console, nullptr);
  struct TStep {
    const char* object;
    const char* command;
    TXmlAttrs params;
  };
  const TStep steps[] = {
      {"DEVICEMANAGER", "TOGGLEPCCLIENTS", {{"ENABLE", "TRUE"}}},
      {"DEVICEMANAGER", "TOGGLEBARIX", {{"ENABLE", "TRUE"}}},
      {"MAIN", "SETOPTIONS", {{"A", "FALSE"}, {"B", "FALSE"}, {"C", "10000"}}},
      {"MAIN", "SETOPTIONS", {{"A", "TRUE"}, {"B", "FALSE"}, {"C", "10000"}}},
  };
  for (const TStep& s : steps) {
    const std::string reply = AskFor(*console, AppRequest(s.object, s.command, s.params));
    EXPECT_NE(reply.find(R"(OSTATUS="0")"), std::string::npos) << s.command << ": " << reply;
  }
  // The log's writer is back: the lines after the switch reach the file.
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(log).find("Log: logging switched on") != std::string::npos; },
                        std::chrono::seconds(20)))
      << ReadFileText(log);

  std::set<std::string> added;
  for (const std::string& tid : RealtimeThreads(program.pid()))
    if (!before.contains(tid)) added.insert(tid);
  std::string list;
  for (const std::string& tid : added) list += tid + " ";
  EXPECT_TRUE(added.empty()) << "threads raised since the console came: " << list;
}
