#include "platform/logqueue.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/realtime.h"

TLogQueue::TLogQueue(std::shared_ptr<TLogLineSink> sink, std::shared_ptr<TClock> clock, std::size_t maxLines,
                     std::size_t maxBytes)
    : sink_(std::move(sink)),
      clock_(clock ? std::move(clock) : GetClock()),
      maxLines_(std::max<std::size_t>(1, maxLines)),
      maxBytes_(maxBytes) {
  thread_ = std::thread([this] { Run(); });
}

TLogQueue::~TLogQueue() {
  Stop();
  for (TNode* n = head_.exchange(nullptr); n;) delete std::exchange(n, n->next);
}

bool TLogQueue::Post(std::string_view text) noexcept {
  if (stopping_.load(std::memory_order_acquire)) return false;
  // Room is claimed first and given back when there is none, so a writer
  // never waits for another; near the bound two writers may both be refused
  // where one of them would have fitted.
  const std::size_t cost = Cost(text);
  const std::size_t lines = queuedLines_.fetch_add(1, std::memory_order_relaxed);
  const std::size_t bytes = queuedBytes_.fetch_add(cost, std::memory_order_relaxed);
  if (lines >= maxLines_ || (lines > 0 && bytes + cost > maxBytes_)) {
    queuedLines_.fetch_sub(1, std::memory_order_relaxed);
    queuedBytes_.fetch_sub(cost, std::memory_order_relaxed);
    droppedUnsaid_.fetch_add(1, std::memory_order_relaxed);
    droppedTotal_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  TNode* node = nullptr;
  try {
    node = new TNode{TLogLine{clock_->Now(), std::string(text)}, nullptr};
  } catch (...) {
    queuedLines_.fetch_sub(1, std::memory_order_relaxed);
    queuedBytes_.fetch_sub(cost, std::memory_order_relaxed);
    return false;
  }
  TNode* prev = head_.load(std::memory_order_relaxed);
  do {
    node->next = prev;
  } while (!head_.compare_exchange_weak(prev, node, std::memory_order_release, std::memory_order_relaxed));
  posted_.fetch_add(1, std::memory_order_release);
  // The log's thread sleeps only on an empty queue.
  if (!prev) {
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
  }
  return true;
}

bool TLogQueue::Flush(std::chrono::steady_clock::duration limit) {
  const std::uint64_t target = posted_.load(std::memory_order_acquire);
  std::unique_lock<std::mutex> lock(flushLock_);
  written_.wait_for(lock, limit, [&] { return handled_ >= target || ended_; });
  return handled_ >= target;
}

void TLogQueue::StopSoon() {
  stopping_.store(true, std::memory_order_release);
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_all();
}

void TLogQueue::Stop() {
  if (!thread_.joinable()) return;
  StopSoon();
  thread_.join();
}

bool TLogQueue::Ended() {
  std::lock_guard<std::mutex> lock(flushLock_);
  return ended_;
}

void TLogQueue::WaitEnded() {
  std::unique_lock<std::mutex> lock(flushLock_);
  written_.wait(lock, [&] { return ended_; });
}

TLogQueue::TNode* TLogQueue::TakeAll() {
  TNode* newestFirst = head_.exchange(nullptr, std::memory_order_acquire);
  TNode* oldestFirst = nullptr;
  while (newestFirst) {
    TNode* next = newestFirst->next;
    newestFirst->next = oldestFirst;
    oldestFirst = newestFirst;
    newestFirst = next;
  }
  return oldestFirst;
}

void TLogQueue::Run() {
  // Whichever thread switched the log on, writing it waits for no bell.
  RunInOrdinaryClass();
  // Lines go to the sink a bounded number at a time, so what a stall piled
  // up never needs one batch of its full size on top of the queue itself.
  constexpr std::size_t kBatchLines = 1024;
  std::vector<TLogLine> batch;
  for (;;) {
    const std::uint32_t seen = wake_.load(std::memory_order_acquire);
    TNode* list = TakeAll();
    if (!list && droppedUnsaid_.load(std::memory_order_relaxed) == 0) {
      // Stopping: whatever was posted before the stop has been taken.
      if (stopping_.load(std::memory_order_acquire)) break;
      wake_.wait(seen, std::memory_order_acquire);
      continue;
    }
    do {
      std::size_t lines = 0, bytes = 0;
      while (list && lines < kBatchLines) {
        const std::size_t cost = Cost(list->line.text);
        try {
          batch.push_back(std::move(list->line));
        } catch (...) {
          // No room for the batch: the line is lost, never the thread.
        }
        bytes += cost;
        ++lines;
        delete std::exchange(list, list->next);
      }
      queuedLines_.fetch_sub(lines, std::memory_order_relaxed);
      queuedBytes_.fetch_sub(bytes, std::memory_order_relaxed);
      // The lines dropped were refused after the ones taken here were
      // queued, so the count follows the last of them.
      const std::uint64_t dropped = list ? 0 : droppedUnsaid_.exchange(0, std::memory_order_relaxed);
      try {
        if (dropped > 0)
          batch.push_back(TLogLine{clock_->Now(), "Log: " + std::to_string(dropped) +
                                                      " lines dropped, the log's file could not keep up"});
        sink_->WriteLines(batch);
      } catch (...) {
        // A sink that throws loses its batch, never the log's thread.
      }
      batch.clear();
      {
        std::lock_guard<std::mutex> lock(flushLock_);
        handled_ += lines;
      }
      written_.notify_all();
    } while (list);
  }
  // The sink's file closes here when nobody else holds it, so a log
  // stopped without waiting lets its file go once the file took its lines.
  sink_.reset();
  {
    std::lock_guard<std::mutex> lock(flushLock_);
    ended_ = true;
  }
  written_.notify_all();
}
