// Runs the Schedule's decisions on the connection's threads: one lock
// around the Schedule, the condition variables the threads sleep on, and
// the requests and replies on their way between threads.
//
// Every thread ends a request the same way, whoever carried it out: finish()
// records it as carried out (releasing the transfers it held back), hands
// over its reply, and writes the replies that are ready, in arrival order,
// when the output waits for this one.
//
// The reading role passes between threads here too, under the same lock:
// offer() lends it when the Schedule keeps a request other than a read or
// write, finishLent() takes it back, and awaitTurn() is the watcher's wait
// for it. The InputWatch is armed under the lock and disarmed after it:
// only the thread that took the role back lends it next, after its
// disarm, so a disarm never undoes a newer arm; an event that comes before
// the disarm wakes the watcher for nothing, and the Schedule tells it so.
//
// Wake-ups: a thread signals whom the Schedule says to wake after letting
// the lock go, so that the woken thread does not find it taken and sleep
// again. The one exception is a thread about to sleep itself: it signals
// before it waits, with the lock held, since it will not be back to signal
// after. A wait may end with no signal, or long after one: every wait is
// followed by asking the Schedule again.
//
// Lock order: the runner's lock, then the executor pool's (an executor is
// summoned) or the reply writer's (replies are written; the runner's lock is
// let go first). Handlers run with no lock held.
//
// The lock, the condition variables, the pool, the writer and the watch of
// the input come from `Threads`, so that a checker can run this very code
// on stand-ins that choose the order of events; the server runs it on
// RealThreads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sftpserver/base/mutex.h"
#include "sftpserver/connection/executor_pool.h"
#include "sftpserver/connection/input_watch.h"
#include "sftpserver/connection/queued_request.h"
#include "sftpserver/connection/reply_writer.h"
#include "sftpserver/connection/schedule.h"
#include "sftpserver/wire/reply.h"

namespace sftpserver {

// What the runner needs of its surroundings. A stand-in provides the same
// names: a Mutex (annotated as a capability), a scoped MutexLock, a CondVar
// with wait(Mutex&), signal() and signalAll(), a Pool with
// summon(ExecutorRole), a Writer with writeAll(std::span<Reply>) and an
// Input with InputWatch's usable(), arm(), disarm(), await() and
// signalEnd().
struct RealThreads {
  using Mutex = sftpserver::Mutex;
  using MutexLock = sftpserver::MutexLock;
  using CondVar = sftpserver::CondVar;
  using Pool = sftpserver::ExecutorPool;
  using Writer = sftpserver::ReplyWriter;
  using Input = sftpserver::InputWatch;
};

template <typename Threads>
class BasicScheduleRunner {
 public:
  using Mutex = typename Threads::Mutex;
  using MutexLock = typename Threads::MutexLock;
  using CondVar = typename Threads::CondVar;
  using Pool = typename Threads::Pool;
  using Writer = typename Threads::Writer;
  using Input = typename Threads::Input;

  // `writer`, `pool` and `input` must outlive the runner; executors and the
  // watcher are taken from the pool as the Schedule first needs them.
  BasicScheduleRunner(Writer& writer, Pool& pool, Input& input, const ScheduleLimits& limits = {});
  BasicScheduleRunner(const BasicScheduleRunner&) = delete;
  BasicScheduleRunner& operator=(const BasicScheduleRunner&) = delete;

