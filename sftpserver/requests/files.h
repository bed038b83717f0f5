// Open files and the data they carry: SSH_FXP_OPEN, SSH_FXP_READ,
// SSH_FXP_WRITE, SSH_FXP_FSTAT and SSH_FXP_CLOSE.
//
// READ and WRITE run on the thread that read them when the data is at hand,
// else on the transfer executors, several at once, on the same handle as
// well; every transfer names its offset, so they share no file position.
// The others run one at a time, on the sequential executor or the thread
// that read them, each once every earlier request has answered.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sftpserver/requests/footprint.h"
#include "sftpserver/requests/server_context.h"
#include "sftpserver/wire/reply.h"
#include "sftpserver/wire/request.h"

namespace sftpserver {

// Opens the local `path` with open(2) `flags` (and `mode` for a file it
// creates), registers it under the next handle and answers with that
// handle; a failure is answered with the "open" error naming the path.
Reply openHandle(ServerContext& context, uint32_t requestId, std::string path, int flags,
                 mode_t mode);

Reply handleOpen(ServerContext& context, const OpenRequest& request);
Reply handleRead(ServerContext& context, const ReadRequest& request);
Reply handleWrite(ServerContext& context, const WriteRequest& request);
// The same on a thread that must not wait for storage: the reply when the
// request fails before it reaches the file, or is carried out in full with
// data at hand (in the page cache, or a file in memory); nothing when it
// would have to wait. Then handleRead or handleWrite carries it out again
// from the start; what a write did meanwhile, it does again. A write through
// a handle that appends is never tried so (it would append twice) unless
// its file lives in memory, where it is carried out outright.
std::optional<Reply> tryReadWithoutWaiting(ServerContext& context, const ReadRequest& request);
std::optional<Reply> tryWriteWithoutWaiting(ServerContext& context, const WriteRequest& request);
// The most transfers carried out together with one system call.
inline constexpr size_t kMaxJoinedTransfers = 8;
// Carries out, without waiting and with one system call, the longest start
// of `run` it can: READs, or WRITEs, on one handle, each starting where the
// one before ends, at most kMaxJoinedTransfers; never WRITEs that append.
// Each of the first N, N returned, is settled: answered in `replies` as if
// carried out alone, or left without a reply when the call would have
// waited (then they are for handleRead or handleWrite). The rest, all when
// N is 0, are each for tryReadWithoutWaiting or tryWriteWithoutWaiting.
size_t tryJoinedTransfersWithoutWaiting(ServerContext& context, std::span<const Request* const> run,
                                        std::span<std::optional<Reply>> replies);
// The same, waiting for storage, on an executor: each of the first N is
// answered; the rest are for handleRead or handleWrite.
size_t joinedTransfers(ServerContext& context, std::span<const Request* const> run,
                       std::span<std::optional<Reply>> replies);
Reply handleFstat(ServerContext& context, const FstatRequest& request);
Reply handleClose(ServerContext& context, const CloseRequest& request);

// What each reaches: OPEN the names of its directory, and with truncation
// every byte of a file it names by path and does not learn before the
// open(2) that truncates it; READ and WRITE the bytes they name, a WRITE
// also the size and times; FSTAT the attributes of its handle's file.
Footprint footprintOf(const OpenRequest& request, OpenFileTable& files);
Footprint footprintOf(const ReadRequest& request, OpenFileTable& files);
Footprint footprintOf(const WriteRequest& request, OpenFileTable& files);
Footprint footprintOf(const FstatRequest& request, OpenFileTable& files);
Footprint footprintOf(const CloseRequest& request, OpenFileTable& files);

}  // namespace sftpserver
