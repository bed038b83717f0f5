// Passes decoded requests, in arrival order, from the reader to the eight
// transfer executors (reads and writes) and to the one sequential executor
// (everything else), registering each with the reply sequencer on the way.
//
// The dispatcher has no thread of its own. Whichever thread changes what can
// be dispatched does the dispatching itself: the reader when it queues a
// request, a transfer executor when it takes a request or answers one, the
// sequential executor, or the reader, when it is done with one. A request
// that cannot go on yet stays at the front of the dispatch queue, and
// nothing behind it goes on, until a later change lets it.
//
// The reader carries out a request itself when nothing holds it back: a
// read or write when its data is at hand, another request when another
// thread can read meanwhile. It passes on to an executor a read or write
// that would wait for storage, and another request when no thread could.
//
// A read or write that overlaps an earlier one still in flight on the same
// file, where either writes, is held by the transfer order until that one
// has finished; it takes a place in the transfer queue meanwhile, but no
// executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "sftpserver/base/mutex.h"
#include "sftpserver/base/ring.h"
#include "sftpserver/connection/executor_pool.h"
#include "sftpserver/connection/queued_request.h"
#include "sftpserver/connection/reply_sequencer.h"
#include "sftpserver/connection/transfer_order.h"
#include "sftpserver/wire/packet_reader.h"
#include "sftpserver/wire/request.h"

namespace sftpserver {

class Dispatcher {
 public:
  static constexpr int kTransferExecutors = ExecutorPool::kTransferExecutors;
  // Requests read and waiting to be dispatched, besides one at the front
  // that is held back.
  static constexpr size_t kDispatchQueueCapacity = 8;
  // A reader stopped by a full dispatch queue is woken once the queue has
  // drained to this many, not at the first free place: woken for every
  // place, it would read one packet per wake-up, and the wake-up costs more
  // than the read.
  static constexpr size_t kReaderWakeLevel = kDispatchQueueCapacity / 2;
  // Reads and writes dispatched and waiting for a transfer executor.
  static constexpr size_t kTransferQueueCapacity = 8;
  // How long queued reads and writes may wait with no room made before
  // another executor is woken for them.
  static constexpr std::chrono::microseconds kStallTimeout{1000};

  // `sequencer`, and `pool` when given, must outlive the dispatcher. With a
  // pool, executors are taken from it as they are first needed, and each
  // returns to it once the connection has nothing more for it; without
  // one, the caller runs every executor itself.
  explicit Dispatcher(ReplySequencer& sequencer, ExecutorPool* pool = nullptr)
      : sequencer_(sequencer),
        pool_(pool),
        transferExecutorsAbsent_(pool != nullptr ? kTransferExecutors : 0),
        sequentialAbsent_(pool != nullptr) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // The reader's side: queues the next request read, waiting while the
  // dispatch queue is full; then, at the end of input, says that nothing
  // more will come.
  void queue(QueuedRequest request) EXCLUDES(mutex_);
  void endInput() EXCLUDES(mutex_);

  // The reader's side for a request that it may carry out itself: when
  // nothing holds it back, dispatches it to the reader and gives it back;
  // otherwise queues it as queue() does and gives back nothing. Nothing
  // holds back a read or write when nothing waits to be dispatched before
  // it, the transfer queue has room, and no earlier transfer in flight
  // overlaps it; nothing holds back another request when nothing waits
  // before it, no other request is being carried out, and every read and
  // write before it has been answered. The reader then either carries it
  // out, hands over its reply and calls answeredByReader(), or passes it on
  // to the executors with handOff(): a read or write that would wait for
  // storage, or another request when no other thread could read meanwhile.
  std::optional<QueuedRequest> queueOrKeep(QueuedRequest request) EXCLUDES(mutex_);
  void handOff(QueuedRequest request) EXCLUDES(mutex_);
  void answeredByReader(uint32_t arrival, bool transfer) EXCLUDES(mutex_);

  // A transfer executor's side: waits for the next read or write, after
  // noting that the executor has handed over the reply to the one it took
  // before (when `answeredOne`, which is false on an executor's first
  // call). Nothing once the input has ended and every read and write is
  // dispatched and carried out. The executor calls carried() once it has
  // carried out what it took, before it hands over the reply.
  std::optional<QueuedRequest> takeTransfer(bool answeredOne) EXCLUDES(mutex_);
  void carried(const QueuedRequest& transfer) EXCLUDES(mutex_);

  // The sequential executor's side: the same, for every other request.
  // Calling it says that the request taken before has been answered.
  std::optional<QueuedRequest> takeSequential() EXCLUDES(mutex_);

