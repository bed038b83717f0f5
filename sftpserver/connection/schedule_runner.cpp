#include "sftpserver/connection/schedule_runner.h"

#include <utility>

namespace sftpserver {

ScheduleRunner::ScheduleRunner(ReplyWriter& writer, ExecutorPool& pool,
                               const ScheduleLimits& limits)
    : writer_(writer),
      pool_(pool),
      schedule_(limits),
      requests_(limits.replyWindow),
      replies_(limits.replyWindow) {
  batch_.reserve(limits.repliesPerWrite);
}

std::optional<QueuedRequest> ScheduleRunner::offer(Packet packet, Request request,
                                                   const Ticket& ticket, bool mayKeep) {
  Wakes wakes;
  QueuedRequest queued{0, std::move(packet), std::move(request)};
  bool kept = false;
  {
    MutexLock lock(mutex_);
    Schedule::Offer offer = schedule_.offer(ticket, mayKeep, wakes);
    while (offer.outcome == Schedule::Offered::kFull) {
      wakeBeforeSleeping(wakes);
      readerRoom_.wait(mutex_);
      offer = schedule_.offer(ticket, mayKeep, wakes);
    }
    queued.arrival = offer.arrival;
    kept = offer.outcome == Schedule::Offered::kKept;
    if (!kept) requests_[schedule_.slotOf(offer.arrival)] = std::move(queued);
  }
  wake(wakes);
  if (!kept) return std::nullopt;
  return queued;
}

void ScheduleRunner::passOn(QueuedRequest kept) {
  Wakes wakes;
  {
    MutexLock lock(mutex_);
    const uint32_t arrival = kept.arrival;
    requests_[schedule_.slotOf(arrival)] = std::move(kept);
    schedule_.passOn(arrival, wakes);
  }
  wake(wakes);
}

void ScheduleRunner::endInput() {
  Wakes wakes;
  {
    MutexLock lock(mutex_);
    schedule_.endInput(wakes);
  }
  wake(wakes);
}

std::optional<QueuedRequest> ScheduleRunner::takeTransfer(bool arriving) {
  return take(arriving, &Schedule::takeTransfer, &Schedule::transferExecutorAwoke, transferReady_);
}

std::optional<QueuedRequest> ScheduleRunner::takeSequential(bool arriving) {
  return take(arriving, &Schedule::takeSequential, &Schedule::sequentialExecutorAwoke,
              sequentialReady_);
}

std::optional<QueuedRequest> ScheduleRunner::take(bool arriving, AskForWork ask, Awoke awoke,
                                                  CondVar& ready) {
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
    }
  }
  wake(wakes);
  return taken;
}

void ScheduleRunner::finish(uint32_t arrival, Reply reply) {
  Wakes wakes;
  {
    MutexLock lock(mutex_);
    schedule_.carried(arrival, wakes);
    Schedule::HandOver handOver = schedule_.handOver(arrival, wakes);
    while (handOver.outcome == Schedule::Handed::kWait) {
      wakeBeforeSleeping(wakes);
      handOverRoom_.wait(mutex_);
      handOver = schedule_.handOver(arrival, wakes);
    }
    replies_[schedule_.slotOf(arrival)] = std::move(reply);
    if (handOver.outcome == Schedule::Handed::kWrite) writeBatches(handOver.batch, wakes);
  }
  wake(wakes);
}

void ScheduleRunner::writeBatches(Schedule::Batch batch, Wakes& wakes) {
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

void ScheduleRunner::wakeBeforeSleeping(Wakes& wakes) {
  wake(wakes);
  wakes = {};
}

void ScheduleRunner::wake(const Wakes& wakes) {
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
}

}  // namespace sftpserver
