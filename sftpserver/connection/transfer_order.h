// Keeps reads and writes of overlapping bytes of one file in arrival order.
//
// A read or write goes on only once every earlier one on the same file
// (the same device and inode, whichever handle it came through) whose byte
// range overlaps its own has finished, where at least one of the two is a
// write; a read also waits for a write further on in the file, and a write
// for a read before it, since the write may move the end of the file. Others
// go on at once, several at a time. A transfer that must wait
// is held here, off the executors, so it keeps no executor from an earlier
// one; and since it waits only for earlier transfers, the earliest in
// flight can always go on.
//
// Threads: not thread-safe; the dispatcher uses it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sftpserver/base/ring.h"
#include "sftpserver/connection/queued_request.h"

namespace sftpserver {

class TransferOrder {
 public:
  // Room for this many transfers in flight is made once, so that the usual
  // number allocates nothing.
  explicit TransferOrder(size_t expectedInFlight) { inFlight_.reserve(expectedInFlight); }
  TransferOrder(const TransferOrder&) = delete;
  TransferOrder& operator=(const TransferOrder&) = delete;

  // Records a transfer as in flight, in arrival order. Gives it back when it
  // may go on now; keeps it, and gives nothing, when it must wait. A
  // transfer without a range goes on at once and is not recorded.
  std::optional<QueuedRequest> admit(QueuedRequest transfer);

  // Records that the recorded transfer `arrival` has finished, and appends
  // to `ready` the waiting ones that may go on now, in arrival order.
  void finish(uint32_t arrival, Ring<QueuedRequest>& ready);

  // Transfers kept because they wait for an earlier one.
  size_t waiting() const { return waiting_; }

 private:
  struct InFlight {
    uint32_t arrival = 0;
    TransferRange range;
    uint32_t waitsFor = 0;  // earlier transfers in flight that it overlaps
    std::optional<QueuedRequest> held;
  };

  // In arrival order.
  std::vector<InFlight> inFlight_;
  size_t waiting_ = 0;
};

}  // namespace sftpserver
