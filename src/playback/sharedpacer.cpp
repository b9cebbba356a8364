/*
 * Sends the queued datagrams of many streams at their due times from a few threads. Queueing puts
 * a stream on its thread's heap under the due time of its front packet; the thread pops it, sends
 * what is due and puts it back for the next packet. A stream is in the heap at most once, which
 * scheduled_ records. Locks are taken stream first, then thread. Open ties a stream to its thread
 * before anything can be queued; dropping the lease cancels the stream, and the last one joins the
 * threads.
 */
#include "playback/sharedpacer.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <queue>
#include <thread>
#include <utility>


namespace {

std::chrono::nanoseconds MonotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

std::chrono::steady_clock::time_point SteadyAt(std::chrono::nanoseconds monotonic) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(monotonic));
}

// Rounds the time left up to whole milliseconds: 0.4 ms gives 1 ms, while 1500 ms is cut to
// kLongestStreamNap. An end already reached gives 20 ms instead of zero, so a caller that loops on
// this does not spin.
std::chrono::milliseconds StreamEndNap(int64_t end) {
  constexpr std::chrono::milliseconds kUnknownEndStep{250};
  constexpr std::chrono::milliseconds kPastEndStep{20};
  if (end == 0) return kUnknownEndStep;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(end) - MonotonicNanos());
  if (left <= std::chrono::milliseconds::zero()) return kPastEndStep;
  return std::min(left, kLongestStreamNap);
}

// One sender thread and its schedule: the streams it serves that have
// packets queued, by the due time of the first.
class TPacerThread {
 public:
  TPacerThread() : thread_([this] { Run(); }) {}
  ~TPacerThread() {
    {
      std::lock_guard<TPIMutex> g(lock_);
      stop_ = true;
      wake_.NotifyAll();
    }
    thread_.join();
  }
  TPacerThread(const TPacerThread&) = delete;
  TPacerThread& operator=(const TPacerThread&) = delete;

  // Called with the stream's lock held.
  void Schedule(std::shared_ptr<TPacedStream> stream, std::chrono::nanoseconds due) {
    std::lock_guard<TPIMutex> g(lock_);
    // The thread sleeps until the top entry is due, so only an entry due before that has to wake
    // it.
    const bool sooner = schedule_.empty() || due < schedule_.top().due;
    schedule_.push({due, std::move(stream)});
    if (sooner) wake_.NotifyAll();
  }

 private:
  struct TEntry {
    std::chrono::nanoseconds due;
    std::shared_ptr<TPacedStream> stream;
    bool operator>(const TEntry& o) const { return due > o.due; }
  };

  void Run() {
    RequestRealtimeScheduling("SharedPacer", kRealtimeSenderPriority);
    std::unique_lock<TPIMutex> l(lock_);
    while (!stop_) {
      if (schedule_.empty()) {
        wake_.Wait(l);
        continue;
      }
      const std::chrono::nanoseconds due = schedule_.top().due;
      const std::chrono::nanoseconds now = MonotonicNanos();
      if (due > now + TSharedPacer::kGather) {
        wake_.WaitUntil(l, SteadyAt(due));
        continue;
      }
      std::shared_ptr<TPacedStream> stream = schedule_.top().stream;
      schedule_.pop();
      // A stream's lock is never taken under this one: a producer queueing
      // takes its stream's lock first, then this one.
      l.unlock();
      Serve(std::move(stream), now);
      l.lock();
    }
  }

  void Serve(std::shared_ptr<TPacedStream> stream, std::chrono::nanoseconds now) {
    std::unique_lock<TPIMutex> s(stream->lock_);
    // Cleared here and set again below under one hold of the stream's lock, so a producer cannot
    // put a second entry in the heap in between.
    stream->scheduled_ = false;
    std::chrono::nanoseconds next{0};
    bool wake = false;
    if (stream->SendDue(now, now + TSharedPacer::kGather, next, wake)) {
      stream->scheduled_ = true;
      Schedule(stream, next);
    }
    s.unlock();
    // Outside the stream's lock: the owner's wait asks the queue under its
    // signal's lock.
    if (wake) stream->owner_->signal.Notify();
  }

  TPIMutex lock_;
  TPICondition wake_;
  bool stop_ = false;
  std::priority_queue<TEntry, std::vector<TEntry>, std::greater<TEntry>> schedule_;
  // Declared last: the thread enters Run at once and uses the members above, which must be
  // constructed by then.
  std::thread thread_;
};

// ---------------------------------------------------------------- TPacedStream

namespace {

// Divides 1.5 s by the packet time, rounding up: 60 ms gives 25 places and 40 ms gives 38. At 10
// ms the 150 is cut to 75, at 500 ms the 3 is raised to 4. The refill level scales along, 25 * 25
// / 75 = 8 for 60 ms.
std::size_t QueueAheadFor(std::chrono::nanoseconds packetTime) {
  constexpr std::chrono::nanoseconds kAhead = std::chrono::milliseconds(20) * TPacedStream::kQueueAhead;
  constexpr std::size_t kLeast = 4;
  if (packetTime.count() <= 0) return TPacedStream::kQueueAhead;
  const auto n = static_cast<std::size_t>((kAhead + packetTime - std::chrono::nanoseconds(1)) / packetTime);
  return std::clamp(n, kLeast, TPacedStream::kQueueAhead);
}

}  // namespace

