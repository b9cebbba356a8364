#include "core/thlogging.h"
#include "notifications/alertthread.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "alerttestfixture.h"
#include "app/serversteps.h"
#include "core/serverhost.h"
#include "devices/heldrelays.h"
#include "platform/heldclock.h"
#include "playback/bellclock.h"
#include "playback/soundthread.h"
#include "sip/pagedevicehold.h"
#include "sip/rtpreceiveth.h"

using namespace std::chrono_literals;

namespace {

class AlertRun : public AlertTestFixture {
 protected:
  // The change time as a comparable value; the fixture runs on the system
  // clock, so a stamp is never the epoch.
  static void ClearChangeTime() { NotificationChangeTime.store(TClock::time_point{}); }
  // Starts the notification on the control's driven clock, stops it once
  // it has written a relay, and runs one second into its all-clear; the
  // time of the stop.
  TClock::mono_point OneSecondIntoTheAllClear(TDrivenClock& clock, TAlertThreadControl& control, int id) {
    const size_t before = relays_->Writes().size();
    EXPECT_NE(control.TryStartNotification(id), 0u);
    EXPECT_TRUE(clock.RunUntil([&] { return relays_->Writes().size() > before; }));
    EXPECT_TRUE(control.StopAlert());
    EXPECT_TRUE(clock.RunUntil([&] { return !control.AlertActive(); }));
    const TClock::mono_point stopped = clock.MonoNow();
    EXPECT_TRUE(clock.RunUntil([&] { return clock.MonoNow() >= stopped + 1s; }));
    return stopped;
  }
  static bool ChangeTimeStamped() { return NotificationChangeTime.load() != TClock::time_point{}; }
};

}  // namespace

TEST_F(AlertRun, StepsReachEachOutputInOrderAndOnlyTheFirstStopEndsAList) {
  // A bell that would play for ten seconds.
  TRtpCapture bellGroup;
  AddMulticastGroup("BellGroup", bellGroup.Port());
  Wav("bell.wav", 10);
  TSoundThreadParams bellParams;
  bellParams.zoneid = AddZone("Gym", {"MCAST:BellGroup"});
  bellParams.soundfile = "bell.wav";
  bellParams.belltime = GetClock()->Now();
  const auto claim = gSoundSlots().Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots,
                                         bellParams.zoneid);
  ASSERT_TRUE(claim);
  const auto bell = TSoundThread::Start(gSoundSlots(), claim, bellParams);
  ASSERT_TRUE(bellGroup.Rtp().WaitForCount(5, 10s)) << "the bell never played";

  const int id = AddEvacuation();
  TArrivalOrder order;
  WatchEvacuationOutputs(order);
  order.Start();

  ClearChangeTime();
  const uint64_t run = control_->StartNotification(id);
  ASSERT_NE(run, 0u);
  EXPECT_TRUE(control_->AlertActive());
  EXPECT_EQ(control_->ActiveRun(), run);
  EXPECT_EQ(gAlertState.ActiveNotificationID(), id);
  EXPECT_TRUE(ChangeTimeStamped());

  ASSERT_TRUE(WaitUntil([&] { return bell->Finished(); })) << "the alert left the bell playing";
  bell->Join();
  bellGroup.Rtp().WaitForQuiet(100ms, 2s);
  EXPECT_LT(bellGroup.Rtp().Count(), 400u) << "the bell played to its end";

  // The loop closes the relay again and again until the stop.
  ASSERT_TRUE(WaitUntil([&] { return relays_->Writes().size() >= 2; })) << TTestLog::Joined(log_.StopAndRead());
  order.Stop();
  EXPECT_EQ(order.Order(), (std::vector<std::string>{"multicast", "pc client", "barix", "relay"}));
  const auto commands = barix_->UdpCommands().Received();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0].data, std::string(kBarixCommand) + "\r");
  for (const std::string& c : RelayCommands()) EXPECT_EQ(c, "sk3");

  // The first stop ends the action steps; the post-action steps open the
  // relay and go on sleeping.
  ClearChangeTime();
  EXPECT_TRUE(control_->StopAlert());
  EXPECT_FALSE(control_->AlertActive());
  EXPECT_EQ(control_->ActiveRun(), 0u);
  EXPECT_TRUE(ChangeTimeStamped());
  ASSERT_TRUE(WaitUntil([&] { return !RelayCommands().empty() && RelayCommands().back() == "rk3"; }));
  EXPECT_TRUE(gAlertState.AlertOrClosingSteps());
  EXPECT_EQ(gAlertState.ClosingNotificationID(), id);

  // The second stop finds no alert and cuts nothing: the post-action steps
  // sleep on and open the relay once more at their end.
  ClearChangeTime();
  EXPECT_FALSE(control_->StopAlert());
  EXPECT_FALSE(ChangeTimeStamped());
  EXPECT_TRUE(control_->RunAlive()) << "the second stop cut the post-action steps";
  ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }));
  const std::vector<std::string> after = RelayCommands();
  EXPECT_EQ(after.back(), "rk3");
  EXPECT_EQ(std::count(after.begin(), after.end(), "rk3"), 2);
  EXPECT_FALSE(gAlertState.AlertOrClosingSteps());
  EXPECT_FALSE(gAlertState.TakeAlertFinished()) << "a stopped alert counts as finished";

  // Nothing is left running: a further stop changes nothing.
  ClearChangeTime();
  EXPECT_FALSE(control_->StopAlert());
  EXPECT_FALSE(ChangeTimeStamped());
}

