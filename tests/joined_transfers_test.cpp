// The joined transfers of files.h, on real files: whatever part of a run
// the joined call settles, the run ends as it would have carried out one
// transfer at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sftpserver/base/protocol.h"
#include "sftpserver/requests/files.h"
#include "sftpserver/requests/server_context.h"

namespace sftpserver {
namespace {

using Bytes8 = std::vector<uint8_t>;

Bytes8 patterned(size_t size, uint8_t seed) {
  Bytes8 bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 13 + i / 251);
  return bytes;
}

Bytes8 bytesOf(const Reply& reply) {
  return {reply.bytes.view().begin(), reply.bytes.view().end()};
}

class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/joined-transfers-XXXXXX";
    EXPECT_NE(mkdtemp(path), nullptr);
    path_ = path;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets a limit on the size of files the process writes, with SIGXFSZ
// ignored so that a write past it fails with EFBIG; restores both.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::optional<uint64_t> limit) : set_(limit.has_value()) {
    if (!set_) return;
    previousAction_ = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &previous_), 0);
    rlimit lowered = previous_;
    lowered.rlim_cur = *limit;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FileSizeLimit() {
    if (!set_) return;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &previous_), 0);
    std::signal(SIGXFSZ, previousAction_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  const bool set_;
  rlimit previous_{};
  void (*previousAction_)(int) = SIG_DFL;
};

enum class File {
  kRegular,
  kNotInMemory,  // a regular file whose pages were dropped from memory
  kFifo,
};

// One read or write of a run; `handle` indexes the case's handles, past
// them a handle that names nothing.
struct Transfer {
  uint64_t offset;
  uint32_t length;
  size_t handle = 0;
};

struct Case {
  const char* name;
  bool write = false;
  std::vector<Transfer> run;
  size_t fileSize = 64 * 1024;
  std::vector<int> handles = {O_RDWR};  // the open(2) flags of each
  File file = File::kRegular;
  std::optional<uint64_t> sizeLimit = std::nullopt;  // while the transfers run
  size_t atLeast = 0;  // transfers the joined call must settle, waiting
  size_t atMost = kMaxJoinedTransfers;
};

enum class Mode { kWaiting, kNoWait };

// The requests of a run, with the data of writes and the handles' text.
struct Run {
  std::vector<std::string> handles;
  std::vector<Bytes8> data;
  std::vector<Request> requests;
  std::vector<const Request*> pointers;
};

Run runOf(const Case& c) {
  Run run;
  for (size_t i = 0; i <= c.handles.size(); ++i) run.handles.push_back(std::to_string(i + 1));
  run.handles.back() = "99";
  run.data.reserve(c.run.size());
  for (size_t i = 0; i < c.run.size(); ++i) {
    const Transfer& t = c.run[i];
    const uint32_t id = uint32_t(100 + i);
    const std::string_view handle = run.handles[std::min(t.handle, c.handles.size())];
    if (c.write) {
      run.data.push_back(patterned(t.length, uint8_t(i + 1)));
      run.requests.push_back(WriteRequest{id, handle, t.offset, run.data.back()});
    } else {
      run.requests.push_back(ReadRequest{id, handle, t.offset, t.length});
    }
  }
  for (const Request& request : run.requests) run.pointers.push_back(&request);
  return run;
}

// Makes the case's file afresh and opens its handles in `context`.
void prepare(const Case& c, ServerContext& context, const std::string& path) {
  std::filesystem::remove(path);
  if (c.file == File::kFifo) {
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  } else {
    const Bytes8 content = patterned(c.fileSize, 0);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
  }
  for (size_t i = 0; i < c.handles.size(); ++i) {
    const Reply opened = openHandle(context, 1, path, c.handles[i], 0644);
    ASSERT_EQ(opened.bytes.view()[4], SSH_FXP_HANDLE) << "open " << i;
  }
  if (c.file == File::kNotInMemory) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fsync(fd), 0);
    EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(fd);
  }
}

Reply alone(ServerContext& context, const Request& request, Mode mode) {
  const auto* read = std::get_if<ReadRequest>(&request);
  if (mode == Mode::kNoWait) {
    std::optional<Reply> reply =
        read != nullptr ? tryReadWithoutWaiting(context, *read)
                        : tryWriteWithoutWaiting(context, std::get<WriteRequest>(request));
    if (reply) return std::move(*reply);
  }
  return read != nullptr ? handleRead(context, *read)
                         : handleWrite(context, std::get<WriteRequest>(request));
}

