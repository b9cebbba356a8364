/*
 * Checks how sound cards are listed, named and looked up, how the name of a sound file becomes a
 * path, and which wave formats a convertor gets. TFakeCards stands in for the machine's cards;
 * EnumerateSoundDevices copies them into the process-wide SoundDevices list, which the lookups
 * then search. That list and gSettings outlive a test, so the helper classes put them back in
 * their destructors.
 */
#include "core/sounddevices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audiofixtures.h"
#include "core/globalvars.h"
#include "logcapture.h"
#include "platform/recordingoutput.h"

namespace {

// Makes a recording output with the given devices the process's output for
// the life of the object.
class TFakeCards {
 public:
  // Only installs the output. SoundDevices is not filled until a test calls EnumerateSoundDevices
  // or does a lookup that rescans.
  TFakeCards(std::initializer_list<TSoundOutputDevice> devices)
      : output_(std::make_shared<TRecordingOutput>(std::vector<TSoundOutputDevice>(devices))) {
    SetSoundOutput(output_);
  }
  ~TFakeCards() {
    // Both are process-wide: cards left in either would turn up in the next test.
    SetSoundOutput(nullptr);
    SoundDevices.Set({});
  }
  TRecordingOutput& output() { return *output_; }

 private:
  std::shared_ptr<TRecordingOutput> output_;
};

// The lookups write SoundDevice and the convertor reads BarixFormat and
// BarixBitRate: a test that sets them puts every setting back as it was.
class TSettingsRestore {
 public:
  // Declare this before the first setting is changed, since the snapshot is what the destructor
  // applies. Copying is ruled out because a second object would apply the values twice.
  TSettingsRestore() : saved_(gSettings.Snapshot()) {}
  ~TSettingsRestore() { gSettings.Apply(saved_); }
  TSettingsRestore(const TSettingsRestore&) = delete;
  TSettingsRestore& operator=(const TSettingsRestore&) = delete;

 private:
  TServerSettings::Values saved_;
};

}  // namespace

TEST(SoundDevices, DuplicateNamesTakeTheirId) {
  // Two cards share the name Speakers and two share the id ALSA:1. Only the shared name matters:
  // both Speakers get their id added, while USB Headset keeps its plain name.
  TFakeCards cards{{"Speakers", "ALSA:1"}, {"USB Headset", "ALSA:1"}, {"Speakers", "ALSA:2"}};
  EnumerateSoundDevices();
  const auto list = SoundDevices.Get();
  ASSERT_EQ(list.size(), 3u);
  const char* names[] = {"Speakers---ALSA:1", "USB Headset", "Speakers---ALSA:2"};
  const char* system[] = {"Speakers", "USB Headset", "Speakers"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].sounddevicename, names[i]);
    // The system's own name is kept beside the changed one, so the card can still be matched to
    // what the output reports.
    EXPECT_EQ(list[i].origsounddevicename, system[i]);
    EXPECT_EQ(list[i].sounddeviceid, i);
  }
  // The two lookups count differently. GetSoundDeviceIndex gives the place in the list from 0, so
  // the third card is 2; LookupSoundDeviceNumber counts from 1, so USB Headset at index 1 is 2,
  // and 0 means not found. Plain Speakers is not found because both such cards were renamed.
  EXPECT_EQ(GetSoundDeviceIndex("Speakers---ALSA:2", false), 2);
  EXPECT_EQ(LookupSoundDeviceNumber("USB Headset"), 2);
  EXPECT_EQ(LookupSoundDeviceNumber("Speakers"), 0);
}

TEST(SoundDevices, UnknownNameIsMinusOneWithOneLogLine) {
  TFakeCards cards{{"Speakers", "ALSA:1"}};
  TTestLog log;
  // Passing true rescans first, so no call to EnumerateSoundDevices is needed here.
  const int index = GetSoundDeviceIndex("Nowhere", true);
  const auto lines = log.StopAndRead();
  EXPECT_EQ(index, -1);
  EXPECT_EQ(TTestLog::CountEqual(lines, "Unable to find sound device: Nowhere"), 1) << TTestLog::Joined(lines);
  // The wider count catches a second message about the device in other words, which the exact
  // match above would miss.
  EXPECT_EQ(TTestLog::CountContaining(lines, "sound device"), 1) << TTestLog::Joined(lines);
}

