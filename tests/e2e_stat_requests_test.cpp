// STAT and LSTAT through the built binary, and the ATTRS block they answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "tests/e2e_fixture.h"
#include "tests/sftp_test_client.h"

namespace marntest {
namespace {

// Checks an ATTRS reply against what the system says of `path` (following
// links or not) and against the permissions word the client must see.
void expectAttrsOf(const ReplyPacket& reply, const std::string& path, bool follow,
                   uint32_t permissions) {
  ASSERT_EQ(reply.type, 105) << describe(reply);
  EXPECT_EQ(reply.payload.size(), 4u + 32u);
  const Attributes attrs = parseAttrs(reply);
  struct stat info {};
  ASSERT_EQ(follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info), 0) << path;
  EXPECT_EQ(attrs.flags, 0xFu);
  EXPECT_EQ(attrs.size, uint64_t(info.st_size));
  EXPECT_EQ(attrs.uid, serverUser().uid);
  EXPECT_EQ(attrs.gid, serverUser().gid);
  EXPECT_EQ(attrs.permissions, permissions);
  EXPECT_EQ(attrs.mtime, uint32_t(info.st_mtim.tv_sec));
  EXPECT_EQ(attrs.atime, attrs.mtime);
}

using Stat = ServerTest;

// STAT follows a final symbolic link, LSTAT reports the link itself; every
// kind of file gets its type bits, set-id and sticky bits included.
TEST_F(Stat, FollowsLinksWhileLstatReportsTheLinkItself) {
  const std::string& d = dir();
  createFile(d + "/file", std::string(123, 'x'), 0640);
  createFile(d + "/setuid", "#!/bin/sh\n", 04755);
  createFile(d + "/setgid", "", 02710);
  makeDirectory(d + "/dir", 0755);
  makeDirectory(d + "/sticky", 01777);
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
  giveToServerUser(d + "/fifo");
  ASSERT_EQ(chmod((d + "/fifo").c_str(), 0604), 0);
  makeLink("file", d + "/link");
  makeLink(d + "/dir", d + "/dirlink");
  makeLink("nowhere/at/all", d + "/dangling");
  makeLink("loop", d + "/loop");
  makeDirectory(d + "/closed", 0755);
  createFile(d + "/closed/inside", "x");
  ASSERT_EQ(chmod((d + "/closed").c_str(), 0), 0);

  struct Case {
    std::string name;
    std::optional<uint32_t> stat;   // permissions word, else the failure below
    std::optional<uint32_t> lstat;  // likewise
    uint32_t code = 0;
    std::string cause = "";
  };
  const Case cases[] = {
      {"file", 0100640, 0100640},
      {"setuid", 0104755, 0104755},
      {"setgid", 0102710, 0102710},
      {"dir", 040755, 040755},
      {"sticky", 041777, 041777},
      {"fifo", 010604, 010604},
      {"link", 0100640, 0120777},
      {"dirlink", 040755, 0120777},
      {"dangling", std::nullopt, 0120777, kStatusNoSuchFile, "no such file or directory"},
      {"loop", std::nullopt, 0120777, kStatusFailure, "too many levels of symbolic links"},
      {"missing", std::nullopt, std::nullopt, kStatusNoSuchFile, "no such file or directory"},
      {"file/", std::nullopt, std::nullopt, kStatusFailure, "not a directory"},
      {"closed/inside", std::nullopt, std::nullopt, kStatusPermissionDenied, "permission denied"},
  };
  Session& session = startSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d + "/" + c.name;
    for (const bool follow : {true, false}) {
      const std::optional<uint32_t>& permissions = follow ? c.stat : c.lstat;
      const ReplyPacket reply = follow ? session.stat(path) : session.lstat(path);
      if (permissions) {
        expectAttrsOf(reply, path, follow, *permissions);
      } else {
        expectStatus(reply, c.code, (follow ? "stat " : "lstat ") + path + ": " + c.cause);
      }
    }
  }
  // The sizes that tell a link from its target.
  EXPECT_EQ(parseAttrs(session.stat(d + "/link")).size, 123u);
  EXPECT_EQ(parseAttrs(session.lstat(d + "/link")).size, 4u);
  EXPECT_EQ(parseAttrs(session.lstat(d + "/dangling")).size, 14u);
  session.finish();
}

