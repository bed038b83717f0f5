// Requests that work on names rather than open files: SSH_FXP_REMOVE,
// SSH_FXP_RMDIR, SSH_FXP_MKDIR, SSH_FXP_RENAME, SSH_FXP_READLINK and
// SSH_FXP_SYMLINK.
//
// Nothing is checked before the system call: the system's answer decides,
// and its errno is what the client is told. They take no lock; removing or
// renaming an open file leaves its handle open, so they reach names only,
// never the bytes or attributes that reads and writes reach.
#pragma once

#include <string>

#include "sftpserver/base/result.h"
#include "sftpserver/requests/footprint.h"
#include "sftpserver/requests/server_context.h"
#include "sftpserver/wire/reply.h"
#include "sftpserver/wire/request.h"

namespace sftpserver {

// Removes a file, a symbolic link (never its target) or an empty directory.
// Fails with a "remove" error: the rmdir errno, or the unlink errno when
// the path is no directory.
Status removePath(const std::string& path);

// Renames `from` to `to`, replacing an existing non-directory atomically.
// An existing directory is never replaced: that fails with EEXIST, also for
// a directory renamed onto its own name, unless the two strings differ and
// name the same directory. Fails with a "rename" two-path error. Tries
// RENAME_NOREPLACE first while `fileSystems` says it is worth it.
Status renamePath(const std::string& from, const std::string& to, FileSystemFacts& fileSystems);

Reply handleRemove(const ServerContext& context, const RemoveRequest& request);
Reply handleRmdir(const ServerContext& context, const RmdirRequest& request);
Reply handleMkdir(const ServerContext& context, const MkdirRequest& request);
Reply handleRename(const ServerContext& context, const RenameRequest& request);
Reply handleReadlink(const ServerContext& context, const ReadlinkRequest& request);
// The link path is resolved like any request path; the target is stored
// exactly as sent, since a relative link text is read relative to the
// link's own directory.
Reply handleSymlink(const ServerContext& context, const SymlinkRequest& request);

// All but READLINK change names; READLINK reads one.
Footprint footprintOf(const RemoveRequest& request, OpenFileTable& files);
Footprint footprintOf(const RmdirRequest& request, OpenFileTable& files);
Footprint footprintOf(const MkdirRequest& request, OpenFileTable& files);
Footprint footprintOf(const RenameRequest& request, OpenFileTable& files);
Footprint footprintOf(const ReadlinkRequest& request, OpenFileTable& files);
Footprint footprintOf(const SymlinkRequest& request, OpenFileTable& files);

}  // namespace sftpserver
