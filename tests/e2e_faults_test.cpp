// Faults around the built binary: a client that vanishes or stops reading,
// input cut short, descriptors and disk space running out, hostile paths,
// and many transfers in flight on several handles at once.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sftpserver/base/sanitized_build.h"
#include "tests/e2e_fixture.h"
#include "tests/sftp_test_client.h"

namespace marntest {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Sanitized servers keep freed memory in quarantine or shadow it, so their
// resident size says nothing about what the server holds.
constexpr bool kSanitized = sftpserver::kSanitizedBuild;
constexpr size_t kChunk = 32768;
// The size of each file in the concurrent transfers.
constexpr size_t kStressFileSize = 128 * 1024;

// A server run under a checker such as valgrind is many times slower: the
// heavy tests shrink and the waits grow.
bool wrapped() { return !serverWrapper().empty(); }

int scaledMs(int ms) { return ms * timeoutScale(); }

// Bytes that differ from file to file and from offset to offset.
std::string patterned(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = char(generator());
  return bytes;
}

void append(std::vector<uint8_t>& stream, const std::vector<uint8_t>& packet) {
  stream.insert(stream.end(), packet.begin(), packet.end());
}

// The raw SSH_FX_OK reply to request `id`.
std::vector<uint8_t> okReply(uint32_t id) {
  return PacketBuilder(101).u32(id).u32(0).string("").string("").finish();
}

bool startsIn(ServerProcess& server, const std::string& directory) {
  return server.realpath("") == directory;
}

constexpr const char* kNeedsStartDirectory =
    "needs root: relative paths are only known when the start directory is the test directory";

// Waits until the server has ended, at most `timeoutMs`, and returns its
// wait status; a server still running then is killed and fails the test.
int waitForEnd(ServerProcess& server, int timeoutMs) {
  const auto deadline = steady_clock::now() + milliseconds(scaledMs(timeoutMs));
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the process to ServerProcess::wait, which reaps it.
    if (waitid(P_PID, id_t(server.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      break;
    }
    if (steady_clock::now() > deadline) {
      ADD_FAILURE() << "the server still runs after " << timeoutMs << " ms";
      kill(server.pid(), SIGKILL);
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return server.wait();
}

void expectCleanExit(ServerProcess& server) {
  const int status = waitForEnd(server, 20000);
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(server.standardError(), "");
}

// Runs `send` on a thread of its own, as a client that writes while it
// reads. Should the test end early, the server is killed first, so that a
// send stuck in a full pipe returns.
class Sender {
 public:
  Sender(ServerProcess& server, std::function<void()> send)
      : server_(server), thread_([this, send = std::move(send)] {
          try {
            send();
            done_ = true;
          } catch (const std::exception&) {
            // The server is gone.
          }
        }) {}
  ~Sender() {
    if (!thread_.joinable()) return;
    if (server_.pid() > 0) kill(server_.pid(), SIGKILL);
    thread_.join();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Whether everything was sent, waiting at most `timeoutMs` for it.
  bool finish(int timeoutMs) {
    const auto deadline = steady_clock::now() + milliseconds(scaledMs(timeoutMs));
    while (!done_ && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    if (!done_) return false;
    thread_.join();
    return true;
  }

 private:
  ServerProcess& server_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// What is compared of a directory entry to see that nothing touched it:
// the content of a regular file and the modification time of anything.
struct Entry {
  std::string content;
  timespec mtime;
  bool operator==(const Entry& other) const {
    return content == other.content && mtime.tv_sec == other.mtime.tv_sec &&
           mtime.tv_nsec == other.mtime.tv_nsec;
  }
};

// Every name in `directory` with its entry.
std::map<std::string, Entry> snapshot(const std::string& directory) {
  std::map<std::string, Entry> entries;
  DIR* stream = opendir(directory.c_str());
  if (stream == nullptr) {
    ADD_FAILURE() << "cannot list " << directory;
    return entries;
  }
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = directory + "/" + name;
    const struct stat info = lstatOf(path);
    entries[name] = {S_ISREG(info.st_mode) ? readLocalFile(path) : "", info.st_mtim};
  }
  closedir(stream);
  return entries;
}

std::set<std::string> namesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& [name, entry] : snapshot(directory)) names.insert(name);
  return names;
}

// A field such as "VmRSS" of /proc/<pid>/status, in KiB; 0 when missing.
size_t statusKib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtoul(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// The bytes waiting in the pipe on the server's descriptor `serverFd`,
// asked through this process's own end of the same pipe.
std::optional<int> bytesInPipe(pid_t pid, int serverFd) {
  struct stat pipe {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(serverFd);
  if (stat(link.c_str(), &pipe) != 0 || !S_ISFIFO(pipe.st_mode)) return std::nullopt;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return std::nullopt;
  std::optional<int> bytes;
  while (const dirent* entry = readdir(fds)) {
    const int fd = atoi(entry->d_name);
    struct stat info {};
    if (entry->d_name[0] == '.' || fd == dirfd(fds) || fstat(fd, &info) != 0) continue;
    int count = 0;
    if (info.st_dev == pipe.st_dev && info.st_ino == pipe.st_ino &&
        ioctl(fd, FIONREAD, &count) == 0) {
      bytes = count;
      break;
    }
  }
  closedir(fds);
  return bytes;
}

// The capacity of the pipe that is descriptor `serverFd` of process `pid`,
// in bytes; 0 when it cannot be seen.
size_t pipeCapacity(pid_t pid, int serverFd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(serverFd);
  const int fd = open(link.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  close(fd);
  return capacity > 0 ? size_t(capacity) : 0;
}

// ---------------------------------------------------------------------------
// The client goes away with requests in flight.

using ClientVanishes = ServerTest;

// Both pipes close while READs wait for the full output pipe: the next
// reply meets a closed pipe and SIGPIPE ends the server, whatever it was
// started with; nothing in the directory changes.
TEST_F(ClientVanishes, MidDownloadTheServerEndsBySigpipeAndTouchesNothing) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "started with SIGPIPE ignored" : "default SIGPIPE");
    TempDir dir;
    const std::string big = dir.path() + "/big";
    const std::string content = patterned(4 << 20, 1);
    createFile(big, content);
    createFile(dir.path() + "/other", "other file");
    const auto before = snapshot(dir.path());

    ServerOptions options = startIn(dir.path());
    options.startWithSigpipeIgnored = ignored;
    ServerProcess server(options);
    expectHandle(server.roundTrip(openPacket(1, big, kOpenRead)), "1");
    constexpr uint32_t kReads = 128;
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < kReads; ++i)
      append(stream, readPacket(2 + i, "1", i * kChunk, kChunk));
    server.send(stream);
    // Two DATA replies fill the output pipe; the rest wait in the server.
    for (uint32_t i = 0; i < 5; ++i) {
      const std::optional<ReplyPacket> reply = server.readReply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->id(), 2 + i);
      expectData(*reply, std::string_view(content).substr(i * kChunk, kChunk));
    }
    const auto vanished = steady_clock::now();
    server.closeOutput();
    server.closeInput();
    const int status = waitForEnd(server, 10000);
    const auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - vanished);
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    EXPECT_EQ(server.standardError(), "");
    std::printf("server ended %lld ms after the client vanished\n", (long long)ms.count());
    EXPECT_TRUE(snapshot(dir.path()) == before);
  }
}

// Both pipes close behind a run of WRITEs of which only some are
// acknowledged, while the server waits to write a reply and more WRITEs
// wait behind it: SIGPIPE ends it, every acknowledged WRITE is on disk,
// the others landed whole, in part or not at all, and nothing else in the
// directory changes.
TEST_F(ClientVanishes, MidUploadAcknowledgedWritesStayAndNothingElseChanges) {
  const std::string target = dir() + "/upload";
  const std::string other = dir() + "/other";
  const std::string otherContent = patterned(256 * 1024, 2);
  createFile(other, otherContent);
  createFile(dir() + "/untouched", "never opened");
  const uint32_t kWrites = wrapped() ? 100 : 400;
  // Small enough that all of them fit in the input pipe however few
  // requests the server takes in.
  constexpr uint32_t kSmallWrites = 40;
  constexpr size_t kSmall = 1024;
  const size_t bigBytes = size_t(kWrites) * kChunk;
  const std::string data = patterned(bigBytes + kSmallWrites * kSmall, 3);

  ServerProcess& server = startSession().server();
  expectHandle(server.roundTrip(openPacket(1, target, kOpenWrite | kOpenCreate)), "1");
  expectHandle(server.roundTrip(openPacket(2, other, kOpenRead)), "2");
  std::map<std::string, Entry> before = snapshot(dir());
  // Every tenth request reads a little of the other file, on the same
  // transfer threads.
  struct Sent {
    bool isWrite;
    uint32_t index;
  };
  std::vector<Sent> sent;
  std::vector<uint8_t> stream;
  uint32_t id = 2;
  for (uint32_t i = 0; i < kWrites; ++i) {
    append(stream, writePacket(++id, "1", uint64_t(i) * kChunk,
                               std::string_view(data).substr(size_t(i) * kChunk, kChunk)));
    sent.push_back({true, i});
    if (i % 10 == 9) {
      append(stream, readPacket(++id, "2", i, 100));
      sent.push_back({false, i});
    }
  }
  // Large reads fill the output pipe, of whatever size the server made it;
  // the small writes behind them stay in the server's queues and in the
  // input pipe.
  const size_t largeReads = pipeCapacity(server.pid(), 1) / kChunk + 4;
  for (uint32_t i = 0; i < largeReads; ++i) {
    append(stream, readPacket(++id, "2", (i % 8) * kChunk, kChunk));
  }
  for (uint32_t i = 0; i < kSmallWrites; ++i) {
    const size_t offset = bigBytes + i * kSmall;
    append(stream, writePacket(++id, "1", offset, std::string_view(data).substr(offset, kSmall)));
  }
  // The client reads a third of the replies while it sends.
  Sender sender(server, [&] { server.send(stream); });
  const size_t acknowledged = sent.size() / 3;
  size_t acknowledgedWrites = 0;
  for (size_t i = 0; i < acknowledged; ++i) {
    const std::optional<ReplyPacket> reply = server.readReply();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->id(), 3 + i);
    if (sent[i].isWrite) {
      expectOk(*reply);
      ++acknowledgedWrites;
    } else {
      expectData(*reply, std::string_view(otherContent).substr(sent[i].index, 100));
    }
  }
  ASSERT_TRUE(sender.finish(20000)) << "the server stopped reading before the output pipe was full";
  server.closeOutput();
  server.closeInput();
  const int status = waitForEnd(server, 10000);
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
  EXPECT_EQ(server.standardError(), "");

