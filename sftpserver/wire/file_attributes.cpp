/*
 * Converts ATTRS blocks between records and wire order. Writing has one fixed layout, while
 * reading is steered by a flags word that the caller has already taken off the wire. Nothing in
 * the block names its fields, so both functions depend on keeping the protocol's order.
 */
#include "sftpserver/wire/file_attributes.h"

#include "sftpserver/base/protocol.h"

namespace sftpserver {

void writeAttributes(ByteWriter& out, const ReportedAttributes& attributes) {
  out.putU32(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
             SSH_FILEXFER_ATTR_ACMODTIME);
  out.putU64(attributes.size);
  out.putU32(attributes.uid);
  out.putU32(attributes.gid);
  out.putU32(attributes.permissions);
  out.putU32(attributes.atime);
  out.putU32(attributes.mtime);
}

Result<FileAttributes> readAttributes(uint32_t flags, Bytes bytes) {
  const Error tooShort = Error::plain(PlainError::PacketTooShort);
  ByteReader in(bytes);
  FileAttributes attributes;
  // A field whose bit is clear takes up no bytes: with only the permissions bit set, the first
  // four bytes are the permissions.
  if ((flags & SSH_FILEXFER_ATTR_SIZE) && !in.readU64(attributes.size)) return tooShort;
  if ((flags & SSH_FILEXFER_ATTR_UIDGID) &&
      !(in.readU32(attributes.uid) && in.readU32(attributes.gid))) {
    return tooShort;
  }
  if ((flags & SSH_FILEXFER_ATTR_PERMISSIONS) && !in.readU32(attributes.permissions)) {
    return tooShort;
  }
  if ((flags & SSH_FILEXFER_ATTR_ACMODTIME) &&
      !(in.readU32(attributes.atime) && in.readU32(attributes.mtime))) {
    return tooShort;
  }
  if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
    uint32_t count = 0;
    if (!in.readU32(count)) return tooShort;
    // Pairs are stored as they are read: the count alone reserves nothing,
    // since a client can claim any number.
    for (uint32_t i = 0; i < count; ++i) {
      FileAttributes::ExtendedPair pair;
      // A count of 1000 with two pairs present stores two, fails on the third and drops the
      // partial record.
      if (!in.readString(pair.type) || !in.readString(pair.data)) return tooShort;
      attributes.extended.push_back(pair);
    }
  }
  return attributes;
}

}  // namespace sftpserver
