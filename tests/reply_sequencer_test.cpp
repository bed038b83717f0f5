#include "sftpserver/connection/reply_sequencer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "sftpserver/connection/reply_writer.h"
#include "sftpserver/connection/stream.h"

namespace sftpserver {
namespace {

// Records the request id of every reply written.
class RecordingStream final : public Stream {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  Status Write(std::span<const iovec> parts) override {
    const auto* header = static_cast<const uint8_t*>(parts[0].iov_base);
    ids.push_back(uint32_t{header[5]} << 24 | uint32_t{header[6]} << 16 |
                  uint32_t{header[7]} << 8 | header[8]);
    return {};
  }
  Status Close() override { return {}; }

  std::vector<uint32_t> ids;  // written only by the sequencer's thread
};

Reply replyWithId(uint32_t id) {
  Reply reply;
  (void)startReply(reply, 101, id, 9);
  return reply;
}

// Replies handed over in any order leave in registration order, also where
// arrival numbers wrap around.
TEST(ReplySequencerTest, WritesInRegistrationOrderWhateverTheHandOverOrder) {
  const std::vector<uint32_t> arrivals = {0xfffffffd, 0xfffffffe, 0xffffffff, 0, 1, 2};
  RecordingStream stream;
  ReplyWriter writer(stream);
  {
    ReplySequencer sequencer(writer);
    for (uint32_t arrival : arrivals) sequencer.registerRequest(arrival);
    std::vector<std::thread> executors;
    for (auto it = arrivals.rbegin(); it != arrivals.rend(); ++it) {
      executors.emplace_back([&sequencer, arrival = *it] {
        sequencer.handOver(arrival, replyWithId(arrival));
      });
    }
    for (std::thread& executor : executors) executor.join();
    sequencer.stop();
    sequencer.join();
  }
  EXPECT_EQ(stream.ids, arrivals);
}

}  // namespace
}  // namespace sftpserver
