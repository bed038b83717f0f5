#include "sftpserver/connection/transfer_order.h"

#include <utility>

namespace sftpserver {
namespace {

// Whether one of the two must wait for the other. A range whose file is
// unknown may be on any file. Two writes conflict where they overlap. A
// read and a write conflict also where the read lies wholly before the
// write: a write past the end of the file moves the end, so the read gives
// all its bytes or stops short at the end depending on which goes first.
bool conflict(const TransferRange& a, const TransferRange& b) {
  if (!a.write && !b.write) return false;
  if (a.file && b.file && *a.file != *b.file) return false;
  if (a.write && b.write) return a.begin < b.end && b.begin < a.end;
  const TransferRange& read = a.write ? b : a;
  const TransferRange& write = a.write ? a : b;
  // A write of nothing changes nothing, the end of the file included.
  return write.begin < write.end && read.begin < write.end;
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
