/*
 * Runs bell threads on a driven clock and checks what they would have sounded, sent and logged,
 * with recorders standing in for the sound card and the network paths. A test fills the database
 * with zones, players and sequences, writes sound files, and hands parameters to StartBell, which
 * claims a slot and starts the thread. RunToEnd then moves the clock until the bell has ended, and
 * the test reads the play records, output calls, messages and log. Settings, alert state, message
 * list and installed outputs are globals, so SetUp puts them in a known state. Within a loop over
 * cases the clock and the database carry on from one case to the next, so times are measured from
 * a point set inside the case.
 */
#include "playback/soundthread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "audiofixtures.h"
#include "bellclock.h"
#include "core/dummy.h"
#include "core/globaldb.h"
#include "core/globalvars.h"
#include "core/playerrecords.h"
#include "core/thmessagelist.h"
#include "core/threaddb.h"
#include "core/xmlenvelope.h"
#include "logcapture.h"
#include "core/alertstate.h"
#include "platform/logfiles.h"
#include "platform/recordingoutput.h"
#include "playback/soundcardoutputs.h"
#include "zonetestutil.h"

using namespace std::chrono_literals;

namespace {

// Keeps the fraction, so limits such as 0.6 s can be compared directly. It takes the wall clock's
// duration; spans on the monotonic clock are converted where they are used.
double SoundSeconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }

// A program folder with its database, log, texts and event list, the
// recording sound output and the recording output paths installed, on a clock
// that runs as the bell needs it. Every bell runs in the fixture's own slot
// table.
class SoundThreadTest : public ::testing::Test {
 protected:
  // The expected event texts depend on this time: 08:05:30 plus a delay of 10 gives "08:05:40 AM",
  // and plus 30 gives "08:06:00 AM". Changing it means changing those strings.
  static TClock::time_point BellTime() { return LocalTime(2024, 3, 4, 8, 5, 30); }

  SoundThreadTest() : clockScope_(BellTime()) {}

  // Everything a bell reads or writes to has to be in place before the first StartBell. The extra
  // output paths all start switched off, so a test turns on just the ones it is about and any
  // other call in the records is a real failure.
  void SetUp() override {
    ASSERT_TRUE(OpenGlobalDatabase());
    CreateHiddenForm();
    CreateMessageList();
    // The position in this list is the device index the records report: "USB Horn" is 2, which is
    // what a zone named "SCARD:USB Horn" must resolve to.
    output_ = std::make_shared<TRecordingOutput>(std::vector<TSoundOutputDevice>{
        {"Speakers", "alsa:0"}, {"Desk Speakers", "alsa:1"}, {"USB Horn", "alsa:2"}});
    SetSoundOutput(output_);
    paths_ = std::make_shared<TRecordingBellOutputs>();
    SetBellOutputPaths(paths_);
    gAlertState.Reset();
    gSettings.SetEnableSoundCard(true);
    gSettings.SetSoundDevice(0);
    gSettings.SetEnableMultipleSoundCards(false);
    gSettings.SetEnableMultiCast(false);
    gSettings.SetEnableCisco(false);
    gSettings.SetEnableBarix(false);
    gSettings.SetEnablePCClients(false);
    gSettings.SetEnableNetworkAudio(false);
    gSettings.SetEnableSIPDest(false);
    gSettings.SetClock24(false);
  }

  void TearDown() override {
    // Bells are stopped and joined first, because a thread still running could otherwise use the
    // outputs, the message list or the database while the lines below take them down.
    slots_.StopAll(true);
    gSoundThreadAudioOut().StopAll();
    SetBellOutputPaths(nullptr);
    SetSoundOutput(nullptr);
    // The device list is global and outlives the fixture, so it is emptied to keep these three
    // cards out of the next test.
    SoundDevices.Set({});
    gAlertState.Reset();
    FreeMessageList();
    FreeHiddenForm();
    CloseGlobalDatabase();
  }

  std::string Sounds() const { return gAppDir() + "sounds/"; }
  std::string SoundCard() const { return gsoundcardzonename(); }

  // A mono 8 kHz tone of the given length in the sounds folder (or under it).
  std::string Wav(const std::string& name, double seconds) {
    // The length is turned into a sample count at 8000 per second, so 1.5 s becomes 12000 samples;
    // a fraction of a sample is cut off. The returned path is what the play records are compared
    // with.
    return WriteFixture(Sounds(), name, ToneWav(8000, 1, static_cast<uint32_t>(seconds * 8000)));
  }

  int AddZone(const std::string& name, const std::vector<std::string>& players = {}) {
    return AddTestZone(name, players);
  }

