#include "sftpserver/connection/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sftpserver/connection/reply_sequencer.h"
#include "sftpserver/connection/reply_writer.h"
#include "sftpserver/wire/byte_codec.h"
#include "sftpserver/wire/reply_encoder.h"
#include "tests/capturing_stream.h"

namespace sftpserver {
namespace {

// The dispatcher as the stand-ins for the reader and the executors call it.
// Everything below reaches the dispatcher through these four.

QueuedRequest queuedRequest(uint32_t arrival, Request request) {
  // No range: these tests are about the order of other requests; the
  // order of overlapping transfers has tests of its own.
  return QueuedRequest{arrival, Packet{}, std::move(request), std::nullopt};
}

// `answeredOne`: the executor has handed over the reply to the transfer it
// took before.
std::optional<QueuedRequest> takeTransfer(Dispatcher& dispatcher, bool answeredOne) {
  return dispatcher.takeTransfer(answeredOne);
}

// The executor has carried out `transfer`, and is about to hand over its reply.
void transferCarried(Dispatcher& dispatcher, const QueuedRequest& transfer) {
  dispatcher.carried(transfer);
}

// Says that the request taken before has been answered.
std::optional<QueuedRequest> takeSequential(Dispatcher& dispatcher) {
  return dispatcher.takeSequential();
}

// How long to wait for what must happen; reached only when the dispatcher is
// wrong, so it can be generous for the slowest sanitizer.
constexpr std::chrono::seconds kPatience{60};
// How long to watch for what must not happen.
constexpr std::chrono::milliseconds kBriefly{50};

// Requests by letter: R READ and W WRITE go to the transfer executors; C
// CLOSE, S STAT and O OPEN to the sequential executor. Their strings are
// literals, which outlive every record that views them. Where the reader
// keeps transfers (see Harness), R and W each touch bytes of their own, and
// r and w the same bytes of the same file.
Request requestFor(char letter, uint32_t id) {
  constexpr std::string_view kHandle = "0";
  constexpr std::string_view kPath = "file";
  switch (letter) {
    case 'R':
    case 'r': return ReadRequest{id, kHandle, 0, 4096};
    case 'W':
    case 'w': return WriteRequest{id, kHandle, 0, Bytes{}};
    case 'C': return CloseRequest{id, kHandle};
    case 'S': return StatRequest{id, kPath};
    case 'O': return OpenRequest{id, kPath, 0, 0, Bytes{}};
  }
  std::fprintf(stderr, "no request for the letter '%c'\n", letter);
  std::abort();
}

bool isTransferLetter(char letter) {
  return letter == 'R' || letter == 'W' || letter == 'r' || letter == 'w';
}

// The bytes a transfer touches, for a reader that keeps transfers. R and W
// touch bytes of their own, every R after every W (a read before a write
// would wait for it: the write may move the end of the file).
TransferRange rangeFor(char letter, uint32_t arrival) {
  constexpr uint64_t kSpan = 4096;
  constexpr uint64_t kReadsFrom = uint64_t{1} << 30;
  uint64_t begin = 0;
  if (letter == 'W') begin = arrival * kSpan;
  if (letter == 'R') begin = kReadsFrom + arrival * kSpan;
  return TransferRange{FileIdentity{1, 1}, begin, begin + kSpan, letter == 'W' || letter == 'w'};
}

// The arrival numbers of the reads and writes in `script`.
std::set<uint32_t> transfersIn(std::string_view script) {
  std::set<uint32_t> transfers;
  for (size_t i = 0; i < script.size(); ++i) {
    if (isTransferLetter(script[i])) transfers.insert(uint32_t(i + 1));
  }
  return transfers;
}

// What the stand-ins have seen, indexed by arrival number (from 1).
struct Record {
  size_t queued = 0;  // queue() calls returned
  bool inputEnded = false;
  std::vector<bool> taken;
  std::vector<bool> answered;
  std::vector<bool> carriedOutByReader;
  size_t transfersTaken = 0;
  int executorsStopped = 0;
  // Whatever a stand-in saw that the dispatcher must never do.
  std::vector<std::string> faults;
};

// A reader, eight transfer executors and a sequential executor around a
// real dispatcher and reply sequencer, serving a script of requests with
// arrival numbers from 1; each request's id is its arrival number. An
// executor answers what it takes at once, except a request in `held`, which
// it keeps until the test releases it. When the sequential executor takes a
// request, it checks that every request that arrived before has been
// answered.
//
// With `wouldWait` given, the reader offers each request to be kept and
// carried out on its own thread, as the engine's reader does; it answers
// one kept at once, unless the request is in `wouldWait`, which it hands off
// to the executors instead (a read or write that would wait for storage;
// another request when no other thread could read meanwhile).
class Harness {
 public:
  Harness(std::string script, std::set<uint32_t> held,
          std::optional<std::set<uint32_t>> wouldWait = std::nullopt)
      : script_(std::move(script)), held_(std::move(held)), wouldWait_(std::move(wouldWait)) {
    record_.taken.resize(script_.size() + 1);
    record_.answered.resize(script_.size() + 1);
    record_.carriedOutByReader.resize(script_.size() + 1);
    for (int i = 0; i < Dispatcher::kTransferExecutors; ++i) {
      executors_.emplace_back([this] { runTransferExecutor(); });
    }
    executors_.emplace_back([this] { runSequentialExecutor(); });
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  ~Harness() {
    releaseAll();
    finish();
  }

  // Queues the next `count` requests on the test's thread, waiting after
  // each until an executor has taken it. Tests queue the requests they hold
  // this way: the dispatcher counts an executor that has not reached it yet
  // as awake, and wakes a sleeping one only once every awake one is busy, so
  // held requests queued at once might find one executor for all of them,
  // depending on how the threads start.
  void queueEachTaken(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const uint32_t arrival = queueNext();
      if (!waitUntil([arrival](const Record& r) { return r.taken[arrival]; })) {
        die("a request queued with an executor free was never taken");
      }
    }
  }