TEST_F(AlertRun, AStopSilencesTheSoundsTheActionStepsStarted) {
  // Ten seconds of sound in the background, then a long sleep. The step's
  // sound is announced to the PC client over its connection and converted
  // to u-law for the Barix device.
  gSettings.SetClientPCNotifUseUDP(false);
  gSettings.SetBarixFormat(1);
  Wav("long.wav", 10);
  AddMulticastGroup("Plain", mcast_.Port());
  const int hall = AddZone("Hall", {"MCAST:Plain", "Room12", "Hall"});
  const int quiet = AddZone("Quiet");
  const int id = AddNotification("Lockdown");
  AddSteps(id, false,
           {TTestStep::Sound(hall, "long.wav", "1"),
            TTestStep::Sleep(quiet, "600")});

  ASSERT_NE(control_->StartNotification(id), 0u);
  ASSERT_TRUE(mcast_.Rtp().WaitForCount(5, 10s));
  ASSERT_TRUE(barix_->UdpAudio().WaitForCount(5, 10s));
  const std::optional<std::string> offer = room12_->NextNotPing();
  ASSERT_TRUE(offer.has_value());
  EXPECT_NE(offer->find("long.wav"), std::string::npos) << *offer;

  EXPECT_TRUE(control_->StopAlert());
  // The client is told to stop, and the group's sender ends with the step.
  EXPECT_EQ(room12_->NextNotPing(), std::optional<std::string>(std::string(kPCStop)));
  ASSERT_TRUE(mcast_.Rtp().WaitForQuiet(200ms, 5s)) << "the multicast sound went on after the stop";
  EXPECT_LT(mcast_.Rtp().Count(), 400u);
  ASSERT_TRUE(barix_->UdpAudio().WaitForQuiet(200ms, 5s)) << "the Barix stream went on after the stop";
  EXPECT_LT(barix_->UdpAudio().Count(), 400u);
  ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }));
}

TEST_F(AlertRun, AnAlertThatEndsByItselfClearsTheAlertState) {
  const int relay = AddZone(kRelayZone);
  struct TCase {
    const char* name;
    std::vector<TTestStep> action;
    std::vector<TTestStep> post;
    std::vector<std::string> relayCommands;
  };
  const TCase cases[] = {
      {"no steps", {}, {}, {}},
      {"steps in both lists",
       {TTestStep::Relay(relay, true), TTestStep::Sleep(relay, "0")},
       {TTestStep::Relay(relay, false)},
       {"sk3", "rk3"}},
      {"a repeat to a missing step ends the list",
       {TTestStep::Relay(relay, true), TTestStep::Repeat(relay, 9)},
       {},
       {"sk3"}},
      {"a step whose zone is gone is left out",
       {TTestStep::Sleep(relay + 100, "600"), TTestStep::Relay(relay, false)},
       {},
       {"rk3"}},
      {"message steps and unknown codes take no time",
       {TTestStep::Code(6, relay), TTestStep::Code(7, relay), TTestStep::Code(8, relay),
        TTestStep::Code(42, relay)},
       {},
       {}},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t writesBefore = relays_->Writes().size();
    const int id = AddNotification("Drill " + std::to_string(++n));
    AddSteps(id, false, c.action);
    AddSteps(id, true, c.post);
    const uint64_t run = control_->TryStartNotification(id);
    ASSERT_NE(run, 0u);
    // No SIP monitor runs: the run itself takes the alert off the state.
    ASSERT_TRUE(WaitUntil([&] { return !control_->AlertActive(); }));
    ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }));
    EXPECT_EQ(control_->ActiveRun(), 0u);
    EXPECT_TRUE(gAlertState.TakeAlertFinished());
    std::vector<std::string> written = RelayCommands();
    written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(writesBefore));
    EXPECT_EQ(written, c.relayCommands);
  }
}

TEST_F(AlertRun, TwoActivationsRacingStartOneRun) {
  const int quiet = AddZone("Quiet");
  const int id = AddNotification("Race");
  AddSteps(id, false, {TTestStep::Sleep(quiet, "600")});
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::barrier sync(2);
    uint64_t runs[2] = {0, 0};
    std::thread a([&] {
      sync.arrive_and_wait();
      runs[0] = control_->TryStartNotification(id);
    });
    std::thread b([&] {
      sync.arrive_and_wait();
      runs[1] = control_->TryStartNotification(id);
    });
    a.join();
    b.join();
    EXPECT_EQ((runs[0] != 0) + (runs[1] != 0), 1) << runs[0] << " " << runs[1];
    EXPECT_EQ(control_->ActiveRun(), runs[0] + runs[1]);
    EXPECT_TRUE(control_->StopAlert());
  }
  ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }));
}

