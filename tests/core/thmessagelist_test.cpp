/*
 * Drives the process-wide message list the way the program does: posters append records through
 * PostClientMessage while one reader waits on the object from gthlist() and drains it. The fixture
 * creates the list before each of its tests and frees it afterwards. The last test stays outside
 * the fixture because it has to begin with no list at all. Between them they check order, field
 * contents, wake-up and what becomes of the list once it is freed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/thmessagelist.h"
#include "core/xmlenvelope.h"

namespace {

// Each test owns the process list for its duration.
class MessageListTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateMessageList(); }
  void TearDown() override { FreeMessageList(); }
};

}  // namespace

TEST_F(MessageListTest, OneReaderDrainsEveryRecordInEachPostersOrder) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 2000;
  auto list = gthlist();
  ASSERT_TRUE(list);

  // Each poster lowers this after its last post, so a reader that sees zero knows that no further
  // record will come.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([t, &running] {
      for (int i = 0; i < kPerThread; ++i)
        PostClientMessage("T" + std::to_string(t), std::to_string(i),
                          BuildEvent("DEVICEMANAGER", "PCCLIENTUPDATED"));
      running.fetch_sub(1);
    });
  }

  // The single reader drains while the posters are still writing.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  // A record from poster 3 with index 17 arrives as "T3" and "17" and must find next[3] at 17. A
  // failed ASSERT leaves only this lambda, not the test.
  auto take = [&] {
    for (auto& rec : list->Drain()) {
      const int t = std::stoi(rec.objectname.substr(1));
      ASSERT_EQ(std::stoi(rec.methodname), next[t]) << "poster " << t << " out of order";
      ++next[t];
      ++total;
    }
  };
  while (running.load() > 0) {
    // The limit makes the loop look at the counter again even when the last records are already
    // drained and no post will end the wait.
    list->WaitForMessages(std::chrono::milliseconds(50));
    take();
  }
  for (auto& p : posters) p.join();
  // Posts made between the last drain and the final decrement are still in the list, so without
  // this drain the total could fall short of 12000.
  take();
  EXPECT_EQ(total, kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "poster " << t;
  EXPECT_EQ(list->Count(), 0u);
}

TEST_F(MessageListTest, RecordsKeepTheirFieldsAndOrder) {
  const std::string activated =
      BuildEvent("NOTIFICATION", "NOTIFICATIONACTIVATED", "ACTIVATION", {{"NAME", "Fire"}});
  PostClientMessage("NOTIFICATION", "NOTIFICATIONACTIVATED", activated);
  PostClientMessage("NOTIFICATION", "NOTIFICATIONSTOPPED",
                    BuildEvent("NOTIFICATION", "NOTIFICATIONSTOPPED"));
  auto list = gthlist();
  EXPECT_EQ(list->Count(), 2u);
  // With records already waiting, even a zero timeout must report true.
  EXPECT_TRUE(list->WaitForMessages(std::chrono::milliseconds(0)));
  auto recs = list->Drain();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].objectname, "NOTIFICATION");
  EXPECT_EQ(recs[0].methodname, "NOTIFICATIONACTIVATED");
  EXPECT_EQ(recs[0].xmlstring, activated);
  EXPECT_EQ(recs[1].methodname, "NOTIFICATIONSTOPPED");
  EXPECT_TRUE(list->Drain().empty());
  EXPECT_FALSE(list->WaitForMessages(std::chrono::milliseconds(1)));
}

TEST_F(MessageListTest, WaitingReaderWakesOnPost) {
  auto list = gthlist();
  std::thread poster([] {
    // The pause only makes it likely that the wait has begun; a post that comes first must end it
    // just the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PostClientMessage("SCHEDULER", "SCHEDULEUPDATED", "");
  });
  // Generous timeout: the post, not the timeout, must end the wait.
  EXPECT_TRUE(list->WaitForMessages(std::chrono::seconds(30)));
  poster.join();
  EXPECT_EQ(list->Count(), 1u);
}

TEST(MessageList, PostingWithoutAListIsHarmlessAndFreeingDropsRecords) {
  FreeMessageList();
  EXPECT_FALSE(gthlist());
  PostClientMessage("SCHEDULER", "SCHEDULEUPDATED", "x");  // no list yet: nothing happens

  CreateMessageList();
  auto first = gthlist();
  CreateMessageList();  // a second call keeps the list that exists
  EXPECT_EQ(gthlist(), first);
  for (int i = 0; i < 100; ++i)
    PostClientMessage("DEVICEMANAGER", "THBARIXUPDATED", std::string(1000, 'x'));
  std::weak_ptr<TTHMessageList> watch = first;
  // While the test held its own reference, the list could not be destroyed and the weak pointer
  // would never expire.
  first.reset();
  // Records still in the list go with it (LeakSanitizer checks the memory).
  FreeMessageList();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(gthlist());
  PostClientMessage("SCHEDULER", "SCHEDULEUPDATED", "x");  // after shutdown: nothing happens
  EXPECT_FALSE(gthlist());
}
