// Stand-ins for a connection's threads, lock, condition variables, executor
// pool, reply writer and watch of the input, under which a checker runs the
// real BasicScheduleRunner in an order of events of its choosing.
//
// Logical threads are real std::threads, but only one runs at a time: it
// holds the baton, and passes it on at every point where a real thread
// could be overtaken (a lock taken or let go, a wait, a signal, a summons,
// a write, a step of a handler). There a chooser, seeded, picks which
// thread goes on. A wait may end with no signal at all (a spurious
// wake-up), and a thread signalled is only made runnable: it need not be
// chosen soon. The same seed gives the same order of events.
//
// The stand-ins also hold the runner to its rule for wake-ups: a thread
// that signals with the lock held must sleep next, not let the lock go, or
// the thread it woke finds the lock taken.
//
// A run ends when no thread can go on: all have returned, or the rest wait
// for what no thread will do (stuck). A failure, from a check or a run
// that never ends, abandons every logical thread: each one still there
// throws Abandoned from the point it waits at, one after another.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sftpserver/base/mutex.h"
#include "sftpserver/connection/executor_pool.h"
#include "sftpserver/wire/reply.h"

namespace sftpserver::simulated {

class Mutex;
class CondVar;
class Gate;

// Thrown into a logical thread to unwind it once the run is given up.
struct Abandoned {};

// How a run chooses; all of it follows from the seed.
struct Choices {
  uint64_t seed = 1;
  // Per choice while a thread waits: the chance in a thousand that one
  // waiting wakes up for no reason.
  int spuriousPerMille = 0;
  // The chance in a hundred that the running thread goes on when it may:
  // high keeps threads running long, low switches at every point.
  int stayPercent = 50;
  // A run longer than this is taken for one that never ends.
  size_t mostSteps = 200000;
};

class Simulation {
 public:
  explicit Simulation(const Choices& choices);
  // Abandons and joins every logical thread still there (see end()).
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // The simulation the stand-ins belong to: one at a time.
  static Simulation& current() { return *current_; }

  // Starts a logical thread; it runs once chosen. From the controlling
  // thread, or from a logical thread (then a point of its own).
  void spawn(std::string name, std::function<void()> body);

  // From the controlling thread: runs until no thread can go on. Whether
  // every logical thread has returned.
  bool run();

  // From the controlling thread: abandons every logical thread still there
  // and joins them all. Called before what they use goes.
  void end();

  // From the running logical thread: a point where it may be overtaken.
  void point(const char* what);
  // From the running logical thread: what it does, for the trace; not a
  // point. `what` must outlive the simulation.
  void note(const char* what, int detail = -1) { events_.push_back({running_, what, detail}); }
  // From the running logical thread: a choice among `count` ways on,
  // 0..count-1, made by the chooser and recorded.
  int choose(const char* what, int count);
  // From the running logical thread: the check that failed. Abandons the
  // run; does not return.
  [[noreturn]] void fail(std::string failure);

  const std::string& failure() const { return failure_; }
  bool failed() const { return !failure_.empty(); }
  // The name of the running logical thread.
  const std::string& runningName() const { return threads_[running_]->name; }
  // Every point and choice so far, a line each.
  std::string trace() const;
  // The threads that have not returned, and what each waits for.
  std::string threadsLeft() const;
  const Choices& choices() const { return choices_; }

  // The stand-ins' operations.
  void lock(Mutex& mutex);
  void unlock(Mutex& mutex);
  void wait(CondVar& condition, Mutex& mutex);
  void signal(CondVar& condition, bool all);
  void pass(Gate& gate);
  // From the controlling thread.
  void open(Gate& gate);

 private:
  enum class State : uint8_t {
    kRunnable,
    kWantsLock,  // runnable once the mutex is free
    kWaiting,    // on a condition variable
    kAtGate,
    kReturned,
  };
  struct Thread {
    std::string name;
    std::function<void()> body;
    State state = State::kRunnable;
    Mutex* mutex = nullptr;        // kWantsLock, kWaiting
    CondVar* condition = nullptr;  // kWaiting
    Gate* gate = nullptr;          // kAtGate
    int locksHeld = 0;
    // Signalled with a lock held, and has neither slept nor let it go yet.
    bool signalledHolding = false;
    std::binary_semaphore go{0};
    std::thread thread;
  };
  struct Event {
    size_t thread;
    const char* what;
    int detail;  // a choice made, or -1
  };

  static constexpr size_t kNone = SIZE_MAX;

