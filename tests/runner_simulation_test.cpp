// Runs the real ScheduleRunner, the server's own code, on simulated threads
// (simulated_threads.h) through many seeded orders of events, spurious and
// late wake-ups included, and checks what a client could see: requests on
// one file give what one at a time would give (mustFollow), replies leave
// in arrival order, each once, at most `transferExecutors` transfers run at
// once, and at the end every request is answered and every thread returns.
//
// The threads around the runner do what the engine's do: the thread that
// holds the reading role reads requests, as a client sends them, and keeps
// those the Schedule gives back: reads and writes in runs, while the next
// request has been read ahead, carrying each out itself or passing it on,
// and ending those carried out together; another request with the role
// lent while it carries it out; the watcher, summoned through the pool at
// the first lend, takes the role when input arrives meanwhile; executors
// take work until told to stop, a transfer executor the writes that follow
// on a file that takes writes in order together, the sequential executor
// its next request before it writes the replies ready, when the Schedule
// says so. The watch of the input is a stand-in whose events (input arriving
// while the role is lent, or just before it is taken back; a wake-up for
// no reason; one that comes late) are the simulation's choices. Besides
// what a client sees, it checks that only one thread reads at a time, none
// after the end of input, and that the watcher takes the role only for
// input. A handler is a stand-in that takes any number of steps: one
// blocked in storage is one that ends late, and one carried out with the
// role lent may wait until a request behind it is read, which is stuck
// unless the watcher reads it.
//
// MARN_SIMULATION_SEED=<seed> replays one run and prints its whole trace;
// MARN_SIMULATION_RUNS=<count> runs seeds 1 to count instead of the usual.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "connection_cases.h"
#include "every_order_model.h"
#include "sftpserver/connection/schedule_runner.h"
#include "simulated_threads.h"

