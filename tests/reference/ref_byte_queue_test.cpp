// The byte queue under the stream buffer and the record feed, on its own:
// the bound, block edges, when a waiting reader wakes, end, interruption
// and the memory Close gives back.
#include "ref_byte_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace orva_ref {
namespace {

// Checks ByteQueue through its public calls: packets made by Bytes go in with Push, come out with
// Read, and are compared with the same pattern. Tests of waiting put the Read on its own thread,
// hold back until ReaderWaiting reports it, then cause the event under test and join before
// looking at the buffer. Results pass from that thread through an atomic, since some checks look
// at it while the read is still blocked. The last test runs a writer and a reader freely against
// each other under a small bound.
constexpr std::size_t kBlock = ByteQueue::kBlockSize;

// Byte i of a stream that starts at `from`: no two neighbours alike, no
// period that is a block's size.
std::vector<std::uint8_t> Bytes(std::size_t from, std::size_t length) {
  // The stream position decides the value, so separately made packets join up: Bytes(0, 400) ends
  // with 399 % 251 = 148 and Bytes(400, 600) starts with 149.
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>((from + i) % 251);
  return out;
}

// Ends the queue before draining it, so the last Read returns 0 where it would otherwise wait for
// more data. The queue refuses pushes afterwards, so this has to be a test's last use of it.
std::vector<std::uint8_t> ReadAll(ByteQueue& queue) {
  std::vector<std::uint8_t> out;
  queue.End();
  std::uint8_t chunk[7000];
  for (long n; (n = queue.Read(chunk, sizeof(chunk), 1)) > 0;)
    out.insert(out.end(), chunk, chunk + n);
  return out;
}

// Polls because a started thread may not have reached its Read yet; acting earlier would test a
// read that finds the event already there, not one that is woken by it.
void WaitUntilReaderWaits(const ByteQueue& queue) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!queue.ReaderWaiting() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // On a timeout this assertion returns from the helper alone; the calling test carries on with
  // the failure recorded.
  ASSERT_TRUE(queue.ReaderWaiting());
}

// pushes[i] belongs with accepted[i], so both lists need the same length.
struct BoundCase {
  const char* name;
  std::size_t capacity;
  std::vector<std::size_t> pushes;
  std::vector<bool> accepted;
};

TEST(ByteQueueTest, APacketIsTakenWholeOrRefusedWholeAtTheBound) {
  // Capacities are in bytes and reaching one exactly is allowed. In the case across blocks, kBlock
  // - 3 and kBlock + 8 make 2 * kBlock + 5, one more byte fills the queue, and the last is
  // refused.
  const std::vector<BoundCase> cases = {
      {"exactly full, then one byte more", 1000, {400, 600, 1}, {true, true, false}},
      {"too big alone", 1000, {1001, 1000}, {false, true}},
      {"a refusal leaves room for a smaller one", 1000, {700, 400, 300}, {true, false, true}},
      {"empty packets fit even when full", 10, {10, 0}, {true, true}},
      {"bound across blocks",
       2 * kBlock + 6,
       {kBlock - 3, kBlock + 8, 1, 1},
       {true, true, true, false}},
      {"refusal spanning new blocks keeps the tail",
       3 * kBlock,
       {100, 3 * kBlock, 2 * kBlock},
       {true, false, true}},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    ByteQueue queue(c.capacity);
    std::vector<std::uint8_t> expected;
    std::vector<bool> counted;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      const std::vector<std::uint8_t> packet = Bytes(offset, c.pushes[i]);
      const bool accepted =
          queue.Push(packet.data(), packet.size(), [&](bool taken) { counted.push_back(taken); });
      EXPECT_EQ(accepted, c.accepted[i]) << "push " << i;
      if (accepted) expected.insert(expected.end(), packet.begin(), packet.end());
      // Moves on after a refusal too, so refused bytes differ from those expected in their place.
      // With pushes of 700, 400 and 300, the third starts at pattern position 1100 (value 96),
      // while a leftover of the refused second would show 198 there.
      offset += c.pushes[i];
    }
    // The hook saw every push, in order, with its outcome.
    EXPECT_EQ(counted, c.accepted);
    // Refused bytes are not counted: 700 and 300 taken around a refused 400 give 1000.
    EXPECT_EQ(queue.pushed(), expected.size());
    EXPECT_EQ(ReadAll(queue), expected);
    EXPECT_EQ(queue.consumed(), expected.size());
  }
}

