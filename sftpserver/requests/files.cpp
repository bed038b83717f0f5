#include "sftpserver/requests/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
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
// write access is asked for. SSH_FXF_APPEND with write access makes every
// WRITE land at the end of the file, whatever offset it names.
std::optional<int> openFlagsFor(uint32_t pflags) {
  int flags = 0;
  switch (pflags & (SSH_FXF_READ | SSH_FXF_WRITE)) {
    case SSH_FXF_READ | SSH_FXF_WRITE: flags = O_RDWR; break;
    case SSH_FXF_WRITE: flags = O_WRONLY; break;
    case SSH_FXF_READ: flags = O_RDONLY; break;
    default: return std::nullopt;
  }
  if ((pflags & SSH_FXF_APPEND) && (pflags & SSH_FXF_WRITE)) flags |= O_APPEND;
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

// Whether a transfer may wait for storage. One that may not is tried on
// the thread that read it; when it would wait, it fails with EAGAIN, and
// an executor carries it out again from the start.
enum class Waiting : uint8_t { kAllowed, kRefused };

// pread(2) or pwrite(2) (preadv2(2) or pwritev2(2) for several parts), or,
// when the transfer must not wait and the file system can tell, preadv2(2)
// or pwritev2(2) with RWF_NOWAIT. EAGAIN only says that this one would have
// waited. A refusal that means "not supported here" settles the file's
// device for good: a file that lives in memory is transferred outright from
// then on, this transfer included; any other is not tried that way again,
// as the refusal would come back every time. Any other failure, a
// transient EIO or ENOSPC say, leaves the device as it was: this transfer
// is made again by an executor, waiting, which reports what it meets.
Result<ssize_t> transferAt(OpenFile& file, bool write, std::span<const iovec> parts,
                           uint64_t offset, Waiting waiting) {
  const std::string_view operation = write ? "write" : "read";
  const int count = int(parts.size());
  if (waiting == Waiting::kRefused && file.noWait(write) == OpenFile::NoWait::kTry) {
#ifdef RWF_NOWAIT
    Result<ssize_t> done = callOnFile(operation, file.path(), [&] {
      return write ? ::pwritev2(file.fd(), parts.data(), count, off_t(offset), RWF_NOWAIT)
                   : ::preadv2(file.fd(), parts.data(), count, off_t(offset), RWF_NOWAIT);
    });
    if (done.ok() || done.error().errnum() == EAGAIN) return done;
#else
    Result<ssize_t> done = Error::fromErrno(EOPNOTSUPP);
#endif
    if (!file.learnNoWaitRefusal(write, done.error().errnum()) || !file.livesInMemory()) {
      return done;
    }
  }
  return callOnFile(operation, file.path(), [&]() -> ssize_t {
    if (count > 1) {
      return write ? ::pwritev2(file.fd(), parts.data(), count, off_t(offset), 0)
                   : ::preadv2(file.fd(), parts.data(), count, off_t(offset), 0);
    }
    return write ? ::pwrite(file.fd(), parts[0].iov_base, parts[0].iov_len, off_t(offset))
                 : ::pread(file.fd(), parts[0].iov_base, parts[0].iov_len, off_t(offset));
  });
}

Result<ssize_t> transferAt(OpenFile& file, bool write, std::span<uint8_t> bytes, uint64_t offset,
                           Waiting waiting) {
  const iovec part{bytes.data(), bytes.size()};
  return transferAt(file, write, {&part, 1}, offset, waiting);
}

// A DATA reply with `wanted` bytes read from `file` at `offset` straight
// into the reply, or the error that ended reading. The bytes are read once
// and written once, from this buffer.
Result<Reply> readData(uint32_t requestId, OpenFile& file, uint64_t offset, size_t wanted,
                       Waiting waiting) {
  DataReplyBuilder builder(requestId, wanted);
  const std::span<uint8_t> data = builder.room();
  size_t done = 0;
  while (done < wanted) {
    const Result<ssize_t> count =
        transferAt(file, false, data.subspan(done), offset + done, waiting);
    if (!count.ok()) return count.error();
    if (count.value() == 0) break;
    done += size_t(count.value());
  }
  // Nothing read although something was wanted: the offset is at or past
  // the end. A request for 0 bytes gets its empty DATA.
  if (done == 0 && wanted != 0) return Error::endOfFile();
  return builder.finish(done);
}

// After a write cut short, the rest follows from the first byte not written:
// at the next offset, or at the end of the file for a handle that appends.
Status writeData(OpenFile& file, uint64_t offset, Bytes data, Waiting waiting) {
  // The bytes are only read from; the span is mutable for transferAt alone.
  const std::span<uint8_t> bytes(const_cast<uint8_t*>(data.data()), data.size());
  size_t done = 0;
  while (done < data.size()) {
    const Result<ssize_t> count =
        transferAt(file, true, bytes.subspan(done), offset + done, waiting);
    if (!count.ok()) return count.error();
    if (count.value() == 0) return Error::path("write", file.path(), PlainError::UnexpectedEof);
    done += size_t(count.value());
  }
  return {};
}

// What READ and WRITE share: the file the handle names, and the failures
// found before storage is reached; `moveData` does the rest, waiting or
// not as it is told. When the transfer must not wait, nothing stands for
// "carry it out again, waiting": only a request failing before it reaches
// storage, or done in full, is answered.
template <typename Transfer, typename MoveData>
std::optional<Reply> transfer(ServerContext& context, const Transfer& request, bool write,
                              Waiting waiting, MoveData moveData) {
  const FileUse file = context.openFiles().lookupHandle(request.handle);
  if (!file) return badHandle(request.id);
  if (isNegativeOffset(request.offset)) {
    return buildStatusReply(request.id, Error::path(write ? "writeat" : "readat", file->path(),
                                                    PlainError::NegativeOffset));
  }
  if (waiting == Waiting::kRefused) {
    if (file->noWait(write) == OpenFile::NoWait::kNever) return std::nullopt;
    // An append write lands at the end of the file as it is when made: one
    // cut short by a refusal could not be made again from its start without
    // writing its first bytes twice. In memory nothing waits, so it is made
    // outright; elsewhere an executor makes it.
    if (write && file->appends()) {
      if (!file->livesInMemory()) return std::nullopt;
      waiting = Waiting::kAllowed;
    }
  }
  return moveData(*file, waiting);
}

std::optional<Reply> transferRead(ServerContext& context, const ReadRequest& request,
                                  Waiting waiting) {
  return transfer(
      context, request, false, waiting,
      [&](OpenFile& file, Waiting waiting) -> std::optional<Reply> {
        Result<Reply> data = readData(request.id, file, request.offset, request.length, waiting);
        if (data.ok()) return std::move(data.value());
        if (waiting == Waiting::kAllowed || data.error().kind() == Error::Kind::EndOfFile) {
          return buildStatusReply(request.id, data.error());
        }
        return std::nullopt;
      });
}

std::optional<Reply> transferWrite(ServerContext& context, const WriteRequest& request,
                                   Waiting waiting) {
  return transfer(context, request, true, waiting,
                  [&](OpenFile& file, Waiting waiting) -> std::optional<Reply> {
                    // A write cut short by a refusal is made again in full by an executor:
                    // the same bytes at the same place, and no overlapping transfer runs
                    // until it has. No append write comes here without waiting.
                    const Status written = writeData(file, request.offset, request.data, waiting);
                    if (written.ok() || waiting == Waiting::kAllowed)
                      return buildStatusReply(request.id, written);
                    return std::nullopt;
                  });
}

// Where a run of transfers may be carried out with one call: the handle's
// file, when every transfer is of kind `Transfer`, on that handle, starts
// where the one before ends, at an offset the system takes, and the file
// may be tried without waiting, when it must not wait. Never for writes
// that append: a joined call cut short is made again part by part, from the
// start of the part it cut, which would append that part's first bytes
// twice.
template <typename Transfer, typename Length>
FileUse joinableFile(ServerContext& context, std::span<const Request* const> run, bool write,
                     Waiting waiting, Length length) {
  const Transfer* first = std::get_if<Transfer>(run[0]);
  if (first == nullptr || run.size() > kMaxJoinedTransfers) return {};
  uint64_t end = first->offset;
  for (const Request* request : run) {
    const Transfer* transfer = std::get_if<Transfer>(request);
    if (transfer == nullptr || transfer->handle != first->handle || transfer->offset != end ||
        isNegativeOffset(end)) {
      return {};
    }
    end += length(*transfer);
  }
  if (isNegativeOffset(end)) return {};
  FileUse file = context.openFiles().lookupHandle(first->handle);
  if (file && write && file->appends()) return {};
  if (file && waiting == Waiting::kRefused && file->noWait(write) == OpenFile::NoWait::kNever) {
    return {};
  }
  return file;
}

// How many transfers of a run a failed joined call settles: all when it
// would have waited, as they are then for the executors; none otherwise,
// so that each is made alone and answered with its own outcome.
size_t settledByFailure(const Error& failure, size_t runLength, Waiting waiting) {
  return waiting == Waiting::kRefused && failure.errnum() == EAGAIN ? runLength : 0;
}

// How many of `parts`, from the first, `count` bytes fill whole.
size_t partsFilled(std::span<const iovec> parts, size_t count) {
  size_t filled = 0;
  while (filled < parts.size() && parts[filled].iov_len <= count) {
    count -= parts[filled++].iov_len;
  }
  return filled;
}

size_t joinedReads(ServerContext& context, std::span<const Request* const> run,
                   std::span<std::optional<Reply>> replies, Waiting waiting) {
  const FileUse file = joinableFile<ReadRequest>(
      context, run, false, waiting, [](const ReadRequest& read) { return uint64_t{read.length}; });
  if (!file) return 0;
  std::optional<DataReplyBuilder> builders[kMaxJoinedTransfers];
  iovec parts[kMaxJoinedTransfers];
  for (size_t i = 0; i < run.size(); ++i) {
    const ReadRequest& read = std::get<ReadRequest>(*run[i]);
    const std::span<uint8_t> room = builders[i].emplace(read.id, read.length).room();
    parts[i] = {room.data(), room.size()};
  }
  const std::span<const iovec> all(parts, run.size());
  const Result<ssize_t> count =
      transferAt(*file, false, all, std::get<ReadRequest>(*run[0]).offset, waiting);
  if (!count.ok()) return settledByFailure(count.error(), run.size(), waiting);
  // A read filled only in part (at the end of the file, or where the data
  // was not at hand) and those after it are made again alone, which
  // answers each as it would have been.
  const size_t filled = partsFilled(all, size_t(count.value()));
  for (size_t i = 0; i < filled; ++i) replies[i] = builders[i]->finish(parts[i].iov_len);
  return filled;
}

size_t joinedWrites(ServerContext& context, std::span<const Request* const> run,
                    std::span<std::optional<Reply>> replies, Waiting waiting) {
  const FileUse file = joinableFile<WriteRequest>(
      context, run, true, waiting,
      [](const WriteRequest& write) { return uint64_t{write.data.size()}; });
  if (!file) return 0;
  iovec parts[kMaxJoinedTransfers];
  for (size_t i = 0; i < run.size(); ++i) {
    const Bytes data = std::get<WriteRequest>(*run[i]).data;
    parts[i] = {const_cast<uint8_t*>(data.data()), data.size()};
  }
  const std::span<const iovec> all(parts, run.size());
  const Result<ssize_t> count =
      transferAt(*file, true, all, std::get<WriteRequest>(*run[0]).offset, waiting);
  if (!count.ok()) return settledByFailure(count.error(), run.size(), waiting);
  // A write cut short is made again alone, from its start: the same bytes
  // at the same place.
  const size_t filled = partsFilled(all, size_t(count.value()));
  for (size_t i = 0; i < filled; ++i) {
    replies[i] = buildStatusReply(std::get<WriteRequest>(*run[i]).id, Status{});
  }
  return filled;
}

size_t joinedTransfers(ServerContext& context, std::span<const Request* const> run,
                       std::span<std::optional<Reply>> replies, Waiting waiting) {
  if (run.size() < 2) return 0;
  return std::holds_alternative<ReadRequest>(*run[0])
             ? joinedReads(context, run, replies, waiting)
             : joinedWrites(context, run, replies, waiting);
}

}  // namespace

