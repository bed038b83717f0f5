// Attribute queries by path: SSH_FXP_STAT and SSH_FXP_LSTAT, and the ATTRS
// reply they share with SSH_FXP_FSTAT.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "sftpserver/connection/reply.h"
#include "sftpserver/connection/request.h"
#include "sftpserver/requests/server_context.h"

namespace sftpserver {

// An SSH_FXP_ATTRS reply holding the block for `status`.
Reply buildAttrsReply(uint32_t requestId, const struct stat& status);

// Follows a final symbolic link.
Reply handleStat(const ServerContext& context, const StatRequest& request);
// Reports a final symbolic link itself.
Reply handleLstat(const ServerContext& context, const LstatRequest& request);

}  // namespace sftpserver
