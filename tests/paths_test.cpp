/*
 * Checks how a path sent by a client becomes the path given to the system, and how the system
 * call's outcome becomes a result. The first tests cover the text-only steps: cleaning, anchoring
 * at the root, and joining to the start directory. The REALPATH test then runs these steps both
 * directly and through the request handler. The last tests pass a fake system call to callOnPath
 * and callOnPaths, to see which paths reach it, how often it is called, and what error a failure
 * turns into.
 */
#include "sftpserver/requests/paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sftpserver/base/protocol.h"
#include "sftpserver/requests/system_call.h"
#include "tests/realpath_cases.h"

namespace sftpserver {
namespace {

using namespace std::string_view_literals;

using marntest::visible;

// The views point at string literals, which live as long as the program. A literal with a zero
// byte needs the sv suffix, since without it the view would end at that byte.
struct CleanCase {
  std::string_view path;
  std::string_view want;
};

// A ".." removes the nearest kept name before it. With none left it stays in a relative path and
// vanishes in an absolute one: in "a/../../b" the first ".." cancels "a" and the second stays,
// giving "../b", while "/../../a/../b" gives "/b". A path with nothing left becomes ".", not an
// empty string.
TEST(LexicalCleanTest, CleansTextuallyAndIsIdempotent) {
  const CleanCase cases[] = {
      // Empty results.
      {"", "."},
      {".", "."},
      {"./", "."},
      {"./.", "."},
      {"a/..", "."},
      {"a/b/../..", "."},
      // Runs of "/" and the root.
      {"/", "/"},
      {"//", "/"},
      {"///", "/"},
      {"/.", "/"},
      {"/./", "/"},
      {"a//b", "a/b"},
      {"//a///b//", "/a/b"},
      // "." elements.
      {"a/./b/.", "a/b"},
      {"/a/./b//c", "/a/b/c"},
      {"./a", "a"},
      // ".." applied to the element before it.
      {"a/b/..", "a"},
      {"/a/b/../c", "/a/c"},
      {"/a/../b/", "/b"},
      {"a/./../b", "b"},
      // Leading ".." kept in a relative path...
      {"..", ".."},
      {"../", ".."},
      {"../a", "../a"},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"../a/..", ".."},
      {"../a/../..", "../.."},
      {"a/b/../../..", ".."},
      {"./../a", "../a"},
      // ...and dropped at the root of an absolute one.
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"/../../a/../b", "/b"},
      // Trailing "/".
      {"a/", "a"},
      {"/a/b/", "/a/b"},
      {"a/b/.", "a/b"},
      // Names that only look special; every byte other than "/" is ordinary.
      {"...", "..."},
      {"..a/.b", "..a/.b"},
      {"a./b..", "a./b.."},
      {"~", "~"},
      {"~/..", "."},
      {"a\\b/..", "."},
      {"/a\\..\\b", "/a\\..\\b"},
      {"/a\0b//c"sv, "/a\0b/c"sv},
      {"/a\xff/../b", "/b"},
  };
  for (const CleanCase& c : cases) {
    SCOPED_TRACE("path \"" + visible(c.path) + "\"");
    const std::string clean = lexicalClean(c.path);
    EXPECT_EQ(clean, c.want);
    EXPECT_EQ(lexicalClean(clean), clean) << "cleaning twice changed the result";
  }
}

// The path is treated as if it began at "/", so a relative one gains a leading "/" and its surplus
// ".." elements are dropped: "../../x/../y" becomes "/y". The result is never empty or ".".
TEST(CleanRootedTest, AnchorsAtTheRoot) {
  const CleanCase cases[] = {
      {"/home/u/", "/home/u"},
      {"/home//u/./", "/home/u"},
      {"/home/u", "/home/u"},
      {"relative/dir", "/relative/dir"},
      {"relative/dir/", "/relative/dir"},
      {".", "/"},
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"../x", "/x"},
      {"../../x/../y", "/y"},
      {"a/../..", "/"},
      {"/a/../..", "/"},
      {"..", "/"},
  };
  for (const CleanCase& c : cases) {
    SCOPED_TRACE("path \"" + visible(c.path) + "\"");
    const std::string rooted = cleanRooted(c.path);
    EXPECT_EQ(rooted, c.want);
    EXPECT_EQ(cleanRooted(rooted), rooted);
  }
}

constexpr std::string_view kStart = "/home/u";

