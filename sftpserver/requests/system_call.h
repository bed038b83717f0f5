// The one way request handlers make system calls: interrupted calls are
// repeated, local paths with a zero byte never reach the kernel, errno is
// captured at once, and a failure comes back as an error value naming the
// operation and its paths.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "sftpserver/base/result.h"
#include "sftpserver/base/unique_fd.h"

namespace sftpserver {

// Repeats `call` for as long as it fails with EINTR. The one call that must
// not be repeated (setting file times) does not go through here.
template <typename Call>
auto retryOnEintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// The kernel reads a path up to its first zero byte, so such a path would
// silently name some other file.
inline bool hasZeroByte(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Whether an interrupted call is repeated. Only the call that sets file
// times is not.
enum class OnEintr : uint8_t { kRepeat, kFail };

// Calls `call(cpath)` with the local path, repeating on EINTR unless told
// not to. A result of -1 becomes a path error naming `operation` (a string
// literal) and the path; a path with a zero byte fails with EINVAL before
// any call.
template <typename Call>
auto callOnPath(std::string_view operation, const std::string& path, Call call,
                OnEintr onEintr = OnEintr::kRepeat) -> Result<decltype(call(path.c_str()))> {
  if (hasZeroByte(path)) return Error::path(operation, path, EINVAL);
  const auto once = [&] { return call(path.c_str()); };
  const auto result = onEintr == OnEintr::kRepeat ? retryOnEintr(once) : once();
  if (result == -1) {
    const int cause = errno;  // before anything else can change it
    return Error::path(operation, path, cause);
  }
  return result;
}

// Calls `call()` on an open file's descriptor the same way; a failure names
// `path`, the path the file was opened under.
template <typename Call>
auto callOnFile(std::string_view operation, const std::string& path, Call call,
                OnEintr onEintr = OnEintr::kRepeat) -> Result<decltype(call())> {
  const auto result = onEintr == OnEintr::kRepeat ? retryOnEintr(call) : call();
  if (result == -1) {
    const int cause = errno;
    return Error::path(operation, path, cause);
  }
  return result;
}

// Calls `call()` the same way; a failure is the bare errno, naming neither
// operation nor path.
template <typename Call>
auto systemCall(Call call) -> Result<decltype(call())> {
  const auto result = retryOnEintr(call);
  if (result == -1) {
    const int cause = errno;
    return Error::fromErrno(cause);
  }
  return result;
}

// open(2) of a local path; the descriptor comes back owned. A failure is
// the "open" error naming the path.
inline Result<UniqueFd> openPath(const std::string& path, int flags, mode_t mode) {
  Result<int> fd =
      callOnPath("open", path, [&](const char* cpath) { return ::open(cpath, flags, mode); });
  if (!fd.ok()) return fd.error();
  return UniqueFd(fd.value());
}

// The same for calls on two local paths; failures are two-path errors.
template <typename Call>
auto callOnPaths(std::string_view operation, const std::string& first, const std::string& second,
                 Call call) -> Result<decltype(call(first.c_str(), second.c_str()))> {
  if (hasZeroByte(first) || hasZeroByte(second)) {
    return Error::twoPath(operation, first, second, EINVAL);
  }
  const auto result = retryOnEintr([&] { return call(first.c_str(), second.c_str()); });
  if (result == -1) {
    const int cause = errno;
    return Error::twoPath(operation, first, second, cause);
  }
  return result;
}

}  // namespace sftpserver