 private:
  // Who is to be woken once the lock is let go.
  struct Wakes {
    bool reader = false;
    int transferExecutors = 0;
    bool sequentialExecutor = false;
    // Taken from the pool.
    int summonedTransferExecutors = 0;
    bool summonSequentialExecutor = false;
  };

  // Dispatches from the front of the dispatch queue while the front can go
  // on: a read or write when the transfer queue has room; anything else when
  // the sequential executor is free and every read and write before it has
  // been answered, so that it sees their effect (a CLOSE finds no transfer
  // still using its file; a truncation or a rename is not undone by a write
  // sent before it that finishes later).
  void dispatch(Wakes& wakes) REQUIRES(mutex_);
  bool transferCanGo() const REQUIRES(mutex_) {
    return transfers_.size() + order_.waiting() < kTransferQueueCapacity;
  }
  bool otherCanGo() const REQUIRES(mutex_) {
    return sequentialFree_ && !sequential_ && !readerCarriesOne_ && transfersOutstanding_ == 0;
  }
  // Gives a request other than a read or write to the sequential executor.
  void toSequentialExecutor(QueuedRequest request, Wakes& wakes) REQUIRES(mutex_);
  // Whether another transfer executor can be brought in: woken, or taken
  // from the pool; and choosing the one to bring.
  bool canBringTransferExecutor() const REQUIRES(mutex_);
  void bringTransferExecutor(Wakes& wakes) REQUIRES(mutex_);
  // Chooses whom to wake for a transfer just queued.
  void wakeForTransfer(Wakes& wakes) REQUIRES(mutex_);
  void wake(const Wakes& wakes);
  // Ends a transfer's place in the transfer order: those it held back go
  // to the transfer queue, each with an executor brought in for it.
  void finishInOrder(uint32_t arrival, Wakes& wakes) REQUIRES(mutex_);
  // Wakes them while the lock is held, for a thread about to sleep: those
  // it made ready must not wait for it to wake first.
  void wakeNow(Wakes& wakes) REQUIRES(mutex_);
  bool everythingDispatched() const REQUIRES(mutex_) { return inputEnded_ && waiting_.empty(); }
  // Whether no read or write is left to give to a transfer executor, now or
  // later.
  bool noTransferToCome() const REQUIRES(mutex_) {
    return transfers_.empty() && everythingDispatched() && order_.waiting() == 0;
  }

  ReplySequencer& sequencer_;
  ExecutorPool* const pool_;
  Mutex mutex_;
  CondVar roomForReader_;
  CondVar transferReady_;
  CondVar sequentialReady_;

  Ring<QueuedRequest> waiting_ GUARDED_BY(mutex_){kDispatchQueueCapacity + 1};
  bool readerWaiting_ GUARDED_BY(mutex_) = false;
  bool readerWaitsForStall_ GUARDED_BY(mutex_) = false;  // with a timeout
  bool inputEnded_ GUARDED_BY(mutex_) = false;

  Ring<QueuedRequest> transfers_ GUARDED_BY(mutex_){kTransferQueueCapacity};
  // Reads and writes dispatched and in flight, and those held back among
  // them; those held count against the transfer queue's capacity.
  TransferOrder order_ GUARDED_BY(mutex_){2 * (kTransferQueueCapacity + kTransferExecutors)};
  // Reads and writes dispatched whose reply has not been handed over.
  uint64_t transfersOutstanding_ GUARDED_BY(mutex_) = 0;
  int transferExecutorsAsleep_ GUARDED_BY(mutex_) = 0;
  int transferExecutorsWoken_ GUARDED_BY(mutex_) = 0;  // of those asleep
  // Not yet taken from the pool for this connection.
  int transferExecutorsAbsent_ GUARDED_BY(mutex_);
  // Taken from the pool and not yet here.
  int transferExecutorsArriving_ GUARDED_BY(mutex_) = 0;
  // Transfer executors inside a handler (a read or write of file data).
  std::atomic<int> carrying_{0};

  std::optional<QueuedRequest> sequential_ GUARDED_BY(mutex_);
  // The sequential executor carries nothing out: a request dispatched to
  // it waits in sequential_ until it comes for it.
  bool sequentialFree_ GUARDED_BY(mutex_) = true;
  bool sequentialAsleep_ GUARDED_BY(mutex_) = false;
  bool sequentialAbsent_ GUARDED_BY(mutex_);
  // A request other than a read or write dispatched to the reader and not
  // yet answered: it counts as the sequential executor's.
  bool readerCarriesOne_ GUARDED_BY(mutex_) = false;
};

}  // namespace sftpserver
