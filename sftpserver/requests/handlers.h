// Carries a request out: the one dispatch over request kinds.
#pragma once

#include "sftpserver/connection/reply.h"
#include "sftpserver/connection/request.h"
#include "sftpserver/requests/server_context.h"

namespace sftpserver {

// Runs the handler of the request's kind and returns its one reply; every
// failure is answered by a status reply. Called on an executor thread.
Reply carryOut(ServerContext& context, const Request& request);

}  // namespace sftpserver
