#include "sftpserver/connection/engine.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <variant>

#include "sftpserver/base/protocol.h"
#include "sftpserver/connection/dispatcher.h"
#include "sftpserver/connection/version_reply.h"
#include "sftpserver/requests/files.h"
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
      sequencer_(writer_),
      ownPool_(pool == nullptr ? std::make_unique<ExecutorPool>() : nullptr),
      pool_(pool != nullptr ? pool : ownPool_.get()),
      dispatcher_(sequencer_, pool_),
      packets_(stream),
      role_(stream.inputDescriptor()) {}

std::optional<TransferRange> Engine::transferRange(const Request& request) {
  // Ends past 2^64 are cut there; such offsets fail anyway.
  const auto range = [&](std::string_view handle, uint64_t offset, uint64_t length,
                         bool write) -> std::optional<TransferRange> {
    std::optional<FileIdentity> file = context_.openFiles().identityOf(handle);
    const uint64_t end = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    return TransferRange{file, offset, end, write};
  };
  if (const auto* read = std::get_if<ReadRequest>(&request)) {
    return range(read->handle, read->offset, std::min<uint64_t>(read->length, kMaxReadLength),
                 false);
  }
  if (const auto* write = std::get_if<WriteRequest>(&request)) {
    return range(write->handle, write->offset, write->data.size(), true);
  }
  return std::nullopt;
}

void Engine::carryOutAndAnswer(QueuedRequest queued, bool transfer) {
  const uint32_t arrival = queued.arrival;
  Reply reply = std::holds_alternative<InitRequest>(queued.request)
                    ? buildVersionReply()
                    : carryOut(context_, queued.request);
  if (transfer) dispatcher_.carried(queued);
  // The packet is no longer needed: its storage goes before the reply waits
  // for its turn.
  queued = {};
  sequencer_.handOver(arrival, std::move(reply));
}

void Engine::carryOutOnReader(QueuedRequest transfer) {
  std::optional<Reply> reply = tryCarryOutWithoutWaiting(context_, transfer.request);
  if (!reply) {
    dispatcher_.handOff(std::move(transfer));
    return;
  }
  const uint32_t arrival = transfer.arrival;
  transfer = {};
  sequencer_.handOver(arrival, std::move(*reply));
  dispatcher_.answeredByReader(arrival, true);
}

bool Engine::carryOutWhileOthersRead(QueuedRequest other) {
  if (!role_.lend()) {
    dispatcher_.handOff(std::move(other));
    return true;
  }
  if (!watcherSummoned_) {
    watcherSummoned_ = true;
    pool_->summon(ExecutorRole::kWatcher);
  }
  const uint32_t arrival = other.arrival;
  carryOutAndAnswer(std::move(other), false);
  dispatcher_.answeredByReader(arrival, false);
  return role_.takeBack();
}

Engine::Turn Engine::readRequests() {
  for (;;) {
    Packet packet;
    const ReadOutcome outcome = packets_.next(packet);
    if (outcome == ReadOutcome::kEndOfInput) return endInput({});
    std::optional<Request> request;
    if (outcome == ReadOutcome::kPacket) request = decodeRequest(packet);
    // Malformed input is never answered; it ends the connection.
    if (!request) return endInput(Error::protocolStatus(SSH_FX_BAD_MESSAGE));
    std::optional<TransferRange> range = transferRange(*request);
    QueuedRequest queued{nextArrival_++, std::move(packet), std::move(*request), std::move(range)};
    if (!queued.range && (packets_.holdsInput() || !role_.mayLend())) {
      // The next request is already here, or no other thread could read
      // while this one carried it out: reading it must not wait.
      dispatcher_.queue(std::move(queued));
    } else if (std::optional<QueuedRequest> kept = dispatcher_.queueOrKeep(std::move(queued))) {
      if (kept->range) {
        carryOutOnReader(std::move(*kept));
      } else if (!carryOutWhileOthersRead(std::move(*kept))) {
        return Turn::kPassedOn;
      }
    }
  }
}

Engine::Turn Engine::endInput(Status ended) {
  ended_ = std::move(ended);
  dispatcher_.endInput();
  role_.end();
  return Turn::kEnded;
}

void Engine::runTransferExecutor() noexcept {
  for (std::optional<QueuedRequest> queued = dispatcher_.takeTransfer(false); queued;
       queued = dispatcher_.takeTransfer(true)) {
    carryOutAndAnswer(std::move(*queued), true);
  }
}

void Engine::runSequentialExecutor() noexcept {
  while (std::optional<QueuedRequest> queued = dispatcher_.takeSequential()) {
    carryOutAndAnswer(std::move(*queued), false);
  }
}

void Engine::runWatcher() noexcept {
  while (role_.awaitTurn() && readRequests() == Turn::kPassedOn) {
  }
}

Status Engine::serve() {
  pool_->start(*this);
  while (readRequests() == Turn::kPassedOn && role_.awaitTurn()) {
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
