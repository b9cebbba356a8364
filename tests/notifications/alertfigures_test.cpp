// Measuring runs, not tests: they print how late an alarm's outputs come on
// real loopback sockets and the recording relay driver, on the real clock.
// Run by hand: tolvex_tests_notifications --gtest_also_run_disabled_tests
// --gtest_filter='AlertFigures.*'
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "alerttestfixture.h"

using namespace std::chrono_literals;

namespace {

using TSteady = std::chrono::steady_clock;

double Ms(TSteady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class AlertFigures : public AlertTestFixture {
 protected:
  // When the relay command last written first became command.
  TSteady::time_point WaitForRelay(const std::string& command, std::size_t after) {
    const auto giveUp = TSteady::now() + 60s;
    while (TSteady::now() < giveUp) {
      const auto w = relays_->Writes();
      for (std::size_t i = after; i < w.size(); ++i)
        if (w[i].command == command) return TSteady::now();
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << command << " never written";
    return TSteady::now();
  }
};

}  // namespace

TEST_F(AlertFigures, DISABLED_AnotherAlarmOneSecondIntoAThirtySecondAllClear) {
  Wav("allclear.wav", 30.0);
  Wav("fire.wav", 1.0);
  TRtpCapture fireGroup;
  AddMulticastGroup("AllClear", mcast_.Port());
  AddMulticastGroup("FireGroup", fireGroup.Port());
  const int hall = AddZone("Hall", {"MCAST:AllClear"});
  const int yard = AddZone("Yard", {"MCAST:FireGroup"});
  const int relay2 = AddZone("USB Relay 2");
  const int relay4 = AddZone("USB Relay 4");
  struct TCase {
    const char* name;
    TTestStep wait;
  };
  const TCase cases[] = {{"sound", TTestStep::Sound(hall, "allclear.wav", "0")},
                         {"sleep", TTestStep::Sleep(hall, "30")}};
  int n = 0;
  for (const TCase& c : cases) {
    ++n;
    const int lockdown = AddNotification("Lockdown " + std::to_string(n));
    AddSteps(lockdown, false, {TTestStep::Relay(relay2, true), TTestStep::Sleep(relay2, "600")});
    AddSteps(lockdown, true, {c.wait, TTestStep::Relay(relay2, false)});
    const int fire = AddNotification("Fire " + std::to_string(n));
    AddSteps(fire, false, {TTestStep::Relay(relay4, true), TTestStep::Sound(yard, "fire.wav", "0")});
    const std::size_t before = relays_->Writes().size();
    fireGroup.Rtp().Clear();
    ASSERT_NE(control_->TryStartNotification(lockdown), 0u);
    WaitForRelay("sk2", before);
    ASSERT_TRUE(control_->StopAlert());
    std::this_thread::sleep_for(1s);
    const std::size_t atFire = relays_->Writes().size();
    const TSteady::time_point request = TSteady::now();
    ASSERT_NE(control_->TryStartNotification(fire), 0u);
    const TSteady::time_point opened = WaitForRelay("rk2", atFire);
    const TSteady::time_point fireRelay = WaitForRelay("sk4", atFire);
    ASSERT_TRUE(fireGroup.Rtp().WaitForCount(1, 10s));
    const TSteady::time_point firstPacket = fireGroup.Rtp().Datagrams().front().arrival;
    std::printf("FIGURE all-clear %s: relay 2 open %.1f ms, Fire's relay %.1f ms, Fire's first packet %.1f ms "
                "after the request\n",
                c.name, Ms(opened - request), Ms(fireRelay - request), Ms(firstPacket - request));
    ASSERT_TRUE(control_->StopAlert());
    ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }, 60s));
  }
}

// Every zone its own multicast group; the spread of their first packets
// in each cycle of a repeating alert of background sounds.
TEST_F(AlertFigures, DISABLED_FirstPacketsOfManyZonesAndOfEachCycle) {
  Wav("tone.wav", 3.0);
  struct TCase {
    const char* name;
    int zones;
    int cycles;
  };
  const TCase cases[] = {{"3 zones, repeating for 60 s", 3, 12}, {"11 zones", 11, 1}, {"20 zones", 20, 1}};
  int n = 0;
  for (const TCase& c : cases) {
    ++n;
    std::vector<std::unique_ptr<TRtpCapture>> groups;
    std::vector<TTestStep> steps;
    for (int z = 0; z < c.zones; ++z) {
      groups.push_back(std::make_unique<TRtpCapture>());
      const std::string name = "G" + std::to_string(n) + "-" + std::to_string(z);
      AddMulticastGroup(name, groups.back()->Port());
      steps.push_back(TTestStep::Sound(AddZone("Z" + name, {"MCAST:" + name}), "tone.wav", "1"));
    }
    const int quiet = AddZone("Quiet " + std::to_string(n));
    // 3 s sounds in the background, a 2 s sleep: each cycle is 5 s long
    // and starts after the last one's sounds have ended.
    steps.push_back(TTestStep::Sleep(quiet, "5"));
    steps.push_back(TTestStep::Repeat(quiet, 1));
    const int id = AddNotification("Zones " + std::to_string(n));
    AddSteps(id, false, steps);
    ASSERT_NE(control_->TryStartNotification(id), 0u);
    std::this_thread::sleep_for(std::chrono::seconds(5 * c.cycles + 2));
    ASSERT_TRUE(control_->StopAlert());
    ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }, 60s));
    // Where each zone's sounds began: a packet after a gap of over 0.7 s
    // (the 3 s sound is sent in about 4 s; a cycle is 5.1 s).
    std::vector<std::vector<TSteady::time_point>> starts;
    for (const auto& g : groups) {
      starts.emplace_back();
      const auto d = g->Rtp().Datagrams();
      for (std::size_t i = 0; i < d.size(); ++i)
        if (i == 0 || d[i].arrival - d[i - 1].arrival > 700ms) starts.back().push_back(d[i].arrival);
    }
    double worst = 0;
    for (std::size_t cycle = 0; cycle < starts[0].size(); ++cycle) {
      // Each zone's start nearest to the first zone's in this cycle.
      TSteady::time_point lo = starts[0][cycle], hi = starts[0][cycle];
      for (const auto& zone : starts) {
        if (zone.empty()) continue;
        TSteady::time_point best = zone.front();
        for (const TSteady::time_point t : zone)
          if (std::chrono::abs(t - starts[0][cycle]) < std::chrono::abs(best - starts[0][cycle])) best = t;
        lo = std::min(lo, best);
        hi = std::max(hi, best);
      }
      worst = std::max(worst, Ms(hi - lo));
      std::printf("FIGURE %s: cycle %zu spread of first packets %.1f ms\n", c.name, cycle + 1, Ms(hi - lo));
    }
    for (std::size_t z = 0; z < starts.size(); ++z)
      if (starts[z].size() != starts[0].size())
        std::printf("FIGURE %s: zone %zu began %zu sounds, zone 0 %zu\n", c.name, z, starts[z].size(), starts[0].size());
    std::printf("FIGURE %s: worst spread %.1f ms\n", c.name, worst);
  }
}
