// Requests that change or read names through the built binary: REMOVE,
// RMDIR, MKDIR, RENAME (and its "posix-rename@openssh.com" form), READLINK
// and SYMLINK.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e_fixture.h"
#include "tests/sftp_test_client.h"

namespace marntest {
namespace {

// Sends path requests to a running server session and checks both the reply and the local file
// system, which the tests read directly with lstat and plain file reads. A session is started in a
// temporary directory, and startsIn must confirm that directory before relative paths are sent, or
// the test is skipped. Tables of cases pair each request with its status code and exact message,
// so wording and path spelling count as much as the code. After the requests the tree is inspected
// for effects that should or should not have happened, and finish() then ends the session.
constexpr const char* kNeedsStartDirectory =
    "without root the start directory comes from the account database, not from HOME";

// Relative request paths below are meant against the test directory.
bool startsIn(Session& session, const std::string& directory) {
  // The empty path stands for the start directory. The comparison is by text, so another spelling
  // of the same directory counts as different and makes the caller skip.
  return session.server().realpath("") == directory;
}

// The lstat mode of `path`, 0 when it does not exist.
mode_t modeOf(const std::string& path) {
  // lstat reports on a symbolic link itself, which lets the callers tell a replaced link from one
  // that was followed.
  struct stat info {};
  // Any lstat failure gives 0, not just a missing name. Since 0 carries no file type, isDirectory
  // and isRegular both answer false for it.
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// `prefix` followed by `number` in decimal. Built by appending: GCC 12 at -O3
// reports a false -Wrestrict inside std::string for "n" + std::to_string(i).
std::string numbered(std::string_view prefix, size_t number) {
  // The string_view is copied into an owned string first, because it has no operator+ with
  // std::string to build on.
  std::string name(prefix);
  name += std::to_string(number);
  return name;
}

bool isDirectory(const std::string& path) { return S_ISDIR(modeOf(path)); }
bool isRegular(const std::string& path) { return S_ISREG(modeOf(path)); }

// The text that the server's READLINK answers for `path`, after checking
// the one-entry NAME reply that carries it.
std::string readlinkThroughServer(Session& session, std::string_view path) {
  // The session supplies the request id, so the packet is built inside the callback instead of
  // being passed in ready-made.
  const ReplyPacket reply = session.request([&](uint32_t id) { return readlinkPacket(id, path); });
  // Type 104 is the NAME reply. ASSERT macros need a void function, so failures here are recorded
  // with ADD_FAILURE and an empty string is returned.
  if (reply.type != 104) {
    ADD_FAILURE() << "READLINK " << path << ": " << describe(reply);
    return "";
  }
  const std::vector<NameEntry> entries = parseNameWithEmptyAttrs(reply);
  // This check must come before entries[0] is read, since a reply with no entries would make that
  // access out of range.
  if (entries.size() != 1) {
    ADD_FAILURE() << "READLINK " << path << " answered " << entries.size() << " entries";
    return "";
  }
  EXPECT_EQ(entries[0].longname, entries[0].filename);
  return entries[0].filename;
}

// The content of a file read through the server: OPEN, one READ, CLOSE.
std::string readThroughServer(Session& session, std::string_view path) {
  const ReplyPacket opened = session.open(path, kOpenRead);
  // Type 102 is the HANDLE reply; without it there is no handle to read from or close.
  if (opened.type != 102) {
    ADD_FAILURE() << "OPEN " << path << ": " << describe(opened);
    return "";
  }
  const std::string handle = parseHandle(opened);
  // One READ from offset 0 sees at most 4096 bytes, which is plenty for the few bytes the tests
  // store. An empty file would yield an end-of-file status instead of data and be recorded as a
  // failure below.
  const ReplyPacket data = session.read(handle, 0, 4096);
  std::string content;
  if (data.type == 103) {
    content = parseData(data);
  } else {
    ADD_FAILURE() << "READ " << path << ": " << describe(data);
  }
  // The handle is closed even after a failed READ, so it does not stay open for the rest of the
  // session.
  expectStatus(session.close(handle), kStatusOk, "");
  return content;
}

// A text of exactly `size` bytes that looks like a path.
std::string pathText(size_t size) {
  // The loop adds 8 bytes at a time and may overshoot, so the resize trims the rest. For 127 it
  // stops at 128 and drops the last slash; for 300 it stops at 304 and cuts inside "segment/".
  std::string text;
  while (text.size() < size) text += "segment/";
  text.resize(size);
  return text;
}

using Remove = ServerTest;

// REMOVE and RMDIR are one procedure: either takes away a file, a fifo, a
// symbolic link (never what it points to) or an empty directory.
TEST_F(Remove, EitherRequestRemovesFilesLinksAndEmptyDirectories) {
  for (const bool viaRmdir : {false, true}) {
    SCOPED_TRACE(viaRmdir ? "RMDIR" : "REMOVE");
    // Each request form gets a fresh tree, because the first pass removes the names that the
    // second one needs.
    TempDir dir;
    const std::string& d = dir.path();
    createFile(d + "/file", "x");
    makeDirectory(d + "/empty");
    // The fifo comes from a direct system call rather than from one of the helpers, so handing it
    // to the server's user is a separate step.
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
    giveToServerUser(d + "/fifo");
    createFile(d + "/data", "kept");
    makeDirectory(d + "/target");
    createFile(d + "/target/inside", "kept too");
    // The links cover a file target, a directory target, a target text ending in a slash and a
    // target that does not exist. None of these differences may matter, because the link itself is
    // what goes away.
    makeLink("data", d + "/filelink");
    makeLink("target", d + "/dirlink");
    makeLink(d + "/target/", d + "/slashlink");
    makeLink("nowhere", d + "/dangling");

    Session session(startIn(d));
    if (!startsIn(session, d)) GTEST_SKIP() << kNeedsStartDirectory;
    for (const char* name :
         {"file", "empty", "fifo", "filelink", "dirlink", "slashlink", "dangling"}) {
      SCOPED_TRACE(name);
      const ReplyPacket reply = session.request(
          [&](uint32_t id) { return viaRmdir ? rmdirPacket(id, name) : removePacket(id, name); });
      expectStatus(reply, kStatusOk, "");
      EXPECT_FALSE(exists(d + "/" + name));
    }
    // Both files are reached by links removed above. Their unchanged content shows that neither
    // the links' targets nor anything inside the linked directory was touched.
    EXPECT_EQ(readLocalFile(d + "/data"), "kept");
    EXPECT_EQ(readLocalFile(d + "/target/inside"), "kept too");
    // An absolute path works the same way.
    createFile(d + "/again", "x");
    const std::string again = d + "/again";
    expectStatus(session.request([&](uint32_t id) {
      return viaRmdir ? rmdirPacket(id, again) : removePacket(id, again);
    }),
                 kStatusOk, "");
    EXPECT_FALSE(exists(again));
    session.finish();
  }
}

// A failed removal names the local path (resolved when relative, as sent
// when absolute) and leaves everything in place.
TEST_F(Remove, FailuresNameTheLocalPathAndChangeNothing) {
  for (const bool viaRmdir : {false, true}) {
    SCOPED_TRACE(viaRmdir ? "RMDIR" : "REMOVE");
    TempDir dir;
    const std::string& d = dir.path();
    makeDirectory(d + "/full");
    createFile(d + "/full/inside", "x");
    createFile(d + "/file", "x");
    makeDirectory(d + "/ro");
    createFile(d + "/ro/f", "x");
    makeDirectory(d + "/ro/sub");
    // The mode is dropped only after "f" and "sub" exist. With 0555 an unprivileged user can still
    // look names up, but cannot add or remove entries, which is what the two "ro" cases depend on.
    ASSERT_EQ(chmod((d + "/ro").c_str(), 0555), 0);

    struct Case {
      std::string path;  // as sent
      uint32_t code;
      std::string local;  // as named in the message
      std::string cause;
    };
    // Relative paths are expected back joined to the start directory, while the absolute "//full/"
    // keeps its doubled and trailing slashes. The zero-byte strings need explicit lengths, since
    // construction from a plain literal would stop at the zero. Not every cause has its own code:
    // "not a directory" and "directory not empty" are both plain failures.
    const Case cases[] = {
        {"full", kStatusFailure, d + "/full", "directory not empty"},
        {d + "//full/", kStatusFailure, d + "//full/", "directory not empty"},
        {"nosuch", kStatusNoSuchFile, d + "/nosuch", "no such file or directory"},
        {"file/x", kStatusFailure, d + "/file/x", "not a directory"},
        {"ro/f", kStatusPermissionDenied, d + "/ro/f", "permission denied"},
        {"ro/sub", kStatusPermissionDenied, d + "/ro/sub", "permission denied"},
        // The zero byte must not cut the path short to "file".
        {std::string("file\0x", 6), kStatusFailure, d + std::string("/file\0x", 7),
         "invalid argument"},
    };
    Session session(startIn(d));
    if (!startsIn(session, d)) GTEST_SKIP() << kNeedsStartDirectory;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const ReplyPacket reply = session.request([&](uint32_t id) {
        return viaRmdir ? rmdirPacket(id, c.path) : removePacket(id, c.path);
      });
      // The message begins with "remove" for RMDIR as well, so "full" gives "remove <dir>/full:
      // directory not empty" in both passes.
      expectStatus(reply, c.code, "remove " + c.local + ": " + c.cause);
    }
    EXPECT_EQ(readLocalFile(d + "/full/inside"), "x");
    EXPECT_TRUE(isRegular(d + "/file"));
    EXPECT_TRUE(isRegular(d + "/ro/f"));
    EXPECT_TRUE(isDirectory(d + "/ro/sub"));
    session.finish();
  }
}

// When rmdir finds no directory, the answer is unlink's own failure: here a
// file with another file mounted over it, which is busy.
TEST_F(Remove, ReportsTheUnlinkFailureOfANonDirectory) {
  // One tree can serve both request forms here, because neither of them is expected to remove
  // anything.
  const std::string& d = dir();
  createFile(d + "/source", "s");
  createFile(d + "/busy", "b");
  const std::string busy = d + "/busy";
  // The mount is attempted only as root, thanks to the short circuit. A refused mount, as in a
  // restricted container, also leads to the skip.
  if (!runningAsRoot() ||
      mount((d + "/source").c_str(), busy.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "needs root and the right to bind-mount a file";
  }
  // The destructor undoes the mount on every way out of the test body, including the skip below.
  // It keeps a reference, so `busy` must be declared before it. MNT_DETACH lets the unmount
  // succeed even while the file is still in use.
  struct Unmount {
    const std::string& path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{busy};
  Session& session = startSession();
  if (!startsIn(session, d)) GTEST_SKIP() << kNeedsStartDirectory;
  for (const bool viaRmdir : {false, true}) {
    SCOPED_TRACE(viaRmdir ? "RMDIR" : "REMOVE");
    // rmdir(2) on this file would say "not a directory", while unlink(2) says it is busy.
    // Expecting the second text pins down which of the two errors is reported.
    expectStatus(session.request([&](uint32_t id) {
      return viaRmdir ? rmdirPacket(id, "busy") : removePacket(id, "busy");
    }),
                 kStatusFailure, "remove " + busy + ": device or resource busy");
  }
  // Reading "s" shows the mount is still in place; the covered file itself holds "b".
  EXPECT_EQ(readLocalFile(busy), "s");
  session.finish();
}

using Mkdir = ServerTest;

// A new directory gets 0755 less the server's file-creation mask; whatever
// the ATTRS block announces is never applied.
TEST_F(Mkdir, Creates0755LessTheUmaskWhateverTheAttributesAsk) {
  // Each entry is a trace label and the raw attribute bytes appended to the request. Four zero
  // bytes form a complete block, because flags of 0 announce no fields.
  const std::vector<std::pair<std::string, std::string>> blocks = {
      {"flags 0 alone", std::string(4, '\0')},
      {"permissions 0700", encodeAttrs({.permissions = 0700})},
      {"permissions 0777", encodeAttrs({.permissions = 0777})},
      {"permissions 01777", encodeAttrs({.permissions = 01777})},
      {"every field", encodeAttrs({.size = 5,
                                   .owner = std::pair<uint32_t, uint32_t>{0, 0},
                                   .permissions = 04777,
                                   .times = std::pair<uint32_t, uint32_t>{1, 2},
                                   .extended = {{"name", "value"}}})},
      // Announced fields that are missing are not read either.
      {"permissions announced, not sent",
       [] {
         // The flags are a big-endian 32-bit number, so index 3 is the low byte, and 0x04
         // announces permissions. No mode follows, so a server that tried to read the field would
         // run out of data.
         std::string block = encodeAttrs({});
         block[3] = '\x04';  // the low byte of the flags
         return block;
       }()},
  };
  // The mask is handed over when the session starts, so each value needs its own session. The new
  // directory lets the names n0, n1 and so on be used again.
  for (const mode_t umask : {mode_t(022), mode_t(077), mode_t(0)}) {
    // Spells the mask in octal, one digit for each three bits: 077 gives the digits 0, 7, 7 and
    // the label "umask 0077".
    SCOPED_TRACE("umask 0" + std::to_string(umask >> 6) + std::to_string((umask >> 3) & 7) +
                 std::to_string(umask & 7));
    TempDir dir;
    const std::string& d = dir.path();
    Session session(startIn(d, umask));
    if (!startsIn(session, d)) GTEST_SKIP() << kNeedsStartDirectory;
    for (size_t i = 0; i < blocks.size(); ++i) {
      SCOPED_TRACE(blocks[i].first);
      const std::string name = numbered("n", i);
      expectStatus(
          session.request([&](uint32_t id) { return mkdirPacket(id, name, blocks[i].second); }),
          kStatusOk, "");
      struct stat info {};
      ASSERT_EQ(lstat((d + "/" + name).c_str(), &info), 0);
      // Masks 022 and 0 both leave 0755, while 077 leaves 0700. Comparing the whole mode also
      // catches the sticky and set-user-ID bits that some blocks ask for. With mask 0, a requested
      // 0777 could not be hidden by the mask.
      EXPECT_EQ(info.st_mode, S_IFDIR | (0755 & ~umask));
      EXPECT_EQ(info.st_uid, serverUser().uid);
      // 2 is the modification time sent by the "every field" block, so seeing it here would mean
      // the times had been applied.
      EXPECT_NE(info.st_mtim.tv_sec, 2);
    }
    session.finish();
  }
}

TEST_F(Mkdir, FailuresNameTheLocalPathAndCreateNothing) {
  const std::string& d = dir();
  makeDirectory(d + "/dir");
  createFile(d + "/file", "x");
  makeLink("nowhere", d + "/dangling");
  // The directory stays empty, so it can be created read-only at once, with no later chmod.
  makeDirectory(d + "/ro", 0555);

  struct Case {
    std::string path;
    uint32_t code;
    std::string local;
    std::string cause;
  };
  // mkdir(2) does not follow a link in the last position, so even a dangling link counts as an
  // existing name. No case is expected to change the tree, so they can share one session and run
  // in any order.
  const Case cases[] = {
      {"dir", kStatusFailure, d + "/dir", "file exists"},
      {"file", kStatusFailure, d + "/file", "file exists"},
      {"dangling", kStatusFailure, d + "/dangling", "file exists"},
      {d + "//dir/", kStatusFailure, d + "//dir/", "file exists"},
      {"missing/n", kStatusNoSuchFile, d + "/missing/n", "no such file or directory"},
      {"file/n", kStatusFailure, d + "/file/n", "not a directory"},
      {"ro/n", kStatusPermissionDenied, d + "/ro/n", "permission denied"},
      {std::string("n\0x", 3), kStatusFailure, d + std::string("/n\0x", 4), "invalid argument"},
  };
  Session& session = startSession();
  if (!startsIn(session, d)) GTEST_SKIP() << kNeedsStartDirectory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expectStatus(session.request([&](uint32_t id) { return mkdirPacket(id, c.path); }), c.code,
                 "mkdir " + c.local + ": " + c.cause);
  }
  EXPECT_TRUE(isRegular(d + "/file"));
  // The dangling link must still be a link; a server that followed it could have created "nowhere"
  // instead of failing.
  EXPECT_TRUE(linkText(d + "/dangling").has_value());
  EXPECT_FALSE(exists(d + "/ro/n"));
  // "n" would appear if the path with the zero byte had been cut short there.
  EXPECT_FALSE(exists(d + "/n"));
  session.finish();
}

// SSH_FXP_RENAME and "posix-rename@openssh.com" share their rules: a target
// that is not a directory is replaced, a directory never is.
TEST(Rename, BothRequestFormsReplaceNonDirectoriesAndRefuseDirectories) {
  // One row describes a complete scenario. Both callbacks receive the row's own base directory,
  // and `from` and `to` are spelled relative to it, whatever form is finally sent.
  struct Case {
    std::string what;
    std::function<void(const std::string&)> setup;  // fills a fresh directory
    std::string from, to;                           // below that directory
    bool absolute;                                  // sent as absolute paths, else relative ones
    uint32_t code;
    std::string cause;  // for a failure
    std::function<void(const std::string&)> check;
  };
  const auto file = [](const std::string& path, const char* content) { createFile(path, content); };
  // The setup lambdas capture `file` by reference, and the table stores copies of them. That holds
  // because the table lives in the same scope and does not outlast `file`.
  const auto withAB = [&](const std::string& b) {
    file(b + "/a", "A");
    file(b + "/b", "B");
  };
  // "d" has content and "e" is empty, so the rows can show that an empty directory is refused as a
  // target too, although rename(2) alone would let one directory replace it.
  const auto withDirectories = [&](const std::string& b) {
    file(b + "/a", "A");
    makeDirectory(b + "/d");
    file(b + "/d/inside", "I");
    makeDirectory(b + "/e");
  };
  // Serves both the refused requests and the successful renames of a directory onto itself, as
  // each must leave the same tree.
  const auto unchangedDirectories = [](const std::string& b) {
    EXPECT_EQ(readLocalFile(b + "/a"), "A");
    EXPECT_EQ(readLocalFile(b + "/d/inside"), "I");
    EXPECT_TRUE(isDirectory(b + "/e"));
  };
  const auto withLinks = [&](const std::string& b) {
    file(b + "/a", "A");
    makeDirectory(b + "/t");
    file(b + "/t/inside", "I");
    makeLink("t", b + "/dirlink");
    file(b + "/f", "F");
    makeLink("f", b + "/filelink");
  };
  const Case cases[] = {
      {"file onto a new name", withAB, "a", "c", false, kStatusOk, "",
       [](const std::string& b) {
         EXPECT_FALSE(exists(b + "/a"));
         EXPECT_EQ(readLocalFile(b + "/c"), "A");
       }},
      {"file onto a file", withAB, "a", "b", false, kStatusOk, "",
       [](const std::string& b) {
         EXPECT_FALSE(exists(b + "/a"));
         EXPECT_EQ(readLocalFile(b + "/b"), "A");
       }},
      {"file onto a file, absolute", withAB, "a", "b", true, kStatusOk, "",
       [](const std::string& b) {
         EXPECT_FALSE(exists(b + "/a"));
         EXPECT_EQ(readLocalFile(b + "/b"), "A");
       }},
      {"file onto its own name", withAB, "a", "a", false, kStatusOk, "",
       [](const std::string& b) { EXPECT_EQ(readLocalFile(b + "/a"), "A"); }},
      {"file onto another name of itself",
       [&](const std::string& b) {
         file(b + "/a", "A");
         // A fatal assertion in this lambda returns only from the lambda, so the main loop checks
         // for it after calling setup.
         ASSERT_EQ(link((b + "/a").c_str(), (b + "/b").c_str()), 0);
       },
       "a", "b", false, kStatusOk, "",
       [](const std::string& b) {
         // Both names survive: rename(2) does nothing and reports success when the old and new
         // names are hard links to the same file.
         EXPECT_EQ(readLocalFile(b + "/a"), "A");
         EXPECT_EQ(readLocalFile(b + "/b"), "A");
       }},
      {"file onto an empty directory", withDirectories, "a", "e", false, kStatusFailure,
       "file exists", unchangedDirectories},
      {"directory onto an empty directory", withDirectories, "d", "e", false, kStatusFailure,
       "file exists", unchangedDirectories},
      {"directory onto a non-empty directory", withDirectories, "e", "d", false, kStatusFailure,
       "file exists", unchangedDirectories},
      {"directory onto its own name", withDirectories, "d", "d", false, kStatusFailure,
       "file exists", unchangedDirectories},
      {"directory onto its own name, absolute", withDirectories, "d", "d", true, kStatusFailure,
       "file exists", unchangedDirectories},
      // Absolute paths reach the system uncleaned: two strings for one
      // directory are handed to rename(2), which leaves it alone.
      {"directory onto itself through a doubled slash", withDirectories, "d", "/d", true, kStatusOk,
       "", unchangedDirectories},
      {"directory onto itself with a trailing slash", withDirectories, "d", "d/", true, kStatusOk,
       "", unchangedDirectories},
      {"directory onto itself with a trailing slash, relative", withDirectories, "d", "d/", false,
       kStatusFailure, "file exists", unchangedDirectories},
      {"directory into itself", withDirectories, "d", "d/sub", false, kStatusFailure,
       "invalid argument", unchangedDirectories},
      {"directory onto a file", withDirectories, "d", "a", false, kStatusFailure, "not a directory",
       unchangedDirectories},
      {"missing name onto a directory", withDirectories, "nosuch", "e", false, kStatusNoSuchFile,
       "no such file or directory", unchangedDirectories},
      {"missing name onto a new name", withAB, "nosuch", "c", false, kStatusNoSuchFile,
       "no such file or directory", [](const std::string& b) { EXPECT_FALSE(exists(b + "/c")); }},
      {"file onto a link to a directory", withLinks, "a", "dirlink", false, kStatusOk, "",
       [](const std::string& b) {
         // The link itself was replaced. Had it been followed, "dirlink" would still be a link and
         // the file would have landed inside "t".
         EXPECT_TRUE(isRegular(b + "/dirlink"));
         EXPECT_EQ(readLocalFile(b + "/dirlink"), "A");
         EXPECT_EQ(readLocalFile(b + "/t/inside"), "I");
       }},
      {"file onto a link to a file", withLinks, "a", "filelink", false, kStatusOk, "",
       [](const std::string& b) {
         EXPECT_TRUE(isRegular(b + "/filelink"));
         EXPECT_EQ(readLocalFile(b + "/filelink"), "A");
         EXPECT_EQ(readLocalFile(b + "/f"), "F");
       }},
      {"link onto a file", withLinks, "filelink", "a", false, kStatusOk, "",
       [](const std::string& b) {
         // The link moves with its text untouched, so "a" now holds "f" rather than the content of
         // "f".
         EXPECT_EQ(linkText(b + "/a"), "f");
         EXPECT_FALSE(exists(b + "/filelink"));
         EXPECT_EQ(readLocalFile(b + "/f"), "F");
       }},
      {"link to a directory onto a file", withLinks, "dirlink", "f", false, kStatusOk, "",
       [](const std::string& b) {
         EXPECT_EQ(linkText(b + "/f"), "t");
         EXPECT_EQ(readLocalFile(b + "/t/inside"), "I");
       }},
      {"file in a directory the user may not write",
       [&](const std::string& b) {
         // The read-only directory is filled before its mode changes. The row expects the general
         // failure code with "permission denied", unlike a removal, where the same cause has its
         // own code. A missing name keeps its own code in both.
         makeDirectory(b + "/ro");
         file(b + "/ro/a", "A");
         ASSERT_EQ(chmod((b + "/ro").c_str(), 0555), 0);
       },
       "ro/a", "ro/b", false, kStatusFailure, "permission denied",
       [](const std::string& b) {
         EXPECT_EQ(readLocalFile(b + "/ro/a"), "A");
         EXPECT_FALSE(exists(b + "/ro/b"));
       }},
      {"zero byte in the old path", withAB, std::string("a\0b", 3), "c", false, kStatusFailure,
       "invalid argument",
       [](const std::string& b) {
         // A path cut at the zero byte would name the existing "a", and the rename to "c" would
         // succeed. These two checks would show that.
         EXPECT_EQ(readLocalFile(b + "/a"), "A");
         EXPECT_FALSE(exists(b + "/c"));
       }},
      {"zero byte in the new path", withAB, "a", std::string("c\0d", 3), false, kStatusFailure,
       "invalid argument",
       [](const std::string& b) {
         // Here a cut path would be plain "c", so a move of "a" to that name is what must not have
         // happened.
         EXPECT_EQ(readLocalFile(b + "/a"), "A");
         EXPECT_FALSE(exists(b + "/c"));
       }},
  };

  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "posix-rename@openssh.com" : "SSH_FXP_RENAME");
    TempDir dir;
    const std::string& d = dir.path();
    Session session(startIn(d));
    if (!startsIn(session, d)) GTEST_SKIP() << kNeedsStartDirectory;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.what);
      const std::string caseName = "case" + std::to_string(i);
      // All rows of a pass share one session and start directory, so each gets a numbered
      // subdirectory. Leftovers of one row cannot then collide with the next.
      const std::string base = d + "/" + caseName;
      makeDirectory(base);
      c.setup(base);
      // Stops the whole test when a setup failed, since the request would then meet a tree other
      // than the one the row describes.
      if (HasFatalFailure()) return;
      // What is sent, and the local path that a message names: relative
      // paths are joined to the start directory and cleaned.
      const auto sent = [&](const std::string& path) {
        // The row "d" to "d/" is sent as "<base>/d/" when absolute and as "caseN/d/" when
        // relative.
        return c.absolute ? base + "/" + path : caseName + "/" + path;
      };
      const auto local = [&](const std::string& path) {
        std::string joined = base + "/" + path;
        // Only the trailing slash needs cleaning, as no relative row has a doubled slash or dots.
        // For "d/" the relative form becomes "<base>/d", the same string as the old path, which is
        // why that row is refused while its absolute twin succeeds.
        if (!c.absolute && joined.back() == '/') joined.pop_back();
        return joined;
      };
      const std::string from = sent(c.from);
      const std::string to = sent(c.to);
      const ReplyPacket reply = session.request([&](uint32_t id) {
        return extended ? extendedPacket(id, "posix-rename@openssh.com", {from, to})
                        : renamePacket(id, from, to);
      });
      // A success carries an empty message. A failure names both paths, old before new, such as
      // "rename <base>/a <base>/e: file exists".
      expectStatus(reply, c.code,
                   c.code == kStatusOk
                       ? ""
                       : "rename " + local(c.from) + " " + local(c.to) + ": " + c.cause);
      c.check(base);
    }
    session.finish();
  }
}

