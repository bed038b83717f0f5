#include "sftpserver/connection/schedule.h"

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace sftpserver {

#ifdef MARN_SCHEDULE_CHECKS
constexpr bool kChecked = true;
#else
constexpr bool kChecked = false;
#endif

Schedule::Schedule(const ScheduleLimits& limits)
    : limits_(limits),
      nextArrival_(limits.firstArrival),
      firstUnwritten_(limits.firstArrival),
      slots_(limits.replyWindow, RequestState::kFree),
      dispatchQueue_(limits.dispatchQueue + 1),
      readyTransfers_(limits.transferQueue),
      order_(2 * (limits.transferQueue + size_t(limits.transferExecutors))),
      absent_(limits.transferExecutors) {
  if (!std::has_single_bit(limits.replyWindow)) impossible("a reply window not a power of two", {});
}

// The reader's side.

bool Schedule::readerHasRoom() const {
  // The front of the dispatch queue is with the dispatcher; the room is
  // behind it.
  return dispatchQueue_.size() <= limits_.dispatchQueue && live() < limits_.replyWindow;
}

Schedule::Offer Schedule::offer(const Ticket& ticket, bool inputHeld, Wakes& wakes) {
  require(reader_ != ReaderState::kEnded && turns_.held(), "offer()");
  if (!readerHasRoom()) {
    reader_ = ReaderState::kStopped;
    return {Offered::kFull, 0};
  }
  reader_ = ReaderState::kReading;
  const uint32_t arrival = nextArrival_++;
  RequestState& state = slots_[slotOf(arrival)];
  state = ticket.transfer ? RequestState::kTransferQueued : RequestState::kOther;
  if (dispatchQueue_.empty()) {
    if (ticket.transfer && transferMayBeDispatched() && !heldByOther(ticket.range)) {
      if (!admitTransfer(arrival, ticket.range)) return {Offered::kQueued, arrival};
      if (transfersRunning_ < limits_.transferExecutors) {
        ++transfersRunning_;
        ++readerTransfers_;
        state = RequestState::kTransferWithReader;
        return {Offered::kKept, arrival};
      }
      queueTransfer(arrival, wakes);
      return {Offered::kQueued, arrival};
    }
    if (!ticket.transfer && turns_.mayLend(inputHeld) && otherMayGo()) {
      other_ = Other{OtherState::kWithReader, arrival, ticket.holds, ticket.file};
      if (turns_.lend()) wakes.summonWatcher = true;
      return {Offered::kKept, arrival};
    }
  }
  dispatchQueue_.pushBack(ToDispatch{arrival, ticket});
  dispatch(wakes);
  return {Offered::kQueued, arrival};
}

void Schedule::passOn(uint32_t arrival, Wakes& wakes) {
  RequestState& state = slots_[slotOf(arrival)];
  require(isLive(arrival) && state == RequestState::kTransferWithReader, "passOn()", arrival);
  state = RequestState::kTransferQueued;
  --readerTransfers_;
  --transfersRunning_;
  queueTransfer(arrival, wakes);
}

void Schedule::endInput(Wakes& wakes) {
  require(reader_ == ReaderState::kReading && turns_.held(), "endInput()");
  reader_ = ReaderState::kEnded;
  if (turns_.end()) wakes.watcher = true;
  dispatch(wakes);
}

// The reading role.

void Schedule::lendFailed(uint32_t arrival, Wakes& wakes) {
  require(isLive(arrival) && slots_[slotOf(arrival)] == RequestState::kOther && other_ &&
              other_->state == OtherState::kWithReader && other_->arrival == arrival &&
              turns_.lent(),
          "lendFailed()", arrival);
  turns_.lendFailed(wakes.summonWatcher);
  dispatchOther(arrival, Ticket{false, {}, other_->holds, other_->file}, wakes);
}

bool Schedule::takeBack() {
  require(turns_.mayTakeBack(), "takeBack()");
  return turns_.takeBack();
}

ReadingTurns::Turn Schedule::watcherWaits() const {
  require(turns_.mayWatch(), "watcherWaits()");
  return turns_.watcherWaits();
}

ReadingTurns::Turn Schedule::watcherWoke(bool inputReady) {
  require(turns_.mayWatch(), "watcherWoke()");
  return turns_.watcherWoke(inputReady);
}

// Dispatching.

bool Schedule::transferMayBeDispatched() const { return transfersQueued() < limits_.transferQueue; }

bool Schedule::heldByOther(const TransferRange& transfer) const {
  if (!other_) return false;
  if (!transfer.file) return true;
  switch (other_->holds) {
    case HoldsBack::kNone: return false;
    case HoldsBack::kWrites:
      if (!transfer.write) return false;
      break;
    case HoldsBack::kTransfers: break;
  }
  return !other_->file || *other_->file == *transfer.file;
}

void Schedule::releaseFromOther(Wakes& wakes) {
  const size_t ready = readyTransfers_.size();
  order_.releaseFromOther([&](const TransferRange& range) { return heldByOther(range); },
                          readyTransfers_);
  if (readyTransfers_.size() != ready) staffTransfers(wakes);
}

// One such request at a time, and only after every transfer dispatched before it has handed over
// its reply; being carried out is not enough.
bool Schedule::otherMayGo() const { return !other_ && transfersUnanswered_ == 0; }

void Schedule::dispatch(Wakes& wakes) {
  while (!dispatchQueue_.empty()) {
    const ToDispatch& front = dispatchQueue_.front();
    if (front.ticket.transfer) {
      // One held back by the other request waits in the transfer order,
      // where it stops no transfer behind it that it does not conflict with.
      if (!transferMayBeDispatched()) break;
      dispatchTransfer(front, wakes);
    } else {
      if (!otherMayGo()) break;
      dispatchOther(front.arrival, front.ticket, wakes);
    }
    dispatchQueue_.popFront();
  }
  wakeReaderIfRoom(wakes);
  wakeToStop(wakes);
}

void Schedule::wakeReaderIfRoom(Wakes& wakes) {
  // The reader is left stopped until the queue has drained to the wake level, not woken for each
  // free place. Setting kReading here keeps later calls from waking it twice.
  if (reader_ == ReaderState::kStopped && dispatchQueue_.size() <= limits_.readerWakeLevel &&
      readerHasRoom()) {
    reader_ = ReaderState::kReading;
    wakes.reader = true;
  }
}

bool Schedule::admitTransfer(uint32_t arrival, const TransferRange& range, bool forOther) {
  ++transfersUnanswered_;
  return order_.admit(arrival, range, forOther);
}

void Schedule::queueTransfer(uint32_t arrival, Wakes& wakes) {
  readyTransfers_.pushBack(arrival);
  staffTransfers(wakes);
}

void Schedule::dispatchTransfer(const ToDispatch& transfer, Wakes& wakes) {
  const TransferRange& range = transfer.ticket.range;
  if (admitTransfer(transfer.arrival, range, heldByOther(range)))
    queueTransfer(transfer.arrival, wakes);
}

void Schedule::dispatchOther(uint32_t arrival, const Ticket& ticket, Wakes& wakes) {
  other_ = Other{OtherState::kForSequential, arrival, ticket.holds, ticket.file};
  if (sequential_ == SequentialState::kAsleep) {
    sequential_ = SequentialState::kWoken;
    wakes.sequentialExecutor = true;
  } else if (sequential_ == SequentialState::kAbsent) {
    sequential_ = SequentialState::kArriving;
    wakes.summonSequentialExecutor = true;
  }
}

// Brings in executors only while each awake one has a transfer, since a free one takes the next
// itself. With a limit of 4, 3 ready, 2 running on 2 awake executors and none coming, it brings
// two: after that 2 + 2 reaches the limit.
void Schedule::staffTransfers(Wakes& wakes) {
  const int carrying = transfersRunning_ - readerTransfers_;
  int coming = woken_ + arriving_;
  while (readyTransfers_.size() > size_t(coming) && carrying >= awake_ &&
         transfersRunning_ + coming < limits_.transferExecutors) {
    // One asleep costs a wake-up; one absent costs a thread taken from the
    // pool, perhaps started.
    if (asleep_ > woken_) {
      ++woken_;
      ++wakes.transferExecutors;
    } else if (absent_ > 0) {
      --absent_;
      ++arriving_;
      ++wakes.summonTransferExecutors;
    } else {
      break;
    }
    ++coming;
  }
}

// A transfer with the reader still counts as one to come, because passOn() may yet give it to an
// executor.
bool Schedule::noTransferToCome() const {
  return reader_ == ReaderState::kEnded && dispatchQueue_.empty() && readyTransfers_.empty() &&
         order_.waiting() == 0 && readerTransfers_ == 0;
}

// A request already with the sequential executor does not count: that executor has it and will not
// be given it again.
bool Schedule::noOtherToCome() const {
  const bool otherToCome = other_ && (other_->state == OtherState::kForSequential ||
                                      other_->state == OtherState::kWithReader);
  return reader_ == ReaderState::kEnded && dispatchQueue_.empty() && !otherToCome;
}

// Sleepers are woken so that their next take returns kStop. Marking them all as woken keeps a
// repeated call from waking them again.
void Schedule::wakeToStop(Wakes& wakes) {
  if (asleep_ > woken_ && noTransferToCome()) {
    woken_ = asleep_;
    wakes.allTransferExecutors = true;
  }
  if (sequential_ == SequentialState::kAsleep && noOtherToCome()) {
    sequential_ = SequentialState::kWoken;
    wakes.sequentialExecutor = true;
  }
}

// The executors' side.

Schedule::Take Schedule::takeTransfer(bool arriving, Wakes& wakes) {
  require(arriving ? arriving_ > 0 : awake_ > 0,
          arriving ? "takeTransfer(arriving)" : "takeTransfer()");
  if (arriving) {
    --arriving_;
    ++awake_;
  }
  // The limit can bind although transfers are ready, as the reader's own count too: with a limit
  // of 4, three on executors and one kept send a fourth executor to sleep. carried() then brings
  // it back through staffTransfers().
  if (!readyTransfers_.empty() && transfersRunning_ < limits_.transferExecutors) {
    const uint32_t arrival = readyTransfers_.popFront();
    slots_[slotOf(arrival)] = RequestState::kTransferRunning;
    // Counted before staffTransfers() runs, so that this executor is seen as busy and another can
    // be brought in for what is still ready.
    ++transfersRunning_;
    dispatch(wakes);  // room made in the transfer queue
    staffTransfers(wakes);
    return {Took::kRequest, arrival};
  }
  --awake_;
  // A stopped executor is not added back to absent_: once no transfer is to come, no later event
  // brings one.
  if (noTransferToCome()) return {Took::kStop, 0};
  ++asleep_;
  return {Took::kSleep, 0};
}

std::optional<uint32_t> Schedule::takeFollowing(uint32_t last, size_t taken, Wakes& wakes) {
  require(isLive(last) && slots_[slotOf(last)] == RequestState::kTransferRunning && taken > 0,
          "takeFollowing()", last);
  if (transfersRunning_ >= limits_.transferExecutors) return std::nullopt;
  const std::optional<uint32_t> following = order_.releaseFollowing(last, taken);
  if (!following) return std::nullopt;
  slots_[slotOf(*following)] = RequestState::kTransferRunning;
  ++transfersRunning_;
  dispatch(wakes);  // room made in the transfer queue
  return following;
}

void Schedule::transferExecutorAwoke() {
  // Must come before takeTransfer(), which takes the caller to be counted in awake_.
  require(asleep_ > 0, "transferExecutorAwoke()");
  --asleep_;
  ++awake_;
  // A spurious wake-up may find none to count.
  if (woken_ > 0) --woken_;
}

Schedule::Take Schedule::takeSequential(bool arriving, Wakes& /*wakes: none*/) {
  require(sequential_ == (arriving ? SequentialState::kArriving : SequentialState::kAwake),
          arriving ? "takeSequential(arriving)" : "takeSequential()");
  // A waiting request is looked for before the end is considered, so the last one is still carried
  // out before kStop.
  if (other_ && other_->state == OtherState::kForSequential) {
    other_->state = OtherState::kWithSequential;
    sequential_ = SequentialState::kAwake;
    return {Took::kRequest, other_->arrival};
  }
  if (noOtherToCome()) {
    sequential_ = SequentialState::kAbsent;
    return {Took::kStop, 0};
  }
  sequential_ = SequentialState::kAsleep;
  return {Took::kSleep, 0};
}

void Schedule::sequentialExecutorAwoke() {
  // kAsleep is accepted as well as kWoken, for a wake-up nobody asked for.
  require(sequential_ == SequentialState::kAsleep || sequential_ == SequentialState::kWoken,
          "sequentialExecutorAwoke()");
  sequential_ = SequentialState::kAwake;
}

// Ending a request.

bool Schedule::sequentialCarriesOnBeforeWriting() {
  require(sequential_ == SequentialState::kAwake && writing_ && !writing_->writerCarriesOn,
          "sequentialCarriesOnBeforeWriting()");
  if (!other_ || other_->state != OtherState::kForSequential ||
      writing_->batch + writing_->handedOver >= limits_.repliesPerWrite) {
    return false;
  }
  writing_->writerCarriesOn = true;
  return true;
}

Schedule::Batch Schedule::batchToWrite() {
  require(writing_ && !writing_->writerCarriesOn, "batchToWrite()");
  // Nothing was written since the batch was given: it is the start of this.
  const Batch batch = readyBatch();
  writing_->batch = batch.count;
  return batch;
}

void Schedule::fileLearned(uint32_t arrival, const FileIdentity& file, Wakes& wakes) {
  require(isLive(arrival) && slots_[slotOf(arrival)] == RequestState::kOther && other_ &&
              other_->arrival == arrival && other_->state != OtherState::kForSequential &&
              !other_->file,
          "fileLearned()", arrival);
  other_->file = file;
  releaseFromOther(wakes);
}

void Schedule::carried(uint32_t arrival, Wakes& wakes) {
  RequestState& state = slots_[slotOf(arrival)];
  const bool otherUnderWay = state == RequestState::kOther && other_ &&
                             other_->arrival == arrival &&
                             other_->state != OtherState::kForSequential;
  require(isLive(arrival) && (state == RequestState::kTransferRunning ||
                              state == RequestState::kTransferWithReader || otherUnderWay),
          "carried()", arrival);
  if (otherUnderWay) {
    state = RequestState::kOtherCarried;
    return;
  }
  if (state == RequestState::kTransferWithReader) --readerTransfers_;
  state = RequestState::kTransferCarried;
  --transfersRunning_;
  require(order_.finish(arrival, readyTransfers_), "carried(), not in the transfer order", arrival);
  staffTransfers(wakes);
  wakeToStop(wakes);
}

Schedule::HandOver Schedule::handOver(uint32_t arrival, Wakes& wakes) {
  RequestState& state = slots_[slotOf(arrival)];
  require(isLive(arrival) &&
              (state == RequestState::kTransferCarried || state == RequestState::kOtherCarried),
          "handOver()", arrival);
  if (writing_) {
    // The writer's own reply, when it carried on before writing: it must
    // not wait for room that only its writing makes.
    const bool writers = writing_->writerCarriesOn && other_ && other_->arrival == arrival &&
                         other_->state == OtherState::kWithSequential;
    if (writers) {
      writing_->writerCarriesOn = false;
    } else if (writing_->handedOver >= limits_.handOversWhileWriting) {
      writing_->roomAwaited = true;
      return {Handed::kWait, {}};
    }
    ++writing_->handedOver;
  }
  const bool transfer = state == RequestState::kTransferCarried;
  state = RequestState::kReady;
  if (transfer) {
    if (--transfersUnanswered_ == 0) dispatch(wakes);
  } else {
    other_.reset();
    releaseFromOther(wakes);
    dispatch(wakes);
  }
  if (writing_ || arrival != firstUnwritten_) return {Handed::kHandedOver, {}};
  const Batch batch = readyBatch();
  writing_ = Writing{batch.count};
  return {Handed::kWrite, batch};
}

Schedule::Batch Schedule::written(Wakes& wakes) {
  require(writing_.has_value(), "written()");
  for (size_t i = 0; i < writing_->batch; ++i) {
    slots_[slotOf(firstUnwritten_++)] = RequestState::kFree;
  }
  // Checked before writing_ is replaced below, which starts the count of replies handed over
  // afresh.
  if (writing_->roomAwaited) wakes.handOverRoom = true;
  const Batch batch = readyBatch();
  if (batch.count == 0) {
    // Giving up the writer's place in the same call that finds nothing ready leaves no gap in
    // which a ready front reply has no writer.
    writing_.reset();
  } else {
    writing_ = Writing{batch.count};
  }
  // The window has room again.
  wakeReaderIfRoom(wakes);
  return batch;
}

// Counts the unbroken run of ready replies from the oldest: with #5 to #7 ready, #8 running and #9
// ready, the batch is 3 from #5. Stopping at live() matters when the window is full, as the number
// after the newest would land on a slot in use.
Schedule::Batch Schedule::readyBatch() const {
  Batch batch{firstUnwritten_, 0};
  const size_t live = this->live();
  while (batch.count < live && batch.count < limits_.repliesPerWrite &&
         slots_[slotOf(firstUnwritten_ + uint32_t(batch.count))] == RequestState::kReady) {
    ++batch.count;
  }
  return batch;
}

// Events that cannot happen.

void Schedule::require(bool possible, const char* event, std::optional<uint32_t> arrival) const {
  // With kChecked false this does nothing, so the callers' preconditions are tested only in builds
  // that define MARN_SCHEDULE_CHECKS.
  if (kChecked && !possible) [[unlikely]]
    impossible(event, arrival);
}

void Schedule::impossible(const char* event, std::optional<uint32_t> arrival) const {
  // Switches, so that a state added without a name fails to compile.
  const auto nameOfReader = [](ReaderState state) {
    switch (state) {
      case ReaderState::kReading: return "reading";
      case ReaderState::kStopped: return "stopped";
      case ReaderState::kEnded: return "ended";
    }
    return "?";
  };
  const auto nameOfRequest = [](RequestState state) {
    switch (state) {
      case RequestState::kFree: return "free";
      case RequestState::kTransferQueued: return "a transfer queued";
      case RequestState::kTransferWithReader: return "a transfer with the reader";
      case RequestState::kTransferRunning: return "a transfer running";
      case RequestState::kTransferCarried: return "a transfer carried out";
      case RequestState::kOther: return "another request";
      case RequestState::kOtherCarried: return "another request carried out";
      case RequestState::kReady: return "a reply ready";
    }
    return "?";
  };
  const auto nameOfOther = [](OtherState state) {
    switch (state) {
      case OtherState::kForSequential: return "for the sequential executor";
      case OtherState::kWithSequential: return "with the sequential executor";
      case OtherState::kWithReader: return "with the reader";
    }
    return "?";
  };
  const auto nameOfSequential = [](SequentialState state) {
    switch (state) {
      case SequentialState::kAbsent: return "absent";
      case SequentialState::kArriving: return "arriving";
      case SequentialState::kAsleep: return "asleep";
      case SequentialState::kWoken: return "woken";
      case SequentialState::kAwake: return "awake";
    }
    return "?";
  };
  std::fprintf(stderr, "Schedule: %s cannot happen now", event);
  if (arrival && isLive(*arrival)) {
    std::fprintf(stderr, " for #%" PRIu32 ", %s", *arrival,
                 nameOfRequest(slots_[slotOf(*arrival)]));
  } else if (arrival) {
    std::fprintf(stderr, " for #%" PRIu32 ", not read yet or already written", *arrival);
  }
  std::fprintf(stderr,
               ".\nState: %zu requests live from #%" PRIu32
               "; reader %s; dispatch queue %zu; transfers ready %zu, held %zu, running "
               "%d (%d with the reader), unanswered %" PRIu32
               "; transfer executors absent %d, arriving %d, asleep %d (woken %d), awake %d; "
               "sequential executor %s; ",
               live(), firstUnwritten_, nameOfReader(reader_), dispatchQueue_.size(),
               readyTransfers_.size(), order_.waiting(), transfersRunning_, readerTransfers_,
               transfersUnanswered_, absent_, arriving_, asleep_, woken_, awake_,
               nameOfSequential(sequential_));
  if (other_) {
    std::fprintf(stderr, "other #%" PRIu32 " %s; ", other_->arrival, nameOfOther(other_->state));
  } else {
    std::fprintf(stderr, "no other under way; ");
  }
  if (writing_) {
    std::fprintf(stderr, "writing %zu replies, %zu handed over meanwhile%s%s; ", writing_->batch,
                 writing_->handedOver, writing_->roomAwaited ? ", room awaited" : "",
                 writing_->writerCarriesOn ? ", the writer carrying on" : "");
  } else {
    std::fprintf(stderr, "output idle; ");
  }
  std::fprintf(stderr, "reading role %s, watcher %s, %s.\n", ReadingTurns::nameOf(turns_.state()),
               turns_.watcherSummoned() ? "summoned" : "not summoned",
               turns_.lendable() ? "lendable" : "not lendable");
  std::abort();
}

uint64_t Schedule::fingerprint() const {
  // FNV-1a over every field, in a fixed order.
  struct Hash {
    uint64_t value = 14695981039346656037ull;
    void operator()(uint64_t field) {
      for (int i = 0; i < 8; ++i) {
        value ^= (field >> (8 * i)) & 0xff;
        value *= 1099511628211ull;
      }
    }
  } hash;
  hash(nextArrival_);
  hash(firstUnwritten_);
  hash(uint64_t(reader_));
  for (const RequestState state : slots_) hash(uint64_t(state));
  hash(dispatchQueue_.size());
  for (size_t i = 0; i < dispatchQueue_.size(); ++i) hash(dispatchQueue_[i].arrival);
  hash(readyTransfers_.size());
  for (size_t i = 0; i < readyTransfers_.size(); ++i) hash(readyTransfers_[i]);
  order_.hashInto(hash);
  hash(transfersUnanswered_);
  hash(uint64_t(transfersRunning_));
  hash(uint64_t(readerTransfers_));
  for (int count : {absent_, arriving_, asleep_, woken_, awake_}) hash(uint64_t(count));
  hash(uint64_t(sequential_));
  hash(other_.has_value());
  if (other_) {
    hash(uint64_t(other_->state));
    hash(other_->arrival);
    hash(uint64_t(other_->holds));
    hash(other_->file.has_value());
    if (other_->file) {
      hash(other_->file->device);
      hash(other_->file->inode);
    }
  }
  hash(writing_.has_value());
  if (writing_) {
    hash(writing_->batch);
    hash(writing_->handedOver);
    hash(writing_->roomAwaited);
    hash(writing_->writerCarriesOn);
  }
  hash(uint64_t(turns_.state()) | uint64_t(turns_.watcherSummoned()) << 8 |
       uint64_t(turns_.lendable()) << 9);
  return hash.value;
}

}  // namespace sftpserver
