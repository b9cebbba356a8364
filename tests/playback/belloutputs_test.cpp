#include "playback/belloutputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bellclock.h"
#include "logcapture.h"
#include "peers/fakesipdestmanager.h"
#include "platform/logfiles.h"
#include "playback/sipservices.h"
#include "testutil.h"

using namespace std::chrono_literals;

namespace {

double Seconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }

TBellPlay MakePlay(const std::shared_ptr<TClock>& clock, TBellPlayLimit limit,
                   std::shared_ptr<TBellStopFlag> stop = nullptr) {
  if (limit.start == TClock::mono_point{}) limit.start = clock->MonoNow();
  return TBellPlay(4, "SIP:201-12-Gym", "/sounds/bell.wav", limit, stop ? stop : std::make_shared<TBellStopFlag>(),
                   clock);
}

}  // namespace

// The limit is passed once the whole seconds since the start exceed it plus
// the path's extra seconds; a single sound then stops the bell, a sequence
// step only times out.
TEST(BellOutputs, BellOutputsPlayLimit) {
  struct Case {
    const char* name;
    bool limited;
    bool single;
    int playsecs;
    int extra;
    double after;
    bool passed;
  };
  const Case cases[] = {
      {"no limit", false, true, 0, 0, 500, false},
      {"single at the limit", true, true, 10, 1, 11.9, false},
      {"single past the limit", true, true, 10, 1, 12.0, true},
      {"step past the limit", true, false, 8, 0, 9.0, true},
      {"negative step budget", true, false, -1, 0, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<TManualClock>(LocalTime(2024, 3, 4, 8, 0, 0));
    TBellPlay play = MakePlay(clock, {c.limited, clock->MonoNow(), c.playsecs, c.single});
    clock->Advance(std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(c.after)));
    EXPECT_EQ(play.LimitPassed(c.extra), c.passed);
    EXPECT_EQ(play.BellStopped(), c.passed && c.single);
    EXPECT_EQ(play.StepTimedOut(), c.passed && !c.single);
    EXPECT_EQ(play.Stopped(), c.passed);
  }
}

// The stand-in records each path with what it was given and logs it.
TEST(BellOutputs, BellOutputsStandInRecordsEveryPath) {
  TTestLog log;
  auto clock = std::make_shared<TManualClock>(LocalTime(2024, 3, 4, 8, 0, 0));
  TRecordingBellOutputs out;
  TBellPlay play = MakePlay(clock, {});
  out.PlayCiscoZones(play, {"Office"});
  out.PlayMulticast(play, {"Hall", "Yard"});
  out.SendBarixCommand(play, {"Barix One"}, "setio=1,1");
  out.PlayToPCClients(play, {"Teacher PC"});
  out.PlayToPlayerService(play, {"Lobby"});
  EXPECT_TRUE(out.PlayToBarix(play, {"Barix One"}).empty());
  out.CloseBarixLinks(4, {2, 5});
  {
    auto stream = out.StartLiveAudio(4, TLiveAudioGroup{"239.1.1.1", 5000, "10.0.0.1", 4, 0, 0});
    EXPECT_TRUE(stream);
  }  // dropping the stream stops it

  struct Expect {
    TBellPath path;
    std::vector<std::string> targets;
    std::string detail;
  };
  const Expect expected[] = {
      {TBellPath::CiscoZones, {"Office"}, ""},
      {TBellPath::Multicast, {"Hall", "Yard"}, ""},
      {TBellPath::BarixCommand, {"Barix One"}, "setio=1,1"},
      {TBellPath::PCClients, {"Teacher PC"}, ""},
      {TBellPath::PlayerService, {"Lobby"}, ""},
      {TBellPath::Barix, {"Barix One"}, ""},
      {TBellPath::CloseBarixLinks, {"2", "5"}, ""},
      {TBellPath::LiveAudioStart, {"239.1.1.1:5000"}, "interface 10.0.0.1 ttl 4 type 0 channel 0"},
      {TBellPath::LiveAudioStop, {"239.1.1.1:5000"}, ""},
  };
  const auto calls = out.Calls();
  ASSERT_EQ(calls.size(), std::size(expected));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(BellPathName(expected[i].path));
    EXPECT_EQ(calls[i].path, expected[i].path);
    EXPECT_EQ(calls[i].threadnum, 4);
    EXPECT_EQ(calls[i].targets, expected[i].targets);
    EXPECT_EQ(calls[i].detail, expected[i].detail);
    if (i < 6) {
      EXPECT_EQ(calls[i].soundfile, "/sounds/bell.wav");
    }
  }
  const auto lines = log.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[4]: No Multicast sender; recorded /sounds/bell.wav to Hall, Yard"),
            1)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "SoundThread[4]: No "), 9);
}

