// Open files through the built binary: OPEN, READ, WRITE, CLOSE and FSTAT,
// the handles that name open files, and transfers racing a CLOSE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e_fixture.h"
#include "tests/sftp_test_client.h"

namespace marntest {
namespace {

constexpr uint64_t kOffset2To63 = uint64_t{1} << 63;
constexpr uint64_t kLargestOffset = ~uint64_t{0};
constexpr uint32_t kMaxRead = 32768;

// Bytes that differ from file to file and from offset to offset.
std::string patterned(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = char(generator());
  return bytes;
}

std::vector<uint8_t> openWithBlock(uint32_t id, std::string_view path, uint32_t pflags,
                                   std::string_view block) {
  return PacketBuilder(3).u32(id).string(path).u32(pflags).raw(block).finish();
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    ADD_FAILURE() << "lstat " << path << " failed";
    return 0;
  }
  return info.st_mode;
}

off_t sizeOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    ADD_FAILURE() << "lstat " << path << " failed";
    return -1;
  }
  return info.st_size;
}

using FileHandles = ServerTest;

// Handles count up from 1 per connection, files and directories alike; a
// number is used only by an OPEN that succeeds, and a closed handle stays
// dead.
TEST_F(FileHandles, CountFromOneAndAreNeverReused) {
  const std::string file = dir() + "/f";
  createFile(file, "content");
  Session& session = startSession();

  expectHandle(session.open(file, kOpenRead), "1");
  expectOk(session.close("1"));
  expectStatus(session.close("1"), kStatusFailure, "bad file descriptor");
  expectStatus(session.open(dir() + "/missing", kOpenRead), kStatusNoSuchFile,
               "open " + dir() + "/missing: no such file or directory");
  expectStatus(session.open(file, 0), kStatusFailure, "invalid argument");
  expectHandle(session.open(file, kOpenRead), "2");
  expectHandle(session.open(dir(), kOpenRead), "3");
  expectHandle(session.open(file, kOpenRead | kOpenWrite), "4");
  // The first handle stays dead for every request on a handle.
  expectStatus(session.read("1", 0, 10), kStatusFailure, "bad file descriptor");
  expectStatus(session.fstat("1"), kStatusFailure, "bad file descriptor");
  expectOk(session.close("3"));
  expectHandle(session.open(file, kOpenRead), "5");
  session.finish();
}

// A handle is compared byte for byte: a string that only reads like "1"
// names nothing, and requests with it leave the open "1" alone.
TEST_F(FileHandles, OnlyTheExactStringNamesAnOpenFile) {
  const std::string file = dir() + "/f";
  createFile(file, "0123456789");
  Session& session = startSession();
  expectHandle(session.open(file, kOpenRead | kOpenWrite), "1");

  const std::string wrongHandles[] = {
      "01", "1 ", " 1", "+1", std::string("1\0", 2), "", "2", "-1", "18446744073709551617"};
  for (const std::string& handle : wrongHandles) {
    SCOPED_TRACE("handle \"" + handle + "\"");
    expectStatus(session.read(handle, 0, 4), kStatusFailure, "bad file descriptor");
    expectStatus(session.write(handle, 0, "XXXX"), kStatusFailure, "bad file descriptor");
    expectStatus(session.fstat(handle), kStatusFailure, "bad file descriptor");
    expectStatus(session.close(handle), kStatusFailure, "bad file descriptor");
  }
  expectData(session.read("1", 0, 100), "0123456789");
  expectOk(session.close("1"));
  session.finish();
  EXPECT_EQ(readLocalFile(file), "0123456789");
}

using FileRead = ServerTest;

