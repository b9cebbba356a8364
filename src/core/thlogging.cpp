#include "core/thlogging.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <utility>

#include <spdlog/logger.h>

#include "core/globals.h"
#include "core/globalvars.h"
#include "platform/clock.h"
#include "platform/platformlog.h"
#include "platform/rotatingsink.h"

namespace {

struct TLog {
  std::shared_ptr<TRotatingDailySink> sink;
  std::shared_ptr<spdlog::logger> logger;
};

// Writers copy the pair under the lock and write outside it, so a StopLogging
// on another thread cannot free the sink under a line being written.
std::mutex gLogLock;
TLog gLog;

TLog CurrentLog() {
  std::lock_guard<std::mutex> lock(gLogLock);
  return gLog;
}

void WriteLine(std::string_view text) noexcept {
  try {
    const TLog log = CurrentLog();
    if (log.logger) log.logger->log(spdlog::level::info, spdlog::string_view_t(text.data(), text.size()));
  } catch (...) {
  }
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
  const std::string folder = gAppDir() + "logs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // an existing folder is no error

  TLog fresh;
  try {
    fresh.sink = std::make_shared<TRotatingDailySink>(folder, clock ? std::move(clock) : GetClock(),
                                                      maxBytes, maxFiles);
    fresh.logger = std::make_shared<spdlog::logger>("tolvex", fresh.sink);
    fresh.logger->set_level(spdlog::level::trace);
    // The sink swallows its own failures; this only keeps spdlog from
    // reporting anything else on stderr.
    fresh.logger->set_error_handler([](const std::string&) {});
  } catch (...) {
    fresh = {};
  }
  TLog old;
  {
    std::lock_guard<std::mutex> lock(gLogLock);
    old = std::exchange(gLog, std::move(fresh));
  }
  CloseLog(old);
  WriteLog("----------------------Starting New Instance----------------------");
}

void LogStartupInfo() {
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
  WriteLog(gProgramName + " logging shutting down");
  TLog old;
  {
    std::lock_guard<std::mutex> lock(gLogLock);
    old = std::exchange(gLog, TLog{});
  }
  CloseLog(old);
}

std::string GetComputerNameStr() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}
