#include "core/globalvars.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SimpleIni.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "core/globals.h"
#include "core/passwordhash.h"
#include "core/thlogging.h"
#include "platform/ansiconv.h"
#include "platform/flushtodisk.h"

TServerSettings gSettings;
std::atomic<int> SIPSessionCounter{0};
std::atomic<TClock::time_point> NotificationListChangeTime{};
std::atomic<TClock::time_point> NotificationChangeTime{};

namespace {

// Serialises loads and saves, so two commands saving at once cannot write
// an older snapshot over a newer one.
std::mutex gSettingsFileLock;
// Set when the last load met a file it could not read; saving is refused
// while it is set.
bool gSettingsFileUnreadable = false;

constexpr std::string_view kLogPrefix = "Settings: ";

// Log lines here name sections and keys only, never a value: several keys
// hold passwords.
void LogSettings(const std::string& text) { WriteLog(std::string(kLogPrefix) + text); }

bool Has(unsigned rules, unsigned rule) { return (rules & rule) != 0; }

std::string ErrnoText(int err) { return std::strerror(err); }

// The whole text as one number; v is left alone when it is not one.
template <class T>
bool FromWholeText(std::string_view text, T& v) {
  T parsed{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  v = parsed;
  return true;
}

bool ParseValue(std::string_view text, int& out) { return FromWholeText(text, out); }

// Booleans are stored as integers; any non-zero one is True.
bool ParseValue(std::string_view text, bool& out) {
  long long v = 0;
  if (!FromWholeText(text, v)) return false;
  out = v != 0;
  return true;
}

bool ParseValue(std::string_view text, double& out) { return FromWholeText(text, out); }

bool ParseValue(std::string_view text, std::string& out) {
  out.assign(text);
  return true;
}

std::string FormatValue(bool v) { return v ? "1" : "0"; }
std::string FormatValue(int v) { return std::to_string(v); }
std::string FormatValue(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}
const std::string& FormatValue(const std::string& v) { return v; }

// The table's initial and missing columns, with paths resolved against the
// program folder (only known once start-up has found it).
template <class T, class V>
T ResolveValue(const V& column, unsigned rules) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (Has(rules, srInAppDir)) return gAppDir() + std::string(column);
  }
  return T(column);
}

// Numbers the program cannot use as written: a port is 16 bits, a cap or a
// delay is not negative, a frame time-out of 0 would let a peer hold a
// connection for ever. A value outside its range gives the initial value.
struct TBound {
  std::string_view key;
  int min, max;
};
constexpr int kMaxInt = std::numeric_limits<int>::max();
constexpr TBound kBounds[] = {
    {"ServerPort", 0, 65535},
    {"PagingStationListenPort", 0, 65535},
    {"PagingStationUDPPort", 0, 65535},
    {"ScheduledAudioUDPPort", 0, 65535},
    {"IntercomUDPPort", 0, 65535},
    {"BarixTCPPort", 0, 65535},
    {"BarixUDPPort", 0, 65535},
    {"BarixPagePort", 0, 65535},
    {"PCClientUDPCommandPort", 0, 65535},
    {"AppServerPort", 0, 65535},
    {"WebAppServerPort", 0, 65535},
    {"SIPServerPort", 0, 65535},
    {"NotifBarixTCPPort", 0, 65535},
    {"NotifBarixUDPPort", 0, 65535},
    {"DAPort", 0, 65535},
    {"AuthenticationPort", 0, 65535},
    {"StartingRTPPort", 0, 65535},
    // Where SIP pages go: port 0 is no device's, as the console refuses it.
    {"SIPPCUDPPort", 1, 65535},
    {"SIPPCRTPPort", 1, 65535},
    {"SIPBarixUDPPort", 1, 65535},
    {"SIPBarixRTPPort", 1, 65535},
    {"SIPBarixPCMPort", 1, 65535},
    // Seconds, 0 for none: a negative one would end every page or call at once.
    {"SIPPageTimeout", 0, kMaxInt},
    {"SIPCodeTimeout", 0, kMaxInt},
    {"SIPDestServerPort", 0, 65535},
    {"BarixRDPPort", 0, 65535},
    {"BarixLiveRDPPort", 0, 65535},
    {"IntercomBufferSize", 4000, 50000},
    {"ADTimeoutSecs", 0, 600},
    {"SIPPREDELAY", 0, kMaxInt},
    {"SIPPOSTDELAY", 0, kMaxInt},
    // 0 is "no cap" and "no grace"; a negative number is nothing.
    {"WebAppMaxConnections", 0, kMaxInt},
    {"WebAppMaxConnectionsPerAddress", 0, kMaxInt},
    {"PCServerMaxConnections", 0, kMaxInt},
    {"PCServerMaxConnectionsPerAddress", 0, kMaxInt},
    {"WebAppLoginGraceSecs", 0, 86400},
    {"FrameTimeoutSecs", 1, 86400},
    {"SIPKeepAliveInterval", 0, 3600},
};

