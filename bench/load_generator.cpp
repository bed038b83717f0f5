// sftp-load: drives an SFTP version 3 server at the protocol level and
// measures it.
//
// It starts the server command given after `--` with its stdin and stdout
// on pipes, sends INIT, then runs one workload with a fixed number of
// requests in flight, checking every reply: replies must echo the request
// ids in request order, carry the expected type and status, the expected
// data lengths, and (where cheap) the expected content. At the end it closes
// the server's input, waits for the server to exit with status 0 and prints
// one line of key=value pairs, among them the server's own CPU seconds and
// peak resident memory from wait4().
//
//   sftp-load --workload download --file /data/big --inflight 64 -- marn-sftp
//   sftp-load --workload pipe --file /data/big
//
// Run `sftp-load --help` for every option. Exits 1, with a message on
// stderr, on the first wrong reply or failure.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every failure travels as this exception up to main().
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The server went away (closed a pipe) in the middle of the conversation.
struct ServerGone : Failure {
  using Failure::Failure;
};

[[noreturn]] void fail(const std::string& message) { throw Failure(message); }

[[noreturn]] void failErrno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// ---------------------------------------------------------------------------
// Protocol constants (SFTP version 3).

enum : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
};

enum : uint32_t {
  kFxfRead = 0x01,
  kFxfWrite = 0x02,
  kFxfCreat = 0x08,
  kFxfTrunc = 0x10,
};

enum : uint32_t {
  kAttrSize = 0x01,
  kAttrUidGid = 0x02,
  kAttrPermissions = 0x04,
  kAttrAcModTime = 0x08,
  kAttrExtended = 0x80000000u,
};

enum : uint32_t { kStatusOk = 0, kStatusEof = 1 };

// A tag for the READ at the end of a downloaded file, which must answer EOF
// (not a packet type).
constexpr uint8_t kReadPastEnd = 250;

const char* typeName(uint8_t type) {
  switch (type) {
    case kVersion: return "VERSION";
    case kStatus: return "STATUS";
    case kHandle: return "HANDLE";
    case kData: return "DATA";
    case kName: return "NAME";
    case kAttrs: return "ATTRS";
    default: return "unknown";
  }
}

// ---------------------------------------------------------------------------
// Encoding requests.

// One request on its way out: the encoded packet, optionally followed by
// bytes that live elsewhere (the data of a WRITE), which go out with writev
// without a copy. The length prefix in `head` covers both.
struct OutPacket {
  std::string head;
  const uint8_t* tail = nullptr;
  size_t tailSize = 0;

  size_t size() const { return head.size() + tailSize; }
};

class PacketBuilder {
 public:
  PacketBuilder(uint8_t type, uint32_t id) {
    out_.head.reserve(64);
    u32(0);  // length, set by finish()
    u8(type);
    u32(id);
  }
  PacketBuilder& u8(uint8_t v) {
    out_.head.push_back(static_cast<char>(v));
    return *this;
  }
  PacketBuilder& u32(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) u8(static_cast<uint8_t>(v >> shift));
    return *this;
  }
  PacketBuilder& u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    return u32(static_cast<uint32_t>(v));
  }
  PacketBuilder& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.head.append(s);
    return *this;
  }
  // Attributes with nothing set, or with only the permissions.
  PacketBuilder& noAttrs() { return u32(0); }
  PacketBuilder& permissions(uint32_t mode) { return u32(kAttrPermissions).u32(mode); }
  // A string whose bytes are sent from `data` without a copy; must be last.
  PacketBuilder& externalStr(const uint8_t* data, size_t size) {
    u32(static_cast<uint32_t>(size));
    out_.tail = data;
    out_.tailSize = size;
    return *this;
  }
  OutPacket finish() {
    const uint32_t length = static_cast<uint32_t>(out_.size() - 4);
    for (int i = 0; i < 4; ++i) out_.head[i] = static_cast<char>(length >> (24 - 8 * i));
    return std::move(out_);
  }

 private:
  OutPacket out_;
};

// INIT carries a version instead of a request id.
OutPacket initPacket() {
  OutPacket out;
  const uint8_t bytes[] = {0, 0, 0, 5, kInit, 0, 0, 0, 3};
  out.head.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
  return out;
}

// ---------------------------------------------------------------------------
// Decoding replies.

struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t permissions = 0;
};

// Reads the fields of one reply body; any read past its end is a failure.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  uint8_t u8() {
    need(1);
    return *p_++;
  }
  uint32_t u32() {
    need(4);
    const uint32_t v = (uint32_t{p_[0]} << 24) | (uint32_t{p_[1]} << 16) | (uint32_t{p_[2]} << 8) |
                       uint32_t{p_[3]};
    p_ += 4;
    return v;
  }
  uint64_t u64() {
    const uint64_t high = u32();
    return (high << 32) | u32();
  }
  std::string_view str() {
    const uint32_t n = u32();
    need(n);
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  Attrs attrs() {
    Attrs a;
    a.flags = u32();
    if (a.flags & kAttrSize) a.size = u64();
    if (a.flags & kAttrUidGid) {
      u32();
      u32();
    }
    if (a.flags & kAttrPermissions) a.permissions = u32();
    if (a.flags & kAttrAcModTime) {
      u32();
      u32();
    }
    if (a.flags & kAttrExtended) {
      for (uint32_t n = u32(); n > 0; --n) {
        str();
        str();
      }
    }
    return a;
  }

 private:
  void need(size_t n) const {
    if (remaining() < n) fail("reply shorter than its fields");
  }
  const uint8_t* p_;
  const uint8_t* end_;
};

// What a request was for, kept until its reply arrives; the meaning of the
// fields is the workload's.
struct Tag {
  uint8_t op = 0;
  uint32_t slot = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};

std::string describeStatus(Cursor& body) {
  const uint32_t code = body.u32();
  std::string text = "status " + std::to_string(code);
  if (body.remaining() >= 4) text += " \"" + std::string(body.str()) + "\"";
  return text;
}

// Fails unless the reply is `wanted`; a STATUS instead is reported with its
// code and message.
void expectType(uint8_t type, Cursor& body, uint8_t wanted, const char* what) {
  if (type == wanted) return;
  if (type == kStatus) fail(std::string(what) + ": server answered " + describeStatus(body));
  fail(std::string(what) + ": expected " + typeName(wanted) + ", got " + typeName(type) + " (" +
       std::to_string(type) + ")");
}

