#include "sftpserver/requests/handlers.h"

#include <type_traits>

#include "sftpserver/base/protocol.h"
#include "sftpserver/requests/attribute_changes.h"
#include "sftpserver/requests/directories.h"
#include "sftpserver/requests/extensions.h"
#include "sftpserver/requests/files.h"
#include "sftpserver/requests/path_changes.h"
#include "sftpserver/requests/paths.h"
#include "sftpserver/requests/stat_requests.h"
#include "sftpserver/requests/status_reply.h"
#include "sftpserver/requests/version_reply.h"

namespace sftpserver {

Reply carryOut(ServerContext& context, const Request& request, FileLearner* learner) {
  return std::visit(
      [&](const auto& r) -> Reply {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, InitRequest>) {
          return buildVersionReply();
        } else if constexpr (std::is_same_v<R, OpenRequest>) {
          return handleOpen(context, r);
        } else if constexpr (std::is_same_v<R, ReadRequest>) {
          return handleRead(context, r);
        } else if constexpr (std::is_same_v<R, WriteRequest>) {
          return handleWrite(context, r);
        } else if constexpr (std::is_same_v<R, FstatRequest>) {
          return handleFstat(context, r);
        } else if constexpr (std::is_same_v<R, CloseRequest>) {
          return handleClose(context, r);
        } else if constexpr (std::is_same_v<R, StatRequest>) {
          return handleStat(context, r);
        } else if constexpr (std::is_same_v<R, LstatRequest>) {
          return handleLstat(context, r);
        } else if constexpr (std::is_same_v<R, SetstatRequest>) {
          return handleSetstat(context, r, learner);
        } else if constexpr (std::is_same_v<R, FsetstatRequest>) {
          return handleFsetstat(context, r);
        } else if constexpr (std::is_same_v<R, OpendirRequest>) {
          return handleOpendir(context, r);
        } else if constexpr (std::is_same_v<R, ReaddirRequest>) {
          return handleReaddir(context, r);
        } else if constexpr (std::is_same_v<R, RemoveRequest>) {
          return handleRemove(context, r);
        } else if constexpr (std::is_same_v<R, MkdirRequest>) {
          return handleMkdir(context, r);
        } else if constexpr (std::is_same_v<R, RmdirRequest>) {
          return handleRmdir(context, r);
        } else if constexpr (std::is_same_v<R, RealpathRequest>) {
          return handleRealpath(context, r);
        } else if constexpr (std::is_same_v<R, RenameRequest>) {
          return handleRename(context, r);
        } else if constexpr (std::is_same_v<R, ReadlinkRequest>) {
          return handleReadlink(context, r);
        } else if constexpr (std::is_same_v<R, SymlinkRequest>) {
          return handleSymlink(context, r);
        } else if constexpr (std::is_same_v<R, PosixRenameRequest>) {
          return handlePosixRename(context, r);
        } else if constexpr (std::is_same_v<R, HardlinkRequest>) {
          return handleHardlink(context, r);
        } else if constexpr (std::is_same_v<R, StatvfsRequest>) {
          return handleStatvfs(r);
        } else {
          static_assert(std::is_same_v<R, UnknownExtendedRequest>,
                        "a request kind without handler");
          return handleUnknownExtended(r);
        }
      },
      request);
}

Footprint footprintOf(const Request& request, OpenFileTable& files) {
  return std::visit(
      [&](const auto& r) -> Footprint {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, InitRequest>) {
          return {};
        } else {
          return footprintOf(r, files);
        }
      },
      request);
}

std::optional<Reply> tryCarryOutWithoutWaiting(ServerContext& context, const Request& request) {
  if (const auto* read = std::get_if<ReadRequest>(&request)) {
    // A filled result is final even when it is an error, such as the status for a bad handle; only
    // an empty one calls for carryOut.
    return tryReadWithoutWaiting(context, *read);
  }
  if (const auto* write = std::get_if<WriteRequest>(&request)) {
    return tryWriteWithoutWaiting(context, *write);
  }
  // Nothing has been done for the other kinds at this point, so an OPEN, for example, is not
  // carried out twice.
  return std::nullopt;
}

void tryCarryOutRunWithoutWaiting(ServerContext& context, std::span<const Request* const> run,
                                  std::span<std::optional<Reply>> replies) {
  static_assert(kMaxRun <= kMaxJoinedTransfers);
  for (size_t i = tryJoinedTransfersWithoutWaiting(context, run, replies); i < run.size(); ++i) {
    replies[i] = tryCarryOutWithoutWaiting(context, *run[i]);
  }
}

void carryOutRun(ServerContext& context, std::span<const Request* const> run,
                 std::span<Reply> replies) {
  std::optional<Reply> joined[kMaxRun];
  const size_t count = joinedTransfers(context, run, {joined, run.size()});
  for (size_t i = 0; i < run.size(); ++i) {
    replies[i] = i < count ? std::move(*joined[i]) : carryOut(context, *run[i]);
  }
}

}  // namespace sftpserver
