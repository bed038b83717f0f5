/*
 * Encodes reply records into packets through one shared path: work out the size, reserve it, write
 * the header, then append the fields in wire order. DATA and NAME replies go through builders,
 * which write a zero where the data length or entry count belongs and patch it in finish(), once
 * the value is known. The packet's own length field stays zero throughout.
 */
#include "sftpserver/wire/reply_encoder.h"

#include <utility>

#include "sftpserver/base/protocol.h"

namespace sftpserver {
namespace {

// Starts a reply of the given type with room for `sizeHint` bytes in all: a
// zero length field (set when the reply is written), the type byte and the
// request id, when the type has one.
ByteWriter startReply(Reply& reply, uint8_t type, size_t sizeHint) {
  // A hint of up to 64 bytes keeps the inline storage; a larger one allocates here, so that later
  // appends move nothing while the hint holds.
  reply.bytes.reserve(sizeHint);
  ByteWriter writer(reply.bytes);
  writer.putU32(0);
  writer.putU8(type);
  // The writer refers to reply.bytes, so the reply must stay in place while the writer is in use.
  return writer;
}

ByteWriter startReply(Reply& reply, uint8_t type, uint32_t id, size_t sizeHint) {
  ByteWriter writer = startReply(reply, type, sizeHint);
  writer.putU32(id);
  return writer;
}

void putEntry(ByteWriter& writer, const NameEntry& entry) {
  writer.putString(entry.filename);
  writer.putString(entry.longName);
  if (entry.attributes != nullptr) {
    writeAttributes(writer, *entry.attributes);
  } else {
    writer.putU32(0);  // ATTRS flags: no attributes
  }
}

// Must mirror putEntry() field by field. Two one-byte names without attributes take 4 + 1 + 4 + 1
// + 4 = 14 bytes.
size_t entrySize(const NameEntry& entry) {
  return 4 + entry.filename.size() + 4 + entry.longName.size() +
         (entry.attributes != nullptr ? kReportedAttributesSize : 4);
}

}  // namespace

Reply encodeReply(const StatusReply& status) {
  Reply reply;
  ByteWriter writer =
      startReply(reply, SSH_FXP_STATUS, status.id, kStatusReplyFixedSize + status.message.size());
  writer.putU32(status.code);
  writer.putString(status.message);
  writer.putString("");  // language tag
  return reply;
}

Reply encodeReply(const HandleReply& handle) {
  Reply reply;
  ByteWriter writer =
      startReply(reply, SSH_FXP_HANDLE, handle.id, kReplyHeaderSize + 4 + handle.handle.size());
  writer.putString(handle.handle);
  return reply;
}

Reply encodeReply(const AttrsReply& attrs) {
  Reply reply;
  ByteWriter writer = startReply(reply, SSH_FXP_ATTRS, attrs.id, kAttrsReplySize);
  writeAttributes(writer, attrs.attributes);
  return reply;
}

Reply encodeReply(const NameReply& names) {
  size_t size = kNameReplyFixedSize;
  // Summing first costs a second pass over the entries but lets the builder reserve once.
  for (const NameEntry& entry : names.entries) size += entrySize(entry);
  NameReplyBuilder builder(names.id, size);
  for (const NameEntry& entry : names.entries) builder.add(entry);
  return builder.finish();
}

Reply encodeReply(const StatvfsReply& info) {
  Reply reply;
  ByteWriter writer = startReply(reply, SSH_FXP_EXTENDED_REPLY, info.id, kStatvfsReplySize);
  // The list order is the wire order; all the fields have one type, so a swap would still compile.
  for (const uint64_t field :
       {info.blockSize, info.fragmentSize, info.blocks, info.blocksFree, info.blocksAvailable,
        info.files, info.filesFree, info.filesAvailable, info.fileSystemId, info.mountFlags,
        info.maxNameLength}) {
    writer.putU64(field);
  }
  return reply;
}

Reply encodeReply(const VersionReply& version) {
  // This reply has no request id; the four bytes the header size counts for one cover the version
  // field instead.
  size_t size = kReplyHeaderSize;
  for (const ExtensionPair& pair : version.extensions) {
    size += 4 + pair.name.size() + 4 + pair.data.size();
  }
  Reply reply;
  ByteWriter writer = startReply(reply, SSH_FXP_VERSION, size);
  writer.putU32(version.version);
  for (const ExtensionPair& pair : version.extensions) {
    writer.putString(pair.name);
    writer.putString(pair.data);
  }
  return reply;
}

DataReplyBuilder::DataReplyBuilder(uint32_t id, size_t capacity) {
  ByteWriter writer = startReply(reply_, SSH_FXP_DATA, id, kDataReplyFixedSize + capacity);
  writer.putU32(0);  // the data's length, set by finish()
  // Taken last, because any later growth of the buffer could move the bytes that room_ points to.
  room_ = {reply_.bytes.extend(capacity), capacity};
}

Reply DataReplyBuilder::finish(size_t filled) {
  // Cuts off the unused tail: 100 bytes filled leave a packet of 13 + 100 = 113 bytes, with the
  // data length at offset 9.
  reply_.bytes.truncate(kDataReplyFixedSize + filled);
  storeU32(reply_.bytes.data() + kReplyHeaderSize, uint32_t(filled));
  room_ = {};
  return std::move(reply_);
}

NameReplyBuilder::NameReplyBuilder(uint32_t id, size_t sizeHint) {
  ByteWriter writer = startReply(reply_, SSH_FXP_NAME, id, sizeHint);
  writer.putU32(0);  // the entry count, set by finish()
}

void NameReplyBuilder::add(const NameEntry& entry) {
  ByteWriter writer(reply_.bytes);
  // Appends at the buffer's current end, so entries keep the order of the calls. Outgrowing the
  // size hint only costs a move.
  putEntry(writer, entry);
  ++count_;
}

Reply NameReplyBuilder::finish() {
  storeU32(reply_.bytes.data() + kReplyHeaderSize, count_);
  return std::move(reply_);
}

}  // namespace sftpserver
