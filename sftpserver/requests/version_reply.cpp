/*
 * Encodes a constant VERSION reply; the extension table is static, so the views given to the
 * encoder outlive the call.
 */
#include "sftpserver/requests/version_reply.h"

#include "sftpserver/base/protocol.h"
#include "sftpserver/wire/reply_encoder.h"

namespace sftpserver {

Reply buildVersionReply() {
  static constexpr ExtensionPair kExtensions[] = {
      {kHardlinkExtension, "1"},
      {kPosixRenameExtension, "1"},
      {kStatvfsExtension, "2"},
  };
  return encodeReply(VersionReply{SSH_FILEXFER_VERSION, kExtensions});
}

}  // namespace sftpserver
