// A reply as it leaves the engine: a header that starts with the packet's
// length field, and an optional body written right after it.
#pragma once

#include <cstdint>
#include <vector>

#include "sftpserver/connection/byte_codec.h"

namespace sftpserver {

struct Reply {
  // The length field (filled in when the reply is written), the type byte and
  // the reply's leading fields.
  std::vector<uint8_t> header;
  // Bulk contents written as they are after the header: file data, encoded
  // names, an ATTRS block. Often empty.
  std::vector<uint8_t> body;
};

// Starts a reply header of the given type: a zero length field, the type
// byte, and the request id.
inline ByteWriter startReply(Reply& reply, uint8_t type, uint32_t requestId, size_t headerSize) {
  reply.header.reserve(headerSize);
  ByteWriter writer(reply.header);
  writer.putU32(0);
  writer.putU8(type);
  writer.putU32(requestId);
  return writer;
}

}  // namespace sftpserver
