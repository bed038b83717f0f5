// A READ or WRITE gets the same reply, and leaves the same file, whichever
// way it is carried out: on the thread that read it, when its data is at
// hand (in the page cache, or a file in memory), alone or with the adjacent
// ones read with it, or by an executor, when it would wait for the disk.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/sftp_test_client.h"

namespace marntest {
namespace {

enum class Storage {
  kPageCache,  // a file on disk, all of it in the page cache
  kEvicted,    // the same, pushed out of the page cache before every batch
  kInMemory,   // a file on tmpfs
};

struct Case {
  const char* id;
  Storage storage;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.id; }

constexpr size_t kFileSize = 300000;

// One READ or WRITE of a batch sent without waiting.
struct Transfer {
  bool write;
  uint64_t offset;
  uint32_t length;
};

bool onTmpfs(const std::string& path) {
  struct statfs fileSystem;
  return statfs(path.c_str(), &fileSystem) == 0 && uint32_t(fileSystem.f_type) == 0x01021994;
}

// Writes the file's dirty pages out and drops every page from the page
// cache; whether none is left there.
bool evictFromPageCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool evicted = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  const off_t size = lseek(fd, 0, SEEK_END);
  if (evicted && size > 0) {
    void* mapped = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    const size_t pages = (size_t(size) + 4095) / 4096;
    std::vector<unsigned char> resident(pages);
    evicted = mapped != MAP_FAILED && mincore(mapped, size_t(size), resident.data()) == 0 &&
              std::none_of(resident.begin(), resident.end(), [](unsigned char p) { return p & 1; });
    if (mapped != MAP_FAILED) munmap(mapped, size_t(size));
  }
  close(fd);
  return evicted;
}

// The threads of process `pid`, from /proc.
int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class TransferPaths : public testing::TestWithParam<Case> {
 protected:
  // Sends `batch` at once, on `handle`, and checks every reply against
  // `model`, the file as carrying the transfers out one at a time leaves it.
  void sendAndCheck(ServerProcess& server, const std::string& handle,
                    const std::vector<Transfer>& batch, std::string& model) {
    if (GetParam().storage == Storage::kEvicted) {
      ASSERT_TRUE(evictFromPageCache(path_)) << "the page cache kept the file";
    }
    std::vector<uint8_t> stream;
    const uint32_t firstId = nextId_ + 1;
    std::vector<std::optional<std::string>> expected;  // data read, or nothing for a status
    for (const Transfer& t : batch) {
      const std::string data = patternBytes(t.length, ++nextId_);
      const std::vector<uint8_t> packet = t.write ? writePacket(nextId_, handle, t.offset, data)
                                                  : readPacket(nextId_, handle, t.offset, t.length);
      stream.insert(stream.end(), packet.begin(), packet.end());
      if (t.write) {
        if (model.size() < t.offset + data.size()) model.resize(t.offset + data.size(), '\0');
        std::copy(data.begin(), data.end(), model.begin() + t.offset);
        expected.emplace_back(std::nullopt);
      } else if (t.offset >= model.size() && t.length != 0) {
        expected.emplace_back(std::nullopt);
      } else {
        const size_t from = std::min<size_t>(t.offset, model.size());
        expected.emplace_back(
            model.substr(from, std::min<size_t>({t.length, 32768, model.size() - from})));
      }
    }
    server.send(stream);
    for (size_t i = 0; i < batch.size(); ++i) {
      SCOPED_TRACE(i);
      const std::optional<ReplyPacket> reply = server.readReply();
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->id(), firstId + i);
      if (batch[i].write) {
        expectOk(*reply);
      } else if (!expected[i]) {
        expectStatus(*reply, kStatusEof, "EOF");
      } else {
        ASSERT_TRUE(parseData(*reply) == *expected[i]) << "the read gave other bytes";
      }
    }
  }

  std::string path_;
  uint32_t nextId_ = 100;
};

