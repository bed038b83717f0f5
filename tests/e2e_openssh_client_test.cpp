// Whole-file transfers with the OpenSSH command-line client: the client starts
// the built server itself (sftp -D), runs a batch of put, get, reget and reput
// commands, and every copy is then compared byte for byte with its source.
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
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
      text = "killed after " + std::to_string(kClientTimeout.count()) + " s";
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
  arguments.insert(arguments.end(), {"-b", batchPath, "-D", serverBinary()});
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
  const auto deadline = std::chrono::steady_clock::now() + kClientTimeout;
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

// A run may have gone well for the client and still have had the server
// report a sanitizer fault (a data race under TSan does not stop it).
void expectNoSanitizerReport(const ClientRun& run) {
  EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("runtime error:"), std::string::npos) << run.output;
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

}  // namespace
}  // namespace marntest