  void main(size_t self, Thread& thread) noexcept;
  bool mayGoOn(const Thread& thread) const;
  // Picks the next thread to run, kNone when none can go on; may wake a
  // waiting thread for no reason first.
  size_t pickNext();
  // Records a step of the running thread; fails a run too long.
  void step(const char* what, int detail);
  // Passes the baton to the next thread, or back to the controlling thread
  // when none can go on, and waits to get it back.
  void passBaton();
  // As passBaton(), for a thread that has returned and will not wait.
  // Neither throws.
  void handOnFromReturned();
  void throwIfAbandoned() const;
  void abandon();
  size_t randomBelow(size_t bound) {
    return std::uniform_int_distribution<size_t>(0, bound - 1)(random_);
  }

  static inline Simulation* current_ = nullptr;

  Choices choices_;
  std::mt19937_64 random_;
  std::vector<std::unique_ptr<Thread>> threads_;
  size_t running_ = 0;
  std::binary_semaphore controller_{0};
  bool abandoning_ = false;
  std::string failure_;
  std::vector<Event> events_;
};

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { Simulation::current().lock(*this); }
  void unlock() RELEASE() { Simulation::current().unlock(*this); }

 private:
  friend class Simulation;
  bool held_ = false;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mutex) REQUIRES(mutex) { Simulation::current().wait(*this, mutex); }
  void signal() { Simulation::current().signal(*this, false); }
  void signalAll() { Simulation::current().signal(*this, true); }
};

// Holds logical threads back until the controlling thread opens it: a
// request blocked in storage, or a client that does not read.
class Gate {
 public:
  void pass() { Simulation::current().pass(*this); }
  // From any thread: lets every thread at the gate, and every later one,
  // through; or, closed, holds the next ones back again.
  void open() { Simulation::current().open(*this); }
  void close() { open_ = false; }
  bool isOpen() const { return open_; }

 private:
  friend class Simulation;
  bool open_ = false;
};

// Starts a logical thread for each executor summoned, running `start`.
class Pool {
 public:
  explicit Pool(std::function<void(ExecutorRole)> start) : start_(std::move(start)) {}

  void summon(ExecutorRole role) {
    Simulation& simulation = Simulation::current();
    simulation.point("summon");
    const char* name = role == ExecutorRole::kTransfer     ? "transfer executor "
                       : role == ExecutorRole::kSequential ? "sequential executor "
                                                           : "watcher ";
    simulation.spawn(name + std::to_string(++summoned_), [this, role] { start_(role); });
  }

 private:
  std::function<void(ExecutorRole)> start_;
  int summoned_ = 0;
};

// Hands what is written to `written`, as one write that may take any
// number of points: a client that reads slowly.
class Writer {
 public:
  explicit Writer(std::function<void(std::span<Reply>)> written) : written_(std::move(written)) {}

  void writeAll(std::span<Reply> replies) {
    Simulation& simulation = Simulation::current();
    simulation.point("write");
    for (int steps = simulation.choose("write steps", 3); steps > 0; --steps) {
      simulation.point("writing");
    }
    written_(replies);
  }

 private:
  std::function<void(std::span<Reply>)> written_;
};

// The connection's input as InputWatch sees it: requests arrive from the
// client (arrive()) and are read by the reader (readUpTo()); while armed,
// input not yet read fires the watch, once, and the watcher's await()
// returns. A fired event outlives a disarm (a stale event), and await() may
// return for no reason, at the simulation's rate of wake-ups for no reason.
class Input {
 public:
  // `usable`: whether the input can be watched at all; the arm numbered
  // `failingArm` (from 1; 0 for none) fails; `armed` is told of every arm
  // that succeeds, the moment the reading role is lent.
  explicit Input(bool usable = true, int failingArm = 0, std::function<void()> armed = {})
      : usable_(usable), failingArm_(failingArm), onArm_(std::move(armed)) {}

  bool usable() const { return usable_; }
  bool arm() {
    Simulation& simulation = Simulation::current();
    simulation.point("arms the watch");
    if (++arms_ == failingArm_) {
      failed_ = true;
      return false;
    }
    if (onArm_) onArm_();
    armed_ = true;
    if (arrived_ > read_) fire();
    return true;
  }
  void disarm() {
    Simulation::current().point("disarms the watch");
    armed_ = false;
  }
  bool await() {
    Simulation& simulation = Simulation::current();
    if (simulation.choose("the watch wakes for no reason", 1000) <
        simulation.choices().spuriousPerMille) {
      simulation.point("woke for no reason");
      return false;
    }
    ready_.pass();
    if (!ended_) ready_.close();
    awaitSawInput_ = std::exchange(fired_, false);
    return awaitSawInput_;
  }
  void signalEnd() {
    Simulation::current().point("signals the end");
    ended_ = true;
    ready_.open();
  }

