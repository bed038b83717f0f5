#include "sftpserver/requests/file_attributes.h"

#include "sftpserver/connection/protocol.h"

namespace sftpserver {

uint32_t reportedPermissions(mode_t mode) {
  uint32_t type = S_IFREG;
  switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFDIR:
    case S_IFLNK:
    case S_IFBLK:
    case S_IFCHR:
    case S_IFIFO:
    case S_IFSOCK: type = mode & S_IFMT; break;
  }
  return type | (mode & 07777);
}

void writeAttributes(ByteWriter& out, const struct stat& status) {
  // The modification time is sent as both times: the access time is never
  // reported. Only the low 32 bits of the seconds fit the field.
  const uint32_t mtime = uint32_t(status.st_mtim.tv_sec);
  out.putU32(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
             SSH_FILEXFER_ATTR_ACMODTIME);
  out.putU64(uint64_t(status.st_size));
  out.putU32(status.st_uid);
  out.putU32(status.st_gid);
  out.putU32(reportedPermissions(status.st_mode));
  out.putU32(mtime);  // atime
  out.putU32(mtime);
}

Result<FileAttributes> readAttributes(uint32_t flags, Bytes bytes) {
  const Error tooShort = Error::plain(PlainError::PacketTooShort);
  ByteReader in(bytes);
  FileAttributes attributes;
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
      if (!in.readString(pair.type) || !in.readString(pair.data)) return tooShort;
      attributes.extended.push_back(pair);
    }
  }
  return attributes;
}

}  // namespace sftpserver
