// An alarm started while a lesson change's bells sleep on the process clock
// between their packets: it stops them all and begins its steps as soon as
// they have ended, whatever their number and priority.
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
  TSleepingBell(TSoundSlotTable::TClaim claim, std::chrono::milliseconds nap) : claim_(claim) {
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

 private:
  void Run(std::chrono::milliseconds nap) {
    RequestRealtimeScheduling("TestBell");
    const std::shared_ptr<TClock> clock = GetClock();
    for (;;) {
      const unsigned long seen = clock->WakeCount();
      if (stopped_.load()) break;
      clock->SleepUntilMonoSince(clock->MonoNow() + nap, seen);
    }
    gSoundSlots().Release(claim_);
    finished_.store(true);
  }

  TSoundSlotTable::TClaim claim_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> finished_{false};
  std::mutex joinLock_;
  std::thread thread_;
};

class AlertAmongBells : public AlertTestFixture {};

}  // namespace

TEST_F(AlertAmongBells, AnAlarmBeginsOnceTheManyBellsItStoppedHaveEnded) {
  constexpr int kBells = 200;
  std::vector<std::shared_ptr<TSleepingBell>> bells;
  for (int i = 0; i < kBells; ++i) {
    const TSoundSlotTable::TClaim claim = gSoundSlots().Claim();
    ASSERT_TRUE(claim);
    // Half nap as a sender paces its packets, half sleep until stopped.
    auto bell = std::make_shared<TSleepingBell>(claim, i % 2 == 0 ? std::chrono::milliseconds(20)
                                                                  : std::chrono::milliseconds(std::chrono::hours(1)));
    gSoundSlots().Attach(claim, bell);
    bells.push_back(std::move(bell));
  }
  Wav("fire.wav", 0.3);
  AddMulticastGroup("FireGroup", mcast_.Port());
  const int yard = AddZone("Yard", {"MCAST:FireGroup"});
  const int relay = AddZone(kRelayZone);
  const int fire = AddNotification("Fire");
  AddSteps(fire, false, {TTestStep::Relay(relay, true), TTestStep::Sound(yard, "fire.wav", "0")});

  TArrivalOrder order;
  order.Watch("bells ended", [&] {
    return std::all_of(bells.begin(), bells.end(), [](const auto& b) { return b->Finished(); });
  });
  order.Watch("relay", [this] { return !relays_->Writes().empty(); });
  order.Watch("multicast", [this] { return mcast_.Rtp().Count() > 0; });
  order.Start();
  ASSERT_NE(control_->StartNotification(fire), 0u);
  ASSERT_TRUE(WaitUntil([&] { return order.Order().size() == 3; }, 60s)) << "the alarm is held up";
  order.Stop();
  EXPECT_EQ(order.Order(), (std::vector<std::string>{"bells ended", "relay", "multicast"}));
  EXPECT_EQ(RelayCommands(), (std::vector<std::string>{"sk3"}));
  EXPECT_TRUE(gSoundSlots().ActiveSlots().empty());
  ASSERT_TRUE(control_->StopAlert());
  ASSERT_TRUE(WaitUntil([&] { return !control_->RunAlive(); }, 60s));
}
