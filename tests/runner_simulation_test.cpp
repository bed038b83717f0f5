// Runs the real ScheduleRunner, the server's own code, on simulated threads
// (simulated_threads.h) through many seeded orders of events, spurious and
// late wake-ups included, and checks what a client could see: requests on
// one file give what one at a time would give (mustFollow), replies leave
// in arrival order, each once, at most `transferExecutors` transfers run at
// once, and at the end every request is answered and every thread returns.
//
// The threads around the runner do what the engine's do: the reader offers
// requests and keeps those it may, carrying them out itself, lending them
// to another thread or passing them on; executors summoned through the
// pool take work until told to stop. A handler is a stand-in that takes any
// number of steps: one blocked in storage is one that ends late.
//
// MARN_SIMULATION_SEED=<seed> replays one run and prints its whole trace;
// MARN_SIMULATION_RUNS=<count> runs seeds 1 to count instead of the usual.
#include <gtest/gtest.h>
#include <unistd.h>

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
using every_order::namedRequests;
using every_order::number;

using Runner = BasicScheduleRunner<Threads>;

// One run: a script of requests and the choices, all from one seed.
struct Plan {
  uint64_t seed;
  ScheduleLimits limits;
  std::vector<size_t> script;  // by namedRequests()
  Choices choices;
};

Plan planFor(uint64_t seed) {
  std::mt19937_64 random(seed);
  const auto below = [&](size_t bound) {
    return std::uniform_int_distribution<size_t>(0, bound - 1)(random);
  };
  Plan plan{seed, every_order::smallLimits(), {}, {}};
  // Up to twice the window: enough to fill every queue and wrap around it.
  const size_t length = below(2 * plan.limits.replyWindow + 1);
  for (size_t i = 0; i < length; ++i) plan.script.push_back(below(namedRequests().size()));
  static constexpr int kSpurious[] = {0, 0, 20, 200};
  static constexpr int kStay[] = {0, 50, 90};
  plan.choices = Choices{.seed = random(),
                         .spuriousPerMille = kSpurious[below(std::size(kSpurious))],
                         .stayPercent = kStay[below(std::size(kStay))]};
  return plan;
}

std::string describe(const Plan& plan) {
  std::string text = "seed " + std::to_string(plan.seed) +
                     " (wake-ups for no reason: " + std::to_string(plan.choices.spuriousPerMille) +
                     " per mille, staying: " + std::to_string(plan.choices.stayPercent) +
                     " %)\nscript read:\n";
  for (size_t i = 0; i < plan.script.size(); ++i) {
    text += "  " + number(uint32_t(i + 1)) + " " + namedRequests()[plan.script[i]].name + "\n";
  }
  return text;
}

// The connection's threads around a runner, with the checks.
class Connection {
 public:
  explicit Connection(const Plan& plan)
      : plan_(plan),
        simulation_(plan.choices),
        writer_([this](std::span<Reply> replies) { written(replies); }),
        pool_([this](ExecutorRole role) { runExecutor(role); }),
        runner_(writer_, pool_, plan.limits),
        requests_(plan.script.size()) {}
  ~Connection() { simulation_.end(); }

  // The failure, or empty.
  std::string run() {
    simulation_.spawn("reader", [this] { read(); });
    const bool allReturned = simulation_.run();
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

  const NamedRequest& named(size_t index) const { return namedRequests()[plan_.script[index]]; }
  [[noreturn]] void fail(const std::string& failure) { simulation_.fail(failure); }

  // The engine's reader: mayKeep as readRequests() gives it.
  void read() {
    for (size_t i = 0; i < plan_.script.size(); ++i) {
      const Ticket& ticket = named(i).ticket;
      simulation_.note("reads #", int(i + 1));
      const bool mayKeep = ticket.transfer || simulation_.choose("another thread may read", 2);
      std::optional<QueuedRequest> kept =
          runner_.offer(Packet{}, ReadRequest{uint32_t(i), {}, 0, 0}, ticket, mayKeep);
      if (!kept) continue;
      simulation_.note("keeps #", int(i + 1));
      if (ticket.transfer ? simulation_.choose("data at hand", 2)
                          : simulation_.choose("the watcher stands ready", 2)) {
        if (ticket.transfer) {
          carryOutAndFinish(std::move(*kept));
        } else {
          // The watcher reads on while this request is carried out: the
          // same to the runner as another thread carrying it out.
          auto lent = std::make_shared<QueuedRequest>(std::move(*kept));
          simulation_.spawn("lender of " + number(uint32_t(i + 1)),
                            [this, lent] { carryOutAndFinish(std::move(*lent)); });
          simulation_.point("lend");
        }
      } else {
        simulation_.note("passes on #", int(i + 1));
        runner_.passOn(std::move(*kept));
      }
    }
    runner_.endInput();
  }

  void runExecutor(ExecutorRole role) {
    const bool transfers = role == ExecutorRole::kTransfer;
    const auto take = [&](bool arriving) {
      return transfers ? runner_.takeTransfer(arriving) : runner_.takeSequential(arriving);
    };
    for (std::optional<QueuedRequest> queued = take(true); queued; queued = take(false)) {
      if (named(indexOf(*queued)).ticket.transfer != transfers) {
        fail(number(indexOf(*queued) + 1) + " taken by the wrong kind of executor");
      }
      carryOutAndFinish(std::move(*queued));
    }
  }

  uint32_t indexOf(const QueuedRequest& queued) const {
    return std::get<ReadRequest>(queued.request).id;
  }

  void carryOutAndFinish(QueuedRequest queued) {
    const uint32_t index = indexOf(queued);
    if (queued.arrival != plan_.limits.firstArrival + index) {
      fail(number(index + 1) + " comes with the number of " +
           number(queued.arrival - plan_.limits.firstArrival + 1));
    }
    simulation_.note("carries out #", int(index + 1));
    start(index);
    for (int steps = simulation_.choose("handler steps", 3); steps > 0; --steps) {
      simulation_.point("in storage");
    }
    carried(index);
    simulation_.note("has carried out #", int(index + 1));
    const uint32_t arrival = queued.arrival;
    queued = {};
    Reply reply;
    reply.bytes.append(&index, sizeof index);
    runner_.finish(arrival, std::move(reply));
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
  }

  const Plan& plan_;
  Simulation simulation_;
  Writer writer_;
  Pool pool_;
  Runner runner_;
  std::vector<Progress> requests_;  // by arrival - 1
  int transfersRunning_ = 0;
  uint32_t nextWritten_ = 0;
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
}

}  // namespace
}  // namespace sftpserver::simulated
