#include "core/thlogging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/globalvars.h"
#include "platform/clock.h"
#include "platform/logfiles.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const std::string kStartLine = "----------------------Starting New Instance----------------------";

std::string StopLine() { return gProgramName + " logging shutting down"; }

std::string WriterLine(int thread, int index) {
  return "Writer" + std::to_string(thread) + ": line " + std::to_string(index) + " " +
         std::string(40, char('a' + thread));
}

// True when text is exactly a line WriterLine wrote; gives its thread and index.
bool ParseWriterLine(const std::string& text, int* thread, int* index) {
  if (std::sscanf(text.c_str(), "Writer%d: line %d", thread, index) != 2) return false;
  return *thread >= 0 && *thread < 26 && *index >= 0 && text == WriterLine(*thread, *index);
}

// Puts the settings the log reads back as they were and leaves no log open.
class LogWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    enableLogging_ = gSettings.EnableLogging();
    extendedLogging_ = gSettings.ExtendedLogging();
    enableSoundCard_ = gSettings.EnableSoundCard();
    enableSIPDest_ = gSettings.EnableSIPDest();
    enableMultiCast_ = gSettings.EnableMultiCast();
    gSettings.SetEnableLogging(true);
    gSettings.SetExtendedLogging(false);
  }
  void TearDown() override {
    StopLogging();
    gSettings.SetEnableLogging(enableLogging_);
    gSettings.SetExtendedLogging(extendedLogging_);
    gSettings.SetEnableSoundCard(enableSoundCard_);
    gSettings.SetEnableSIPDest(enableSIPDest_);
    gSettings.SetEnableMultiCast(enableMultiCast_);
  }

  std::shared_ptr<TManualClock> clock_ =
      std::make_shared<TManualClock>(LocalTime(2024, 6, 15, 9, 30, 0));

 private:
  bool enableLogging_ = true, extendedLogging_ = true, enableSoundCard_ = true;
  bool enableSIPDest_ = false, enableMultiCast_ = false;
};

}  // namespace

TEST_F(LogWrite, LevelsFollowTheSettings) {
  struct Case {
    const char* name;
    bool enableLogging;
    bool extendedLogging;
    bool normalWritten;
    bool extendedWritten;
  };
  const Case cases[] = {
      {"logging on, extended off", true, false, true, false},
      {"logging and extended on", true, true, true, true},
      {"logging off, extended on", false, true, false, false},
      {"both off", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir dir;
    gSettings.SetEnableLogging(c.enableLogging);
    gSettings.SetExtendedLogging(c.extendedLogging);
    StartLogging(clock_, 1 << 20, 20);
    WriteLog("ScheduleGenerator: normal line");
    WriteLogExtended("ScheduleGenerator: extended line");
    StopLogging();

    std::vector<std::string> expected;
    if (c.enableLogging) expected.push_back(kStartLine);
    if (c.normalWritten) expected.push_back("ScheduleGenerator: normal line");
    if (c.extendedWritten) expected.push_back("ScheduleGenerator: extended line");
    if (c.enableLogging) expected.push_back(StopLine());
    EXPECT_EQ(AllLineTexts(dir.path() / "logs"), expected);
  }
}

TEST_F(LogWrite, ReadsTheSwitchesAtEachCall) {
  TTempAppDir dir;
  StartLogging(clock_, 1 << 20, 20);
  WriteLogExtended("extended while off");
  gSettings.SetExtendedLogging(true);
  WriteLogExtended("extended while on");
  gSettings.SetEnableLogging(false);
  WriteLog("normal while logging off");
  WriteLogExtended("extended while logging off");
  gSettings.SetEnableLogging(true);
  WriteLog("normal while logging on again");
  StopLogging();
  EXPECT_EQ(AllLineTexts(dir.path() / "logs"),
            (std::vector<std::string>{kStartLine, "extended while on", "normal while logging on again",
                                      StopLine()}));
}

TEST_F(LogWrite, SecondStartAppendsToTheSameDaysFile) {
  TTempAppDir dir;
  StartLogging(clock_, 1 << 20, 20);
  WriteLog("first run");
  StopLogging();
  clock_->Advance(std::chrono::hours(2));
  StartLogging(clock_, 1 << 20, 20);
  WriteLog("second run");
  StopLogging();

  const fs::path logs = dir.path() / "logs";
  EXPECT_TRUE(RotatedFiles(logs).empty());
  EXPECT_EQ(ReadLines(logs / "log.txt"),
            (std::vector<std::string>{
                "2024-06-15 09:30:00.000 " + kStartLine, "2024-06-15 09:30:00.000 first run",
                "2024-06-15 09:30:00.000 " + StopLine(), "2024-06-15 11:30:00.000 " + kStartLine,
                "2024-06-15 11:30:00.000 second run", "2024-06-15 11:30:00.000 " + StopLine()}));
}

TEST_F(LogWrite, StartupBannerLinesInOrder) {
  struct Case {
    const char* name;
    bool soundCard, sipDest, multicast, extended;
    const char *soundText, *sipText, *multicastText, *extendedText;
  };
  const Case cases[] = {
      {"sound card only", true, false, false, false, "True", "0", "0", "False"},
      {"sound card off, the rest on", false, true, true, true, "False", "-1", "-1", "True"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir dir;
    gSettings.SetEnableSoundCard(c.soundCard);
    gSettings.SetEnableSIPDest(c.sipDest);
    gSettings.SetEnableMultiCast(c.multicast);
    gSettings.SetExtendedLogging(c.extended);
    StartLogging(clock_, 1 << 20, 20);
    LogStartupInfo();
    StopLogging();
    EXPECT_EQ(AllLineTexts(dir.path() / "logs"),
              (std::vector<std::string>{
                  kStartLine,
                  gProgramName + " Version: " + gVersionCaption,
                  "Build Number: 17l",
                  "Computer Name: " + GetComputerNameStr(),
                  std::string("Enable Sound Card: ") + c.soundText,
                  std::string("Enable SIP Destinations: ") + c.sipText,
                  std::string("Enable Multicast: ") + c.multicastText,
                  std::string("Extended Logging: ") + c.extendedText,
                  StopLine(),
              }));
  }
}

TEST_F(LogWrite, DoesNothingBeforeStartAndAfterStop) {
  TTempAppDir dir;
  StopLogging();
  WriteLog("before start");
  WriteLogExtended("before start");
  LogStartupInfo();
  StopLogging();
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));

  StartLogging(clock_, 1 << 20, 20);
  StopLogging();
  WriteLog("after stop");
  LogStartupInfo();
  StopLogging();
  EXPECT_EQ(AllLineTexts(dir.path() / "logs"), (std::vector<std::string>{kStartLine, StopLine()}));
}

