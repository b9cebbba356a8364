#include "devices/heldrelays.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "core/globals.h"
#include "core/thlogging.h"
#include "platform/flushtodisk.h"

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

// Relays an alert's steps closed. run 0: closed by an alert a kill or power
// cut ended, which the start could not open.
struct TAlertHeld {
  std::string zonename;
  std::string alertname;
  uint64_t run = 0;
};
using TAlertHeldList = std::map<TRelayAddress, TAlertHeld>;
TAlertHeldList gAlertHeld;

constexpr const char* kAlertNote = "alert";
const std::string kAlertLogPrefix = "AlertThread: ";

// A name kept on one line of the note (a console's zone name keeps no line
// break here); a tab parts an alert relay's zone from its alert.
std::string OneLine(const std::string& text) {
  std::string name = text.substr(0, 200);
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return name;
}

// Heads the note: which start of the program wrote it last. A mark that an
// orderly stop left names the note as that start left it, so the same
// relays noted again by a later start (killed, its note the same text
// otherwise) are never taken for what the stop had opened.
const std::string& NoteWriter() {
  static const std::string token = [] {
    std::random_device random;
    std::ostringstream text;
    text << "run " << std::hex << random() << random() << '-' << std::dec << ::getpid() << '-'
         << std::chrono::system_clock::now().time_since_epoch().count();
    return text.str();
  }();
  return token;
}

// The note on disk is not what the lists above say (a read-only disk, a
// full one): each later change tries again, and so does an orderly stop.
bool gNoteStale = false;

std::string ErrnoText() { return std::strerror(errno); }