TEST_F(FileRead, AnswersTheBytesFromTheOffsetOnOrEof) {
  const std::string file = dir() + "/ten";
  createFile(file, "0123456789");
  const std::string negative = "readat " + file + ": negative offset";
  struct Case {
    uint64_t offset;
    uint32_t length;
    std::optional<std::string> data;  // else the status below
    uint32_t code = kStatusOk;
    std::string message = "";
  };
  const Case cases[] = {
      {0, 10, "0123456789"},
      {0, 100, "0123456789"},
      {4, 100, "456789"},
      {9, 1, "9"},
      {3, 2, "34"},
      {10, 1, std::nullopt, kStatusEof, "EOF"},
      {11, 100, std::nullopt, kStatusEof, "EOF"},
      {1000000, kMaxRead, std::nullopt, kStatusEof, "EOF"},
      // Nothing wanted: nothing is read, wherever the offset is.
      {0, 0, ""},
      {10, 0, ""},
      {1000000, 0, ""},
      // Offsets from 2^63 up are negative to the system, even for no bytes.
      {kOffset2To63, 1, std::nullopt, kStatusFailure, negative},
      {kOffset2To63, 0, std::nullopt, kStatusFailure, negative},
      {kLargestOffset, 100, std::nullopt, kStatusFailure, negative},
      {kLargestOffset, 0, std::nullopt, kStatusFailure, negative},
  };
  Session& session = startSession();
  expectHandle(session.open(file, kOpenRead), "1");
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length));
    const ReplyPacket reply = session.read("1", c.offset, c.length);
    if (c.data) {
      expectData(reply, *c.data);
    } else {
      expectStatus(reply, c.code, c.message);
    }
  }
  expectOk(session.close("1"));
  session.finish();
}

TEST_F(FileRead, AnswersAtMost32768BytesPerRequest) {
  const std::string file = dir() + "/large";
  const std::string content = patterned(100000, 1);
  createFile(file, content);
  struct Case {
    uint64_t offset;
    uint32_t length;
    size_t answered;
  };
  const Case cases[] = {
      {0, kMaxRead, kMaxRead},
      {0, kMaxRead + 1, kMaxRead},
      {0, 2 * kMaxRead, kMaxRead},
      {0, 0x80000000u, kMaxRead},
      {0, 0xFFFFFFFFu, kMaxRead},
      {50001, 0xFFFFFFFFu, kMaxRead},
      // Near the end the answer is what is left.
      {90000, 2 * kMaxRead, 10000},
      {99999, 0xFFFFFFFFu, 1},
  };
  Session& session = startSession();
  expectHandle(session.open(file, kOpenRead), "1");
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length));
    expectData(session.read("1", c.offset, c.length), content.substr(c.offset, c.answered));
  }
  session.finish();
}

using FileWrite = ServerTest;

// A WRITE lands at the offset it names, unless its handle was opened to
// append: then it lands at the end of the file, whatever the offset.
TEST_F(FileWrite, StoresTheDataAtTheNamedOffset) {
  Session& session = startSession();

  struct AppendCase {
    uint32_t pflags;
    const char* after;
  };
  const AppendCase appendCases[] = {
      {kOpenWrite | kOpenAppend, "0123456789abcd"},
      // As GNOME's file manager opens a file to append to it.
      {kOpenWrite | kOpenAppend | kOpenCreate, "0123456789abcd"},
      {kOpenRead | kOpenWrite | kOpenAppend, "0123456789abcd"},
      // Without it, each write lands where it says.
      {kOpenWrite, "ab23cd6789"},
  };
  const std::string appended = dir() + "/appended";
  for (const AppendCase& c : appendCases) {
    SCOPED_TRACE("pflags " + std::to_string(c.pflags));
    createFile(appended, "0123456789");
    const std::string handle = parseHandle(session.open(appended, c.pflags));
    expectOk(session.write(handle, 0, "ab"));
    expectOk(session.write(handle, 4, "cd"));
    expectOk(session.close(handle));
    EXPECT_EQ(readLocalFile(appended), c.after);
  }
  // Reading with append is reading: at the offset named.
  expectHandle(session.open(appended, kOpenRead | kOpenAppend), "5");
  expectData(session.read("5", 2, 3), "23c");
  expectStatus(session.write("5", 0, "x"), kStatusFailure,
               "write " + appended + ": bad file descriptor");
  expectOk(session.close("5"));

  // A write past the end fills the gap with zero bytes.
  const std::string gap = dir() + "/gap";
  expectHandle(session.open(gap, kOpenWrite | kOpenCreate | kOpenRead), "6");
  expectOk(session.write("6", 100, "0123456789"));
  expectData(session.read("6", 0, 1000), std::string(100, '\0') + "0123456789");
  // Empty data changes nothing anywhere below 2^63; from there the offset
  // is refused before the data is looked at.
  expectOk(session.write("6", 0, ""));
  expectOk(session.write("6", 5000, ""));
  expectStatus(session.write("6", kOffset2To63, ""), kStatusFailure,
               "writeat " + gap + ": negative offset");
  expectStatus(session.write("6", kLargestOffset, "x"), kStatusFailure,
               "writeat " + gap + ": negative offset");
  expectOk(session.close("6"));
  EXPECT_EQ(readLocalFile(gap), std::string(100, '\0') + "0123456789");

  // Writes may be far larger than one READ answers.
  const std::string big = dir() + "/big";
  const std::string content = patterned(200000, 2);
  expectHandle(session.open(big, kOpenWrite | kOpenCreate | kOpenTruncate), "7");
  expectOk(session.write("7", 0, content));
  expectOk(session.close("7"));
  EXPECT_TRUE(readLocalFile(big) == content);
  session.finish();
}

