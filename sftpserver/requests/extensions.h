// SSH_FXP_EXTENDED: the three OpenSSH extensions that the VERSION reply
// advertises, and SSH_FX_OP_UNSUPPORTED for any other name. They run one
// at a time with every request other than a READ or WRITE.
#pragma once

#include "sftpserver/requests/footprint.h"
#include "sftpserver/requests/server_context.h"
#include "sftpserver/wire/reply.h"
#include "sftpserver/wire/request.h"

namespace sftpserver {

// "posix-rename@openssh.com": exactly SSH_FXP_RENAME.
Reply handlePosixRename(const ServerContext& context, const PosixRenameRequest& request);
// "hardlink@openssh.com": a second name for the old path's file; a symbolic
// link is itself linked, not followed.
Reply handleHardlink(const ServerContext& context, const HardlinkRequest& request);
// "statvfs@openssh.com": the statistics of the file system holding a path,
// which goes to the system as sent: a relative one is relative to the
// process's working directory, not to the start directory.
Reply handleStatvfs(const StatvfsRequest& request);
Reply handleUnknownExtended(const UnknownExtendedRequest& request);

// The renames and links change names; the others reach nothing a request
// could change.
Footprint footprintOf(const PosixRenameRequest& request, OpenFileTable& files);
Footprint footprintOf(const HardlinkRequest& request, OpenFileTable& files);
Footprint footprintOf(const StatvfsRequest& request, OpenFileTable& files);
Footprint footprintOf(const UnknownExtendedRequest& request, OpenFileTable& files);

}  // namespace sftpserver