struct EdgeCase {
  const char* name;
  std::vector<std::size_t> pushes;
  std::size_t read_size;
};

TEST(ByteQueueTest, ReadsCrossBlockEdgesInOrder) {
  const std::vector<EdgeCase> cases = {
      {"read ends on an edge", {kBlock, kBlock}, kBlock},
      {"read straddles an edge", {kBlock - 1, 2, 10}, 5},
      {"one read over several blocks", {3 * kBlock + 17}, 4 * kBlock},
      {"pushes straddle edges", {40000, 40000, 40000, 40000}, 30000},
      {"byte by byte over an edge", {kBlock - 2, 1, 1, 1, 1}, 1},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is read until all pushes are in, so the bound has to hold a whole case at once.
    ByteQueue queue(8 * kBlock);
    std::size_t total = 0;
    for (std::size_t length : c.pushes) {
      const std::vector<std::uint8_t> packet = Bytes(total, length);
      ASSERT_TRUE(queue.Push(packet.data(), packet.size()));
      total += length;
    }
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> chunk(c.read_size);
    // Stops on the byte count because the queue has not been ended: one more Read on the drained
    // queue would wait forever. A minimum of 1 lets the final read return less than read_size.
    while (got.size() < total) {
      const long n = queue.Read(chunk.data(), chunk.size(), 1);
      ASSERT_GT(n, 0);
      ASSERT_LE(static_cast<std::size_t>(n), c.read_size);
      got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    EXPECT_EQ(got, Bytes(0, total));
    // Drained: a later push starts in reused blocks and reads back intact.
    const std::vector<std::uint8_t> more = Bytes(total, kBlock + 3);
    ASSERT_TRUE(queue.Push(more.data(), more.size()));
    EXPECT_EQ(ReadAll(queue), more);
  }
}

// A first_push of 0 skips the check that the reader stays asleep; the second push must always
// satisfy at_least.
struct WakeCase {
  const char* name;
  std::size_t read_size;
  std::size_t at_least;
  std::size_t first_push;  // leaves the reader waiting
  std::size_t second_push;
  long expected;  // what the reader then gets
};

TEST(ByteQueueTest, AWaitingReaderWakesOnceWhatItWaitsForHasCome) {
  const std::vector<WakeCase> cases = {
      {"any data: the first byte wakes it", 100, 1, 0, 1, 1},
      {"at least N: fewer keep it waiting", 100, 100, 99, 1, 100},
      {"at least N: more than asked gives N", 100, 100, 60, 60, 100},
      {"at least N across blocks", 3 * kBlock, 3 * kBlock, 2 * kBlock, kBlock, 3 * kBlock},
  };
  for (const WakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ByteQueue queue(8 * kBlock);
    std::vector<std::uint8_t> out(c.read_size);
    // Stays -2 until Read has returned, which is how the test tells a reader still blocked from
    // one that woke.
    std::atomic<long> got{-2};
    std::thread reader([&] { got = queue.Read(out.data(), out.size(), c.at_least); });
    WaitUntilReaderWaits(queue);
    const std::vector<std::uint8_t> data = Bytes(0, c.first_push + c.second_push);
    if (c.first_push > 0) {
      ASSERT_TRUE(queue.Push(data.data(), c.first_push));
      // Gives a reader woken too early time to store its result; without the pause the next check
      // could pass before it had run.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(got.load(), -2) << "woken before enough had come";
      EXPECT_TRUE(queue.ReaderWaiting());
    }
    ASSERT_TRUE(queue.Push(data.data() + c.first_push, c.second_push));
    reader.join();
    EXPECT_FALSE(queue.ReaderWaiting());
    // Limited by read_size as well as by what has come: 60 + 60 bytes are there, the read asks for
    // 100 and gets 100.
    ASSERT_EQ(got.load(), c.expected);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.expected, data.begin()));
  }
}

TEST(ByteQueueTest, AReaderWaitingForMoreThanTheBoundWakesWhenFull) {
  ByteQueue queue(1000);
  std::vector<std::uint8_t> out(5000);
  std::atomic<long> got{-2};
  // Asks for at least 5000 bytes from a queue that can hold 1000. The wait has to end when the
  // queue is full, since no further push would be taken and the minimum could never be met.
  std::thread reader([&] { got = queue.Read(out.data(), out.size(), out.size()); });
  WaitUntilReaderWaits(queue);
  const std::vector<std::uint8_t> data = Bytes(0, 1000);
  ASSERT_TRUE(queue.Push(data.data(), data.size()));
  reader.join();
  EXPECT_EQ(got.load(), 1000);
}

