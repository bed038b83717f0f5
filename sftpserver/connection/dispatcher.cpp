#include "sftpserver/connection/dispatcher.h"

#include <utility>

namespace sftpserver {

void Dispatcher::queue(QueuedRequest request) {
  Wakes wakes;
  {
    MutexLock lock(mutex_);
    // Whatever waits has been offered to dispatch, so a front is held
    // back: it is the one "with the dispatcher", and the queue's room is
    // behind it.
    while (waiting_.size() - (waiting_.empty() ? 0 : 1) >= kDispatchQueueCapacity) {
      readerWaiting_ = true;
      if (transfers_.empty() || !canBringTransferExecutor()) {
        readerWaitsForStall_ = false;
        roomForReader_.wait(mutex_);
        continue;
      }
      readerWaitsForStall_ = true;
      // Reads and writes wait for an executor while every executor awake is
      // busy, and only storage counts as keeping one busy (see dispatch). An
      // executor writing replies to a client that has stopped reading is
      // busy too, for as long as the client likes: if no room is made for a
      // moment, wake another executor for the queued transfers.
      if (!roomForReader_.waitFor(mutex_, kStallTimeout) && !transfers_.empty() &&
          canBringTransferExecutor()) {
        bringTransferExecutor(wakes);
        wakeNow(wakes);
      }
    }
    readerWaiting_ = false;
    waiting_.pushBack(std::move(request));
    dispatch(wakes);
  }
  wake(wakes);
}

void Dispatcher::endInput() {
  Wakes wakes;
  {
    MutexLock lock(mutex_);
    inputEnded_ = true;
    dispatch(wakes);
  }
  wake(wakes);
}

std::optional<QueuedRequest> Dispatcher::queueOrKeep(QueuedRequest request) {
  {
    MutexLock lock(mutex_);
    if (waiting_.empty()) {
      if (!isTransfer(request.request)) {
        if (otherCanGo()) {
          sequencer_.registerRequest(request.arrival);
          readerCarriesOne_ = true;
          return request;
        }
      } else if (transferCanGo()) {
        ++transfersOutstanding_;
        sequencer_.registerRequest(request.arrival);
        // One held back is released, to an executor, by the transfer it
        // waits for.
        return order_.admit(std::move(request));
      }
    }
  }
  queue(std::move(request));
  return std::nullopt;
}

void Dispatcher::handOff(QueuedRequest request) {
  Wakes wakes;
  {
    MutexLock lock(mutex_);
    if (!isTransfer(request.request)) {
      readerCarriesOne_ = false;
      toSequentialExecutor(std::move(request), wakes);
    } else {
      // There is room: while the reader holds a transfer it queues nothing,
      // so nothing new is dispatched, and a transfer released by the order
      // only moves from the held ones, which count against the capacity,
      // to the queue.
      transfers_.pushBack(std::move(request));
      wakeForTransfer(wakes);
    }
  }
  wake(wakes);
}

void Dispatcher::answeredByReader(uint32_t arrival, bool transfer) {
  Wakes wakes;
  {
    MutexLock lock(mutex_);
    if (!transfer) {
      readerCarriesOne_ = false;
      dispatch(wakes);
    } else {
      finishInOrder(arrival, wakes);
      if (--transfersOutstanding_ == 0) dispatch(wakes);
    }
  }
  wake(wakes);
}

std::optional<QueuedRequest> Dispatcher::takeTransfer(bool answeredOne) {
  Wakes wakes;
  std::optional<QueuedRequest> taken;
  {
    MutexLock lock(mutex_);
    if (!answeredOne && pool_ != nullptr) --transferExecutorsArriving_;  // taken from the pool
    if (answeredOne && --transfersOutstanding_ == 0) dispatch(wakes);
    if (transfers_.empty() && !noTransferToCome()) wakeNow(wakes);
    while (transfers_.empty() && !noTransferToCome()) {
      ++transferExecutorsAsleep_;
      transferReady_.wait(mutex_);
      --transferExecutorsAsleep_;
      // A spurious wake-up may find none to count.
      if (transferExecutorsWoken_ > 0) --transferExecutorsWoken_;
    }
    if (!transfers_.empty()) {
      taken.emplace(transfers_.popFront());
      carrying_.fetch_add(1, std::memory_order_relaxed);
      dispatch(wakes);  // room made
    }
  }
  wake(wakes);
  return taken;
}

std::optional<QueuedRequest> Dispatcher::takeSequential() {
  Wakes wakes;
  std::optional<QueuedRequest> taken;
  {
    MutexLock lock(mutex_);
    sequentialFree_ = true;
    dispatch(wakes);
    if (!sequential_ && !everythingDispatched()) wakeNow(wakes);
    while (!sequential_ && !everythingDispatched()) {
      sequentialAsleep_ = true;
      sequentialReady_.wait(mutex_);
      sequentialAsleep_ = false;
    }
    if (sequential_) {
      taken = std::move(sequential_);
      sequential_.reset();
      sequentialFree_ = false;
    }
  }
  wake(wakes);
  return taken;
}

void Dispatcher::dispatch(Wakes& wakes) {
  while (!waiting_.empty()) {
    QueuedRequest& front = waiting_.front();
    if (isTransfer(front.request)) {
      if (!transferCanGo()) break;
      ++transfersOutstanding_;
      sequencer_.registerRequest(front.arrival);
      // A transfer held back waits for one in flight, which will release it.
      if (std::optional<QueuedRequest> admitted = order_.admit(waiting_.popFront())) {
        transfers_.pushBack(std::move(*admitted));
        wakeForTransfer(wakes);
      }
    } else {
      if (!otherCanGo()) break;
      sequencer_.registerRequest(front.arrival);
      toSequentialExecutor(waiting_.popFront(), wakes);
    }
    if (readerWaiting_ && waiting_.size() <= kReaderWakeLevel) {
      readerWaiting_ = false;
      wakes.reader = true;
    }
  }
  if (everythingDispatched()) {
    // Nothing more will come: whoever is asleep stops.
    wakes.transferExecutors = kTransferExecutors;
    wakes.sequentialExecutor = true;
  }
}

void Dispatcher::toSequentialExecutor(QueuedRequest request, Wakes& wakes) {
  sequential_.emplace(std::move(request));
  sequentialFree_ = false;
  if (sequentialAsleep_) {
    wakes.sequentialExecutor = true;
  } else if (sequentialAbsent_) {
    sequentialAbsent_ = false;
    wakes.summonSequentialExecutor = true;
  }
}

void Dispatcher::carried(const QueuedRequest& transfer) {
  carrying_.fetch_sub(1, std::memory_order_relaxed);
  if (!transfer.range) return;
  Wakes wakes;
  {
    MutexLock lock(mutex_);
    finishInOrder(transfer.arrival, wakes);
  }
  wake(wakes);
}

void Dispatcher::finishInOrder(uint32_t arrival, Wakes& wakes) {
  const size_t queued = transfers_.size();
  order_.finish(arrival, transfers_);
  // Those it held back wait for an executor like any other; one more is
  // brought in for each.
  for (size_t released = transfers_.size() - queued; released > 0; --released) {
    if (!canBringTransferExecutor()) break;
    bringTransferExecutor(wakes);
  }
  if (noTransferToCome()) wakes.transferExecutors = kTransferExecutors;
}

void Dispatcher::wakeForTransfer(Wakes& wakes) {
  // An executor awake comes back for more by itself. One asleep is
  // woken only when every executor awake is inside a handler, where the
  // storage may keep it for long: then more reads and writes at once
  // help. An executor writing replies waits for the client, and more
  // executors would not make the client read faster; on fast storage
  // one executor keeps up, and each wake-up costs more than a read
  // from the page cache.
  const int awake = kTransferExecutors - transferExecutorsAsleep_ - transferExecutorsAbsent_;
  if (canBringTransferExecutor() &&
      transfers_.size() > size_t(transferExecutorsWoken_ + transferExecutorsArriving_)) {
    if (carrying_.load(std::memory_order_relaxed) >= awake) {
      bringTransferExecutor(wakes);
    } else if (readerWaiting_ && !readerWaitsForStall_) {
      // The reader sleeps without watching for a stall; from now on
      // it must.
      readerWaiting_ = false;
      wakes.reader = true;
    }
  }
}

bool Dispatcher::canBringTransferExecutor() const {
  return transferExecutorsAsleep_ > transferExecutorsWoken_ || transferExecutorsAbsent_ > 0;
}

void Dispatcher::bringTransferExecutor(Wakes& wakes) {
  // One asleep costs a wake-up; one absent costs a thread taken from the
  // pool, perhaps started.
  if (transferExecutorsAsleep_ > transferExecutorsWoken_) {
    ++transferExecutorsWoken_;
    ++wakes.transferExecutors;
  } else {
    --transferExecutorsAbsent_;
    ++transferExecutorsArriving_;
    ++wakes.summonedTransferExecutors;
  }
}

void Dispatcher::wakeNow(Wakes& wakes) {
  wake(wakes);
  wakes = {};
}

void Dispatcher::wake(const Wakes& wakes) {
  if (wakes.reader) roomForReader_.signal();
  if (wakes.transferExecutors >= kTransferExecutors) {
    transferReady_.signalAll();
  } else {
    for (int i = 0; i < wakes.transferExecutors; ++i) transferReady_.signal();
  }
  if (wakes.sequentialExecutor) sequentialReady_.signal();
  for (int i = 0; i < wakes.summonedTransferExecutors; ++i) pool_->summon(ExecutorRole::kTransfer);
  if (wakes.summonSequentialExecutor) pool_->summon(ExecutorRole::kSequential);
}

}  // namespace sftpserver
