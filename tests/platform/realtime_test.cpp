#include "platform/realtime.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/platformlog.h"
#include "platform/workerthread.h"

namespace {

std::atomic<int> gRefusalLines{0};

void CountRefusals(std::string_view text) noexcept {
  if (text.rfind("Realtime: ", 0) == 0 && text.find("SCHED_FIFO not permitted") != std::string_view::npos)
    ++gRefusalLines;
}

// Exit code of a child that asks twice: 10 per refusal line, 1 per grant.
int AskTwiceInAChild(bool dropPrivileges) {
  const pid_t pid = fork();
  if (pid == 0) {
    // No capabilities and no real-time limit: what an ordinary user has.
    if (dropPrivileges && getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    SetPlatformLogSink(CountRefusals);
    int granted = 0;
    for (int i = 0; i < 2; ++i) granted += RequestRealtimeScheduling("Test") ? 1 : 0;
    _exit(gRefusalLines.load() * 10 + granted);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kernel's word: the C library keeps its own note of what a thread set
// itself, which a change made from another thread leaves behind.
int OwnPolicy() { return sched_getscheduler(0); }

// Threads that raise themselves, say so, wait for the drop and then tell
// the policy they run at.
class TPolicyBoard {
 public:
  void Ready() {
    std::lock_guard<std::mutex> g(lock_);
    ++ready_;
    cv_.notify_all();
  }
  void WaitReady(int n) {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [&] { return ready_ >= n; });
  }
  void Drop(TRealtimeGroup& group) {
    group.DropPriority();
    std::lock_guard<std::mutex> g(lock_);
    dropped_ = true;
    cv_.notify_all();
  }
  void WaitDropped() {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [&] { return dropped_; });
  }
  // Ready, then the policy after the drop.
  void Report(const std::string& who) {
    Ready();
    WaitDropped();
    std::lock_guard<std::mutex> g(lock_);
    policies_[who] = OwnPolicy();
  }
  std::map<std::string, int> Policies() const {
    std::lock_guard<std::mutex> g(lock_);
    return policies_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  int ready_ = 0;
  bool dropped_ = false;
  std::map<std::string, int> policies_;
};

}  // namespace

// A stopped job's threads (its own, the workers it started, one that joins
// it later) all run at normal priority from the drop on; another job's
// stay real-time.
TEST(Realtime, ADroppedGroupsThreadsAllRunAtNormalPriority) {
  bool permitted = false;
  std::thread([&] { permitted = RequestRealtimeScheduling("Test"); }).join();
  if (!permitted) GTEST_SKIP() << "SCHED_FIFO is not permitted here";

  TPolicyBoard board;
  const auto job = std::make_shared<TRealtimeGroup>();
  const auto other = std::make_shared<TRealtimeGroup>();
  std::thread jobThread([&] {
    const TRealtimeGroupScope member(job);
    RequestRealtimeScheduling("Test");
    TWorkerThread<TWorkerStopFlags> worker;
    worker.Start([&] {
      RequestRealtimeScheduling("Test");
      board.Report("worker");
    });
    board.Report("job");
  });
  std::thread otherThread([&] {
    const TRealtimeGroupScope member(other);
    RequestRealtimeScheduling("Test");
    board.Report("other job");
  });
  board.WaitReady(3);
  EXPECT_FALSE(job->Dropped());
  board.Drop(*job);
  EXPECT_TRUE(job->Dropped());
  jobThread.join();
  otherThread.join();
  // Started by a real-time thread, it is real-time from birth.
  std::thread([&] {
    RequestRealtimeScheduling("Test");
    std::thread([&] {
      const TRealtimeGroupScope member(job);
      EXPECT_FALSE(RequestRealtimeScheduling("Test"));
      EXPECT_EQ(OwnPolicy(), SCHED_OTHER) << "a thread that joins after the drop";
    }).join();
  }).join();
  EXPECT_EQ(board.Policies(),
            (std::map<std::string, int>{{"job", SCHED_OTHER}, {"worker", SCHED_OTHER}, {"other job", SCHED_FIFO}}));
}

// A thread whose share of a bell is over goes on below the threads that
// still feed a stream, but never rises: a thread at normal priority, or of
// a dropped group, stays there.
TEST(Realtime, AWindingDownThreadGoesBelowTheBellsButNeverRises) {
  bool permitted = false;
  std::thread([&] { permitted = RequestRealtimeScheduling("Test"); }).join();
  if (!permitted) GTEST_SKIP() << "SCHED_FIFO is not permitted here";
  struct TCase {
    const char* name;
    int priority;  // SCHED_FIFO before; 0: normal
    bool droppedGroup;
    int policy;    // after
    int after;
  };
  const TCase cases[] = {
      {"a bell's thread", kRealtimePriority, false, SCHED_FIFO, kRealtimeWindDownPriority},
      {"an alarm's thread", kRealtimeUrgentPriority, false, SCHED_FIFO, kRealtimeWindDownPriority},
      {"a thread already below", kRealtimeWindDownPriority - 1, false, SCHED_FIFO, kRealtimeWindDownPriority - 1},
      {"a thread at normal priority", 0, false, SCHED_OTHER, 0},
      {"a thread of a stopped bell", kRealtimePriority, true, SCHED_OTHER, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto group = std::make_shared<TRealtimeGroup>();
    std::thread([&] {
      const TRealtimeGroupScope member(group);
      if (c.priority > 0) {
        ASSERT_TRUE(RequestRealtimeScheduling("Test", c.priority));
      }
      if (c.droppedGroup) group->DropPriority();
      LowerForWindDown();
      // The kernel's view: the thread library keeps its own record.
      sched_param param{};
      ASSERT_EQ(sched_getparam(0, &param), 0);
      EXPECT_EQ(OwnPolicy(), c.policy) << c.name;
      EXPECT_EQ(param.sched_priority, c.after) << c.name;
    }).join();
  }
}

// A refusal leaves the thread as it was and is logged once per process; a
// grant gives the thread SCHED_FIFO at the modest priority.
TEST(Realtime, GrantedThreadsRunFifoAndARefusalIsLoggedOnce) {
  const int refused = AskTwiceInAChild(true);
  ASSERT_NE(refused, 99) << "could not drop privileges";
  if (refused == 2) GTEST_SKIP() << "an unprivileged user may use SCHED_FIFO here";
  EXPECT_EQ(refused, 10) << "two refusals, one log line";

  std::thread([] {
    const bool granted = RequestRealtimeScheduling("Test");
    int policy = -1;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
    if (granted) {
      EXPECT_EQ(policy, SCHED_FIFO);
      EXPECT_EQ(param.sched_priority, kRealtimePriority);
    } else {
      EXPECT_EQ(policy, SCHED_OTHER);
    }
  }).join();
}

namespace {

// The kernel's running priority of a thread of this process, as
// /proc/<pid>/task/<tid>/stat gives it (field 18): -1 - its real-time
// priority for a real-time thread, lent priority included.
int RunningPriority(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(in, text);
  // The name in parentheses may hold spaces; the fields count from its end.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 18 && rest >> field; ++i) {
  }
  return std::atoi(field.c_str());
}

}  // namespace

// A bell's thread that winds down asks its wait's condition under the
// signal's lock; a stream's sender thread above it that wakes it must not
// wait there behind it while other bells keep it off the cores: the holder
// runs at the sender's priority until it lets go.
TEST(Realtime, ASenderWakingAWorkerLendsItsPriorityToAWaiterHoldingTheSignal) {
  bool permitted = false;
  std::thread([&] { permitted = RequestRealtimeScheduling("Test"); }).join();
  if (!permitted) GTEST_SKIP() << "SCHED_FIFO is not permitted here";
  TWorkerStopFlags flags;
  std::atomic<pid_t> waiterTid{0};
  std::atomic<bool> release{false};
  std::atomic<bool> notified{false};
  std::thread waiter([&] {
    ASSERT_TRUE(RequestRealtimeScheduling("Test", kRealtimeWindDownPriority));
    flags.signal.WaitNotified([&] {
      // Held here, under the signal's lock, until the test lets go.
      waiterTid = static_cast<pid_t>(gettid());
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    });
  });
  while (waiterTid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(RunningPriority(waiterTid), -1 - kRealtimeWindDownPriority);
  std::thread sender([&] {
    ASSERT_TRUE(RequestRealtimeScheduling("Test", kRealtimeSenderPriority));
    flags.signal.Notify();
    notified = true;
  });
  // Lent once the sender waits for the lock; a generous bound, not a speed.
  int seen = RunningPriority(waiterTid);
  for (int i = 0; i < 20000 && seen != -1 - kRealtimeSenderPriority; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen = RunningPriority(waiterTid);
  }
  EXPECT_EQ(seen, -1 - kRealtimeSenderPriority) << "the waiter holding the signal runs at the sender's priority";
  EXPECT_FALSE(notified.load()) << "the sender waits for the holder";
  release = true;
  waiter.join();
  sender.join();
  EXPECT_TRUE(notified.load());
}