void expectStatus(uint8_t type, Cursor& body, uint32_t code, const char* what) {
  expectType(type, body, kStatus, what);
  Cursor copy = body;
  if (body.u32() != code) {
    fail(std::string(what) + ": expected status " + std::to_string(code) + ", got " +
         describeStatus(copy));
  }
}

// ---------------------------------------------------------------------------
// Content checks.

uint64_t loadLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A position-weighted sum of a byte range: every little-endian 64-bit word
// at word index i adds word * (2i + 1). Odd weights make every changed word
// and nearly every misplaced block visible, and since the sum is additive and
// defined per byte, pieces may arrive in any order and split anywhere.
class PositionSum {
 public:
  void add(uint64_t offset, const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i < n && (offset + i) % 8 != 0; ++i) addByte(offset + i, p[i]);
    uint64_t weight = 2 * ((offset + i) / 8) + 1;
    uint64_t acc = 0;
    for (; i + 8 <= n; i += 8, weight += 2) acc += loadLe64(p + i) * weight;
    sum_ += acc;
    for (; i < n; ++i) addByte(offset + i, p[i]);
  }
  uint64_t value() const { return sum_; }

 private:
  void addByte(uint64_t pos, uint8_t b) {
    sum_ += (uint64_t{b} << (8 * (pos % 8))) * (2 * (pos / 8) + 1);
  }
  uint64_t sum_ = 0;
};

// The sum of the first `size` bytes of a local file.
uint64_t sumOfFile(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failErrno("open " + path);
  std::vector<uint8_t> buffer(1 << 20);
  PositionSum sum;
  uint64_t offset = 0;
  while (offset < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - offset));
    const ssize_t n = pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failErrno("read " + path);
    if (n == 0) fail(path + " is shorter than expected");
    sum.add(offset, buffer.data(), static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  close(fd);
  return sum.value();
}

// 64-bit FNV-1a, for the names of a listing.
uint64_t hashName(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Pseudo-random bytes that uploads send: block i is taken from a window that
// starts at a block-dependent place, so no two nearby blocks are equal and a
// block written at the wrong offset changes the sum.
class UploadPattern {
 public:
  explicit UploadPattern(size_t block) : block_(block), bytes_(kSpan + block) {
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& b : bytes_) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x >> 24);
    }
  }
  const uint8_t* block(uint64_t index) const { return bytes_.data() + (index * 8 * 4099) % kSpan; }
  size_t blockSize() const { return block_; }

 private:
  static constexpr size_t kSpan = 1 << 20;
  size_t block_;
  std::vector<uint8_t> bytes_;
};

// ---------------------------------------------------------------------------
// The server process and the pipes to it.

struct ServerExit {
  double cpuSeconds = 0;
  long maxRssKib = 0;
  long contextSwitches = 0;  // voluntary and involuntary, all threads
};

std::string describeWaitStatus(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) == 127) return "exited with status 127 (command not found?)";
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

double cpuSeconds(const rusage& ru) {
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

void setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) failErrno("fcntl");
}

class ServerProcess {
 public:
  // Starts argv in `home` (also its HOME) with stdin and stdout on pipes.
  ServerProcess(const std::vector<std::string>& argv, const std::string& home) {
    int toServer[2];
    int fromServer[2];
    if (pipe2(toServer, O_CLOEXEC) < 0 || pipe2(fromServer, O_CLOEXEC) < 0) failErrno("pipe");
    if (!home.empty() && setenv("HOME", home.c_str(), 1) < 0) failErrno("setenv");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) failErrno("fork");
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      if (dup2(toServer[0], 0) < 0 || dup2(fromServer[1], 1) < 0) _exit(126);
      if (!home.empty() && chdir(home.c_str()) < 0) _exit(126);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(toServer[0]);
    close(fromServer[1]);
    in_ = toServer[1];
    out_ = fromServer[0];
    setNonBlocking(in_);
    setNonBlocking(out_);
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    closeInput();
    if (out_ >= 0) close(out_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int in() const { return in_; }
  int out() const { return out_; }
  pid_t pid() const { return pid_; }

  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Reaps the server after its input has been closed and its output has
  // ended; a non-zero exit is a failure.
  ServerExit reap() {
    int status = 0;
    rusage ru{};
    while (wait4(pid_, &status, 0, &ru) < 0) {
      if (errno != EINTR) failErrno("wait4");
    }
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("server " + describeWaitStatus(status));
    return ServerExit{cpuSeconds(ru), ru.ru_maxrss, ru.ru_nvcsw + ru.ru_nivcsw};
  }

  // How the server ended, once it has gone away unasked (waits up to a
  // second for it); empty when it is still running.
  std::string exitNote() {
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return " (server " + describeWaitStatus(status) + ")";
      }
      usleep(10000);
    }
    return "";
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// The requests queued for the server, written with writev as the pipe takes
// them.
class SendQueue {
 public:
  void push(OutPacket packet) { queue_.push_back(std::move(packet)); }
  bool empty() const { return queue_.empty(); }

  // Writes as much as the pipe takes now; false when it would block with
  // bytes left.
  bool flush(int fd) {
    while (!queue_.empty()) {
      iovec iov[64];
      int count = 0;
      size_t skip = sentOfFront_;
      for (auto it = queue_.begin(); it != queue_.end() && count < 62; ++it) {
        addPiece(iov, count, reinterpret_cast<const uint8_t*>(it->head.data()), it->head.size(),
                 skip);
        if (it->tailSize > 0) addPiece(iov, count, it->tail, it->tailSize, skip);
      }
      const ssize_t n = writev(fd, iov, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return false;
        if (errno == EPIPE) throw ServerGone("the server closed its input");
        failErrno("writing to the server");
      }
      sentOfFront_ += static_cast<size_t>(n);
      while (!queue_.empty() && sentOfFront_ >= queue_.front().size()) {
        sentOfFront_ -= queue_.front().size();
        queue_.pop_front();
      }
    }
    return true;
  }