using FileTransfer = ServerTest;

// READ needs a handle opened with read access and WRITE one with write
// access; the system refuses the other way round.
TEST_F(FileTransfer, TheOpenAccessModeDecidesWhatTheHandleServes) {
  const std::string file = dir() + "/f";
  createFile(file, "0123456789");
  Session& session = startSession();
  expectHandle(session.open(file, kOpenRead), "1");
  expectHandle(session.open(file, kOpenWrite), "2");
  expectHandle(session.open(file, kOpenRead | kOpenWrite), "3");

  expectStatus(session.write("1", 0, "x"), kStatusFailure,
               "write " + file + ": bad file descriptor");
  expectStatus(session.read("2", 0, 10), kStatusFailure, "read " + file + ": bad file descriptor");
  expectOk(session.write("2", 0, "AB"));
  expectOk(session.write("3", 8, "YZ"));
  expectData(session.read("3", 0, 10), "AB234567YZ");
  expectData(session.read("1", 0, 10), "AB234567YZ");
  session.finish();
  EXPECT_EQ(readLocalFile(file), "AB234567YZ");
}

using FileOpen = ServerTest;

TEST_F(FileOpen, RefusesFlagsWithoutReadOrWrite) {
  const std::string file = dir() + "/new";
  Session& session = startSession();
  for (const uint32_t pflags :
       {0u, kOpenAppend, kOpenCreate, kOpenCreate | kOpenTruncate | kOpenAppend,
        kOpenCreate | kOpenExclusive, 0xFFFFFFC0u}) {
    SCOPED_TRACE("pflags " + std::to_string(pflags));
    expectStatus(session.open(file, pflags), kStatusFailure, "invalid argument");
    EXPECT_FALSE(exists(file));
  }
  // Bits beyond the six defined ones are ignored.
  expectHandle(session.open(file, kOpenWrite | kOpenCreate | 0xFFFFFFC0u), "1");
  session.finish();
}

// A new file gets 0644, or the permissions of the request when its block
// holds them (only the 0777 bits), less the server's file-creation mask.
TEST_F(FileOpen, CreationModeComesFromThePermissionsLessTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    std::string block;
    mode_t mode;
  };
  const Case cases[] = {
      {"no attributes", 022, words({0}), 0644},
      {"no attributes, umask 027", 027, words({0}), 0640},
      {"no attributes, umask 0", 0, words({0}), 0644},
      {"set-user-id 0755", 022, words({kAttrPermissions, 04755}), 0755},
      {"0777, umask 0", 0, words({kAttrPermissions, 0777}), 0777},
      {"0666, umask 077", 077, words({kAttrPermissions, 0666}), 0600},
      {"all special bits and a type", 0, words({kAttrPermissions, 0177777}), 0777},
      {"0", 0, words({kAttrPermissions, 0}), 0},
      {"size and times are ignored", 0,
       words({kAttrSize | kAttrUidGid | kAttrPermissions | kAttrTimes, 0, 4096, 0, 0, 0600, 1, 2}),
       0600},
      {"extended pairs are read", 0,
       words({kAttrPermissions | kAttrExtended, 0640, 2}) + sshString("a@b") + sshString("x") +
           sshString("") + sshString(""),
       0640},
      {"bytes after the block", 0, words({kAttrPermissions, 0604}) + "trailing", 0604},
      {"undefined flag bits", 0, words({0x70 | kAttrPermissions, 0460}), 0460},
      // Without the permissions flag the rest of the block is never read.
      {"size flag without its field", 0, words({kAttrSize}), 0644},
      {"extended flag without its count", 0, words({kAttrExtended}), 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.path() + "/new";
    Session session(startIn(dir.path(), c.umask));
    expectHandle(session.request([&](uint32_t id) {
      return openWithBlock(id, file, kOpenWrite | kOpenCreate, c.block);
    }),
                 "1");
    session.finish();
    EXPECT_EQ(modeOf(file), S_IFREG | c.mode);
    EXPECT_EQ(sizeOf(file), 0);
  }
}