  // The reader's side, on the thread holding the reading role. offer()
  // numbers a request read and passes it on, waiting while the reader is
  // stopped; `inputHeld` when more input is read ahead behind it. It gives
  // the request back when the reader is to carry it out itself (see
  // Schedule::offer): a read or write, which it ends with finish() or
  // passes on to the executors with passOn(); or another request, with the
  // reading role lent, which it ends with finishLent().
  std::optional<QueuedRequest> offer(Packet packet, Request request, const Ticket& ticket,
                                     bool inputHeld) EXCLUDES(mutex_);
  // As offer(), for `request` in place, and without waiting when not
  // `mayWait`: a reader that holds requests it kept, and would wait for
  // room, must first end them, as the room may be theirs to make. kKept
  // leaves the request with the caller, numbered; kQueued takes it; kFull
  // (only when not `mayWait`) leaves it untaken, to be offered again.
  Schedule::Offered offerInPlace(QueuedRequest& request, const Ticket& ticket, bool inputHeld,
                                 bool mayWait) EXCLUDES(mutex_);
  void passOn(QueuedRequest kept) EXCLUDES(mutex_);
  // The end of input: the watcher, if summoned, returns.
  void endInput() EXCLUDES(mutex_);
  // As finish(), for a request kept with the role lent; then takes the role
  // back. Whether the calling thread holds it again; if not, the watcher
  // took it, and this thread calls awaitTurn().
  bool finishLent(uint32_t arrival, Reply reply) EXCLUDES(mutex_);
  // The watcher's side: waits until it takes the reading role (true) or the
  // input has ended (false).
  bool awaitTurn() EXCLUDES(mutex_);

  // The executors' side: waits for the next request for this executor;
  // nothing once there will be none. `arriving` on an executor's first call.
  std::optional<QueuedRequest> takeTransfer(bool arriving) EXCLUDES(mutex_);
  // As takeTransfer(), into `run`, with up to `most` - 1 writes that may be
  // carried out after it, together (Schedule::takeFollowing); whether one
  // was taken.
  bool takeTransfers(bool arriving, std::vector<QueuedRequest>& run, size_t most)
      EXCLUDES(mutex_);
  std::optional<QueuedRequest> takeSequential(bool arriving) EXCLUDES(mutex_);

  // The thread carrying out the other request `arrival` knows the file it
  // names by path (Schedule::fileLearned).
  void fileLearned(uint32_t arrival, const FileIdentity& file) EXCLUDES(mutex_);

  // Any thread that carried out request `arrival`: see above. Drop the
  // request first: its storage goes before the reply waits for its turn.
  void finish(uint32_t arrival, Reply reply) EXCLUDES(mutex_);
  // As finish(), on the sequential executor, which may be given the next
  // request to carry out before it writes the replies ready
  // (Schedule::sequentialCarriesOnBeforeWriting): that request, else
  // nothing, and the executor asks with takeSequential().
  std::optional<QueuedRequest> finishSequential(uint32_t arrival, Reply reply) EXCLUDES(mutex_);
  // As finish(), for transfers carried out together (kept by the reader, or
  // taken with takeTransfers()), in arrival order, `arrivals[i]` answered
  // by `replies[i]`: their replies go out in one write when the output
  // waits for the first of them.
  void finishRun(std::span<const uint32_t> arrivals, std::span<Reply> replies) EXCLUDES(mutex_);

 private:
  using Wakes = Schedule::Wakes;
  using AskForWork = Schedule::Take (Schedule::*)(bool arriving, Wakes& wakes);
  using Awoke = void (Schedule::*)();

  // An executor's side, whichever kind: asks for work, sleeping on `ready`
  // while told to; then, for a transfer executor given `following`, takes
  // the writes that follow the one taken into it, up to `most` in all.
  std::optional<QueuedRequest> take(bool arriving, AskForWork ask, Awoke awoke, CondVar& ready,
                                    std::vector<QueuedRequest>* following = nullptr,
                                    size_t most = 1) EXCLUDES(mutex_);

  // Writes `batch` and every batch after it, letting the lock go while it
  // writes.
  void writeBatches(Schedule::Batch batch, Wakes& wakes) REQUIRES(mutex_);
  void wake(const Wakes& wakes);
  // For a thread about to sleep: wakes now, with the lock held, and clears.
  void wakeBeforeSleeping(Wakes& wakes) REQUIRES(mutex_);

  // finish()'s part under the lock.
  void finishLocked(uint32_t arrival, Reply reply, Wakes& wakes) REQUIRES(mutex_);
  // Hands over a reply carried(), waiting for room while told to; whether
  // this thread is to write, with the batch in `handOver`.
  Schedule::HandOver handOverLocked(uint32_t arrival, Reply reply, Wakes& wakes) REQUIRES(mutex_);

