#include "sftpserver/connection/reply_writer.h"

namespace sftpserver {

void ReplyWriter::write(Reply& reply) {
  storeU32(reply.header.data(), uint32_t(reply.header.size() + reply.body.size() - 4));
  const iovec parts[2] = {{reply.header.data(), reply.header.size()},
                          {reply.body.data(), reply.body.size()}};
  const size_t count = reply.body.empty() ? 1 : 2;
  MutexLock lock(writeLock_);
  (void)stream_.Write({parts, count});
}

Status ReplyWriter::close() {
  MutexLock lock(writeLock_);
  return stream_.Close();
}

}  // namespace sftpserver