using Readlink = ServerTest;

// The link text comes back byte for byte, whatever its length around the
// sizes where a reading buffer would have to grow.
TEST_F(Readlink, AnswersTheStoredTextExactly) {
  // The texts include a doubled slash, a backslash and bytes that are not valid UTF-8, so any
  // cleaning, escaping or re-encoding on the way back would show.
  std::vector<std::string> texts = {"../x", "data",    "/abs//path/",
                                    ".",    "a b\\c~", std::string("\xff\xfe odd", 6)};
  // Sizes just below, at and just above powers of two expose a text cut by one byte. 4095 is the
  // longest link text Linux accepts.
  for (const size_t size : {127, 128, 129, 255, 256, 257, 300, 511, 512, 513, 4095}) {
    texts.push_back(pathText(size));
  }
  const std::string& d = dir();
  // The links are made locally, so this test does not depend on the server's own SYMLINK handling.
  for (size_t i = 0; i < texts.size(); ++i) makeLink(texts[i], d + "/" + numbered("l", i));
  Session& session = startSession();
  if (!startsIn(session, d)) GTEST_SKIP() << kNeedsStartDirectory;
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("link text of " + std::to_string(texts[i].size()) + " bytes");
    EXPECT_EQ(readlinkThroughServer(session, numbered("l", i)), texts[i]);
  }
  EXPECT_EQ(readlinkThroughServer(session, d + "/l0"), "../x");
  session.finish();
}