  const std::string onDisk = readLocalFile(target);
  ASSERT_LE(onDisk.size(), data.size());
  const size_t kept = acknowledgedWrites * kChunk;
  ASSERT_GE(onDisk.size(), kept);
  EXPECT_TRUE(onDisk.compare(0, kept, data, 0, kept) == 0) << "an acknowledged write is missing";
  for (size_t i = kept; i < onDisk.size(); ++i) {
    if (onDisk[i] != data[i] && onDisk[i] != '\0') {
      ADD_FAILURE() << "byte " << i << " was never sent there";
      break;
    }
  }
  std::printf("%zu of %u large writes acknowledged; %zu of %zu bytes on disk\n", acknowledgedWrites,
              kWrites, onDisk.size(), data.size());
  std::map<std::string, Entry> after = snapshot(dir());
  before.erase("upload");
  after.erase("upload");
  EXPECT_TRUE(after == before) << "a file besides the upload changed";
}

using CutInput = ServerTest;

// ---------------------------------------------------------------------------
// Input that ends or breaks the framing behind transfers in flight: every
// earlier request is answered in order, and nothing of the broken packet
// or after it is carried out.
TEST_F(CutInput, TransfersBeforeTheCutAreAnsweredAndNothingAfterItRuns) {
  const std::string& d = dir();
  const std::string source = d + "/source";
  const std::string sourceContent = patterned(256 * 1024, 4);
  createFile(source, sourceContent);
  constexpr uint32_t kWrites = 24;
  const std::string data = patterned((kWrites + 1) * kChunk, 5);

  // A REMOVE request padded with ignored bytes to `length`.
  const auto paddedRemove = [](uint32_t id, const std::string& path, size_t length) {
    std::vector<uint8_t> packet = removePacket(id, path);
    packet.resize(4 + length, 0);
    const uint32_t value = uint32_t(length);
    for (int i = 0; i < 4; ++i) packet[size_t(i)] = uint8_t(value >> (24 - 8 * i));
    return packet;
  };
  // If the length were not checked, the first packet would remove
  // "victim"; if reading went on after its body, the next one would remove
  // "victim2".
  std::vector<uint8_t> oversized = paddedRemove(500, d + "/victim", 262145);
  append(oversized, removePacket(501, d + "/victim2"));
  std::vector<uint8_t> cutWrite =
      writePacket(500, "1", kWrites * kChunk, std::string_view(data).substr(kWrites * kChunk));
  cutWrite.erase(cutWrite.end() - (kChunk - 1000), cutWrite.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;
    bool inputEnds;
  };
  const Case cases[] = {
      {"input ends inside the length field", {0x00, 0x00}, true},
      {"input ends inside a WRITE's data", cutWrite, true},
      {"length 262145 with its body sent, input left open", oversized, false},
      {"length 262145 with its body sent, then the input ends", oversized, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string upload = d + "/upload";
    createFile(d + "/victim", "v");
    createFile(d + "/victim2", "v2");
    ServerProcess server(startIn(d));
    expectHandle(server.roundTrip(openPacket(1, upload, kOpenWrite | kOpenCreate | kOpenTruncate)),
                 "1");
    expectHandle(server.roundTrip(openPacket(2, source, kOpenRead)), "2");
    std::vector<uint8_t> stream;
    std::vector<std::function<void(const ReplyPacket&)>> checks;
    uint32_t id = 10;
    for (uint32_t i = 0; i < kWrites; ++i) {
      append(stream,
             writePacket(++id, "1", i * kChunk, std::string_view(data).substr(i * kChunk, kChunk)));
      checks.push_back(expectOk);
      if (i % 3 == 0) {
        const uint64_t offset = i * 5000;
        append(stream, readPacket(++id, "2", offset, kChunk));
        checks.push_back([&, offset](const ReplyPacket& reply) {
          expectData(reply, std::string_view(sourceContent).substr(offset, kChunk));
        });
      }
    }
    append(stream, fstatPacket(++id, "2"));
    checks.push_back([&](const ReplyPacket& reply) {
      ASSERT_EQ(reply.type, 105) << describe(reply);
      EXPECT_EQ(parseAttrs(reply).size, sourceContent.size());
    });
    append(stream, c.tail);
    pipeline(
        server, stream, checks.size(),
        [&](size_t index, const ReplyPacket& reply) {
          ASSERT_EQ(reply.id(), 11 + index) << describe(reply);
          checks[index](reply);
        },
        c.inputEnds);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(server.readAllOutput().empty());
    expectCleanExit(server);
    // The open files were closed at the end with all answered writes on
    // disk, and nothing of the cut WRITE.
    EXPECT_TRUE(readLocalFile(upload) == data.substr(0, kWrites * kChunk));
    EXPECT_TRUE(exists(d + "/victim"));
    EXPECT_TRUE(exists(d + "/victim2"));
    EXPECT_EQ(namesIn(d), (std::set<std::string>{"source", "upload", "victim", "victim2"}));
  }
}

using FlowControl = ServerTest;

// ---------------------------------------------------------------------------
// A client that sends a long run of WRITEs without reading any reply: the
// output pipe fills, the server's queues fill and it stops reading, so the
// client's sending stalls with only a bounded number of requests held in
// the server. Once the client reads, every reply arrives, in order.
TEST_F(FlowControl, ClientThatDoesNotReadHoldsTheServerInBoundedMemory) {
  // 32 KiB writes cycling over 1 MiB, so the file stays small.
  constexpr size_t kCycle = 1 << 20;
  constexpr size_t kSlots = kCycle / kChunk;
  const size_t total = wrapped()    ? size_t(32) << 20
                       : kSanitized ? size_t(256) << 20
                                    : size_t(1) << 30;
  // How many requests the server may take in beyond those whose replies are
  // in the pipe: its queues hold a few dozen; this is 16 MiB of WRITE data.
  constexpr size_t kHeldBound = 512;
  constexpr size_t kRssBoundKib = 64 * 1024;
  const bool boundRss = !kSanitized && !wrapped();

  const std::string file = dir() + "/cycled";
  const std::string content = patterned(kCycle, 6);
  ServerProcess& server = startSession().server();
  expectHandle(server.roundTrip(openPacket(1, file, kOpenWrite | kOpenCreate)), "1");
  // The server enlarges its pipes at start. Beyond the replies its output
  // pipe holds, and the packets its input pipe holds, come more writes than
  // it may take in, so that a server that stops reading stalls the client.
  const size_t count = std::max(total / kChunk, pipeCapacity(server.pid(), 1) / okReply(0).size() +
                                                    pipeCapacity(server.pid(), 0) / kChunk +
                                                    2 * kHeldBound);

  std::vector<std::vector<uint8_t>> packets;
  for (size_t slot = 0; slot < kSlots; ++slot) {
    packets.push_back(writePacket(0, "1", slot * kChunk,
                                  std::string_view(content).substr(slot * kChunk, kChunk)));
  }
  const size_t packetSize = packets[0].size();
  std::atomic<size_t> sent{0};
  const auto started = steady_clock::now();
  Sender sender(server, [&] {
    for (size_t i = 0; i < count; ++i) {
      std::vector<uint8_t>& packet = packets[i % kSlots];
      const uint32_t id = uint32_t(2 + i);
      for (int b = 0; b < 4; ++b) packet[size_t(5 + b)] = uint8_t(id >> (24 - 8 * b));
      server.send(packet);
      sent.store(i + 1, std::memory_order_release);
    }
  });

  // The sending has stalled once nothing more goes in for a while.
  const auto quiet = milliseconds(kSanitized || wrapped() ? 2000 : 500);
  size_t last = 0;
  auto lastChange = steady_clock::now();
  bool stalled = false;
  for (;;) {
    std::this_thread::sleep_for(milliseconds(20));
    const size_t now = sent.load(std::memory_order_acquire);
    if (now == count) break;
    if (now != last) {
      last = now;
      lastChange = steady_clock::now();
    } else if (steady_clock::now() - lastChange > quiet) {
      stalled = true;
      break;
    }
    ASSERT_LT(steady_clock::now() - started, milliseconds(scaledMs(120000)))
        << "the client's sending neither ended nor stalled";
  }
  if (stalled) {
    const size_t sentAtStall = sent.load(std::memory_order_acquire);
    const std::optional<int> inInput = bytesInPipe(server.pid(), 0);
    const std::optional<int> inOutput = bytesInPipe(server.pid(), 1);
    const size_t rss = statusKib(server.pid(), "VmRSS");
    ASSERT_TRUE(inInput && inOutput) << "cannot see the server's pipes";
    // The packet being sent may be in part in the input pipe.
    const size_t taken = ((sentAtStall + 1) * packetSize - size_t(*inInput)) / packetSize;
    const size_t answered = size_t(*inOutput) / okReply(0).size();
    const size_t held = taken > answered ? taken - answered : 0;
    std::printf(
        "stalled after %zu of %zu writes (%zu MiB): %zu replies in the output pipe, about %zu "
        "requests held in the server, VmRSS %zu KiB\n",
        sentAtStall, count, sentAtStall * kChunk >> 20, answered, held, rss);
    EXPECT_LE(held, kHeldBound) << "the server reads far ahead of the replies it can write";
    if (boundRss) {
      EXPECT_LE(rss, kRssBoundKib);
    }
  } else {
    // All of it fits in the pipes only when the run is short.
    EXPECT_TRUE(wrapped()) << "the client sent all " << count
                           << " writes without reading: the server never stopped reading";
  }

  const std::vector<uint8_t> ok = okReply(0);
  for (size_t i = 0; i < count; ++i) {
    const std::optional<ReplyPacket> reply = server.readReply(30000);
    ASSERT_TRUE(reply) << "reply " << i << " missing";
    std::vector<uint8_t> expected = ok;
    const uint32_t id = uint32_t(2 + i);
    for (int b = 0; b < 4; ++b) expected[size_t(5 + b)] = uint8_t(id >> (24 - 8 * b));
    ASSERT_TRUE(reply->raw == expected) << "reply " << i << ": " << describe(*reply);
  }
  ASSERT_TRUE(sender.finish(20000));
  const size_t peak = statusKib(server.pid(), "VmHWM");
  const auto elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
  std::printf("%zu writes answered in %lld ms; server VmHWM %zu KiB\n", count,
              (long long)elapsed.count(), peak);
  if (boundRss) {
    EXPECT_LE(peak, kRssBoundKib);
  }
  expectOk(server.roundTrip(closePacket(count + 2, "1")));
  server.closeInput();
  EXPECT_TRUE(server.readAllOutput().empty());
  expectCleanExit(server);
  EXPECT_TRUE(readLocalFile(file) == content);
}

// ---------------------------------------------------------------------------
// Descriptors run out.

using OpenFileLimit = ServerTest;

// With a low hard limit an OPEN meets EMFILE: it is answered, requests that
// need no descriptor go on, and a CLOSE frees a slot for the next OPEN.
TEST_F(OpenFileLimit, OpenAtTheLimitFailsAndServingGoesOn) {
  const std::string& d = dir();
  const std::string file = d + "/f";
  createFile(file, "limited");
  createFile(d + "/g", "second");
  ServerOptions options = startIn(d);
  options.openFileLimit = std::make_pair(rlim_t{16}, rlim_t{32});
  Session& session = startSession(options);
  // A directory opened early, to be listed once no descriptor is left.
  const std::string directory = parseHandle(session.opendir(d));

  std::vector<std::string> handles;
  std::optional<ReplyPacket> refused;
  for (int i = 0; i < 40 && !refused; ++i) {
    const ReplyPacket reply = session.open(file, kOpenRead);
    if (reply.type == 102) {
      handles.push_back(parseHandle(reply));
    } else {
      refused = reply;
    }
  }
  ASSERT_TRUE(refused) << "40 files opened under a hard limit of 32";
  std::printf("%zu files open besides a directory when OPEN failed\n", handles.size());
  // Besides the standard streams and the directory, the server holds two
  // descriptors of its own for watching its input, and a memory checker
  // keeps some of the limit for itself.
  EXPECT_GE(handles.size(), 8u);
  const std::string tooMany = "open " + file + ": too many open files";
  expectStatus(*refused, kStatusFailure, tooMany);
  expectStatus(session.open(d + "/g", kOpenWrite), kStatusFailure,
               "open " + d + "/g: too many open files");
  expectStatus(session.opendir(d), kStatusFailure, "open " + d + ": too many open files");
  // What needs no new descriptor still works.
  expectData(session.read(handles.back(), 0, 100), "limited");
  ASSERT_EQ(session.fstat(handles.front()).type, 105);
  ASSERT_EQ(session.stat(d + "/g").type, 105);
  const ReplyPacket listing = session.readdir(directory);
  ASSERT_EQ(listing.type, 104) << describe(listing);
  EXPECT_EQ(parseName(listing).size(), 2u);
  // One CLOSE frees one slot: the next OPEN gets a new number, the one
  // after it fails again.
  expectOk(session.close(handles[3]));
  const std::string next = std::to_string(std::stoul(handles.back()) + 1);
  expectHandle(session.open(d + "/g", kOpenRead), next);
  expectStatus(session.open(file, kOpenRead), kStatusFailure, tooMany);
  for (const std::string& handle : handles) {
    if (handle != handles[3]) expectOk(session.close(handle));
  }
  expectHandle(session.open(file, kOpenRead), std::to_string(std::stoul(next) + 1));
  session.finish();
}

// Ten thousand files and directories open at once in one connection (the
// soft limit it starts with is far lower), every handle distinct and naming
// its own file, then all closed.
TEST_F(OpenFileLimit, TenThousandHandlesOpenAtOnceAreDistinct) {
  const uint32_t kHandles = wrapped() ? 1000 : 10000;
  constexpr uint32_t kFiles = 10;
  rlimit current{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &current), 0);
  const rlim_t hard =
      runningAsRoot() ? std::max<rlim_t>(current.rlim_max, 20000) : current.rlim_max;
  if (hard < kHandles + 100) GTEST_SKIP() << "the hard limit on open files is " << hard;
  const std::string& d = dir();
  std::vector<std::string> contents;
  for (uint32_t f = 0; f < kFiles; ++f) {
    contents.push_back("file " + std::to_string(f));
    createFile(d + "/f" + std::to_string(f), contents.back());
  }
  ServerOptions options = startIn(d);
  options.openFileLimit = std::make_pair(rlim_t{1024}, hard);
  ServerProcess& server = startSession(options).server();

  // Handles count up from 1, so each can be named before its OPEN is
  // answered; every tenth is a directory.
  std::vector<uint8_t> stream;
  std::vector<std::function<void(const ReplyPacket&)>> checks;
  std::set<std::string> seen;
  uint32_t id = 0;
  for (uint32_t h = 1; h <= kHandles; ++h) {
    if (h % 10 == 0) {
      append(stream, opendirPacket(++id, d));
    } else {
      append(stream, openPacket(++id, d + "/f" + std::to_string(h % kFiles), kOpenRead));
    }
    checks.push_back([&seen, h](const ReplyPacket& reply) {
      ASSERT_EQ(reply.type, 102) << "OPEN " << h << ": " << describe(reply);
      const std::string handle = parseHandle(reply);
      EXPECT_TRUE(seen.insert(handle).second) << "handle " << handle << " given twice";
      EXPECT_EQ(handle, std::to_string(h));
    });
  }
  // All are open now: a sample of them reads its own file.
  for (uint32_t h = 1; h <= kHandles; h += 97) {
    if (h % 10 == 0) continue;
    append(stream, readPacket(++id, std::to_string(h), 0, 100));
    checks.push_back(
        [&contents, h](const ReplyPacket& reply) { expectData(reply, contents[h % kFiles]); });
  }
  for (uint32_t h = 1; h <= kHandles; ++h) {
    append(stream, closePacket(++id, std::to_string(h)));
    checks.push_back(expectOk);
  }
  append(stream, closePacket(++id, "1"));
  checks.push_back(
      [](const ReplyPacket& reply) { expectStatus(reply, kStatusFailure, "bad file descriptor"); });
  append(stream, openPacket(++id, d + "/f1", kOpenRead));
  checks.push_back(
      [&](const ReplyPacket& reply) { expectHandle(reply, std::to_string(kHandles + 1)); });
  const auto started = steady_clock::now();
  pipeline(
      server, stream, checks.size(),
      [&](size_t index, const ReplyPacket& reply) {
        ASSERT_EQ(reply.id(), index + 1) << describe(reply);
        checks[index](reply);
      },
      /*thenCloseInput=*/true);
  if (HasFatalFailure()) return;
  std::printf(
      "%u handles opened and closed in %lld ms\n", kHandles,
      (long long)std::chrono::duration_cast<milliseconds>(steady_clock::now() - started).count());
  EXPECT_EQ(seen.size(), kHandles);
  EXPECT_TRUE(server.readAllOutput().empty());
  expectCleanExit(server);
}

