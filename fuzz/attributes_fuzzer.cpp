// The ATTRS block in both directions. The input is a flags word (4 bytes,
// big-endian) and the bytes after it, as a request carries them:
// readAttributes must take exactly the fields the flags announce, in the
// protocol's order, and fail with "packet too short" exactly when they do not
// fit. The same bytes, read as the fields of a stat result, go through the
// ATTRS reply writer, whose block must read back as the stat result says.
#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "sftpserver/wire/byte_codec.h"
#include "sftpserver/base/protocol.h"
#include "sftpserver/requests/stat_requests.h"
#include "sftpserver/wire/file_attributes.h"

namespace {

using fuzzing::require;
using sftpserver::Bytes;
using sftpserver::FileAttributes;

// Reads big-endian numbers and strings; a read that does not fit fails.
class Wire {
 public:
  explicit Wire(Bytes bytes) : left_(bytes) {}

  bool u32(uint32_t& out) {
    if (left_.size() < 4) return false;
    out = sftpserver::loadU32(left_.data());
    left_ = left_.subspan(4);
    return true;
  }
  bool u64(uint64_t& out) {
    uint32_t high = 0;
    uint32_t low = 0;
    if (left_.size() < 8 || !u32(high) || !u32(low)) return false;
    out = uint64_t{high} << 32 | low;
    return true;
  }
  bool text(std::string_view& out) {
    uint32_t count = 0;
    if (left_.size() < 4) return false;
    count = sftpserver::loadU32(left_.data());
    if (left_.size() - 4 < count) return false;
    out = {reinterpret_cast<const char*>(left_.data() + 4), count};
    left_ = left_.subspan(4 + count);
    return true;
  }
  size_t left() const { return left_.size(); }

 private:
  Bytes left_;
};

// The block the flags announce, read field by field; false when it does not
// fit in `block`.
bool expectedAttributes(uint32_t flags, Bytes block, FileAttributes& out) {
  using namespace sftpserver;
  Wire in(block);
  if ((flags & SSH_FILEXFER_ATTR_SIZE) && !in.u64(out.size)) return false;
  if ((flags & SSH_FILEXFER_ATTR_UIDGID) && !(in.u32(out.uid) && in.u32(out.gid))) return false;
  if ((flags & SSH_FILEXFER_ATTR_PERMISSIONS) && !in.u32(out.permissions)) return false;
  if ((flags & SSH_FILEXFER_ATTR_ACMODTIME) && !(in.u32(out.atime) && in.u32(out.mtime))) {
    return false;
  }
  if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
    uint32_t count = 0;
    if (!in.u32(count)) return false;
    // Each pair takes at least 8 bytes: a count the rest cannot hold fails
    // without looping over it.
    if (count > in.left() / 8) return false;
    for (uint32_t i = 0; i < count; ++i) {
      FileAttributes::ExtendedPair pair;
      if (!in.text(pair.type) || !in.text(pair.data)) return false;
      out.extended.push_back(pair);
    }
  }
  return true;
}

bool sameView(std::string_view a, std::string_view b) {
  return a.data() == b.data() && a.size() == b.size();
}

void checkReader(uint32_t flags, Bytes block) {
  const sftpserver::Result<FileAttributes> read = sftpserver::readAttributes(flags, block);
  FileAttributes want;
  const bool fits = expectedAttributes(flags, block, want);
  require(read.ok() == fits, "readAttributes accepted a short block or refused a whole one");
  if (!read.ok()) {
    require(read.error().text() == "packet too short", "a short block failed with another error");
    return;
  }
  const FileAttributes& got = read.value();
  require(got.size == want.size && got.uid == want.uid && got.gid == want.gid &&
              got.permissions == want.permissions && got.atime == want.atime &&
              got.mtime == want.mtime,
          "a field read differs from the bytes at its place, or an absent field is not zero");
  require(got.extended.size() == want.extended.size(), "wrong number of extended pairs");
  for (size_t i = 0; i < got.extended.size(); ++i) {
    require(sameView(got.extended[i].type, want.extended[i].type) &&
                sameView(got.extended[i].data, want.extended[i].data),
            "an extended pair is not a view of its bytes in the block");
  }
}

// Takes the input's bytes as numbers, zero once they run out.
class Numbers {
 public:
  explicit Numbers(Bytes bytes) : bytes_(bytes) {}
  uint64_t take(int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      value = value << 8 | (at_ < bytes_.size() ? bytes_[at_] : 0);
      ++at_;
    }
    return value;
  }

 private:
  Bytes bytes_;
  size_t at_ = 0;
};

uint32_t expectedPermissions(uint32_t mode) {
  uint32_t type = mode & S_IFMT;
  switch (type) {
    case S_IFREG:
    case S_IFDIR:
    case S_IFLNK:
    case S_IFBLK:
    case S_IFCHR:
    case S_IFIFO:
    case S_IFSOCK: break;
    default: type = S_IFREG;  // a type the protocol does not know
  }
  return type | (mode & 07777);
}

void checkWriter(Bytes input) {
  using namespace sftpserver;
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

  const Reply reply = buildAttrsReply(id, status);
  const Bytes bytes = reply.bytes.view();
  require(bytes.size() == kReplyHeaderSize + kReportedAttributesSize,
          "an ATTRS reply is not 9 + 32 bytes long");
  require(bytes[4] == SSH_FXP_ATTRS && loadU32(bytes.data() + 5) == id,
          "an ATTRS reply has the wrong type or request id");
  const Bytes block = bytes.subspan(kReplyHeaderSize);
  const uint32_t flags = loadU32(block.data());
  require(flags == (SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID |
                    SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME),
          "a written block does not announce exactly size, ids, permissions and times");
  const Result<FileAttributes> back = readAttributes(flags, block.subspan(4));
  require(back.ok(), "a written block does not read back");
  const uint32_t mtime = uint32_t(uint64_t(status.st_mtim.tv_sec));
  require(back.value().size == uint64_t(status.st_size) && back.value().uid == status.st_uid &&
              back.value().gid == status.st_gid &&
              back.value().permissions == expectedPermissions(status.st_mode) &&
              back.value().mtime == mtime && back.value().atime == mtime &&
              back.value().extended.empty(),
          "a written block does not hold the stat result's values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, size);
  uint32_t flags = 0;
  for (size_t i = 0; i < 4; ++i) flags = flags << 8 | (i < size ? data[i] : 0);
  checkReader(flags, size > 4 ? input.subspan(4) : input.last(0));
  checkWriter(input);
  return 0;
}
