// The OpenSSH command-line client against the built server: the client
// starts the server itself (sftp -D) and runs a batch of commands. Whole-file
// transfers (put, get, reget, reput) are compared byte for byte with their
// sources; recursive and mode-preserving transfers also in structure, modes
// and times; listings (ls -l, ls -la), name changes (mkdir, rmdir, rm,
// rename, ln, ln -s), chmod and df are checked against the file system.
//
// Both ends of a transfer are on this machine, so a "remote" path and a
// "local" path are simply two files in one test directory; the client passes
// the remote one to the server, which opens, reads and writes it.
//
// When the tests run as root, the client (and so the server it starts) runs as
// the unprivileged test user, which has no line in /etc/passwd: the client
// needs none in -D mode, since it makes no SSH connection.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sftp_test_client.h"

extern char** environ;

namespace marntest {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kLargeFile = 100 * kMiB;

// The client's transfer buffer and the number of requests it keeps in flight.
// Both are the client's defaults against this server; they are given anyway
// so that the file sizes below sit around one request whatever the client
// version prefers.
constexpr const char* kBufferSize = "32768";
constexpr const char* kRequestsInFlight = "64";

// A client run that takes longer than this is killed with its server, so a
// hang fails the test instead of blocking the run. It is far above what a
// 100 MiB transfer needs even in the sanitizer builds, and two runs of a test
// still fit in the test runner's own limit of 300 s.
constexpr std::chrono::seconds kClientTimeout{120};

// Fast, seeded and good enough to make every 32 KiB block of a file unique
// (xoshiro256**, seeded through splitmix64).
std::vector<uint8_t> randomBytes(size_t size, uint64_t seed) {
  uint64_t state[4];
  for (uint64_t& word : state) {
    seed += 0x9e3779b97f4a7c15;
    uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    word = z ^ (z >> 31);
  }
  const auto rotl = [](uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
  std::vector<uint8_t> bytes(size);
  for (size_t at = 0; at < size; at += 8) {
    const uint64_t value = rotl(state[1] * 5, 7) * 9;
    const uint64_t t = state[1] << 17;
    state[2] ^= state[0];
    state[3] ^= state[1];
    state[1] ^= state[2];
    state[0] ^= state[3];
    state[2] ^= t;
    state[3] = rotl(state[3], 45);
    std::memcpy(bytes.data() + at, &value, std::min<size_t>(8, size - at));
  }
  return bytes;
}

// Writes `bytes` to a new file that the client's user owns.
void writeFile(const std::string& path, std::span<const uint8_t> bytes) {
  createFile(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// Whether the file at `path` holds exactly `expected`; on a difference, says
// where the first one is.
::testing::AssertionResult fileHolds(const std::string& path, std::span<const uint8_t> expected) {
  const std::string content = readLocalFile(path);
  const size_t common = std::min(content.size(), expected.size());
  const auto [got, want] =
      std::mismatch(content.begin(), content.begin() + common, expected.begin(),
                    [](char a, uint8_t b) { return uint8_t(a) == b; });
  if (got != content.begin() + common) {
    return ::testing::AssertionFailure()
           << path << " differs first at offset " << (got - content.begin()) << ": byte "
           << int(uint8_t(*got)) << ", expected " << int(*want) << " (expected size "
           << expected.size() << ")";
  }
  if (content.size() != expected.size()) {
    return ::testing::AssertionFailure() << path << " has " << content.size() << " bytes, expected "
                                         << expected.size() << "; the first " << common << " match";
  }
  return ::testing::AssertionSuccess();
}

off_t sizeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// The OpenSSH client, looked up on PATH like a user would.
std::optional<std::string> findClient() {
  const char* path = getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream directories(path);
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    const std::string candidate = (directory.empty() ? "." : directory) + "/sftp";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Sends the client SIGINT, as a user's Ctrl-C would, once `path` has grown
// to `atSize` bytes.
struct Interruption {
  std::string path;
  off_t atSize;
};

struct ClientRun {
  int status = -1;  // wait status of the client
  bool timedOut = false;
  bool interrupted = false;
  std::string output;  // the client's and the server's stdout and stderr

  bool succeeded() const { return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  std::string describe() const {
    std::string text;
    if (timedOut) {
      text = "killed after " + std::to_string(kClientTimeout.count() * timeoutScale()) + " s";
    } else if (WIFEXITED(status)) {
      text = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      text = "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return text + "; output:\n" + output;
  }
};

// Runs `sftp -b <batch> -D <server>` in `dir` and collects what it prints
// until both the client and the server it started have gone: the server
// shares the client's stderr, so the end of that output is the end of both.
// The client gets its own process group, which the server joins, so that a
// run past the timeout can be killed as a whole.
ClientRun runClient(const TempDir& dir, const std::string& batch,
                    std::vector<std::string> options = {},
                    const std::optional<Interruption>& interruption = std::nullopt) {
  const std::optional<std::string> client = findClient();
  if (!client) throw std::runtime_error("no sftp client on PATH");
  const std::string batchPath = dir.path() + "/batch";
  createFile(batchPath, batch);

  std::vector<std::string> arguments{*client, "-B", kBufferSize, "-R", kRequestsInFlight};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.insert(arguments.end(), {"-b", batchPath, "-D", serverCommand()});
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The test's own environment (sanitizer options included), with HOME in
  // the test directory: that is the start directory of a server whose user
  // has no passwd line.
  std::vector<std::string> environment{"HOME=" + dir.path()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "HOME=", 5) != 0) environment.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const TestUser user = unprivilegedUser();
  const bool dropPrivileges = runningAsRoot();
  const pid_t parent = getpid();

  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing < 0 || dup2(nothing, 0) < 0 || dup2(output[1], 1) < 0 || dup2(output[1], 2) < 0) {
      _exit(125);
    }
    if (chdir(dir.path().c_str()) != 0) _exit(125);
    std::signal(SIGPIPE, SIG_DFL);
    if (dropPrivileges) {
      if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(126);
    }
    // Should the test process be killed from outside, the client goes too,
    // and with it the server's input. (Set after setuid, which clears it.)
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(125);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so the group exists before any kill below
  close(output[1]);

  ClientRun run;
  const auto deadline = std::chrono::steady_clock::now() + kClientTimeout * timeoutScale();
  std::optional<std::chrono::steady_clock::time_point> killedAt;
  char chunk[4096];
  for (;;) {
    const bool watching = interruption && !run.interrupted;
    pollfd entry{output[0], POLLIN, 0};
    const int ready = poll(&entry, 1, watching ? 2 : 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      const ssize_t count = read(output[0], chunk, sizeof chunk);
      if (count == 0 || (count < 0 && errno != EINTR)) break;
      if (count > 0) run.output.append(chunk, size_t(count));
    }
    if (watching && sizeOf(interruption->path) >= interruption->atSize) {
      kill(pid, SIGINT);
      run.interrupted = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!killedAt && now > deadline) {
      kill(-pid, SIGKILL);
      run.timedOut = true;
      killedAt = now;
    }
    // Something outside the group may still hold the output open.
    if (killedAt && now > *killedAt + std::chrono::seconds(10)) break;
  }
  close(output[0]);
  while (waitpid(pid, &run.status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return run;
}

// Whether some line of `text` starts as valgrind's report lines do:
// "==<pid>==".
bool hasValgrindReport(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("==", 0) != 0) continue;
    const size_t end = line.find_first_not_of("0123456789", 2);
    if (end != std::string::npos && end > 2 && line.compare(end, 2, "==") == 0) return true;
  }
  return false;
}

// A run may have gone well for the client and still have had the server
// report a sanitizer fault (a data race under TSan does not stop it).
void expectNoSanitizerReport(const ClientRun& run) {
  EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("runtime error:"), std::string::npos) << run.output;
  // valgrind's, when the tests run the server under it: "==<pid>==" lines.
  EXPECT_FALSE(hasValgrindReport(run.output)) << run.output;
}

#define REQUIRE_CLIENT() \
  if (!findClient()) GTEST_SKIP() << "the OpenSSH sftp client is not installed"

// Sizes around one request of the client's 32768-byte buffer, and one large
// file that keeps all requests in flight for a long while.
struct SizeCase {
  const char* name;
  size_t size;
};

void PrintTo(const SizeCase& test, std::ostream* out) { *out << test.name; }

class OpenSshClientTransfer : public ::testing::TestWithParam<SizeCase> {};

TEST_P(OpenSshClientTransfer, PutAndGetCopyEveryByte) {
  REQUIRE_CLIENT();
  TempDir dir;
  const std::vector<uint8_t> data = randomBytes(GetParam().size, GetParam().size + 1);
  // The put source and the get source are separate files, so each direction
  // is checked on its own. The put copy exists already and is longer than
  // the source, so the server must also cut it to the new size. (A put that
  // creates its copy is done by the interrupted upload below.)
  const std::string putSource = dir.path() + "/put-source";
  const std::string putCopy = dir.path() + "/put-copy";
  const std::string getSource = dir.path() + "/get-source";
  const std::string getCopy = dir.path() + "/get-copy";
  writeFile(putSource, data);
  writeFile(putCopy, randomBytes(data.size() + 32769, 0));
  writeFile(getSource, data);

  const ClientRun run = runClient(dir, "put " + putSource + " " + putCopy + "\n" +  //
                                           "get " + getSource + " " + getCopy + "\n");
  EXPECT_TRUE(run.succeeded()) << run.describe();
  expectNoSanitizerReport(run);
  EXPECT_TRUE(fileHolds(putCopy, data)) << "put";
  EXPECT_TRUE(fileHolds(getCopy, data)) << "get";
}

INSTANTIATE_TEST_SUITE_P(Sizes, OpenSshClientTransfer,
                         ::testing::Values(SizeCase{"Empty", 0}, SizeCase{"OneByte", 1},
                                           SizeCase{"OneByteBelowOneRequest", 32767},
                                           SizeCase{"OneRequest", 32768},
                                           SizeCase{"OneByteAboveOneRequest", 32769},
                                           SizeCase{"HundredMiB", kLargeFile}),
                         [](const auto& info) { return std::string(info.param.name); });

// reget and reput continue a partial copy from its current size: reget reads
// the rest of the remote file from that offset, reput stats the remote copy
// and writes the rest at the offsets that follow it (opening the file without
// truncating it).
//
// The partial copy comes about in one of two ways:
// - kOddPrefix: the test writes the first 37 MiB + 5 bytes, an offset that is
//   a multiple of no request size, with every byte changed on purpose. The
//   finished copy must keep that changed prefix and hold the source's bytes
//   after it, which shows that the transfer resumed at exactly that offset
//   and that reput left the server-side prefix alone.
// - kInterrupted: a real transfer is interrupted with SIGINT, as by Ctrl-C,
//   once the copy has grown past a few MiB, and resumed by a second client.
//   That transfer is throttled (-l) so that it spends many seconds on the
//   file and the signal lands well before the end. The client's interrupt
//   stops sending, waits for the replies in flight and closes the file, so
//   the copy is a clean prefix of the source; the finished copy must equal
//   the source. A client killed outright is not used: the server ends by
//   SIGPIPE at its next reply, and since writes run concurrently, the remote
//   file may then have a gap below its last byte that reput, resuming from
//   the remote size, would never fill.
enum class Direction { kGet, kPut };
enum class Partial { kOddPrefix, kInterrupted };

struct ResumeCase {
  const char* name;
  Direction direction;
  Partial partial;
};

void PrintTo(const ResumeCase& test, std::ostream* out) { *out << test.name; }

class OpenSshClientResume : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(OpenSshClientResume, CompletesThePartialCopy) {
  REQUIRE_CLIENT();
  const ResumeCase& test = GetParam();
  TempDir dir;
  const std::vector<uint8_t> source = randomBytes(kLargeFile, 7);
  const std::string sourcePath = dir.path() + "/source";
  const std::string copyPath = dir.path() + "/copy";
  writeFile(sourcePath, source);
  const std::string transfer = test.direction == Direction::kGet ? "get" : "put";
  std::vector<uint8_t> expected = source;

  if (test.partial == Partial::kOddPrefix) {
    const size_t prefix = 37 * kMiB + 5;
    for (size_t i = 0; i < prefix; ++i) expected[i] ^= 0xa5;
    writeFile(copyPath, std::span(expected).first(prefix));
  } else {
    const off_t interruptAt = 4 * kMiB;
    const ClientRun interrupted =
        runClient(dir, transfer + " " + sourcePath + " " + copyPath + "\n", {"-l", "40000"},
                  Interruption{copyPath, interruptAt});
    ASSERT_FALSE(interrupted.timedOut) << interrupted.describe();
    expectNoSanitizerReport(interrupted);
    ASSERT_TRUE(interrupted.interrupted) << interrupted.describe();
    const off_t partialSize = sizeOf(copyPath);
    ASSERT_GE(partialSize, interruptAt) << interrupted.describe();
    ASSERT_LT(partialSize, off_t(kLargeFile))
        << "the transfer ended before the interrupt; " << interrupted.describe();
    ASSERT_TRUE(fileHolds(copyPath, std::span(source).first(size_t(partialSize))))
        << "the interrupted copy is not a prefix of the source";
  }

  const ClientRun resumed =
      runClient(dir, "re" + transfer + " " + sourcePath + " " + copyPath + "\n");
  EXPECT_TRUE(resumed.succeeded()) << resumed.describe();
  expectNoSanitizerReport(resumed);
  EXPECT_TRUE(fileHolds(copyPath, expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenSshClientResume,
    ::testing::Values(ResumeCase{"RegetAfterOddPrefix", Direction::kGet, Partial::kOddPrefix},
                      ResumeCase{"ReputAfterOddPrefix", Direction::kPut, Partial::kOddPrefix},
                      ResumeCase{"RegetAfterInterrupt", Direction::kGet, Partial::kInterrupted},
                      ResumeCase{"ReputAfterInterrupt", Direction::kPut, Partial::kInterrupted}),
    [](const auto& info) { return std::string(info.param.name); });

// Listings, name changes and attribute changes, each driven through the
// client's own commands. Every batch runs in the test directory, which is
// both the client's local working directory and the server's start
// directory (HOME), so a relative name means the same file on both sides.

// Sets both times of `path` (not of a link's target) to whole seconds.
void setModificationTime(const std::string& path, time_t mtime) {
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

mode_t currentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The lines that the client printed for one command of a batch. In batch
// mode it echoes every command after "sftp> ", so they are the lines after
// that echo and before the next one. (Its standard error shares the pipe, so
// an error message may land anywhere; runs that print one fail anyway.)
std::vector<std::string> linesOf(const ClientRun& run, const std::string& command) {
  std::vector<std::string> lines;
  std::istringstream output(run.output);
  std::string line;
  bool inside = false;
  while (std::getline(output, line)) {
    if (line.starts_with("sftp> ")) {
      if (inside) break;
      inside = line == "sftp> " + command;
    } else if (inside) {
      lines.push_back(line);
    }
  }
  return lines;
}

// One line of `ls -l`. Depending on its version, the client prints the long
// name that the server sent or builds a line of its own from the ATTRS block
// (with "?" as link count and other spacing), so only columns that both
// layouts share are taken: the permission string, the owner, the size and
// the name, which is everything after the time or year and one blank.
struct LongLine {
  std::string permissions;
  std::string owner;
  uint64_t size;
  std::string name;
};

// The blank-separated words of a line, each with where it starts.
std::vector<std::pair<size_t, std::string>> wordsOf(const std::string& line) {
  std::vector<std::pair<size_t, std::string>> words;
  size_t at = 0;
  while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
    const size_t end = std::min(line.find_first_of(" \t", at), line.size());
    words.emplace_back(at, line.substr(at, end - at));
    at = end;
  }
  return words;
}

bool isNumber(const std::string& word) {
  return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

std::optional<LongLine> parseLongLine(const std::string& line) {
  // permissions, links, owner, group, size, month, day, time or year, name
  const auto words = wordsOf(line);
  if (words.size() < 9) return std::nullopt;
  const std::string& permissions = words[0].second;
  if (permissions.size() != 10 ||
      std::string_view("-bcdlps?").find(permissions[0]) == std::string_view::npos ||
      !isNumber(words[4].second) || words[5].second.size() != 3 || !isNumber(words[6].second)) {
    return std::nullopt;
  }
  const size_t afterTime = words[7].first + words[7].second.size();
  return LongLine{permissions, words[2].second, std::stoull(words[4].second),
                  line.substr(afterTime + 1)};
}

// Collects the differences a check finds, so that a fault that touches many
// entries is reported once, with its first few examples.
class Problems {
 public:
  template <typename... Parts>
  void add(const Parts&... parts) {
    std::ostringstream text;
    (text << ... << parts);
    list_.push_back(text.str());
  }
  ::testing::AssertionResult none() const {
    if (list_.empty()) return ::testing::AssertionSuccess();
    auto result = ::testing::AssertionFailure() << list_.size() << " problem(s):";
    for (size_t i = 0; i < std::min<size_t>(list_.size(), 20); ++i) result << "\n  " << list_[i];
    return result;
  }

 private:
  std::vector<std::string> list_;
};

TEST(OpenSshClientListing, LongListingsShowEveryEntryOnceWithItsSizeAndMode) {
  REQUIRE_CLIENT();
  TempDir dir;
  const std::string listed = dir.path() + "/many";
  ASSERT_NO_FATAL_FAILURE(makeDirectory(listed, 0755));

  // 997 regular files of assorted sizes (some empty, some beyond one 32 KiB
  // request), a hidden file, a subdirectory and a symbolic link: 1000
  // entries, which the server sends in eight READDIR batches.
  struct Shown {
    std::string permissions;
    uint64_t size;
  };
  std::map<std::string, Shown> entries;
  const std::map<int, std::pair<mode_t, std::string>> unusualModes = {
      {2, {04755, "-rwsr-xr-x"}}, {3, {0600, "-rw-------"}}, {4, {02750, "-rwxr-s---"}}};
  for (int i = 0; i < 997; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "file-%04d", i);
    const size_t size = i % 100 == 0  ? 40000 + size_t(i)
                        : i % 50 == 7 ? 0
                                      : size_t(i) * 7919 % 3001;
    const auto unusual = unusualModes.find(i);
    const mode_t mode = unusual == unusualModes.end() ? 0644 : unusual->second.first;
    createFile(listed + "/" + name, std::string(size, char('a' + i % 26)), mode);
    entries[name] = {unusual == unusualModes.end() ? "-rw-r--r--" : unusual->second.second, size};
  }
  createFile(listed + "/.hidden", "hidden\n");
  entries[".hidden"] = {"-rw-r--r--", 7};
  ASSERT_NO_FATAL_FAILURE(makeDirectory(listed + "/subdir", 0750));
  entries["subdir"] = {"drwxr-x---", uint64_t(lstatOf(listed + "/subdir").st_size)};
  // A link's size is the length of its text.
  ASSERT_NO_FATAL_FAILURE(makeLink("file-0001", listed + "/link"));
  entries["link"] = {"lrwxrwxrwx", 9};
  ASSERT_EQ(entries.size(), 1000u);

  const ClientRun run = runClient(dir, "cd many\nls -l\nls -la\n");
  ASSERT_TRUE(run.succeeded()) << run.describe();
  expectNoSanitizerReport(run);

  // -a adds the hidden file, and nothing else: the client shows what the
  // server lists, and the server lists neither "." nor "..". (A server that
  // sends them gets them shown as "." and "..", which would count as names
  // that are not in the directory.)
  for (const bool all : {false, true}) {
    const std::string command = all ? "ls -la" : "ls -l";
    SCOPED_TRACE(command);
    Problems problems;
    std::map<std::string, int> seen;
    for (const std::string& line : linesOf(run, command)) {
      const std::optional<LongLine> parsed = parseLongLine(line);
      if (!parsed) {
        problems.add("not a long listing line: \"", line, "\"");
        continue;
      }
      ++seen[parsed->name];
      const auto entry = entries.find(parsed->name);
      if (entry == entries.end()) {
        problems.add("listed but not in the directory: \"", line, "\"");
        continue;
      }
      if (parsed->permissions != entry->second.permissions || parsed->size != entry->second.size) {
        problems.add("expected ", entry->second.permissions, " and size ", entry->second.size,
                     ": \"", line, "\"");
      }
      // The server's user has no name, in the server's long name as in the
      // client's own line.
      if (runningAsRoot() && parsed->owner != std::to_string(serverUser().uid)) {
        problems.add("expected owner ", serverUser().uid, ": \"", line, "\"");
      }
    }
    for (const auto& [name, shown] : entries) {
      const int expected = all || !name.starts_with(".") ? 1 : 0;
      const auto found = seen.find(name);
      const int count = found == seen.end() ? 0 : found->second;
      if (count != expected) problems.add(name, " listed ", count, " times, expected ", expected);
    }
    EXPECT_TRUE(problems.none()) << run.output.substr(0, 2000);
  }
}

TEST(OpenSshClientNames, MakeRemoveRenameHardLinkAndChmodChangeTheFileSystem) {
  REQUIRE_CLIENT();
  TempDir dir;
  const std::string& d = dir.path();
  createFile(d + "/doomed", "doomed\n");
  createFile(d + "/kept", "kept\n");
  ASSERT_NO_FATAL_FAILURE(makeLink(d + "/kept", d + "/doomed-link"));
  createFile(d + "/old", "old content\n");
  ASSERT_NO_FATAL_FAILURE(makeDirectory(d + "/old-dir", 0755));
  createFile(d + "/old-dir/inside", "inside\n");
  createFile(d + "/replacing", "the new replaced\n");
  createFile(d + "/replaced", "to be replaced\n");
  createFile(d + "/data", "linked to\n");
  createFile(d + "/mode-file", "mode\n", 0644);
  ASSERT_NO_FATAL_FAILURE(makeDirectory(d + "/mode-dir", 0755));

  const ClientRun run = runClient(dir,
                                  "mkdir made\n"
                                  "mkdir made/inner\n"
                                  "rmdir made/inner\n"
                                  "rm doomed\n"
                                  "rm doomed-link\n"
                                  "rename old new\n"
                                  "rename old-dir new-dir\n"
                                  "rename replacing replaced\n"
                                  "ln data hard\n"
                                  "chmod 4711 mode-file\n"
                                  "chmod 705 mode-dir\n");
  ASSERT_TRUE(run.succeeded()) << run.describe();
  expectNoSanitizerReport(run);

  const struct stat made = lstatOf(d + "/made");
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(made.st_mode & 07777, 0755 & ~currentUmask());
  EXPECT_FALSE(exists(d + "/made/inner"));

  // rm removes a symbolic link itself, never the file it points to.
  EXPECT_FALSE(exists(d + "/doomed"));
  EXPECT_FALSE(exists(d + "/doomed-link"));
  EXPECT_EQ(readLocalFile(d + "/kept"), "kept\n");

  EXPECT_FALSE(exists(d + "/old"));
  EXPECT_EQ(readLocalFile(d + "/new"), "old content\n");
  EXPECT_FALSE(exists(d + "/old-dir"));
  EXPECT_EQ(readLocalFile(d + "/new-dir/inside"), "inside\n");
  EXPECT_FALSE(exists(d + "/replacing"));
  EXPECT_EQ(readLocalFile(d + "/replaced"), "the new replaced\n");

  const struct stat data = lstatOf(d + "/data");
  const struct stat hard = lstatOf(d + "/hard");
  EXPECT_EQ(hard.st_ino, data.st_ino);
  EXPECT_EQ(hard.st_dev, data.st_dev);
  EXPECT_EQ(hard.st_nlink, 2u);

  EXPECT_EQ(lstatOf(d + "/mode-file").st_mode & 07777, 04711u);
  EXPECT_EQ(lstatOf(d + "/mode-dir").st_mode & 07777, 0705u);
}

// The client sends a link target as typed, relative or absolute, and the
// server stores it exactly so: a relative link text is read from the link's
// own directory, as `ln -s` makes it locally. So "data" from "sub/below"
// reaches sub/data, not the data beside the start directory.
TEST(OpenSshClientNames, SymbolicLinksHoldTheTargetAsTyped) {
  REQUIRE_CLIENT();
  TempDir dir;
  const std::string& d = dir.path();
  createFile(d + "/data", "linked to\n");
  ASSERT_NO_FATAL_FAILURE(makeDirectory(d + "/sub", 0755));
  createFile(d + "/sub/data", "the one below\n");

  const ClientRun run = runClient(dir,
                                  "ln -s data beside\n"
                                  "ln -s data sub/below\n"
                                  "ln -s ../data sub/up\n"
                                  "ln -s " +
                                      d + "/./data absolute\n");
  ASSERT_TRUE(run.succeeded()) << run.describe();
  expectNoSanitizerReport(run);

  const struct stat data = lstatOf(d + "/data");
  const struct stat below = lstatOf(d + "/sub/data");
  const struct {
    std::string link;
    std::string text;
    ino_t reaches;
  } cases[] = {
      {"beside", "data", data.st_ino},
      {"sub/below", "data", below.st_ino},
      {"sub/up", "../data", data.st_ino},
      {"absolute", d + "/./data", data.st_ino},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ASSERT_TRUE(S_ISLNK(lstatOf(d + "/" + c.link).st_mode));
    EXPECT_EQ(linkText(d + "/" + c.link), c.text);
    struct stat reached {};
    ASSERT_EQ(stat((d + "/" + c.link).c_str(), &reached), 0) << "the link dangles";
    EXPECT_EQ(reached.st_ino, c.reaches);
  }
}

// What a path holds, for comparing trees: its type, its mode bits, its
// modification time, and a file's content or a link's text.
struct Node {
  char type;  // 'f', 'd', 'l' or '?'
  mode_t mode;
  time_t mtime;
  std::string content;
};

// Every path under `root`, relative to it ("." for the root itself), read
// without following symbolic links.
std::map<std::string, Node> snapshot(const std::string& root) {
  std::map<std::string, Node> nodes;
  const auto record = [&](const std::string& path, const std::string& name) {
    const struct stat info = lstatOf(path);
    Node node{'?', info.st_mode & 07777, info.st_mtime, ""};
    if (S_ISREG(info.st_mode)) {
      node.type = 'f';
      node.content = readLocalFile(path);
    } else if (S_ISDIR(info.st_mode)) {
      node.type = 'd';
    } else if (S_ISLNK(info.st_mode)) {
      node.type = 'l';
      node.content = linkText(path).value_or("");
    }
    nodes[name] = node;
  };
  record(root, ".");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    record(entry.path().string(), entry.path().lexically_relative(root).string());
  }
  return nodes;
}

enum class Compare { kContent, kContentModesAndTimes };

::testing::AssertionResult sameTree(const std::string& copy, const std::string& original,
                                    Compare what) {
  if (!exists(copy)) return ::testing::AssertionFailure() << copy << " does not exist";
  const std::map<std::string, Node> got = snapshot(copy);
  const std::map<std::string, Node> want = snapshot(original);
  Problems problems;
  for (const auto& [name, node] : want) {
    const auto found = got.find(name);
    if (found == got.end()) {
      problems.add(name, " is missing");
      continue;
    }
    const Node& other = found->second;
    if (other.type != node.type) problems.add(name, " has type ", other.type, ", not ", node.type);
    if (other.content != node.content) {
      problems.add(name, " differs: ", other.content.size(), " bytes instead of ",
                   node.content.size());
    }
    if (what == Compare::kContentModesAndTimes) {
      if (other.mode != node.mode) {
        problems.add(name, " has mode 0", std::oct, other.mode, ", not 0", node.mode, std::dec);
      }
      if (other.mtime != node.mtime) {
        problems.add(name, " was modified at ", other.mtime, ", not ", node.mtime);
      }
    }
  }
  for (const auto& [name, node] : got) {
    if (want.count(name) == 0) problems.add(name, " is not in the original");
  }
  ::testing::AssertionResult result = problems.none();
  if (!result) result << "\n(comparing " << copy << " with " << original << ")";
  return result;
}

// The -p commands copy the source's mode and modification time to the copy:
// put -p by setting them on the server, get -p by taking them from the
// server's ATTRS reply. Both sources have modes that no file-creation mask
// gives, and old times; the put copy exists beforehand with another mode.
TEST(OpenSshClientPreserve, PutAndGetKeepModeAndModificationTime) {
  REQUIRE_CLIENT();
  TempDir dir;
  const std::string& d = dir.path();
  const std::vector<uint8_t> uploaded = randomBytes(50000, 11);
  const std::vector<uint8_t> downloaded = randomBytes(1234, 12);
  writeFile(d + "/local-source", uploaded);
  ASSERT_EQ(chmod((d + "/local-source").c_str(), 0604), 0);
  ASSERT_NO_FATAL_FAILURE(setModificationTime(d + "/local-source", 981173106));
  createFile(d + "/remote-copy", "an older and different copy\n", 0666);
  writeFile(d + "/remote-source", downloaded);
  ASSERT_EQ(chmod((d + "/remote-source").c_str(), 0751), 0);
  ASSERT_NO_FATAL_FAILURE(setModificationTime(d + "/remote-source", 1234567890));

  const ClientRun run = runClient(dir,
                                  "put -p local-source remote-copy\n"
                                  "get -p remote-source local-copy\n");
  ASSERT_TRUE(run.succeeded()) << run.describe();
  expectNoSanitizerReport(run);

  EXPECT_TRUE(fileHolds(d + "/remote-copy", uploaded));
  EXPECT_EQ(lstatOf(d + "/remote-copy").st_mode & 07777, 0604u);
  EXPECT_EQ(lstatOf(d + "/remote-copy").st_mtime, 981173106);
  EXPECT_TRUE(fileHolds(d + "/local-copy", downloaded));
  EXPECT_EQ(lstatOf(d + "/local-copy").st_mode & 07777, 0751u);
  EXPECT_EQ(lstatOf(d + "/local-copy").st_mtime, 1234567890);
}

// put -r and get -r walk a tree four directories deep, with an empty
// directory, files of 0, 1, a few and more than 32768 bytes and a name with
// a space, each with its own mode and modification time. Every copy must
// match the original in structure and content; those made with -p also in
// every mode and modification time, directories included.
TEST(OpenSshClientRecursive, PutAndGetCopyAWholeTree) {
  REQUIRE_CLIENT();
  TempDir dir;
  const std::string tree = dir.path() + "/tree";
  struct Item {
    const char* path;
    int size;  // -1 for a directory
    mode_t mode;
  };
  const Item items[] = {
      {"", -1, 0755},
      {"top.bin", 40000, 0640},
      {"empty", 0, 0600},
      {"with space.txt", 21, 0644},
      {"a", -1, 0755},
      {"a/one", 1, 0755},
      {"a/b", -1, 0751},
      {"a/b/c", -1, 0700},
      {"a/b/c/deep.bin", 100007, 0444},
      {"a/b/c/d", -1, 0755},
      {"empty-dir", -1, 0700},
  };
  for (const Item& item : items) {
    const std::string path = tree + (*item.path ? "/" : "") + item.path;
    if (item.size < 0) {
      ASSERT_NO_FATAL_FAILURE(makeDirectory(path, 0700));
    } else {
      writeFile(path, randomBytes(size_t(item.size), uint64_t(item.size) + 100));
    }
  }
  // Modes and times last, deepest first, so that neither filling a
  // directory nor narrowing its mode gets in the way.
  time_t mtime = 1000000000;
  for (auto item = std::rbegin(items); item != std::rend(items); ++item) {
    const std::string path = tree + (*item->path ? "/" : "") + item->path;
    ASSERT_EQ(chmod(path.c_str(), item->mode), 0) << path;
    ASSERT_NO_FATAL_FAILURE(setModificationTime(path, mtime += 86400 * 37 + 61));
  }

  const ClientRun run = runClient(dir,
                                  "put -r tree up-plain\n"
                                  "put -rp tree up-kept\n"
                                  "get -r tree down-plain\n"
                                  "get -rp tree down-kept\n");
  ASSERT_TRUE(run.succeeded()) << run.describe();
  expectNoSanitizerReport(run);

  EXPECT_TRUE(sameTree(dir.path() + "/up-plain", tree, Compare::kContent)) << run.output;
  EXPECT_TRUE(sameTree(dir.path() + "/up-kept", tree, Compare::kContentModesAndTimes))
      << run.output;
  EXPECT_TRUE(sameTree(dir.path() + "/down-plain", tree, Compare::kContent)) << run.output;
  EXPECT_TRUE(sameTree(dir.path() + "/down-kept", tree, Compare::kContentModesAndTimes))
      << run.output;
}

// df asks for the file-system statistics of the working directory: blocks
// (as 1 KiB units), a human-readable form, and inodes.
TEST(OpenSshClientDf, ReportsTheStatisticsOfTheWorkingDirectory) {
  REQUIRE_CLIENT();
  TempDir dir;
  const ClientRun run = runClient(dir, "df\ndf -h\ndf -i\n");
  ASSERT_TRUE(run.succeeded()) << run.describe();
  expectNoSanitizerReport(run);
  struct statvfs system {};
  ASSERT_EQ(statvfs(dir.path().c_str(), &system), 0);

  // The first column of the line of figures after the heading: the total.
  const auto total = [&](const std::string& command) -> std::optional<uint64_t> {
    for (const std::string& line : linesOf(run, command)) {
      const auto words = wordsOf(line);
      if (words.size() > 3 && isNumber(words[0].second) && isNumber(words[1].second) &&
          isNumber(words[2].second)) {
        return std::stoull(words[0].second);
      }
    }
    return std::nullopt;
  };
  // Loosely: another process may change the file system in between.
  const auto near = [](uint64_t reported, uint64_t actual) {
    return reported + actual / 100 + 1 >= actual && reported <= actual + actual / 100 + 1;
  };
  const std::optional<uint64_t> kibibytes = total("df");
  ASSERT_TRUE(kibibytes) << run.output;
  EXPECT_PRED2(near, *kibibytes, uint64_t(system.f_blocks) * system.f_frsize / 1024);
  const std::optional<uint64_t> inodes = total("df -i");
  ASSERT_TRUE(inodes) << run.output;
  EXPECT_PRED2(near, *inodes, uint64_t(system.f_files));
  // Figures with units, such as "252GB 16.2GB 79.5GB 236GB 6%".
  const std::vector<std::string> human = linesOf(run, "df -h");
  const auto isFigure = [](const std::string& word) {
    const size_t digits = word.find_first_not_of("0123456789.");
    return digits != 0 && (digits == std::string::npos ||
                           word.find_first_not_of("KMGTPEB", digits) == std::string::npos);
  };
  EXPECT_TRUE(std::any_of(human.begin(), human.end(), [&](const std::string& line) {
    const auto words = wordsOf(line);
    return words.size() > 4 && std::all_of(words.begin(), words.begin() + 4,
                                           [&](const auto& word) { return isFigure(word.second); });
  })) << run.output;
}

// A command that the server refuses fails the batch: the client stops with a
// non-zero status and names the status code it got; the file system stays
// exactly as it was.
struct RefusalCase {
  const char* name;
  const char* command;
  const char* codeText;  // the client's text for the status code
};

void PrintTo(const RefusalCase& test, std::ostream* out) { *out << test.name; }

class OpenSshClientRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OpenSshClientRefusal, FailsTheBatchAndChangesNothing) {
  REQUIRE_CLIENT();
  TempDir dir;
  const std::string fixture = dir.path() + "/fixture";
  ASSERT_NO_FATAL_FAILURE(makeDirectory(fixture, 0755));
  createFile(fixture + "/file", "file\n");
  ASSERT_NO_FATAL_FAILURE(makeDirectory(fixture + "/full", 0755));
  createFile(fixture + "/full/inside", "inside\n");
  ASSERT_NO_FATAL_FAILURE(makeDirectory(fixture + "/empty-dir", 0755));
  ASSERT_NO_FATAL_FAILURE(makeDirectory(fixture + "/locked", 0755));
  createFile(fixture + "/locked/kept", "kept\n");
  ASSERT_EQ(chmod((fixture + "/locked").c_str(), 0555), 0);
  const std::map<std::string, Node> before = snapshot(fixture);

  const ClientRun run = runClient(dir, std::string("cd fixture\n") + GetParam().command + "\n");
  EXPECT_FALSE(run.timedOut) << run.describe();
  EXPECT_FALSE(run.succeeded()) << run.describe();
  EXPECT_NE(run.output.find(GetParam().codeText), std::string::npos) << run.describe();
  expectNoSanitizerReport(run);

  const std::map<std::string, Node> after = snapshot(fixture);
  for (const auto& [name, node] : before) {
    const auto found = after.find(name);
    ASSERT_NE(found, after.end()) << name << " is gone";
    EXPECT_EQ(found->second.type, node.type) << name;
    EXPECT_EQ(found->second.content, node.content) << name;
    EXPECT_EQ(found->second.mode, node.mode) << name;
    EXPECT_EQ(found->second.mtime, node.mtime) << name;
  }
  for (const auto& [name, node] : after) EXPECT_TRUE(before.count(name)) << name << " appeared";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenSshClientRefusal,
    ::testing::Values(
        RefusalCase{"RemoveMissing", "rm missing", "No such file or directory"},
        RefusalCase{"RemoveInReadOnlyDirectory", "rm locked/kept", "Permission denied"},
        RefusalCase{"RemoveDirectoryNotEmpty", "rmdir full", "Failure"},
        RefusalCase{"MakeDirectoryThatExists", "mkdir full", "Failure"},
        RefusalCase{"MakeDirectoryInReadOnlyDirectory", "mkdir locked/new", "Permission denied"},
        RefusalCase{"RenameMissing", "rename missing other", "No such file or directory"},
        RefusalCase{"RenameOntoDirectory", "rename file empty-dir", "Failure"},
        RefusalCase{"SymlinkOntoExisting", "ln -s file full/inside", "Failure"},
        RefusalCase{"HardLinkOntoExisting", "ln file full/inside", "Failure"},
        RefusalCase{"ChmodMissing", "chmod 600 missing", "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace marntest
