/*
 * Exercises TRotatingDailySink on real files in a temporary folder, with a hand-driven clock in
 * place of the system's. Lines go in through an spdlog logger or straight through WriteLines, and
 * the tests then read the folder back: which files exist, how they are numbered and which lines
 * they hold. Covered are rotation by date and by size, deletion of the oldest files, the parsing
 * of rotated names, and recovery after a write failure. The failure test changes state of the
 * whole process (standard error, the file-size limit, a signal's handling) and has to put it back.
 */
#include "platform/rotatingsink.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "platform/clock.h"
#include "platform/logfiles.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

// A logger with the sink as its sole target, so lines take the path through spdlog that a
// program's own lines would.
class TSinkWriter {
 public:
  TSinkWriter(const fs::path& folder, std::shared_ptr<TClock> clock, std::uint64_t maxBytes,
              int maxFiles)
      : sink_(std::make_shared<TRotatingDailySink>(folder.string(), std::move(clock), maxBytes,
                                                   maxFiles)),
        logger_("test", sink_) {}
  // Passed as a string view, the text is logged as it is; braces in it are not read as a format.
  void Write(const std::string& text) { logger_.log(spdlog::level::info, spdlog::string_view_t(text)); }

 private:
  std::shared_ptr<TRotatingDailySink> sink_;
  spdlog::logger logger_;
};

// Size of a line in the file: "2024-06-15 23:59:30.000 " is 24 bytes, then the text and the line
// break.
std::size_t LineBytes(const std::string& text) { return 24 + text.size() + 1; }

}  // namespace

