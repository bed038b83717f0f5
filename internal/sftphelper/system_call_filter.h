// The system-call filter the server confines itself with once it serves: a
// client that ever took control of the process through some fault would find
// nothing but the calls a file server makes.
#pragma once

#include <cerrno>

#include "sftpserver/base/result.h"

namespace sftphelper {

// Sets no_new_privs and installs a seccomp filter on the calling thread, and
// so on every thread it starts from then on, that lets through only:
//   calls on files and directories, and on the connection's descriptors;
//   memory;
//   new threads: clone with CLONE_THREAD, and the calls a thread makes as it
//     starts and ends; clone3, whose flags a filter cannot read, fails with
//     ENOSYS, so that the C library falls back to clone;
//   futexes, epoll, eventfd and yielding;
//   signal masks and handlers, and signals to this process's own threads;
//   clocks;
//   this process's ids and user ids;
//   exit;
//   in builds under a sanitizer, or for valgrind, what their runtimes need
//     within the process.
// Every other call then fails with `refusedWith` (EPERM but in tests), so
// that a request meeting one is answered with a failure and the connection
// goes on; the filter is never lifted, and no new program can be started to
// escape it.
// Fails, leaving the process without the filter, where the kernel lacks
// seccomp. Call before any other thread starts.
sftpserver::Status installSystemCallFilter(int refusedWith = EPERM);

}  // namespace sftphelper
