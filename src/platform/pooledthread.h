// A joinable thread whose stack is kept for the next thread when it ends.
//
// Every bell runs several threads (its own, one per output path, the
// senders), so a district's lesson change starts and ends thousands of
// threads within a second. The C library keeps only a few ended threads'
// stacks (40 MB' worth: five of the usual 8 MB) and unmaps the rest, and
// each unmap stops every core the program runs on to flush its address
// translations: thousands of them in a second hold up the bells that are
// starting in that very second. Stacks given back here are kept mapped and
// reused, up to a bound; only beyond it is one unmapped. A kept stack stays
// warm (the pages its thread touched stay in memory) so the next thread
// starts on them; ReleaseKeptPages gives those pages back to the kernel,
// which the program does once a moment is over, so its memory returns.
//
// Used like std::thread for the threads that come and go with bells; the
// owner must join it (a thread still joinable at destruction ends the
// program, as std::thread's does).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

class TPooledThread {
 public:
  TPooledThread() = default;
  // Starts the thread; throws std::system_error when it cannot be made.
  template <class F>
  explicit TPooledThread(F&& body) {
    Launch(std::make_unique<std::function<void()>>(std::forward<F>(body)));
  }
  ~TPooledThread();
  TPooledThread(TPooledThread&& other) noexcept { *this = std::move(other); }
  TPooledThread& operator=(TPooledThread&& other) noexcept;
  TPooledThread(const TPooledThread&) = delete;
  TPooledThread& operator=(const TPooledThread&) = delete;

  bool joinable() const { return running_; }
  void join();
  // True on the thread itself.
  bool IsCallingThread() const;

  // Stacks kept for reuse now (for tests and figures).
  static std::size_t KeptStacks();
  // Gives the pages of the warm kept stacks back to the kernel; returns how
  // many stacks were warm. Each is a flush of address translations on every
  // core the program runs on: for a time of rest, never on a thread that
  // must be on time.
  static std::size_t ReleaseKeptPages();
  // At most this many stacks are kept: every thread of the largest moment
  // a site rings (three for each of a bell in every zone of 2000 and the
  // next moment's beside them), so the ends of its bells unmap nothing.
  // Each costs address space only once its pages are released.
  static constexpr std::size_t kMaxKeptStacks = 16384;

 private:
  void Launch(std::unique_ptr<std::function<void()>> body);

  pthread_t handle_{};
  void* stack_ = nullptr;  // the mapping, guard page included
  bool running_ = false;
};
