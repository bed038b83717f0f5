// The whole engine: the input is everything a client sends on one
// connection. Engine::create, serve() and close() run it over an in-memory
// stream twice: all of it at once, as a client that pipelines sends it,
// then one request at a time, each once the one before it has its reply.
// Requests on one file must give the results they would give one at a
// time, so every reply must be the same both times, and so must the tree
// left behind (reply_check.h says what may differ). Each run's replies are
// checked on their own too: one per request, in order, well formed.
//
// The engine changes files, and the fuzzer picks the paths, so it serves a
// throw-away tree and can reach nothing else. At start a few copies of the
// tree are made, each in a directory of its own under a fresh temporary
// directory, and one thread, the jail, confines itself to one of them: it
// unshares its file-system context (root, working directory, umask) from
// the rest of the process and chroots into the tree. Every input runs on
// the jail, and so do the engine's threads, which it starts once and keeps
// from input to input. The fuzzer's own thread keeps the real root, so
// corpus and artifact paths work as given. chroot needs root, or a user
// namespace of our own when not root (made while the process has one
// thread); when the jail cannot be set up, the fuzzer stops before running
// any input.
//
// A run that follows one that changed its tree runs in a fresh copy, so
// that no tree grows across inputs and every run starts on the same tree,
// which makes a crash replay alike. The kernel reports every change to a
// tree (inotify), and the tree maker, a thread with a root of its own,
// mends changed copies back to the tree as made while inputs run.
//
// A crash on a jailed thread would make libFuzzer write its artifact inside
// the jail; the sanitizer hooks below give the thread the real root back
// first.
#include <fcntl.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "fuzz_support.h"
#include "fuzz_tree.h"
#include "reply_check.h"
#include "sftpserver/connection/engine.h"
#include "sftpserver/connection/executor_pool.h"
#include "sftpserver/requests/accounts.h"
#include "sftpserver/requests/local_time_zone.h"
#include "sftpserver/wire/byte_codec.h"

namespace {

using fuzzing::ComparableReply;
using fuzzing::fail;
using fuzzing::require;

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

// The engine's executor threads, kept from input to input: starting and
// joining them for every input would cost more than most inputs.
sftpserver::ExecutorPool* executorPool = nullptr;

// Timers and termination requests go to the fuzzer's thread, never to the
// jail's threads or the tree maker, which block them. Threads started
// afterwards inherit the mask.
bool blockFuzzerSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGALRM, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, signal);
  return ::pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;
}

// Copies of the tree, each in a directory of its own. The jail uses one;
// the tree maker, a thread of its own, mends the others meanwhile, so an
// input that changed its tree costs the next one a change of root instead
// of a new tree. Mending a tree costs about half of one run of an input
// (making it whole, about as much as the run), and about half the runs
// change theirs; an input runs twice, each time in a fresh tree: four keep
// one at hand.
constexpr size_t kTrees = 4;

