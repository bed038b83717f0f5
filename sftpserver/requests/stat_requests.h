// Attribute queries by path: SSH_FXP_STAT and SSH_FXP_LSTAT; the ATTRS reply
// they share with SSH_FXP_FSTAT, and how a stat result is reported, which
// listings share.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "sftpserver/requests/footprint.h"
#include "sftpserver/requests/server_context.h"
#include "sftpserver/wire/file_attributes.h"
#include "sftpserver/wire/reply.h"
#include "sftpserver/wire/request.h"

namespace sftpserver {

// The permissions word reported for st_mode: its type bits (a type the
// protocol does not know is reported as a regular file) and its low twelve
// bits.
uint32_t reportedPermissions(mode_t mode);

// The attributes reported for `status`: size, owner and group, permissions,
// and the modification time (modulo 2^32) in both time fields, since the
// access time is never reported.
ReportedAttributes reportAttributes(const struct stat& status);

// An SSH_FXP_ATTRS reply holding the block for `status`.
Reply buildAttrsReply(uint32_t requestId, const struct stat& status);

// Follows a final symbolic link.
Reply handleStat(const ServerContext& context, const StatRequest& request);
// Reports a final symbolic link itself.
Reply handleLstat(const ServerContext& context, const LstatRequest& request);

// Both read the attributes of the file they name by path. They tell no
// FileLearner: their one system call is all they do, and telling the file
// once it returns would cost every STAT a turn of the connection's lock to
// let go, at most, the writes sent in the moment before its reply.
Footprint footprintOf(const StatRequest& request, OpenFileTable& files);
Footprint footprintOf(const LstatRequest& request, OpenFileTable& files);

}  // namespace sftpserver
