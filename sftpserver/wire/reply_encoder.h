// The one encoder of replies: every reply packet the engine sends is built
// here, from the values of reply.h. Two replies are built in steps instead,
// so that their bulk goes straight into the packet: the file data of DATA
// and the entries of a listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "sftpserver/wire/byte_codec.h"
#include "sftpserver/wire/reply.h"

namespace sftpserver {

// Fixed sizes: a status reply with an empty message, a NAME reply with no
// entries, an ATTRS reply, a DATA reply with no data, a statvfs reply.
inline constexpr size_t kStatusReplyFixedSize = kReplyHeaderSize + 4 + 4 + 4;
inline constexpr size_t kNameReplyFixedSize = kReplyHeaderSize + 4;
inline constexpr size_t kAttrsReplySize = kReplyHeaderSize + kReportedAttributesSize;
inline constexpr size_t kDataReplyFixedSize = kReplyHeaderSize + 4;
inline constexpr size_t kStatvfsReplySize = kReplyHeaderSize + 11 * 8;

Reply encodeReply(const StatusReply& reply);
Reply encodeReply(const HandleReply& reply);
Reply encodeReply(const AttrsReply& reply);
Reply encodeReply(const NameReply& reply);
Reply encodeReply(const StatvfsReply& reply);
Reply encodeReply(const VersionReply& reply);

// A DATA reply whose data is filled in place: room() gives space for up to
// `capacity` bytes, and finish() keeps the first `filled` of them.
class DataReplyBuilder {
 public:
  DataReplyBuilder(uint32_t id, size_t capacity);

  // Valid until finish().
  std::span<uint8_t> room() { return room_; }

  // REQUIRES: filled <= capacity; called once.
  Reply finish(size_t filled);

 private:
  Reply reply_;
  std::span<uint8_t> room_;
};

// A NAME reply built one entry at a time.
class NameReplyBuilder {
 public:
  // Reserves `sizeHint` bytes in all, enough to add entries without moving.
  NameReplyBuilder(uint32_t id, size_t sizeHint);

  void add(const NameEntry& entry);
  uint32_t count() const { return count_; }

  // Called once.
  Reply finish();

 private:
  Reply reply_;
  uint32_t count_ = 0;
};

}  // namespace sftpserver
