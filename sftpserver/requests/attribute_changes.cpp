#include "sftpserver/requests/attribute_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sftpserver/connection/protocol.h"
#include "sftpserver/requests/file_attributes.h"
#include "sftpserver/requests/paths.h"
#include "sftpserver/requests/status_reply.h"
#include "sftpserver/requests/system_call.h"

namespace sftpserver {
namespace {

// Permission bits a client may set: access bits, set-id and sticky.
constexpr mode_t kSettableModeBits = 07777;

// Access and modification times as whole seconds.
struct FileTimes {
  timespec times[2];
};

FileTimes timesFrom(const FileAttributes& attributes) {
  return {{{time_t(attributes.atime), 0}, {time_t(attributes.mtime), 0}}};
}

// The four steps, each given as a call that returns 0 or -1 with errno set.
// Sizes of 2^63 and above become negative and the system refuses them;
// 4294967295 as an id leaves that id as it is, as chown(2) defines.
template <typename Truncate, typename Chmod, typename Chown, typename SetTimes>
Status applyChanges(uint32_t flags, const FileAttributes& attributes, const std::string& path,
                    Truncate truncate, Chmod chmod, Chown chown, SetTimes setTimes) {
  const auto failed = [&](std::string_view operation) -> Status {
    const int cause = errno;
    return Error::path(operation, path, cause);
  };
  if ((flags & SSH_FILEXFER_ATTR_SIZE) &&
      retryOnEintr([&] { return truncate(off_t(attributes.size)); }) != 0) {
    return failed("truncate");
  }
  if ((flags & SSH_FILEXFER_ATTR_PERMISSIONS) &&
      retryOnEintr([&] { return chmod(mode_t(attributes.permissions & kSettableModeBits)); }) !=
          0) {
    return failed("chmod");
  }
  if ((flags & SSH_FILEXFER_ATTR_UIDGID) &&
      retryOnEintr([&] { return chown(uid_t(attributes.uid), gid_t(attributes.gid)); }) != 0) {
    return failed("chown");
  }
  // The one call that is not repeated on EINTR.
  if ((flags & SSH_FILEXFER_ATTR_ACMODTIME) && setTimes(timesFrom(attributes).times) != 0) {
    return failed("chtimes");
  }
  return {};
}

}  // namespace

Reply handleSetstat(const ServerContext& context, const SetstatRequest& request) {
  const std::string path = resolvePath(context.startDirectory(), request.path);
  const Result<FileAttributes> attributes = readAttributes(request.attrFlags, request.attrBytes);
  if (!attributes.ok()) return buildStatusReply(request.id, attributes.error());
  // The kernel would stop reading a path at a zero byte and change another
  // file: with one, the first step that runs fails with EINVAL.
  const bool usable = !hasZeroByte(path);
  const auto refused = [] {
    errno = EINVAL;
    return -1;
  };
  const char* cpath = path.c_str();
  return buildStatusReply(
      request.id,
      applyChanges(
          request.attrFlags, attributes.value(), path,
          [&](off_t size) { return usable ? ::truncate(cpath, size) : refused(); },
          [&](mode_t mode) { return usable ? ::fchmodat(AT_FDCWD, cpath, mode, 0) : refused(); },
          [&](uid_t uid, gid_t gid) {
            return usable ? ::fchownat(AT_FDCWD, cpath, uid, gid, 0) : refused();
          },
          [&](const timespec* times) {
            return usable ? ::utimensat(AT_FDCWD, cpath, times, 0) : refused();
          }));
}

Reply handleFsetstat(ServerContext& context, const FsetstatRequest& request) {
  // An unknown handle is answered before the block is looked at.
  const FileUse file = context.openFiles().lookupHandle(request.handle);
  if (!file) return buildStatusReply(request.id, Error::fromErrno(EBADF));
  const Result<FileAttributes> attributes = readAttributes(request.attrFlags, request.attrBytes);
  if (!attributes.ok()) return buildStatusReply(request.id, attributes.error());
  const int fd = file->fd();
  return buildStatusReply(request.id,
                          applyChanges(
                              request.attrFlags, attributes.value(), file->path(),
                              [&](off_t size) { return ::ftruncate(fd, size); },
                              [&](mode_t mode) { return ::fchmod(fd, mode); },
                              [&](uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); },
                              [&](const timespec* times) { return ::futimens(fd, times); }));
}

}  // namespace sftpserver