// OPEN never changes an existing file's mode; it empties the file only when
// asked to truncate.
TEST_F(FileOpen, ExistingFileKeepsItsModeAndItsContentUnlessTruncated) {
  const std::string file = dir() + "/f";
  createFile(file, "content", 0600);
  Session& session = startSession(0);
  expectHandle(session.open(file, kOpenWrite | kOpenCreate, 0777), "1");
  EXPECT_EQ(readLocalFile(file), "content");
  // The flags reach the system as they are: read access with truncation
  // empties the file.
  expectHandle(session.open(file, kOpenRead | kOpenCreate | kOpenTruncate, 0755), "2");
  EXPECT_EQ(readLocalFile(file), "");
  EXPECT_EQ(modeOf(file), S_IFREG | 0600);
  session.finish();
}

// With the permissions flag set, a block cut short fails the OPEN before
// anything is opened or created, and uses no handle number.
TEST_F(FileOpen, PermissionsBlockCutShortCreatesNothing) {
  const std::string file = dir() + "/new";
  const std::string cutBlocks[] = {
      words({kAttrPermissions}),
      words({kAttrPermissions}) + "\x01\xa4",
      words({kAttrSize | kAttrPermissions, 0, 10}),
      words({kAttrUidGid | kAttrPermissions, 1000}),
      words({kAttrPermissions | kAttrTimes, 0644, 1}),
      words({kAttrPermissions | kAttrExtended, 0644}),
      words({kAttrPermissions | kAttrExtended, 0644, 1}),
      words({kAttrPermissions | kAttrExtended, 0644, 1, 3}) + "ab",
      words({kAttrPermissions | kAttrExtended, 0644, 1}) + sshString("type") + words({2}),
      words({kAttrPermissions | kAttrExtended, 0644, 0xFFFFFFFF}),
  };
  Session& session = startSession();
  for (size_t i = 0; i < std::size(cutBlocks); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    expectStatus(session.request([&](uint32_t id) {
      return openWithBlock(id, file, kOpenWrite | kOpenCreate, cutBlocks[i]);
    }),
                 kStatusFailure, "packet too short");
    EXPECT_FALSE(exists(file));
  }
  expectHandle(session.open(file, kOpenWrite | kOpenCreate), "1");
  session.finish();
}

