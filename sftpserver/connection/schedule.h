// Every rule of a connection that decides who carries out which request and
// when, kept apart from the threads that follow it.
//
// The Schedule has no thread, no lock, no clock and makes no system call: it
// takes events (a request read, a thread asking for work, a request carried
// out, a reply handed over or written, the end of input) and answers each
// with a decision. The ScheduleRunner runs those decisions on threads,
// under one lock around the Schedule; a checker can run them in any order it
// likes.
//
// The rules:
// - Requests are numbered in arrival order, from 1, wrapping at 2^32.
// - Reads and writes (transfers) run on up to `transferExecutors` threads at
//   once, the reader counted among them while it carries one out. A transfer
//   waits, off the executors, for every earlier unfinished transfer on the
//   same file whose bytes it overlaps, where one of the two writes (see
//   TransferOrder). On a file that takes writes in order, the executor
//   that takes a write may take the adjacent writes held behind it alone,
//   to carry them out after it, together.
// - Any other request runs only once every earlier transfer and the other
//   request before it have handed over their replies, so it sees their
//   effect (a CLOSE finds no transfer still using its file), one at a time:
//   on the sequential executor, or on the reader.
// - A transfer that the other request under way holds back (see HoldsBack)
//   on its file, or on every file while that file is not known, waits in
//   the transfer order until that request has handed over its reply or
//   learned a file the transfer is not on, so that an acknowledged write is
//   never undone by a truncation sent before it, nor a read given bytes from
//   before one. Transfers behind it that it does not hold go on.
// - The reader may keep a request it has just read and carry it out itself,
//   when nothing holds it back: a read or write always, another request
//   while it may lend its reading role (see ReadingTurns, whose decisions
//   the Schedule makes and returns with its own).
// - Replies go out strictly in arrival order, each exactly once, in batches
//   written by the thread that hands over the reply the output waits for.
//   The sequential executor, given a batch to write, may first carry out
//   the next request already dispatched to it, so that one write carries
//   both replies.
// - Every queue is bounded: the reader stops when the dispatch queue or the
//   window of requests read and not yet answered on the wire is full, and a
//   thread that would hand over a reply while another writes waits once
//   enough have been handed over.
// - At the end of input every request read is carried out and answered, and
//   then every executor is told to stop.
//
// An event that cannot happen in the current state (a request carried out
// that was not under way, a batch written that no thread was given, an
// executor awaking that was not asleep) is a fault of the caller: where
// MARN_SCHEDULE_CHECKS is defined it stops the program with a message that
// names the event and the state, the one time the Schedule makes a system
// call.
//
// Threads: not thread-safe. The ScheduleRunner calls it under one lock;
// every decision it returns is acted on by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sftpserver/base/ring.h"
#include "sftpserver/connection/reading_turns.h"
#include "sftpserver/connection/ticket.h"
#include "sftpserver/connection/transfer_order.h"

namespace sftpserver {

// The bounds of a connection. The defaults are the server's; a checker
// scales them down.
struct ScheduleLimits {
  // The default is also how many transfer executors the executor pool
  // keeps for a connection.
  int transferExecutors = 8;
  // Requests read and waiting to be dispatched, besides the one at the
  // front, which is with the dispatcher.
  size_t dispatchQueue = 8;
  // A reader stopped by a full dispatch queue is woken once the queue has
  // drained to this many, not at the first free place: woken for every
  // place, it would read one packet per wake-up, and the wake-up costs more
  // than the read.
  size_t readerWakeLevel = 4;
  // Transfers dispatched and waiting for an executor, those held back by
  // the transfer order included.
  size_t transferQueue = 8;
  // Replies that may be handed over while another thread writes; a thread
  // that would hand over one more waits until the writer comes back. This
  // is what holds the executors back when the client stops reading.
  size_t handOversWhileWriting = 8;
  // Most replies written at once.
  size_t repliesPerWrite = 16;
  // Requests read and not yet answered on the wire. A power of two, so that
  // an arrival number modulo the window names a slot even as numbers wrap.
  size_t replyWindow = 64;
  // The first arrival number. Numbers wrap at 2^32; a test starts them
  // just short of it.
  uint32_t firstArrival = 1;

