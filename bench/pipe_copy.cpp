// pipe-copy: the limit of a server that talks over a pipe. It copies bytes
// through one pipe in fixed pieces, one thread on each side, with no
// protocol, and times it:
//
//   pipe-copy --direction download --file SRC
//       the "server" thread reads SRC and writes the pipe; the "client"
//       thread reads the pipe and drops the bytes, as a downloading client;
//   pipe-copy --direction upload --file SRC --out DST
//       the "client" thread reads SRC and writes the pipe; the "server"
//       thread reads the pipe and writes DST (created, truncated).
//
// It prints one line of key=value pairs, with the CPU time of each thread
// (RUSAGE_THREAD), so that a server's CPU per GiB can be set against the
// copy's server side.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

[[noreturn]] void failErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

double threadCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void writeAll(int fd, const uint8_t* data, size_t size, const char* what) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno(what);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Reads [0, total) of `fd` in `block` pieces and writes each to `out`.
uint64_t fileToPipe(int fd, int out, uint64_t total, uint32_t block) {
  std::vector<uint8_t> buffer(block);
  uint64_t offset = 0;
  while (offset < total) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block, total - offset));
    const ssize_t n = pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno("read the file");
    if (n == 0) break;
    writeAll(out, buffer.data(), static_cast<size_t>(n), "write the pipe");
    offset += static_cast<uint64_t>(n);
  }
  return offset;
}

// Reads the pipe in `block` pieces to its end, writing each to `out` (or
// dropping it when out < 0).
uint64_t pipeToFile(int in, int out, uint32_t block) {
  std::vector<uint8_t> buffer(block);
  uint64_t moved = 0;
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno("read the pipe");
    if (n == 0) break;
    if (out >= 0) writeAll(out, buffer.data(), static_cast<size_t>(n), "write the file");
    moved += static_cast<uint64_t>(n);
  }
  return moved;
}

uint64_t parseSize(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str()) fail("bad size " + text);
  const std::string suffix(end);
  if (suffix.empty()) return v;
  if (suffix == "K" || suffix == "k") return v << 10;
  if (suffix == "M") return v << 20;
  if (suffix == "G") return v << 30;
  fail("bad size " + text);
}

const char kUsage[] = R"(usage: pipe-copy --direction download|upload --file SRC [--out DST]
                 [--bytes N] [--block N] [--tag K=V]...

Copies the first --bytes of SRC (default: all) through a pipe in --block
pieces (default 32768), one thread on each side; upload writes DST.
Prints: workload=pipe-DIRECTION bytes= seconds= throughput_MiBps=
throughput_MBps= server_side_cpu_s= client_side_cpu_s= [tags]
)";

int run(int argc, char** argv) {
  std::string direction, file, out, tags;
  uint64_t bytes = 0;
  uint32_t block = 32768;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) fail("option " + arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--direction")
      direction = value;
    else if (arg == "--file")
      file = value;
    else if (arg == "--out")
      out = value;
    else if (arg == "--bytes")
      bytes = parseSize(value);
    else if (arg == "--block")
      block = static_cast<uint32_t>(parseSize(value));
    else if (arg == "--tag")
      tags += " " + value;
    else
      fail("unknown option " + arg + " (see --help)");
  }
  const bool upload = direction == "upload";
  if (!upload && direction != "download") fail("--direction must be download or upload");
  if (file.empty() || (upload && out.empty())) fail("missing --file or --out (see --help)");
  if (block == 0 || block > (1u << 24)) fail("--block out of range");

  Fd source(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) failErrno("open " + file);
  struct stat st {};
  if (fstat(source.get(), &st) < 0) failErrno("stat " + file);
  const uint64_t total = bytes > 0 ? std::min<uint64_t>(bytes, st.st_size) : st.st_size;
  Fd target(upload ? open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1);
  if (upload && target.get() < 0) failErrno("open " + out);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) < 0) failErrno("pipe");
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);

  // Each side runs on its own thread; errors come back as text.
  struct Side {
    uint64_t moved = 0;
    double cpu = 0;
    std::string error;
  };
  Side writer, reader;
  const auto start = std::chrono::steady_clock::now();
  std::thread readerThread([&] {
    try {
      reader.moved = pipeToFile(readEnd.get(), upload ? target.get() : -1, block);
    } catch (const std::exception& e) {
      reader.error = e.what();
    }
    reader.cpu = threadCpuSeconds();
  });
  std::thread writerThread([&] {
    try {
      writer.moved = fileToPipe(source.get(), writeEnd.get(), total, block);
    } catch (const std::exception& e) {
      writer.error = e.what();
    }
    writeEnd.reset();  // the reader's end of input
    writer.cpu = threadCpuSeconds();
  });
  writerThread.join();
  readerThread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!writer.error.empty()) fail(writer.error);
  if (!reader.error.empty()) fail(reader.error);
  if (writer.moved != total || reader.moved != total) {
    fail("moved " + std::to_string(reader.moved) + " of " + std::to_string(total) + " bytes");
  }

  const Side& server = upload ? reader : writer;
  const Side& client = upload ? writer : reader;
  std::printf(
      "workload=pipe-%s bytes=%llu seconds=%.6f throughput_MiBps=%.2f throughput_MBps=%.2f "
      "server_side_cpu_s=%.4f client_side_cpu_s=%.4f%s\n",
      direction.c_str(), static_cast<unsigned long long>(total), seconds,
      static_cast<double>(total) / 1048576.0 / seconds, static_cast<double>(total) / 1e6 / seconds,
      server.cpu, client.cpu, tags.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pipe-copy: error: %s\n", e.what());
    return 1;
  }
}