// ---------------------------------------------------------------------------
// The file system fills up. Each test has a 1 MiB tmpfs of its own at
// small(), owned by the server's user; without root the tests are skipped.
class FullFileSystem : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to mount a small file system";
    // The mount is made in a namespace of this thread's own, which the
    // server inherits, and seen nowhere else.
    static const int unshared = [] {
      if (unshare(CLONE_NEWNS) != 0) return errno;
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
      return 0;
    }();
    if (unshared != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(unshared);
    const std::string mountPoint = dir() + "/small";
    makeDirectory(mountPoint);
    const std::string options = "size=1m,mode=0755,uid=" + std::to_string(serverUser().uid) +
                                ",gid=" + std::to_string(serverUser().gid);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted_ = mountPoint;
  }
  void TearDown() override {
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    ServerTest::TearDown();
  }
  const std::string& small() const { return mounted_; }

 private:
  std::string mounted_;
};

// The failing WRITE says so, the data before it stays, and the connection
// goes on, writing again once there is room.
TEST_F(FullFileSystem, WriteReportsNoSpaceAndEarlierDataStays) {
  const std::string mountPoint = small();
  const std::string file = mountPoint + "/f";
  const std::string data = patterned(64 * kChunk, 7);
  Session& session = startSession();
  expectHandle(session.open(file, kOpenRead | kOpenWrite | kOpenCreate), "1");
  uint32_t written = 0;
  std::optional<ReplyPacket> refused;
  while (written < 64 && !refused) {
    const ReplyPacket reply = session.write(
        "1", written * kChunk, std::string_view(data).substr(written * kChunk, kChunk));
    if (parseStatus(reply).code == kStatusOk) {
      ++written;
    } else {
      refused = reply;
    }
  }
  ASSERT_TRUE(refused) << "2 MiB written to a 1 MiB file system";
  std::printf("%u writes of 32 KiB acknowledged before the file system was full\n", written);
  EXPECT_GE(written, 16u);
  expectStatus(*refused, kStatusFailure, "write " + file + ": no space left on device");
  // Everything acknowledged is there, read back through the server.
  for (uint32_t i = 0; i < written; ++i) {
    expectData(session.read("1", i * kChunk, kChunk),
               std::string_view(data).substr(i * kChunk, kChunk));
  }
  const std::string onDisk = readLocalFile(file);
  ASSERT_GE(onDisk.size(), written * kChunk);
  EXPECT_TRUE(onDisk.compare(0, written * kChunk, data, 0, written * kChunk) == 0);
  // The connection goes on: once the file is cut short there is room again.
  expectOk(session.request(
      [](uint32_t id) { return fsetstatPacket(id, "1", encodeAttrs({.size = 2 * kChunk})); }));
  expectOk(session.write("1", 2 * kChunk, std::string_view(data).substr(0, kChunk)));
  expectOk(session.close("1"));
  EXPECT_EQ(namesIn(mountPoint), (std::set<std::string>{"f"}));
  EXPECT_TRUE(readLocalFile(file) == data.substr(0, 2 * kChunk) + data.substr(0, kChunk));
  session.finish();
}