namespace sftpserver::simulated {
namespace {

using every_order::kUnderSanitizer;
using every_order::NamedRequest;
using every_order::Footprint;
using every_order::namedRequests;
using every_order::number;

using Runner = BasicScheduleRunner<Threads>;

// The checkers' requests, and adjacent writes of a file that takes writes
// in order, which an executor may take and carry out together.
const std::vector<NamedRequest>& requestsToDraw() {
  static const std::vector<NamedRequest> requests = [] {
    std::vector<NamedRequest> all = namedRequests();
    for (const auto& [name, begin] : {std::pair{"WRITE hC 0..4", 0}, {"WRITE hC 4..8", 4}}) {
      all.push_back(every_order::namedTransfer(name, "hC", "4", every_order::kFileC,
                                               uint64_t(begin), uint64_t(begin + 4), true));
    }
    return all;
  }();
  return requests;
}

// One run: a script of requests and the choices, all from one seed.
struct Plan {
  uint64_t seed;
  ScheduleLimits limits;
  std::vector<size_t> script;  // by requestsToDraw()
  Choices choices;
  bool inputUsable = true;  // whether the input can be watched at all
  int failingArm = 0;       // the lend, from 1, whose watch fails; 0 for none
  // The client ends its input only once every reply has come, as a client
  // does that waits for the answers before it hangs up.
  bool endAfterReplies = false;
};

Plan planFor(uint64_t seed) {
  std::mt19937_64 random(seed);
  const auto below = [&](size_t bound) {
    return std::uniform_int_distribution<size_t>(0, bound - 1)(random);
  };
  Plan plan{seed, every_order::smallLimits(), {}, {}};
  // Up to twice the window: enough to fill every queue and wrap around it.
  const size_t length = below(2 * plan.limits.replyWindow + 1);
  for (size_t i = 0; i < length; ++i) plan.script.push_back(below(requestsToDraw().size()));
  static constexpr int kSpurious[] = {0, 0, 20, 200};
  static constexpr int kStay[] = {0, 50, 90};
  plan.choices = Choices{.seed = random(),
                         .spuriousPerMille = kSpurious[below(std::size(kSpurious))],
                         .stayPercent = kStay[below(std::size(kStay))]};
  plan.inputUsable = below(8) != 0;
  plan.failingArm = below(4) == 0 ? int(1 + below(4)) : 0;
  plan.endAfterReplies = below(2) == 0;
  return plan;
}

std::string describe(const Plan& plan) {
  std::string text =
      "seed " + std::to_string(plan.seed) +
      " (wake-ups for no reason: " + std::to_string(plan.choices.spuriousPerMille) +
      " per mille, staying: " + std::to_string(plan.choices.stayPercent) + " %; input " +
      (plan.inputUsable ? "watchable" : "not watchable") +
      (plan.failingArm != 0 ? ", watch number " + std::to_string(plan.failingArm) + " fails" : "") +
      (plan.endAfterReplies ? "; the client ends after the last reply" : "") + ")\nscript read:\n";
  for (size_t i = 0; i < plan.script.size(); ++i) {
    text += "  " + number(uint32_t(i + 1)) + " " + requestsToDraw()[plan.script[i]].name + "\n";
  }
  return text;
}

// What some run did, over all runs: a way never taken is a rule untested.
struct Seen {
  int watcherTookRole = 0;
  int lenderFoundRoleTaken = 0;
  int waitedForLaterRead = 0;
  int watchFailed = 0;
  int fullWhileHoldingRun = 0;
  int longestRun = 0;
  int longestExecutorRun = 0;
  int carriedOnBeforeWriting = 0;
  std::string describe() const {
    return "the watcher took the role " + std::to_string(watcherTookRole) +
           " times, a lender found it taken " + std::to_string(lenderFoundRoleTaken) +
           ", a lent request waited for a later read " + std::to_string(waitedForLaterRead) +
           ", a watch failed " + std::to_string(watchFailed) +
           ", the reader found no room while holding a run " +
           std::to_string(fullWhileHoldingRun) + ", the longest run kept " +
           std::to_string(longestRun) + ", the longest taken by an executor " +
           std::to_string(longestExecutorRun) +
           ", the sequential executor carried on before writing " +
           std::to_string(carriedOnBeforeWriting);
  }
};
Seen seen;

// The connection's threads around a runner, with the checks.
class Connection {
 public:
  explicit Connection(const Plan& plan)
      : plan_(plan),
        simulation_(plan.choices),
        writer_([this](std::span<Reply> replies) { written(replies); }),
        pool_([this](ExecutorRole role) { runPoolThread(role); }),
        input_(plan.inputUsable, plan.failingArm, [this] { holder_.clear(); }),
        runner_(writer_, pool_, input_, plan.limits),
        requests_(plan.script.size()),
        arrivals_(plan.script.size() + 1),
        laterRead_(plan.script.size()) {
    if (plan.script.empty()) allAnswered_.open();
  }
  ~Connection() { simulation_.end(); }

  // The failure, or empty.
  std::string run() {
    simulation_.spawn("client", [this] { send(); });
    simulation_.spawn("reader", [this] { serve(); });
    const bool allReturned = simulation_.run();
    seen.watchFailed += input_.anArmFailed();
    if (simulation_.failed()) return simulation_.failure();
    if (!allReturned) return "stuck: no thread can go on\n" + simulation_.threadsLeft();
    for (size_t i = 0; i < requests_.size(); ++i) {
      if (!requests_[i].written) return number(uint32_t(i + 1)) + " is never answered";
    }
    return {};
  }

  std::string trace() const { return simulation_.trace(); }

 private:
  struct Progress {
    bool started = false;
    bool carried = false;
    bool written = false;
  };
  enum class Turn : uint8_t { kEnded, kPassedOn };

  size_t scriptLength() const { return plan_.script.size(); }
  const NamedRequest& named(size_t index) const { return requestsToDraw()[plan_.script[index]]; }
  [[noreturn]] void fail(const std::string& failure) { simulation_.fail(failure); }

  // The client sends each request, then the end of input, at a pace of its
  // own; what arrives while the reading role is lent fires the watch.
  void send() {
    for (size_t i = 0; i <= scriptLength(); ++i) {
      if (i == scriptLength() && plan_.endAfterReplies) allAnswered_.pass();
      for (int steps = simulation_.choose("the client waits", 3); steps > 0; --steps) {
        simulation_.point("the client waits");
      }
      simulation_.note(i == scriptLength() ? "sends the end of input" : "sends #",
                       i == scriptLength() ? -1 : int(i + 1));
      arrivals_[i].open();
      input_.arrive();
    }
  }

