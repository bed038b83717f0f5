#include "internal/sftphelper/stdio_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sftphelper {
namespace {

// How long to wait for what must happen.
constexpr std::chrono::seconds kPatience{60};

// The signal that interrupts the stream's system calls, and how often its
// handler has run.
constexpr int kInterrupt = SIGUSR1;
std::atomic<int> interruptsHandled{0};
void countInterrupt(int) { interruptsHandled.fetch_add(1); }

// Handles kInterrupt, without SA_RESTART, so that a system call it
// interrupts fails with EINTR (or returns what it did before) rather than
// going on; restores the previous action when it goes.
class InterruptHandler {
 public:
  InterruptHandler() {
    struct sigaction action = {};
    action.sa_handler = countInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(kInterrupt, &action, &previous_);
  }
  ~InterruptHandler() { sigaction(kInterrupt, &previous_, nullptr); }
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

 private:
  struct sigaction previous_;
};

struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    readEnd = ends[0];
    writeEnd = ends[1];
  }
  ~Pipe() {
    closeWriteEnd();
    close(readEnd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void closeWriteEnd() {
    if (writeEnd >= 0) close(writeEnd);
    writeEnd = -1;
  }

  int readEnd = -1;
  int writeEnd = -1;
};

// Whether thread `tid` of this process sleeps in system call `number`, as
// the kernel shows it.
bool sleepsIn(pid_t tid, long number) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long current = -1;
  file >> current;  // "running" when the thread is not in a system call
  return file && current == number;
}

// A thread that runs `body`, and the kernel's id for it.
class Thread {
 public:
  template <typename Body>
  explicit Thread(Body body)
      : thread_([this, body] {
          tid_.store(gettid());
          body();
          done_.store(true);
        }) {}

  // Waits until the thread sleeps in system call `number`; false if it has
  // returned from the call under test instead.
  bool awaitSleepIn(long number) const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (tid_.load() == 0 || !sleepsIn(tid_.load(), number)) {
      if (done_.load() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Interrupts system call `number` `times` times, each time once the
  // thread sleeps in it again, running `between` after each.
  template <typename Between>
  void interrupt(long number, int times, Between between) {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(awaitSleepIn(number));
      const int handled = interruptsHandled.load();
      ASSERT_EQ(pthread_kill(thread_.native_handle(), kInterrupt), 0);
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      while (interruptsHandled.load() == handled) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
      }
      between();
    }
  }

  void join() { thread_.join(); }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

// Reads `count` bytes from `fd`, `chunk` at a time, onto `out`, or fewer if
// the input ends first.
void readExactly(int fd, size_t count, size_t chunk, std::vector<uint8_t>& out) {
  std::vector<uint8_t> buffer(chunk);
  while (count > 0) {
    const ssize_t got = read(fd, buffer.data(), std::min(chunk, count));
    ASSERT_GT(got, 0) << "the writer stopped early";
    out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    count -= size_t(got);
  }
}

// Reads from `fd`, `chunk` at a time, onto `out` until the input ends.
void readToEnd(int fd, size_t chunk, std::vector<uint8_t>& out) {
  std::vector<uint8_t> buffer(chunk);
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), chunk);
    ASSERT_GE(got, 0);
    if (got == 0) return;
    out.insert(out.end(), buffer.begin(), buffer.begin() + got);
  }
}