// On the driven clock: Lockdown's all-clear sleeps 30 s, then opens relay 3.
// Another alarm started during that sleep opens relay 3 at once and takes
// its first step long before the 30 s are over; the same alarm started
// again cuts its own all-clear whole and keeps relay 3 closed.
TEST_F(AlertRun, AnotherAlarmCutsTheAllClearShortAndTheSameAlarmCutsItsOwnWhole) {
  const int relay = AddZone(kRelayZone);
  const int relay4 = AddZone("USB Relay 4");
  const int lockdown = AddNotification("Lockdown");
  AddSteps(lockdown, false, {TTestStep::Relay(relay, true), TTestStep::Sleep(relay, "600")});
  AddSteps(lockdown, true,
           {TTestStep::Sleep(relay, "30"), TTestStep::Relay(relay, false), TTestStep::Repeat(relay, 1)});
  const int fire = AddNotification("Fire");
  AddSteps(fire, false, {TTestStep::Relay(relay4, true), TTestStep::Sleep(relay4, "600")});
  struct TCase {
    const char* name;
    int next;  // started 1 s into Lockdown's all-clear
    std::vector<std::string> relayCommands;
    const char* logged;
  };
  const TCase cases[] = {
      {"another alarm", fire, {"sk3", "rk3", "sk4"},
       "AlertThread: The post-action steps of Lockdown were cut short: Fire started; what they switch was switched "
       "at once, their sounds and waits left out"},
      {"the same alarm again", lockdown, {"sk3", "sk3"},
       "AlertThread: Lockdown is started again; the post-action steps of its last run end here"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<TDrivenClock>(GetClock()->Now());
    TAlertThreadControl control(clock);
    const size_t before = relays_->Writes().size();
    // One second into the all-clear's sleep.
    const TClock::mono_point stopped = OneSecondIntoTheAllClear(*clock, control, lockdown);
    if (HasFailure()) return;
    const uint64_t run = control.TryStartNotification(c.next);
    ASSERT_NE(run, 0u) << "the start was refused";
    EXPECT_EQ(control.CutShortBy(run), c.next == fire ? "Lockdown" : "");
    EXPECT_EQ(control.ActiveRun(), run);
    ASSERT_TRUE(clock->RunUntil([&] { return relays_->Writes().size() >= before + c.relayCommands.size(); }));
    // The new alarm's first step came before the all-clear's sleep would
    // have ended.
    EXPECT_LT(clock->MonoNow(), stopped + 30s);
    std::vector<std::string> written = RelayCommands();
    written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(written, c.relayCommands);
    // Nothing of the all-clear follows: no opening of relay 3 after the
    // same alarm's new close, no loop of the cut all-clear.
    ASSERT_TRUE(clock->RunUntil([&] { return clock->MonoNow() >= stopped + 40s; }));
    written = RelayCommands();
    written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(written, c.relayCommands);
    control.Shutdown();
  }
  const auto lines = log_.StopAndRead();
  for (const TCase& c : cases) EXPECT_EQ(TTestLog::CountEqual(lines, c.logged), 1) << c.name << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountEqual(lines, "AlertThread: Lockdown post-action step 1 (sleep) cut short: another alert has "
                                        "started"),
            0)
      << "the sleep that played was cut, not one still to come";
}

