#include "devices/heldrelays.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <thread>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/thlogging.h"
#include "platform/flushtodisk.h"
#include "platform/realtime.h"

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

std::string ErrnoText() { return std::strerror(errno); }

// Caller holds gHeldLock: the note as the lists above make it, empty when
// they name nothing.
std::string NoteTextLocked() {
  THeldList noted = gLeftClosed;
  for (const auto& [address, held] : gHeld) noted[address] = held;
  if (noted.empty() && gAlertHeld.empty()) return {};
  std::ostringstream out;
  // Neither kind of relay line reads it as one of theirs.
  out << NoteWriter() << '\n';
  for (const auto& [address, held] : noted)
    out << address.deviceid << ' ' << address.relay << ' ' << OneLine(held.zonename) << '\n';
  // Marked apart, so that an older version's reader passes over them.
  for (const auto& [address, held] : gAlertHeld)
    out << kAlertNote << ' ' << address.deviceid << ' ' << address.relay << ' ' << OneLine(held.zonename) << '\t'
        << OneLine(held.alertname) << '\n';
  return out.str();
}

// Writes the note to the disk (text empty: clears it); empty when done,
// else what failed. Written whole to a new file that then takes the old
// one's place, so a kill mid-write leaves one or the other; both the file
// and the folder are flushed, so after a power cut the next start still
// knows which relays to open.
std::string WriteNoteFile(const std::string& path, const std::string& text) {
  const std::string folder = FolderOf(path);
  std::error_code ec;
  if (text.empty()) {
    if (!std::filesystem::remove(path, ec) && ec) return "unable to clear " + path + ": " + ec.message();
    FlushToDisk(folder);
    return {};
  }
  const std::string fresh = path + ".new";
  std::filesystem::create_directories(folder, ec);
  {
    std::ofstream out(fresh, std::ios::trunc);
    if (!out) return "unable to write " + fresh + ": " + ErrnoText();
    out << text;
    out.flush();
    if (!out) return "unable to write " + fresh + ": " + ErrnoText();
  }
  if (!FlushToDisk(fresh)) return "unable to flush " + fresh + ": " + ErrnoText();
  std::filesystem::rename(fresh, path, ec);
  if (ec) return "unable to write " + path + ": " + ec.message();
  if (!FlushToDisk(folder)) return "unable to flush " + folder + ": " + ErrnoText();
  return {};
}

// The note's disk copy is written by a thread of its own, in the ordinary
// class, never by whoever switches a relay: a disk that is slow, full or
// hangs delays the note alone, never an alarm's relay nor a bell's pulse.
// Only the newest note is written; one that cannot be is said once in the
// log and tried again until it is.
class THeldNoteWriter {
 public:
  static constexpr auto kRetry = std::chrono::seconds(2);

  void Post(std::string path, std::string text) {
    std::thread ended;
    {
      std::lock_guard<TPIMutex> g(lock_);
      path_ = std::move(path);
      text_ = std::move(text);
      ++posted_;
      ended = StartLocked();
    }
    wake_.NotifyAll();
    if (ended.joinable()) ended.join();
  }

  // Returns true once the newest note is on the disk; false when a try
  // made after the call failed, or limit passed first (a disk that hangs).
  bool Flush(std::chrono::milliseconds limit) {
    std::unique_lock<TPIMutex> g(lock_);
    if (written_ >= posted_) return true;
    const uint64_t target = posted_;
    // A try under way may be of an older note: the one after it counts.
    const uint64_t tries = tries_ + (trying_ ? 2 : 1);
    tryNow_ = true;
    // Stopped by an earlier stop with the note behind: it tries once more.
    std::thread ended = StartLocked();
    wake_.NotifyAll();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (written_ < target && tries_ < tries)
      if (!wake_.WaitUntil(g, deadline)) break;
    const bool written = written_ >= target;
    g.unlock();
    if (ended.joinable()) ended.join();
    return written;
  }