// A failed OPEN names the local path as the system got it: an absolute
// path exactly as sent.
TEST_F(FileOpen, FailuresNameTheLocalPath) {
  const std::string& d = dir();
  createFile(d + "/exists", "x");
  createFile(d + "/unreadable", "x", 0);
  ASSERT_EQ(mkdir((d + "/readonly").c_str(), 0555), 0);
  giveToServerUser(d + "/readonly");
  ASSERT_EQ(symlink("nowhere", (d + "/dangling").c_str()), 0);
  giveToServerUser(d + "/dangling");
  struct Case {
    std::string path;
    uint32_t pflags;
    uint32_t code;
    std::string cause;
  };
  const Case cases[] = {
      {d + "/missing", kOpenRead, kStatusNoSuchFile, "no such file or directory"},
      {d + "/missing", kOpenWrite | kOpenTruncate, kStatusNoSuchFile, "no such file or directory"},
      {d + "/nodir/new", kOpenWrite | kOpenCreate, kStatusNoSuchFile, "no such file or directory"},
      {d + "/dangling", kOpenRead, kStatusNoSuchFile, "no such file or directory"},
      {d + "/exists", kOpenWrite | kOpenCreate | kOpenExclusive, kStatusFailure, "file exists"},
      {d + "/dangling", kOpenWrite | kOpenCreate | kOpenExclusive, kStatusFailure, "file exists"},
      {d + "/unreadable", kOpenRead, kStatusPermissionDenied, "permission denied"},
      {d + "/unreadable", kOpenWrite, kStatusPermissionDenied, "permission denied"},
      {d + "/readonly/new", kOpenWrite | kOpenCreate, kStatusPermissionDenied, "permission denied"},
      {d, kOpenWrite, kStatusFailure, "is a directory"},
      {d + "/readonly", kOpenRead | kOpenWrite, kStatusFailure, "is a directory"},
      {d + "/exists/", kOpenRead, kStatusFailure, "not a directory"},
      {d + "/exists/x", kOpenRead, kStatusFailure, "not a directory"},
      {d + "//./missing", kOpenRead, kStatusNoSuchFile, "no such file or directory"},
      {d + "/readonly/../missing", kOpenRead, kStatusNoSuchFile, "no such file or directory"},
      {d + std::string("/a\0b", 4), kOpenRead, kStatusFailure, "invalid argument"},
  };
  Session& session = startSession();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expectStatus(session.open(c.path, c.pflags), c.code, "open " + c.path + ": " + c.cause);
  }
  EXPECT_FALSE(exists(d + "/readonly/new"));
  EXPECT_FALSE(exists(d + "/nowhere"));
  // None of the failures used a number.
  expectHandle(session.open(d + "/exists", kOpenRead), "1");
  session.finish();
}

// Relative names are taken against the start directory and cleaned first;
// messages show the resolved path.
TEST_F(FileOpen, RelativeNamesResolveAgainstTheStartDirectory) {
  const std::string& d = dir();
  Session& session = startSession();
  const std::string start = session.server().realpath("");
  const std::string under = start == "/" ? "" : start;
  // Without root the server runs as this user, whose start directory comes
  // from the passwd file; only the messages can be checked then.
  expectStatus(session.open("nosuch", kOpenRead), kStatusNoSuchFile,
               "open " + under + "/nosuch: no such file or directory");
  expectStatus(session.open("a/../b//nosuch/", kOpenRead), kStatusNoSuchFile,
               "open " + under + "/b/nosuch: no such file or directory");
  if (start != d) {
    session.finish();
    GTEST_SKIP() << "the start directory is not the test directory without root";
  }
  createFile(d + "/f", "relative");
  ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
  giveToServerUser(d + "/sub");
  expectHandle(session.open("f", kOpenRead), "1");
  expectData(session.read("1", 0, 100), "relative");
  expectHandle(session.open("sub/../sub/./new", kOpenWrite | kOpenCreate), "2");
  expectOk(session.write("2", 0, "created"));
  expectHandle(session.open("sub//f", kOpenWrite | kOpenCreate | kOpenExclusive), "3");
  expectStatus(session.open("sub/new", kOpenWrite | kOpenCreate | kOpenExclusive), kStatusFailure,
               "open " + d + "/sub/new: file exists");
  expectStatus(session.read("3", 0, 10), kStatusFailure,
               "read " + d + "/sub/f: bad file descriptor");
  session.finish();
  EXPECT_EQ(readLocalFile(d + "/sub/new"), "created");
  EXPECT_TRUE(exists(d + "/sub/f"));
}

// A directory opens for reading only; its handle answers FSTAT and empty
// READs, and a READ for bytes fails.
TEST_F(FileOpen, DirectoryOpensForReadingOnly) {
  const std::string sub = dir() + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0750), 0);
  giveToServerUser(sub);
  chmod(sub.c_str(), 0750);
  Session& session = startSession();
  expectStatus(session.open(sub, kOpenWrite), kStatusFailure, "open " + sub + ": is a directory");
  expectHandle(session.open(sub, kOpenRead), "1");
  const ReplyPacket attrs = session.fstat("1");
  ASSERT_EQ(attrs.type, 105) << describe(attrs);
  EXPECT_EQ(parseAttrs(attrs).permissions, 040750u);
  expectData(session.read("1", 0, 0), "");
  expectData(session.read("1", 12345, 0), "");
  expectStatus(session.read("1", 0, 10), kStatusFailure, "read " + sub + ": is a directory");
  expectStatus(session.read("1", 0, 0xFFFFFFFF), kStatusFailure,
               "read " + sub + ": is a directory");
  expectStatus(session.write("1", 0, "x"), kStatusFailure,
               "write " + sub + ": bad file descriptor");
  expectOk(session.close("1"));
  session.finish();
}

