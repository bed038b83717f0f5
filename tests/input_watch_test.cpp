#include "sftpserver/connection/input_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sftpserver/base/unique_fd.h"

namespace sftpserver {
namespace {

// How long a watcher may wait for what must wake it.
constexpr std::chrono::seconds kPatience{60};

// Where the input comes from, and the client's end of it.
enum class Source { kPipe, kSocket, kRegularFile, kNone };

struct Input {
  UniqueFd ours;
  UniqueFd client;
};

Input inputFrom(Source source) {
  Input input;
  int ends[2] = {-1, -1};
  switch (source) {
    case Source::kPipe: EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); break;
    case Source::kSocket:
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      break;
    case Source::kRegularFile: {
      char path[] = "/tmp/input-watch-XXXXXX";
      ends[0] = mkstemp(path);
      EXPECT_GE(ends[0], 0);
      unlink(path);
      break;
    }
    case Source::kNone: break;
  }
  input.ours = UniqueFd(ends[0]);
  input.client = UniqueFd(ends[1]);
  return input;
}

// Signals the end to a watch that a test still waits on after kPatience,
// so that a wake-up that never comes fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(InputWatch& watch)
      : thread_([this, &watch] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, kPatience, [this] { return stopping_; })) {
            watch.signalEnd();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    done_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool stopping_ = false;
  std::thread thread_;
};

enum class Step {
  kArm,         // arm() succeeds
  kArmFails,    // arm() fails
  kDisarm,      // disarm()
  kSend,        // the client sends a byte
  kHangUp,      // the client closes its end
  kEnd,         // signalEnd()
  kWakesInput,  // await() returns true
  kWakesNot,    // await() returns false
};

std::string nameOf(Step step) {
  switch (step) {
    case Step::kArm: return "arm";
    case Step::kArmFails: return "arm fails";
    case Step::kDisarm: return "disarm";
    case Step::kSend: return "send";
    case Step::kHangUp: return "hang up";
    case Step::kEnd: return "end";
    case Step::kWakesInput: return "await input";
    case Step::kWakesNot: return "await no input";
  }
  return "?";
}

void run(Source source, const std::vector<Step>& steps) {
  Input input = inputFrom(source);
  InputWatch watch(input.ours.get());
  EXPECT_EQ(watch.usable(), source != Source::kNone);
  const Watchdog watchdog(watch);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i) + ": " + nameOf(steps[i]));
    switch (steps[i]) {
      case Step::kArm: ASSERT_TRUE(watch.arm()); break;
      case Step::kArmFails: ASSERT_FALSE(watch.arm()); break;
      case Step::kDisarm: watch.disarm(); break;
      case Step::kSend: ASSERT_EQ(write(input.client.get(), "x", 1), 1); break;
      case Step::kHangUp: input.client.reset(); break;
      case Step::kEnd: watch.signalEnd(); break;
      case Step::kWakesInput: ASSERT_TRUE(watch.await()); break;
      case Step::kWakesNot: ASSERT_FALSE(watch.await()); break;
    }
  }
}

TEST(InputWatchTest, WakesForInputWhileArmedAndForTheEnd) {
  using enum Step;
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"input while armed", {kArm, kSend, kWakesInput}},
      {"input already there when armed", {kSend, kArm, kWakesInput}},
      {"the client hangs up while armed", {kArm, kHangUp, kWakesInput}},
      // Once seen, the input is not seen again until the next arm.
      {"one shot", {kArm, kSend, kWakesInput, kEnd, kWakesNot}},
      {"armed again, unread input seen again", {kArm, kSend, kWakesInput, kArm, kWakesInput}},
      {"input while disarmed is not seen", {kArm, kDisarm, kSend, kEnd, kWakesNot}},
      {"input after the disarm of a seen one",
       {kArm, kSend, kWakesInput, kDisarm, kSend, kEnd, kWakesNot}},
      {"the end wakes at once from then on", {kArm, kEnd, kWakesNot, kWakesNot, kArm, kWakesNot}},
  };
  for (const Source source : {Source::kPipe, Source::kSocket}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(source == Source::kPipe ? "pipe: " : "socket: ") + c.name);
      run(source, c.steps);
    }
  }
}

TEST(InputWatchTest, CannotWatchWhatCannotBeWaitedOn) {
  using enum Step;
  for (const Source source : {Source::kRegularFile, Source::kNone}) {
    SCOPED_TRACE(source == Source::kNone ? "no input" : "a regular file");
    // A watch that failed once is never armed.
    run(source, {kArmFails, kArmFails});
  }
}

}  // namespace
}  // namespace sftpserver