// Without a rescan the list is the one of the last enumeration.
TEST(SoundDevices, RescanSeesCardsThatCameSince) {
  TFakeCards cards{{"Speakers", "ALSA:1"}};
  EnumerateSoundDevices();
  // Changes what the output reports but not SoundDevices, so the first lookup misses the new card
  // and the second, with a rescan, finds it at index 1.
  cards.output().SetDevices({{"Speakers", "ALSA:1"}, {"Desk Phone", "ALSA:1"}});
  EXPECT_EQ(GetSoundDeviceIndex("Desk Phone", false), -1);
  EXPECT_EQ(GetSoundDeviceIndex("Desk Phone", true), 1);
}

TEST(SoundDevices, FindSoundDeviceSetsTheSetting) {
  // Declared before the cards, so it is destroyed after them and the settings go back last.
  TSettingsRestore restore;
  TFakeCards cards{{"Speakers", "ALSA:1"}, {"Line Out", "ALSA:1"}};
  struct Case {
    const char* name;
    int expected;
    bool logged;
  };
  // A name that is not found falls back to card 0 and is logged, unlike GetSoundDeviceIndex, which
  // gives -1.
  const Case cases[] = {{"Line Out", 1, false}, {"Gone", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 7 is neither expected result, so a lookup that left the setting alone would fail in both
    // cases.
    gSettings.SetSoundDevice(7);
    gSettings.SetSoundDeviceName(c.name);
    TTestLog log;
    FindSoundDevice();
    const auto lines = log.StopAndRead();
    EXPECT_EQ(gSettings.SoundDevice(), c.expected);
    EXPECT_EQ(TTestLog::CountEqual(lines, std::string("Unable to find sound device: ") + c.name), c.logged ? 1 : 0)
        << TTestLog::Joined(lines);
    EXPECT_EQ(TTestLog::CountContaining(lines, "sound device"), c.logged ? 1 : 0) << TTestLog::Joined(lines);
  }
}

// Playback threads look cards up while a command rebuilds the list; each
// lookup sees one whole list, the old or the new.
TEST(SoundDevices, LookupsDuringRebuildsSeeWholeLists) {
  TFakeCards cards{{"A", "1"}};
  std::atomic<bool> stop{false};
  std::thread rebuilder([&] {
    for (int i = 0; i < 300; ++i) {
      std::vector<TSoundOutputDevice> devices;
      // The list runs through 1 to 7 cards: i = 0 gives one card, i = 6 gives seven and i = 7 is
      // back to one. Changing sizes make a half-built list show up.
      for (int d = 0; d < 1 + i % 7; ++d) devices.push_back({"Card " + std::to_string(d), std::to_string(d)});
      cards.output().SetDevices(devices);
      EnumerateSoundDevices();
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        // Get returns the list to check outside any rebuild. Card i must bear the name and id i,
        // which holds for a list of any length but not for a mixture.
        const auto list = SoundDevices.Get();
        for (std::size_t i = 0; i < list.size(); ++i)
          if (list[i].sounddevicename != "Card " + std::to_string(i) || list[i].sounddeviceid != int(i)) ++bad;
        // Runs the in-place access against the rebuilds as well; its result is not needed.
        SoundDevices.With([](const std::vector<TNewACAudioDevice>& l) { return l.size(); });
      }
    });
  }
  // The rebuilder sets stop as its last act, so it is joined first and the readers then leave
  // their loops. All must end before cards, stop and bad go out of scope.
  rebuilder.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

TEST(SoundDevices, SoundFilePathTable) {
  TTempAppDir dir;
  const std::string existing = WriteFixture(dir.path() / "old", "chime.wav", "x");
  std::string windowsStyle = existing;
  // The same file written with backslashes, to see that a path from a Windows setup is found when
  // its file exists here.
  std::replace(windowsStyle.begin(), windowsStyle.end(), '/', '\\');
  struct Case {
    std::string name;
    std::string expected;
  };
  // A bare name goes into the sounds folder and a name with a forward slash is kept as it is. A
  // backslash path with no such file here keeps only its last part, so a share's alarm.wav becomes
  // sounds/alarm.wav.
  const Case cases[] = {
      {"bell.mp3", dir.dir() + "sounds/bell.mp3"},
      {"/abs/bell.mp3", "/abs/bell.mp3"},
      {"sub/bell.mp3", "sub/bell.mp3"},
      {"C:\\x\\bell.mp3", dir.dir() + "sounds/bell.mp3"},
      {"\\\\server\\share\\alarm.wav", dir.dir() + "sounds/alarm.wav"},
      {windowsStyle, existing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetSoundFilePath(c.name), c.expected);
  }
}

TEST(SoundDevices, WaveConvertorFormatsTable) {
  TSettingsRestore restore;
  TTempAppDir dir;
  TWavLayout cd;
  cd.dataBytes = 400;
  TWavLayout mono8;
  mono8.channels = 1;
  mono8.bits = 8;
  mono8.rate = 22050;
  mono8.dataBytes = 100;
  const std::string stereo = WriteFixture(dir.path(), "stereo.wav", MakeWav(cd));
  const std::string eightBit = WriteFixture(dir.path(), "mono8.wav", MakeWav(mono8));
  // 30 bytes are fewer than the 44 of a plain PCM header, so the file breaks off before its sound
  // data.
  const std::string broken = WriteFixture(dir.path(), "broken.wav", MakeWav(cd).substr(0, 30));
  TLameParams mono22k;
  mono22k.rate = 22050;
  mono22k.channels = 1;
  mono22k.kbps = 64;
  // A fifth of a second: 4410 samples at 22050 a second.
  mono22k.samples = 22050 / 5;
  const std::string mp3 = WriteFixture(dir.path(), "bell.mp3", EncodeMp3(mono22k).bytes);

  // No real format has 99 in these fields, so a field that was never written can be told from one
  // set to zero.
  const TWaveFormat untouched{99, 99, 99, 99, 99, 99};
  // The fields are tag, channels, rate, bytes per second, frame size and bits. Two channels of 16
  // bits make 4 bytes a frame, and 44100 x 4 = 176400.
  const TWaveFormat stereoIn{1, 2, 44100, 176400, 4, 16};
  struct Case {
    const char* name;
    std::string file;
    int format, bitRate;
    bool ok;
    TWaveFormat in, out;
  };
  // Format 2 gives output tag 6 and format 1 gives tag 7, both mono with one byte a sample, so
  // bytes per second equal the rate. Bit rate 0 means 8000 and 1 means 24000. A file that cannot
  // be read fails and leaves both formats untouched, while format 0 leaves them untouched yet
  // succeeds.
  const Case cases[] = {
      {"a-law 8k", stereo, 2, 0, true, stereoIn, {6, 1, 8000, 8000, 1, 8}},
      {"u-law 24k", stereo, 1, 1, true, stereoIn, {7, 1, 24000, 24000, 1, 8}},
      {"mp3 format sets nothing", stereo, 0, 0, true, untouched, untouched},
      {"pcm sets the input only", stereo, 3, 1, true, stereoIn, untouched},
      {"8-bit mono frame size", eightBit, 2, 0, true, {1, 1, 22050, 22050, 1, 8}, {6, 1, 8000, 8000, 1, 8}},
      {"an mp3 file gives its decoded pcm", mp3, 2, 0, true, {1, 1, 22050, 44100, 2, 16}, {6, 1, 8000, 8000, 1, 8}},
      {"damaged file", broken, 2, 0, false, untouched, untouched},
      {"missing file", dir.dir() + "none.wav", 1, 0, false, untouched, untouched},
  };
  auto same = [](const TWaveFormat& a, const TWaveFormat& b) {
    return a.formatTag == b.formatTag && a.channels == b.channels && a.sampleRate == b.sampleRate &&
           a.avgBytesPerSec == b.avgBytesPerSec && a.blockAlign == b.blockAlign && a.bitsPerSample == b.bitsPerSample;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts afresh for each case, so values from the case before cannot pass for new ones.
    TWaveFormatPair conv{untouched, untouched};
    EXPECT_EQ(SetWaveConvertorFormats(conv, c.file, c.format, c.bitRate), c.ok);
    EXPECT_TRUE(same(conv.input, c.in)) << "input rate " << conv.input.sampleRate << " align " << conv.input.blockAlign;
    EXPECT_TRUE(same(conv.output, c.out)) << "output tag " << conv.output.formatTag << " rate " << conv.output.sampleRate;
  }

  // The settings form reads BarixFormat and BarixBitRate.
  gSettings.SetBarixFormat(2);
  gSettings.SetBarixBitRate(0);
  // The form without format arguments must give the same as the a-law 8k case of the table.
  TWaveFormatPair conv{untouched, untouched};
  EXPECT_TRUE(SetWaveConvertorFormats(conv, stereo));
  EXPECT_TRUE(same(conv.input, stereoIn));
  EXPECT_EQ(conv.output.formatTag, 6);
  EXPECT_EQ(conv.output.sampleRate, 8000u);
}