std::string contentOf(const Case& c, const std::string& path) {
  if (c.file == File::kFifo) return "";
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The replies and the file's content after each transfer of the run was
// carried out alone, waiting, in order.
struct Outcome {
  std::vector<Bytes8> replies;
  std::string content;
};

Outcome oneAtATime(const Case& c, const std::string& directory, const std::string& path) {
  Outcome outcome;
  const Run run = runOf(c);
  ServerContext context(directory);
  prepare(c, context, path);
  {
    const FileSizeLimit limit(c.sizeLimit);
    for (const Request* request : run.pointers) {
      outcome.replies.push_back(bytesOf(alone(context, *request, Mode::kWaiting)));
    }
  }
  outcome.content = contentOf(c, path);
  return outcome;
}

// The same through the joined call: the transfers it settles without a
// reply, and those after them, are carried out alone, as the engine does.
Outcome joined(const Case& c, Mode mode, const std::string& directory, const std::string& path,
               size_t& settled, size_t& unanswered) {
  Outcome outcome;
  const Run run = runOf(c);
  ServerContext context(directory);
  prepare(c, context, path);
  {
    const FileSizeLimit limit(c.sizeLimit);
    std::vector<std::optional<Reply>> replies(run.pointers.size());
    settled = mode == Mode::kWaiting
                  ? joinedTransfers(context, run.pointers, replies)
                  : tryJoinedTransfersWithoutWaiting(context, run.pointers, replies);
    unanswered = 0;
    for (size_t i = 0; i < run.pointers.size(); ++i) {
      if (i < settled && replies[i]) {
        outcome.replies.push_back(bytesOf(*replies[i]));
        continue;
      }
      if (i < settled) ++unanswered;
      // Left unanswered by the joined call: an executor's, which waits.
      const Mode aloneMode = i < settled ? Mode::kWaiting : mode;
      outcome.replies.push_back(bytesOf(alone(context, *run.pointers[i], aloneMode)));
    }
  }
  outcome.content = contentOf(c, path);
  return outcome;
}

// Whether a read without waiting of data not in memory fails there with
// EAGAIN, as on the local file systems that take RWF_NOWAIT.
bool refusesReadsNotInMemory(const std::string& directory) {
  constexpr int64_t kExt4 = 0xEF53;
  constexpr int64_t kXfs = 0x58465342;
  constexpr int64_t kBtrfs = 0x9123683E;
  struct statfs fileSystem {};
  if (statfs(directory.c_str(), &fileSystem) != 0) return false;
  const auto type = int64_t(fileSystem.f_type);
  return type == kExt4 || type == kXfs || type == kBtrfs;
}

void check(const Case& c) {
  const TempDir directory;
  const std::string path = directory.path() + "/file";
  const Outcome expected = oneAtATime(c, directory.path(), path);
  for (const Mode mode : {Mode::kWaiting, Mode::kNoWait}) {
    SCOPED_TRACE(mode == Mode::kWaiting ? "waiting" : "without waiting");
    size_t settled = 0;
    size_t unanswered = 0;
    const Outcome got = joined(c, mode, directory.path(), path, settled, unanswered);
    // Without waiting, what it settles depends on what the file system
    // takes without waiting.
    if (mode == Mode::kWaiting) {
      EXPECT_GE(settled, c.atLeast);
    }
    EXPECT_LE(settled, std::min(c.atMost, c.run.size()));
    if (mode == Mode::kWaiting) {
      EXPECT_EQ(unanswered, 0u) << "a transfer settled unanswered";
    }
    // Data not at hand: on a file system that refuses such reads the call
    // would have waited, and it settles them all for the executors.
    if (mode == Mode::kNoWait && c.file == File::kNotInMemory && !c.write &&
        refusesReadsNotInMemory(directory.path())) {
      EXPECT_EQ(unanswered, c.run.size());
    }
    ASSERT_EQ(got.replies.size(), expected.replies.size());
    for (size_t i = 0; i < got.replies.size(); ++i) {
      EXPECT_TRUE(got.replies[i] == expected.replies[i]) << "reply " << i << " differs";
    }
    EXPECT_TRUE(got.content == expected.content) << "the file differs";
  }
}

void checkEach(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// Adjacent transfers of `count` parts of `length` bytes from `offset`.
std::vector<Transfer> adjacent(size_t count, uint32_t length, uint64_t offset = 0) {
  std::vector<Transfer> run;
  for (size_t i = 0; i < count; ++i) run.push_back({offset + i * length, length});
  return run;
}

constexpr uint64_t kNegative = uint64_t{1} << 63;

TEST(JoinedTransfersTest, ReadsEndAsIfReadOneAtATime) {
  std::vector<Transfer> otherHandle = adjacent(4, 4096);
  otherHandle[2].handle = 1;
  std::vector<Transfer> gap = adjacent(4, 4096);
  gap[2].offset += 1;
  const Case cases[] = {
      {.name = "four adjacent reads", .run = adjacent(4, 4096), .atLeast = 4},
      {.name = "the most joined, of the largest reads",
       .run = adjacent(8, 32768),
       .fileSize = 256 * 1024,
       .atLeast = 8},
      {.name = "more than the most joined", .run = adjacent(9, 1024)},
      {.name = "the file ends inside the third",
       .run = adjacent(4, 4096),
       .fileSize = 10000,
       .atLeast = 2},
      {.name = "the file ends where the second ends",
       .run = adjacent(4, 4096),
       .fileSize = 8192,
       .atLeast = 2},
      {.name = "all past the end", .run = adjacent(3, 4096, 8192), .fileSize = 100},
      {.name = "another handle of the file in the middle",
       .run = otherHandle,
       .handles = {O_RDWR, O_RDONLY}},
      {.name = "a gap in the middle", .run = gap},
      {.name = "a handle that names nothing", .run = {{0, 10, 1}, {10, 10, 1}}, .handles = {}},
      {.name = "through a handle open for writing only",
       .run = adjacent(3, 100),
       .handles = {O_WRONLY}},
      {.name = "an offset the system cannot take", .run = adjacent(2, 100, kNegative)},
      {.name = "a FIFO, which takes no offsets", .run = adjacent(2, 100), .file = File::kFifo},
      {.name = "data not in memory",
       .run = adjacent(4, 4096),
       .file = File::kNotInMemory,
       .atLeast = 4},
  };
  checkEach(cases);
}

TEST(JoinedTransfersTest, WritesEndAsIfWrittenOneAtATime) {
  std::vector<Transfer> otherHandle = adjacent(4, 1000);
  otherHandle[1].handle = 1;
  std::vector<Transfer> empty = adjacent(4, 1000);
  empty[2].length = 0;
  empty[3].offset = 2000;
  const Case cases[] = {
      {.name = "four adjacent writes inside the file",
       .write = true,
       .run = adjacent(4, 4096),
       .atLeast = 4},
      {.name = "writes that grow the file",
       .write = true,
       .run = adjacent(4, 4096, 60000),
       .atLeast = 4},
      {.name = "writes past the end",
       .write = true,
       .run = adjacent(3, 4096, 100000),
       .atLeast = 3},
      {.name = "an empty write among them", .write = true, .run = empty, .atLeast = 4},
      // The call writes up to the limit and stops short; the write it cut
      // is made again alone, which fails once at the limit.
      {.name = "the size limit inside the third",
       .write = true,
       .run = adjacent(4, 4096),
       .fileSize = 0,
       .sizeLimit = 10000,
       .atLeast = 2},
      {.name = "through a handle that appends",
       .write = true,
       .run = adjacent(3, 100),
       .handles = {O_RDWR | O_APPEND},
       .atMost = 0},
      {.name = "through a handle open for reading only",
       .write = true,
       .run = adjacent(3, 100),
       .handles = {O_RDONLY}},
      {.name = "another handle of the file in the middle",
       .write = true,
       .run = otherHandle,
       .handles = {O_RDWR, O_RDWR}},
      {.name = "a handle that names nothing",
       .write = true,
       .run = {{0, 10, 1}, {10, 10, 1}},
       .handles = {}},
      {.name = "a FIFO, which takes no offsets",
       .write = true,
       .run = adjacent(2, 100),
       .file = File::kFifo},
      {.name = "data not in memory",
       .write = true,
       .run = adjacent(4, 4096),
       .file = File::kNotInMemory,
       .atLeast = 4},
  };
  checkEach(cases);
}

}  // namespace
}  // namespace sftpserver
