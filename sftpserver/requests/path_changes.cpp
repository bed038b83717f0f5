#include "sftpserver/requests/path_changes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "sftpserver/requests/paths.h"
#include "sftpserver/requests/status_reply.h"
#include "sftpserver/requests/system_call.h"
#include "sftpserver/wire/reply_encoder.h"

namespace sftpserver {
namespace {

// New directories get this mode, less the file-creation mask; the
// attributes a client sends with MKDIR are never applied.
constexpr mode_t kDirectoryMode = 0755;

// The first size tried for a link text; doubled until the text fits.
constexpr size_t kInitialLinkBufferSize = 128;

Reply removeReply(const ServerContext& context, uint32_t requestId, std::string_view path) {
  return buildStatusReply(requestId, removePath(resolvePath(context.startDirectory(), path)));
}

}  // namespace

Status removePath(const std::string& path) {
  const Result<int> unlinked =
      callOnPath("remove", path, [](const char* cpath) { return ::unlinkat(AT_FDCWD, cpath, 0); });
  if (unlinked.ok()) return {};
  const Result<int> removed = callOnPath(
      "remove", path, [](const char* cpath) { return ::unlinkat(AT_FDCWD, cpath, AT_REMOVEDIR); });
  if (removed.ok()) return {};
  // ENOTDIR from rmdir says only that the path is no directory; unlink's
  // errno then tells what really went wrong.
  return removed.error().errnum() == ENOTDIR ? unlinked.error() : removed.error();
}

namespace {

// The long way: a look at the new name, so that a directory there is never
// replaced, then rename(2).
Status renameLookingFirst(const std::string& from, const std::string& to) {
  struct stat target;
  if (systemCall([&] { return ::lstat(to.c_str(), &target); }).ok() && S_ISDIR(target.st_mode)) {
    struct stat source;
    if (const Result<int> found = systemCall([&] { return ::lstat(from.c_str(), &source); });
        !found.ok()) {
      return Error::twoPath("rename", from, to, found.error().errnum());
    }
    // rename(2) would replace an empty directory; only two spellings of the
    // same directory may go on, and the system then changes nothing.
    if (from == to || source.st_dev != target.st_dev || source.st_ino != target.st_ino) {
      return Error::twoPath("rename", from, to, EEXIST);
    }
  }
  return toStatus(callOnPaths("rename", from, to, [](const char* a, const char* b) {
    return ::renameat(AT_FDCWD, a, AT_FDCWD, b);
  }));
}

}  // namespace

Status renamePath(const std::string& from, const std::string& to, FileSystemFacts& fileSystems) {
  if (hasZeroByte(from) || hasZeroByte(to)) return Error::twoPath("rename", from, to, EINVAL);
#ifdef RENAME_NOREPLACE
  // Most renames go to a free name: then one call, replacing nothing, does
  // it with no look at the new name first (a round trip on a network file
  // system). Only a name that exists (EEXIST), or a file system or kernel
  // that takes no such rename (EINVAL, ENOSYS), goes the long way.
  if (fileSystems.triesRenameNoReplace()) {
    const Result<int> fresh = callOnPaths("rename", from, to, [](const char* a, const char* b) {
      return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE);
    });
    if (fresh.ok()) return {};
    const int errnum = fresh.error().errnum();
    if (errnum != EEXIST && errnum != EINVAL && errnum != ENOSYS) return fresh.error();
    const Status made = renameLookingFirst(from, to);
    // EINVAL also says "a directory into itself", which the long way
    // refuses too; only a rename it makes shows the flag was refused.
    if (made.ok() && errnum != EEXIST) fileSystems.renameNoReplaceRefused();
    return made;
  }
#else
  (void)fileSystems;
#endif
  return renameLookingFirst(from, to);
}

Reply handleRemove(const ServerContext& context, const RemoveRequest& request) {
  return removeReply(context, request.id, request.filename);
}

Reply handleRmdir(const ServerContext& context, const RmdirRequest& request) {
  return removeReply(context, request.id, request.path);
}

Reply handleMkdir(const ServerContext& context, const MkdirRequest& request) {
  const std::string path = resolvePath(context.startDirectory(), request.path);
  return buildStatusReply(request.id, toStatus(callOnPath("mkdir", path, [](const char* cpath) {
                            return ::mkdirat(AT_FDCWD, cpath, kDirectoryMode);
                          })));
}

Reply handleRename(const ServerContext& context, const RenameRequest& request) {
  const std::string from = resolvePath(context.startDirectory(), request.oldPath);
  const std::string to = resolvePath(context.startDirectory(), request.newPath);
  return buildStatusReply(request.id, renamePath(from, to, context.fileSystems()));
}

Reply handleReadlink(const ServerContext& context, const ReadlinkRequest& request) {
  const std::string path = resolvePath(context.startDirectory(), request.path);
  std::vector<char> buffer(kInitialLinkBufferSize);
  for (;;) {
    const Result<ssize_t> length = callOnPath("readlink", path, [&](const char* cpath) {
      return ::readlinkat(AT_FDCWD, cpath, buffer.data(), buffer.size());
    });
    if (!length.ok()) return buildStatusReply(request.id, length.error());
    // A full buffer may hold a cut text.
    if (size_t(length.value()) < buffer.size()) {
      const std::string_view text(buffer.data(), length.value());
      const NameEntry entry{text, text};
      return encodeReply(NameReply{request.id, {&entry, 1}});
    }
    buffer.resize(buffer.size() * 2);
  }
}

Reply handleSymlink(const ServerContext& context, const SymlinkRequest& request) {
  const std::string target(request.targetPath);
  const std::string link = resolvePath(context.startDirectory(), request.linkPath);
  return buildStatusReply(
      request.id, toStatus(callOnPaths("symlink", target, link, [](const char* t, const char* l) {
        return ::symlinkat(t, AT_FDCWD, l);
      })));
}

Footprint footprintOf(const RemoveRequest& /*request*/, OpenFileTable& /*files*/) {
  return {.names = Access::kWrites};
}

Footprint footprintOf(const RmdirRequest& /*request*/, OpenFileTable& /*files*/) {
  return {.names = Access::kWrites};
}

Footprint footprintOf(const MkdirRequest& /*request*/, OpenFileTable& /*files*/) {
  return {.names = Access::kWrites};
}

Footprint footprintOf(const RenameRequest& /*request*/, OpenFileTable& /*files*/) {
  return {.names = Access::kWrites};
}

Footprint footprintOf(const ReadlinkRequest& /*request*/, OpenFileTable& /*files*/) {
  return {.names = Access::kReads};
}

Footprint footprintOf(const SymlinkRequest& /*request*/, OpenFileTable& /*files*/) {
  return {.names = Access::kWrites};
}

}  // namespace sftpserver
