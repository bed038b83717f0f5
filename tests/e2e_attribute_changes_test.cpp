// SETSTAT and FSETSTAT through the built binary: size, permissions, owner
// and times, the order they are applied in, and the blocks that carry them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tests/e2e_fixture.h"
#include "tests/sftp_test_client.h"

namespace marntest {
namespace {

constexpr uint32_t kKeepId = 4294967295u;  // chown's "leave this id as it is"

ReplyPacket setstat(Session& session, const std::string& path, const std::string& block) {
  return session.request([&](uint32_t id) { return setstatPacket(id, path, block); });
}

ReplyPacket fsetstat(Session& session, const std::string& handle, const std::string& block) {
  return session.request([&](uint32_t id) { return fsetstatPacket(id, handle, block); });
}

std::string openHandle(Session& session, const std::string& path, uint32_t pflags) {
  const ReplyPacket reply = session.open(path, pflags);
  if (reply.type != 102) {
    ADD_FAILURE() << "open " << path << ": " << describe(reply);
    return "";
  }
  return parseHandle(reply);
}

std::string quad(uint64_t value) { return words({uint32_t(value >> 32), uint32_t(value)}); }
// An ATTRS block built field by field: Change().size(0).times(1, 2).block().
class Change {
 public:
  Change& size(uint64_t value) {
    fields_.size = value;
    return *this;
  }
  Change& owner(uint32_t uid, uint32_t gid) {
    fields_.owner = std::pair(uid, gid);
    return *this;
  }
  Change& permissions(uint32_t value) {
    fields_.permissions = value;
    return *this;
  }
  Change& times(uint32_t atime, uint32_t mtime) {
    fields_.times = std::pair(atime, mtime);
    return *this;
  }
  Change& pair(std::string type, std::string data) {
    fields_.extended.emplace_back(std::move(type), std::move(data));
    return *this;
  }
  std::string block() const { return encodeAttrs(fields_); }

 private:
  AttributeChange fields_;
};

std::string sizeBlock(uint64_t size) { return Change().size(size).block(); }
std::string modeBlock(uint32_t permissions) { return Change().permissions(permissions).block(); }
std::string ownerBlock(uint32_t uid, uint32_t gid) { return Change().owner(uid, gid).block(); }
std::string timesBlock(uint32_t atime, uint32_t mtime) {
  return Change().times(atime, mtime).block();
}

// What the system says of a path, without following a final link.
struct Inode {
  mode_t mode = 0;  // type bits included
  off_t size = -1;
  uid_t uid = 0;
  gid_t gid = 0;
  timespec atime{};
  timespec mtime{};
};

Inode inodeOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    ADD_FAILURE() << "lstat " << path << " failed";
    return {};
  }
  return Inode{info.st_mode, info.st_size, info.st_uid, info.st_gid, info.st_atim, info.st_mtim};
}