  // Each step is a file name and its delay in seconds from the bell time. The returned id goes
  // into the bell's sequenceid.
  int AddSequence(const std::vector<std::pair<std::string, int>>& steps) {
    TQuery q("insert into soundsequence (name) values ('seq')");
    EXPECT_TRUE(GlobalDB().DBRunCommand(q));
    // Read before the step inserts below, which would replace the last insert id with that of a
    // sound row.
    const int id = static_cast<int>(GlobalDB().LastInsertId());
    // Inserted out of order: the steps play by their delay.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      TQuery qs("insert into sound (sequenceid, soundfile, timedelay) values (:id, :file, :delay)");
      qs.Bind("id", id);
      qs.Bind("file", it->first);
      qs.Bind("delay", it->second);
      EXPECT_TRUE(GlobalDB().DBRunCommand(qs));
    }
    return id;
  }

  void AddMulticast(const std::string& name, const std::string& ip, int port) {
    TQuery q(
        "insert into multicast (multicastname, ipaddress, interfaceip, multicastport, ttl) "
        "values (:name, :ip, '127.0.0.1', :port, 4)");
    q.Bind("name", name);
    q.Bind("ip", ip);
    q.Bind("port", port);
    EXPECT_TRUE(GlobalDB().DBRunCommand(q));
  }

  // Leaves the bell running; time moves on only when the test drives the clock. A test's first
  // bell gets slot 1, and so does the next one if the first has given its slot back, which is why
  // the expected log lines say "SoundThread[1]".
  std::shared_ptr<TSoundThread> StartBell(TSoundThreadParams params) {
    // A bell time left unset means now. Sequence tests set it themselves, since the steps are
    // timed from it.
    if (params.belltime == TClock::time_point{}) params.belltime = clock().Now();
    // The claim is its own statement because it needs the zone id, and params is moved from in the
    // call that starts the thread.
    const auto claim = slots_.Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots, params.zoneid);
    EXPECT_TRUE(claim);
    return TSoundThread::Start(slots_, claim, std::move(params));
  }

  // Runs the clock until the bell has ended, then joins it.
  void RunToEnd(const std::shared_ptr<TSoundThread>& bell) {
    // The assertion returns from this helper on failure, so Join is not reached for a bell that
    // would never come back from it. The caller carries on, with the failure already recorded.
    ASSERT_TRUE(clock().RunUntil([&] { return bell->Finished(); })) << "the bell never ended";
    bell->Join();
  }

  // Hands back the ended bell so the caller can still ask for its ThreadNum and check that this
  // slot is free.
  std::shared_ptr<TSoundThread> RunBell(TSoundThreadParams params) {
    auto bell = StartBell(std::move(params));
    RunToEnd(bell);
    return bell;
  }

  // Stops the bell and joins it with the clock standing still: only the stop
  // can end its waits.
  void StopWithoutTime(const std::shared_ptr<TSoundThread>& bell) {
    const TClock::time_point before = clock().Now();
    bell->RequestStop();
    // The join runs on another thread so that a bell that ignores the stop shows up as a failed
    // test and not as a hang.
    auto joined = std::async(std::launch::async, [&] { bell->Join(); });
    // These 30 seconds are real time, not time on the driven clock, which has to stand still here.
    if (joined.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "a stopped bell kept waiting";
      // Lets time pass so the stuck bell can reach its own end. Without that the wait below, and
      // the future's destructor after it, would block on the join.
      clock().RunUntil([&] { return bell->Finished(); });
      joined.wait();
    }
    EXPECT_EQ(clock().Now(), before);
  }

  // Draining empties the list, so a call returns the events since the previous drain, in order.
  // Messages for other objects or methods are dropped along the way.
  std::vector<std::string> SequenceEvents() {
    std::vector<std::string> times;
    for (const auto& m : gthlist()->Drain()) {
      if (m.objectname != "SCHEDULER" || m.methodname != "SEQUENCEEVENT") continue;
      // The children count from zero: THOBJECT, THCOMMAND, then the FIRSTSEQUENCEEVENT element
      // that carries the bell time.
      TXmlMessage x(m.xmlstring);
      times.push_back(x.Child(2).AttrByName("BELLTIME"));
    }
    return times;
  }

  TDrivenClock& clock() { return clockScope_.clock(); }

  TTestLog log_;  // first: its program folder is the one everything else uses
  TDrivenClockScope clockScope_;
  std::shared_ptr<TRecordingOutput> output_;
  std::shared_ptr<TRecordingBellOutputs> paths_;
  // Declared last so that it is destroyed first, while the clock, the log and the recorders are
  // still there.
  TSoundSlotTable slots_;
};

// Flattens a call into one string to compare: path name, targets joined by commas, then the detail
// if there is one. A Barix command reads "BarixCommand:Barix One:setio=1,1", a plain multicast
// "Multicast:Hall".
std::string CallText(const TBellOutputCall& c) {
  std::string t = std::string(BellPathName(c.path)) + ":";
  for (std::size_t i = 0; i < c.targets.size(); ++i) t += (i ? "," : "") + c.targets[i];
  if (!c.detail.empty()) t += ":" + c.detail;
  return t;
}

}  // namespace

