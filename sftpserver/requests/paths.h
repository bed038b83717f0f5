// Path resolution: how request paths become the local paths that system
// calls receive, and SSH_FXP_REALPATH.
#pragma once

#include <string>
#include <string_view>

#include "sftpserver/requests/footprint.h"
#include "sftpserver/requests/server_context.h"
#include "sftpserver/wire/reply.h"
#include "sftpserver/wire/request.h"

namespace sftpserver {

// Textual cleaning, never consulting the file system: collapses runs of "/",
// drops "." elements, applies ".." to the element before it (dropping it at
// the root of an absolute path, keeping it at the front of a relative one)
// and removes a trailing "/". The empty result is ".".
std::string lexicalClean(std::string_view path);

// lexicalClean, with a relative result read relative to "/".
std::string cleanRooted(std::string_view path);

// The local path for a request path: an absolute path exactly as sent,
// anything else joined to the start directory and cleaned.
std::string resolvePath(std::string_view startDirectory, std::string_view path);

// Answers with a one-entry NAME reply holding the cleaned absolute path,
// without consulting the file system.
Reply handleRealpath(const ServerContext& context, const RealpathRequest& request);

// Nothing: REALPATH never consults the file system.
Footprint footprintOf(const RealpathRequest& request, OpenFileTable& files);

}  // namespace sftpserver
