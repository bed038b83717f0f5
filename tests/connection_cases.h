// Requests a client may send, each under a name, with the ticket the server
// gives the Schedule and what the request does; and bounds small enough for
// a few of them to reach. Shared by the checkers of the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "every_order_model.h"
#include "sftpserver/base/sanitized_build.h"
#include "sftpserver/connection/schedule.h"

namespace sftpserver::every_order {

// A sanitizer slows every step several times over: the checkers explore
// less there.
inline constexpr bool kUnderSanitizer = kSanitizedBuild;

inline constexpr FileIdentity kFileA{1, 10};
inline constexpr FileIdentity kFileB{1, 20};

struct NamedRequest {
  const char* name;
  Ticket ticket;
  Footprint footprint;
};

// h1 and h2 are two handles of file A, hB one of file B, and h? a handle
// that was not open when the request was read. The ticket is what the
// server gives the Schedule; the footprint what the request does, whatever
// the ticket.
inline const std::vector<NamedRequest>& namedRequests() {
  using enum Access;
  const auto transfer = [](const char* name, const char* handle, std::optional<FileIdentity> file,
                           uint64_t begin, uint64_t end, bool write) {
    const Ticket ticket{true, TransferRange{file, begin, end, write}};
    return NamedRequest{name, ticket, Footprint{.transfer = ticket.range, .handle = handle}};
  };
  const auto other = [](HoldsBack holds) { return Ticket{false, {}, holds}; };
  static const std::vector<NamedRequest> requests = {
      transfer("READ h1 0..4", "h1", kFileA, 0, 4, false),
      transfer("READ h2 0..4", "h2", kFileA, 0, 4, false),
      transfer("WRITE h1 2..6", "h1", kFileA, 2, 6, true),  // overlaps the read
      transfer("WRITE h2 2..6", "h2", kFileA, 2, 6, true),
      // Disjoint from the other write, and lies after the read.
      transfer("WRITE h1 8..12", "h1", kFileA, 8, 12, true),
      transfer("WRITE h2 8..12", "h2", kFileA, 8, 12, true),
      transfer("WRITE hB 0..4", "hB", kFileB, 0, 4, true),
      transfer("READ h? 0..4", "h?", std::nullopt, 0, 4, false),
      {"STAT", other(HoldsBack::kWrites), {.attributes = kReads, .names = kReads}},
      {"SETSTAT mode", other(HoldsBack::kWrites), {.attributes = kWrites, .names = kReads}},
      {"OPEN", other(HoldsBack::kNone), {.opensHandle = true, .names = kWrites}},
      {"CLOSE h1", other(HoldsBack::kNone), {.handle = "h1", .closesHandle = true}},
      {"FSETSTAT h1 size",
       other(HoldsBack::kTransfers),
       {.handle = "h1", .file = kFileA, .content = kWrites}},
      {"SETSTAT size", other(HoldsBack::kTransfers), {.content = kWrites, .names = kReads}},
      {"OPEN TRUNC",
       other(HoldsBack::kTransfers),
       {.opensHandle = true, .content = kWrites, .names = kWrites}},
  };
  return requests;
}

// Bounds small enough to reach with five requests, each alone: a dispatch
// queue of one fills with three requests, before the window of four does,
// and the window fills with four while the dispatch queue is empty. The
// reader, stopped by a full dispatch queue, is woken only once it is empty.
inline ScheduleLimits smallLimits() {
  ScheduleLimits limits;
  limits.transferExecutors = 2;
  limits.dispatchQueue = 1;
  limits.readerWakeLevel = 0;
  limits.transferQueue = 2;
  limits.handOversWhileWriting = 1;
  limits.repliesPerWrite = 2;
  limits.replyWindow = 4;
  // Arrival numbers wrap after the second request, so every order also
  // runs across the wrap, where 0 is a number like any other.
  limits.firstArrival = UINT32_MAX - 1;
  return limits;
}

}  // namespace sftpserver::every_order
