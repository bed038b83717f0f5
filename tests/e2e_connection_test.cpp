// The wire layer and the execution engine, through the built binary.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/sftphelper/system_call_filter.h"
#include "tests/sftp_test_client.h"

namespace marntest {
namespace {

constexpr uint8_t kVersionReply[] = {
    0x00, 0x00, 0x00, 0x5f, 0x02, 0x00, 0x00, 0x00, 0x03,
    0x00, 0x00, 0x00, 0x14, 'h', 'a', 'r', 'd', 'l', 'i', 'n', 'k', '@', 'o', 'p', 'e', 'n', 's', 's', 'h', '.', 'c', 'o', 'm',
    0x00, 0x00, 0x00, 0x01, '1',
    0x00, 0x00, 0x00, 0x18, 'p', 'o', 's', 'i', 'x', '-', 'r', 'e', 'n', 'a', 'm', 'e', '@', 'o', 'p', 'e', 'n', 's', 's', 'h', '.', 'c', 'o', 'm',
    0x00, 0x00, 0x00, 0x01, '1',
    0x00, 0x00, 0x00, 0x13, 's', 't', 'a', 't', 'v', 'f', 's', '@', 'o', 'p', 'e', 'n', 's', 's', 'h', '.', 'c', 'o', 'm',
    0x00, 0x00, 0x00, 0x01, '2'};

ServerOptions withHome(const std::string& home) {
  ServerOptions options;
  options.environment = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}};
  return options;
}

void expectCleanExit(ServerProcess& server) {
  const int status = server.wait();
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(server.standardError(), "");
}

void expectUnsupported(const ReplyPacket& reply, uint32_t id) {
  const StatusReply status = parseStatus(reply);
  EXPECT_EQ(status.id, id);
  EXPECT_EQ(status.code, 8u);
  EXPECT_EQ(status.message, "operation unsupported");
  EXPECT_EQ(status.language, "");
}

TEST(Connection, EmptyInputWritesNothingAndExitsZero) {
  ServerProcess server(withHome("/"));
  server.closeInput();
  EXPECT_TRUE(server.readAllOutput().empty());
  expectCleanExit(server);
}

TEST(Connection, ArgumentsChangeNothing) {
  ServerOptions options = withHome("/srv/data");
  options.arguments = {"-d", "/etc", "--help"};
  ServerProcess server(options);
  if (runningAsRoot()) {
    EXPECT_EQ(server.realpath("."), "/srv/data");
  }
  server.send(initPacket(3));
  const std::optional<ReplyPacket> version = server.readReply();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->raw, std::vector<uint8_t>(std::begin(kVersionReply), std::end(kVersionReply)));
  server.closeInput();
  expectCleanExit(server);
}

TEST(Connection, InitIsAnsweredWithTheSameVersionReplyWherever) {
  ServerProcess server(withHome("/home/u"));
  const std::vector<uint8_t> expected(std::begin(kVersionReply), std::end(kVersionReply));
  std::vector<uint8_t> stream;
  auto append = [&](const std::vector<uint8_t>& packet) {
    stream.insert(stream.end(), packet.begin(), packet.end());
  };
  append(realpathPacket(1, "a"));
  // Version 6 with two extension pairs: neither changes the answer.
  append(PacketBuilder(1).u32(6).string("x@example.com").string("1").string("y").string("").finish());
  append(realpathPacket(2, "b"));
  append(initPacket(3));
  server.send(stream);
  server.closeInput();

  std::optional<ReplyPacket> reply = server.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), 1u);
  reply = server.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->raw, expected);
  reply = server.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), 2u);
  reply = server.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->raw, expected);
  EXPECT_FALSE(server.readReply());
  expectCleanExit(server);
}

