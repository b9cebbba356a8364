// A process that dies of a fatal signal or an uncaught exception leaves its
// report in the log and still dies of the signal (so a core is written and a
// service manager restarts it).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <ctime>
#include <set>
#include <string_view>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <chrono>

#include "logfiles.h"
#include "platform/crashhandler.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCrashSanitized = true;
#else
constexpr bool kCrashSanitized = false;
#endif

int* volatile gCrashNowhere = nullptr;
volatile int gCrashZero = 0;
volatile int gCrashNeverDepth = -1;

void CrashWriteThroughNull() { *gCrashNowhere = 1; }

void CrashReadPastMappedFile() {
  // A mapped page beyond the end of its file: the access raises SIGBUS.
  char path[] = "/tmp/tolvex-crash-XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  if (page == MAP_FAILED) std::exit(3);
  (void)page[0];
}

void CrashDivideByZero() {
  volatile int n = 7 / gCrashZero;
  (void)n;
}

void CrashTrap() { __builtin_trap(); }

void CrashAbort() { std::abort(); }

void CrashThrowRuntimeError() { throw std::runtime_error("disk full\nFAKE LINE of the server"); }
void CrashThrowInt() { throw 42; }
// Called through a pointer, so the compiler cannot see the throw: the
// exception leaves a noexcept function and ends in std::terminate.
void (*volatile gCrashThrower)() = nullptr;
void CrashCallNoexcept() noexcept { gCrashThrower(); }

void CrashThrowIntoNoexcept() {
  gCrashThrower = CrashThrowRuntimeError;
  CrashCallNoexcept();
}

void CrashThrowIntNoexcept() {
  gCrashThrower = CrashThrowInt;
  CrashCallNoexcept();
}

int CrashRecurse(int depth) {
  if (depth == gCrashNeverDepth) return 0;
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return CrashRecurse(depth + 1) + frame[0];
}

void CrashOverflowStack() { std::exit(CrashRecurse(0) == 0 ? 4 : 5); }

// The child's end: killed by the signal the crash raised. A sanitizer that
// owns the signal (ASan's handler for the memory faults, which the report
// hands the signal back to) ends the process its own way after its own
// report instead: an exit code, or abort() when told to.
struct TCrashEndedBy {
  int sig;
  bool sanitizerMayExit;
  bool operator()(int status) const {
    if (kCrashSanitized && sanitizerMayExit)
      return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
  }
};

const std::regex kCrashStamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");

}  // namespace

TEST(CrashHandler, FatalSignalsAndUncaughtExceptionsLeaveTheirReportInTheLog) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct TCase {
    const char* name;
    void (*crash)();
    int sig;
    bool sanitizerMayExit;
    const char* report;  // what the report line says after "Crash: "
  };
  const TCase cases[] = {
      {"null pointer write", CrashWriteThroughNull, SIGSEGV, true, "fatal signal SIGSEGV (11) at address 0x0000000000000000"},
      {"page past the end of a mapped file", CrashReadPastMappedFile, SIGBUS, true, "fatal signal SIGBUS (7) at address 0x"},
      {"integer division by zero", CrashDivideByZero, SIGFPE, true, "fatal signal SIGFPE (8) at address 0x"},
      {"illegal instruction", CrashTrap, SIGILL, true, "fatal signal SIGILL (4) at address 0x"},
      {"abort", CrashAbort, SIGABRT, false, "fatal signal SIGABRT (6) sent by process "},
      {"std::exception through noexcept", CrashThrowIntoNoexcept, SIGABRT, false,
       "uncaught exception std::runtime_error: disk full\\x0aFAKE LINE of the server, thread "},
      {"exception of another type", CrashThrowIntNoexcept, SIGABRT, false, "uncaught exception int, thread "},
      {"stack overflow", CrashOverflowStack, SIGSEGV, true, "fatal signal SIGSEGV (11) at address 0x"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir dir;
    const fs::path log = dir.path() / "log.txt";
    WriteFileText(log, "2026-01-01 00:00:00.000 an earlier line\n");
    EXPECT_EXIT(
        {
          InstallCrashHandler();
          SetCrashLogFile(log.string());
          c.crash();
          std::exit(0);
        },
        (TCrashEndedBy{c.sig, c.sanitizerMayExit}), "Crash: ");

    const std::vector<std::string> lines = ReadLines(log);
    ASSERT_GE(lines.size(), 3u) << c.name << ":\n" << ReadFileText(log);
    EXPECT_EQ(lines[0], "2026-01-01 00:00:00.000 an earlier line") << c.name;
    const std::string& head = lines[1];
    EXPECT_TRUE(std::regex_search(head, kCrashStamp)) << c.name << ": " << head;
    EXPECT_NE(head.find(std::string("Crash: ") + c.report), std::string::npos) << c.name << ": " << head;
    EXPECT_NE(head.find("; the process ends; backtrace:"), std::string::npos) << c.name << ": " << head;
    // The exception's own line break stays inside the report line.
    for (const std::string& line : lines) EXPECT_NE(line.rfind("FAKE LINE", 0), 0u) << c.name << ": " << line;
    // One report only: the abort that ends an uncaught exception adds none.
    std::size_t reports = 0;
    for (const std::string& line : lines) reports += line.find("Crash: ") != std::string::npos;
    EXPECT_EQ(reports, 1u) << c.name << ":\n" << ReadFileText(log);
    EXPECT_EQ(lines[2].rfind("    #0 ", 0), 0u) << c.name << ": " << lines[2];
  }
}