// On the driven clock: a Barix list's sleep parts and timed relays end on
// another alarm, the same alarm again, a stop and a server stop, long
// before their time, and the list still leaves its devices as it would have
// whole (the strobe off, the horn open); what follows comes at once.
TEST_F(AlertRun, ABarixListsWaitsEndOnACutAStopAndAServerStopAndLeaveItsDevicesAsTheWholeList) {
  const int relay = AddZone(kRelayZone);
  const int relay4 = AddZone("USB Relay 4");
  const int yard = AddZone("Yard", {"Hall"});
  const int lockdown = AddNotification("Lockdown");
  AddSteps(lockdown, false, {TTestStep::Relay(relay, true), TTestStep::Sleep(relay, "600")});
  AddSteps(lockdown, true,
           {TTestStep::Barix(yard, "setio,1,1;sleep,20000;setio,1,0"), TTestStep::Relay(relay, false)});
  const int fire = AddNotification("Fire");
  AddSteps(fire, false, {TTestStep::Relay(relay4, true), TTestStep::Sleep(relay4, "600")});
  const int horn = AddNotification("Horn");
  AddSteps(horn, false, {TTestStep::Barix(yard, "setio,2,300"), TTestStep::Sleep(relay, "600")});
  AddSteps(horn, true, {TTestStep::Relay(relay, false)});
  const int siren = AddNotification("Siren");
  AddSteps(siren, false, {TTestStep::Relay(relay, true), TTestStep::Barix(yard, "setio,1,1;sleep,90000;setio,1,0")});

  enum class TEvent { Start, Stop, ServerStop };
  struct TCase {
    const char* name;
    int notification;
    bool inAllClear;  // stopped first: the list is the all-clear's
    TEvent event;     // 3 s into the list's wait
    int next;         // started by the event
    std::vector<std::string> barix;
    std::vector<std::string> relayCommands;
  };
  const TCase cases[] = {
      {"another alarm during the strobe all-clear", lockdown, true, TEvent::Start, fire,
       {"setio,1,1\r", "setio,1,0\r"}, {"sk3", "rk3", "sk4"}},
      {"the same alarm again during its strobe all-clear", lockdown, true, TEvent::Start, lockdown,
       {"setio,1,1\r", "setio,1,0\r"}, {"sk3", "sk3"}},
      {"a stop during a 30 s horn pulse", horn, false, TEvent::Stop, 0, {"setio,2,300\r", "setio,2,0\r"}, {"rk3"}},
      {"a server stop during a 90 s sleep part", siren, false, TEvent::ServerStop, 0,
       {"setio,1,1\r", "setio,1,0\r"}, {"sk3", "rk3"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<TDrivenClock>(GetClock()->Now());
    TAlertThreadControl control(clock);
    const size_t relaysBefore = relays_->Writes().size();
    const size_t barixBefore = barix_->UdpCommands().Received().size();
    auto barixSent = [&] {
      std::vector<std::string> sent;
      const auto all = barix_->UdpCommands().Received();
      for (size_t i = barixBefore; i < all.size(); ++i) sent.push_back(all[i].data);
      return sent;
    };
    auto relaysWritten = [&] {
      std::vector<std::string> written = RelayCommands();
      written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(relaysBefore));
      return written;
    };
    ASSERT_NE(control.TryStartNotification(c.notification), 0u);
    if (c.inAllClear) {
      ASSERT_TRUE(clock->RunUntil([&] { return relays_->Writes().size() > relaysBefore; }));
      ASSERT_TRUE(control.StopAlert());
    }
    ASSERT_TRUE(clock->RunUntil([&] { return !barixSent().empty(); }));
    const TClock::mono_point listBegan = clock->MonoNow();
    ASSERT_TRUE(clock->RunUntil([&] { return clock->MonoNow() >= listBegan + 3s; }));
    switch (c.event) {
      case TEvent::Start: ASSERT_NE(control.TryStartNotification(c.next), 0u); break;
      case TEvent::Stop: ASSERT_TRUE(control.StopAlert()); break;
      case TEvent::ServerStop: control.Shutdown(); break;
    }
    ASSERT_TRUE(clock->RunUntil([&] {
      return barixSent().size() >= c.barix.size() && relaysWritten().size() >= c.relayCommands.size();
    }));
    EXPECT_LT(clock->MonoNow(), listBegan + 20s) << "the list's wait ran its time";
    EXPECT_EQ(barixSent(), c.barix);
    EXPECT_EQ(relaysWritten(), c.relayCommands);
    control.Shutdown();
  }
}

// On the driven clock: the same alarm started again during its all-clear
// and stopped at once, before or after its new run's first step, again and
// again: its relay ends open every time, and so does the strobe its
// all-clear's Barix list switches.
TEST_F(AlertRun, TheSameAlarmStartedAgainAndStoppedAtOnceLeavesItsRelayOpen) {
  const int relay = AddZone(kRelayZone);
  const int yard = AddZone("Yard", {"Hall"});
  struct TCase {
    const char* name;
    TTestStep firstPostStep;
  };
  const TCase cases[] = {
      {"a sleep in the all-clear", TTestStep::Sleep(relay, "20")},
      {"a Barix list in the all-clear", TTestStep::Barix(yard, "setio,1,1;sleep,20000;setio,1,0")},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = AddNotification("Lockdown " + std::to_string(++n));
    AddSteps(id, false, {TTestStep::Relay(relay, true), TTestStep::Sleep(relay, "600")});
    AddSteps(id, true, {c.firstPostStep, TTestStep::Relay(relay, false)});
    auto clock = std::make_shared<TDrivenClock>(GetClock()->Now());
    TAlertThreadControl control(clock);
    // Two starts and two stops a round: fifty starts of each kind.
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const size_t before = relays_->Writes().size();
      ASSERT_NE(control.TryStartNotification(id), 0u);
      ASSERT_TRUE(clock->RunUntil([&] { return relays_->Writes().size() > before; }));
      ASSERT_TRUE(control.StopAlert());
      ASSERT_NE(control.TryStartNotification(id), 0u);
      ASSERT_TRUE(control.StopAlert());
      ASSERT_TRUE(clock->RunUntil([&] { return !control.RunAlive(); }, 100ms, 60s));
      EXPECT_EQ(RelayCommands().back(), "rk3");
      // The last datagram may still be on its way to the fake's own thread.
      EXPECT_TRUE(WaitUntil([&] {
        const auto barix = barix_->UdpCommands().Received();
        return barix.empty() || barix.back().data == "setio,1,0\r";
      })) << "the strobe was left on";
      EXPECT_TRUE(FlushHeldRelayNotes(std::chrono::seconds(30)));
      EXPECT_FALSE(std::filesystem::exists(HeldRelaysFile())) << ReadFileText(HeldRelaysFile());
    }
    control.Shutdown();
  }
}

// On the driven clock: Lockdown's all-clear jumps ahead over a step to the
// one that opens relay 3. Cut by Fire, or ended at a jump by a stop that
// finds no alert, it still follows the jump ahead, and no line says it ran
// whole when it did not.
TEST_F(AlertRun, AnAllClearFollowsAJumpAheadToTheOutputsPastItWhateverEndsItsLoops) {
  const int relay = AddZone(kRelayZone);
  const int relay4 = AddZone("USB Relay 4");
  const int lockdown = AddNotification("Lockdown");
  AddSteps(lockdown, false, {TTestStep::Relay(relay, true), TTestStep::Sleep(relay, "600")});
  AddSteps(lockdown, true,
           {TTestStep::Sleep(relay, "30"), TTestStep::Repeat(relay, 4), TTestStep::Sleep(relay, "30"),
            TTestStep::Relay(relay, false)});
  const int fire = AddNotification("Fire");
  AddSteps(fire, false, {TTestStep::Relay(relay4, true), TTestStep::Sleep(relay4, "600")});
  struct TCase {
    const char* name;
    bool fire;  // else a second stop
    std::vector<std::string> relayCommands;
  };
  const TCase cases[] = {
      {"cut by another alarm", true, {"sk3", "rk3", "sk4"}},
      {"a stop that finds no alert", false, {"sk3", "rk3"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<TDrivenClock>(GetClock()->Now());
    TAlertThreadControl control(clock);
    const size_t before = relays_->Writes().size();
    OneSecondIntoTheAllClear(*clock, control, lockdown);
    if (HasFailure()) return;
    if (c.fire)
      ASSERT_NE(control.TryStartNotification(fire), 0u);
    else
      ASSERT_FALSE(control.StopAlert());
    ASSERT_TRUE(clock->RunUntil([&] { return relays_->Writes().size() >= before + c.relayCommands.size(); }));
    std::vector<std::string> written = RelayCommands();
    written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(written, c.relayCommands);
    control.Shutdown();
  }
  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountContaining(lines, "have run whole"), 0) << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "waits for the post-action steps of"), 0) << TTestLog::Joined(lines);
}