 private:
  static void addPiece(iovec* iov, int& count, const uint8_t* p, size_t n, size_t& skip) {
    if (skip >= n) {
      skip -= n;
      return;
    }
    iov[count].iov_base = const_cast<uint8_t*>(p + skip);
    iov[count].iov_len = n - skip;
    skip = 0;
    ++count;
  }
  std::deque<OutPacket> queue_;
  size_t sentOfFront_ = 0;
};

// Bytes read from the server, cut into packets.
class ReceiveBuffer {
 public:
  ReceiveBuffer() : bytes_(4 << 20) {}

  // Reads what the pipe has; returns false when nothing was there, and
  // sets `ended` at end of file.
  bool fill(int fd, bool& ended) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (bytes_.size() - end_ < (64 << 10)) {
      std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == bytes_.size()) bytes_.resize(bytes_.size() * 2);
    for (;;) {
      const ssize_t n = read(fd, bytes_.data() + end_, bytes_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return false;
      if (n < 0) failErrno("reading from the server");
      if (n == 0) {
        ended = true;
        return false;
      }
      end_ += static_cast<size_t>(n);
      return true;
    }
  }

  // The next whole packet (type and body after the length), if there is one.
  bool next(uint8_t& type, Cursor& body) {
    if (end_ - begin_ < 4) return false;
    const uint8_t* p = bytes_.data() + begin_;
    const uint32_t length =
        (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    if (length == 0 || length > (256u << 20)) fail("bad packet length " + std::to_string(length));
    if (end_ - begin_ < 4 + size_t{length}) {
      if (4 + size_t{length} > bytes_.size()) bytes_.resize(4 + size_t{length} + (64 << 10));
      return false;
    }
    type = p[4];
    body = Cursor(p + 5, length - 1);
    begin_ += 4 + size_t{length};
    return true;
  }

  bool empty() const { return begin_ == end_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// ---------------------------------------------------------------------------
// Workloads.

struct Counts {
  uint64_t bytes = 0;  // file data moved
  uint64_t ops = 0;    // units of the workload (see each workload)
  std::string extra;   // more key=value pairs for the result line
};

class Workload {
 public:
  virtual ~Workload() = default;
  // Offers the next request, if one can be sent before more replies come.
  virtual bool next(uint32_t id, OutPacket& packet, Tag& tag) = 0;
  // Checks one reply; `tag` is the one given with its request.
  virtual void reply(const Tag& tag, uint8_t type, Cursor& body) = 0;
  // True once every request has been sent and answered.
  virtual bool done() const = 0;
  // Checks done after the server has gone (local content checks).
  virtual void verify() {}
  virtual Counts counts() const = 0;
};

// Whether a count- or time-bounded workload may start another unit.
class Budget {
 public:
  Budget(uint64_t count, double seconds) : count_(count), seconds_(seconds) {}
  void start() { start_ = Clock::now(); }
  bool more(uint64_t started) const {
    if (count_ > 0 && started >= count_) return false;
    if (seconds_ > 0 && !stopped_ &&
        std::chrono::duration<double>(Clock::now() - start_).count() >= seconds_) {
      stopped_ = true;
    }
    return !stopped_;
  }

 private:
  uint64_t count_;
  double seconds_;
  Clock::time_point start_;
  mutable bool stopped_ = false;
};

// OPEN, then READs over [0, size) with `block` bytes each, then (when the
// whole file is read) one READ at its end that must answer EOF, then CLOSE.
// Short reads are allowed and their rest is asked again.
class Download : public Workload {
 public:
  Download(std::string path, uint64_t limit, uint32_t block)
      : path_(std::move(path)), block_(block) {
    struct stat st {};
    if (stat(path_.c_str(), &st) < 0) failErrno("stat " + path_);
    fileSize_ = static_cast<uint64_t>(st.st_size);
    total_ = limit > 0 ? std::min(limit, fileSize_) : fileSize_;
    expectedSum_ = sumOfFile(path_, total_);
  }

  bool next(uint32_t id, OutPacket& packet, Tag& tag) override {
    switch (phase_) {
      case Phase::kOpen:
        packet = PacketBuilder(kOpen, id).str(path_).u32(kFxfRead).noAttrs().finish();
        tag.op = kOpen;
        phase_ = Phase::kWaitOpen;
        return true;
      case Phase::kReading: {
        uint64_t offset;
        uint32_t length;
        if (!retries_.empty()) {
          std::tie(offset, length) = retries_.front();
          retries_.pop_front();
        } else if (nextOffset_ < total_) {
          offset = nextOffset_;
          length = static_cast<uint32_t>(std::min<uint64_t>(block_, total_ - nextOffset_));
          nextOffset_ += length;
        } else if (received_ == total_) {
          if (total_ == fileSize_) {
            packet = PacketBuilder(kRead, id).str(handle_).u64(total_).u32(block_).finish();
            tag.op = kReadPastEnd;
            phase_ = Phase::kWaitEof;
          } else {
            closeRequest(id, packet, tag);
          }
          return true;
        } else {
          return false;
        }
        packet = PacketBuilder(kRead, id).str(handle_).u64(offset).u32(length).finish();
        tag = Tag{kRead, 0, offset, length};
        ++reads_;
        return true;
      }
      case Phase::kClose: closeRequest(id, packet, tag); return true;
      default: return false;
    }
  }

  void reply(const Tag& tag, uint8_t type, Cursor& body) override {
    switch (tag.op) {
      case kOpen:
        expectType(type, body, kHandle, "OPEN");
        handle_ = body.str();
        phase_ = Phase::kReading;
        break;
      case kRead: {
        if (type == kStatus) {
          Cursor copy = body;
          if (body.u32() == kStatusEof) {
            fail("READ at " + std::to_string(tag.offset) + ": EOF before the end of the file");
          }
          fail("READ at " + std::to_string(tag.offset) + ": server answered " +
               describeStatus(copy));
        }
        expectType(type, body, kData, "READ");
        const std::string_view data = body.str();
        if (data.empty() || data.size() > tag.length) {
          fail("READ at " + std::to_string(tag.offset) + " of " + std::to_string(tag.length) +
               " bytes: got " + std::to_string(data.size()));
        }
        sum_.add(tag.offset, reinterpret_cast<const uint8_t*>(data.data()), data.size());
        received_ += data.size();
        if (data.size() < tag.length) {
          ++shortReads_;
          const auto got = static_cast<uint32_t>(data.size());
          retries_.emplace_back(tag.offset + got, tag.length - got);
        }
        break;
      }
      case kReadPastEnd:
        expectStatus(type, body, kStatusEof, "READ at the end of the file");
        phase_ = Phase::kClose;
        break;
      case kClose:
        expectStatus(type, body, kStatusOk, "CLOSE");
        phase_ = Phase::kDone;
        if (received_ != total_)
          fail("received " + std::to_string(received_) + " bytes of " + std::to_string(total_));
        if (sum_.value() != expectedSum_) fail("downloaded bytes differ from the file");
        break;
    }
  }

  bool done() const override { return phase_ == Phase::kDone; }

  Counts counts() const override {
    return Counts{received_, reads_, "short_reads=" + std::to_string(shortReads_)};
  }

 private:
  enum class Phase { kOpen, kWaitOpen, kReading, kWaitEof, kClose, kWaitClose, kDone };

  void closeRequest(uint32_t id, OutPacket& packet, Tag& tag) {
    packet = PacketBuilder(kClose, id).str(handle_).finish();
    tag.op = kClose;
    phase_ = Phase::kWaitClose;
  }

  std::string path_;
  uint32_t block_;
  uint64_t fileSize_ = 0;
  uint64_t total_ = 0;
  uint64_t expectedSum_ = 0;
  Phase phase_ = Phase::kOpen;
  std::string handle_;
  uint64_t nextOffset_ = 0;
  uint64_t received_ = 0;
  uint64_t reads_ = 0;
  uint64_t shortReads_ = 0;
  std::deque<std::pair<uint64_t, uint32_t>> retries_;
  PositionSum sum_;
};

// OPEN(create, truncate), WRITEs of `block` bytes up to `total`, CLOSE, then
// a STAT that must show the size. Afterwards the local file's content is
// compared with what was sent.
class Upload : public Workload {
 public:
  Upload(std::string path, uint64_t total, uint32_t block, bool verifyContent)
      : path_(std::move(path)), total_(total), pattern_(block), verifyContent_(verifyContent) {
    for (uint64_t offset = 0, index = 0; offset < total_; offset += block, ++index) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(block, total_ - offset));
      expectedSum_.add(offset, pattern_.block(index), n);
    }
  }

  bool next(uint32_t id, OutPacket& packet, Tag& tag) override {
    switch (phase_) {
      case Phase::kOpen:
        packet = PacketBuilder(kOpen, id)
                     .str(path_)
                     .u32(kFxfWrite | kFxfCreat | kFxfTrunc)
                     .permissions(0644)
                     .finish();
        tag.op = kOpen;
        phase_ = Phase::kWait;
        return true;
      case Phase::kWriting: {
        if (nextOffset_ >= total_) {
          if (acknowledged_ < total_) return false;
          packet = PacketBuilder(kClose, id).str(handle_).finish();
          tag.op = kClose;
          phase_ = Phase::kWait;
          return true;
        }
        const uint64_t offset = nextOffset_;
        const auto n =
            static_cast<uint32_t>(std::min<uint64_t>(pattern_.blockSize(), total_ - offset));
        packet = PacketBuilder(kWrite, id)
                     .str(handle_)
                     .u64(offset)
                     .externalStr(pattern_.block(nextIndex_), n)
                     .finish();
        tag = Tag{kWrite, 0, offset, n};
        nextOffset_ += n;
        ++nextIndex_;
        ++writes_;
        return true;
      }
      case Phase::kStat:
        packet = PacketBuilder(kStat, id).str(path_).finish();
        tag.op = kStat;
        phase_ = Phase::kWait;
        return true;
      default: return false;
    }
  }

  void reply(const Tag& tag, uint8_t type, Cursor& body) override {
    switch (tag.op) {
      case kOpen:
        expectType(type, body, kHandle, "OPEN for writing");
        handle_ = body.str();
        phase_ = Phase::kWriting;
        break;
      case kWrite:
        expectStatus(type, body, kStatusOk, "WRITE");
        acknowledged_ += tag.length;
        break;
      case kClose:
        expectStatus(type, body, kStatusOk, "CLOSE");
        phase_ = Phase::kStat;
        break;
      case kStat: {
        expectType(type, body, kAttrs, "STAT of the upload");
        const Attrs a = body.attrs();
        if (!(a.flags & kAttrSize) || a.size != total_) {
          fail("uploaded file has size " + std::to_string(a.size) + ", expected " +
               std::to_string(total_));
        }
        phase_ = Phase::kDone;
        break;
      }
    }
  }

  bool done() const override { return phase_ == Phase::kDone; }

  void verify() override {
    if (!verifyContent_) return;
    if (sumOfFile(path_, total_) != expectedSum_.value())
      fail("uploaded file differs from the data sent");
  }

  Counts counts() const override { return Counts{acknowledged_, writes_, ""}; }

 private:
  enum class Phase { kOpen, kWriting, kStat, kWait, kDone };
  std::string path_;
  uint64_t total_;
  UploadPattern pattern_;
  bool verifyContent_;
  PositionSum expectedSum_;
  Phase phase_ = Phase::kOpen;
  std::string handle_;
  uint64_t nextOffset_ = 0;
  uint64_t nextIndex_ = 0;
  uint64_t acknowledged_ = 0;
  uint64_t writes_ = 0;
};

// STATs of one path; each must show its size and a regular-file mode.
class StatLoop : public Workload {
 public:
  StatLoop(std::string path, Budget budget) : path_(std::move(path)), budget_(budget) {
    struct stat st {};
    if (stat(path_.c_str(), &st) < 0) failErrno("stat " + path_);
    size_ = static_cast<uint64_t>(st.st_size);
    budget_.start();
  }
  bool next(uint32_t id, OutPacket& packet, Tag& tag) override {
    if (!budget_.more(sent_)) return false;
    packet = PacketBuilder(kStat, id).str(path_).finish();
    tag.op = kStat;
    ++sent_;
    return true;
  }
  void reply(const Tag&, uint8_t type, Cursor& body) override {
    expectType(type, body, kAttrs, "STAT");
    const Attrs a = body.attrs();
    if (!(a.flags & kAttrSize) || a.size != size_ || !(a.flags & kAttrPermissions) ||
        (a.permissions & S_IFMT) != S_IFREG) {
      fail("STAT of " + path_ + ": wrong size or mode");
    }
    ++answered_;
  }
  bool done() const override { return !budget_.more(sent_) && answered_ == sent_; }
  Counts counts() const override { return Counts{0, answered_, ""}; }

