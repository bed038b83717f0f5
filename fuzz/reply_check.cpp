/*
 * Checks a server's replies to a fuzzed stream of requests and turns each into a text by which two
 * runs can be compared. The constructor splits the input into requests with the server's own
 * reader and decoder, and records what each may be answered with. checkReplies walks the output of
 * one run in the order its requests were sent and files each reply under its request's arrival
 * index. From the replies of a pipelined run, oneAtATimeOrder derives the order in which to send
 * the same requests singly, and requireSameReplies compares the two sets. Times, free counts and
 * the order of listed entries are blanked or sorted first, as they may differ between runs.
 */
#include "reply_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>
#include <variant>

#include "fuzz_support.h"
#include "sftpserver/base/error.h"
#include "sftpserver/base/protocol.h"
#include "sftpserver/requests/status_reply.h"
#include "sftpserver/wire/byte_codec.h"
#include "sftpserver/wire/packet_reader.h"
#include "sftpserver/wire/request_decoder.h"

namespace fuzzing {
namespace {

using namespace sftpserver;

// The full ATTRS block this server writes: flags 0xF, then size, uid, gid,
// permissions, atime and mtime.
constexpr size_t kFullBlockSize = 32;
// Flags 4, size 8, uid 4, gid 4 and permissions 4 make 24; the two times fill the last 8 of the 32
// bytes.
constexpr size_t kBlockTimesAt = 24;

// Skips an ATTRS block as this server writes it: flags 0 alone, or flags
// 0xF with its 28 bytes of fields and a known file type.
bool readWrittenBlock(ByteReader& in, bool full) {
  uint32_t flags = 0;
  if (!in.readU32(flags)) return false;
  // Flags 0 announce no fields, so these four bytes are the whole block.
  if (!full) return flags == 0;
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t permissions = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
  // The reads run left to right in wire order and stop at the first that does not fit. On success
  // the reader stands just behind the block.
  if (flags != 0xF || !in.readU64(size) || !in.readU32(uid) || !in.readU32(gid) ||
      !in.readU32(permissions) || !in.readU32(atime) || !in.readU32(mtime)) {
    return false;
  }
  // The type bits of a POSIX mode: regular file, directory, symbolic link, block device, character
  // device, FIFO and socket, in this order.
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
  // Type and permission bits fill the low 16 bits, so anything above them is refused. Both time
  // fields must hold the same value.
  return (permissions & ~0177777u) == 0 && atime == mtime;
}

void append(std::string& out, std::span<const uint8_t> bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A length, then the bytes: entries put side by side stay apart.
void appendField(std::string& out, std::string_view bytes) {
  const uint32_t length = uint32_t(bytes.size());
  // Most significant byte first: a length of 258 becomes 00 00 01 02. Without lengths, "ab" then
  // "c" would read the same as "a" then "bc".
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(length >> shift));
  out.append(bytes);
}

// A full block read from `in` into `out`, times zeroed.
void appendFullBlock(std::string& out, ByteReader& in) {
  // Taken before the check, which moves the reader past the block; `start` still points at its
  // first byte.
  const std::span<const uint8_t> start = in.rest();
  // Must come before the copy: a block that passes has all of its 32 bytes, so the copy stays
  // inside the reply.
  require(readWrittenBlock(in, true), "a full ATTRS block is malformed");
  std::string block(reinterpret_cast<const char*>(start.data()), kFullBlockSize);
  std::fill(block.begin() + kBlockTimesAt, block.end(), '\0');
  out += block;
}

// A long name without its date column. The name ends it and may hold
// anything, owner and group names too (the tree's account files are the
// input's to change), so the date is found from the end: "Mmm d",
// blank-padded day, then the time or the year in five columns.
std::string withoutDate(std::string_view longName, std::string_view name) {
  // The long name must be strictly longer than the name. That leaves room for the blank between
  // them and keeps the last index from wrapping below zero, even when both are equal.
  const bool endsWithName = longName.size() > name.size() &&
                            longName.substr(longName.size() - name.size()) == name &&
                            longName[longName.size() - name.size() - 1] == ' ';
  require(endsWithName, "a long name does not end with its entry's name");
  std::string_view columns = longName.substr(0, longName.size() - name.size() - 1);
  constexpr size_t kTimeOrYear = 5;
  // Six characters are cut here, the blank and five columns. The size test comes first so that the
  // index cannot wrap.
  require(columns.size() > kTimeOrYear + 1 && columns[columns.size() - kTimeOrYear - 1] == ' ',
          "a long name has no time or year column");
  columns.remove_suffix(kTimeOrYear + 1);
  const size_t day = columns.rfind(' ');
  constexpr size_t kMonth = 3;
  require(day != std::string_view::npos && day > kMonth && columns[day - kMonth - 1] == ' ',
          "a long name has no date column");
  return std::string(columns.substr(0, day - kMonth - 1)) + " <date> " + std::string(name);
}

// statvfs@openssh.com: f_bsize, f_frsize, f_blocks, f_bfree, f_bavail,
// f_files, f_ffree, f_favail, f_fsid, f_flag, f_namemax. The free counts
// follow whatever else uses the file system.
constexpr size_t kStatvfsFields = 11;
// Indexed by the field's place in the reply. True marks the counts that checkReply writes as
// zeros, so that other use of the file system does not make two runs differ.
constexpr bool kStatvfsFree[kStatvfsFields] = {false, false, false, true,  true, false,
                                               true,  true,  false, false, false};

// A READ or WRITE of a handle that is not open fails as a call on a closed
// descriptor would, with the server's own text for it.
const std::string& badHandleMessage() {
  // Built on the first call and kept, since checkReply asks for it on status replies throughout a
  // run.
  static const std::string text = Error::fromErrno(EBADF).text();
  return text;
}

std::string hex(std::string_view bytes) {
  // Keeps a failure report readable when a reply is large: 300 bytes show as 256 followed by dots.
  constexpr size_t kMostShown = 256;
  std::string text;
  char digits[4];
  for (size_t i = 0; i < std::min(bytes.size(), kMostShown); ++i) {
    // The cast keeps a byte such as 0xE2 from being widened as a negative number where char is
    // signed, which would print more than two digits.
    std::snprintf(digits, sizeof digits, "%02x", uint8_t(bytes[i]));
    text += digits;
  }
  if (bytes.size() > kMostShown) text += "...";
  return text;
}

}  // namespace

// What each kind of request may be answered with, and the handle it names.
struct Session::ExpectationOf {
  static Sent answered(Answer answer, uint32_t id) {
    Sent sent;
    sent.answer = answer;
    sent.id = id;
    return sent;
  }
  // For requests that name a handle: `namesHandle` makes oneAtATimeOrder look the handle up among
  // those closed, and `kind` tells it what the request's outcome says about that handle.
  static Sent naming(Answer answer, Kind kind, uint32_t id, std::string_view handle) {
    Sent sent = answered(answer, id);
    sent.kind = kind;
    sent.namesHandle = true;
    sent.handle = handle;
    return sent;
  }
  // INIT carries no request id. The 0 is never compared, because checkReply deals with VERSION
  // before it reads an id.
  Sent operator()(const InitRequest&) const { return answered(Answer::kVersion, 0); }
  Sent operator()(const OpenRequest& r) const { return answered(Answer::kHandle, r.id); }
  Sent operator()(const OpendirRequest& r) const { return answered(Answer::kHandle, r.id); }
  Sent operator()(const CloseRequest& r) const {
    return naming(Answer::kStatus, Kind::kClose, r.id, r.handle);
  }
  Sent operator()(const ReadRequest& r) const {
    // READ and WRITE are the transfers: whether one found its handle decides how far
    // oneAtATimeOrder moves a CLOSE back.
    Sent sent = naming(Answer::kData, Kind::kTransfer, r.id, r.handle);
    // checkReply holds the reply to this length as well as to the general limit.
    sent.readLength = r.length;
    return sent;
  }
  Sent operator()(const WriteRequest& r) const {
    return naming(Answer::kStatus, Kind::kTransfer, r.id, r.handle);
  }
  Sent operator()(const FstatRequest& r) const {
    return naming(Answer::kAttrs, Kind::kOther, r.id, r.handle);
  }
  Sent operator()(const FsetstatRequest& r) const {
    return naming(Answer::kStatus, Kind::kOther, r.id, r.handle);
  }
  Sent operator()(const ReaddirRequest& r) const {
    return naming(Answer::kListing, Kind::kOther, r.id, r.handle);
  }
  Sent operator()(const StatRequest& r) const { return answered(Answer::kAttrs, r.id); }
  Sent operator()(const LstatRequest& r) const { return answered(Answer::kAttrs, r.id); }
  Sent operator()(const ReadlinkRequest& r) const { return answered(Answer::kSingleName, r.id); }
  Sent operator()(const RealpathRequest& r) const { return answered(Answer::kRealpath, r.id); }
  Sent operator()(const StatvfsRequest& r) const { return answered(Answer::kStatvfs, r.id); }
  // Everything else answers with a status alone.
  template <typename Record>
  Sent operator()(const Record& r) const {
    // The plain overloads above win over this template, so a record lands here when none of them
    // takes it. A new request kind that answers with data needs its own overload, or its
    // successful reply ends at the fail() closing checkReply.
    return answered(Answer::kStatus, r.id);
  }
};

// Keeps the requests up to the first packet that cannot be read or decoded. `at` counts the bytes
// of the accepted ones, so `rest_` begins at the packet that ended the loop, or is empty if the
// input ended cleanly.
Session::Session(std::span<const uint8_t> input) {
  InputStream stream(input);
  PacketReader packets(stream);
  size_t at = 0;
  for (;;) {
    Packet packet;
    const ReadOutcome outcome = packets.next(packet);
    // Set on every round, so the last outcome counts. A packet that was read but does not decode
    // leaves it false, because its outcome was kPacket.
    wholeInput_ = outcome == ReadOutcome::kEndOfInput;
    if (outcome != ReadOutcome::kPacket) break;
    const std::optional<Request> request = decodeRequest(packet);
    if (!request) break;
    Sent sent = std::visit(ExpectationOf{}, *request);
    // The length field counts neither itself nor its four bytes, hence the 4. The slice is the
    // request exactly as it was sent.
    sent.packet = input.subspan(at, 4 + size_t(packet.length));
    at += sent.packet.size();
    requests_.push_back(std::move(sent));
  }
  rest_ = input.subspan(at);
}

// For three requests 0, 1, 2. Given to checkReplies, it demands the replies in the order the
// requests arrived.
std::vector<size_t> Session::arrivalOrder() const {
  std::vector<size_t> order(requests_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  return order;
}

// Checks one reply, split into type byte and body, against what its request allows, and returns
// its comparable form. STATUS is dealt with ahead of the switch because nearly every request may
// get one; the cases below then see only replies that carry data. `handles` counts the handles
// given out so far in this run and is carried from reply to reply.
ComparableReply Session::checkReply(const Sent& want, uint8_t type, std::span<const uint8_t> body,
                                    uint64_t& handles) const {
  ComparableReply reply;
  reply.text.push_back(char(type));
  ByteReader in(body);
  if (want.answer == Answer::kVersion) {
    uint32_t version = 0;
    std::string_view names[3];
    std::string_view data;
    require(type == SSH_FXP_VERSION, "INIT was not answered with VERSION");
    require(in.readU32(version) && version == 3, "VERSION does not offer version 3");
    for (std::string_view& name : names) {
      require(in.readString(name) && in.readString(data), "VERSION ends inside an extension");
    }
    // The order is checked too. The data string of each extension is read but not judged.
    require(names[0] == kHardlinkExtension && names[1] == kPosixRenameExtension &&
                names[2] == kStatvfsExtension && in.empty(),
            "VERSION does not offer exactly the three extensions");
    append(reply.text, body);
    return reply;
  }

  uint32_t id = 0;
  require(type != SSH_FXP_VERSION && in.readU32(id), "a reply is too short for its request id");
  require(id == want.id, "a reply does not carry the id of the request in its place");
  const std::span<const uint8_t> fields = in.rest();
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
    reply.ok = code == SSH_FX_OK;
    // The code alone is not enough, as other errors may map to the same one; the message has to
    // match as well. oneAtATimeOrder relies on this flag to tell whether a transfer found its
    // handle.
    reply.badHandle =
        code == statusCodeFor(Error::fromErrno(EBADF)) && message == badHandleMessage();
    append(reply.text, fields);
    return reply;
  }
  switch (want.answer) {
    case Answer::kHandle: {
      std::string_view handle;
      require(type == SSH_FXP_HANDLE && in.readString(handle) && in.empty(),
              "OPEN or OPENDIR answered neither a handle nor a status");
      // Counted in the order of the replies. An OPEN that fails uses up no number, so a success, a
      // failure and a success give "1", a status and "2".
      require(handle == std::to_string(++handles), "handles do not count up from 1");
      append(reply.text, fields);
      return reply;
    }
    case Answer::kData: {
      std::span<const uint8_t> data;
      require(type == SSH_FXP_DATA && in.readBytes(data) && in.empty(),
              "READ answered neither data nor a status");
      require(data.size() <= kMaxReadLength && data.size() <= want.readLength,
              "READ answered more than it may");
      append(reply.text, fields);
      return reply;
    }
    case Answer::kAttrs:
      require(type == SSH_FXP_ATTRS, "a STAT request answered neither ATTRS nor a status");
      appendFullBlock(reply.text, in);
      require(in.empty(), "an ATTRS reply is long");
      return reply;
    case Answer::kStatvfs: {
      require(type == SSH_FXP_EXTENDED_REPLY, "statvfs answered neither its reply nor a status");
      for (const bool free : kStatvfsFree) {
        uint64_t field = 0;
        require(in.readU64(field), "the statvfs reply is short");
        for (int shift = 56; shift >= 0; shift -= 8) {
          // Free counts become eight zero bytes, the other fields their own bytes in wire order,
          // so the text keeps its length either way.
          reply.text.push_back(free ? '\0' : char(field >> shift));
        }
      }
      require(in.empty(), "the statvfs reply is long");
      return reply;
    }
    case Answer::kSingleName:
    case Answer::kRealpath: {
      uint32_t count = 0;
      std::string_view name;
      std::string_view longName;
      require(type == SSH_FXP_NAME && in.readU32(count),
              "a NAME request answered neither a NAME nor a status");
      require(count == 1 && in.readString(name) && in.readString(longName) &&
                  readWrittenBlock(in, false) && in.empty(),
              "a one-entry NAME is malformed");
      require(name == longName, "a one-entry NAME has a long name unlike its name");
      append(reply.text, fields);
      return reply;
    }
    case Answer::kListing: {
      uint32_t count = 0;
      require(type == SSH_FXP_NAME && in.readU32(count),
              "READDIR answered neither a NAME nor a status");
      require(count <= 128, "a listing has the wrong entry count");
      std::vector<std::string> entries(count);
      for (std::string& entry : entries) {
        std::string_view name;
        std::string_view longName;
        require(in.readString(name) && in.readString(longName), "a listed entry is malformed");
        require(!name.empty() && name != "." && name != ".." &&
                    name.find('/') == std::string_view::npos,
                "a listed entry has an impossible name");
        appendField(entry, name);
        appendField(entry, withoutDate(longName, name));
        appendFullBlock(entry, in);
      }
      require(in.empty(), "a NAME reply has bytes after its entries");
      // A directory may be read in another order in each run. Sorting whole entries makes the text
      // depend on what is listed, not on its order within the reply.
      std::sort(entries.begin(), entries.end());
      for (const std::string& entry : entries) appendField(reply.text, entry);
      return reply;
    }
    // VERSION has returned above and a valid STATUS too, so getting here means that a request owed
    // a bare status got some other type.
    case Answer::kVersion:
    case Answer::kStatus: break;
  }
  fail("a request answered with a status only got another reply");
}

// `order` lists arrival indexes in the order the requests were sent. Replies are matched to it by
// position, while the result is indexed by arrival, so that runs sent in different orders line up.
std::vector<ComparableReply> Session::checkReplies(std::span<const size_t> order,
                                                   std::span<const uint8_t> output,
                                                   bool servedToEnd) const {
  require(servedToEnd == wholeInput_,
          "serve() did not report success exactly when the input ended at a packet boundary");
  std::vector<ComparableReply> replies(requests_.size());
  uint64_t handles = 0;
  size_t at = 0;
  for (const size_t index : order) {
    require(output.size() - at >= 4, "a request got no reply");
    const uint32_t length = loadU32(output.data() + at);
    // At least one byte is needed for the type. The second test keeps `at` within the output, so
    // the subtractions here cannot wrap.
    require(length >= 1 && output.size() - at - 4 >= length,
            "a reply's length field does not match the bytes written");
    replies[index] =
        checkReply(requests_[index], output[at + 4], output.subspan(at + 5, length - 1), handles);
    at += 4 + length;
  }
  require(at == output.size(), "more was written than one reply per request");
  return replies;
}

// Builds a sequential order that explains what the pipelined run showed. A transfer that arrived
// after a CLOSE may still have found the handle, so the CLOSE is sent after it. Say 0 is an OPEN,
// 1 its CLOSE, 2 a READ that missed the handle and 3 a READ that found it: 1 and 2 are held until
// 3 has gone, giving 0, 3, 1, 2.
std::vector<size_t> Session::oneAtATimeOrder(const std::vector<ComparableReply>& pipelined) const {
  const auto foundHandle = [&](size_t i) {
    return requests_[i].kind == Kind::kTransfer && !pipelined[i].badHandle;
  };
  // Handles are never handed out twice, so at most one CLOSE of each
  // succeeds; a transfer behind it that found the handle ran before it.
  struct Closing {
    // `close` and `lastFound` are arrival indexes. They are equal when no later transfer found the
    // handle, and then nothing is held.
    size_t close;
    size_t lastFound;
    std::vector<size_t> held;  // what goes after the last that found the handle
  };
  std::map<std::string, Closing, std::less<>> closings;
  for (size_t i = 0; i < requests_.size(); ++i) {
    const Sent& sent = requests_[i];
    if (sent.kind == Kind::kClose && pipelined[i].ok) {
      // Only a CLOSE that succeeded counts. Transfers that came before it find no entry in the map
      // and so change nothing.
      closings.try_emplace(sent.handle, Closing{i, i, {}});
    } else if (foundHandle(i)) {
      const auto closing = closings.find(sent.handle);
      // The loop runs in arrival order, so the last assignment is the latest such transfer.
      if (closing != closings.end()) closing->second.lastFound = i;
    }
  }
  std::vector<size_t> order;
  order.reserve(requests_.size());
  for (size_t i = 0; i < requests_.size(); ++i) {
    const Sent& sent = requests_[i];
    const auto closing = sent.namesHandle ? closings.find(sent.handle) : closings.end();
    if (closing == closings.end()) {
      order.push_back(i);
      continue;
    }
    Closing& c = closing->second;
    // Holds the CLOSE itself and what came after it on this handle without finding it. Transfers
    // that did find the handle keep their place, as do requests on other handles.
    if (i >= c.close && i < c.lastFound && !foundHandle(i)) {
      c.held.push_back(i);
      continue;
    }
    order.push_back(i);
    // `lastFound` always reaches this line, being either a transfer that found the handle or the
    // CLOSE itself. So what was held is put back, in arrival order, and each index appears exactly
    // once.
    if (i == c.lastFound) order.insert(order.end(), c.held.begin(), c.held.end());
  }
  return order;
}

void Session::requireSameReplies(const std::vector<ComparableReply>& pipelined,
                                 const std::vector<ComparableReply>& oneAtATime,
                                 std::span<const size_t> order) const {
  // Both sets are indexed by arrival, whatever order they were sent in. The first difference is
  // reported with both replies and the sending order, numbered from 1, and ends the check.
  for (size_t i = 0; i < requests_.size(); ++i) {
    if (pipelined[i].text == oneAtATime[i].text) continue;
    std::string sent;
    for (const size_t index : order) sent += " " + std::to_string(index + 1);
    std::fprintf(stderr,
                 "request %zu (type %u, id %u) was answered\n"
                 "  sent with the others: %s\n"
                 "  sent one at a time:   %s\n"
                 "requests sent one at a time, by arrival number:%s\n",
                 i + 1, unsigned(requests_[i].packet[4]), unsigned(requests_[i].id),
                 hex(pipelined[i].text).c_str(), hex(oneAtATime[i].text).c_str(), sent.c_str());
    fail("a request got another reply than when sent one at a time");
  }
}

}  // namespace fuzzing
