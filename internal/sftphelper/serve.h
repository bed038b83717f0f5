// The start directory and one SFTP connection over a stream.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sftpserver/base/result.h"
#include "sftpserver/requests/accounts.h"
#include "sftpserver/wire/stream.h"

namespace sftphelper {

using CurrentUserLookup = std::function<std::optional<sftpserver::UserRecord>()>;
// Returns the value of an environment variable, empty when it is unset.
using EnvironmentLookup = std::function<std::string(std::string_view)>;

// The start directory: the current user's home directory when the lookup
// succeeds with a non-empty one, else HOME when not empty, else "/". Uses
// nothing but the two lookups.
std::string resolveUserHome(const CurrentUserLookup& currentUser,
                            const EnvironmentLookup& environment);

// resolveUserHome with the process's once-made current-user lookup and its
// environment.
std::string UserHome();

// Fixes the process's local time zone for listings, creates the SFTP engine
// over `stream` with `directory` as its working directory, serves one
// connection until it ends and closes the engine. Fails only when the
// engine cannot be created. Call before any other thread starts.
sftpserver::Status Serve(sftpserver::Stream& stream, std::string_view directory);

}  // namespace sftphelper
