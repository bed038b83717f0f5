// The SFTP engine: serves one connection over a stream.
//
// Threads and their roles:
// - The reader reads and decodes packets and offers each to the
//   dispatcher. A request that nothing holds back it carries out itself,
//   which costs no hand-over between threads: a read or write whose data is
//   at hand (in the page cache, or a file in memory), and any other request
//   while the watcher stands ready to read in its place.
// - The watcher waits for input while the reader carries out a request
//   other than a read or write, which may wait for storage as long as the
//   storage likes. If input arrives first, the watcher becomes the reader,
//   and the thread that was reading becomes the watcher once it is done.
//   The thread that called serve() may end up in either role. Lending the
//   role and taking it back wake no one: a client that waits for each reply
//   before it sends the next never wakes the watcher.
// - Eight transfer executors carry out the other SSH_FXP_READ and
//   SSH_FXP_WRITE requests, up to eight at once, so that reads and writes
//   that wait for storage wait together.
// - The sequential executor carries out every other request that the
//   reader does not, one at a time in arrival order.
// Executors and the watcher are threads of an executor pool, taken as they
// are first needed.
//
// Who wakes whom: whichever thread changes what can be dispatched
// dispatches, and wakes the executor that is to carry out what it
// dispatched; an executor that frees room in a full dispatch queue wakes
// the reader. Input wakes the watcher, and the end of input wakes every
// thread. The reply sequencer writes replies in arrival order, each run of
// ready replies by the thread that completes it.
//
// Any request other than a read or a write goes on only once every earlier
// read and write has handed over its reply, so it sees the effect of every
// write sent before it, and only once the request of that kind before it is
// answered.
//
// Flow control: every queue is bounded, so a client that stops reading
// replies eventually stops the reader, and memory for requests read ahead
// stays bounded however much the client sends.
//
// Lock order: a thread that holds the dispatcher's lock may take the reply
// sequencer's (a request is registered for its reply as it is dispatched)
// and the executor pool's (an executor is summoned), never the other way
// round. The sequencer lets its lock go before it takes the reply writer's
// to write. The executor pool's lock, the reading role's, the open-file
// table's, the account names' and the block pool's are leaves: no other
// lock is taken while one of them is held. Handlers run with none of the
// engine's locks held.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "sftpserver/base/result.h"
#include "sftpserver/connection/dispatcher.h"
#include "sftpserver/connection/executor_pool.h"
#include "sftpserver/connection/queued_request.h"
#include "sftpserver/connection/reading_role.h"
#include "sftpserver/connection/reply_sequencer.h"
#include "sftpserver/connection/reply_writer.h"
#include "sftpserver/requests/server_context.h"
#include "sftpserver/wire/packet_reader.h"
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
  void runWatcher() noexcept override;
  // Carries out one request and hands over its reply.
  void carryOutAndAnswer(QueuedRequest queued, bool transfer);

  enum class Turn : uint8_t {
    kEnded,     // the input has ended
    kPassedOn,  // another thread took over reading
  };
  // Reads and dispatches requests for as long as the calling thread holds
  // the reading role.
  Turn readRequests();
  Turn endInput(Status ended);
  // The reader's part in a read or write dispatched to it: carries it out
  // when the data is at hand, else passes it on to the transfer executors.
  void carryOutOnReader(QueuedRequest transfer);
  // The reader's part in another request dispatched to it: carries it out
  // while the watcher stands ready to read, else passes it on to the
  // sequential executor. Whether the calling thread still holds the
  // reading role.
  bool carryOutWhileOthersRead(QueuedRequest other);

  // The bytes a read or write touches, for ordering transfers that overlap;
  // nothing for other requests.
  std::optional<TransferRange> transferRange(const Request& request);

  ServerContext context_;
  ReplyWriter writer_;
  ReplySequencer sequencer_;
  std::unique_ptr<ExecutorPool> ownPool_;  // when no pool was given
  ExecutorPool* const pool_;
  Dispatcher dispatcher_;

  // The reading role's: used by one thread at a time, the role's holder.
  PacketReader packets_;
  uint32_t nextArrival_ = 1;
  bool watcherSummoned_ = false;
  Status ended_;  // read once the pool's threads are back
  ReadingRole role_;
};

}  // namespace sftpserver
