/*
 * Tests a byte ring buffer in which a write goes in whole or not at all and a read takes what is
 * there, up to the size asked for. The first tests fix the edges one by one: exactly full,
 * wrapped, empty, cleared and without capacity. A random run then compares the ring with a plain
 * queue after each step. The last two put a writer and a reader on threads of their own, once
 * undisturbed and once while a third thread clears the ring.
 */
#include "playback/audiofifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts upwards from first and wraps after 255, so a lost, repeated or misplaced byte shows up in
// a comparison.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

std::vector<uint8_t> Read(TBBMFifoBufferRTP& f, int32_t size) {
  // One byte more than asked for keeps data() a usable pointer when size is 0 or negative. The
  // size itself is passed on unchanged, so ReadBuffer meets the negative value.
  std::vector<uint8_t> out(static_cast<size_t>(std::max(size, 0)) + 1, 0xEE);
  const int32_t n = f.ReadBuffer(out.data(), size);
  EXPECT_GE(n, 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Deterministic byte stream shared by the producer and the consumer.
struct TStream {
  // Must not start at 0: the shifts and XORs below would then give 0 for ever. Two streams with
  // the same start yield the same bytes, which lets the reader check without sharing data with the
  // writer.
  uint32_t state;
  uint8_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<uint8_t>(state);
  }
};

// Takes the hash so far and returns it extended, so the way the bytes are cut into chunks has no
// effect: 1500 and then 500 bytes hash like 2000 at once.
uint64_t Fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

}  // namespace

TEST(AudioFifo, WriteOfExactlyFreeSpaceFitsAndOneMoreIsRefusedWhole) {
  TBBMFifoBufferRTP f(16);
  const auto a = Bytes(10, 0);
  // Goes on where the first block ends, so the ring holds 0 to 15 in order and the last read can
  // be compared with one run starting at 4.
  const auto b = Bytes(6, 10);
  ASSERT_TRUE(f.WriteBuffer(a.data(), 10));
  EXPECT_EQ(f.FreeSpace(), 6);
  ASSERT_TRUE(f.WriteBuffer(b.data(), 6));
  EXPECT_EQ(f.DataLength(), 16);
  EXPECT_EQ(f.FreeSpace(), 0);

  const uint8_t extra = 0x99;
  EXPECT_FALSE(f.WriteBuffer(&extra, 1));
  EXPECT_EQ(f.DataLength(), 16);

  // Room for 4, asked for 5: nothing at all goes in.
  EXPECT_EQ(Read(f, 4), Bytes(4, 0));
  const auto c = Bytes(5, 100);
  EXPECT_FALSE(f.WriteBuffer(c.data(), 5));
  EXPECT_EQ(f.DataLength(), 12);
  EXPECT_EQ(Read(f, 100), Bytes(12, 4));
}

TEST(AudioFifo, WritesAndReadsWrapAtTheEndOfTheStorage) {
  // The lead is read back at once, so the second write finds the ring empty but starting further
  // on. With capacity 10 and lead 7, a write of 6 puts 3 bytes before the end and 3 at the start.
  struct Case {
    const char* name;
    int32_t capacity;
    int32_t lead;  // written and read first, to move both indexes
    int32_t size;  // then written and read back
  };
  const Case cases[] = {
      {"write ends exactly at the end, next starts at 0", 10, 10, 4},
      {"write straddles the end", 10, 7, 6},
      {"full-capacity write straddles the end", 10, 3, 10},
      {"write starts exactly at 0 after a full cycle", 8, 8, 8},
      {"one-byte ring", 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBBMFifoBufferRTP f(c.capacity);
    const auto lead = Bytes(static_cast<size_t>(c.lead), 0);
    ASSERT_TRUE(f.WriteBuffer(lead.data(), c.lead));
    ASSERT_EQ(Read(f, c.lead), lead);
    const auto data = Bytes(static_cast<size_t>(c.size), 50);
    ASSERT_TRUE(f.WriteBuffer(data.data(), c.size));
    EXPECT_EQ(f.DataLength(), c.size);
    // Read in two pieces so a read also straddles the end.
    auto got = Read(f, c.size / 2);
    // Asks for more than is left and gets the rest: of 6 bytes the first read took 3 and this one
    // returns 3. For the one-byte ring the first read asks for 0, and the byte comes here.
    const auto rest = Read(f, c.size);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, data);
    EXPECT_EQ(f.DataLength(), 0);
  }
}

