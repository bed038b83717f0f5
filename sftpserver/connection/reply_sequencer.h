// Writes replies strictly in the arrival order of their requests, whatever
// order the executors finish them in.
#pragma once

#include <cstdint>
#include <thread>
#include <utility>

#include "sftpserver/connection/mutex.h"
#include "sftpserver/connection/reply.h"
#include "sftpserver/connection/reply_writer.h"
#include "sftpserver/connection/ring.h"

namespace sftpserver {

class ReplySequencer {
 public:
  // Capacity of each of the two queues into the sequencer.
  static constexpr size_t kQueueCapacity = 8;
  // Most replies written with one gather write.
  static constexpr size_t kMaxRepliesPerWrite = 16;

  // Starts the sequencer's thread. `writer` must outlive the sequencer.
  explicit ReplySequencer(ReplyWriter& writer);
  ReplySequencer(const ReplySequencer&) = delete;
  ReplySequencer& operator=(const ReplySequencer&) = delete;
  ~ReplySequencer();

  // Announces request `arrival`, before any executor can take it. Arrival
  // numbers are registered by one thread, each one more than the one before
  // (modulo 2^32). Waits while the registration queue is full. Wakes
  // nobody: registrations are taken in with the next reply.
  void registerRequest(uint32_t arrival) EXCLUDES(mutex_);

  // Hands over the reply to a registered request. Waits while the reply queue
  // is full.
  void handOver(uint32_t arrival, Reply reply) EXCLUDES(mutex_);

  // Tells the sequencer that nothing more will be registered or handed over.
  // REQUIRES: every registered request has had its reply handed over.
  void stop() EXCLUDES(mutex_);

  // Waits until every reply handed over has been written and the thread ends.
  void join();

 private:
  void run() noexcept;

  ReplyWriter& writer_;
  Mutex mutex_;
  CondVar inputReady_;  // something queued, or stop
  CondVar roomMade_;    // the thread emptied the queues
  Ring<uint32_t> registrations_ GUARDED_BY(mutex_){kQueueCapacity};
  Ring<std::pair<uint32_t, Reply>> replies_ GUARDED_BY(mutex_){kQueueCapacity};
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace sftpserver
