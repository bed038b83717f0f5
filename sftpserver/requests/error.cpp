/*
 * Builds error values and turns them into message text. The factories record a kind together with
 * the details that kind needs, and Error::text later picks the wording by kind. Causes come from
 * one of two sources: an errno number, looked up in a table built at compile time, or one of a few
 * fixed texts. Protocol status codes have a wording of their own and use neither source.
 */
#include "sftpserver/requests/error.h"

#include <array>

#include "sftpserver/connection/protocol.h"

namespace sftpserver {
namespace {

// strerror's descriptions on GNU/Linux with the first letter lowered (an
// abbreviation in capitals keeps its case). Kept as a table so that messages
// do not depend on the C library or the locale of the machine.
struct ErrnoRow {
  // Used directly as an index into the 133-slot table, so it must lie between 0 and 132.
  int errnum;
  std::string_view text;
};

// Numbers 41 and 58 have no row. Their slots stay empty in the table, and errnoText falls back to
// the number for them.
constexpr ErrnoRow kErrnoRows[] = {
    {1, "operation not permitted"},
    {2, "no such file or directory"},
    {3, "no such process"},
    {4, "interrupted system call"},
    {5, "input/output error"},
    {6, "no such device or address"},
    {7, "argument list too long"},
    {8, "exec format error"},
    {9, "bad file descriptor"},
    {10, "no child processes"},
    {11, "resource temporarily unavailable"},
    {12, "cannot allocate memory"},
    {13, "permission denied"},
    {14, "bad address"},
    {15, "block device required"},
    {16, "device or resource busy"},
    {17, "file exists"},
    {18, "invalid cross-device link"},
    {19, "no such device"},
    {20, "not a directory"},
    {21, "is a directory"},
    {22, "invalid argument"},
    {23, "too many open files in system"},
    {24, "too many open files"},
    {25, "inappropriate ioctl for device"},
    {26, "text file busy"},
    {27, "file too large"},
    {28, "no space left on device"},
    {29, "illegal seek"},
    {30, "read-only file system"},
    {31, "too many links"},
    {32, "broken pipe"},
    {33, "numerical argument out of domain"},
    {34, "numerical result out of range"},
    {35, "resource deadlock avoided"},
    {36, "file name too long"},
    {37, "no locks available"},
    {38, "function not implemented"},
    {39, "directory not empty"},
    {40, "too many levels of symbolic links"},
    {42, "no message of desired type"},
    {43, "identifier removed"},
    {44, "channel number out of range"},
    {45, "level 2 not synchronized"},
    {46, "level 3 halted"},
    {47, "level 3 reset"},
    {48, "link number out of range"},
    {49, "protocol driver not attached"},
    {50, "no CSI structure available"},
    {51, "level 2 halted"},
    {52, "invalid exchange"},
    {53, "invalid request descriptor"},
    {54, "exchange full"},
    {55, "no anode"},
    {56, "invalid request code"},
    {57, "invalid slot"},
    {59, "bad font file format"},
    {60, "device not a stream"},
    {61, "no data available"},
    {62, "timer expired"},
    {63, "out of streams resources"},
    {64, "machine is not on the network"},
    {65, "package not installed"},
    {66, "object is remote"},
    {67, "link has been severed"},
    {68, "advertise error"},
    {69, "srmount error"},
    {70, "communication error on send"},
    {71, "protocol error"},
    {72, "multihop attempted"},
    {73, "RFS specific error"},
    {74, "bad message"},
    {75, "value too large for defined data type"},
    {76, "name not unique on network"},
    {77, "file descriptor in bad state"},
    {78, "remote address changed"},
    {79, "can not access a needed shared library"},
    {80, "accessing a corrupted shared library"},
    {81, ".lib section in a.out corrupted"},
    {82, "attempting to link in too many shared libraries"},
    {83, "cannot exec a shared library directly"},
    {84, "invalid or incomplete multibyte or wide character"},
    {85, "interrupted system call should be restarted"},
    {86, "streams pipe error"},
    {87, "too many users"},
    {88, "socket operation on non-socket"},
    {89, "destination address required"},
    {90, "message too long"},
    {91, "protocol wrong type for socket"},
    {92, "protocol not available"},
    {93, "protocol not supported"},
    {94, "socket type not supported"},
    {95, "operation not supported"},
    {96, "protocol family not supported"},
    {97, "address family not supported by protocol"},
    {98, "address already in use"},
    {99, "cannot assign requested address"},
    {100, "network is down"},
    {101, "network is unreachable"},
    {102, "network dropped connection on reset"},
    {103, "software caused connection abort"},
    {104, "connection reset by peer"},
    {105, "no buffer space available"},
    {106, "transport endpoint is already connected"},
    {107, "transport endpoint is not connected"},
    {108, "cannot send after transport endpoint shutdown"},
    {109, "too many references: cannot splice"},
    {110, "connection timed out"},
    {111, "connection refused"},
    {112, "host is down"},
    {113, "no route to host"},
    {114, "operation already in progress"},
    {115, "operation now in progress"},
    {116, "stale file handle"},
    {117, "structure needs cleaning"},
    {118, "not a XENIX named type file"},
    {119, "no XENIX semaphores available"},
    {120, "is a named type file"},
    {121, "remote I/O error"},
    {122, "disk quota exceeded"},
    {123, "no medium found"},
    {124, "wrong medium type"},
    {125, "operation canceled"},
    {126, "required key not available"},
    {127, "key has expired"},
    {128, "key has been revoked"},
    {129, "key was rejected by service"},
    {130, "owner died"},
    {131, "state not recoverable"},
    {132, "operation not possible due to RF-kill"},
};

// Spreads the rows over an array indexed by errno, so that a lookup needs no search. The size is
// the highest number listed, 132, plus one for slot 0. A row with a higher number needs a larger
// size here, in the local array and in kErrnoTexts; without it the write would be out of bounds,
// which constant evaluation rejects at compile time. Should two rows share a number, the later one
// would win.
constexpr std::array<std::string_view, 133> makeErrnoTable() {
  std::array<std::string_view, 133> table{};
  for (const ErrnoRow& row : kErrnoRows) table[row.errnum] = row.text;
  return table;
}

// Being constexpr, the table is ready before any code runs and is never written, so threads can
// read it without a lock.
constexpr std::array<std::string_view, 133> kErrnoTexts = makeErrnoTable();

}  // namespace

std::string errnoText(int errnum) {
  // The range is tested before the table is indexed, and an empty text marks a gap. So 2 gives "no
  // such file or directory", while 0, 41, 133 and -5 give "errno 0", "errno 41", "errno 133" and
  // "errno -5".
  if (errnum > 0 && errnum < int(kErrnoTexts.size()) && !kErrnoTexts[errnum].empty()) {
    return std::string(kErrnoTexts[errnum]);
  }
  return "errno " + std::to_string(errnum);
}

// The views returned point at string literals and stay valid for the whole run of the program.
std::string_view plainErrorText(PlainError text) {
  switch (text) {
    case PlainError::PacketTooShort: return "packet too short";
    case PlainError::NegativeOffset: return "negative offset";
    case PlainError::FileAlreadyClosed: return "file already closed";
    case PlainError::UnexpectedEof: return "unexpected EOF";
  }
  // Reached only by a value that matches none of the enumerators above; it gets the same text as
  // PacketTooShort.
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
    // Takes every code without a case of its own, so an unknown number still yields a usable text.
    default: return "failure";
  }
}

