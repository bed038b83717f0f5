/*
 * Roots the start directory once, so relative request paths resolve to absolute ones.
 */
#include "sftpserver/requests/server_context.h"

#include "sftpserver/requests/paths.h"

namespace sftpserver {

ServerContext::ServerContext(std::string_view workingDirectory)
    : startDirectory_(cleanRooted(workingDirectory)) {}

}  // namespace sftpserver
