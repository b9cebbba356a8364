// Memory at rest after a district's moment.
//
// A thousand bells starting in one second find the allocator's heaps busy,
// and glibc gives a thread that finds every heap taken one of its own, up to
// eight a core; what the bells' threads freed when they ended stays with
// those heaps, and an ended bell's thread keeps its stack until the slot
// table joins it, which it does at the next claim. Every lesson change thus
// left tens of megabytes behind, a little more each time. Once no bell runs
// and none has started or ended for a while, this joins the ended bells'
// threads and hands the free memory of every heap back to the system. It
// runs on a thread of the ordinary class of its own: walking the heaps takes
// each one's lock, which is never done on a bell's or the timer's real-time
// thread, nor while a bell runs or is being started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "playback/soundslots.h"

class TBellRest {
 public:
  // How often the table is looked at. Memory goes back at the look after
  // one that found no bell held and the table changed since the last rest,
  // when nothing was claimed or released in between.
  static constexpr std::chrono::milliseconds kLook{1000};

  // giveBack hands the free memory back (ReturnFreedMemory when empty).
  explicit TBellRest(TSoundSlotTable& table, std::chrono::milliseconds look = kLook,
                     std::function<void()> giveBack = {});
  ~TBellRest();  // Stop()
  TBellRest(const TBellRest&) = delete;
  TBellRest& operator=(const TBellRest&) = delete;

  // Starts the thread; from the thread of the ordinary class that owns it
  // (a new thread takes its creator's scheduling).
  void Start();
  // Wakes the thread and joins it. Safe to call twice.
  void Stop();
  // Times the memory went back since the start (for tests and figures).
  std::uint64_t Rests() const { return rests_.load(); }

 private:
  void Run();

  TSoundSlotTable& table_;
  const std::chrono::milliseconds look_;
  const std::function<void()> giveBack_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<std::uint64_t> rests_{0};
  std::thread thread_;
};