// On the real clock: the all-clear plays a 30 s sound, then opens relay 3.
// Fire started while it plays silences it, and relay 3 is open before
// Fire's first packet reaches its zone.
TEST_F(AlertRun, AnotherAlarmSilencesTheAllClearAndItsRelayOpensBeforeTheAlarmSounds) {
  Wav("allclear.wav", 30.0);
  Wav("fire.wav", 0.3);
  TRtpCapture fireGroup;
  AddMulticastGroup("AllClear", mcast_.Port());
  AddMulticastGroup("FireGroup", fireGroup.Port());
  const int hall = AddZone("Hall", {"MCAST:AllClear"});
  const int yard = AddZone("Yard", {"MCAST:FireGroup"});
  const int relay = AddZone(kRelayZone);
  const int lockdown = AddNotification("Lockdown");
  AddSteps(lockdown, false, {TTestStep::Relay(relay, true), TTestStep::Sleep(relay, "600")});
  AddSteps(lockdown, true, {TTestStep::Sound(hall, "allclear.wav", "0"), TTestStep::Relay(relay, false)});
  const int fire = AddNotification("Fire");
  AddSteps(fire, false, {TTestStep::Sound(yard, "fire.wav", "0")});

  TArrivalOrder order;
  order.Watch("relay opened", [&] { return !RelayCommands().empty() && RelayCommands().back() == "rk3"; });
  order.Watch("fire sounds", [&] { return fireGroup.Rtp().Count() > 0; });
  ASSERT_NE(control_->TryStartNotification(lockdown), 0u);
  ASSERT_TRUE(WaitUntil([&] { return !RelayCommands().empty() && RelayCommands().back() == "sk3"; }));
  order.Start();
  ASSERT_TRUE(control_->StopAlert());
  ASSERT_TRUE(mcast_.Rtp().WaitForCount(5, 10s));
  ASSERT_NE(control_->TryStartNotification(fire), 0u);
  ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }, 60s));
  order.Stop();
  EXPECT_EQ(order.Order(), (std::vector<std::string>{"relay opened", "fire sounds"}));
  EXPECT_EQ(RelayCommands(), (std::vector<std::string>{"sk3", "rk3"}));
  // 30 s of 20 ms packets, had it played whole.
  EXPECT_LT(mcast_.Rtp().Count(), 750u) << "the all-clear played on under the alarm";
  EXPECT_FALSE(gAlertState.ZoneTaken(hall)) << "an ended alert holds its zone";
  EXPECT_FALSE(gAlertState.ZoneTaken(yard)) << "an ended alert holds its zone";
  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountContaining(lines, "The post-action steps of Lockdown were cut short: Fire started"), 1)
      << TTestLog::Joined(lines);
}

// A live page to zone A shares a group with zone B. While Fire sounds on B
// the group is the alarm's and the page keeps its own group; once the alarm
// has ended the page gets the group back.
TEST_F(AlertRun, AnAlarmHoldsItsZonesDevicesOverALivePageUntilItEnds) {
  Wav("fire.wav", 0.5);
  TRtpCapture own;
  AddMulticastGroup("Shared", mcast_.Port());
  AddMulticastGroup("Own", own.Port());
  const int a = AddZone("A", {"MCAST:Shared", "MCAST:Own"});
  const int b = AddZone("B", {"MCAST:Shared"});
  const int fire = AddNotification("Fire");
  AddSteps(fire, false, {TTestStep::Sound(b, "fire.wav", "0")});
  std::vector<std::string> shared, pageDevices;
  {
    TThreadDB db;
    shared = ReadZoneDeviceKeys(db, b);
    pageDevices = ReadZoneDeviceKeys(db, a);
  }
  ASSERT_EQ(shared.size(), 1u);
  ASSERT_EQ(pageDevices.size(), 2u);
  const std::string ownGroup = pageDevices[0] == shared[0] ? pageDevices[1] : pageDevices[0];
  auto page = TPageDeviceHold::Take("a page to zone A", pageDevices);
  ASSERT_TRUE(TPageDeviceHold::PagePlaysOn(shared[0]));

  TArrivalOrder order;
  order.Watch("the alarm sounds", [&] { return mcast_.Rtp().Count() > 0; });
  order.Watch("the page has lost the group", [&] { return !page->Holds(shared[0]); });
  order.Start();
  ASSERT_NE(control_->TryStartNotification(fire), 0u);
  ASSERT_TRUE(mcast_.Rtp().WaitForCount(1, 10s));
  EXPECT_FALSE(page->Holds(shared[0])) << "the page plays on the alarm's group";
  EXPECT_FALSE(TPageDeviceHold::PagePlaysOn(shared[0]));
  EXPECT_TRUE(page->Holds(ownGroup)) << "the page lost a group the alarm does not play on";
  ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }, 60s));
  order.Stop();
  EXPECT_EQ(order.Order(), (std::vector<std::string>{"the page has lost the group", "the alarm sounds"}));
  EXPECT_TRUE(page->Holds(shared[0])) << "the group never came back to the page";
}

