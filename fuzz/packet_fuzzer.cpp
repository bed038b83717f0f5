// Framing and decoding: the input is the byte stream a client sends. Every
// packet is read with readPacket and decoded with decodeRequest, and both are
// checked against a plain reading of the wire format written here: where
// each packet starts and ends, which inputs end the connection, the kind of
// each record, and that every field holds the bytes at its place in the
// packet (strings as views into the packet itself).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "sftpserver/base/protocol.h"
#include "sftpserver/wire/byte_codec.h"
#include "sftpserver/wire/packet_reader.h"
#include "sftpserver/wire/request_decoder.h"

namespace {

using fuzzing::require;
using sftpserver::Bytes;
using sftpserver::Request;

// One field as it lies on the wire.
struct Field {
  enum Kind : uint8_t { kU32, kU64, kString, kRest };
  Kind kind;
  uint64_t number = 0;
  Bytes bytes;  // for strings and the rest: a view into the payload

  bool operator==(const Field& other) const {
    return kind == other.kind && number == other.number && bytes.data() == other.bytes.data() &&
           bytes.size() == other.bytes.size();
  }
};

struct Decoded {
  size_t kind;  // the index of the record type in Request
  std::vector<Field> fields;
};

template <typename Record>
size_t kindOf() {
  return Request(std::in_place_type<Record>, Record{}).index();
}

Field number(uint32_t value) { return {Field::kU32, value, {}}; }
Field number64(uint64_t value) { return {Field::kU64, value, {}}; }
Field text(std::string_view value) {
  return {Field::kString, 0, {reinterpret_cast<const uint8_t*>(value.data()), value.size()}};
}
Field rest(Bytes value) { return {Field::kRest, 0, value}; }

// The fields of a decoded record, in wire order.
std::vector<Field> fieldsOf(const Request& request) {
  using namespace sftpserver;
  struct Visitor {
    std::vector<Field> operator()(const InitRequest& r) { return {number(r.version)}; }
    std::vector<Field> operator()(const OpenRequest& r) {
      return {number(r.id), text(r.filename), number(r.pflags), number(r.attrFlags),
              rest(r.attrBytes)};
    }
    std::vector<Field> operator()(const CloseRequest& r) { return {number(r.id), text(r.handle)}; }
    std::vector<Field> operator()(const ReadRequest& r) {
      return {number(r.id), text(r.handle), number64(r.offset), number(r.length)};
    }
    std::vector<Field> operator()(const WriteRequest& r) {
      return {number(r.id), text(r.handle), number64(r.offset), {Field::kString, 0, r.data}};
    }
    std::vector<Field> operator()(const LstatRequest& r) { return {number(r.id), text(r.path)}; }
    std::vector<Field> operator()(const FstatRequest& r) { return {number(r.id), text(r.handle)}; }
    std::vector<Field> operator()(const SetstatRequest& r) {
      return {number(r.id), text(r.path), number(r.attrFlags), rest(r.attrBytes)};
    }
    std::vector<Field> operator()(const FsetstatRequest& r) {
      return {number(r.id), text(r.handle), number(r.attrFlags), rest(r.attrBytes)};
    }
    std::vector<Field> operator()(const OpendirRequest& r) { return {number(r.id), text(r.path)}; }
    std::vector<Field> operator()(const ReaddirRequest& r) {
      return {number(r.id), text(r.handle)};
    }
    std::vector<Field> operator()(const RemoveRequest& r) {
      return {number(r.id), text(r.filename)};
    }
    std::vector<Field> operator()(const MkdirRequest& r) {
      return {number(r.id), text(r.path), number(r.attrFlags)};
    }
    std::vector<Field> operator()(const RmdirRequest& r) { return {number(r.id), text(r.path)}; }
    std::vector<Field> operator()(const RealpathRequest& r) { return {number(r.id), text(r.path)}; }
    std::vector<Field> operator()(const StatRequest& r) { return {number(r.id), text(r.path)}; }
    std::vector<Field> operator()(const RenameRequest& r) {
      return {number(r.id), text(r.oldPath), text(r.newPath)};
    }
    std::vector<Field> operator()(const ReadlinkRequest& r) { return {number(r.id), text(r.path)}; }
    std::vector<Field> operator()(const SymlinkRequest& r) {
      return {number(r.id), text(r.targetPath), text(r.linkPath)};
    }
    // The extension name is not kept: the record's kind stands for it.
    std::vector<Field> operator()(const PosixRenameRequest& r) {
      return {number(r.id), text(r.oldPath), text(r.newPath)};
    }
    std::vector<Field> operator()(const HardlinkRequest& r) {
      return {number(r.id), text(r.oldPath), text(r.newPath)};
    }
    std::vector<Field> operator()(const StatvfsRequest& r) { return {number(r.id), text(r.path)}; }
    std::vector<Field> operator()(const UnknownExtendedRequest& r) {
      return {number(r.id), text(r.name)};
    }
  };
  return std::visit(Visitor{}, request);
}

// Reads fields off a payload; any field that does not fit makes it fail.
class FieldReader {
 public:
  explicit FieldReader(Bytes payload) : left_(payload) {}

