#include "sftpserver/requests/status_reply.h"

#include <cerrno>
#include <string>

#include "sftpserver/base/protocol.h"
#include "sftpserver/wire/reply_encoder.h"

namespace sftpserver {
namespace {

// The one mapping from errno to status code.
uint32_t statusCodeForErrno(int errnum) {
  switch (errnum) {
    case ENOENT:  // the path or one of its directories does not exist
      return SSH_FX_NO_SUCH_FILE;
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
      // A path error whose cause is a plain error carries errnum 0.
      return error.errnum() != 0 ? statusCodeForErrno(error.errnum()) : SSH_FX_FAILURE;
    case Kind::TwoPath: {
      // Only "not found" is told apart for two-path failures: their
      // permission errors report a plain failure.
      const uint32_t code = statusCodeForErrno(error.errnum());
      return code == SSH_FX_NO_SUCH_FILE ? code : SSH_FX_FAILURE;
    }
    case Kind::EndOfFile: return SSH_FX_EOF;
    case Kind::ProtocolStatus: return error.protocolCode();
    case Kind::Plain: return SSH_FX_FAILURE;
  }
  return SSH_FX_FAILURE;
}

Reply buildStatusReply(uint32_t requestId, const Status& outcome) {
  if (outcome.ok()) return encodeReply(StatusReply{requestId, SSH_FX_OK, ""});
  const std::string message = outcome.error().text();
  return encodeReply(StatusReply{requestId, statusCodeFor(outcome.error()), message});
}

}  // namespace sftpserver