// A failed system call on one path. With "open", "/a" and 13 the text becomes "open /a: permission
// denied".
Error Error::path(std::string_view operation, std::string path, int errnum) {
  Error error(Kind::Path, errnum);
  error.operation_ = operation;
  error.firstPath_ = std::move(path);
  return error;
}

// The same shape with a fixed text as the cause. The errno is set to 0 and means nothing here:
// plainCause_ must be set as well, or text() would print "errno 0" instead of the cause.
Error Error::path(std::string_view operation, std::string path, PlainError cause) {
  Error error(Kind::Path, 0);
  error.plainCause_ = true;
  error.plain_ = cause;
  error.operation_ = operation;
  error.firstPath_ = std::move(path);
  return error;
}

// For calls that involve two paths. The text keeps them in the order given: "rename", "/a", "/b"
// and 17 become "rename /a /b: file exists".
Error Error::twoPath(std::string_view operation, std::string first, std::string second,
                     int errnum) {
  Error error(Kind::TwoPath, errnum);
  error.operation_ = operation;
  error.firstPath_ = std::move(first);
  error.secondPath_ = std::move(second);
  return error;
}

// Keeps the code as it is, known or not; the wording is chosen only when text() is called, which
// then ignores operation, paths and errno.
Error Error::protocolStatus(uint32_t code) {
  Error error(Kind::ProtocolStatus, 0);
  error.protocolCode_ = code;
  return error;
}

// A fixed text standing alone, with no operation or path in front of it. As with the path form,
// plainCause_ is what makes text() use it.
Error Error::plain(PlainError text) {
  Error error(Kind::Plain, 0);
  error.plainCause_ = true;
  error.plain_ = text;
  return error;
}

// Puts the message together from the fields that belong to the kind. A new kind needs its own case
// here unless its message is the bare cause, which is what the last line returns for it.
std::string Error::text() const {
  // Chooses between the fixed text and the errno table in one place, so that the path form works
  // with either source. It runs only for the kinds that call it; end of file and protocol status
  // never do.
  const auto cause = [this] {
    return plainCause_ ? std::string(plainErrorText(plain_)) : errnoText(errnum_);
  };
  switch (kind_) {
    case Kind::Errno:
    case Kind::Plain: return cause();
    case Kind::Path: return std::string(operation_) + " " + firstPath_ + ": " + cause();
    case Kind::TwoPath:
      return std::string(operation_) + " " + firstPath_ + " " + secondPath_ + ": " + cause();
    case Kind::EndOfFile: return "EOF";
    case Kind::ProtocolStatus: return std::string(protocolStatusText(protocolCode_));
  }
  return cause();
}

}  // namespace sftpserver
