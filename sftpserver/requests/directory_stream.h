// The position of a listing in an open directory: the names the system has
// delivered and not yet handed out, and whether the end has been reached.
//
// Threads: one at a time; listings run one at a time with every request
// other than a READ or WRITE, on whichever thread carries them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sftpserver/base/result.h"

namespace sftpserver {

class DirectoryStream {
 public:
  DirectoryStream() = default;
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;

  // The next name of the directory open as `fd`, in the order the system
  // delivers them, "." and ".." included; an empty view once every name has
  // been read, and for ever after. The view ends with a zero byte and lasts
  // until the next call. A failed read is a "readdirent" error naming
  // `path`.
  Result<std::string_view> nextName(int fd, const std::string& path);

 private:
  static constexpr size_t kBufferSize = 32 * 1024;

  std::unique_ptr<uint8_t[]> buffer_;  // allocated by the first read
  size_t filled_ = 0;
  size_t offset_ = 0;
  bool ended_ = false;
};

}  // namespace sftpserver
