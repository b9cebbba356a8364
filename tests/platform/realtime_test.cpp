#include "platform/realtime.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "platform/platformlog.h"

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

}  // namespace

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
