// The process's standard input and output as the stream of one connection.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "sftpserver/wire/stream.h"

namespace sftphelper {

// Reads from one descriptor and writes to another, neither of which it
// owns: they stay open until the process exits. Interrupted calls are
// repeated and partial writes continued, so Write returns only once every
// byte is out or the output has failed. A write that fails with EPIPE ends
// the process by SIGPIPE, as the default action of the signal would.
class StdioStream final : public sftpserver::Stream {
 public:
  explicit StdioStream(int input = STDIN_FILENO, int output = STDOUT_FILENO)
      : input_(input), output_(output) {}

  sftpserver::Result<size_t> Read(std::span<const iovec> parts) override;
  sftpserver::Status Write(std::span<const iovec> parts) override;
  int inputDescriptor() const override { return input_; }
  sftpserver::Status Close() override { return {}; }

 private:
  // One writev, repeated when interrupted: the count written, or the
  // failure's errno.
  sftpserver::Result<size_t> writeSome(std::span<const iovec> parts) const;

  const int input_;
  const int output_;
};

// Enlarges each of `descriptors` that is a pipe to 256 KiB, or to the
// system's largest pipe size (fs.pipe-max-size) when that is less. A pipe of the
// default 64 KiB holds two full-size replies: the server would block on
// output and wake for a trickle of input far more often than it needs to.
// Failures are ignored: a pipe that cannot grow (the user is over the
// kernel's per-user pipe limit, say) serves as it is. Call before the
// system-call filter is installed, which refuses fcntl.
void enlargePipes(std::span<const int> descriptors);

// Restores the default action of SIGPIPE and unblocks it, so that a client
// that closes its end ends the process, also when our parent started us
// with SIGPIPE ignored or blocked. Threads inherit the mask.
void restoreSigpipe();

}  // namespace sftphelper
