// A run that ends without a stop (a crash, a kill) while its disk cannot
// take the note of held relays: the next start opens what the run's alarm
// held closed, and nothing the alarm had opened again, whatever the disk
// kept. Each run is a process of its own, as the program's runs are.
#include "devices/heldrelays.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// Runs body in a process of its own; its exit code, or -1 when it did not
// end in time (it waited for the disk).
template <class TBody>
int RunAlone(TBody body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const TRelayWriter kRelayAnswers = [](const TRelayAddress&, bool, std::string&) { return true; };

}  // namespace

TEST(HeldRelays, TheNextStartOpensWhatACrashedRunsAlarmHeldWhateverTheDiskKept) {
  struct TCase {
    const char* name;
    bool openedAgain;      // the alarm's all-clear opened the relay before the crash
    const char* diskNote;  // what the disk holds of an earlier moment; nullptr: nothing
    int opened;            // the relays the next start opens, one bit each
  };
  const TCase cases[] = {
      {"held closed, the disk kept nothing", false, nullptr, 1 << 3},
      {"held closed, the disk kept an older note", false, "alert -1 5 USB Relay 5\tDrill\n", 1 << 3},
      {"opened again, the disk could not clear its note", true, "alert -1 3 USB Relay 3\tFire\n", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempAppDir dir;
    std::filesystem::create_directories(std::filesystem::path(HeldRelaysFile()).parent_path());
    if (c.diskNote) WriteFileText(HeldRelaysFile(), c.diskNote);
    // The disk hangs: the new note's file is never opened.
    ASSERT_EQ(::mkfifo((HeldRelaysFile() + ".new").c_str(), 0600), 0);

    const int run = RunAlone([&] {
      std::string reason;
      if (!SwitchAlertRelay({-1, 3}, "USB Relay 3", "Fire", 1, true, kRelayAnswers, reason)) return 2;
      if (c.openedAgain && !SwitchAlertRelay({-1, 3}, "USB Relay 3", "Fire", 1, false, kRelayAnswers, reason))
        return 3;
      return 0;  // the crash
    });
    EXPECT_EQ(run, 0) << "the alarm's relay waited for the disk";

    const int opened = RunAlone([] {
      int opened = 0;
      OpenInterruptedPulses({},
                            [&](const TRelayAddress& relay, bool close, std::string&) {
                              if (!close) opened |= 1 << relay.relay;
                              return true;
                            });
      return opened;
    });
    EXPECT_EQ(opened, c.opened);
    // This process stops in order: what memory kept for the folder goes.
    SettleHeldRelayNotes();
  }
}

// An orderly stop while the disk hangs and an alarm's relay is held: the
// stop gives the note its few seconds and the process then ends, though the
// note's writer still waits on the disk.
TEST(HeldRelays, AnOrderlyStopEndsTheProcessWhileTheDiskHangs) {
  TTempAppDir dir;
  std::filesystem::create_directories(std::filesystem::path(HeldRelaysFile()).parent_path());
  // The disk hangs: the new note's file is never opened.
  ASSERT_EQ(::mkfifo((HeldRelaysFile() + ".new").c_str(), 0600), 0);

  const int run = RunAlone([] {
    std::string reason;
    // Held closed: the note names it, and only a new file can hold that.
    if (!SwitchAlertRelay({-1, 3}, "USB Relay 3", "Fire", 1, true, kRelayAnswers, reason)) return 2;
    SettleHeldRelayNotes();
    // The program's end: the process's own exit, with its static objects.
    std::exit(0);
  });
  EXPECT_EQ(run, 0) << "the process's exit waited for the disk";
  // What memory kept for the folder goes.
  SettleHeldRelayNotes();
}