TEST_F(AlertRun, ThePostActionStepsCountAsTheAlertForTheBells) {
  TRtpCapture bellGroup;
  AddMulticastGroup("BellGroup", bellGroup.Port());
  Wav("bell.wav", 0.5);
  const int relay = AddZone(kRelayZone);
  const int gym = AddZone("Gym", {"MCAST:BellGroup"});
  const int id = AddNotification("Lockdown");
  AddSteps(id, false, {TTestStep::Sleep(relay, "600")});
  AddSteps(id, true, {TTestStep::Sleep(relay, "600")});
  auto ringBell = [&] {
    TSoundThreadParams bellParams;
    bellParams.zoneid = gym;
    bellParams.soundfile = "bell.wav";
    bellParams.belltime = GetClock()->Now();
    const auto claim =
        gSoundSlots().Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots, bellParams.zoneid);
    EXPECT_TRUE(claim);
    const auto bell = TSoundThread::Start(gSoundSlots(), claim, bellParams);
    EXPECT_TRUE(WaitUntil([&] { return bell->Finished(); }));
    bell->Join();
  };
  ASSERT_NE(control_->TryStartNotification(id), 0u);
  ASSERT_TRUE(control_->StopAlert());
  ASSERT_TRUE(gAlertState.AlertOrClosingSteps());
  ringBell();
  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "Alert in progress.  Skipping scheduled bell"), 1) << TTestLog::Joined(lines);
  EXPECT_EQ(bellGroup.Rtp().Count(), 0u) << "a bell played over the all-clear";
  // Once the run has ended, bells ring again.
  control_->Shutdown();
  control_->Reopen();
  EXPECT_FALSE(gAlertState.AlertOrClosingSteps());
  ringBell();
  EXPECT_GT(bellGroup.Rtp().Count(), 0u);
}

TEST_F(AlertRun, APostActionStepThatCannotRunIsLoggedAndTheNextRuns) {
  Wav("allclear.wav", 0.1);
  const int relay = AddZone(kRelayZone);
  const int hall = AddZone("Hall");
  const int gone = AddZone("Annexe");
  const int id = AddNotification("Lockdown");
  AddSteps(id, false, {TTestStep::Sleep(relay, "600")});
  AddSteps(id, true,
           {TTestStep::Sound(gone, "allclear.wav", "0"), TTestStep::Sound(hall, "missing.wav", "0"),
            TTestStep::Relay(relay, false)});
  TQuery del("delete from zone where zoneid=:zoneid");
  del.Bind("zoneid", gone);
  ASSERT_TRUE(GlobalDB().DBRunCommand(del));
  ASSERT_NE(control_->TryStartNotification(id), 0u);
  ASSERT_TRUE(control_->StopAlert());
  ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }));
  EXPECT_EQ(RelayCommands(), std::vector<std::string>{"rk3"});
  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "AlertThread: Lockdown post-action step 1 skipped: its zone (id " +
                                            std::to_string(gone) + ") no longer exists"),
            1)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "AlertThread: Lockdown post-action step 2 skipped: sound file "), 1);
  EXPECT_EQ(TTestLog::CountContaining(lines, "missing.wav not found"), 1);
}

TEST_F(AlertRun, WhatTheStepsClosedAStopOfTheServerOpensAndARunThatEndsByItselfLeavesAsSet) {
  const int relay = AddZone(kRelayZone);
  struct TCase {
    const char* name;
    std::vector<TTestStep> action;
    bool endsByItself;
    std::vector<std::string> relayCommands;  // the server's stop included
  };
  const TCase cases[] = {
      {"a stop of the server opens the relay the alert closed",
       {TTestStep::Relay(relay, true), TTestStep::Sleep(relay, "600")}, false, {"sk3", "rk3"}},
      {"a relay the alert's own step opened again is not written twice",
       {TTestStep::Relay(relay, true), TTestStep::Relay(relay, false), TTestStep::Sleep(relay, "600")}, false,
       {"sk3", "rk3"}},
      {"an alert that ends by itself leaves its relay as its steps set it",
       {TTestStep::Relay(relay, true)}, true, {"sk3"}},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = relays_->Writes().size();
    const int id = AddNotification("Lockdown " + std::to_string(++n));
    AddSteps(id, false, c.action);
    ASSERT_NE(control_->TryStartNotification(id), 0u);
    if (c.endsByItself) {
      ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }));
    }
    // What the steps write comes before the server's stop.
    const size_t byTheSteps = c.relayCommands.size() - (c.endsByItself || c.action.size() > 2 ? 0 : 1);
    ASSERT_TRUE(WaitUntil([&] { return relays_->Writes().size() >= before + byTheSteps; }));
    // The note of a closed relay names the alert while it holds it; a relay
    // opened again leaves the note just after its write.
    const bool holds = RelayCommands().back() == "sk3" && !c.endsByItself;
    const std::string note = "alert -1 3 USB Relay 3\tLockdown " + std::to_string(n);
    EXPECT_TRUE(WaitUntil([&] { return (ReadFileText(HeldRelaysFile()).find(note) != std::string::npos) == holds; }))
        << ReadFileText(HeldRelaysFile());
    control_->Shutdown();
    control_->Reopen();
    std::vector<std::string> written = RelayCommands();
    written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(written, c.relayCommands);
    EXPECT_TRUE(FlushHeldRelayNotes(std::chrono::seconds(30)));
    EXPECT_FALSE(std::filesystem::exists(HeldRelaysFile())) << ReadFileText(HeldRelaysFile());
  }
  const auto lines = log_.StopAndRead();
  EXPECT_EQ(TTestLog::CountEqual(lines, "AlertThread: USB relay USB Relay 3 closed by Lockdown 1 opened: the server is "
                                        "stopping"),
            1)
      << TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "opened: the server is stopping"), 1);
}

