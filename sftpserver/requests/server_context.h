// State that the request handlers of one connection share.
#pragma once

#include <string>
#include <string_view>

#include "sftpserver/requests/account_names.h"
#include "sftpserver/requests/file_system_facts.h"
#include "sftpserver/requests/open_file_table.h"

namespace sftpserver {

class ServerContext {
 public:
  // Stores the cleaned, rooted form of `workingDirectory` as the start
  // directory that relative request paths are taken against.
  explicit ServerContext(std::string_view workingDirectory);

  // Absolute and lexically clean; never changes, so any thread may read it.
  const std::string& startDirectory() const { return startDirectory_; }

  // Every file and directory the connection has open; guarded by its own
  // lock.
  OpenFileTable& openFiles() { return openFiles_; }

  // Owner and group names for listings; guarded by its own lock.
  AccountNames& accountNames() { return accountNames_; }

  // What each file system met so far tells, by device; guarded by its own
  // lock, and learned by any request, changing none of its outcomes.
  FileSystemFacts& fileSystems() const { return fileSystems_; }

 private:
  const std::string startDirectory_;
  OpenFileTable openFiles_;
  AccountNames accountNames_;
  mutable FileSystemFacts fileSystems_;
};

}  // namespace sftpserver