  // Reads the fields `layout` names: I uint32, L uint64, S string, R the rest.
  bool read(std::string_view layout, std::vector<Field>& out) {
    for (const char field : layout) {
      switch (field) {
        case 'I':
          if (left_.size() < 4) return false;
          out.push_back(number(sftpserver::loadU32(left_.data())));
          left_ = left_.subspan(4);
          break;
        case 'L':
          if (left_.size() < 8) return false;
          out.push_back(number64(uint64_t{sftpserver::loadU32(left_.data())} << 32 |
                                 sftpserver::loadU32(left_.data() + 4)));
          left_ = left_.subspan(8);
          break;
        case 'S': {
          if (left_.size() < 4) return false;
          const uint32_t count = sftpserver::loadU32(left_.data());
          if (left_.size() - 4 < count) return false;
          out.push_back({Field::kString, 0, left_.subspan(4, count)});
          left_ = left_.subspan(4 + count);
          break;
        }
        case 'R':
          out.push_back(rest(left_));
          left_ = left_.last(0);
          break;
      }
    }
    return true;
  }

  bool empty() const { return left_.empty(); }

 private:
  Bytes left_;
};

std::string_view asText(const Field& field) {
  return {reinterpret_cast<const char*>(field.bytes.data()), field.bytes.size()};
}

// The record a packet must decode to, or nothing where it must be refused.
std::optional<Decoded> expectedRecord(uint8_t type, Bytes payload) {
  using namespace sftpserver;
  FieldReader in(payload);
  Decoded out;
  const auto simple = [&](std::string_view layout, size_t kind) -> std::optional<Decoded> {
    if (!in.read(layout, out.fields)) return std::nullopt;
    out.kind = kind;
    return out;
  };
  switch (type) {
    case SSH_FXP_INIT: {
      // The version, then (name, data) pairs that must fill the payload.
      if (!in.read("I", out.fields)) return std::nullopt;
      std::vector<Field> pair;
      while (!in.empty()) {
        if (!in.read("SS", pair)) return std::nullopt;
      }
      out.kind = kindOf<InitRequest>();
      return out;
    }
    case SSH_FXP_OPEN: return simple("ISIIR", kindOf<OpenRequest>());
    case SSH_FXP_CLOSE: return simple("IS", kindOf<CloseRequest>());
    case SSH_FXP_READ: {
      std::optional<Decoded> read = simple("ISLI", kindOf<ReadRequest>());
      // A READ asks for at most the most a reply carries.
      if (read) read->fields[3].number = std::min<uint64_t>(read->fields[3].number, kMaxReadLength);
      return read;
    }
    case SSH_FXP_WRITE: return simple("ISLS", kindOf<WriteRequest>());
    case SSH_FXP_LSTAT: return simple("IS", kindOf<LstatRequest>());
    case SSH_FXP_FSTAT: return simple("IS", kindOf<FstatRequest>());
    case SSH_FXP_SETSTAT: return simple("ISIR", kindOf<SetstatRequest>());
    case SSH_FXP_FSETSTAT: return simple("ISIR", kindOf<FsetstatRequest>());
    case SSH_FXP_OPENDIR: return simple("IS", kindOf<OpendirRequest>());
    case SSH_FXP_READDIR: return simple("IS", kindOf<ReaddirRequest>());
    case SSH_FXP_REMOVE: return simple("IS", kindOf<RemoveRequest>());
    case SSH_FXP_MKDIR: return simple("ISI", kindOf<MkdirRequest>());
    case SSH_FXP_RMDIR: return simple("IS", kindOf<RmdirRequest>());
    case SSH_FXP_REALPATH: return simple("IS", kindOf<RealpathRequest>());
    case SSH_FXP_STAT: return simple("IS", kindOf<StatRequest>());
    case SSH_FXP_RENAME: return simple("ISS", kindOf<RenameRequest>());
    case SSH_FXP_READLINK: return simple("IS", kindOf<ReadlinkRequest>());
    case SSH_FXP_SYMLINK: return simple("ISS", kindOf<SymlinkRequest>());
    case SSH_FXP_EXTENDED: {
      std::vector<Field> head;
      if (!in.read("IS", head)) return std::nullopt;
      const std::string_view name = asText(head[1]);
      out.fields.push_back(head[0]);
      if (name == kPosixRenameExtension || name == kHardlinkExtension) {
        if (!in.read("SS", out.fields)) return std::nullopt;
        out.kind = name == kPosixRenameExtension ? kindOf<PosixRenameRequest>()
                                                 : kindOf<HardlinkRequest>();
      } else if (name == kStatvfsExtension) {
        if (!in.read("S", out.fields)) return std::nullopt;
        out.kind = kindOf<StatvfsRequest>();
      } else {
        out.fields.push_back(head[1]);
        out.kind = kindOf<UnknownExtendedRequest>();
      }
      return out;
    }
    default: return std::nullopt;
  }
}

void checkDecoding(const sftpserver::Packet& packet) {
  const std::optional<Request> request = sftpserver::decodeRequest(packet);
  const std::optional<Decoded> expected = expectedRecord(packet.type(), packet.payload());
  require(request.has_value() == expected.has_value(),
          "decodeRequest accepted a malformed packet or refused a well-formed one");
  if (!request) return;
  require(request->index() == expected->kind, "the packet decoded to the wrong request kind");
  require(fieldsOf(*request) == expected->fields,
          "a decoded field differs from the bytes at its place in the packet");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  // Short reads, as a pipe may deliver them, of a size that varies between
  // inputs.
  fuzzing::InputStream stream(input, 1 + size % 61);
  sftpserver::PacketReader packets(stream);
  size_t start = 0;  // where the next packet begins
  for (;;) {
    const size_t left = size - start;
    sftpserver::Packet packet;
    const sftpserver::ReadOutcome outcome = packets.next(packet);
    if (left == 0) {
      require(outcome == sftpserver::ReadOutcome::kEndOfInput,
              "the end of input at a packet boundary was not reported as such");
      return 0;
    }
    const uint32_t length = left >= 4 ? sftpserver::loadU32(data + start) : 0;
    const bool whole =
        left >= 4 && length >= 1 && length <= sftpserver::kMaxPacketLength && left - 4 >= length;
    if (!whole) {
      require(outcome == sftpserver::ReadOutcome::kFailure,
              "a short, empty or oversized packet was not a failure");
      return 0;
    }
    require(outcome == sftpserver::ReadOutcome::kPacket, "a whole packet was not read");
    require(packet.length == length, "the packet length differs from its length field");
    require(std::equal(packet.bytes.get(), packet.bytes.get() + length, data + start + 4),
            "the packet bytes differ from the input");
    start += 4 + length;
    // What the reader may have taken in beyond the packet is bounded.
    require(stream.position() <= start + sftpserver::PacketReader::kLookahead,
            "the reader read further ahead than its lookahead");
    checkDecoding(packet);
  }
}
