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
//
// Consumers take items through a Consumer, which counts as busy from an
// item's return until it asks for the next one, and a sleeping consumer is
// woken only when the busy ones, and those already woken, will not take
// every queued item. Each wake-up costs a system call and a switch of threads, more
// than most requests cost themselves.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity), items_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // REQUIRES: close() has not been called.
  void push(T item) EXCLUDES(mutex_) {
    bool wake = false;
    {
      MutexLock lock(mutex_);
      const size_t room = capacity_ == 0 ? 1 : capacity_;
      while (items_.size() >= room) notFull_.wait(mutex_);
      items_.pushBack(std::move(item));
      const uint64_t ticket = ++pushed_;
      if (waiting_ > waking_ && items_.size() > busy_ + waking_) {
        ++waking_;
        wake = true;
      }
      if (capacity_ == 0) {
        if (wake) notEmpty_.signal();
        while (taken_ < ticket) notFull_.wait(mutex_);
        return;
      }
    }
    // Outside the lock, so the woken consumer does not run into it.
    if (wake) notEmpty_.signal();
  }

  // One consumer thread's way into the queue. It must come back for the
  // next item once done with one: the queue counts on that.
  class Consumer {
   public:
    explicit Consumer(BoundedQueue& queue) : queue_(queue) {}
    // Waits for an item; returns nothing once the queue is closed and empty.
    std::optional<T> pop() {
      std::optional<T> item = queue_.take(busy_);
      busy_ = item.has_value();
      return item;
    }

   private:
    BoundedQueue& queue_;
    bool busy_ = false;  // holds an item taken by the last pop
  };

  void close() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    closed_ = true;
    notEmpty_.signalAll();
  }

 private:
  std::optional<T> take(bool wasBusy) EXCLUDES(mutex_) {
    std::optional<T> item;
    {
      MutexLock lock(mutex_);
      if (wasBusy) --busy_;
      while (items_.empty() && !closed_) {
        ++waiting_;
        notEmpty_.wait(mutex_);
        --waiting_;
        if (waking_ > 0) --waking_;  // a spurious wake-up may find none to count
      }
      if (items_.empty()) return std::nullopt;
      item.emplace(items_.popFront());
      ++taken_;
      ++busy_;
      // A hand-off producer waits on the same condition for its item to go.
      if (capacity_ == 0) {
        notFull_.signalAll();
        return item;
      }
    }
    notFull_.signal();
    return item;
  }

  const size_t capacity_;
  Mutex mutex_;
  CondVar notFull_;                   // room made, or (hand-off) an item taken
  CondVar notEmpty_;                  // an item added, or the queue closed
  Ring<T> items_ GUARDED_BY(mutex_);  // never grows past the capacity
  uint64_t pushed_ GUARDED_BY(mutex_) = 0;
  uint64_t taken_ GUARDED_BY(mutex_) = 0;
  size_t busy_ GUARDED_BY(mutex_) = 0;     // consumers that will come back for more
  size_t waiting_ GUARDED_BY(mutex_) = 0;  // consumers asleep in take
  size_t waking_ GUARDED_BY(mutex_) = 0;   // of those, woken and not yet running
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace sftpserver
