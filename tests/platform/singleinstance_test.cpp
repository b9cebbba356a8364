/*
 * Starts the same program name several times in temporary folders and checks what each start is
 * told: that it is the first, that a running one was asked to restore, or why neither happened. A
 * first instance calls Acquire and then Listen; a later start's Acquire is answered through the
 * callbacks given there. Those callbacks bump atomic counters, read once the later start has
 * returned. Fresh folders keep one test's lock from reaching another.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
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
    // Read with no wait, so the first instance's callback must have run before the later Acquire
    // reports Restored: pass 1 expects 1, pass 2 expects 2.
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
  // The second callback is consulted for each request, so changing window between passes changes
  // the answer without a new Listen. The restore callback runs in both passes, even when the
  // answer is NoWindow.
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
  // Gives the other thread time to ask before anyone listens, so its Acquire has to hold on until
  // Listen. Should that thread start late, the test still passes but the wait goes unexercised.
  std::this_thread::sleep_for(100ms);
  first.Listen([&] { ++restores; });
  laterStart.join();
  EXPECT_EQ(restores, 1);
}

// A lock file that cannot be opened is no running instance: the start is
// told the system's error and the file, and asks no one to restore.
TEST(SingleInstance, ALockFileThatCannotBeOpenedIsNamedWithItsError) {
  struct TCase {
    const char* name;
    std::function<void(const std::filesystem::path& lock)> make;
    int error;
  };
  // Each link breaks path resolution itself instead of relying on permissions, so the errors are
  // the same when the tests run as root.
  const TCase cases[] = {
      {"a symbolic link that points at itself",
       [](const std::filesystem::path& lock) { std::filesystem::create_symlink(lock, lock); }, ELOOP},
      {"a symbolic link into a folder that is not there",
       [](const std::filesystem::path& lock) {
         std::filesystem::create_symlink(lock.parent_path() / "gone" / "x.lock", lock);
       },
       ENOENT},
      {"a symbolic link into a regular file",
       [](const std::filesystem::path& lock) {
         WriteFileText(lock.parent_path() / "plain", "x");
         std::filesystem::create_symlink(lock.parent_path() / "plain" / "x.lock", lock);
       },
       ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir home;
    TSingleInstance instance(home.dir(), "TollHarbinger");
    c.make(instance.LockPath());
    EXPECT_EQ(instance.Acquire(), TResult::Failed);
    EXPECT_EQ(instance.Error(), c.error) << std::strerror(instance.Error());
    EXPECT_EQ(instance.RunningPid(), 0);
  }
}

TEST(SingleInstance, FoldersAreIndependent) {
  TTempAppDir a;
  TTempAppDir b;
  TSingleInstance first(a.dir(), "TollHarbinger");
  TSingleInstance second(b.dir(), "TollHarbinger");
  EXPECT_EQ(first.Acquire(), TResult::First);
  EXPECT_EQ(second.Acquire(), TResult::First);
  // The name depends on the folder, not on how the caller obtained its path: dir() and path() of
  // one folder must agree, or a later start would ask on the wrong socket.
  EXPECT_EQ(TSingleInstance::SocketName(a.dir(), "TollHarbinger"),
            TSingleInstance::SocketName(a.path().string(), "TollHarbinger"));
  EXPECT_NE(TSingleInstance::SocketName(a.dir(), "TollHarbinger"),
            TSingleInstance::SocketName(b.dir(), "TollHarbinger"));
}

// A start from another account cannot enter the folder's lock file: an
// instance that answers is named as the other account's; with none, the
// start is told the system's error, not of an instance that does not run.
TEST(SingleInstance, AnotherAccountIsNotRestored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start as another user";
  struct TCase {
    const char* name;
    bool running;
    TResult result;
    int error;
  };
  const TCase cases[] = {{"an instance runs", true, TResult::OtherAccount, 0},
                         {"none runs", false, TResult::Failed, EACCES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir home;
    std::atomic<int> restores{0};
    auto first = std::make_unique<TSingleInstance>(home.dir(), "TollHarbinger");
    ASSERT_EQ(first->Acquire(), TResult::First);
    first->Listen([&] { ++restores; });
    if (!c.running) first.reset();
    const pid_t child = fork();
    if (child == 0) {
      // The group changes first: once setuid has given up root, setgid would be refused.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
      TSingleInstance other(home.dir(), "TollHarbinger");
      const int result = static_cast<int>(other.Acquire());
      // The exit status carries both findings: the result in the low four bits, and 0x10 when the
      // error is EACCES. _exit also skips destructors, so the child's copies of home and first do
      // not clean up what the parent still uses.
      _exit(result | (other.Error() == EACCES ? 0x10 : 0));
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 0x0F, static_cast<int>(c.result));
    EXPECT_EQ((WEXITSTATUS(status) & 0x10) != 0, c.error == EACCES);
    // The child counts in its own copy of restores, so this one shows whether a request reached
    // the parent's listener.
    EXPECT_EQ(restores, 0);
  }
}

}  // namespace
