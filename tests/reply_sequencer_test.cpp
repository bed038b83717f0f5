#include "sftpserver/connection/reply_sequencer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sftpserver/connection/reply_writer.h"
#include "sftpserver/wire/byte_codec.h"
#include "sftpserver/wire/reply_encoder.h"
#include "tests/capturing_stream.h"

namespace sftpserver {
namespace {

// The request ids of the replies in a captured byte stream, in order.
std::vector<uint32_t> replyIds(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> ids;
  for (size_t at = 0; at + 9 <= bytes.size(); at += 4 + loadU32(&bytes[at])) {
    ids.push_back(loadU32(&bytes[at + 5]));
  }
  return ids;
}

Reply replyWithId(uint32_t id) { return encodeReply(StatusReply{id, 0, ""}); }

// Replies handed over in any order leave in registration order, also where
// arrival numbers wrap around.
TEST(ReplySequencerTest, WritesInRegistrationOrderWhateverTheHandOverOrder) {
  const std::vector<uint32_t> arrivals = {0xfffffffd, 0xfffffffe, 0xffffffff, 0, 1, 2};
  CapturingStream stream;
  ReplyWriter writer(stream);
  {
    ReplySequencer sequencer(writer);
    for (uint32_t arrival : arrivals) sequencer.registerRequest(arrival);
    std::vector<std::thread> executors;
    for (auto it = arrivals.rbegin(); it != arrivals.rend(); ++it) {
      executors.emplace_back(
          [&sequencer, arrival = *it] { sequencer.handOver(arrival, replyWithId(arrival)); });
    }
    for (std::thread& executor : executors) executor.join();
  }
  EXPECT_EQ(replyIds(stream.written()), arrivals);
}

// How long to wait for what must happen; reached only when the sequencer is
// wrong. How long to watch for what must not happen.
constexpr std::chrono::seconds kPatience{60};
constexpr std::chrono::milliseconds kBriefly{50};

// A stream whose writes wait at a gate until the test lets them through, one
// by one or all from then on. It keeps the reply ids of each write apart.
class GatedStream final : public Stream {
 public:
  Result<size_t> Read(std::span<const iovec>) override { return size_t{0}; }
  Status Write(std::span<const iovec> parts) override {
    std::vector<uint8_t> bytes;
    for (const iovec& part : parts) {
      const auto* begin = static_cast<const uint8_t*>(part.iov_base);
      bytes.insert(bytes.end(), begin, begin + part.iov_len);
    }
    std::unique_lock lock(mutex_);
    writes_.push_back(replyIds(bytes));
    const size_t mine = writes_.size();
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || letThrough_ >= mine; });
    return {};
  }
  Status Close() override { return {}; }

  // Waits until `count` writes have begun; false if they have not after
  // kPatience.
  bool awaitWrites(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return writes_.size() >= count; });
  }
  void letOneThrough() {
    std::lock_guard lock(mutex_);
    ++letThrough_;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::vector<std::vector<uint32_t>> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<uint32_t>> writes_;
  size_t letThrough_ = 0;
  bool open_ = false;
};