  // The engine's serve() and watcher, around the same readRequests().
  void serve() {
    while (readRequests() == Turn::kPassedOn && awaitTurn()) {
    }
  }
  void watch() {
    while (awaitTurn() && readRequests() == Turn::kPassedOn) {
    }
  }

  bool awaitTurn() {
    const bool took = runner_.awaitTurn();
    // Else a lend would cost a wake-up: the watcher is to wake for input.
    if (took && !input_.awaitSawInput()) fail("takes the reading role with no input arrived");
    seen.watcherTookRole += took;
    return took;
  }

  // The engine's readRequests(): reads for as long as this thread holds the
  // reading role.
  Turn readRequests() {
    for (;;) {
      claimRole();
      // Before a read that may wait for the client: the transfers kept.
      if (!heldAhead_) carryOutKept();
      if (next_ == scriptLength()) {
        arrivals_[next_].pass();
        input_.readUpTo(int(next_) + 1);
        simulation_.note("reads the end of input");
        ended_ = true;
        if (next_ > 0) laterRead_[next_ - 1].open();
        carryOutKept();
        runner_.endInput();
        return Turn::kEnded;
      }
      const size_t i = next_++;
      arrivals_[i].pass();  // a blocking read
      if (i > 0) laterRead_[i - 1].open();
      simulation_.note("reads #", int(i + 1));
      // The packet reader reads ahead what has arrived behind this request.
      const bool inputHeld = i + 1 < scriptLength() && input_.arrived() > int(i + 1) &&
                             simulation_.choose("reads ahead", 2);
      input_.readUpTo(int(i) + (inputHeld ? 2 : 1));
      heldAhead_ = inputHeld;
      const Ticket& ticket = named(i).ticket;
      // A transfer the engine would not join to the run (another file, not
      // adjacent) ends it first; any other request does.
      if (!ticket.transfer || run_.size() == maxRun_ ||
          simulation_.choose("joins the run", 3) == 0) {
        carryOutKept();
      }
      QueuedRequest kept{0, Packet{}, ReadRequest{uint32_t(i), {}, 0, 0}};
      Schedule::Offered offered = runner_.offerInPlace(kept, ticket, inputHeld, run_.empty());
      if (offered == Schedule::Offered::kFull) {
        simulation_.note("finds no room while holding a run");
        ++seen.fullWhileHoldingRun;
        carryOutKept();
        offered = runner_.offerInPlace(kept, ticket, inputHeld, true);
      }
      if (offered == Schedule::Offered::kQueued) continue;
      simulation_.note("keeps #", int(i + 1));
      if (ticket.transfer) {
        run_.push_back(std::move(kept));
        continue;
      }
      // The role is lent (the watch armed) while this thread carries the
      // request out.
      const uint32_t arrival = kept.arrival;
      Reply reply = carryOut(std::move(kept), true);
      if (!runner_.finishLent(arrival, std::move(reply))) {
        ++seen.lenderFoundRoleTaken;
        return Turn::kPassedOn;
      }
    }
  }

  // The engine's carryOutKept(): the transfers kept, each with its data at
  // hand or passed on, those carried out ended together.
  void carryOutKept() {
    if (run_.empty()) return;
    seen.longestRun = std::max(seen.longestRun, int(run_.size()));
    std::vector<uint32_t> arrivals;
    std::vector<Reply> replies;
    for (QueuedRequest& kept : run_) {
      if (simulation_.choose("data at hand", 4) == 0) {
        simulation_.note("passes on #", int(indexOf(kept) + 1));
        runner_.passOn(std::move(kept));
        continue;
      }
      arrivals.push_back(kept.arrival);
      replies.push_back(carryOut(std::move(kept), false));
    }
    run_.clear();
    runner_.finishRun(arrivals, replies);
  }

  // Only the holder of the reading role reads, and none once the input has
  // ended.
  void claimRole() {
    const std::string& self = simulation_.runningName();
    if (ended_) fail("reads after the end of input was read");
    if (!holder_.empty() && holder_ != self) fail("reads while " + holder_ + " reads");
    holder_ = self;
  }

