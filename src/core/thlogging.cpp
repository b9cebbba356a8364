#include "core/thlogging.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "core/globals.h"
#include "core/globalvars.h"
#include "platform/clock.h"
#include "platform/crashhandler.h"
#include "platform/platformlog.h"
#include "platform/rotatingsink.h"

namespace {

struct TLog {
  std::shared_ptr<TRotatingDailySink> sink;
  std::shared_ptr<spdlog::logger> logger;
};

// Enough for a database upgrade's lines; a start that writes more before
// its settings are read is not one to keep whole in memory.
constexpr std::size_t kMaxHeldLines = 10000;

// Writers copy the pair under the lock and write outside it, so a StopLogging
// on another thread cannot free the sink under a line being written. Taken
// by every thread that logs, real-time bells among them (see TPIMutex). Made
// on first use and never destroyed: lines come from static constructors and
// from threads still winding down at exit.
TPIMutex& LogLock() {
  static TPIMutex* const lock = new TPIMutex;
  return *lock;
}
TLog gLog;
bool gHolding = false;
std::vector<std::string> gHeld;
std::size_t gHeldDropped = 0;
// Between StartLogging and StopLogging, with the sink's make as it was
// given, so a log switched on later opens the same way.
bool gStarted = false;
std::shared_ptr<TClock> gSinkClock;
std::uint64_t gSinkMaxBytes = TRotatingDailySink::kDefaultMaxBytes;
int gSinkMaxFiles = TRotatingDailySink::kDefaultMaxFiles;

std::string LogFilePath() { return gAppDir() + "logs/log.txt"; }

// A sink on the logs folder of gAppDir; empty when it cannot be made.
TLog MakeLog(std::shared_ptr<TClock> clock, std::uint64_t maxBytes, int maxFiles) {
  TLog fresh;
  const std::string folder = gAppDir() + "logs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // an existing folder is no error
  try {
    fresh.sink = std::make_shared<TRotatingDailySink>(folder, clock ? std::move(clock) : GetClock(), maxBytes,
                                                      maxFiles);
    fresh.logger = std::make_shared<spdlog::logger>("tolvex", fresh.sink);
    fresh.logger->set_level(spdlog::level::trace);
    // The sink swallows its own failures; this only keeps spdlog from
    // reporting anything else on stderr.
    fresh.logger->set_error_handler([](const std::string&) {});
  } catch (...) {
    fresh = {};
  }
  return fresh;
}

void WriteTo(const TLog& log, std::string_view text) {
  if (log.logger) log.logger->log(spdlog::level::info, spdlog::string_view_t(text.data(), text.size()));
}

void WriteLine(std::string_view text) noexcept {
  try {
    TLog log;
    {
      std::lock_guard<TPIMutex> lock(LogLock());
      if (gHolding) {
        if (gHeld.size() < kMaxHeldLines)
          gHeld.emplace_back(text);
        else
          ++gHeldDropped;
        return;
      }
      log = gLog;
    }
    WriteTo(log, text);
  } catch (...) {
  }
}

bool IsOpen() {
  std::lock_guard<TPIMutex> lock(LogLock());
  return gLog.logger != nullptr;
}

void CloseLog(TLog& log) {
  if (log.sink) log.sink->Close();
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
    old = std::exchange(gLog, fresh);
    gHolding = false;
    gStarted = true;
    gSinkClock = std::move(clock);
    gSinkMaxBytes = maxBytes;
    gSinkMaxFiles = maxFiles;
    // Written before any other thread's next line: the sink never calls
    // back into the log, so writing under the lock is safe.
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
  }
  CloseLog(old);
  SetCrashLogFile(fresh.logger ? LogFilePath() : std::string());
}

void HoldLogging() {
  SetPlatformLogSink(&WriteLog);
  TLog old;
  {
    std::lock_guard<TPIMutex> lock(LogLock());
    old = std::exchange(gLog, TLog{});
    gHolding = true;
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
    old = std::exchange(gLog, TLog{});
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
    open = gLog.logger != nullptr;
    clock = gSinkClock;
    maxBytes = gSinkMaxBytes;
    maxFiles = gSinkMaxFiles;
  }
  const bool enabled = gSettings.EnableLogging();
  if (enabled == open) return;
  TLog old;
  if (enabled) {
    TLog fresh = MakeLog(std::move(clock), maxBytes, maxFiles);
    if (!fresh.logger) return;
    {
      std::lock_guard<TPIMutex> lock(LogLock());
      // Another switch, or the stop, came first.
      if (!gStarted || gHolding || gLog.logger) {
        old = fresh;
      } else {
        gLog = fresh;
        try {
          WriteTo(fresh, "Log: logging switched on");
        } catch (...) {
        }
      }
    }
    if (!old.logger) SetCrashLogFile(LogFilePath());
  } else {
    SetCrashLogFile("");
    std::lock_guard<TPIMutex> lock(LogLock());
    old = std::exchange(gLog, TLog{});
  }
  CloseLog(old);
}

std::string GetComputerNameStr() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}
