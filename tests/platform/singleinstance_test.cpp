#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "peers/programrunner.h"
#include "platform/singleinstance.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
using TResult = TSingleInstance::TResult;

TEST(SingleInstance, LaterStartsAskTheFirstToRestore) {
  TTempAppDir home;
  std::atomic<int> restores{0};
  auto first = std::make_unique<TSingleInstance>(home.dir(), "TollHarbinger");
  ASSERT_EQ(first->Acquire(), TResult::First);
  first->Listen([&] { ++restores; });

  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    TSingleInstance later(home.dir(), "TollHarbinger");
    EXPECT_EQ(later.Acquire(), TResult::Restored);
    EXPECT_EQ(restores, i);
  }
  // Once the first has gone, the next start is the first.
  first.reset();
  TSingleInstance next(home.dir(), "TollHarbinger");
  EXPECT_EQ(next.Acquire(), TResult::First);
}

// A first instance with no window (the headless server) says so: the later
// start must not claim it brought a window forward.
TEST(SingleInstance, AFirstWithoutAWindowSaysSo) {
  TTempAppDir home;
  std::atomic<bool> window{false};
  std::atomic<int> restores{0};
  TSingleInstance first(home.dir(), "TollHarbinger");
  ASSERT_EQ(first.Acquire(), TResult::First);
  first.Listen([&] { ++restores; }, [&] { return window.load(); });
  for (const bool shows : {false, true}) {
    SCOPED_TRACE(shows);
    window = shows;
    TSingleInstance later(home.dir(), "TollHarbinger");
    EXPECT_EQ(later.Acquire(), shows ? TResult::Restored : TResult::NoWindow);
    EXPECT_EQ(later.RunningPid(), getpid());
  }
  EXPECT_EQ(restores, 2);
}

TEST(SingleInstance, RequestWaitsForAFirstInstanceThatIsStillStarting) {
  TTempAppDir home;
  TSingleInstance first(home.dir(), "TollHarbinger");
  ASSERT_EQ(first.Acquire(), TResult::First);
  std::atomic<int> restores{0};
  std::thread laterStart([&] {
    TSingleInstance later(home.path().string(), "TollHarbinger");
    EXPECT_EQ(later.Acquire(), TResult::Restored);
  });
  std::this_thread::sleep_for(100ms);
  first.Listen([&] { ++restores; });
  laterStart.join();
  EXPECT_EQ(restores, 1);
}

TEST(SingleInstance, FoldersAreIndependent) {
  TTempAppDir a;
  TTempAppDir b;
  TSingleInstance first(a.dir(), "TollHarbinger");
  TSingleInstance second(b.dir(), "TollHarbinger");
  EXPECT_EQ(first.Acquire(), TResult::First);
  EXPECT_EQ(second.Acquire(), TResult::First);
  EXPECT_EQ(TSingleInstance::SocketName(a.dir(), "TollHarbinger"),
            TSingleInstance::SocketName(a.path().string(), "TollHarbinger"));
  EXPECT_NE(TSingleInstance::SocketName(a.dir(), "TollHarbinger"),
            TSingleInstance::SocketName(b.dir(), "TollHarbinger"));
}

TEST(SingleInstance, AnotherAccountIsNotRestored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start as another user";
  TTempAppDir home;
  std::atomic<int> restores{0};
  TSingleInstance first(home.dir(), "TollHarbinger");
  ASSERT_EQ(first.Acquire(), TResult::First);
  first.Listen([&] { ++restores; });
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    TSingleInstance other(home.dir(), "TollHarbinger");
    _exit(static_cast<int>(other.Acquire()));
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(TResult::OtherAccount));
  EXPECT_EQ(restores, 0);
}

}  // namespace