using FileFstat = ServerTest;

// FSTAT answers the open file's attributes in the one block layout: size,
// ids, permissions and times, the access time being the modification time.
TEST_F(FileFstat, ReportsTheOpenFileInA32ByteBlock) {
  const std::string file = dir() + "/f";
  createFile(file, patterned(1234, 3), 0640);
  const timespec times[2] = {{1600000000, 0}, {1500000000, 999999999}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  Session& session = startSession();
  expectHandle(session.open(file, kOpenRead | kOpenWrite), "1");

  ReplyPacket reply = session.fstat("1");
  ASSERT_EQ(reply.type, 105) << describe(reply);
  EXPECT_EQ(reply.payload.size(), 4u + 32u);
  Attributes attrs = parseAttrs(reply);
  EXPECT_EQ(attrs.flags, 0xFu);
  EXPECT_EQ(attrs.blockSize, 32u);
  EXPECT_EQ(attrs.size, 1234u);
  EXPECT_EQ(attrs.uid, serverUser().uid);
  EXPECT_EQ(attrs.gid, serverUser().gid);
  EXPECT_EQ(attrs.permissions, 0100640u);
  EXPECT_EQ(attrs.mtime, 1500000000u);
  EXPECT_EQ(attrs.atime, 1500000000u);

  // Once a WRITE is answered, FSTAT sees its effect.
  expectOk(session.write("1", 5000, "tail"));
  reply = session.fstat("1");
  ASSERT_EQ(reply.type, 105) << describe(reply);
  attrs = parseAttrs(reply);
  EXPECT_EQ(attrs.size, 5004u);
  EXPECT_EQ(attrs.atime, attrs.mtime);
  EXPECT_NE(attrs.mtime, 1500000000u);
  session.finish();
}

using FileClose = ServerTest;

// The input ends with files still open: they are closed without a word to
// the client, and what was written stays written.
TEST_F(FileClose, EndOfInputClosesOpenFilesSilently) {
  const std::string file = dir() + "/f";
  ServerProcess& server = startSession().server();
  expectHandle(server.roundTrip(openPacket(1, file, kOpenWrite | kOpenCreate)), "1");
  // The last requests go without waiting, and the input ends behind them.
  std::vector<uint8_t> stream;
  for (const std::vector<uint8_t>& packet :
       {writePacket(2, "1", 0, "kept"), openPacket(3, dir(), kOpenRead),
        openPacket(4, file, kOpenRead)}) {
    stream.insert(stream.end(), packet.begin(), packet.end());
  }
  server.send(stream);
  server.closeInput();
  std::optional<ReplyPacket> reply = server.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id(), 2u);
  expectOk(*reply);
  for (const char* handle : {"2", "3"}) {
    reply = server.readReply();
    ASSERT_TRUE(reply);
    expectHandle(*reply, handle);
  }
  EXPECT_TRUE(server.readAllOutput().empty());
  const int status = server.wait();
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(server.standardError(), "");
  EXPECT_EQ(readLocalFile(file), "kept");
}

