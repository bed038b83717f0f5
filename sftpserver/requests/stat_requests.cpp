#include "sftpserver/requests/stat_requests.h"

#include <fcntl.h>

#include "sftpserver/base/protocol.h"
#include "sftpserver/requests/paths.h"
#include "sftpserver/requests/status_reply.h"
#include "sftpserver/requests/system_call.h"
#include "sftpserver/wire/reply_encoder.h"

namespace sftpserver {
namespace {

Reply statPath(const ServerContext& context, uint32_t requestId, std::string_view requestPath,
               std::string_view operation, int flags) {
  const std::string path = resolvePath(context.startDirectory(), requestPath);
  struct stat status;
  const Result<int> outcome = callOnPath(operation, path, [&](const char* cpath) {
    return ::fstatat(AT_FDCWD, cpath, &status, flags);
  });
  // The call fills status only on success, so a failure must return before it is read.
  if (!outcome.ok()) return buildStatusReply(requestId, outcome.error());
  return buildAttrsReply(requestId, status);
}

}  // namespace

uint32_t reportedPermissions(mode_t mode) {
  // Stays in force when no case below matches, so an unknown type with mode bits 0644 is reported
  // as a regular file with 0644.
  uint32_t type = S_IFREG;
  switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFDIR:
    case S_IFLNK:
    case S_IFBLK:
    case S_IFCHR:
    case S_IFIFO:
    case S_IFSOCK: type = mode & S_IFMT; break;
  }
  return type | (mode & 07777);
}

ReportedAttributes reportAttributes(const struct stat& status) {
  // The cast keeps the low 32 bits: 2^32 + 5 seconds is reported as 5.
  const uint32_t mtime = uint32_t(status.st_mtim.tv_sec);
  return {uint64_t(status.st_size),
          status.st_uid,
          status.st_gid,
          reportedPermissions(status.st_mode),
          mtime,
          mtime};
}

Reply buildAttrsReply(uint32_t requestId, const struct stat& status) {
  return encodeReply(AttrsReply{requestId, reportAttributes(status)});
}

Reply handleStat(const ServerContext& context, const StatRequest& request) {
  return statPath(context, request.id, request.path, "stat", 0);
}

Reply handleLstat(const ServerContext& context, const LstatRequest& request) {
  return statPath(context, request.id, request.path, "lstat", AT_SYMLINK_NOFOLLOW);
}

Footprint footprintOf(const StatRequest& /*request*/, OpenFileTable& /*files*/) {
  return {.named = FileNamed::kByPath, .attributes = Access::kReads, .names = Access::kReads};
}

Footprint footprintOf(const LstatRequest& /*request*/, OpenFileTable& /*files*/) {
  return {.named = FileNamed::kByPath, .attributes = Access::kReads, .names = Access::kReads};
}

}  // namespace sftpserver
