#include "sftpserver/requests/open_file_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

namespace sftpserver {
namespace {

std::unique_ptr<OpenFile> openDevNull() {
  return std::make_unique<OpenFile>(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
                                    "/dev/null");
}

TEST(OpenFileTableTest, HandlesCountUpAndNameOnlyTheirExactString) {
  OpenFileTable table;
  EXPECT_EQ(table.registerHandle(openDevNull()), "1");
  EXPECT_EQ(table.registerHandle(openDevNull()), "2");
  EXPECT_TRUE(table.releaseHandle("1").ok());
  EXPECT_EQ(table.registerHandle(openDevNull()), "3");  // numbers are never reused

  EXPECT_TRUE(table.lookupHandle("2"));
  using namespace std::string_view_literals;
  for (std::string_view other : {"1"sv, "02"sv, "2 "sv, " 2"sv, ""sv, "+2"sv, "2\0"sv}) {
    SCOPED_TRACE(std::string(other));
    EXPECT_FALSE(table.lookupHandle(other));
  }
  const Status again = table.releaseHandle("1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "bad file descriptor");
}

// A release waits for a request still using the file, so the descriptor
// is never closed under a transfer.
TEST(OpenFileTableTest, ReleaseClosesOnlyAfterTheLastUseEnds) {
  OpenFileTable table;
  const std::string handle = table.registerHandle(openDevNull());
  std::optional<FileUse> use(table.lookupHandle(handle));
  ASSERT_TRUE(*use);
  const int fd = (*use)->fd();

  std::atomic<bool> released{false};
  std::thread closer([&] {
    EXPECT_TRUE(table.releaseHandle(handle).ok());
    released = true;
  });
  // Give the release time to start waiting; the descriptor must stay open.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(released);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  use.reset();
  closer.join();
  EXPECT_TRUE(released);
  EXPECT_FALSE(table.lookupHandle(handle));
}

}  // namespace
}  // namespace sftpserver