  bool operator==(const ScheduleLimits&) const = default;
};

class Schedule {
 public:
  // Who is to be woken, or taken from the pool. The caller signals once it
  // has let its lock go, so that the thread woken does not find the lock
  // taken; a thread about to sleep itself signals before it waits, with the
  // lock held, as it will not be back to signal after.
  struct Wakes {
    bool reader = false;
    int transferExecutors = 0;  // each signal wakes one asleep
    bool allTransferExecutors = false;
    bool sequentialExecutor = false;
    int summonTransferExecutors = 0;
    bool summonSequentialExecutor = false;
    bool handOverRoom = false;  // every thread waiting to hand over
    bool summonWatcher = false;
    bool watcher = false;  // the input has ended: the watcher returns
  };

  // The reader's side.
  enum class Offered : uint8_t {
    kKept,    // the reader carries it out: it ends it with carried() and
              // handOver(). A transfer it may pass on with passOn()
              // instead; for another request the reading role is lent,
              // and the reader takes it back with takeBack() after the
              // hand-over.
    kQueued,  // an executor will carry it out
    kFull,    // not taken: the reader is stopped until woken, then offers
              // it again
  };
  struct Offer {
    Offered outcome;
    uint32_t arrival = 0;  // when taken
  };

  // The executors' side.
  enum class Took : uint8_t {
    kRequest,  // carry out `arrival`, then carried() and handOver()
    kSleep,    // nothing for it now: sleep until woken, then awoke()
    kStop,     // nothing more will come: the executor returns
  };
  struct Take {
    Took outcome;
    uint32_t arrival = 0;
  };

  // Ending a request, on whichever thread carried it out.
  enum class Handed : uint8_t {
    kWait,        // not taken: wait until woken for room, then hand it over again
    kHandedOver,  // another thread writes it
    kWrite,       // this thread writes the batch, then calls written()
  };
  struct Batch {
    uint32_t first = 0;  // arrival numbers first, first + 1, ...
    size_t count = 0;    // none: nothing more for this thread to write
  };
  struct HandOver {
    Handed outcome;
    Batch batch;  // for kWrite
  };

  explicit Schedule(const ScheduleLimits& limits = {});
  Schedule(const Schedule&) = default;
  Schedule& operator=(const Schedule&) = default;

  const ScheduleLimits& limits() const { return limits_; }

  // A request was read by the thread holding the reading role;
  // `inputHeld` when the reader holds input read ahead behind it. It is
  // kept when nothing holds it back: for a transfer, nothing waits to be
  // dispatched before it, the transfer queue has room, no earlier transfer
  // it conflicts with is unfinished and fewer than `transferExecutors` run;
  // for another request, the reader may lend its role
  // (ReadingTurns::mayLend), nothing waits before it and it could go on
  // now. The first lend summons the watcher.
  Offer offer(const Ticket& ticket, bool inputHeld, Wakes& wakes);
  // The reader passes a transfer it kept on to the executors: one that
  // would wait for storage.
  void passOn(uint32_t arrival, Wakes& wakes);
  // The reader has read the end of the input: no request will be read any
  // more, and the watcher, if summoned, is woken to return.
  void endInput(Wakes& wakes);

  // The reading role's other events (see ReadingTurns). A lender whose
  // request is handed over takes the role back: whether it holds it again.
  bool takeBack();
  // There is no input to wait on without reading it: no lending.
  void inputCannotBeWatched() { turns_.cannotWatch(); }
  // The reader could not watch the input for the request `arrival` it kept
  // with the role lent: it holds the role again, never lends it from now
  // on, and passes the request on to the sequential executor.
  void lendFailed(uint32_t arrival, Wakes& wakes);
  // The watcher, before it waits for input and once awake.
  ReadingTurns::Turn watcherWaits() const;
  ReadingTurns::Turn watcherWoke(bool inputReady);

