// An owned, growable run of bytes that keeps small contents inline, so most
// replies are built without touching the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "sftpserver/wire/heap_bytes.h"

namespace sftpserver {

class ByteBuffer {
 public:
  // Enough for every fixed-size reply: a status reply without message, a
  // handle, an ATTRS reply.
  static constexpr size_t kInlineCapacity = 64;

  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept { *this = std::move(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this == &other) return *this;
    heap_ = std::move(other.heap_);
    capacity_ = std::exchange(other.capacity_, kInlineCapacity);
    size_ = std::exchange(other.size_, 0);
    if (!heap_) std::memcpy(inline_, other.inline_, size_);
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  uint8_t* data() { return heap_ ? heap_.get() : inline_; }
  const uint8_t* data() const { return heap_ ? heap_.get() : inline_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> view() const { return {data(), size_}; }

  // Makes room for `capacity` bytes in all, so that growing up to it moves
  // nothing.
  void reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    // Left uninitialised: only the bytes in use are copied over.
    HeapBytes grown = allocateBytes(capacity);
    std::memcpy(grown.get(), data(), size_);
    heap_ = std::move(grown);
    capacity_ = allocatedSize(capacity);
  }

  void append(const void* bytes, size_t count) { std::memcpy(extend(count), bytes, count); }

  // Adds `count` uninitialised bytes at the end and returns where they
  // start, for a caller that fills them in place (a read into the buffer).
  // The pointer is valid until the buffer grows again.
  uint8_t* extend(size_t count) {
    if (count > capacity_ - size_) reserve(std::max(size_ + count, 2 * capacity_));
    uint8_t* at = data() + size_;
    size_ += count;
    return at;
  }

  // REQUIRES: size <= size().
  void truncate(size_t size) { size_ = size; }

 private:
  uint8_t inline_[kInlineCapacity];
  HeapBytes heap_;
  size_t capacity_ = kInlineCapacity;
  size_t size_ = 0;
};

}  // namespace sftpserver
