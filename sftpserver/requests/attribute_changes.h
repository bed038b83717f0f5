// Attribute changes: SSH_FXP_SETSTAT by path and SSH_FXP_FSETSTAT by
// handle.
//
// The fields of the block are applied one after another: size, then
// permissions, then owner and group, then times (last, so that a truncation
// cannot move the times just set). The first failure ends the request and
// nothing already done is undone. Both run once every earlier request has
// answered. A size change reaches every byte of its file, so reads and
// writes of that file sent after it wait for it; those of other files do
// not, once its file is known: at once for FSETSTAT, and for SETSTAT once
// it has looked its path up (the handler tells a FileLearner).
#pragma once

#include "sftpserver/requests/footprint.h"
#include "sftpserver/requests/server_context.h"
#include "sftpserver/wire/reply.h"
#include "sftpserver/wire/request.h"

namespace sftpserver {

// Every step follows a final symbolic link. A size change first looks the
// path up, following a final symbolic link as truncate(2) does, and tells
// `learner` the file it is about to truncate.
Reply handleSetstat(const ServerContext& context, const SetstatRequest& request,
                    FileLearner* learner = nullptr);
// Every step goes through the open descriptor, so it reaches the open file
// even after its path has been renamed or removed; failures name the path
// it was opened under.
Reply handleFsetstat(ServerContext& context, const FsetstatRequest& request);

// Both change the attributes of their file, and with a size every byte of
// it.
Footprint footprintOf(const SetstatRequest& request, OpenFileTable& files);
Footprint footprintOf(const FsetstatRequest& request, OpenFileTable& files);

}  // namespace sftpserver