  // A transfer executor, or the sequential executor, asks for work. The
  // first call of an executor summoned from the pool says so (`arriving`).
  // The sequential executor's taking wakes no one: its `wakes` is there so
  // that both have one type, and are called alike.
  Take takeTransfer(bool arriving, Wakes& wakes);
  Take takeSequential(bool arriving, Wakes& wakes);
  // After takeTransfer() gave a transfer executor `last`, or this did,
  // with `taken` transfers in all: the write held behind it for them alone,
  // the next bytes of a file that takes writes in order, for the same
  // executor to carry out after them with one call; it runs from now on.
  // None when there is no such write, or `transferExecutors` transfers run.
  std::optional<uint32_t> takeFollowing(uint32_t last, size_t taken, Wakes& wakes);
  // An executor told to sleep is awake again: woken, or for no reason.
  void transferExecutorAwoke();
  void sequentialExecutorAwoke();

  // The sequential executor holds a batch to write (after a kWrite, or
  // after carrying on): whether it is to carry out the next request first,
  // taking it with takeSequential(), so that the replies go out together.
  // So when the next one is already dispatched to it and the batch has room
  // for its reply; that reply's hand-over is then never told to wait.
  bool sequentialCarriesOnBeforeWriting();
  // The batch the sequential executor writes once it no longer carries on:
  // the one it was given, with the replies ready behind it since.
  Batch batchToWrite();

  // The other request `arrival`, under way, knows the file it names by
  // path: transfers it held back on other files may go on.
  void fileLearned(uint32_t arrival, const FileIdentity& file, Wakes& wakes);

  // Request `arrival` has been carried out: transfers it held back may go on.
  void carried(uint32_t arrival, Wakes& wakes);
  // Its reply is ready to be handed over (after carried()).
  HandOver handOver(uint32_t arrival, Wakes& wakes);
  // The writer has written the batch it was given; the next batch, or none.
  Batch written(Wakes& wakes);

  // The slot a live request and its reply occupy in the caller's storage:
  // below replyWindow(), distinct for every request read and not yet
  // written.
  size_t slotOf(uint32_t arrival) const { return arrival & (limits_.replyWindow - 1); }

  // For checkers.
  size_t dispatchQueued() const { return dispatchQueue_.size(); }
  // Transfers dispatched and waiting for an executor, those held back by
  // the transfer order included.
  size_t transfersQueued() const { return readyTransfers_.size() + order_.waiting(); }
  bool readerStopped() const { return reader_ == ReaderState::kStopped; }
  const ReadingTurns& turns() const { return turns_; }
  // Requests read and not yet written.
  size_t live() const { return nextArrival_ - firstUnwritten_; }
  bool operator==(const Schedule&) const = default;
  // A hash of the whole state, equal for equal states.
  uint64_t fingerprint() const;

 private:
  enum class ReaderState : uint8_t {
    kReading,
    kStopped,  // told kFull, until woken
    kEnded,    // no request will be read any more
  };
  // Where a request stands, from its read to the write of its reply.
  enum class RequestState : uint8_t {
    kFree,  // no request: none read here yet, or its reply written
    // A transfer in the dispatch queue, held back by an earlier one in the
    // transfer order, or ready for an executor.
    kTransferQueued,
    kTransferWithReader,  // kept by the reader, not carried out or passed on
    kTransferRunning,     // on an executor
    kTransferCarried,     // carried out, its reply not handed over
    // Another request, not carried out: in the dispatch queue, or the one
    // under way (other_ tells where).
    kOther,
    kOtherCarried,
    kReady,  // its reply handed over, waiting for its turn on the wire
  };
  // The one request other than a transfer that may be under way, from its
  // dispatch, or the reader keeping it, to the hand-over of its reply.
  enum class OtherState : uint8_t {
    kForSequential,  // dispatched, waiting for the sequential executor
    kWithSequential,
    kWithReader,
  };
  struct Other {
    OtherState state;
    uint32_t arrival;
    HoldsBack holds;
    std::optional<FileIdentity> file;  // every file when not known
    bool operator==(const Other&) const = default;
  };
  enum class SequentialState : uint8_t {
    kAbsent,    // in the pool: not summoned yet, or told to stop
    kArriving,  // summoned, not here yet
    kAsleep,
    kWoken,  // asleep and signalled
    kAwake,  // carrying out, handing over, writing, or coming back
  };
  // The output while a thread writes a batch; none does when empty.
  struct Writing {
    size_t batch = 0;          // replies in the batch being written
    size_t handedOver = 0;     // replies handed over since it began
    bool roomAwaited = false;  // a thread was told to wait for room
    // The sequential executor holds the batch and carries out one more
    // request before it writes.
    bool writerCarriesOn = false;
    bool operator==(const Writing&) const = default;
  };
  struct ToDispatch {
    uint32_t arrival = 0;
    Ticket ticket;
    bool operator==(const ToDispatch&) const = default;
  };

