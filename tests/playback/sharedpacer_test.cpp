#include "playback/sharedpacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/workerthread.h"
#include "playback/rtpstream.h"

namespace {

using namespace std::chrono_literals;

// What a pacer's thread sent: the stream, the packet's number and due
// time, and when it went.
struct TSent {
  int stream;
  int number;
  std::chrono::nanoseconds due;
  std::chrono::nanoseconds at;
};

class TSendLog {
 public:
  TPacedStream::TSend For(int stream) {
    return [this, stream](TPacedPacket& p) {
      const std::chrono::nanoseconds at = MonotonicNow();
      std::lock_guard<std::mutex> g(lock_);
      sent_.push_back({stream, p.destination, p.due, at});
    };
  }
  std::vector<TSent> Sent() const {
    std::lock_guard<std::mutex> g(lock_);
    return sent_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> g(lock_);
    return sent_.size();
  }

 private:
  mutable std::mutex lock_;
  std::vector<TSent> sent_;
};

TPacedPacket Numbered(int number, std::chrono::nanoseconds due) {
  TPacedPacket p;
  p.due = due;
  p.destination = number;  // the test's own use of the field
  return p;
}

}  // namespace

// Streams queued on a pacer of two threads: every packet goes, each stream's
// in order and none before it is due, and the threads end with the last
// stream.
TEST(SharedPacer, EveryStreamsPacketsGoInOrderWhenDue) {
  struct TCase {
    const char* name;
    int streams;
    int packets;
    std::chrono::milliseconds packetTime;
  };
  const TCase cases[] = {
      {"one stream", 1, 30, 5ms},
      {"more streams than threads", 7, 20, 10ms},
      {"packets already due", 3, 15, 0ms},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSharedPacer pacer(2);
    TSendLog log;
    std::vector<std::unique_ptr<TPacedStreamLease>> leases;
    const std::chrono::nanoseconds start = MonotonicNow() + 20ms;
    for (int s = 0; s < c.streams; ++s)
      leases.push_back(
          pacer.Open(std::chrono::nanoseconds(c.packetTime), log.For(s), std::make_shared<TWorkerStopFlags>()));
    EXPECT_EQ(pacer.RunningThreads(), 2);
    // Queued stream by stream, so a later stream's first packets are due
    // before an earlier one's last.
    for (int s = 0; s < c.streams; ++s)
      for (int n = 0; n < c.packets; ++n)
        ASSERT_TRUE((*leases[s])->Queue(Numbered(n, start + n * c.packetTime + s * 1ms)));
    for (auto& l : leases) (*l)->Drain();
    for (auto& l : leases) EXPECT_EQ((*l)->Queued(), 0u);

    const std::vector<TSent> sent = log.Sent();
    ASSERT_EQ(sent.size(), static_cast<size_t>(c.streams * c.packets));
    std::vector<int> next(c.streams, 0);
    for (const TSent& s : sent) {
      EXPECT_EQ(s.number, next[s.stream]++) << "stream " << s.stream;
      EXPECT_GE(s.at, s.due - TSharedPacer::kGather) << "stream " << s.stream << " packet " << s.number << " went early";
    }
    leases.clear();
    EXPECT_EQ(pacer.RunningThreads(), 0) << "threads outlived the last stream";
  }
}

