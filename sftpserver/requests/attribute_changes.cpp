#include "sftpserver/requests/attribute_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sftpserver/base/protocol.h"
#include "sftpserver/requests/paths.h"
#include "sftpserver/requests/status_reply.h"
#include "sftpserver/requests/system_call.h"
#include "sftpserver/wire/file_attributes.h"

namespace sftpserver {
namespace {

// Permission bits a client may set: access bits, set-id and sticky.
constexpr mode_t kSettableModeBits = 07777;

// Access and modification times as whole seconds.
struct FileTimes {
  // Index 0 is the access time and index 1 the modification time, the order utimensat(2) and
  // futimens(2) expect.
  timespec times[2];
};

FileTimes timesFrom(const FileAttributes& attributes) {
  return {{{time_t(attributes.atime), 0}, {time_t(attributes.mtime), 0}}};
}

// Applies the steps that `flags` ask for, in order, until one fails. Each
// step is a call that returns its outcome. Sizes of 2^63 and above become
// negative and the system refuses them; 4294967295 as an id leaves that id
// as it is, as chown(2) defines.
template <typename Truncate, typename Chmod, typename Chown, typename SetTimes>
Status applyChanges(uint32_t flags, const FileAttributes& attributes, Truncate truncate,
                    Chmod chmod, Chown chown, SetTimes setTimes) {
  // With none of the four flags set no call is made at all, and the default Status at the end is
  // the outcome.
  if (flags & SSH_FILEXFER_ATTR_SIZE) {
    if (Status done = truncate(off_t(attributes.size)); !done.ok()) return done;
  }
  if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
    // The mask drops file type bits a client may send along: 0100644 becomes 0644.
    if (Status done = chmod(mode_t(attributes.permissions & kSettableModeBits)); !done.ok()) {
      return done;
    }
  }
  if (flags & SSH_FILEXFER_ATTR_UIDGID) {
    if (Status done = chown(uid_t(attributes.uid), gid_t(attributes.gid)); !done.ok()) return done;
  }
  // The FileTimes temporary lives until this return expression is complete, so the pointer is good
  // during setTimes but must not be kept by it.
  if (flags & SSH_FILEXFER_ATTR_ACMODTIME) return setTimes(timesFrom(attributes).times);
  return {};
}

}  // namespace

Reply handleSetstat(const ServerContext& context, const SetstatRequest& request,
                    FileLearner* learner) {
  const std::string path = resolvePath(context.startDirectory(), request.path);
  const Result<FileAttributes> attributes = readAttributes(request.attrFlags, request.attrBytes);
  if (!attributes.ok()) return buildStatusReply(request.id, attributes.error());
  if ((request.attrFlags & SSH_FILEXFER_ATTR_SIZE) != 0 && learner != nullptr) {
    // The file truncate(2) is about to reach, so that transfers of other
    // files need not wait for it. A failure tells nothing: truncate(2)
    // gives the answer, and every transfer waits meanwhile.
    struct stat status;
    const Result<int> found =
        callOnPath("stat", path, [&](const char* p) { return ::fstatat(AT_FDCWD, p, &status, 0); });
    if (found.ok()) learner->learned(FileIdentity{status.st_dev, status.st_ino});
  }
  return buildStatusReply(
      request.id,
      applyChanges(
          request.attrFlags, attributes.value(),
          [&](off_t size) {
            return toStatus(
                callOnPath("truncate", path, [&](const char* p) { return ::truncate(p, size); }));
          },
          [&](mode_t mode) {
            return toStatus(callOnPath(
                "chmod", path, [&](const char* p) { return ::fchmodat(AT_FDCWD, p, mode, 0); }));
          },
          [&](uid_t uid, gid_t gid) {
            return toStatus(callOnPath("chown", path, [&](const char* p) {
              return ::fchownat(AT_FDCWD, p, uid, gid, 0);
            }));
          },
          [&](const timespec* times) {
            return toStatus(callOnPath(
                "chtimes", path, [&](const char* p) { return ::utimensat(AT_FDCWD, p, times, 0); },
                OnEintr::kFail));
          }));
}

namespace {

Footprint attributeChange(uint32_t attrFlags, FileNamed named, std::optional<FileIdentity> file) {
  Footprint footprint{.named = named,
                      .file = file,
                      .attributes = Access::kWrites,
                      .names = named == FileNamed::kByPath ? Access::kReads : Access::kNone};
  if ((attrFlags & SSH_FILEXFER_ATTR_SIZE) != 0) {
    footprint.bytes = Access::kWrites;
    footprint.end = kEveryByte;
  }
  return footprint;
}

}  // namespace

Footprint footprintOf(const SetstatRequest& request, OpenFileTable& /*files*/) {
  return attributeChange(request.attrFlags, FileNamed::kByPath, std::nullopt);
}

Footprint footprintOf(const FsetstatRequest& request, OpenFileTable& files) {
  return attributeChange(request.attrFlags, FileNamed::kByHandle,
                         files.targetOf(request.handle).file);
}

Reply handleFsetstat(ServerContext& context, const FsetstatRequest& request) {
  // An unknown handle is answered before the block is looked at.
  const FileUse file = context.openFiles().lookupHandle(request.handle);
  if (!file) return buildStatusReply(request.id, Error::fromErrno(EBADF));
  const Result<FileAttributes> attributes = readAttributes(request.attrFlags, request.attrBytes);
  if (!attributes.ok()) return buildStatusReply(request.id, attributes.error());
  // The descriptor and the path reference are taken from `file`, which stays in scope until the
  // reply has been built.
  const int fd = file->fd();
  const std::string& path = file->path();
  return buildStatusReply(
      request.id,
      applyChanges(
          request.attrFlags, attributes.value(),
          [&](off_t size) {
            return toStatus(callOnFile("truncate", path, [&] { return ::ftruncate(fd, size); }));
          },
          [&](mode_t mode) {
            return toStatus(callOnFile("chmod", path, [&] { return ::fchmod(fd, mode); }));
          },
          [&](uid_t uid, gid_t gid) {
            return toStatus(callOnFile("chown", path, [&] { return ::fchown(fd, uid, gid); }));
          },
          [&](const timespec* times) {
            return toStatus(callOnFile(
                "chtimes", path, [&] { return ::futimens(fd, times); }, OnEintr::kFail));
          }));
}

}  // namespace sftpserver
