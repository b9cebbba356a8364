#include "core/thlogging.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/globalvars.h"
#include "platform/clock.h"
#include "platform/crashhandler.h"
#include "platform/logqueue.h"
#include "platform/platformlog.h"
#include "platform/rotatingsink.h"

namespace {

// The file's writer and the queue in front of it: a line is handed to the
// queue on the writer's thread, and reaches the file on the queue's own.
struct TLog {
  std::shared_ptr<TRotatingDailySink> sink;
  TLogQueue* queue = nullptr;  // see Retire
};

// Enough for a database upgrade's lines; a start that writes more before
// its settings are read is not one to keep whole in memory.
constexpr std::size_t kMaxHeldLines = 10000;

// Guards the log's state for its start, stop and switch, and for writers
// while the log is held or shut; a writer to the running log takes no lock
// at all (gLive). Nothing that waits is ever done under it: no file work,
// no stop of a queue. Made on first use and never destroyed: lines come from
// static constructors and from threads still winding down at exit.
TPIMutex& LogLock() {
  static TPIMutex* const lock = new TPIMutex;
  return *lock;
}
TLog gLog;
// gLog.queue while the log runs, read by writers without a lock.
std::atomic<TLogQueue*> gLive{nullptr};
bool gHolding = false;
// Whether a line has anywhere to go (the log is held or runs), read by
// writers without a lock: with neither, a line is dropped without taking
// LogLock, which every writer would otherwise queue on.
std::atomic<bool> gTaking{false};
std::vector<std::string> gHeld;
std::size_t gHeldDropped = 0;
// Between StartLogging and StopLogging, with the sink's make as it was
// given, so a log switched on later opens the same way.
bool gStarted = false;
std::shared_ptr<TClock> gSinkClock;
std::uint64_t gSinkMaxBytes = TRotatingDailySink::kDefaultMaxBytes;
int gSinkMaxFiles = TRotatingDailySink::kDefaultMaxFiles;

std::string LogFilePath() { return gAppDir() + "logs/log.txt"; }

std::atomic<bool> gLogFailuresOffStderr{false};

// A stopped queue is kept, never freed: a writer that read gLive just before
// the stop may still hand it a line (which it refuses). Its thread and sink
// are gone by then, so what stays is small, once per start of the log.
void Retire(TLogQueue* queue) {
  static auto* const retired = new std::vector<TLogQueue*>;
  std::lock_guard<TPIMutex> lock(LogLock());
  retired->push_back(queue);
}

// Logs switched off while the program runs: their threads write what they
// still hold and end on their own (a stalled file may hold them for long),
// and are joined later, never by the command that switched.
std::mutex& ClosingLock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}
std::vector<TLogQueue*>& Closing() {
  static auto* const closing = new std::vector<TLogQueue*>;
  return *closing;
}

// The file's writer for a new log: its first lines wait, on the log's own
// thread, until the logs still closing have written theirs, so the file
// keeps the order in which lines were written across a switch off and on.
class TAfterClosingSink final : public TLogLineSink {
 public:
  TAfterClosingSink(std::shared_ptr<TRotatingDailySink> sink, std::vector<TLogQueue*> closing)
      : sink_(std::move(sink)), closing_(std::move(closing)) {}
  void WriteLines(std::span<const TLogLine> lines) override {
    for (TLogQueue* queue : closing_) queue->WaitEnded();
    closing_.clear();
    sink_->WriteLines(lines);
  }

 private:
  const std::shared_ptr<TRotatingDailySink> sink_;
  std::vector<TLogQueue*> closing_;  // kept for ever (Retire), so never dangling
};

// A sink on the logs folder of gAppDir; empty when it cannot be made.
TLog MakeLog(std::shared_ptr<TClock> clock, std::uint64_t maxBytes, int maxFiles) {
  TLog fresh;
  const std::string folder = gAppDir() + "logs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // an existing folder is no error
  try {
    // The queue stamps the lines, the sink dates its files: one clock.
    if (!clock) clock = GetClock();
    fresh.sink = std::make_shared<TRotatingDailySink>(folder, clock, maxBytes, maxFiles);
    if (gLogFailuresOffStderr.load()) fresh.sink->SetSayFailures(false);
    std::vector<TLogQueue*> closing;
    {
      std::lock_guard<std::mutex> lock(ClosingLock());
      closing = Closing();
    }
    fresh.queue = new TLogQueue(std::make_shared<TAfterClosingSink>(fresh.sink, std::move(closing)), std::move(clock));
  } catch (...) {
    fresh = {};
  }
  return fresh;
}

