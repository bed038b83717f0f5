#include "every_order_model.h"

#include <algorithm>
#include <utility>

namespace sftpserver::every_order {
namespace {

using Offered = Schedule::Offered;
using Took = Schedule::Took;
using Handed = Schedule::Handed;

void become(Thread& thread, Phase phase, uint8_t arrival = 0) {
  thread = Thread{phase, arrival, 0, 0, false, thread.name};
}

}  // namespace

const char* nameOf(Status status) {
  switch (status) {
    case Status::kQueued: return "queued";
    case Status::kRunning: return "under way";
    case Status::kCarried: return "carried out";
    case Status::kHandedOver: return "handed over";
    case Status::kOnWire: return "being written";
    case Status::kWritten: return "written";
  }
  return "?";
}

std::string number(uint32_t arrival) { return "#" + std::to_string(arrival); }

// Runs the steps through take() again and ignores the rule it may report, since only the text is
// wanted. Steps before firstShown are still taken, because later ones depend on the world they
// leave; they are merely not logged.
std::string Model::replay(const std::vector<Step>& steps, size_t firstShown) const {
  std::string script;
  std::string events;
  World world = start();
  for (size_t i = 0; i < steps.size(); ++i) {
    const bool shown = i >= firstShown;
    if (shown) events += "  " + std::to_string(i + 1) + ". ";
    const uint8_t read = world.read;
    take(world, steps[i], shown ? &events : nullptr);
    // Only an offer that the Schedule accepts raises world.read, so this picks out the steps whose
    // request field belongs in the script. An offer answered kFull leaves the count alone and adds
    // no entry. Requests accepted before firstShown are listed too.
    if (world.read != read) {
      script += "  " + number(world.read) + " " + requests_[steps[i].request].names + "\n";
    }
  }
  return "script read:\n" + script + "order of events:\n" + events;
}

uint64_t World::fingerprint() const {
  uint64_t hash = schedule.fingerprint();
  // Each field stirred in fully (splitmix64's finaliser): a weak mix lets
  // worlds collide, and a world taken for one seen is never explored.
  auto mix = [&](uint64_t field) {
    hash = (hash ^ field) + 0x9e3779b97f4a7c15ull;
    hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ull;
    hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebull;
    hash ^= hash >> 31;
  };
  auto mixThread = [&](const Thread& t) {
    mix(uint64_t(t.phase) | uint64_t(t.arrival) << 8 | uint64_t(t.batchFirst) << 16 |
        uint64_t(t.batchCount) << 24);
  };
  mix(uint64_t(read) | uint64_t(onWire) << 8 | uint64_t(written) << 16 |
      uint64_t(handedOverWhileWriting) << 24);
  mix(learned);
  mixThread(reader);
  mix(lenders.size());
  for (const Thread& t : lenders) mixThread(t);
  for (const Thread& t : transferExecutors) mixThread(t);
  mixThread(sequential);
  mixThread(watcher);
  // Only the requests read, and the one the reader may be about to offer
  // again, have a script entry or a status that differs between worlds;
  // those go in eight requests to a field.
  const size_t used = std::min<size_t>(read + 1u, kMostRequests);
  for (size_t at = 0; at < used; at += 8) {
    uint64_t requests = 0;
    uint64_t statuses = 0;
    for (size_t i = at; i < std::min(at + 8, used); ++i) {
      requests = requests << 8 | script[i];
      statuses = statuses << 8 | uint64_t(status[i]);
    }
    mix(requests);
    mix(statuses);
  }
  return hash;
}

// One step under way.
struct Model::Move {
  World& world;
  Who who;
  Thread& thread;
  std::string* log;
  Schedule::Wakes wakes;
  std::string failure;

