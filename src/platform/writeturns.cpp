#include "platform/writeturns.h"

bool TWriteTurns::Take(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> g(lock_);
  if (!held_ && line_.empty()) {
    held_ = true;
    return true;
  }
  TWaiter me;
  line_.push_back(&me);
  const auto mine = std::prev(line_.end());
  const bool mineNow =
      me.ready.wait_until(g, deadline, [&] { return !held_ && line_.front() == &me; });
  line_.erase(mine);
  // A waiter gives up only while the turn is held or another is ahead of
  // it: nobody is left waiting for a free turn.
  if (mineNow) held_ = true;
  return mineNow;
}

void TWriteTurns::Give() {
  std::lock_guard<std::mutex> g(lock_);
  held_ = false;
  if (!line_.empty()) line_.front()->ready.notify_one();
}

std::size_t TWriteTurns::Waiting() const {
  std::lock_guard<std::mutex> g(lock_);
  return line_.size();
}
