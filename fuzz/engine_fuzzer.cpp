// The whole engine: the input is everything a client sends on one
// connection. Engine::create, serve() and close() run it over an in-memory
// stream, and checkReplies checks what it wrote.
//
// The engine changes files, and the fuzzer picks the paths, so it serves a
// throw-away tree and can reach nothing else. At start the tree's directory
// is made under a fresh temporary directory, and one thread, the jail,
// confines itself to it: it unshares its file-system context (root, working
// directory, umask) from the rest of the process and chroots into the tree.
// Every input runs on the jail, and so do the engine's threads, which it
// starts once and keeps from input to input. The fuzzer's own thread keeps
// the real root, so corpus and artifact paths work as given. chroot needs
// root, or a user namespace of our own when not root (made while the
// process has one thread); when the jail cannot be set up, the fuzzer stops
// before running any input.
//
// The tree is emptied and made anew before every input that follows one
// that may have changed it, so that it cannot grow across inputs and every
// input runs on the same tree, which makes a crash replay alike.
//
// A crash on a jailed thread would make libFuzzer write its artifact inside
// the jail; the sanitizer hooks below give the thread the real root back
// first.
#include <dirent.h>
#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "reply_check.h"
#include "sftpserver/base/protocol.h"
#include "sftpserver/connection/engine.h"
#include "sftpserver/connection/executor_pool.h"
#include "sftpserver/requests/accounts.h"
#include "sftpserver/requests/local_time_zone.h"
#include "sftpserver/wire/packet_reader.h"
#include "sftpserver/wire/request_decoder.h"

