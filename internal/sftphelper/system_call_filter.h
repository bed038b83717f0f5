// The system-call filter the server confines itself with once it serves: a
// client that ever took control of the process through some fault would find
// nothing but the calls a file server makes.
#pragma once

#include <cerrno>

#include "sftpserver/base/sanitized_build.h"
#include "sftpserver/base/result.h"

namespace sftphelper {

// Whether the command confines itself: in every build but those under a
// sanitizer, whose runtimes need what the filter refuses (the filter is
// still built and tested there).
inline constexpr bool kCommandConfinesItself = !sftpserver::kSanitizedBuild;

// Sets no_new_privs and installs a seccomp filter on the calling thread, and
// so on every thread it starts from then on, that lets through only:
//   calls on files and directories, and on the connection's descriptors;
//   memory, but never executable memory: mmap and mprotect with PROT_EXEC
//     are refused;
//   new threads: clone with the flags of a thread (CLONE_THREAD, CLONE_VM,
//     CLONE_SIGHAND, CLONE_FS and CLONE_FILES) and no new namespace, and the
//     calls a thread makes as it starts and ends; clone3, whose flags a
//     filter cannot read, fails with ENOSYS, so that the C library falls
//     back to clone;
//   the futex operations of the C library's threads (wait, wake, and wait
//     with a bit set), epoll, eventfd and yielding;
//   signal masks and handlers, and signals to this process's own threads;
//   clocks;
//   this process's ids and user ids;
//   exit;
//   in builds under a sanitizer, or for valgrind, what their runtimes need
//     within the process.
// Every other call then fails with `refusedWith` (EPERM but in tests), so
// that a request meeting one is answered with a failure and the connection
// goes on; a call through another architecture's system-call table ends the
// whole process. The filter is never lifted, and no new program can be
// started to escape it. It does not see paths: files under /proc, such as
// /proc/<pid>/mem, are open to the process as to its user.
// Fails, leaving the process without the filter, where the kernel lacks
// seccomp, or on an architecture whose clone the filter does not know. Call
// before any other thread starts.
sftpserver::Status installSystemCallFilter(int refusedWith = EPERM);

}  // namespace sftphelper
