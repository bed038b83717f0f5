// A small SFTP client for end-to-end tests: starts the built marn-sftp over
// pipes (as an unprivileged user when the tests run as root), sends packets
// and reads replies.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/packet_builder.h"

namespace marntest {

// The user the server runs as when the tests run as root: an id with no
// line in /etc/passwd, so the start directory comes from HOME.
struct TestUser {
  uid_t uid;
  gid_t gid;
};
bool runningAsRoot();
TestUser unprivilegedUser();
// The user the server runs as: unprivilegedUser() under root, else this
// process's own user.
TestUser serverUser();

// Creates (or replaces) a regular file with `content`, owned by serverUser()
// and with exactly `mode` (set after the change of owner, so set-id bits
// stay).
void createFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// Gives a path made by this process (a link, a directory) to serverUser(),
// without following a final symbolic link; nothing to do unless root.
void giveToServerUser(const std::string& path);
// The whole content of a local file; fails the test when it cannot be read.
std::string readLocalFile(const std::string& path);
// `size` bytes that look random and differ from one seed to another.
std::string patternBytes(size_t size, uint32_t seed);
// A directory with exactly `mode`, and a symbolic link holding `target`,
// both given to serverUser().
void makeDirectory(const std::string& path, mode_t mode = 0755);
void makeLink(const std::string& target, const std::string& path);
// What lstat says of `path`; fails the test (and returns zeros) when it
// cannot.
struct stat lstatOf(const std::string& path);
// Whether `path` names anything, a dangling link included.
bool exists(const std::string& path);
// The text a symbolic link holds; nothing when `path` is no link.
std::optional<std::string> linkText(const std::string& path);

// Where the tests make their directories: MARN_TEST_DIR when set, so that
// they can run on another file system (a network mount, say), else /tmp.
std::string testDirectoryParent();

// A directory under `parent` (testDirectoryParent() unless given) that the
// server's user owns, removed with its contents when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = testDirectoryParent());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Status codes, open flags and attribute flags with the protocol's numbers.
inline constexpr uint32_t kStatusOk = 0;
inline constexpr uint32_t kStatusEof = 1;
inline constexpr uint32_t kStatusNoSuchFile = 2;
inline constexpr uint32_t kStatusPermissionDenied = 3;
inline constexpr uint32_t kStatusFailure = 4;

inline constexpr uint32_t kOpenRead = 0x01;
inline constexpr uint32_t kOpenWrite = 0x02;
inline constexpr uint32_t kOpenAppend = 0x04;
inline constexpr uint32_t kOpenCreate = 0x08;
inline constexpr uint32_t kOpenTruncate = 0x10;
inline constexpr uint32_t kOpenExclusive = 0x20;

inline constexpr uint32_t kAttrSize = 0x1;
inline constexpr uint32_t kAttrUidGid = 0x2;
inline constexpr uint32_t kAttrPermissions = 0x4;
inline constexpr uint32_t kAttrTimes = 0x8;
inline constexpr uint32_t kAttrExtended = 0x80000000;

// Common requests, ready to send.
std::vector<uint8_t> initPacket(uint32_t version = 3);
std::vector<uint8_t> realpathPacket(uint32_t id, std::string_view path);
std::vector<uint8_t> idAndStringPacket(uint8_t type, uint32_t id, std::string_view text);
// SSH_FXP_OPEN with an ATTRS block that holds the permissions when given and
// is the flags word 0 otherwise.
std::vector<uint8_t> openPacket(uint32_t id, std::string_view path, uint32_t pflags,
                                std::optional<uint32_t> permissions = std::nullopt);
std::vector<uint8_t> readPacket(uint32_t id, std::string_view handle, uint64_t offset,
                                uint32_t length);
std::vector<uint8_t> writePacket(uint32_t id, std::string_view handle, uint64_t offset,
                                 std::string_view data);
std::vector<uint8_t> closePacket(uint32_t id, std::string_view handle);
std::vector<uint8_t> fstatPacket(uint32_t id, std::string_view handle);
std::vector<uint8_t> statPacket(uint32_t id, std::string_view path);
std::vector<uint8_t> lstatPacket(uint32_t id, std::string_view path);
std::vector<uint8_t> opendirPacket(uint32_t id, std::string_view path);
std::vector<uint8_t> readdirPacket(uint32_t id, std::string_view handle);
std::vector<uint8_t> removePacket(uint32_t id, std::string_view path);
std::vector<uint8_t> rmdirPacket(uint32_t id, std::string_view path);
std::vector<uint8_t> readlinkPacket(uint32_t id, std::string_view path);
std::vector<uint8_t> renamePacket(uint32_t id, std::string_view oldPath, std::string_view newPath);
// Target first, link path second, as OpenSSH clients send them.
std::vector<uint8_t> symlinkPacket(uint32_t id, std::string_view target, std::string_view link);

// An ATTRS block to send: the fields that are set, in the protocol's order,
// after the flags word that announces them.
// Members are initialised so that designated initialisers may name only
// the fields they set.
struct AttributeChange {
  std::optional<uint64_t> size = std::nullopt;
  std::optional<std::pair<uint32_t, uint32_t>> owner = std::nullopt;  // uid, gid
  std::optional<uint32_t> permissions = std::nullopt;
  std::optional<std::pair<uint32_t, uint32_t>> times = std::nullopt;  // atime, mtime
  std::vector<std::pair<std::string, std::string>> extended = {};
};
std::string encodeAttrs(const AttributeChange& change);
// `attrs` is the raw ATTRS block, flags word included, so that tests can
// send blocks that end early.
std::vector<uint8_t> mkdirPacket(uint32_t id, std::string_view path,
                                 std::string_view attrs = std::string_view("\0\0\0\0", 4));
std::vector<uint8_t> setstatPacket(uint32_t id, std::string_view path, std::string_view attrs);
std::vector<uint8_t> fsetstatPacket(uint32_t id, std::string_view handle, std::string_view attrs);
// SSH_FXP_EXTENDED with the request name followed by `strings`.
std::vector<uint8_t> extendedPacket(uint32_t id, std::string_view name,
                                    const std::vector<std::string>& strings);

// A reply packet as received.
struct ReplyPacket {
  uint8_t type = 0;
  std::vector<uint8_t> payload;  // everything after the type byte
  std::vector<uint8_t> raw;      // the whole packet, length field included

