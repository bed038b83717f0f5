#include "sftpserver/requests/handlers.h"

#include <type_traits>

#include "sftpserver/connection/protocol.h"
#include "sftpserver/connection/version_reply.h"
#include "sftpserver/requests/attributes.h"
#include "sftpserver/requests/files.h"
#include "sftpserver/requests/paths.h"
#include "sftpserver/requests/status_reply.h"

namespace sftpserver {

Reply carryOut(ServerContext& context, const Request& request) {
  return std::visit(
      [&](const auto& r) -> Reply {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, InitRequest>) {
          return buildVersionReply();
        } else if constexpr (std::is_same_v<R, OpenRequest>) {
          return handleOpen(context, r);
        } else if constexpr (std::is_same_v<R, ReadRequest>) {
          return handleRead(context, r);
        } else if constexpr (std::is_same_v<R, WriteRequest>) {
          return handleWrite(context, r);
        } else if constexpr (std::is_same_v<R, FstatRequest>) {
          return handleFstat(context, r);
        } else if constexpr (std::is_same_v<R, CloseRequest>) {
          return handleClose(context, r);
        } else if constexpr (std::is_same_v<R, StatRequest>) {
          return handleStat(context, r);
        } else if constexpr (std::is_same_v<R, LstatRequest>) {
          return handleLstat(context, r);
        } else if constexpr (std::is_same_v<R, RealpathRequest>) {
          return handleRealpath(context, r);
        } else {
          // Requests whose handlers are not in this build yet.
          return buildStatusReply(r.id, Error::protocolStatus(SSH_FX_OP_UNSUPPORTED));
        }
      },
      request);
}

}  // namespace sftpserver
