#include "tests/sftp_test_client.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef MARN_SFTP_BINARY
#error "MARN_SFTP_BINARY must name the built server"
#endif

namespace marntest {
namespace {

// Decodes big-endian, the byte order of SFTP integers: 00 00 01 02 gives 258. The caller must have
// checked that four bytes are there.
uint32_t loadU32(const uint8_t* at) {
  return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// Reads a uint32-counted string at `offset`, advancing it.
std::string takeString(const std::vector<uint8_t>& bytes, size_t& offset) {
  if (offset + 4 > bytes.size()) throw std::runtime_error("reply too short for a string count");
  const uint32_t count = loadU32(bytes.data() + offset);
  offset += 4;
  // Compares with what is left instead of adding count to offset, so a huge count cannot wrap the
  // sum. The subtraction cannot go below zero because the check above kept offset within the
  // buffer.
  if (count > bytes.size() - offset) throw std::runtime_error("reply too short for a string");
  std::string text(reinterpret_cast<const char*>(bytes.data() + offset), count);
  offset += count;
  return text;
}

uint32_t takeU32(const std::vector<uint8_t>& bytes, size_t& offset) {
  if (offset + 4 > bytes.size()) throw std::runtime_error("reply too short for a uint32");
  const uint32_t value = loadU32(bytes.data() + offset);
  offset += 4;
  return value;
}

// The high word is read in its own statement because the operands of | have no fixed order of
// evaluation, and both reads advance offset. The bytes 00 00 00 01 00 00 00 02 give 4294967298.
uint64_t takeU64(const std::vector<uint8_t>& bytes, size_t& offset) {
  const uint64_t high = takeU32(bytes, offset);
  return high << 32 | takeU32(bytes, offset);
}

// The message carries describe()'s text, so an unexpected STATUS reply shows its code and message
// in the test log.
void expectType(const ReplyPacket& reply, uint8_t type, const char* name) {
  if (reply.type != type) {
    throw std::runtime_error(std::string("not ") + name + " reply: " + describe(reply));
  }
}

// Called after the last field, so that a reply with more bytes than its layout allows fails
// instead of passing unnoticed.
void expectConsumed(const ReplyPacket& reply, size_t offset) {
  if (offset != reply.payload.size()) {
    throw std::runtime_error("reply with trailing bytes: " + describe(reply));
  }
}

// Waits until `fd` is readable; false on timeout.
bool waitReadable(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&entry, 1, timeoutMs);
    // Any event counts as readable, a hang-up included, so the read that follows gets to see the
    // end of the stream. A poll interrupted by a signal starts again with the full timeout.
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

// kEnd stands for a read error as well as the end of the stream, and it is also the result when
// the stream ends after only some of the wanted bytes.
enum class Fill { kFull, kEnd, kTimeout };

// The timeout applies to each wait for more bytes, not to the whole read, so a slow but steady
// sender does not time out.
Fill readFully(int fd, uint8_t* out, size_t size, int timeoutMs) {
  size_t done = 0;
  while (done < size) {
    if (!waitReadable(fd, timeoutMs)) return Fill::kTimeout;
    const ssize_t count = ::read(fd, out + done, size - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return Fill::kEnd;
    done += size_t(count);
  }
  return Fill::kFull;
}

// Takes the third colon-separated field, which is the numeric id in both the passwd and the group
// format: "games:x:60:" gives 60. Shorter lines are skipped, and a file that cannot be opened
// gives an empty set.
std::set<uid_t> idsInFile(const char* path) {
  std::set<uid_t> ids;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::stringstream fields(line);
    std::string name, password, id;
    if (std::getline(fields, name, ':') && std::getline(fields, password, ':') &&
        std::getline(fields, id, ':')) {
      ids.insert(uid_t(std::strtoul(id.c_str(), nullptr, 10)));
    }
  }
  return ids;
}

// Makes the seccomp call fail as on a kernel without it (ENOSYS), and
// prctl(PR_SET_SECCOMP) as on a kernel built without it (EINVAL); every
// other call goes through. Only async-signal-safe calls: it runs between
// fork and exec.
bool hideSeccomp() {
  // Jump offsets count from the next instruction. A call other than seccomp skips one, to the
  // prctl test; one that is not prctl either skips three, to the final ALLOW. For prctl the first
  // argument is loaded over the call number, and anything but PR_SET_SECCOMP skips the EINVAL
  // return. Adding or removing an instruction means recounting these offsets.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_seccomp, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  // Without no_new_privs the kernel refuses a filter from an unprivileged process, and the caller
  // has already given up root by now. Both settings survive execve, so they hold in the server
  // too.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// A copy of a built command that any user can run: the build tree may sit
// under a directory that only root may enter.
class InstalledBinary {
 public:
  explicit InstalledBinary(const std::string& built) {
    if (!runningAsRoot()) {
      path_ = built;
      return;
    }
    char pattern[] = "/tmp/marn-sftp-bin-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    chmod(directory_.c_str(), 0755);
    path_ = directory_ + "/" + std::filesystem::path(built).filename().string();
    std::filesystem::copy_file(built, path_);
    chmod(path_.c_str(), 0755);
  }
  ~InstalledBinary() {
    if (!directory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
    }
  }
  InstalledBinary(const InstalledBinary&) = delete;
  InstalledBinary& operator=(const InstalledBinary&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};

// The words of `text` between spaces; runs of spaces count as one.
std::vector<std::string> splitOnSpaces(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream stream(text);
  for (std::string word; std::getline(stream, word, ' ');) {
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

// `program` as a path to execute: as it is when it holds a slash, else the
// first match on this process's PATH (the server's own environment may have
// another PATH or none).
std::string findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    // An empty PATH entry means the current directory, hence the ".".
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("MARN_TEST_SERVER_WRAPPER: " + program + " is not on PATH");
}

}  // namespace

// The environment variable is read once, at the first call, and later changes to it have no
// effect. Only the first word is looked up on PATH, because the server is started with execve,
// which does no search of its own; the other words are passed on as arguments.
const std::vector<std::string>& serverWrapper() {
  static const std::vector<std::string> wrapper = [] {
    const char* text = getenv("MARN_TEST_SERVER_WRAPPER");
    std::vector<std::string> words = splitOnSpaces(text != nullptr ? text : "");
    if (!words.empty()) words[0] = findProgram(words[0]);
    return words;
  }();
  return wrapper;
}

// Under a wrapper the read timeouts are ten times as long: a limit of 1000 ms becomes 10000 ms.
int timeoutScale() { return serverWrapper().empty() ? 1 : 10; }

bool runningAsRoot() { return geteuid() == 0; }

// Searches upwards from 61000 for a number that is free both as a user and as a group, so one
// value serves for both. With 61000 taken in /etc/passwd and 61001 in /etc/group the result is
// 61002. The result is kept, so the owner of the test files and the user of the server stay the
// same for the whole run.
TestUser unprivilegedUser() {
  static const TestUser user = [] {
    const std::set<uid_t> users = idsInFile("/etc/passwd");
    const std::set<uid_t> groups = idsInFile("/etc/group");
    for (uid_t id = 61000;; ++id) {
      if (users.count(id) == 0 && groups.count(id) == 0) return TestUser{id, gid_t(id)};
    }
  }();
  return user;
}

// The ids the server runs under when ServerOptions names no user; it has to agree with the choice
// made in the ServerProcess constructor.
TestUser serverUser() {
  if (runningAsRoot()) return unprivilegedUser();
  return TestUser{getuid(), getgid()};
}

// lchown changes a symbolic link itself rather than its target, which makeLink depends on. Without
// root it does nothing, as the files already belong to the user who runs the server.
void giveToServerUser(const std::string& path) {
  if (!runningAsRoot()) return;
  if (lchown(path.c_str(), unprivilegedUser().uid, unprivilegedUser().gid) != 0) {
    throw std::runtime_error("lchown " + path + ": " + strerror(errno));
  }
}

void createFile(const std::string& path, std::string_view content, mode_t mode) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), std::streamsize(content.size()));
    if (!file) throw std::runtime_error("cannot write " + path);
  }
  // The owner is set before the mode because a change of owner can clear the set-user-ID and
  // set-group-ID bits. The explicit chmod also makes the mode exact whatever the umask of the test
  // process is.
  giveToServerUser(path);
  if (chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("chmod " + path + ": " + strerror(errno));
  }
}

// The same size and seed give the same bytes again, so a test can recompute what it wrote. Each
// byte is the top eight bits of a linear congruential generator, since the low bits of such a
// generator repeat after short periods. With seed 0 the state starts at 1, becomes 1103527590, and
// the first byte is 65.
std::string patternBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = char(state >> 24);
  }
  return bytes;
}

