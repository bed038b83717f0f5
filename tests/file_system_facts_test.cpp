#include "sftpserver/requests/file_system_facts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sftpserver {
namespace {

using NoWait = DeviceFacts::NoWait;

// Only a refusal that will come back for every transfer on the device turns
// the no-wait path off; one transfer's failure leaves it on.
TEST(FileSystemFactsTest, OnlyNotSupportedHereSettlesTheDevice) {
  const struct {
    int errnum;
    bool settles;
  } cases[] = {
      {EOPNOTSUPP, true}, {ENOSYS, true},  {EAGAIN, false}, {EIO, false},    {ENOSPC, false},
      {EINTR, false},     {EDQUOT, false}, {EBADF, false},  {EINVAL, false}, {ENOMEM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strerror(c.errnum));
    EXPECT_EQ(meansNoWaitUnsupported(c.errnum), c.settles);
    for (const bool inMemory : {false, true}) {
      DeviceFacts device(inMemory, false);
      EXPECT_EQ(device.learnNoWaitRefusal(true, c.errnum), c.settles);
      const NoWait settled = inMemory ? NoWait::kOutright : NoWait::kNever;
      EXPECT_EQ(device.noWait(true), c.settles ? settled : NoWait::kTry);
      EXPECT_EQ(device.noWait(false), NoWait::kTry);  // reads are learned on their own
    }
  }
}

// A device is asked once: what one file of it learned, every later file of
// it knows, and another device knows nothing of it.
TEST(FileSystemFactsTest, EachDeviceIsAskedOnceAndSharedByItsFiles) {
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat root;
  ASSERT_EQ(::fstat(fd, &root), 0);
  FileSystemFacts table;
  const auto first = table.forDevice(root.st_dev, fd);
  ASSERT_TRUE(first->learnNoWaitRefusal(false, EOPNOTSUPP));
  // No descriptor this time: a device already met is not asked again.
  const auto second = table.forDevice(root.st_dev, -1);
  EXPECT_EQ(second, first);
  EXPECT_NE(second->noWait(false), NoWait::kTry);
  const auto other = table.forDevice(root.st_dev + 1, fd);
  EXPECT_NE(other, first);
  EXPECT_EQ(other->noWait(false), NoWait::kTry);
  ::close(fd);
}

// tmpfs is told apart as living in memory; a descriptor the system cannot
// ask gives the safe facts (waits may happen, writes in any order).
TEST(FileSystemFactsTest, AsksTheFileSystemTypeThroughTheDescriptor) {
  const int shm = ::open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (shm < 0) GTEST_SKIP() << "no /dev/shm";
  EXPECT_TRUE(FileSystemFacts::askedThrough(shm)->inMemory());
  EXPECT_FALSE(FileSystemFacts::askedThrough(shm)->writesInOrder());
  ::close(shm);
  const auto unknown = FileSystemFacts::askedThrough(-1);
  EXPECT_FALSE(unknown->inMemory());
  EXPECT_FALSE(unknown->writesInOrder());
}

}  // namespace
}  // namespace sftpserver
