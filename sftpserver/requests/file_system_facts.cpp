#include "sftpserver/requests/file_system_facts.h"

#include <cerrno>
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include "sftpserver/requests/system_call.h"

namespace sftpserver {

bool meansNoWaitUnsupported(int errnum) {
  switch (errnum) {
    case EOPNOTSUPP:  // the file system, or this kind of file, takes no RWF_NOWAIT
    case ENOSYS:      // a kernel without preadv2 and pwritev2
      return true;
    default:
      return false;
  }
}

bool DeviceFacts::learnNoWaitRefusal(bool write, int errnum) {
  if (!meansNoWaitUnsupported(errnum)) return false;
  (write ? noWaitWrites_ : noWaitReads_)
      .store(inMemory_ ? NoWait::kOutright : NoWait::kNever, std::memory_order_relaxed);
  return true;
}

std::shared_ptr<DeviceFacts> FileSystemFacts::askedThrough(int fd) {
#ifdef __linux__
  constexpr uint32_t kTmpfsMagic = 0x01021994;
  constexpr uint32_t kRamfsMagic = 0x858458f6;
  constexpr uint32_t kFuseMagic = 0x65735546;
  struct statfs fileSystem;
  if (systemCall([&] { return ::fstatfs(fd, &fileSystem); }).ok()) {
    const auto type = uint32_t(fileSystem.f_type);
    return std::make_shared<DeviceFacts>(type == kTmpfsMagic || type == kRamfsMagic,
                                         type == kFuseMagic);
  }
#else
  (void)fd;
#endif
  return std::make_shared<DeviceFacts>(false, false);
}

std::shared_ptr<DeviceFacts> FileSystemFacts::forDevice(dev_t device, int fd) {
  MutexLock lock(mutex_);
  std::shared_ptr<DeviceFacts>& facts = devices_[device];
  // Asked under the lock: OPENs run one at a time, and a second OPEN on a
  // new device waits for the first answer instead of asking again.
  if (!facts) facts = askedThrough(fd);
  return facts;
}

}  // namespace sftpserver
