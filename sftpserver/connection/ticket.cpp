#include "sftpserver/connection/ticket.h"

namespace sftpserver {

Ticket ticketFor(const Footprint& footprint) {
  const std::optional<FileIdentity> file =
      footprint.named == FileNamed::kByHandle ? footprint.file : std::nullopt;
  if (footprint.transfer) {
    return Ticket{true, {file, footprint.begin, footprint.end, footprint.bytes == Access::kWrites}};
  }
  HoldsBack holds = HoldsBack::kNone;
  if (footprint.bytes == Access::kWrites) {
    holds = HoldsBack::kTransfers;
  } else if (footprint.attributes != Access::kNone) {
    holds = HoldsBack::kWrites;
  }
  return Ticket{false, {}, holds, holds == HoldsBack::kNone ? std::nullopt : file};
}

}  // namespace sftpserver
