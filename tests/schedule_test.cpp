// The connection's bounds and reply order at the server's own limits, in
// the orders that matter most: the real ScheduleRunner around the Schedule,
// on simulated threads (simulated_threads.h) whose requests and writes wait
// at gates the test opens. every_order_test.cpp runs the Schedule, scaled
// down, through every order of events, and runner_simulation_test.cpp the
// runner through many.
#include "sftpserver/connection/schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sftpserver/connection/schedule_runner.h"
#include "simulated_threads.h"

namespace sftpserver {
namespace {

using simulated::Gate;
using simulated::Simulation;

constexpr FileIdentity kFile{1, 10};

Ticket other() { return Ticket{}; }
Ticket write(uint64_t begin, uint64_t end) { return Ticket{true, {kFile, begin, end, true}}; }

// The engine's threads around a real runner: the reader offers `tickets`
// in turn and carries out none itself (a reader that did would stop reading
// at its gate): it holds input read ahead, so it lends its role for none,
// and passes on every read or write it keeps; executors take them. Every request waits
// at its own gate, and every write at the writer's.
class Connection {
 public:
  Connection(const ScheduleLimits& limits, std::vector<Ticket> tickets)
      : tickets_(std::move(tickets)),
        simulation_(simulated::Choices{}),
        writer_([this](std::span<Reply> replies) { written(replies); }),
        pool_([this](ExecutorRole role) { runExecutor(role); }),
        runner_(writer_, pool_, input_, limits),
        gates_(tickets_.size()),
        carriedBy_(tickets_.size()),
        finished_(tickets_.size()) {
    simulation_.spawn("reader", [this] { read(); });
  }
  ~Connection() { simulation_.end(); }

  // Runs until no thread can go on; whether all have returned.
  bool run() {
    const bool allReturned = simulation_.run();
    EXPECT_FALSE(simulation_.failed()) << simulation_.failure();
    return allReturned;
  }
  void open(size_t request) { simulation_.open(gates_[request]); }
  void openWriter() { simulation_.open(writerGate_); }

  size_t offered() const { return offered_; }
  size_t started() const { return started_; }
  const std::string& carriedBy(size_t request) const { return carriedBy_[request]; }
  bool finished(size_t request) const { return finished_[request]; }
  // Each write: who wrote it, and the requests answered, by index.
  struct Write {
    std::string writer;
    std::vector<uint32_t> requests;
    bool operator==(const Write&) const = default;
  };
  const std::vector<Write>& writes() const { return writes_; }
  // The arrival numbers requests were carried out with, by index.
  const std::vector<uint32_t>& arrivals() const { return arrivals_; }

 private:
  void read() {
    for (size_t i = 0; i < tickets_.size(); ++i) {
      ++offered_;
      std::optional<QueuedRequest> kept =
          runner_.offer(Packet{}, ReadRequest{uint32_t(i), {}, 0, 0}, tickets_[i], true);
      if (!kept) continue;
      EXPECT_TRUE(tickets_[i].transfer);
      runner_.passOn(std::move(*kept));
    }
    runner_.endInput();
  }

  void runExecutor(ExecutorRole role) {
    const auto take = [&](bool arriving) {
      return role == ExecutorRole::kTransfer ? runner_.takeTransfer(arriving)
                                             : runner_.takeSequential(arriving);
    };
    for (std::optional<QueuedRequest> queued = take(true); queued; queued = take(false)) {
      carryOutAndFinish(std::move(*queued));
    }
  }

  void carryOutAndFinish(QueuedRequest queued) {
    const uint32_t index = std::get<ReadRequest>(queued.request).id;
    ++started_;
    carriedBy_[index] = simulation_.runningName();
    if (arrivals_.size() <= index) arrivals_.resize(index + 1);
    arrivals_[index] = queued.arrival;
    gates_[index].pass();
    Reply reply;
    reply.bytes.append(&index, sizeof index);
    runner_.finish(queued.arrival, std::move(reply));
    finished_[index] = true;
  }

