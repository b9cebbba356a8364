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
  auto claim = t.Claim(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots, zone);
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
  EXPECT_TRUE(t.SlotsForZone(7).empty());
  EXPECT_EQ(t.SlotsForZone(8), std::vector<int>{1});
  // A zone's slots in order, whatever order they were claimed and freed in.
  auto third = t.Claim(1, 4, 8);
  auto fourth = t.Claim(1, 4, 9);
  auto fifth = t.Claim(1, 4, 8);
  EXPECT_EQ(t.SlotsForZone(8), (std::vector<int>{1, 2, 4}));
  EXPECT_TRUE(t.Release(second));
  EXPECT_EQ(t.SlotsForZone(8), (std::vector<int>{2, 4}));
  EXPECT_EQ(t.SlotsForZone(9), std::vector<int>{3});
  EXPECT_TRUE(t.Release(third) && t.Release(fourth) && t.Release(fifth));
  EXPECT_TRUE(t.SlotsForZone(8).empty());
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

namespace {

// A worker with no thread, in whatever state a case asks for.
class TStateBell : public TSlotWorker {
 public:
  TStateBell(bool soundOver, bool finished) : soundOver_(soundOver), finished_(finished) {}
  void RequestStop() override { ++stopRequests; }
  void Join() override {}
  bool Finished() const override { return finished_; }
  bool SoundOver() const override { return soundOver_ || finished_; }
  int stopRequests = 0;

 private:
  bool soundOver_;
  bool finished_;
};

}  // namespace

// The one rule for taking a slot back: its bell has ended, or it has
// outlived its sound. A bell still sounding is never asked to make room.
TEST(SoundSlots, OnlyEndedOrOutlivedBellsMakeRoom) {
  struct TCase {
    const char* name;
    bool soundOver;
    bool finished;
    bool released;  // the bell's thread gave its slot back
    bool kept;      // the caller keeps it (a bell waiting for its time)
    bool asked;
    bool slotFreeAfter;
  };
  const TCase cases[] = {
      {"still sounding", false, false, false, false, false, false},
      {"past its sound, winding down", true, false, false, false, true, false},
      {"past its sound but kept by the caller", true, false, false, true, false, false},
      {"ended and gave its slot back", true, true, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSoundSlotTable t;
    const auto claim = t.Claim(1, 1, 5);
    ASSERT_TRUE(claim);
    auto bell = std::make_shared<TStateBell>(c.soundOver, c.finished);
    t.Attach(claim, bell);
    if (c.released) t.Release(claim);
    const auto asked = t.StopOutlived(TSoundSlotTable::kFirstBellSlot, TSoundSlotTable::kAllBellSlots,
                                      [&](const TSlotWorker&) { return c.kept; });
    EXPECT_EQ(asked, c.asked ? std::vector<int>{1} : std::vector<int>{});
    EXPECT_EQ(bell->stopRequests, c.asked ? 1 : 0);
    // Asking frees nothing by itself: the slot is free only once its bell gave it back.
    EXPECT_EQ(t.IsActive(1), !c.slotFreeAfter);
    EXPECT_EQ(t.Claim(1, 1, 6).slot, c.slotFreeAfter ? 1 : -1);
  }
}

// The table holds as many slots as bells play at once, up to its limit, and
// shrinks back once the top ones are free. The limit is a bell in every
// zone of the site and the next moment's beside them, never fewer than a
// site of 1000 zones needs.
TEST(SoundSlots, GrowsWithTheBellsAtOnceUpToTheSitesLimitAndShrinksBack) {
  constexpr int kAll = TSoundSlotTable::kAllBellSlots;
  const struct {
    const char* name;
    int zones;
    int last;
  } cases[] = {{"a site of 100 zones", 100, 2000}, {"a site of 1500 zones", 1500, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSoundSlotTable t;
    t.FitZones(c.zones);
    const int kLast = c.last;
    ASSERT_EQ(t.LastBellSlot(), kLast);
    std::vector<TSoundSlotTable::TClaim> claims;
    for (int i = 0; i < kLast; ++i) {
      claims.push_back(t.Claim(TSoundSlotTable::kFirstBellSlot, kAll, i));
      ASSERT_EQ(claims.back().slot, i + 1);
    }
    EXPECT_EQ(t.Size(), kLast + 1);
    EXPECT_FALSE(t.Claim(TSoundSlotTable::kFirstBellSlot, kAll, -1)) << "past the limit";
    EXPECT_EQ(t.SlotsForZone(kLast - 1), std::vector<int>{kLast});
    // A free slot low down is taken before the table grows again.
    ASSERT_TRUE(t.Release(claims[9]));
    EXPECT_EQ(t.Claim(TSoundSlotTable::kFirstBellSlot, kAll, 7).slot, 10);
    for (int i = 10; i < kLast; ++i) ASSERT_TRUE(t.Release(claims[i]));
    t.Reap();
    EXPECT_EQ(t.Size(), 11);
    // A release for a slot the table no longer holds changes nothing.
    EXPECT_FALSE(t.Release(claims[kLast - 1]));
    const auto again = t.Claim(12, kAll, 3);
    EXPECT_EQ(again.slot, 12);
    EXPECT_FALSE(t.Release(claims[11])) << "an old claim of the same number";
    EXPECT_TRUE(t.IsActive(12));
    t.StopAll(true);
  }
}
