#include "sftpserver/base/ring.h"

#include <gtest/gtest.h>

#include <memory>

namespace sftpserver {
namespace {

// Items leave in the order they came, also when the ring grows while its
// front sits in the middle of the array.
TEST(RingTest, KeepsFirstInFirstOutAcrossWrapAndGrowth) {
  Ring<std::unique_ptr<int>> ring(4);
  int next = 0;
  int expected = 0;
  for (int round = 0; round < 50; ++round) {
    // Push more than is popped each round, so the ring keeps growing with
    // its front at every possible place.
    for (int i = 0; i < 3; ++i) ring.pushBack(std::make_unique<int>(next++));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(*ring.popFront(), expected++);
    ASSERT_EQ(ring.size(), size_t(next - expected));
    for (size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(*ring[i], expected + int(i));
  }
  while (!ring.empty()) EXPECT_EQ(*ring.popFront(), expected++);
  EXPECT_EQ(expected, next);
}

}  // namespace
}  // namespace sftpserver