namespace {

// A call through a pointer to nowhere (a dangling object's function, a
// smashed return address), on a thread of its own: reading that stack
// faults again, yet the report's first line stands.
void CrashCallNowhereOnThread() {
  pthread_t thread;
  pthread_create(
      &thread, nullptr,
      [](void*) -> void* {
        auto nowhere = reinterpret_cast<void (*)()>(static_cast<std::uintptr_t>(0x1234));
        asm volatile("" : "+r"(nowhere));
        nowhere();
        return nullptr;
      },
      nullptr);
  pthread_join(thread, nullptr);
}

// The log's redaction stands in for the one the program plugs in.
std::string CrashHideSecret(std::string_view text) {
  std::string out(text);
  for (std::size_t at = out.find("hunter2"); at != std::string::npos; at = out.find("hunter2"))
    out.replace(at, 7, "***");
  return out;
}

void CrashThrowSecret() { throw std::runtime_error("login failed: password=hunter2"); }

void CrashThrowSecretIntoNoexcept() {
  gCrashThrower = CrashThrowSecret;
  CrashCallNoexcept();
}

}  // namespace

TEST(CrashHandler, FirstLineStandsWhenTheStackCannotBeReadAndSecretsStayOut) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct TCase {
    const char* name;
    void (*crash)();
    int sig;
    bool sanitizerMayExit;
    const char* report;
    const char* onStderr;  // a pattern
    const char* absent;
  };
  const TCase cases[] = {
      {"call through 0x1234 on another thread", CrashCallNowhereOnThread, SIGSEGV, true,
       "Crash: fatal signal SIGSEGV (11) at address 0x0000000000001234", "Crash: fatal signal SIGSEGV .11. at address 0x0+1234", nullptr},
      {"exception text with a password", CrashThrowSecretIntoNoexcept, SIGABRT, false,
       "uncaught exception std::runtime_error: login failed: password=***", "Crash: uncaught exception std::runtime_error: login failed: password=[*]{3},", "hunter2"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir dir;
    const fs::path log = dir.path() / "log.txt";
    // Standard error gets the line too (the death test's pattern reads it).
    EXPECT_EXIT(
        {
          InstallCrashHandler();
          SetCrashTextFilter(&CrashHideSecret);
          SetCrashLogFile(log.string());
          c.crash();
          std::exit(0);
        },
        (TCrashEndedBy{c.sig, c.sanitizerMayExit}), kCrashSanitized && c.sanitizerMayExit ? "" : c.onStderr);
    const std::string text = ReadFileText(log);
    EXPECT_NE(text.find(c.report), std::string::npos) << text;
    if (c.absent) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
    }
    // Written 0600: crash reports stay the program account's.
    EXPECT_EQ(fs::status(log).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  }
}

// Stamps follow the zone's offset of their moment: a report after a
// daylight-saving change is stamped as the log stamps its lines.
TEST(CrashHandler, StampsTakeTheZoneOffsetOfTheirMoment) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  TTempAppDir dir;
  SetCrashLogFile((dir.path() / "log.txt").string());
  const long long now = static_cast<long long>(std::time(nullptr));
  std::set<long> seen;
  for (long long t = now; t < now + 5LL * 366 * 86400; t += 86400 * 3 + 3607) {
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm tm{};
    ASSERT_NE(localtime_r(&when, &tm), nullptr);
    EXPECT_EQ(CrashStampOffsetAt(t), tm.tm_gmtoff) << "at " << t;
    seen.insert(tm.tm_gmtoff);
  }
  EXPECT_EQ(seen, (std::set<long>{3600, 7200})) << "the zone's two offsets were not both met";
  SetCrashLogFile("");
  if (saved)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  SetCrashLogFile("");
}

// The log's file stalls (a pipe nobody reads: no reader at all, or one that
// never reads and left it full): the report is on standard error all the
// same, and the process still ends by its crash's signal instead of waiting
// for the file.
TEST(CrashHandler, AStalledLogFileHoldsNeitherTheReportNorTheEnd) {
  struct TCase {
    const char* name;
    bool readerHoldsItFull;
  };
  const TCase cases[] = {{"nobody has the pipe open", false}, {"the pipe is full and never read", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir dir;
    const fs::path pipe = dir.path() / "log.txt";
    const fs::path err = dir.path() / "stderr.txt";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int readEnd = c.readerHoldsItFull ? ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (c.readerHoldsItFull) {
      ASSERT_GE(readEnd, 0);
      const int w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(w, 0);
      char fill[4096] = {};
      while (::write(w, fill, sizeof fill) > 0) {
      }
      ::close(w);
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, STDERR_FILENO);
      InstallCrashHandler();
      SetCrashLogFile(pipe.string());
      CrashWriteThroughNull();
      ::_exit(0);
    }
    // Waits for the end; one that never comes is a failure, not a hang.
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) ::usleep(10 * 1000);
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (readEnd >= 0) ::close(readEnd);
    EXPECT_TRUE(ended) << "the crashed process waited for its log's file";
    EXPECT_TRUE((TCrashEndedBy{SIGSEGV, true})(status)) << status;
    const std::string said = ReadFileText(err);
    EXPECT_NE(said.find("Crash: fatal signal SIGSEGV (11)"), std::string::npos) << said;
    EXPECT_NE(said.find("    #0 "), std::string::npos) << said;
  }
}

