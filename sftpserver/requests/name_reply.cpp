#include "sftpserver/requests/name_reply.h"

#include "sftpserver/connection/protocol.h"

namespace sftpserver {

Reply buildSingleNameReply(uint32_t requestId, std::string_view text) {
  Reply reply;
  ByteWriter header = startReply(reply, SSH_FXP_NAME, requestId, 13);
  header.putU32(1);  // entry count
  reply.body.reserve(2 * (4 + text.size()) + 4);
  ByteWriter body(reply.body);
  body.putString(text);  // file name
  body.putString(text);  // long name
  body.putU32(0);        // ATTRS flags: no attributes
  return reply;
}

}  // namespace sftpserver
