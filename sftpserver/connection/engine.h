// The SFTP engine: serves one connection over a stream.
//
// Who decides and who runs: the Schedule (schedule.h) holds every rule of
// the connection (arrival order, the bounded queues, the order of
// overlapping transfers, other requests waiting for earlier ones, transfers
// waiting for an earlier request that truncates their file or shows its
// size, on that file once it is known (footprint.h), at most eight
// transfers at once, what the reader may keep, who holds the
// reading role and when the watcher is summoned (reading_turns.h), reply
// order, the end of input) and has no thread. The engine's threads ask it
// what to do, under the ScheduleRunner's one lock, and do it:
// - The reader reads and decodes packets and offers each to the Schedule. A
//   request that nothing holds back it carries out itself, which costs no
//   hand-over between threads: a read or write whose data is at hand (in
//   the page cache, or a file in memory), and any other request while the
//   watcher stands ready to read in its place. Reads, or writes, of one
//   handle that follow each other in the file and in the input, read ahead
//   together, it carries out with one system call, and answers with one
//   write.
// - The watcher waits for input while the reader carries out a request
//   other than a read or write, which may wait for storage as long as the
//   storage likes. If input arrives first, the watcher becomes the reader,
//   and the thread that was reading becomes the watcher once it is done.
//   The thread that called serve() may end up in either role. Lending the
//   role and taking it back cost a system call each (the InputWatch's arm
//   and disarm) and wake no one: a client that waits for each reply before
//   it sends the next never wakes the watcher. The Schedule summons the
//   watcher at the first lend, and has it woken at the end of input.
// - Eight transfer executors carry out the other SSH_FXP_READ and
//   SSH_FXP_WRITE requests, so that reads and writes that wait for storage
//   wait together.
// - The sequential executor carries out every other request that the
//   reader does not, one at a time in arrival order.
// - Whichever thread hands over the reply the output waits for writes it,
//   with the replies ready behind it; the sequential executor first
//   carries out the next request already waiting for it, so that pipelined
//   requests other than reads and writes share a write too.
// Executors and the watcher are threads of an executor pool, taken as they
// are first needed.
//
// Every wait, who waits, and who wakes it:
//
//   who waits            | for what                             | woken by
//   ---------------------+--------------------------------------+-----------------------------
//   the reader           | the next request (a blocking read)   | the client; the end of input
//   the reader           | room in the dispatch queue and in    | the thread that dispatches
//                        | the window of replies not written    | from the queue, or writes
//   a transfer executor  | a read or write to carry out, or     | the thread that queues one
//                        | the end                              | or releases one held back
//                        |                                      | (a finish, a hand-over, a
//                        |                                      | file learned); the end of
//                        |                                      | input
//   the sequential       | another request, or the end          | the thread that dispatches
//   executor             |                                      | it; the end of input
//   a thread ending a    | room to hand over its reply while    | the writer, after each
//   request              | another thread writes                | batch
//   the writer           | the client to take the replies       | the client
//   the watcher          | input while the role is lent, or the | input (the armed watch);
//                        | end of input (an epoll_wait)         | the end of input (the
//                        |                                      | eventfd the reader signals)
//   a CLOSE              | transfers that looked up its handle  | the last of them
//                        | to finish with the file              |
//   an idle pool thread  | a role                               | a summons
//   serve(), at the end  | every executor summoned to return    | the last to return
//
// Lock order: the runner's lock, then the executor pool's (an executor is
// summoned). The runner lets its lock go before it takes the reply
// writer's to write. The executor pool's lock, the open-file table's, the
// file-system facts' (held across the one fstatfs of a new device), the
// account names' and the block pool's are leaves: no other lock is taken
// while one of them is held. The reading role has no lock of its own: it
// passes between threads under the runner's. Handlers run with none of the
// engine's locks held.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "sftpserver/base/result.h"
#include "sftpserver/connection/executor_pool.h"
#include "sftpserver/connection/input_watch.h"
#include "sftpserver/connection/queued_request.h"
#include "sftpserver/connection/reply_writer.h"
#include "sftpserver/connection/schedule_runner.h"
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
  // closes what the client left open and returns how the input ended:
  // success at its end at a packet boundary, else the failed read's error
  // or SSH_FX_BAD_MESSAGE. Called once.
  Status serve();

  // Closes the stream. Called once, after serve().
  Status close();

 private:
  Engine(Stream& stream, std::string_view workingDirectory, ExecutorPool* pool);

  // The pool's threads' part of the connection.
  void runTransferExecutor() noexcept override;
  void runSequentialExecutor() noexcept override;
  void runWatcher() noexcept override;
  // Carries out one request and ends it.
  void carryOutAndFinish(QueuedRequest queued);

  enum class Turn : uint8_t {
    kEnded,     // the input has ended
    kPassedOn,  // another thread took over reading
  };
  // Reads and offers requests for as long as the calling thread holds the
  // reading role.
  Turn readRequests();
  Turn endInput(Status ended);
  // Whether a read or write the reader keeps joins the run it holds: of
  // the same kind and handle, starting where the run ends.
  bool joinsRun(const Request& request, const Ticket& ticket) const;
  // The reader's part in the reads or writes it kept: carries out those
  // whose data is at hand, adjacent ones with one system call, and answers
  // them with one write; passes on the others to the transfer executors.
  void carryOutKept();
  // The reader's part in another request it keeps: carries it out with the
  // reading role lent, the watcher standing ready to read. Whether the
  // calling thread holds the role again.
  bool carryOutWhileOthersRead(QueuedRequest other);

  // Carries out a request other than a transfer, telling the Schedule the
  // file it names by path once the handler knows it.
  Reply carryOutOther(uint32_t arrival, const Request& request);

  ServerContext context_;
  ReplyWriter writer_;
  std::unique_ptr<ExecutorPool> ownPool_;  // when no pool was given
  ExecutorPool* const pool_;
  InputWatch input_;
  ScheduleRunner runner_;

  // The reading role's: used by one thread at a time, the role's holder,
  // and passed on with the role under the runner's lock.
  PacketReader packets_;
  // Transfers kept and not carried out yet: reads, or writes, of one
  // handle, each starting where the one before ends (at runEnd_ for the
  // next). The reader gathers them while the next request is read ahead,
  // and carries them out before anything else, and before any read or wait
  // that the client might be the one to end.
  std::vector<QueuedRequest> run_;
  uint64_t runEnd_ = 0;
  Status ended_;  // read once the pool's threads are back
};

}  // namespace sftpserver
