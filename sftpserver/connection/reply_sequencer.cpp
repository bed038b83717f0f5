#include "sftpserver/connection/reply_sequencer.h"

#include <vector>

namespace sftpserver {

ReplySequencer::ReplySequencer(ReplyWriter& writer) : writer_(writer) {
  thread_ = std::thread([this] { run(); });
}

ReplySequencer::~ReplySequencer() {
  stop();
  join();
}

void ReplySequencer::registerRequest(uint32_t arrival) {
  MutexLock lock(mutex_);
  while (registrations_.size() >= kQueueCapacity) roomMade_.wait(mutex_);
  registrations_.pushBack(arrival);
  // No wake-up: the thread has nothing to write before a reply comes, and
  // it takes the registrations in with that reply.
}

void ReplySequencer::handOver(uint32_t arrival, Reply reply) {
  MutexLock lock(mutex_);
  while (replies_.size() >= kQueueCapacity) roomMade_.wait(mutex_);
  replies_.pushBack({arrival, std::move(reply)});
  inputReady_.signal();
}

void ReplySequencer::stop() {
  MutexLock lock(mutex_);
  stopping_ = true;
  inputReady_.signal();
}

void ReplySequencer::join() {
  if (thread_.joinable()) thread_.join();
}

void ReplySequencer::run() noexcept {
  // Requests awaiting their reply, in arrival order, each with its reply
  // once handed over. Only this thread touches them.
  struct Slot {
    uint32_t arrival = 0;
    bool ready = false;
    Reply reply;
  };
  Ring<Slot> awaiting(4 * kQueueCapacity);
  std::vector<Reply> batch;
  batch.reserve(kMaxRepliesPerWrite);
  for (;;) {
    bool stopping = false;
    {
      MutexLock lock(mutex_);
      while (registrations_.empty() && replies_.empty() && !stopping_) inputReady_.wait(mutex_);
      // Registrations first: a reply's registration is queued before the
      // reply can be, so its slot exists by the time the reply is placed.
      while (!registrations_.empty()) awaiting.pushBack(Slot{registrations_.popFront(), false, {}});
      while (!replies_.empty()) {
        auto [arrival, reply] = replies_.popFront();
        // Arrival numbers are consecutive, so the distance from the first
        // awaiting number is the slot's place; unsigned arithmetic keeps
        // that right when the numbers wrap.
        Slot& slot = awaiting[arrival - awaiting.front().arrival];
        slot.ready = true;
        slot.reply = std::move(reply);
      }
      stopping = stopping_;
      roomMade_.signalAll();
    }
    // Writing happens outside the lock: a client that stops reading blocks
    // only this thread, and the queues fill up behind it. Replies ready in a
    // row go out with one gather write.
    while (!awaiting.empty() && awaiting.front().ready) {
      while (!awaiting.empty() && awaiting.front().ready && batch.size() < kMaxRepliesPerWrite) {
        batch.push_back(std::move(awaiting.popFront().reply));
      }
      writer_.writeAll(batch);
      batch.clear();
    }
    if (stopping) {
      MutexLock lock(mutex_);
      if (registrations_.empty() && replies_.empty()) return;
    }
  }
}

}  // namespace sftpserver
