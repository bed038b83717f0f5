// Value-or-error for helpers that can fail.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "sftpserver/base/error.h"

namespace sftpserver {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : value_(std::move(error)) {}

  bool ok() const { return value_.index() == 0; }
  T& value() { return std::get<0>(value_); }
  const T& value() const { return std::get<0>(value_); }
  const Error& error() const { return std::get<1>(value_); }

 private:
  std::variant<T, Error> value_;
};

// Success or one error value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// The outcome of a call whose value is of no further use.
template <typename T>
Status toStatus(const Result<T>& result) {
  if (!result.ok()) return result.error();
  return {};
}

}  // namespace sftpserver
