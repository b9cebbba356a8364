// The converted form of a sound file, shared by every sender that plays the
// same file in the same form while any of them still holds it. The bells of
// one lesson change that play one sound convert it once, instead of once in
// each zone, and its memory goes when the last of them lets go. A file that
// changed since is converted again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

// What tells one version of a file from another; nothing for a file that
// cannot be looked at. Size and modification time alone do not: `cp -p`,
// `touch -r` and many copy tools give new content the old file's time, and a
// new recording often has the old one's length. Any write, and any file put
// in its place, gives the file a new change time (which no tool can set) or
// a new inode, so those two are what a version is told by.
struct TSoundFileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changedNs = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  bool operator<(const TSoundFileStamp& o) const {
    return std::tie(device, inode, changedNs, size, modifiedNs) <
           std::tie(o.device, o.inode, o.changedNs, o.size, o.modifiedNs);
  }
};
std::optional<TSoundFileStamp> StampOfSoundFile(const std::string& path);
// Conversions made by every TConvertedSounds of the process so far.
std::size_t SoundConversionsMade();
void CountSoundConversion();

// The work of making a bell's sound ready, from the file's length and
// format (a conversion reads every sample of every channel; an MP3 is
// decoded first): how long, on a machine whose cores are busy, the
// conversion takes, and how long each zone that plays it takes to get its
// share ready (its thread, reads and sockets beside). No conversion for a
// name that is not a readable WAV or MP3 file (a sequence, live input, a
// Barionet command). soundName as the schedule holds it; the figures of a
// file are kept while it stays unchanged.
struct TSoundWork {
  std::chrono::milliseconds conversion{0};
  std::chrono::milliseconds perZone{0};
};
TSoundWork SoundPreparationWork(const std::string& soundName);

template <class T>
class TConvertedSounds {
 public:
  // A store of what is read off a file rather than converted from it (its
  // length, its kind) passes counted = false: SoundConversionsMade counts
  // conversions only.
  explicit TConvertedSounds(bool counted = true) : counted_(counted) {}
  // The file converted into `form` (the target's own description: rate,
  // coding, ...): made by `convert` when no holder has it now, else the one
  // already made, or being made, by another sender (then this waits for it).
  // A file that cannot be looked at is converted by each caller.
  std::shared_ptr<const T> Get(const std::string& path, const std::string& form, const std::function<T()>& convert) {
    const std::optional<TSoundFileStamp> stamp = StampOfSoundFile(path);
    if (!stamp) {
      Count(counted_);
      return std::make_shared<const T>(convert());
    }
    const TKey key{path, *stamp, form};
    std::shared_ptr<TEntry> entry;
    bool mine = false;
    {
      std::lock_guard<std::mutex> l(lock_);
      std::erase_if(entries_, [](const auto& kv) { return kv.second.expired(); });
      std::weak_ptr<TEntry>& slot = entries_[key];
      entry = slot.lock();
      if (!entry) {
        entry = std::make_shared<TEntry>();
        slot = entry;
        mine = true;
      }
    }
    if (mine) {
      Count(counted_);
      std::optional<T> made;
      try {
        made.emplace(convert());
      } catch (...) {
        Finish(*entry, std::nullopt);
        throw;
      }
      Finish(*entry, std::move(made));
    } else {
      std::unique_lock<std::mutex> l(entry->lock);
      entry->done.wait(l, [&] { return entry->finished; });
      // The maker failed with an exception: this sender tries for itself.
      if (!entry->value) {
        Count(counted_);
        return std::make_shared<const T>(convert());
      }
    }
    // Holding the value holds its entry, so others find it meanwhile.
    return std::shared_ptr<const T>(entry, &*entry->value);
  }

  // Files held converted now.
  std::size_t Held() const {
    std::lock_guard<std::mutex> l(lock_);
    std::size_t n = 0;
    for (const auto& kv : entries_) n += kv.second.expired() ? 0 : 1;
    return n;
  }

 private:
  struct TEntry {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::optional<T> value;
  };
  using TKey = std::tuple<std::string, TSoundFileStamp, std::string>;

  static void Count(bool counted) {
    if (counted) CountSoundConversion();
  }
  static void Finish(TEntry& e, std::optional<T> value) {
    {
      std::lock_guard<std::mutex> l(e.lock);
      e.value = std::move(value);
      e.finished = true;
    }
    e.done.notify_all();
  }

  const bool counted_;
  mutable std::mutex lock_;
  std::map<TKey, std::weak_ptr<TEntry>> entries_;
};