  Writer& writer_;
  Pool& pool_;
  Input& input_;
  Mutex mutex_;
  CondVar readerRoom_;
  CondVar transferReady_;
  CondVar sequentialReady_;
  CondVar handOverRoom_;
  Schedule schedule_ GUARDED_BY(mutex_);
  // By Schedule::slotOf(): requests waiting for an executor, and replies
  // waiting for their turn on the wire.
  std::vector<QueuedRequest> requests_ GUARDED_BY(mutex_);
  std::vector<Reply> replies_ GUARDED_BY(mutex_);
  // The writer's batch, kept to reuse its storage; only the writer uses it.
  std::vector<Reply> batch_ GUARDED_BY(mutex_);
  // The sequential executor holds a batch to write while it carries on.
  bool sequentialHoldsBatch_ GUARDED_BY(mutex_) = false;
};

// The server's runner, compiled once, in schedule_runner.cpp.
extern template class BasicScheduleRunner<RealThreads>;
using ScheduleRunner = BasicScheduleRunner<RealThreads>;

template <typename Threads>
BasicScheduleRunner<Threads>::BasicScheduleRunner(Writer& writer, Pool& pool, Input& input,
                                                  const ScheduleLimits& limits)
    : writer_(writer),
      pool_(pool),
      input_(input),
      schedule_(limits),
      requests_(limits.replyWindow),
      replies_(limits.replyWindow) {
  batch_.reserve(limits.repliesPerWrite);
  if (!input.usable()) schedule_.inputCannotBeWatched();
}

template <typename Threads>
std::optional<QueuedRequest> BasicScheduleRunner<Threads>::offer(Packet packet, Request request,
                                                                 const Ticket& ticket,
                                                                 bool inputHeld) {
  QueuedRequest queued{0, std::move(packet), std::move(request)};
  if (offerInPlace(queued, ticket, inputHeld, true) != Schedule::Offered::kKept) {
    return std::nullopt;
  }
  return queued;
}

template <typename Threads>
Schedule::Offered BasicScheduleRunner<Threads>::offerInPlace(QueuedRequest& queued,
                                                             const Ticket& ticket, bool inputHeld,
                                                             bool mayWait) {
  Wakes wakes;
  Schedule::Offered outcome;
  {
    MutexLock lock(mutex_);
    Schedule::Offer offer = schedule_.offer(ticket, inputHeld, wakes);
    while (offer.outcome == Schedule::Offered::kFull && mayWait) {
      wakeBeforeSleeping(wakes);
      readerRoom_.wait(mutex_);
      offer = schedule_.offer(ticket, inputHeld, wakes);
    }
    outcome = offer.outcome;
    if (outcome != Schedule::Offered::kFull) {
      queued.arrival = offer.arrival;
      // The role is lent: input that arrives from now on is the watcher's.
      // Armed under the lock, so that a failure is undone before any other
      // thread sees the role lent.
      if (outcome == Schedule::Offered::kKept && !ticket.transfer && !input_.arm()) {
        schedule_.lendFailed(offer.arrival, wakes);
        outcome = Schedule::Offered::kQueued;
      }
      if (outcome == Schedule::Offered::kQueued) {
        requests_[schedule_.slotOf(offer.arrival)] = std::move(queued);
      }
    }
  }
  wake(wakes);
  return outcome;
}

template <typename Threads>
void BasicScheduleRunner<Threads>::passOn(QueuedRequest kept) {
  Wakes wakes;
  {
    MutexLock lock(mutex_);
    const uint32_t arrival = kept.arrival;
    requests_[schedule_.slotOf(arrival)] = std::move(kept);
    schedule_.passOn(arrival, wakes);
  }
  wake(wakes);
}

template <typename Threads>
void BasicScheduleRunner<Threads>::endInput() {
  Wakes wakes;
  {
    MutexLock lock(mutex_);
    schedule_.endInput(wakes);
  }
  wake(wakes);
}

template <typename Threads>
std::optional<QueuedRequest> BasicScheduleRunner<Threads>::takeTransfer(bool arriving) {
  return take(arriving, &Schedule::takeTransfer, &Schedule::transferExecutorAwoke, transferReady_);
}

template <typename Threads>
bool BasicScheduleRunner<Threads>::takeTransfers(bool arriving, std::vector<QueuedRequest>& run,
                                                 size_t most) {
  run.clear();
  std::optional<QueuedRequest> first = take(arriving, &Schedule::takeTransfer,
                                            &Schedule::transferExecutorAwoke, transferReady_, &run,
                                            most);
  if (!first) return false;
  run.insert(run.begin(), std::move(*first));
  return true;
}

template <typename Threads>
std::optional<QueuedRequest> BasicScheduleRunner<Threads>::takeSequential(bool arriving) {
  return take(arriving, &Schedule::takeSequential, &Schedule::sequentialExecutorAwoke,
              sequentialReady_);
}

template <typename Threads>
std::optional<QueuedRequest> BasicScheduleRunner<Threads>::take(
    bool arriving, AskForWork ask, Awoke awoke, CondVar& ready,
    std::vector<QueuedRequest>* following, size_t most) {
  Wakes wakes;
  std::optional<QueuedRequest> taken;
  {
    MutexLock lock(mutex_);
    Schedule::Take take = (schedule_.*ask)(arriving, wakes);
    while (take.outcome == Schedule::Took::kSleep) {
      wakeBeforeSleeping(wakes);
      ready.wait(mutex_);
      (schedule_.*awoke)();
      take = (schedule_.*ask)(false, wakes);
    }
    if (take.outcome == Schedule::Took::kRequest) {
      taken.emplace(std::move(requests_[schedule_.slotOf(take.arrival)]));
      uint32_t last = take.arrival;
      for (size_t count = 1; following != nullptr && count < most; ++count) {
        const std::optional<uint32_t> next = schedule_.takeFollowing(last, count, wakes);
        if (!next) break;
        following->push_back(std::move(requests_[schedule_.slotOf(*next)]));
        last = *next;
      }
    }
  }
  wake(wakes);
  return taken;
}

template <typename Threads>
void BasicScheduleRunner<Threads>::finish(uint32_t arrival, Reply reply) {
  Wakes wakes;
  {
    MutexLock lock(mutex_);
    finishLocked(arrival, std::move(reply), wakes);
  }
  wake(wakes);
}

template <typename Threads>
std::optional<QueuedRequest> BasicScheduleRunner<Threads>::finishSequential(uint32_t arrival,
                                                                            Reply reply) {
  Wakes wakes;
  std::optional<QueuedRequest> next;
  {
    MutexLock lock(mutex_);
    schedule_.carried(arrival, wakes);
    const Schedule::HandOver handOver = handOverLocked(arrival, std::move(reply), wakes);
    if (handOver.outcome == Schedule::Handed::kWrite) sequentialHoldsBatch_ = true;
    if (sequentialHoldsBatch_) {
      if (schedule_.sequentialCarriesOnBeforeWriting()) {
        const Schedule::Take take = schedule_.takeSequential(false, wakes);
        next.emplace(std::move(requests_[schedule_.slotOf(take.arrival)]));
      } else {
        sequentialHoldsBatch_ = false;
        writeBatches(schedule_.batchToWrite(), wakes);
      }
    }
  }
  wake(wakes);
  return next;
}

template <typename Threads>
bool BasicScheduleRunner<Threads>::finishLent(uint32_t arrival, Reply reply) {
  Wakes wakes;
  bool holds;
  {
    MutexLock lock(mutex_);
    finishLocked(arrival, std::move(reply), wakes);
    holds = schedule_.takeBack();
  }
  wake(wakes);
  if (holds) input_.disarm();
  return holds;
}

template <typename Threads>
void BasicScheduleRunner<Threads>::finishLocked(uint32_t arrival, Reply reply, Wakes& wakes) {
  schedule_.carried(arrival, wakes);
  const Schedule::HandOver handOver = handOverLocked(arrival, std::move(reply), wakes);
  if (handOver.outcome == Schedule::Handed::kWrite) writeBatches(handOver.batch, wakes);
}

template <typename Threads>
Schedule::HandOver BasicScheduleRunner<Threads>::handOverLocked(uint32_t arrival, Reply reply,
                                                                Wakes& wakes) {
  Schedule::HandOver handOver = schedule_.handOver(arrival, wakes);
  while (handOver.outcome == Schedule::Handed::kWait) {
    wakeBeforeSleeping(wakes);
    handOverRoom_.wait(mutex_);
    handOver = schedule_.handOver(arrival, wakes);
  }
  replies_[schedule_.slotOf(arrival)] = std::move(reply);
  return handOver;
}

template <typename Threads>
void BasicScheduleRunner<Threads>::fileLearned(uint32_t arrival, const FileIdentity& file) {
  Wakes wakes;
  {
    MutexLock lock(mutex_);
    schedule_.fileLearned(arrival, file, wakes);
  }
  wake(wakes);
}

template <typename Threads>
void BasicScheduleRunner<Threads>::finishRun(std::span<const uint32_t> arrivals,
                                             std::span<Reply> replies) {
  Wakes wakes;
  {
    MutexLock lock(mutex_);
    for (const uint32_t arrival : arrivals) schedule_.carried(arrival, wakes);
    // Handed over last first: only the first can be the reply the output
    // waits for, and by the time it is, the others are ready behind it and
    // go out in the same batch. This thread is given a batch to write at
    // the first at most, so it never waits for room that only its own
    // writing would make.
    std::optional<Schedule::Batch> batch;
    for (size_t i = arrivals.size(); i-- > 0;) {
      const Schedule::HandOver handOver = handOverLocked(arrivals[i], std::move(replies[i]), wakes);
      if (handOver.outcome == Schedule::Handed::kWrite) batch = handOver.batch;
    }
    if (batch) writeBatches(*batch, wakes);
  }
  wake(wakes);
}

template <typename Threads>
bool BasicScheduleRunner<Threads>::awaitTurn() {
  {
    MutexLock lock(mutex_);
    if (schedule_.watcherWaits() == ReadingTurns::Turn::kEnd) return false;
  }
  for (;;) {
    const bool inputReady = input_.await();
    MutexLock lock(mutex_);
    switch (schedule_.watcherWoke(inputReady)) {
      case ReadingTurns::Turn::kWait: break;
      case ReadingTurns::Turn::kTake: return true;
      case ReadingTurns::Turn::kEnd: return false;
    }
  }
}

template <typename Threads>
void BasicScheduleRunner<Threads>::writeBatches(Schedule::Batch batch, Wakes& wakes) {
  while (batch.count != 0) {
    for (size_t i = 0; i < batch.count; ++i) {
      batch_.push_back(std::move(replies_[schedule_.slotOf(batch.first + uint32_t(i))]));
    }
    // The write happens outside the lock, so that other threads can hand
    // over replies meanwhile; only this thread touches the batch until it
    // is back.
    std::vector<Reply> writing = std::move(batch_);
    mutex_.unlock();
    wake(wakes);
    wakes = {};
    writer_.writeAll(writing);
    writing.clear();
    mutex_.lock();
    batch_ = std::move(writing);
    batch = schedule_.written(wakes);
  }
}

template <typename Threads>
void BasicScheduleRunner<Threads>::wakeBeforeSleeping(Wakes& wakes) {
  wake(wakes);
  wakes = {};
}

template <typename Threads>
void BasicScheduleRunner<Threads>::wake(const Wakes& wakes) {
  if (wakes.reader) readerRoom_.signal();
  if (wakes.allTransferExecutors) {
    transferReady_.signalAll();
  } else {
    for (int i = 0; i < wakes.transferExecutors; ++i) transferReady_.signal();
  }
  if (wakes.sequentialExecutor) sequentialReady_.signal();
  if (wakes.handOverRoom) handOverRoom_.signalAll();
  for (int i = 0; i < wakes.summonTransferExecutors; ++i) pool_.summon(ExecutorRole::kTransfer);
  if (wakes.summonSequentialExecutor) pool_.summon(ExecutorRole::kSequential);
  if (wakes.summonWatcher) pool_.summon(ExecutorRole::kWatcher);
  if (wakes.watcher) input_.signalEnd();
}

}  // namespace sftpserver