// Counts hand-overs returned, for the test to wait on.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Waits until `reached` holds of the count; false if it still does not
  // after `timeout`.
  bool waitUntil(const std::function<bool(size_t)>& reached,
                 std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reached(count_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t count_ = 0;
};

// first, first + 1, ..., last.
std::vector<uint32_t> run(uint32_t first, uint32_t last) {
  std::vector<uint32_t> ids;
  for (uint32_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

std::vector<uint32_t> concatenated(const std::vector<std::vector<uint32_t>>& writes) {
  std::vector<uint32_t> all;
  for (const std::vector<uint32_t>& write : writes)
    all.insert(all.end(), write.begin(), write.end());
  return all;
}

// Catches executors running on while the writer is stuck on a client that
// does not read: without a bound they would pile up replies for ever. Also
// catches a writer that, back from a write, leaves behind what was handed
// over meanwhile or makes no room for more.
TEST(ReplySequencerTest, AtMostQueueCapacityHandOversWhileAnotherThreadWrites) {
  constexpr size_t kCapacity = ReplySequencer::kQueueCapacity;
  constexpr uint32_t kLast = 1 + 3 * kCapacity;
  GatedStream stream;
  ReplyWriter writer(stream);
  ReplySequencer sequencer(writer);
  for (uint32_t arrival = 1; arrival <= kLast; ++arrival) sequencer.registerRequest(arrival);

  Counter handedOver;  // after the first
  std::jthread first([&] { sequencer.handOver(1, replyWithId(1)); });
  EXPECT_TRUE(stream.awaitWrites(1));  // the first executor writes, held at the gate
  std::jthread executor([&] {
    for (uint32_t arrival = 2; arrival <= kLast; ++arrival) {
      sequencer.handOver(arrival, replyWithId(arrival));
      handedOver.add();
    }
  });
  EXPECT_TRUE(handedOver.waitUntil([](size_t count) { return count >= kCapacity; }));
  EXPECT_FALSE(handedOver.waitUntil([](size_t count) { return count > kCapacity; }, kBriefly));

  // Back from its write, the writer takes in those handed over meanwhile and
  // writes them in one go, and there is room for as many again.
  stream.letOneThrough();
  EXPECT_TRUE(stream.awaitWrites(2));
  EXPECT_TRUE(handedOver.waitUntil([](size_t count) { return count >= 2 * kCapacity; }));

  stream.open();
  first.join();
  executor.join();
  const std::vector<std::vector<uint32_t>> writes = stream.writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], run(1, 1));
  EXPECT_EQ(writes[1], run(2, 1 + kCapacity));
  EXPECT_EQ(concatenated(writes), run(1, kLast));
}

// Catches a writer that, back from a write, wakes only one of several
// executors waiting for room: the others would stay stuck until it comes
// back from the next write, however long the client takes.
TEST(ReplySequencerTest, EveryExecutorWaitingForRoomGoesOnWhenTheWriterComesBack) {
  constexpr size_t kCapacity = ReplySequencer::kQueueCapacity;
  constexpr size_t kWaitingForRoom = 3;
  constexpr uint32_t kLast = 1 + kCapacity + kWaitingForRoom;
  GatedStream stream;
  ReplyWriter writer(stream);
  ReplySequencer sequencer(writer);
  for (uint32_t arrival = 1; arrival <= kLast; ++arrival) sequencer.registerRequest(arrival);

  Counter handedOver;  // after the first
  std::jthread first([&] { sequencer.handOver(1, replyWithId(1)); });
  EXPECT_TRUE(stream.awaitWrites(1));
  // Handed over first, so that the writer has more to write when it comes
  // back, and the executors let in find it writing.
  sequencer.handOver(2, replyWithId(2));
  handedOver.add();
  std::vector<std::jthread> executors;
  for (uint32_t arrival = 3; arrival <= kLast; ++arrival) {
    executors.emplace_back([&, arrival] {
      sequencer.handOver(arrival, replyWithId(arrival));
      handedOver.add();
    });
  }
  EXPECT_TRUE(handedOver.waitUntil([](size_t count) { return count >= kCapacity; }));
  EXPECT_FALSE(handedOver.waitUntil([](size_t count) { return count > kCapacity; }, kBriefly));

  stream.letOneThrough();
  EXPECT_TRUE(stream.awaitWrites(2));
  EXPECT_TRUE(handedOver.waitUntil([](size_t count) { return count >= kLast - 1; }));

  stream.open();
  first.join();
  executors.clear();
  EXPECT_EQ(concatenated(stream.writes()), run(1, kLast));
}

// Catches a writer that writes the replies waiting behind the front one by
// one, that runs on past a reply not yet handed over, or that puts more
// than kMaxRepliesPerWrite into one write.
TEST(ReplySequencerTest, OneWriteTakesTheRunOfReadyRepliesAtTheFront) {
  constexpr uint32_t kMost = ReplySequencer::kMaxRepliesPerWrite;
  struct Case {
    const char* name;
    std::vector<uint32_t> handOverOrder;
    std::vector<std::vector<uint32_t>> writes;
  };
  std::vector<uint32_t> firstLast = run(2, 2 * kMost + 3);
  firstLast.push_back(1);
  const Case cases[] = {
      {"handed over in order, each goes alone", {1, 2, 3}, {{1}, {2}, {3}}},
      {"the run behind the front goes with it", {3, 2, 4, 1}, {{1, 2, 3, 4}}},
      {"a reply missing ends the run", {2, 3, 5, 6, 1, 4}, {{1, 2, 3}, {4, 5, 6}}},
      {"a long run is cut into writes of the most",
       firstLast,
       {run(1, kMost), run(kMost + 1, 2 * kMost), run(2 * kMost + 1, 2 * kMost + 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatedStream stream;
    stream.open();
    ReplyWriter writer(stream);
    ReplySequencer sequencer(writer);
    for (uint32_t arrival = 1; arrival <= c.handOverOrder.size(); ++arrival) {
      sequencer.registerRequest(arrival);
    }
    for (uint32_t arrival : c.handOverOrder) sequencer.handOver(arrival, replyWithId(arrival));
    EXPECT_EQ(stream.writes(), c.writes);
  }
}

}  // namespace
}  // namespace sftpserver