template <class T>
void KeepInBounds(const char*, const char*, T&, const T&) {}

void KeepInBounds(const char* section, const char* key, int& value, const int& initial) {
  const std::optional<std::pair<int, int>> range = SettingRange(key);
  if (!range || (value >= range->first && value <= range->second)) return;
  LogSettings(std::string("[") + section + "] " + key + " is out of range (" + std::to_string(range->first) +
              " to " + std::to_string(range->second) + "); using " + std::to_string(initial));
  value = initial;
}

template <class T>
void LoadKey(const CSimpleIniA& ini, const TServerSettings::Values& loaded, const char* section,
             const char* key, T& value, const T& initial, const T& missing, unsigned rules) {
  if (Has(rules, srNotRead)) return;
  if (Has(rules, srFromVersion2) && loaded.Version < 2) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (Has(rules, srNeedsLogging) && !loaded.EnableLogging) {
      value = false;
      return;
    }
  }
  const char* text = ini.GetValue(section, key, nullptr);
  if (text == nullptr) {
    if (!Has(rules, srStartupValue)) value = missing;
  } else {
    T parsed{};
    if (ParseValue(text, parsed)) {
      KeepInBounds(section, key, parsed, initial);
      value = std::move(parsed);
    } else if (Has(rules, srFailResets)) {
      value = initial;
      LogSettings(std::string("[") + section + "] " + key + " is not a number; using its initial value");
    } else {
      LogSettings(std::string("[") + section + "] " + key + " is not a number; keeping its value");
    }
  }
  if constexpr (std::is_same_v<T, int>) {
    if (Has(rules, srMinusOneIsZero) && value == -1) value = 0;
  }
}

enum class TReadResult { Read, Missing, Failed };

// Reads the whole file. Anything but "no such file" that stops the read is a
// failure, so a file we could not see into is never mistaken for a first run.
// O_NONBLOCK keeps a FIFO at that path from hanging start-up; it does nothing
// for a regular file.
TReadResult ReadSettingsFile(const std::string& path, std::string& data, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return TReadResult::Missing;
    error = ErrnoText(errno);
    return TReadResult::Failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = ErrnoText(errno);
    ::close(fd);
    return TReadResult::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    ::close(fd);
    return TReadResult::Failed;
  }
  data.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = ErrnoText(errno);
      ::close(fd);
      return TReadResult::Failed;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return TReadResult::Read;
}

// The file's bytes as the UTF-8 text the program keeps: a UTF-16 file (as a
// Windows editor saves it) and a UTF-8 one with a byte-order mark are read as
// written, and 8-bit text that is not UTF-8 is the ANSI code page an older
// installation wrote. Empty when it is text, else why it is not: a NUL would
// end the parse there and the keys after it would be lost at the next save.
std::string DecodeSettingsText(std::string& data) {
  std::string_view bytes = data;
  std::optional<std::string> wide;
  if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF")) {
    wide = Utf16ToUtf8(bytes);
    if (!wide) return "it is not valid UTF-16 text";
    bytes = *wide;
  } else if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
  }
  const char* unit = wide ? "character" : "byte";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) return std::string("it holds a NUL ") + unit + " at offset " + std::to_string(i);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", c);
      return std::string("it is not text (control ") + unit + " " + code + " at offset " + std::to_string(i) + ")";
    }
  }
  data = wide || IsUtf8(bytes) ? std::string(bytes) : AnsiToUtf8(bytes);
  return "";
}

TReadResult ReadSettingsIni(const std::string& path, CSimpleIniA& ini, std::string& error) {
  std::string data;
  TReadResult r = ReadSettingsFile(path, data, error);
  if (r != TReadResult::Read) return r;
  if (std::string fault = DecodeSettingsText(data); !fault.empty()) {
    error = std::move(fault);
    return TReadResult::Failed;
  }
  if (ini.LoadData(data) < 0) {
    error = "cannot be parsed";
    return TReadResult::Failed;
  }
  return TReadResult::Read;
}

