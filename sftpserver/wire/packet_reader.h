// Framing: reads one length-prefixed packet at a time from the stream.
#pragma once

#include <cstdint>
#include <span>

#include "sftpserver/wire/heap_bytes.h"
#include "sftpserver/wire/stream.h"

namespace sftpserver {

// One packet as read: the type byte followed by the payload. The bytes live on
// the heap, so views into them stay valid when the packet is moved.
struct Packet {
  HeapBytes bytes;
  uint32_t length = 0;  // the type byte and the payload

  uint8_t type() const { return bytes[0]; }
  std::span<const uint8_t> payload() const { return {bytes.get() + 1, length - 1}; }
};

enum class ReadOutcome : uint8_t {
  kPacket,      // `out` holds the next packet
  kEndOfInput,  // the stream ended exactly at a packet boundary
  kFailure,     // a short or failed read, or a length outside 1..kMaxPacketLength
};

// Reads the 4-byte length and then exactly that many bytes, never more, into
// a buffer of that size. Called only by the reader thread.
ReadOutcome readPacket(Stream& stream, Packet& out);

}  // namespace sftpserver
