/*
 * Answers attribute queries by path. The two handlers differ only in the operation word for errors
 * and in the fstatat flag that decides whether a final symbolic link is followed; statPath does
 * the rest and hands the result to buildAttrsReply, which other code can also call with a status
 * it already has.
 */
#include "sftpserver/requests/attributes.h"

#include <fcntl.h>

#include "sftpserver/connection/protocol.h"
#include "sftpserver/requests/file_attributes.h"
#include "sftpserver/requests/paths.h"
#include "sftpserver/requests/status_reply.h"
#include "sftpserver/requests/system_call.h"

namespace sftpserver {
namespace {

Reply statPath(const ServerContext& context, uint32_t requestId, std::string_view requestPath,
               std::string_view operation, int flags) {
  const std::string path = resolvePath(context.startDirectory(), requestPath);
  struct stat status;
  const Result<int> outcome = callOnPath(operation, path, [&](const char* cpath) {
    return ::fstatat(AT_FDCWD, cpath, &status, flags);
  });
  // `status` is filled in only when the call succeeds, so the failure has to be answered before it
  // is read.
  if (!outcome.ok()) return buildStatusReply(requestId, outcome.error());
  return buildAttrsReply(requestId, status);
}

}  // namespace

Reply buildAttrsReply(uint32_t requestId, const struct stat& status) {
  Reply reply;
  ByteWriter writer =
      startReply(reply, SSH_FXP_ATTRS, requestId, kReplyHeaderSize + kWrittenAttributesSize);
  writeAttributes(writer, status);
  return reply;
}

Reply handleStat(const ServerContext& context, const StatRequest& request) {
  return statPath(context, request.id, request.path, "stat", 0);
}

Reply handleLstat(const ServerContext& context, const LstatRequest& request) {
  return statPath(context, request.id, request.path, "lstat", AT_SYMLINK_NOFOLLOW);
}

}  // namespace sftpserver