  // Starts the reader's thread: it queues the rest of the script, then ends
  // the input.
  void startReader() {
    reader_ = std::jthread([this] {
      while (next_ < script_.size()) queueNext();
      dispatcher_.endInput();
      note([](Record& r) { r.inputEnded = true; });
    });
  }

  void release(uint32_t arrival) {
    note([&](Record&) { held_.erase(arrival); });
  }
  void releaseAll() {
    note([&](Record&) { held_.clear(); });
  }

  // Waits until `condition` holds of the record; false if it still does not
  // after `timeout`.
  bool waitUntil(const std::function<bool(const Record&)>& condition,
                 std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return condition(record_); });
  }

  Record record() {
    std::lock_guard lock(mutex_);
    return record_;
  }

  // Lets the reader queue the rest and end the input if it has not, and
  // waits until every executor has been told that nothing more will come.
  void finish() {
    if (finished_) return;
    finished_ = true;
    if (!reader_.joinable()) startReader();
    const int executors = int(executors_.size());
    if (!waitUntil([executors](const Record& r) { return r.executorsStopped == executors; })) {
      die("the executors were never told that the input had ended");
    }
    reader_.join();
    executors_.clear();  // joins them
  }

  Dispatcher& dispatcher() { return dispatcher_; }
  // The replies written, once finished.
  const std::vector<uint8_t>& written() const { return stream_.written(); }
  size_t size() const { return script_.size(); }

 private:
  // Nothing sensible is left to do once the threads are stuck in the
  // dispatcher: say why, and stop.
  [[noreturn]] static void die(const char* why) {
    std::fprintf(stderr, "dispatcher test: %s\n", why);
    std::abort();
  }

  uint32_t queueNext() {
    const uint32_t arrival = uint32_t(++next_);
    const char letter = script_[arrival - 1];
    QueuedRequest queued = queuedRequest(arrival, requestFor(letter, arrival));
    if (!wouldWait_) {
      dispatcher_.queue(std::move(queued));
      note([](Record& r) { ++r.queued; });
      return arrival;
    }
    const bool transfer = isTransferLetter(letter);
    if (transfer) queued.range = rangeFor(letter, arrival);
    std::optional<QueuedRequest> kept = dispatcher_.queueOrKeep(std::move(queued));
    note([](Record& r) { ++r.queued; });
    if (kept && wouldWait_->contains(arrival)) {
      dispatcher_.handOff(std::move(*kept));
    } else if (kept) {
      note([&](Record& r) {
        const std::string which = "request " + std::to_string(arrival);
        if (r.taken[arrival]) fault(r, which + " taken twice");
        r.taken[arrival] = true;
        r.carriedOutByReader[arrival] = true;
        for (uint32_t earlier = 1; !transfer && earlier < arrival; ++earlier) {
          if (!r.answered[earlier]) {
            fault(r, which + " kept before request " + std::to_string(earlier) + " was answered");
          }
        }
      });
      answer(arrival);
      dispatcher_.answeredByReader(arrival, transfer);
    }
    return arrival;
  }

