#include "sftpserver/requests/extensions.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sftpserver/base/protocol.h"
#include "sftpserver/requests/path_changes.h"
#include "sftpserver/requests/paths.h"
#include "sftpserver/requests/status_reply.h"
#include "sftpserver/requests/system_call.h"
#include "sftpserver/wire/reply_encoder.h"

namespace sftpserver {
namespace {

StatvfsReply statvfsReply(uint32_t requestId, const struct statfs& info) {
  // The casts are required: the system's fields are signed, and braces reject a narrowing
  // conversion to uint64_t.
  return {
      .id = requestId,
      .blockSize = uint64_t(info.f_bsize),
      .fragmentSize = uint64_t(info.f_frsize),
      .blocks = info.f_blocks,
      .blocksFree = info.f_bfree,
      .blocksAvailable = info.f_bavail,
      .files = info.f_files,
      .filesFree = info.f_ffree,
      .filesAvailable = info.f_ffree,  // no separate count for unprivileged users
      .fileSystemId = 0,
      // Read-only (0x1) and no-set-user-ID (0x2) mean what the extension
      // says; further mount flags pass as they are.
      .mountFlags = uint64_t(info.f_flags),
      .maxNameLength = uint64_t(info.f_namelen),
  };
}

}  // namespace

Reply handlePosixRename(const ServerContext& context, const PosixRenameRequest& request) {
  return handleRename(context, RenameRequest{request.id, request.oldPath, request.newPath});
}

Reply handleHardlink(const ServerContext& context, const HardlinkRequest& request) {
  const std::string from = resolvePath(context.startDirectory(), request.oldPath);
  const std::string to = resolvePath(context.startDirectory(), request.newPath);
  return buildStatusReply(request.id,
                          toStatus(callOnPaths("link", from, to, [](const char* a, const char* b) {
                            // Flag 0 leaves out AT_SYMLINK_FOLLOW, so a link is not followed. An
                            // existing new path fails with EEXIST instead of being replaced.
                            return ::linkat(AT_FDCWD, a, AT_FDCWD, b, 0);
                          })));
}

Reply handleStatvfs(const StatvfsRequest& request) {
  const std::string path(request.path);
  // c_str() ends at the first zero byte: unchecked, "/a\0b" would query "/a".
  if (hasZeroByte(path)) return buildStatusReply(request.id, Error::fromErrno(EINVAL));
  struct statfs info;
  // A failure is the bare errno: neither operation nor path is named.
  const Result<int> found = systemCall([&] { return ::statfs(path.c_str(), &info); });
  // Only a successful call fills info, so it must not be read before this check.
  if (!found.ok()) return buildStatusReply(request.id, found.error());
  return encodeReply(statvfsReply(request.id, info));
}

Reply handleUnknownExtended(const UnknownExtendedRequest& request) {
  return buildStatusReply(request.id, Error::protocolStatus(SSH_FX_OP_UNSUPPORTED));
}

Footprint footprintOf(const PosixRenameRequest& /*request*/, OpenFileTable& /*files*/) {
  return {.names = Access::kWrites};
}

Footprint footprintOf(const HardlinkRequest& /*request*/, OpenFileTable& /*files*/) {
  return {.names = Access::kWrites};
}

Footprint footprintOf(const StatvfsRequest& /*request*/, OpenFileTable& /*files*/) { return {}; }

Footprint footprintOf(const UnknownExtendedRequest& /*request*/, OpenFileTable& /*files*/) {
  return {};
}

}  // namespace sftpserver