std::string readLocalFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and an empty string returned. The caller goes on running.
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// The mode given to mkdir is provisional: the chmod at the end sets the real one, free of the
// umask. A failed ASSERT leaves only this function, so a caller that must stop has to check for a
// fatal failure itself.
void makeDirectory(const std::string& path, mode_t mode) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path << ": " << std::strerror(errno);
  giveToServerUser(path);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void makeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path << ": " << std::strerror(errno);
  giveToServerUser(path);
}

struct stat lstatOf(const std::string& path) {
  // Zeroed so that a failed lstat, which is only a nonfatal failure, returns defined values.
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path << ": " << std::strerror(errno);
  return info;
}

// Does not follow links, so a dangling symbolic link counts as existing. Any lstat error gives
// false, not just a missing file.
bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// readlink writes no terminating zero, so the text is cut to the count it returns. A path that is
// missing or is not a link gives nullopt.
std::optional<std::string> linkText(const std::string& path) {
  std::string text(8192, '\0');
  const ssize_t count = readlink(path.c_str(), text.data(), text.size());
  if (count < 0) return std::nullopt;
  text.resize(size_t(count));
  return text;
}

ServerOptions startIn(const std::string& home, std::optional<mode_t> umask) {
  ServerOptions options;
  // These two variables are the whole environment of the server: the constructor builds envp from
  // this list and passes on nothing of the test process's own.
  options.environment = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}};
  options.umask = umask;
  return options;
}

