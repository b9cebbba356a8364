#include "devices/heldrelays.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/globals.h"
#include "core/thlogging.h"

namespace {

const std::string kHeldLogPrefix = "DeviceManagerFunctions: ";

struct THeldRelay {
  std::string zonename;
  int count = 0;
};
using THeldList = std::map<TRelayAddress, THeldRelay>;

std::mutex gHeldLock;
THeldList gHeld;
// Left closed by a pulse an earlier run did not end, and not opened yet
// (their controller was not open): noted on for a later try.
THeldList gLeftClosed;

// Flushes a file, or a folder's list of names, to the disk.
bool SyncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// Caller holds gHeldLock. Written whole to a new file that then takes the
// old one's place, so a kill mid-write leaves one or the other; both the
// file and the folder are flushed, so after a power cut the next start
// still knows which relays to open.
void SaveLocked() {
  const std::string path = HeldRelaysFile();
  const std::string folder = std::filesystem::path(path).parent_path().string();
  std::error_code ec;
  THeldList noted = gLeftClosed;
  for (const auto& [address, held] : gHeld) noted[address] = held;
  if (noted.empty()) {
    std::filesystem::remove(path, ec);
    SyncPath(folder, O_RDONLY | O_DIRECTORY);
    return;
  }
  const std::string fresh = path + ".new";
  std::filesystem::create_directories(folder, ec);
  {
    std::ofstream out(fresh, std::ios::trunc);
    for (const auto& [address, held] : noted) {
      // One line a relay: a console's zone name keeps no line break here.
      std::string name = held.zonename.substr(0, 200);
      for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
      out << address.deviceid << ' ' << address.relay << ' ' << name << '\n';
    }
    out.flush();
    if (!out) {
      WriteLog(kHeldLogPrefix + "unable to write " + fresh);
      return;
    }
  }
  if (!SyncPath(fresh, O_RDONLY)) WriteLog(kHeldLogPrefix + "unable to flush " + fresh + ": " + std::strerror(errno));
  std::filesystem::rename(fresh, path, ec);
  if (ec) {
    WriteLog(kHeldLogPrefix + "unable to write " + path + ": " + ec.message());
    return;
  }
  if (!SyncPath(folder, O_RDONLY | O_DIRECTORY))
    WriteLog(kHeldLogPrefix + "unable to flush " + folder + ": " + std::strerror(errno));
}

THeldList ReadNotes() {
  THeldList read;
  std::ifstream in(HeldRelaysFile());
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    TRelayAddress address;
    std::string zonename;
    if (!(fields >> address.deviceid >> address.relay) || address.relay < 0 || address.relay > 9) continue;
    std::getline(fields >> std::ws, zonename);
    THeldRelay& held = read[address];
    held.zonename = zonename.substr(0, 200);
    held.count = 1;
  }
  return read;
}

}  // namespace

std::string HeldRelaysFile() { return gAppDir() + "data/heldrelays"; }

bool HoldRelay(const TRelayAddress& relay, const std::string& zonename, const TRelayWriter& write,
               std::string& reason) {
  std::lock_guard<std::mutex> g(gHeldLock);
  if (!write(relay, true, reason)) return false;
  THeldRelay& held = gHeld[relay];
  held.zonename = zonename;
  ++held.count;
  SaveLocked();
  return true;
}

bool ReleaseRelay(const TRelayAddress& relay, const TRelayWriter& write, std::string& reason) {
  std::lock_guard<std::mutex> g(gHeldLock);
  const auto it = gHeld.find(relay);
  if (it == gHeld.end()) {
    reason = "opened already, when the USB relay controllers were switched off";
    return false;
  }
  if (--it->second.count <= 0) gHeld.erase(it);
  SaveLocked();
  return write(relay, false, reason);
}

void OpenHeldRelays(const std::string& why, const TRelayWriter& write, const std::function<void()>& switchOff) {
  std::lock_guard<std::mutex> g(gHeldLock);
  THeldList held;
  held.swap(gHeld);
  SaveLocked();
  for (const auto& [address, relay] : held) {
    std::string error;
    if (write(address, false, error))
      WriteLog(kHeldLogPrefix + "USB relay " + relay.zonename + " opened: " + why);
    else
      WriteLog(kHeldLogPrefix + "USB relay " + relay.zonename + " not opened (" + why + "): " + error);
  }
  if (switchOff) switchOff();
}

void OpenInterruptedPulses(const TRelayWriter& write) {
  std::lock_guard<std::mutex> g(gHeldLock);
  const THeldList left = ReadNotes();
  if (left.empty()) return;
  gLeftClosed.clear();
  for (const auto& [address, relay] : left) {
    // A pulse of this run holds it: its own end opens it.
    if (gHeld.count(address)) continue;
    std::string error;
    if (write(address, false, error)) {
      WriteLog(kHeldLogPrefix + "USB relay " + relay.zonename +
               " opened: its bell's pulse was cut off when the program last ended");
    } else {
      WriteLog(kHeldLogPrefix + "USB relay " + relay.zonename + " left closed by a pulse cut off, not opened: " +
               error);
      gLeftClosed[address] = relay;
    }
  }
  SaveLocked();
}
