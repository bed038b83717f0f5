// The error values of the SFTP engine. Every failure is built where it
// happens, as one of these, and travels unchanged to buildStatusReply, the
// one place that turns it into a status code and a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sftpserver {

// The fixed texts of failures that no system call reports.
enum class PlainError : uint8_t {
  PacketTooShort,
  NegativeOffset,
  UnexpectedEof,  // a write that stored nothing and reported no error
};

class Error {
 public:
  enum class Kind : uint8_t { Errno, Path, TwoPath, EndOfFile, ProtocolStatus, Plain };

  static Error fromErrno(int errnum) { return Error(Kind::Errno, errnum); }
  // `operation` must be a string literal: it is kept as a view.
  static Error path(std::string_view operation, std::string path, int errnum);
  static Error path(std::string_view operation, std::string path, PlainError cause);
  static Error twoPath(std::string_view operation, std::string first, std::string second,
                       int errnum);
  static Error endOfFile() { return Error(Kind::EndOfFile, 0); }
  static Error protocolStatus(uint32_t code);
  static Error plain(PlainError text);

  Kind kind() const { return kind_; }
  // The errno that caused the failure, or 0 when its cause is not an errno.
  int errnum() const { return errnum_; }
  uint32_t protocolCode() const { return protocolCode_; }

  // The message text, byte for byte as the client receives it.
  std::string text() const;

 private:
  Error(Kind kind, int errnum) : kind_(kind), errnum_(errnum) {}

  Kind kind_;
  int errnum_ = 0;
  bool plainCause_ = false;
  PlainError plain_ = PlainError::PacketTooShort;
  uint32_t protocolCode_ = 0;
  std::string_view operation_;
  std::string firstPath_;
  std::string secondPath_;
};

// The description of an errno value, as the client sees it in messages.
std::string errnoText(int errnum);
std::string_view plainErrorText(PlainError text);
std::string_view protocolStatusText(uint32_t code);

}  // namespace sftpserver