TEST_F(Readlink, FailuresNameTheLocalPath) {
  const std::string& d = dir();
  createFile(d + "/file", "x");
  makeDirectory(d + "/dir");
  makeDirectory(d + "/closed");
  makeLink("x", d + "/closed/lnk");
  // Mode 0 removes search permission, so the link inside can no longer be reached. It had to be
  // created first for the same reason.
  ASSERT_EQ(chmod((d + "/closed").c_str(), 0), 0);
  makeLink("x", d + "/lnk");

  struct Case {
    std::string path;
    uint32_t code;
    std::string local;
    std::string cause;
  };
  // readlink(2) calls a file or directory that is not a link an invalid argument. In the last row
  // "lnk" does exist, so a path cut at the zero byte would succeed instead of failing.
  const Case cases[] = {
      {"file", kStatusFailure, d + "/file", "invalid argument"},
      {"dir", kStatusFailure, d + "/dir", "invalid argument"},
      {d + "//file", kStatusFailure, d + "//file", "invalid argument"},
      {"nosuch", kStatusNoSuchFile, d + "/nosuch", "no such file or directory"},
      {"closed/lnk", kStatusPermissionDenied, d + "/closed/lnk", "permission denied"},
      {std::string("lnk\0x", 5), kStatusFailure, d + std::string("/lnk\0x", 6), "invalid argument"},
  };
  Session& session = startSession();
  if (!startsIn(session, d)) GTEST_SKIP() << kNeedsStartDirectory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expectStatus(session.request([&](uint32_t id) { return readlinkPacket(id, c.path); }), c.code,
                 "readlink " + c.local + ": " + c.cause);
  }
  session.finish();
}

