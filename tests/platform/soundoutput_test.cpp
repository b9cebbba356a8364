#include "platform/soundoutput.h"

#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "audiofixtures.h"
#include "logcapture.h"
#include "platform/portaudiooutput.h"
#include "platform/recordingoutput.h"

using namespace std::chrono_literals;

namespace {

const TClock::time_point kT0 = TClock::time_point(std::chrono::seconds(1700000000));

// Counts the calls of a play's onFinished and keeps the last error.
struct TFinishedLog {
  std::mutex lock;
  int calls = 0;
  std::string error;
  TPlayFinished Callback() {
    return [this](const std::string& e) {
      std::lock_guard<std::mutex> g(lock);
      ++calls;
      error = e;
    };
  }
};

// A play that must fail before it starts.
struct TFailCase {
  const char* name;
  int device;
  std::string file;
  const char* reason;  // part of the error text
};

// Plays c on out and checks that the play came back already ended with c's
// reason, that exactly one log line holds `logged`, and that its listener
// heard the same error once. Returns the play for backend-specific checks.
std::shared_ptr<TSoundPlayback> ExpectPlayFails(TSoundOutput& out, const TFailCase& c, int volume,
                                                const std::string& logged) {
  TFinishedLog finished;
  TTestLog log;
  auto play = out.Play(c.device, c.file, volume, finished.Callback());
  const auto lines = log.StopAndRead();
  EXPECT_TRUE(play->WaitFinished(0ms));
  EXPECT_FALSE(play->IsPlaying());
  EXPECT_NE(play->Error().find(c.reason), std::string::npos) << play->Error();
  EXPECT_EQ(TTestLog::CountContaining(lines, logged), 1) << TTestLog::Joined(lines);
  EXPECT_EQ(finished.calls, 1);
  EXPECT_EQ(finished.error, play->Error());
  return play;
}

// Restores TOLVEX_SOUND_OUTPUT when the test ends.
class TEnvGuard {
 public:
  TEnvGuard() {
    if (const char* v = std::getenv("TOLVEX_SOUND_OUTPUT")) saved_ = v;
  }
  ~TEnvGuard() {
    if (saved_) setenv("TOLVEX_SOUND_OUTPUT", saved_->c_str(), 1);
    else unsetenv("TOLVEX_SOUND_OUTPUT");
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace

TEST(SoundOutput, RecordingPlaysForTheDecodedLength) {
  TTempAppDir dir;
  TLameParams params;
  params.infoTag = true;
  params.samples = 44100 * 2;
  const TLameFile mp3 = EncodeMp3(params);
  struct Case {
    const char* name;
    std::string file;
    double ms;         // the audio's length
    double tolerance;  // an MP3's length is known to a frame
  };
  const Case cases[] = {
      {"wav 1.5 s", WriteFixture(dir.path(), "a.wav", ToneWav(8000, 1, 12000)), 1500, 0},
      {"mp3 2 s", WriteFixture(dir.path(), "b.mp3", mp3.bytes), 2000, mp3.FrameMs()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<TManualClock>(kT0);
    TRecordingOutput out({{"Speakers", "ALSA:1"}, {"Hall", "ALSA:1"}}, clock);
    TFinishedLog finished;
    auto play = out.Play(1, c.file, 80, finished.Callback());
    EXPECT_TRUE(play->IsPlaying());

    const auto before = std::chrono::milliseconds(static_cast<int>(c.ms - c.tolerance) - 10);
    clock->Advance(before);
    EXPECT_FALSE(play->WaitFinished(20ms));
    EXPECT_TRUE(play->IsPlaying());
    clock->Advance(10s);
    ASSERT_TRUE(play->WaitFinished(10s));
    EXPECT_FALSE(play->IsPlaying());

    const auto records = out.Records();
    ASSERT_EQ(records.size(), 1u);
    const TPlayRecord& r = records[0];
    EXPECT_EQ(r.deviceIndex, 1);
    EXPECT_EQ(r.deviceName, "Hall");
    EXPECT_EQ(r.file, c.file);
    EXPECT_EQ(r.volume, 80);
    EXPECT_EQ(r.start, kT0);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.stoppedEarly);
    EXPECT_EQ(r.error, "");
    const double played = std::chrono::duration<double, std::milli>(r.stop - r.start).count();
    EXPECT_NEAR(played, c.ms, c.tolerance + 1);
    EXPECT_EQ(finished.calls, 1);
    EXPECT_EQ(finished.error, "");
  }
}

TEST(SoundOutput, RecordingStopEndsEarly) {
  TTempAppDir dir;
  const std::string file = WriteFixture(dir.path(), "long.wav", ToneWav(8000, 2, 8000 * 10));
  auto clock = std::make_shared<TManualClock>(kT0);
  TRecordingOutput out({{"Speakers", "ALSA:1"}}, clock);
  TFinishedLog finished;
  auto play = out.Play(0, file, 100, finished.Callback());
  clock->Advance(2300ms);
  play->Stop();
  EXPECT_FALSE(play->IsPlaying());
  EXPECT_TRUE(play->StopRequested());
  const TPlayRecord r = out.Records().at(0);
  EXPECT_TRUE(r.finished);
  EXPECT_TRUE(r.stoppedEarly);
  EXPECT_EQ(r.stop, kT0 + 2300ms);
  EXPECT_EQ(finished.calls, 1);
  play->Stop();  // a second stop changes nothing
  EXPECT_EQ(finished.calls, 1);
}

// A play that cannot start is returned finished, with the reason, recorded
// and reported to its listener at once.
TEST(SoundOutput, RecordingFailuresAreReported) {
  TTempAppDir dir;
  const std::string wav = WriteFixture(dir.path(), "ok.wav", ToneWav(8000, 1, 800));
  const std::string text = WriteFixture(dir.path(), "notes.mp3", std::string(3000, 'n'));
  const TFailCase cases[] = {
      {"no such device", 3, wav, "no sound output device 3"},
      {"missing file", 0, dir.dir() + "gone.wav", "cannot open"},
      {"not audio", 0, text, "not a WAV or MP3 file"},
  };
  for (const TFailCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<TManualClock>(kT0);
    TRecordingOutput out({{"Speakers", "ALSA:1"}}, clock);
    const auto play = ExpectPlayFails(out, c, 50, c.reason);
    const TPlayRecord r = out.Records().at(0);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.error, play->Error());
  }
}

// Plays never outlive their output, and a play may start the next one from
// its onFinished (a playlist) without deadlock.
TEST(SoundOutput, OutputOwnsItsPlays) {
  TTempAppDir dir;
  const std::string file = WriteFixture(dir.path(), "one.wav", ToneWav(8000, 1, 8000));
  auto clock = std::make_shared<TManualClock>(kT0);
  std::shared_ptr<TSoundPlayback> first, second;
  std::vector<TPlayRecord> records;
  {
    TRecordingOutput out({{"Speakers", "ALSA:1"}}, clock);
    std::mutex lock;
    first = out.Play(0, file, 100, [&](const std::string&) {
      std::lock_guard<std::mutex> g(lock);
      second = out.Play(0, file, 100);
    });
    clock->Advance(1s);
    ASSERT_TRUE(first->WaitFinished(10s));
    {
      std::lock_guard<std::mutex> g(lock);
      ASSERT_TRUE(second);
    }
    EXPECT_TRUE(second->IsPlaying());
    records = out.Records();
  }
  EXPECT_FALSE(second->IsPlaying());
  EXPECT_TRUE(second->StopRequested());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].stop, kT0 + 1s);
  EXPECT_EQ(records[1].start, kT0 + 1s);
}

