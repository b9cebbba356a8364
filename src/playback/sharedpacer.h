// The few sender threads that pace every bell stream. A bell's sender builds
// its packets ahead and queues each with the time it is due; a sender thread
// of the pacer sends it then. The bells of a moment thus cost a fixed set of
// threads that wake for whatever is due, instead of a thread per stream that
// wakes for every packet, and the threads that build packets wake only when
// their queue runs low.
//
// The pacer's threads run while any stream is open and are joined when the
// last one closes, so a process without bells keeps none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/realtime.h"
#include "platform/workerthread.h"
#include "playback/globalnetwork.h"

class TSharedPacer;
class TPacerThread;

// One datagram of a stream and when it is due (CLOCK_MONOTONIC).
struct TPacedPacket {
  std::chrono::nanoseconds due{0};
  int destination = 0;  // the stream's own number for where it goes
  bool rtcp = false;
  TBytes bytes;
  std::string errorPrefix;  // starts the log line of a failed RTCP send
};

// The queue of one stream. Its packets go in the order queued, each no
// earlier than it is due. Once the stream is stopped (its owner's stop or
// terminate, checked before every packet) or cancelled, nothing more of it
// is sent. The owner's thread waits on the owner's own signal, which its
// stop wakes at once and the pacer wakes when the queue runs low.
class TPacedStream : public std::enable_shared_from_this<TPacedStream> {
 public:
  using TSend = std::function<void(TPacedPacket&)>;
  // A producer that has this many packets queued waits until no more than
  // kRefillAt are left: one wake per second of 20 ms packets, and half a
  // second for it to come back before its stream would run dry (the
  // producers of a moment's bells all refill at once).
  // Those are for 20 ms packets; a stream of longer ones keeps as much time
  // queued (1.5 s, and refills with 0.5 s left), not as many packets: a
  // moment's thousand streams of 60 ms datagrams would otherwise hold 4.5 s
  // of sound each. Packets due at one instant (a zone's groups, a report
  // beside its audio) take one place: the queue's bounds are times, so a
  // stream of any number of destinations keeps the same lead.
  static constexpr std::size_t kQueueAhead = 75;
  static constexpr std::size_t kRefillAt = 25;

  TPacedStream(std::chrono::nanoseconds packetTime, TSend send, std::shared_ptr<TWorkerStopFlags> owner);
  TPacedStream(const TPacedStream&) = delete;
  TPacedStream& operator=(const TPacedStream&) = delete;

  // False when the stream was stopped or cancelled: the packet is dropped.
  bool Queue(TPacedPacket packet);
  // Several at once, in order.
  bool Queue(std::vector<TPacedPacket>& packets);
  // A stream's first packets, queued before its start: their due times
  // count from the start, and none is sent before Start. False when the
  // stream was stopped or cancelled.
  bool QueueHeld(std::vector<TPacedPacket>& packets);
  // The start instant (CLOCK_MONOTONIC): the held packets become due from
  // `at` on, the first at once, and the pacer's thread sends them. Cheap
  // enough for the thread that opens the starts of a whole moment: the
  // sends are not its own. No effect on a stream not held.
  void Start(std::chrono::nanoseconds at);
  // Returns at once while the queue has room; else waits until it has
  // drained to kRefillAt. False when the stream stopped meanwhile.
  bool WaitForRoom();
  // Waits until every queued packet was sent, or the stream stopped.
  void Drain();
  // Drops what is queued. Once it returns no packet of the stream is being
  // sent and none will be: the sender's callback is let go.
  void Cancel();
  // A buffer for the bytes of the next packet to queue: that of a packet
  // the pacer has sent, given back to its stream, so a stream of thousands
  // of packets allocates no more than its queue holds and the pacer's
  // threads free none. Empty (no capacity) when none is spare.
  TBytes SpareBytes();
  std::size_t Queued() const;
  // The queue's distinct due times: the places the bounds above count.
  std::size_t QueuedTimes() const;
  // What this stream keeps queued ahead, and the level a producer's wait
  // for room ends at, by its packet time.
  std::size_t QueueAhead() const { return queueAhead_; }
  std::size_t RefillAt() const { return refillAt_; }
  // Whole packet times the schedule gave up after very late sends.
  int64_t SlippedPackets() const;

 private:
  friend class TPacerThread;
  friend class TSharedPacer;
  bool StoppedLocked() const { return cancelled_ || owner_->StopRequested(); }
  void PushLocked(TPacedPacket&& p);
  void PopLocked();
  void ClearLocked();
  // On the pacer's thread: sends what is due by horizon (now, or a little
  // after); false when nothing is left, else next is when the next is due.
  // wake: the owner's thread may wait for what happened.
  bool SendDue(std::chrono::nanoseconds now, std::chrono::nanoseconds horizon, std::chrono::nanoseconds& next,
               bool& wake);