  // Ends the thread once it has tried the newest note once more, waiting at
  // most limit: a thread still in a write then (a disk that hangs) is left
  // to it, to end after that write, and the next note is still written
  // (StartLocked). True when it ended.
  bool StopWithin(std::chrono::milliseconds limit) {
    std::unique_lock<TPIMutex> g(lock_);
    if (!thread_.joinable()) return true;
    stop_ = true;
    wake_.NotifyAll();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_)
      if (!wake_.WaitUntil(g, deadline)) break;
    if (!ended_) return false;
    std::thread ended = std::move(thread_);
    g.unlock();
    ended.join();
    return true;
  }

  // As StopWithin, for the process's exit alone: a thread left in its write
  // is let go, so the process can end all the same. This writer is never
  // freed, as that thread still uses it.
  void EndWithin(std::chrono::milliseconds limit) {
    if (StopWithin(limit)) return;
    std::lock_guard<TPIMutex> g(lock_);
    if (thread_.joinable()) thread_.detach();
  }

 private:
  // Caller holds lock_. A thread that was asked to stop and is still in its
  // last write goes on with the newer note instead; one that has ended is
  // handed back, for the caller to join once it lets go of the lock.
  [[nodiscard]] std::thread StartLocked() {
    if (thread_.joinable() && !ended_) {
      stop_ = false;
      return {};
    }
    std::thread ended = std::move(thread_);
    stop_ = false;
    ended_ = false;
    thread_ = std::thread([this] { Run(); });
    return ended;
  }

  void Run() {
    // Started by whichever thread noted a relay first, maybe an alarm's at
    // a real-time priority: a disk's work is of the ordinary class.
    sched_param ordinary{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
    std::unique_lock<TPIMutex> g(lock_);
    std::chrono::steady_clock::time_point retryAt{};
    for (;;) {
      const bool behind = written_ < posted_;
      if (!behind && stop_) break;
      if (!behind || (failing_ && !tryNow_ && !stop_ && tried_ == posted_ &&
                      std::chrono::steady_clock::now() < retryAt)) {
        if (behind)
          wake_.WaitUntil(g, retryAt);
        else
          wake_.Wait(g);
        continue;
      }
      const bool last = stop_;
      tryNow_ = false;
      const uint64_t generation = posted_;
      const std::string path = path_;
      const std::string text = text_;
      trying_ = true;
      g.unlock();
      const std::string error = WriteNoteFile(path, text);
      g.lock();
      trying_ = false;
      ++tries_;
      tried_ = generation;
      if (error.empty()) {
        written_ = std::max(written_, generation);
        if (failing_) WriteLog(kHeldLogPrefix + "the note of held relays is written again (" + path + ")");
        failing_ = false;
      } else {
        if (!failing_)
          WriteLog(kHeldLogPrefix + error + "; the note of held relays is tried again every " +
                   std::to_string(kRetry.count()) + " s until it is written");
        failing_ = true;
        retryAt = std::chrono::steady_clock::now() + kRetry;
      }
      wake_.NotifyAll();
      // A note handed over during the last write (stop_ cleared again)
      // keeps the thread on.
      if (last && stop_) break;
    }
    // Under the lock it leaves by: a note handed over from here on starts
    // a new thread.
    ended_ = true;
    wake_.NotifyAll();
  }

  // Shared with the alarm's thread, which hands notes over at a real-time
  // priority: a writer that holds it for its moment runs at that priority
  // meanwhile.
  TPIMutex lock_;
  TPICondition wake_;
  std::string path_;
  std::string text_;
  uint64_t posted_ = 0;   // notes handed over
  uint64_t tried_ = 0;    // the newest one tried
  uint64_t written_ = 0;  // the newest one on the disk
  uint64_t tries_ = 0;
  bool trying_ = false;
  bool failing_ = false;
  bool tryNow_ = false;
  bool stop_ = false;
  bool ended_ = false;  // the thread has left Run
  std::thread thread_;
};

THeldNoteWriter& NoteWriterThread() {
  // Never freed: a thread left in a write to a disk that hangs still uses it.
  static THeldNoteWriter* const writer = new THeldNoteWriter();
  // The process's exit waits for a note under way no longer than an orderly
  // stop's settling gave it already.
  static const struct TEndAtExit {
    ~TEndAtExit() { writer->EndWithin(std::chrono::milliseconds(500)); }
  } endAtExit;
  return *writer;
}

// What a start after a crash reads first: the note kept in memory that
// outlives the process (a shared memory object, gone only with the
// machine's power), written before every relay the note names switches.
// Unlike the disk, memory never makes a relay wait, and is never full: a
// crash while the disk copy is behind, or cannot be written at all, still
// leaves the next start the relays to open. After a power cut the disk's
// copy speaks.
//
// Two slots, each with its text, a sequence number and a sum: the newer
// whole one is the note, so a crash halfway through a write (before the
// relay switched) leaves the one before.
class THeldRelayRecord {
 public:
  // Caller holds gHeldLock. The record of this program folder, opened on
  // first use (what an earlier run left is kept aside for the start).
  void Publish(const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    if (!Open()) return;
    TLayout& l = *layout_;
    const int next = l.current.load(std::memory_order_relaxed) == 0 ? 1 : 0;
    TSlot& slot = l.slots[next];
    slot.sequence.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const bool fits = text.size() <= sizeof slot.text;
    slot.size = fits ? static_cast<uint32_t>(text.size()) : kTooLong;
    if (fits) std::memcpy(slot.text, text.data(), text.size());
    slot.sum = Sum(slot);
    std::atomic_thread_fence(std::memory_order_release);
    slot.sequence.store(++sequence_, std::memory_order_release);
    l.current.store(next, std::memory_order_release);
  }