  uint32_t id() const;  // the leading request id (not for SSH_FXP_VERSION)
};

struct StatusReply {
  uint32_t id;
  uint32_t code;
  std::string message;
  std::string language;
};
StatusReply parseStatus(const ReplyPacket& reply);

// The ATTRS block of a reply. Fields whose flag is clear stay 0.
struct Attributes {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t permissions = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
  size_t blockSize = 0;  // bytes of the block, flags word included
};

struct NameEntry {
  std::string filename;
  std::string longname;
  Attributes attrs;
};
// Parses an SSH_FXP_NAME reply; throws for any other reply or for trailing
// bytes.
std::vector<NameEntry> parseName(const ReplyPacket& reply);
// The same, for replies whose entries must carry ATTRS blocks with flags 0.
std::vector<NameEntry> parseNameWithEmptyAttrs(const ReplyPacket& reply);

// The handle of an SSH_FXP_HANDLE reply and the bytes of an SSH_FXP_DATA
// reply; both throw for any other reply or for trailing bytes.
std::string parseHandle(const ReplyPacket& reply);
std::string parseData(const ReplyPacket& reply);

// The ATTRS block of an SSH_FXP_ATTRS reply.
Attributes parseAttrs(const ReplyPacket& reply);

// The eleven fields of a "statvfs@openssh.com" SSH_FXP_EXTENDED_REPLY, in
// wire order.
struct FileSystemStatistics {
  uint64_t bsize, frsize, blocks, bfree, bavail, files, ffree, favail, fsid, flag, namemax;
};
FileSystemStatistics parseStatvfs(const ReplyPacket& reply);

// A short readable form of any reply, for failure messages.
std::string describe(const ReplyPacket& reply);

struct ServerOptions {
  std::map<std::string, std::string> environment;  // the whole environment
  std::vector<std::string> arguments;
  bool startWithSigpipeIgnored = false;
  // Soft and hard limits on open files to start the server with.
  std::optional<std::pair<rlim_t, rlim_t>> openFileLimit;
  // Run as this user when the tests run as root; unprivilegedUser() if unset.
  std::optional<TestUser> user;
  // File-creation mask to start the server with; this process's if unset.
  std::optional<mode_t> umask;
  // Start the server as on a kernel without seccomp: the seccomp call does
  // not exist and prctl(PR_SET_SECCOMP) fails with EINVAL (through a
  // filter that this option installs, and that counts in the server's
  // Seccomp_filters).
  bool withoutSeccomp = false;
  // The built command to run (copied as installedCopyOf() does); marn-sftp
  // if unset.
  std::optional<std::string> command;
};

// A server whose start directory is `home` (through HOME; the test user has
// no home of its own), with a plain PATH and optionally a set umask.
ServerOptions startIn(const std::string& home, std::optional<mode_t> umask = std::nullopt);

// The command put before the server's own command line, such as a memory
// checker: MARN_TEST_SERVER_WRAPPER split on spaces, its first word looked up
// on this process's PATH. Empty when the variable is unset or blank.
const std::vector<std::string>& serverWrapper();
// What the client's timeouts are multiplied by: a wrapped server may run many
// times slower. 1 without a wrapper.
int timeoutScale();

// One marn-sftp process with its standard streams on pipes, started through
// serverWrapper() when there is one (pid() is then the wrapper's process,
// which a checker such as valgrind shares with the server it runs).
class ServerProcess {
 public:
  explicit ServerProcess(const ServerOptions& options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void send(std::span<const uint8_t> bytes);
  void closeInput();
  void closeOutput();  // stops reading the server's replies

  // The next reply; nothing at the end of the server's output. Fails the
  // test (and returns nothing) when no reply comes within the timeout, which
  // (here and below) is multiplied by timeoutScale().
  std::optional<ReplyPacket> readReply(int timeoutMs = 20000);
  // Everything the server writes until it closes its output.
  std::vector<uint8_t> readAllOutput(int timeoutMs = 20000);

  pid_t pid() const { return pid_; }

  // Waits for the process to end; returns its wait status.
  int wait();
  std::string standardError();  // after wait()

  // Sends one request and reads its reply.
  ReplyPacket roundTrip(std::span<const uint8_t> request);
  std::string realpath(std::string_view path);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
  std::string errorText_;
};

// A connection whose requests go one at a time, with request ids counting
// from 1; each call returns the reply after checking that it echoes the id.
class Session {
 public:
  explicit Session(const ServerOptions& options) : server_(options) {}