 private:
  std::string path_;
  Budget budget_;
  uint64_t size_ = 0;
  uint64_t sent_ = 0;
  uint64_t answered_ = 0;
};

// REALPATHs of one path; each must name the path that realpath(3) gives.
class RealpathLoop : public Workload {
 public:
  RealpathLoop(std::string path, Budget budget) : path_(std::move(path)), budget_(budget) {
    char* resolved = realpath(path_.c_str(), nullptr);
    if (resolved == nullptr) failErrno("realpath " + path_);
    expected_ = resolved;
    std::free(resolved);
    budget_.start();
  }
  bool next(uint32_t id, OutPacket& packet, Tag& tag) override {
    if (!budget_.more(sent_)) return false;
    packet = PacketBuilder(kRealpath, id).str(path_).finish();
    tag.op = kRealpath;
    ++sent_;
    return true;
  }
  void reply(const Tag&, uint8_t type, Cursor& body) override {
    expectType(type, body, kName, "REALPATH");
    if (body.u32() != 1) fail("REALPATH: NAME reply without exactly one name");
    const std::string_view name = body.str();
    if (name != expected_) {
      fail("REALPATH of " + path_ + ": got " + std::string(name) + ", expected " + expected_);
    }
    ++answered_;
  }
  bool done() const override { return !budget_.more(sent_) && answered_ == sent_; }
  Counts counts() const override { return Counts{0, answered_, ""}; }