  // Caller holds gHeldLock. What the run before this one left: its note
  // when it holds one whole, else nothing (the disk's copy speaks). Once.
  std::optional<std::string> TakeLastRun() {
    std::lock_guard<std::mutex> g(lock_);
    Open();
    return std::exchange(lastRun_, std::nullopt);
  }

  // The note as a crash now would leave it; also while a relay switches.
  std::optional<std::string> Current() {
    std::lock_guard<std::mutex> g(lock_);
    if (!Open()) return std::nullopt;
    return Newest();
  }

  // Caller holds gHeldLock. An orderly stop whose note names nothing: the
  // record goes (the next start finds the disk's copy, or none).
  void Remove() {
    std::lock_guard<std::mutex> g(lock_);
    if (!Open()) return;
    Close();
    ::shm_unlink(name_.c_str());
    name_.clear();
  }

 private:
  static constexpr uint32_t kTooLong = 0xffffffffu;
  static constexpr uint64_t kMagic = 0x746f6c7665787231ull;
  struct TSlot {
    std::atomic<uint64_t> sequence;
    uint32_t size;
    uint32_t sum;
    char text[6144];
  };
  struct TLayout {
    uint64_t magic;
    std::atomic<int> current;
    TSlot slots[2];
  };

  static uint32_t Sum(const TSlot& slot) {
    uint32_t sum = 2166136261u ^ slot.size;
    const uint32_t n = slot.size == kTooLong ? 0 : slot.size;
    for (uint32_t i = 0; i < n; ++i) sum = (sum ^ static_cast<unsigned char>(slot.text[i])) * 16777619u;
    return sum;
  }

  // The newer whole slot's note; nothing when no slot is whole or the note
  // did not fit.
  std::optional<std::string> Newest() const {
    const TSlot* best = nullptr;
    uint64_t bestSequence = 0;
    for (const TSlot& slot : layout_->slots) {
      const uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
      if (sequence == 0 || sequence <= bestSequence) continue;
      if (slot.size != kTooLong && slot.size > sizeof slot.text) continue;
      if (Sum(slot) != slot.sum) continue;
      best = &slot;
      bestSequence = sequence;
    }
    if (!best || best->size == kTooLong) return std::nullopt;
    return std::string(best->text, best->size);
  }

  static std::string NameFor(const std::string& path) {
    return "/tolvex-heldrelays-" + std::to_string(::geteuid()) + "-" + std::to_string(std::hash<std::string>{}(path));
  }

