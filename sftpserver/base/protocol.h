// Protocol constants of the SSH File Transfer Protocol, version 3, under the
// names of draft-ietf-secsh-filexfer-02, plus the OpenSSH extension names.
#pragma once

#include <cstdint>
#include <string_view>

namespace sftpserver {

inline constexpr uint32_t SSH_FILEXFER_VERSION = 3;

// Largest packet length (type byte plus payload) accepted from a client.
inline constexpr uint32_t kMaxPacketLength = 256 * 1024;

// Packet types.
inline constexpr uint8_t SSH_FXP_INIT = 1;
inline constexpr uint8_t SSH_FXP_VERSION = 2;
inline constexpr uint8_t SSH_FXP_OPEN = 3;
inline constexpr uint8_t SSH_FXP_CLOSE = 4;
inline constexpr uint8_t SSH_FXP_READ = 5;
inline constexpr uint8_t SSH_FXP_WRITE = 6;
inline constexpr uint8_t SSH_FXP_LSTAT = 7;
inline constexpr uint8_t SSH_FXP_FSTAT = 8;
inline constexpr uint8_t SSH_FXP_SETSTAT = 9;
inline constexpr uint8_t SSH_FXP_FSETSTAT = 10;
inline constexpr uint8_t SSH_FXP_OPENDIR = 11;
inline constexpr uint8_t SSH_FXP_READDIR = 12;
inline constexpr uint8_t SSH_FXP_REMOVE = 13;
inline constexpr uint8_t SSH_FXP_MKDIR = 14;
inline constexpr uint8_t SSH_FXP_RMDIR = 15;
inline constexpr uint8_t SSH_FXP_REALPATH = 16;
inline constexpr uint8_t SSH_FXP_STAT = 17;
inline constexpr uint8_t SSH_FXP_RENAME = 18;
inline constexpr uint8_t SSH_FXP_READLINK = 19;
inline constexpr uint8_t SSH_FXP_SYMLINK = 20;
inline constexpr uint8_t SSH_FXP_STATUS = 101;
inline constexpr uint8_t SSH_FXP_HANDLE = 102;
inline constexpr uint8_t SSH_FXP_DATA = 103;
inline constexpr uint8_t SSH_FXP_NAME = 104;
inline constexpr uint8_t SSH_FXP_ATTRS = 105;
inline constexpr uint8_t SSH_FXP_EXTENDED = 200;
inline constexpr uint8_t SSH_FXP_EXTENDED_REPLY = 201;

// Status codes.
inline constexpr uint32_t SSH_FX_OK = 0;
inline constexpr uint32_t SSH_FX_EOF = 1;
inline constexpr uint32_t SSH_FX_NO_SUCH_FILE = 2;
inline constexpr uint32_t SSH_FX_PERMISSION_DENIED = 3;
inline constexpr uint32_t SSH_FX_FAILURE = 4;
inline constexpr uint32_t SSH_FX_BAD_MESSAGE = 5;
inline constexpr uint32_t SSH_FX_NO_CONNECTION = 6;
inline constexpr uint32_t SSH_FX_CONNECTION_LOST = 7;
inline constexpr uint32_t SSH_FX_OP_UNSUPPORTED = 8;

// Open flags (pflags of SSH_FXP_OPEN).
inline constexpr uint32_t SSH_FXF_READ = 0x01;
inline constexpr uint32_t SSH_FXF_WRITE = 0x02;
inline constexpr uint32_t SSH_FXF_APPEND = 0x04;
inline constexpr uint32_t SSH_FXF_CREAT = 0x08;
inline constexpr uint32_t SSH_FXF_TRUNC = 0x10;
inline constexpr uint32_t SSH_FXF_EXCL = 0x20;

// Attribute flags of an ATTRS block.
inline constexpr uint32_t SSH_FILEXFER_ATTR_SIZE = 0x00000001;
inline constexpr uint32_t SSH_FILEXFER_ATTR_UIDGID = 0x00000002;
inline constexpr uint32_t SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004;
inline constexpr uint32_t SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008;
inline constexpr uint32_t SSH_FILEXFER_ATTR_EXTENDED = 0x80000000;

// OpenSSH extensions, advertised in this order with these data strings.
inline constexpr std::string_view kHardlinkExtension = "hardlink@openssh.com";
inline constexpr std::string_view kPosixRenameExtension = "posix-rename@openssh.com";
inline constexpr std::string_view kStatvfsExtension = "statvfs@openssh.com";

}  // namespace sftpserver
