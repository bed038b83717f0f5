#include "sftpserver/requests/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "sftpserver/base/protocol.h"
#include "sftpserver/requests/paths.h"
#include "sftpserver/requests/stat_requests.h"
#include "sftpserver/requests/status_reply.h"
#include "sftpserver/requests/system_call.h"
#include "sftpserver/wire/file_attributes.h"
#include "sftpserver/wire/reply_encoder.h"

namespace sftpserver {
namespace {

// Offsets travel as uint64 but the system takes them signed: 2^63 and above
// would be negative.
bool isNegativeOffset(uint64_t offset) { return offset > uint64_t{INT64_MAX}; }

// The open(2) flags for an OPEN's pflags, or nothing when neither read nor
// write access is asked for. SSH_FXF_APPEND adds nothing: every WRITE goes
// to the offset it names.
std::optional<int> openFlagsFor(uint32_t pflags) {
  int flags = 0;
  switch (pflags & (SSH_FXF_READ | SSH_FXF_WRITE)) {
    case SSH_FXF_READ | SSH_FXF_WRITE: flags = O_RDWR; break;
    case SSH_FXF_WRITE: flags = O_WRONLY; break;
    case SSH_FXF_READ: flags = O_RDONLY; break;
    default: return std::nullopt;
  }
  if (pflags & SSH_FXF_CREAT) flags |= O_CREAT;
  if (pflags & SSH_FXF_TRUNC) flags |= O_TRUNC;
  if (pflags & SSH_FXF_EXCL) flags |= O_EXCL;
  return flags | O_CLOEXEC;
}

// The mode a new file is created with: 0644 unless the block gives
// permissions, of which only the access bits are used.
Result<mode_t> creationModeFor(const OpenRequest& request) {
  if (!(request.attrFlags & SSH_FILEXFER_ATTR_PERMISSIONS)) return mode_t{0644};
  const Result<FileAttributes> attributes = readAttributes(request.attrFlags, request.attrBytes);
  if (!attributes.ok()) return attributes.error();
  return mode_t(attributes.value().permissions & 0777);
}

Reply badHandle(uint32_t requestId) { return buildStatusReply(requestId, Error::fromErrno(EBADF)); }

// A DATA reply with `wanted` bytes read from `file` at `offset` straight
// into the reply, or the error that ended reading. The bytes are read once
// and written once, from this buffer.
Result<Reply> readData(uint32_t requestId, const OpenFile& file, uint64_t offset, size_t wanted) {
  DataReplyBuilder builder(requestId, wanted);
  const std::span<uint8_t> data = builder.room();
  size_t done = 0;
  while (done < wanted) {
    const Result<ssize_t> count = callOnFile("read", file.path(), [&] {
      return ::pread(file.fd(), data.data() + done, wanted - done, off_t(offset + done));
    });
    if (!count.ok()) return count.error();
    if (count.value() == 0) break;
    done += size_t(count.value());
  }
  // Nothing read although something was wanted: the offset is at or past
  // the end. A request for 0 bytes gets its empty DATA.
  if (done == 0 && wanted != 0) return Error::endOfFile();
  return builder.finish(done);
}

Status writeData(const OpenFile& file, uint64_t offset, Bytes data) {
  size_t done = 0;
  while (done < data.size()) {
    const Result<ssize_t> count = callOnFile("write", file.path(), [&] {
      return ::pwrite(file.fd(), data.data() + done, data.size() - done, off_t(offset + done));
    });
    if (!count.ok()) return count.error();
    if (count.value() == 0) return Error::path("write", file.path(), PlainError::UnexpectedEof);
    done += size_t(count.value());
  }
  return {};
}

}  // namespace

Reply openHandle(ServerContext& context, uint32_t requestId, std::string path, int flags,
                 mode_t mode) {
  Result<UniqueFd> fd = openPath(path, flags, mode);
  if (!fd.ok()) return buildStatusReply(requestId, fd.error());
  // Transfers on one file are ordered by the file underneath, whichever
  // handle they come through.
  std::optional<FileIdentity> identity;
  struct stat status;
  if (systemCall([&] { return ::fstat(fd.value().get(), &status); }).ok()) {
    identity = FileIdentity{status.st_dev, status.st_ino};
  }
  const std::string handle = context.openFiles().registerHandle(
      std::make_unique<OpenFile>(std::move(fd.value()), std::move(path), identity));
  return encodeReply(HandleReply{requestId, handle});
}

Reply handleOpen(ServerContext& context, const OpenRequest& request) {
  const std::optional<int> flags = openFlagsFor(request.pflags);
  if (!flags) return buildStatusReply(request.id, Error::fromErrno(EINVAL));
  const Result<mode_t> mode = creationModeFor(request);
  if (!mode.ok()) return buildStatusReply(request.id, mode.error());
  return openHandle(context, request.id, resolvePath(context.startDirectory(), request.filename),
                    *flags, mode.value());
}

Reply handleRead(ServerContext& context, const ReadRequest& request) {
  const FileUse file = context.openFiles().lookupHandle(request.handle);
  if (!file) return badHandle(request.id);
  if (isNegativeOffset(request.offset)) {
    return buildStatusReply(request.id,
                            Error::path("readat", file->path(), PlainError::NegativeOffset));
  }
  // Larger requests get at most this much; the client asks again for the
  // rest.
  const size_t wanted = std::min<size_t>(request.length, kMaxReadLength);
  Result<Reply> data = readData(request.id, *file, request.offset, wanted);
  if (!data.ok()) return buildStatusReply(request.id, data.error());
  return std::move(data.value());
}

Reply handleWrite(ServerContext& context, const WriteRequest& request) {
  const FileUse file = context.openFiles().lookupHandle(request.handle);
  if (!file) return badHandle(request.id);
  if (isNegativeOffset(request.offset)) {
    return buildStatusReply(request.id,
                            Error::path("writeat", file->path(), PlainError::NegativeOffset));
  }
  return buildStatusReply(request.id, writeData(*file, request.offset, request.data));
}

Reply handleFstat(ServerContext& context, const FstatRequest& request) {
  const FileUse file = context.openFiles().lookupHandle(request.handle);
  if (!file) return badHandle(request.id);
  struct stat status;
  const Result<int> found =
      callOnFile("stat", file->path(), [&] { return ::fstat(file->fd(), &status); });
  if (!found.ok()) return buildStatusReply(request.id, found.error());
  return buildAttrsReply(request.id, status);
}

Reply handleClose(ServerContext& context, const CloseRequest& request) {
  return buildStatusReply(request.id, context.openFiles().releaseHandle(request.handle));
}

}  // namespace sftpserver
