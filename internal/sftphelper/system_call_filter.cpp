#include "internal/sftphelper/system_call_filter.h"

#include <linux/futex.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>

#include "sftpserver/base/sanitized_build.h"

namespace sftphelper {
namespace {

using sftpserver::Error;
using sftpserver::Status;

// Several calls below have an older form (open beside openat, stat beside
// newfstatat) that the C library may use instead on some architectures or
// versions; SCMP_SYS names a call an architecture lacks by a negative
// number, which is skipped.

// Requests: files, directories, links, attributes and file systems; the
// connection's own input and output.
constexpr int kFileCalls[] = {
    SCMP_SYS(read),     SCMP_SYS(write),      SCMP_SYS(readv),     SCMP_SYS(writev),
    SCMP_SYS(pread64),  SCMP_SYS(pwrite64),   SCMP_SYS(preadv2),   SCMP_SYS(pwritev2),
    SCMP_SYS(lseek),    SCMP_SYS(open),       SCMP_SYS(openat),    SCMP_SYS(close),
    SCMP_SYS(fstat),    SCMP_SYS(stat),       SCMP_SYS(lstat),     SCMP_SYS(newfstatat),
    SCMP_SYS(statx),    SCMP_SYS(statfs),     SCMP_SYS(fstatfs),   SCMP_SYS(getdents64),
    SCMP_SYS(mkdir),    SCMP_SYS(mkdirat),    SCMP_SYS(rmdir),     SCMP_SYS(unlink),
    SCMP_SYS(unlinkat), SCMP_SYS(rename),     SCMP_SYS(renameat),  SCMP_SYS(renameat2),
    SCMP_SYS(link),     SCMP_SYS(linkat),     SCMP_SYS(symlink),   SCMP_SYS(symlinkat),
    SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(chmod),     SCMP_SYS(fchmod),
    SCMP_SYS(fchmodat), SCMP_SYS(chown),      SCMP_SYS(lchown),    SCMP_SYS(fchown),
    SCMP_SYS(fchownat), SCMP_SYS(truncate),   SCMP_SYS(ftruncate), SCMP_SYS(utimensat),
};

// The allocator and thread stacks (mmap and mprotect are allowed apart,
// never for executable memory).
constexpr int kMemoryCalls[] = {
    SCMP_SYS(brk),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
};

// What a thread does as it starts and ends (clone itself is allowed apart,
// for threads only), and how threads wait for each other and for input
// (futex is allowed apart, for the operations the C library's threads make).
constexpr int kThreadCalls[] = {
    SCMP_SYS(set_robust_list), SCMP_SYS(rseq),          SCMP_SYS(exit),
    SCMP_SYS(sched_yield),     SCMP_SYS(epoll_create1), SCMP_SYS(epoll_ctl),
    SCMP_SYS(epoll_wait),      SCMP_SYS(epoll_pwait),   SCMP_SYS(eventfd2),
};

// The calls that give memory its rights, allowed only without PROT_EXEC, the
// third argument of each: a process that took control of the server could
// otherwise map code of its own and run it. (The C library maps code only as
// it loads, before the filter; pkey_mprotect is not allowed at all.)
constexpr int kMappingCalls[] = {SCMP_SYS(mmap), SCMP_SYS(mmap2), SCMP_SYS(mprotect)};
constexpr unsigned kMappingRightsArgument = 2;

// The futex operations of the C library's threads (its locks, condition
// variables, joins and the C++ library's atomic waits): waiting and waking,
// plain and with a bit set, on private or shared words, with either clock.
// Priority inheritance, requeueing and the rest are refused.
constexpr int kFutexOperations[] = {FUTEX_WAIT, FUTEX_WAKE, FUTEX_WAIT_BITSET};
constexpr unsigned kFutexOperationArgument = 1;
constexpr uint32_t kFutexOperationFlags = FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME;

// The flags of a clone that makes a thread: the new task shares memory,
// signal handlers, file-system state and descriptors, and joins the thread
// group; it enters no new namespace.
constexpr uint64_t kThreadFlags = CLONE_THREAD | CLONE_VM | CLONE_SIGHAND | CLONE_FS | CLONE_FILES;
constexpr uint64_t kNewNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                        CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// Which argument of clone holds its flags, from the kernel's clone signature
// for each architecture: the first, but the second where the new stack comes
// first (s390). The filter is not installed on an architecture missing here.
struct CloneFlagsArgument {
  uint32_t architecture;
  unsigned argument;
};
constexpr CloneFlagsArgument kCloneFlagsArguments[] = {
    {SCMP_ARCH_X86_64, 0}, {SCMP_ARCH_X32, 0},   {SCMP_ARCH_X86, 0},     {SCMP_ARCH_AARCH64, 0},
    {SCMP_ARCH_ARM, 0},    {SCMP_ARCH_PPC64, 0}, {SCMP_ARCH_PPC64LE, 0}, {SCMP_ARCH_RISCV64, 0},
    {SCMP_ARCH_S390, 1},   {SCMP_ARCH_S390X, 1},
};

// Signal masks and handlers, the return from a handler, and the restart of
// a call that a stop and continue interrupted (tgkill is allowed apart, for
// this process only).
constexpr int kSignalCalls[] = {
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(restart_syscall),
};

// Clocks (the C library reads them without a call where it can); who the
// process is; the end of the process.
constexpr int kOtherCalls[] = {
    SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(time),
    SCMP_SYS(getpid),        SCMP_SYS(gettid),       SCMP_SYS(getuid),       SCMP_SYS(geteuid),
    SCMP_SYS(getgid),        SCMP_SYS(getegid),      SCMP_SYS(exit_group),
};

// What the memory checkers need, allowed only in the builds that run the
// tests under them, and nowhere else:
//   valgrind (MARN_FOR_VALGRIND) takes the signals sent to the process with
//   a wait that does not wait, passes a signal on to a thread with tkill,
//   and ends the process with kill when a signal's default action is to end
//   it; tkill names a thread of any process, which is why the builds that
//   ship refuse it; and it maps executable memory for the code it
//   translates as the server runs, so mmap and mprotect are open there;
//   the sanitizers' runtimes (MARN_SANITIZED_BUILD) give each thread a
//   signal stack, ask for the CPUs a thread may run on (with the bounds of
//   its stack), and read memory through a pipe to find out whether it can
//   be read before checking an object's dynamic type. Their leak check
//   (ptrace from a new process) and symbolizer (a new program) are refused
//   all the same, which is why those builds leave the filter out of the
//   command and only test it.
// The closing -1, skipped like any call an architecture lacks, keeps the
// list from being empty.
constexpr int kCheckerCalls[] = {
#if MARN_FOR_VALGRIND
    SCMP_SYS(rt_sigtimedwait),
    SCMP_SYS(tkill),
    SCMP_SYS(kill),
    SCMP_SYS(mmap),
    SCMP_SYS(mprotect),
#endif
#if MARN_SANITIZED_BUILD
    SCMP_SYS(sigaltstack),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(pipe2),
#endif
    -1,
};

// Owns a filter under construction.
class FilterContext {
 public:
  explicit FilterContext(int refusedWith) : context_(seccomp_init(SCMP_ACT_ERRNO(refusedWith))) {}
  ~FilterContext() {
    if (context_ != nullptr) seccomp_release(context_);
  }
  FilterContext(const FilterContext&) = delete;
  FilterContext& operator=(const FilterContext&) = delete;

