// A first-in first-out sequence kept in one array. It doubles when full and
// never shrinks, so a steady flow of items allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace sftpserver {

// T must be default-constructible and movable. Not thread-safe.
template <typename T>
class Ring {
 public:
  explicit Ring(size_t capacity) : slots_(std::max<size_t>(capacity, 1)) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The i-th item from the front. REQUIRES: i < size().
  T& operator[](size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  const T& operator[](size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  T& front() { return (*this)[0]; }

  void pushBack(T item) {
    if (size_ == slots_.size()) grow();
    (*this)[size_] = std::move(item);
    ++size_;
  }

  // REQUIRES: !empty().
  T popFront() {
    T item = std::move(front());
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return item;
  }

  // The same items in the same order, wherever each ring keeps them.
  friend bool operator==(const Ring& a, const Ring& b) {
    if (a.size_ != b.size_) return false;
    for (size_t i = 0; i < a.size_; ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  void grow() {
    std::vector<T> grown(2 * slots_.size());
    for (size_t i = 0; i < size_; ++i) grown[i] = std::move((*this)[i]);
    slots_.swap(grown);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace sftpserver