TEST(AudioFifo, ReadsTakeOnlyWhatIsHeld) {
  TBBMFifoBufferRTP f(32);
  uint8_t out[8];
  EXPECT_EQ(f.ReadBuffer(out, 8), 0);
  const auto d = Bytes(5, 1);
  ASSERT_TRUE(f.WriteBuffer(d.data(), 5));
  EXPECT_EQ(f.ReadBuffer(out, 0), 0);
  // A size of 0 or less is answered with 0 and removes nothing, as the length of 5 below confirms.
  EXPECT_EQ(f.ReadBuffer(out, -4), 0);
  EXPECT_EQ(f.DataLength(), 5);
  EXPECT_EQ(Read(f, 100), d);
  EXPECT_EQ(f.ReadBuffer(out, 8), 0);
  // Empty and negative writes change nothing.
  EXPECT_TRUE(f.WriteBuffer(d.data(), 0));
  EXPECT_TRUE(f.WriteBuffer(d.data(), -1));
  EXPECT_EQ(f.DataLength(), 0);
}

TEST(AudioFifo, ClearEmptiesAndKeepsTheFullCapacity) {
  TBBMFifoBufferRTP f(12);
  const auto d = Bytes(9, 0);
  ASSERT_TRUE(f.WriteBuffer(d.data(), 9));
  // Leaves 7 bytes held and the read position off the start, so that Clear meets a ring in
  // mid-use. Filling all 12 bytes afterwards shows that no room was lost.
  ASSERT_EQ(Read(f, 2).size(), 2u);
  f.Clear();
  EXPECT_EQ(f.DataLength(), 0);
  EXPECT_EQ(f.FreeSpace(), 12);
  EXPECT_EQ(f.Capacity(), 12);
  uint8_t out[4];
  EXPECT_EQ(f.ReadBuffer(out, 4), 0);
  const auto full = Bytes(12, 200);
  ASSERT_TRUE(f.WriteBuffer(full.data(), 12));
  EXPECT_EQ(Read(f, 12), full);
}

TEST(AudioFifo, ZeroOrNegativeCapacityHoldsNothing) {
  for (int32_t cap : {0, -5}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    // A negative capacity has to be taken as 0. It must not reach an allocation as a huge unsigned
    // size or show up as negative free space.
    TBBMFifoBufferRTP f(cap);
    EXPECT_EQ(f.Capacity(), 0);
    EXPECT_EQ(f.FreeSpace(), 0);
    const uint8_t b = 1;
    EXPECT_FALSE(f.WriteBuffer(&b, 1));
    uint8_t out;
    EXPECT_EQ(f.ReadBuffer(&out, 1), 0);
    f.Clear();
    EXPECT_EQ(f.DataLength(), 0);
  }
}

// Random operations against a simple queue model, over small capacities
// where every offset and wrap is visited many times.
TEST(AudioFifo, AgreesWithAQueueModelUnderRandomOperations) {
  for (int32_t cap : {1, 2, 3, 7, 64}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    TBBMFifoBufferRTP f(cap);
    std::deque<uint8_t> model;
    std::mt19937 rng(static_cast<uint32_t>(cap) * 7919u);
    // Runs from -1 to two above the capacity, so negative, empty, exactly fitting and oversized
    // requests all occur.
    std::uniform_int_distribution<int32_t> size(-1, cap + 2);
    uint8_t next = 0;
    for (int step = 0; step < 5000; ++step) {
      // Values 0 to 4 write, 5 to 8 read and 9 clears. Writes being the more frequent, the ring is
      // often full and refusals are tested too.
      const int op = static_cast<int>(rng() % 10);
      const int32_t n = size(rng);
      if (op < 5) {
        const auto d = Bytes(static_cast<size_t>(std::max(n, 0)), next);
        // The model never holds more than cap bytes, so the unsigned subtraction cannot wrap.
        // Empty and negative writes count as fitting because the ring accepts them.
        const bool fits = n <= 0 || static_cast<size_t>(n) <= static_cast<size_t>(cap) - model.size();
        ASSERT_EQ(f.WriteBuffer(d.data(), n), fits) << "step " << step;
        if (fits && n > 0) {
          model.insert(model.end(), d.begin(), d.end());
          // Moves on only after an accepted write, so the queue's content stays one unbroken
          // count.
          next = static_cast<uint8_t>(next + n);
        }
      } else if (op < 9) {
        const auto got = Read(f, n);
        const size_t take = std::min(static_cast<size_t>(std::max(n, 0)), model.size());
        ASSERT_EQ(got, std::vector<uint8_t>(model.begin(), model.begin() + static_cast<long>(take)))
            << "step " << step;
        model.erase(model.begin(), model.begin() + static_cast<long>(take));
      } else {
        f.Clear();
        model.clear();
      }
      ASSERT_EQ(f.DataLength(), static_cast<int32_t>(model.size())) << "step " << step;
      ASSERT_EQ(f.FreeSpace(), cap - static_cast<int32_t>(model.size())) << "step " << step;
    }
  }
}