// Replies leave in arrival order although reads and writes run on other
// threads than everything else.
TEST(Connection, RepliesLeaveInArrivalOrder) {
  ServerProcess server(withHome("/home/u"));
  std::vector<uint8_t> stream;
  constexpr uint32_t kRequests = 20000;
  for (uint32_t id = 1; id <= kRequests; ++id) {
    std::vector<uint8_t> packet;
    switch (id % 4) {
      case 0: packet = PacketBuilder(5).u32(id).string("1").u64(0).u32(32768).finish(); break;
      case 1: packet = realpathPacket(id, "x/" + std::to_string(id)); break;
      case 2: packet = PacketBuilder(6).u32(id).string("2").u64(0).string("data").finish(); break;
      default: packet = initPacket(); break;
    }
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  // The client writes everything and ends its input before it reads any
  // reply; the server holds back once its output fills, and every reply
  // still arrives.
  pipeline(
      server, stream, kRequests,
      [](size_t index, const ReplyPacket& reply) {
        const uint32_t id = uint32_t(index + 1);
        if (id % 4 == 3) {
          EXPECT_EQ(reply.type, 2) << "request " << id;
        } else {
          ASSERT_EQ(reply.id(), id);
        }
      },
      /*thenCloseInput=*/true);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(server.readReply());
  expectCleanExit(server);
}

// An extension the server does not know is answered as unsupported, and
// the connection goes on.
TEST(Connection, UnsupportedRequestsAreAnsweredAndServingGoesOn) {
  const std::vector<std::vector<uint8_t>> requests = {
      PacketBuilder(200).u32(11).string("STATVFS@OPENSSH.COM").string("/").finish(),
      PacketBuilder(200).u32(12).string("nobody@example.com").raw("\xff\xff\xff\xff").finish(),
  };
  ServerProcess server(withHome("/home/u"));
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    expectUnsupported(server.roundTrip(requests[i]), uint32_t(11 + i));
  }
  EXPECT_EQ(server.realpath("x"), server.realpath(".") + "/x");
  server.closeInput();
  expectCleanExit(server);
}

// Catches a server that stops reading while a request other than a read or
// write waits for storage: an OPEN of a FIFO with no writer waits until one
// comes, and the WRITE and STAT sent behind it must still be read, the
// WRITE carried out, and every reply given in order once the OPEN is done.
// The WRITE comes either with the OPEN, or only once the server has begun
// the OPEN with nothing more to read.
TEST(Connection, ARequestThatWaitsDoesNotStopTheRequestsBehindIt) {
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "sent together" : "sent once the OPEN waits");
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    const std::string file = dir.path() + "/file";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    giveToServerUser(fifo);
    createFile(file, "old bytes");
    giveToServerUser(file);
    ServerProcess server(startIn(dir.path()));
    expectHandle(server.roundTrip(openPacket(1, file, kOpenWrite)), "1");

    const std::vector<uint8_t> open = openPacket(2, fifo, kOpenRead);
    const std::vector<uint8_t> write = writePacket(3, "1", 0, "new");
    const std::vector<uint8_t> stat = statPacket(4, file);
    std::vector<uint8_t> behind = write;
    behind.insert(behind.end(), stat.begin(), stat.end());
    if (together) {
      std::vector<uint8_t> all = open;
      all.insert(all.end(), behind.begin(), behind.end());
      server.send(all);
    } else {
      server.send(open);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      server.send(behind);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readLocalFile(file) != "new bytes" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(readLocalFile(file), "new bytes") << "the WRITE waited for the OPEN";

    // A writer lets the OPEN finish.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::optional<ReplyPacket> opened = server.readReply();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->id(), 2u);
    expectHandle(*opened, "2");
    const std::optional<ReplyPacket> written = server.readReply();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->id(), 3u);
    EXPECT_EQ(parseStatus(*written).code, 0u);
    const std::optional<ReplyPacket> attrs = server.readReply();
    ASSERT_TRUE(attrs);
    EXPECT_EQ(attrs->id(), 4u);
    EXPECT_EQ(parseAttrs(*attrs).size, 9u);
    ::close(writer);
    server.closeInput();
    expectCleanExit(server);
  }
}

