#include "playback/relaybells.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bellclock.h"
#include "core/dummy.h"
#include "core/globaldb.h"
#include "core/thmessagelist.h"
#include "logcapture.h"
#include "platform/logfiles.h"
#include "playback/soundthread.h"
#include "zonetestutil.h"

using namespace std::chrono_literals;

namespace {

// A relay switch that notes each call with the bell clock's time; it can
// refuse every call, as a controller that is missing does.
class TNotingRelaySwitch final : public TBellRelaySwitch {
 public:
  struct TCall {
    std::string zone;
    bool close = false;
    TClock::time_point at{};
    bool operator==(const TCall&) const = default;
  };
  TNotingRelaySwitch(std::shared_ptr<TClock> clock, bool refuse) : clock_(std::move(clock)), refuse_(refuse) {}

  bool SwitchZoneRelay(const std::string& zonename, bool close, std::string& reason) override {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back({zonename, close, clock_->Now()});
    if (refuse_) reason = "controller unplugged";
    return !refuse_;
  }
  std::vector<TCall> Calls() const {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }

 private:
  std::shared_ptr<TClock> clock_;
  const bool refuse_;
  mutable std::mutex lock_;
  std::vector<TCall> calls_;
};

// A program folder with its database and log, on a bell clock that runs as
// the bell needs it; bells run in the fixture's own slot table.
class RelayBellPlayback : public ::testing::Test {
 protected:
  RelayBellPlayback() : clockScope_(LocalTime(2024, 3, 4, 10, 0, 0)) {}

  void SetUp() override {
    ASSERT_TRUE(OpenGlobalDatabase());
    CreateHiddenForm();
    CreateMessageList();
  }
  void TearDown() override {
    slots_.StopAll(true);
    SetBellRelaySwitch(nullptr);
    FreeMessageList();
    FreeHiddenForm();
    CloseGlobalDatabase();
  }

  std::shared_ptr<TSoundThread> StartBell(int zone, const std::string& value) {
    TSoundThreadParams p;
    p.zoneid = zone;
    p.soundfile = value;
    p.belltime = clock().Now();
    const auto claim = slots_.Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots, zone);
    EXPECT_TRUE(claim);
    return TSoundThread::Start(slots_, claim, std::move(p));
  }

  TDrivenClock& clock() { return clockScope_.clock(); }

  TTestLog log_;  // first: its program folder is the one everything else uses
  TDrivenClockScope clockScope_;
  TSoundSlotTable slots_;
};

}  // namespace

// A pulse holds the relay closed for its seconds on the bell's clock; a
// switch that refuses the close gets no open and the bell does not count as
// rung; without a switch nothing is tried. None of them plays a sound.
TEST_F(RelayBellPlayback, RelayBellSwitchesOnTheBellClock) {
  using TCall = TNotingRelaySwitch::TCall;
  struct TCase {
    const char* name;
    std::string value;
    bool plugged;
    bool refuse;
    std::vector<std::pair<bool, std::chrono::seconds>> calls;  // close?, seconds after the bell
    std::string line;                                          // after "...: USB relay <zone>: "
    bool rung;
  };
  const TCase cases[] = {
      {"pulse of 7 s", "7", true, false, {{true, 0s}, {false, 7s}}, "opened", true},
      {"longest pulse", "3600", true, false, {{true, 0s}, {false, 3600s}}, "opened", true},
      {"close refused", "7", true, true, {{true, 0s}}, "not switched: controller unplugged", false},
      {"no switch plugged in", "-1", false, false, {},
       "not switched: no USB relay controller support is running", false},
      {"text in place of a value", "bell.wav", true, false, {},
       "nothing switched: \"bell.wav\" is no relay action (1 to 3600 seconds, -1 close, -2 open)", false},
      {"a value with a line break", "5\nSoundThread[9]: forged", true, false, {},
       "nothing switched: \"5\\nSoundThread[9]: forged\" is no relay action (1 to 3600 seconds, -1 close, -2 open)",
       false},
  };
  std::vector<std::string> zones;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    // A zone of its own, so each case's log lines are its own.
    zones.push_back("USB Relay " + std::to_string(i));
    const int zone = AddTestZone(zones[i], {});
    auto relays = std::make_shared<TNotingRelaySwitch>(clockScope_.ptr(), c.refuse);
    SetBellRelaySwitch(c.plugged ? relays : nullptr);
    const TClock::time_point start = clock().Now();
    auto bell = StartBell(zone, c.value);
    // Steps as long as the pulse: time jumps straight to the bell's wake-up.
    ASSERT_TRUE(clock().RunUntil([&] { return bell->Finished(); }, 3600s)) << c.name;
    bell->Join();
    std::vector<TCall> expected;
    for (const auto& [close, after] : c.calls) expected.push_back({zones[i], close, start + after});
    EXPECT_EQ(relays->Calls(), expected) << c.name;
  }

  const auto lines = log_.StopAndRead();
  const std::string all = TTestLog::Joined(lines);
  EXPECT_EQ(TTestLog::CountContaining(lines, "Playing"), 0) << all;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    const std::string prefix = "SoundThread[1]: USB relay " + zones[i] + ": ";
    EXPECT_EQ(TTestLog::CountEqual(lines, prefix + c.line), 1) << c.name << "\n" << all;
    EXPECT_EQ(TTestLog::CountEqual(lines, prefix + "closed"), c.calls.empty() || c.refuse ? 0 : 1) << c.name;
    EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[1]: Finished event for zone: " + zones[i]), c.rung ? 1 : 0)
        << c.name;
  }
}