TEST(BellOutputs, BellOutputsStandInKeepsOnlyTheLatestCalls) {
  auto clock = std::make_shared<TManualClock>(LocalTime(2024, 3, 4, 8, 0, 0));
  TRecordingBellOutputs out;
  TBellPlay play = MakePlay(clock, {});
  for (std::size_t i = 0; i < TRecordingBellOutputs::kMaxCalls + 5; ++i) out.PlayMulticast(play, {std::to_string(i)});
  const auto calls = out.Calls();
  ASSERT_EQ(calls.size(), TRecordingBellOutputs::kMaxCalls);
  EXPECT_EQ(calls.front().targets[0], "5");
  EXPECT_EQ(calls.back().targets[0], std::to_string(TRecordingBellOutputs::kMaxCalls + 4));
}

TEST(BellOutputs, WithoutPluggedPathsAPlayReachesNothingAndSaysSo) {
  SetBellOutputPaths(nullptr);
  const std::shared_ptr<TBellOutputPaths> none = GetBellOutputPaths();
  ASSERT_TRUE(none);
  EXPECT_FALSE(std::dynamic_pointer_cast<TRecordingBellOutputs>(none));
  TTestLog log;
  TBellPlay play(4, "Hall", "/sounds/bell.wav", TBellPlayLimit{}, nullptr, nullptr);
  none->PlayCiscoZones(play, {"Hall Phones"});
  EXPECT_FALSE(none->StartLiveAudio(4, TLiveAudioGroup{}));
  const auto lines = log.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[4]: No output paths; CiscoZones output skipped"), 1)
      << TTestLog::Joined(lines);
  auto mine = std::make_shared<TRecordingBellOutputs>();
  SetBellOutputPaths(mine);
  EXPECT_EQ(GetBellOutputPaths(), mine);
  SetBellOutputPaths(nullptr);
  EXPECT_NE(GetBellOutputPaths(), mine);
}

// The SIP hand-off: the manager gets the call with the zone code, the bell
// waits while the call is in progress, and a stop or a passed limit hangs the
// call up.
TEST(BellOutputs, BellOutputsSIPHandOff) {
  struct Case {
    const char* name;
    TBellPlayLimit limit;
    double callSeconds;
    double stopAfter;  // < 0: no stop request
    bool placed;
    bool hungUp;
    bool bellStopped;
    double returnsAfter;  // clock seconds the hand-off took (at least)
    double slack;
  };
  // The fake manager takes calls on real time while the bell waits on the
  // driven clock, which moves on while nobody is busy: in a slow (sanitizer)
  // build the pick-up shows as some tenths of clock seconds. The slack stays
  // well below the gaps between the cases' outcomes.
  const Case cases[] = {
      {"call to its end", {}, 5, -1, true, false, false, 5.0, 1.0},
      {"bell stopped during the call", {}, 60, 3, true, true, true, 3.0, 1.0},
      {"single sound past its limit", {true, {}, 2, true}, 60, -1, true, true, true, 5.0, 1.0},
      // The step's sending extension gets 100 naps of 50 ms to hang up.
      {"sequence step past its limit", {true, {}, 2, false}, 60, -1, true, true, false, 10.0, 1.0},
      {"bell stopped before the hand-off", {}, 5, 0, false, false, true, 0.0, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDrivenClockScope scope(LocalTime(2024, 3, 4, 8, 0, 0));
    auto manager = std::make_shared<TFakeSIPDestManager>(
        scope.ptr(), std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(c.callSeconds)));
    SetSIPDestManager(manager);
    auto stop = std::make_shared<TBellStopFlag>();
    if (c.stopAfter == 0) stop->stopped = true;
    TBellPlay play = MakePlay(scope.ptr(), c.limit, stop);
    const TClock::time_point start = scope.clock().Now();

    std::atomic<bool> done{false};
    std::thread bell([&] {
      HandOffToSIPDest(play, "201", "12");
      done = true;
    });
    if (c.stopAfter > 0) {
      EXPECT_TRUE(scope.clock().RunUntil([&] { return Seconds(scope.clock().Now() - start) >= c.stopAfter; }));
      stop->stopped = true;
      scope.clock().Wake();
    }
    EXPECT_TRUE(scope.clock().RunUntil([&] { return done.load(); }));
    bell.join();
    // The manager's loop takes the hang-up on its own time.
    for (int i = 0; i < 5000 && manager->StopTestPending(); ++i) std::this_thread::sleep_for(1ms);
    const double took = Seconds(scope.clock().Now() - start);
    EXPECT_GE(took, c.returnsAfter);
    EXPECT_LT(took, c.returnsAfter + c.slack);

    const auto calls = manager->Calls();
    if (c.placed) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].sendextension, "201");
      EXPECT_EQ(calls[0].sendzone, "12");
      EXPECT_EQ(calls[0].sendsoundfile, "/sounds/bell.wav");
      EXPECT_FALSE(calls[0].playincomingaudio);
    } else {
      EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(manager->HangUps(), c.hungUp ? std::vector<std::string>{"201"} : std::vector<std::string>{});
    EXPECT_EQ(play.BellStopped(), c.bellStopped);
    EXPECT_FALSE(manager->PlayWavFilePending());
    SetSIPDestManager(nullptr);
  }
}

