#include "sftpserver/connection/reply_sequencer.h"

#include <utility>

namespace sftpserver {

void ReplySequencer::registerRequest(uint32_t arrival) {
  MutexLock lock(mutex_);
  awaiting_.pushBack(Slot{arrival, false, {}});
}

void ReplySequencer::handOver(uint32_t arrival, Reply reply) {
  MutexLock lock(mutex_);
  if (writing_) {
    while (writing_ && handedOverWhileWriting_ >= kQueueCapacity) {
      ++waitingForRoom_;
      roomMade_.wait(mutex_);
      --waitingForRoom_;
    }
    if (writing_) ++handedOverWhileWriting_;
  }
  // Arrival numbers are consecutive, so the distance from the first awaiting
  // number is the slot's place; unsigned arithmetic keeps that right when the
  // numbers wrap.
  Slot& slot = awaiting_[arrival - awaiting_.front().arrival];
  slot.ready = true;
  slot.reply = std::move(reply);
  if (!writing_ && awaiting_.front().ready) writeReady();
}

void ReplySequencer::writeReady() {
  writing_ = true;
  while (!awaiting_.empty() && awaiting_.front().ready) {
    while (!awaiting_.empty() && awaiting_.front().ready && batch_.size() < kMaxRepliesPerWrite) {
      batch_.push_back(std::move(awaiting_.popFront().reply));
    }
    // Writing happens outside the lock, so that executors can hand over
    // replies meanwhile; only this thread touches the batch until it is
    // back.
    std::vector<Reply> batch = std::move(batch_);
    mutex_.unlock();
    writer_.writeAll(batch);
    batch.clear();
    mutex_.lock();
    batch_ = std::move(batch);
    handedOverWhileWriting_ = 0;
    if (waitingForRoom_ != 0) roomMade_.signalAll();
  }
  writing_ = false;
  if (waitingForRoom_ != 0) roomMade_.signalAll();
}

}  // namespace sftpserver
