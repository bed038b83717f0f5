// Reads and writes of overlapping bytes of one file, sent back to back
// without waiting, take effect in the order they were sent, whichever handle
// they come through; the bytes on disk and every reply are those of
// carrying them out one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e_fixture.h"
#include "tests/sftp_test_client.h"

namespace marntest {
namespace {

// Rounds per case: enough that each case failed often on a server that
// carried overlapping transfers out in any order.
constexpr int kRounds = 100;

// Writes to another file sent ahead of each round's transfers.
constexpr uint64_t kLoadWrites = 6;

// The content a round starts from.
constexpr size_t kBaseSize = 65536;

// A step of a case: a WRITE of `length` new bytes, or a READ of `length`
// bytes, at `offset` through handle 0 or 1 (two OPENs of the same file).
struct Step {
  bool write;
  int handle;
  uint64_t offset;
  uint32_t length;
};

struct Case {
  const char* id;
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

Step writeAt(uint64_t offset, uint32_t length, int handle = 0) {
  return {true, handle, offset, length};
}
Step readAt(uint64_t offset, uint32_t length, int handle = 0) {
  return {false, handle, offset, length};
}

std::vector<Case> cases() {
  std::vector<Step> eightWrites;
  for (int i = 0; i < 8; ++i) eightWrites.push_back(writeAt(0, 32768));
  eightWrites.push_back(readAt(0, 32768));
  eightWrites.push_back(writeAt(32768, 32768));
  eightWrites.push_back(readAt(32768, 32768));
  return {
      {"EightWritesThenRead", "eight overlapping writes, then a read", eightWrites},
      {"WriteThenPartlyOverlappingRead",
       "a write, then a read that partly overlaps it",
       {writeAt(0, 32768), readAt(16384, 32768), writeAt(40000, 20000), readAt(32768, 32768)}},
      {"ReadThenWrite",
       "a read, then a write of the same range: the read sees the old bytes",
       {readAt(0, 32768), writeAt(0, 32768), readAt(0, 32768), writeAt(0, 32768)}},
      {"TwoHandles",
       "two handles on one file",
       {writeAt(0, 32768, 0), readAt(0, 32768, 1), writeAt(8192, 32768, 1), writeAt(0, 16384, 0),
        readAt(0, 32768, 0), readAt(16384, 32768, 1)}},
      {"WritePastTheEndThenRead",
       "a write past the end, then a read there",
       {writeAt(kBaseSize + 100000, 30000), readAt(kBaseSize + 100000, 32768),
        readAt(kBaseSize + 90000, 20000), writeAt(kBaseSize, 8), readAt(kBaseSize - 4, 16)}},
  };
}

// Carries `step` out on `file` one at a time: the expected outcome.
std::string applyInOrder(std::string& file, const Step& step, const std::string& data) {
  if (step.write) {
    if (file.size() < step.offset + data.size()) file.resize(step.offset + data.size(), '\0');
    std::copy(data.begin(), data.end(), file.begin() + step.offset);
    return "";
  }
  if (step.offset >= file.size()) return "";
  return file.substr(step.offset, std::min<size_t>(step.length, file.size() - step.offset));
}

// Where bytes differ, the first offset that does; for a short failure
// message instead of two dumps.
std::string firstDifference(const std::string& got, const std::string& want) {
  const auto [at, unused] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
         ", first difference at " + std::to_string(at - got.begin());
}

class TransferOrder : public ServerTest, public testing::WithParamInterface<Case> {};
using TransferOrderOnAHandleNotYetOpen = ServerTest;

TEST_P(TransferOrder, OverlappingTransfersTakeEffectInTheOrderSent) {
  const Case& c = GetParam();
  const std::string path = dir() + "/f";
  createFile(path, "");
  Session& session = startSession();
  const std::string handles[] = {parseHandle(session.open(path, kOpenRead | kOpenWrite)),
                                 parseHandle(session.open(path, kOpenRead | kOpenWrite))};
  // Writes to another file go first in every round, so that several
  // executors are busy when the case's own transfers arrive.
  const std::string other = parseHandle(session.open(dir() + "/g", kOpenWrite | kOpenCreate));
  ServerProcess& server = session.server();
  uint32_t nextId = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Each round starts from the same size and fresh bytes.
    std::string model = patternBytes(kBaseSize, uint32_t(round));
    expectOk(server.roundTrip(fsetstatPacket(++nextId, handles[0], encodeAttrs({.size = 0}))));
    expectOk(server.roundTrip(writePacket(++nextId, handles[0], 0, model)));

    std::vector<uint8_t> stream;
    const std::string load = patternBytes(32768, uint32_t(round));
    for (uint64_t i = 0; i < kLoadWrites; ++i) {
      const std::vector<uint8_t> packet = writePacket(++nextId, other, i * load.size(), load);
      stream.insert(stream.end(), packet.begin(), packet.end());
    }
    std::vector<std::string> expected;
    const uint32_t firstId = nextId + 1;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const std::string data = patternBytes(step.length, uint32_t(round * 100 + i + 1));
      const std::vector<uint8_t> packet =
          step.write ? writePacket(++nextId, handles[step.handle], step.offset, data)
                     : readPacket(++nextId, handles[step.handle], step.offset, step.length);
      stream.insert(stream.end(), packet.begin(), packet.end());
      expected.push_back(applyInOrder(model, step, data));
    }
    server.send(stream);
    for (uint64_t i = 0; i < kLoadWrites; ++i) {
      const std::optional<ReplyPacket> reply = server.readReply();
      ASSERT_TRUE(reply);
      expectOk(*reply);
    }
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const std::optional<ReplyPacket> reply = server.readReply();
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->id(), firstId + i);
      if (c.steps[i].write) {
        expectOk(*reply);
      } else if (expected[i].empty()) {
        expectStatus(*reply, kStatusEof, "EOF");
      } else {
        const std::string data = parseData(*reply);
        ASSERT_TRUE(data == expected[i])
            << "the read saw bytes of another order: " << firstDifference(data, expected[i]);
      }
    }
    const std::string onDisk = readLocalFile(path);
    ASSERT_TRUE(onDisk == model) << "the writes landed in another order: "
                                 << firstDifference(onDisk, model);
  }
  expectOk(session.close(handles[0]));
  expectOk(session.close(handles[1]));
  expectOk(session.close(other));
  session.finish();
}

