// The Schedule's decisions at the server's own limits, in the orders that
// matter most. every_order_test.cpp runs it, scaled down, through every
// order of events.
#include "sftpserver/connection/schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace sftpserver {
namespace {

constexpr FileIdentity kFile{1, 10};

Ticket other() { return Ticket{}; }
Ticket write(uint64_t begin, uint64_t end) { return Ticket{true, {kFile, begin, end, true}}; }

// Drives a Schedule as the engine's threads would, with executors that take
// what they are given and keep it until the test finishes it.
class Connection {
 public:
  explicit Connection(const ScheduleLimits& limits = {}) : schedule(limits) {}

  // Offers requests as the reader would, never keeping one, until the
  // reader is stopped; how many were read, the one it is stopped with
  // included.
  size_t readUntilStopped(const std::function<Ticket(size_t)>& next) {
    for (size_t i = 0;; ++i) {
      Schedule::Wakes wakes;
      const Schedule::Offer offer = schedule.offer(next(i), false, wakes);
      act(wakes);
      if (offer.outcome == Schedule::Offered::kFull) return i + 1;
    }
  }

  Schedule::Offered offer(const Ticket& ticket, bool mayKeep) {
    Schedule::Wakes wakes;
    const Schedule::Offer offer = schedule.offer(ticket, mayKeep, wakes);
    act(wakes);
    return offer.outcome;
  }

  // Carries `arrival` out and hands over its reply; what to write, if this
  // thread is to.
  Schedule::HandOver finish(uint32_t arrival) {
    Schedule::Wakes wakes;
    schedule.carried(arrival, wakes);
    const Schedule::HandOver handOver = schedule.handOver(arrival, wakes);
    act(wakes);
    return handOver;
  }

  Schedule schedule;
  std::vector<uint32_t> taken;  // by any executor, in the order taken

 private:
  // Summoned and woken executors ask for work until told to sleep.
  void act(Schedule::Wakes wakes) {
    while (wakes.summonTransferExecutors + wakes.transferExecutors > 0 ||
           wakes.summonSequentialExecutor || wakes.sequentialExecutor) {
      Schedule::Wakes next;
      for (int i = 0; i < wakes.summonTransferExecutors; ++i) take(true, next);
      for (int i = 0; i < wakes.transferExecutors && asleep_ > 0; ++i, --asleep_) {
        schedule.transferExecutorAwoke();
        take(false, next);
      }
      if (wakes.summonSequentialExecutor || wakes.sequentialExecutor) {
        if (wakes.sequentialExecutor) schedule.sequentialExecutorAwoke();
        const Schedule::Take t = schedule.takeSequential(wakes.summonSequentialExecutor, next);
        if (t.outcome == Schedule::Took::kRequest) taken.push_back(t.arrival);
      }
      wakes = next;
    }
  }
  void take(bool arriving, Schedule::Wakes& wakes) {
    const Schedule::Take t = schedule.takeTransfer(arriving, wakes);
    if (t.outcome == Schedule::Took::kRequest) taken.push_back(t.arrival);
    if (t.outcome == Schedule::Took::kSleep) ++asleep_;
  }

  int asleep_ = 0;
};

// With the client reading replies and every executor busy, the reader stops
// after 26 requests read and not finished when all are reads or writes (8
// running, 8 in the transfer queue, 1 with the dispatcher, 8 in the dispatch
// queue, 1 with the reader), after 11 when none is (1 running), and after 19
// when every write waits for the one before it (the 8 held back fill the
// transfer queue).
TEST(ScheduleTest, TheReaderStopsOnceTheQueuesAreFull) {
  const struct Case {
    const char* name;
    std::function<Ticket(size_t)> request;
    size_t read;
    size_t running;
  } cases[] = {
      {"writes of bytes of their own", [](size_t i) { return write(i * 10, i * 10 + 10); }, 26, 8},
      {"other requests", [](size_t) { return other(); }, 11, 1},
      {"writes of the same bytes", [](size_t) { return write(0, 10); }, 19, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    EXPECT_EQ(connection.readUntilStopped(c.request), c.read);
    EXPECT_EQ(connection.taken.size(), c.running);
    EXPECT_TRUE(connection.schedule.readerStopped());
  }
}

// Replies finished in any order leave in arrival order, a batch at a time,
// written by the thread that finishes the one the output waits for; arrival
// numbers may wrap meanwhile.
TEST(ScheduleTest, RepliesLeaveInArrivalOrderInBatches) {
  ScheduleLimits limits;
  limits.repliesPerWrite = 2;
  limits.firstArrival = 0xfffffffe;
  Connection connection(limits);
  // The reader keeps the first; executors take the rest.
  for (uint64_t i = 0; i < 4; ++i) {
    ASSERT_EQ(connection.offer(write(i * 10, i * 10 + 10), i == 0),
              i == 0 ? Schedule::Offered::kKept : Schedule::Offered::kQueued);
  }
  ASSERT_EQ(connection.taken.size(), 3u);
  for (const uint32_t arrival : {0xffffffffu, 1u, 0u}) {
    EXPECT_EQ(connection.finish(arrival).outcome, Schedule::Handed::kHandedOver) << arrival;
  }
  const Schedule::HandOver first = connection.finish(0xfffffffe);
  ASSERT_EQ(first.outcome, Schedule::Handed::kWrite);
  EXPECT_EQ(first.batch.first, 0xfffffffeu);
  EXPECT_EQ(first.batch.count, 2u);
  Schedule::Wakes wakes;
  const Schedule::Batch second = connection.schedule.written(wakes);
  EXPECT_EQ(second.first, 0u);
  EXPECT_EQ(second.count, 2u);
  EXPECT_EQ(connection.schedule.written(wakes).count, 0u);
  EXPECT_EQ(connection.schedule.live(), 0u);
}

// While one thread writes, at most handOversWhileWriting replies are handed
// over; the next thread waits until the writer comes back, and is then told
// it has room.
TEST(ScheduleTest, HandOversWhileAnotherThreadWritesAreBounded) {
  ScheduleLimits limits;
  limits.handOversWhileWriting = 1;
  Connection connection(limits);
  for (uint64_t i = 0; i < 3; ++i) connection.offer(write(i * 10, i * 10 + 10), i == 0);
  ASSERT_EQ(connection.taken.size(), 2u);
  ASSERT_EQ(connection.finish(1).outcome, Schedule::Handed::kWrite);  // now writing 1
  EXPECT_EQ(connection.finish(2).outcome, Schedule::Handed::kHandedOver);
  Schedule::Wakes wakes;
  EXPECT_EQ(connection.schedule.handOver(3, wakes).outcome, Schedule::Handed::kWait);
  const Schedule::Batch next = connection.schedule.written(wakes);
  EXPECT_TRUE(wakes.handOverRoom);
  EXPECT_EQ(next.first, 2u);
  EXPECT_EQ(next.count, 1u);
  EXPECT_EQ(connection.schedule.handOver(3, wakes).outcome, Schedule::Handed::kHandedOver);
  const Schedule::Batch last = connection.schedule.written(wakes);
  EXPECT_EQ(last.first, 3u);
  EXPECT_EQ(last.count, 1u);
  EXPECT_EQ(connection.schedule.written(wakes).count, 0u);
}

}  // namespace
}  // namespace sftpserver
