// A process-wide set of hooks (a struct of std::function) that an upper
// layer plugs in at start-up and command threads read. Readers get their
// own copy, so a hook runs outside the lock and may itself replace the set.
#pragma once

#include <mutex>
#include <utility>

template <class THooks>
class THookSlot {
 public:
  THooks Get() const {
    std::lock_guard<std::mutex> g(lock_);
    return hooks_;
  }
  // Puts hooks in place and hands back the set it replaces.
  THooks Exchange(THooks hooks) {
    std::lock_guard<std::mutex> g(lock_);
    std::swap(hooks_, hooks);
    return hooks;
  }

 private:
  mutable std::mutex lock_;
  THooks hooks_;
};
