// Replies: the values handlers answer with, and a reply as it leaves the
// engine, the encoded bytes of one packet. reply_encoder.h turns the one
// into the other.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "sftpserver/wire/byte_buffer.h"
#include "sftpserver/wire/file_attributes.h"

namespace sftpserver {

// One encoded reply packet, starting with its length field, which is
// filled in when the reply is written. File data is read straight into it.
struct Reply {
  ByteBuffer bytes;
};

// The bytes before a reply's first field: length, type and request id.
inline constexpr size_t kReplyHeaderSize = 9;

// SSH_FXP_STATUS. The language tag is always empty.
struct StatusReply {
  uint32_t id;
  uint32_t code;
  std::string_view message;
};

// SSH_FXP_HANDLE.
struct HandleReply {
  uint32_t id;
  std::string_view handle;
};

// SSH_FXP_ATTRS.
struct AttrsReply {
  uint32_t id;
  ReportedAttributes attributes;
};

// One entry of an SSH_FXP_NAME reply. Without attributes, the entry's ATTRS
// block is the flags word 0 alone.
struct NameEntry {
  std::string_view filename;
  std::string_view longName;
  const ReportedAttributes* attributes = nullptr;
};

// SSH_FXP_NAME.
struct NameReply {
  uint32_t id;
  std::span<const NameEntry> entries;
};

// The SSH_FXP_EXTENDED_REPLY of "statvfs@openssh.com": eleven 64-bit
// fields in this order.
struct StatvfsReply {
  uint32_t id;
  uint64_t blockSize;
  uint64_t fragmentSize;
  uint64_t blocks;
  uint64_t blocksFree;
  uint64_t blocksAvailable;
  uint64_t files;
  uint64_t filesFree;
  uint64_t filesAvailable;
  uint64_t fileSystemId;
  uint64_t mountFlags;
  uint64_t maxNameLength;
};

// One extension pair of the VERSION reply.
struct ExtensionPair {
  std::string_view name;
  std::string_view data;
};

// SSH_FXP_VERSION.
struct VersionReply {
  uint32_t version;
  std::span<const ExtensionPair> extensions;
};

}  // namespace sftpserver