  void note(const std::function<void(Record&)>& change) {
    std::lock_guard lock(mutex_);
    change(record_);
    changed_.notify_all();
  }

  void fault(Record& r, std::string what) { r.faults.push_back(std::move(what)); }

  void noteTaken(const QueuedRequest& queued, bool byTransferExecutor) {
    note([&](Record& r) {
      const uint32_t arrival = queued.arrival;
      const std::string which = "request " + std::to_string(arrival);
      if (arrival < 1 || arrival > script_.size()) return fault(r, which + " was never queued");
      if (r.taken[arrival]) return fault(r, which + " taken twice");
      r.taken[arrival] = true;
      const Request expected = requestFor(script_[arrival - 1], arrival);
      if (queued.request.index() != expected.index())
        fault(r, which + " came with another request");
      if (isTransfer(expected) != byTransferExecutor)
        fault(r, which + " went to the wrong executor");
      if (byTransferExecutor) {
        ++r.transfersTaken;
        return;
      }
      for (uint32_t earlier = 1; earlier < arrival; ++earlier) {
        if (!r.answered[earlier]) {
          fault(r, which + " taken before request " + std::to_string(earlier) + " was answered");
        }
      }
    });
  }

  void awaitRelease(uint32_t arrival) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_.contains(arrival); });
  }

  void answer(uint32_t arrival) {
    sequencer_.handOver(arrival, encodeReply(StatusReply{arrival, 0, ""}));
    note([arrival](Record& r) { r.answered[arrival] = true; });
  }

  void runTransferExecutor() {
    bool answeredOne = false;
    while (std::optional<QueuedRequest> queued = takeTransfer(dispatcher_, answeredOne)) {
      noteTaken(*queued, true);
      awaitRelease(queued->arrival);
      transferCarried(dispatcher_, *queued);
      answer(queued->arrival);
      answeredOne = true;
    }
    note([](Record& r) { ++r.executorsStopped; });
  }

  void runSequentialExecutor() {
    while (std::optional<QueuedRequest> queued = takeSequential(dispatcher_)) {
      noteTaken(*queued, false);
      awaitRelease(queued->arrival);
      answer(queued->arrival);
    }
    note([](Record& r) { ++r.executorsStopped; });
  }

  const std::string script_;
  CapturingStream stream_;  // written only under the reply writer's lock
  ReplyWriter writer_{stream_};
  ReplySequencer sequencer_{writer_};
  Dispatcher dispatcher_{sequencer_};

  std::mutex mutex_;
  std::condition_variable changed_;
  Record record_;
  std::set<uint32_t> held_;
  const std::optional<std::set<uint32_t>> wouldWait_;

  size_t next_ = 0;  // requests queued; used by one reader at a time
  bool finished_ = false;
  std::jthread reader_;
  std::vector<std::jthread> executors_;
};

// The request ids of the replies in a written byte stream, in order.
std::vector<uint32_t> replyIds(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> ids;
  for (size_t at = 0; at + kReplyHeaderSize <= bytes.size(); at += 4 + loadU32(&bytes[at])) {
    ids.push_back(loadU32(&bytes[at + 5]));
  }
  return ids;
}

// After finish(): the stand-ins saw nothing wrong, every request was taken
// and answered, and the replies left in arrival order.
void expectServedInOrder(Harness& harness) {
  const Record record = harness.record();
  EXPECT_EQ(record.faults, std::vector<std::string>{});
  std::vector<uint32_t> all;
  for (uint32_t arrival = 1; arrival <= harness.size(); ++arrival) {
    all.push_back(arrival);
    EXPECT_TRUE(record.taken[arrival] && record.answered[arrival]) << "request " << arrival;
  }
  EXPECT_EQ(replyIds(harness.written()), all);
}

std::string repeated(std::string_view letters, size_t times) {
  std::string script;
  for (size_t i = 0; i < times; ++i) script += letters;
  return script;
}

