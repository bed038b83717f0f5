// Decoding of a packet into a request record.
#pragma once

#include <optional>

#include "sftpserver/wire/packet_reader.h"
#include "sftpserver/wire/request.h"

namespace sftpserver {

// Decodes `packet`. Returns nothing when the type is not a request type or a
// field does not fit in the payload. The record views the packet's bytes.
std::optional<Request> decodeRequest(const Packet& packet);

// The same, from a type byte and a payload.
std::optional<Request> decodeRequest(uint8_t type, Bytes payload);

}  // namespace sftpserver