// The thread that inputs run on, confined to a tree, and the tree maker.
class Jail {
 public:
  // Makes the trees' directories, starts the tree maker and the jail, and
  // waits until the jail is in a fresh tree; exits when that fails.
  Jail() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/marn-engine-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) refuse("cannot make a temporary directory", errno);
    outside_ = pattern;
    for (size_t i = 0; i < kTrees; ++i) {
      Tree& tree = trees_[i];
      tree.path = outside_ + "/tree-" + std::to_string(i);
      if (::mkdir(tree.path.c_str(), 0755) != 0) refuse("cannot make a tree's directory", errno);
      tree.directory = ::open(tree.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      struct stat status;
      if (tree.directory < 0 || ::fstat(tree.directory, &status) != 0) {
        refuse("cannot open a tree's directory", errno);
      }
      tree.device = status.st_dev;
      tree.inode = status.st_ino;
    }

    maker_ = std::thread([this] { makeTrees(); });
    thread_ = std::thread([this] { loop(); });
    std::optional<std::string> failure;
    {
      std::unique_lock lock(mutex_);
      jobChanged_.wait(lock, [&] { return state_ != State::kStarting; });
      failure = failure_;
    }
    if (failure) {
      const int cause = setupErrno_;
      shutDown();
      refuse(failure->c_str(), cause);
    }
    // The fuzzer's own thread must keep the real root.
    const Tree& entered = trees_[current_];
    struct stat here;
    if (::stat(entered.path.c_str(), &here) != 0 || ::stat("/", &here) != 0 ||
        (here.st_dev == entered.device && here.st_ino == entered.inode)) {
      refuse("the jail took the whole process into the tree", 0);
    }
  }

  // Runs `work` on the jail and waits for it. The tree is fresh when it
  // starts.
  //
  // Here and below, a thread is woken once the lock is let go: on one core
  // the woken thread runs at once, and would only wait for the lock.
  void run(const std::function<void()>& work) {
    {
      std::lock_guard lock(mutex_);
      job_ = &work;
    }
    jobChanged_.notify_all();
    std::unique_lock lock(mutex_);
    jobChanged_.wait(lock, [&] { return job_ == nullptr; });
  }

  // Whether anything in the tree the jail is in has changed since it was
  // made or mended. Called on the jail.
  bool treeChanged() const { return changed(trees_[current_]); }

  // Called on the jail: when the tree it is in has changed, the tree goes
  // back to be mended, and the jail moves into a fresh one, and the
  // engine's threads, which share its root, with it.
  void renewTree() {
    if (!treeChanged()) return;
    {
      std::lock_guard lock(mutex_);
      trees_[current_].state = TreeState::kStale;
    }
    treesChanged_.notify_all();
    const std::optional<size_t> fresh = takeFreshTree();
    require(fresh.has_value(), "no fresh tree: the tree maker stopped");
    require(enter(trees_[*fresh]), "cannot enter a fresh tree");
  }

  // Stops the jail, then the tree maker, which empties every tree, and
  // removes the trees' directories.
  void shutDown() {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::kFailed) state_ = State::kStopping;
      jobChanged_.notify_all();
    }
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      makerStops_ = true;
      treesChanged_.notify_all();
    }
    maker_.join();
    for (Tree& tree : trees_) {
      if (tree.changes >= 0) ::close(tree.changes);
      ::close(tree.directory);
      ::rmdir(tree.path.c_str());
    }
    ::rmdir(outside_.c_str());
  }

 private:
  enum class State : uint8_t { kStarting, kRunning, kStopping, kFailed };
  enum class TreeState : uint8_t { kStale, kMaking, kFresh, kInUse };

  struct Tree {
    std::string path;
    int directory = -1;  // opened O_PATH, to enter it from anywhere
    dev_t device = 0;
    ino_t inode = 0;
    TreeState state = TreeState::kStale;
    int changes = -1;  // reports changes since the tree was made or mended
  };

  // Makes the tree the calling thread's root and working directory, and
  // that of the threads that share its file-system context. False when that
  // fails or the root is not the tree afterwards.
  static bool enter(const Tree& tree) {
    if (::fchdir(tree.directory) != 0 || ::chroot(".") != 0) return false;
    struct stat root;
    if (::stat("/", &root) != 0) return false;
    errno = 0;
    return root.st_dev == tree.device && root.st_ino == tree.inode;
  }

  // Whether anything in the tree changed since it was made. Any change
  // other than to access times leaves an event to read.
  static bool changed(const Tree& tree) {
    int pending = 0;
    return tree.changes < 0 || ::ioctl(tree.changes, FIONREAD, &pending) != 0 || pending != 0;
  }

  // The first tree in `state`, if any. REQUIRES: mutex_ held.
  std::optional<size_t> treeIn(TreeState state) const {
    for (size_t i = 0; i < kTrees; ++i) {
      if (trees_[i].state == state) return i;
    }
    return std::nullopt;
  }

  // Waits for a fresh tree and marks it in use; nothing when the tree maker
  // failed.
  std::optional<size_t> takeFreshTree() {
    std::unique_lock lock(mutex_);
    treesChanged_.wait(lock, [&] { return makerFailed_ || treeIn(TreeState::kFresh); });
    const std::optional<size_t> fresh = treeIn(TreeState::kFresh);
    current_ = fresh.value_or(kTrees);
    if (fresh) trees_[*fresh].state = TreeState::kInUse;
    return fresh;
  }

  // Returns the reason the jail cannot be set up, or nothing once it is in
  // a fresh tree.
  std::optional<std::string> confine() {
    if (!blockFuzzerSignals()) return "cannot block signals";
    if (::unshare(CLONE_FS) != 0) return "cannot unshare the file-system context";
    const std::optional<size_t> fresh = takeFreshTree();
    if (!fresh) return "cannot make a tree";
    if (!enter(trees_[*fresh])) return "cannot chroot into the tree";
    if (::access(outside_.c_str(), F_OK) == 0 || errno != ENOENT) {
      if (errno == ENOENT) errno = 0;
      return "the temporary directory can still be seen from the jail";
    }
    return std::nullopt;
  }

  void loop() {
    const std::optional<std::string> failure = confine();
    const int setupErrno = errno;
    {
      std::lock_guard lock(mutex_);
      failure_ = failure;
      setupErrno_ = setupErrno;
      state_ = failure ? State::kFailed : State::kRunning;
      jobChanged_.notify_all();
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
        jobChanged_.wait(lock, [&] { return job_ != nullptr || state_ == State::kStopping; });
        job = job_;
      }
      if (job == nullptr) break;
      (*job)();
      {
        std::lock_guard lock(mutex_);
        job_ = nullptr;
      }
      jobChanged_.notify_all();
      // While the fuzzer's thread picks the next input.
      renewTree();
    }
    executorPool = nullptr;
  }

  // The tree maker: makes every stale tree, or mends it once made, in a
  // root of its own; at the end it empties them all. A tree it cannot
  // enter is never touched.
  void makeTrees() {
    bool working = blockFuzzerSignals() && ::unshare(CLONE_FS) == 0;
    while (working) {
      Tree* stale = nullptr;
      {
        std::unique_lock lock(mutex_);
        treesChanged_.wait(lock, [&] { return makerStops_ || treeIn(TreeState::kStale); });
        if (makerStops_) break;
        stale = &trees_[*treeIn(TreeState::kStale)];
        stale->state = TreeState::kMaking;
      }
      working = enter(*stale);
      if (working) {
        fuzzing::makeTree();
        (void)fuzzing::watchTree(stale->changes);
      }
      {
        std::lock_guard lock(mutex_);
        stale->state = working ? TreeState::kFresh : TreeState::kStale;
      }
      treesChanged_.notify_all();
    }
    if (!working) {
      std::lock_guard lock(mutex_);
      makerFailed_ = true;
      treesChanged_.notify_all();
      return;
    }
    for (const Tree& tree : trees_) {
      if (enter(tree)) fuzzing::emptyRoot();
    }
  }

  std::string outside_;  // the temporary directory
  Tree trees_[kTrees];   // in it: each one's directory is a root
  std::thread thread_;   // the jail
  std::thread maker_;
  std::mutex mutex_;
  std::condition_variable jobChanged_;    // the jail's state and job
  std::condition_variable treesChanged_;  // the trees' states
  State state_ = State::kStarting;
  std::optional<std::string> failure_;
  int setupErrno_ = 0;
  const std::function<void()>* job_ = nullptr;
  size_t current_ = kTrees;  // the tree in use, if any
  bool makerFailed_ = false;
  bool makerStops_ = false;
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