// A stopped stream sends nothing more: neither what is queued nor what is
// queued after. Its producer waiting for room is woken by the stop itself,
// not when the pacer next comes to the stream.
TEST(SharedPacer, AStoppedStreamSendsNothingMore) {
  TSharedPacer pacer(1);
  TSendLog log;
  {
    const auto owner = std::make_shared<TWorkerStopFlags>();
    auto lease = pacer.Open(20ms, log.For(0), owner);
    const std::chrono::nanoseconds start = MonotonicNow();
    // The first packet is due now, the rest long after: still a full queue.
    for (int n = 0; n <= static_cast<int>(TPacedStream::kQueueAhead); ++n)
      ASSERT_TRUE((*lease)->Queue(Numbered(n, n == 0 ? start : start + 60s + n * 20ms)));
    std::thread stopper([&] {
      while (log.Count() == 0) std::this_thread::sleep_for(1ms);
      owner->Stop();
    });
    EXPECT_FALSE((*lease)->WaitForRoom()) << "a full queue of a stopped stream holds its producer";
    stopper.join();
    EXPECT_EQ((*lease)->Queued(), TPacedStream::kQueueAhead) << "the producer waited for the pacer";
    EXPECT_FALSE((*lease)->Queue(Numbered(99, start)));
    (*lease)->Drain();
  }
  EXPECT_EQ(log.Count(), 1u);

  // Stopped before its packets are due: the pacer drops them when they are.
  const auto owner = std::make_shared<TWorkerStopFlags>();
  auto lease = pacer.Open(20ms, log.For(1), owner);
  const std::chrono::nanoseconds start = MonotonicNow();
  for (int n = 0; n < 3; ++n) ASSERT_TRUE((*lease)->Queue(Numbered(n, start + 1s + n * 20ms)));
  owner->Stop();
  for (int i = 0; i < 20000 && (*lease)->Queued() > 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ((*lease)->Queued(), 0u);
  EXPECT_EQ(log.Count(), 1u);
}

// A producer with a full queue waits until the pacer has sent all but a
// few, so it wakes once for many packets; Cancel drops the rest at once. A
// stream of long packets keeps as much time queued as one of 20 ms packets,
// not as many packets, and a stream of many destinations (a packet to each
// at every time) as much as a stream of one.
TEST(SharedPacer, AFullQueueWaitsUntilItRunsLowAndCancelDropsTheRest) {
  const struct {
    const char* name;
    std::chrono::milliseconds packetTime;
    int destinations;
    std::size_t ahead;
    std::size_t refill;
  } cases[] = {
      {"2 ms packets", 2ms, 1, TPacedStream::kQueueAhead, TPacedStream::kRefillAt},
      {"60 ms packets", 60ms, 1, 25, 8},
      {"20 ms packets to ten groups", 20ms, 10, TPacedStream::kQueueAhead, TPacedStream::kRefillAt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSharedPacer pacer(1);
    TSendLog log;
    auto lease = pacer.Open(c.packetTime, log.For(0), std::make_shared<TWorkerStopFlags>());
    ASSERT_EQ((*lease)->QueueAhead(), c.ahead);
    ASSERT_EQ((*lease)->RefillAt(), c.refill);
    const std::chrono::nanoseconds start = MonotonicNow();
    const auto queueTime = [&](int n, std::chrono::nanoseconds from) {
      for (int d = 0; d < c.destinations; ++d)
        ASSERT_TRUE((*lease)->Queue(Numbered(n * c.destinations + d, from + n * c.packetTime)));
    };
    const int total = static_cast<int>(c.ahead) + 40;
    int n = 0;
    // None due before the producer has come to wait for room: short of a
    // full queue's times there is room at once, however many packets.
    for (; n < static_cast<int>(c.ahead); ++n) {
      ASSERT_TRUE((*lease)->WaitForRoom());
      queueTime(n, start + 1s);
    }
    EXPECT_EQ(log.Count(), 0u) << "the producer waited before its queue held its time ahead";
    EXPECT_EQ((*lease)->QueuedTimes(), c.ahead);
    ASSERT_TRUE((*lease)->WaitForRoom());
    EXPECT_LE((*lease)->QueuedTimes(), c.refill);
    EXPECT_GE(log.Count(), (c.ahead - c.refill) * c.destinations);
    for (; n < total; ++n) queueTime(n, start + 10s);
    (*lease)->Cancel();
    EXPECT_EQ((*lease)->Queued(), 0u);
    const size_t sent = log.Count();
    EXPECT_LT(sent, static_cast<size_t>(total * c.destinations));
    lease.reset();
    EXPECT_EQ(log.Count(), sent);
  }
}

// Packets found very late (the machine was stopped) go in one short burst:
// the schedule gives up the whole packet times beyond it, as much time for
// a stream of short packets as for one of long ones.
TEST(SharedPacer, VeryLatePacketsSlipTheScheduleBeyondABoundedBurst) {
  for (const std::chrono::milliseconds packetTime : {20ms, 60ms}) {
    SCOPED_TRACE(packetTime.count());
    TSharedPacer pacer(1);
    TSendLog log;
    auto lease = pacer.Open(packetTime, log.For(0), std::make_shared<TWorkerStopFlags>());
    const std::chrono::nanoseconds late = MonotonicNow() - 1s;
    constexpr int kPackets = 40;
    for (int n = 0; n < kPackets; ++n) ASSERT_TRUE((*lease)->Queue(Numbered(n, late + n * packetTime)));
    (*lease)->Drain();
    const std::vector<TSent> sent = log.Sent();
    ASSERT_EQ(sent.size(), static_cast<size_t>(kPackets));
    // A second late, or more by the thread's own wake-up: what is beyond
    // the burst is given up, whole packet times, and no more than the
    // lateness a packet was found with. (A thread kept off its core in the
    // middle of the burst finds a later packet late again, and slips again.)
    const std::chrono::nanoseconds slip = (*lease)->SlippedPackets() * packetTime;
    std::chrono::nanoseconds latest{0};
    for (const TSent& s : sent) latest = std::max(latest, s.at - s.due);
    EXPECT_GE(slip, 1s - TSharedPacer::kMaxBurst);
    EXPECT_LE(slip, latest - TSharedPacer::kMaxBurst + packetTime);
    // Past the burst every packet waited for its time, slipped at least by
    // the first slip (a second late less the burst).
    const int64_t burst = TSharedPacer::kMaxBurst / packetTime;
    for (const TSent& s : sent) {
      if (s.number > burst + 1) {
        EXPECT_GE(s.at, s.due + (1s - TSharedPacer::kMaxBurst) - TSharedPacer::kGather) << "packet " << s.number;
      }
    }
  }
}

// A stream's first packets queued before its start wait for it, however
// long, and are then due from the start instant on; the start of a stream
// that was not held moves nothing.
TEST(SharedPacer, HeldPacketsWaitForTheStartAndCountFromIt) {
  struct TCase {
    const char* name;
    bool held;
  };
  const TCase cases[] = {{"held", true}, {"not held", false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSharedPacer pacer(1);
    TSendLog log;
    auto lease = pacer.Open(20ms, log.For(0), std::make_shared<TWorkerStopFlags>());
    const std::vector<std::chrono::nanoseconds> offsets{0ms, 0ms, 20ms, 40ms};
    // Held, the dues are counted from the start; not held, they are the
    // times themselves (already due).
    const std::chrono::nanoseconds queuedAt = MonotonicNow();
    std::vector<TPacedPacket> packets;
    for (size_t n = 0; n < offsets.size(); ++n)
      packets.push_back(Numbered(static_cast<int>(n), (c.held ? 0ns : queuedAt) + offsets[n]));
    ASSERT_TRUE(c.held ? (*lease)->QueueHeld(packets) : (*lease)->Queue(packets));
    if (c.held) {
      // Every packet is long due as an absolute time: a pacer that took
      // them so would have sent them by now.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(log.Count(), 0u) << "sent before the start";
    }
    const std::chrono::nanoseconds at = MonotonicNow() + 30ms;
    (*lease)->Start(at);
    (*lease)->Drain();
    const std::vector<TSent> sent = log.Sent();
    ASSERT_EQ(sent.size(), offsets.size());
    for (size_t n = 0; n < sent.size(); ++n) {
      EXPECT_EQ(sent[n].number, static_cast<int>(n));
      EXPECT_EQ(sent[n].due, (c.held ? at : queuedAt) + offsets[n]) << "packet " << n;
      EXPECT_GE(sent[n].at, sent[n].due - TSharedPacer::kGather) << "packet " << n << " went early";
    }
  }
}

// The buffer of a packet the pacer has sent comes back to its stream for a
// later packet, so a long stream allocates no more buffers than its queue
// holds; the stream keeps no more spare than that.
TEST(SharedPacer, ASentPacketsBufferComesBackToItsStream) {
  TSharedPacer pacer(1);
  std::mutex lock;
  std::set<const uint8_t*> sent;
  auto lease = pacer.Open(
      0ms,
      [&](TPacedPacket& p) {
        std::lock_guard<std::mutex> g(lock);
        sent.insert(p.bytes.data());
      },
      std::make_shared<TWorkerStopFlags>());
  EXPECT_EQ((*lease)->SpareBytes().capacity(), 0u) << "a spare buffer before any packet went";
  const int total = static_cast<int>(TPacedStream::kQueueAhead) + 20;
  for (int n = 0; n < total; ++n) {
    TPacedPacket p = Numbered(n, MonotonicNow());
    p.bytes.assign(172, static_cast<uint8_t>(n));
    ASSERT_TRUE((*lease)->Queue(std::move(p)));
  }
  (*lease)->Drain();
  size_t spare = 0;
  for (TBytes b = (*lease)->SpareBytes(); b.capacity() > 0; b = (*lease)->SpareBytes(), ++spare) {
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(sent.count(b.data()), 1u) << "a spare buffer that was never sent";
  }
  EXPECT_EQ(spare, TPacedStream::kQueueAhead);
}
