#include "sftpserver/requests/name_reply.h"

#include "sftpserver/connection/protocol.h"

namespace sftpserver {

Reply buildSingleNameReply(uint32_t requestId, std::string_view text) {
  Reply reply;
  ByteWriter writer = startReply(reply, SSH_FXP_NAME, requestId, 13 + 2 * (4 + text.size()) + 4);
  writer.putU32(1);        // entry count
  writer.putString(text);  // file name
  writer.putString(text);  // long name
  writer.putU32(0);        // ATTRS flags: no attributes
  return reply;
}

}  // namespace sftpserver
