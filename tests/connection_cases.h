// Requests a client may send, each under a name, with the ticket the server
// gives the Schedule, made from the request's footprint as the server makes
// it, and what the request does; and bounds small enough for a few of them
// to reach. Shared by the checkers of the connection.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "every_order_model.h"
#include "sftpserver/base/protocol.h"
#include "sftpserver/base/sanitized_build.h"
#include "sftpserver/connection/schedule.h"
#include "sftpserver/connection/ticket.h"
#include "sftpserver/requests/handlers.h"
#include "sftpserver/requests/open_file_table.h"
#include "sftpserver/wire/request.h"

namespace sftpserver::every_order {

// A sanitizer slows every step several times over: the checkers explore
// less there.
inline constexpr bool kUnderSanitizer = kSanitizedBuild;

inline constexpr FileIdentity kFileA{1, 10};
inline constexpr FileIdentity kFileB{1, 20};
// On a file system that takes writes in order.
inline constexpr FileIdentity kFileC{1, 30, true};

// The table the cases' wire handles are looked up in: "1" and "2" reach
// file A, "3" file B, "4" file C (each /dev/null underneath); any other
// handle is not open.
inline OpenFileTable& caseFiles() {
  static OpenFileTable files;
  static const bool filled = [] {
    for (const FileIdentity file : {kFileA, kFileA, kFileB, kFileC}) {
      files.registerHandle(std::make_unique<OpenFile>(
          UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), "/dev/null", file));
    }
    return true;
  }();
  (void)filled;
  return files;
}

// The ticket the server gives `request`, from its footprint.
inline Ticket serverTicket(const sftpserver::Request& request) {
  return ticketFor(footprintOf(request, caseFiles()));
}

struct NamedRequest {
  const char* name;
  Ticket ticket;
  Footprint footprint;
  std::optional<FileIdentity> learns = {};
};

// A READ or WRITE of [begin, end), at most 16 bytes, through the wire
// handle `wire` of `file`, `handle` to the model.
inline NamedRequest namedTransfer(const char* name, const char* handle, std::string_view wire,
                                  std::optional<FileIdentity> file, uint64_t begin, uint64_t end,
                                  bool write) {
  static const uint8_t data[16] = {};
  const sftpserver::Request request =
      write ? sftpserver::Request(WriteRequest{1, wire, begin, Bytes(data, end - begin)})
            : sftpserver::Request(ReadRequest{1, wire, begin, uint32_t(end - begin)});
  return NamedRequest{
      name, serverTicket(request),
      Footprint{.transfer = TransferRange{file, begin, end, write}, .handle = handle}};
}

// h1 and h2 are two handles of file A ("1" and "2" on the wire), hB one of
// file B ("3"), and h? a handle that was not open when the request was read
// ("9"); "a" is a path of file A. The ticket is the server's; the footprint
// what the request does, whatever the ticket, written apart from the
// server's; `learns` the file a path's handler tells.
inline const std::vector<NamedRequest>& namedRequests() {
  using enum Access;
  const auto transfer = namedTransfer;
  const auto other = [](const char* name, const sftpserver::Request& request, Footprint footprint,
                        std::optional<FileIdentity> learns = std::nullopt) {
    return NamedRequest{name, serverTicket(request), std::move(footprint), learns};
  };
  static const std::vector<NamedRequest> requests = {
      transfer("READ h1 0..4", "h1", "1", kFileA, 0, 4, false),
      transfer("READ h2 0..4", "h2", "2", kFileA, 0, 4, false),
      transfer("WRITE h1 2..6", "h1", "1", kFileA, 2, 6, true),  // overlaps the read
      transfer("WRITE h2 2..6", "h2", "2", kFileA, 2, 6, true),
      // Disjoint from the other write, and lies after the read.
      transfer("WRITE h1 8..12", "h1", "1", kFileA, 8, 12, true),
      transfer("WRITE h2 8..12", "h2", "2", kFileA, 8, 12, true),
      transfer("WRITE hB 0..4", "hB", "3", kFileB, 0, 4, true),
      transfer("READ h? 0..4", "h?", "9", std::nullopt, 0, 4, false),
      other("STAT a", StatRequest{1, "a"}, {.attributes = kReads, .names = kReads}),
      other("SETSTAT a mode", SetstatRequest{1, "a", SSH_FILEXFER_ATTR_PERMISSIONS, {}},
            {.attributes = kWrites, .names = kReads}),
      other("READDIR", ReaddirRequest{1, "7"}, {.attributes = kReads, .names = kReads}),
      other("OPEN", OpenRequest{1, "a", SSH_FXF_READ | SSH_FXF_WRITE | SSH_FXF_CREAT, 0, {}},
            {.opensHandle = true, .names = kWrites}),
      other("CLOSE h1", CloseRequest{1, "1"}, {.handle = "h1", .closesHandle = true}),
      other("FSETSTAT h1 size", FsetstatRequest{1, "1", SSH_FILEXFER_ATTR_SIZE, {}},
            {.handle = "h1", .file = kFileA, .content = kWrites}),
      other("SETSTAT a size", SetstatRequest{1, "a", SSH_FILEXFER_ATTR_SIZE, {}},
            {.content = kWrites, .names = kReads}, kFileA),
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