 private:
  std::string path_;
  std::string expected_;
  Budget budget_;
  uint64_t sent_ = 0;
  uint64_t answered_ = 0;
};

// OPENDIR, READDIR until EOF, CLOSE, `repeats` times, one request at a time
// as a client lists a directory. Every listing must hold exactly the local
// directory's names (compared by count and a sum of name hashes).
class ReaddirLoop : public Workload {
 public:
  ReaddirLoop(std::string path, Budget budget) : path_(std::move(path)), budget_(budget) {
    DIR* dir = opendir(path_.c_str());
    if (dir == nullptr) failErrno("opendir " + path_);
    while (const dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      ++expectedEntries_;
      expectedHash_ += hashName(name);
    }
    closedir(dir);
    budget_.start();
  }

  bool next(uint32_t id, OutPacket& packet, Tag& tag) override {
    if (waiting_) return false;
    switch (phase_) {
      case Phase::kOpen:
        if (!budget_.more(listings_)) return false;
        packet = PacketBuilder(kOpendir, id).str(path_).finish();
        tag.op = kOpendir;
        break;
      case Phase::kRead:
        packet = PacketBuilder(kReaddir, id).str(handle_).finish();
        tag.op = kReaddir;
        ++readdirs_;
        break;
      case Phase::kClose:
        packet = PacketBuilder(kClose, id).str(handle_).finish();
        tag.op = kClose;
        break;
    }
    waiting_ = true;
    return true;
  }

  void reply(const Tag& tag, uint8_t type, Cursor& body) override {
    waiting_ = false;
    switch (tag.op) {
      case kOpendir:
        expectType(type, body, kHandle, "OPENDIR");
        handle_ = body.str();
        entries_ = 0;
        hash_ = 0;
        phase_ = Phase::kRead;
        break;
      case kReaddir:
        if (type == kStatus) {
          expectStatus(type, body, kStatusEof, "READDIR");
          if (entries_ != expectedEntries_ || hash_ != expectedHash_) {
            fail("listing of " + path_ + " differs from the directory: " +
                 std::to_string(entries_) + " names, expected " + std::to_string(expectedEntries_) +
                 (entries_ == expectedEntries_ ? ", other names" : ""));
          }
          totalEntries_ += entries_;
          phase_ = Phase::kClose;
          break;
        }
        expectType(type, body, kName, "READDIR");
        for (uint32_t n = body.u32(); n > 0; --n) {
          const std::string_view name = body.str();
          if (body.str().empty()) fail("READDIR: empty long name for " + std::string(name));
          body.attrs();
          if (name == "." || name == "..") continue;
          ++entries_;
          hash_ += hashName(name);
        }
        break;
      case kClose:
        expectStatus(type, body, kStatusOk, "CLOSE of a directory");
        ++listings_;
        phase_ = Phase::kOpen;
        break;
    }
  }

  bool done() const override {
    return phase_ == Phase::kOpen && !waiting_ && !budget_.more(listings_);
  }

  Counts counts() const override {
    return Counts{0, listings_,
                  "entries=" + std::to_string(totalEntries_) +
                      " readdir_requests=" + std::to_string(readdirs_)};
  }

 private:
  enum class Phase { kOpen, kRead, kClose };
  std::string path_;
  Budget budget_;
  uint64_t expectedEntries_ = 0;
  uint64_t expectedHash_ = 0;
  Phase phase_ = Phase::kOpen;
  bool waiting_ = false;
  std::string handle_;
  uint64_t entries_ = 0;
  uint64_t hash_ = 0;
  uint64_t listings_ = 0;
  uint64_t totalEntries_ = 0;
  uint64_t readdirs_ = 0;
};

// Small-file churn: for each file OPEN(create) -> WRITE 4 KiB -> CLOSE ->
// STAT -> RENAME -> REMOVE. Each file's requests go one after another (each
// needs the previous reply); `slots` files are under way at once, so up to
// `slots` requests are in flight.
class SmallFiles : public Workload {
 public:
  SmallFiles(std::string dir, Budget budget, uint32_t slots)
      : dir_(std::move(dir)), budget_(budget), pattern_(kFileSize), slots_(slots) {
    for (uint32_t i = 0; i < slots; ++i) ready_.push_back(i);
    budget_.start();
  }