TEST(SoundOutput, CreateChoosesTheBackendFromTheEnvironment) {
  TEnvGuard env;
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    bool recording;
  };
  const Case cases[] = {
      {"recording", "recording", true},
      {"portaudio", "portaudio", false},
      {"unset", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value) setenv("TOLVEX_SOUND_OUTPUT", c.value, 1);
    else unsetenv("TOLVEX_SOUND_OUTPUT");
    const auto output = CreateSoundOutput();
    ASSERT_TRUE(output);
    EXPECT_EQ(dynamic_cast<TRecordingOutput*>(output.get()) != nullptr, c.recording);
    EXPECT_EQ(dynamic_cast<TPortAudioOutput*>(output.get()) != nullptr, !c.recording);
  }
  setenv("TOLVEX_SOUND_OUTPUT", "recording", 1);
  SetSoundOutput(nullptr);
  EXPECT_TRUE(dynamic_cast<TRecordingOutput*>(GetSoundOutput().get()));
  auto mine = std::make_shared<TRecordingOutput>();
  SetSoundOutput(mine);
  EXPECT_EQ(GetSoundOutput(), mine);
  SetSoundOutput(nullptr);
}

// On a machine without a sound card the list may be empty; a play on a device
// that is not there fails with a clear error instead of crashing or hanging.
TEST(SoundOutput, PortAudioFailsCleanlyWithoutADevice) {
  TTempAppDir dir;
  const std::string wav = WriteFixture(dir.path(), "ok.wav", ToneWav(8000, 1, 800));
  TPortAudioOutput out;
  const auto devices = out.ListDevices();
  for (const auto& d : devices) {
    EXPECT_FALSE(d.id.empty());
    EXPECT_NE(d.id.find(':'), std::string::npos) << d.id;
  }
  EXPECT_EQ(out.ListDevices().size(), devices.size());

  const int missing = static_cast<int>(devices.size());
  const TFailCase cases[] = {
      {"no such device", missing, wav, "no sound output device"},
      {"missing file", 0, dir.dir() + "gone.wav", "cannot open"},
  };
  for (const TFailCase& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPlayFails(out, c, 100, "PortAudioOutput: Unable to play");
  }
}