// Sets both times of `path` locally, with nanoseconds that no request of
// the protocol can produce, so that a change by the server shows.
void setLocalTimes(const std::string& path, time_t atime, time_t mtime) {
  const timespec times[2] = {{atime, 123456789}, {mtime, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void expectSameInode(const std::string& path, const Inode& before) {
  const Inode now = inodeOf(path);
  EXPECT_EQ(now.mode, before.mode) << path;
  EXPECT_EQ(now.size, before.size) << path;
  EXPECT_EQ(now.uid, before.uid) << path;
  EXPECT_EQ(now.gid, before.gid) << path;
  EXPECT_EQ(now.atime.tv_sec, before.atime.tv_sec) << path;
  EXPECT_EQ(now.atime.tv_nsec, before.atime.tv_nsec) << path;
  EXPECT_EQ(now.mtime.tv_sec, before.mtime.tv_sec) << path;
  EXPECT_EQ(now.mtime.tv_nsec, before.mtime.tv_nsec) << path;
}

// Both times in whole seconds, as the protocol sets them.
void expectTimes(const std::string& path, time_t atime, time_t mtime) {
  const Inode now = inodeOf(path);
  EXPECT_EQ(now.atime.tv_sec, atime) << path;
  EXPECT_EQ(now.atime.tv_nsec, 0) << path;
  EXPECT_EQ(now.mtime.tv_sec, mtime) << path;
  EXPECT_EQ(now.mtime.tv_nsec, 0) << path;
}

std::string octal(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0%o", value);
  return text;
}

mode_t permissionsOf(const std::string& path) { return inodeOf(path).mode & 07777; }

// Whether the file system under `directory` keeps a time this many seconds
// after the epoch (file systems with small inodes stop in 2038).
bool keepsTime(const std::string& directory, time_t seconds) {
  const std::string probe = directory + "/time-probe";
  createFile(probe, "");
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  struct stat info {};
  const bool kept = utimensat(AT_FDCWD, probe.c_str(), times, 0) == 0 &&
                    stat(probe.c_str(), &info) == 0 && info.st_mtim.tv_sec == seconds;
  unlink(probe.c_str());
  return kept;
}

using Setstat = ServerTest;

TEST_F(Setstat, SizeEmptiesExtendsShortensOrFails) {
  const std::string& d = dir();
  const std::string file = d + "/f";
  makeDirectory(d + "/dir", 0755);
  struct Case {
    std::string name;
    uint64_t size;
    std::optional<std::string> content;  // after the request, else this failure:
    std::string message = "";
  };
  const Case cases[] = {
      {"f", 0, ""},
      {"f", 4, "0123"},
      {"f", 13, std::string("0123456789") + std::string(3, '\0')},
      {"f", 10, "0123456789"},
      {"dir", 0, std::nullopt, "truncate " + d + "/dir: is a directory"},
      // Sizes are signed lengths for the system: from 2^63 on they are
      // negative.
      {"f", uint64_t{1} << 63, std::nullopt, "truncate " + file + ": invalid argument"},
      {"f", ~uint64_t{0}, std::nullopt, "truncate " + file + ": invalid argument"},
  };
  Session& session = startSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " to " + std::to_string(c.size));
    createFile(file, "0123456789");
    const ReplyPacket reply = setstat(session, d + "/" + c.name, sizeBlock(c.size));
    if (c.content) {
      expectOk(reply);
      EXPECT_EQ(readLocalFile(file), *c.content);
    } else {
      expectStatus(reply, kStatusFailure, c.message);
      EXPECT_EQ(readLocalFile(file), "0123456789");
    }
  }
  session.finish();
}

// A block that announces nothing the server acts on changes nothing: no
// flags, only bits without a meaning, or only extended pairs.
TEST_F(Setstat, BlockWithoutSizeModeOwnerOrTimesChangesNothing) {
  const std::string file = dir() + "/f";
  createFile(file, "0123456789", 0640);
  setLocalTimes(file, 1000000000, 1100000000);
  const Inode before = inodeOf(file);
  const std::string blocks[] = {
      words({0}),
      words({0x10}) + quad(0),
      words({0x7FFFFFF0}),
      Change().pair("name@example.com", "data").pair("", "").block(),
      words({kAttrExtended, 0}),
  };
  Session& session = startSession();
  for (const std::string& block : blocks) {
    expectOk(setstat(session, file, block));
    expectSameInode(file, before);
  }
  session.finish();
  EXPECT_EQ(readLocalFile(file), "0123456789");
}

// The protocol's times are unsigned whole seconds; each of the two reaches
// its own time, with no nanoseconds left over.
TEST_F(Setstat, TimesAreSetToWholeSecondsEachOnItsOwn) {
  const std::string file = dir() + "/f";
  createFile(file, "content");
  struct Case {
    uint32_t atime, mtime;
  };
  const Case cases[] = {
      {0, 0}, {1000000000, 1500000000}, {1700000000, 12345}, {2147483647, 1}, {4294967295u, 7},
  };
  Session& session = startSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.atime) + "/" + std::to_string(c.mtime));
    if (!keepsTime(dir(), time_t(c.atime))) {
      std::printf("skipping %u: the file system under /tmp does not keep it\n", c.atime);
      continue;
    }
    setLocalTimes(file, 1600000000, 1600000000);
    expectOk(setstat(session, file, timesBlock(c.atime, c.mtime)));
    expectTimes(file, time_t(c.atime), time_t(c.mtime));
  }
  session.finish();
}

// Truncating stamps the file with the current time; the times come after
// it, so the requested ones are what stays.
TEST_F(Setstat, TimesAreSetAfterTheSize) {
  const std::string file = dir() + "/f";
  createFile(file, "0123456789");
  Session& session = startSession();
  expectOk(setstat(session, file, Change().size(3).times(1234567, 7654321).block()));
  expectTimes(file, 1234567, 7654321);
  EXPECT_EQ(readLocalFile(file), "012");
  session.finish();
}

