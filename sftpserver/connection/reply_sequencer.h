// Writes replies strictly in the arrival order of their requests, whatever
// order the executors finish them in.
//
// The sequencer has no thread of its own: the executor that hands over the
// reply the output is waiting for writes it, with every reply ready behind
// it, on its own thread. Handing a reply to a writing thread would cost a
// wake-up and a switch of threads for every reply, more than most requests
// cost themselves.
#pragma once

#include <cstdint>
#include <vector>

#include "sftpserver/base/mutex.h"
#include "sftpserver/base/ring.h"
#include "sftpserver/connection/reply_writer.h"
#include "sftpserver/wire/reply.h"

namespace sftpserver {

class ReplySequencer {
 public:
  // Replies that may be handed over while another thread writes; a thread
  // that would hand over one more waits until the writer comes back for
  // them. This is what holds the executors back when the client stops
  // reading.
  static constexpr size_t kQueueCapacity = 8;
  // Most replies written with one gather write.
  static constexpr size_t kMaxRepliesPerWrite = 16;

  // `writer` must outlive the sequencer.
  explicit ReplySequencer(ReplyWriter& writer) : writer_(writer) {
    batch_.reserve(kMaxRepliesPerWrite);
  }
  ReplySequencer(const ReplySequencer&) = delete;
  ReplySequencer& operator=(const ReplySequencer&) = delete;

  // Announces request `arrival`, before any executor can take it. Arrival
  // numbers are registered one at a time, each one more than the one before
  // (modulo 2^32).
  void registerRequest(uint32_t arrival) EXCLUDES(mutex_);

  // Hands over the reply to a registered request. When no other thread is
  // writing and the output waits for this reply, writes it and every reply
  // ready behind it before returning.
  void handOver(uint32_t arrival, Reply reply) EXCLUDES(mutex_);

 private:
  // Writes the ready replies at the front, batch by batch, until the front
  // awaits its reply. REQUIRES: this thread has just become the writer.
  void writeReady() REQUIRES(mutex_);

  struct Slot {
    uint32_t arrival = 0;
    bool ready = false;
    Reply reply;
  };

  ReplyWriter& writer_;
  Mutex mutex_;
  CondVar roomMade_;  // the writer took in the replies handed over while it wrote
  // Registered requests whose reply is not written yet, in arrival order.
  Ring<Slot> awaiting_ GUARDED_BY(mutex_){4 * kQueueCapacity};
  bool writing_ GUARDED_BY(mutex_) = false;
  // Replies handed over since the writer last took the lock.
  size_t handedOverWhileWriting_ GUARDED_BY(mutex_) = 0;
  size_t waitingForRoom_ GUARDED_BY(mutex_) = 0;
  // The writer's batch, kept to reuse its storage; only the writer uses it.
  std::vector<Reply> batch_ GUARDED_BY(mutex_);
};

}  // namespace sftpserver