void pipeline(ServerProcess& server, const std::vector<uint8_t>& stream, size_t count,
              const std::function<void(size_t, const ReplyPacket&)>& check, bool thenCloseInput) {
  // Sending has its own thread because pipes hold a limited amount. If one thread wrote the whole
  // stream first, the server could block on its unread replies and stop reading, and both sides
  // would wait for ever. Until the join, the sender uses only the input pipe and the loop below
  // only the output pipe.
  std::thread sender([&] {
    try {
      server.send(stream);
    } catch (const std::exception&) {
      return;  // the server was stopped after a failed check
    }
    if (thenCloseInput) server.closeInput();
  });
  // A fatal failure leaves the sender stuck in a full pipe; killing the
  // server frees it.
  struct StopOnFailure {
    ServerProcess& server;
    std::thread& sender;
    // Runs on every way out, by a failed ASSERT, an early return or an exception. After the normal
    // join the thread is no longer joinable and the server is left alone. Otherwise the kill
    // closes the reading end of the pipe, the blocked write fails, send() throws and the thread
    // ends; destroying a joinable std::thread would terminate the process.
    ~StopOnFailure() {
      if (!sender.joinable()) return;
      kill(server.pid(), SIGKILL);
      sender.join();
    }
  } stopOnFailure{server, sender};
  for (size_t i = 0; i < count; ++i) {
    std::optional<ReplyPacket> reply = server.readReply();
    ASSERT_TRUE(reply) << "reply " << i << " of " << count << " missing";
    check(i, *reply);
    // A fatal assertion inside check returns only from check, so the loop has to look for it.
    if (::testing::Test::HasFatalFailure()) return;
  }
  sender.join();
}

const std::string& serverBinary() { return installedCopyOf(MARN_SFTP_BINARY); }

const std::string& installedCopyOf(const std::string& built) {
  static std::mutex mutex;
  static std::map<std::string, InstalledBinary> copies;
  const std::lock_guard lock(mutex);
  return copies.try_emplace(built, built).first->second.path();
}

std::string serverCommand() {
  std::string command;
  for (const std::string& word : serverWrapper()) command += word + " ";
  return command + serverBinary();
}

std::string testDirectoryParent() {
  const char* parent = getenv("MARN_TEST_DIR");
  return parent != nullptr && *parent != '\0' ? parent : "/tmp";
}