// Standard error is a pipe or a socket that nobody reads and that is full,
// while another thread of the process goes on with its work: the crash is
// reported in the log's file all the same, and the process is gone within
// 1.5 s of it by the crash's own signal, not left running until a reader
// drains standard error.
TEST(CrashHandler, AStandardErrorNobodyReadsHoldsNeitherTheReportNorTheEnd) {
  struct TCase {
    const char* name;
    bool socket;  // else a pipe
    void (*crash)();
    bool sentByAnother;  // the signal comes from another process
    int sig;
    const char* report;
    bool noProc = false;  // the pipe cannot be opened afresh (no /proc): its own descriptor, which blocks
  };
  const TCase cases[] = {
      {"pipe, null pointer write", false, CrashWriteThroughNull, false, SIGSEGV, "fatal signal SIGSEGV (11)"},
      {"pipe, SIGSEGV sent", false, nullptr, true, SIGSEGV, "fatal signal SIGSEGV (11)"},
      {"pipe, abort", false, CrashAbort, false, SIGABRT, "fatal signal SIGABRT (6)"},
      {"pipe without /proc, abort", false, CrashAbort, false, SIGABRT, "fatal signal SIGABRT (6)", true},
      {"socket, SIGABRT sent", true, nullptr, true, SIGABRT, "fatal signal SIGABRT (6)"},
      {"socket, uncaught exception", true, CrashThrowIntoNoexcept, false, SIGABRT, "uncaught exception"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A sanitizer that owns SIGSEGV writes its own report after ours, to the
    // same standard error, and waits for it.
    if (kCrashSanitized && c.sig == SIGSEGV) continue;
    TTempAppDir dir;
    const fs::path log = dir.path() / "log.txt";
    // errEnd becomes the child's standard error; the test keeps the other
    // end open and never reads it.
    int errEnd = -1, keptEnd = -1;
    if (c.socket) {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      errEnd = pair[0];
      keptEnd = pair[1];
      char fill[4096] = {};
      while (::send(errEnd, fill, sizeof fill, MSG_DONTWAIT) > 0) {
      }
    } else {
      const fs::path fifo = dir.path() / "stderr";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      keptEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(filler, 0);
      char fill[4096] = {};
      while (::write(filler, fill, sizeof fill) > 0) {
      }
      ::close(filler);
      // Blocking, as a service manager's pipe is.
      errEnd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    }
    ASSERT_GE(errEnd, 0);
    ASSERT_GE(keptEnd, 0);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A mount namespace of its own without /proc (root only).
      constexpr int kNoProcHere = 77;
      if (c.noProc && (::unshare(CLONE_NEWNS) != 0 ||
                       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                       ::umount2("/proc", MNT_DETACH) != 0))
        ::_exit(kNoProcHere);
      ::dup2(errEnd, STDERR_FILENO);
      InstallCrashHandler();
      SetCrashLogFile(log.string());
      // The rest of the program: a thread that goes on.
      std::thread([] {
        for (;;) ::usleep(1000);
      }).detach();
      char one = 1;
      (void)!::write(ready[1], &one, 1);
      if (c.crash) c.crash();
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char one = 0;
    const bool readied = ::read(ready[0], &one, 1) == 1;
    ::close(ready[0]);
    if (!readied) {
      // Only the case without /proc may not run here.
      int status = 0;
      ::waitpid(pid, &status, 0);
      ::close(errEnd);
      ::close(keptEnd);
      EXPECT_TRUE(c.noProc && WIFEXITED(status) && WEXITSTATUS(status) == 77) << status;
      continue;
    }
    const auto crashed = std::chrono::steady_clock::now();
    if (c.sentByAnother) ::kill(pid, c.sig);
    // Waits for the end; one that never comes is a failure, not a hang.
    int status = 0;
    const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - crashed;
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ::close(errEnd);
    ::close(keptEnd);
    ASSERT_TRUE(ended) << "the crashed process waited for its standard error";
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_TRUE((TCrashEndedBy{c.sig, false})(status)) << status;
    const std::string said = ReadFileText(log);
    EXPECT_NE(said.find(std::string("Crash: ") + c.report), std::string::npos) << said;
    EXPECT_NE(said.find("    #0 "), std::string::npos) << said;
  }
}
