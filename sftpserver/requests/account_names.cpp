#include "sftpserver/requests/account_names.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "sftpserver/requests/system_call.h"

namespace sftpserver {
namespace {

// File times advance in clock ticks, not in nanoseconds: a file written
// again within the same tick keeps its times. A copy is trusted only once
// the file has been left alone this long before it was read.
constexpr int64_t kSettleNanoseconds = 1'000'000'000;

int64_t nanoseconds(const timespec& time) {
  return int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

bool sameContent(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         nanoseconds(a.st_mtim) == nanoseconds(b.st_mtim) &&
         nanoseconds(a.st_ctim) == nanoseconds(b.st_ctim);
}

bool changedRecently(const struct stat& status) {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t lastChange = std::max(nanoseconds(status.st_mtim), nanoseconds(status.st_ctim));
  return nanoseconds(now) - lastChange < kSettleNanoseconds;
}

std::optional<AccountNames::KnownUser> processUser() {
  const std::optional<UserRecord>& record = currentUserRecord();
  if (!record) return std::nullopt;
  return AccountNames::KnownUser{::getuid(), record->name};
}

}  // namespace

std::optional<std::string> AccountFile::nameFor(const std::string& id, bool& checked) {
  if (!checked) refresh();
  checked = true;
  const auto found = names_.find(id);
  if (found == names_.end()) return std::nullopt;
  return found->second;
}

void AccountFile::refresh() {
  struct stat status;
  if (retryOnEintr([&] { return ::stat(path_.c_str(), &status); }) != 0) {
    names_.clear();
    stamp_.reset();
    return;
  }
  if (stamp_ && sameContent(*stamp_, status)) return;
  // The status is taken before the read: a change during the read shows as
  // a different status next time, and the file is read again.
  const std::optional<std::string> contents = readWholeFile(path_.c_str());
  names_ = contents ? parse_(*contents) : NamesById{};
  if (contents && !changedRecently(status)) {
    stamp_ = status;
  } else {
    stamp_.reset();
  }
}

AccountNames::AccountNames() : AccountNames(processUser(), "/etc/passwd", "/etc/group") {}

AccountNames::AccountNames(std::optional<KnownUser> currentUser, std::string passwdPath,
                           std::string groupPath)
    : currentUser_(std::move(currentUser)),
      passwd_(std::move(passwdPath), userNamesById),
      group_(std::move(groupPath), groupNamesById) {}

std::string AccountNames::userName(uid_t uid, Moment& moment) {
  if (currentUser_ && currentUser_->uid == uid) return currentUser_->name;
  std::string id = std::to_string(uid);
  MutexLock lock(mutex_);
  std::optional<std::string> name = passwd_.nameFor(id, moment.passwdChecked_);
  return name ? std::move(*name) : id;
}

std::string AccountNames::groupName(gid_t gid, Moment& moment) {
  std::string id = std::to_string(gid);
  MutexLock lock(mutex_);
  std::optional<std::string> name = group_.nameFor(id, moment.groupChecked_);
  return name ? std::move(*name) : id;
}

}  // namespace sftpserver