TEST(LogSink, RotatesWhenTheLocalDateChanges) {
  struct Case {
    const char* name;
    bool restartAfterMidnight;  // a new sink (a new program start) on the next day
  };
  const Case cases[] = {{"past midnight while running", false},
                        {"next start on a later day", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir dir;
    const fs::path logs = dir.path() / "logs";
    auto clock = std::make_shared<TManualClock>(LocalTime(2024, 6, 15, 23, 59, 30));
    auto writer = std::make_unique<TSinkWriter>(logs, clock, 1000000, 20);
    writer->Write("first");
    writer->Write("before midnight");
    // From 23:59:30 to 00:00:30 on the next day.
    clock->Advance(std::chrono::minutes(1));
    // The new sink is built before the assignment destroys the old one, so for a moment both exist
    // on the same folder.
    if (c.restartAfterMidnight) writer = std::make_unique<TSinkWriter>(logs, clock, 1000000, 20);
    writer->Write("after midnight");

    const auto rotated = RotatedFiles(logs);
    ASSERT_EQ(rotated.size(), 1u);
    // The name carries the date of the lines inside, not the day on which the file was rotated.
    EXPECT_EQ(rotated[0].path.filename(), "log-2024-06-15.1.txt");
    EXPECT_EQ(ReadLines(rotated[0].path),
              (std::vector<std::string>{"2024-06-15 23:59:30.000 first",
                                        "2024-06-15 23:59:30.000 before midnight"}));
    EXPECT_EQ(ReadLines(logs / "log.txt"),
              (std::vector<std::string>{"2024-06-16 00:00:30.000 after midnight"}));
  }
}

TEST(LogSink, RotatesBeforeALineWouldPassTheSizeCap) {
  TTempAppDir dir;
  const fs::path logs = dir.path() / "logs";
  auto clock = std::make_shared<TManualClock>(LocalTime(2024, 3, 4, 10, 0, 0));
  const std::string shortText = "line of fifteen";        // two fit under the cap, three do not
  // A short line takes 24 + 15 + 1 = 40 bytes, so the cap is 90: two lines make 80, a third would
  // make 120.
  const std::uint64_t cap = 2 * LineBytes(shortText) + 10;
  const std::string longText(cap + 50, 'L');              // bigger than the cap on its own
  TSinkWriter writer(logs, clock, cap, 100);

  std::vector<std::string> written;
  auto write = [&](const std::string& t) {
    writer.Write(t);
    written.push_back(t);
  };
  for (int i = 0; i < 5; ++i) write(shortText);
  write(longText);
  write(shortText);

  // Files: [s s] [s s] [s] [long] [s]
  const auto rotated = RotatedFiles(logs);
  ASSERT_EQ(rotated.size(), 4u);
  // The fourth rotated file is left out: its single line is longer than the cap, and a line is not
  // split to fit.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_LE(fs::file_size(rotated[i].path), cap) << i;
  EXPECT_EQ(LineTexts(rotated[3].path), std::vector<std::string>{longText});
  EXPECT_EQ(AllLineTexts(logs), written);
  EXPECT_EQ(rotated[0].path.filename(), "log-2024-03-04.1.txt");
}

TEST(LogSink, KeepsAtMostMaxFilesAndDeletesTheOldest) {
  struct Case {
    const char* name;
    int maxFiles;
  };
  // The limit counts log.txt too, so 1 leaves no room for any rotated file.
  const Case cases[] = {{"only log.txt", 1}, {"three files", 3}, {"default twenty", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir dir;
    const fs::path logs = dir.path() / "logs";
    // Left by earlier runs: the oldest files, and the numbering goes on after them.
    WriteFileText(logs / "log-2024-01-01.7.txt", "2024-01-01 08:00:00.000 old seven\n");
    WriteFileText(logs / "log-2024-01-02.8.txt", "2024-01-02 08:00:00.000 old eight\n");
    WriteFileText(logs / "notes.txt", "not ours");
    auto clock = std::make_shared<TManualClock>(LocalTime(2024, 3, 4, 10, 0, 0));
    // A cap of one byte puts every line in a file of its own.
    TSinkWriter writer(logs, clock, 1, c.maxFiles);

    std::vector<std::string> written;
    for (int i = 0; i < 30; ++i) {
      written.push_back("line " + std::to_string(i));
      writer.Write(written.back());
      // Checked after every line, so the limit must hold all along and not just at the end. The 1
      // added is log.txt.
      EXPECT_LE(RotatedFiles(logs).size() + 1, static_cast<std::size_t>(c.maxFiles)) << "after line " << i;
    }

    const auto rotated = RotatedFiles(logs);
    ASSERT_EQ(rotated.size(), static_cast<std::size_t>(c.maxFiles - 1));
    if (!rotated.empty()) {
      // Of the 30 lines the last is still in log.txt, so 29 files were rotated, numbered on from
      // the old 8: the newest is 37.
      EXPECT_EQ(rotated.back().seq, 8u + 29u);
    }
    const std::vector<std::string> newest(written.end() - c.maxFiles, written.end());
    EXPECT_EQ(AllLineTexts(logs), newest);
    EXPECT_EQ(ReadFileText(logs / "notes.txt"), "not ours");
  }
}

TEST(LogSink, OnlyItsOwnRotatedNamesCount) {
  struct Case {
    const char* name;
    bool ok;
    std::uint64_t seq;
  };
  const Case cases[] = {
      {"log-2024-06-15.1.txt", true, 1},     {"log-2024-06-15.123.txt", true, 123},
      {"log.txt", false, 0},                 {"log-2024-06-15.txt", false, 0},
      {"log-2024-6-15.1.txt", false, 0},     {"log-2024-06-15.1a.txt", false, 0},
      {"log-2024-06-15.1.txt.bak", false, 0}, {"xlog-2024-06-15.1.txt", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t seq = 0;
    // The whole name has to match: a one-digit month, a letter after the number, or extra text at
    // either end is refused.
    EXPECT_EQ(TRotatingDailySink::ParseRotatedName(c.name, &seq), c.ok);
    if (c.ok) {
      EXPECT_EQ(seq, c.seq);
    }
  }
}

namespace {

// What the process writes on standard error while it lives.
class TStderrCapture {
 public:
  TStderrCapture() {
    // Without a pipe saved_ stays -1, standard error is left alone and Take returns an empty text.
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
  }
  ~TStderrCapture() { Take(); }
  // Standard error back as it was; what was written meanwhile.
  std::string Take() {
    // Restoring standard error and closing pipe_[1] removes both write ends held here; while one
    // stayed open, the read loop would wait for more instead of seeing the end. Nothing is read
    // before this point, so the captured text has to fit in the pipe. Later calls, the
    // destructor's included, skip the block and return the same text.
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      ::close(pipe_[1]);
      saved_ = -1;
      char buf[4096];
      for (ssize_t n; (n = ::read(pipe_[0], buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
      ::close(pipe_[0]);
    }
    return text_;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// A log that cannot be written costs its lines, and says so where an
// administrator looks: once on standard error when writing fails (with the
// reason), once when it resumes, and in the log itself how many lines were
// lost. A line cut by the failure is ended, so every line starts with its
// stamp.
TEST(LogSink, AFileThatCannotBeWrittenIsSaidOnceAndTheLinesLostCounted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& logs)> fault;
    std::function<void(const fs::path& logs)> mend;
    const char* reason;
  };
  rlimit savedSize{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &savedSize), 0);
  const Case cases[] = {
      // A full disk as a file-size limit gives it: the write stops short
      // inside a line, then fails.
      {"disk full in mid line",
       [](const fs::path& logs) {
         // By default this signal ends the process. Ignored, it lets the write fail with the error
         // whose text is "File too large".
         std::signal(SIGXFSZ, SIG_IGN);
         rlimit l{};
         getrlimit(RLIMIT_FSIZE, &l);
         // Room for 30 more bytes: the 24 of the stamp and "cut or", the first 6 of the next
         // line's text. Just the soft limit is lowered, so it can be raised again afterwards.
         l.rlim_cur = static_cast<rlim_t>(fs::file_size(logs / "log.txt") + 30);
         setrlimit(RLIMIT_FSIZE, &l);
       },
       [&savedSize](const fs::path&) {
         setrlimit(RLIMIT_FSIZE, &savedSize);
         std::signal(SIGXFSZ, SIG_DFL);
       },
       "File too large"},
      {"logs folder replaced by a file",
       [](const fs::path& logs) {
         fs::remove_all(logs);
         // With a plain file where the folder was, opening log.txt beneath it fails with "Not a
         // directory".
         WriteFileText(logs, "not a folder");
       },
       [](const fs::path& logs) { fs::remove(logs); }, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir dir;
    const fs::path logs = dir.path() / "logs";
    auto clock = std::make_shared<TManualClock>(LocalTime(2024, 3, 4, 10, 0, 0));
    TRotatingDailySink sink(logs.string(), clock, 1 << 20, 20);
    // Each call hands the sink one batch, without a logger between.
    auto write = [&](std::initializer_list<const char*> texts) {
      std::vector<TLogLine> lines;
      for (const char* t : texts) lines.push_back({clock->Now(), t});
      sink.WriteLines(lines);
    };
    TStderrCapture stderrCapture;
    // Creates log.txt, whose size the first fault reads.
    write({"before the fault"});
    c.fault(logs);
    // These two and the next batch's one make the 3 lines reported lost; the line cut short counts
    // as lost.
    write({"cut or lost by the fault", "lost two"});
    write({"lost three"});
    c.mend(logs);
    write({"after the fault"});
    const std::string said = stderrCapture.Take();

    EXPECT_EQ(Count(said, "Log: cannot write " + (logs / "log.txt").string() + ": " + c.reason), 1u) << said;
    EXPECT_EQ(Count(said, "Log: writing " + (logs / "log.txt").string() + " again; 3 lines were lost"), 1u)
        << said;
    // Two line breaks in all: the failure and the recovery, with nothing added for the second
    // failed batch.
    EXPECT_EQ(Count(said, "\n"), 2u) << said;
    const std::vector<std::string> texts = AllLineTexts(logs);
    ASSERT_FALSE(texts.empty());
    for (const std::string& t : texts) EXPECT_NE(t.rfind("<bad stamp>", 0), 0u) << t;
    EXPECT_EQ(texts.back(), "after the fault");
    const std::string notice = std::string("Log: 3 lines lost, the log's file could not be written: ") + c.reason;
    // Searched for rather than compared as a full list, because the cases leave different lines:
    // one keeps a cut piece, the other loses the earlier line with the folder.
    EXPECT_NE(std::find(texts.begin(), texts.end(), notice), texts.end()) << ReadFileText(logs / "log.txt");
  }
}
