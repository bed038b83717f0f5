/*
 * Builds the server's version message: a zero length field, the message type, the protocol
 * version, then three extensions, each a name string followed by its version string.
 */
#include "sftpserver/connection/version_reply.h"

#include "sftpserver/connection/protocol.h"

namespace sftpserver {

Reply buildVersionReply() {
  Reply reply;
  reply.bytes.reserve(99);
  ByteWriter writer(reply.bytes);
  writer.putU32(0);
  writer.putU8(SSH_FXP_VERSION);
  writer.putU32(SSH_FILEXFER_VERSION);
  writer.putString(kHardlinkExtension);
  writer.putString("1");
  writer.putString(kPosixRenameExtension);
  writer.putString("1");
  writer.putString(kStatvfsExtension);
  writer.putString("2");
  return reply;
}

}  // namespace sftpserver
