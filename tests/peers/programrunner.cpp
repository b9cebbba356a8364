/*
 * Forks, and lets the child set up its output, environment, signals, limits and account before it
 * becomes the program. The child ends with 126 when a checked set-up step fails and 127 when the
 * program cannot be started, and the test sees these through Wait. Signal and Wait both go through
 * Running, which collects the exit status once.
 */
#include "peers/programrunner.h"

#include <fcntl.h>
#include <grp.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#ifndef TOLVEX_EXE
#define TOLVEX_EXE "tolvex"
#endif

TProgramRunner::TProgramRunner(const std::string& home, std::vector<std::string> args,
                               std::vector<std::string> env, const std::string& capture,
                               unsigned descriptorLimit, unsigned runAs) {
  std::vector<std::string> argvStore{TOLVEX_EXE};
  for (auto& a : args) argvStore.push_back(a);
  // Added last, so it wins over a TOLVEX_HOME among the caller's entries.
  env.push_back("TOLVEX_HOME=" + home);
  pid_ = fork();
  if (pid_ == 0) {
    if (!capture.empty()) {
      const int out = ::open((capture + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open((capture + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) _exit(126);
      ::close(out);
      ::close(err);
    }
    // putenv keeps the pointer, not a copy, so env must live until execv.
    for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
    // The child starts with the stop signals unblocked whatever the test runner did.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (descriptorLimit != 0) {
      // The test's own sockets and files would take the program's places.
      close_range(3, ~0U, 0);
      const rlimit limit{descriptorLimit, descriptorLimit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    // The groups go first: after setuid the process no longer has the right to change them.
    if (runAs != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(runAs) != 0 || ::setuid(runAs) != 0)) _exit(126);
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

TProgramRunner::~TProgramRunner() {
  // Once collected, the pid may belong to another process and must not be signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

bool TProgramRunner::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

// An ended but uncollected child would still accept a signal, so Running collects it first.
bool TProgramRunner::Signal(int sig) { return Running() && kill(pid_, sig) == 0; }

int TProgramRunner::Wait(std::chrono::milliseconds timeout) {
  if (!WaitUntil([this] { return !Running(); }, timeout)) return -1;
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A program ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}
