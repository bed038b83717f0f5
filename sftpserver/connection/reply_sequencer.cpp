#include "sftpserver/connection/reply_sequencer.h"

namespace sftpserver {

ReplySequencer::ReplySequencer(ReplyWriter& writer) : writer_(writer) {
  thread_ = std::thread([this] { run(); });
}

ReplySequencer::~ReplySequencer() {
  stop();
  join();
}

void ReplySequencer::registerRequest(uint32_t arrival) {
  std::unique_lock<std::mutex> lock(mutex_);
  roomMade_.wait(lock, [&] { return registrations_.size() < kQueueCapacity; });
  registrations_.push_back(arrival);
  inputReady_.notify_one();
}

void ReplySequencer::handOver(uint32_t arrival, Reply reply) {
  std::unique_lock<std::mutex> lock(mutex_);
  roomMade_.wait(lock, [&] { return replies_.size() < kQueueCapacity; });
  replies_.emplace_back(arrival, std::move(reply));
  inputReady_.notify_one();
}

void ReplySequencer::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  inputReady_.notify_one();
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
      std::unique_lock<std::mutex> lock(mutex_);
      inputReady_.wait(lock, [&] { return !registrations_.empty() || !replies_.empty() || stopping_; });
      awaiting.insert(awaiting.end(), registrations_.begin(), registrations_.end());
      registrations_.clear();
      for (auto& [arrival, reply] : replies_) ready.emplace(arrival, std::move(reply));
      replies_.clear();
      stopping = stopping_;
      roomMade_.notify_all();
    }
    // Writing happens outside the lock: a client that stops reading blocks
    // only this thread, and the queues fill up behind it.
    while (!awaiting.empty() && !ready.empty() && ready.begin()->first == awaiting.front()) {
      writer_.write(ready.begin()->second);
      ready.erase(ready.begin());
      awaiting.pop_front();
    }
    if (stopping) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (registrations_.empty() && replies_.empty()) return;
    }
  }
}

}  // namespace sftpserver
