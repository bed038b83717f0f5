// The ATTRS block of the protocol in both directions: the block this server
// writes, and the blocks clients send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sftpserver/base/result.h"
#include "sftpserver/wire/byte_codec.h"
#include "sftpserver/wire/request.h"

namespace sftpserver {

// Every block this server writes has the same four fields and no extended
// pairs: flags, size, owner and group, permissions, and the two times.
inline constexpr size_t kReportedAttributesSize = 32;

// The values of a block this server writes.
struct ReportedAttributes {
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t permissions = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
};

// A block as a client sent it. Which fields hold a value is told by the
// flags word that travels beside the record; the others stay zero. Views
// point into the request's packet.
struct FileAttributes {
  struct ExtendedPair {
    std::string_view type;
    std::string_view data;
  };

  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t permissions = 0;  // laid out as st_mode: type, set-id and sticky, access bits
  uint32_t atime = 0;
  uint32_t mtime = 0;
  std::vector<ExtendedPair> extended;
};

// Appends the block for `attributes`, with the flags word 0xF.
void writeAttributes(ByteWriter& out, const ReportedAttributes& attributes);

// Reads the fields that `flags` announce, in the protocol's order, from the
// bytes that follow the flags word. Undefined flag bits and bytes after the
// last field are ignored; a field that does not fit is the plain error
// "packet too short".
Result<FileAttributes> readAttributes(uint32_t flags, Bytes bytes);

}  // namespace sftpserver
