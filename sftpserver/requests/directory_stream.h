// The position of a listing in an open directory: the names the system has
// delivered and not yet handed out, and whether the end has been reached.
//
// Memory: a buffer of kMinBufferSize to kMaxBufferSize bytes from the first
// read of the directory until its end (or the stream's); none otherwise.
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
  // The buffer takes the directory's preferred block size within these
  // bounds. Where reading a directory is a round trip (FUSE, network file
  // systems, which report a large block size), each read answers as many
  // names as the buffer holds: FUSE takes up to 128 KiB a request.
  static constexpr size_t kMinBufferSize = 32 * 1024;
  static constexpr size_t kMaxBufferSize = 128 * 1024;

  std::unique_ptr<uint8_t[]> buffer_;  // from the first read to the end
  size_t bufferSize_ = 0;
  size_t filled_ = 0;
  size_t offset_ = 0;
  bool ended_ = false;
};

}  // namespace sftpserver
