// What a file system tells of how it takes reads and writes, learned once
// per device and shared by every file the connection opens there.
//
// A device is known by its number (st_dev, from the fstat that OPEN makes
// anyway), so an OPEN asks the file system (fstatfs, a round trip to the
// monitors on a network file system) only the first time it meets the
// device. A device number may be given to another file system after an
// unmount; the facts kept for it then only choose how a transfer is made
// (on which thread, with or without RWF_NOWAIT, writes kept in arrival
// order or not), never what it does or what the reply says: every way
// writes the same bytes at the same place and answers from the system's
// own outcome, so a stale fact costs only speed.
//
// Threads: facts are learned by OPEN and read and settled by transfers on
// any thread; the table takes its lock only to find or add a device.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "sftpserver/base/mutex.h"

namespace sftpserver {

// Whether `errnum`, from a read or write with RWF_NOWAIT, says that the
// file system takes no such transfers at all, rather than that this one
// failed (EIO, ENOSPC, ...), which says nothing of the next.
bool meansNoWaitUnsupported(int errnum);

class DeviceFacts {
 public:
  // How a read, or a write, is carried out when it must not wait for
  // storage. Every device starts at kTry; a refusal that means "not
  // supported here" settles it.
  enum class NoWait : uint8_t {
    kTry,       // with RWF_NOWAIT, which fails where the data is not at hand
    kOutright,  // as any other: the file lives in memory, with no device to wait for
    kNever,     // not at all: the file system cannot tell whether it would wait
  };

  DeviceFacts(bool inMemory, bool writesInOrder)
      : inMemory_(inMemory), writesInOrder_(writesInOrder) {}
  DeviceFacts(const DeviceFacts&) = delete;
  DeviceFacts& operator=(const DeviceFacts&) = delete;

  // tmpfs or ramfs: reads and writes wait for no device.
  bool inMemory() const { return inMemory_; }
  // FUSE, which network and distributed file systems mount through: it
  // writes each file under its lock for the whole round trip to the server
  // behind it (unless a write-back cache is on), one write at a time.
  bool writesInOrder() const { return writesInOrder_; }

  NoWait noWait(bool write) const {
    return (write ? noWaitWrites_ : noWaitReads_).load(std::memory_order_relaxed);
  }
  // Learns from a refused no-wait transfer: one whose errno means "not
  // supported here" settles the device, for this file and every other on
  // it (outright in memory, never elsewhere); returns whether it did.
  bool learnNoWaitRefusal(bool write, int errnum);

 private:
  const bool inMemory_;
  const bool writesInOrder_;
  std::atomic<NoWait> noWaitReads_{NoWait::kTry};
  std::atomic<NoWait> noWaitWrites_{NoWait::kTry};
};

class FileSystemFacts {
 public:
  FileSystemFacts() = default;
  FileSystemFacts(const FileSystemFacts&) = delete;
  FileSystemFacts& operator=(const FileSystemFacts&) = delete;

  // The facts of `device`, asked of the file system through `fd` (a
  // descriptor on it) the first time the device is met.
  std::shared_ptr<DeviceFacts> forDevice(dev_t device, int fd) EXCLUDES(mutex_);

  // The file system's facts through `fd`, asked now and kept nowhere: for a
  // file whose device the system did not tell.
  static std::shared_ptr<DeviceFacts> askedThrough(int fd);

  // Whether a rename is worth trying with RENAME_NOREPLACE first: until a
  // file system refuses the flag (EINVAL for a rename the plain call then
  // makes, as FUSE file systems without it answer, each time and after a
  // round trip of lookups). Learned for the connection, not per device: a
  // path's device is not known before a look at it, which is the call the
  // flag saves; so one such file system costs the others that saving only.
  bool triesRenameNoReplace() const { return renameNoReplace_.load(std::memory_order_relaxed); }
  void renameNoReplaceRefused() { renameNoReplace_.store(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> renameNoReplace_{true};
  Mutex mutex_;
  std::unordered_map<dev_t, std::shared_ptr<DeviceFacts>> devices_ GUARDED_BY(mutex_);
};

}  // namespace sftpserver