// Relative paths are cleaned against the start directory before the system
// sees them, so a trailing slash after a file's name does no harm there.
TEST_F(Stat, RelativePathsResolveAgainstTheStartDirectory) {
  const std::string& d = dir();
  Session& session = startSession();
  const std::string start = session.server().realpath("");
  const std::string under = start == "/" ? "" : start;
  expectStatus(session.stat("nosuch"), kStatusNoSuchFile,
               "stat " + under + "/nosuch: no such file or directory");
  expectStatus(session.lstat("x/../nosuch/"), kStatusNoSuchFile,
               "lstat " + under + "/nosuch: no such file or directory");
  if (start != d) {
    session.finish();
    GTEST_SKIP() << "the start directory is not the test directory without root";
  }
  createFile(d + "/file", "12345", 0600);
  makeLink("file", d + "/link");
  expectAttrsOf(session.stat("file"), d + "/file", true, 0100600);
  expectAttrsOf(session.stat("file/"), d + "/file", true, 0100600);
  expectAttrsOf(session.stat("./link"), d + "/file", true, 0100600);
  expectAttrsOf(session.lstat("link/"), d + "/link", false, 0120777);
  expectAttrsOf(session.stat(""), d, true, 040755);
  session.finish();
}

// Sizes are 64 bits wide: a sparse file just above 4 GiB takes no space.
TEST_F(Stat, ReportsTheExactSizeOfAFileAbove4GiB) {
  const std::string file = dir() + "/sparse";
  createFile(file, "");
  constexpr uint64_t kSize = (uint64_t{5} << 30) + 7;
  ASSERT_EQ(truncate(file.c_str(), off_t(kSize)), 0);
  Session& session = startSession();
  for (const bool follow : {true, false}) {
    const ReplyPacket reply = follow ? session.stat(file) : session.lstat(file);
    ASSERT_EQ(reply.type, 105) << describe(reply);
    EXPECT_EQ(parseAttrs(reply).size, kSize);
  }
  session.finish();
}

// The protocol's times are 32 bits: the modification time is sent modulo
// 2^32, and it stands for the access time as well.
TEST_F(Stat, SendsTheModificationTimeModulo2To32ForBothTimes) {
  struct Case {
    timespec atime;
    timespec mtime;
    uint32_t sent;
  };
  const Case cases[] = {
      {{1600000000, 0}, {1500000000, 0}, 1500000000},
      {{0, 0}, {1500000000, 999999999}, 1500000000},
      {{1500000000, 0}, {0, 0}, 0},
      {{1, 0}, {-1, 0}, 4294967295u},
      {{1, 0}, {-1, 500000000}, 4294967295u},
      {{1, 0}, {4294967295, 0}, 4294967295u},
      {{1, 0}, {4294967296, 0}, 0},
      {{1, 0}, {4294967296 + 1234, 0}, 1234},
  };
  const std::string file = dir() + "/f";
  createFile(file, "x");
  Session& session = startSession();
  for (const Case& c : cases) {
    const std::string row =
        "mtime " + std::to_string(c.mtime.tv_sec) + "." + std::to_string(c.mtime.tv_nsec);
    SCOPED_TRACE(row);
    const timespec times[2] = {c.atime, c.mtime};
    struct stat info {};
    if (utimensat(AT_FDCWD, file.c_str(), times, 0) != 0 || stat(file.c_str(), &info) != 0 ||
        info.st_mtim.tv_sec != c.mtime.tv_sec) {
      // Not every file system holds times this far from now.
      std::printf("skipping the row %s: the file system under /tmp does not keep it\n",
                  row.c_str());
      continue;
    }
    for (const bool follow : {true, false}) {
      const ReplyPacket reply = follow ? session.stat(file) : session.lstat(file);
      ASSERT_EQ(reply.type, 105) << describe(reply);
      const Attributes attrs = parseAttrs(reply);
      EXPECT_EQ(attrs.mtime, c.sent);
      EXPECT_EQ(attrs.atime, c.sent);
    }
  }
  session.finish();
}

}  // namespace
}  // namespace marntest
