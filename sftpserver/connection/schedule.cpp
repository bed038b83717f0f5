#include "sftpserver/connection/schedule.h"

namespace sftpserver {

Schedule::Schedule(const ScheduleLimits& limits)
    : limits_(limits),
      nextArrival_(limits.firstArrival),
      firstUnwritten_(limits.firstArrival),
      waiting_(limits.dispatchQueue + 1),
      transfers_(limits.transferQueue),
      order_(2 * (limits.transferQueue + size_t(limits.transferExecutors))),
      absent_(limits.transferExecutors),
      slots_(limits.replyWindow) {}

// The reader's side.

bool Schedule::readerHasRoom() const {
  // The front of the dispatch queue is with the dispatcher; the room is
  // behind it.
  return waiting_.size() <= limits_.dispatchQueue && live() < limits_.replyWindow;
}

Schedule::Offer Schedule::offer(const Ticket& ticket, bool mayKeep, Wakes& wakes) {
  if (!readerHasRoom()) {
    reader_ = ReaderState::kStopped;
    return {Offered::kFull, 0};
  }
  reader_ = ReaderState::kReading;
  const uint32_t arrival = nextArrival_++;
  slots_[slotOf(arrival)] = Slot{ticket.transfer, false, false};
  if (waiting_.empty()) {
    if (ticket.transfer && transferMayBeDispatched()) {
      if (!admitTransfer(arrival, ticket.range)) return {Offered::kQueued, arrival};
      if (mayKeep && transfersRunning_ < limits_.transferExecutors) {
        ++transfersRunning_;
        ++readerTransfers_;
        slots_[slotOf(arrival)].withReader = true;
        return {Offered::kKept, arrival};
      }
      queueTransfer(arrival, wakes);
      return {Offered::kQueued, arrival};
    }
    if (!ticket.transfer && mayKeep && otherMayGo()) {
      other_ = OtherState::kWithReader;
      return {Offered::kKept, arrival};
    }
  }
  waiting_.pushBack(Waiting{arrival, ticket});
  dispatch(wakes);
  return {Offered::kQueued, arrival};
}

void Schedule::passOn(uint32_t arrival, Wakes& wakes) {
  Slot& slot = slots_[slotOf(arrival)];
  if (!slot.transfer) {
    dispatchOther(arrival, wakes);
    return;
  }
  slot.withReader = false;
  --readerTransfers_;
  --transfersRunning_;
  queueTransfer(arrival, wakes);
}

void Schedule::endInput(Wakes& wakes) {
  inputEnded_ = true;
  dispatch(wakes);
}

// Dispatching.

bool Schedule::transferMayBeDispatched() const {
  return transfers_.size() + order_.waiting() < limits_.transferQueue;
}

bool Schedule::otherMayGo() const {
  return other_ == OtherState::kNone && transfersUnanswered_ == 0;
}

void Schedule::dispatch(Wakes& wakes) {
  while (!waiting_.empty()) {
    const Waiting& front = waiting_.front();
    if (front.ticket.transfer) {
      if (!transferMayBeDispatched()) break;
      dispatchTransfer(front, wakes);
    } else {
      if (!otherMayGo()) break;
      dispatchOther(front.arrival, wakes);
    }
    waiting_.popFront();
  }
  wakeReaderIfRoom(wakes);
  wakeToStop(wakes);
}

void Schedule::wakeReaderIfRoom(Wakes& wakes) {
  if (reader_ == ReaderState::kStopped && waiting_.size() <= limits_.readerWakeLevel &&
      readerHasRoom()) {
    reader_ = ReaderState::kReading;
    wakes.reader = true;
  }
}

bool Schedule::admitTransfer(uint32_t arrival, const TransferRange& range) {
  ++transfersUnanswered_;
  return order_.admit(arrival, range);
}

void Schedule::queueTransfer(uint32_t arrival, Wakes& wakes) {
  transfers_.pushBack(arrival);
  staffTransfers(wakes);
}

void Schedule::dispatchTransfer(const Waiting& transfer, Wakes& wakes) {
  if (admitTransfer(transfer.arrival, transfer.ticket.range))
    queueTransfer(transfer.arrival, wakes);
}

void Schedule::dispatchOther(uint32_t arrival, Wakes& wakes) {
  other_ = OtherState::kForSequential;
  otherArrival_ = arrival;
  if (sequential_ == SequentialState::kAsleep) {
    sequential_ = SequentialState::kWoken;
    wakes.sequentialExecutor = true;
  } else if (sequential_ == SequentialState::kAbsent) {
    sequential_ = SequentialState::kArriving;
    wakes.summonSequentialExecutor = true;
  }
}

void Schedule::staffTransfers(Wakes& wakes) {
  const int carrying = transfersRunning_ - readerTransfers_;
  int coming = woken_ + arriving_;
  while (transfers_.size() > size_t(coming) && carrying >= awake_ &&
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

bool Schedule::noTransferToCome() const {
  return inputEnded_ && waiting_.empty() && transfers_.empty() && order_.waiting() == 0 &&
         readerTransfers_ == 0;
}

bool Schedule::noOtherToCome() const {
  return inputEnded_ && waiting_.empty() && other_ != OtherState::kForSequential &&
         other_ != OtherState::kWithReader;
}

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
  if (arriving) {
    --arriving_;
    ++awake_;
  }
  if (!transfers_.empty() && transfersRunning_ < limits_.transferExecutors) {
    const uint32_t arrival = transfers_.popFront();
    ++transfersRunning_;
    dispatch(wakes);  // room made in the transfer queue
    staffTransfers(wakes);
    return {Took::kRequest, arrival};
  }
  --awake_;
  if (noTransferToCome()) return {Took::kStop, 0};
  ++asleep_;
  return {Took::kSleep, 0};
}

void Schedule::transferExecutorAwoke() {
  --asleep_;
  ++awake_;
  // A spurious wake-up may find none to count.
  if (woken_ > 0) --woken_;
}

Schedule::Take Schedule::takeSequential(bool /*arriving*/, Wakes&) {
  if (other_ == OtherState::kForSequential) {
    other_ = OtherState::kWithSequential;
    sequential_ = SequentialState::kAwake;
    return {Took::kRequest, otherArrival_};
  }
  if (noOtherToCome()) {
    sequential_ = SequentialState::kAbsent;
    return {Took::kStop, 0};
  }
  sequential_ = SequentialState::kAsleep;
  return {Took::kSleep, 0};
}

void Schedule::sequentialExecutorAwoke() { sequential_ = SequentialState::kAwake; }

// Ending a request.

void Schedule::carried(uint32_t arrival, Wakes& wakes) {
  Slot& slot = slots_[slotOf(arrival)];
  if (!slot.transfer) return;
  --transfersRunning_;
  if (slot.withReader) {
    slot.withReader = false;
    --readerTransfers_;
  }
  order_.finish(arrival, transfers_);
  staffTransfers(wakes);
  wakeToStop(wakes);
}

Schedule::HandOver Schedule::handOver(uint32_t arrival, Wakes& wakes) {
  if (writing_) {
    if (handedOverWhileWriting_ >= limits_.handOversWhileWriting) {
      ++waitingForRoom_;
      return {Handed::kWait, {}};
    }
    ++handedOverWhileWriting_;
  }
  Slot& slot = slots_[slotOf(arrival)];
  slot.ready = true;
  if (slot.transfer) {
    if (--transfersUnanswered_ == 0) dispatch(wakes);
  } else {
    other_ = OtherState::kNone;
    otherArrival_ = 0;  // so that states alike but for it compare equal
    dispatch(wakes);
  }
  if (writing_ || arrival != firstUnwritten_) return {Handed::kHandedOver, {}};
  writing_ = true;
  const Batch batch = readyBatch();
  batchBeingWritten_ = batch.count;
  return {Handed::kWrite, batch};
}

Schedule::Batch Schedule::written(Wakes& wakes) {
  for (size_t i = 0; i < batchBeingWritten_; ++i) slots_[slotOf(firstUnwritten_++)] = Slot{};
  handedOverWhileWriting_ = 0;
  if (waitingForRoom_ != 0) {
    waitingForRoom_ = 0;
    wakes.handOverRoom = true;
  }
  const Batch batch = readyBatch();
  batchBeingWritten_ = batch.count;
  if (batch.count == 0) writing_ = false;
  // The window has room again.
  wakeReaderIfRoom(wakes);
  return batch;
}

Schedule::Batch Schedule::readyBatch() const {
  Batch batch{firstUnwritten_, 0};
  const size_t live = this->live();
  while (batch.count < live && batch.count < limits_.repliesPerWrite &&
         slots_[slotOf(firstUnwritten_ + uint32_t(batch.count))].ready) {
    ++batch.count;
  }
  return batch;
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
  hash(inputEnded_);
  hash(uint64_t(reader_));
  hash(waiting_.size());
  for (size_t i = 0; i < waiting_.size(); ++i) hash(waiting_[i].arrival);
  hash(transfers_.size());
  for (size_t i = 0; i < transfers_.size(); ++i) hash(transfers_[i]);
  order_.hashInto(hash);
  hash(transfersUnanswered_);
  hash(uint64_t(transfersRunning_));
  hash(uint64_t(readerTransfers_));
  for (int count : {absent_, arriving_, asleep_, woken_, awake_}) hash(uint64_t(count));
  hash(uint64_t(sequential_));
  hash(uint64_t(other_));
  hash(otherArrival_);
  for (const Slot& slot : slots_) hash(slot.transfer | slot.withReader << 1 | slot.ready << 2);
  hash(writing_);
  hash(batchBeingWritten_);
  hash(handedOverWhileWriting_);
  hash(waitingForRoom_);
  return hash.value;
}

}  // namespace sftpserver