  void written(std::span<Reply> replies) {
    writerGate_.pass();
    Write write{simulation_.runningName(), {}};
    for (const Reply& reply : replies) {
      uint32_t index;
      std::memcpy(&index, reply.bytes.data(), sizeof index);
      write.requests.push_back(index);
    }
    writes_.push_back(std::move(write));
  }

  std::vector<Ticket> tickets_;
  Simulation simulation_;
  simulated::Writer writer_;
  simulated::Pool pool_;
  simulated::Input input_;
  BasicScheduleRunner<simulated::Threads> runner_;
  std::deque<Gate> gates_;
  Gate writerGate_;
  size_t offered_ = 0;
  size_t started_ = 0;
  std::vector<std::string> carriedBy_;
  std::vector<bool> finished_;
  std::vector<Write> writes_;
  std::vector<uint32_t> arrivals_;
};

// With the client reading replies and every request blocked in storage, the
// reader stops after 26 requests read when all are reads or writes (8
// running, 8 in the transfer queue, 1 with the dispatcher, 8 in the dispatch
// queue, 1 with the reader), after 11 when none is (1 running), and after 19
// when every write waits for the one before it (the 8 held back fill the
// transfer queue). Once storage answers, every request is answered.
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
    std::vector<Ticket> tickets;
    for (size_t i = 0; i < 40; ++i) tickets.push_back(c.request(i));
    Connection connection(ScheduleLimits{}, tickets);
    connection.openWriter();
    EXPECT_FALSE(connection.run());
    EXPECT_EQ(connection.offered(), c.read);
    EXPECT_EQ(connection.started(), c.running);
    for (size_t i = 0; i < tickets.size(); ++i) connection.open(i);
    EXPECT_TRUE(connection.run());
    ASSERT_FALSE(connection.writes().empty());
    EXPECT_EQ(connection.writes().back().requests.back(), tickets.size() - 1);
  }
}

// Replies finished in any order leave in arrival order, a batch at a time,
// written by the thread that finishes the one the output waits for; arrival
// numbers may wrap meanwhile.
TEST(ScheduleTest, RepliesLeaveInArrivalOrderInBatches) {
  ScheduleLimits limits;
  limits.repliesPerWrite = 2;
  limits.firstArrival = 0xfffffffe;
  Connection connection(limits, {write(0, 10), write(10, 20), write(20, 30), write(30, 40)});
  connection.openWriter();
  EXPECT_FALSE(connection.run());
  ASSERT_EQ(connection.started(), 4u);
  EXPECT_EQ(connection.arrivals(), (std::vector<uint32_t>{0xfffffffe, 0xffffffff, 0, 1}));
  for (const size_t request : {1, 3, 2}) {
    connection.open(request);
    EXPECT_FALSE(connection.run());
    EXPECT_TRUE(connection.finished(request)) << request;
  }
  EXPECT_TRUE(connection.writes().empty());
  connection.open(0);
  EXPECT_TRUE(connection.run());
  const std::string& first = connection.carriedBy(0);
  EXPECT_EQ(connection.writes(),
            (std::vector<Connection::Write>{{first, {0, 1}}, {first, {2, 3}}}));
}

// While one thread writes, at most handOversWhileWriting replies are handed
// over; the next thread waits until the writer comes back, and is then let
// hand its reply over.
TEST(ScheduleTest, HandOversWhileAnotherThreadWritesAreBounded) {
  ScheduleLimits limits;
  limits.handOversWhileWriting = 1;
  Connection connection(limits, {write(0, 10), write(10, 20), write(20, 30)});
  EXPECT_FALSE(connection.run());
  ASSERT_EQ(connection.started(), 3u);
  connection.open(0);  // now writing the first reply, until the writer's gate opens
  EXPECT_FALSE(connection.run());
  connection.open(1);
  EXPECT_FALSE(connection.run());
  EXPECT_TRUE(connection.finished(1));
  connection.open(2);
  EXPECT_FALSE(connection.run());
  EXPECT_FALSE(connection.finished(2));
  connection.openWriter();
  EXPECT_TRUE(connection.run());
  EXPECT_TRUE(connection.finished(2));
  ASSERT_EQ(connection.writes().size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(connection.writes()[i].requests, std::vector<uint32_t>{i}) << i;
  }
}

}  // namespace
}  // namespace sftpserver