// A client may send transfers on the handle it expects an OPEN still in
// flight to give, before the OPEN is answered. Such a transfer may come
// too early and find no handle, but those that find it are ordered like
// any other: the read sees the last write that succeeded.
TEST_F(TransferOrderOnAHandleNotYetOpen, AReadSeesTheLastWriteThatSucceeded) {
  const std::string path = dir() + "/f";
  std::string content(4096, 'x');
  createFile(path, content);
  Session& session = startSession();
  ServerProcess& server = session.server();
  // Handles count up from "1", one per OPEN: this one is "1".
  const std::string other = parseHandle(session.open(dir() + "/g", kOpenWrite | kOpenCreate));
  uint32_t nextId = 100;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string handle = std::to_string(round + 1);
    // As in the table above, writes to another file first keep several
    // executors busy.
    std::vector<uint8_t> stream;
    const std::string load = patternBytes(32768, uint32_t(round));
    for (uint64_t i = 0; i < kLoadWrites; ++i) {
      const std::vector<uint8_t> packet = writePacket(++nextId, other, i * load.size(), load);
      stream.insert(stream.end(), packet.begin(), packet.end());
    }
    const std::vector<uint8_t> open = openPacket(++nextId, path, kOpenRead | kOpenWrite);
    stream.insert(stream.end(), open.begin(), open.end());
    std::vector<std::string> writes;
    for (int i = 0; i < 8; ++i) {
      writes.push_back(patternBytes(4096, uint32_t(round * 10 + i)));
      const std::vector<uint8_t> write = writePacket(++nextId, handle, 0, writes.back());
      stream.insert(stream.end(), write.begin(), write.end());
    }
    for (const std::vector<uint8_t>& packet :
         {readPacket(++nextId, handle, 0, 4096), closePacket(++nextId, handle)}) {
      stream.insert(stream.end(), packet.begin(), packet.end());
    }
    server.send(stream);
    for (uint64_t i = 0; i < kLoadWrites; ++i) {
      const std::optional<ReplyPacket> reply = server.readReply();
      ASSERT_TRUE(reply);
      expectOk(*reply);
    }
    const std::optional<ReplyPacket> opened = server.readReply();
    ASSERT_TRUE(opened);
    expectHandle(*opened, handle);
    for (const std::string& written : writes) {
      const std::optional<ReplyPacket> reply = server.readReply();
      ASSERT_TRUE(reply);
      if (reply->type == 101 && parseStatus(*reply).code == kStatusOk) content = written;
    }
    const std::optional<ReplyPacket> read = server.readReply();
    ASSERT_TRUE(read);
    if (read->type == 103) {  // SSH_FXP_DATA; a status says the handle came too late
      ASSERT_TRUE(parseData(*read) == content) << "the read saw bytes of another order";
    }
    ASSERT_TRUE(server.readReply());
    ASSERT_TRUE(readLocalFile(path) == content) << "the writes landed in another order";
  }
  session.finish();
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferOrder, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.id; });

}  // namespace
}  // namespace marntest
