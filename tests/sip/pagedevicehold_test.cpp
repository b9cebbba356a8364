// Pages' holds on their devices: the newest page that asked for a device
// plays on it, whatever order the older ones end in, and a page hears what
// it lost and got back.
#include "sip/pagedevicehold.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

bool Sends(TPageDeviceHold& h, const std::string& device) {
  bool ran = false;
  return h.Send(device, [&] { ran = true; }) && ran;
}

}  // namespace

// Three pages share a phone; the first and the third also have a group of
// their own. Whichever ends, the phone plays the newest page still running,
// and a page ending in the middle hands nothing over.
TEST(PageDeviceHold, TheNewestRunningPageHoldsEachDevice) {
  const std::string phone = "cisco hold-test-phone", groupA = "group hold-test-a:1", groupC = "group hold-test-c:1";
  struct TCase {
    const char* name;
    std::vector<int> endOrder;  // pages 0 to 2, ended in this order
    // Who holds the phone after each end (-1: nobody).
    std::vector<int> phoneHolder;
  };
  const TCase cases[] = {
      {"newest first", {2, 1, 0}, {1, 0, -1}},
      {"oldest first", {0, 1, 2}, {2, 2, -1}},
      {"middle first", {1, 2, 0}, {2, 0, -1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TPageDeviceHold>> pages;
    pages.push_back(TPageDeviceHold::Take("page 0", {phone, groupA}));
    pages.push_back(TPageDeviceHold::Take("page 1", {phone}));
    pages.push_back(TPageDeviceHold::Take("page 2", {phone, groupC, phone}));
    EXPECT_TRUE(Sends(*pages[2], phone));
    EXPECT_FALSE(Sends(*pages[0], phone));
    EXPECT_TRUE(Sends(*pages[0], groupA)) << "the older page lost a device nobody took";
    EXPECT_FALSE(Sends(*pages[0], groupC)) << "a page sent to a device it does not page";
    EXPECT_TRUE(pages[0]->HoldsAny());
    EXPECT_FALSE(pages[1]->HoldsAny());
    const TPageDeviceHold::TChange lost = pages[0]->Follow();
    EXPECT_EQ(lost.lost, std::vector<std::string>{phone});
    EXPECT_EQ(lost.takenBy, std::vector<std::string>{"page 2"});
    for (size_t i = 0; i < c.endOrder.size(); ++i) {
      pages[c.endOrder[i]]->Release();
      for (int p = 0; p < 3; ++p)
        EXPECT_EQ(pages[p]->Holds(phone), p == c.phoneHolder[i]) << "after the end of page " << c.endOrder[i]
                                                                  << ", page " << p;
    }
  }
}

// What a page follows: the device it lost, then got back once the newer
// page ended, each said once; a change elsewhere says nothing.
TEST(PageDeviceHold, APageFollowsWhatItLostAndGotBack) {
  const std::string phone = "cisco follow-test-phone";
  auto older = TPageDeviceHold::Take("older", {phone, "group follow-test:1"});
  EXPECT_TRUE(older->Follow().lost.empty());
  auto newer = TPageDeviceHold::Take("newer", {phone});
  ASSERT_TRUE(older->Changed());
  EXPECT_EQ(older->Follow().lost, std::vector<std::string>{phone});
  EXPECT_FALSE(older->Changed());
  auto elsewhere = TPageDeviceHold::Take("elsewhere", {"pc follow-test"});
  EXPECT_TRUE(older->Changed());
  const TPageDeviceHold::TChange none = older->Follow();
  EXPECT_TRUE(none.lost.empty() && none.regained.empty());
  newer.reset();
  EXPECT_EQ(older->Follow().regained, std::vector<std::string>{phone});
  EXPECT_TRUE(Sends(*older, phone));
}

// Who plays on a device takes its place by when it was keyed, not by when
// it took: a page whose start came late goes under one keyed after it, and
// an alarm goes above every page, keyed before or after it.
TEST(PageDeviceHold, PagesRankByWhenKeyedAndAlarmsAboveEveryPage) {
  using TRank = TPageDeviceHold::TRank;
  const std::string group = "polycom rank-test:1 channel 1";
  const TClock::mono_point t0{std::chrono::seconds(100)};
  struct TTake {
    int keyedSeconds;
    TRank rank;
  };
  struct TCase {
    const char* name;
    std::vector<TTake> takes;  // in the order they take
    int holder;                // the take that plays on the group
    bool pagePlays;
  };
  const TCase cases[] = {
      {"keyed in order", {{0, TRank::page}, {1, TRank::page}}, 1, true},
      {"the earlier keyed takes last", {{1, TRank::page}, {0, TRank::page}}, 0, true},
      {"keyed at once, taken in order", {{0, TRank::page}, {0, TRank::page}}, 1, true},
      {"an alarm over a page keyed after it", {{0, TRank::alarm}, {1, TRank::page}}, 0, false},
      {"an alarm over a running page", {{1, TRank::page}, {0, TRank::alarm}}, 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TPageDeviceHold>> takes;
    for (const TTake& t : c.takes)
      takes.push_back(TPageDeviceHold::Take("take", {group}, t0 + std::chrono::seconds(t.keyedSeconds), t.rank));
    for (size_t i = 0; i < takes.size(); ++i)
      EXPECT_EQ(takes[i]->Holds(group), static_cast<int>(i) == c.holder) << "take " << i;
    EXPECT_EQ(TPageDeviceHold::PagePlaysOn(group), c.pagePlays);
    takes[static_cast<size_t>(c.holder)].reset();
    EXPECT_TRUE(takes[static_cast<size_t>(1 - c.holder)]->Holds(group)) << "the group did not go back";
    EXPECT_EQ(TPageDeviceHold::PagePlaysOn(group), c.takes[static_cast<size_t>(1 - c.holder)].rank == TRank::page);
  }
}

// A page that loses its devices to two different pages, one after the
// other, hears each loss with the page that took that device, and knows
// every page that holds one of its devices now.
TEST(PageDeviceHold, EachLostDeviceNamesThePageThatTookIt) {
  const std::string groupA = "group two-takers-a:1", groupB = "group two-takers-b:1";
  auto older = TPageDeviceHold::Take("older", {groupA, groupB});
  auto takesB = TPageDeviceHold::Take("takes b", {groupB});
  TPageDeviceHold::TChange c = older->Follow();
  EXPECT_EQ(c.lost, std::vector<std::string>{groupB});
  EXPECT_EQ(c.takenBy, std::vector<std::string>{"takes b"});
  auto takesA = TPageDeviceHold::Take("takes a", {groupA});
  c = older->Follow();
  EXPECT_EQ(c.lost, std::vector<std::string>{groupA});
  EXPECT_EQ(c.takenBy, std::vector<std::string>{"takes a"}) << "named the page that took the device before";
  EXPECT_EQ(c.holders, (std::vector<std::string>{"takes a", "takes b"}));
  takesB.reset();
  c = older->Follow();
  EXPECT_EQ(c.regained, std::vector<std::string>{groupB});
  EXPECT_EQ(c.holders, std::vector<std::string>{"takes a"});
}
