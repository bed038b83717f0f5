#include "sftpserver/connection/engine.h"

#include <cstdint>
#include <optional>
#include <variant>

#include "sftpserver/base/protocol.h"
#include "sftpserver/connection/ticket.h"
#include "sftpserver/requests/handlers.h"
#include "sftpserver/wire/packet_reader.h"
#include "sftpserver/wire/request_decoder.h"

namespace sftpserver {

Result<std::unique_ptr<Engine>> Engine::create(Stream& stream, std::string_view workingDirectory,
                                               ExecutorPool* pool) {
  return std::unique_ptr<Engine>(new Engine(stream, workingDirectory, pool));
}

Engine::Engine(Stream& stream, std::string_view workingDirectory, ExecutorPool* pool)
    : context_(workingDirectory),
      writer_(stream),
      ownPool_(pool == nullptr ? std::make_unique<ExecutorPool>() : nullptr),
      pool_(pool != nullptr ? pool : ownPool_.get()),
      input_(stream.inputDescriptor()),
      runner_(writer_, *pool_, input_),
      packets_(stream) {}

namespace {

// Tells the runner the file of the request it is made for.
class LearnerFor final : public FileLearner {
 public:
  LearnerFor(ScheduleRunner& runner, uint32_t arrival) : runner_(runner), arrival_(arrival) {}
  void learned(const FileIdentity& file) override { runner_.fileLearned(arrival_, file); }

