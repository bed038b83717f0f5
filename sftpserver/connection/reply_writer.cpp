/*
 * Fills in each reply's length field and gathers the replies into writes of up to 64 parts, all
 * under one hold of the lock.
 */
#include "sftpserver/connection/reply_writer.h"

namespace sftpserver {

void ReplyWriter::writeAll(std::span<Reply> replies) {
  // Few enough for the stack: callers gather a bounded number.
  iovec parts[64];
  size_t count = 0;
  MutexLock lock(writeLock_);
  for (Reply& reply : replies) {
    // The length does not count its own four bytes: a 9-byte reply stores 5.
    storeU32(reply.bytes.data(), uint32_t(reply.bytes.size() - 4));
    parts[count++] = {reply.bytes.data(), reply.bytes.size()};
    if (count == std::size(parts)) {
      (void)stream_.Write({parts, count});
      count = 0;
    }
  }
  if (count != 0) (void)stream_.Write({parts, count});
}

Status ReplyWriter::close() {
  MutexLock lock(writeLock_);
  return stream_.Close();
}

}  // namespace sftpserver