TEST_F(AlertRun, ASleepStepWaitsItsSecondsAndATenthOnTheClock) {
  const int relay = AddZone(kRelayZone);
  struct TCase {
    const char* sleepseconds;
    std::chrono::milliseconds waited;
  };
  const TCase cases[] = {{"5", 5100ms}, {"0", 100ms}, {"-1", 0ms}, {"soon", 100ms}};
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string("sleep ") + c.sleepseconds);
    auto clock = std::make_shared<TDrivenClock>(GetClock()->Now());
    TAlertThreadControl control(clock);
    const size_t before = relays_->Writes().size();
    const int id = AddNotification("Pause " + std::to_string(++n));
    AddSteps(id, false,
             {TTestStep::Relay(relay, true),
              TTestStep::Sleep(relay, c.sleepseconds),
              TTestStep::Relay(relay, false)});
    const TClock::mono_point start = clock->MonoNow();
    ASSERT_NE(control.StartNotification(id), 0u);
    ASSERT_TRUE(clock->RunUntil([&] { return relays_->Writes().size() >= before + 2; }));
    const auto waited = clock->MonoNow() - start;
    EXPECT_GE(waited, c.waited);
    EXPECT_LT(waited, c.waited + 100ms);
    ASSERT_TRUE(clock->RunUntil([&] { return !control.RunAlive(); }));
  }
}

// The alert thread held in its long sleep step, at its read of the clock's
// wake count or at its wait, while the alarm is stopped: released, the run
// ends and its all-clear opens the relay within seconds of the clock, with
// the sleep's ten minutes far off.
TEST_F(AlertRun, AStopWhileTheSleepingAlertIsHeldEndsTheSleepAtOnce) {
  const int relay = AddZone(kRelayZone);
  int n = 0;
  for (const THeldClock::TAt at : {THeldClock::TAt::WakeCountRead, THeldClock::TAt::Wait}) {
    SCOPED_TRACE(at == THeldClock::TAt::Wait ? "held at the wait" : "held at the count");
    auto clock = std::make_shared<THeldClock>(GetClock()->Now(), at, std::chrono::seconds(60));
    TAlertThreadControl control(clock);
    const size_t before = relays_->Writes().size();
    const int id = AddNotification("Held " + std::to_string(++n));
    AddSteps(id, false, {TTestStep::Relay(relay, true), TTestStep::Sleep(relay, "600")});
    AddSteps(id, true, {TTestStep::Relay(relay, false)});
    ASSERT_NE(control.StartNotification(id), 0u);
    ASSERT_TRUE(WaitUntil([&] { return clock->Armed(); }));
    // Another owner's wake brings the sleeper round to look again.
    clock->Wake();
    ASSERT_TRUE(clock->WaitHeld());
    EXPECT_TRUE(control.StopAlert());
    clock->Release();
    // The all-clear begins after a tenth of a second on the clock; ten
    // seconds of it are far short of what is left of the sleep.
    for (int i = 0; i < 100 && control.RunAlive(); ++i) {
      clock->Advance(100ms);
      WaitUntil([&] { return !control.RunAlive(); }, 20ms);
    }
    ASSERT_FALSE(control.RunAlive()) << "the stop was lost: the sleep runs on";
    std::vector<std::string> written = RelayCommands();
    written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(written, (std::vector<std::string>{"sk3", "rk3"}));
    control.Shutdown();
  }
}

TEST_F(AlertRun, ALoopOfStepsThatTakeNoTimeNapsOnEachJump) {
  const int relay = AddZone(kRelayZone);
  const int id = AddNotification("Blink");
  AddSteps(id, false, {TTestStep::Relay(relay, true), TTestStep::Repeat(relay, 1)});
  // The clock moves only when the test moves it: a loop that spun would
  // write the relay without end in between.
  auto clock = std::make_shared<TManualClock>(GetClock()->Now());
  TAlertThreadControl control(clock);
  ASSERT_NE(control.StartNotification(id), 0u);
  for (size_t writes = 2; writes <= 5; ++writes) {
    ASSERT_TRUE(WaitUntil([&] { return relays_->Writes().size() >= writes; }));
    EXPECT_EQ(relays_->Writes().size(), writes);
    clock->Advance(TAlertThread::kRepeatNap);
  }
  EXPECT_TRUE(control.StopAlert());
  control.Shutdown();
}

