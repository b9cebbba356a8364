/*
 * Defines the process-wide names, flags and program folder; the flags are atomics, while the
 * folder is a string behind a mutex and is handed out as a copy.
 */
#include "core/globals.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

const std::string gProgramName = "TollHarbinger";
const std::string gProgramVersion = "5.00";
// Must stay below gProgramVersion, as strings in one file are initialised in order.
const std::string gVersionCaption = "Version " + gProgramVersion;

std::atomic<bool> gFirstRun{false};
std::atomic<bool> gStartupSwitch{false};
std::atomic<bool> gDayFirstDate{false};
std::atomic<bool> gZonesVisible{false};
std::atomic<bool> gDigitalAcousticsEnabled{false};
std::atomic<bool> ShuttingDown{false};

namespace {
std::mutex gAppDirLock;
std::string gAppDirValue = "./";
}  // namespace

std::string gAppDir() {
  std::lock_guard<std::mutex> lock(gAppDirLock);
  return gAppDirValue;
}

void SetAppDir(const std::string& dir) {
  // Replacing an empty name also keeps back() below valid; "/opt/bell" becomes "/opt/bell/".
  std::string d = dir.empty() ? std::string("./") : dir;
  if (d.back() != '/') d.push_back('/');
  std::lock_guard<std::mutex> lock(gAppDirLock);
  gAppDirValue = d;
}

void InitAppDir() {
  if (const char* home = std::getenv("TOLVEX_HOME"); home && *home) {
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    auto abs = std::filesystem::absolute(home, ec);
    // Falls back to the name as given when it cannot be made absolute.
    SetAppDir(ec ? std::string(home) : abs.string());
    return;
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // On failure the folder keeps its earlier value, initially "./".
  if (!ec) SetAppDir(exe.parent_path().string());
}
