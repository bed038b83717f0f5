// The SFTP engine: serves one connection over a stream.
//
// Threads: the caller of serve() is the reader; it reads and decodes packets
// and queues them with the dispatcher. A read or write that nothing holds
// back, and whose data is at hand (in the page cache, or a file in memory),
// the reader carries out itself: that costs no hand-over between threads.
// Eight transfer executors carry out the other SSH_FXP_READ and
// SSH_FXP_WRITE requests, up to eight at once, so that reads and writes
// that wait for storage wait together; one sequential executor carries out
// every other request, one at a time in arrival order. The reader never
// carries out a request that may wait for storage, so it goes on reading
// while one does.
// Executors are threads of an executor pool, taken as they are first needed.
// Any request other than a read or a write goes on only once every earlier
// read and write has handed over its reply, so it sees the effect of every
// write sent before it. The reply sequencer writes replies in arrival order.
// Dispatching and writing replies are done by whichever of these threads
// makes them possible, so that a request is not passed from thread to
// thread more than it must.
//
// Flow control: every queue is bounded, so a client that stops reading
// replies eventually stops the reader, and memory for requests read ahead
// stays bounded however much the client sends.
//
// Lock order: a thread that holds the dispatcher's lock may take the reply
// sequencer's (a request is registered for its reply as it is dispatched)
// and the executor pool's (an executor is summoned), never the other way
// round. The sequencer lets its lock go before it takes the reply writer's
// to write. The executor pool's lock, the open-file table's, the account
// names' and the block pool's are leaves: no other lock is taken while one
// of them is held. Handlers run with none of the engine's locks held.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "sftpserver/base/result.h"
#include "sftpserver/connection/dispatcher.h"
#include "sftpserver/connection/executor_pool.h"
#include "sftpserver/connection/queued_request.h"
#include "sftpserver/connection/reply_sequencer.h"
#include "sftpserver/connection/reply_writer.h"
#include "sftpserver/requests/server_context.h"
#include "sftpserver/wire/stream.h"

namespace sftpserver {

class Engine final : private ConnectionWork {
 public:
  // Creates an engine over `stream` (which must outlive it) with
  // `workingDirectory` as the start directory. The engine starts executor
  // threads of its own, or uses those of `pool`, which must outlive it and
  // serve no other connection meanwhile.
  static Result<std::unique_ptr<Engine>> create(Stream& stream, std::string_view workingDirectory,
                                                ExecutorPool* pool = nullptr);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Serves the connection on the calling thread until the input ends or a
  // packet cannot be read or decoded; then answers every request read,
  // closes what the client left open and returns. Called once.
  Status serve();

  // Closes the stream. Called once, after serve().
  Status close();

 private:
  Engine(Stream& stream, std::string_view workingDirectory, ExecutorPool* pool);

  // The executors' part of the connection.
  void runTransferExecutor() noexcept override;
  void runSequentialExecutor() noexcept override;
  // Carries out one request and hands over its reply.
  void carryOutAndAnswer(QueuedRequest queued, bool transfer);
  // The reader's part in a read or write dispatched to it: carries it out
  // when the data is at hand, else passes it on to the transfer executors.
  void carryOutOnReader(QueuedRequest transfer);

  // The bytes a read or write touches, for ordering transfers that overlap;
  // nothing for other requests.
  std::optional<TransferRange> transferRange(const Request& request);

  Stream& stream_;  // read only by the reader; written only through writer_
  ServerContext context_;
  ReplyWriter writer_;
  ReplySequencer sequencer_;
  std::unique_ptr<ExecutorPool> ownPool_;  // when no pool was given
  ExecutorPool* const pool_;
  Dispatcher dispatcher_;
};

}  // namespace sftpserver
