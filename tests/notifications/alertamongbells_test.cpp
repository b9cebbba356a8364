// An alarm started while a lesson change's bells sleep on the process clock
// between their packets: it is answered at once, stops them all and begins
// its steps as soon as those in its own zones have ended, whatever their
// number and priority.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerttestfixture.h"
#include "platform/clock.h"
#include "platform/realtime.h"

using namespace std::chrono_literals;

namespace {

// A bell's thread as the clock sees it: at a bell's real-time priority
// (when the process may have it), asleep on the process clock until it is
// stopped, either for good or in naps of a sender's packet time.
class TSleepingBell : public TSlotWorker {
 public:
  // Once stopped, a bell winds down until windDown opens.
  TSleepingBell(TSoundSlotTable::TClaim claim, std::chrono::milliseconds nap, const std::atomic<bool>& windDown)
      : claim_(claim), windDown_(windDown) {
    thread_ = std::thread([this, nap] { Run(nap); });
  }
  ~TSleepingBell() override {
    RequestStop();
    Join();
  }
  void RequestStop() override {
    stopped_.store(true);
    GetClock()->Wake();
  }
  void Join() override {
    std::lock_guard<std::mutex> g(joinLock_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  bool Finished() const override { return finished_.load(); }
  bool ToldToStop() const { return stopped_.load(); }

 private:
  void Run(std::chrono::milliseconds nap) {
    RequestRealtimeScheduling("TestBell");
    const std::shared_ptr<TClock> clock = GetClock();
    while (clock->SleepFor(nap, stopped_)) {
    }
    while (!windDown_.load()) clock->SleepFor(std::chrono::milliseconds(5), windDown_);
    gSoundSlots().Release(claim_);
    finished_.store(true);
  }

  TSoundSlotTable::TClaim claim_;
  const std::atomic<bool>& windDown_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> finished_{false};
  std::mutex joinLock_;
  std::thread thread_;
};

class AlertAmongBells : public AlertTestFixture {};

}  // namespace

// Every bell is told to stop; the alarm waits only for the one in its own
// zone, whose sound would mix with its own, and not for the hundreds
// elsewhere still winding down.
TEST_F(AlertAmongBells, AnAlarmWaitsOnlyForTheBellsOfItsOwnZones) {
  constexpr int kBells = 200;
  Wav("fire.wav", 0.3);
  AddMulticastGroup("FireGroup", mcast_.Port());
  const int yard = AddZone("Yard", {"MCAST:FireGroup"});
  const int relay = AddZone(kRelayZone);
  const int fire = AddNotification("Fire");
  AddSteps(fire, false, {TTestStep::Relay(relay, true), TTestStep::Sound(yard, "fire.wav", "0")});

  // Each held shut until the test opens it, so nothing ends by chance.
  std::atomic<bool> yardWindDown{false};
  std::atomic<bool> elsewhereWindDown{false};
  const TSoundSlotTable::TClaim yardClaim = gSoundSlots().Claim(TSoundSlotTable::kFirstBellSlot,
                                                                TSoundSlotTable::kAllBellSlots, yard);
  ASSERT_TRUE(yardClaim);
  auto yardBell = std::make_shared<TSleepingBell>(yardClaim, std::chrono::milliseconds(20), yardWindDown);
  gSoundSlots().Attach(yardClaim, yardBell);
  std::vector<std::shared_ptr<TSleepingBell>> elsewhere;
  for (int i = 0; i < kBells; ++i) {
    const TSoundSlotTable::TClaim claim = gSoundSlots().Claim();
    ASSERT_TRUE(claim);
    // Half nap as a sender paces its packets, half sleep until stopped.
    auto bell = std::make_shared<TSleepingBell>(claim, i % 2 == 0 ? std::chrono::milliseconds(20)
                                                                  : std::chrono::milliseconds(std::chrono::hours(1)),
                                                elsewhereWindDown);
    gSoundSlots().Attach(claim, bell);
    elsewhere.push_back(std::move(bell));
  }

  TArrivalOrder order;
  order.Watch("bells told to stop", [&] {
    return yardBell->ToldToStop() &&
           std::all_of(elsewhere.begin(), elsewhere.end(), [](const auto& b) { return b->ToldToStop(); });
  });
  order.Watch("yard bell ended", [&] { return yardBell->Finished(); });
  order.Watch("relay", [this] { return !relays_->Writes().empty(); });
  order.Watch("multicast", [this] { return mcast_.Rtp().Count() > 0; });
  order.Start();
  // Answered while every bell still winds down.
  ASSERT_NE(control_->StartNotification(fire), 0u);
  ASSERT_TRUE(WaitUntil([&] { return order.Order().size() == 1; }, 60s)) << "the bells are never stopped";
  yardWindDown.store(true);
  ASSERT_TRUE(WaitUntil([&] { return order.Order().size() == 4; }, 60s)) << "the alarm is held up";
  order.Stop();
  EXPECT_EQ(order.Order(), (std::vector<std::string>{"bells told to stop", "yard bell ended", "relay", "multicast"}));
  EXPECT_EQ(std::count_if(elsewhere.begin(), elsewhere.end(), [](const auto& b) { return b->Finished(); }), 0);
  EXPECT_EQ(RelayCommands(), (std::vector<std::string>{"sk3"}));
  elsewhereWindDown.store(true);
  ASSERT_TRUE(WaitUntil([&] { return gSoundSlots().ActiveSlots().empty(); }, 60s));
  ASSERT_TRUE(control_->StopAlert());
  ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }, 60s));
  // Nor did it begin by giving up on them.
  for (const std::string& line : log_.StopAndRead()) EXPECT_EQ(line.find("did not stop in time"), std::string::npos) << line;
}