// The read end of a pipe that never carries a byte. A client that waits
// for each reply sends nothing while a request is under way: the reader of
// the one-at-a-time run watches this, so it lends its role and carries out
// the requests itself, as it does for such a client, and the watcher never
// takes the role.
int quietInput = -1;

// Serves an input's requests one at a time: each once every request sent
// before it has its reply, then what followed the last of them. Collects
// what is written.
class OneAtATimeStream final : public sftpserver::Stream {
 public:
  // `pieces`: the packets of `requests` requests in the order to send them,
  // then what followed them, if anything.
  OneAtATimeStream(std::vector<std::span<const uint8_t>> pieces, size_t requests)
      : pieces_(std::move(pieces)), requests_(requests) {}

  sftpserver::Result<size_t> Read(std::span<const iovec> parts) override {
    if (at_ == 0) {
      std::unique_lock lock(mutex_);
      const size_t sent = std::min(piece_, requests_);
      repliesChanged_.wait(lock, [&] { return replies_ >= sent; });
    }
    if (piece_ == pieces_.size()) return size_t{0};
    const std::span<const uint8_t> piece = pieces_[piece_];
    size_t count = 0;
    for (const iovec& part : parts) {
      const size_t some = std::min(part.iov_len, piece.size() - at_);
      if (some != 0) std::memcpy(part.iov_base, piece.data() + at_, some);
      at_ += some;
      count += some;
    }
    if (at_ == piece.size()) {
      ++piece_;
      at_ = 0;
    }
    return count;
  }

  sftpserver::Status Write(std::span<const iovec> parts) override {
    {
      std::lock_guard lock(mutex_);
      require(closes_ == 0, "a reply was written after the stream was closed");
      for (const iovec& part : parts) {
        const auto* bytes = static_cast<const uint8_t*>(part.iov_base);
        written_.insert(written_.end(), bytes, bytes + part.iov_len);
      }
      while (written_.size() - counted_ >= 4) {
        const size_t length = sftpserver::loadU32(written_.data() + counted_);
        if (written_.size() - counted_ - 4 < length) break;
        counted_ += 4 + length;
        ++replies_;
      }
    }
    // Once the lock is let go, as the Jail's threads are woken. The stream
    // outlives every write: the engine's threads are back before it goes.
    repliesChanged_.notify_all();
    return {};
  }

  sftpserver::Status Close() override {
    std::lock_guard lock(mutex_);
    ++closes_;
    return {};
  }

