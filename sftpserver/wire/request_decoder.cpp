/*
 * Turns a packet's type and payload into one Request record, or nullopt when the type has no
 * decoder or a field does not fit. decodeRequest() picks the decoder by type, and kinds with the
 * same layout share a template. The decoders check framing, not meaning: paths, handles and flags
 * pass through as sent. Bytes after the last field are not an error, except in INIT, where they
 * must form whole pairs.
 */
#include "sftpserver/wire/request_decoder.h"

#include <algorithm>

#include "sftpserver/base/protocol.h"
#include "sftpserver/wire/byte_codec.h"

namespace sftpserver {
namespace {

// INIT carries a version where the other requests carry an id. The version is passed on unjudged.
std::optional<Request> decodeInit(ByteReader in) {
  InitRequest init{};
  if (!in.readU32(init.version)) return std::nullopt;
  // Extension pairs are checked for framing and then ignored.
  while (!in.empty()) {
    std::string_view name;
    std::string_view data;
    // Each good pair uses up at least its two four-byte counts, so the loop ends; three stray
    // bytes after the version fail the whole request.
    if (!in.readString(name) || !in.readString(data)) return std::nullopt;
  }
  return init;
}

std::optional<Request> decodeExtended(ByteReader in) {
  uint32_t id = 0;
  std::string_view name;
  if (!in.readU32(id) || !in.readString(name)) return std::nullopt;
  // The name decides the layout of what follows, so it has to be read first. These two extensions
  // share one layout and differ only in the record made.
  if (name == kPosixRenameExtension || name == kHardlinkExtension) {
    std::string_view oldPath;
    std::string_view newPath;
    if (!in.readString(oldPath) || !in.readString(newPath)) return std::nullopt;
    if (name == kPosixRenameExtension) return PosixRenameRequest{id, oldPath, newPath};
    return HardlinkRequest{id, oldPath, newPath};
  }
  if (name == kStatvfsExtension) {
    std::string_view path;
    if (!in.readString(path)) return std::nullopt;
    return StatvfsRequest{id, path};
  }
  // An unknown name still decodes, keeping the id so that an answer can be matched to the request.
  // Its remaining fields are left unread, as their layout is not known.
  return UnknownExtendedRequest{id, name};
}

// Requests made of an id and one string.
template <typename Record>
std::optional<Request> decodeIdAndString(ByteReader in) {
  uint32_t id = 0;
  std::string_view text;
  if (!in.readU32(id) || !in.readString(text)) return std::nullopt;
  return Record{id, text};
}

// Requests made of an id and two strings.
template <typename Record>
std::optional<Request> decodeIdAndTwoStrings(ByteReader in) {
  uint32_t id = 0;
  std::string_view first;
  std::string_view second;
  if (!in.readU32(id) || !in.readString(first) || !in.readString(second)) return std::nullopt;
  // Fields are matched by position, and both strings have the same type, so a Record must declare
  // them in wire order: the old path first for RENAME, the target first for SYMLINK.
  return Record{id, first, second};
}

// Requests made of an id, a string, an attribute flags word and the rest of
// the ATTRS block, which stays undecoded.
template <typename Record>
std::optional<Request> decodeWithAttrs(ByteReader in) {
  uint32_t id = 0;
  std::string_view text;
  uint32_t flags = 0;
  if (!in.readU32(id) || !in.readString(text) || !in.readU32(flags)) return std::nullopt;
  // A block too short for its flags still decodes here; the mismatch shows only when
  // readAttributes() gets the flags and these bytes.
  return Record{id, text, flags, in.rest()};
}

}  // namespace

std::optional<Request> decodeRequest(const Packet& packet) {
  // Needs a packet of at least one byte, which PacketReader::next() ensures by refusing a zero
  // length.
  return decodeRequest(packet.type(), packet.payload());
}

std::optional<Request> decodeRequest(uint8_t type, Bytes payload) {
  ByteReader in(payload);
  switch (type) {
    case SSH_FXP_INIT: return decodeInit(in);
    case SSH_FXP_OPEN: {
      OpenRequest open{};
      if (!in.readU32(open.id) || !in.readString(open.filename) || !in.readU32(open.pflags) ||
          !in.readU32(open.attrFlags)) {
        return std::nullopt;
      }
      open.attrBytes = in.rest();
      return open;
    }
    case SSH_FXP_CLOSE: return decodeIdAndString<CloseRequest>(in);
    case SSH_FXP_READ: {
      ReadRequest read{};
      if (!in.readU32(read.id) || !in.readString(read.handle) || !in.readU64(read.offset) ||
          !in.readU32(read.length)) {
        return std::nullopt;
      }
      // Cut rather than refused: an ask of 100000 becomes 32768, and 0 stays 0.
      read.length = std::min(read.length, kMaxReadLength);
      return read;
    }
    case SSH_FXP_WRITE: {
      WriteRequest write{};
      // The data has its own count, so a WRITE that claims more than the packet holds fails
      // instead of being shortened.
      if (!in.readU32(write.id) || !in.readString(write.handle) || !in.readU64(write.offset) ||
          !in.readBytes(write.data)) {
        return std::nullopt;
      }
      return write;
    }
    case SSH_FXP_LSTAT: return decodeIdAndString<LstatRequest>(in);
    case SSH_FXP_FSTAT: return decodeIdAndString<FstatRequest>(in);
    case SSH_FXP_SETSTAT: return decodeWithAttrs<SetstatRequest>(in);
    case SSH_FXP_FSETSTAT: return decodeWithAttrs<FsetstatRequest>(in);
    case SSH_FXP_OPENDIR: return decodeIdAndString<OpendirRequest>(in);
    case SSH_FXP_READDIR: return decodeIdAndString<ReaddirRequest>(in);
    case SSH_FXP_REMOVE: return decodeIdAndString<RemoveRequest>(in);
    case SSH_FXP_MKDIR: {
      MkdirRequest mkdir{};
      // The flags word must be present even though the values after it are dropped.
      if (!in.readU32(mkdir.id) || !in.readString(mkdir.path) || !in.readU32(mkdir.attrFlags)) {
        return std::nullopt;
      }
      return mkdir;
    }
    case SSH_FXP_RMDIR: return decodeIdAndString<RmdirRequest>(in);
    case SSH_FXP_REALPATH: return decodeIdAndString<RealpathRequest>(in);
    case SSH_FXP_STAT: return decodeIdAndString<StatRequest>(in);
    case SSH_FXP_RENAME: return decodeIdAndTwoStrings<RenameRequest>(in);
    case SSH_FXP_READLINK: return decodeIdAndString<ReadlinkRequest>(in);
    case SSH_FXP_SYMLINK: return decodeIdAndTwoStrings<SymlinkRequest>(in);
    case SSH_FXP_EXTENDED: return decodeExtended(in);
    // Types that only a server sends, such as STATUS, end here too. The result is the same as for
    // a malformed request, so the caller cannot tell the two apart by it.
    default: return std::nullopt;
  }
}

}  // namespace sftpserver
