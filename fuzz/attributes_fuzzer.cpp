// The ATTRS block in both directions. The input is a flags word (4 bytes,
// big-endian) and the bytes after it, as a request carries them:
// readAttributes must take exactly the fields the flags announce, in the
// protocol's order, and fail with "packet too short" exactly when they do not
// fit. The expected fields come from a walk over byte offsets written here
// from the format alone, sharing nothing with the reader it checks. The same
// input bytes, read as the fields of a stat result, go through the ATTRS
// reply writer, whose bytes must equal the reply built here field by field.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "sftpserver/requests/stat_requests.h"
#include "sftpserver/wire/file_attributes.h"
#include "tests/packet_builder.h"

namespace {

using fuzzing::require;

// The flag bits of an ATTRS block and the type of the ATTRS reply, as the
// format numbers them.
constexpr uint32_t kFlagSize = 0x00000001;
constexpr uint32_t kFlagOwner = 0x00000002;
constexpr uint32_t kFlagPermissions = 0x00000004;
constexpr uint32_t kFlagTimes = 0x00000008;
constexpr uint32_t kFlagExtended = 0x80000000;
constexpr uint8_t kAttrsReplyType = 105;

// Where a string lies in the block: its first byte after the count, and
// its length.
struct Span {
  size_t offset;
  size_t length;
};

// What a block holds, or that it ends before the fields its flags announce.
struct Walked {
  bool complete = false;
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t permissions = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
  std::vector<Span> extended;  // type, data, type, data, ...
};

// Walks `block` by offset: each field is taken only when all of its bytes lie
// before `size`, and the walk stops short at the first one that does not.
Walked walkBlock(uint32_t flags, const uint8_t* block, size_t size) {
  Walked out;
  size_t at = 0;
  // The next `width` bytes as a big-endian number, when there are that many.
  auto number = [&](size_t width, uint64_t& value) {
    if (size - at < width) return false;
    value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | block[at + i];
    at += width;
    return true;
  };
  uint64_t first = 0;
  uint64_t second = 0;
  if (flags & kFlagSize) {
    if (!number(8, first)) return out;
    out.size = first;
  }
  if (flags & kFlagOwner) {
    if (!number(4, first) || !number(4, second)) return out;
    out.uid = uint32_t(first);
    out.gid = uint32_t(second);
  }
  if (flags & kFlagPermissions) {
    if (!number(4, first)) return out;
    out.permissions = uint32_t(first);
  }
  if (flags & kFlagTimes) {
    if (!number(4, first) || !number(4, second)) return out;
    out.atime = uint32_t(first);
    out.mtime = uint32_t(second);
  }
  if (flags & kFlagExtended) {
    uint64_t pairs = 0;
    if (!number(4, pairs)) return out;
    // Every string takes at least its 4-byte count, so however large the
    // count, the walk stops within size / 4 strings.
    for (uint64_t string = 0; string < 2 * pairs; ++string) {
      uint64_t length = 0;
      if (!number(4, length) || size - at < length) return out;
      out.extended.push_back({at, size_t(length)});
      at += size_t(length);
    }
  }
  out.complete = true;
  return out;
}

bool viewAt(std::string_view view, const uint8_t* block, Span where) {
  return reinterpret_cast<const uint8_t*>(view.data()) == block + where.offset &&
         view.size() == where.length;
}

void checkReader(uint32_t flags, sftpserver::Bytes block) {
  const sftpserver::Result<sftpserver::FileAttributes> read =
      sftpserver::readAttributes(flags, block);
  const Walked want = walkBlock(flags, block.data(), block.size());
  require(read.ok() == want.complete,
          "readAttributes accepted a short block or refused a whole one");
  if (!read.ok()) {
    require(read.error().text() == "packet too short", "a short block failed with another error");
    return;
  }
  const sftpserver::FileAttributes& got = read.value();
  require(got.size == want.size, "the size differs from the bytes at its place");
  require(got.uid == want.uid && got.gid == want.gid,
          "the owner or group differs from the bytes at its place");
  require(got.permissions == want.permissions,
          "the permissions differ from the bytes at their place");
  require(got.atime == want.atime && got.mtime == want.mtime,
          "a time differs from the bytes at its place");
  require(2 * got.extended.size() == want.extended.size(), "wrong number of extended pairs");
  for (size_t i = 0; i < got.extended.size(); ++i) {
    require(viewAt(got.extended[i].type, block.data(), want.extended[2 * i]) &&
                viewAt(got.extended[i].data, block.data(), want.extended[2 * i + 1]),
            "an extended pair is not a view of its bytes in the block");
  }
}

// Takes the input's bytes as numbers, zero once they run out.
class Numbers {
 public:
  explicit Numbers(sftpserver::Bytes bytes) : bytes_(bytes) {}
  uint64_t take(int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      value = value << 8 | (at_ < bytes_.size() ? bytes_[at_] : 0);
      ++at_;
    }
    return value;
  }

 private:
  sftpserver::Bytes bytes_;
  size_t at_ = 0;
};

// The permissions word for a mode: the file type when the format knows it
// (a regular file otherwise), then the set-id, sticky and access bits.
uint32_t expectedPermissions(uint32_t mode) {
  const uint32_t type = mode & S_IFMT;
  const bool known = type == S_IFREG || type == S_IFDIR || type == S_IFLNK || type == S_IFBLK ||
                     type == S_IFCHR || type == S_IFIFO || type == S_IFSOCK;
  return (known ? type : S_IFREG) | (mode & 07777);
}

void checkWriter(sftpserver::Bytes input) {
  Numbers numbers(input);
  const uint32_t id = uint32_t(numbers.take(4));
  struct stat status {};
  status.st_size = off_t(numbers.take(8));
  status.st_uid = uid_t(numbers.take(4));
  status.st_gid = gid_t(numbers.take(4));
  status.st_mode = mode_t(numbers.take(4));
  status.st_mtim.tv_sec = time_t(numbers.take(8));
  status.st_mtim.tv_nsec = long(numbers.take(4) % 1000000000);
  status.st_atim.tv_sec = time_t(numbers.take(8));

  // Both times carry the modification time, modulo 2^32.
  const uint32_t mtime = uint32_t(uint64_t(status.st_mtim.tv_sec));
  const marntest::PacketBuilder want =
      marntest::PacketBuilder(kAttrsReplyType)
          .u32(id)
          .u32(kFlagSize | kFlagOwner | kFlagPermissions | kFlagTimes)
          .u64(uint64_t(status.st_size))
          .u32(status.st_uid)
          .u32(status.st_gid)
          .u32(expectedPermissions(status.st_mode))
          .u32(mtime)
          .u32(mtime);

  const sftpserver::Reply reply = sftpserver::buildAttrsReply(id, status);
  const sftpserver::Bytes bytes = reply.bytes.view();
  require(bytes.size() == 4 + want.size(), "an ATTRS reply is not 9 + 32 bytes long");
  // The length field is filled in when the reply is written; everything
  // after it is final.
  const sftpserver::Bytes body = bytes.subspan(4);
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == want.bytes()[i]) continue;
    if (i < 5) fuzzing::fail("an ATTRS reply has the wrong type or request id");
    if (i < 9)
      fuzzing::fail("a written block does not announce exactly size, ids, permissions and times");
    fuzzing::fail("a written block does not hold the stat result's values");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const sftpserver::Bytes input(data, size);
  uint32_t flags = 0;
  for (size_t i = 0; i < 4; ++i) flags = flags << 8 | (i < size ? data[i] : 0);
  checkReader(flags, size > 4 ? input.subspan(4) : input.last(0));
  checkWriter(input);
  return 0;
}
