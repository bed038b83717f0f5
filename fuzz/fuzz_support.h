// Helpers shared by the fuzz targets: a failed property check, and a stream
// over the fuzzer's input.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "sftpserver/wire/stream.h"

namespace fuzzing {

// A property the code promises does not hold: report it and stop, so that
// libFuzzer saves the input as a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) fail(what);
}

// Serves `input` to the reader, at most `chunk` bytes per read (0 for no
// limit), and collects everything written.
class InputStream final : public sftpserver::Stream {
 public:
  explicit InputStream(std::span<const uint8_t> input, size_t chunk = 0)
      : input_(input), chunk_(chunk) {}

  sftpserver::Result<size_t> Read(std::span<const iovec> parts) override {
    size_t limit = input_.size() - position_;
    if (chunk_ != 0) limit = std::min(limit, chunk_);
    size_t count = 0;
    for (const iovec& part : parts) {
      const size_t some = std::min(part.iov_len, limit - count);
      if (some != 0) std::memcpy(part.iov_base, input_.data() + position_ + count, some);
      count += some;
    }
    position_ += count;
    return count;
  }

  sftpserver::Status Write(std::span<const iovec> parts) override {
    require(closes_ == 0, "a reply was written after the stream was closed");
    for (const iovec& part : parts) {
      const auto* bytes = static_cast<const uint8_t*>(part.iov_base);
      written_.insert(written_.end(), bytes, bytes + part.iov_len);
    }
    return {};
  }

  sftpserver::Status Close() override {
    ++closes_;
    return {};
  }

  size_t position() const { return position_; }
  const std::vector<uint8_t>& written() const { return written_; }
  int closes() const { return closes_; }

 private:
  std::span<const uint8_t> input_;
  size_t chunk_;
  size_t position_ = 0;
  std::vector<uint8_t> written_;
  int closes_ = 0;
};

}  // namespace fuzzing
