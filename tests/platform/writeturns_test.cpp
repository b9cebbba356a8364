#include "platform/writeturns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// Turns go in the order they were asked for, whatever order the waiting
// threads happen to wake in; one that gives up leaves the line without
// holding up those behind it.
TEST(WriteTurns, GivenInTheOrderAskedAndAWaiterThatGivesUpLeavesTheLine) {
  TWriteTurns turns;
  ASSERT_TRUE(turns.Take(0ms)) << "a free turn is taken at once";
  EXPECT_FALSE(turns.Take(0ms)) << "a held turn is not";

  std::mutex lock;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  bool quitterGotIt = true;
  for (int i = 0; i < 6; ++i) {
    if (i == 2) {
      // Third in line, gives up while the turn is still held.
      waiters.emplace_back([&] { quitterGotIt = turns.Take(20ms); });
      waiters.back().join();
      waiters.pop_back();
    }
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(turns.Take(60s));
      {
        std::lock_guard<std::mutex> g(lock);
        order.push_back(i);
      }
      turns.Give();
    });
    // In line before the next one asks.
    ASSERT_TRUE(WaitUntil([&] { return turns.Waiting() == static_cast<std::size_t>(i + 1); }, 30s));
  }
  EXPECT_FALSE(quitterGotIt);
  turns.Give();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(turns.Waiting(), 0u);
  EXPECT_TRUE(turns.Take(0ms)) << "the last one gave it back";
  turns.Give();
}

// The first in line gives up; the turn, given back later, goes to the one
// behind it.
TEST(WriteTurns, TheNextInLineMovesUpWhenTheFirstGivesUp) {
  // The first in line must still be waiting when the second joins the line
  // behind it; on a busy machine that may take longer than the first's
  // limit, and the round is then tried again with a longer one.
  for (auto limit = std::chrono::milliseconds(50);; limit *= 2) {
    ASSERT_LE(limit, 30s) << "the second never joined the line behind the first";
    TWriteTurns turns;
    ASSERT_TRUE(turns.Take(0ms));
    std::atomic<bool> firstDone{false};
    bool firstGotIt = true;
    std::thread first([&] {
      firstGotIt = turns.Take(limit);
      firstDone = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return turns.Waiting() == 1 || firstDone; }, 30s));
    bool secondGotIt = false;
    std::thread second([&] {
      secondGotIt = turns.Take(60s);
      if (secondGotIt) turns.Give();
    });
    bool behindTheFirst = false;
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (firstDone) return true;
          behindTheFirst = behindTheFirst || turns.Waiting() == 2;
          return behindTheFirst;
        },
        30s));
    first.join();
    EXPECT_FALSE(firstGotIt);
    turns.Give();
    second.join();
    EXPECT_TRUE(secondGotIt);
    if (behindTheFirst) break;
  }
}

}  // namespace
