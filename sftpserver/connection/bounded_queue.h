// A first-in first-out queue between threads with a fixed capacity.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace sftpserver {

// Any number of producers and consumers. push waits while the queue is full;
// with capacity 0 it is a hand-off: push waits until a consumer has taken the
// item. close lets consumers drain what is left and then get nothing.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // REQUIRES: close() has not been called.
  void push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    notFull_.wait(lock, [&] { return items_.size() < room; });
    items_.push_back(std::move(item));
    const uint64_t ticket = ++pushed_;
    notEmpty_.notify_one();
    if (capacity_ == 0) notFull_.wait(lock, [&] { return taken_ >= ticket; });
  }

  // Waits for an item; returns nothing once the queue is closed and empty.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    ++taken_;
    // A hand-off producer waits on the same condition for its item to go.
    if (capacity_ == 0) {
      notFull_.notify_all();
    } else {
      notFull_.notify_one();
    }
    return item;
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable notFull_;   // room made, or (hand-off) an item taken
  std::condition_variable notEmpty_;  // an item added, or the queue closed
  std::deque<T> items_;               // guarded by mutex_
  uint64_t pushed_ = 0;               // guarded by mutex_
  uint64_t taken_ = 0;                // guarded by mutex_
  bool closed_ = false;               // guarded by mutex_
};

}  // namespace sftpserver
