// A model of a connection's threads around a real Schedule, for a checker
// that runs it through every order of events.
//
// Each thread (the reader, each transfer executor, the sequential executor,
// the watcher, and a "lender" for each request other than a transfer that
// the reader kept) is a small state machine that calls the Schedule as the
// runner's threads do: one call under the lock a step, whose Wakes take
// effect at the end of the step. The reader is the reading role, whichever
// thread holds it: a request it keeps, other than a read or write, goes to
// a lender, the thread that kept it, and the role is lent until input
// arrives at the watcher, which then reads as the reader, or the lender
// takes it back once done; a lender that finds the role taken becomes the
// watcher. Whether to lend, and who holds the role, the Schedule decides
// (ReadingTurns); the model checks that one thread reads at a time, that a
// role lent has a watcher, and that the watcher is told of the end. A World
// is one moment of all of them. Model::take() moves one thread by one step and checks every rule of
// the connection the step could break, with rules of its own written apart
// from the Schedule's (the ordering rule from what each request reads and
// writes), so that a slip in one shows against the other.
//
// Carrying out a request and writing a batch each end in a step of their
// own, which may come after any number of other steps: a request that
// blocks in storage, or a client that stops reading, is an order where that
// step comes late. The reader may end the input before any read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sftpserver/connection/schedule.h"

namespace sftpserver::every_order {

// What a request reads and writes, as the protocol sees it, written from
// what the request does and not from the Schedule's tickets.
enum class Access : uint8_t { kNone, kReads, kWrites };
struct Footprint {
  // A READ or WRITE: bytes of a file, through `handle`.
  std::optional<TransferRange> transfer = {};
  std::string handle = {};  // also the one an FSETSTAT or CLOSE names
  bool closesHandle = false;
  // Gives a handle, which a client may use before the reply comes.
  bool opensHandle = false;
  // Another request's part in a file (`file`, any file when not known):
  // all its bytes and its size (a truncation), and the size and times its
  // attributes show.
  std::optional<FileIdentity> file = {};
  Access content = Access::kNone;
  Access attributes = Access::kNone;
  Access names = Access::kNone;  // which paths exist
};

// A request as the Schedule sees it, under the names of every request that
// gives it the same ticket, with what each of them touches: the Schedule
// cannot tell them apart, so each must be kept apart from what it
// conflicts with. One that names its file by path reaches any file until
// it has learned which (`learns`, told the Schedule by a step of its own,
// which a handler whose lookup fails never takes); from then on, that one.
struct Request {
  std::string names;
  Ticket ticket;
  std::vector<Footprint> footprints;
  std::optional<FileIdentity> learns = {};
};

constexpr size_t kMostRequests = 64;

enum class Phase : uint8_t {
  // The reader's own.
  kRead,            // about to offer a request of its choice, or end the input
  kReadAgain,       // woken after kFull: offers the same request again
  kStoppedReading,  // told kFull: waits to be woken
  kKeptTransfer,    // carries out the transfer it kept, or passes it on
  kLent,            // the role is lent: no thread reads
  kDone,            // ended the input
  // The watcher's own (kAbsent, kWoken and kGone too).
  kWatcherArriving,  // summoned, or a lender that found the role taken
  kWatching,         // waits for input, or the end
  kIsReader,         // took the role: it is the reader now
  // An executor's own.
  kAbsent,  // in the pool, never summoned
  kSummoned,
  kAsleep,
  kWoken,
  kTake,  // about to ask for work
  kGone,  // told to stop
  // Any thread that carries out a request.
  kCarry,
  kHandOver,
  kWaitForRoom,
  kWrite,  // writing a batch; the step is the write completing
};

struct Thread {
  Phase phase = Phase::kAbsent;
  uint8_t arrival = 0;
  uint8_t batchFirst = 0;
  uint8_t batchCount = 0;
  // The sequential executor was given a batch to write and carries out its
  // next request first; it is the writer meanwhile.
  bool holdsBatch = false;
  // Only for messages: threads that differ in nothing else are the same.
  uint8_t name = 0;

  auto key() const { return std::tuple(phase, arrival, batchFirst, batchCount, holdsBatch); }
  bool operator==(const Thread& other) const { return key() == other.key(); }
  bool operator<(const Thread& other) const { return key() < other.key(); }
};

// Where a request stands, as the model saw it.
enum class Status : uint8_t {
  kQueued,   // read, and not under way
  kRunning,  // kept or taken, not carried out yet
  kCarried,
  kHandedOver,
  kOnWire,  // in the batch being written
  kWritten,
};

struct World {
  explicit World(const ScheduleLimits& limits) : schedule(limits) {}

  Schedule schedule;
  // What the reader offered, by Model::requests(); forgotten once written.
  std::array<uint8_t, kMostRequests> script{};
  uint8_t read = 0;     // requests the Schedule took
  uint8_t onWire = 0;   // replies given to a writer
  uint8_t written = 0;  // replies whose write completed
  uint8_t handedOverWhileWriting = 0;
  Thread reader{Phase::kRead};
  std::vector<Thread> lenders;            // sorted: alike threads are interchangeable
  std::vector<Thread> transferExecutors;  // sorted
  Thread sequential{Phase::kAbsent};
  Thread watcher{Phase::kAbsent};
  std::array<Status, kMostRequests> status{};  // by arrival - 1
  // Bit arrival - 1: the request told the Schedule the file its path names.
  uint64_t learned = 0;
  bool hasLearned(uint8_t arrival) const { return (learned >> (arrival - 1)) & 1; }

