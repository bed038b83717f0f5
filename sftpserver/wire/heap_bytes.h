// Heap storage for packets and replies. Requests and replies of full size
// (a 32 KiB WRITE packet, a 32 KiB DATA reply) are made on one thread and
// freed on another for every transfer; through the general allocator that
// churn returns pages to the system and faults them back in over and over.
// Storage of more than half and at most all of kPooledBlockSize comes from a
// small shared pool of blocks of that size instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sftpserver {

// Room for a READ reply of 32768 bytes, or a WRITE packet of that much data
// with a handle, and a little over.
inline constexpr size_t kPooledBlockSize = 32768 + 1024;

struct HeapBytesDeleter {
  size_t capacity = 0;
  void operator()(uint8_t* bytes) const;
};

using HeapBytes = std::unique_ptr<uint8_t[], HeapBytesDeleter>;

// The usable size of what allocateBytes(capacity) returns.
inline size_t allocatedSize(size_t capacity) {
  const bool pooled = capacity > kPooledBlockSize / 2 && capacity <= kPooledBlockSize;
  return pooled ? kPooledBlockSize : capacity;
}

// Uninitialised storage for allocatedSize(capacity) bytes.
HeapBytes allocateBytes(size_t capacity);

}  // namespace sftpserver
