// A zone's pages on a clock the test moves: the newest page asked for is
// the one that holds the zone, however close together the pages came and
// whoever's wait runs out.
#include "sip/zonepagehold.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "platform/clock.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 2500ms;

class ZonePageHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetClock();
    clock_ = std::make_shared<TManualClock>(TClock::time_point{} + std::chrono::hours(480000));
    SetClock(clock_);
  }
  void TearDown() override { SetClock(saved_); }

  static std::future<std::unique_ptr<TZonePageHold>> Ask(int zone) {
    return std::async(std::launch::async, [zone] { return TZonePageHold::Take(zone, kBound); });
  }
  static bool Ready(const std::future<std::unique_ptr<TZonePageHold>>& f) {
    return f.wait_for(10s) == std::future_status::ready;
  }
  // Whether a send on the hold runs now.
  static bool Sends(TZonePageHold& h) {
    bool ran = false;
    return h.Send([&] { ran = true; }) && ran;
  }

  std::shared_ptr<TClock> saved_;
  std::shared_ptr<TManualClock> clock_;
};

// Callers 2 and 3 key the zone while caller 1's page still holds it: the
// second page gives up as soon as the third asks, never holding the zone,
// and its wait running out later takes nothing from the third.
TEST_F(ZonePageHoldTest, ThreePagesKeyedCloseTogetherLeaveTheZoneToTheLast) {
  constexpr int kZone = 7101;
  auto first = TZonePageHold::Take(kZone, kBound);
  ASSERT_TRUE(Sends(*first));
  auto second = Ask(kZone);
  ASSERT_TRUE(WaitUntil([&] { return first->HandOverAsked(); }, 10s));
  auto third = Ask(kZone);
  ASSERT_TRUE(Ready(second)) << "the second page waited on although a later one asked";
  auto h2 = second.get();
  EXPECT_TRUE(h2->HandOverAsked()) << "the second page does not learn it lost the zone";
  EXPECT_FALSE(Sends(*h2)) << "the second page holds the zone";
  EXPECT_TRUE(Sends(*first)) << "the first page lost the zone before it let it go";

  first->Release();
  ASSERT_TRUE(Ready(third));
  auto h3 = third.get();
  EXPECT_FALSE(h3->HandOverAsked());
  EXPECT_TRUE(Sends(*h3));
  EXPECT_FALSE(Sends(*first));

  // Well past the second page's bound, and after it ends.
  clock_->Advance(3 * kBound);
  EXPECT_TRUE(Sends(*h3)) << "an older page's wait took the zone";
  h2.reset();
  first.reset();
  EXPECT_TRUE(Sends(*h3)) << "an older page's end let the zone go";

  // The zone is free again once the last page ends.
  h3.reset();
  auto next = Ask(kZone);
  ASSERT_TRUE(Ready(next));
  EXPECT_TRUE(Sends(*next.get()));
}

// A page that never lets go (stuck) keeps the next one waiting for the bound
// only, on the process clock; it then learns it lost the zone, and its end
// frees nothing of the new page's.
TEST_F(ZonePageHoldTest, APageThatDoesNotLetGoLosesTheZoneAtTheBound) {
  constexpr int kZone = 7102;
  auto stuck = TZonePageHold::Take(kZone, kBound);
  auto next = Ask(kZone);
  ASSERT_TRUE(WaitUntil([&] { return stuck->HandOverAsked(); }, 10s));
  // Only the clock ends the wait; it moves in steps until it has.
  for (int i = 0; i < 200 && next.wait_for(20ms) != std::future_status::ready; ++i) clock_->Advance(250ms);
  ASSERT_TRUE(Ready(next));
  auto h = next.get();
  EXPECT_TRUE(Sends(*h));
  EXPECT_FALSE(Sends(*stuck));
  EXPECT_TRUE(stuck->HandOverAsked());
  stuck.reset();
  EXPECT_TRUE(Sends(*h));
}

}  // namespace
