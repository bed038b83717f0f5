#include "sftpserver/connection/reply_sequencer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "sftpserver/wire/byte_codec.h"
#include "sftpserver/wire/reply_encoder.h"
#include "sftpserver/connection/reply_writer.h"
#include "tests/capturing_stream.h"

namespace sftpserver {
namespace {

// The request ids of the replies in a captured byte stream, in order.
std::vector<uint32_t> replyIds(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> ids;
  for (size_t at = 0; at + 9 <= bytes.size(); at += 4 + loadU32(&bytes[at])) {
    ids.push_back(loadU32(&bytes[at + 5]));
  }
  return ids;
}

Reply replyWithId(uint32_t id) { return encodeReply(StatusReply{id, 0, ""}); }

// Replies handed over in any order leave in registration order, also where
// arrival numbers wrap around.
TEST(ReplySequencerTest, WritesInRegistrationOrderWhateverTheHandOverOrder) {
  const std::vector<uint32_t> arrivals = {0xfffffffd, 0xfffffffe, 0xffffffff, 0, 1, 2};
  CapturingStream stream;
  ReplyWriter writer(stream);
  {
    ReplySequencer sequencer(writer);
    for (uint32_t arrival : arrivals) sequencer.registerRequest(arrival);
    std::vector<std::thread> executors;
    for (auto it = arrivals.rbegin(); it != arrivals.rend(); ++it) {
      executors.emplace_back(
          [&sequencer, arrival = *it] { sequencer.handOver(arrival, replyWithId(arrival)); });
    }
    for (std::thread& executor : executors) executor.join();
  }
  EXPECT_EQ(replyIds(stream.written()), arrivals);
}

}  // namespace
}  // namespace sftpserver