TEST_P(TransferPaths, GiveTheSameRepliesWhereverTheyAreCarriedOut) {
  const Storage storage = GetParam().storage;
  if (storage == Storage::kInMemory && access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/shm to make a file in memory";
  }
  TempDir dir(storage == Storage::kInMemory ? "/dev/shm" : "/tmp");
  const bool inMemory = onTmpfs(dir.path());
  if (storage == Storage::kInMemory && !inMemory) GTEST_SKIP() << "/dev/shm is not tmpfs";
  if (storage != Storage::kInMemory && inMemory) GTEST_SKIP() << "/tmp has no page cache";
  path_ = dir.path() + "/f";
  std::string model = patternBytes(kFileSize, 1);
  createFile(path_, model);
  if (storage == Storage::kPageCache) {
    ASSERT_TRUE(readLocalFile(path_) == model);  // every page in the cache
  }

  Session session(startIn(dir.path()));
  ServerProcess& server = session.server();
  const std::string handle = parseHandle(session.open(path_, kOpenRead | kOpenWrite));
  const int threadsBefore = threadsOf(server.pid());

  // Reads only: the whole of a READ, one capped at 32768 bytes, one cut
  // short by the end, at the end, far past it, of nothing, and one on a
  // handle that names nothing.
  sendAndCheck(server, handle,
               {{false, 0, 32768},
                {false, 32768, 100000},
                {false, kFileSize - 1000, 32768},
                {false, kFileSize, 100},
                {false, uint64_t{1} << 40, 10},
                {false, 5, 0},
                {false, 150001, 4097}},
               model);
  expectStatus(session.read("999", 0, 10), kStatusFailure, "bad file descriptor");
  // Reads whose data was at hand were all carried out where they were
  // read: no executor was needed. Any that would wait needed one.
  if (storage == Storage::kPageCache) {
    EXPECT_EQ(threadsOf(server.pid()), threadsBefore);
  } else if (storage == Storage::kEvicted) {
    EXPECT_GT(threadsOf(server.pid()), threadsBefore);
  }

  // Writes, inside the file, across its end and past it, each followed by
  // reads that must see them.
  sendAndCheck(server, handle,
               {{true, 1000, 5000},
                {false, 0, 32768},
                {true, kFileSize - 10, 20},
                {false, kFileSize - 30, 100},
                {true, kFileSize + 100000, 10},
                {false, kFileSize + 99990, 32768},
                {true, 64000, 32768},
                {false, 60000, 32768}},
               model);
  // Runs of adjacent transfers, which may go to storage together: reads
  // up to the end and past it, more of them than go together, one of
  // nothing inside a run; writes that extend the file, then reads of them.
  const uint64_t size = model.size();
  std::vector<Transfer> runs;
  for (uint64_t offset = size - 3 * 32768 - 500; offset < size + 2 * 32768; offset += 32768) {
    runs.push_back({false, offset, 32768});
  }
  for (uint64_t offset = 0; offset < 12000; offset += 1000) runs.push_back({false, offset, 1000});
  runs.push_back({false, 12000, 0});
  runs.push_back({false, 12000, 700});
  for (uint64_t offset = size - 5000; offset < size + 20000; offset += 2500) {
    runs.push_back({true, offset, 2500});
  }
  for (uint64_t offset = size - 6000; offset < size + 24000; offset += 4000) {
    runs.push_back({false, offset, 4000});
  }
  sendAndCheck(server, handle, runs, model);
  expectOk(session.close(handle));
  session.finish();
  ASSERT_TRUE(readLocalFile(path_) == model) << "the file differs from the writes sent";
}

INSTANTIATE_TEST_SUITE_P(Storages, TransferPaths,
                         testing::Values(Case{"PageCache", Storage::kPageCache},
                                         Case{"Evicted", Storage::kEvicted},
                                         Case{"InMemory", Storage::kInMemory}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.id; });

}  // namespace
}  // namespace marntest
