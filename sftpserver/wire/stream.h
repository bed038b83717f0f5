// The byte stream that one SFTP connection runs over.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "sftpserver/base/result.h"

namespace sftpserver {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads into `parts` in order, filling each before the next, as readv(2)
  // does, and returns the count read once at least one byte is in; 0 means
  // the end of input. Called by one thread at a time: the engine's reader.
  virtual Result<size_t> Read(std::span<const iovec> parts) = 0;

  // Writes every byte of `parts`, in order, before returning. Called only
  // under the engine's write lock, so writes never overlap.
  virtual Status Write(std::span<const iovec> parts) = 0;

  // The descriptor the input comes from, for waiting until input arrives
  // without reading it; -1 when there is none.
  virtual int inputDescriptor() const { return -1; }

  // Called once, under the write lock, when the engine is closed.
  virtual Status Close() = 0;
};

}  // namespace sftpserver
