#include "sftpserver/wire/packet_reader.h"

#include "sftpserver/base/protocol.h"
#include "sftpserver/wire/byte_codec.h"

namespace sftpserver {
namespace {

enum class Fill : uint8_t { kFull, kEndBeforeFirstByte, kShort };

Fill readExactly(Stream& stream, std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    Result<size_t> count = stream.Read(buffer.subspan(done));
    if (!count.ok()) return Fill::kShort;
    if (count.value() == 0) return done == 0 ? Fill::kEndBeforeFirstByte : Fill::kShort;
    done += count.value();
  }
  return Fill::kFull;
}

}  // namespace

ReadOutcome readPacket(Stream& stream, Packet& out) {
  uint8_t lengthBytes[4];
  switch (readExactly(stream, lengthBytes)) {
    case Fill::kFull: break;
    case Fill::kEndBeforeFirstByte: return ReadOutcome::kEndOfInput;
    case Fill::kShort: return ReadOutcome::kFailure;
  }
  const uint32_t length = loadU32(lengthBytes);
  if (length == 0 || length > kMaxPacketLength) return ReadOutcome::kFailure;

  // Left uninitialised: every byte is filled by the read.
  HeapBytes bytes = allocateBytes(length);
  if (readExactly(stream, {bytes.get(), length}) != Fill::kFull) return ReadOutcome::kFailure;
  out.bytes = std::move(bytes);
  out.length = length;
  return ReadOutcome::kPacket;
}

}  // namespace sftpserver
