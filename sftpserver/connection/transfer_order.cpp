#include "sftpserver/connection/transfer_order.h"

#include <utility>

namespace sftpserver {
namespace {

// Whether one of the two must wait for the other.
bool conflict(const TransferRange& a, const TransferRange& b) {
  return (a.write || b.write) && a.file == b.file && a.begin < b.end && b.begin < a.end;
}

}  // namespace

std::optional<QueuedRequest> TransferOrder::admit(QueuedRequest transfer) {
  if (!transfer.range) return transfer;
  InFlight entry{transfer.arrival, *transfer.range, 0, std::nullopt};
  for (const InFlight& earlier : inFlight_) {
    if (conflict(earlier.range, entry.range)) ++entry.waitsFor;
  }
  if (entry.waitsFor == 0) {
    inFlight_.push_back(std::move(entry));
    return transfer;
  }
  entry.held.emplace(std::move(transfer));
  inFlight_.push_back(std::move(entry));
  ++waiting_;
  return std::nullopt;
}

void TransferOrder::finish(uint32_t arrival, Ring<QueuedRequest>& ready) {
  size_t at = 0;
  while (at < inFlight_.size() && inFlight_[at].arrival != arrival) ++at;
  if (at == inFlight_.size()) return;
  const TransferRange finished = inFlight_[at].range;
  inFlight_.erase(inFlight_.begin() + at);
  // Only later transfers can have waited for it; they sit behind it.
  for (size_t later = at; later < inFlight_.size(); ++later) {
    InFlight& entry = inFlight_[later];
    if (!conflict(finished, entry.range)) continue;
    if (--entry.waitsFor == 0 && entry.held) {
      ready.pushBack(std::move(*entry.held));
      entry.held.reset();
      --waiting_;
    }
  }
}

}  // namespace sftpserver