// Only the nine access bits, set-user-ID, set-group-ID and sticky are
// taken; the type bits and anything above them are dropped. The server's
// user owns the files and is in their group, so the kernel keeps the set-id
// bits it asks for.
TEST_F(Setstat, PermissionsTakeOnlyTheLowTwelveBits) {
  const std::string& d = dir();
  struct Case {
    bool directory;
    uint32_t permissions;
    mode_t mode;
  };
  const Case cases[] = {
      {false, 0600, 0600},
      {false, 0, 0},
      {false, 07777, 07777},
      {false, 0100644, 0644},
      {false, 040755, 0755},  // a directory's type bits do not make one
      {false, 0xFFFFF000u | 0640, 0640},
      {true, 0100644, 0644},
      {true, 041777, 01777},
      {true, 02750, 02750},
      {true, 0770000 | 0711, 0711},
  };
  Session& session = startSession();
  for (const Case& c : cases) {
    SCOPED_TRACE((c.directory ? "directory " : "file ") + octal(c.permissions));
    const std::string path = d + "/target";
    if (c.directory) {
      makeDirectory(path, 0755);
    } else {
      createFile(path, "x", 0755);
    }
    expectOk(setstat(session, path, modeBlock(c.permissions)));
    const Inode now = inodeOf(path);
    EXPECT_EQ(now.mode & 07777, c.mode);
    EXPECT_EQ(now.mode & S_IFMT, c.directory ? S_IFDIR : S_IFREG);
    if (c.directory) {
      chmod(path.c_str(), 0755);
      ASSERT_EQ(rmdir(path.c_str()), 0);
    } else {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
  }
  session.finish();
}

// The server's user may keep its own ids, or name them again, but may not
// give the file to anyone else; the owner stays as it was.
TEST_F(Setstat, OwnerAndGroupChangeOnlyToTheServersOwn) {
  const std::string file = dir() + "/f";
  createFile(file, "x");
  const TestUser user = serverUser();
  struct Case {
    uint32_t uid, gid;
    bool allowed;
  };
  // Root's ids 0 stand for another user and another group.
  const Case cases[] = {
      {kKeepId, kKeepId, true},
      {user.uid, user.gid, true},
      {user.uid, kKeepId, true},
      {kKeepId, user.gid, true},
      {0, kKeepId, false},
      {kKeepId, 0, false},
      {0, 0, false},
      {user.uid, 0, false},
  };
  if (user.uid == 0) GTEST_SKIP() << "the server runs as root";
  Session& session = startSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + ":" + std::to_string(c.gid));
    const ReplyPacket reply = setstat(session, file, ownerBlock(c.uid, c.gid));
    if (c.allowed) {
      expectOk(reply);
    } else {
      expectStatus(reply, kStatusPermissionDenied, "chown " + file + ": operation not permitted");
    }
    const Inode now = inodeOf(file);
    EXPECT_EQ(now.uid, user.uid);
    EXPECT_EQ(now.gid, user.gid);
  }
  session.finish();
}

// Size, then mode, then owner, then times; the first failure ends the
// request and what ran before it stays done.
TEST_F(Setstat, StepsRunInOrderUntilTheFirstFailure) {
  if (serverUser().uid == 0) GTEST_SKIP() << "the server runs as root";
  const std::string& d = dir();
  const std::string file = d + "/f";
  createFile(file, "0123456789", 0600);
  setLocalTimes(file, 1000000000, 1100000000);
  const Inode fileBefore = inodeOf(file);
  makeDirectory(d + "/dir", 0755);
  setLocalTimes(d + "/dir", 1000000000, 1100000000);
  const Inode dirBefore = inodeOf(d + "/dir");
  const TestUser user = serverUser();

  Session& session = startSession();
  // The owner step fails: size and mode have changed, the times have not.
  expectStatus(
      setstat(session, file, Change().size(4).owner(0, 0).permissions(0640).times(5, 6).block()),
      kStatusPermissionDenied, "chown " + file + ": operation not permitted");
  const Inode fileNow = inodeOf(file);
  EXPECT_EQ(fileNow.size, 4);
  EXPECT_EQ(fileNow.mode & 07777, 0640u);
  EXPECT_EQ(fileNow.uid, fileBefore.uid);
  EXPECT_EQ(fileNow.atime.tv_sec, fileBefore.atime.tv_sec);
  EXPECT_EQ(fileNow.atime.tv_nsec, fileBefore.atime.tv_nsec);
  EXPECT_NE(fileNow.mtime.tv_sec, 6);
  EXPECT_EQ(readLocalFile(file), "0123");

  // The size step fails on a directory: nothing after it runs.
  const std::string ownIds =
      Change().size(4).owner(user.uid, user.gid).permissions(0640).times(5, 6).block();
  expectStatus(setstat(session, d + "/dir", ownIds), kStatusFailure,
               "truncate " + d + "/dir: is a directory");
  expectSameInode(d + "/dir", dirBefore);

  // With the server's own ids every step runs.
  createFile(file, "0123456789", 0600);
  expectOk(setstat(session, file, ownIds));
  EXPECT_EQ(permissionsOf(file), 0640u);
  expectTimes(file, 5, 6);
  EXPECT_EQ(readLocalFile(file), "0123");
  session.finish();
}