  void say(const std::string& text) {
    if (log != nullptr) *log += text;
  }
  // Keeps the first failure only: later ones in the same step are often just its consequences.
  void fail(const std::string& text) {
    if (failure.empty()) failure = text;
  }
};

Model::Model(const ScheduleLimits& limits, std::vector<Request> requests, size_t longest)
    : limits_(limits), requests_(std::move(requests)), longest_(longest) {}

World Model::start() const {
  World world(limits_);
  for (int i = 0; i < limits_.transferExecutors; ++i) {
    world.transferExecutors.push_back(Thread{.phase = Phase::kAbsent, .name = uint8_t(i + 1)});
  }
  return world;
}

Steps Model::steps(const World& world) const {
  Steps steps;
  auto ofCarrier = [&](Who who, uint8_t index, const Thread& thread) {
    switch (thread.phase) {
      case Phase::kCarry:
        steps.add({who, index, Action::kCarried});
        if (!world.hasLearned(thread.arrival) && requestOf(world, thread.arrival).learns) {
          steps.add({who, index, Action::kLearnFile});
        }
        break;
      case Phase::kHandOver: steps.add({who, index, Action::kHandOver}); break;
      case Phase::kWrite: steps.add({who, index, Action::kWritten}); break;
      default: break;
    }
  };
  auto ofExecutor = [&](Who who, uint8_t index, const Thread& thread) {
    if (thread.phase == Phase::kSummoned || thread.phase == Phase::kWoken ||
        thread.phase == Phase::kTake) {
      steps.add({who, index, Action::kTake});
    }
    ofCarrier(who, index, thread);
  };

  // Input read ahead matters only to another request.
  auto offers = [&](uint8_t request) {
    steps.add({Who::kReader, 0, Action::kOffer, request});
    if (!requests_[request].ticket.transfer) {
      if (world.schedule.turns().lendable()) {
        steps.add({Who::kReader, 0, Action::kOfferWatchFails, request});
      }
      steps.add({Who::kReader, 0, Action::kOfferInputHeld, request});
    }
  };
  switch (world.reader.phase) {
    case Phase::kRead:
      if (world.read < longest_) {
        for (size_t request = 0; request < requests_.size(); ++request) offers(uint8_t(request));
      }
      steps.add({Who::kReader, 0, Action::kEndInput});
      break;
    case Phase::kReadAgain: offers(world.script[world.read]); break;
    case Phase::kKeptTransfer:
      steps.add({Who::kReader, 0, Action::kPassOn});
      steps.add({Who::kReader, 0, Action::kCarried});
      break;
    default: ofCarrier(Who::kReader, 0, world.reader); break;
  }
  // Two threads alike would lead to the same world.
  for (size_t i = 0; i < world.lenders.size(); ++i) {
    if (i > 0 && world.lenders[i] == world.lenders[i - 1]) continue;
    ofCarrier(Who::kLender, uint8_t(i), world.lenders[i]);
  }
  for (size_t i = 0; i < world.transferExecutors.size(); ++i) {
    if (i > 0 && world.transferExecutors[i] == world.transferExecutors[i - 1]) continue;
    ofExecutor(Who::kTransferExecutor, uint8_t(i), world.transferExecutors[i]);
  }
  ofExecutor(Who::kSequentialExecutor, 0, world.sequential);
  // A wake-up of the watcher that changes nothing is no event: left out, so
  // that a world where nothing else can happen is seen as the end it is.
  const auto changesAnything = [&](bool input) {
    ReadingTurns turns = world.schedule.turns();
    return turns.watcherWoke(input) != ReadingTurns::Turn::kWait ||
           !(turns == world.schedule.turns());
  };
  switch (world.watcher.phase) {
    case Phase::kWatcherArriving: steps.add({Who::kWatcher, 0, Action::kWatcherWaits}); break;
    // No input comes after the end, nor a wake-up for no reason: then only
    // the end can wake the watcher.
    case Phase::kWatching:
      if (world.reader.phase == Phase::kDone) break;
      if (changesAnything(true)) steps.add({Who::kWatcher, 0, Action::kInputArrives});
      if (changesAnything(false)) steps.add({Who::kWatcher, 0, Action::kWatcherWoke});
      break;
    case Phase::kWoken: steps.add({Who::kWatcher, 0, Action::kWatcherWoke}); break;
    default: break;
  }
  return steps;
}

std::string Model::take(World& world, Step step, std::string* log) const {
  Thread& thread = step.who == Who::kReader             ? world.reader
                   : step.who == Who::kLender           ? world.lenders[step.index]
                   : step.who == Who::kTransferExecutor ? world.transferExecutors[step.index]
                   : step.who == Who::kWatcher          ? world.watcher
                                                        : world.sequential;
  Move m{world, step.who, thread, log, {}, {}};
  if (log != nullptr) {
    static const char* const kWho[] = {"reader", "lender", "transfer executor",
                                       "sequential executor", "watcher"};
    *log += kWho[int(step.who)];
    if (step.who == Who::kLender) *log += " of " + number(thread.name);
    if (step.who == Who::kTransferExecutor) *log += " " + std::to_string(thread.name);
    *log += ": ";
  }
  switch (step.action) {
    case Action::kOffer:
    case Action::kOfferWatchFails:
    case Action::kOfferInputHeld: offer(m, step.action, step.request); break;
    case Action::kWatcherWaits:
    case Action::kInputArrives:
    case Action::kWatcherWoke: watcherStep(m, step.action); break;
    case Action::kPassOn: passOn(m); break;
    case Action::kEndInput:
      m.say("endInput()");
      world.schedule.endInput(m.wakes);
      world.reader.phase = Phase::kDone;
      break;
    case Action::kCarried: carried(m); break;
    case Action::kHandOver: handOver(m); break;
    case Action::kWritten: written(m); break;
    case Action::kTake: takeWork(m); break;
    case Action::kLearnFile: learnFile(m); break;
  }
  applyWakes(m);
  m.say("\n");
  // Threads that are alike are interchangeable: one order of them is kept.
  std::erase_if(world.lenders, [](const Thread& t) { return t.phase == Phase::kGone; });
  std::stable_sort(world.lenders.begin(), world.lenders.end());
  std::stable_sort(world.transferExecutors.begin(), world.transferExecutors.end());
  if (m.failure.empty()) m.failure = checkState(world);
  return m.failure;
}

void Model::offer(Move& m, Action action, uint8_t request) const {
  World& world = m.world;
  Schedule& schedule = world.schedule;
  const uint8_t arrival = uint8_t(world.read + 1);
  world.script[arrival - 1] = request;
  const Ticket& ticket = ticketOf(world, arrival);
  const bool inputHeld = action == Action::kOfferInputHeld;
  const bool dispatchFull = schedule.dispatchQueued() > limits_.dispatchQueue;
  const bool windowFull = schedule.live() == limits_.replyWindow;
  m.say("offer(" + requests_[request].names + ", " + (inputHeld ? "input held" : "no input held") +
        ") -> ");
  const Schedule::Offer offered = schedule.offer(ticket, inputHeld, m.wakes);
  if (offered.outcome == Offered::kFull) {
    m.say("kFull");
    if (!dispatchFull && !windowFull) {
      m.fail("the reader is told kFull with room in the dispatch queue and the window");
    }
    reached_.fullForDispatchQueueAlone |= dispatchFull && !windowFull;
    reached_.fullForWindowAlone |= windowFull && !dispatchFull;
    world.reader.phase = Phase::kStoppedReading;
    return;
  }
  if (offered.arrival != scheduleNumber(arrival)) {
    m.fail("request " + number(arrival) + " is numbered " + number(modelNumber(offered.arrival)));
    return;
  }
  world.read = arrival;
  world.status[arrival - 1] = Status::kQueued;
  auto goOn = [&] { world.reader.phase = Phase::kRead; };
  if (offered.outcome == Offered::kQueued) {
    m.say(number(arrival) + " kQueued");
    goOn();
    return;
  }
  m.say(number(arrival) + " kKept");
  if (ticket.transfer) {
    startTransfer(m, arrival);
    become(world.reader, Phase::kKeptTransfer, arrival);
    return;
  }
  // Kept with input read ahead, the request would wait for one that no
  // watcher sees arrive.
  if (inputHeld) m.fail("the reader keeps " + number(arrival) + " with input read ahead");
  if (action == Action::kOfferWatchFails) {
    m.say(", the watch fails, lendFailed()");
    schedule.lendFailed(offered.arrival, m.wakes);
    goOn();
    return;
  }
  startOther(m, arrival);
  m.say(", lent");
  world.lenders.push_back(Thread{.phase = Phase::kCarry, .arrival = arrival, .name = arrival});
  become(world.reader, Phase::kLent);
}

void Model::watcherStep(Move& m, Action action) const {
  World& world = m.world;
  Schedule& schedule = world.schedule;
  using Turn = ReadingTurns::Turn;
  Turn turn;
  if (action == Action::kWatcherWaits) {
    m.say("watcherWaits() -> ");
    turn = schedule.watcherWaits();
  } else {
    const bool input = action == Action::kInputArrives;
    m.say(input ? "input arrives, watcherWoke(input) -> " : "wakes, watcherWoke() -> ");
    turn = schedule.watcherWoke(input);
  }
  switch (turn) {
    case Turn::kWait:
      m.say("kWait");
      become(world.watcher, Phase::kWatching);
      break;
    case Turn::kTake:
      m.say("kTake");
      if (world.reader.phase != Phase::kLent)
        m.fail("the watcher takes the role while another reads");
      if (action != Action::kInputArrives) m.fail("the watcher takes the role with no input");
      reached_.watcherTookRole = true;
      become(world.reader, Phase::kRead);
      become(world.watcher, Phase::kIsReader);
      break;
    case Turn::kEnd:
      m.say("kEnd");
      if (world.reader.phase != Phase::kDone) m.fail("the watcher returns before the end of input");
      become(world.watcher, Phase::kGone);
      break;
  }
}

void Model::passOn(Move& m) const {
  World& world = m.world;
  const uint8_t arrival = world.reader.arrival;
  m.say("passOn(" + number(arrival) + ")");
  if (world.status[arrival - 1] != Status::kRunning) {
    m.fail(number(arrival) + " is passed on while " + nameOf(world.status[arrival - 1]));
  }
  // Back to kQueued, so that the executor that takes it later passes the same status and conflict
  // checks as for a request never kept.
  world.status[arrival - 1] = Status::kQueued;
  world.schedule.passOn(scheduleNumber(arrival), m.wakes);
  world.reader.phase = Phase::kRead;
}

// Serves the reader, lenders and executors alike through m.thread. The arrival stays in the
// thread, as handOver() needs it next.
void Model::carried(Move& m) const {
  const uint8_t arrival = m.thread.arrival;
  m.say("carried(" + number(arrival) + ")");
  Status& status = m.world.status[arrival - 1];
  if (status != Status::kRunning) m.fail(number(arrival) + " carried out while " + nameOf(status));
  status = Status::kCarried;
  m.world.schedule.carried(scheduleNumber(arrival), m.wakes);
  m.thread.phase = Phase::kHandOver;
}

void Model::learnFile(Move& m) const {
  const uint8_t arrival = m.thread.arrival;
  m.say("fileLearned(" + number(arrival) + ")");
  m.world.learned |= uint64_t(1) << (arrival - 1);
  m.world.schedule.fileLearned(scheduleNumber(arrival), *requestOf(m.world, arrival).learns,
                               m.wakes);
}

Request Model::reachOf(const World& world, uint8_t arrival) const {
  Request request = requestOf(world, arrival);
  if (request.learns && world.hasLearned(arrival)) {
    for (Footprint& footprint : request.footprints) footprint.file = request.learns;
  }
  return request;
}

void Model::handOver(Move& m) const {
  World& world = m.world;
  const uint8_t arrival = m.thread.arrival;
  const bool holder = m.thread.holdsBatch;
  const bool someoneWrites = countWriters(world) > 0;
  const Schedule::HandOver handed = world.schedule.handOver(scheduleNumber(arrival), m.wakes);
  m.say("handOver(" + number(arrival) + ") -> ");
  if (handed.outcome == Handed::kWait) {
    m.say("kWait");
    if (!someoneWrites) m.fail(number(arrival) + " waits for room while no thread writes");
    if (world.handedOverWhileWriting < limits_.handOversWhileWriting) {
      m.fail(number(arrival) + " waits for room after only " +
             std::to_string(world.handedOverWhileWriting) + " hand-overs");
    }
    reached_.handOversWhileWriting = true;
    m.thread.phase = Phase::kWaitForRoom;
    return;
  }
  Status& status = world.status[arrival - 1];
  if (status != Status::kCarried) m.fail(number(arrival) + " handed over while " + nameOf(status));
  status = Status::kHandedOver;
  if (handed.outcome == Handed::kHandedOver) {
    m.say("kHandedOver");
    // The holder's own hand-over takes room too, but is never refused it.
    if (someoneWrites && ++world.handedOverWhileWriting > limits_.handOversWhileWriting &&
        !holder) {
      m.fail(std::to_string(world.handedOverWhileWriting) +
             " replies handed over while one writes");
    }
    if (holder) {
      carryOnOrWrite(m);
      return;
    }
    doneWithRequest(m);
    return;
  }
  m.say("kWrite ");
  if (someoneWrites) m.fail("a second thread writes while one does");
  if (m.who == Who::kSequentialExecutor) {
    m.thread.holdsBatch = true;
    carryOnOrWrite(m);
    return;
  }
  startBatch(m, handed.batch);
}

void Model::carryOnOrWrite(Move& m) const {
  Schedule& schedule = m.world.schedule;
  if (!schedule.sequentialCarriesOnBeforeWriting()) {
    m.say(", writes first: batchToWrite() ");
    m.thread.holdsBatch = false;
    startBatch(m, schedule.batchToWrite());
    return;
  }
  m.say(", carries on: takeSequential() -> ");
  const Schedule::Take took = schedule.takeSequential(false, m.wakes);
  const uint32_t arrival = modelNumber(took.arrival);
  if (took.outcome != Took::kRequest || arrival < 1 || arrival > m.world.read) {
    m.fail("the sequential executor is told to carry on but is given nothing read");
    return;
  }
  m.say("kRequest " + number(arrival));
  reached_.sequentialCarriedOn = true;
  startOther(m, uint8_t(arrival));
  become(m.thread, Phase::kCarry, uint8_t(arrival));
  m.thread.holdsBatch = true;
}

void Model::startBatch(Move& m, const Schedule::Batch& batch) const {
  World& world = m.world;
  const uint32_t first = modelNumber(batch.first);
  m.say("[" + number(first) + " x" + std::to_string(batch.count) + "]");
  // Replies must go out in arrival order without gaps. With onWire at 3 a batch must start at #4;
  // if it holds 2 replies, onWire becomes 5 and the next must start at #6.
  if (first != uint32_t(world.onWire + 1)) {
    m.fail("a batch starts at " + number(first) + " while " + number(world.onWire + 1) +
           " is the next reply due");
    return;
  }
  if (batch.count == 0 || batch.count > limits_.repliesPerWrite) {
    m.fail("a batch of " + std::to_string(batch.count) + " replies");
    return;
  }
  reached_.repliesPerWrite |= batch.count == limits_.repliesPerWrite;
  for (uint32_t arrival = first; arrival < first + batch.count; ++arrival) {
    // Checked before the status is touched, as arrivals beyond world.read have no request behind
    // them and could run past the array.
    if (arrival > world.read) {
      m.fail("a batch holds " + number(arrival) + ", which was not read");
      return;
    }
    Status& status = world.status[arrival - 1];
    if (status != Status::kHandedOver) {
      m.fail("reply " + number(arrival) + " goes on the wire while " + nameOf(status));
    }
    status = Status::kOnWire;
  }
  world.onWire = uint8_t(world.onWire + batch.count);
  m.thread.phase = Phase::kWrite;
  m.thread.batchFirst = uint8_t(first);
  m.thread.batchCount = uint8_t(batch.count);
}

void Model::written(Move& m) const {
  World& world = m.world;
  // A request written has no more say in what happens: forgetting what it
  // was lets scripts that differ only in requests long answered meet.
  for (int i = 0; i < m.thread.batchCount; ++i) {
    world.status[m.thread.batchFirst - 1 + i] = Status::kWritten;
    world.script[m.thread.batchFirst - 1 + i] = 0;
    world.learned &= ~(uint64_t(1) << (m.thread.batchFirst - 1 + i));
  }
  world.written = uint8_t(world.written + m.thread.batchCount);
  world.handedOverWhileWriting = 0;
  m.say("wrote " + number(m.thread.batchFirst) + " x" + std::to_string(m.thread.batchCount) +
        ", written() -> ");
  const Schedule::Batch batch = world.schedule.written(m.wakes);
  if (batch.count == 0) {
    m.say("done");
    doneWithRequest(m);
    return;
  }
  startBatch(m, batch);
}

void Model::doneWithRequest(Move& m) const {
  switch (m.who) {
    case Who::kReader: become(m.thread, Phase::kRead); break;
    case Who::kLender: {
      const bool holds = m.world.schedule.takeBack();
      m.say(holds ? ", takeBack() -> holds the role" : ", takeBack() -> the role is taken");
      if (holds) {
        if (m.world.reader.phase != Phase::kLent) {
          m.fail("a lender takes the role back while another reads");
        }
        become(m.world.reader, Phase::kRead);
      } else {
        if (m.world.watcher.phase != Phase::kIsReader) {
          m.fail("a lender finds the role taken while no watcher took it");
        }
        reached_.lenderFoundRoleTaken = true;
        become(m.world.watcher, Phase::kWatcherArriving);
      }
      become(m.thread, Phase::kGone);
      break;
    }
    default: become(m.thread, Phase::kTake); break;
  }
}

void Model::takeWork(Move& m) const {
  Schedule& schedule = m.world.schedule;
  const bool transfers = m.who == Who::kTransferExecutor;
  const bool arriving = m.thread.phase == Phase::kSummoned;
  if (m.thread.phase == Phase::kWoken) {
    m.say("awoke(), ");
    // A woken executor reports that it is awake before it asks for work, both within one step, so
    // no other thread can come between the two calls.
    transfers ? schedule.transferExecutorAwoke() : schedule.sequentialExecutorAwoke();
  }
  m.say(std::string(transfers ? "takeTransfer(" : "takeSequential(") +
        (arriving ? "arriving" : "") + ") -> ");
  const Schedule::Take took = transfers ? schedule.takeTransfer(arriving, m.wakes)
                                        : schedule.takeSequential(arriving, m.wakes);
  const uint32_t arrival = modelNumber(took.arrival);
  switch (took.outcome) {
    case Took::kRequest:
      m.say("kRequest " + number(arrival));
      // Returns at once, because the checks below would index the script and status arrays with
      // this number.
      if (arrival < 1 || arrival > m.world.read) {
        m.fail("an executor takes " + number(arrival) + ", which was not read");
        return;
      }
      // The queue holds the latest arrivals, counted here after the take. With 7 read and 2 still
      // queued, #6 and #7 have not been dispatched, so #5 is the highest an executor may have.
      if (arrival > m.world.read - m.world.schedule.dispatchQueued()) {
        m.fail("an executor takes " + number(arrival) + ", still in the dispatch queue");
      }
      transfers ? startTransfer(m, uint8_t(arrival)) : startOther(m, uint8_t(arrival));
      become(m.thread, Phase::kCarry, uint8_t(arrival));
      break;
    case Took::kSleep:
      m.say("kSleep");
      become(m.thread, Phase::kAsleep);
      break;
    case Took::kStop:
      m.say("kStop");
      become(m.thread, Phase::kGone);
      break;
  }
}

void Model::startTransfer(Move& m, uint8_t arrival) const {
  const World& world = m.world;
  if (!ticketOf(world, arrival).transfer) {
    m.fail(number(arrival) + " is started as a transfer but is not one");
    return;
  }
  Status& status = m.world.status[arrival - 1];
  if (status != Status::kQueued) m.fail(number(arrival) + " is started while " + nameOf(status));
  failIfConflicting(m, arrival);
  status = Status::kRunning;
}

void Model::failIfConflicting(Move& m, uint8_t arrival) const {
  // Being carried out is enough for an earlier request to stop holding this one back; its reply
  // need not be written yet.
  if (const uint8_t earlier = conflictingEarlier(m.world, arrival, Status::kCarried)) {
    m.fail(number(arrival) + " starts while " + number(earlier) + ", which it must follow, is " +
           nameOf(m.world.status[earlier - 1]));
  }
}

void Model::startOther(Move& m, uint8_t arrival) const {
  const World& world = m.world;
  if (ticketOf(world, arrival).transfer) {
    m.fail("transfer " + number(arrival) + " is started as another request");
    return;
  }
  Status& status = m.world.status[arrival - 1];
  if (status != Status::kQueued) m.fail(number(arrival) + " is started while " + nameOf(status));
  failIfConflicting(m, arrival);
  status = Status::kRunning;
}

void Model::applyWakes(Move& m) const {
  World& world = m.world;
  const Schedule::Wakes& wakes = m.wakes;
  auto note = [&](const char* what, int count) {
    if (count > 0)
      m.say(std::string(" {") + what + (count > 1 ? " x" + std::to_string(count) : "") + "}");
  };
  note("wake reader", wakes.reader);
  note("wake transfer executor", wakes.transferExecutors);
  note("wake all transfer executors", wakes.allTransferExecutors);
  note("wake sequential executor", wakes.sequentialExecutor);
  note("summon transfer executor", wakes.summonTransferExecutors);
  note("summon sequential executor", wakes.summonSequentialExecutor);
  note("room to hand over", wakes.handOverRoom);
  note("summon watcher", wakes.summonWatcher);
  note("wake watcher", wakes.watcher);

  if (wakes.reader && world.reader.phase == Phase::kStoppedReading) {
    world.reader.phase = Phase::kReadAgain;
  }
  // A signal finds a sleeper, or is lost.
  int signals = wakes.transferExecutors;
  int summons = wakes.summonTransferExecutors;
  for (Thread& executor : world.transferExecutors) {
    if (executor.phase == Phase::kAsleep && (wakes.allTransferExecutors || signals > 0)) {
      if (!wakes.allTransferExecutors) --signals;
      executor.phase = Phase::kWoken;
    } else if (executor.phase == Phase::kAbsent && summons > 0) {
      --summons;
      executor.phase = Phase::kSummoned;
    }
  }
  if (summons > 0) m.fail("a transfer executor is summoned with none left in the pool");
  if (wakes.sequentialExecutor && world.sequential.phase == Phase::kAsleep) {
    world.sequential.phase = Phase::kWoken;
  }
  if (wakes.summonSequentialExecutor) {
    if (world.sequential.phase != Phase::kAbsent && world.sequential.phase != Phase::kGone) {
      m.fail("a second sequential executor is summoned");
    }
    world.sequential.phase = Phase::kSummoned;
  }
  if (wakes.summonWatcher) {
    if (world.watcher.phase != Phase::kAbsent) m.fail("a second watcher is summoned");
    world.watcher.phase = Phase::kWatcherArriving;
  }
  if (wakes.watcher && world.watcher.phase == Phase::kWatching) world.watcher.phase = Phase::kWoken;
  if (wakes.handOverRoom) {
    forEachThread(world, [](Thread& t) {
      if (t.phase == Phase::kWaitForRoom) t.phase = Phase::kHandOver;
    });
  }
}

}  // namespace sftpserver::every_order