// Without a running manager the hand-off does nothing; the stand-in still
// records the SIP path.
TEST(BellOutputs, BellOutputsSIPWithoutManager) {
  SetSIPDestManager(nullptr);
  auto clock = std::make_shared<TManualClock>(LocalTime(2024, 3, 4, 8, 0, 0));
  TRecordingBellOutputs out;
  TBellPlay play = MakePlay(clock, {});
  out.PlaySIPDestination(play, "201", "12");
  const auto calls = out.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, TBellPath::SIPDestination);
  EXPECT_EQ(calls[0].targets, std::vector<std::string>{"201"});
  EXPECT_EQ(calls[0].detail, "12");
}

// A zone's players by path: only a prefix followed by a name picks the Cisco
// or multicast path, and the prefix is case-sensitive.
TEST(BellOutputs, ZonePlayersSplitByPath) {
  const TZonePlayersByPath split =
      SplitZonePlayers({"CISCO:Hall", "MCAST:Yard", "Room 1", "CISCO:", "MCAST:", "cisco:Gym", "CISCO:A:B"});
  EXPECT_EQ(split.cisco, (std::vector<std::string>{"Hall", "A:B"}));
  EXPECT_EQ(split.mcast, std::vector<std::string>{"Yard"});
  EXPECT_EQ(split.plain, (std::vector<std::string>{"Room 1", "CISCO:", "MCAST:", "cisco:Gym"}));

  // The players of two zones that share some: each target once, in the
  // order first met.
  const TZonePlayersByPath shared =
      SplitZonePlayers({"Gate", "CISCO:Hall", "MCAST:Yard", "Room 1", "Gate", "MCAST:Yard", "CISCO:Hall", "Shed"});
  EXPECT_EQ(shared.cisco, std::vector<std::string>{"Hall"});
  EXPECT_EQ(shared.mcast, std::vector<std::string>{"Yard"});
  EXPECT_EQ(shared.plain, (std::vector<std::string>{"Gate", "Room 1", "Shed"}));
}

// Launched paths run at the same time (each here waits for the other to have
// started); a path that throws is logged and ends only itself; Join returns
// once every launched path has.
TEST(BellOutputs, PathRunnerRunsPathsTogetherAndKeepsFailuresToTheirPath) {
  std::mutex lock;
  std::vector<std::string> logged;
  std::atomic<bool> ciscoStarted{false}, mcastStarted{false};
  std::atomic<bool> ciscoSawMcast{false}, mcastSawCisco{false}, barixDone{false};
  {
    TBellPathRunner paths([&](const std::string& text) {
      std::lock_guard<std::mutex> g(lock);
      logged.push_back(text);
    });
    paths.Launch(TBellPath::CiscoZones, [&] {
      ciscoStarted = true;
      ciscoSawMcast = WaitUntil([&] { return mcastStarted.load(); }, 10s);
    });
    paths.Launch(TBellPath::Multicast, [&] {
      mcastStarted = true;
      mcastSawCisco = WaitUntil([&] { return ciscoStarted.load(); }, 10s);
      throw std::runtime_error("no group");
    });
    paths.Launch(TBellPath::PCClients, [] { throw 7; });
    paths.Launch(TBellPath::Barix, [&] { barixDone = true; });
    paths.Run(TBellPath::PlayerService, [] { throw std::runtime_error("service gone"); });
    paths.Join();
    EXPECT_TRUE(ciscoSawMcast);
    EXPECT_TRUE(mcastSawCisco);
    EXPECT_TRUE(barixDone);
  }
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{": Multicast output failed: no group", ": PCClients output failed",
                                              ": PlayerService output failed: service gone"}));
}