// Background sounds hold a place only while they play: a list that repeats
// short ones never meets the limit; sounds that all play at once meet it
// only beyond it.
TEST_F(AlertRun, OnlyBackgroundSoundsThatStillPlayCountAgainstTheLimit) {
  Wav("chime.wav", 0.1);
  // Long enough that all of them still play once the last one is due, on
  // however slow a machine.
  Wav("long.wav", 60.0);
  AddMulticastGroup("Many", mcast_.Port());
  const int many = AddZone("Many", {"MCAST:Many"});
  const int nowhere = AddZone("Nowhere");
  struct TCase {
    const char* name;
    std::vector<TTestStep> steps;
    int playing;   // "Playing" lines to wait for
    int warnings;  // of the limit
  };
  std::vector<TTestStep> repeating(12, TTestStep::Sound(nowhere, "chime.wav", "1"));
  repeating.push_back(TTestStep::Sleep(nowhere, "0"));
  repeating.push_back(TTestStep::Repeat(nowhere, 1));
  std::vector<TTestStep> overLimit(TAlertThread::kMaxEventThreads + 1, TTestStep::Sound(many, "long.wav", "1"));
  const TCase cases[] = {
      {"ended sounds of a repeating list", repeating, 12 * 6, 0},
      // The one over the limit waits for a place, and is not said to play
      // before it has one.
      {"one sound over the limit, all playing", overLimit, TAlertThread::kMaxEventThreads, 1},
  };
  const auto logged = [](const std::string& part) {
    FlushLog();
    return TTestLog::CountContaining(AllLineTexts(std::filesystem::path(gAppDir()) / "logs"), part);
  };
  const std::string warning = "Warning: Maximum number of event threads started";
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int playingBefore = logged("AlertThread: Playing /");
    const int warningsBefore = logged(warning);
    const int id = AddNotification("Sounds " + std::to_string(++n));
    AddSteps(id, false, c.steps);
    ASSERT_NE(control_->TryStartNotification(id), 0u);
    ASSERT_TRUE(WaitUntil([&] { return logged("AlertThread: Playing /") - playingBefore >= c.playing; }, 60s));
    if (c.warnings > 0) {
      ASSERT_TRUE(WaitUntil([&] { return logged(warning) - warningsBefore >= c.warnings; }, 60s));
    }
    ASSERT_TRUE(control_->StopAlert());
    ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }, 60s));
    EXPECT_EQ(logged(warning) - warningsBefore, c.warnings);
    if (c.warnings > 0) {
      EXPECT_EQ(logged("AlertThread: Playing /") - playingBefore, c.playing);
    }
  }
}

TEST_F(AlertRun, ShutdownEndsTheRunningAlertAndJoinsIt) {
  const int quiet = AddZone("Quiet");
  const int id = AddNotification("Long");
  AddSteps(id, false, {TTestStep::Sleep(quiet, "600")});
  AddSteps(id, true, {TTestStep::Sleep(quiet, "600")});
  // The program's steps, with only the alert's doing anything.
  auto host = MakeServerHost();
  for (const std::string& name : ServerStopOrder())
    if (name != "Alert") host->SetStep(name, {}, {});
  host->Start();
  ASSERT_NE(gAlertControl()->StartNotification(id), 0u);
  ASSERT_TRUE(control_->RunAlive());
  host->Stop();
  EXPECT_FALSE(control_->RunAlive());
  EXPECT_FALSE(control_->AlertActive());
  EXPECT_FALSE(gAlertState.TakeAlertFinished());
  // A trigger that stops after the alerts cannot start a run that would
  // outlive the outputs; a new start of the server lets alerts run again.
  EXPECT_EQ(gAlertControl()->TryStartNotification(id), 0u);
  EXPECT_EQ(gAlertControl()->StartNotification(id), 0u);
  EXPECT_FALSE(control_->RunAlive());
  EXPECT_FALSE(control_->AlertActive());
  host->Start();
  ASSERT_NE(gAlertControl()->TryStartNotification(id), 0u);
  EXPECT_TRUE(control_->AlertActive());
  host->Stop();
  EXPECT_FALSE(control_->RunAlive());
}

TEST_F(AlertRun, WithSeveralControllersARelayStepWritesToTheControllerItsZoneNames) {
  relays_->AddController("R2");
  for (const char* serial : {"R1", "R2"}) {
    TQuery q("insert into usbrelay (serialnumber, relaycount) values (:serial, 8)");
    q.Bind("serial", serial);
    Insert(q);
  }
  gSettings.SetEnableMultipleUSBRelays(true);
  ASSERT_TRUE(OpenUSBRelays());
  const int second = AddZone("USB Relay 2-3");
  const int missing = AddZone("USB Relay 9-1");
  const int id = AddNotification("Doors");
  AddSteps(id, false, {TTestStep::Relay(missing, true), TTestStep::Relay(second, true)});
  ASSERT_NE(control_->StartNotification(id), 0u);
  ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }));
  // Controller 9 does not exist: nothing is written for it and the alert goes on.
  const std::vector<TRecordingRelayDriver::TWrite> expected{{"R2", "sk3", kUSBRelayWriteTimeout}};
  EXPECT_EQ(relays_->Writes(), expected);
}

TEST(AlertRelayZones, RelayZoneNamesNameTheirRelay) {
  struct TCase {
    const char* zone;
    bool multiple;
    bool ok;
    int deviceid;
    int relay;
  };
  const TCase cases[] = {
      {"USB Relay 3", false, true, -1, 3},
      {"USB Relay 0", false, true, -1, 0},
      {"USB Relay", false, false, 0, 0},
      {"USB Relay x", false, false, 0, 0},
      {"USB Relay 2-3", true, true, 2, 3},
      {"USB Relay  12-7", true, true, 12, 7},
      {"USB Relay 3", true, false, 0, 0},
      {"USB Relay -3", true, false, 0, 0},
      {"USB Relay a-3", true, false, 0, 0},
      {"", true, false, 0, 0},
  };
  for (const TCase& c : cases) {
    int deviceid = 0;
    int relay = 0;
    const bool ok = ParseRelayZone(c.zone, c.multiple, deviceid, relay);
    EXPECT_EQ(ok, c.ok) << c.zone << (c.multiple ? " (several)" : " (one)");
    if (ok && c.ok) {
      EXPECT_EQ(deviceid, c.deviceid) << c.zone;
      EXPECT_EQ(relay, c.relay) << c.zone;
    }
  }
}