TEST(ByteQueueTest, TheEndHandsOverTheRestThenZeroAndRefusesData) {
  ByteQueue queue(8 * kBlock);
  const std::vector<std::uint8_t> data = Bytes(0, 30);
  ASSERT_TRUE(queue.Push(data.data(), data.size()));
  std::vector<std::uint8_t> out(100);
  std::atomic<long> got{-2};
  // Waits for 100 bytes; the end gives it the 30 there are.
  std::thread reader([&] { got = queue.Read(out.data(), out.size(), out.size()); });
  WaitUntilReaderWaits(queue);
  queue.End();
  reader.join();
  ASSERT_EQ(got.load(), 30);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  // With the remainder handed over, the end shows as 0 at once, without waiting.
  EXPECT_EQ(queue.Read(out.data(), out.size(), 1), 0);
  EXPECT_FALSE(queue.Push(data.data(), data.size()));
  // A waiting reader is woken by the end too.
  std::thread late([&] { got = queue.Read(out.data(), out.size(), 1); });
  late.join();
  EXPECT_EQ(got.load(), 0);
}

TEST(ByteQueueTest, InterruptionReturnsAtOnceUntilCleared) {
  ByteQueue queue(8 * kBlock);
  std::vector<std::uint8_t> out(100);
  std::atomic<long> got{-2};
  std::thread reader([&] { got = queue.Read(out.data(), out.size(), 1); });
  WaitUntilReaderWaits(queue);
  // The interruption is a state, not a single event: it ends the wait in progress with -1 and does
  // the same to later reads until it is cleared.
  queue.SetInterrupted(true);
  reader.join();
  EXPECT_EQ(got.load(), -1);
  // Data still comes in, and is not handed out while interrupted.
  const std::vector<std::uint8_t> data = Bytes(0, 50);
  ASSERT_TRUE(queue.Push(data.data(), data.size()));
  EXPECT_EQ(queue.Read(out.data(), out.size(), 1), -1);
  queue.SetInterrupted(false);
  ASSERT_EQ(queue.Read(out.data(), out.size(), 1), 50);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  // The read refused with -1 consumed nothing, so the count is just the 50 bytes delivered after
  // clearing.
  EXPECT_EQ(queue.consumed(), 50u);
}

TEST(ByteQueueTest, AWakeEndsOnlyAWakeableWaitOnceAndDataStillComesFirst) {
  ByteQueue queue(8 * kBlock);
  std::vector<std::uint8_t> out(100);
  std::atomic<long> got{0};
  // A waiting wakeable reader returns kWoken with nothing read.
  std::thread reader([&] { got = queue.Read(out.data(), out.size(), 1, true); });
  WaitUntilReaderWaits(queue);
  queue.WakeReader();
  reader.join();
  EXPECT_EQ(got.load(), ByteQueue::kWoken);
  // One wake is one return: the next wakeable read waits for data again.
  const std::vector<std::uint8_t> data = Bytes(0, 40);
  std::thread again([&] { got = queue.Read(out.data(), out.size(), 1, true); });
  WaitUntilReaderWaits(queue);
  ASSERT_TRUE(queue.Push(data.data(), data.size()));
  again.join();
  ASSERT_EQ(got.load(), 40);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  // A wake before the read is kept for it, but data there is wins, and
  // the wake is spent with it.
  queue.WakeReader();
  ASSERT_TRUE(queue.Push(data.data(), 10));
  EXPECT_EQ(queue.Read(out.data(), out.size(), 1, true), 10);
  std::thread spent([&] { got = queue.Read(out.data(), out.size(), 1, true); });
  // Shows that the earlier wake is used up: had it been kept, this read would have returned kWoken
  // without waiting. The end then releases it with 0.
  WaitUntilReaderWaits(queue);
  queue.End();
  spent.join();
  EXPECT_EQ(got.load(), 0);
}