// Absolute paths must not be cleaned as text. If lnk is a symbolic link, the system takes
// "/home/u/lnk/.." to the parent of the link's target, while cleaning would give "/home/u". A
// trailing "/" also matters to the system, which then requires a directory.
TEST(ResolvePathTest, AbsolutePathsPassExactlyAsSent) {
  const std::string_view paths[] = {
      "/", "//", "/a/../b/", "/x//", "/f/", "/./a", "/..", "/home/u/lnk/..", "/a\0b/"sv, "/\xff",
  };
  for (const std::string_view path : paths) {
    SCOPED_TRACE("path \"" + visible(path) + "\"");
    EXPECT_EQ(resolvePath(kStart, path), path);
  }
}

// Here ".." does work on the text alone: "lnk/.." gives the start directory whatever lnk is. It
// may also climb out of the start directory, so "../../etc/passwd" gives "/etc/passwd"; joining
// does not confine a client to its start directory.
TEST(ResolvePathTest, RelativePathsAreJoinedToTheStartDirectoryAndCleaned) {
  const CleanCase cases[] = {
      {"", "/home/u"},
      {".", "/home/u"},
      {"./", "/home/u"},
      {"f", "/home/u/f"},
      {"notes.txt/", "/home/u/notes.txt"},
      {"a//b/./c/", "/home/u/a/b/c"},
      {"lnk/..", "/home/u"},
      {"..", "/home"},
      {"../..", "/"},
      {"../../../..", "/"},
      {"../../etc/passwd", "/etc/passwd"},
      {"a/../../x", "/home/x"},
      {"~", "/home/u/~"},
      {"~/x", "/home/u/~/x"},
      {"a\0b"sv, "/home/u/a\0b"sv},
      {"\xff/.", "/home/u/\xff"},
  };
  for (const CleanCase& c : cases) {
    SCOPED_TRACE("path \"" + visible(c.path) + "\"");
    EXPECT_EQ(resolvePath(kStart, c.path), c.want);
  }
}

// The start directory already ends in "/", and the join must not leave a second one.
TEST(ResolvePathTest, RelativePathsUnderTheRootStartDirectory) {
  EXPECT_EQ(resolvePath("/", ""), "/");
  EXPECT_EQ(resolvePath("/", "a"), "/a");
  EXPECT_EQ(resolvePath("/", "../a/"), "/a");
}

// The NAME reply that REALPATH sends for `name`: one entry whose file name and
// long name are both `name`, and an ATTRS block with no attributes.
std::vector<uint8_t> realpathReplyBytes(uint32_t id, std::string_view name) {
  ByteBuffer bytes;
  ByteWriter out(bytes);
  out.putU32(0);  // length field, set by the reply writer
  out.putU8(SSH_FXP_NAME);
  out.putU32(id);
  out.putU32(1);
  out.putString(name);
  out.putString(name);
  out.putU32(0);
  // Copied out, because the buffer is local to this function.
  return {bytes.view().begin(), bytes.view().end()};
}

TEST(HandleRealpathTest, AnswersTheCleanedResolvedPath) {
  const ServerContext context(marntest::kRealpathStart);
  for (const marntest::RealpathCase& c : marntest::kRealpathCases) {
    SCOPED_TRACE("path \"" + visible(c.path) + "\"");
    // Checks the expected answer against the path functions first, so a failure below this line
    // points at the handler or the encoding. The extra lexicalClean matters for absolute paths,
    // which resolvePath leaves as sent.
    EXPECT_EQ(lexicalClean(resolvePath(marntest::kRealpathStart, c.path)), c.answer);

    // The four bytes of the id all differ, so an id echoed in the wrong byte order would show.
    const Reply reply = handleRealpath(context, RealpathRequest{0x0a0b0c0d, c.path});
    const std::vector<uint8_t> bytes(reply.bytes.view().begin(), reply.bytes.view().end());
    // The handler's length field is still 0 at this point, as in the expected bytes.
    EXPECT_EQ(bytes, realpathReplyBytes(0x0a0b0c0d, c.answer));
  }
}

// A stand-in for a system call on one path that records what it was given.
// The first calls fail with the given errno values, in order; later calls
// succeed and return 7.
class FakeCall {
 public:
  explicit FakeCall(std::vector<int> errnos = {}) : errnos_(std::move(errnos)) {}

  // Records the text up to the first zero byte, which is all that a real system call would see.
  int operator()(const char* path) {
    received_.emplace_back(path);
    return next();
  }
  // Adds two entries for each call, so received().size() is twice the number of calls here.
  int operator()(const char* first, const char* second) {
    received_.emplace_back(first);
    received_.emplace_back(second);
    return next();
  }

  // Every path given, in order.
  const std::vector<std::string>& received() const { return received_; }

 private:
  // Follows the convention of system calls: -1 with errno set on failure. On success errno is left
  // alone, so it may still hold the value of an earlier failure.
  int next() {
    const size_t call = calls_++;
    if (call < errnos_.size()) {
      errno = errnos_[call];
      return -1;
    }
    return 7;
  }

