// A reply as it leaves the engine: the bytes of one packet, starting with
// its length field.
#pragma once

#include <cstdint>

#include "sftpserver/connection/byte_buffer.h"
#include "sftpserver/connection/byte_codec.h"

namespace sftpserver {

struct Reply {
  // The length field (filled in when the reply is written), the type byte
  // and the reply's fields. File data is read straight into it.
  ByteBuffer bytes;
};

// The bytes before a reply's first field: length, type and request id.
inline constexpr size_t kReplyHeaderSize = 9;

// Starts a reply of the given type with room for `sizeHint` bytes in all:
// a zero length field, the type byte, and the request id.
inline ByteWriter startReply(Reply& reply, uint8_t type, uint32_t requestId, size_t sizeHint) {
  reply.bytes.reserve(sizeHint);
  ByteWriter writer(reply.bytes);
  writer.putU32(0);
  writer.putU8(type);
  writer.putU32(requestId);
  return writer;
}

}  // namespace sftpserver