// Framing and decoding failures end the connection after every earlier
// request is answered; the failing packet gets no reply.
TEST(Connection, MalformedInputEndsTheConnectionAfterEarlierReplies) {
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;
    // A cut packet can only be told from a slow one once the input ends.
    bool inputEnds = false;
  };
  const std::vector<Case> cases = {
      {"length zero", {0, 0, 0, 0}},
      {"length above the limit, body never sent", {0x00, 0x04, 0x00, 0x01}},
      {"input ends inside the length field", {0x00, 0x00}, true},
      {"input ends inside a packet", {0, 0, 0, 20, 16, 0, 0}, true},
      {"four length bytes and nothing more", {0, 0, 0, 9}, true},
      {"INIT without version", PacketBuilder(1).finish()},
      {"INIT with a cut pair", PacketBuilder(1).u32(3).string("name").u32(5).raw("ab").finish()},
      {"type 0", PacketBuilder(0).u32(1).finish()},
      {"type 2", PacketBuilder(2).u32(3).finish()},
      {"type 21", PacketBuilder(21).u32(1).string("x").finish()},
      {"type 101", PacketBuilder(101).u32(1).u32(0).string("").string("").finish()},
      {"type 201", PacketBuilder(201).u32(1).finish()},
      {"huge string count", PacketBuilder(16).u32(1).u32(0xffffffff).raw("ab").finish()},
      {"write data longer than the packet", PacketBuilder(6).u32(1).string("1").u64(0).u32(100).raw("abc").finish()},
      {"posix-rename with one path", PacketBuilder(200).u32(1).string("posix-rename@openssh.com").string("a").finish()},
      {"short request id", PacketBuilder(17).raw("\x00\x01").finish()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(withHome("/home/u"));
    std::vector<uint8_t> stream;
    for (uint32_t id = 1; id <= 20; ++id) {
      const std::vector<uint8_t> packet = realpathPacket(id, "p");
      stream.insert(stream.end(), packet.begin(), packet.end());
    }
    stream.insert(stream.end(), c.tail.begin(), c.tail.end());
    if (c.inputEnds) {
      server.send(stream);
      server.closeInput();
    } else {
      // Nothing after the failure is read, and the input stays open: the
      // server must stop by itself.
      const std::vector<uint8_t> after = realpathPacket(99, "never read");
      stream.insert(stream.end(), after.begin(), after.end());
      server.send(stream);
    }
    for (uint32_t id = 1; id <= 20; ++id) {
      std::optional<ReplyPacket> reply = server.readReply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->id(), id);
    }
    EXPECT_TRUE(server.readAllOutput().empty());
    expectCleanExit(server);
  }
}

TEST(Connection, PacketOfExactlyTheLengthLimitIsServed) {
  ServerProcess server(withHome("/home/u"));
  // 262144 = type (1) + id (4) + count (4) + path.
  const std::string path(262144 - 9, 'a');
  const std::vector<uint8_t> packet = realpathPacket(5, path);
  ASSERT_EQ(packet.size(), 4u + 262144u);
  if (runningAsRoot()) {
    EXPECT_EQ(server.realpath(path), "/home/u/" + path);
  } else {
    EXPECT_EQ(parseNameWithEmptyAttrs(server.roundTrip(packet)).size(), 1u);
  }
  server.closeInput();
  expectCleanExit(server);
}

TEST(Connection, TrailingBytesAfterTheLastFieldAreIgnored) {
  ServerProcess server(withHome("/home/u"));
  const ReplyPacket reply =
      server.roundTrip(PacketBuilder(16).u32(8).string("dir").raw("trailing junk").finish());
  const std::vector<NameEntry> entries = parseNameWithEmptyAttrs(reply);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].filename, server.realpath("dir"));
  server.closeInput();
  expectCleanExit(server);
}

