// Keeps reads and writes of overlapping bytes of one file in arrival order.
//
// A read or write goes on only once every earlier one on the same file
// (the same device and inode, whichever handle it came through) whose byte
// range overlaps its own has finished, where at least one of the two is a
// write; a read also waits for a write further on in the file, and a write
// for a read before it, since the write may move the end of the file. On a
// file system that takes one write at a time, every write waits for the
// earlier writes of the file (FileIdentity::writesInOrder). Others
// go on at once, several at a time. A transfer that must wait is held here,
// off the executors, so it keeps no executor from an earlier one. It may
// also be held for an earlier request other than a transfer (the Schedule
// says which, and when it lets go); that request waits for no transfer, so
// the earliest unfinished transfer can always go on once it is done.
//
// Threads: not thread-safe; part of the Schedule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sftpserver/base/file_identity.h"
#include "sftpserver/base/ring.h"

namespace sftpserver {

// The bytes of one file that a read or write touches: [begin, end). The
// file is unknown when the handle was not open when the request was read
// (a client that sends a transfer on the handle it expects an OPEN sent
// just before to give); such a range is taken to be on every file.
struct TransferRange {
  std::optional<FileIdentity> file;
  uint64_t begin = 0;
  uint64_t end = 0;
  bool write = false;
  bool operator==(const TransferRange&) const = default;
};

// Whether one of two transfers must wait for the other.
bool transfersConflict(const TransferRange& a, const TransferRange& b);

class TransferOrder {
 public:
  // Room for this many unfinished transfers is made once, so that the usual
  // number allocates nothing.
  explicit TransferOrder(size_t expectedUnfinished) { unfinished_.reserve(expectedUnfinished); }

  // Records transfer `arrival` as unfinished, in arrival order. True when it
  // may go on now; false when it is held until an earlier one finishes, or
  // (`heldByOther`) until releaseFromOther() lets it go as well.
  bool admit(uint32_t arrival, const TransferRange& range, bool heldByOther = false);

  // Lets go, from being held for a request other than a transfer, every
  // transfer for which `stillHeld(range)` is false; appends to `ready`
  // those of them that wait for nothing else, in arrival order.
  template <typename StillHeld>
  void releaseFromOther(StillHeld stillHeld, Ring<uint32_t>& ready) {
    for (size_t at = 0; heldByOther_ != 0 && at < unfinished_.size(); ++at) {
      Unfinished& entry = unfinished_[at];
      if (!entry.heldByOther || stillHeld(entry.range)) continue;
      entry.heldByOther = false;
      --heldByOther_;
      if (entry.waitsFor == 0) {
        entry.held = false;
        --held_;
        ready.pushBack(entry.arrival);
      }
    }
  }

  // Records that transfer `arrival` has finished, and appends to `ready`
  // those held that may go on now, in arrival order. False, and nothing
  // changed, when `arrival` is not unfinished here.
  bool finish(uint32_t arrival, Ring<uint32_t>& ready);

  // The transfer held that follows `last` in the file and waits for
  // nothing but `last` and the `taken` transfers before it, when those are
  // writes of a file that takes writes in order: it may be carried out
  // with them, after them in one call. It is no longer held. None when
  // there is no such transfer.
  std::optional<uint32_t> releaseFollowing(uint32_t last, size_t taken);

  // Transfers held because they wait for an earlier one.
  size_t waiting() const { return held_; }

  bool operator==(const TransferOrder&) const = default;
  // Feeds the state to `hash`, for a checker that tells states apart.
  template <typename Hash>
  void hashInto(Hash& hash) const {
    for (const Unfinished& entry : unfinished_) {
      hash(entry.arrival);
      hash(entry.waitsFor);
      hash(entry.held);
      hash(entry.heldByOther);
    }
  }

 private:
  struct Unfinished {
    uint32_t arrival = 0;
    TransferRange range;
    uint32_t waitsFor = 0;  // earlier unfinished transfers that it conflicts with
    bool held = false;
    bool heldByOther = false;  // for a request other than a transfer
    bool operator==(const Unfinished&) const = default;
  };

  // In arrival order.
  std::vector<Unfinished> unfinished_;
  size_t held_ = 0;
  size_t heldByOther_ = 0;  // of them, held for another request
};

}  // namespace sftpserver