  scmp_filter_ctx get() const { return context_; }

 private:
  scmp_filter_ctx context_;
};

// The argument of clone that holds its flags on this architecture, or
// nothing on one that kCloneFlagsArguments lacks.
std::optional<unsigned> cloneFlagsArgument() {
  const uint32_t native = seccomp_arch_native();
  for (const CloneFlagsArgument& entry : kCloneFlagsArguments) {
    if (entry.architecture == native) return entry.argument;
  }
  return std::nullopt;
}

// Every rule of the filter. Returns 0, or libseccomp's first failure as a
// negated errno value.
int addRules(scmp_filter_ctx filter) {
  for (const std::span<const int> group :
       {std::span<const int>(kFileCalls), std::span<const int>(kMemoryCalls),
        std::span<const int>(kThreadCalls), std::span<const int>(kSignalCalls),
        std::span<const int>(kOtherCalls), std::span<const int>(kCheckerCalls)}) {
    for (const int call : group) {
      if (call < 0) continue;  // not a call of this architecture
      if (const int added = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0); added < 0) {
        return added;
      }
    }
  }
  for (const int call : kMappingCalls) {
    if (call < 0) continue;
    const scmp_arg_cmp notExecutable{.arg = kMappingRightsArgument,
                                     .op = SCMP_CMP_MASKED_EQ,
                                     .datum_a = PROT_EXEC,
                                     .datum_b = 0};
    if (const int added = seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, notExecutable);
        added < 0) {
      return added;
    }
  }
  // The operation is an int: the mask leaves the register's upper half out.
  for (const int operation : kFutexOperations) {
    const scmp_arg_cmp isOperation{.arg = kFutexOperationArgument,
                                   .op = SCMP_CMP_MASKED_EQ,
                                   .datum_a = uint32_t(~kFutexOperationFlags),
                                   .datum_b = scmp_datum_t(operation)};
    if (const int added = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(futex), 1, isOperation);
        added < 0) {
      return added;
    }
  }
  // A new thread, never a new process: a clone without CLONE_THREAD (fork
  // is one) would run outside the thread group, and one without the rest of
  // a thread's flags, or with a new namespace, would not be a plain thread.
  const std::optional<unsigned> flagsArgument = cloneFlagsArgument();
  if (!flagsArgument) return -EOPNOTSUPP;
  const scmp_arg_cmp makesAThread{.arg = *flagsArgument,
                                  .op = SCMP_CMP_MASKED_EQ,
                                  .datum_a = kThreadFlags | kNewNamespaceFlags,
                                  .datum_b = kThreadFlags};
  if (const int added = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, makesAThread);
      added < 0) {
    return added;
  }
  // clone3 passes its flags in memory, out of the filter's sight; ENOSYS
  // makes the C library fall back to clone.
  if (const int added = seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
      added < 0) {
    return added;
  }
  // Signals to this process's own threads (raise is one), to no other
  // process. No process can start after the filter, so the number holds.
  const scmp_arg_cmp ofThisProcess{
      .arg = 0, .op = SCMP_CMP_EQ, .datum_a = scmp_datum_t(getpid()), .datum_b = 0};
  return seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, ofThisProcess);
}

}  // namespace

