#include "platform/pooledthread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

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

// Threads that went deep into their stacks end: their stacks are kept warm
// for the next threads (ending and starting them flushes nothing), and once
// the pages are released they go back to the kernel though the stacks stay
// kept, so a big moment's memory comes back once its threads are gone.
TEST(PooledThread, AnEndedThreadsStackPagesStayForTheNextUntilReleased) {
  constexpr int kThreads = 8;
  constexpr int kDepth = 256;  // 1 MiB of frames each
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  struct TRange {
    char* low = nullptr;
    std::size_t size = 0;
  };
  std::vector<TRange> stacks(kThreads);
  // Pages of the stacks now in memory.
  auto resident = [&] {
    std::size_t pages = 0;
    for (const TRange& r : stacks) {
      std::vector<unsigned char> map((r.size + page - 1) / page);
      EXPECT_EQ(mincore(r.low, r.size, map.data()), 0);
      for (unsigned char m : map) pages += m & 1;
    }
    return pages;
  };
  std::barrier deep(kThreads + 1), ending(kThreads + 1);
  std::vector<TPooledThread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      pthread_attr_t attr;
      void* low = nullptr;
      std::size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
      }
      stacks[i] = {static_cast<char*>(low), size};
      Deep(kDepth);
      deep.arrive_and_wait();
      ending.arrive_and_wait();
    });
  deep.arrive_and_wait();
  const std::size_t whileDeep = resident();
  ending.arrive_and_wait();
  for (TPooledThread& t : threads) t.join();
  ASSERT_GE(TPooledThread::KeptStacks(), static_cast<std::size_t>(kThreads));
  EXPECT_GE(whileDeep * page, static_cast<std::size_t>(kThreads) * kDepth * 4096);
  EXPECT_GE(resident(), whileDeep * 9 / 10) << "kept warm after the joins";
  EXPECT_GE(TPooledThread::ReleaseKeptPages(), static_cast<std::size_t>(kThreads));
  ASSERT_GE(TPooledThread::KeptStacks(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(resident(), 0u) << "of " << whileDeep << " pages touched";
}
