// A first-in first-out queue between threads with a fixed capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "sftpserver/connection/mutex.h"
#include "sftpserver/connection/ring.h"

namespace sftpserver {

// Any number of producers and consumers. push waits while the queue is full;
// with capacity 0 it is a hand-off: push waits until a consumer has taken the
// item. close lets consumers drain what is left and then get nothing.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity), items_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // REQUIRES: close() has not been called.
  void push(T item) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    while (items_.size() >= room) notFull_.wait(mutex_);
    items_.pushBack(std::move(item));
    const uint64_t ticket = ++pushed_;
    notEmpty_.signal();
    if (capacity_ == 0) {
      while (taken_ < ticket) notFull_.wait(mutex_);
    }
  }

  // Waits for an item; returns nothing once the queue is closed and empty.
  std::optional<T> pop() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (items_.empty() && !closed_) notEmpty_.wait(mutex_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(items_.popFront());
    ++taken_;
    // A hand-off producer waits on the same condition for its item to go.
    if (capacity_ == 0) {
      notFull_.signalAll();
    } else {
      notFull_.signal();
    }
    return item;
  }

  void close() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    closed_ = true;
    notEmpty_.signalAll();
  }

 private:
  const size_t capacity_;
  Mutex mutex_;
  CondVar notFull_;                   // room made, or (hand-off) an item taken
  CondVar notEmpty_;                  // an item added, or the queue closed
  Ring<T> items_ GUARDED_BY(mutex_);  // never grows past the capacity
  uint64_t pushed_ GUARDED_BY(mutex_) = 0;
  uint64_t taken_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace sftpserver
