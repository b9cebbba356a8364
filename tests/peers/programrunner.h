// Runs the real tolvex program as a child process on a program folder of the
// test's choosing, for black-box start-up and shutdown tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

class TProgramRunner {
 public:
  // Starts TOLVEX_EXE with TOLVEX_HOME=home and the given arguments. Extra
  // environment entries are "NAME=value".
  TProgramRunner(const std::string& home, std::vector<std::string> args = {},
                 std::vector<std::string> env = {});
  ~TProgramRunner();
  TProgramRunner(const TProgramRunner&) = delete;
  TProgramRunner& operator=(const TProgramRunner&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Sends the signal; returns false when the process is gone.
  bool Signal(int sig);
  // Waits for the process to end; returns its exit status (or 128 + signal),
  // or -1 when it did not end within the timeout.
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// Polls until the predicate holds or the timeout passes.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    struct timespec ts{0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return pred();
}
