#include "reply_check.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "sftpserver/base/protocol.h"
#include "sftpserver/wire/byte_codec.h"
#include "sftpserver/wire/packet_reader.h"
#include "sftpserver/wire/request_decoder.h"

namespace fuzzing {
namespace {

using namespace sftpserver;

// The answer a request may get, decided by its kind.
enum class Answer : uint8_t {
  kVersion,     // INIT
  kStatus,      // a status reply only
  kHandle,      // OPEN, OPENDIR
  kData,        // READ
  kAttrs,       // STAT, LSTAT, FSTAT
  kListing,     // READDIR
  kSingleName,  // READLINK
  kRealpath,    // never fails: a one-entry NAME
  kStatvfs,     // statvfs@openssh.com
};

// A read or write, kept to check that a read sees the writes sent before it.
struct Transfer {
  bool write = false;
  std::string handle;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::vector<uint8_t> data;  // what a write sends
  // A write that failed: it may have stored part of its bytes, so what its
  // range holds is not known.
  bool failed = false;
};

// Anything else that may change what a file holds (OPEN may truncate,
// SETSTAT and FSETSTAT may change the size). Reads and writes sent after it
// are not ordered after it: they may run before it, while it runs, or
// after it, up to the next request that is neither a read nor a write,
// which starts only once the change and every transfer before it is done.
struct ContentChange {};

// CLOSE: transfers sent after it on the same handle may run before or
// after it, so they may find the handle or not.
struct HandleClosed {
  std::string handle;
};

struct Expected {
  Answer answer;
  uint32_t id = 0;
  uint32_t readLength = 0;
  std::variant<std::monostate, Transfer, ContentChange, HandleClosed> effect = {};
};

// The answer each kind of request may get.
struct ExpectationOf {
  Expected operator()(const InitRequest&) const { return {Answer::kVersion}; }
  Expected operator()(const OpenRequest& r) const {
    // Only a truncation changes what an open file holds.
    if (r.pflags & SSH_FXF_TRUNC) return {Answer::kHandle, r.id, 0, ContentChange{}};
    return {Answer::kHandle, r.id};
  }
  Expected operator()(const SetstatRequest& r) const {
    return {Answer::kStatus, r.id, 0, ContentChange{}};
  }
  Expected operator()(const FsetstatRequest& r) const {
    return {Answer::kStatus, r.id, 0, ContentChange{}};
  }
  Expected operator()(const CloseRequest& r) const {
    return {Answer::kStatus, r.id, 0, HandleClosed{std::string(r.handle)}};
  }
  Expected operator()(const WriteRequest& r) const {
    return {Answer::kStatus, r.id, 0,
            Transfer{true, std::string(r.handle), r.offset, r.data.size(),
                     std::vector<uint8_t>(r.data.begin(), r.data.end())}};
  }
  Expected operator()(const OpendirRequest& r) const { return {Answer::kHandle, r.id}; }
  Expected operator()(const ReadRequest& r) const {
    return {Answer::kData, r.id, r.length,
            Transfer{false, std::string(r.handle), r.offset, r.length, {}}};
  }
  Expected operator()(const StatRequest& r) const { return {Answer::kAttrs, r.id}; }
  Expected operator()(const LstatRequest& r) const { return {Answer::kAttrs, r.id}; }
  Expected operator()(const FstatRequest& r) const { return {Answer::kAttrs, r.id}; }
  Expected operator()(const ReaddirRequest& r) const { return {Answer::kListing, r.id}; }
  Expected operator()(const ReadlinkRequest& r) const { return {Answer::kSingleName, r.id}; }
  Expected operator()(const RealpathRequest& r) const { return {Answer::kRealpath, r.id}; }
  Expected operator()(const StatvfsRequest& r) const { return {Answer::kStatvfs, r.id}; }
  // Everything else answers with a status alone.
  template <typename Record>
  Expected operator()(const Record& r) const {
    return {Answer::kStatus, r.id};
  }
};

// The replies the requests read must get, and whether the input ended at a
// packet boundary with every packet decoded.
std::vector<Expected> expectedReplies(std::span<const uint8_t> input, bool& wholeInput) {
  std::vector<Expected> expected;
  InputStream stream(input);
  PacketReader packets(stream);
  for (;;) {
    Packet packet;
    const ReadOutcome outcome = packets.next(packet);
    wholeInput = outcome == ReadOutcome::kEndOfInput;
    if (outcome != ReadOutcome::kPacket) break;
    const std::optional<Request> request = decodeRequest(packet);
    if (!request) break;
    expected.push_back(std::visit(ExpectationOf{}, *request));
  }
  return expected;
}

// Skips an ATTRS block as this server writes it: flags 0 alone, or flags
// 0xF with its 28 bytes of fields and a known file type.
bool readWrittenBlock(ByteReader& in, bool full) {
  uint32_t flags = 0;
  if (!in.readU32(flags)) return false;
  if (!full) return flags == 0;
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t permissions = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
  if (flags != 0xF || !in.readU64(size) || !in.readU32(uid) || !in.readU32(gid) ||
      !in.readU32(permissions) || !in.readU32(atime) || !in.readU32(mtime)) {
    return false;
  }
  switch (permissions & 0170000) {
    case 0100000:
    case 0040000:
    case 0120000:
    case 0060000:
    case 0020000:
    case 0010000:
    case 0140000: break;
    default: return false;
  }
  return (permissions & ~0177777u) == 0 && atime == mtime;
}

// The body of one reply after its type byte; `handles` counts the handles
// handed out so far.
// `outcome` gets the status code, or SSH_FX_OK for any other reply, and
// `data` the data of a DATA reply.
void checkReply(const Expected& want, uint8_t type, ByteReader in, uint64_t& handles,
                uint32_t& outcome, std::span<const uint8_t>& data) {
  outcome = SSH_FX_OK;
  if (want.answer == Answer::kVersion) {
    uint32_t version = 0;
    std::string_view names[3];
    std::string_view data;
    require(type == SSH_FXP_VERSION, "INIT was not answered with VERSION");
    require(in.readU32(version) && version == 3, "VERSION does not offer version 3");
    for (std::string_view& name : names) {
      require(in.readString(name) && in.readString(data), "VERSION ends inside an extension");
    }
    require(names[0] == kHardlinkExtension && names[1] == kPosixRenameExtension &&
                names[2] == kStatvfsExtension && in.empty(),
            "VERSION does not offer exactly the three extensions");
    return;
  }

  uint32_t id = 0;
  require(type != SSH_FXP_VERSION && in.readU32(id), "a reply is too short for its request id");
  require(id == want.id, "a reply does not carry the id of the request in its arrival place");
  if (type == SSH_FXP_STATUS) {
    uint32_t code = 0;
    std::string_view message;
    std::string_view language;
    require(want.answer != Answer::kRealpath, "REALPATH failed");
    require(in.readU32(code) && code <= SSH_FX_OP_UNSUPPORTED, "a status code is out of range");
    require(in.readString(message) && in.readString(language) && in.empty(),
            "a status reply does not hold exactly a message and a language tag");
    require(code != SSH_FX_OK || want.answer == Answer::kStatus,
            "a request that answers with data got SSH_FX_OK");
    outcome = code;
    return;
  }
  switch (want.answer) {
    case Answer::kHandle: {
      std::string_view handle;
      require(type == SSH_FXP_HANDLE && in.readString(handle) && in.empty(),
              "OPEN or OPENDIR answered neither a handle nor a status");
      require(handle == std::to_string(++handles), "handles do not count up from 1");
      return;
    }
    case Answer::kData: {
      require(type == SSH_FXP_DATA && in.readBytes(data) && in.empty(),
              "READ answered neither data nor a status");
      require(data.size() <= 32768 && data.size() <= want.readLength,
              "READ answered more than it may");
      return;
    }
    case Answer::kAttrs:
      require(type == SSH_FXP_ATTRS && readWrittenBlock(in, true) && in.empty(),
              "a STAT request answered neither a full ATTRS block nor a status");
      return;
    case Answer::kStatvfs: {
      uint64_t field = 0;
      require(type == SSH_FXP_EXTENDED_REPLY, "statvfs answered neither its reply nor a status");
      for (int i = 0; i < 11; ++i) require(in.readU64(field), "the statvfs reply is short");
      require(in.empty(), "the statvfs reply is long");
      return;
    }
    case Answer::kListing:
    case Answer::kSingleName:
    case Answer::kRealpath: {
      uint32_t count = 0;
      require(type == SSH_FXP_NAME && in.readU32(count),
              "a NAME request answered neither a NAME nor a status");
      const bool listing = want.answer == Answer::kListing;
      require(listing ? count <= 128 : count == 1, "a NAME reply has the wrong entry count");
      for (uint32_t i = 0; i < count; ++i) {
        std::string_view name;
        std::string_view longName;
        require(in.readString(name) && in.readString(longName) && readWrittenBlock(in, listing),
                "a NAME entry is malformed");
        if (listing) {
          require(!name.empty() && name != "." && name != ".." &&
                      name.find('/') == std::string_view::npos && !longName.empty(),
                  "a listed entry has an impossible name");
        } else {
          require(name == longName, "a one-entry NAME has a long name unlike its name");
        }
      }
      require(in.empty(), "a NAME reply has bytes after its entries");
      return;
    }
    case Answer::kVersion:
    case Answer::kStatus: fail("a request answered with a status only got another reply");
  }
}

// The writes since the last change of another kind, in the order sent.
// Transfers that overlap, where one writes, take effect in the order sent,
// whichever handles they come through; so a byte that the latest write
// covering it wrote through the read's own handle, and stored, must read
// back as written. Where another handle wrote it last, the two handles may
// name different files, and where the latest write failed, it may or may
// not have stored the byte: neither is checked.
class WrittenBytes {
 public:
  // Bytes from `from` up to `to`.
  struct Range {
    uint64_t from;
    uint64_t to;
  };

