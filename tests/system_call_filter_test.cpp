// The system-call filter, installed in a forked child so that this process
// stays unconfined. Refused calls are made with a marker errno in place of
// EPERM, so that a refusal by the filter cannot be mistaken for one by the
// kernel; one case shows that the server's own filter refuses with EPERM.
#include "internal/sftphelper/system_call_filter.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <linux/keyctl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "tests/sftp_test_client.h"

namespace marntest {
namespace {

// No call below fails with it on its own.
constexpr int kMarker = ENOTRECOVERABLE;
// Exit statuses of the child that no errno value takes.
constexpr int kFilterFailed = 255;
constexpr int kCallThrew = 254;
constexpr int kNoPages = 253;

// Runs `call` in a forked child under the filter; returns the errno of a
// failed call, 0 for a call that worked, kFilterFailed when the filter
// could not be installed, kCallThrew when the call threw (a thread the C
// library could not start), or the negated signal that ended the child.
int errnoUnderFilter(int refusedWith, const std::function<long()>& call) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (!sftphelper::installSystemCallFilter(refusedWith).ok()) _exit(kFilterFailed);
    errno = 0;
    long result = 0;
    // The child must never go back into the test runner.
    try {
      result = call();
    } catch (...) {
      _exit(kCallThrew);
    }
    // _exit, not exit: nothing at exit may run under the filter.
    _exit(result == -1 ? errno : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// A call that makes a process or a thread: where one ever got through, the
// new one leaves at once.
long leaveIfNew(long result) {
  if (result == 0) _exit(0);
  return result;
}

// Pages that the child maps for a call to change, left for its exit to
// unmap.
void* freshPages(int rights) {
  void* pages = mmap(nullptr, 4096, rights, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) _exit(kNoPages);
  return pages;
}

// A futex word the calls below can only fail on or take at once.
uint32_t futexWord = 0;

constexpr long kThreadFlags = CLONE_THREAD | CLONE_VM | CLONE_SIGHAND | CLONE_FS | CLONE_FILES;

struct RefusedCall {
  const char* name;
  std::function<long()> call;
};

// Arguments are harmless ones, so that a call the filter let through would
// do nothing (or fail) rather than harm the test machine.
const RefusedCall kRefusedCalls[] = {
    {"execve",
     [] {
       char* const none[] = {nullptr};
       return syscall(SYS_execve, "/nonexistent", none, none);
     }},
    {"execveat",
     [] {
       char* const none[] = {nullptr};
       return syscall(SYS_execveat, AT_FDCWD, "/nonexistent", none, none, 0);
     }},
    {"fork", [] { return leaveIfNew(syscall(SYS_fork)); }},
    {"vfork", [] { return leaveIfNew(syscall(SYS_vfork)); }},
    {"clone without CLONE_THREAD",
     [] { return leaveIfNew(syscall(SYS_clone, SIGCHLD, 0, nullptr, nullptr, 0)); }},
    {"fork of the C library", [] { return leaveIfNew(fork()); }},
    {"socket", [] { return long(socket(AF_UNIX, SOCK_STREAM, 0)); }},
    {"connect", [] { return long(connect(-1, nullptr, 0)); }},
    {"bind", [] { return long(bind(-1, nullptr, 0)); }},
    {"listen", [] { return long(listen(-1, 0)); }},
    {"accept", [] { return long(accept(-1, nullptr, nullptr)); }},
    {"ptrace", [] { return syscall(SYS_ptrace, PTRACE_PEEKDATA, getppid(), 0, 0); }},
    {"process_vm_readv",
     [] { return long(process_vm_readv(getppid(), nullptr, 0, nullptr, 0, 0)); }},
    {"process_vm_writev",
     [] { return long(process_vm_writev(getppid(), nullptr, 0, nullptr, 0, 0)); }},
    {"kill of another process", [] { return long(kill(getppid(), 0)); }},
    {"tgkill of another process", [] { return syscall(SYS_tgkill, getppid(), getppid(), 0); }},
    {"mount", [] { return syscall(SYS_mount, nullptr, nullptr, nullptr, 0, nullptr); }},
    {"umount2", [] { return syscall(SYS_umount2, "/nonexistent", 0); }},
    {"pivot_root", [] { return syscall(SYS_pivot_root, "/nonexistent", "/nonexistent"); }},
    {"chroot", [] { return syscall(SYS_chroot, "/nonexistent"); }},
    {"setuid", [] { return syscall(SYS_setuid, getuid()); }},
    {"setgid", [] { return syscall(SYS_setgid, getgid()); }},
    {"setreuid", [] { return syscall(SYS_setreuid, -1, -1); }},
    {"setregid", [] { return syscall(SYS_setregid, -1, -1); }},
    {"setresuid", [] { return syscall(SYS_setresuid, -1, -1, -1); }},
    {"setresgid", [] { return syscall(SYS_setresgid, -1, -1, -1); }},
    {"setfsuid", [] { return syscall(SYS_setfsuid, getuid()) == -1 ? -1L : 0L; }},
    {"setfsgid", [] { return syscall(SYS_setfsgid, getgid()) == -1 ? -1L : 0L; }},
    {"setgroups", [] { return syscall(SYS_setgroups, 0, nullptr); }},
    {"unshare", [] { return syscall(SYS_unshare, 0); }},
    {"setns", [] { return syscall(SYS_setns, -1, 0); }},
    {"bpf", [] { return syscall(SYS_bpf, 0, nullptr, 0); }},
    {"perf_event_open", [] { return syscall(SYS_perf_event_open, nullptr, 0, -1, -1, 0); }},
    {"init_module", [] { return syscall(SYS_init_module, nullptr, 0, ""); }},
    {"finit_module", [] { return syscall(SYS_finit_module, -1, "", 0); }},
    {"kexec_load", [] { return syscall(SYS_kexec_load, 0, 0, nullptr, 0); }},
    {"keyctl",
     [] { return syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS_KEYRING, 0); }},
    {"add_key", [] { return syscall(SYS_add_key, "", "", nullptr, 0, KEY_SPEC_PROCESS_KEYRING); }},
    {"io_uring_setup", [] { return syscall(SYS_io_uring_setup, 0, nullptr); }},
    {"userfaultfd", [] { return syscall(SYS_userfaultfd, 0); }},
    {"personality", [] { return syscall(SYS_personality, 0xffffffffUL); }},
    {"ioctl TIOCSTI",
     [] {
       const char byte = 'x';
       return long(ioctl(-1, TIOCSTI, &byte));
     }},
    {"ioctl FIONREAD",
     [] {
       int count = 0;
       return long(ioctl(-1, FIONREAD, &count));
     }},
    {"fcntl", [] { return long(fcntl(-1, F_GETFL)); }},
    {"dup", [] { return long(dup(-1)); }},
    {"prctl", [] { return long(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)); }},
    {"memfd_create", [] { return syscall(SYS_memfd_create, "marn", 0); }},
    {"pidfd_open", [] { return syscall(SYS_pidfd_open, getppid(), 0); }},
    {"rt_sigqueueinfo",
     [] {
       siginfo_t info{};
       return syscall(SYS_rt_sigqueueinfo, getppid(), 0, &info);
     }},
    {"tkill", [] { return syscall(SYS_tkill, getppid(), 0); }},
    {"mmap with PROT_EXEC",
     [] {
       const void* pages =
           mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       return pages == MAP_FAILED ? -1L : 0L;
     }},
    {"mprotect to PROT_EXEC",
     [] {
       return long(mprotect(freshPages(PROT_READ | PROT_WRITE), 4096, PROT_READ | PROT_EXEC));
     }},
    {"pkey_mprotect to PROT_EXEC",
     [] {
       return syscall(SYS_pkey_mprotect, freshPages(PROT_READ), 4096, PROT_READ | PROT_EXEC, -1);
     }},
    // The kernel refuses these too (EINVAL), so that one the filter let
    // through makes no task.
    {"clone with CLONE_THREAD, without CLONE_VM",
     [] {
       return leaveIfNew(
           syscall(SYS_clone, kThreadFlags & ~CLONE_VM, nullptr, nullptr, nullptr, 0));
     }},
    {"clone of a thread in a new user namespace",
     [] {
       return leaveIfNew(
           syscall(SYS_clone, kThreadFlags | CLONE_NEWUSER, nullptr, nullptr, nullptr, 0));
     }},
    {"futex LOCK_PI",
     [] { return syscall(SYS_futex, &futexWord, FUTEX_LOCK_PI_PRIVATE, 0, nullptr); }},
    {"futex CMP_REQUEUE",
     [] { return syscall(SYS_futex, &futexWord, FUTEX_CMP_REQUEUE_PRIVATE, 0, 0, &futexWord, 1); }},
};

TEST(SystemCallFilter, RefusesEveryCallThatCouldLeaveTheFileServer) {
  for (const RefusedCall& refused : kRefusedCalls) {
    EXPECT_EQ(errnoUnderFilter(kMarker, refused.call), kMarker) << refused.name;
  }
}

// The server's own filter answers EPERM, where the kernel would have said
// ENOENT or made a socket.
TEST(SystemCallFilter, TheServerRefusesWithEperm) {
  EXPECT_EQ(errnoUnderFilter(EPERM, kRefusedCalls[0].call), EPERM);
  EXPECT_EQ(errnoUnderFilter(EPERM, [] { return long(socket(AF_UNIX, SOCK_STREAM, 0)); }), EPERM);
}

// clone3 says it does not exist, so that the C library makes its threads
// with clone, whose flags the filter reads (the kernel would say EINVAL).
TEST(SystemCallFilter, Clone3DoesNotExist) {
  EXPECT_EQ(errnoUnderFilter(kMarker, [] { return leaveIfNew(syscall(SYS_clone3, nullptr, 0)); }),
            ENOSYS);
}

#if defined(__x86_64__)
// A call through the x32 table ends the whole process, not only the thread
// that made it; without the filter, getpid would answer.
TEST(SystemCallFilter, AnX32CallEndsTheWholeProcess) {
  const int ended = errnoUnderFilter(kMarker, [] {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    std::thread caller([] { syscall(0x40000000 | SYS_getpid); });
    caller.join();
    return 0L;
  });
  EXPECT_EQ(ended, -SIGSYS);
}
#endif

// What the server does to serve, under the filter; each call must work, or
// at least fail with an errno of its own.
TEST(SystemCallFilter, LetsThroughWhatTheServerDoes) {
  const TempDir tree;
  const std::string file = tree.path() + "/file";
  const std::string directory = tree.path() + "/directory";
  struct AllowedCall {
    const char* name;
    std::function<long()> call;
  };
  const AllowedCall calls[] = {
      {"open, write, read, truncate, close",
       [&] {
         const int fd = open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
         char byte = 'x';
         if (fd < 0 || pwrite(fd, &byte, 1, 0) != 1 || pread(fd, &byte, 1, 0) != 1 ||
             ftruncate(fd, 0) != 0) {
           return -1L;
         }
         return long(close(fd));
       }},
      {"the file-data calls with RWF_NOWAIT",
       [&] {
         const int fd = open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
         char byte = 'x';
         iovec part{&byte, 1};
         // Without the filter these may say EAGAIN or EOPNOTSUPP, never the
         // marker.
         const bool wrote = pwritev2(fd, &part, 1, 0, RWF_NOWAIT) == 1 || errno != kMarker;
         const bool read = preadv2(fd, &part, 1, 0, RWF_NOWAIT) >= 0 || errno != kMarker;
         close(fd);
         return wrote && read ? 0L : -1L;
       }},
      {"rename, link, symlink, readlink, unlink",
       [&] {
         const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         if (fd < 0) return -1L;
         close(fd);
         const std::string moved = file + ".moved", linked = file + ".link",
                           symbolic = file + ".symbolic";
         char target[64];
         if (rename(file.c_str(), moved.c_str()) != 0 ||
             renameat2(AT_FDCWD, moved.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0 ||
             link(file.c_str(), linked.c_str()) != 0 || symlink("file", symbolic.c_str()) != 0 ||
             readlink(symbolic.c_str(), target, sizeof target) != 4 ||
             unlink(linked.c_str()) != 0) {
           return -1L;
         }
         return long(unlink(symbolic.c_str()));
       }},
      {"attributes: stat, chmod, chown, utimensat",
       [&] {
         const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
         if (fd < 0) return -1L;
         close(fd);
         struct stat info {};
         const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
         if (lstat(file.c_str(), &info) != 0 || chmod(file.c_str(), 0640) != 0 ||
             lchown(file.c_str(), uid_t(-1), gid_t(-1)) != 0) {
           return -1L;
         }
         return long(utimensat(AT_FDCWD, file.c_str(), times, 0));
       }},
      {"statfs",
       [&] {
         struct statfs info {};
         return long(statfs(tree.path().c_str(), &info));
       }},
      {"mkdir, a listing, rmdir",
       [&] {
         if (mkdir(directory.c_str(), 0700) != 0) return -1L;
         const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         char entries[4096];
         const long count = fd < 0 ? -1L : long(getdents64(fd, entries, sizeof entries));
         if (fd >= 0) close(fd);
         return count <= 0 ? -1L : long(rmdir(directory.c_str()));
       }},
      {"memory, and its rights without PROT_EXEC",
       [] {
         void* pages =
             mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         if (pages == MAP_FAILED) return -1L;
         if (madvise(pages, 1 << 20, MADV_DONTNEED) != 0) return -1L;
         if (mprotect(pages, 1 << 20, PROT_READ) != 0) return -1L;
         if (mprotect(pages, 1 << 20, PROT_NONE) != 0) return -1L;
         return long(munmap(pages, 1 << 20));
       }},
      {"the futex operations of threads, private and shared, with either clock",
       [] {
         // A word that does not hold the value waited for: EAGAIN at once.
         const timespec past{};
         for (const int operation :
              {FUTEX_WAIT, FUTEX_WAIT_PRIVATE, FUTEX_WAIT_BITSET, FUTEX_WAIT_BITSET_PRIVATE,
               FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME,
               FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME}) {
           if (syscall(SYS_futex, &futexWord, operation, 1, &past, nullptr,
                       FUTEX_BITSET_MATCH_ANY) != -1 ||
               errno != EAGAIN) {
             return -1L;
           }
         }
         for (const int operation : {FUTEX_WAKE, FUTEX_WAKE_PRIVATE}) {
           if (syscall(SYS_futex, &futexWord, operation, 1, nullptr, nullptr, 0) != 0) return -1L;
         }
         return 0L;
       }},
      {"a new thread",
       [] {
         bool ran = false;
         std::thread thread([&] { ran = true; });
         thread.join();
         return ran ? 0L : -1L;
       }},
      {"epoll and eventfd",
       [] {
         const int poller = epoll_create1(EPOLL_CLOEXEC);
         const int event = eventfd(0, EFD_CLOEXEC);
         epoll_event wanted{};
         wanted.events = EPOLLIN;
         const uint64_t one = 1;
         epoll_event seen{};
         if (poller < 0 || event < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, event, &wanted) != 0 ||
             write(event, &one, sizeof one) != sizeof one) {
           return -1L;
         }
         return epoll_wait(poller, &seen, 1, 1000) == 1 ? 0L : -1L;
       }},
      {"signals to its own threads, and clocks",
       [] {
         timespec now{};
         if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0) return -1L;
         return long(pthread_kill(pthread_self(), 0) == 0 ? 0 : -1);
       }},
  };
  for (const AllowedCall& allowed : calls) {
    EXPECT_EQ(errnoUnderFilter(kMarker, allowed.call), 0) << allowed.name;
  }
}

}  // namespace
}  // namespace marntest
