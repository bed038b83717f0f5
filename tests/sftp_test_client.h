// A small SFTP client for end-to-end tests: starts the built marn-sftp over
// pipes (as an unprivileged user when the tests run as root), sends packets
// and reads replies.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marntest {

// The user the server runs as when the tests run as root: an id with no
// line in /etc/passwd, so the start directory comes from HOME.
struct TestUser {
  uid_t uid;
  gid_t gid;
};
bool runningAsRoot();
TestUser unprivilegedUser();

// A directory under /tmp that the server's user owns, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Encodes one request packet field by field; finish() adds the length.
class PacketBuilder {
 public:
  explicit PacketBuilder(uint8_t type) { u8(type); }
  PacketBuilder& u8(uint8_t value);
  PacketBuilder& u32(uint32_t value);
  PacketBuilder& u64(uint64_t value);
  PacketBuilder& string(std::string_view text);
  PacketBuilder& raw(std::string_view bytes);
  std::vector<uint8_t> finish() const;

 private:
  std::vector<uint8_t> body_;
};

// Common requests, ready to send.
std::vector<uint8_t> initPacket(uint32_t version = 3);
std::vector<uint8_t> realpathPacket(uint32_t id, std::string_view path);
std::vector<uint8_t> idAndStringPacket(uint8_t type, uint32_t id, std::string_view text);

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

struct NameEntry {
  std::string filename;
  std::string longname;
  std::vector<uint8_t> attrs;  // the raw ATTRS block
};
// Parses an SSH_FXP_NAME reply whose entries carry ATTRS blocks with flags 0.
std::vector<NameEntry> parseNameWithEmptyAttrs(const ReplyPacket& reply);

struct ServerOptions {
  std::map<std::string, std::string> environment;  // the whole environment
  std::vector<std::string> arguments;
  bool startWithSigpipeIgnored = false;
  // Soft and hard limits on open files to start the server with.
  std::optional<std::pair<rlim_t, rlim_t>> openFileLimit;
  // Run as this user when the tests run as root; unprivilegedUser() if unset.
  std::optional<TestUser> user;
};

// One marn-sftp process with its standard streams on pipes.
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
  // test (and returns nothing) when no reply comes within the timeout.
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

// The installed marn-sftp copy that every user may run.
const std::string& serverBinary();

}  // namespace marntest
