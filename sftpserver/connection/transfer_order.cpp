#include "sftpserver/connection/transfer_order.h"

namespace sftpserver {

// A range whose file is unknown may be on any file. Two writes conflict
// where they overlap. A read and a write conflict also where the read lies
// wholly before the write: a write past the end of the file moves the end,
// so the read gives all its bytes or stops short at the end depending on
// which goes first. Two writes of a file whose file system takes writes in
// order conflict wherever they lie.
bool transfersConflict(const TransferRange& a, const TransferRange& b) {
  if (!a.write && !b.write) return false;
  if (a.file && b.file && *a.file != *b.file) return false;
  if (a.write && b.write) {
    const bool inOrder = (a.file && a.file->writesInOrder) || (b.file && b.file->writesInOrder);
    return inOrder || (a.begin < b.end && b.begin < a.end);
  }
  const TransferRange& read = a.write ? b : a;
  const TransferRange& write = a.write ? a : b;
  // A write of nothing changes nothing, the end of the file included.
  return write.begin < write.end && read.begin < write.end;
}

bool TransferOrder::admit(uint32_t arrival, const TransferRange& range, bool heldByOther) {
  Unfinished entry{arrival, range, 0, false, heldByOther};
  for (const Unfinished& earlier : unfinished_) {
    if (transfersConflict(earlier.range, entry.range)) ++entry.waitsFor;
  }
  entry.held = entry.waitsFor != 0 || heldByOther;
  if (entry.held) ++held_;
  if (heldByOther) ++heldByOther_;
  unfinished_.push_back(entry);
  return !entry.held;
}

std::optional<uint32_t> TransferOrder::releaseFollowing(uint32_t last, size_t taken) {
  size_t at = 0;
  while (at < unfinished_.size() && unfinished_[at].arrival != last) ++at;
  if (at == unfinished_.size()) return std::nullopt;
  const TransferRange& end = unfinished_[at].range;
  if (!end.write || !end.file || !end.file->writesInOrder) return std::nullopt;
  for (size_t later = at + 1; later < unfinished_.size(); ++later) {
    Unfinished& entry = unfinished_[later];
    // Each of the `taken` writes, `last` included, conflicts with it; it
    // conflicts with no other unfinished transfer.
    if (entry.range.file != end.file || !transfersConflict(end, entry.range)) continue;
    if (!entry.held || entry.heldByOther || !entry.range.write || entry.range.begin != end.end ||
        entry.waitsFor != taken) {
      return std::nullopt;
    }
    entry.held = false;
    --held_;
    return entry.arrival;
  }
  return std::nullopt;
}

bool TransferOrder::finish(uint32_t arrival, Ring<uint32_t>& ready) {
  size_t at = 0;
  while (at < unfinished_.size() && unfinished_[at].arrival != arrival) ++at;
  if (at == unfinished_.size()) return false;
  const TransferRange finished = unfinished_[at].range;
  unfinished_.erase(unfinished_.begin() + at);
  // Only later transfers can have waited for it; they sit behind it.
  for (size_t later = at; later < unfinished_.size(); ++later) {
    Unfinished& entry = unfinished_[later];
    if (!transfersConflict(finished, entry.range)) continue;
    if (--entry.waitsFor == 0 && entry.held && !entry.heldByOther) {
      entry.held = false;
      ready.pushBack(entry.arrival);
      --held_;
    }
  }
  return true;
}

}  // namespace sftpserver
