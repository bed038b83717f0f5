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
  // The file system carries out one write to a file at a time however many
  // are sent, and works best on writes in order (FUSE holds the file's lock
  // across the whole round trip to its server). Writes to such a file are
  // kept in arrival order, so that they wait in the connection's order and
  // not on the file's lock, and reach the storage as one sequential stream.
  // The same for every handle of a file: it follows from the device.
  bool writesInOrder = false;
  // One file is one device and inode, however it was learned: a file known
  // from a path carries no writesInOrder.
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

}  // namespace sftpserver
