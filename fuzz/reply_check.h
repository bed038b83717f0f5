// What a connection wrote, checked against what it was sent, and the
// replies of one input sent all at once compared with those it gets sent
// one request at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fuzzing {

// One reply, as two runs of an input must agree on it: its type and every
// field after the request id, with what may differ between two copies of
// the tree or two moments masked: access and modification times, the date
// column of long names, the free counts of statvfs. A listing's entries are
// sorted, as a directory lists its names in no promised order.
struct ComparableReply {
  std::string text;
  bool ok = false;         // SSH_FX_OK
  bool badHandle = false;  // the status of a handle that is not open
};

// The requests of an input as the engine reads them: up to the first packet
// that cannot be read or decoded. Views the input, which must outlive it.
class Session {
 public:
  explicit Session(std::span<const uint8_t> input);

  size_t requests() const { return requests_.size(); }
  // Request `index`'s packet, length field included.
  std::span<const uint8_t> packet(size_t index) const { return requests_[index].packet; }
  // What follows the last request read: nothing, a packet cut short, or one
  // that cannot be decoded and what follows it.
  std::span<const uint8_t> rest() const { return rest_; }

  // The requests in the order they arrived.
  std::vector<size_t> arrivalOrder() const;

  // Checks that `output`, written for the requests sent in `order`, holds
  // exactly one reply for each, in that order: the request's id, a reply
  // type that kind of request can be answered with, and a layout that fills
  // its packet; handles count up from "1". `servedToEnd` tells whether
  // serve() reported success, which it must exactly when the input ended at
  // a packet boundary. Returns the replies by request. Aborts on the first
  // fault.
  std::vector<ComparableReply> checkReplies(std::span<const size_t> order,
                                            std::span<const uint8_t> output,
                                            bool servedToEnd) const;

  // The order in which requests sent one at a time must get the replies
  // that `pipelined` holds. Arrival order, but for transfers sent behind a
  // CLOSE of their own handle: the CLOSE may run after them, and where one
  // found the handle still open, the CLOSE, and whatever else names the
  // handle and did not find it open, go after the last that did.
  std::vector<size_t> oneAtATimeOrder(const std::vector<ComparableReply>& pipelined) const;

  // Aborts unless every request got the same reply in both runs.
  void requireSameReplies(const std::vector<ComparableReply>& pipelined,
                          const std::vector<ComparableReply>& oneAtATime,
                          std::span<const size_t> order) const;

 private:
  // The answer a request may get, decided by its kind.
  enum class Answer : uint8_t {
    kVersion,     // INIT
    kStatus,      // a status reply only
    kHandle,      // OPEN, OPENDIR
    kData,        // READ
    kAttrs,       // STAT, LSTAT, FSTAT
    kListing,     // READDIR
    kSingleName,  // READLINK
    kRealpath,    // never fails: a one-entry NAME
    kStatvfs,     // statvfs@openssh.com
  };
  enum class Kind : uint8_t { kTransfer, kClose, kOther };

  struct Sent {
    std::span<const uint8_t> packet;
    Answer answer = Answer::kStatus;
    Kind kind = Kind::kOther;
    uint32_t id = 0;
    uint32_t readLength = 0;  // for a READ
    bool namesHandle = false;
    std::string handle;  // when it names one
  };

  struct ExpectationOf;

  ComparableReply checkReply(const Sent& sent, uint8_t type, std::span<const uint8_t> body,
                             uint64_t& handles) const;

  std::vector<Sent> requests_;
  std::span<const uint8_t> rest_;
  bool wholeInput_ = false;
};

}  // namespace fuzzing