  // The client: one more request (or the end of input) arrives.
  void arrive() {
    ++arrived_;
    if (armed_) fire();
  }
  // The reader: it has read the first `count` arrivals.
  void readUpTo(int count) { read_ = std::max(read_, count); }
  int arrived() const { return arrived_; }
  bool anArmFailed() const { return failed_; }
  // Whether the last await() returned for input.
  bool awaitSawInput() const { return awaitSawInput_; }

 private:
  void fire() {
    armed_ = false;  // one shot
    fired_ = true;
    ready_.open();
  }

  const bool usable_;
  const int failingArm_;
  const std::function<void()> onArm_;
  int arms_ = 0;
  int arrived_ = 0;
  int read_ = 0;
  bool armed_ = false;
  bool fired_ = false;
  bool ended_ = false;
  bool awaitSawInput_ = false;
  bool failed_ = false;
  Gate ready_;
};

// For BasicScheduleRunner.
struct Threads {
  using Mutex = simulated::Mutex;
  using MutexLock = simulated::MutexLock;
  using CondVar = simulated::CondVar;
  using Pool = simulated::Pool;
  using Writer = simulated::Writer;
  using Input = simulated::Input;
};

// The simulation's own workings.

inline Simulation::Simulation(const Choices& choices) : choices_(choices), random_(choices.seed) {
  current_ = this;
}

inline Simulation::~Simulation() {
  end();
  current_ = nullptr;
}

inline void Simulation::end() {
  abandon();
  for (auto& thread : threads_) {
    if (thread->thread.joinable()) thread->thread.join();
  }
}

inline void Simulation::spawn(std::string name, std::function<void()> body) {
  throwIfAbandoned();
  auto thread = std::make_unique<Thread>();
  thread->name = std::move(name);
  thread->body = std::move(body);
  // The new thread is handed its record, not an index into threads_,
  // which may grow before it holds the baton.
  Thread& record = *thread;
  const size_t index = threads_.size();
  threads_.push_back(std::move(thread));
  record.thread = std::thread([this, index, &record] { main(index, record); });
}

inline void Simulation::main(size_t self, Thread& thread) noexcept {
  thread.go.acquire();
  try {
    throwIfAbandoned();
    thread.body();
  } catch (const Abandoned&) {
  }
  thread.state = State::kReturned;
  if (abandoning_) {
    controller_.release();
    return;
  }
  events_.push_back({self, "returns", -1});
  handOnFromReturned();
}

inline bool Simulation::run() {
  const size_t next = pickNext();
  if (next != kNone) {
    running_ = next;
    threads_[next]->go.release();
    controller_.acquire();
  }
  for (const auto& thread : threads_) {
    if (thread->state != State::kReturned) return false;
  }
  return true;
}

inline bool Simulation::mayGoOn(const Thread& thread) const {
  switch (thread.state) {
    case State::kRunnable: return true;
    case State::kWantsLock: return !thread.mutex->held_;
    case State::kAtGate: return thread.gate->open_;
    case State::kWaiting:
    case State::kReturned: return false;
  }
  return false;
}

inline size_t Simulation::pickNext() {
  std::vector<size_t> ready;
  std::vector<size_t> waiting;
  for (size_t i = 0; i < threads_.size(); ++i) {
    if (mayGoOn(*threads_[i])) ready.push_back(i);
    if (threads_[i]->state == State::kWaiting) waiting.push_back(i);
  }
  // Stuck is judged before any wake-up for no reason: code that needs one
  // to go on is stuck on a system that gives none.
  if (ready.empty()) return kNone;
  if (!waiting.empty() && randomBelow(1000) < size_t(choices_.spuriousPerMille)) {
    const size_t woken = waiting[randomBelow(waiting.size())];
    threads_[woken]->state = State::kWantsLock;
    events_.push_back({woken, "wakes for no reason", -1});
    if (mayGoOn(*threads_[woken])) ready.push_back(woken);
  }
  const bool selfReady = running_ < threads_.size() && mayGoOn(*threads_[running_]);
  if (selfReady && randomBelow(100) < size_t(choices_.stayPercent)) return running_;
  return ready[randomBelow(ready.size())];
}

inline void Simulation::passBaton() {
  const size_t self = running_;
  const size_t next = pickNext();
  if (next == self) return;
  // Taken before the baton goes: the next thread may add threads, and move
  // the vector.
  std::binary_semaphore& mine = threads_[self]->go;
  if (next == kNone) {
    controller_.release();
  } else {
    running_ = next;
    threads_[next]->go.release();
  }
  mine.acquire();
  running_ = self;
}

inline void Simulation::handOnFromReturned() {
  const size_t next = pickNext();
  if (next == kNone) {
    controller_.release();
    return;
  }
  running_ = next;
  threads_[next]->go.release();
}

inline void Simulation::step(const char* what, int detail) {
  throwIfAbandoned();
  events_.push_back({running_, what, detail});
  if (events_.size() > choices_.mostSteps) {
    fail("no end after " + std::to_string(choices_.mostSteps) + " steps");
  }
}

