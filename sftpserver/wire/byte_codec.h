// Big-endian field coding of the SFTP wire format: a reader over a borrowed
// byte range and a writer that appends to an owned buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "sftpserver/wire/byte_buffer.h"

namespace sftpserver {

inline uint32_t loadU32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

inline void storeU32(uint8_t* at, uint32_t value) {
  at[0] = uint8_t(value >> 24);
  at[1] = uint8_t(value >> 16);
  at[2] = uint8_t(value >> 8);
  at[3] = uint8_t(value);
}

// A non-owning view that shrinks as it reads. A read that does not fit in
// what is left fails and leaves the view where it was. The bytes viewed must
// outlive the reader and everything read from it.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] bool readU32(uint32_t& out) {
    if (bytes_.size() < 4) return false;
    out = loadU32(bytes_.data());
    bytes_ = bytes_.subspan(4);
    return true;
  }

  [[nodiscard]] bool readU64(uint64_t& out) {
    uint32_t high = 0;
    uint32_t low = 0;
    if (bytes_.size() < 8) return false;
    (void)readU32(high);
    (void)readU32(low);
    out = uint64_t{high} << 32 | low;
    return true;
  }

  // A uint32 count and that many bytes. The count is checked against what is
  // left before anything is touched, so a huge count costs nothing.
  [[nodiscard]] bool readBytes(std::span<const uint8_t>& out) {
    if (bytes_.size() < 4) return false;
    const uint64_t count = loadU32(bytes_.data());
    if (count > bytes_.size() - 4) return false;
    out = bytes_.subspan(4, count);
    bytes_ = bytes_.subspan(4 + count);
    return true;
  }

  [[nodiscard]] bool readString(std::string_view& out) {
    std::span<const uint8_t> bytes;
    if (!readBytes(bytes)) return false;
    out = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }

  std::span<const uint8_t> rest() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

 private:
  std::span<const uint8_t> bytes_;
};

// Appends big-endian fields to a buffer owned by the caller.
class ByteWriter {
 public:
  explicit ByteWriter(ByteBuffer& out) : out_(out) {}

  void putU8(uint8_t value) { out_.append(&value, 1); }

  void putU32(uint32_t value) { storeU32(out_.extend(4), value); }

  void putU64(uint64_t value) {
    putU32(uint32_t(value >> 32));
    putU32(uint32_t(value));
  }

  void putString(std::string_view text) {
    putU32(uint32_t(text.size()));
    out_.append(text.data(), text.size());
  }

 private:
  ByteBuffer& out_;
};

}  // namespace sftpserver