[[noreturn]] void FailSave(const std::string& message) {
  LogSettings(message);
  throw std::runtime_error(std::string(kLogPrefix) + message);
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Write, flush and rename: a crash or a full disk leaves the old file whole.
void ReplaceFileAtomically(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) FailSave("cannot create a temporary file beside " + path + ": " + ErrnoText(errno));
  auto fail = [&](const std::string& what) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    FailSave("cannot " + what + " " + path + ": " + ErrnoText(err));
  };
  if (::fchmod(fd, 0600) != 0) fail("set the mode of");
  if (!WriteAll(fd, data)) fail("write");
  if (::fsync(fd) != 0) fail("flush");
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) fail("write");
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("replace");
  // Makes the rename itself durable; the new file is complete either way.
  FlushToDisk(FolderOf(path));
}

void CheckStorable(const TServerSettings::Values& v) {
  // A line break would end the value early and turn the rest into keys of its
  // own; a NUL would cut it short.
  auto check = [](const char* section, const char* key, const auto& value) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        FailSave(std::string("[") + section + "] " + key +
                 " holds a line break or NUL character; settings not saved");
    }
  };
#define TOLVEX_CHECK_KEY(section, type, key, initial, missing, rules) check(#section, #key, v.key);
  TOLVEX_SETTINGS(TOLVEX_CHECK_KEY)
#undef TOLVEX_CHECK_KEY
}

// The operator passwords as they are kept: hashed. A clear value (an older
// file, or a value set in memory) is replaced by its hash; true when one was.
// Throws std::runtime_error when hashing fails.
bool HashClearPasswords(TServerSettings::Values& v) {
  std::string admin = StoredPasswordForm(v.AdminPassword);
  std::string user = StoredPasswordForm(v.UserPassword);
  const bool changed = admin != v.AdminPassword || user != v.UserPassword;
  v.AdminPassword = std::move(admin);
  v.UserPassword = std::move(user);
  return changed;
}

void SaveSettingsLocked();

}  // namespace

std::string SettingsFilePath() { return gAppDir() + gProgramName + ".ini"; }

std::optional<std::pair<int, int>> SettingRange(std::string_view key) {
  for (const TBound& b : kBounds)
    if (b.key == key) return std::make_pair(b.min, b.max);
  return std::nullopt;
}

std::string SettingsFileFault() {
  std::lock_guard<std::mutex> fileLock(gSettingsFileLock);
  CSimpleIniA ini(false, false, false);
  std::string error;
  return ReadSettingsIni(SettingsFilePath(), ini, error) == TReadResult::Failed ? error : "";
}

void SetDefaultSettings() {
  TServerSettings::Values defaults;
#define TOLVEX_DEFAULT_KEY(section, type, key, initial, missing, rules) \
  defaults.key = ResolveValue<type>(initial, rules);
  TOLVEX_SETTINGS(TOLVEX_DEFAULT_KEY)
#undef TOLVEX_DEFAULT_KEY
  gSettings.Update([&](TServerSettings::Values& v) {
#define TOLVEX_DEFAULT_KEY(section, type, key, initial, missing, rules) \
  if (!Has(rules, srStartupValue)) v.key = defaults.key;
    TOLVEX_SETTINGS(TOLVEX_DEFAULT_KEY)
#undef TOLVEX_DEFAULT_KEY
  });

  std::random_device seed;
  std::uniform_int_distribution<int> below100000(0, 99999);
  SIPSessionCounter.store(below100000(seed));
  const TClock::time_point now = GetClock()->Now();
  NotificationListChangeTime.store(now);
  NotificationChangeTime.store(now);
}

