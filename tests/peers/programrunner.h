// Runs the real tolvex program as a child process on a program folder of the
// test's choosing, for black-box start-up and shutdown tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

#include "testutil.h"

class TProgramRunner {
 public:
  // Starts TOLVEX_EXE with TOLVEX_HOME=home and the given arguments. Extra
  // environment entries are "NAME=value". With capture set, standard output
  // goes to the file capture + ".out" and standard error to capture + ".err".
  // descriptorLimit, when not 0, is the program's soft and hard
  // RLIMIT_NOFILE (as `prlimit --nofile=N` sets it); it then inherits no
  // descriptor of the test's beyond the standard three. runAs, when not 0,
  // is the account (user and group id) it runs under, as a service's User=
  // makes it; the test must be root for it.
  TProgramRunner(const std::string& home, std::vector<std::string> args = {},
                 std::vector<std::string> env = {}, const std::string& capture = "",
                 unsigned descriptorLimit = 0, unsigned runAs = 0);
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

