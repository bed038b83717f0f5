// Requests on one file, sent back to back without waiting, get the replies
// and leave the file as if each had been sent only once the one before it
// was answered: a read or write does not overtake an earlier request that
// sets, truncates or reports the file's size, nor the OPEN that gives its
// handle, and writes through a handle that appends land at the end, one
// after the other, in arrival order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e_fixture.h"
#include "tests/sftp_test_client.h"

namespace marntest {
namespace {

// Rounds per case: enough that each case failed in nearly every run on a
// server that let a read or write run alongside such a request.
constexpr int kRounds = 200;

// Writes to another file sent ahead of each round's requests, so that
// several executors are busy when those arrive and the first of them
// cannot be carried out at once.
constexpr uint64_t kLoadWrites = 6;

// What a round's requests name: the file, a handle opened on it before the
// rounds, one opened to append before the rounds, and the handle that the
// round's OPEN, if any, will give.
struct Names {
  std::string path;
  std::string handle;
  std::string appending;
  std::string opened;
};

using Request = std::function<std::vector<uint8_t>(uint32_t id, const Names&)>;

// The reply a request gets when sent on its own: a status with `status`,
// the handle Names::opened, `data`, or attributes of `size` bytes. Every
// member is initialised, so that designated initialisers may name only
// those that matter.
struct Expected {
  uint8_t type = 0;
  uint32_t status = 0;
  std::string data = {};
  uint64_t size = 0;
};

struct Step {
  Request request;
  Expected reply;
};

struct Case {
  const char* id;
  const char* name;
  std::string before;  // the file's content when a round starts
  std::vector<Step> steps;
  std::string after;  // the file's content once every reply is in
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Through the handle opened before the rounds, the one opened to append
// before them, or the one the round's OPEN gives.
enum class Via { kEarlierHandle, kAppendingHandle, kOpenedHandle };

const std::string& handleOf(const Names& names, Via via) {
  switch (via) {
    case Via::kEarlierHandle: return names.handle;
    case Via::kAppendingHandle: return names.appending;
    case Via::kOpenedHandle: break;
  }
  return names.opened;
}

Request setSizeOfHandle(uint64_t size) {
  return [size](uint32_t id, const Names& names) {
    return fsetstatPacket(id, names.handle, encodeAttrs({.size = size}));
  };
}
Request setSizeOfPath(uint64_t size) {
  return [size](uint32_t id, const Names& names) {
    return setstatPacket(id, names.path, encodeAttrs({.size = size}));
  };
}
Request openFile(uint32_t pflags) {
  return [pflags](uint32_t id, const Names& names) { return openPacket(id, names.path, pflags); };
}
Request statPath() {
  return [](uint32_t id, const Names& names) { return statPacket(id, names.path); };
}
Request statHandle() {
  return [](uint32_t id, const Names& names) { return fstatPacket(id, names.handle); };
}
Request readAt(uint64_t offset, uint32_t length, Via via = Via::kEarlierHandle) {
  return [=](uint32_t id, const Names& names) {
    return readPacket(id, handleOf(names, via), offset, length);
  };
}
Request writeAt(uint64_t offset, std::string data, Via via = Via::kEarlierHandle) {
  return [=](uint32_t id, const Names& names) {
    return writePacket(id, handleOf(names, via), offset, data);
  };
}

Expected ok() { return {.type = 101, .status = kStatusOk}; }
Expected eof() { return {.type = 101, .status = kStatusEof}; }
Expected openedHandle() { return {.type = 102}; }
Expected data(std::string bytes) { return {.type = 103, .data = std::move(bytes)}; }
Expected attrsOfSize(uint64_t size) { return {.type = 105, .size = size}; }

// Eight WRITEs at offset 0 through `via`, of several sizes, and what they
// append in arrival order.
std::pair<std::vector<Step>, std::string> eightWritesAtZero(Via via) {
  const size_t sizes[] = {1, 4096, 32768, 100, 32768, 7, 4096, 20000};
  std::vector<Step> steps;
  std::string appended;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const std::string bytes = patternBytes(sizes[i], uint32_t(10 + i));
    steps.push_back({writeAt(0, bytes, via), ok()});
    appended += bytes;
  }
  return {steps, appended};
}

std::vector<Case> cases() {
  const std::string old = patternBytes(4096, 1);
  const std::string fresh = patternBytes(4096, 2);
  const std::string written = "wxyz";
  auto [appendingWrites, appendedByThem] = eightWritesAtZero(Via::kAppendingHandle);
  auto [openedWrites, appendedByOpened] = eightWritesAtZero(Via::kOpenedHandle);
  // As GNOME's file manager appends: OPEN with WRITE, APPEND and CREAT, then
  // WRITEs at offset 0.
  openedWrites.insert(openedWrites.begin(),
                      {openFile(kOpenWrite | kOpenAppend | kOpenCreate), openedHandle()});
  const std::string firstPart = patternBytes(4096, 3);
  const std::string secondPart = patternBytes(4096, 4);
  return {
      {"TruncateThenWrite",
       "FSETSTAT size 0, then a WRITE through the same handle: the file holds the write",
       old,
       {{setSizeOfHandle(0), ok()}, {writeAt(0, written), ok()}},
       written},
      {"TruncateByPathThenRead",
       "SETSTAT size 0, then a READ: end of file",
       old,
       {{setSizeOfPath(0), ok()}, {readAt(0, 4096), eof()}},
       ""},
      {"TruncatingOpenThenRead",
       "an OPEN that truncates, then a READ through an earlier handle: end of file",
       old,
       {{openFile(kOpenWrite | kOpenCreate | kOpenTruncate), openedHandle()},
        {readAt(0, 4096), eof()}},
       ""},
      {"TruncatingOpenThenWrite",
       "an OPEN that truncates, then a WRITE through an earlier handle: the file holds the write",
       old,
       {{openFile(kOpenWrite | kOpenCreate | kOpenTruncate), openedHandle()},
        {writeAt(0, written), ok()}},
       written},
      {"GrowThenReadTheHole",
       "FSETSTAT size 8192 of an empty file, then a READ of its second half: zeros",
       "",
       {{setSizeOfHandle(8192), ok()}, {readAt(4096, 4096), data(std::string(4096, '\0'))}},
       std::string(8192, '\0')},
      {"StatThenExtendingWrite",
       "STAT, then a WRITE that extends the file: STAT shows the old size",
       old,
       {{statPath(), attrsOfSize(4096)}, {writeAt(4096, fresh), ok()}},
       old + fresh},
      {"FstatThenExtendingWrite",
       "FSTAT, then a WRITE that extends the file: FSTAT shows the old size",
       old,
       {{statHandle(), attrsOfSize(4096)}, {writeAt(4096, fresh), ok()}},
       old + fresh},
      {"TransfersOnTheHandleAnOpenGives",
       "an OPEN, then a WRITE and a READ on the handle it will give: both find it",
       old,
       {{openFile(kOpenRead | kOpenWrite), openedHandle()},
        {writeAt(0, written, Via::kOpenedHandle), ok()},
        {readAt(0, 4096, Via::kOpenedHandle), data(written + old.substr(written.size()))}},
       written + old.substr(written.size())},
      {"AppendingWritesAtOffsetZero",
       "eight WRITEs at offset 0 through a handle that appends: the old data, then each write",
       old, appendingWrites, old + appendedByThem},
      {"AppendingOpenThenWritesAtOffsetZero",
       "an OPEN to append, then eight WRITEs at offset 0 on the handle it will give: the old "
       "data, then each write",
       old, openedWrites, old + appendedByOpened},
      {"AppendingWriteInsideTheFileThenReads",
       "a WRITE at an offset inside the file through a handle that appends, then READs through "
       "it: the write is at the end, the old data where it was",
       old,
       {{writeAt(100, fresh, Via::kAppendingHandle), ok()},
        {readAt(0, 8192, Via::kAppendingHandle), data(old + fresh)},
        {readAt(4096, 4096, Via::kAppendingHandle), data(fresh)}},
       old + fresh},
      {"AppendingAndPlacedWritesInArrivalOrder",
       "writes that append and writes at an offset, through two handles, interleaved: each "
       "lands where the file stood when it arrived",
       old,
       {{writeAt(0, firstPart, Via::kAppendingHandle), ok()},
        {writeAt(0, written), ok()},
        {writeAt(0, secondPart, Via::kAppendingHandle), ok()},
        {writeAt(8192, written), ok()},
        {readAt(0, 16384, Via::kAppendingHandle),
         data(written + old.substr(written.size()) + firstPart + written +
              secondPart.substr(written.size()))}},
       written + old.substr(written.size()) + firstPart + written +
           secondPart.substr(written.size())},
  };
}

// Where bytes differ, the first offset that does; for a short failure
// message instead of two dumps.
std::string firstDifference(const std::string& got, const std::string& want) {
  const auto [at, unused] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(at - got.begin());
}

// How `reply` differs from `want`; empty when it does not.
std::string difference(const ReplyPacket& reply, const Expected& want, const Names& names) {
  if (reply.type != want.type) return describe(reply);
  switch (reply.type) {
    case 101: {
      const uint32_t code = parseStatus(reply).code;
      if (code == want.status) return "";
      return "status " + std::to_string(code) + ", not " + std::to_string(want.status);
    }
    case 102: {
      const std::string got = parseHandle(reply);
      return got == names.opened ? "" : "handle " + got + ", not " + names.opened;
    }
    case 103: {
      const std::string got = parseData(reply);
      return got == want.data ? "" : "data of " + firstDifference(got, want.data);
    }
    default: {
      const Attributes attrs = parseAttrs(reply);
      if ((attrs.flags & kAttrSize) != 0 && attrs.size == want.size) return "";
      return "size " + std::to_string(attrs.size) + ", not " + std::to_string(want.size);
    }
  }
}

class OneAtATime : public ServerTest, public testing::WithParamInterface<Case> {};

TEST_P(OneAtATime, PipelinedRequestsOnOneFileAnswerAsIfSentOneAtATime) {
  const Case& c = GetParam();
  Names names{dir() + "/f", "", "", ""};
  createFile(names.path, c.before);
  Session& session = startSession();
  // Handles count up from "1", one per OPEN: these are "1" to "3".
  names.handle = parseHandle(session.open(names.path, kOpenRead | kOpenWrite));
  names.appending = parseHandle(session.open(names.path, kOpenRead | kOpenWrite | kOpenAppend));
  const std::string other = parseHandle(session.open(dir() + "/g", kOpenWrite | kOpenCreate));
  uint32_t handlesGiven = 3;
  ServerProcess& server = session.server();
  uint32_t nextId = 100;
  // Counted rather than stopped at, so that a failure tells how often.
  int roundsWrong = 0;
  std::string firstWrong;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Rewritten in place: the handle opened above stays on the same file.
    createFile(names.path, c.before);
    names.opened = std::to_string(handlesGiven + 1);

    std::vector<uint8_t> stream;
    const std::string load = patternBytes(32768, uint32_t(round));
    for (uint64_t i = 0; i < kLoadWrites; ++i) {
      const std::vector<uint8_t> packet = writePacket(++nextId, other, i * load.size(), load);
      stream.insert(stream.end(), packet.begin(), packet.end());
    }
    const uint32_t firstId = nextId + 1;
    for (const Step& step : c.steps) {
      const std::vector<uint8_t> packet = step.request(++nextId, names);
      stream.insert(stream.end(), packet.begin(), packet.end());
    }
    server.send(stream);
    for (uint64_t i = 0; i < kLoadWrites; ++i) {
      const std::optional<ReplyPacket> reply = server.readReply();
      ASSERT_TRUE(reply);
      expectOk(*reply);
    }
    std::string wrong;
    std::vector<std::string> opened;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const std::optional<ReplyPacket> reply = server.readReply();
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->id(), firstId + i);
      if (reply->type == 102) {
        opened.push_back(parseHandle(*reply));
        ++handlesGiven;
      }
      const std::string differs = difference(*reply, c.steps[i].reply, names);
      if (!differs.empty()) wrong += "; request " + std::to_string(i + 1) + ": " + differs;
    }
    const std::string onDisk = readLocalFile(names.path);
    if (onDisk != c.after) wrong += "; the file: " + firstDifference(onDisk, c.after);
    for (const std::string& handle : opened) {
      expectOk(server.roundTrip(closePacket(++nextId, handle)));
    }
    if (!wrong.empty() && roundsWrong++ == 0) firstWrong = "round " + std::to_string(round) + wrong;
  }
  EXPECT_EQ(roundsWrong, 0) << "rounds of " << kRounds
                            << " answered unlike one at a time; the first: " << firstWrong;
  expectOk(session.close(names.handle));
  expectOk(session.close(names.appending));
  expectOk(session.close(other));
  session.finish();
}

INSTANTIATE_TEST_SUITE_P(Cases, OneAtATime, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.id; });

}  // namespace
}  // namespace marntest
