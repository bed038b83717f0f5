// Decoded requests: one plain record per request kind, holding that kind's
// fields in wire order. Strings and byte ranges are views into the packet
// they were decoded from, which must outlive the record.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace sftpserver {

using Bytes = std::span<const uint8_t>;

struct InitRequest {
  uint32_t version;
};
struct OpenRequest {
  uint32_t id;
  std::string_view filename;
  uint32_t pflags;
  uint32_t attrFlags;
  Bytes attrBytes;  // the ATTRS block after its flags word, not yet decoded
};
struct CloseRequest {
  uint32_t id;
  std::string_view handle;
};
// The most a READ returns, whatever it asks for; it bounds the memory that
// reads in flight hold. The client asks again for the rest.
inline constexpr uint32_t kMaxReadLength = 32768;

struct ReadRequest {
  uint32_t id;
  std::string_view handle;
  uint64_t offset;
  uint32_t length;  // at most kMaxReadLength: larger asks are cut to it when decoded
};
struct WriteRequest {
  uint32_t id;
  std::string_view handle;
  uint64_t offset;
  Bytes data;
};
struct LstatRequest {
  uint32_t id;
  std::string_view path;
};
struct FstatRequest {
  uint32_t id;
  std::string_view handle;
};
struct SetstatRequest {
  uint32_t id;
  std::string_view path;
  uint32_t attrFlags;
  Bytes attrBytes;
};
struct FsetstatRequest {
  uint32_t id;
  std::string_view handle;
  uint32_t attrFlags;
  Bytes attrBytes;
};
struct OpendirRequest {
  uint32_t id;
  std::string_view path;
};
struct ReaddirRequest {
  uint32_t id;
  std::string_view handle;
};
struct RemoveRequest {
  uint32_t id;
  std::string_view filename;
};
struct MkdirRequest {
  uint32_t id;
  std::string_view path;
  uint32_t attrFlags;  // the attribute values after it are never read
};
struct RmdirRequest {
  uint32_t id;
  std::string_view path;
};
struct RealpathRequest {
  uint32_t id;
  std::string_view path;
};
struct StatRequest {
  uint32_t id;
  std::string_view path;
};
struct RenameRequest {
  uint32_t id;
  std::string_view oldPath;
  std::string_view newPath;
};
struct ReadlinkRequest {
  uint32_t id;
  std::string_view path;
};
struct SymlinkRequest {
  uint32_t id;
  std::string_view targetPath;  // first on the wire
  std::string_view linkPath;
};
// SSH_FXP_EXTENDED, by extension name.
struct PosixRenameRequest {
  uint32_t id;
  std::string_view oldPath;
  std::string_view newPath;
};
struct HardlinkRequest {
  uint32_t id;
  std::string_view oldPath;
  std::string_view newPath;
};
struct StatvfsRequest {
  uint32_t id;
  std::string_view path;
};
struct UnknownExtendedRequest {
  uint32_t id;
  std::string_view name;
};

using Request =
    std::variant<InitRequest, OpenRequest, CloseRequest, ReadRequest, WriteRequest, LstatRequest,
                 FstatRequest, SetstatRequest, FsetstatRequest, OpendirRequest, ReaddirRequest,
                 RemoveRequest, MkdirRequest, RmdirRequest, RealpathRequest, StatRequest,
                 RenameRequest, ReadlinkRequest, SymlinkRequest, PosixRenameRequest,
                 HardlinkRequest, StatvfsRequest, UnknownExtendedRequest>;

}  // namespace sftpserver
