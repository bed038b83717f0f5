// The rules of a connection, as the model checks them at every world.
#include <algorithm>
#include <string>

#include "every_order_model.h"

namespace sftpserver::every_order {
namespace {

// A thread that is up, or will be without anyone's help.
bool upForWork(Phase phase) {
  switch (phase) {
    case Phase::kSummoned:
    case Phase::kWoken:
    case Phase::kTake:
    case Phase::kCarry:
    case Phase::kHandOver:
    case Phase::kWaitForRoom:
    case Phase::kWrite: return true;
    default: return false;
  }
}

}  // namespace

// The order two transfers must keep, stated apart from TransferOrder. Two
// writes must where they overlap; a read and a write where they overlap or
// the read lies wholly before the write, which may move the end of the file,
// unless the write is empty. Reads never; different files never; a file not
// known may be any file.
bool mustKeepOrder(const TransferRange& a, const TransferRange& b) {
  if (!a.write && !b.write) return false;
  if (a.file && b.file && *a.file != *b.file) return false;
  const bool overlap = a.begin < b.end && b.begin < a.end;
  if (a.write && b.write) return overlap;
  const TransferRange& read = a.write ? b : a;
  const TransferRange& write = a.write ? a : b;
  if (write.begin == write.end) return false;
  return overlap || read.end <= write.begin;
}

namespace {

bool touches(Access access) { return access != Access::kNone; }
bool eitherWrites(Access a, Access b) {
  return touches(a) && touches(b) && (a == Access::kWrites || b == Access::kWrites);
}
bool mayBeSameFile(const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b) {
  return !a || !b || *a == *b;
}

// A read or write against another request. Truncating a file changes what
// every read finds and undoes every write before it; a write changes the
// size and times that STAT shows and SETSTAT sets; a read through a handle
// not open yet needs the handle an earlier OPEN gives.
bool transferAndOther(const Footprint& transfer, const Footprint& other) {
  const TransferRange& range = *transfer.transfer;
  if (other.opensHandle && !range.file) return true;
  if (!mayBeSameFile(range.file, other.file)) return false;
  if (touches(other.content)) return true;
  // Even a write of nothing: whether it changes the times is the file
  // system's choice.
  return range.write && touches(other.attributes);
}

}  // namespace

bool mustFollow(const Footprint& earlier, const Footprint& later) {
  if (earlier.transfer && later.transfer) return mustKeepOrder(*earlier.transfer, *later.transfer);
  // The exception: a transfer sent after a CLOSE of its handle.
  if (earlier.closesHandle && later.transfer) return false;
  // A CLOSE ends what the requests before it through its handle do.
  if (later.closesHandle && earlier.handle == later.handle) return true;
  if (earlier.transfer) return transferAndOther(earlier, later);
  if (later.transfer) return transferAndOther(later, earlier);
  if (earlier.closesHandle && later.handle == earlier.handle) return true;
  if (eitherWrites(earlier.names, later.names)) return true;
  return mayBeSameFile(earlier.file, later.file) &&
         (eitherWrites(earlier.content, later.content) ||
          eitherWrites(earlier.content, later.attributes) ||
          eitherWrites(earlier.attributes, later.content) ||
          eitherWrites(earlier.attributes, later.attributes));
}

bool mustFollow(const Request& earlier, const Request& later) {
  for (const Footprint& e : earlier.footprints) {
    for (const Footprint& l : later.footprints) {
      if (mustFollow(e, l)) return true;
    }
  }
  return false;
}

int countThreads(const World& world, Phase phase) {
  int count = 0;
  forEachThread(world, [&](const Thread& t) { count += t.phase == phase; });
  return count;
}

int countWriters(const World& world) {
  int count = 0;
  forEachThread(world, [&](const Thread& t) { count += t.phase == Phase::kWrite || t.holdsBatch; });
  return count;
}

bool Reached::all() const {
  return transferExecutors && dispatchQueue && transferQueue && replyWindow &&
         fullForDispatchQueueAlone && fullForWindowAlone && handOversWhileWriting &&
         repliesPerWrite && transferHeldByOther && transferOvertookLearned && watcherTookRole &&
         lenderFoundRoleTaken && sequentialCarriedOn;
}

std::string Reached::describe() const {
  std::string text;
  auto say = [&](const char* name, bool reached) {
    text += std::string(name) + (reached ? " reached" : " NOT reached") + "\n";
  };
  say("transfer executors all busy:", transferExecutors);
  say("dispatch queue full:", dispatchQueue);
  say("transfer queue full:", transferQueue);
  say("reply window full:", replyWindow);
  say("reader stopped by the dispatch queue alone:", fullForDispatchQueueAlone);
  say("reader stopped by the reply window alone:", fullForWindowAlone);
  say("hand-overs while writing used up:", handOversWhileWriting);
  say("a batch of the most replies per write:", repliesPerWrite);
  say("a transfer held back by another request:", transferHeldByOther);
  say("a transfer overtaking a request that learned its file:", transferOvertookLearned);
  say("the watcher taking the reading role:", watcherTookRole);
  say("a lender finding the role taken:", lenderFoundRoleTaken);
  say("the sequential executor carrying on before writing:", sequentialCarriedOn);
  return text;
}

uint8_t Model::conflictingEarlier(const World& world, uint8_t arrival, Status until) const {
  for (uint8_t earlier = 1; earlier < arrival; ++earlier) {
    if (world.status[earlier - 1] < until &&
        mustFollow(reachOf(world, earlier), requestOf(world, arrival))) {
      return earlier;
    }
  }
  return 0;
}

std::string Model::checkState(const World& world) const {
  const Schedule& schedule = world.schedule;
  const size_t dispatchQueued = schedule.dispatchQueued();
  const size_t transfersQueued = schedule.transfersQueued();
  // The dispatch queue holds the latest requests read; those before it were
  // dispatched.
  const size_t lastDispatched = world.read - std::min<size_t>(dispatchQueued, world.read);
  int transfersRunning = 0;
  int othersRunning = 0;
  size_t transfersDispatched = 0;  // and not under way
  size_t transfersReady = 0;       // dispatched, and held by no earlier one
  size_t othersDispatched = 0;     // and not under way
  for (uint8_t arrival = 1; arrival <= world.read; ++arrival) {
    const bool transfer = ticketOf(world, arrival).transfer;
    const Status status = world.status[arrival - 1];
    if (status == Status::kRunning) ++(transfer ? transfersRunning : othersRunning);
    if (transfer && status == Status::kRunning) {
      // Went on while a request it would have had to follow, were that
      // request's file still unknown, is under way.
      for (uint8_t earlier = 1; earlier < arrival; ++earlier) {
        const Request& other = requestOf(world, earlier);
        reached_.transferOvertookLearned |= world.status[earlier - 1] < Status::kCarried &&
                                            world.hasLearned(earlier) &&
                                            mustFollow(other, requestOf(world, arrival));
      }
    }
    if (status != Status::kQueued || arrival > lastDispatched) continue;
    if (!transfer) {
      ++othersDispatched;
      continue;
    }
    ++transfersDispatched;
    // It waits for an earlier transfer it conflicts with until that one is
    // carried out, and for another request that it conflicts with, on the
    // file known now, until its reply is handed over; one on a file not
    // known waits for any.
    bool held = conflictingEarlier(world, arrival, Status::kCarried) != 0;
    bool heldByOther = false;
    for (uint8_t earlier = 1; earlier < arrival && !held; ++earlier) {
      heldByOther |= !ticketOf(world, earlier).transfer &&
                     world.status[earlier - 1] < Status::kHandedOver &&
                     (!ticketOf(world, arrival).range.file ||
                      mustFollow(reachOf(world, earlier), requestOf(world, arrival)));
    }
    reached_.transferHeldByOther |= !held && heldByOther;
    transfersReady += !held && !heldByOther;
  }
  const size_t live = size_t(world.read - world.written);

  reached_.transferExecutors |= transfersRunning == limits_.transferExecutors;
  reached_.dispatchQueue |= dispatchQueued == limits_.dispatchQueue + 1;
  reached_.transferQueue |= transfersQueued == limits_.transferQueue;
  reached_.replyWindow |= live == limits_.replyWindow;

  if (transfersRunning > limits_.transferExecutors) {
    return std::to_string(transfersRunning) + " transfers under way at once";
  }
  if (othersRunning > 1) return std::to_string(othersRunning) + " other requests under way at once";
  if (live > limits_.replyWindow) return std::to_string(live) + " requests read and not written";
  if (schedule.live() != live) {
    return "the Schedule counts " + std::to_string(schedule.live()) + " requests live, not " +
           std::to_string(live);
  }
  if (dispatchQueued > limits_.dispatchQueue + 1) {
    return std::to_string(dispatchQueued) + " requests in the dispatch queue";
  }
  if (transfersQueued > limits_.transferQueue) {
    return std::to_string(transfersQueued) + " transfers queued";
  }
  if (transfersQueued != transfersDispatched) {
    return "the Schedule counts " + std::to_string(transfersQueued) + " transfers queued, but " +
           std::to_string(transfersDispatched) + " wait";
  }
  // The reading role lent: input may arrive meanwhile, and only a watcher
  // could read it. (With the watcher at a request of its own, both threads
  // carry one out, and the first back reads.)
  if (world.reader.phase == Phase::kLent &&
      (world.watcher.phase == Phase::kAbsent || world.watcher.phase == Phase::kGone)) {
    return "the reading role is lent with no watcher to read meanwhile";
  }

  const int writers = countWriters(world);
  if (writers > 1) return std::to_string(writers) + " threads write at once";
  if (writers == 0 && world.onWire < world.read &&
      world.status[world.onWire] == Status::kHandedOver) {
    return "reply " + number(world.onWire + 1) +
           " is next due and handed over, and no thread writes";
  }
  if (writers == 0 && countThreads(world, Phase::kWaitForRoom) > 0) {
    return "a thread waits for room to hand over while none writes";
  }

  // The front of the dispatch queue waits only for what holds it back: a
  // transfer for room in the transfer queue (held back by another request,
  // it waits in the transfer order, not here); another request for every
  // earlier one.
  if (dispatchQueued > 0) {
    const uint8_t front = uint8_t(lastDispatched + 1);
    const auto handedOver = [](Status s) { return s >= Status::kHandedOver; };
    const bool mayGo =
        ticketOf(world, front).transfer
            ? transfersQueued < limits_.transferQueue
            : std::all_of(world.status.begin(), world.status.begin() + front - 1, handedOver);
    if (mayGo) return number(front) + " waits to be dispatched, with nothing holding it back";
  }
  // Each request that may go on has a thread up for it.
  if (transfersReady > 0 && transfersRunning < limits_.transferExecutors &&
      std::none_of(world.transferExecutors.begin(), world.transferExecutors.end(),
                   [](const Thread& t) { return upForWork(t.phase); })) {
    return "transfers may go on (" + std::to_string(transfersReady) +
           "), with a place free and no transfer executor up for them";
  }
  if (othersDispatched > 0 && !upForWork(world.sequential.phase)) {
    return "a request is dispatched to the sequential executor, which is not up for it";
  }
  if (world.reader.phase == Phase::kStoppedReading && dispatchQueued <= limits_.readerWakeLevel &&
      live < limits_.replyWindow) {
    return "the reader stays stopped with room to read";
  }
  return {};
}

std::string Model::checkEnd(const World& world) const {
  std::string left;
  auto leave = [&](const std::string& what) { left += (left.empty() ? "" : "; ") + what; };
  if (world.reader.phase == Phase::kStoppedReading)
    leave("the reader is stopped");
  else if (world.reader.phase != Phase::kDone)
    leave("the reader is not done");
  if (world.written != world.read) {
    leave(std::to_string(world.read - world.written) + " replies are not written");
  }
  if (!world.lenders.empty()) leave("a lender is not done");
  for (const Thread& executor : world.transferExecutors) {
    if (executor.phase != Phase::kAbsent && executor.phase != Phase::kGone) {
      leave("a transfer executor is not stopped");
    }
  }
  if (world.sequential.phase != Phase::kAbsent && world.sequential.phase != Phase::kGone) {
    leave("the sequential executor is not stopped");
  }
  if (world.watcher.phase == Phase::kWatching) {
    leave("the watcher still waits");
  } else if (world.watcher.phase != Phase::kAbsent && world.watcher.phase != Phase::kGone &&
             world.watcher.phase != Phase::kIsReader) {
    leave("the watcher is not done");
  }
  return left.empty() ? left : "no step can be taken, yet " + left;
}

}  // namespace sftpserver::every_order
