#include "sftpserver/requests/status_reply.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sftpserver/base/error.h"
#include "sftpserver/base/protocol.h"
#include "sftpserver/connection/reply_writer.h"
#include "tests/capturing_stream.h"

namespace sftpserver {
namespace {

// The status reply as built, before the writer sets the length field.
std::vector<uint8_t> statusReplyBytes(uint32_t id, uint32_t code, std::string_view message) {
  ByteBuffer bytes;
  ByteWriter out(bytes);
  // Holds the place of the length field, so that the offsets match those of a built reply.
  out.putU32(0);
  out.putU8(SSH_FXP_STATUS);
  out.putU32(id);
  out.putU32(code);
  out.putString(message);
  // The empty language tag still takes four bytes, for its own zero length.
  out.putString("");
  return {bytes.view().begin(), bytes.view().end()};
}

std::vector<uint8_t> bytesOf(const Reply& reply) {
  return {reply.bytes.view().begin(), reply.bytes.view().end()};
}

// The message is expected twice: as the text of the error and as the string inside the reply.
struct ErrorCase {
  const char* name;
  Error error;
  uint32_t code;
  std::string_view message;
};

TEST(StatusReplyTest, ErrorValuesGiveTheirCodeAndText) {
  const ErrorCase cases[] = {
      {"ENOENT", Error::fromErrno(ENOENT), SSH_FX_NO_SUCH_FILE, "no such file or directory"},
      {"EACCES", Error::fromErrno(EACCES), SSH_FX_PERMISSION_DENIED, "permission denied"},
      {"EPERM", Error::fromErrno(EPERM), SSH_FX_PERMISSION_DENIED, "operation not permitted"},
      {"EEXIST", Error::fromErrno(EEXIST), SSH_FX_FAILURE, "file exists"},
      {"EINVAL", Error::fromErrno(EINVAL), SSH_FX_FAILURE, "invalid argument"},
      {"EBADF", Error::fromErrno(EBADF), SSH_FX_FAILURE, "bad file descriptor"},
      {"errno 41", Error::fromErrno(41), SSH_FX_FAILURE, "errno 41"},
      {"remove ENOENT", Error::path("remove", "/home/u/nosuch", ENOENT), SSH_FX_NO_SUCH_FILE,
       "remove /home/u/nosuch: no such file or directory"},
      {"remove EACCES", Error::path("remove", "/home/u/ro/f", EACCES), SSH_FX_PERMISSION_DENIED,
       "remove /home/u/ro/f: permission denied"},
      {"chmod EPERM", Error::path("chmod", "/etc/passwd", EPERM), SSH_FX_PERMISSION_DENIED,
       "chmod /etc/passwd: operation not permitted"},
      {"mkdir EEXIST", Error::path("mkdir", "/home/u/d", EEXIST), SSH_FX_FAILURE,
       "mkdir /home/u/d: file exists"},
      {"remove ENOTEMPTY", Error::path("remove", "/home/u/d", ENOTEMPTY), SSH_FX_FAILURE,
       "remove /home/u/d: directory not empty"},
      {"empty operation word", Error::path("", "/home/u/f", ENOTDIR), SSH_FX_FAILURE,
       " /home/u/f: not a directory"},
      {"plain cause", Error::path("readat", "/p", PlainError::NegativeOffset), SSH_FX_FAILURE,
       "readat /p: negative offset"},
      {"rename EACCES", Error::twoPath("rename", "/home/u/a", "/home/u/b", EACCES), SSH_FX_FAILURE,
       "rename /home/u/a /home/u/b: permission denied"},
      {"link EPERM", Error::twoPath("link", "/home/u/a", "/home/u/b", EPERM), SSH_FX_FAILURE,
       "link /home/u/a /home/u/b: operation not permitted"},
      {"rename ENOENT", Error::twoPath("rename", "/home/u/a", "/home/u/b", ENOENT),
       SSH_FX_NO_SUCH_FILE, "rename /home/u/a /home/u/b: no such file or directory"},
      {"symlink EEXIST", Error::twoPath("symlink", "/home/u/data", "/home/u/l", EEXIST),
       SSH_FX_FAILURE, "symlink /home/u/data /home/u/l: file exists"},
      {"end of file", Error::endOfFile(), SSH_FX_EOF, "EOF"},
      {"unsupported", Error::protocolStatus(SSH_FX_OP_UNSUPPORTED), SSH_FX_OP_UNSUPPORTED,
       "operation unsupported"},
      {"packet too short", Error::plain(PlainError::PacketTooShort), SSH_FX_FAILURE,
       "packet too short"},
      {"negative offset", Error::plain(PlainError::NegativeOffset), SSH_FX_FAILURE,
       "negative offset"},
      {"short write", Error::path("write", "/p", PlainError::UnexpectedEof), SSH_FX_FAILURE,
       "write /p: unexpected EOF"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.text(), c.message);
    EXPECT_EQ(statusCodeFor(c.error), c.code);

    const Reply reply = buildStatusReply(0x01020304, c.error);
    EXPECT_EQ(bytesOf(reply), statusReplyBytes(0x01020304, c.code, c.message));
    EXPECT_EQ(reply.bytes.size(), 21 + c.message.size());
  }
}

// These texts belong to the protocol codes and differ from the errno ones: "no such file" here,
// "no such file or directory" for ENOENT. Codes above SSH_FX_OP_UNSUPPORTED fall back to
// "failure".
TEST(StatusReplyTest, ProtocolStatusTexts) {
  const struct {
    uint32_t code;
    std::string_view text;
  } cases[] = {
      {SSH_FX_OK, "OK"},
      {SSH_FX_EOF, "EOF"},
      {SSH_FX_NO_SUCH_FILE, "no such file"},
      {SSH_FX_PERMISSION_DENIED, "permission denied"},
      {SSH_FX_FAILURE, "failure"},
      {SSH_FX_BAD_MESSAGE, "bad message"},
      {SSH_FX_NO_CONNECTION, "no connection"},
      {SSH_FX_CONNECTION_LOST, "connection lost"},
      {SSH_FX_OP_UNSUPPORTED, "operation unsupported"},
      {9, "failure"},
      {0xffffffff, "failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("code " + std::to_string(c.code));
    EXPECT_EQ(Error::protocolStatus(c.code).text(), c.text);
  }
}

TEST(StatusReplyTest, SuccessIsCodeZeroWithEmptyStrings) {
  const Reply reply = buildStatusReply(0x01020304, Status());
  // Spelled out by hand rather than through statusReplyBytes, so a mistake shared by that helper
  // and the code under test cannot hide.
  const std::vector<uint8_t> want = {
      0,   0, 0, 0,  // length field, set by the writer
      101,           // SSH_FXP_STATUS
      1,   2, 3, 4,  // request id
      0,   0, 0, 0,  // SSH_FX_OK
      0,   0, 0, 0,  // message
      0,   0, 0, 0,  // language tag
  };
  EXPECT_EQ(bytesOf(reply), want);
}

TEST(StatusReplyTest, WrittenSuccessReplyIsTwentyOneBytes) {
  CapturingStream stream;
  ReplyWriter writer(stream);
  Reply reply = buildStatusReply(0x01020304, Status());
  writer.writeAll({&reply, 1});
  // The length field does not count its own four bytes, hence 17 for a reply of 21.
  const std::vector<uint8_t> want = {0, 0, 0, 17, 101, 1, 2, 3, 4, 0, 0,
                                     0, 0, 0, 0,  0,   0, 0, 0, 0, 0};
  EXPECT_EQ(stream.written(), want);
}

TEST(StatusReplyTest, MessageBytesAreCopiedUnchanged) {
  // The explicit length keeps the bytes after the embedded NUL: 9 for "/home/u/a", then NUL, "b"
  // and 0xff make 12. Without it the string would end at the NUL.
  const std::string path("/home/u/a\0b\xff", 12);
  const std::string message = "stat " + path + ": invalid argument";
  Reply reply = buildStatusReply(7, Error::path("stat", path, EINVAL));
  EXPECT_EQ(bytesOf(reply), statusReplyBytes(7, SSH_FX_FAILURE, message));

  CapturingStream stream;
  ReplyWriter writer(stream);
  writer.writeAll({&reply, 1});
  const std::vector<uint8_t>& written = stream.written();
  // Stops the test on a wrong size, because the lines below index into these bytes.
  ASSERT_EQ(written.size(), 21 + message.size());
  // The length is big-endian, and this is its lowest byte. The message has 5 + 12 + 18 = 35 bytes,
  // so the value is 52; a message longer than 238 bytes would no longer fit in this one byte.
  EXPECT_EQ(written[3], 17 + message.size());
  // This 17 is the offset of the message text: 4 length + 1 type + 4 id + 4 code + 4 message
  // length.
  const std::string_view sent(reinterpret_cast<const char*>(written.data()) + 17, message.size());
  EXPECT_EQ(sent, message);
}

// Numbers without a description, whether gaps such as 41 and 58 or values outside 1 to 132, give
// "errno" and the number, with zero and negative ones included. Error::fromErrno must give the
// same text as errnoText.
TEST(ErrnoTextTest, KnownAndUnknownNumbers) {
  const struct {
    int errnum;
    std::string_view text;
  } cases[] = {
      {EPERM, "operation not permitted"},
      {ENOENT, "no such file or directory"},
      {EINTR, "interrupted system call"},
      {EIO, "input/output error"},
      {ENXIO, "no such device or address"},
      {EBADF, "bad file descriptor"},
      {ENOMEM, "cannot allocate memory"},
      {EACCES, "permission denied"},
      {EBUSY, "device or resource busy"},
      {EEXIST, "file exists"},
      {EXDEV, "invalid cross-device link"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {EINVAL, "invalid argument"},
      {ENFILE, "too many open files in system"},
      {EMFILE, "too many open files"},
      {ETXTBSY, "text file busy"},
      {EFBIG, "file too large"},
      {ENOSPC, "no space left on device"},
      {ESPIPE, "illegal seek"},
      {EROFS, "read-only file system"},
      {EMLINK, "too many links"},
      {ENAMETOOLONG, "file name too long"},
      {ENOSYS, "function not implemented"},
      {ENOTEMPTY, "directory not empty"},
      {ELOOP, "too many levels of symbolic links"},
      {73, "RFS specific error"},
      {EOVERFLOW, "value too large for defined data type"},
      {EOPNOTSUPP, "operation not supported"},
      {ESTALE, "stale file handle"},
      {EDQUOT, "disk quota exceeded"},
      {0, "errno 0"},
      {41, "errno 41"},
      {58, "errno 58"},
      {133, "errno 133"},
      {200, "errno 200"},
      {-1, "errno -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("errno " + std::to_string(c.errnum));
    EXPECT_EQ(errnoText(c.errnum), c.text);
    EXPECT_EQ(Error::fromErrno(c.errnum).text(), c.text);
  }
}

// Every number from 1 to 132 except 41 and 58 has a description, lower case
// at the start unless its first word is an abbreviation in capitals.
TEST(ErrnoTextTest, EveryDescribedNumberHasALowerCaseText) {
  for (int errnum = 1; errnum <= 132; ++errnum) {
    if (errnum == 41 || errnum == 58) continue;
    SCOPED_TRACE("errno " + std::to_string(errnum));
    const std::string text = errnoText(errnum);
    // An empty text must stop the test here, since front() below is undefined on an empty string.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text, "errno " + std::to_string(errnum));
    // A view into text, which must therefore outlive it. For a text without a space, find returns
    // npos and the whole text is the first word.
    const std::string_view firstWord = std::string_view(text).substr(0, text.find(' '));
    // A single capital letter is not an abbreviation, so a text starting with "A " would fail the
    // check below.
    bool abbreviation = firstWord.size() > 1;
    for (const char c : firstWord) {
      // Stays true only while each character is a capital: "RFS" passes and is exempt, while
      // "Invalid" drops out at its "n" and is then reported. The cast matters because isupper is
      // undefined for negative char values.
      abbreviation = abbreviation && std::isupper(static_cast<unsigned char>(c));
    }
    if (!abbreviation) {
      EXPECT_FALSE(std::isupper(static_cast<unsigned char>(text.front()))) << text;
    }
  }
}

}  // namespace
}  // namespace sftpserver