namespace {

using fuzzing::require;

constexpr char kStartDirectory[] = "/home/fuzz";

// The real root and working directory, for a jailed thread that is dying.
int realRoot = -1;
int realWorkingDirectory = -1;

// Stops the process before any input runs. `cause` is an errno value, or 0.
[[noreturn]] void refuse(const char* what, int cause) {
  std::fprintf(stderr, "engine_fuzzer: %s%s%s; refusing to run without the jail\n", what,
               cause != 0 ? ": " : "", cause != 0 ? std::strerror(cause) : "");
  std::exit(1);
}

// Gives the calling thread, and the threads that share its root, the real
// root and working directory back. Harmless on a thread that never left
// them.
void leaveJail() {
  if (realRoot < 0) return;
  if (::fchdir(realRoot) == 0 && ::chroot(".") == 0) (void)::fchdir(realWorkingDirectory);
}

void writeText(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require(fd >= 0, "cannot make a file of the tree");
  const size_t size = std::strlen(text);
  require(::write(fd, text, size) == ssize_t(size), "cannot write a file of the tree");
  ::close(fd);
}

void makeDirectory(const char* path) {
  require(::mkdir(path, 0755) == 0, "cannot make a directory of the tree");
}

void makeLink(const char* target, const char* path) {
  require(::symlink(target, path) == 0, "cannot make a link of the tree");
}

// Reads the names in the directory open as `dir`, other than "." and "..".
std::vector<std::string> namesIn(int dir) {
  std::vector<std::string> names;
  const int copy = ::dup(dir);
  require(copy >= 0, "cannot read a directory of the tree");
  DIR* stream = ::fdopendir(copy);
  require(stream != nullptr, "cannot read a directory of the tree");
  ::rewinddir(stream);
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  return names;
}

// Removes everything under the root. Descends one directory at a time,
// holding one descriptor and the names on the way down, so neither the
// depth of the tree nor the length of its paths limits it.
void emptyRoot() {
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  require(dir >= 0, "cannot open the root of the tree");
  std::vector<std::string> down;
  for (;;) {
    std::optional<std::string> subdirectory;
    for (const std::string& name : namesIn(dir)) {
      struct stat status;
      require(::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0,
              "cannot examine a name of the tree");
      if (S_ISDIR(status.st_mode)) {
        if (!subdirectory) subdirectory = name;
      } else {
        require(::unlinkat(dir, name.c_str(), 0) == 0, "cannot remove a file of the tree");
      }
    }
    if (subdirectory) {
      const int child =
          ::openat(dir, subdirectory->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      require(child >= 0, "cannot open a directory of the tree");
      ::close(dir);
      dir = child;
      down.push_back(std::move(*subdirectory));
      continue;
    }
    if (down.empty()) break;
    const int parent = ::openat(dir, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(parent >= 0, "cannot go up in the tree");
    ::close(dir);
    dir = parent;
    require(::unlinkat(dir, down.back().c_str(), AT_REMOVEDIR) == 0,
            "cannot remove a directory of the tree");
    down.pop_back();
  }
  ::close(dir);
}

// A few files, a subdirectory, links (relative, absolute, dangling) and the
// account files that listings read.
void makeTree() {
  emptyRoot();
  require(::chmod("/", 0755) == 0, "cannot reset the root of the tree");
  makeDirectory("/etc");
  writeText("/etc/passwd",
            "root:x:0:0:root:/:/bin/sh\nfuzz:x:1000:1000:Fuzz,,,:/home/fuzz:/bin/sh\n");
  writeText("/etc/group", "root:x:0:\nfuzz:x:1000:\n");
  makeDirectory("/home");
  makeDirectory(kStartDirectory);
  writeText("/home/fuzz/notes.txt", "hello, world\n");
  writeText("/home/fuzz/empty", "");
  // Larger than one READ answers, and sparse, so it costs no writing.
  writeText("/home/fuzz/big", "start");
  require(::truncate("/home/fuzz/big", 100000) == 0, "cannot grow a file of the tree");
  makeDirectory("/home/fuzz/sub");
  writeText("/home/fuzz/sub/inner.txt", "inner\n");
  makeLink("notes.txt", "/home/fuzz/link");
  makeLink("/home/fuzz/sub", "/home/fuzz/sub-link");
  makeLink("nosuch", "/home/fuzz/dangling");
}

// The engine's executor threads, kept from input to input: starting and
// joining them for every input would cost more than most inputs.
sftpserver::ExecutorPool* executorPool = nullptr;

// The thread that inputs run on, confined to the tree.
class Jail {
 public:
  // Makes the tree's directory and starts the jail; exits when that fails.
  Jail() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/marn-engine-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) refuse("cannot make a temporary directory", errno);
    outside_ = pattern;
    root_ = outside_ + "/tree";
    if (::mkdir(root_.c_str(), 0755) != 0) refuse("cannot make the tree's directory", errno);
    struct stat rootStatus;
    if (::stat(root_.c_str(), &rootStatus) != 0)
      refuse("cannot examine the tree's directory", errno);

    std::optional<std::string> failure;
    thread_ = std::thread([&] { loop(rootStatus); });
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return state_ != State::kStarting; });
      failure = failure_;
    }
    if (failure) {
      thread_.join();
      ::rmdir(root_.c_str());
      ::rmdir(outside_.c_str());
      refuse(failure->c_str(), setupErrno_);
    }
    // The fuzzer's own thread must keep the real root.
    struct stat here;
    if (::stat(root_.c_str(), &here) != 0 || ::stat("/", &here) != 0 ||
        (here.st_dev == rootStatus.st_dev && here.st_ino == rootStatus.st_ino)) {
      refuse("the jail took the whole process into the tree", 0);
    }
  }

  // Runs `work` on the jail and waits for it.
  void run(const std::function<void()>& work) {
    std::unique_lock lock(mutex_);
    job_ = &work;
    changed_.notify_all();
    changed_.wait(lock, [&] { return job_ == nullptr; });
  }

  // Empties the tree, stops the jail and removes the tree's directories.
  void shutDown() {
    {
      std::lock_guard lock(mutex_);
      state_ = State::kStopping;
      changed_.notify_all();
    }
    thread_.join();
    ::rmdir(root_.c_str());
    ::rmdir(outside_.c_str());
  }

 private:
  enum class State : uint8_t { kStarting, kRunning, kStopping, kFailed };

  // Returns the reason the jail cannot be set up, or nothing once it is.
  std::optional<std::string> confine(const struct stat& rootStatus) {
    // Timers and termination requests go to the fuzzer's thread, never to
    // the engine's threads, which inherit this mask.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGALRM, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) {
      sigaddset(&signals, signal);
    }
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return "cannot block signals";
    if (::unshare(CLONE_FS) != 0) return "cannot unshare the file-system context";
    if (::chdir(root_.c_str()) != 0) return "cannot enter the tree";
    if (::chroot(".") != 0) return "cannot chroot into the tree";
    if (::chdir("/") != 0) return "cannot enter the new root";
    struct stat jailRoot;
    if (::stat("/", &jailRoot) != 0) return "cannot examine the new root";
    errno = 0;
    if (jailRoot.st_dev != rootStatus.st_dev || jailRoot.st_ino != rootStatus.st_ino) {
      return "the root is not the tree after chroot";
    }
    if (::access(outside_.c_str(), F_OK) == 0 || errno != ENOENT) {
      if (errno == ENOENT) errno = 0;
      return "the temporary directory can still be seen from the jail";
    }
    return std::nullopt;
  }

  void loop(const struct stat& rootStatus) {
    const std::optional<std::string> failure = confine(rootStatus);
    const int setupErrno = errno;
    {
      std::lock_guard lock(mutex_);
      failure_ = failure;
      setupErrno_ = setupErrno;
      state_ = failure ? State::kFailed : State::kRunning;
      changed_.notify_all();
    }
    if (failure) return;
    // Made here, so that its threads share the jail's root; every input is
    // served on them.
    sftpserver::ExecutorPool pool;
    executorPool = &pool;
    for (;;) {
      const std::function<void()>* job = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return job_ != nullptr || state_ == State::kStopping; });
        job = job_;
      }
      if (job == nullptr) break;
      (*job)();
      std::lock_guard lock(mutex_);
      job_ = nullptr;
      changed_.notify_all();
    }
    executorPool = nullptr;
    emptyRoot();
  }

  std::string outside_;  // the temporary directory
  std::string root_;     // the tree's directory in it: the jail's root
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kStarting;
  std::optional<std::string> failure_;
  int setupErrno_ = 0;
  const std::function<void()>* job_ = nullptr;
};