  uint64_t fingerprint() const;
};

enum class Who : uint8_t { kReader, kLender, kTransferExecutor, kSequentialExecutor, kWatcher };

enum class Action : uint8_t {
  kOffer,            // nothing read ahead behind it
  kOfferWatchFails,  // as kOffer, and should the role be lent, the watch fails
  kOfferInputHeld,   // input read ahead behind it
  kWatcherWaits,     // the watcher, arriving
  kInputArrives,     // at the watcher
  kWatcherWoke,      // the watcher, woken for the end or for no reason
  kPassOn,
  kEndInput,
  kCarried,
  kHandOver,
  kWritten,
  kTake,  // after awoke(), for a woken executor
  kLearnFile,
};

struct Step {
  Who who;
  uint8_t index;  // among the lenders or transfer executors
  Action action;
  uint8_t request = 0;  // offered, by Model::requests()
  bool operator==(const Step&) const = default;
};

struct Steps {
  std::array<Step, 64> items;
  size_t size = 0;
  void add(Step step) {
    if (size == items.size()) std::abort();  // more kinds of request than the model was made for
    items[size++] = step;
  }
};

// The order two transfers must keep, stated apart from TransferOrder.
bool mustKeepOrder(const TransferRange& a, const TransferRange& b);

// Whether a request must not start before one sent earlier is carried out:
// run in the other order, or at once, the two could give other results than
// one at a time. The one exception allowed: a read or write sent after a
// CLOSE of its own handle may still find the file, or not.
bool mustFollow(const Footprint& earlier, const Footprint& later);
bool mustFollow(const Request& earlier, const Request& later);

template <typename AnyWorld, typename Visit>
void forEachThread(AnyWorld& world, Visit visit) {
  visit(world.reader);
  for (auto& thread : world.lenders) visit(thread);
  for (auto& thread : world.transferExecutors) visit(thread);
  visit(world.sequential);
  visit(world.watcher);
}

int countThreads(const World& world, Phase phase);
// Threads that write a batch, or hold one to write.
int countWriters(const World& world);

// For messages.
std::string number(uint32_t arrival);  // "#3"
const char* nameOf(Status status);

// The bounds that some step reached; one never reached is one whose rule
// went untested.
struct Reached {
  bool transferExecutors = false;
  bool dispatchQueue = false;
  bool transferQueue = false;
  bool replyWindow = false;
  bool fullForDispatchQueueAlone = false;  // kFull with room in the window
  bool fullForWindowAlone = false;         // kFull with room in the dispatch queue
  bool handOversWhileWriting = false;      // a thread told to wait for room
  bool repliesPerWrite = false;
  bool transferHeldByOther = false;  // a transfer dispatched waits for another request
  // A transfer goes on while a request it would have waited for before that
  // request learned its file is still under way.
  bool transferOvertookLearned = false;
  bool watcherTookRole = false;
  bool lenderFoundRoleTaken = false;
  bool sequentialCarriedOn = false;  // before writing the batch it held

  bool all() const;
  std::string describe() const;
};

class Model {
 public:
  // The reader reads any of `requests`, up to `longest` of them, and may
  // end the input before any.
  // REQUIRES: longest <= kMostRequests.
  Model(const ScheduleLimits& limits, std::vector<Request> requests, size_t longest);

  World start() const;
  Steps steps(const World& world) const;
  // Takes `step` and checks the world it leads to: the rule broken, or
  // empty. With `log`, tells what each thread did.
  std::string take(World& world, Step step, std::string* log) const;
  // Checks a world where no step can be taken.
  std::string checkEnd(const World& world) const;
  // Takes `steps` again from the start and tells the script read and what
  // each thread did, from step `firstShown` on.
  std::string replay(const std::vector<Step>& steps, size_t firstShown = 0) const;

  const std::vector<Request>& requests() const { return requests_; }
  const Reached& reached() const { return reached_; }

 private:
  struct Move;

  // The Schedule numbers requests from limits.firstArrival, wrapping at
  // 2^32; the model from 1.
  uint32_t scheduleNumber(uint8_t arrival) const { return limits_.firstArrival + arrival - 1u; }
  uint32_t modelNumber(uint32_t arrival) const { return arrival - limits_.firstArrival + 1u; }
  const Request& requestOf(const World& world, uint8_t arrival) const {
    return requests_[world.script[arrival - 1]];
  }
  const Ticket& ticketOf(const World& world, uint8_t arrival) const {
    return requestOf(world, arrival).ticket;
  }
  // What `arrival` may reach now: a path's file is any file until learned.
  Request reachOf(const World& world, uint8_t arrival) const;
  void learnFile(Move& m) const;
  void offer(Move& m, Action action, uint8_t request) const;
  void passOn(Move& m) const;
  void carried(Move& m) const;
  void handOver(Move& m) const;
  void written(Move& m) const;
  void takeWork(Move& m) const;
  void watcherStep(Move& m, Action action) const;
  void startTransfer(Move& m, uint8_t arrival) const;
  void startOther(Move& m, uint8_t arrival) const;
  // Fails the move when an earlier request that `arrival` must follow is
  // not carried out.
  void failIfConflicting(Move& m, uint8_t arrival) const;
  void startBatch(Move& m, const Schedule::Batch& batch) const;
  // The sequential executor holding a batch: carries out its next request
  // first when the Schedule says so, else writes.
  void carryOnOrWrite(Move& m) const;
  void doneWithRequest(Move& m) const;
  void applyWakes(Move& m) const;
  // Whether an earlier request not yet at `until` conflicts with `arrival`;
  // its number, or 0.
  uint8_t conflictingEarlier(const World& world, uint8_t arrival, Status until) const;
  std::string checkState(const World& world) const;

  ScheduleLimits limits_;
  std::vector<Request> requests_;
  size_t longest_;
  mutable Reached reached_;
};

}  // namespace sftpserver::every_order