// READs and WRITEs sent right after the CLOSE of their handle, without
// waiting, race the CLOSE on the transfer threads. Each may still complete
// on the file, find the handle gone, or find the file closed under it, but
// none may reach the file that the next OPEN gets, even when that file is
// given the same descriptor number.
TEST_F(FileClose, TransfersRacingACloseNeverReachAnotherFile) {
  constexpr int kFiles = 4;
  constexpr int kRounds = 40;
  constexpr int kReadsBefore = 200;
  constexpr int kLateBeforeOpen = 40;
  constexpr int kLateAfterOpen = 100;
  constexpr size_t kFileSize = 256 * 1024;
  std::vector<std::string> paths, contents;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back(dir() + "/file" + std::to_string(i));
    contents.push_back(patterned(kFileSize, 100 + i));
    createFile(paths.back(), contents.back());
  }

  // What a reply may be.
  enum class Kind {
    kOk,         // SSH_FX_OK
    kBadHandle,  // "bad file descriptor"
    kHandle,     // the handle named ahead
    kData,       // the file's bytes at the offset
    kEarlyRead,  // the bytes, or "bad file descriptor" when run before the OPEN
    kLateRead,   // the bytes, "bad file descriptor" or "file already closed"
    kLateWrite,  // OK, "bad file descriptor" or "file already closed"
    kAttrs,      // any ATTRS reply
    kName,       // any NAME reply
  };
  struct Expected {
    uint32_t id;
    Kind kind;
    std::string handle = "";
    int file = 0;
    uint64_t offset = 0;
    uint32_t length = 0;
  };
  std::mt19937 random(7);
  uint32_t id = 0;
  int handles = 0;
  ServerProcess& server = startSession().server();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int a = round % kFiles, b = (round + 1) % kFiles;
    // Like any client, this one waits for the handle before it reads.
    const std::string first = std::to_string(++handles);
    const ReplyPacket opened = server.roundTrip(openPacket(++id, paths[a], kOpenRead | kOpenWrite));
    EXPECT_EQ(opened.id(), id);
    ASSERT_NO_FATAL_FAILURE(expectHandle(opened, first));

    // From here on nothing waits. Handles are numbered in order, so the
    // next OPEN's handle can be named ahead.
    const std::string second = std::to_string(++handles);
    std::vector<Expected> expected;
    std::vector<uint8_t> stream;
    auto add = [&](Expected e, const auto& build) {
      e.id = ++id;
      const std::vector<uint8_t> packet = build(e.id);
      stream.insert(stream.end(), packet.begin(), packet.end());
      expected.push_back(std::move(e));
    };
    auto addRead = [&](const std::string& handle, int file, Kind kind) {
      const uint32_t length = 1 + random() % 16384;
      const uint64_t offset = random() % (kFileSize - length + 1);
      add({0, kind, handle, file, offset, length},
          [&](uint32_t n) { return readPacket(n, handle, offset, length); });
    };
    auto addLateTransfer = [&](int i) {
      if (i % 8 == 3) {
        // The file's own bytes: a write that still lands leaves it as it was.
        const uint32_t length = 1 + random() % 4096;
        const uint64_t offset = random() % (kFileSize - length + 1);
        add({0, Kind::kLateWrite, first, a, offset, length}, [&](uint32_t n) {
          return writePacket(n, first, offset,
                             std::string_view(contents[a]).substr(offset, length));
        });
      } else {
        addRead(first, a, Kind::kLateRead);
      }
    };
    for (int i = 0; i < kReadsBefore; ++i) addRead(first, a, Kind::kData);
    add({0, Kind::kOk}, [&](uint32_t n) { return closePacket(n, first); });
    // These go to the transfer threads while the CLOSE runs.
    for (int i = 0; i < kLateBeforeOpen; ++i) addLateTransfer(i);
    add({0, Kind::kHandle, second},
        [&](uint32_t n) { return openPacket(n, paths[b], kOpenRead | kOpenWrite); });
    // These run beside the OPEN, which may get the closed file's descriptor
    // number; the reads of the new file may also come before its handle.
    for (int i = 0; i < kLateAfterOpen; ++i) {
      addLateTransfer(i);
      if (i % 4 == 0) addRead(second, b, Kind::kEarlyRead);
    }
    // A second CLOSE of the first handle fails once every transfer before
    // it has ended; the second file then still reads as it was made.
    add({0, Kind::kBadHandle}, [&](uint32_t n) { return closePacket(n, first); });
    for (int i = 0; i < 20; ++i) addRead(second, b, Kind::kData);
    add({0, Kind::kAttrs}, [&](uint32_t n) { return statPacket(n, paths[b]); });
    add({0, Kind::kOk}, [&](uint32_t n) { return closePacket(n, second); });
    add({0, Kind::kName}, [&](uint32_t n) { return realpathPacket(n, paths[a]); });

    pipeline(server, stream, expected.size(), [&](size_t index, const ReplyPacket& reply) {
      const Expected& e = expected[index];
      ASSERT_EQ(reply.id(), e.id) << describe(reply);
      SCOPED_TRACE("request " + std::to_string(e.id) + ", handle " + e.handle);
      const std::string wanted = contents[e.file].substr(e.offset, e.length);
      switch (e.kind) {
        case Kind::kOk: expectOk(reply); break;
        case Kind::kBadHandle: expectStatus(reply, kStatusFailure, "bad file descriptor"); break;
        case Kind::kHandle: expectHandle(reply, e.handle); break;
        case Kind::kAttrs: ASSERT_EQ(reply.type, 105) << describe(reply); break;
        case Kind::kName: ASSERT_EQ(reply.type, 104) << describe(reply); break;
        case Kind::kEarlyRead:
          if (reply.type == 101) {
            expectStatus(reply, kStatusFailure, "bad file descriptor");
            break;
          }
          [[fallthrough]];
        case Kind::kData:
          ASSERT_EQ(reply.type, 103) << describe(reply);
          ASSERT_TRUE(parseData(reply) == wanted) << "wrong bytes";
          break;
        case Kind::kLateRead:
        case Kind::kLateWrite: {
          const bool isRead = e.kind == Kind::kLateRead;
          if (isRead && reply.type == 103) {
            ASSERT_TRUE(parseData(reply) == wanted) << "a late read got bytes of another file";
            break;
          }
          ASSERT_EQ(reply.type, 101) << describe(reply);
          const StatusReply status = parseStatus(reply);
          if (!isRead && status.code == kStatusOk) break;
          const std::string closed =
              std::string(isRead ? "read " : "write ") + paths[e.file] + ": file already closed";
          EXPECT_EQ(status.code, kStatusFailure) << status.message;
          EXPECT_TRUE(status.message == "bad file descriptor" || status.message == closed)
              << status.message;
          break;
        }
      }
    });
    if (HasFatalFailure()) return;
  }
  server.closeInput();
  EXPECT_TRUE(server.readAllOutput().empty());
  const int status = server.wait();
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(server.standardError(), "");
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(readLocalFile(paths[i]) == contents[i]) << paths[i] << " changed";
  }
}

}  // namespace
}  // namespace marntest