// The mode is set before the owner. Linux clears set-user-ID on every chown
// of a regular file by an unprivileged caller, even one that names the ids
// the file already has or leaves both as they are (-1, -1): a 04755 file of
// the caller's is 0755 afterwards. So a request that sets 04755 and the
// owner leaves 0755, where the other order would have left 04755; and ids
// sent as "unchanged" still reach the system.
TEST_F(Setstat, ModeIsSetBeforeTheOwner) {
  if (serverUser().uid == 0) GTEST_SKIP() << "the server runs as root";
  const std::string file = dir() + "/tool";
  const TestUser user = serverUser();
  struct Case {
    std::string name;
    mode_t before;
    std::string block;
    mode_t after;
  };
  const Case cases[] = {
      {"set-user-ID alone", 0755, modeBlock(04755), 04755},
      {"set-user-ID and own ids", 0755,
       Change().owner(user.uid, user.gid).permissions(04755).block(), 0755},
      {"set-user-ID and ids kept", 0755,
       Change().owner(kKeepId, kKeepId).permissions(04755).block(), 0755},
      {"ids kept on a set-user-ID file", 04755, ownerBlock(kKeepId, kKeepId), 0755},
  };
  Session& session = startSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    createFile(file, "#!/bin/sh\n", c.before);
    expectOk(setstat(session, file, c.block));
    EXPECT_EQ(permissionsOf(file), c.after);
  }
  session.finish();
}

// Every step follows a final symbolic link: the target changes, the link
// does not.
TEST_F(Setstat, EveryStepFollowsSymbolicLinks) {
  const std::string& d = dir();
  createFile(d + "/target", "0123456789", 0644);
  makeLink("target", d + "/link");
  const Inode linkBefore = inodeOf(d + "/link");
  const TestUser user = serverUser();
  Session& session = startSession();
  expectOk(setstat(
      session, d + "/link",
      Change().size(2).owner(user.uid, user.gid).permissions(0600).times(1000, 2000).block()));
  // The times first: reading the file may move its access time.
  expectTimes(d + "/target", 1000, 2000);
  EXPECT_EQ(permissionsOf(d + "/target"), 0600u);
  EXPECT_EQ(readLocalFile(d + "/target"), "01");
  const Inode linkNow = inodeOf(d + "/link");
  EXPECT_EQ(linkNow.mode, linkBefore.mode);
  EXPECT_EQ(linkNow.mtime.tv_sec, linkBefore.mtime.tv_sec);
  EXPECT_EQ(linkNow.mtime.tv_nsec, linkBefore.mtime.tv_nsec);
  session.finish();
}

