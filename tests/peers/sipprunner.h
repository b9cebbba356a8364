// Runs sipp (Debian package sip-tester) as a SIP peer on a loopback address
// of the test's own. A scenario of tests/peers/sipp/ is read as a template:
// every "@NAME@" is replaced by the value the test gives, so one scenario
// checks the exact lines one test expects.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

class TSippRunner {
 public:
  // scenario: a file name under tests/peers/sipp/. args: sipp's arguments
  // after the scenario (address, port, -m, the remote host, ...). Starts
  // at once and, given -i and -p, returns once sipp listens there; the
  // work folder holds the scenario, message and error logs.
  TSippRunner(const std::string& scenario, const std::map<std::string, std::string>& values,
              const std::vector<std::string>& args, const std::filesystem::path& workDir);
  ~TSippRunner();
  TSippRunner(const TSippRunner&) = delete;
  TSippRunner& operator=(const TSippRunner&) = delete;

  // sipp's exit status (0: every call passed), or -1 when it did not end in
  // time (it is then killed).
  int Wait(std::chrono::milliseconds timeout);
  // sipp's message trace and its screen output, for failure messages.
  std::string Messages() const;
  std::string Output() const;
  static bool Available();

 private:
  // With "-i ADDRESS -p PORT" among the arguments: returns once sipp is
  // bound there (or has ended).
  void WaitUntilBound(const std::vector<std::string>& args);

  pid_t pid_ = -1;
  int status_ = -1;
  std::filesystem::path dir_;
};

// Scenario steps of a call sipp placed from extension 201 to 300, for a
// template's end: the caller hangs up after pauseMs and waits for the 200;
// or the caller waits up to timeoutMs for the other side's BYE and answers it.
std::string SippCallerHangsUp(int pauseMs);
std::string SippAwaitsBye(int timeoutMs);
