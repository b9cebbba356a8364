/*
 * Runs the whole program as a child process in temporary folders and judges it from outside, by
 * its exit code, log, settings file and database. A test starts a TProgramRunner, polls the log
 * until it tells of the start, sends a stop signal and waits for the exit before it reads what was
 * left behind. Starts in the same folder append to one log, so the number of times a line occurs
 * tells how many starts got that far. The child works at its own pace, hence the polling with time
 * limits.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <sqlite3.h>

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
  // rfind with position 0 can match only at the very start, so this asks whether the file begins
  // with the section line.
  EXPECT_EQ(ReadFileText(ini).rfind("[Main]", 0), 0u);

  ASSERT_TRUE(program.Signal(SIGTERM));
  // Exit code 0 shows that the signal was handled; a process killed by SIGTERM would have no
  // normal exit code. The log is read after the exit so that its last lines are there.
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
      // 16 is the length of ServerPort=17344, so just that text is replaced and the rest of the
      // line stays.
      text.replace(pos, 16, "ServerPort=17999");
      WriteFileText(ini, text);
    }
    TProgramRunner program(home.dir());
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string t = ReadFileText(log);
          size_t n = 0;
          for (size_t p = t.find("started in"); p != std::string::npos; p = t.find("started in", p + 1)) ++n;
          // The log still holds the line of the first run, so the second run has to wait for two;
          // one would be met before it had started.
          return n == size_t(run + 1);
        },
        std::chrono::seconds(20)));
    ASSERT_TRUE(program.Signal(SIGTERM));
    // The program must be gone before the next pass edits the settings file, or both could write
    // it.
    ASSERT_EQ(program.Wait(std::chrono::seconds(20)), 0);
  }
  EXPECT_NE(ReadFileText(ini).find("ServerPort=17999"), std::string::npos);
  const std::string text = ReadFileText(log);
  // The first and last banner stand at different places only if there are at least two, which
  // shows that the second start did not empty the log.
  EXPECT_NE(text.find("Starting New Instance"), text.rfind("Starting New Instance"));
}

namespace {

// Counts the places where what occurs. The search goes on one character after each hit, so
// overlapping hits count too; what must not be empty.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Waits up to 20 seconds for the log to hold times start lines. Earlier starts in the same folder
// count, so a second start needs times = 2.
bool Started(const fs::path& log, size_t times = 1) {
  return WaitUntil([&] { return Count(ReadFileText(log), "started in") >= times; }, std::chrono::seconds(20));
}

}  // namespace

TEST(Startup, SecondStartRestoresTheFirstAndEnds) {
  TTempAppDir home;
  const fs::path log = home.path() / "logs" / "log.txt";
  TProgramRunner first(home.dir());
  ASSERT_TRUE(Started(log)) << "the first instance did not report its start";
  // Taken while only the first instance runs, to compare with after the second has ended.
  const std::string ini = ReadFileText(home.path() / "TollHarbinger.ini");

  // A second headless start is an error a service manager must see.
  TProgramRunner second(home.dir(), {"startup"});
  // The second instance ends by itself with code 1, without a signal, and the first learns of the
  // attempt and logs a restore request.
  EXPECT_EQ(second.Wait(std::chrono::seconds(20)), 1);
  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(WaitUntil([&] { return ReadFileText(log).find("Main: restore requested") != std::string::npos; },
                        std::chrono::seconds(10)));
  // The second start touched neither the log nor the settings.
  const std::string text = ReadFileText(log);
  EXPECT_EQ(Count(text, "Starting New Instance"), 1u);
  // The second start was given the startup argument, so this line would be in the log had it got
  // as far as writing there.
  EXPECT_EQ(Count(text, "startup switch"), 0u);
  EXPECT_EQ(ReadFileText(home.path() / "TollHarbinger.ini"), ini);

  ASSERT_TRUE(first.Signal(SIGTERM));
  EXPECT_EQ(first.Wait(std::chrono::seconds(20)), 0);
}

TEST(Startup, StopSignalsEndTheProgramThroughTheShutdownSequence) {
  // SIGHUP too: a closed terminal or an admin's kill -HUP.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TTempAppDir home;
    const fs::path log = home.path() / "logs" / "log.txt";
    TProgramRunner program(home.dir());
    ASSERT_TRUE(Started(log));
    ASSERT_TRUE(program.Signal(sig));
    // A thread left unjoined would abort the process instead of a clean exit.
    EXPECT_EQ(program.Wait(std::chrono::seconds(20)), 0);
    const std::string text = ReadFileText(log);
    // The log names the signal by its number, 15 for SIGTERM. The search for the closing line then
    // begins at this place, so it also checks that the logging ends after the shutdown has begun.
    const auto down = text.find("Main: shutting down on signal " + std::to_string(sig));
    ASSERT_NE(down, std::string::npos);
    EXPECT_NE(text.find("TollHarbinger logging shutting down", down), std::string::npos);
    // The next start finds the folder free.
    TProgramRunner again(home.dir());
    // The first run left one start line in this log, so the new start is seen when there are two.
    ASSERT_TRUE(Started(log, 2));
    ASSERT_TRUE(again.Signal(SIGTERM));
    EXPECT_EQ(again.Wait(std::chrono::seconds(20)), 0);
  }
}

TEST(Startup, StartupArgumentInAnyCaseStartsHidden) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  };
  // Any other word is refused before the start (ServerCommandLine).
  const Case cases[] = {{{"startup"}, true}, {{"STARTUP"}, true}, {{"StartUp"}, true}, {{}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    TTempAppDir home;
    const fs::path log = home.path() / "logs" / "log.txt";
    TProgramRunner program(home.dir(), c.args);
    ASSERT_TRUE(Started(log));
    ASSERT_TRUE(program.Signal(SIGTERM));
    // The log is read only after the exit, because the absence of the switch line proves nothing
    // while the program can still write it.
    ASSERT_EQ(program.Wait(std::chrono::seconds(20)), 0);
    // The comparison works both ways: the line must be there for each spelling of the argument and
    // must be missing when there is none.
    EXPECT_EQ(ReadFileText(log).find("Main: startup switch set") != std::string::npos, c.hidden);
  }
}

TEST(Startup, DatabaseThatCannotBeOpenedIsFatal) {
  TTempAppDir home;
  // A file where the data folder belongs.
  WriteFileText(home.path() / "data", "not a folder");
  TProgramRunner program(home.dir());
  // No signal is sent: the program has to give up by itself.
  const int code = program.Wait(std::chrono::seconds(20));
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  const std::string text = ReadFileText(home.path() / "logs" / "log.txt");
  EXPECT_NE(text.find("Main: unable to open the database"), std::string::npos);
  // The start is never reported, yet the log is still closed in the usual way.
  EXPECT_EQ(text.find("started in"), std::string::npos);
  EXPECT_NE(text.find("TollHarbinger logging shutting down"), std::string::npos);
}

namespace {
// Gives the number of Sound Card zones, or -1 when the database cannot be opened or queried, so
// that a file still being set up is not taken for one with no such zone.
int CountSoundCardZones(const fs::path& db) {
  sqlite3* conn = nullptr;
  int n = -1;
  // Read-only, so polling before the program has made its database does not create an empty file
  // in its place.
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, "select count(*) from zone where zonename='Sound Card'", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    // When the prepare failed st is still null, which sqlite3_finalize accepts.
    sqlite3_finalize(st);
  }
  // SQLite usually hands out a connection even when the open fails, so it is closed on both paths.
  sqlite3_close(conn);
  return n;
}
}  // namespace

TEST(Startup, SoundCardZoneIsAddedOnceAcrossStarts) {
  TTempAppDir home;
  const fs::path log = home.path() / "logs" / "log.txt";
  for (int run = 1; run <= 2; ++run) {
    TProgramRunner program(home.dir());
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string t = ReadFileText(log);
          size_t n = 0;
          for (size_t p = t.find("Starting New Instance"); p != std::string::npos;
               p = t.find("Starting New Instance", p + 1))
            ++n;
          // Both are polled together because the banner alone does not show that the zone is there
          // yet. On the second run the zone exists from the start, so the count of banners is what
          // proves that this run has begun.
          return n == size_t(run) && CountSoundCardZones(home.path() / "data" / "carrowind.db") == 1;
        },
        std::chrono::seconds(20)))
        << "run " << run;
    ASSERT_TRUE(program.Signal(SIGTERM));
    ASSERT_EQ(program.Wait(std::chrono::seconds(20)), 0);
  }
  // Checked again after the last exit, in case a second zone was added after the wait had ended.
  EXPECT_EQ(CountSoundCardZones(home.path() / "data" / "carrowind.db"), 1);
}

TEST(Startup, RaisesTheDescriptorLimitAServiceManagerGives) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The program can raise its soft limit only up to the hard one, so a hard limit of 1024 or less
  // would leave nothing to see.
  if (saved.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  TTempAppDir home;
  const fs::path log = home.path() / "logs" / "log.txt";
  // The program inherits the usual service limit from this process.
  rlimit low = saved;
  // Only the soft limit is lowered. A lowered hard limit could not be raised again without special
  // rights.
  low.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<TProgramRunner> program;
  {
    // Puts this process's limit back at the end of the block, even if starting the program throws.
    // The child has its own copy of the limits by then and is not affected.
    struct TRestore {
      rlimit limit;
      ~TRestore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    program = std::make_unique<TProgramRunner>(home.dir());
  }
  // The line comes after the start banner: waited for itself.
  const std::string raised = "Main: descriptor limit raised from 1024 to " + std::to_string(saved.rlim_max);
  EXPECT_TRUE(WaitUntil([&] { return ReadFileText(log).find(raised) != std::string::npos; },
                        std::chrono::seconds(20)))
      << ReadFileText(log);
  std::string soft;
  {
    // The log line is only the program's word; this reads the limit the kernel holds for the
    // running process, so it must come before the stop signal.
    std::ifstream limits("/proc/" + std::to_string(program->pid()) + "/limits");
    for (std::string line; std::getline(limits, line);)
      if (line.rfind("Max open files", 0) == 0) soft = line;
  }
  // "Max open files  <soft>  <hard>  files"
  std::istringstream words(soft.substr(std::string("Max open files").size()));
  std::string softValue;
  words >> softValue;
  EXPECT_EQ(softValue, std::to_string(saved.rlim_max)) << soft;
  ASSERT_TRUE(program->Signal(SIGTERM));
  EXPECT_EQ(program->Wait(std::chrono::seconds(20)), 0);
}

namespace {

// key=value in place of the key's line of an ini text.
void SetIniLine(std::string& text, const std::string& key, const std::string& value) {
  // The newline ties the key to the start of a line, so ServerPort does not match inside a longer
  // key. A key on the first line of the text would not be found.
  const std::string prefix = "\n" + key + "=";
  const auto at = text.find(prefix);
  // A fatal failure leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  ASSERT_NE(at, std::string::npos) << key;
  const auto end = text.find('\n', at + 1);
  // Replaces from after the newline up to the next one, or to the end of the text. With the
  // newline at 5 and the next at 22, that is 22 - 5 - 1 = 16 characters from 6 on, the length of
  // ServerPort=17344.
  text.replace(at + 1, (end == std::string::npos ? text.size() : end) - at - 1, key + "=" + value);
}

}  // namespace

// A site that turned logging off finds its log as it left it: a start and a
// stop add no line, not even the start banner, and the program still serves.
TEST(Startup, LoggingOffWritesNothingToTheLog) {
  TTempAppDir home;
  const fs::path ini = home.path() / "TollHarbinger.ini";
  const fs::path log = home.path() / "logs" / "log.txt";
  {
    TProgramRunner first(home.dir());
    ASSERT_TRUE(Started(log));
    ASSERT_TRUE(first.Signal(SIGTERM));
    ASSERT_EQ(first.Wait(std::chrono::seconds(20)), 0);
  }
  // The first run has logging on and creates both the settings file and the log that the second
  // run must leave alone.
  const std::string before = ReadFileText(log);
  const uint16_t port = FreeTcpPort();
  ASSERT_NE(port, 0);
  std::string settings = ReadFileText(ini);
  ASSERT_NO_FATAL_FAILURE(SetIniLine(settings, "EnableLogging", "0"));
  // With logging off there is no start line to wait for. The client listener on a port of the
  // test's own is the sign of life instead.
  ASSERT_NO_FATAL_FAILURE(SetIniLine(settings, "EnablePCClients", "1"));
  ASSERT_NO_FATAL_FAILURE(SetIniLine(settings, "ServerPort", std::to_string(port)));
  WriteFileText(ini, settings);

  TProgramRunner second(home.dir());
  // The PC client listener opens after the start banner would have been
  // written; the stop then writes its own lines when logging is on.
  ASSERT_TRUE(WaitUntil([&] { return Listening(port); }, std::chrono::seconds(20)))
      << "the program did not start";
  ASSERT_TRUE(second.Signal(SIGTERM));
  ASSERT_EQ(second.Wait(std::chrono::seconds(20)), 0);
  // Compares the whole text after the exit, so lines written during the stop would be noticed too.
  EXPECT_EQ(ReadFileText(log), before);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(home.path() / "logs")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "no other log file either";
}