  bool next(uint32_t id, OutPacket& packet, Tag& tag) override {
    while (!ready_.empty()) {
      Slot& slot = slots_[ready_.front()];
      const uint32_t index = ready_.front();
      if (slot.step == Step::kIdle) {
        if (!budget_.more(started_)) {
          ready_.pop_front();  // this slot has no more files
          continue;
        }
        slot.name = dir_ + "/small-" + std::to_string(started_++);
        slot.step = Step::kOpen;
      }
      ready_.pop_front();
      tag = Tag{static_cast<uint8_t>(slot.step), index, 0, 0};
      switch (slot.step) {
        case Step::kOpen:
          packet = PacketBuilder(kOpen, id)
                       .str(slot.name)
                       .u32(kFxfWrite | kFxfCreat | kFxfTrunc)
                       .permissions(0644)
                       .finish();
          break;
        case Step::kWrite:
          packet = PacketBuilder(kWrite, id)
                       .str(slot.handle)
                       .u64(0)
                       .externalStr(pattern_.block(index), kFileSize)
                       .finish();
          break;
        case Step::kClose: packet = PacketBuilder(kClose, id).str(slot.handle).finish(); break;
        case Step::kStat: packet = PacketBuilder(kStat, id).str(slot.name).finish(); break;
        case Step::kRename:
          packet = PacketBuilder(kRename, id).str(slot.name).str(slot.name + ".renamed").finish();
          break;
        case Step::kRemove:
          packet = PacketBuilder(kRemove, id).str(slot.name + ".renamed").finish();
          break;
        case Step::kIdle: break;
      }
      ++inFlight_;
      return true;
    }
    return false;
  }

  void reply(const Tag& tag, uint8_t type, Cursor& body) override {
    Slot& slot = slots_[tag.slot];
    --inFlight_;
    switch (slot.step) {
      case Step::kOpen:
        expectType(type, body, kHandle, "OPEN of a small file");
        slot.handle = body.str();
        slot.step = Step::kWrite;
        break;
      case Step::kWrite:
        expectStatus(type, body, kStatusOk, "WRITE of a small file");
        slot.step = Step::kClose;
        break;
      case Step::kClose:
        expectStatus(type, body, kStatusOk, "CLOSE of a small file");
        slot.step = Step::kStat;
        break;
      case Step::kStat: {
        expectType(type, body, kAttrs, "STAT of a small file");
        const Attrs a = body.attrs();
        if (!(a.flags & kAttrSize) || a.size != kFileSize) fail("small file has the wrong size");
        slot.step = Step::kRename;
        break;
      }
      case Step::kRename:
        expectStatus(type, body, kStatusOk, "RENAME of a small file");
        slot.step = Step::kRemove;
        break;
      case Step::kRemove:
        expectStatus(type, body, kStatusOk, "REMOVE of a small file");
        slot.step = Step::kIdle;
        ++finished_;
        break;
      case Step::kIdle: fail("reply for an idle small-file slot");
    }
    ready_.push_back(tag.slot);
  }

  bool done() const override { return ready_.empty() && inFlight_ == 0; }

  Counts counts() const override {
    return Counts{finished_ * kFileSize, finished_, "requests_per_file=6"};
  }

 private:
  static constexpr uint32_t kFileSize = 4096;
  enum class Step : uint8_t { kIdle, kOpen, kWrite, kClose, kStat, kRename, kRemove };
  struct Slot {
    Step step = Step::kIdle;
    std::string name;
    std::string handle;
  };
  std::string dir_;
  Budget budget_;
  UploadPattern pattern_;
  std::vector<Slot> slots_;
  std::deque<uint32_t> ready_;
  uint64_t started_ = 0;
  uint64_t finished_ = 0;
  uint64_t inFlight_ = 0;
};

// ---------------------------------------------------------------------------
// Running a workload against a server.

struct Result {
  double seconds = 0;
  uint64_t requests = 0;
  ServerExit server;
};

class Deadline {
 public:
  explicit Deadline(double seconds)
      : end_(Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {}
  // Milliseconds left for poll(), at most one second; fails when none are.
  int pollTimeout() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    if (left.count() <= 0) fail("time limit reached (see --timeout)");
    return static_cast<int>(std::min<int64_t>(left.count(), 1000));
  }

