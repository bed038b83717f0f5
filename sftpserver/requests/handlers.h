// Carries a request out: the one dispatch over request kinds.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "sftpserver/requests/footprint.h"
#include "sftpserver/requests/server_context.h"
#include "sftpserver/wire/reply.h"
#include "sftpserver/wire/request.h"

namespace sftpserver {

// Runs the handler of the request's kind and returns its one reply; every
// failure is answered by a status reply. Called on whichever thread the
// connection gives the request to. A request that names its file by path
// tells `learner` which file that is, when it learns it.
Reply carryOut(ServerContext& context, const Request& request, FileLearner* learner = nullptr);

// What the request reaches (see each family's footprintOf), its handle's
// file looked up in `files`.
Footprint footprintOf(const Request& request, OpenFileTable& files);

// Carries out a READ or WRITE without waiting for storage, on the thread
// that read it: its reply, or nothing when it would wait (and for any other
// request), and then carryOut() carries it out from the start.
std::optional<Reply> tryCarryOutWithoutWaiting(ServerContext& context, const Request& request);

// As tryCarryOutWithoutWaiting for each of `run`, into `replies` (empty
// for one that would wait), at most kMaxRun of them: adjacent READs, or
// WRITEs, of one handle go to storage in one system call.
inline constexpr size_t kMaxRun = 8;
void tryCarryOutRunWithoutWaiting(ServerContext& context, std::span<const Request* const> run,
                                  std::span<std::optional<Reply>> replies);
// As carryOut() for each of `run`, into `replies`, at most kMaxRun of them,
// on an executor: adjacent WRITEs, or READs, of one handle go to storage in
// one system call.
void carryOutRun(ServerContext& context, std::span<const Request* const> run,
                 std::span<Reply> replies);

}  // namespace sftpserver
