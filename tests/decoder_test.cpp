/*
 * Checks how the payload of an SFTP request, given with its type byte, becomes one alternative of
 * the Request variant, or nothing. The tests build payloads field by field, decode them, and look
 * at the alternative chosen and at its fields. Tables cover what many kinds share: required
 * fields, one string, two strings, and malformed input; single tests cover attributes, byte order,
 * write data, INIT pairs and extension names. Decoded records view the payload's bytes, so each
 * payload here stays alive until its record has been checked.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sftpserver/base/protocol.h"
#include "sftpserver/wire/request_decoder.h"
#include "tests/packet_builder.h"

namespace sftpserver {
namespace {

using namespace std::string_view_literals;

// A request payload: the fields after the type byte.
using Payload = marntest::PacketBuilder;

// Views the same bytes without copying, so the result lives no longer than they do. The length
// comes from the byte count, which keeps zero bytes inside the text.
std::string_view asText(Bytes bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Each use in a table makes a plain function for one record type, so that cases of different types
// can share a single function pointer type.
template <typename Record>
bool holds(const Request& request) {
  return std::holds_alternative<Record>(request);
}

struct KindCase {
  const char* name;
  uint8_t type;
  // The exact fit matters: with a spare byte at the end, the payload cut by one byte would still
  // decode, and the test of shortened payloads would fail.
  Payload payload;  // holds every required field and nothing more
  bool (*holdsRecord)(const Request&);
};

TEST(DecodeRequestTest, EveryKindDecodesAndEveryShortenedPayloadFails) {
  // The kinds with attributes carry a flags word of 0, which announces no values, so their payload
  // ends there. The unknown extension needs nothing after its name.
  const KindCase cases[] = {
      {"INIT", SSH_FXP_INIT, Payload().u32(3), &holds<InitRequest>},
      {"OPEN", SSH_FXP_OPEN, Payload().u32(1).string("f").u32(SSH_FXF_READ).u32(0),
       &holds<OpenRequest>},
      {"CLOSE", SSH_FXP_CLOSE, Payload().u32(1).string("1"), &holds<CloseRequest>},
      {"READ", SSH_FXP_READ, Payload().u32(1).string("1").u64(0).u32(10), &holds<ReadRequest>},
      {"WRITE", SSH_FXP_WRITE, Payload().u32(1).string("1").u64(0).string("data"),
       &holds<WriteRequest>},
      {"LSTAT", SSH_FXP_LSTAT, Payload().u32(1).string("p"), &holds<LstatRequest>},
      {"FSTAT", SSH_FXP_FSTAT, Payload().u32(1).string("1"), &holds<FstatRequest>},
      {"SETSTAT", SSH_FXP_SETSTAT, Payload().u32(1).string("p").u32(0), &holds<SetstatRequest>},
      {"FSETSTAT", SSH_FXP_FSETSTAT, Payload().u32(1).string("1").u32(0), &holds<FsetstatRequest>},
      {"OPENDIR", SSH_FXP_OPENDIR, Payload().u32(1).string("d"), &holds<OpendirRequest>},
      {"READDIR", SSH_FXP_READDIR, Payload().u32(1).string("1"), &holds<ReaddirRequest>},
      {"REMOVE", SSH_FXP_REMOVE, Payload().u32(1).string("f"), &holds<RemoveRequest>},
      {"MKDIR", SSH_FXP_MKDIR, Payload().u32(1).string("d").u32(0), &holds<MkdirRequest>},
      {"RMDIR", SSH_FXP_RMDIR, Payload().u32(1).string("d"), &holds<RmdirRequest>},
      {"REALPATH", SSH_FXP_REALPATH, Payload().u32(1).string("."), &holds<RealpathRequest>},
      {"STAT", SSH_FXP_STAT, Payload().u32(1).string("p"), &holds<StatRequest>},
      {"RENAME", SSH_FXP_RENAME, Payload().u32(1).string("a").string("b"), &holds<RenameRequest>},
      {"READLINK", SSH_FXP_READLINK, Payload().u32(1).string("l"), &holds<ReadlinkRequest>},
      {"SYMLINK", SSH_FXP_SYMLINK, Payload().u32(1).string("t").string("l"),
       &holds<SymlinkRequest>},
      {"posix-rename", SSH_FXP_EXTENDED,
       Payload().u32(1).string("posix-rename@openssh.com").string("a").string("b"),
       &holds<PosixRenameRequest>},
      {"hardlink", SSH_FXP_EXTENDED,
       Payload().u32(1).string("hardlink@openssh.com").string("a").string("b"),
       &holds<HardlinkRequest>},
      {"statvfs", SSH_FXP_EXTENDED, Payload().u32(1).string("statvfs@openssh.com").string("/"),
       &holds<StatvfsRequest>},
      {"other extension", SSH_FXP_EXTENDED, Payload().u32(1).string("x@example.com"),
       &holds<UnknownExtendedRequest>},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Request> decoded = decodeRequest(c.type, c.payload.bytes());
    // An assertion that stops the test, because reading an empty optional below would be
    // undefined.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(c.holdsRecord(*decoded)) << "decoded as alternative " << decoded->index();

    // Cuts the payload at each length from 0 up to one byte short. CLOSE has 4 bytes of id, 4 of
    // count and 1 of handle, so lengths 0 to 8 must all fail. For a known extension this includes
    // the cut right after its name: that must fail too, and not pass as an unknown extension.
    for (size_t size = 0; size < c.payload.size(); ++size) {
      EXPECT_FALSE(decodeRequest(c.type, c.payload.prefix(size)).has_value())
          << "payload cut to " << size << " of " << c.payload.size() << " bytes";
    }

    // Extra bytes after the last field are ignored (INIT would read them as
    // one more extension pair).
    if (c.type != SSH_FXP_INIT) {
      // A copy, as the payload in the table is const. No count precedes the three bytes, so they
      // belong to no field.
      Payload longer = c.payload;
      longer.raw("xyz");
      const std::optional<Request> withExtra = decodeRequest(c.type, longer.bytes());
      ASSERT_TRUE(withExtra.has_value());
      EXPECT_TRUE(c.holdsRecord(*withExtra));
    }
  }
}

// The text still views the payload that was decoded, so it must be compared before that payload
// goes.
struct IdAndText {
  uint32_t id;
  std::string_view text;
};

// The member to read is a template argument, so handle, path and filename all fit one table. A
// request holding another alternative gives nothing, which the test reports as the wrong kind.
template <typename Record, std::string_view Record::*kText>
std::optional<IdAndText> idAndText(const Request& request) {
  const Record* record = std::get_if<Record>(&request);
  if (record == nullptr) return std::nullopt;
  return IdAndText{record->id, record->*kText};
}

struct OneStringCase {
  const char* name;
  uint8_t type;
  std::string_view extension;  // empty unless the type is SSH_FXP_EXTENDED
  std::optional<IdAndText> (*fields)(const Request&);
};

TEST(DecodeRequestTest, RequestsWithOneString) {
  const OneStringCase cases[] = {
      {"CLOSE", SSH_FXP_CLOSE, "", &idAndText<CloseRequest, &CloseRequest::handle>},
      {"LSTAT", SSH_FXP_LSTAT, "", &idAndText<LstatRequest, &LstatRequest::path>},
      {"FSTAT", SSH_FXP_FSTAT, "", &idAndText<FstatRequest, &FstatRequest::handle>},
      {"OPENDIR", SSH_FXP_OPENDIR, "", &idAndText<OpendirRequest, &OpendirRequest::path>},
      {"READDIR", SSH_FXP_READDIR, "", &idAndText<ReaddirRequest, &ReaddirRequest::handle>},
      {"REMOVE", SSH_FXP_REMOVE, "", &idAndText<RemoveRequest, &RemoveRequest::filename>},
      {"RMDIR", SSH_FXP_RMDIR, "", &idAndText<RmdirRequest, &RmdirRequest::path>},
      {"REALPATH", SSH_FXP_REALPATH, "", &idAndText<RealpathRequest, &RealpathRequest::path>},
      {"STAT", SSH_FXP_STAT, "", &idAndText<StatRequest, &StatRequest::path>},
      {"READLINK", SSH_FXP_READLINK, "", &idAndText<ReadlinkRequest, &ReadlinkRequest::path>},
      {"statvfs", SSH_FXP_EXTENDED, "statvfs@openssh.com",
       &idAndText<StatvfsRequest, &StatvfsRequest::path>},
  };
  // String bytes are taken as they are: a zero byte and a byte that is not
  // UTF-8 included.
  constexpr std::string_view kText = "dir/a\0b\xff"sv;
  for (const OneStringCase& c : cases) {
    SCOPED_TRACE(c.name);
    Payload payload;
    // Four different bytes with the top bit set: a swapped byte order or a sign carried into the
    // id would change the value.
    payload.u32(0xfedcba98);
    // An extended request names its extension between the id and its own fields; the other kinds
    // have no such string.
    if (!c.extension.empty()) payload.string(c.extension);
    payload.string(kText);
    const std::optional<Request> decoded = decodeRequest(c.type, payload.bytes());
    ASSERT_TRUE(decoded.has_value());
    const std::optional<IdAndText> fields = c.fields(*decoded);
    ASSERT_TRUE(fields.has_value()) << "decoded as alternative " << decoded->index();
    EXPECT_EQ(fields->id, 0xfedcba98u);
    EXPECT_EQ(fields->text, kText);
  }
}

struct IdAndTwoTexts {
  uint32_t id;
  std::string_view first;
  std::string_view second;
};

// The members are given in the order their strings have on the wire. For SYMLINK that is the
// target first and then the link, so swapping the two in the decoder fails here.
template <typename Record, std::string_view Record::*kFirst, std::string_view Record::*kSecond>
std::optional<IdAndTwoTexts> idAndTwoTexts(const Request& request) {
  const Record* record = std::get_if<Record>(&request);
  if (record == nullptr) return std::nullopt;
  return IdAndTwoTexts{record->id, record->*kFirst, record->*kSecond};
}

struct TwoStringCase {
  const char* name;
  uint8_t type;
  std::string_view extension;  // empty unless the type is SSH_FXP_EXTENDED
  std::optional<IdAndTwoTexts> (*fields)(const Request&);
};

TEST(DecodeRequestTest, RequestsWithTwoStringsKeepWireOrder) {
  const TwoStringCase cases[] = {
      {"RENAME", SSH_FXP_RENAME, "",
       &idAndTwoTexts<RenameRequest, &RenameRequest::oldPath, &RenameRequest::newPath>},
      {"SYMLINK", SSH_FXP_SYMLINK, "",
       &idAndTwoTexts<SymlinkRequest, &SymlinkRequest::targetPath, &SymlinkRequest::linkPath>},
      {"posix-rename", SSH_FXP_EXTENDED, "posix-rename@openssh.com",
       &idAndTwoTexts<PosixRenameRequest, &PosixRenameRequest::oldPath,
                      &PosixRenameRequest::newPath>},
      {"hardlink", SSH_FXP_EXTENDED, "hardlink@openssh.com",
       &idAndTwoTexts<HardlinkRequest, &HardlinkRequest::oldPath, &HardlinkRequest::newPath>},
  };
  for (const TwoStringCase& c : cases) {
    SCOPED_TRACE(c.name);
    Payload payload;
    payload.u32(42);
    if (!c.extension.empty()) payload.string(c.extension);
    // The two strings differ, so an exchange shows. The second is a count of 0 with no bytes after
    // it, which is a valid string even at the very end of the payload.
    payload.string("first/path").string("");
    const std::optional<Request> decoded = decodeRequest(c.type, payload.bytes());
    ASSERT_TRUE(decoded.has_value());
    const std::optional<IdAndTwoTexts> fields = c.fields(*decoded);
    ASSERT_TRUE(fields.has_value()) << "decoded as alternative " << decoded->index();
    EXPECT_EQ(fields->id, 42u);
    EXPECT_EQ(fields->first, "first/path");
    EXPECT_EQ(fields->second, "");
  }
}

TEST(DecodeRequestTest, OpenKeepsTheAttributeValuesUndecoded) {
  // The values the two flags announce: 8 bytes of size and 4 of permissions, 12 in all. They are
  // added raw below, since no count precedes them on the wire, and must come back as the same 12
  // bytes.
  const Payload attrs = Payload().u64(1234).u32(0644);
  Payload payload;
  payload.u32(9).string("new.txt").u32(SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
  payload.u32(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS).raw(asText(attrs.bytes()));
  const std::optional<Request> decoded = decodeRequest(SSH_FXP_OPEN, payload.bytes());
  ASSERT_TRUE(decoded.has_value());
  // get_if takes a pointer to the variant, hence the address of the optional's value; it gives
  // null for another alternative.
  const auto* open = std::get_if<OpenRequest>(&*decoded);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->id, 9u);
  EXPECT_EQ(open->filename, "new.txt");
  EXPECT_EQ(open->pflags, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
  EXPECT_EQ(open->attrFlags, SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS);
  EXPECT_EQ(asText(open->attrBytes), asText(attrs.bytes()));
}

TEST(DecodeRequestTest, SetstatAndFsetstatKeepTheAttributeValuesUndecoded) {
  // Values short of what the flags announce are still handed on: the handler
  // decides what to make of them.
  const std::string_view kRest = "\x00\x00\x01"sv;
  for (const uint8_t type : {SSH_FXP_SETSTAT, SSH_FXP_FSETSTAT}) {
    SCOPED_TRACE(type == SSH_FXP_SETSTAT ? "SETSTAT" : "FSETSTAT");
    Payload payload;
    payload.u32(5).string("target").u32(SSH_FILEXFER_ATTR_UIDGID).raw(kRest);
    const std::optional<Request> decoded = decodeRequest(type, payload.bytes());
    ASSERT_TRUE(decoded.has_value());
    if (type == SSH_FXP_SETSTAT) {
      const auto* setstat = std::get_if<SetstatRequest>(&*decoded);
      ASSERT_NE(setstat, nullptr);
      EXPECT_EQ(setstat->id, 5u);
      EXPECT_EQ(setstat->path, "target");
      EXPECT_EQ(setstat->attrFlags, SSH_FILEXFER_ATTR_UIDGID);
      EXPECT_EQ(asText(setstat->attrBytes), kRest);
    } else {
      const auto* fsetstat = std::get_if<FsetstatRequest>(&*decoded);
      ASSERT_NE(fsetstat, nullptr);
      EXPECT_EQ(fsetstat->id, 5u);
      EXPECT_EQ(fsetstat->handle, "target");
      EXPECT_EQ(fsetstat->attrFlags, SSH_FILEXFER_ATTR_UIDGID);
      EXPECT_EQ(asText(fsetstat->attrBytes), kRest);
    }
  }
}

TEST(DecodeRequestTest, MkdirReadsOnlyTheFlagsWord) {
  // The flags announce a size that is not there: the values are never read.
  Payload payload;
  // Size and permissions would take 12 bytes, but only 2 follow, so a decoder that tried to read
  // them would reject the packet.
  payload.u32(3).string("newdir").u32(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS);
  payload.raw("\x01\x02");
  const std::optional<Request> decoded = decodeRequest(SSH_FXP_MKDIR, payload.bytes());
  ASSERT_TRUE(decoded.has_value());
  const auto* mkdir = std::get_if<MkdirRequest>(&*decoded);
  ASSERT_NE(mkdir, nullptr);
  EXPECT_EQ(mkdir->id, 3u);
  EXPECT_EQ(mkdir->path, "newdir");
  EXPECT_EQ(mkdir->attrFlags, SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS);
}

TEST(DecodeRequestTest, ReadFieldsAreBigEndian) {
  Payload payload;
  // The bytes of the id and offset all differ, so a wrong order cannot pass: read the other way
  // round, the id would be 0x04030201.
  payload.u32(0x01020304).string("17").u64(0x0102030405060708).u32(32768);
  const std::optional<Request> decoded = decodeRequest(SSH_FXP_READ, payload.bytes());
  ASSERT_TRUE(decoded.has_value());
  const auto* read = std::get_if<ReadRequest>(&*decoded);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->id, 0x01020304u);
  EXPECT_EQ(read->handle, "17");
  EXPECT_EQ(read->offset, 0x0102030405060708u);
  EXPECT_EQ(read->length, 32768u);
}

TEST(DecodeRequestTest, WriteTakesExactlyItsData) {
  Payload payload;
  // The count of 11 decides where the data ends, not the zero byte inside it nor the end of the
  // packet. The offset is the largest 64-bit value and must come through unchanged: the decoder
  // does not judge whether a write there makes sense.
  payload.u32(8).string("2").u64(0xffffffffffffffff).string("hello\0world"sv).raw("trailing");
  const std::optional<Request> decoded = decodeRequest(SSH_FXP_WRITE, payload.bytes());
  ASSERT_TRUE(decoded.has_value());
  const auto* write = std::get_if<WriteRequest>(&*decoded);
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->id, 8u);
  EXPECT_EQ(write->handle, "2");
  EXPECT_EQ(write->offset, 0xffffffffffffffffu);
  EXPECT_EQ(asText(write->data), "hello\0world"sv);
}

TEST(DecodeRequestTest, StatIgnoresBytesAfterThePath) {
  Payload payload;
  // Taken as the count of another string, the four 0xff bytes would ask for far more than is left,
  // so success shows that nothing after the path is read.
  payload.u32(4).string("notes.txt").raw("\xff\xff\xff\xff junk");
  const std::optional<Request> decoded = decodeRequest(SSH_FXP_STAT, payload.bytes());
  ASSERT_TRUE(decoded.has_value());
  const auto* stat = std::get_if<StatRequest>(&*decoded);
  ASSERT_NE(stat, nullptr);
  EXPECT_EQ(stat->id, 4u);
  EXPECT_EQ(stat->path, "notes.txt");
}

TEST(DecodeRequestTest, InitWithExtensionPairs) {
  Payload payload;
  // The second pair is two empty strings, 8 zero bytes, and must still count as a whole pair.
  // Version 6 comes back as sent; the decoder does not choose a version.
  payload.u32(6).string("a@example.com").string("1").string("").string("");
  const std::optional<Request> decoded = decodeRequest(SSH_FXP_INIT, payload.bytes());
  ASSERT_TRUE(decoded.has_value());
  const auto* init = std::get_if<InitRequest>(&*decoded);
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->version, 6u);
}

TEST(DecodeRequestTest, OtherExtensionNamesAreNotMatched) {
  // Each known name is missed by a little: other case, a zero byte more, a letter less, a space
  // more. The match must cover the whole counted name, and a comparison that stopped at a zero
  // byte would wrongly accept the second one.
  const std::string_view names[] = {
      "STATVFS@OPENSSH.COM",
      "statvfs@openssh.com\0"sv,
      "posix-rename@openssh.co",
      "hardlink@openssh.com ",
      "",
  };
  for (const std::string_view name : names) {
    SCOPED_TRACE("name \"" + std::string(name) + "\"");
    // What follows the name is never read, however it looks.
    Payload payload;
    // A count of 0xffffffff with one byte behind it would be refused if it were read as a string.
    payload.u32(77).string(name).u32(0xffffffff).raw("/");
    const std::optional<Request> decoded = decodeRequest(SSH_FXP_EXTENDED, payload.bytes());
    ASSERT_TRUE(decoded.has_value());
    const auto* unknown = std::get_if<UnknownExtendedRequest>(&*decoded);
    ASSERT_NE(unknown, nullptr) << "decoded as alternative " << decoded->index();
    EXPECT_EQ(unknown->id, 77u);
    EXPECT_EQ(unknown->name, name);
  }
}

struct MalformedCase {
  const char* name;
  uint8_t type;
  Payload payload;
};

TEST(DecodeRequestTest, MalformedPacketsAreRejected) {
  // This payload decodes when the type is STAT, so in the cases that share it the type alone must
  // cause the refusal.
  const Payload stat = Payload().u32(1).string("p");
  // INIT has to use up its payload exactly: after the version come whole pairs, so a name without
  // data, or one byte too few for a count, is an error. The counts of 0xffffffff guard the bounds
  // check against wrapping: the string would start at byte 8, and 8 + 0xffffffff in 32 bits is 7,
  // which looks as if it lay inside the 10 bytes of the STAT payload.
  const MalformedCase cases[] = {
      {"type 0", 0, stat},
      {"type 2 (VERSION)", SSH_FXP_VERSION, stat},
      {"type 21", 21, stat},
      {"type 101 (STATUS)", SSH_FXP_STATUS, stat},
      {"type 201 (EXTENDED_REPLY)", SSH_FXP_EXTENDED_REPLY, stat},
      {"type 255", 255, stat},
      {"INIT without version", SSH_FXP_INIT, Payload()},
      {"INIT pair without data", SSH_FXP_INIT, Payload().u32(3).string("a@example.com")},
      {"INIT pair with data cut short", SSH_FXP_INIT,
       Payload()
           .u32(3)
           .string("a@example.com")
           .string("1")
           .string("b@example.com")
           .u32(2)
           .raw("x")},
      {"INIT with a stray byte", SSH_FXP_INIT, Payload().u32(3).raw("\x00"sv)},
      {"WRITE data longer than the packet", SSH_FXP_WRITE,
       Payload().u32(1).string("1").u64(0).u32(11).raw("ten bytes!")},
      {"STAT with count 0xffffffff", SSH_FXP_STAT, Payload().u32(1).u32(0xffffffff).raw("ab")},
      {"OPEN with count 0xffffffff", SSH_FXP_OPEN, Payload().u32(1).u32(0xffffffff).u32(1).u32(0)},
      {"RENAME with one path", SSH_FXP_RENAME, Payload().u32(1).string("a")},
      {"posix-rename with one path", SSH_FXP_EXTENDED,
       Payload().u32(1).string("posix-rename@openssh.com").string("a")},
      {"hardlink with one path", SSH_FXP_EXTENDED,
       Payload().u32(1).string("hardlink@openssh.com").string("a")},
      {"statvfs without path", SSH_FXP_EXTENDED, Payload().u32(1).string("statvfs@openssh.com")},
      {"EXTENDED name longer than the packet", SSH_FXP_EXTENDED,
       Payload().u32(1).u32(20).raw("statvfs")},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeRequest(c.type, c.payload.bytes()).has_value());
  }
}

}  // namespace
}  // namespace sftpserver