  int inputDescriptor() const override { return quietInput; }

  // Once the engine is gone.
  const std::vector<uint8_t>& written() const { return written_; }
  int closes() const { return closes_; }

 private:
  const std::vector<std::span<const uint8_t>> pieces_;
  const size_t requests_;
  // The reader's: the piece being read and the bytes of it already read.
  size_t piece_ = 0;
  size_t at_ = 0;

  std::mutex mutex_;
  std::condition_variable repliesChanged_;
  std::vector<uint8_t> written_;  // guarded by mutex_
  size_t counted_ = 0;            // guarded by mutex_: the bytes of whole replies
  size_t replies_ = 0;            // guarded by mutex_
  int closes_ = 0;                // guarded by mutex_
};

// Serves what `stream` reads on an engine of its own, and checks that the
// engine closed it; whether serve() reported success.
template <typename CollectingStream>
bool serveOnce(CollectingStream& stream) {
  auto engine = sftpserver::Engine::create(stream, fuzzing::kStartDirectory, executorPool);
  require(engine.ok(), "the engine could not be created");
  const bool servedToEnd = engine.value()->serve().ok();
  require(engine.value()->close().ok(), "closing the engine failed");
  engine.value().reset();
  require(stream.closes() == 1, "the stream was not closed exactly once");
  return servedToEnd;
}

void requireSameTrees(const fuzzing::TreeDescription& pipelined,
                      const fuzzing::TreeDescription& oneAtATime) {
  if (pipelined == oneAtATime) return;
  auto a = pipelined.begin();
  auto b = oneAtATime.begin();
  while (a != pipelined.end() && b != oneAtATime.end() && *a == *b) ++a, ++b;
  const std::string& path = a == pipelined.end()    ? b->first
                            : b == oneAtATime.end() ? a->first
                                                    : std::min(a->first, b->first);
  std::fprintf(stderr, "the trees differ at %s\n", path.empty() ? "/" : path.c_str());
  fail("the requests left another tree than when sent one at a time");
}

// Runs the input twice, each time in a fresh tree: its requests sent all at
// once, then sent one at a time, each once the one before it has its
// reply. Requests must get the replies they would get one at a time, and
// leave the same tree.
void serveAndCheck(const uint8_t* data, size_t size) {
  // The first input finds the tree as made, as every input does.
  static const fuzzing::TreeDescription original = fuzzing::describeTree();
  const fuzzing::Session session({data, size});
  fuzzing::InputStream pipelinedStream({data, size});
  const bool servedToEnd = serveOnce(pipelinedStream);
  const std::vector<ComparableReply> pipelined =
      session.checkReplies(session.arrivalOrder(), pipelinedStream.written(), servedToEnd);
  // A request alone runs as it would one at a time.
  if (session.requests() < 2) return;

  // Most inputs change nothing in their tree, and most of the rest change
  // it alike both times: only a changed tree is described.
  const bool pipelinedChanged = jail->treeChanged();
  std::optional<fuzzing::TreeDescription> pipelinedTree;
  if (pipelinedChanged) pipelinedTree = fuzzing::describeTree();
  jail->renewTree();

  const std::vector<size_t> order = session.oneAtATimeOrder(pipelined);
  std::vector<std::span<const uint8_t>> pieces;
  pieces.reserve(order.size() + 1);
  for (const size_t index : order) pieces.push_back(session.packet(index));
  if (!session.rest().empty()) pieces.push_back(session.rest());
  OneAtATimeStream oneAtATimeStream(std::move(pieces), session.requests());
  const bool oneAtATimeServedToEnd = serveOnce(oneAtATimeStream);
  const std::vector<ComparableReply> oneAtATime =
      session.checkReplies(order, oneAtATimeStream.written(), oneAtATimeServedToEnd);
  session.requireSameReplies(pipelined, oneAtATime, order);

  if (!pipelinedChanged && !jail->treeChanged()) return;
  std::optional<fuzzing::TreeDescription> oneAtATimeTree;
  if (jail->treeChanged()) oneAtATimeTree = fuzzing::describeTree();
  requireSameTrees(pipelinedTree ? *pipelinedTree : original,
                   oneAtATimeTree ? *oneAtATimeTree : original);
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
  int quiet[2];
  if (::pipe2(quiet, O_CLOEXEC) != 0) refuse("cannot make a pipe", errno);
  quietInput = quiet[0];  // the write end stays open, so no end of file is seen
  jail = new Jail();
  std::atexit([] { jail->shutDown(); });
  return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  jail->run([&] { serveAndCheck(data, size); });
  return 0;
}

}  // extern "C"