// Catches a request other than a read or write carried out while a read or
// write that arrived before it is unanswered: a CLOSE that takes the file
// from under a read, a STAT that misses what a write did. The last request
// of each script must wait until the first read or write, held longest, is
// answered.
TEST(DispatcherTest, OtherRequestsWaitForEveryEarlierReadAndWrite) {
  struct Case {
    const char* name;
    std::string script;
    size_t queuedEachTaken;  // the requests that executors are free to take at once
  };
  const Case cases[] = {
      {"a CLOSE behind reads", "RRRC", 3},
      {"a STAT behind a write", "WS", 1},
      {"a STAT behind reads and writes", "RWWRS", 4},
      {"a CLOSE behind more reads than executors", repeated("R", 12) + "C", 8},
      {"a CLOSE behind reads behind an OPEN", "ORRC", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<uint32_t> transfers = transfersIn(c.script);
    const uint32_t first = *transfers.begin();
    const uint32_t last = uint32_t(c.script.size());
    Harness harness(c.script, transfers);
    harness.queueEachTaken(c.queuedEachTaken);
    harness.startReader();

    // Every read and write but the first answered, latest first.
    for (auto it = transfers.rbegin(); *it != first; ++it) harness.release(*it);
    EXPECT_TRUE(harness.waitUntil([&](const Record& r) {
      for (uint32_t arrival : transfers) {
        if (arrival != first && !r.answered[arrival]) return false;
      }
      return true;
    }));
    EXPECT_FALSE(harness.waitUntil([&](const Record& r) { return r.taken[last]; }, kBriefly));

    harness.release(first);
    harness.finish();
    expectServedInOrder(harness);
  }
}

// Catches a reader that keeps reading while requests pile up behind one that
// cannot go on: the memory held by requests read ahead would have no bound.
TEST(DispatcherTest, AFullDispatchQueueHoldsTheReaderBack) {
  constexpr size_t kBehind = Dispatcher::kDispatchQueueCapacity;
  constexpr size_t kExecutors = Dispatcher::kTransferExecutors;
  constexpr size_t kTransferQueue = Dispatcher::kTransferQueueCapacity;
  struct Case {
    const char* name;
    std::string script;
    std::set<uint32_t> held;
    size_t queuedEachTaken;
    size_t queuedUntilFull;  // the front held back, and the queue full behind it
  };
  std::set<uint32_t> firstReads;
  for (uint32_t arrival = 1; arrival <= kExecutors; ++arrival) firstReads.insert(arrival);
  const Case cases[] = {
      {"a CLOSE behind a STAT carried out",
       "SC" + repeated("RS", kBehind / 2) + "SS",
       {1},
       1,
       1 + 1 + kBehind},
      {"a CLOSE behind a read carried out",
       "RC" + repeated("SR", kBehind / 2) + "RR",
       {1},
       1,
       1 + 1 + kBehind},
      {"a read with every executor busy and the transfer queue full",
       repeated("R", kExecutors + kTransferQueue + 1) + repeated("WS", kBehind / 2) + "RS",
       firstReads, kExecutors, kExecutors + kTransferQueue + 1 + kBehind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(c.script, c.held);
    harness.queueEachTaken(c.queuedEachTaken);
    harness.startReader();
    EXPECT_TRUE(harness.waitUntil([&](const Record& r) { return r.queued >= c.queuedUntilFull; }));
    EXPECT_FALSE(
        harness.waitUntil([&](const Record& r) { return r.queued > c.queuedUntilFull; }, kBriefly));

    // Room made: the reader goes on to the end.
    harness.releaseAll();
    EXPECT_TRUE(harness.waitUntil([](const Record& r) { return r.inputEnded; }));
    harness.finish();
    EXPECT_EQ(harness.record().queued, c.script.size());
    expectServedInOrder(harness);
  }
}

// Catches reads and writes overtaking one another on the way to the
// executors. With every executor holding what it took, each one set free
// takes exactly one more, which must be the next in arrival order, whatever
// order the held ones are answered in.
TEST(DispatcherTest, ReadsAndWritesReachTheExecutorsInArrivalOrder) {
  const std::string script = repeated("RWRRWWWR", 4);
  Harness harness(script, transfersIn(script));
  harness.queueEachTaken(Dispatcher::kTransferExecutors);
  harness.startReader();

  std::vector<uint32_t> holding;  // by the executors, latest last
  for (uint32_t arrival = 1; arrival <= Dispatcher::kTransferExecutors; ++arrival) {
    holding.push_back(arrival);
  }
  for (uint32_t next = Dispatcher::kTransferExecutors + 1; next <= script.size(); ++next) {
    harness.release(holding.back());
    holding.pop_back();
    ASSERT_TRUE(harness.waitUntil([&](const Record& r) { return r.transfersTaken >= next; }));
    const Record record = harness.record();
    ASSERT_EQ(record.transfersTaken, next);
    ASSERT_TRUE(record.taken[next]) << "request " << next << " was passed over";
    holding.push_back(next);
  }
  harness.releaseAll();
  harness.finish();
  expectServedInOrder(harness);
}

// Catches a reader that carries out a request that something holds back,
// or that stops behind one that would wait for storage: a read handed off
// to an executor must not keep the reader from carrying out the transfers
// behind it, nor let an overlapping write or a STAT past it; a STAT passed
// on to the sequential executor lets the reads behind it go on, and holds
// back the STATs.
TEST(DispatcherTest, TheReaderCarriesOutTransfersThatNothingHoldsBack) {
  struct Case {
    const char* name;
    std::string script;
    std::set<uint32_t> wouldWait;  // and held by the executor until released
    std::set<uint32_t> byReader;   // answered by the reader while those are held
    std::set<uint32_t> notYet;     // not taken while those are held
  };
  const Case cases[] = {
      {"reads and writes of their own bytes", "RWRRWS", {}, {1, 2, 3, 4, 5, 6}, {}},
      {"other requests with nothing before them", "SOSC", {}, {1, 2, 3, 4}, {}},
      {"a read behind a STAT passed on", "SRS", {1}, {2}, {3}},
      {"a read that would wait", "RRWRS", {1}, {2, 3, 4}, {5}},
      {"a write over a read that would wait", "rwRS", {1}, {3}, {2, 4}},
      {"a read over a write that would wait", "wrRrS", {1}, {3}, {2, 4, 5}},
      {"a read behind a STAT that waits", "WSR", {1}, {}, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(c.script, c.wouldWait, c.wouldWait);
    harness.startReader();
    EXPECT_TRUE(harness.waitUntil([&](const Record& r) {
      for (uint32_t arrival : c.byReader) {
        if (!r.answered[arrival]) return false;
      }
      return true;
    }));
    EXPECT_FALSE(harness.waitUntil(
        [&](const Record& r) {
          for (uint32_t arrival : c.notYet) {
            if (r.taken[arrival]) return true;
          }
          return false;
        },
        kBriefly));
    harness.releaseAll();
    harness.finish();
    expectServedInOrder(harness);
    const Record record = harness.record();
    for (uint32_t arrival = 1; arrival <= c.script.size(); ++arrival) {
      EXPECT_EQ(record.carriedOutByReader[arrival], c.byReader.contains(arrival))
          << "request " << arrival;
    }
  }
}

// Catches requests lost, or executors left waiting for ever, when the input
// ends: every request queued before the end is taken and answered, and
// from then on every take returns nothing.
TEST(DispatcherTest, TheEndOfInputDrainsEverythingQueued) {
  struct Case {
    const char* name;
    std::string script;
    std::set<uint32_t> heldUntilInputEnds;
  };
  const Case cases[] = {
      {"nothing queued", "", {}},
      {"reads and writes", repeated("RWRRW", 4), {}},
      {"other requests", "OSSCOSC", {}},
      {"more of both than every queue holds", repeated("RRSWWCRO", 6), {}},
      {"a CLOSE held behind a read as the input ends", "RRCS", {1}},
      {"a STAT being carried out as the input ends", "SRWS", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(c.script, c.heldUntilInputEnds);
    harness.startReader();
    EXPECT_TRUE(harness.waitUntil([](const Record& r) { return r.inputEnded; }));
    harness.releaseAll();
    harness.finish();
    expectServedInOrder(harness);

    EXPECT_FALSE(takeTransfer(harness.dispatcher(), false).has_value());
    EXPECT_FALSE(takeSequential(harness.dispatcher()).has_value());
  }
}

}  // namespace
}  // namespace sftpserver
