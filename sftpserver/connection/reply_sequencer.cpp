#include "sftpserver/connection/reply_sequencer.h"

#include <map>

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
  registrations_.push_back(arrival);
  inputReady_.signal();
}

void ReplySequencer::handOver(uint32_t arrival, Reply reply) {
  MutexLock lock(mutex_);
  while (replies_.size() >= kQueueCapacity) roomMade_.wait(mutex_);
  replies_.emplace_back(arrival, std::move(reply));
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
  // Requests awaiting their reply, in arrival order, and replies waiting for
  // every earlier one to be written. Only this thread touches them.
  std::deque<uint32_t> awaiting;
  std::map<uint32_t, Reply> ready;
  for (;;) {
    bool stopping = false;
    {
      MutexLock lock(mutex_);
      while (registrations_.empty() && replies_.empty() && !stopping_) inputReady_.wait(mutex_);
      awaiting.insert(awaiting.end(), registrations_.begin(), registrations_.end());
      registrations_.clear();
      for (auto& [arrival, reply] : replies_) ready.emplace(arrival, std::move(reply));
      replies_.clear();
      stopping = stopping_;
      roomMade_.signalAll();
    }
    // Writing happens outside the lock: a client that stops reading blocks
    // only this thread, and the queues fill up behind it.
    // Looked up by number rather than taken from the front of the map:
    // arrival numbers wrap around in a long connection.
    while (!awaiting.empty()) {
      const auto next = ready.find(awaiting.front());
      if (next == ready.end()) break;
      writer_.write(next->second);
      ready.erase(next);
      awaiting.pop_front();
    }
    if (stopping) {
      MutexLock lock(mutex_);
      if (registrations_.empty() && replies_.empty()) return;
    }
  }
}

}  // namespace sftpserver
