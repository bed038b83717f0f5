#include "internal/sftphelper/stdio_stream.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

#include "sftpserver/requests/system_call.h"

namespace sftphelper {
namespace {

// Reached only if a write failed with EPIPE without the signal ending us.
[[noreturn]] void dieOfSigpipe() {
  restoreSigpipe();
  raise(SIGPIPE);
  _exit(1);  // not reached: the default action of SIGPIPE ends the process
}

// The size pipes are enlarged to: 256 KiB, or fs.pipe-max-size when that is
// smaller. The kernel charges a pipe's buffer to the user who made it, and
// once a user's pipes hold fs.pipe-user-pages-soft in all, every pipe that
// user makes afterwards gets two pages. Through sshd the user's own session
// makes these pipes; at 256 KiB a user can keep four times as many
// connections open as at 1 MiB before the rest of their pipes shrink, and
// through sshd a larger pipe moved no figure further.
int pipeSize() {
  int size = 256 << 10;
  if (FILE* file = std::fopen("/proc/sys/fs/pipe-max-size", "re")) {
    int largest = 0;
    if (std::fscanf(file, "%d", &largest) == 1 && largest > 0) size = std::min(size, largest);
    std::fclose(file);
  }
  return size;
}

}  // namespace

void enlargePipes(std::span<const int> descriptors) {
  const int size = pipeSize();
  for (const int descriptor : descriptors) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || !S_ISFIFO(status.st_mode)) continue;
    if (fcntl(descriptor, F_GETPIPE_SZ) >= size) continue;
    (void)fcntl(descriptor, F_SETPIPE_SZ, size);
  }
}

void restoreSigpipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

sftpserver::Result<size_t> StdioStream::writeSome(std::span<const iovec> parts) const {
  const sftpserver::Result<ssize_t> written =
      sftpserver::systemCall([&] { return ::writev(output_, parts.data(), int(parts.size())); });
  if (!written.ok()) {
    if (written.error().errnum() == EPIPE) dieOfSigpipe();
    return written.error();
  }
  return size_t(written.value());
}

sftpserver::Result<size_t> StdioStream::Read(std::span<const iovec> parts) {
  const sftpserver::Result<ssize_t> count =
      sftpserver::systemCall([&] { return ::readv(input_, parts.data(), int(parts.size())); });
  if (!count.ok()) return count.error();
  return size_t(count.value());
}

sftpserver::Status StdioStream::Write(std::span<const iovec> parts) {
  size_t total = 0;
  for (const iovec& part : parts) total += part.iov_len;
  sftpserver::Result<size_t> written = writeSome(parts);
  if (!written.ok()) return written.error();
  if (written.value() == total) return {};

  // A partial write: continue with a copy of what is left.
  std::vector<iovec> rest(parts.begin(), parts.end());
  size_t first = 0;
  for (;;) {
    size_t done = written.value();
    while (first < rest.size() && done >= rest[first].iov_len) done -= rest[first++].iov_len;
    if (first == rest.size()) return {};
    rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + done;
    rest[first].iov_len -= done;
    written = writeSome({rest.data() + first, rest.size() - first});
    if (!written.ok()) return written.error();
  }
}

}  // namespace sftphelper