TEST(ByteQueueTest, AReadThatMayNotBeWokenWaitsThroughAWake) {
  ByteQueue queue(8 * kBlock);
  std::vector<std::uint8_t> out(100);
  std::atomic<long> got{-5};
  // Leaves out the fourth argument, so this wait is not a wakeable one and only data ends it here.
  std::thread reader([&] { got = queue.Read(out.data(), out.size(), 1); });
  WaitUntilReaderWaits(queue);
  queue.WakeReader();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(queue.ReaderWaiting());
  EXPECT_EQ(got.load(), -5);
  const std::vector<std::uint8_t> data = Bytes(0, 3);
  ASSERT_TRUE(queue.Push(data.data(), data.size()));
  reader.join();
  EXPECT_EQ(got.load(), 3);
}

TEST(ByteQueueTest, DrainedBlocksAreKeptFewAndCloseGivesAllBack) {
  ByteQueue queue(64 * kBlock);
  const std::vector<std::uint8_t> data = Bytes(0, 20 * kBlock);
  ASSERT_TRUE(queue.Push(data.data(), data.size()));
  // Exactly 20 full blocks, with no partly filled one to blur the count.
  EXPECT_EQ(queue.blocks_held(), 20u);
  std::vector<std::uint8_t> out(data.size());
  ASSERT_EQ(queue.Read(out.data(), out.size(), 1), static_cast<long>(data.size()));
  // The tail block stays in place, a few more are kept for reuse.
  EXPECT_EQ(queue.blocks_held(), 1 + ByteQueue::kSpareBlocks);
  // Three blocks of data fit into the blocks kept after draining, so the number held does not
  // grow.
  ASSERT_TRUE(queue.Push(data.data(), 3 * kBlock));
  EXPECT_EQ(queue.blocks_held(), 1 + ByteQueue::kSpareBlocks);

  queue.Close();
  EXPECT_EQ(queue.blocks_held(), 0u);
  EXPECT_EQ(queue.Read(out.data(), out.size(), 1), 0);  // dropped, and ended
  EXPECT_FALSE(queue.Push(data.data(), 10));
  // Open undoes the ended state that Close left, and the queue takes data again starting from no
  // blocks.
  queue.Open();
  ASSERT_TRUE(queue.Push(data.data(), 10));
  EXPECT_EQ(queue.Read(out.data(), out.size(), 1), 10);
}

TEST(ByteQueueTest, BytesPassInOrderBetweenThreads) {
  // Odd sizes so pushes, reads and block edges fall everywhere; the bound
  // is small so the writer meets refusals and retries.
  constexpr std::size_t kTotal = 8 << 20;
  ByteQueue queue(3 * kBlock + 1234);
  std::thread writer([&] {
    std::size_t sent = 0;
    std::size_t step = 0;
    while (sent < kTotal) {
      // Lengths run from 1 to 9000: step 0 gives 1, step 1 gives 7920, step 2 gives 6839. The
      // minimum cuts the last packet so that exactly kTotal bytes are sent.
      const std::size_t length = std::min<std::size_t>(kTotal - sent, 1 + (step * 7919) % 9000);
      const std::vector<std::uint8_t> packet = Bytes(sent, length);
      // Position and step advance only when the packet was taken, so a refused one is built again
      // with the same bytes and length.
      if (queue.Push(packet.data(), packet.size())) {
        sent += length;
        ++step;
      } else {
        std::this_thread::yield();
      }
    }
    // Lets the reader leave its loop: a read waiting for its full size gets the remainder, and the
    // next one gets 0.
    queue.End();
  });
  std::vector<std::uint8_t> chunk(70000);
  std::size_t received = 0;
  std::size_t reads = 0;
  bool in_order = true;
  for (long n;; ++reads) {
    const std::size_t size = 1 + (reads * 104729) % chunk.size();
    // Even reads take whatever is there, odd ones wait for their full size, so both kinds of wait
    // meet the running writer.
    n = queue.Read(chunk.data(), size, reads % 2 == 0 ? 1 : size);
    if (n <= 0) break;
    for (long i = 0; i < n; ++i)
      in_order = in_order && chunk[i] == static_cast<std::uint8_t>((received + i) % 251);
    received += static_cast<std::size_t>(n);
  }
  writer.join();
  // One flag gathers the comparison of all 8388608 bytes, so a mismatch gives one failure instead
  // of one for each byte.
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(queue.consumed(), kTotal);
}

}  // namespace
}  // namespace orva_ref