// One sound file to the sound card: the default device for the sound-card
// zone, a device found by name for an "SCARD:" zone with multiple sound
// cards, nothing when the named card is missing or multiple cards are off.
TEST_F(SoundThreadTest, SoundThreadPlaysOneFileOnTheCard) {
  const std::string wav = Wav("bell.wav", 1.5);
  TLameParams mp3Params;
  mp3Params.samples = 44100;  // one second
  const std::string mp3 = WriteFixture(Sounds(), "chime.mp3", EncodeMp3(mp3Params).bytes);

  struct Case {
    const char* name;
    std::string zone;
    std::string sound;
    bool multipleCards;
    int soundDevice;
    int expectDevice;  // -1: nothing played
    std::string expectFile;
    double expectSeconds;
  };
  // The first case selects device 1 so that a bell ignoring the setting and using device 0 would
  // fail. The named card case does the reverse: the setting says 0, and 2 can come only from the
  // name lookup.
  const Case cases[] = {
      {"wav on the default card", "", "bell.wav", false, 1, 1, wav, 1.5},
      {"mp3 on the default card", "", "chime.mp3", false, 0, 0, mp3, 1.0},
      {"named card", "SCARD:USB Horn", "bell.wav", true, 0, 2, wav, 1.5},
      {"named card missing", "SCARD:Attic", "bell.wav", true, 0, -1, "", 0},
      {"named card without multiple cards", "SCARD:USB Horn", "bell.wav", false, 0, -1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output_->ClearRecords();
    gSettings.SetEnableMultipleSoundCards(c.multipleCards);
    gSettings.SetSoundDevice(c.soundDevice);
    // A new zone is added for each case, so the zone ids go up from 1. The log check for "zone
    // 1-Sound Card" further down therefore matches the first case alone.
    const int zone = AddZone(c.zone.empty() ? SoundCard() : c.zone);
    TSoundThreadParams p;
    p.zoneid = zone;
    p.soundfile = c.sound;
    const TClock::time_point start = clock().Now();
    auto bell = RunBell(p);
    EXPECT_FALSE(slots_.IsActive(bell->ThreadNum()));

    const auto records = output_->Records();
    if (c.expectDevice < 0) {
      EXPECT_TRUE(records.empty());
      // A silent case has no record to look at, but its bell must still have ended and freed its
      // slot, as checked above.
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].deviceIndex, c.expectDevice);
    EXPECT_EQ(records[0].file, c.expectFile);
    EXPECT_TRUE(records[0].finished);
    EXPECT_FALSE(records[0].stoppedEarly);
    // Exact equality works because the clock is driven: a single file has to start without any
    // time passing after the bell was started.
    EXPECT_EQ(records[0].start, start);
    EXPECT_NEAR(SoundSeconds(records[0].stop - records[0].start), c.expectSeconds, 0.06);
  }

  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "Unable to find sound device: Attic"), 1) << TTestLog::Joined(lines);
  // One line per case, including the two that played nothing: not finding a card does not keep a
  // bell from finishing normally.
  EXPECT_EQ(TTestLog::CountContaining(lines, "]: Finished event for zone: "), 5) << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[1]: Started SoundThread[1] to zone 1-Sound Card"), 1);
  EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[1] - Playing " + wav + " to zone Sound Card"), 1);
  EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[1]: Terminating SoundThread[1] to zone 1-Sound Card"), 1);
}

// Steps start at the bell time plus their delays; each step's time goes to
// the main window before it is waited for, then an empty time at the end.
TEST_F(SoundThreadTest, SoundThreadPlaysASequenceAtItsDelays) {
  struct Case {
    const char* name;
    std::vector<int> delays;
    bool clock24;
    TClock::time_point belltime;
    std::vector<std::string> events;
  };
  // A step with delay 0 announces no time. Delays 0, 10, 30 give two times and the closing empty
  // one, while 5, 15 from 14:59:50 give 14:59:55, 15:00:05 and the empty one. The second case also
  // crosses the hour.
  const Case cases[] = {
      {"0, 10, 30 on a 12-hour clock", {0, 10, 30}, false, LocalTime(2024, 3, 4, 8, 5, 30),
       {"08:05:40 AM", "08:06:00 AM", ""}},
      {"5, 15 on a 24-hour clock", {5, 15}, true, LocalTime(2024, 3, 4, 14, 59, 50),
       {"14:59:55", "15:00:05", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output_->ClearRecords();
    gSettings.SetClock24(c.clock24);
    // The cases are ordered by bell time so this step goes forward: the first case leaves the
    // clock shortly after 08:06, and the second needs 14:59:50.
    clock().Advance(c.belltime - clock().Now());
    std::vector<std::pair<std::string, int>> steps;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      const std::string name = "step" + std::to_string(i) + ".wav";
      files.push_back(Wav(name, 1.0));
      steps.push_back({name, c.delays[i]});
    }
    TSoundThreadParams p;
    p.zoneid = AddZone(SoundCard());
    p.sequenceid = AddSequence(steps);
    p.belltime = c.belltime;
    RunBell(p);

    const auto records = output_->Records();
    ASSERT_EQ(records.size(), c.delays.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(records[i].file, files[i]);
      // Measured against the bell time plus the delay, not against the previous step, so lateness
      // cannot add up unseen. A negative value would mean the step started early.
      const double late = SoundSeconds(records[i].start - (c.belltime + std::chrono::seconds(c.delays[i])));
      EXPECT_GE(late, 0.0);
      EXPECT_LT(late, 0.6);
    }
    EXPECT_EQ(SequenceEvents(), c.events);
  }
}

// Pins the whole XML text of the messages, where the test above reads just the time out of them.
TEST_F(SoundThreadTest, SoundThreadSequenceEventText) {
  Wav("a.wav", 0.5);
  Wav("b.wav", 0.5);
  TSoundThreadParams p;
  p.zoneid = AddZone(SoundCard());
  p.sequenceid = AddSequence({{"a.wav", 0}, {"b.wav", 10}});
  RunBell(p);
  const auto messages = gthlist()->Drain();
  // Two steps, two messages: the step at 0 sends none, the step at 10 sends its time, and the end
  // of the sequence sends an empty one.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].xmlstring,
            "<THMESSAGE><THOBJECT NAME=\"SCHEDULER\"></THOBJECT><THCOMMAND NAME=\"SEQUENCEEVENT\"></THCOMMAND>"
            "<FIRSTSEQUENCEEVENT BELLTIME=\"08:05:40 AM\"></FIRSTSEQUENCEEVENT></THMESSAGE>");
  EXPECT_EQ(messages[1].xmlstring,
            "<THMESSAGE><THOBJECT NAME=\"SCHEDULER\"></THOBJECT><THCOMMAND NAME=\"SEQUENCEEVENT\"></THCOMMAND>"
            "<FIRSTSEQUENCEEVENT BELLTIME=\"\"></FIRSTSEQUENCEEVENT></THMESSAGE>");
}