  void apply(const Expected& want, uint32_t outcome, std::span<const uint8_t> data) {
    if (std::holds_alternative<ContentChange>(want.effect)) {
      writes_.clear();
      changing_ = true;
      return;
    }
    const Transfer* transfer = std::get_if<Transfer>(&want.effect);
    if (transfer == nullptr) {
      // Neither a read nor a write: it starts once every request before it
      // is done, a change of content included. Writes through a handle
      // closed keep their place: the bytes they wrote stay in the file.
      changing_ = false;
      if (const auto* closed = std::get_if<HandleClosed>(&want.effect)) {
        closed_.push_back(closed->handle);
      }
      return;
    }
    // What transfers find while a change may still be under way is not
    // known, and writes_ stays empty until it is over.
    if (changing_) return;
    // Transfers sent after a CLOSE of their handle may run before or after
    // it: what a read finds is not known, whatever its reply. A write that
    // succeeded all the same changed the file, which another handle may
    // read, and one that failed may have changed part of it, as any write.
    const bool closed =
        std::find(closed_.begin(), closed_.end(), transfer->handle) != closed_.end();
    if (closed && !transfer->write) return;
    if (transfer->write) {
      if (outcome == SSH_FX_OK) {
        writes_.push_back(*transfer);
      } else {
        // Only its own range is in doubt: bytes that earlier writes stored
        // outside it stay as they were.
        writes_.push_back(
            Transfer{true, transfer->handle, transfer->offset, transfer->length, {}, true});
      }
      return;
    }
    if (transfer->length == 0) return;
    // The newest write first: each byte is settled by the first write that
    // covers it. `unsettled` holds the ranges of the data read that no
    // write has covered yet.
    const uint64_t begin = transfer->offset;
    std::vector<Range> unsettled{{begin, begin + data.size()}};
    std::vector<Range> rest;
    bool firstByteWrittenHere = false;
    bool firstByteSettled = false;
    for (auto w = writes_.rbegin(); w != writes_.rend(); ++w) {
      if (!firstByteSettled && begin >= w->offset && begin - w->offset < w->length) {
        firstByteSettled = true;
        firstByteWrittenHere = !w->failed && w->handle == transfer->handle;
      }
      if (unsettled.empty()) {
        if (firstByteSettled) break;
        continue;
      }
      rest.clear();
      for (const Range& range : unsettled) {
        // The part of the range that this write covers.
        const uint64_t from = std::max(range.from, w->offset);
        const uint64_t to = std::min(range.to, w->offset + w->length);
        if (from >= to) {
          rest.push_back(range);
          continue;
        }
        if (range.from < from) rest.push_back({range.from, from});
        if (to < range.to) rest.push_back({to, range.to});
        if (w->failed || w->handle != transfer->handle) continue;
        require(std::equal(data.begin() + (from - begin), data.begin() + (to - begin),
                           w->data.begin() + (from - w->offset)),
                "a READ did not see the bytes of a WRITE sent before it");
      }
      unsettled.swap(rest);
    }
    // The read must not have run before the write and found the end of
    // the file there. (It may still fail for its own reasons: a handle
    // open for writing only cannot read.)
    if (firstByteWrittenHere) {
      require(outcome != SSH_FX_EOF, "a READ of bytes written before it answered EOF");
    }
  }

 private:
  std::vector<Transfer> writes_;
  std::vector<std::string> closed_;  // handles a CLOSE was sent for
  bool changing_ = false;            // a change of content may be under way
};

}  // namespace

void checkReplies(std::span<const uint8_t> input, std::span<const uint8_t> output,
                  bool servedToEnd) {
  bool wholeInput = false;
  const std::vector<Expected> expected = expectedReplies(input, wholeInput);
  require(servedToEnd == wholeInput,
          "serve() did not report success exactly when the input ended at a packet boundary");
  uint64_t handles = 0;
  WrittenBytes written;
  size_t at = 0;
  for (const Expected& want : expected) {
    require(output.size() - at >= 4, "a request got no reply");
    const uint32_t length = loadU32(output.data() + at);
    require(length >= 1 && output.size() - at - 4 >= length,
            "a reply's length field does not match the bytes written");
    const uint8_t type = output[at + 4];
    uint32_t outcome = SSH_FX_OK;
    std::span<const uint8_t> data;
    checkReply(want, type, ByteReader(output.subspan(at + 5, length - 1)), handles, outcome, data);
    written.apply(want, outcome, data);
    at += 4 + length;
  }
  require(at == output.size(), "more was written than one reply per request");
}

}  // namespace fuzzing