size_t tryJoinedTransfersWithoutWaiting(ServerContext& context, std::span<const Request* const> run,
                                        std::span<std::optional<Reply>> replies) {
  return joinedTransfers(context, run, replies, Waiting::kRefused);
}

size_t joinedTransfers(ServerContext& context, std::span<const Request* const> run,
                       std::span<std::optional<Reply>> replies) {
  return joinedTransfers(context, run, replies, Waiting::kAllowed);
}

Reply openHandle(ServerContext& context, uint32_t requestId, std::string path, int flags,
                 mode_t mode) {
  Result<UniqueFd> fd = openPath(path, flags, mode);
  if (!fd.ok()) return buildStatusReply(requestId, fd.error());
  // Transfers on one file are ordered by the file underneath, whichever
  // handle they come through; its device tells the file system's facts.
  const int opened = fd.value().get();
  std::optional<FileIdentity> identity;
  std::shared_ptr<DeviceFacts> device;
  struct stat status;
  if (systemCall([&] { return ::fstat(opened, &status); }).ok()) {
    device = context.fileSystems().forDevice(status.st_dev, opened);
    identity = FileIdentity{status.st_dev, status.st_ino, device->writesInOrder()};
  } else {
    device = FileSystemFacts::askedThrough(opened);
  }
  const std::string handle = context.openFiles().registerHandle(std::make_unique<OpenFile>(
      std::move(fd.value()), std::move(path), identity, std::move(device), (flags & O_APPEND) != 0));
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
  return *transferRead(context, request, Waiting::kAllowed);
}