TPacedStream::TPacedStream(std::chrono::nanoseconds packetTime, TSend send, std::shared_ptr<TWorkerStopFlags> owner)
    : packetTime_(packetTime),
      queueAhead_(QueueAheadFor(packetTime)),
      refillAt_(std::max<std::size_t>(1, queueAhead_ * kRefillAt / kQueueAhead)),
      owner_(std::move(owner)),
      send_(std::move(send)) {}

// times_ counts runs of equal due times, so packets for one instant share a place only when queued
// next to each other. Due times 0, 0 and 20 ms give times_ 2 and perTime_ 2. PopLocked frees the
// place when the last packet of a run leaves.
void TPacedStream::PushLocked(TPacedPacket&& p) {
  if (queue_.empty() || queue_.back().due != p.due) {
    ++times_;
    run_ = 0;
  }
  perTime_ = std::max(perTime_, ++run_);
  queue_.push_back(std::move(p));
}

void TPacedStream::PopLocked() {
  const std::chrono::nanoseconds due = queue_.front().due;
  queue_.pop_front();
  if (queue_.empty() || queue_.front().due != due) --times_;
  if (queue_.empty()) run_ = 0;
}

void TPacedStream::ClearLocked() {
  queue_.clear();
  times_ = 0;
  run_ = 0;
}

bool TPacedStream::Queue(TPacedPacket packet) {
  std::lock_guard<TPIMutex> g(lock_);
  if (StoppedLocked()) return false;
  const std::chrono::nanoseconds due = packet.due + slip_;
  PushLocked(std::move(packet));
  // A stream neither scheduled nor held had an empty queue, so this packet is its front and sets
  // the due time. A scheduled stream already has an entry for an earlier packet, and a held one
  // gets its entry in Start.
  if (!scheduled_ && !held_) {
    scheduled_ = true;
    thread_->Schedule(shared_from_this(), due);
  }
  return true;
}

bool TPacedStream::Queue(std::vector<TPacedPacket>& packets) {
  if (packets.empty()) return true;
  std::lock_guard<TPIMutex> g(lock_);
  if (StoppedLocked()) return false;
  const std::chrono::nanoseconds due = packets.front().due + slip_;
  for (TPacedPacket& p : packets) PushLocked(std::move(p));
  if (!scheduled_ && !held_) {
    scheduled_ = true;
    thread_->Schedule(shared_from_this(), due);
  }
  return true;
}

bool TPacedStream::QueueHeld(std::vector<TPacedPacket>& packets) {
  std::lock_guard<TPIMutex> g(lock_);
  if (StoppedLocked()) return false;
  held_ = true;
  for (TPacedPacket& p : packets) PushLocked(std::move(p));
  return true;
}

void TPacedStream::Start(std::chrono::nanoseconds at) {
  std::lock_guard<TPIMutex> g(lock_);
  if (!std::exchange(held_, false)) return;
  // All due times move by the same amount, so times_ stays right. Packets that Queue added while
  // the stream was held are moved too.
  for (TPacedPacket& p : queue_) p.due += at;
  if (queue_.empty() || scheduled_ || StoppedLocked()) return;
  scheduled_ = true;
  thread_->Schedule(shared_from_this(), queue_.front().due + slip_);
}

bool TPacedStream::WaitForRoom() {
  {
    std::lock_guard<TPIMutex> g(lock_);
    if (StoppedLocked()) return false;
    if (times_ < queueAhead_) return true;
  }
  // The pacer wakes the owner when the queue has drained; a stop wakes it
  // by itself.
  owner_->signal.WaitNotified([this] {
    std::lock_guard<TPIMutex> g(lock_);
    return StoppedLocked() || times_ <= refillAt_;
  });
  std::lock_guard<TPIMutex> g(lock_);
  return !StoppedLocked();
}

// A packet leaves queue_ only after its send has returned, both under lock_, so an empty queue
// means the last send is over.
void TPacedStream::Drain() {
  owner_->signal.WaitNotified([this] {
    std::lock_guard<TPIMutex> g(lock_);
    return StoppedLocked() || queue_.empty();
  });
}

void TPacedStream::Cancel() {
  TSend send;
  std::vector<TBytes> spare;
  {
    // The pacer's thread holds this lock throughout SendDue, so taking it waits for a send in
    // progress. An entry left in the heap later finds the queue empty and sends nothing.
    std::lock_guard<TPIMutex> g(lock_);
    cancelled_ = true;
    ClearLocked();
    spare.swap(spare_);
    send = std::move(send_);
    send_ = nullptr;
  }
  // What the callback holds goes here, on the owner's thread.
}

