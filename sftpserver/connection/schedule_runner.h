// Runs the Schedule's decisions on the connection's threads: one lock
// around the Schedule, the condition variables the threads sleep on, and
// the requests and replies on their way between threads.
//
// Every thread ends a request the same way, whoever carried it out: finish()
// records it as carried out (releasing the transfers it held back), hands
// over its reply, and writes the replies that are ready, in arrival order,
// when the output waits for this one.
//
// Wake-ups: a thread signals whom the Schedule says to wake after letting
// the lock go, so that the woken thread does not find it taken and sleep
// again. The one exception is a thread about to sleep itself: it signals
// before it waits, with the lock held, since it will not be back to signal
// after.
//
// Lock order: the runner's lock, then the executor pool's (an executor is
// summoned) or the reply writer's (replies are written; the runner's lock is
// let go first). Handlers run with no lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sftpserver/base/mutex.h"
#include "sftpserver/connection/executor_pool.h"
#include "sftpserver/connection/queued_request.h"
#include "sftpserver/connection/reply_writer.h"
#include "sftpserver/connection/schedule.h"
#include "sftpserver/wire/reply.h"

namespace sftpserver {

class ScheduleRunner {
 public:
  // `writer` and `pool` must outlive the runner; executors are taken from
  // the pool as the Schedule first needs them.
  ScheduleRunner(ReplyWriter& writer, ExecutorPool& pool, const ScheduleLimits& limits = {});
  ScheduleRunner(const ScheduleRunner&) = delete;
  ScheduleRunner& operator=(const ScheduleRunner&) = delete;

  // The reader's side. offer() numbers a request read and passes it on,
  // waiting while the reader is stopped; it gives the request back when the
  // reader is to carry it out itself (see Schedule::offer). The reader then
  // ends it with finish(), or passes it on to the executors with passOn().
  std::optional<QueuedRequest> offer(Packet packet, Request request, const Ticket& ticket,
                                     bool mayKeep) EXCLUDES(mutex_);
  void passOn(QueuedRequest kept) EXCLUDES(mutex_);
  void endInput() EXCLUDES(mutex_);

  // The executors' side: waits for the next request for this executor;
  // nothing once there will be none. `arriving` on an executor's first call.
  std::optional<QueuedRequest> takeTransfer(bool arriving) EXCLUDES(mutex_);
  std::optional<QueuedRequest> takeSequential(bool arriving) EXCLUDES(mutex_);

  // Any thread that carried out request `arrival`: see above. Drop the
  // request first: its storage goes before the reply waits for its turn.
  void finish(uint32_t arrival, Reply reply) EXCLUDES(mutex_);

 private:
  using Wakes = Schedule::Wakes;
  using AskForWork = Schedule::Take (Schedule::*)(bool arriving, Wakes& wakes);
  using Awoke = void (Schedule::*)();

  // An executor's side, whichever kind: asks for work, sleeping on `ready`
  // while told to.
  std::optional<QueuedRequest> take(bool arriving, AskForWork ask, Awoke awoke, CondVar& ready)
      EXCLUDES(mutex_);

  // Writes `batch` and every batch after it, letting the lock go while it
  // writes.
  void writeBatches(Schedule::Batch batch, Wakes& wakes) REQUIRES(mutex_);
  void wake(const Wakes& wakes);
  // For a thread about to sleep: wakes now, with the lock held, and clears.
  void wakeBeforeSleeping(Wakes& wakes) REQUIRES(mutex_);

  ReplyWriter& writer_;
  ExecutorPool& pool_;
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
};

}  // namespace sftpserver