// Catches a Write that gives up or loses its place when the output takes
// the bytes a little at a time: a pipe that holds one page, drained in
// small reads, and interrupted by a signal while the writer waits, with
// nothing written in that call (EINTR) or some (a short count, to be
// continued in the middle of a part). Every byte must arrive, in order.
TEST(StdioStreamTest, WriteDeliversEveryByteInOrder) {
  struct Case {
    const char* name;
    int interruptions;
    size_t drainedBetween;  // bytes read after each interruption
  };
  const Case cases[] = {
      {"drained slowly, never interrupted", 0, 0},
      {"interrupted again and again on a full pipe", 5, 0},
      {"interrupted after each small drain", 40, 1500},
  };
  InterruptHandler handler;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    ASSERT_GE(fcntl(pipe.writeEnd, F_SETPIPE_SZ, 4096), 0);
    const size_t capacity = size_t(fcntl(pipe.writeEnd, F_GETPIPE_SZ));

    // Parts of many sizes, so that continuing falls on and between their
    // boundaries; every byte tells its place.
    const size_t sizes[] = {1, capacity - 1, capacity + 1, 7, 3 * capacity + 5, 100000, 2};
    std::vector<uint8_t> sent;
    for (size_t size : sizes) {
      for (size_t i = 0; i < size; ++i) {
        const size_t at = sent.size();
        sent.push_back(uint8_t(at ^ (at >> 8) ^ (at >> 16)));
      }
    }
    std::vector<iovec> parts;
    size_t offset = 0;
    for (size_t size : sizes) {
      parts.push_back(iovec{sent.data() + offset, size});
      offset += size;
    }

    StdioStream stream(pipe.readEnd, pipe.writeEnd);
    std::optional<sftpserver::Status> written;
    Thread writer([&] {
      written = stream.Write(parts);
      pipe.closeWriteEnd();  // the end of what the reading below takes
    });
    std::vector<uint8_t> received;
    writer.interrupt(SYS_writev, c.interruptions,
                     [&] { readExactly(pipe.readEnd, c.drainedBetween, 512, received); });
    readToEnd(pipe.readEnd, 777, received);
    writer.join();
    ASSERT_TRUE(written.has_value());
    EXPECT_TRUE(written->ok()) << written->error().text();
    EXPECT_TRUE(received == sent);
  }
}

// Catches a Read that reports an interruption as a failure, or an end of
// input as anything but 0, or that does not fill its parts in order.
TEST(StdioStreamTest, ReadWaitsThroughInterruptionsForInputOrItsEnd) {
  struct Case {
    const char* name;
    int interruptions;
    bool inputEnds;  // else "hello" arrives
  };
  const Case cases[] = {
      {"input arrives", 0, false},
      {"input arrives after interruptions", 5, false},
      {"the input ends", 0, true},
      {"the input ends after interruptions", 5, true},
  };
  InterruptHandler handler;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    StdioStream stream(pipe.readEnd, pipe.writeEnd);
    // "hello" arrives split over the two parts.
    std::vector<uint8_t> buffer(64);
    const iovec parts[] = {{buffer.data(), 3}, {buffer.data() + 3, buffer.size() - 3}};
    std::optional<sftpserver::Result<size_t>> got;
    Thread reader([&] { got = stream.Read(parts); });
    reader.interrupt(SYS_readv, c.interruptions, [] {});
    ASSERT_TRUE(reader.awaitSleepIn(SYS_readv));
    const std::string input = c.inputEnds ? "" : "hello";
    if (c.inputEnds) {
      pipe.closeWriteEnd();
    } else {
      ASSERT_EQ(write(pipe.writeEnd, input.data(), input.size()), ssize_t(input.size()));
    }
    reader.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->ok()) << got->error().text();
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + got->value()), input);
  }
}

// Pipes grow to 256 KiB (or the system's largest pipe size, when smaller),
// both ends of them, and a descriptor that is no pipe is left as it is.
TEST(EnlargePipesTest, GrowsPipesAndLeavesOtherDescriptors) {
  int largest = 0;
  std::ifstream("/proc/sys/fs/pipe-max-size") >> largest;
  if (largest <= 0) GTEST_SKIP() << "no fs.pipe-max-size";
  largest = std::min(largest, 256 << 10);
  Pipe input;
  Pipe output;
  const int file = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const int descriptors[] = {input.readEnd, output.writeEnd, file, -1};
  enlargePipes(descriptors);
  EXPECT_EQ(fcntl(input.readEnd, F_GETPIPE_SZ), largest);
  EXPECT_EQ(fcntl(output.writeEnd, F_GETPIPE_SZ), largest);
  EXPECT_EQ(fcntl(file, F_GETPIPE_SZ), -1);
  close(file);
}

}  // namespace
}  // namespace sftphelper