TBytes TPacedStream::SpareBytes() {
  std::lock_guard<TPIMutex> g(lock_);
  if (spare_.empty()) return {};
  TBytes b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

std::size_t TPacedStream::Queued() const {
  std::lock_guard<TPIMutex> g(lock_);
  return queue_.size();
}

std::size_t TPacedStream::QueuedTimes() const {
  std::lock_guard<TPIMutex> g(lock_);
  return times_;
}

int64_t TPacedStream::SlippedPackets() const {
  std::lock_guard<TPIMutex> g(lock_);
  return slipped_;
}

bool TPacedStream::SendDue(std::chrono::nanoseconds now, std::chrono::nanoseconds horizon,
                           std::chrono::nanoseconds& next, bool& wake) {
  const std::size_t before = times_;
  while (!queue_.empty()) {
    if (StoppedLocked()) {
      ClearLocked();
      break;
    }
    TPacedPacket& p = queue_.front();
    // Queued packets keep the due times they were given and slip_ is added on reading, so giving
    // up time needs no walk through the queue and also covers packets queued later.
    const std::chrono::nanoseconds due = p.due + slip_;
    if (due > horizon) {
      next = due;
      break;
    }
    // Very late (the machine was overloaded): the packet goes at once, and
    // the rest of the schedule gives up whole packet times, so a receiver
    // meets one gap and a short burst, not a long clump.
    const std::chrono::nanoseconds late = now - due;
    const std::chrono::nanoseconds burst = std::max(TSharedPacer::kMaxBurst, packetTime_);
    if (packetTime_.count() > 0 && late >= burst) {
      // Gives up just enough whole packet times to bring the lateness below burst. With 20 ms
      // packets 650 ms late, missed is 50 / 20 + 1 = 3: the schedule moves 60 ms, this packet
      // counts as 590 ms late, and those behind it go back to back until one is due past the
      // horizon.
      const int64_t missed = (late - burst) / packetTime_ + 1;
      slip_ += missed * packetTime_;
      slipped_ += missed;
    }
    send_(p);
    if (p.bytes.capacity() > 0 && spare_.size() < queueAhead_ * perTime_) spare_.push_back(std::move(p.bytes));
    PopLocked();
  }
  const std::size_t after = times_;
  // Wakes the owner when a level is crossed, not for each packet: with refillAt_ 25, going from 26
  // places to 25 ends WaitForRoom, and reaching none ends Drain.
  wake = (before > refillAt_ && after <= refillAt_) || (before > 0 && after == 0);
  return after > 0;
}

// ---------------------------------------------------------------- lease

TPacedStreamLease::TPacedStreamLease(TSharedPacer& pacer, std::shared_ptr<TPacedStream> stream)
    : pacer_(pacer), stream_(std::move(stream)) {}

TPacedStreamLease::~TPacedStreamLease() {
  // Cancel comes first: Release may destroy the thread that thread_ points to, and a cancelled
  // stream leaves Queue and Start before using it.
  stream_->Cancel();
  pacer_.Release();
}

// ---------------------------------------------------------------- TSharedPacer

TSharedPacer::TSharedPacer(int threads) : threadCount_(std::max(1, threads)) {}

TSharedPacer::~TSharedPacer() {
  std::lock_guard<TPIMutex> g(lock_);
  threads_.clear();
}

std::unique_ptr<TPacedStreamLease> TSharedPacer::Open(std::chrono::nanoseconds packetTime, TPacedStream::TSend send,
                                                      std::shared_ptr<TWorkerStopFlags> owner) {
  auto stream = std::make_shared<TPacedStream>(packetTime, std::move(send), std::move(owner));
  std::lock_guard<TPIMutex> g(lock_);
  if (threads_.empty())
    for (int i = 0; i < threadCount_; ++i) threads_.push_back(std::make_unique<TPacerThread>());
  ++open_;
  // Round robin: the streams of a moment start together and last alike.
  stream->thread_ = threads_[next_++ % threads_.size()].get();
  return std::make_unique<TPacedStreamLease>(*this, std::move(stream));
}

// Joining under the lock makes an Open on another thread wait; it then finds threads_ empty and
// starts a new set.
void TSharedPacer::Release() {
  std::lock_guard<TPIMutex> g(lock_);
  // The last stream is cancelled: the threads have nothing left to send.
  if (--open_ == 0) threads_.clear();
}

int TSharedPacer::RunningThreads() const {
  std::lock_guard<TPIMutex> g(lock_);
  return static_cast<int>(threads_.size());
}

TSharedPacer& gSharedPacer() {
  static auto* pacer = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = 1;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
    // 8 cores give 4 threads; 1 core gives 0, raised to 1. If the affinity query fails, cpus stays
    // 1 and one thread runs.
    return new TSharedPacer(std::clamp(cpus / 2, 1, 4));
  }();  // used by senders until the very end
  return *pacer;
}
