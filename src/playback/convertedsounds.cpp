#include "playback/convertedsounds.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "core/globalvars.h"
#include "core/sounddevices.h"
#include "platform/wavmp3scan.h"

namespace {

std::atomic<std::size_t> gConversions{0};

// Samples of the file's own rate and channels converted per millisecond on
// a busy core (decoding, mixing down, resampling, coding), with room to spare.
constexpr double kSamplesPerMs = 10000;
// An MP3 is decoded before it is converted, at about five times the cost.
constexpr double kMp3DecodeFactor = 5;
// What an MP3 of unknown format is taken for.
constexpr double kMp3SamplesPerSecond = 44100.0 * 2;
// Each zone copies or packs the converted sound for its own sender: a
// fraction of a millisecond per second of sound, beside its thread, its
// reads and its sockets.
constexpr std::chrono::milliseconds kZoneFixed{8};
constexpr double kZoneMsPerSecond = 0.1;
// A WAV sound for devices that take MPEG frames only is encoded to MP3 as
// well: milliseconds per second of sound on a busy core, with room to spare.
constexpr double kMp3EncodeMsPerSecond = 40;

// Whether the moment's WAV sounds are encoded to MP3 for Barix devices.
bool EncodesForBarix() { return gSettings.EnableBarix() && gSettings.BarixFormat() == 0 && !gSettings.BarixUseTCP(); }

struct TWorkCache {
  std::mutex lock;
  std::map<std::tuple<std::string, TSoundFileStamp, bool>, TSoundWork> known;
};

TSoundWork Estimate(const std::string& path, bool encodeMp3) {
  double samples = 0;
  double seconds = 0;
  TWavInfo info;
  std::string error;
  if (ParseWavFile(path, info, error)) {
    const int bytes = info.bitsPerSample / 8;
    if (bytes > 0) samples = static_cast<double>(info.dataSize) / bytes;
    if (info.sampleRate > 0 && info.channels > 0) seconds = samples / info.channels / info.sampleRate;
    if (encodeMp3) samples += seconds * kMp3EncodeMsPerSecond * kSamplesPerMs;
  } else {
    const int ms = GetMp3Length(path);
    if (ms <= 0) return {std::chrono::milliseconds(0), kZoneFixed};
    seconds = ms / 1000.0;
    samples = seconds * kMp3SamplesPerSecond * kMp3DecodeFactor;
  }
  TSoundWork w;
  w.conversion = std::chrono::milliseconds(static_cast<long long>(samples / kSamplesPerMs + 0.5));
  w.perZone = kZoneFixed + std::chrono::milliseconds(static_cast<long long>(seconds * kZoneMsPerSecond + 0.5));
  return w;
}

}  // namespace

std::optional<TSoundFileStamp> StampOfSoundFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  TSoundFileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return stamp;
}

std::size_t SoundConversionsMade() { return gConversions.load(); }

void CountSoundConversion() { gConversions.fetch_add(1); }

TSoundWork SoundPreparationWork(const std::string& soundName) {
  const std::string path = GetSoundFilePath(soundName);
  const std::optional<TSoundFileStamp> stamp = StampOfSoundFile(path);
  if (!stamp) return {std::chrono::milliseconds(0), kZoneFixed};
  static TWorkCache* cache = new TWorkCache();  // asked by the bell timer until the very end
  const bool encodeMp3 = EncodesForBarix();
  const auto key = std::make_tuple(path, *stamp, encodeMp3);
  {
    std::lock_guard<std::mutex> l(cache->lock);
    if (const auto it = cache->known.find(key); it != cache->known.end()) return it->second;
  }
  const TSoundWork w = Estimate(path, encodeMp3);
  std::lock_guard<std::mutex> l(cache->lock);
  // Old versions and long-gone sounds are not kept for ever.
  if (cache->known.size() > 256) cache->known.clear();
  cache->known.emplace(key, w);
  return w;
}
