#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "playback/soundslots.h"

namespace {

// A worker whose thread runs until asked to stop, then releases its claim.
class TFakeBell : public TSlotWorker {
 public:
  TFakeBell(TSoundSlotTable& table, TSoundSlotTable::TClaim claim) : table_(table), claim_(claim) {}
  void Start() {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> l(m_);
      cv_.wait(l, [this] { return stop_; });
      l.unlock();
      table_.Release(claim_);
      finished_ = true;
    });
  }
  void RequestStop() override {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    ++stopRequests;
  }
  void Join() override {
    if (thread_.joinable()) thread_.join();
  }
  bool Finished() const override { return finished_; }
  ~TFakeBell() override {
    RequestStop();
    Join();
  }
  std::atomic<int> stopRequests{0};

 private:
  TSoundSlotTable& table_;
  TSoundSlotTable::TClaim claim_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

std::shared_ptr<TFakeBell> StartBell(TSoundSlotTable& t, int zone) {
  auto claim = t.Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kLastBellSlot, zone);
  EXPECT_TRUE(claim);
  auto bell = std::make_shared<TFakeBell>(t, claim);
  t.Attach(claim, bell);
  bell->Start();
  return bell;
}

}  // namespace

TEST(SoundSlots, StaleReleaseNeverFreesANewerBellsSlot) {
  TSoundSlotTable t;
  auto first = t.Claim(1, 1, 7);
  ASSERT_EQ(first.slot, 1);
  EXPECT_TRUE(t.Release(first));
  auto second = t.Claim(1, 1, 8);
  ASSERT_EQ(second.slot, 1);
  // The first bell's thread frees its flag a second time, late.
  EXPECT_FALSE(t.Release(first));
  EXPECT_TRUE(t.IsActive(1));
  EXPECT_EQ(t.ZoneOf(1), 8);
}

TEST(SoundSlots, ClaimsFirstFreeSlotAndReportsFull) {
  TSoundSlotTable t;
  auto a = t.Claim(1, 2, 1);
  auto b = t.Claim(1, 2, 2);
  auto c = t.Claim(1, 2, 3);
  EXPECT_EQ(a.slot, 1);
  EXPECT_EQ(b.slot, 2);
  EXPECT_FALSE(c);
  EXPECT_EQ(t.SlotsForZone(2), std::vector<int>{2});
}

TEST(SoundSlots, StopAllStopsAndJoinsEveryBell) {
  TSoundSlotTable t;
  auto b1 = StartBell(t, 1);
  auto b2 = StartBell(t, 2);
  EXPECT_EQ(t.ActiveSlots().size(), 2u);
  t.StopAll(true);
  EXPECT_TRUE(b1->Finished());
  EXPECT_TRUE(b2->Finished());
  EXPECT_TRUE(t.ActiveSlots().empty());
}

TEST(SoundSlots, StopRequestOnAFreedSlotTouchesNothing) {
  TSoundSlotTable t;
  auto bell = StartBell(t, 3);
  t.StopAll(true);
  const int before = bell->stopRequests;
  t.RequestStop(1);
  EXPECT_EQ(bell->stopRequests, before);
}
