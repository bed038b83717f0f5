/*
 * Runs the roles of one connection after another on a shared set of threads. summon() queues a
 * role and wakes or adds a thread; each thread loops in run(), takes a role, calls the matching
 * function and counts itself back in. finish() waits for that count, so it must follow the last
 * summon().
 */
#include "sftpserver/connection/executor_pool.h"

namespace sftpserver {

ExecutorPool::~ExecutorPool() {
  std::vector<std::jthread> threads;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    // Joining with the lock held would deadlock, since run() needs it to leave.
    threads = std::move(threads_);
  }
  roleReady_.signalAll();
  threads.clear();  // joins them
}

void ExecutorPool::start(ConnectionWork& work) {
  MutexLock lock(mutex_);
  work_ = &work;
}

void ExecutorPool::summon(ExecutorRole role) {
  bool wakeIdle = false;
  {
    MutexLock lock(mutex_);
    roles_.pushBack(role);
    ++working_;
    // Roles queued earlier each claim an idle thread: with one idle and two queued, 1 > 1 fails
    // and a thread is added.
    if (idle_ > int(roles_.size()) - 1) {
      wakeIdle = true;
    } else if (threads_.size() < kMaxThreads) {
      threads_.emplace_back([this] { run(); });
    }
  }
  // Woken with the lock held, the thread would find it taken and sleep
  // again at once.
  if (wakeIdle) roleReady_.signal();
}

void ExecutorPool::finish() {
  MutexLock lock(mutex_);
  while (working_ != 0) allBack_.wait(mutex_);
  work_ = nullptr;
}

void ExecutorPool::run() noexcept {
  for (;;) {
    ExecutorRole role;
    ConnectionWork* work = nullptr;
    {
      MutexLock lock(mutex_);
      ++idle_;
      while (!stopping_ && roles_.empty()) roleReady_.wait(mutex_);
      --idle_;
      if (roles_.empty()) return;  // stopping, with nothing left to do
      role = roles_.popFront();
      work = work_;
    }
    switch (role) {
      case ExecutorRole::kTransfer: work->runTransferExecutor(); break;
      case ExecutorRole::kSequential: work->runSequentialExecutor(); break;
      case ExecutorRole::kWatcher: work->runWatcher(); break;
    }
    bool allAreBack;
    {
      MutexLock lock(mutex_);
      allAreBack = --working_ == 0;
    }
    if (allAreBack) allBack_.signal();
  }
}

}  // namespace sftpserver