 private:
  ScheduleRunner& runner_;
  const uint32_t arrival_;
};

}  // namespace

Reply Engine::carryOutOther(uint32_t arrival, const Request& request) {
  LearnerFor learner(runner_, arrival);
  return carryOut(context_, request, &learner);
}

void Engine::carryOutAndFinish(QueuedRequest queued) {
  const uint32_t arrival = queued.arrival;
  Reply reply = carryOut(context_, queued.request);  // a transfer: no file to learn
  // The packet is no longer needed: its storage goes before the reply waits
  // for its turn.
  queued = {};
  runner_.finish(arrival, std::move(reply));
}

bool Engine::joinsRun(const Request& request, const Ticket& ticket) const {
  if (run_.empty() || run_.size() == kMaxRun || !ticket.transfer) return false;
  const auto handleOf = [](const Request& transfer) {
    const auto* read = std::get_if<ReadRequest>(&transfer);
    return read != nullptr ? read->handle : std::get<WriteRequest>(transfer).handle;
  };
  const Request& first = run_.front().request;
  if (ticket.range.write != std::holds_alternative<WriteRequest>(first) ||
      ticket.range.begin != runEnd_ || handleOf(request) != handleOf(first)) {
    return false;
  }
  // Replies held back in a run are replies the client waits for. It is
  // kept busy only while it is seen to have sent at least as many more as
  // the run holds: a client with few requests in flight would otherwise
  // wait for every run, where it could have worked on the first reply
  // while the server read the next. A WRITE's reply is a short status, and
  // what is read ahead holds two whole WRITEs at most: one seen behind it
  // is enough.
  const size_t wanted = ticket.range.write ? 1 : run_.size();
  return packets_.wholePacketsHeld(wanted) >= wanted;
}

void Engine::carryOutKept() {
  if (run_.empty()) return;
  const Request* requests[kMaxRun];
  std::optional<Reply> replies[kMaxRun];
  for (size_t i = 0; i < run_.size(); ++i) requests[i] = &run_[i].request;
  tryCarryOutRunWithoutWaiting(context_, {requests, run_.size()}, {replies, run_.size()});
  uint32_t arrivals[kMaxRun];
  Reply answered[kMaxRun];
  size_t count = 0;
  for (size_t i = 0; i < run_.size(); ++i) {
    if (!replies[i]) {
      // It would wait for storage: an executor carries it out.
      runner_.passOn(std::move(run_[i]));
      continue;
    }
    arrivals[count] = run_[i].arrival;
    answered[count++] = std::move(*replies[i]);
  }
  // The packets are no longer needed: their storage goes before the
  // replies wait for their turn.
  run_.clear();
  runner_.finishRun({arrivals, count}, {answered, count});
}

bool Engine::carryOutWhileOthersRead(QueuedRequest other) {
  const uint32_t arrival = other.arrival;
  Reply reply = carryOutOther(arrival, other.request);
  other = {};
  return runner_.finishLent(arrival, std::move(reply));
}

Engine::Turn Engine::readRequests() {
  for (;;) {
    // Before a read that may wait for the client, which may be waiting for
    // the replies of the transfers kept.
    if (!packets_.holdsPacket()) carryOutKept();
    Packet packet;
    const ReadOutcome outcome = packets_.next(packet);
    if (outcome == ReadOutcome::kEndOfInput) return endInput({});
    // Malformed input is never answered; it ends the connection, as a
    // failed read does.
    if (outcome == ReadOutcome::kFailure) return endInput(packets_.failure());
    std::optional<Request> request = decodeRequest(packet);
    if (!request) return endInput(Error::protocolStatus(SSH_FX_BAD_MESSAGE));
    const Ticket ticket = ticketFor(footprintOf(*request, context_.openFiles()));
    if (!joinsRun(*request, ticket)) carryOutKept();
    QueuedRequest queued{0, std::move(packet), std::move(*request)};
    // Input read ahead is a request that no watcher would see arrive.
    const bool inputHeld = packets_.holdsInput();
    Schedule::Offered offered = runner_.offerInPlace(queued, ticket, inputHeld, run_.empty());
    if (offered == Schedule::Offered::kFull) {
      carryOutKept();
      offered = runner_.offerInPlace(queued, ticket, inputHeld, true);
    }
    if (offered == Schedule::Offered::kQueued) continue;
    if (ticket.transfer) {
      // Carried out once no adjacent one follows without a wait.
      runEnd_ = ticket.range.end;
      run_.push_back(std::move(queued));
    } else if (!carryOutWhileOthersRead(std::move(queued))) {
      return Turn::kPassedOn;
    }
  }
}

Engine::Turn Engine::endInput(Status ended) {
  carryOutKept();
  ended_ = std::move(ended);
  runner_.endInput();
  return Turn::kEnded;
}

void Engine::runTransferExecutor() noexcept {
  std::vector<QueuedRequest> run;
  run.reserve(kMaxRun);
  for (bool taken = runner_.takeTransfers(true, run, kMaxRun); taken;
       taken = runner_.takeTransfers(false, run, kMaxRun)) {
    if (run.size() == 1) {
      carryOutAndFinish(std::move(run.front()));
      continue;
    }
    const Request* requests[kMaxRun];
    Reply replies[kMaxRun];
    uint32_t arrivals[kMaxRun];
    for (size_t i = 0; i < run.size(); ++i) {
      requests[i] = &run[i].request;
      arrivals[i] = run[i].arrival;
    }
    carryOutRun(context_, {requests, run.size()}, {replies, run.size()});
    const size_t count = run.size();
    run.clear();
    runner_.finishRun({arrivals, count}, {replies, count});
  }
}

void Engine::runSequentialExecutor() noexcept {
  std::optional<QueuedRequest> queued = runner_.takeSequential(true);
  while (queued) {
    const uint32_t arrival = queued->arrival;
    Reply reply = carryOutOther(arrival, queued->request);
    // The packet goes before the reply waits for its turn.
    queued.reset();
    queued = runner_.finishSequential(arrival, std::move(reply));
    if (!queued) queued = runner_.takeSequential(false);
  }
}

void Engine::runWatcher() noexcept {
  while (runner_.awaitTurn() && readRequests() == Turn::kPassedOn) {
  }
}

Status Engine::serve() {
  pool_->start(*this);
  while (readRequests() == Turn::kPassedOn && runner_.awaitTurn()) {
  }

  // End of connection: everything read is carried out and answered; each
  // reply is written by the thread that completes the run of ready replies,
  // so all are written once the pool's threads are back.
  pool_->finish();
  // Nothing can use a handle any more; what the client left open is closed
  // without a word to it.
  context_.openFiles().closeAll();
  return ended_;
}

Status Engine::close() { return writer_.close(); }

}  // namespace sftpserver
