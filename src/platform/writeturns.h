// Turns at one shared thing (a database's write lock), handed out in the
// order they were asked for. The database's own wait for its lock retries
// after sleeps of up to 100 ms, and whoever retries at the right moment wins:
// with many writers, one can lose for seconds while the others go on. Taking
// a turn here first, the writers of this process line up instead, and each
// waits only for those before it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <list>
#include <mutex>

class TWriteTurns {
 public:
  // Waits until every turn asked for before this one has been given back,
  // then holds the turn: true. False when limit passed first; the turn is
  // then not held and those after it move up.
  bool Take(std::chrono::steady_clock::duration limit);
  // Gives the turn back; the next in line gets it.
  void Give();
  // Turns waiting (not the one held).
  std::size_t Waiting() const;

 private:
  struct TWaiter {
    std::condition_variable ready;
  };
  mutable std::mutex lock_;
  bool held_ = false;
  std::list<TWaiter*> line_;
};
