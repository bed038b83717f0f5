// Attribute changes: SSH_FXP_SETSTAT by path and SSH_FXP_FSETSTAT by
// handle.
//
// The fields of the block are applied one after another: size, then
// permissions, then owner and group, then times (last, so that a truncation
// cannot move the times just set). The first failure ends the request and
// nothing already done is undone. Both run once every earlier request has
// answered; reads and writes sent after them may run meanwhile.
#pragma once

#include "sftpserver/requests/server_context.h"
#include "sftpserver/wire/reply.h"
#include "sftpserver/wire/request.h"

namespace sftpserver {

// Every step follows a final symbolic link.
Reply handleSetstat(const ServerContext& context, const SetstatRequest& request);
// Every step goes through the open descriptor, so it reaches the open file
// even after its path has been renamed or removed; failures name the path
// it was opened under.
Reply handleFsetstat(ServerContext& context, const FsetstatRequest& request);

}  // namespace sftpserver
