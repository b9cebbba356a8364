// How often each thread of the test process has blocked: a sender that
// should cost a moment's streams a few shared threads shows every thread of
// its own that woke for each packet.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

// Every thread of the process by its id, with the times it has blocked
// (each a wake once it runs again).
inline std::map<long, long> WakesByThread() {
  std::map<long, long> wakes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        wakes[std::stol(it->path().filename().string())] = std::stol(line.substr(line.find(':') + 1));
  }
  return wakes;
}

// How many threads of `after`, the calling one and those of `earlier` left
// out, woke at least `least` times since `before` (a thread not in it counts
// from 0); census lists every thread as "id:wakes" for a failure message.
// `earlier` holds the threads that ran before the work being looked at
// began (the log's, those of the tests before), so only its own count.
inline int ThreadsThatWoke(const std::map<long, long>& before, const std::map<long, long>& after, long least,
                           std::string& census, const std::map<long, long>& earlier = {}) {
  const long self = syscall(SYS_gettid);
  int busy = 0;
  census.clear();
  for (const auto& [tid, wakes] : after) {
    const auto it = before.find(tid);
    const long woke = wakes - (it == before.end() ? 0 : it->second);
    census += " " + std::to_string(tid) + ":" + std::to_string(woke) + (earlier.count(tid) ? "(earlier)" : "");
    if (tid != self && !earlier.count(tid) && woke >= least) ++busy;
  }
  return busy;
}
