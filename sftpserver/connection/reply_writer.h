// Writes replies onto the stream, each as one uninterrupted run of bytes.
#pragma once

#include <span>

#include "sftpserver/base/mutex.h"
#include "sftpserver/wire/reply.h"
#include "sftpserver/wire/stream.h"

namespace sftpserver {

class ReplyWriter {
 public:
  explicit ReplyWriter(Stream& stream) : stream_(stream) {}
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Sets each reply's length field and writes the replies, in order, with
  // one gather write under the write lock. A reply that cannot be written
  // is dropped: the client has gone (EPIPE ends the process in the stream)
  // or the stream is broken, and either way nobody is left to tell.
  void writeAll(std::span<Reply> replies) EXCLUDES(writeLock_);

  // Closes the stream under the write lock, so a close never cuts a reply.
  Status close() EXCLUDES(writeLock_);

 private:
  Mutex writeLock_;
  Stream& stream_ GUARDED_BY(writeLock_);
};

}  // namespace sftpserver