namespace {

namespace fs = std::filesystem;

// A save writes the whole settings, password hashes too, to a temporary
// file beside the settings file; a save killed before its rename leaves it.
// Read at start, before this run saves anything: every such file is stale.
void RemoveInterruptedSaves(const std::string& path) {
  const fs::path settings(path);
  const std::string prefix = settings.filename().string() + ".tmp-";
  constexpr std::size_t kUniquePart = 6;  // what mkstemp puts for XXXXXX
  std::error_code ec;
  for (fs::directory_iterator it(settings.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kUniquePart || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code rmEc;
    if (fs::remove(it->path(), rmEc))
      LogSettings("removed " + it->path().string() + ", left by a save that was cut off");
    else if (rmEc)
      LogSettings("cannot remove " + it->path().string() + ", left by a save that was cut off: " + rmEc.message());
  }
}

}  // namespace

TLoadResult LoadSettings() {
  std::lock_guard<std::mutex> fileLock(gSettingsFileLock);
  const std::string path = SettingsFilePath();
  RemoveInterruptedSaves(path);
  CSimpleIniA ini(/*a_bIsUtf8=*/false, /*a_bMultiKey=*/false, /*a_bMultiLine=*/false);
  std::string error;
  switch (ReadSettingsIni(path, ini, error)) {
    case TReadResult::Missing:
      gSettingsFileUnreadable = false;
      return TLoadResult::Missing;
    case TReadResult::Failed:
      gSettingsFileUnreadable = true;
      LogSettings("cannot read " + path + ": " + error +
                  "; running on defaults and leaving the file alone");
      return TLoadResult::Unreadable;
    case TReadResult::Read:
      break;
  }

  const TServerSettings::Values base = gSettings.Snapshot();
  TServerSettings::Values v = base;
#define TOLVEX_LOAD_KEY(section, type, key, initial, missing, rules)                  \
  LoadKey<type>(ini, v, #section, #key, v.key, ResolveValue<type>(initial, rules), \
                ResolveValue<type>(missing, rules), rules);
  TOLVEX_SETTINGS(TOLVEX_LOAD_KEY)
#undef TOLVEX_LOAD_KEY
  bool hashed = false;
  try {
    hashed = HashClearPasswords(v);
  } catch (const std::exception& e) {
    LogSettings(std::string("cannot hash the stored passwords: ") + e.what());
  }
  // Only what the file changed is written, in one step under the settings'
  // lock: a setting changed on another thread while the file was read keeps
  // its new value instead of being put back to the old copy.
  gSettings.Update([&](TServerSettings::Values& cur) {
#define TOLVEX_MERGE_KEY(section, type, key, initial, missing, rules) \
  if (!(v.key == base.key)) cur.key = v.key;
    TOLVEX_SETTINGS(TOLVEX_MERGE_KEY)
#undef TOLVEX_MERGE_KEY
  });
  gSettingsFileUnreadable = false;
  if (hashed) {
    // A file from before passwords were hashed: it must not keep them in the
    // clear a moment longer than needed.
    LogSettings("passwords found in the clear in " + path + "; storing them hashed");
    try {
      SaveSettingsLocked();
    } catch (const std::exception&) {
      // FailSave has logged it; the settings themselves are loaded.
    }
  }
  return TLoadResult::Loaded;
}

void SaveSettings() {
  std::lock_guard<std::mutex> fileLock(gSettingsFileLock);
  SaveSettingsLocked();
}

namespace {

void SaveSettingsLocked() {
  const std::string path = SettingsFilePath();
  if (gSettingsFileUnreadable)
    FailSave("not saved: " + path +
             " could not be read when settings were loaded; it would be replaced by defaults");

  TServerSettings::Values v = gSettings.Snapshot();
  CheckStorable(v);
  {
    // A password set in memory in the clear is stored hashed, and from now on
    // held hashed in memory too, unless it was changed again meanwhile.
    const std::string admin = v.AdminPassword, user = v.UserPassword;
    if (HashClearPasswords(v)) {
      gSettings.Update([&](TServerSettings::Values& cur) {
        if (v.AdminPassword != admin && cur.AdminPassword == admin) cur.AdminPassword = v.AdminPassword;
        if (v.UserPassword != user && cur.UserPassword == user) cur.UserPassword = v.UserPassword;
      });
    }
  }

  CSimpleIniA out(false, false, false);
  out.SetSpaces(false);
#define TOLVEX_SAVE_KEY(section, type, key, initial, missing, rules)                             \
  out.SetValue(#section, #key,                                                                   \
               FormatValue(Has(rules, srWrittenAsInitial) ? ResolveValue<type>(initial, rules)   \
                                                          : v.key)                               \
                   .c_str());
  TOLVEX_SETTINGS(TOLVEX_SAVE_KEY)
#undef TOLVEX_SAVE_KEY

  // Keep what an older or newer version stored beside our keys.
  CSimpleIniA old(false, false, false);
  std::string error;
  switch (ReadSettingsIni(path, old, error)) {
    case TReadResult::Missing:
      break;
    case TReadResult::Failed:
      FailSave("not saved: " + path + " cannot be read (" + error + ") and would be lost");
    case TReadResult::Read: {
      CSimpleIniA::TNamesDepend sections;
      old.GetAllSections(sections);
      sections.sort(CSimpleIniA::Entry::LoadOrder());
      for (const auto& section : sections) {
        CSimpleIniA::TNamesDepend keys;
        old.GetAllKeys(section.pItem, keys);
        keys.sort(CSimpleIniA::Entry::LoadOrder());
        for (const auto& key : keys) {
          if (out.GetValue(section.pItem, key.pItem, nullptr) == nullptr)
            out.SetValue(section.pItem, key.pItem, old.GetValue(section.pItem, key.pItem, ""));
        }
      }
      break;
    }
  }

  std::string data;
  if (out.Save(data) < 0) FailSave("cannot format " + path);
  ReplaceFileAtomically(path, data);
}

}  // namespace

void SaveServerSettings() { SaveSettings(); }

void ReadLegacyRegistrySettings() {}
