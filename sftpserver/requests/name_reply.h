// SSH_FXP_NAME replies.
#pragma once

#include <cstdint>
#include <string_view>

#include "sftpserver/connection/reply.h"

namespace sftpserver {

// A NAME reply with one entry whose file name and long name are both `text`
// and whose ATTRS block is the flags word 0 alone.
Reply buildSingleNameReply(uint32_t requestId, std::string_view text);

}  // namespace sftpserver