  void runPoolThread(ExecutorRole role) {
    if (role == ExecutorRole::kWatcher) {
      if (++watchers_ > 1) fail("a second watcher is summoned");
      watch();
      return;
    }
    const bool transfers = role == ExecutorRole::kTransfer;
    if (transfers) {
      // The engine's transfer executor: what it takes together it carries
      // out in arrival order and ends together.
      std::vector<QueuedRequest> run;
      for (bool taken = runner_.takeTransfers(true, run, maxRun_); taken;
           taken = runner_.takeTransfers(false, run, maxRun_)) {
        seen.longestExecutorRun = std::max(seen.longestExecutorRun, int(run.size()));
        std::vector<uint32_t> arrivals;
        std::vector<Reply> replies;
        for (QueuedRequest& queued : run) {
          if (!named(indexOf(queued)).ticket.transfer) {
            fail(number(indexOf(queued) + 1) + " taken by the wrong kind of executor");
          }
          if (!arrivals.empty() && queued.arrival != arrivals.back() + 1 &&
              !named(indexOf(queued)).ticket.range.file->writesInOrder) {
            fail(number(indexOf(queued) + 1) + " taken with a transfer it does not follow");
          }
          arrivals.push_back(queued.arrival);
          replies.push_back(carryOut(std::move(queued), false));
        }
        runner_.finishRun(arrivals, replies);
      }
      return;
    }
    // The engine's sequential executor, which may be given its next request
    // before it writes the replies ready.
    std::optional<QueuedRequest> queued = runner_.takeSequential(true);
    while (queued) {
      if (named(indexOf(*queued)).ticket.transfer) {
        fail(number(indexOf(*queued) + 1) + " taken by the wrong kind of executor");
      }
      const uint32_t arrival = queued->arrival;
      Reply reply = carryOut(std::move(*queued), false);
      queued = runner_.finishSequential(arrival, std::move(reply));
      if (queued) {
        ++seen.carriedOnBeforeWriting;
      } else {
        queued = runner_.takeSequential(false);
      }
    }
  }

  uint32_t indexOf(const QueuedRequest& queued) const {
    return std::get<ReadRequest>(queued.request).id;
  }

  // A handler: any number of steps. One carried out with the reading role
  // lent may wait in storage until a later request is read, which the
  // watcher must then read; unless it is the last and the client ends its
  // input only after the replies, when no later read could come.
  Reply carryOut(QueuedRequest queued, bool lent) {
    const uint32_t index = indexOf(queued);
    if (queued.arrival != plan_.limits.firstArrival + index) {
      fail(number(index + 1) + " comes with the number of " +
           number(queued.arrival - plan_.limits.firstArrival + 1));
    }
    simulation_.note("carries out #", int(index + 1));
    start(index);
    const bool mayWaitForLater = !(plan_.endAfterReplies && index + 1 == scriptLength());
    if (lent && mayWaitForLater &&
        simulation_.choose("waits until a later request is read", 3) == 0) {
      ++seen.waitedForLaterRead;
      laterRead_[index].pass();
    }
    for (int steps = simulation_.choose("handler steps", 3); steps > 0; --steps) {
      simulation_.point("in storage");
    }
    carried(index);
    simulation_.note("has carried out #", int(index + 1));
    queued = {};
    Reply reply;
    reply.bytes.append(&index, sizeof index);
    return reply;
  }

  void start(uint32_t index) {
    Progress& progress = requests_[index];
    if (progress.started) fail(number(index + 1) + " is carried out twice");
    progress.started = true;
    for (uint32_t earlier = 0; earlier < index; ++earlier) {
      if (!requests_[earlier].carried &&
          every_order::mustFollow(named(earlier).footprint, named(index).footprint)) {
        fail(number(index + 1) + " starts while " + number(earlier + 1) +
             ", which it must follow, is not carried out");
      }
    }
    if (named(index).ticket.transfer && ++transfersRunning_ > plan_.limits.transferExecutors) {
      fail(std::to_string(transfersRunning_) + " transfers at once, with " + number(index + 1));
    }
  }

  void carried(uint32_t index) {
    requests_[index].carried = true;
    if (named(index).ticket.transfer) --transfersRunning_;
  }