// Entries relative to the playlist, absolute ones and Windows ones; a BOM,
// comments, blank lines and CR LF line ends; a missing entry is skipped.
TEST_F(SoundThreadTest, SoundThreadPlaysAnM3UPlaylist) {
  const std::string a = Wav("a.wav", 0.5);
  const std::string b = Wav("sub/b.wav", 0.5);
  // This file lies in the sounds folder, while the playlist names it as C:\Bells\w.wav. The entry
  // plays only if the Windows folder is dropped and the bare file name is looked up here.
  const std::string w = Wav("w.wav", 0.5);
  // Lies outside the sounds folder, so it can be found only by its full path. 4000 samples at 8
  // kHz last half a second.
  const std::string abs = WriteFixture(gAppDir() + "elsewhere", "c.wav", ToneWav(8000, 1, 4000));
  WriteFixture(Sounds(), "day.m3u",
               "\xEF\xBB\xBF#EXTM3U\r\n\r\na.wav\r\n#EXTINF:1,Bee\r\nsub/b.wav\r\nmissing.wav\r\n" + abs +
                   "\r\nC:\\Bells\\w.wav\r\n");
  TSoundThreadParams p;
  p.zoneid = AddZone(SoundCard());
  p.soundfile = "day.m3u";
  RunBell(p);

  std::vector<std::string> played;
  for (const auto& r : output_->Records()) played.push_back(r.file);
  // Compares the order as well as the files; "missing.wav" leaves no gap and does not end the
  // list, since two entries after it still play.
  EXPECT_EQ(played, (std::vector<std::string>{a, b, abs, w}));
  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[1]: Unable to find sound file: " + Sounds() + "missing.wav"), 1)
      << TTestLog::Joined(lines);
}

// Calls the reader directly. The byte order mark, lines starting with # and blank lines are
// dropped, but spaces around a name are kept, as in "  two.wav ". A file that cannot be read gives
// an empty list and a log line, with the first argument as the number in its prefix.
TEST_F(SoundThreadTest, SoundThreadReadM3UFile) {
  const std::string list = WriteFixture(gAppDir(), "l.m3u", "\xEF\xBB\xBF#EXTM3U\n\none.wav\n  two.wav \n#x\r\n");
  EXPECT_EQ(ReadM3UFile(1, list), (std::vector<std::string>{"one.wav", "  two.wav "}));
  EXPECT_TRUE(ReadM3UFile(1, gAppDir() + "none.m3u").empty());
  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[1]: Error reading M3U file: " + gAppDir() + "none.m3u"), 1);
}

// With more than five files a pick is never one of the last three picks.
TEST_F(SoundThreadTest, SoundThreadRandomFileNeverOneOfTheLastThree) {
  std::set<std::string> files;
  // Six is the smallest count above five, so the rule about the last three picks applies with the
  // least choice left: three files remain for each pick once three have been played.
  for (int i = 0; i < 6; ++i) files.insert(Wav("random/r" + std::to_string(i) + ".wav", 0.2));
  // Sits in the same folder to show that a file that is not a sound is not picked; the check
  // against the file set below would catch it.
  WriteFixture(Sounds() + "random", "notes.txt", "not a sound");
  const int zone = AddZone(SoundCard());
  // Each round is a new bell with its own thread, so the memory of recent picks has to outlast a
  // single bell.
  for (int i = 0; i < 14; ++i) {
    TSoundThreadParams p;
    p.zoneid = zone;
    p.randomfiledir = "random";
    RunBell(p);
  }
  const auto records = output_->Records();
  ASSERT_EQ(records.size(), 14u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(files.count(records[i].file)) << records[i].file;
    // The bound back <= i keeps the unsigned i - back from wrapping on the first picks. Pick 1 is
    // compared with pick 0 only, pick 5 with picks 4, 3 and 2.
    for (std::size_t back = 1; back <= 3 && back <= i; ++back) EXPECT_NE(records[i].file, records[i - back].file);
  }
}

