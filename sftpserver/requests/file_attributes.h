// The ATTRS block of the protocol in both directions: written from a stat
// result, read from a request.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sftpserver/connection/byte_codec.h"
#include "sftpserver/connection/request.h"
#include "sftpserver/requests/result.h"

namespace sftpserver {

// Every block this server writes has the same four fields and no extended
// pairs.
inline constexpr size_t kWrittenAttributesSize = 32;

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

// The permissions word reported for st_mode: its type bits (a type the
// protocol does not know is reported as a regular file) and its low twelve
// bits.
uint32_t reportedPermissions(mode_t mode);

// Appends the 32-byte block for `status`: flags 0xF, size, owner and group,
// permissions, and the modification time in both time fields (modulo 2^32).
void writeAttributes(ByteWriter& out, const struct stat& status);

// Reads the fields that `flags` announce, in the protocol's order, from the
// bytes that follow the flags word. Undefined flag bits and bytes after the
// last field are ignored; a field that does not fit is the plain error
// "packet too short".
Result<FileAttributes> readAttributes(uint32_t flags, Bytes bytes);

}  // namespace sftpserver
