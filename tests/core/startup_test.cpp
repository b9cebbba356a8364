#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "peers/programrunner.h"
#include "testutil.h"

namespace fs = std::filesystem;

TEST(Startup, FreshFolderGetsItsFilesAndStopsCleanlyOnSigterm) {
  TTempAppDir home;
  TProgramRunner program(home.dir());
  const fs::path ini = home.path() / "TollHarbinger.ini";
  const fs::path log = home.path() / "logs" / "log.txt";
  ASSERT_TRUE(WaitUntil([&] { return ReadFileText(log).find("started in") != std::string::npos; },
                        std::chrono::seconds(20)))
      << "the program did not report its start";
  EXPECT_TRUE(fs::is_regular_file(home.path() / "data" / "carrowind.db"));
  EXPECT_TRUE(fs::is_regular_file(ini));
  EXPECT_EQ(ReadFileText(ini).rfind("[Main]", 0), 0u);

  ASSERT_TRUE(program.Signal(SIGTERM));
  EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 0);
  const std::string text = ReadFileText(log);
  EXPECT_NE(text.find("Starting New Instance"), std::string::npos);
  EXPECT_NE(text.find("TollHarbinger logging shutting down"), std::string::npos);
}

TEST(Startup, SecondStartKeepsTheSettingsFileAndAppendsToTheLog) {
  TTempAppDir home;
  const fs::path ini = home.path() / "TollHarbinger.ini";
  const fs::path log = home.path() / "logs" / "log.txt";
  for (int run = 0; run < 2; ++run) {
    if (run == 1) {
      // A changed value must survive the second start.
      std::string text = ReadFileText(ini);
      const auto pos = text.find("ServerPort=17344");
      ASSERT_NE(pos, std::string::npos);
      text.replace(pos, 16, "ServerPort=17999");
      WriteFileText(ini, text);
    }
    TProgramRunner program(home.dir());
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string t = ReadFileText(log);
          size_t n = 0;
          for (size_t p = t.find("started in"); p != std::string::npos; p = t.find("started in", p + 1)) ++n;
          return n == size_t(run + 1);
        },
        std::chrono::seconds(20)));
    ASSERT_TRUE(program.Signal(SIGTERM));
    ASSERT_EQ(program.Wait(std::chrono::seconds(20)), 0);
  }
  EXPECT_NE(ReadFileText(ini).find("ServerPort=17999"), std::string::npos);
  const std::string text = ReadFileText(log);
  EXPECT_NE(text.find("Starting New Instance"), text.rfind("Starting New Instance"));
}