Status installSystemCallFilter(int refusedWith) {
  // A call through another architecture's system-call table (x32 on x86-64,
  // say) ends the whole process: libseccomp's default would end only the
  // thread that made it, and the others could then wait for it forever.
  // libseccomp takes that action only at its API level 3, which it never
  // asks the kernel about once the level is set.
  int result = seccomp_api_set(3);
  FilterContext filter(refusedWith);
  if (result == 0 && filter.get() == nullptr) result = -ENOMEM;
  if (result == 0) {
    result = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  }
  // The calls are looked up in a binary tree, not one after another: a call
  // the kernel cannot answer from its cache of calls that are always allowed
  // (futex, mmap, mprotect, clone, tgkill) then takes a few comparisons.
  if (result == 0) result = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2);
  if (result == 0) result = addRules(filter.get());
  // The filter needs nothing of the newer seccomp call (syncing threads,
  // logging, notifying a supervisor), so it is loaded, at API level 1,
  // through prctl(PR_SET_SECCOMP), which every kernel with seccomp filters
  // has. Tools that run the server and do not know the newer call, such as
  // valgrind, would otherwise warn about it on the server's standard error.
  if (result == 0) result = seccomp_api_set(1);
  // Loading sets no_new_privs first (libseccomp's default): without it an
  // unprivileged process may not install a filter, and with it no program
  // could gain rights through set-id bits anyway.
  if (result == 0) result = seccomp_load(filter.get());
  if (result < 0) return Error::fromErrno(-result);
  return {};
}

}  // namespace sftphelper