namespace marntest {
namespace {

// Writes run concurrently, but whatever a client sends after them sees their
// effect: a truncation, a change of times or a rename sent right behind a
// write, without waiting for its reply, is never undone by that write.
TEST_F(FileWrite, RequestsSentBehindWritesSeeTheirEffect) {
  const std::string path = dir() + "/f";
  Session& session = startSession();
  const std::string handle = parseHandle(session.open(path, kOpenWrite | kOpenCreate));
  ServerProcess& server = session.server();
  for (uint32_t round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::string data = patterned(65536, round);
    const uint32_t mtime = 1'000'000'000 + round;
    const uint32_t base = 1000 + round * 10;
    std::vector<uint8_t> stream;
    for (const std::vector<uint8_t>& packet : {
             writePacket(base, handle, 0, data.substr(0, 32768)),
             writePacket(base + 1, handle, 32768, data.substr(32768)),
             fsetstatPacket(base + 2, handle, encodeAttrs({.size = 1000})),
             setstatPacket(base + 3, path, encodeAttrs({.times = std::pair(mtime, mtime)})),
             statPacket(base + 4, path),
         }) {
      stream.insert(stream.end(), packet.begin(), packet.end());
    }
    server.send(stream);
    for (uint32_t id = base; id < base + 4; ++id) {
      const std::optional<ReplyPacket> reply = server.readReply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->id(), id);
      expectStatus(*reply, kStatusOk, "");
    }
    const std::optional<ReplyPacket> attrs = server.readReply();
    ASSERT_TRUE(attrs);
    EXPECT_EQ(parseAttrs(*attrs).size, 1000u);
    EXPECT_EQ(parseAttrs(*attrs).mtime, mtime);
    EXPECT_EQ(readLocalFile(path), data.substr(0, 1000));
  }
  expectStatus(server.roundTrip(closePacket(9, handle)), kStatusOk, "");
}

}  // namespace
}  // namespace marntest