// Pipelined WRITEs through a handle that appends, each at the size the
// client last saw (as sshfs sends them), until the file system is full: the
// write the space runs out in is cut short, and nothing of any write lands
// twice. The file is the old data followed by the writes in arrival order,
// cut where the space ended.
TEST_F(FullFileSystem, AppendingWritesCutShortAppendNothingTwice) {
  const std::string file = small() + "/f";
  const std::string old = patterned(5000, 8);
  createFile(file, old);
  constexpr uint32_t kWrites = 64;
  const std::string data = patterned(kWrites * kChunk, 9);
  Session& session = startSession();
  expectHandle(session.open(file, kOpenWrite | kOpenAppend), "1");
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < kWrites; ++i) {
    append(stream, writePacket(2 + i, "1", old.size() + uint64_t(i) * kChunk,
                               std::string_view(data).substr(i * kChunk, kChunk)));
  }
  uint32_t acknowledged = 0;
  bool refused = false;
  pipeline(session.server(), stream, kWrites, [&](size_t index, const ReplyPacket& reply) {
    ASSERT_EQ(reply.id(), 2 + index) << describe(reply);
    if (parseStatus(reply).code == kStatusOk) {
      EXPECT_FALSE(refused) << "write " << index << " acknowledged after one was refused";
      ++acknowledged;
      return;
    }
    expectStatus(reply, kStatusFailure, "write " + file + ": no space left on device");
    refused = true;
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(refused) << "2 MiB appended to a 1 MiB file system";
  expectOk(session.close("1"));
  const std::string onDisk = readLocalFile(file);
  const std::string whole = old + data;
  ASSERT_GE(onDisk.size(), old.size() + acknowledged * kChunk);
  ASSERT_LE(onDisk.size(), whole.size());
  EXPECT_TRUE(onDisk == whole.substr(0, onDisk.size()))
      << "the file is not the old data and the writes in order: first difference at "
      << std::mismatch(onDisk.begin(), onDisk.end(), whole.begin()).first - onDisk.begin();
  session.finish();
}

// ---------------------------------------------------------------------------
// Hostile paths.

using HostilePaths = ServerTest;

// Paths of about 4,000 bytes: one name too long, many short names that
// exist or do not, and past the system's limit on a whole path.
TEST_F(HostilePaths, LongPathsAreServedUpToTheSystemsLimits) {
  const std::string& d = dir();
  createFile(d + "/top", "top");
  // Nested directories with 16-byte names, to about 4,000 bytes (deeper
  // trees only take longer to remove).
  const std::string kLevel(16, 'd');
  std::string deep;
  while (deep.size() + 1 + kLevel.size() + 5 < 4000) {
    deep += (deep.empty() ? "" : "/") + kLevel;
    ASSERT_EQ(mkdir((d + "/" + deep).c_str(), 0755), 0) << std::strerror(errno);
  }
  giveToServerUser(d + "/" + deep);
  const std::string deepFile = deep + "/file";
  ASSERT_GE(deepFile.size(), 3990u);

  Session& session = startSession();
  if (!startsIn(session.server(), d)) GTEST_SKIP() << kNeedsStartDirectory;
  expectHandle(session.open(deepFile, kOpenWrite | kOpenCreate), "1");
  expectOk(session.write("1", 0, "deep data"));
  expectOk(session.close("1"));
  EXPECT_EQ(readLocalFile(d + "/" + deepFile), "deep data");
  const ReplyPacket attrs = session.stat(deepFile);
  ASSERT_EQ(attrs.type, 105) << describe(attrs);
  EXPECT_EQ(parseAttrs(attrs).size, 9u);
  EXPECT_EQ(session.server().realpath(deepFile), d + "/" + deepFile);
  const std::vector<NameEntry> listed = session.listDirectory(deep);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].filename, "file");

  const std::string longName(4000, 'x');
  std::string missingInside = deepFile;
  missingInside[2000] = 'e';  // inside one of the names
  std::string climbs;         // "nosuch/.." again and again, then "top"
  while (climbs.size() + 10 + 3 < 4000) climbs += "nosuch/../";
  climbs += "top";
  std::string pastTheLimit = deep;
  while (pastTheLimit.size() < 4100) pastTheLimit += "/" + kLevel;
  struct Case {
    std::string path;  // as sent
    uint32_t code;
    std::string cause;  // empty: ATTRS expected
  };
  const Case cases[] = {
      {longName, kStatusFailure, "file name too long"},
      {std::string(255, 'n'), kStatusNoSuchFile, "no such file or directory"},
      {std::string(256, 'n'), kStatusFailure, "file name too long"},
      {missingInside, kStatusNoSuchFile, "no such file or directory"},
      {pastTheLimit, kStatusFailure, "file name too long"},
      // Relative ".." elements are applied to the text before the system
      // sees the path; absolute ones go to the system, which needs each
      // name before a ".." to exist.
      {climbs, 0, ""},
      {d + "/" + climbs, kStatusNoSuchFile, "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 30) + "... (" + std::to_string(c.path.size()) + " bytes)");
    const std::string local = c.path[0] == '/' ? c.path : d + "/" + c.path;
    const ReplyPacket reply = session.stat(c.path);
    if (c.cause.empty()) {
      ASSERT_EQ(reply.type, 105) << describe(reply);
      EXPECT_EQ(parseAttrs(reply).size, 3u);
    } else {
      expectStatus(reply, c.code, "stat " + local + ": " + c.cause);
    }
  }
  // Creating under a name too long leaves nothing; one byte less works.
  expectStatus(session.open(longName, kOpenWrite | kOpenCreate), kStatusFailure,
               "open " + d + "/" + longName + ": file name too long");
  expectStatus(session.request([&](uint32_t id) { return mkdirPacket(id, longName); }),
               kStatusFailure, "mkdir " + d + "/" + longName + ": file name too long");
  expectHandle(session.open(std::string(255, 'n'), kOpenWrite | kOpenCreate), "3");
  expectOk(session.close("3"));
  expectOk(session.request([](uint32_t id) { return removePacket(id, std::string(255, 'n')); }));
  expectOk(session.request([&](uint32_t id) { return removePacket(id, deepFile); }));
  EXPECT_EQ(namesIn(d), (std::set<std::string>{kLevel, "top"}));
  session.finish();
}

