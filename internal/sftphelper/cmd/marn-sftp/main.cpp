// marn-sftp: serves the SSH File Transfer Protocol, version 3, on its own
// standard input and output, with the rights of the user that runs it.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <span>
#include <vector>

#include "internal/sftphelper/helper.h"

namespace {

// Every open file and directory of a client holds a descriptor, so the soft
// limit is raised to one below the hard limit. Failures are ignored.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_max > 0 && limit.rlim_cur < limit.rlim_max - 1) {
    limit.rlim_cur = limit.rlim_max - 1;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A client that closes its end must end the process, also when our parent
// started us with SIGPIPE ignored or blocked. Threads inherit the mask.
void restoreSigpipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

// Reached only if a write failed with EPIPE without the signal ending us.
[[noreturn]] void dieOfSigpipe() {
  restoreSigpipe();
  raise(SIGPIPE);
  _exit(1);  // not reached: the default action of SIGPIPE ends the process
}

}  // namespace

// The process's standard input and output as one stream. Stateless: any
// number of values are interchangeable.
class stdio final : public sftpserver::Stream {
 private:
  // One writev, repeated when interrupted. -1 with errno on failure.
  static ssize_t writeSome(std::span<const iovec> parts) {
    for (;;) {
      const ssize_t written = ::writev(STDOUT_FILENO, parts.data(), int(parts.size()));
      if (written >= 0 || errno != EINTR) {
        if (written < 0 && errno == EPIPE) dieOfSigpipe();
        return written;
      }
    }
  }

 public:
  sftpserver::Result<size_t> Read(std::span<uint8_t> buffer) override {
    for (;;) {
      const ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
      if (count >= 0) return size_t(count);
      if (errno != EINTR) return sftpserver::Error::fromErrno(errno);
    }
  }

  sftpserver::Status Write(std::span<const iovec> parts) override {
    size_t total = 0;
    for (const iovec& part : parts) total += part.iov_len;
    ssize_t written = writeSome(parts);
    if (written < 0) return sftpserver::Error::fromErrno(errno);
    if (size_t(written) == total) return {};

    // A partial write: continue with a copy of what is left.
    std::vector<iovec> rest(parts.begin(), parts.end());
    size_t first = 0;
    for (;;) {
      size_t done = size_t(written);
      while (first < rest.size() && done >= rest[first].iov_len) done -= rest[first++].iov_len;
      if (first == rest.size()) return {};
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + done;
      rest[first].iov_len -= done;
      written = writeSome({rest.data() + first, rest.size() - first});
      if (written < 0) return sftpserver::Error::fromErrno(errno);
    }
  }

  // Descriptors 0 and 1 stay open until the process exits.
  sftpserver::Status Close() override { return {}; }
};

int main() {
  raiseOpenFileLimit();
  restoreSigpipe();
  stdio stream;
  return sftphelper::Serve(stream, sftphelper::UserHome()).ok() ? 0 : 1;
}
