#include "platform/logqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "testutil.h"

namespace {

// A sink whose writes stall while it is held, as a disk that stops
// answering holds the thread writing to it.
class TStallingSink final : public TLogLineSink {
 public:
  void Hold() {
    std::lock_guard<std::mutex> g(lock_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(lock_);
      held_ = false;
    }
    changed_.notify_all();
  }
  void WriteLines(std::span<const TLogLine> lines) override {
    std::unique_lock<std::mutex> g(lock_);
    ++stalledWrites_;
    changed_.notify_all();
    changed_.wait(g, [&] { return !held_; });
    for (const TLogLine& l : lines) texts_.push_back(l.text);
  }
  // True once a write has begun (and, while held, stalls).
  bool WaitForStalledWrite() {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::seconds(30), [&] { return stalledWrites_ > 0; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(lock_);
    return texts_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
  int stalledWrites_ = 0;
  std::vector<std::string> texts_;
};

std::string Line(int thread, int index) { return "T" + std::to_string(thread) + " " + std::to_string(index); }

}  // namespace

// A sink that stalls holds up the log's thread alone: writers from other
// threads hand over their lines and go on, the lines that fit are written
// once the sink answers, in order and with the count of the dropped ones
// after them, and nothing is lost or counted twice.
TEST(LogQueue, StalledSinkHoldsUpNoWriter) {
  struct Case {
    const char* name;
    std::size_t maxLines;
    int threads, linesEach;
  };
  const Case cases[] = {
      {"room for every line", 10000, 4, 200},
      {"queue overflows while stalled", 50, 4, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<TStallingSink>();
    sink->Hold();
    TLogQueue queue(sink, nullptr, c.maxLines);
    ASSERT_TRUE(queue.Post("first"));
    ASSERT_TRUE(sink->WaitForStalledWrite());

    std::atomic<int> finished{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < c.threads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < c.linesEach; ++i) queue.Post(Line(t, i));
        ++finished;
      });
    // The sink is still held: a writer that waited for it would never finish.
    const bool allReturned = WaitUntil([&] { return finished.load() == c.threads; }, std::chrono::seconds(60));
    EXPECT_TRUE(allReturned) << "writers held up by the stalled sink";
    EXPECT_FALSE(queue.Flush(std::chrono::milliseconds(0))) << "nothing can be written yet";
    sink->Release();
    for (auto& w : writers) w.join();
    ASSERT_TRUE(queue.Flush(std::chrono::seconds(30)));
    queue.Stop();

    const std::vector<std::string> texts = sink->Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "first");
    const int posted = c.threads * c.linesEach;
    const auto dropped = static_cast<int>(queue.Dropped());
    std::vector<int> next(c.threads, 0);
    int written = 0, saidDropped = 0;
    for (std::size_t k = 1; k < texts.size(); ++k) {
      int n = 0;
      if (std::sscanf(texts[k].c_str(), "Log: %d lines dropped", &n) == 1) {
        EXPECT_EQ(texts[k], "Log: " + std::to_string(n) + " lines dropped, the log's file could not keep up");
        saidDropped += n;
        continue;
      }
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(texts[k].c_str(), "T%d %d", &t, &i), 2) << texts[k];
      ASSERT_TRUE(t >= 0 && t < c.threads) << texts[k];
      // Each writer's lines in its order; the dropped ones leave gaps.
      EXPECT_GE(i, next[t]) << texts[k];
      next[t] = i + 1;
      ++written;
    }
    EXPECT_EQ(written + dropped, posted);
    EXPECT_EQ(saidDropped, dropped);
    if (c.maxLines >= static_cast<std::size_t>(posted))
      EXPECT_EQ(dropped, 0);
    else
      EXPECT_GT(dropped, 0);
  }
}

// What was queued before a stop reaches the sink; what comes after it does
// not, and is not counted as dropped.
TEST(LogQueue, StopWritesWhatWasQueued) {
  auto sink = std::make_shared<TStallingSink>();
  sink->Hold();
  auto queue = std::make_unique<TLogQueue>(sink, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue->Post(Line(0, i)));
  ASSERT_TRUE(sink->WaitForStalledWrite());
  std::thread stopper([&] { queue->Stop(); });
  sink->Release();
  stopper.join();
  EXPECT_FALSE(queue->Post("after the stop"));
  EXPECT_EQ(queue->Dropped(), 0u);
  EXPECT_TRUE(queue->Flush(std::chrono::seconds(0)));
  queue.reset();

  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(Line(0, i));
  EXPECT_EQ(sink->Texts(), expected);
}

// Each line carries the moment it was handed over, not the moment the
// sink got to it.
TEST(LogQueue, LinesStampedWhenHandedOver) {
  class TStampSink final : public TLogLineSink {
   public:
    void WriteLines(std::span<const TLogLine> lines) override {
      std::lock_guard<std::mutex> g(lock);
      for (const TLogLine& l : lines) stamps.push_back(l.when);
    }
    std::mutex lock;
    std::vector<TClock::time_point> stamps;
  };
  auto sink = std::make_shared<TStampSink>();
  const auto start = TClock::time_point(std::chrono::hours(24 * 365 * 50));
  auto clock = std::make_shared<TManualClock>(start);
  TLogQueue queue(sink, clock);
  queue.Post("one");
  clock->Advance(std::chrono::hours(1));
  queue.Post("two");
  ASSERT_TRUE(queue.Flush(std::chrono::seconds(30)));
  clock->Advance(std::chrono::hours(1));
  queue.Stop();
  std::lock_guard<std::mutex> g(sink->lock);
  EXPECT_EQ(sink->stamps, (std::vector<TClock::time_point>{start, start + std::chrono::hours(1)}));
}