// Names are bytes: ones that are no UTF-8 are created, looked at, listed
// and removed as they are.
TEST_F(HostilePaths, NamesThatAreNotUtf8AreKeptByteForByte) {
  const std::vector<std::string> names = {
      "\xff\xfe",         // never in UTF-8
      "caf\xe9",          // Latin-1
      "\xc3\x28",         // a lead byte without its continuation
      "\xc0\xaf",         // an overlong "/"
      "\xed\xa0\x80",     // a surrogate
      "\x80tail",         // a continuation byte first
      "\x01\x1b[0m\x7f",  // control bytes
      "\xf8\x88\x80\x80\x80",
  };
  const std::string& d = dir();
  Session& session = startSession();
  uint32_t handles = 0;
  for (const std::string& name : names) {
    const std::string handle = std::to_string(++handles);
    expectHandle(session.open(d + "/" + name, kOpenWrite | kOpenCreate), handle);
    expectOk(session.write(handle, 0, name));
    expectOk(session.close(handle));
    const ReplyPacket attrs = session.lstat(d + "/" + name);
    ASSERT_EQ(attrs.type, 105) << describe(attrs);
    EXPECT_EQ(parseAttrs(attrs).size, name.size());
  }
  const std::string oddDirectory = "dir\xff";
  expectOk(session.request([&](uint32_t id) { return mkdirPacket(id, d + "/" + oddDirectory); }));
  expectHandle(session.open(d + "/" + oddDirectory + "/" + names[0], kOpenWrite | kOpenCreate),
               std::to_string(++handles));

  std::set<std::string> expected(names.begin(), names.end());
  expected.insert(oddDirectory);
  EXPECT_EQ(namesIn(d), expected);
  std::set<std::string> listed;
  for (const NameEntry& entry : session.listDirectory(d)) {
    listed.insert(entry.filename);
    // The long name ends with the name as it is.
    EXPECT_TRUE(entry.longname.size() > entry.filename.size() &&
                entry.longname.compare(entry.longname.size() - entry.filename.size(),
                                       entry.filename.size(), entry.filename) == 0)
        << entry.longname;
  }
  EXPECT_EQ(listed, expected);
  const std::vector<NameEntry> inner = session.listDirectory(d + "/" + oddDirectory);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].filename, names[0]);

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(readLocalFile(d + "/" + name), name);
    expectOk(session.request([&](uint32_t id) { return removePacket(id, d + "/" + name); }));
  }
  expectOk(session.request(
      [&](uint32_t id) { return removePacket(id, d + "/" + oddDirectory + "/" + names[0]); }));
  expectOk(session.request([&](uint32_t id) { return rmdirPacket(id, d + "/" + oddDirectory); }));
  EXPECT_TRUE(namesIn(d).empty());
  session.finish();
}

