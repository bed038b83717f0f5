#include "sftpserver/wire/packet_reader.h"

#include <algorithm>
#include <cstring>

#include "sftpserver/base/protocol.h"
#include "sftpserver/wire/byte_codec.h"

namespace sftpserver {
namespace {

// A length outside these bounds ends the reading: nothing after it is
// framed.
bool lengthAllowed(uint32_t length) { return length != 0 && length <= kMaxPacketLength; }

}  // namespace

PacketReader::Fill PacketReader::fill(std::span<uint8_t> buffer) {
  size_t done = std::min(buffer.size(), aheadEnd_ - aheadBegin_);
  std::memcpy(buffer.data(), ahead_.data() + aheadBegin_, done);
  aheadBegin_ += done;
  while (done < buffer.size()) {
    // Everything read ahead is used up: the read goes straight into the
    // buffer, and what follows into the lookahead.
    aheadBegin_ = aheadEnd_ = 0;
    const size_t wanted = buffer.size() - done;
    const iovec parts[] = {{buffer.data() + done, wanted}, {ahead_.data(), ahead_.size()}};
    const Result<size_t> count = stream_.Read(parts);
    if (!count.ok()) {
      failure_ = count.error();
      return Fill::kReadFailed;
    }
    if (count.value() == 0) return done == 0 ? Fill::kEndBeforeFirstByte : Fill::kShort;
    if (count.value() <= wanted) {
      done += count.value();
    } else {
      done = buffer.size();
      aheadEnd_ = count.value() - wanted;
    }
  }
  return Fill::kFull;
}

bool PacketReader::holdsPacket() const {
  const size_t held = aheadEnd_ - aheadBegin_;
  if (held < 4) return false;
  const uint32_t length = loadU32(ahead_.data() + aheadBegin_);
  return !lengthAllowed(length) || held - 4 >= length;
}

size_t PacketReader::wholePacketsHeld(size_t atMost) const {
  size_t count = 0;
  for (size_t at = aheadBegin_; count < atMost && aheadEnd_ - at >= 4; ++count) {
    const uint32_t length = loadU32(ahead_.data() + at);
    if (!lengthAllowed(length) || aheadEnd_ - at - 4 < length) break;
    at += 4 + size_t(length);
  }
  return count;
}

ReadOutcome PacketReader::framingFailure() {
  failure_ = Error::protocolStatus(SSH_FX_BAD_MESSAGE);
  return ReadOutcome::kFailure;
}

ReadOutcome PacketReader::next(Packet& out) {
  uint8_t lengthBytes[4];
  switch (fill(lengthBytes)) {
    case Fill::kFull: break;
    case Fill::kEndBeforeFirstByte: return ReadOutcome::kEndOfInput;
    case Fill::kShort: return framingFailure();
    case Fill::kReadFailed: return ReadOutcome::kFailure;
  }
  const uint32_t length = loadU32(lengthBytes);
  if (!lengthAllowed(length)) return framingFailure();

  // Left uninitialised: every byte is filled.
  HeapBytes bytes = allocateBytes(length);
  switch (fill({bytes.get(), length})) {
    case Fill::kFull: break;
    case Fill::kEndBeforeFirstByte:
    case Fill::kShort: return framingFailure();
    case Fill::kReadFailed: return ReadOutcome::kFailure;
  }
  out.bytes = std::move(bytes);
  out.length = length;
  return ReadOutcome::kPacket;
}

}  // namespace sftpserver