// The values of the seccomp and no_new_privs lines in /proc/<pid>/status.
struct Confinement {
  std::string noNewPrivs, seccomp, filters;
};
Confinement confinementOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Confinement confinement;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string name, value;
    fields >> name >> value;
    if (name == "NoNewPrivs:") confinement.noNewPrivs = value;
    if (name == "Seccomp:") confinement.seccomp = value;
    if (name == "Seccomp_filters:") confinement.filters = value;
  }
  return confinement;
}

// Each shipped command: marn-sftp, and the static copy for chroot jails
// where the build links one (with MARN_STATIC, marn-sftp is that copy).
struct ShippedCommand {
  const char* name;
  const char* path;
};
const ShippedCommand kShippedCommands[] = {
    {"marn_sftp", MARN_SFTP_BINARY},
#ifdef MARN_SFTP_STATIC_BINARY
    {"marn_sftp_static", MARN_SFTP_STATIC_BINARY},
#endif
};
void PrintTo(const ShippedCommand& command, std::ostream* out) { *out << command.path; }
class Shipped : public ::testing::TestWithParam<ShippedCommand> {};

// The filter is on once the server has answered INIT, on top of any this
// process was started under. Builds under a sanitizer leave it out.
TEST_P(Shipped, ConfinesItselfBeforeTheFirstRequest) {
  const Confinement own = confinementOf(getpid());
  ASSERT_FALSE(own.filters.empty()) << "the kernel shows no Seccomp_filters";
  ServerOptions options = withHome("/");
  options.command = GetParam().path;
  ServerProcess server(options);
  server.send(initPacket());
  ASSERT_TRUE(server.readReply().has_value());
  const Confinement served = confinementOf(server.pid());
  if (sftphelper::kCommandConfinesItself) {
    EXPECT_EQ(served.noNewPrivs, "1");
    EXPECT_EQ(served.seccomp, "2");
    EXPECT_EQ(served.filters, std::to_string(std::stoi(own.filters) + 1));
  } else {
    EXPECT_EQ(served.seccomp, own.seccomp);
    EXPECT_EQ(served.filters, own.filters);
  }
  server.closeInput();
  expectCleanExit(server);
}
INSTANTIATE_TEST_SUITE_P(Commands, Shipped, ::testing::ValuesIn(kShippedCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the kernel has no seccomp, the server serves without its filter.
TEST(Connection, ServesWhereTheKernelHasNoSeccomp) {
  const Confinement own = confinementOf(getpid());
  ServerOptions options = withHome("/");
  options.withoutSeccomp = true;
  ServerProcess server(options);
  server.send(initPacket());
  ASSERT_TRUE(server.readReply().has_value());
  EXPECT_EQ(server.realpath("."), "/");
  // Only the filter that hides seccomp.
  EXPECT_EQ(confinementOf(server.pid()).filters, std::to_string(std::stoi(own.filters) + 1));
  server.closeInput();
  expectCleanExit(server);
}

// Every open file of a client takes a descriptor: the server raises its soft
// limit to one below the hard limit as it starts.
TEST(Connection, RaisesTheSoftOpenFileLimit) {
  ServerOptions options = withHome("/home/u");
  options.openFileLimit = std::make_pair(rlim_t{64}, rlim_t{1000});
  ServerProcess server(options);
  server.realpath(".");  // the server is past its start
  std::ifstream limits("/proc/" + std::to_string(server.pid()) + "/limits");
  std::string line;
  bool found = false;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    found = true;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "999");
    EXPECT_EQ(hard, "1000");
  }
  EXPECT_TRUE(found);
  server.closeInput();
  expectCleanExit(server);
}

TEST(Connection, ClientThatClosesItsReadingEndEndsTheServerBySigpipe) {
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "started with SIGPIPE ignored" : "default SIGPIPE");
    ServerOptions options = withHome("/home/u");
    options.startWithSigpipeIgnored = ignored;
    ServerProcess server(options);
    server.closeOutput();
    server.send(realpathPacket(1, "x"));
    const int status = server.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGPIPE);
    EXPECT_EQ(server.standardError(), "");
  }
}

}  // namespace
}  // namespace marntest
