#include "playback/convertedsounds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audiofixtures.h"
#include "core/globalvars.h"
#include "testutil.h"

using namespace std::chrono_literals;

namespace {

// A conversion that notes every file it converts and reads the file, so a
// value tells which version of the file it was made from.
struct TCountingConversion {
  std::atomic<int> made{0};
  std::function<std::string()> Of(const std::string& path, const std::string& form) {
    return [this, path, form] {
      ++made;
      std::ifstream in(path, std::ios::binary);
      return form + ":" + std::string(std::istreambuf_iterator<char>(in), {});
    };
  }
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

// The senders of one moment that play one file in one form share a
// conversion; another file or form is converted apart; once every holder has
// let go, or after the file changed, the next moment converts it again.
TEST(ConvertedSounds, OneConversionPerSoundFormAndMoment) {
  TTempAppDir dir;
  const std::string a = gAppDir() + "a.wav";
  const std::string b = gAppDir() + "b.wav";
  struct TRequest {
    const std::string* path;
    const char* form;
  };
  struct TCase {
    const char* name;
    std::vector<TRequest> held;  // asked for together, all held until the end
    int conversions;
  };
  const TCase cases[] = {
      {"one file, one form, many senders", {{&a, "u8k"}, {&a, "u8k"}, {&a, "u8k"}, {&a, "u8k"}}, 1},
      {"one file in two forms", {{&a, "u8k"}, {&a, "a8k"}, {&a, "u8k"}}, 2},
      {"two files in one form", {{&a, "u8k"}, {&b, "u8k"}, {&b, "u8k"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(a, "first a");
    WriteFile(b, "first b");
    TConvertedSounds<std::string> sounds;
    TCountingConversion conv;
    const std::size_t before = SoundConversionsMade();
    std::vector<std::shared_ptr<const std::string>> held;
    for (const TRequest& r : c.held) held.push_back(sounds.Get(*r.path, r.form, conv.Of(*r.path, r.form)));
    EXPECT_EQ(conv.made.load(), c.conversions);
    EXPECT_EQ(SoundConversionsMade() - before, static_cast<std::size_t>(c.conversions));
    for (std::size_t i = 0; i < held.size(); ++i)
      EXPECT_EQ(*held[i], std::string(c.held[i].form) + ":first " + (c.held[i].path == &a ? "a" : "b")) << i;
    EXPECT_EQ(sounds.Held(), static_cast<std::size_t>(c.conversions));
    held.clear();
    EXPECT_EQ(sounds.Held(), 0u) << "the memory goes with the last holder";
  }

  // Moments one after another.
  TConvertedSounds<std::string> sounds;
  TCountingConversion conv;
  WriteFile(a, "first a");
  auto first = sounds.Get(a, "u8k", conv.Of(a, "u8k"));
  // A changed file (another size) is a new sound for the senders that come
  // now; the ones playing keep what they have.
  WriteFile(a, "second version of a");
  auto second = sounds.Get(a, "u8k", conv.Of(a, "u8k"));
  EXPECT_EQ(*first, "u8k:first a");
  EXPECT_EQ(*second, "u8k:second version of a");
  EXPECT_EQ(conv.made.load(), 2);
  // The same length, written later: still another version.
  const auto stamp = StampOfSoundFile(a);
  ASSERT_TRUE(stamp);
  WriteFile(a, "second VERSION of a");
  std::filesystem::last_write_time(a, std::filesystem::last_write_time(a) + 2s);
  auto third = sounds.Get(a, "u8k", conv.Of(a, "u8k"));
  EXPECT_EQ(*third, "u8k:second VERSION of a");
  EXPECT_EQ(conv.made.load(), 3);
  // Every holder gone: the next moment converts the unchanged file again.
  first.reset();
  second.reset();
  third.reset();
  auto next = sounds.Get(a, "u8k", conv.Of(a, "u8k"));
  EXPECT_EQ(conv.made.load(), 4);
  // A file that is not there is not kept: each sender tries for itself.
  const std::string missing = gAppDir() + "missing.wav";
  auto m1 = sounds.Get(missing, "u8k", conv.Of(missing, "u8k"));
  auto m2 = sounds.Get(missing, "u8k", conv.Of(missing, "u8k"));
  EXPECT_EQ(conv.made.load(), 6);
}

// A sound replaced by another of the same length that keeps the old file's
// modification time (as `cp -p`, `touch -r` and many copy tools leave it) is
// a new version: the senders that come now never get the old conversion,
// though one still playing holds it.
TEST(ConvertedSounds, AFileReplacedWithTheSameSizeAndTimeIsConvertedAgain) {
  TTempAppDir dir;
  const std::string a = gAppDir() + "a.wav";
  const std::string copy = gAppDir() + "copy.tmp";
  struct TCase {
    const char* name;
    bool renamedOver;  // a new file put in its place, else rewritten in place
  };
  const TCase cases[] = {{"rewritten in place", false}, {"a copy renamed over it", true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(a, "old sound");
    const std::filesystem::file_time_type time = std::filesystem::last_write_time(a);
    TConvertedSounds<std::string> sounds;
    TCountingConversion conv;
    const auto playing = sounds.Get(a, "u8k", conv.Of(a, "u8k"));
    // A file's change time moves in steps of the kernel's tick (at most 10 ms):
    // the replacement comes a step later, as any real one does.
    std::this_thread::sleep_for(20ms);
    if (c.renamedOver) {
      WriteFile(copy, "new sound");
      std::filesystem::last_write_time(copy, time);
      std::filesystem::rename(copy, a);
    } else {
      WriteFile(a, "new sound");
      std::filesystem::last_write_time(a, time);
    }
    ASSERT_EQ(std::filesystem::file_size(a), 9u);
    ASSERT_EQ(std::filesystem::last_write_time(a), time);
    const auto next = sounds.Get(a, "u8k", conv.Of(a, "u8k"));
    EXPECT_EQ(*next, "u8k:new sound");
    EXPECT_EQ(*playing, "u8k:old sound");
    EXPECT_EQ(conv.made.load(), 2);
  }
}

// Senders that ask at once wait for the one conversion instead of each
// making its own; one whose conversion fails leaves the others to try.
TEST(ConvertedSounds, SendersAskingTogetherShareTheConversionUnderWay) {
  TTempAppDir dir;
  const std::string a = gAppDir() + "a.wav";
  WriteFile(a, "tone");
  TConvertedSounds<std::string> sounds;
  std::atomic<int> made{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> converting;
  auto slow = [&] {
    if (++made == 1) {
      converting.set_value();
      released.wait();  // the others ask while this one converts
    }
    return std::string("converted");
  };
  constexpr int kSenders = 8;
  std::vector<std::future<std::shared_ptr<const std::string>>> asks;
  asks.push_back(std::async(std::launch::async, [&] { return sounds.Get(a, "u8k", slow); }));
  converting.get_future().wait();
  for (int i = 1; i < kSenders; ++i)
    asks.push_back(std::async(std::launch::async, [&] { return sounds.Get(a, "u8k", slow); }));
  release.set_value();
  std::vector<std::shared_ptr<const std::string>> got;
  for (auto& f : asks) got.push_back(f.get());
  EXPECT_EQ(made.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g.get(), got.front().get());

  got.clear();
  std::atomic<int> tries{0};
  auto failing = [&]() -> std::string {
    if (++tries == 1) throw std::runtime_error("unreadable");
    return "converted at last";
  };
  EXPECT_THROW(sounds.Get(a, "a8k", failing), std::runtime_error);
  EXPECT_EQ(*sounds.Get(a, "a8k", failing), "converted at last");
}

// How early a moment is prepared grows with its sound's length and format.
TEST(ConvertedSounds, PreparationWorkFollowsTheSoundsLengthAndFormat) {
  TTempAppDir dir;
  std::filesystem::create_directories(gAppDir() + "sounds");
  struct TCase {
    const char* name;
    uint32_t rate;
    uint16_t channels;
    double seconds;
  };
  const TCase cases[] = {
      {"3 s 8 kHz mono", 8000, 1, 3},
      {"3 s 44.1 kHz stereo", 44100, 2, 3},
      {"10 s 44.1 kHz stereo", 44100, 2, 10},
  };
  std::chrono::milliseconds last{-1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".wav";
    WriteFixture(gAppDir() + "sounds", name, ToneWav(c.rate, c.channels, static_cast<uint32_t>(c.rate * c.seconds)));
    const TSoundWork w = SoundPreparationWork(name);
    EXPECT_GT(w.conversion, last) << "more samples, more work";
    EXPECT_GT(w.perZone.count(), 0);
    last = w.conversion;
  }
  EXPECT_EQ(SoundPreparationWork("").conversion.count(), 0) << "a sequence converts nothing itself";
  EXPECT_EQ(SoundPreparationWork("nowhere.wav").conversion.count(), 0);

  // Barix devices that take MPEG frames get a WAV sound encoded too.
  const TServerSettings::Values saved = gSettings.Snapshot();
  gSettings.SetEnableBarix(true);
  gSettings.SetBarixUseTCP(false);
  gSettings.SetBarixFormat(0);
  const std::chrono::milliseconds encoded = SoundPreparationWork("10 s 44.1 kHz stereo.wav").conversion;
  gSettings.SetEnableBarix(saved.EnableBarix);
  gSettings.SetBarixUseTCP(saved.BarixUseTCP);
  gSettings.SetBarixFormat(saved.BarixFormat);
  EXPECT_GT(encoded, last + 300ms) << "the MP3 encoding of 10 s was left out";
}
