// A request that waits for storage holds back the reads and writes of its
// own file that are sent after it, and only those: a write to another file
// goes on meanwhile, while requests other than reads and writes wait their
// turn, and every reply still leaves in arrival order.
//
// The wait is a read lease this process holds on file A: truncate(2), and
// open(2) for writing, wait in the kernel until the lease is given up, and
// the lease tells when the server has got that far.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e_fixture.h"
#include "tests/sftp_test_client.h"

namespace marntest {
namespace {

using namespace std::chrono_literals;

// Long enough for any server to reach a step it is free to take; the lease
// holds the server for the kernel's lease-break time (45 s by default) at
// most.
constexpr auto kPatience = 10s;

// What the first request of a case names: file A, or a symbolic link to it.
struct Names {
  std::string a;
  std::string linkToA;
};

struct Case {
  const char* id;
  const char* name;
  // The request that waits on A's lease.
  std::function<std::vector<uint8_t>(uint32_t id, const Names&)> request;
  uint8_t replyType;  // its reply: a status, or a handle
  // Whether the WRITE on B goes on while it waits.
  bool otherFileGoesOn;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> cases() {
  return {
      {"TruncateByPath", "SETSTAT of A's size by path: B's WRITE goes on",
       [](uint32_t id, const Names& names) {
         return setstatPacket(id, names.a, encodeAttrs({.size = 0}));
       },
       101, true},
      // truncate(2) follows the link: the file to wait for is A, not the link.
      {"TruncateThroughLink", "SETSTAT of A's size through a symbolic link: B's WRITE goes on",
       [](uint32_t id, const Names& names) {
         return setstatPacket(id, names.linkToA, encodeAttrs({.size = 0}));
       },
       101, true},
      // open(2) truncates before the server knows which file it opened.
      {"TruncatingOpen", "an OPEN of A that truncates: B's WRITE waits too",
       [](uint32_t id, const Names& names) {
         return openPacket(id, names.a, kOpenWrite | kOpenTruncate);
       },
       102, false},
  };
}

// A read lease on `path`, given up when it goes or when release() is called.
class ReadLease {
 public:
  explicit ReadLease(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    if (::fcntl(fd_, F_SETLEASE, F_RDLCK) != 0) error_ = errno;
  }
  ~ReadLease() {
    release();
    if (fd_ >= 0) ::close(fd_);
  }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  int error() const { return error_; }
  // Whether someone waits for the lease: F_GETLEASE then tells the type it
  // is to be broken to.
  bool broken() const { return ::fcntl(fd_, F_GETLEASE) == F_UNLCK; }
  void release() {
    if (fd_ >= 0 && error_ == 0) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  }

 private:
  int fd_;
  int error_ = 0;
};

// Polls `done` until it holds or kPatience has passed; whether it held.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class OneAtATimeAcrossFiles : public ServerTest, public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    // A lease broken sends this process SIGIO, whose default ends it.
    ::signal(SIGIO, SIG_IGN);
  }
};

TEST_P(OneAtATimeAcrossFiles, WaitsOnlyOnItsOwnFile) {
  const Case& c = GetParam();
  const Names names{dir() + "/a", dir() + "/link"};
  const std::string b = dir() + "/b";
  const std::string made = dir() + "/made";
  const std::string contentOfA = patternBytes(4096, 7);
  createFile(names.a, contentOfA);
  createFile(b, "");
  makeLink("a", names.linkToA);
  Session& session = startSession();
  // A lease cannot be taken while any descriptor has A open for writing.
  const std::string readA = parseHandle(session.open(names.a, kOpenRead));
  const std::string writeB = parseHandle(session.open(b, kOpenWrite));

  ReadLease lease(names.a);
  if (lease.error() != 0) GTEST_SKIP() << "no read lease on A: " << strerror(lease.error());
  std::vector<uint8_t> stream = c.request(10, names);
  for (const std::vector<uint8_t>& packet :
       {readPacket(11, readA, 0, 4096), writePacket(12, writeB, 0, "data"),
        mkdirPacket(13, made)}) {
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  ServerProcess& server = session.server();
  server.send(stream);

  ASSERT_TRUE(eventually([&] { return lease.broken(); }))
      << "the first request never waited for A's lease";
  if (c.otherFileGoesOn) {
    EXPECT_TRUE(eventually([&] { return readLocalFile(b) == "data"; }))
        << "the WRITE on B waited for the request on A";
  } else {
    // Nothing to wait for: give a server that would carry the WRITE out
    // the time to.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(readLocalFile(b), "") << "the WRITE on B went on before the truncation of A";
  }
  EXPECT_FALSE(exists(made)) << "the MKDIR went on before the request before it";
  lease.release();

  // The READ of A, sent before B's WRITE, waited for the truncation.
  const std::optional<ReplyPacket> first = server.readReply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), 10u);
  EXPECT_EQ(first->type, c.replyType) << describe(*first);
  const std::optional<ReplyPacket> read = server.readReply();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id(), 11u);
  EXPECT_EQ(read->type, 101) << "the READ of A went on before its truncation: " << describe(*read);
  if (read->type == 101) {
    EXPECT_EQ(parseStatus(*read).code, kStatusEof);
  }
  for (const uint32_t id : {12u, 13u}) {
    const std::optional<ReplyPacket> reply = server.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->id(), id);
    expectOk(*reply);
  }
  EXPECT_EQ(readLocalFile(names.a), "");
  EXPECT_EQ(readLocalFile(b), "data");
  if (c.replyType == 102) expectOk(session.close(parseHandle(*first)));
  expectOk(session.close(readA));
  expectOk(session.close(writeB));
  session.finish();
}

INSTANTIATE_TEST_SUITE_P(Cases, OneAtATimeAcrossFiles, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.id; });

}  // namespace
}  // namespace marntest