Reply handleWrite(ServerContext& context, const WriteRequest& request) {
  return *transferWrite(context, request, Waiting::kAllowed);
}

std::optional<Reply> tryReadWithoutWaiting(ServerContext& context, const ReadRequest& request) {
  return transferRead(context, request, Waiting::kRefused);
}

std::optional<Reply> tryWriteWithoutWaiting(ServerContext& context, const WriteRequest& request) {
  return transferWrite(context, request, Waiting::kRefused);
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

namespace {

// Ends past 2^64 are cut there; such offsets fail anyway.
uint64_t endOf(uint64_t offset, uint64_t length) {
  return length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
}

}  // namespace

Footprint footprintOf(const OpenRequest& request, OpenFileTable& /*files*/) {
  Footprint footprint{
      .names = (request.pflags & SSH_FXF_CREAT) != 0 ? Access::kWrites : Access::kReads,
      .opensHandle = true};
  if ((request.pflags & SSH_FXF_TRUNC) != 0) {
    footprint.named = FileNamed::kByPath;
    footprint.bytes = Access::kWrites;
    footprint.end = kEveryByte;
    footprint.attributes = Access::kWrites;
  }
  return footprint;
}

Footprint footprintOf(const ReadRequest& request, OpenFileTable& files) {
  return {.transfer = true,
          .named = FileNamed::kByHandle,
          .file = files.targetOf(request.handle).file,
          .bytes = Access::kReads,
          .begin = request.offset,
          .end = endOf(request.offset, request.length)};
}

Footprint footprintOf(const WriteRequest& request, OpenFileTable& files) {
  const HandleTarget target = files.targetOf(request.handle);
  Footprint footprint{.transfer = true,
                      .named = FileNamed::kByHandle,
                      .file = target.file,
                      .bytes = Access::kWrites,
                      .begin = request.offset,
                      .end = endOf(request.offset, request.data.size()),
                      .attributes = Access::kWrites};
  // A write through a handle that appends lands at the end of the file,
  // which every such write moves: it reaches all the bytes of its file. So
  // does one through a handle not open yet, which may turn out to append.
  if (!target.open || target.appends) {
    footprint.begin = 0;
    footprint.end = kEveryByte;
  }
  return footprint;
}

Footprint footprintOf(const FstatRequest& request, OpenFileTable& files) {
  return {.named = FileNamed::kByHandle,
          .file = files.targetOf(request.handle).file,
          .attributes = Access::kReads};
}

// The handle's file matters to no one: a CLOSE holds back no transfer, and
// waits for every one before it anyway.
Footprint footprintOf(const CloseRequest& /*request*/, OpenFileTable& /*files*/) {
  return {.named = FileNamed::kByHandle, .closesHandle = true};
}

}  // namespace sftpserver