  bool Open() {
    const std::string name = NameFor(HeldRelaysFile());
    if (name == name_) return layout_ != nullptr;
    Close();
    name_ = name;
    // A fresh object of our own, or the one an earlier run of this folder
    // left; never one another account made under that name.
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Refused("unable to keep the note of held relays in memory: " + ErrnoText());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      return Refused("the memory object " + name + " is not this account's; the note of held relays is kept on "
                     "the disk alone");
    }
    const bool fresh = st.st_size == 0;
    if (st.st_size < static_cast<off_t>(sizeof(TLayout)) && ::ftruncate(fd, sizeof(TLayout)) != 0) {
      ::close(fd);
      return Refused("unable to keep the note of held relays in memory: " + ErrnoText());
    }
    void* map = ::mmap(nullptr, sizeof(TLayout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return Refused("unable to keep the note of held relays in memory: " + ErrnoText());
    // Kept in memory: a record swapped out would make a relay wait for the
    // swap's disk. Best effort; a limit that refuses it changes nothing else.
    ::mlock(map, sizeof(TLayout));
    layout_ = static_cast<TLayout*>(map);
    sequence_ = 0;
    if (!fresh && layout_->magic == kMagic) {
      lastRun_ = Newest();
      for (const TSlot& slot : layout_->slots) sequence_ = std::max(sequence_, slot.sequence.load());
    } else {
      lastRun_.reset();
      std::memset(static_cast<void*>(layout_), 0, sizeof(TLayout));
      layout_->magic = kMagic;
    }
    return true;
  }

  bool Refused(const std::string& why) {
    WriteLog(kHeldLogPrefix + why);
    lastRun_.reset();
    return false;
  }

  void Close() {
    if (layout_) ::munmap(layout_, sizeof(TLayout));
    layout_ = nullptr;
    lastRun_.reset();
  }

  // Taken inside gHeldLock, for the moments only.
  std::mutex lock_;
  std::string name_;
  TLayout* layout_ = nullptr;
  uint64_t sequence_ = 0;
  std::optional<std::string> lastRun_;
};

THeldRelayRecord gRecord;

// Caller holds gHeldLock: the lists changed. The record takes the note at
// once, before the relay it names switches; the disk's copy follows on the
// note's own thread.
void SaveLocked() {
  std::string text = NoteTextLocked();
  gRecord.Publish(text);
  NoteWriterThread().Post(HeldRelaysFile(), std::move(text));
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

THeldList ReadNotes(const std::string& note) {
  THeldList read;
  std::istringstream in(note);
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

TAlertHeldList ReadAlertNotes(const std::string& note) {
  TAlertHeldList read;
  std::istringstream in(note);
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
  // Noted before it closes: a kill right after the switch still leaves the
  // record that makes the next start open it.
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
  // Time for the newest note to reach a disk that is merely slow; one that
  // hangs keeps the stop no longer than this.
  constexpr auto kSettleWait = std::chrono::seconds(5);
  // The writer's end is waited for outside the lock every relay switch
  // takes: a note handed over after the flush, to a disk that began to hang
  // just then, holds up neither the switches nor the stop for long.
  constexpr auto kEndWait = std::chrono::milliseconds(500);
  const bool written = NoteWriterThread().Flush(kSettleWait);
  if (written) NoteWriterThread().StopWithin(kEndWait);
  std::lock_guard<std::mutex> g(gHeldLock);
  const bool empty = gHeld.empty() && gLeftClosed.empty() && gAlertHeld.empty();
  if (written) {
    // The disk says it all: nothing is left for memory to tell.
    if (empty) gRecord.Remove();
    return;
  }
  // Only a note that should be empty is marked: one that still names a
  // closed relay must make the next start open it.
  if (!empty) return;
  const std::string path = HeldRelaysFile();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  const std::string mark = HeldRelaysMarkFile();
  // A fresh file of our own, never through a link or a file someone else
  // left under that name in the shared temporary folder.
  ::unlink(mark.c_str());
  const std::string text = FileText(path);
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool marked = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0 && ::close(fd) != 0) marked = false;
  if (!marked) {
    WriteLog(kHeldLogPrefix + "unable to clear " + path + " or to mark it as cleared (" + mark + ": " +
             ErrnoText() + "); the next start will name its relays as cut off");
    return;
  }
  WriteLog(kHeldLogPrefix + "unable to clear " + path + "; marked as cleared in " + mark);
}

bool FlushHeldRelayNotes(std::chrono::milliseconds limit) { return NoteWriterThread().Flush(limit); }

std::optional<std::string> HeldRelaysRecord() { return gRecord.Current(); }

void OpenInterruptedPulses(const TRelayWriter& bellWrite, const TRelayWriter& alertWrite,
                           const std::function<void(const std::string& text)>& notice) {
  std::lock_guard<std::mutex> g(gHeldLock);
  // The last run's note as memory kept it speaks first: it was written
  // before any relay it names switched, while the disk's copy may have
  // fallen behind (a disk slow, full or hung when the run ended).
  std::optional<std::string> note = gRecord.TakeLastRun();
  if (note) {
    // A mark an orderly stop left speaks for a disk's copy this note
    // replaces.
    NoteLeftByOrderlyStopLocked();
  } else if (NoteLeftByOrderlyStopLocked()) {
    WriteLog(kHeldLogPrefix + "the note of held relays left by the last orderly stop names no relay still closed");
    SaveLocked();
    return;
  } else {
    note = FileText(HeldRelaysFile());
  }
  const THeldList left = ReadNotes(*note);
  const TAlertHeldList alerts = ReadAlertNotes(*note);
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
  if (left.empty()) {
    // The disk's copy may be one the last run could not bring up to date.
    SaveLocked();
    return;
  }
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
  // Noted before it closes, as a bell's pulse is: a kill right after the
  // switch must not leave a closed relay that the next start knows nothing of.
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