 private:
  Clock::time_point end_;
};

// Waits until the server's output is readable or (when `wantWrite`) its
// input writable.
void waitForServer(const ServerProcess& server, bool wantWrite, const Deadline& deadline) {
  pollfd fds[2] = {{server.out(), POLLIN, 0}, {server.in(), POLLOUT, 0}};
  const int n = poll(fds, wantWrite ? 2 : 1, deadline.pollTimeout());
  if (n < 0 && errno != EINTR) failErrno("poll");
}

// With anyOrder, a reply may answer any request in flight (a server that
// carries requests out at once may answer them out of order); otherwise
// replies must come in request order.
Result converse(ServerProcess& server, Workload& workload, uint32_t inflight, bool anyOrder,
                const Deadline& deadline) {
  SendQueue sendQueue;
  ReceiveBuffer receive;
  bool ended = false;

  // Handshake (not timed).
  sendQueue.push(initPacket());
  for (;;) {
    if (!sendQueue.flush(server.in())) {
      waitForServer(server, true, deadline);
      continue;
    }
    uint8_t type = 0;
    Cursor body(nullptr, 0);
    if (receive.next(type, body)) {
      if (type != kVersion) fail(std::string("INIT: expected VERSION, got ") + typeName(type));
      const uint32_t version = body.u32();
      if (version != 3) fail("server speaks version " + std::to_string(version));
      while (body.remaining() > 0) {  // extension pairs
        body.str();
        body.str();
      }
      break;
    }
    if (!receive.fill(server.out(), ended)) {
      if (ended) throw ServerGone("server closed its output before VERSION");
      waitForServer(server, false, deadline);
    }
  }

  // The run.
  struct Pending {
    uint32_t id;
    Tag tag;
  };
  std::deque<Pending> pending;
  uint32_t nextId = 1;
  uint64_t requests = 0;
  const auto start = Clock::now();
  while (!workload.done() || !pending.empty()) {
    // Every whole reply that has arrived.
    uint8_t type = 0;
    Cursor body(nullptr, 0);
    while (receive.next(type, body)) {
      if (pending.empty()) fail(std::string("unexpected reply ") + typeName(type));
      const uint32_t id = body.u32();
      auto answered = pending.begin();
      if (anyOrder) {
        answered = std::find_if(pending.begin(), pending.end(),
                                [id](const Pending& p) { return p.id == id; });
        if (answered == pending.end())
          fail("reply carries id " + std::to_string(id) + ", which no request in flight has");
      } else if (id != pending.front().id) {
        fail("reply carries id " + std::to_string(id) + " where the reply to id " +
             std::to_string(pending.front().id) + " was due");
      }
      const Tag tag = answered->tag;
      pending.erase(answered);
      workload.reply(tag, type, body);
    }
    // New requests up to the window.
    while (pending.size() < inflight) {
      OutPacket packet;
      Tag tag;
      if (!workload.next(nextId, packet, tag)) break;
      sendQueue.push(std::move(packet));
      pending.push_back({nextId, tag});
      ++nextId;
      ++requests;
    }
    const bool allSent = sendQueue.flush(server.in());
    if (workload.done() && pending.empty()) break;
    if (!receive.fill(server.out(), ended)) {
      if (ended) throw ServerGone("server closed its output with requests unanswered");
      waitForServer(server, !allSent, deadline);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // The end: no more input, the output must end with nothing more in it.
  server.closeInput();
  while (!ended) {
    if (receive.fill(server.out(), ended)) {
      if (!receive.empty()) fail("server sent bytes after the last reply");
    } else if (!ended) {
      waitForServer(server, false, deadline);
    }
  }
  Result result;
  result.seconds = seconds;
  result.requests = requests;
  return result;
}

Result drive(const std::vector<std::string>& command, const std::string& home, Workload& workload,
             uint32_t inflight, bool anyOrder, double timeout) {
  const Deadline deadline(timeout);
  ServerProcess server(command, home);
  Result result;
  try {
    result = converse(server, workload, inflight, anyOrder, deadline);
  } catch (const ServerGone& gone) {
    fail(gone.what() + server.exitNote());
  }
  result.server = server.reap();
  return result;
}

// ---------------------------------------------------------------------------
// References without a server.

// Copies [0, total) of `path` through a pipe in `block`-byte pieces: this
// thread reads the file and writes the pipe, another reads the pipe out, as
// a server and its client move a download. The ceiling for any server that
// talks over a pipe.
double pipeCopy(const std::string& path, uint64_t total, uint32_t block, double& cpu) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failErrno("open " + path);
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) failErrno("pipe");
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  uint64_t drained = 0;
  std::thread reader([&] {
    std::vector<uint8_t> buffer(4 << 20);
    for (;;) {
      const ssize_t n = read(p[0], buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      drained += static_cast<uint64_t>(n);
    }
  });
  std::vector<uint8_t> buffer(block);
  for (uint64_t offset = 0; offset < total;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(block, total - offset));
    const ssize_t n = pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(p[1], buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) failErrno("write to pipe");
      done += w;
    }
    offset += static_cast<uint64_t>(n);
  }
  close(p[1]);
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  cpu = cpuSeconds(after) - cpuSeconds(before);
  close(p[0]);
  close(fd);
  if (drained != total) fail("pipe copy moved " + std::to_string(drained) + " bytes");
  return seconds;
}

// Runs a command with no input and its output on stderr, and times it (for
// the OpenSSH client). CPU and peak memory are those of the command and the
// children it waited for (the client and the server it started).
Result runCommand(const std::vector<std::string>& command, const std::string& home) {
  std::vector<char*> args;
  for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (!home.empty() && setenv("HOME", home.c_str(), 1) < 0) failErrno("setenv");
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) failErrno("fork");
  if (pid == 0) {
    // No input; what it prints goes to stderr, keeping stdout for the result.
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(2, 1) < 0) _exit(126);
    if (!home.empty() && chdir(home.c_str()) < 0) _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) failErrno("wait4");
  }
  Result result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(command[0] + " failed (wait status " + std::to_string(status) + ")");
  }
  result.server = ServerExit{cpuSeconds(ru), ru.ru_maxrss, ru.ru_nvcsw + ru.ru_nivcsw};
  return result;
}

// ---------------------------------------------------------------------------
// Command line.

const char kUsage[] = R"(usage: sftp-load --workload NAME [options] [-- SERVER-COMMAND...]

Workloads (all but pipe and command need SERVER-COMMAND):
  download    OPEN --file, pipelined READs of --block bytes over its first
              --bytes (default: all of it), an EOF check, CLOSE; the data is
              checked against the file
  upload      OPEN(create,truncate) --file, pipelined WRITEs of --block bytes
              up to --bytes (default 1G), CLOSE, STAT; then the local file is
              compared with the data sent (unless --no-verify)
  stat        pipelined STATs of --file
  realpath    pipelined REALPATHs of --file (compared with realpath(3))
  readdir     OPENDIR, READDIR to EOF, CLOSE of --dir, one request at a time,
              --count times (default 10)
  smallfiles  per file in --dir: OPEN(create) WRITE(4 KiB) CLOSE STAT RENAME
              REMOVE, one request at a time per file, --inflight files at once
  pipe        no server: copies --file through a pipe in --block pieces
  command     runs SERVER-COMMAND (stdin /dev/null, stdout to stderr) and
              times it; --bytes only feeds the throughput figure

Options:
  --inflight N    requests in flight (download/upload 64, stat/realpath 32,
                  smallfiles 16 files; readdir is always 1)
  --file PATH     file of download, upload, stat, realpath, pipe
  --dir PATH      directory of readdir and smallfiles
  --bytes N       bytes to move (suffixes K, M, G: binary)
  --block N       bytes per READ/WRITE (default 32768)
  --count N       STATs, REALPATHs, listings or files (default 100000 for
                  stat/realpath, 10 for readdir, 2000 for smallfiles)
  --seconds S     stop starting new ones after S seconds (with or instead of
                  --count)
  --home DIR      the server's HOME and working directory
  --timeout S     fail when a run takes longer (default 900)
  --no-verify     skip the local content check after an upload
  --any-order     accept replies in any order (by default they must come in
                  request order)
  --tag K=V       added to the result line (repeatable)

Prints one line: workload=... inflight=... bytes=... ops=... requests=...
seconds=... throughput_MiBps=... ops_per_s=... server_cpu_s=...
server_maxrss_kib=... context_switches=... [extras] [tags]
)";