TempDir::TempDir(const std::string& parent) {
  std::string pattern = parent + "/marn-sftp-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters of pattern, so the path is taken from it
  // only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  chmod(path_.c_str(), 0755);
  if (runningAsRoot()) {
    if (chown(path_.c_str(), unprivilegedUser().uid, unprivilegedUser().gid) != 0) {
      throw std::runtime_error("chown of the test directory failed");
    }
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Give back permissions a test may have taken away, so everything goes.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The mode is restored before the iterator advances, so the next step can enter a directory
    // that had become unreadable. Links are left out because is_directory and chmod both follow
    // them, and the chmod could reach outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ignored);
}

// The opening request carries the protocol version where the other requests carry an id.
std::vector<uint8_t> initPacket(uint32_t version) { return PacketBuilder(1).u32(version).finish(); }

std::vector<uint8_t> realpathPacket(uint32_t id, std::string_view path) {
  return idAndStringPacket(16, id, path);
}

// Paths and handles are encoded alike, as counted strings, so one layout serves every request that
// has a single string after its id.
std::vector<uint8_t> idAndStringPacket(uint8_t type, uint32_t id, std::string_view text) {
  return PacketBuilder(type).u32(id).string(text).finish();
}

std::vector<uint8_t> openPacket(uint32_t id, std::string_view path, uint32_t pflags,
                                std::optional<uint32_t> permissions) {
  PacketBuilder packet(3);
  packet.u32(id).string(path).u32(pflags);
  // The ATTRS block is always sent: either the flags word and the mode, or a flags word of 0 that
  // says no attributes follow.
  if (permissions) {
    packet.u32(kAttrPermissions).u32(*permissions);
  } else {
    packet.u32(0);
  }
  return packet.finish();
}

std::vector<uint8_t> readPacket(uint32_t id, std::string_view handle, uint64_t offset,
                                uint32_t length) {
  return PacketBuilder(5).u32(id).string(handle).u64(offset).u32(length).finish();
}

std::vector<uint8_t> writePacket(uint32_t id, std::string_view handle, uint64_t offset,
                                 std::string_view data) {
  return PacketBuilder(6).u32(id).string(handle).u64(offset).string(data).finish();
}

std::vector<uint8_t> closePacket(uint32_t id, std::string_view handle) {
  return idAndStringPacket(4, id, handle);
}

std::vector<uint8_t> fstatPacket(uint32_t id, std::string_view handle) {
  return idAndStringPacket(8, id, handle);
}

std::vector<uint8_t> statPacket(uint32_t id, std::string_view path) {
  return idAndStringPacket(17, id, path);
}

std::vector<uint8_t> lstatPacket(uint32_t id, std::string_view path) {
  return idAndStringPacket(7, id, path);
}

std::vector<uint8_t> opendirPacket(uint32_t id, std::string_view path) {
  return idAndStringPacket(11, id, path);
}

std::vector<uint8_t> readdirPacket(uint32_t id, std::string_view handle) {
  return idAndStringPacket(12, id, handle);
}

std::vector<uint8_t> removePacket(uint32_t id, std::string_view path) {
  return idAndStringPacket(13, id, path);
}

std::vector<uint8_t> rmdirPacket(uint32_t id, std::string_view path) {
  return idAndStringPacket(15, id, path);
}

std::vector<uint8_t> readlinkPacket(uint32_t id, std::string_view path) {
  return idAndStringPacket(19, id, path);
}

std::vector<uint8_t> renamePacket(uint32_t id, std::string_view oldPath, std::string_view newPath) {
  return PacketBuilder(18).u32(id).string(oldPath).string(newPath).finish();
}

// The target comes before the link path, as in symlink(2); the draft of the protocol lists them
// the other way round.
std::vector<uint8_t> symlinkPacket(uint32_t id, std::string_view target, std::string_view link) {
  return PacketBuilder(20).u32(id).string(target).string(link).finish();
}

// The flags word announces which fields follow, and the fields carry no tags, so their order here
// must be the one takeAttributes reads. A change with only the permissions 0644 gives the
// permissions flag and then 420; an empty change gives just a flags word of 0.
std::string encodeAttrs(const AttributeChange& change) {
  uint32_t flags = 0;
  if (change.size) flags |= kAttrSize;
  if (change.owner) flags |= kAttrUidGid;
  if (change.permissions) flags |= kAttrPermissions;
  if (change.times) flags |= kAttrTimes;
  if (!change.extended.empty()) flags |= kAttrExtended;
  PacketBuilder block;
  block.u32(flags);
  if (change.size) block.u64(*change.size);
  if (change.owner) block.u32(change.owner->first).u32(change.owner->second);
  if (change.permissions) block.u32(*change.permissions);
  if (change.times) block.u32(change.times->first).u32(change.times->second);
  if (!change.extended.empty()) {
    block.u32(uint32_t(change.extended.size()));
    for (const auto& [type, data] : change.extended) block.string(type).string(data);
  }
  return block.text();
}

// attrs goes in unchanged and without a count, since an ATTRS block is not a string. It is
// normally the result of encodeAttrs, but a test can pass any bytes.
std::vector<uint8_t> mkdirPacket(uint32_t id, std::string_view path, std::string_view attrs) {
  return PacketBuilder(14).u32(id).string(path).raw(attrs).finish();
}

std::vector<uint8_t> setstatPacket(uint32_t id, std::string_view path, std::string_view attrs) {
  return PacketBuilder(9).u32(id).string(path).raw(attrs).finish();
}

std::vector<uint8_t> fsetstatPacket(uint32_t id, std::string_view handle, std::string_view attrs) {
  return PacketBuilder(10).u32(id).string(handle).raw(attrs).finish();
}

std::vector<uint8_t> extendedPacket(uint32_t id, std::string_view name,
                                    const std::vector<std::string>& strings) {
  PacketBuilder packet(200);
  packet.u32(id).string(name);
  for (const std::string& text : strings) packet.string(text);
  return packet.finish();
}

// The payload starts after the type byte, so the id is its first four bytes. This does not hold
// for the reply to the opening request, which has the version there.
uint32_t ReplyPacket::id() const {
  if (payload.size() < 4) throw std::runtime_error("reply without a request id");
  return loadU32(payload.data());
}

// Requires the exact layout of id, code, message and language; a reply that is shorter or longer
// throws.
StatusReply parseStatus(const ReplyPacket& reply) {
  if (reply.type != 101)
    throw std::runtime_error("not a status reply: type " + std::to_string(reply.type));
  size_t offset = 0;
  StatusReply status{};
  status.id = takeU32(reply.payload, offset);
  status.code = takeU32(reply.payload, offset);
  status.message = takeString(reply.payload, offset);
  status.language = takeString(reply.payload, offset);
  if (offset != reply.payload.size()) throw std::runtime_error("status reply with trailing bytes");
  return status;
}

namespace {

// An ATTRS block at `offset`, advancing it.
Attributes takeAttributes(const std::vector<uint8_t>& bytes, size_t& offset) {
  const size_t start = offset;
  Attributes attrs;
  attrs.flags = takeU32(bytes, offset);
  if (attrs.flags & kAttrSize) attrs.size = takeU64(bytes, offset);
  if (attrs.flags & kAttrUidGid) {
    attrs.uid = takeU32(bytes, offset);
    attrs.gid = takeU32(bytes, offset);
  }
  if (attrs.flags & kAttrPermissions) attrs.permissions = takeU32(bytes, offset);
  if (attrs.flags & kAttrTimes) {
    attrs.atime = takeU32(bytes, offset);
    attrs.mtime = takeU32(bytes, offset);
  }
  if (attrs.flags & kAttrExtended) {
    // The pairs are read only to move past them. A count larger than the data cannot loop for
    // long, because takeString throws once the bytes run out.
    for (uint32_t pairs = takeU32(bytes, offset); pairs > 0; --pairs) {
      takeString(bytes, offset);
      takeString(bytes, offset);
    }
  }
  // Includes the flags word: a block with a size and permissions takes 4 + 8 + 4 = 16 bytes.
  attrs.blockSize = offset - start;
  return attrs;
}

}  // namespace

std::vector<NameEntry> parseName(const ReplyPacket& reply) {
  expectType(reply, 104, "a name");
  // Skips the request id, which the other parsers do in the same way. If the payload is shorter
  // than that, the next take function finds too few bytes and throws.
  size_t offset = 4;
  const uint32_t count = takeU32(reply.payload, offset);
  std::vector<NameEntry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    NameEntry entry;
    entry.filename = takeString(reply.payload, offset);
    entry.longname = takeString(reply.payload, offset);
    entry.attrs = takeAttributes(reply.payload, offset);
    entries.push_back(std::move(entry));
  }
  expectConsumed(reply, offset);
  return entries;
}

