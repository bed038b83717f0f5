#include "sftpserver/connection/reply_writer.h"

namespace sftpserver {

void ReplyWriter::write(Reply& reply) {
  storeU32(reply.bytes.data(), uint32_t(reply.bytes.size() - 4));
  const iovec whole = {reply.bytes.data(), reply.bytes.size()};
  MutexLock lock(writeLock_);
  (void)stream_.Write({&whole, 1});
}

Status ReplyWriter::close() {
  MutexLock lock(writeLock_);
  return stream_.Close();
}

}  // namespace sftpserver
