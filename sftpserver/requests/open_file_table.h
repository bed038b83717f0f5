// The files and directories a connection has open, by handle.
//
// Handles are the decimal forms of a per-connection counter ("1", "2", ...),
// shared by files and directories and never reused, so the handle of a
// closed file stays invalid. They are compared byte for byte: "01" names
// nothing.
//
// Threads: any thread that carries out requests may use the table.
// Registration and release take its lock exclusively, lookups take it shared
// and only for the lookup; the transfer itself runs outside the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sftpserver/base/file_identity.h"
#include "sftpserver/base/mutex.h"
#include "sftpserver/base/result.h"
#include "sftpserver/base/unique_fd.h"
#include "sftpserver/requests/directory_stream.h"
#include "sftpserver/requests/file_system_facts.h"
#include "sftpserver/requests/footprint.h"

namespace sftpserver {

// One open file or directory: its descriptor, the local path it was opened
// under, which every failure message about it names, the file underneath
// when the system told it at open, the facts of its file system, whether its
// writes append, and where a listing of it stands. The descriptor's own file
// position is never used by reads and writes.
class OpenFile {
 public:
  // Without `device`, the file's file system is taken to be neither in
  // memory nor FUSE, and no-wait transfers are tried.
  OpenFile(UniqueFd fd, std::string path, std::optional<FileIdentity> identity = std::nullopt,
           std::shared_ptr<DeviceFacts> device = nullptr, bool appends = false)
      : fd_(std::move(fd)),
        path_(std::move(path)),
        identity_(identity),
        device_(device ? std::move(device) : std::make_shared<DeviceFacts>(false, false)),
        appends_(appends) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  const std::optional<FileIdentity>& identity() const { return identity_; }
  // On tmpfs or ramfs, as the file system told.
  bool livesInMemory() const { return device_->inMemory(); }
  // Opened with O_APPEND: every write lands at the end of the file as it is
  // then, whatever offset it names.
  bool appends() const { return appends_; }

  // How a read, or a write, of the file is carried out when it must not
  // wait for storage: as its device's refusals have settled it.
  using NoWait = DeviceFacts::NoWait;
  NoWait noWait(bool write) const { return device_->noWait(write); }
  // Learns from a refused no-wait transfer of the file (see DeviceFacts).
  bool learnNoWaitRefusal(bool write, int errnum) {
    return device_->learnNoWaitRefusal(write, errnum);
  }

  // Listings run one at a time, never beside another, so the stream needs no
  // lock of its own.
  DirectoryStream& directoryStream() { return directoryStream_; }

 private:
  friend class FileUse;
  friend class OpenFileTable;

  UniqueFd fd_;
  const std::string path_;
  const std::optional<FileIdentity> identity_;
  const std::shared_ptr<DeviceFacts> device_;
  const bool appends_;
  DirectoryStream directoryStream_;
  // Requests that looked the file up and have not finished with it. The
  // descriptor is closed only once this is zero, so a transfer never reaches
  // a later file that was given the same descriptor number.
  std::atomic<uint32_t> users_{0};
};

// A request's use of an open file, from lookup to the end of the request;
// empty when the handle named nothing. Drop it before handing over the
// reply: a release waits for every use to end.
class FileUse {
 public:
  FileUse() = default;
  explicit FileUse(OpenFile* file) : file_(file) {}
  FileUse(FileUse&& other) noexcept : file_(std::exchange(other.file_, nullptr)) {}
  FileUse& operator=(FileUse&&) = delete;
  FileUse(const FileUse&) = delete;
  FileUse& operator=(const FileUse&) = delete;
  ~FileUse();

  explicit operator bool() const { return file_ != nullptr; }
  OpenFile* operator->() const { return file_; }
  OpenFile& operator*() const { return *file_; }

 private:
  OpenFile* file_ = nullptr;
};

class OpenFileTable {
 public:
  OpenFileTable() = default;
  OpenFileTable(const OpenFileTable&) = delete;
  OpenFileTable& operator=(const OpenFileTable&) = delete;

  // Stores `file` under the next handle and returns that handle.
  std::string registerHandle(std::unique_ptr<OpenFile> file) EXCLUDES(mutex_);

  // The file stored under `handle`, kept open until the use ends; empty
  // when the table does not hold the handle.
  FileUse lookupHandle(std::string_view handle) EXCLUDES(mutex_);

  // The file underneath `handle` and whether its writes append, looked up
  // when a request naming it is read.
  HandleTarget targetOf(std::string_view handle) EXCLUDES(mutex_);

  // Removes the entry and closes its descriptor once no request uses it any
  // more, both under the exclusive lock. Fails with EBADF alone for a handle
  // not in the table, and with a "close" error naming the file's path when
  // close(2) fails; the entry is gone either way. A transfer racing the
  // release thus either finds no entry (EBADF) or is carried out on the
  // file still open: none ever finds the file closed under it, so there is
  // no "file already closed" failure to report.
  Status releaseHandle(std::string_view handle) EXCLUDES(mutex_);

  // Closes everything still open, ignoring failures. At the end of the
  // connection, once no request is being carried out.
  void closeAll() EXCLUDES(mutex_);

 private:
  // Lets the map be searched with a string_view, without building a string.
  struct HandleHash {
    using is_transparent = void;
    size_t operator()(std::string_view handle) const {
      return std::hash<std::string_view>{}(handle);
    }
  };

  SharedMutex mutex_;
  int64_t lastHandle_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::string, std::unique_ptr<OpenFile>, HandleHash, std::equal_to<>> files_
      GUARDED_BY(mutex_);
};

}  // namespace sftpserver
