#include "sftpserver/connection/transfer_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sftpserver {
namespace {

constexpr FileIdentity kFile{1, 10};
constexpr FileIdentity kOtherFile{1, 11};
constexpr FileIdentity kFileWrittenInOrder{2, 10, true};

struct Transfer {
  bool write;
  uint64_t begin;
  uint64_t end;
  std::optional<FileIdentity> file = kFile;
};

TransferRange rangeOf(const Transfer& t) { return TransferRange{t.file, t.begin, t.end, t.write}; }

// Finishes transfer `arrival`; the transfers that may go on now, in order.
std::vector<uint32_t> finish(TransferOrder& order, uint32_t arrival) {
  Ring<uint32_t> ready(8);
  order.finish(arrival, ready);
  std::vector<uint32_t> released;
  while (!ready.empty()) released.push_back(ready.popFront());
  return released;
}

// Which transfers a second one must wait for, by the kind of each and where
// they lie. Catches a rule that orders too little (lost or stale bytes) or
// too much (transfers that could run together made to wait).
TEST(TransferOrderTest, WhoWaitsForWhom) {
  const struct Case {
    const char* name;
    Transfer first;
    Transfer second;
    bool waits;
  } cases[] = {
      {"two reads of the same bytes", {false, 0, 100}, {false, 0, 100}, false},
      {"a write, then a read of its bytes", {true, 0, 100}, {false, 50, 150}, true},
      {"a read, then a write of its bytes", {false, 0, 100}, {true, 99, 200}, true},
      {"two writes that overlap", {true, 0, 100}, {true, 99, 100}, true},
      {"two writes side by side", {true, 0, 100}, {true, 100, 200}, false},
      {"a write, then a read wholly after it", {true, 0, 100}, {false, 100, 200}, false},
      {"a write past the end, then a read before it", {true, 1000, 1100}, {false, 0, 10}, true},
      {"a read, then a write further on", {false, 0, 10}, {true, 1000, 1100}, true},
      {"a write, then a read of the same bytes of another file",
       {true, 0, 100},
       {false, 0, 100, kOtherFile},
       false},
      {"a write on an unknown file, then a read",
       {true, 0, 100, std::nullopt},
       {false, 0, 100},
       true},
      {"a write, then a read on an unknown file",
       {true, 0, 100},
       {false, 0, 100, std::nullopt},
       true},
      {"an empty write, then a read", {true, 50, 50}, {false, 0, 10}, false},
      {"two writes side by side, on a file system that takes writes in order",
       {true, 0, 100, kFileWrittenInOrder},
       {true, 100, 200, kFileWrittenInOrder},
       true},
      {"a write, then a read wholly after it, on a file system that takes writes in order",
       {true, 0, 100, kFileWrittenInOrder},
       {false, 100, 200, kFileWrittenInOrder},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferOrder order(4);
    ASSERT_TRUE(order.admit(1, rangeOf(c.first)));
    const bool goesNow = order.admit(2, rangeOf(c.second));
    EXPECT_EQ(!goesNow, c.waits);
    EXPECT_EQ(order.waiting(), c.waits ? 1u : 0u);
    Ring<uint32_t> ready(4);
    order.finish(1, ready);
    EXPECT_EQ(ready.size(), c.waits ? 1u : 0u);
    if (c.waits) {
      EXPECT_EQ(ready.front(), 2u);
    }
    EXPECT_EQ(order.waiting(), 0u);
  }
}

// A transfer held behind several goes on only when the last of them has
// finished, and those released together come out in arrival order.
TEST(TransferOrderTest, ReleasesOnlyWhenEveryEarlierConflictHasFinished) {
  TransferOrder order(8);
  ASSERT_TRUE(order.admit(1, rangeOf({true, 0, 100})));
  ASSERT_TRUE(order.admit(2, rangeOf({true, 200, 300})));
  EXPECT_FALSE(order.admit(3, rangeOf({false, 0, 300})));    // waits for 1 and 2
  EXPECT_FALSE(order.admit(4, rangeOf({false, 250, 260})));  // waits for 2
  EXPECT_FALSE(order.admit(5, rangeOf({true, 0, 10})));      // waits for 1 and 3
  ASSERT_TRUE(order.admit(6, rangeOf({false, 400, 500})));   // overlaps nothing
  EXPECT_EQ(order.waiting(), 3u);

  EXPECT_EQ(finish(order, 2), std::vector<uint32_t>{4});
  EXPECT_EQ(finish(order, 1), std::vector<uint32_t>{3});
  EXPECT_EQ(finish(order, 4), std::vector<uint32_t>{});
  EXPECT_EQ(finish(order, 6), std::vector<uint32_t>{});
  EXPECT_EQ(finish(order, 3), std::vector<uint32_t>{5});
  EXPECT_EQ(order.waiting(), 0u);
}

// A transfer held for another request goes on only once that request lets
// it go and every earlier transfer it conflicts with has finished, in
// either order; it is never taken along with a run meanwhile.
TEST(TransferOrderTest, HeldForAnotherRequestUntilLetGo) {
  const auto release = [](TransferOrder& order, std::optional<FileIdentity> stillHeldOn) {
    Ring<uint32_t> ready(8);
    order.releaseFromOther(
        [&](const TransferRange& range) { return stillHeldOn && range.file == stillHeldOn; },
        ready);
    std::vector<uint32_t> released;
    while (!ready.empty()) released.push_back(ready.popFront());
    return released;
  };
  {
    SCOPED_TRACE("let go first, then the earlier transfer finishes");
    TransferOrder order(8);
    ASSERT_TRUE(order.admit(1, rangeOf({true, 0, 100})));
    EXPECT_FALSE(order.admit(2, rangeOf({false, 0, 100}), true));
    EXPECT_FALSE(order.admit(3, rangeOf({false, 0, 100, kOtherFile}), true));
    EXPECT_EQ(release(order, kFile), std::vector<uint32_t>{3});        // still held on its file
    EXPECT_EQ(release(order, std::nullopt), std::vector<uint32_t>{});  // waits for 1
    EXPECT_EQ(finish(order, 1), std::vector<uint32_t>{2});
  }
  {
    SCOPED_TRACE("the earlier transfer finishes first, then it is let go");
    TransferOrder order(8);
    ASSERT_TRUE(order.admit(1, rangeOf({true, 0, 100})));
    EXPECT_FALSE(order.admit(2, rangeOf({false, 0, 100}), true));
    EXPECT_EQ(finish(order, 1), std::vector<uint32_t>{});
    EXPECT_EQ(order.waiting(), 1u);
    EXPECT_EQ(release(order, std::nullopt), std::vector<uint32_t>{2});
    EXPECT_EQ(order.waiting(), 0u);
  }
  {
    SCOPED_TRACE("an adjacent write held for another request does not join the run");
    TransferOrder order(8);
    ASSERT_TRUE(order.admit(1, rangeOf({true, 0, 100, kFileWrittenInOrder})));
    EXPECT_FALSE(order.admit(2, rangeOf({true, 100, 200, kFileWrittenInOrder}), true));
    EXPECT_EQ(order.releaseFollowing(1, 1), std::nullopt);
  }
}

// Writes of a file that takes writes in order wait for each other; the
// one held just behind a run of them, for nothing else, and starting where
// the run ends, may join it. Any other transfer in between, a gap, or a
// file that takes writes at once ends the run.
TEST(TransferOrderTest, ReleasesTheAdjacentWriteHeldOnlyByTheRun) {
  const Transfer a{true, 0, 100, kFileWrittenInOrder};
  const Transfer b{true, 100, 200, kFileWrittenInOrder};
  const Transfer c{true, 200, 300, kFileWrittenInOrder};
  const struct Case {
    const char* name;
    std::vector<Transfer> admitted;  // arrivals 1, 2, ...; 1 runs
    std::vector<uint32_t> released;  // by releaseFollowing, one after another
  } cases[] = {
      {"three adjacent writes", {a, b, c}, {2, 3}},
      {"a gap", {a, {true, 150, 200, kFileWrittenInOrder}}, {}},
      {"a write before the run's end", {a, {true, 0, 50, kFileWrittenInOrder}}, {}},
      {"a read of the file in between", {a, {false, 100, 150, kFileWrittenInOrder}, b}, {}},
      {"a transfer on another file in between", {a, {true, 0, 100, kOtherFile}, b}, {3}},
      {"a transfer on an unknown file in between",
       {a, {false, 0, 100, std::nullopt}, b},
       {}},
      {"a file that takes writes at once", {{true, 0, 100}, {true, 100, 200}}, {}},
      {"a read first", {{false, 0, 100, kFileWrittenInOrder}, b}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferOrder order(8);
    for (size_t i = 0; i < c.admitted.size(); ++i) {
      order.admit(uint32_t(i + 1), rangeOf(c.admitted[i]));
    }
    const size_t heldBefore = order.waiting();
    std::vector<uint32_t> released;
    uint32_t last = 1;
    while (const std::optional<uint32_t> next = order.releaseFollowing(last, released.size() + 1)) {
      released.push_back(*next);
      last = *next;
    }
    EXPECT_EQ(released, c.released);
    EXPECT_EQ(order.waiting(), heldBefore - released.size());
  }
}

// What is released runs with the run: finishing the run releases only
// what waited for it and was not released already.
TEST(TransferOrderTest, ARunFinishedReleasesOnlyWhatWasLeftHeld) {
  TransferOrder order(8);
  ASSERT_TRUE(order.admit(1, rangeOf({true, 0, 100, kFileWrittenInOrder})));
  EXPECT_FALSE(order.admit(2, rangeOf({true, 100, 200, kFileWrittenInOrder})));
  EXPECT_FALSE(order.admit(3, rangeOf({true, 500, 600, kFileWrittenInOrder})));
  ASSERT_EQ(order.releaseFollowing(1, 1), std::optional<uint32_t>(2));
  EXPECT_EQ(order.releaseFollowing(2, 2), std::nullopt);
  EXPECT_EQ(finish(order, 1), std::vector<uint32_t>{});
  EXPECT_EQ(finish(order, 2), std::vector<uint32_t>{3});
  EXPECT_EQ(order.waiting(), 0u);
}

}  // namespace
}  // namespace sftpserver
