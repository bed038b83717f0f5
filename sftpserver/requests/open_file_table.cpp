#include "sftpserver/requests/open_file_table.h"

#include <cerrno>

namespace sftpserver {

FileUse::~FileUse() {
  if (file_ != nullptr && file_->users_.fetch_sub(1, std::memory_order_release) == 1) {
    file_->users_.notify_all();
  }
}

std::string OpenFileTable::registerHandle(std::unique_ptr<OpenFile> file) {
  ExclusiveLock lock(mutex_);
  std::string handle = std::to_string(++lastHandle_);
  files_.emplace(handle, std::move(file));
  return handle;
}

FileUse OpenFileTable::lookupHandle(std::string_view handle) {
  SharedLock lock(mutex_);
  const auto found = files_.find(handle);
  if (found == files_.end()) return FileUse();
  // Counted under the lock, so a release, which needs the lock exclusively,
  // sees this use.
  found->second->users_.fetch_add(1, std::memory_order_relaxed);
  return FileUse(found->second.get());
}

HandleTarget OpenFileTable::targetOf(std::string_view handle) {
  SharedLock lock(mutex_);
  const auto found = files_.find(handle);
  if (found == files_.end()) return {};
  return {true, found->second->identity(), found->second->appends()};
}

Status OpenFileTable::releaseHandle(std::string_view handle) {
  ExclusiveLock lock(mutex_);
  const auto found = files_.find(handle);
  if (found == files_.end()) return Error::fromErrno(EBADF);
  const std::unique_ptr<OpenFile> file = std::move(found->second);
  files_.erase(found);
  // Only requests that looked the handle up before this release can still
  // use the file; none can start now that the entry is gone.
  for (uint32_t users = file->users_.load(std::memory_order_acquire); users != 0;
       users = file->users_.load(std::memory_order_acquire)) {
    file->users_.wait(users, std::memory_order_acquire);
  }
  if (file->fd_.reset() != 0) {
    const int closeErrno = errno;
    return Error::path("close", file->path_, closeErrno);
  }
  return {};
}

void OpenFileTable::closeAll() {
  ExclusiveLock lock(mutex_);
  files_.clear();  // each descriptor closes with its entry
}

}  // namespace sftpserver
