// A stream for in-process tests of the wire layer: collects every byte
// written to it and reads as an empty input.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sftpserver/wire/stream.h"

namespace sftpserver {

class CapturingStream final : public Stream {
 public:
  Result<size_t> Read(std::span<const iovec>) override { return size_t{0}; }
  Status Write(std::span<const iovec> parts) override {
    for (const iovec& part : parts) {
      const auto* bytes = static_cast<const uint8_t*>(part.iov_base);
      written_.insert(written_.end(), bytes, bytes + part.iov_len);
    }
    return {};
  }
  Status Close() override { return {}; }

  const std::vector<uint8_t>& written() const { return written_; }

 private:
  std::vector<uint8_t> written_;
};

}  // namespace sftpserver