using Symlink = ServerTest;

// The link path is resolved like any path; the target is stored exactly as
// the client sent it, relative or absolute, never joined or cleaned.
TEST_F(Symlink, StoresTheTargetExactlyAsSent) {
  // "~" must not expand to a home directory, and "./a/../b//" must keep its dots and slashes. Most
  // of the targets do not exist, which symlink(2) does not mind.
  const std::vector<std::string> targets = {
      "data",        "../x",        "/abs//path/", ".",      "./a/../b//",
      "..",          "~",           "sub/",        "a b\\c", std::string("\xff\xfe", 2),
      pathText(300), pathText(4095)};
  const std::string& d = dir();
  makeDirectory(d + "/sub");
  Session& session = startSession();
  if (!startsIn(session, d)) GTEST_SKIP() << kNeedsStartDirectory;
  for (size_t i = 0; i < targets.size(); ++i) {
    const std::string& target = targets[i];
    // Shortens the trace, since one target is 4095 bytes long.
    SCOPED_TRACE(target.substr(0, 40));
    // Alternately relative and absolute link paths, some in a subdirectory.
    const std::string name = (i % 3 == 2 ? "sub/l" : "l") + std::to_string(i);
    const std::string link = i % 2 == 0 ? name : d + "/" + name;
    // The target goes before the link path in this call; swapping the two would create a link at
    // the target's name.
    expectStatus(session.request([&](uint32_t id) { return symlinkPacket(id, target, link); }),
                 kStatusOk, "");
    // The text is read twice, directly from disk and then through the server, so a matching error
    // in SYMLINK and READLINK cannot cancel out.
    EXPECT_EQ(linkText(d + "/" + name), target);
    EXPECT_EQ(readlinkThroughServer(session, link), target);
    struct stat info {};
    // lstat is needed here because the owner of the link itself is wanted, and many of the targets
    // lead nowhere.
    ASSERT_EQ(lstat((d + "/" + name).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, serverUser().uid);
  }
  session.finish();
}

// A relative target is read from the directory the link sits in, so a link
// made in a subdirectory reaches the file beside it, not one in the start
// directory.
TEST_F(Symlink, RelativeTargetsLeadFromTheLinksOwnDirectory) {
  const std::string& d = dir();
  // All three files have different content, so the text read back tells which one a link reached.
  // "data" exists both here and in "sub" to make a wrong starting point visible.
  createFile(d + "/data", "top");
  createFile(d + "/x", "parent");
  makeDirectory(d + "/sub");
  createFile(d + "/sub/data", "inner");
  Session& session = startSession();
  if (!startsIn(session, d)) GTEST_SKIP() << kNeedsStartDirectory;
  struct Case {
    std::string target, link, content;
  };
  // An absolute link path does not change how its target is read: "data" stored in
  // "<dir>/sub/absolute" still leads to "sub/data", hence "inner".
  const Case cases[] = {
      {"data", "lnk", "top"},
      {"data", "sub/lnk", "inner"},
      {"../x", "sub/up", "parent"},
      {"data", d + "/sub/absolute", "inner"},
      {"sub/data", d + "//down", "inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    expectStatus(session.request([&](uint32_t id) { return symlinkPacket(id, c.target, c.link); }),
                 kStatusOk, "");
    EXPECT_EQ(readThroughServer(session, c.link), c.content);
    const ReplyPacket attrs = session.stat(c.link);
    ASSERT_EQ(attrs.type, 105) << describe(attrs);
    // The size must be that of the file, not of the link. The first link's text "data" has 4 bytes
    // while "top" has 3, and the two lengths differ in every row.
    EXPECT_EQ(parseAttrs(attrs).size, c.content.size());
  }
  session.finish();
}

// A failure names the target as sent and the local link path; a link that
// could not be made leaves nothing behind.
TEST_F(Symlink, FailuresNameTheTargetAsSentAndTheLocalLinkPath) {
  const std::string& d = dir();
  // An existing link with its own text makes a replaced link detectable afterwards.
  makeLink("old", d + "/lnk");
  createFile(d + "/file", "F");
  makeDirectory(d + "/dir");
  makeDirectory(d + "/ro", 0555);

  struct Case {
    std::string target, link;
    uint32_t code;
    std::string local;  // the link path as named in the message
    std::string cause;
  };
  // Only the link path is resolved in the message, so the fourth row expects "symlink ../t
  // <dir>//file: file exists". The empty target leaves two spaces in a row after "symlink". The
  // zero-byte rows put the byte once in the target and once in the link path.
  const Case cases[] = {
      {"data", "lnk", kStatusFailure, d + "/lnk", "file exists"},
      {"data", "file", kStatusFailure, d + "/file", "file exists"},
      {"data", "dir", kStatusFailure, d + "/dir", "file exists"},
      {"../t", d + "//file", kStatusFailure, d + "//file", "file exists"},
      // symlink(2) refuses an empty target.
      {"", "empty", kStatusNoSuchFile, d + "/empty", "no such file or directory"},
      {"data", "nodir/l", kStatusNoSuchFile, d + "/nodir/l", "no such file or directory"},
      {"data", "file/l", kStatusFailure, d + "/file/l", "not a directory"},
      // A two-path error: the permission failure is code 4, not 3.
      {"data", "ro/l", kStatusFailure, d + "/ro/l", "permission denied"},
      {std::string("da\0ta", 5), "z", kStatusFailure, d + "/z", "invalid argument"},
      {"data", std::string("z\0y", 3), kStatusFailure, d + std::string("/z\0y", 4),
       "invalid argument"},
  };
  Session& session = startSession();
  if (!startsIn(session, d)) GTEST_SKIP() << kNeedsStartDirectory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " -> " + c.link);
    expectStatus(session.request([&](uint32_t id) { return symlinkPacket(id, c.target, c.link); }),
                 c.code, "symlink " + c.target + " " + c.local + ": " + c.cause);
  }
  EXPECT_EQ(linkText(d + "/lnk"), "old");
  EXPECT_EQ(readLocalFile(d + "/file"), "F");
  EXPECT_TRUE(isDirectory(d + "/dir"));
  // "/z" answers for both zero-byte rows: the first names "z" directly, and the second would
  // create it if its link path were cut short.
  for (const char* absent : {"/empty", "/z", "/ro/l"}) {
    EXPECT_FALSE(exists(d + absent)) << absent;
  }
  session.finish();
}

}  // namespace
}  // namespace marntest