  ServerProcess& server() { return server_; }

  // Sends the request that `build` makes for the next id.
  template <typename Build>
  ReplyPacket request(Build build) {
    return checked(server_.roundTrip(build(++lastId_)));
  }
  ReplyPacket open(std::string_view path, uint32_t pflags,
                   std::optional<uint32_t> permissions = std::nullopt);
  ReplyPacket read(std::string_view handle, uint64_t offset, uint32_t length);
  ReplyPacket write(std::string_view handle, uint64_t offset, std::string_view data);
  ReplyPacket close(std::string_view handle);
  ReplyPacket fstat(std::string_view handle);
  ReplyPacket stat(std::string_view path);
  ReplyPacket lstat(std::string_view path);
  ReplyPacket opendir(std::string_view path);
  ReplyPacket readdir(std::string_view handle);
  // Every entry of a directory, by READDIR until SSH_FX_EOF, and the count
  // of entries in each NAME reply; the handle is closed afterwards.
  std::vector<NameEntry> listDirectory(std::string_view path,
                                       std::vector<size_t>* batchSizes = nullptr);

  // Ends the input and checks that the server writes nothing more, exits
  // with status 0 and writes nothing to its standard error.
  void finish();

 private:
  ReplyPacket checked(ReplyPacket reply);

  ServerProcess server_;
  uint32_t lastId_ = 0;
};

// Checks that `reply` is a status reply with this code and message and an
// empty language tag.
void expectStatus(const ReplyPacket& reply, uint32_t code, std::string_view message);
// The same for SSH_FX_OK with an empty message.
void expectOk(const ReplyPacket& reply);
// Checks that `reply` is a HANDLE reply with this handle, or a DATA reply
// with exactly these bytes.
void expectHandle(const ReplyPacket& reply, std::string_view handle);
void expectData(const ReplyPacket& reply, std::string_view data);

// Sends `stream` from a thread of its own, as the replies outgrow the pipes
// long before a large stream is written, and hands the next `count` replies
// to `check` in order; with `thenCloseInput` the input ends once all is
// sent. A fatal failure in `check` stops the server and the reading.
void pipeline(ServerProcess& server, const std::vector<uint8_t>& stream, size_t count,
              const std::function<void(size_t, const ReplyPacket&)>& check,
              bool thenCloseInput = false);

// The installed marn-sftp copy that every user may run.
const std::string& serverBinary();
// A copy of the built command at `built` that every user may run (the
// command itself when the tests do not run as root), made on first use and
// removed at exit.
const std::string& installedCopyOf(const std::string& built);
// The command line for a client that starts the server itself (sftp -D):
// serverWrapper() and serverBinary(), separated by spaces.
std::string serverCommand();

}  // namespace marntest
