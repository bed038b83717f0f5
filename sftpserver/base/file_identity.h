// Which file a descriptor reaches, told apart from every other file on the
// system; plain data, so that the connection's rules can compare files
// without touching the table of open files.
#pragma once

#include <sys/types.h>

namespace sftpserver {

// The file underneath a descriptor, the same whichever handle or path it
// was opened through.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

}  // namespace sftpserver
