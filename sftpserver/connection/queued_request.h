// A request on its way from the reader to the thread that carries it out.
#pragma once

#include <cstdint>

#include "sftpserver/wire/packet_reader.h"
#include "sftpserver/wire/request.h"

namespace sftpserver {

// A decoded request with its place in arrival order. The request views the
// packet's bytes, which it owns.
struct QueuedRequest {
  uint32_t arrival = 0;
  Packet packet;
  Request request;
};

}  // namespace sftpserver