TEST_F(SoundThreadTest, SoundThreadRandomFromAnEmptyFolderPlaysNothing) {
  std::filesystem::create_directories(Sounds() + "empty");
  TSoundThreadParams p;
  p.zoneid = AddZone(SoundCard());
  // A full path here, where the other random tests give a folder name relative to the sounds
  // folder. Both forms are accepted, and the log repeats this one as given.
  p.randomfiledir = Sounds() + "empty/";
  auto bell = RunBell(p);
  EXPECT_FALSE(slots_.IsActive(bell->ThreadNum()));
  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[1]: No sound file found in " + Sounds() + "empty/"), 1)
      << TTestLog::Joined(lines);
}

// A missing or broken file is logged and the bell ends and frees its slot.
TEST_F(SoundThreadTest, SoundThreadMissingOrBrokenFileEndsTheBell) {
  // 5000 letters are no MP3 frames, so the file exists but cannot be decoded. That separates it
  // from the missing files in the cases below.
  WriteFixture(Sounds(), "broken.mp3", std::string(5000, 'x'));
  struct Case {
    const char* name;
    std::string sound;
    std::string logLine;  // after "SoundThread[1]: "
  };
  const Case cases[] = {
      {"missing wav", "nothere.wav", "Unable to find audio file: " + Sounds() + "nothere.wav"},
      {"broken mp3", "broken.mp3", "Invalid or missing audio file: " + Sounds() + "broken.mp3"},
      {"missing playlist", "nolist.m3u", "Unable to find M3U file: " + Sounds() + "nolist.m3u"},
  };
  const int zone = AddZone(SoundCard());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSoundThreadParams p;
    p.zoneid = zone;
    p.soundfile = c.sound;
    auto bell = RunBell(p);
    EXPECT_FALSE(slots_.IsActive(bell->ThreadNum()));
    EXPECT_TRUE(slots_.ActiveSlots().empty());
  }
  const auto lines = log_.StopAndRead();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[1]: " + c.logLine), 1) << TTestLog::Joined(lines);
  }
  // Besides its own reason, each of the three failures logs the general error line and still logs
  // a finished event.
  EXPECT_EQ(TTestLog::CountContaining(lines, "SoundThread[1]: Error playing audio file: "), 3);
  EXPECT_EQ(TTestLog::CountContaining(lines, "SoundThread[1]: Finished event for zone: "), 3);
}

// The play-seconds limit cuts a single sound once more than that many whole
// seconds have passed since the bell started; random files play back to back
// until then.
TEST_F(SoundThreadTest, SoundThreadPlayTimeLimit) {
  Wav("long.wav", 10);
  for (int i = 0; i < 3; ++i) Wav("loop/l" + std::to_string(i) + ".wav", 1.5);
  struct Case {
    const char* name;
    std::string sound;
    std::string randomDir;
    int playsecs;
    std::size_t minPlays;
  };
  // With a limit of 3, the count of whole seconds first exceeds 3 at 4.0 s. The 1.5 s files then
  // run from 0 to 1.5, from 1.5 to 3, and from 3 until the cut at 4, hence at least three plays.
  // The single 10 s file is cut in its only play.
  const Case cases[] = {
      {"single file", "long.wav", "", 3, 1},
      {"random folder", "", "loop", 3, 3},
  };
  const int zone = AddZone(SoundCard());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output_->ClearRecords();
    TSoundThreadParams p;
    p.zoneid = zone;
    p.soundfile = c.sound;
    p.randomfiledir = c.randomDir;
    p.soundplaysecs = c.playsecs;
    const TClock::time_point start = clock().Now();
    RunBell(p);
    const auto records = output_->Records();
    ASSERT_GE(records.size(), c.minPlays);
    // Allows a small pause between random files; a longer one would mean the bell did not go
    // straight on to the next pick.
    for (std::size_t i = 1; i < records.size(); ++i) EXPECT_LT(SoundSeconds(records[i].start - records[i - 1].stop), 0.2);
    const TPlayRecord& last = records.back();
    EXPECT_TRUE(last.stoppedEarly);
    // Taken from the start of the bell and not of the last file, because the limit covers the
    // whole bell.
    const double cut = SoundSeconds(last.stop - start);
    EXPECT_GE(cut, c.playsecs + 1.0);
    EXPECT_LT(cut, c.playsecs + 1.5);
  }
}