TEST_F(LogWrite, WriteFailuresNeverReachTheCaller) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& logs)> beforeStart;
    std::function<void(const fs::path& logs)> whileRunning;
    bool laterLinesWritten;  // the log comes back once the fault is gone
  };
  const Case cases[] = {
      {"logs folder removed while running", nullptr,
       [](const fs::path& logs) {
         // The log may make a file in it while it goes: removed again then.
         std::error_code e;
         for (int tries = 0; tries < 100; ++tries)
           if (fs::remove_all(logs, e) != static_cast<std::uintmax_t>(-1)) break;
         ASSERT_FALSE(e) << e.message();
       },
       true},
      {"log.txt is a folder", [](const fs::path& logs) { fs::create_directories(logs / "log.txt"); },
       nullptr, false},
      {"logs is a file", [](const fs::path& logs) { WriteFileText(logs, "not a folder"); }, nullptr,
       false},
      {"disk full", [](const fs::path& logs) {
         fs::create_directories(logs);
         fs::create_symlink("/dev/full", logs / "log.txt");
       },
       nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir dir;
    const fs::path logs = dir.path() / "logs";
    if (c.beforeStart) c.beforeStart(logs);
    StartLogging(clock_, 1 << 20, 20);
    WriteLog("before the fault");
    if (c.whileRunning) c.whileRunning(logs);
    WriteLog("after the fault");
    WriteLogExtended("extended after the fault");
    LogStartupInfo();
    // Past midnight and over the cap: rotation must cope with the fault too.
    clock_->Advance(std::chrono::hours(24));
    WriteLog(std::string(2 << 20, 'x'));
    WriteLog("next day");
    StopLogging();
    if (c.laterLinesWritten) {
      const auto texts = AllLineTexts(logs);
      EXPECT_NE(std::find(texts.begin(), texts.end(), "after the fault"), texts.end());
      EXPECT_NE(std::find(texts.begin(), texts.end(), "next day"), texts.end());
    }
  }
}

