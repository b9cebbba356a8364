#include "platform/pooledthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <vector>

namespace {

thread_local int tCalls = 0;
thread_local std::string tName = "fresh";

// Touches a good part of the stack, so a stack handed on with the last
// thread's frames still in it is used over them.
int Deep(int n) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(n);
  return n == 0 ? frame[0] : Deep(n - 1) + frame[0];
}

}  // namespace

// Rounds of threads running at once, each round on the stacks the one
// before gave back: every body runs once, on its own thread, with thread
// locals as a new thread has them, and the stacks are kept and reused
// instead of new ones being made each round.
TEST(PooledThread, RoundsOfThreadsReuseTheStacksWithFreshThreadLocals) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 4;
  const std::size_t keptBefore = TPooledThread::KeptStacks();
  std::atomic<int> ran{0}, fresh{0};
  for (int round = 0; round < kRounds; ++round) {
    std::barrier together(kThreads);
    std::vector<TPooledThread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        if (tCalls++ == 0 && tName == "fresh") ++fresh;
        tName = "used " + std::to_string(i);
        Deep(64);
        together.arrive_and_wait();  // all of a round are alive at once
        ++ran;
      });
    for (TPooledThread& t : threads) {
      EXPECT_TRUE(t.joinable());
      EXPECT_FALSE(t.IsCallingThread());
      t.join();
      EXPECT_FALSE(t.joinable());
    }
    // A round's stacks are kept; the next round takes them, so the pool
    // never holds more than one round's worth beyond what it had.
    EXPECT_GE(TPooledThread::KeptStacks(), static_cast<std::size_t>(kThreads));
    EXPECT_LE(TPooledThread::KeptStacks(), keptBefore + kThreads);
  }
  EXPECT_EQ(ran.load(), kThreads * kRounds);
  EXPECT_EQ(fresh.load(), kThreads * kRounds);
}

// A thread knows itself; one moved to another owner is joined there.
TEST(PooledThread, AMovedThreadIsJoinedByItsNewOwner) {
  std::atomic<bool> self{false};
  TPooledThread* where = nullptr;
  std::atomic<bool> go{false};
  TPooledThread a([&] {
    while (!go.load()) {
    }
    self = where->IsCallingThread();
  });
  TPooledThread b = std::move(a);
  EXPECT_FALSE(a.joinable());
  where = &b;
  go = true;
  b.join();
  EXPECT_TRUE(self.load());
}
