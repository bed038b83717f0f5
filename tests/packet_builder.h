// The tests' own encoding of the wire format, kept apart from the server's
// encoder so that each checks the other: big-endian numbers, uint32-counted
// strings, and packets that start with a uint32 length. Used by the unit
// tests, the end-to-end client and the fuzz targets.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace marntest {

// Appends fields one after the other. bytes() is what was appended;
// finish() is the same as one packet, with its length in front.
class PacketBuilder {
 public:
  PacketBuilder() = default;
  // A packet body, which starts with its type byte.
  explicit PacketBuilder(uint8_t type) { u8(type); }

  PacketBuilder& u8(uint8_t value) { return raw(std::span<const uint8_t>(&value, 1)); }
  PacketBuilder& u32(uint32_t value) {
    const uint8_t big[] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                           uint8_t(value)};
    return raw(std::span<const uint8_t>(big));
  }
  PacketBuilder& u64(uint64_t value) { return u32(uint32_t(value >> 32)).u32(uint32_t(value)); }
  PacketBuilder& string(std::string_view text) { return u32(uint32_t(text.size())).raw(text); }
  // Bytes with no count in front.
  PacketBuilder& raw(std::string_view bytes) {
    return raw(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // Kept out of line: GCC 12, inlining a run of these into string
  // concatenations at -O2 and -O3, misreads them as writing past the end.
  [[gnu::noinline]] PacketBuilder& raw(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return *this;
    const size_t at = bytes_.size();
    bytes_.resize(at + bytes.size());
    std::memcpy(bytes_.data() + at, bytes.data(), bytes.size());
    return *this;
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::span<const uint8_t> prefix(size_t size) const {
    return std::span<const uint8_t>(bytes_).first(size);
  }
  size_t size() const { return bytes_.size(); }
  std::string text() const { return std::string(bytes_.begin(), bytes_.end()); }

  std::vector<uint8_t> finish() const {
    std::vector<uint8_t> packet = PacketBuilder().u32(uint32_t(bytes_.size())).bytes();
    packet.insert(packet.end(), bytes_.begin(), bytes_.end());
    return packet;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// uint32 values in network byte order, and a uint32-counted string, as text
// to paste into hand-made packets and blocks.
inline std::string words(std::initializer_list<uint32_t> values) {
  PacketBuilder out;
  for (const uint32_t value : values) out.u32(value);
  return out.text();
}

inline std::string sshString(std::string_view text) { return PacketBuilder().string(text).text(); }

}  // namespace marntest