// A stop (a newer bell for the zone, an alert, STOPACTIVEBELLS, shutdown)
// opens the relay at once, with no time passing on the bell's clock.
TEST_F(RelayBellPlayback, StoppedPulseOpensItsRelayAtOnce) {
  using TCall = TNotingRelaySwitch::TCall;
  auto relays = std::make_shared<TNotingRelaySwitch>(clockScope_.ptr(), false);
  SetBellRelaySwitch(relays);
  const int zone = AddTestZone("USB Relay 2-5", {});
  const TClock::time_point start = clock().Now();
  auto bell = StartBell(zone, "600");
  ASSERT_TRUE(clock().RunUntil([&] { return relays->Calls().size() == 1; }, 1s));
  // Some of the pulse goes by, not a whole number of seconds.
  ASSERT_TRUE(clock().RunUntil([&] { return clock().Now() >= start + 1300ms; }, 100ms));
  const TClock::time_point stoppedAt = clock().Now();
  ASSERT_LT(stoppedAt, start + 600s);

  bell->RequestStop();
  auto joined = std::async(std::launch::async, [&] { bell->Join(); });
  ASSERT_EQ(joined.wait_for(30s), std::future_status::ready) << "a stopped relay bell kept waiting";
  EXPECT_EQ(relays->Calls(), (std::vector<TCall>{{"USB Relay 2-5", true, start}, {"USB Relay 2-5", false, stoppedAt}}));
  const auto lines = log_.StopAndRead();
  // The time it really held, to the millisecond, not whole seconds cut down.
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(stoppedAt - start);
  EXPECT_EQ(TTestLog::CountEqual(lines, "SoundThread[1]: USB relay USB Relay 2-5: bell stopped after " +
                                            HeldSecondsText(held) + " of 600 seconds"),
            1)
      << TTestLog::Joined(lines);
}

// Which bells switch no relay (and so leave a ringing relay bell of their
// zone alone), and how a held time reads in the log.
TEST(RelayBellValues, BellsThatSwitchNothingAndHeldTimes) {
  struct TCase {
    const char* zone;
    const char* value;
    const char* playlist;
    bool nothing;
  };
  const TCase cases[] = {
      {"USB Relay 3", "abc", "", true},     {"USB Relay 3", "-3", "", true},
      {"USB Relay 1-3", "0", "", true},     {"USB Relay 3", "10", "", false},
      {"USB Relay 3", "-1", "", false},     {"USB Relay 3", "-2", "", false},
      {"Hall", "abc", "", false},           {"USB Relay 3", "abc", "list.m3u", false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(SwitchesNoRelay(c.zone, c.value, c.playlist, ""), c.nothing) << c.zone << " / " << c.value;
  const std::pair<long long, const char*> held[] = {{0, "0.000"}, {7, "0.007"}, {2997, "2.997"}, {10000, "10.000"}};
  for (const auto& [ms, text] : held) EXPECT_EQ(HeldSecondsText(std::chrono::milliseconds(ms)), text);
}
