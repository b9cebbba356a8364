#include "platform/crashhandler.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <string_view>
#include <typeinfo>

// Everything the signal handler calls is async-signal-safe: no allocation,
// no locks, no stdio. The report is built in fixed buffers and written with
// write(2); the file is opened with open(2) at the crash.

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
struct sigaction gPrevious[kSignalCount];

// Enough for the faulting code and its callers; the rest of a deep stack
// tells little more and makes the report long.
constexpr int kMaxFrames = 24;
// Text of a peer or an exception is cut to this many bytes in the report.
constexpr std::size_t kMaxWhat = 400;

// Two slots, so a new name can be written while a crash on another thread
// reads the current one.
constexpr std::size_t kPathMax = 4096;
char gPaths[2][kPathMax];
std::atomic<int> gPathSlot{-1};
std::mutex gPathLock;

// The zone's offsets east of UTC and the moments they begin, worked out
// outside the handler (localtime_r is not async-signal-safe) for years
// ahead, so a report after a daylight-saving change is stamped as the log
// stamps its lines. Two tables: a new one is made while a crash on another
// thread may read the current one.
constexpr int kMaxZoneChanges = 64;
constexpr long long kZoneTableDays = 10 * 366;
struct TZoneTable {
  long long from[kMaxZoneChanges + 1];  // from[0]: the start of the table
  long offset[kMaxZoneChanges + 1];
  int count = 0;
};
TZoneTable gZones[2];
std::atomic<int> gZoneSlot{-1};
std::mutex gZoneLock;

// Unwinding a stack through a bad address (a call through a dangling
// pointer) can fault again: the thread that unwinds, and where to go back
// to when it does.
std::atomic<long> gUnwindingThread{0};
sigjmp_buf gUnwindJump;

// Filters the text of an exception before it is written; null: none.
std::atomic<TCrashTextFilter> gTextFilter{nullptr};

// One report per process: a second fault (another thread, or inside the
// report) waits for the first report and then ends the process unreported.
std::atomic<int> gReport{0};  // 0 none, 1 being written, 2 written
std::atomic<bool> gInstalled{false};

// Own stack for the handlers of the installing thread, so that thread's
// stack overflow is reported too.
constexpr std::size_t kAltStackSize = 64 * 1024;
alignas(16) char gAltStack[kAltStackSize];

long OffsetOf(long long t) {
  const std::time_t when = static_cast<std::time_t>(t);
  std::tm tm{};
  return localtime_r(&when, &tm) ? tm.tm_gmtoff : 0;
}

void RefreshZoneTable() {
  std::lock_guard<std::mutex> lock(gZoneLock);
  tzset();
  const int next = gZoneSlot.load() == 0 ? 1 : 0;
  TZoneTable& table = gZones[next];
  // From a day back, so a moment just before the refresh is covered too.
  long long t = static_cast<long long>(std::time(nullptr)) - 86400;
  table.from[0] = t;
  table.offset[0] = OffsetOf(t);
  table.count = 1;
  long current = table.offset[0];
  for (long long day = 0; day < kZoneTableDays && table.count <= kMaxZoneChanges; ++day, t += 86400) {
    if (OffsetOf(t + 86400) == current) continue;
    // The change lies within this day: the first second of the new offset.
    long long lo = t, hi = t + 86400;
    while (hi - lo > 1) {
      const long long mid = lo + (hi - lo) / 2;
      (OffsetOf(mid) == current ? lo : hi) = mid;
    }
    current = OffsetOf(hi);
    table.from[table.count] = hi;
    table.offset[table.count] = current;
    ++table.count;
  }
  gZoneSlot.store(next);
}

long ZoneOffsetAt(long long t) {
  const int slot = gZoneSlot.load();
  if (slot < 0) return 0;
  const TZoneTable& table = gZones[slot];
  long offset = table.offset[0];
  for (int i = 1; i < table.count && t >= table.from[i]; ++i) offset = table.offset[i];
  return offset;
}

