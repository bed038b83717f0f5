// The answer to SSH_FXP_INIT.
#pragma once

#include "sftpserver/wire/reply.h"

namespace sftpserver {

// SSH_FXP_VERSION: version 3 and the three advertised extensions. The same
// 99 bytes answer every SSH_FXP_INIT, whatever the client offers.
Reply buildVersionReply();

}  // namespace sftpserver