// A capture-like writer and a sender-like reader on their own threads move
// 10 MB through a ring much smaller than the data, with odd chunk sizes so
// every read and write lands at a different offset.
TEST(AudioFifo, ProducerAndConsumerThreadsMoveTenMegabytesIntact) {
  constexpr size_t kTotal = 10u * 1024u * 1024u;
  TBBMFifoBufferRTP f(4093);

  // Written by the producer alone and read after join(), which orders the two accesses, so it need
  // not be atomic. The consumer's totals below follow the same rule.
  uint64_t producedHash = 14695981039346656037ull;
  std::thread producer([&] {
    TStream s{12345};
    std::mt19937 rng(1);
    std::vector<uint8_t> chunk;
    size_t sent = 0;
    while (sent < kTotal) {
      // The last chunk is cut to end exactly at kTotal, which the reader waits for. At most 1500
      // bytes are sent at once, less than the capacity of 4093, so waiting for room can always
      // end.
      const size_t n = std::min<size_t>(1 + rng() % 1500, kTotal - sent);
      chunk.resize(n);
      for (auto& b : chunk) b = s.Next();
      // Waiting for room first keeps the overflow log quiet; the writer's
      // view of the free space only ever grows behind its back.
      while (f.FreeSpace() < static_cast<int32_t>(n)) std::this_thread::yield();
      ASSERT_TRUE(f.WriteBuffer(chunk.data(), static_cast<int32_t>(n)));
      producedHash = Fnv(producedHash, chunk.data(), n);
      sent += n;
    }
  });

  uint64_t consumedHash = 14695981039346656037ull;
  size_t received = 0;
  size_t mismatches = 0;
  std::thread consumer([&] {
    TStream expect{12345};
    std::mt19937 rng(2);
    std::vector<uint8_t> buf(2048);
    while (received < kTotal) {
      const int32_t n = f.ReadBuffer(buf.data(), static_cast<int32_t>(1 + rng() % buf.size()));
      if (n == 0) {
        std::this_thread::yield();
        continue;
      }
      // The expected stream advances once per byte received, so a single lost byte shifts all that
      // follow and gives many mismatches.
      for (int32_t i = 0; i < n; ++i)
        if (buf[static_cast<size_t>(i)] != expect.Next()) ++mismatches;
      consumedHash = Fnv(consumedHash, buf.data(), static_cast<size_t>(n));
      received += static_cast<size_t>(n);
    }
  });

  producer.join();
  consumer.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(consumedHash, producedHash);
  EXPECT_EQ(f.DataLength(), 0);
}

// The owner clearing while both sides run: a clear drops whole held data and
// never tears a read, so the reader only ever sees an increasing sequence of
// the writer's 32-bit counters.
TEST(AudioFifo, ClearWhileWriterAndReaderRunKeepsTheStreamInOrder) {
  // Room for 257 counters of 4 bytes. As reads and writes also come in multiples of 4, a count
  // that does not divide by 4 can only mean a torn read.
  TBBMFifoBufferRTP f(4 * 257);
  std::atomic<bool> done{false};
  std::atomic<uint32_t> lastWritten{0};

  std::thread producer([&] {
    uint32_t counter = 1;
    std::vector<uint32_t> chunk;
    for (int round = 0; round < 20000; ++round) {
      chunk.clear();
      for (int i = 0; i < 1 + round % 37; ++i) chunk.push_back(counter++);
      const auto bytes = static_cast<int32_t>(chunk.size() * sizeof(uint32_t));
      while (f.FreeSpace() < bytes) std::this_thread::yield();
      ASSERT_TRUE(f.WriteBuffer(chunk.data(), bytes));
    }
    // Stored before done, so whoever sees done set also finds the final number here.
    lastWritten = counter - 1;
    done = true;
  });

  std::atomic<uint32_t> lastRead{0};
  std::atomic<size_t> disorder{0};
  std::thread consumer([&] {
    uint32_t prev = 0;
    std::vector<uint32_t> buf(64);
    int round = 0;
    for (;;) {
      // Must be loaded before the read. If it were loaded after an empty read, the writer could
      // add its last chunk and finish in between, and the reader would leave with data still held.
      const bool finished = done.load();
      const int32_t want = static_cast<int32_t>(sizeof(uint32_t) * (1 + round++ % 64));
      const int32_t n = f.ReadBuffer(buf.data(), want);
      if (n % 4 != 0) ++disorder;
      for (int32_t i = 0; i < n / 4; ++i) {
        // Gaps are allowed, since a clear drops numbers. A number equal to or below the one before
        // means old data was read again. The writer starts at 1 because prev starts at 0.
        if (buf[static_cast<size_t>(i)] <= prev) ++disorder;
        prev = buf[static_cast<size_t>(i)];
      }
      if (n == 0 && finished) break;
      if (n == 0) std::this_thread::yield();
    }
    lastRead = prev;
  });

  for (int i = 0; i < 2000 && !done.load(); ++i) {
    f.Clear();
    std::this_thread::yield();
  }
  producer.join();
  consumer.join();
  EXPECT_EQ(disorder.load(), 0u);
  // Not an equality: a clear may have dropped the last numbers before they were read.
  EXPECT_LE(lastRead.load(), lastWritten.load());
}
