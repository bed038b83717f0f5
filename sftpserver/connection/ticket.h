// What the Schedule knows of a request, made from its footprint alone.
#pragma once

#include <cstdint>
#include <optional>

#include "sftpserver/base/file_identity.h"
#include "sftpserver/connection/transfer_order.h"
#include "sftpserver/requests/footprint.h"

namespace sftpserver {

// Which later reads and writes a request other than a read or write holds
// back, on its file, until it has handed over its reply: those whose
// outcome it could change, or which could change its own. A read or write
// on a file whose identity is not known (its handle was not open when it
// was read) waits for any other request, so one on the handle an earlier
// OPEN gives comes after that OPEN.
enum class HoldsBack : uint8_t {
  kNone,       // reaches nothing a read or write does
  kWrites,     // reads or sets a file's size or times, which a write changes
  kTransfers,  // changes what a file holds
};

// Whether a request is a read or write of file data and, if so, the bytes
// it touches; if not, which later ones it holds back, and on which file.
struct Ticket {
  bool transfer = false;
  TransferRange range;                 // for a transfer
  HoldsBack holds = HoldsBack::kNone;  // for another request
  // The file whose transfers it holds back; on every file when not known:
  // a path's file until the handler learns it (Schedule::fileLearned), a
  // listing's, a handle's that is not open.
  std::optional<FileIdentity> file = {};
  bool operator==(const Ticket&) const = default;
};

Ticket ticketFor(const Footprint& footprint);

}  // namespace sftpserver
