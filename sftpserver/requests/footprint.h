// What a request reaches of the file system, as the protocol sees it: which
// file, and whether it reads or changes that file's bytes, its attributes,
// or the names in directories. Each request family states its requests'
// footprints beside their handlers; the connection decides from them alone
// which requests must wait for which, and so do its checkers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sftpserver/base/file_identity.h"

namespace sftpserver {

enum class Access : uint8_t { kNone, kReads, kWrites };

// How a request names the file whose bytes or attributes it reaches.
enum class FileNamed : uint8_t {
  kNone,      // it reaches no file's bytes or attributes
  kByHandle,  // through a handle: the file is known when the request is read,
              // unless the handle is not open then
  kByPath,    // by a path: the file is known once the handler has resolved
              // it and told a FileLearner; unknown until then
  kEvery,     // every file of a directory: a listing shows each one's size
              // and times
};

// A size change reaches every byte of its file, past the end included.
inline constexpr uint64_t kEveryByte = UINT64_MAX;

struct Footprint {
  // A READ or WRITE of file data: it may run beside other requests.
  bool transfer = false;
  FileNamed named = FileNamed::kNone;
  std::optional<FileIdentity> file = {};  // for kByHandle, when the handle is open
  Access bytes = Access::kNone;           // the file's data in [begin, end)
  uint64_t begin = 0;
  uint64_t end = 0;
  Access attributes = Access::kNone;  // its size and times, as STAT shows them
  Access names = Access::kNone;       // which names exist in which directories
  bool opensHandle = false;           // a client may use the handle before the reply
  bool closesHandle = false;
  bool operator==(const Footprint&) const = default;
};

// What a handle reaches, looked up when a request that names it is read.
struct HandleTarget {
  bool open = false;                      // the handle is open
  std::optional<FileIdentity> file = {};  // unknown when not open or not told at open
  bool appends = false;                   // its writes land at the end of the file
};

// Told by a handler that names its file by path which file the path
// reaches, once it knows, before it changes anything: requests held back
// for that path's file until then need wait only if they reach that file.
class FileLearner {
 public:
  virtual void learned(const FileIdentity& file) = 0;

 protected:
  ~FileLearner() = default;
};

}  // namespace sftpserver
