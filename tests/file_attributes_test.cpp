/*
 * Checks the SFTP attribute block in both directions against values worked out by hand. For
 * writing, a struct stat goes through reportAttributes and writeAttributes, and the tests pick
 * 32-bit words out of the result by offset. For reading, a block is put together by hand and given
 * to readAttributes with its flags as a separate argument, so those blocks hold no flags word.
 */
#include "sftpserver/wire/file_attributes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sftpserver/base/protocol.h"
#include "sftpserver/requests/stat_requests.h"

namespace sftpserver {
namespace {

// Returns a copy, since the buffer behind the view ends with this call.
std::vector<uint8_t> written(const struct stat& status) {
  ByteBuffer buffer;
  ByteWriter writer(buffer);
  writeAttributes(writer, reportAttributes(status));
  return {buffer.view().begin(), buffer.view().end()};
}

// The index is not checked: four bytes must exist from `at` on.
uint32_t u32At(const std::vector<uint8_t>& bytes, size_t at) { return loadU32(&bytes[at]); }

TEST(WriteAttributesTest, LayoutOfTheBlock) {
  struct stat status {};
  status.st_mode = S_IFREG | 0640;
  status.st_size = 0x123456789;  // beyond 32 bits
  status.st_uid = 1001;
  status.st_gid = 2002;
  status.st_mtim.tv_sec = 1700000000;
  status.st_mtim.tv_nsec = 999999999;
  status.st_atim.tv_sec = 5;  // never reported
  const std::vector<uint8_t> bytes = written(status);
  // An ASSERT, because the reads below go up to byte 31: 4 bytes of flags, 8 of size, 4 each for
  // uid, gid and permissions, and 4 for each of the two times.
  ASSERT_EQ(bytes.size(), kReportedAttributesSize);
  EXPECT_EQ(u32At(bytes, 0), 0xfu);
  // The high word comes first: 1 at byte 4, then 0x23456789 at byte 8.
  EXPECT_EQ(uint64_t{u32At(bytes, 4)} << 32 | u32At(bytes, 8), 0x123456789u);
  EXPECT_EQ(u32At(bytes, 12), 1001u);
  EXPECT_EQ(u32At(bytes, 16), 2002u);
  EXPECT_EQ(u32At(bytes, 20), 0100640u);
  EXPECT_EQ(u32At(bytes, 24), 1700000000u);  // atime is the modification time
  EXPECT_EQ(u32At(bytes, 28), 1700000000u);
}

TEST(WriteAttributesTest, ModificationTimeModuloTwoToThe32) {
  // The low 32 bits are sent: -1, a second before the epoch, becomes 0xffffffff, and 2^32 + 7
  // becomes 7.
  const struct {
    int64_t seconds;
    uint32_t sent;
  } cases[] = {{0, 0}, {-1, 0xffffffff}, {int64_t{1} << 32, 0}, {(int64_t{1} << 32) + 7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    struct stat status {};
    status.st_mode = S_IFREG;
    status.st_mtim.tv_sec = c.seconds;
    const std::vector<uint8_t> bytes = written(status);
    EXPECT_EQ(u32At(bytes, 24), c.sent);
    EXPECT_EQ(u32At(bytes, 28), c.sent);
  }
}

TEST(WriteAttributesTest, TypeBitsAndModeBits) {
  const struct {
    mode_t mode;
    uint32_t permissions;
  } cases[] = {
      {S_IFREG | 04755, 0104755},
      {S_IFDIR | 01777, 0041777},
      {S_IFLNK | 0777, 0120777},
      {S_IFBLK | 0660, 0060660},
      {S_IFCHR | 0620, 0020620},
      {S_IFIFO | 02644, 0012644},
      {S_IFSOCK | 0755, 0140755},
      {0170000 | 0644, 0100644},  // an unknown type reads as a regular
                                  // file
      {0 | 0600, 0100600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    EXPECT_EQ(reportedPermissions(c.mode), c.permissions);
    struct stat status {};
    status.st_mode = c.mode;
    EXPECT_EQ(u32At(written(status), 20), c.permissions);
  }
}

// Lays each word out with its high byte first: 0644, which is 0x1a4, becomes 00 00 01 a4.
std::vector<uint8_t> bytesOf(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes;
  for (uint32_t word : words) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(uint8_t(word >> shift));
  }
  return bytes;
}

TEST(ReadAttributesTest, ReadsTheAnnouncedFieldsInOrder) {
  ByteBuffer block;
  ByteWriter out(block);
  // The two halves differ, so reading them in the wrong order would give 0x200000001.
  out.putU64(0x100000002);
  out.putU32(10);  // uid
  out.putU32(20);  // gid
  out.putU32(0100755);
  out.putU32(30);  // atime
  out.putU32(40);  // mtime
  out.putU32(2);   // extended pairs
  out.putString("a");
  out.putString("");
  out.putString("xy");
  out.putString("z");
  out.putU8(0xee);  // ignored

  // The low four bits announce size, the uid and gid pair, permissions and the pair of times; the
  // top bit announces the extended pairs.
  const Result<FileAttributes> read = readAttributes(0x8000000f, block.view());
  ASSERT_TRUE(read.ok()) << read.error().text();
  const FileAttributes& a = read.value();
  EXPECT_EQ(a.size, 0x100000002u);
  EXPECT_EQ(a.uid, 10u);
  EXPECT_EQ(a.gid, 20u);
  EXPECT_EQ(a.permissions, 0100755u);
  EXPECT_EQ(a.atime, 30u);
  EXPECT_EQ(a.mtime, 40u);
  ASSERT_EQ(a.extended.size(), 2u);
  EXPECT_EQ(a.extended[0].type, "a");
  EXPECT_EQ(a.extended[0].data, "");
  EXPECT_EQ(a.extended[1].type, "xy");
  EXPECT_EQ(a.extended[1].data, "z");
}

TEST(ReadAttributesTest, OnlyFlaggedFieldsAreReadAndShortBlocksFail) {
  // Each failing block ends inside or just before something its flags announce. In {1, 100, 0} the
  // one pair's first string claims 100 bytes while 4 are left; in {1, 0} the first string is empty
  // and the second has no length.
  const struct {
    const char* name;
    uint32_t flags;
    std::vector<uint8_t> bytes;
    bool ok;
  } cases[] = {
      {"no flags", 0, {}, true},
      {"undefined bits only", 0x7ffffff0, {}, true},
      {"permissions alone", 0x4, bytesOf({0644}), true},
      {"times cut after atime", 0x8, bytesOf({1}), false},
      {"size cut short", 0x1, {0, 0, 0, 0, 0, 0, 0}, false},
      {"gid missing", 0x2, bytesOf({1}), false},
      {"no pairs", 0x80000000, bytesOf({0}), true},
      {"pair count missing", 0x80000000, {}, false},
      {"huge pair count, no pairs", 0x80000000, bytesOf({0xffffffff}), false},
      {"pair data missing", 0x80000000, bytesOf({1, 0}), false},
      {"string longer than the rest", 0x80000000, bytesOf({1, 100, 0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<FileAttributes> read = readAttributes(c.flags, c.bytes);
    EXPECT_EQ(read.ok(), c.ok);
    if (!read.ok()) {
      EXPECT_EQ(read.error().text(), "packet too short");
    }
  }
}

}  // namespace
}  // namespace sftpserver
