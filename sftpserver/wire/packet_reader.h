// Framing: reads length-prefixed packets from the stream, one at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sftpserver/base/error.h"
#include "sftpserver/base/protocol.h"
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
  kFailure,     // a short or failed read, or a length outside 1..kMaxPacketLength:
                // failure() says which
};

// Each packet goes into a buffer of its own size. Every read of the stream
// also takes in up to kLookahead bytes of what follows, from which the next
// packets, or their starts, come without a read of their own: requests that
// arrive together are framed with one read between them, and a large one
// costs one read, not two. The lookahead holds two full-size WRITEs, so
// that an upload whose requests wait in the pipe costs one read for every
// three of them; copying a packet out of it costs about what the read it
// saves did, and a larger one would only add to the memory the connection
// keeps. What is read ahead is only framed once the packets before it have
// been; a length outside the limits ends the reading, whatever followed it.
class PacketReader {
 public:
  static constexpr size_t kLookahead = 2 * kPooledBlockSize;

  // `stream` must outlive the reader. Used by one thread at a time.
  explicit PacketReader(Stream& stream) : stream_(stream) {}
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  ReadOutcome next(Packet& out);
  // Why the last next() that returned kFailure failed: the error of the
  // stream's read, or SSH_FX_BAD_MESSAGE for input that breaks the framing
  // (a length outside the limits, or the input ending inside a packet).
  const Error& failure() const { return failure_; }

  // Whether bytes read ahead wait to be framed: the next request has at
  // least begun to arrive.
  bool holdsInput() const { return aheadBegin_ != aheadEnd_; }
  // Whether next() returns without reading the stream: a whole packet, or
  // a length that ends the reading, waits in what was read ahead.
  bool holdsPacket() const;
  // How many whole packets wait in what was read ahead, counted up to
  // `atMost`.
  size_t wholePacketsHeld(size_t atMost) const;

 private:
  enum class Fill : uint8_t { kFull, kEndBeforeFirstByte, kShort, kReadFailed };

  // Fills `buffer` from what was read ahead, then from the stream; a failed
  // read leaves its error in failure_.
  Fill fill(std::span<uint8_t> buffer);
  ReadOutcome framingFailure();

  Stream& stream_;
  std::array<uint8_t, kLookahead> ahead_;  // [aheadBegin_, aheadEnd_) not yet framed
  size_t aheadBegin_ = 0;
  size_t aheadEnd_ = 0;
  Error failure_ = Error::protocolStatus(SSH_FX_BAD_MESSAGE);
};

}  // namespace sftpserver
