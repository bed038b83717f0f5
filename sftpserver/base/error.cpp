#include "sftpserver/base/error.h"

#include <array>
#include <cerrno>
#include <iterator>

#include "sftpserver/base/protocol.h"

namespace sftpserver {
namespace {

// strerror's descriptions on GNU/Linux with the first letter lowered (an
// abbreviation in capitals keeps its case). Kept as a table so that messages
// do not depend on the C library or the locale of the machine.
struct ErrnoRow {
  int errnum;
  // Points at a string literal, so views copied from a row stay valid for the life of the program.
  std::string_view text;
};

// A new row goes where its number falls, not at the end, because the last row also sets the size
// of the lookup table.
constexpr ErrnoRow kErrnoRows[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {E2BIG, "argument list too long"},
    {ENOEXEC, "exec format error"},
    {EBADF, "bad file descriptor"},
    {ECHILD, "no child processes"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {ENOTBLK, "block device required"},
    {EBUSY, "device or resource busy"},
    {EEXIST, "file exists"},
    {EXDEV, "invalid cross-device link"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ENOTTY, "inappropriate ioctl for device"},
    {ETXTBSY, "text file busy"},
    {EFBIG, "file too large"},
    {ENOSPC, "no space left on device"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {EMLINK, "too many links"},
    {EPIPE, "broken pipe"},
    {EDOM, "numerical argument out of domain"},
    {ERANGE, "numerical result out of range"},
    {EDEADLK, "resource deadlock avoided"},
    {ENAMETOOLONG, "file name too long"},
    {ENOLCK, "no locks available"},
    {ENOSYS, "function not implemented"},
    {ENOTEMPTY, "directory not empty"},
    {ELOOP, "too many levels of symbolic links"},
    {ENOMSG, "no message of desired type"},
    {EIDRM, "identifier removed"},
    {ECHRNG, "channel number out of range"},
    {EL2NSYNC, "level 2 not synchronized"},
    {EL3HLT, "level 3 halted"},
    {EL3RST, "level 3 reset"},
    {ELNRNG, "link number out of range"},
    {EUNATCH, "protocol driver not attached"},
    {ENOCSI, "no CSI structure available"},
    {EL2HLT, "level 2 halted"},
    {EBADE, "invalid exchange"},
    {EBADR, "invalid request descriptor"},
    {EXFULL, "exchange full"},
    {ENOANO, "no anode"},
    {EBADRQC, "invalid request code"},
    {EBADSLT, "invalid slot"},
    {EBFONT, "bad font file format"},
    {ENOSTR, "device not a stream"},
    {ENODATA, "no data available"},
    {ETIME, "timer expired"},
    {ENOSR, "out of streams resources"},
    {ENONET, "machine is not on the network"},
    {ENOPKG, "package not installed"},
    {EREMOTE, "object is remote"},
    {ENOLINK, "link has been severed"},
    {EADV, "advertise error"},
    {ESRMNT, "srmount error"},
    {ECOMM, "communication error on send"},
    {EPROTO, "protocol error"},
    {EMULTIHOP, "multihop attempted"},
    {EDOTDOT, "RFS specific error"},
    {EBADMSG, "bad message"},
    {EOVERFLOW, "value too large for defined data type"},
    {ENOTUNIQ, "name not unique on network"},
    {EBADFD, "file descriptor in bad state"},
    {EREMCHG, "remote address changed"},
    {ELIBACC, "can not access a needed shared library"},
    {ELIBBAD, "accessing a corrupted shared library"},
    {ELIBSCN, ".lib section in a.out corrupted"},
    {ELIBMAX, "attempting to link in too many shared libraries"},
    {ELIBEXEC, "cannot exec a shared library directly"},
    {EILSEQ, "invalid or incomplete multibyte or wide character"},
    {ERESTART, "interrupted system call should be restarted"},
    {ESTRPIPE, "streams pipe error"},
    {EUSERS, "too many users"},
    {ENOTSOCK, "socket operation on non-socket"},
    {EDESTADDRREQ, "destination address required"},
    {EMSGSIZE, "message too long"},
    {EPROTOTYPE, "protocol wrong type for socket"},
    {ENOPROTOOPT, "protocol not available"},
    {EPROTONOSUPPORT, "protocol not supported"},
    {ESOCKTNOSUPPORT, "socket type not supported"},
    {EOPNOTSUPP, "operation not supported"},
    {EPFNOSUPPORT, "protocol family not supported"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {ENETDOWN, "network is down"},
    {ENETUNREACH, "network is unreachable"},
    {ENETRESET, "network dropped connection on reset"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNRESET, "connection reset by peer"},
    {ENOBUFS, "no buffer space available"},
    {EISCONN, "transport endpoint is already connected"},
    {ENOTCONN, "transport endpoint is not connected"},
    {ESHUTDOWN, "cannot send after transport endpoint shutdown"},
    {ETOOMANYREFS, "too many references: cannot splice"},
    {ETIMEDOUT, "connection timed out"},
    {ECONNREFUSED, "connection refused"},
    {EHOSTDOWN, "host is down"},
    {EHOSTUNREACH, "no route to host"},
    {EALREADY, "operation already in progress"},
    {EINPROGRESS, "operation now in progress"},
    {ESTALE, "stale file handle"},
    {EUCLEAN, "structure needs cleaning"},
    {ENOTNAM, "not a XENIX named type file"},
    {ENAVAIL, "no XENIX semaphores available"},
    {EISNAM, "is a named type file"},
    {EREMOTEIO, "remote I/O error"},
    {EDQUOT, "disk quota exceeded"},
    {ENOMEDIUM, "no medium found"},
    {EMEDIUMTYPE, "wrong medium type"},
    {ECANCELED, "operation canceled"},
    {ENOKEY, "required key not available"},
    {EKEYEXPIRED, "key has expired"},
    {EKEYREVOKED, "key has been revoked"},
    {EKEYREJECTED, "key was rejected by service"},
    {EOWNERDEAD, "owner died"},
    {ENOTRECOVERABLE, "state not recoverable"},
    {ERFKILL, "operation not possible due to RF-kill"},
};

// The rows follow the numbers the names stand for on this system, each
// number once: an alias (EWOULDBLOCK for EAGAIN) or a name with another
// number on another system would break the order and fail to compile.
constexpr bool inNumericOrder() {
  // Each row is compared with the one before it, hence the start at 1. Using >= rejects equal
  // numbers too: EAGAIN and EWOULDBLOCK, both 11 on Linux, would give 11 >= 11 and so false.
  for (size_t i = 1; i < std::size(kErrnoRows); ++i) {
    if (kErrnoRows[i - 1].errnum >= kErrnoRows[i].errnum) return false;
  }
  // With the rows rising, a positive first number makes them all positive, so none can index the
  // table below its start or claim slot 0.
  return kErrnoRows[0].errnum > 0;
}
static_assert(inNumericOrder(), "errno rows out of numeric order, or a number twice");

// The order checked above makes the last row the largest. One more than its number leaves that
// number a valid index: ERFKILL at 132 gives 133 slots, 0 to 132.
constexpr int kErrnoLimit = std::end(kErrnoRows)[-1].errnum + 1;

// Spreads the rows out so that a number is its own index. Slot 0 and numbers without a row, such
// as 41 on x86 Linux, keep an empty view, which errnoText reads as unknown.
constexpr std::array<std::string_view, kErrnoLimit> makeErrnoTable() {
  std::array<std::string_view, kErrnoLimit> table{};
  for (const ErrnoRow& row : kErrnoRows) table[row.errnum] = row.text;
  return table;
}

// Being constexpr, the table exists before any code runs, so threads can read it without a lock.
constexpr std::array<std::string_view, kErrnoLimit> kErrnoTexts = makeErrnoTable();

}  // namespace

// Accepts any int. 2 gives "no such file or directory", while 0, negative, too large and unlisted
// numbers give the number itself, as in "errno 41".
std::string errnoText(int errnum) {
  // Both range checks must come before the lookup, since operator[] does not check its index.
  if (errnum > 0 && errnum < int(kErrnoTexts.size()) && !kErrnoTexts[errnum].empty()) {
    return std::string(kErrnoTexts[errnum]);
  }
  return "errno " + std::to_string(errnum);
}

std::string_view plainErrorText(PlainError text) {
  switch (text) {
    case PlainError::PacketTooShort: return "packet too short";
    case PlainError::NegativeOffset: return "negative offset";
    case PlainError::UnexpectedEof: return "unexpected EOF";
  }
  return "packet too short";
}

std::string_view protocolStatusText(uint32_t code) {
  switch (code) {
    case SSH_FX_OK: return "OK";
    case SSH_FX_EOF: return "EOF";
    case SSH_FX_NO_SUCH_FILE: return "no such file";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_NO_CONNECTION: return "no connection";
    case SSH_FX_CONNECTION_LOST: return "connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
    // Covers SSH_FX_FAILURE (4) as well as codes that version 3 does not define.
    default: return "failure";
  }
}

// The path is taken by value and moved in, but the operation is kept as a view and must outlive
// the error. "open", "/a" and ENOENT read as "open /a: no such file or directory".
Error Error::path(std::string_view operation, std::string path, int errnum) {
  Error error(Kind::Path, errnum);
  error.operation_ = operation;
  error.firstPath_ = std::move(path);
  return error;
}

// For failures without an errno, so errnum() gives 0. plainCause_ must be set along with the text,
// or the message would end in "errno 0".
Error Error::path(std::string_view operation, std::string path, PlainError cause) {
  Error error(Kind::Path, 0);
  error.plainCause_ = true;
  error.plain_ = cause;
  error.operation_ = operation;
  error.firstPath_ = std::move(path);
  return error;
}

// The paths appear in the message in the order given: "rename", "/a", "/b" and EEXIST read as
// "rename /a /b: file exists".
Error Error::twoPath(std::string_view operation, std::string first, std::string second,
                     int errnum) {
  Error error(Kind::TwoPath, errnum);
  error.operation_ = operation;
  error.firstPath_ = std::move(first);
  error.secondPath_ = std::move(second);
  return error;
}

// The code is stored unchecked; an unknown one is still returned by protocolCode(), though its
// text is "failure".
Error Error::protocolStatus(uint32_t code) {
  Error error(Kind::ProtocolStatus, 0);
  error.protocolCode_ = code;
  return error;
}

Error Error::plain(PlainError text) {
  Error error(Kind::Plain, 0);
  error.plainCause_ = true;
  error.plain_ = text;
  return error;
}

std::string Error::text() const {
  // A lambda, so that the cause is worked out only for the kinds that print it.
  const auto cause = [this] {
    return plainCause_ ? std::string(plainErrorText(plain_)) : errnoText(errnum_);
  };
  switch (kind_) {
    case Kind::Errno:
    // The two kinds can share a branch because plainCause_, not the kind, selects the source of
    // the cause.
    case Kind::Plain: return cause();
    // The view is copied into a string first because + does not join a string_view to a string
    // before C++26.
    case Kind::Path: return std::string(operation_) + " " + firstPath_ + ": " + cause();
    case Kind::TwoPath:
      return std::string(operation_) + " " + firstPath_ + " " + secondPath_ + ": " + cause();
    case Kind::EndOfFile: return "EOF";
    case Kind::ProtocolStatus: return std::string(protocolStatusText(protocolCode_));
  }
  return cause();
}

}  // namespace sftpserver
