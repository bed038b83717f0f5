#include "sftpserver/requests/directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "sftpserver/base/protocol.h"
#include "sftpserver/requests/directory_stream.h"
#include "sftpserver/requests/files.h"
#include "sftpserver/requests/long_name.h"
#include "sftpserver/requests/paths.h"
#include "sftpserver/requests/stat_requests.h"
#include "sftpserver/requests/status_reply.h"
#include "sftpserver/requests/system_call.h"
#include "sftpserver/wire/reply_encoder.h"

namespace sftpserver {
namespace {

// Room for a typical entry: name, long name and attributes.
constexpr size_t kTypicalEntrySize = 128;

}  // namespace

Reply handleOpendir(ServerContext& context, const OpendirRequest& request) {
  std::string path = resolvePath(context.startDirectory(), request.path);
  struct stat status;
  const Result<int> found = callOnPath(
      "stat", path, [&](const char* cpath) { return ::fstatat(AT_FDCWD, cpath, &status, 0); });
  if (!found.ok()) return buildStatusReply(request.id, found.error());
  if (!S_ISDIR(status.st_mode)) {
    // No operation word: the message is the path and the cause alone.
    return buildStatusReply(request.id, Error::path("", std::move(path), ENOTDIR));
  }
  return openHandle(context, request.id, std::move(path), O_RDONLY | O_CLOEXEC, 0644);
}

Reply handleReaddir(ServerContext& context, const ReaddirRequest& request) {
  const FileUse directory = context.openFiles().lookupHandle(request.handle);
  if (!directory) return buildStatusReply(request.id, Error::fromErrno(EBADF));
  DirectoryStream& stream = directory->directoryStream();

  AccountNames& names = context.accountNames();
  AccountNames::Moment namesNow;
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec showYearBefore = sixMonthsBefore(now);

  NameReplyBuilder reply(request.id, kNameReplyFixedSize + kMaxListingBatch * kTypicalEntrySize);
  size_t counted = 0;
  bool atEnd = false;
  while (counted < kMaxListingBatch) {
    const Result<std::string_view> next = stream.nextName(directory->fd(), directory->path());
    if (!next.ok()) return buildStatusReply(request.id, next.error());
    const std::string_view name = next.value();
    if (name.empty()) {
      atEnd = true;
      break;
    }
    if (name == "." || name == "..") continue;
    ++counted;  // counts even when the entry turns out to have vanished
    struct stat status;
    const Result<int> found = callOnFile("fstatat", directory->path(), [&] {
      return ::fstatat(directory->fd(), name.data(), &status, AT_SYMLINK_NOFOLLOW);
    });
    if (!found.ok()) {
      if (found.error().errnum() == ENOENT) continue;  // removed since the directory was read
      return buildStatusReply(request.id, found.error());
    }
    const std::string longName =
        buildLongName(name, status, names.userName(status.st_uid, namesNow),
                      names.groupName(status.st_gid, namesNow), showYearBefore);
    const ReportedAttributes attributes = reportAttributes(status);
    reply.add({name, longName, &attributes});
  }
  if (atEnd && reply.count() == 0) return buildStatusReply(request.id, Error::endOfFile());
  return reply.finish();
}

Footprint footprintOf(const OpendirRequest& /*request*/, OpenFileTable& /*files*/) {
  return {.names = Access::kReads, .opensHandle = true};
}

Footprint footprintOf(const ReaddirRequest& /*request*/, OpenFileTable& /*files*/) {
  return {.named = FileNamed::kEvery, .attributes = Access::kReads, .names = Access::kReads};
}

}  // namespace sftpserver
