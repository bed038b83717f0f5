// The SFTP engine: serves one connection over a stream.
//
// Threads: the caller of serve() is the reader; it reads and decodes packets
// and queues them for the dispatcher. The dispatcher hands SSH_FXP_READ and
// SSH_FXP_WRITE to eight transfer executors and every other request to one
// sequential executor, and registers each with the reply sequencer, which
// writes replies in arrival order. Any request other than a read or a write
// is dispatched only once every earlier read and write has handed over its
// reply, so it sees the effect of every write sent before it; the
// sequential executor keeps the others in order.
//
// Flow control: every queue is bounded, so a client that stops reading
// replies eventually stops the reader, and memory for requests read ahead
// stays bounded however much the client sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "sftpserver/connection/mutex.h"
#include "sftpserver/connection/reply_sequencer.h"
#include "sftpserver/connection/reply_writer.h"
#include "sftpserver/connection/stream.h"
#include "sftpserver/requests/result.h"
#include "sftpserver/requests/server_context.h"

namespace sftpserver {

class Engine {
 public:
  static constexpr int kTransferExecutors = 8;
  static constexpr size_t kDispatchQueueCapacity = 8;
  static constexpr size_t kTransferQueueCapacity = 8;

  // Creates an engine over `stream` (which must outlive it) with
  // `workingDirectory` as the start directory, and starts its reply
  // sequencer.
  static Result<std::unique_ptr<Engine>> create(Stream& stream, std::string_view workingDirectory);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Serves the connection on the calling thread until the input ends or a
  // packet cannot be read or decoded; then answers every request read,
  // closes what the client left open and returns. Called once.
  Status serve();

  // Closes the stream. Called once, after serve().
  Status close();

 private:
  Engine(Stream& stream, std::string_view workingDirectory);

  // The reads and writes registered whose reply has not been handed over.
  // Changed by every transfer and seldom waited on: an atomic count that
  // wakes nobody unless someone waits.
  class OutstandingCount {
   public:
    void raise() { count_.fetch_add(1, std::memory_order_relaxed); }
    void lower() {
      if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) count_.notify_all();
    }
    void waitForZero() {
      for (uint64_t count = count_.load(std::memory_order_acquire); count != 0;
           count = count_.load(std::memory_order_acquire)) {
        count_.wait(count, std::memory_order_acquire);
      }
    }

   private:
    std::atomic<uint64_t> count_{0};
  };

  Stream& stream_;  // read only by the reader; written only through writer_
  ServerContext context_;
  ReplyWriter writer_;
  ReplySequencer sequencer_;
  OutstandingCount transfers_;
};

}  // namespace sftpserver