// Caller holds gHeldLock. Written whole to a new file that then takes the
// old one's place, so a kill mid-write leaves one or the other; both the
// file and the folder are flushed, so after a power cut the next start
// still knows which relays to open. A note that cannot be written is said
// in the log at once: the relays it should name are not known to a start
// after a kill.
void SaveLocked() {
  const std::string path = HeldRelaysFile();
  const std::string folder = FolderOf(path);
  std::error_code ec;
  THeldList noted = gLeftClosed;
  for (const auto& [address, held] : gHeld) noted[address] = held;
  gNoteStale = true;
  if (noted.empty() && gAlertHeld.empty()) {
    if (!std::filesystem::remove(path, ec) && ec) {
      WriteLog(kHeldLogPrefix + "unable to clear " + path + ": " + ec.message());
      return;
    }
    gNoteStale = false;
    FlushToDisk(folder);
    return;
  }
  const std::string fresh = path + ".new";
  std::filesystem::create_directories(folder, ec);
  {
    std::ofstream out(fresh, std::ios::trunc);
    if (!out) {
      WriteLog(kHeldLogPrefix + "unable to write " + fresh + ": " + ErrnoText());
      return;
    }
    // Neither kind of relay line reads it as one of theirs.
    out << NoteWriter() << '\n';
    for (const auto& [address, held] : noted) {
      out << address.deviceid << ' ' << address.relay << ' ' << OneLine(held.zonename) << '\n';
    }
    // Marked apart, so that an older version's reader passes over them.
    for (const auto& [address, held] : gAlertHeld)
      out << kAlertNote << ' ' << address.deviceid << ' ' << address.relay << ' ' << OneLine(held.zonename) << '\t'
          << OneLine(held.alertname) << '\n';
    out.flush();
    if (!out) {
      WriteLog(kHeldLogPrefix + "unable to write " + fresh + ": " + ErrnoText());
      return;
    }
  }
  if (!FlushToDisk(fresh)) WriteLog(kHeldLogPrefix + "unable to flush " + fresh + ": " + ErrnoText());
  std::filesystem::rename(fresh, path, ec);
  if (ec) {
    WriteLog(kHeldLogPrefix + "unable to write " + path + ": " + ec.message());
    return;
  }
  gNoteStale = false;
  if (!FlushToDisk(folder))
    WriteLog(kHeldLogPrefix + "unable to flush " + folder + ": " + ErrnoText());
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Caller holds gHeldLock. True when the note on disk was left by an orderly
// stop that could not clear it (the mark holds the very same text): every
// relay it names was opened or forgotten then, so nothing was cut off.
bool NoteLeftByOrderlyStopLocked() {
  const std::string mark = HeldRelaysMarkFile();
  // The temporary folder is shared: only a plain file of our own account
  // speaks for an orderly stop, never one another account put there.
  struct stat st {};
  if (::lstat(mark.c_str(), &st) != 0) return false;
  const bool ours = S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  const bool same = ours && FileText(mark) == FileText(HeldRelaysFile());
  if (ours) ::unlink(mark.c_str());
  return same;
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

TAlertHeldList ReadAlertNotes() {
  TAlertHeldList read;
  std::ifstream in(HeldRelaysFile());
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string mark;
    TRelayAddress address;
    if (!(fields >> mark >> address.deviceid >> address.relay) || mark != kAlertNote || address.relay < 0 ||
        address.relay > 9)
      continue;
    std::string rest;
    std::getline(fields >> std::ws, rest);
    const std::size_t tab = rest.find('\t');
    TAlertHeld& held = read[address];
    held.zonename = OneLine(rest.substr(0, tab));
    held.alertname = tab == std::string::npos ? "an alert" : OneLine(rest.substr(tab + 1));
  }
  return read;
}

// Caller holds gHeldLock: opens the alert relays that no run of this
// process holds (run 0), one log line per alert; returns, per alert, the
// line it logged.
std::vector<std::string> OpenLeftClosedAlertRelaysLocked(const TRelayWriter& write, bool& allOpened,
                                                         std::string& closed) {
  std::map<std::string, std::vector<std::string>> opened;
  std::map<std::string, std::vector<std::string>> failed;
  for (auto it = gAlertHeld.begin(); it != gAlertHeld.end();) {
    if (it->second.run != 0) {
      ++it;
      continue;
    }
    std::string error;
    if (write(it->first, false, error)) {
      opened[it->second.alertname].push_back(it->second.zonename);
      it = gAlertHeld.erase(it);
    } else {
      failed[it->second.alertname].push_back(it->second.zonename + " (" + error + ")");
      ++it;
    }
  }
  std::vector<std::string> lines;
  allOpened = failed.empty();
  closed.clear();
  auto joined = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& p : parts) text += (text.empty() ? "" : ", ") + p;
    return text;
  };
  std::map<std::string, bool> alerts;
  for (const auto& [alert, zones] : opened) alerts[alert] = true;
  for (const auto& [alert, zones] : failed) alerts[alert] = true;
  for (const auto& [alert, unused] : alerts) {
    std::string line = alert + " was cut off when the program last ended";
    if (opened.count(alert)) line += "; USB relay " + joined(opened[alert]) + " opened";
    if (failed.count(alert)) {
      line += "; USB relay " + joined(failed[alert]) + " still closed";
      closed += (closed.empty() ? "" : "; ") + joined(failed[alert]);
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::string HeldRelaysFile() { return gAppDir() + "data/heldrelays"; }

// Outside the program folder, whose disk refused the note.
std::string HeldRelaysMarkFile() {
  const std::string path = HeldRelaysFile();
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ((ec ? std::filesystem::path("/tmp") : tmp) /
          ("tolvex-heldrelays-" + std::to_string(std::hash<std::string>{}(path)) + ".stale"))
      .string();
}

bool HoldRelay(const TRelayAddress& relay, const std::string& zonename, const TRelayWriter& write,
               std::string& reason) {
  std::lock_guard<std::mutex> g(gHeldLock);
  // Noted before it closes: a kill or power cut right after the switch still
  // leaves the note that makes the next start open it.
  const auto held = gHeld.try_emplace(relay).first;
  held->second.zonename = zonename;
  ++held->second.count;
  SaveLocked();
  if (write(relay, true, reason)) return true;
  if (--held->second.count <= 0) gHeld.erase(held);
  SaveLocked();
  return false;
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

void SettleHeldRelayNotes() {
  std::lock_guard<std::mutex> g(gHeldLock);
  if (!gNoteStale) return;
  SaveLocked();
  if (!gNoteStale) return;
  const std::string path = HeldRelaysFile();
  // Only a note that should be empty is marked: one that still names a
  // closed relay must make the next start open it.
  if (!gHeld.empty() || !gLeftClosed.empty() || !gAlertHeld.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  const std::string mark = HeldRelaysMarkFile();
  // A fresh file of our own, never through a link or a file someone else
  // left under that name in the shared temporary folder.
  ::unlink(mark.c_str());
  const std::string text = FileText(path);
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    WriteLog(kHeldLogPrefix + "unable to clear " + path + " or to mark it as cleared (" + mark + ": " +
             ErrnoText() + "); the next start will name its relays as cut off");
    return;
  }
  WriteLog(kHeldLogPrefix + "unable to clear " + path + "; marked as cleared in " + mark);
}

void OpenInterruptedPulses(const TRelayWriter& bellWrite, const TRelayWriter& alertWrite,
                           const std::function<void(const std::string& text)>& notice) {
  std::lock_guard<std::mutex> g(gHeldLock);
  if (NoteLeftByOrderlyStopLocked()) {
    WriteLog(kHeldLogPrefix + "the note of held relays left by the last orderly stop names no relay still closed");
    gNoteStale = true;
    SaveLocked();
    return;
  }
  const THeldList left = ReadNotes();
  const TAlertHeldList alerts = ReadAlertNotes();
  if (!alerts.empty()) {
    for (const auto& [address, held] : alerts)
      if (!gAlertHeld.count(address)) gAlertHeld[address] = held;
    bool allOpened = true;
    std::string closed;
    for (const std::string& line : OpenLeftClosedAlertRelaysLocked(alertWrite, allOpened, closed)) {
      WriteLog(kAlertLogPrefix + line);
      if (notice) notice(line);
    }
    SaveLocked();
  }
  if (left.empty()) return;
  gLeftClosed.clear();
  for (const auto& [address, relay] : left) {
    // A pulse of this run holds it: its own end opens it.
    if (gHeld.count(address)) continue;
    // No writer: the bells' relays wait, noted, for the controllers.
    if (!bellWrite) {
      gLeftClosed[address] = relay;
      continue;
    }
    std::string error;
    if (bellWrite(address, false, error)) {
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

bool SwitchAlertRelay(const TRelayAddress& relay, const std::string& zonename, const std::string& alertname,
                      uint64_t run, bool close, const TRelayWriter& write, std::string& reason) {
  std::lock_guard<std::mutex> g(gHeldLock);
  if (!close) {
    if (!write(relay, false, reason)) return false;
    if (gAlertHeld.erase(relay) > 0) SaveLocked();
    return true;
  }
  // Noted before it closes, as a bell's pulse is: a kill while the note is
  // flushed must not leave a closed relay that the next start knows nothing of.
  const auto before = gAlertHeld.find(relay);
  const std::optional<TAlertHeld> previous =
      before == gAlertHeld.end() ? std::nullopt : std::optional<TAlertHeld>(before->second);
  gAlertHeld[relay] = {zonename, alertname, run};
  SaveLocked();
  if (write(relay, true, reason)) return true;
  if (previous)
    gAlertHeld[relay] = *previous;
  else
    gAlertHeld.erase(relay);
  SaveLocked();
  return false;
}

void ForgetAlertRelays(uint64_t run) {
  std::lock_guard<std::mutex> g(gHeldLock);
  if (std::erase_if(gAlertHeld, [run](const auto& entry) { return entry.second.run == run; }) > 0) SaveLocked();
}

void HandOverAlertRelays(uint64_t from, uint64_t to, const std::string& alertname) {
  std::lock_guard<std::mutex> g(gHeldLock);
  bool changed = false;
  for (auto& [address, held] : gAlertHeld) {
    if (held.run != from) continue;
    WriteLog(kAlertLogPrefix + "USB relay " + held.zonename + " closed by " + held.alertname +
             " stays closed; " + alertname + " holds it now");
    held.run = to;
    changed = true;
  }
  if (changed) SaveLocked();
}

void OpenAlertRelays(uint64_t run, const std::string& why, const TRelayWriter& write) {
  std::lock_guard<std::mutex> g(gHeldLock);
  bool changed = false;
  for (auto it = gAlertHeld.begin(); it != gAlertHeld.end();) {
    if (it->second.run != run) {
      ++it;
      continue;
    }
    std::string error;
    if (write(it->first, false, error)) {
      WriteLog(kAlertLogPrefix + "USB relay " + it->second.zonename + " closed by " + it->second.alertname +
               " opened: " + why);
      it = gAlertHeld.erase(it);
      changed = true;
    } else {
      // Noted on: the next start tries again.
      WriteLog(kAlertLogPrefix + "USB relay " + it->second.zonename + " closed by " + it->second.alertname +
               " not opened (" + why + "): " + error);
      it->second.run = 0;
      ++it;
    }
  }
  if (changed) SaveLocked();
}

TCutOffAlerts OpenCutOffAlertRelays(const TRelayWriter& write) {
  std::lock_guard<std::mutex> g(gHeldLock);
  TCutOffAlerts result;
  std::map<std::string, bool> names;
  for (const auto& [address, held] : gAlertHeld)
    if (held.run == 0) names[held.alertname] = true;
  if (names.empty()) return result;
  for (const auto& [name, unused] : names) result.alerts += (result.alerts.empty() ? "" : ", ") + name;
  for (const std::string& line : OpenLeftClosedAlertRelaysLocked(write, result.opened, result.closed))
    WriteLog(kAlertLogPrefix + line);
  SaveLocked();
  return result;
}