// Each step names its own operation when the path cannot be reached; a
// link to nothing fails every step as a missing file does.
TEST_F(Setstat, UnreachablePathsNameTheFailingStep) {
  const std::string& d = dir();
  createFile(d + "/file", "x");
  makeLink("nowhere", d + "/dangling");
  makeDirectory(d + "/closed", 0755);
  createFile(d + "/closed/inside", "x");
  ASSERT_EQ(chmod((d + "/closed").c_str(), 0), 0);
  const TestUser user = serverUser();
  struct Step {
    std::string word;
    std::string block;
  };
  const Step steps[] = {
      {"truncate", sizeBlock(0)},
      {"chmod", modeBlock(0600)},
      {"chown", ownerBlock(user.uid, user.gid)},
      {"chtimes", timesBlock(1, 2)},
  };
  struct Case {
    std::string path;
    uint32_t code;
    std::string cause;
  };
  Session& session = startSession();
  const std::string start = session.server().realpath("");
  const std::string missingRelative = "marn-sftp-no-such-name";
  const Case cases[] = {
      {d + "/dangling", kStatusNoSuchFile, "no such file or directory"},
      {d + "/missing", kStatusNoSuchFile, "no such file or directory"},
      {d + "/file/below", kStatusFailure, "not a directory"},
      {d + "/closed/inside", kStatusPermissionDenied, "permission denied"},
  };
  for (const Case& c : cases) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.word + " " + c.path);
      expectStatus(setstat(session, c.path, step.block), c.code,
                   step.word + " " + c.path + ": " + c.cause);
    }
  }
  // A relative path is named as the server resolved it.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.word + " relative");
    expectStatus(setstat(session, missingRelative, step.block), kStatusNoSuchFile,
                 step.word + " " + (start == "/" ? "" : start) + "/" + missingRelative +
                     ": no such file or directory");
  }
  session.finish();
}

// The system would read a path only up to a zero byte and so reach
// another file; such a path is refused by whichever step comes first.
TEST_F(Setstat, PathWithAZeroByteIsRefusedByTheFirstStep) {
  const std::string file = dir() + "/f";
  createFile(file, "0123456789", 0644);
  setLocalTimes(file, 1000000000, 1100000000);
  const Inode before = inodeOf(file);
  const std::string path = file + std::string("\0tail", 5);
  const TestUser user = serverUser();
  struct Case {
    std::string block;
    std::string word;
  };
  const Case cases[] = {
      {Change().size(0).permissions(0600).times(1, 2).block(), "truncate"},
      {Change().permissions(0600).owner(user.uid, user.gid).block(), "chmod"},
      {ownerBlock(user.uid, user.gid), "chown"},
      {timesBlock(1, 2), "chtimes"},
  };
  Session& session = startSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    expectStatus(setstat(session, path, c.block), kStatusFailure,
                 c.word + " " + path + ": invalid argument");
  }
  expectOk(setstat(session, path, words({0})));
  session.finish();
  expectSameInode(file, before);
}

using AttributeChangeBlock = ServerTest;

// A block that ends before the fields its flags announce is refused as a
// whole: nothing from it is applied, not even a size that came complete
// before the fault. Bits without a meaning take no bytes, and bytes after a
// complete block are ignored. SETSTAT and FSETSTAT read blocks alike.
TEST_F(AttributeChangeBlock, ShortBlocksChangeNothing) {
  const std::string file = dir() + "/f";
  struct Case {
    std::string name;
    std::string block;
    std::optional<std::string> content;  // when the block is read
  };
  const Case cases[] = {
      {"size cut short", words({kAttrSize, 0}), std::nullopt},
      {"ids missing after the size", words({kAttrSize | kAttrUidGid}) + quad(1), std::nullopt},
      {"mtime missing", words({kAttrPermissions | kAttrTimes, 0600, 5}), std::nullopt},
      {"two pairs announced, one sent",
       words({kAttrSize | kAttrExtended}) + quad(2) + words({2}) + sshString("a") + sshString("b"),
       std::nullopt},
      {"largest pair count and no pairs",
       words({kAttrPermissions | kAttrExtended, 0600, 0xFFFFFFFF}), std::nullopt},
      {"pair data longer than the packet",
       words({kAttrSize | kAttrExtended}) + quad(1) + words({1}) + sshString("type") +
           words({100}) + "short",
       std::nullopt},
      {"pair type missing", words({kAttrSize | kAttrExtended}) + quad(1) + words({1}),
       std::nullopt},
      {"undefined bits take no bytes", words({0x70 | kAttrSize}) + quad(3), "012"},
      {"bytes after the block", sizeBlock(5) + "trailing bytes", "01234"},
      {"size and pairs", Change().size(6).pair("a", "b").pair("c", "").block(), "012345"},
  };
  Session& session = startSession();
  for (const bool viaHandle : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE((viaHandle ? "FSETSTAT " : "SETSTAT ") + c.name);
      createFile(file, "0123456789", 0644);
      setLocalTimes(file, 1000000000, 1100000000);
      const Inode before = inodeOf(file);
      std::string handle;
      if (viaHandle) handle = openHandle(session, file, kOpenRead | kOpenWrite);
      const ReplyPacket reply =
          viaHandle ? fsetstat(session, handle, c.block) : setstat(session, file, c.block);
      if (c.content) {
        expectOk(reply);
        EXPECT_EQ(permissionsOf(file), 0644u);
      } else {
        expectStatus(reply, kStatusFailure, "packet too short");
        expectSameInode(file, before);
      }
      if (viaHandle) expectOk(session.close(handle));
      EXPECT_EQ(readLocalFile(file), c.content.value_or("0123456789"));
    }
  }
  session.finish();
}