std::vector<NameEntry> parseNameWithEmptyAttrs(const ReplyPacket& reply) {
  std::vector<NameEntry> entries = parseName(reply);
  for (const NameEntry& entry : entries) {
    // Four bytes are the flags word alone, so together the two tests say that no attributes were
    // sent.
    if (entry.attrs.blockSize != 4 || entry.attrs.flags != 0) {
      throw std::runtime_error("name entry with attributes");
    }
  }
  return entries;
}

namespace {

// The one string after the request id of a HANDLE or DATA reply.
std::string parseSingleString(const ReplyPacket& reply, uint8_t type, const char* what) {
  expectType(reply, type, what);
  size_t offset = 4;
  std::string text = takeString(reply.payload, offset);
  expectConsumed(reply, offset);
  return text;
}

}  // namespace

std::string parseHandle(const ReplyPacket& reply) {
  return parseSingleString(reply, 102, "a handle");
}

std::string parseData(const ReplyPacket& reply) { return parseSingleString(reply, 103, "a data"); }

Attributes parseAttrs(const ReplyPacket& reply) {
  expectType(reply, 105, "an attrs");
  size_t offset = 4;
  const Attributes attrs = takeAttributes(reply.payload, offset);
  expectConsumed(reply, offset);
  return attrs;
}

