// Extended requests through the built binary: "hardlink@openssh.com",
// "statvfs@openssh.com", and names the server does not know.
// ("posix-rename@openssh.com" shares its table with SSH_FXP_RENAME in
// e2e_names_test.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e_fixture.h"
#include "tests/sftp_test_client.h"

namespace marntest {
namespace {

constexpr const char* kNeedsStartDirectory =
    "without root the start directory comes from the account database, not from HOME";
constexpr uint32_t kStatusUnsupported = 8;

bool startsIn(Session& session, const std::string& directory) {
  return session.server().realpath("") == directory;
}

std::optional<struct stat> lstatIfPresent(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

ReplyPacket hardlink(Session& session, const std::string& from, const std::string& to) {
  return session.request([&](uint32_t id) {
    return extendedPacket(id, "hardlink@openssh.com", {from, to});
  });
}

ReplyPacket statvfs(Session& session, const std::string& path) {
  return session.request(
      [&](uint32_t id) { return extendedPacket(id, "statvfs@openssh.com", {path}); });
}

// A small tmpfs of its own for one test, so that every count in its
// statistics stays still while the test compares them. Needs root and the
// right to mount; mounted() says whether it worked.
class PrivateMount {
 public:
  PrivateMount(std::string path, unsigned long flags) : path_(std::move(path)) {
    if (!runningAsRoot() || mkdir(path_.c_str(), 0755) != 0) return;
    mounted_ =
        mount("tmpfs", path_.c_str(), "tmpfs", flags, "size=3m,nr_inodes=777,mode=0755") == 0;
  }
  ~PrivateMount() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// Moves this process, and so every server started meanwhile, into another
// working directory, and back at the end.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path)
      : saved_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(chdir(path.c_str()), 0) << path << ": " << strerror(errno);
  }
  ~WorkingDirectory() {
    if (saved_ >= 0) {
      EXPECT_EQ(fchdir(saved_), 0);
      close(saved_);
    }
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  int saved_;
};

struct statfs statfsOf(const std::string& path) {
  struct statfs info {};
  EXPECT_EQ(statfs(path.c_str(), &info), 0) << path << ": " << strerror(errno);
  return info;
}

// Checks a statvfs reply byte count and every field against statfs(2) of
// `path` in this process. The free counts are compared only when
// `countsHoldStill`: on a shared file system they move between the calls.
void expectStatisticsOf(const ReplyPacket& reply, const std::string& path, bool countsHoldStill) {
  ASSERT_EQ(reply.type, 201) << describe(reply);
  ASSERT_EQ(reply.raw.size(), 97u);
  EXPECT_EQ(reply.raw[0] | reply.raw[1] | reply.raw[2], 0);
  EXPECT_EQ(reply.raw[3], 93);
  const FileSystemStatistics got = parseStatvfs(reply);
  const struct statfs want = statfsOf(path);
  EXPECT_EQ(got.bsize, uint64_t(want.f_bsize));
  EXPECT_EQ(got.frsize, uint64_t(want.f_frsize));
  EXPECT_EQ(got.blocks, uint64_t(want.f_blocks));
  EXPECT_EQ(got.files, uint64_t(want.f_files));
  EXPECT_EQ(got.favail, got.ffree);
  EXPECT_EQ(got.fsid, 0u);
  EXPECT_EQ(got.flag, uint64_t(want.f_flags));
  EXPECT_EQ(got.namemax, uint64_t(want.f_namelen));
  if (countsHoldStill) {
    EXPECT_EQ(got.bfree, uint64_t(want.f_bfree));
    EXPECT_EQ(got.bavail, uint64_t(want.f_bavail));
    EXPECT_EQ(got.ffree, uint64_t(want.f_ffree));
  } else {
    EXPECT_LE(got.bfree, got.blocks);
    EXPECT_LE(got.bavail, got.bfree);
    EXPECT_LE(got.ffree, got.files);
  }
}

using Hardlink = ServerTest;

// A file gets a second name: one inode, one more link, one content.
TEST_F(Hardlink, GivesTheSameInodeASecondName) {
  const std::string& d = dir();
  createFile(d + "/a", "content");
  createFile(d + "/c", "other");
  Session& session = startSession();
  if (!startsIn(session, d)) GTEST_SKIP() << kNeedsStartDirectory;
  expectStatus(hardlink(session, "a", "b"), kStatusOk, "");
  expectStatus(hardlink(session, d + "/c", d + "//c2"), kStatusOk, "");
  for (const auto& [first, second] : {std::pair{"/a", "/b"}, std::pair{"/c", "/c2"}}) {
    const std::optional<struct stat> one = lstatIfPresent(d + first);
    const std::optional<struct stat> two = lstatIfPresent(d + second);
    ASSERT_TRUE(one && two) << second;
    EXPECT_EQ(one->st_ino, two->st_ino);
    EXPECT_EQ(one->st_nlink, 2u);
    EXPECT_EQ(readLocalFile(d + second), readLocalFile(d + first));
  }
  session.finish();
}

// The old path is taken as it is: a symbolic link, dangling or not, gets a
// second name itself, and what it points to is not touched.
TEST_F(Hardlink, LinksASymbolicLinkItselfNotItsTarget) {
  const std::string& d = dir();
  createFile(d + "/data", "x");
  makeLink("data", d + "/lnk");
  makeLink("nowhere", d + "/dangling");
  Session& session = startSession();
  if (!startsIn(session, d)) GTEST_SKIP() << kNeedsStartDirectory;
  for (const std::string name : {"lnk", "dangling"}) {
    SCOPED_TRACE(name);
    expectStatus(hardlink(session, name, name + "2"), kStatusOk, "");
    const std::optional<struct stat> link = lstatIfPresent(d + "/" + name);
    const std::optional<struct stat> second = lstatIfPresent(d + "/" + name + "2");
    ASSERT_TRUE(link && second);
    EXPECT_TRUE(S_ISLNK(second->st_mode));
    EXPECT_EQ(second->st_ino, link->st_ino);
    EXPECT_EQ(second->st_nlink, 2u);
    EXPECT_EQ(linkText(d + "/" + name + "2"), linkText(d + "/" + name));
  }
  EXPECT_EQ(lstatIfPresent(d + "/data")->st_nlink, 1u);
  session.finish();
}

// Failures are two-path errors, so even permission failures answer code 4.
TEST_F(Hardlink, FailuresAreTwoPathErrorsAndChangeNothing) {
  const std::string& d = dir();
  createFile(d + "/a", "A");
  createFile(d + "/b", "B");
  makeDirectory(d + "/dir");
  makeDirectory(d + "/ro", 0555);

  struct Case {
    std::string from, to;  // as sent
    uint32_t code;
    std::string localFrom, localTo, cause;
  };
  const Case cases[] = {
      {"a", "b", kStatusFailure, d + "/a", d + "/b", "file exists"},
      {"a", d + "//b", kStatusFailure, d + "/a", d + "//b", "file exists"},
      {"dir", "d2", kStatusFailure, d + "/dir", d + "/d2", "operation not permitted"},
      {"nosuch", "n2", kStatusNoSuchFile, d + "/nosuch", d + "/n2", "no such file or directory"},
      {"a", "nodir/c", kStatusNoSuchFile, d + "/a", d + "/nodir/c", "no such file or directory"},
      {"a", "ro/c", kStatusFailure, d + "/a", d + "/ro/c", "permission denied"},
      {std::string("a\0x", 3), "c", kStatusFailure, d + std::string("/a\0x", 4), d + "/c",
       "invalid argument"},
      {"a", std::string("c\0x", 3), kStatusFailure, d + "/a", d + std::string("/c\0x", 4),
       "invalid argument"},
  };
  Session& session = startSession();
  if (!startsIn(session, d)) GTEST_SKIP() << kNeedsStartDirectory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    expectStatus(hardlink(session, c.from, c.to), c.code,
                 "link " + c.localFrom + " " + c.localTo + ": " + c.cause);
  }
  EXPECT_EQ(readLocalFile(d + "/b"), "B");
  EXPECT_EQ(lstatIfPresent(d + "/a")->st_nlink, 1u);
  for (const char* absent : {"/d2", "/c", "/ro/c", "/n2"}) {
    EXPECT_FALSE(lstatIfPresent(d + absent)) << absent;
  }
  session.finish();
}

using Statvfs = ServerTest;

// The reply holds the eleven fields of statfs(2), filled as the extension
// defines them, in a packet of 97 bytes.
TEST_F(Statvfs, AnswersWithTheFieldsThatStatfsReports) {
  PrivateMount quiet(dir() + "/quiet", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  Session& session = startSession();
  expectStatisticsOf(statvfs(session, "/"), "/", false);
  expectStatisticsOf(statvfs(session, dir()), dir(), false);
  expectStatisticsOf(statvfs(session, "/proc"), "/proc", true);
  if (quiet.mounted()) {
    expectStatisticsOf(statvfs(session, quiet.path()), quiet.path(), true);
    const FileSystemStatistics quietStatistics = parseStatvfs(statvfs(session, quiet.path()));
    EXPECT_EQ(quietStatistics.flag & 0x1, 0u);    // read-write
    EXPECT_EQ(quietStatistics.flag & 0x2, 0x2u);  // no set-user-id
  } else {
    std::printf("no private tmpfs could be mounted; only shared file systems were compared\n");
  }
  session.finish();
}

TEST_F(Statvfs, SetsTheReadOnlyBitOnAReadOnlyMount) {
  PrivateMount readOnly(dir() + "/ro", MS_RDONLY);
  if (!readOnly.mounted()) GTEST_SKIP() << "needs root and the right to mount a tmpfs";
  Session& session = startSession();
  const ReplyPacket reply = statvfs(session, readOnly.path());
  expectStatisticsOf(reply, readOnly.path(), true);
  EXPECT_EQ(parseStatvfs(reply).flag & 0x1, 0x1u);
  session.finish();
}

// The path goes to the system as sent: a relative one, "." included, is
// taken from the server's current directory, never from the start
// directory.
TEST_F(Statvfs, TakesRelativePathsFromTheWorkingDirectoryNotTheStartDirectory) {
  const std::string& d = dir();
  // The working directory: a private tmpfs if one can be mounted, else
  // /proc; both lie on another file system than the start directory, and a
  // directory "sys" is in both.
  PrivateMount quiet(d + "/cwd", MS_NOSUID);
  const std::string cwd = quiet.mounted() ? quiet.path() : "/proc";
  if (quiet.mounted()) {
    ASSERT_EQ(mkdir((cwd + "/sys").c_str(), 0755), 0);
  }
  makeDirectory(d + "/start");
  makeDirectory(d + "/start/sys");
  ASSERT_NE(statfsOf(cwd).f_blocks, statfsOf(d).f_blocks)
      << "the two directories must be told apart by their statistics";

  WorkingDirectory inCwd(cwd);
  Session& session = startSession(startIn(d + "/start"));
  expectStatisticsOf(statvfs(session, "."), cwd, true);
  expectStatisticsOf(statvfs(session, "sys"), cwd + "/sys", true);
  expectStatisticsOf(statvfs(session, "./sys/"), cwd + "/sys", true);
  // An absolute path is unaffected by either directory.
  expectStatisticsOf(statvfs(session, d + "/start"), d, false);
  session.finish();
}

// A failure is the bare errno: no operation word, no path, and EACCES is
// code 3 here.
TEST_F(Statvfs, FailuresAreTheBareErrno) {
  const std::string& d = dir();
  createFile(d + "/file", "x");
  makeDirectory(d + "/closed");
  ASSERT_EQ(chmod((d + "/closed").c_str(), 0), 0);
  struct Case {
    std::string path;
    uint32_t code;
    std::string message;
  };
  const Case cases[] = {
      {d + "/nosuch", kStatusNoSuchFile, "no such file or directory"},
      {"", kStatusNoSuchFile, "no such file or directory"},
      {d + "/file/x", kStatusFailure, "not a directory"},
      {d + "/closed/x", kStatusPermissionDenied, "permission denied"},
      // The zero byte must not cut the path short to "/".
      {std::string("/\0x", 3), kStatusFailure, "invalid argument"},
  };
  Session& session = startSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expectStatus(statvfs(session, c.path), c.code, c.message);
  }
  session.finish();
}

using Extended = ServerTest;

// Names are compared byte for byte; any other name is answered "operation
// unsupported", its bytes are not looked at, and serving goes on.
TEST_F(Extended, UnknownNamesAreUnsupportedAndServingGoesOn) {
  const std::string& d = dir();
  createFile(d + "/a", "A");
  struct Case {
    std::string name;
    std::string rest;  // the bytes after the name
  };
  const auto strings = [](std::initializer_list<std::string> texts) {
    PacketBuilder packet(0);
    for (const std::string& text : texts) packet.string(text);
    const std::vector<uint8_t> bytes = packet.finish();
    return std::string(bytes.begin() + 5, bytes.end());  // after length and type
  };
  const Case cases[] = {
      {"STATVFS@OPENSSH.COM", strings({"/"})},
      {"statvfs@openssh.co", strings({"/"})},
      {"statvfs@openssh.comx", strings({"/"})},
      {std::string("statvfs@openssh.com\0", 20), strings({"/"})},
      {"statvfs", strings({"/"})},
      {"Posix-Rename@openssh.com", strings({d + "/a", d + "/renamed"})},
      {"hardlink@openssh.com ", strings({d + "/a", d + "/linked"})},
      {"", ""},
      {"x", ""},
      {"x", std::string("\xff\xff\xff\xff\0garbage", 12)},
  };
  Session& session = startSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectStatus(session.request([&](uint32_t id) {
      return PacketBuilder(200).u32(id).string(c.name).raw(c.rest).finish();
    }),
                 kStatusUnsupported, "operation unsupported");
    const ReplyPacket next = statvfs(session, "/");
    EXPECT_EQ(next.type, 201) << describe(next);
  }
  EXPECT_EQ(readLocalFile(d + "/a"), "A");
  EXPECT_EQ(lstatIfPresent(d + "/a")->st_nlink, 1u);
  EXPECT_FALSE(lstatIfPresent(d + "/renamed"));
  EXPECT_FALSE(lstatIfPresent(d + "/linked"));
  session.finish();
}

}  // namespace
}  // namespace marntest