Jail* jail = nullptr;  // never destroyed: shut down at exit

// Maps the real user to root in a user namespace of our own, which gives
// the capability to chroot. The process must still have a single thread.
void becomeRootInUserNamespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) refuse("cannot make a user namespace", errno);
  const auto put = [](const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) {
      refuse("cannot map ids into the user namespace", errno);
    }
    ::close(fd);
  };
  put("/proc/self/setgroups", "deny");
  put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Whether a request can change the tree. Reads, queries and listings
// cannot (access times aside); an OPEN can only with write access, creation
// or truncation (which O_TRUNC does even with read-only access).
struct ChangesTree {
  bool operator()(const sftpserver::OpenRequest& open) const {
    using namespace sftpserver;
    return (open.pflags & (SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC)) != 0;
  }
  bool operator()(const sftpserver::InitRequest&) const { return false; }
  bool operator()(const sftpserver::CloseRequest&) const { return false; }
  bool operator()(const sftpserver::ReadRequest&) const { return false; }
  bool operator()(const sftpserver::LstatRequest&) const { return false; }
  bool operator()(const sftpserver::FstatRequest&) const { return false; }
  bool operator()(const sftpserver::OpendirRequest&) const { return false; }
  bool operator()(const sftpserver::ReaddirRequest&) const { return false; }
  bool operator()(const sftpserver::RealpathRequest&) const { return false; }
  bool operator()(const sftpserver::StatRequest&) const { return false; }
  bool operator()(const sftpserver::ReadlinkRequest&) const { return false; }
  bool operator()(const sftpserver::StatvfsRequest&) const { return false; }
  bool operator()(const sftpserver::UnknownExtendedRequest&) const { return false; }
  // WRITE, SETSTAT, FSETSTAT, REMOVE, MKDIR, RMDIR, RENAME, SYMLINK and the
  // rename and link extensions.
  template <typename Record>
  bool operator()(const Record&) const {
    return true;
  }
};

bool mayChangeTree(std::span<const uint8_t> input) {
  fuzzing::InputStream stream(input);
  sftpserver::PacketReader packets(stream);
  for (;;) {
    sftpserver::Packet packet;
    if (packets.next(packet) != sftpserver::ReadOutcome::kPacket) return false;
    const std::optional<sftpserver::Request> request = sftpserver::decodeRequest(packet);
    if (!request) return false;
    if (std::visit(ChangesTree{}, *request)) return true;
  }
}

// Whether the tree may differ from the one makeTree makes.
bool treeChanged = true;

void serveAndCheck(const uint8_t* data, size_t size) {
  // Made anew only when the last input may have changed it: every input
  // runs on the same tree, so an input found here replays alike.
  if (treeChanged) makeTree();
  treeChanged = mayChangeTree({data, size});
  fuzzing::InputStream stream({data, size});
  auto engine = sftpserver::Engine::create(stream, kStartDirectory, executorPool);
  require(engine.ok(), "the engine could not be created");
  const bool servedToEnd = engine.value()->serve().ok();
  require(engine.value()->close().ok(), "closing the engine failed");
  engine.value().reset();
  require(stream.closes() == 1, "the stream was not closed exactly once");
  fuzzing::checkReplies({data, size}, stream.written(), servedToEnd);
}

}  // namespace

extern "C" {

// Aborts (from a failed check or the product) go through the sanitizer's
// report, and so through the hooks below, instead of libFuzzer's handler.
// Freed memory waits in a quarantine of 64 MiB, not the default 256 MiB,
// before it is reused: an input frees a few MiB at most, so a use after
// free within an input, or the next few, is still caught, and the process
// no longer cycles through 256 MiB of fresh pages, whose faults cost a
// third of the time of an input.
const char* __asan_default_options() { return "handle_abort=1:quarantine_size_mb=64"; }

// Called when an ASan report starts, before the stack is symbolised.
void __asan_on_error() { leaveJail(); }

// Called for every sanitizer report (UBSan's included) before the process
// dies and libFuzzer writes the input out.
void __sanitizer_report_error_summary(const char* summary) {
  leaveJail();
  const std::string line = std::string(summary) + "\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
}

int LLVMFuzzerInitialize(int*, char***) {
  // What the engine would otherwise read inside the jail, where the system's
  // files are missing: the time zone and the current user.
  sftpserver::useLocalTimeZone();
  (void)sftpserver::currentUserRecord();
  // Starts the symboliser while its binary can be reached, so that reports
  // from jailed threads still name functions and lines.
  char symbolized[256];
  __sanitizer_symbolize_pc(reinterpret_cast<void*>(&serveAndCheck), "%p %F %L", symbolized,
                           sizeof symbolized);

  if (::geteuid() != 0) becomeRootInUserNamespace();
  realRoot = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  realWorkingDirectory = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (realRoot < 0 || realWorkingDirectory < 0) refuse("cannot open the real root", errno);
  jail = new Jail();
  std::atexit([] { jail->shutDown(); });
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  jail->run([&] { serveAndCheck(data, size); });
  return 0;
}

}  // extern "C"