// Expects a payload of exactly 92 bytes, the id and eleven 64-bit fields. The values fill the
// members of FileSystemStatistics by position, so the order of those members matters. An extended
// reply does not say which request it answers, so the caller must know that it asked for this.
FileSystemStatistics parseStatvfs(const ReplyPacket& reply) {
  expectType(reply, 201, "an extended");
  size_t offset = 4;
  uint64_t fields[11];
  for (uint64_t& field : fields) field = takeU64(reply.payload, offset);
  expectConsumed(reply, offset);
  return {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
          fields[6], fields[7], fields[8], fields[9], fields[10]};
}

std::string describe(const ReplyPacket& reply) {
  std::ostringstream text;
  switch (reply.type) {
    case 101: {
      size_t offset = 4;
      // This text goes into the messages of other failures, so a malformed reply must not throw
      // from here and hide the first error.
      try {
        const uint32_t code = takeU32(reply.payload, offset);
        text << "STATUS " << code << " \"" << takeString(reply.payload, offset) << "\"";
      } catch (const std::exception&) {
        text << "malformed STATUS";
      }
      break;
    }
    case 102: text << "HANDLE"; break;
    case 103: text << "DATA"; break;
    case 104: text << "NAME"; break;
    case 105: text << "ATTRS"; break;
    case 201: text << "EXTENDED_REPLY"; break;
    default: text << "type " << int(reply.type); break;
  }
  text << " (" << reply.payload.size() << " payload bytes)";
  return text.str();
}

ServerProcess::ServerProcess(const ServerOptions& options) {
  // A server that has gone must not take the test process with it.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string& binary = options.command ? installedCopyOf(*options.command) : serverBinary();

  int toServer[2], fromServer[2], errors[2];
  if (pipe2(toServer, O_CLOEXEC) != 0 || pipe2(fromServer, O_CLOEXEC) != 0 ||
      pipe2(errors, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }

  std::vector<std::string> environment;
  for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = serverWrapper();
  arguments.push_back(binary);
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  const std::string program = arguments.front();
  const std::string execFailure = "cannot execute " + program + "\n";
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const TestUser user = options.user.value_or(unprivilegedUser());

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(toServer[0], 0);
    dup2(fromServer[1], 1);
    dup2(errors[1], 2);
    std::signal(SIGPIPE, options.startWithSigpipeIgnored ? SIG_IGN : SIG_DFL);
    if (options.umask) ::umask(*options.umask);
    if (options.openFileLimit) {
      const rlimit limit{options.openFileLimit->first, options.openFileLimit->second};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    if (runningAsRoot()) {
      if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(126);
    }
    if (options.withoutSeccomp && !hideSeccomp()) _exit(124);
    execve(program.c_str(), argv.data(), envp.data());
    // Said on the standard error, which the tests show.
    [[maybe_unused]] const ssize_t said = ::write(2, execFailure.data(), execFailure.size());
    _exit(127);
  }
  close(toServer[0]);
  close(fromServer[1]);
  close(errors[1]);
  input_ = toServer[1];
  output_ = fromServer[0];
  error_ = errors[0];
}

// Also covers a test that stopped halfway: the server is killed and reaped. After an earlier
// wait(), pid_ is -1 and no signal is sent.
ServerProcess::~ServerProcess() {
  closeInput();
  closeOutput();
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    (void)wait();
  }
  if (error_ >= 0) close(error_);
}

