// A request on its way from the reader to an executor.
#pragma once

#include <cstdint>
#include <optional>

#include "sftpserver/requests/open_file_table.h"
#include "sftpserver/wire/packet_reader.h"
#include "sftpserver/wire/request.h"

namespace sftpserver {

// The bytes of one file that a read or write touches: [begin, end). The
// file is unknown when the handle was not open when the request was read
// (a client that sends a transfer on the handle it expects an OPEN sent
// just before to give); such a range is taken to be on every file.
struct TransferRange {
  std::optional<FileIdentity> file;
  uint64_t begin = 0;
  uint64_t end = 0;
  bool write = false;
};

// A decoded request with its place in arrival order. The request views the
// packet's bytes, which it owns. A read or write carries its range, by
// which overlapping transfers are ordered.
struct QueuedRequest {
  uint32_t arrival = 0;
  Packet packet;
  Request request;
  std::optional<TransferRange> range;
};

}  // namespace sftpserver