  bool readerHasRoom() const;
  bool transferMayBeDispatched() const;
  // Whether the other request under way holds `transfer` back.
  bool heldByOther(const TransferRange& transfer) const;
  // Lets go the transfers the other request under way no longer holds back.
  void releaseFromOther(Wakes& wakes);
  bool otherMayGo() const;
  // Dispatches from the front of the dispatch queue while the front may go
  // on; wakes the reader once there is room again.
  void dispatch(Wakes& wakes);
  void wakeReaderIfRoom(Wakes& wakes);
  // Makes `arrival` the other request under way, for the sequential
  // executor, and calls that executor.
  void dispatchOther(uint32_t arrival, const Ticket& ticket, Wakes& wakes);
  // Admits a dispatched transfer to the transfer order, and queues it for
  // an executor when it need not wait.
  void dispatchTransfer(const ToDispatch& transfer, Wakes& wakes);
  // Counts a transfer as dispatched and enters it in the transfer order;
  // whether it may go on now.
  bool admitTransfer(uint32_t arrival, const TransferRange& range, bool forOther = false);
  void queueTransfer(uint32_t arrival, Wakes& wakes);
  // Brings in a transfer executor when transfers are queued and every
  // executor awake is busy carrying one out, so that transfers that wait
  // for storage wait together; an executor that is handing over or writing
  // comes back for more by itself, and on fast storage one keeps up.
  void staffTransfers(Wakes& wakes);
  bool noTransferToCome() const;
  bool noOtherToCome() const;
  // Tells every sleeping executor that has nothing more to come to stop.
  void wakeToStop(Wakes& wakes);
  // The run of ready replies at the front, up to a batch.
  Batch readyBatch() const;
  bool isLive(uint32_t arrival) const { return arrival - firstUnwritten_ < live(); }

  // With MARN_SCHEDULE_CHECKS, stops the program when `possible` is false:
  // `event` (on request `arrival`, when it names one) cannot happen now.
  void require(bool possible, const char* event,
               std::optional<uint32_t> arrival = std::nullopt) const;
  [[noreturn]] void impossible(const char* event, std::optional<uint32_t> arrival) const;

  ScheduleLimits limits_;
  uint32_t nextArrival_;
  uint32_t firstUnwritten_;
  ReaderState reader_ = ReaderState::kReading;
  std::vector<RequestState> slots_;  // by slotOf(arrival)

  Ring<ToDispatch> dispatchQueue_;
  Ring<uint32_t> readyTransfers_;  // may go on now, for the executors
  TransferOrder order_;            // transfers unfinished, and those held back

  // Counts of transfers by their state in slots_ (and, for those not
  // dispatched, the dispatch queue): nearly every event reads one, and
  // counting them afresh would scan the window each time.
  uint32_t transfersUnanswered_ = 0;  // dispatched, reply not handed over
  int transfersRunning_ = 0;          // kTransferWithReader or kTransferRunning
  int readerTransfers_ = 0;           // kTransferWithReader

  // Transfer executors by state: the pool's threads are alike, so counts
  // are enough. Woken ones are among those asleep.
  int absent_ = 0;
  int arriving_ = 0;
  int asleep_ = 0;
  int woken_ = 0;
  int awake_ = 0;
  SequentialState sequential_ = SequentialState::kAbsent;
  std::optional<Other> other_;

  std::optional<Writing> writing_;
  ReadingTurns turns_;
};

}  // namespace sftpserver