// A pipe may take only part of the bytes, so it writes until all are gone, and it blocks while the
// pipe is full. A long stream whose replies must be read meanwhile belongs in pipeline(). If the
// server has gone, the write fails with EPIPE and this throws.
void ServerProcess::send(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0)
      throw std::runtime_error(std::string("writing to the server: ") + strerror(errno));
    done += size_t(count);
  }
}

void ServerProcess::closeInput() {
  if (input_ >= 0) close(input_);
  // The -1 makes a second call harmless, so the destructor can follow an explicit close without
  // closing a descriptor number that has been reused.
  input_ = -1;
}

void ServerProcess::closeOutput() {
  if (output_ >= 0) close(output_);
  output_ = -1;
}

// Returns nullopt both at the end of the output and on a timeout, but only the timeout also
// records a test failure.
std::optional<ReplyPacket> ServerProcess::readReply(int timeoutMs) {
  timeoutMs *= timeoutScale();
  uint8_t lengthBytes[4];
  switch (readFully(output_, lengthBytes, 4, timeoutMs)) {
    case Fill::kFull: break;
    case Fill::kEnd: return std::nullopt;
    case Fill::kTimeout:
      ADD_FAILURE() << "no reply within " << timeoutMs << " ms";
      return std::nullopt;
  }
  const uint32_t length = loadU32(lengthBytes);
  if (length == 0) throw std::runtime_error("reply with length 0");
  ReplyPacket reply;
  reply.raw.assign(lengthBytes, lengthBytes + 4);
  reply.raw.resize(4 + size_t(length));
  // Once the length has arrived, a timeout and an early end both throw, because the rest of the
  // stream can no longer be split into replies.
  if (readFully(output_, reply.raw.data() + 4, length, timeoutMs) != Fill::kFull) {
    throw std::runtime_error("reply cut short");
  }
  // For a length of 9, raw holds 13 bytes: four of length, the type at index 4 and eight of
  // payload. The length counts the type byte, which is why 0 was refused above.
  reply.type = reply.raw[4];
  reply.payload.assign(reply.raw.begin() + 5, reply.raw.end());
  return reply;
}

std::vector<uint8_t> ServerProcess::readAllOutput(int timeoutMs) {
  timeoutMs *= timeoutScale();
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    // Ends when the server closes its output, so the input should be closed first. On a timeout
    // the bytes read so far are returned along with the recorded failure.
    if (!waitReadable(output_, timeoutMs)) {
      ADD_FAILURE() << "the server's output did not end within " << timeoutMs << " ms";
      return bytes;
    }
    const ssize_t count = ::read(output_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return bytes;
    bytes.insert(bytes.end(), chunk, chunk + count);
  }
}

// Returns the raw waitpid status, to be read with WIFEXITED and its relatives. The server's output
// should be drained beforehand, as a server blocked on a full pipe would not exit.
int ServerProcess::wait() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // The pid may be reused once it is reaped; clearing it keeps the destructor from killing an
  // unrelated process.
  pid_ = -1;
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::read(error_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    errorText_.append(chunk, size_t(count));
  }
  return status;
}

std::string ServerProcess::standardError() { return errorText_; }

// Takes the next reply whatever its id, so replies still due from earlier requests must be read
// first.
ReplyPacket ServerProcess::roundTrip(std::span<const uint8_t> request) {
  send(request);
  std::optional<ReplyPacket> reply = readReply();
  if (!reply) throw std::runtime_error("the server ended without a reply");
  return *reply;
}

std::string ServerProcess::realpath(std::string_view path) {
  // Static, so the ids keep rising across all servers of the process; the first one used is
  // 0x7001.
  static uint32_t id = 0x7000;
  const std::vector<NameEntry> entries =
      parseNameWithEmptyAttrs(roundTrip(realpathPacket(++id, path)));
  if (entries.size() != 1) throw std::runtime_error("realpath reply without exactly one entry");
  return entries[0].filename;
}