using Fsetstat = ServerTest;

// A handle that names no open file is refused before its block is read.
TEST_F(Fsetstat, UnknownHandleIsABadFileDescriptorWhateverTheBlock) {
  const std::string file = dir() + "/f";
  createFile(file, "0123456789", 0644);
  const Inode before = inodeOf(file);
  const std::string blocks[] = {
      sizeBlock(0),
      Change().permissions(0600).times(1, 2).block(),
      words({kAttrSize, 0}),
      words({kAttrExtended, 5}),
  };
  Session& session = startSession();
  const std::string unknownHandles[] = {"1", "0", "", "01"};
  for (const std::string& handle : unknownHandles) {
    for (const std::string& block : blocks) {
      SCOPED_TRACE("handle \"" + handle + "\"");
      expectStatus(fsetstat(session, handle, block), kStatusFailure, "bad file descriptor");
    }
  }
  const std::string handle = openHandle(session, file, kOpenRead | kOpenWrite);
  EXPECT_EQ(handle, "1");
  expectOk(session.close(handle));
  for (const std::string& block : blocks) {
    expectStatus(fsetstat(session, handle, block), kStatusFailure, "bad file descriptor");
  }
  session.finish();
  expectSameInode(file, before);
  EXPECT_EQ(readLocalFile(file), "0123456789");
}

// A file opened only for reading cannot be truncated through its
// descriptor, and the failure stops the steps after it; the other steps
// need no write access.
TEST_F(Fsetstat, ReadOnlyHandleTakesEverythingButTheSize) {
  const std::string& d = dir();
  const std::string file = d + "/f";
  createFile(file, "0123456789", 0644);
  setLocalTimes(file, 1000000000, 1100000000);
  const Inode before = inodeOf(file);
  const TestUser user = serverUser();
  Session& session = startSession();
  const std::string handle = openHandle(session, file, kOpenRead);
  expectStatus(
      fsetstat(session, handle,
               Change().size(0).owner(user.uid, user.gid).permissions(0600).times(5, 6).block()),
      kStatusFailure, "truncate " + file + ": invalid argument");
  expectSameInode(file, before);

  expectOk(fsetstat(session, handle,
                    Change().owner(user.uid, user.gid).permissions(0600).times(5, 6).block()));
  EXPECT_EQ(permissionsOf(file), 0600u);
  expectTimes(file, 5, 6);
  expectOk(session.close(handle));
  session.finish();
  EXPECT_EQ(readLocalFile(file), "0123456789");
}

// Every step, the times included, goes through the open descriptor: once
// the open file has moved to another name, it is still the one that
// changes, and whatever now stands at the name it was opened under is left
// alone, or may be missing.
TEST_F(Fsetstat, ActsOnTheOpenFileAfterItWasRenamed) {
  const std::string& d = dir();
  const std::string opened = d + "/opened";
  const std::string moved = d + "/moved";
  const TestUser user = serverUser();
  createFile(opened, "0123456789", 0644);
  Session& session = startSession();
  const std::string handle = openHandle(session, opened, kOpenRead | kOpenWrite);
  expectOk(session.request([&](uint32_t id) { return renamePacket(id, opened, moved); }));

  // Nothing at the old name.
  expectOk(fsetstat(session, handle, timesBlock(3000, 4000)));
  expectTimes(moved, 3000, 4000);

  // A newcomer at the old name.
  createFile(opened, "newcomer", 0600);
  setLocalTimes(opened, 1000000000, 1100000000);
  const Inode newcomer = inodeOf(opened);
  expectOk(fsetstat(
      session, handle,
      Change().size(4).owner(user.uid, user.gid).permissions(0640).times(5000, 6000).block()));
  const Inode now = inodeOf(moved);
  EXPECT_EQ(now.size, 4);
  EXPECT_EQ(now.mode, S_IFREG | 0640);
  expectTimes(moved, 5000, 6000);
  expectSameInode(opened, newcomer);
  const ReplyPacket attrs = session.fstat(handle);
  ASSERT_EQ(attrs.type, 105) << describe(attrs);
  EXPECT_EQ(parseAttrs(attrs).mtime, 6000u);
  EXPECT_EQ(parseAttrs(attrs).permissions, 0100640u);
  expectOk(session.close(handle));
  session.finish();
  EXPECT_EQ(readLocalFile(moved), "0123");
  EXPECT_EQ(readLocalFile(opened), "newcomer");
}

