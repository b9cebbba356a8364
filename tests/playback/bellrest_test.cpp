#include "playback/bellrest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/pooledthread.h"
#include "platform/processlimits.h"
#include "testutil.h"

using namespace std::chrono_literals;

namespace {

// A bell as the table sees one: its thread releases its slot, and only then
// is finished (the test says when), as a bell's thread does just before it
// ends.
class THeldBell final : public TSlotWorker {
 public:
  THeldBell(TSoundSlotTable& table, TSoundSlotTable::TClaim claim) : table_(table), claim_(claim) {}
  void End(bool finished) {
    table_.Release(claim_);
    finished_.store(finished);
  }
  void Finish() { finished_.store(true); }
  void RequestStop() override {}
  void Join() override { joined_.store(true); }
  bool Finished() const override { return finished_.load(); }
  bool Joined() const { return joined_.load(); }

 private:
  TSoundSlotTable& table_;
  const TSoundSlotTable::TClaim claim_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> joined_{false};
};

std::shared_ptr<THeldBell> Hold(TSoundSlotTable& table) {
  const TSoundSlotTable::TClaim claim = table.Claim();
  EXPECT_TRUE(claim);
  auto bell = std::make_shared<THeldBell>(table, claim);
  table.Attach(claim, bell);
  return bell;
}

}  // namespace

// Memory goes back only when no bell is held, once for each stretch of
// bells, and again when a bell that had released its slot was not finished
// yet at the first rest: its thread is joined then.
TEST(BellRest, GivesMemoryBackOnceTheBellsRestAndNeverWhileOneIsHeld) {
  TSoundSlotTable table;
  std::mutex lock;
  std::vector<int> heldAtGiveBack;
  TBellRest rest(table, 2ms, [&] {
    std::lock_guard<std::mutex> g(lock);
    heldAtGiveBack.push_back(table.Activity().held);
  });
  rest.Start();
  auto gives = [&] {
    std::lock_guard<std::mutex> g(lock);
    return heldAtGiveBack.size();
  };

  // A quiet start has nothing to give back; a bell held for many looks
  // holds it off.
  auto first = Hold(table);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gives(), 0u);
  first->End(true);
  ASSERT_TRUE(WaitUntil([&] { return gives() == 1; }));
  EXPECT_TRUE(first->Joined());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gives(), 1u) << "a quiet table gives back once, not at every look";

  // Two bells of the next moment; one has released its slot but not ended
  // by the rest: it is joined at a later look, with memory given back again.
  auto second = Hold(table);
  auto third = Hold(table);
  second->End(true);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gives(), 1u) << "one bell still held";
  third->End(false);
  ASSERT_TRUE(WaitUntil([&] { return gives() >= 2; }));
  EXPECT_TRUE(second->Joined());
  EXPECT_FALSE(third->Joined());
  third->Finish();
  ASSERT_TRUE(WaitUntil([&] { return third->Joined(); }));
  const std::size_t afterThird = gives();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gives(), afterThird);

  rest.Stop();
  std::lock_guard<std::mutex> g(lock);
  for (int held : heldAtGiveBack) EXPECT_EQ(held, 0);
}

// The allocator's own accounting under a sanitizer is not the C library's.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Touches n pages of the calling thread's stack.
int Deep(int n) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(n);
  return n == 0 ? frame[0] : Deep(n - 1) + frame[0];
}

// A bell of a moment: on a pooled thread as bells run, it goes deep into
// its stack and takes and frees memory of its own while every other bell of
// the moment does the same, then releases its slot and ends. Between its
// large blocks lie small records it keeps until it is joined (a bell's own
// state outlives its buffers), and what it made last outlives it (a line
// for the log's thread, a cache entry): what it frees stays in the middle
// of its heap.
class TMomentBell final : public TSlotWorker {
 public:
  static constexpr int kStackPages = 256;  // 1 MiB
  static constexpr std::size_t kBlock = 24 * 1024;
  static constexpr int kBlocks = 64;  // 1.5 MiB

  TMomentBell(TSoundSlotTable& table, TSoundSlotTable::TClaim claim, std::barrier<>& together,
              std::unique_ptr<char[]>& outlives)
      : table_(table), claim_(claim), together_(together), outlives_(outlives) {
    records_.reserve(kBlocks);
  }
  void Start() {
    thread_ = TPooledThread([this] {
      Deep(kStackPages);
      std::vector<std::unique_ptr<char[]>> blocks;
      for (int i = 0; i < kBlocks; ++i) {
        blocks.emplace_back(new char[kBlock]);
        std::memset(blocks.back().get(), i, kBlock);
        records_.emplace_back(new char[48]);
      }
      outlives_.reset(new char[48]);
      together_.arrive_and_wait();  // the whole moment holds its memory at once
      for (std::size_t i = 0; i < blocks.size(); i += 2) blocks[i].reset();
      blocks.clear();
      table_.Release(claim_);
      finished_.store(true);
    });
  }
  void RequestStop() override {}
  void Join() override {
    if (thread_.joinable()) thread_.join();
  }
  bool Finished() const override { return finished_.load(); }

 private:
  TSoundSlotTable& table_;
  const TSoundSlotTable::TClaim claim_;
  std::barrier<>& together_;
  std::unique_ptr<char[]>& outlives_;
  std::vector<std::unique_ptr<char[]>> records_;
  std::atomic<bool> finished_{false};
  TPooledThread thread_;
};

}  // namespace

// A moment's bells each touch a deep stack and a heap of their own; once
// they have all ended and the table rests, the process's resident memory is
// back near where it was before the moment, moment after moment.
TEST(BellRest, AMomentsStacksAndHeapsGoBackOnceItsBellsRest) {
  LimitRetainedMemory();
  constexpr int kBells = 32;
  constexpr int kMoments = 3;
  std::vector<std::unique_ptr<char[]>> outlive(kBells * kMoments);
  TSoundSlotTable table;
  TBellRest rest(table, 10ms);
  rest.Start();
  const long before = ResidentBytes();
  for (int moment = 1; moment <= kMoments; ++moment) {
    SCOPED_TRACE(moment);
    const std::uint64_t restsBefore = rest.Rests();
    std::barrier<> together(kBells + 1);
    std::vector<std::shared_ptr<TMomentBell>> bells;
    for (int i = 0; i < kBells; ++i) {
      const TSoundSlotTable::TClaim claim = table.Claim();
      ASSERT_TRUE(claim);
      bells.push_back(std::make_shared<TMomentBell>(table, claim, together, outlive[(moment - 1) * kBells + i]));
      table.Attach(claim, bells.back());
      bells.back()->Start();
    }
    together.arrive_and_wait();
    const long during = ResidentBytes();
    EXPECT_GE(during - before, long{kBells} * TMomentBell::kStackPages * 4096 / 2) << "the moment touched little";
    bells.clear();  // the table holds them until they are joined
    long after = 0;
    EXPECT_TRUE(WaitUntil([&] {
      after = ResidentBytes();
      return after - before < long{8} << 20;
    }))
        << "resident " << before / 1024 << " KiB before, " << during / 1024 << " KiB during, " << after / 1024
        << " KiB after";
    EXPECT_TRUE(WaitUntil([&] { return rest.Rests() > restsBefore; }));
  }
  rest.Stop();
  table.StopAll(true);
}
#endif
