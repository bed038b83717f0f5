#include "sftpserver/requests/directory_stream.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "sftpserver/requests/system_call.h"

namespace sftpserver {
namespace {

// The directory's preferred block size within [low, high]; `low` when it
// cannot be told.
size_t bufferSizeFor(int fd, size_t low, size_t high) {
  struct stat status;
  if (retryOnEintr([&] { return ::fstat(fd, &status); }) != 0 || status.st_blksize <= 0) {
    return low;
  }
  return std::clamp(size_t(status.st_blksize), low, high);
}

}  // namespace

Result<std::string_view> DirectoryStream::nextName(int fd, const std::string& path) {
  if (offset_ == filled_) {
    if (ended_) return std::string_view();
    if (!buffer_) {
      bufferSize_ = bufferSizeFor(fd, kMinBufferSize, kMaxBufferSize);
      buffer_ = std::make_unique<uint8_t[]>(bufferSize_);
    }
    // getdents rather than readdir: the descriptor stays the open file's
    // own, and the stream keeps no second one.
    const Result<ssize_t> count = callOnFile(
        "readdirent", path, [&] { return ::getdents64(fd, buffer_.get(), bufferSize_); });
    if (!count.ok()) return count.error();
    filled_ = size_t(count.value());
    offset_ = 0;
    if (filled_ == 0) {
      ended_ = true;
      buffer_.reset();
      return std::string_view();
    }
  }
  // Records are aligned by the kernel; copy the header out all the same.
  dirent64 header;
  std::memcpy(&header, buffer_.get() + offset_, offsetof(dirent64, d_name));
  const char* name =
      reinterpret_cast<const char*>(buffer_.get() + offset_) + offsetof(dirent64, d_name);
  offset_ += header.d_reclen;
  return std::string_view(name, std::strlen(name));
}

}  // namespace sftpserver