inline void Simulation::throwIfAbandoned() const {
  if (abandoning_) throw Abandoned{};
}

inline void Simulation::point(const char* what) {
  step(what, -1);
  passBaton();
  throwIfAbandoned();
}

inline int Simulation::choose(const char* what, int count) {
  throwIfAbandoned();
  const int choice = int(randomBelow(size_t(count)));
  step(what, choice);
  return choice;
}

inline void Simulation::fail(std::string failure) {
  if (failure_.empty()) {
    failure_ = threads_[running_]->name + ": " + std::move(failure);
  }
  abandoning_ = true;
  throw Abandoned{};
}

inline void Simulation::abandon() {
  // One thread at a time, so that no two run at once even now.
  abandoning_ = true;
  for (auto& thread : threads_) {
    if (thread->state == State::kReturned) continue;
    thread->go.release();
    controller_.acquire();
  }
}

inline void Simulation::lock(Mutex& mutex) {
  step("lock", -1);
  Thread& self = *threads_[running_];
  self.state = State::kWantsLock;
  self.mutex = &mutex;
  passBaton();
  throwIfAbandoned();
  // Chosen only with the mutex free.
  self.state = State::kRunnable;
  mutex.held_ = true;
  ++self.locksHeld;
}

inline void Simulation::unlock(Mutex& mutex) {
  Thread& self = *threads_[running_];
  mutex.held_ = false;
  --self.locksHeld;
  // Called while unwinding too: it must not throw.
  if (abandoning_) return;
  events_.push_back({running_, "unlock", -1});
  if (std::exchange(self.signalledHolding, false)) {
    // The run is given up at this thread's next point.
    if (failure_.empty())
      failure_ = self.name +
                 ": signals with the lock held, then lets it go without sleeping: the thread "
                 "woken finds the lock taken";
    abandoning_ = true;
    return;
  }
  passBaton();
}

inline void Simulation::wait(CondVar& condition, Mutex& mutex) {
  step("waits", -1);
  Thread& self = *threads_[running_];
  mutex.held_ = false;
  self.signalledHolding = false;
  self.state = State::kWaiting;
  self.mutex = &mutex;
  self.condition = &condition;
  passBaton();
  throwIfAbandoned();
  self.state = State::kRunnable;
  self.condition = nullptr;
  mutex.held_ = true;
}

inline void Simulation::signal(CondVar& condition, bool all) {
  // Waking with the lock held is only for a thread about to sleep, which
  // will not be back to wake anyone after.
  if (threads_[running_]->locksHeld > 0) threads_[running_]->signalledHolding = true;
  std::vector<size_t> waiting;
  for (size_t i = 0; i < threads_.size(); ++i) {
    if (threads_[i]->state == State::kWaiting && threads_[i]->condition == &condition) {
      waiting.push_back(i);
    }
  }
  step(all ? "signals all" : "signals", int(waiting.size()));
  // Which waiter one signal wakes is the chooser's too.
  if (!all && waiting.size() > 1) waiting = {waiting[randomBelow(waiting.size())]};
  for (size_t woken : waiting) {
    threads_[woken]->state = State::kWantsLock;
    events_.push_back({woken, "is signalled", -1});
  }
  passBaton();
  throwIfAbandoned();
}

inline void Simulation::pass(Gate& gate) {
  step("waits at a gate", -1);
  Thread& self = *threads_[running_];
  self.state = State::kAtGate;
  self.gate = &gate;
  passBaton();
  throwIfAbandoned();
  self.state = State::kRunnable;
  self.gate = nullptr;
}

inline void Simulation::open(Gate& gate) { gate.open_ = true; }

inline std::string Simulation::trace() const {
  std::string trace;
  for (const Event& event : events_) {
    trace += "  " + threads_[event.thread]->name + ": " + event.what;
    if (event.detail >= 0) {
      // "reads #" and 3 make "reads #3"; "write steps" and 2 "write steps 2".
      if (trace.back() != '#') trace += ' ';
      trace += std::to_string(event.detail);
    }
    trace += "\n";
  }
  return trace;
}

inline std::string Simulation::threadsLeft() const {
  std::string left;
  for (const auto& thread : threads_) {
    const char* state = "";
    switch (thread->state) {
      case State::kRunnable: state = "runnable"; break;
      case State::kWantsLock: state = "wants the lock"; break;
      case State::kWaiting: state = "waits on a condition variable"; break;
      case State::kAtGate: state = "waits at a gate"; break;
      case State::kReturned: continue;
    }
    left += "  " + thread->name + ": " + state + "\n";
  }
  return left;
}

}  // namespace sftpserver::simulated