// The system would read a path only up to a zero byte: an OPEN that creates
// or truncates, a STAT and an OPENDIR of such a path must not reach the
// name before it.
TEST_F(HostilePaths, ZeroByteInAPathReachesNothing) {
  const std::string& d = dir();
  createFile(d + "/f", "must stay");
  makeDirectory(d + "/sub");
  const auto before = snapshot(d);
  const std::string f0 = d + std::string("/f\0x", 4);
  const std::string new0 = d + std::string("/new\0", 5);
  const std::string sub0 = d + std::string("/sub\0/f", 7);
  Session& session = startSession();
  expectStatus(session.open(f0, kOpenWrite | kOpenTruncate), kStatusFailure,
               "open " + f0 + ": invalid argument");
  expectStatus(session.open(new0, kOpenWrite | kOpenCreate | kOpenExclusive), kStatusFailure,
               "open " + new0 + ": invalid argument");
  expectStatus(session.stat(f0), kStatusFailure, "stat " + f0 + ": invalid argument");
  expectStatus(session.lstat(f0), kStatusFailure, "lstat " + f0 + ": invalid argument");
  expectStatus(session.opendir(sub0), kStatusFailure, "stat " + sub0 + ": invalid argument");
  // No handle number was used.
  expectHandle(session.open(d + "/f", kOpenRead), "1");
  session.finish();
  EXPECT_TRUE(snapshot(d) == before);
}

