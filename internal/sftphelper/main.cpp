// marn-sftp: serves the SSH File Transfer Protocol, version 3, on its own
// standard input and output, with the rights of the user that runs it.
// Arguments are ignored.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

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

// The C library gives each thread that allocates an arena of its own, and
// the connection runs up to a dozen threads: under sustained load each
// arena keeps its own free memory, and together they hold several times
// what the server has in use. Full-size packets and replies come from a
// pool of blocks and small allocations from each thread's cache, so one
// arena is seldom contended.
void limitAllocatorArenas() {
#ifdef M_ARENA_MAX
  (void)mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace

int main() {
  limitAllocatorArenas();
  raiseOpenFileLimit();
  sftphelper::restoreSigpipe();
  const int pipes[] = {STDIN_FILENO, STDOUT_FILENO};
  sftphelper::enlargePipes(pipes);
  sftphelper::StdioStream stream;
  const std::string home = sftphelper::UserHome();
  if constexpr (sftphelper::kCommandConfinesItself) {
    // Without seccomp in the kernel the server serves unconfined.
    (void)sftphelper::installSystemCallFilter();
  }
  return sftphelper::Serve(stream, home).ok() ? 0 : 1;
}