TEST_F(LogWrite, ConcurrentWritersLeaveWholeLines) {
  TTempAppDir dir;
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 400;
  // A small cap so files rotate while the threads write.
  StartLogging(clock_, 16 * 1024, 1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i) WriteLog(WriterLine(t, i));
    });
  }
  for (auto& th : threads) th.join();
  StopLogging();

  const fs::path logs = dir.path() / "logs";
  EXPECT_GT(RotatedFiles(logs).size(), 3u);
  std::set<std::string> seen;
  std::vector<int> nextPerThread(kThreads, 0);
  for (const auto& text : AllLineTexts(logs)) {
    if (text == kStartLine || text == StopLine()) continue;
    int t = -1, i = -1;
    ASSERT_TRUE(ParseWriterLine(text, &t, &i)) << text;
    ASSERT_LT(t, kThreads) << text;
    // Each writer's lines keep their order across the rotated files.
    EXPECT_EQ(i, nextPerThread[t]) << text;
    nextPerThread[t] = i + 1;
    EXPECT_TRUE(seen.insert(text).second) << "twice: " << text;
  }
  EXPECT_EQ(seen.size(), std::size_t(kThreads * kLinesEach));
}

TEST_F(LogWrite, RestartWhileOthersWrite) {
  TTempAppDir dir;
  StartLogging(clock_, 1 << 20, 20);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stop, t] {
      for (int i = 0; !stop.load(); ++i) WriteLog(WriterLine(t, i));
    });
  }
  for (int r = 0; r < 20; ++r) {
    StopLogging();
    StartLogging(clock_, 1 << 20, 20);
  }
  stop = true;
  for (auto& th : threads) th.join();
  StopLogging();

  int starts = 0;
  for (const auto& text : AllLineTexts(dir.path() / "logs")) {
    if (text == kStartLine) {
      ++starts;
      continue;
    }
    if (text == StopLine()) continue;
    int t = -1, i = -1;
    EXPECT_TRUE(ParseWriterLine(text, &t, &i)) << text;
  }
  EXPECT_EQ(starts, 21);
}

