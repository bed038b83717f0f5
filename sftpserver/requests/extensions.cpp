#include "sftpserver/requests/extensions.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sftpserver/connection/protocol.h"
#include "sftpserver/requests/names.h"
#include "sftpserver/requests/paths.h"
#include "sftpserver/requests/status_reply.h"
#include "sftpserver/requests/system_call.h"

namespace sftpserver {
namespace {

// Request id and eleven 64-bit fields.
constexpr size_t kStatvfsReplySize = kReplyHeaderSize + 11 * 8;

Reply buildStatvfsReply(uint32_t requestId, const struct statfs& info) {
  Reply reply;
  ByteWriter writer = startReply(reply, SSH_FXP_EXTENDED_REPLY, requestId, kStatvfsReplySize);
  writer.putU64(uint64_t(info.f_bsize));
  writer.putU64(uint64_t(info.f_frsize));
  writer.putU64(info.f_blocks);
  writer.putU64(info.f_bfree);
  writer.putU64(info.f_bavail);
  writer.putU64(info.f_files);
  writer.putU64(info.f_ffree);
  writer.putU64(info.f_ffree);  // no separate count of inodes free to unprivileged users
  writer.putU64(0);             // f_fsid
  // Read-only (0x1) and no-set-user-ID (0x2) mean what the extension says;
  // further mount flags pass as they are.
  writer.putU64(uint64_t(info.f_flags));
  writer.putU64(uint64_t(info.f_namelen));
  return reply;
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
                            return ::linkat(AT_FDCWD, a, AT_FDCWD, b, 0);
                          })));
}

Reply handleStatvfs(const StatvfsRequest& request) {
  const std::string path(request.path);
  if (hasZeroByte(path)) return buildStatusReply(request.id, Error::fromErrno(EINVAL));
  struct statfs info;
  if (retryOnEintr([&] { return ::statfs(path.c_str(), &info); }) != 0) {
    // The bare errno: neither operation nor path is named.
    const int cause = errno;
    return buildStatusReply(request.id, Error::fromErrno(cause));
  }
  return buildStatvfsReply(request.id, info);
}

Reply handleUnknownExtended(const UnknownExtendedRequest& request) {
  return buildStatusReply(request.id, Error::protocolStatus(SSH_FX_OP_UNSUPPORTED));
}

}  // namespace sftpserver