// One line of the report in a fixed buffer; what does not fit is dropped,
// the line break always stays.
class TLine {
 public:
  void Add(std::string_view s) {
    for (char c : s) Put(c);
  }
  void AddDec(unsigned long long v, int width = 0) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n < 24);
    for (int i = n; i < width; ++i) Put('0');
    while (n) Put(digits[--n]);
  }
  void AddHex(std::uintptr_t v) {
    Add("0x");
    for (int shift = static_cast<int>(sizeof v * 8) - 4; shift >= 0; shift -= 4)
      Put("0123456789abcdef"[(v >> shift) & 0xf]);
  }
  // Control characters escaped, so the text cannot start a line of its own.
  void AddEscaped(std::string_view s, std::size_t max) {
    const bool cut = s.size() > max;
    if (cut) s = s.substr(0, max);
    for (char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x20 && u != 0x7f) {
        Put(c);
      } else {
        Add("\\x");
        Put("0123456789abcdef"[u >> 4]);
        Put("0123456789abcdef"[u & 0xf]);
      }
    }
    if (cut) Add("...");
  }
  // "YYYY-MM-DD HH:MM:SS.mmm ", as the log stamps its lines.
  void AddStamp() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const long long local = static_cast<long long>(ts.tv_sec) + ZoneOffsetAt(ts.tv_sec);
    long long days = local / 86400;
    long long secs = local % 86400;
    if (secs < 0) {
      secs += 86400;
      --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    AddDec(static_cast<unsigned long long>(year), 4);
    Put('-');
    AddDec(static_cast<unsigned long long>(month), 2);
    Put('-');
    AddDec(static_cast<unsigned long long>(day), 2);
    Put(' ');
    AddDec(static_cast<unsigned long long>(secs / 3600), 2);
    Put(':');
    AddDec(static_cast<unsigned long long>(secs / 60 % 60), 2);
    Put(':');
    AddDec(static_cast<unsigned long long>(secs % 60), 2);
    Put('.');
    AddDec(static_cast<unsigned long long>(ts.tv_nsec / 1000000), 3);
    Put(' ');
  }
  // Ends the line; returns the text with its line break.
  std::string_view Finish() {
    buf_[n_++] = '\n';
    return {buf_, n_};
  }
  std::string_view Text() const { return {buf_, n_}; }

 private:
  void Put(char c) {
    if (n_ < sizeof buf_ - 1) buf_[n_++] = c;
  }
  char buf_[1024];
  std::size_t n_ = 0;
};

long long MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Where a part of the report goes: a descriptor written without waiting
// (a socket through send, or a pipe or terminal opened afresh without
// blocking), or, for a plain file, one whose writes may wait on its disk
// (the watchdog ends that wait).
struct TReportOut {
  int fd = -1;
  bool socket = false;
  bool shared = false;  // the blocking descriptor itself: each write waits for room first
  bool own = false;     // opened for the report: closed after it
  bool gaveUp = false;  // a deadline passed: nothing more is written here
};

// Standard error without blocking. Its descriptor is shared with whoever
// started the program, so its flags stay as they are: a pipe or terminal
// is opened once more, its new descriptor not blocking.
TReportOut OpenStderr() {
  TReportOut out;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return out;
  out.fd = STDERR_FILENO;
  out.shared = true;
  if (S_ISSOCK(st.st_mode)) {
    out.socket = true;
    out.shared = false;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      out.fd = fd;
      out.own = true;
      out.shared = false;
    }
  }
  return out;
}

void CloseOut(TReportOut& out) {
  if (out.own) ::close(out.fd);
  out = {};
}