// The server holds the log while it reads its settings: what was written
// meanwhile follows the start line when they turn logging on, and nothing at
// all reaches the file when they turn it off, whatever is written or
// switched on later. Stopped before the settings were read, the program
// logs as its defaults say.
TEST_F(LogWrite, LinesHeldUntilTheSettingsAreRead) {
  struct Case {
    const char* name;
    bool loggingInSettings;
    bool stoppedBeforeReading;
    std::vector<std::string> expected;  // empty: no logs folder at all
  };
  const std::vector<Case> cases = {
      {"settings turn logging on", true, false,
       {kStartLine, "Database: held line", "Extended Logging: False", "after start", "switched on again",
        StopLine()}},
      {"settings turn logging off", false, false, {}},
      {"stopped before the settings were read", true, true, {kStartLine, "Database: held line", StopLine()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir dir;
    gSettings.SetEnableLogging(true);  // the defaults
    HoldLogging();
    WriteLog("Database: held line");
    EXPECT_FALSE(fs::exists(dir.path() / "logs")) << "held, not written";
    if (!c.stoppedBeforeReading) {
      gSettings.SetEnableLogging(c.loggingInSettings);
      StartLogging(clock_, 1 << 20, 20);
      LogStartupInfo();
      WriteLog("after start");
      gSettings.SetEnableLogging(false);
      WriteLog("while switched off");
      gSettings.SetEnableLogging(true);
      WriteLog("switched on again");
    }
    StopLogging();
    const fs::path logs = dir.path() / "logs";
    if (c.expected.empty()) {
      EXPECT_FALSE(fs::exists(logs));
      continue;
    }
    // The banner's lines are checked on their own; its last one shows where
    // it went.
    const std::string bannerHead[] = {gProgramName + " Version: ", "Build Number: ", "Computer Name: ",
                                      "Enable Sound Card: ", "Enable SIP Destinations: ", "Enable Multicast: "};
    std::vector<std::string> texts;
    for (const auto& t : AllLineTexts(logs))
      if (std::none_of(std::begin(bannerHead), std::end(bannerHead),
                       [&](const std::string& head) { return t.rfind(head, 0) == 0; }))
        texts.push_back(t);
    EXPECT_EQ(texts, c.expected);
  }
}

// Enable Logging switched while the program runs: on, the log opens at once
// and the next line is in it; off, nothing more reaches the file; switches
// before the start or after the stop open nothing.
TEST_F(LogWrite, LoggingSwitchedAtRunTimeTakesEffectAtOnce) {
  TTempAppDir dir;
  const fs::path logs = dir.path() / "logs";
  gSettings.SetEnableLogging(true);
  ApplyLoggingSwitch();  // not started: nothing
  EXPECT_FALSE(fs::exists(logs));

  gSettings.SetEnableLogging(false);
  StartLogging(clock_, 1 << 20, 20);
  WriteLog("while off at the start");
  gSettings.SetEnableLogging(true);
  ApplyLoggingSwitch();
  WriteLog("MainFunctions: the next command");
  gSettings.SetEnableLogging(false);
  ApplyLoggingSwitch();
  WriteLog("after switching off");
  gSettings.SetEnableLogging(true);
  ApplyLoggingSwitch();
  ApplyLoggingSwitch();  // no change: one switch line
  WriteLog("on again");
  StopLogging();
  gSettings.SetEnableLogging(true);
  ApplyLoggingSwitch();  // stopped: nothing
  WriteLog("after the stop");

  EXPECT_EQ(AllLineTexts(logs), (std::vector<std::string>{"Log: logging switched on", "MainFunctions: the next command",
                                                           "Log: logging switched on", "on again", StopLine()}));
}

// The log's file stalls (here a pipe nobody reads, as a disk that stops
// answering holds every write): the threads that write lines meanwhile go on
// at once, and their lines reach the file, whole and in order, once it is
// read again.
TEST_F(LogWrite, StalledFileHoldsUpNoWriter) {
  TTempAppDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  const fs::path pipe = logs / "log.txt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // From here the log's thread waits to open the pipe until it is read.
  StartLogging(clock_, 1 << 20, 20);

  constexpr int kThreads = 4;
  constexpr int kLinesEach = 300;
  std::atomic<int> finished{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t, &finished] {
      for (int i = 0; i < kLinesEach; ++i) WriteLog(WriterLine(t, i));
      ++finished;
    });
  const bool allReturned = WaitUntil([&] { return finished.load() == kThreads; }, std::chrono::seconds(60));
  EXPECT_TRUE(allReturned) << "writers held up by the stalled file";
  EXPECT_FALSE(FlushLog(std::chrono::milliseconds(0))) << "the pipe is not read yet";

  std::string text;
  std::thread reader([&] {
    const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  for (auto& w : writers) w.join();
  EXPECT_TRUE(FlushLog());
  StopLogging();  // closes the pipe's writing end: the reader sees its end
  reader.join();

  std::vector<std::string> texts;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    texts.push_back(LineText(text.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.front(), kStartLine);
  EXPECT_EQ(texts.back(), StopLine());
  std::vector<int> next(kThreads, 0);
  for (std::size_t k = 1; k + 1 < texts.size(); ++k) {
    int t = -1, i = -1;
    ASSERT_TRUE(ParseWriterLine(texts[k], &t, &i)) << texts[k];
    ASSERT_LT(t, kThreads) << texts[k];
    EXPECT_EQ(i, next[t]) << texts[k];
    next[t] = i + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLinesEach)) << "lines lost while the file stalled";
}

// Logging switched off and on again (the options, a paging station) while
// the log's file stalls: the command answers at once, and once the file
// takes lines again they are all there, in the order written.
TEST_F(LogWrite, SwitchingWhileTheFileStallsAnswersAtOnce) {
  TTempAppDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  const fs::path pipe = logs / "log.txt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  StartLogging(clock_, 1 << 20, 20);
  WriteLog("before switching off");

  std::atomic<bool> answered{false};
  std::thread command([&] {
    gSettings.SetEnableLogging(false);
    ApplyLoggingSwitch();
    gSettings.SetEnableLogging(true);
    ApplyLoggingSwitch();
    WriteLog("after switching on");
    answered = true;
  });
  const bool inTime = WaitUntil([&] { return answered.load(); }, std::chrono::seconds(60));
  // Read from here on: the writers' opens go through, and what they write
  // fits in the pipe.
  const int readEnd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  command.join();
  EXPECT_TRUE(inTime) << "the switch waited for the stalled file";
  ASSERT_GE(readEnd, 0);
  StopLogging();
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(readEnd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(readEnd);

  std::vector<std::string> texts;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    texts.push_back(LineText(text.substr(start, end - start)));
    start = end + 1;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{kStartLine, "before switching off", "Log: logging switched on",
                                             "after switching on", StopLine()}));
}