  std::vector<int> errnos_;
  std::vector<std::string> received_;
  // Calls made so far, which is also the index of the next errno to fail with.
  size_t calls_ = 0;
};

// As a C string this path would end at the zero byte and name "/home/u/a", a different file, so it
// has to be refused before the call. The length 11 is 9 bytes up to "a", the zero byte and "b".
// The error text keeps the whole path.
TEST(CallOnPathTest, PathWithZeroByteFailsWithEinvalBeforeAnyCall) {
  const std::string path("/home/u/a\0b", 11);
  FakeCall fake;
  // std::ref lets the test read the records from its own object, even if the call is handed on by
  // value.
  const Result<int> result = callOnPath("stat", path, std::ref(fake));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(fake.received().empty());
  EXPECT_EQ(result.error().kind(), Error::Kind::Path);
  EXPECT_EQ(result.error().errnum(), EINVAL);
  EXPECT_EQ(result.error().text(), "stat " + path + ": invalid argument");
}

TEST(CallOnPathTest, PassesThePathAndReturnsTheResult) {
  FakeCall fake;
  const Result<int> result = callOnPath("stat", "/home/u/f", std::ref(fake));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), 7);
  EXPECT_EQ(fake.received(), std::vector<std::string>{"/home/u/f"});
}

TEST(CallOnPathTest, FailureBecomesAPathErrorWithItsErrno) {
  FakeCall fake({EACCES});
  const Result<int> result = callOnPath("remove", "/home/u/ro/f", std::ref(fake));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(fake.received().size(), 1u) << "only EINTR is retried";
  EXPECT_EQ(result.error().kind(), Error::Kind::Path);
  EXPECT_EQ(result.error().errnum(), EACCES);
  EXPECT_EQ(result.error().text(), "remove /home/u/ro/f: permission denied");
}

// The call is repeated for as long as it fails with EINTR: two interruptions and a success make
// three calls. Another errno ends the loop, so EINTR followed by ENOENT makes two calls and
// reports ENOENT.
TEST(CallOnPathTest, RepeatsInterruptedCalls) {
  FakeCall fake({EINTR, EINTR});
  const Result<int> result = callOnPath("stat", "/f", std::ref(fake));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), 7);
  EXPECT_EQ(fake.received().size(), 3u);

  FakeCall failing({EINTR, ENOENT});
  const Result<int> failed = callOnPath("stat", "/f", std::ref(failing));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failing.received().size(), 2u);
  EXPECT_EQ(failed.error().errnum(), ENOENT);
}

TEST(CallOnPathsTest, PathWithZeroByteFailsWithEinvalBeforeAnyCall) {
  const std::string withZero("/home/u/a\0b", 11);
  struct Case {
    std::string first;
    std::string second;
  };
  // The zero byte is tried in each position, since a check of the first path alone would pass the
  // other case on to the call.
  const Case cases[] = {{withZero, "/home/u/b"}, {"/home/u/b", withZero}};
  for (const Case& c : cases) {
    SCOPED_TRACE("rename " + visible(c.first) + " " + visible(c.second));
    FakeCall fake;
    const Result<int> result = callOnPaths("rename", c.first, c.second, std::ref(fake));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(fake.received().empty());
    EXPECT_EQ(result.error().kind(), Error::Kind::TwoPath);
    EXPECT_EQ(result.error().errnum(), EINVAL);
    EXPECT_EQ(result.error().text(), "rename " + c.first + " " + c.second + ": invalid argument");
  }
}

TEST(CallOnPathsTest, PassesBothPathsAndReportsFailuresWithBoth) {
  FakeCall succeeding({EINTR});
  const Result<int> result = callOnPaths("link", "/a", "/b", std::ref(succeeding));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), 7);
  // The interrupted call is repeated with both paths, hence two pairs in the same order.
  EXPECT_EQ(succeeding.received(), (std::vector<std::string>{"/a", "/b", "/a", "/b"}));

  FakeCall failing({EXDEV});
  const Result<int> failed = callOnPaths("rename", "/a", "/mnt/b", std::ref(failing));
  ASSERT_FALSE(failed.ok());
  // Two entries are one call with two paths: EXDEV is not retried.
  EXPECT_EQ(failing.received().size(), 2u);
  EXPECT_EQ(failed.error().kind(), Error::Kind::TwoPath);
  EXPECT_EQ(failed.error().errnum(), EXDEV);
  EXPECT_EQ(failed.error().text(), "rename /a /mnt/b: invalid cross-device link");
}

}  // namespace
}  // namespace sftpserver
