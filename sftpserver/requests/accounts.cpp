#include "sftpserver/requests/accounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "sftpserver/base/unique_fd.h"
#include "sftpserver/requests/system_call.h"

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

// Calls `visit` with the fields of every line that is neither blank nor a
// comment, split at ":" into at most `maxFields` fields, until it returns
// true.
template <typename Visit>
void forEachEntry(std::string_view contents, size_t maxFields, Visit visit) {
  while (!contents.empty()) {
    const size_t newline = contents.find('\n');
    const std::string_view line = strip(contents.substr(0, newline));
    contents.remove_prefix(newline == std::string_view::npos ? contents.size() : newline + 1);
    if (line.empty() || line.front() == '#') continue;
    if (visit(splitFields(line, maxFields))) return;
  }
}

// Names that start with "+" or "-" are the old NIS inclusion markers, not
// accounts.
bool isAccountName(std::string_view name) {
  return !name.empty() && name.front() != '+' && name.front() != '-';
}

// A passwd line that can name a user: at least six separators, an account
// name, decimal user and group ids.
bool isUserEntry(const std::vector<std::string_view>& fields) {
  return fields.size() >= 7 && isAccountName(fields[0]) && isDecimalInteger(fields[2]) &&
         isDecimalInteger(fields[3]);
}

// A group line that can name a group: at least three separators, an
// account name, a decimal group id.
bool isGroupEntry(const std::vector<std::string_view>& fields) {
  return fields.size() >= 4 && isAccountName(fields[0]) && isDecimalInteger(fields[2]);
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
  std::optional<UserRecord> found;
  forEachEntry(contents, 7, [&](const std::vector<std::string_view>& fields) {
    if (!isUserEntry(fields) || fields[2] != uid) return false;
    const std::string_view gecos = fields[4];
    found = UserRecord{std::string(fields[2]), std::string(fields[3]), std::string(fields[0]),
                       std::string(gecos.substr(0, gecos.find(','))), std::string(fields[5])};
    return true;
  });
  return found;
}

NamesById userNamesById(std::string_view passwdContents) {
  NamesById names;
  forEachEntry(passwdContents, 7, [&](const std::vector<std::string_view>& fields) {
    if (isUserEntry(fields)) names.emplace(fields[2], fields[0]);  // the first line wins
    return false;
  });
  return names;
}

NamesById groupNamesById(std::string_view groupContents) {
  NamesById names;
  forEachEntry(groupContents, 4, [&](const std::vector<std::string_view>& fields) {
    if (isGroupEntry(fields)) names.emplace(fields[2], fields[0]);
    return false;
  });
  return names;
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