// Waits until out can take a write, at most until the deadline.
bool WaitForRoom(TReportOut& out, long long deadline) {
  for (;;) {
    const long long left = deadline - MonotonicNs();
    if (left <= 0) return false;
    pollfd p{out.fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left / 1000000 + 1));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Writes text until the deadline (CLOCK_MONOTONIC, in nanoseconds); what
// cannot be written by then is left.
void WriteFully(TReportOut& out, std::string_view text, long long deadline) {
  while (!text.empty() && out.fd >= 0 && !out.gaveUp) {
    // A blocking pipe or terminal that could not be opened afresh: no more
    // than fits at once, and only once there is room.
    if (out.shared && !WaitForRoom(out, deadline)) {
      out.gaveUp = true;
      return;
    }
    const std::size_t size = out.shared ? std::min<std::size_t>(text.size(), PIPE_BUF) : text.size();
    const ssize_t n = out.socket ? ::send(out.fd, text.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : ::write(out.fd, text.data(), size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const long long left = deadline - MonotonicNs();
      if (left <= 0) {
        out.gaveUp = true;
        return;
      }
      pollfd p{out.fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left / 1000000 + 1));
      continue;
    }
    if (n <= 0) {
      out.gaveUp = true;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The return addresses of the stack into frames (capacity of them), this
// function's own first; -1 when reading the stack faulted. A fault while
// unwinding comes back here (the fatal signals unblocked meanwhile, as a
// handler runs with its own signal blocked and a second fault would end the
// process on the spot). A function of its own, so that no variable of the
// report lives across the jump.
[[gnu::noinline]] int ReadStack(void** frames, int capacity) {
  volatile int unwound = -1;
  sigset_t fatal, previous;
  sigemptyset(&fatal);
  for (const int sig : kFatalSignals) sigaddset(&fatal, sig);
  pthread_sigmask(SIG_UNBLOCK, &fatal, &previous);
  if (sigsetjmp(gUnwindJump, 1) == 0) {
    gUnwindingThread.store(static_cast<long>(::syscall(SYS_gettid)));
    unwound = backtrace(frames, capacity);
  }
  gUnwindingThread.store(0);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return unwound;
}

// The report's deadlines, from its first line: standard error first, then
// the log's file; the watchdog after both. Whatever its outputs do, the
// process is gone well within a second and a half of its crash.
constexpr long long kStderrWaitNs = 400LL * 1000000;
constexpr long long kFileWaitNs = 1000LL * 1000000;
constexpr long kWatchdogMs = 1200;

// The signal the process dies of: the crash's own (SIGABRT for an uncaught
// exception).
std::atomic<int> gDyingSignal{0};

// The watchdog's end: a write that waits on a stalled disk (or a pipe
// opened blocking) is ended by the crash's own signal at its default
// action, so the process still dies of what killed it, with its core dump.
// Sent to the process: a thread that does not block it takes it (the
// crashed thread blocks it while it reports).
void OnWatchdog(int) {
  const int sig = gDyingSignal.load();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, sig);
  pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
  ::kill(::getpid(), sig);
}

// Armed before the report's first write.
void ArmWatchdog(int sig) {
  gDyingSignal.store(sig);
  struct sigaction sa {};
  sa.sa_handler = OnWatchdog;
  // No SA_RESTART: a write that can be interrupted returns, and its deadline
  // has passed by then.
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  itimerval timer{};
  timer.it_value.tv_sec = kWatchdogMs / 1000;
  timer.it_value.tv_usec = (kWatchdogMs % 1000) * 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

void DisarmWatchdog() {
  itimerval none{};
  setitimer(ITIMER_REAL, &none, nullptr);
}

// The backtrace's lines are made in memory (backtrace_symbols_fd writes to
// a descriptor; a memory file made at the install never waits), then
// written out under the deadlines like the rest.
int gScratchFd = -1;
char gFramesText[24 * 1024];

std::string_view RenderFrames(void* const* frames, int count, int skip) {
  if (count < 0) return "    (no backtrace: the stack could not be read)\n";
  std::size_t length = 0;
  if (gScratchFd >= 0 && ::ftruncate(gScratchFd, 0) == 0 && ::lseek(gScratchFd, 0, SEEK_SET) == 0) {
    for (int i = skip; i < count && i - skip < kMaxFrames; ++i) {
      TLine frame;
      frame.Add("    #");
      frame.AddDec(static_cast<unsigned long long>(i - skip));
      frame.Add(" ");
      const std::string_view number = frame.Text();
      if (::write(gScratchFd, number.data(), number.size()) < 0) break;
      // The frame's module, symbol and address and a line break, without
      // allocating.
      backtrace_symbols_fd(const_cast<void**>(&frames[i]), 1, gScratchFd);
    }
    const ssize_t n = ::pread(gScratchFd, gFramesText, sizeof gFramesText, 0);
    if (n > 0) return {gFramesText, static_cast<std::size_t>(n)};
  }
  // No memory file: the bare addresses.
  for (int i = skip; i < count && i - skip < kMaxFrames; ++i) {
    TLine frame;
    frame.Add("    #");
    frame.AddDec(static_cast<unsigned long long>(i - skip));
    frame.Add(" ");
    frame.AddHex(reinterpret_cast<std::uintptr_t>(frames[i]));
    const std::string_view line = frame.Finish();
    if (length + line.size() > sizeof gFramesText) break;
    std::memcpy(gFramesText + length, line.data(), line.size());
    length += line.size();
  }
  return {gFramesText, length};
}

// The first line goes out before the stack is read: reading it may fault
// again (a call through a bad address), and the line must stay whatever
// follows. Standard error has what it takes of the report before the log's
// file is even opened. skip: the report's own frames at the top of the
// stack. sig: what the process dies of.
[[gnu::noinline]] void WriteReport(TLine& head, int skip, int sig) {
  const long long begun = MonotonicNs();
  ArmWatchdog(sig);
  // A reader that went away must not end the process by SIGPIPE instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  const std::string_view headText = head.Finish();
  TReportOut err = OpenStderr();
  WriteFully(err, headText, begun + kStderrWaitNs);

  // One more frame to skip: the stack reader's own.
  ++skip;
  void* frames[kMaxFrames + 5];
  const int count = ReadStack(frames, kMaxFrames + 5);
  const std::string_view framesText = RenderFrames(frames, count, skip);
  WriteFully(err, framesText, begun + kStderrWaitNs);
  CloseOut(err);

  const int slot = gPathSlot.load();
  if (slot >= 0) {
    // Not blocking: a pipe nobody reads is not waited for to open, and its
    // writes wait only until the deadline.
    TReportOut file;
    file.fd = ::open(gPaths[slot], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    file.own = file.fd >= 0;
    WriteFully(file, headText, begun + kFileWaitNs);
    WriteFully(file, framesText, begun + kFileWaitNs);
    CloseOut(file);
  }
  DisarmWatchdog();
}

bool BeginReport() {
  int none = 0;
  return gReport.compare_exchange_strong(none, 1);
}

void EndReport() { gReport.store(2); }

// Another thread is writing its report: let it finish before this one ends
// the process (at most two seconds, so a report stuck in a broken stack does
// not hold the process up for ever).
void WaitForOtherReport() {
  for (int i = 0; i < 200 && gReport.load() == 1; ++i) {
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

int SignalIndex(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kFatalSignals[i] == sig) return i;
  return -1;
}

void AddThread(TLine& line) {
  line.Add(", thread ");
  line.AddDec(static_cast<unsigned long long>(::syscall(SYS_gettid)));
}

// Gives the signal back to whoever had it before (the default action, or a
// sanitizer's handler) and lets it act: a fault happens again when the
// handler returns and the faulting instruction runs once more; a signal that
// was sent (kill, raise, abort) is sent again, delivered on return.
void HandOn(int sig, const siginfo_t* info) {
  const int index = SignalIndex(sig);
  struct sigaction previous {};
  if (index >= 0) previous = gPrevious[index];
  if (previous.sa_handler == SIG_IGN || index < 0) {
    previous = {};
    previous.sa_handler = SIG_DFL;
  }
  sigaction(sig, &previous, nullptr);
  if (!info || info->si_code <= 0) raise(sig);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  if (gUnwindingThread.load() == static_cast<long>(::syscall(SYS_gettid))) siglongjmp(gUnwindJump, 1);
  if (BeginReport()) {
    TLine line;
    line.AddStamp();
    line.Add("Crash: fatal signal ");
    line.Add(SignalName(sig));
    line.Add(" (");
    line.AddDec(static_cast<unsigned long long>(sig));
    line.Add(")");
    if (info && info->si_code > 0 && sig != SIGABRT) {
      line.Add(" at address ");
      line.AddHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    } else if (info && info->si_code <= 0) {
      line.Add(" sent by process ");
      line.AddDec(static_cast<unsigned long long>(info->si_pid));
    }
    AddThread(line);
    line.Add("; the process ends; backtrace:");
    WriteReport(line, 2, sig);
    EndReport();
  } else {
    WaitForOtherReport();
  }
  HandOn(sig, info);
  errno = savedErrno;
}

// Outside signal context: the exception's text may be looked at freely.
[[noreturn]] void OnTerminate() {
  if (BeginReport()) {
    TLine line;
    line.AddStamp();
    line.Add("Crash: ");
    if (std::exception_ptr current = std::current_exception()) {
      line.Add("uncaught exception ");
      if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        int status = -1;
        char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        line.AddEscaped(status == 0 && name ? name : type->name(), kMaxWhat);
        std::free(name);
      }
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        line.Add(": ");
        // Its text may carry what the log keeps out of its lines (a
        // request's password).
        const TCrashTextFilter filter = gTextFilter.load();
        try {
          if (filter)
            line.AddEscaped(filter(e.what()), kMaxWhat);
          else
            line.AddEscaped(e.what(), kMaxWhat);
        } catch (...) {
          line.Add("(text left out)");
        }
      } catch (...) {
      }
    } else {
      line.Add("terminate called without an active exception");
    }
    AddThread(line);
    line.Add("; the process ends; backtrace:");
    WriteReport(line, 2, SIGABRT);
    EndReport();
  }
  // Reported already: the SIGABRT handler only hands the signal on.
  std::abort();
}

}  // namespace

void InstallCrashHandler() {
  if (gInstalled.exchange(true)) return;
  RefreshZoneTable();
  // The first backtrace loads the unwinder (a dlopen, which may allocate):
  // done here so the handler's call does not.
  void* warm[2];
  backtrace(warm, 2);
  gScratchFd = ::memfd_create("tolvex-crash-report", MFD_CLOEXEC);

  // A stack already set up (a sanitizer sets its own) is kept.
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t own{};
    own.ss_sp = gAltStack;
    own.ss_size = sizeof gAltStack;
    sigaltstack(&own, nullptr);
  }

  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) sigaction(kFatalSignals[i], &sa, &gPrevious[i]);
  std::set_terminate(OnTerminate);
}

void SetCrashLogFile(const std::string& path) {
  RefreshZoneTable();
  std::lock_guard<std::mutex> lock(gPathLock);
  if (path.empty() || path.size() >= kPathMax) {
    gPathSlot.store(-1);
    return;
  }
  const int next = gPathSlot.load() == 0 ? 1 : 0;
  std::memcpy(gPaths[next], path.c_str(), path.size() + 1);
  gPathSlot.store(next);
}

void SetCrashTextFilter(TCrashTextFilter filter) { gTextFilter.store(filter); }

long CrashStampOffsetAt(long long unixSeconds) { return ZoneOffsetAt(unixSeconds); }
