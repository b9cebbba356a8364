// The log's front: a writer hands its line to a bounded queue and goes on;
// the log's own thread takes the queued lines in batches and writes them to
// the sink. A bell at real-time priority that logs a line therefore never
// waits for a file, nor for a lock: handing a line over is a few atomic
// operations, so a thousand bells logging at once do not queue behind each
// other, and a console's command thread is not left behind them. A disk that
// stalls holds up the log's thread alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/clock.h"

// One line as written: the moment it was handed over, and its text.
struct TLogLine {
  TClock::time_point when;
  std::string text;
};

// Where the log's thread writes. Called from that thread alone, with the
// lines in the order they were handed over.
class TLogLineSink {
 public:
  virtual ~TLogLineSink() = default;
  virtual void WriteLines(std::span<const TLogLine> lines) = 0;
};

class TLogQueue {
 public:
  // A lesson change in every zone writes a few lines per zone; this holds
  // the lines of a disk that stalls for several seconds of such moments,
  // while what a stall or a flood of lines can pile up stays small beside
  // the rest of a small server's memory.
  static constexpr std::size_t kDefaultMaxLines = 65536;
  static constexpr std::size_t kDefaultMaxBytes = 8u * 1024 * 1024;

  // Starts the log's thread. clock stamps every line when it is handed over
  // (nullptr: GetClock()). maxLines and maxBytes (the lines' text and what
  // holding each line costs besides) bound what waits for the sink.
  TLogQueue(std::shared_ptr<TLogLineSink> sink, std::shared_ptr<TClock> clock,
            std::size_t maxLines = kDefaultMaxLines, std::size_t maxBytes = kDefaultMaxBytes);
  // Stop(); lines handed over after it are freed unwritten.
  ~TLogQueue();
  TLogQueue(const TLogQueue&) = delete;
  TLogQueue& operator=(const TLogQueue&) = delete;

  // Stamps the line and queues it; takes no lock and never waits. With the
  // queue full, the line is dropped and counted, and once the sink has taken
  // what was queued, a line says how many were dropped. False when dropped,
  // or after Stop. Safe from any thread.
  bool Post(std::string_view text) noexcept;
  // Returns true once every line posted before the call has been handed to
  // the sink; false when limit passed first (a sink that stalls) or the
  // queue was stopped before.
  bool Flush(std::chrono::steady_clock::duration limit);
  // Hands everything queued to the sink, then ends and joins the log's
  // thread and lets the sink go. Lines posted after it are dropped without a
  // count. Waits for the sink, so never call it from a thread that must be
  // on time. Once, from one thread at a time.
  void Stop();
  // Asks the log's thread to end once it has handed the sink what is
  // queued, and to let the sink go; returns at once. Lines posted after it
  // are dropped without a count. Stop still joins the thread.
  void StopSoon();
  // The log's thread has ended (after StopSoon or Stop): Stop returns at
  // once.
  bool Ended();
  // Returns once the log's thread has ended (after StopSoon or Stop).
  void WaitEnded();
  // Lines dropped because the queue was full, since the start.
  std::uint64_t Dropped() const { return droppedTotal_.load(); }

 private:
  struct TNode {
    TLogLine line;
    TNode* next = nullptr;
  };
  void Run();
  // What holding a line in the queue takes, in bytes: its text, its node
  // and what the allocator adds to each.
  static std::size_t Cost(std::string_view text) { return sizeof(TNode) + text.size() + 32; }
  // Takes every queued line, oldest first; null when none.
  TNode* TakeAll();

  std::shared_ptr<TLogLineSink> sink_;  // the log's thread's alone; let go when it ends
  const std::shared_ptr<TClock> clock_;
  const std::size_t maxLines_;
  const std::size_t maxBytes_;

  // Newest first; writers push, the log's thread takes the whole list.
  std::atomic<TNode*> head_{nullptr};
  std::atomic<std::size_t> queuedLines_{0};
  std::atomic<std::size_t> queuedBytes_{0};
  std::atomic<std::uint64_t> posted_{0};
  std::atomic<std::uint64_t> droppedUnsaid_{0};
  std::atomic<std::uint64_t> droppedTotal_{0};
  std::atomic<bool> stopping_{false};
  // Raised when a line lands in an empty queue, or at the stop; the log's
  // thread sleeps on it.
  std::atomic<std::uint32_t> wake_{0};

  // Flush waits here; writers never touch it.
  std::mutex flushLock_;
  std::condition_variable written_;
  std::uint64_t handled_ = 0;  // lines handed to the sink
  bool ended_ = false;

  std::thread thread_;
};