// Setting the wall clock back an hour while a bell plays changes neither how
// long a limited sound plays nor the pause before a sequence's next step.
TEST_F(SoundThreadTest, SoundThreadDurationsHoldAcrossTheClockSetBack) {
  Wav("long.wav", 10);
  Wav("first.wav", 1.0);
  const std::string second = Wav("second.wav", 1.0);
  const int zone = AddZone(SoundCard());
  struct Case {
    const char* name;
    bool sequence;
  };
  const Case cases[] = {{"a play limit of 3 s", false}, {"a sequence step 5 s after the bell", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output_->ClearRecords();
    TSoundThreadParams p;
    p.zoneid = zone;
    if (c.sequence) {
      p.sequenceid = AddSequence({{"first.wav", 0}, {"second.wav", 5}});
    } else {
      p.soundfile = "long.wav";
      p.soundplaysecs = 3;
    }
    const TClock::time_point wallStart = clock().Now();
    const TClock::mono_point monoStart = clock().MonoNow();
    p.belltime = wallStart;
    auto bell = StartBell(p);
    // Waits on the monotonic clock until the bell is a second in, so the jump lands in the middle
    // of its play or of its wait for the next step.
    ASSERT_TRUE(clock().RunUntil([&] { return clock().MonoNow() >= monoStart + 1s; }));
    // Moves the wall clock alone. A bell that timed itself by it would see an extra hour to wait
    // or play.
    clock().SetWall(clock().Now() - 1h);
    RunToEnd(bell);

    const auto records = output_->Records();
    if (c.sequence) {
      ASSERT_EQ(records.size(), 2u);
      // A bell at 08:00:00 whose clock is set back an hour must play its 5 s step when the wall
      // reads 07:00:05, which is still five real seconds after the bell.
      EXPECT_EQ(records[1].file, second);
      // On the wall clock that now runs an hour behind.
      const double late = SoundSeconds(records[1].start - (wallStart - 1h + 5s));
      EXPECT_GE(late, 0.0);
      EXPECT_LT(late, 0.6);
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_TRUE(records[0].stoppedEarly);
      // The wall clock jumped, so the length is taken from the monotonic one. It is read after the
      // bell has ended and not at the cut itself, so it also includes the time the bell took to
      // wind up.
      const double cut = std::chrono::duration<double>(clock().MonoNow() - monoStart).count();
      EXPECT_GE(cut, 4.0);
      EXPECT_LT(cut, 4.6);
    }
  }
}

TEST_F(SoundThreadTest, SoundThreadAlertActiveSkipsTheBell) {
  Wav("bell.wav", 1);
  // TryActivate needs a run to hold. This one does nothing, since the test needs only an alert
  // that counts as active; TearDown resets the state.
  struct TIdleAlertRun : TAlertRun {
    void RequestStop() override {}
  };
  // Must succeed before the bell starts; a return of 0 would mean no alert is active, and the bell
  // would play.
  ASSERT_NE(gAlertState.TryActivate(1, [](uint64_t) { return std::make_shared<TIdleAlertRun>(); }), 0u);
  TSoundThreadParams p;
  p.zoneid = AddZone(SoundCard());
  p.soundfile = "bell.wav";
  auto bell = RunBell(p);
  EXPECT_TRUE(output_->Records().empty());
  EXPECT_FALSE(slots_.IsActive(bell->ThreadNum()));
  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "Alert in progress.  Skipping scheduled bell"), 1);
  // The bell gives up before it logs its start, yet it still releases the slot claimed for it.
  EXPECT_EQ(TTestLog::CountContaining(lines, "Started SoundThread"), 0);
}

TEST_F(SoundThreadTest, SoundThreadUnknownZoneOrEmptySequenceEndsQuietly) {
  Wav("bell.wav", 1);
  TSoundThreadParams unknown;
  // No zone with this id was added, and no sequence has the id 77 used below.
  unknown.zoneid = 999;
  unknown.soundfile = "bell.wav";
  RunBell(unknown);
  TSoundThreadParams empty;
  empty.zoneid = AddZone(SoundCard());
  empty.sequenceid = 77;
  RunBell(empty);
  EXPECT_TRUE(output_->Records().empty());
  EXPECT_TRUE(slots_.ActiveSlots().empty());
  const auto lines = log_.StopAndRead();
  // Just one of the two bells gets as far as logging its start and neither logs a finished event,
  // but both log that they terminate.
  EXPECT_EQ(TTestLog::CountContaining(lines, "Started SoundThread"), 1) << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "Finished event for zone"), 0);
  EXPECT_EQ(TTestLog::CountContaining(lines, "Terminating SoundThread"), 2);
}

