// The threads that carry out requests, kept from one connection to the
// next. A connection takes an executor from the pool when it first needs
// one, and the executor returns once the connection has nothing more for
// it; threads start when there is no idle one to take. Connections served
// one after another on one pool start and join no threads of their own,
// and a connection that never needs all its transfer executors never has
// them.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "sftpserver/base/mutex.h"
#include "sftpserver/base/ring.h"
#include "sftpserver/connection/schedule.h"

namespace sftpserver {

enum class ExecutorRole : uint8_t { kTransfer, kSequential, kWatcher };

// What the pool's threads run for the connection being served. Each
// function returns once the connection has nothing more for that executor.
class ConnectionWork {
 public:
  virtual void runTransferExecutor() noexcept = 0;
  virtual void runSequentialExecutor() noexcept = 0;
  virtual void runWatcher() noexcept = 0;

 protected:
  ~ConnectionWork() = default;
};

class ExecutorPool {
 public:
  // As many transfer executors as the Schedule runs at once with the
  // server's limits, the sequential executor and the watcher at most.
  static constexpr int kTransferExecutors = ScheduleLimits{}.transferExecutors;
  static constexpr size_t kMaxThreads = kTransferExecutors + 2;

  // Threads it starts share the file-system context (root, working
  // directory, umask) of the thread that creates the pool.
  ExecutorPool() = default;
  // Stops and joins the threads. REQUIRES: no connection is being served.
  ~ExecutorPool();
  ExecutorPool(const ExecutorPool&) = delete;
  ExecutorPool& operator=(const ExecutorPool&) = delete;

  // Serves one connection at a time: start() makes `work` the pool's
  // connection, summon() puts a thread to work for it in `role` (the
  // connection asks for at most kTransferExecutors transfer executors, one
  // sequential executor and one watcher), and finish() waits until every
  // executor summoned has returned.
  void start(ConnectionWork& work) EXCLUDES(mutex_);
  void summon(ExecutorRole role) EXCLUDES(mutex_);
  void finish() EXCLUDES(mutex_);

 private:
  void run() noexcept EXCLUDES(mutex_);

  Mutex mutex_;
  CondVar roleReady_;  // for idle threads
  CondVar allBack_;    // for finish()
  ConnectionWork* work_ GUARDED_BY(mutex_) = nullptr;
  Ring<ExecutorRole> roles_ GUARDED_BY(mutex_){kMaxThreads};  // summoned, not yet taken
  // Threads waiting for a role, and roles summoned and not yet returned.
  int idle_ GUARDED_BY(mutex_) = 0;
  int working_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::jthread> threads_ GUARDED_BY(mutex_);
};

}  // namespace sftpserver
