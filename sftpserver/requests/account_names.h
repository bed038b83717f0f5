// Owner and group names for directory listings.
//
// Names must follow the account files as they are at the moment of the
// listing. Reading both files for every listed entry would do that at a
// high price on large directories, so each file is kept parsed and read
// again only when it may have changed: at its first use in a Moment its
// identity, size and nanosecond change and modification times are compared
// with those of the copy.
//
// Threads: any thread may call; lookups are serialised by one lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "sftpserver/base/mutex.h"
#include "sftpserver/requests/accounts.h"

namespace sftpserver {

// One account file, parsed, and what its content was recognised by.
class AccountFile {
 public:
  using Parser = NamesById (*)(std::string_view contents);
  AccountFile(std::string path, Parser parse) : path_(std::move(path)), parse_(parse) {}

  // The name for the id's decimal text; nothing when no line names it or
  // the file cannot be read. The file is checked for a change first unless
  // `checked` says it has been in the current moment; it says so after.
  std::optional<std::string> nameFor(const std::string& id, bool& checked);

 private:
  // Reads the file again unless the copy is known to be current.
  void refresh();

  const std::string path_;
  const Parser parse_;
  NamesById names_;
  // The file's status when the copy was read; empty when the copy must not
  // be trusted.
  std::optional<struct stat> stamp_;
};

class AccountNames {
 public:
  // The process's own user, named once at start.
  struct KnownUser {
    uid_t uid;
    std::string name;
  };

  // Reads /etc/passwd and /etc/group, with the current-user record naming
  // the process's real user id.
  AccountNames();
  AccountNames(std::optional<KnownUser> currentUser, std::string passwdPath, std::string groupPath);

  // Lookups that take the files as they were at one moment: each file is
  // checked at its first use in the Moment, and that copy serves the rest
  // of it. One listing batch is one Moment: its reply shows the names as
  // they were when it was gathered, which a reply gathered entry by entry
  // could show too, and checks each file once instead of once per entry.
  class Moment {
   private:
    friend class AccountNames;
    bool passwdChecked_ = false;
    bool groupChecked_ = false;
  };

  // The user name for `uid`, else its decimal text.
  std::string userName(uid_t uid, Moment& moment) EXCLUDES(mutex_);
  // The group name for `gid`, else its decimal text.
  std::string groupName(gid_t gid, Moment& moment) EXCLUDES(mutex_);

  // One lookup, a moment of its own.
  std::string userName(uid_t uid) EXCLUDES(mutex_) {
    Moment moment;
    return userName(uid, moment);
  }
  std::string groupName(gid_t gid) EXCLUDES(mutex_) {
    Moment moment;
    return groupName(gid, moment);
  }

 private:
  const std::optional<KnownUser> currentUser_;
  Mutex mutex_;
  AccountFile passwd_ GUARDED_BY(mutex_);
  AccountFile group_ GUARDED_BY(mutex_);
};

}  // namespace sftpserver