uint64_t parseSize(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str()) fail("bad size " + text);
  uint64_t scale = 1;
  const std::string suffix(end);
  if (suffix == "K" || suffix == "k" || suffix == "KiB")
    scale = 1ull << 10;
  else if (suffix == "M" || suffix == "MiB")
    scale = 1ull << 20;
  else if (suffix == "G" || suffix == "GiB")
    scale = 1ull << 30;
  else if (!suffix.empty())
    fail("bad size " + text);
  return v * scale;
}

double parseSeconds(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || v < 0) fail("bad number of seconds " + text);
  return v;
}

struct Options {
  std::string workload;
  std::optional<uint32_t> inflight;
  std::string file;
  std::string dir;
  uint64_t bytes = 0;
  uint32_t block = 32768;
  uint64_t count = 0;
  double seconds = 0;
  std::string home;
  double timeout = 900;
  bool verify = true;
  bool anyOrder = false;
  std::vector<std::string> tags;
  std::vector<std::string> command;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) o.command.emplace_back(argv[i]);
      break;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg == "--no-verify") {
      o.verify = false;
      continue;
    }
    if (arg == "--any-order") {
      o.anyOrder = true;
      continue;
    }
    if (i + 1 >= argc) fail("option " + arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--workload")
      o.workload = value;
    else if (arg == "--inflight")
      o.inflight = static_cast<uint32_t>(std::max<uint64_t>(1, parseSize(value)));
    else if (arg == "--file")
      o.file = value;
    else if (arg == "--dir")
      o.dir = value;
    else if (arg == "--bytes")
      o.bytes = parseSize(value);
    else if (arg == "--block")
      o.block = static_cast<uint32_t>(parseSize(value));
    else if (arg == "--count")
      o.count = parseSize(value);
    else if (arg == "--seconds")
      o.seconds = parseSeconds(value);
    else if (arg == "--home")
      o.home = value;
    else if (arg == "--timeout")
      o.timeout = parseSeconds(value);
    else if (arg == "--tag")
      o.tags.push_back(value);
    else
      fail("unknown option " + arg + " (see --help)");
  }
  if (o.workload.empty()) fail("--workload is required (see --help)");
  if (o.block == 0 || o.block > (1u << 24)) fail("--block out of range");
  return o;
}

std::string need(const std::string& value, const char* option, const std::string& workload) {
  if (value.empty()) fail(workload + " needs " + option);
  return value;
}

std::string fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

void printLine(const Options& o, uint32_t inflight, const Counts& counts, const Result& r,
               const char* cpuKey, const char* rssKey) {
  std::string line =
      "workload=" + o.workload + " inflight=" + std::to_string(inflight) +
      " bytes=" + std::to_string(counts.bytes) + " ops=" + std::to_string(counts.ops) +
      " requests=" + std::to_string(r.requests) + " seconds=" + fixed(r.seconds, 6) +
      " throughput_MiBps=" + fixed(counts.bytes / 1048576.0 / r.seconds, 2) +
      " ops_per_s=" + fixed(counts.ops / r.seconds, 1) + " " + cpuKey + "=" +
      fixed(r.server.cpuSeconds, 4) + " " + rssKey + "=" + std::to_string(r.server.maxRssKib) +
      " context_switches=" + std::to_string(r.server.contextSwitches);
  if (!counts.extra.empty()) line += " " + counts.extra;
  for (const auto& tag : o.tags) line += " " + tag;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);

  if (o.workload == "pipe") {
    const std::string path = need(o.file, "--file", o.workload);
    struct stat st {};
    if (stat(path.c_str(), &st) < 0) failErrno("stat " + path);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t total = o.bytes > 0 ? std::min(o.bytes, size) : size;
    Result r;
    r.seconds = pipeCopy(path, total, o.block, r.server.cpuSeconds);
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    r.server.maxRssKib = self.ru_maxrss;
    printLine(o, 1, Counts{total, (total + o.block - 1) / o.block, ""}, r, "cpu_s", "maxrss_kib");
    return 0;
  }

  if (o.command.empty()) fail(o.workload + " needs a command after --");

  if (o.workload == "command") {
    const Result r = runCommand(o.command, o.home);
    printLine(o, 0, Counts{o.bytes, 0, ""}, r, "child_cpu_s", "child_maxrss_kib");
    return 0;
  }

  std::unique_ptr<Workload> workload;
  uint32_t inflight = o.inflight.value_or(64);
  const bool counted = o.count > 0 || o.seconds > 0;
  if (o.workload == "download") {
    workload = std::make_unique<Download>(need(o.file, "--file", o.workload), o.bytes, o.block);
  } else if (o.workload == "upload") {
    workload = std::make_unique<Upload>(need(o.file, "--file", o.workload),
                                        o.bytes > 0 ? o.bytes : (1ull << 30), o.block, o.verify);
  } else if (o.workload == "stat") {
    inflight = o.inflight.value_or(32);
    workload = std::make_unique<StatLoop>(need(o.file, "--file", o.workload),
                                          Budget(counted ? o.count : 100000, o.seconds));
  } else if (o.workload == "realpath") {
    inflight = o.inflight.value_or(32);
    workload = std::make_unique<RealpathLoop>(need(o.file, "--file", o.workload),
                                              Budget(counted ? o.count : 100000, o.seconds));
  } else if (o.workload == "readdir") {
    inflight = 1;
    workload = std::make_unique<ReaddirLoop>(need(o.dir, "--dir", o.workload),
                                             Budget(counted ? o.count : 10, o.seconds));
  } else if (o.workload == "smallfiles") {
    inflight = o.inflight.value_or(16);
    workload = std::make_unique<SmallFiles>(need(o.dir, "--dir", o.workload),
                                            Budget(counted ? o.count : 2000, o.seconds), inflight);
  } else {
    fail("unknown workload " + o.workload + " (see --help)");
  }

  const Result r = drive(o.command, o.home, *workload, inflight, o.anyOrder, o.timeout);
  workload->verify();
  printLine(o, inflight, workload->counts(), r, "server_cpu_s", "server_maxrss_kib");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sftp-load: error: %s\n", e.what());
    return 1;
  }
}