// ".." never climbs above "/": in the text of a relative path and for the
// system alike. Nothing confines the client, so what lies there is served.
TEST_F(HostilePaths, DotDotStopsAtTheRoot) {
  Session& session = startSession();
  ServerProcess& server = session.server();
  EXPECT_EQ(server.realpath("/../../.."), "/");
  EXPECT_EQ(server.realpath("/../../../etc/../.."), "/");
  const bool relative = startsIn(server, dir());
  if (relative) {
    // The test directory is two levels below "/".
    EXPECT_EQ(server.realpath("../../../../etc"), "/etc");
    EXPECT_EQ(server.realpath("../../../../../../.."), "/");
  }
  struct Case {
    std::string path;
    std::string local;
  };
  std::vector<Case> cases = {{"/../../..", "/"}, {"/../../../etc/./../etc", "/etc"}};
  if (relative) {
    cases.push_back({"../../../../etc", "/etc"});
    cases.push_back({"../../../../../../../etc/passwd", "/etc/passwd"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const struct stat info = lstatOf(c.local);
    for (const bool link : {false, true}) {
      const ReplyPacket reply = link ? session.lstat(c.path) : session.stat(c.path);
      ASSERT_EQ(reply.type, 105) << describe(reply);
      const Attributes attrs = parseAttrs(reply);
      EXPECT_EQ(attrs.permissions, info.st_mode);
      EXPECT_EQ(attrs.uid, info.st_uid);
      EXPECT_EQ(attrs.mtime, uint32_t(info.st_mtime));
    }
  }
  std::set<std::string> listed;
  for (const NameEntry& entry : session.listDirectory("/../../..")) listed.insert(entry.filename);
  EXPECT_EQ(listed.count("etc"), 1u);
  EXPECT_EQ(listed.count("tmp"), 1u);
  if (relative) {
    const std::string passwd = readLocalFile("/etc/passwd");
    const std::string handle = parseHandle(session.open("../../../../etc/passwd", kOpenRead));
    expectData(session.read(handle, 0, kChunk), passwd.substr(0, kChunk));
    expectOk(session.close(handle));
  }
  session.finish();
}

using ConcurrentTransfers = ServerTest;

// ---------------------------------------------------------------------------
// Many transfers on several handles at once, with FSTATs beside them and
// CLOSEs and OPENs between them, all without waiting: every reply is
// checked, and a sanitized server reports nothing on its standard error.
TEST_F(ConcurrentTransfers, SeveralHandlesWithFstatsAndClosesInFlight) {
  constexpr int kSources = 4;
  constexpr int kTargets = 3;
  constexpr size_t kBlock = 8192;
  const int rounds = wrapped() ? 3 : 12;
  const std::string& d = dir();
  std::vector<std::string> sources, contents;
  for (int s = 0; s < kSources; ++s) {
    sources.push_back(d + "/source" + std::to_string(s));
    contents.push_back(patterned(kStressFileSize, 20 + s));
    createFile(sources.back(), contents.back());
  }
  std::mt19937 random(9);
  ServerProcess& server = startSession().server();
  uint32_t id = 0;
  int handles = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Like any client, this one waits for its handles before using them.
    std::vector<std::string> sourceHandles, targetHandles, targetPaths, targetData;
    for (int s = 0; s < kSources; ++s) {
      sourceHandles.push_back(std::to_string(++handles));
      expectHandle(server.roundTrip(openPacket(++id, sources[s], kOpenRead)), sourceHandles.back());
    }
    for (int t = 0; t < kTargets; ++t) {
      targetPaths.push_back(d + "/target" + std::to_string(t));
      targetData.push_back(patterned(kStressFileSize, uint32_t(1000 + round * kTargets + t)));
      targetHandles.push_back(std::to_string(++handles));
      expectHandle(server.roundTrip(openPacket(++id, targetPaths.back(),
                                               kOpenWrite | kOpenCreate | kOpenTruncate)),
                   targetHandles.back());
    }
    if (HasFatalFailure()) return;

    std::vector<uint8_t> stream;
    std::vector<std::function<void(const ReplyPacket&)>> checks;
    const auto addRead = [&](int s) {
      const uint32_t length = 1 + random() % kChunk;
      const uint64_t offset = random() % (kStressFileSize - length + 1);
      append(stream, readPacket(++id, sourceHandles[s], offset, length));
      checks.push_back([&contents, s, offset, length](const ReplyPacket& reply) {
        expectData(reply, std::string_view(contents[s]).substr(offset, length));
      });
    };
    const auto addFstat = [&](bool target) {
      append(stream, fstatPacket(++id, target ? targetHandles[random() % kTargets]
                                              : sourceHandles[1 + random() % (kSources - 1)]));
      checks.push_back([target](const ReplyPacket& reply) {
        ASSERT_EQ(reply.type, 105) << describe(reply);
        const Attributes attrs = parseAttrs(reply);
        EXPECT_EQ(attrs.permissions & S_IFMT, uint32_t(S_IFREG));
        if (target) {
          EXPECT_LE(attrs.size, kStressFileSize);
        } else {
          EXPECT_EQ(attrs.size, kStressFileSize);
        }
      });
    };
    // Each block of each target is written once, in a random order.
    std::vector<std::pair<int, size_t>> blocks;
    for (int t = 0; t < kTargets; ++t) {
      for (size_t b = 0; b < kStressFileSize / kBlock; ++b) blocks.push_back({t, b});
    }
    std::shuffle(blocks.begin(), blocks.end(), random);
    const auto addWrite = [&] {
      const auto [t, b] = blocks.back();
      blocks.pop_back();
      append(stream, writePacket(++id, targetHandles[t], b * kBlock,
                                 std::string_view(targetData[t]).substr(b * kBlock, kBlock)));
      checks.push_back(expectOk);
    };
    const auto addMixed = [&](int reads, bool withFirstSource) {
      for (int i = 0; i < reads; ++i) {
        addRead(withFirstSource ? int(random() % kSources) : 1 + int(random() % (kSources - 1)));
        if (i % 3 == 0 && !blocks.empty()) addWrite();
        if (i % 7 == 0) addFstat(i % 2 == 0);
      }
    };
    addMixed(90, true);
    // This CLOSE waits for everything before it; the transfers behind it
    // use the other handles.
    append(stream, closePacket(++id, sourceHandles[0]));
    checks.push_back(expectOk);
    addMixed(60, false);
    while (!blocks.empty()) {
      addWrite();
      if (blocks.size() % 4 == 0) addFstat(true);
    }
    for (int s = 1; s < kSources; ++s) {
      append(stream, closePacket(++id, sourceHandles[s]));
      checks.push_back(expectOk);
    }
    for (int t = 0; t < kTargets; ++t) {
      append(stream, closePacket(++id, targetHandles[t]));
      checks.push_back(expectOk);
    }
    const uint32_t firstId = id - uint32_t(checks.size()) + 1;
    pipeline(server, stream, checks.size(), [&](size_t index, const ReplyPacket& reply) {
      ASSERT_EQ(reply.id(), firstId + index) << describe(reply);
      checks[index](reply);
    });
    if (HasFatalFailure()) return;
    for (int t = 0; t < kTargets; ++t) {
      EXPECT_TRUE(readLocalFile(targetPaths[t]) == targetData[t]) << targetPaths[t];
    }
  }
  server.closeInput();
  EXPECT_TRUE(server.readAllOutput().empty());
  expectCleanExit(server);
  for (int s = 0; s < kSources; ++s) EXPECT_TRUE(readLocalFile(sources[s]) == contents[s]);
}

}  // namespace
}  // namespace marntest