  const std::chrono::nanoseconds packetTime_;
  const std::size_t queueAhead_;
  const std::size_t refillAt_;
  TPacerThread* thread_ = nullptr;  // set once by the pacer before the first packet
  const std::shared_ptr<TWorkerStopFlags> owner_;
  mutable TPIMutex lock_;
  std::deque<TPacedPacket> queue_;
  std::size_t times_ = 0;      // distinct due times in queue_
  std::size_t run_ = 0;        // packets due at the last queued one's time
  std::size_t perTime_ = 1;    // the most packets ever due at one time
  std::vector<TBytes> spare_;  // sent packets' buffers, at most a full queue's
  TSend send_;
  bool cancelled_ = false;
  bool scheduled_ = false;  // in its thread's schedule
  bool held_ = false;       // its first packets wait for Start
  std::chrono::nanoseconds slip_{0};
  int64_t slipped_ = 0;
};

// A stream's place with the pacer: the stream, and the pacer's threads kept
// running while it lives.
class TPacedStreamLease {
 public:
  TPacedStreamLease(TSharedPacer& pacer, std::shared_ptr<TPacedStream> stream);
  // Cancels the stream and lets the pacer's threads go when it was the last.
  ~TPacedStreamLease();
  TPacedStreamLease(const TPacedStreamLease&) = delete;
  TPacedStreamLease& operator=(const TPacedStreamLease&) = delete;
  TPacedStream& operator*() const { return *stream_; }
  TPacedStream* operator->() const { return stream_.get(); }

 private:
  TSharedPacer& pacer_;
  std::shared_ptr<TPacedStream> stream_;
};

class TSharedPacer {
 public:
  // threads: how many sender threads run while streams are open.
  explicit TSharedPacer(int threads);
  ~TSharedPacer();
  TSharedPacer(const TSharedPacer&) = delete;
  TSharedPacer& operator=(const TSharedPacer&) = delete;

  // A new stream of packets of packetTime each (late sends slip the
  // schedule by whole packet times beyond a burst of kMaxBurst).
  // send runs on a pacer thread for each packet as it is due; the owner's
  // stop is asked before each.
  std::unique_ptr<TPacedStreamLease> Open(std::chrono::nanoseconds packetTime, TPacedStream::TSend send,
                                          std::shared_ptr<TWorkerStopFlags> owner);
  // Threads running now (0 while no stream is open).
  int RunningThreads() const;

  // Late packets go back to back up to this much of the stream's sound;
  // beyond it the stream's schedule gives the excess up. A time, not a
  // count: every stream (ten 60 ms Barix datagrams, thirty 20 ms multicast
  // packets) gives up as much of one stall, and a moment's zones end
  // together after it.
  static constexpr std::chrono::nanoseconds kMaxBurst{std::chrono::milliseconds(600)};
  // A thread woken for one packet also sends every packet due within this
  // much after it: the streams of a moment start a few milliseconds apart,
  // and a wake for each would cost more than the sends. A packet thus goes
  // at most this early, far inside any receiver's jitter buffer.
  static constexpr std::chrono::nanoseconds kGather{std::chrono::milliseconds(1)};

 private:
  friend class TPacedStreamLease;
  void Release();

  const int threadCount_;
  mutable TPIMutex lock_;
  int open_ = 0;
  uint64_t next_ = 0;
  std::vector<std::unique_ptr<TPacerThread>> threads_;
};

// The process's pacer: a sender thread for every two cores the process may
// run on, at least one and at most four.
TSharedPacer& gSharedPacer();

// A CLOCK_MONOTONIC instant (as MonotonicNow gives it) on steady_clock,
// which is CLOCK_MONOTONIC on Linux.
std::chrono::steady_clock::time_point SteadyAt(std::chrono::nanoseconds monotonic);

// The longest nap of a bell's path that waits for its paced stream's end:
// a play another path gave up ends the stream within it.
inline constexpr std::chrono::milliseconds kLongestStreamNap{1000};

// How long a bell's path naps before it looks at its paced stream again,
// given when the stream said it ends (CLOCK_MONOTONIC ns; 0: not yet, while
// it prepares or waits for its gate): until that end, at most
// kLongestStreamNap; in short steps once it has passed (late sends pushed
// the end back). A stop of the bell wakes the nap in any case: the packets
// are paced elsewhere, and a shorter step would cost every bell of a moment
// wakes for nothing.
std::chrono::milliseconds StreamEndNap(int64_t end);
