#include "sftpserver/requests/status_reply.h"

#include <cerrno>
#include <string>

#include "sftpserver/connection/protocol.h"

namespace sftpserver {
namespace {

uint32_t statusCodeForErrno(int errnum) {
  switch (errnum) {
    case EPERM:   // the caller lacks a privilege
    case EACCES:  // a permission bit refuses the access
      return SSH_FX_PERMISSION_DENIED;
    default: return SSH_FX_FAILURE;
  }
}

}  // namespace

uint32_t statusCodeFor(const Error& error) {
  using Kind = Error::Kind;
  switch (error.kind()) {
    case Kind::Errno:
    case Kind::Path:
      if (error.errnum() == ENOENT) return SSH_FX_NO_SUCH_FILE;
      // A path error whose cause is a plain error carries errnum 0.
      return error.errnum() != 0 ? statusCodeForErrno(error.errnum()) : SSH_FX_FAILURE;
    case Kind::TwoPath:
      // Only "not found" is told apart for two-path failures: their
      // permission errors report a plain failure.
      return error.errnum() == ENOENT ? SSH_FX_NO_SUCH_FILE : SSH_FX_FAILURE;
    case Kind::EndOfFile: return SSH_FX_EOF;
    case Kind::ProtocolStatus: return error.protocolCode();
    case Kind::Plain: return SSH_FX_FAILURE;
  }
  return SSH_FX_FAILURE;
}

Reply buildStatusReply(uint32_t requestId, const Status& outcome) {
  const std::string message = outcome.ok() ? std::string() : outcome.error().text();
  const uint32_t code = outcome.ok() ? SSH_FX_OK : statusCodeFor(outcome.error());
  Reply reply;
  ByteWriter writer = startReply(reply, SSH_FXP_STATUS, requestId, 21 + message.size());
  writer.putU32(code);
  writer.putString(message);
  writer.putString("");  // language tag
  return reply;
}

}  // namespace sftpserver