// A stop ends every wait of a bell at once (the clock does not move after the
// stop) and the slot is free afterwards.
TEST_F(SoundThreadTest, SoundThreadStopEndsEveryWait) {
  // The sounds, delays and limits here are all far longer than the test needs to reach the wait,
  // so a bell that ends did so because of the stop and not by itself.
  Wav("long.wav", 60);
  Wav("short.wav", 1);
  Wav("random/x.wav", 60);
  gSettings.SetEnableMultiCast(true);
  AddMulticast("Hall", "239.1.1.1", 5000);
  const int card = AddZone(SoundCard());
  const int hall = AddZone("Hall", {"MCAST:Hall"});

  struct Case {
    const char* name;
    TSoundThreadParams params;
    // The bell has reached the wait the stop must end.
    std::function<bool()> waiting;
    // True where the stop interrupts a sound on the card. The waiting sequence has already
    // finished its first file, and live audio does not use the card.
    bool cardCut;
  };
  auto playing = [&] { return !output_->Records().empty(); };
  TSoundThreadParams single;
  single.zoneid = card;
  single.soundfile = "long.wav";
  TSoundThreadParams sequence;
  sequence.zoneid = card;
  // The second step is due ten minutes after the bell, which leaves it waiting in silence once the
  // 1 s file is over.
  sequence.sequenceid = AddSequence({{"short.wav", 0}, {"short.wav", 600}});
  TSoundThreadParams random;
  random.zoneid = card;
  random.randomfiledir = "random";
  random.soundplaysecs = 120;
  TSoundThreadParams live;
  live.zoneid = hall;
  live.soundfile = "LIVEAUDIO";
  live.soundplaysecs = 600;
  const Case cases[] = {
      {"single file on the card", single, playing, true},
      {"sequence waiting for its next step",
       sequence,
       [&] { return !output_->Records().empty() && output_->Records()[0].finished; },
       false},
      {"random folder with a limit", random, playing, true},
      {"live audio", live, [&] { return !paths_->Calls().empty(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output_->ClearRecords();
    paths_->ClearCalls();
    auto bell = StartBell(c.params);
    ASSERT_TRUE(clock().RunUntil(c.waiting));
    ASSERT_TRUE(clock().Settle());  // it is inside the wait the stop must end
    StopWithoutTime(bell);
    EXPECT_TRUE(bell->Finished());
    EXPECT_FALSE(slots_.IsActive(bell->ThreadNum()));
    if (c.cardCut) {
      const auto records = output_->Records();
      // For the random folder a single record also shows that the stop ended the loop and no
      // further file was picked.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_TRUE(records[0].stoppedEarly);
    }
  }
  const auto calls = paths_->Calls();
  // The calls are cleared at the start of each case, so these two belong to the live audio bell:
  // its start, and the stop that must follow even when the bell is cut short.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].path, TBellPath::LiveAudioStop);
}

// The last hold of a bell that has ended is let go without a stop: the bell
// timer drops a whole moment's replaced bells at once, and a stop for each
// would wake every thread asleep on the clock for every one of them.
TEST_F(SoundThreadTest, SoundThreadEndedBellLetGoWakesNoSleeper) {
  Wav("short.wav", 1);
  Wav("long.wav", 60);
  const int zone = AddZone(SoundCard());
  struct Case {
    const char* name;
    const char* sound;
    bool stopForSuccessor;
  };
  const Case cases[] = {
      {"played to its end", "short.wav", false},
      {"stopped for its zone's next bell", "long.wav", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    output_->ClearRecords();
    TSoundThreadParams p;
    p.zoneid = zone;
    p.soundfile = c.sound;
    auto bell = StartBell(p);
    if (c.stopForSuccessor) {
      ASSERT_TRUE(clock().RunUntil([&] { return !output_->Records().empty(); }));
      // This request is made while the bell still sounds, so the second case covers letting go of
      // a bell that had already been told to stop.
      bell->RequestStopForSuccessor();
    }
    RunToEnd(bell);
    slots_.Reap();  // the table's hold goes first
    // By now the thread is joined and the table has let go, so the reset below drops the last hold
    // and runs the destructor. Reading the count any earlier would include the wakes of the stop
    // itself.
    const unsigned long wakes = clock().WakeCount();
    bell.reset();
    EXPECT_EQ(clock().WakeCount(), wakes);
  }
}

// A bell that ends never cuts a newer bell's sound on the shared card.
TEST_F(SoundThreadTest, SoundThreadNewerBellCutsTheOlderOnTheSharedCard) {
  Wav("long.wav", 10);
  const int zone = AddZone(SoundCard());
  TSoundThreadParams older;
  older.zoneid = zone;
  older.soundfile = "long.wav";
  // Without a newer bell this one would be cut 4 s after its start. Its end therefore falls inside
  // the newer bell's 10 s sound, which starts about 1 s in.
  older.soundplaysecs = 3;
  auto first = StartBell(older);
  ASSERT_TRUE(clock().RunUntil([&] { return !output_->Records().empty(); }));
  const TClock::time_point t0 = output_->Records()[0].start;
  clock().RunUntil([&] { return clock().Now() >= t0 + 1s; });

  TSoundThreadParams newer;
  newer.zoneid = zone;
  newer.soundfile = "long.wav";
  // The first bell still holds its slot, so the second claims another. Both play on the same
  // default card, which is what they compete for.
  auto second = StartBell(newer);
  RunToEnd(first);
  RunToEnd(second);

  const auto records = output_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].stoppedEarly);
  EXPECT_FALSE(records[1].stoppedEarly);
  // The full 10 s must be heard. If the older bell stopped the card when it ended, this sound
  // would be shorter.
  EXPECT_NEAR(SoundSeconds(records[1].stop - records[1].start), 10.0, 0.01);
}

// Which output paths a zone's players and the settings select.
TEST_F(SoundThreadTest, SoundThreadSelectsOutputPathsByZone) {
  const std::string wav = Wav("bell.wav", 0.5);
  struct Case {
    const char* name;
    std::string zone;
    std::vector<std::string> players;
    std::string sound;
    // Pointers to the setters to call with true for this case; the loop first turns all six off,
    // because settings carry over between cases.
    std::vector<void (TServerSettings::*)(bool)> switches;
    std::set<std::string> calls;
    bool cardPlays;
  };
  using S = TServerSettings;
  // Which names a path receives depends on the zone: in the first case the PC clients get only
  // "Teacher PC", without the prefixed players, while a bare "MCAST:" stays in the list handed on
  // in the Barix and player service case. A Barix command skips the PC clients although they are
  // switched on, but still goes to multicast.
  const Case cases[] = {
      {"multicast, PC client and Cisco players",
       "Gym",
       {"MCAST:Hall", "Teacher PC", "CISCO:Office"},
       "bell.wav",
       {&S::SetEnableMultiCast, &S::SetEnablePCClients, &S::SetEnableCisco},
       {"Multicast:Hall", "PCClients:Teacher PC", "CiscoZones:Office"},
       false},
      {"the same with every path off", "Gym", {"MCAST:Hall", "Teacher PC", "CISCO:Office"}, "bell.wav", {}, {}, false},
      {"SIP zone",
       "SIP:201-12-Gym",
       {"MCAST:Hall"},
       "bell.wav",
       {&S::SetEnableSIPDest, &S::SetEnableMultiCast},
       {"SIPDestination:201:12", "Multicast:Hall"},
       false},
      {"SIP zone with SIP destinations off", "SIP:201-12-Gym", {}, "bell.wav", {}, {}, false},
      {"Barix command list",
       "Hall",
       {"Barix One", "MCAST:Hall"},
       "BARIXCOMMAND:setio=1,1",
       {&S::SetEnableBarix, &S::SetEnableMultiCast, &S::SetEnablePCClients},
       {"BarixCommand:Barix One:setio=1,1", "Multicast:Hall"},
       false},
      {"Barix, PC clients and the player service",
       "Hall",
       {"Barix One", "Lobby", "MCAST:"},
       "bell.wav",
       {&S::SetEnableBarix, &S::SetEnablePCClients, &S::SetEnableNetworkAudio},
       {"Barix:Barix One,Lobby,MCAST:", "PCClients:Barix One,Lobby,MCAST:", "PlayerService:Barix One,Lobby,MCAST:"},
       false},
      {"sound-card zone ignores its players", "", {"MCAST:Hall"}, "bell.wav", {&S::SetEnableMultiCast}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paths_->ClearCalls();
    output_->ClearRecords();
    for (auto set : {&S::SetEnableMultiCast, &S::SetEnablePCClients, &S::SetEnableCisco, &S::SetEnableSIPDest,
                     &S::SetEnableBarix, &S::SetEnableNetworkAudio})
      (gSettings.*set)(false);
    for (auto set : c.switches) (gSettings.*set)(true);
    TSoundThreadParams p;
    p.zoneid = AddZone(c.zone.empty() ? SoundCard() : c.zone, c.players);
    p.soundfile = c.sound;
    RunBell(p);

    // A set, because the order in which the paths are called does not matter here. A path called
    // twice with the same text would look like one call.
    std::set<std::string> seen;
    for (const auto& call : paths_->Calls()) {
      seen.insert(CallText(call));
      // A sound file reaches the paths as its full path, while a Barix command is passed on
      // exactly as written.
      EXPECT_EQ(call.soundfile, c.sound == "bell.wav" ? wav : c.sound);
    }
    EXPECT_EQ(seen, c.calls);
    EXPECT_EQ(output_->Records().size(), c.cardPlays ? 1u : 0u);
  }
}

// LIVEAUDIO streams the input to the zone's first known multicast group until
// more than play seconds + 2 have passed; without play seconds it stops at once.
TEST_F(SoundThreadTest, SoundThreadLiveAudio) {
  gSettings.SetEnableMultiCast(true);
  AddMulticast("Hall", "239.1.1.1", 5000);
  AddMulticast("Yard", "239.1.1.2", 5002);
  // "Nowhere" has no row in the multicast table and is passed over, so Hall is the first known
  // group. Yard is known too but must not be used.
  const int zone = AddZone("Outside", {"MCAST:Nowhere", "MCAST:Hall", "MCAST:Yard"});
  struct Case {
    const char* name;
    int playsecs;
    double streamSeconds;
  };
  // For 5 play seconds the stream runs until more than 7 whole seconds have passed, which is first
  // true at 8.0. With -1 the stop follows the start directly.
  const Case cases[] = {{"five seconds", 5, 8.0}, {"no play seconds", -1, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paths_->ClearCalls();
    TSoundThreadParams p;
    p.zoneid = zone;
    p.soundfile = "LIVEAUDIO";
    p.soundplaysecs = c.playsecs;
    RunBell(p);
    const auto calls = paths_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, TBellPath::LiveAudioStart);
    EXPECT_EQ(calls[0].targets, std::vector<std::string>{"239.1.1.1:5000"});
    EXPECT_EQ(calls[1].path, TBellPath::LiveAudioStop);
    const double streamed = SoundSeconds(calls[1].at - calls[0].at);
    EXPECT_GE(streamed, c.streamSeconds);
    EXPECT_LT(streamed, c.streamSeconds + 0.1);
  }
  const auto lines = log_.StopAndRead();
  // One line for each case: even the bell without play seconds opens the stream before it stops
  // it.
  EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread: Sending multicast to: 239.1.1.1:5000"), 2)
      << TTestLog::Joined(lines);
}