  void written(std::span<Reply> replies) {
    for (const Reply& reply : replies) {
      uint32_t index;
      std::memcpy(&index, reply.bytes.data(), sizeof index);
      simulation_.note("writes the reply to #", int(index + 1));
      if (index != nextWritten_) {
        fail("the reply to " + number(index + 1) + " is written when that to " +
             number(nextWritten_ + 1) + " is due");
      }
      if (!requests_[index].carried) {
        fail("the reply to " + number(index + 1) + " is written before it is carried out");
      }
      requests_[index].written = true;
      ++nextWritten_;
    }
    if (nextWritten_ == scriptLength()) allAnswered_.open();
  }

  const Plan& plan_;
  Simulation simulation_;
  Writer writer_;
  Pool pool_;
  Input input_;
  Runner runner_;
  std::vector<Progress> requests_;  // by arrival - 1
  int transfersRunning_ = 0;
  uint32_t nextWritten_ = 0;
  // The reading role's: the next request to read, and who reads.
  size_t next_ = 0;
  bool heldAhead_ = false;  // the next request was read ahead
  // Transfers kept and not carried out yet, at most as many as the engine
  // joins.
  std::vector<QueuedRequest> run_;
  const size_t maxRun_ = 8;
  std::string holder_;  // empty from the arm of a lend
  bool ended_ = false;
  int watchers_ = 0;
  std::vector<Gate> arrivals_;   // by request, then the end of input
  std::vector<Gate> laterRead_;  // by request: a later one has been read
  Gate allAnswered_;
};

// The last events before a failure; the seed replays them all.
std::string lastLines(const std::string& text, size_t lines) {
  size_t at = text.size();
  for (size_t seen = 0; at > 0 && seen <= lines;) {
    if (text[--at] == '\n') ++seen;
  }
  if (at == 0) return text;
  return "  ... (MARN_SIMULATION_SEED replays the whole run)\n" + text.substr(at + 1);
}

// The Schedule stops the program on an event it cannot take, which a runner
// that misuses it gives; the run's seed is told first, so that it replays.
char abortNote[64];
size_t abortNoteLength = 0;

extern "C" void tellSeedOnAbort(int) { (void)!write(STDERR_FILENO, abortNote, abortNoteLength); }

std::string runOnce(uint64_t seed, bool wholeTrace) {
  abortNoteLength =
      size_t(std::snprintf(abortNote, sizeof abortNote, "\nrunner simulation: seed %llu\n",
                           static_cast<unsigned long long>(seed)));
  std::signal(SIGABRT, tellSeedOnAbort);
  const Plan plan = planFor(seed);
  Connection connection(plan);
  const std::string failure = connection.run();
  if (failure.empty() && !wholeTrace) return {};
  const std::string trace = connection.trace();
  return describe(plan) + "failure: " + (failure.empty() ? "none" : failure) +
         "\norder of events:\n" + (wholeTrace ? trace : lastLines(trace, 400));
}

TEST(RunnerSimulation, EveryRunKeepsTheRules) {
  if (const char* replay = std::getenv("MARN_SIMULATION_SEED")) {
    std::printf("%s", runOnce(std::strtoull(replay, nullptr, 10), true).c_str());
    return;
  }
  // MARN_SIMULATION_RUNS searches longer, seeds 1 to the number given.
  const char* asked = std::getenv("MARN_SIMULATION_RUNS");
  const uint64_t runs = asked != nullptr  ? std::strtoull(asked, nullptr, 10)
                        : kUnderSanitizer ? 6000
                                          : 60000;
  for (uint64_t seed = 1; seed <= runs; ++seed) {
    const std::string failure = runOnce(seed, false);
    ASSERT_TRUE(failure.empty()) << failure;
  }
  std::printf("%s\n", seen.describe().c_str());
  EXPECT_TRUE(seen.watcherTookRole > 0 && seen.lenderFoundRoleTaken > 0 &&
              seen.waitedForLaterRead > 0 && seen.watchFailed > 0 &&
              seen.fullWhileHoldingRun > 0 && seen.longestRun > 1 &&
              seen.longestExecutorRun > 1 && seen.carriedOnBeforeWriting > 0)
      << seen.describe();
}

}  // namespace
}  // namespace sftpserver::simulated