// A wrong id is a nonfatal failure, and the reply is still returned. A payload too short for an id
// makes id() throw.
ReplyPacket Session::checked(ReplyPacket reply) {
  EXPECT_EQ(reply.id(), lastId_) << describe(reply);
  return reply;
}

ReplyPacket Session::open(std::string_view path, uint32_t pflags,
                          std::optional<uint32_t> permissions) {
  // request() supplies the id, so the packet is built in a callback that receives it. The methods
  // below work in the same way.
  return request([&](uint32_t id) { return openPacket(id, path, pflags, permissions); });
}

ReplyPacket Session::read(std::string_view handle, uint64_t offset, uint32_t length) {
  return request([&](uint32_t id) { return readPacket(id, handle, offset, length); });
}

ReplyPacket Session::write(std::string_view handle, uint64_t offset, std::string_view data) {
  return request([&](uint32_t id) { return writePacket(id, handle, offset, data); });
}

ReplyPacket Session::close(std::string_view handle) {
  return request([&](uint32_t id) { return closePacket(id, handle); });
}

ReplyPacket Session::fstat(std::string_view handle) {
  return request([&](uint32_t id) { return fstatPacket(id, handle); });
}

ReplyPacket Session::stat(std::string_view path) {
  return request([&](uint32_t id) { return statPacket(id, path); });
}

ReplyPacket Session::lstat(std::string_view path) {
  return request([&](uint32_t id) { return lstatPacket(id, path); });
}

ReplyPacket Session::opendir(std::string_view path) {
  return request([&](uint32_t id) { return opendirPacket(id, path); });
}

ReplyPacket Session::readdir(std::string_view handle) {
  return request([&](uint32_t id) { return readdirPacket(id, handle); });
}

std::vector<NameEntry> Session::listDirectory(std::string_view path,
                                              std::vector<size_t>* batchSizes) {
  const std::string handle = parseHandle(opendir(path));
  std::vector<NameEntry> entries;
  for (;;) {
    const ReplyPacket reply = readdir(handle);
    // Any status ends the loop, so an error cannot make it run for ever; expectStatus then fails
    // unless the status is EOF.
    if (reply.type == 101) {
      expectStatus(reply, kStatusEof, "EOF");
      break;
    }
    std::vector<NameEntry> batch = parseName(reply);
    // Sizes are appended to what the vector already holds: three names sent as two and one add 2
    // and 1.
    if (batchSizes != nullptr) batchSizes->push_back(batch.size());
    entries.insert(entries.end(), batch.begin(), batch.end());
  }
  expectStatus(close(handle), kStatusOk, "");
  return entries;
}

void Session::finish() {
  server_.closeInput();
  // Output at this point means replies that the test never read, and counts as a failure.
  EXPECT_TRUE(server_.readAllOutput().empty());
  const int status = server_.wait();
  EXPECT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(server_.standardError(), "");
}

void expectStatus(const ReplyPacket& reply, uint32_t code, std::string_view message) {
  // Stops here on another type, as parseStatus would throw on it. Only this function is left, and
  // the caller continues.
  ASSERT_EQ(reply.type, 101) << describe(reply);
  const StatusReply status = parseStatus(reply);
  EXPECT_EQ(status.code, code) << status.message;
  EXPECT_EQ(status.message, message);
  EXPECT_EQ(status.language, "");
}

void expectOk(const ReplyPacket& reply) { expectStatus(reply, kStatusOk, ""); }

void expectHandle(const ReplyPacket& reply, std::string_view handle) {
  ASSERT_EQ(reply.type, 102) << describe(reply);
  EXPECT_EQ(parseHandle(reply), handle);
}

void expectData(const ReplyPacket& reply, std::string_view data) {
  ASSERT_EQ(reply.type, 103) << describe(reply);
  const std::string got = parseData(reply);
  EXPECT_EQ(got.size(), data.size());
  // Compared as a plain condition, so a mismatch does not print both contents, which may be large
  // and binary. The sizes are compared separately to show a short or long read.
  EXPECT_TRUE(got == data) << "the data differs from the file's bytes";
}

}  // namespace marntest
