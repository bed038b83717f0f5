#include "sftpserver/connection/executor_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sftpserver {
namespace {

// How long an executor waits for the others it is to meet.
constexpr std::chrono::seconds kPatience{60};

// A connection's work that records which role ran on which thread. With a
// meeting set, each executor waits until that many are inside at once, so
// that a pool that ran fewer side by side fails instead of passing.
class RecordingWork final : public ConnectionWork {
 public:
  explicit RecordingWork(size_t meeting = 0) : meeting_(meeting) {}

  void runTransferExecutor() noexcept override { run(ExecutorRole::kTransfer); }
  void runSequentialExecutor() noexcept override { run(ExecutorRole::kSequential); }
  void runWatcher() noexcept override { run(ExecutorRole::kWatcher); }

  // Lets executors that wait for the gate go.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void closeGate() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void waitUntilInside(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return inside_ >= count; });
  }

  size_t ran(ExecutorRole role) const {
    std::lock_guard lock(mutex_);
    return ran_[size_t(role)];
  }
  size_t ranInAll() const {
    std::lock_guard lock(mutex_);
    return ran_[0] + ran_[1] + ran_[2];
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  size_t mostInsideAtOnce() const {
    std::lock_guard lock(mutex_);
    return mostInside_;
  }
  size_t returned() const { return returned_.load(); }

 private:
  void run(ExecutorRole role) {
    std::unique_lock lock(mutex_);
    ++ran_[size_t(role)];
    threads_.insert(std::this_thread::get_id());
    mostInside_ = std::max(mostInside_, ++inside_);
    met_ = met_ || inside_ >= meeting_;
    changed_.notify_all();
    changed_.wait_for(lock, kPatience, [&] { return met_ && open_; });
    --inside_;
    ++returned_;
  }

  const size_t meeting_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  size_t ran_[3] = {};
  size_t inside_ = 0;
  size_t mostInside_ = 0;
  bool met_ = false;  // the meeting took place
  std::atomic<size_t> returned_{0};
  std::set<std::thread::id> threads_;
};

constexpr ExecutorRole kT = ExecutorRole::kTransfer;
constexpr ExecutorRole kS = ExecutorRole::kSequential;
constexpr ExecutorRole kW = ExecutorRole::kWatcher;

std::vector<ExecutorRole> everyExecutor() {
  std::vector<ExecutorRole> roles(ExecutorPool::kTransferExecutors, kT);
  roles.push_back(kS);
  roles.push_back(kW);
  return roles;
}

TEST(ExecutorPoolTest, RunsEachRoleSummonedOnThreadsOfItsOwn) {
  const struct {
    const char* name;
    std::vector<ExecutorRole> roles;
    bool together;  // all summoned at once, each waiting for the others
  } cases[] = {
      {"one of each role", {kT, kS, kW}, true},
      {"every executor at once", everyExecutor(), true},
      // A connection summons an executor again once it has returned.
      {"more summons than threads, one after another",
       std::vector<ExecutorRole>(3 * ExecutorPool::kMaxThreads, kT), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWork work(c.together ? c.roles.size() : 0);
    ExecutorPool pool;
    pool.start(work);
    for (size_t i = 0; i < c.roles.size(); ++i) {
      pool.summon(c.roles[i]);
      if (!c.together) {
        while (work.returned() != i + 1) std::this_thread::yield();
      }
    }
    pool.finish();
    for (const ExecutorRole role : {kT, kS, kW}) {
      EXPECT_EQ(work.ran(role), size_t(std::count(c.roles.begin(), c.roles.end(), role)));
    }
    EXPECT_LE(work.threads().size(), ExecutorPool::kMaxThreads);
    if (c.together) {
      EXPECT_EQ(work.mostInsideAtOnce(), c.roles.size());
    }
  }
}

TEST(ExecutorPoolTest, LaterConnectionsRunOnTheThreadsOfEarlierOnes) {
  ExecutorPool pool;
  std::set<std::thread::id> first;
  for (int connection = 0; connection < 3; ++connection) {
    SCOPED_TRACE("connection " + std::to_string(connection));
    RecordingWork work(everyExecutor().size());
    pool.start(work);
    for (const ExecutorRole role : everyExecutor()) pool.summon(role);
    pool.finish();
    EXPECT_EQ(work.mostInsideAtOnce(), everyExecutor().size());
    if (connection == 0) {
      first = work.threads();
    } else {
      EXPECT_EQ(work.threads(), first) << "threads started or lost between connections";
    }
  }
}

TEST(ExecutorPoolTest, FinishReturnsOnceEveryExecutorHasReturned) {
  for (const auto& roles : {std::vector<ExecutorRole>{kS}, everyExecutor()}) {
    SCOPED_TRACE(std::to_string(roles.size()) + " executors");
    RecordingWork work;
    work.closeGate();
    ExecutorPool pool;
    pool.start(work);
    for (const ExecutorRole role : roles) pool.summon(role);
    work.waitUntilInside(roles.size());
    std::atomic<bool> finished{false};
    size_t returnedAtFinish = 0;
    std::thread finishing([&] {
      pool.finish();
      returnedAtFinish = work.returned();
      finished = true;
    });
    // Long enough for a finish() that does not wait to be seen returning.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(finished.load()) << "finish() returned while executors were still at work";
    work.open();
    finishing.join();
    EXPECT_EQ(returnedAtFinish, roles.size());
  }
}

}  // namespace
}  // namespace sftpserver
