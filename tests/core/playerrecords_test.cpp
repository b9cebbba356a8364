/*
 * Checks the in-memory player lists: TPlayerList keeps names and ports in step under the player's
 * number, and TLivePlayerList keeps a list and a count per kind of device.
 */
#include "core/playerrecords.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

TEST(PlayerRecords, PlayerListNumbersPlayersFromOne) {
  TPlayerList list;
  // Entry 0 is a blank placeholder, so a player's number is its index: three adds give pcnt 3 but
  // four entries.
  EXPECT_EQ(list.plist.size(), 1u);
  ASSERT_TRUE(list.Add("10.0.0.1", 5001));
  ASSERT_TRUE(list.Add("10.0.0.2", 5002));
  ASSERT_TRUE(list.Add("barix-hall", 5003));
  EXPECT_EQ(list.pcnt, 3);
  ASSERT_EQ(list.plist.size(), 4u);
  EXPECT_EQ(list.plist[0], "");
  EXPECT_EQ(list.plist[1], "10.0.0.1");
  EXPECT_EQ(list.plist[3], "barix-hall");
  EXPECT_EQ(list.pport[0], 0);
  EXPECT_EQ(list.pport[2], 5002);
}

TEST(PlayerRecords, PlayerListHoldsAtMost255) {
  TPlayerList list;
  for (int i = 1; i <= 255; ++i) ASSERT_TRUE(list.Add("h" + std::to_string(i), i));
  EXPECT_FALSE(list.Add("one too many", 1));
  EXPECT_EQ(list.pcnt, 255);
  EXPECT_EQ(list.plist.size(), 256u);
  EXPECT_EQ(list.plist[255], "h255");
  EXPECT_EQ(list.pport[255], 255);
}

// A sender thread takes its list by value: what the caller does to its own
// list afterwards never reaches the thread.
TEST(PlayerRecords, ThreadCopyIsIndependent) {
  TPlayerList list;
  list.Add("10.0.0.1", 1);
  list.Add("10.0.0.2", 2);
  std::promise<void> changed;
  // The init capture copies list before the edits below. The future then holds the thread back
  // until those edits are done, so a copy that still shared data would show them.
  auto seen = std::async(std::launch::async, [copy = list, go = changed.get_future()]() mutable {
    go.wait();
    return copy;
  });
  list.plist[1] = "changed";
  list.pport[1] = 99;
  list.Add("10.0.0.3", 3);
  changed.set_value();
  const TPlayerList copy = seen.get();
  EXPECT_EQ(copy.pcnt, 2);
  EXPECT_EQ(copy.plist.size(), 3u);
  EXPECT_EQ(copy.plist[1], "10.0.0.1");
  EXPECT_EQ(copy.pport[1], 1);
}

TEST(PlayerRecords, LivePlayerListCountsEachKind) {
  TLivePlayerList live;
  live.AddPlayer("pc-office");
  live.AddBarix("10.0.0.7");
  live.AddBarix("10.0.0.8");
  live.AddMcast("239.1.1.1");
  // The name goes in with 300 characters and must come back cut to kMaxNameLength.
  live.AddDA(std::string(300, 'd'));
  EXPECT_EQ(live.playercnt, 1);
  EXPECT_EQ(live.barixcnt, 2);
  EXPECT_EQ(live.dacnt, 1);
  EXPECT_EQ(live.mcastcnt, 1);
  ASSERT_EQ(live.blist.size(), 2u);
  EXPECT_EQ(live.blist[1], "10.0.0.8");
  EXPECT_EQ(live.dalist[0].size(), TLivePlayerList::kMaxNameLength);
}