// Failures through the descriptor still name the path the file was opened
// under, though the file has moved and another file, one the server could
// change, now stands there. The open file belongs to root, so every step
// but the size fails for want of ownership; the size fails as the handle
// is read-only.
TEST_F(Fsetstat, FailuresNameThePathTheFileWasOpenedUnder) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs a file of another user";
  const std::string& d = dir();
  const std::string opened = d + "/theirs";
  const std::string moved = d + "/moved";
  {
    // Created by root and left to root.
    FILE* out = std::fopen(opened.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("root's", out);
    std::fclose(out);
    ASSERT_EQ(chmod(opened.c_str(), 0644), 0);
  }
  setLocalTimes(opened, 1000000000, 1100000000);
  const Inode theirs = inodeOf(opened);
  const TestUser user = serverUser();

  Session& session = startSession();
  const std::string handle = openHandle(session, opened, kOpenRead);
  ASSERT_EQ(rename(opened.c_str(), moved.c_str()), 0);
  createFile(opened, "the server's", 0644);
  setLocalTimes(opened, 1200000000, 1300000000);
  const Inode newcomer = inodeOf(opened);

  struct Case {
    std::string block;
    uint32_t code;
    std::string message;
  };
  const Case cases[] = {
      {sizeBlock(0), kStatusFailure, "truncate " + opened + ": invalid argument"},
      {modeBlock(0600), kStatusPermissionDenied, "chmod " + opened + ": operation not permitted"},
      {ownerBlock(user.uid, user.gid), kStatusPermissionDenied,
       "chown " + opened + ": operation not permitted"},
      {timesBlock(5, 6), kStatusPermissionDenied,
       "chtimes " + opened + ": operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expectStatus(fsetstat(session, handle, c.block), c.code, c.message);
  }
  expectSameInode(moved, theirs);
  expectSameInode(opened, newcomer);
  expectOk(session.close(handle));
  session.finish();
}

// A directory open under a handle takes a mode, its own owner and times;
// a size it cannot take, as its descriptor is not open for writing. The
// handle may come from OPENDIR or from OPEN for reading.
TEST_F(Fsetstat, WorksOnDirectoryHandles) {
  const std::string& d = dir();
  const std::string sub = d + "/sub";
  const TestUser user = serverUser();
  Session& session = startSession();
  for (const bool viaOpendir : {true, false}) {
    SCOPED_TRACE(viaOpendir ? "OPENDIR" : "OPEN");
    makeDirectory(sub, 0755);
    const ReplyPacket opened = viaOpendir ? session.opendir(sub) : session.open(sub, kOpenRead);
    ASSERT_EQ(opened.type, 102) << describe(opened);
    const std::string handle = parseHandle(opened);

    expectOk(fsetstat(session, handle, modeBlock(040700)));
    EXPECT_EQ(inodeOf(sub).mode, S_IFDIR | 0700);
    expectOk(fsetstat(session, handle, ownerBlock(user.uid, user.gid)));
    expectOk(fsetstat(session, handle, timesBlock(1111, 2222)));
    expectTimes(sub, 1111, 2222);
    expectStatus(fsetstat(session, handle, Change().size(0).permissions(0750).block()),
                 kStatusFailure, "truncate " + sub + ": invalid argument");
    EXPECT_EQ(inodeOf(sub).mode, S_IFDIR | 0700);
    expectOk(session.close(handle));
    ASSERT_EQ(rmdir(sub.c_str()), 0);
  }
  session.finish();
}

}  // namespace
}  // namespace marntest
