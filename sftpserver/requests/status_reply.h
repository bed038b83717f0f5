// Status replies: the one place that chooses a status code and a message.
#pragma once

#include <cstdint>

#include "sftpserver/base/result.h"
#include "sftpserver/wire/reply.h"

namespace sftpserver {

// The status code that reports `error`.
uint32_t statusCodeFor(const Error& error);

// An SSH_FXP_STATUS reply to request `requestId`: SSH_FX_OK with an empty
// message on success, otherwise the code and the text of the error value.
Reply buildStatusReply(uint32_t requestId, const Status& outcome);

}  // namespace sftpserver
