#include "sftpserver/connection/engine.h"

#include <optional>
#include <thread>
#include <vector>

#include "sftpserver/connection/bounded_queue.h"
#include "sftpserver/connection/packet_reader.h"
#include "sftpserver/connection/protocol.h"
#include "sftpserver/connection/request_decoder.h"
#include "sftpserver/requests/handlers.h"

namespace sftpserver {
namespace {

// A decoded request with its place in arrival order. The request views the
// packet's bytes, which it owns.
struct QueuedRequest {
  uint32_t arrival;
  Packet packet;
  Request request;
};

using RequestQueue = BoundedQueue<QueuedRequest>;

}  // namespace

Result<std::unique_ptr<Engine>> Engine::create(Stream& stream, std::string_view workingDirectory) {
  return std::unique_ptr<Engine>(new Engine(stream, workingDirectory));
}

Engine::Engine(Stream& stream, std::string_view workingDirectory)
    : stream_(stream), context_(workingDirectory), writer_(stream), sequencer_(writer_) {}

Engine::~Engine() {
  sequencer_.stop();
  sequencer_.join();
}

Status Engine::serve() {
  RequestQueue dispatchQueue(kDispatchQueueCapacity);
  RequestQueue transferQueue(kTransferQueueCapacity);
  RequestQueue sequentialHandoff(0);

  const auto execute = [this](RequestQueue& queue, bool transfers) noexcept {
    RequestQueue::Consumer consumer(queue);
    while (std::optional<QueuedRequest> queued = consumer.pop()) {
      const uint32_t arrival = queued->arrival;
      Reply reply = carryOut(context_, queued->request);
      queued.reset();  // the packet is no longer needed
      sequencer_.handOver(arrival, std::move(reply));
      if (transfers) transfers_.lower();
    }
  };

  std::thread dispatcher([&]() noexcept {
    RequestQueue::Consumer consumer(dispatchQueue);
    while (std::optional<QueuedRequest> queued = consumer.pop()) {
      const bool transfer = isTransfer(queued->request);
      // Every other request waits for the reads and writes before it: a CLOSE
      // must find no transfer still using its file, and a truncation, a
      // change of times or a rename sent after a write must not be undone by
      // that write finishing later.
      if (transfer) {
        transfers_.raise();
      } else {
        transfers_.waitForZero();
      }
      sequencer_.registerRequest(queued->arrival);
      (transfer ? transferQueue : sequentialHandoff).push(std::move(*queued));
    }
    transferQueue.close();
    sequentialHandoff.close();
  });

  std::vector<std::thread> executors;
  executors.reserve(kTransferExecutors + 1);
  for (int i = 0; i < kTransferExecutors; ++i) {
    executors.emplace_back([&] { execute(transferQueue, true); });
  }
  executors.emplace_back([&] { execute(sequentialHandoff, false); });

  // The reader.
  Status ended;
  for (uint32_t arrival = 1;; ++arrival) {
    Packet packet;
    const ReadOutcome outcome = readPacket(stream_, packet);
    if (outcome == ReadOutcome::kEndOfInput) break;
    std::optional<Request> request;
    if (outcome == ReadOutcome::kPacket) request = decodeRequest(packet);
    if (!request) {
      // Malformed input is never answered; it ends the connection.
      ended = Error::protocolStatus(SSH_FX_BAD_MESSAGE);
      break;
    }
    dispatchQueue.push(QueuedRequest{arrival, std::move(packet), std::move(*request)});
  }

  // End of connection: everything read is carried out and answered.
  dispatchQueue.close();
  for (std::thread& executor : executors) executor.join();
  // Nothing can use a handle any more; what the client left open is closed
  // without a word to it.
  context_.openFiles().closeAll();
  dispatcher.join();
  // Every request registered has handed over its reply: the executors that
  // carry them out have ended.
  sequencer_.stop();
  sequencer_.join();
  return ended;
}

Status Engine::close() { return writer_.close(); }

}  // namespace sftpserver
