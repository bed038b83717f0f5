#include "sftpserver/wire/heap_bytes.h"

#include <array>

#include "sftpserver/base/mutex.h"

namespace sftpserver {
namespace {

// Free blocks kept for reuse. The engine's bounded queues limit how many
// blocks are in use at once to a few dozen, so a pool of this size rarely
// frees a block; when it is full, blocks go back to the allocator.
class BlockPool {
 public:
  static constexpr size_t kMaxFreeBlocks = 64;

  ~BlockPool() {
    MutexLock lock(mutex_);
    for (size_t i = 0; i < count_; ++i) delete[] free_[i];
  }

  uint8_t* take() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (count_ > 0) return free_[--count_];
    }
    return new uint8_t[kPooledBlockSize];
  }

  void give(uint8_t* block) EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      if (count_ < kMaxFreeBlocks) {
        free_[count_++] = block;
        return;
      }
    }
    delete[] block;
  }

 private:
  Mutex mutex_;
  std::array<uint8_t*, kMaxFreeBlocks> free_ GUARDED_BY(mutex_){};
  size_t count_ GUARDED_BY(mutex_) = 0;
};

// Destroyed at exit, after the engine's threads have ended.
BlockPool& pool() {
  static BlockPool instance;
  return instance;
}

}  // namespace

void HeapBytesDeleter::operator()(uint8_t* bytes) const {
  if (capacity == kPooledBlockSize) {
    pool().give(bytes);
  } else {
    delete[] bytes;
  }
}

HeapBytes allocateBytes(size_t capacity) {
  const size_t size = allocatedSize(capacity);
  uint8_t* bytes = size == kPooledBlockSize ? pool().take() : new uint8_t[size];
  return HeapBytes(bytes, HeapBytesDeleter{size});
}

}  // namespace sftpserver