void WriteTo(const TLog& log, std::string_view text) {
  if (log.queue) log.queue->Post(text);
}

void WriteLine(std::string_view text) noexcept {
  try {
    if (TLogQueue* live = gLive.load(std::memory_order_acquire)) {
      live->Post(text);
      return;
    }
    if (!gTaking.load(std::memory_order_acquire)) return;
    std::lock_guard<TPIMutex> lock(LogLock());
    if (gHolding) {
      if (gHeld.size() < kMaxHeldLines)
        gHeld.emplace_back(text);
      else
        ++gHeldDropped;
      return;
    }
    // Started since gLive was read.
    if (gLog.queue) gLog.queue->Post(text);
  } catch (...) {
  }
}

bool IsOpen() { return gLive.load(std::memory_order_acquire) != nullptr; }

// Under LogLock.
void SetLog(TLog log) {
  gLog = std::move(log);
  gLive.store(gLog.queue, std::memory_order_release);
  gTaking.store(gHolding || gLog.queue, std::memory_order_release);
}

// Joins the logs closing in the background: those already ended, or with
// wait every one (waiting for their files). Never under LogLock.
void JoinClosed(bool wait) {
  std::vector<TLogQueue*> ended;
  {
    std::lock_guard<std::mutex> lock(ClosingLock());
    auto& closing = Closing();
    for (auto it = closing.begin(); it != closing.end();) {
      if (wait || (*it)->Ended()) {
        ended.push_back(*it);
        it = closing.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (TLogQueue* queue : ended) {
    queue->Stop();
    Retire(queue);
  }
}

// Writes what the queue still holds, then closes the file. Waits for the
// file: never under LogLock.
void CloseLog(TLog& log) {
  JoinClosed(true);
  if (log.queue) {
    log.queue->Stop();
    Retire(log.queue);
  }
  if (log.sink) log.sink->Close();
  log = {};
}

// The same without waiting: the queue's thread writes what it holds and
// closes the file when it ends.
void CloseLogSoon(TLog& log) {
  JoinClosed(false);
  if (log.queue) {
    log.queue->StopSoon();
    std::lock_guard<std::mutex> lock(ClosingLock());
    Closing().push_back(log.queue);
  }
  log = {};
}

}  // namespace

void StartLogging() {
  StartLogging(nullptr, TRotatingDailySink::kDefaultMaxBytes, TRotatingDailySink::kDefaultMaxFiles);
}

void StartLogging(std::shared_ptr<TClock> clock, std::uint64_t maxBytes, int maxFiles) {
  // The platform layers write through this log from now on.
  SetPlatformLogSink(&WriteLog);
  const bool enabled = gSettings.EnableLogging();
  TLog fresh;
  if (enabled) fresh = MakeLog(clock, maxBytes, maxFiles);
  TLog old;
  {
    std::lock_guard<TPIMutex> lock(LogLock());
    old = gLog;
    gHolding = false;
    gStarted = true;
    gSinkClock = std::move(clock);
    gSinkMaxBytes = maxBytes;
    gSinkMaxFiles = maxFiles;
    // Queued before any other thread's next line.
    if (enabled) {
      try {
        WriteTo(fresh, "----------------------Starting New Instance----------------------");
        for (const std::string& line : gHeld) WriteTo(fresh, line);
        if (gHeldDropped > 0)
          WriteTo(fresh, "Log: " + std::to_string(gHeldDropped) + " lines of the start left out");
      } catch (...) {
      }
    }
    gHeld.clear();
    gHeld.shrink_to_fit();
    gHeldDropped = 0;
    // Published last, so the lines above come first.
    SetLog(fresh);
  }
  CloseLog(old);
  SetCrashLogFile(fresh.queue ? LogFilePath() : std::string());
}

void HoldLogging() {
  SetPlatformLogSink(&WriteLog);
  TLog old;
  {
    std::lock_guard<TPIMutex> lock(LogLock());
    old = gLog;
    gHolding = true;
    SetLog({});
    gStarted = false;
    gHeld.clear();
    gHeldDropped = 0;
  }
  CloseLog(old);
}

void LogStartupInfo() {
  if (!IsOpen()) return;
  auto trueFalse = [](bool b) { return b ? "True" : "False"; };
  auto numeric = [](bool b) { return b ? "-1" : "0"; };
  WriteLine(gProgramName + " Version: " + gVersionCaption);
  WriteLine("Build Number: 17l");
  WriteLine("Computer Name: " + GetComputerNameStr());
  WriteLine(std::string("Enable Sound Card: ") + trueFalse(gSettings.EnableSoundCard()));
  WriteLine(std::string("Enable SIP Destinations: ") + numeric(gSettings.EnableSIPDest()));
  WriteLine(std::string("Enable Multicast: ") + numeric(gSettings.EnableMultiCast()));
  WriteLine(std::string("Extended Logging: ") + trueFalse(gSettings.ExtendedLogging()));
}

void WriteLog(std::string_view text) noexcept {
  try {
    if (gSettings.EnableLogging()) WriteLine(text);
  } catch (...) {
  }
}

void WriteLogExtended(std::string_view text) noexcept {
  try {
    if (gSettings.EnableLogging() && gSettings.ExtendedLogging()) WriteLine(text);
  } catch (...) {
  }
}

void StopLogging() {
  bool holding = false;
  {
    std::lock_guard<TPIMutex> lock(LogLock());
    holding = gHolding;
  }
  // Stopped before the settings were read (a database that cannot be
  // opened): what the start wrote goes where those settings, the defaults
  // so far, say.
  if (holding) StartLogging();
  WriteLog(gProgramName + " logging shutting down");
  SetCrashLogFile("");
  TLog old;
  {
    std::lock_guard<TPIMutex> lock(LogLock());
    old = gLog;
    SetLog({});
    gStarted = false;
    gSinkClock.reset();
  }
  CloseLog(old);
}

void ApplyLoggingSwitch() {
  std::shared_ptr<TClock> clock;
  std::uint64_t maxBytes = 0;
  int maxFiles = 0;
  bool open = false;
  {
    std::lock_guard<TPIMutex> lock(LogLock());
    if (!gStarted || gHolding) return;
    open = gLog.queue != nullptr;
    clock = gSinkClock;
    maxBytes = gSinkMaxBytes;
    maxFiles = gSinkMaxFiles;
  }
  const bool enabled = gSettings.EnableLogging();
  if (enabled == open) return;
  // Answers at once even while the log's file stalls: a log switched off
  // ends in the background.
  TLog old;
  if (enabled) {
    TLog fresh = MakeLog(std::move(clock), maxBytes, maxFiles);
    if (!fresh.queue) return;
    {
      std::lock_guard<TPIMutex> lock(LogLock());
      // Another switch, or the stop, came first.
      if (!gStarted || gHolding || gLog.queue) {
        old = fresh;
      } else {
        try {
          WriteTo(fresh, "Log: logging switched on");
        } catch (...) {
        }
        SetLog(fresh);
      }
    }
    if (!old.queue) SetCrashLogFile(LogFilePath());
  } else {
    SetCrashLogFile("");
    std::lock_guard<TPIMutex> lock(LogLock());
    old = gLog;
    SetLog({});
  }
  CloseLogSoon(old);
}

bool FlushLog(std::chrono::milliseconds limit) {
  // A queue stopped meanwhile is kept (Retire), and answers at once.
  TLogQueue* live = gLive.load(std::memory_order_acquire);
  return !live || live->Flush(limit);
}

void KeepLogFailuresOffStderr() {
  gLogFailuresOffStderr.store(true);
  std::lock_guard<TPIMutex> lock(LogLock());
  if (gLog.sink) gLog.sink->SetSayFailures(false);
}

std::string GetComputerNameStr() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}