// ALSA's null device, named in a private ~/.asoundrc, stands in for a sound
// card: the whole road from file to device runs, at the speed the null
// device takes the audio.
class TNullSoundCard {
 public:
  TNullSoundCard() {
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    WriteFileText(home_.path() / ".asoundrc",
                  "pcm.tolvexnull {\n  type null\n  hint { show on description \"Null output\" }\n}\n");
    setenv("HOME", home_.dir().c_str(), 1);
    snd_config_update_free_global();  // ALSA reads its configuration again
  }
  ~TNullSoundCard() {
    if (savedHome_) setenv("HOME", savedHome_->c_str(), 1);
    else unsetenv("HOME");
    snd_config_update_free_global();
  }

 private:
  TTempAppDir home_;
  std::optional<std::string> savedHome_;
};

TEST(SoundOutput, PortAudioPlaysOnADevice) {
  TTempAppDir dir;
  TNullSoundCard card;
  TPortAudioOutput out;
  const auto devices = out.ListDevices();
  const auto it = std::find_if(devices.begin(), devices.end(), [](const TSoundOutputDevice& d) { return d.name == "tolvexnull"; });
  if (it == devices.end()) GTEST_SKIP() << "ALSA offers no null device here";
  const int device = static_cast<int>(it - devices.begin());
  EXPECT_EQ(it->id, "ALSA:1");

  TLameParams params;
  params.samples = 22050;
  params.rate = 22050;
  params.kbps = 64;
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"wav mono 8000", WriteFixture(dir.path(), "a.wav", ToneWav(8000, 1, 4000))},
      {"wav stereo 44100", WriteFixture(dir.path(), "b.wav", ToneWav(44100, 2, 22050))},
      {"mp3 22050", WriteFixture(dir.path(), "c.mp3", EncodeMp3(params).bytes)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFinishedLog finished;
    auto play = out.Play(device, c.file, 60, finished.Callback());
    ASSERT_TRUE(play->WaitFinished(60s));
    EXPECT_EQ(play->Error(), "");
    EXPECT_EQ(finished.calls, 1);
    EXPECT_EQ(finished.error, "");
  }

  // Stopping a long play ends it, whether or not the device had taken it all.
  const std::string longFile = WriteFixture(dir.path(), "long.wav", ToneWav(44100, 2, 44100 * 30));
  TFinishedLog finished;
  auto play = out.Play(device, longFile, 100, finished.Callback());
  play->Stop();
  EXPECT_FALSE(play->IsPlaying());
  EXPECT_EQ(finished.calls, 1);
}
