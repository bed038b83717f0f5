// Directory listings: SSH_FXP_OPENDIR and SSH_FXP_READDIR.
//
// A directory is opened through the open-file table like a file, and any
// handle from the table can be listed, one from OPEN too. Each READDIR
// answers the next batch of at most kMaxListingBatch names, with a long
// name and attributes for each. Both run one at a time with every request
// other than a READ or WRITE, never beside another listing.
#pragma once

#include <cstddef>

#include "sftpserver/requests/footprint.h"
#include "sftpserver/requests/server_context.h"
#include "sftpserver/wire/reply.h"
#include "sftpserver/wire/request.h"

namespace sftpserver {

// Names one READDIR reads at most; it bounds the size of a NAME reply.
inline constexpr size_t kMaxListingBatch = 128;

Reply handleOpendir(ServerContext& context, const OpendirRequest& request);
Reply handleReaddir(ServerContext& context, const ReaddirRequest& request);

// OPENDIR reads the names of its directory; READDIR too, and the size and
// times of every file it lists.
Footprint footprintOf(const OpendirRequest& request, OpenFileTable& files);
Footprint footprintOf(const ReaddirRequest& request, OpenFileTable& files);

}  // namespace sftpserver
