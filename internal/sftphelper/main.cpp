// marn-sftp: serves the SSH File Transfer Protocol, version 3, on its own
// standard input and output, with the rights of the user that runs it.
// Arguments are ignored.
#include <sys/resource.h>

#include <string>

#include "internal/sftphelper/serve.h"
#include "internal/sftphelper/stdio_stream.h"
#include "internal/sftphelper/system_call_filter.h"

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

}  // namespace

int main() {
  raiseOpenFileLimit();
  sftphelper::restoreSigpipe();
  sftphelper::StdioStream stream;
  const std::string home = sftphelper::UserHome();
  if constexpr (sftphelper::kCommandConfinesItself) {
    // Without seccomp in the kernel the server serves unconfined.
    (void)sftphelper::installSystemCallFilter();
  }
  return sftphelper::Serve(stream, home).ok() ? 0 : 1;
}
