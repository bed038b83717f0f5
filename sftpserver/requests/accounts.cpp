#include "sftpserver/requests/accounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "sftpserver/requests/system_call.h"
#include "sftpserver/requests/unique_fd.h"

namespace sftpserver {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view strip(std::string_view line) {
  while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
  while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
  return line;
}

// Splits at ":" into at most `maxFields` fields; the last keeps any further
// separators.
std::vector<std::string_view> splitFields(std::string_view line, size_t maxFields) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < maxFields) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    fields.push_back(line.substr(0, colon));
    line.remove_prefix(colon + 1);
  }
  fields.push_back(line);
  return fields;
}

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

bool isDecimalInteger(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<UserRecord> findPasswdEntry(std::string_view contents, std::string_view uid) {
  while (!contents.empty()) {
    const size_t newline = contents.find('\n');
    const std::string_view line = strip(contents.substr(0, newline));
    contents.remove_prefix(newline == std::string_view::npos ? contents.size() : newline + 1);
    if (line.empty() || line.front() == '#') continue;

    const std::vector<std::string_view> fields = splitFields(line, 7);
    if (fields.size() < 7) continue;  // fewer than six separators
    const std::string_view name = fields[0];
    if (fields[2] != uid || name.empty() || name.front() == '+' || name.front() == '-') continue;
    if (!isDecimalInteger(fields[2]) || !isDecimalInteger(fields[3])) continue;

    const std::string_view gecos = fields[4];
    return UserRecord{std::string(fields[2]), std::string(fields[3]), std::string(name),
                      std::string(gecos.substr(0, gecos.find(','))), std::string(fields[5])};
  }
  return std::nullopt;
}

std::optional<std::string> readWholeFile(const char* path) {
  UniqueFd fd(retryOnEintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return std::nullopt;
  std::string contents;
  char chunk[8192];
  for (;;) {
    const ssize_t count = retryOnEintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
    if (count < 0) return std::nullopt;
    if (count == 0) return contents;
    contents.append(chunk, size_t(count));
  }
}

std::optional<UserRecord> lookupCurrentUser() {
  const std::string uid = std::to_string(::getuid());
  if (std::optional<std::string> passwd = readWholeFile("/etc/passwd")) {
    if (std::optional<UserRecord> entry = findPasswdEntry(*passwd, uid)) return entry;
  }
  std::string user = environmentValue("USER");
  std::string home = environmentValue("HOME");
  if (user.empty() || home.empty()) return std::nullopt;
  return UserRecord{uid, std::to_string(::getgid()), std::move(user), "", std::move(home)};
}

const std::optional<UserRecord>& currentUserRecord() {
  static const std::optional<UserRecord> record = lookupCurrentUser();
  return record;
}

}  // namespace sftpserver
